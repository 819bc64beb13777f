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

// Bins points into cells at least cutoff/reach wide, so that two points whose per-axis
// minimum-image separations are all shorter than the cut-off lie in cells at most `reach`
// cells apart on every axis. The points are kept in cell order; for_each_cell_pair then
// offers every unordered pair of such cells once, so a pair sum visits each pair of points
// that can lie within the cut-off exactly once, also when the cut-off exceeds half the box.
class CellList {
public:
    // positions: 3n doubles, point i at [3i, 3i+2]. The box lengths must be positive and finite.
    void build(const Vec3& box, double cutoff, std::span<const double> positions);

    // Original index of the point at position k of the cell order.
    std::span<const std::int64_t> order() const { return order_; }

    // Calls f(a_begin, a_end, b_begin, b_end, same_cell) with ranges into order(); for
    // same_cell the two ranges are one cell and only its pairs k < l belong to the sum.
    template <typename F>
    void for_each_cell_pair(F&& f) const {
        for (std::int64_t ax = 0; ax < count_[0]; ++ax)
            for (std::int64_t ay = 0; ay < count_[1]; ++ay)
                for (std::int64_t az = 0; az < count_[2]; ++az) {
                    const std::int64_t a = (ax * count_[1] + ay) * count_[2] + az;
                    for (std::int64_t ox : offsets_[0])
                        for (std::int64_t oy : offsets_[1])
                            for (std::int64_t oz : offsets_[2]) {
                                const std::int64_t b = (wrap(ax + ox, 0) * count_[1] + wrap(ay + oy, 1)) * count_[2] +
                                                       wrap(az + oz, 2);
                                if (b < a) continue;
                                f(start_[a], start_[a + 1], start_[b], start_[b + 1], a == b);
                            }
                }
    }

private:
    std::int64_t wrap(std::int64_t k, int axis) const {
        const std::int64_t n = count_[axis];
        return k < 0 ? k + n : (k >= n ? k - n : k);
    }

    std::int64_t count_[3] = {1, 1, 1};
    std::vector<std::int64_t> offsets_[3];
    std::vector<std::int64_t> start_;  // cell c holds order_[start_[c] .. start_[c+1])
    std::vector<std::int64_t> order_;
};
