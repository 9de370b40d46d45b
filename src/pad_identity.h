// pad_identity.h - what the system tells of a pad: its nodes' numbers, its
// device's Bluetooth address and bus, a Joy-Con's side, and which hidraw
// nodes this process holds open. Read from sysfs and /proc alone.
// SPDX-License-Identifier: MIT

#ifndef PADQUELL_PAD_IDENTITY_H
#define PADQUELL_PAD_IDENTITY_H

#include <cstddef>
#include <cstdint>

constexpr size_t MAC_SIZE = 18; // six hex pairs, five colons, terminator

// 1 when text is six hexadecimal pairs separated by ':', in either case.
int is_mac(const char *text);
// Puts text in mac_out as a MAC string (upper case, ':' separators) when it
// is six hexadecimal pairs separated throughout by ':' or by '-'.
int normalise_address(const char *text, char mac_out[MAC_SIZE]);

// A Bluetooth address, where the system tells it.
struct PadAddress {
	int known;
	char mac[MAC_SIZE];
};

// The number N of a node path /dev/hidrawN, or -1.
long hidraw_node_number(const char *path);

// What sysfs tells of the device behind a /dev/hidrawN or
// /dev/input/eventN node: its Bluetooth address (the kernel's Bluetooth HID
// drivers give it as the unique id), and its bus (the kernel's BUS_
// numbers), or -1 when not known.
struct NodeIdentity {
	PadAddress address;
	long bus;
};
void find_node_identity(const char *node, NodeIdentity *identity);
void find_hidraw_identity(long hidraw, NodeIdentity *identity);
// The address alone into mac_out; 0 when the node's unique id is none.
int find_node_address(const char *node, char mac_out[MAC_SIZE]);
// 1 when the node's device is known to be on a bus other than Bluetooth.
int is_on_other_bus(const NodeIdentity *identity);

// 0 when hidraw node N is a left Joy-Con, 1 when a right one, else -1.
int joycon_side(long hidraw);

// The hidraw nodes this process holds open, each once, in the order of its
// descriptors, into nodes[0 .. max - 1]. Returns how many there are, which
// can pass max, or -1 when /proc/self/fd cannot be read.
int32_t list_held_hidraw(long *nodes, int32_t max);

#endif
