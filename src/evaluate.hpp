// Per-step evaluation: for the mode chosen at start-up, checks the atom count, keeps the pair
// lists up to date and has the mode's model compute energy, forces, virial and the values of the
// extra text from the positions of one POSDATA message.
#pragma once

#include "driver_state.hpp"

// Allocates the per-atom arrays for nat atoms: the wire buffer, positions, forces, and the
// per-atom values of the mode's extra text.
void allocate_atom_arrays(DriverState& state);

// Runs the mode's evaluation for the current positions and sets hasdata; stops on a position
// message that does not fit the mode.
void evaluate_step(DriverState& state);

// Stops with the mode's message when nat is not a count the mode can evaluate.
void check_atom_count(const ModeRow& mode, std::int32_t nat);
