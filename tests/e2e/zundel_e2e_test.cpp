// Mode zundel end to end: the real driver reads synthetic coefficient files from its working
// directory and answers force requests.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../pes/zundel/zundel_test_support.hpp"
#include "extra_text.hpp"
#include "pes/central_differences.hpp"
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

// Two steps against the same surfaces evaluated in this process: the energy, the forces by
// central differences of 1e-5 bohr, nine zeros of virial, the dipole in the extra text.
TEST(ZundelEndToEnd, StepsMatchTheSurfaces) {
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
    const auto surfaces = std::make_unique<zundel::Surfaces>();
    surfaces->prezundelpot();
    surfaces->prezundeldip();

    ServerPeer peer({"-m", "zundel"});
    ASSERT_TRUE(peer.accept());
    std::vector<double> x = geometry();
    for (int step = 0; step < 2; ++step) {
        x[2] += 0.03 * step;  // move the shared proton along x
        peer.posdata(cubic_cell(20.0), wire_order(x));
        const ForceReply r = peer.getforce();

        double e = 0;
        Vec3 d{};
        std::vector<double> scratch(21), forces(21);
        surfaces->zundelpot(e, ConstAtomArray(x.data(), 7));
        surfaces->zundeldip(d, ConstAtomArray(x.data(), 7));
        central_difference_forces(AtomArray(x.data(), 7), AtomArray(scratch.data(), 7), AtomArray(forces.data(), 7), 7,
                                  [&](ConstAtomArray p) {
                                      double v = 0;
                                      surfaces->zundelpot(v, p);
                                      return v;
                                  });
        EXPECT_EQ(r.nat, 7);
        EXPECT_DOUBLE_EQ(r.energy, e) << "step " << step;
        const auto expected_forces = wire_order(forces);
        for (std::size_t k = 0; k < 21; ++k)
            EXPECT_DOUBLE_EQ(r.forces[k], expected_forces[k]) << "step " << step << " " << k;
        for (double v : r.virial) EXPECT_EQ(v, 0.0);
        EXPECT_EQ(r.extra, extra_dipole(d));
        EXPECT_EQ(r.extra_length, static_cast<std::int32_t>(r.extra.size()));
    }
    // The forces really are the downhill slope: a small step along them lowers the energy.
    const ForceReply last = peer.getforce();
    std::vector<double> moved = x;
    for (int i = 0; i < 7; ++i)
        for (int c = 0; c < 3; ++c)
            moved[static_cast<std::size_t>(i + 7 * c)] += 1e-4 * last.forces[static_cast<std::size_t>(3 * i + c)];
    double e_moved = 0;
    surfaces->zundelpot(e_moved, ConstAtomArray(moved.data(), 7));
    EXPECT_LT(e_moved, last.energy);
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
    EXPECT_EQ(r.extra, extra_dipole(centre));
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
