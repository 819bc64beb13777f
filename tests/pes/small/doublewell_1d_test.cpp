// Mode doublewell_1D through the step the driver computes: the minima, the sum over atoms, the
// model dipole, and the sign of the zeros that atoms on the axes give.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "step_fixture.hpp"

namespace {

const Mat3 box = steptest::diagonal(20.0, 20.0, 20.0);  // the model does not read the cell
using Atoms = std::vector<Vec3>;

constexpr double A = 0.0005980249843560159;
constexpr double B = 0.0047670588828623295;
constexpr double k = 0.5511521610893899;

double energy_of(const Atoms& atoms) {
    steptest::ModelStep m("doublewell_1D");
    return m.compute(box, atoms).energy();
}

// Minima at x = +-sqrt(B / 2A), y = z = 0, each atom worth -B^2 / 4A; atoms add up.
TEST(DoubleWell1D, MinimaAndSumOverAtoms) {
    const double q = std::sqrt(B / (2 * A));
    steptest::ModelStep minima("doublewell_1D");
    minima.compute(box, Atoms{{q, 0, 0}, {-q, 0, 0}});
    EXPECT_NEAR(minima.energy(), 2 * (-B * B / (4 * A)), 1e-15);
    for (double f : minima.forces()) EXPECT_NEAR(f, 0.0, 1e-16);

    const Vec3 a{0.7, -0.2, 0.5}, b{-1.9, 1.1, -0.3};
    const double ea = energy_of({a});
    EXPECT_NEAR(energy_of({a, b}), ea + energy_of({b}), 1e-15);
    EXPECT_NEAR(ea, A * std::pow(0.7, 4) - B * 0.49 + 0.5 * k * (0.04 + 0.25), 1e-15);
}

// The dipole (sum x^3, -sum y^3, sum z^3) over all atoms; without atoms its y component is -0.
TEST(DoubleWell1D, Dipole) {
    struct Case {
        Atoms atoms;
        Vec3 dipole;
    };
    const std::vector<Case> cases{
        {{}, {0, -0.0, 0}},
        {{{1, 2, 3}}, {1, -8, 27}},
        {{{1, 2, 3}, {-2, 1, 0.5}}, {1 - 8, -(8 + 1), 27 + 0.125}},
    };
    for (const auto& c : cases) {
        steptest::ModelStep m("doublewell_1D");
        const Vec3& d = m.compute(box, c.atoms).extra().dipole;
        EXPECT_EQ(d, c.dipole);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::signbit(d[i]), std::signbit(c.dipole[i])) << i;
    }
}

// Atoms on the axes: a coordinate exactly 0 gives a force of -0 (the top of the x barrier, the
// bottoms of the y and z wells), and y = 0 for every atom a dipole y component of -0; a zero
// coordinate sent as -0 gives +0. The zeros are sent as they are, sign included.
TEST(DoubleWell1D, ZerosOnTheAxesKeepTheirSign) {
    steptest::ModelStep m("doublewell_1D");
    m.compute(box, Atoms{{0.0, 0.0, 0.0}, {1.5, 0.0, -0.0}});
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::signbit(m.force(0, c))) << c;
    EXPECT_TRUE(std::signbit(m.force(1, 1)));
    EXPECT_FALSE(std::signbit(m.force(1, 2)));
    const Vec3& d = m.extra().dipole;
    EXPECT_EQ(d[0], 1.5 * 1.5 * 1.5);
    EXPECT_EQ(d[1], 0.0);
    EXPECT_TRUE(std::signbit(d[1]));
    EXPECT_FALSE(std::signbit(d[2]));
}

}  // namespace
