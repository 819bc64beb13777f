// Per-step evaluation: takes the positions of each POSDATA message (the first one fixes the atom
// count and sizes the per-atom arrays), keeps the pair lists up to date and has the mode's model
// compute energy, forces, virial and the values of the extra text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "driver_state.hpp"

// Reads the positions of a message into the wire buffer, atom by atom, and leaves the buffer
// `length` doubles long.
using ReadPositions = std::function<void(std::vector<double>& wire, std::size_t length)>;

// Takes the positions of a POSDATA message that announces `count` atoms: reads them through `read`
// into the wire buffer and stores them in the driver's order (atom index fastest).
//
// The first message fixes the atom count (at -v with its record) and sizes the per-atom arrays:
// positions, forces and the per-atom values of the mode's extra text. Each refusal comes before
// anything is sized for the count it refuses, in this order: a negative count and a count whose
// friction tensor (double-well modes, the square of the count) has no representable size, both
// run-time errors before a position is read; a coordinate that is not finite, a run-time error
// naming the first atom at fault; a count that the mode cannot evaluate, with the mode's message;
// memory that cannot be had, an allocation failure.
//
// A later message must announce the atom count of the first, or the stream would lose step with
// the server: another count is a run-time error before its positions are read. A coordinate that
// is not finite is refused as in the first.
void accept_positions(DriverState& state, std::int32_t count, const ReadPositions& read);

// The model's part of a step: the pair lists brought up to date where the mode keeps them, the
// results cleared, and the model's compute.
void compute_step(DriverState& state);

// Computes the step for the positions taken by accept_positions and sets hasdata. Leaves the
// forces in the wire buffer, atom by atom, for the reply; a result that is not finite (energy,
// forces, virial or a value of the extra text) is a run-time error and is never sent.
void evaluate_step(DriverState& state);
