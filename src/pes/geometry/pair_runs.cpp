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

// Per axis the cells within reach of a home cell in increasing order: every cell when the axis
// has at most 2 reach + 1, otherwise the offsets -reach .. reach wrapped. For each, its cell and
// its squared gap (a length) to a point in the home cell through the nearest periodic image.
// The storage is the caller's scratch.
class CellsWithinReach {
public:
    CellsWithinReach(const CellGrid::Counts& n, Index reach, const Vec3& box, std::vector<Index>& bins,
                     std::vector<double>& gaps)
        : n_(n), reach_(reach) {
        for (std::size_t a = 0; a < 3; ++a) {
            count_[a] = std::min(n[a], 2 * reach + 1);
            every_[a] = count_[a] == n[a];
            width_[a] = box[a] / static_cast<double>(n[a]);
        }
        const Index room = count_[0] + count_[1] + count_[2];
        if (static_cast<Index>(gaps.size()) < room) rt::allocate(gaps, room);
        if (static_cast<Index>(bins.size()) < room) rt::allocate(bins, room);
        for (std::size_t a = 0, first = 0; a < 3; first += at(count_[a]), ++a) {
            gap2_[a] = gaps.data() + first;
            cell_[a] = bins.data() + first;
        }
    }

    // The cells along axis a around the home cell `home`, for a point at w within it (in bin
    // widths).
    void along(std::size_t a, Index home, double w) {
        for (Index c = 0; c < count_[a]; ++c) {
            Index offset = 0, place = c;
            double gap = 0.0;
            if (every_[a]) {
                // The nearer of the cell's images on either side of the home cell.
                offset = c - home;
                const Index other = offset > 0 ? offset - n_[a] : offset + n_[a];
                gap = std::min(gap_to(offset, w), gap_to(other, w));
            } else {
                // Offsets -reach .. reach in increasing order of cell: the cells that wrap past
                // either end of the axis come at the other end.
                const Index first = home - reach_, last = home + reach_;
                if (first < 0)
                    place = c <= last ? c : n_[a] + first + (c - last - 1);
                else if (last >= n_[a])
                    place = c <= last - n_[a] ? c : first + (c - (last - n_[a]) - 1);
                else
                    place = first + c;
                offset = place - home;
                offset = offset > reach_ ? offset - n_[a] : (offset < -reach_ ? offset + n_[a] : offset);
                gap = gap_to(offset, w);
            }
            gap2_[a][c] = gap * width_[a] * gap * width_[a];
            cell_[a][c] = place;
        }
    }

    Index count(std::size_t a) const { return count_[a]; }
    Index cell(std::size_t a, Index c) const { return cell_[a][c]; }
    double gap2(std::size_t a, Index c) const { return gap2_[a][c]; }

private:
    const CellGrid::Counts& n_;
    const Index reach_;
    Index count_[3];
    bool every_[3];
    double width_[3];
    double* gap2_[3];
    Index* cell_[3];
};

// Whether leaving bins out point by point pays: not where the cut-off sphere around a point at
// the centre of a bin takes in most of the bins within reach (the sum of the squared gaps
// `limit` at most).
bool leaving_out_pays(CellsWithinReach& cells, double limit) {
    Index kept = 0;
    for (std::size_t a = 0; a < 3; ++a) cells.along(a, 0, 0.5);
    for (Index cz = 0; cz < cells.count(2); ++cz)
        for (Index cy = 0; cy < cells.count(1); ++cy)
            for (Index cx = 0; cx < cells.count(0); ++cx)
                kept += cells.gap2(2, cz) + cells.gap2(1, cy) + cells.gap2(0, cx) > limit ? 0 : 1;
    return !(4 * kept > 3 * cells.count(0) * cells.count(1) * cells.count(2));
}

// Appends the runs of the point at position k in bin b, whose cells around it `cells` holds:
// rows of bins along x in increasing index order (z slowest), the rows and cells beyond the
// cut-off (a gap above `limit`) left out, and so are the rows that come before the home bin;
// positions after k only.
void add_runs_of_point(const CellGrid& grid, const CellsWithinReach& cells, Index b, Index k, double limit,
                       std::vector<Index>& runs) {
    const CellGrid::Counts& n = grid.counts();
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
    for (Index cz = 0; cz < cells.count(2); ++cz) {
        const Index plane = cells.cell(2, cz) * n[1];
        const double gz = cells.gap2(2, cz);
        if ((plane + n[1]) * n[0] <= b || gz > limit) continue;
        for (Index cy = 0; cy < cells.count(1); ++cy) {
            const Index row = (plane + cells.cell(1, cy)) * n[0];
            const double left = limit - gz - cells.gap2(1, cy);  // for the gap along x
            if (row + n[0] <= b || left < 0.0) continue;
            // Cells next to each other along x make one stretch of bins.
            Index from = -1, to = -1;
            for (Index cx = 0; cx < cells.count(0); ++cx) {
                if (cells.gap2(0, cx) > left) continue;
                const Index x = cells.cell(0, cx);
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

}  // namespace

void later_runs_within(const CellGrid& grid, std::int64_t reach, const Vec3& box, double cutoff,
                       std::span<const Vec3> within, std::span<std::int64_t> run_start, std::vector<std::int64_t>& runs,
                       std::vector<std::int64_t>& bins, std::vector<double>& gaps) {
    const CellGrid::Counts& n = grid.counts();
    // A bin is left out only when its gap clearly exceeds the cut-off: the bins are placed from
    // rounded fractions of the box, and a gap that is not a number keeps the bin.
    const double limit = cutoff * cutoff * (1.0 + 1e-6);
    CellsWithinReach cells(n, reach, box, bins, gaps);
    if (!leaving_out_pays(cells, limit)) {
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
            for (std::size_t a = 0; a < 3; ++a) cells.along(a, home[a], w[a]);
            add_runs_of_point(grid, cells, b, k, limit, runs);
        }
    }
    run_start[at(k)] = static_cast<Index>(runs.size() / 2);
}
