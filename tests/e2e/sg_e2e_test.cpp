// Mode sg through the real binary.
#include <gtest/gtest.h>

#include "pair_wire.hpp"

namespace {

using namespace pairtest;

TEST(SgEndToEnd, HydrogenLatticeOverTwoSteps) {
    const double cutoff = 14.0;
    System s = jittered_lattice(5, 6.5, 0.4, -1.0, 31);  // side 32.5: the cut-off is within half of it
    ServerPeer peer({"-m", "sg", "-o", "14.0"});
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.status(), "READY       ");
    for (int step = 0; step < 2; ++step) {
        peer.posdata(wire_cell(s.cell), wire_positions(s));
        const ForceReply reply = peer.getforce();
        expect_same_results(reply, plain_loops(s, cutoff, sg_plain));
        EXPECT_EQ(reply.extra_length, 1);
        EXPECT_EQ(reply.extra, " ");
        for (auto& r : s.atoms) r[2] += 0.05;  // well inside the skin: the same list serves
    }
    const DriverExit exit = peer.finish();
    EXPECT_EQ(exit.out, "");
}

TEST(SgEndToEnd, ZeroVolumeCellIsRefused) {
    ServerPeer peer({"-m", "sg", "-o", "14.0"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(wire_cell(diagonal(30, 30, 0)), std::vector<double>{1, 1, 1});
    const DriverExit exit = peer.finish();
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.err.find("not a positive finite volume"), std::string::npos) << exit.err;
}

}  // namespace
