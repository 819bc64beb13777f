// Mode water_dip_pol through the real binary: zero energy, forces and virial, and the dipole,
// dipole derivative and polarizability of the water model in the extra text on the schedule's
// steps; refusals of atom counts and cells the model cannot use.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "../pes/water/water_geometry.hpp"
#include "extra_text.hpp"
#include "pes/water/h2o_dip_pol.hpp"
#include "runtime/record.hpp"
#include "server_peer.hpp"

namespace {

using water::Molecule;

std::array<double, 9> row_major(const Mat3& m) {
    return {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The extra text the driver must send for these molecules: the model's values, without the
// derivative unless asked, or all zeros on a cleared step.
std::string expected_extra(const Mat3& cell, const std::vector<Molecule>& molecules, char step) {
    const std::vector<double> positions = water::columns(molecules);
    const auto nat = static_cast<std::int64_t>(3 * molecules.size());
    std::vector<double> derivative(static_cast<std::size_t>(3 * nat), 0.0);
    Vec3 dipole{};
    Mat3 polarizability{};
    if (step != 'c')
        h2o_dipole(cell, water::inverse(cell), ConstAtomArray(positions.data(), nat), step == 'D' ? 1 : 0, dipole,
                   AtomArray(derivative.data(), nat), polarizability);
    return extra_dipole_derivative_polarizability(dipole, derivative, nat, polarizability);
}

TEST(WaterDipPolEndToEnd, ServesTheScheduleWithZeroForces) {
    // nbeads 1, dipole every 2nd step, derivatives every 3rd, equilibrium to step 4, segments of 3.
    ServerPeer peer({"-m", "water_dip_pol", "-o", "1,2,3,4,2"});
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.status(), "READY       ");
    const Mat3 cell = water::cell_of_columns({14, 0, 0}, {2, 15, 0}, {-1, 3, 16});
    std::vector<Molecule> molecules = {water::make({1, 2, 3}, water::rotation({1, 0, 1}, 0.4)),
                                       water::make({6, -1, 14.5}, water::rotation({0, 1, 2}, 2.0), 1.9, 1.75, 1.85),
                                       water::make({12, 13, 8}, water::rotation({3, 1, 0}, -1.0))};
    const std::string steps = "DcdDdRcdR";
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // The molecules move a little at every step.
        for (Molecule& m : molecules)
            for (Vec3* v : {&m.o, &m.h1, &m.h2}) (*v)[k % 3] += 0.05;
        peer.posdata(row_major(cell), row_major(water::inverse(cell)), water::wire(molecules));
        EXPECT_EQ(peer.status(), "HAVEDATA    ");
        const ForceReply r = peer.getforce();
        EXPECT_EQ(r.energy, 0.0);
        EXPECT_EQ(r.nat, 9);
        EXPECT_EQ(r.forces, std::vector<double>(27, 0.0));
        EXPECT_EQ(r.virial, (std::array<double, 9>{}));
        const std::string expected = expected_extra(cell, molecules, steps[k]);
        EXPECT_EQ(r.extra, expected) << "message " << k + 1 << " (" << steps[k] << ")";
        EXPECT_EQ(r.extra_length, static_cast<std::int32_t>(expected.size()));
        if (steps[k] != 'c') {
            EXPECT_FALSE(contains(r.extra, "polarizability\": [        0.00000000,"));
        }
    }
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.status, 255);
}

TEST(WaterDipPolEndToEnd, AtomCountsThatAreNotWholeMoleculesAreRefused) {
    for (const int nat : {4, 0, 1}) {
        ServerPeer peer({"-m", "water_dip_pol"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(row_major(water::diagonal(20, 20, 20)),
                     std::vector<double>(static_cast<std::size_t>(3 * nat), 1.0));
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 0) << nat;
        EXPECT_EQ(e.out, "  Expecting water molecules O H H O H H O H H but got  " + rt::format_int(nat) + " atoms\n");
        EXPECT_EQ(e.err, "STOP ENDED\n");
    }
}

TEST(WaterDipPolEndToEnd, CellsTheModelCannotUseAreRefused) {
    const Mat3 flat = water::cell_of_columns({10, 0, 0}, {0, 10, 0}, {5, 5, 0});
    Mat3 with_nan = water::diagonal(20, 20, 20);
    with_nan[2][0] = std::nan("");
    const Mat3 skewed{{{1e-5, 1e5, 8}, {-8, 1e-5, 1e5}, {-8, 1e5, -8}}};
    struct Case {
        Mat3 cell, inverse;
        std::string message;
    };
    const std::vector<Case> cases = {
        {flat, water::diagonal(0.1, 0.1, 0.1), "zero volume"},
        {with_nan, water::diagonal(0.05, 0.05, 0.05), "not finite"},
        {water::diagonal(20, 20, 20), water::diagonal(1, 1, 1),
         "water_dip_pol: the inverse sent with the cell does not invert it"},
        {water::diagonal(1e154, 1e154, 1e154), water::diagonal(1e-154, 1e-154, 1e-154),
         "water_dip_pol: the cell's volume is too large to be represented"},
        // A slab and a strongly skewed cell: far too many wave vectors.
        {water::diagonal(10, 1e5, 1e5), water::diagonal(0.1, 1e-5, 1e-5), "wave vectors"},
        {skewed, water::inverse(skewed), "wave vectors"},
    };
    for (const Case& c : cases) {
        ServerPeer peer({"-m", "water_dip_pol"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(row_major(c.cell), row_major(c.inverse), water::wire({water::make({1, 1, 1})}));
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 2) << c.message;
        EXPECT_TRUE(contains(e.err, c.message)) << e.err;
    }
}

}  // namespace
