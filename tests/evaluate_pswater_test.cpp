// The driver's Partridge-Schwenke step: centring by minimum image, units, dipole, cell refusal.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "run_end.hpp"
#include "server_peer.hpp"

namespace {

using Wire = std::array<double, 9>;  // row-major 3x3, as the server sends it

// Copies the server's row-major layout into a Mat3, so element (i, j) comes from w[3 i + j].
Mat3 matrix(const Wire& w) {
    Mat3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = w[3 * i + j];
    return m;
}

// What one step leaves in the driver state, copied out so each call of run_step stands alone.
struct Result {
    double energy;
    std::vector<double> forces;  // atom by atom
    Vec3 dipole;
    Mat3 virial;
};

// One POSDATA in mode pswater: positions atom by atom (O, H1, H2), bohr.
Result run_step(const Wire& cell, const std::vector<double>& positions) {
    // A fresh driver for each call means no energy, force or dipole carries over between the many
    // steps a test makes; the nine zeros size the storage for three atoms before the positions are
    // written into it.
    DriverState s = driver_for({"-m", "pswater"});
    place_atoms(s, std::vector<double>(9, 0.0));
    s.cell = matrix(cell);
    s.cell_inverse = matrix(inverse_of(cell));
    for (auto& row : s.virial) row.fill(7.0);  // left over from an earlier step
    // The input is atom by atom, so atom i, coordinate k sits at 3 i + k.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) s.atoms()(i, k) = positions[static_cast<std::size_t>(3 * i + k)];
    evaluate_step(s);
    Result out{s.energy, {}, s.extra.dipole, s.virial};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) out.forces.push_back(s.forces()(i, k));
    return out;
}

// A slightly distorted, tilted molecule (bohr), O first.
const std::vector<double> molecule = {3.0,  4.0,  5.0,   //
                                      4.80, 4.05, 5.10,  //
                                      2.55, 5.70, 5.35};

// Takes the positions by value and returns a moved copy, so calls nest to move several atoms.
std::vector<double> shifted(std::vector<double> x, int atom, const Vec3& by) {
    for (int k = 0; k < 3; ++k) x[static_cast<std::size_t>(3 * atom + k)] += by[static_cast<std::size_t>(k)];
    return x;
}

TEST(EvaluatePswater, ForcesAreTheNegativeGradientOfTheEnergyInAtomicUnits) {
    const Wire cell = cubic_cell(30.0);
    const Result r = run_step(cell, molecule);
    // The virial rows were filled with 7 before the step, so these zeros show the step clears
    // them.
    for (double v : r.virial[0]) EXPECT_EQ(v, 0.0);
    for (double v : r.virial[1]) EXPECT_EQ(v, 0.0);
    for (double v : r.virial[2]) EXPECT_EQ(v, 0.0);

    // Energy in hartree and forces in hartree/bohr must agree to far better than the 0.067 %
    // that two inconsistent kcal/mol conversions would leave.
    const double h = 1e-5;
    // Central difference per coordinate: force q is (E(x - h) - E(x + h)) / 2h. The tolerance is
    // relative, plus 1e-10 so components near zero still pass. Each coordinate costs two more full
    // steps.
    for (std::size_t q = 0; q < 9; ++q) {
        std::vector<double> plus = molecule, minus = molecule;
        plus[q] += h;
        minus[q] -= h;
        const double numeric = (run_step(cell, minus).energy - run_step(cell, plus).energy) / (2 * h);
        EXPECT_NEAR(r.forces[q], numeric, 1e-6 * std::abs(numeric) + 1e-10) << "coordinate " << q;
    }
}

TEST(EvaluatePswater, DipoleIsInElementaryChargesTimesAngstrom) {
    // Near the equilibrium structure (r = 0.9578 Å = 1.80998 bohr, 104.52 degrees) the dipole
    // is about 1.864 debye = 0.3881 e Å (it would be 0.733 in e bohr), along the bisector.
    const double r = 0.9578 / 0.52917721, half = 104.52 / 2 * M_PI / 180;
    // Oxygen at (1, 1, 1) and the hydrogens mirrored in x about it put the bisector along +y, so
    // the x and z dipole components must vanish to 1e-12.
    const std::vector<double> x = {
        1, 1, 1, 1 + r * std::sin(half), 1 + r * std::cos(half), 1, 1 - r * std::sin(half), 1 + r * std::cos(half), 1};
    const Result s = run_step(cubic_cell(20.0), x);
    EXPECT_NEAR(s.dipole[0], 0.0, 1e-12);
    EXPECT_NEAR(s.dipole[1], 0.3881, 0.002);
    EXPECT_NEAR(s.dipole[2], 0.0, 1e-12);
}

TEST(EvaluatePswater, EveryPeriodicImageOfTheMoleculeGivesTheSameResults) {
    const double length = 9.0;
    // An upper-triangular cell whose columns are the lattice vectors a, b, c.
    const Wire tilted = {9.0, 2.0, -1.5,  //
                         0.0, 8.5, 3.0,   //
                         0.0, 0.0, 10.0};
    // The columns of tilted, written out: a = (9, 0, 0), b = (2, 8.5, 0), c = (-1.5, 3, 10).
    const Vec3 a{9.0, 0.0, 0.0}, b{2.0, 8.5, 0.0}, c{-1.5, 3.0, 10.0};
    // Returns u + f v; for example sum(b, c, -2.0) is (2 + 3, 8.5 - 6, 0 - 20) = (5, 2.5, -20).
    auto sum = [](Vec3 u, const Vec3& v, double f) {
        for (int k = 0; k < 3; ++k) u[static_cast<std::size_t>(k)] += f * v[static_cast<std::size_t>(k)];
        return u;
    };
    struct Case {
        const char* name;
        Wire cell;
        std::vector<double> positions;
    };
    const Case cases[] = {
        {"H1 across the x boundary", cubic_cell(length), shifted(molecule, 1, {length, 0, 0})},
        {"H2 across two boundaries", cubic_cell(length), shifted(molecule, 2, {0, -length, length})},
        {"oxygen wrapped", cubic_cell(length), shifted(molecule, 0, {-length, 0, 0})},
        {"whole molecule translated", cubic_cell(length),
         shifted(shifted(shifted(molecule, 0, {5.3, -2.1, 40.7}), 1, {5.3, -2.1, 40.7}), 2, {5.3, -2.1, 40.7})},
        {"tilted cell, whole", tilted, molecule},
        {"tilted cell, H1 by a + c", tilted, shifted(molecule, 1, sum(a, c, 1.0))},
        {"tilted cell, H2 by b - 2c, O by -a", tilted,
         shifted(shifted(molecule, 2, sum(b, c, -2.0)), 0, sum({0, 0, 0}, a, -1.0))},
    };
    // Reference step in a 30-bohr cube with the molecule unshifted; each case moves atoms only by
    // lattice vectors, so energy, forces and dipole must match it.
    const Result whole = run_step(cubic_cell(30.0), molecule);
    for (const auto& c : cases) {
        const Result s = run_step(c.cell, c.positions);
        EXPECT_NEAR(s.energy, whole.energy, 1e-12 * std::abs(whole.energy)) << c.name;
        for (std::size_t q = 0; q < 9; ++q) EXPECT_NEAR(s.forces[q], whole.forces[q], 1e-11) << c.name;
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(s.dipole[k], whole.dipole[k], 1e-12) << c.name;
    }
}

TEST(EvaluatePswater, CellsWithoutPeriodicImagesAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Wire cell;
    };
    // Each cell fails a different check: a zero, negative, infinite or NaN diagonal element, an
    // infinite off-diagonal element, or equal columns a and b, which make the cell singular.
    const Case cases[] = {
        {"zero diagonal element", {10, 0, 0, 0, 0, 0, 0, 0, 10}},
        {"negative diagonal element", {10, 0, 0, 0, 10, 0, 0, 0, -10}},
        {"infinite diagonal element", {inf, 0, 0, 0, 10, 0, 0, 0, 10}},
        {"NaN diagonal element", {10, 0, 0, 0, nan, 0, 0, 0, 10}},
        {"infinite off-diagonal element", {10, inf, 0, 0, 10, 0, 0, 0, 10}},
        {"two equal lattice vectors", {10, 10, 0, 10, 10, 0, 0, 0, 10}},
    };
    for (const auto& c : cases) {
        // ends_with runs the step and expects the run to end with status 2 and this message.
        EXPECT_TRUE(ends_with([&] { run_step(c.cell, molecule); }, 2,
                              "Mode pswater needs a cell with positive, finite diagonal elements"))
            << c.name;
    }
}

}  // namespace
