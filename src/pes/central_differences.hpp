// Forces of the surfaces that give only an energy, from central differences of that energy.
#pragma once

#include <cstdint>

#include "atoms.hpp"

// Forces on the first n atoms: force(i, c) = (E(x - h) - E(x + h)) / 2h with h = 1e-5 bohr,
// displacing one coordinate of the scratch copy datoms at a time (atom outer, component inner).
template <typename EnergyAt>
void central_difference_forces(ConstAtomArray atoms, AtomArray datoms, AtomArray forces, std::int64_t n,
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
