// padquell.cpp - watch SDL's gamepads for the Guide + North combination.
// SPDX-License-Identifier: MIT

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL3/SDL.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>

#include "bluetooth.h"
#include "pad_identity.h"
#include "padquell.h"

namespace {

// ---- controller table

constexpr int32_t MAX_CONTROLLERS = 32;
// The hidraw nodes SDL can hold for them: one each, or both halves of each.
constexpr int32_t HELD_NODES = 2 * MAX_CONTROLLERS;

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

// ---- stopping

// SIGINT and SIGTERM are blocked in main before anything else, so that
// every thread inherits the block, whoever starts it, and are read through
// this signalfd alone. Nothing reads from it: once a stop has come it stays
// readable, which ends the loop's sleep and every wait of a request.
int stop_fd = -1;

// Returns 0, or the error number.
int watch_stop_signals()
{
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	int error = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
	if (error != 0)
		return error;
	// A parent that ignores SIGCHLD would have the kernel reap the
	// children, and their exit status would be lost.
	signal(SIGCHLD, SIG_DFL);
	stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
	return stop_fd < 0 ? errno : 0;
}

// ---- what a request tells of a pad

// SDL's HIDAPI drivers report a pad's Bluetooth address as its serial, and
// the kernel's Bluetooth HID drivers as its node's unique id; USB pads give
// a serial number or nothing. SDL gives the pad it joins of two Joy-Cons no
// node, no bus and no serial, and calls it wired: its halves' nodes tell.
// A pair that SDL has taken away since may have lost a half, whose node
// number another device can have taken.
void describe_pad(const Controller *slot, DisconnectRequest *request)
{
	*request = DisconnectRequest{};
	request->name = SDL_GetGamepadName(slot->gamepad);
	NodeIdentity identity;
	if (slot->joined) {
		request->joined = 1;
		request->halves_found = slot->halves[0] >= 0 && slot->halves[1] >= 0 &&
					SDL_GamepadConnected(slot->gamepad);
		for (int side = 0; side < 2; side++) {
			if (slot->halves[side] < 0)
				continue;
			find_hidraw_identity(slot->halves[side], &identity);
			request->halves[side] = identity.address;
			request->wired |= is_on_other_bus(&identity);
		}
		return;
	}
	find_node_identity(SDL_GetGamepadPath(slot->gamepad), &identity);
	request->address.known =
		normalise_address(SDL_GetGamepadSerial(slot->gamepad), request->address.mac);
	if (!request->address.known)
		request->address = identity.address;
	request->wired =
		SDL_GetGamepadConnectionState(slot->gamepad) == SDL_JOYSTICK_CONNECTION_WIRED ||
		is_on_other_bus(&identity);
}

// A request holds the loop for seconds, and the pads' input waits
// meanwhile: the kernel keeps a hidraw reader's oldest reports and drops
// the newest once its queue is full. Idle pads are judged again only once
// this long has brought their input up to date.
constexpr uint64_t CATCH_UP_MS = 100;
uint64_t idle_judged_from = 0;

void disconnect_pad(const Controller *slot, const char *cause)
{
	DisconnectRequest request;
	describe_pad(slot, &request);
	disconnect_controller(&request, cause, stop_fd);
	idle_judged_from = SDL_GetTicks() + CATCH_UP_MS;
}

// ---- turning idle pads off

// 0 unless --idle-off gave a duration, which idle_off_shown shows as a
// number and its unit.
uint64_t idle_off_ms = 0;
char idle_off_shown[32];

// An axis holds a pad on only when it has moved this far (an eighth of its
// range) from where it was at the last activity: a stick resting off centre,
// or noise, does not.
constexpr int ACTIVE_AXIS_MOVE = 4096;
constexpr uint64_t AXIS_SWEEP_MS = 1000;
uint64_t axes_swept_at = 0;
// The warning rumble: short and weak, the weak motor at a quarter.
constexpr uint16_t WARNING_RUMBLE = 0x4000;
constexpr uint32_t WARNING_RUMBLE_MS = 250;

void note_activity(Controller *slot)
{
	if (idle_off_ms == 0)
		return;
	slot->active_at = SDL_GetTicks();
	slot->warned = 0;
	for (int axis = 0; axis < SDL_GAMEPAD_AXIS_COUNT; axis++)
		slot->rest_axes[axis] =
			SDL_GetGamepadAxis(slot->gamepad, static_cast<SDL_GamepadAxis>(axis));
}

// Each motion's own value, as it comes: a stick moved and brought back
// while a request held the loop was used all the same.
void note_axis_motion(SDL_JoystickID id, uint8_t axis, int16_t value)
{
	Controller *slot = idle_off_ms > 0 ? find_controller(id) : nullptr;
	if (slot == nullptr)
		return;
	slot->axis_event = 1;
	if (axis < SDL_GAMEPAD_AXIS_COUNT && abs(value - slot->rest_axes[axis]) > ACTIVE_AXIS_MOVE)
		note_activity(slot);
}

// SDL's axis state from first to last as well: SDL can swallow a trigger's
// first small move from rest, and an event never comes for it.
int has_axis_moved(const Controller *slot, int first, int last)
{
	for (int axis = first; axis <= last; axis++) {
		int value = SDL_GetGamepadAxis(slot->gamepad, static_cast<SDL_GamepadAxis>(axis));
		if (abs(value - slot->rest_axes[axis]) > ACTIVE_AXIS_MOVE)
			return 1;
	}
	return 0;
}

// The warning comes a tenth of the duration before the end, from 1 s to
// 60 s before it: after this long idle, set with the duration.
uint64_t warn_after_ms = 0;
uint64_t warning_lead_ms = 0;

void set_warning_time()
{
	uint64_t lead = idle_off_ms / 10;
	warning_lead_ms = lead < 1000 ? 1000 : lead > 60000 ? 60000 : lead;
	warn_after_ms = idle_off_ms > warning_lead_ms ? idle_off_ms - warning_lead_ms : 0;
}

void warn_idle_pad(Controller *slot, uint64_t now)
{
	slot->warned = 1;
	slot->warned_at = now;
	if (SDL_GetBooleanProperty(SDL_GetGamepadProperties(slot->gamepad),
				   SDL_PROP_GAMEPAD_CAP_RUMBLE_BOOLEAN, false))
		SDL_RumbleGamepad(slot->gamepad, 0, WARNING_RUMBLE, WARNING_RUMBLE_MS);
}

// Warns, then turns off, each Bluetooth pad left idle. On the loop's pass
// that runs anyway: no wake-up of its own. A request that failed is not
// tried again before another whole duration.
void turn_off_idle_pads(uint64_t now)
{
	if (idle_off_ms == 0 || now < idle_judged_from)
		return;
	// Reading every axis costs more than the rest of a pass: a pad's axes
	// are read when SDL said one moved, and every pad's triggers once a
	// second, for the moves whose events SDL swallowed.
	int sweep = now - axes_swept_at >= AXIS_SWEEP_MS;
	if (sweep)
		axes_swept_at = now;
	char cause[sizeof idle_off_shown + 16];
	for (int32_t i = 0; i < controller_count; i++) {
		Controller *slot = &controllers[i];
		int moved = slot->axis_event
				    ? has_axis_moved(slot, 0, SDL_GAMEPAD_AXIS_COUNT - 1)
				    : sweep && has_axis_moved(slot, SDL_GAMEPAD_AXIS_LEFT_TRIGGER,
							      SDL_GAMEPAD_AXIS_RIGHT_TRIGGER);
		slot->axis_event = 0;
		if (moved) {
			note_activity(slot);
			continue;
		}
		uint64_t idle = now - slot->active_at;
		if (!slot->warned && idle >= warn_after_ms) {
			// Asked only when due, once a duration: a wired pad's count
			// just starts again.
			DisconnectRequest request;
			describe_pad(slot, &request);
			if (request.wired) {
				note_activity(slot);
				continue;
			}
			warn_idle_pad(slot, now);
		}
		// A warning that came late, after a request held the loop, still
		// leaves the player its whole time to answer.
		if (idle < idle_off_ms || now - slot->warned_at < warning_lead_ms)
			continue;
		snprintf(cause, sizeof cause, "Idle for %s", idle_off_shown);
		disconnect_pad(slot, cause);
		note_activity(slot);
		// The request held the loop: what the other pads did meanwhile
		// comes out in the drains of the catch-up, before they are judged.
		return;
	}
}

// ---- the halves of a joined Joy-Con pair

// SDL joins a left and a right Joy-Con into one gamepad and names neither
// half: the pad has no serial and no node of its own. It reads both halves
// through their own hidraw nodes, which this process then holds open. The
// halves are the Joy-Con nodes held open that no other slot accounts for: a
// half read alone holds its node as its path, and a joined pad its halves.
// SDL takes a lone half's gamepad away before it adds the pair, so at the
// pair's add exactly its two halves are left. When more are, as with two
// pairs joined before the program started, the halves stay unknown, and are
// looked for again as pads come and go, and at the combination, where the
// pressed right half tells itself by its report.

int is_joined_pair(SDL_Gamepad *gamepad)
{
	const char *path = SDL_GetGamepadPath(gamepad);
	return SDL_GetGamepadType(gamepad) == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR &&
	       (path == nullptr || strncmp(path, "/dev/", 5) != 0);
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

// The Joy-Con nodes held open that no slot but self accounts for, lefts
// then rights, each in the order of this process's descriptors: the order
// in which SDL opened them. A count can pass MAX_CONTROLLERS; only that many
// nodes are kept.
struct UnknownHalves {
	long nodes[2][MAX_CONTROLLERS];
	int32_t count[2];
};

// 0 when this process's descriptors could not be read.
int list_unknown_halves(const Controller *self, UnknownHalves *unknown)
{
	*unknown = UnknownHalves{};
	long held[HELD_NODES];
	int32_t count = list_held_hidraw(held, HELD_NODES);
	// Nodes past the list could be halves too: nothing can be told.
	if (count < 0 || count > HELD_NODES)
		return 0;
	for (int32_t i = 0; i < count; i++) {
		int side = joycon_side(held[i]);
		if (side < 0 || is_node_accounted(held[i], self))
			continue;
		if (unknown->count[side] < MAX_CONTROLLERS)
			unknown->nodes[side][unknown->count[side]] = held[i];
		unknown->count[side]++;
	}
	return 1;
}

// Sets slot's halves when exactly one left and one right Joy-Con held open
// are unaccounted for. A pair that SDL has taken away holds none: what is
// left could be others.
void find_joined_halves(Controller *slot)
{
	if (!SDL_GamepadConnected(slot->gamepad))
		return;
	UnknownHalves unknown;
	if (!list_unknown_halves(slot, &unknown))
		return;
	if (unknown.count[0] == 1 && unknown.count[1] == 1) {
		slot->halves[0] = static_cast<int32_t>(unknown.nodes[0][0]);
		slot->halves[1] = static_cast<int32_t>(unknown.nodes[1][0]);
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

// A right half reports about every 15 ms in SDL's full mode; one that has
// sent nothing in this time holds nothing new.
constexpr int PRESS_READ_MS = 100;

// The full report (0x30) and the two that start as it does (0x21, 0x31):
// X is 0x02 of byte 3, Home 0x10 of byte 4.
int holds_home_and_x(const uint8_t *report, ssize_t len)
{
	return len >= 5 && (report[0] == 0x30 || report[0] == 0x21 || report[0] == 0x31) &&
	       (report[3] & 0x02) != 0 && (report[4] & 0x10) != 0;
}

// Reads each right node's first input report from now on, for at most
// PRESS_READ_MS together: hidraw gives every reader each report, and SDL's
// own reads go on. Returns the index of the one node whose report holds
// Home and X, or -1 for none or several. A node that cannot be opened or
// read holds nothing.
int32_t find_pressed_right(const long *nodes, int32_t count)
{
	pollfd reads[MAX_CONTROLLERS];
	int32_t waiting = 0;
	for (int32_t i = 0; i < count; i++) {
		char path[32];
		snprintf(path, sizeof path, "/dev/hidraw%ld", nodes[i]);
		reads[i].fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		reads[i].events = POLLIN;
		reads[i].revents = 0;
		waiting += reads[i].fd >= 0;
	}
	int32_t pressed = -1;
	int32_t pressed_count = 0;
	uint64_t deadline = SDL_GetTicks() + PRESS_READ_MS;
	for (uint64_t now = SDL_GetTicks(); waiting > 0 && now < deadline; now = SDL_GetTicks()) {
		if (poll(reads, static_cast<nfds_t>(count), static_cast<int>(deadline - now)) < 0 &&
		    errno != EINTR)
			break;
		for (int32_t i = 0; i < count; i++) {
			if (reads[i].fd < 0 || reads[i].revents == 0)
				continue;
			uint8_t report[64];
			ssize_t len = read(reads[i].fd, report, sizeof report);
			if (len < 0 && (errno == EAGAIN || errno == EINTR))
				continue;
			if (holds_home_and_x(report, len)) {
				pressed = i;
				pressed_count++;
			}
			close(reads[i].fd);
			reads[i].fd = -1;
			waiting--;
		}
	}
	for (int32_t i = 0; i < count; i++) {
		if (reads[i].fd >= 0)
			close(reads[i].fd);
	}
	return pressed_count == 1 ? pressed : -1;
}

// At the combination on a pair whose halves are unknown: the right half is
// the one that reads Home and X now. SDL joins the first unjoined left with
// the first unjoined right in the order it opened them, and gives the
// pairs rising ids, so the k-th unknown pair by id holds the k-th unknown
// left and right. The halves are taken only when the pressed right's rank
// is the pad's own, and there are as many unknown lefts and rights as
// unknown pairs: anything else could be another player's.
void find_pressed_halves(Controller *slot)
{
	if (!SDL_GamepadConnected(slot->gamepad))
		return;
	int32_t pairs = 0;
	int32_t rank = 0;
	for (int32_t i = 0; i < controller_count; i++) {
		const Controller *other = &controllers[i];
		if (!other->joined || other->halves[0] >= 0)
			continue;
		pairs++;
		rank += other->id < slot->id;
	}
	UnknownHalves unknown;
	if (!list_unknown_halves(slot, &unknown) || unknown.count[0] != pairs ||
	    unknown.count[1] != pairs)
		return;
	if (find_pressed_right(unknown.nodes[1], unknown.count[1]) != rank)
		return;
	slot->halves[0] = static_cast<int32_t>(unknown.nodes[0][rank]);
	slot->halves[1] = static_cast<int32_t>(unknown.nodes[1][rank]);
}

// ---- waking for new pads

// With no pad open nothing can fire, and SDL has nothing to do until the
// system's devices change: the loop then sleeps until udev announces a
// change, the late-access watch sees one, or a stop comes. SDL reads udev's
// own announcements, so a monitor of ours sees each the moment SDL's does.
// Every subsystem's, not only input's: SDL's HIDAPI monitor takes them all
// and holds them until it is asked again.
sd_event *device_events = nullptr;
sd_device_monitor *device_monitor = nullptr;
// The monitor's descriptor, or -1 where udev does not run (a container):
// there SDL is asked at a quarter-second pace.
int device_fd = -1;

// udev finishes a pad's nodes one after another: after a change that may
// bring a pad, SDL is asked again these many ms after it, then left alone.
constexpr uint64_t LATER_ASKS_MS[] = {20, 50, 100, 250, 500, 1000};
constexpr int32_t LATER_ASK_COUNT = sizeof LATER_ASKS_MS / sizeof LATER_ASKS_MS[0];
uint64_t changed_at = 0;
int32_t later_asks_done = LATER_ASK_COUNT;

void note_device_change()
{
	changed_at = SDL_GetTicks();
	later_asks_done = 0;
}

// Counts the later asks that the pass just made has served.
void count_later_asks(uint64_t now)
{
	while (later_asks_done < LATER_ASK_COUNT &&
	       now >= changed_at + LATER_ASKS_MS[later_asks_done])
		later_asks_done++;
}

int on_device_change(sd_device_monitor *, sd_device *device, void *)
{
	const char *subsystem = nullptr;
	if (sd_device_get_subsystem(device, &subsystem) >= 0 &&
	    (strcmp(subsystem, "input") == 0 || strcmp(subsystem, "hidraw") == 0))
		note_device_change();
	return 0;
}

void unwatch_devices()
{
	device_monitor = sd_device_monitor_unref(device_monitor);
	device_events = sd_event_unref(device_events);
	device_fd = -1;
}

// udev runs where its control socket is.
void watch_devices()
{
	if (access("/run/udev/control", F_OK) != 0)
		return;
	if (sd_event_new(&device_events) < 0 || sd_device_monitor_new(&device_monitor) < 0 ||
	    sd_device_monitor_attach_event(device_monitor, device_events) < 0 ||
	    sd_device_monitor_start(device_monitor, on_device_change, nullptr) < 0 ||
	    (device_fd = sd_event_get_fd(device_events)) < 0)
		unwatch_devices();
}

// Hands what the monitor has received to on_device_change; a monitor that
// fails gives way to the quarter-second pace.
void read_device_changes()
{
	int r;
	while ((r = sd_event_run(device_events, 0)) > 0) {
	}
	if (r < 0)
		unwatch_devices();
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
// While a pad is open, a change of access needs no quicker answer than a
// quarter second: the watch is read at that pace, not at each 5 ms turn.
// With none open the loop sleeps on it, and reads it as soon as it wakes.
constexpr uint64_t ACCESS_CHECK_MS = 250;
uint64_t access_checked_at = 0;
int access_changed = 0;

void watch_hidraw_access()
{
	access_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (access_watch >= 0 && inotify_add_watch(access_watch, "/dev", IN_ATTRIB) < 0) {
		close(access_watch);
		access_watch = -1;
	}
}

int has_address(const NodeIdentity *identity, const char *address)
{
	return identity->address.known && strcmp(identity->address.mac, address) == 0;
}

// 1 when an open gamepad is the pad with that address, through its node or
// a joined half's.
int is_address_open(const char *address)
{
	NodeIdentity identity;
	for (int32_t i = 0; i < controller_count; i++) {
		const Controller *slot = &controllers[i];
		find_node_identity(SDL_GetGamepadPath(slot->gamepad), &identity);
		if (has_address(&identity, address))
			return 1;
		for (int32_t half : slot->halves) {
			if (half < 0)
				continue;
			find_hidraw_identity(half, &identity);
			if (has_address(&identity, address))
				return 1;
		}
	}
	return 0;
}

int is_listed(const long *nodes, int32_t count, long node)
{
	for (int32_t i = 0; i < count && i < HELD_NODES; i++) {
		if (nodes[i] == node)
			return 1;
	}
	return 0;
}

// 1 when asking SDL again may bring in a pad: some hidraw node that SDL
// does not hold (with a driver, it reads it) is readable now, and its pad
// is not open.
int is_retry_due()
{
	DIR *nodes = opendir("/sys/class/hidraw");
	if (nodes == nullptr)
		return 0;
	long held[HELD_NODES];
	int32_t held_count = list_held_hidraw(held, HELD_NODES);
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
		      !is_listed(held, held_count, index) && !is_address_open(address);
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
void retry_late_hidraw(uint64_t now)
{
	if (access_watch < 0 || (!access_changed && now - access_checked_at < ACCESS_CHECK_MS))
		return;
	access_checked_at = now;
	access_changed = 0;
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
	if (changed && is_retry_due()) {
		ask_sdl_again();
		note_device_change();
	}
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
	note_activity(slot);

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
	note_activity(slot);
	if (button == SDL_GAMEPAD_BUTTON_GUIDE)
		slot->home_held = pressed;
	if (button == SDL_GAMEPAD_BUTTON_NORTH)
		slot->north_held = pressed;
	if (slot->home_held && slot->north_held && !slot->triggered) {
		slot->triggered = 1;
		// Unknown at its add, the halves may be plain by now, or told
		// by the pressed right half.
		if (slot->joined && slot->halves[0] < 0)
			find_joined_halves(slot);
		if (slot->joined && slot->halves[0] < 0)
			find_pressed_halves(slot);
		disconnect_pad(slot, "PS/Home + North detected");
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

// While a pad is open SDL's drivers need frequent updates (the kernel's
// report buffers fill, Bluetooth pads are kept awake, watchdogs count), and
// a press must be seen at once.
constexpr int POLL_SLEEP_MS = 5;
// With no pad open and no udev to tell of new ones, SDL is asked a quarter
// second apart: still quick, while waking 4 times a second.
constexpr int IDLE_SLEEP_MS = 250;

// How long the loop may sleep: 5 ms while a pad is open. With none, until
// the next ask of SDL or retry of a failed open that is due, or for good
// (-1) where udev tells of changes.
int sleep_ms()
{
	if (controller_count > 0)
		return POLL_SLEEP_MS;
	if (device_fd < 0)
		return IDLE_SLEEP_MS;
	uint64_t due = UINT64_MAX;
	if (later_asks_done < LATER_ASK_COUNT)
		due = changed_at + LATER_ASKS_MS[later_asks_done];
	if (retries_left > 0 && next_retry_ms < due)
		due = next_retry_ms;
	if (due == UINT64_MAX)
		return -1;
	uint64_t now = SDL_GetTicks();
	return due > now ? static_cast<int>(due - now) : 0;
}

// Sleeps for up to ms, for good when negative, or until a device change
// comes; returns 1 as soon as a stop has come. The late-access watch wakes
// it only while no pad is open.
int sleep_unless_stopped(int ms)
{
	pollfd fds[3] = {{stop_fd, POLLIN, 0},
			 {device_fd, POLLIN, 0},
			 {controller_count > 0 ? -1 : access_watch, POLLIN, 0}};
	if (poll(fds, 3, ms) <= 0)
		return 0;
	if ((fds[1].revents & POLLIN) != 0)
		read_device_changes();
	access_changed = (fds[2].revents & POLLIN) != 0;
	return (fds[0].revents & POLLIN) != 0;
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
	case SDL_EVENT_GAMEPAD_AXIS_MOTION:
		note_axis_motion(event->gaxis.which, event->gaxis.axis, event->gaxis.value);
		break;
	case SDL_EVENT_GAMEPAD_TOUCHPAD_DOWN:
	case SDL_EVENT_GAMEPAD_TOUCHPAD_MOTION:
	case SDL_EVENT_GAMEPAD_TOUCHPAD_UP: {
		Controller *slot = find_controller(event->gtouchpad.which);
		if (slot != nullptr)
			note_activity(slot);
		break;
	}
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
	"Usage: padquell [--idle-off DURATION]\n"
	"       padquell --help | --version\n"
	"\n"
	"Watches every game controller that SDL 3 sees. Hold Guide (Home/PS) and\n"
	"North (Triangle) together on one controller to have bluetoothctl\n"
	"disconnect that controller's Bluetooth device. Runs until SIGINT or\n"
	"SIGTERM.\n"
	"\n"
	"      --idle-off DURATION  also disconnect a Bluetooth controller that has\n"
	"                           not been used for DURATION, after one short\n"
	"                           rumble; DURATION is a number with s, m or h\n"
	"                           (minutes when bare), from 1s to 24h\n"
	"      --help               show this help and exit\n"
	"      --version            show the version and exit\n"
	"\n"
	"See padquell(1) for the details.\n";

constexpr uint64_t MS_PER_UNIT[] = {1000, 60000, 3600000};
constexpr char UNITS[] = "smh";
constexpr uint64_t LONGEST_IDLE_MS = 24 * MS_PER_UNIT[2];

// Reads DURATION: digits with an optional fraction, then s, m or h, or
// nothing for minutes. Sets idle_off_ms and idle_off_shown; 0 when it is no
// such duration, or outside 1 s to 24 h.
int parse_idle_off(const char *text)
{
	size_t whole = strspn(text, "0123456789");
	size_t number = whole;
	if (text[number] == '.')
		number += 1 + strspn(text + number + 1, "0123456789");
	if (whole == 0 || number == whole + 1 || number > 12)
		return 0;
	const char *unit = strchr(UNITS, text[number] == '\0' ? 'm' : text[number]);
	if (unit == nullptr || *unit == '\0' || (text[number] != '\0' && text[number + 1] != '\0'))
		return 0;
	// strtod reads the C locale's point: no locale is ever set here.
	double ms = strtod(text, nullptr) * static_cast<double>(MS_PER_UNIT[unit - UNITS]);
	if (ms < 1000 || ms > static_cast<double>(LONGEST_IDLE_MS))
		return 0;
	idle_off_ms = static_cast<uint64_t>(llround(ms));
	set_warning_time();
	snprintf(idle_off_shown, sizeof idle_off_shown, "%.*s%c", static_cast<int>(number), text,
		 *unit);
	return 1;
}

// Prints text on standard output; status 1 with one line when it could not
// be written, as when the output is a full disk.
int print_and_end(const char *text)
{
	fputs(text, stdout);
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "padquell: write error: %s\n", strerror(errno));
		return 1;
	}
	return 0;
}

// Handles the options. Returns the exit status when the program should end
// here, or -1 to start watching.
int handle_arguments(int argc, char **argv)
{
	enum { HELP = 1, VERSION, IDLE_OFF };
	const option options[] = {{"help", no_argument, nullptr, HELP},
				  {"version", no_argument, nullptr, VERSION},
				  {"idle-off", required_argument, nullptr, IDLE_OFF},
				  {nullptr, 0, nullptr, 0}};
	int help = 0;
	int version = 0;
	int choice;
	// getopt_long's own messages name the program as the others do, however
	// it was started.
	argv[0] = const_cast<char *>("padquell");
	while ((choice = getopt_long(argc, argv, "", options, nullptr)) != -1) {
		switch (choice) {
		case HELP:
			help = 1;
			break;
		case VERSION:
			version = 1;
			break;
		case IDLE_OFF:
			if (!parse_idle_off(optarg)) {
				fprintf(stderr,
					"padquell: invalid duration '%s' for --idle-off: %s\n",
					optarg, "give 1s to 24h, as 90s, 15m or 1h");
				return 2;
			}
			break;
		default:
			// getopt_long has said what is wrong.
			return 2;
		}
	}
	if (optind < argc) {
		fprintf(stderr, "padquell: unexpected argument '%s'\n", argv[optind]);
		return 2;
	}
	if (help)
		return print_and_end(USAGE);
	if (version)
		return print_and_end("padquell " PADQUELL_VERSION "\n");
	return -1;
}

// A launcher may start the program with 0, 1 or 2 closed: the next
// descriptor opened, a watch or a pipe, would take their place and the
// output would go into it.
void open_standard_descriptors()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
		    open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0)
			return;
	}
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
	// One reading of the clock for the pass; what is late for it is done at
	// the next.
	uint64_t now = SDL_GetTicks();
	retry_late_hidraw(now);
	turn_off_idle_pads(now);
	count_later_asks(now);
}

} // namespace

int main(int argc, char **argv)
{
	open_standard_descriptors();
	// Before any thread is started, by SDL or by a library inside it.
	int error = watch_stop_signals();
	// Lines reach a log or a pipe as they are printed, not at exit.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	int status = handle_arguments(argc, argv);
	if (status >= 0)
		return status;
	if (error != 0) {
		fprintf(stderr, "signalfd failed: %s\n", strerror(error));
		return 1;
	}

	if (!lock_instance())
		return 1;
	report_missing_bluetooth(stop_fd);

	// Before SDL first looks at the nodes, so that no change is missed.
	watch_hidraw_access();
	watch_devices();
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
	do {
		while (SDL_PollEvent(&event))
			dispatch(&event);
		after_drain();
	} while (!sleep_unless_stopped(sleep_ms()));

	for (int32_t i = 0; i < controller_count; i++) {
		if (controllers[i].gamepad != nullptr)
			SDL_CloseGamepad(controllers[i].gamepad);
	}
	SDL_Quit();
	unwatch_devices();
	return 0;
}
