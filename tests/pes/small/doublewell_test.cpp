// Mode doublewell through the step the driver computes: the minima and the barrier top with the
// sign of its zero forces, and the friction tensor that both double-well modes report.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "step_fixture.hpp"

namespace {

const Mat3 box = steptest::diagonal(20.0, 20.0, 20.0);  // the models do not read the cell
using Atoms = std::vector<Vec3>;

constexpr double A = 0.0005980249843560159;
constexpr double B = 0.0047670588828623295;

// Minima at q = +-sqrt(B / 2A) in every coordinate, each worth -B^2 / 4A; q = 0 is the top, where
// the force is a zero with a negative sign, sent as it is.
TEST(DoubleWell, MinimaAndBarrierTop) {
    const double q = std::sqrt(B / (2 * A));
    steptest::ModelStep minima("doublewell");
    minima.compute(box, Atoms{{q, -q, q}, {-q, q, -q}});
    EXPECT_NEAR(minima.energy(), 6 * (-B * B / (4 * A)), 1e-15);
    for (double f : minima.forces()) EXPECT_NEAR(f, 0.0, 1e-16);
    steptest::ModelStep top("doublewell");
    top.compute(box, Atoms{{0.0, q, 0.0}});
    EXPECT_NEAR(top.energy(), -B * B / (4 * A), 1e-15);
    for (int c : {0, 2}) {
        EXPECT_EQ(top.force(0, c), 0.0);
        EXPECT_TRUE(std::signbit(top.force(0, c)));
    }
}

// Both double-well modes report the same friction: the outer product of the positions taken
// atom by atom (x1, y1, z1, x2, ...), the whole 3nat x 3nat tensor, first index fastest, each
// element the product to the bit (a zero coordinate times a negative one gives -0).
TEST(DoubleWellFriction, OuterProductOfThePositions) {
    const std::vector<Atoms> geometries{
        {{1, 2, 3}},
        {{1, 2, 3}, {4, 5, 6}},
        {{1, -2, 3}, {0.5, 0, -6}, {7, 8, -0.25}, {-1, 1.5, 2}, {3, -3, 9}},
    };
    for (const char* mode : {"doublewell", "doublewell_1D"}) {
        for (const Atoms& g : geometries) {
            SCOPED_TRACE(mode);
            steptest::ModelStep m(mode);
            m.compute(box, g);
            const std::vector<double>& friction = m.extra().friction;
            const std::size_t n = 3 * g.size();
            ASSERT_EQ(friction.size(), n * n);
            for (std::size_t v = 0; v < n; ++v)
                for (std::size_t u = 0; u < n; ++u) {
                    const double expected = g[u / 3][u % 3] * g[v / 3][v % 3];
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(friction[u + v * n]), std::bit_cast<std::uint64_t>(expected))
                        << u << "," << v;
                }
            if (g.size() == 2) {
                EXPECT_EQ(friction[2 + 3 * n], 12.0);  // element (3, 4) counted from 1
            }
        }
    }
}

}  // namespace
