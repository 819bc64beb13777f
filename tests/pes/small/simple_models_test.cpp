// The models without tables (gas, harm, harm3d, linear) through the step the driver computes:
// what each writes beside its energy, and the sign of the zeros that a coordinate exactly 0
// gives, which are sent as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "step_fixture.hpp"

namespace {

const Mat3 box = steptest::diagonal(20.0, 20.0, 20.0);  // the models do not read the cell
using Atoms = std::vector<Vec3>;

TEST(IdealGas, NothingButATinyVirial) {
    steptest::ModelStep m("gas");
    m.compute(box, Atoms{{1.0, -2.0, 3.0}, {0.5, 0.25, -4.0}});
    EXPECT_EQ(m.energy(), 0.0);
    for (double f : m.forces()) EXPECT_EQ(f, 0.0);
    for (const auto& row : m.virial())
        for (double v : row) EXPECT_EQ(v, 1.0e-200);
}

// Only atom 1's x enters: the dipole is that coordinate, the polarizability its square, and the
// dipole derivative 1 in its first element only; every other force and virial element is 0.
TEST(Harmonic1D, OnlyTheFirstCoordinateEnters) {
    steptest::ModelStep m("harm", "2");
    m.compute(box, Atoms{{0.75, 1.0, -1.0}, {2.0, 3.0, 4.0}});
    EXPECT_EQ(m.energy(), 0.75 * 0.75);
    EXPECT_EQ(m.force(0, 0), -1.5);
    for (std::size_t k = 1; k < 6; ++k) EXPECT_EQ(m.forces()[k], 0.0) << k;
    EXPECT_EQ(m.virial(), (Mat3{{{-1.5 * 0.75, 0, 0}, {0, 0, 0}, {0, 0, 0}}}));
    const ExtraValues& x = m.extra();
    EXPECT_EQ(x.dipole, (Vec3{0.75, 0, 0}));
    EXPECT_EQ(x.dipole_derivative, (std::vector<double>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(x.polarizability, (Mat3{{{0.75 * 0.75, 0, 0}, {0, 0, 0}, {0, 0, 0}}}));
}

// At coordinates exactly 0 (k > 0) the harmonic forces -k q and their virial products f q are -0
// and the energies +0. A coordinate sent as -0 turns the sign of a harmonic force but not of its
// product f q, and turns the signs of the linear energy k x and virial -k x.
TEST(SimpleModels, ZerosAtTheOriginKeepTheirSign) {
    struct Case {
        std::string mode, parameters;
        double zero;                           // the coordinate sent
        bool force_negative, virial_negative;  // the sign of the zero force and virial element
    };
    // For linear the force is -k itself; the zero is its virial -k x.
    const std::vector<Case> cases{
        {"harm", "2", 0.0, true, true},        // atom 1's x only
        {"harm", "2", -0.0, false, true},      // atom 1's x only
        {"harm3d", "2", 0.0, true, true},      // every coordinate
        {"harm3d", "2", -0.0, false, true},    // every coordinate
        {"linear", "0.5", 0.0, true, true},    // atom 1's x only
        {"linear", "0.5", -0.0, true, false},  // atom 1's x only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + " at " + (std::signbit(c.zero) ? "-0" : "+0"));
        steptest::ModelStep m(c.mode, c.parameters);
        const double z = c.zero;
        m.compute(box, Atoms{{z, z, z}, {z, z, z}});
        EXPECT_EQ(m.energy(), 0.0);
        EXPECT_EQ(std::signbit(m.energy()), c.mode == "linear" && std::signbit(z));
        if (c.mode == "linear") {
            EXPECT_EQ(m.force(0, 0), -0.5);
        } else {
            EXPECT_EQ(m.force(0, 0), 0.0);
            EXPECT_EQ(std::signbit(m.force(0, 0)), c.force_negative);
        }
        EXPECT_EQ(m.virial()[0][0], 0.0);
        EXPECT_EQ(std::signbit(m.virial()[0][0]), c.virial_negative);
        if (c.mode == "harm3d") {
            // Every coordinate is harmonic: atom 2's forces and row 2 of the virial as well.
            for (int k = 0; k < 3; ++k) EXPECT_EQ(std::signbit(m.force(1, k)), c.force_negative) << k;
            for (double v : m.virial()[1]) EXPECT_EQ(std::signbit(v), c.virial_negative);
            EXPECT_FALSE(std::signbit(m.virial()[2][0]));  // no third atom
        } else {
            // Only atom 1's x enters: the other values are the cleared +0.
            for (std::size_t k = 1; k < 6; ++k) EXPECT_FALSE(std::signbit(m.forces()[k])) << k;
        }
    }
}

}  // namespace
