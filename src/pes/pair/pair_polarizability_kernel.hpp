// The vector kernel of the pair polarizability (see pair_polarizability).
#pragma once

#include <cstdint>

// Logical lanes of the kernel's partial sums, whatever the vector width.
inline constexpr std::int64_t polarizability_lanes = 8;

// Sums over the unordered pairs i < j of nat atoms whose positions x, y, z (by column) are padded
// with polarizability_lanes entries: partial[l] (l < 8, added to) receives the pair terms
// (3 c^2 - r^2) / r^5 of the pairs whose partner j sits in lane l of its block of 8 (the blocks of
// row i start at i + 1); gx, gy, gz (nat entries plus the padding, added to) receive the
// derivative terms: atom i those of its row, reduced over the lanes in order after the row,
// partner j its share, row after row. (a, b, c) is the pair vector ri - rj folded into
// (-L/2, L/2] along each axis: within one shift each way unless far, otherwise through the
// remainder. length holds the box's sides, each positive and finite.
void polarizability_half_pairs(const double* x, const double* y, const double* z, std::int64_t nat,
                               const double length[3], bool far, double* gx, double* gy, double* gz, double* partial);
