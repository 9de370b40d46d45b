// padquell.h - the controller table's record.
// SPDX-License-Identifier: MIT

#ifndef PADQUELL_H
#define PADQUELL_H

#include <cstdint>

#include <SDL3/SDL.h>

// One open gamepad and the state of its Guide + North combination.
struct Controller {
	SDL_JoystickID id;
	SDL_Gamepad *gamepad; // owned: closed when the slot is removed
	int32_t home_held;
	int32_t north_held;
	int32_t triggered; // the request already ran for this joint hold
	// SDL joined two Joy-Cons into this pad; halves are their hidraw node
	// numbers, left then right, or -1 while they are not known.
	int32_t joined;
	int32_t halves[2];
	// For turning idle pads off: when the pad was last used, its axes then,
	// and whether, and when, its warning has come since.
	uint64_t active_at;
	int16_t rest_axes[SDL_GAMEPAD_AXIS_COUNT];
	int32_t warned;
	uint64_t warned_at;
	int32_t axis_event; // SDL told of an axis's move since the last look
};

#endif
