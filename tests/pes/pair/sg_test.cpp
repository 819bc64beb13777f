#include "pes/pair/sg.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pair_fixture.hpp"

namespace {

using namespace pairtest;

// The pair potential written out from its coefficients, with std::pow.
double closed_form_energy(double r) {
    const double rep = std::exp(1.713 - 1.5671 * r - 0.00993 * r * r);
    const double fc = r > 8.32 ? 1.0 : std::exp(-std::pow(8.32 / r - 1.0, 2));
    const double d =
        12.14 / std::pow(r, 6) + 215.2 / std::pow(r, 8) - 143.1 / std::pow(r, 9) + 4813.9 / std::pow(r, 10);
    return rep - d * fc;
}

TEST(SilveraGoldman, PairTermMatchesItsFormulaAndItsDerivative) {
    for (double r : {3.0, 5.5, 6.5, 8.0, 8.32, 8.5, 12.0}) {
        const PairTerm t = sg_functions(r);
        EXPECT_NEAR(t.energy, closed_form_energy(r), 1e-13 * (1.0 + std::fabs(t.energy))) << r;
        if (r != 8.32) {
            const double h = 1e-5;
            EXPECT_NEAR(t.radial_force, -(closed_form_energy(r + h) - closed_form_energy(r - h)) / (2 * h), 1e-9) << r;
        }
    }
    // The damping switches off at 8.32 bohr with value 1 and slope 0: energy and force are
    // continuous there.
    const PairTerm below = sg_functions(std::nextafter(8.32, 0.0)), above = sg_functions(std::nextafter(8.32, 10.0));
    EXPECT_NEAR(below.energy, above.energy, 1e-15);
    EXPECT_NEAR(below.radial_force, above.radial_force, 1e-15);
}

// A dimer inside the cut-off: the pair term at its distance, the force along the pair axis.
TEST(SilveraGoldman, DimerCarriesThePairTerm) {
    const double r = 6.5, box = 40.0, cutoff = 14.0;
    const Result step =
        first_step("sg", parameters({cutoff}), System{diagonal(box, box, box), {{1, 2, 3}, {1, 2, 3 + r}}});
    const Tail tail = sg_tail(cutoff, 2, box * box * box);
    const PairTerm pair = sg_functions(r);
    EXPECT_NEAR(step.energy, closed_form_energy(r) + tail.energy, 1e-13);
    EXPECT_NEAR(step.forces[0][2], -pair.radial_force, 1e-15);  // atom 0 sits below: pushed down if repelled
    EXPECT_EQ(step.forces[1][2], -step.forces[0][2]);
    EXPECT_NEAR(step.virial[2][2], pair.radial_force * r + tail.virial, 1e-13);
    EXPECT_EQ(step.virial[0][0], step.virial[1][1]);  // the tail alone on the other axes
}

TEST(SilveraGoldman, TailCorrectionInClosedForm) {
    struct Case {
        double cutoff, box;
        std::int64_t nat;
    };
    for (const Case c : {Case{15.0, 30.0, 100}, Case{12.0, 40.0, 1}, Case{20.5, 50.0, 1000}}) {
        SCOPED_TRACE(c.nat);
        const double volume = std::pow(c.box, 3);
        const Tail expected = sg_tail(c.cutoff, static_cast<double>(c.nat), volume);
        // The atoms' places do not enter the tail.
        ReferenceStep s(System{diagonal(c.box, c.box, c.box), std::vector<Vec3>(static_cast<std::size_t>(c.nat))},
                        c.cutoff);
        const TailCorrection tail = sg_longrange(s.step());
        EXPECT_NEAR(tail.energy, expected.energy, 1e-14 * std::fabs(expected.energy));
        EXPECT_NEAR(tail.virial, expected.virial, 1e-14 * std::fabs(expected.virial));
        if (c.nat == 1) {
            // A single particle: no pair, the energy and the virial diagonal are the tail alone.
            const Result r =
                first_step("sg", parameters({c.cutoff}), System{diagonal(c.box, c.box, c.box), {{1.0, 2.0, 3.0}}});
            const double w = tail.virial;
            EXPECT_EQ(r.energy, tail.energy);
            EXPECT_EQ(r.forces[0], (Vec3{0, 0, 0}));
            EXPECT_EQ(r.virial, (Mat3{{{w, 0, 0}, {0, w, 0}, {0, 0, w}}}));
        }
    }
}

}  // namespace
