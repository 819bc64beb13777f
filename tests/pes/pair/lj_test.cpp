#include "pes/pair/lj.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pair_fixture.hpp"
#include "pes/pair/pair_sum.hpp"

namespace {

using namespace pairtest;

TEST(LennardJones, ClosedFormCases) {
    struct Case {
        const char* name;
        double sigma, epsilon, cutoff, box;
        std::vector<Vec3> atoms;
        double pair_energy;     // of the one pair, if inside the cut-off
        double force_on_first;  // along the pair axis from the second atom to the first
    };
    const double rmin = std::pow(2.0, 1.0 / 6.0);
    const Case cases[] = {
        {"dimer at the minimum", 1.0, 1.0, 2.5, 12.0, {{1, 1, 1}, {1 + rmin, 1, 1}}, -1.0, 0.0},
        {"dimer at the minimum, other units and axis",
         3.4,
         0.01,
         8.5,
         40.0,
         {{0, 5, 0}, {0, 5, -3.4 * rmin}},
         -0.01,
         0.0},
        {"dimer at sigma", 2.0, 0.5, 5.0, 30.0, {{0, 0, 0}, {0, 2.0, 0}}, 0.0, 24 * 0.5 / 2.0},
        {"one atom: only the tail", 1.0, 1.0, 2.5, 10.0, {{3, 4, 5}}, 0.0, 0.0},
        {"pair exactly at the cut-off: excluded", 1.0, 1.0, 2.5, 10.0, {{0, 0, 0}, {2.5, 0, 0}}, 0.0, 0.0},
        {"pair at the cut-off through the boundary", 1.0, 1.0, 2.5, 10.0, {{0, 0, 0}, {0, 7.5, 0}}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const System sys{diagonal(c.box, c.box, c.box), c.atoms};
        const Result r = first_step("lj", parameters({c.sigma, c.epsilon, c.cutoff}), sys);
        const Tail tail =
            lj_tail(c.cutoff, c.sigma, c.epsilon, static_cast<double>(c.atoms.size()), std::pow(c.box, 3));
        EXPECT_NEAR(r.energy, c.pair_energy + tail.energy, 1e-13 * c.epsilon);
        if (c.atoms.size() == 2) {
            Vec3 axis{};
            for (int k = 0; k < 3; ++k) axis[k] = (c.atoms[0][k] - c.atoms[1][k]);
            const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(r.forces[0][k], c.force_on_first * axis[k] / len, 1e-12 * c.epsilon / c.sigma);
                EXPECT_EQ(r.forces[1][k], -r.forces[0][k]);
            }
        } else {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(r.forces[0][k], 0.0);
        }
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                if (a == b) {
                    const double extent = std::fabs(c.atoms[0][a] - c.atoms[1 % c.atoms.size()][a]);
                    EXPECT_NEAR(r.virial[a][b] - tail.virial, c.force_on_first * extent, 1e-12 * c.epsilon);
                } else if (a > b) {
                    EXPECT_EQ(r.virial[a][b], 0.0);
                }
            }
    }
}

// The vectorised kernel gives what the pair-by-pair walk gives, to the rounding of its other order
// of summation and of its 1 / r^2 arithmetic. Positions so far out that the fractional coordinates
// leave the range of the vectorised rounding take the pair-by-pair path, bit for bit.
TEST(LennardJones, VectorisedKernelAgreesWithThePairByPairSum) {
    const LjParameters lj{.sigma = 1.0, .epsilon = 1.0};
    const double cutoff = 2.5;
    const System cases[] = {
        jittered_lattice(6, 1.1, 0.1, 0.0, 11),
        jittered_lattice(7, 1.05, 0.15, -2.3, 12),
        sheared(jittered_lattice(6, 1.1, 0.1, 0.4, 13), 0.4, 0.1, -0.3),
        [] {
            System s = jittered_lattice(6, 1.1, 0.1, 0.0, 14);
            for (auto& r : s.atoms) r[1] += 3e16 * s.cell[1][1];  // about 3e16 cells away
            return s;
        }(),
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const System& sys = cases[c];
        SCOPED_TRACE(c);
        const Result fast = first_step("lj", parameters({lj.sigma, lj.epsilon, cutoff}), sys);
        ReferenceStep reference(sys, cutoff);
        add_listed_pairs(reference.step(), [&](double r) { return lj_functions(lj, r); });
        lj_longrange(lj, reference.step()).add_to(reference.step());
        const Result plain = reference.result();
        expect_near_results(fast, plain, lj.epsilon);
        if (c == std::size(cases) - 1) {  // far out: the pair-by-pair walk itself
            EXPECT_EQ(fast.energy, plain.energy);
            EXPECT_EQ(fast.forces, plain.forces);
            EXPECT_EQ(fast.virial, plain.virial);
        }
        EXPECT_NE(fast.forces[0][0], 0.0);  // pairs were found
    }
}

}  // namespace
