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

// The smallest squared separation that the fast inverse powers take; the longest box side bounds
// the largest (below 2^238). Within them every intermediate power stays a normal number.
constexpr double fast_r2_min = 0x1p-240;

// The box's sides and half sides, broadcast.
template <class D>
struct Box {
    using V = hn::Vec<D>;
    Box(D d, const Vec3& side)
        : length{hn::Set(d, side[0]), hn::Set(d, side[1]), hn::Set(d, side[2])},
          half{hn::Set(d, 0.5 * side[0]), hn::Set(d, 0.5 * side[1]), hn::Set(d, 0.5 * side[2])},
          minus_half{hn::Set(d, -0.5 * side[0]), hn::Set(d, -0.5 * side[1]), hn::Set(d, -0.5 * side[2])},
          side(side) {}
    V length[3], half[3], minus_half[3];
    Vec3 side;
};

// fold_into_half_open_once, lane by lane.
template <class V>
HWY_INLINE V FoldOnce(V d, V length, V half, V minus_half) {
    d = hn::IfThenElse(hn::Gt(d, half), hn::Sub(d, length), d);
    d = hn::IfThenElse(hn::Le(d, minus_half), hn::Add(d, length), d);
    return d;
}

// The kernel's columns: positions and derivative sums.
struct Columns {
    const double* HWY_RESTRICT x;
    const double* HWY_RESTRICT y;
    const double* HWY_RESTRICT z;
    double* HWY_RESTRICT gx;
    double* HWY_RESTRICT gy;
    double* HWY_RESTRICT gz;
};

// A block of 8 logical lanes: row i against partners j0 .. j0 + 7, in vectors of n lanes. The
// pair vectors (a, b, c) folded into the box, c^2, r^2 and 1 / r^7.
template <class V, std::int64_t vectors>
struct Block {
    V a[vectors], b[vectors], c[vectors], c2[vectors], r2[vectors], inv7[vectors];
};

// Loads the partners' positions and folds the pair vectors into the box.
template <bool far, class D, class V, std::int64_t vectors>
HWY_INLINE void Separations(D d, const Box<D>& box, V xi, V yi, V zi, const Columns& col, std::int64_t j0,
                            Block<V, vectors>& k) {
    constexpr std::int64_t n = hn::MaxLanes(d);
    HWY_UNROLL(8)
    for (std::int64_t v = 0; v < vectors; ++v) {
        const std::int64_t j = j0 + v * n;
        V a = hn::Sub(xi, hn::Load(d, col.x + j));
        V b = hn::Sub(yi, hn::Load(d, col.y + j));
        V c = hn::Sub(zi, hn::Load(d, col.z + j));
        if constexpr (far) {
            HWY_ALIGN double f[3][n];
            hn::Store(a, d, f[0]);
            hn::Store(b, d, f[1]);
            hn::Store(c, d, f[2]);
            for (int m = 0; m < 3; ++m)
                for (std::int64_t l = 0; l < n; ++l)
                    f[m][l] = fold_into_half_open(f[m][l], box.side[m], 0.5 * box.side[m]);
            a = hn::Load(d, f[0]);
            b = hn::Load(d, f[1]);
            c = hn::Load(d, f[2]);
        } else {
            a = FoldOnce(a, box.length[0], box.half[0], box.minus_half[0]);
            b = FoldOnce(b, box.length[1], box.half[1], box.minus_half[1]);
            c = FoldOnce(c, box.length[2], box.half[2], box.minus_half[2]);
        }
        k.a[v] = a;
        k.b[v] = b;
        k.c[v] = c;
        k.c2[v] = hn::Mul(c, c);
        k.r2[v] = hn::Add(hn::Add(hn::Mul(a, a), hn::Mul(b, b)), k.c2[v]);
    }
}

// 1 / r^7 = r (1 / r^2)^4 for r^2 within [fast_r2_min, 2^238]. Lanes l and l + 4 share one
// division: q = 1 / (r_l^2 r_{l+4}^2), then 1 / r_l^2 = q r_{l+4}^2 and the other way round.
template <class D, class V, std::int64_t vectors>
HWY_INLINE void InverseSeventh(D d, const V (&r2)[vectors], V (&inv7)[vectors]) {
    V inv2[vectors];
#if HWY_TARGET != HWY_SCALAR  // which has no halves of vectors
    if constexpr (vectors == 1) {
        const hn::Half<D> dh;
        const auto lo = hn::LowerHalf(dh, r2[0]), hi = hn::UpperHalf(dh, r2[0]);
        const auto q = hn::Div(hn::Set(dh, 1.0), hn::Mul(lo, hi));
        inv2[0] = hn::Combine(d, hn::Mul(q, lo), hn::Mul(q, hi));
    } else
#endif
    {
        constexpr std::int64_t h = vectors / 2;
        HWY_UNROLL(4)
        for (std::int64_t v = 0; v < h; ++v) {
            const V q = hn::Div(hn::Set(d, 1.0), hn::Mul(r2[v], r2[v + h]));
            inv2[v] = hn::Mul(q, r2[v + h]);
            inv2[v + h] = hn::Mul(q, r2[v]);
        }
    }
    HWY_UNROLL(8)
    for (std::int64_t v = 0; v < vectors; ++v) {
        const V inv4 = hn::Mul(inv2[v], inv2[v]);
        inv7[v] = hn::Mul(hn::Mul(hn::Sqrt(r2[v]), inv4), inv4);
    }
}

// A pair's term (3 c^2 - r^2) / r^5 and its derivative terms with respect to atom i's
// coordinates.
template <class V>
struct Terms {
    V value, da, db, dc;
};

template <class D, class V>
HWY_INLINE Terms<V> FastTerms(D d, V a, V b, V c, V c2, V r2, V inv7) {
    const V inv5 = hn::Mul(r2, inv7);
    const V s = hn::Mul(hn::Sub(r2, hn::Mul(hn::Set(d, 5.0), c2)), inv7);
    return {hn::Mul(hn::Sub(hn::Mul(hn::Set(d, 3.0), c2), r2), inv5), hn::Mul(a, s), hn::Mul(b, s),
            hn::Mul(c, hn::Add(s, hn::Add(inv5, inv5)))};
}

// The terms as the plain loop computes them, divisions and all: for pairs outside the range of
// the fast inverse powers (coincident atoms, separations below 2^-120).
template <class D, class V>
HWY_INLINE Terms<V> ExactTerms(D d, V a, V b, V c, V c2, V r2) {
    const V r = hn::Sqrt(r2);
    const V r5 = hn::Mul(hn::Mul(r, r2), r2);
    const V r7 = hn::Mul(r5, r2);
    const V five_c2 = hn::Mul(hn::Set(d, 5.0), c2);
    const V s = hn::Sub(r2, five_c2);
    return {hn::Div(hn::Sub(hn::Mul(hn::Set(d, 3.0), c2), r2), r5), hn::Div(hn::Mul(a, s), r7),
            hn::Div(hn::Mul(b, s), r7), hn::Div(hn::Mul(hn::Sub(hn::Mul(hn::Set(d, 3.0), r2), five_c2), c), r7)};
}

// Adds the partner's share of a derivative term along one axis to its sum: the negation, or the
// term itself in the lanes where the pair vector is exactly +L/2 along that axis.
template <class D, class V>
HWY_INLINE void AddShareAtHalf(D d, double* HWY_RESTRICT sum, V term, V along, V half) {
    const V g = hn::Load(d, sum);
    hn::Store(hn::IfThenElse(hn::Eq(along, half), hn::Add(g, term), hn::Sub(g, term)), d, sum);
}

// The sums of a sweep in logical lanes: the pair terms over every row, atom i's derivative terms
// over its row.
template <class V, std::int64_t vectors>
struct LaneSums {
    V value[vectors], da[vectors], db[vectors], dc[vectors];
};

// Adds a block's terms to the sums of row i and the partners' shares to their derivative sums.
// rare: the lanes in near take the plain terms, and the shares heed an axis at exactly +L/2;
// masked: only the lanes in valid hold pairs i < j < nat.
template <bool rare, bool masked, class D, class V, class M, std::int64_t vectors>
HWY_INLINE void SumBlock(D d, const Box<D>& box, const Block<V, vectors>& k, const M (&near)[vectors],
                         const M (&valid)[vectors], const Columns& col, std::int64_t j0, LaneSums<V, vectors>& s) {
    constexpr std::int64_t n = hn::MaxLanes(d);
    HWY_UNROLL(8)
    for (std::int64_t v = 0; v < vectors; ++v) {
        const std::int64_t j = j0 + v * n;
        Terms<V> t = FastTerms(d, k.a[v], k.b[v], k.c[v], k.c2[v], k.r2[v], k.inv7[v]);
        if constexpr (rare) {
            const Terms<V> e = ExactTerms(d, k.a[v], k.b[v], k.c[v], k.c2[v], k.r2[v]);
            const M m = near[v];
            t = {hn::IfThenElse(m, e.value, t.value), hn::IfThenElse(m, e.da, t.da), hn::IfThenElse(m, e.db, t.db),
                 hn::IfThenElse(m, e.dc, t.dc)};
        }
        if constexpr (masked) {
            const M m = valid[v];
            t = {hn::IfThenElseZero(m, t.value), hn::IfThenElseZero(m, t.da), hn::IfThenElseZero(m, t.db),
                 hn::IfThenElseZero(m, t.dc)};
        }
        s.value[v] = hn::Add(s.value[v], t.value);
        s.da[v] = hn::Add(s.da[v], t.da);
        s.db[v] = hn::Add(s.db[v], t.db);
        s.dc[v] = hn::Add(s.dc[v], t.dc);
        // The partner's share: the negation, except along an axis where the pair vector is exactly
        // +L/2, which both orders of the pair fold to.
        if constexpr (rare) {
            AddShareAtHalf(d, col.gx + j, t.da, k.a[v], box.half[0]);
            AddShareAtHalf(d, col.gy + j, t.db, k.b[v], box.half[1]);
            AddShareAtHalf(d, col.gz + j, t.dc, k.c[v], box.half[2]);
        } else {
            hn::Store(hn::Sub(hn::Load(d, col.gx + j), t.da), d, col.gx + j);
            hn::Store(hn::Sub(hn::Load(d, col.gy + j), t.db), d, col.gy + j);
            hn::Store(hn::Sub(hn::Load(d, col.gz + j), t.dc), d, col.gz + j);
        }
    }
}

// Adds a block's terms (see SumBlock), taking the rare path when a lane holds a pair outside the
// fast range, a pair vector at exactly +L/2 along some axis or (being masked) no pair. That path
// redoes the fast inverse powers with r^2 = 1 in the lanes outside the range, so that the lanes
// sharing their division keep the values they have in any other block, and takes the plain
// terms there. The choice is made for the whole block of 8, the same on every target.
template <bool masked, class D, class V, class M, std::int64_t vectors>
HWY_INLINE void AddBlock(D d, const Box<D>& box, Block<V, vectors>& k, const M (&valid)[vectors], const Columns& col,
                         std::int64_t j0, LaneSums<V, vectors>& s) {
    M near[vectors];
    bool rare = false;
    HWY_UNROLL(8)
    for (std::int64_t v = 0; v < vectors; ++v) {
        near[v] = hn::Not(hn::Ge(k.r2[v], hn::Set(d, fast_r2_min)));
        if constexpr (masked) near[v] = hn::Or(near[v], hn::Not(valid[v]));
        const M at_half =
            hn::Or(hn::Or(hn::Eq(k.a[v], box.half[0]), hn::Eq(k.b[v], box.half[1])), hn::Eq(k.c[v], box.half[2]));
        rare = rare || !hn::AllFalse(d, hn::Or(near[v], at_half));
    }
    if (HWY_UNLIKELY(rare)) {
        V safe[vectors];
        for (std::int64_t v = 0; v < vectors; ++v) safe[v] = hn::IfThenElse(near[v], hn::Set(d, 1.0), k.r2[v]);
        InverseSeventh(d, safe, k.inv7);
        SumBlock<true, masked>(d, box, k, near, valid, col, j0, s);
    } else {
        SumBlock<false, masked>(d, box, k, near, valid, col, j0, s);
    }
}

// Row i against the partners of the block at j0 that lie in [begin, end).
template <bool far, class D, class V, std::int64_t vectors>
HWY_INLINE void MaskedBlock(D d, const Box<D>& box, const Columns& col, V xi, V yi, V zi, std::int64_t j0,
                            std::int64_t begin, std::int64_t end, LaneSums<V, vectors>& s) {
    constexpr std::int64_t n = hn::MaxLanes(d);
    using M = hn::Mask<D>;
    M valid[vectors];
    for (std::int64_t v = 0; v < vectors; ++v) {
        const std::int64_t j = j0 + v * n;
        valid[v] = hn::AndNot(hn::FirstN(d, static_cast<std::size_t>(std::clamp<std::int64_t>(begin - j, 0, n))),
                              hn::FirstN(d, static_cast<std::size_t>(std::clamp<std::int64_t>(end - j, 0, n))));
    }
    Block<V, vectors> k;
    Separations<far>(d, box, xi, yi, zi, col, j0, k);
    InverseSeventh(d, k.r2, k.inv7);
    AddBlock<true>(d, box, k, valid, col, j0, s);
}

// Row i against the partners in [begin, end): whole blocks of 8 from j0 (a multiple of 8), a
// masked block at either end where begin or end falls inside one.
template <bool far, class D, class V, std::int64_t vectors>
HWY_INLINE void Row(D d, const Box<D>& box, const Columns& col, std::int64_t i, std::int64_t begin, std::int64_t end,
                    LaneSums<V, vectors>& s) {
    using M = hn::Mask<D>;
    const V xi = hn::Set(d, col.x[i]), yi = hn::Set(d, col.y[i]), zi = hn::Set(d, col.z[i]);
    M all[vectors];
    for (std::int64_t v = 0; v < vectors; ++v) all[v] = hn::FirstN(d, hn::MaxLanes(d));
    std::int64_t j0 = begin / L * L;
    if (j0 < begin || j0 + L > end) {
        MaskedBlock<far>(d, box, col, xi, yi, zi, j0, begin, end, s);
        j0 += L;
    }
    if constexpr (vectors == 1) {
        // With one vector to a block, the registers hold two: the next block's separations and
        // inverse powers (its square roots and division) are under way while this block's terms
        // are summed. The last read ahead stays within the padding of the columns.
        if (j0 + L <= end) {
            Block<V, vectors> k;
            Separations<far>(d, box, xi, yi, zi, col, j0, k);
            InverseSeventh(d, k.r2, k.inv7);
            for (; j0 + L <= end; j0 += L) {
                Block<V, vectors> next;
                Separations<far>(d, box, xi, yi, zi, col, j0 + L, next);
                InverseSeventh(d, next.r2, next.inv7);
                AddBlock<false>(d, box, k, all, col, j0, s);
                k = next;
            }
        }
    } else {
        for (; j0 + L <= end; j0 += L) {
            Block<V, vectors> k;
            Separations<far>(d, box, xi, yi, zi, col, j0, k);
            InverseSeventh(d, k.r2, k.inv7);
            AddBlock<false>(d, box, k, all, col, j0, s);
        }
    }
    if (j0 < end) MaskedBlock<far>(d, box, col, xi, yi, zi, j0, begin, end, s);
}

// Atom i's derivative terms of a row, reduced over the lanes in order.
template <class D, class V, std::int64_t vectors>
HWY_INLINE void AddRowSums(D d, LaneSums<V, vectors>& s, const Columns& col, std::int64_t i) {
    constexpr std::int64_t n = hn::MaxLanes(d);
    HWY_ALIGN double row[3][L];
    for (std::int64_t v = 0; v < vectors; ++v) {
        hn::Store(s.da[v], d, row[0] + v * n);
        hn::Store(s.db[v], d, row[1] + v * n);
        hn::Store(s.dc[v], d, row[2] + v * n);
        s.da[v] = s.db[v] = s.dc[v] = hn::Zero(d);
    }
    double s0 = row[0][0], s1 = row[1][0], s2 = row[2][0];
    for (std::int64_t l = 1; l < L; ++l) {
        s0 += row[0][l];
        s1 += row[1][l];
        s2 += row[2][l];
    }
    col.gx[i] += s0;
    col.gy[i] += s1;
    col.gz[i] += s2;
}

template <bool far>
void HalfPairs(const PolarizabilityPositions& positions, PolarizabilitySums& sums) {
    const Columns col{positions.x.data(), positions.y.data(), positions.z.data(),
                      sums.gx.data(),     sums.gy.data(),     sums.gz.data()};
    const std::int64_t nat = positions.nat;
    using D = hn::CappedTag<double, L>;
    const D d;
    using V = hn::Vec<D>;
    constexpr std::int64_t n = hn::MaxLanes(d);
    static_assert(L % n == 0);
    constexpr std::int64_t vectors = L / n;
    const Box<D> box(d, positions.length);
    LaneSums<V, vectors> s;
    for (std::int64_t v = 0; v < vectors; ++v) {
        s.value[v] = hn::LoadU(d, sums.partial.data() + v * n);
        s.da[v] = s.db[v] = s.dc[v] = hn::Zero(d);
    }
    for (std::int64_t i = 0; i + 1 < nat; ++i) {
        Row<far>(d, box, col, i, i + 1, nat, s);
        AddRowSums(d, s, col, i);
    }
    for (std::int64_t v = 0; v < vectors; ++v) hn::StoreU(s.value[v], d, sums.partial.data() + v * n);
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
