// The LEPS reaction surfaces: the modes lepsm1 and lepsm2 through the step the driver computes,
// and the shared LEPS energy against its table of constants.
#include "pes/small/leps.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "step_fixture.hpp"

namespace {

const Mat3 box = steptest::diagonal(20.0, 20.0, 20.0);  // the models do not read the cell
using Atoms = std::vector<Vec3>;

// Energy of the mode with storage value k of the positions moved by shift.
double energy_moved(steptest::ModelStep& m, const Atoms& atoms, std::size_t k, double shift) {
    std::vector<double> r = steptest::storage_of(atoms);
    r[k] += shift;
    return m.compute(box, r).energy();
}

// Atoms on a line, A at the origin, B at 1, C at 2.3: the force on x_B is minus the slope of the
// energy, -2.8246 (a force of half that, -1.4123, was once sent).
TEST(Leps, ForceOnBIsTheFullSlopeOnALine) {
    const Atoms line{{0, 0, 0}, {1.0, 0, 0}, {2.3, 0, 0}};
    steptest::ModelStep m("lepsm1");
    const double h = 1e-6;
    const double slope = (energy_moved(m, line, 1, h) - energy_moved(m, line, 1, -h)) / (2 * h);
    m.compute(box, line);
    EXPECT_NEAR(m.force(1, 0), -2.82463, 5e-5);
    EXPECT_NEAR(m.force(1, 0) / -slope, 1.0, 1e-6);
}

// With C far away the surface is the AB Morse curve d/(1+acb) (e^{-2 alpha x} - 2 e^{-alpha x}),
// x = r_AB - r0: its minimum -d/(1+acb) at r0, and no force on x_B there.
TEST(Leps, FarThirdAtomLeavesTheMorseCurveOfThePair) {
    const double depth = 4.746 / 1.05;
    steptest::ModelStep m("lepsm1");
    for (double rab : {0.6, 0.742, 0.9, 1.4}) {
        m.compute(box, Atoms{{0, 0, 0}, {rab, 0, 0}, {30, 0, 0}});
        const double x = rab - 0.742;
        const double morse = depth * (std::exp(-2 * 1.942 * x) - 2 * std::exp(-1.942 * x));
        EXPECT_NEAR(m.energy(), morse, 1e-9) << rab;
    }
    m.compute(box, Atoms{{0, 0, 0}, {0.742, 0, 0}, {10, 0, 0}});
    EXPECT_NEAR(m.energy(), -depth, 1e-6);
    EXPECT_NEAR(m.force(1, 0), 0.0, 1e-6);
    // Moving B uphill (stretching AB) gives a force pulling it back.
    EXPECT_LT(m.compute(box, Atoms{{0, 0, 0}, {0.9, 0, 0}, {10, 0, 0}}).force(1, 0), 0.0);
}

// Where the energy is level along a listed coordinate its force is a zero with a negative sign,
// sent as it is: C so far away that moving it changes no bit of the energy. The coordinates that
// carry no force are +0.
TEST(Leps, LevelCoordinateGetsMinusZero) {
    steptest::ModelStep m("lepsm1");
    m.compute(box, Atoms{{0, 0, 0}, {0.9, 0, 0}, {1000, 0, 0}});
    EXPECT_EQ(m.force(2, 0), 0.0);
    EXPECT_TRUE(std::signbit(m.force(2, 0)));
    EXPECT_LT(m.force(1, 0), 0.0);
    for (std::size_t k = 3; k < 9; ++k) EXPECT_FALSE(std::signbit(m.forces()[k])) << k;
    EXPECT_FALSE(std::signbit(m.force(0, 0)));
}

TEST(Leps, ModelTwoAddsTheCouplingOfAtomD) {
    const std::vector<Atoms> cases{
        // x_B - x_D = 0 and r_AB = r_AC / 2: the coupling vanishes.
        {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {1, 0.3, -0.4}},
        {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {0.5, 0, 0}},
        {{0.2, 0.1, 0}, {1.2, -0.3, 0.4}, {2.5, 0.6, -0.2}, {-0.4, 1.0, 2.0}},
    };
    steptest::ModelStep m("lepsm2");
    for (const Atoms& c : cases) {
        const Vec3 &a = c[0], &b = c[1], &cc = c[2], &d = c[3];
        const double rab =
            std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
        const double rac = std::sqrt((a[0] - cc[0]) * (a[0] - cc[0]) + (a[1] - cc[1]) * (a[1] - cc[1]) +
                                     (a[2] - cc[2]) * (a[2] - cc[2]));
        const double t = rab - (0.5 * rac - (b[0] - d[0]) / 1.1540000438690186);
        const double expected = v_leps({a, b, cc}, leps_model2) + 0.405 * t * t;
        EXPECT_NEAR(m.compute(box, c).energy(), expected, 1e-12);
    }
    const Atoms& zero_coupling = cases[0];
    EXPECT_EQ(m.compute(box, zero_coupling).energy(),
              v_leps({zero_coupling[0], zero_coupling[1], zero_coupling[2]}, leps_model2));
}

// D enters only through x_D: its y and z move nothing.
TEST(Leps, ModelTwoIgnoresTheTransverseCoordinatesOfD) {
    Atoms atoms{{0.2, 0.1, 0}, {1.2, -0.3, 0.4}, {2.5, 0.6, -0.2}, {-0.4, 1.0, 2.0}};
    steptest::ModelStep m("lepsm2");
    m.compute(box, atoms);
    const double energy = m.energy();
    const std::vector<double> forces(m.forces().begin(), m.forces().end());
    atoms[3][1] += 3.7;
    atoms[3][2] -= 1.9;
    m.compute(box, atoms);
    EXPECT_EQ(m.energy(), energy);
    EXPECT_EQ(std::vector<double>(m.forces().begin(), m.forces().end()), forces);
}

// Two atoms at one place give a pair distance of 0: energy and forces stay finite.
TEST(Leps, CoincidentAtomsGiveFiniteValues) {
    Atoms atoms{{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {1.5, 0.2, 0.1}};
    for (const char* mode : {"lepsm1", "lepsm2"}) {
        if (std::string(mode) == "lepsm2") atoms.push_back({0.9, -0.7, 1.2});
        steptest::ModelStep m(mode);
        m.compute(box, atoms);
        EXPECT_TRUE(std::isfinite(m.energy())) << mode;
        for (double f : m.forces()) EXPECT_TRUE(std::isfinite(f)) << mode;
    }
}

// The LEPS energy written out from the table of constants, every pair close enough to count, so
// that each depth and Sato parameter, r0 and alpha is pinned by an independent evaluation.
TEST(Leps, EnergyFollowsTheTableOfConstants) {
    struct Table {
        const char* name;
        const LepsConstants& constants;
        double acb_ca;  // the Sato parameter of CA, the one constant the models do not share
    };
    const std::array<Vec3, 3> geometries[] = {
        {{{0, 0, 0}, {0.8, 0.1, 0}, {0.4, 0.9, 0.2}}},
        {{{0.3, -0.2, 0.1}, {1.2, 0.4, -0.3}, {-0.5, 0.6, 0.4}}},
    };
    for (const Table& m : {Table{"model 1", leps_model1, 0.3}, Table{"model 2", leps_model2, 0.8}}) {
        const double d[3] = {4.746, 4.746, 3.445}, acb[3] = {0.05, 0.05, m.acb_ca};
        for (const auto& r : geometries) {
            double q = 0, j[3];
            for (int k = 0; k < 3; ++k) {
                const Vec3 &a = r[static_cast<std::size_t>(k)], &b = r[static_cast<std::size_t>((k + 1) % 3)];
                const double x = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                           (a[2] - b[2]) * (a[2] - b[2])) -
                                 0.742;
                const double e1 = std::exp(-1.942 * x), e2 = e1 * e1;
                q += d[k] / (1 + acb[k]) * (0.5 * (1.5 * e2 - e1));
                j[k] = d[k] / (1 + acb[k]) * (0.25 * (e2 - 6 * e1));
            }
            const double expected = q - std::sqrt(0.5 * ((j[0] - j[1]) * (j[0] - j[1]) + (j[1] - j[2]) * (j[1] - j[2]) +
                                                         (j[2] - j[0]) * (j[2] - j[0])));
            EXPECT_NEAR(v_leps(r, m.constants), expected, 1e-13) << m.name;
        }
    }
}

// The two models differ only in the Sato parameter of CA: they agree while C is far from A.
TEST(Leps, ModelsDifferOnlyThroughThePairCA) {
    const std::array<Vec3, 3> far{{{0, 0, 0}, {0.8, 0, 0}, {-40, 0, 0}}};
    const std::array<Vec3, 3> near{{{0, 0, 0}, {0.8, 0, 0}, {0.3, 0.7, 0}}};
    EXPECT_NEAR(v_leps(far, leps_model1), v_leps(far, leps_model2), 1e-14);
    EXPECT_GT(std::abs(v_leps(near, leps_model1) - v_leps(near, leps_model2)), 1e-3);
}

}  // namespace
