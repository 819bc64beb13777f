// Modes qtip4pf and qtip4pf-efield through the real binary: the force reply with the dipole
// text, the orthorhombic-cell test, the refusals and the atom-count message.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pes/water/qtip4pf_reference.hpp"
#include "runtime/record.hpp"
#include "server_peer.hpp"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Two whole molecules atom by atom (O, H1, H2), bohr; the second lies outside the 14-bohr cell.
const std::vector<double> two_waters = {1.0, 1.2,  0.9,  2.70, 1.55, 1.1,  0.45, 2.85, 1.3,  //
                                        8.0, -3.0, 16.5, 9.2,  -1.6, 16.9, 6.4,  -2.4, 17.2};

// The driver's storage (atom index fastest) of atom-by-atom positions.
std::vector<double> atom_fastest(const std::vector<double>& wire) {
    const std::size_t nat = wire.size() / 3;
    std::vector<double> out(wire.size());
    for (std::size_t i = 0; i < nat; ++i)
        for (std::size_t k = 0; k < 3; ++k) out[i + k * nat] = wire[3 * i + k];
    return out;
}

TEST(Qtip4pfEndToEnd, ServesEnergyForcesVirialAndDipole) {
    ServerPeer peer({"-m", "qtip4pf"});
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.status(), "READY       ");
    peer.posdata(cubic_cell(14.0), two_waters);
    EXPECT_EQ(peer.status(), "HAVEDATA    ");
    const ForceReply r = peer.getforce();

    // The plain model of the test support: the reply holds its energy, forces atom by atom and
    // virial row by row, to the rounding of the fast sums.
    const reference::Step want = reference::qtip4pf({14.0, 14.0, 14.0}, atom_fastest(two_waters));
    EXPECT_EQ(r.nat, 6);
    EXPECT_NEAR(r.energy, want.energy, 1e-13);
    ASSERT_EQ(r.forces.size(), 18u);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r.forces[3 * i + k], want.forces[i][k], 1e-13) << i << k;
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR(r.virial[3 * a + b], want.virial[a][b], 1e-13) << a << b;

    // The dipole carries -1.1128 on each oxygen itself and +0.5564 on each hydrogen, from the
    // positions as received.
    ASSERT_EQ(r.extra_length, 67);
    EXPECT_EQ(r.extra.substr(0, 15), "{\"dipole\": [   ");
    EXPECT_EQ(r.extra.substr(62), "   ]}");
    for (std::size_t c = 0; c < 3; ++c) {
        double mu = 0;
        for (std::size_t m = 0; m < 2; ++m)
            mu += -1.1128 * two_waters[9 * m + c] + 0.5564 * (two_waters[9 * m + 3 + c] + two_waters[9 * m + 6 + c]);
        EXPECT_EQ(r.extra.substr(15 + 16 * c, 15), rt::fixed_field(mu)) << c;
    }
    peer.finish();
}

TEST(Qtip4pfEndToEnd, CellMustBeOrthorhombic) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::size_t element;  // row-major index on the wire
        double value;
        bool runs;
        std::array<double, 3> reported;  // above the diagonal: the three elements in the stop record
        const char* lower = nullptr;     // below it: the element named in the stop record
    };
    const Case cases[] = {
        {"(1,2) within its tolerance", 1, 5e-11, true, {}},
        {"(1,2) beyond it", 1, 2e-10, false, {2e-10, 0, 0}},
        {"(1,2) beyond it, negative", 1, -2e-10, false, {-2e-10, 0, 0}},
        {"(1,3) beyond its tighter tolerance", 2, 5e-11, false, {0, 5e-11, 0}},
        {"(2,3) not a number", 5, nan, false, {0, 0, nan}},
        // Below the diagonal, the tolerances of the mirror elements; the record names the element.
        {"(2,1) within its tolerance", 3, -5e-11, true, {}},
        {"(2,1) beyond it", 3, 2e-10, false, {}, "cell(2,1) ="},
        {"(3,1) beyond its tolerance", 6, -5e-11, false, {}, "cell(3,1) ="},
        {"(3,2) beyond its tolerance", 7, 1e-11, false, {}, "cell(3,2) ="},
    };
    for (const Case& c : cases) {
        std::array<double, 9> cell = cubic_cell(14.0);
        cell[c.element] = c.value;
        ServerPeer peer({"-m", "qtip4pf"});
        ASSERT_TRUE(peer.accept()) << c.name;
        peer.posdata(cell, inverse_of(cubic_cell(14.0)), two_waters);
        if (c.runs) {
            EXPECT_EQ(peer.status(), "HAVEDATA    ") << c.name;
            EXPECT_EQ(peer.getforce().nat, 6) << c.name;
            peer.finish();
            continue;
        }
        const DriverExit e = peer.finish();
        rt::Record record;
        if (c.lower == nullptr)
            record << " qtip4pf PES only works with orthorhombic cells" << c.reported[0] << c.reported[1]
                   << c.reported[2];
        else
            record << " qtip4pf PES only works with orthorhombic cells; beyond the tolerance below the diagonal: "
                   << c.lower << c.value;
        EXPECT_EQ(e.out, record.str() + "\n") << c.name;
        if (c.lower != nullptr) {
            EXPECT_NE(e.out.find("diagonal: cell("), std::string::npos) << e.out;
        }
        EXPECT_EQ(e.err, "STOP ENDED\n") << c.name;
        EXPECT_EQ(e.status, 0) << c.name;
    }
}

TEST(Qtip4pfEndToEnd, UnusableCellOrPositionsAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> lost_atom = two_waters;
    lost_atom[4] = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::array<double, 9> cell;
        std::vector<double> positions;
        std::string message;
    };
    const Case cases[] = {
        {"zero length", diagonal_cell(14, 0, 14), two_waters, "positive, finite diagonal"},
        {"negative length", diagonal_cell(14, 14, -14), two_waters, "positive, finite diagonal"},
        {"infinite length", diagonal_cell(inf, 14, 14), two_waters, "positive, finite diagonal"},
        {"coordinate not a number", cubic_cell(14), lost_atom, "non-finite"},
        // Work that grows without bound with the cell's shape is refused before it starts.
        {"slab beyond the wave-vector budget", diagonal_cell(10, 1e5, 1e5), two_waters, "wave vectors"},
        {"cube beyond the image budget", diagonal_cell(0.01, 0.01, 0.01), two_waters, "periodic images"},
        // The counts of so small a box run to 32 digits; the message still ends with the budget.
        {"box of 1e-8 bohr", diagonal_cell(1e-8, 1e-8, 1e-8), two_waters,
         " per pair), more than their budget of 2147483648\n"},
    };
    for (const Case& c : cases) {
        ServerPeer peer({"-m", "qtip4pf"});
        ASSERT_TRUE(peer.accept()) << c.name;
        peer.posdata(c.cell, cubic_cell(1.0 / 14.0), c.positions);
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 2) << c.name;
        EXPECT_TRUE(contains(e.err, c.message)) << c.name << ": " << e.err;
    }
}

TEST(Qtip4pfEndToEnd, AtomCountMustMakeWholeMolecules) {
    for (const char* mode : {"qtip4pf", "qtip4pf-efield"}) {
        std::vector<std::string> args{"-m", mode};
        if (std::string(mode) == "qtip4pf-efield") args.insert(args.end(), {"-o", "1,0,0"});
        ServerPeer peer(args);
        ASSERT_TRUE(peer.accept()) << mode;
        std::vector<double> four(two_waters.begin(), two_waters.begin() + 12);
        peer.posdata(cubic_cell(14.0), four);
        const DriverExit e = peer.finish();
        rt::Record record;
        record << " Expecting water molecules O H H O H H O H H but got " << std::int32_t{4} << "atoms";
        EXPECT_EQ(e.out, record.str() + "\n") << mode;
        EXPECT_EQ(e.err, "STOP ENDED\n") << mode;
        EXPECT_EQ(e.status, 0) << mode;
    }
}

TEST(Qtip4pfEndToEnd, FieldModeServesTheFieldTermAlone) {
    ServerPeer peer({"-m", "qtip4pf-efield", "-o", "2.5,0,-1"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(cubic_cell(14.0), two_waters);
    const ForceReply r = peer.getforce();

    // The field in atomic units and the charge sites: the M site 0.73612 O + 0.13194 (H1 + H2)
    // carries -1.1128, each hydrogen 0.5564. The energy is -sum q E.s, the force on a site q E
    // (the M site's shared by its atoms with the weights that place it), the virial s (x) q E.
    const double field[3] = {2.5 / 514.220652, 0.0, -1.0 / 514.220652};
    double energy = 0.0;
    Mat3 virial{};
    for (std::size_t m = 0; m < 2; ++m) {
        const double* o = &two_waters[9 * m];
        for (std::size_t s = 0; s < 3; ++s) {
            double site[3];
            for (std::size_t a = 0; a < 3; ++a)
                site[a] = s == 0 ? 0.73612 * o[a] + 0.13194 * (o[3 + a] + o[6 + a]) : o[3 * s + a];
            const double q = s == 0 ? -1.1128 : 0.5564;
            for (std::size_t a = 0; a < 3; ++a) {
                energy -= q * field[a] * site[a];
                for (std::size_t b = 0; b < 3; ++b) virial[a][b] += q * site[a] * field[b];
            }
        }
        for (std::size_t a = 0; a < 3; ++a) {
            EXPECT_NEAR(r.forces[9 * m + a], 0.73612 * -1.1128 * field[a], 1e-17) << m << a;
            for (std::size_t h = 1; h < 3; ++h)
                EXPECT_NEAR(r.forces[9 * m + 3 * h + a], (0.5564 + 0.13194 * -1.1128) * field[a], 1e-17) << m << h << a;
        }
    }
    EXPECT_NEAR(r.energy, energy, 1e-15);
    // Row a of the virial belongs to the positions, column b to the field: with no field on y,
    // (1,2) is zero while (2,1) is not.
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR(r.virial[3 * a + b], virial[a][b], 1e-15) << a << b;
    EXPECT_EQ(r.virial[1], 0.0);
    EXPECT_NE(r.virial[3], 0.0);
    EXPECT_EQ(r.extra_length, 1);
    EXPECT_EQ(r.extra, " ");
    peer.finish();
}

}  // namespace
