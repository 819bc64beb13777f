// The per-step branches of the reaction and low-dimensional modes: none computes a virial, so
// each step clears whatever the virial held; the 3D double well has no dipole of its own.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "evaluate.hpp"

namespace {

TEST(LowDimensionalSteps, VirialIsClearedAndDoubleWellDipoleStaysZero) {
    struct Case {
        Mode mode;
        std::vector<double> positions;  // driver storage, atom index fastest
    };
    const std::vector<Case> cases{
        {Mode::morse, {1.0, -0.5, 0.7}},
        {Mode::eckart, {0.2, 0.4, 0.1, 0.5, -0.3, -0.6}},
        {Mode::MB, {-0.3, 0.9, 0.4}},
        {Mode::doublewell, {1.0, 3.0, -2.0, 0.2, 0.5, -1.5}},
        {Mode::doublewell_1D, {1.0, 3.0, -2.0, 0.2, 0.5, -1.5}},
        {Mode::lepsm1, {0.1, 1.3, 2.2, -0.2, 0.4, 0.9, 0.3, -0.1, 0.5}},
        {Mode::lepsm2, {0.2, 1.2, 2.5, -0.4, 0.1, -0.3, 0.6, 1.0, 0.0, 0.4, -0.2, 2.0}},
    };
    for (const auto& c : cases) {
        DriverState s;
        const std::vector<std::string_view> args{"-m", mode_keyword(c.mode)};
        read_command_line(s, args);
        setup_mode(s);
        s.nat = static_cast<std::int32_t>(c.positions.size() / 3);
        s.atoms_store = c.positions;
        s.forces_store.assign(c.positions.size(), 0.0);
        s.friction.assign(c.positions.size() * c.positions.size(), 0.0);
        for (auto& row : s.virial) row.fill(7.0);
        evaluate_step(s);
        EXPECT_EQ(s.virial, Mat3{}) << mode_keyword(c.mode);
        EXPECT_EQ(s.hasdata, 1);
        if (c.mode == Mode::doublewell) {
            EXPECT_EQ(s.dipole, (Vec3{0, 0, 0}));
        }
    }
}

}  // namespace
