// The half neighbour list of the pair potentials: every pair of atoms whose minimum image is
// shorter than the list radius, built in O(nat) over a grid of cells. Lengths in bohr.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "atoms.hpp"
#include "pes/geometry/cell_grid.hpp"
#include "pes/geometry/distance.hpp"

// Work arrays of the binned build, kept by the caller between builds, so that a rebuild reuses
// their storage instead of allocating it afresh.
struct NeighbourWorkspace {
    CellGrid grid;
    std::vector<std::int64_t> below, found_end;
    std::vector<std::int32_t> found;
    std::vector<double> corner_offset;
    std::vector<float> x, y, z;
};

// Half neighbour list of all pairs with separation(ri, rj) < list_radius^2 (strict), atoms
// counted from 0. For atom i, its partners j > i sit in increasing order at the entries
// [index_list[i-1], index_list[i]) of neighbour_list (index_list[-1] taken as 0), so
// index_list[i] is the number of entries that belong to atoms 0..i. index_list must hold nat
// elements; neighbour_list is replaced by exactly the pairs found (its capacity is kept, so a
// rebuild of a list of about the same size does not allocate).
//
// Bins the atoms in fractional coordinates and searches only neighbouring bins, which costs
// O(nat): a single-precision distance in bin-relative coordinates settles every candidate except
// those within rounding of the radius, which get the test of separation() itself. Where the cell
// is too small for three bins per axis within the radius, every pair is tested. Either way the
// list is the one that testing every pair in order gives.
void nearest_neighbours(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                        std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list,
                        NeighbourWorkspace& work);

// The same list from testing every pair i < j in order: nat(nat-1)/2 separations. The reference
// of the binned build, and its path where the cell holds too few bins.
void nearest_neighbours_all_pairs(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                                  std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list);

// Bins per axis that nearest_neighbours uses for this radius, cell and atom count (atoms within
// a million cells of the origin); all zero when it tests every pair instead.
std::array<std::int64_t, 3> neighbour_bins(double list_radius, const Mat3& cell, std::int64_t nat);
