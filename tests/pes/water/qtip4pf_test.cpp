#include "pes/water/qtip4pf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "pes/water/ewald.hpp"
#include "qtip4pf_reference.hpp"
#include "run_end.hpp"
#include "step_fixture.hpp"
#include "water_box.hpp"

namespace {

struct Result {
    double energy = 0;
    std::vector<double> forces;  // atom index fastest
    Mat3 virial{};
};

// One step of mode qtip4pf as the driver computes it, with the box as the cell.
Result evaluate(steptest::ModelStep& model, const WaterBox& w) {
    model.compute(steptest::diagonal(w.box[0], w.box[1], w.box[2]), w.positions);
    return {model.energy(), {model.forces().begin(), model.forces().end()}, model.virial()};
}
Result evaluate(const WaterBox& w) {
    steptest::ModelStep model("qtip4pf");
    return evaluate(model, w);
}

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
        steptest::ModelStep model("qtip4pf");
        const Result r = evaluate(model, w);
        const double h = 1e-5;
        AtomArray atoms = w.atoms();
        // Sample atoms of the first, a middle and the last molecule.
        for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, w.nat / 2, w.nat - 1}) {
            for (int a = 0; a < 3; ++a) {
                const double saved = atoms(i, a);
                atoms(i, a) = saved + h;
                const double plus = evaluate(model, w).energy;
                atoms(i, a) = saved - h;
                const double minus = evaluate(model, w).energy;
                atoms(i, a) = saved;
                // The erfc approximation is differentiated exactly but its value is approximate.
                EXPECT_NEAR(r.forces[static_cast<std::size_t>(i + a * w.nat)], (minus - plus) / (2 * h), 2e-6)
                    << c.name << " atom " << i << " axis " << a;
            }
        }
    }
}

// The step's energy with the Ewald splitting frozen at p: the virial is the strain derivative at
// a fixed splitting, while the model re-chooses the splitting from the box on every step.
double energy_with_splitting(steptest::ModelStep& model, const WaterBox& w, const EwaldParameters& p) {
    std::vector<Vec3> rows;
    std::vector<double> charges;
    reference::charge_sites(w.positions, rows, charges);
    const std::vector<double> sites = steptest::storage_of(rows);
    std::vector<double> g(sites.size(), 0.0);
    const ConstAtomArray at(sites.data(), w.nat);
    const AtomArray gradient(g.data(), w.nat);
    double own = 0.0, frozen = 0.0;
    Mat3 wv{};
    EwaldSum sum;
    sum.ewald_nc(w.box, at, gradient, own, wv, charges);
    sum.rwald_basic(w.box, at, gradient, frozen, wv, charges, p.real_cutoff, p.alpha);
    sum.kwald_nc(w.box, at, gradient, frozen, wv, charges, p.alpha, p.k_cutoff_squared, p.kmax);
    return evaluate(model, w).energy - own + frozen;
}

// Stretching the box and every coordinate along one axis by (1 + e) changes the energy by
// -virial(a, a) * e; the Lennard-Jones tail is in the virial but not in the energy.
TEST(Qtip4pf, VirialDiagonalMatchesFiniteStrain) {
    for (const Config& c : configs) {
        WaterBox w = water_grid(c.per_side, c.box, 7);
        steptest::ModelStep model("qtip4pf");
        const Result r = evaluate(model, w);
        const EwaldParameters p = ewald_parameters(w.box, w.nat);
        const double e = 1e-6;
        for (int a = 0; a < 3; ++a) {
            auto strained = [&](double factor) {
                WaterBox s = w;
                s.box[static_cast<std::size_t>(a)] *= factor;
                for (std::int64_t i = 0; i < s.nat; ++i) s.atoms()(i, a) *= factor;
                return energy_with_splitting(model, s, p);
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

// The Lennard-Jones part of a step: the total less the Coulomb and intramolecular parts of the
// plain reference, as energy, forces (atom index fastest) and virial.
Result lennard_jones_part(const WaterBox& w) {
    Result r = evaluate(w);
    for (const reference::Terms& t : {reference::coulomb(w.box, w.positions), reference::bond_and_bend(w.positions)}) {
        r.energy -= t.energy;
        for (std::size_t i = 0; i < t.gradient.size(); ++i)
            for (std::size_t a = 0; a < 3; ++a) r.forces[i + a * t.gradient.size()] += t.gradient[i][a];
        for (std::size_t a = 0; a < 3; ++a)
            for (std::size_t b = 0; b < 3; ++b) r.virial[a][b] += t.w[a][b];
    }
    return r;
}

// The oxygen pairs written out plainly, with the tail in the virial.
Result plain_lennard_jones(const WaterBox& w) {
    const reference::Terms t = reference::lennard_jones(w.box, w.positions);
    Result r;
    r.energy = t.energy;
    r.forces.assign(w.positions.size(), 0.0);
    for (std::size_t i = 0; i < t.gradient.size(); ++i)
        for (std::size_t a = 0; a < 3; ++a) r.forces[i + a * t.gradient.size()] = -t.gradient[i][a];
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) r.virial[a][b] = -t.w[a][b];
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
        // The Lennard-Jones part is the step's total less the plain Coulomb energy: besides its
        // own tolerance it carries the rounding of the Coulomb sum (a few units in the last place
        // of its terms' magnitudes), whose terms the kernels add in another order.
        const double scale = std::max(1e-3, std::fabs(want.energy));
        const double coulomb_rounding = 1e-14 * reference::coulomb(w.box, w.positions).magnitude;
        EXPECT_NEAR(got.energy, want.energy, 1e-11 * scale + coulomb_rounding) << c.name;
        for (std::size_t k = 0; k < got.forces.size(); ++k)
            ASSERT_NEAR(got.forces[k], want.forces[k], 1e-11) << c.name << " component " << k;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                EXPECT_NEAR(got.virial[a][b], want.virial[a][b], 1e-11 * scale + coulomb_rounding)
                    << c.name << " virial " << a << b;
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
        // A pair just inside the cut-off would add about -2.2e-6 hartree.
        EXPECT_NEAR(lennard_jones_part(w).energy, 0.0, 1e-13) << "first oxygen at x = " << x0;
    }
}

TEST(Qtip4pf, InvariantUnderTranslationAndHydrogenExchange) {
    for (const Config& c : configs) {
        WaterBox w = water_grid(c.per_side, c.box, 9);
        steptest::ModelStep model("qtip4pf");
        const Result r = evaluate(model, w);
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
            const Result t = evaluate(model, moved);
            EXPECT_NEAR(t.energy, r.energy, 1e-10 * std::fabs(r.energy)) << c.name << ", " << m.what;
            for (std::size_t k = 0; k < r.forces.size(); ++k)
                ASSERT_NEAR(t.forces[k], r.forces[k], 1e-9) << c.name << ", " << m.what;
        }

        WaterBox swapped = w;
        for (std::int64_t o = 0; o < w.nat; o += 3)
            for (int a = 0; a < 3; ++a) std::swap(swapped.atoms()(o + 1, a), swapped.atoms()(o + 2, a));
        const Result s = evaluate(model, swapped);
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

// The whole step against the plain model: the M sites and their charges, the Ewald sum, the
// oxygen pairs with the tail, the bond and bend terms, and the signs that join them.
TEST(Qtip4pf, AgreesWithThePlainModel) {
    for (const Config& c : configs) {
        const WaterBox w = water_grid(c.per_side, c.box, 19, 0.3);
        const Result got = evaluate(w);
        const reference::Step want = reference::qtip4pf(w.box, w.positions);
        EXPECT_NEAR(got.energy, want.energy, 1e-12 * std::fabs(want.energy)) << c.name;
        for (std::int64_t i = 0; i < w.nat; ++i)
            for (std::size_t a = 0; a < 3; ++a)
                ASSERT_NEAR(got.forces[static_cast<std::size_t>(i) + a * w.positions.size() / 3],
                            want.forces[static_cast<std::size_t>(i)][a], 1e-11)
                    << c.name << " atom " << i << " axis " << a;
        for (std::size_t a = 0; a < 3; ++a)
            for (std::size_t b = 0; b < 3; ++b)
                EXPECT_NEAR(got.virial[a][b], want.virial[a][b], 1e-11) << c.name << " virial " << a << b;
    }
}

// One molecule at its equilibrium geometry (both O-H at 1.78 bohr, the angle at 107.4 degrees)
// in a box longer than the cut-off: no bond or bend energy or force, no oxygen pair (not even
// with its own images), so energy, forces and virial are the Ewald sum's alone, plus the tail on
// the diagonal.
TEST(Qtip4pf, LoneEquilibriumMoleculeIsEwaldPlusTail) {
    const WaterBox w = water_grid(1, {17.5, 18, 19}, 3, 0.0);
    const Result r = evaluate(w);
    const reference::Terms coulomb = reference::coulomb(w.box, w.positions);

    EXPECT_NEAR(r.energy, coulomb.energy, 1e-14);
    const double expected_tail = std::pow(1.0 / (17.5 * 18.0 * 19.0), 2) * (17.5 * 18.0 * 19.0) * tail_prefactor;
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b)
            EXPECT_NEAR(r.virial[a][b], -coulomb.w[a][b] + (a == b ? expected_tail : 0.0), 1e-14) << a << b;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(r.forces[i + 3 * a], -coulomb.gradient[i][a], 1e-12) << i << a;
}

TEST(Qtip4pf, EmptySystemHasNoEnergy) {
    steptest::ModelStep model("qtip4pf");
    model.compute(steptest::diagonal(10, 10, 10), std::vector<double>{});
    EXPECT_EQ(model.energy(), 0.0);
    for (const auto& row : model.virial())
        for (double v : row) EXPECT_EQ(v, 0.0);
}

// A cell whose diagonal cannot be a box is refused before any work.
TEST(Qtip4pf, RefusesBadBoxes) {
    const WaterBox w = water_grid(1, {10, 10, 10}, 1);
    const Vec3 bad[] = {{0, 10, 10}, {10, -3, 10}, {10, 10, INFINITY}, {NAN, 10, 10}};
    for (const Vec3& box : bad) {
        steptest::ModelStep model("qtip4pf");
        EXPECT_TRUE(ends_with([&] { model.compute(steptest::diagonal(box[0], box[1], box[2]), w.positions); }, 2,
                              "positive, finite diagonal elements"));
    }
}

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
    const WaterBox w = water_grid(1, {10, 10, 10}, 1);
    for (const Runaway& r : runaway) {
        steptest::ModelStep model("qtip4pf");
        EXPECT_TRUE(ends_with([&] { model.compute(steptest::diagonal(r.box[0], r.box[1], r.box[2]), w.positions); }, 2,
                              r.message))
            << r.name;
    }
}

}  // namespace
