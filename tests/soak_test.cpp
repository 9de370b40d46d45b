// soak_test.cpp - one long run of hot-plugging and combinations: no growth
// in descriptors or memory, no zombies, no stale slots.
// SPDX-License-Identifier: MIT
//
// PADQUELL_SOAK_CYCLES sets the number of attach/detach cycles (2000 by
// default); one combination is pressed every 10 cycles.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The pads are 64 physical ones, plugged in and out again and again: SDL
// keeps a mapping and a name string for each for good, as it would for
// real pads.
constexpr int IDENTITIES = 64;

struct SoakPad {
	int k;        // the driver's number for it
	int identity; // which of the physical pads it is
	bool synced;  // the program has seen it arrive
	bool pressed; // its combination has been pressed
};

std::string pad_name(int identity)
{
	return "Soak Pad " + std::to_string(identity);
}

std::string pad_address(int identity)
{
	char mac[18];
	snprintf(mac, sizeof mac, "02:00:00:00:00:%02X", identity);
	return mac;
}

size_t open_descriptors(pid_t pid)
{
	auto dir = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
	return static_cast<size_t>(std::distance(dir, std::filesystem::directory_iterator()));
}

// One of the resident-memory lines of /proc/PID/status ("RssAnon", "RssFile").
long resident_kib(pid_t pid, const std::string &field)
{
	std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("\n" + field + ":");
	return at == std::string::npos ? -1 : atol(status.c_str() + at + field.size() + 2);
}

// What a leak grows: heap and other anonymous memory. The rest of the RSS
// is the binary's and libraries' pages, which the kernel maps in 64 KiB at a
// time on the first touch of a page (fault-around) and may drop under memory
// pressure; it moves in such steps with no leak at all.
long anonymous_kib(pid_t pid)
{
	return resident_kib(pid, "RssAnon");
}

size_t zombies(pid_t pid)
{
	size_t n = 0;
	for (const auto &child : children_of(pid))
		n += child.second == 'Z';
	return n;
}

// SDL keeps an entry for every gamepad instance id it has ever seen in a
// table that doubles at 85% load. Warming up past a doubling that leaves
// room for the soak's pads, one a cycle, keeps that table's growth out of
// the figure.
int warm_up_pads(int cycles)
{
	long capacity = 64;
	while (capacity * 217 / 256 / 2 < cycles + 256)
		capacity *= 2;
	return static_cast<int>(capacity * 217 / 256 / 2 + 64);
}

class Soak : public testing::Test {
      protected:
	void attach()
	{
		std::vector<int> free;
		for (int i = 0; i < IDENTITIES; i++) {
			if (std::none_of(attached.begin(), attached.end(),
					 [&](const SoakPad &pad) { return pad.identity == i; }))
				free.push_back(i);
		}
		int identity =
			free[std::uniform_int_distribution<size_t>(0, free.size() - 1)(random)];
		p.send("attach " + pad_name(identity));
		attached.push_back({next_k++, identity, false, false});
	}

	// Detaches a pad the program has seen, from anywhere in its table.
	void detach()
	{
		std::vector<size_t> seen;
		for (size_t i = 0; i < attached.size(); i++) {
			if (attached[i].synced)
				seen.push_back(i);
		}
		if (seen.empty()) {
			sync();
			return detach();
		}
		size_t at = seen[std::uniform_int_distribution<size_t>(0, seen.size() - 1)(random)];
		p.send("detach " + std::to_string(attached[at].k));
		attached.erase(attached.begin() + static_cast<long>(at));
	}

	// Bytes the program holds from malloc, with no pad attached.
	long heap_without_pads()
	{
		while (!attached.empty())
			detach();
		sync();
		p.send("heap");
		return atol(p.await_reply("heap ").c_str() + 5);
	}

	void sync()
	{
		p.sync();
		for (SoakPad &pad : attached)
			pad.synced = true;
	}

	// Presses the combination on a pad not pressed before; false if none.
	bool press_one()
	{
		sync();
		std::vector<SoakPad *> fresh;
		for (SoakPad &pad : attached) {
			if (!pad.pressed)
				fresh.push_back(&pad);
		}
		if (fresh.empty())
			return false;
		SoakPad *pad =
			fresh[std::uniform_int_distribution<size_t>(0, fresh.size() - 1)(random)];
		std::string listing;
		for (const SoakPad &other : attached)
			listing += "Device " + pad_address(other.identity) + " " +
				   pad_name(other.identity) + "\n";
		tool.set_listing(listing);
		p.press_combination(pad->k);
		pad->pressed = true;
		last_pressed = pad->identity;
		return true;
	}

	FakeTool tool;
	// Freed blocks go back at once rather than into glibc's per-thread
	// cache, so that what stays is what the program holds.
	Padquell p{{.env = [this] {
		auto env = tool.env();
		env.push_back("GLIBC_TUNABLES=glibc.malloc.tcache_count=0");
		return env;
	}()}};
	std::mt19937 random{12345};
	int next_k = 0;
	int last_pressed = -1;
	std::vector<SoakPad> attached;
};

} // namespace

TEST_F(Soak, HotPlugAndCombinationsLeaveNothingBehind)
{
	const char *cycles_env = getenv("PADQUELL_SOAK_CYCLES");
	const int cycles = cycles_env != nullptr ? atoi(cycles_env) : 2000;

	sync();
	const size_t fds_at_start = open_descriptors(p.pid());

	const int warm_up = warm_up_pads(cycles);
	for (int i = 0; i < warm_up; i += 32) {
		for (int j = 0; j < 32; j++)
			attach();
		sync();
		while (!attached.empty())
			detach();
	}
	sync();
	const long heap_after_warm_up = heap_without_pads();
	const long anon_after_warm_up = anonymous_kib(p.pid());
	const long file_after_warm_up = resident_kib(p.pid(), "RssFile");

	int combinations = 0;
	bool filling = true;
	for (int cycle = 1; cycle <= cycles; cycle++) {
		// One attach and one detach a cycle, with one detach more or less
		// every other cycle: up towards 32 pads and down again to one.
		if (filling && attached.size() >= 31)
			filling = false;
		if (!filling && attached.size() <= 2)
			filling = true;
		attach();
		if (!filling || cycle % 2 == 0)
			detach();
		if (!filling && cycle % 2 == 0)
			detach();
		if (cycle % 8 == 0)
			sync();

		if (cycle % 10 == 0 && press_one()) {
			combinations++;
			auto calls = tool.calls();
			ASSERT_EQ(calls.size(), 2u * static_cast<size_t>(combinations))
				<< "after " << cycle << " cycles";
			ASSERT_EQ(calls.back(),
				  "2 [disconnect] [" + pad_address(last_pressed) + "]")
				<< "after " << cycle << " cycles";
		}

		if (cycle % 1000 == 0 || cycle == cycles) {
			sync();
			printf("soak: after %d cycles: %zu descriptors, anonymous %ld KiB, "
			       "file-backed %ld KiB\n",
			       cycle, open_descriptors(p.pid()), anonymous_kib(p.pid()),
			       resident_kib(p.pid(), "RssFile"));
			SCOPED_TRACE("after " + std::to_string(cycle) + " cycles");
			EXPECT_EQ(open_descriptors(p.pid()), fds_at_start);
			EXPECT_EQ(zombies(p.pid()), 0u);
			ASSERT_EQ(p.err().substr(0, 200), "");
		}
	}
	const long heap_at_end = heap_without_pads();
	const long anon_at_end = anonymous_kib(p.pid());
	printf("soak: %d warm-up pads, %d cycles, %d combinations; after warm-up and at the end: "
	       "heap in use %ld and %ld bytes, resident anonymous %ld and %ld KiB, file-backed "
	       "%ld and %ld KiB\n",
	       warm_up, cycles, combinations, heap_after_warm_up, heap_at_end, anon_after_warm_up,
	       anon_at_end, file_after_warm_up, resident_kib(p.pid(), "RssFile"));
	ASSERT_GT(anon_after_warm_up, 0) << "no RssAnon line in /proc/PID/status";
#ifndef PADQUELL_SANITIZED
	// The sanitizers hold freed memory back on purpose; judge growth without them.
	// Freed blocks stay resident and take later allocations, so the resident
	// figure misses a leak smaller than the warm-up's freed space (100 KiB
	// went unseen); the heap in use does not. SDL keeps its event queue's
	// entries for reuse, as many as were ever queued at once: a batch of the
	// soak that outgrows the warm-up's adds up to about 9 KiB of them.
	ASSERT_GT(heap_after_warm_up, 0);
	EXPECT_LE(heap_at_end - heap_after_warm_up, 16 * 1024);
	EXPECT_LE(anon_at_end - anon_after_warm_up, 64);
#endif
	EXPECT_GE(combinations, cycles / 20);
	EXPECT_EQ(p.stop(), 0);
	EXPECT_EQ(p.err().substr(0, 200), "");
}
