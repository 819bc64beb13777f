// Per-step evaluation: for the mode chosen at start-up, computes energy, forces, virial and the
// values of the extra text from the positions of one POSDATA message.
#pragma once

#include <cstdint>

#include "driver_state.hpp"

// Runs the mode's evaluation for the current positions and sets hasdata; stops on a position
// message that does not fit the mode.
void evaluate_step(DriverState& state);

// Stops with the mode's message when nat is not the count a fixed-size surface needs.
void check_atom_count(const DriverState& state);

// Forces on the first n atoms from central differences of an energy-only surface:
// force(i, c) = (E(x - h) - E(x + h)) / 2h with h = 1e-5 bohr, displacing one coordinate of
// the scratch copy datoms at a time (atom outer, component inner).
template <typename EnergyAt>
void central_difference_forces(AtomArray atoms, AtomArray datoms, AtomArray forces, std::int64_t n,
                               EnergyAt&& energy_at) {
    constexpr double step = 1e-05;
    constexpr double divisor = 2e-05;
    for (std::int64_t k = 0; k < 3 * atoms.nat(); ++k) datoms.data()[k] = atoms.data()[k];
    for (std::int64_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            datoms(i, c) = atoms(i, c) + step;
            const double plus = energy_at(ConstAtomArray(datoms));
            datoms(i, c) = atoms(i, c) - step;
            const double minus = energy_at(ConstAtomArray(datoms));
            datoms(i, c) = atoms(i, c);
            forces(i, c) = (minus - plus) / divisor;
        }
    }
}
