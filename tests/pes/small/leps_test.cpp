#include "pes/small/leps.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pes/model_check.hpp"

namespace {

using namespace model_check;

struct ModelCase {
    std::string name;
    SurfaceCall model;
    std::vector<std::size_t> moving;  // storage positions that carry forces
};

const std::vector<ModelCase>& models() {
    static const std::vector<ModelCase> cases{
        {"model 1", leps_m1, {1, 2}},  // x_B, x_C
        {"model 2", leps_m2, {1, 3}},  // x_B, x_D
    };
    return cases;
}

struct Geometry {
    std::vector<double> r;
    bool smooth;  // false where a pair distance is 0 and the energy has a kink
};

std::vector<Geometry> geometries(std::size_t nat) {
    const std::vector<std::pair<std::vector<Vec3>, bool>> g3{
        {{{0, 0, 0}, {0.742, 0, 0}, {10, 0, 0}}, true},
        {{{0.1, -0.2, 0.3}, {1.3, 0.4, -0.1}, {2.2, 0.9, 0.5}}, true},
        {{{0, 0, 0}, {1.1, 0.3, 0}, {2.0, -0.4, 0.2}}, true},
        {{{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {1.5, 0.2, 0.1}}, false},  // A and B coincide
    };
    std::vector<Geometry> out;
    for (auto [atoms, smooth] : g3) {
        if (nat == 4) atoms.push_back({0.9, -0.7, 1.2});
        out.push_back({storage(atoms), smooth});
    }
    return out;
}

// Each listed force is minus the central difference of the model's own energy over +-1e-4 in its
// coordinate (divided by twice the step), so minus the slope of that energy; every other value
// is zero.
TEST(Leps, ForcesAreMinusTheSlopeOfTheEnergyOnTheListedCoordinatesOnly) {
    for (const auto& m : models()) {
        const std::size_t nat = m.moving.back() == 3 ? 4 : 3;
        for (const auto& [r, smooth] : geometries(nat)) {
            SCOPED_TRACE(m.name);
            const Result res = run(m.model, r);
            ASSERT_TRUE(std::isfinite(res.energy));
            for (std::size_t k = 0; k < r.size(); ++k) {
                bool listed = false;
                for (std::size_t j : m.moving) listed = listed || j == k;
                if (!listed) {
                    EXPECT_EQ(res.forces[k], 0.0) << "value " << k;
                    continue;
                }
                const double expected = -(energy_at(m.model, r, k, 1e-4) - energy_at(m.model, r, k, -1e-4)) / 2e-4;
                EXPECT_EQ(res.forces[k], expected) << "value " << k;
                if (!smooth) continue;
                const double h = 1e-6;
                const double slope = (energy_at(m.model, r, k, h) - energy_at(m.model, r, k, -h)) / (2 * h);
                EXPECT_NEAR(res.forces[k], -slope, 1e-6 * (1 + std::abs(slope))) << "value " << k;
            }
        }
    }
}

// Atoms on a line, A at the origin, B at 1, C at 2.3: the force on x_B is minus the slope of the
// energy, -2.8246 (a force of half that, -1.4123, was once sent).
TEST(Leps, ForceOnBIsTheFullSlopeOnALine) {
    const auto r = storage({{0, 0, 0}, {1.0, 0, 0}, {2.3, 0, 0}});
    const Result res = run(leps_m1, r);
    EXPECT_NEAR(res.forces[1], -2.82463, 5e-5);
    const double h = 1e-6;
    const double slope = (energy_at(leps_m1, r, 1, h) - energy_at(leps_m1, r, 1, -h)) / (2 * h);
    EXPECT_NEAR(res.forces[1] / -slope, 1.0, 1e-6);
}

// With C far away the surface is the AB Morse curve d/(1+acb) (e^{-2 alpha x} - 2 e^{-alpha x}),
// x = r_AB - r0: its minimum -d/(1+acb) at r0, and no force on x_B there.
TEST(Leps, FarThirdAtomLeavesTheMorseCurveOfThePair) {
    const double depth = 4.746 / 1.05;
    for (double rab : {0.6, 0.742, 0.9, 1.4}) {
        const auto r = storage({{0, 0, 0}, {rab, 0, 0}, {30, 0, 0}});
        const Result res = run(leps_m1, r);
        const double x = rab - 0.742;
        const double morse = depth * (std::exp(-2 * 1.942 * x) - 2 * std::exp(-1.942 * x));
        EXPECT_NEAR(res.energy, morse, 1e-9) << rab;
    }
    const Result at_min = run(leps_m1, storage({{0, 0, 0}, {0.742, 0, 0}, {10, 0, 0}}));
    EXPECT_NEAR(at_min.energy, -depth, 1e-6);
    EXPECT_NEAR(at_min.forces[1], 0.0, 1e-6);
    // Moving B uphill (stretching AB) gives a force pulling it back.
    const Result stretched = run(leps_m1, storage({{0, 0, 0}, {0.9, 0, 0}, {10, 0, 0}}));
    EXPECT_LT(stretched.forces[1], 0.0);
}

TEST(Leps, ModelTwoAddsTheCouplingOfAtomD) {
    struct Case {
        std::vector<Vec3> atoms;
    };
    const std::vector<Case> cases{
        // x_B - x_D = 0 and r_AB = r_AC / 2: the coupling vanishes.
        {{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {1, 0.3, -0.4}}},
        {{{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {0.5, 0, 0}}},
        {{{0.2, 0.1, 0}, {1.2, -0.3, 0.4}, {2.5, 0.6, -0.2}, {-0.4, 1.0, 2.0}}},
    };
    for (const auto& c : cases) {
        const auto r = storage(c.atoms);
        const Vec3 &a = c.atoms[0], &b = c.atoms[1], &cc = c.atoms[2], &d = c.atoms[3];
        const double rab =
            std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
        const double rac = std::sqrt((a[0] - cc[0]) * (a[0] - cc[0]) + (a[1] - cc[1]) * (a[1] - cc[1]) +
                                     (a[2] - cc[2]) * (a[2] - cc[2]));
        const double t = rab - (0.5 * rac - (b[0] - d[0]) / 1.1540000438690186);
        const double expected = v_leps({a, b, cc}, leps_model2) + 0.405 * t * t;
        EXPECT_NEAR(run(leps_m2, r).energy, expected, 1e-12);
    }
    const auto zero_coupling = storage(cases[0].atoms);
    EXPECT_EQ(run(leps_m2, zero_coupling).energy,
              v_leps({cases[0].atoms[0], cases[0].atoms[1], cases[0].atoms[2]}, leps_model2));
}

// D enters only through x_D: its y and z move nothing.
TEST(Leps, ModelTwoIgnoresTheTransverseCoordinatesOfD) {
    std::vector<Vec3> atoms{{0.2, 0.1, 0}, {1.2, -0.3, 0.4}, {2.5, 0.6, -0.2}, {-0.4, 1.0, 2.0}};
    const Result base = run(leps_m2, storage(atoms));
    atoms[3][1] += 3.7;
    atoms[3][2] -= 1.9;
    const Result moved = run(leps_m2, storage(atoms));
    EXPECT_EQ(moved.energy, base.energy);
    EXPECT_EQ(moved.forces, base.forces);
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
