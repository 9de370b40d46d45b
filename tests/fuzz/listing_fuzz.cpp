// listing_fuzz.cpp - libFuzzer target over the reading and parsing of the
// Bluetooth listing, the pad address forms and the sysfs uevent lines.
// SPDX-License-Identifier: MIT
//
// Input: the pad's name, a newline, the pad's address text (as a serial or
// a sysfs unique id), a newline, then the listing as bluetoothctl prints it.

#include <cstdint>
#include <cstdlib>

// The units themselves, so that their private parsing is reached without
// widening their headers.
#include "../../src/bluetooth.cpp"
#include "../../src/pad_identity.cpp"

namespace {

void check(bool ok)
{
	if (!ok)
		abort();
}

// Up to the next newline of [*pos, end) as a terminated string in out.
void take_line(const uint8_t **pos, const uint8_t *end, char *out, size_t size)
{
	size_t len = 0;
	while (*pos < end && **pos != '\n') {
		if (len < size - 1)
			out[len++] = static_cast<char>(**pos);
		(*pos)++;
	}
	if (*pos < end)
		(*pos)++;
	out[len] = '\0';
}

void check_pad_address(const char *text)
{
	char mac[MAC_SIZE];
	memset(mac, 'x', sizeof mac);
	if (!normalise_address(text, mac))
		return;
	check(is_mac(mac));
	for (size_t i = 0; i < MAC_SIZE - 1; i++)
		check(!islower(static_cast<unsigned char>(mac[i])));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const uint8_t *pos = data;
	const uint8_t *end = data + size;
	char name[256];
	char address_text[64];
	take_line(&pos, end, name, sizeof name);
	take_line(&pos, end, address_text, sizeof address_text);
	check_pad_address(address_text);

	// The rest is the listing, read back through a pipe as the lookup does.
	size_t listing_size = static_cast<size_t>(end - pos);
	if (listing_size > 60000)
		listing_size = 60000; // within a pipe's buffer, so the write cannot block
	int fds[2];
	if (pipe(fds) != 0)
		return 0;
	if (listing_size > 0 && write(fds[1], pos, listing_size) != static_cast<ssize_t>(listing_size))
		abort();
	close(fds[1]);

	Listing listing;
	listing.fd = fds[0];
	listing.deadline = now_ms() + COMMAND_LIMIT_MS;
	listing.raw_len = 0;
	listing.raw_pos = 0;
	char line[LINE_SIZE];
	char address[MAC_SIZE];
	char device_name[DEVICE_NAME_SIZE];
	char pad_mac[MAC_SIZE];
	int pad_mac_known = normalise_address(address_text, pad_mac);
	while (read_listing_line(&listing, line)) {
		check(strlen(line) <= LINE_SIZE - 1);
		if (!parse_listing_line(line, address, device_name))
			continue;
		check(is_mac(address));
		size_t name_len = strlen(device_name);
		check(name_len >= 1 && name_len <= DEVICE_NAME_SIZE - 1);
		check(strchr(device_name, '\n') == nullptr);
		check(!isspace(static_cast<unsigned char>(device_name[0])));
		int by_name = is_name_match(name, device_name);
		check(by_name == 0 || by_name == 1);
		if (pad_mac_known)
			(void)strcasecmp(address, pad_mac);
	}
	close(fds[0]);

	// The same bytes as a uevent file.
	char uevent[4096];
	size_t uevent_size = size < sizeof uevent - 1 ? size : sizeof uevent - 1;
	memcpy(uevent, data, uevent_size);
	uevent[uevent_size] = '\0';
	const char *value = find_uevent_value(uevent, "HID_UNIQ");
	if (value != nullptr) {
		check(strchr(value, '\n') == nullptr);
		check_pad_address(value);
	}
	return 0;
}
