// lookup_bench.cpp - the cost of one lookup against listings of growing
// size, next to the cost of just reading the same file through cat and a
// pipe.
// SPDX-License-Identifier: MIT
//
// usage: lookup_bench WORK_DIR ROUNDS
// WORK_DIR must hold bin/bluetoothctl as a link to cat; the listing goes to
// WORK_DIR/devices, so that "bluetoothctl devices Connected" prints it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// The unit itself, for its private lookup.
#include "../src/bluetooth.cpp"
#include "../src/pad_identity.cpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// cat devices, read to its end through a pipe.
void read_through_cat()
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		abort();
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
	char *argv[] = {const_cast<char *>("cat"), const_cast<char *>("devices"), nullptr};
	pid_t pid;
	if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0)
		abort();
	posix_spawn_file_actions_destroy(&actions);
	close(fds[1]);
	char buf[4096];
	while (read(fds[0], buf, sizeof buf) > 0) {
	}
	close(fds[0]);
	waitpid(pid, nullptr, 0);
}

double cpu_seconds()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: lookup_bench WORK_DIR ROUNDS\n");
		return 2;
	}
	std::string work = argv[1];
	int rounds = atoi(argv[2]);
	if (chdir(work.c_str()) != 0) {
		perror(work.c_str());
		return 1;
	}
	std::string path = work + "/bin:" + getenv("PATH");
	setenv("PATH", path.c_str(), 1);
	FILE *connected = fopen("Connected", "w");
	fclose(connected);

	// Wall time includes cat, which runs beside the parsing;
	// this process's own CPU time is the parsing and the process handling.
	printf("lines\tlookup_ms\tcat_ms\tratio\tratio_min\tratio_max\tlookup_cpu_us\n");
	for (int lines : {10, 1000, 10000}) {
		FILE *listing = fopen("devices", "w");
		for (int i = 1; i < lines; i++)
			fprintf(listing, "Device 00:00:5E:%02X:%02X:%02X Other Controller %d\n",
				(i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i);
		fprintf(listing, "Device 00:00:5E:00:53:FF Bench Pad\n");
		fclose(listing);

		std::vector<double> lookup, shell, ratio, cpu;
		for (int r = 0; r < rounds; r++) {
			// A and B in turn, so that drift in the machine hits both.
			char mac[MAC_SIZE];
			auto start = std::chrono::steady_clock::now();
			double cpu_start = cpu_seconds();
			int spawn_error = 0;
			if (find_bluetooth_device("Bench Pad", nullptr, now_ms() + COMMAND_LIMIT_MS,
						  mac, &spawn_error) != LISTING_FOUND ||
			    strcmp(mac, "00:00:5E:00:53:FF") != 0) {
				fprintf(stderr, "lookup_bench: the lookup missed\n");
				return 1;
			}
			double a = seconds_since(start);
			cpu.push_back((cpu_seconds() - cpu_start) * 1e6);
			start = std::chrono::steady_clock::now();
			read_through_cat();
			double b = seconds_since(start);
			lookup.push_back(a * 1000);
			shell.push_back(b * 1000);
			ratio.push_back(a / b);
		}
		printf("%d\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.0f\n", lines, median(lookup),
		       median(shell), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
		       *std::max_element(ratio.begin(), ratio.end()), median(cpu));
	}
	return 0;
}
