#include "pes/small/morse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pes/model_check.hpp"

namespace {

using namespace model_check;

struct Params {
    double r0, d, a;
};
constexpr Params defaults{1.8323925733566284, 0.18748511373996735, 1.1562696695327759};

SurfaceCall morse(Params p) {
    return [p](ConstAtomArray r, double& e, AtomArray f) {
        Vec3 force{};
        getmorse(p.r0, p.d, p.a, r.row(0), e, force);
        for (int c = 0; c < 3; ++c) f(0, c) = force[static_cast<std::size_t>(c)];
    };
}

TEST(Morse, ForcesAreMinusTheGradientOfTheEnergy) {
    const std::vector<Vec3> points{
        {1.0, 0.0, 0.0}, {0.5, -1.2, 0.9}, {2.5, 1.0, -0.7}, {-0.1, 0.05, 0.2}, {4.0, -3.0, 2.0}};
    for (Params p : {defaults, Params{1.0, 0.5, 2.0}})
        for (const Vec3& q : points) expect_forces_match_energy(morse(p), storage({q}));
}

TEST(Morse, BottomOfTheWellAndFarAway) {
    const Params p = defaults;
    for (const Vec3& q : std::vector<Vec3>{{p.r0, 0, 0}, {0, -p.r0, 0}, {0, 0, p.r0}}) {
        const Result at = run(morse(p), storage({q}));
        EXPECT_EQ(at.energy, -p.d);
        for (double f : at.forces) EXPECT_EQ(f, 0.0);
    }
    const Result off_axis = run(morse(p), storage({{0.6 * p.r0, 0.0, -0.8 * p.r0}}));
    EXPECT_NEAR(off_axis.energy, -p.d, 1e-15);
    for (double f : off_axis.forces) EXPECT_NEAR(f, 0.0, 1e-15);
    EXPECT_NEAR(run(morse(p), storage({{30.0, 40.0, 0.0}})).energy, 0.0, 1e-20);
    // Inside r0 the force pushes out along the position, outside it pulls back.
    const Result inside = run(morse(p), storage({{0.3, 0.4, 0.0}}));
    EXPECT_GT(inside.forces[0], 0.0);
    EXPECT_NEAR(inside.forces[1] / inside.forces[0], 0.4 / 0.3, 1e-12);
    EXPECT_LT(run(morse(p), storage({{3.0, 0.0, 0.0}})).forces[0], 0.0);
}

// At the origin the radial force has no direction: zero force, the finite energy of r = 0.
TEST(Morse, AtomAtTheOriginGetsNoForce) {
    const Params p = defaults;
    const Result at = run(morse(p), storage({{0.0, 0.0, 0.0}}));
    for (double f : at.forces) EXPECT_EQ(f, 0.0);
    EXPECT_NEAR(at.energy, p.d * (std::exp(2 * p.a * p.r0) - 2 * std::exp(p.a * p.r0)), 1e-13);
}

}  // namespace
