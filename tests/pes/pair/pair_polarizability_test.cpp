// The pair polarizability of mode lj: closed-form two-atom cases, the derivative against central
// differences, copies of the atoms far beyond the box, and separations at the ends of the range
// of the vector kernel's inverse powers.
#include "pes/pair/pair_polarizability.hpp"

#include <gtest/gtest.h>

#include <hwy/targets.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pair_fixture.hpp"

namespace {

using namespace pairtest;

struct Polarizability {
    double value;
    std::vector<double> derivative;
};

// The pair polarizability that mode lj reports for the system (its pair potential with sigma 1,
// epsilon 1 and cut-off 2.5 on the side).
Polarizability polarizability_of(const System& s) {
    const Result r = first_step("lj", "1,1,2.5", s);
    return {r.polarizability, r.polarizability_derivative};
}

TEST(PairPolarizability, TwoAtomCases) {
    const double k2 = 2.67234 * 2.67234, L = 10.0;
    struct Case {
        const char* name;
        Vec3 second;       // the first atom sits at (1, 1, 1)
        double value;      // expected polarizability
        double sign = -1;  // of the second atom's derivative relative to the first's
    };
    const Case cases[] = {
        {"along z", {1, 1, 3}, 4 * k2 / 8.0},
        {"along x", {3, 1, 1}, -2 * k2 / 8.0},
        {"x difference 0.7 L folds to -0.3 L", {1 + 0.7 * L, 1, 1}, -2 * k2 / 27.0},
        {"x difference -0.7 L", {1 - 0.7 * L, 1, 1}, -2 * k2 / 27.0},
        {"z difference 0.7 L plus five box lengths", {1, 1, 1 + 5.7 * L}, 4 * k2 / 27.0},
        {"z difference far below", {1, 1, 1 - 40.3 * L}, 4 * k2 / 27.0},
        // Both orders fold to +L/2, so both atoms see the same pair vector.
        {"exactly half a box along y", {1, 1 + 0.5 * L, 1}, -2 * k2 / 125.0, +1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Polarizability p = polarizability_of(System{diagonal(L, L, L), {{1, 1, 1}, c.second}});
        EXPECT_NEAR(p.value, c.value, 1e-9 * std::fabs(c.value));
        ASSERT_EQ(p.derivative.size(), 6u);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(p.derivative[2 * k + 1], c.sign * p.derivative[2 * k], 1e-12);
        EXPECT_GT(std::fabs(p.derivative[0]) + std::fabs(p.derivative[2]) + std::fabs(p.derivative[4]), 1e-4);
    }
}

TEST(PairPolarizability, DerivativeIsTheGradientAndFarCopiesAgree) {
    const System near = jittered_lattice(3, 2.5, 0.4, 0.6, 21);  // cell of side 7.5, atoms inside
    const Polarizability p = polarizability_of(near);
    const double h = 1e-6;
    for (std::size_t i = 0; i < near.atoms.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            System plus = near, minus = near;
            plus.atoms[i][k] += h;
            minus.atoms[i][k] -= h;
            const double cd = (polarizability_of(plus).value - polarizability_of(minus).value) / (2 * h);
            EXPECT_NEAR(p.derivative[i + static_cast<std::size_t>(k) * near.atoms.size()], cd,
                        1e-5 * (1 + std::fabs(cd)));
        }
    // Positions on a grid of eighths in a box of side 8, then some atoms moved by whole box lengths
    // (exact in floating point): the far fold gives the same values as the near one, bit for bit.
    System grid{diagonal(8, 8, 8), {}};
    std::mt19937_64 gen(3);
    std::uniform_int_distribution<int> eighth(0, 63);
    for (int i = 0; i < 40; ++i) grid.atoms.push_back({eighth(gen) / 8.0, eighth(gen) / 8.0, eighth(gen) / 8.0});
    grid.atoms[1] = grid.atoms[0];
    grid.atoms[1][0] += 4.0;  // exactly half a box
    System far = grid;
    for (std::size_t i = 0; i < far.atoms.size(); i += 3) {
        far.atoms[i][0] += 8.0 * 7;
        far.atoms[i][2] -= 8.0 * 3;
    }
    const Polarizability a = polarizability_of(grid), b = polarizability_of(far);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.derivative, b.derivative);
}

// The kernel's door and the plain loop over the ordered pairs, on every SIMD target: pairs far
// below and above the range of the fast inverse powers (which take the plain terms, lane by lane,
// with their partners in the other lanes of a block unharmed), boxes up to the longest side the
// kernel takes and beyond it. Every target gives the same bits; those agree with the plain loop
// to rounding, coincident atoms giving not-a-number in the same places.
TEST(PairPolarizability, KernelAgreesWithThePlainLoopAcrossTheRange) {
    auto near_pairs = [](double r) {
        System s = jittered_lattice(3, 1.7, 0.3, 0.0, 7);  // 27 atoms: blocks of 8 with a masked end
        // On the x axis, so that the tiny offsets are not lost to the coordinates' rounding.
        const std::size_t first[] = {3, 12, 20};
        for (std::size_t k = 0; k < 3; ++k) {
            s.atoms[first[k]] = {0.5 + 1.5 * static_cast<double>(k), 0.0, 0.0};
            s.atoms[first[k] + 1] = {0.5 + 1.5 * static_cast<double>(k), 0.6 * r, 0.8 * r};
        }
        return s;
    };
    auto wide = [](double side) {
        System s = jittered_lattice(3, side / 3, 0.1 * side, 0.05 * side, 8);
        s.atoms[5] = s.atoms[4];
        s.atoms[5][2] += 0.5 * side;  // exactly half the box along z
        return s;
    };
    const std::pair<const char*, System> cases[] = {
        {"separations of 1e-40", near_pairs(1e-40)},
        {"just below the fast range", near_pairs(0x1p-120 * 0.99)},
        {"just within the fast range", near_pairs(0x1p-120 * 1.01)},
        {"coincident atoms", near_pairs(0.0)},
        {"box of side 1e30", wide(1e30)},
        {"box of the longest side", wide(0x1p119)},
        {"box beyond the longest side", wide(1e40)},
    };
    for (const auto& [name, s] : cases) {
        SCOPED_TRACE(name);
        const std::vector<double> store = store_of(s.atoms);
        const ConstAtomArray atoms(store.data(), std::ssize(s.atoms));
        double reference = 0;
        std::vector<double> reference_derivative(store.size());
        pair_polarizability_reference(atoms, s.cell, reference, reference_derivative);
        const bool coincident = std::isnan(reference);
        double scale = coincident ? 0.0 : std::fabs(reference);
        for (double g : reference_derivative) scale = std::isnan(g) ? scale : std::max(scale, std::fabs(g));
        ASSERT_TRUE(std::isfinite(scale) && (coincident || scale > 0));

        std::vector<std::pair<double, std::vector<double>>> by_target;
        for (std::int64_t rest = hwy::SupportedTargets(); rest != 0; rest &= rest - 1) {
            hwy::SetSupportedTargetsForTest(rest & -rest);
            PairPolarizability model;
            double value = 0;
            std::vector<double> derivative(store.size());
            model.add(atoms, s.cell, value, derivative);
            by_target.emplace_back(value, derivative);
        }
        hwy::SetSupportedTargetsForTest(0);
        for (const auto& [value, derivative] : by_target) {
            EXPECT_EQ(std::isnan(value), coincident);
            if (!coincident) {
                EXPECT_NEAR(value, reference, 1e-13 * scale);
            }
            for (std::size_t k = 0; k < derivative.size(); ++k) {
                ASSERT_EQ(std::isnan(derivative[k]), std::isnan(reference_derivative[k])) << k;
                if (!std::isnan(derivative[k])) {
                    ASSERT_NEAR(derivative[k], reference_derivative[k], 1e-13 * scale) << k;
                }
            }
            // The same bits on every target (not-a-number compared by its bits as well).
            EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(by_target[0].first));
            for (std::size_t k = 0; k < derivative.size(); ++k)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(derivative[k]),
                          std::bit_cast<std::uint64_t>(by_target[0].second[k]));
        }
    }
}

}  // namespace
