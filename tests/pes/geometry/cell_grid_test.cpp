// The shared cell lists: points wrap into the unit cell, every bin keeps its points in increasing
// order, and the bins around a bin come each once.
#include "pes/geometry/cell_grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace {

TEST(CellGrid, PointsWrapIntoTheirBinsInIncreasingOrder) {
    CellGrid grid;
    grid.reset({4, 3, 5}, 6);
    const std::vector<Vec3> fractions = {{0.1, 0.1, 0.1},     {1.1, -0.9, 2.1},     {-0.01, 0.5, 0.99},
                                         {0.99, 1.5, -1e-20}, {NAN, 0.2, INFINITY}, {0.26, 0.34, 0.41}};
    std::vector<Vec3> within;
    for (std::size_t i = 0; i < fractions.size(); ++i)
        within.push_back(grid.place(static_cast<std::int64_t>(i), fractions[i]));
    grid.sort();
    // Points 0 and 1 are the same point of the unit cell; a fraction just below 0 wraps to the
    // last bin; a non-finite one goes to bin 0 of its axis.
    EXPECT_EQ(grid.bin_of(0), grid.bin(0, 0, 0));
    EXPECT_EQ(grid.bin_of(1), grid.bin(0, 0, 0));
    EXPECT_EQ(grid.cell_of(2), (std::array<std::int64_t, 3>{3, 1, 4}));
    EXPECT_EQ(grid.cell_of(3)[2], 4);  // 1 - 1e-20 rounds to 1: clamped into the last bin
    EXPECT_EQ(grid.cell_of(4), (std::array<std::int64_t, 3>{0, 0, 0}));
    EXPECT_EQ(grid.cell_of(5), (std::array<std::int64_t, 3>{1, 1, 2}));
    EXPECT_NEAR(within[5][0], 0.04, 1e-12);
    const auto first = grid.members(grid.bin(0, 0, 0));
    EXPECT_EQ(std::vector<std::int32_t>(first.begin(), first.end()), (std::vector<std::int32_t>{0, 1, 4}));
    std::int64_t placed = 0;
    for (std::int64_t b = 0; b < grid.total(); ++b) placed += static_cast<std::int64_t>(grid.members(b).size());
    EXPECT_EQ(placed, 6);
}

TEST(CellGrid, NeighbouringBinsComeEachOnce) {
    struct Case {
        CellGrid::Counts counts;
        std::int64_t reach;
        std::size_t expected;
    };
    const Case cases[] = {{{10, 10, 10}, 1, 27},     {{3, 3, 3}, 1, 27}, {{2, 7, 1}, 1, 6},
                          {{5, 6, 9}, 2, 5 * 5 * 5}, {{1, 1, 1}, 3, 1},  {{8, 4, 12}, 2, 5 * 4 * 5}};
    for (const Case& c : cases) {
        CellGrid grid;
        grid.reset(c.counts, 0);
        std::vector<std::int64_t> around;
        for (std::int64_t b = 0; b < grid.total(); ++b) {
            grid.neighbours(b, c.reach, around);
            EXPECT_EQ(around.size(), c.expected);
            EXPECT_EQ(std::set<std::int64_t>(around.begin(), around.end()).size(), around.size());
            EXPECT_NE(std::find(around.begin(), around.end(), b), around.end());
        }
    }
}

TEST(CellGrid, PlaneSpacingsOfASkewedCell) {
    // Columns are the lattice vectors a = (10, 0, 0), b = (4, 8, 0), c = (0, 0, 6).
    const Mat3 cell{{{10, 4, 0}, {0, 8, 0}, {0, 0, 6}}};
    const Vec3 h = plane_spacings(cell);
    EXPECT_NEAR(h[0], 480.0 / std::sqrt(48.0 * 48.0 + 24.0 * 24.0), 1e-12);
    EXPECT_NEAR(h[1], 8.0, 1e-12);
    EXPECT_NEAR(h[2], 6.0, 1e-12);
    EXPECT_EQ(plane_spacings(Mat3{}), (Vec3{0, 0, 0}));
}

// The runs hold the members of the neighbouring bins, in their order, each run as long as the
// places follow on, none empty.
TEST(CellGrid, NeighbourRunsHoldTheMembersOfTheNeighbouringBins) {
    struct Case {
        CellGrid::Counts counts;
        std::int64_t reach;
    };
    const Case cases[] = {{{4, 4, 4}, 2}, {{6, 6, 6}, 2}, {{9, 7, 5}, 2}, {{12, 3, 8}, 1}, {{1, 1, 1}, 2}};
    std::uint64_t state = 12345;
    auto uniform = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (const Case& c : cases) {
        CellGrid grid;
        const std::int64_t points = 150;
        grid.reset(c.counts, points);
        for (std::int64_t i = 0; i < points; ++i) grid.place(i, {uniform(), uniform(), uniform()});
        grid.sort();
        std::vector<std::int64_t> around;
        std::vector<std::array<std::int64_t, 2>> runs;
        for (std::int64_t b = 0; b < grid.total(); ++b) {
            grid.neighbours(b, c.reach, around);
            std::vector<std::int32_t> expected;
            for (std::int64_t n : around)
                for (std::int32_t m : grid.members(n)) expected.push_back(m);
            grid.neighbour_runs(b, c.reach, runs);
            std::vector<std::int32_t> got;
            for (std::size_t r = 0; r < runs.size(); ++r) {
                EXPECT_LT(runs[r][0], runs[r][1]);
                if (r > 0) {
                    EXPECT_NE(runs[r - 1][1], runs[r][0]);
                }
                for (std::int64_t k = runs[r][0]; k < runs[r][1]; ++k)
                    got.push_back(grid.members()[static_cast<std::size_t>(k)]);
            }
            EXPECT_EQ(got, expected) << b;
        }
        // A reach that covers every axis gives the whole grid as one run.
        if (2 * c.reach + 1 >= std::max({c.counts[0], c.counts[1], c.counts[2]})) {
            EXPECT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0], (std::array<std::int64_t, 2>{0, points}));
        }
    }
}

}  // namespace
