// harness.cpp - run the built padquell as a subprocess with the pad driver
// preloaded, and talk to it.
// SPDX-License-Identifier: MIT

#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>

extern char **environ;

const char *const BANNER = "====================================\n"
			   " Padquell\n"
			   "====================================\n"
			   "Hold Home/Guide + Triangle/North\n"
			   "to disconnect the controller.\n"
			   "\n";

namespace {

constexpr int CHILD_CMD_FD = 100;
constexpr int CHILD_REPLY_FD = 101;

void make_pipe(int fds[2])
{
	if (pipe2(fds, O_CLOEXEC) != 0) {
		perror("pipe2");
		abort();
	}
}

} // namespace

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

Padquell::Padquell(const RunOptions &options)
{
	int out[2], err[2], cmd[2], reply[2];
	make_pipe(out);
	make_pipe(err);
	make_pipe(cmd);
	make_pipe(reply);

	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		env.emplace_back(*e);
	env.push_back(std::string("LD_PRELOAD=") + PAD_DRIVER);
	env.push_back("PADQUELL_TEST_CMD_FD=" + std::to_string(CHILD_CMD_FD));
	env.push_back("PADQUELL_TEST_REPLY_FD=" + std::to_string(CHILD_REPLY_FD));
#ifdef PADQUELL_SANITIZED
	// The driver is preloaded ahead of the sanitizer's runtime.
	env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:exitcode=99");
	env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=99");
#endif
	if (!options.start_pads.empty()) {
		std::string names;
		for (const std::string &name : options.start_pads)
			names += (names.empty() ? "" : "\n") + name;
		env.push_back("PADQUELL_TEST_START_PADS=" + names);
	}
	for (const std::string &e : options.env)
		env.push_back(e);

	std::vector<char *> envp;
	for (std::string &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	std::vector<std::string> args = {PADQUELL_BIN};
	args.insert(args.end(), options.args.begin(), options.args.end());
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	pid_ = fork();
	if (pid_ < 0) {
		perror("fork");
		abort();
	}
	if (pid_ == 0) {
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		dup2(cmd[0], CHILD_CMD_FD);
		dup2(reply[1], CHILD_REPLY_FD);
		execve(argv[0], argv.data(), envp.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	close(cmd[0]);
	close(reply[1]);
	out_fd_ = out[0];
	err_fd_ = err[0];
	cmd_fd_ = cmd[1];
	reply_fd_ = reply[0];
}

Padquell::~Padquell()
{
	if (!exited_) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	for (int fd : {out_fd_, err_fd_, cmd_fd_, reply_fd_}) {
		if (fd >= 0)
			close(fd);
	}
}

void Padquell::pump(std::chrono::milliseconds timeout)
{
	struct Source {
		int *fd;
		std::string *text;
	} sources[] = {{&out_fd_, &out_}, {&err_fd_, &err_}, {&reply_fd_, &replies_}};
	pollfd pfds[3];
	for (int i = 0; i < 3; i++)
		pfds[i] = {*sources[i].fd, POLLIN, 0};
	if (poll(pfds, 3, static_cast<int>(timeout.count())) <= 0)
		return;
	for (int i = 0; i < 3; i++) {
		if (pfds[i].fd < 0 || (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
			continue;
		char buf[65536];
		ssize_t n = read(*sources[i].fd, buf, sizeof buf);
		if (n > 0) {
			sources[i].text->append(buf, static_cast<size_t>(n));
		} else {
			close(*sources[i].fd);
			*sources[i].fd = -1;
		}
	}
}

void Padquell::send(const std::string &command)
{
	std::string line = command + "\n";
	ASSERT_EQ(write(cmd_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

void Padquell::take_reply_lines()
{
	size_t end;
	while ((end = replies_.find('\n')) != std::string::npos) {
		reply_log_.push_back(replies_.substr(0, end));
		replies_.erase(0, end + 1);
	}
}

std::string Padquell::await_reply(const std::string &prefix, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		take_reply_lines();
		while (next_reply_ < reply_log_.size()) {
			const std::string &line = reply_log_[next_reply_++];
			if (line.rfind(prefix, 0) == 0)
				return line;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0 || reply_fd_ < 0) {
			ADD_FAILURE() << "no reply \"" << prefix << "\" from the driver\nstdout:\n"
				      << out_ << "\nstderr:\n"
				      << err_;
			return "";
		}
		pump(std::min(left, std::chrono::milliseconds(100)));
	}
}

std::vector<std::string> Padquell::replies(const std::string &prefix)
{
	take_reply_lines();
	std::vector<std::string> found;
	for (const std::string &line : reply_log_) {
		if (line.rfind(prefix, 0) == 0)
			found.push_back(line);
	}
	return found;
}

void Padquell::sync()
{
	send("sync");
	await_reply("synced");
}

unsigned Padquell::attach(const std::string &name, const std::string &how)
{
	send(how + " " + name);
	std::string line = await_reply("attached ");
	unsigned k = 0, id = 0;
	sscanf(line.c_str(), "attached %u %u", &k, &id);
	sync();
	return id;
}

void Padquell::signal(int sig)
{
	ASSERT_EQ(kill(pid_, sig), 0);
}

int Padquell::wait_exit(std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!exited_) {
		if (waitpid(pid_, &status_, WNOHANG) == pid_) {
			exited_ = true;
			break;
		}
		if (std::chrono::steady_clock::now() > deadline) {
			ADD_FAILURE() << "padquell did not end in time";
			kill(pid_, SIGKILL);
			waitpid(pid_, &status_, 0);
			exited_ = true;
			break;
		}
		pump(std::chrono::milliseconds(5));
	}
	// Whatever is still in the pipes, unless something left behind holds them.
	auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while ((out_fd_ >= 0 || err_fd_ >= 0 || reply_fd_ >= 0) &&
	       std::chrono::steady_clock::now() < drained)
		pump(std::chrono::milliseconds(100));
	return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Padquell::stop(int sig)
{
	signal(sig);
	return wait_exit();
}
