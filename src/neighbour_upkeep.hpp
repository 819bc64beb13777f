// Upkeep of the half neighbour lists of the pair modes.
#pragma once

#include <cstdint>
#include <vector>

#include "atoms.hpp"
#include "pes/pair/neighbour_list.hpp"

// The list radius that goes with a cut-off: the single-precision 1.2 widened to double.
inline constexpr double list_radius_factor = 1.2000000476837158;

struct NeighbourLists {
    bool allocated = false;
    // Layout of nearest_neighbours: atom i's partners are neighbour_list[index_list[i-1] ..
    // index_list[i]). The list holds exactly the pairs found; its storage is kept between builds.
    std::vector<std::int64_t> index_list;
    std::vector<std::int32_t> neighbour_list;
    std::vector<double> last_atoms;           // nat x 3, atom index fastest: the positions at the last build
    Mat3 build_cell{}, build_cell_inverse{};  // the cell of the last build
    double build_reach = 0;        // every pair whose minimum image was shorter than this at the build is listed
    NeighbourWorkspace workspace;  // work arrays of the build, kept so that a rebuild allocates nothing new
    double cutoff = 0;             // the cut-off of the pair potential, rescaled with the volume
    double list_radius = 0;        // the radius the list was (or will first be) built with
    double reference_cutoff = 0;   // the cut-off and volume of the first step
    double reference_volume = 0;
};

// One step of list upkeep, before the pair potential: on the first call builds the lists and
// fixes the reference cut-off and volume; on every call rescales cutoff with the cube root of the
// change of the volume (the product of the cell's diagonal), and rebuilds the lists unless every
// pair that the cut-off can reach now is certainly in them, whatever the atoms and the cell did
// since the build. In the cell of the build that means no atom has moved more than half the skin
// (list_radius - cutoff); once the cell has changed, the atoms' displacements are measured in
// fractional coordinates, so that positions scaled with the cell count as still, and the skin
// shrinks by how much the new cell can shorten a vector of the old one. A rebuild first sets
// list_radius to 1.2 times the current cut-off. Messages at verbosity 1 and above. A cell whose
// volume is not positive and finite is refused (run-time error), and so is a step whose cut-off
// is beyond half the cell's smallest width (the spacing of its lattice planes), where the minimum
// image would drop partners.
void update_neighbour_lists(NeighbourLists& lists, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                            std::int32_t verbosity);
