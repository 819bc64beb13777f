// The reaction and low-dimensional modes end to end: what the real binary sends is exactly what
// the model gives for the same positions, with nine zero virial values and a blank extra text
// (the double wells' extra text is tested with them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pes/small/doublewell.hpp"
#include "pes/small/doublewell_1d.hpp"
#include "pes/small/eckart.hpp"
#include "pes/small/leps.hpp"
#include "pes/small/mb.hpp"
#include "pes/small/morse.hpp"
#include "server_peer.hpp"

namespace {

using Args = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Energy and forces of a model, both ways round: positions and forces atom by atom as on the
// wire, converted to and from the driver's storage for the call.
using SurfaceCall = std::function<void(ConstAtomArray, double&, AtomArray)>;

std::pair<double, std::vector<double>> expected(const SurfaceCall& model, const std::vector<double>& wire) {
    const auto n = static_cast<std::int64_t>(wire.size() / 3);
    std::vector<double> r(wire.size()), f(wire.size());
    for (std::int64_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) r[static_cast<std::size_t>(i + c * n)] = wire[static_cast<std::size_t>(3 * i + c)];
    double energy = 0;
    model(ConstAtomArray(r.data(), n), energy, AtomArray(f.data(), n));
    std::vector<double> out(wire.size());
    for (std::int64_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) out[static_cast<std::size_t>(3 * i + c)] = f[static_cast<std::size_t>(i + c * n)];
    return {energy, out};
}

SurfaceCall morse(double r0, double d, double a) {
    return [=](ConstAtomArray r, double& e, AtomArray f) {
        Vec3 force{};
        getmorse(r0, d, a, r.row(0), e, force);
        for (int c = 0; c < 3; ++c) f(0, c) = force[static_cast<std::size_t>(c)];
    };
}

SurfaceCall eckart(double aa, double a, double b, double k) {
    return [=](ConstAtomArray r, double& e, AtomArray f) { geteckart(aa, a, b, k, r, e, f); };
}

SurfaceCall mueller_brown(double scale) {
    return [=](ConstAtomArray r, double& e, AtomArray f) { get_mb(scale, r, e, f); };
}

TEST(LowDimensionalModes, SendTheModelsEnergyAndForcesWithZeroVirial) {
    struct Case {
        Args args;
        std::vector<double> positions;  // atom by atom
        SurfaceCall model;
    };
    const std::vector<Case> cases{
        {{"-m", "morse"}, {1.0, -0.5, 0.7}, morse(1.8323925733566284, 0.18748511373996735, 1.1562696695327759)},
        {{"-m", "morse", "-o", "1.5,0.2,1.1"}, {2.0, 0.3, -0.1}, morse(1.5, 0.2, 1.1)},
        {{"-m", "eckart"},
         {0.2, 0.1, -0.3, 0.4, 0.5, -0.6},
         eckart(0.0, 0.6604700088500977, 0.009108646986925942, 0.5511521610893899)},
        {{"-m", "eckart", "-o", "0.01,0.8,0.02,0.4"}, {-0.5, 0.1, 0.2, 1.0, -1.0, 0.3}, eckart(0.01, 0.8, 0.02, 0.4)},
        {{"-m", "MB"}, {-0.3, 0.9, 0.4}, mueller_brown(0.0047378032468259335)},
        {{"-m", "MB", "-o", "0.5"}, {0.6, 0.1, -0.2}, mueller_brown(0.5)},
        {{"-m", "doublewell"}, {1.0, -2.0, 0.5, 3.0, 0.2, -1.5}, getdoublewell},
        {{"-m", "doublewell_1D"}, {1.0, -2.0, 0.5, 3.0, 0.2, -1.5}, getdoublewell_1d},
        {{"-m", "lepsm1"}, {0.1, -0.2, 0.3, 1.3, 0.4, -0.1, 2.2, 0.9, 0.5}, leps_m1},
        {{"-m", "lepsm2"}, {0.2, 0.1, 0, 1.2, -0.3, 0.4, 2.5, 0.6, -0.2, -0.4, 1.0, 2.0}, leps_m2},
    };
    for (const auto& c : cases) {
        const std::string name = c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : "");
        ServerPeer peer(c.args);
        ASSERT_TRUE(peer.accept()) << name;
        // Two steps on one connection: the second must not see anything of the first.
        for (double shift : {0.0, 0.05}) {
            std::vector<double> p = c.positions;
            for (double& v : p) v += shift;
            const auto [e, f] = expected(c.model, p);
            peer.posdata(cubic_cell(20.0), p);
            const ForceReply r = peer.getforce();
            EXPECT_NE(e, 0.0) << name;  // a case that tests something
            EXPECT_EQ(r.energy, e) << name;
            EXPECT_EQ(r.forces, f) << name;
            EXPECT_EQ(r.virial, (std::array<double, 9>{})) << name;
            if (c.args[1] != "doublewell" && c.args[1] != "doublewell_1D") {
                EXPECT_EQ(r.extra_length, 1) << name;
                EXPECT_EQ(r.extra, " ") << name;
            }
        }
    }
}

// Only lepsm1 waits for INIT; lepsm2 starts ready.
TEST(LowDimensionalModes, LepsInitialisation) {
    {
        ServerPeer peer({"-m", "lepsm1"});
        ASSERT_TRUE(peer.accept());
        EXPECT_EQ(peer.status(), "NEEDINIT    ");
        peer.init(0, "x");
        EXPECT_EQ(peer.status(), "READY       ");
    }
    {
        ServerPeer peer({"-m", "lepsm2"});
        ASSERT_TRUE(peer.accept());
        EXPECT_EQ(peer.status(), "READY       ");
    }
}

// An atom at the origin has no direction for the Morse force: zero force, finite energy.
TEST(LowDimensionalModes, MorseAtTheOriginSendsZeroForce) {
    ServerPeer peer({"-m", "morse"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(cubic_cell(20.0), {0.0, 0.0, 0.0});
    const ForceReply r = peer.getforce();
    EXPECT_EQ(r.forces, (std::vector<double>{0, 0, 0}));
    EXPECT_TRUE(std::isfinite(r.energy));
    peer.send_header("EXIT");
    EXPECT_EQ(peer.finish().status, 0);
}

TEST(LowDimensionalModes, FixedSizeSurfacesStopOnTheWrongAtomCount) {
    struct Case {
        Args args;
        std::size_t nat;
        std::string out;
    };
    const std::vector<Case> cases{
        {{"-m", "morse"},
         2,
         " Expecting 1 atom for 3D Morse (use the effective mass for the atom mass to get proper frequency!) \n"},
        {{"-m", "morse"},
         0,
         " Expecting 1 atom for 3D Morse (use the effective mass for the atom mass to get proper frequency!) \n"},
        {{"-m", "MB"}, 2, " Expecting 1 atom for MB\n"},
        {{"-m", "lepsm1"}, 4, " Expecting 3 atoms for LEPS Model 1  potential, A B C \n"},
        {{"-m", "lepsm2"}, 3, " Expecting 4 atoms for LEPS Model 2  potential, A B C D n\n"},
    };
    for (const auto& c : cases) {
        ServerPeer peer(c.args);
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(20.0), std::vector<double>(3 * c.nat, 0.5));
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 0) << c.out;
        EXPECT_EQ(e.out, c.out);
        EXPECT_EQ(e.err, "STOP ENDED\n") << c.out;
    }
}

TEST(LowDimensionalModes, EckartRefusals) {
    // A zero barrier width is refused before any connection.
    for (const char* list : {"0,0,1,1", "0.1,-0.0,1,1"}) {
        const DriverExit e = run_driver_offline({"-m", "eckart", "-o", list});
        EXPECT_EQ(e.status, 2) << list;
        EXPECT_TRUE(contains(e.err, "barrier width")) << e.err;
        EXPECT_TRUE(e.out.empty()) << e.out;
    }
    // The barrier runs along atom 1's x: without atoms there is nothing to evaluate.
    ServerPeer peer({"-m", "eckart"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(cubic_cell(20.0), {});
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(contains(e.err, "needs at least 1 atom")) << e.err;
}

}  // namespace
