// address_test.cpp - finding the pressed pad's device by its own Bluetooth
// address, or by its name where the system does not tell the address.
// SPDX-License-Identifier: MIT

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// One fixture file for a faked sysfs tree. The tests join the path to the temporary directory plus
// "/sys/class/", create the parent directories and write the text there, so a pad's device node
// can be traced to an address or a bus without real hardware.
struct SysfsFile {
	const char *path; // under /sys/class/
	const char *text;
};

struct AddressCase {
	// Shown through SCOPED_TRACE, so a failure inside the shared loop names its case.
	const char *what;
	const char *pad;
	const char *serial; // "" for none
	const char *path;   // "" for none
	std::vector<SysfsFile> sysfs;
	// What the fake tool lists, one "Device <address> <name>" line per device.
	const char *listing;
	// Spelled as in the listing, not as in the serial or uniq: the serial 00-00-5e-00-53-11 must
	// lead to 00:00:5E:00:53:11, while a lower-case listing line gives a lower-case address.
	const char *mac; // the address disconnected, or "" for none
};

// Two devices that share a name and differ only in the last byte of the address, so the name
// cannot decide between them. A serial ending in 11 has to reach the second line, where taking the
// first namesake would give 10.
const char *const TWINS = "Device 00:00:5E:00:53:10 Wireless Controller\n"
			  "Device 00:00:5E:00:53:11 Wireless Controller\n";

// Each case uses a device node of its own, because files written for earlier cases stay in the
// tree for the rest of the run; a new case needs an unused node name too. Where nothing may be
// disconnected, the listing mostly holds the entry a wrong rule would pick: the serial
// 00:00-5E:00:53:20 is paired with a listed device ending in 20, so accepting mixed separators
// would show up as a disconnect.
const AddressCase ADDRESS_CASES[] = {
	{"serial with dashes, second twin",
	 "PS4 Controller",
	 "00-00-5e-00-53-11",
	 "",
	 {},
	 TWINS,
	 "00:00:5E:00:53:11"},
	{"serial with colons, first twin",
	 "PS4 Controller",
	 "00:00:5E:00:53:10",
	 "",
	 {},
	 TWINS,
	 "00:00:5E:00:53:10"},
	{"serial in mixed case against a lower-case listing",
	 "Pad",
	 "00:00:5e:00:53:1A",
	 "",
	 {},
	 "Device 00:00:5e:00:53:1a Pro Controller\n",
	 "00:00:5e:00:53:1a"},
	{"event node with a uniq",
	 "Xbox Series X Controller",
	 "",
	 "/dev/input/event7",
	 {{"input/event7/device/uniq", "00:00:5e:00:53:12\n"}},
	 "Device 00:00:5E:00:53:19 Xbox Wireless Controller\n"
	 "Device 00:00:5E:00:53:12 Xbox Wireless Controller\n",
	 "00:00:5E:00:53:12"},
	{"hidraw node with HID_UNIQ",
	 "PS5 Controller",
	 "",
	 "/dev/hidraw3",
	 {{"hidraw/hidraw3/device/uevent", "DRIVER=playstation\nHID_ID=0005:0000054C:00000CE6\n"
					   "HID_NAME=DualSense Wireless Controller\n"
					   "HID_UNIQ=00:00:5e:00:53:13\nMODALIAS=hid:b0005\n"}},
	 "Device 00:00:5E:00:53:13 DualSense Wireless Controller\n",
	 "00:00:5E:00:53:13"},
	{"empty uniq falls back to the name",
	 "Pad",
	 "",
	 "/dev/input/event8",
	 {{"input/event8/device/uniq", "\n"}},
	 "Device 00:00:5E:00:53:14 Pad\n",
	 "00:00:5E:00:53:14"},
	{"USB serial in uniq falls back to the name",
	 "Pad",
	 "",
	 "/dev/input/event9",
	 {{"input/event9/device/uniq", "0123456789ab\n"}},
	 "Device 00:00:5E:00:53:15 Other\nDevice 00:00:5E:00:53:16 Pad\n",
	 "00:00:5E:00:53:16"},
	{"hidraw without HID_UNIQ falls back to the name",
	 "Pad",
	 "",
	 "/dev/hidraw4",
	 {{"hidraw/hidraw4/device/uevent", "DRIVER=hid-generic\nHID_UNIQ=\n"}},
	 "Device 00:00:5E:00:53:17 Pad\n",
	 "00:00:5E:00:53:17"},
	{"serial that is not an address falls back",
	 "Pad",
	 "ABC123",
	 "",
	 {},
	 "Device 00:00:5E:00:53:18 Pad\n",
	 "00:00:5E:00:53:18"},
	{"serial with mixed separators falls back",
	 "Pad",
	 "00:00-5E:00:53:20",
	 "",
	 {},
	 "Device 00:00:5E:00:53:20 Other\n",
	 ""},
	{"node path that is not a plain node is not followed",
	 "Pad",
	 "",
	 "/dev/input/event1/../x",
	 {{"input/event1/device/uniq", "00:00:5e:00:53:21\n"}},
	 "Device 00:00:5E:00:53:21 Other\n",
	 ""},
	{"address absent from the listing: a namesake is not taken",
	 "Pad",
	 "00:00:5E:00:53:FF",
	 "",
	 {},
	 "Device 00:00:5E:00:53:22 Pad\n",
	 ""},
	{"address absent and no name match",
	 "Pad",
	 "00:00:5E:00:53:FF",
	 "",
	 {},
	 "Device 00:00:5E:00:53:23 Other\n",
	 ""},
	{"address match later beats an earlier name match",
	 "Pad",
	 "00:00:5E:00:53:25",
	 "",
	 {},
	 "Device 00:00:5E:00:53:24 Pad\nDevice 00:00:5E:00:53:25 Other\n",
	 "00:00:5E:00:53:25"},
	{"on the Bluetooth bus without an address: by its name",
	 "Pad",
	 "",
	 "/dev/hidraw6",
	 {{"hidraw/hidraw6/device/uevent", "HID_ID=0005:0000057E:00002009\nHID_UNIQ=\n"}},
	 "Device 00:00:5E:00:53:27 Pad\n",
	 "00:00:5E:00:53:27"},
	{"a USB pad with its Bluetooth address: by the address",
	 "PS4 Controller",
	 "",
	 "/dev/hidraw7",
	 {{"hidraw/hidraw7/device/uevent", "HID_ID=0003:0000054C:000009CC\n"
					   "HID_UNIQ=00:00:5e:00:53:28\n"}},
	 "Device 00:00:5E:00:53:29 PS4 Controller\nDevice 00:00:5E:00:53:28 Wireless Controller\n",
	 "00:00:5E:00:53:28"},
	{"PS3 rule still applies without an address",
	 "PS3 Controller",
	 "",
	 "",
	 {},
	 "Device 00:00:5E:00:53:26 Sony PLAYSTATION(R)3 Controller\n",
	 "00:00:5E:00:53:26"},
};

} // namespace

// All cases in one program run; fixture files are rewritten before each press.
TEST(Address, Cases)
{
	FakeTool tool;
	TempDir sysfs;
	auto env = tool.env();
	// Has to be in the environment before Padquell is constructed, since the list is handed over
	// there.
	env.push_back("PADQUELL_TEST_SYSFS=" + sysfs.path);
	Padquell p({.env = env});
	// Number of the pad in the commands below. It goes up by one per attach and is not reused
	// after a detach, so the third case talks about pad 2.
	int k = 0;
	for (const AddressCase &c : ADDRESS_CASES) {
		SCOPED_TRACE(c.what);
		tool.set_listing(c.listing);
		for (const SysfsFile &f : c.sysfs) {
			std::string path = sysfs.path + "/sys/class/" + f.path;
			std::filesystem::create_directories(
				std::filesystem::path(path).parent_path());
			write_file(path, f.text);
		}
		// The tool's record grows over the whole run, so its length is noted before the attach and
		// only later calls are compared.
		size_t calls_before = tool.calls().size();
		p.attach(c.pad);
		// An empty serial or path is not sent at all, which leaves the pad without one. Both must
		// arrive before the press, which sets off the lookup.
		if (*c.serial != '\0')
			p.send("serial " + std::to_string(k) + " " + c.serial);
		if (*c.path != '\0')
			p.send("path " + std::to_string(k) + " " + c.path);
		p.press_combination(k);
		p.send("detach " + std::to_string(k++));
		// The program is still running when the calls are compared, so the loop synchronises with
		// it first. The other tests read the calls after stop().
		p.sync();

		EXPECT_EQ(tool.calls_since(calls_before), lookup_calls(c.mac));
	}
	EXPECT_EQ(p.stop(), 0);
}

TEST(Address, PadWithoutNameIsFoundByAddress)
{
	FakeTool tool;
	tool.set_listing(TWINS);
	Padquell p({.env = tool.env()});
	// No serial-to-name help is possible here: with an empty name, only the address can pick one
	// of the twins.
	p.attach("", "attach-nameless");
	p.send("serial 0 00-00-5E-00-53-11");
	p.press_combination(0);
	EXPECT_EQ(p.stop(), 0);
	// The whole record is compared, so one listing followed by one disconnect is required, and a
	// repeated call would fail the test.
	EXPECT_EQ(tool.calls(), (std::vector<std::string>{"2 [devices] [Connected]",
							  "2 [disconnect] [00:00:5E:00:53:11]"}));
	EXPECT_EQ(p.out(), std::string(BANNER) +
				   "Controller connected: Unknown\n"
				   "\nPS/Home + North detected\n"
				   "Controller: Unknown\n"
				   "Bluetooth MAC: 00:00:5E:00:53:11\n"
				   "Disconnecting Bluetooth device 00:00:5E:00:53:11\n");
	EXPECT_EQ(p.err(), "");
}

// A pad on another bus with no address of its own is not looked up: a
// Bluetooth pad of the same name may well be another player's.
TEST(Address, WiredPadWithoutAddressIsNeverLookedUp)
{
	// The bus is told in two ways: by the first field of HID_ID for the hidraw node, and by the
	// id/bustype file for the event node. Both say 0003, which is USB, and both leave the address
	// empty. The first row needs one file, so a null path fills its second place.
	const SysfsFile cases[][2] = {
		{{"hidraw/hidraw8/device/uevent", "HID_ID=0003:0000045E:0000028E\nHID_UNIQ=\n"},
		 {nullptr, nullptr}},
		{{"input/event10/device/uniq", "\n"},
		 {"input/event10/device/id/bustype", "0003\n"}},
	};
	// In the same order as the rows above; the index is also the pad's number.
	const char *const paths[] = {"/dev/hidraw8", "/dev/input/event10"};
	FakeTool tool;
	tool.set_listing("Device 00:00:5E:00:53:30 Pad\n");
	TempDir sysfs;
	auto env = tool.env();
	env.push_back("PADQUELL_TEST_SYSFS=" + sysfs.path);
	for (const auto &files : cases) {
		for (const SysfsFile &f : files) {
			// The filler must be skipped before its path is joined to a string, as appending a
			// null pointer is undefined.
			if (f.path == nullptr)
				continue;
			std::string path = sysfs.path + "/sys/class/" + f.path;
			std::filesystem::create_directories(
				std::filesystem::path(path).parent_path());
			write_file(path, f.text);
		}
	}
	Padquell p({.env = env});
	// Neither pad is detached, so the two are numbered 0 and 1 in order of attaching.
	for (int k = 0; k < 2; k++) {
		p.attach("Pad");
		p.send("path " + std::to_string(k) + " " + paths[k]);
		p.press_combination(k);
	}
	EXPECT_EQ(p.stop(), 0);
	// Not even the listing may be requested. It does hold a device named Pad, so a lookup by name
	// would have found something to disconnect.
	EXPECT_EQ(tool.calls(), std::vector<std::string>{});
	EXPECT_EQ(
		p.out(),
		std::string(BANNER) +
			"Controller connected: Pad\n\nPS/Home + North detected\nController: Pad\n"
			"Controller connected: Pad\n\nPS/Home + North detected\nController: Pad\n");
	EXPECT_EQ(p.err(), "Controller \"Pad\" is not connected over Bluetooth.\n"
			   "Controller \"Pad\" is not connected over Bluetooth.\n");
}
