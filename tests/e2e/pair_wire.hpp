// Wire images of the small systems of the pair-model tests, and the check that a force reply
// carries exactly the library's results for that system.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "../pes/pair/pair_fixture.hpp"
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

}  // namespace pairtest
