// What holds for every mode of the table, checked through the step the driver computes: the same
// positions after other ones give the same bits, the forces are minus the slope of the energy, and
// a molecule moved by a lattice vector changes nothing in the periodic modes. The table below
// holds, per keyword, the -o texts and geometries that exercise the mode, the tolerances, and
// which checks apply; every mode of the driver must have a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extra_text.hpp"
#include "modes.hpp"
#include "pes/ch4h/ch4h_fixture.hpp"
#include "pes/pair/pair_fixture.hpp"
#include "pes/water/water_box.hpp"
#include "pes/zundel/zundel.hpp"
#include "pes/zundel/zundel_test_support.hpp"
#include "runtime/record.hpp"
#include "step_fixture.hpp"

namespace {

using steptest::ModelStep;

// A cell (columns are the lattice vectors) and positions in the driver's storage order.
struct Geometry {
    Mat3 cell;
    std::vector<double> positions;
    bool smooth = true;  // false: two atoms coincide and the energy has a kink; no slope is checked
};

// Forces against central differences of the energy that the same step reports.
struct GradientCheck {
    double step;       // of the central differences, bohr
    double tolerance;  // |force + slope| allowed, relative to 1 + |slope|
    // Storage positions that carry forces; every other force must be exactly zero. Empty: all.
    std::vector<std::size_t> moving = {};
    // Where the mode's forces are themselves central differences of its own energy with this
    // step, they equal -(E(x + step) - E(x - step)) / (2 step) to the bit.
    double own_step = 0;
};

struct ModeCase {
    std::string_view keyword;
    std::vector<std::string_view> options;  // -o texts ("": none); the step checks use the first
    std::vector<Geometry> (*geometries)();  // the step checks use the first
    std::optional<GradientCheck> gradient;  // none: the forces are no gradient
    bool repeatable = true;                 // false: the results are meant to change from step to step
    int molecule = 0;                       // atoms moved together by a lattice vector; 0: not periodic
    void (*files)() = nullptr;              // writes the files that the set-up reads
};

Mat3 open_space() { return steptest::diagonal(50, 50, 50); }

Geometry from_rows(const Mat3& cell, const std::vector<Vec3>& rows, bool smooth = true) {
    return {cell, steptest::storage_of(rows), smooth};
}

Geometry from_system(const pairtest::System& s) { return from_rows(s.cell, s.atoms); }

Geometry from_water(const WaterBox& w) { return {steptest::diagonal(w.box[0], w.box[1], w.box[2]), w.positions}; }

// Each of the given points as a one-atom geometry.
std::vector<Geometry> single_atoms(const std::vector<Vec3>& points) {
    std::vector<Geometry> out;
    for (const Vec3& p : points) out.push_back(from_rows(open_space(), {p}));
    return out;
}

std::vector<Geometry> lj_geometries() {
    // The pair polarizability folds differences on the diagonal box once per axis, so the atoms
    // start inside an orthorhombic cell; the skewed cell exercises the general minimum image.
    return {from_system(pairtest::jittered_lattice(5, 1.25, 0.1, 0.0, 31)),
            from_system(pairtest::sheared(pairtest::jittered_lattice(5, 1.25, 0.1, -2.3, 32), 0.3, -0.2, 0.25))};
}

std::vector<Geometry> sg_geometries() {
    return {from_system(pairtest::sheared(pairtest::jittered_lattice(4, 6.0, 0.5, 0.7, 33), 0.2, 0.1, -0.15)),
            from_system(pairtest::jittered_lattice(4, 6.0, 0.5, -9.0, 34))};
}

std::vector<Geometry> ljpolymer_geometries() {
    // Five beads a row of the lattice: with five monomers a chain, each row is one chain.
    return {from_system(pairtest::sheared(pairtest::jittered_lattice(5, 1.25, 0.1, 0.4, 35), 0.3, -0.2, 0.25)),
            from_system(pairtest::jittered_lattice(5, 1.25, 0.1, -3.1, 36))};
}

std::vector<Geometry> harmonic_geometries() {
    return {from_rows(open_space(), {{0.7, -0.2, 0.4}, {1.1, 0.5, -0.3}}),
            from_rows(open_space(), {{-1.3, 0.8, 0.0}, {0.0, -0.6, 2.1}, {0.4, 0.4, -0.9}, {2.2, -1.7, 0.3}})};
}

std::vector<Geometry> morse_geometries() {
    return single_atoms({{1.0, 0.0, 0.0}, {0.5, -1.2, 0.9}, {2.5, 1.0, -0.7}, {-0.1, 0.05, 0.2}, {4.0, -3.0, 2.0}});
}

std::vector<Geometry> mb_geometries() {
    return single_atoms(
        {{-0.5, 1.4, 0.0}, {0.6, 0.0, 0.3}, {-0.8, 0.6, -0.7}, {0.2, 0.3, 1.1}, {-1.2, 2.0, 0.05}, {1.1, -0.4, -0.2}});
}

std::vector<Geometry> eckart_geometries() {
    return {from_rows(open_space(), {{-0.7, 0.2, -0.1}}), from_rows(open_space(), {{0.3, -0.4, 0.5}, {1.2, 0.7, -0.3}}),
            from_rows(open_space(), {{1.5, 0.0, 0.0}, {-0.2, 0.1, 0.9}, {0.4, -1.1, 0.6}}),
            from_rows(open_space(), {{-2.5, 0.3, 0.2}, {0.0, 0.0, 0.0}})};
}

std::vector<Geometry> doublewell_geometries() {
    return {from_rows(open_space(), {{0.3, -1.7, 2.9}}), from_rows(open_space(), {{2.0, 0.1, -2.5}, {-0.8, 3.1, 1.4}}),
            from_rows(open_space(), {{0.0, 4.0, -4.0}, {1.0, -1.0, 0.5}, {-2.2, 2.2, 0.0}})};
}

// A, B, C (and D for model 2): B at the AB minimum with C far, bent and stretched triples, and A
// on top of B, where a pair distance is 0.
std::vector<Geometry> leps_geometries(bool with_d) {
    const std::vector<std::pair<std::vector<Vec3>, bool>> triples{
        {{{0, 0, 0}, {0.742, 0, 0}, {10, 0, 0}}, true},
        {{{0.1, -0.2, 0.3}, {1.3, 0.4, -0.1}, {2.2, 0.9, 0.5}}, true},
        {{{0, 0, 0}, {1.1, 0.3, 0}, {2.0, -0.4, 0.2}}, true},
        {{{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {1.5, 0.2, 0.1}}, false},
    };
    std::vector<Geometry> out;
    for (auto [atoms, smooth] : triples) {
        if (with_d) atoms.push_back({0.9, -0.7, 1.2});
        out.push_back(from_rows(open_space(), atoms, smooth));
    }
    return out;
}

std::vector<Geometry> zundel_geometries() {
    Geometry near_minimum{open_space(), zundel_test::geometry()};
    Geometry stretched = near_minimum;
    stretched.positions[2] += 0.6;   // the shared proton towards the second oxygen
    stretched.positions[7] -= 0.3;   // the first oxygen away from it
    stretched.positions[19] += 0.4;  // an outer hydrogen bent
    return {near_minimum, stretched};
}

// Smooth synthetic fit coefficients (the real ones are not part of the program): small weights
// on every basis function, pair variables centred and scaled so that all of them vary.
zundel_test::Coefficients synthetic_coefficients(std::size_t n, double phase) {
    zundel_test::Coefficients c(n);
    for (std::size_t k = 0; k < n; ++k) c.weights[k] = 1e-3 * std::sin(0.37 * static_cast<double>(k) + phase);
    for (std::size_t k = 0; k < 49; ++k) {
        c.centre[k] = 0.25 + 0.03 * std::cos(static_cast<double>(k));
        c.width[k] = 0.18;
    }
    return c;
}

void write_zundel_files() {
    zundel_test::write_file(zundel_energy_file,
                            zundel_test::file_text(synthetic_coefficients(energy_coefficient_count, 0.0)));
    zundel_test::write_file(zundel_dipole_file,
                            zundel_test::file_text(synthetic_coefficients(dipole_coefficient_count, 1.0)));
}

std::vector<Geometry> ch4h_geometries() {
    std::vector<Geometry> out;
    for (const ch4h_test::Geometry& g : ch4h_test::term_table())
        out.push_back({open_space(), ch4h_test::to_bohr(g).store});
    return out;
}

// Whole molecules in an orthorhombic box (q-TIP4P/F refuses any other cell): eight near the
// density of the liquid, so that pairs meet within the cut-offs, and a lone one in a small box.
std::vector<Geometry> water_box_geometries() {
    return {from_water(water_grid(2, {12.5, 13.0, 13.5}, 41)), from_water(water_grid(1, {9.0, 10.0, 11.0}, 42, 0.3))};
}

// One molecule; in the second geometry H1 sits an image away, across the cell boundary.
std::vector<Geometry> pswater_geometries() {
    Geometry whole = from_water(water_grid(1, {10.0, 11.0, 12.0}, 43, 0.3));
    Geometry broken = whole;
    broken.positions[1] += 10.0;
    broken.positions[4] -= 11.0;
    return {whole, broken};
}

std::vector<Geometry> scattered_atoms() {
    return {from_rows(open_space(), {{0.3, -1.2, 2.0}, {1.5, 0.4, -0.8}, {-2.1, 0.9, 0.6}})};
}

// One row per mode. The tolerances of the gradient check are in hartree/bohr, relative to
// 1 + |slope|; with a step of 1e-5 the differences of smooth analytic forms agree to 1e-9 or better.
const std::vector<ModeCase>& mode_cases() {
    static const std::vector<ModeCase> cases{
        // Pair sums with analytic forces: up to 1e-8 from the stiff close pairs and bonds. Each
        // pair mode reaches its partners through the cell's minimum image; a molecule is one atom.
        {"lj", {"1,0.01,2.5"}, lj_geometries, GradientCheck{1e-5, 1e-7}, true, 1},
        {"sg", {"8"}, sg_geometries, GradientCheck{1e-5, 1e-7}, true, 1},
        {"ljpolymer", {"5,1,0.3,2.5"}, ljpolymer_geometries, GradientCheck{1e-5, 1e-7}, true, 1},
        // Quadratic or linear in the positions: exact up to rounding. Anchored at the origin.
        {"harm", {"0.3"}, harmonic_geometries, GradientCheck{1e-5, 1e-9}},
        {"harm3d", {"0.3"}, harmonic_geometries, GradientCheck{1e-5, 1e-9}},
        {"linear", {"0.2"}, harmonic_geometries, GradientCheck{1e-5, 1e-9}},
        // Analytic forces of exponentials and a barrier: the truncation error of the step.
        {"morse", {"", "1,0.5,2"}, morse_geometries, GradientCheck{1e-5, 1e-7}},
        // Forces are differences of the surface with step 1e-5, rounded to a few 1e-9 since the
        // energy carries an offset of 153 hartree; the check's step 1e-4 keeps its own rounding
        // apart from theirs.
        {"zundel", {""}, zundel_geometries, GradientCheck{1e-4, 1e-8, {}, 1e-5}, true, 0, write_zundel_files},
        // The Ewald sum pairs an approximate erfc with its exact derivative: the forces miss the
        // slope of the energy by up to about 2e-7 hartree/bohr in these boxes, whatever the step.
        // Periodic through the Ewald sum and the oxygen pairs; a molecule is O, H, H.
        {"qtip4pf", {""}, water_box_geometries, GradientCheck{1e-5, 3e-7}, true, 3},
        // Fields of 1 and 2 V/nm on point charges: the energy is linear in the positions. The
        // model never reads the cell, but every molecule is neutral, so moving one by a lattice
        // vector changes nothing: that holds the site charges and weights to a neutral molecule.
        {"qtip4pf-efield", {"1,-2,0.5"}, water_box_geometries, GradientCheck{1e-5, 1e-9}, true, 3},
        // The surface's analytic gradient, converted with one factor for energy and force. The
        // surface sees the molecule made whole through the cell's minimum image, so even one atom
        // moved by a lattice vector changes nothing (moving all three would not test the image).
        {"pswater", {""}, pswater_geometries, GradientCheck{1e-5, 1e-9}, true, 1},
        // Forces only on x_B and x_C (model 1), x_B and x_D (model 2), from differences of the
        // model's own energy with step 1e-4: a fine step of 1e-6 gives the slope they estimate,
        // to the truncation error of the coarse step (a few 1e-7).
        {"lepsm1", {""}, [] { return leps_geometries(false); }, GradientCheck{1e-6, 1e-6, {1, 2}, 1e-4}},
        {"lepsm2", {""}, [] { return leps_geometries(true); }, GradientCheck{1e-6, 1e-6, {1, 3}, 1e-4}},
        {"eckart", {"", "0.02,0.8,0.015,0.3"}, eckart_geometries, GradientCheck{1e-5, 1e-7}},
        // Forces are differences of the surface with step 1e-5 (rounded to a few 1e-9); the check
        // uses the step 1e-4 as for zundel.
        {"ch4hcbe", {""}, ch4h_geometries, GradientCheck{1e-4, 2e-8, {}, 1e-5}},
        // Energies of order 100 with the scale 1: truncation error up to about 1e-8.
        {"MB", {"", "1.0"}, mb_geometries, GradientCheck{1e-5, 1e-7}},
        {"doublewell", {""}, doublewell_geometries, GradientCheck{1e-5, 1e-7}},
        {"doublewell_1D", {""}, doublewell_geometries, GradientCheck{1e-5, 1e-7}},
        // No energy and no forces: the check holds with zeros. The dipole model sums the
        // molecules' images over the cell; a molecule is O, H, H.
        {"water_dip_pol", {""}, water_box_geometries, GradientCheck{1e-5, 0.0}, true, 3},
        {"gas", {""}, scattered_atoms, GradientCheck{1e-5, 0.0}},
        // Random numbers by design: neither a gradient nor the same bits twice.
        {"dummy", {""}, scattered_atoms, std::nullopt, false},
    };
    return cases;
}

const ModeCase& case_of(std::string_view keyword) {
    for (const ModeCase& c : mode_cases())
        if (c.keyword == keyword) return c;
    throw std::runtime_error("no row for mode " + std::string(keyword));
}

// The keywords of the modes that a check applies to, in the order of the table of modes.
std::vector<std::string> modes_where(bool (*applies)(const ModeCase&)) {
    std::vector<std::string> out;
    for (const ModeRow& row : mode_table())
        for (const ModeCase& c : mode_cases())
            if (c.keyword == row.keyword && applies(c)) out.emplace_back(row.keyword);
    return out;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

std::unique_ptr<ModelStep> step_for(const ModeCase& c, std::string_view options) {
    testing::internal::CaptureStdout();  // the CH4 + H surface prints its banner at set-up
    std::unique_ptr<ModelStep> m;
    if (c.files) {
        zundel_test::ScratchDirectory directory;
        c.files();
        m = std::make_unique<ModelStep>(c.keyword, options);
    } else {
        m = std::make_unique<ModelStep>(c.keyword, options);
    }
    testing::internal::GetCapturedStdout();
    return m;
}

// Every number a step leaves for the reply, labelled: energy, forces, virial, and all the extra
// values (those the mode's text leaves out included, since the driver clears them all).
struct Value {
    std::string_view what;
    std::size_t index;
    double value;
};

std::vector<Value> results(const ModelStep& m) {
    std::vector<Value> out{{"energy", 0, m.energy()}};
    auto add = [&out](std::string_view what, std::span<const double> values) {
        for (std::size_t k = 0; k < values.size(); ++k) out.push_back({what, k, values[k]});
    };
    auto add_matrix = [&add](std::string_view what, const Mat3& matrix) {
        for (const auto& row : matrix) add(what, row);
    };
    const ExtraValues& x = m.extra();
    add("force", m.forces());
    add_matrix("virial", m.virial());
    add("dipole", x.dipole);
    add("dipole derivative", x.dipole_derivative);
    add_matrix("polarizability", x.polarizability);
    add("pair polarizability", std::span<const double>(&x.pair_polarizability, 1));
    add("polarizability derivative", x.polarizability_derivative);
    add("friction", x.friction);
    return out;
}

// The values of `after` that differ from those of `before`: in any bit (relative 0), or by more
// than `relative` times the largest value of their kind. Empty when none does; else their count
// and the first of them.
std::string differences(const std::vector<Value>& before, const std::vector<Value>& after, double relative) {
    if (before.size() != after.size()) return "a different number of values";
    std::size_t count = 0;
    std::string first;
    for (std::size_t k = 0; k < before.size(); ++k) {
        const double a = before[k].value, b = after[k].value;
        bool same = std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
        if (relative > 0) {
            double largest = 0.0;
            for (const Value& v : before)
                if (v.what == before[k].what) largest = std::max(largest, std::abs(v.value));
            same = std::abs(b - a) <= relative * largest;
        }
        if (same) continue;
        if (count++ == 0)
            first = std::string(before[k].what) + " " + std::to_string(before[k].index) + ": " + rt::g17(a) + " then " +
                    rt::g17(b);
    }
    return count == 0 ? "" : std::to_string(count) + " values differ, the first " + first;
}

// The same geometry with every coordinate moved a little (up to 0.15 bohr) and the cell
// stretched by 2%: the pair modes rebuild their neighbour lists on the way there or back, and
// what the water models derive from the cell changes.
Geometry elsewhere(const Geometry& g) {
    Geometry out = g;
    for (std::size_t k = 0; k < out.positions.size(); ++k) out.positions[k] += 0.15 * std::sin(1.7 * k + 0.3);
    for (auto& row : out.cell)
        for (double& v : row) v *= 1.02;
    return out;
}

class SameStepAfterAnother : public testing::TestWithParam<std::string> {};

// A, then B, then A again through one model, as the driver would: the second A gives the bits of
// the first, the extra text included. Whatever a model keeps from step to step (work arrays,
// neighbour lists, tables of the cell) must not reach its results.
TEST_P(SameStepAfterAnother, GivesTheSameBits) {
    const ModeCase& c = case_of(GetParam());
    const Geometry a = c.geometries().front();
    const Geometry b = elsewhere(a);
    const auto m = step_for(c, c.options.front());
    m->compute(a.cell, a.positions);
    const std::vector<Value> first = results(*m);
    const std::string first_text = build_extra(m->state());
    m->compute(b.cell, b.positions);
    m->compute(a.cell, a.positions);
    EXPECT_EQ(differences(first, results(*m), 0.0), "");
    EXPECT_EQ(build_extra(m->state()), first_text);
    // A mode without extra values sends a single blank.
    if (find_mode(c.keyword)->extra == ExtraShape::blank) {
        EXPECT_EQ(first_text, " ");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SameStepAfterAnother,
                         testing::ValuesIn(modes_where([](const ModeCase& c) { return c.repeatable; })), test_name);

class ForcesOfEveryMode : public testing::TestWithParam<std::string> {};

// Every force is minus the central difference of the energy that the same step reports, for every
// -o text and geometry of the row. A mode that gives forces on some coordinates only gives exactly
// zero on the others; a mode whose forces are differences of its own energy matches that rule to
// the bit.
TEST_P(ForcesOfEveryMode, AreMinusTheSlopeOfTheEnergy) {
    const ModeCase& c = case_of(GetParam());
    const GradientCheck& check = *c.gradient;
    const std::vector<Geometry> geometries = c.geometries();
    for (std::string_view options : c.options) {
        std::unique_ptr<ModelStep> m;
        for (std::size_t g = 0; g < geometries.size(); ++g) {
            SCOPED_TRACE("-o \"" + std::string(options) + "\", geometry " + std::to_string(g));
            const Geometry& geometry = geometries[g];
            // One model while the atom count stays, as in one run of the driver.
            if (!m || m->forces().size() != geometry.positions.size()) m = step_for(c, options);
            m->compute(geometry.cell, geometry.positions);
            const std::vector<double> forces(m->forces().begin(), m->forces().end());
            ASSERT_TRUE(std::isfinite(m->energy()));
            auto energy_at = [&](std::size_t k, double shift) {
                std::vector<double> moved = geometry.positions;
                moved[k] += shift;
                return m->compute(geometry.cell, moved).energy();
            };
            for (std::size_t k = 0; k < forces.size(); ++k) {
                const bool moving = check.moving.empty() ||
                                    std::find(check.moving.begin(), check.moving.end(), k) != check.moving.end();
                if (!moving) {
                    EXPECT_EQ(forces[k], 0.0) << "storage value " << k;
                    continue;
                }
                if (check.own_step > 0) {
                    const double own =
                        -(energy_at(k, check.own_step) - energy_at(k, -check.own_step)) / (2 * check.own_step);
                    EXPECT_EQ(forces[k], own) << "storage value " << k;
                }
                if (!geometry.smooth) continue;
                const double slope = (energy_at(k, check.step) - energy_at(k, -check.step)) / (2 * check.step);
                EXPECT_NEAR(forces[k], -slope, check.tolerance * (1 + std::abs(slope))) << "storage value " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ForcesOfEveryMode,
                         testing::ValuesIn(modes_where([](const ModeCase& c) { return c.gradient.has_value(); })),
                         test_name);

// The geometry with one molecule (atoms molecule * size to molecule * size + size - 1) moved by a
// lattice vector: along each lattice vector, one cell towards the other half of the cell from the
// molecule's first atom, so that no difference grows beyond one and a half cells (the pair
// polarizability folds a difference by one box length at most).
Geometry with_molecule_moved(const Geometry& g, std::int64_t molecule, std::int64_t size) {
    Geometry out = g;
    const auto nat = static_cast<std::int64_t>(g.positions.size() / 3);
    const Mat3 inverse = steptest::inverse(g.cell);
    AtomArray atoms(out.positions.data(), nat);
    const std::int64_t anchor = molecule * size;
    Vec3 shift{};
    for (int a = 0; a < 3; ++a) {
        const double fraction =
            inverse[a][0] * atoms(anchor, 0) + inverse[a][1] * atoms(anchor, 1) + inverse[a][2] * atoms(anchor, 2);
        const double cells = fraction >= 0.5 ? -1.0 : 1.0;
        for (int k = 0; k < 3; ++k) shift[k] += cells * g.cell[k][a];
    }
    for (std::int64_t i = anchor; i < anchor + size; ++i)
        for (int k = 0; k < 3; ++k) atoms(i, k) += shift[k];
    return out;
}

class PeriodicModes : public testing::TestWithParam<std::string> {};

// The first and the last molecule each moved by a lattice vector: energy, forces, virial and the
// extra values stay what they were, up to rounding (within 1e-10 of the largest value of each kind).
TEST_P(PeriodicModes, MoleculeMovedByALatticeVectorChangesNothing) {
    const ModeCase& c = case_of(GetParam());
    const Geometry g = c.geometries().front();
    const auto nat = static_cast<std::int64_t>(g.positions.size() / 3);
    const std::int64_t molecules = nat / c.molecule;
    Geometry moved = with_molecule_moved(g, 0, c.molecule);
    if (molecules > 1) moved = with_molecule_moved(moved, molecules - 1, c.molecule);
    const std::vector<Value> before = results(step_for(c, c.options.front())->compute(g.cell, g.positions));
    const std::vector<Value> after = results(step_for(c, c.options.front())->compute(moved.cell, moved.positions));
    EXPECT_EQ(differences(before, after, 1e-10), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, PeriodicModes,
                         testing::ValuesIn(modes_where([](const ModeCase& c) { return c.molecule > 0; })), test_name);

// A new mode must be added to the table above; a row of a mode that no longer exists is an error.
TEST(ModeCases, OneRowForEveryMode) {
    for (const ModeRow& row : mode_table()) {
        int rows = 0;
        for (const ModeCase& c : mode_cases()) rows += c.keyword == row.keyword ? 1 : 0;
        EXPECT_EQ(rows, 1) << row.keyword;
    }
    for (const ModeCase& c : mode_cases()) EXPECT_NE(find_mode(c.keyword), nullptr) << c.keyword;
}

}  // namespace
