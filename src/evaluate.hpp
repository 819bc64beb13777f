// Per-step evaluation: for the mode chosen at start-up, checks the atom count, keeps the pair
// lists up to date and has the mode's model compute energy, forces, virial and the values of the
// extra text from the positions of one POSDATA message.
#pragma once

#include <span>

#include "driver_state.hpp"

// Refuses, as a run-time error, an atom count whose arrays could not even be sized (the friction
// tensor of the double-well modes grows as the square of the count). Allocates nothing.
void check_array_sizes(const ModeRow& mode, std::int32_t nat);

// Allocates the per-atom arrays for nat atoms: positions, forces, the per-atom values of the
// mode's extra text, and the wire buffer unless it already holds the 3 nat positions.
void allocate_atom_arrays(DriverState& state);

// Refuses, as a run-time error, a set of positions (atom by atom, as on the wire) with a
// coordinate that is not finite.
void check_positions_finite(std::span<const double> wire);
// Stores the positions of the wire buffer (atom by atom) in the driver's storage order (atom
// index fastest), refusing a coordinate that is not finite, in one pass.
void store_positions(DriverState& state);

// The model's part of a step: the pair lists brought up to date where the mode keeps them, the
// results cleared, and the model's compute. evaluate_step wraps it in its checks.
void compute_step(DriverState& state);

// Runs the mode's evaluation for the current positions and sets hasdata; stops on a position
// message that does not fit the mode. Leaves the forces in the wire buffer, atom by atom, for the
// reply; a result that is not finite (energy, forces, virial or a value of the extra text) is a
// run-time error and is never sent.
void evaluate_step(DriverState& state);

// Stops with the mode's message when nat is not a count the mode can evaluate.
void check_atom_count(const ModeRow& mode, std::int32_t nat);
