// idle_test.cpp - --idle-off: what counts as use, the warning, the end.
// SPDX-License-Identifier: MIT

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

// 0.05 minutes: 3 s, its warning 1 s before the end. From the start, a pad
// left alone is warned at 2, 5 and 8 s and ended at 3 and 6 s. A pad used at
// 2.5 s, after its first warning, is warned again at 4.5 and 7.5 s and ended
// at 5.5 s. Each count is taken half a second or more from any of those.
const char *const DURATION = "0.05";
constexpr auto IDLE_OFF = 3s;
constexpr auto USED_AT = 2500ms;
constexpr auto FIRST_COUNT = 5s;
constexpr auto SECOND_COUNT = 7s;

struct Pad {
	const char *name;
	// What the test does to it, at USED_AT unless at_start.
	std::vector<std::string> commands;
	bool at_start;
	bool kept; // the use starts its count again
	bool wired;
	bool rumbles;
};

// K stands for the pad's number. A virtual pad's trigger gives its raw value
// from -32768 (at rest) to 32767 as 0 to 32767: -25000 reads about 3900, 0
// about half way.
const Pad PADS[] = {
	{"Untouched", {}, false, false, false, true},
	{"Button", {"down K 0", "up K 0"}, false, true, false, true},
	{"Stick moved", {"axis K 0 -4097"}, false, true, false, true},
	{"Trigger pressed", {"axis K 5 0"}, false, true, false, true},
	{"Touchpad", {"touch K 1", "touch K 0"}, false, true, false, true},
	// At most an eighth of the range is no use; a stick that rests off
	// centre is no use after the first move there.
	{"Trigger brushed", {"axis K 5 -25000"}, false, false, false, true},
	{"Off centre", {"axis K 0 20000"}, true, false, false, true},
	{"Without rumble", {}, false, false, false, false},
	{"Wired", {}, false, false, true, true},
};
constexpr int PAD_COUNT = sizeof PADS / sizeof PADS[0];

std::string mac_of(int k)
{
	return "00:00:5E:00:53:A" + std::to_string(k);
}

std::vector<std::string> for_pad(const std::vector<std::string> &commands, int k)
{
	std::vector<std::string> out;
	for (std::string c : commands)
		out.push_back(c.replace(c.find('K'), 1, std::to_string(k)));
	return out;
}

// How many disconnections of each pad the tool has seen.
std::vector<int> ended(const FakeTool &tool)
{
	std::vector<int> counts(PAD_COUNT, 0);
	for (const std::string &call : tool.calls()) {
		for (int k = 0; k < PAD_COUNT; k++)
			counts[k] += call == "2 [disconnect] [" + mac_of(k) + "]";
	}
	return counts;
}

std::vector<int> warnings(Padquell &p)
{
	std::vector<int> counts(PAD_COUNT, 0);
	for (const std::string &reply : p.replies("rumble ")) {
		for (int k = 0; k < PAD_COUNT; k++)
			counts[k] += reply == "rumble " + std::to_string(k) + " 0 16384";
	}
	return counts;
}

void pump_until(Padquell &p, std::chrono::steady_clock::time_point at)
{
	while (std::chrono::steady_clock::now() < at)
		p.pump(10ms);
}

} // namespace

// Every pad at once, each used in one way or not at all, and counted at
// three moments: after the warnings, after the first ends, after the
// second.
TEST(IdleOff, OnlyUseStartsTheCountAgain)
{
	FakeTool tool;
	TempDir sysfs;
	std::string listing;
	for (int k = 0; k < PAD_COUNT; k++)
		listing += "Device " + mac_of(k) + " " + PADS[k].name + "\n";
	tool.set_listing(listing);
	// A USB pad that gives its address as its unique id: wired all the same.
	std::filesystem::create_directories(sysfs.path + "/sys/class/input/event10/device/id");
	write_file(sysfs.path + "/sys/class/input/event10/device/uniq", mac_of(8) + "\n");
	write_file(sysfs.path + "/sys/class/input/event10/device/id/bustype", "0003\n");
	auto env = tool.env();
	env.push_back("PADQUELL_TEST_SYSFS=" + sysfs.path);
	Padquell p({.args = {"--idle-off", DURATION}, .env = env});

	auto start = std::chrono::steady_clock::now();
	for (int k = 0; k < PAD_COUNT; k++) {
		p.attach(PADS[k].name, PADS[k].rumbles ? "attach" : "attach-without-rumble");
		if (PADS[k].wired)
			p.send("path " + std::to_string(k) + " /dev/input/event10");
		if (PADS[k].at_start) {
			for (const std::string &c : for_pad(PADS[k].commands, k))
				p.send(c);
		}
	}
	p.sync();
	ASSERT_LT(std::chrono::steady_clock::now() - start, 500ms) << "too slow to time";

	pump_until(p, start + USED_AT);
	std::vector<int> warned = warnings(p);
	EXPECT_EQ(ended(tool), std::vector<int>(PAD_COUNT, 0));
	for (int k = 0; k < PAD_COUNT; k++) {
		if (!PADS[k].at_start) {
			for (const std::string &c : for_pad(PADS[k].commands, k))
				p.send(c);
		}
	}
	p.sync();

	pump_until(p, start + FIRST_COUNT);
	std::vector<int> first = ended(tool);
	pump_until(p, start + SECOND_COUNT);
	std::vector<int> second = ended(tool);
	std::vector<int> warned_again = warnings(p);
	EXPECT_EQ(p.stop(), 0);

	for (int k = 0; k < PAD_COUNT; k++) {
		const Pad &pad = PADS[k];
		SCOPED_TRACE(pad.name);
		int warns = pad.rumbles && !pad.wired;
		EXPECT_EQ(warned[k], warns) << "warned by the time of use";
		if (pad.wired) {
			EXPECT_EQ(second[k], 0);
			EXPECT_EQ(warned_again[k], 0);
		} else if (pad.kept) {
			EXPECT_EQ(first[k], 0);
			EXPECT_EQ(second[k], 1);
			EXPECT_EQ(warned_again[k], 2 * warns);
		} else {
			// Ended once a duration, whether the disconnection took or
			// not: a virtual pad stays.
			EXPECT_EQ(first[k], 1);
			EXPECT_EQ(second[k], 2);
			EXPECT_EQ(warned_again[k], 2 * warns);
		}
	}
	// One request's lines as the combination's, under its own heading.
	EXPECT_NE(p.out().find("\nIdle for 0.05m\nController: Untouched\nBluetooth MAC: " +
			       mac_of(0) + "\nDisconnecting Bluetooth device " + mac_of(0) + "\n"),
		  std::string::npos)
		<< p.out();
	EXPECT_EQ(p.out().find("PS/Home + North detected"), std::string::npos);
	EXPECT_EQ(p.err(), "");
}

// Without the option nothing is ever ended or rumbled, however long a pad
// lies still.
TEST(IdleOff, WithoutTheOptionAPadIsNeverEnded)
{
	FakeTool tool;
	tool.set_listing("Device " + mac_of(0) + " Untouched\n");
	Padquell p({.env = tool.env()});
	p.attach("Untouched");
	p.pump(IDLE_OFF + 500ms);
	p.sync();
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(tool.calls(), std::vector<std::string>{});
	EXPECT_EQ(p.replies("rumble"), std::vector<std::string>{});
}

// A stop while an idle pad's lookup hangs, after its warning rumble, ends the
// program at once.
TEST(IdleOff, StopDuringAHungLookupAfterTheWarning)
{
	FakeTool tool;
	tool.set_flag("hang-after-listing");
	Padquell p({.args = {"--idle-off", "2s"}, .env = tool.env()});
	p.attach("Untouched");
	ASSERT_NO_FATAL_FAILURE(await_hung_tool(p, tool));
	EXPECT_EQ(p.replies("rumble 0 0 16384").size(), 1u);
	auto sent = std::chrono::steady_clock::now();
	p.signal(SIGTERM);
	EXPECT_EQ(p.wait_exit(15s), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
	EXPECT_EQ(p.await_reply("quit"), "quit open=0");
	EXPECT_EQ(p.err(), "");
}
