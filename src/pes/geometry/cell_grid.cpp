/*
 * Builds and queries a cell list. reset sizes the storage, place gives each point a bin from its
 * fractional coordinates, and sort orders the points by bin into members_, with start_ holding the
 * offsets. The neighbour queries read counts_, start_ and members_, so they are valid only once
 * every point has been placed and sort has run. box_bin_counts chooses bin counts for an
 * orthorhombic box, and plane_spacings gives the plane spacings of a general cell.
 */
#include "pes/geometry/cell_grid.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/alloc.hpp"

void CellGrid::reset(const Counts& counts, std::int64_t points) {
    counts_ = counts;
    // Sizes are compared exactly, so storage is reallocated only when the bin total or the point
    // count changes, whether it shrinks or grows. start_ holds one extra entry so that start(b +
    // 1) exists for the last bin.
    if (start_.size() != static_cast<std::size_t>(total() + 1)) rt::allocate(start_, total() + 1);
    if (bin_of_.size() != static_cast<std::size_t>(points)) {
        rt::allocate(bin_of_, points);
        rt::allocate(cell_of_, points);
        rt::allocate(members_, points);
    }
}

Vec3 CellGrid::place(std::int64_t i, const Vec3& u) {
    std::array<std::int64_t, 3> b{};
    Vec3 w{};
    for (std::size_t a = 0; a < 3; ++a) {
        const double n = static_cast<double>(counts_[a]);
        // The fractional part times n lies in [0, n]. It reaches n when a tiny negative u makes u
        // - floor(u) round up to 1.0.
        double scaled = (u[a] - std::floor(u[a])) * n;
        if (!(scaled >= 0.0)) scaled = 0.0;  // not finite
        // Clamping to n - 1 puts that case in the last bin with w = 1, which is why an offset may
        // equal 1. Example: n = 4 and u = 0.3 give scaled 1.2, bin 1, w 0.2; u = -0.25 wraps to
        // 0.75, giving scaled 3, bin 3, w 0.
        b[a] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min(scaled, n)), 0, counts_[a] - 1);
        w[a] = scaled - static_cast<double>(b[a]);
    }
    cell_of_[static_cast<std::size_t>(i)] = b;
    bin_of_[static_cast<std::size_t>(i)] = bin(b[0], b[1], b[2]);
    return w;
}

void CellGrid::sort() {
    const std::int64_t n = static_cast<std::int64_t>(bin_of_.size());
    std::fill(start_.begin(), start_.end(), 0);
    // Counting pass: start_[b + 1] first holds the size of bin b. The running sum below turns it
    // into the first position of bin b + 1, leaving start_[0] = 0 and the last entry equal to the
    // number of points.
    for (std::int64_t b : bin_of_) ++start_[static_cast<std::size_t>(b + 1)];
    for (std::size_t b = 0; b + 1 < start_.size(); ++b) start_[b + 1] += start_[b];
    // next_ is a write cursor per bin. Filling in increasing i keeps each bin's members in
    // increasing index order.
    next_.assign(start_.begin(), start_.end() - 1);
    for (std::int64_t i = 0; i < n; ++i)
        members_[static_cast<std::size_t>(next_[static_cast<std::size_t>(bin_of_[static_cast<std::size_t>(i)])]++)] =
            static_cast<std::int32_t>(i);
}

void CellGrid::neighbours(std::int64_t b, std::int64_t reach, std::vector<std::int64_t>& out) const {
    // Splits b with x fastest, the inverse of bin().
    const std::int64_t home[3] = {b % counts_[0], (b / counts_[0]) % counts_[1], b / (counts_[0] * counts_[1])};
    // Along each axis: the whole axis in order, or the offsets -reach .. reach wrapped.
    auto along = [&](int a, std::int64_t k) {
        const std::int64_t n = counts_[a];
        // When 2 reach + 1 covers the axis, the offsets would repeat bins, so k is used as it
        // stands. Otherwise the double modulo keeps a negative offset in range: n = 10, home 0 and
        // reach 1 give 9, 0, 1.
        return 2 * reach + 1 >= n ? k : ((home[a] + k - reach) % n + n) % n;
    };
    std::int64_t length[3];
    for (int a = 0; a < 3; ++a) length[a] = std::min(counts_[a], 2 * reach + 1);
    out.clear();
    for (std::int64_t k = 0; k < length[2]; ++k)
        for (std::int64_t j = 0; j < length[1]; ++j)
            for (std::int64_t i = 0; i < length[0]; ++i) out.push_back(bin(along(0, i), along(1, j), along(2, k)));
}

void CellGrid::neighbour_runs(std::int64_t b, std::int64_t reach, std::vector<std::array<std::int64_t, 2>>& out) const {
    const std::int64_t home[3] = {b % counts_[0], (b / counts_[0]) % counts_[1], b / (counts_[0] * counts_[1])};
    // Along each axis the bins within reach: `count` of them from `first` on, wrapping.
    std::int64_t first[3], count[3];
    for (int a = 0; a < 3; ++a) {
        const std::int64_t n = counts_[a];
        // Bins along x are contiguous in storage, so each axis needs only its first bin and a
        // count.
        first[a] = 2 * reach + 1 >= n ? 0 : ((home[a] - reach) % n + n) % n;
        count[a] = 2 * reach + 1 >= n ? n : 2 * reach + 1;
    }
    out.clear();
    // Bins from..to of one row along x; joined to the last run where the places follow on.
    auto add = [&](std::int64_t from, std::int64_t to) {
        const std::int64_t begin = start(from), end = start(to + 1);
        if (end == begin) return;
        // A run is joined only when the previous one ends exactly where this one begins. The runs
        // then stay in neighbours() order, with no gaps and no overlap.
        if (!out.empty() && out.back()[1] == begin) {
            out.back()[1] = end;
        } else {
            out.push_back({begin, end});
        }
    };
    const std::int64_t past = first[0] + count[0];  // one past the last bin along x, not wrapped
    for (std::int64_t k = 0; k < count[2]; ++k) {
        const std::int64_t z = (first[2] + k) % counts_[2];
        for (std::int64_t j = 0; j < count[1]; ++j) {
            const std::int64_t y = (first[1] + j) % counts_[1];
            // A row that does not wrap is one range from start(first) to start(past). A row that
            // runs past the end of x is split into tail and head: n = 10, home 9 and reach 1 give
            // bins 8..9, then 0..0.
            if (past <= counts_[0]) {
                add(bin(first[0], y, z), bin(past - 1, y, z));
            } else {
                add(bin(first[0], y, z), bin(counts_[0] - 1, y, z));
                add(bin(0, y, z), bin(past - counts_[0] - 1, y, z));
            }
        }
    }
}

void CellGrid::later_runs(std::int64_t reach, std::span<std::int64_t> run_start, std::vector<std::int64_t>& runs,
                          std::vector<std::int64_t>& bins) const {
    runs.clear();
    std::int64_t k = 0;
    if (counts_[0] <= 2 * reach + 1 && counts_[1] <= 2 * reach + 1 && counts_[2] <= 2 * reach + 1) {
        // Every bin is within reach of every other: one run of all later points.
        const std::int64_t n = start(total());
        for (; k < n; ++k) {
            run_start[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(runs.size() / 2);
            if (k + 1 < n) {
                // Position k gets the single run [k + 1, n). The last position gets none, so its
                // run_start equals the next one.
                runs.push_back(k + 1);
                runs.push_back(n);
            }
        }
        // The closing entry lets run_start[k + 1] bound the runs of the last point.
        run_start[static_cast<std::size_t>(n)] = static_cast<std::int64_t>(runs.size() / 2);
        return;
    }
    for (std::int64_t b = 0; b < total(); ++b) {
        if (start(b) == start(b + 1)) continue;
        neighbours(b, reach, bins);
        // Sorting puts each point's runs in storage order, which is what lets bins next to each
        // other merge.
        std::sort(bins.begin(), bins.end());
        for (; k < start(b + 1); ++k) {
            run_start[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(runs.size() / 2);
            const std::size_t first_run = runs.size();
            for (std::int64_t other : bins) {
                // Taking only positions after k lists each pair from its earlier position only. A
                // bin lying wholly at or before k gives begin >= end and is skipped.
                const std::int64_t begin = std::max(start(other), k + 1), end = start(other + 1);
                if (begin >= end) continue;
                // The size check stops a run from merging with the previous point's last run.
                if (runs.size() > first_run && runs.back() == begin)
                    runs.back() = end;  // bins next to each other in storage make one run
                else {
                    runs.push_back(begin);
                    runs.push_back(end);
                }
            }
        }
    }
    // k now equals the number of points, since every non-empty bin advanced it to start(b + 1).
    run_start[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(runs.size() / 2);
}

CellGrid::Counts box_bin_counts(const Vec3& box, double width, std::int64_t points) {
    double cells[3];
    for (std::size_t a = 0; a < 3; ++a) {
        // Example: box 30 and width 9 give floor(3.33) = 3. With the margin, a box of exactly 27
        // gives 2 bins, not 3.
        const double fit = std::floor(box[a] / (width * (1.0 + 1e-6)));
        cells[a] = (fit >= 1.0) ? std::min(fit, 1048576.0) : 1.0;  // NaN and tiny fits give one bin
    }
    const double most = 2.0 * static_cast<double>(points) + 64.0;
    // Halving the axis with the most bins only widens bins, so the width bound still holds. Ties
    // go to x, then y. For non-negative points the product exceeds 64 whenever the loop runs, so
    // the halved axis has at least 5 bins and never reaches 0.
    while (cells[0] * cells[1] * cells[2] > most) {
        const int widest = (cells[0] >= cells[1] && cells[0] >= cells[2]) ? 0 : (cells[1] >= cells[2] ? 1 : 2);
        cells[widest] = std::floor(cells[widest] / 2.0);
    }
    return {static_cast<std::int64_t>(cells[0]), static_cast<std::int64_t>(cells[1]),
            static_cast<std::int64_t>(cells[2])};
}

Vec3 plane_spacings(const Mat3& cell) {
    // Transposes the rows of cell, so col[a] is lattice vector a.
    const Vec3 col[3] = {{cell[0][0], cell[1][0], cell[2][0]},
                         {cell[0][1], cell[1][1], cell[2][1]},
                         {cell[0][2], cell[1][2], cell[2][2]}};
    auto cross = [](const Vec3& p, const Vec3& q) -> Vec3 {
        return {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
    };
    auto norm = [](const Vec3& p) { return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]); };
    // This is the signed cell volume. Its magnitude over the area of the face spanned by the other
    // two vectors is the height across axis a; for a cube of side L, that is L^3 / L^2 = L.
    const double det = col[0][0] * (col[1][1] * col[2][2] - col[1][2] * col[2][1]) -
                       col[1][0] * (col[0][1] * col[2][2] - col[0][2] * col[2][1]) +
                       col[2][0] * (col[0][1] * col[1][2] - col[0][2] * col[1][1]);
    Vec3 spacing{0.0, 0.0, 0.0};
    // A zero cross product also makes the determinant zero, so this test guards the division too.
    if (!std::isfinite(det) || det == 0.0) return spacing;
    for (int a = 0; a < 3; ++a)
        spacing[static_cast<std::size_t>(a)] = std::fabs(det) / norm(cross(col[(a + 1) % 3], col[(a + 2) % 3]));
    return spacing;
}
