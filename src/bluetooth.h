// bluetooth.h - disconnect a controller's Bluetooth device.
// SPDX-License-Identifier: MIT

#ifndef PADQUELL_BLUETOOTH_H
#define PADQUELL_BLUETOOTH_H

#include "padquell.h"

// Announces the combination on slot's pad, finds the pad's connected
// Bluetooth device by the pad's own address where the system tells it (on
// any adapter), else by the pad's name (on the default adapter), and has
// bluetoothctl, or bluez itself over the system bus, disconnect it.
// Blocks until then: 10 seconds at most for the lookup and 10 for the
// disconnection.
void disconnect_controller(const Controller *slot);

#endif
