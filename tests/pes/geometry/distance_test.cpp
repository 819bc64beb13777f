/*
 * Tests the distance helpers of the geometry code. round_half_away is held to std::round, sign of
 * zero included, over edge values and random ones. fractions_are_small must refuse any position
 * whose fractional coordinates are too large or not finite, wherever the odd atom sits.
 * vector_separation and separation must fold a difference into the cell by rounding its fractional
 * coordinates, in a cubic cell and a skewed one.
 */
#include "pes/geometry/distance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pes/pair/pair_fixture.hpp"

namespace {

using pairtest::diagonal;
using pairtest::inverse;
using pairtest::store_of;

TEST(RoundHalfAway, AgreesWithTheLibraryRoundBelowTwoToThe52) {
    // Between 2^51 and 2^52 doubles are spaced by 0.5, so big - 0.5 is an exact tie, the largest
    // value where the rounding direction still matters.
    const double big = 4503599627370496.0;  // 2^52
    // 0.49999999999999994 is the largest double below 0.5 and must round to 0: adding 0.5 to it
    // rounds up to exactly 1.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.5,
                                  -0.5,
                                  1.5,
                                  -1.5,
                                  2.5,
                                  -2.5,
                                  0.49999999999999994,
                                  -0.49999999999999994,
                                  1e-300,
                                  -1e-300,
                                  big - 0.5,
                                  -(big - 0.5),
                                  big - 1.5,
                                  1e15 + 0.5,
                                  -1e15 - 0.5,
                                  std::nextafter(0.5, 0.0),
                                  std::nextafter(0.5, 1.0),
                                  3.5000000000000004};
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-40.0, 40.0);
    for (int k = 0; k < 2000; ++k) values.push_back(u(gen));
    // Every multiple of 0.5 from -30 to 30, so each tie is met with both signs.
    for (int k = -60; k <= 60; ++k) values.push_back(0.5 * k);
    for (double v : values) {
        const double got = round_half_away(v);
        EXPECT_EQ(got, std::round(v)) << v;
        // The sign is compared as well, so -0.49999999999999994 must give -0.0 and not +0.0.
        EXPECT_EQ(std::signbit(got), std::signbit(std::round(v))) << v;
    }
    EXPECT_TRUE(std::isnan(round_half_away(std::nan(""))));
}

TEST(RoundHalfAway, RangeCheckRefusesPositionsTooFarOrNotFinite) {
    const Mat3 inv = inverse(diagonal(10, 10, 10));
    struct Case {
        Vec3 far;
        bool small;
    };
    // With a cell side of 10 each fraction is a tenth of the position, so a fraction of 1e14 must
    // pass and -1e15 must fail.
    const Case cases[] = {
        {{1e3, -2e4, 5.0}, true},
        {{1e15, 0, 0}, true},  // fractions up to 2e14
        {{0, 0, -1e16}, false},
        {{0, std::nan(""), 0}, false},
        {{std::numeric_limits<double>::infinity(), 0, 0}, false},
    };
    for (const auto& c : cases) {
        // The odd atom among three, and among nineteen at places that the check reads in whole
        // blocks and one by one.
        for (const auto& [nat, place] : {std::pair{3, 1}, std::pair{19, 0}, std::pair{19, 13}, std::pair{19, 18}}) {
            std::vector<Vec3> rows(static_cast<std::size_t>(nat), Vec3{1, 2, 3});
            rows[static_cast<std::size_t>(place)] = c.far;
            const auto store = store_of(rows);
            // Only the one odd row differs; every other atom sits at (1, 2, 3), well inside the
            // range.
            EXPECT_EQ(fractions_are_small(ConstAtomArray(store.data(), nat), inv), c.small)
                << c.far[0] << " " << c.far[1] << " " << c.far[2] << " at " << place << " of " << nat;
        }
    }
}

TEST(MinimumImage, FoldsAcrossAndFarBeyondTheCell) {
    const double L = 10.0;
    const Mat3 cubic = diagonal(L, L, L);
    const Mat3 inv = inverse(cubic);
    struct Case {
        Vec3 d;
        Vec3 expected;
    };
    const Case cases[] = {
        {{6.0, 0, 0}, {-4.0, 0, 0}},  // 0.6 L becomes -0.4 L
        {{0, -6.0, 0}, {0, 4.0, 0}},
        {{5.0, 0, 0}, {-5.0, 0, 0}},  // a fraction of exactly 0.5 rounds to 1
        {{-5.0, 0, 0}, {5.0, 0, 0}},  // and -0.5 to -1
        {{1.0, 2.0, -3.0}, {1.0, 2.0, -3.0}},
        {{1.0 + 70 * L, 2.0 - 300 * L, -3.0 + 1e4 * L}, {1.0, 2.0, -3.0}},  // many cells apart
    };
    for (const auto& c : cases) {
        Vec3 rij;
        double r2;
        // The second point is the origin, so rij is c.d folded into the cell.
        vector_separation(cubic, inv, c.d, Vec3{0, 0, 0}, rij, r2);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(rij[k], c.expected[k], 1e-9) << c.d[0] << " " << k;
        EXPECT_NEAR(r2, c.expected[0] * c.expected[0] + c.expected[1] * c.expected[1] + c.expected[2] * c.expected[2],
                    1e-8);
        // The distance-only call must give exactly the squared length that vector_separation
        // gives.
        EXPECT_EQ(separation(cubic, inv, c.d, Vec3{0, 0, 0}), r2);
    }
    // Skewed cell (lattice vectors (10, 0, 0) and (9, 2, 0)): fractions (0.45, 0.45) stay as they
    // are, giving (8.55, 0.9), although the image one lattice vector away, (-1.45, 0.9), is shorter.
    const Mat3 skew{{{10.0, 9.0, 0.0}, {0.0, 2.0, 0.0}, {0.0, 0.0, 10.0}}};
    const Mat3 skew_inv = inverse(skew);
    struct SkewCase {
        Vec3 d;
        Vec3 expected;
    };
    const SkewCase skew_cases[] = {
        {{8.55, 0.9, 0.0}, {8.55, 0.9, 0.0}},
        {{8.55 - 3 * 10.0 + 7 * 9.0, 0.9 + 7 * 2.0, 4.0 - 60.0}, {8.55, 0.9, 4.0}},  // whole lattice vectors away
        {{0.0, 1.8, 0.0}, {1.0, -0.2, 0.0}},  // fractions (-0.81, 0.9) fold to (0.19, -0.1)
    };
    for (const auto& c : skew_cases) {
        Vec3 rij;
        double r2;
        vector_separation(skew, skew_inv, c.d, Vec3{0, 0, 0}, rij, r2);
        // The tolerance allows for 8.55 and 0.9 having no exact binary form, so the folded sums
        // are off by rounding.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(rij[k], c.expected[k], 1e-9) << c.d[0] << " " << k;
    }
}

}  // namespace
