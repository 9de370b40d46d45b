// floor.cpp - the least an SDL gamepad watcher can cost: initialise the
// gamepad subsystem and poll it every 5 ms. The idle benchmark's floor.
// SPDX-License-Identifier: MIT

#include <csignal>
#include <cstdio>

#include <SDL3/SDL.h>

namespace {

volatile sig_atomic_t running = 1;

void handle_signal([[maybe_unused]] int sig)
{
	running = 0;
}

} // namespace

int main()
{
	signal(SIGINT, handle_signal);
	signal(SIGTERM, handle_signal);
	if (!SDL_Init(SDL_INIT_GAMEPAD)) {
		fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
		return 1;
	}
	SDL_Event event;
	while (running) {
		while (SDL_PollEvent(&event)) {
		}
		SDL_Delay(5);
	}
	SDL_Quit();
	return 0;
}
