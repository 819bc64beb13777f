// The real-space part of the q-TIP4P/F Ewald sum: every pair of sites within r_c, the
// erfc-screened Coulomb term with the pairs inside a molecule excluded, molecule by molecule
// over the partners that the cell grid offers. Compiled once per Highway target (this file
// includes itself through foreach_target.h).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "pes/water/water_kernels.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pes/water/real_space_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "pes/geometry/simd_compress-inl.h"
#include "pes/water/water_kernels-inl.h"

HWY_BEFORE_NAMESPACE();
namespace water_kernels {
namespace HWY_NAMESPACE {
namespace {

using simd_compress::HWY_NAMESPACE::CompressIndices;
using simd_compress::HWY_NAMESPACE::CompressWith;

// The squared length of the minimum image of a separation (dx, dy, dz) of two folded points
// (each |d| < L): per axis min(|d|, L - |d|), which is the magnitude of the minimum image of
// minimum_image_folded_halves_flip. From |d| = L/2 on, L - |d| is exact, as is the shift by L
// there; below, L - |d| rounds to at least L/2, so that |d| is the smaller. The same bits as
// squaring the minimum images, for fewer operations.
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

// Appends the lanes that `mask` selects of each vector of `values` to the arrays `out`, from
// position `at` on, in lane order; returns how many. Each array needs room for N entries from
// `at`. On the targets of at most two lanes every lane is stored and the position advanced by
// its selection bit, without branches; wider ones pack the selected lanes with one permutation
// for all the vectors (a compressing store to memory is slow on some processors).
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
        const auto indices = CompressIndices(D(), mask);
        HWY_UNROLL(8)
        for (std::size_t k = 0; k < K; ++k) hn::StoreU(CompressWith(values[k], indices), D(), out[k] + at);
        return std::popcount(static_cast<unsigned>(bits[0]));
    }
}

#if HWY_TARGET != HWY_SCALAR  // one lane: no interleaving
// Subtracts lane l of four-lane vectors (gx, gy, gz) from the x, y and z of entry slot[l] of g
// (four doubles per entry), transposed into one vector per entry.
template <class D4Tag, class V4>
HWY_INLINE void subtract_four_at_slots(D4Tag d, const double* slot, V4 gx, V4 gy, V4 gz, double* g) {
    const V4 zero = hn::Zero(d);
    const V4 xy_even = hn::InterleaveLower(d, gx, gy), xy_odd = hn::InterleaveUpper(d, gx, gy);
    const V4 z_even = hn::InterleaveLower(d, gz, zero), z_odd = hn::InterleaveUpper(d, gz, zero);
    const V4 lane[4] = {hn::ConcatLowerLower(d, z_even, xy_even), hn::ConcatLowerLower(d, z_odd, xy_odd),
                        hn::ConcatUpperUpper(d, z_even, xy_even), hn::ConcatUpperUpper(d, z_odd, xy_odd)};
    HWY_UNROLL(4)
    for (std::size_t l = 0; l < 4; ++l) {
        double* const at = g + 4 * static_cast<std::int64_t>(slot[l]);
        hn::StoreU(hn::Sub(hn::LoadU(d, at), lane[l]), d, at);
    }
}
#endif

// Subtracts lane l of (gx, gy, gz) from the x, y and z of entry slot[l] (a whole number held as
// a double) of g, four doubles per entry. Vectors of two or four lanes are transposed into one
// vector per entry, those of eight in two halves of four.
HWY_INLINE void subtract_at_slots(const double* slot, V gx, V gy, V gz, double* g) {
#if HWY_TARGET == HWY_SCALAR
    g[4 * static_cast<std::int64_t>(slot[0])] -= hn::GetLane(gx);
    g[4 * static_cast<std::int64_t>(slot[0]) + 1] -= hn::GetLane(gy);
    g[4 * static_cast<std::int64_t>(slot[0]) + 2] -= hn::GetLane(gz);
#elif HWY_MAX_BYTES >= 64
    const D4 d4;
    subtract_four_at_slots(d4, slot, hn::LowerHalf(d4, gx), hn::LowerHalf(d4, gy), hn::LowerHalf(d4, gz), g);
    subtract_four_at_slots(d4, slot + 4, hn::UpperHalf(d4, gx), hn::UpperHalf(d4, gy), hn::UpperHalf(d4, gz), g);
#else
    const D d;
    if constexpr (N == 2) {
        const auto c0 = 4 * static_cast<std::int64_t>(slot[0]), c1 = 4 * static_cast<std::int64_t>(slot[1]);
        hn::StoreU(hn::Sub(hn::LoadU(d, g + c0), hn::InterleaveLower(d, gx, gy)), d, g + c0);
        g[c0 + 2] -= hn::GetLane(gz);
        hn::StoreU(hn::Sub(hn::LoadU(d, g + c1), hn::InterleaveUpper(d, gx, gy)), d, g + c1);
        g[c1 + 2] -= hn::ExtractLane(gz, 1);
    } else {
        subtract_four_at_slots(d, slot, gx, gy, gz, g);
    }
#endif
}

// erfc(x) ~ t*(a1 + t*(a2 + t*(a3 + t*(a4 + t*a5))))*exp(-x^2), t = p/(x + p).
constexpr double erfc_p = 3.052586;
constexpr double erfc_a1 = 0.254829592;
constexpr double erfc_a2 = -0.284496736;
constexpr double erfc_a3 = 1.421413741;
constexpr double erfc_a4 = -1.453152027;
constexpr double erfc_a5 = 1.061405429;

constexpr double far_away = 1e300;  // beyond any cut-off, yet finite
constexpr auto n = static_cast<std::int64_t>(N);

// Folding may move a squared separation by a few units in the last place: the pairs of site i
// with the candidates in the lanes l where at_edge[l] is set (within rounding of r_c) take their
// separation from the coordinates as given, which alone decide whether they are summed. The
// lanes hold the separations, squared distance and 1 for a pair within r_c (else 0) of each
// candidate, whose storage sites are candidate_sites[l].
HWY_NOINLINE void separations_as_given(const RealSpaceWork& w, std::int64_t i, const double* candidate_sites,
                                       const double* at_edge, double (&lane)[5][8]) {
    const auto own = static_cast<std::size_t>(i);
    for (std::size_t l = 0; l < N; ++l) {
        if (at_edge[l] == 0.0) continue;
        const auto site = static_cast<std::size_t>(candidate_sites[l]);
        const double sx = minimum_image_half_away(w.raw.x[own] - w.raw.x[site], w.box[0]);
        const double sy = minimum_image_half_away(w.raw.y[own] - w.raw.y[site], w.box[1]);
        const double sz = minimum_image_half_away(w.raw.z[own] - w.raw.z[site], w.box[2]);
        lane[0][l] = sx;
        lane[1][l] = sy;
        lane[2][l] = sz;
        lane[3][l] = sx * sx + sy * sy + sz * sz;
        lane[4][l] = lane[3][l] < w.cutoff_squared ? 1.0 : 0.0;
    }
}

// One call of the real-space sum, molecule by molecule: its partners, their sites as
// candidates, and for each site of the molecule the later candidates within r_c and their pair
// terms. It holds the box, cut-off and splitting as vectors and the work arrays as plain
// pointers; a local object whose members the kernel's stores cannot change.
class RealSpacePass {
public:
    explicit RealSpacePass(RealSpaceWork& w)
        : w_(w),
          length_{hn::Set(d_, w.box[0]), hn::Set(d_, w.box[1]), hn::Set(d_, w.box[2])},
          half_{hn::Set(d_, 0.5 * w.box[0]), hn::Set(d_, 0.5 * w.box[1]), hn::Set(d_, 0.5 * w.box[2])},
          cutoff2_(hn::Set(d_, w.cutoff_squared)),
          // Squared distances within rounding of r_c^2 (a relative band of 1e-9).
          band_bottom_(hn::Set(d_, w.cutoff_squared - w.cutoff_squared * 1e-9)),
          band_top_(hn::Set(d_, w.cutoff_squared + w.cutoff_squared * 1e-9)),
          cutoff_(hn::Set(d_, std::sqrt(w.cutoff_squared))),
          alpha_(hn::Set(d_, w.alpha)),
          minus_alpha2_(hn::Set(d_, -(w.alpha * w.alpha))),
          zero_(hn::Zero(d_)),
          one_(hn::Set(d_, 1.0)),
          p_(hn::Set(d_, erfc_p)),
          a1_(hn::Set(d_, erfc_a1)),
          a2_(hn::Set(d_, erfc_a2)),
          a3_(hn::Set(d_, erfc_a3)),
          a4_(hn::Set(d_, erfc_a4)),
          a5_(hn::Set(d_, erfc_a5)),
          minus_gauss_slope_(hn::Set(d_, -(2.0 * w.alpha / sqrt_pi))),
          padding_site_(static_cast<double>(3 * w.molecules)),
          present_(w.present.data()),
          sites_(w.sites.view()),
          q_(w.charges.data()),
          centres_(w.centres.view()),
          radii_(w.radii.data()),
          run_start_(w.run_start.data()),
          runs_(w.runs.data()),
          partners_(w.partners.data()),
          candidates_(w.candidates.view()),
          cq_(w.candidate_charges.data()),
          cs_(w.candidate_sites.data()),
          near_(w.near.view()),
          near_r2_(w.near_r2.data()),
          near_q_(w.near_charges.data()),
          near_site_(w.near_sites.data()),
          near_inverse_r_(w.near_inverse_r.data()),
          near_t_(w.near_t.data()),
          near_gauss_(w.near_gauss.data()),
          g_(w.gradient.data()) {}

    // The pairs of molecule k with its own sites and with the later molecules of its runs: their
    // energy and W, the gradient of its sites, and that of its partners' sites.
    HWY_INLINE void molecule(std::int64_t k, Partial8& energy, Strain8& strain) const {
        const std::int64_t count = gather_candidates(k, gather_partners(k));
        const std::int64_t own_sites = present_[k];
        const V own_begin = hn::Set(d_, static_cast<double>(3 * k)),
                own_end = hn::Set(d_, static_cast<double>(3 * k + own_sites));
        for (std::int64_t t = 0; t < own_sites; ++t) {
            const std::int64_t i = 3 * k + t;
            const std::int64_t found = near_pairs(i, t + 1, count);
            if (found == 0) continue;
            add_pair_terms(i, pad_near_pairs(found), own_begin, own_end, energy, strain);
        }
    }

private:
    // Partner molecules of molecule k, packed into partners: from its runs, those whose sphere
    // comes within r_c of its own (every one for a loose molecule): the others hold no site within
    // r_c of its sites. Returns how many.
    HWY_INLINE std::int64_t gather_partners(std::int64_t k) const {
        std::int64_t partner_count = 0;
        const V centre[3] = {hn::Set(d_, centres_.x[k]), hn::Set(d_, centres_.y[k]), hn::Set(d_, centres_.z[k])};
        const V reach = hn::Add(cutoff_, hn::Set(d_, radii_[k]));
        // A relative margin far above the rounding of the centres and radii.
        const V margin = hn::Set(d_, 1.0 + 1e-9);
        const bool compact = k < w_.compact;
        for (std::int64_t r = run_start_[k]; r < run_start_[k + 1]; ++r) {
            const std::int64_t begin = runs_[2 * r], end = runs_[2 * r + 1];
            for (std::int64_t j = begin; j < end; j += n) {
                auto near = hn::FirstN(d_, N);
                if (compact) {
                    const V r2 = squared_minimum_image(hn::Sub(centre[0], hn::LoadU(d_, centres_.x + j)),
                                                       hn::Sub(centre[1], hn::LoadU(d_, centres_.y + j)),
                                                       hn::Sub(centre[2], hn::LoadU(d_, centres_.z + j)), length_);
                    const V apart = hn::Mul(hn::Add(reach, hn::LoadU(d_, radii_ + j)), margin);
                    near = hn::Lt(r2, hn::Mul(apart, apart));
                }
                if (j + n > end) near = hn::And(near, lanes_before(j, end));
                const V index[1] = {hn::Iota(d_, static_cast<double>(j))};
                double* const out[1] = {partners_};
                partner_count += append_selected(near, index, out, partner_count);
            }
        }
        return partner_count;
    }

    // The sites of molecule k, then those of its partners, three candidates per molecule (copied
    // four at a time: the fourth is the next molecule's first or a spare), then spare uncharged
    // sites far away. Returns the count of candidates.
    HWY_INLINE std::int64_t gather_candidates(std::int64_t k, std::int64_t partner_count) const {
        const std::int64_t count = 3 * (partner_count + 1);
        for (std::int64_t slot = 0; slot < count; slot += 3) {
            const std::int64_t site = 3 * (slot == 0 ? k : static_cast<std::int64_t>(partners_[slot / 3 - 1]));
            HWY_UNROLL(4)
            for (std::size_t l = 0; l < 4; l += hn::MaxLanes(D4())) {
                const std::int64_t from = site + static_cast<std::int64_t>(l), to = slot + static_cast<std::int64_t>(l);
                hn::StoreU(hn::LoadU(D4(), sites_.x + from), D4(), candidates_.x + to);
                hn::StoreU(hn::LoadU(D4(), sites_.y + from), D4(), candidates_.y + to);
                hn::StoreU(hn::LoadU(D4(), sites_.z + from), D4(), candidates_.z + to);
                hn::StoreU(hn::LoadU(D4(), q_ + from), D4(), cq_ + to);
                hn::StoreU(hn::Iota(D4(), static_cast<double>(from)), D4(), cs_ + to);
            }
        }
        // A vector read from the last candidate on takes spare ones; candidate `count` also
        // receives the spare pairs of the lists below.
        for (std::int64_t c = count; c < count + 8; ++c) {
            candidates_.x[c] = candidates_.y[c] = candidates_.z[c] = far_away;
            cq_[c] = 0.0;
            cs_[c] = padding_site_;
        }
        return count;
    }

    // The candidates from `first_candidate` on within r_c of site i, packed in candidate order
    // into the near lists (separation, squared distance, charge, storage site). Returns how many.
    HWY_INLINE std::int64_t near_pairs(std::int64_t i, std::int64_t first_candidate, std::int64_t count) const {
        // Local copies that the stores below cannot change, held in registers through the loop.
        const V ri[3] = {hn::Set(d_, sites_.x[i]), hn::Set(d_, sites_.y[i]), hn::Set(d_, sites_.z[i])};
        const V length[3] = {length_[0], length_[1], length_[2]}, half[3] = {half_[0], half_[1], half_[2]};
        const V cutoff2 = cutoff2_, band_bottom = band_bottom_, band_top = band_top_;
        const double *const cx = candidates_.x, *const cy = candidates_.y, *const cz = candidates_.z, *const cq = cq_,
                            *const cs = cs_;
        double* const out[6] = {near_.x, near_.y, near_.z, near_r2_, near_q_, near_site_};
        std::int64_t found = 0;
        for (std::int64_t c0 = first_candidate; c0 < count; c0 += n) {
            V dx = minimum_image_folded_halves_flip(hn::Sub(ri[0], hn::LoadU(d_, cx + c0)), length[0], half[0]);
            V dy = minimum_image_folded_halves_flip(hn::Sub(ri[1], hn::LoadU(d_, cy + c0)), length[1], half[1]);
            V dz = minimum_image_folded_halves_flip(hn::Sub(ri[2], hn::LoadU(d_, cz + c0)), length[2], half[2]);
            V r2 = hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
            // Most candidates lie beyond the band around r_c: on targets of more than two lanes
            // a vector of them ends here. Two lanes lie beyond together too often for the branch
            // to be foreseen; storing them costs less than a wrong guess.
            const auto below_band_top = hn::Le(r2, band_top);
            if (N > 2 && hn::AllFalse(d_, below_band_top)) continue;
            auto inside = hn::Lt(r2, cutoff2);  // spare candidates lie beyond the cut-off
            const auto edge = hn::And(below_band_top, hn::Ge(r2, band_bottom));
            if (!hn::AllFalse(d_, edge)) {
                HWY_ALIGN double lane[5][8];
                hn::Store(dx, d_, lane[0]);
                hn::Store(dy, d_, lane[1]);
                hn::Store(dz, d_, lane[2]);
                hn::Store(r2, d_, lane[3]);
                hn::Store(hn::IfThenElseZero(inside, one_), d_, lane[4]);
                HWY_ALIGN double at_edge[8];
                hn::Store(hn::IfThenElseZero(edge, one_), d_, at_edge);
                separations_as_given(w_, i, cs_ + c0, at_edge, lane);
                dx = hn::Load(d_, lane[0]);
                dy = hn::Load(d_, lane[1]);
                dz = hn::Load(d_, lane[2]);
                r2 = hn::Load(d_, lane[3]);
                inside = hn::Ne(hn::Load(d_, lane[4]), zero_);
            }
            const V values[6] = {dx, dy, dz, r2, hn::LoadU(d_, cq + c0), hn::LoadU(d_, cs + c0)};
            found += append_selected(inside, values, out, found);
        }
        return found;
    }

    // Whole vectors of near pairs: spare entries add nothing (no charge, unit distance) and land
    // on the spare storage site. Returns the end of the lists.
    HWY_INLINE std::int64_t pad_near_pairs(std::int64_t found) const {
        const std::int64_t near_end = (found + n - 1) / n * n;
        for (std::int64_t e = found; e < near_end; ++e) {
            near_.x[e] = near_.y[e] = near_.z[e] = 0.0;
            near_r2_[e] = 1.0;
            near_q_[e] = 0.0;
            near_site_[e] = padding_site_;
        }
        return near_end;
    }

    // The pair terms of site i with the near pairs before near_end, in steps: the distance
    // functions of each pair, its screened Coulomb term, then its gradient. Each step's loop is
    // short enough for the processor to overlap the long chains (square root, division) of
    // several vectors of pairs.
    HWY_INLINE void add_pair_terms(std::int64_t i, std::int64_t near_end, V own_begin, V own_end, Partial8& energy,
                                   Strain8& strain) const {
        distance_functions(near_end);
        screened_coulomb(i, near_end, own_begin, own_end, energy);
        pair_gradients(i, near_end, strain);
    }

    // For each near pair: 1/r, t = p/(alpha r + p) of the erfc approximation and the Gaussian
    // exp(-alpha^2 r^2). One division gives both 1/r and t = p r / (r (alpha r + p)).
    HWY_INLINE void distance_functions(std::int64_t near_end) const {
        const V one = one_, p = p_, alpha = alpha_, minus_alpha2 = minus_alpha2_;
        const double* const r2s = near_r2_;
        double *const inverse_rs = near_inverse_r_, *const ts = near_t_, *const gausses = near_gauss_;
        for (std::int64_t e = 0; e < near_end; e += n) {
            const V r2 = hn::LoadU(d_, r2s + e);
            const V r = hn::Sqrt(r2);
            const V ax_p = hn::Add(hn::Mul(alpha, r), p);
            const V inverse = hn::Div(one, hn::Mul(r, ax_p));
            hn::StoreU(hn::Mul(ax_p, inverse), d_, inverse_rs + e);
            hn::StoreU(hn::Mul(hn::Mul(p, r), inverse), d_, ts + e);
            hn::StoreU(exp_nonpositive(hn::Mul(minus_alpha2, r2)), d_, gausses + e);
        }
    }

    // q_i q_j (erfc(alpha r) - delta)/r, delta = 1 for the storage sites own_begin .. own_end - 1
    // (the molecule's own sites), into the energy; the gradient's factor s = dE/dr / r of each
    // pair in place of its squared distance.
    HWY_INLINE void screened_coulomb(std::int64_t i, std::int64_t near_end, V own_begin, V own_end,
                                     Partial8& energy) const {
        const V one = one_, a1 = a1_, a2 = a2_, a3 = a3_, a4 = a4_, a5 = a5_, slope = minus_gauss_slope_;
        const V qi = hn::Set(d_, q_[i]);
        const double *const inverse_rs = near_inverse_r_, *const ts = near_t_, *const gausses = near_gauss_,
                            *const qs = near_q_, *const sites = near_site_;
        double* const ss = near_r2_;
        Partial8 sum = energy;
        for (std::int64_t e = 0; e < near_end; e += n) {
            const V inverse_r = hn::LoadU(d_, inverse_rs + e);
            const V tt = hn::LoadU(d_, ts + e);
            const V gauss = hn::LoadU(d_, gausses + e);
            const V qq = hn::Mul(qi, hn::LoadU(d_, qs + e));
            // For the molecule's own sites erfc - 1 = -erf removes the whole Coulomb term.
            const V site = hn::LoadU(d_, sites + e);
            const V excluded = hn::IfThenElseZero(hn::And(hn::Ge(site, own_begin), hn::Lt(site, own_end)), one);
            V poly = hn::Add(a4, hn::Mul(tt, a5));
            poly = hn::Add(a3, hn::Mul(tt, poly));
            poly = hn::Add(a2, hn::Mul(tt, poly));
            poly = hn::Add(a1, hn::Mul(tt, poly));
            const V erfc = hn::Mul(hn::Mul(tt, poly), gauss);
            const V term = hn::Mul(hn::Sub(erfc, excluded), inverse_r);
            sum.add(static_cast<std::size_t>(e / n), hn::Mul(qq, term));
            const V s = hn::Mul(hn::Mul(qq, hn::Sub(hn::Mul(slope, gauss), term)), hn::Mul(inverse_r, inverse_r));
            hn::StoreU(s, d_, ss + e);
        }
        energy = sum;
    }

    // The gradient s d of each near pair of site i (s in place of the squared distance) into
    // both sites, and d g into W.
    HWY_INLINE void pair_gradients(std::int64_t i, std::int64_t near_end, Strain8& strain) const {
        constexpr auto step = static_cast<std::int64_t>(kStep);
        const ColumnsView near = near_;
        const double *const ss = near_r2_, *const sites = near_site_;
        double* const g = g_;
        Partial8 gxi, gyi, gzi;
        HWY_UNROLL(1)
        for (std::size_t part = 0; part < P; ++part) {
            V x_sum = gxi.v[part], y_sum = gyi.v[part], z_sum = gzi.v[part];
            Strain8::Part w = strain.part(part);
            for (std::int64_t e = static_cast<std::int64_t>(part) * n; e < near_end; e += step) {
                const V dx = hn::LoadU(d_, near.x + e), dy = hn::LoadU(d_, near.y + e), dz = hn::LoadU(d_, near.z + e);
                const V s = hn::LoadU(d_, ss + e);
                const V gxp = hn::Mul(s, dx), gyp = hn::Mul(s, dy), gzp = hn::Mul(s, dz);
                x_sum = hn::Add(x_sum, gxp);
                y_sum = hn::Add(y_sum, gyp);
                z_sum = hn::Add(z_sum, gzp);
                w.add(dx, dy, dz, gxp, gyp, gzp);
                subtract_at_slots(sites + e, gxp, gyp, gzp, g);
            }
            gxi.v[part] = x_sum;
            gyi.v[part] = y_sum;
            gzi.v[part] = z_sum;
            strain.keep(part, w);
        }
        g_[4 * i] += gxi.total();
        g_[4 * i + 1] += gyi.total();
        g_[4 * i + 2] += gzi.total();
    }

    const D d_;
    const RealSpaceWork& w_;
    const V length_[3], half_[3];
    const V cutoff2_, band_bottom_, band_top_, cutoff_, alpha_, minus_alpha2_;
    const V zero_, one_, p_, a1_, a2_, a3_, a4_, a5_, minus_gauss_slope_;
    const double padding_site_;
    const std::int64_t* const present_;
    const ColumnsView sites_;
    const double* const q_;
    const ColumnsView centres_;
    const double* const radii_;
    const std::int64_t *const run_start_, *const runs_;
    double* const partners_;
    const ColumnsView candidates_;
    double *const cq_, *const cs_;
    const ColumnsView near_;
    double *const near_r2_, *const near_q_, *const near_site_;
    double *const near_inverse_r_, *const near_t_, *const near_gauss_;
    double* const g_;
};

SumAndStrain RealSpacePairs(RealSpaceWork& work) {
    const RealSpacePass pass(work);
    Partial8 energy;
    Strain8 strain;
    for (std::int64_t k = 0; k < work.molecules; ++k) pass.molecule(k, energy, strain);
    SumAndStrain out;
    out.sum += energy.total();
    strain.add_to(out.w);
    return out;
}

}  // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace water_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace water_kernels {
HWY_EXPORT(RealSpacePairs);
}  // namespace water_kernels
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace water_kernels;  // NOLINT(google-build-using-namespace)

SumAndStrain real_space_pairs(RealSpaceWork& work) { return HWY_DYNAMIC_DISPATCH(RealSpacePairs)(work); }

void RealSpaceWork::fit(std::int64_t molecule_count) {
    const std::int64_t sites_with_spare = 3 * molecule_count + 1;
    const std::int64_t room = 3 * molecule_count + 16;
    water_kernels::fit(present, molecule_count);
    sites.fit(sites_with_spare);
    raw.fit(sites_with_spare);
    water_kernels::fit(charges, sites_with_spare);
    centres.fit(molecule_count + 8);
    water_kernels::fit(radii, molecule_count + 8);
    water_kernels::fit(run_start, molecule_count + 1);
    water_kernels::fit(partners, molecule_count + 8);
    candidates.fit(room);
    near.fit(room);
    for (auto* v : {&candidate_charges, &candidate_sites, &near_r2, &near_charges, &near_sites, &near_inverse_r,
                    &near_t, &near_gauss})
        water_kernels::fit(*v, room);
    water_kernels::fit(gradient, 4 * sites_with_spare);
}
#endif  // HWY_ONCE
