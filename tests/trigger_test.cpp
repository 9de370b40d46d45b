// trigger_test.cpp - the Guide + North hold combination.
// SPDX-License-Identifier: MIT

#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

constexpr int GUIDE = 5;
constexpr int NORTH = 3;
constexpr int SOUTH = 0;

// Each test pad's name matches one listed device, so that every request
// shows as one listing and one disconnect call of the fake tool.
class Trigger : public testing::Test {
      protected:
	void SetUp() override
	{
		tool.set_listing("Device 00:00:5E:00:53:01 Pad A\n"
				 "Device 00:00:5E:00:53:02 Pad B\n");
	}

	// Applies the button events and returns how many requests have run.
	size_t after(const std::vector<std::string> &commands)
	{
		for (const std::string &c : commands)
			p.send(c);
		p.sync();
		return requests();
	}

	size_t requests() const
	{
		size_t n = 0;
		for (const std::string &call : tool.calls())
			n += call == "2 [devices] [Connected]";
		return n;
	}

	static std::string down(int k, int b)
	{
		return "down " + std::to_string(k) + " " + std::to_string(b);
	}
	static std::string up(int k, int b)
	{
		return "up " + std::to_string(k) + " " + std::to_string(b);
	}

	FakeTool tool;
	Padquell p{{.env = tool.env()}};
};

} // namespace

TEST_F(Trigger, EitherOrderFiresOnceAtTheSecondPress)
{
	p.attach("Pad A");
	p.attach("Pad B");
	EXPECT_EQ(after({down(0, GUIDE)}), 0u);
	EXPECT_EQ(after({down(0, NORTH)}), 1u);
	EXPECT_EQ(after({down(1, NORTH)}), 1u);
	EXPECT_EQ(after({down(1, GUIDE)}), 2u);
	EXPECT_EQ(tool.calls().back(), "2 [disconnect] [00:00:5E:00:53:02]");
}

TEST_F(Trigger, HeldCombinationFiresNoMoreUntilOneButtonIsPressedAgain)
{
	p.attach("Pad A");
	EXPECT_EQ(after({down(0, GUIDE), down(0, NORTH)}), 1u);
	// Other buttons, and repeated downs, while both stay held.
	EXPECT_EQ(after({down(0, SOUTH), up(0, SOUTH), down(0, NORTH), down(0, GUIDE)}), 1u);
	EXPECT_EQ(after({up(0, NORTH), down(0, NORTH)}), 2u);
	// Guide's release is held back by SDL for 250 ms after its press.
	p.pump(300ms);
	EXPECT_EQ(after({up(0, GUIDE)}), 2u);
	EXPECT_EQ(after({down(0, GUIDE)}), 3u);
	// Ups of buttons that are not held change nothing.
	EXPECT_EQ(after({up(0, SOUTH), up(0, NORTH), up(0, NORTH), down(0, NORTH)}), 4u);
}

TEST_F(Trigger, FailedLookupStillLatchesUntilRelease)
{
	tool.set_listing("");
	p.attach("Pad A");
	EXPECT_EQ(after({down(0, GUIDE), down(0, NORTH), down(0, SOUTH)}), 1u);
	p.pump(100ms);
	EXPECT_EQ(after({down(0, NORTH)}), 1u);
	EXPECT_EQ(after({up(0, NORTH), down(0, NORTH)}), 2u);
}

TEST_F(Trigger, PadsAreIndependent)
{
	p.attach("Pad A");
	p.attach("Pad B");
	EXPECT_EQ(after({down(0, GUIDE), down(1, NORTH)}), 0u);
	EXPECT_EQ(after({down(1, GUIDE)}), 1u);
	EXPECT_EQ(tool.calls().back(), "2 [disconnect] [00:00:5E:00:53:02]");
}

TEST_F(Trigger, PadMovedByARemovalKeepsItsState)
{
	p.attach("Pad A");
	p.attach("Pad X");
	p.attach("Pad B");
	// Pad B is held and latched; removing slot 0 moves it there.
	EXPECT_EQ(after({down(2, GUIDE), down(2, NORTH)}), 1u);
	EXPECT_EQ(after({"detach 0"}), 1u);
	EXPECT_EQ(after({down(2, NORTH), down(2, GUIDE)}), 1u) << "the latch was lost in the move";
	EXPECT_EQ(after({up(2, NORTH), down(2, NORTH)}), 2u);
	EXPECT_EQ(tool.calls().back(), "2 [disconnect] [00:00:5E:00:53:02]");
}

TEST_F(Trigger, RefusedPadIsIgnored)
{
	for (int i = 0; i < 32; i++)
		p.send("attach Filler");
	p.sync();
	p.attach("Pad A");
	EXPECT_EQ(after({down(32, GUIDE), down(32, NORTH)}), 0u);
}
