// The reaction and low-dimensional modes end to end: what the real binary sends matches plain
// references of the surfaces written out here from their formulas, with nine zero virial values
// and a blank extra text (the double wells' extra text is tested with them).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "atoms.hpp"
#include "server_peer.hpp"

namespace {

using Args = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Energy and forces of positions given atom by atom, as on the wire; forces atom by atom too.
struct Expected {
    double energy = 0;
    std::vector<double> forces;
};
using Reference = std::function<Expected(const std::vector<double>& wire)>;

Vec3 atom(const std::vector<double>& wire, std::size_t i) { return {wire[3 * i], wire[3 * i + 1], wire[3 * i + 2]}; }

double distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// V(r) = D (e^{-2a(r - r0)} - 2 e^{-a(r - r0)}) about the origin; the force is -V'(r) along r.
Reference morse(double r0, double d, double a) {
    return [=](const std::vector<double>& wire) {
        const Vec3 q = atom(wire, 0);
        const double r = distance(q, {0, 0, 0});
        const double e1 = std::exp(-a * (r - r0));
        const double slope = 2 * a * d * (e1 - e1 * e1);
        Expected out{d * (e1 * e1 - 2 * e1), {}};
        for (double c : q) out.forces.push_back(-slope * c / r);
        return out;
    };
}

// AA / (1 + e^{-2x/A}) + B sech^2(x/A) along atom 1's x, k q^2 / 2 for every other coordinate.
Reference eckart(double aa, double a, double b, double k) {
    return [=](const std::vector<double>& wire) {
        const double x = wire[0];
        const double l = std::exp(-2 * x / a);
        const double sech2 = 1 / (std::cosh(x / a) * std::cosh(x / a));
        Expected out{aa / (1 + l) + b * sech2, {}};
        out.forces.push_back(-(2 / a) * (aa * l / ((1 + l) * (1 + l)) - b * sech2 * std::tanh(x / a)));
        for (std::size_t i = 1; i < wire.size(); ++i) {
            out.energy += 0.5 * k * wire[i] * wire[i];
            out.forces.push_back(-k * wire[i]);
        }
        return out;
    };
}

constexpr double transverse_spring = 0.5511521610893899;  // the z well of MB, the y and z wells of doublewell_1D

// scale x the four Mueller-Brown terms A exp(a X^2 + b X Y + c Y^2) in x, y, and the z well.
Reference mueller_brown(double scale) {
    return [=](const std::vector<double>& wire) {
        struct Term {
            double amplitude, a, b, c, x0, y0;
        };
        const Term terms[] = {
            {-200, -1, 0, -10, 1, 0},
            {-100, -1, 0, -10, 0, 0.5},
            {-170, -6.5, 11, -6.5, -0.5, 1.5},
            {15, 0.699999988079071, 0.6000000238418579, 0.699999988079071, -1, 1},
        };
        const double z = wire[2];
        Expected out{0.5 * transverse_spring * z * z, {0, 0, -transverse_spring * z}};
        for (const Term& t : terms) {
            const double x = wire[0] - t.x0, y = wire[1] - t.y0;
            const double v = scale * t.amplitude * std::exp(t.a * x * x + t.b * x * y + t.c * y * y);
            out.energy += v;
            out.forces[0] -= v * (2 * t.a * x + t.b * y);
            out.forces[1] -= v * (t.b * x + 2 * t.c * y);
        }
        return out;
    };
}

constexpr double quartic = 0.0005980249843560159, quadratic = 0.0047670588828623295;

// A q^4 - B q^2 in every coordinate (doublewell), or in x only with k q^2 / 2 in y and z
// (doublewell_1D).
Reference double_well(bool along_x_only) {
    return [=](const std::vector<double>& wire) {
        Expected out;
        for (std::size_t i = 0; i < wire.size(); ++i) {
            const double q = wire[i];
            if (along_x_only && i % 3 != 0) {
                out.energy += 0.5 * transverse_spring * q * q;
                out.forces.push_back(-transverse_spring * q);
            } else {
                out.energy += quartic * q * q * q * q - quadratic * q * q;
                out.forces.push_back(-(4 * quartic * q * q * q - 2 * quadratic * q));
            }
        }
        return out;
    };
}

// The LEPS energy of A, B, C with the Sato parameter acb_ca of the pair CA; with four atoms the
// harmonic coupling of D. Forces on the listed x coordinates only, from central differences of
// 1e-4 of the energy; every other force is 0.
Reference leps(double acb_ca, std::vector<std::size_t> listed_atoms) {
    auto energy = [acb_ca](const std::vector<double>& wire) {
        const double d[3] = {4.746, 4.746, 3.445}, acb[3] = {0.05, 0.05, acb_ca};
        double coulomb = 0, j[3];
        for (std::size_t k = 0; k < 3; ++k) {
            const double e1 = std::exp(-1.942 * (distance(atom(wire, k), atom(wire, (k + 1) % 3)) - 0.742));
            coulomb += d[k] / (1 + acb[k]) * 0.5 * (1.5 * e1 * e1 - e1);
            j[k] = d[k] / (1 + acb[k]) * 0.25 * (e1 * e1 - 6 * e1);
        }
        double e = coulomb - std::sqrt(0.5 * ((j[0] - j[1]) * (j[0] - j[1]) + (j[1] - j[2]) * (j[1] - j[2]) +
                                              (j[2] - j[0]) * (j[2] - j[0])));
        if (wire.size() == 12) {
            const double r_ab = distance(atom(wire, 0), atom(wire, 1));
            const double r_ac = distance(atom(wire, 0), atom(wire, 2));
            const double t = r_ab - (0.5 * r_ac - (wire[3] - wire[9]) / 1.1540000438690186);
            e += 0.405 * t * t;
        }
        return e;
    };
    return [=](const std::vector<double>& wire) {
        Expected out{energy(wire), std::vector<double>(wire.size(), 0.0)};
        for (std::size_t i : listed_atoms) {
            std::vector<double> up = wire, down = wire;
            up[3 * i] += 1e-4;
            down[3 * i] -= 1e-4;
            out.forces[3 * i] = -(energy(up) - energy(down)) / 2e-4;
        }
        return out;
    };
}

TEST(LowDimensionalModes, SendTheModelsEnergyAndForcesWithZeroVirial) {
    struct Case {
        Args args;
        std::vector<double> positions;  // atom by atom
        Reference reference;
        double tolerance;  // relative, on the energy and each force
    };
    const std::vector<Case> cases{
        {{"-m", "morse"}, {1.0, -0.5, 0.7}, morse(1.8323925733566284, 0.18748511373996735, 1.1562696695327759), 1e-13},
        {{"-m", "morse", "-o", "1.5,0.2,1.1"}, {2.0, 0.3, -0.1}, morse(1.5, 0.2, 1.1), 1e-13},
        {{"-m", "eckart"},
         {0.2, 0.1, -0.3, 0.4, 0.5, -0.6},
         eckart(0.0, 0.6604700088500977, 0.009108646986925942, 0.5511521610893899),
         1e-13},
        {{"-m", "eckart", "-o", "0.01,0.8,0.02,0.4"},
         {-0.5, 0.1, 0.2, 1.0, -1.0, 0.3},
         eckart(0.01, 0.8, 0.02, 0.4),
         1e-13},
        {{"-m", "MB"}, {-0.3, 0.9, 0.4}, mueller_brown(0.0047378032468259335), 1e-13},
        {{"-m", "MB", "-o", "0.5"}, {0.6, 0.1, -0.2}, mueller_brown(0.5), 1e-13},
        {{"-m", "doublewell"}, {1.0, -2.0, 0.5, 3.0, 0.2, -1.5}, double_well(false), 1e-13},
        {{"-m", "doublewell_1D"}, {1.0, -2.0, 0.5, 3.0, 0.2, -1.5}, double_well(true), 1e-13},
        // The differences of the energy divide its rounding by the step: 1e-9 on the forces.
        {{"-m", "lepsm1"}, {0.1, -0.2, 0.3, 1.3, 0.4, -0.1, 2.2, 0.9, 0.5}, leps(0.3, {1, 2}), 1e-9},
        {{"-m", "lepsm2"}, {0.2, 0.1, 0, 1.2, -0.3, 0.4, 2.5, 0.6, -0.2, -0.4, 1.0, 2.0}, leps(0.8, {1, 3}), 1e-9},
    };
    for (const auto& c : cases) {
        const std::string name = c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : "");
        ServerPeer peer(c.args);
        ASSERT_TRUE(peer.accept()) << name;
        // Two steps on one connection: the second must not see anything of the first.
        for (double shift : {0.0, 0.05}) {
            std::vector<double> p = c.positions;
            for (double& v : p) v += shift;
            const Expected e = c.reference(p);
            peer.posdata(cubic_cell(20.0), p);
            const ForceReply r = peer.getforce();
            EXPECT_NE(e.energy, 0.0) << name;  // a case that tests something
            EXPECT_NEAR(r.energy, e.energy, c.tolerance * (1 + std::abs(e.energy))) << name;
            ASSERT_EQ(r.forces.size(), e.forces.size()) << name;
            for (std::size_t k = 0; k < e.forces.size(); ++k) {
                EXPECT_NEAR(r.forces[k], e.forces[k], c.tolerance * (1 + std::abs(e.forces[k]))) << name << ", " << k;
                if (e.forces[k] == 0.0) {
                    EXPECT_EQ(r.forces[k], 0.0) << name << ", " << k;
                }
            }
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
