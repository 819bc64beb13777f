#include "pes/small/doublewell_1d.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pes/model_check.hpp"

namespace {

using namespace model_check;

constexpr double A = 0.0005980249843560159;
constexpr double B = 0.0047670588828623295;
constexpr double k = 0.5511521610893899;

const SurfaceCall doublewell_1d = [](ConstAtomArray r, double& e, AtomArray f) { getdoublewell_1d(r, e, f); };

// Minima at x = +-sqrt(B / 2A), y = z = 0, each atom worth -B^2 / 4A; atoms add up.
TEST(DoubleWell1D, MinimaAndSumOverAtoms) {
    const double q = std::sqrt(B / (2 * A));
    const Result minima = run(doublewell_1d, storage({{q, 0, 0}, {-q, 0, 0}}));
    EXPECT_NEAR(minima.energy, 2 * (-B * B / (4 * A)), 1e-15);
    for (double f : minima.forces) EXPECT_NEAR(f, 0.0, 1e-16);

    const Vec3 a{0.7, -0.2, 0.5}, b{-1.9, 1.1, -0.3};
    const double ea = run(doublewell_1d, storage({a})).energy;
    const double eb = run(doublewell_1d, storage({b})).energy;
    EXPECT_NEAR(run(doublewell_1d, storage({a, b})).energy, ea + eb, 1e-15);
    EXPECT_NEAR(ea, A * std::pow(0.7, 4) - B * 0.49 + 0.5 * k * (0.04 + 0.25), 1e-15);
}

TEST(DoubleWell1D, Dipole) {
    struct Case {
        std::vector<Vec3> atoms;
        Vec3 dipole;
    };
    const std::vector<Case> cases{
        {{}, {0, 0, 0}},
        {{{1, 2, 3}}, {1, -8, 27}},
        {{{1, 2, 3}, {-2, 1, 0.5}}, {1 - 8, -(8 + 1), 27 + 0.125}},
    };
    for (const auto& c : cases) {
        const auto r = storage(c.atoms);
        Vec3 d{7, 7, 7};
        dw1d_dipole(ConstAtomArray(r.data(), static_cast<std::int64_t>(c.atoms.size())), d);
        EXPECT_EQ(d, c.dipole);
    }
}

}  // namespace
