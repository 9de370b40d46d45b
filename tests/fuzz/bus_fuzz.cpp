// bus_fuzz.cpp - libFuzzer target over the program's side of its talk with
// the system bus: the bytes that come back, from the authentication's answer
// to the replies of the device lookup, and the reading of each message.
// SPDX-License-Identifier: MIT
//
// Input: what the bus sends, as one stream. A peer thread writes it to the
// program's connection and reads whatever the program sends.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

// The unit itself, so that its private parsing is reached without
// widening its header.
#include "../../src/bluetooth.cpp"

namespace {

void check(bool ok)
{
	if (!ok)
		abort();
}

// Every message that parse_message finds in data, each checked to lie within it.
void check_messages(const uint8_t *data, size_t size)
{
	static uint8_t copy[BUS_BUFFER_SIZE];
	size_t len = size < sizeof copy ? size : sizeof copy;
	memcpy(copy, data, len);
	size_t pos = 0;
	for (;;) {
		Message m;
		long n = parse_message(copy + pos, len - pos, &m);
		if (n <= 0)
			return;
		check(n >= static_cast<long>(HEADER_SIZE) && static_cast<size_t>(n) <= len - pos);
		check(m.body <= m.size && m.size == static_cast<size_t>(n));
		const char *text = read_reply_string(&m);
		if (text != nullptr) {
			check(text >= reinterpret_cast<const char *>(copy + pos + m.body));
			check(text + strlen(text) < reinterpret_cast<const char *>(copy + pos + n));
			int adapters[MAX_ADAPTERS];
			int count = parse_adapters(text, adapters, MAX_ADAPTERS);
			check(count >= 0 && count <= MAX_ADAPTERS);
			for (int i = 0; i < count; i++)
				check(adapters[i] >= 0 && adapters[i] <= 99999);
		}
		int value = read_reply_boolean(&m);
		check(value >= -1 && value <= 1);
		pos += static_cast<size_t>(n);
	}
}

// The bus's end: sends the input, then reads until the program hangs up.
void serve(int listener, const uint8_t *data, size_t size)
{
	int fd = accept(listener, nullptr, nullptr);
	if (fd < 0)
		return;
	size_t sent = 0;
	while (sent < size) {
		ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
		if (n <= 0)
			break;
		sent += static_cast<size_t>(n);
	}
	shutdown(fd, SHUT_WR);
	char sink[4096];
	while (recv(fd, sink, sizeof sink, 0) > 0) {
	}
	close(fd);
}

char socket_path[sizeof(sockaddr_un::sun_path)];

int make_listener()
{
	static char dir[sizeof socket_path - 4];
	if (socket_path[0] == '\0') {
		std::string pattern =
			(std::filesystem::temp_directory_path() / "bus-fuzz-XXXXXX").string();
		if (pattern.size() >= sizeof dir)
			abort();
		memcpy(dir, pattern.c_str(), pattern.size() + 1);
		if (mkdtemp(dir) == nullptr)
			abort();
		atexit([] {
			unlink(socket_path);
			rmdir(dir);
		});
		snprintf(socket_path, sizeof socket_path, "%s/bus", dir);
		char address[sizeof socket_path + 16];
		snprintf(address, sizeof address, "unix:path=%s", socket_path);
		setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
	}
	unlink(socket_path);
	int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	memcpy(address.sun_path, socket_path, sizeof socket_path);
	if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
	    listen(listener, 1) != 0)
		abort();
	return listener;
}

} // namespace

// The disconnect's line on each run would drown the fuzzer's own output.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (freopen("/dev/null", "w", stdout) == nullptr)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 200000)
		return 0;
	// The messages after the authentication's answer, read on their own too.
	const uint8_t *line_end = static_cast<const uint8_t *>(memmem(data, size, "\r\n", 2));
	size_t skip = line_end != nullptr ? static_cast<size_t>(line_end - data) + 2 : 0;
	check_messages(data + skip, size - skip);

	int listener = make_listener();
	std::thread peer(serve, listener, data, size);
	const char *mac = "00:00:5E:00:53:43";
	char path[OBJECT_PATH_SIZE];
	memset(path, 'x', sizeof path);
	if (find_bus_device(mac, now_ms() + COMMAND_LIMIT_MS, path)) {
		check(bus.fd >= 0);
		int adapter = -1;
		int end = 0;
		check(sscanf(path, "/org/bluez/hci%d/dev_00_00_5E_00_53_43%n", &adapter, &end) ==
		      1);
		check(adapter >= 0 && path[end] == '\0');
		disconnect_bus_device(mac, path);
	}
	check(bus.fd < 0);
	peer.join();
	close(listener);
	return 0;
}
