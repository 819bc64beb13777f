// Vector kernels of the pair potentials: the walk over the listed pairs with its minimum image and
// cut-off queue, the Lennard-Jones pair terms and the harmonic bonds of the polymer. Compiled once
// per Highway target (this file includes itself through foreach_target.h).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pes/pair/pair_kernels.hpp"
#include "runtime/alloc.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pes/pair/pair_kernels.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h
#include <hwy/highway.h>

#include "pes/geometry/simd_compress-inl.h"

HWY_BEFORE_NAMESPACE();
namespace pair_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using simd_compress::HWY_NAMESPACE::CompressIndices;
using simd_compress::HWY_NAMESPACE::CompressWith;

// At most 8 lanes of doubles: the width of the lane-index table of the compression.
using Tag = hn::CappedTag<double, 8>;

// Nearest whole number of every lane, halves away from zero, for |s| < 2^52: the arithmetic of
// round_half_away, lane by lane.
template <class D, class V>
HWY_INLINE V RoundHalfAway(D d, V s) {
    const V two52 = hn::Set(d, 4503599627370496.0);
    const V a = hn::Abs(s);
    V n = hn::Sub(hn::Add(a, two52), two52);  // ties to even
    n = hn::Add(n, hn::IfThenElseZero(hn::Ge(hn::Sub(a, n), hn::Set(d, 0.5)), hn::Set(d, 1.0)));
    return hn::CopySign(n, s);
}

// The minimum image of (d0, d1, d2) in place, in the arithmetic of minimum_image_half_away_lane.
// Returns the squared length.
template <bool orthorhombic, class D, class V>
HWY_INLINE V MinimumImage(D d, const Mat3& h, const Mat3& hi, V& d0, V& d1, V& d2) {
    V s0, s1, s2;
    if constexpr (orthorhombic) {
        s0 = hn::Mul(hn::Set(d, hi[0][0]), d0);
        s1 = hn::Mul(hn::Set(d, hi[1][1]), d1);
        s2 = hn::Mul(hn::Set(d, hi[2][2]), d2);
    } else {
        s0 = hn::Add(hn::Add(hn::Mul(hn::Set(d, hi[0][0]), d0), hn::Mul(hn::Set(d, hi[0][1]), d1)),
                     hn::Mul(hn::Set(d, hi[0][2]), d2));
        s1 = hn::Add(hn::Add(hn::Mul(hn::Set(d, hi[1][0]), d0), hn::Mul(hn::Set(d, hi[1][1]), d1)),
                     hn::Mul(hn::Set(d, hi[1][2]), d2));
        s2 = hn::Add(hn::Add(hn::Mul(hn::Set(d, hi[2][0]), d0), hn::Mul(hn::Set(d, hi[2][1]), d1)),
                     hn::Mul(hn::Set(d, hi[2][2]), d2));
    }
    s0 = hn::Sub(s0, RoundHalfAway(d, s0));
    s1 = hn::Sub(s1, RoundHalfAway(d, s1));
    s2 = hn::Sub(s2, RoundHalfAway(d, s2));
    if constexpr (orthorhombic) {
        d0 = hn::Mul(hn::Set(d, h[0][0]), s0);
        d1 = hn::Mul(hn::Set(d, h[1][1]), s1);
        d2 = hn::Mul(hn::Set(d, h[2][2]), s2);
    } else {
        d0 = hn::Add(hn::Add(hn::Mul(hn::Set(d, h[0][0]), s0), hn::Mul(hn::Set(d, h[0][1]), s1)),
                     hn::Mul(hn::Set(d, h[0][2]), s2));
        d1 = hn::Add(hn::Add(hn::Mul(hn::Set(d, h[1][0]), s0), hn::Mul(hn::Set(d, h[1][1]), s1)),
                     hn::Mul(hn::Set(d, h[1][2]), s2));
        d2 = hn::Add(hn::Add(hn::Mul(hn::Set(d, h[2][0]), s0), hn::Mul(hn::Set(d, h[2][1]), s1)),
                     hn::Mul(hn::Set(d, h[2][2]), s2));
    }
    return hn::Add(hn::Add(hn::Mul(d0, d0), hn::Mul(d1, d1)), hn::Mul(d2, d2));
}

#if HWY_TARGET != HWY_SCALAR
// The positions of the four atoms k[0 .. 4) as three vectors of 4 lanes: one aligned load of
// (x, y, z, 0) per atom from the padded copy, then a transposition.
template <class D4, class V4 = hn::Vec<D4>>
HWY_INLINE void LoadFour(D4 d4, const double* xyzw, const std::int32_t* k, V4& x, V4& y, V4& z) {
    const V4 a = hn::Load(d4, xyzw + 4 * k[0]), b = hn::Load(d4, xyzw + 4 * k[1]);
    const V4 c = hn::Load(d4, xyzw + 4 * k[2]), e = hn::Load(d4, xyzw + 4 * k[3]);
    const V4 ab_xz = hn::InterleaveLower(d4, a, b), ce_xz = hn::InterleaveLower(d4, c, e);
    const V4 ab_yw = hn::InterleaveUpper(d4, a, b), ce_yw = hn::InterleaveUpper(d4, c, e);
    x = hn::ConcatLowerLower(d4, ce_xz, ab_xz);
    z = hn::ConcatUpperUpper(d4, ce_xz, ab_xz);
    y = hn::ConcatLowerLower(d4, ce_yw, ab_yw);
}
#endif

// The positions of the atoms j[0 .. lanes) as three vectors, from the padded copy xyzw where
// vectors hold 2, 4 or 8 doubles: per atom, loads of (x, y) and (z, 0), or of (x, y, z, 0) and a
// transposition by blocks of four. Gathered from the columns elsewhere.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void LoadPositions(D d, const ListedPairs& p, const std::int32_t* j, V& x, V& y, V& z) {
#if HWY_TARGET != HWY_SCALAR
    constexpr std::size_t lanes = hn::MaxLanes(D());
    const double* const r = p.xyzw;
    if constexpr (lanes == 2) {
        const V a = hn::Load(d, r + 4 * j[0]), b = hn::Load(d, r + 4 * j[1]);
        x = hn::InterleaveLower(d, a, b);
        y = hn::InterleaveUpper(d, a, b);
        z = hn::InterleaveLower(d, hn::Load(d, r + 4 * j[0] + 2), hn::Load(d, r + 4 * j[1] + 2));
        return;
    } else if constexpr (lanes == 4) {
        LoadFour(d, r, j, x, y, z);
        return;
    } else if constexpr (lanes == 8) {
        const hn::Half<D> d4;
        hn::Vec<decltype(d4)> x0, y0, z0, x1, y1, z1;
        LoadFour(d4, r, j, x0, y0, z0);
        LoadFour(d4, r, j + 4, x1, y1, z1);
        x = hn::Combine(d, x1, x0);
        y = hn::Combine(d, y1, y0);
        z = hn::Combine(d, z1, z0);
        return;
    }
#endif
    const hn::RebindToSigned<D> di;
    const hn::Rebind<std::int32_t, D> d32;
    const auto k = hn::PromoteTo(di, hn::LoadU(d32, j));
    x = hn::GatherIndex(d, p.atoms.x.data(), k);
    y = hn::GatherIndex(d, p.atoms.y.data(), k);
    z = hn::GatherIndex(d, p.atoms.z.data(), k);
}

// Rows from `row` on while the queue has room for the next whole row. Per row: the partners'
// positions are gathered a vector at a time, their minimum images taken, and the lanes inside the
// cut-off compressed onto the end of the queue, so the queue keeps list order.
template <bool orthorhombic>
std::int64_t QueueRows(const ListedPairs& p, std::int64_t row, PairQueue& q) {
    const Tag d;
    const hn::RebindToSigned<decltype(d)> di;
    const hn::Rebind<std::int32_t, decltype(d)> d32;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const auto cutoff2 = hn::Set(d, p.cutoff2);
    double* const qx = q.dx.data();
    double* const qy = q.dy.data();
    double* const qz = q.dz.data();
    double* const qr2 = q.r2.data();
    std::int64_t* const qj = q.partner.data();
    const double* const x = p.atoms.x.data();
    const double* const y = p.atoms.y.data();
    const double* const z = p.atoms.z.data();
    const std::int64_t* const index_list = p.index_list.data();
    const auto list_size = std::ssize(p.neighbour_list);
    const std::int64_t nat = p.atoms.nat();
    std::int64_t queued = 0, rows = 0;
    std::int64_t begin = row == 0 ? 0 : index_list[row - 1];
    HWY_ALIGN std::int32_t last[kernel_padding] = {};  // the end of the list, padded with atom 0
    for (; row < nat; ++row) {
        const std::int64_t end = index_list[row];
        const std::int64_t listed = end - begin;
        if (queued + listed > q.capacity && rows > 0) break;
        const auto xi = hn::Set(d, x[row]), yi = hn::Set(d, y[row]), zi = hn::Set(d, z[row]);
        const std::int32_t* partner = p.neighbour_list.data() + begin;
        for (std::int64_t k0 = 0; k0 < listed; k0 += lanes) {
            const std::int64_t count = std::min(lanes, listed - k0);
            // Lanes past the row's end read the next row's partners, or atom 0 at the end of the
            // list: they are masked below.
            const std::int32_t* j = partner + k0;
            if (begin + k0 + lanes > list_size) {
                std::memcpy(last, j, static_cast<std::size_t>(count) * sizeof(std::int32_t));
                j = last;
            }
            const auto valid = hn::FirstN(d, static_cast<std::size_t>(count));
            hn::Vec<Tag> xj, yj, zj;
            LoadPositions(d, p, j, xj, yj, zj);
            auto d0 = hn::Sub(xi, xj), d1 = hn::Sub(yi, yj), d2 = hn::Sub(zi, zj);
            const auto jv = hn::PromoteTo(di, hn::LoadU(d32, j));
            const auto r2 = MinimumImage<orthorhombic>(d, p.atoms.cell, p.atoms.cell_inverse, d0, d1, d2);
            const auto inside = hn::And(hn::Lt(r2, cutoff2), valid);
            const auto in_order = CompressIndices(d, inside);
            hn::StoreU(CompressWith(d0, in_order), d, qx + queued);
            hn::StoreU(CompressWith(d1, in_order), d, qy + queued);
            hn::StoreU(CompressWith(d2, in_order), d, qz + queued);
            hn::StoreU(CompressWith(r2, in_order), d, qr2 + queued);
            hn::StoreU(hn::BitCast(di, CompressWith(hn::BitCast(d, jv), in_order)), di, qj + queued);
            queued += static_cast<std::int64_t>(hn::CountTrue(d, inside));
        }
        q.row_atom[static_cast<std::size_t>(rows)] = row;
        q.row_end[static_cast<std::size_t>(rows)] = queued;
        ++rows;
        begin = end;
    }
    // Pad to whole vectors with a pair at a harmless distance.
    for (std::int64_t k = queued; k < queued + kernel_padding; ++k) {
        qx[k] = qy[k] = qz[k] = 1.0;
        qr2[k] = 3.0;
        qj[k] = 0;
    }
    q.queued = queued;
    q.rows = rows;
    return row;
}

std::int64_t QueueListedPairs(const ListedPairs& p, std::int64_t row, PairQueue& q) {
    return p.atoms.orthorhombic ? QueueRows<true>(p, row, q) : QueueRows<false>(p, row, q);
}

// lj_functions, then f = F d / r, a vector of queued pairs at a time.
void LjQueueTerms(const LjParameters& lj, PairQueue& q) {
    const Tag d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const auto s = hn::Set(d, lj.sigma);
    const auto four_eps = hn::Set(d, 4.0 * lj.epsilon);
    const auto twenty_four_eps = hn::Set(d, 24.0 * lj.epsilon);
    const auto one = hn::Set(d, 1.0), two = hn::Set(d, 2.0);
    for (std::int64_t k = 0; k < q.queued; k += lanes) {
        const auto r = hn::Sqrt(hn::LoadU(d, q.r2.data() + k));
        auto x = hn::Div(s, r);
        x = hn::Mul(hn::Mul(x, x), x);
        x = hn::Mul(x, x);
        const auto energy = hn::Mul(hn::Mul(four_eps, x), hn::Sub(x, one));
        const auto force = hn::Mul(hn::Div(hn::Mul(hn::Sub(hn::Mul(two, x), one), x), r), twenty_four_eps);
        hn::StoreU(energy, d, q.energy.data() + k);
        hn::StoreU(hn::Div(hn::Mul(force, hn::LoadU(d, q.dx.data() + k)), r), d, q.fx.data() + k);
        hn::StoreU(hn::Div(hn::Mul(force, hn::LoadU(d, q.dy.data() + k)), r), d, q.fy.data() + k);
        hn::StoreU(hn::Div(hn::Mul(force, hn::LoadU(d, q.dz.data() + k)), r), d, q.fz.data() + k);
    }
}

template <bool orthorhombic>
void BondRange(const CellPositions& p, const HarmonicSpring& spring, BondTerms& t) {
    const Tag d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const auto sigma = hn::Set(d, spring.rest_length);
    const auto k = hn::Set(d, spring.k_spring);
    const auto half_k = hn::Set(d, 0.5 * spring.k_spring);
    const double* const x = p.x.data();
    const double* const y = p.y.data();
    const double* const z = p.z.data();
    const std::int64_t nat = p.nat();
    for (std::int64_t j = 1; j < nat; j += lanes) {
        const std::int64_t count = std::min(lanes, nat - j);
        decltype(hn::Zero(d)) d0, d1, d2;
        if (count == lanes) {
            d0 = hn::Sub(hn::LoadU(d, x + j), hn::LoadU(d, x + j - 1));
            d1 = hn::Sub(hn::LoadU(d, y + j), hn::LoadU(d, y + j - 1));
            d2 = hn::Sub(hn::LoadU(d, z + j), hn::LoadU(d, z + j - 1));
        } else {  // the last atoms: no whole vector left to load
            HWY_ALIGN double c[3][kernel_padding + 1] = {};
            const double* columns[3] = {x, y, z};
            for (int a = 0; a < 3; ++a)
                std::memcpy(c[a], columns[a] + j - 1, static_cast<std::size_t>(count + 1) * sizeof(double));
            d0 = hn::Sub(hn::LoadU(d, c[0] + 1), hn::LoadU(d, c[0]));
            d1 = hn::Sub(hn::LoadU(d, c[1] + 1), hn::LoadU(d, c[1]));
            d2 = hn::Sub(hn::LoadU(d, c[2] + 1), hn::LoadU(d, c[2]));
        }
        const auto r = hn::Sqrt(MinimumImage<orthorhombic>(d, p.cell, p.cell_inverse, d0, d1, d2));
        const auto stretch = hn::Sub(r, sigma);
        const auto force = hn::Mul(hn::Neg(stretch), k);
        hn::StoreU(d0, d, t.rx.data() + j);
        hn::StoreU(d1, d, t.ry.data() + j);
        hn::StoreU(d2, d, t.rz.data() + j);
        hn::StoreU(hn::Mul(hn::Mul(stretch, stretch), half_k), d, t.energy.data() + j);
        hn::StoreU(hn::Div(hn::Mul(force, d0), r), d, t.fx.data() + j);
        hn::StoreU(hn::Div(hn::Mul(force, d1), r), d, t.fy.data() + j);
        hn::StoreU(hn::Div(hn::Mul(force, d2), r), d, t.fz.data() + j);
    }
}

void HarmonicBondTerms(const CellPositions& p, const HarmonicSpring& spring, BondTerms& t) {
    if (p.orthorhombic)
        BondRange<true>(p, spring, t);
    else
        BondRange<false>(p, spring, t);
}

}  // namespace HWY_NAMESPACE
}  // namespace pair_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pair_kernels {
HWY_EXPORT(QueueListedPairs);
HWY_EXPORT(LjQueueTerms);
HWY_EXPORT(HarmonicBondTerms);
}  // namespace pair_kernels
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace pair_kernels;  // NOLINT(google-build-using-namespace)

void reserve_queue(PairQueue& q, ListedPairs& pairs, std::int64_t capacity) {
    const std::int64_t nat = pairs.atoms.nat();
    std::int64_t longest = 0;
    for (std::int64_t begin = 0; const std::int64_t end : pairs.index_list.first(static_cast<std::size_t>(nat))) {
        longest = std::max(longest, end - begin);
        begin = end;
    }
    capacity = std::max(capacity, longest);
    const std::int64_t room = capacity + 2 * kernel_padding;
    if (std::ssize(q.dx) < room) {
        for (auto* v : {&q.dx, &q.dy, &q.dz, &q.r2, &q.energy, &q.fx, &q.fy, &q.fz}) rt::allocate(*v, room);
        rt::allocate(q.partner, room);
    }
    if (std::ssize(q.row_atom) < nat) {
        rt::allocate(q.row_atom, nat);
        rt::allocate(q.row_end, nat);
    }
    q.capacity = capacity;
    // Room for 64 bytes of alignment.
    if (std::ssize(q.positions) < 4 * nat + 8) rt::allocate(q.positions, 4 * nat + 8);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(q.positions.data()) % 64;
    double* const xyzw = q.positions.data() + (misalignment == 0 ? 0 : (64 - misalignment) / sizeof(double));
    for (std::int64_t i = 0; i < nat; ++i) {
        const auto k = static_cast<std::size_t>(i);
        xyzw[4 * i] = pairs.atoms.x[k];
        xyzw[4 * i + 1] = pairs.atoms.y[k];
        xyzw[4 * i + 2] = pairs.atoms.z[k];
        xyzw[4 * i + 3] = 0.0;
    }
    pairs.xyzw = xyzw;
}

std::int64_t queue_listed_pairs(const ListedPairs& pairs, std::int64_t row, PairQueue& q) {
    return HWY_DYNAMIC_DISPATCH(QueueListedPairs)(pairs, row, q);
}

void lj_queue_terms(const LjParameters& lj, PairQueue& q) { HWY_DYNAMIC_DISPATCH(LjQueueTerms)(lj, q); }

void harmonic_bond_terms(const CellPositions& atoms, const HarmonicSpring& spring, BondTerms& terms) {
    const std::int64_t room = atoms.nat() + kernel_padding;
    if (std::ssize(terms.rx) < room)
        for (auto* v : {&terms.rx, &terms.ry, &terms.rz, &terms.energy, &terms.fx, &terms.fy, &terms.fz})
            rt::allocate(*v, room);
    HWY_DYNAMIC_DISPATCH(HarmonicBondTerms)(atoms, spring, terms);
}
#endif  // HWY_ONCE
