// Wire images of the small systems of the pair-model tests, the results of the plain reference
// loops for them, and the checks that a force reply carries those results, exactly or to rounding.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "../pes/pair/pair_fixture.hpp"
#include "pes/pair/lj.hpp"
#include "pes/pair/ljpolymer.hpp"
#include "pes/pair/pair_polarizability.hpp"
#include "pes/pair/pair_sum.hpp"
#include "pes/pair/sg.hpp"
#include "server_peer.hpp"

namespace pairtest {

inline std::vector<double> wire_positions(const System& s) {
    std::vector<double> out;
    for (const auto& r : s.atoms) out.insert(out.end(), r.begin(), r.end());
    return out;
}

inline std::array<double, 9> wire_cell(const Mat3& m) {
    std::array<double, 9> out{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) out[3 * i + j] = m[i][j];
    return out;
}

// The inverse cell that the peer sends with the cell, element (i, j) at 3 i + j.
inline Mat3 sent_inverse(const Mat3& cell) {
    const std::array<double, 9> wire = inverse_of(wire_cell(cell));
    Mat3 m{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) m[i][j] = wire[3 * i + j];
    return m;
}

// The results of the plain loops `plain` for the system as the peer sends it, at this cut-off.
template <typename Plain>
Result plain_loops(const System& s, double cutoff, Plain&& plain) {
    ReferenceStep reference(s, sent_inverse(s.cell), cutoff);
    plain(reference.step());
    return reference.result();
}

// The plain loops of the three pair modes: the pair-by-pair walk with the pair term, the bond
// loop, and the tail corrections.
inline auto lj_plain(const LjParameters& lj) {
    return [=](Step& s) {
        add_listed_pairs(s, [&](double r) { return lj_functions(lj, r); });
        lj_longrange(lj, s).add_to(s);
    };
}
inline void sg_plain(Step& s) {
    add_listed_pairs(s, sg_functions);
    sg_longrange(s).add_to(s);
}
inline auto ljpolymer_plain(const PolymerChains& chains, const LjParameters& lj) {
    return [=](Step& s) {
        add_harmonic_bonds_reference(chains, s);
        lj_plain(lj)(s);
    };
}

// The results a force reply carries.
inline Result result_of(const ForceReply& reply) {
    Result r{reply.energy, std::vector<Vec3>(reply.forces.size() / 3), {}, 0, {}};
    for (std::size_t i = 0; i < r.forces.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) r.forces[i][k] = reply.forces[3 * i + k];
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) r.virial[a][b] = reply.virial[3 * a + b];
    return r;
}

// Energy, forces and virial to the rounding of sums taken in another order (see
// expect_near_results; `unit` is the energy unit of the potential).
inline void expect_near_reply(const ForceReply& reply, const Result& r, double unit) {
    EXPECT_EQ(reply.header, "FORCEREADY  ");
    ASSERT_EQ(reply.nat, static_cast<std::int32_t>(r.forces.size()));
    expect_near_results(result_of(reply), r, unit);
}

// Energy, forces atom by atom and the virial row by row, bit for bit.
inline void expect_same_results(const ForceReply& reply, const Result& r) {
    EXPECT_EQ(reply.header, "FORCEREADY  ");
    EXPECT_EQ(reply.energy, r.energy);
    ASSERT_EQ(reply.nat, static_cast<std::int32_t>(r.forces.size()));
    for (std::size_t i = 0; i < r.forces.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(reply.forces[3 * i + k], r.forces[i][k]) << i << k;
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(reply.virial[3 * a + b], r.virial[a][b]) << a << b;
}

// The numbers of a JSON array that follows `key` in text, as written (fixed fields).
inline std::vector<double> json_numbers(const std::string& text, const std::string& key) {
    std::vector<double> out;
    const std::size_t at = text.find("\"" + key + "\": [");
    if (at == std::string::npos) return out;
    const char* p = text.c_str() + text.find('[', at) + 1;
    for (;;) {
        char* end = nullptr;
        out.push_back(std::strtod(p, &end));
        p = end;
        while (*p == ' ') ++p;
        if (*p != ',') break;
        ++p;
    }
    return out;
}

// The extra text of mode lj: the pair polarizability and its derivative (x values of all atoms
// first), as the plain loop over every ordered pair gives them to within the rounding of their
// sums and the 8 decimals of the text.
inline void expect_pair_polarizability(const ForceReply& reply, const System& s) {
    const std::vector<double> store = store_of(s.atoms);
    double value = 0;
    std::vector<double> derivative(store.size());
    pair_polarizability_reference(ConstAtomArray(store.data(), std::ssize(s.atoms)), s.cell, value, derivative);
    const std::string& text = reply.extra;
    EXPECT_EQ(reply.extra_length, static_cast<std::int32_t>(text.size()));
    EXPECT_EQ(text.rfind("{\"polarizability\": [   ", 0), 0u) << text;
    EXPECT_NE(text.find("   ],\"polarizability_derivative\": [   "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "   ]}") << text;
    const auto near = [](double a, double b) { return std::fabs(a - b) <= 6e-9 + 1e-12 * std::fabs(b); };
    const std::vector<double> sent_value = json_numbers(text, "polarizability");
    ASSERT_EQ(sent_value.size(), 1u) << text;
    EXPECT_TRUE(near(sent_value[0], value)) << sent_value[0] << " " << value;
    const std::vector<double> sent = json_numbers(text, "polarizability_derivative");
    ASSERT_EQ(sent.size(), derivative.size()) << text;
    for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_TRUE(near(sent[k], derivative[k])) << k;
}

}  // namespace pairtest
