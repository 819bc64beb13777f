// Mode ch4hcbe through the real binary: the start-up banner, central-difference forces of the
// CH4 + H surface with a zero virial, and the refusals of the command line and of the atom count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../pes/ch4h/ch4h_fixture.hpp"
#include "pes/ch4h/ch4h.hpp"
#include "server_peer.hpp"

namespace {

using namespace ch4h_test;

bool starts_with(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// Atom by atom, as on the wire.
std::vector<double> wire(const Positions& p) {
    std::vector<double> w;
    for (int i = 0; i < 6; ++i)
        for (double x : p.atom(i)) w.push_back(x);
    return w;
}

TEST(Ch4hcbeEndToEnd, PrintsTheBannerAndServesCentralDifferenceForces) {
    banner();
    for (const Geometry& g : {term_table()[0], term_table()[1]}) {
        Positions p = to_bohr(g);
        ServerPeer peer({"-m", "ch4hcbe"});
        ASSERT_TRUE(peer.accept());
        EXPECT_EQ(peer.status(), "READY       ");
        peer.posdata(cubic_cell(40.0), wire(p));
        const ForceReply r = peer.getforce();

        // The same evaluation in this process: one energy, then the 36 displaced ones.
        double energy = 0;
        surface().ch4hpot_inter(p.cview(), energy);
        const std::vector<double> forces = central_difference_forces_of(p);

        EXPECT_EQ(r.header, "FORCEREADY  ");
        EXPECT_EQ(r.nat, 6);
        EXPECT_EQ(r.energy, energy) << g.name;
        ASSERT_EQ(r.forces.size(), 18u);
        for (int i = 0; i < 6; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(r.forces[3 * i + k], forces[i + 6 * k])
                    << g.name << ", atom " << i + 1 << ", component " << k;
        for (double v : r.virial) EXPECT_EQ(v, 0.0);
        EXPECT_EQ(r.extra, " ");

        const DriverExit e = peer.finish();
        EXPECT_EQ(e.out, banner());
    }
}

TEST(Ch4hcbeEndToEnd, BannerComesBeforeTheConnectionAtEveryVerbosity) {
    for (const char* v : {"-v", "-vv"}) {
        ServerPeer peer({"-m", "ch4hcbe", v});
        ASSERT_TRUE(peer.accept()) << v;
        const DriverExit e = peer.finish();
        EXPECT_TRUE(starts_with(e.out, banner())) << v << "\n" << e.out;
        const auto connecting = e.out.find("DRIVER - Connecting to host ");
        EXPECT_NE(connecting, std::string::npos) << v;
        EXPECT_GT(connecting, banner().size()) << v;
    }
}

TEST(Ch4hcbeEndToEnd, RefusesParametersAndWrongAtomCounts) {
    // A parameter list is refused before the set-up: no banner.
    const DriverExit opts = run_driver_offline({"-m", "ch4hcbe", "-o", "1.0", "-a", "localhost", "-p", "31415"});
    EXPECT_EQ(opts.status, 0);
    EXPECT_EQ(opts.out, " Error: no initialization string needed for CH4+H CBE potential.\n");
    EXPECT_EQ(opts.err, "STOP ENDED\n");

    const std::string message =
        " Expecting 6 atoms for CH4+H potential, H, C, H, H, H, H \n"
        " The expected order is such that atoms 1 to 5 are reactant_1 (CH4)\n"
        " and atom 6 is reactant_2 ( H 'free') \n";
    const std::vector<double> six = wire(to_bohr(methane(20.0)));
    std::vector<double> five(six.begin(), six.begin() + 15);
    std::vector<double> seven = six;
    seven.insert(seven.end(), {30.0, 30.0, 30.0});
    for (const auto& positions : {five, seven}) {
        const std::size_t atoms = positions.size() / 3;
        ServerPeer peer({"-m", "ch4hcbe"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(40.0), positions);
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 0) << atoms;
        EXPECT_EQ(e.out, banner() + message) << atoms;
        EXPECT_EQ(e.err, "STOP ENDED\n") << atoms;
    }
}

}  // namespace
