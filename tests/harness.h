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
	std::vector<std::string> env = {};      // extra NAME=VALUE entries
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

	void signal(int sig);
	// Waits for the program to end; returns its exit status, or -1 when a
	// signal killed it. Fails the test on a timeout.
	int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
	int stop(int sig = 15);

	pid_t pid() const { return pid_; }
	const std::string &out() const { return out_; }
	const std::string &err() const { return err_; }
	// Collect what has arrived within the timeout.
	void pump(std::chrono::milliseconds timeout);

private:
	pid_t pid_ = -1;
	int out_fd_ = -1, err_fd_ = -1, cmd_fd_ = -1, reply_fd_ = -1;
	void take_reply_lines();

	std::string out_, err_, replies_;
	std::vector<std::string> reply_log_;
	size_t next_reply_ = 0;
	bool exited_ = false;
	int status_ = 0;
};

// The banner as the program prints it, with the empty line after it.
extern const char *const BANNER;

std::vector<std::string> lines_of(const std::string &text);

#endif
