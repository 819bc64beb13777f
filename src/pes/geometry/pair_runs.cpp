#include "pes/geometry/pair_runs.hpp"

#include <algorithm>

#include "runtime/alloc.hpp"

namespace {

using Index = std::int64_t;

std::size_t at(Index i) { return static_cast<std::size_t>(i); }

// Distance in bin widths from a point at w (0 <= w <= 1) within its bin to the bin `offset` bins
// away along an axis.
double gap_to(Index offset, double w) {
    const double o = static_cast<double>(offset);
    return std::max(std::max(o - w, w - o - 1.0), 0.0);
}

}  // namespace

void later_runs_within(const CellGrid& grid, std::int64_t reach, const Vec3& box, double cutoff,
                       std::span<const Vec3> within, std::span<std::int64_t> run_start, std::vector<std::int64_t>& runs,
                       std::vector<std::int64_t>& bins, std::vector<double>& gaps) {
    const CellGrid::Counts& n = grid.counts();
    // A bin is left out only when its gap clearly exceeds the cut-off: the bins are placed from
    // rounded fractions of the box, and a gap that is not a number keeps the bin.
    const double limit = cutoff * cutoff * (1.0 + 1e-6);
    // Per axis the cells within reach of the home cell in increasing order: every cell when the
    // axis has at most 2 reach + 1, otherwise the offsets -reach .. reach wrapped. For each, its
    // cell and its squared gap (a length) to the point through the nearest periodic image.
    Index cells[3];
    bool every[3];
    double width[3];
    for (std::size_t a = 0; a < 3; ++a) {
        cells[a] = std::min(n[a], 2 * reach + 1);
        every[a] = cells[a] == n[a];
        width[a] = box[a] / static_cast<double>(n[a]);
    }
    const Index room = cells[0] + cells[1] + cells[2];
    if (static_cast<Index>(gaps.size()) < room) rt::allocate(gaps, room);
    double* const gap2[3] = {gaps.data(), gaps.data() + cells[0], gaps.data() + cells[0] + cells[1]};
    if (static_cast<Index>(bins.size()) < room) rt::allocate(bins, room);
    Index* const cell[3] = {bins.data(), bins.data() + cells[0], bins.data() + cells[0] + cells[1]};
    auto along = [&](std::size_t a, Index home, double w) {
        for (Index c = 0; c < cells[a]; ++c) {
            Index offset = 0, place = c;
            double gap = 0.0;
            if (every[a]) {
                // The nearer of the cell's images on either side of the home cell.
                offset = c - home;
                const Index other = offset > 0 ? offset - n[a] : offset + n[a];
                gap = std::min(gap_to(offset, w), gap_to(other, w));
            } else {
                // Offsets -reach .. reach in increasing order of cell: the cells that wrap past
                // either end of the axis come at the other end.
                const Index first = home - reach, last = home + reach;
                if (first < 0)
                    place = c <= last ? c : n[a] + first + (c - last - 1);
                else if (last >= n[a])
                    place = c <= last - n[a] ? c : first + (c - (last - n[a]) - 1);
                else
                    place = first + c;
                offset = place - home;
                offset = offset > reach ? offset - n[a] : (offset < -reach ? offset + n[a] : offset);
                gap = gap_to(offset, w);
            }
            gap2[a][c] = gap * width[a] * gap * width[a];
            cell[a][c] = place;
        }
    };

    // Where the cut-off sphere around a point at the centre of a bin takes in most of the bins
    // within reach, leaving bins out point by point costs more than it saves.
    Index kept = 0;
    for (std::size_t a = 0; a < 3; ++a) along(a, 0, 0.5);
    for (Index cz = 0; cz < cells[2]; ++cz)
        for (Index cy = 0; cy < cells[1]; ++cy)
            for (Index cx = 0; cx < cells[0]; ++cx) kept += gap2[2][cz] + gap2[1][cy] + gap2[0][cx] > limit ? 0 : 1;
    if (4 * kept > 3 * cells[0] * cells[1] * cells[2]) {
        grid.later_runs(reach, run_start, runs, bins);
        return;
    }

    const auto members = grid.members();
    runs.clear();
    Index k = 0;
    for (Index b = 0; b < grid.total(); ++b) {
        if (grid.start(b) == grid.start(b + 1)) continue;
        const Index home[3] = {b % n[0], (b / n[0]) % n[1], b / (n[0] * n[1])};
        for (; k < grid.start(b + 1); ++k) {
            run_start[at(k)] = static_cast<Index>(runs.size() / 2);
            const Vec3& w = within[at(members[at(k)])];
            for (std::size_t a = 0; a < 3; ++a) along(a, home[a], w[a]);
            // Rows of bins along x in increasing index order (z slowest); rows and cells that lie
            // beyond the cut-off are left out, and so are the rows that come before the home bin.
            const std::size_t first_run = runs.size();
            auto add = [&](Index first_bin, Index last_bin) {
                const Index begin = std::max(grid.start(first_bin), k + 1), end = grid.start(last_bin + 1);
                if (begin >= end) return;
                if (runs.size() > first_run && runs.back() == begin)
                    runs.back() = end;  // bins next to each other in storage make one run
                else {
                    runs.push_back(begin);
                    runs.push_back(end);
                }
            };
            for (Index cz = 0; cz < cells[2]; ++cz) {
                const Index plane = cell[2][cz] * n[1];
                const double gz = gap2[2][cz];
                if ((plane + n[1]) * n[0] <= b || gz > limit) continue;
                for (Index cy = 0; cy < cells[1]; ++cy) {
                    const Index row = (plane + cell[1][cy]) * n[0];
                    const double left = limit - gz - gap2[1][cy];  // for the gap along x
                    if (row + n[0] <= b || left < 0.0) continue;
                    // Cells next to each other along x make one stretch of bins.
                    Index from = -1, to = -1;
                    for (Index cx = 0; cx < cells[0]; ++cx) {
                        if (gap2[0][cx] > left) continue;
                        const Index x = cell[0][cx];
                        if (from >= 0 && x == to + 1) {
                            to = x;
                            continue;
                        }
                        if (from >= 0) add(row + from, row + to);
                        from = to = x;
                    }
                    if (from >= 0) add(row + from, row + to);
                }
            }
        }
    }
    run_start[at(k)] = static_cast<Index>(runs.size() / 2);
}
