/*
 * Tests the three invariant bases, the energy, hydrogen and oxygen lists, each evaluated from a 7
 * by 7 table of pair variables by a getv method of one shared Bases object. BasisCase bundles
 * three things for each list: the basis that describes entries by position, the definition whose
 * generator rows give each primary and secondary as a term string, and the evaluator that fills a
 * span of values. The tests pin the sizes, degree blocks, layout and names of the entries, spot
 * values on constant tables, prefix writing and the stop on bad sizes. They then check invariance
 * under reorderings of like atoms and agreement with a slow evaluator built straight from the term
 * strings.
 */
#include "pes/zundel/zundel_basis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "run_end.hpp"
#include "zundel_test_support.hpp"

namespace {

using namespace zundel;
using zundel_test::permuted;

struct BasisCase {
    const char* name;
    // Returns a reference into the shared Bases, so every test sees the same built object.
    std::function<InvariantBasis&()> basis;
    std::function<const BasisDefinition&()> definition;
    // Called as getv(m, table, out): m is the number of leading values to write, and out must hold
    // at least m of them.
    std::function<void(std::int32_t, const PairTable&, std::span<double>)> getv;
};

// The three bases, built once for all the tests of this file.
Bases& shared_bases() {
    // A function-local static, built on the first call from whichever test runs first and kept for
    // the rest of the run.
    static Bases b;
    return b;
}

// The lambdas reach shared_bases() only when called, so the bases are not built until a test asks
// for a list.
const std::vector<BasisCase>& bases() {
    // The order of these cases gives the basis index 0, 1, 2 that the tables of the tests below
    // use: energy, hydrogen, oxygen.
    static const std::vector<BasisCase> cases = {
        {"energy", []() -> InvariantBasis& { return shared_bases().energy; }, energy_basis_definition,
         [](std::int32_t m, const PairTable& s, std::span<double> v) { shared_bases().getv_x5y2(m, s, v); }},
        {"hydrogen", []() -> InvariantBasis& { return shared_bases().hydrogen; }, hydrogen_basis_definition,
         [](std::int32_t m, const PairTable& s, std::span<double> v) { shared_bases().getv_x4y2z(m, s, v); }},
        {"oxygen", []() -> InvariantBasis& { return shared_bases().oxygen; }, oxygen_basis_definition,
         [](std::int32_t m, const PairTable& s, std::span<double> v) { shared_bases().getv_x5yz(m, s, v); }},
    };
    return cases;
}

// The table is 7 by 7 with i running fastest: pair (2, 3) sits at 2 + 7 * 3 = 23, the same layout
// that DirectEvaluator::pair reads.
double& at(PairTable& s, int i, int j) { return s[static_cast<std::size_t>(i + 7 * j)]; }

PairTable constant_table(double value) {
    // Value-initialised, so the diagonal stays zero and only the 42 off-diagonal pairs take the
    // value.
    PairTable s{};
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j)
            if (i != j) at(s, i, j) = value;
    return s;
}

PairTable random_table(std::mt19937& rng) {
    // Each pair is drawn once and written to both (i, j) and (j, i), so the table is symmetric
    // with a zero diagonal; the fixed draw order makes a given seed yield the same table every
    // run.
    std::uniform_real_distribution<double> u(-1.2, 1.2);
    PairTable s{};
    for (int j = 0; j < 7; ++j)
        for (int i = 0; i < j; ++i) at(s, i, j) = at(s, j, i) = u(rng);
    return s;
}

std::vector<double> values(const BasisCase& c, const PairTable& s) {
    // Sized to the full list and evaluated at that size, which is the last of the accepted sizes.
    std::vector<double> v(static_cast<std::size_t>(c.basis().size()));
    c.getv(c.basis().size(), s, v);
    return v;
}

// Normalised Hermite functions from the physicists' recursion H_(n+1) = 2x H_n - 2n H_(n-1),
// divided by sqrt(2^(n+1) n!) for n >= 2.
double hermite_by_recursion(int n, double x) {
    // Orders 0 and 1 are returned directly: the general division would turn H_0 = 1 into
    // 1/sqrt(2), while H_1 = 2x over sqrt(4) gives x anyway.
    if (n == 0) return 1.0;
    if (n == 1) return x;
    // previous and current start as H_0 = 1 and H_1 = 2x; pass k turns them into H_k and H_(k+1),
    // so after n - 1 passes current holds H_n.
    double previous = 1.0, current = 2.0 * x, factorial = 1.0;
    for (int k = 1; k < n; ++k) {
        const double next = 2.0 * x * current - 2.0 * k * previous;
        previous = current;
        current = next;
    }
    for (int k = 2; k <= n; ++k) factorial *= k;
    // Worked: n = 2 gives (4x^2 - 2)/sqrt(8 * 2) = x^2 - 0.5, so -0.5 at x = 0; n = 4 at 0 gives
    // 12/sqrt(768) = 12/27.7128..., n = 6 at 0 gives -120/sqrt(92160) = -120/303.578..., and n = 3
    // at 1 gives -4/sqrt(96) = -4/9.79795..., the constants of the spot values below.
    return current / std::sqrt(std::pow(2.0, n + 1) * factorial);
}

TEST(ZundelBasis, HermiteFunctionsAreNormalisedHermitePolynomials) {
    // The tolerance grows with the reference, so large values of the higher orders are compared
    // relatively and small ones absolutely.
    for (int n = 0; n <= 7; ++n)
        for (double x : {-1.7, -0.5, 0.0, 0.3, 1.0, 2.4})
            EXPECT_NEAR(hermite(n, x), hermite_by_recursion(n, x), 1e-13 * (1 + std::abs(hermite_by_recursion(n, x))))
                << "n=" << n << " x=" << x;
}

TEST(ZundelBasis, AcceptedSizesAreTheRunningCountsPerDegree) {
    // Running totals per degree: the hydrogen list holds 1 entry of degree 0, 5 of degree 1 (6 -
    // 1), 26 of degree 2 (32 - 6), and so on; the last total is the size of each list.
    const std::vector<std::vector<std::int32_t>> expected = {
        {1, 4, 16, 59, 218, 772, 2651, 7785},
        {1, 6, 32, 149, 650, 2512},
        {1, 5, 22, 90, 355, 1332, 4274},
    };
    for (std::size_t b = 0; b < bases().size(); ++b) {
        const auto& basis = bases()[b].basis();
        // These are the only sizes getv takes; UnknownSizesStop tries values off these lists.
        const auto sizes = basis.accepted_sizes();
        EXPECT_EQ(std::vector<std::int32_t>(sizes.begin(), sizes.end()), expected[b]) << bases()[b].name;
        // Every entry sits in the degree block that its degree says.
        for (std::size_t d = 0; d < sizes.size(); ++d)
            for (std::int32_t k = d == 0 ? 0 : sizes[d - 1]; k < sizes[d]; ++k)
                ASSERT_EQ(basis.entry(k).degree, static_cast<int>(d)) << bases()[b].name << " entry " << k;
    }
}

// Each primary stands at its position as the entry of exponent one, each irreducible at its
// position as the entry of that secondary alone, and each term has as many distinct images under
// the group as the table says.
TEST(ZundelBasis, GeneratorsStandAtTheirPositionsWithTheirOrbitSizes) {
    // Per basis, the number of distinct irreducible positions of each degree; they match the
    // irreducible ranges of LayoutRanges, such as the 12 energy entries of degree 3 at 47 to 58.
    const std::vector<std::map<int, int>> irreducibles_per_degree = {
        {{2, 1}, {3, 12}, {4, 38}, {5, 101}, {6, 224}},
        {{2, 4}, {3, 23}, {4, 62}},
        {{2, 3}, {3, 16}, {4, 48}, {5, 117}},
    };
    const std::vector<int> primary_counts = {20, 20, 21};
    for (std::size_t b = 0; b < bases().size(); ++b) {
        const auto& c = bases()[b];
        const auto& def = c.definition();
        const auto& basis = c.basis();
        const auto orbits = basis.orbit_sizes();
        // orbit_sizes gives one value per primary row and then one per irreducible row, in
        // definition order, so row walks both lists with a single index.
        ASSERT_EQ(orbits.size(), def.primaries.size() + def.irreducibles.size());
        EXPECT_EQ(static_cast<int>(def.primaries.size()), primary_counts[b]);
        std::size_t row = 0;
        for (std::size_t k = 0; k < def.primaries.size(); ++k, ++row) {
            const GeneratorRow& g = def.primaries[k];
            // Primaries are named P1, P2, ... by their order in the definition, whatever their
            // position in the list.
            EXPECT_EQ(basis.describe(g.position), "P" + std::to_string(k + 1)) << c.name << " " << g.term;
            EXPECT_EQ(basis.entry(g.position).degree, g.degree) << c.name << " " << g.term;
            EXPECT_EQ(orbits[row], g.orbit) << c.name << " " << g.term;
        }
        std::map<int, int> per_degree;
        int last_position = -1;
        for (const GeneratorRow& g : def.irreducibles) {
            EXPECT_EQ(basis.describe(g.position), "S" + std::to_string(g.position)) << c.name;
            EXPECT_EQ(basis.entry(g.position).degree, g.degree) << c.name << " " << g.position;
            // A row whose term is "0" defines the identically zero secondary and must report orbit
            // 0 whatever its row says.
            EXPECT_EQ(orbits[row++], std::string(g.term) == "0" ? 0 : g.orbit) << c.name << " " << g.position;
            // Consecutive rows may share one position, and DirectEvaluator sums them into a single
            // secondary, so a degree is counted only when the position changes.
            if (g.position != last_position) ++per_degree[g.degree];
            last_position = g.position;
        }
        EXPECT_EQ(per_degree, irreducibles_per_degree[b]) << c.name;
    }
}

// Where the primary passes, the lone primaries, the products of secondaries and the irreducibles
// lie in each list.
TEST(ZundelBasis, LayoutRanges) {
    // pass is an entry with a primary factor that is not a lone primary; primary is one primary to
    // the first power; product has no primaries and two or more secondaries; irreducible is a
    // single secondary alone.
    enum Kind { pass, primary, product, irreducible };
    struct Range {
        int basis;
        std::int32_t first, last;
        Kind kind;
        int lo = 0, hi = 0;  // lowest primary of a pass / primary numbers
    };
    // Each basis's ranges must tile its list from entry 1 to its last entry; entry 0, the
    // constant, is left out. Each degree block runs its passes, then that degree's new primaries,
    // then products, then irreducibles, as far as each is present.
    const std::vector<Range> ranges = {
        {0, 1, 3, primary, 1, 3},         {0, 4, 9, pass, 1, 3},
        {0, 10, 14, primary, 4, 8},       {0, 15, 15, irreducible},
        {0, 16, 43, pass, 1, 3},          {0, 44, 46, primary, 9, 11},
        {0, 47, 58, irreducible},         {0, 59, 174, pass, 1, 8},
        {0, 175, 178, primary, 12, 15},   {0, 179, 179, product},
        {0, 180, 217, irreducible},       {0, 218, 655, pass, 1, 11},
        {0, 656, 658, primary, 16, 18},   {0, 659, 670, product},
        {0, 671, 771, irreducible},       {0, 772, 2310, pass, 1, 15},
        {0, 2311, 2312, primary, 19, 20}, {0, 2313, 2426, product},
        {0, 2427, 2650, irreducible},     {0, 2651, 7784, pass, 1, 20},
        {1, 1, 5, primary, 1, 5},         {1, 6, 20, pass, 1, 5},
        {1, 21, 27, primary, 6, 12},      {1, 28, 31, irreducible},
        {1, 32, 121, pass, 1, 5},         {1, 122, 125, primary, 13, 16},
        {1, 126, 148, irreducible},       {1, 149, 518, pass, 1, 5},
        {1, 519, 574, pass, 6, 12},       {1, 575, 578, primary, 17, 20},
        {1, 579, 587, product},           {1, 588, 649, irreducible},
        {1, 650, 2220, pass, 1, 5},       {1, 2221, 2409, pass, 6, 12},
        {1, 2410, 2425, pass, 13, 16},    {1, 2426, 2511, product},
        {2, 1, 4, primary, 1, 4},         {2, 5, 14, pass, 1, 4},
        {2, 15, 18, primary, 5, 8},       {2, 19, 21, irreducible},
        {2, 22, 69, pass, 1, 4},          {2, 70, 73, primary, 9, 12},
        {2, 74, 89, irreducible},         {2, 90, 274, pass, 1, 4},
        {2, 275, 296, pass, 5, 8},        {2, 297, 300, primary, 13, 16},
        {2, 301, 306, product},           {2, 307, 354, irreducible},
        {2, 355, 1070, pass, 1, 4},       {2, 1071, 1150, pass, 5, 8},
        {2, 1151, 1162, pass, 9, 12},     {2, 1163, 1166, primary, 17, 20},
        {2, 1167, 1214, product},         {2, 1215, 1331, irreducible},
        {2, 1332, 3904, pass, 1, 4},      {2, 3905, 4186, pass, 5, 8},
        {2, 4187, 4260, pass, 9, 12},     {2, 4261, 4272, pass, 13, 16},
        {2, 4273, 4273, primary, 21, 21},
    };
    std::vector<std::int32_t> covered(3, 0);
    for (const Range& r : ranges) {
        const auto& basis = bases()[static_cast<std::size_t>(r.basis)].basis();
        // covered holds the last entry checked per basis, starting at 0, so the first range of a
        // basis must start at 1 and each later one right after the one before it.
        EXPECT_EQ(r.first, covered[static_cast<std::size_t>(r.basis)] + 1) << "ranges leave a gap before " << r.first;
        covered[static_cast<std::size_t>(r.basis)] = r.last;
        for (std::int32_t k = r.first; k <= r.last; ++k) {
            const auto& e = basis.entry(k);
            const auto lowest = std::find_if(e.exponents.begin(), e.exponents.end(), [](int x) { return x != 0; });
            // p is the 1-based number of the lowest primary with a nonzero exponent, or 0 when
            // there is none; for P2*P3^2 it is 2.
            const int p = lowest == e.exponents.end() ? 0 : static_cast<int>(lowest - e.exponents.begin()) + 1;
            // lone needs exactly one nonzero exponent, equal to one, and no secondaries: P9
            // qualifies, but P9^2 and P1*S15 do not.
            const bool lone =
                p != 0 && *lowest == 1 && e.secondaries.empty() &&
                std::count(e.exponents.begin(), e.exponents.end(), 0) == static_cast<long>(e.exponents.size()) - 1;
            Kind kind = pass;
            if (p == 0)
                kind = e.secondaries.size() == 1 ? irreducible : product;
            else if (lone)
                kind = primary;
            ASSERT_EQ(kind, r.kind) << "basis " << r.basis << " entry " << k << " " << basis.describe(k);
            // Entries without primaries carry lo = hi = 0 and get no bound; for a primary range
            // lo..hi are the primary numbers, and for a pass they bound the lowest primary.
            if (p != 0) {
                EXPECT_GE(p, r.lo) << "basis " << r.basis << " entry " << k;
                EXPECT_LE(p, r.hi) << "basis " << r.basis << " entry " << k;
            }
        }
    }
    // The last covered entry is each size minus one: 7785, 2512 and 4274 entries.
    EXPECT_EQ(covered, (std::vector<std::int32_t>{7784, 2511, 4273}));
}

TEST(ZundelBasis, EntriesAtNamedPositions) {
    struct Named {
        int basis;
        std::int32_t position;
        std::string entry;
    };
    // The energy list up to degree 3 in full.
    std::vector<Named> named = {
        {0, 0, "1"},
        {0, 1, "P1"},
        {0, 2, "P2"},
        {0, 3, "P3"},
        {0, 4, "P1^2"},
        {0, 5, "P1*P2"},
        {0, 6, "P1*P3"},
        {0, 7, "P2^2"},
        {0, 8, "P2*P3"},
        {0, 9, "P3^2"},
        {0, 15, "S15"},
        {0, 16, "P1^3"},
        {0, 17, "P1^2*P2"},
        {0, 18, "P1^2*P3"},
        {0, 19, "P1*P2^2"},
        {0, 20, "P1*P2*P3"},
        {0, 21, "P1*P3^2"},
        {0, 27, "P1*S15"},
        {0, 28, "P2^3"},
        {0, 29, "P2^2*P3"},
        {0, 30, "P2*P3^2"},
        {0, 36, "P2*S15"},
        {0, 37, "P3^3"},
        {0, 43, "P3*S15"},
        {0, 44, "P9"},
        {0, 45, "P10"},
        {0, 46, "P11"},
        // Products of secondaries, in colex order with the three exceptions left out.
        {0, 179, "S15^2"},
        {0, 659, "S15*S47"},
        {0, 670, "S15*S58"},
        {0, 2313, "S15^3"},
        {0, 2314, "S47^2"},
        {0, 2315, "S47*S48"},
        {0, 2316, "S48^2"},
        {0, 2317, "S47*S49"},
        {0, 2388, "S58^2"},
        {0, 2389, "S15*S180"},
        {0, 2426, "S15*S217"},
        // Entries built on the identically zero secondary.
        {0, 4350, "P1*S2471"},
        {0, 5675, "P2*S2471"},
        {0, 6605, "P3*S2471"},
        {1, 6, "P1^2"},
        {1, 579, "S28^2"},
        {1, 580, "S28*S29"},
        {1, 581, "S29^2"},
        {1, 582, "S28*S30"},
        {1, 587, "S30*S31"},
        {1, 2426, "S28*S126"},
        {1, 2429, "S31*S126"},
        {1, 2430, "S28*S127"},
        {1, 2511, "S31*S148"},
        // The degree-4 products of the oxygen list run with the smaller position first.
        {2, 301, "S19^2"},
        {2, 302, "S19*S20"},
        {2, 303, "S19*S21"},
        {2, 304, "S20^2"},
        {2, 305, "S20*S21"},
        {2, 306, "S21^2"},
        {2, 1167, "S19*S74"},
        {2, 1169, "S21*S74"},
        {2, 1170, "S19*S75"},
        {2, 1214, "S21*S89"},
        {2, 1332, "P1^6"},
        {2, 3905, "P5^3"},
    };
    // Adds the degree-2 primaries P4 to P8 at 10 to 14 and their products with P1, P2 and P3 from
    // 22, 31 and 38 on, which the rows above skip.
    for (int k = 0; k < 5; ++k) {
        const std::string primary = "P" + std::to_string(4 + k);
        named.push_back({0, 10 + k, primary});
        named.push_back({0, 22 + k, "P1*" + primary});
        named.push_back({0, 31 + k, "P2*" + primary});
        named.push_back({0, 38 + k, "P3*" + primary});
    }
    // Entries 47 to 58 are the degree-3 irreducibles, named by their own positions.
    for (int k = 47; k <= 58; ++k) named.push_back({0, k, "S" + std::to_string(k)});
    for (const Named& n : named)
        EXPECT_EQ(bases()[static_cast<std::size_t>(n.basis)].basis().describe(n.position), n.entry)
            << "basis " << n.basis << " position " << n.position;

    // The excluded products are nowhere in their lists.
    const std::vector<std::pair<int, std::vector<std::string>>> excluded = {
        {0, {"S53^2", "S53*S56", "S56^2"}},
        {1, {"S31^2", "S31*S131", "S31*S133", "S31*S142", "S31*S143", "S31*S146", "S31*S147"}},
    };
    // Every entry of the list is scanned, so an excluded product fails wherever it appears, not
    // only where colex order would put it.
    for (const auto& [b, products] : excluded) {
        const auto& basis = bases()[static_cast<std::size_t>(b)].basis();
        for (std::int32_t k = 0; k < basis.size(); ++k)
            for (const auto& p : products) ASSERT_NE(basis.describe(k), p) << "basis " << b << " entry " << k;
    }
}

struct Spot {
    int basis;
    double pair_value;
    std::int32_t position;
    double expected;
};

TEST(ZundelBasis, SpotValuesOfConstantTables) {
    // Each spot names a basis, the one value given to every off-diagonal pair, an entry and its
    // expected value.
    std::vector<Spot> spots;
    // Energy list, every pair variable zero: the first sixteen values.
    const double first16[] = {1, 0, 0, 0, -0.5, 0, 0, -0.5, 0, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5, 0};
    for (int k = 0; k < 16; ++k) spots.push_back({0, 0.0, k, first16[k]});
    for (int k = 1; k <= 5; ++k) spots.push_back({1, 0.0, k, 0.0});
    // Hydrogen 575 and 588 (P17, S588) and oxygen 297 (P13) are degree-4 generators equal to
    // hermite(4, 0) at a zero table; oxygen 1332 is P1^6 with P1 = 0, and 4273, the lone P21,
    // takes the same value.
    spots.insert(spots.end(), {
                                  {1, 0.0, 6, -0.5},
                                  {1, 0.0, 21, -1.0},
                                  {1, 0.0, 519, 0.5},
                                  {1, 0.0, 530, -0.25},
                                  {1, 0.0, 575, 12 / 27.712812921102035},
                                  {1, 0.0, 588, 12 / 27.712812921102035},
                                  {1, 1.0, 1, 2.0},
                                  {1, 1.0, 2, 1.0},
                                  {1, 1.0, 3, 1.0},
                                  {1, 1.0, 4, 1.0},
                                  {1, 1.0, 5, 1.0},
                                  {1, 1.0, 6, 3.5},
                                  {1, 1.0, 21, 1.0},
                                  {1, 1.0, 22, 0.5},
                                  {1, 1.0, 122, -8 / 9.797958971132712},
                                  {1, 1.0, 575, -20 / 27.712812921102035},
                                  {1, 1.0, 588, -20 / 27.712812921102035},
                                  {2, 0.0, 1, 0.0},
                                  {2, 0.0, 4, 0.0},
                                  {2, 0.0, 5, -0.5},
                                  {2, 0.0, 275, -0.25},
                                  {2, 0.0, 297, 12 / 27.712812921102035},
                                  {2, 0.0, 1332, -120 / 303.5786553761644},
                                  {2, 0.0, 4273, -120 / 303.5786553761644},
                                  {2, 0.0, 3905, 5 / 9.797958971132712},
                                  {2, 1.0, 70, -4 / 9.797958971132712},
                                  {2, 1.0, 297, -20 / 27.712812921102035},
                              });
    for (int k = 22; k <= 27; ++k) spots.push_back({1, 0.0, k, -0.5});
    for (int k = 28; k <= 31; ++k) spots.push_back({1, 0.0, k, 0.0});
    for (int k = 15; k <= 18; ++k) spots.push_back({2, 0.0, k, -0.5});
    for (int k = 19; k <= 21; ++k) spots.push_back({2, 0.0, k, 0.0});
    for (int k = 1; k <= 4; ++k) spots.push_back({2, 1.0, k, 1.0});
    for (int k = 15; k <= 18; ++k) spots.push_back({2, 1.0, k, 0.5});
    for (int k = 19; k <= 21; ++k) spots.push_back({2, 1.0, k, 1.0});

    // Keyed by basis and pair value, so each distinct constant table is evaluated once for all its
    // spots.
    std::map<std::pair<int, double>, std::vector<double>> cache;
    for (const Spot& s : spots) {
        auto key = std::make_pair(s.basis, s.pair_value);
        if (!cache.count(key))
            cache[key] = values(bases()[static_cast<std::size_t>(s.basis)], constant_table(s.pair_value));
        // The tolerance is absolute; the expected values here are at most 3.5 in size.
        EXPECT_NEAR(cache[key][static_cast<std::size_t>(s.position)], s.expected, 1e-14)
            << "basis " << s.basis << " s=" << s.pair_value << " position " << s.position;
    }
}

TEST(ZundelBasis, ZeroSecondaryAndItsProductsVanish) {
    std::mt19937 rng(7);
    for (int t = 0; t < 3; ++t) {
        // Entry 2471 is the secondary whose term is "0", and 4350, 5675 and 6605 are P1, P2 and P3
        // times it; by the definition each has hermite(1, 0) = 0 as a factor, so exact zeros are
        // required.
        const auto v = values(bases()[0], random_table(rng));
        for (std::size_t k : {2471u, 4350u, 5675u, 6605u}) EXPECT_EQ(v[k], 0.0) << k;
    }
}

// Each accepted size writes exactly the leading entries of the full list and nothing past them.
TEST(ZundelBasis, SmallerSizesWriteThePrefix) {
    std::mt19937 rng(11);
    const PairTable s = random_table(rng);
    for (const auto& c : bases()) {
        const auto full = values(c, s);
        for (std::int32_t m : c.basis().accepted_sizes()) {
            // One slot more than the full list, filled with -7, so a write past m, even at the
            // full size, shows up as a changed sentinel.
            std::vector<double> v(full.size() + 1, -7.0);
            c.getv(m, s, v);
            for (std::size_t k = 0; k < v.size(); ++k) {
                if (k < static_cast<std::size_t>(m))
                    ASSERT_EQ(v[k], full[k]) << c.name << " m=" << m << " k=" << k;
                else
                    ASSERT_EQ(v[k], -7.0) << c.name << " m=" << m << " k=" << k;
            }
        }
    }
}

TEST(ZundelBasis, UnknownSizesStop) {
    const PairTable s = constant_table(0.5);
    // One buffer of 8000 serves every case; each call gets a span of only room values, so a room
    // below m tests the size check on the output.
    std::vector<double> v(8000, 0.0);
    struct Bad {
        int basis;
        std::int32_t m;
        std::size_t room;
    };
    // The cases are sizes off each accepted list (100, 0, negatives, one past the full size, 2511
    // for hydrogen, 1331 and 2512 for oxygen) and accepted sizes given one slot too few: 7785 in
    // 7784, 1332 in 1331.
    const std::vector<Bad> bad = {
        {0, 100, 8000},  {0, 0, 8000},    {0, -1, 8000},   {0, 7786, 8000}, {0, 7785, 7784}, {1, 0, 8000},
        {1, 7, 8000},    {1, 2511, 8000}, {1, 2513, 8000}, {1, -1, 8000},   {1, -2, 8000},   {2, 0, 8000},
        {2, 2512, 8000}, {2, 1331, 8000}, {2, 4275, 8000}, {2, -1, 8000},   {2, 1332, 1331},
    };
    for (const Bad& b : bad) {
        const auto& c = bases()[static_cast<std::size_t>(b.basis)];
        // ends_with, from run_end.hpp, receives the call, the status 0 and the message the
        // evaluator is expected to stop with; each bad case must make it return true.
        EXPECT_TRUE(
            ends_with([&] { c.getv(b.m, s, std::span<double>(v.data(), b.room)); }, 0, "STOP getv - wrong dimension"))
            << c.name << " m=" << b.m;
    }
}

// Reordering the like atoms in both indices of the table leaves every value unchanged; moving the
// distinguished atom does not.
TEST(ZundelBasis, InvariantUnderTheGroupOfLikeAtoms) {
    struct Move {
        int basis;
        std::array<int, 7> p;
        bool invariant;
    };
    // p is the reordering of the seven atoms handed to permuted; invariant says whether every
    // value must stay the same or at least one must change.
    const std::vector<Move> moves = {
        {0, {1, 0, 2, 3, 4, 5, 6}, true}, {0, {4, 2, 3, 0, 1, 5, 6}, true},  {0, {0, 1, 2, 3, 4, 6, 5}, true},
        {0, {3, 4, 1, 2, 0, 6, 5}, true}, {1, {3, 2, 0, 1, 4, 5, 6}, true},  {1, {0, 1, 2, 3, 5, 4, 6}, true},
        {1, {1, 3, 2, 0, 5, 4, 6}, true}, {1, {6, 1, 2, 3, 4, 5, 0}, false}, {1, {0, 1, 6, 3, 4, 5, 2}, false},
        {2, {4, 0, 1, 3, 2, 5, 6}, true}, {2, {1, 2, 3, 4, 0, 5, 6}, true},  {2, {0, 1, 2, 3, 4, 6, 5}, false},
    };
    std::mt19937 rng(3);
    for (int t = 0; t < 2; ++t) {
        const PairTable s = random_table(rng);
        for (const Move& m : moves) {
            const auto& c = bases()[static_cast<std::size_t>(m.basis)];
            const auto a = values(c, s);
            const auto b = values(c, permuted(s, m.p));
            // The worst difference relative to 1 + |a| puts tiny and large entries on one scale; a
            // non-invariant move must change at least one entry by more than 1e-3 on it.
            double largest = 0.0;
            for (std::size_t k = 0; k < a.size(); ++k)
                largest = std::max(largest, std::abs(a[k] - b[k]) / (1.0 + std::abs(a[k])));
            if (m.invariant)
                EXPECT_LT(largest, 1e-12) << c.name;
            else
                EXPECT_GT(largest, 1e-3) << c.name;
        }
    }
}

// A slow evaluator straight from the definitions: every generator the mean of its term over all
// the group's permutations (not only the distinct images), every entry the product of Hermite
// functions of its generators.
class DirectEvaluator {
public:
    DirectEvaluator(const BasisDefinition& def, const PairTable& s) : def_(def), s_(s) {
        // Copies of the atom indices that the definition lists as hydrogens and oxygens, so
        // next_permutation can reorder them.
        std::vector<int> h(def.hydrogens.begin(), def.hydrogens.end()), o(def.oxygens.begin(), def.oxygens.end());
        do {
            // Sorting before the inner loop makes it start from the first ordering, so every
            // ordering of o is paired with the current ordering of h.
            std::sort(o.begin(), o.end());
            do {
                // p sends each listed hydrogen slot to the hydrogen now in that place, and each
                // oxygen slot likewise; atoms in neither list stay fixed.
                std::array<int, 7> p = {0, 1, 2, 3, 4, 5, 6};
                for (std::size_t k = 0; k < h.size(); ++k) p[static_cast<std::size_t>(def.hydrogens[k])] = h[k];
                for (std::size_t k = 0; k < o.size(); ++k) p[static_cast<std::size_t>(def.oxygens[k])] = o[k];
                group_.push_back(p);
            } while (std::next_permutation(o.begin(), o.end()));
        } while (std::next_permutation(h.begin(), h.end()));
        // primaries_[k] is the value of P(k+1), matching index k of an entry's exponents.
        for (const GeneratorRow& g : def.primaries) primaries_.push_back(average(g.term));
        // Rows that share a position are added, so one secondary may be the sum of several
        // averaged terms.
        for (const GeneratorRow& g : def.irreducibles) secondaries_[g.position] += average(g.term);
    }

    double entry(const InvariantBasis::Entry& e) const {
        double value = 1.0;
        // An exponent of 0 gives hermite(0, x) = 1, so primaries absent from the entry drop out of
        // the product.
        for (std::size_t k = 0; k < e.exponents.size(); ++k)
            value *= hermite_by_recursion(e.exponents[k], primaries_[k]);
        // A run of equal positions counts as a power: secondaries S15, S15, S47 give hermite(2,
        // S15) times hermite(1, S47). This relies on repeats being adjacent in the entry.
        for (std::size_t q = 0; q < e.secondaries.size();) {
            std::size_t next = q;
            while (next < e.secondaries.size() && e.secondaries[next] == e.secondaries[q]) ++next;
            // at throws std::out_of_range for a position that has no irreducible row.
            value *= hermite_by_recursion(static_cast<int>(next - q), secondaries_.at(e.secondaries[q]));
            q = next;
        }
        return value;
    }

private:
    const BasisDefinition& def_;
    const PairTable& s_;
    std::vector<std::array<int, 7>> group_;
    std::vector<double> primaries_;
    std::map<int, double> secondaries_;

    // Same layout as at: i fastest, 7 per column.
    double pair(int i, int j) const { return s_[static_cast<std::size_t>(i + 7 * j)]; }

    double variable(const std::string& v, const std::array<int, 7>& p) const {
        // The character after the kind letter is an atom digit mapped through p, so the same term
        // string is read with the atoms reordered; for 's' a second digit names the partner atom.
        const int i = p[static_cast<std::size_t>(v[1] - '0')];
        double sum = 0.0;
        switch (v[0]) {
            case 's': return pair(i, p[static_cast<std::size_t>(v[2] - '0')]);
            // 'A' takes the mean of pair(i, j) over the listed hydrogens other than i, dividing by
            // one fewer than their count.
            case 'A':
                for (int j : def_.hydrogens)
                    if (j != i) sum += pair(i, j);
                return sum / static_cast<double>(def_.hydrogens.size() - 1);
            // 'B' takes the mean of pair(i, o) over every listed oxygen.
            case 'B':
                for (int o : def_.oxygens) sum += pair(i, o);
                return sum / static_cast<double>(def_.oxygens.size());
            // Any other kind letter averages pair(h, i), the column of i, over every listed
            // hydrogen.
            default:
                for (int h : def_.hydrogens) sum += pair(h, i);
                return sum / static_cast<double>(def_.hydrogens.size());
        }
    }

    double average(const std::string& term) const {
        // The term "0" is the zero secondary, so it averages to exactly 0 without reading the
        // table.
        if (term == "0") return 0.0;
        std::string body = term;
        double scale = 1.0;
        // A leading "2*" only doubles the averaged value; the factors follow it.
        if (body.rfind("2*", 0) == 0) {
            scale = 2.0;
            body = body.substr(2);
        }
        double sum = 0.0;
        for (const auto& p : group_) {
            double product = 1.0;
            std::size_t start = 0;
            // Factors are split at '*'; testing start <= size lets the last factor, after the
            // final '*', be read, and start then passes the end.
            while (start <= body.size()) {
                std::size_t end = body.find('*', start);
                if (end == std::string::npos) end = body.size();
                const std::string f = body.substr(start, end - start);
                // A factor "hN(x)" is the Hermite function of order N of variable x: substr(3,
                // size - 4) strips "hN(" and the closing ")", so "h2(s01)" becomes hermite(2,
                // value of s01).
                if (f[0] == 'h')
                    product *= hermite_by_recursion(f[1] - '0', variable(f.substr(3, f.size() - 4), p));
                else
                    product *= variable(f, p);
                start = end + 1;
            }
            sum += product;
        }
        // The mean over every map in group_, so an image reached by several permutations is
        // counted each time.
        return scale * sum / static_cast<double>(group_.size());
    }
};

TEST(ZundelBasis, FastEvaluationAgreesWithTheDirectDefinition) {
    // Fixed seed, two random tables per list, and every entry of each list is checked.
    std::mt19937 rng(2024);
    for (const auto& c : bases()) {
        for (int t = 0; t < 2; ++t) {
            const PairTable s = random_table(rng);
            const auto fast = values(c, s);
            const DirectEvaluator direct(c.definition(), s);
            for (std::int32_t k = 0; k < c.basis().size(); ++k) {
                const double expected = direct.entry(c.basis().entry(k));
                // ASSERT stops at the first entry that disagrees and names it through describe;
                // the tolerance is 1e-11 relative to 1 + |expected|.
                ASSERT_NEAR(fast[static_cast<std::size_t>(k)], expected, 1e-11 * (1.0 + std::abs(expected)))
                    << c.name << " entry " << k << " " << c.basis().describe(k);
            }
        }
    }
}

}  // namespace
