// The vector kernel of the pair polarizability (see PairPolarizability).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "atoms.hpp"

// Logical lanes of the kernel's partial sums, whatever the vector width.
inline constexpr std::int64_t polarizability_lanes = 8;

// The longest box side the kernel takes: a pair vector folded into the box then has a squared
// length below 2^238, within the range of its fast inverse powers.
inline constexpr double polarizability_longest_side = 0x1p119;

// What the kernel reads: the positions of nat atoms by column, each aligned to a block of
// polarizability_lanes doubles and padded to whole blocks with at least one entry to spare (the
// kernel reads one block ahead), and the box's sides, each positive and at most
// polarizability_longest_side. far: some difference of positions may be more than one shift of
// the box away.
struct PolarizabilityPositions {
    std::span<const double> x, y, z;
    std::int64_t nat = 0;
    Vec3 length{};
    bool far = false;
};

// What the kernel adds to: each atom's derivative terms (columns laid out as the positions) and
// the pair terms in 8 partial sums.
struct PolarizabilitySums {
    std::span<double> gx, gy, gz;
    std::array<double, polarizability_lanes> partial{};
};

// Sums over the unordered pairs i < j: partial[l] receives the pair terms (3 c^2 - r^2) / r^5 of
// the pairs whose partner j is l modulo 8; gx, gy, gz receive the derivative terms: atom i those
// of its row, reduced over the lanes in order after the row, partner j its share, row after row. (a, b, c) is the pair
// vector ri - rj folded into (-L/2, L/2] along each axis: within one shift each way unless far, otherwise through the
// remainder.
void polarizability_half_pairs(const PolarizabilityPositions& positions, PolarizabilitySums& sums);
