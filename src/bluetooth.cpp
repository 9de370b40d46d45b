// bluetooth.cpp - find a gamepad's Bluetooth device with bluetoothctl, or on
// any adapter through bluez's D-Bus interface, and disconnect it.
// SPDX-License-Identifier: MIT

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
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

// Finds the pad's connected device in bluetoothctl's listing, which holds
// the default adapter's devices: the device with the pad's own address when
// that is known (pad_mac), else the first whose name matches the pad's name.
// A namesake is never taken for a pad whose address is known: it may be
// another player's pad. Returns 1 with the listed address in mac_out, or 0
// with mac_out untouched.
int find_bluetooth_device(const char *name, const char *pad_mac, int64_t deadline,
			  char mac_out[MAC_SIZE])
{
	if (name == nullptr && pad_mac == nullptr)
		return 0;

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
	int found = 0;
	while (read_listing_line(&listing, line)) {
		if (!parse_listing_line(line, address, device_name))
			continue;
		if (pad_mac != nullptr ? strcasecmp(address, pad_mac) == 0
				       : is_name_match(name, device_name)) {
			found = 1;
			break;
		}
	}

	close(fds[0]);
	reap_child(pid, 1, deadline);
	if (!found)
		return 0;
	memcpy(mac_out, address, MAC_SIZE);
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

// ---- bluez over the system bus

// bluetoothctl lists and disconnects the default adapter's devices only. A
// pad with a known address that its listing lacks is looked for on every
// adapter through bluez's own D-Bus interface, spoken here over the bus
// socket: no library for the package to depend on, and every wait bounded
// as the commands' are. Only the few messages needed are read, by hand, in
// fixed buffers; every length the peer sends is checked against them.

constexpr size_t BUS_BUFFER_SIZE = 65536;
constexpr size_t OBJECT_PATH_SIZE = 64;
constexpr int MAX_ADAPTERS = 64;
constexpr size_t HEADER_SIZE = 16; // the fixed part of every message

const char *const SYSTEM_BUS_SOCKET = "/run/dbus/system_bus_socket";
const char *const BUS_ADDRESS_PREFIX = "unix:path=";

enum MessageType : uint8_t { METHOD_CALL = 1, METHOD_RETURN = 2, METHOD_ERROR = 3 };
// A call to a bluez that is not running must not start it.
constexpr uint8_t NO_AUTO_START = 0x2;
enum HeaderField : uint8_t {
	FIELD_PATH = 1,
	FIELD_INTERFACE = 2,
	FIELD_MEMBER = 3,
	FIELD_REPLY_SERIAL = 5,
	FIELD_DESTINATION = 6,
	FIELD_SIGNATURE = 8,
};

// A message in the receive buffer, as parse_message found it.
struct Message {
	const uint8_t *data; // its first byte
	size_t size;         // the whole message
	int big_endian;
	uint8_t type;
	uint32_t reply_serial; // 0 when it has none
	const char *signature; // the body's, terminated; "" when it has none
	size_t body;           // offset of the body in data
};

// A cursor over one message; alignment counts from its first byte. ok
// turns 0, and stays so, at the first read that would pass size.
struct Reader {
	const uint8_t *data;
	size_t size;
	size_t pos;
	int big_endian;
	int ok;
};

int align_reader(Reader *r, size_t n)
{
	size_t pos = (r->pos + n - 1) / n * n;
	if (!r->ok || pos > r->size)
		return r->ok = 0;
	r->pos = pos;
	return 1;
}

// The next n bytes, aligned to align; null when they are not all there.
const uint8_t *take_bytes(Reader *r, size_t n, size_t align)
{
	if (!align_reader(r, align) || r->size - r->pos < n) {
		r->ok = 0;
		return nullptr;
	}
	const uint8_t *p = r->data + r->pos;
	r->pos += n;
	return p;
}

uint8_t read_u8(Reader *r)
{
	const uint8_t *p = take_bytes(r, 1, 1);
	return p != nullptr ? p[0] : 0;
}

uint32_t decode_u32(const uint8_t *p, int big_endian)
{
	if (big_endian)
		return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
		       static_cast<uint32_t>(p[2]) << 8 | p[3];
	return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[1]) << 8 | p[0];
}

uint32_t read_u32(Reader *r)
{
	const uint8_t *p = take_bytes(r, 4, 4);
	return p != nullptr ? decode_u32(p, r->big_endian) : 0;
}

// A string or object path: its length, its bytes and a terminating zero,
// which must be there. Null when it is not.
const char *read_string(Reader *r)
{
	uint32_t len = read_u32(r);
	// len + 1 must not wrap where size_t is 32 bits wide.
	if (len >= r->size) {
		r->ok = 0;
		return nullptr;
	}
	const uint8_t *p = take_bytes(r, static_cast<size_t>(len) + 1, 1);
	if (p == nullptr || p[len] != '\0') {
		r->ok = 0;
		return nullptr;
	}
	return reinterpret_cast<const char *>(p);
}

const char *read_signature(Reader *r)
{
	uint8_t len = read_u8(r);
	const uint8_t *p = take_bytes(r, static_cast<size_t>(len) + 1, 1);
	if (p == nullptr || p[len] != '\0') {
		r->ok = 0;
		return nullptr;
	}
	return reinterpret_cast<const char *>(p);
}

// Steps over one value of a basic type; 0 for any other type, which no
// header field of the bus's may hold.
int skip_basic(Reader *r, char type)
{
	switch (type) {
	case 'y':
		return take_bytes(r, 1, 1) != nullptr;
	case 'n':
	case 'q':
		return take_bytes(r, 2, 2) != nullptr;
	case 'b':
	case 'i':
	case 'u':
	case 'h':
		return take_bytes(r, 4, 4) != nullptr;
	case 'x':
	case 't':
	case 'd':
		return take_bytes(r, 8, 8) != nullptr;
	case 's':
	case 'o':
		return read_string(r) != nullptr;
	case 'g':
		return read_signature(r) != nullptr;
	default:
		return r->ok = 0;
	}
}

// Finds the message at the start of data[0, len): returns its size with
// *m filled in, 0 when more bytes are needed, or -1 when it is malformed or
// larger than the receive buffer.
long parse_message(const uint8_t *data, size_t len, Message *m)
{
	if (len < HEADER_SIZE)
		return 0;
	if ((data[0] != 'l' && data[0] != 'B') || data[3] != 1)
		return -1;
	int big_endian = data[0] == 'B';
	uint32_t body_len = decode_u32(data + 4, big_endian);
	uint32_t fields_len = decode_u32(data + 12, big_endian);
	if (body_len > BUS_BUFFER_SIZE || fields_len > BUS_BUFFER_SIZE)
		return -1;
	size_t fields_end = HEADER_SIZE + fields_len;
	size_t body = (fields_end + 7) / 8 * 8;
	size_t size = body + body_len;
	if (size > BUS_BUFFER_SIZE)
		return -1;
	if (len < size)
		return 0;

	m->data = data;
	m->size = size;
	m->big_endian = big_endian;
	m->type = data[1];
	m->reply_serial = 0;
	m->signature = "";
	m->body = body;

	Reader r = {data, fields_end, HEADER_SIZE, big_endian, 1};
	while (r.ok && r.pos < fields_end) {
		if (!align_reader(&r, 8))
			break;
		uint8_t code = read_u8(&r);
		const char *type = read_signature(&r);
		if (type == nullptr || strlen(type) != 1)
			return -1;
		if (code == FIELD_REPLY_SERIAL && type[0] == 'u') {
			m->reply_serial = read_u32(&r);
		} else if (code == FIELD_SIGNATURE && type[0] == 'g') {
			const char *signature = read_signature(&r);
			if (signature != nullptr)
				m->signature = signature;
		} else {
			skip_basic(&r, type[0]);
		}
	}
	return r.ok ? static_cast<long>(size) : -1;
}

Reader body_reader(const Message *m)
{
	return {m->data, m->size, m->body, m->big_endian, 1};
}

// The string that a reply of signature "s" holds, or null.
const char *read_reply_string(const Message *m)
{
	if (m->type != METHOD_RETURN || strcmp(m->signature, "s") != 0)
		return nullptr;
	Reader r = body_reader(m);
	return read_string(&r);
}

// A reply to Properties.Get of a boolean: 1 for true, 0 for false, -1 for
// anything else.
int read_reply_boolean(const Message *m)
{
	if (m->type != METHOD_RETURN || strcmp(m->signature, "v") != 0)
		return -1;
	Reader r = body_reader(m);
	const char *type = read_signature(&r);
	if (type == nullptr || strcmp(type, "b") != 0)
		return -1;
	uint32_t value = read_u32(&r);
	if (!r.ok || value > 1)
		return -1;
	return static_cast<int>(value);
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

// ---- bus messages out

// A message being marshalled, little-endian, into a fixed buffer. ok turns
// 0 when it does not fit.
struct Writer {
	uint8_t *data;
	size_t size;
	size_t pos;
	int ok;
};

void put_bytes(Writer *w, const void *bytes, size_t n)
{
	if (!w->ok || w->size - w->pos < n) {
		w->ok = 0;
		return;
	}
	memcpy(w->data + w->pos, bytes, n);
	w->pos += n;
}

void pad_writer(Writer *w, size_t n)
{
	static const uint8_t ZEROS[8] = {};
	put_bytes(w, ZEROS, (n - w->pos % n) % n);
}

void put_u8(Writer *w, uint8_t v)
{
	put_bytes(w, &v, 1);
}

void put_u32_at(Writer *w, size_t pos, uint32_t v)
{
	const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
				  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
	if (w->ok && pos + 4 <= w->pos)
		memcpy(w->data + pos, bytes, 4);
}

void put_u32(Writer *w, uint32_t v)
{
	pad_writer(w, 4);
	put_bytes(w, "\0\0\0\0", 4);
	put_u32_at(w, w->pos - 4, v);
}

void put_string(Writer *w, const char *s)
{
	size_t len = strlen(s);
	put_u32(w, static_cast<uint32_t>(len));
	put_bytes(w, s, len + 1);
}

void put_signature(Writer *w, const char *s)
{
	size_t len = strlen(s);
	put_u8(w, static_cast<uint8_t>(len));
	put_bytes(w, s, len + 1);
}

void put_field(Writer *w, uint8_t code, const char *type, const char *value)
{
	pad_writer(w, 8);
	put_u8(w, code);
	put_signature(w, type);
	if (strcmp(type, "g") == 0)
		put_signature(w, value);
	else
		put_string(w, value);
}

// A method call with no argument, or with the two strings arg1 and arg2
// (interface may be null), into w from its start; returns its size, 0 when
// it does not fit.
size_t marshal_call(Writer w, uint32_t serial, const char *destination, const char *path,
		    const char *interface, const char *member, const char *arg1, const char *arg2)
{
	const uint8_t start[4] = {'l', METHOD_CALL, NO_AUTO_START, 1};
	put_bytes(&w, start, sizeof start);
	put_u32(&w, 0); // the body's length, set below
	put_u32(&w, serial);
	put_u32(&w, 0); // the header fields' length, set below
	put_field(&w, FIELD_PATH, "o", path);
	if (interface != nullptr)
		put_field(&w, FIELD_INTERFACE, "s", interface);
	put_field(&w, FIELD_MEMBER, "s", member);
	put_field(&w, FIELD_DESTINATION, "s", destination);
	if (arg1 != nullptr)
		put_field(&w, FIELD_SIGNATURE, "g", "ss");
	put_u32_at(&w, 12, static_cast<uint32_t>(w.pos - HEADER_SIZE));
	pad_writer(&w, 8);
	size_t body = w.pos;
	if (arg1 != nullptr) {
		put_string(&w, arg1);
		put_string(&w, arg2);
	}
	put_u32_at(&w, 4, static_cast<uint32_t>(w.pos - body));
	return w.ok ? w.pos : 0;
}

// ---- bus connection

struct Bus {
	int fd;
	int64_t deadline;
	uint32_t serial;
	size_t len;  // bytes received and not yet consumed
	size_t held; // the size of the message last handed out, consumed next
	uint8_t in[BUS_BUFFER_SIZE];
	uint8_t out[1024];
};

Bus bus = {-1, 0, 0, 0, 0, {}, {}};

// The system bus's socket: the path of DBUS_SYSTEM_BUS_ADDRESS when that is
// a unix:path= address (bluetoothctl follows it too), else the standard one.
int find_bus_socket(char path[sizeof(sockaddr_un::sun_path)])
{
	const size_t size = sizeof(sockaddr_un::sun_path);
	const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
	size_t prefix = strlen(BUS_ADDRESS_PREFIX);
	if (address == nullptr || strncmp(address, BUS_ADDRESS_PREFIX, prefix) != 0) {
		snprintf(path, size, "%s", SYSTEM_BUS_SOCKET);
		return 1;
	}
	// The value ends at the next key or address; bytes outside a small
	// set come escaped as %XX.
	size_t len = 0;
	for (const char *p = address + prefix; *p != '\0' && *p != ',' && *p != ';'; p++) {
		char c = *p;
		if (c == '%') {
			char hex[3] = {p[1], p[1] != '\0' ? p[2] : '\0', '\0'};
			if (!isxdigit(static_cast<unsigned char>(hex[0])) ||
			    !isxdigit(static_cast<unsigned char>(hex[1])))
				return 0;
			c = static_cast<char>(strtol(hex, nullptr, 16));
			p += 2;
		}
		if (c == '\0' || len >= size - 1)
			return 0;
		path[len++] = c;
	}
	path[len] = '\0';
	return len > 0;
}

void close_bus()
{
	if (bus.fd >= 0)
		close(bus.fd);
	bus.fd = -1;
}

int send_bus(const void *data, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(data);
	while (len > 0) {
		// Checked before each wait: poll() with no time left still
		// reports a ready socket, and a peer that keeps it ready must
		// not hold the program past the deadline.
		int left = ms_left(bus.deadline);
		if (left == 0)
			return 0;
		pollfd pfd = {bus.fd, POLLOUT, 0};
		int ready = poll(&pfd, 1, left);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return 0;
		ssize_t n = send(bus.fd, p, len, MSG_NOSIGNAL);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0)
			return 0;
		p += n;
		len -= static_cast<size_t>(n);
	}
	return 1;
}

// More bytes into the receive buffer; 0 at the end of the stream, on an
// error, at the deadline or when the buffer is full.
int receive_bus()
{
	for (;;) {
		// As in send_bus: a peer that keeps sending, signals to this
		// connection say, is not waited for past the deadline.
		int left = ms_left(bus.deadline);
		if (bus.len == sizeof bus.in || left == 0)
			return 0;
		pollfd pfd = {bus.fd, POLLIN, 0};
		int ready = poll(&pfd, 1, left);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return 0;
		ssize_t n = recv(bus.fd, bus.in + bus.len, sizeof bus.in - bus.len, 0);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0)
			return 0;
		bus.len += static_cast<size_t>(n);
		return 1;
	}
}

void consume_bus(size_t n)
{
	memmove(bus.in, bus.in + n, bus.len - n);
	bus.len -= n;
}

// The bus's authentication, as the uid that the kernel vouches for.
int authenticate_bus()
{
	char uid[16];
	snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(getuid()));
	char line[64] = "";
	size_t len = 1; // the zero byte that starts the exchange
	len += static_cast<size_t>(snprintf(line + 1, sizeof line - 1, "AUTH EXTERNAL "));
	for (const char *c = uid; *c != '\0'; c++)
		len += static_cast<size_t>(
			snprintf(line + len, sizeof line - len, "%02x", static_cast<unsigned>(*c)));
	len += static_cast<size_t>(snprintf(line + len, sizeof line - len, "\r\n"));
	if (!send_bus(line, len))
		return 0;
	for (;;) {
		uint8_t *end = static_cast<uint8_t *>(memmem(bus.in, bus.len, "\r\n", 2));
		if (end != nullptr) {
			int ok = end - bus.in >= 3 && memcmp(bus.in, "OK ", 3) == 0;
			consume_bus(static_cast<size_t>(end - bus.in) + 2);
			return ok && send_bus("BEGIN\r\n", 7);
		}
		if (!receive_bus())
			return 0;
	}
}

// Sends a method call and waits for its reply (a return or an error),
// skipping whatever else the bus sends. The reply stays valid until the
// next call.
int call_bus(const char *destination, const char *path, const char *interface, const char *member,
	     const char *arg1, const char *arg2, Message *reply)
{
	consume_bus(bus.held);
	bus.held = 0;
	uint32_t serial = ++bus.serial;
	Writer out = {bus.out, sizeof bus.out, 0, 1};
	size_t len = marshal_call(out, serial, destination, path, interface, member, arg1, arg2);
	if (len == 0 || !send_bus(bus.out, len))
		return 0;
	for (;;) {
		long size = parse_message(bus.in, bus.len, reply);
		if (size < 0)
			return 0;
		if (size == 0) {
			if (!receive_bus())
				return 0;
			continue;
		}
		if ((reply->type == METHOD_RETURN || reply->type == METHOD_ERROR) &&
		    reply->reply_serial == serial) {
			bus.held = static_cast<size_t>(size);
			return 1;
		}
		consume_bus(static_cast<size_t>(size));
	}
}

int open_bus(int64_t deadline)
{
	close_bus();
	bus.deadline = deadline;
	bus.serial = 0;
	bus.len = 0;
	bus.held = 0;
	sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	if (!find_bus_socket(address.sun_path))
		return 0;
	bus.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (bus.fd < 0)
		return 0;
	// A connect waits while the bus's queue of new connections is full:
	// no longer than the deadline.
	int left = ms_left(deadline);
	timeval limit = {left / 1000, static_cast<suseconds_t>(left % 1000) * 1000};
	setsockopt(bus.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
	if (left == 0 ||
	    connect(bus.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
	    fcntl(bus.fd, F_SETFL, O_NONBLOCK) != 0) {
		close_bus();
		return 0;
	}
	Message reply;
	if (!authenticate_bus() ||
	    !call_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
		      "Hello", nullptr, nullptr, &reply) ||
	    reply.type != METHOD_RETURN) {
		close_bus();
		return 0;
	}
	return 1;
}

// Finds the adapter on which bluez holds the device with address mac
// connected, by the deadline. Returns 1 with the device's object path in
// path and the bus still open for disconnect_bus_device, else 0 with the
// bus closed.
int find_bus_device(const char *mac, int64_t deadline, char path[OBJECT_PATH_SIZE])
{
	if (!open_bus(deadline))
		return 0;
	Message reply;
	int adapters[MAX_ADAPTERS];
	int count = 0;
	if (call_bus("org.bluez", "/org/bluez", "org.freedesktop.DBus.Introspectable", "Introspect",
		     nullptr, nullptr, &reply)) {
		const char *xml = read_reply_string(&reply);
		if (xml != nullptr)
			count = parse_adapters(xml, adapters, MAX_ADAPTERS);
	}
	for (int i = 0; i < count; i++) {
		if (!format_device_path(adapters[i], mac, path))
			continue;
		if (!call_bus("org.bluez", path, "org.freedesktop.DBus.Properties", "Get",
			      "org.bluez.Device1", "Connected", &reply))
			break;
		if (read_reply_boolean(&reply) == 1)
			return 1;
	}
	close_bus();
	return 0;
}

// Has bluez disconnect the device at path, found by find_bus_device, and
// waits 10 seconds at most for it to answer; then closes the bus.
void disconnect_bus_device(const char *mac, const char *path)
{
	printf("Disconnecting Bluetooth device %s\n", mac);
	fflush(stdout);
	bus.deadline = now_ms() + COMMAND_LIMIT_MS;
	Message reply;
	call_bus("org.bluez", path, "org.bluez.Device1", "Disconnect", nullptr, nullptr, &reply);
	close_bus();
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
	// The whole lookup, listing and bus together, has the 10 seconds.
	int64_t deadline = now_ms() + COMMAND_LIMIT_MS;
	char mac[MAC_SIZE];
	char path[OBJECT_PATH_SIZE];
	if (find_bluetooth_device(lookup_name, pad_mac, deadline, mac)) {
		printf("Bluetooth MAC: %s\n", mac);
		disconnect_bluetooth(mac);
	} else if (pad_mac != nullptr && find_bus_device(pad_mac, deadline, path)) {
		printf("Bluetooth MAC: %s\n", pad_mac);
		disconnect_bus_device(pad_mac, path);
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
