// Mode morse through the step the driver computes: the well, the far field, the origin, and the
// sign of the zero force components along axes the atom sits on.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "step_fixture.hpp"

namespace {

const Mat3 box = steptest::diagonal(20.0, 20.0, 20.0);  // the model does not read the cell
using Atoms = std::vector<Vec3>;

struct Params {
    double r0, d, a;
};
constexpr Params defaults{1.8323925733566284, 0.18748511373996735, 1.1562696695327759};

TEST(Morse, BottomOfTheWellAndFarAway) {
    const Params p = defaults;
    steptest::ModelStep m("morse");
    for (const Vec3& q : Atoms{{p.r0, 0, 0}, {0, -p.r0, 0}, {0, 0, p.r0}}) {
        m.compute(box, Atoms{q});
        EXPECT_EQ(m.energy(), -p.d);
        for (double f : m.forces()) EXPECT_EQ(f, 0.0);
    }
    m.compute(box, Atoms{{0.6 * p.r0, 0.0, -0.8 * p.r0}});
    EXPECT_NEAR(m.energy(), -p.d, 1e-15);
    for (double f : m.forces()) EXPECT_NEAR(f, 0.0, 1e-15);
    EXPECT_NEAR(m.compute(box, Atoms{{30.0, 40.0, 0.0}}).energy(), 0.0, 1e-20);
    // Inside r0 the force pushes out along the position, outside it pulls back.
    m.compute(box, Atoms{{0.3, 0.4, 0.0}});
    EXPECT_GT(m.force(0, 0), 0.0);
    EXPECT_NEAR(m.force(0, 1) / m.force(0, 0), 0.4 / 0.3, 1e-12);
    EXPECT_LT(m.compute(box, Atoms{{3.0, 0.0, 0.0}}).force(0, 0), 0.0);
}

// The -o list gives r0, D and a in that order: the well of "1,0.5,2" is -0.5 deep at distance 1,
// and its curvature there is 2 a^2 D = 4.
TEST(Morse, ParametersComeInTheOrderR0DepthExponent) {
    steptest::ModelStep m("morse", "1,0.5,2");
    EXPECT_EQ(m.compute(box, Atoms{{0.0, 1.0, 0.0}}).energy(), -0.5);
    const double h = 1e-3;
    const double e_in = m.compute(box, Atoms{{0.0, 1.0 - h, 0.0}}).energy();
    const double e_out = m.compute(box, Atoms{{0.0, 1.0 + h, 0.0}}).energy();
    EXPECT_NEAR((e_in - 2 * -0.5 + e_out) / (h * h), 4.0, 1e-4);
}

// At the origin the radial force has no direction: zero force (+0), the finite energy of r = 0.
TEST(Morse, AtomAtTheOriginGetsNoForce) {
    const Params p = defaults;
    steptest::ModelStep m("morse");
    m.compute(box, Atoms{{0.0, 0.0, 0.0}});
    for (double f : m.forces()) {
        EXPECT_EQ(f, 0.0);
        EXPECT_FALSE(std::signbit(f));
    }
    EXPECT_NEAR(m.energy(), p.d * (std::exp(2 * p.a * p.r0) - 2 * std::exp(p.a * p.r0)), 1e-13);
}

// On the x axis the y and z components are zeros with the sign of the radial force: -0 where it
// pulls the atom in (outside r0), +0 where it pushes it out (inside). The zeros are sent as they
// are, sign included.
TEST(Morse, ZeroComponentsCarryTheSignOfTheRadialForce) {
    steptest::ModelStep m("morse");
    for (double x : {3.0, 0.5}) {
        m.compute(box, Atoms{{x, 0.0, 0.0}});
        const bool pulled_in = m.force(0, 0) < 0;
        EXPECT_EQ(pulled_in, x > defaults.r0);
        for (int k : {1, 2}) {
            EXPECT_EQ(m.force(0, k), 0.0) << x;
            EXPECT_EQ(std::signbit(m.force(0, k)), pulled_in) << x << ", component " << k;
        }
    }
}

}  // namespace
