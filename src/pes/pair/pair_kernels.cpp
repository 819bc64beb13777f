// Vector kernels of the pair potentials: the Lennard-Jones sum over the listed pairs, the walk over
// the listed pairs with its minimum image and cut-off queue, and the harmonic bonds of the
// polymer. Compiled once per Highway target (this file includes itself through foreach_target.h).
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

// At most 8 lanes of doubles: the logical lanes of the sums, and the width of the lane-index
// table of the compression.
using Tag = hn::CappedTag<double, 8>;
inline constexpr std::size_t logical_lanes = 8;
inline constexpr auto block = static_cast<std::int64_t>(logical_lanes);  // partners of a row per block

// Nearest whole number of every lane, halves away from zero, for |s| < 2^52: s plus the largest
// double below one half, with the sign of s, truncated. The sum reaches the next whole number
// exactly when s is at least halfway to it (just under a half never carries a smaller fraction
// across, and a fraction of one half reaches it in the rounding of the sum), so this is
// round_half_away lane by lane.
template <class D, class V>
HWY_INLINE V RoundHalfAway(D d, V s) {
    return hn::Trunc(hn::Add(s, hn::CopySign(hn::Set(d, 0.49999999999999994), s)));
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
// The positions of the atoms atom[0 .. 4) as three vectors of 4 lanes: one aligned load of
// (x, y, z, 0) per atom from the padded copy xyzw, then a transposition.
template <class D4, class V4 = hn::Vec<D4>>
HWY_INLINE void LoadFour(D4 d4, const double* xyzw, const std::int32_t* atom, V4& x, V4& y, V4& z) {
    const V4 a = hn::Load(d4, xyzw + 4 * std::int64_t{atom[0]}), b = hn::Load(d4, xyzw + 4 * std::int64_t{atom[1]});
    const V4 c = hn::Load(d4, xyzw + 4 * std::int64_t{atom[2]}), e = hn::Load(d4, xyzw + 4 * std::int64_t{atom[3]});
    const V4 ab_xz = hn::InterleaveLower(d4, a, b), ce_xz = hn::InterleaveLower(d4, c, e);
    const V4 ab_yw = hn::InterleaveUpper(d4, a, b), ce_yw = hn::InterleaveUpper(d4, c, e);
    x = hn::ConcatLowerLower(d4, ce_xz, ab_xz);
    z = hn::ConcatUpperUpper(d4, ce_xz, ab_xz);
    y = hn::ConcatLowerLower(d4, ce_yw, ab_yw);
}

// Takes (x, y, z) of lane l from the atom at xyzw + at[l] of the padded copy, for the four lanes
// of x, y, z: the transposition of LoadFour back, then one load, subtraction and store per atom.
template <class D4, class V4 = hn::Vec<D4>>
HWY_INLINE void SubtractFour(D4 d4, double* xyzw, const std::int64_t* at, V4 x, V4 y, V4 z) {
    const V4 zero = hn::Zero(d4);
    const V4 xy02 = hn::InterleaveLower(d4, x, y), xy13 = hn::InterleaveUpper(d4, x, y);
    const V4 z02 = hn::InterleaveLower(d4, z, zero), z13 = hn::InterleaveUpper(d4, z, zero);
    double* const r0 = xyzw + at[0];
    double* const r1 = xyzw + at[1];
    double* const r2 = xyzw + at[2];
    double* const r3 = xyzw + at[3];
    hn::Store(hn::Sub(hn::Load(d4, r0), hn::ConcatLowerLower(d4, z02, xy02)), d4, r0);
    hn::Store(hn::Sub(hn::Load(d4, r1), hn::ConcatLowerLower(d4, z13, xy13)), d4, r1);
    hn::Store(hn::Sub(hn::Load(d4, r2), hn::ConcatUpperUpper(d4, z02, xy02)), d4, r2);
    hn::Store(hn::Sub(hn::Load(d4, r3), hn::ConcatUpperUpper(d4, z13, xy13)), d4, r3);
}
#endif

// The positions of the atoms atom[0 .. lanes) as three vectors, from the padded copy xyzw where
// vectors hold 2, 4 or 8 doubles: per atom, loads of (x, y) and (z, 0), or of (x, y, z, 0) and a
// transposition by blocks of four; one scalar lane otherwise. The addresses come from the atom
// numbers in general registers, which is cheaper than taking them out of a vector.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void LoadPositions(D d, const double* xyzw, const std::int32_t* atom, V& x, V& y, V& z) {
    [[maybe_unused]] constexpr std::size_t lanes = hn::MaxLanes(D());
#if HWY_TARGET != HWY_SCALAR
    if constexpr (lanes == 2) {
        const double* const r0 = xyzw + 4 * std::int64_t{atom[0]};
        const double* const r1 = xyzw + 4 * std::int64_t{atom[1]};
        const V a = hn::Load(d, r0), b = hn::Load(d, r1);
        x = hn::InterleaveLower(d, a, b);
        y = hn::InterleaveUpper(d, a, b);
        z = hn::InterleaveLower(d, hn::Load(d, r0 + 2), hn::Load(d, r1 + 2));
        return;
    } else if constexpr (lanes == 4) {
        LoadFour(d, xyzw, atom, x, y, z);
        return;
    } else if constexpr (lanes == 8) {
        const hn::Half<D> d4;
#if HWY_TARGET <= HWY_AVX3
        // Two atoms per vector, (0, 2), (1, 3), (4, 6), (5, 7); the interleaving of pairs of them
        // leaves (x, x), (z, z) or (y, y), (0, 0) in each block of two lanes, and one choice of
        // blocks from two vectors puts them in order: fewer shuffles than two transpositions of
        // four.
        const auto two = [&](std::int64_t l, std::int64_t m) {
            return hn::Combine(d, hn::Load(d4, xyzw + 4 * std::int64_t{atom[m]}),
                               hn::Load(d4, xyzw + 4 * std::int64_t{atom[l]}));
        };
        const V a = two(0, 2), b = two(1, 3), c = two(4, 6), e = two(5, 7);
        const V ab_xz = hn::InterleaveLower(d, a, b), ce_xz = hn::InterleaveLower(d, c, e);
        const V ab_yw = hn::InterleaveUpper(d, a, b), ce_yw = hn::InterleaveUpper(d, c, e);
        x = V{_mm512_shuffle_f64x2(ab_xz.raw, ce_xz.raw, 0x88)};  // blocks 0, 2 of each
        y = V{_mm512_shuffle_f64x2(ab_yw.raw, ce_yw.raw, 0x88)};
        z = V{_mm512_shuffle_f64x2(ab_xz.raw, ce_xz.raw, 0xDD)};  // blocks 1, 3 of each
        return;
#endif
        hn::Vec<decltype(d4)> x0, y0, z0, x1, y1, z1;
        LoadFour(d4, xyzw, atom, x0, y0, z0);
        LoadFour(d4, xyzw, atom + 4, x1, y1, z1);
        x = hn::Combine(d, x1, x0);
        y = hn::Combine(d, y1, y0);
        z = hn::Combine(d, z1, z0);
        return;
    } else
#endif
    {
        const double* const r = xyzw + 4 * std::int64_t{atom[0]};
        x = hn::Set(d, r[0]);
        y = hn::Set(d, r[1]);
        z = hn::Set(d, r[2]);
    }
}

// Takes (x, y, z) of lane l from the atom at xyzw + at[l] of the padded copy, lane after lane;
// the atoms are distinct, apart from the spare atom.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void SubtractFromAtoms([[maybe_unused]] D d, double* xyzw, const std::int64_t* at, V x, V y, V z) {
    [[maybe_unused]] constexpr std::size_t lanes = hn::MaxLanes(D());
#if HWY_TARGET != HWY_SCALAR
    if constexpr (lanes == 2) {
        const V zero = hn::Zero(d);
        double* const r0 = xyzw + at[0];
        double* const r1 = xyzw + at[1];
        hn::Store(hn::Sub(hn::Load(d, r0), hn::InterleaveLower(d, x, y)), d, r0);
        hn::Store(hn::Sub(hn::Load(d, r0 + 2), hn::InterleaveLower(d, z, zero)), d, r0 + 2);
        hn::Store(hn::Sub(hn::Load(d, r1), hn::InterleaveUpper(d, x, y)), d, r1);
        hn::Store(hn::Sub(hn::Load(d, r1 + 2), hn::InterleaveUpper(d, z, zero)), d, r1 + 2);
        return;
    } else if constexpr (lanes == 4) {
        SubtractFour(d, xyzw, at, x, y, z);
        return;
    } else if constexpr (lanes == 8) {
        const hn::Half<D> d4;
#if HWY_TARGET <= HWY_AVX3
        // The blocks of (x, y) and (z, 0) of two atoms, l and l + 2, picked from the interleaved
        // lanes into one vector, subtracted from both atoms at once.
        const V zero = hn::Zero(d);
        const V xy_even = hn::InterleaveLower(d, x, y), xy_odd = hn::InterleaveUpper(d, x, y);
        const V z_even = hn::InterleaveLower(d, z, zero), z_odd = hn::InterleaveUpper(d, z, zero);
        const auto low_pair = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
        const auto high_pair = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
        const auto subtract_two = [&](std::int64_t l, std::int64_t m, V f) {
            double* const rl = xyzw + at[l];
            double* const rm = xyzw + at[m];
            const V now = hn::Sub(hn::Combine(d, hn::Load(d4, rm), hn::Load(d4, rl)), f);
            hn::Store(hn::LowerHalf(d4, now), d4, rl);
            hn::Store(hn::UpperHalf(d4, now), d4, rm);
        };
        subtract_two(0, 2, V{_mm512_permutex2var_pd(xy_even.raw, low_pair, z_even.raw)});
        subtract_two(1, 3, V{_mm512_permutex2var_pd(xy_odd.raw, low_pair, z_odd.raw)});
        subtract_two(4, 6, V{_mm512_permutex2var_pd(xy_even.raw, high_pair, z_even.raw)});
        subtract_two(5, 7, V{_mm512_permutex2var_pd(xy_odd.raw, high_pair, z_odd.raw)});
        return;
#endif
        SubtractFour(d4, xyzw, at, hn::LowerHalf(d4, x), hn::LowerHalf(d4, y), hn::LowerHalf(d4, z));
        SubtractFour(d4, xyzw, at + 4, hn::UpperHalf(d4, x), hn::UpperHalf(d4, y), hn::UpperHalf(d4, z));
        return;
    } else
#endif
    {
        double* const r = xyzw + at[0];
        r[0] -= hn::GetLane(x);
        r[1] -= hn::GetLane(y);
        r[2] -= hn::GetLane(z);
    }
}

// Sums kept in the eight logical lanes: `parts` vectors of 8 / parts lanes each.
template <class D>
struct LaneSums {
    static constexpr std::size_t parts = logical_lanes / hn::MaxLanes(D());
    hn::Vec<D> v[parts];

    explicit LaneSums(D d) {
        for (auto& p : v) p = hn::Zero(d);
    }
    // The eight lanes added in the order of sum_of_eight.
    double Total(D d) const {
        HWY_ALIGN double lanes[logical_lanes];
        for (std::size_t p = 0; p < parts; ++p) hn::Store(v[p], d, lanes + p * hn::MaxLanes(D()));
        return sum_of_eight(lanes);
    }
};

// One vector of partners j[0 .. lanes) of the atom at (xi, yi, zi), the first `count` of them
// listed: their minimum images, and those inside the cut-off (its square in every lane) compressed, in list order, onto
// dx, dy, dz, r2 and `partner` (the atom number shifted left by `shift`: 2 gives its place in the
// padded copies). Returns how many were inside.
template <bool orthorhombic, int shift, class V = hn::Vec<Tag>>
HWY_INLINE std::int64_t ImagesInside(const ListedPairs& p, V cutoff2, V xi, V yi, V zi, const std::int32_t* j,
                                     std::int64_t count, double* dx, double* dy, double* dz, double* r2,
                                     std::int64_t* partner) {
    const Tag d;
    const hn::RebindToSigned<Tag> di;
    const hn::Rebind<std::int32_t, Tag> d32;
    // Loads of whole atoms and a transposition: faster than three gathers on AVX-512.
    V xj, yj, zj;
    LoadPositions(d, p.xyzw, j, xj, yj, zj);
    V d0 = hn::Sub(xi, xj), d1 = hn::Sub(yi, yj), d2 = hn::Sub(zi, zj);
    const auto at = hn::ShiftLeft<shift>(hn::PromoteTo(di, hn::LoadU(d32, j)));
    const V rr = MinimumImage<orthorhombic>(d, p.atoms.cell, p.atoms.cell_inverse, d0, d1, d2);
    const auto in = hn::And(hn::Lt(rr, cutoff2), hn::FirstN(d, static_cast<std::size_t>(count)));
    const auto in_order = CompressIndices(d, in);
    hn::StoreU(CompressWith(d0, in_order), d, dx);
    hn::StoreU(CompressWith(d1, in_order), d, dy);
    hn::StoreU(CompressWith(d2, in_order), d, dz);
    hn::StoreU(CompressWith(rr, in_order), d, r2);
    hn::StoreU(hn::BitCast(di, CompressWith(hn::BitCast(d, at), in_order)), di, partner);
    return static_cast<std::int64_t>(hn::CountTrue(d, in));
}

// A run of up to 64 partners of one atom i, between the two steps of the Lennard-Jones rows: the
// partners inside the cut-off, in list order, with where each sits in the padded copies (4 j),
// its minimum-image vector d = ri - rj and r^2; then eight entries of padding (the spare atoms,
// d = 0, r^2 = 1).
struct Chunk {
    static constexpr std::int64_t listed = 64;
    HWY_ALIGN std::int64_t at[listed + block];
    HWY_ALIGN double dx[listed + block], dy[listed + block], dz[listed + block], r2[listed + block];
    std::int64_t inside = 0;  // the partners inside the cut-off
};

// Step 1: the partners list[0 .. count) of atom i (at `ri` in the padded copy), a vector at a
// time: their minimum images, and those inside the cut-off compressed onto the chunk. Each vector
// is on its own, so that their loads and images overlap. The lanes of a vector past the chunk's
// end read the partners that follow in the list (their positions are loaded and masked); a vector
// past the list's end reads a copy of its rest followed by spare atoms.
template <bool orthorhombic>
HWY_INLINE void ChunkImages(const ListedPairs& p, const double* ri, const std::int32_t* list, std::int64_t count,
                            const std::int32_t* list_end, Chunk& c) {
    const Tag d;
    using V = hn::Vec<Tag>;
    constexpr auto lanes = static_cast<std::int64_t>(hn::MaxLanes(Tag()));
    const std::int64_t nat = p.atoms.nat();
    const V xi = hn::Set(d, ri[0]), yi = hn::Set(d, ri[1]), zi = hn::Set(d, ri[2]);
    const V cutoff2 = hn::Set(d, p.cutoff2);
    std::int64_t inside = 0;
    HWY_ALIGN std::int32_t last[logical_lanes];
    for (std::int64_t k = 0; k < count; k += lanes) {
        const std::int32_t* from = list + k;
        if (from + lanes > list_end) {  // a vector past the list's end: the rest of it, then spare atoms
            std::copy(from, list_end, last);
            for (auto l = list_end - from; l < lanes; ++l) last[l] = static_cast<std::int32_t>(nat + l);
            from = last;
        }
        inside += ImagesInside<orthorhombic, 2>(p, cutoff2, xi, yi, zi, from, count - k, c.dx + inside, c.dy + inside,
                                                c.dz + inside, c.r2 + inside, c.at + inside);
    }
    for (std::int64_t k = 0; k < block; ++k) {
        c.at[inside + k] = 4 * (nat + k);
        c.dx[inside + k] = c.dy[inside + k] = c.dz[inside + k] = 0.0;
        c.r2[inside + k] = 1.0;
    }
    c.inside = inside;
}

// The sums of the Lennard-Jones rows: atom i's force (per row) and the energy and virial (over
// all rows) in the eight logical lanes.
template <class D>
struct LjSums {
    LaneSums<D> fx, fy, fz, energy, v00, v01, v02, v11, v12, v22;
    explicit LjSums(D d) : fx(d), fy(d), fz(d), energy(d), v00(d), v01(d), v02(d), v11(d), v12(d), v22(d) {}
};

// Step 2: the Lennard-Jones terms of the chunk's pairs in blocks of eight (the last one padded),
// the k-th pair of the chunk in logical lane k mod 8: from w = 1 / r^2, x = (sigma^2 w)^3, the
// energy 4 eps x (x - 1) and f = 24 eps (2x - 1) x w d; f added to atom i's lane sums and taken
// from the partners in `forces`, the energy and f(a) d(b) added to their lane sums. The padding
// adds zeros.
template <class D>
HWY_INLINE void ChunkTerms(D d, const LjParameters& lj, const Chunk& c, double* HWY_RESTRICT forces, LjSums<D>& s) {
    using V = hn::Vec<D>;
    constexpr std::size_t lanes = hn::MaxLanes(D());
    constexpr std::size_t parts = logical_lanes / lanes;
    const V sigma2 = hn::Set(d, lj.sigma * lj.sigma), four_eps = hn::Set(d, 4.0 * lj.epsilon);
    const V twenty_four_eps = hn::Set(d, 24.0 * lj.epsilon), one = hn::Set(d, 1.0);
    for (std::int64_t k = 0; k < c.inside; k += block) {
        for (std::size_t part = 0; part < parts; ++part) {
            const std::int64_t l = k + static_cast<std::int64_t>(part * lanes);
            const auto valid =
                hn::FirstN(d, static_cast<std::size_t>(std::clamp<std::int64_t>(c.inside - l, 0, lanes)));
            const V w = hn::Div(one, hn::Load(d, c.r2 + l));
            const V s2 = hn::Mul(sigma2, w);
            const V x = hn::Mul(hn::Mul(s2, s2), s2);  // (sigma / r)^6
            const V energy = hn::IfThenElseZero(valid, hn::Mul(hn::Mul(four_eps, x), hn::Sub(x, one)));
            const V f = hn::Mul(hn::Mul(hn::Mul(twenty_four_eps, hn::Sub(hn::Add(x, x), one)), x), w);
            const V force_over_r = hn::IfThenElseZero(valid, f);
            const V d0 = hn::Load(d, c.dx + l), d1 = hn::Load(d, c.dy + l), d2 = hn::Load(d, c.dz + l);
            const V fx = hn::Mul(force_over_r, d0), fy = hn::Mul(force_over_r, d1);
            const V fz = hn::Mul(force_over_r, d2);
            SubtractFromAtoms(d, forces, c.at + l, fx, fy, fz);
            s.fx.v[part] = hn::Add(s.fx.v[part], fx);
            s.fy.v[part] = hn::Add(s.fy.v[part], fy);
            s.fz.v[part] = hn::Add(s.fz.v[part], fz);
            s.energy.v[part] = hn::Add(s.energy.v[part], energy);
            s.v00.v[part] = hn::Add(s.v00.v[part], hn::Mul(fx, d0));
            s.v01.v[part] = hn::Add(s.v01.v[part], hn::Mul(fx, d1));
            s.v02.v[part] = hn::Add(s.v02.v[part], hn::Mul(fx, d2));
            s.v11.v[part] = hn::Add(s.v11.v[part], hn::Mul(fy, d1));
            s.v12.v[part] = hn::Add(s.v12.v[part], hn::Mul(fy, d2));
            s.v22.v[part] = hn::Add(s.v22.v[part], hn::Mul(fz, d2));
        }
    }
}

// Row after row, a chunk of partners at a time: their images (step 1), then their terms (step 2);
// at the end of the row atom i receives its lane sums.
template <bool orthorhombic>
PairSums LjRows(const LjParameters& lj, const ListedPairs& p, double* HWY_RESTRICT forces) {
    const Tag d;
    const double* const xyzw = p.xyzw;
    const std::int32_t* const list = p.neighbour_list.data();
    const std::int32_t* const list_end = list + p.neighbour_list.size();
    const std::int64_t nat = p.atoms.nat();
    LjSums<Tag> s(d);
    Chunk chunk;
    std::int64_t begin = 0;
    for (std::int64_t i = 0; i < nat; ++i) {
        const std::int64_t end = p.index_list[static_cast<std::size_t>(i)];
        if (end == begin) continue;
        s.fx = s.fy = s.fz = LaneSums<Tag>(d);
        for (std::int64_t k = begin; k < end; k += Chunk::listed) {
            const std::int64_t count = std::min(Chunk::listed, end - k);
            ChunkImages<orthorhombic>(p, xyzw + 4 * i, list + k, count, list_end, chunk);
            ChunkTerms(d, lj, chunk, forces, s);
        }
        forces[4 * i] += s.fx.Total(d);
        forces[4 * i + 1] += s.fy.Total(d);
        forces[4 * i + 2] += s.fz.Total(d);
        begin = end;
    }
    return {s.energy.Total(d),
            {s.v00.Total(d), s.v01.Total(d), s.v02.Total(d), s.v11.Total(d), s.v12.Total(d), s.v22.Total(d)}};
}

PairSums LjListedPairs(const LjParameters& lj, const ListedPairs& p, double* forces) {
    return p.atoms.orthorhombic ? LjRows<true>(lj, p, forces) : LjRows<false>(lj, p, forces);
}

// Rows from `row` on while the queue has room for the next whole row. Per row: the partners'
// positions are gathered a vector at a time, their minimum images taken, and the lanes inside the
// cut-off compressed onto the end of the queue, so the queue keeps list order.
template <bool orthorhombic>
std::int64_t QueueRows(const ListedPairs& p, std::int64_t row, PairQueue& q) {
    const Tag d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const auto cutoff2 = hn::Set(d, p.cutoff2);
    double* const qx = q.dx.data();
    double* const qy = q.dy.data();
    double* const qz = q.dz.data();
    double* const qr2 = q.r2.data();
    std::int64_t* const qj = q.partner.data();
    const double* const xyzw = p.xyzw;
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
        const auto xi = hn::Set(d, xyzw[4 * row]), yi = hn::Set(d, xyzw[4 * row + 1]);
        const auto zi = hn::Set(d, xyzw[4 * row + 2]);
        const std::int32_t* partner = p.neighbour_list.data() + begin;
        for (std::int64_t k0 = 0; k0 < listed; k0 += lanes) {
            const std::int64_t count = std::min(lanes, listed - k0);
            // Lanes past the row's end read the next row's partners, or atom 0 at the end of the
            // list: they are masked.
            const std::int32_t* j = partner + k0;
            if (begin + k0 + lanes > list_size) {
                std::memcpy(last, j, static_cast<std::size_t>(count) * sizeof(std::int32_t));
                j = last;
            }
            queued += ImagesInside<orthorhombic, 0>(p, cutoff2, xi, yi, zi, j, count, qx + queued, qy + queued,
                                                    qz + queued, qr2 + queued, qj + queued);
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
HWY_EXPORT(LjListedPairs);
HWY_EXPORT(QueueListedPairs);
HWY_EXPORT(HarmonicBondTerms);
}  // namespace pair_kernels
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace pair_kernels;  // NOLINT(google-build-using-namespace)

namespace {

// A block of `count` doubles aligned to 64 bytes within storage, which is grown to hold it.
double* aligned_block(std::vector<double>& storage, std::int64_t count) {
    if (std::ssize(storage) < count + 8) rt::allocate(storage, count + 8);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(storage.data()) % 64;
    return storage.data() + (misalignment == 0 ? 0 : (64 - misalignment) / sizeof(double));
}

}  // namespace

void load_atom_rows(AtomRows& rows, const CellPositions& atoms, ConstAtomArray forces) {
    const std::int64_t nat = atoms.nat();
    double* const r = rows.positions = aligned_block(rows.position_storage, 4 * (nat + spare_atoms));
    double* const f = rows.forces = aligned_block(rows.force_storage, 4 * (nat + spare_atoms));
    for (std::int64_t i = 0; i < nat; ++i) {
        const auto k = static_cast<std::size_t>(i);
        r[4 * i] = atoms.x[k];
        r[4 * i + 1] = atoms.y[k];
        r[4 * i + 2] = atoms.z[k];
        r[4 * i + 3] = 0.0;
        for (int a = 0; a < 3; ++a) f[4 * i + a] = forces(i, a);
        f[4 * i + 3] = 0.0;
    }
    std::fill_n(r + 4 * nat, 4 * spare_atoms, 0.0);
    std::fill_n(f + 4 * nat, 4 * spare_atoms, 0.0);
}

void store_atom_forces(const AtomRows& rows, AtomArray forces) {
    for (int a = 0; a < 3; ++a)
        for (std::int64_t i = 0; i < forces.nat(); ++i) forces(i, a) = rows.forces[4 * i + a];
}

PairSums lj_listed_pairs(const LjParameters& lj, const ListedPairs& pairs, double* forces) {
    return HWY_DYNAMIC_DISPATCH(LjListedPairs)(lj, pairs, forces);
}

void reserve_queue(PairQueue& q, const ListedPairs& pairs, std::int64_t capacity) {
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
}

std::int64_t queue_listed_pairs(const ListedPairs& pairs, std::int64_t row, PairQueue& q) {
    return HWY_DYNAMIC_DISPATCH(QueueListedPairs)(pairs, row, q);
}

void harmonic_bond_terms(const CellPositions& atoms, const HarmonicSpring& spring, BondTerms& terms) {
    const std::int64_t room = atoms.nat() + kernel_padding;
    if (std::ssize(terms.rx) < room)
        for (auto* v : {&terms.rx, &terms.ry, &terms.rz, &terms.energy, &terms.fx, &terms.fy, &terms.fz})
            rt::allocate(*v, room);
    HWY_DYNAMIC_DISPATCH(HarmonicBondTerms)(atoms, spring, terms);
}
#endif  // HWY_ONCE
