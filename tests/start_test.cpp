// start_test.cpp - what the program settles as it starts: that it is the
// user's only Padquell, and what stands in the way of a disconnection.
// SPDX-License-Identifier: MIT

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

std::string already_runs(pid_t pid, const std::string &where)
{
	return "Padquell already runs for this user, as process " + std::to_string(pid) +
	       "; its lines go to " + where + ".\n";
}

// A second start ends with status 1, before SDL starts: the preloaded
// driver would answer SDL_Quit.
void expect_refused(Padquell &second)
{
	EXPECT_EQ(second.wait_exit(3s), 1);
	EXPECT_EQ(second.out(), "");
	EXPECT_EQ(second.replies(""), std::vector<std::string>{});
}

std::string stream_of(const std::string &path)
{
	struct stat st = {};
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

} // namespace

// Where the first one's lines go, as the second tells it: the journal when
// its standard output is the stream that JOURNAL_STREAM names.
TEST(OneInstance, ASecondStartIsRefusedWithTheFirstsPidAndWhereItsLinesGo)
{
	struct Case {
		const char *what;
		bool to_file;
		const char *journal; // "this", "other" or ""
		std::string where;   // after "its lines go to "; "<file>" for the file
	} cases[] = {
		{"a pipe", false, "", "a pipe"},
		{"a file", true, "", "<file>"},
		{"the journal", true, "this", "the journal"},
		// Inherited from a service by a program that started this one.
		{"another stream's JOURNAL_STREAM", true, "other", "<file>"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		TempDir runtime, out;
		std::string file = out.path + "/stdout";
		write_file(file, "");
		write_file(out.path + "/other", "");
		std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path};
		std::vector<std::string> first_env = env;
		if (*c.journal != '\0')
			first_env.push_back("JOURNAL_STREAM=" +
					    stream_of(std::string(c.journal) == "this"
							      ? file
							      : out.path + "/other"));
		Padquell first({.env = first_env, .stdout_path = c.to_file ? file : ""});
		first.sync();
		Padquell second({.env = env});
		expect_refused(second);
		std::string line = already_runs(first.pid(), c.where == "<file>" ? file : c.where);
		if (std::string(c.journal) == "this") {
			// Where the tests run in a service, the line names its unit
			// too: "the journal (journalctl -u UNIT)".
			std::string head = line.substr(0, line.size() - 2);
			EXPECT_EQ(second.err().rfind(head, 0), 0u) << second.err();
			EXPECT_EQ(lines_of(second.err()).size(), 1u) << second.err();
		} else {
			EXPECT_EQ(second.err(), line);
		}
		EXPECT_TRUE(process_alive(first.pid()));
		EXPECT_EQ(first.stop(), 0);
		EXPECT_EQ(first.err(), "");

		// Once the first has ended, a new start runs.
		Padquell third({.env = env});
		third.sync();
		EXPECT_EQ(third.stop(), 0);
		EXPECT_EQ(third.out(), BANNER);
		EXPECT_EQ(third.err(), "");
	}
}

TEST(OneInstance, TheLockGoesWithAKilledInstance)
{
	TempDir runtime;
	std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path};
	Padquell first({.env = env});
	first.sync();
	first.signal(SIGKILL);
	EXPECT_EQ(first.wait_exit(), -1);

	Padquell next({.env = env});
	next.sync();
	EXPECT_EQ(next.out(), BANNER);
	EXPECT_EQ(next.err(), "");
	// The new one's pid is in the lock file now, not the killed one's.
	Padquell refused({.env = env});
	expect_refused(refused);
	EXPECT_EQ(refused.err(), already_runs(next.pid(), "a pipe"));
	EXPECT_EQ(next.stop(), 0);
}

// A user without root takes a lock of their own, beside root's; a runtime
// directory that is not theirs (kept across sudo) is said, and the program
// runs on unlocked.
TEST(OneInstance, EachUserHasTheirOwn)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "running as another user needs root";
	constexpr uid_t NOBODY = 65534;
	// The user may not reach the build, nor its SDL, where they lie (a
	// checkout in a private directory, root's own cache): copies of them.
	TempDir libs;
	std::filesystem::copy_file(SDL_LIBRARY, libs.path + "/libSDL3.so.0");
	const std::string program = libs.path + "/padquell", driver = libs.path + "/pad_driver.so";
	std::filesystem::copy_file(PADQUELL_BIN, program);
	std::filesystem::copy_file(PAD_DRIVER, driver);
	std::filesystem::permissions(libs.path, std::filesystem::perms(0755));
	TempDir root_runtime, user_runtime;
	ASSERT_EQ(chown(user_runtime.path.c_str(), NOBODY, NOBODY), 0);
	std::string libraries = "LD_LIBRARY_PATH=" + libs.path;

	Padquell root_one({.env = {"XDG_RUNTIME_DIR=" + root_runtime.path}});
	root_one.sync();
	Padquell user_one({.env = {"XDG_RUNTIME_DIR=" + user_runtime.path, libraries},
			   .uid = NOBODY,
			   .program = program,
			   .driver = driver});
	user_one.sync();
	EXPECT_EQ(user_one.out(), BANNER);
	EXPECT_EQ(user_one.err(), "");
	struct stat lock = {};
	EXPECT_EQ(stat((user_runtime.path + "/padquell.lock").c_str(), &lock), 0);
	EXPECT_EQ(lock.st_uid, NOBODY);

	Padquell user_two({.env = {"XDG_RUNTIME_DIR=" + user_runtime.path, libraries},
			   .uid = NOBODY,
			   .program = program,
			   .driver = driver});
	expect_refused(user_two);
	EXPECT_EQ(user_two.err(), already_runs(user_one.pid(), "a pipe"));

	Padquell borrowed({.env = {"XDG_RUNTIME_DIR=" + root_runtime.path, libraries},
			   .uid = NOBODY,
			   .program = program,
			   .driver = driver});
	borrowed.sync();
	// Before the start's own lines, which tell of this test's surroundings.
	std::vector<std::string> borrowed_err = lines_of(borrowed.raw_err());
	ASSERT_FALSE(borrowed_err.empty());
	EXPECT_EQ(borrowed_err[0], "Could not open " + root_runtime.path +
					   "/padquell.lock (Permission denied): a second Padquell "
					   "would not be stopped.");
	for (Padquell *p : {&root_one, &user_one, &borrowed})
		EXPECT_EQ(p->stop(), 0);
}

namespace {

const std::string NO_TOOL = "bluetoothctl was not found on PATH: controllers known only by their "
			    "name cannot be disconnected until it is installed.";
const std::string NO_SERVICE = "The Bluetooth service (org.bluez) is not running on the system "
			       "bus: controllers cannot be disconnected until it starts.";

std::string no_bus(const std::string &address)
{
	return "Could not reach the system bus at " + address +
	       ": controllers cannot be disconnected until it runs.";
}

// A socket that takes connections and never says a word; -1 on failure.
int silent_socket(const std::string &path)
{
	sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
	int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
	    listen(listener, 8) != 0) {
		close(listener);
		return -1;
	}
	return listener;
}

} // namespace

// One line at the start for each missing part, and the program runs on: the
// service may come later. With everything there, not a word.
TEST(StartLines, EachMissingPartIsToldOnceAndTheProgramRunsOn)
{
	struct Case {
		const char *what;
		bool tool;
		const char *bus; // "service", "bare" (no service on it), "none" or "silent"
		std::vector<std::string> lines;
	} cases[] = {
		{"everything there", true, "service", {}},
		{"no bluetoothctl", false, "service", {NO_TOOL}},
		{"no bus", true, "none", {no_bus("<none>")}},
		{"a bus without the service", true, "bare", {NO_SERVICE}},
		{"neither bluetoothctl nor a bus", false, "none", {NO_TOOL, no_bus("<none>")}},
		// Gives up after a second.
		{"a bus that never answers", true, "silent", {no_bus("<silent>")}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		FakeTool tool;
		TempDir empty;
		PrivateBus bus;
		std::string bus_what = c.bus;
		if (bus_what == "service")
			bus.start_service("00:00:5E:00:53:01\tPad\t1\n");
		std::string none = "unix:path=" + empty.path + "/no-bus";
		std::string silent = "unix:path=" + empty.path + "/silent-bus";
		int listener =
			bus_what == "silent" ? silent_socket(empty.path + "/silent-bus") : -1;
		std::vector<std::string> env = tool.env();
		env.push_back(c.tool ? "PATH=" + tool.file("bin") : "PATH=" + empty.path);
		env.push_back(bus_what == "none"     ? "DBUS_SYSTEM_BUS_ADDRESS=" + none
			      : bus_what == "silent" ? "DBUS_SYSTEM_BUS_ADDRESS=" + silent
						     : bus.env());

		auto started = std::chrono::steady_clock::now();
		Padquell p({.env = env});
		while (p.out() != BANNER && std::chrono::steady_clock::now() - started < 5s)
			p.pump(10ms);
		auto took = std::chrono::steady_clock::now() - started;
		EXPECT_LT(took, bus_what == "silent" ? 2500ms : 1500ms);
		if (bus_what == "silent") {
			EXPECT_GE(took, 900ms);
		}
		p.sync();

		std::vector<std::string> expected;
		std::string expected_err;
		for (std::string line : c.lines) {
			if (line == no_bus("<none>"))
				line = no_bus(none);
			if (line == no_bus("<silent>"))
				line = no_bus(silent);
			expected.push_back(line);
			expected_err += line + "\n";
		}
		EXPECT_EQ(p.start_lines(), expected);
		EXPECT_EQ(p.raw_err(), expected_err);
		EXPECT_EQ(p.stop(), 0);
		EXPECT_EQ(p.out(), BANNER);
		if (listener >= 0)
			close(listener);
	}
}
