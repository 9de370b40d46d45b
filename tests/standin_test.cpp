// standin_test.cpp - the real bluetoothctl, and the program's own calls to
// bluez, over a private bus to a scripted Bluetooth service.
// SPDX-License-Identifier: MIT

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:03 hci0"});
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
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:04 hci0"});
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
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:03 hci0"});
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
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:32 hci0"});
	press_and_wait(p, 1, 5s);
	EXPECT_EQ(bus.disconnects(),
		  (std::vector<std::string>{"disconnect 00:00:5E:00:53:32 hci0",
					    "disconnect 00:00:5E:00:53:31 hci0"}));
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(), "");
}

// Two adapters: bluetoothctl lists the default one's (hci0) devices only, so
// a pad on hci1 is found through the program's own calls to bluez. The
// namesakes on hci0 are other players' pads, under the name that a
// DualShock 4 announces and under SDL's name for it.
const std::string TWO_ADAPTERS = "00:00:5E:00:53:41\tWireless Controller\t1\thci0\n"
				 "00:00:5E:00:53:42\tPS4 Controller\t1\thci0\n"
				 "00:00:5E:00:53:43\tWireless Controller\t0\thci0\n"
				 "00:00:5E:00:53:43\tWireless Controller\t1\thci1\n"
				 "00:00:5e:00:53:44\tWireless Controller\t1\thci0\n"
				 "00:00:5E:00:53:45\tWireless Controller\t0\thci1\n";

struct AdapterCase {
	const char *what;
	const char *serial;
	std::string out;        // after "Controller: PS4 Controller"
	std::string disconnect; // the service's log line, or ""
};

const AdapterCase ADAPTER_CASES[] = {
	// Bonded to both adapters, connected on hci1.
	{"the pad on the second adapter, namesakes on the default one", "00-00-5e-00-53-43",
	 "Bluetooth MAC: 00:00:5E:00:53:43\nDisconnecting Bluetooth device 00:00:5E:00:53:43\n",
	 "disconnect 00:00:5E:00:53:43 hci1"},
	// bluetoothctl's listing gives the address as the service does: the
	// lower-case one shows that the listing found it.
	{"the pad on the default adapter, through bluetoothctl", "00:00:5E:00:53:44",
	 "Bluetooth MAC: 00:00:5e:00:53:44\nDisconnecting Bluetooth device 00:00:5e:00:53:44\n",
	 "disconnect 00:00:5e:00:53:44 hci0"},
	{"the pad's address on no adapter", "00:00:5E:00:53:4F", "", ""},
	{"the pad's address known on the second adapter but not connected", "00:00:5E:00:53:45", "",
	 ""},
};

TEST(TwoAdapters, OnlyThePadsOwnAddressIsDisconnectedWhereverItIsConnected)
{
	PrivateBus bus;
	bus.start_service(TWO_ADAPTERS);
	Padquell p({.env = {bus.env()}});
	std::string expected_out = BANNER, expected_err;
	std::vector<std::string> expected_log;
	int k = 0;
	for (const AdapterCase &c : ADAPTER_CASES) {
		SCOPED_TRACE(c.what);
		p.attach("PS4 Controller");
		p.send("serial " + std::to_string(k) + " " + c.serial);
		press_and_wait(p, k, 5s);
		p.send("detach " + std::to_string(k++));
		p.sync();
		expected_out += "Controller connected: PS4 Controller\n"
				"\nPS/Home + North detected\n"
				"Controller: PS4 Controller\n" +
				c.out;
		if (c.disconnect.empty())
			expected_err += no_match("PS4 Controller");
		else
			expected_log.push_back(c.disconnect);
		EXPECT_EQ(bus.disconnects(), expected_log);
	}
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), expected_out);
	EXPECT_EQ(p.err(), expected_err);
}

// The service stopped in its tracks: bluetoothctl's listing waits, and the
// lookup as a whole, the program's own calls included, ends within the same
// 10 seconds. Running again, the service has the pad disconnected.
TEST(TwoAdapters, AServiceThatDoesNotAnswerCostsTheLookupTenSeconds)
{
	PrivateBus bus;
	bus.start_service(TWO_ADAPTERS);
	Padquell p({.env = {bus.env()}});
	p.attach("PS4 Controller");
	p.send("serial 0 00-00-5e-00-53-43");
	kill(bus.service, SIGSTOP);
	auto held = press_and_wait(p, 0, 15s);
	kill(bus.service, SIGCONT);
	EXPECT_GE(held, 9500ms);
	EXPECT_LT(held, 12s);
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{});
	release_north(p, 0);
	press_and_wait(p, 0, 5s);
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:43 hci1"});
	EXPECT_EQ(p.stop(), 0);
	// The listing's wait took it all: the look on the bus was not taken.
	EXPECT_EQ(p.err(), "The request for \"PS4 Controller\" ran out of time before its "
			   "Bluetooth device was found.\n");
}

TEST(TwoAdapters, ADisconnectThatIsNeverAnsweredHoldsTheProgramTenSeconds)
{
	PrivateBus bus;
	bus.start_service("00:00:5E:00:53:46\tWireless Controller\thang\thci1\n");
	Padquell p({.env = {bus.env()}});
	p.attach("PS4 Controller");
	p.send("serial 0 00:00:5E:00:53:46");
	auto held = press_and_wait(p, 0, 15s);
	EXPECT_GE(held, 9500ms);
	EXPECT_LT(held, 12s);
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{"disconnect 00:00:5E:00:53:46 hci1"});
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), std::string(BANNER) +
				   "Controller connected: PS4 Controller\n"
				   "\nPS/Home + North detected\n"
				   "Controller: PS4 Controller\n"
				   "Bluetooth MAC: 00:00:5E:00:53:46\n"
				   "Disconnecting Bluetooth device 00:00:5E:00:53:46\n");
	EXPECT_EQ(p.err(), "Could not disconnect Bluetooth device 00:00:5E:00:53:46: bluez did not "
			   "answer within 10 seconds.\n");
}

// bluez refuses: through bluetoothctl on the default adapter, and through the
// program's own call on the second one. Either way one line says so.
TEST(TwoAdapters, ADisconnectThatBluezRefusesIsReported)
{
	PrivateBus bus;
	bus.start_service("00:00:5E:00:53:49\tWireless Controller\tfail\thci0\n"
			  "00:00:5E:00:53:4A\tWireless Controller\tfail\thci1\n");
	Padquell p({.env = {bus.env()}});
	p.attach("PS4 Controller");
	p.attach("PS4 Controller");
	p.send("serial 0 00:00:5E:00:53:49");
	p.send("serial 1 00:00:5E:00:53:4A");
	press_and_wait(p, 0, 15s);
	press_and_wait(p, 1, 15s);
	EXPECT_EQ(bus.disconnects(),
		  (std::vector<std::string>{"disconnect 00:00:5E:00:53:49 hci0",
					    "disconnect 00:00:5E:00:53:4A hci1"}));
	EXPECT_EQ(p.stop(), 0);
	std::vector<std::string> err = lines_of(p.err());
	ASSERT_EQ(err.size(), 2u) << p.err();
	EXPECT_EQ(err[0],
		  "Could not disconnect Bluetooth device 00:00:5E:00:53:49: bluetoothctl "
		  "exited with status 1 (\"Failed to disconnect: org.bluez.Error.Failed\").");
	EXPECT_EQ(err[1], "Could not disconnect Bluetooth device 00:00:5E:00:53:4A: bluez answered "
			  "org.bluez.Error.Failed.");
}

// A bus socket that takes connections and never says a word: the pad's
// address is missing from the (scripted) listing, so the program asks the
// bus, and gives up when the lookup's 10 seconds are over.
TEST(TwoAdapters, ABusThatNeverAnswersCostsTheLookupTenSeconds)
{
	FakeTool tool;
	tool.set_listing("Device 00:00:5E:00:53:47 PS4 Controller\n");
	sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	std::string socket_path = tool.file("silent-bus");
	snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
	int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	ASSERT_EQ(listen(listener, 8), 0);
	auto env = tool.env();
	env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket_path);
	Padquell p({.env = env});
	p.attach("PS4 Controller");
	p.send("serial 0 00:00:5E:00:53:48");
	auto held = press_and_wait(p, 0, 15s);
	EXPECT_GE(held, 9500ms);
	EXPECT_LT(held, 12s);
	EXPECT_EQ(tool.calls(), lookup_calls(""));
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(), no_match("PS4 Controller"));
	close(listener);
}

// SIGTERM while the program's own calls wait, on a bus that never answers
// the connection and on a Disconnect that bluez never answers: the program
// ends within a second.
TEST(TwoAdapters, AStopSignalEndsABusWaitAtOnce)
{
	for (const char *what : {"socket", "disconnect"}) {
		SCOPED_TRACE(what);
		FakeTool tool;
		PrivateBus bus;
		int listener = -1;
		std::vector<std::string> env = {bus.env()};
		if (std::string(what) == "socket") {
			tool.set_listing("");
			sockaddr_un address = {};
			address.sun_family = AF_UNIX;
			std::string socket_path = tool.file("silent-bus");
			snprintf(address.sun_path, sizeof address.sun_path, "%s",
				 socket_path.c_str());
			listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
			ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address),
				       sizeof address),
				  0);
			ASSERT_EQ(listen(listener, 8), 0);
			env = tool.env();
			env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket_path);
		} else {
			bus.start_service("00:00:5E:00:53:4B\tWireless Controller\thang\thci1\n");
		}
		Padquell p({.env = env});
		p.attach("PS4 Controller");
		// The start's own look at the bus is over by now, and its
		// connection is not the one to wait for.
		for (pollfd pfd = {listener, POLLIN, 0}; listener >= 0 && poll(&pfd, 1, 0) == 1;)
			close(accept(listener, nullptr, nullptr));
		p.send("serial 0 00:00:5E:00:53:4B");
		p.send("down 0 5");
		p.send("down 0 3");
		auto waited = std::chrono::steady_clock::now();
		if (listener >= 0) {
			// The listing is over once the program's own connect is queued.
			pollfd pfd = {listener, POLLIN, 0};
			ASSERT_EQ(poll(&pfd, 1, 5000), 1);
		} else {
			while (bus.disconnects().empty() &&
			       std::chrono::steady_clock::now() - waited < 5s)
				p.pump(10ms);
			ASSERT_EQ(bus.disconnects().size(), 1u);
		}
		p.pump(100ms);
		auto sent = std::chrono::steady_clock::now();
		p.signal(SIGTERM);
		EXPECT_EQ(p.wait_exit(15s), 0);
		EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
		EXPECT_EQ(p.err(), "");
		if (listener >= 0)
			close(listener);
	}
}

// An error that bluez answers to Introspect is no list of adapters, whatever
// its text holds.
TEST(TwoAdapters, AnErrorForIntrospectIsNoListOfAdapters)
{
	PrivateBus bus;
	bus.start_service("00:00:5E:00:53:4C\tWireless Controller\t1\thci1\n",
			  {"BLUEZ_STANDIN_INTROSPECT_ERROR=1"});
	Padquell p({.env = {bus.env()}});
	p.attach("PS4 Controller");
	p.send("serial 0 00:00:5E:00:53:4C");
	press_and_wait(p, 0, 15s);
	EXPECT_EQ(bus.disconnects(), std::vector<std::string>{});
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(), no_match("PS4 Controller"));
}

// The bus goes while bluez has not answered the Disconnect: sd-bus then
// answers the call itself, which is not bluez's answer.
TEST(TwoAdapters, ABusThatGoesDuringTheDisconnectIsSaidSo)
{
	PrivateBus bus;
	bus.start_service("00:00:5E:00:53:4D\tWireless Controller\thang\thci1\n");
	Padquell p({.env = {bus.env()}});
	p.attach("PS4 Controller");
	p.send("serial 0 00:00:5E:00:53:4D");
	p.send("down 0 5");
	p.send("down 0 3");
	auto waited = std::chrono::steady_clock::now();
	while (bus.disconnects().empty() && std::chrono::steady_clock::now() - waited < 5s)
		p.pump(10ms);
	ASSERT_EQ(bus.disconnects().size(), 1u);
	auto dropped = std::chrono::steady_clock::now();
	kill(bus.daemon, SIGKILL);
	p.send("sync");
	p.await_reply("synced", 15s);
	EXPECT_LT(std::chrono::steady_clock::now() - dropped, 3s);
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(),
		  "Could not disconnect Bluetooth device 00:00:5E:00:53:4D: the connection "
		  "to the system bus was lost.\n");
}

// bluez before 5.65 refuses "devices Connected": a pad known by its name
// alone is looked up through the bus, among what the default adapter
// (hci0) holds connected. Its namesake on hci1 is another player's.
TEST(OlderBluez, APadsNameIsLookedUpThroughTheBusOnTheDefaultAdapter)
{
	FakeTool tool;
	tool.set_flag("bluez-5.64");
	PrivateBus bus;
	bus.start_service("00:00:5E:00:53:61\tPS5 Controller\t0\thci0\n"
			  "00:00:5E:00:53:63\tPS5 Controller\t1\thci1\n"
			  "00:00:5E:00:53:62\tPS5 Controller\t1\thci0\n"
			  "00:00:5E:00:53:64\tSony PLAYSTATION(R)3 Controller\t1\thci0\n");
	std::vector<std::string> env = tool.env();
	env.push_back(bus.env());
	Padquell p({.env = env});
	p.attach("PS5 Controller");
	p.attach("PS3 Controller");
	p.attach("Xbox Wireless Controller");
	for (int k = 0; k < 3; k++)
		press_and_wait(p, k, 15s);
	EXPECT_EQ(bus.disconnects(),
		  (std::vector<std::string>{"disconnect 00:00:5E:00:53:62 hci0",
					    "disconnect 00:00:5E:00:53:64 hci0"}));
	EXPECT_EQ(tool.calls(), std::vector<std::string>(3, "2 [devices] [Connected]"));
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), std::string(BANNER) +
				   "Controller connected: PS5 Controller\n"
				   "Controller connected: PS3 Controller\n"
				   "Controller connected: Xbox Wireless Controller\n"
				   "\nPS/Home + North detected\n"
				   "Controller: PS5 Controller\n"
				   "Bluetooth MAC: 00:00:5E:00:53:62\n"
				   "Disconnecting Bluetooth device 00:00:5E:00:53:62\n"
				   "\nPS/Home + North detected\n"
				   "Controller: PS3 Controller\n"
				   "Bluetooth MAC: 00:00:5E:00:53:64\n"
				   "Disconnecting Bluetooth device 00:00:5E:00:53:64\n"
				   "\nPS/Home + North detected\n"
				   "Controller: Xbox Wireless Controller\n");
	EXPECT_EQ(p.err(), no_match("Xbox Wireless Controller"));
}
