#include "pes/water/ewald.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "pes/water/qtip4pf.hpp"
#include "run_end.hpp"
#include "water_box.hpp"

namespace {

struct CoulombSum {
    double energy = 0;
    std::vector<double> gradient;
    Mat3 w{};
};

// The Ewald sum written out plainly: every pair with a per-axis minimum image, every wave
// vector of the index cube with complex exponentials. The sums under test must agree with it.
CoulombSum plain_ewald(const Vec3& box, const std::vector<double>& r, const std::vector<double>& q) {
    const std::size_t n = q.size();
    const EwaldParameters p = ewald_parameters(box, static_cast<std::int64_t>(n));
    const double a1 = 0.254829592, a2 = -0.284496736, a3 = 1.421413741, a4 = -1.453152027, a5 = 1.061405429;
    CoulombSum out;
    out.gradient.assign(3 * n, 0.0);
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            double d[3];
            for (int a = 0; a < 3; ++a) {
                d[a] = r[3 * i + a] - r[3 * j + a];
                d[a] -= box[a] * std::round(d[a] / box[a]);
            }
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            if (!(r2 < p.real_cutoff * p.real_cutoff)) continue;
            const double rr = std::sqrt(r2), x = p.alpha * rr, e = std::exp(-x * x);
            const double t = 3.052586 / (x + 3.052586);
            const double erfc = t * (a1 + t * (a2 + t * (a3 + t * (a4 + t * a5)))) * e;
            const double u = (erfc - (i / 3 == j / 3 ? 1.0 : 0.0)) / rr;
            out.energy += q[i] * q[j] * u;
            const double s = q[i] * q[j] * (-(2.0 * p.alpha / 1.7724538509055159) * e - u) / r2;
            for (int a = 0; a < 3; ++a) {
                out.gradient[3 * i + a] += s * d[a];
                out.gradient[3 * j + a] -= s * d[a];
                for (int b = 0; b < 3; ++b) out.w[a][b] += d[a] * s * d[b];
            }
        }
    const int kmax = static_cast<int>(p.kmax);
    const double volume = box[0] * box[1] * box[2];
    for (int l = 0; l <= kmax; ++l)
        for (int m = -kmax; m <= kmax; ++m)
            for (int pz = -kmax; pz <= kmax; ++pz) {
                const double k[3] = {6.283185307179586 * l / box[0], 6.283185307179586 * m / box[1],
                                     6.283185307179586 * pz / box[2]};
                const double k2 = k[2] * k[2] + k[1] * k[1] + k[0] * k[0];
                if (!(k2 != 0.0 && k2 < p.k_cutoff_squared)) continue;
                std::vector<std::complex<double>> z(n);
                std::complex<double> s = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    z[i] = q[i] * std::exp(std::complex<double>(
                                      0.0, k[0] * r[3 * i] + k[1] * r[3 * i + 1] + k[2] * r[3 * i + 2]));
                    s += z[i];
                }
                const double f = ((l == 0 ? 2.0 : 4.0) * 3.141592653589793 / volume / k2) *
                                 std::exp(-0.25 * k2 / (p.alpha * p.alpha));
                const double ek = f * std::norm(s);
                out.energy += ek;
                for (std::size_t i = 0; i < n; ++i)
                    for (int a = 0; a < 3; ++a)
                        out.gradient[3 * i + a] += 2.0 * f * k[a] * (z[i].real() * s.imag() - z[i].imag() * s.real());
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b)
                        out.w[a][b] +=
                            ek * (2.0 * k[a] * k[b] * (1.0 / k2 + 0.25 / (p.alpha * p.alpha)) - (a == b ? 1.0 : 0.0));
            }
    double q2 = 0.0;
    for (double c : q) q2 += c * c;
    out.energy -= p.alpha / 1.7724538509055159 * q2;
    return out;
}

CoulombSum fast_ewald(const Vec3& box, const std::vector<double>& r, const std::vector<double>& q) {
    CoulombSum out;
    out.gradient.assign(r.size(), 0.0);
    ewald_nc(box, r, out.gradient, out.energy, out.w, q);
    return out;
}

// Charge sites of water molecules: M site in the oxygen's slot, site i at [3i, 3i+2].
void water_sites(WaterBox& w, std::vector<double>& r, std::vector<double>& q) {
    AtomArray atoms = w.atoms();
    r.assign(static_cast<std::size_t>(3 * w.nat), 0.0);
    q.assign(static_cast<std::size_t>(w.nat), 0.0);
    for (std::int64_t i = 0; i < w.nat; ++i) {
        for (int a = 0; a < 3; ++a) r[static_cast<std::size_t>(3 * i + a)] = atoms(i, a);
        q[static_cast<std::size_t>(i)] = (i % 3 == 0) ? m_site_charge : hydrogen_charge;
    }
    for (std::int64_t o = 0; o < w.nat; o += 3)
        for (int a = 0; a < 3; ++a)
            r[static_cast<std::size_t>(3 * o + a)] =
                m_site_oxygen_weight * atoms(o, a) + m_site_hydrogen_weight * (atoms(o + 1, a) + atoms(o + 2, a));
}

TEST(EwaldParameters, SplittingFollowsBoxAndSiteCount) {
    struct Case {
        Vec3 box;
        std::int64_t n;
        double cutoff;
        double kmax;
    };
    const double l = 20.0;
    const Case cases[] = {
        {{l, l, l}, 3, l / 2, 6},  // few sites: half the box, alpha = 2 pi / L
        {{l, l, l}, 191, l / 2, 6},
        {{l, l, l}, 192, l * 1.2 * std::pow(192.0, -0.16666666666666666), 6},
        {{l, l, l}, 3000, l * 1.2 * std::pow(3000.0, -0.16666666666666666), 9},
        {{10, 30, 20}, 3, 5, 18},  // shortest side sets r_c, longest sets kmax
        {{10, 30, 20}, 0, 5, 18},
    };
    for (const Case& c : cases) {
        const EwaldParameters p = ewald_parameters(c.box, c.n);
        EXPECT_DOUBLE_EQ(p.real_cutoff, c.cutoff) << c.n;
        EXPECT_DOUBLE_EQ(p.alpha, 3.141592653589793 / c.cutoff) << c.n;
        EXPECT_EQ(p.kmax, c.kmax) << c.n;
        EXPECT_DOUBLE_EQ(p.k_cutoff_squared, std::pow(p.alpha * 6.283185307179586, 2)) << c.n;
    }
}

// The cell lists and the grouped reciprocal sum must reproduce the plain sum: same pairs,
// same wave vectors, differences of rounding only.
TEST(Ewald, AgreesWithThePlainSum) {
    struct Case {
        const char* name;
        int per_side;
        Vec3 box;
        Vec3 shift_of_first_molecule;  // raw coordinates may lie anywhere
        double stretch = 0;     // moves the last sites of the second and third molecules this far along each axis
        int dropped_sites = 0;  // sites removed from the end: the last molecule is incomplete
    };
    const Case cases[] = {
        {"one molecule", 1, {15, 15, 15}, {0, 0, 0}},
        {"8 molecules, r_c half the box", 2, {14, 14, 14}, {0, 0, 0}},
        {"27 molecules, molecule outside the box", 3, {18, 18, 18}, {37.0, -18.5, 54.1}},
        {"64 molecules, orthorhombic, r_c below half the box", 4, {22, 24.5, 27}, {0, 0, 0}},
        {"elongated box", 2, {12, 13, 40}, {-12.0, 0, 0}},
        // A molecule wider than r_c cannot be found through its first site alone.
        {"64 molecules, two stretched beyond r_c", 4, {22, 24.5, 27}, {0, 0, 0}, 8.0},
        {"27 molecules, two stretched, last one incomplete", 3, {18, 18, 18}, {0, 0, 0}, 6.5, 1},
        {"64 molecules, last one a single site", 4, {22, 24.5, 27}, {0, 0, 0}, 0, 2},
    };
    for (const Case& c : cases) {
        WaterBox w = water_grid(c.per_side, c.box, 11);
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < 3; ++i) w.atoms()(i, a) += c.shift_of_first_molecule[static_cast<std::size_t>(a)];
        std::vector<double> r, q;
        water_sites(w, r, q);
        if (c.stretch != 0.0)
            for (std::size_t site : {5, 8})
                for (std::size_t a = 0; a < 3; ++a) r[3 * site + a] += c.stretch;
        r.resize(r.size() - static_cast<std::size_t>(3 * c.dropped_sites));
        q.resize(q.size() - static_cast<std::size_t>(c.dropped_sites));
        const CoulombSum want = plain_ewald(c.box, r, q);
        const CoulombSum got = fast_ewald(c.box, r, q);
        // The energy is a small difference of large terms; the self energy sets their scale.
        double q2 = 0.0;
        for (double c2 : q) q2 += c2 * c2;
        const double scale = ewald_parameters(c.box, static_cast<std::int64_t>(q.size())).alpha * q2;
        EXPECT_NEAR(got.energy, want.energy, 1e-12 * scale) << c.name;
        double gmax = 0.0;
        for (double g : want.gradient) gmax = std::max(gmax, std::fabs(g));
        for (std::size_t k = 0; k < r.size(); ++k)
            ASSERT_NEAR(got.gradient[k], want.gradient[k], 1e-11 * gmax) << c.name << " component " << k;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                EXPECT_NEAR(got.w[a][b], want.w[a][b], 1e-12 * scale) << c.name << " W " << a << b;
    }
}

// A pair of sites exactly r_c apart contributes nothing, also when its sites lie across or
// outside the box, where folding the coordinates into the box rounds their separation. With
// six sites r_c is half the box, so the pair sits at a half-box separation too.
TEST(Ewald, PairsExactlyAtTheCutOffAreLeftOutWhereverTheSitesLie) {
    const Vec3 box{40, 40, 40};
    ASSERT_EQ(ewald_parameters(box, 6).real_cutoff, 20.0);
    for (double x0 : {1.0, -3.3, -0.7, -7.3, 81.3, -61.3}) {
        const std::vector<double> r = {x0,        0, 0, x0,        1.0, 0.5, x0,        -1.0, 0.5,
                                       x0 + 20.0, 0, 0, x0 + 20.0, 1.5, 0.2, x0 + 20.0, -1.4, 0.3};
        ASSERT_EQ(r[9] - r[0], 20.0) << x0;
        const std::vector<double> q = {-1.1128, 0.5564, 0.5564, -1.1128, 0.5564, 0.5564};
        const CoulombSum want = plain_ewald(box, r, q);
        const CoulombSum got = fast_ewald(box, r, q);
        EXPECT_NEAR(got.energy, want.energy, 1e-14) << "first site at x = " << x0;
        for (std::size_t k = 0; k < r.size(); ++k)
            EXPECT_NEAR(got.gradient[k], want.gradient[k], 1e-14) << "first site at x = " << x0 << ", component " << k;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                EXPECT_NEAR(got.w[a][b], want.w[a][b], 1e-14) << "first site at x = " << x0 << ", W " << a << b;
    }
}

// Rock salt: the Coulomb energy per ion is -M/(2d) with the Madelung constant M and the
// nearest-neighbour distance d. Each ion is one "molecule" with two uncharged sites, so no
// pair of ions is excluded.
TEST(Ewald, RockSaltGivesTheMadelungConstant) {
    const double d = 2.5;
    for (int cells : {1, 2}) {
        const int per_side = 2 * cells;
        const double l = per_side * d;
        std::vector<double> r, q;
        for (int i = 0; i < per_side; ++i)
            for (int j = 0; j < per_side; ++j)
                for (int k = 0; k < per_side; ++k) {
                    const double ion[3] = {i * d, j * d, k * d};
                    const double offsets[3][3] = {
                        {0, 0, 0}, {0.25 * d, 0.25 * d, 0.25 * d}, {0.25 * d, -0.25 * d, 0.25 * d}};
                    for (int s = 0; s < 3; ++s) {
                        for (int a = 0; a < 3; ++a) r.push_back(ion[a] + offsets[s][a]);
                        q.push_back(s == 0 ? ((i + j + k) % 2 == 0 ? 1.0 : -1.0) : 0.0);
                    }
                }
        const double ions = static_cast<double>(per_side * per_side * per_side);
        const CoulombSum sum = fast_ewald({l, l, l}, r, q);
        const double madelung = -sum.energy * 2.0 * d / ions;
        EXPECT_NEAR(madelung, 1.747564595, 1e-4 * 1.747564595) << per_side << " ions per side";
        for (double g : sum.gradient) EXPECT_NEAR(g, 0.0, 1e-8);  // every ion sits at a centre of symmetry
    }
}

// Boxes that cannot size the sums end the run with a message (status 2) before any table is
// allocated: lengths that are not positive and finite, and a box so elongated that its wave
// vectors along one axis would not fit in memory.
TEST(Ewald, BoxesThatCannotSizeTheSumsAreRefused) {
    const std::vector<double> r{0, 0, 0, 1, 1, 1, 2, 2, 2};
    const std::vector<double> q{-1.1128, 0.5564, 0.5564};
    struct Case {
        Vec3 box;
        const char* message;
    };
    const Case cases[] = {
        {{0, 10, 10}, "positive, finite box lengths"},
        {{10, -10, 10}, "positive, finite box lengths"},
        {{10, 10, NAN}, "positive, finite box lengths"},
        {{INFINITY, 10, 10}, "positive, finite box lengths"},
        {{1e12, 10, 10}, "wave vectors"},
    };
    for (const Case& c : cases) {
        std::vector<double> g(9, 0.0);
        double e;
        Mat3 w;
        EXPECT_TRUE(ends_with([&] { ewald_nc(c.box, r, g, e, w, q); }, 2, c.message));
    }
}

}  // namespace
