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
	int status = p.wait_exit(3s);
	EXPECT_EQ(p.replies(""), std::vector<std::string>{});
	return status;
}

} // namespace

TEST(CommandLine, HelpPrintsTheUsageAndStartsNothing)
{
	for (auto args : std::vector<std::vector<std::string>>{
		     {"--help"}, {"--version", "--help"}, {"--help", "--help"}}) {
		Padquell p({.args = args});
		EXPECT_EQ(run_to_exit(p), 0) << args[0];
		EXPECT_EQ(p.out().rfind("Usage: padquell [--help | --version]\n", 0), 0u)
			<< p.out();
		EXPECT_NE(p.out().find("Guide (Home/PS)"), std::string::npos) << p.out();
		EXPECT_NE(p.out().find("takes no other options"), std::string::npos) << p.out();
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

TEST(CommandLine, AnyOtherArgumentIsRefusedWithStatusTwo)
{
	struct Case {
		std::vector<std::string> args;
		std::string named;
	} cases[] = {
		{{"-h"}, "-h"},
		{{"--helpx"}, "--helpx"},
		{{"help"}, "help"},
		{{""}, ""},
		{{"--help", "extra"}, "extra"},
		{{"--verbose", "--version"}, "--verbose"},
	};
	for (const Case &c : cases) {
		Padquell p({.args = c.args});
		EXPECT_EQ(run_to_exit(p), 2) << c.named;
		EXPECT_EQ(p.out(), "") << c.named;
		EXPECT_EQ(p.err(), "padquell: unknown argument '" + c.named +
					   "'\nTry 'padquell --help' for more information.\n");
	}
}

// A pipe is what a log, tee or a service manager gives it: the lines must
// arrive while it runs, not when it ends.
TEST(CommandLine, LinesReachAPipeWhileTheProgramRuns)
{
	Padquell p({.start_pads = {"Pipe Pad"}});
	auto deadline = std::chrono::steady_clock::now() + 5s;
	std::string want = std::string(BANNER) + "Controller connected: Pipe Pad\n";
	while (p.out() != want && std::chrono::steady_clock::now() < deadline)
		p.pump(50ms);
	EXPECT_EQ(p.out(), want);
	EXPECT_EQ(p.stop(), 0);
}
