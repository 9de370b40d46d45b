// harness.h - run the built padquell as a subprocess with the pad driver
// preloaded, and talk to it.
// SPDX-License-Identifier: MIT

#ifndef PADQUELL_TEST_HARNESS_H
#define PADQUELL_TEST_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct RunOptions {
	std::vector<std::string> args = {};       // extra command-line arguments
	std::vector<std::string> start_pads = {}; // attached before the program's SDL_Init
	std::vector<std::string> env = {};        // extra NAME=VALUE entries
	std::string stdout_path = {};             // standard output to this file, not a pipe
	// As a parent may hand them over: blocked, or set to be ignored.
	std::vector<int> blocked_signals = {};
	std::vector<int> ignored_signals = {};
	uid_t uid = 0; // run as this user and its group when not 0 (the tests run as root)
	// Copies of the program and the pad driver, where the build's own lie
	// out of that user's reach; empty for the build's.
	std::string program = {};
	std::string driver = {};
};

// A directory of its own for one test, removed with everything in it.
struct TempDir {
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	std::string path;
};

// The running program. Output on its streams is collected while the test
// waits for anything.
class Padquell {
      public:
	explicit Padquell(const RunOptions &options = {});
	~Padquell();
	Padquell(const Padquell &) = delete;
	Padquell &operator=(const Padquell &) = delete;

	void send(const std::string &command);
	// Waits for the next reply line from the driver that starts with prefix
	// and returns it; fails the test on a timeout.
	std::string await_reply(const std::string &prefix,
				std::chrono::milliseconds timeout = std::chrono::seconds(10));
	// Every reply line so far that starts with prefix, consumed or not.
	std::vector<std::string> replies(const std::string &prefix);
	// Returns once the program has handled every event the commands sent so
	// far have caused.
	void sync();
	// Attaches a pad and returns its joystick instance id.
	unsigned attach(const std::string &name, const std::string &how = "attach");

	// Holds Guide and North down on pad k, then waits for the program to
	// have handled both.
	void press_combination(int k);

	void signal(int sig);
	// Waits for the program to end; returns its exit status, or -1 when a
	// signal killed it. Fails the test on a timeout.
	int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
	int stop(int sig = 15);

	pid_t pid() const { return pid_; }
	const std::string &out() const { return out_; }
	// Standard error without the lines that the start gives for a missing
	// bluetoothctl, system bus or Bluetooth service, which most tests'
	// surroundings lack on purpose.
	std::string err() const;
	// Those lines, as printed before anything else on standard error.
	std::vector<std::string> start_lines() const;
	const std::string &raw_err() const { return err_; }
	// Collect what has arrived within the timeout.
	void pump(std::chrono::milliseconds timeout);

      private:
	pid_t pid_ = -1;
	int out_fd_ = -1, err_fd_ = -1, cmd_fd_ = -1, reply_fd_ = -1;
	void take_reply_lines();

	std::string out_, err_, replies_;
	std::vector<std::string> reply_log_;
	size_t next_reply_ = 0;
	std::string stdout_path_;
	bool exited_ = false;
	int status_ = 0;
	// Its XDG_RUNTIME_DIR unless the test gives one: each run is a user's
	// only Padquell.
	TempDir runtime_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// The scripted bluetoothctl, first on PATH, with its control files.
struct FakeTool {
	FakeTool();
	// NAME=VALUE entries that put it in front of the program.
	std::vector<std::string> env() const;
	void set_listing(const std::string &text) const;
	void set_flag(const std::string &flag) const;
	// Its calls so far, one "N [arg] ..." line each.
	std::vector<std::string> calls() const;
	// The calls after the first before of them.
	std::vector<std::string> calls_since(size_t before) const;
	std::string file(const std::string &name) const { return dir.path + "/" + name; }
	TempDir dir;
};

// A private D-Bus daemon, and on it the scripted Bluetooth service once it
// is started. Fixture lines: ADDRESS<TAB>ALIAS<TAB>CONNECTED.
struct PrivateBus {
	PrivateBus();
	// env: extra NAME=VALUE entries for the service.
	void start_service(const std::string &fixture, const std::vector<std::string> &env = {});
	~PrivateBus();
	PrivateBus(const PrivateBus &) = delete;
	PrivateBus &operator=(const PrivateBus &) = delete;
	std::string env() const { return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.path + "/bus"; }
	// The Disconnect calls the service has seen, "disconnect ADDRESS" each.
	std::vector<std::string> disconnects() const;
	TempDir dir;
	pid_t daemon = -1;
	pid_t service = -1;
};

// Pumps p until the tool has a hung command running, for at most 5 s; fails
// the test when none came.
void await_hung_tool(Padquell &p, const FakeTool &tool);

// The fake tool's calls for one lookup: the listing, then the disconnect of
// mac unless mac is empty.
std::vector<std::string> lookup_calls(const std::string &mac);

// The line for a lookup that found nothing for the pad called name.
std::string no_match(const std::string &name);

// Every process in the system whose parent is pid, with its state letter.
std::vector<std::pair<pid_t, char>> children_of(pid_t pid);
bool process_alive(pid_t pid);

// The banner as the program prints it, with the empty line after it.
extern const char *const BANNER;

std::vector<std::string> lines_of(const std::string &text);

#endif
