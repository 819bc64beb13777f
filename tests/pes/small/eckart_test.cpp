// Mode eckart through the step the driver computes: the top of the barrier, its asymptotes, and
// the sign of the zero forces on the barrier top and at the bottoms of the transverse wells.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "step_fixture.hpp"

namespace {

const Mat3 box = steptest::diagonal(20.0, 20.0, 20.0);  // the model does not read the cell
using Atoms = std::vector<Vec3>;

struct Params {
    double aa, a, b, k;
};
constexpr Params defaults{0.0, 0.6604700088500977, 0.009108646986925942, 0.5511521610893899};
constexpr Params asymmetric{0.02, 0.8, 0.015, 0.3};
constexpr const char* asymmetric_list = "0.02,0.8,0.015,0.3";  // AA, A, B, k

TEST(Eckart, BarrierTopAndAsymptotes) {
    const double k = defaults.k;
    // At x = 0 with AA = 0 the barrier contributes B and no force; the rest is harmonic.
    steptest::ModelStep top("eckart");
    top.compute(box, Atoms{{0.0, 0.3, -0.2}, {0.5, -0.1, 0.4}});
    EXPECT_NEAR(top.energy(), defaults.b + 0.5 * k * (0.09 + 0.04 + 0.25 + 0.01 + 0.16), 1e-15);
    EXPECT_EQ(top.force(0, 0), 0.0);
    const std::vector<double> transverse{-k * 0.5, -k * 0.3, k * 0.1, k * 0.2, -k * 0.4};
    const std::vector<std::size_t> at{1, 2, 3, 4, 5};  // x2, y1, y2, z1, z2 in storage order
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(top.forces()[at[i]], transverse[i], 1e-15);
    // Far on either side the barrier is gone: 0 on the left, AA on the right.
    steptest::ModelStep far("eckart", asymmetric_list);
    EXPECT_NEAR(far.compute(box, Atoms{{-30.0, 0, 0}}).energy(), 0.0, 1e-14);
    EXPECT_NEAR(far.compute(box, Atoms{{30.0, 0, 0}}).energy(), asymmetric.aa, 1e-14);
    // Half way up the asymmetric barrier's side, where the width and the height difference both
    // enter: x = A ln 3 gives l = 1/9, cosh = 5/3.
    const double x = asymmetric.a * std::log(3.0);
    const double expected = asymmetric.aa / (1 + 1.0 / 9) + asymmetric.b / (25.0 / 9);
    EXPECT_NEAR(far.compute(box, Atoms{{x, 0, 0}}).energy(), expected, 1e-15);
}

// Everything at the origin with AA = 0: the energy is the barrier height B alone, and every force
// is a zero with a negative sign (the barrier force and each -k q at q = 0), sent as it is.
TEST(Eckart, ForcesAtTheOriginAreMinusZero) {
    steptest::ModelStep m("eckart");
    m.compute(box, Atoms{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
    EXPECT_EQ(m.energy(), defaults.b);
    for (double f : m.forces()) {
        EXPECT_EQ(f, 0.0);
        EXPECT_TRUE(std::signbit(f));
    }
}

}  // namespace
