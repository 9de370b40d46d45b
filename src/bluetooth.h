// bluetooth.h - disconnect a controller's Bluetooth device.
// SPDX-License-Identifier: MIT

#ifndef PADQUELL_BLUETOOTH_H
#define PADQUELL_BLUETOOTH_H

#include <cstddef>

#include "padquell.h"

// Announces why slot's pad is to go (cause: the line after an empty one,
// before the pad's name), finds the pad's connected Bluetooth device by the
// pad's own address where the system tells it (on any adapter), else by the
// pad's name (on the default adapter), and has bluetoothctl, or bluez itself
// over the system bus, disconnect it. A pad on another bus with no address
// is left alone. Blocks until then: 10 seconds at most for the lookup and 10
// for the disconnection, for one pad as for both halves of a joined pair,
// and no longer once stop_fd, the program's signalfd for SIGINT and
// SIGTERM, is readable; nothing starts when it is already.
void disconnect_controller(const Controller *slot, const char *cause, int stop_fd);

// Says on standard error, a line each, what stands in the way of
// disconnections as the program starts: no bluetoothctl on PATH, no system
// bus, no Bluetooth service on it. A second at most, less once stop_fd is
// readable, and nothing stops: the service may come later. Here, with the
// commands and the bus code that it checks for.
void report_missing_bluetooth(int stop_fd);

// What the watch reads of a pad's identity, kept with the rest of that
// reading here.

// name, or "Unknown" for none.
const char *shown_name(const char *name);
// The number N of a node path /dev/hidrawN, or -1.
long hidraw_node_number(const char *path);
// 0 when hidraw node N is a left Joy-Con, 1 when a right one, else -1.
int joycon_side(long hidraw);
constexpr size_t MAC_SIZE = 18; // six hex pairs, five colons, terminator
// The Bluetooth address (upper case, ':') of the device behind a
// /dev/hidrawN or /dev/input/eventN node into mac_out; 0 when its unique
// id is no address.
int find_node_address(const char *node, char mac_out[MAC_SIZE]);
// 1 when SDL or the kernel places the pad on a bus other than Bluetooth; a
// joined Joy-Con pair, when a half is on another.
int is_wired_pad(const Controller *slot);

#endif
