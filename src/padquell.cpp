// padquell.cpp - watch SDL's gamepads for the Guide + North combination.
// SPDX-License-Identifier: MIT

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <SDL3/SDL.h>

#include "bluetooth.h"
#include "padquell.h"

namespace {

// ---- controller table

constexpr int32_t MAX_CONTROLLERS = 32;

// Occupied slots are controllers[0] .. controllers[controller_count - 1].
Controller controllers[MAX_CONTROLLERS];
int32_t controller_count = 0;

// Returns the first slot holding id, or null. The pointer is only good
// until the next add or remove.
Controller *find_controller(SDL_JoystickID id)
{
	for (int32_t i = 0; i < controller_count; i++) {
		if (controllers[i].id == id)
			return &controllers[i];
	}
	return nullptr;
}

// ---- the halves of a joined Joy-Con pair

// SDL joins a left and a right Joy-Con into one gamepad and names neither
// half: the pad has no serial and no node of its own. It reads both halves
// through their own hidraw nodes, which this process then holds open. The
// halves are the Joy-Con nodes held open that no other slot accounts for: a
// half read alone holds its node as its path, and a joined pad its halves.
// SDL takes a lone half's gamepad away before it adds the pair, so at the
// pair's add exactly its two halves are left. When more are, as with two
// pairs joined before the program started, any choice could be another
// player's: the halves stay unknown, and are looked for again as pads come
// and go, and at the combination.

int is_joined_pair(SDL_Gamepad *gamepad)
{
	const char *path = SDL_GetGamepadPath(gamepad);
	return SDL_GetGamepadType(gamepad) == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR &&
	       (path == nullptr || strncmp(path, "/dev/", 5) != 0);
}

// The number N of a descriptor's /dev/hidrawN, or -1.
long hidraw_number(const char *fd_name)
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

int is_node_accounted(long node, const Controller *self)
{
	char path[32];
	snprintf(path, sizeof path, "/dev/hidraw%ld", node);
	for (int32_t i = 0; i < controller_count; i++) {
		const Controller *other = &controllers[i];
		if (other == self)
			continue;
		if (other->halves[0] == node || other->halves[1] == node)
			return 1;
		const char *other_path = SDL_GetGamepadPath(other->gamepad);
		if (other_path != nullptr && strcmp(other_path, path) == 0)
			return 1;
	}
	return 0;
}

// Sets slot's halves when exactly one left and one right Joy-Con held open
// are unaccounted for. A pair that SDL has taken away holds none: what is
// left could be others.
void find_joined_halves(Controller *slot)
{
	if (!SDL_GamepadConnected(slot->gamepad))
		return;
	DIR *fds = opendir("/proc/self/fd");
	if (fds == nullptr)
		return;
	long found[2] = {-1, -1};
	int count[2] = {0, 0};
	for (dirent *entry = readdir(fds); entry != nullptr; entry = readdir(fds)) {
		long node = hidraw_number(entry->d_name);
		if (node < 0)
			continue;
		int side = joycon_side(node);
		if (side < 0 || node == found[side] || is_node_accounted(node, slot))
			continue;
		found[side] = node;
		count[side]++;
	}
	closedir(fds);
	if (count[0] == 1 && count[1] == 1) {
		slot->halves[0] = static_cast<int32_t>(found[0]);
		slot->halves[1] = static_cast<int32_t>(found[1]);
	}
}

// Each change of the table may have made a joined pad's halves plain.
void find_unknown_halves()
{
	for (int32_t i = 0; i < controller_count; i++) {
		if (controllers[i].joined && controllers[i].halves[0] < 0)
			find_joined_halves(&controllers[i]);
	}
}

// ---- pads whose hidraw node becomes readable late

// Where the seat's ACL is given on hidraw nodes (Steam's udev rules), SDL
// may try a new pad's node before udev has given it. SDL then keeps that
// device without a driver, and its evdev driver skips the pad as well when
// another of its model is open through HIDAPI: the pad is never seen. The
// ACL shows as an attribute change on the node, and SDL sets up its
// driverless devices again at the next pump after an HIDAPI hint changes.
// That also opens a pad that SDL took through evdev meanwhile, as a second
// gamepad: SDL is asked only when a readable node's pad is not open, and
// a gamepad whose pad is open already is left alone when another's access
// brought it in.

// inotify on /dev, read without blocking; -1 when it could not be had, and
// nothing is retried.
int access_watch = -1;
// A change of access needs no quicker answer than a new pad gets with none
// open: the watch is read at that pace, not at each 5 ms turn.
constexpr uint64_t ACCESS_CHECK_MS = 250;
uint64_t access_checked_at = 0;

void watch_hidraw_access()
{
	access_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (access_watch >= 0 && inotify_add_watch(access_watch, "/dev", IN_ATTRIB) < 0) {
		close(access_watch);
		access_watch = -1;
	}
}

int is_node_of(const char *node, const char *address)
{
	char other[MAC_SIZE];
	return node != nullptr && find_node_address(node, other) && strcmp(other, address) == 0;
}

// 1 when an open gamepad is the pad with that address, through its node or
// a joined half's.
int is_address_open(const char *address)
{
	char half[32];
	for (int32_t i = 0; i < controller_count; i++) {
		const Controller *slot = &controllers[i];
		if (is_node_of(SDL_GetGamepadPath(slot->gamepad), address))
			return 1;
		for (int32_t node : slot->halves) {
			snprintf(half, sizeof half, "/dev/hidraw%d", static_cast<int>(node));
			if (node >= 0 && is_node_of(half, address))
				return 1;
		}
	}
	return 0;
}

// 1 when this process holds hidraw node N open: SDL reads it, with a driver.
int is_node_held(long node)
{
	DIR *fds = opendir("/proc/self/fd");
	if (fds == nullptr)
		return 0;
	int held = 0;
	for (dirent *entry = readdir(fds); !held && entry != nullptr; entry = readdir(fds))
		held = hidraw_number(entry->d_name) == node;
	closedir(fds);
	return held;
}

// 1 when asking SDL again may bring in a pad: some hidraw node that SDL
// does not hold is readable now, and its pad is not open.
int is_retry_due()
{
	DIR *nodes = opendir("/sys/class/hidraw");
	if (nodes == nullptr)
		return 0;
	int due = 0;
	char node[32 + sizeof(dirent::d_name)];
	char address[MAC_SIZE];
	for (dirent *entry = readdir(nodes); !due && entry != nullptr; entry = readdir(nodes)) {
		snprintf(node, sizeof node, "/dev/%s", entry->d_name);
		long index = hidraw_node_number(node);
		if (index < 0)
			continue;
		// Without an address the pad cannot be told from one read
		// through evdev.
		due = access(node, R_OK | W_OK) == 0 && find_node_address(node, address) &&
		      !is_node_held(index) && !is_address_open(address);
	}
	closedir(nodes);
	return due;
}

// 1 when gamepad id's pad is open already as another gamepad.
int is_pad_open(SDL_JoystickID id)
{
	char address[MAC_SIZE];
	const char *path = SDL_GetGamepadPathForID(id);
	return path != nullptr && find_node_address(path, address) && is_address_open(address);
}

// The spellings of SDL's own two values of a boolean hint, off then on.
const char *const HINT_SPELLINGS[2][2] = {{"0", "false"}, {"1", "true"}};
int32_t hint_spelling = 0;

// Any change of an HIDAPI hint's text makes SDL set up its devices again.
// The main one gets, by turns, two spellings of the value it has (the
// user's own from the environment, else SDL's default, on), so that what it
// means stays. An environment variable outranks every priority but the
// override.
void ask_sdl_again()
{
	const char *own = SDL_getenv(SDL_HINT_JOYSTICK_HIDAPI);
	int on = own == nullptr || own[0] == '\0' ||
		 (own[0] != '0' && strcasecmp(own, "false") != 0);
	hint_spelling = !hint_spelling;
	SDL_SetHintWithPriority(SDL_HINT_JOYSTICK_HIDAPI, HINT_SPELLINGS[on][hint_spelling],
				own != nullptr ? SDL_HINT_OVERRIDE : SDL_HINT_NORMAL);
}

// Reads what changed in /dev since the last look, and asks SDL again when a
// hidraw node's access may have let a pad in.
void retry_late_hidraw()
{
	uint64_t now = SDL_GetTicks();
	if (access_watch < 0 || now - access_checked_at < ACCESS_CHECK_MS)
		return;
	access_checked_at = now;
	alignas(inotify_event) char events[4096];
	int changed = 0;
	ssize_t len = 0;
	while ((len = read(access_watch, events, sizeof events)) > 0) {
		for (ssize_t at = 0; at < len;) {
			inotify_event event;
			memcpy(&event, events + at, sizeof event);
			const char *name = events + at + sizeof event;
			if ((event.mask & IN_Q_OVERFLOW) != 0 ||
			    (event.len > 0 && strncmp(name, "hidraw", 6) == 0))
				changed = 1;
			at += static_cast<ssize_t>(sizeof event + event.len);
		}
	}
	if (changed && is_retry_due())
		ask_sdl_again();
}

// ---- adding and removing slots

// A pad that SDL lists as a gamepad can be left out of the table: refused
// for want of a slot, or when SDL_OpenGamepad fails. SDL 3.2 removes the pad
// itself on most failures (a HIDAPI pad that goes or fails to start), but
// keeps listing it where only the open of its node failed, and announces it
// no more. Such pads are looked for in SDL's list again when a slot frees
// and, after a failed open, a few times at growing gaps that the loop's own
// passes take: no extra wake-up, and none at all once that is over.
constexpr int32_t OPEN_RETRIES = 5;
constexpr uint64_t FIRST_RETRY_GAP_MS = 100;

int32_t gamepads_left_out = 0;
int32_t retries_left = 0;
uint64_t retry_gap_ms = 0;
uint64_t next_retry_ms = 0;
// Each pad's failure is told once, not again at each retry, however many
// pads take turns. SDL never gives an id twice in a run: the oldest entry
// makes way when all are taken.
constexpr int32_t REPORTED_IDS = 2 * MAX_CONTROLLERS;
SDL_JoystickID reported_ids[REPORTED_IDS];
int32_t next_reported = 0;

enum AddResult { ADD_DONE, ADD_NO_SLOT, ADD_OPEN_FAILED };

void report_left_out(SDL_JoystickID id, const char *what, const char *detail)
{
	gamepads_left_out = 1;
	for (SDL_JoystickID reported : reported_ids) {
		if (reported == id)
			return;
	}
	reported_ids[next_reported] = id;
	next_reported = (next_reported + 1) % REPORTED_IDS;
	fprintf(stderr, "%s%s\n", what, detail);
}

AddResult add_controller(SDL_JoystickID id)
{
	// SDL reports a pad present at start both in its list and as an added
	// event, and may queue two added events for one plug-in.
	if (find_controller(id) != nullptr)
		return ADD_DONE;

	// SDL reads such a pad through evdev and, once asked again for another
	// pad's late access, through HIDAPI as well.
	if (is_pad_open(id))
		return ADD_DONE;

	if (controller_count >= MAX_CONTROLLERS) {
		report_left_out(id, "Controller limit reached.", "");
		return ADD_NO_SLOT;
	}

	SDL_Gamepad *gamepad = SDL_OpenGamepad(id);
	if (gamepad == nullptr) {
		report_left_out(id, "SDL_OpenGamepad failed: ", SDL_GetError());
		return ADD_OPEN_FAILED;
	}

	Controller *slot = &controllers[controller_count++];
	memset(slot, 0, sizeof *slot);
	slot->id = id;
	slot->gamepad = gamepad;
	slot->halves[0] = -1;
	slot->halves[1] = -1;
	slot->joined = is_joined_pair(gamepad);
	find_unknown_halves();

	printf("Controller connected: %s\n", shown_name(SDL_GetGamepadName(gamepad)));
	return ADD_DONE;
}

// Closes the first slot holding id and moves the last slot into its place.
void remove_controller(SDL_JoystickID id)
{
	for (int32_t i = 0; i < controller_count; i++) {
		if (controllers[i].id != id)
			continue;
		SDL_CloseGamepad(controllers[i].gamepad);
		controllers[i] = controllers[controller_count - 1];
		controller_count--;
		find_unknown_halves();
		return;
	}
}

// Adds every gamepad SDL lists that the table lacks; a failure marks one as
// left out again. Returns whether an open failed.
int take_in_left_out_gamepads()
{
	int count = 0;
	SDL_JoystickID *ids = SDL_GetGamepads(&count);
	if (ids == nullptr)
		return 0;
	gamepads_left_out = 0;
	int failed = 0;
	for (int i = 0; i < count; i++)
		failed |= add_controller(ids[i]) == ADD_OPEN_FAILED;
	SDL_free(ids);
	return failed;
}

void schedule_retries()
{
	retries_left = OPEN_RETRIES;
	retry_gap_ms = FIRST_RETRY_GAP_MS;
	next_retry_ms = SDL_GetTicks() + retry_gap_ms;
}

void retry_when_due()
{
	if (retries_left == 0 || SDL_GetTicks() < next_retry_ms)
		return;
	retries_left--;
	retry_gap_ms *= 2;
	next_retry_ms = SDL_GetTicks() + retry_gap_ms;
	take_in_left_out_gamepads();
	if (!gamepads_left_out)
		retries_left = 0;
}

// ---- hold-combination trigger

// Runs the disconnect request once each time Guide and North come to be
// held together on one pad.
void handle_button(SDL_JoystickID id, uint8_t button, int32_t pressed)
{
	Controller *slot = find_controller(id);
	if (slot == nullptr)
		return;
	if (button == SDL_GAMEPAD_BUTTON_GUIDE)
		slot->home_held = pressed;
	if (button == SDL_GAMEPAD_BUTTON_NORTH)
		slot->north_held = pressed;
	if (slot->home_held && slot->north_held && !slot->triggered) {
		slot->triggered = 1;
		// Unknown at its add, the halves may be plain by now.
		if (slot->joined && slot->halves[0] < 0)
			find_joined_halves(slot);
		disconnect_controller(slot);
	}
}

// The request holds the loop for seconds, and what the pads did meanwhile
// comes out in the drains after it. An up and a down of a button in one
// drain is not a new press: the latch is let go only once SDL's own state,
// with the drain done, has Guide or North up. A player's release and press
// take far longer than one 5 ms pass.
void rearm_released_combinations()
{
	for (int32_t i = 0; i < controller_count; i++) {
		Controller *slot = &controllers[i];
		if (slot->triggered &&
		    !(SDL_GetGamepadButton(slot->gamepad, SDL_GAMEPAD_BUTTON_GUIDE) &&
		      SDL_GetGamepadButton(slot->gamepad, SDL_GAMEPAD_BUTTON_NORTH)))
			slot->triggered = 0;
	}
}

// ---- mappings

// hid-playstation gives the DualSense Edge the keys BTN_SOUTH, EAST, NORTH,
// WEST, TL, TR, TL2, TR2, SELECT, START, MODE, THUMBL and THUMBR, which SDL's
// evdev driver numbers in that order of their codes, the axes X, Y, Z (L2),
// RX, RY, RZ (R2) and the hat, and it sets 0x8000 in the version. SDL 3.2's
// database knows this pad only as hid-generic reports it (version 0x0100)
// and applies that entry to hid-playstation's pad too, where it reads Guide
// from R3 and North from Square. This one is for the driver's version
// alone (0x8100); SDL keeps its own for every other pad.
const char *const EDGE_MAPPING =
	"050000004c050000f20d000000810000,DualSense Edge Wireless Controller,"
	"a:b0,b:b1,y:b2,x:b3,leftshoulder:b4,rightshoulder:b5,back:b8,start:b9,guide:b10,"
	"leftstick:b11,rightstick:b12,leftx:a0,lefty:a1,lefttrigger:a2,rightx:a3,righty:a4,"
	"righttrigger:a5,dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,";

// ---- lifecycle

// Cleared by SIGINT and SIGTERM; the loop stops at its next look.
volatile sig_atomic_t running = 1;

// While a pad is open SDL's drivers need frequent updates (the kernel's
// report buffers fill, Bluetooth pads are kept awake, watchdogs count), and
// a press must be seen at once.
constexpr uint32_t POLL_SLEEP_MS = 5;
// With no pad open nothing can fire; SDL only has to notice a new pad, and
// a quarter second is still quick for that while waking 4 times a second.
constexpr long IDLE_SLEEP_MS = 250;

// Unlike SDL_Delay, which sleeps out the rest after a signal, this returns
// early on one, so that a stop while idle is not held up.
void idle_sleep()
{
	const timespec idle = {0, IDLE_SLEEP_MS * 1000 * 1000};
	nanosleep(&idle, nullptr);
}

void handle_signal([[maybe_unused]] int sig)
{
	running = 0;
}

void dispatch(const SDL_Event *event)
{
	switch (event->type) {
	case SDL_EVENT_GAMEPAD_ADDED:
		if (add_controller(event->gdevice.which) == ADD_OPEN_FAILED)
			schedule_retries();
		break;
	case SDL_EVENT_GAMEPAD_REMOVED:
		remove_controller(event->gdevice.which);
		// A slot may have freed for a pad that waits, or SDL's change may
		// let an open that failed work now.
		if (gamepads_left_out)
			take_in_left_out_gamepads();
		break;
	case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
		handle_button(event->gbutton.which, event->gbutton.button, 1);
		break;
	case SDL_EVENT_GAMEPAD_BUTTON_UP:
		handle_button(event->gbutton.which, event->gbutton.button, 0);
		break;
	default:
		break;
	}
}

// ---- one Padquell per user

// Two would both answer each press. The first holds a lock on a file in the
// user's runtime directory and writes in it its pid and where its lines go,
// for a second to tell. The kernel drops a flock with the last descriptor of
// the open file, so the lock goes with the process, by SIGKILL too. Without
// a runtime directory of the user's there is no private place for it: no
// lock is taken.

constexpr size_t LOCK_PATH_SIZE = 4096;
constexpr size_t WHERE_SIZE = 512;
constexpr size_t UNIT_SIZE = 256;

// Held open for the program's life.
int instance_lock = -1;

int find_lock_path(char path[LOCK_PATH_SIZE])
{
	const char *dir = getenv("XDG_RUNTIME_DIR");
	char fallback[32];
	if (dir == nullptr || dir[0] != '/') {
		snprintf(fallback, sizeof fallback, "/run/user/%u",
			 static_cast<unsigned>(getuid()));
		struct stat st;
		if (stat(fallback, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
			return 0;
		dir = fallback;
	}
	int len = snprintf(path, LOCK_PATH_SIZE, "%s/padquell.lock", dir);
	return len > 0 && static_cast<size_t>(len) < LOCK_PATH_SIZE;
}

// The systemd unit this process runs in, from its cgroup's last part, and
// whether a user's manager runs it; 0 when it is in no service.
int find_own_unit(char unit[UNIT_SIZE], int *user)
{
	char text[4096];
	int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t len = read(fd, text, sizeof text - 1);
	close(fd);
	if (len <= 0)
		return 0;
	text[len] = '\0';
	// cgroup v2's line is "0::PATH"; the path ends with the unit.
	char *path = strstr(text, "0::/");
	if (path == nullptr)
		return 0;
	path += 3;
	path[strcspn(path, "\n")] = '\0';
	const char *last = strrchr(path, '/') + 1;
	size_t n = strlen(last);
	if (n < 9 || n >= UNIT_SIZE || strcmp(last + n - 8, ".service") != 0)
		return 0;
	memcpy(unit, last, n + 1);
	*user = strstr(path, "/user@") != nullptr;
	return 1;
}

// 1 when stream, as systemd gives it in JOURNAL_STREAM ("DEVICE:INODE"),
// names the file that out describes.
int is_journal_stream(const char *stream, const struct stat *out)
{
	if (stream == nullptr)
		return 0;
	char *end = nullptr;
	unsigned long long dev = strtoull(stream, &end, 10);
	if (end == stream || *end != ':')
		return 0;
	const char *inode = end + 1;
	unsigned long long ino = strtoull(inode, &end, 10);
	return end != inode && *end == '\0' && dev == out->st_dev && ino == out->st_ino;
}

// Where this process's lines go: the journal when standard output is
// systemd's stream to it (JOURNAL_STREAM names that stream), else what
// standard output is.
void describe_output(char where[WHERE_SIZE])
{
	struct stat out;
	if (fstat(STDOUT_FILENO, &out) != 0) {
		snprintf(where, WHERE_SIZE, "nowhere (standard output is closed)");
		return;
	}
	if (is_journal_stream(getenv("JOURNAL_STREAM"), &out)) {
		char unit[UNIT_SIZE];
		int user = 0;
		if (find_own_unit(unit, &user))
			snprintf(where, WHERE_SIZE, "the journal (journalctl %s-u %s)",
				 user ? "--user " : "", unit);
		else
			snprintf(where, WHERE_SIZE, "the journal");
		return;
	}
	char target[WHERE_SIZE - 32];
	ssize_t len = readlink("/proc/self/fd/1", target, sizeof target - 1);
	if (len <= 0 || target[0] != '/') {
		snprintf(where, WHERE_SIZE, "%s", S_ISFIFO(out.st_mode) ? "a pipe" : "a socket");
		return;
	}
	target[len] = '\0';
	snprintf(where, WHERE_SIZE, "%s%s", isatty(STDOUT_FILENO) ? "the terminal " : "", target);
}

// Says that another Padquell holds the lock on fd, with what it wrote there.
void report_other_instance(int fd)
{
	char text[32 + WHERE_SIZE];
	ssize_t len = 0;
	// It writes once it holds the lock: a start at that moment waits a little.
	for (int tries = 0; tries < 20; tries++) {
		len = pread(fd, text, sizeof text - 1, 0);
		if (len > 0 && memchr(text, '\n', static_cast<size_t>(len)) != nullptr)
			break;
		const timespec pause = {0, 10L * 1000 * 1000};
		nanosleep(&pause, nullptr);
	}
	text[len > 0 ? len : 0] = '\0';
	char *end = nullptr;
	long pid = strtol(text, &end, 10);
	if (end == text || *end != '\n' || pid <= 0) {
		fputs("Padquell already runs for this user.\n", stderr);
		return;
	}
	char *where = end + 1;
	where[strcspn(where, "\n")] = '\0';
	for (char *c = where; *c != '\0'; c++) {
		if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
			*c = '?';
	}
	fprintf(stderr,
		"Padquell already runs for this user, as process %ld; its lines go to %s.\n", pid,
		where[0] != '\0' ? where : "an unknown place");
}

// 0 when the lock file could not be filled in.
int write_lock_text(int fd, const char *text, size_t len)
{
	return ftruncate(fd, 0) == 0 && pwrite(fd, text, len, 0) == static_cast<ssize_t>(len);
}

// Takes the user's lock; 0 when another Padquell holds it, which is then
// told on standard error.
int lock_instance()
{
	char path[LOCK_PATH_SIZE];
	if (!find_lock_path(path))
		return 1;
	int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		fprintf(stderr, "Could not open %s (%s): a second Padquell would not be stopped.\n",
			path, strerror(errno));
		return 1;
	}
	int locked;
	while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
	}
	if (locked != 0 && errno == EWOULDBLOCK) {
		report_other_instance(fd);
		close(fd);
		return 0;
	}
	if (locked != 0) {
		fprintf(stderr, "Could not lock %s (%s): a second Padquell would not be stopped.\n",
			path, strerror(errno));
		close(fd);
		return 1;
	}
	char where[WHERE_SIZE];
	char text[32 + WHERE_SIZE];
	describe_output(where);
	int len = snprintf(text, sizeof text, "%ld\n%s\n", static_cast<long>(getpid()), where);
	// Should that fail, a second start is refused all the same, only told less.
	if (len > 0)
		write_lock_text(fd, text, static_cast<size_t>(len));
	instance_lock = fd;
	return 1;
}

// ---- command line

const char *const USAGE =
	"Usage: padquell [--help | --version]\n"
	"\n"
	"Watches every game controller that SDL 3 sees. Hold Guide (Home/PS) and\n"
	"North (Triangle) together on one controller to have bluetoothctl\n"
	"disconnect that controller's Bluetooth device. Runs until SIGINT or\n"
	"SIGTERM and takes no other options.\n"
	"\n"
	"See padquell(1) for the details.\n";

// Handles --help and --version, and refuses anything else. Returns the exit
// status when the program should end here, or -1 to start watching.
int handle_arguments(int argc, char **argv)
{
	int help = 0;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--help") == 0) {
			help = 1;
		} else if (strcmp(argv[i], "--version") != 0) {
			fprintf(stderr, "padquell: unknown argument '%s'\n", argv[i]);
			fputs("Try 'padquell --help' for more information.\n", stderr);
			return 2;
		}
	}
	if (argc < 2)
		return -1;
	if (help)
		fputs(USAGE, stdout);
	else
		puts("padquell " PADQUELL_VERSION);
	return 0;
}

void add_connected_gamepads()
{
	if (take_in_left_out_gamepads())
		schedule_retries();
}

// What is due once the events so far have been handled.
void after_drain()
{
	rearm_released_combinations();
	retry_when_due();
	retry_late_hidraw();
}

} // namespace

int main(int argc, char **argv)
{
	// Lines reach a log or a pipe as they are printed, not at exit.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	int status = handle_arguments(argc, argv);
	if (status >= 0)
		return status;

	signal(SIGINT, handle_signal);
	signal(SIGTERM, handle_signal);

	if (!lock_instance())
		return 1;
	report_missing_bluetooth();

	// Before SDL first looks at the nodes, so that no access is missed.
	watch_hidraw_access();
	if (!SDL_Init(SDL_INIT_GAMEPAD)) {
		fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
		return 1;
	}
	SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
	// Before any pad is opened, which takes its mapping. A constant that
	// parses: it cannot fail but for want of memory, and then SDL's own
	// mapping stays.
	SDL_AddGamepadMapping(EDGE_MAPPING);

	puts("====================================\n"
	     " Padquell\n"
	     "====================================\n"
	     "Hold Home/Guide + Triangle/North\n"
	     "to disconnect the controller.\n");

	add_connected_gamepads();

	SDL_Event event;
	while (running) {
		while (SDL_PollEvent(&event))
			dispatch(&event);
		after_drain();
		if (controller_count > 0)
			SDL_Delay(POLL_SLEEP_MS);
		else
			idle_sleep();
	}

	for (int32_t i = 0; i < controller_count; i++) {
		if (controllers[i].gamepad != nullptr)
			SDL_CloseGamepad(controllers[i].gamepad);
	}
	SDL_Quit();
	return 0;
}
