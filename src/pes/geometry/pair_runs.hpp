// The later partners of each point of a half pair sum over a cell grid, in runs of consecutive
// places, without the bins that lie beyond the cut-off of the point itself. An orthorhombic box;
// lengths in bohr.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "atoms.hpp"
#include "pes/geometry/cell_grid.hpp"

// After grid.sort(), for a half pair sum in bin order over a grid that spans the box `box`: for
// the point at each position k of grid.members(), the runs [begin, end) of later positions in
// the bins within `reach` of its bin (as CellGrid::later_runs gives them), less the bins whose
// nearest periodic image lies farther than `cutoff` from the point, at
// runs[2 run_start[k] .. 2 run_start[k + 1]) as begin, end in turn. Runs that meet are merged, so
// that nothing left out gives the runs of later_runs; where the cut-off sphere around a bin
// covers most of the bins within reach, they are those of later_runs. `within[i]` is where point
// i sits within its bin, in bin widths, as CellGrid::place returned it. run_start needs room for
// the points and one more; bins and gaps are scratch.
void later_runs_within(const CellGrid& grid, std::int64_t reach, const Vec3& box, double cutoff,
                       std::span<const Vec3> within, std::span<std::int64_t> run_start, std::vector<std::int64_t>& runs,
                       std::vector<std::int64_t>& bins, std::vector<double>& gaps);
