// bluetooth_test.cpp - the lookup, the disconnection and their messages,
// against the scripted bluetoothctl.
// SPDX-License-Identifier: MIT

#include <signal.h>

#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

// The leading newline is the blank line printed ahead of a detection, so this text can be appended
// straight after the banner or a "Controller connected" line.
const std::string DETECTED = "\nPS/Home + North detected\n";

// Standard output of a press whose device was found. The "Disconnecting" line does not depend on
// how bluetoothctl fares, so the tests where the disconnection fails or hangs expect this same
// text and differ on standard error.
std::string found(const std::string &name, const std::string &mac)
{
	return DETECTED + "Controller: " + name + "\nBluetooth MAC: " + mac +
	       "\nDisconnecting Bluetooth device " + mac + "\n";
}

// One row of the lookup table. From mac alone the test derives the expected tool calls, standard
// output and standard error.
struct LookupCase {
	const char *what;
	const char *pad;
	std::string listing;
	const char *mac; // the address disconnected, or "" for none
};

// The long rows rest on exact byte counts. "Device ", a 17-character address and a blank make 25
// bytes; 998 more put the second "Device" at offset 1023, just where a reader taking 1023 bytes at
// a time would resume. The row with 1022 bytes of filler puts it one byte earlier. Changing a
// filler means doing this sum again.
const LookupCase LOOKUP_CASES[] = {
	{"empty listing", "Pad", "", ""},
	{"no adapter", "Pad", "No default controller available\n", ""},
	{"exact name", "Pad One",
	 "Device 00:00:5E:00:53:A1 Other\nDevice 00:00:5E:00:53:A2 Pad One\n", "00:00:5E:00:53:A2"},
	{"lower-case hex", "Pad", "Device 00:00:5e:00:53:a3 Pad\n", "00:00:5e:00:53:a3"},
	{"leading blank", "Pad", " Device 00:00:5E:00:53:A4 Pad\n", ""},
	{"lower-case device", "Pad", "device 00:00:5E:00:53:A5 Pad\n", ""},
	{"address glued to Device", "Pad", "Device00:00:5E:00:53:A6 Pad\n", "00:00:5E:00:53:A6"},
	// A token longer than an address is none, whatever follows it.
	{"name glued to address", "Pad Seven", "Device 00:00:5E:00:53:A7Pad Seven\n", ""},
	{"glued run is no address", "Pad", "Device 00:00:5E:00:53:A7X Pad\n", ""},
	{"glued run before a PS3 name", "PS3 Controller",
	 "Device 00:00:5E:00:53:A7X PS3 Controller\n", ""},
	{"blanks and tab before name", "Pad", "Device 00:00:5E:00:53:A8 \t  Pad\n",
	 "00:00:5E:00:53:A8"},
	{"trailing blanks kept", "Pad", "Device 00:00:5E:00:53:A9 Pad  \n", ""},
	{"carriage return kept", "Pad", "Device 00:00:5E:00:53:AA Pad\r\n", ""},
	{"address with only blanks after it", "Pad",
	 "Device 00:00:5E:00:53:AB \t\r\nDevice 00:00:5E:00:53:AC Pad\n", "00:00:5E:00:53:AC"},
	{"hyphens and bad digits skipped", "Pad",
	 "Device 00-00-5E-00-53-AD Pad\nDevice 00:00:5E:00:53:AG Pad\nDevice 00:00:5E:00:53:AE "
	 "Pad\n",
	 "00:00:5E:00:53:AE"},
	{"letter case of the name", "Pad Nine", "Device 00:00:5E:00:53:AF pad nine\n", ""},
	{"PS3 rule", "PS3 Controller", "Device 00:00:5E:00:53:B0 Sony PLAYSTATION(R)3 Controller\n",
	 "00:00:5E:00:53:B0"},
	{"PS3 rule needs PS3 in the pad's name", "Xbox Controller",
	 "Device 00:00:5E:00:53:B1 Sony PLAYSTATION(R)3 Controller\n", ""},
	{"PS3 rule takes the names a PS3 pad bears only", "PS3 Controller",
	 "Device 00:00:5E:00:53:B9 Retro 3 Controller\nDevice 00:00:5E:00:53:BA "
	 "PLAYSTATION(R)3 Controller\n",
	 "00:00:5E:00:53:BA"},
	{"first match wins across rules", "PS3 Controller",
	 "Device 00:00:5E:00:53:B2 Sony PLAYSTATION(R)3 Controller\nDevice 00:00:5E:00:53:B3 PS3 "
	 "Controller\n",
	 "00:00:5E:00:53:B2"},
	// A long alias must not pass for a device line of its own.
	{"the rest of a line past 1023 bytes is dropped", "Long Pad",
	 std::string(1023, 'x') + "Device 00:00:5E:00:53:B4 Long Pad\n", ""},
	{"a decoy at byte 1023 of a device line", "Long Pad",
	 "Device 00:00:5E:00:53:BB " + std::string(998, 'n') +
		 "Device 00:00:5E:00:53:BC Long Pad\n",
	 ""},
	{"one byte short of a read", "Long Pad",
	 std::string(1022, 'x') + "Device 00:00:5E:00:53:B5 Long Pad\n", ""},
	{"overlong name then a match", "Pad",
	 "Device 00:00:5E:00:53:B6 " + std::string(1500, 'n') + "\nDevice 00:00:5E:00:53:B7 Pad\n",
	 "00:00:5E:00:53:B7"},
	{"no newline at the end", "Pad", "Device 00:00:5E:00:53:B8 Pad", "00:00:5E:00:53:B8"},
};

} // namespace

// All cases in one program run: the listing is rewritten before each press.
TEST(Lookup, ListingCases)
{
	FakeTool tool;
	Padquell p({.env = tool.env()});
	std::string expected_out = BANNER, expected_err;
	// The driver's number for the row's pad. It grows with each attachment and does not fall back
	// after a detach, so the first row uses pad 0 and the fifth pad 4.
	int k = 0;
	for (const LookupCase &c : LOOKUP_CASES) {
		SCOPED_TRACE(c.what);
		tool.set_listing(c.listing);
		// The tool's log grows over the whole run; this count lets the row compare its own calls
		// alone.
		size_t calls_before = tool.calls().size();
		p.attach(c.pad);
		p.press_combination(k);
		p.send("detach " + std::to_string(k++));
		p.sync();

		// The address must reach the tool as the listing spells it: the lower-case row expects
		// "00:00:5e:00:53:a3", not its upper-case form.
		EXPECT_EQ(tool.calls_since(calls_before), lookup_calls(c.mac));

		expected_out += "Controller connected: " + std::string(c.pad) + "\n";
		if (*c.mac != '\0') {
			expected_out += found(c.pad, c.mac);
		} else {
			expected_out += DETECTED + "Controller: " + c.pad + "\n";
			expected_err += no_match(c.pad);
		}
	}
	// The two streams are compared after stop(), which drains the pipes. A mismatch here therefore
	// carries no row's trace, unlike one in the calls.
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), expected_out);
	EXPECT_EQ(p.err(), expected_err);
}

TEST(Lookup, PadWithoutNameRunsNothingAndIsUnknown)
{
	FakeTool tool;
	// A device bearing the very word shown for a pad without a name. A lookup by that word would
	// find it and disconnect an unrelated device.
	tool.set_listing("Device 00:00:5E:00:53:C1 Unknown\n");
	Padquell p({.env = tool.env()});
	p.attach("", "attach-nameless");
	p.press_combination(0);
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(tool.calls(), std::vector<std::string>{});
	EXPECT_EQ(p.out(), std::string(BANNER) + "Controller connected: Unknown\n" + DETECTED +
				   "Controller: Unknown\n");
	EXPECT_EQ(p.err(), no_match("Unknown"));
}

// An empty name is not a missing one: the listing does run. Its device has nothing but blanks
// after the address, which must not count as equal to "".
TEST(Lookup, PadWithEmptyNameRunsTheListingAndMatchesNothing)
{
	FakeTool tool;
	tool.set_listing("Device 00:00:5E:00:53:C2  \n");
	Padquell p({.env = tool.env()});
	p.attach("");
	p.press_combination(0);
	EXPECT_EQ(p.stop(), 0);
	// A logged call is the number of arguments, then each argument in brackets.
	EXPECT_EQ(tool.calls(), std::vector<std::string>{"2 [devices] [Connected]"});
	EXPECT_EQ(p.out(),
		  std::string(BANNER) + "Controller connected: \n" + DETECTED + "Controller: \n");
	EXPECT_EQ(p.err(), no_match(""));
}

// A listing that cannot start is said to be that, not a device not found.
TEST(Lookup, AListingThatCannotStartIsNamedAndLeavesNoChild)
{
	TempDir empty;
	const struct {
		const char *what;
		std::vector<std::string> env;
		const char *error;
	} cases[] = {
		{"no bluetoothctl on PATH", {"PATH=" + empty.path}, "No such file or directory"},
		{"start refused",
		 {"PADQUELL_TEST_SPAWN_ERROR=devices"},
		 "Resource temporarily unavailable"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Padquell p({.env = c.env});
		p.attach("Pad");
		p.press_combination(0);
		// The request has been handled by now, so a child seen here would be one left running or
		// unreaped.
		EXPECT_EQ(children_of(p.pid()), (std::vector<std::pair<pid_t, char>>{}));
		// The first pad stays attached, so this one is number 1. Its message shows that a failed
		// start does not stop later requests.
		p.attach("Pad Two");
		p.press_combination(1);
		EXPECT_EQ(p.stop(), 0);
		std::string why = std::string("bluetoothctl did not start (") + c.error + ").\n";
		// err() leaves out the lines written at the start, such as the one about bluetoothctl
		// missing from PATH, so both cases can share one expectation.
		EXPECT_EQ(p.err(),
			  "Could not look for the Bluetooth device of \"Pad\": " + why +
				  "Could not look for the Bluetooth device of \"Pad Two\": " + why);
	}
}

TEST(Disconnect, ToolOutputIsSilencedAndEarlierLinesAreWrittenFirst)
{
	FakeTool tool;
	tool.set_listing("Device 00:00:5E:00:53:D1 Pad\n");
	tool.set_flag("snapshot-stdout");
	TempDir out;
	// Standard output is a regular file because stdio buffers that in full: lines not flushed
	// before the tool starts would be absent from its snapshot.
	Padquell p({.env = tool.env(), .stdout_path = out.path + "/stdout"});
	p.attach("Pad");
	p.press_combination(0);
	EXPECT_EQ(p.stop(), 0);
	std::string expected = std::string(BANNER) + "Controller connected: Pad\n" +
			       found("Pad", "00:00:5E:00:53:D1");
	EXPECT_EQ(read_file(tool.file("stdout-at-start")), expected);
	// The same text once more after the end: the tool's own output did not get in.
	EXPECT_EQ(p.out(), expected);
	EXPECT_EQ(p.err(), "");
}

// A disconnection that fails says so, with bluetoothctl's own words.
struct FailureCase {
	const char *what;
	// The flag file to create, or "" for none.
	const char *flag;
	// Added after the tool's environment, so an entry here replaces one of the same name.
	std::vector<std::string> env;
	std::string err;
	// Set to ignored before exec, which keeps that setting. The default lets rows leave it out.
	std::vector<int> ignored_signals = {};
};

TEST(Disconnect, FailuresAreReported)
{
	const FailureCase cases[] = {
		{"status and last message",
		 "fail-disconnect",
		 {},
		 "Could not disconnect Bluetooth device 00:00:5E:00:53:D2: bluetoothctl exited "
		 "with "
		 "status 1 (\"Failed to disconnect: org.bluez.Error.Failed\").\n"},
		// Where the kernel reaped children itself, their status was lost and
		// a failure read as a success.
		{"SIGCHLD ignored by the parent",
		 "fail-disconnect",
		 {},
		 "Could not disconnect Bluetooth device 00:00:5E:00:53:D2: bluetoothctl exited "
		 "with "
		 "status 1 (\"Failed to disconnect: org.bluez.Error.Failed\").\n",
		 {SIGCHLD}},
		// After "Attempting to disconnect from ..." on standard output.
		{"reason on standard error",
		 "fail-on-stderr",
		 {},
		 "Could not disconnect Bluetooth device 00:00:5E:00:53:D2: bluetoothctl exited "
		 "with "
		 "status 1 (\"Failed to disconnect: org.bluez.Error.NotConnected\").\n"},
		// Nothing named bluetoothctl is left on PATH after the listing.
		{"tool gone",
		 "vanish-after-listing",
		 {"PATH=<tool>"},
		 "Could not disconnect Bluetooth device 00:00:5E:00:53:D2: bluetoothctl did not "
		 "start "
		 "(No such file or directory).\n"},
		{"start refused",
		 "",
		 {"PADQUELL_TEST_SPAWN_ERROR=disconnect"},
		 "Could not disconnect Bluetooth device 00:00:5E:00:53:D2: bluetoothctl did not "
		 "start "
		 "(Resource temporarily unavailable).\n"},
	};
	for (const FailureCase &c : cases) {
		SCOPED_TRACE(c.what);
		// A new tool for each row, since a flag file stays in the tool's directory and would carry
		// over to the next row.
		FakeTool tool;
		tool.set_listing("Device 00:00:5E:00:53:D2 Pad\n");
		if (*c.flag != '\0')
			tool.set_flag(c.flag);
		auto env = tool.env();
		// The tool's directory is not known when the table is written, hence the placeholder. The
		// resulting PATH holds that directory alone, so an installed bluetoothctl cannot step in
		// once the scripted one has vanished.
		for (const std::string &entry : c.env)
			env.push_back(entry == "PATH=<tool>" ? "PATH=" + tool.file("bin") : entry);
		Padquell p({.env = env, .ignored_signals = c.ignored_signals});
		p.attach("Pad");
		p.press_combination(0);
		EXPECT_EQ(children_of(p.pid()), (std::vector<std::pair<pid_t, char>>{}));
		EXPECT_EQ(p.stop(), 0);
		EXPECT_EQ(p.out(), std::string(BANNER) + "Controller connected: Pad\n" +
					   found("Pad", "00:00:5E:00:53:D2"));
		EXPECT_EQ(p.err(), c.err);
	}
}

// A tool that never ends holds the program for at most 10 seconds; then it
// is stopped and reaped, and the program goes on.
struct HangCase {
	// Also the suffix of the test's name, so it may hold letters, digits and underscores but no
	// blanks.
	const char *what;
	const char *flag;
	std::string listing;
	// True where the listing gets through and the disconnection hangs; it picks the messages to
	// expect.
	bool disconnects;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in HangCase's namespace;
// without it a parameter is printed as raw bytes.
void PrintTo(const HangCase &c, std::ostream *os)
{
	*os << c.what;
}

const HangCase HANG_CASES[] = {
	{"listing_prints_nothing", "hang-after-listing", "", false},
	{"listing_prints_other_devices", "hang-after-listing", "Device 00:00:5E:00:53:E0 Other\n",
	 false},
	{"disconnect", "hang-disconnect", "Device 00:00:5E:00:53:E1 Pad\n", true},
};

class Hang : public testing::TestWithParam<HangCase> {};

// The file "hung" holds the process ids of hung commands, one per line. It must not be empty, or
// the loop would pass without checking a process. A zombie passes here; children_of() is what
// catches it.
void expect_hung_tools_gone(const FakeTool &tool)
{
	std::string hung = read_file(tool.file("hung"));
	EXPECT_FALSE(hung.empty());
	for (const std::string &pid : lines_of(hung))
		EXPECT_FALSE(process_alive(std::stoi(pid))) << "left running: " << pid;
}

TEST_P(Hang, ToolIsStoppedAfterTenSeconds)
{
	const HangCase &c = GetParam();
	FakeTool tool;
	tool.set_listing(c.listing);
	tool.set_flag(c.flag);
	Padquell p({.env = tool.env()});
	p.attach("Pad");
	auto pressed = std::chrono::steady_clock::now();
	// Sent by hand because press_combination() ends in sync(), which takes no timeout, and this
	// reply is due only after some 10 seconds.
	p.send("down 0 5");
	p.send("down 0 3");
	p.send("sync");
	p.await_reply("synced", 15s);
	auto held = std::chrono::steady_clock::now() - pressed;
	EXPECT_GE(held, 9500ms);
	EXPECT_LT(held, 12s);
	// Checked before stop(), so the program's own exit cannot be what ended the tool.
	expect_hung_tools_gone(tool);
	EXPECT_EQ(children_of(p.pid()), (std::vector<std::pair<pid_t, char>>{}));
	EXPECT_EQ(p.stop(), 0);
	if (c.disconnects) {
		EXPECT_EQ(p.out(), std::string(BANNER) + "Controller connected: Pad\n" +
					   found("Pad", "00:00:5E:00:53:E1"));
		EXPECT_EQ(p.err(), "Could not disconnect Bluetooth device 00:00:5E:00:53:E1: "
				   "bluetoothctl did not finish within 10 seconds.\n");
	} else {
		// With no match before the cut and no further step to take, the message is the ordinary
		// one.
		EXPECT_EQ(p.err(), no_match("Pad"));
	}
}

// SIGTERM or Control-C while a tool hangs ends the program at once, the tool
// killed and reaped, and with nothing said about the request cut short;
// also when the parent left the signal blocked, and when a thread that no
// one set up for signals could take it.
TEST_P(Hang, StopSignalEndsTheWaitAtOnce)
{
	const HangCase &c = GetParam();
	struct Stop {
		const char *what;
		int sig;
		std::vector<int> blocked;
		std::vector<std::string> env;
	} stops[] = {
		{"SIGTERM", SIGTERM, {}, {}},
		{"SIGINT", SIGINT, {}, {}},
		{"SIGTERM blocked by the parent", SIGTERM, {SIGTERM, SIGINT}, {}},
		{"SIGTERM with a thread of a library's own",
		 SIGTERM,
		 {},
		 {"PADQUELL_TEST_SIGNAL_THREAD=1"}},
	};
	for (const Stop &stop : stops) {
		SCOPED_TRACE(stop.what);
		int sig = stop.sig;
		FakeTool tool;
		tool.set_listing(c.listing);
		tool.set_flag(c.flag);
		auto env = tool.env();
		env.insert(env.end(), stop.env.begin(), stop.env.end());
		// The signal mask survives exec, so the program begins with these signals blocked.
		Padquell p({.env = env, .blocked_signals = stop.blocked});
		p.attach("Pad");
		p.send("down 0 5");
		p.send("down 0 3");
		// A fatal assertion in a helper returns from the helper alone; the wrapper ends this test
		// as well. Without the wait, the signal could arrive before a tool hangs and test another
		// path.
		ASSERT_NO_FATAL_FAILURE(await_hung_tool(p, tool));
		auto sent = std::chrono::steady_clock::now();
		p.signal(sig);
		// A death by the signal itself would give -1, so 0 means the program caught it and left by
		// itself.
		EXPECT_EQ(p.wait_exit(15s), 0);
		EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
		// Still to be had after the exit, because wait_exit() has read the reply pipe to its end.
		EXPECT_EQ(p.await_reply("quit"), "quit open=0");
		expect_hung_tools_gone(tool);
		EXPECT_EQ(p.err(), "");
	}
}

INSTANTIATE_TEST_SUITE_P(Tools, Hang, testing::ValuesIn(HANG_CASES),
			 [](const testing::TestParamInfo<HangCase> &info) {
				 // Gives names such as Tools/Hang.ToolIsStoppedAfterTenSeconds/disconnect.
				 return std::string(info.param.what);
			 });

TEST(Hang, ProgramAnswersTheNextCombinationAfterAHungListing)
{
	FakeTool tool;
	tool.set_flag("hang-after-listing");
	Padquell p({.env = tool.env()});
	p.attach("Pad");
	p.send("down 0 5");
	p.send("down 0 3");
	p.send("sync");
	p.await_reply("synced", 15s);
	// The hung listing has been stopped; the next one answers at once.
	std::remove(tool.file("hang-after-listing").c_str());
	tool.set_listing("Device 00:00:5E:00:53:E2 Pad\n");
	// Button 5 is still down, so releasing and pressing 3 completes the combination anew.
	p.send("up 0 3");
	p.send("down 0 3");
	p.send("sync");
	// Below the 10-second limit, so a second hang would fail here.
	p.await_reply("synced", 5s);
	EXPECT_EQ(tool.calls().back(), "2 [disconnect] [00:00:5E:00:53:E2]");
	EXPECT_EQ(children_of(p.pid()), (std::vector<std::pair<pid_t, char>>{}));
	EXPECT_EQ(p.stop(), 0);
}

// The listing takes the lookup's 10 seconds; the look on the bus for the
// pad's address, which would come next, is not taken with none left.
TEST(Hang, AStepWithNoTimeLeftIsSkippedAndSaidSo)
{
	FakeTool tool;
	tool.set_listing("Device 00:00:5E:00:53:E3 Other\n");
	tool.set_flag("hang-after-listing");
	Padquell p({.env = tool.env()});
	p.attach("Pad");
	// An address the listing lacks gives the lookup a further step after the listing. Without it
	// the message would be the plain one for no match, as in the hang cases above.
	p.send("serial 0 00:00:5E:00:53:E4");
	p.send("down 0 5");
	p.send("down 0 3");
	p.send("sync");
	p.await_reply("synced", 15s);
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(), "The request for \"Pad\" ran out of time before its Bluetooth device "
			   "was found.\n");
}
