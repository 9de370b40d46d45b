// harness.cpp - run the built padquell as a subprocess with the pad driver
// preloaded, and talk to it.
// SPDX-License-Identifier: MIT

#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this.
extern char **environ;

// Tests compare standard output as a whole and start from this text, so it must equal the
// program's banner byte for byte.
const char *const BANNER = "====================================\n"
			   " Padquell\n"
			   "====================================\n"
			   "Hold Home/Guide + Triangle/North\n"
			   "to disconnect the controller.\n"
			   "\n";

namespace {

// Well above the low numbers that the pipes normally get, so that dup2 in the child does not
// overwrite a descriptor still to be copied. The program learns both numbers from its environment.
constexpr int CHILD_CMD_FD = 100;
constexpr int CHILD_REPLY_FD = 101;

// environ with the NAME=VALUE entries of extra put in, replacing the same names.
std::vector<std::string> environment_with(const std::vector<std::string> &extra)
{
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		env.emplace_back(*e);
	for (const std::string &entry : extra) {
		// The name keeps its "=", so "PATH=" does not also remove a variable such as PATHEXT.
		// Entries must therefore contain an "=".
		std::string name = entry.substr(0, entry.find('=') + 1);
		// Removing before adding means that the last of several entries with one name wins.
		// Callers use this by putting the more specific entries at the end.
		std::erase_if(env, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
		env.push_back(entry);
	}
	return env;
}

// Pointers into strings for exec, ending in null; valid while strings lives.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
	std::vector<char *> pointers;
	// The pointers lead into the strings' own storage, so neither the vector nor a string may
	// change between this call and exec.
	for (std::string &s : strings)
		pointers.push_back(s.data());
	pointers.push_back(nullptr);
	return pointers;
}

void make_pipe(int fds[2])
{
	// Close-on-exec keeps the original descriptors out of the started program; the copies made by
	// dup2 lack the flag and survive. A stray write end kept by a process would put off the end of
	// file that readers wait for.
	if (pipe2(fds, O_CLOEXEC) != 0) {
		perror("pipe2");
		abort();
	}
}

} // namespace

// A last line counts with or without its newline: "a\nb" and "a\nb\n" both give two lines. Empty
// lines in between are kept, and an empty text gives none.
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

namespace {

// The order matters: start_lines_length() goes through the heads once, so a line that comes out of
// this order is not taken for a start line.
const char *const START_LINE_HEADS[] = {
	"bluetoothctl was not found on PATH: ",
	"Could not reach the system bus at ",
	"The Bluetooth service (org.bluez) is not running on the system bus: ",
};

// How many bytes at the start of err are the start's lines.
size_t start_lines_length(const std::string &err)
{
	size_t at = 0;
	for (const char *head : START_LINE_HEADS) {
		size_t end = err.find('\n', at);
		// A head that does not match leaves the position alone, so the next head is tried on the
		// same line. With the first and third lines present, both are counted. A line still
		// lacking its newline is not.
		if (err.compare(at, strlen(head), head) == 0 && end != std::string::npos)
			at = end + 1;
	}
	return at;
}

} // namespace

// Leaves out the start lines, which depend on the machine and the setup, so tests can compare the
// rest exactly. start_lines() returns the part cut here.
std::string Padquell::err() const
{
	return err_.substr(start_lines_length(err_));
}

std::vector<std::string> Padquell::start_lines() const
{
	return lines_of(err_.substr(0, start_lines_length(err_)));
}

Padquell::Padquell(const RunOptions &options)
{
	int out[2], err[2], cmd[2], reply[2];
	make_pipe(out);
	make_pipe(err);
	make_pipe(cmd);
	make_pipe(reply);

	std::vector<std::string> extra = {
		"LD_PRELOAD=" + (options.driver.empty() ? std::string(PAD_DRIVER) : options.driver),
		"PADQUELL_TEST_CMD_FD=" + std::to_string(CHILD_CMD_FD),
		"PADQUELL_TEST_REPLY_FD=" + std::to_string(CHILD_REPLY_FD),
	};
#ifdef PADQUELL_SANITIZED
	// The driver is preloaded ahead of the sanitizer's runtime.
	extra.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:exitcode=99");
	// Status 99 is none of those the tests expect, so a sanitizer's report fails the test that
	// caused it. UBSan would otherwise print and carry on, hence halt_on_error.
	extra.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=99");
#endif
	if (!options.start_pads.empty()) {
		std::string names;
		// Names are joined by newlines, "A" and "B" becoming "A\nB", so a pad's name cannot itself
		// contain one.
		for (const std::string &name : options.start_pads)
			names += (names.empty() ? "" : "\n") + name;
		extra.push_back("PADQUELL_TEST_START_PADS=" + names);
	}
	extra.push_back("XDG_RUNTIME_DIR=" + runtime_.path);
	// Never this machine's bus, where a real device could be disconnected.
	extra.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + runtime_.path + "/no-bus");
	// The test's entries come last and so replace the defaults above, the bus address included.
	extra.insert(extra.end(), options.env.begin(), options.env.end());
	std::vector<std::string> env = environment_with(extra);
	std::vector<char *> envp = c_strings(env);

	// The first argument doubles as the path to execute. execve does not search PATH, so it must
	// be a path and not a bare name.
	std::vector<std::string> args = {options.program.empty() ? std::string(PADQUELL_BIN)
								 : options.program};
	args.insert(args.end(), options.args.begin(), options.args.end());
	std::vector<char *> argv = c_strings(args);

	// Looked up before the fork, which leaves the child little more than system calls to make. A
	// uid of 0 means no change of user; a uid without a passwd entry lends its number to the
	// group.
	passwd *user = options.uid != 0 ? getpwuid(options.uid) : nullptr;
	gid_t gid = user != nullptr ? user->pw_gid : options.uid;

	pid_ = fork();
	if (pid_ < 0) {
		perror("fork");
		abort();
	}
	if (pid_ == 0) {
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		if (!options.stdout_path.empty()) {
			int file = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					0644);
			dup2(file, 1);
		} else {
			dup2(out[1], 1);
		}
		dup2(err[1], 2);
		dup2(cmd[0], CHILD_CMD_FD);
		dup2(reply[1], CHILD_REPLY_FD);
		sigset_t blocked;
		sigemptyset(&blocked);
		for (int sig : options.blocked_signals)
			sigaddset(&blocked, sig);
		// Both the blocked mask and ignored signals survive exec, which is how the program comes
		// to inherit them as from a real parent.
		sigprocmask(SIG_BLOCK, &blocked, nullptr);
		for (int sig : options.ignored_signals)
			::signal(sig, SIG_IGN);
		if (options.uid != 0) {
			// The user id goes last: once it has changed, the process lacks the privilege to
			// change its groups. A failure ends the child with 126 rather than running the program
			// under the wrong user.
			if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
			    setuid(options.uid) != 0)
				_exit(126);
		}
		execve(argv[0], argv.data(), envp.data());
		// _exit, because exit would run the test process's own exit handlers and flush its copied
		// stdio buffers a second time.
		_exit(127);
	}
	// The parent must drop its copies of the child's ends; while it held a write end, the matching
	// read end would never reach end of file.
	close(out[1]);
	close(err[1]);
	close(cmd[0]);
	close(reply[1]);
	out_fd_ = out[0];
	stdout_path_ = options.stdout_path;
	err_fd_ = err[0];
	cmd_fd_ = cmd[1];
	reply_fd_ = reply[0];
}

Padquell::~Padquell()
{
	// Reached with the program running when a test returned early on a fatal assertion. SIGKILL
	// cannot be ignored, so the wait does not hang on a stuck program.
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
	// The entries point at the members themselves, so closing a source below also marks it closed
	// for later calls.
	struct Source {
		int *fd;
		std::string *text;
	} sources[] = {{&out_fd_, &out_}, {&err_fd_, &err_}, {&reply_fd_, &replies_}};
	pollfd pfds[3];
	for (int i = 0; i < 3; i++)
		pfds[i] = {*sources[i].fd, POLLIN, 0};
	// poll skips negative descriptors, so closed sources need no special case; with all three
	// closed this simply sleeps for the timeout.
	if (poll(pfds, 3, static_cast<int>(timeout.count())) <= 0)
		return;
	for (int i = 0; i < 3; i++) {
		// A hangup is reported while data may still be unread, so the source is closed on an empty
		// read and not on POLLHUP itself.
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
	// On failure this returns from send() alone; the calling test goes on with the failure
	// recorded.
	ASSERT_EQ(write(cmd_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

void Padquell::take_reply_lines()
{
	size_t end;
	// A reply that has arrived in part stays in replies_ until its newline comes.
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
			// The position moves past lines that do not match, so a later wait cannot find them;
			// replies() still can. Waiting for "synced" after "attached 0 7" passes over the
			// latter for good.
			const std::string &line = reply_log_[next_reply_++];
			if (line.rfind(prefix, 0) == 0)
				return line;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		// Tested after the log was searched, so replies that came before the pipe closed are still
		// found, even once the program has ended.
		if (left.count() <= 0 || reply_fd_ < 0) {
			ADD_FAILURE() << "no reply \"" << prefix << "\" from the driver\nstdout:\n"
				      << out_ << "\nstderr:\n"
				      << err_;
			return "";
		}
		pump(std::min(left, std::chrono::milliseconds(100)));
	}
}

// Searches the whole log, whatever await_reply() has passed over, but reads nothing new from the
// pipe.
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

// Commands are sent down one pipe in order, so the answer to this one serves as the sign that
// those before it have been dealt with.
void Padquell::sync()
{
	send("sync");
	await_reply("synced");
}

// The command named by how picks the kind of attachment. The pad's number in the reply is dropped,
// so tests count attachments themselves; the returned id is 0 if the reply did not come.
unsigned Padquell::attach(const std::string &name, const std::string &how)
{
	send(how + " " + name);
	std::string line = await_reply("attached ");
	unsigned k = 0, id = 0;
	sscanf(line.c_str(), "attached %u %u", &k, &id);
	sync();
	return id;
}

// Both buttons stay down. A second combination needs an "up" first.
void Padquell::press_combination(int k)
{
	send("down " + std::to_string(k) + " 5");
	send("down " + std::to_string(k) + " 3");
	sync();
}

void Padquell::signal(int sig)
{
	ASSERT_EQ(kill(pid_, sig), 0);
}

int Padquell::wait_exit(std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	// Pumping while it waits is essential: a program that fills a pipe blocks in its write and
	// would not reach its end.
	while (!exited_) {
		if (waitpid(pid_, &status_, WNOHANG) == pid_) {
			exited_ = true;
			break;
		}
		if (std::chrono::steady_clock::now() > deadline) {
			ADD_FAILURE() << "padquell did not end in time";
			// The kill makes the result -1, since the status then shows a death by signal.
			kill(pid_, SIGKILL);
			waitpid(pid_, &status_, 0);
			exited_ = true;
			break;
		}
		pump(std::chrono::milliseconds(5));
	}
	// Whatever is still in the pipes, unless something left behind holds them.
	auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	// End of file comes when the last holder of a write end is gone. The limit keeps a surviving
	// child of the program from blocking the test here.
	while ((out_fd_ >= 0 || err_fd_ >= 0 || reply_fd_ >= 0) &&
	       std::chrono::steady_clock::now() < drained)
		pump(std::chrono::milliseconds(100));
	// A device such as /dev/full holds nothing to read back.
	if (!stdout_path_.empty() && std::filesystem::is_regular_file(stdout_path_))
		out_ = read_file(stdout_path_);
	return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Padquell::stop(int sig)
{
	signal(sig);
	return wait_exit();
}

TempDir::TempDir()
{
	std::string pattern =
		(std::filesystem::temp_directory_path() / "padquell-test-XXXXXX").string();
	// mkdtemp writes the chosen name over the X's, so the path is taken from pattern afterwards.
	if (mkdtemp(pattern.data()) == nullptr) {
		perror("mkdtemp");
		abort();
	}
	path = pattern;
}

TempDir::~TempDir()
{
	std::error_code ignored;
	// The overload with an error code does not throw, as suits a destructor.
	std::filesystem::remove_all(path, ignored);
}

// A file that is missing or cannot be opened reads as "". Callers rely on this for a log not yet
// written and for processes that have just gone from /proc.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
	ASSERT_TRUE(out.good()) << path;
}

FakeTool::FakeTool()
{
	std::filesystem::create_directory(dir.path + "/bin");
	// A private copy under the real name, so a test can make the tool vanish without affecting
	// others. copy_file carries over the permission bits, so it stays executable.
	std::filesystem::copy_file(FAKE_BLUETOOTHCTL, dir.path + "/bin/bluetoothctl");
}

std::vector<std::string> FakeTool::env() const
{
	const char *path = getenv("PATH");
	// A pad whose address the listing lacks is looked for on the system bus
	// too: a bus where nobody listens, not this machine's.
	return {"PATH=" + dir.path + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin"),
		"FAKE_BLUETOOTHCTL_DIR=" + dir.path,
		"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.path + "/no-bus"};
}

void FakeTool::set_listing(const std::string &text) const
{
	write_file(file("listing"), text);
}

void FakeTool::set_flag(const std::string &flag) const
{
	// The file's presence is the flag; a test clears it by removing the file.
	write_file(file(flag), "");
}

std::vector<std::string> FakeTool::calls() const
{
	return lines_of(read_file(file("calls")));
}

std::vector<std::string> FakeTool::calls_since(size_t before) const
{
	auto all = calls();
	// The count is capped at the log's size, so a shorter log gives an empty list instead of an
	// invalid range.
	return {all.begin() + static_cast<long>(std::min(before, all.size())), all.end()};
}

void await_hung_tool(Padquell &p, const FakeTool &tool)
{
	auto waited = std::chrono::steady_clock::now();
	// Gives up after 5 seconds, half the program's limit for a command, so success means the
	// command is normally still hanging. Pumping keeps the program's output flowing meanwhile.
	while (read_file(tool.file("hung")).empty() &&
	       std::chrono::steady_clock::now() - waited < std::chrono::seconds(5))
		p.pump(std::chrono::milliseconds(10));
	ASSERT_FALSE(read_file(tool.file("hung")).empty()) << "no command hung";
}

std::vector<std::string> lookup_calls(const std::string &mac)
{
	std::vector<std::string> calls = {"2 [devices] [Connected]"};
	if (!mac.empty())
		calls.push_back("2 [disconnect] [" + mac + "]");
	return calls;
}

std::string no_match(const std::string &name)
{
	return "Could not find a connected Bluetooth device matching \"" + name + "\".\n";
}

namespace {

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int out_fd)
{
	std::vector<std::string> all_env = environment_with(env);
	std::vector<std::string> args = argv;
	std::vector<char *> cargv = c_strings(args), cenv = c_strings(all_env);

	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		// Without a descriptor the output goes to /dev/null. dup2 makes a copy that stays open
		// through exec even when out_fd is close-on-exec.
		dup2(out_fd >= 0 ? out_fd : null, 1);
		dup2(null, 2);
		execvpe(cargv[0], cargv.data(), cenv.data());
		_exit(127);
	}
	return pid;
}

// Reads fd until a line equal to want arrives, up to the timeout. Only a
// line with its newline counts: a writer may send the newline on its own
// (Python does under PYTHONUNBUFFERED), and closing the pipe before it comes
// would kill the writer with a broken pipe.
bool await_line(int fd, const std::string &want, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	std::string text;
	while (std::chrono::steady_clock::now() < deadline) {
		pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, 100) <= 0)
			continue;
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return false;
		text.append(buf, static_cast<size_t>(n));
		// Cuts the text after its last newline. With none yet, npos + 1 wraps to 0 and no line is
		// looked at.
		for (const std::string &line : lines_of(text.substr(0, text.rfind('\n') + 1))) {
			if (line == want)
				return true;
		}
	}
	return false;
}

void end_process(pid_t pid)
{
	// kill with 0 or a negative id would reach whole groups of processes, so an id from a failed
	// fork must stop here.
	if (pid <= 0)
		return;
	kill(pid, SIGTERM);
	waitpid(pid, nullptr, 0);
}

} // namespace

PrivateBus::PrivateBus()
{
	std::string socket = dir.path + "/bus";
	write_file(dir.path + "/bus.conf",
		   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
		   "1.0//EN\"\n"
		   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
		   "<busconfig>\n"
		   "  <type>session</type>\n"
		   "  <listen>unix:path=" +
			   socket +
			   "</listen>\n"
			   "  <auth>EXTERNAL</auth>\n"
			   "  <policy context=\"default\">\n"
			   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
			   "    <allow eavesdrop=\"true\"/>\n"
			   "    <allow own=\"*\"/>\n"
			   "  </policy>\n"
			   "</busconfig>\n");
	// --nofork keeps the daemon in the spawned process, so the id held here is the one to signal
	// and reap.
	daemon = spawn({"dbus-daemon", "--nofork", "--config-file=" + dir.path + "/bus.conf"}, {},
		       -1);
	// The socket's appearance is the sign that the daemon is up, awaited for at most 500 times 10
	// ms, about 5 seconds.
	for (int i = 0; i < 500 && !std::filesystem::exists(socket); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_TRUE(std::filesystem::exists(socket)) << "dbus-daemon did not start";
}

void PrivateBus::start_service(const std::string &fixture, const std::vector<std::string> &extra)
{
	write_file(dir.path + "/devices", fixture);
	int fds[2];
	make_pipe(fds);
	std::vector<std::string> service_env = {env()};
	service_env.insert(service_env.end(), extra.begin(), extra.end());
	service =
		spawn({"/usr/bin/python3", BLUEZ_STANDIN, dir.path + "/devices", dir.path + "/log"},
		      service_env, fds[1]);
	// With the parent's write end closed, a service that dies early gives end of file, and
	// await_line() fails at once instead of after 20 seconds.
	close(fds[1]);
	bool ready = await_line(fds[0], "ready", std::chrono::seconds(20));
	close(fds[0]);
	// Placed after the last close, since a failed assertion returns from here.
	ASSERT_TRUE(ready) << "the Bluetooth stand-in did not start";
}

PrivateBus::~PrivateBus()
{
	// The service goes first, while the bus it is connected to still runs.
	end_process(service);
	end_process(daemon);
}

std::vector<std::string> PrivateBus::disconnects() const
{
	return lines_of(read_file(dir.path + "/log"));
}

std::vector<std::pair<pid_t, char>> children_of(pid_t pid)
{
	std::vector<std::pair<pid_t, char>> children;
	DIR *proc = opendir("/proc");
	while (dirent *entry = readdir(proc)) {
		// atoi gives 0 for entries that are not process directories, which the next test skips.
		pid_t child = static_cast<pid_t>(atoi(entry->d_name));
		if (child <= 0)
			continue;
		std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
		// The command name stands in parentheses and may itself contain blanks or ")", so fields
		// are counted from the last one: in "12 (a) b) S 7" the state is S and the parent 7. A
		// process that ended meanwhile has no ")" at all.
		size_t paren = stat.rfind(')');
		if (paren == std::string::npos)
			continue;
		char state = 0;
		int parent = 0;
		if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) == 2 &&
		    parent == pid)
			children.emplace_back(child, state);
	}
	closedir(proc);
	return children;
}

bool process_alive(pid_t pid)
{
	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t paren = stat.rfind(')');
	// After the last ")" come a blank and the state letter, hence the offset of 2. A zombie counts
	// as not alive here, whereas children_of() still lists it.
	return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}
