// The runs of later partners that leave out the bins beyond a point's cut-off: every pair closer
// than the cut-off through some periodic image comes exactly once, from the earlier point, and
// the runs go forward without meeting.
#include "pes/geometry/pair_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Squared distance of two points of the box through their nearest periodic image.
double nearest_image_squared(const Vec3& p, const Vec3& q, const Vec3& box) {
    double r2 = 0.0;
    for (std::size_t a = 0; a < 3; ++a) {
        double d = std::fabs(p[a] - q[a]);
        d = std::min(d, box[a] - d);
        r2 += d * d;
    }
    return r2;
}

TEST(PairRuns, EveryPairWithinTheCutOffComesOnceFromTheEarlierPoint) {
    struct Case {
        const char* name;
        Vec3 box;
        double cutoff;
        std::int64_t points;
        bool fewer;  // the runs leave out bins that later_runs offers
    };
    // Boxes where the cut-off sphere leaves out many of the bins within reach, along with ones
    // where it covers them (the runs of later_runs), a slab with one bin across, and axes of a
    // few bins where every bin is within reach.
    const Case cases[] = {
        {"liquid, five bins per axis", {58.6, 58.6, 58.6}, 22.3, 1000, true},
        {"liquid, six bins per axis", {58.6, 58.6, 58.6}, 17.0, 1000, true},
        {"many bins, oblong", {120.0, 70.0, 95.0}, 17.0, 1500, true},
        {"every bin along x, offsets along y and z", {58.6, 120.0, 110.0}, 22.3, 1500, true},
        {"slab", {90.0, 80.0, 10.0}, 17.0, 600, false},
        {"small box, sphere covers the bins", {35.0, 35.0, 35.0}, 17.0, 216, false},
        {"cut-off beyond half the box", {30.0, 50.0, 44.0}, 17.0, 300, false},
    };
    constexpr std::int64_t reach = 2;
    std::uint64_t state = 2026;
    auto uniform = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CellGrid grid;
        grid.reset(box_bin_counts(c.box, c.cutoff / static_cast<double>(reach), c.points), c.points);
        std::vector<Vec3> points(static_cast<std::size_t>(c.points)), within(points.size());
        for (std::int64_t i = 0; i < c.points; ++i) {
            const auto at = static_cast<std::size_t>(i);
            // Some points right on a bin boundary or the box face.
            for (std::size_t a = 0; a < 3; ++a) points[at][a] = i % 7 == 0 ? 0.0 : uniform() * c.box[a];
            if (i % 11 == 0) points[at][1] = c.box[1] * 0.5;
            within[at] = grid.place(i, {points[at][0] / c.box[0], points[at][1] / c.box[1], points[at][2] / c.box[2]});
        }
        grid.sort();
        std::vector<std::int64_t> run_start(points.size() + 1), runs, bins;
        std::vector<double> gaps;
        later_runs_within(grid, reach, c.box, c.cutoff, within, run_start, runs, bins, gaps);

        const auto members = grid.members();
        const double cutoff2 = c.cutoff * c.cutoff;
        std::int64_t offered_within = 0, offered_all = 0;
        for (std::int64_t k = 0; k < c.points; ++k) {
            std::vector<int> offered(points.size(), 0);
            std::int64_t previous_end = -1;
            for (std::int64_t r = run_start[static_cast<std::size_t>(k)];
                 r < run_start[static_cast<std::size_t>(k + 1)]; ++r) {
                const std::int64_t begin = runs[static_cast<std::size_t>(2 * r)],
                                   end = runs[static_cast<std::size_t>(2 * r + 1)];
                ASSERT_LT(begin, end);
                ASSERT_GT(begin, k);
                ASSERT_LE(end, c.points);
                ASSERT_GT(begin, previous_end) << "runs go forward, and those that meet are merged";
                previous_end = end;
                for (std::int64_t j = begin; j < end; ++j) ++offered[static_cast<std::size_t>(j)];
                offered_all += end - begin;
            }
            const Vec3& p = points[static_cast<std::size_t>(members[static_cast<std::size_t>(k)])];
            for (std::int64_t j = 0; j < c.points; ++j) {
                const auto at = static_cast<std::size_t>(j);
                ASSERT_LE(offered[at], 1);
                const Vec3& q = points[static_cast<std::size_t>(members[at])];
                if (j > k && nearest_image_squared(p, q, c.box) < cutoff2) {
                    ASSERT_EQ(offered[at], 1) << "position " << k << " misses position " << j;
                    ++offered_within;
                }
            }
        }
        EXPECT_GT(offered_within, 0);
        std::vector<std::int64_t> plain_start(points.size() + 1), plain;
        grid.later_runs(reach, plain_start, plain, bins);
        std::int64_t offered_plain = 0;
        for (std::size_t r = 0; r < plain.size(); r += 2) offered_plain += plain[r + 1] - plain[r];
        if (c.fewer)
            EXPECT_LT(offered_all, offered_plain);
        else
            EXPECT_EQ(offered_all, offered_plain);
    }
}

}  // namespace
