// Upkeep of the half neighbour lists of the pair modes, and the pair polarizability of mode lj.
#pragma once

#include <cstdint>
#include <vector>

#include "atoms.hpp"
#include "pes/distance.hpp"

struct NeighbourLists {
    bool allocated = false;
    // Layout of nearest_neighbours: atom i's partners are neighbour_list[index_list[i-1] ..
    // index_list[i]). The list holds exactly the pairs found; its storage is kept between builds.
    std::vector<std::int64_t> index_list;
    std::vector<std::int32_t> neighbour_list;
    std::vector<double> last_atoms;  // nat x 3, atom index fastest: the positions at the last build
    NeighbourWorkspace workspace;    // work arrays of the build, kept so that a rebuild allocates nothing new
    double reference_cutoff = 0;
    double reference_volume = 0;
};

// One step of list upkeep, before the pair potential: on the first call builds the lists and
// fixes the reference cut-off and volume; on every call rescales cutoff with the cube root of the
// change of the volume (the product of the cell's diagonal), and rebuilds the lists when an atom
// has moved more than half the skin (list_radius - cutoff) since the last build, or when the
// cut-off has grown to the list radius. A rebuild first sets list_radius to 1.2 times the current
// cut-off, so no pair inside the cut-off is ever missing from the list. Messages at verbosity 1
// and above. A cell whose volume is not positive and finite is refused (run-time error).
void update_neighbour_lists(NeighbourLists& lists, double& cutoff, double& list_radius, ConstAtomArray atoms,
                            const Mat3& cell, const Mat3& cell_inverse, std::int32_t verbosity);

// Pair-induced polarizability of mode lj: 2.67234^2 times the sum over ordered pairs of
// (3 z^2 - r^2) / r^5 (z the pair vector's component along the z axis), pair vectors folded into
// the cell's diagonal box; derivative (nat x 3, atom index fastest, sized here) receives its
// derivative with respect to each coordinate.
void pair_polarizability(ConstAtomArray atoms, const Mat3& cell, double& polarizability,
                         std::vector<double>& derivative);
