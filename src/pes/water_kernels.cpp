#include "pes/water_kernels.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

#ifndef WATER_KERNELS_COMPRESS_TABLE
#define WATER_KERNELS_COMPRESS_TABLE
namespace water_kernels {
// For each set of up to eight selected lanes (bit l for lane l), the selected lanes in order,
// then lane 0: the permutation that packs a vector's selected lanes at its start. Valid for
// every vector width of at most eight lanes.
struct CompressTable {
    alignas(64) std::int64_t lanes[256][8];
};
constexpr CompressTable make_compress_table() {
    CompressTable t{};
    for (int bits = 0; bits < 256; ++bits) {
        int k = 0;
        for (int l = 0; l < 8; ++l)
            if (bits & (1 << l)) t.lanes[bits][k++] = l;
        for (; k < 8; ++k) t.lanes[bits][k] = 0;
    }
    return t;
}
inline constexpr CompressTable compress_table = make_compress_table();
}  // namespace water_kernels
#endif

// Compiled once per Highway target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pes/water_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace water_kernels {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// At most eight lanes: terms come in blocks of eight, U vectors of N lanes. The loops over the
// vectors of a block are unrolled, so that their partial sums stay in registers.
using D = hn::CappedTag<double, 8>;
using V = hn::Vec<D>;
constexpr std::size_t N = hn::MaxLanes(D());
constexpr std::size_t U = 8 / N;
static_assert(N * U == 8, "the lanes must divide eight");
// Vectors of at most four lanes hold the partial sums: P of them.
using D4 = hn::CappedTag<double, 4>;
constexpr std::size_t P = 4 / hn::MaxLanes(D4());

// Four partial sums whatever the vector width: term e of a block of eight goes to partial
// e mod 4, terms e and e + 4 in that order. Four (not eight) keep the partial sums of every
// quantity of a pair sum in the registers of the 128-bit targets.
struct Partial4 {
    hn::Vec<D4> v[P];
    Partial4() {
        HWY_UNROLL(8)
        for (std::size_t p = 0; p < P; ++p) v[p] = hn::Zero(D4());
    }
    // Adds vector u of a block (terms u N .. u N + N - 1).
    template <typename Vector>
    HWY_INLINE void add(std::size_t u, Vector term) {
#if HWY_TARGET != HWY_SCALAR  // one lane: no halves
        if constexpr (N == 8) {
            v[0] = hn::Add(v[0], hn::LowerHalf(D4(), term));
            v[0] = hn::Add(v[0], hn::UpperHalf(D4(), term));
        } else
#endif
        {
            v[u % P] = hn::Add(v[u % P], term);
        }
    }
    // The four partial sums added in one fixed order.
    double total() const {
        HWY_ALIGN double lane[4];
        HWY_UNROLL(8)
        for (std::size_t p = 0; p < P; ++p) hn::Store(v[p], D4(), lane + p * hn::MaxLanes(D4()));
        return (lane[0] + lane[1]) + (lane[2] + lane[3]);
    }
};

// The six distinct elements of a pair sum's strain W = sum over pairs of d_a g_b: every pair
// gradient g is a multiple of its separation d, so W is symmetric.
struct Strain8 {
    Partial4 xx, xy, xz, yy, yz, zz;
    HWY_INLINE void add(std::size_t u, V dx, V dy, V dz, V gx, V gy, V gz) {
        xx.add(u, hn::Mul(dx, gx));
        xy.add(u, hn::Mul(dx, gy));
        xz.add(u, hn::Mul(dx, gz));
        yy.add(u, hn::Mul(dy, gy));
        yz.add(u, hn::Mul(dy, gz));
        zz.add(u, hn::Mul(dz, gz));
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

// exp(y) for y <= 0 of moderate size (the real-space sum needs -pi^2 <= y <= 0): y = k ln2 + r
// with |r| <= ln2/2, exp(r) from its Taylor series to degree 13 (truncated below 1e-17
// relative), scaled by 2^k through the exponent bits. Agrees with the library exponential to a
// few units in the last place, and gives the same bits on every target.
HWY_INLINE V exp_nonpositive(V y) {
    const D d;
    const hn::RebindToSigned<D> di;
    const V shifter = hn::Set(d, 6755399441055744.0);  // 1.5 * 2^52: adding it rounds to an integer
    const V log2e = hn::Set(d, 1.4426950408889634);
    const V ln2_hi = hn::Set(d, 6.93147180369123816490e-01);  // k * ln2_hi is exact
    const V ln2_lo = hn::Set(d, 1.90821492927058770002e-10);
    const V shifted = hn::Add(hn::Mul(y, log2e), shifter);
    const V k = hn::Sub(shifted, shifter);
    const V r = hn::Sub(hn::Sub(y, hn::Mul(k, ln2_hi)), hn::Mul(k, ln2_lo));
    // Powers of r and pairs of terms evaluated side by side (Estrin's scheme): a short chain of
    // dependent operations.
    auto c = [&](double v) { return hn::Set(d, v); };
    const V r2 = hn::Mul(r, r), r4 = hn::Mul(r2, r2), r8 = hn::Mul(r4, r4);
    const V p01 = hn::Add(c(1.0), r), p23 = hn::Add(c(0.5), hn::Mul(r, c(1.0 / 6.0))),
            p45 = hn::Add(c(1.0 / 24.0), hn::Mul(r, c(1.0 / 120.0))),
            p67 = hn::Add(c(1.0 / 720.0), hn::Mul(r, c(1.0 / 5040.0))),
            p89 = hn::Add(c(1.0 / 40320.0), hn::Mul(r, c(1.0 / 362880.0))),
            p1011 = hn::Add(c(1.0 / 3628800.0), hn::Mul(r, c(1.0 / 39916800.0))),
            p1213 = hn::Add(c(1.0 / 479001600.0), hn::Mul(r, c(1.0 / 6227020800.0)));
    const V p03 = hn::Add(p01, hn::Mul(r2, p23)), p47 = hn::Add(p45, hn::Mul(r2, p67)),
            p811 = hn::Add(p89, hn::Mul(r2, p1011));
    const V p07 = hn::Add(p03, hn::Mul(r4, p47)), p813 = hn::Add(p811, hn::Mul(r4, p1213));
    const V p = hn::Add(p07, hn::Mul(r8, p813));
    // The low bits of `shifted` hold k; moved into the exponent field they make 2^k.
    const auto two_to_k =
        hn::BitCast(d, hn::Add(hn::ShiftLeft<52>(hn::BitCast(di, shifted)), hn::Set(di, std::int64_t{1023} << 52)));
    return hn::Mul(p, two_to_k);
}

// Lanes of a block that lie before `end` (none when end <= first).
HWY_INLINE hn::Mask<D> lanes_before(std::int64_t first, std::int64_t end) {
    const std::int64_t left = end - first;
    return hn::FirstN(D(), static_cast<std::size_t>(left < 0 ? 0 : left));
}

// Packs the lanes that a mask selects at the start of a vector, in lane order: a permutation
// from a table, the same on every target (a compressing store to memory is slow on some
// processors, and the library's own table is rebuilt on the stack at every call).
struct Packer {
    decltype(hn::SetTableIndices(D(), static_cast<const std::int64_t*>(nullptr))) indices;
    std::int64_t count;
    explicit Packer(hn::Mask<D> mask) {
        std::uint8_t bits[8] = {};
        hn::StoreMaskBits(D(), mask, bits);
        indices = hn::SetTableIndices(D(), compress_table.lanes[bits[0]]);
        count = std::popcount(static_cast<unsigned>(bits[0]));
    }
    // Writes all N lanes to out (which needs room for them); the first `count` are the selected ones.
    HWY_INLINE void into(V v, double* out) const { hn::StoreU(hn::TableLookupLanes(v, indices), D(), out); }
};

// Per-axis minimum image with the nearest integer, halves away from zero: d - L nint(d/L).
double minimum_image_half_away(double d, double length) {
    const double s = d / length;
    constexpr double two52 = 4503599627370496.0;
    if (!(std::fabs(s) < two52)) return d - length * s;
    const double a = std::fabs(s);
    double n = (a + two52) - two52;
    if (a - n >= 0.5) n += 1.0;
    return d - length * std::copysign(n, s);
}

// erfc(x) ~ t*(a1 + t*(a2 + t*(a3 + t*(a4 + t*a5))))*exp(-x^2), t = p/(x + p).
constexpr double erfc_p = 3.052586;
constexpr double erfc_a1 = 0.254829592;
constexpr double erfc_a2 = -0.284496736;
constexpr double erfc_a3 = 1.421413741;
constexpr double erfc_a4 = -1.453152027;
constexpr double erfc_a5 = 1.061405429;
constexpr double sqrt_pi = 1.7724538509055159;  // sqrt(pi) as a literal: std::numbers has only its inverse

void RealSpacePairs(RealSpaceJob& job) {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const V length[3] = {hn::Set(d, job.box[0]), hn::Set(d, job.box[1]), hn::Set(d, job.box[2])};
    const V half[3] = {hn::Set(d, 0.5 * job.box[0]), hn::Set(d, 0.5 * job.box[1]), hn::Set(d, 0.5 * job.box[2])};
    const V cutoff2 = hn::Set(d, job.cutoff_squared);
    // Squared distances within rounding of r_c^2 (a relative band of 1e-9).
    const V band_bottom = hn::Set(d, job.cutoff_squared - job.cutoff_squared * 1e-9),
            band_top = hn::Set(d, job.cutoff_squared + job.cutoff_squared * 1e-9);
    const V bound2 = hn::Set(d, job.bound_squared);
    const V alpha = hn::Set(d, job.alpha), p = hn::Set(d, erfc_p);
    const V a1 = hn::Set(d, erfc_a1), a2 = hn::Set(d, erfc_a2), a3 = hn::Set(d, erfc_a3), a4 = hn::Set(d, erfc_a4),
            a5 = hn::Set(d, erfc_a5);
    const V minus_gauss_slope = hn::Set(d, -(2.0 * job.alpha / sqrt_pi));
    const double padding_site = static_cast<double>(3 * job.molecules);
    constexpr double far_away = 1e300;

    Partial4 energy;
    Strain8 strain;
    double* const cx = job.candidate_x;
    double* const cy = job.candidate_y;
    double* const cz = job.candidate_z;
    double* const cq = job.candidate_q;
    double* const cs = job.candidate_site;

    for (std::int64_t k = 0; k < job.molecules; ++k) {
        // Partner molecules: from the runs, those whose first site lies within the bound.
        std::int64_t partner_count = 0;
        const V first[3] = {hn::Set(d, job.first_x[k]), hn::Set(d, job.first_y[k]), hn::Set(d, job.first_z[k])};
        const bool compact = k < job.compact;
        for (std::int64_t r = job.run_start[k]; r < job.run_start[k + 1]; ++r) {
            const std::int64_t begin = job.runs[2 * r], end = job.runs[2 * r + 1];
            for (std::int64_t j = begin; j < end; j += static_cast<std::int64_t>(N)) {
                auto near = lanes_before(j, end);
                if (compact) {
                    const V dx = minimum_image_folded_halves_flip(hn::Sub(first[0], hn::LoadU(d, job.first_x + j)),
                                                                  length[0], half[0]);
                    const V dy = minimum_image_folded_halves_flip(hn::Sub(first[1], hn::LoadU(d, job.first_y + j)),
                                                                  length[1], half[1]);
                    const V dz = minimum_image_folded_halves_flip(hn::Sub(first[2], hn::LoadU(d, job.first_z + j)),
                                                                  length[2], half[2]);
                    const V r2 = hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
                    near = hn::And(near, hn::Lt(r2, bound2));
                }
                const Packer pack(near);
                pack.into(hn::Iota(d, static_cast<double>(j)), job.partners + partner_count);
                partner_count += pack.count;
            }
        }

        // The sites of the molecule, then those of its partners, then spare uncharged sites far
        // away.
        std::int64_t count = 0;
        auto gather = [&](std::int64_t m) {
            for (std::int64_t site = 3 * m; site < 3 * m + job.present[m]; ++site, ++count) {
                cx[count] = job.x[site];
                cy[count] = job.y[site];
                cz[count] = job.z[site];
                cq[count] = job.q[site];
                cs[count] = static_cast<double>(site);
            }
        };
        gather(k);
        for (std::int64_t i = 0; i < partner_count; ++i) gather(static_cast<std::int64_t>(job.partners[i]));
        const std::int64_t own_sites = job.present[k];
        // A vector read from the last candidate on takes spare ones; candidate `count` also
        // receives the spare pairs of the lists below.
        for (std::int64_t c = count; c < count + 8; ++c) {
            cx[c] = cy[c] = cz[c] = far_away;  // beyond any cut-off, yet finite
            cq[c] = 0.0;
            cs[c] = padding_site;
        }
        for (std::int64_t c = 0; c <= count; ++c) job.candidate_gx[c] = job.candidate_gy[c] = job.candidate_gz[c] = 0.0;
        const V own_end = hn::Set(d, static_cast<double>(own_sites));

        for (std::int64_t t = 0; t < own_sites; ++t) {
            const std::int64_t i = 3 * k + t;
            const V ri[3] = {hn::Set(d, job.x[i]), hn::Set(d, job.y[i]), hn::Set(d, job.z[i])};
            const V qi = hn::Set(d, job.q[i]);

            // The later candidates within r_c, packed in candidate order. Folding may move a
            // squared separation by a few units in the last place: a pair within rounding of r_c
            // takes its separation from the coordinates as given, which alone decide whether it
            // is summed.
            std::int64_t found = 0;
            for (std::int64_t c0 = t + 1; c0 < count; c0 += static_cast<std::int64_t>(N)) {
                V dx = minimum_image_folded_halves_flip(hn::Sub(ri[0], hn::LoadU(d, cx + c0)), length[0], half[0]);
                V dy = minimum_image_folded_halves_flip(hn::Sub(ri[1], hn::LoadU(d, cy + c0)), length[1], half[1]);
                V dz = minimum_image_folded_halves_flip(hn::Sub(ri[2], hn::LoadU(d, cz + c0)), length[2], half[2]);
                V r2 = hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
                // Most candidates lie beyond the band around r_c: their vectors end here.
                const auto below_band_top = hn::Le(r2, band_top);
                if (hn::AllFalse(d, below_band_top)) continue;
                auto inside = hn::Lt(r2, cutoff2);  // spare candidates lie beyond the cut-off
                const auto edge = hn::And(below_band_top, hn::Ge(r2, band_bottom));
                if (!hn::AllFalse(d, edge)) {
                    HWY_ALIGN double lane[5][8];
                    hn::Store(dx, d, lane[0]);
                    hn::Store(dy, d, lane[1]);
                    hn::Store(dz, d, lane[2]);
                    hn::Store(r2, d, lane[3]);
                    hn::Store(hn::IfThenElseZero(inside, one), d, lane[4]);
                    HWY_ALIGN double at_edge[8];
                    hn::Store(hn::IfThenElseZero(edge, one), d, at_edge);
                    for (std::size_t l = 0; l < N; ++l) {
                        if (at_edge[l] == 0.0) continue;
                        const std::int64_t site = static_cast<std::int64_t>(cs[c0 + static_cast<std::int64_t>(l)]);
                        const double sx = minimum_image_half_away(job.raw_x[i] - job.raw_x[site], job.box[0]);
                        const double sy = minimum_image_half_away(job.raw_y[i] - job.raw_y[site], job.box[1]);
                        const double sz = minimum_image_half_away(job.raw_z[i] - job.raw_z[site], job.box[2]);
                        lane[0][l] = sx;
                        lane[1][l] = sy;
                        lane[2][l] = sz;
                        lane[3][l] = sx * sx + sy * sy + sz * sz;
                        lane[4][l] = lane[3][l] < job.cutoff_squared ? 1.0 : 0.0;
                    }
                    dx = hn::Load(d, lane[0]);
                    dy = hn::Load(d, lane[1]);
                    dz = hn::Load(d, lane[2]);
                    r2 = hn::Load(d, lane[3]);
                    inside = hn::Ne(hn::Load(d, lane[4]), zero);
                }
                const Packer pack(inside);
                if (pack.count == 0) continue;
                pack.into(dx, job.near_dx + found);
                pack.into(dy, job.near_dy + found);
                pack.into(dz, job.near_dz + found);
                pack.into(r2, job.near_r2 + found);
                pack.into(hn::LoadU(d, cq + c0), job.near_q + found);
                pack.into(hn::Iota(d, static_cast<double>(c0)), job.near_candidate + found);
                found += pack.count;
            }
            if (found == 0) continue;
            // Whole blocks of eight: spare entries add nothing (no charge, unit distance) and
            // land on a spare candidate slot.
            const std::int64_t near_end = (found + 7) / 8 * 8;
            for (std::int64_t e = found; e < near_end; ++e) {
                job.near_dx[e] = job.near_dy[e] = job.near_dz[e] = 0.0;
                job.near_r2[e] = 1.0;
                job.near_q[e] = 0.0;
                job.near_candidate[e] = static_cast<double>(count);
            }

            Partial4 gxi, gyi, gzi;
            for (std::int64_t b = 0; b < near_end; b += 8) {
                HWY_ALIGN double pair_gx[8], pair_gy[8], pair_gz[8];
                HWY_UNROLL(8)
                for (std::size_t u = 0; u < U; ++u) {
                    const std::int64_t e = b + static_cast<std::int64_t>(u * N);
                    const V dx = hn::LoadU(d, job.near_dx + e), dy = hn::LoadU(d, job.near_dy + e),
                            dz = hn::LoadU(d, job.near_dz + e);
                    // One division gives both 1/r and t = p/(x + p) = p r / (r (x + p)).
                    const V r = hn::Sqrt(hn::LoadU(d, job.near_r2 + e));
                    const V ax = hn::Mul(alpha, r);
                    const V ax_p = hn::Add(ax, p);
                    const V inverse = hn::Div(one, hn::Mul(r, ax_p));
                    const V inverse_r = hn::Mul(ax_p, inverse);
                    const V tt = hn::Mul(hn::Mul(p, r), inverse);
                    const V gauss = exp_nonpositive(hn::Sub(zero, hn::Mul(ax, ax)));
                    const V qq = hn::Mul(qi, hn::LoadU(d, job.near_q + e));
                    // The molecule's own sites lead the candidates: for them erfc - 1 = -erf
                    // removes the whole Coulomb term.
                    const V excluded = hn::IfThenElseZero(hn::Lt(hn::LoadU(d, job.near_candidate + e), own_end), one);
                    V poly = hn::Add(a4, hn::Mul(tt, a5));
                    poly = hn::Add(a3, hn::Mul(tt, poly));
                    poly = hn::Add(a2, hn::Mul(tt, poly));
                    poly = hn::Add(a1, hn::Mul(tt, poly));
                    const V erfc = hn::Mul(hn::Mul(tt, poly), gauss);
                    const V term = hn::Mul(hn::Sub(erfc, excluded), inverse_r);
                    energy.add(u, hn::Mul(qq, term));
                    const V s = hn::Mul(hn::Mul(qq, hn::Sub(hn::Mul(minus_gauss_slope, gauss), term)),
                                        hn::Mul(inverse_r, inverse_r));
                    const V gxp = hn::Mul(s, dx), gyp = hn::Mul(s, dy), gzp = hn::Mul(s, dz);
                    gxi.add(u, gxp);
                    gyi.add(u, gyp);
                    gzi.add(u, gzp);
                    strain.add(u, dx, dy, dz, gxp, gyp, gzp);
                    hn::Store(gxp, d, pair_gx + u * N);
                    hn::Store(gyp, d, pair_gy + u * N);
                    hn::Store(gzp, d, pair_gz + u * N);
                }
                for (int l = 0; l < 8; ++l) {
                    const std::int64_t c = static_cast<std::int64_t>(job.near_candidate[b + l]);
                    job.candidate_gx[c] -= pair_gx[l];
                    job.candidate_gy[c] -= pair_gy[l];
                    job.candidate_gz[c] -= pair_gz[l];
                }
            }
            job.gx[i] += gxi.total();
            job.gy[i] += gyi.total();
            job.gz[i] += gzi.total();
        }
        for (std::int64_t c = 0; c < count; ++c) {
            const std::int64_t site = static_cast<std::int64_t>(cs[c]);
            job.gx[site] += job.candidate_gx[c];
            job.gy[site] += job.candidate_gy[c];
            job.gz[site] += job.candidate_gz[c];
        }
    }
    job.energy += energy.total();
    strain.add_to(job.w);
}

// The eight sums over the sites of the products of the x-y phase products (cc, cs, sc, ss:
// cosine or sine of x, then of y) with the cosine and sine of the z phase, in the order ccc,
// ccs, csc, css, scc, scs, ssc, sss, for kColumns z columns at once (sharing the loads of the
// x-y products). `kProducts` x-y products per pass over the sites keep the partial sums in
// registers on narrow targets.
template <std::size_t kProducts, std::size_t kColumns>
void phase_sums(const double* const xy[4], const double* const zc[kColumns], const double* const zs[kColumns],
                std::int64_t stride, double* const out[kColumns]) {
    const D d;
    for (std::size_t first = 0; first < 4; first += kProducts) {
        Partial4 with_cos[kColumns][kProducts], with_sin[kColumns][kProducts];
        for (std::int64_t i = 0; i < stride; i += 8) {
            HWY_UNROLL(8)
            for (std::size_t u = 0; u < U; ++u) {
                const std::int64_t e = i + static_cast<std::int64_t>(u * N);
                V v[kProducts];
                HWY_UNROLL(8)
                for (std::size_t a = 0; a < kProducts; ++a) v[a] = hn::LoadU(d, xy[first + a] + e);
                HWY_UNROLL(8)
                for (std::size_t z = 0; z < kColumns; ++z) {
                    const V c = hn::LoadU(d, zc[z] + e), s = hn::LoadU(d, zs[z] + e);
                    HWY_UNROLL(8)
                    for (std::size_t a = 0; a < kProducts; ++a) {
                        with_cos[z][a].add(u, hn::Mul(v[a], c));
                        with_sin[z][a].add(u, hn::Mul(v[a], s));
                    }
                }
            }
        }
        HWY_UNROLL(8)
        for (std::size_t z = 0; z < kColumns; ++z) HWY_UNROLL(8)
        for (std::size_t a = 0; a < kProducts; ++a) {
            out[z][2 * (first + a)] = with_cos[z][a].total();
            out[z][2 * (first + a) + 1] = with_sin[z][a].total();
        }
    }
}

// Gradient of one (l, |m|) row: for each sign of m, T = sum over the row of conj(z) a + z b and
// T' the same for the z component; site i then gains 2f k Im(conj(e^{ik.r_i}) S) summed over
// the row as Im(conj(xy_i) T) along x and y and Im(conj(xy_i) T') along z. With m = 0 only the
// plus sign is visited (its minus weights are zero).
template <bool kBothSigns>
void row_gradient(const ReciprocalJob& job, std::int64_t rows, double kx, double ky) {
    const D d;
    const V v_kx = hn::Set(d, kx), v_ky = hn::Set(d, ky);
    const std::int64_t stride = job.stride;
    for (std::int64_t i = 0; i < stride; i += static_cast<std::int64_t>(N)) {
        V t0 = hn::Zero(d), t1 = t0, t2 = t0, t3 = t0, u0 = t0, u1 = t0, u2 = t0, u3 = t0;
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t column = job.row_columns[r];
            const V zc = hn::LoadU(d, job.z_re + column * stride + i),
                    zs = hn::LoadU(d, job.z_im + column * stride + i);
            // Broadcast from single values: one short load each, where whole vectors would
            // saturate the loads of the widest targets.
            const double* wt = job.weights + r * 16;
            auto w = [&](int k) { return hn::Set(d, wt[k]); };
            t0 = hn::Add(t0, hn::Add(hn::Mul(zc, w(0)), hn::Mul(zs, w(1))));
            t1 = hn::Add(t1, hn::Sub(hn::Mul(zc, w(2)), hn::Mul(zs, w(3))));
            t2 = hn::Add(t2, hn::Add(hn::Mul(zc, w(4)), hn::Mul(zs, w(5))));
            t3 = hn::Add(t3, hn::Sub(hn::Mul(zc, w(6)), hn::Mul(zs, w(7))));
            if constexpr (kBothSigns) {
                u0 = hn::Add(u0, hn::Add(hn::Mul(zc, w(8)), hn::Mul(zs, w(9))));
                u1 = hn::Add(u1, hn::Sub(hn::Mul(zc, w(10)), hn::Mul(zs, w(11))));
                u2 = hn::Add(u2, hn::Add(hn::Mul(zc, w(12)), hn::Mul(zs, w(13))));
                u3 = hn::Add(u3, hn::Sub(hn::Mul(zc, w(14)), hn::Mul(zs, w(15))));
            }
        }
        const V c1 = hn::LoadU(d, job.cc + i), c2 = hn::LoadU(d, job.cs + i), c3 = hn::LoadU(d, job.sc + i),
                c4 = hn::LoadU(d, job.ss + i);
        // xy for +m and -m: (cc -+ ss) + i (sc +- cs).
        const V plus_re = hn::Sub(c1, c4), plus_im = hn::Add(c3, c2);
        const V minus_re = hn::Add(c1, c4), minus_im = hn::Sub(c3, c2);
        const V along_xy_plus = hn::Sub(hn::Mul(plus_re, t1), hn::Mul(plus_im, t0));
        const V along_z_plus = hn::Sub(hn::Mul(plus_re, t3), hn::Mul(plus_im, t2));
        // With one sign the minus terms are exact zeros, as the zero weights would give them.
        const V along_xy_minus = hn::Sub(hn::Mul(minus_re, u1), hn::Mul(minus_im, u0));
        const V along_z_minus = hn::Sub(hn::Mul(minus_re, u3), hn::Mul(minus_im, u2));
        hn::StoreU(hn::Add(hn::LoadU(d, job.gx + i), hn::Mul(v_kx, hn::Add(along_xy_plus, along_xy_minus))), d,
                   job.gx + i);
        hn::StoreU(hn::Add(hn::LoadU(d, job.gy + i), hn::Mul(v_ky, hn::Sub(along_xy_plus, along_xy_minus))), d,
                   job.gy + i);
        hn::StoreU(hn::Add(hn::LoadU(d, job.gz + i), hn::Add(along_z_plus, along_z_minus)), d, job.gz + i);
    }
}

void ReciprocalSum(ReciprocalJob& job) {
    const D d;
    constexpr double two_pi = 2.0 * std::numbers::pi;  // 6.283185307179586
    constexpr double quarter = 0.25;                   // 1/(4 alpha^2) = 0.25/alpha^2
    // Partial sums for two x-y products per pass on 128-bit vectors, four on wider ones.
    constexpr std::size_t products = N >= 4 ? 4 : (N >= 2 ? 2 : 1);
    constexpr bool two_columns = N >= 8;
    const std::int64_t stride = job.stride;
    const double volume = job.box[0] * job.box[1] * job.box[2];
    const double alpha_squared = job.alpha * job.alpha;

    double sum = 0.0;
    Mat3 w{};
    double prefactor = two_pi / volume;  // the l = 0 plane is visited with both signs of m and p
    for (std::int64_t l = 0; l < job.columns[0]; ++l) {
        if (l == 1) prefactor = 2.0 * prefactor;  // l > 0 stands for l and -l
        const double kx = two_pi * static_cast<double>(l) / job.box[0];
        const double* cx = job.x_re + l * stride;
        const double* sx = job.x_im + l * stride;
        for (std::int64_t m = 0; m < job.columns[1]; ++m) {
            const double ky = two_pi * static_cast<double>(m) / job.box[1];
            std::int64_t rows = 0;
            for (std::int64_t p = 0; p < job.columns[2]; ++p) {
                const double kz = two_pi * static_cast<double>(p) / job.box[2];
                const double k2 = kz * kz + ky * ky + kx * kx;
                if (k2 != 0.0 && k2 < job.k_cutoff_squared) job.row_columns[rows++] = p;
            }
            if (rows == 0) continue;
            const double* cy = job.y_re + m * stride;
            const double* sy = job.y_im + m * stride;
            for (std::int64_t i = 0; i < stride; i += static_cast<std::int64_t>(N)) {
                const V vcx = hn::LoadU(d, cx + i), vsx = hn::LoadU(d, sx + i), vcy = hn::LoadU(d, cy + i),
                        vsy = hn::LoadU(d, sy + i);
                hn::StoreU(hn::Mul(vcx, vcy), d, job.cc + i);
                hn::StoreU(hn::Mul(vcx, vsy), d, job.cs + i);
                hn::StoreU(hn::Mul(vsx, vcy), d, job.sc + i);
                hn::StoreU(hn::Mul(vsx, vsy), d, job.ss + i);
            }
            const double* const xy[4] = {job.cc, job.cs, job.sc, job.ss};
            // The eight sums of every vector of the row, two z columns at a time on the widest
            // targets; every sign combination (m, p), (-m, p), (m, -p), (-m, -p) follows from them.
            double* const sums = job.weights + 16 * job.columns[2];
            std::int64_t r = 0;
            if constexpr (two_columns)
                for (; r + 1 < rows; r += 2) {
                    const std::int64_t p0 = job.row_columns[r], p1 = job.row_columns[r + 1];
                    const double* const zc[2] = {job.z_re + p0 * stride, job.z_re + p1 * stride};
                    const double* const zs[2] = {job.z_im + p0 * stride, job.z_im + p1 * stride};
                    double* const out[2] = {sums + 8 * r, sums + 8 * (r + 1)};
                    phase_sums<products, 2>(xy, zc, zs, stride, out);
                }
            for (; r < rows; ++r) {
                const std::int64_t p = job.row_columns[r];
                const double* const zc[1] = {job.z_re + p * stride};
                const double* const zs[1] = {job.z_im + p * stride};
                double* const out[1] = {sums + 8 * r};
                phase_sums<products, 1>(xy, zc, zs, stride, out);
            }

            for (std::int64_t r = 0; r < rows; ++r) {
                const std::int64_t p = job.row_columns[r];
                const double kz = two_pi * static_cast<double>(p) / job.box[2];
                const double k2 = kz * kz + ky * ky + kx * kx;
                const double* s = sums + 8 * r;
                const double s_ccc = s[0], s_ccs = s[1], s_csc = s[2], s_css = s[3], s_scc = s[4], s_scs = s[5],
                             s_ssc = s[6], s_sss = s[7];

                const double f = (prefactor / k2) * std::exp(-quarter * k2 / alpha_squared);
                const double strain = 1.0 / k2 + quarter / alpha_squared;
                double weight[2][8] = {};
                const double signs[2] = {1.0, -1.0};
                for (int im = 0; im < (m == 0 ? 1 : 2); ++im) {
                    // 2f S for +p (a) and -p (b), none for -p when p = 0.
                    double a_re = 0, a_im = 0, b_re = 0, b_im = 0;
                    for (int ip = 0; ip < (p == 0 ? 1 : 2); ++ip) {
                        const double sm = signs[im], sp = signs[ip], smp = sm * sp;
                        const double re_s = s_ccc - smp * s_css - sm * s_ssc - sp * s_scs;
                        const double im_s = s_scc - smp * s_sss + sm * s_csc + sp * s_ccs;
                        const double e_k = f * (re_s * re_s + im_s * im_s);
                        sum += e_k;
                        const double k[3] = {kx, sm * ky, sp * kz};
                        for (int a = 0; a < 3; ++a)
                            for (int b = 0; b < 3; ++b)
                                w[a][b] += e_k * (2.0 * k[a] * k[b] * strain - (a == b ? 1.0 : 0.0));
                        (ip == 0 ? a_re : b_re) = 2.0 * f * re_s;
                        (ip == 0 ? a_im : b_im) = 2.0 * f * im_s;
                    }
                    // conj(z) a + z b (gradient along x and y) and kz (conj(z) a - z b) (along z),
                    // as weights of the cosine and sine of the z phase.
                    double* wt = weight[im];
                    wt[0] = a_re + b_re;
                    wt[1] = a_im - b_im;
                    wt[2] = a_im + b_im;
                    wt[3] = a_re - b_re;
                    wt[4] = kz * (a_re - b_re);
                    wt[5] = kz * (a_im + b_im);
                    wt[6] = kz * (a_im - b_im);
                    wt[7] = kz * (a_re + b_re);
                }
                double* out = job.weights + r * 16;
                for (int k = 0; k < 16; ++k) out[k] = weight[k / 8][k % 8];
            }
            if (m == 0)
                row_gradient<false>(job, rows, kx, ky);
            else
                row_gradient<true>(job, rows, kx, ky);
        }
    }
    job.energy += sum;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) job.w[a][b] += w[a][b];
}

// Oxygen-oxygen Lennard-Jones term (bohr, hartree).
constexpr double lj_sigma_squared = 35.634452691599996;
constexpr double lj_cutoff_squared = 289.25625102614634;  // (9 angstrom)^2

void OxygenPairs(OxygenPairJob& job) {
    const D d;
    const V length[3] = {hn::Set(d, job.box[0]), hn::Set(d, job.box[1]), hn::Set(d, job.box[2])};
    const V half[3] = {hn::Set(d, 0.5 * job.box[0]), hn::Set(d, 0.5 * job.box[1]), hn::Set(d, 0.5 * job.box[2])};
    const V cutoff2 = hn::Set(d, lj_cutoff_squared), band = hn::Set(d, lj_cutoff_squared * 1e-9);
    const V sigma2 = hn::Set(d, lj_sigma_squared), one = hn::Set(d, 1.0), half_one = hn::Set(d, 0.5);
    const bool shifted = job.shift_count > 1;

    Partial4 sum;
    Strain8 strain;
    // Pairs within rounding of the cut-off, summed one by one in pair order.
    double edge_sum = 0.0;
    Mat3 edge_w{};
    auto exact_pair = [&](std::int64_t i, std::int64_t j, const double* shift) {
        double s[3];
        s[0] = minimum_image_half_away(job.raw_x[j] - job.raw_x[i], job.box[0]) + shift[0];
        s[1] = minimum_image_half_away(job.raw_y[j] - job.raw_y[i], job.box[1]) + shift[1];
        s[2] = minimum_image_half_away(job.raw_z[j] - job.raw_z[i], job.box[2]) + shift[2];
        const double r2 = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
        if (!(r2 < lj_cutoff_squared)) return;
        const double s2 = lj_sigma_squared / r2;
        const double x = s2 * s2 * s2;
        edge_sum += (x - 1.0) * x;
        const double f = (x - 0.5) * x / r2;
        double* g[3] = {job.gx, job.gy, job.gz};
        for (int a = 0; a < 3; ++a) {
            g[a][j] -= f * s[a];
            g[a][i] += f * s[a];
        }
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) edge_w[a][b] -= s[a] * f * s[b];
    };

    for (std::int64_t i = 0; i < job.oxygens; ++i) {
        const V ri[3] = {hn::Set(d, job.x[i]), hn::Set(d, job.y[i]), hn::Set(d, job.z[i])};
        Partial4 gxi, gyi, gzi;
        for (std::int64_t r = job.run_start[i]; r < job.run_start[i + 1]; ++r) {
            const std::int64_t begin = job.runs[2 * r], end = job.runs[2 * r + 1];
            for (std::int64_t j0 = begin; j0 < end; j0 += 8) {
                V near[3][U];
                HWY_UNROLL(8)
                for (std::size_t u = 0; u < U; ++u) {
                    const std::int64_t j = j0 + static_cast<std::int64_t>(u * N);
                    near[0][u] =
                        minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d, job.x + j), ri[0]), length[0], half[0]);
                    near[1][u] =
                        minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d, job.y + j), ri[1]), length[1], half[1]);
                    near[2][u] =
                        minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d, job.z + j), ri[2]), length[2], half[2]);
                }
                for (std::int64_t image = 0; image < job.shift_count; ++image) {
                    const double* shift = job.shifts + 3 * image;
                    HWY_ALIGN double pair_gx[8], pair_gy[8], pair_gz[8];
                    bool any = false;
                    HWY_UNROLL(8)
                    for (std::size_t u = 0; u < U; ++u) {
                        const std::int64_t j = j0 + static_cast<std::int64_t>(u * N);
                        V dx = near[0][u], dy = near[1][u], dz = near[2][u];
                        if (shifted) {
                            dx = hn::Add(dx, hn::Set(d, shift[0]));
                            dy = hn::Add(dy, hn::Set(d, shift[1]));
                            dz = hn::Add(dz, hn::Set(d, shift[2]));
                        }
                        const V r2 = hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
                        const auto valid = lanes_before(j, end);
                        auto inside = hn::And(valid, hn::Lt(r2, cutoff2));
                        const auto edge = hn::And(valid, hn::Le(hn::Abs(hn::Sub(r2, cutoff2)), band));
                        if (!hn::AllFalse(d, edge)) {
                            HWY_ALIGN double lane[8];
                            hn::Store(hn::IfThenElseZero(edge, one), d, lane);
                            for (std::size_t l = 0; l < N; ++l)
                                if (lane[l] != 0.0) exact_pair(i, j + static_cast<std::int64_t>(l), shift);
                            inside = hn::AndNot(edge, inside);
                        }
                        const V zero = hn::Zero(d);
                        if (hn::AllFalse(d, inside)) {
                            hn::Store(zero, d, pair_gx + u * N);
                            hn::Store(zero, d, pair_gy + u * N);
                            hn::Store(zero, d, pair_gz + u * N);
                            continue;
                        }
                        any = true;
                        dx = hn::IfThenElseZero(inside, dx);
                        dy = hn::IfThenElseZero(inside, dy);
                        dz = hn::IfThenElseZero(inside, dz);
                        const V s2 = hn::Div(sigma2, r2);
                        const V x = hn::Mul(hn::Mul(s2, s2), s2);
                        sum.add(u, hn::IfThenElseZero(inside, hn::Mul(hn::Sub(x, one), x)));
                        const V f = hn::IfThenElseZero(inside, hn::Div(hn::Mul(hn::Sub(x, half_one), x), r2));
                        const V px = hn::Mul(f, dx), py = hn::Mul(f, dy), pz = hn::Mul(f, dz);
                        gxi.add(u, px);
                        gyi.add(u, py);
                        gzi.add(u, pz);
                        // W decreases by d f d: the pair's gradient with respect to oxygen j is -f d.
                        strain.add(u, dx, dy, dz, hn::Neg(px), hn::Neg(py), hn::Neg(pz));
                        hn::Store(px, d, pair_gx + u * N);
                        hn::Store(py, d, pair_gy + u * N);
                        hn::Store(pz, d, pair_gz + u * N);
                    }
                    if (!any) continue;
                    const std::int64_t last = end - j0 < 8 ? end - j0 : 8;
                    for (std::int64_t l = 0; l < last; ++l) {
                        job.gx[j0 + l] -= pair_gx[l];
                        job.gy[j0 + l] -= pair_gy[l];
                        job.gz[j0 + l] -= pair_gz[l];
                    }
                }
            }
        }
        job.gx[i] += gxi.total();
        job.gy[i] += gyi.total();
        job.gz[i] += gzi.total();
    }
    job.sum += sum.total() + edge_sum;
    strain.add_to(job.w);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) job.w[a][b] += edge_w[a][b];
}

}  // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace water_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace water_kernels {
HWY_EXPORT(RealSpacePairs);
HWY_EXPORT(ReciprocalSum);
HWY_EXPORT(OxygenPairs);
}  // namespace water_kernels

void real_space_pairs(RealSpaceJob& job) { HWY_DYNAMIC_DISPATCH(water_kernels::RealSpacePairs)(job); }
void reciprocal_sum(ReciprocalJob& job) { HWY_DYNAMIC_DISPATCH(water_kernels::ReciprocalSum)(job); }
void oxygen_pairs(OxygenPairJob& job) { HWY_DYNAMIC_DISPATCH(water_kernels::OxygenPairs)(job); }
#endif  // HWY_ONCE
