// pad_identity.cpp - read what sysfs and /proc tell of a pad's device.
// SPDX-License-Identifier: MIT

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pad_identity.h"

namespace {

// The number N of a device node named prefix followed by N, or -1.
long node_number(const char *path, const char *prefix)
{
	size_t len = strlen(prefix);
	if (path == nullptr || strncmp(path, prefix, len) != 0)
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

constexpr unsigned long BUS_BLUETOOTH = 0x05;

// The HID device's identity from its uevent: HID_ID=BUS:VENDOR:PRODUCT in
// hexadecimal, and HID_UNIQ. Returns 0 when it cannot be read.
int read_hid_uevent(long hidraw, unsigned long *bus, unsigned long *vendor, unsigned long *product,
		    PadAddress *address)
{
	char path[64];
	char text[4096];
	snprintf(path, sizeof path, "/sys/class/hidraw/hidraw%ld/device/uevent", hidraw);
	if (!read_small_file(path, text, sizeof text))
		return 0;
	// Each look cuts the text at the lines it passes.
	char copy[sizeof text];
	memcpy(copy, text, strlen(text) + 1);
	address->known = normalise_address(find_uevent_value(copy, "HID_UNIQ"), address->mac);
	const char *id = find_uevent_value(text, "HID_ID");
	if (id == nullptr)
		return 0;
	char *end = nullptr;
	*bus = strtoul(id, &end, 16);
	if (end == id || *end != ':')
		return 0;
	*vendor = strtoul(end + 1, &end, 16);
	if (*end != ':')
		return 0;
	*product = strtoul(end + 1, &end, 16);
	return *end == '\0';
}

constexpr unsigned long NINTENDO = 0x057E;
constexpr unsigned long JOYCON_LEFT = 0x2006;
constexpr unsigned long JOYCON_RIGHT = 0x2007;

// The number N of a descriptor's /dev/hidrawN, or -1.
long held_hidraw_number(const char *fd_name)
{
	char link[32 + sizeof(dirent::d_name)];
	char target[64];
	snprintf(link, sizeof link, "/proc/self/fd/%s", fd_name);
	ssize_t len = readlink(link, target, sizeof target - 1);
	if (len <= 0)
		return -1;
	target[len] = '\0';
	return hidraw_node_number(target);
}

} // namespace

// ---- the address forms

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

// ---- nodes and their devices

long hidraw_node_number(const char *path)
{
	return node_number(path, "/dev/hidraw");
}

void find_node_identity(const char *node, NodeIdentity *identity)
{
	identity->address.known = 0;
	identity->bus = -1;
	char path[64];
	char text[256];
	long n = node_number(node, "/dev/input/event");
	if (n >= 0) {
		snprintf(path, sizeof path, "/sys/class/input/event%ld/device/uniq", n);
		if (read_small_file(path, text, sizeof text)) {
			text[strcspn(text, "\n")] = '\0';
			identity->address.known = normalise_address(text, identity->address.mac);
		}
		snprintf(path, sizeof path, "/sys/class/input/event%ld/device/id/bustype", n);
		char *end = nullptr;
		if (read_small_file(path, text, sizeof text)) {
			unsigned long bus = strtoul(text, &end, 16);
			if (end != text && (*end == '\n' || *end == '\0'))
				identity->bus = static_cast<long>(bus);
		}
		return;
	}
	n = node_number(node, "/dev/hidraw");
	unsigned long bus, vendor, product;
	if (n >= 0 && read_hid_uevent(n, &bus, &vendor, &product, &identity->address))
		identity->bus = static_cast<long>(bus);
}

void find_hidraw_identity(long hidraw, NodeIdentity *identity)
{
	char node[32];
	snprintf(node, sizeof node, "/dev/hidraw%ld", hidraw);
	find_node_identity(node, identity);
}

int find_node_address(const char *node, char mac_out[MAC_SIZE])
{
	NodeIdentity identity;
	find_node_identity(node, &identity);
	if (!identity.address.known)
		return 0;
	memcpy(mac_out, identity.address.mac, MAC_SIZE);
	return 1;
}

int is_on_other_bus(const NodeIdentity *identity)
{
	return identity->bus >= 0 && static_cast<unsigned long>(identity->bus) != BUS_BLUETOOTH;
}

int joycon_side(long hidraw)
{
	unsigned long bus, vendor, product;
	PadAddress address;
	if (!read_hid_uevent(hidraw, &bus, &vendor, &product, &address) || vendor != NINTENDO)
		return -1;
	if (product == JOYCON_LEFT)
		return 0;
	return product == JOYCON_RIGHT ? 1 : -1;
}

// ---- this process's own nodes

int32_t list_held_hidraw(long *nodes, int32_t max)
{
	DIR *fds = opendir("/proc/self/fd");
	if (fds == nullptr)
		return -1;
	int32_t count = 0;
	// The kernel lists a process's descriptors by number.
	for (dirent *entry = readdir(fds); entry != nullptr; entry = readdir(fds)) {
		long node = held_hidraw_number(entry->d_name);
		if (node < 0)
			continue;
		int32_t kept = count < max ? count : max;
		int seen = 0;
		for (int32_t i = 0; i < kept && !seen; i++)
			seen = nodes[i] == node;
		if (seen)
			continue;
		if (count < max)
			nodes[count] = node;
		count++;
	}
	closedir(fds);
	return count;
}
