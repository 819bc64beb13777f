#include "pes/water/ewald.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "pes/geometry/pair_runs.hpp"
#include "pes/water/water_kernels.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2.0 * std::numbers::pi;  // 6.283185307179586
constexpr double sqrt_pi = 1.7724538509055159;     // sqrt(pi) as a literal: std::numbers has only its inverse

using Index = std::int64_t;

std::size_t at(Index i) { return static_cast<std::size_t>(i); }

// Grows v to at least n elements (zero-filled when it grows); the elements kept hold old values.
template <typename T>
void fit(std::vector<T>& v, Index n) {
    if (static_cast<Index>(v.size()) < n) rt::allocate(v, n);
}

// Per-axis minimum image of a separation d of two folded coordinates (|d| < L): shifted by one
// box length when it reaches half a box, so that +L/2 becomes -L/2 and -L/2 becomes +L/2.
double minimum_image_folded_halves_flip(double d, double length, double half_length) {
    if (d >= half_length) return d - length;
    if (d <= -half_length) return d + length;
    return d;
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

EwaldSize ewald_size(const Vec3& box, std::int64_t n_sites) {
    const EwaldParameters p = ewald_parameters(box, n_sites);
    EwaldSize size;
    // Highest index per axis: kmax bounds all three, and no vector with a larger index on an
    // axis can lie inside the cut-off sphere (one index of slack against rounding).
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double highest = std::min(p.kmax, std::floor(p.alpha * box[at(a)]) + 1.0);
        size.columns[a] = std::max(highest, 0.0) + 1.0;
        sum += size.columns[a];
    }
    size.wave_vectors = size.columns[0] * (2.0 * size.columns[1] - 1.0) * (2.0 * size.columns[2] - 1.0);
    size.table_entries = static_cast<double>(n_sites) * sum;
    return size;
}

void check_ewald_budget(const Vec3& box, std::int64_t n_sites) {
    if (n_sites == 0) return;
    const EwaldSize size = ewald_size(box, n_sites);
    if (!(size.wave_vectors <= ewald_wave_vector_budget))
        rt::runtime_error("The Ewald sum in this box would need " + rt::whole(size.wave_vectors) +
                          " wave vectors, more than its budget of " + rt::whole(ewald_wave_vector_budget) +
                          " (box lengths " + rt::g17(box[0]) + ", " + rt::g17(box[1]) + ", " + rt::g17(box[2]) +
                          " bohr)");
    if (!(size.table_entries <= ewald_table_budget))
        rt::runtime_error("The Ewald sum of " + rt::whole(static_cast<double>(n_sites)) +
                          " charges in this box would need phase tables of " + rt::whole(size.table_entries) +
                          " entries, more than their budget of " + rt::whole(ewald_table_budget));
}

void ewald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges, EwaldWorkspace& work) {
    check_box(box, "The Ewald sum");
    const Index n = static_cast<Index>(site_charges.size());
    check_ewald_budget(box, n);
    energy = 0.0;
    for (auto& row : virial_sum) row.fill(0.0);
    const EwaldParameters p = ewald_parameters(box, n);
    rwald_basic(box, site_positions, site_gradient, energy, virial_sum, site_charges, p.real_cutoff, p.alpha, work);
    kwald_nc(box, site_positions, site_gradient, energy, virial_sum, site_charges, p.alpha, p.k_cutoff_squared, p.kmax,
             work);
}

void ewald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges) {
    EwaldWorkspace work;
    ewald_nc(box, site_positions, site_gradient, energy, virial_sum, site_charges, work);
}

void rwald_basic(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient,
                 double& energy, Mat3& virial_sum, std::span<const double> site_charges, double real_cutoff,
                 double alpha, EwaldWorkspace& w) {
    const Index n = static_cast<Index>(site_charges.size());
    if (n < 2) return;
    const double cutoff_squared = real_cutoff * real_cutoff;
    const Index molecules = (n + 2) / 3;  // the last one may lack sites

    // Sites folded into the box. A pair's separation is the minimum image of the folded
    // coordinates: r_c is at most half the shortest box length, so a pair within r_c has one
    // nearest image.
    fit(w.folded, 3 * n);
    for (Index i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) w.folded[at(3 * i + a)] = fold_into_box(site_positions[at(3 * i + a)], box[at(a)]);

    // Molecules whose sites all lie within r_c of their first site (through the nearest image)
    // find their partners through the cell grid on the first sites; the others (stretched, or
    // with coordinates that are not finite) take every molecule as a partner.
    w.compact.clear();
    w.loose.clear();
    double widest = 0.0;
    for (Index m = 0; m < molecules; ++m) {
        bool finite = true;
        double reach2 = 0.0;
        for (Index i = 3 * m; i < std::min(3 * m + 3, n); ++i) {
            double r2 = 0.0;
            for (int a = 0; a < 3; ++a) {
                finite = finite && std::isfinite(w.folded[at(3 * i + a)]);
                const double d = minimum_image_folded_halves_flip(w.folded[at(3 * i + a)] - w.folded[at(9 * m + a)],
                                                                  box[at(a)], 0.5 * box[at(a)]);
                r2 += d * d;
            }
            reach2 = std::max(reach2, r2);
        }
        if (finite && reach2 <= cutoff_squared) {
            w.compact.push_back(m);
            widest = std::max(widest, std::sqrt(reach2));
        } else {
            w.loose.push_back(m);
        }
    }
    const Index compact_count = static_cast<Index>(w.compact.size());
    // Two sites within r_c belong to molecules whose first sites lie within r_c plus twice the
    // widest extent (with a margin against rounding).
    const double bound = (real_cutoff + 2.0 * widest) * (1.0 + 1e-9);
    // Two cells per bound: finer cells would fit the bound's sphere more closely, but at liquid
    // densities the bookkeeping per molecule would then cost more than the pairs saved.
    constexpr Index reach = 2;
    w.grid.reset(box_bin_counts(box, bound / static_cast<double>(reach), compact_count), compact_count);
    fit(w.within, compact_count);
    for (Index k = 0; k < compact_count; ++k) {
        const Index first = 9 * w.compact[at(k)];
        w.within[at(k)] = w.grid.place(
            k, {w.folded[at(first)] / box[0], w.folded[at(first + 1)] / box[1], w.folded[at(first + 2)] / box[2]});
    }
    w.grid.sort();

    // Molecules in storage order: the compact ones in bin order, then the loose ones; site t of
    // the molecule at position k is site 3k + t of the storage arrays, the sites that the last
    // molecule may lack lie far away without charge, and one uncharged site at the end fills
    // spare lanes. The gradient keeps four doubles per site: x, y, z and a spare.
    fit(w.original, molecules);
    fit(w.present, molecules);
    const auto members = w.grid.members();
    for (Index k = 0; k < compact_count; ++k) w.original[at(k)] = w.compact[at(members[at(k)])];
    for (std::size_t k = 0; k < w.loose.size(); ++k) w.original[at(compact_count) + k] = w.loose[k];
    const Index sites = 3 * molecules + 1;
    for (auto* v : {&w.x, &w.y, &w.z, &w.q, &w.raw_x, &w.raw_y, &w.raw_z}) fit(*v, sites);
    for (auto* v : {&w.first_x, &w.first_y, &w.first_z, &w.partners}) fit(*v, molecules + 8);
    fit(w.g, 4 * sites);
    std::fill(w.g.begin(), w.g.begin() + 4 * sites, 0.0);
    constexpr double far_away = 1e300;  // beyond any cut-off, yet finite
    for (Index k = 0; k < molecules; ++k) {
        const Index m = w.original[at(k)];
        w.present[at(k)] = std::min(n - 3 * m, Index{3});
        for (Index t = 0; t < 3; ++t) {
            const Index s = 3 * k + t;
            const bool real = t < w.present[at(k)];
            const Index given = 3 * m + t;
            w.x[at(s)] = real ? w.folded[at(3 * given)] : far_away;
            w.y[at(s)] = real ? w.folded[at(3 * given + 1)] : far_away;
            w.z[at(s)] = real ? w.folded[at(3 * given + 2)] : far_away;
            w.raw_x[at(s)] = real ? site_positions[at(3 * given)] : 0.0;
            w.raw_y[at(s)] = real ? site_positions[at(3 * given + 1)] : 0.0;
            w.raw_z[at(s)] = real ? site_positions[at(3 * given + 2)] : 0.0;
            w.q[at(s)] = real ? site_charges[at(given)] : 0.0;
        }
        w.first_x[at(k)] = w.x[at(3 * k)];
        w.first_y[at(k)] = w.y[at(3 * k)];
        w.first_z[at(k)] = w.z[at(3 * k)];
    }
    const Index padding = 3 * molecules;
    w.x[at(padding)] = w.y[at(padding)] = w.z[at(padding)] = w.q[at(padding)] = 0.0;
    for (Index k = molecules; k < molecules + 8; ++k) w.first_x[at(k)] = w.first_y[at(k)] = w.first_z[at(k)] = 0.0;

    // Runs of later molecules to search: for a compact molecule those in the bins within reach
    // of its own that come within the bound of its first site (each pair of molecules once), for
    // a loose one every compact molecule and the later loose ones.
    fit(w.run_start, molecules + 1);
    later_runs_within(w.grid, reach, box, bound, w.within, w.run_start, w.runs, w.bins, w.gaps);
    for (Index k = compact_count; k < molecules; ++k) {
        w.run_start[at(k)] = static_cast<Index>(w.runs.size() / 2);
        w.runs.push_back(0);
        w.runs.push_back(compact_count);
        if (k + 1 < molecules) {
            w.runs.push_back(k + 1);
            w.runs.push_back(molecules);
        }
    }
    w.run_start[at(molecules)] = static_cast<Index>(w.runs.size() / 2);

    const Index room = 3 * molecules + 16;
    for (auto* v : {&w.candidate_x, &w.candidate_y, &w.candidate_z, &w.candidate_q, &w.candidate_site, &w.near_dx,
                    &w.near_dy, &w.near_dz, &w.near_r2, &w.near_q, &w.near_candidate})
        fit(*v, room);
    fit(w.candidate_g, 4 * room);

    RealSpaceJob job;
    job.box = box;
    job.cutoff_squared = cutoff_squared;
    job.alpha = alpha;
    job.molecules = molecules;
    job.present = w.present.data();
    job.x = w.x.data();
    job.y = w.y.data();
    job.z = w.z.data();
    job.q = w.q.data();
    job.raw_x = w.raw_x.data();
    job.raw_y = w.raw_y.data();
    job.raw_z = w.raw_z.data();
    job.first_x = w.first_x.data();
    job.first_y = w.first_y.data();
    job.first_z = w.first_z.data();
    job.compact = compact_count;
    job.bound_squared = bound * bound;
    job.run_start = w.run_start.data();
    job.runs = w.runs.data();
    job.partners = w.partners.data();
    job.candidate_x = w.candidate_x.data();
    job.candidate_y = w.candidate_y.data();
    job.candidate_z = w.candidate_z.data();
    job.candidate_q = w.candidate_q.data();
    job.candidate_site = w.candidate_site.data();
    job.candidate_g = w.candidate_g.data();
    job.near_dx = w.near_dx.data();
    job.near_dy = w.near_dy.data();
    job.near_dz = w.near_dz.data();
    job.near_r2 = w.near_r2.data();
    job.near_q = w.near_q.data();
    job.near_candidate = w.near_candidate.data();
    job.g = w.g.data();
    real_space_pairs(job);

    energy += job.energy;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) virial_sum[at(a)][at(b)] += job.w[at(a)][at(b)];
    for (Index m = 0; m < molecules; ++m)
        for (Index t = 0; t < w.present[at(m)]; ++t) {
            const Index i = 3 * w.original[at(m)] + t;
            for (Index a = 0; a < 3; ++a) site_gradient[at(3 * i + a)] += w.g[at(4 * (3 * m + t) + a)];
        }
}

void rwald_basic(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient,
                 double& energy, Mat3& virial_sum, std::span<const double> site_charges, double real_cutoff,
                 double alpha) {
    EwaldWorkspace work;
    rwald_basic(box, site_positions, site_gradient, energy, virial_sum, site_charges, real_cutoff, alpha, work);
}

void kwald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges, double alpha, double k_cutoff_squared,
              double kmax, EwaldWorkspace& w) {
    const Index n = static_cast<Index>(site_charges.size());
    if (n == 0) return;
    // Highest index per axis: kmax bounds all three, and no vector with a larger index on an
    // axis can lie inside the cut-off sphere (one index of slack against rounding).
    Index columns[3];
    for (int a = 0; a < 3; ++a) {
        const double highest = std::min(kmax, std::floor(alpha * box[at(a)]) + 1.0);
        if (!(highest < 1.0e9))
            rt::runtime_error("The Ewald sum would need more than 10^9 wave vectors along one box axis");
        columns[a] = static_cast<Index>(std::max(highest, 0.0)) + 1;
    }
    // Whole blocks of eight sites; the padding sites hold zeros.
    const Index stride = (n + 7) / 8 * 8;

    // Phase tables: column c of site i holds start_i exp(i c 2 pi x_i / L), built by repeated
    // multiplication from one cosine and sine per site. The charge travels in the x factor (so
    // padding sites carry none); negative indices on y and z are the conjugates.
    for (int a = 0; a < 3; ++a) {
        if (static_cast<double>(stride) * static_cast<double>(columns[a]) > 4.0e18)
            rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
        fit(w.table_re[a], stride * columns[a]);
        fit(w.table_im[a], stride * columns[a]);
        double* re = w.table_re[a].data();
        double* im = w.table_im[a].data();
        for (Index i = 0; i < n; ++i) {
            const double angle = two_pi * site_positions[at(3 * i + a)] / box[at(a)];
            const double c = std::cos(angle), s = std::sin(angle);
            double pr = a == 0 ? site_charges[at(i)] : 1.0;
            double pi_ = 0.0;
            re[i] = pr;
            im[i] = pi_;
            for (Index col = 1; col < columns[a]; ++col) {
                const double nr = pr * c - pi_ * s;
                const double ni = pr * s + pi_ * c;
                pr = nr;
                pi_ = ni;
                re[col * stride + i] = pr;
                im[col * stride + i] = pi_;
            }
        }
        for (Index col = 0; col < columns[a]; ++col)
            for (Index i = n; i < stride; ++i) re[col * stride + i] = im[col * stride + i] = 0.0;
    }
    for (auto* v : {&w.cc, &w.cs, &w.sc, &w.ss, &w.kgx, &w.kgy, &w.kgz}) fit(*v, stride);
    for (auto* v : {&w.kgx, &w.kgy, &w.kgz}) std::fill(v->begin(), v->begin() + stride, 0.0);
    fit(w.weights, 40 * columns[2] + 8);
    fit(w.row_columns, columns[2]);

    ReciprocalJob job;
    job.box = box;
    job.alpha = alpha;
    job.k_cutoff_squared = k_cutoff_squared;
    job.stride = stride;
    for (int a = 0; a < 3; ++a) job.columns[a] = columns[a];
    job.x_re = w.table_re[0].data();
    job.x_im = w.table_im[0].data();
    job.y_re = w.table_re[1].data();
    job.y_im = w.table_im[1].data();
    job.z_re = w.table_re[2].data();
    job.z_im = w.table_im[2].data();
    job.cc = w.cc.data();
    job.cs = w.cs.data();
    job.sc = w.sc.data();
    job.ss = w.ss.data();
    job.weights = w.weights.data();
    job.row_columns = w.row_columns.data();
    job.gx = w.kgx.data();
    job.gy = w.kgy.data();
    job.gz = w.kgz.data();
    reciprocal_sum(job);

    double charge_squares = 0.0;
    for (Index i = 0; i < n; ++i) charge_squares += site_charges[at(i)] * site_charges[at(i)];
    energy += job.energy;
    energy -= alpha / sqrt_pi * charge_squares;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) virial_sum[at(a)][at(b)] += job.w[at(a)][at(b)];
    for (Index i = 0; i < n; ++i) {
        site_gradient[at(3 * i)] += w.kgx[at(i)];
        site_gradient[at(3 * i + 1)] += w.kgy[at(i)];
        site_gradient[at(3 * i + 2)] += w.kgz[at(i)];
    }
}

void kwald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient, double& energy,
              Mat3& virial_sum, std::span<const double> site_charges, double alpha, double k_cutoff_squared,
              double kmax) {
    EwaldWorkspace work;
    kwald_nc(box, site_positions, site_gradient, energy, virial_sum, site_charges, alpha, k_cutoff_squared, kmax, work);
}
