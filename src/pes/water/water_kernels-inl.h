// What the q-TIP4P/F kernels share, compiled once per Highway target (each kernel file includes
// it after foreach_target.h): the vector widths, the partial sums that give every target the
// same bits, the strain sum of a pair sum, the per-axis minimum image of folded coordinates and
// the lanes of a block.

// The per-axis minimum image of separations of coordinates as given, once for all targets.
#ifndef PES_WATER_KERNELS_SCALAR_
#define PES_WATER_KERNELS_SCALAR_
#include "pes/geometry/rounding.hpp"

namespace water_kernels {
// d - L nint(d/L), the nearest integer with halves away from zero.
inline double minimum_image_half_away(double d, double length) {
    return d - length * nearest_integer_half_away(d / length);
}
}  // namespace water_kernels
#endif

#if defined(PES_WATER_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PES_WATER_KERNELS_INL_H_
#undef PES_WATER_KERNELS_INL_H_
#else
#define PES_WATER_KERNELS_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "atoms.hpp"

HWY_BEFORE_NAMESPACE();
namespace water_kernels {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// At most eight lanes: terms come in vectors of N lanes, and a block of eight terms fills whole
// vectors on every target.
using D = hn::CappedTag<double, 8>;
using V = hn::Vec<D>;
inline constexpr std::size_t N = hn::MaxLanes(D());
static_assert(8 % N == 0, "the lanes must divide eight");
// The partial sums of a block of eight lanes sit in P vectors.
inline constexpr std::size_t P = 8 / N;
// A pass over a sequence of terms takes every P-th vector: a block of eight terms apart.
inline constexpr std::size_t kStep = P * N;
// Vectors of at most four lanes, for copies in groups of four doubles.
using D4 = hn::CappedTag<double, 4>;

// Eight partial sums whatever the vector width: term e of a sequence goes to partial e mod 8, in
// order. They sit in P vectors, and vector k of a sequence (terms kN .. kN + N - 1) feeds
// partial-sum vector k mod P. A loop over a sequence makes P passes, pass p over the vectors
// that feed partial-sum vector p: each partial sum still takes its terms in order, while a pass
// holds a single vector per sum, so that the partial sums of every quantity of a pair sum fit in
// the registers at once on every target.
struct Partial8 {
    V v[P];
    Partial8() {
        HWY_UNROLL(8)
        for (std::size_t p = 0; p < P; ++p) v[p] = hn::Zero(D());
    }
    // Adds vector k of a sequence.
    HWY_INLINE void add(std::size_t k, V term) { v[k % P] = hn::Add(v[k % P], term); }
    // The eight partial sums added in one fixed order.
    double total() const {
        HWY_ALIGN double lane[8];
        HWY_UNROLL(8)
        for (std::size_t p = 0; p < P; ++p) hn::Store(v[p], D(), lane + p * N);
        return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    }
};

// The six distinct elements of a pair sum's strain W = sum over pairs of d_a g_b: every pair
// gradient g is a multiple of its separation d, so W is symmetric.
struct Strain8 {
    Partial8 xx, xy, xz, yy, yz, zz;
    // What a pass updates: partial-sum vector p of each element.
    struct Part {
        V xx, xy, xz, yy, yz, zz;
        HWY_INLINE void add(V dx, V dy, V dz, V gx, V gy, V gz) {
            xx = hn::Add(xx, hn::Mul(dx, gx));
            xy = hn::Add(xy, hn::Mul(dx, gy));
            xz = hn::Add(xz, hn::Mul(dx, gz));
            yy = hn::Add(yy, hn::Mul(dy, gy));
            yz = hn::Add(yz, hn::Mul(dy, gz));
            zz = hn::Add(zz, hn::Mul(dz, gz));
        }
    };
    // Adds vector k of a sequence of pairs.
    HWY_INLINE void add(std::size_t k, V dx, V dy, V dz, V gx, V gy, V gz) {
        xx.add(k, hn::Mul(dx, gx));
        xy.add(k, hn::Mul(dx, gy));
        xz.add(k, hn::Mul(dx, gz));
        yy.add(k, hn::Mul(dy, gy));
        yz.add(k, hn::Mul(dy, gz));
        zz.add(k, hn::Mul(dz, gz));
    }
    HWY_INLINE Part part(std::size_t p) const { return {xx.v[p], xy.v[p], xz.v[p], yy.v[p], yz.v[p], zz.v[p]}; }
    HWY_INLINE void keep(std::size_t p, const Part& s) {
        xx.v[p] = s.xx;
        xy.v[p] = s.xy;
        xz.v[p] = s.xz;
        yy.v[p] = s.yy;
        yz.v[p] = s.yz;
        zz.v[p] = s.zz;
    }
    void add_to(Mat3& w) const {
        const double sxx = xx.total(), sxy = xy.total(), sxz = xz.total(), syy = yy.total(), syz = yz.total(),
                     szz = zz.total();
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

// Per-axis minimum image of a separation d of two folded coordinates (|d| < L): shifted by one
// box length when it reaches half a box, so that +L/2 becomes -L/2 and -L/2 becomes +L/2.
HWY_INLINE V minimum_image_folded_halves_flip(V d, V length, V half_length) {
    const V zero = hn::Zero(D());
    const V beyond = hn::IfThenElseZero(hn::Ge(d, half_length), length);
    const V below = hn::IfThenElseZero(hn::Le(d, hn::Sub(zero, half_length)), length);
    return hn::Add(hn::Sub(d, beyond), below);
}

// Lanes of a block that lie before `end` (none when end <= first).
HWY_INLINE hn::Mask<D> lanes_before(std::int64_t first, std::int64_t end) {
    const std::int64_t left = end - first;
    return hn::FirstN(D(), static_cast<std::size_t>(left < 0 ? 0 : left));
}

}  // namespace HWY_NAMESPACE
}  // namespace water_kernels
HWY_AFTER_NAMESPACE();

#endif  // PES_WATER_KERNELS_INL_H_
