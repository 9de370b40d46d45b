// fake_bluetoothctl.cpp - a bluetoothctl stand-in that starts fast and
// stamps its own start and end into $BENCH_LOG, so that the reaction
// benchmark can take the tool's own time out of the figure.
// SPDX-License-Identifier: MIT
//
// "devices ..." prints $BENCH_LISTING; anything else prints nothing.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double now()
{
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
	double start = now();
	const char *command = argc > 1 ? argv[1] : "";
	if (strcmp(command, "devices") == 0) {
		FILE *listing = fopen(getenv("BENCH_LISTING"), "r");
		char buf[4096];
		size_t n;
		while (listing != nullptr && (n = fread(buf, 1, sizeof buf, listing)) > 0)
			fwrite(buf, 1, n, stdout);
		if (listing != nullptr)
			fclose(listing);
		fflush(stdout);
	}
	FILE *log = fopen(getenv("BENCH_LOG"), "a");
	if (log == nullptr)
		return 1;
	fprintf(log, "%s %.6f %.6f\n", command, start, now());
	fclose(log);
	return 0;
}
