// bluetooth.h - disconnect a controller's Bluetooth device.
// SPDX-License-Identifier: MIT

#ifndef PADQUELL_BLUETOOTH_H
#define PADQUELL_BLUETOOTH_H

#include "padquell.h"

// Announces the combination on slot's pad, finds the pad's connected
// Bluetooth device by the pad's own address where the system tells it, else
// by the pad's name, and has bluetoothctl disconnect it.
// Blocks until the commands have ended, 10 seconds at most each.
void disconnect_controller(const Controller *slot);

#endif
