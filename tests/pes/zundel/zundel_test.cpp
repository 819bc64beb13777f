/*
 * Checks the Zundel energy and dipole surfaces and the reader of their coefficient text. The
 * ZundelSurfaces fixture writes an energy file and a dipole file, has the surfaces read them with
 * prezundelpot and prezundeldip, and only then evaluates zundelpot and zundeldip on a seven-atom
 * geometry. Each test holds a ScratchDirectory while its files exist. Expected values are rebuilt
 * here by hand from positions, the centre of mass, distances and pair tables, or from the basis
 * functions the surfaces expose through bases(). The last tests call parse_coefficients directly
 * and check that bad text ends the run with status 2, naming the file.
 */
#include "pes/zundel/zundel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "run_end.hpp"
#include "zundel_test_support.hpp"

namespace {

using namespace zundel_test;

// Energy returned when every weight is zero, as the first test requires exactly; the other energy
// tests subtract it to isolate one term.
constexpr double offset = 153.012245695813;
// Driver atom of each internal position: the five hydrogens, then the two oxygens.
constexpr int driver_atom[7] = {2, 3, 4, 5, 6, 0, 1};

// Coordinates are stored component-major: all seven x values, then the seven y values, then the
// seven z values. Internal position 0, for instance, is atom 2 and reads x[2], x[9] and x[16].
Vec3 position(const std::vector<double>& x, int internal) {
    const auto a = static_cast<std::size_t>(driver_atom[internal]);
    return {x[a], x[a + 7], x[a + 14]};
}

// Mass-weighted mean of the seven positions, the point the dipole reduces to when every charge is
// zero.
Vec3 centre_of_mass(const std::vector<double>& x) {
    Vec3 r{};
    for (std::size_t c = 0; c < 3; ++c) {
        double h = 0;
        for (int a = 0; a < 5; ++a) h += position(x, a)[c];
        // Hydrogens weigh 1.007825 and oxygens 15.9949146; the divisor is their total, 5 ×
        // 1.007825 + 2 × 15.9949146 = 37.0289542.
        r[c] = (1.007825 * h + 15.9949146 * position(x, 5)[c] + 15.9949146 * position(x, 6)[c]) / 37.0289542;
    }
    return r;
}

// Takes internal positions, not raw atom indices, and returns their Euclidean distance.
double distance(const std::vector<double>& x, int i, int j) {
    const Vec3 a = position(x, i), b = position(x, j);
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Pair table of internal positions with centre 0 and width 1: s(i, j) = exp(-r/3).
PairTable plain_pairs(const std::vector<double>& x) {
    // Entry i + 7j holds the pair (i, j); both orders are filled, so the table is symmetric, and
    // the diagonal stays 0.
    PairTable s{};
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j)
            if (i != j) s[static_cast<std::size_t>(i + 7 * j)] = std::exp(-distance(x, i, j) / 3.0);
    return s;
}

// The surfaces under test, built once per test; each test loads its own coefficient files.
class ZundelSurfaces : public ::testing::Test {
protected:
    zundel::Surfaces surfaces;

    // Needs load to have run first; the 21 coordinates are passed as a seven-atom view over the
    // storage of x.
    double energy_at(const std::vector<double>& x) {
        double e = 0;
        surfaces.zundelpot(e, ConstAtomArray(x.data(), 7));
        return e;
    }

    // Same contract as energy_at: the dipole surface must already be loaded.
    Vec3 dipole_at(const std::vector<double>& x) {
        Vec3 d{};
        surfaces.zundeldip(d, ConstAtomArray(x.data(), 7));
        return d;
    }

    // Both files are rewritten and both surfaces reloaded on every call, so a test that changes
    // one coefficient set still hands the other over unchanged. The files must exist before the
    // two pre calls read them.
    void load(const Coefficients& energy, const Coefficients& dipole) {
        write_file(zundel_energy_file, file_text(energy));
        write_file(zundel_dipole_file, file_text(dipole));
        surfaces.prezundelpot();
        surfaces.prezundeldip();
    }
};

void expect_vec_near(const Vec3& a, const Vec3& b, double tolerance, const std::string& what) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], tolerance) << what << " component " << c;
}

TEST_F(ZundelSurfaces, ZeroCoefficientsGiveTheOffsetAndTheCentreOfMass) {
    ScratchDirectory dir;
    load(Coefficients(energy_coefficient_count), Coefficients(dipole_coefficient_count));
    const auto x = geometry();
    // With every weight zero only the constant remains, and it is compared bit for bit.
    EXPECT_EQ(energy_at(x), offset);
    const Vec3 d = dipole_at(x), r = centre_of_mass(x);
    // Zero charges leave only the reference point, so the dipole equals the centre of mass.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(d[c], r[c]);
}

// One weight 1 and the rest 0: the energy minus the offset is that one entry of the energy vector,
// a basis function or a low-degree function times a long-range term worked out here by hand.
TEST_F(ZundelSurfaces, OneHotEnergyCoefficients) {
    ScratchDirectory dir;
    const auto x = geometry();
    std::vector<double> basis(7785);
    // The expected basis values come from plain_pairs, so they rely on the default tables giving
    // every pair centre 0 and width 1.
    surfaces.bases().getv_x5y2(7785, plain_pairs(x), basis);
    // Long-range term of one pair: exp(-r)/r.
    auto y = [&x](int i, int j) { return std::exp(-distance(x, i, j)) / distance(x, i, j); };
    double ho = 0, hh = 0;
    // ho averages the ten hydrogen–oxygen pairs and hh the ten hydrogen–hydrogen pairs; oo is the
    // single oxygen pair.
    for (int h = 0; h < 5; ++h) ho += (y(h, 5) + y(h, 6)) / 10;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) hh += y(i, j) / 10;
    const double oo = y(5, 6);
    struct Case {
        std::size_t k;
        double expected;
    };
    // Indices 0 to 7784 select a basis function, and index 0 is the constant 1. Index 7785 + 3m +
    // t selects basis m times long-range term t, where t = 0, 1, 2 means ho, hh, oo. So 7785
    // itself is 1 × ho, and 7961 = 7785 + 3 × 58 + 2 is basis[58] × oo.
    const std::vector<Case> cases = {
        {0, 1.0},
        {1, basis[1]},
        {15, basis[15]},
        {58, basis[58]},
        {59, basis[59]},
        {2469, basis[2469]},
        {7784, basis[7784]},
        {7785, ho},
        {7786, hh},
        {7787, oo},
        {7785 + 3 * 5, basis[5] * ho},
        {7785 + 3 * 58 + 1, basis[58] * hh},
        {7961, basis[58] * oo},
    };
    Coefficients dipole(dipole_coefficient_count);
    for (const Case& c : cases) {
        // A fresh all-zero set for each case, so exactly one weight is 1.
        Coefficients energy(energy_coefficient_count);
        energy.weights[c.k] = 1.0;
        load(energy, dipole);
        // The tolerance is relative for large expected values and absolute near zero.
        EXPECT_NEAR(energy_at(x) - offset, c.expected, 1e-12 * (1 + std::abs(c.expected))) << "coefficient " << c.k;
    }
}

// One dipole weight 1: each atom carries its own basis function k as its charge, so the dipole is
// R + sum over the atoms of b_a(k) (x_a - R).
TEST_F(ZundelSurfaces, OneHotDipoleCoefficients) {
    ScratchDirectory dir;
    const auto x = geometry();
    const PairTable s = plain_pairs(x);
    const Vec3 r = centre_of_mass(x);
    std::vector<std::vector<double>> charges(7);
    // Each hydrogen's charge functions see the pair table reordered: the other six positions come
    // first, in order, and the hydrogen itself comes last.
    for (int a = 0; a < 5; ++a) {
        std::array<int, 7> p{};
        int n = 0;
        for (int i = 0; i < 7; ++i)
            if (i != a) p[static_cast<std::size_t>(n++)] = i;
        p[6] = a;
        charges[static_cast<std::size_t>(a)].resize(2512);
        surfaces.bases().getv_x4y2z(2512, permuted(s, p), charges[static_cast<std::size_t>(a)]);
    }
    // An oxygen's order keeps the five hydrogens, then the other oxygen, then the oxygen itself.
    for (int a = 5; a < 7; ++a) {
        charges[static_cast<std::size_t>(a)].resize(1332);
        surfaces.bases().getv_x5yz(1332, permuted(s, {0, 1, 2, 3, 4, a == 5 ? 6 : 5, a}),
                                   charges[static_cast<std::size_t>(a)]);
    }
    Coefficients energy(energy_coefficient_count);
    // Weights below 2512 are hydrogen charge functions and 2512 to 3843 are the 1332 oxygen ones;
    // 2512 + 19 reads entry 19 of each oxygen's list.
    for (std::size_t k : {0u, 1u, 28u, 649u, 2511u, 2512u, 2513u, 2512u + 19u, 3843u}) {
        Coefficients dipole(dipole_coefficient_count);
        dipole.weights[k] = 1.0;
        load(energy, dipole);
        Vec3 expected = r;
        const bool hydrogen = k < 2512;
        // Only atoms of the weight's kind get a nonzero charge; the other kind adds nothing.
        for (int a = hydrogen ? 0 : 5; a < (hydrogen ? 5 : 7); ++a) {
            const double q = charges[static_cast<std::size_t>(a)][hydrogen ? k : k - 2512];
            const Vec3 xa = position(x, a);
            for (std::size_t c = 0; c < 3; ++c) expected[c] += q * (xa[c] - r[c]);
        }
        expect_vec_near(dipole_at(x), expected, 1e-12, "coefficient " + std::to_string(k));
    }
}

// Centres and widths chosen for this geometry so that every pair variable is 0, or every one is 1:
// the closed-form values of the bases come out of the whole surface.
TEST_F(ZundelSurfaces, PairVariablesZeroOrOneFromTheFiles) {
    ScratchDirectory dir;
    const auto x = geometry();
    const Vec3 r = centre_of_mass(x);
    // Builds centre and width tables, with n zero weights, that set every off-diagonal pair to the
    // chosen value; the diagonal keeps its default.
    auto tables = [&x](double value, std::size_t n) {
        Coefficients c(n);
        for (int i = 0; i < 7; ++i)
            for (int j = 0; j < 7; ++j)
                if (i != j) {
                    // value 0: centre exp(-r/3), width 1; value 1: centre exp(-r/3) - 0.5, width 0.5.
                    const auto k = static_cast<std::size_t>(i + 7 * j);
                    c.centre[k] = std::exp(-distance(x, i, j) / 3.0) - 0.5 * value;
                    c.width[k] = value == 0 ? 1.0 : 0.5;
                }
        return c;
    };
    struct Case {
        double pair_value;
        bool energy;
        std::size_t k;
        double value;  // of the basis function
    };
    // Values of energy basis functions 0 to 15 when every pair variable is 0.
    const double first16[] = {1, 0, 0, 0, -0.5, 0, 0, -0.5, 0, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5, 0};
    std::vector<Case> cases;
    for (std::size_t k = 0; k < 16; ++k) cases.push_back({0.0, true, k, first16[k]});
    // Each remaining case sets one weight to 1 over the given tables; as before, dipole indices
    // from 2512 on are oxygen functions.
    cases.insert(cases.end(), {
                                  {1.0, true, 1, 1.0},
                                  {1.0, true, 4, 0.5},
                                  {1.0, true, 10, 0.5},
                                  {1.0, true, 15, 1.0},
                                  {0.0, false, 6, -0.5},
                                  {0.0, false, 21, -1.0},
                                  {0.0, false, 588, 12 / 27.712812921102035},
                                  {1.0, false, 1, 2.0},
                                  {1.0, false, 6, 3.5},
                                  {1.0, false, 122, -8 / 9.797958971132712},
                                  {0.0, false, 2512 + 5, -0.5},
                                  {0.0, false, 2512 + 297, 12 / 27.712812921102035},
                                  {1.0, false, 2512 + 70, -4 / 9.797958971132712},
                                  {1.0, false, 2512 + 19, 1.0},
                              });
    for (const Case& c : cases) {
        Coefficients energy = tables(c.pair_value, energy_coefficient_count);
        Coefficients dipole = tables(c.pair_value, dipole_coefficient_count);
        (c.energy ? energy : dipole).weights[c.k] = 1.0;
        load(energy, dipole);
        const std::string what = (c.energy ? "energy " : "dipole ") + std::to_string(c.k);
        if (c.energy) {
            // The tolerance here is looser than in the one-hot tests.
            EXPECT_NEAR(energy_at(x) - offset, c.value, 1e-9) << what;
            continue;
        }
        // Every atom of the kind carries the same charge: the dipole is R + q (sum of x_a - R).
        Vec3 expected = r;
        const bool hydrogen = c.k < 2512;
        for (int a = hydrogen ? 0 : 5; a < (hydrogen ? 5 : 7); ++a)
            for (std::size_t d = 0; d < 3; ++d) expected[d] += c.value * (position(x, a)[d] - r[d]);
        expect_vec_near(dipole_at(x), expected, 1e-9, what);
    }
}

// Gives small random weights in ±1e-3 and tables graded by pair class. A pair with m oxygens gets
// centre 0.2 + 0.1m and width 0.15 + 0.05m, so a hydrogen–oxygen pair has 0.3 and 0.2. Unless
// per_class is set, each centre also moves by up to ±0.02, so like pairs differ; the diagonal is
// filled too.
Coefficients random_coefficients(std::size_t n, std::mt19937& rng, bool per_class) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Coefficients c(n);
    for (double& w : c.weights) w = 1e-3 * u(rng);
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j) {
            const int oxygens = (i >= 5) + (j >= 5);  // internal positions 5 and 6 are the oxygens
            const auto k = static_cast<std::size_t>(i + 7 * j);
            c.centre[k] = 0.2 + 0.1 * oxygens + (per_class ? 0.0 : 0.02 * u(rng));
            c.width[k] = 0.15 + 0.05 * oxygens;
        }
    return c;
}

// Unused table entries (the diagonal and below it), the skipped lines, the rest of a table's last
// line and everything after the last weight may hold anything; commas and D exponents separate
// and mark numbers as well as blanks and E.
TEST_F(ZundelSurfaces, UnusedEntriesAndSkippedTextAreIgnored) {
    ScratchDirectory dir;
    std::mt19937 rng(5);
    const Coefficients energy = random_coefficients(energy_coefficient_count, rng, false);
    const Coefficients dipole = random_coefficients(dipole_coefficient_count, rng, false);
    const auto x = geometry();
    load(energy, dipole);
    const double clean_energy = energy_at(x);
    const Vec3 clean_dipole = dipole_at(x);

    // Writes a coefficient set as text with junk everywhere the reader should skip, keeping every
    // number that is used.
    auto messy = [](const Coefficients& c) {
        std::string text = "1.0 2.0 these words are skipped, x,,y\n";
        auto table = [&text](const std::array<double, 49>& t, int seed) {
            for (int k = 0; k < 49; ++k) {
                // Entry k is the pair (k % 7, k / 7), the tables' own index; only i < j is used.
                // Every other entry gets 0 or a huge negative filler, and the zero widths show
                // that unused widths of 0 are accepted.
                const int i = k % 7, j = k / 7;
                const double v = i < j ? t[static_cast<std::size_t>(k)] : (k % 2 ? 0.0 : -1.0e300 + seed);
                std::string n = number(v);
                // Every third number that was written with an exponent gets D in place of e.
                if (k % 3 == 0 && n.find('e') != std::string::npos) n[n.find('e')] = 'D';
                // Separators alternate between a spaced comma and two blanks, with a line break
                // after every tenth entry.
                text += n + (k % 4 == 0 ? " , " : "  ");
                if (k % 10 == 9) text += '\n';
            }
            text += " 99 garbage,, after the table\n";
        };
        table(c.centre, 1);
        // A stray line of numbers between the centres and the widths.
        text += "0 0 0\n";
        table(c.width, 2);
        text += "\n,,,not numbers\n";
        // Comma-separated weights: the first line holds one, and each later line holds three.
        for (std::size_t k = 0; k < c.weights.size(); ++k) text += number(c.weights[k]) + (k % 3 ? "," : ",\n");
        text += " trailing words 1.0q0 ,, never read\n";
        return text;
    };
    write_file(zundel_energy_file, messy(energy));
    write_file(zundel_dipole_file, messy(dipole));
    surfaces.prezundelpot();
    surfaces.prezundeldip();
    // Bit-for-bit equality: the junk must change no value that is read.
    EXPECT_EQ(energy_at(x), clean_energy);
    const Vec3 d = dipole_at(x);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(d[c], clean_dipole[c]);
}

// Each surface uses its own file's tables.
TEST_F(ZundelSurfaces, EachSurfaceUsesItsOwnTables) {
    ScratchDirectory dir;
    std::mt19937 rng(9);
    Coefficients energy = random_coefficients(energy_coefficient_count, rng, true);
    Coefficients dipole = random_coefficients(dipole_coefficient_count, rng, true);
    const auto x = geometry();
    load(energy, dipole);
    const double e0 = energy_at(x);
    const Vec3 d0 = dipole_at(x);
    // Index 1 + 7 × 5 is the used pair (1, 5); the dipole must not change at all.
    energy.centre[1 + 7 * 5] += 0.05;
    load(energy, dipole);
    EXPECT_NE(energy_at(x), e0);
    const Vec3 d1 = dipole_at(x);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(d1[c], d0[c]);
    // Index 2 + 7 × 6 is the used pair (2, 6) of the dipole widths.
    dipole.width[2 + 7 * 6] *= 1.5;
    load(energy, dipole);
    // The Vec3 inequality holds if any one component differs.
    EXPECT_NE(dipole_at(x), d0);
    EXPECT_NE(energy_at(x), e0);  // the energy file's change stays
}

// Atom i of the result is raw atom order[i] of x, rotated and then shifted. order uses raw
// indices, where atoms 0 and 1 are the oxygens according to driver_atom.
std::vector<double> transformed(const std::vector<double>& x, const std::array<int, 7>& order,
                                const std::array<std::array<double, 3>, 3>& rotation, const Vec3& shift) {
    std::vector<double> y(21);
    for (int i = 0; i < 7; ++i)
        for (int c = 0; c < 3; ++c) {
            double v = shift[static_cast<std::size_t>(c)];
            for (int k = 0; k < 3; ++k)
                v += rotation[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)] *
                     x[static_cast<std::size_t>(order[static_cast<std::size_t>(i)] + 7 * k)];
            y[static_cast<std::size_t>(i + 7 * c)] = v;
        }
    return y;
}

// With one centre and width per pair class, relabelling like atoms changes nothing; translating
// moves the dipole with the atoms, rotating turns it; unequal tables within a class break the
// hydrogen symmetry.
TEST_F(ZundelSurfaces, SymmetriesOfTheSurfaces) {
    ScratchDirectory dir;
    std::mt19937 rng(13);
    const auto x = geometry();
    const std::array<std::array<double, 3>, 3> identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    const double a = 0.7, ca = std::cos(a), sa = std::sin(a);
    const std::array<std::array<double, 3>, 3> turn = {{{ca, -sa, 0}, {sa, ca, 0}, {0, 0, 1}}};
    const std::array<int, 7> same = {0, 1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        std::array<int, 7> order;
        const std::array<std::array<double, 3>, 3>* rotation;
        Vec3 shift;
    };
    // Raw atoms 2 to 6 are the hydrogens, so the first case permutes only hydrogens, the second
    // swaps the oxygens and the third does both.
    const std::vector<Case> cases = {
        {"hydrogens reordered", {0, 1, 6, 4, 2, 5, 3}, &identity, {0, 0, 0}},
        {"oxygens swapped", {1, 0, 2, 3, 4, 5, 6}, &identity, {0, 0, 0}},
        {"both", {1, 0, 3, 2, 6, 5, 4}, &identity, {0, 0, 0}},
        {"translated", same, &identity, {0.7, -1.3, 2.1}},
        {"rotated", same, &turn, {0, 0, 0}},
    };
    // Per-class tables, so every pair of the same class shares its centre and width.
    load(random_coefficients(energy_coefficient_count, rng, true),
         random_coefficients(dipole_coefficient_count, rng, true));
    const double e0 = energy_at(x);
    const Vec3 d0 = dipole_at(x);
    for (const Case& c : cases) {
        const auto y = transformed(x, c.order, *c.rotation, c.shift);
        EXPECT_NEAR(energy_at(y), e0, 1e-11 * std::abs(e0)) << c.what;
        // The dipole moves like a point: it is rotated, then shifted.
        Vec3 expected{};
        for (std::size_t i = 0; i < 3; ++i) {
            expected[i] = c.shift[i];
            for (std::size_t k = 0; k < 3; ++k) expected[i] += (*c.rotation)[i][k] * d0[k];
        }
        expect_vec_near(dipole_at(y), expected, 1e-10, c.what);
    }
    // With jittered tables the same hydrogen reordering must now change the energy.
    load(random_coefficients(energy_coefficient_count, rng, false),
         random_coefficients(dipole_coefficient_count, rng, false));
    const auto y = transformed(x, cases[0].order, identity, {0, 0, 0});
    EXPECT_GT(std::abs(energy_at(y) - energy_at(x)), 1e-8);
}

// Start-up refuses every file it cannot take as it is, naming the file; status 2.
TEST_F(ZundelSurfaces, BadFilesEndTheProgram) {
    // Files of zero coefficients, the base that every case edits.
    const std::string good_energy = file_text(Coefficients(energy_coefficient_count));
    const std::string good_dipole = file_text(Coefficients(dipole_coefficient_count));
    auto replace_first = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        return text.replace(at, from.size(), to);
    };
    // Drops the final line end, then everything from the last space on, so the last weight is
    // lost.
    auto drop_last_number = [](std::string text) {
        text.pop_back();  // the final line end
        return text.substr(0, text.find_last_of(' '));
    };
    Coefficients zero_width(dipole_coefficient_count);
    // Pair (3, 5) is used, so its zero width must be refused.
    zero_width.width[3 + 7 * 5] = 0.0;
    struct Case {
        const char* what;
        bool energy;
        std::string text;  // "<missing>" or "<directory>" for no readable file, "<endless>" for /dev/zero
        std::string message;
    };
    // The messages are regular expressions, so dots and parentheses are escaped.
    const std::vector<Case> cases = {
        {"missing", true, "<missing>", "cannot be opened"},
        {"missing", false, "<missing>", "cannot be opened"},
        {"a directory", true, "<directory>", "cannot be read"},
        {"a link to a file that never ends", false, "<endless>",
         "is longer than 67108864 bytes, far more than a coefficient file holds"},
        {"empty", true, "", "ends before the centres"},
        {"one weight short", true, drop_last_number(good_energy), "ends before the last number of the fit"},
        {"one weight short", false, drop_last_number(good_dipole), "ends before the last number of the fit"},
        {"no weights line", false, good_dipole.substr(0, good_dipole.find("fit coefficients")), "ends before the fit"},
        {"letters", true, replace_first(good_energy, " 0 ", " 0x1 "), "malformed number \"0x1\""},
        {"Q exponent", false, replace_first(good_dipole, " 1 ", " 1Q0 "), "malformed number \"1Q0\""},
        {"exponent without digits", true, replace_first(good_energy, " 0\n", " 1.5e\n"), "malformed number \"1.5e\""},
        {"overflow", true, replace_first(good_energy, " 0 ", " 1e999 "), "malformed number \"1e999\""},
        {"nan", false, replace_first(good_dipole, " 0 ", " nan "), "malformed number \"nan\""},
        {"empty field", true, replace_first(good_energy, " 0 ", " 0,, "), "empty field"},
        {"leading comma", false, replace_first(good_dipole, "widths\n", "widths\n, "), "empty field"},
        {"long malformed number, quoted in part", true,
         replace_first(good_energy, " 0 ", " " + std::string(80, '1') + "x "),
         "malformed number \"" + std::string(64, '1') + "\\.\\.\\.\" in the centres"},
        {"zero width of a used pair", false, file_text(zero_width), "zero or non-finite width for the pair \\(3, 5\\)"},
    };
    for (const Case& c : cases) {
        ScratchDirectory dir;
        const char* name = c.energy ? zundel_energy_file : zundel_dipole_file;
        // Both files start good; only the one under test is removed and replaced, so the message
        // must name that file.
        write_file(zundel_energy_file, good_energy);
        write_file(zundel_dipole_file, good_dipole);
        std::filesystem::remove(name);
        if (c.text == "<directory>")
            std::filesystem::create_directory(name);
        else if (c.text == "<endless>")
            std::filesystem::create_symlink("/dev/zero", name);
        else if (c.text != "<missing>")
            write_file(name, c.text);
        const std::string expected = std::string("Zundel coefficient file \"") + name + "\" .*" + c.message;
        // The energy file loads first, so an energy fault ends the run there, and a dipole fault
        // ends it in the second call after a good energy load.
        const std::optional<rt::RunEnd> end = run_end_of([this] {
            surfaces.prezundelpot();
            surfaces.prezundeldip();
        });
        ASSERT_TRUE(end) << c.what;
        EXPECT_EQ(end->status, 2) << c.what;
        EXPECT_THAT(end->error_text, ::testing::ContainsRegex(expected)) << c.what;
    }
}

// Two surfaces loaded from different files keep their own coefficients and work arrays:
// evaluations interleaved between them give the bits that each gives alone.
TEST(ZundelSurfaceObjects, EachOwnsItsCoefficientsAndWorkArrays) {
    ScratchDirectory dir;
    std::mt19937 rng(17);
    // Each is large: on the heap, as the mode keeps it.
    const auto first = std::make_unique<zundel::Surfaces>(), second = std::make_unique<zundel::Surfaces>();
    // Each call draws fresh coefficients from the shared generator and rewrites the same file
    // names. The second load overwrites the files the first one read, so the first surface must
    // keep the coefficients it already read.
    auto load_into = [&rng](zundel::Surfaces& surfaces) {
        write_file(zundel_energy_file, file_text(random_coefficients(energy_coefficient_count, rng, false)));
        write_file(zundel_dipole_file, file_text(random_coefficients(dipole_coefficient_count, rng, false)));
        surfaces.prezundelpot();
        surfaces.prezundeldip();
    };
    load_into(*first);
    load_into(*second);
    auto x = geometry();
    const ConstAtomArray at(x.data(), 7);
    double e1 = 0, e2 = 0;
    Vec3 d1{}, d2{};
    first->zundelpot(e1, at);
    first->zundeldip(d1, at);
    second->zundelpot(e2, at);
    second->zundeldip(d2, at);
    // Different coefficients must give different energies, or the interleaving below would prove
    // nothing.
    EXPECT_NE(e1, e2);
    // Two rounds of mixed-order calls, each result compared bit for bit with the solo one. d is
    // reused as the output, so each dipole call must overwrite all of it.
    for (int round = 0; round < 2; ++round) {
        double e = 0;
        Vec3 d{};
        second->zundeldip(d, at);
        first->zundelpot(e, at);
        EXPECT_EQ(e, e1);
        second->zundelpot(e, at);
        EXPECT_EQ(e, e2);
        EXPECT_EQ(d, d2);
        first->zundeldip(d, at);
        EXPECT_EQ(d, d1);
    }
}

// A small coefficient text: centres 0, widths 1, and the given weights on one line.
std::string small_text(const std::string& weights) {
    // Each table has seven lines of seven entries; a heading, a separator line and the weights
    // follow.
    std::string text = "centres\n";
    for (int k = 0; k < 49; ++k) text += k % 7 == 6 ? "0\n" : "0 ";
    text += "widths\n";
    for (int k = 0; k < 49; ++k) text += k % 7 == 6 ? "1\n" : "1 ";
    return text + "fit coefficients\n---\n" + weights + "\n";
}

// A number of any length is read exactly as strtod reads it.
TEST(ZundelCoefficientText, NumbersOfAnyLength) {
    std::string digits;
    // The digits repeat the ten-step cycle 3, 0, 7, 4, 1, 8, 5, 2, 9, 6.
    for (int k = 0; k < 200; ++k) digits += static_cast<char>('0' + (7 * k + 3) % 10);
    const std::vector<std::string> numbers = {
        "0." + digits,
        digits + "D-190",
        "-" + digits.substr(0, 100) + "." + digits.substr(100) + "e-95",
        std::string(250, '0') + "1.5",
        "0." + std::string(320, '0') + digits,  // a subnormal
        "+" + digits + "." + digits + "E-300",
    };
    for (const std::string& n : numbers) {
        zundel::SurfaceCoefficients c(3);
        zundel::parse_coefficients(small_text("1.0 " + n + " 2.0"), "test", c);
        std::string for_strtod = n;
        // strtod has no D exponent, so the reference string turns D into E.
        for (char& ch : for_strtod)
            if (ch == 'D') ch = 'E';
        const double expected = std::strtod(for_strtod.c_str(), nullptr);
        // Compared as bits, so any rounding difference fails.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(c.fit_coef[1]), std::bit_cast<std::uint64_t>(expected))
            << n.size() << " characters: " << n;
        // The neighbouring weights must still be read correctly after the long number.
        EXPECT_EQ(c.fit_coef[0], 1.0);
        EXPECT_EQ(c.fit_coef[2], 2.0);
    }
}

// A malformed number of any length is refused with status 2, naming the file and quoting at most
// 64 characters of the number.
TEST(ZundelCoefficientText, MalformedNumbersOfAnyLength) {
    struct Case {
        std::string number;
        std::string quoted;
    };
    // A 64-character number is quoted whole; from 65 characters on, only the first 64 appear,
    // followed by three dots. The expected text includes the closing quote.
    const std::vector<Case> cases = {
        {std::string(63, '7') + "x", std::string(63, '7') + "x\""},
        {std::string(64, '7') + "x", std::string(64, '7') + "...\""},
        {std::string(199, '7') + "x", std::string(64, '7') + "...\""},
        {std::string(300, '1') + "e", std::string(64, '1') + "...\""},
    };
    for (const Case& c : cases) {
        zundel::SurfaceCoefficients into(3);
        EXPECT_TRUE(ends_with(
            [&] { zundel::parse_coefficients(small_text("1 " + c.number + " 2"), "w.dat", into); }, 2,
            "Zundel coefficient file \"w.dat\" has a malformed number \"" + c.quoted + " in the fit coefficients"))
            << c.number.size();
    }
}

// Whatever the bytes, reading either fills the coefficients or ends the run with status 2 naming
// the file: every prefix of a small good text, and the text with each byte in turn replaced.
TEST(ZundelCoefficientText, AnyBytesEndCleanly) {
    // Uses a comma, a tab and a D exponent; -1.25D+1 reads as -12.5.
    const std::string good = small_text("0.5, -1.25D+1\t3e-2");
    zundel::SurfaceCoefficients c(3);
    zundel::parse_coefficients(good, "good", c);
    EXPECT_EQ(c.fit_coef, (std::vector<double>{0.5, -12.5, 0.03}));

    // A parse that succeeds passes. One that ends must throw rt::RunEnd with status 2 and the
    // quoted file name; any other exception escapes and fails the test.
    auto check = [](const std::string& text, const std::string& what) {
        zundel::SurfaceCoefficients into(3);
        try {
            zundel::parse_coefficients(text, "bytes.dat", into);
        } catch (const rt::RunEnd& end) {
            EXPECT_EQ(end.status, 2) << what;
            EXPECT_NE(end.error_text.find("\"bytes.dat\""), std::string::npos) << what;
        }
    };
    // Every proper prefix, from the empty text up to one byte short.
    for (std::size_t n = 0; n < good.size(); ++n) check(good.substr(0, n), "prefix " + std::to_string(n));
    for (std::size_t k = 0; k < good.size(); ++k)
        for (const char b : {'\0', '\xff', ',', '\n', 'e'}) {
            std::string text = good;
            text[k] = b;
            check(text, "byte " + std::to_string(k) + " replaced by " + std::to_string(static_cast<unsigned char>(b)));
        }
}

}  // namespace
