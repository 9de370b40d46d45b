// standin_test.cpp - the real bluetoothctl, talking over a private bus to a
// scripted Bluetooth service.
// SPDX-License-Identifier: MIT

#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

const std::string DEVICES = "00:00:5E:00:53:01\tWireless Controller\t1\n"
			    "00:00:5E:00:53:02\tPS5 Controller\t0\n"
			    "00:00:5E:00:53:03\tPS5 Controller\t1\n"
			    "00:00:5E:00:53:04\tSony PLAYSTATION(R)3 Controller\t1\n";

// Holds Guide and North on pad k until the request has run; returns how
// long that took.
std::chrono::steady_clock::duration press_and_wait(Padquell &p, int k,
						   std::chrono::milliseconds timeout)
{
	auto pressed = std::chrono::steady_clock::now();
	p.send("down " + std::to_string(k) + " 5");
	p.send("down " + std::to_string(k) + " 3");
	p.send("sync");
	p.await_reply("synced", timeout);
	return std::chrono::steady_clock::now() - pressed;
}

void release_north(Padquell &p, int k)
{
	p.send("up " + std::to_string(k) + " 3");
	p.sync();
}

} // namespace

TEST(RealTool, DisconnectsThePressedPadsDeviceOncePerHold)
{
	PrivateBus bus;
	bus.start_service(DEVICES);
	Padquell p({.env = {bus.env()}});
	p.attach("Wireless Controller");
	p.attach("PS5 Controller");
	press_and_wait(p, 1, 5s);
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:03"});
	// Still held: nothing more. Pressed again: the device is gone from the
	// connected list.
	p.send("down 1 0");
	p.sync();
	release_north(p, 1);
	press_and_wait(p, 1, 5s);
	EXPECT_EQ(bus.disconnects().size(), 1u);
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), std::string(BANNER) +
				   "Controller connected: Wireless Controller\n"
				   "Controller connected: PS5 Controller\n"
				   "\nPS/Home + North detected\n"
				   "Controller: PS5 Controller\n"
				   "Bluetooth MAC: 00:00:5E:00:53:03\n"
				   "Disconnecting Bluetooth device 00:00:5E:00:53:03\n"
				   "\nPS/Home + North detected\n"
				   "Controller: PS5 Controller\n");
	EXPECT_EQ(p.err(), no_match("PS5 Controller"));
}

TEST(RealTool, PS3RuleAndANameThatMatchesNothing)
{
	PrivateBus bus;
	bus.start_service(DEVICES);
	Padquell p({.env = {bus.env()}});
	p.attach("Xbox Series X Controller");
	p.attach("PS3 Controller");
	press_and_wait(p, 0, 5s);
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{});
	press_and_wait(p, 1, 5s);
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:04"});
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(), no_match("Xbox Series X Controller"));
}

// The bus runs but the service does not: bluetoothctl would wait forever.
TEST(RealTool, ServiceDownCostsTenSecondsAndThenTheProgramGoesOn)
{
	PrivateBus bus;
	Padquell p({.env = {bus.env()}});
	p.attach("PS5 Controller");
	auto held = press_and_wait(p, 0, 15s);
	EXPECT_GE(held, 9500ms);
	EXPECT_LT(held, 12s);
	EXPECT_EQ(children_of(p.pid()), (std::vector<std::pair<pid_t, char>>{}));

	bus.start_service(DEVICES);
	release_north(p, 0);
	press_and_wait(p, 0, 5s);
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:03"});
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(), no_match("PS5 Controller"));
}

TEST(RealTool, NoBusAtTheAddressIsANoMatch)
{
	TempDir nowhere;
	Padquell p({.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + nowhere.path + "/bus"}});
	p.attach("PS5 Controller");
	EXPECT_LT(press_and_wait(p, 0, 5s), 3s);
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(), no_match("PS5 Controller"));
}

TEST(RealTool, TwinPadsAreToldApartByTheSerial)
{
	PrivateBus bus;
	bus.start_service("00:00:5E:00:53:31\tWireless Controller\t1\n"
			  "00:00:5E:00:53:32\tWireless Controller\t1\n");
	Padquell p({.env = {bus.env()}});
	p.attach("PS4 Controller");
	p.attach("PS4 Controller");
	p.send("serial 0 00-00-5e-00-53-32");
	p.send("serial 1 00-00-5e-00-53-31");
	press_and_wait(p, 0, 5s);
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:32"});
	press_and_wait(p, 1, 5s);
	EXPECT_EQ(bus.disconnects(), (std::vector<std::string>{"disconnect 00:00:5E:00:53:32",
							       "disconnect 00:00:5E:00:53:31"}));
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(), "");
}
