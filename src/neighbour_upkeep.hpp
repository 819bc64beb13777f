// Upkeep of the half neighbour lists of the pair modes, and the pair polarizability of mode lj.
#pragma once

#include <cstdint>
#include <vector>

struct NeighbourLists {
    bool allocated = false;
    std::vector<std::int32_t> index_list;
    std::vector<std::int32_t> neighbour_list;
    std::vector<double> last_atoms;  // nat x 3, atom index fastest
    double reference_cutoff = 0;
    double reference_volume = 0;
};
