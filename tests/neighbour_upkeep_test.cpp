#include "neighbour_upkeep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>

#include "pes/distance.hpp"
#include "pes/pair_fixture.hpp"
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
        {"volume grows by 10%: cut-off follows, no rebuild", factor * cutoff,
         [&] {  // the cell grows but the atoms stay
             System s = start;
             s.cell = scaled(start, std::cbrt(1.1)).cell;
             return s;
         },
         0, cutoff * std::cbrt(1.1), factor * cutoff},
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
        EXPECT_EQ(static_cast<std::size_t>(begin), up.lists.neighbour_list.size());
        for (int i = 0; i < std::ssize(s.atoms); ++i)
            for (int j = i + 1; j < std::ssize(s.atoms); ++j) {
                if (separation(s.cell, inv, atoms.row(i), atoms.row(j)) < up.cutoff * up.cutoff) {
                    ASSERT_TRUE(listed.count({i, j})) << "step " << step << " pair " << i << " " << j;
                }
            }
    }
    EXPECT_GT(rebuilds, 5);
    EXPECT_LT(rebuilds, 100);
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
        {"negative cut-off, counted by its size", -6.5, [] { return diagonal(12, 12, 12); }, true, false,
         "cut-off -6.5 is beyond half the cell's smallest width 12"},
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
