// The steps of the reaction and low-dimensional modes start from cleared results: none computes a
// virial, the 3D double well has no dipole of its own, and the coordinates that carry no force
// get none, whatever the step before left in those values.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "step_fixture.hpp"

namespace {

TEST(LowDimensionalSteps, StartFromClearedResults) {
    struct Case {
        std::string_view mode;
        std::vector<double> positions;      // driver storage, atom index fastest
        std::vector<std::size_t> no_force;  // storage positions that carry no force
    };
    const std::vector<Case> cases{
        {"morse", {0.0, 0.0, 0.0}, {0, 1, 2}},  // at the origin
        {"eckart", {0.2, 0.4, 0.1, 0.5, -0.3, -0.6}, {}},
        {"MB", {-0.3, 0.9, 0.4}, {}},
        {"doublewell", {1.0, 3.0, -2.0, 0.2, 0.5, -1.5}, {}},
        {"doublewell_1D", {1.0, 3.0, -2.0, 0.2, 0.5, -1.5}, {}},
        {"lepsm1", {0.1, 1.3, 2.2, -0.2, 0.4, 0.9, 0.3, -0.1, 0.5}, {0, 3, 4, 5, 6, 7, 8}},
        {"lepsm2", {0.2, 1.2, 2.5, -0.4, 0.1, -0.3, 0.6, 1.0, 0.0, 0.4, -0.2, 2.0}, {0, 2, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    const Mat3 box = steptest::diagonal(20.0, 20.0, 20.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        steptest::ModelStep m(c.mode);
        m.compute(box, c.positions);
        // What a step before might have left behind.
        DriverState& s = m.state();
        for (auto& row : s.virial) row.fill(7.0);
        s.extra.dipole = {7.0, 7.0, 7.0};
        for (double& f : s.forces_store) f = 7.0;
        m.compute(box, c.positions);
        EXPECT_EQ(m.virial(), Mat3{});
        if (c.mode == "doublewell") {
            EXPECT_EQ(m.extra().dipole, (Vec3{0, 0, 0}));
        }
        for (std::size_t k : c.no_force) EXPECT_EQ(m.forces()[k], 0.0) << k;
    }
}

}  // namespace
