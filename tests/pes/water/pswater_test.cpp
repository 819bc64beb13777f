// The Partridge-Schwenke surfaces through mode pswater: the energy against its closed form at the
// reference geometry and against central differences of itself, the dipole near equilibrium, and
// the symmetries of energy, forces, charges and charge derivative values.
#include "pes/water/pswater.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "step_fixture.hpp"

namespace {

constexpr double reoh = 0.958649;
constexpr double cos_reference = -0.24780227221366463;

// Three atoms O, H1, H2 in the surfaces' storage (atom index fastest), Å.
struct Molecule {
    std::array<double, 9> x{};
    ConstAtomArray view() const { return {x.data(), 3}; }
    AtomArray view() { return {x.data(), 3}; }
};

// O at the origin, H1 on the x axis, H2 in the xy plane at angle theta (given by its cosine).
Molecule planar(double r1, double r2, double cos_theta) {
    Molecule m;
    auto a = m.view();
    const double sin_theta = std::sqrt(1.0 - cos_theta * cos_theta);
    a(1, 0) = r1;
    a(2, 0) = r2 * cos_theta;
    a(2, 1) = r2 * sin_theta;
    return m;
}

double cos_deg(double degrees) { return std::cos(degrees * std::numbers::pi / 180.0); }

// A general rotation (about a tilted axis), so that no coordinate stays zero.
Mat3 rotation() {
    const double ax[3] = {0.48, -0.6, 0.64};  // unit vector
    const double t = 1.1, c = std::cos(t), s = std::sin(t);
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = (1.0 - c) * ax[i] * ax[j] + (i == j ? c : 0.0);
    r[0][1] -= s * ax[2];
    r[0][2] += s * ax[1];
    r[1][0] += s * ax[2];
    r[1][2] -= s * ax[0];
    r[2][0] -= s * ax[1];
    r[2][1] += s * ax[0];
    return r;
}

Vec3 turned(const Mat3& r, const Vec3& v) {
    Vec3 out{};
    for (int i = 0; i < 3; ++i) out[i] = r[i][0] * v[0] + r[i][1] * v[1] + r[i][2] * v[2];
    return out;
}

Molecule moved(const Molecule& m, const Mat3& r, const Vec3& shift) {
    Molecule out;
    for (int i = 0; i < 3; ++i) {
        const Vec3 p = turned(r, m.view().row(i));
        for (int k = 0; k < 3; ++k) out.view()(i, k) = p[k] + shift[k];
    }
    return out;
}

Molecule exchanged(const Molecule& m) {
    Molecule out = m;
    for (int k = 0; k < 3; ++k) std::swap(out.view()(1, k), out.view()(2, k));
    return out;
}

// Units of the surfaces and of the driver.
constexpr double angstrom_per_bohr = 0.52917721;
constexpr double force_per_gradient = 0.0008432975737378001;  // (hartree/bohr) / (kcal/mol/Å)
constexpr double hartree_per_kcal = force_per_gradient / angstrom_per_bohr;

// One step of mode pswater for a molecule given in Å, reported in the surfaces' units: energy in
// kcal/mol, its gradient (minus the forces) in kcal/mol/Å, the dipole in e Å. The charges and their
// derivative values, which the step does not report, straight from dms_tovk.
struct Result {
    double energy = 0;
    Molecule gradient;
    Vec3 dipole{};
    Vec3 charges{};
    ChargeDerivatives derivatives{};
};

Result evaluate(const Molecule& m) {
    std::vector<double> bohr(m.x.begin(), m.x.end());
    for (double& v : bohr) v /= angstrom_per_bohr;
    steptest::ModelStep step("pswater");
    step.compute(steptest::diagonal(100, 100, 100), bohr);
    Result r;
    r.energy = step.energy() / hartree_per_kcal;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) r.gradient.view()(i, k) = -step.force(i, k) / force_per_gradient;
    r.dipole = step.extra().dipole;
    dms_tovk(m.view(), r.charges, r.derivatives);
    return r;
}

// Geometries from the bottom of the well to strongly distorted ones.
struct Shape {
    const char* name;
    double r1, r2, cos_theta;
};
const Shape shapes[] = {
    {"reference", reoh, reoh, cos_reference},
    {"equilibrium", 0.9578, 0.9578, cos_deg(104.52)},
    {"asymmetric stretch", 1.12, 0.86, cos_deg(97.0)},
    {"compressed and wide", 0.82, 1.31, cos_deg(151.0)},
    {"narrow", 1.02, 0.99, cos_deg(71.0)},
};

TEST(Pswater, EnergyAtTheReferenceGeometryIsTheUndampedConstant) {
    // Every scaled variable vanishes there, so only the Morse bonds, the H-H repulsion and the
    // constant row remain.
    const double f5z = 0.999677885;
    const double e = std::exp(-2.587949757553683 * (reoh - 0.9519607159623009));
    const double v_morse = 42290.92019288289 * f5z * (2.0 * (e - 2.0) * e);
    const double r3 = reoh * std::sqrt(2.0 - 2.0 * cos_reference);
    const double v_hh = f5z * 16.94879431193463 * std::exp(12.66426998162947) * std::exp(-12.66426998162947 * r3);
    const double c_first =
        0.15860145369897 * 0.00069770019624764 + f5z * 42278.462684916 + -1.6351695982132 * 0.024332191647159 + 0.0;
    const double expected = (v_morse + v_hh + 2.0 * c_first + 0.44739574026257) * 0.002859143751006429;

    const Result r = evaluate(planar(reoh, reoh, cos_reference));
    EXPECT_NEAR(r.energy, expected, 1e-10);
    EXPECT_NEAR(r.energy, 0.0, 2e-3);  // kcal/mol: the reference geometry is near the minimum
}

TEST(Pswater, EquilibriumStructureAndDipole) {
    // The fitted minimum lies near r = 0.9578 Å, theta = 104.5 degrees, with a dipole of about
    // 1.86 debye (0.20819434 e Å per debye).
    const Molecule m = planar(0.9578, 0.9578, cos_deg(104.52));
    const Result r = evaluate(m);
    EXPECT_NEAR(r.energy, 0.0, 2e-4);
    // A bond 0.001 Å off the minimum already has a gradient of about 1 kcal/mol/Å.
    for (double g : r.gradient.x) EXPECT_NEAR(g, 0.0, 0.2);

    // The dipole is that of the three charges.
    Vec3 dipole{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) dipole[k] += r.charges[i] * m.view()(i, k);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.dipole[k], dipole[k], 1e-14);
    const double debye = std::hypot(r.dipole[0], r.dipole[1], r.dipole[2]) / 0.20819434;
    EXPECT_NEAR(debye, 1.864, 0.01);
}

TEST(Pswater, StraightMoleculeKeepsFiniteEnergyGradientAndCharges) {
    // sin(theta) = 0 only makes the angular charge derivative values diverge; the energy (the
    // barrier to linearity, above 30 kcal/mol), its gradient and the charges stay finite.
    const Molecule m = moved(planar(0.9578, 0.9578, -1.0), rotation(), {0.5, 0.5, 0.5});
    const Result r = evaluate(m);
    EXPECT_GT(r.energy, 30.0);
    EXPECT_LT(r.energy, 35.0);
    for (double g : r.gradient.x) EXPECT_TRUE(std::isfinite(g));
    for (double q : r.charges) EXPECT_TRUE(std::isfinite(q));
    for (double d : r.dipole) EXPECT_TRUE(std::isfinite(d));
}

TEST(Pswater, GradientMatchesCentralDifferencesOfTheEnergy) {
    const double h = 1e-5;
    for (const auto& s : shapes) {
        // Off the origin and out of the plane, so every coordinate enters.
        const Molecule m = moved(planar(s.r1, s.r2, s.cos_theta), rotation(), {0.7, -1.3, 2.1});
        const Result r = evaluate(m);
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 3; ++k) {
                Molecule plus = m, minus = m;
                plus.view()(i, k) += h;
                minus.view()(i, k) -= h;
                const double numeric = (evaluate(plus).energy - evaluate(minus).energy) / (2 * h);
                EXPECT_NEAR(r.gradient.view()(i, k), numeric, 1e-6 * (1.0 + std::abs(numeric)))
                    << s.name << " atom " << i << " component " << k;
            }
        }
    }
}

TEST(Pswater, ExchangingTheHydrogensExchangesTheirResults) {
    for (const auto& s : shapes) {
        const Molecule m = moved(planar(s.r1, s.r2, s.cos_theta), rotation(), {0.3, 0.2, -0.4});
        const Result r = evaluate(m);
        const Result x = evaluate(exchanged(m));
        EXPECT_DOUBLE_EQ(x.energy, r.energy) << s.name;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(x.dipole[k], r.dipole[k], 1e-13) << s.name;
        const int swap_atom[3] = {0, 2, 1};  // O, H1, H2 -> O, H2, H1
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(x.charges[i], r.charges[swap_atom[i]], 1e-14) << s.name;
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(x.gradient.view()(i, k), r.gradient.view()(swap_atom[i], k), 1e-9) << s.name;
        }
        // Charge derivative values index their atoms H1, H2, O.
        const int swap_h[3] = {1, 0, 2};
        for (int t = 0; t < 3; ++t)
            for (int n = 0; n < 3; ++n)
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(x.derivatives[t][n][c], r.derivatives[swap_h[t]][swap_h[n]][c], 1e-12)
                        << s.name << " t " << t << " n " << n << " c " << c;
    }
}

TEST(Pswater, RigidMotionsChangeNothingButTheDirections) {
    const Mat3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    struct Motion {
        const char* name;
        Mat3 r;
        Vec3 shift;
    };
    const Motion motions[] = {
        {"translation", identity, {12.5, -30.25, 7.0}},
        {"rotation", rotation(), {0.0, 0.0, 0.0}},
        {"rotation and translation", rotation(), {-4.0, 9.5, 100.0}},
    };
    for (const auto& s : shapes) {
        const Molecule m = planar(s.r1, s.r2, s.cos_theta);
        const Result r = evaluate(m);
        // Without external fields the gradients and the charges sum to zero.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(r.gradient.view()(0, k) + r.gradient.view()(1, k) + r.gradient.view()(2, k), 0.0, 1e-12);
        EXPECT_NEAR(r.charges[0] + r.charges[1] + r.charges[2], 0.0, 1e-15);

        for (const auto& motion : motions) {
            const Result q = evaluate(moved(m, motion.r, motion.shift));
            const auto what = std::string(s.name) + ", " + motion.name;
            EXPECT_NEAR(q.energy, r.energy, 1e-10 * (1.0 + std::abs(r.energy))) << what;
            const Vec3 dipole = turned(motion.r, r.dipole);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(q.dipole[k], dipole[k], 1e-12) << what;
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(q.charges[i], r.charges[i], 1e-12) << what;
                const Vec3 g = turned(motion.r, r.gradient.view().row(i));
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(q.gradient.view()(i, k), g[k], 1e-8) << what;
            }
            for (int t = 0; t < 3; ++t)
                for (int n = 0; n < 3; ++n) {
                    const Vec3 d = turned(motion.r, r.derivatives[t][n]);
                    for (int c = 0; c < 3; ++c) EXPECT_NEAR(q.derivatives[t][n][c], d[c], 1e-10) << what;
                }
        }
    }
}

}  // namespace
