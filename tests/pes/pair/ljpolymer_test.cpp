#include "pes/pair/ljpolymer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "pair_fixture.hpp"
#include "runtime/stop.hpp"

namespace {

using namespace pairtest;

// Six beads on a line with gaps 1.1, 1.2, 1.3, 1.4, 1.5 (sigma 1) and a cut-off too short for any
// Lennard-Jones pair, so the energy is the bonds' plus the tail and tells which pairs are bonded.
TEST(LennardJonesPolymer, ChainsFollowTheBeadCount) {
    const double sigma = 1.0, epsilon = 0.3, k = 57.14643787085518 * epsilon, cutoff = 0.5;
    const std::vector<Vec3> beads = {{0, 0, 0}, {1.1, 0, 0}, {2.3, 0, 0}, {3.6, 0, 0}, {5.0, 0, 0}, {6.5, 0, 0}};
    struct Case {
        double n_monomer;              // as given with -o
        std::vector<int> bonded_gaps;  // gap g joins beads g and g + 1
    };
    const Case cases[] = {
        {3, {0, 1, 3, 4}},  // two chains of three: no bond between the third and fourth bead
        {1, {0, 1, 2, 3, 4}}, {6, {0, 1, 2, 3, 4}}, {2, {0, 2, 4}},
        {4, {0, 1, 2, 4}},    {2.5, {0, 1, 3, 4}},  // rounded half away from zero: chains of three
    };
    const Tail tail = lj_tail(cutoff, sigma, epsilon, 6, 30.0 * 30.0 * 30.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n_monomer);
        const Result r = first_step("ljpolymer", parameters({c.n_monomer, sigma, epsilon, cutoff}),
                                    System{diagonal(30, 30, 30), beads});
        double energy = 0, virial_xx = 0;
        std::vector<double> fx(6, 0.0);
        for (int g : c.bonded_gaps) {
            const double stretch = beads[g + 1][0] - beads[g][0] - sigma;
            energy += 0.5 * k * stretch * stretch;
            fx[g] += k * stretch;  // a stretched bond pulls its beads together
            fx[g + 1] -= k * stretch;
            virial_xx -= k * stretch * (beads[g + 1][0] - beads[g][0]);
        }
        EXPECT_NEAR(r.energy, energy + tail.energy, 1e-12);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(r.forces[i][0], fx[i], 1e-12) << i;
        EXPECT_NEAR(r.virial[0][0], virial_xx + tail.virial, 1e-12);
        EXPECT_EQ(r.virial[1][0], 0.0);
    }
}

// A bond at its rest length sigma has no energy or force, but the Lennard-Jones term of the same
// pair still acts: zero energy at r = sigma (to the rounding of (sigma^2 / r^2)^3) and a
// repulsion of 24 eps / sigma.
TEST(LennardJonesPolymer, BondedPairAtRestStillFeelsLennardJones) {
    const double sigma = 1.5, epsilon = 0.2, cutoff = 4.0;
    const System sys{diagonal(20, 20, 20), {{19.5, 3, 3}, {19.5 + sigma, 3, 3}}};  // bond across the boundary
    const Result r = first_step("ljpolymer", parameters({2, sigma, epsilon, cutoff}), sys);
    const Tail tail = lj_tail(cutoff, sigma, epsilon, 2, 8000.0);
    EXPECT_NEAR(r.energy, tail.energy, 1e-14 * epsilon);
    EXPECT_NEAR(r.forces[0][0], -24.0 * epsilon / sigma, 1e-12);
    EXPECT_NEAR(r.forces[1][0], 24.0 * epsilon / sigma, 1e-12);
    EXPECT_NEAR(r.virial[0][0], 24.0 * epsilon + tail.virial, 1e-12);
}

// A bead count that rounds below one, or beyond a 4-byte integer, is refused when the model is
// built, with a message that says which.
TEST(LennardJonesPolymer, BeadCountOutOfRangeIsRefused) {
    const std::pair<double, const char*> cases[] = {
        {0.4, "n_monomer is 0, but a chain needs at least 1 bead"},
        {-2.5, "n_monomer is -3, but a chain needs at least 1 bead"},
        {3e9, "n_monomer does not fit a 4-byte integer"},
    };
    for (const auto& [n, message] : cases) {
        SCOPED_TRACE(n);
        try {
            steptest::ModelStep m("ljpolymer", parameters({n, 1, 1, 3}));
            ADD_FAILURE() << "accepted";
        } catch (const rt::RunEnd& end) {
            EXPECT_EQ(end.status, rt::exit_runtime_error);
            EXPECT_NE(end.error_text.find(message), std::string::npos) << end.error_text;
        }
    }
}

}  // namespace
