#include "pes/small/eckart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pes/model_check.hpp"

namespace {

using namespace model_check;

struct Params {
    double aa, a, b, k;
};
constexpr Params defaults{0.0, 0.6604700088500977, 0.009108646986925942, 0.5511521610893899};
constexpr Params asymmetric{0.02, 0.8, 0.015, 0.3};

SurfaceCall eckart(Params p) {
    return [p](ConstAtomArray r, double& e, AtomArray f) { geteckart(p.aa, p.a, p.b, p.k, r, e, f); };
}

TEST(Eckart, ForcesAreMinusTheGradientOfTheEnergy) {
    const std::vector<std::vector<Vec3>> geometries{
        {{-0.7, 0.2, -0.1}},
        {{0.3, -0.4, 0.5}, {1.2, 0.7, -0.3}},
        {{1.5, 0.0, 0.0}, {-0.2, 0.1, 0.9}, {0.4, -1.1, 0.6}},
        {{-2.5, 0.3, 0.2}, {0.0, 0.0, 0.0}},
    };
    for (Params p : {defaults, asymmetric})
        for (const auto& g : geometries) expect_forces_match_energy(eckart(p), storage(g));
}

TEST(Eckart, BarrierTopAndAsymptotes) {
    const double k = defaults.k;
    // At x = 0 with AA = 0 the barrier contributes B and no force; the rest is harmonic.
    const Result top = run(eckart(defaults), storage({{0.0, 0.3, -0.2}, {0.5, -0.1, 0.4}}));
    EXPECT_NEAR(top.energy, defaults.b + 0.5 * k * (0.09 + 0.04 + 0.25 + 0.01 + 0.16), 1e-15);
    EXPECT_EQ(top.forces[0], 0.0);
    const std::vector<double> transverse{-k * 0.5, -k * 0.3, k * 0.1, k * 0.2, -k * 0.4};
    const std::vector<std::size_t> at{1, 2, 3, 4, 5};  // x2, y1, y2, z1, z2 in storage order
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(top.forces[at[i]], transverse[i], 1e-15);
    // Far on either side the barrier is gone: 0 on the left, AA on the right.
    EXPECT_NEAR(run(eckart(asymmetric), storage({{-30.0, 0, 0}})).energy, 0.0, 1e-14);
    EXPECT_NEAR(run(eckart(asymmetric), storage({{30.0, 0, 0}})).energy, asymmetric.aa, 1e-14);
}

}  // namespace
