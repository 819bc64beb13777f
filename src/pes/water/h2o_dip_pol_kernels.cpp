// Vector kernels of the water dipole model's Ewald sums (see the header). This file is compiled
// once per SIMD target through Highway's foreach_target.
#include "pes/water/h2o_dip_pol_kernels.hpp"

// The kernels keep small arrays of vectors, which the sizeless vector types of the scalable
// targets (SVE, RVV) cannot form; CPUs with those run a fixed-width target (NEON, EMU128).
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pes/water/h2o_dip_pol_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pes/geometry/simd_compress-inl.h"

#ifndef DIPPOL_KERNEL_CONSTANTS
#define DIPPOL_KERNEL_CONSTANTS
#include <algorithm>
#include <array>
#include <bit>
#include <numbers>

namespace dippol::constants {

// e^y = 2^n e^r with n the nearest whole number to y / ln 2 and r = y - n ln 2, |r| <= ln 2 / 2;
// ln 2 in two parts, the first with 20 significant bits so that n times it is exact.
constexpr double ln2_hi = 726817.0 / 1048576.0;
constexpr double ln2_lo = 4.7493250390316726e-07;
// Adding 1.5 * 2^52 rounds a double of magnitude below 2^51 to a whole number, which then sits
// in the low bits of the sum.
constexpr double round_to_whole = 6755399441055744.0;

// Taylor polynomial of e^r to degree 13, 1 / k! for k = 0..13: the first term left out is below
// 1e-17 of e^r.
constexpr std::array<double, 14> exp_taylor = [] {
    std::array<double, 14> c{};
    double factorial = 1.0;
    for (std::size_t k = 0; k < c.size(); ++k) {
        if (k > 1) factorial *= static_cast<double>(k);
        c[k] = 1.0 / factorial;
    }
    return c;
}();

// erfc(x) = t e^(-x^2) Q(s) with t = 2 / (2 + x) and s = 2 t - 1 = (2 - x) / (2 + x), which maps
// [0, inf) onto (-1, 1]; Q, smooth there, is the Chebyshev interpolant of degree 24 written in
// powers of s (tools/gen_erfc_coefficients.py). With the exponential below, erfc comes within
// 9e-16 of its value over [0, 26], and within rounding of zero beyond.
constexpr std::array<double, 25> erfc_q = {
    0.5107913526210115,      0.3435803422069066,      0.13973604627802544,     0.018221115753306545,
    -0.010755330944543402,   -0.0032395925298231458,  0.0015453060235237155,   0.00041864797455347,
    -0.0003315366672107297,  -1.7185277049606434e-05, 7.223470153006039e-05,   -1.7076546276097942e-05,
    -1.0844830478580393e-05, 8.066868949358842e-06,   -5.732747033044422e-07,  -1.8346763716451883e-06,
    1.023671759497573e-06,   1.527560153078624e-08,   -3.1904880762943956e-07, 1.5002373169874064e-07,
    3.1237899528464255e-08,  -5.1579015426615876e-08, 8.331398302988539e-09,   6.618547737616718e-09,
    -2.2124653785049848e-09,
};
// Beyond x^2 = 708 the Gaussian factor is below the smallest normal double: it is taken as zero.
constexpr double largest_square = 708.0;

}  // namespace dippol::constants
#endif

HWY_BEFORE_NAMESPACE();
namespace dippol {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace c = dippol::constants;
using simd_compress::HWY_NAMESPACE::CompressIndices;
using simd_compress::HWY_NAMESPACE::CompressWith;
using simd_compress::HWY_NAMESPACE::MaskBits;

// At most 8 lanes, so that a vector never holds two terms of one partial sum.
using D = hn::CappedTag<double, partials>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;

// The sum of c[k] y^(k - first) over k = first..first + count - 1, by Estrin's scheme: the
// lower half of the terms plus the upper half times a power of y (power[l] = y^(2^l)), each half
// split again, so that the dependent operations grow with the logarithm of the degree.
template <std::size_t first, std::size_t count, std::size_t n>
HWY_INLINE V polynomial(D d, const std::array<double, n>& c, const V* power) {
    if constexpr (count == 1) {
        return hn::Set(d, c[first]);
    } else {
        constexpr std::size_t lower = std::bit_floor(count - 1);
        return hn::Add(polynomial<first, lower>(d, c, power),
                       hn::Mul(polynomial<first + lower, count - lower>(d, c, power), power[std::countr_zero(lower)]));
    }
}

// The polynomial of all of c at y.
template <std::size_t n>
HWY_INLINE V polynomial(D d, const std::array<double, n>& c, V y) {
    V power[std::bit_width(n)];
    power[0] = y;
    for (std::size_t l = 1; l < std::size(power); ++l) power[l] = hn::Mul(power[l - 1], power[l - 1]);
    return polynomial<0, n>(d, c, power);
}

// e^y for y in [-708, 0].
HWY_INLINE V exp_kernel(D d, V y) {
    const DI di;
    const V shifted = hn::Add(hn::Mul(y, hn::Set(d, std::numbers::log2e)), hn::Set(d, c::round_to_whole));
    const V n = hn::Sub(shifted, hn::Set(d, c::round_to_whole));
    const V r = hn::Sub(hn::Sub(y, hn::Mul(n, hn::Set(d, c::ln2_hi))), hn::Mul(n, hn::Set(d, c::ln2_lo)));
    const V p = polynomial(d, c::exp_taylor, r);
    // 2^n: n + 1023 in the exponent bits (the low bits of `shifted` hold n).
    const auto exponent = hn::ShiftLeft<52>(hn::Add(hn::BitCast(di, shifted), hn::Set(di, 1023)));
    return hn::Mul(p, hn::BitCast(d, exponent));
}

// erfc(x) and e^(-x^2) for x >= 0, given t = 2 / (2 + x).
HWY_INLINE void erfc_and_gaussian(D d, V x, V t, V& erfc, V& gaussian) {
    const V x2 = hn::Mul(x, x);
    // The rounding of x^2 would cost e^(-x^2) up to x^2 ulp: x^2 - x2, exactly (Dekker's
    // product), corrects it to first order.
    const V big = hn::Mul(x, hn::Set(d, 134217729.0));  // 2^27 + 1
    const V hi = hn::Sub(big, hn::Sub(big, x));
    const V lo = hn::Sub(x, hi);
    const V error = hn::Add(hn::Add(hn::Sub(hn::Mul(hi, hi), x2), hn::Mul(hn::Add(hi, hi), lo)), hn::Mul(lo, lo));
    V e = exp_kernel(d, hn::Neg(x2));
    e = hn::Sub(e, hn::Mul(e, error));
    e = hn::IfThenZeroElse(hn::Gt(x2, hn::Set(d, c::largest_square)), e);

    const V s = hn::Sub(hn::Add(t, t), hn::Set(d, 1.0));
    erfc = hn::Mul(hn::Mul(t, e), polynomial(d, c::erfc_q, s));
    gaussian = e;
}

// Nearest whole number, halves away from zero; values of 2^52 and beyond (already whole) and
// NaN come back unchanged.
HWY_INLINE V round_half_away(D d, V v) {
    const V two52 = hn::Set(d, 4503599627370496.0);
    const V a = hn::Abs(v);
    V n = hn::Sub(hn::Add(a, two52), two52);  // ties to even
    n = hn::Add(n, hn::IfThenElseZero(hn::Ge(hn::Sub(a, n), hn::Set(d, 0.5)), hn::Set(d, 1.0)));
    return hn::IfThenElse(hn::Lt(a, two52), hn::CopySign(n, v), v);
}

// The kernels read the fields of their bundles into locals first: a vector store may alias any
// memory, so a field read in the loop would be loaded again after every store. Loops over the
// three axes are unrolled by pragma: GCC leaves them rolled, with their arrays of vectors on the
// stack.

HWY_INLINE void add_to_partial(D d, double* partial, std::size_t slot, V value) {
    double* p = partial + slot;
    hn::StoreU(hn::Add(hn::LoadU(d, p), value), d, p);
}

void add_screened_tensors_impl(double ewald_alpha, const PartnerList& list, std::size_t count, PartialSums<9>& m) {
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    const V splitting = hn::Set(d, ewald_alpha);
    const PartnerList partners = list;
    for (std::size_t k = 0; k < count; k += lanes) {
        const std::size_t slot = k % partials;
        V r[3];
#pragma GCC unroll 3
        for (int a = 0; a < 3; ++a) r[a] = hn::LoadU(d, partners.r[a] + k);
        const V rho2 = hn::Add(hn::Add(hn::Mul(r[0], r[0]), hn::Mul(r[1], r[1])), hn::Mul(r[2], r[2]));
        const V rho = hn::Sqrt(rho2);
        const V x = hn::Mul(splitting, rho);
        // One division gives the three quotients 2 / (2 + x) (erfc's variable), B / rho^3 and
        // C / rho^5: q = 1 / ((2 + x) rho^5).
        const V rho3 = hn::Mul(rho, rho2);
        const V rho5 = hn::Mul(rho2, rho3);
        const V two_plus_x = hn::Add(hn::Set(d, 2.0), x);
        const V q = hn::Div(hn::Set(d, 1.0), hn::Mul(two_plus_x, rho5));
        const V half_t = hn::Mul(rho5, q);
        const V inverse_rho5 = hn::Mul(two_plus_x, q);
        V erfc, gaussian;
        erfc_and_gaussian(d, x, hn::Add(half_t, half_t), erfc, gaussian);
        // B = erfc(x) + g and C = 3 B + 2 x^2 g with g = (2 / sqrt(pi)) x e^(-x^2); the tensor is
        // delta_ab B / rho^3 - r_a r_b C / rho^5.
        const V g = hn::Mul(hn::Mul(hn::Set(d, two_over_sqrt_pi), x), gaussian);
        const V b = hn::Add(erfc, g);
        const V cc = hn::Add(hn::Mul(hn::Set(d, 3.0), b), hn::Mul(hn::Mul(hn::Set(d, 2.0), hn::Mul(x, x)), g));
        const V b3 = hn::Mul(hn::Mul(b, rho2), inverse_rho5);
        V cr[3];
#pragma GCC unroll 3
        for (int p = 0; p < 3; ++p) cr[p] = hn::Mul(hn::Mul(cc, inverse_rho5), r[p]);

            // T A_j = (B / rho^3) A_j - (C / rho^5) r (r^T A_j), column by column.
#pragma GCC unroll 3
        for (int s = 0; s < 3; ++s) {
            V aj[3];
#pragma GCC unroll 3
            for (int p = 0; p < 3; ++p) aj[p] = hn::LoadU(d, partners.alpha[static_cast<std::size_t>(3 * p + s)] + k);
            const V w = hn::Add(hn::Add(hn::Mul(r[0], aj[0]), hn::Mul(r[1], aj[1])), hn::Mul(r[2], aj[2]));
#pragma GCC unroll 3
            for (int p = 0; p < 3; ++p)
                add_to_partial(d, m.of[3 * p + s], slot, hn::Sub(hn::Mul(b3, aj[p]), hn::Mul(cr[p], w)));
        }
    }
}

std::size_t nearest_images_impl(const ImageSearch& search, const Seeker& seeker, std::span<const Run> runs,
                                const PartnerList& list) {
    const D d;
    const DI di;
    const std::size_t lanes = hn::Lanes(d);
    V fi[3], oi[3];
#pragma GCC unroll 3
    for (int a = 0; a < 3; ++a) {
        fi[a] = hn::Set(d, seeker.fractional[a]);
        oi[a] = hn::Set(d, seeker.position[a]);
    }
    V h[3][3];
#pragma GCC unroll 3
    for (int p = 0; p < 3; ++p)
#pragma GCC unroll 3
        for (int q = 0; q < 3; ++q) h[p][q] = hn::Set(d, search.cell[p][q]);
    const V cut = hn::Set(d, search.cutoff2);
    const SortedOxygens& sorted = search.sorted;
    const double* f[3] = {sorted.fractional.column(0), sorted.fractional.column(1), sorted.fractional.column(2)};
    const double* o[3] = {sorted.positions.column(0), sorted.positions.column(1), sorted.positions.column(2)};
    const PartnerList partners = list;
    const std::int64_t after = seeker.place;
    std::size_t count = 0;
    for (const Run& run : runs) {
        const std::int64_t end = run[1];
        for (std::int64_t m = std::max(run[0], after + 1); m < end; m += static_cast<std::int64_t>(lanes)) {
            const auto valid = hn::FirstN(d, static_cast<std::size_t>(end - m));
            // The model's minimum image, cell n taken off o_i - o_j (the geometry's folds the
            // fractions and turns them back through the cell: other bits).
            V n[3], r[3];
#pragma GCC unroll 3
            for (int a = 0; a < 3; ++a) n[a] = round_half_away(d, hn::Sub(fi[a], hn::LoadU(d, f[a] + m)));
#pragma GCC unroll 3
            for (int a = 0; a < 3; ++a)
                r[a] =
                    hn::Sub(hn::Sub(oi[a], hn::LoadU(d, o[a] + m)),
                            hn::Add(hn::Add(hn::Mul(h[a][0], n[0]), hn::Mul(h[a][1], n[1])), hn::Mul(h[a][2], n[2])));
            const V r2 = hn::Add(hn::Add(hn::Mul(r[0], r[0]), hn::Mul(r[1], r[1])), hn::Mul(r[2], r[2]));
            const auto keep = hn::And(valid, hn::Lt(r2, cut));
            if (hn::AllFalse(d, keep)) continue;
            // The kept lanes, moved to the front in lane order, appended whole (the list has room
            // for a vector beyond its last entry).
            const auto order = CompressIndices(d, keep);
#pragma GCC unroll 3
            for (int a = 0; a < 3; ++a) hn::StoreU(CompressWith(r[a], order), d, partners.r[a] + count);
            const V place = hn::BitCast(d, hn::Iota(di, m));
            hn::StoreU(hn::BitCast(di, CompressWith(place, order)), di, partners.place + count);
            count += static_cast<std::size_t>(std::popcount(MaskBits(d, keep)));
        }
    }
    return count;
}

// The wave vectors of a row are summed over the molecules a block at a time, so that what the
// block's molecules share along the row and their factors exp(i n3 psi_3) stay in the first-level
// cache (for 64 molecules and 19 wave vectors a row, about 24 kB).
constexpr std::size_t molecule_block = 64;

// What the row's wave vectors share, per molecule m of a block (entry m - first molecule of the
// block): the phase exp(i (n1 psi_1 + n2 psi_2)), real and imaginary parts apart, A_m k_row and
// A_m k3.
struct RowShared {
    double re[molecule_block], im[molecule_block];
    double u_row[3][molecule_block], u3[3][molecule_block];
};

HWY_INLINE void row_shared_terms(PaddedAlpha alpha, const WaveRow& row, std::size_t first_molecule, RowShared& shared) {
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t count = std::min(molecule_block, alpha.stride - first_molecule);
    const Phases first = row.first, second = row.second;
    V kr[3], kc[3];
    for (int a = 0; a < 3; ++a) {
        kr[a] = hn::Set(d, row.k_row[a]);
        kc[a] = hn::Set(d, row.k3[a]);
    }
    for (std::size_t b = 0; b < count; b += lanes) {
        const std::size_t m = first_molecule + b;
        const V re1 = hn::LoadU(d, first.re + m), im1 = hn::LoadU(d, first.im + m);
        const V re2 = hn::LoadU(d, second.re + m), im2 = hn::LoadU(d, second.im + m);
        hn::StoreU(hn::Sub(hn::Mul(re1, re2), hn::Mul(im1, im2)), d, shared.re + b);
        hn::StoreU(hn::Add(hn::Mul(re1, im2), hn::Mul(im1, re2)), d, shared.im + b);
        for (int p = 0; p < 3; ++p) {
            const V a0 = hn::LoadU(d, alpha.element(p, 0) + m);
            const V a1 = hn::LoadU(d, alpha.element(p, 1) + m);
            const V a2 = hn::LoadU(d, alpha.element(p, 2) + m);
            hn::StoreU(hn::Add(hn::Add(hn::Mul(a0, kr[0]), hn::Mul(a1, kr[1])), hn::Mul(a2, kr[2])), d,
                       shared.u_row[p] + b);
            hn::StoreU(hn::Add(hn::Add(hn::Mul(a0, kc[0]), hn::Mul(a1, kc[1])), hn::Mul(a2, kc[2])), d,
                       shared.u3[p] + b);
        }
    }
}

// The running sums Re v_a, Im v_a (a = 0, 1, 2) of one wave vector over a group of lanes,
// named so that they stay in registers.
struct WaveSums {
    V re_0, re_1, re_2, im_0, im_1, im_2;

    HWY_INLINE WaveSums(D d, const PartialSums<6>& v, std::size_t lane)
        : re_0(hn::LoadU(d, v.of[0] + lane)),
          re_1(hn::LoadU(d, v.of[1] + lane)),
          re_2(hn::LoadU(d, v.of[2] + lane)),
          im_0(hn::LoadU(d, v.of[3] + lane)),
          im_1(hn::LoadU(d, v.of[4] + lane)),
          im_2(hn::LoadU(d, v.of[5] + lane)) {}

    // Adds e u for the molecules' phase e and A k = u.
    HWY_INLINE void add(V e_re, V e_im, V u_0, V u_1, V u_2) {
        re_0 = hn::Add(re_0, hn::Mul(e_re, u_0));
        re_1 = hn::Add(re_1, hn::Mul(e_re, u_1));
        re_2 = hn::Add(re_2, hn::Mul(e_re, u_2));
        im_0 = hn::Add(im_0, hn::Mul(e_im, u_0));
        im_1 = hn::Add(im_1, hn::Mul(e_im, u_1));
        im_2 = hn::Add(im_2, hn::Mul(e_im, u_2));
    }

    HWY_INLINE void store(D d, PartialSums<6>& v, std::size_t lane) const {
        hn::StoreU(re_0, d, v.of[0] + lane);
        hn::StoreU(re_1, d, v.of[1] + lane);
        hn::StoreU(re_2, d, v.of[2] + lane);
        hn::StoreU(im_0, d, v.of[3] + lane);
        hn::StoreU(im_1, d, v.of[4] + lane);
        hn::StoreU(im_2, d, v.of[5] + lane);
    }
};

// Adds the block's molecules to v of one wave vector, k = k_row + n3 k3: exp(i k . r_m) A_m k,
// each molecule's phase the row's times exp(i n3 psi_3) (`third`, from the block's first
// molecule on). Partial sum l takes the molecules l, l + 8, l + 16, ... in turn; its running value
// stays in registers over the block, and a vector of fewer than 8 lanes walks the block once for
// each group of lanes.
HWY_INLINE void add_block_to_wave(const RowShared& shared, std::size_t count, Phases third, double multiple,
                                  PartialSums<6>& v) {
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    const V n3 = hn::Set(d, multiple);
    for (std::size_t lane = 0; lane < partials; lane += lanes) {
        WaveSums sums(d, v, lane);
        for (std::size_t b = lane; b < count; b += partials) {
            const V re = hn::LoadU(d, shared.re + b), im = hn::LoadU(d, shared.im + b);
            const V re3 = hn::LoadU(d, third.re + b), im3 = hn::LoadU(d, third.im + b);
            const V e_re = hn::Sub(hn::Mul(re, re3), hn::Mul(im, im3));
            const V e_im = hn::Add(hn::Mul(re, im3), hn::Mul(im, re3));
            sums.add(e_re, e_im,
                     hn::Add(hn::LoadU(d, shared.u_row[0] + b), hn::Mul(n3, hn::LoadU(d, shared.u3[0] + b))),
                     hn::Add(hn::LoadU(d, shared.u_row[1] + b), hn::Mul(n3, hn::LoadU(d, shared.u3[1] + b))),
                     hn::Add(hn::LoadU(d, shared.u_row[2] + b), hn::Mul(n3, hn::LoadU(d, shared.u3[2] + b))));
        }
        sums.store(d, v, lane);
    }
}

// The same for the pair of wave vectors k_row +- n3 k3 (v_plus, v_minus), whose factors
// exp(-+ i n3 psi_3) are conjugate: the products of the phases and the term n3 A_m k3 serve both.
// The sums are those of add_block_to_wave, to the bit.
HWY_INLINE void add_block_to_mirror_waves(const RowShared& shared, std::size_t count, Phases third, double multiple,
                                          PartialSums<6>& v_plus, PartialSums<6>& v_minus) {
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    const V n3 = hn::Set(d, multiple);
    for (std::size_t lane = 0; lane < partials; lane += lanes) {
        WaveSums plus(d, v_plus, lane), minus(d, v_minus, lane);
        for (std::size_t b = lane; b < count; b += partials) {
            const V re = hn::LoadU(d, shared.re + b), im = hn::LoadU(d, shared.im + b);
            const V re3 = hn::LoadU(d, third.re + b), im3 = hn::LoadU(d, third.im + b);
            // (re + i im)(re3 +- i im3): re re3 -+ im im3 and +-(re im3) + im re3.
            const V rr = hn::Mul(re, re3), ii = hn::Mul(im, im3), ri = hn::Mul(re, im3), ir = hn::Mul(im, re3);
            // A_m (k_row +- n3 k3).
            const V w_0 = hn::Mul(n3, hn::LoadU(d, shared.u3[0] + b));
            const V w_1 = hn::Mul(n3, hn::LoadU(d, shared.u3[1] + b));
            const V w_2 = hn::Mul(n3, hn::LoadU(d, shared.u3[2] + b));
            const V row_0 = hn::LoadU(d, shared.u_row[0] + b);
            const V row_1 = hn::LoadU(d, shared.u_row[1] + b);
            const V row_2 = hn::LoadU(d, shared.u_row[2] + b);
            plus.add(hn::Sub(rr, ii), hn::Add(ri, ir), hn::Add(row_0, w_0), hn::Add(row_1, w_1), hn::Add(row_2, w_2));
            minus.add(hn::Add(rr, ii), hn::Sub(ir, ri), hn::Sub(row_0, w_0), hn::Sub(row_1, w_1), hn::Sub(row_2, w_2));
        }
        plus.store(d, v_plus, lane);
        minus.store(d, v_minus, lane);
    }
}

void wave_vector_row_impl(PaddedAlpha alpha, const WaveRowArrays& arrays, const WaveRow& row) {
    const Phases* const third = arrays.third;
    const double* const n3 = arrays.n3;
    PartialSums<6>* const v = arrays.v;
    const std::size_t waves = row.waves;
    for (std::size_t l = 0; l < waves; ++l) v[l] = PartialSums<6>{};
    RowShared shared;
    for (std::size_t first = 0; first < alpha.stride; first += molecule_block) {
        row_shared_terms(alpha, row, first, shared);
        const std::size_t count = std::min(molecule_block, alpha.stride - first);
        const std::size_t paired = 2 * row.pairs;
        for (std::size_t l = 0; l < paired; l += 2)
            add_block_to_mirror_waves(shared, count, {third[l].re + first, third[l].im + first}, n3[l], v[l], v[l + 1]);
        for (std::size_t l = paired; l < waves; ++l)
            add_block_to_wave(shared, count, {third[l].re + first, third[l].im + first}, n3[l], v[l]);
    }
}

void screened_erfc_impl(std::span<const double> x, std::span<double> erfc, std::span<double> gaussian) {
    const D d;
    for (std::size_t k = 0; k < x.size(); k += hn::Lanes(d)) {
        const V xk = hn::LoadU(d, x.data() + k);
        V e, g;
        erfc_and_gaussian(d, xk, hn::Div(hn::Set(d, 2.0), hn::Add(hn::Set(d, 2.0), xk)), e, g);
        hn::StoreU(e, d, erfc.data() + k);
        hn::StoreU(g, d, gaussian.data() + k);
    }
}
}  // namespace HWY_NAMESPACE
}  // namespace dippol
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace dippol {

HWY_EXPORT(add_screened_tensors_impl);
HWY_EXPORT(nearest_images_impl);
HWY_EXPORT(wave_vector_row_impl);
HWY_EXPORT(screened_erfc_impl);

void add_screened_tensors(double ewald_alpha, const PartnerList& list, std::size_t count, PartialSums<9>& m) {
    HWY_DYNAMIC_DISPATCH(add_screened_tensors_impl)(ewald_alpha, list, count, m);
}

std::size_t nearest_images(const ImageSearch& search, const Seeker& seeker, std::span<const Run> runs,
                           const PartnerList& list) {
    return HWY_DYNAMIC_DISPATCH(nearest_images_impl)(search, seeker, runs, list);
}

void wave_vector_row(PaddedAlpha alpha, const WaveRowArrays& arrays, const WaveRow& row) {
    HWY_DYNAMIC_DISPATCH(wave_vector_row_impl)(alpha, arrays, row);
}

void screened_erfc(std::span<const double> x, std::span<double> erfc, std::span<double> gaussian) {
    HWY_DYNAMIC_DISPATCH(screened_erfc_impl)(x, erfc, gaussian);
}

}  // namespace dippol
#endif
