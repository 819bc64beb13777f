// The water dipole and polarizability model: the molecular-frame polynomial and its rotation,
// the site charges and their derivatives, and the Ewald-summed dipole-induced-dipole correction
// against closed forms (a dimer, a cubic lattice) and against itself under symmetry operations.
#include "pes/water/h2o_dip_pol.hpp"

#include <gtest/gtest.h>
#include <hwy/highway.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dipole_schedule.hpp"
#include "pes/water/h2o_dip_pol_kernels.hpp"
#include "run_end.hpp"
#include "runtime/record.hpp"
#include "step_fixture.hpp"
#include "water_geometry.hpp"

namespace {

using water::Molecule;

Mat3 product(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

Mat3 transpose(const Mat3& a) {
    Mat3 t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i][j] = a[j][i];
    return t;
}

double max_difference(const Mat3& a, const Mat3& b) {
    double d = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) d = std::max(d, std::fabs(a[i][j] - b[i][j]));
    return d;
}

double max_difference(const Vec3& a, const Vec3& b) {
    double d = 0;
    for (int i = 0; i < 3; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// Laboratory-frame polarizability of one molecule.
Mat3 lab_alpha(const Molecule& m) {
    Mat3 a = molecular_polarizability(m.o, m.h1, m.h2);
    rotate_alpha(a, {m.o, m.h1, m.h2});
    return a;
}

struct Result {
    Vec3 dipole{};
    std::vector<double> derivative;
    Mat3 polarizability{};
    // Sum of the molecular polarizabilities minus the total: the dipole-induced-dipole correction.
    Mat3 correction{};
};

// The -o values of mode water_dip_pol whose steps all evaluate, with the dipole derivative (the
// defaults: a long equilibrium phase) or without it (segments that restart at every step).
std::string_view schedule(bool with_derivative) { return with_derivative ? "" : "1,1,1,-1,-1"; }

// One step of mode water_dip_pol for these molecules.
Result evaluate(const Mat3& cell, const std::vector<Molecule>& molecules, bool with_derivative = true) {
    steptest::ModelStep step("water_dip_pol", schedule(with_derivative));
    step.compute(cell, water::inverse(cell), water::columns(molecules));
    Result r{step.extra().dipole, step.extra().dipole_derivative, step.extra().polarizability, {}};
    for (const Molecule& m : molecules) {
        const Mat3 a = lab_alpha(m);
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) r.correction[p][q] += a[p][q];
    }
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) r.correction[p][q] -= r.polarizability[p][q];
    return r;
}

constexpr double to_bohr3 = 6.748376012323316;
constexpr Vec3 reference_diagonal = {1.480429531227656, 1.4271063864439402, 1.3824472415880016};

TEST(MolecularFrame, ReferenceGeometryGivesTheConstantTerms) {
    const Molecule m = water::make({0.3, -0.2, 0.1});
    const Mat3 a = molecular_polarizability(m.o, m.h1, m.h2);
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(a[p][p], to_bohr3 * reference_diagonal[p], 1e-12) << p;
    EXPECT_NEAR(a[0][1], 0.0, 1e-14);
    EXPECT_EQ(a[0][1], a[1][0]);
    EXPECT_EQ(a[0][2], 0.0);
    EXPECT_EQ(a[1][2], 0.0);
    EXPECT_EQ(a[2][0], 0.0);
    EXPECT_EQ(a[2][1], 0.0);
}

// The in-plane off-diagonal element is odd in the antisymmetric stretch: zero for equal bonds,
// opposite for exchanged ones, while the diagonal is even.
TEST(MolecularFrame, OffDiagonalFollowsTheAntisymmetricStretch) {
    struct Case {
        double r1, r2, angle;
    };
    const double r0 = water::reference_oh, t0 = water::reference_angle;
    for (const Case& c : {Case{r0 + 0.2, r0 + 0.2, t0 - 0.1}, Case{r0 - 0.1, r0 - 0.1, t0 + 0.3},
                          Case{r0 + 0.3, r0 - 0.1, t0}, Case{r0 - 0.2, r0 + 0.25, t0 + 0.2}}) {
        const Molecule m = water::make({0, 0, 0}, water::identity(), c.r1, c.r2, c.angle);
        const Molecule swapped = water::make({0, 0, 0}, water::identity(), c.r2, c.r1, c.angle);
        const Mat3 a = molecular_polarizability(m.o, m.h1, m.h2);
        const Mat3 b = molecular_polarizability(swapped.o, swapped.h1, swapped.h2);
        if (c.r1 == c.r2) {
            EXPECT_EQ(a[0][1], 0.0);
        } else {
            EXPECT_GT(std::fabs(a[0][1]), 0.05);
        }
        EXPECT_NEAR(b[0][1], -a[0][1], 1e-12);
        for (int p = 0; p < 3; ++p) EXPECT_NEAR(b[p][p], a[p][p], 1e-12);
        // So the laboratory-frame tensor does not depend on which hydrogen comes first.
        EXPECT_LT(max_difference(lab_alpha(m), lab_alpha({m.o, m.h2, m.h1})), 1e-12);
        // A displaced geometry moves the diagonal away from the constant terms.
        EXPECT_GT(std::fabs(a[0][0] - to_bohr3 * reference_diagonal[0]), 0.01);
    }
}

// Away from the reference geometry every term of the polynomial counts: stretched, bent and
// asymmetric molecules against the four molecular-frame elements worked out separately from the
// coefficient tables in 40-digit arithmetic (bohr^3). The smallest terms move these figures
// by about 1e-6, far above the tolerance, so a wrong coefficient or exponent shows.
TEST(MolecularFrame, DisplacedGeometriesUseEveryTerm) {
    struct Case {
        double r1, r2, angle;   // bohr, bohr, radians: offsets from the reference
        double xx, yy, zz, xy;  // expected alpha(1,1), (2,2), (3,3), (1,2)
    };
    const std::vector<Case> cases = {
        {0.12, -0.07, 0.15, 10.541818180559825, 9.7694295309196396, 9.5072868223975319, -0.49546620298726189},
        {-0.1, 0.2, -0.25, 10.196510085172876, 10.278321079593118, 9.4070473714645056, 0.89811729723164473},
    };
    for (const Case& c : cases) {
        const Molecule m = water::make({0, 0, 0}, water::identity(), water::reference_oh + c.r1,
                                       water::reference_oh + c.r2, water::reference_angle + c.angle);
        const Mat3 a = molecular_polarizability(m.o, m.h1, m.h2);
        EXPECT_NEAR(a[0][0], c.xx, 1e-12 * c.xx) << c.r1;
        EXPECT_NEAR(a[1][1], c.yy, 1e-12 * c.yy) << c.r1;
        EXPECT_NEAR(a[2][2], c.zz, 1e-12 * c.zz) << c.r1;
        EXPECT_NEAR(a[0][1], c.xy, 1e-12 * std::fabs(c.xy)) << c.r1;
        EXPECT_EQ(a[1][0], a[0][1]);
    }
}

TEST(Rotation, FrameOfTheMoleculeTurnsTheTensor) {
    const Mat3 alpha{{{9.0, 0.7, 0.0}, {0.7, 8.0, 0.0}, {0.0, 0.0, 7.0}}};
    // In the unturned frame the molecular axes are x, y, z: nothing changes.
    Mat3 a = alpha;
    const Molecule upright = water::make({1, 2, 3}, water::identity(), 1.7, 1.9, 1.9);
    rotate_alpha(a, {upright.o, upright.h1, upright.h2});
    EXPECT_LT(max_difference(a, alpha), 1e-14);

    // Turned by 90 degrees about z: axis 1 becomes y and axis 2 becomes -x.
    const Molecule turned = water::make({1, 2, 3}, water::rotation({0, 0, 1}, M_PI / 2), 1.7, 1.9, 1.9);
    a = alpha;
    rotate_alpha(a, {turned.o, turned.h1, turned.h2});
    EXPECT_NEAR(a[0][0], alpha[1][1], 1e-13);
    EXPECT_NEAR(a[1][1], alpha[0][0], 1e-13);
    EXPECT_NEAR(a[0][1], -alpha[0][1], 1e-13);
    EXPECT_NEAR(a[2][2], alpha[2][2], 1e-13);

    // Any turn Q gives Q alpha Q^T, so the trace stays. Exchanging the hydrogens flips axes 1
    // and 3 of the frame: the same as keeping them and flipping the sign of element (1,2).
    for (const Mat3& q :
         {water::rotation({1, 2, 3}, 0.7), water::rotation({-1, 0.5, 2}, 2.9), water::rotation({0, 1, 0}, -1.2)}) {
        const Molecule m = water::make({-4, 0.5, 7}, q, 1.7, 1.9, 1.9);
        a = alpha;
        rotate_alpha(a, {m.o, m.h1, m.h2});
        EXPECT_LT(max_difference(a, product(product(q, alpha), transpose(q))), 1e-13);
        EXPECT_NEAR(a[0][0] + a[1][1] + a[2][2], alpha[0][0] + alpha[1][1] + alpha[2][2], 1e-13);
        Mat3 exchanged = alpha;
        rotate_alpha(exchanged, {m.o, m.h2, m.h1});
        Mat3 flipped = alpha;
        flipped[0][1] = flipped[1][0] = -alpha[0][1];
        rotate_alpha(flipped, {m.o, m.h1, m.h2});
        EXPECT_LT(max_difference(exchanged, flipped), 1e-13);
    }
}

// Molecules in cells of different shapes.
struct Scene {
    std::string name;
    Mat3 cell;
    std::vector<Molecule> molecules;
};

// count flexed molecules at random places and turns in a cell.
std::vector<Molecule> scatter(std::mt19937_64& random, const Mat3& cell, int count) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Molecule> out;
    for (int i = 0; i < count; ++i) {
        const Vec3 f{unit(random), unit(random), unit(random)};
        out.push_back(water::make(water::apply(cell, f), water::random_turn(random), water::reference_oh + 0.1,
                                  water::reference_oh - 0.05, water::reference_angle + 0.05));
    }
    return out;
}

// A few molecules each, for the invariance tests.
std::vector<Scene> scenes() {
    std::mt19937_64 random(11);
    const Mat3 cubic = water::diagonal(14, 14, 14);
    const Mat3 orthorhombic = water::diagonal(12, 15, 17);
    const Mat3 triclinic = water::cell_of_columns({13, 0, 0}, {3, 14, 0}, {-2, 4, 15});
    const Mat3 large = water::diagonal(30, 30, 30);
    return {{"cubic", cubic, scatter(random, cubic, 5)},
            {"orthorhombic", orthorhombic, scatter(random, orthorhombic, 6)},
            {"triclinic", triclinic, scatter(random, triclinic, 5)},
            {"70 molecules", large, scatter(random, large, 70)}};
}

TEST(WaterModel, DerivativeChargesOnlyWhenAsked) {
    for (const Scene& s : scenes()) {
        const Result with = evaluate(s.cell, s.molecules, true);
        const Result without = evaluate(s.cell, s.molecules, false);
        EXPECT_EQ(with.dipole, without.dipole) << s.name;
        EXPECT_EQ(with.polarizability, without.polarizability) << s.name;
        const auto nat = static_cast<std::int64_t>(3 * s.molecules.size());
        ConstAtomArray d(with.derivative.data(), nat), zero(without.derivative.data(), nat);
        for (std::int64_t i = 0; i < nat; ++i) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(zero(i, c), 0.0);
            EXPECT_EQ(d(i, 0), 0.0);
            EXPECT_EQ(d(i, 1), 0.0);
            EXPECT_EQ(d(i, 2), i % 3 == 0 ? -0.63011872 : 0.428 - 0.11294064) << s.name << i;
        }
        // The M site takes 0.73612 of the oxygen and 0.13194 of each hydrogen.
        EXPECT_NEAR(d(0, 2) + d(1, 2) + d(2, 2), 0.0, 1e-15);
    }
}

// The dipole is linear in the positions while no hydrogen changes image: central differences
// reproduce the derivative column and show no dependence of dipole_z on x and y.
TEST(WaterModel, DipoleDerivativeMatchesCentralDifferences) {
    for (const Scene& s : scenes()) {
        if (s.molecules.size() > 10) continue;
        const std::vector<double> positions = water::columns(s.molecules);
        const auto nat = static_cast<std::int64_t>(3 * s.molecules.size());
        const std::vector<double> derivative = evaluate(s.cell, s.molecules).derivative;
        steptest::ModelStep displaced("water_dip_pol", schedule(false));
        auto dipole_z = [&](std::int64_t i, int c, double by) {
            std::vector<double> moved = positions;
            AtomArray(moved.data(), nat)(i, c) += by;
            return displaced.compute(s.cell, water::inverse(s.cell), moved).extra().dipole[2];
        };
        constexpr double h = 1e-4;
        for (std::int64_t i = 0; i < nat; ++i)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR((dipole_z(i, c, h) - dipole_z(i, c, -h)) / (2 * h),
                            ConstAtomArray(derivative.data(), nat)(i, c), 1e-9)
                    << s.name << " atom " << i << " component " << c;
    }
}

// Translating every molecule by one vector, or one molecule by a lattice vector, or a hydrogen
// by a lattice vector (its site is taken next to its oxygen), changes nothing; neither does
// giving the same lattice through other lattice vectors.
TEST(WaterModel, InvariantUnderTranslationsAndPeriodicImages) {
    for (const Scene& s : scenes()) {
        const Result base = evaluate(s.cell, s.molecules);
        const double scale = std::fabs(base.polarizability[0][0]);
        const Vec3 c1{s.cell[0][0], s.cell[1][0], s.cell[2][0]};
        const Vec3 c2{s.cell[0][1], s.cell[1][1], s.cell[2][1]};
        const Vec3 c3{s.cell[0][2], s.cell[1][2], s.cell[2][2]};
        auto shift = [](Vec3& v, const Vec3& by, double times) {
            for (int k = 0; k < 3; ++k) v[k] += times * by[k];
        };

        std::vector<Molecule> all = s.molecules;
        for (Molecule& m : all)
            for (Vec3* v : {&m.o, &m.h1, &m.h2}) shift(*v, {3.7, -11.2, 0.45}, 1.0);
        Result r = evaluate(s.cell, all);
        EXPECT_LT(max_difference(r.dipole, base.dipole), 1e-11) << s.name;
        EXPECT_LT(max_difference(r.polarizability, base.polarizability), 1e-11 * scale) << s.name;

        std::vector<Molecule> one = s.molecules;
        for (Vec3* v : {&one[1].o, &one[1].h1, &one[1].h2}) {
            shift(*v, c1, 2.0);
            shift(*v, c3, -1.0);
        }
        for (Vec3* v : {&one[0].o, &one[0].h1, &one[0].h2}) shift(*v, c2, -1.0);
        r = evaluate(s.cell, one);
        EXPECT_LT(max_difference(r.dipole, base.dipole), 1e-11) << s.name;
        EXPECT_LT(max_difference(r.polarizability, base.polarizability), 1e-11 * scale) << s.name;

        // A broken molecule: only the dipole is defined.
        std::vector<Molecule> broken = s.molecules;
        shift(broken[2].h2, c1, 1.0);
        shift(broken[2].h1, c2, -1.0);
        shift(broken[2].h1, c3, 1.0);
        EXPECT_LT(max_difference(evaluate(s.cell, broken, false).dipole, base.dipole), 1e-11) << s.name;
    }
}

// count molecules at the reference geometry, placed and turned at random in a cube of side.
std::vector<Molecule> randomly_in_cube(double side, int count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> inside(0.0, side);
    std::vector<Molecule> molecules;
    for (int i = 0; i < count; ++i)
        molecules.push_back(water::make({inside(random), inside(random), inside(random)}, water::random_turn(random)));
    return molecules;
}

// One cubic lattice given through reduced and through strongly skewed lattice vectors: every
// periodic image within the cut-off must be found in either, and each hydrogen must sit at its
// image closest to its oxygen, so both give the same dipole and polarizability.
TEST(WaterModel, SkewedCellsOfOneLatticeAgree) {
    const double side = 12.0;
    const std::vector<Molecule> molecules = randomly_in_cube(side, 4, 5);
    const Result cubic = evaluate(water::diagonal(side, side, side), molecules);
    for (const Mat3& basis : {Mat3{{{1, 2, 1}, {0, 1, 2}, {0, 0, 1}}}, Mat3{{{1, -3, 2}, {0, 1, -2}, {0, 0, 1}}},
                              Mat3{{{1, 0, 0}, {1, 1, 0}, {-2, 1, 1}}}}) {
        Mat3 cell{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) cell[i][j] = side * basis[i][j];
        const Result skewed = evaluate(cell, molecules);
        EXPECT_LT(max_difference(skewed.polarizability, cubic.polarizability), 1e-12 * cubic.polarizability[0][0]);
        EXPECT_LT(max_difference(skewed.dipole, cubic.dipole), 1e-12);
    }
}

// The work record that the correction sums read, for these molecules and Ewald parameters.
H2ODipoleWork correction_input(const Mat3& cell, const std::vector<Molecule>& molecules, double cutoff, double alpha) {
    const auto n = static_cast<std::int64_t>(molecules.size());
    H2ODipoleWork work;
    work.set_cell(cell, water::inverse(cell));
    work.size(static_cast<std::int32_t>(n));
    work.ewald_cutoff = cutoff;
    work.ewald_alpha = alpha;
    AtomArray oxygens = work.oxygens();
    for (std::int64_t m = 0; m < n; ++m) {
        const Molecule& molecule = molecules[static_cast<std::size_t>(m)];
        work.alpha_mol.set(m, lab_alpha(molecule));
        for (int c = 0; c < 3; ++c) oxygens(m, c) = molecule.o[c];
    }
    return work;
}

// The two correction sums against direct lattice sums written without the model's shortcuts:
// every translation in a wide range and every ordered pair in real space (a molecule's own
// images included), and every wave vector of the cut-off sphere with cosines in reciprocal space.
TEST(WaterModel, EwaldSumsMatchDirectLatticeSums) {
    struct Case {
        std::string name;
        Mat3 cell;
        double cutoff, alpha;
    };
    const std::vector<Case> cases = {
        {"cubic", water::diagonal(10, 10, 10), 4.5, M_PI / 4.5},
        // Beyond the side: several images of every pair and six of each molecule itself.
        {"cubic, long cut-off", water::diagonal(10, 10, 10), 13.0, 2.0 / 13.0},
        {"skewed", water::cell_of_columns({10, 10, 0}, {10, 0, 10}, {10, 10, 10}), 7.5, 2.5 / 7.5},
        {"triclinic", water::cell_of_columns({13, 0, 0}, {3, 14, 0}, {-2, 4, 15}), 9.0, 0.3},
        // The wave vector 2 pi (4, 0, 0) / 8 and the other five of its length lie exactly on the
        // cut-off sphere.
        {"wave vectors on the cut-off", water::diagonal(8, 8, 8), 4.0, 0.5},
    };
    const std::vector<Molecule> molecules = randomly_in_cube(10.0, 4, 8);
    const auto n = static_cast<std::int64_t>(molecules.size());
    std::vector<Mat3> a;
    for (const Molecule& m : molecules) a.push_back(lab_alpha(m));
    auto add = [](Mat3& to, const Mat3& m, double factor) {
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) to[p][q] += factor * m[p][q];
    };
    for (const Case& c : cases) {
        const H2ODipoleWork work = correction_input(c.cell, molecules, c.cutoff, c.alpha);
        const ConstAtomArray oxygens = work.oxygens();

        // Real space: -d_a d_b (erfc(alpha r) / r) over all images within the cut-off.
        Mat3 real{};
        for (std::int64_t i = 0; i < n; ++i)
            add(real, product(a[static_cast<std::size_t>(i)], a[static_cast<std::size_t>(i)]),
                -4 * std::pow(c.alpha, 3) / (3 * std::sqrt(M_PI)));
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
                Mat3 t{};
                for (int n1 = -6; n1 <= 6; ++n1)
                    for (int n2 = -6; n2 <= 6; ++n2)
                        for (int n3 = -6; n3 <= 6; ++n3) {
                            if (i == j && n1 == 0 && n2 == 0 && n3 == 0) continue;
                            Vec3 r;
                            for (int k = 0; k < 3; ++k)
                                r[k] = oxygens(i, k) - oxygens(j, k) -
                                       (n1 * c.cell[k][0] + n2 * c.cell[k][1] + n3 * c.cell[k][2]);
                            const double rho = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
                            if (rho >= c.cutoff) continue;
                            const double x = c.alpha * rho, erfc = std::erfc(x);
                            const double g = 2 / std::sqrt(M_PI) * x * std::exp(-x * x);
                            for (int p = 0; p < 3; ++p)
                                for (int q = 0; q < 3; ++q)
                                    t[p][q] += (p == q ? (erfc + g) / std::pow(rho, 3) : 0.0) -
                                               r[p] * r[q] * (3 * erfc + (3 + 2 * x * x) * g) / std::pow(rho, 5);
                        }
                add(real, product(product(a[static_cast<std::size_t>(i)], t), a[static_cast<std::size_t>(j)]), 1.0);
            }
        Mat3 computed{};
        EwaldWork scratch;
        short_range_ew(work, computed, scratch);
        EXPECT_LT(max_difference(computed, real), 1e-11 * max_difference(real, Mat3{})) << c.name;

        // Reciprocal space: every non-zero k with |k| < 2 pi alpha, and the surface term.
        Mat3 reciprocal{}, sum{};
        const double volume = work.cell_volume;
        const int range = static_cast<int>(c.alpha * 40.0);
        for (int n1 = -range; n1 <= range; ++n1)
            for (int n2 = -range; n2 <= range; ++n2)
                for (int n3 = -range; n3 <= range; ++n3) {
                    Vec3 k;
                    for (int d = 0; d < 3; ++d)
                        k[d] = 2 * M_PI *
                               (work.cell_inverse[0][d] * n1 + work.cell_inverse[1][d] * n2 +
                                work.cell_inverse[2][d] * n3);
                    const double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
                    if (k2 == 0.0 || k2 >= 4 * M_PI * M_PI * c.alpha * c.alpha) continue;
                    const double w = 4 * M_PI / volume * std::exp(-k2 / (4 * c.alpha * c.alpha)) / k2;
                    for (std::int64_t i = 0; i < n; ++i)
                        for (std::int64_t j = 0; j < n; ++j) {
                            const Vec3 u = water::apply(a[static_cast<std::size_t>(i)], k);
                            const Vec3 v = water::apply(transpose(a[static_cast<std::size_t>(j)]), k);
                            double phase = 0;
                            for (int d = 0; d < 3; ++d) phase += k[d] * (oxygens(i, d) - oxygens(j, d));
                            for (int p = 0; p < 3; ++p)
                                for (int q = 0; q < 3; ++q) reciprocal[p][q] += w * u[p] * v[q] * std::cos(phase);
                        }
                }
        for (const Mat3& ai : a) add(sum, ai, 1.0);
        add(reciprocal, product(sum, sum), 4 * M_PI / (3 * volume));
        computed = Mat3{};
        long_range_ew(work, computed, scratch);
        EXPECT_LT(max_difference(computed, reciprocal), 1e-11 * max_difference(reciprocal, Mat3{})) << c.name;
    }
}

// A pair whose separation is exactly the cut-off takes no part in the real-space sum (here both
// images at +-5 along x): only the self terms remain. Just inside the cut-off it does count.
TEST(WaterModel, SeparationOfExactlyTheCutOffIsLeftOut) {
    const Mat3 cell = water::diagonal(10, 10, 10);
    const double alpha = M_PI / 5.0;
    const double self = 4 * alpha * alpha * alpha / (3 * std::sqrt(M_PI));
    for (const double x : {6.0, 5.999}) {
        const std::vector<Molecule> molecules = {water::make({1, 1, 1}, water::rotation({1, 2, 0}, 0.5)),
                                                 water::make({x, 1, 1}, water::rotation({0, 1, 3}, 1.5))};
        const Mat3 a11 = product(lab_alpha(molecules[0]), lab_alpha(molecules[0]));
        const Mat3 a22 = product(lab_alpha(molecules[1]), lab_alpha(molecules[1]));
        Mat3 self_terms{};
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) self_terms[p][q] = -self * (a11[p][q] + a22[p][q]);
        const H2ODipoleWork work = correction_input(cell, molecules, 5.0, alpha);
        Mat3 computed{};
        EwaldWork scratch;
        short_range_ew(work, computed, scratch);
        if (x == 6.0) {
            EXPECT_LT(max_difference(computed, self_terms), 1e-14 * max_difference(self_terms, Mat3{}));
        } else {
            EXPECT_GT(max_difference(computed, self_terms), 1e-6 * max_difference(self_terms, Mat3{}));
        }
    }
}

// The model sums with the cut-off min(0.5, 1.2 nat^(-1/6)) times the shortest lattice vector
// (a column of the cell, not a row) and the splitting parameter pi over the cut-off: half the
// shortest column up to 189 atoms, less from 192 on. Ewald sums hardly depend on the splitting,
// so only a close comparison shows the rule; a cut-off 2 per cent off is seen.
TEST(WaterModel, CutOffFollowsTheAtomCount) {
    // Columns of lengths 20, 22.4 and 24.7; the shortest row is 20.6 long.
    const Mat3 cell = water::cell_of_columns({20, 0, 0}, {4, 22, 0}, {-3, 5, 24});
    EXPECT_GT(1.2 * std::pow(189.0, -0.16666666666666666), 0.5);
    EXPECT_LT(1.2 * std::pow(192.0, -0.16666666666666666), 0.5);
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const int count : {63, 64}) {
        std::vector<Molecule> molecules;
        for (int i = 0; i < count; ++i)
            molecules.push_back(water::make(water::apply(cell, {unit(random), unit(random), unit(random)}),
                                            water::random_turn(random)));
        auto correction = [&](double cutoff) {
            const H2ODipoleWork work = correction_input(cell, molecules, cutoff, M_PI / cutoff);
            Mat3 c{};
            EwaldWork scratch;
            short_range_ew(work, c, scratch);
            long_range_ew(work, c, scratch);
            return c;
        };
        const double factor = count == 63 ? 0.5 : 1.2 * std::pow(3.0 * count, -0.16666666666666666);
        const Mat3 expected = correction(factor * 20.0);
        const double scale = max_difference(expected, Mat3{});
        const Result r = evaluate(cell, molecules);
        EXPECT_LT(max_difference(r.correction, expected), 1e-11 * scale) << count;
        EXPECT_GT(max_difference(correction(0.98 * factor * 20.0), expected), 1e-9 * scale) << count;
    }
}

// Two molecules in a box much larger than their separation: the correction is the first-order
// dipole-induced-dipole term A1.T.A2 + A2.T.A1 with T = (1 - 3 r r / rho^2) / rho^3.
TEST(WaterModel, DimerInALargeBoxGivesTheDipoleInducedDipoleTerm) {
    struct Case {
        Molecule first, second;
    };
    const std::vector<Case> cases = {
        {water::make({10, 10, 10}, water::rotation({1, 0, 0}, 0.3)),
         water::make({13, 14, 11}, water::rotation({0, 1, 1}, 1.1))},
        {water::make({50, 50, 50}), water::make({50, 50, 56.5}, water::rotation({1, 1, 0}, 2.0), 1.9, 1.7, 1.7)},
        {water::make({-3, 7, 100}, water::rotation({2, -1, 3}, -0.8)),
         water::make({2, 3, 104}, water::rotation({0, 0, 1}, 0.4), 1.8, 1.8, 2.0)},
    };
    for (const Case& c : cases) {
        const Result r = evaluate(water::diagonal(1000, 1000, 1000), {c.first, c.second});
        Vec3 d;
        for (int k = 0; k < 3; ++k) d[k] = c.first.o[k] - c.second.o[k];
        const double rho2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2], rho = std::sqrt(rho2);
        Mat3 t{};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) t[a][b] = ((a == b ? 1.0 : 0.0) - 3 * d[a] * d[b] / rho2) / (rho * rho2);
        const Mat3 a1 = lab_alpha(c.first), a2 = lab_alpha(c.second);
        const Mat3 y = product(product(a1, t), a2);
        Mat3 expected{};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) expected[a][b] = y[a][b] + y[b][a];
        // What the Ewald cut-offs leave shrinks with the cube of the box: here a few parts in 10^8.
        EXPECT_LT(max_difference(r.correction, expected), 2e-7 * max_difference(expected, Mat3{}));
        // Along the axis of the pair the polarizability grows: the induced dipoles reinforce.
        double along = 0;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) along += d[a] * r.correction[a][b] * d[b];
        EXPECT_LT(along, 0.0);
    }
}

// Identical molecules on a simple cubic lattice: the dipole tensor summed over a cubic lattice
// (spherically, in vacuum) vanishes, so the correction reduces to what the Ewald cut-offs leave,
// which by cubic symmetry is a small multiple of A.A, of one sign in all its elements.
TEST(WaterModel, SimpleCubicLatticeLeavesASmallMultipleOfAA) {
    const Mat3 turn = water::rotation({1, 2, 3}, 0.7);
    for (int per_side : {1, 2, 3, 4, 5}) {
        const double spacing = 6.0;
        std::vector<Molecule> molecules;
        for (int i = 0; i < per_side; ++i)
            for (int j = 0; j < per_side; ++j)
                for (int k = 0; k < per_side; ++k)
                    molecules.push_back(water::make({i * spacing + 0.3, j * spacing + 0.1, k * spacing + 0.2}, turn));
        const double side = per_side * spacing;
        const Result r = evaluate(water::diagonal(side, side, side), molecules);
        const Mat3 a = lab_alpha(molecules[0]);
        const Mat3 aa = product(a, a);
        const double n = static_cast<double>(molecules.size());
        const double multiple =
            (r.correction[0][0] + r.correction[1][1] + r.correction[2][2]) / (n * (aa[0][0] + aa[1][1] + aa[2][2]));
        Mat3 expected{};
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) expected[p][q] = multiple * n * aa[p][q];
        EXPECT_LT(max_difference(r.correction, expected), 1e-9 * std::fabs(expected[0][0])) << per_side;
        // Relative to the molecule's own polarizability the correction is below 0.2 per cent.
        EXPECT_LT(std::fabs(multiple * a[0][0]), 2e-3) << per_side;
        EXPECT_NE(multiple, 0.0);
    }
}

TEST(WaterModel, NearestNeighborDistanceRoundsHalvesAwayFromZero) {
    H2ODipoleWork work;
    const Mat3 cell = water::diagonal(10, 20, 40);
    work.set_cell(cell, water::inverse(cell));
    struct Case {
        Vec3 d, expected;
    };
    for (const Case& c : {Case{{5, -10, 20}, {-5, 10, -20}}, Case{{-5, 10, -20}, {5, -10, 20}},
                          Case{{4.9, 9.9, -19.9}, {4.9, 9.9, -19.9}}, Case{{26, -31, 61}, {-4, 9, -19}}})
        EXPECT_LT(max_difference(nearest_neighbor_distance(work, c.d), c.expected), 1e-13);
    EXPECT_EQ(work.cell_volume, 8000.0);
    EXPECT_EQ(work.cell_lengths, (Vec3{10, 20, 40}));
}

TEST(WaterModel, CellsThatCannotBeSummedOverAreNamed) {
    const Mat3 good = water::cell_of_columns({13, 0, 0}, {3, 14, 0}, {-2, 4, 15});
    EXPECT_TRUE(cell_fault(good, water::inverse(good)).empty());
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        Mat3 cell, inverse;
        std::string_view fault;
    };
    const Mat3 flat = water::cell_of_columns({10, 0, 0}, {0, 10, 0}, {5, 5, 0});
    Mat3 with_nan = good;
    with_nan[1][2] = nan;
    Mat3 inverse_with_inf = water::inverse(good);
    inverse_with_inf[0][0] = inf;
    const Mat3 zero{};
    const std::vector<Case> cases = {
        {with_nan, water::inverse(good), "not finite"},
        {good, inverse_with_inf, "not finite"},
        {zero, zero, "zero volume"},
        {flat, water::diagonal(0.1, 0.1, 0.1), "zero volume"},
        {good, water::diagonal(1, 1, 1), "the inverse sent with the cell does not invert it"},
        {water::diagonal(10, 10, 1e-8), water::diagonal(0.1, 0.1, 0.1), "does not invert it"},
        {water::diagonal(1e154, 1e154, 1e154), water::diagonal(1e-154, 1e-154, 1e-154), "volume is too large"},
    };
    for (const Case& c : cases) {
        const std::string_view fault = cell_fault(c.cell, c.inverse);
        EXPECT_NE(fault.find(c.fault), std::string_view::npos) << fault;
    }
    // The model refuses such a cell before it sizes anything from it.
    EXPECT_TRUE(ends_with(
        [&] {
            steptest::ModelStep step("water_dip_pol");
            step.compute(flat, water::diagonal(0.1, 0.1, 0.1), water::columns({water::make({1, 1, 1})}));
        },
        2, "zero volume"));
}

// Systems on which the fast sums are held to the plain loops, and every SIMD target to the same
// bits: the usual search for one image per pair (a box of liquid water whose molecule count is no
// multiple of 8, a triclinic cell, a long box), and cells where the cut-off reaches past half the
// cell (a few molecules; a lattice given through skewed vectors, and a flat one where each
// molecule meets its own images).
std::vector<Scene> kernel_scenes() {
    std::mt19937_64 random(17);
    double side = 0;
    std::vector<Molecule> liquid = water::liquid_box(5, 7, side);
    const Mat3 triclinic = water::cell_of_columns({26, 0, 0}, {6, 28, 0}, {-4, 8, 30});
    const Mat3 long_box = water::diagonal(14, 14, 56);
    const Mat3 small = water::diagonal(11, 11, 11);
    const Mat3 skewed_cube = water::cell_of_columns({14, 0, 0}, {28, 14, 0}, {14, 28, 14});
    const Mat3 flat = water::cell_of_columns({12, 0, 0}, {11, 3, 0}, {1, 1, 12});
    return {{"liquid, 125 molecules", water::diagonal(side, side, side), liquid},
            {"triclinic, 120 molecules", triclinic, scatter(random, triclinic, 120)},
            {"long box, 80 molecules", long_box, scatter(random, long_box, 80)},
            {"small cube, 5 molecules", small, scatter(random, small, 5)},
            {"cube through skewed vectors", skewed_cube, scatter(random, water::diagonal(14, 14, 14), 10)},
            {"flat cell, own images", flat, scatter(random, flat, 6)}};
}

// The model's cut-off for these molecules: min(0.5, 1.2 nat^(-1/6)) times the shortest column.
double model_cutoff(const Mat3& cell, std::size_t molecules) {
    H2ODipoleWork work;
    work.set_cell(cell, water::inverse(cell));
    const double l_min = std::min({work.cell_lengths[0], work.cell_lengths[1], work.cell_lengths[2]});
    return std::min(0.5, 1.2 * std::pow(3.0 * static_cast<double>(molecules), -0.16666666666666666)) * l_min;
}

// The vector kernels follow the plain loops to rounding: the same images and wave vectors, their
// own erfc and exp, and partial sums in another order.
TEST(EwaldKernels, FastSumsFollowThePlainLoops) {
    for (const Scene& c : kernel_scenes()) {
        const double cutoff = model_cutoff(c.cell, c.molecules.size());
        const H2ODipoleWork work = correction_input(c.cell, c.molecules, cutoff, M_PI / cutoff);
        EwaldWork scratch;
        Mat3 fast{}, plain{};
        short_range_ew(work, fast, scratch);
        short_range_ew_reference(work, plain);
        EXPECT_LT(max_difference(fast, plain), 1e-13 * max_difference(plain, Mat3{})) << c.name;
        fast = plain = Mat3{};
        long_range_ew(work, fast, scratch);
        long_range_ew_reference(work, plain);
        EXPECT_LT(max_difference(fast, plain), 1e-13 * max_difference(plain, Mat3{})) << c.name;
    }
}

// Every SIMD target the CPU offers gives the same bits, for the whole model and for the kernels'
// erfc and exp.
TEST(EwaldKernels, EveryTargetGivesTheSameBits) {
    const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    if (targets.size() < 2) GTEST_SKIP() << "this build compiles one SIMD target";
    struct Output {
        Vec3 dipole{};
        std::vector<double> derivative;
        Mat3 polarizability{};
        std::vector<double> erfc, gaussian;
    };
    std::vector<double> x;
    for (int k = 0; k < 4096; ++k) x.push_back(k * 0.0075);
    auto run = [&](const Scene& c) {
        const Result r = evaluate(c.cell, c.molecules);
        Output out{r.dipole, r.derivative, r.polarizability, std::vector<double>(x.size()),
                   std::vector<double>(x.size())};
        dippol::screened_erfc(x, out.erfc, out.gaussian);
        return out;
    };
    auto bits = [](const auto& values) {
        std::vector<unsigned char> b(sizeof(values));
        std::memcpy(b.data(), &values, sizeof(values));
        return b;
    };
    auto vector_bits = [](const std::vector<double>& values) {
        std::vector<unsigned char> b(values.size() * sizeof(double));
        std::memcpy(b.data(), values.data(), b.size());
        return b;
    };
    for (const Scene& c : kernel_scenes()) {
        hwy::SetSupportedTargetsForTest(targets[0]);
        const Output first = run(c);
        for (std::size_t t = 1; t < targets.size(); ++t) {
            hwy::SetSupportedTargetsForTest(targets[t]);
            const Output other = run(c);
            const std::string label = c.name + " on " + hwy::TargetName(targets[t]);
            EXPECT_EQ(bits(other.dipole), bits(first.dipole)) << label;
            EXPECT_EQ(vector_bits(other.derivative), vector_bits(first.derivative)) << label;
            EXPECT_EQ(bits(other.polarizability), bits(first.polarizability)) << label;
            EXPECT_EQ(vector_bits(other.erfc), vector_bits(first.erfc)) << label;
            EXPECT_EQ(vector_bits(other.gaussian), vector_bits(first.gaussian)) << label;
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}

// The kernels' erfc and exp(-x^2) against the library's over the range the screened tensor
// meets, and to zero where both fall below the smallest normal double.
TEST(EwaldKernels, ErfcAndGaussianFollowTheLibrary) {
    std::vector<double> x;
    for (int k = 0; k < 8192; ++k) x.push_back(k * (26.0 / 8192));
    for (const double far : {26.5, 26.6, 26.7, 27.0, 40.0, 1e3, 1e200, static_cast<double>(INFINITY)}) x.push_back(far);
    while (x.size() % dippol::partials != 0) x.push_back(0.5);
    std::vector<double> erfc(x.size()), gaussian(x.size());
    dippol::screened_erfc(x, erfc, gaussian);
    double worst_erfc = 0, worst_gaussian = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double expected_erfc = std::erfc(x[k]), expected_gaussian = std::exp(-x[k] * x[k]);
        if (x[k] * x[k] > 708.0) {
            EXPECT_EQ(erfc[k], 0.0) << x[k];
            EXPECT_EQ(gaussian[k], 0.0) << x[k];
            EXPECT_LT(expected_erfc, 1e-300);
            continue;
        }
        worst_erfc = std::max(worst_erfc, std::fabs(erfc[k] - expected_erfc) / expected_erfc);
        worst_gaussian = std::max(worst_gaussian, std::fabs(gaussian[k] - expected_gaussian) / expected_gaussian);
    }
    // The library rounds x^2 before its exp; the kernel takes the rounding error into account.
    EXPECT_LT(worst_erfc, 2e-15);
    EXPECT_LT(worst_gaussian, 1e-13);
}

// A row's wave vectors n3 and -n3 summed as a pair (sharing their products) give the sums of the
// two summed apart, to the bit, on every target; for a block and a half of molecules.
TEST(EwaldKernels, MirrorWaveVectorsSumAsSingleOnes) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    MolecularAlphas alpha;
    alpha.resize(90);
    for (std::int64_t m = 0; m < alpha.size(); ++m)
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) alpha(m, p, q) = uniform(random);
    std::vector<double> psi[3];
    for (auto& angles : psi)
        for (std::int64_t m = 0; m < alpha.size(); ++m) angles.push_back(6.0 * uniform(random));
    PhaseTable table[3];
    for (int c = 0; c < 3; ++c) table[c].fill(psi[c], static_cast<std::int64_t>(alpha.padded().stride), 4);
    const std::vector<dippol::Phases> third = {table[2].multiple(3), table[2].multiple(-3)};
    const std::vector<double> n3 = {3.0, -3.0};
    const dippol::WaveRow row{table[0].multiple(2), table[1].multiple(-1), {0.3, -0.2, 0.5}, {0.1, 0.7, -0.4}, 2, 0};
    dippol::WaveRow paired = row;
    paired.pairs = 1;
    const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    for (const std::int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        std::vector<dippol::PartialSums<6>> apart(2), together(2);
        dippol::wave_vector_row(alpha.padded(), {third.data(), n3.data(), apart.data()}, row);
        dippol::wave_vector_row(alpha.padded(), {third.data(), n3.data(), together.data()}, paired);
        EXPECT_EQ(std::memcmp(apart.data(), together.data(), 2 * sizeof(dippol::PartialSums<6>)), 0)
            << hwy::TargetName(target);
    }
    hwy::SetSupportedTargetsForTest(0);
}

// The phase tables, built from exp(i psi) by products, stay within rounding of exp(i m psi)
// (computed in extended precision from the exact multiple): within (|m| + 1) units of 2^-52 for
// every m up to 40, beyond the 21 multiples of a box of 100000 molecules, and for angles of
// molecules far outside the cell. exp(-i m psi) is the exact conjugate, and the padding molecules
// take phase 1.
TEST(EwaldKernels, PhaseTablesStayWithinRoundingOfTheExactPhases) {
    if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "no extended precision to compare with";
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> angle(-80.0, 80.0);
    std::vector<double> psi = {0.0, 1e-300, -1e-9, std::numbers::pi, -std::numbers::pi / 2, 6.283185307179586};
    while (psi.size() < 2000) psi.push_back(angle(random));
    constexpr int n_max = 40;
    const auto padded = static_cast<std::int64_t>(psi.size() + 3);
    PhaseTable table;
    table.fill(psi, padded, n_max);
    double worst = 0;
    for (int m = -n_max; m <= n_max; ++m) {
        for (std::size_t i = 0; i < psi.size(); ++i) {
            const auto k = static_cast<std::int64_t>(i);
            const long double x = static_cast<long double>(m) * psi[i];
            const double re = table.re[table.slot(k, m)], im = table.im[table.slot(k, m)];
            const double error = std::max(std::fabs(static_cast<double>(re - std::cos(x))),
                                          std::fabs(static_cast<double>(im - std::sin(x))));
            worst = std::max(worst, error / ((std::abs(m) + 1) * 0x1p-52));
            EXPECT_EQ(re, table.re[table.slot(k, -m)]) << m;
            EXPECT_EQ(im, -table.im[table.slot(k, -m)]) << m;
        }
        for (std::int64_t k = static_cast<std::int64_t>(psi.size()); k < padded; ++k) {
            EXPECT_EQ(table.re[table.slot(k, m)], 1.0);
            EXPECT_EQ(table.im[table.slot(k, m)], 0.0);
        }
    }
    EXPECT_LT(worst, 1.0);
}

// One water_dip_pol model that meets systems of several sizes, a step each, made as the driver
// makes a step (the driver fixes the atom count at its first step, so ModelStep cannot do this).
class ResizingStep {
public:
    const ExtraValues& compute(const Mat3& cell, const std::vector<double>& storage) {
        const auto nat = static_cast<std::int64_t>(storage.size() / 3);
        forces_.assign(storage.size(), 0.0);
        extra_.dipole_derivative.assign(storage.size(), 0.0);
        const Mat3 inverse = water::inverse(cell);
        double energy = 0;
        Mat3 virial{};
        Step step{cell,   inverse, ConstAtomArray(storage.data(), nat), nullptr, energy, AtomArray(forces_.data(), nat),
                  virial, extra_};
        clear_results(step);
        model_.compute(step);
        return extra_;
    }

private:
    ScheduledWaterDipole model_{std::span<const double>{}};
    std::vector<double> forces_;
    ExtraValues extra_;
};

// The model's work arrays carry nothing from one evaluation to the next: after systems of other
// sizes and cells, each gives the bits of a model of its own.
TEST(WaterModel, WorkArraysCarryNothingBetweenEvaluations) {
    std::vector<Scene> cases = kernel_scenes();
    cases.push_back(cases.front());
    ResizingStep model;
    for (const Scene& c : cases) {
        const ExtraValues& x = model.compute(c.cell, water::columns(c.molecules));
        const Result fresh = evaluate(c.cell, c.molecules);
        EXPECT_EQ(x.dipole, fresh.dipole) << c.name;
        EXPECT_EQ(x.dipole_derivative, fresh.derivative) << c.name;
        EXPECT_EQ(x.polarizability, fresh.polarizability) << c.name;
    }
}

// Cells whose Ewald sums would take hours and gigabytes (the wave vectors grow with the square
// of the aspect ratio) are refused before any work, with the counts in the message; boxes of
// liquid water up to an aspect ratio of 20:1 never are.
TEST(WaterModel, CellsBeyondTheWorkBudgetsAreRefused) {
    const Mat3 slab = water::diagonal(10, 1e5, 1e5);
    const Mat3 skewed{{{1e-5, 1e5, 8}, {-8, 1e-5, 1e5}, {-8, 1e5, -8}}};
    for (const Mat3& cell : {slab, skewed})
        for (const int count : {1, 64}) {
            const std::vector<Molecule> molecules = randomly_in_cube(9.0, count, 2);
            const EwaldCounts counts = ewald_counts(cell, water::inverse(cell), 3 * static_cast<std::int64_t>(count));
            EXPECT_GT(counts.wave_vectors, 1e11);
            const std::string expected = "would take " + rt::whole(counts.wave_vectors) + " wave vectors and " +
                                         rt::whole(counts.images) + " lattice translations";
            EXPECT_TRUE(ends_with([&] { evaluate(cell, molecules); }, 2, expected));
        }

    // Boxes at the density of liquid water (202 bohr^3 a molecule) up to 100000 molecules: a
    // column 20:1:1 and a slab 20:20:1, either way round.
    for (const double molecules : {216.0, 3000.0, 100000.0}) {
        const double volume = 202.0 * molecules;
        const double column = std::cbrt(volume / 20), slab_side = std::cbrt(volume / 400);
        for (const Mat3& cell :
             {water::diagonal(column, column, 20 * column), water::diagonal(20 * column, column, column),
              water::diagonal(slab_side, 20 * slab_side, 20 * slab_side),
              water::diagonal(20 * slab_side, 20 * slab_side, slab_side)}) {
            const EwaldCounts counts =
                ewald_counts(cell, water::inverse(cell), 3 * static_cast<std::int64_t>(molecules));
            EXPECT_LE(counts.wave_vectors, wave_vector_budget) << molecules;
            EXPECT_LE(counts.images, image_budget) << molecules;
        }
    }
}

// A column 20:1:1 of 400 molecules at the density of liquid water is summed, and summed alike
// whichever axis it lies along: the polarizability turns with the axes.
TEST(WaterModel, LongColumnsAreSummedAlongAnyAxis) {
    const double side = 15.9;
    std::mt19937_64 random(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Molecule> along_z, along_x;
    for (int i = 0; i < 400; ++i) {
        const Vec3 f{unit(random), unit(random), unit(random)};
        const Mat3 turn = water::random_turn(random);
        along_z.push_back(water::make({side * f[0], side * f[1], 20 * side * f[2]}, turn));
        // The same molecule with its coordinates (x, y, z) moved to (z, x, y).
        const Molecule& m = along_z.back();
        auto cycle = [](const Vec3& v) { return Vec3{v[2], v[0], v[1]}; };
        along_x.push_back({cycle(m.o), cycle(m.h1), cycle(m.h2)});
    }
    const Result z = evaluate(water::diagonal(side, side, 20 * side), along_z, false);
    const Result x = evaluate(water::diagonal(20 * side, side, side), along_x, false);
    const double scale = max_difference(z.correction, Mat3{});
    EXPECT_GT(scale, 1.0);
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(x.dipole[(a + 1) % 3], z.dipole[a], 1e-10);
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(x.polarizability[(a + 1) % 3][(b + 1) % 3], z.polarizability[a][b], 1e-12 * scale) << a << b;
    }
}

}  // namespace
