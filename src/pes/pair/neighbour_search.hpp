// The binned search of nearest_neighbours, shared between neighbour_list.cpp, which bins the atoms
// and writes the rows, and the vector kernel that searches the bins.
#pragma once

#include <array>
#include <cstdint>

#include "atoms.hpp"
#include "pes/pair/neighbour_list.hpp"

// Entries past the atoms in the single-precision position arrays of the filter: one vector of
// floats at the widest target.
inline constexpr std::size_t filter_padding = 16;

// Geometry of the bins: their counts, their edges (columns: the lattice vectors divided by the
// counts), a bound on the error of each Cartesian component of the filter's pair vectors, and the
// Cartesian offset between the corner of a bin and that of each of its 27 neighbours (offsets
// -1, 0, 1 along each axis, x fastest).
struct BinGeometry {
    std::array<std::int64_t, 3> n{};
    Mat3 edge{};
    Vec3 error{};
    std::array<Vec3, 27> shift{};
};

// Bounds on the single-precision squared distance d2 of the filter: d2 < sure guarantees that
// separation() is below the radius squared, d2 >= beyond that it is not; between the two the
// exact test decides.
struct FilterBounds {
    float sure, beyond;
};

// What the search reads besides the binned atoms of the workspace.
struct SearchInput {
    ConstAtomArray atoms;
    Mat3 cell{}, cell_inverse{};
    bool orthorhombic = false;  // see is_orthorhombic
    double list_radius = 0;
    BinGeometry geometry;
    FilterBounds bounds{};
};

// The search of nearest_neighbours over the binned atoms of work (positions within their bins in
// work.x, y, z by place in the grid's members, padded by filter_padding entries). Atoms p are
// visited in increasing order, each with its partners of smaller index in the 27 bins around it:
// as the members of a bin are in increasing order, those are the first `below[bin]` members, the
// count of the bin's atoms already visited. A single-precision distance in bin-relative
// coordinates settles nearly every candidate, a vector of candidates at a time; those within
// rounding of the radius get the exact test, separation()'s arithmetic (with an orthorhombic cell
// its zero products left out, which changes at most the sign of a zero component, never a
// squared length). Every decision is exact, so every vector width finds the same pairs.
//
// Leaves in work.found the partners of every atom p, atom after atom, as places in the grid's
// members (in any order within an atom), and in work.found_end[p] the end of p's partners.
void find_close_pairs(const SearchInput& input, NeighbourWorkspace& work);
