#include "pes/water/ewald.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qtip4pf_reference.hpp"
#include "run_end.hpp"
#include "step_fixture.hpp"
#include "water_box.hpp"

namespace {

// Sites atom by atom, their charges, and what a sum gives for them.
using Sites = std::vector<Vec3>;
using Charges = std::vector<double>;

// The sum under test, with its work arrays kept between calls as a model keeps them.
reference::Terms fast_ewald(EwaldSum& sum, const Vec3& box, const Sites& r, const Charges& q) {
    const auto n = static_cast<std::int64_t>(r.size());
    const std::vector<double> positions = steptest::storage_of(r);
    std::vector<double> gradient(positions.size(), 0.0);
    reference::Terms out;
    sum.ewald_nc(box, ConstAtomArray(positions.data(), n), AtomArray(gradient.data(), n), out.energy, out.w, q);
    out.gradient.resize(r.size());
    for (std::size_t i = 0; i < r.size(); ++i)
        for (std::size_t a = 0; a < 3; ++a) out.gradient[i][a] = gradient[i + a * r.size()];
    return out;
}
reference::Terms fast_ewald(const Vec3& box, const Sites& r, const Charges& q) {
    EwaldSum sum;
    return fast_ewald(sum, box, r, q);
}

reference::Terms plain_ewald(const Vec3& box, const Sites& r, const Charges& q) {
    return reference::ewald(box, r, q, reference::splitting(box, q.size()));
}

// Charge sites of water molecules: M site in the oxygen's place.
void water_sites(const WaterBox& w, Sites& r, Charges& q) { reference::charge_sites(w.positions, r, q); }

TEST(EwaldParameters, SplittingFollowsBoxAndSiteCount) {
    struct Case {
        Vec3 box;
        std::int64_t n;
        double cutoff;
        double kmax;
    };
    const double l = 20.0;
    const Case cases[] = {
        {{l, l, l}, 3, l / 2, 6},  // few sites: half the box, alpha = 2 pi / L
        {{l, l, l}, 191, l / 2, 6},
        {{l, l, l}, 192, l * 1.2 * std::pow(192.0, -0.16666666666666666), 6},
        {{l, l, l}, 3000, l * 1.2 * std::pow(3000.0, -0.16666666666666666), 9},
        {{10, 30, 20}, 3, 5, 18},  // shortest side sets r_c, longest sets kmax
        {{10, 30, 20}, 0, 5, 18},
    };
    for (const Case& c : cases) {
        const EwaldParameters p = ewald_parameters(c.box, c.n);
        EXPECT_DOUBLE_EQ(p.real_cutoff, c.cutoff) << c.n;
        EXPECT_DOUBLE_EQ(p.alpha, 3.141592653589793 / c.cutoff) << c.n;
        EXPECT_EQ(p.kmax, c.kmax) << c.n;
        EXPECT_DOUBLE_EQ(p.k_cutoff_squared, std::pow(p.alpha * 6.283185307179586, 2)) << c.n;
    }
}

// The cell lists and the grouped reciprocal sum must reproduce the plain sum: same pairs,
// same wave vectors, differences of rounding only; and a sum that keeps its work arrays from
// one call to the next must give the bits of a new one.
TEST(Ewald, AgreesWithThePlainSum) {
    struct Case {
        const char* name;
        int per_side;
        Vec3 box;
        Vec3 shift_of_first_molecule;  // raw coordinates may lie anywhere
        double stretch = 0;     // moves the last sites of the second and third molecules this far along each axis
        int dropped_sites = 0;  // sites removed from the end: the last molecule is incomplete
    };
    const Case cases[] = {
        {"one molecule", 1, {15, 15, 15}, {0, 0, 0}},
        {"8 molecules, r_c half the box", 2, {14, 14, 14}, {0, 0, 0}},
        {"27 molecules, molecule outside the box", 3, {18, 18, 18}, {37.0, -18.5, 54.1}},
        {"64 molecules, orthorhombic, r_c below half the box", 4, {22, 24.5, 27}, {0, 0, 0}},
        {"elongated box", 2, {12, 13, 40}, {-12.0, 0, 0}},
        // A molecule wider than r_c cannot be found through its first site alone.
        {"64 molecules, two stretched beyond r_c", 4, {22, 24.5, 27}, {0, 0, 0}, 8.0},
        {"27 molecules, two stretched, last one incomplete", 3, {18, 18, 18}, {0, 0, 0}, 6.5, 1},
        {"64 molecules, last one a single site", 4, {22, 24.5, 27}, {0, 0, 0}, 0, 2},
    };
    EwaldSum kept;
    for (const Case& c : cases) {
        WaterBox w = water_grid(c.per_side, c.box, 11);
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < 3; ++i) w.atoms()(i, a) += c.shift_of_first_molecule[static_cast<std::size_t>(a)];
        Sites r;
        Charges q;
        water_sites(w, r, q);
        if (c.stretch != 0.0)
            for (std::size_t site : {5, 8})
                for (double& x : r[site]) x += c.stretch;
        r.resize(r.size() - static_cast<std::size_t>(c.dropped_sites));
        q.resize(q.size() - static_cast<std::size_t>(c.dropped_sites));
        const reference::Terms want = plain_ewald(c.box, r, q);
        const reference::Terms got = fast_ewald(c.box, r, q);
        // Work arrays kept from the cases before, of other sizes and boxes, change nothing.
        const reference::Terms again = fast_ewald(kept, c.box, r, q);
        EXPECT_EQ(again.energy, got.energy) << c.name;
        EXPECT_EQ(again.gradient, got.gradient) << c.name;
        EXPECT_EQ(again.w, got.w) << c.name;
        // The energy is a small difference of large terms; the self energy sets their scale.
        double q2 = 0.0;
        for (double c2 : q) q2 += c2 * c2;
        const double scale = reference::splitting(c.box, q.size()).alpha * q2;
        EXPECT_NEAR(got.energy, want.energy, 1e-12 * scale) << c.name;
        double gmax = 0.0;
        for (const Vec3& g : want.gradient)
            for (double x : g) gmax = std::max(gmax, std::fabs(x));
        for (std::size_t i = 0; i < r.size(); ++i)
            for (std::size_t a = 0; a < 3; ++a)
                ASSERT_NEAR(got.gradient[i][a], want.gradient[i][a], 1e-11 * gmax) << c.name << " site " << i << a;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                EXPECT_NEAR(got.w[a][b], want.w[a][b], 1e-12 * scale) << c.name << " W " << a << b;
    }
}

// A pair of sites exactly r_c apart contributes nothing, also when its sites lie across or
// outside the box, where folding the coordinates into the box rounds their separation. With
// six sites r_c is half the box, so the pair sits at a half-box separation too.
TEST(Ewald, PairsExactlyAtTheCutOffAreLeftOutWhereverTheSitesLie) {
    const Vec3 box{40, 40, 40};
    ASSERT_EQ(ewald_parameters(box, 6).real_cutoff, 20.0);
    for (double x0 : {1.0, -3.3, -0.7, -7.3, 81.3, -61.3}) {
        const Sites r = {{x0, 0, 0},        {x0, 1.0, 0.5},        {x0, -1.0, 0.5},
                         {x0 + 20.0, 0, 0}, {x0 + 20.0, 1.5, 0.2}, {x0 + 20.0, -1.4, 0.3}};
        ASSERT_EQ(r[3][0] - r[0][0], 20.0) << x0;
        const Charges q = {-1.1128, 0.5564, 0.5564, -1.1128, 0.5564, 0.5564};
        const reference::Terms want = plain_ewald(box, r, q);
        const reference::Terms got = fast_ewald(box, r, q);
        EXPECT_NEAR(got.energy, want.energy, 1e-14) << "first site at x = " << x0;
        for (std::size_t i = 0; i < r.size(); ++i)
            for (std::size_t a = 0; a < 3; ++a)
                EXPECT_NEAR(got.gradient[i][a], want.gradient[i][a], 1e-14)
                    << "first site at x = " << x0 << ", site " << i << a;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                EXPECT_NEAR(got.w[a][b], want.w[a][b], 1e-14) << "first site at x = " << x0 << ", W " << a << b;
    }
}

// Rock salt: the Coulomb energy per ion is -M/(2d) with the Madelung constant M and the
// nearest-neighbour distance d. Each ion is one "molecule" with two uncharged sites, so no
// pair of ions is excluded.
TEST(Ewald, RockSaltGivesTheMadelungConstant) {
    const double d = 2.5;
    for (int cells : {1, 2}) {
        const int per_side = 2 * cells;
        const double l = per_side * d;
        Sites r;
        Charges q;
        for (int i = 0; i < per_side; ++i)
            for (int j = 0; j < per_side; ++j)
                for (int k = 0; k < per_side; ++k) {
                    const double ion[3] = {i * d, j * d, k * d};
                    const double offsets[3][3] = {
                        {0, 0, 0}, {0.25 * d, 0.25 * d, 0.25 * d}, {0.25 * d, -0.25 * d, 0.25 * d}};
                    for (int s = 0; s < 3; ++s) {
                        r.push_back({ion[0] + offsets[s][0], ion[1] + offsets[s][1], ion[2] + offsets[s][2]});
                        q.push_back(s == 0 ? ((i + j + k) % 2 == 0 ? 1.0 : -1.0) : 0.0);
                    }
                }
        const double ions = static_cast<double>(per_side * per_side * per_side);
        const reference::Terms sum = fast_ewald({l, l, l}, r, q);
        const double madelung = -sum.energy * 2.0 * d / ions;
        EXPECT_NEAR(madelung, 1.747564595, 1e-4 * 1.747564595) << per_side << " ions per side";
        for (const Vec3& g : sum.gradient)
            for (double x : g) EXPECT_NEAR(x, 0.0, 1e-8);  // every ion sits at a centre of symmetry
    }
}

// Boxes that cannot size the sums end the run with a message (status 2) before any table is
// allocated: lengths that are not positive and finite, and a box so elongated that its wave
// vectors along one axis would not fit in memory.
TEST(Ewald, BoxesThatCannotSizeTheSumsAreRefused) {
    const Sites r{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
    const Charges q{-1.1128, 0.5564, 0.5564};
    struct Case {
        Vec3 box;
        const char* message;
    };
    const Case cases[] = {
        {{0, 10, 10}, "positive, finite box lengths"},
        {{10, -10, 10}, "positive, finite box lengths"},
        {{10, 10, NAN}, "positive, finite box lengths"},
        {{INFINITY, 10, 10}, "positive, finite box lengths"},
        {{1e12, 10, 10}, "wave vectors"},
    };
    for (const Case& c : cases) EXPECT_TRUE(ends_with([&] { fast_ewald(c.box, r, q); }, 2, c.message));
}

}  // namespace
