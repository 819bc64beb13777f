// The outer product p p^T of the 3nat positions taken atom by atom (x1, y1, z1, x2, ...): the
// position-dependent friction tensor of the double-well models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "atoms.hpp"

// out is 3nat x 3nat, first index fastest. Every element is set, not added: the product of a
// coordinate exactly 0 and a negative one is -0.
inline void position_outer_product(ConstAtomArray atoms, std::span<double> out) {
    const std::int64_t m = 3 * atoms.nat();
    // Position u in atom-major order is atoms(u / 3, u % 3).
    for (std::int64_t v = 0; v < m; ++v) {
        const double pv = atoms(v / 3, static_cast<int>(v % 3));
        for (std::int64_t u = 0; u < m; ++u)
            out[static_cast<std::size_t>(u + v * m)] = atoms(u / 3, static_cast<int>(u % 3)) * pv;
    }
}
