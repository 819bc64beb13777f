// Mode pswater through the real binary: initialisation, the force reply with its dipole text,
// and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "pes/water/pswater.hpp"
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

    // The same molecule, whole and in ångström, straight through the surfaces.
    const double bohr = 0.52917721;
    std::array<double, 9> x{}, gradient{};
    const double whole[3][3] = {{0, 0, 0}, {1.80, 0.15, 0.15}, {-0.45, 1.70, 0.45}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) x[static_cast<std::size_t>(i + 3 * k)] = whole[i][k] * bohr;
    double kcal = 0;
    pot_tovk(ConstAtomArray(x.data(), 3), AtomArray(gradient.data(), 3), kcal);
    Vec3 charges{};
    ChargeDerivatives unused{};
    dms_tovk(ConstAtomArray(x.data(), 3), charges, unused);

    EXPECT_EQ(r.header, "FORCEREADY  ");
    EXPECT_EQ(r.nat, 3);
    EXPECT_NEAR(r.energy, kcal * 0.0008432975737378001 / bohr, 1e-14);
    ASSERT_EQ(r.forces.size(), 9u);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(r.forces[static_cast<std::size_t>(3 * i + k)],
                        -gradient[static_cast<std::size_t>(i + 3 * k)] * 0.0008432975737378001, 1e-13);
    for (double v : r.virial) EXPECT_EQ(v, 0.0);

    // {"dipole": [   F,F,F   ]} with 15-character fields, in e ångström.
    ASSERT_EQ(r.extra_length, 67);
    ASSERT_EQ(r.extra.size(), 67u);
    EXPECT_EQ(r.extra.substr(0, 15), "{\"dipole\": [   ");
    EXPECT_EQ(r.extra.substr(62), "   ]}");
    for (int c = 0; c < 3; ++c) {
        const std::string field = r.extra.substr(static_cast<std::size_t>(15 + 16 * c), 15);
        double expected = 0;
        for (int i = 0; i < 3; ++i)
            expected += charges[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i + 3 * c)];
        EXPECT_NEAR(std::stod(field), expected, 5e-9) << field;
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
