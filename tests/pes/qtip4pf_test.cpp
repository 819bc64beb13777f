#include "pes/qtip4pf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "pes/ewald.hpp"
#include "run_end.hpp"
#include "water_box.hpp"

namespace {

struct Result {
    double energy = 0;
    std::vector<double> forces;
    Mat3 virial{};
};

Result evaluate(WaterBox& w) {
    Result r;
    r.forces.assign(w.positions.size(), 0.0);
    qtip4pf(w.box, w.atoms(), AtomArray(r.forces.data(), w.nat), r.energy, r.virial);
    return r;
}

double energy_of(WaterBox& w) { return evaluate(w).energy; }

double largest(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

constexpr double tail_prefactor = 50.26548245743669 * 0.000295147 * 212.7184399643985 / 3.0 * -0.04318563906662454;

// Lennard-Jones tail on each virial diagonal element: (16 pi/3) rho^2 eps sigma^3 V (...).
double tail(const WaterBox& w) {
    const double volume = w.box[0] * w.box[1] * w.box[2];
    const double rho = static_cast<double>(w.nat / 3) / volume;
    return rho * rho * volume * tail_prefactor;
}

struct Config {
    const char* name;
    int per_side;
    Vec3 box;
};

// Small boxes: the O-O cut-off (17 bohr) exceeds half the box in the first ones, the real-space
// cut-off is half the box up to 63 molecules and shorter from 64 on.
const Config configs[] = {
    {"1 molecule", 1, {14, 14, 14}},
    {"8 molecules", 2, {12.5, 12.5, 12.5}},
    {"27 molecules, orthorhombic", 3, {17.5, 18.5, 19.5}},
    {"64 molecules", 4, {24.5, 24.5, 24.5}},
};

TEST(Qtip4pf, ForcesAreMinusTheEnergyGradient) {
    for (const Config& c : configs) {
        WaterBox w = water_grid(c.per_side, c.box, 5);
        const Result r = evaluate(w);
        const double h = 1e-5;
        AtomArray atoms = w.atoms();
        // Sample atoms of the first, a middle and the last molecule.
        for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, w.nat / 2, w.nat - 1}) {
            for (int a = 0; a < 3; ++a) {
                const double saved = atoms(i, a);
                atoms(i, a) = saved + h;
                const double plus = energy_of(w);
                atoms(i, a) = saved - h;
                const double minus = energy_of(w);
                atoms(i, a) = saved;
                // The erfc approximation is differentiated exactly but its value is approximate.
                EXPECT_NEAR(r.forces[static_cast<std::size_t>(i + a * w.nat)], (minus - plus) / (2 * h), 2e-6)
                    << c.name << " atom " << i << " axis " << a;
            }
        }
    }
}

// Charge sites of the molecules (M site in the oxygen's slot), site i at [3i, 3i+2].
void sites_of(WaterBox& w, std::vector<double>& sites, std::vector<double>& charges) {
    sites.assign(static_cast<std::size_t>(3 * w.nat), 0.0);
    charges.assign(static_cast<std::size_t>(w.nat), hydrogen_charge);
    AtomArray atoms = w.atoms();
    for (std::int64_t i = 0; i < w.nat; ++i)
        for (int a = 0; a < 3; ++a) sites[static_cast<std::size_t>(3 * i + a)] = atoms(i, a);
    for (std::int64_t o = 0; o < w.nat; o += 3) {
        charges[static_cast<std::size_t>(o)] = m_site_charge;
        for (int a = 0; a < 3; ++a)
            sites[static_cast<std::size_t>(3 * o + a)] =
                m_site_oxygen_weight * atoms(o, a) + m_site_hydrogen_weight * (atoms(o + 1, a) + atoms(o + 2, a));
    }
}

// The energy with the Ewald splitting frozen at p: the virial is the strain derivative at a
// fixed splitting, while the model re-chooses the splitting from the box on every call.
double energy_with_splitting(WaterBox& w, const EwaldParameters& p) {
    std::vector<double> sites, charges;
    sites_of(w, sites, charges);
    std::vector<double> g(sites.size(), 0.0);
    double own = 0.0, frozen = 0.0;
    Mat3 wv{};
    ewald_nc(w.box, sites, g, own, wv, charges);
    rwald_basic(w.box, sites, g, frozen, wv, charges, p.real_cutoff, p.alpha);
    kwald_nc(w.box, sites, g, frozen, wv, charges, p.alpha, p.k_cutoff_squared, p.kmax);
    return energy_of(w) - own + frozen;
}

// Stretching the box and every coordinate along one axis by (1 + e) changes the energy by
// -virial(a, a) * e; the Lennard-Jones tail is in the virial but not in the energy.
TEST(Qtip4pf, VirialDiagonalMatchesFiniteStrain) {
    for (const Config& c : configs) {
        WaterBox w = water_grid(c.per_side, c.box, 7);
        const Result r = evaluate(w);
        const EwaldParameters p = ewald_parameters(w.box, w.nat);
        const double e = 1e-6;
        for (int a = 0; a < 3; ++a) {
            auto strained = [&](double factor) {
                WaterBox s = w;
                s.box[static_cast<std::size_t>(a)] *= factor;
                for (std::int64_t i = 0; i < s.nat; ++i) s.atoms()(i, a) *= factor;
                return energy_with_splitting(s, p);
            };
            const double slope = (strained(1 + e) - strained(1 - e)) / (2 * e);
            // The erfc approximation's value and exact derivative disagree by ~1e-6 per molecule.
            EXPECT_NEAR(r.virial[a][a] - tail(w), -slope, 1e-6 * static_cast<double>(w.nat / 3 + 1))
                << c.name << " axis " << a;
        }
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(r.virial[a][b], r.virial[b][a], 1e-12) << c.name;
    }
}

// The oxygen pairs summed through cell lists must be those of the plain double loop, whether
// the cut-off (17 bohr) exceeds half the box or spans only a few of many cells.
TEST(Qtip4pf, OxygenPairsAreThoseOfThePlainLoop) {
    const Config cases[] = {
        {"cut-off beyond half the box", 2, {12.5, 12.5, 12.5}},
        {"cut-off near half the box", 3, {30, 33, 36}},
        {"many cells per axis", 4, {60, 62, 75}},
    };
    for (const Config& c : cases) {
        WaterBox w = water_grid(c.per_side, c.box, 13, 0.3);
        AtomArray atoms = w.atoms();
        double lj = 0.0;
        for (std::int64_t i = 3; i < w.nat; i += 3)
            for (std::int64_t j = 0; j < i; j += 3) {
                double r2 = 0.0;
                for (int a = 0; a < 3; ++a) {
                    const double l = c.box[static_cast<std::size_t>(a)];
                    double d = atoms(j, a) - atoms(i, a);
                    d -= l * std::round(d / l);
                    r2 += d * d;
                }
                if (r2 >= 289.25625102614634) continue;
                const double x = std::pow(35.634452691599996 / r2, 3);
                lj += 0.001180588 * (x - 1.0) * x;
            }
        std::vector<double> sites, charges, positions(static_cast<std::size_t>(3 * w.nat));
        sites_of(w, sites, charges);
        for (std::int64_t i = 0; i < w.nat; ++i)
            for (int a = 0; a < 3; ++a) positions[static_cast<std::size_t>(3 * i + a)] = atoms(i, a);
        std::vector<double> g(sites.size(), 0.0);
        double coulomb = 0.0, intra = 0.0;
        Mat3 wv{};
        ewald_nc(w.box, sites, g, coulomb, wv, charges);
        intra_morse_harm(positions, g, intra, wv, 1.87448361664191, 1.78, 0.185, 0.07, 1.21);
        ASSERT_NE(lj, 0.0) << c.name;
        EXPECT_NEAR(energy_of(w) - coulomb - intra, lj, 1e-12 * std::fabs(coulomb)) << c.name;
    }
}

// Two oxygens exactly half a box apart on x: the separation from the later molecule to the
// earlier one, -L/2, rounds to +L/2 (halves away from zero), so each oxygen is pulled toward
// the image of the other on its own far side.
TEST(Qtip4pf, HalfBoxSeparationPicksTheImageOfTheNearestIntegerRule) {
    WaterBox w = water_grid(1, {20, 20, 20}, 8, 0.0);
    WaterBox second = w;
    for (int i = 0; i < 3; ++i) second.atoms()(i, 0) += 10.0;  // oxygens at x and x + L/2
    WaterBox both;
    both.nat = 6;
    both.box = w.box;
    both.positions.assign(18, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int a = 0; a < 3; ++a) {
            both.atoms()(i, a) = w.atoms()(i, a);
            both.atoms()(i + 3, a) = second.atoms()(i, a);
        }
    ASSERT_EQ(both.atoms()(3, 0) - both.atoms()(0, 0), 10.0);
    const Result r = evaluate(both);

    // Lennard-Jones forces alone: the total less the Coulomb and intramolecular parts.
    std::vector<double> sites, charges, positions(18);
    sites_of(both, sites, charges);
    for (int i = 0; i < 6; ++i)
        for (int a = 0; a < 3; ++a) positions[static_cast<std::size_t>(3 * i + a)] = both.atoms()(i, a);
    std::vector<double> coulomb_gradient(18, 0.0), intra_gradient(18, 0.0);
    double e;
    Mat3 wv;
    ewald_nc(both.box, sites, coulomb_gradient, e, wv, charges);
    intra_morse_harm(positions, intra_gradient, e, wv, 1.87448361664191, 1.78, 0.185, 0.07, 1.21);
    const double x = std::pow(35.634452691599996 / 100.0, 3);
    const double pull = 0.014167056 * (x - 0.5) * x / 100.0 * 10.0;  // 48 eps f d, f < 0 beyond the minimum
    for (int m = 0; m < 2; ++m) {
        const int o = 3 * m;
        const double coulomb = m_site_oxygen_weight * coulomb_gradient[static_cast<std::size_t>(3 * o)];
        const double lj =
            r.forces[static_cast<std::size_t>(o)] + coulomb + intra_gradient[static_cast<std::size_t>(3 * o)];
        EXPECT_NEAR(lj, m == 0 ? pull : -pull, 1e-12) << "oxygen of molecule " << m;
    }
}

// Two oxygens exactly at the cut-off distance (r^2 = 289.25625102614634) do not interact,
// also when the molecules lie across or outside the box, where folding the coordinates into
// the box rounds their separation.
TEST(Qtip4pf, OxygensExactlyAtTheCutOffDoNotInteract) {
    const double cutoff = std::sqrt(289.25625102614634);
    ASSERT_EQ(cutoff * cutoff, 289.25625102614634);
    const double shape[3][3] = {{0, 0, 0}, {1.0, 1.4, 0.3}, {-1.2, 1.3, -0.2}};
    for (double x0 : {1.0, 3.3, -3.3, -0.7, -7.3, 45.25, -52.9}) {
        WaterBox w;
        w.nat = 6;
        w.box = {40, 40, 40};
        w.positions.assign(18, 0.0);
        for (int m = 0; m < 2; ++m)
            for (int i = 0; i < 3; ++i)
                for (int a = 0; a < 3; ++a)
                    w.atoms()(3 * m + i, a) = shape[i][a] + (a == 0 ? (m == 0 ? x0 : x0 + cutoff) : 5.0);
        ASSERT_EQ(w.atoms()(3, 0) - w.atoms()(0, 0), cutoff) << x0;

        // Lennard-Jones energy alone: the total less the Coulomb and intramolecular parts.
        std::vector<double> sites, charges, positions(18);
        sites_of(w, sites, charges);
        for (int i = 0; i < 6; ++i)
            for (int a = 0; a < 3; ++a) positions[static_cast<std::size_t>(3 * i + a)] = w.atoms()(i, a);
        std::vector<double> g(18, 0.0);
        double coulomb = 0.0, intra = 0.0;
        Mat3 wv{};
        ewald_nc(w.box, sites, g, coulomb, wv, charges);
        intra_morse_harm(positions, g, intra, wv, 1.87448361664191, 1.78, 0.185, 0.07, 1.21);
        EXPECT_NEAR(energy_of(w) - coulomb - intra, 0.0, 1e-13) << "first oxygen at x = " << x0;
    }
}

TEST(Qtip4pf, InvariantUnderTranslationAndHydrogenExchange) {
    for (const Config& c : configs) {
        WaterBox w = water_grid(c.per_side, c.box, 9);
        const Result r = evaluate(w);
        double sum[3] = {0, 0, 0};
        for (std::int64_t i = 0; i < w.nat; ++i)
            for (int a = 0; a < 3; ++a) sum[a] += r.forces[static_cast<std::size_t>(i + a * w.nat)];
        for (double s : sum) EXPECT_NEAR(s, 0.0, 1e-10 * std::max(1.0, largest(r.forces))) << c.name;

        struct Move {
            const char* what;
            Vec3 shift;
        };
        const Move moves[] = {{"arbitrary shift", {0.37, -5.1, 2.9}}, {"whole box on y", {0, c.box[1], 0}}};
        for (const Move& m : moves) {
            WaterBox moved = w;
            for (std::int64_t i = 0; i < w.nat; ++i)
                for (int a = 0; a < 3; ++a) moved.atoms()(i, a) += m.shift[static_cast<std::size_t>(a)];
            const Result t = evaluate(moved);
            EXPECT_NEAR(t.energy, r.energy, 1e-10 * std::fabs(r.energy)) << c.name << ", " << m.what;
            for (std::size_t k = 0; k < r.forces.size(); ++k)
                ASSERT_NEAR(t.forces[k], r.forces[k], 1e-9) << c.name << ", " << m.what;
        }

        WaterBox swapped = w;
        for (std::int64_t o = 0; o < w.nat; o += 3)
            for (int a = 0; a < 3; ++a) std::swap(swapped.atoms()(o + 1, a), swapped.atoms()(o + 2, a));
        const Result s = evaluate(swapped);
        EXPECT_NEAR(s.energy, r.energy, 1e-10 * std::fabs(r.energy)) << c.name;
        for (std::int64_t o = 0; o < w.nat; o += 3)
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(s.forces[static_cast<std::size_t>(o + 1 + a * w.nat)],
                            r.forces[static_cast<std::size_t>(o + 2 + a * w.nat)], 1e-9);
                EXPECT_NEAR(s.forces[static_cast<std::size_t>(o + a * w.nat)],
                            r.forces[static_cast<std::size_t>(o + a * w.nat)], 1e-9);
            }
    }
}

// One molecule at its equilibrium geometry: no intramolecular energy or force, no oxygen pair,
// so energy, forces and virial are the Ewald sum's alone, plus the tail on the diagonal.
TEST(Qtip4pf, LoneEquilibriumMoleculeIsEwaldPlusTail) {
    WaterBox w = water_grid(1, {15, 16, 17}, 3, 0.0);
    const Result r = evaluate(w);

    std::vector<double> sites(9), gradient(9, 0.0), charges{m_site_charge, hydrogen_charge, hydrogen_charge};
    for (int i = 0; i < 3; ++i)
        for (int a = 0; a < 3; ++a) sites[static_cast<std::size_t>(3 * i + a)] = w.atoms()(i, a);
    for (int a = 0; a < 3; ++a)
        sites[static_cast<std::size_t>(a)] =
            m_site_oxygen_weight * w.atoms()(0, a) + m_site_hydrogen_weight * (w.atoms()(1, a) + w.atoms()(2, a));
    double coulomb = 0.0;
    Mat3 wc{};
    ewald_nc(w.box, sites, gradient, coulomb, wc, charges);

    EXPECT_NEAR(r.energy, coulomb, 1e-14);
    const double expected_tail = std::pow(1.0 / (15.0 * 16.0 * 17.0), 2) * (15.0 * 16.0 * 17.0) * tail_prefactor;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(r.virial[a][b], -wc[a][b] + (a == b ? expected_tail : 0.0), 1e-14) << a << b;
    for (int a = 0; a < 3; ++a) {
        const std::size_t k = static_cast<std::size_t>(a);
        EXPECT_NEAR(r.forces[k * 3], -m_site_oxygen_weight * gradient[k], 1e-12);
        EXPECT_NEAR(r.forces[1 + k * 3], -(gradient[3 + k] + m_site_hydrogen_weight * gradient[k]), 1e-12);
    }
}

TEST(Qtip4pf, EquilibriumMoleculeHasNoIntramolecularEnergy) {
    WaterBox w = water_grid(1, {15, 15, 15}, 4, 0.0);
    std::vector<double> positions(9), gradient(9, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int a = 0; a < 3; ++a) positions[static_cast<std::size_t>(3 * i + a)] = w.atoms()(i, a);
    double energy = 1.0;
    Mat3 wi;
    intra_morse_harm(positions, gradient, energy, wi, 1.87448361664191, 1.78, 0.185, 0.07, 1.21);
    EXPECT_NEAR(energy, 0.0, 1e-24);
    for (double g : gradient) EXPECT_NEAR(g, 0.0, 1e-12);
}

TEST(Qtip4pf, EmptySystemHasNoEnergy) {
    Result r;
    r.energy = 1.0;
    r.virial[1][2] = 1.0;
    qtip4pf({10, 10, 10}, ConstAtomArray(nullptr, 0), AtomArray(nullptr, 0), r.energy, r.virial);
    EXPECT_EQ(r.energy, 0.0);
    for (const auto& row : r.virial)
        for (double v : row) EXPECT_EQ(v, 0.0);
}

TEST(Qtip4pf, RefusesIncompleteMoleculesAndBadBoxes) {
    std::vector<double> four(12, 1.0), forces(12);
    double e;
    Mat3 v;
    EXPECT_TRUE(ends_with(
        [&] {
            qtip4pf({10, 10, 10}, ConstAtomArray(four.data(), 4), AtomArray(forces.data(), 4), e, v);
        },
        0, "STOP ERROR 1 in POTENTIAL"));
    WaterBox w = water_grid(1, {10, 10, 10}, 1);
    const Vec3 bad[] = {{0, 10, 10}, {10, -3, 10}, {10, 10, INFINITY}, {NAN, 10, 10}};
    for (const Vec3& box : bad)
        EXPECT_TRUE(ends_with([&] { qtip4pf(box, w.atoms(), AtomArray(forces.data(), 3), e, v); }, 2,
                              "positive, finite box lengths"));
}

}  // namespace
