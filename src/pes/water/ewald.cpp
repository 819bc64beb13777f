#include "pes/water/ewald.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "pes/geometry/pair_runs.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

using Index = std::int64_t;
using water_kernels::fit;
using water_kernels::sqrt_pi;
using water_kernels::two_pi;

std::size_t at(Index i) { return static_cast<std::size_t>(i); }

// Cells of the real-space grid along an axis per bound: two cells per bound.
constexpr Index real_space_reach = 2;

// Per-axis minimum image of a separation d of two folded coordinates (|d| < L): shifted by one
// box length when it reaches half a box, so that +L/2 becomes -L/2 and -L/2 becomes +L/2.
double minimum_image_folded_halves_flip(double d, double length, double half_length) {
    if (d >= half_length) return d - length;
    if (d <= -half_length) return d + length;
    return d;
}

// A sphere that holds the sites of a molecule: about the mean of its sites, each taken through
// its nearest image to the first, folded into the box.
struct Sphere {
    Vec3 centre{};
    double radius = 0;
};

Sphere molecule_sphere(const Vec3& box, ConstAtomArray folded, Index first, Index present) {
    double offset[3][3] = {};
    Vec3 mean{};
    for (Index t = 0; t < present; ++t)
        for (int a = 0; a < 3; ++a) {
            offset[t][a] =
                minimum_image_folded_halves_flip(folded(first + t, a) - folded(first, a), box[at(a)], 0.5 * box[at(a)]);
            mean[at(a)] += offset[t][a];
        }
    Sphere sphere;
    double reach2 = 0.0;
    for (int a = 0; a < 3; ++a) mean[at(a)] /= static_cast<double>(present);
    for (Index t = 0; t < present; ++t) {
        double r2 = 0.0;
        for (int a = 0; a < 3; ++a) r2 += (offset[t][a] - mean[at(a)]) * (offset[t][a] - mean[at(a)]);
        reach2 = std::max(reach2, r2);
    }
    for (int a = 0; a < 3; ++a) sphere.centre[at(a)] = fold_into_box(folded(first, a) + mean[at(a)], box[at(a)]);
    sphere.radius = std::sqrt(reach2);
    return sphere;
}

}  // namespace

EwaldParameters ewald_parameters(const Vec3& box, std::int64_t n_sites) {
    const double shortest = std::min({box[0], box[1], box[2]});
    const double longest = std::max({box[0], box[1], box[2]});
    EwaldParameters p;
    p.real_cutoff = shortest * std::min(0.5, 1.2 * std::pow(static_cast<double>(n_sites), -0.16666666666666666));
    p.alpha = std::numbers::pi / p.real_cutoff;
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

void EwaldSum::ewald_nc(const Vec3& box, ConstAtomArray site_positions, AtomArray site_gradient, double& energy,
                        Mat3& virial_sum, std::span<const double> site_charges) {
    check_box(box, "The Ewald sum");
    const Index n = static_cast<Index>(site_charges.size());
    check_ewald_budget(box, n);
    const EwaldParameters p = ewald_parameters(box, n);
    rwald_basic(box, site_positions, site_gradient, energy, virial_sum, site_charges, p.real_cutoff, p.alpha);
    kwald_nc(box, site_positions, site_gradient, energy, virial_sum, site_charges, p.alpha, p.k_cutoff_squared, p.kmax);
}

void EwaldSum::rwald_basic(const Vec3& box, ConstAtomArray site_positions, AtomArray site_gradient, double& energy,
                           Mat3& virial_sum, std::span<const double> site_charges, double real_cutoff, double alpha) {
    const Index n = static_cast<Index>(site_charges.size());
    if (n < 2) return;
    const double cutoff_squared = real_cutoff * real_cutoff;
    const Index molecules = (n + 2) / 3;  // the last one may lack sites

    const ConstAtomArray folded = fold_sites(box, site_positions);
    const double widest = sort_out_stretched_molecules(box, folded, cutoff_squared);
    // Two sites within r_c belong to molecules whose first sites lie within r_c plus twice the
    // widest extent (with a margin against rounding).
    const double bound = (real_cutoff + 2.0 * widest) * (1.0 + 1e-9);
    bin_compact_molecules(box, folded, bound);
    real_.fit(molecules);
    fit(original_, molecules);
    store_in_bin_order(box, folded, site_positions, site_charges);
    list_partner_runs(box, bound);

    real_.box = box;
    real_.cutoff_squared = cutoff_squared;
    real_.alpha = alpha;
    real_.molecules = molecules;
    real_.compact = static_cast<Index>(compact_.size());
    const SumAndStrain terms = real_space_pairs(real_);
    energy += terms.sum;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) virial_sum[at(a)][at(b)] += terms.w[at(a)][at(b)];
    add_real_space_gradient(site_gradient);
}

// Sites folded into the box. A pair's separation is the minimum image of the folded
// coordinates: r_c is at most half the shortest box length, so a pair within r_c has one nearest
// image.
ConstAtomArray EwaldSum::fold_sites(const Vec3& box, ConstAtomArray site_positions) {
    const Index n = site_positions.nat();
    fit(folded_, 3 * n);
    const AtomArray folded(folded_.data(), n);
    for (Index i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) folded(i, a) = fold_into_box(site_positions(i, a), box[at(a)]);
    return folded;
}

// Molecules whose sites all lie within r_c of their first site (through the nearest image) find
// their partners through the cell grid on the first sites (compact_); the others (stretched, or
// with coordinates that are not finite) take every molecule as a partner (loose_). Returns the
// largest distance of a site of a compact molecule from its first site.
double EwaldSum::sort_out_stretched_molecules(const Vec3& box, ConstAtomArray folded, double cutoff_squared) {
    const Index n = folded.nat();
    const Index molecules = (n + 2) / 3;
    compact_.clear();
    loose_.clear();
    double widest = 0.0;
    for (Index m = 0; m < molecules; ++m) {
        bool finite = true;
        double reach2 = 0.0;
        for (Index i = 3 * m; i < std::min(3 * m + 3, n); ++i) {
            double r2 = 0.0;
            for (int a = 0; a < 3; ++a) {
                finite = finite && std::isfinite(folded(i, a));
                const double d =
                    minimum_image_folded_halves_flip(folded(i, a) - folded(3 * m, a), box[at(a)], 0.5 * box[at(a)]);
                r2 += d * d;
            }
            reach2 = std::max(reach2, r2);
        }
        if (finite && reach2 <= cutoff_squared) {
            compact_.push_back(m);
            widest = std::max(widest, std::sqrt(reach2));
        } else {
            loose_.push_back(m);
        }
    }
    return widest;
}

// The first sites of the compact molecules binned in cells of half the bound: finer cells would
// fit the bound's sphere more closely, but at liquid densities the bookkeeping per molecule
// would then cost more than the pairs saved.
void EwaldSum::bin_compact_molecules(const Vec3& box, ConstAtomArray folded, double bound) {
    const Index count = static_cast<Index>(compact_.size());
    grid_.reset(box_bin_counts(box, bound / static_cast<double>(real_space_reach), count), count);
    fit(within_, count);
    for (Index k = 0; k < count; ++k) {
        const Index first = 3 * compact_[at(k)];
        within_[at(k)] =
            grid_.place(k, {folded(first, 0) / box[0], folded(first, 1) / box[1], folded(first, 2) / box[2]});
    }
    grid_.sort();
}

// Molecules in the kernel's storage order: the compact ones in bin order, then the loose ones.
// The sites that the last molecule may lack lie far away without charge, and one uncharged site
// at the end fills spare lanes. The gradient starts cleared.
void EwaldSum::store_in_bin_order(const Vec3& box, ConstAtomArray folded, ConstAtomArray site_positions,
                                  std::span<const double> site_charges) {
    const Index n = site_positions.nat();
    const Index molecules = (n + 2) / 3;
    const Index compact_count = static_cast<Index>(compact_.size());
    const auto members = grid_.members();
    for (Index k = 0; k < compact_count; ++k) original_[at(k)] = compact_[at(members[at(k)])];
    for (std::size_t k = 0; k < loose_.size(); ++k) original_[at(compact_count) + k] = loose_[k];
    RealSpaceWork& w = real_;
    std::fill(w.gradient.begin(), w.gradient.begin() + 4 * (3 * molecules + 1), 0.0);
    constexpr double far_away = 1e300;  // beyond any cut-off, yet finite
    for (Index k = 0; k < molecules; ++k) {
        const Index m = original_[at(k)];
        w.present[at(k)] = std::min(n - 3 * m, Index{3});
        for (Index t = 0; t < 3; ++t) {
            const auto s = at(3 * k + t);
            const bool real = t < w.present[at(k)];
            const Index given = 3 * m + t;
            w.sites.x[s] = real ? folded(given, 0) : far_away;
            w.sites.y[s] = real ? folded(given, 1) : far_away;
            w.sites.z[s] = real ? folded(given, 2) : far_away;
            w.raw.x[s] = real ? site_positions(given, 0) : 0.0;
            w.raw.y[s] = real ? site_positions(given, 1) : 0.0;
            w.raw.z[s] = real ? site_positions(given, 2) : 0.0;
            w.charges[s] = real ? site_charges[at(given)] : 0.0;
        }
        const Sphere sphere = molecule_sphere(box, folded, 3 * m, w.present[at(k)]);
        w.centres.x[at(k)] = sphere.centre[0];
        w.centres.y[at(k)] = sphere.centre[1];
        w.centres.z[at(k)] = sphere.centre[2];
        w.radii[at(k)] = sphere.radius;
    }
    const auto spare = at(3 * molecules);
    w.sites.x[spare] = w.sites.y[spare] = w.sites.z[spare] = w.charges[spare] = 0.0;
    for (Index k = molecules; k < molecules + 8; ++k)
        w.centres.x[at(k)] = w.centres.y[at(k)] = w.centres.z[at(k)] = w.radii[at(k)] = 0.0;
}

// Runs of later molecules to search: for a compact molecule those in the bins within reach of its
// own that come within the bound of its first site (each pair of molecules once), for a loose
// one every compact molecule and the later loose ones.
void EwaldSum::list_partner_runs(const Vec3& box, double bound) {
    const Index molecules = static_cast<Index>(compact_.size() + loose_.size());
    const Index compact_count = static_cast<Index>(compact_.size());
    std::vector<Index>& runs = real_.runs;
    later_runs_within(grid_, real_space_reach, box, bound, within_, real_.run_start, runs, bins_, gaps_);
    for (Index k = compact_count; k < molecules; ++k) {
        real_.run_start[at(k)] = static_cast<Index>(runs.size() / 2);
        runs.push_back(0);
        runs.push_back(compact_count);
        if (k + 1 < molecules) {
            runs.push_back(k + 1);
            runs.push_back(molecules);
        }
    }
    real_.run_start[at(molecules)] = static_cast<Index>(runs.size() / 2);
}

// The kernel's gradient back to the sites in their given order.
void EwaldSum::add_real_space_gradient(AtomArray site_gradient) const {
    for (Index k = 0; k < real_.molecules; ++k)
        for (Index t = 0; t < real_.present[at(k)]; ++t) {
            const Index i = 3 * original_[at(k)] + t;
            for (int a = 0; a < 3; ++a) site_gradient(i, a) += real_.gradient_of(3 * k + t, a);
        }
}

void EwaldSum::kwald_nc(const Vec3& box, ConstAtomArray site_positions, AtomArray site_gradient, double& energy,
                        Mat3& virial_sum, std::span<const double> site_charges, double alpha, double k_cutoff_squared,
                        double kmax) {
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
    ReciprocalWork& w = reciprocal_;
    w.fit(stride, columns);
    w.box = box;
    w.alpha = alpha;
    w.k_cutoff_squared = k_cutoff_squared;
    w.stride = stride;
    for (int a = 0; a < 3; ++a) w.columns[a] = columns[a];
    fill_phase_tables(box, site_positions, site_charges);
    for (auto* v : {&w.gradient.x, &w.gradient.y, &w.gradient.z}) std::fill(v->begin(), v->begin() + stride, 0.0);
    const SumAndStrain terms = reciprocal_sum(w);

    double charge_squares = 0.0;
    for (Index i = 0; i < n; ++i) charge_squares += site_charges[at(i)] * site_charges[at(i)];
    energy += terms.sum;
    energy -= alpha / sqrt_pi * charge_squares;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) virial_sum[at(a)][at(b)] += terms.w[at(a)][at(b)];
    for (Index i = 0; i < n; ++i) {
        site_gradient(i, 0) += w.gradient.x[at(i)];
        site_gradient(i, 1) += w.gradient.y[at(i)];
        site_gradient(i, 2) += w.gradient.z[at(i)];
    }
}

// Phase tables: column c of site i holds start_i exp(i c 2 pi x_i / L), built by repeated
// multiplication from the cosine and sine of 2 pi x_i / L (phase_columns). The charge travels in
// the x factor (so padding sites, which start from zero, carry none); negative indices on y and z
// are the conjugates.
void EwaldSum::fill_phase_tables(const Vec3& box, ConstAtomArray site_positions, std::span<const double> site_charges) {
    ReciprocalWork& w = reciprocal_;
    const Index n = static_cast<Index>(site_charges.size());
    for (int a = 0; a < 3; ++a) {
        double* const re0 = w.re(a, 0);
        double* const im0 = w.im(a, 0);
        for (Index i = 0; i < n; ++i) {
            w.turns[at(i)] = site_positions(i, a) / box[at(a)];
            re0[i] = a == 0 ? site_charges[at(i)] : 1.0;
            im0[i] = 0.0;
        }
        for (Index i = n; i < w.stride; ++i) w.turns[at(i)] = re0[i] = im0[i] = 0.0;
        phase_columns(w, a);
    }
}
