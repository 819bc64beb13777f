// The vector kernel of the pair polarizability (see PairPolarizability).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "atoms.hpp"

// Logical lanes of the kernel's partial sums, whatever the vector width.
inline constexpr std::int64_t polarizability_lanes = 8;

// What the kernel reads: the positions of nat atoms by column, each padded with
// polarizability_lanes entries, and the box's sides, each positive and finite. far: some
// difference of positions may be more than one shift of the box away.
struct PolarizabilityPositions {
    std::span<const double> x, y, z;
    std::int64_t nat = 0;
    Vec3 length{};
    bool far = false;
};

// What the kernel adds to: each atom's derivative terms (nat entries plus the padding) and the
// pair terms in 8 partial sums.
struct PolarizabilitySums {
    std::span<double> gx, gy, gz;
    std::array<double, polarizability_lanes> partial{};
};

// Sums over the unordered pairs i < j: partial[l] receives the pair terms (3 c^2 - r^2) / r^5 of
// the pairs whose partner j sits in lane l of its block of 8 (the blocks of row i start at
// i + 1); gx, gy, gz receive the derivative terms: atom i those of its row, reduced over the
// lanes in order after the row, partner j its share, row after row. (a, b, c) is the pair vector
// ri - rj folded into (-L/2, L/2] along each axis: within one shift each way unless far,
// otherwise through the remainder.
void polarizability_half_pairs(const PolarizabilityPositions& positions, PolarizabilitySums& sums);
