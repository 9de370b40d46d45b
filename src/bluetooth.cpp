// bluetooth.cpp - find a gamepad's Bluetooth device with bluetoothctl, or on
// any adapter through bluez's D-Bus interface, and disconnect it.
// SPDX-License-Identifier: MIT

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <systemd/sd-bus.h>

#include "bluetooth.h"

namespace {

constexpr size_t LINE_SIZE = 1024;
constexpr size_t DEVICE_NAME_SIZE = 768;
constexpr size_t MESSAGE_SIZE = 256;

// bluetoothctl waits forever when the Bluetooth service is down; no command
// may hold the program longer than this.
constexpr int64_t COMMAND_LIMIT_MS = 10000;

// ---- time limits

int64_t now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ms_left(int64_t deadline)
{
	int64_t left = deadline - now_ms();
	return left > 0 ? static_cast<int>(left) : 0;
}

// What one request may still spend: its lookups together, and its
// disconnections together, whether it is for one pad or for both halves of
// a joined pair.
struct Budget {
	int64_t lookup_ms;
	int64_t disconnect_ms;
};

// The deadline of a step that may spend what is left of *left_ms.
int64_t start_step(const int64_t *left_ms)
{
	return now_ms() + *left_ms;
}

// What is left of the step's deadline goes back to *left_ms.
void end_step(int64_t *left_ms, int64_t deadline)
{
	*left_ms = ms_left(deadline);
}

// ---- stopping

// The program's signalfd for SIGINT and SIGTERM, which stay blocked in every
// thread for the whole run. Nobody reads it: once a stop has come it stays
// readable, so every wait of the request ends at once, and so does the
// watch loop's next sleep.
int stop_fd = -1;

int is_stopping()
{
	pollfd stop = {stop_fd, POLLIN, 0};
	return poll(&stop, 1, 0) > 0;
}

// Waits until fd (none when negative) has one of events, or until the time
// until; returns 1 when it has, 0 when the time came, -1 on a stop.
int wait_for(int fd, short events, int64_t until)
{
	pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
	for (;;) {
		int ready = poll(fds, 2, ms_left(until));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready > 0 && (fds[1].revents & POLLIN) != 0)
			return -1;
		return ready > 0 ? 1 : 0;
	}
}

// ---- child processes

// CHILD_LOST: its end could not be read, so nothing can be told of it.
enum ChildEnd { CHILD_EXITED, CHILD_TIMED_OUT, CHILD_STOPPED, CHILD_LOST };

// Starts file (looked up on PATH) with argv, in a process group of its own,
// its standard output on out_fd, standard error on err_fd or, when that is
// negative, /dev/null, and standard input on /dev/null. Returns 0, or the
// error number.
int spawn_child(pid_t *pid, const char *file, char *const argv[], int out_fd, int err_fd)
{
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
	if (err_fd >= 0)
		posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
	else
		posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
	posix_spawnattr_init(&attr);
	// The child starts as a command started by hand would: nothing blocked,
	// and none of the signals that a parent of ours may have set to be
	// ignored.
	sigset_t none;
	sigset_t defaults;
	sigemptyset(&none);
	sigemptyset(&defaults);
	sigaddset(&defaults, SIGINT);
	sigaddset(&defaults, SIGTERM);
	sigaddset(&defaults, SIGPIPE);
	sigaddset(&defaults, SIGCHLD);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
						POSIX_SPAWN_SETSIGDEF);
	posix_spawnattr_setpgroup(&attr, 0);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &defaults);
	int error = posix_spawnp(pid, file, &actions, &attr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	return error;
}

// Waits for the child pid to end, until deadline. A child still running
// then, or at a stop, is killed with its process group. Either way it has
// been reaped on return; *status is its wait status when it ended itself.
ChildEnd reap_child(pid_t pid, int64_t deadline, int *status)
{
	// glibc's pidfd_open wrapper is not declared for C++ here.
	int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	ChildEnd end = CHILD_EXITED;
	for (;;) {
		pid_t done = waitpid(pid, status, WNOHANG);
		if (done == pid)
			break;
		if (done < 0 && errno != EINTR) {
			end = CHILD_LOST;
			break;
		}
		int woke = 0;
		if (ms_left(deadline) > 0) {
			// Kernels without pidfd: look again shortly.
			int64_t soon = now_ms() + 5;
			woke = wait_for(pidfd, POLLIN,
					pidfd >= 0 || soon > deadline ? deadline : soon);
		}
		if (woke < 0 || ms_left(deadline) == 0) {
			killpg(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			end = woke < 0 ? CHILD_STOPPED : CHILD_TIMED_OUT;
			break;
		}
	}
	if (pidfd >= 0)
		close(pidfd);
	return end;
}

// ---- connected-device lookup

// The listing's output as lines of at most LINE_SIZE - 1 bytes, each ending
// after a newline or where the output (or the time) runs out.
struct Listing {
	int fd;
	int64_t deadline;
	char raw[4096];
	size_t raw_len;
	size_t raw_pos;
};

// Fills raw with more output; 0 at the end of the output, on an error, at
// the deadline or on a stop.
int fill_listing(Listing *listing)
{
	for (;;) {
		if (ms_left(listing->deadline) == 0 ||
		    wait_for(listing->fd, POLLIN, listing->deadline) <= 0)
			return 0;
		ssize_t n = read(listing->fd, listing->raw, sizeof listing->raw);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return 0;
		listing->raw_len = static_cast<size_t>(n);
		listing->raw_pos = 0;
		return 1;
	}
}

// Puts the next line in line; 0 when nothing more came. What a line holds
// past LINE_SIZE - 1 bytes is dropped: a long alias must not pass for a
// device line of its own.
int read_listing_line(Listing *listing, char line[LINE_SIZE])
{
	size_t len = 0;
	int ended = 0;
	while (len < LINE_SIZE - 1) {
		if (listing->raw_pos == listing->raw_len && !fill_listing(listing))
			break;
		char c = listing->raw[listing->raw_pos++];
		line[len++] = c;
		if (c == '\n') {
			ended = 1;
			break;
		}
	}
	line[len] = '\0';
	while (!ended && len == LINE_SIZE - 1) {
		if (listing->raw_pos == listing->raw_len && !fill_listing(listing))
			break;
		ended = listing->raw[listing->raw_pos++] == '\n';
	}
	return len > 0;
}

// Splits one line of the listing into a MAC string and a device name;
// 0 when it names no device. A token longer than an address is none.
int parse_listing_line(const char *line, char address[MAC_SIZE], char device_name[DEVICE_NAME_SIZE])
{
	memset(address, 0, MAC_SIZE);
	memset(device_name, 0, DEVICE_NAME_SIZE);
	int end = 0;
	if (sscanf(line, "Device %17s%n", address, &end) != 1 || !is_mac(address) ||
	    !isspace(static_cast<unsigned char>(line[end])))
		return 0;
	// A name longer than the field is cut to it.
	return sscanf(line + end, " %767[^\n]", device_name) == 1;
}

// The names that bluez and the kernel give a Sixaxis, which SDL calls a
// PS3 Controller.
const char *const PS3_DEVICE_NAMES[] = {"PLAYSTATION(R)3 Controller",
					"Sony PLAYSTATION(R)3 Controller"};

int is_name_match(const char *name, const char *device_name)
{
	if (name == nullptr)
		return 0;
	if (strcmp(name, device_name) == 0)
		return 1;
	if (strstr(name, "PS3") == nullptr)
		return 0;
	for (const char *ps3_name : PS3_DEVICE_NAMES) {
		if (strcmp(device_name, ps3_name) == 0)
			return 1;
	}
	return 0;
}

// The last line of output that holds more than blanks, as printable text
// (terminal control sequences left out), into message.
void take_last_message(const char *output, size_t len, char message[MESSAGE_SIZE])
{
	size_t start = 0;
	char line[MESSAGE_SIZE];
	message[0] = '\0';
	while (start < len) {
		size_t end = start;
		while (end < len && output[end] != '\n')
			end++;
		size_t n = 0;
		for (size_t i = start; i < end && n < MESSAGE_SIZE - 1; i++) {
			unsigned char c = static_cast<unsigned char>(output[i]);
			if (c == 0x1b && i + 1 < end && output[i + 1] == '[') {
				// ESC [ parameters, ended by a byte from @ to ~
				for (i += 2; i < end && (output[i] < '@' || output[i] > '~'); i++) {
				}
			} else if (c >= 0x20 && c != 0x7f) {
				line[n++] = static_cast<char>(c);
			}
		}
		while (n > 0 && line[n - 1] == ' ')
			n--;
		line[n] = '\0';
		size_t lead = strspn(line, " ");
		if (lead < n)
			memcpy(message, line + lead, n - lead + 1);
		start = end + 1;
	}
}

// bluez before 5.65 takes no filter after "devices": it answers this, in
// its highlight, and lists nothing.
const char *const REFUSED_FILTER = "Too many arguments";

enum ListingResult { LISTING_FOUND, LISTING_NO_MATCH, LISTING_NOT_STARTED, LISTING_REFUSED };

// Finds the pad's connected device in bluetoothctl's listing, which holds
// the default adapter's devices: the device with the pad's own address when
// that is known (pad_mac), else the first whose name matches the pad's name.
// A namesake is never taken for a pad whose address is known: it may be
// another player's pad. LISTING_FOUND puts the listed address in mac_out,
// else mac_out is untouched; LISTING_NOT_STARTED puts the error number in
// *spawn_error.
ListingResult find_bluetooth_device(const char *name, const char *pad_mac, int64_t deadline,
				    char mac_out[MAC_SIZE], int *spawn_error)
{
	if (name == nullptr && pad_mac == nullptr)
		return LISTING_NO_MATCH;

	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		*spawn_error = errno;
		return LISTING_NOT_STARTED;
	}
	char *argv[] = {const_cast<char *>("bluetoothctl"), const_cast<char *>("devices"),
			const_cast<char *>("Connected"), nullptr};
	pid_t pid;
	int error = spawn_child(&pid, "bluetoothctl", argv, fds[1], -1);
	close(fds[1]);
	if (error != 0) {
		close(fds[0]);
		*spawn_error = error;
		return LISTING_NOT_STARTED;
	}

	Listing listing;
	listing.fd = fds[0];
	listing.deadline = deadline;
	listing.raw_len = 0;
	listing.raw_pos = 0;

	char line[LINE_SIZE] = "";
	char address[MAC_SIZE];
	char device_name[DEVICE_NAME_SIZE];
	char message[MESSAGE_SIZE];
	ListingResult result = LISTING_NO_MATCH;
	while (read_listing_line(&listing, line)) {
		if (!parse_listing_line(line, address, device_name)) {
			take_last_message(line, strlen(line), message);
			if (strncmp(message, REFUSED_FILTER, strlen(REFUSED_FILTER)) == 0)
				result = LISTING_REFUSED;
			continue;
		}
		if (pad_mac != nullptr ? strcasecmp(address, pad_mac) == 0
				       : is_name_match(name, device_name)) {
			result = LISTING_FOUND;
			break;
		}
	}

	close(fds[0]);
	int status;
	reap_child(pid, deadline, &status);
	if (result == LISTING_FOUND)
		memcpy(mac_out, address, MAC_SIZE);
	return result;
}

// ---- device disconnection

void report_disconnect_failure(const char *mac, const char *why)
{
	fprintf(stderr, "Could not disconnect Bluetooth device %s: %s.\n", mac, why);
}

// Runs bluetoothctl disconnect mac, by the deadline, and reports on
// standard error when it fails.
void disconnect_bluetooth(const char *mac, int64_t deadline)
{
	// bluetoothctl disconnects the first connected device when given an
	// empty address: only a checked one may reach it.
	if (!is_mac(mac))
		return;

	printf("Disconnecting Bluetooth device %s\n", mac);
	fflush(stdout);

	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		perror("pipe");
		return;
	}
	char *argv[] = {const_cast<char *>("bluetoothctl"), const_cast<char *>("disconnect"),
			const_cast<char *>(mac), nullptr};
	pid_t pid;
	// Its reason for a failure may come on either stream, and must be the
	// last line read.
	int error = spawn_child(&pid, "bluetoothctl", argv, fds[1], fds[1]);
	close(fds[1]);
	char why[MESSAGE_SIZE + 64];
	if (error != 0) {
		close(fds[0]);
		snprintf(why, sizeof why, "bluetoothctl did not start (%s)", strerror(error));
		report_disconnect_failure(mac, why);
		return;
	}

	// Its output is kept only to tell why, when it fails: the tail will do.
	char output[4096];
	size_t len = 0;
	for (;;) {
		if (ms_left(deadline) == 0 || wait_for(fds[0], POLLIN, deadline) <= 0)
			break;
		if (len == sizeof output) {
			size_t keep = sizeof output / 2;
			memmove(output, output + len - keep, keep);
			len = keep;
		}
		ssize_t n = read(fds[0], output + len, sizeof output - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
	}
	close(fds[0]);

	int status = 0;
	ChildEnd end = reap_child(pid, deadline, &status);
	if (end == CHILD_STOPPED)
		return;
	if (end == CHILD_TIMED_OUT) {
		report_disconnect_failure(mac, "bluetoothctl did not finish within 10 seconds");
		return;
	}
	if (end == CHILD_LOST) {
		report_disconnect_failure(mac, "bluetoothctl's exit status could not be read");
		return;
	}
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return;
	char message[MESSAGE_SIZE];
	take_last_message(output, len, message);
	int n = WIFEXITED(status)
			? snprintf(why, sizeof why, "bluetoothctl exited with status %d",
				   WEXITSTATUS(status))
			: snprintf(why, sizeof why, "bluetoothctl was killed by signal %d",
				   WTERMSIG(status));
	if (message[0] != '\0' && n > 0 && static_cast<size_t>(n) < sizeof why)
		snprintf(why + n, sizeof why - static_cast<size_t>(n), " (\"%s\")", message);
	report_disconnect_failure(mac, why);
}

// ---- bluez over the system bus

// bluetoothctl lists and disconnects the default adapter's devices only. A
// pad with a known address that its listing lacks is looked for on every
// adapter through bluez's own D-Bus interface. Every wait is bounded as the
// commands' are: from the connect to the last reply.

constexpr size_t OBJECT_PATH_SIZE = 64;
constexpr int MAX_ADAPTERS = 64;

const char *const SYSTEM_BUS_ADDRESS = "unix:path=/run/dbus/system_bus_socket";

// Keeps the reply to a call in the sd_bus_message * at userdata.
int keep_reply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
	*static_cast<sd_bus_message **>(userdata) = sd_bus_message_ref(reply);
	return 1;
}

// Runs the connection until *reply holds an answer, or with reply null until
// the connection is ready for calls. 0 at the deadline, on a stop or when
// the connection fails. sd-bus's own waits would neither see a stop nor
// keep to the deadline while connecting.
int run_bus(sd_bus *bus, sd_bus_message **reply, int64_t deadline)
{
	for (;;) {
		int done = reply != nullptr ? *reply != nullptr : sd_bus_is_ready(bus);
		if (done != 0)
			return done > 0;
		// A peer that keeps sending must not hold the program past it.
		if (ms_left(deadline) == 0)
			return 0;
		int processed = sd_bus_process(bus, nullptr);
		if (processed < 0)
			return 0;
		if (processed > 0)
			continue;
		int events = sd_bus_get_events(bus);
		if (events < 0)
			return 0;
		int64_t until = deadline;
		uint64_t timeout_us;
		// sd-bus's own next timeout, on CLOCK_MONOTONIC as now_ms is.
		if (sd_bus_get_timeout(bus, &timeout_us) >= 0 && timeout_us != UINT64_MAX) {
			int64_t at = static_cast<int64_t>(timeout_us / 1000) + 1;
			if (at < until)
				until = at;
		}
		if (wait_for(sd_bus_get_fd(bus), static_cast<short>(events), until) < 0)
			return 0;
	}
}

// DBUS_SYSTEM_BUS_ADDRESS (bluetoothctl follows it too), else the standard
// socket.
const char *system_bus_address()
{
	const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
	return address != nullptr && *address != '\0' ? address : SYSTEM_BUS_ADDRESS;
}

// A connection to the system bus, ready for calls by the deadline, or null.
sd_bus *open_bus(int64_t deadline)
{
	const char *address = system_bus_address();
	sd_bus *bus = nullptr;
	if (sd_bus_new(&bus) < 0)
		return nullptr;
	if (sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
	    sd_bus_start(bus) < 0 || !run_bus(bus, nullptr, deadline))
		return sd_bus_close_unref(bus);
	return bus;
}

// Calls member of interface on bluez's object at path, with the string
// arguments arg1 and arg2 unless arg1 is null, and waits for the answer by
// the deadline. A bluez that is not running is not started for it. Returns
// the answer (a reply or an error), or null.
sd_bus_message *call_bluez(sd_bus *bus, const char *path, const char *interface, const char *member,
			   const char *arg1, const char *arg2, int64_t deadline)
{
	sd_bus_message *call = nullptr;
	sd_bus_message *reply = nullptr;
	sd_bus_slot *slot = nullptr;
	int r = sd_bus_message_new_method_call(bus, &call, "org.bluez", path, interface, member);
	if (r >= 0)
		r = sd_bus_message_set_auto_start(call, 0);
	if (r >= 0 && arg1 != nullptr)
		r = sd_bus_message_append(call, "ss", arg1, arg2);
	if (r >= 0) {
		uint64_t timeout_us = (static_cast<uint64_t>(ms_left(deadline)) + 1) * 1000;
		r = sd_bus_call_async(bus, &slot, call, keep_reply, &reply, timeout_us);
	}
	sd_bus_message_unref(call);
	if (r >= 0)
		run_bus(bus, &reply, deadline);
	// Unanswered, the call is forgotten with its slot.
	sd_bus_slot_unref(slot);
	return reply;
}

// The adapters' numbers N in bluez's introspection data of /org/bluez, one
// child node "hciN" each; returns how many, at most max.
int parse_adapters(const char *xml, int numbers[], int max)
{
	const char *const NODE = "<node name=\"hci";
	int count = 0;
	for (const char *p = strstr(xml, NODE); p != nullptr && count < max; p = strstr(p, NODE)) {
		p += strlen(NODE);
		size_t digits = strspn(p, "0123456789");
		if (digits == 0 || digits > 5 || p[digits] != '"')
			continue;
		numbers[count++] = static_cast<int>(strtol(p, nullptr, 10));
	}
	return count;
}

// bluez's object path of the device with address mac on adapter hciN.
int format_device_path(int adapter, const char *mac, char path[OBJECT_PATH_SIZE])
{
	if (!is_mac(mac))
		return 0;
	int len = snprintf(path, OBJECT_PATH_SIZE, "/org/bluez/hci%d/dev_%s", adapter, mac);
	if (len < 0 || static_cast<size_t>(len) >= OBJECT_PATH_SIZE)
		return 0;
	for (char *c = strrchr(path, '/') + 1; *c != '\0'; c++) {
		if (*c == ':')
			*c = '_';
	}
	return 1;
}

// 1 when bluez holds the device at path connected.
int is_connected(sd_bus *bus, const char *path, int64_t deadline)
{
	sd_bus_message *reply = call_bluez(bus, path, "org.freedesktop.DBus.Properties", "Get",
					   "org.bluez.Device1", "Connected", deadline);
	int connected = 0;
	if (reply != nullptr && sd_bus_message_read(reply, "v", "b", &connected) < 0)
		connected = 0;
	sd_bus_message_unref(reply);
	return connected != 0;
}

// Finds the adapter on which bluez holds the device with address mac
// connected, by the deadline. Returns the bus, still open for
// disconnect_bus_device, with the device's object path in path; else null.
sd_bus *find_bus_device(const char *mac, int64_t deadline, char path[OBJECT_PATH_SIZE])
{
	sd_bus *bus = open_bus(deadline);
	if (bus == nullptr)
		return nullptr;
	int adapters[MAX_ADAPTERS];
	int count = 0;
	sd_bus_message *reply = call_bluez(bus, "/org/bluez", "org.freedesktop.DBus.Introspectable",
					   "Introspect", nullptr, nullptr, deadline);
	const char *xml = nullptr;
	// An error's text is no introspection data.
	if (reply != nullptr && !sd_bus_message_is_method_error(reply, nullptr) &&
	    sd_bus_message_read(reply, "s", &xml) >= 0)
		count = parse_adapters(xml, adapters, MAX_ADAPTERS);
	sd_bus_message_unref(reply);
	for (int i = 0; i < count && ms_left(deadline) > 0; i++) {
		if (format_device_path(adapters[i], mac, path) && is_connected(bus, path, deadline))
			return bus;
	}
	return sd_bus_close_unref(bus);
}

// What GetManagedObjects tells of one of bluez's objects.
struct BusObject {
	int is_adapter;
	int is_device;
	int connected;
	char address[MAC_SIZE];
	char alias[DEVICE_NAME_SIZE];
	char name[DEVICE_NAME_SIZE];
};

// Reads a Device1's properties (an a{sv}) into object; -1 on a message
// that is not as bluez sends it.
int read_device_properties(sd_bus_message *m, BusObject *object)
{
	object->is_device = 1;
	if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0)
		return -1;
	int r;
	while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
		const char *key = nullptr;
		const char *text = nullptr;
		int flag = 0;
		if (sd_bus_message_read(m, "s", &key) < 0)
			return -1;
		char *field = strcmp(key, "Address") == 0 ? object->address
			      : strcmp(key, "Alias") == 0 ? object->alias
			      : strcmp(key, "Name") == 0  ? object->name
							  : nullptr;
		size_t size = field == object->address ? MAC_SIZE : DEVICE_NAME_SIZE;
		if (field != nullptr) {
			if (sd_bus_message_read(m, "v", "s", &text) < 0)
				return -1;
			snprintf(field, size, "%s", text);
		} else if (strcmp(key, "Connected") == 0) {
			if (sd_bus_message_read(m, "v", "b", &flag) < 0)
				return -1;
			object->connected = flag != 0;
		} else if (sd_bus_message_skip(m, "v") < 0) {
			return -1;
		}
		if (sd_bus_message_exit_container(m) < 0)
			return -1;
	}
	return r < 0 || sd_bus_message_exit_container(m) < 0 ? -1 : 0;
}

// Reads one object's interfaces (an a{sa{sv}}) into object; -1 on a
// message that is not as bluez sends it.
int read_bus_object(sd_bus_message *m, BusObject *object)
{
	memset(object, 0, sizeof *object);
	if (sd_bus_message_enter_container(m, 'a', "{sa{sv}}") <= 0)
		return -1;
	int r;
	while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
		const char *interface = nullptr;
		if (sd_bus_message_read(m, "s", &interface) < 0)
			return -1;
		if (strcmp(interface, "org.bluez.Adapter1") == 0)
			object->is_adapter = 1;
		if (strcmp(interface, "org.bluez.Device1") == 0
			    ? read_device_properties(m, object) < 0
			    : sd_bus_message_skip(m, "a{sv}") < 0)
			return -1;
		if (sd_bus_message_exit_container(m) < 0)
			return -1;
	}
	return r < 0 || sd_bus_message_exit_container(m) < 0 ? -1 : 0;
}

// The number N of an object path /org/bluez/hciN, or of the adapter above
// /org/bluez/hciN/..., or -1.
int adapter_number(const char *path)
{
	const char *const PREFIX = "/org/bluez/hci";
	size_t len = strlen(PREFIX);
	if (strncmp(path, PREFIX, len) != 0)
		return -1;
	size_t digits = strspn(path + len, "0123456789");
	if (digits == 0 || digits > 5 || (path[len + digits] != '\0' && path[len + digits] != '/'))
		return -1;
	return static_cast<int>(strtol(path + len, nullptr, 10));
}

// Goes through GetManagedObjects' answer. With *adapter negative it puts
// there the lowest adapter number, the adapter bluetoothctl takes as its
// default, and returns 0; else it returns 1 for the first device connected
// on that adapter under a name (its alias or its own) that matches name,
// with its address in mac_out and its object path in path.
int scan_bus_objects(sd_bus_message *m, int *adapter, const char *name, char mac_out[MAC_SIZE],
		     char path[OBJECT_PATH_SIZE])
{
	if (sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}") <= 0)
		return 0;
	int finding = *adapter >= 0;
	BusObject object;
	while (sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}") > 0) {
		const char *object_path = nullptr;
		if (sd_bus_message_read(m, "o", &object_path) < 0 ||
		    read_bus_object(m, &object) < 0 || sd_bus_message_exit_container(m) < 0)
			return 0;
		int number = adapter_number(object_path);
		if (!finding && object.is_adapter && number >= 0 &&
		    (*adapter < 0 || number < *adapter))
			*adapter = number;
		if (finding && object.is_device && object.connected && number == *adapter &&
		    is_mac(object.address) && strlen(object_path) < OBJECT_PATH_SIZE &&
		    (is_name_match(name, object.alias) || is_name_match(name, object.name))) {
			memcpy(mac_out, object.address, MAC_SIZE);
			memcpy(path, object_path, strlen(object_path) + 1);
			return 1;
		}
	}
	return 0;
}

// For a bluetoothctl that refuses the listing's filter: finds the device
// that the default adapter holds connected under the pad's name, by the
// deadline. Returns the bus, still open for disconnect_bus_device, with the
// device's address in mac_out and its object path in path; else null.
sd_bus *find_named_bus_device(const char *name, int64_t deadline, char mac_out[MAC_SIZE],
			      char path[OBJECT_PATH_SIZE])
{
	if (name == nullptr)
		return nullptr;
	sd_bus *bus = open_bus(deadline);
	if (bus == nullptr)
		return nullptr;
	sd_bus_message *reply = call_bluez(bus, "/", "org.freedesktop.DBus.ObjectManager",
					   "GetManagedObjects", nullptr, nullptr, deadline);
	int found = 0;
	int adapter = -1;
	if (reply != nullptr && !sd_bus_message_is_method_error(reply, nullptr)) {
		scan_bus_objects(reply, &adapter, name, mac_out, path);
		found = adapter >= 0 && sd_bus_message_rewind(reply, 1) >= 0 &&
			scan_bus_objects(reply, &adapter, name, mac_out, path);
	}
	sd_bus_message_unref(reply);
	if (found)
		return bus;
	return sd_bus_close_unref(bus);
}

// Has bluez disconnect the device at path, found by find_bus_device, and
// waits by the deadline for it to answer; then closes the bus.
void disconnect_bus_device(sd_bus *bus, const char *mac, const char *path, int64_t deadline)
{
	printf("Disconnecting Bluetooth device %s\n", mac);
	fflush(stdout);
	sd_bus_message *reply = call_bluez(bus, path, "org.bluez.Device1", "Disconnect", nullptr,
					   nullptr, deadline);
	const sd_bus_error *error = reply != nullptr ? sd_bus_message_get_error(reply) : nullptr;
	// sd-bus answers a call itself, with an error, when the connection
	// drops: that is not bluez's.
	if (!sd_bus_is_open(bus) && !is_stopping()) {
		report_disconnect_failure(mac, "the connection to the system bus was lost");
	} else if (error != nullptr) {
		char why[MESSAGE_SIZE];
		snprintf(why, sizeof why, "bluez answered %s", error->name);
		report_disconnect_failure(mac, why);
	} else if (reply == nullptr && !is_stopping()) {
		report_disconnect_failure(mac, "bluez did not answer within 10 seconds");
	}
	sd_bus_message_unref(reply);
	sd_bus_close_unref(bus);
}

// ---- disconnect request, per device

void report_no_device(const char *name)
{
	if (!is_stopping())
		fprintf(stderr, "Could not find a connected Bluetooth device matching \"%s\".\n",
			shown_name(name));
}

// A step of the request that finds none of its time left is not taken.
void report_out_of_time_lookup(const char *name)
{
	if (!is_stopping())
		fprintf(stderr,
			"The request for \"%s\" ran out of time before its Bluetooth device was "
			"found.\n",
			shown_name(name));
}

// Finds the connected device with the pad's own address (pad_mac), or
// else by lookup_name, and disconnects it; name is the pad's, for the
// message.
void disconnect_device(const char *name, const char *lookup_name, const char *pad_mac,
		       Budget *budget)
{
	// A stop that came during the steps before ends the request here.
	if (is_stopping())
		return;
	if (budget->lookup_ms == 0) {
		report_out_of_time_lookup(name);
		return;
	}
	// The whole lookup, listing and bus together, keeps to the budget.
	int64_t deadline = start_step(&budget->lookup_ms);
	char mac[MAC_SIZE];
	char path[OBJECT_PATH_SIZE];
	sd_bus *bus = nullptr;
	int spawn_error = 0;
	ListingResult listed =
		find_bluetooth_device(lookup_name, pad_mac, deadline, mac, &spawn_error);
	int bus_step = listed != LISTING_FOUND && !is_stopping() &&
		       (pad_mac != nullptr || listed == LISTING_REFUSED);
	int out_of_time = bus_step && ms_left(deadline) == 0;
	if (bus_step && !out_of_time) {
		if (pad_mac != nullptr)
			bus = find_bus_device(pad_mac, deadline, path);
		else
			bus = find_named_bus_device(lookup_name, deadline, mac, path);
	}
	end_step(&budget->lookup_ms, deadline);
	if (listed != LISTING_FOUND && bus == nullptr) {
		if (out_of_time)
			report_out_of_time_lookup(name);
		else if (listed == LISTING_NOT_STARTED && !is_stopping())
			fprintf(stderr,
				"Could not look for the Bluetooth device of \"%s\": bluetoothctl "
				"did "
				"not start (%s).\n",
				shown_name(name), strerror(spawn_error));
		else
			report_no_device(name);
		return;
	}
	const char *found = pad_mac != nullptr && listed != LISTING_FOUND ? pad_mac : mac;
	printf("Bluetooth MAC: %s\n", found);
	if (budget->disconnect_ms == 0) {
		if (bus != nullptr)
			sd_bus_close_unref(bus);
		if (!is_stopping())
			fprintf(stderr,
				"The request ran out of time before Bluetooth device %s could be "
				"disconnected.\n",
				found);
		return;
	}
	deadline = start_step(&budget->disconnect_ms);
	if (listed == LISTING_FOUND)
		disconnect_bluetooth(mac, deadline);
	else
		disconnect_bus_device(bus, found, path, deadline);
	end_step(&budget->disconnect_ms, deadline);
}

// Each half of a joined Joy-Con pair is a Bluetooth device of its own. The
// pair's name is SDL's, which no device carries: it is never looked up. A
// pair that SDL has taken away since may have lost a half, whose node
// number another device can have taken. Both halves share one request's
// time.
void disconnect_halves(const DisconnectRequest *request, Budget *budget)
{
	if (!request->halves_found) {
		report_no_device(request->name);
		return;
	}
	for (const PadAddress &half : request->halves) {
		if (half.known)
			disconnect_device(request->name, nullptr, half.mac, budget);
		else
			report_no_device(request->name);
	}
}

// ---- at the start

// Where posix_spawnp looks when PATH is not set.
const char *const DEFAULT_PATH = "/bin:/usr/bin";

// 1 when an executable file named name lies in a directory of PATH.
int is_on_path(const char *name)
{
	const char *path = getenv("PATH");
	if (path == nullptr)
		path = DEFAULT_PATH;
	char file[LINE_SIZE];
	for (const char *dir = path;; dir++) {
		size_t len = strcspn(dir, ":");
		// An empty entry is the working directory.
		int n = len == 0 ? snprintf(file, sizeof file, "%s", name)
				 : snprintf(file, sizeof file, "%.*s/%s", static_cast<int>(len),
					    dir, name);
		struct stat st;
		if (n > 0 && static_cast<size_t>(n) < sizeof file && stat(file, &st) == 0 &&
		    S_ISREG(st.st_mode) && access(file, X_OK) == 0)
			return 1;
		dir += len;
		if (*dir == '\0')
			return 0;
	}
}

// 1 when someone owns name on the bus, 0 when nobody does, -1 when the bus
// gave no answer by the deadline.
int has_owner(sd_bus *bus, const char *name, int64_t deadline)
{
	sd_bus_message *reply = nullptr;
	sd_bus_slot *slot = nullptr;
	int r = sd_bus_call_method_async(bus, &slot, "org.freedesktop.DBus",
					 "/org/freedesktop/DBus", "org.freedesktop.DBus",
					 "NameHasOwner", keep_reply, &reply, "s", name);
	if (r >= 0)
		run_bus(bus, &reply, deadline);
	sd_bus_slot_unref(slot);
	int owned = -1;
	int value = 0;
	if (reply != nullptr && !sd_bus_message_is_method_error(reply, nullptr) &&
	    sd_bus_message_read(reply, "b", &value) >= 0)
		owned = value != 0;
	sd_bus_message_unref(reply);
	return owned;
}

constexpr int64_t START_CHECK_MS = 1000;

} // namespace

// ---- at the start

void report_missing_bluetooth(int stop)
{
	stop_fd = stop;
	if (!is_on_path("bluetoothctl"))
		fputs("bluetoothctl was not found on PATH: controllers known only by their name "
		      "cannot be disconnected until it is installed.\n",
		      stderr);
	int64_t deadline = now_ms() + START_CHECK_MS;
	sd_bus *bus = open_bus(deadline);
	int owned = bus != nullptr ? has_owner(bus, "org.bluez", deadline) : -1;
	sd_bus_close_unref(bus);
	if (owned < 0)
		fprintf(stderr,
			"Could not reach the system bus at %s: controllers cannot be disconnected "
			"until it runs.\n",
			system_bus_address());
	else if (owned == 0)
		fputs("The Bluetooth service (org.bluez) is not running on the system bus: "
		      "controllers cannot be disconnected until it starts.\n",
		      stderr);
}

// ---- disconnect request

const char *shown_name(const char *name)
{
	return name != nullptr ? name : "Unknown";
}

void disconnect_controller(const DisconnectRequest *request, const char *cause, int stop)
{
	stop_fd = stop;
	if (request == nullptr || is_stopping())
		return;

	printf("\n%s\n", cause);
	printf("Controller: %s\n", shown_name(request->name));

	if (!request->joined && !request->address.known && request->wired) {
		// Its name may well be that of another player's Bluetooth pad.
		fprintf(stderr, "Controller \"%s\" is not connected over Bluetooth.\n",
			shown_name(request->name));
		return;
	}

	Budget budget = {COMMAND_LIMIT_MS, COMMAND_LIMIT_MS};
	if (request->joined)
		disconnect_halves(request, &budget);
	else
		disconnect_device(request->name, request->name,
				  request->address.known ? request->address.mac : nullptr, &budget);
}
