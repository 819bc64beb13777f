// Mode ljpolymer through the real binary, and its refusal of chains without beads.
#include <gtest/gtest.h>

#include "pair_wire.hpp"

namespace {

using namespace pairtest;

TEST(LjpolymerEndToEnd, ChainsOfThreeFromARoundedBeadCount) {
    // 2.5 rounds to 3 beads per chain; the cell (side 5.5) holds the cut-off 2.5 within half its width.
    const System s = jittered_lattice(5, 1.1, 0.1, 0.2, 41);
    ServerPeer peer({"-m", "ljpolymer", "-o", "2.5,1.0,0.5,2.5", "-v"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(wire_cell(s.cell), wire_positions(s));
    const ForceReply reply = peer.getforce();
    const double epsilon = 0.5;
    const PolymerChains chains{.n_monomer = 3, .spring = {.rest_length = 1.0, .k_spring = 57.14643787085518 * epsilon}};
    expect_near_reply(reply, plain_loops(s, 2.5, ljpolymer_plain(chains, {.sigma = 1.0, .epsilon = epsilon})), epsilon);
    EXPECT_EQ(reply.extra, " ");
    const DriverExit exit = peer.finish();
    EXPECT_NE(exit.out.find("  Allocating neighbour lists.\n"), std::string::npos) << exit.out;
}

TEST(LjpolymerEndToEnd, FewerThanOneBeadIsRefusedAtStartUp) {
    for (const char* list : {"0.4,1,1,3", "0,1,1,3", "-2.5,1,1,3"}) {
        const DriverExit exit = run_driver_offline({"-m", "ljpolymer", "-o", list});
        EXPECT_EQ(exit.status, 2) << list;
        EXPECT_NE(exit.err.find("n_monomer"), std::string::npos) << exit.err;
    }
}

}  // namespace
