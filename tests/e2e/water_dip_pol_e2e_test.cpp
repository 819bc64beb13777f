// Mode water_dip_pol through the real binary: zero energy, forces and virial, and the dipole,
// dipole derivative and polarizability of the water model in the extra text on the schedule's
// steps; refusals of atom counts and cells the model cannot use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "../pes/water/water_geometry.hpp"
#include "pes/water/h2o_dip_pol.hpp"
#include "runtime/record.hpp"
#include "server_peer.hpp"

namespace {

using water::Molecule;

std::array<double, 9> row_major(const Mat3& m) {
    return {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The numbers of an extra text in order (its keys hold no digits).
std::vector<double> numbers_in(const std::string& text) {
    std::vector<double> out;
    for (const char* p = text.c_str(); *p != '\0';) {
        if (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.') {
            char* end = nullptr;
            out.push_back(std::strtod(p, &end));
            p = end;
        } else {
            ++p;
        }
    }
    return out;
}

// What the extra text must report for these whole molecules, from plain formulas: the dipole of
// -0.856 e on each M site (0.73612 O + 0.13194 (H1 + H2)) and 0.428 e on each hydrogen; the
// derivative of its z component (z column only, 0.73612 and 0.13194 of the M site's charge); the
// molecules' laboratory-frame polarizabilities less the plain loops of the two Ewald sums, with the
// model's cut-off min(0.5, 1.2 nat^(-1/6)) times the shortest lattice vector.
struct Expected {
    Vec3 dipole{};
    std::vector<double> derivative;  // atom by atom
    Mat3 polarizability{};
};

Expected expected_values(const Mat3& cell, const std::vector<Molecule>& molecules, bool with_derivative) {
    Expected e;
    H2ODipoleWork work;
    work.set_cell(cell, water::inverse(cell));
    work.size(static_cast<std::int32_t>(molecules.size()));
    const double nat = 3.0 * static_cast<double>(molecules.size());
    const double l_min = std::min({work.cell_lengths[0], work.cell_lengths[1], work.cell_lengths[2]});
    work.ewald_cutoff = std::min(0.5, 1.2 * std::pow(nat, -0.16666666666666666)) * l_min;
    work.ewald_alpha = M_PI / work.ewald_cutoff;
    for (std::size_t m = 0; m < molecules.size(); ++m) {
        const Molecule& w = molecules[m];
        for (int c = 0; c < 3; ++c) {
            const double m_site = 0.73612 * w.o[c] + 0.13194 * (w.h1[c] + w.h2[c]);
            e.dipole[c] += -0.856 * m_site + 0.428 * (w.h1[c] + w.h2[c]);
            work.oxygens()(static_cast<std::int64_t>(m), c) = w.o[c];
        }
        Mat3 alpha = molecular_polarizability(w.o, w.h1, w.h2);
        rotate_alpha(alpha, {w.o, w.h1, w.h2});
        work.alpha_mol.set(static_cast<std::int64_t>(m), alpha);
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) e.polarizability[p][q] += alpha[p][q];
        for (const double dz : {-0.856 * 0.73612, 0.428 - 0.856 * 0.13194, 0.428 - 0.856 * 0.13194})
            e.derivative.insert(e.derivative.end(), {0.0, 0.0, with_derivative ? dz : 0.0});
    }
    Mat3 correction{};
    short_range_ew_reference(work, correction);
    long_range_ew_reference(work, correction);
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) e.polarizability[p][q] -= correction[p][q];
    return e;
}

// Checks the numbers of an extra text: dipole, dipole derivative atom by atom, polarizability
// column by column, to the 8 decimals of the text (zeros on a cleared step).
void expect_extra(const std::string& extra, const Expected& e, bool cleared, const std::string& label) {
    const std::vector<double> numbers = numbers_in(extra);
    ASSERT_EQ(numbers.size(), 3 + e.derivative.size() + 9) << label;
    const double tolerance = 1e-8;
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(numbers[c], cleared ? 0.0 : e.dipole[c], tolerance) << label;
    for (std::size_t k = 0; k < e.derivative.size(); ++k)
        EXPECT_NEAR(numbers[3 + k], cleared ? 0.0 : e.derivative[k], tolerance) << label << " derivative " << k;
    const std::size_t at = 3 + e.derivative.size();
    for (std::size_t q = 0; q < 3; ++q)
        for (std::size_t p = 0; p < 3; ++p)
            EXPECT_NEAR(numbers[at + 3 * q + p], cleared ? 0.0 : e.polarizability[p][q], tolerance)
                << label << " polarizability " << p << q;
}

TEST(WaterDipPolEndToEnd, ServesTheScheduleWithZeroForces) {
    // nbeads 1, dipole every 2nd step, derivatives every 3rd, equilibrium to step 4, segments of 3.
    ServerPeer peer({"-m", "water_dip_pol", "-o", "1,2,3,4,2"});
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.status(), "READY       ");
    const Mat3 cell = water::cell_of_columns({14, 0, 0}, {2, 15, 0}, {-1, 3, 16});
    std::vector<Molecule> molecules = {water::make({1, 2, 3}, water::rotation({1, 0, 1}, 0.4)),
                                       water::make({6, -1, 14.5}, water::rotation({0, 1, 2}, 2.0), 1.9, 1.75, 1.85),
                                       water::make({12, 13, 8}, water::rotation({3, 1, 0}, -1.0))};
    const std::string steps = "DcdDdRcdR";
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // The molecules move a little at every step.
        for (Molecule& m : molecules)
            for (Vec3* v : {&m.o, &m.h1, &m.h2}) (*v)[k % 3] += 0.05;
        peer.posdata(row_major(cell), row_major(water::inverse(cell)), water::wire(molecules));
        EXPECT_EQ(peer.status(), "HAVEDATA    ");
        const ForceReply r = peer.getforce();
        EXPECT_EQ(r.energy, 0.0);
        EXPECT_EQ(r.nat, 9);
        EXPECT_EQ(r.forces, std::vector<double>(27, 0.0));
        EXPECT_EQ(r.virial, (std::array<double, 9>{}));
        const std::string label = "message " + std::to_string(k + 1) + " (" + steps[k] + ")";
        expect_extra(r.extra, expected_values(cell, molecules, steps[k] == 'D'), steps[k] == 'c', label);
        EXPECT_EQ(r.extra_length, static_cast<std::int32_t>(r.extra.size()));
        // The three members in their order; the numbers are read above.
        const std::size_t derivative = r.extra.find("\"dipole_derivative\": [");
        EXPECT_EQ(r.extra.find("{\"dipole\": ["), 0u) << label;
        EXPECT_LT(derivative, r.extra.find("\"polarizability\": [")) << label;
        EXPECT_NE(r.extra.find("\"polarizability\": ["), std::string::npos) << label;
    }
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.status, 255);
}

TEST(WaterDipPolEndToEnd, AtomCountsThatAreNotWholeMoleculesAreRefused) {
    for (const int nat : {4, 0, 1}) {
        ServerPeer peer({"-m", "water_dip_pol"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(row_major(water::diagonal(20, 20, 20)),
                     std::vector<double>(static_cast<std::size_t>(3 * nat), 1.0));
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 0) << nat;
        EXPECT_EQ(e.out, "  Expecting water molecules O H H O H H O H H but got  " + rt::format_int(nat) + " atoms\n");
        EXPECT_EQ(e.err, "STOP ENDED\n");
    }
}

TEST(WaterDipPolEndToEnd, CellsTheModelCannotUseAreRefused) {
    const Mat3 flat = water::cell_of_columns({10, 0, 0}, {0, 10, 0}, {5, 5, 0});
    Mat3 with_nan = water::diagonal(20, 20, 20);
    with_nan[2][0] = std::nan("");
    const Mat3 skewed{{{1e-5, 1e5, 8}, {-8, 1e-5, 1e5}, {-8, 1e5, -8}}};
    struct Case {
        Mat3 cell, inverse;
        std::string message;
    };
    const std::vector<Case> cases = {
        {flat, water::diagonal(0.1, 0.1, 0.1), "zero volume"},
        {with_nan, water::diagonal(0.05, 0.05, 0.05), "not finite"},
        {water::diagonal(20, 20, 20), water::diagonal(1, 1, 1),
         "water_dip_pol: the inverse sent with the cell does not invert it"},
        {water::diagonal(1e154, 1e154, 1e154), water::diagonal(1e-154, 1e-154, 1e-154),
         "water_dip_pol: the cell's volume is too large to be represented"},
        // A slab and a strongly skewed cell: far too many wave vectors.
        {water::diagonal(10, 1e5, 1e5), water::diagonal(0.1, 1e-5, 1e-5), "wave vectors"},
        {skewed, water::inverse(skewed), "wave vectors"},
    };
    for (const Case& c : cases) {
        ServerPeer peer({"-m", "water_dip_pol"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(row_major(c.cell), row_major(c.inverse), water::wire({water::make({1, 1, 1})}));
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 2) << c.message;
        EXPECT_TRUE(contains(e.err, c.message)) << e.err;
    }
}

}  // namespace
