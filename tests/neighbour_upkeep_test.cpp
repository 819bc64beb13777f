#include "neighbour_upkeep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <set>
#include <string>

#include "pes/geometry/distance.hpp"
#include "pes/pair/pair_fixture.hpp"
#include "run_end.hpp"

namespace {

using namespace pairtest;

constexpr double factor = 1.2000000476837158;

// A driver's view of the lists across steps.
struct Upkeep {
    NeighbourLists lists;
    double& cutoff = lists.cutoff;
    double& list_radius = lists.list_radius;
    std::string out;  // what the last step printed

    Upkeep(double cutoff, double list_radius) {
        lists.cutoff = cutoff;
        lists.list_radius = list_radius;
    }
    Upkeep(const Upkeep&) = delete;

    void step(const System& s, std::int32_t verbosity = 1) {
        const auto store = store_of(s.atoms);
        testing::internal::CaptureStdout();
        try {
            update_neighbour_lists(lists, ConstAtomArray(store.data(), std::ssize(s.atoms)), s.cell, inverse(s.cell),
                                   verbosity);
        } catch (...) {
            out = testing::internal::GetCapturedStdout();
            throw;
        }
        out = testing::internal::GetCapturedStdout();
    }
    int rebuilds() const {
        int n = 0;
        for (std::size_t p = out.find("Recalculating"); p != std::string::npos; p = out.find("Recalculating", p + 1))
            ++n;
        return n;
    }
};

// Every pair that the cut-off of the last step reaches through the minimum image is in the list.
::testing::AssertionResult every_pair_in_reach_listed(const Upkeep& up, const System& s) {
    const auto store = store_of(s.atoms);
    const ConstAtomArray atoms(store.data(), std::ssize(s.atoms));
    const Mat3 inv = inverse(s.cell);
    std::set<std::pair<int, int>> listed;
    std::int64_t begin = 0;
    for (int i = 0; i < std::ssize(s.atoms); ++i) {
        for (auto k = begin; k < up.lists.index_list[static_cast<std::size_t>(i)]; ++k)
            listed.insert({i, up.lists.neighbour_list[static_cast<std::size_t>(k)]});
        begin = up.lists.index_list[static_cast<std::size_t>(i)];
    }
    if (static_cast<std::size_t>(begin) != up.lists.neighbour_list.size())
        return ::testing::AssertionFailure() << "the index list does not end with the list";
    for (int i = 0; i < std::ssize(s.atoms); ++i)
        for (int j = i + 1; j < std::ssize(s.atoms); ++j)
            if (separation(s.cell, inv, atoms.row(i), atoms.row(j)) < up.cutoff * up.cutoff && !listed.count({i, j}))
                return ::testing::AssertionFailure()
                       << "pair " << i << " " << j << " is within the cut-off " << up.cutoff << " but not listed";
    return ::testing::AssertionSuccess();
}

System scaled(const System& s, double f) {
    System out = s;
    for (auto& r : out.atoms)
        for (double& c : r) c *= f;
    for (auto& row : out.cell)
        for (double& c : row) c *= f;
    return out;
}

TEST(NeighbourUpkeep, StepsAndTheirMessages) {
    const System start = jittered_lattice(4, 3.0, 0.3, 0.0, 5);  // cell of side 12
    const double cutoff = 4.0, skin = factor * cutoff - cutoff;
    struct Case {
        const char* name;
        double start_radius;  // the mode's start-up list radius
        std::function<System()> second;
        int rebuilds;
        double cutoff_after, radius_after;
    };
    auto moved = [&](std::vector<int> atoms, double by) {
        return [=] {
            System s = start;
            for (int i : atoms) s.atoms[static_cast<std::size_t>(i)][1] += by;
            return s;
        };
    };
    const Case cases[] = {
        {"no motion", factor * cutoff, [&] { return start; }, 0, cutoff, factor * cutoff},
        {"one atom just under half the skin", factor * cutoff, moved({3}, 0.4999 * skin), 0, cutoff, factor * cutoff},
        {"one atom just over half the skin", factor * cutoff, moved({3}, 0.5001 * skin), 1, cutoff, factor * cutoff},
        {"two atoms over half the skin: one rebuild", factor * cutoff, moved({3, 40}, -0.6 * skin), 1, cutoff,
         factor * cutoff},
        {"polymer start-up radius, then a rebuild", 1.2 * cutoff, moved({7}, 0.6 * skin), 1, cutoff, factor * cutoff},
        {"volume grows by 10% with the positions: cut-off follows, no rebuild", factor * cutoff,
         [&] { return scaled(start, std::cbrt(1.1)); }, 0, cutoff * std::cbrt(1.1), factor * cutoff},
        // The far atoms' images move by up to 0.4 bohr, nearly half the skin of 0.8.
        {"volume grows by 10% with the atoms in place: their images move, a rebuild", factor * cutoff,
         [&] {
             System s = start;
             s.cell = scaled(start, std::cbrt(1.1)).cell;
             return s;
         },
         1, cutoff * std::cbrt(1.1), factor * cutoff * std::cbrt(1.1)},
        {"volume doubles: the cut-off passes the list radius and forces a rebuild", factor * cutoff,
         [&] {
             System s = start;
             s.cell[0][0] *= 2.0;
             return s;
         },
         1, cutoff * std::pow(2.0, 0.3333333432674408), factor * cutoff * std::pow(2.0, 0.3333333432674408)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Upkeep u(cutoff, c.start_radius);
        u.step(start);
        EXPECT_EQ(u.out, "  Allocating neighbour lists.\n");  // every displacement is zero
        EXPECT_EQ(u.cutoff, cutoff);                          // the first factor is exactly 1
        EXPECT_EQ(u.list_radius, c.start_radius);
        const System second = c.second();
        u.step(second);
        EXPECT_EQ(u.rebuilds(), c.rebuilds);
        EXPECT_EQ(u.out, c.rebuilds ? "  Recalculating neighbour lists\n" : "");
        const double volume_ratio = second.cell[0][0] * second.cell[1][1] * second.cell[2][2] / std::pow(12.0, 3);
        EXPECT_EQ(u.cutoff, cutoff * std::pow(volume_ratio, 0.3333333432674408));
        EXPECT_NEAR(u.cutoff, c.cutoff_after, 1e-6);
        EXPECT_EQ(u.list_radius, c.rebuilds ? factor * u.cutoff : c.start_radius);
        EXPECT_NEAR(u.list_radius, c.radius_after, 1e-6);
        // Quiet at verbosity 0.
        Upkeep quiet(cutoff, c.start_radius);
        quiet.step(start, 0);
        quiet.step(second, 0);
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.lists.neighbour_list, u.lists.neighbour_list);
    }
}

// Over a long run of moves and volume changes, every pair inside the current cut-off is in the
// list, also after the cell swells suddenly (where a list kept at its old radius would miss pairs).
TEST(NeighbourUpkeep, NoPairInsideTheCutoffIsEverMissing) {
    std::mt19937_64 gen(99);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    System s = jittered_lattice(5, 2.0, 0.2, 0.0, 6);
    const double cutoff = 3.0;
    Upkeep up(cutoff, factor * cutoff);
    double side = 10.0;
    int rebuilds = 0;
    for (int step = 0; step < 120; ++step) {
        // Swell for the first half, then shrink; atoms jiggle by up to a fifth of the skin.
        const double grow = step < 60 ? 1.006 : 1.0 / 1.006;
        for (auto& r : s.atoms)
            for (double& c : r) c = c * grow + 0.2 * (factor - 1.0) * cutoff * u(gen);
        side *= grow;
        // Two sudden swellings of the cell by a quarter of its side: the cut-off jumps past the
        // list radius, once with the atoms left in place and once with them moved as well.
        if (step == 20) side *= 1.25;
        if (step == 70) {
            side *= 1.25;
            for (auto& r : s.atoms) r[0] += 0.6 * (factor - 1.0) * cutoff;
        }
        s.cell = diagonal(side, side, side);
        up.step(s);
        rebuilds += up.rebuilds();
        ASSERT_TRUE(every_pair_in_reach_listed(up, s)) << "step " << step;
    }
    EXPECT_GT(rebuilds, 5);
    EXPECT_LT(rebuilds, 100);
}

// Two atoms 6 apart along z in a cubic cell of side 10; the next step keeps them in place in a
// cell of height 6.2, where they are 0.2 apart through the new image.
TEST(NeighbourUpkeep, ACellChangeAtFixedPositionsBringsAnImageIntoReach) {
    const System first{diagonal(10, 10, 10), {{5, 5, 0.5}, {5, 5, 6.5}}};
    const System second{diagonal(10, 10, 6.2), first.atoms};
    Upkeep up(1.0, factor * 1.0);
    up.step(first);
    EXPECT_TRUE(up.lists.neighbour_list.empty());
    up.step(second);
    EXPECT_EQ(up.rebuilds(), 1);
    EXPECT_EQ(up.lists.neighbour_list, std::vector<std::int32_t>{1});
}

// A cell of side 10 skewed so that its closest lattice planes are 8.575 apart, cut-off 4.2: the
// list radius 5.04 passes half that width. The pair vector (2.7, -4, 0), 4.83 long, has a
// fractional coordinate of 0.51 across those planes, so the build's minimum image is the other
// one, (-7.3, -4, 0), and the pair is left out. The atoms then close in by 0.4 each, less than
// half the skin, to (2.25, -3.34, 0): 4.03 long, now the minimum image, and within the cut-off.
TEST(NeighbourUpkeep, ASkewedCellWhoseListRadiusPassesHalfItsWidth) {
    Mat3 cell = diagonal(10, 10, 10);
    cell[0][1] = 6.0;
    const Vec3 v{2.7, -4.0, 0.0};
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1]);
    const Vec3 step{-0.4 * v[0] / length, -0.4 * v[1] / length, 0.0};
    const System first{cell, {{5, 5, 5}, {5 + v[0], 5 + v[1], 5}}};
    const System second{cell, {{5 - step[0], 5 - step[1], 5}, {5 + v[0] + step[0], 5 + v[1] + step[1], 5}}};
    Upkeep up(4.2, factor * 4.2);
    up.step(first);
    EXPECT_TRUE(up.lists.neighbour_list.empty());
    up.step(second);
    EXPECT_TRUE(every_pair_in_reach_listed(up, second));
    EXPECT_EQ(up.lists.neighbour_list, std::vector<std::int32_t>{1});
}

// Random runs that change the cell with the atoms in place, move the atoms, scale them with the
// cell, or do two of these at once, in cubic, stretched and skewed cells, with cut-offs up to 0.45
// of the cell's smallest width (so that the list radius passes half of it) and with the atoms
// inside the cell or several cells away: after every step each pair that the cut-off reaches
// through the minimum image is in the list.
TEST(NeighbourUpkeep, EveryPairInReachIsListedWhateverTheCellDoes) {
    int changed_cells = 0;
    for (unsigned seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 gen(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        System s = jittered_lattice(4, 2.5, 0.4, seed % 2 == 0 ? 0.0 : 23.0, seed);  // cell of side 10
        if (seed % 3 == 1) s = strained(strained(s, 0, 0, 0.3), 2, 2, -0.1);
        if (seed % 3 == 2) s = sheared(s, 0.35, -0.2, 0.25);
        const auto smallest_width = [](const Mat3& cell) {
            const Vec3 h = plane_spacings(cell);
            return std::min({h[0], h[1], h[2]});
        };
        const double cutoff = (0.3 + 0.15 * (seed % 5) / 4.0) * smallest_width(s.cell);
        Upkeep up(cutoff, factor * cutoff);
        up.step(s, 0);
        const double skin = (factor - 1.0) * cutoff;
        for (int step = 0; step < 60; ++step) {
            System next = s;
            // Half the steps change the cell alone; a sixth move the atoms, a sixth both, a sixth
            // scale the atoms with the cell.
            const auto what = std::array{0, 0, 0, 1, 2, 3}[gen() % 6];
            if (what == 0 || what == 3) {  // the cell changes, the atoms stay
                for (auto& row : next.cell)
                    for (double& c : row) c += 0.08 * cutoff * u(gen);
            }
            if (what == 1 || what == 3) {  // the atoms move
                for (auto& r : next.atoms)
                    for (double& c : r) c += 0.2 * skin * u(gen);
            }
            if (what == 2)
                next = strained(next, static_cast<int>(gen() % 3), static_cast<int>(gen() % 3), 0.02 * u(gen));
            // A step whose cut-off would pass half the cell's smallest width is refused; not taken.
            const Mat3& c = next.cell;
            const double step_cutoff =
                up.lists.reference_cutoff *
                std::pow(c[0][0] * c[1][1] * c[2][2] / up.lists.reference_volume, 0.3333333432674408);
            if (step_cutoff > 0.5 * smallest_width(c)) continue;
            changed_cells += what != 1;
            up.step(next, 0);
            s = next;
            ASSERT_TRUE(every_pair_in_reach_listed(up, s)) << "step " << step;
        }
    }
    EXPECT_GT(changed_cells, 1000);
}

// The minimum image sees one image of each atom, so a cut-off beyond half the cell's smallest
// width (the spacing of its lattice planes) would drop partners: refused on the step where it
// happens, the first or a later one after the cell has changed.
TEST(NeighbourUpkeep, CutoffBeyondHalfTheSmallestWidthIsRefused) {
    const System start = jittered_lattice(4, 3.0, 0.3, 0.0, 5);  // cubic cell of side 12
    struct Case {
        const char* name;
        double cutoff;
        std::function<Mat3()> second;  // the cell of the second step
        bool first_refused, second_refused;
        std::string message;
    };
    const Case cases[] = {
        {"exactly half the width", 6.0, [] { return diagonal(12, 12, 12); }, false, false, ""},
        {"just beyond half the width at the first step", std::nextafter(6.0, 7.0), [] { return diagonal(12, 12, 12); },
         true, false, "The pair cut-off 6.0000000000000009 is beyond half the cell's smallest width 12:"},
        // One side halved: the cut-off follows the volume only by the cube root, 4 / 2^(1/3) = 3.17.
        {"one side shrinks to 6", 4.0, [] { return diagonal(6, 12, 12); }, false, true,
         "smallest width 6: the minimum image sees one image of each atom"},
        {"one side shrinks to 7", 4.0, [] { return diagonal(7, 12, 12); }, false, false, ""},
        // The same volume, but the second lattice vector (16, 12, 0) leaves 1728 / 240 = 7.2 between
        // the planes across the first.
        {"sheared at the same volume", 4.0,
         [] {
             Mat3 c = diagonal(12, 12, 12);
             c[0][1] = 16.0;
             return c;
         },
         false, true, "smallest width 7.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Upkeep u(c.cutoff, factor * c.cutoff);
        if (c.first_refused) {
            EXPECT_TRUE(ends_with([&] { u.step(start); }, 2, c.message));
            continue;
        }
        u.step(start);
        System second = start;
        second.cell = c.second();
        if (c.second_refused)
            EXPECT_TRUE(ends_with([&] { u.step(second); }, 2, c.message));
        else
            u.step(second);
    }
}

TEST(NeighbourUpkeep, CellWithoutAPositiveFiniteVolumeIsRefused) {
    const Mat3 cells[] = {diagonal(10, 0, 10), diagonal(10, -10, 10), diagonal(10, NAN, 10),
                          diagonal(1e200, 1e200, 1e200)};
    for (const auto& cell : cells) {
        System s{cell, {{1, 1, 1}, {2, 2, 2}}};
        Upkeep u(2.5, factor * 2.5);
        EXPECT_TRUE(ends_with([&] { u.step(s); }, 2, "not a positive finite volume"));
    }
}

}  // namespace
