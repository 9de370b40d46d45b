// cli_test.cpp - the command line: --help, --version, and refusals.
// SPDX-License-Identifier: MIT

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

// The program ended by itself at once, without starting SDL: the preloaded
// driver answers SDL_Quit, so any reply means SDL ran.
int run_to_exit(Padquell &p)
{
	// Waiting also drains the reply pipe, so the next check sees whatever the driver sent; the
	// empty prefix matches every line.
	int status = p.wait_exit(3s);
	EXPECT_EQ(p.replies(""), std::vector<std::string>{});
	return status;
}

} // namespace

TEST(CommandLine, HelpPrintsTheUsageAndStartsNothing)
{
	// --help wins over a --version before it and over a valid option after it. It does not excuse
	// a bad argument, as the refusals below show.
	for (auto args : std::vector<std::vector<std::string>>{
		     {"--help"}, {"--version", "--help"}, {"--help", "--idle-off", "5"}}) {
		Padquell p({.args = args});
		EXPECT_EQ(run_to_exit(p), 0) << args[0];
		// rfind from position 0 can match at the very start alone, which makes it a test for a
		// prefix.
		EXPECT_EQ(p.out().rfind("Usage: padquell [--idle-off DURATION]\n", 0), 0u)
			<< p.out();
		EXPECT_NE(p.out().find("Guide (Home/PS)"), std::string::npos) << p.out();
		EXPECT_NE(p.out().find("--idle-off DURATION  also disconnect"), std::string::npos)
			<< p.out();
		EXPECT_NE(p.out().find("padquell(1)"), std::string::npos) << p.out();
		EXPECT_EQ(p.err(), "");
	}
}

TEST(CommandLine, VersionPrintsNameAndVersion)
{
	Padquell p({.args = {"--version"}});
	EXPECT_EQ(run_to_exit(p), 0);
	EXPECT_EQ(p.out(), "padquell " PADQUELL_VERSION "\n");
	EXPECT_EQ(p.err(), "");
}

// As GNU programs do: what could not be written is an error, said once.
TEST(CommandLine, AFullOutputIsAnError)
{
	for (const char *arg : {"--help", "--version"}) {
		// Writes to /dev/full fail with "No space left on device". With stdio the failure may
		// surface only at the final flush, so a program that ignored that result would exit with
		// 0.
		Padquell p({.args = {arg}, .stdout_path = "/dev/full"});
		EXPECT_EQ(run_to_exit(p), 1) << arg;
		EXPECT_EQ(p.err(), "padquell: write error: No space left on device\n") << arg;
	}
}

TEST(CommandLine, EveryOtherArgumentIsRefusedInOneLineWithStatusTwo)
{
	// Begins with the quote that closes the rejected text, so a row supplies the front: "invalid
	// duration '0" and this make "invalid duration '0' for --idle-off: ...".
	const std::string invalid = "' for --idle-off: give 1s to 24h, as 90s, 15m or 1h\n";
	// The rows with --help show that the whole command line is checked before help is printed. A
	// bare number counts as minutes: 24h is 1440, accepted in the next test, so 1441 is just past
	// the end. "-5m" is taken as the option's value, not as an option.
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{{"-h"}, "padquell: invalid option -- 'h'\n"},
		{{"--helpx"}, "padquell: unrecognized option '--helpx'\n"},
		{{"--verbose", "--version"}, "padquell: unrecognized option '--verbose'\n"},
		{{"help"}, "padquell: unexpected argument 'help'\n"},
		{{""}, "padquell: unexpected argument ''\n"},
		{{"--help", "extra"}, "padquell: unexpected argument 'extra'\n"},
		{{"--idle-off"}, "padquell: option '--idle-off' requires an argument\n"},
		{{"--help", "--idle-off"}, "padquell: option '--idle-off' requires an argument\n"},
		{{"--idle-off", "0"}, "padquell: invalid duration '0" + invalid},
		{{"--idle-off", "5x"}, "padquell: invalid duration '5x" + invalid},
		{{"--idle-off", "25h"}, "padquell: invalid duration '25h" + invalid},
		{{"--idle-off", "0.9s"}, "padquell: invalid duration '0.9s" + invalid},
		{{"--idle-off=1441"}, "padquell: invalid duration '1441" + invalid},
		{{"--idle-off", "-5m"}, "padquell: invalid duration '-5m" + invalid},
		{{"--idle-off", "1e3s"}, "padquell: invalid duration '1e3s" + invalid},
		{{"--idle-off", ".5h"}, "padquell: invalid duration '.5h" + invalid},
		{{"--idle-off", "5.m"}, "padquell: invalid duration '5.m" + invalid},
		{{"--idle-off", "15mm"}, "padquell: invalid duration '15mm" + invalid},
		{{"--idle-off", " 15m"}, "padquell: invalid duration ' 15m" + invalid},
		{{"--idle-off="}, "padquell: invalid duration '" + invalid},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		Padquell p({.args = c.args});
		// Status 2 marks a bad command line, apart from the 1 of a failed write.
		EXPECT_EQ(run_to_exit(p), 2);
		EXPECT_EQ(p.out(), "");
		EXPECT_EQ(p.err(), c.err);
	}
}

// Each accepted duration starts the watch; "--" ends the options.
TEST(CommandLine, DurationsFromOneSecondToADayStartTheWatch)
{
	for (auto args : std::vector<std::vector<std::string>>{{"--idle-off", "1s"},
							       {"--idle-off", "90s"},
							       {"--idle-off=15m"},
							       {"--idle-off", "15"},
							       {"--idle-off", "1.5h"},
							       {"--idle-off", "24h"},
							       {"--idle-off", "1440"},
							       {"--idle-off", "0.5m", "--"}}) {
		SCOPED_TRACE(testing::PrintToString(args));
		Padquell p({.args = args});
		// The driver's answer shows that the program got past its arguments and is running.
		p.sync();
		EXPECT_EQ(p.stop(), 0);
		EXPECT_EQ(p.out(), BANNER);
		EXPECT_EQ(p.err(), "");
	}
}

// A pipe is what a log, tee or a service manager gives it: the lines must
// arrive while it runs, not when it ends.
TEST(CommandLine, LinesReachAPipeWhileTheProgramRuns)
{
	// The pad is there from the start, so the test needs no command to the driver and no reply
	// from it.
	Padquell p({.start_pads = {"Pipe Pad"}});
	auto deadline = std::chrono::steady_clock::now() + 5s;
	std::string want = std::string(BANNER) + "Controller connected: Pipe Pad\n";
	// The text must be complete before stop(): a normal exit flushes stdio's buffer and would hide
	// lines held back until then.
	while (p.out() != want && std::chrono::steady_clock::now() < deadline)
		p.pump(50ms);
	EXPECT_EQ(p.out(), want);
	EXPECT_EQ(p.stop(), 0);
}
