// bluetooth.h - disconnect a controller's Bluetooth device.
// SPDX-License-Identifier: MIT

#ifndef PADQUELL_BLUETOOTH_H
#define PADQUELL_BLUETOOTH_H

#include "pad_identity.h"

// What the watch knows of a pad that is to go.
struct DisconnectRequest {
	const char *name; // SDL's, or null
	PadAddress address;
	int wired; // SDL or the kernel places the pad on a bus other than Bluetooth
	// SDL joined two Joy-Cons into this pad: each half is a device of its
	// own. halves_found is 0 while the watch does not know both.
	int joined;
	int halves_found;
	PadAddress halves[2];
};

// Announces why the pad is to go (cause: the line after an empty one,
// before the pad's name), finds its connected Bluetooth device by the pad's
// own address (on any adapter), else by its name (on the default adapter),
// and has bluetoothctl, or bluez itself over the system bus, disconnect it.
// A wired pad with no address is left alone. Blocks until then: 10 seconds
// at most for the lookup and 10 for the disconnection, for one pad as for
// both halves of a joined pair, and no longer once stop_fd, the program's
// signalfd for SIGINT and SIGTERM, is readable; nothing starts when it is
// already.
void disconnect_controller(const DisconnectRequest *request, const char *cause, int stop_fd);

// Says on standard error, a line each, what stands in the way of
// disconnections as the program starts: no bluetoothctl on PATH, no system
// bus, no Bluetooth service on it. A second at most, less once stop_fd is
// readable, and nothing stops: the service may come later. Here, with the
// commands and the bus code that it checks for.
void report_missing_bluetooth(int stop_fd);

// name, or "Unknown" for none.
const char *shown_name(const char *name);

#endif
