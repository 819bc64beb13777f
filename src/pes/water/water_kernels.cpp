#include "pes/water/water_kernels.hpp"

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
#define HWY_TARGET_INCLUDE "pes/water/water_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace water_kernels {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// At most eight lanes: terms come in vectors of N lanes, and a block of eight terms fills whole
// vectors on every target.
using D = hn::CappedTag<double, 8>;
using V = hn::Vec<D>;
constexpr std::size_t N = hn::MaxLanes(D());
static_assert(8 % N == 0, "the lanes must divide eight");
// Vectors of at most four lanes hold the partial sums: P of them.
using D4 = hn::CappedTag<double, 4>;
using V4 = hn::Vec<D4>;
constexpr std::size_t P = 4 / hn::MaxLanes(D4());
// A pass over a sequence of terms takes every P-th vector: kStep terms apart.
constexpr std::size_t kStep = P * N;

// Adds a vector of terms to a partial-sum vector: the eight terms of the 512-bit target go to
// the four partial sums in two halves, the lower first.
template <typename Vector>
HWY_INLINE V4 accumulate(V4 sum, Vector term) {
#if HWY_TARGET != HWY_SCALAR  // one lane: no halves
    if constexpr (N == 8) {
        return hn::Add(hn::Add(sum, hn::LowerHalf(D4(), term)), hn::UpperHalf(D4(), term));
    } else
#endif
    {
        return hn::Add(sum, term);
    }
}

// Four partial sums whatever the vector width: term e of a sequence goes to partial e mod 4, in
// order. They sit in P vectors of at most four lanes, and vector k of a sequence (terms kN ..
// kN + N - 1) feeds partial-sum vector k mod P. A loop over a sequence makes P passes, pass p
// over the vectors that feed partial-sum vector p: each partial sum still takes its terms in
// order, while on the 128-bit targets (P = 2) a pass holds a single vector per sum, so that the
// partial sums of every quantity of a pair sum fit in the registers at once.
struct Partial4 {
    V4 v[P];
    Partial4() {
        HWY_UNROLL(8)
        for (std::size_t p = 0; p < P; ++p) v[p] = hn::Zero(D4());
    }
    // Adds vector k of a sequence.
    template <typename Vector>
    HWY_INLINE void add(std::size_t k, Vector term) {
        v[k % P] = accumulate(v[k % P], term);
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
    // What a pass updates: partial-sum vector p of each element.
    struct Part {
        V4 xx, xy, xz, yy, yz, zz;
        HWY_INLINE void add(V dx, V dy, V dz, V gx, V gy, V gz) {
            xx = accumulate(xx, hn::Mul(dx, gx));
            xy = accumulate(xy, hn::Mul(dx, gy));
            xz = accumulate(xz, hn::Mul(dx, gz));
            yy = accumulate(yy, hn::Mul(dy, gy));
            yz = accumulate(yz, hn::Mul(dy, gz));
            zz = accumulate(zz, hn::Mul(dz, gz));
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

// The squared length of the minimum image of a separation (dx, dy, dz) of two folded points
// (each |d| < L): per axis min(|d|, L - |d|), which is the magnitude of the minimum image above.
// From |d| = L/2 on, L - |d| is exact, as is the shift by L there; below, L - |d| rounds to at
// least L/2, so that |d| is the smaller. The same bits as squaring the minimum images, for fewer
// operations.
HWY_INLINE V squared_minimum_image(V dx, V dy, V dz, const V length[3]) {
    auto axis = [](V delta, V axis_length) {
        const V magnitude = hn::Abs(delta);
        const V nearest = hn::Min(magnitude, hn::Sub(axis_length, magnitude));
        return hn::Mul(nearest, nearest);
    };
    return hn::Add(hn::Add(axis(dx, length[0]), axis(dy, length[1])), axis(dz, length[2]));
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

// Appends the lanes that `mask` selects of each vector of `values` to the arrays `out`, from
// position `at` on, in lane order; returns how many. Each array needs room for N entries from
// `at`. On the targets of at most two lanes every lane is stored and the position advanced by
// its selection bit, without branches; wider ones pack the selected lanes with a permutation
// from a table (a compressing store to memory is slow on some processors, and the library's own
// table is rebuilt on the stack at every call).
template <std::size_t K>
HWY_INLINE std::int64_t append_selected(hn::Mask<D> mask, const V (&values)[K], double* const (&out)[K],
                                        std::int64_t at) {
    std::uint8_t bits[8] = {};
    hn::StoreMaskBits(D(), mask, bits);
    if constexpr (N <= 2) {
        std::int64_t next = at;
        HWY_UNROLL(2)
        for (std::size_t l = 0; l < N; ++l) {
            HWY_UNROLL(8)
            for (std::size_t k = 0; k < K; ++k) out[k][next] = hn::ExtractLane(values[k], l);
            next += (bits[0] >> l) & 1;
        }
        return next - at;
    } else {
        const auto indices = hn::SetTableIndices(D(), compress_table.lanes[bits[0]]);
        HWY_UNROLL(8)
        for (std::size_t k = 0; k < K; ++k) hn::StoreU(hn::TableLookupLanes(values[k], indices), D(), out[k] + at);
        return std::popcount(static_cast<unsigned>(bits[0]));
    }
}

// Subtracts lane l of (gx, gy, gz) from the x, y and z of entry slot[l] (a whole number held as
// a double) of g, four doubles per entry, lane by lane. Vectors of two or four lanes are
// transposed into one vector per entry.
HWY_INLINE void subtract_at_slots(const double* slot, V gx, V gy, V gz, double* g) {
    const D d;
#if HWY_TARGET != HWY_SCALAR  // one lane: no interleaving
    if constexpr (N == 2) {
        const auto c0 = 4 * static_cast<std::int64_t>(slot[0]), c1 = 4 * static_cast<std::int64_t>(slot[1]);
        hn::StoreU(hn::Sub(hn::LoadU(d, g + c0), hn::InterleaveLower(d, gx, gy)), d, g + c0);
        g[c0 + 2] -= hn::GetLane(gz);
        hn::StoreU(hn::Sub(hn::LoadU(d, g + c1), hn::InterleaveUpper(d, gx, gy)), d, g + c1);
        g[c1 + 2] -= hn::ExtractLane(gz, 1);
    } else if constexpr (N == 4) {
        const V zero = hn::Zero(d);
        const V xy_even = hn::InterleaveLower(d, gx, gy), xy_odd = hn::InterleaveUpper(d, gx, gy);
        const V z_even = hn::InterleaveLower(d, gz, zero), z_odd = hn::InterleaveUpper(d, gz, zero);
        const V lane[4] = {hn::ConcatLowerLower(d, z_even, xy_even), hn::ConcatLowerLower(d, z_odd, xy_odd),
                           hn::ConcatUpperUpper(d, z_even, xy_even), hn::ConcatUpperUpper(d, z_odd, xy_odd)};
        HWY_UNROLL(4)
        for (std::size_t l = 0; l < 4; ++l) {
            double* const at = g + 4 * static_cast<std::int64_t>(slot[l]);
            hn::StoreU(hn::Sub(hn::LoadU(d, at), lane[l]), d, at);
        }
    } else
#endif
    {
        HWY_ALIGN double lx[N], ly[N], lz[N];
        hn::Store(gx, d, lx);
        hn::Store(gy, d, ly);
        hn::Store(gz, d, lz);
        HWY_UNROLL(8)
        for (std::size_t l = 0; l < N; ++l) {
            double* const at = g + 4 * static_cast<std::int64_t>(slot[l]);
            at[0] -= lx[l];
            at[1] -= ly[l];
            at[2] -= lz[l];
        }
    }
}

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
    constexpr auto n = static_cast<std::int64_t>(N);
    constexpr auto step = static_cast<std::int64_t>(kStep);

    // The arrays in locals: stores through them then cannot change the job's pointers, which
    // the compiler would otherwise read again after every store.
    const double* const x = job.x;
    const double* const y = job.y;
    const double* const z = job.z;
    const double* const q = job.q;
    const double* const first_x = job.first_x;
    const double* const first_y = job.first_y;
    const double* const first_z = job.first_z;
    const std::int64_t* const present = job.present;
    const std::int64_t* const run_start = job.run_start;
    const std::int64_t* const runs = job.runs;
    double* const partners = job.partners;
    double* const cx = job.candidate_x;
    double* const cy = job.candidate_y;
    double* const cz = job.candidate_z;
    double* const cq = job.candidate_q;
    double* const cs = job.candidate_site;
    double* const cg = job.candidate_g;
    double* const near_dx = job.near_dx;
    double* const near_dy = job.near_dy;
    double* const near_dz = job.near_dz;
    double* const near_r2 = job.near_r2;
    double* const near_q = job.near_q;
    double* const near_candidate = job.near_candidate;
    double* const g = job.g;

    // The candidates' gradients start cleared; each molecule clears those it used.
    for (std::int64_t e = 0; e < 4 * (3 * job.molecules + 1); e += static_cast<std::int64_t>(hn::MaxLanes(D4())))
        hn::StoreU(hn::Zero(D4()), D4(), cg + e);

    Partial4 energy;
    Strain8 strain;
    for (std::int64_t k = 0; k < job.molecules; ++k) {
        // Partner molecules: from the runs, those whose first site lies within the bound.
        std::int64_t partner_count = 0;
        const V first[3] = {hn::Set(d, first_x[k]), hn::Set(d, first_y[k]), hn::Set(d, first_z[k])};
        const bool compact = k < job.compact;
        for (std::int64_t r = run_start[k]; r < run_start[k + 1]; ++r) {
            const std::int64_t begin = runs[2 * r], end = runs[2 * r + 1];
            for (std::int64_t j = begin; j < end; j += n) {
                auto near = hn::FirstN(d, N);
                if (compact) {
                    const V r2 = squared_minimum_image(hn::Sub(first[0], hn::LoadU(d, first_x + j)),
                                                       hn::Sub(first[1], hn::LoadU(d, first_y + j)),
                                                       hn::Sub(first[2], hn::LoadU(d, first_z + j)), length);
                    near = hn::Lt(r2, bound2);
                }
                if (j + n > end) near = hn::And(near, lanes_before(j, end));
                const V index[1] = {hn::Iota(d, static_cast<double>(j))};
                double* const out[1] = {partners};
                partner_count += append_selected(near, index, out, partner_count);
            }
        }

        // The sites of the molecule, then those of its partners, three candidates per molecule
        // (copied four at a time: the fourth is the next molecule's first or a spare), then spare
        // uncharged sites far away.
        const std::int64_t count = 3 * (partner_count + 1);
        for (std::int64_t slot = 0; slot < count; slot += 3) {
            const std::int64_t site = 3 * (slot == 0 ? k : static_cast<std::int64_t>(partners[slot / 3 - 1]));
            HWY_UNROLL(4)
            for (std::size_t l = 0; l < 4; l += hn::MaxLanes(D4())) {
                const std::int64_t from = site + static_cast<std::int64_t>(l), to = slot + static_cast<std::int64_t>(l);
                hn::StoreU(hn::LoadU(D4(), x + from), D4(), cx + to);
                hn::StoreU(hn::LoadU(D4(), y + from), D4(), cy + to);
                hn::StoreU(hn::LoadU(D4(), z + from), D4(), cz + to);
                hn::StoreU(hn::LoadU(D4(), q + from), D4(), cq + to);
                hn::StoreU(hn::Iota(D4(), static_cast<double>(from)), D4(), cs + to);
            }
        }
        const std::int64_t own_sites = present[k];
        // A vector read from the last candidate on takes spare ones; candidate `count` also
        // receives the spare pairs of the lists below.
        for (std::int64_t c = count; c < count + 8; ++c) {
            cx[c] = cy[c] = cz[c] = far_away;  // beyond any cut-off, yet finite
            cq[c] = 0.0;
            cs[c] = padding_site;
        }
        const V own_end = hn::Set(d, static_cast<double>(own_sites));

        for (std::int64_t t = 0; t < own_sites; ++t) {
            const std::int64_t i = 3 * k + t;
            const V ri[3] = {hn::Set(d, x[i]), hn::Set(d, y[i]), hn::Set(d, z[i])};
            const V qi = hn::Set(d, q[i]);

            // The later candidates within r_c, packed in candidate order. Folding may move a
            // squared separation by a few units in the last place: a pair within rounding of r_c
            // takes its separation from the coordinates as given, which alone decide whether it
            // is summed.
            std::int64_t found = 0;
            for (std::int64_t c0 = t + 1; c0 < count; c0 += n) {
                V dx = minimum_image_folded_halves_flip(hn::Sub(ri[0], hn::LoadU(d, cx + c0)), length[0], half[0]);
                V dy = minimum_image_folded_halves_flip(hn::Sub(ri[1], hn::LoadU(d, cy + c0)), length[1], half[1]);
                V dz = minimum_image_folded_halves_flip(hn::Sub(ri[2], hn::LoadU(d, cz + c0)), length[2], half[2]);
                V r2 = hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
                // Most candidates lie beyond the band around r_c: on targets of more than two lanes
                // a vector of them ends here. Two lanes lie beyond together too often for the
                // branch to be foreseen; storing them costs less than a wrong guess.
                const auto below_band_top = hn::Le(r2, band_top);
                if (N > 2 && hn::AllFalse(d, below_band_top)) continue;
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
                const V values[6] = {dx, dy, dz, r2, hn::LoadU(d, cq + c0), hn::Iota(d, static_cast<double>(c0))};
                double* const out[6] = {near_dx, near_dy, near_dz, near_r2, near_q, near_candidate};
                found += append_selected(inside, values, out, found);
            }
            if (found == 0) continue;
            // Whole vectors: spare entries add nothing (no charge, unit distance) and land on a
            // spare candidate slot.
            const std::int64_t near_end = (found + n - 1) / n * n;
            for (std::int64_t e = found; e < near_end; ++e) {
                near_dx[e] = near_dy[e] = near_dz[e] = 0.0;
                near_r2[e] = 1.0;
                near_q[e] = 0.0;
                near_candidate[e] = static_cast<double>(count);
            }

            Partial4 gxi, gyi, gzi;
            HWY_UNROLL(1)
            for (std::size_t part = 0; part < P; ++part) {
                V4 e_sum = energy.v[part], x_sum = gxi.v[part], y_sum = gyi.v[part], z_sum = gzi.v[part];
                Strain8::Part w = strain.part(part);
                for (std::int64_t e = static_cast<std::int64_t>(part) * n; e < near_end; e += step) {
                    const V dx = hn::LoadU(d, near_dx + e), dy = hn::LoadU(d, near_dy + e),
                            dz = hn::LoadU(d, near_dz + e);
                    // One division gives both 1/r and t = p/(x + p) = p r / (r (x + p)).
                    const V r = hn::Sqrt(hn::LoadU(d, near_r2 + e));
                    const V ax = hn::Mul(alpha, r);
                    const V ax_p = hn::Add(ax, p);
                    const V inverse = hn::Div(one, hn::Mul(r, ax_p));
                    const V inverse_r = hn::Mul(ax_p, inverse);
                    const V tt = hn::Mul(hn::Mul(p, r), inverse);
                    const V gauss = exp_nonpositive(hn::Sub(zero, hn::Mul(ax, ax)));
                    const V qq = hn::Mul(qi, hn::LoadU(d, near_q + e));
                    // The molecule's own sites lead the candidates: for them erfc - 1 = -erf
                    // removes the whole Coulomb term.
                    const V excluded = hn::IfThenElseZero(hn::Lt(hn::LoadU(d, near_candidate + e), own_end), one);
                    V poly = hn::Add(a4, hn::Mul(tt, a5));
                    poly = hn::Add(a3, hn::Mul(tt, poly));
                    poly = hn::Add(a2, hn::Mul(tt, poly));
                    poly = hn::Add(a1, hn::Mul(tt, poly));
                    const V erfc = hn::Mul(hn::Mul(tt, poly), gauss);
                    const V term = hn::Mul(hn::Sub(erfc, excluded), inverse_r);
                    e_sum = accumulate(e_sum, hn::Mul(qq, term));
                    const V s = hn::Mul(hn::Mul(qq, hn::Sub(hn::Mul(minus_gauss_slope, gauss), term)),
                                        hn::Mul(inverse_r, inverse_r));
                    const V gxp = hn::Mul(s, dx), gyp = hn::Mul(s, dy), gzp = hn::Mul(s, dz);
                    x_sum = accumulate(x_sum, gxp);
                    y_sum = accumulate(y_sum, gyp);
                    z_sum = accumulate(z_sum, gzp);
                    w.add(dx, dy, dz, gxp, gyp, gzp);
                    subtract_at_slots(near_candidate + e, gxp, gyp, gzp, cg);
                }
                energy.v[part] = e_sum;
                gxi.v[part] = x_sum;
                gyi.v[part] = y_sum;
                gzi.v[part] = z_sum;
                strain.keep(part, w);
            }
            g[4 * i] += gxi.total();
            g[4 * i + 1] += gyi.total();
            g[4 * i + 2] += gzi.total();
        }
        // The candidates' gradients, twelve doubles per molecule (spares add zeros), each cleared
        // for the next molecule once taken. The spare candidate only ever takes exact zeros.
        for (std::int64_t slot = 0; slot < count; slot += 3) {
            double* const to = g + 12 * (slot == 0 ? k : static_cast<std::int64_t>(partners[slot / 3 - 1]));
            double* const from = cg + 4 * slot;
            HWY_UNROLL(12)
            for (std::size_t l = 0; l < 12; l += hn::MaxLanes(D4())) {
                hn::StoreU(hn::Add(hn::LoadU(D4(), to + l), hn::LoadU(D4(), from + l)), D4(), to + l);
                hn::StoreU(hn::Zero(D4()), D4(), from + l);
            }
        }
    }
    job.energy += energy.total();
    strain.add_to(job.w);
}

// The eight sums over the sites of the products of the x-y phase products (cc, cs, sc, ss:
// cosine or sine of x, then of y) with the cosine and sine of the z phase, in the order ccc,
// ccs, csc, css, scc, scs, ssc, sss, for kColumns z columns at once (sharing the loads of the
// x-y products). The passes of Partial4 go over the sites a chunk at a time, so that the second
// pass finds the chunk in the first-level cache.
template <std::size_t kColumns>
void phase_sums(const double* const xy[4], const double* const zc[kColumns], const double* const zs[kColumns],
                std::int64_t stride, double* const out[kColumns]) {
    const D d;
    constexpr std::int64_t chunk = 256;  // sites: 12 to 16 KiB of the tables
    Partial4 with_cos[kColumns][4], with_sin[kColumns][4];
    for (std::int64_t first = 0; first < stride; first += chunk) {
        const std::int64_t last = first + chunk < stride ? first + chunk : stride;
        HWY_UNROLL(1)
        for (std::size_t part = 0; part < P; ++part) {
            V4 c_sum[kColumns][4], s_sum[kColumns][4];
            HWY_UNROLL(8)
            for (std::size_t z = 0; z < kColumns; ++z) {
                HWY_UNROLL(8)
                for (std::size_t a = 0; a < 4; ++a) {
                    c_sum[z][a] = with_cos[z][a].v[part];
                    s_sum[z][a] = with_sin[z][a].v[part];
                }
            }
            for (std::int64_t i = first; i < last; i += 8) {
                HWY_UNROLL(2)
                for (std::size_t m = 0; m < 8 / kStep; ++m) {
                    const std::int64_t e = i + static_cast<std::int64_t>(part * N + m * kStep);
                    V v[4];
                    HWY_UNROLL(8)
                    for (std::size_t a = 0; a < 4; ++a) v[a] = hn::LoadU(d, xy[a] + e);
                    HWY_UNROLL(8)
                    for (std::size_t z = 0; z < kColumns; ++z) {
                        const V c = hn::LoadU(d, zc[z] + e), s = hn::LoadU(d, zs[z] + e);
                        HWY_UNROLL(8)
                        for (std::size_t a = 0; a < 4; ++a) {
                            c_sum[z][a] = accumulate(c_sum[z][a], hn::Mul(v[a], c));
                            s_sum[z][a] = accumulate(s_sum[z][a], hn::Mul(v[a], s));
                        }
                    }
                }
            }
            HWY_UNROLL(8)
            for (std::size_t z = 0; z < kColumns; ++z) {
                HWY_UNROLL(8)
                for (std::size_t a = 0; a < 4; ++a) {
                    with_cos[z][a].v[part] = c_sum[z][a];
                    with_sin[z][a].v[part] = s_sum[z][a];
                }
            }
        }
    }
    HWY_UNROLL(8)
    for (std::size_t z = 0; z < kColumns; ++z) {
        HWY_UNROLL(8)
        for (std::size_t a = 0; a < 4; ++a) {
            out[z][2 * a] = with_cos[z][a].total();
            out[z][2 * a + 1] = with_sin[z][a].total();
        }
    }
}

// Lanes per weight of the gradient pass. The 128-bit targets keep each weight as a whole
// vector, an operand of its multiplication straight from memory; wider ones broadcast single
// values (one short load each, where whole vectors would saturate their loads).
constexpr std::size_t kWeightLanes = N <= 2 ? N : 1;

// Gradient of one (l, |m|) row: for each sign of m, T = sum over the row of conj(z) a + z b and
// T' the same for the z component; site i then gains 2f k Im(conj(e^{ik.r_i}) S) summed over
// the row as Im(conj(xy_i) T) along x and y and Im(conj(xy_i) T') along z. With m = 0 only the
// plus sign is visited (its minus weights are zero). The 16 weights of row r start at
// weights + 16 r kWeightLanes, aligned.
template <bool kBothSigns>
void row_gradient(const ReciprocalJob& job, const double* weights, std::int64_t rows, double kx, double ky) {
    const D d;
    const V v_kx = hn::Set(d, kx), v_ky = hn::Set(d, ky);
    const std::int64_t stride = job.stride;
    const std::int64_t* const row_columns = job.row_columns;
    const double* const z_re = job.z_re;
    const double* const z_im = job.z_im;
    double* const gx = job.gx;
    double* const gy = job.gy;
    double* const gz = job.gz;
    for (std::int64_t i = 0; i < stride; i += static_cast<std::int64_t>(N)) {
        V t0 = hn::Zero(d), t1 = t0, t2 = t0, t3 = t0, u0 = t0, u1 = t0, u2 = t0, u3 = t0;
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t column = row_columns[r];
            const V zc = hn::LoadU(d, z_re + column * stride + i), zs = hn::LoadU(d, z_im + column * stride + i);
            const double* wt = weights + r * 16 * static_cast<std::int64_t>(kWeightLanes);
            auto w = [&](int k) {
                if constexpr (kWeightLanes == 1)
                    return hn::Set(d, wt[k]);
                else
                    return hn::Load(d, wt + k * static_cast<int>(kWeightLanes));
            };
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
        hn::StoreU(hn::Add(hn::LoadU(d, gx + i), hn::Mul(v_kx, hn::Add(along_xy_plus, along_xy_minus))), d, gx + i);
        hn::StoreU(hn::Add(hn::LoadU(d, gy + i), hn::Mul(v_ky, hn::Sub(along_xy_plus, along_xy_minus))), d, gy + i);
        hn::StoreU(hn::Add(hn::LoadU(d, gz + i), hn::Add(along_z_plus, along_z_minus)), d, gz + i);
    }
}

void ReciprocalSum(ReciprocalJob& job) {
    const D d;
    constexpr double two_pi = 2.0 * std::numbers::pi;  // 6.283185307179586
    constexpr double quarter = 0.25;                   // 1/(4 alpha^2) = 0.25/alpha^2
    constexpr bool two_columns = N >= 8;
    const std::int64_t stride = job.stride;
    // The row's weights from the first 64-byte boundary of the work array on, then its sums.
    const auto weights_at = (reinterpret_cast<std::uintptr_t>(job.weights) + 63) / 64 * 64;
    double* const weights = job.weights + (weights_at - reinterpret_cast<std::uintptr_t>(job.weights)) / sizeof(double);
    double* const sums = weights + 16 * static_cast<std::int64_t>(kWeightLanes) * job.columns[2];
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
            std::int64_t r = 0;
            if constexpr (two_columns)
                for (; r + 1 < rows; r += 2) {
                    const std::int64_t p0 = job.row_columns[r], p1 = job.row_columns[r + 1];
                    const double* const zc[2] = {job.z_re + p0 * stride, job.z_re + p1 * stride};
                    const double* const zs[2] = {job.z_im + p0 * stride, job.z_im + p1 * stride};
                    double* const out[2] = {sums + 8 * r, sums + 8 * (r + 1)};
                    phase_sums<2>(xy, zc, zs, stride, out);
                }
            for (; r < rows; ++r) {
                const std::int64_t p = job.row_columns[r];
                const double* const zc[1] = {job.z_re + p * stride};
                const double* const zs[1] = {job.z_im + p * stride};
                double* const out[1] = {sums + 8 * r};
                phase_sums<1>(xy, zc, zs, stride, out);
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
                double* out = weights + r * 16 * static_cast<std::int64_t>(kWeightLanes);
                for (std::size_t k = 0; k < 16 * kWeightLanes; ++k)
                    out[k] = weight[k / (8 * kWeightLanes)][k / kWeightLanes % 8];
            }
            if (m == 0)
                row_gradient<false>(job, weights, rows, kx, ky);
            else
                row_gradient<true>(job, weights, rows, kx, ky);
        }
    }
    job.energy += sum;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) job.w[a][b] += w[a][b];
}

// Oxygen-oxygen Lennard-Jones term (bohr, hartree).
constexpr double lj_sigma_squared = 35.634452691599996;
constexpr double lj_cutoff_squared = 289.25625102614634;  // (9 angstrom)^2

// The pairs with the minimum images alone (kShifted false) or with every periodic shift.
template <bool kShifted>
void oxygen_pairs_with(OxygenPairJob& job) {
    const D d;
    const V length[3] = {hn::Set(d, job.box[0]), hn::Set(d, job.box[1]), hn::Set(d, job.box[2])};
    const V half[3] = {hn::Set(d, 0.5 * job.box[0]), hn::Set(d, 0.5 * job.box[1]), hn::Set(d, 0.5 * job.box[2])};
    const V cutoff2 = hn::Set(d, lj_cutoff_squared), band = hn::Set(d, lj_cutoff_squared * 1e-9);
    const V sigma2 = hn::Set(d, lj_sigma_squared), one = hn::Set(d, 1.0), half_one = hn::Set(d, 0.5);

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

    const double* const x = job.x;
    const double* const y = job.y;
    const double* const z = job.z;
    const std::int64_t* const run_start = job.run_start;
    const std::int64_t* const runs = job.runs;
    double* const gx = job.gx;
    double* const gy = job.gy;
    double* const gz = job.gz;
    constexpr auto n = static_cast<std::int64_t>(N);
    constexpr std::size_t U = 8 / N;  // vectors per block of eight
    for (std::int64_t i = 0; i < job.oxygens; ++i) {
        const V ri[3] = {hn::Set(d, x[i]), hn::Set(d, y[i]), hn::Set(d, z[i])};
        Partial4 gxi, gyi, gzi;
        for (std::int64_t r = run_start[i]; r < run_start[i + 1]; ++r) {
            const std::int64_t begin = runs[2 * r], end = runs[2 * r + 1];
            for (std::int64_t j0 = begin; j0 < end; j0 += 8) {
                // Shifted images of the block take the minimum images computed once.
                [[maybe_unused]] V near[3][kShifted ? U : 1];
                if constexpr (kShifted) {
                    HWY_UNROLL(8)
                    for (std::size_t u = 0; u < U; ++u) {
                        const std::int64_t j = j0 + static_cast<std::int64_t>(u) * n;
                        near[0][u] =
                            minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d, x + j), ri[0]), length[0], half[0]);
                        near[1][u] =
                            minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d, y + j), ri[1]), length[1], half[1]);
                        near[2][u] =
                            minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d, z + j), ri[2]), length[2], half[2]);
                    }
                }
                for (std::int64_t image = 0; image < (kShifted ? job.shift_count : 1); ++image) {
                    const double* shift = job.shifts + 3 * image;
                    HWY_UNROLL(8)
                    for (std::size_t u = 0; u < U; ++u) {
                        const std::int64_t j = j0 + static_cast<std::int64_t>(u) * n;
                        if (j >= end) break;
                        V dx, dy, dz;
                        if constexpr (kShifted) {
                            dx = hn::Add(near[0][u], hn::Set(d, shift[0]));
                            dy = hn::Add(near[1][u], hn::Set(d, shift[1]));
                            dz = hn::Add(near[2][u], hn::Set(d, shift[2]));
                        } else {
                            dx = minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d, x + j), ri[0]), length[0],
                                                                  half[0]);
                            dy = minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d, y + j), ri[1]), length[1],
                                                                  half[1]);
                            dz = minimum_image_folded_halves_flip(hn::Sub(hn::LoadU(d, z + j), ri[2]), length[2],
                                                                  half[2]);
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
                        if (hn::AllFalse(d, inside)) continue;
                        dx = hn::IfThenElseZero(inside, dx);
                        dy = hn::IfThenElseZero(inside, dy);
                        dz = hn::IfThenElseZero(inside, dz);
                        const V s2 = hn::Div(sigma2, r2);
                        const V x6 = hn::Mul(hn::Mul(s2, s2), s2);
                        sum.add(u, hn::IfThenElseZero(inside, hn::Mul(hn::Sub(x6, one), x6)));
                        const V f = hn::IfThenElseZero(inside, hn::Div(hn::Mul(hn::Sub(x6, half_one), x6), r2));
                        const V px = hn::Mul(f, dx), py = hn::Mul(f, dy), pz = hn::Mul(f, dz);
                        gxi.add(u, px);
                        gyi.add(u, py);
                        gzi.add(u, pz);
                        // W decreases by d f d: the pair's gradient with respect to oxygen j is -f d.
                        strain.add(u, dx, dy, dz, hn::Neg(px), hn::Neg(py), hn::Neg(pz));
                        // The gradient goes to the later oxygens straight away: lanes outside the
                        // cut-off or the run take exact zeros, and the arrays have room for a
                        // whole vector after the last oxygen.
                        hn::StoreU(hn::Sub(hn::LoadU(d, gx + j), px), d, gx + j);
                        hn::StoreU(hn::Sub(hn::LoadU(d, gy + j), py), d, gy + j);
                        hn::StoreU(hn::Sub(hn::LoadU(d, gz + j), pz), d, gz + j);
                    }
                }
            }
        }
        gx[i] += gxi.total();
        gy[i] += gyi.total();
        gz[i] += gzi.total();
    }
    job.sum += sum.total() + edge_sum;
    strain.add_to(job.w);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) job.w[a][b] += edge_w[a][b];
}

void OxygenPairs(OxygenPairJob& job) {
    if (job.shift_count > 1)
        oxygen_pairs_with<true>(job);
    else
        oxygen_pairs_with<false>(job);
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
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace water_kernels;  // NOLINT(google-build-using-namespace)

void real_space_pairs(RealSpaceJob& job) { HWY_DYNAMIC_DISPATCH(RealSpacePairs)(job); }
void reciprocal_sum(ReciprocalJob& job) { HWY_DYNAMIC_DISPATCH(ReciprocalSum)(job); }
void oxygen_pairs(OxygenPairJob& job) { HWY_DYNAMIC_DISPATCH(OxygenPairs)(job); }
#endif  // HWY_ONCE
