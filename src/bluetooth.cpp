// bluetooth.cpp - find a gamepad's Bluetooth device with bluetoothctl and
// disconnect it.
// SPDX-License-Identifier: MIT

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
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

#include <SDL3/SDL.h>

#include "bluetooth.h"

namespace {

constexpr size_t MAC_SIZE = 18; // six hex pairs, five colons, terminator
constexpr size_t LINE_SIZE = 1024;
constexpr size_t DEVICE_NAME_SIZE = 768;

// bluetoothctl waits forever when the Bluetooth service is down; no command
// may hold the program longer than this.
constexpr int64_t COMMAND_LIMIT_MS = 10000;

const char *const LIST_COMMAND = "bluetoothctl devices Connected 2>/dev/null";

const char *shown_name(const char *name)
{
	return name != nullptr ? name : "Unknown";
}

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

// Waits for the child pid to end, until deadline. A child still running
// then is killed, with its whole process group when group is set. Either
// way it has been reaped on return.
void reap_child(pid_t pid, int group, int64_t deadline)
{
	// glibc's pidfd_open wrapper is not declared for C++ here.
	int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	for (;;) {
		pid_t done = waitpid(pid, nullptr, WNOHANG);
		if (done == pid || (done < 0 && errno != EINTR))
			break;
		int left = ms_left(deadline);
		if (left == 0) {
			if (group)
				killpg(pid, SIGKILL);
			else
				kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			break;
		}
		if (pidfd >= 0) {
			pollfd pfd = {pidfd, POLLIN, 0};
			poll(&pfd, 1, left);
		} else {
			// Kernels without pidfd: look again shortly.
			poll(nullptr, 0, left < 5 ? left : 5);
		}
	}
	if (pidfd >= 0)
		close(pidfd);
}

// ---- address check

int is_mac(const char *text)
{
	if (text == nullptr || strlen(text) != MAC_SIZE - 1)
		return 0;
	for (size_t i = 0; i < MAC_SIZE - 1; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		if (i % 3 == 2) {
			if (c != ':')
				return 0;
		} else if (c >= 0x80 || !isxdigit(c)) {
			return 0;
		}
	}
	return 1;
}

// ---- the pad's own address

// Puts text in mac_out as a MAC string (upper case, ':' separators) when it
// is six hexadecimal pairs separated throughout by ':' or by '-'.
int normalise_address(const char *text, char mac_out[MAC_SIZE])
{
	if (text == nullptr || strlen(text) != MAC_SIZE - 1)
		return 0;
	char separator = text[2];
	if (separator != ':' && separator != '-')
		return 0;
	// Separators must agree; is_mac judges the digits.
	char mac[MAC_SIZE];
	for (size_t i = 0; i < MAC_SIZE - 1; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		if (i % 3 == 2 && c != static_cast<unsigned char>(separator))
			return 0;
		mac[i] = i % 3 == 2 ? ':' : static_cast<char>(toupper(c));
	}
	mac[MAC_SIZE - 1] = '\0';
	if (!is_mac(mac))
		return 0;
	memcpy(mac_out, mac, MAC_SIZE);
	return 1;
}

// The number N of a device node named prefix followed by N, or -1.
long node_number(const char *path, const char *prefix)
{
	size_t len = strlen(prefix);
	if (strncmp(path, prefix, len) != 0)
		return -1;
	const char *digits = path + len;
	size_t count = strspn(digits, "0123456789");
	if (count == 0 || count > 9 || digits[count] != '\0')
		return -1;
	return strtol(digits, nullptr, 10);
}

// Reads at most size - 1 bytes of a small sysfs file into buf; 0 when it
// cannot be read.
int read_small_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	size_t len = 0;
	while (len < size - 1) {
		ssize_t n = read(fd, buf + len, size - 1 - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
	}
	close(fd);
	buf[len] = '\0';
	return 1;
}

// The value of the line "key=value" in text, cut at its newline, in place.
char *find_uevent_value(char *text, const char *key)
{
	size_t len = strlen(key);
	for (char *line = text; line != nullptr && *line != '\0';) {
		char *next = strchr(line, '\n');
		if (next != nullptr)
			*next++ = '\0';
		if (strncmp(line, key, len) == 0 && line[len] == '=')
			return line + len + 1;
		line = next;
	}
	return nullptr;
}

// The Bluetooth address of the device behind an event or hidraw node, as
// the kernel's Bluetooth HID drivers give it: the device's unique id.
int find_node_address(const char *node, char mac_out[MAC_SIZE])
{
	if (node == nullptr)
		return 0;
	char path[64];
	char text[4096];
	long n = node_number(node, "/dev/input/event");
	if (n >= 0) {
		snprintf(path, sizeof path, "/sys/class/input/event%ld/device/uniq", n);
		if (!read_small_file(path, text, sizeof text))
			return 0;
		text[strcspn(text, "\n")] = '\0';
		return normalise_address(text, mac_out);
	}
	n = node_number(node, "/dev/hidraw");
	if (n >= 0) {
		snprintf(path, sizeof path, "/sys/class/hidraw/hidraw%ld/device/uevent", n);
		if (!read_small_file(path, text, sizeof text))
			return 0;
		return normalise_address(find_uevent_value(text, "HID_UNIQ"), mac_out);
	}
	return 0;
}

// The pad's Bluetooth address, where the system tells it: SDL's HIDAPI
// drivers report it as the serial, and the kernel's Bluetooth HID drivers
// as the device's unique id. USB pads give a serial number or nothing.
int find_pad_address(SDL_Gamepad *gamepad, char mac_out[MAC_SIZE])
{
	if (normalise_address(SDL_GetGamepadSerial(gamepad), mac_out))
		return 1;
	return find_node_address(SDL_GetGamepadPath(gamepad), mac_out);
}

// ---- connected-device lookup

// The listing's output as fgets would hand it out: reads of at most
// LINE_SIZE - 1 bytes, each ending after a newline or where the output
// (or the time) runs out.
struct Listing {
	int fd;
	int64_t deadline;
	char raw[4096];
	size_t raw_len;
	size_t raw_pos;
};

// Fills raw with more output; 0 at the end of the output, on an error or
// at the deadline.
int fill_listing(Listing *listing)
{
	for (;;) {
		int left = ms_left(listing->deadline);
		if (left == 0)
			return 0;
		pollfd pfd = {listing->fd, POLLIN, 0};
		int ready = poll(&pfd, 1, left);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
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

// Puts the next read in line; 0 when nothing more came.
int read_listing_line(Listing *listing, char line[LINE_SIZE])
{
	size_t len = 0;
	while (len < LINE_SIZE - 1) {
		if (listing->raw_pos == listing->raw_len && !fill_listing(listing))
			break;
		char c = listing->raw[listing->raw_pos++];
		line[len++] = c;
		if (c == '\n')
			break;
	}
	line[len] = '\0';
	return len > 0;
}

// Splits one read of the listing into a MAC string and a device name;
// 0 when it names no device.
int parse_listing_line(const char *line, char address[MAC_SIZE], char device_name[DEVICE_NAME_SIZE])
{
	memset(address, 0, MAC_SIZE);
	memset(device_name, 0, DEVICE_NAME_SIZE);
	// A name longer than the field is cut to it.
	if (sscanf(line, "Device %17s %767[^\n]", address, device_name) != 2)
		return 0;
	return is_mac(address);
}

int is_name_match(const char *name, const char *device_name)
{
	if (name == nullptr)
		return 0;
	if (strcmp(name, device_name) == 0)
		return 1;
	return strstr(name, "PS3") != nullptr && strstr(device_name, "3 Controller") != nullptr;
}

// Finds the pad's connected device in bluetoothctl's listing: the first
// device with the pad's own address when that is known (pad_mac), else the
// first whose name matches the pad's name. Returns 1 with the listed
// address in mac_out, or 0 with mac_out untouched.
int find_bluetooth_device(const char *name, const char *pad_mac, char mac_out[MAC_SIZE])
{
	if (name == nullptr && pad_mac == nullptr)
		return 0;

	int64_t deadline = now_ms() + COMMAND_LIMIT_MS;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return 0;

	// Its own process group: the shell forks the tool rather than exec it,
	// so stopping a listing that hangs means stopping the group.
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
	posix_spawnattr_init(&attr);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
	posix_spawnattr_setpgroup(&attr, 0);
	char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
			const_cast<char *>(LIST_COMMAND), nullptr};
	pid_t pid;
	int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	close(fds[1]);
	if (spawned != 0) {
		close(fds[0]);
		return 0;
	}

	Listing listing;
	listing.fd = fds[0];
	listing.deadline = deadline;
	listing.raw_len = 0;
	listing.raw_pos = 0;

	char line[LINE_SIZE];
	char address[MAC_SIZE];
	char device_name[DEVICE_NAME_SIZE];
	char by_name[MAC_SIZE] = "";
	int by_address = 0;
	while (read_listing_line(&listing, line)) {
		if (!parse_listing_line(line, address, device_name))
			continue;
		if (pad_mac != nullptr && strcasecmp(address, pad_mac) == 0) {
			by_address = 1;
			break;
		}
		if (by_name[0] == '\0' && is_name_match(name, device_name)) {
			memcpy(by_name, address, MAC_SIZE);
			// Without an address to look for, nothing better can come.
			if (pad_mac == nullptr)
				break;
		}
	}

	close(fds[0]);
	reap_child(pid, 1, deadline);
	const char *match = by_address ? address : by_name;
	if (match[0] == '\0')
		return 0;
	memcpy(mac_out, match, MAC_SIZE);
	return 1;
}

// ---- device disconnection

void disconnect_bluetooth(const char *mac)
{
	// bluetoothctl disconnects the first connected device when given an
	// empty address: only a checked one may reach it.
	if (!is_mac(mac))
		return;

	printf("Disconnecting Bluetooth device %s\n", mac);
	fflush(stdout);

	int64_t deadline = now_ms() + COMMAND_LIMIT_MS;
	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		return;
	}
	if (pid == 0) {
		FILE *null = fopen("/dev/null", "w");
		if (null != nullptr) {
			dup2(fileno(null), STDOUT_FILENO);
			dup2(fileno(null), STDERR_FILENO);
			fclose(null);
		}
		execlp("bluetoothctl", "bluetoothctl", "disconnect", mac,
		       static_cast<char *>(nullptr));
		_exit(127);
	}
	reap_child(pid, 0, deadline);
}

// ---- disconnect request, per device

void report_no_device(const char *name)
{
	fprintf(stderr, "Could not find a connected Bluetooth device matching \"%s\".\n",
		shown_name(name));
}

// Finds the connected device with the pad's own address (pad_mac), or
// else by lookup_name, and disconnects it; name is the pad's, for the
// message.
void disconnect_device(const char *name, const char *lookup_name, const char *pad_mac)
{
	char mac[MAC_SIZE];
	if (find_bluetooth_device(lookup_name, pad_mac, mac)) {
		printf("Bluetooth MAC: %s\n", mac);
		disconnect_bluetooth(mac);
	} else {
		report_no_device(name);
	}
}

// Each half of a joined Joy-Con pair is a Bluetooth device of its own. The
// pair's name is SDL's, which no device carries: it is never looked up. A
// pair that SDL has taken away since may have lost a half, whose node
// number another device can have taken.
void disconnect_halves(const Controller *slot, const char *name)
{
	if (slot->halves[0] < 0 || slot->halves[1] < 0 || !SDL_GamepadConnected(slot->gamepad)) {
		report_no_device(name);
		return;
	}
	for (int32_t half : slot->halves) {
		char node[32];
		char mac[MAC_SIZE];
		snprintf(node, sizeof node, "/dev/hidraw%d", static_cast<int>(half));
		if (find_node_address(node, mac))
			disconnect_device(name, nullptr, mac);
		else
			report_no_device(name);
	}
}

} // namespace

// ---- disconnect request

void disconnect_controller(const Controller *slot)
{
	if (slot == nullptr || slot->gamepad == nullptr)
		return;

	const char *name = SDL_GetGamepadName(slot->gamepad);
	char pad_mac[MAC_SIZE];
	int pad_mac_known = !slot->joined && find_pad_address(slot->gamepad, pad_mac);
	printf("\nPS/Home + North detected\n");
	printf("Controller: %s\n", shown_name(name));

	if (slot->joined)
		disconnect_halves(slot, name);
	else
		disconnect_device(name, name, pad_mac_known ? pad_mac : nullptr);
}
