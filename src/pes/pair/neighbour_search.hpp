// The binned search of nearest_neighbours, shared between distance.cpp, which bins the atoms,
// and the vector kernel that searches the bins.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "atoms.hpp"
#include "pes/pair/neighbour_list.hpp"

// Entries past the atoms in the single-precision position arrays of the filter: one vector of
// floats at the widest target.
inline constexpr std::size_t filter_padding = 16;

// Geometry of the bins: their counts, their edges (columns: the lattice vectors divided by the
// counts) and a bound on the error of each Cartesian component of the filter's pair vectors.
struct BinGeometry {
    std::array<std::int64_t, 3> n{};
    Mat3 edge{};
    Vec3 error{};
};

// Bounds on the single-precision squared distance d2 of the filter: d2 < sure guarantees that
// separation() is below the radius squared, d2 >= beyond that it is not; between the two the
// exact test decides.
struct FilterBounds {
    float sure, beyond;
};

// The search of nearest_neighbours over the binned atoms of work (positions within their bins in
// work.x, y, z by place in the grid's members, padded by filter_padding entries). Atoms p are
// visited in increasing order, each with its partners of smaller index in the 27 bins around it:
// as the members of a bin are in increasing order, those are the first `below[bin]` members, the
// count of the bin's atoms already visited. A single-precision distance in bin-relative
// coordinates settles nearly every candidate, a vector of candidates at a time; those within
// rounding of the radius get the exact test, separation()'s arithmetic (with an orthorhombic cell
// its zero products left out, which changes at most the sign of a zero component, never a
// squared length). As the atoms p come in increasing order, handing each found pair (i, p) to row
// i in that order fills every row in increasing order of partner. Every decision is exact, so
// every vector width gives the same list.
void binned_search(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                   bool orthorhombic, const BinGeometry& geometry, const FilterBounds& bounds, NeighbourWorkspace& work,
                   std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list);
