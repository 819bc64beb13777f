#include "pes/ch4h/ch4h_terms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "ch4h_fixture.hpp"

namespace {

using namespace ch4h_test;
using enum ch4h::Derivatives;

ch4h::Surface scaled_surface() {
    ch4h::Surface s;
    s.ndx = ch4h::index_table(s.p);
    ch4h::scale_parameters(s.p);
    return s;
}

// Geometry, switches and reference angles at q, ready for the terms.
ch4h::Work prepared(const ch4h::Surface& s, const std::array<double, 18>& q) {
    ch4h::Work w;
    w.q = q;
    ch4h::coorden(s, w);
    ch4h::switchf<first>(s, w);
    ch4h::refangles<first>(w);
    return w;
}

using Term = std::function<double(const ch4h::Surface&, ch4h::Work&)>;

struct NamedTerm {
    const char* name;
    Term term;
};

const NamedTerm terms[] = {
    {"stretch", [](const ch4h::Surface& s, ch4h::Work& w) { return ch4h::stretch<first>(s, w); }},
    {"out-of-plane", [](const ch4h::Surface& s, ch4h::Work& w) { return ch4h::opbend<first>(s, w); }},
    {"in-plane", [](const ch4h::Surface& s, ch4h::Work& w) { return ch4h::ipbend<first>(s, w); }},
};

double term_energy(const ch4h::Surface& s, const Term& term, const std::array<double, 18>& q) {
    ch4h::Work w = prepared(s, q);
    return term(s, w);
}

bool all_finite(const ch4h::Work& w) {
    for (double g : w.pdot)
        if (!std::isfinite(g)) return false;
    return true;
}

TEST(Ch4hTerms, EachGradientMatchesCentralDifferencesOfItsEnergy) {
    const ch4h::Surface s = scaled_surface();
    constexpr double h = 1e-5;  // angstrom
    for (const Geometry& g : term_table()) {
        const auto q = to_q(g);
        for (const NamedTerm& t : terms) {
            ch4h::Work w = prepared(s, q);
            const double e = t.term(s, w);
            ASSERT_TRUE(std::isfinite(e)) << g.name << ", " << t.name;
            double largest = 0.0;
            for (std::size_t n = 0; n < 18; ++n) {
                auto qp = q, qm = q;
                qp[n] += h;
                qm[n] -= h;
                const double numeric = (term_energy(s, t.term, qp) - term_energy(s, t.term, qm)) / (2 * h);
                largest = std::max(largest, std::abs(numeric));
                EXPECT_NEAR(w.pdot[n], numeric, 1e-8 * std::max(1.0, std::abs(numeric)))
                    << g.name << ", " << t.name << ", coordinate " << n;
            }
            // Every geometry of the table bends and stretches: no term is trivially flat there,
            // except the umbrella while all four bonds sit near equilibrium.
            if (std::string(t.name) != "out-of-plane" || g.name != "distorted CH4") {
                EXPECT_GT(largest, 1e-4) << g.name << ", " << t.name;
            }
        }
    }
}

// Without derivatives each term gives the same energy to the bit, from the same switches,
// reference angles and force constants.
TEST(Ch4hTerms, EnergiesWithoutDerivativesAreTheSameToTheBit) {
    const ch4h::Surface s = scaled_surface();
    for (const Geometry& g : term_table()) {
        ch4h::Work full = prepared(s, to_q(g));
        ch4h::Work alone;
        alone.q = to_q(g);
        ch4h::coorden(s, alone);
        ch4h::switchf<none>(s, alone);
        ch4h::refangles<none>(alone);
        EXPECT_EQ(ch4h::stretch<none>(s, alone), ch4h::stretch<first>(s, full)) << g.name;
        EXPECT_EQ(ch4h::opbend<none>(s, alone), ch4h::opbend<first>(s, full)) << g.name;
        EXPECT_EQ(ch4h::ipbend<none>(s, alone), ch4h::ipbend<first>(s, full)) << g.name;
        for (const auto member : {&ch4h::Work::s1, &ch4h::Work::s2, &ch4h::Work::sphi, &ch4h::Work::s3, &ch4h::Work::s4,
                                  &ch4h::Work::fdel, &ch4h::Work::hdel, &ch4h::Work::fatt})
            EXPECT_EQ(alone.*member, full.*member) << g.name;
        EXPECT_EQ(alone.theta0, full.theta0) << g.name;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) EXPECT_EQ(alone.fk[i][j], full.fk[i][j]) << g.name;
        for (double x : alone.pdot) EXPECT_EQ(x, 0.0) << g.name;
    }
}

TEST(Ch4hTerms, SwitchingFunctionsAtEquilibriumInTheSwitchingRegionAndBeyond) {
    const ch4h::Surface s = scaled_surface();
    // Bond of H1 at the given length, the other three at equilibrium.
    auto at = [&](double r1) { return prepared(s, to_q(umbrella("", r1, equilibrium3, tetrahedral3, {0, 0, 60.0}))); };
    const ch4h::Work eq = at(r0_ch);
    for (const auto* f : {&eq.s1, &eq.s2, &eq.sphi, &eq.s3, &eq.s4}) EXPECT_EQ((*f)[0], 1.0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(eq.theta0[i][j], i == j ? 0.0 : 1.9106332362490186) << i << j;

    // In the switching region the five fall in a fixed order.
    const ch4h::Work mid = at(2.0);
    EXPECT_NEAR(mid.s1[0], 0.64, 0.005);
    EXPECT_NEAR(mid.s3[0], 0.55, 0.005);
    EXPECT_NEAR(mid.s4[0], 0.32, 0.005);
    EXPECT_NEAR(mid.s2[0], 9.3e-2, 0.05e-2);
    EXPECT_NEAR(mid.sphi[0], 2.5e-3, 0.05e-3);

    // A departed hydrogen: reference angles of planar CH3 and pi/2 to the departed one.
    for (double r1 : {3.8, 4.0}) {
        const ch4h::Work far = at(r1);
        EXPECT_EQ(far.s3[0], 0.0);
        EXPECT_EQ(far.s4[0], 0.0);
        EXPECT_EQ(far.ds3[0], 0.0);
        EXPECT_EQ(far.ds4[0], 0.0);
        for (int j = 1; j < 4; ++j) {
            EXPECT_NEAR(far.theta0[0][j], std::numbers::pi / 2, 1e-15);
            for (int k = 1; k < 4; ++k)
                if (k != j) {
                    EXPECT_NEAR(far.theta0[j][k], 2 * std::numbers::pi / 3, 1e-15);
                }
        }
    }

    // A compressed bond lifts every switch above 1, unclamped.
    const ch4h::Work short_bond = at(0.9);
    for (const auto* f : {&short_bond.s1, &short_bond.s2, &short_bond.sphi, &short_bond.s3, &short_bond.s4})
        EXPECT_GT((*f)[0], 1.0);
}

TEST(Ch4hTerms, ClosedFormEnergiesOfTheTerms) {
    const ch4h::Surface s = scaled_surface();
    const Vec3 far_hb{0, 0, -60.0};
    const double d1_ch = 111.266 * 0.04184;
    Geometry turned = methane(60.0);
    turned.h[0] = polar(r0_ch, 10.0, 0.0);  // H1 turned by 10 degrees towards H2
    const Geometry umbrella100 = umbrella("umbrella at 100 degrees", 1.5, equilibrium3, {100, 100, 100}, far_hb);
    const Geometry umbrella109 =
        umbrella("umbrella at 109.47 degrees", 1.5, {r0_ch, r0_ch, r0_ch}, tetrahedral3, far_hb);
    struct Case {
        const Geometry* g;
        int term;  // 0 stretch, 1 out-of-plane, 2 in-plane
        double value, tolerance;
    };
    const Geometry regular = methane(60.0);
    const Case cases[] = {
        // Regular methane: each triangle sits at the singlet minimum; nothing bends.
        {&regular, 0, -4 * d1_ch, 1e-13},
        {&regular, 1, 0.0, 1e-13},
        {&regular, 2, 0.0, 1e-13},
        // H1 stretched: only its umbrella bends.
        {&umbrella100, 1, 9.57e-3, 0.005e-3},
        {&umbrella100, 2, 6.21e-2, 0.005e-2},
        {&umbrella109, 1, 5.34e-3, 0.005e-3},
        // One angle closed by 10 degrees.
        {&turned, 1, 0.0, 1e-13},
        {&turned, 2, 7.5e-2, 0.05e-2},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(term_energy(s, terms[c.term].term, to_q(*c.g)), c.value, c.tolerance)
            << c.g->name << ", " << terms[c.term].name;
}

// The umbrella energy to the last bit: bond directions (H - C) / r and the normal n / |n| are
// formed by division, the deviations summed j, k, l in the order the parity rule hands on.
TEST(Ch4hTerms, UmbrellaEnergyIsFormedInItsDefiningOrder) {
    const ch4h::Surface s = scaled_surface();
    auto sub = [](const Vec3& a, const Vec3& b) { return Vec3{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
    auto dot = [](const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; };
    auto cross = [](const Vec3& a, const Vec3& b) {
        return Vec3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    auto over = [](const Vec3& a, double d) { return Vec3{a[0] / d, a[1] / d, a[2] / d}; };
    for (const Geometry& g : term_table()) {
        ch4h::Work w = prepared(s, to_q(g));
        ch4h::Work constants = w;
        ch4h::opforce<first>(s, constants);
        const double vo = ch4h::opbend<first>(s, w);

        double expected = 0.0;
        for (int i = 0; i < 4; ++i) {
            int j = (i + 1) % 4, k = (i + 2) % 4, l = (i + 3) % 4;
            auto u = [&](int m) { return over(sub(g.h[m], g.c), constants.r_ch[m]); };
            auto normal = [&] { return cross(sub(g.h[k], g.h[j]), sub(g.h[l], g.h[j])); };
            const Vec3 n0 = normal();
            int positive = 0;
            for (int m : {j, k, l})
                if (dot(u(m), n0) / std::sqrt(dot(n0, n0)) > 0.0) ++positive;
            if (positive % 2 == 1) std::swap(k, l);
            const Vec3 n = normal();
            const Vec3 n_hat = over(n, std::sqrt(dot(n, n)));
            double sum2 = 0.0, sum4 = 0.0;
            for (int m : {j, k, l}) {
                const double d = std::acos(dot(u(m), n_hat)) - constants.theta0[i][m];
                sum2 += d * d;
                sum4 += (d * d) * (d * d);
            }
            expected = (sum2 * constants.fdel[i] + expected) + sum4 * constants.hdel[i];
        }
        EXPECT_EQ(vo, expected) << g.name;
    }
}

TEST(Ch4hTerms, OnlyTheStretchedHydrogensUmbrellaBendsAndCompressionMakesItsConstantNegative) {
    const ch4h::Surface s = scaled_surface();
    ch4h::Work w = prepared(s, to_q(umbrella("", 1.5, equilibrium3, {100, 100, 100}, {0, 0, -60.0})));
    ch4h::opbend<first>(s, w);
    EXPECT_GT(w.fdel[0], 0.0);
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(w.fdel[i], 0.0, 1e-15);

    ch4h::Work c = prepared(s, to_q(umbrella("", 0.9, {1.3, 1.2, 1.25}, {105, 110, 108}, {0, 0, -60.0})));
    ch4h::opbend<first>(s, c);
    EXPECT_LT(c.fdel[0], 0.0);
    EXPECT_LT(c.hdel[0], 0.0);
}

// Degenerate geometries: angles of exactly 0 or pi, three hydrogens on a line, a hydrogen on
// top of the carbon. Energies and gradients stay finite.
TEST(Ch4hTerms, DegenerateGeometriesGiveFiniteEnergiesAndGradients) {
    const ch4h::Surface s = scaled_surface();

    // Two bonds exactly opposite, with lengths and a direction for which rounding carries the
    // cosine of their angle below -1.
    bool found = false;
    for (double r = 1.0; r < 1.3 && !found; r += 0.0137) {
        for (int d = 0; d < 40 && !found; ++d) {
            const Vec3 u = polar(r, 17.0 + 3.1 * d, 11.0 + 7.3 * d);
            Geometry g = methane(60.0);
            g.h[0] = u;
            g.h[1] = {-u[0], -u[1], -u[2]};
            ch4h::Work w = prepared(s, to_q(g));
            const auto& v = w.v_ch;
            const double cosine = ((v[0][0] * v[1][0] + v[0][1] * v[1][1]) + v[0][2] * v[1][2]) / w.r_ch[0] / w.r_ch[1];
            if (cosine >= -1.0) continue;
            found = true;
            const double e = ch4h::ipbend<first>(s, w);
            EXPECT_TRUE(std::isfinite(e));
            EXPECT_TRUE(all_finite(w));
            // The same as at the exact straight angle: pi minus the reference angles.
            double expected = 0.0;
            for (int i = 0; i < 4; ++i)
                for (int j = i + 1; j < 4; ++j) {
                    const auto& vi = w.v_ch[i];
                    const auto& vj = w.v_ch[j];
                    double c = ((vi[0] * vj[0] + vi[1] * vj[1]) + vi[2] * vj[2]) / w.r_ch[i] / w.r_ch[j];
                    c = std::max(-1.0, std::min(1.0, c));
                    const double d = std::acos(c) - w.theta0[i][j];
                    expected += 0.5 * w.fk[i][j] * w.fatt[i] * w.fatt[j] * d * d;
                }
            EXPECT_NEAR(e, expected, 1e-13);
        }
    }
    EXPECT_TRUE(found) << "no direction carried the cosine beyond -1";

    std::vector<Geometry> cases;
    // H2, H3, H4 on one line: their umbrella has no normal.
    Geometry line = umbrella("three hydrogens on a line", 1.5, equilibrium3, {100, 100, 100}, {0, 0, -60.0});
    line.h[1] = {-1.0, 0.3, -0.4};
    line.h[2] = {0.0, 0.3, -0.4};
    line.h[3] = {1.2, 0.3, -0.4};
    cases.push_back(line);
    // C straight above H2 with H3 and H4 level with H2: that bond lies along the normal.
    Geometry above = umbrella("bond along the normal", 1.5, equilibrium3, {100, 100, 100}, {0, 0, -60.0});
    above.h[1] = {0.0, 0.0, -1.0};
    above.h[2] = {1.0, 0.0, -1.0};
    above.h[3] = {0.0, 1.0, -1.0};
    cases.push_back(above);
    // H1 on top of the carbon.
    Geometry merged = umbrella("zero-length bond", 0.0, {r0_ch, 1.2, 1.0}, {100, 100, 100}, {0, 0, 2.0});
    cases.push_back(merged);
    // H1 and H2 along one line from C on the same side.
    Geometry collinear = umbrella("collinear bonds", 1.5, equilibrium3, {100, 100, 100}, {0, 0, -60.0});
    collinear.h[1] = {0.0, 0.0, 1.1};
    cases.push_back(collinear);
    // H1 and the free hydrogen so far out that all three exchange parts of their triangle vanish.
    Geometry scattered = methane(2000.0);
    scattered.name = "exchange parts all zero";
    scattered.h[0] = {0.0, 0.0, 1000.0};
    cases.push_back(scattered);

    for (const Geometry& g : cases) {
        for (const NamedTerm& t : terms) {
            ch4h::Work w = prepared(s, to_q(g));
            const double e = t.term(s, w);
            EXPECT_TRUE(std::isfinite(e)) << g.name << ", " << t.name;
            EXPECT_TRUE(all_finite(w)) << g.name << ", " << t.name;
        }
    }

    // The umbrella of the hydrogen whose three partners lie on a line contributes nothing.
    ch4h::Work w = prepared(s, to_q(line));
    ch4h::opforce<first>(s, w);
    double sum2 = -1, sum4 = -1;
    ch4h::calcdelta<first>(s, w, 0, 1, 2, 3, sum2, sum4);
    EXPECT_EQ(sum2, 0.0);
    EXPECT_EQ(sum4, 0.0);
    for (double g : w.pdot) EXPECT_EQ(g, 0.0);
}

}  // namespace
