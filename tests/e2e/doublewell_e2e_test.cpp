// The double-well modes end to end: the dipole and friction tensor of their extra text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_peer.hpp"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The one-dimensional well reports the dipole (x^3, -y^3, z^3) and the friction p p^T; each
// step's text follows that step's positions.
TEST(DoubleWellModes, OneAtomExtraText) {
    ServerPeer peer({"-m", "doublewell_1D"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(cubic_cell(10.0), {0.5, -1.25, 2.0});
    ForceReply r = peer.getforce();
    const std::string expected =
        "{\"dipole\": [        0.12500000,     1.95312500,     8.00000000   ],"
        "\"friction\": ["
        "[      0.25000000,    -0.62500000,     1.00000000],"
        "[     -0.62500000,     1.56250000,    -2.50000000],"
        "[      1.00000000,    -2.50000000,     4.00000000]]}";
    EXPECT_EQ(r.extra, expected);
    EXPECT_EQ(r.extra_length, 234);
    EXPECT_EQ(expected.size(), 234u);

    peer.posdata(cubic_cell(10.0), {-1.0, 0.5, 0.5});
    r = peer.getforce();
    EXPECT_EQ(r.extra,
              "{\"dipole\": [       -1.00000000,    -0.12500000,     0.12500000   ],"
              "\"friction\": ["
              "[      1.00000000,    -0.50000000,    -0.50000000],"
              "[     -0.50000000,     0.25000000,     0.25000000],"
              "[     -0.50000000,     0.25000000,     0.25000000]]}");
}

// The 3D well has no dipole of its own: its text carries zeros, whatever the positions.
TEST(DoubleWellModes, ThreeDimensionalWellSendsZeroDipoleAndFullFriction) {
    ServerPeer peer({"-m", "doublewell", "-vv"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(cubic_cell(10.0), {1, 2, 3, 4, 5, 6});
    const ForceReply r = peer.getforce();
    const std::size_t m = 6;
    EXPECT_EQ(r.extra_length, static_cast<std::int32_t>(16 * m * m + 3 * m + 81));
    EXPECT_EQ(
        r.extra.rfind("{\"dipole\": [        0.00000000,     0.00000000,     0.00000000   ],\"friction\": [[ ", 0), 0u)
        << r.extra;
    EXPECT_TRUE(contains(r.extra,
                         "[      3.00000000,     6.00000000,     9.00000000,    12.00000000,    15.00000000,"
                         "    18.00000000],"));
    EXPECT_TRUE(contains(r.extra,
                         "[      6.00000000,    12.00000000,    18.00000000,    24.00000000,    30.00000000,"
                         "    36.00000000]]}"));
    peer.send_header("EXIT");
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(contains(e.out, "\n !write!=> extra_length:         675\n     !write!=> extra: {\"dipole\": ["))
        << e.out;
}

}  // namespace
