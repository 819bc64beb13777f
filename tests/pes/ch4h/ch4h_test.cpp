#include "pes/ch4h/ch4h.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ch4h_fixture.hpp"
#include "step_fixture.hpp"

namespace {

using namespace ch4h_test;

double energy(const Positions& p) {
    double e = 0;
    surface().ch4hpot_inter(p.cview(), e);
    return e;
}

// The analytic gradient of the last evaluation, in the driver's storage.
std::vector<double> gradient_of(const Positions& p) {
    energy(p);
    std::vector<double> g(18);
    const auto& out = surface().user_output();
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k) g[i + 6 * k] = out.user_ground_gradient[i][k];
    return g;
}

// The zero of energy: CH4 and H at their equilibrium geometries, far apart.
constexpr double zero_shift = 0.7098324298858643;
constexpr double hartree_per_internal = 0.03812;

TEST(Ch4hSurface, BannerIsTheFixedFiftyNineLines) {
    EXPECT_EQ(std::count(expected_banner().begin(), expected_banner().end(), '\n'), 59);
    EXPECT_EQ(banner(), expected_banner());
}

// Each surface object owns its records: building another prints the banner again and leaves the
// parameters of the others (and its own) scaled once.
TEST(Ch4hSurface, EachSurfacePrintsTheBannerAndScalesOnlyItsOwnParameters) {
    const double shared_before = energy(to_bohr(term_table()[0]));
    const BuiltSurface second = build_surface();
    const BuiltSurface third = build_surface();
    EXPECT_EQ(second.banner, banner());
    EXPECT_EQ(third.banner, banner());
    EXPECT_EQ(energy(to_bohr(term_table()[0])), shared_before);
    for (const Geometry& g : term_table()) {
        const Positions p = to_bohr(g);
        double e2 = 0, e3 = 0;
        second.potential->ch4hpot_inter(p.cview(), e2);
        third.potential->ch4hpot_inter(p.cview(), e3);
        EXPECT_EQ(e2, energy(p)) << g.name;
        EXPECT_EQ(e3, energy(p)) << g.name;
    }
}

TEST(Ch4hSurface, ClosedFormEnergies) {
    const double d1_ch = 111.266 * 0.04184;
    const double d1_hh = 108.382 * 0.04184;

    // CH3 planar at equilibrium, and an H2 at its bond length 50 angstrom away.
    Geometry planar = umbrella("planar CH3 + H2", 50.0, equilibrium3, {90, 90, 90}, {0, 0, 50.0 + r0_hh});
    struct Case {
        Geometry g;
        double value, tolerance;
    };
    const Case cases[] = {
        {methane(50.0), (-4 * d1_ch) * hartree_per_internal + zero_shift, 1e-15},
        {planar, (-3 * d1_ch - d1_hh) * hartree_per_internal + zero_shift, 1e-15},
        {umbrella("barrier", 1.40, equilibrium3, {106.5, 106.5, 106.5}, {0, 0, 2.27}), 2.39e-2, 0.005e-2},
    };
    EXPECT_NEAR(cases[0].value, -1.83e-5, 0.5e-5);
    EXPECT_NEAR(cases[1].value, 4.58e-3, 0.005e-3);
    for (const Case& c : cases) EXPECT_NEAR(energy(to_bohr(c.g)), c.value, c.tolerance) << c.g.name;
}

// Geometries away from every symmetry, for the invariance tests.
std::vector<Geometry> asymmetric() {
    std::vector<Geometry> t;
    for (const Geometry& g : term_table())
        if (g.name != "barrier") t.push_back(g);
    return t;
}

TEST(Ch4hSurface, MethaneHydrogensAreInterchangeableButTheFreeHydrogenIsNot) {
    const int methane_atoms[] = {0, 2, 3, 4};  // the caller's atoms 1, 3, 4, 5
    for (const Geometry& g : asymmetric()) {
        const Positions p = to_bohr(g);
        const double e = energy(p);
        const std::vector<double> grad = gradient_of(p);
        std::array<int, 4> perm{0, 1, 2, 3};
        do {
            Positions q = p;
            for (int a = 0; a < 4; ++a) q.set(methane_atoms[a], p.atom(methane_atoms[perm[a]]));
            EXPECT_NEAR(energy(q), e, 1e-15) << g.name;
            // The gradient follows its atoms.
            const std::vector<double> gq = gradient_of(q);
            for (int a = 0; a < 4; ++a)
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(gq[methane_atoms[a] + 6 * k], grad[methane_atoms[perm[a]] + 6 * k], 1e-13) << g.name;
        } while (std::next_permutation(perm.begin(), perm.end()));

        // The incoming hydrogen has parameters of its own.
        for (int a : methane_atoms) {
            Positions q = p;
            q.set(a, p.atom(5));
            q.set(5, p.atom(a));
            EXPECT_GT(std::abs(energy(q) - e), 1e-4) << g.name << ", atom " << a + 1;
        }
    }
}

TEST(Ch4hSurface, RigidMotionMovesNothingButTheGradientsDirection) {
    // Rotation by 0.7 rad about (1, 2, 2)/3, then a shift.
    const double c = std::cos(0.7), s = std::sin(0.7);
    const Vec3 n{1.0 / 3, 2.0 / 3, 2.0 / 3};
    Mat3 rot{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rot[i][j] = (i == j ? c : 0.0) + (1 - c) * n[i] * n[j];
    rot[0][1] -= s * n[2];
    rot[0][2] += s * n[1];
    rot[1][0] += s * n[2];
    rot[1][2] -= s * n[0];
    rot[2][0] -= s * n[1];
    rot[2][1] += s * n[0];
    const Vec3 shift{13.7, -4.2, 8.9};

    for (const Geometry& g : asymmetric()) {
        const Positions p = to_bohr(g);
        const double e = energy(p);
        const std::vector<double> grad = gradient_of(p);
        Positions q;
        for (int i = 0; i < 6; ++i) {
            const Vec3 r = p.atom(i);
            Vec3 moved{};
            for (int a = 0; a < 3; ++a) moved[a] = rot[a][0] * r[0] + rot[a][1] * r[1] + rot[a][2] * r[2] + shift[a];
            q.set(i, moved);
        }
        EXPECT_NEAR(energy(q), e, 1e-13) << g.name;
        const std::vector<double> gq = gradient_of(q);
        for (int i = 0; i < 6; ++i)
            for (int a = 0; a < 3; ++a) {
                double expected = 0;
                for (int b = 0; b < 3; ++b) expected += rot[a][b] * grad[i + 6 * b];
                EXPECT_NEAR(gq[i + 6 * a], expected, 1e-12) << g.name;
            }
    }
}

TEST(Ch4hSurface, FarFreeHydrogenNoLongerMatters) {
    for (const Geometry& g : asymmetric()) {
        Geometry near = g, far = g;
        near.hb = polar(50.0, 40.0, 75.0);
        far.hb = polar(100.0, 40.0, 75.0);
        EXPECT_NEAR(energy(to_bohr(near)), energy(to_bohr(far)), 1e-12) << g.name;
    }
}

// The analytic gradient against the driver's central-difference forces: they agree up to the
// 2.06 ppm by which the surface's gradient factor falls short of its two unit factors' product.
TEST(Ch4hSurface, GradientMatchesTheDriversFiniteDifferenceForces) {
    const double shortfall = (0.03812 * 0.52918) / 0.0201723;
    EXPECT_NEAR((shortfall - 1) * 1e6, 2.06, 0.005);
    int steep = 0;
    for (const Geometry& g : term_table()) {
        Positions p = to_bohr(g);
        const std::vector<double> grad = gradient_of(p);
        const std::vector<double> forces = central_difference_forces_of(p);
        double largest = 0;
        std::size_t at = 0;
        for (std::size_t n = 0; n < 18; ++n) {
            EXPECT_NEAR(-forces[n], grad[n] * shortfall, 1e-9) << g.name << ", coordinate " << n;
            if (std::abs(grad[n]) > largest) {
                largest = std::abs(grad[n]);
                at = n;
            }
        }
        // Where the gradient is large the shortfall stands out of the differencing noise.
        if (largest > 0.01) {
            ++steep;
            EXPECT_NEAR(-forces[at] / grad[at], shortfall, 0.01e-6) << g.name;
        }
    }
    EXPECT_GE(steep, 3);
}

std::vector<Geometry> degenerate() {
    Geometry merged = umbrella("hydrogen on the carbon", 0.0, {r0_ch, 1.2, 1.0}, {100, 100, 100}, {0, 0, 2.0});
    Geometry opposite = methane(3.0);
    opposite.name = "opposite bonds";
    opposite.h[1] = {-opposite.h[0][0], -opposite.h[0][1], -opposite.h[0][2]};
    Geometry on_hb = methane(3.0);
    on_hb.name = "free hydrogen on a methane hydrogen";
    on_hb.hb = on_hb.h[2];
    return {merged, opposite, on_hb};
}

TEST(Ch4hSurface, DegenerateGeometriesGiveFiniteEnergyAndGradient) {
    for (const Geometry& g : degenerate()) {
        const Positions p = to_bohr(g);
        EXPECT_TRUE(std::isfinite(energy(p))) << g.name;
        for (double x : gradient_of(p)) EXPECT_TRUE(std::isfinite(x)) << g.name;
    }
}

// Geometries on which the energy-only path is held to the full one: the table's, the degenerate
// ones, and the table's moved at random on three scales, now and then with the free hydrogen far.
std::vector<Positions> comparison_geometries() {
    std::vector<Positions> out;
    std::mt19937_64 rng(20240611);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (const Geometry& g : term_table()) {
        const Positions base = to_bohr(g);
        out.push_back(base);
        for (double scale : {0.02, 0.2, 1.0}) {
            for (int n = 0; n < 40; ++n) {
                Positions p = base;
                for (double& x : p.store) x += scale * normal(rng);
                if (n % 8 == 0) p.set(5, {normal(rng), normal(rng), 100.0 + normal(rng)});
                out.push_back(p);
            }
        }
    }
    for (const Geometry& g : degenerate()) out.push_back(to_bohr(g));
    return out;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(Ch4hSurface, EnergyOnlyPathGivesTheFullEnergyToTheBit) {
    const std::vector<Positions> geometries = comparison_geometries();
    ASSERT_GE(geometries.size(), 600u);
    for (std::size_t n = 0; n < geometries.size(); ++n) {
        const Positions& p = geometries[n];
        EXPECT_EQ(bits(surface().energy(p.cview())), bits(energy(p))) << "geometry " << n;
    }
}

// The mode's step (all 37 energies from the energy-only path) against the full evaluation and
// central differences of it, to the bit, with a zero virial; each step twice, as when a position
// repeats.
TEST(Ch4hSurface, StepGivesTheFullEnergyAndItsCentralDifferencesToTheBit) {
    const std::string& expected_banner = banner();  // the shared surface first: one capture at a time
    testing::internal::CaptureStdout();
    steptest::ModelStep mode("ch4hcbe");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_banner);

    const Mat3 cell{};
    const std::vector<Positions> geometries = comparison_geometries();
    for (std::size_t n = 0; n < geometries.size(); n += 3) {
        const Positions& p = geometries[n];
        const std::vector<double> expected = central_difference_forces_of(p);
        for (int repeat = 0; repeat < 2; ++repeat) {
            mode.compute(cell, cell, p.store);
            EXPECT_EQ(bits(mode.energy()), bits(energy(p))) << "geometry " << n;
            for (std::size_t k = 0; k < 18; ++k)
                EXPECT_EQ(bits(mode.forces()[k]), bits(expected[k])) << "geometry " << n;
            EXPECT_EQ(mode.virial(), Mat3{});
        }
    }
}

}  // namespace
