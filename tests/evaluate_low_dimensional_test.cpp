// The per-step branches of the reaction and low-dimensional modes: none computes a virial, so
// each step clears whatever the virial held; the 3D double well has no dipole of its own.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "driver_fixture.hpp"

namespace {

TEST(LowDimensionalSteps, VirialIsClearedAndDoubleWellDipoleStaysZero) {
    struct Case {
        std::string_view mode;
        std::vector<double> positions;  // driver storage, atom index fastest
    };
    const std::vector<Case> cases{
        {"morse", {1.0, -0.5, 0.7}},
        {"eckart", {0.2, 0.4, 0.1, 0.5, -0.3, -0.6}},
        {"MB", {-0.3, 0.9, 0.4}},
        {"doublewell", {1.0, 3.0, -2.0, 0.2, 0.5, -1.5}},
        {"doublewell_1D", {1.0, 3.0, -2.0, 0.2, 0.5, -1.5}},
        {"lepsm1", {0.1, 1.3, 2.2, -0.2, 0.4, 0.9, 0.3, -0.1, 0.5}},
        {"lepsm2", {0.2, 1.2, 2.5, -0.4, 0.1, -0.3, 0.6, 1.0, 0.0, 0.4, -0.2, 2.0}},
    };
    for (const auto& c : cases) {
        DriverState s = driver_for({"-m", c.mode});
        place_atoms(s, c.positions);
        for (auto& row : s.virial) row.fill(7.0);
        evaluate_step(s);
        EXPECT_EQ(s.virial, Mat3{}) << c.mode;
        EXPECT_TRUE(s.hasdata);
        if (c.mode == "doublewell") {
            EXPECT_EQ(s.extra.dipole, (Vec3{0, 0, 0}));
        }
    }
}

}  // namespace
