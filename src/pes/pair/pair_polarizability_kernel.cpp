// The pair polarizability on each unordered pair once, compiled once per Highway target (this
// file includes itself through foreach_target.h). Every target gives the same bits: explicit
// multiplications, additions, divisions and square roots, never fused; the sums are kept in 8
// logical lanes (one vector of 8 doubles, or two of 4, four of 2, eight of 1) and reduced in order.
#include <algorithm>
#include <cstdint>

#include "pes/pair/pair_polarizability.hpp"
#include "pes/pair/pair_polarizability_kernel.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pes/pair/pair_polarizability_kernel.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace polarizability_kernel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

constexpr std::int64_t L = polarizability_lanes;

// fold_into_half_open_once, lane by lane.
template <class D, class V>
HWY_INLINE V FoldOnce(D, V d, V length, V half) {
    d = hn::IfThenElse(hn::Gt(d, half), hn::Sub(d, length), d);
    d = hn::IfThenElse(hn::Le(d, hn::Neg(half)), hn::Add(d, length), d);
    return d;
}

template <bool far>
void HalfPairs(const PolarizabilityPositions& positions, PolarizabilitySums& sums) {
    const double* HWY_RESTRICT const x = positions.x.data();
    const double* HWY_RESTRICT const y = positions.y.data();
    const double* HWY_RESTRICT const z = positions.z.data();
    double* HWY_RESTRICT const gx = sums.gx.data();
    double* HWY_RESTRICT const gy = sums.gy.data();
    double* HWY_RESTRICT const gz = sums.gz.data();
    double* const partial = sums.partial.data();
    const std::int64_t nat = positions.nat;
    const Vec3& length = positions.length;
    const hn::CappedTag<double, L> d;
    using V = hn::Vec<decltype(d)>;
    constexpr std::int64_t n = hn::MaxLanes(d);
    static_assert(L % n == 0);
    constexpr std::int64_t vectors = L / n;
    const V lx = hn::Set(d, length[0]), ly = hn::Set(d, length[1]), lz = hn::Set(d, length[2]);
    const V hx = hn::Set(d, 0.5 * length[0]), hy = hn::Set(d, 0.5 * length[1]), hz = hn::Set(d, 0.5 * length[2]);
    const V one = hn::Set(d, 1.0), three = hn::Set(d, 3.0), five = hn::Set(d, 5.0);
    V sum[vectors];
    for (std::int64_t v = 0; v < vectors; ++v) sum[v] = hn::LoadU(d, partial + v * n);

    for (std::int64_t i = 0; i + 1 < nat; ++i) {
        const V xi = hn::Set(d, x[i]), yi = hn::Set(d, y[i]), zi = hn::Set(d, z[i]);
        V si0[vectors], si1[vectors], si2[vectors];
        for (std::int64_t v = 0; v < vectors; ++v) si0[v] = si1[v] = si2[v] = hn::Zero(d);
        for (std::int64_t j0 = i + 1; j0 < nat; j0 += L) {
            for (std::int64_t v = 0; v < vectors; ++v) {
                const std::int64_t j = j0 + v * n;
                V a = hn::Sub(xi, hn::LoadU(d, x + j));
                V b = hn::Sub(yi, hn::LoadU(d, y + j));
                V c = hn::Sub(zi, hn::LoadU(d, z + j));
                if constexpr (far) {
                    HWY_ALIGN double fa[n], fb[n], fc[n];
                    hn::Store(a, d, fa);
                    hn::Store(b, d, fb);
                    hn::Store(c, d, fc);
                    for (std::int64_t l = 0; l < n; ++l) {
                        fa[l] = fold_into_half_open(fa[l], length[0], 0.5 * length[0]);
                        fb[l] = fold_into_half_open(fb[l], length[1], 0.5 * length[1]);
                        fc[l] = fold_into_half_open(fc[l], length[2], 0.5 * length[2]);
                    }
                    a = hn::Load(d, fa);
                    b = hn::Load(d, fb);
                    c = hn::Load(d, fc);
                } else {
                    a = FoldOnce(d, a, lx, hx);
                    b = FoldOnce(d, b, ly, hy);
                    c = FoldOnce(d, c, lz, hz);
                }
                const V c2 = hn::Mul(c, c);
                const V r2 = hn::Add(hn::Add(hn::Mul(a, a), hn::Mul(b, b)), c2);
                const V r = hn::Sqrt(r2);
                const V r7 = hn::Mul(hn::Mul(hn::Mul(r, r2), r2), r2);
                const V inv7 = hn::Div(one, r7);
                const V five_c2 = hn::Mul(five, c2);
                const V w = hn::Mul(hn::Sub(r2, five_c2), inv7);
                // Lanes past the last atom read the padding: their terms are dropped.
                const auto valid = hn::FirstN(d, static_cast<std::size_t>(std::clamp<std::int64_t>(nat - j, 0, n)));
                const V tp = hn::IfThenElseZero(valid, hn::Mul(hn::Sub(hn::Mul(three, c2), r2), hn::Mul(r2, inv7)));
                const V t0 = hn::IfThenElseZero(valid, hn::Mul(a, w));
                const V t1 = hn::IfThenElseZero(valid, hn::Mul(b, w));
                const V t2 = hn::IfThenElseZero(valid, hn::Mul(hn::Mul(hn::Sub(hn::Mul(three, r2), five_c2), c), inv7));
                sum[v] = hn::Add(sum[v], tp);
                si0[v] = hn::Add(si0[v], t0);
                si1[v] = hn::Add(si1[v], t1);
                si2[v] = hn::Add(si2[v], t2);
                // The partner's share: the negation, except along an axis at exactly +L/2.
                hn::StoreU(hn::Add(hn::LoadU(d, gx + j), hn::IfThenElse(hn::Eq(a, hx), t0, hn::Neg(t0))), d, gx + j);
                hn::StoreU(hn::Add(hn::LoadU(d, gy + j), hn::IfThenElse(hn::Eq(b, hy), t1, hn::Neg(t1))), d, gy + j);
                hn::StoreU(hn::Add(hn::LoadU(d, gz + j), hn::IfThenElse(hn::Eq(c, hz), t2, hn::Neg(t2))), d, gz + j);
            }
        }
        HWY_ALIGN double row[3][L];
        for (std::int64_t v = 0; v < vectors; ++v) {
            hn::Store(si0[v], d, row[0] + v * n);
            hn::Store(si1[v], d, row[1] + v * n);
            hn::Store(si2[v], d, row[2] + v * n);
        }
        double s0 = row[0][0], s1 = row[1][0], s2 = row[2][0];
        for (std::int64_t l = 1; l < L; ++l) {
            s0 += row[0][l];
            s1 += row[1][l];
            s2 += row[2][l];
        }
        gx[i] += s0;
        gy[i] += s1;
        gz[i] += s2;
    }
    for (std::int64_t v = 0; v < vectors; ++v) hn::StoreU(sum[v], d, partial + v * n);
}

void PolarizabilityHalfPairs(const PolarizabilityPositions& positions, PolarizabilitySums& sums) {
    if (positions.far)
        HalfPairs<true>(positions, sums);
    else
        HalfPairs<false>(positions, sums);
}

}  // namespace HWY_NAMESPACE
}  // namespace polarizability_kernel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace polarizability_kernel {
HWY_EXPORT(PolarizabilityHalfPairs);
}  // namespace polarizability_kernel
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace polarizability_kernel;  // NOLINT(google-build-using-namespace)

void polarizability_half_pairs(const PolarizabilityPositions& positions, PolarizabilitySums& sums) {
    HWY_DYNAMIC_DISPATCH(PolarizabilityHalfPairs)(positions, sums);
}
#endif  // HWY_ONCE
