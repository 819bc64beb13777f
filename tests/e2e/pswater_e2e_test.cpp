// Mode pswater through the real binary: initialisation, the force reply with its dipole text,
// and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "atoms.hpp"
#include "server_peer.hpp"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// O, H1, H2 atom by atom, bohr; H2 sits across the boundary of a 12-bohr cubic cell.
const std::vector<double> positions = {0.40,  0.30, 11.60,  //
                                       2.20,  0.45, 11.75,  //
                                       11.95, 2.00, 0.05};  // = (-0.05, 2.00, 12.05) from O's image

TEST(PswaterEndToEnd, ServesOneMoleculeWithItsDipole) {
    ServerPeer peer({"-m", "pswater"});
    ASSERT_TRUE(peer.accept());
    // The mode waits for an INIT, whatever arrives before it.
    EXPECT_EQ(peer.status(), "NEEDINIT    ");
    peer.posdata(cubic_cell(12.0), positions);
    EXPECT_EQ(peer.status(), "NEEDINIT    ");
    peer.init(0, "");
    EXPECT_EQ(peer.status(), "HAVEDATA    ");
    const ForceReply r = peer.getforce();
    EXPECT_EQ(peer.status(), "READY       ");

    // The molecule whole around its oxygen, (0, 0, 0), (1.80, 0.15, 0.15), (-0.45, 1.70, 0.45)
    // bohr: its energy (hartree), forces (hartree/bohr, atom by atom) and dipole (e Å) from the
    // Partridge-Schwenke surfaces, recorded once. Off by a unit conversion, a wrong image or a
    // mixed-up atom order, they would differ far beyond the rounding allowed here.
    const double energy = 0.00089201406187561965;
    const std::array<double, 9> forces = {0.0062833502001688052,  0.010507064322455165,   0.0033247248938404667,
                                          0.003177921644704514,   -0.009038067926526127,  -0.0023453379047624562,
                                          -0.0094612718448733191, -0.0014689963959290382, -0.00097938698907801052};
    const Vec3 dipole = {0.23169590967315795, 0.31722439103282996, 0.10289604674501213};

    EXPECT_EQ(r.header, "FORCEREADY  ");
    EXPECT_EQ(r.nat, 3);
    EXPECT_NEAR(r.energy, energy, 1e-14);
    ASSERT_EQ(r.forces.size(), 9u);
    for (std::size_t q = 0; q < 9; ++q) EXPECT_NEAR(r.forces[q], forces[q], 1e-13) << q;
    for (double v : r.virial) EXPECT_EQ(v, 0.0);

    // {"dipole": [   F,F,F   ]} with 15-character fields, in e ångström.
    ASSERT_EQ(r.extra_length, 67);
    ASSERT_EQ(r.extra.size(), 67u);
    EXPECT_EQ(r.extra.substr(0, 15), "{\"dipole\": [   ");
    EXPECT_EQ(r.extra.substr(62), "   ]}");
    for (int c = 0; c < 3; ++c) {
        const std::string field = r.extra.substr(static_cast<std::size_t>(15 + 16 * c), 15);
        EXPECT_NEAR(std::stod(field), dipole[static_cast<std::size_t>(c)], 5e-9) << field;
        if (c < 2) {
            EXPECT_EQ(r.extra[static_cast<std::size_t>(30 + 16 * c)], ',');
        }
    }
    peer.finish();
}

TEST(PswaterEndToEnd, WrongAtomCountStopsWithItsMessage) {
    ServerPeer peer({"-m", "pswater"});
    ASSERT_TRUE(peer.accept());
    peer.init(0, "");
    peer.posdata(cubic_cell(12.0), {0, 0, 0, 1.8, 0, 0, 0, 1.8, 0, 5, 5, 5});
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(contains(e.out, " Expecting 3 atoms for P-S water potential, O H H \n")) << e.out;
    EXPECT_TRUE(contains(e.err, "STOP ENDED")) << e.err;
}

TEST(PswaterEndToEnd, StepsWithoutAMeaningfulResultAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::array<double, 9> cell;
        std::vector<double> positions;
        std::string message;
    };
    const Case cases[] = {
        {"flat cell", {12, 0, 0, 0, 12, 0, 0, 0, 0}, positions, "needs a cell with positive, finite diagonal"},
        {"NaN in the cell", {12, 0, 0, 0, 12, nan, 0, 0, 12}, positions, "needs a cell with positive, finite diagonal"},
        {"hydrogen on the oxygen", cubic_cell(12.0), {1, 1, 1, 1, 1, 1, 2, 2, 1}, "non-finite"},
    };
    for (const auto& c : cases) {
        ServerPeer peer({"-m", "pswater"});
        ASSERT_TRUE(peer.accept()) << c.name;
        peer.posdata(c.cell, c.positions);
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 2) << c.name;
        EXPECT_TRUE(contains(e.err, c.message)) << c.name << ": " << e.err;
    }
    // The input is at fault, not the model.
    std::array<double, 9> inverse = inverse_of(cubic_cell(12.0));
    inverse[4] = nan;
    ServerPeer peer({"-m", "pswater"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(cubic_cell(12.0), inverse, positions);
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err,
              "Runtime error: The cell or its inverse has a non-finite element: mode pswater cannot take minimum "
              "images with it\n");
}

}  // namespace
