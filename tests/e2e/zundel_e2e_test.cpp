// Mode zundel end to end: the real driver reads synthetic coefficient files from its working
// directory and answers force requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../pes/zundel/zundel_test_support.hpp"
#include "pes/zundel/zundel.hpp"
#include "server_peer.hpp"

namespace {

using namespace zundel_test;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Positions atom by atom, as on the wire.
std::vector<double> wire_order(const std::vector<double>& x) {
    std::vector<double> w(21);
    for (int i = 0; i < 7; ++i)
        for (int c = 0; c < 3; ++c) w[static_cast<std::size_t>(3 * i + c)] = x[static_cast<std::size_t>(i + 7 * c)];
    return w;
}

// The three numbers of a dipole extra text.
Vec3 dipole_of(const std::string& extra) {
    Vec3 d{};
    const char* p = extra.c_str() + extra.find('[') + 1;
    for (double& v : d) {
        char* end = nullptr;
        v = std::strtod(p, &end);
        p = end + 1;  // past the comma
    }
    return d;
}

constexpr double offset = 153.012245695813;
constexpr double hydrogen_mass = 1.007825, oxygen_mass = 15.9949146, total_mass = 37.0289542;

Vec3 atom(const std::vector<double>& x, int i) {
    const auto a = static_cast<std::size_t>(i);
    return {x[a], x[a + 7], x[a + 14]};
}

double distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Surfaces whose fit keeps only the constant and the long-range terms y = e^{-r} / r of the
// energy (over the hydrogen-oxygen pairs, the hydrogen-hydrogen pairs and the oxygen pair), and
// one effective charge per element for the dipole; centres 0 and widths 1. Both have closed forms.
struct ClosedForms {
    double constant = 0.3, oxygen_hydrogen = 2.0, hydrogen_hydrogen = -1.5, oxygen_oxygen = 4.0;
    double hydrogen_charge = 0.45, oxygen_charge = -0.8;

    void write_files() const {
        Coefficients energy(energy_coefficient_count), dipole(dipole_coefficient_count);
        energy.weights[0] = constant;  // the basis function of degree 0 is 1
        energy.weights[7785] = oxygen_hydrogen;
        energy.weights[7786] = hydrogen_hydrogen;
        energy.weights[7787] = oxygen_oxygen;
        dipole.weights[0] = hydrogen_charge;
        dipole.weights[2512] = oxygen_charge;
        write_file(zundel_energy_file, file_text(energy));
        write_file(zundel_dipole_file, file_text(dipole));
    }

    // Atoms O, O, H, H, H, H, H in the driver's storage; the long-range terms are pair means.
    double energy(const std::vector<double>& x) const {
        auto y = [&x](int i, int j) {
            const double r = distance(atom(x, i), atom(x, j));
            return std::exp(-r) / r;
        };
        double oh = 0, hh = 0;
        for (int h = 2; h < 7; ++h) {
            oh += y(0, h) + y(1, h);
            for (int g = h + 1; g < 7; ++g) hh += y(h, g);
        }
        return offset + constant + oxygen_hydrogen * oh / 10 + hydrogen_hydrogen * hh / 10 + oxygen_oxygen * y(0, 1);
    }

    // The centre of mass plus each atom's charge times its position about that centre.
    Vec3 dipole(const std::vector<double>& x) const {
        Vec3 centre{};
        for (int i = 0; i < 7; ++i)
            for (std::size_t c = 0; c < 3; ++c) centre[c] += (i < 2 ? oxygen_mass : hydrogen_mass) * atom(x, i)[c];
        for (double& c : centre) c /= total_mass;
        Vec3 d = centre;
        for (int i = 0; i < 7; ++i)
            for (std::size_t c = 0; c < 3; ++c)
                d[c] += (i < 2 ? oxygen_charge : hydrogen_charge) * (atom(x, i)[c] - centre[c]);
        return d;
    }
};

// Two steps against the closed forms: the energy, the forces as central differences of 1e-5 bohr
// of it, nine zeros of virial, the dipole in the extra text.
TEST(ZundelEndToEnd, StepsFollowTheClosedFormsOfTheSurfaces) {
    ScratchDirectory dir;
    const ClosedForms surfaces;
    surfaces.write_files();
    ServerPeer peer({"-m", "zundel"});
    ASSERT_TRUE(peer.accept());
    std::vector<double> x = geometry();
    for (int step = 0; step < 2; ++step) {
        x[2] += 0.03 * step;  // move the shared proton along x
        peer.posdata(cubic_cell(20.0), wire_order(x));
        const ForceReply r = peer.getforce();
        EXPECT_EQ(r.nat, 7);
        EXPECT_NEAR(r.energy, surfaces.energy(x), 1e-12) << "step " << step;
        std::vector<double> forces(21);
        for (std::size_t k = 0; k < 21; ++k) {
            std::vector<double> up = x, down = x;
            up[k] = x[k] + 1e-05;
            down[k] = x[k] - 1e-05;
            forces[k] = (surfaces.energy(down) - surfaces.energy(up)) / 2e-05;
        }
        const std::vector<double> expected_forces = wire_order(forces);
        // The energies round at the size of the offset: 3e-14 over a step of 2e-5 leaves 1.5e-9.
        for (std::size_t k = 0; k < 21; ++k)
            EXPECT_NEAR(r.forces[k], expected_forces[k], 1e-8) << "step " << step << " " << k;
        for (double v : r.virial) EXPECT_EQ(v, 0.0);
        const Vec3 d = dipole_of(r.extra), expected_dipole = surfaces.dipole(x);
        for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(d[c], expected_dipole[c], 1e-8) << "step " << step;
        EXPECT_EQ(r.extra_length, static_cast<std::int32_t>(r.extra.size()));
    }
    peer.finish();
}

// With a full random fit the forces are the downhill slope: a small step along them lowers the
// energy that the driver reports for the moved positions.
TEST(ZundelEndToEnd, ForcesPointDownhill) {
    ScratchDirectory dir;
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Coefficients energy(energy_coefficient_count), dipole(dipole_coefficient_count);
    for (Coefficients* c : {&energy, &dipole}) {
        for (double& w : c->weights) w = 1e-3 * u(rng);
        for (int k = 0; k < 49; ++k) {
            c->centre[static_cast<std::size_t>(k)] = 0.25;
            c->width[static_cast<std::size_t>(k)] = 0.15;
        }
    }
    write_file(zundel_energy_file, file_text(energy));
    write_file(zundel_dipole_file, file_text(dipole));

    ServerPeer peer({"-m", "zundel"});
    ASSERT_TRUE(peer.accept());
    const std::vector<double> x = wire_order(geometry());
    peer.posdata(cubic_cell(20.0), x);
    const ForceReply r = peer.getforce();
    double squared = 0;
    for (double f : r.forces) squared += f * f;
    ASSERT_GT(squared, 0.0);
    std::vector<double> moved = x;
    for (std::size_t k = 0; k < 21; ++k) moved[k] += 1e-4 * r.forces[k];
    peer.posdata(cubic_cell(20.0), moved);
    const double lowered = peer.getforce().energy;
    EXPECT_LT(lowered, r.energy);
    // To first order the energy falls by the step times the squared forces.
    EXPECT_NEAR((r.energy - lowered) / (1e-4 * squared), 1.0, 0.01);
    peer.finish();
}

TEST(ZundelEndToEnd, ZeroCoefficientsGiveOffsetNoForcesAndCentreOfMass) {
    ScratchDirectory dir;
    write_file(zundel_energy_file, file_text(Coefficients(energy_coefficient_count)));
    write_file(zundel_dipole_file, file_text(Coefficients(dipole_coefficient_count)));
    ServerPeer peer({"-m", "zundel"});
    ASSERT_TRUE(peer.accept());
    const std::vector<double> x = geometry();
    peer.posdata(cubic_cell(20.0), wire_order(x));
    const ForceReply r = peer.getforce();
    EXPECT_EQ(r.energy, 153.012245695813);
    for (double f : r.forces) EXPECT_EQ(f, 0.0);
    Vec3 centre{};
    for (int c = 0; c < 3; ++c) {
        const double* q = x.data() + 7 * c;
        centre[static_cast<std::size_t>(c)] =
            (1.007825 * (q[2] + q[3] + q[4] + q[5] + q[6]) + 15.9949146 * q[0] + 15.9949146 * q[1]) / 37.0289542;
    }
    const Vec3 d = dipole_of(r.extra);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(d[c], centre[c], 5e-9) << c;
    peer.finish();
}

// The cation has exactly seven atoms: any other count stops the driver with the expected order.
TEST(ZundelEndToEnd, WrongAtomCountStops) {
    ScratchDirectory dir;
    write_file(zundel_energy_file, file_text(Coefficients(energy_coefficient_count)));
    write_file(zundel_dipole_file, file_text(Coefficients(dipole_coefficient_count)));
    const std::vector<double> seven = wire_order(geometry());
    std::vector<double> eight = seven;
    eight.insert(eight.end(), {5.0, 5.0, 5.0});
    for (const auto& positions : {std::vector<double>(seven.begin(), seven.end() - 3), eight}) {
        const std::size_t atoms = positions.size() / 3;
        ServerPeer peer({"-m", "zundel"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(20.0), positions);
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 0) << atoms;
        EXPECT_EQ(e.out, " Expecting 7 atoms for Zundel potential, O O H H H H H \n") << atoms;
        EXPECT_EQ(e.err, "STOP ENDED\n") << atoms;
    }
}

// A missing or broken coefficient file ends the driver before it connects, naming the file.
TEST(ZundelEndToEnd, BadFilesStopBeforeConnecting) {
    struct Case {
        bool write_energy, write_dipole;
        const char* named;
    };
    for (const Case& c : {Case{false, true, zundel_energy_file}, Case{true, false, zundel_dipole_file}}) {
        ScratchDirectory dir;
        if (c.write_energy) write_file(zundel_energy_file, file_text(Coefficients(energy_coefficient_count)));
        if (c.write_dipole) write_file(zundel_dipole_file, file_text(Coefficients(dipole_coefficient_count)));
        ServerPeer peer({"-m", "zundel"});
        EXPECT_FALSE(peer.accept());
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 2);
        EXPECT_TRUE(contains(e.err, c.named)) << e.err;
        EXPECT_EQ(e.out, "");
    }
}

}  // namespace
