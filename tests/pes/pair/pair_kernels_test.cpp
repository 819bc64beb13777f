// The vector kernels of the pair modes on every SIMD target the machine supports: each target
// gives the same bits, and those are the bits of the plain reference loops (sg's list walk, the
// bonds and the list build) or agree with the reference to rounding (the Lennard-Jones sum and the
// pair polarizability, whose sums are kept in 8 partial sums).
#include <gtest/gtest.h>

#include <hwy/targets.h>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pair_fixture.hpp"
#include "pes/pair/lj.hpp"
#include "pes/pair/ljpolymer.hpp"
#include "pes/pair/neighbour_list.hpp"
#include "pes/pair/pair_polarizability.hpp"
#include "pes/pair/pair_sum.hpp"
#include "pes/pair/sg.hpp"

namespace {

using namespace pairtest;

// Runs f(name) once on each target of the CPU, then returns to the best.
template <typename F>
void on_every_target(F&& f) {
    const std::int64_t supported = hwy::SupportedTargets();
    for (std::int64_t rest = supported; rest != 0; rest &= rest - 1) {
        const std::int64_t target = rest & -rest;
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        f();
    }
    hwy::SetSupportedTargetsForTest(0);
}

// A step's results with the list the driver built for it.
struct Everything {
    Result result;
    std::vector<std::int64_t> index;
    std::vector<std::int32_t> neighbours;
    bool operator==(const Everything&) const = default;
};

// Systems of a few hundred atoms: every row of the list has several vectors of partners and a
// partial one, and the queue fills more than once in the larger ones.
std::vector<std::pair<std::string, System>> systems(double spacing) {
    return {
        {"cubic", jittered_lattice(7, spacing, 0.1 * spacing, 0.0, 11)},
        {"shifted across the boundary", jittered_lattice(6, spacing, 0.12 * spacing, -2.3 * spacing, 12)},
        {"skewed", sheared(jittered_lattice(7, spacing, 0.1 * spacing, 0.4 * spacing, 13), 0.3, 0.1, -0.2)},
        {"lattice of a power-of-two spacing: vectors of exactly half the box",
         jittered_lattice(8, std::exp2(std::round(std::log2(spacing))), 0.0, 0.0, 15)},
        {"atoms many cells away",
         [&] {
             System s = jittered_lattice(6, spacing, 0.1 * spacing, 0.0, 14);
             for (std::size_t i = 0; i < s.atoms.size(); i += 3) s.atoms[i][1] += 40 * s.cell[1][1];
             return s;
         }()},
    };
}

TEST(PairKernels, EveryTargetGivesTheSameBitsAndThoseOfThePlainLoops) {
    const LjParameters lj{.sigma = 1.0, .epsilon = 0.7};
    const double lj_cut = 2.5, sg_cut = 14.0;
    const PolymerChains chains{.n_monomer = 7,  // bonds stretched and compressed by the jitter
                               .spring = {.rest_length = lj.sigma, .k_spring = 57.14643787085518 * lj.epsilon}};
    const auto lj_plain = [=](Step& s) {
        add_listed_pairs(s, [&](double r) { return lj_functions(lj, r); });
        lj_longrange(lj, s).add_to(s);
    };
    struct Mode {
        std::string keyword, parameters;
        std::function<void(Step&)> plain;
        double cutoff, spacing;
        bool exact;  // the sums of the plain loops bit for bit, or to rounding
    };
    const Mode modes[] = {
        {"lj", parameters({lj.sigma, lj.epsilon, lj_cut}), lj_plain, lj_cut, 1.1, false},
        {"sg", parameters({sg_cut}),
         [](Step& s) {
             add_listed_pairs(s, sg_functions);
             sg_longrange(s).add_to(s);
         },
         sg_cut, 6.0, true},
        {"ljpolymer", parameters({7, lj.sigma, lj.epsilon, lj_cut}),
         [=](Step& s) {
             add_harmonic_bonds_reference(chains, s);
             lj_plain(s);
         },
         lj_cut, 1.1, false},
    };
    for (const auto& m : modes) {
        for (const auto& [name, s] : systems(m.spacing)) {
            SCOPED_TRACE(m.keyword + ", " + name);
            ReferenceStep reference(s, m.cutoff);
            m.plain(reference.step());
            const Result plain = reference.result();
            ASSERT_NE(plain.forces[0][0], 0.0);  // pairs were found
            Everything first;
            bool have_first = false;
            on_every_target([&, &s = s] {
                steptest::ModelStep step(m.keyword, m.parameters);
                step.compute(s.cell, s.atoms);
                const NeighbourLists& lists = step.state().lists;
                const Everything e{result_of(step), lists.index_list, lists.neighbour_list};
                if (m.exact) {
                    EXPECT_EQ(e.result.energy, plain.energy);
                    EXPECT_EQ(e.result.forces, plain.forces);
                    EXPECT_EQ(e.result.virial, plain.virial);
                } else {
                    expect_near_results(e.result, plain, lj.epsilon);
                }
                if (!have_first) {
                    first = e;
                    have_first = true;
                    // The binned build's list is the list of testing every pair.
                    const std::vector<double> store = store_of(s.atoms);
                    std::vector<std::int64_t> index(s.atoms.size());
                    std::vector<std::int32_t> neighbours;
                    nearest_neighbours_all_pairs(lists.list_radius, ConstAtomArray(store.data(), std::ssize(s.atoms)),
                                                 s.cell, inverse(s.cell), index, neighbours);
                    EXPECT_EQ(e.index, index);
                    EXPECT_EQ(e.neighbours, neighbours);
                }
                EXPECT_TRUE(e == first);
            });
        }
    }
}

// The polarizability of mode lj (its pair potential with sigma 1, epsilon 1 and cut-off 2.5 on
// the side), or that of the plain loop over every ordered pair.
Result polarizability_of(const System& s, bool reference) {
    if (!reference) return first_step("lj", "1,1,2.5", s);
    Result r;
    const std::vector<double> store = store_of(s.atoms);
    r.polarizability_derivative.resize(store.size());
    pair_polarizability_reference(ConstAtomArray(store.data(), std::ssize(s.atoms)), s.cell, r.polarizability,
                                  r.polarizability_derivative);
    return r;
}

// The pair term's magnitudes summed over the ordered pairs, and each atom's derivative terms':
// the scale of the rounding of sums whose terms cancel in a near-isotropic fluid.
void magnitudes(const System& s, double& value, std::vector<double>& derivative) {
    const std::size_t nat = s.atoms.size();
    value = 0;
    derivative.assign(3 * nat, 0.0);
    for (std::size_t i = 0; i < nat; ++i)
        for (std::size_t j = 0; j < nat; ++j) {
            if (i == j) continue;
            double d[3];
            for (std::size_t a = 0; a < 3; ++a)
                d[a] = fold_into_half_open(s.atoms[i][a] - s.atoms[j][a], s.cell[a][a], 0.5 * s.cell[a][a]);
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2], r = std::sqrt(r2);
            // |3 z^2 - r^2| / r^5 <= 2 / r^3; each derivative term is at most 5 / r^4.
            value += 2.67234 * 2.67234 * 2.0 / (r2 * r);
            for (std::size_t a = 0; a < 3; ++a) derivative[i + a * nat] += 42.848406453600006 * 5.0 / (r2 * r2);
        }
}

TEST(PairKernels, PolarizabilityOnHalfThePairsAgreesWithEveryOrderedPair) {
    // Positions on a grid of quarters in a box of side 6, so that many pair vectors are exactly
    // +-L/2 along one axis or more (both orders then fold to +L/2 and the partner's derivative
    // term keeps its sign), plus jittered lattices and copies many boxes away.
    // The first three atoms differ by (3, -3, 0), (-3, 3, 3) and (-6, 6, 3): both orders of each
    // fold to +3 along the axes where they are +-3. No two atoms share a place in the box.
    System grid{diagonal(6, 6, 6), {{1.25, 2.5, 0.5}, {4.25, -0.5, 0.5}, {-1.75, 5.5, 3.5}}};
    std::mt19937_64 gen(5);
    std::uniform_int_distribution<int> quarter(0, 23);
    auto place = [](const Vec3& r) {
        return Vec3{std::fmod(r[0] + 6, 6), std::fmod(r[1] + 6, 6), std::fmod(r[2] + 6, 6)};
    };
    while (grid.atoms.size() < 150) {
        const Vec3 r{quarter(gen) / 4.0, quarter(gen) / 4.0, quarter(gen) / 4.0};
        bool taken = false;
        for (const auto& q : grid.atoms) taken = taken || place(q) == r;
        if (!taken) grid.atoms.push_back(r);
    }
    System far = grid;
    for (std::size_t i = 0; i < far.atoms.size(); i += 4) far.atoms[i][0] += 6.0 * 9;
    const std::pair<const char*, System> cases[] = {
        {"grid with vectors at exactly half the box", grid},
        {"the same grid, some atoms nine boxes away", far},
        {"jittered lattice", jittered_lattice(6, 1.1, 0.1, 0.3, 21)},
        {"jittered lattice in a box of unequal sides",
         [] {
             System s = jittered_lattice(5, 1.2, 0.15, 0.0, 22);
             for (auto& r : s.atoms) r[2] *= 1.3;
             s.cell[2][2] *= 1.3;
             return s;
         }()},
    };
    for (const auto& [name, s] : cases) {
        SCOPED_TRACE(name);
        const Result reference = polarizability_of(s, true);
        double value_scale;
        std::vector<double> derivative_scale;
        magnitudes(s, value_scale, derivative_scale);
        Result first;
        bool have_first = false;
        on_every_target([&, &s = s] {
            const Result p = polarizability_of(s, false);
            EXPECT_NEAR(p.polarizability, reference.polarizability, 1e-14 * value_scale);
            ASSERT_EQ(p.polarizability_derivative.size(), reference.polarizability_derivative.size());
            for (std::size_t k = 0; k < p.polarizability_derivative.size(); ++k)
                ASSERT_NEAR(p.polarizability_derivative[k], reference.polarizability_derivative[k],
                            1e-14 * derivative_scale[k])
                    << k;
            if (!have_first) {
                first = p;
                have_first = true;
            }
            EXPECT_EQ(p.polarizability, first.polarizability);
            EXPECT_EQ(p.polarizability_derivative, first.polarizability_derivative);
        });
    }
    // Positions on the grid moved by whole box lengths (exact) fold to the same vectors: the same bits.
    const Result near = polarizability_of(grid, false), moved = polarizability_of(far, false);
    EXPECT_EQ(near.polarizability, moved.polarizability);
    EXPECT_EQ(near.polarizability_derivative, moved.polarizability_derivative);
}

}  // namespace
