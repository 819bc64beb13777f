#include "pes/ewald.hpp"

#include <emmintrin.h>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pes/cell_list.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr double sqrt_pi = 1.7724538509055159;
constexpr double quarter = 0.25;  // 1/(4 alpha^2) = 0.25/alpha^2

// erfc(x) ~ t*(a1 + t*(a2 + t*(a3 + t*(a4 + t*a5))))*exp(-x^2), t = p/(x + p)
// (Abramowitz and Stegun 7.1.26, t written with p = 1/0.3275911).
constexpr double erfc_p = 3.052586;
constexpr double erfc_a1 = 0.254829592;
constexpr double erfc_a2 = -0.284496736;
constexpr double erfc_a3 = 1.421413741;
constexpr double erfc_a4 = -1.453152027;
constexpr double erfc_a5 = 1.061405429;

using Index = std::int64_t;

std::size_t at(Index i) { return static_cast<std::size_t>(i); }

// n * columns doubles, refused before it can overflow.
Index table_size(Index n, Index columns) {
    if (static_cast<double>(n) * static_cast<double>(columns) > 4.0e18)
        rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
    return n * columns;
}

// exp(y) of two values y <= 0 of moderate size (the real-space sum needs -pi^2 <= y <= 0):
// y = k ln2 + r with |r| <= ln2/2, exp(r) from its Taylor series to degree 13 (truncated
// below 1e-17 relative), scaled by 2^k through the exponent bits. Agrees with the library
// exponential to a few units in the last place.
[[gnu::always_inline]] inline __m128d exp_lanes(__m128d y) {
    const __m128d shifter = _mm_set1_pd(6755399441055744.0);  // 1.5 * 2^52: adding it rounds to an integer
    const __m128d log2e = _mm_set1_pd(1.4426950408889634);
    const __m128d ln2_hi = _mm_set1_pd(6.93147180369123816490e-01);  // k * ln2_hi is exact
    const __m128d ln2_lo = _mm_set1_pd(1.90821492927058770002e-10);
    const __m128d shifted = _mm_add_pd(_mm_mul_pd(y, log2e), shifter);
    const __m128d k = _mm_sub_pd(shifted, shifter);
    const __m128d r = _mm_sub_pd(_mm_sub_pd(y, _mm_mul_pd(k, ln2_hi)), _mm_mul_pd(k, ln2_lo));
    // Powers of r and pairs of terms evaluated side by side (Estrin's scheme): a short chain
    // of dependent operations.
    auto c = [](double v) { return _mm_set1_pd(v); };
    auto mul = [](__m128d u, __m128d v) { return _mm_mul_pd(u, v); };
    auto add = [](__m128d u, __m128d v) { return _mm_add_pd(u, v); };
    const __m128d r2 = mul(r, r), r4 = mul(r2, r2), r8 = mul(r4, r4);
    const __m128d p01 = add(c(1.0), r), p23 = add(c(0.5), mul(r, c(1.0 / 6.0))),
                  p45 = add(c(1.0 / 24.0), mul(r, c(1.0 / 120.0))), p67 = add(c(1.0 / 720.0), mul(r, c(1.0 / 5040.0))),
                  p89 = add(c(1.0 / 40320.0), mul(r, c(1.0 / 362880.0))),
                  p1011 = add(c(1.0 / 3628800.0), mul(r, c(1.0 / 39916800.0))),
                  p1213 = add(c(1.0 / 479001600.0), mul(r, c(1.0 / 6227020800.0)));
    const __m128d p03 = add(p01, mul(r2, p23)), p47 = add(p45, mul(r2, p67)), p811 = add(p89, mul(r2, p1011));
    const __m128d p07 = add(p03, mul(r4, p47)), p813 = add(p811, mul(r4, p1213));
    const __m128d p = add(p07, mul(r8, p813));
    // The low bits of `shifted` hold k; moved into the exponent field they make 2^k.
    const __m128i two_to_k =
        _mm_add_epi64(_mm_slli_epi64(_mm_castpd_si128(shifted), 52), _mm_set1_epi64x(std::int64_t{1023} << 52));
    return _mm_mul_pd(p, _mm_castsi128_pd(two_to_k));
}

}  // namespace

EwaldParameters ewald_parameters(const Vec3& box, std::int64_t n_sites) {
    const double shortest = std::min({box[0], box[1], box[2]});
    const double longest = std::max({box[0], box[1], box[2]});
    EwaldParameters p;
    p.real_cutoff = shortest * std::min(0.5, 1.2 * std::pow(static_cast<double>(n_sites), -0.16666666666666666));
    p.alpha = pi / p.real_cutoff;
    p.kmax = std::trunc(longest * p.alpha);
    const double k_cutoff = p.alpha * two_pi;
    p.k_cutoff_squared = k_cutoff * k_cutoff;
    return p;
}

void check_box(const Vec3& box, std::string_view model) {
    for (double length : box) {
        if (std::isfinite(length) && length > 0.0) continue;
        std::string message(model);
        message += " needs positive, finite box lengths; the cell diagonal is";
        for (double l : box) message += " " + rt::format_real(l);
        rt::runtime_error(message);
    }
}

void ewald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges) {
    check_box(box, "The Ewald sum");
    energy = 0.0;
    for (auto& row : virial_sum) row.fill(0.0);
    const EwaldParameters p = ewald_parameters(box, static_cast<std::int64_t>(site_charges.size()));
    rwald_basic(box, site_positions, site_gradient, energy, virial_sum, site_charges, p.real_cutoff, p.alpha);
    kwald_nc(box, site_positions, site_gradient, energy, virial_sum, site_charges, p.alpha, p.k_cutoff_squared, p.kmax);
}

void rwald_basic(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient,
                 double& energy, Mat3& virial_sum, std::span<const double> site_charges, double real_cutoff,
                 double alpha) {
    const Index n = static_cast<Index>(site_charges.size());
    if (n < 2) return;
    const double cutoff_squared = real_cutoff * real_cutoff;
    const double two_alpha_over_sqrt_pi = 2.0 * alpha / sqrt_pi;

    const Index molecules = (n + 2) / 3;  // the last one may lack sites

    // Sites folded into the box. A pair's separation is the minimum image of the folded
    // coordinates: r_c is at most half the shortest box length, so a pair within r_c has one
    // nearest image.
    std::vector<double> folded;
    rt::allocate(folded, 3 * n);
    for (Index i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) folded[at(3 * i + a)] = fold_into_box(site_positions[at(3 * i + a)], box[at(a)]);

    // Molecules whose sites all lie within r_c of their first site (through the nearest image)
    // find their partners through cell lists on the first sites; the others (stretched, or with
    // coordinates that are not finite) take every molecule as a partner.
    std::vector<Index> compact, loose;
    compact.reserve(static_cast<std::size_t>(molecules));
    double widest = 0.0;
    for (Index m = 0; m < molecules; ++m) {
        bool finite = true;
        double reach2 = 0.0;
        for (Index i = 3 * m; i < std::min(3 * m + 3, n); ++i) {
            double r2 = 0.0;
            for (int a = 0; a < 3; ++a) {
                finite = finite && std::isfinite(folded[at(3 * i + a)]);
                const double d =
                    minimum_image_folded(folded[at(3 * i + a)] - folded[at(9 * m + a)], box[at(a)], 0.5 * box[at(a)]);
                r2 += d * d;
            }
            reach2 = std::max(reach2, r2);
        }
        if (finite && reach2 <= cutoff_squared) {
            compact.push_back(m);
            widest = std::max(widest, std::sqrt(reach2));
        } else {
            loose.push_back(m);
        }
    }
    const Index compact_count = static_cast<Index>(compact.size());
    // Two sites within r_c belong to molecules whose first sites lie within r_c plus twice the
    // widest extent (with a margin against rounding).
    const double bound = (real_cutoff + 2.0 * widest) * (1.0 + 1e-9);
    std::vector<double> firsts;
    rt::allocate(firsts, 3 * compact_count);
    for (Index k = 0; k < compact_count; ++k)
        for (int a = 0; a < 3; ++a) firsts[at(3 * k + a)] = folded[at(9 * compact[at(k)] + a)];
    CellList cells;
    // Two cells per cut-off: finer cells would fit the cut-off sphere more closely, but at
    // liquid densities the bookkeeping per molecule would then cost more than the pairs saved.
    cells.build(box, bound, 2, firsts);

    // Molecules in storage order: the compact ones in cell order, then the loose ones; site t
    // of the molecule at position k is site 3k + t of the site arrays. One padding site at the
    // end fills a spare lane; the first-site arrays have one padding molecule so that a run
    // can be read two at a time.
    std::vector<Index> original, present;
    rt::allocate(original, molecules);
    rt::allocate(present, molecules);
    for (Index k = 0; k < compact_count; ++k) original[at(k)] = compact[at(cells.order()[at(k)])];
    for (std::size_t k = 0; k < loose.size(); ++k) original[at(compact_count) + k] = loose[k];
    std::vector<double> x, y, z, q, gx, gy, gz, first_x, first_y, first_z;
    for (auto* v : {&x, &y, &z, &q, &gx, &gy, &gz}) rt::allocate(*v, 3 * molecules + 1);
    for (auto* v : {&first_x, &first_y, &first_z}) rt::allocate(*v, molecules + 1);
    for (Index k = 0; k < molecules; ++k) {
        const Index m = original[at(k)];
        present[at(k)] = std::min(n - 3 * m, Index{3});
        for (Index t = 0; t < present[at(k)]; ++t) {
            x[at(3 * k + t)] = folded[at(9 * m + 3 * t)];
            y[at(3 * k + t)] = folded[at(9 * m + 3 * t + 1)];
            z[at(3 * k + t)] = folded[at(9 * m + 3 * t + 2)];
            q[at(3 * k + t)] = site_charges[at(3 * m + t)];
        }
        first_x[at(k)] = x[at(3 * k)];
        first_y[at(k)] = y[at(3 * k)];
        first_z[at(k)] = z[at(3 * k)];
    }
    const Index padding_site = 3 * molecules;

    // The sites of one molecule and of its partner molecules, gathered; then, for each site of
    // the molecule, the later ones of them that lie within r_c, gathered before the costly part
    // of the sum. Both with room for a spare lane.
    const Index room = 3 * molecules + 2;
    std::vector<double> candidate_x, candidate_y, candidate_z;
    std::vector<Index> candidate_site, partners;
    for (auto* v : {&candidate_x, &candidate_y, &candidate_z}) rt::allocate(*v, room);
    rt::allocate(candidate_site, room);
    rt::allocate(partners, molecules + 2);
    std::vector<double> near_dx, near_dy, near_dz, near_r2, near_inverse_r, near_t, near_gauss;
    std::vector<Index> near_j;
    for (auto* v : {&near_dx, &near_dy, &near_dz, &near_r2, &near_inverse_r, &near_t, &near_gauss})
        rt::allocate(*v, room);
    rt::allocate(near_j, room);

    // Two pairs at a time in the lanes of SSE2 registers: the square root, the division and
    // the exponential of a pair dominate its cost. Each lane computes exactly what one pair on
    // its own would.
    const __m128d v_length[3] = {_mm_set1_pd(box[0]), _mm_set1_pd(box[1]), _mm_set1_pd(box[2])};
    const __m128d v_half[3] = {_mm_set1_pd(0.5 * box[0]), _mm_set1_pd(0.5 * box[1]), _mm_set1_pd(0.5 * box[2])};
    const __m128d v_cutoff_squared = _mm_set1_pd(cutoff_squared);
    const __m128d v_alpha = _mm_set1_pd(alpha);
    const __m128d v_p = _mm_set1_pd(erfc_p);
    const __m128d v_a1 = _mm_set1_pd(erfc_a1), v_a2 = _mm_set1_pd(erfc_a2), v_a3 = _mm_set1_pd(erfc_a3),
                  v_a4 = _mm_set1_pd(erfc_a4), v_a5 = _mm_set1_pd(erfc_a5);
    const __m128d v_minus_gauss_slope = _mm_set1_pd(-two_alpha_over_sqrt_pi);
    const __m128d v_zero = _mm_setzero_pd(), v_one = _mm_set1_pd(1.0);
    __m128d v_sum = v_zero;
    StrainLanes v_strain;

    // Separation d = r_s - r_t of two sites (storage indices) from their coordinates as given,
    // with the per-axis nearest-integer image; returns its squared length.
    auto separation_as_given = [&](Index s, Index t, double d[3]) {
        const Index given_s = 3 * original[at(s / 3)] + s % 3, given_t = 3 * original[at(t / 3)] + t % 3;
        for (int a = 0; a < 3; ++a)
            d[a] = minimum_image_axis(site_positions[at(3 * given_s + a)] - site_positions[at(3 * given_t + a)],
                                      box[at(a)]);
        return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    };
    const __m128d v_magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d v_cutoff_band = _mm_set1_pd(cutoff_squared * 1e-9);

    // Pairs of site i (storage index) with the candidates from position `begin` on.
    auto pair_site_with_candidates = [&](Index i, Index begin, Index end) {
        // Local pointers, accumulators and constants: the compiler keeps them in registers
        // across the stores into the lists instead of reloading them through the captures.
        double* const near_dx_ = near_dx.data();
        double* const near_dy_ = near_dy.data();
        double* const near_dz_ = near_dz.data();
        double* const near_r2_ = near_r2.data();
        double* const near_inverse_r_ = near_inverse_r.data();
        double* const near_t_ = near_t.data();
        double* const near_gauss_ = near_gauss.data();
        Index* const near_j_ = near_j.data();
        double* const gx_ = gx.data();
        double* const gy_ = gy.data();
        double* const gz_ = gz.data();
        const double* const q_ = q.data();
        const Index* const candidate_site_ = candidate_site.data();
        __m128d acc_sum = v_sum;
        StrainLanes strain = v_strain;
        const __m128d length[3] = {v_length[0], v_length[1], v_length[2]};
        const __m128d half[3] = {v_half[0], v_half[1], v_half[2]};
        const __m128d cutoff2 = v_cutoff_squared, alpha_ = v_alpha, p_ = v_p, a1 = v_a1, a2 = v_a2, a3 = v_a3,
                      a4 = v_a4, a5 = v_a5, minus_gauss_slope = v_minus_gauss_slope, magnitude = v_magnitude,
                      cutoff_band = v_cutoff_band;
        const __m128d v_ri[3] = {_mm_set1_pd(x[at(i)]), _mm_set1_pd(y[at(i)]), _mm_set1_pd(z[at(i)])};
        const double* coordinate[3] = {candidate_x.data(), candidate_y.data(), candidate_z.data()};

        // Separations and squared distances, two candidates at a time; the accepted ones are
        // appended without branching (each lane is written, then counted if it is in range).
        Index found = 0;
        for (Index j = begin; j < end; j += 2) {
            const __m128d dx =
                minimum_image_folded_lanes(_mm_sub_pd(v_ri[0], _mm_loadu_pd(coordinate[0] + j)), length[0], half[0]);
            const __m128d dy =
                minimum_image_folded_lanes(_mm_sub_pd(v_ri[1], _mm_loadu_pd(coordinate[1] + j)), length[1], half[1]);
            const __m128d dz =
                minimum_image_folded_lanes(_mm_sub_pd(v_ri[2], _mm_loadu_pd(coordinate[2] + j)), length[2], half[2]);
            const __m128d r2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz));
            const int valid = j + 1 < end ? 3 : 1;
            const int inside = _mm_movemask_pd(_mm_cmplt_pd(r2, cutoff2)) & valid;
            // Folding may move a squared separation by a few units in the last place: a pair
            // within rounding of r_c takes its separation from the coordinates as given, which
            // alone decide whether it is summed.
            const int edge =
                _mm_movemask_pd(_mm_cmple_pd(_mm_and_pd(_mm_sub_pd(r2, cutoff2), magnitude), cutoff_band)) & valid;
            if (edge != 0) {
                alignas(16) double lanes[4][2];
                _mm_store_pd(lanes[0], dx);
                _mm_store_pd(lanes[1], dy);
                _mm_store_pd(lanes[2], dz);
                _mm_store_pd(lanes[3], r2);
                for (int l = 0; l < 2; ++l) {
                    const Index site = candidate_site_[j + l];
                    double d[3] = {lanes[0][l], lanes[1][l], lanes[2][l]};
                    double d2 = lanes[3][l];
                    if ((edge >> l) & 1)
                        d2 = separation_as_given(i, site, d);
                    else if (!((inside >> l) & 1))
                        continue;
                    if (!(d2 < cutoff_squared)) continue;
                    near_dx_[found] = d[0];
                    near_dy_[found] = d[1];
                    near_dz_[found] = d[2];
                    near_r2_[found] = d2;
                    near_j_[found] = site;
                    ++found;
                }
                continue;
            }
            _mm_storel_pd(near_dx_ + found, dx);
            _mm_storel_pd(near_dy_ + found, dy);
            _mm_storel_pd(near_dz_ + found, dz);
            _mm_storel_pd(near_r2_ + found, r2);
            near_j_[found] = candidate_site_[j];
            found += inside & 1;
            _mm_storeh_pd(near_dx_ + found, dx);
            _mm_storeh_pd(near_dy_ + found, dy);
            _mm_storeh_pd(near_dz_ + found, dz);
            _mm_storeh_pd(near_r2_ + found, r2);
            near_j_[found] = candidate_site_[j + 1];
            found += inside >> 1;
        }
        if (found == 0) return;
        if (found % 2 == 1) {  // a spare lane that adds nothing: no charge, unit distance
            near_dx_[found] = near_dy_[found] = near_dz_[found] = 0.0;
            near_r2_[found] = 1.0;
            near_j_[found] = padding_site;
        }

        // The costly part in two passes over the list, each a loop of independent steps: the
        // distance, the erfc variable t and the Gaussian, then the terms.
        // One division gives both 1/r and t = p/(x + p) = p r / (r (x + p)).
        for (Index k = 0; k < found; k += 2) {
            const __m128d r = _mm_sqrt_pd(_mm_loadu_pd(&near_r2_[k]));
            const __m128d ax = _mm_mul_pd(alpha_, r);
            const __m128d ax_p = _mm_add_pd(ax, p_);
            const __m128d inverse = _mm_div_pd(v_one, _mm_mul_pd(r, ax_p));
            _mm_storeu_pd(&near_inverse_r_[k], _mm_mul_pd(ax_p, inverse));
            _mm_storeu_pd(&near_t_[k], _mm_mul_pd(_mm_mul_pd(p_, r), inverse));
            _mm_storeu_pd(&near_gauss_[k], exp_lanes(_mm_sub_pd(v_zero, _mm_mul_pd(ax, ax))));
        }

        // The molecule's own sites come first among the candidates, so its pairs (erfc - 1 =
        // -erf removes their whole Coulomb term) lead the list.
        Index own = 0;
        while (own < std::min(found, Index{2}) && near_j_[own] / 3 == i / 3) ++own;
        const __m128d own_lanes[3] = {v_zero, _mm_set_pd(0.0, 1.0), _mm_set1_pd(1.0)};
        const __m128d qi = _mm_set1_pd(q_[i]);
        __m128d gxi = v_zero, gyi = v_zero, gzi = v_zero;
        for (Index k = 0; k < found; k += 2) {
            const Index j0 = near_j_[k], j1 = near_j_[k + 1];
            const __m128d dx = _mm_loadu_pd(&near_dx_[k]), dy = _mm_loadu_pd(&near_dy_[k]),
                          dz = _mm_loadu_pd(&near_dz_[k]);
            const __m128d inverse_r = _mm_loadu_pd(&near_inverse_r_[k]), t = _mm_loadu_pd(&near_t_[k]),
                          gauss = _mm_loadu_pd(&near_gauss_[k]);
            const __m128d qq = _mm_mul_pd(qi, _mm_loadh_pd(_mm_load_sd(q_ + j0), q_ + j1));
            const __m128d excluded = k < own ? own_lanes[own] : v_zero;
            __m128d poly = _mm_add_pd(a4, _mm_mul_pd(t, a5));
            poly = _mm_add_pd(a3, _mm_mul_pd(t, poly));
            poly = _mm_add_pd(a2, _mm_mul_pd(t, poly));
            poly = _mm_add_pd(a1, _mm_mul_pd(t, poly));
            const __m128d erfc = _mm_mul_pd(_mm_mul_pd(t, poly), gauss);
            const __m128d u = _mm_mul_pd(_mm_sub_pd(erfc, excluded), inverse_r);
            acc_sum = _mm_add_pd(acc_sum, _mm_mul_pd(qq, u));
            const __m128d s = _mm_mul_pd(_mm_mul_pd(qq, _mm_sub_pd(_mm_mul_pd(minus_gauss_slope, gauss), u)),
                                         _mm_mul_pd(inverse_r, inverse_r));
            const __m128d gxp = _mm_mul_pd(s, dx), gyp = _mm_mul_pd(s, dy), gzp = _mm_mul_pd(s, dz);
            gxi = _mm_add_pd(gxi, gxp);
            gyi = _mm_add_pd(gyi, gyp);
            gzi = _mm_add_pd(gzi, gzp);
            strain.add(dx, dy, dz, gxp, gyp, gzp);
            _mm_storel_pd(gx_ + j0, _mm_sub_pd(_mm_load_sd(gx_ + j0), gxp));
            _mm_storel_pd(gy_ + j0, _mm_sub_pd(_mm_load_sd(gy_ + j0), gyp));
            _mm_storel_pd(gz_ + j0, _mm_sub_pd(_mm_load_sd(gz_ + j0), gzp));
            _mm_storeh_pd(gx_ + j1, _mm_sub_pd(_mm_loadh_pd(v_zero, gx_ + j1), gxp));
            _mm_storeh_pd(gy_ + j1, _mm_sub_pd(_mm_loadh_pd(v_zero, gy_ + j1), gyp));
            _mm_storeh_pd(gz_ + j1, _mm_sub_pd(_mm_loadh_pd(v_zero, gz_ + j1), gzp));
        }
        gx_[i] += lane_sum(gxi);
        gy_[i] += lane_sum(gyi);
        gz_[i] += lane_sum(gzi);
        v_sum = acc_sum;
        v_strain = strain;
    };

    // Every site pair of molecule k with itself and with its partner molecules: the molecule's
    // own sites come first among the candidates, so that each of its sites meets the later
    // ones of them and all sites of the partners.
    auto pair_molecule_with_partners = [&](Index k, Index count) {
        Index c = 0;
        auto gather = [&](Index m) {
            for (Index site = 3 * m; site < 3 * m + present[at(m)]; ++site, ++c) {
                candidate_x[at(c)] = x[at(site)];
                candidate_y[at(c)] = y[at(site)];
                candidate_z[at(c)] = z[at(site)];
                candidate_site[at(c)] = site;
            }
        };
        gather(k);
        for (Index p = 0; p < count; ++p) gather(partners[at(p)]);
        for (Index t = 0; t < present[at(k)]; ++t) pair_site_with_candidates(3 * k + t, t + 1, c);
    };

    const __m128d v_bound_squared = _mm_set1_pd(bound * bound);
    cells.for_each_point([&](Index k, std::span<const CellList::Run> runs) {
        const __m128d v_first[3] = {_mm_set1_pd(first_x[at(k)]), _mm_set1_pd(first_y[at(k)]),
                                    _mm_set1_pd(first_z[at(k)])};
        const double* coordinate[3] = {first_x.data(), first_y.data(), first_z.data()};
        Index count = 0;
        for (const CellList::Run& run : runs) {
            for (Index j = run.begin; j < run.end; j += 2) {
                __m128d d[3];
                for (int a = 0; a < 3; ++a)
                    d[a] = minimum_image_folded_lanes(_mm_sub_pd(v_first[a], _mm_loadu_pd(coordinate[a] + j)),
                                                      v_length[a], v_half[a]);
                const __m128d r2 =
                    _mm_add_pd(_mm_add_pd(_mm_mul_pd(d[0], d[0]), _mm_mul_pd(d[1], d[1])), _mm_mul_pd(d[2], d[2]));
                const int near = _mm_movemask_pd(_mm_cmplt_pd(r2, v_bound_squared)) & (j + 1 < run.end ? 3 : 1);
                partners[at(count)] = j;
                count += near & 1;
                partners[at(count)] = j + 1;
                count += near >> 1;
            }
        }
        pair_molecule_with_partners(k, count);
    });
    for (Index k = compact_count; k < molecules; ++k) {
        Index count = 0;
        for (Index j = 0; j < molecules; ++j)
            if (j < compact_count || j > k) partners[at(count++)] = j;
        pair_molecule_with_partners(k, count);
    }

    energy += lane_sum(v_sum);
    v_strain.add_to(virial_sum);
    for (Index k = 0; k < molecules; ++k)
        for (Index t = 0; t < present[at(k)]; ++t) {
            const Index i = 3 * original[at(k)] + t;
            site_gradient[at(3 * i)] += gx[at(3 * k + t)];
            site_gradient[at(3 * i + 1)] += gy[at(3 * k + t)];
            site_gradient[at(3 * i + 2)] += gz[at(3 * k + t)];
        }
}

namespace {

// Phase table of one axis: column c (c = 0 .. columns-1) of site i holds
// start_i * exp(i*c*2*pi*x_i/L), built by repeated multiplication from one cosine and sine per
// site. Columns are padded to an even number of sites (the padding holds zeros) so that the
// sums below can take two sites at a time.
struct PhaseTable {
    Index stride = 0;
    std::vector<double> re, im;  // [c*stride + i]

    void build(std::span<const double> positions, int axis, double length, Index columns,
               std::span<const double> start /* empty: 1 for every site */) {
        const Index n = static_cast<Index>(positions.size() / 3);
        stride = n + n % 2;
        rt::allocate(re, table_size(stride, columns));
        rt::allocate(im, table_size(stride, columns));
        for (Index i = 0; i < n; ++i) {
            const double angle = two_pi * positions[at(3 * i + axis)] / length;
            const double c = std::cos(angle), s = std::sin(angle);
            double pr = start.empty() ? 1.0 : start[at(i)];
            double pi_ = 0.0;
            re[at(i)] = pr;
            im[at(i)] = pi_;
            for (Index col = 1; col < columns; ++col) {
                const double nr = pr * c - pi_ * s;
                const double ni = pr * s + pi_ * c;
                pr = nr;
                pi_ = ni;
                re[at(col * stride + i)] = pr;
                im[at(col * stride + i)] = pi_;
            }
        }
    }
    const double* cos_column(Index c) const { return re.data() + c * stride; }
    const double* sin_column(Index c) const { return im.data() + c * stride; }
};

// The wave vectors of one (l, |m|) row that lie inside the cut-off, with what the gradient
// pass needs of each: its z column and the weights of the conjugated and plain z phases.
struct RowVector {
    const double* cz;
    const double* sz;
    __m128d weight[2][8];  // per sign of m: T weights (4), then T' weights (4), in both lanes
};

// Gradient of one (l, |m|) row: for each sign of m, T = sum over the row of conj(z) a + z b and
// T' the same for the z component; site i then gains 2f k Im(conj(e^{ik.r_i}) S) summed over
// the row as Im(conj(xy_i) T) along x and y and Im(conj(xy_i) T') along z. With m = 0 only the
// plus sign is visited (its minus weights are zero).
template <bool both_signs>
void row_gradient(const std::vector<RowVector>& row, Index stride, const double* cc, const double* cs, const double* sc,
                  const double* ss, double* gx, double* gy, double* gz, double kx, double ky) {
    const __m128d v_kx = _mm_set1_pd(kx), v_ky = _mm_set1_pd(ky);
    const RowVector* const first = row.data();
    const RowVector* const last = first + row.size();
    for (Index i = 0; i < stride; i += 2) {
        __m128d t0 = _mm_setzero_pd(), t1 = t0, t2 = t0, t3 = t0, u0 = t0, u1 = t0, u2 = t0, u3 = t0;
        for (const RowVector* rv = first; rv != last; ++rv) {
            const __m128d zc = _mm_loadu_pd(rv->cz + i), zs = _mm_loadu_pd(rv->sz + i);
            const __m128d* wt = rv->weight[0];
            t0 = _mm_add_pd(t0, _mm_add_pd(_mm_mul_pd(zc, wt[0]), _mm_mul_pd(zs, wt[1])));
            t1 = _mm_add_pd(t1, _mm_sub_pd(_mm_mul_pd(zc, wt[2]), _mm_mul_pd(zs, wt[3])));
            t2 = _mm_add_pd(t2, _mm_add_pd(_mm_mul_pd(zc, wt[4]), _mm_mul_pd(zs, wt[5])));
            t3 = _mm_add_pd(t3, _mm_sub_pd(_mm_mul_pd(zc, wt[6]), _mm_mul_pd(zs, wt[7])));
            if constexpr (both_signs) {
                const __m128d* wu = rv->weight[1];
                u0 = _mm_add_pd(u0, _mm_add_pd(_mm_mul_pd(zc, wu[0]), _mm_mul_pd(zs, wu[1])));
                u1 = _mm_add_pd(u1, _mm_sub_pd(_mm_mul_pd(zc, wu[2]), _mm_mul_pd(zs, wu[3])));
                u2 = _mm_add_pd(u2, _mm_add_pd(_mm_mul_pd(zc, wu[4]), _mm_mul_pd(zs, wu[5])));
                u3 = _mm_add_pd(u3, _mm_sub_pd(_mm_mul_pd(zc, wu[6]), _mm_mul_pd(zs, wu[7])));
            }
        }
        const __m128d c1 = _mm_loadu_pd(cc + i), c2 = _mm_loadu_pd(cs + i), c3 = _mm_loadu_pd(sc + i),
                      c4 = _mm_loadu_pd(ss + i);
        // xy for +m and -m: (cc -+ ss) + i (sc +- cs).
        const __m128d plus_re = _mm_sub_pd(c1, c4), plus_im = _mm_add_pd(c3, c2);
        const __m128d minus_re = _mm_add_pd(c1, c4), minus_im = _mm_sub_pd(c3, c2);
        const __m128d along_xy_plus = _mm_sub_pd(_mm_mul_pd(plus_re, t1), _mm_mul_pd(plus_im, t0));
        const __m128d along_z_plus = _mm_sub_pd(_mm_mul_pd(plus_re, t3), _mm_mul_pd(plus_im, t2));
        // With one sign the minus terms are exact zeros, as the zero weights would give them.
        const __m128d along_xy_minus = _mm_sub_pd(_mm_mul_pd(minus_re, u1), _mm_mul_pd(minus_im, u0));
        const __m128d along_z_minus = _mm_sub_pd(_mm_mul_pd(minus_re, u3), _mm_mul_pd(minus_im, u2));
        _mm_storeu_pd(gx + i,
                      _mm_add_pd(_mm_loadu_pd(gx + i), _mm_mul_pd(v_kx, _mm_add_pd(along_xy_plus, along_xy_minus))));
        _mm_storeu_pd(gy + i,
                      _mm_add_pd(_mm_loadu_pd(gy + i), _mm_mul_pd(v_ky, _mm_sub_pd(along_xy_plus, along_xy_minus))));
        _mm_storeu_pd(gz + i, _mm_add_pd(_mm_loadu_pd(gz + i), _mm_add_pd(along_z_plus, along_z_minus)));
    }
}

}  // namespace

void kwald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges, double alpha, double k_cutoff_squared,
              double kmax) {
    const Index n = static_cast<Index>(site_charges.size());
    if (n == 0) return;
    const double volume = box[0] * box[1] * box[2];
    const double alpha_squared = alpha * alpha;

    // Highest index per axis: kmax bounds all three, and no vector with a larger index on an
    // axis can lie inside the cut-off sphere (one index of slack against rounding).
    Index columns[3];
    for (int a = 0; a < 3; ++a) {
        const double highest = std::min(kmax, std::floor(alpha * box[a]) + 1.0);
        if (!(highest < 1.0e9))
            rt::runtime_error("The Ewald sum would need more than 10^9 wave vectors along one box axis");
        columns[a] = static_cast<Index>(std::max(highest, 0.0)) + 1;
    }

    // Phases: the charge travels in the x factor (so padding sites carry none); negative
    // indices on y and z are the conjugates.
    PhaseTable tx, ty, tz;
    tx.build(site_positions, 0, box[0], columns[0], site_charges);
    ty.build(site_positions, 1, box[1], columns[1], {});
    tz.build(site_positions, 2, box[2], columns[2], {});
    const Index stride = tx.stride;

    // Per-site products of the x and y factors for one (l, m), and the gradient sums.
    std::vector<double> cc, cs, sc, ss, gx, gy, gz;
    for (auto* v : {&cc, &cs, &sc, &ss, &gx, &gy, &gz}) rt::allocate(*v, stride);

    std::vector<RowVector> row;
    row.reserve(static_cast<std::size_t>(columns[2]));

    double sum = 0.0;
    Mat3 w{};
    double prefactor = two_pi / volume;  // the l = 0 plane is visited with both signs of m and p
    for (Index l = 0; l < columns[0]; ++l) {
        if (l == 1) prefactor = 2.0 * prefactor;  // l > 0 stands for l and -l
        const double kx = two_pi * static_cast<double>(l) / box[0];
        const double* cx = tx.cos_column(l);
        const double* sx = tx.sin_column(l);
        for (Index m = 0; m < columns[1]; ++m) {
            const double ky = two_pi * static_cast<double>(m) / box[1];
            const double* cy = ty.cos_column(m);
            const double* sy = ty.sin_column(m);
            row.clear();
            for (Index p = 0; p < columns[2]; ++p) {
                const double kz = two_pi * static_cast<double>(p) / box[2];
                const double k2 = kz * kz + ky * ky + kx * kx;
                if (!(k2 != 0.0 && k2 < k_cutoff_squared)) continue;
                if (row.empty()) {
                    for (Index i = 0; i < stride; ++i) {
                        cc[at(i)] = cx[i] * cy[i];
                        cs[at(i)] = cx[i] * sy[i];
                        sc[at(i)] = sx[i] * cy[i];
                        ss[at(i)] = sx[i] * sy[i];
                    }
                }
                const double* cz = tz.cos_column(p);
                const double* sz = tz.sin_column(p);

                // Eight sums of the products of the cosines and sines of the three axes: every
                // sign combination (m, p), (-m, p), (m, -p), (-m, -p) follows from them.
                // Named by the factor of x, y and z in turn (c: cosine, s: sine).
                __m128d v_ccc = _mm_setzero_pd(), v_ccs = v_ccc, v_csc = v_ccc, v_css = v_ccc, v_scc = v_ccc,
                        v_scs = v_ccc, v_ssc = v_ccc, v_sss = v_ccc;
                for (Index i = 0; i < stride; i += 2) {
                    const __m128d zc = _mm_loadu_pd(cz + i), zs = _mm_loadu_pd(sz + i);
                    const __m128d c1 = _mm_loadu_pd(&cc[at(i)]), c2 = _mm_loadu_pd(&cs[at(i)]),
                                  c3 = _mm_loadu_pd(&sc[at(i)]), c4 = _mm_loadu_pd(&ss[at(i)]);
                    v_ccc = _mm_add_pd(v_ccc, _mm_mul_pd(c1, zc));
                    v_ccs = _mm_add_pd(v_ccs, _mm_mul_pd(c1, zs));
                    v_csc = _mm_add_pd(v_csc, _mm_mul_pd(c2, zc));
                    v_css = _mm_add_pd(v_css, _mm_mul_pd(c2, zs));
                    v_scc = _mm_add_pd(v_scc, _mm_mul_pd(c3, zc));
                    v_scs = _mm_add_pd(v_scs, _mm_mul_pd(c3, zs));
                    v_ssc = _mm_add_pd(v_ssc, _mm_mul_pd(c4, zc));
                    v_sss = _mm_add_pd(v_sss, _mm_mul_pd(c4, zs));
                }
                const double s_ccc = lane_sum(v_ccc), s_ccs = lane_sum(v_ccs), s_csc = lane_sum(v_csc),
                             s_css = lane_sum(v_css), s_scc = lane_sum(v_scc), s_scs = lane_sum(v_scs),
                             s_ssc = lane_sum(v_ssc), s_sss = lane_sum(v_sss);

                const double f = (prefactor / k2) * std::exp(-quarter * k2 / alpha_squared);
                const double strain = 1.0 / k2 + quarter / alpha_squared;
                RowVector rv{cz, sz, {}};
                for (auto& sign : rv.weight)
                    for (auto& v : sign) v = _mm_setzero_pd();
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
                    __m128d* wt = rv.weight[im];
                    wt[0] = _mm_set1_pd(a_re + b_re);
                    wt[1] = _mm_set1_pd(a_im - b_im);
                    wt[2] = _mm_set1_pd(a_im + b_im);
                    wt[3] = _mm_set1_pd(a_re - b_re);
                    wt[4] = _mm_set1_pd(kz * (a_re - b_re));
                    wt[5] = _mm_set1_pd(kz * (a_im + b_im));
                    wt[6] = _mm_set1_pd(kz * (a_im - b_im));
                    wt[7] = _mm_set1_pd(kz * (a_re + b_re));
                }
                row.push_back(rv);
            }
            if (row.empty()) continue;

            if (m == 0)
                row_gradient<false>(row, stride, cc.data(), cs.data(), sc.data(), ss.data(), gx.data(), gy.data(),
                                    gz.data(), kx, ky);
            else
                row_gradient<true>(row, stride, cc.data(), cs.data(), sc.data(), ss.data(), gx.data(), gy.data(),
                                   gz.data(), kx, ky);
        }
    }

    double charge_squares = 0.0;
    for (Index i = 0; i < n; ++i) charge_squares += site_charges[at(i)] * site_charges[at(i)];
    energy += sum;
    energy -= alpha / sqrt_pi * charge_squares;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) virial_sum[a][b] += w[a][b];
    for (Index i = 0; i < n; ++i) {
        site_gradient[at(3 * i)] += gx[at(i)];
        site_gradient[at(3 * i + 1)] += gy[at(i)];
        site_gradient[at(3 * i + 2)] += gz[at(i)];
    }
}
