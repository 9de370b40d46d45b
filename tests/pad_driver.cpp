// pad_driver.cpp - test-only preload library: drives virtual SDL gamepads
// inside padquell's own process.
// SPDX-License-Identifier: MIT
//
// Loaded with LD_PRELOAD, never linked into the program. It takes commands,
// one a line, from the descriptor in PADQUELL_TEST_CMD_FD and applies them on
// the program's own thread as each drain of the event queue begins:
//
//   attach NAME             attach a virtual gamepad named NAME
//   attach-unopenable NAME  the same, but SDL_OpenGamepad fails for it
//   attach-unopenable-for MS NAME
//                           the same, but only for MS milliseconds
//   attach-nameless         the same, but SDL_GetGamepadName gives null
//   attach-without-rumble NAME
//                           the same, but the pad has no rumble
//   down K B / up K B       press / release gamepad button B of pad K
//   axis K A V              set gamepad axis A of pad K to V
//   touch K DOWN            put a finger down (1) on, or lift it (0) from,
//                           pad K's touchpad
//   detach K                detach pad K
//   serial K TEXT           SDL_GetGamepadSerial gives TEXT for pad K
//   path K TEXT             SDL_GetGamepadPath gives TEXT for pad K
//   push TYPE               push an event of numeric type TYPE
//   sync                    reply once the event queue has been drained
//   heap                    reply "heap N": bytes the process holds from malloc
//
// Pads are numbered from 0 in the order they were attached. Each button
// command takes effect in a drain of the event queue of its own. Replies go to
// the descriptor in PADQUELL_TEST_REPLY_FD: "attached K ID", "synced",
// "closed ID" whenever the program closes a gamepad, "open-failed ID" for each
// failure made to happen, "rumble K LOW HIGH" for each rumble that SDL hands
// pad K (0 0 when it stops) and, at SDL_Quit,
// "quit open=N" with the number of gamepads the program left open.
//
// PADQUELL_TEST_START_PADS (names separated by newlines) attaches pads before
// the program's SDL_Init; PADQUELL_TEST_INIT_ERROR makes SDL_Init fail with
// that error text; PADQUELL_TEST_SIGNAL_THREAD starts a thread in SDL_Init
// that spins with the signal mask it inherits, as a library's own thread
// would; PADQUELL_TEST_SPAWN_ERROR=WORD makes posix_spawnp fail
// with EAGAIN for a command whose first argument is WORD.
// With PADQUELL_TEST_SYSFS set, the program's opens of paths under
// /sys/class/ open the same paths under that directory instead.
//
// Virtual pads come and go inside the process, never through udev: where
// udev runs, the program is told it does not, so that it keeps asking SDL
// at its own pace rather than sleep until udev tells of a device.

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <SDL3/SDL.h>

namespace {

struct Pad {
	size_t k;
	SDL_JoystickID id;
	SDL_Joystick *joystick;
	Uint64 unopenable_until; // SDL_GetTicks() up to which opens fail
	bool nameless;
	std::string serial;
	std::string path;
};

// By number; a detached pad's record goes, so that a long run does not grow.
std::map<size_t, Pad> pads;
size_t next_pad = 0;
std::string pending;
bool sync_requested = false;
// A virtual pad reports only its latest button state at each update, so a
// button command ends the commands that a cycle takes.
bool awaiting_drain = false;
// SDL hands out one poll cycle's events up to a sentinel that the cycle's
// first call queues; events queued later in the cycle wait for the next one.
// Commands go in only at a cycle's start, so that all they set off comes out
// in that cycle and "synced" at its end means the queue is empty.
bool cycle_start = true;
int gamepads_open = 0;

template <typename F>
F real(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int env_fd(const char *name)
{
	const char *value = getenv(name);
	return value != nullptr ? atoi(value) : -1;
}

void reply(const std::string &line)
{
	int fd = env_fd("PADQUELL_TEST_REPLY_FD");
	if (fd < 0)
		return;
	std::string text = line + "\n";
	if (write(fd, text.data(), text.size()) < 0)
		perror("pad_driver: reply");
}

const Pad *find_pad(SDL_JoystickID id)
{
	for (const auto &[k, pad] : pads) {
		if (pad.id == id)
			return &pad;
	}
	return nullptr;
}

Uint16 name_hash(const char *name)
{
	Uint32 hash = 2166136261u; // FNV-1a
	for (const char *c = name; *c != '\0'; c++)
		hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
	return static_cast<Uint16>(hash ^ (hash >> 16));
}

// SDL calls it on its own thread or the program's; replies are single writes.
bool rumble(void *userdata, Uint16 low, Uint16 high)
{
	reply("rumble " + std::to_string(reinterpret_cast<uintptr_t>(userdata)) + " " +
	      std::to_string(low) + " " + std::to_string(high));
	return true;
}

void attach(const char *name, Uint64 unopenable_until, bool nameless, bool rumbles = true)
{
	SDL_VirtualJoystickDesc desc;
	SDL_INIT_INTERFACE(&desc);
	desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
	desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
	desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
	desc.name = name;
	SDL_VirtualJoystickTouchpadDesc touchpad = {1, {0, 0, 0}};
	desc.ntouchpads = 1;
	desc.touchpads = &touchpad;
	size_t k = next_pad;
	desc.userdata = reinterpret_cast<void *>(static_cast<uintptr_t>(k));
	if (rumbles)
		desc.Rumble = rumble;
	// SDL keys gamepad mappings by GUID, which for a virtual pad holds only a
	// 16-bit CRC of its name: pads of colliding names would share one mapping
	// and so one name. A product id hashed from the name as well keeps pads
	// of different names apart, while pads of one name share it, as pads of
	// one model do.
	desc.vendor_id = 0xfeed;
	desc.product_id = name_hash(name);
	SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
	if (id == 0) {
		fprintf(stderr, "pad_driver: attach: %s\n", SDL_GetError());
		abort();
	}
	SDL_Joystick *joystick = SDL_OpenJoystick(id);
	if (joystick == nullptr) {
		fprintf(stderr, "pad_driver: open: %s\n", SDL_GetError());
		abort();
	}
	next_pad++;
	pads[k] = {k, id, joystick, unopenable_until, nameless, "", ""};
	reply("attached " + std::to_string(k) + " " + std::to_string(id));
}

Pad *pad_at(const char *index)
{
	size_t k = strtoul(index, nullptr, 10);
	auto pad = pads.find(k);
	if (pad == pads.end()) {
		fprintf(stderr, "pad_driver: no pad %s\n", index);
		abort();
	}
	return &pad->second;
}

void apply(const std::string &line)
{
	const char *text = line.c_str();
	char word[32] = "";
	int used = 0;
	if (sscanf(text, "%31s %n", word, &used) < 1)
		return;
	const char *rest = text + used;
	std::string cmd = word;

	if (cmd == "attach") {
		attach(rest, 0, false);
	} else if (cmd == "attach-unopenable") {
		attach(rest, SDL_MAX_UINT64, false);
	} else if (cmd == "attach-unopenable-for") {
		char *name = nullptr;
		Uint64 ms = strtoull(rest, &name, 10);
		attach(name + strspn(name, " "), SDL_GetTicks() + ms, false);
	} else if (cmd == "attach-nameless") {
		attach("nameless", 0, true);
	} else if (cmd == "attach-without-rumble") {
		attach(rest, 0, false, false);
	} else if (cmd == "down" || cmd == "up") {
		char index[16] = "";
		int button = -1;
		sscanf(rest, "%15s %d", index, &button);
		SDL_SetJoystickVirtualButton(pad_at(index)->joystick, button, cmd == "down");
		awaiting_drain = true;
	} else if (cmd == "axis") {
		char index[16] = "";
		int axis = -1;
		int value = 0;
		sscanf(rest, "%15s %d %d", index, &axis, &value);
		SDL_SetJoystickVirtualAxis(pad_at(index)->joystick, axis,
					   static_cast<Sint16>(value));
		awaiting_drain = true;
	} else if (cmd == "touch") {
		char index[16] = "";
		int down = 0;
		sscanf(rest, "%15s %d", index, &down);
		SDL_SetJoystickVirtualTouchpad(pad_at(index)->joystick, 0, 0, down != 0, 0.5f, 0.5f,
					       down != 0 ? 1.0f : 0.0f);
		awaiting_drain = true;
	} else if (cmd == "detach") {
		Pad *pad = pad_at(rest);
		SDL_CloseJoystick(pad->joystick);
		SDL_DetachVirtualJoystick(pad->id);
		pads.erase(strtoul(rest, nullptr, 10));
	} else if (cmd == "serial" || cmd == "path") {
		char index[16] = "";
		int skip = 0;
		sscanf(rest, "%15s %n", index, &skip);
		(cmd == "serial" ? pad_at(index)->serial : pad_at(index)->path) = rest + skip;
	} else if (cmd == "push") {
		SDL_Event event;
		SDL_zero(event);
		event.type = static_cast<Uint32>(strtoul(rest, nullptr, 0));
		SDL_PushEvent(&event);
	} else if (cmd == "sync") {
		sync_requested = true;
	} else if (cmd == "heap") {
		// In use, not resident: freed blocks that stay resident, and pages
		// of the libraries, are no leak.
		struct mallinfo2 info = mallinfo2();
		reply("heap " + std::to_string(info.uordblks + info.hblkhd));
	} else {
		fprintf(stderr, "pad_driver: unknown command: %s\n", text);
		abort();
	}
}

void apply_commands()
{
	int fd = env_fd("PADQUELL_TEST_CMD_FD");
	if (fd < 0)
		return;
	pollfd pfd = {fd, POLLIN, 0};
	while (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLHUP)) != 0) {
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		pending.append(buf, static_cast<size_t>(n));
	}
	size_t end;
	awaiting_drain = false;
	while (!awaiting_drain && (end = pending.find('\n')) != std::string::npos) {
		std::string line = pending.substr(0, end);
		pending.erase(0, end + 1);
		apply(line);
	}
}

// The fixture's copy of a path under /sys/class/, or the path itself.
std::string sysfs_path(const char *path)
{
	const char *root = getenv("PADQUELL_TEST_SYSFS");
	if (root == nullptr || path == nullptr || strncmp(path, "/sys/class/", 11) != 0)
		return path != nullptr ? path : "";
	return std::string(root) + path;
}

// Takes this library out of LD_PRELOAD, so that the program's children (the
// shell, bluetoothctl) start as they would without the test rig rather than
// each loading it and SDL. Done once the program starts SDL, not at load:
// wrappers such as stdbuf or timeout must still pass it on.
void keep_out_of_children()
{
	Dl_info self;
	const char *preload = getenv("LD_PRELOAD");
	if (preload == nullptr ||
	    dladdr(reinterpret_cast<void *>(&keep_out_of_children), &self) == 0)
		return;
	std::string kept, entries = preload;
	size_t start = 0;
	while (start <= entries.size()) {
		size_t end = entries.find_first_of(": ", start);
		if (end == std::string::npos)
			end = entries.size();
		std::string entry = entries.substr(start, end - start);
		if (!entry.empty() && entry != self.dli_fname)
			kept += (kept.empty() ? "" : ":") + entry;
		start = end + 1;
	}
	if (kept.empty())
		unsetenv("LD_PRELOAD");
	else
		setenv("LD_PRELOAD", kept.c_str(), 1);
}

// Spins for good: a running thread is where the kernel lands a signal that
// it does not block, before any thread that sleeps.
void *spinning_thread(void *)
{
	std::atomic<unsigned long> turns = 0;
	for (;;)
		turns.fetch_add(1, std::memory_order_relaxed);
	return nullptr;
}

} // namespace

extern "C" {

bool SDL_Init(SDL_InitFlags flags)
{
	keep_out_of_children();
	if (getenv("PADQUELL_TEST_SIGNAL_THREAD") != nullptr) {
		pthread_t thread;
		pthread_create(&thread, nullptr, spinning_thread, nullptr);
		pthread_detach(thread);
	}
	const char *error = getenv("PADQUELL_TEST_INIT_ERROR");
	if (error != nullptr)
		return SDL_SetError("%s", error);

	const char *names = getenv("PADQUELL_TEST_START_PADS");
	if (names != nullptr) {
		if (!SDL_InitSubSystem(SDL_INIT_JOYSTICK)) {
			fprintf(stderr, "pad_driver: joystick init: %s\n", SDL_GetError());
			abort();
		}
		std::string list = names;
		size_t start = 0;
		while (start <= list.size()) {
			size_t end = list.find('\n', start);
			if (end == std::string::npos)
				end = list.size();
			attach(list.substr(start, end - start).c_str(), 0, false);
			start = end + 1;
		}
	}
	return real<bool (*)(SDL_InitFlags)>("SDL_Init")(flags);
}

bool SDL_PollEvent(SDL_Event *event)
{
	if (cycle_start) {
		cycle_start = false;
		apply_commands();
	}
	bool got = real<bool (*)(SDL_Event *)>("SDL_PollEvent")(event);
	if (!got) {
		cycle_start = true;
		if (sync_requested) {
			sync_requested = false;
			reply("synced");
		}
	}
	return got;
}

SDL_Gamepad *SDL_OpenGamepad(SDL_JoystickID id)
{
	const Pad *pad = find_pad(id);
	if (pad != nullptr && SDL_GetTicks() < pad->unopenable_until) {
		reply("open-failed " + std::to_string(id));
		SDL_SetError("Injected open failure for %" SDL_PRIu32, id);
		return nullptr;
	}
	SDL_Gamepad *gamepad = real<SDL_Gamepad *(*)(SDL_JoystickID)>("SDL_OpenGamepad")(id);
	if (gamepad != nullptr)
		gamepads_open++;
	return gamepad;
}

void SDL_CloseGamepad(SDL_Gamepad *gamepad)
{
	if (gamepad != nullptr) {
		gamepads_open--;
		reply("closed " + std::to_string(SDL_GetGamepadID(gamepad)));
	}
	real<void (*)(SDL_Gamepad *)>("SDL_CloseGamepad")(gamepad);
}

const char *SDL_GetGamepadName(SDL_Gamepad *gamepad)
{
	const Pad *pad = find_pad(SDL_GetGamepadID(gamepad));
	if (pad != nullptr && pad->nameless)
		return nullptr;
	return real<const char *(*)(SDL_Gamepad *)>("SDL_GetGamepadName")(gamepad);
}

const char *SDL_GetGamepadSerial(SDL_Gamepad *gamepad)
{
	const Pad *pad = find_pad(SDL_GetGamepadID(gamepad));
	if (pad != nullptr && !pad->serial.empty())
		return pad->serial.c_str();
	return real<const char *(*)(SDL_Gamepad *)>("SDL_GetGamepadSerial")(gamepad);
}

const char *SDL_GetGamepadPath(SDL_Gamepad *gamepad)
{
	const Pad *pad = find_pad(SDL_GetGamepadID(gamepad));
	if (pad != nullptr && !pad->path.empty())
		return pad->path.c_str();
	return real<const char *(*)(SDL_Gamepad *)>("SDL_GetGamepadPath")(gamepad);
}

int access(const char *path, int how)
{
	if (strcmp(path, "/run/udev/control") == 0) {
		errno = ENOENT;
		return -1;
	}
	return real<int (*)(const char *, int)>("access")(path, how);
}

int open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
		va_list args;
		va_start(args, flags);
		mode = va_arg(args, mode_t);
		va_end(args);
	}
	return real<int (*)(const char *, int, ...)>("open")(sysfs_path(path).c_str(), flags, mode);
}

FILE *fopen(const char *path, const char *how)
{
	return real<FILE *(*)(const char *, const char *)>("fopen")(sysfs_path(path).c_str(), how);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
		 const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
	const char *word = getenv("PADQUELL_TEST_SPAWN_ERROR");
	if (word != nullptr && argv[0] != nullptr && argv[1] != nullptr &&
	    strcmp(argv[1], word) == 0)
		return EAGAIN;
	using Spawn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
			      const posix_spawnattr_t *, char *const[], char *const[]);
	return real<Spawn>("posix_spawnp")(pid, file, actions, attr, argv, envp);
}

void SDL_Quit(void)
{
	reply("quit open=" + std::to_string(gamepads_open));
	real<void (*)(void)>("SDL_Quit")();
}

} // extern "C"
