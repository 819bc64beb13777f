// Cell lists for pair sums in an orthorhombic periodic box, and the per-axis minimum image that
// those sums use. Lengths in bohr.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "atoms.hpp"

// Nearest integer with halves rounded away from zero, computed in floating point alone (exact
// for every double; values of 2^52 and beyond are already integers, a NaN stays a NaN).
inline double round_half_away(double v) {
    constexpr double two52 = 4503599627370496.0;
    const double a = std::fabs(v);
    if (!(a < two52)) return v;
    double r = (a + two52) - two52;  // nearest, ties to even
    if (a - r == 0.5) r += 1.0;      // a tie that went down to the even neighbour
    return std::copysign(r, v);
}

// Per-axis minimum image of one separation component: d - L*nint(d/L).
inline double minimum_image_axis(double d, double length) { return d - length * round_half_away(d / length); }

// Bins points into cells a fraction of the cut-off wide and keeps them in cell order. A pair
// sum then asks, point by point, for the runs of later points in the cells that come within
// the cut-off of that point (through any periodic image): every pair of points whose per-axis
// minimum-image separations can lie within the cut-off is offered exactly once, also when the
// cut-off exceeds half the box.
class CellList {
public:
    // positions: 3n doubles, point i at [3i, 3i+2]. The box lengths must be positive and finite.
    void build(const Vec3& box, double cutoff, std::span<const double> positions);

    // Original index of the point at position k of the cell order.
    std::span<const std::int64_t> order() const { return order_; }

    // A run [begin, end) of positions in the cell order.
    struct Run {
        std::int64_t begin, end;
    };

    // For every point k (in cell order) calls f(k, runs) with the runs of points after it in
    // the pair order that together hold every partner that can lie within the cut-off; cells
    // whose every image lies beyond the cut-off are left out.
    template <typename F>
    void for_each_point(F&& f) const {
        std::vector<double> gap2[3];
        for (int a = 0; a < 3; ++a) gap2[a].resize(offsets_[a].size());
        std::vector<Run> runs;
        runs.reserve(offsets_[0].size() * offsets_[1].size() * offsets_[2].size());
        for (std::int64_t c = 0; c < cell_total_; ++c) {
            const std::int64_t cx = c / (count_[1] * count_[2]);
            const std::int64_t cy = (c / count_[2]) % count_[1];
            const std::int64_t cz = c % count_[2];
            const std::int64_t home[3] = {cx, cy, cz};
            for (std::int64_t k = start_[c]; k < start_[c + 1]; ++k) {
                for (int a = 0; a < 3; ++a) squared_gaps(a, home[a], grid_[static_cast<std::size_t>(3 * k + a)], gap2[a]);
                runs.clear();
                for (std::size_t ix = 0; ix < offsets_[0].size(); ++ix) {
                    const double gx = gap2[0][ix];
                    if (gx > prune_) continue;
                    const std::int64_t bx = wrap(cx + offsets_[0][ix], 0);
                    for (std::size_t iy = 0; iy < offsets_[1].size(); ++iy) {
                        const double gxy = gx + gap2[1][iy];
                        if (gxy > prune_) continue;
                        const std::int64_t bxy = bx * count_[1] + wrap(cy + offsets_[1][iy], 1);
                        for (std::size_t iz = 0; iz < offsets_[2].size(); ++iz) {
                            if (gxy + gap2[2][iz] > prune_) continue;
                            const std::int64_t b = bxy * count_[2] + wrap(cz + offsets_[2][iz], 2);
                            if (b < c) continue;
                            const std::int64_t begin = (b == c) ? k + 1 : start_[b];
                            if (begin < start_[b + 1]) runs.push_back({begin, start_[b + 1]});
                        }
                    }
                }
                f(k, std::span<const Run>(runs));
            }
        }
    }

private:
    std::int64_t wrap(std::int64_t k, int axis) const {
        const std::int64_t n = count_[axis];
        return k < 0 ? k + n : (k >= n ? k - n : k);
    }

    // Squared distance along one axis from a point at grid coordinate u (in cell widths, in
    // cell `home`) to the nearest image of each neighbour cell of the stencil.
    void squared_gaps(int axis, std::int64_t home, double u, std::vector<double>& out) const {
        const double n = static_cast<double>(count_[axis]);
        for (std::size_t i = 0; i < offsets_[axis].size(); ++i) {
            const double low = static_cast<double>(home + offsets_[axis][i]) - u;  // near edge of the cell
            double gap = n;
            for (double image : {-n, 0.0, n}) {
                const double lo = low + image, hi = lo + 1.0;
                const double g = lo > 0.0 ? lo : (hi < 0.0 ? -hi : 0.0);
                if (g < gap) gap = g;
            }
            const double d = gap * width_[axis];
            out[i] = d * d;
        }
    }

    std::int64_t count_[3] = {1, 1, 1};
    std::int64_t cell_total_ = 1;
    double width_[3] = {0, 0, 0};
    double prune_ = 0;  // squared gap beyond which no pair can lie within the cut-off
    std::vector<std::int64_t> offsets_[3];
    std::vector<std::int64_t> start_;  // cell c holds cell-order positions start_[c] .. start_[c+1]-1
    std::vector<std::int64_t> order_;
    std::vector<double> grid_;  // per point in cell order: its coordinates in cell widths
};
