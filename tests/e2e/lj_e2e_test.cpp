// Mode lj through the real binary: energy, forces, virial and pair polarizability on the wire,
// the list messages at -v, and the refusal of a cell without a positive volume.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pair_wire.hpp"
#include "runtime/record.hpp"

namespace {

using namespace pairtest;

// What the driver must send for this system: the results of the plain reference loops in wire
// order (to the rounding of the kernel's order of summation), and its pair polarizability in the
// extra text.
void expect_reply(const ForceReply& reply, const System& s, double cutoff, const LjParameters& lj) {
    expect_near_reply(reply, plain_loops(s, cutoff, lj_plain(lj)), lj.epsilon);
    expect_pair_polarizability(reply, s);
}

TEST(LjEndToEnd, DimerAtTheMinimumThenARebuild) {
    const LjParameters lj{.sigma = 3.4, .epsilon = 0.01};
    const double cutoff = 8.5;
    ServerPeer peer({"-m", "lj", "-o", "3.4,0.01,8.5", "-v"});
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.status(), "READY       ");
    const double rmin = std::pow(2.0, 1.0 / 6.0) * lj.sigma;
    System s{diagonal(40, 40, 40), {{1.0, 2.0, 3.0}, {1.0 + rmin, 2.0, 3.0}, {20.0, 20.0, 20.0}}};
    peer.posdata(wire_cell(s.cell), wire_positions(s));
    EXPECT_EQ(peer.status(), "HAVEDATA    ");
    const ForceReply first = peer.getforce();
    expect_reply(first, s, cutoff, lj);
    // The dimer at the minimum of the pair energy, the third atom beyond the cut-off: the pair
    // energy -epsilon, no force, and the tail.
    const Tail tail = lj_tail(cutoff, lj.sigma, lj.epsilon, 3, 40.0 * 40.0 * 40.0);
    EXPECT_NEAR(first.energy, -lj.epsilon + tail.energy, 1e-15);
    EXPECT_NEAR(first.forces[0], 0.0, 1e-15);
    EXPECT_EQ(first.virial[3], 0.0);  // below the diagonal
    EXPECT_NEAR(first.virial[0], tail.virial, 1e-15);

    // The third atom moves by more than half the skin: one rebuild; it now sits inside the
    // cut-off of the first, across the cell boundary.
    s.atoms[2] = {39.0, 2.5, 3.0};
    peer.posdata(wire_cell(s.cell), wire_positions(s));
    expect_reply(peer.getforce(), s, cutoff, lj);
    const DriverExit exit = peer.finish();
    EXPECT_NE(exit.out.find("  Allocating neighbour lists.\n"), std::string::npos) << exit.out;
    EXPECT_EQ(exit.out.find("Recalculating"), exit.out.rfind("Recalculating")) << exit.out;
    EXPECT_NE(exit.out.find("  Recalculating neighbour lists\n"), std::string::npos) << exit.out;
    EXPECT_NE(exit.out.find("  Calculated energy is  " + rt::format_real(first.energy) + "\n"), std::string::npos)
        << exit.out;
}

// Two atoms 6 apart along z in a cubic cell of side 10, then the same positions in a cell of
// height 6.2: through the new image they are 0.2 apart. For lj (sigma 1, epsilon 0.01) with
// x = (1 / 0.2)^6 the pair energy is 4 epsilon x (x - 1) = 9.765e6 and the force 24 epsilon
// (2x - 1) x / 0.2 = 5.859e8; sg and ljpolymer see the pair as well.
TEST(LjEndToEnd, ACellChangeAtFixedPositionsBringsAnImageIntoReach) {
    const std::vector<double> positions{5, 5, 0.5, 5, 5, 6.5};
    const double x = std::pow(5.0, 6);
    struct Mode {
        std::vector<std::string> args;
        double energy, force;  // expected on the second step; 0: only a pair force that pushes apart
    } modes[] = {
        {{"-m", "lj", "-o", "1,0.01,2.5"}, 4 * 0.01 * x * (x - 1), 24 * 0.01 * (2 * x - 1) * x / 0.2},
        {{"-m", "sg", "-o", "2.5"}, 0, 0},
        {{"-m", "ljpolymer", "-o", "1,1,0.01,2.5"}, 0, 0},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.args[1]);
        ServerPeer peer(m.args);
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(10), positions);
        const ForceReply first = peer.getforce();
        EXPECT_LT(std::fabs(first.forces[2]), 2.0);  // ljpolymer's bond; no pair within the cut-off
        peer.posdata(diagonal_cell(10, 10, 6.2), positions);
        const ForceReply second = peer.getforce();
        EXPECT_GT(second.forces[2], 5.0);  // atom 1 is pushed up, away from atom 2's image below it
        EXPECT_EQ(second.forces[5], -second.forces[2]);
        if (m.energy != 0) {
            EXPECT_NEAR(second.energy, m.energy, 1e-9 * m.energy);
            EXPECT_NEAR(second.forces[2], m.force, 1e-9 * m.force);
        }
        peer.finish();
    }
}

TEST(LjEndToEnd, LatticeInASkewedCell) {
    const System s = sheared(jittered_lattice(5, 1.1, 0.08, 0.4, 8), 0.2, 0.1, -0.15);
    ServerPeer peer({"-m", "lj", "-o", "1.0,1.0,2.5"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(wire_cell(s.cell), wire_positions(s));
    expect_reply(peer.getforce(), s, 2.5, {.sigma = 1.0, .epsilon = 1.0});
    EXPECT_EQ(peer.finish().out, "");
}

TEST(LjEndToEnd, CellWithoutAPositiveVolumeIsRefused) {
    for (const Mat3& cell : {diagonal(10, 0, 10), diagonal(-10, 10, 10)}) {
        ServerPeer peer({"-m", "lj", "-o", "1.0,1.0,2.5"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(wire_cell(cell), std::vector<double>{1, 1, 1, 2, 2, 2});
        const DriverExit exit = peer.finish();
        EXPECT_EQ(exit.status, 2);
        EXPECT_NE(exit.err.find("not a positive finite volume"), std::string::npos) << exit.err;
    }
}

// 32 atoms in a cell of side 4.4 with the cut-off 2.5: the minimum image would drop partners
// that lie within the cut-off through a second image. The step is refused.
TEST(LjEndToEnd, CutoffBeyondHalfTheCellIsRefused) {
    const System s = jittered_lattice(2, 2.2, 0.1, 0.0, 9);
    ASSERT_EQ(s.atoms.size(), 8u);
    System many = s;
    for (int copy = 1; copy < 4; ++copy)
        for (const auto& r : s.atoms) many.atoms.push_back({r[0] + 0.3 * copy, r[1] + 0.5 * copy, r[2]});
    ServerPeer peer({"-m", "lj", "-o", "1.0,1.0,2.5"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(wire_cell(many.cell), wire_positions(many));
    const DriverExit exit = peer.finish();
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.err.find("The pair cut-off 2.5 is beyond half the cell's smallest width 4.4"), std::string::npos)
        << exit.err;
}

}  // namespace

// A non-finite inverse cell would turn every minimum image into NaN and drop every pair.
TEST(LjEndToEnd, NonFiniteInverseCellIsRefused) {
    ServerPeer peer({"-m", "lj", "-o", "1.0,1.0,2.5"});
    ASSERT_TRUE(peer.accept());
    std::array<double, 9> inverse = inverse_of(cubic_cell(10));
    inverse[4] = std::numeric_limits<double>::quiet_NaN();
    peer.posdata(cubic_cell(10), inverse, std::vector<double>{1, 1, 1, 2, 2, 2});
    const DriverExit exit = peer.finish();
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.err.find("non-finite element"), std::string::npos) << exit.err;
}
