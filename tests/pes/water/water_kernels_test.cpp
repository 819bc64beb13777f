// The q-TIP4P/F kernels give the same bits on every Highway target this machine runs: the same
// energy, forces and virial of whole steps, and of the Ewald sum alone on awkward site sets. The
// phase tables of the reciprocal sum hold the cosine and sine of every multiple of a phase.
#include "pes/water/water_kernels.hpp"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "pes/water/ewald.hpp"
#include "step_fixture.hpp"
#include "water_box.hpp"

namespace {

// Every double of a result, as bits.
std::vector<std::uint64_t> bits_of(double energy, const std::vector<double>& values, const Mat3& virial) {
    std::vector<std::uint64_t> out;
    out.push_back(std::bit_cast<std::uint64_t>(energy));
    for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
    for (const auto& row : virial)
        for (double v : row) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
}

// Runs f once per supported target and expects the same bits from each.
template <typename F>
void same_bits_on_every_target(const std::string& name, F&& f) {
    const std::int64_t supported = hwy::SupportedTargets();
    std::vector<std::uint64_t> first;
    std::int64_t first_target = 0;
    int targets = 0;
    for (std::int64_t rest = supported; rest != 0; rest &= rest - 1) {
        const std::int64_t target = rest & -rest;
        hwy::SetSupportedTargetsForTest(target);
        const std::vector<std::uint64_t> got = f();
        ++targets;
        if (first.empty()) {
            first = got;
            first_target = target;
            continue;
        }
        ASSERT_EQ(got.size(), first.size());
        for (std::size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(got[k], first[k]) << name << ": " << hwy::TargetName(target) << " and "
                                        << hwy::TargetName(first_target) << " differ at value " << k;
    }
    hwy::SetSupportedTargetsForTest(0);
    EXPECT_GE(targets, 2) << "this machine should run more than one target";
}

TEST(WaterKernels, EveryTargetGivesTheSameBitsForWholeSteps) {
    struct Case {
        const char* name;
        int per_side;
        Vec3 box;  // zero: liquid density
    };
    const Case cases[] = {
        {"216 waters at liquid density", 6, {}},
        {"8 waters, oxygen images within the cut-off", 2, {12.5, 12.5, 12.5}},
        {"27 waters in a slab", 3, {60, 62, 20}},
        {"64 waters, many cells per axis", 4, {60, 62, 75}},
    };
    for (const Case& c : cases) {
        const std::int64_t molecules = std::int64_t{c.per_side} * c.per_side * c.per_side;
        const double side = liquid_box_side(molecules);
        const Vec3 box = c.box[0] == 0.0 ? Vec3{side, side, side} : c.box;
        const WaterBox w = water_grid(c.per_side, box, 31, 0.2);
        same_bits_on_every_target(c.name, [&] {
            steptest::ModelStep model("qtip4pf");
            model.compute(steptest::diagonal(box[0], box[1], box[2]), w.positions);
            return bits_of(model.energy(), {model.forces().begin(), model.forces().end()}, model.virial());
        });
    }
}

// Sites that take the slow paths: stretched molecules (partners found without the grid), an
// incomplete last molecule, and sites far outside the box.
TEST(WaterKernels, EveryTargetGivesTheSameBitsForTheEwaldSum) {
    WaterBox w = water_grid(4, {22, 24.5, 27}, 17, 0.3);
    std::vector<Vec3> rows(static_cast<std::size_t>(w.nat));
    std::vector<double> q(static_cast<std::size_t>(w.nat));
    for (std::int64_t i = 0; i < w.nat; ++i) {
        for (int a = 0; a < 3; ++a) rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(a)] = w.atoms()(i, a);
        q[static_cast<std::size_t>(i)] = i % 3 == 0 ? -1.1128 : 0.5564;
    }
    for (std::size_t a = 0; a < 3; ++a) {
        rows[5][a] += 9.0;
        rows[8][a] -= 7.5;
        rows[20][a] += 3.0 * 27.0;
    }
    rows.resize(rows.size() - 2);
    q.resize(q.size() - 2);
    const std::vector<double> r = steptest::storage_of(rows);
    const auto n = static_cast<std::int64_t>(rows.size());
    same_bits_on_every_target("Ewald sum", [&] {
        std::vector<double> gradient(r.size(), 0.0);
        double energy = 0.0;
        Mat3 w_sum{};
        EwaldSum sum;
        sum.ewald_nc(w.box, ConstAtomArray(r.data(), n), AtomArray(gradient.data(), n), energy, w_sum, q);
        return bits_of(energy, gradient, w_sum);
    });
}

// Column c of a phase table holds cos and sin of c 2 pi x / L for every site: coordinates inside
// and far outside the box, at quarter and half turns where the turn changes quadrant, and just
// beside them. The reference reduces the same turn x / L in long double.
TEST(WaterKernels, PhaseTablesHoldTheCosineAndSineOfEveryMultiple) {
    const double length = 27.0;
    const std::vector<double> x = {0.0,          1e-300,   6.75,      13.5,     20.25,   27.0,    -6.75,
                                   -13.5,        3.3,      -0.4,      26.9999,  13.4999, 13.5001, 81.0 + 5.2,
                                   -54.0 - 11.9, 1000.123, -1000.123, 6.750001, 6.749999};
    ReciprocalWork w;
    const auto n = static_cast<std::int64_t>(x.size());
    const std::int64_t stride = (n + 7) / 8 * 8;
    const std::int64_t columns[3] = {13, 1, 1};
    w.fit(stride, columns);
    w.stride = stride;
    for (int a = 0; a < 3; ++a) w.columns[a] = columns[a];
    for (std::int64_t i = 0; i < stride; ++i) {
        const auto at = static_cast<std::size_t>(i);
        w.turns[at] = i < n ? x[at] / length : 0.0;
        w.re(0, 0)[i] = i < n ? 1.0 : 0.0;
        w.im(0, 0)[i] = 0.0;
    }
    phase_columns(w, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const auto turn = static_cast<long double>(w.turns[at]);
        for (std::int64_t c = 0; c < columns[0]; ++c) {
            const long double reduced =
                turn * static_cast<long double>(c) - std::round(turn * static_cast<long double>(c));
            const long double angle = 2.0L * std::numbers::pi_v<long double> * reduced;
            const double tolerance = 2e-15 * static_cast<double>(c + 1);
            EXPECT_NEAR(w.re(0, c)[i], static_cast<double>(std::cos(angle)), tolerance)
                << "x " << x[at] << " column " << c;
            EXPECT_NEAR(w.im(0, c)[i], static_cast<double>(std::sin(angle)), tolerance)
                << "x " << x[at] << " column " << c;
        }
    }
    for (std::int64_t i = n; i < stride; ++i)
        for (std::int64_t c = 0; c < columns[0]; ++c) EXPECT_EQ(w.re(0, c)[i], 0.0) << "padding site " << i;
}

}  // namespace
