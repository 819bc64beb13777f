#include "pes/pair/neighbour_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pair_fixture.hpp"

namespace {

using pairtest::diagonal;
using pairtest::inverse;
using pairtest::store_of;

struct Lists {
    std::vector<std::int64_t> index;
    std::vector<std::int32_t> neighbours;
};

Lists build(double radius, const std::vector<double>& store, const Mat3& cell, bool all_pairs = false) {
    const auto nat = static_cast<std::int64_t>(store.size() / 3);
    ConstAtomArray atoms(store.data(), nat);
    Lists l;
    l.index.assign(static_cast<std::size_t>(nat), -7);
    l.neighbours.assign(5, -7);  // stale entries from an earlier list must not survive
    NeighbourWorkspace work;
    if (all_pairs)
        nearest_neighbours_all_pairs(radius, atoms, cell, inverse(cell), l.index, l.neighbours);
    else
        nearest_neighbours(radius, atoms, cell, inverse(cell), l.index, l.neighbours, work);
    return l;
}

TEST(NeighbourList, SmallSystemsGiveTheDocumentedLists) {
    const Mat3 cell = diagonal(20, 20, 20);
    struct Case {
        const char* name;
        std::vector<Vec3> atoms;
        double radius;
        std::vector<std::int64_t> index;
        std::vector<std::int32_t> neighbours;
    };
    const Case cases[] = {
        {"one atom", {{1, 2, 3}}, 3.0, {0}, {}},
        {"two at exactly the radius", {{0, 0, 0}, {3.0, 0, 0}}, 3.0, {0, 0}, {}},
        {"two just inside", {{0, 0, 0}, {2.9999999, 0, 0}}, 3.0, {1, 1}, {1}},
        {"only the first and third close", {{0, 0, 0}, {10, 0, 0}, {1, 0, 0}}, 3.0, {1, 1, 1}, {2}},
        {"close through the boundary", {{0.5, 0, 0}, {19.5, 0, 0}, {10, 10, 10}}, 3.0, {1, 1, 1}, {1}},
        {"no atoms", {}, 3.0, {}, {}},
    };
    for (const auto& c : cases) {
        for (bool all_pairs : {false, true}) {
            const Lists l = build(c.radius, store_of(c.atoms), cell, all_pairs);
            EXPECT_EQ(l.index, c.index) << c.name;
            EXPECT_EQ(l.neighbours, c.neighbours) << c.name;
        }
    }
}

// Random atoms in a periodic cell, for the comparisons of the binned and the all-pairs builds.
struct CellCase {
    const char* name;
    Mat3 cell;
    int nat;
    double radius;
    double spread;       // positions drawn over this many cells
    bool binned = true;  // whether the cell holds three bins per axis
};

// The position at fractional coordinates s.
Vec3 at_fraction(const Mat3& cell, const Vec3& s) {
    Vec3 r{};
    for (int a = 0; a < 3; ++a) r[a] = cell[a][0] * s[0] + cell[a][1] * s[1] + cell[a][2] * s[2];
    return r;
}

// The binned build must give exactly the list and order of testing every pair.
TEST(NeighbourList, BinnedBuildEqualsAllPairsBuild) {
    const CellCase cases[] = {
        {"cubic", diagonal(20, 20, 20), 600, 3.0, 1.0, true},
        {"orthorhombic, atoms scattered over many cells", diagonal(15, 22, 30), 500, 3.5, 9.0, true},
        {"skewed", Mat3{{{18.0, 7.0, -4.0}, {0.0, 16.0, 5.0}, {0.0, 0.0, 17.0}}}, 700, 3.0, 1.0, true},
        {"strongly skewed", Mat3{{{20.0, 17.0, 12.0}, {0.5, 14.0, -9.0}, {0.0, 1.0, 21.0}}}, 500, 2.5, 2.0, true},
        {"too small for three bins", diagonal(8, 30, 30), 300, 3.0, 1.0, false},
        {"radius larger than the cell", diagonal(6, 6, 6), 100, 7.0, 1.0, false},
        {"negative radius is used squared", diagonal(20, 20, 20), 300, -3.0, 1.0, true},
    };
    std::mt19937_64 gen(2024);
    for (const auto& c : cases) {
        std::uniform_real_distribution<double> u(-0.5 * c.spread, 0.5 * c.spread);
        std::vector<Vec3> rows;
        for (int i = 0; i < c.nat; ++i) {
            rows.push_back(at_fraction(c.cell, {u(gen), u(gen), u(gen)}));
        }
        // Some pairs sit at (nearly) exactly the radius, and two atoms coincide.
        rows[1] = {rows[0][0] + std::fabs(c.radius), rows[0][1], rows[0][2]};
        rows[3] = {rows[2][0], rows[2][1] + std::nextafter(std::fabs(c.radius), 0.0), rows[2][2]};
        rows[5] = rows[4];
        const auto store = store_of(rows);
        const auto bins = neighbour_bins(c.radius, c.cell, c.nat);
        EXPECT_EQ(bins[0] >= 3 && bins[1] >= 3 && bins[2] >= 3, c.binned) << c.name;
        EXPECT_EQ(bins[0] == 0, !c.binned) << c.name;
        const Lists binned = build(c.radius, store, c.cell);
        const Lists reference = build(c.radius, store, c.cell, true);
        EXPECT_EQ(binned.index, reference.index) << c.name;
        EXPECT_EQ(binned.neighbours, reference.neighbours) << c.name;
        EXPECT_GT(reference.neighbours.size(), static_cast<std::size_t>(c.nat / 4)) << c.name;  // not a trivial list
    }
}

// The binned build settles most pairs with a single-precision distance and leaves only those
// within rounding of the radius to the exact test: pairs placed at the radius to within a few
// units in the last place, in every direction, across the cell's faces, in skewed cells and with
// positions many cells away, must still be decided as separation() decides them. One workspace
// serves every build, larger and smaller systems in turn.
TEST(NeighbourList, PairsAtTheRadiusAreDecidedAsSeparationDecidesThem) {
    const CellCase cases[] = {
        {"cubic", diagonal(20, 20, 20), 800, 3.0, 1.0},
        {"small orthorhombic", diagonal(9.5, 11, 10), 60, 3.1, 1.0},
        {"skewed", Mat3{{{18.0, 7.0, -4.0}, {0.0, 16.0, 5.0}, {0.0, 0.0, 17.0}}}, 700, 3.0, 1.0},
        {"strongly skewed, far from the origin", Mat3{{{20.0, 17.0, 12.0}, {0.5, 14.0, -9.0}, {0.0, 1.0, 21.0}}}, 500,
         2.5, 2e4},
        {"cubic, positions a hundred thousand cells out", diagonal(16, 16, 16), 400, 2.7, 2e5},
    };
    std::mt19937_64 gen(99);
    std::normal_distribution<double> normal;
    NeighbourWorkspace work;
    for (const auto& c : cases) {
        std::uniform_real_distribution<double> u(-0.5 * c.spread, 0.5 * c.spread);
        const Mat3 inv = inverse(c.cell);
        std::vector<Vec3> rows;
        for (int i = 0; i < c.nat / 2; ++i) rows.push_back(at_fraction(c.cell, {u(gen), u(gen), u(gen)}));
        // Partners at the radius in a random direction, a few units in the last place either side;
        // every fourth one sits next to a face of the cell, so that its partner is an image.
        int inside = 0, outside = 0;
        while (std::ssize(rows) < c.nat) {
            const auto i = static_cast<std::size_t>(std::uniform_int_distribution<int>(0, c.nat / 2 - 1)(gen));
            Vec3 ri = rows[i];
            if (rows.size() % 4 == 0) {
                Vec3 s{};
                for (int a = 0; a < 3; ++a) s[a] = inv[a][0] * ri[0] + inv[a][1] * ri[1] + inv[a][2] * ri[2];
                s[rows.size() % 3] = std::floor(s[rows.size() % 3]) + 0.999;
                ri = at_fraction(c.cell, s);
                rows[i] = ri;
            }
            Vec3 dir{normal(gen), normal(gen), normal(gen)};
            const double length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
            Vec3 rj{};
            for (int a = 0; a < 3; ++a) rj[a] = ri[a] + c.radius * dir[a] / length;
            for (int steps = std::uniform_int_distribution<int>(-3, 3)(gen); steps != 0; steps += steps > 0 ? -1 : 1)
                rj[0] = std::nextafter(rj[0], steps > 0 ? 1e300 : -1e300);
            (separation(c.cell, inv, ri, rj) < c.radius * c.radius ? inside : outside) += 1;
            rows.push_back(rj);
        }
        const auto store = store_of(rows);
        const ConstAtomArray atoms(store.data(), c.nat);
        ASSERT_GT(neighbour_bins(c.radius, c.cell, c.nat)[0], 0) << c.name;
        EXPECT_GT(inside, c.nat / 10) << c.name;  // both sides of the radius are represented
        EXPECT_GT(outside, c.nat / 10) << c.name;
        Lists binned;
        binned.index.assign(static_cast<std::size_t>(c.nat), -7);
        binned.neighbours.assign(3, -7);
        nearest_neighbours(c.radius, atoms, c.cell, inv, binned.index, binned.neighbours, work);
        const Lists reference = build(c.radius, store, c.cell, true);
        EXPECT_EQ(binned.index, reference.index) << c.name;
        EXPECT_EQ(binned.neighbours, reference.neighbours) << c.name;
    }
}

// Pairs at the radius, to within a few units in the last place, whose partner sits on a bin's
// face, edge or corner (and just either side of it, so in either bin), in every direction along
// the axes, the face diagonals and the body diagonals, must be decided as separation() decides
// them.
TEST(NeighbourList, PairsAtTheRadiusAcrossBinFacesEdgesAndCorners) {
    const double side = 20.0, radius = 3.0;
    const Mat3 cell = diagonal(side, side, side);
    const auto bins = neighbour_bins(radius, cell, 1000);
    ASSERT_GE(bins[0], 3);
    const double edge = side / static_cast<double>(bins[0]);
    const double directions[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    std::vector<Vec3> rows;
    for (const auto& dir : directions)
        for (int signs = 0; signs < 8; ++signs)
            for (int ulps = -2; ulps <= 2; ++ulps) {
                // The partner on the corner of bin (2, 2, 2), nudged by ulps along every axis.
                Vec3 corner{};
                for (int a = 0; a < 3; ++a) {
                    corner[a] = 2.0 * edge;
                    for (int k = 0; k < std::abs(ulps); ++k) corner[a] = std::nextafter(corner[a], ulps * 1e300);
                }
                const double length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
                for (const double reach : {radius * (1.0 - 1e-15), radius, radius * (1.0 + 1e-15)}) {
                    Vec3 atom{};
                    for (int a = 0; a < 3; ++a)
                        atom[a] = corner[a] + ((signs >> a) & 1 ? -1.0 : 1.0) * reach * dir[a] / length;
                    rows.push_back(corner);
                    rows.push_back(atom);
                }
            }
    const auto store = store_of(rows);
    const Lists binned = build(radius, store, cell);
    const Lists reference = build(radius, store, cell, true);
    EXPECT_EQ(binned.index, reference.index);
    EXPECT_EQ(binned.neighbours, reference.neighbours);
}

}  // namespace
