#include "pes/pair/sg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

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
        double v, f;
        sg_functions(r, v, f);
        EXPECT_NEAR(v, closed_form_energy(r), 1e-13 * (1.0 + std::fabs(v))) << r;
        if (r != 8.32) {
            const double h = 1e-5;
            EXPECT_NEAR(f, -(closed_form_energy(r + h) - closed_form_energy(r - h)) / (2 * h), 1e-9) << r;
        }
    }
    // The damping switches off at 8.32 bohr with value 1 and slope 0: energy and force are
    // continuous there.
    double below_v, below_f, above_v, above_f;
    sg_functions(std::nextafter(8.32, 0.0), below_v, below_f);
    sg_functions(std::nextafter(8.32, 10.0), above_v, above_f);
    EXPECT_NEAR(below_v, above_v, 1e-15);
    EXPECT_NEAR(below_f, above_f, 1e-15);
}

TEST(SilveraGoldman, TailCorrectionInClosedForm) {
    struct Case {
        double cutoff, box;
        std::int64_t nat;
    };
    for (const Case c : {Case{15.0, 30.0, 100}, Case{12.0, 40.0, 1}, Case{20.5, 50.0, 1000}}) {
        const double rc = c.cutoff;
        const double density_factor = 2.0 * std::numbers::pi * static_cast<double>(c.nat * c.nat) / std::pow(c.box, 3);
        // Integral of -Cn / r^n r^2 dr from rc outward: -Cn / ((n - 3) rc^(n-3)).
        const double integral = -12.14 / (3 * std::pow(rc, 3)) - 215.2 / (5 * std::pow(rc, 5)) +
                                143.1 / (6 * std::pow(rc, 6)) - 4813.9 / (7 * std::pow(rc, 7));
        const double energy = density_factor * integral;
        const double virial = density_factor / 3.0 *
                                  (-12.14 / std::pow(rc, 3) - 215.2 / std::pow(rc, 5) + 143.1 / std::pow(rc, 6) -
                                   4813.9 / std::pow(rc, 7)) +
                              energy;
        double e, w;
        sg_longrange(rc, c.nat, std::pow(c.box, 3), e, w);
        EXPECT_NEAR(e, energy, 1e-14 * std::fabs(energy));
        EXPECT_NEAR(w, virial, 1e-14 * std::fabs(virial));
        if (c.nat == 1) {
            // A single particle: no pair, the energy and the virial diagonal are the tail alone.
            const System sys{diagonal(c.box, c.box, c.box), {{1.0, 2.0, 3.0}}};
            const Result r = run([&](ConstAtomArray a, const Mat3& cl, const Mat3& ci, auto idx, auto nb, double& en,
                                     AtomArray f, Mat3& vir) { sg_getall(rc, a, cl, ci, idx, nb, en, f, vir); },
                                 sys, 1.2 * rc);
            EXPECT_EQ(r.energy, e);
            EXPECT_EQ(r.forces[0], (Vec3{0, 0, 0}));
            EXPECT_EQ(r.virial, (Mat3{{{w, 0, 0}, {0, w, 0}, {0, 0, w}}}));
        }
    }
}

}  // namespace
