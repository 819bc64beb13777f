// Cell lists for pair sums in an orthorhombic periodic box, and the per-axis minimum image that
// those sums use. Lengths in bohr.
#pragma once

#include <emmintrin.h>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "atoms.hpp"
#include "pes/rounding.hpp"

// Per-axis minimum image of one separation component: d - L*nint(d/L).
inline double minimum_image_axis(double d, double length) { return d - length * nearest_integer_half_away(d / length); }

// Coordinate folded into [0, L). A coordinate already inside the box is kept exactly, so
// separations of points inside the box are exactly their plain differences.
inline double fold_into_box(double x, double length) {
    double folded = x - length * std::floor(x / length);
    if (folded >= length) folded -= length;  // rounding just below a multiple of L
    if (folded < 0.0) folded += length;
    return folded;
}

// Minimum image of one separation component d of two folded coordinates (|d| < L): shifted by
// one box length when it reaches half a box. Up to rounding it is the minimum image of the
// coordinates as given; a separation of exactly half a box may come out with either sign.
inline double minimum_image_folded(double d, double length, double half_length) {
    if (d >= half_length) return d - length;
    if (d <= -half_length) return d + length;
    return d;
}

// minimum_image_folded for two separation components on one axis at once, without branches.
inline __m128d minimum_image_folded_lanes(__m128d d, __m128d length, __m128d half_length) {
    const __m128d beyond = _mm_and_pd(_mm_cmpge_pd(d, half_length), length);
    const __m128d below = _mm_and_pd(_mm_cmple_pd(d, _mm_sub_pd(_mm_setzero_pd(), half_length)), length);
    return _mm_add_pd(_mm_sub_pd(d, beyond), below);
}

// Sum of the two lanes.
inline double lane_sum(__m128d v) {
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, v);
    return lanes[0] + lanes[1];
}

// The six distinct elements of a pair sum's strain W = sum over pairs of d_a g_b, two pairs
// per lane pair; every pair gradient g is a multiple of its separation d, so W is symmetric.
struct StrainLanes {
    __m128d xx = _mm_setzero_pd(), xy = xx, xz = xx, yy = xx, yz = xx, zz = xx;

    // W(a, b) += d_a g_b.
    void add(__m128d dx, __m128d dy, __m128d dz, __m128d gx, __m128d gy, __m128d gz) {
        xx = _mm_add_pd(xx, _mm_mul_pd(dx, gx));
        xy = _mm_add_pd(xy, _mm_mul_pd(dx, gy));
        xz = _mm_add_pd(xz, _mm_mul_pd(dx, gz));
        yy = _mm_add_pd(yy, _mm_mul_pd(dy, gy));
        yz = _mm_add_pd(yz, _mm_mul_pd(dy, gz));
        zz = _mm_add_pd(zz, _mm_mul_pd(dz, gz));
    }
    // Adds both lanes into all nine elements of w.
    void add_to(Mat3& w) const {
        const double sxx = lane_sum(xx), sxy = lane_sum(xy), sxz = lane_sum(xz), syy = lane_sum(yy), syz = lane_sum(yz),
                     szz = lane_sum(zz);
        w[0][0] += sxx;
        w[0][1] += sxy;
        w[0][2] += sxz;
        w[1][0] += sxy;
        w[1][1] += syy;
        w[1][2] += syz;
        w[2][0] += sxz;
        w[2][1] += syz;
        w[2][2] += szz;
    }
};

// Bins points into cells a fraction of the cut-off wide and keeps them in cell order. A pair
// sum then asks, point by point, for the runs of later points in the cells that come within
// the cut-off of that point (through any periodic image): every pair of points whose per-axis
// minimum-image separations can lie within the cut-off is offered exactly once, also when the
// cut-off exceeds half the box.
class CellList {
public:
    // Cells at least cutoff/reach wide (reach >= 1): finer cells fit the cut-off sphere more
    // closely but cost more bookkeeping per point. positions: 3n doubles, point i at
    // [3i, 3i+2]. The box lengths must be positive and finite.
    void build(const Vec3& box, double cutoff, std::int64_t reach, std::span<const double> positions);

    // Original index of the point at position k of the cell order.
    std::span<const std::int64_t> order() const { return order_; }

    // A run [begin, end) of positions in the cell order.
    struct Run {
        std::int64_t begin, end;
    };

    // For every point k (in cell order) calls f(k, runs) with the runs of points after it in
    // the pair order that together hold every partner that can lie within the cut-off; cells
    // whose every image lies beyond the cut-off of the point are left out.
    template <typename F>
    void for_each_point(F&& f) const {
        std::vector<double> gap2[3];
        for (int a = 0; a < 3; ++a) gap2[a].resize(offsets_[a].size());
        std::vector<Run> runs;
        runs.reserve(offsets_[0].size() * offsets_[1].size() * offsets_[2].size());
        for (std::int64_t c = 0; c < cell_total_; ++c) {
            const std::int64_t home[3] = {c / (count_[1] * count_[2]), (c / count_[2]) % count_[1], c % count_[2]};
            const std::span<const Target> along[3] = {targets(0, home[0]), targets(1, home[1]), targets(2, home[2])};
            for (std::int64_t k = start_[c]; k < start_[c + 1]; ++k) {
                for (int a = 0; a < 3; ++a)
                    squared_gaps(a, home[a], grid_[static_cast<std::size_t>(3 * k + a)], gap2[a]);
                runs.clear();
                // Neighbour cells in memory order; those before the home cell hold earlier points.
                for (const Target& tx : along[0]) {
                    if (tx.cell < home[0]) continue;
                    const double gx = gap2[0][tx.offset];
                    if (gx > prune_) continue;
                    for (const Target& ty : along[1]) {
                        if (tx.cell == home[0] && ty.cell < home[1]) continue;
                        const double gxy = gx + gap2[1][ty.offset];
                        if (gxy > prune_) continue;
                        const std::int64_t row = (tx.cell * count_[1] + ty.cell) * count_[2];
                        for (const Target& tz : along[2]) {
                            const std::int64_t b = row + tz.cell;
                            if (b < c || gxy + gap2[2][tz.offset] > prune_) continue;
                            const std::int64_t begin = (b == c) ? k + 1 : start_[b];
                            const std::int64_t end = start_[b + 1];
                            if (begin == end) continue;
                            if (!runs.empty() && runs.back().end == begin)
                                runs.back().end = end;  // cells next to each other in memory make one run
                            else
                                runs.push_back({begin, end});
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

    // A neighbour cell along one axis: its index and the index of its offset in offsets_.
    struct Target {
        std::int64_t cell;
        std::size_t offset;
    };
    // The neighbours along an axis of the cells with index `home` on it, in index order.
    std::span<const Target> targets(int axis, std::int64_t home) const {
        const std::size_t width = offsets_[axis].size();
        return {targets_[axis].data() + static_cast<std::size_t>(home) * width, width};
    }

    std::int64_t count_[3] = {1, 1, 1};
    std::int64_t cell_total_ = 1;
    double width_[3] = {0, 0, 0};
    double prune_ = 0;  // squared gap beyond which no pair can lie within the cut-off
    std::vector<std::int64_t> offsets_[3];
    std::vector<Target> targets_[3];
    std::vector<std::int64_t> start_;  // cell c holds cell-order positions start_[c] .. start_[c+1]-1
    std::vector<std::int64_t> order_;
    std::vector<double> grid_;  // per point in cell order: its coordinates in cell widths
};
