// The oxygen pairs of the q-TIP4P/F Lennard-Jones term: every pair of oxygens within the cut-off
// through every periodic image that the shifts bring within it, over the later oxygens that the
// cell grid offers. Compiled once per Highway target (this file includes itself through
// foreach_target.h).
#include <cstddef>
#include <cstdint>

#include "pes/water/water_kernels.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pes/water/oxygen_pair_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "pes/water/water_kernels-inl.h"

HWY_BEFORE_NAMESPACE();
namespace water_kernels {
namespace HWY_NAMESPACE {
namespace {

constexpr auto n = static_cast<std::int64_t>(N);
constexpr std::size_t U = 8 / N;  // vectors per block of eight

// One call of the pair sum, with the minimum images alone (kShifted false) or with every
// periodic shift: oxygen by oxygen, its later partners a block of eight at a time.
// The sums of the pairs within rounding of the cut-off, taken one by one in pair order.
struct EdgeSums {
    double sum = 0.0;
    Mat3 w{};
};

// A pair within rounding of the cut-off, summed alone: its separation from the coordinates as
// given, which alone decide whether it is summed.
HWY_NOINLINE void exact_pair(OxygenPairWork& w, const LennardJonesShape& shape, std::int64_t i, std::int64_t j,
                             const double* shift, EdgeSums& edge) {
    const auto at_i = static_cast<std::size_t>(i), at_j = static_cast<std::size_t>(j);
    double s[3];
    s[0] = minimum_image_half_away(w.raw.x[at_j] - w.raw.x[at_i], w.box[0]) + shift[0];
    s[1] = minimum_image_half_away(w.raw.y[at_j] - w.raw.y[at_i], w.box[1]) + shift[1];
    s[2] = minimum_image_half_away(w.raw.z[at_j] - w.raw.z[at_i], w.box[2]) + shift[2];
    const double r2 = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
    if (!(r2 < shape.cutoff_squared)) return;
    const double s2 = shape.sigma_squared / r2;
    const double x = s2 * s2 * s2;
    edge.sum += (x - 1.0) * x;
    const double f = (x - 0.5) * x / r2;
    for (int a = 0; a < 3; ++a) {
        double* const g = w.gradient.column(a);
        g[j] -= f * s[a];
        g[i] += f * s[a];
    }
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) edge.w[a][b] -= s[a] * f * s[b];
}

template <bool kShifted>
class OxygenPass {
public:
    OxygenPass(OxygenPairWork& w, const LennardJonesShape& shape)
        : w_(w),
          shape_(shape),
          length_{hn::Set(d_, w.box[0]), hn::Set(d_, w.box[1]), hn::Set(d_, w.box[2])},
          half_{hn::Set(d_, 0.5 * w.box[0]), hn::Set(d_, 0.5 * w.box[1]), hn::Set(d_, 0.5 * w.box[2])},
          cutoff2_(hn::Set(d_, shape.cutoff_squared)),
          band_(hn::Set(d_, shape.cutoff_squared * 1e-9)),
          sigma2_(hn::Set(d_, shape.sigma_squared)),
          one_(hn::Set(d_, 1.0)),
          half_one_(hn::Set(d_, 0.5)),
          folded_(w.folded.view()),
          gradient_(w.gradient.view()) {}

    HWY_INLINE SumAndStrain run() const {
        const std::int64_t* const run_start = w_.run_start.data();
        const std::int64_t* const runs = w_.runs.data();
        Partial8 sum;
        Strain8 strain;
        EdgeSums edge;
        for (std::int64_t i = 0; i < w_.oxygens; ++i) {
            const V ri[3] = {hn::Set(d_, folded_.x[i]), hn::Set(d_, folded_.y[i]), hn::Set(d_, folded_.z[i])};
            Partial8 gxi, gyi, gzi;
            for (std::int64_t r = run_start[i]; r < run_start[i + 1]; ++r) {
                const std::int64_t begin = runs[2 * r], end = runs[2 * r + 1];
                for (std::int64_t j0 = begin; j0 < end; j0 += 8)
                    block(i, ri, j0, end, gxi, gyi, gzi, sum, strain, edge);
            }
            gradient_.x[i] += gxi.total();
            gradient_.y[i] += gyi.total();
            gradient_.z[i] += gzi.total();
        }
        SumAndStrain out;
        out.sum += sum.total() + edge.sum;
        strain.add_to(out.w);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) out.w[a][b] += edge.w[a][b];
        return out;
    }

private:
    // The pairs of oxygen i (at ri) with the block of eight from j0 on (those before `end`), at
    // every shift; the gradient of oxygen i into (gxi, gyi, gzi), the pair sums into sum and strain.
    HWY_INLINE void block(std::int64_t i, const V (&ri)[3], std::int64_t j0, std::int64_t end, Partial8& gxi,
                          Partial8& gyi, Partial8& gzi, Partial8& sum, Strain8& strain, EdgeSums& edge) const {
        // Shifted images of the block take the minimum images computed once.
        [[maybe_unused]] V near[3][kShifted ? U : 1];
        if constexpr (kShifted) {
            HWY_UNROLL(8)
            for (std::size_t u = 0; u < U; ++u) {
                const std::int64_t j = j0 + static_cast<std::int64_t>(u) * n;
                near[0][u] = minimum_image(ri, j, 0);
                near[1][u] = minimum_image(ri, j, 1);
                near[2][u] = minimum_image(ri, j, 2);
            }
        }
        for (std::int64_t image = 0; image < (kShifted ? w_.shift_count : 1); ++image) {
            const double* shift = w_.shifts.data() + 3 * image;
            HWY_UNROLL(8)
            for (std::size_t u = 0; u < U; ++u) {
                const std::int64_t j = j0 + static_cast<std::int64_t>(u) * n;
                if (j >= end) break;
                V dx, dy, dz;
                if constexpr (kShifted) {
                    dx = hn::Add(near[0][u], hn::Set(d_, shift[0]));
                    dy = hn::Add(near[1][u], hn::Set(d_, shift[1]));
                    dz = hn::Add(near[2][u], hn::Set(d_, shift[2]));
                } else {
                    dx = minimum_image(ri, j, 0);
                    dy = minimum_image(ri, j, 1);
                    dz = minimum_image(ri, j, 2);
                }
                pair_terms(i, j, end, u, dx, dy, dz, shift, gxi, gyi, gzi, sum, strain, edge);
            }
        }
    }

    // Minimum image along axis a of the separations of oxygens j .. j + N - 1 from ri.
    HWY_INLINE V minimum_image(const V (&ri)[3], std::int64_t j, int a) const {
        return minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d_, folded_.column(a) + j), ri[a]), length_[a],
                                                half_[a]);
    }

    // The pair terms of oxygen i with the oxygens j .. j + N - 1 before `end` at separations
    // (dx, dy, dz), vector u of its block: (x - 1) x into the sum, -d f d into W, f d into the
    // gradient of oxygen i (gxi, gyi, gzi) and -f d into those of the others.
    HWY_INLINE void pair_terms(std::int64_t i, std::int64_t j, std::int64_t end, std::size_t u, V dx, V dy, V dz,
                               const double* shift, Partial8& gxi, Partial8& gyi, Partial8& gzi, Partial8& sum,
                               Strain8& strain, EdgeSums& edge) const {
        const V r2 = hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
        const auto valid = lanes_before(j, end);
        auto inside = hn::And(valid, hn::Lt(r2, cutoff2_));
        const auto at_edge = hn::And(valid, hn::Le(hn::Abs(hn::Sub(r2, cutoff2_)), band_));
        if (!hn::AllFalse(d_, at_edge)) {
            HWY_ALIGN double lane[8];
            hn::Store(hn::IfThenElseZero(at_edge, one_), d_, lane);
            for (std::size_t l = 0; l < N; ++l)
                if (lane[l] != 0.0) exact_pair(w_, shape_, i, j + static_cast<std::int64_t>(l), shift, edge);
            inside = hn::AndNot(at_edge, inside);
        }
        if (hn::AllFalse(d_, inside)) return;
        dx = hn::IfThenElseZero(inside, dx);
        dy = hn::IfThenElseZero(inside, dy);
        dz = hn::IfThenElseZero(inside, dz);
        const V s2 = hn::Div(sigma2_, r2);
        const V x6 = hn::Mul(hn::Mul(s2, s2), s2);
        sum.add(u, hn::IfThenElseZero(inside, hn::Mul(hn::Sub(x6, one_), x6)));
        const V f = hn::IfThenElseZero(inside, hn::Div(hn::Mul(hn::Sub(x6, half_one_), x6), r2));
        const V px = hn::Mul(f, dx), py = hn::Mul(f, dy), pz = hn::Mul(f, dz);
        gxi.add(u, px);
        gyi.add(u, py);
        gzi.add(u, pz);
        // W decreases by d f d: the pair's gradient with respect to oxygen j is -f d.
        strain.add(u, dx, dy, dz, hn::Neg(px), hn::Neg(py), hn::Neg(pz));
        // The gradient goes to the later oxygens straight away: lanes outside the cut-off or the
        // run take exact zeros, and the arrays have room for a whole vector after the last oxygen.
        hn::StoreU(hn::Sub(hn::LoadU(d_, gradient_.x + j), px), d_, gradient_.x + j);
        hn::StoreU(hn::Sub(hn::LoadU(d_, gradient_.y + j), py), d_, gradient_.y + j);
        hn::StoreU(hn::Sub(hn::LoadU(d_, gradient_.z + j), pz), d_, gradient_.z + j);
    }

    const D d_;
    OxygenPairWork& w_;
    const LennardJonesShape& shape_;
    const V length_[3], half_[3];
    const V cutoff2_, band_, sigma2_, one_, half_one_;
    const ColumnsView folded_, gradient_;
};

SumAndStrain OxygenPairs(OxygenPairWork& work, const LennardJonesShape& shape) {
    if (work.shift_count > 1) return OxygenPass<true>(work, shape).run();
    return OxygenPass<false>(work, shape).run();
}

}  // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace water_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace water_kernels {
HWY_EXPORT(OxygenPairs);
}  // namespace water_kernels
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace water_kernels;  // NOLINT(google-build-using-namespace)

SumAndStrain oxygen_pairs(OxygenPairWork& work, const LennardJonesShape& shape) {
    return HWY_DYNAMIC_DISPATCH(OxygenPairs)(work, shape);
}

void OxygenPairWork::fit(std::int64_t oxygen_count) {
    folded.fit(oxygen_count + 8);
    raw.fit(oxygen_count + 8);
    gradient.fit(oxygen_count + 8);
    water_kernels::fit(run_start, oxygen_count + 1);
}
#endif  // HWY_ONCE
