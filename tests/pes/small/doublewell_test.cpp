#include "pes/small/doublewell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "pes/model_check.hpp"
#include "pes/small/doublewell_1d.hpp"

namespace {

using namespace model_check;

constexpr double A = 0.0005980249843560159;
constexpr double B = 0.0047670588828623295;

const SurfaceCall doublewell = [](ConstAtomArray r, double& e, AtomArray f) { getdoublewell(r, e, f); };

// Both double wells, each against its own energy.
TEST(DoubleWell, ForcesAreMinusTheGradientOfTheEnergy) {
    const std::vector<SurfaceCall> models{doublewell,
                                          [](ConstAtomArray r, double& e, AtomArray f) { getdoublewell_1d(r, e, f); }};
    const std::vector<std::vector<Vec3>> geometries{
        {{0.3, -1.7, 2.9}},
        {{2.0, 0.1, -2.5}, {-0.8, 3.1, 1.4}},
        {{0.0, 4.0, -4.0}, {1.0, -1.0, 0.5}, {-2.2, 2.2, 0.0}},
    };
    for (const SurfaceCall& model : models)
        for (const auto& g : geometries) expect_forces_match_energy(model, storage(g));
}

// Minima at q = +-sqrt(B / 2A) in every coordinate, each worth -B^2 / 4A; q = 0 is the top.
TEST(DoubleWell, MinimaAndBarrierTop) {
    const double q = std::sqrt(B / (2 * A));
    const Result minima = run(doublewell, storage({{q, -q, q}, {-q, q, -q}}));
    EXPECT_NEAR(minima.energy, 6 * (-B * B / (4 * A)), 1e-15);
    for (double f : minima.forces) EXPECT_NEAR(f, 0.0, 1e-16);
    const Result top = run(doublewell, storage({{0.0, q, 0.0}}));
    EXPECT_NEAR(top.energy, -B * B / (4 * A), 1e-15);
    EXPECT_EQ(top.forces[0], 0.0);
    EXPECT_EQ(top.forces[2], 0.0);
}

// Both double-well modes report the same friction: the outer product of the positions taken
// atom by atom (x1, y1, z1, x2, ...), every element of the 3nat x 3nat tensor written, first
// index fastest, nothing written beyond it.
TEST(DoubleWellFriction, OuterProductOfThePositions) {
    using Friction = void (*)(ConstAtomArray, std::span<double>);
    const std::vector<std::pair<const char*, Friction>> routines{{"dw_friction", dw_friction},
                                                                 {"dw1d_friction", dw1d_friction}};
    const std::vector<std::vector<Vec3>> geometries{
        {{1, 2, 3}},
        {{1, 2, 3}, {4, 5, 6}},
        {{1, -2, 3}, {0.5, 0, -6}, {7, 8, -0.25}, {-1, 1.5, 2}, {3, -3, 9}},
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [name, friction] : routines) {
        for (const auto& g : geometries) {
            SCOPED_TRACE(name);
            const auto n = static_cast<std::int64_t>(g.size());
            const std::size_t m = 3 * g.size();
            const auto r = storage(g);
            std::vector<double> buffer(m * m + 7, nan);
            friction(ConstAtomArray(r.data(), n), std::span<double>(buffer.data(), m * m));
            for (std::size_t v = 0; v < m; ++v)
                for (std::size_t u = 0; u < m; ++u)
                    EXPECT_EQ(buffer[u + v * m], g[u / 3][u % 3] * g[v / 3][v % 3]) << u << "," << v;
            for (std::size_t e = m * m; e < buffer.size(); ++e) EXPECT_TRUE(std::isnan(buffer[e]));
            if (g.size() == 2) {
                EXPECT_EQ(buffer[2 + 3 * m], 12.0);  // element (3, 4) counted from 1
            }
        }
    }
}

}  // namespace
