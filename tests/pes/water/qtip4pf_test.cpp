#include "pes/water/qtip4pf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "pes/water/ewald.hpp"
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

// The Lennard-Jones part of a step: the total less the Coulomb and intramolecular parts, as
// energy, forces (atom index fastest) and virial.
Result lennard_jones_part(WaterBox& w) {
    Result r = evaluate(w);
    std::vector<double> sites, charges, positions(static_cast<std::size_t>(3 * w.nat));
    sites_of(w, sites, charges);
    for (std::int64_t i = 0; i < w.nat; ++i)
        for (int a = 0; a < 3; ++a) positions[static_cast<std::size_t>(3 * i + a)] = w.atoms()(i, a);
    std::vector<double> coulomb_gradient(sites.size(), 0.0), intra_gradient(sites.size(), 0.0);
    double coulomb = 0.0, intra = 0.0;
    Mat3 wc{}, wi{};
    ewald_nc(w.box, sites, coulomb_gradient, coulomb, wc, charges);
    intra_morse_harm(positions, intra_gradient, intra, wi, 1.87448361664191, 1.78, 0.185, 0.07, 1.21);
    r.energy -= coulomb + intra;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) r.virial[a][b] += wc[a][b] + wi[a][b];
    for (std::int64_t i = 0; i < w.nat; ++i)
        for (int a = 0; a < 3; ++a) {
            const auto k = static_cast<std::size_t>(3 * i + a);
            const auto m = static_cast<std::size_t>(3 * (i - i % 3) + a);  // the molecule's M site
            double coulomb_on_atom = coulomb_gradient[k];
            if (i % 3 == 0) coulomb_on_atom = m_site_oxygen_weight * coulomb_gradient[k];
            if (i % 3 != 0) coulomb_on_atom += m_site_hydrogen_weight * coulomb_gradient[m];
            r.forces[static_cast<std::size_t>(i + a * w.nat)] += coulomb_on_atom + intra_gradient[k];
        }
    return r;
}

// The oxygen pairs written out plainly: every pair of oxygens, and every oxygen with itself, at
// every periodic image within the cut-off (halving the pairs of an oxygen with its own images).
Result plain_lennard_jones(WaterBox& w) {
    Result r;
    r.forces.assign(w.positions.size(), 0.0);
    AtomArray atoms = w.atoms();
    const double cutoff2 = 289.25625102614634;
    int reach[3];
    for (int a = 0; a < 3; ++a) reach[a] = static_cast<int>(std::ceil(std::sqrt(cutoff2) / w.box[a])) + 1;
    for (std::int64_t i = 0; i < w.nat; i += 3)
        for (std::int64_t j = 0; j <= i; j += 3) {
            double d0[3];
            for (int a = 0; a < 3; ++a) {
                const double l = w.box[static_cast<std::size_t>(a)];
                d0[a] = atoms(j, a) - atoms(i, a);
                d0[a] -= l * std::round(d0[a] / l);
            }
            const double weight = i == j ? 0.5 : 1.0;
            for (int nx = -reach[0]; nx <= reach[0]; ++nx)
                for (int ny = -reach[1]; ny <= reach[1]; ++ny)
                    for (int nz = -reach[2]; nz <= reach[2]; ++nz) {
                        const double d[3] = {d0[0] + nx * w.box[0], d0[1] + ny * w.box[1], d0[2] + nz * w.box[2]};
                        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                        if (r2 == 0.0 || r2 >= cutoff2) continue;
                        const double x = std::pow(35.634452691599996 / r2, 3);
                        r.energy += weight * 0.001180588 * (x - 1.0) * x;
                        const double f = 0.014167056 * (x - 0.5) * x / r2;
                        for (int a = 0; a < 3; ++a) {
                            r.forces[static_cast<std::size_t>(i + a * w.nat)] -= weight * f * d[a];
                            r.forces[static_cast<std::size_t>(j + a * w.nat)] += weight * f * d[a];
                            for (int b = 0; b < 3; ++b) r.virial[a][b] += weight * d[a] * f * d[b];
                        }
                    }
        }
    for (int a = 0; a < 3; ++a) r.virial[a][a] += tail(w);
    return r;
}

// The oxygen pairs summed through the cell grid must be those of the plain loop over every
// periodic image: in boxes shorter than twice the cut-off (17 bohr) an oxygen meets several
// images of another and images of itself; in longer ones the minimum image alone.
TEST(Qtip4pf, OxygenPairsSumEveryImageWithinTheCutOff) {
    const Config cases[] = {
        {"one molecule, images of itself", 1, {12, 13, 14}},
        {"8 molecules, box shorter than the cut-off", 2, {12.5, 12.5, 12.5}},
        {"27 molecules, box between one and two cut-offs", 3, {24, 26.5, 30}},
        {"64 molecules at liquid density", 4, {23.5, 23.5, 23.5}},
        {"slab, one short axis", 3, {60, 62, 20}},
        {"cut-off near half the box", 3, {34, 35, 36}},
        {"many cells per axis", 4, {60, 62, 75}},
    };
    for (const Config& c : cases) {
        WaterBox w = water_grid(c.per_side, c.box, 13, 0.3);
        const Result got = lennard_jones_part(w);
        const Result want = plain_lennard_jones(w);
        ASSERT_NE(want.energy, 0.0) << c.name;
        const double scale = std::max(1e-3, std::fabs(want.energy));
        EXPECT_NEAR(got.energy, want.energy, 1e-11 * scale) << c.name;
        for (std::size_t k = 0; k < got.forces.size(); ++k)
            ASSERT_NEAR(got.forces[k], want.forces[k], 1e-11) << c.name << " component " << k;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                EXPECT_NEAR(got.virial[a][b], want.virial[a][b], 1e-11 * scale) << c.name << " virial " << a << b;
    }
}

// Two oxygens exactly half a box apart on x in a box shorter than twice the cut-off: the images
// on both sides are equally near, so the Lennard-Jones forces on the oxygens cancel; in a box of
// twice the cut-off or more the pair at half a box lies beyond the cut-off.
TEST(Qtip4pf, OxygensHalfABoxApartFeelBothImages) {
    for (double side : {20.0, 40.0}) {
        WaterBox w = water_grid(1, {side, side, side}, 8, 0.0);
        WaterBox both;
        both.nat = 6;
        both.box = w.box;
        both.positions.assign(18, 0.0);
        for (int i = 0; i < 3; ++i)
            for (int a = 0; a < 3; ++a) {
                both.atoms()(i, a) = w.atoms()(i, a);
                both.atoms()(i + 3, a) = w.atoms()(i, a) + (a == 0 ? side / 2 : 0.0);
            }
        ASSERT_EQ(both.atoms()(3, 0) - both.atoms()(0, 0), side / 2);
        const Result lj = lennard_jones_part(both);
        EXPECT_NEAR(lj.forces[0], 0.0, 1e-14) << side;
        EXPECT_NEAR(lj.forces[3], 0.0, 1e-14) << side;
        const Result want = plain_lennard_jones(both);
        EXPECT_NEAR(lj.energy, want.energy, 1e-14) << side;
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

// One molecule at its equilibrium geometry in a box longer than the cut-off: no intramolecular
// energy or force, no oxygen pair (not even with its own images), so energy, forces and virial
// are the Ewald sum's alone, plus the tail on the diagonal.
TEST(Qtip4pf, LoneEquilibriumMoleculeIsEwaldPlusTail) {
    WaterBox w = water_grid(1, {17.5, 18, 19}, 3, 0.0);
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
    const double expected_tail = std::pow(1.0 / (17.5 * 18.0 * 19.0), 2) * (17.5 * 18.0 * 19.0) * tail_prefactor;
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

namespace {

// Work that grows with the square of a cell's aspect ratio (wave vectors) or with the inverse
// cube of a box length (periodic images of the oxygen pairs) is refused before it starts, with
// the counts in the message; the boxes that users run stay well inside the budgets.
TEST(Qtip4pf, WorkBudgetsRefuseRunawayBoxesOnly) {
    struct Usual {
        const char* name;
        std::int64_t molecules;
        Vec3 shape;  // relative box lengths at liquid density
    };
    const Usual usual[] = {
        {"1,000 waters, cube", 1000, {1, 1, 1}},
        {"10,000 waters, 20 x 20 x 1 slab", 10000, {20, 20, 1}},
        {"10,000 waters, 20 x 1 x 1 rod", 10000, {20, 1, 1}},
        {"3,000 waters, 1 x 20 x 20 slab", 3000, {1, 20, 20}},
        {"64 waters, cube shorter than twice the cut-off", 64, {1, 1, 1}},
        {"one water in its own volume", 1, {1, 1, 1}},
    };
    for (const Usual& u : usual) {
        const double unit = liquid_box_side(u.molecules) / std::cbrt(u.shape[0] * u.shape[1] * u.shape[2]);
        const Vec3 box{unit * u.shape[0], unit * u.shape[1], unit * u.shape[2]};
        const EwaldSize size = ewald_size(box, 3 * u.molecules);
        EXPECT_LE(size.wave_vectors * 3.0, ewald_wave_vector_budget) << u.name;
        EXPECT_LE(size.table_entries * 3.0, ewald_table_budget) << u.name;
        EXPECT_LE(oxygen_images(box, u.molecules).pair_images * 3.0, lj_image_budget) << u.name;
    }

    struct Runaway {
        const char* name;
        Vec3 box;
        const char* message;
    };
    const Runaway runaway[] = {
        {"slab 10 x 1e5 x 1e5 bohr", {10, 1e5, 1e5}, "would need 126329516552 wave vectors"},
        {"needle 1e6 x 10 x 10 bohr", {1e6, 10, 10}, "wave vectors, more than its budget of 16777216"},
        {"cube of 0.01 bohr", {0.01, 0.01, 0.01}, "periodic images"},
    };
    WaterBox w = water_grid(1, {10, 10, 10}, 1);
    std::vector<double> forces(9);
    double e = 0;
    Mat3 v{};
    for (const Runaway& r : runaway)
        EXPECT_TRUE(ends_with([&] { qtip4pf(r.box, w.atoms(), AtomArray(forces.data(), 3), e, v); }, 2, r.message))
            << r.name;
}

}  // namespace
