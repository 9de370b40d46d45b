// watch_test.cpp - the controller table, startup, event loop and shutdown.
// SPDX-License-Identifier: MIT

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

std::string connected(const std::string &name)
{
	return "Controller connected: " + name + "\n";
}

// Every line of text is line, and there is at least one.
void expect_only_lines(const std::string &text, const std::string &line)
{
	auto lines = lines_of(text);
	EXPECT_FALSE(lines.empty()) << "expected \"" << line << "\"";
	for (const std::string &l : lines)
		EXPECT_EQ(l, line);
}

std::string closed(unsigned id)
{
	return "closed " + std::to_string(id);
}

// The program ended with every handle it opened closed.
void expect_all_closed(Padquell &p)
{
	EXPECT_EQ(p.await_reply("quit"), "quit open=0");
}

} // namespace

TEST(Startup, BannerOnlyWithNoPads)
{
	Padquell p;
	p.sync();
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), BANNER);
	EXPECT_EQ(p.err(), "");
	expect_all_closed(p);
}

TEST(Startup, PadsPresentAtStartAreAnnouncedOnceEach)
{
	Padquell p({.start_pads = {"Alpha Pad", "Beta Pad"}});
	p.sync();
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), std::string(BANNER) + connected("Alpha Pad") + connected("Beta Pad"));
	EXPECT_EQ(p.err(), "");
	EXPECT_EQ(p.replies("closed").size(), 2u);
	expect_all_closed(p);
}

TEST(Startup, SdlFailureEndsWithStatusOne)
{
	Padquell p({.env = {"PADQUELL_TEST_INIT_ERROR=No gamepad support here"}});
	EXPECT_EQ(p.wait_exit(), 1);
	EXPECT_EQ(p.out(), "");
	EXPECT_EQ(p.err(), "SDL_Init failed: No gamepad support here\n");
}

TEST(Table, HotPlugAddsAndForgetsPads)
{
	Padquell p;
	unsigned first = p.attach("First");
	unsigned second = p.attach("Second");
	p.send("detach 0");
	p.sync();
	EXPECT_EQ(p.replies("closed"), std::vector<std::string>{closed(first)});
	unsigned third = p.attach("Third");
	p.send("detach 2");
	p.sync();
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), std::string(BANNER) + connected("First") + connected("Second") +
				   connected("Third"));
	EXPECT_EQ(p.err(), "");
	// Second was still in the table at shutdown.
	EXPECT_EQ(p.replies("closed"),
		  (std::vector<std::string>{closed(first), closed(third), closed(second)}));
	expect_all_closed(p);
}

TEST(Table, OpenFailureIsReportedAndLeavesTheTableAlone)
{
	Padquell p;
	unsigned id = p.attach("Broken", "attach-unopenable");
	unsigned working = p.attach("Working");
	// Its removal event finds no slot.
	p.send("detach 0");
	p.sync();
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), std::string(BANNER) + connected("Working"));
	expect_only_lines(p.err(), "SDL_OpenGamepad failed: Injected open failure for " +
					   std::to_string(id));
	EXPECT_EQ(p.replies("closed"), std::vector<std::string>{closed(working)});
	expect_all_closed(p);
}

// SDL goes on listing a pad whose open failed where only its node would not
// open, and sends no second added event for it.
TEST(Table, PadWhoseOpenFailsAtFirstIsTakenInWithoutAnotherEvent)
{
	Padquell p;
	unsigned id = p.attach("Late Opener", "attach-unopenable-for 50");
	auto sent = std::chrono::steady_clock::now();
	while (p.out().find(connected("Late Opener")) == std::string::npos &&
	       std::chrono::steady_clock::now() - sent < 2s)
		p.pump(20ms);
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), std::string(BANNER) + connected("Late Opener"));
	EXPECT_EQ(p.err(),
		  "SDL_OpenGamepad failed: Injected open failure for " + std::to_string(id) + "\n");
	EXPECT_EQ(p.replies("closed"), std::vector<std::string>{closed(id)});
	expect_all_closed(p);
}

// Retried in turns, two pads whose opens keep failing are each told once.
TEST(Table, EachPadsOpenFailureIsToldOnce)
{
	Padquell p;
	unsigned first = p.attach("Broken One", "attach-unopenable");
	unsigned second = p.attach("Broken Two", "attach-unopenable");
	// The retries are over in about 3 s.
	auto sent = std::chrono::steady_clock::now();
	while (std::chrono::steady_clock::now() - sent < 4s)
		p.pump(50ms);
	EXPECT_GE(p.replies("open-failed").size(), 6u);
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err(), "SDL_OpenGamepad failed: Injected open failure for " +
				   std::to_string(first) +
				   "\nSDL_OpenGamepad failed: Injected open failure for " +
				   std::to_string(second) + "\n");
}

TEST(Table, PadWithoutNameIsShownAsUnknown)
{
	Padquell p;
	p.attach("", "attach-nameless");
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), std::string(BANNER) + connected("Unknown"));
}

TEST(Table, ThirtyThirdPadWaitsForAFreeSlot)
{
	Padquell p;
	std::string expected = BANNER;
	for (int i = 0; i < 32; i++) {
		std::string name = "Pad " + std::to_string(i);
		p.send("attach " + name);
		expected += connected(name);
	}
	p.sync();
	EXPECT_EQ(p.err(), "");
	unsigned refused = p.attach("Pad 32");
	EXPECT_EQ(p.err(), "Controller limit reached.\n");
	EXPECT_EQ(p.out(), expected);
	// The slot that frees takes it in.
	p.send("detach 5");
	p.sync();
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), expected + connected("Pad 32"));
	EXPECT_EQ(p.err(), "Controller limit reached.\n");
	auto closes = p.replies("closed");
	EXPECT_EQ(closes.size(), 33u);
	EXPECT_EQ(std::count(closes.begin(), closes.end(), closed(refused)), 1);
	expect_all_closed(p);
}

TEST(Table, FortyPadsOneAfterAnotherNeverFillTheTable)
{
	Padquell p;
	std::string expected = BANNER;
	for (int i = 0; i < 40; i++) {
		std::string name = "Pad " + std::to_string(i);
		p.attach(name);
		p.send("detach " + std::to_string(i));
		expected += connected(name);
	}
	p.sync();
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), expected);
	EXPECT_EQ(p.err(), "");
	EXPECT_EQ(p.replies("closed").size(), 40u);
	expect_all_closed(p);
}

TEST(Loop, OtherEventsChangeNothing)
{
	Padquell p;
	p.attach("Pad");
	// Quit, a joystick-added and a user event.
	for (const char *type : {"0x100", "0x600", "0x8000"})
		p.send(std::string("push ") + type);
	p.sync();
	p.pump(100ms);
	EXPECT_EQ(waitpid(p.pid(), nullptr, WNOHANG), 0) << "padquell ended on its own";
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), std::string(BANNER) + connected("Pad"));
	EXPECT_EQ(p.err(), "");
}

class Stop : public testing::TestWithParam<int> {};

TEST_P(Stop, SignalEndsTheRunPromptlyWithHandlesClosed)
{
	Padquell p({.start_pads = {"Alpha"}});
	p.attach("Beta");
	auto sent = std::chrono::steady_clock::now();
	p.signal(GetParam());
	// A second one before the loop notices changes nothing.
	p.signal(GetParam());
	EXPECT_EQ(p.wait_exit(), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
	EXPECT_EQ(p.replies("closed").size(), 2u);
	expect_all_closed(p);
	EXPECT_EQ(p.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop, testing::Values(SIGINT, SIGTERM),
			 [](const testing::TestParamInfo<int> &info) {
				 return std::string(sigabbrev_np(info.param));
			 });

// ---- the loop's two paces: every 5 ms while a pad is open, else slowly

namespace {

// Each sleep ends in one voluntary switch; preemption on a busy machine
// counts among the others and is left out.
long wake_ups(pid_t pid)
{
	std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	const char *key = "\nvoluntary_ctxt_switches:";
	size_t at = status.find(key);
	return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(key));
}

// Collects the program's output for the whole of the window: one pump
// returns at the first line.
void pump_for(Padquell &p, std::chrono::milliseconds window)
{
	auto end = std::chrono::steady_clock::now() + window;
	for (auto now = std::chrono::steady_clock::now(); now < end;
	     now = std::chrono::steady_clock::now())
		p.pump(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
}

double wake_ups_per_second(Padquell &p, std::chrono::milliseconds window)
{
	pump_for(p, 500ms); // past what the last command set off
	long before = wake_ups(p.pid());
	auto start = std::chrono::steady_clock::now();
	pump_for(p, window);
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	return static_cast<double>(wake_ups(p.pid()) - before) / took.count();
}

// Attaches a pad and returns how long the program took to take it in,
// counted from the moment the command was sent.
std::chrono::milliseconds time_to_take_in(Padquell &p, const std::string &name)
{
	auto sent = std::chrono::steady_clock::now();
	p.send("attach " + name);
	p.sync();
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - sent);
}

} // namespace

TEST(Idle, WakesRarelyWithNoPadAndEvery5msWithOne)
{
	Padquell p;
	p.sync();
	EXPECT_LE(wake_ups_per_second(p, 2s), 6.0);
	p.attach("Busy Pad");
	EXPECT_GE(wake_ups_per_second(p, 1s), 100.0);
	p.send("detach 0");
	p.sync();
	EXPECT_LE(wake_ups_per_second(p, 2s), 6.0);
	EXPECT_EQ(p.stop(), 0);
	expect_all_closed(p);
}

TEST(Idle, OpenThatKeepsFailingIsRetriedAFewTimesAtTheIdlePace)
{
	Padquell p;
	unsigned id = p.attach("Broken", "attach-unopenable");
	EXPECT_LE(wake_ups_per_second(p, 4s), 6.0);
	size_t tries = p.replies("open-failed").size();
	// Both added events SDL queues for a virtual pad, and the retries.
	EXPECT_GE(tries, 3u);
	EXPECT_LE(tries, 7u);
	pump_for(p, 1500ms);
	EXPECT_EQ(p.replies("open-failed").size(), tries) << "the retries did not end";
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.out(), BANNER);
	EXPECT_EQ(p.err(),
		  "SDL_OpenGamepad failed: Injected open failure for " + std::to_string(id) + "\n");
	expect_all_closed(p);
}

TEST(Idle, PadsAttachedWhileIdleAreTakenInQuicklyAndWork)
{
	FakeTool tool;
	tool.set_listing("Device 00:00:5E:00:53:01 Late Pad\n");
	Padquell p({.start_pads = {"Early Pad"}, .env = tool.env()});
	p.sync();
	// The pad present at start goes; the table is empty again.
	p.send("detach 0");
	p.sync();
	for (int round = 0; round < 3; round++) {
		p.pump(std::chrono::milliseconds(100 + 60 * round));
		EXPECT_LT(time_to_take_in(p, "Late Pad"), 300ms) << "round " << round;
		int k = round + 1;
		p.press_combination(k);
		p.send("detach " + std::to_string(k));
		p.sync();
	}
	EXPECT_EQ(p.stop(), 0);
	std::vector<std::string> expected_calls;
	std::string expected_out = std::string(BANNER) + connected("Early Pad");
	for (int round = 0; round < 3; round++) {
		for (const std::string &call : lookup_calls("00:00:5E:00:53:01"))
			expected_calls.push_back(call);
		expected_out += connected("Late Pad") +
				"\nPS/Home + North detected\nController: Late Pad\n"
				"Bluetooth MAC: 00:00:5E:00:53:01\n"
				"Disconnecting Bluetooth device 00:00:5E:00:53:01\n";
	}
	EXPECT_EQ(tool.calls(), expected_calls);
	EXPECT_EQ(p.out(), expected_out);
	EXPECT_EQ(p.err(), "");
	expect_all_closed(p);
}

class IdleStop : public testing::TestWithParam<int> {};

TEST_P(IdleStop, SigtermDuringTheIdleSleepEndsTheRunAtOnce)
{
	Padquell p;
	p.sync();
	// Somewhere into the idle sleep that follows the drain.
	p.pump(std::chrono::milliseconds(GetParam()));
	auto sent = std::chrono::steady_clock::now();
	p.signal(SIGTERM);
	EXPECT_EQ(p.wait_exit(), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - sent, 300ms);
	EXPECT_EQ(p.out(), BANNER);
	EXPECT_EQ(p.err(), "");
	expect_all_closed(p);
}

INSTANTIATE_TEST_SUITE_P(Offsets, IdleStop, testing::Values(10, 120, 230));
