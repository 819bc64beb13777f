// Mode ch4hcbe through the real binary: the start-up banner, the energy of known geometries,
// central-difference forces of the CH4 + H surface with a zero virial, and the refusals of the
// command line and of the atom count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../pes/ch4h/ch4h_fixture.hpp"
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

// Methane at equilibrium with the free hydrogen far away: four C-H wells of depth 111.266 kcal/mol
// (0.04184 to 100 kJ/mol, 0.03812 to hartree) above the zero of energy, -0.7098324298858643.
TEST(Ch4hcbeEndToEnd, EnergyOfMethaneWithTheFreeHydrogenFarAway) {
    ServerPeer peer({"-m", "ch4hcbe"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(cubic_cell(400.0), wire(to_bohr(methane(50.0))));
    EXPECT_NEAR(peer.getforce().energy, -4 * 111.266 * 0.04184 * 0.03812 + 0.7098324298858643, 1e-15);
    peer.finish();
}

// Each force is (E(x - 1e-5) - E(x + 1e-5)) / 2e-5 with the energies that the driver itself
// reports for the displaced positions, to the bit; the atoms' order on the wire is kept both ways.
TEST(Ch4hcbeEndToEnd, PrintsTheBannerAndServesCentralDifferenceForces) {
    for (const Geometry& g : {term_table()[0], term_table()[1]}) {
        const std::vector<double> p = wire(to_bohr(g));
        ServerPeer peer({"-m", "ch4hcbe"});
        ASSERT_TRUE(peer.accept());
        EXPECT_EQ(peer.status(), "READY       ");
        peer.posdata(cubic_cell(40.0), p);
        const ForceReply r = peer.getforce();
        EXPECT_EQ(r.header, "FORCEREADY  ");
        EXPECT_EQ(r.nat, 6);
        for (double v : r.virial) EXPECT_EQ(v, 0.0);
        EXPECT_EQ(r.extra, " ");
        ASSERT_EQ(r.forces.size(), 18u);

        auto energy_at = [&peer](std::vector<double> q, std::size_t k, double x) {
            q[k] = x;
            peer.posdata(cubic_cell(40.0), q);
            return peer.getforce().energy;
        };
        for (std::size_t k = 0; k < 18; ++k) {
            const double plus = energy_at(p, k, p[k] + 1e-05);
            const double minus = energy_at(p, k, p[k] - 1e-05);
            EXPECT_EQ(r.forces[k], (minus - plus) / 2e-05)
                << g.name << ", atom " << k / 3 + 1 << ", component " << k % 3;
        }
        // The energy of the first step again: nothing carried over from the displaced ones.
        peer.posdata(cubic_cell(40.0), p);
        EXPECT_EQ(peer.getforce().energy, r.energy) << g.name;

        const DriverExit e = peer.finish();
        EXPECT_EQ(e.out, expected_banner()) << g.name;
    }
}

TEST(Ch4hcbeEndToEnd, BannerComesBeforeTheConnectionAtEveryVerbosity) {
    for (const char* v : {"-v", "-vv"}) {
        ServerPeer peer({"-m", "ch4hcbe", v});
        ASSERT_TRUE(peer.accept()) << v;
        const DriverExit e = peer.finish();
        EXPECT_TRUE(starts_with(e.out, expected_banner())) << v << "\n" << e.out;
        const auto connecting = e.out.find("DRIVER - Connecting to host ");
        EXPECT_NE(connecting, std::string::npos) << v;
        EXPECT_GT(connecting, expected_banner().size()) << v;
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
        EXPECT_EQ(e.out, expected_banner() + message) << atoms;
        EXPECT_EQ(e.err, "STOP ENDED\n") << atoms;
    }
}

}  // namespace
