#include "extra_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "runtime/record.hpp"

namespace {

TEST(ExtraText, DipoleShapeIsSixtySevenCharacters) {
    const std::string text = extra_dipole({0.5, -1.25, 0.0});
    EXPECT_EQ(text, "{\"dipole\": [        0.50000000,    -1.25000000,     0.00000000   ]}");
    EXPECT_EQ(text.size(), 67u);
}

TEST(ExtraText, DipoleAndFrictionRows) {
    // One atom: three rows of three fields, 234 characters in all.
    std::vector<double> friction(9);
    for (int k = 0; k < 9; ++k) friction[static_cast<std::size_t>(k)] = k;  // element (i, j) at i + 3 j
    const std::string text = extra_dipole_friction({1, 2, 3}, friction, 3);
    EXPECT_EQ(text.size(), 234u);
    EXPECT_EQ(text,
              "{\"dipole\": [        1.00000000,     2.00000000,     3.00000000   ],\"friction\": ["
              "[      0.00000000,     3.00000000,     6.00000000],"
              "[      1.00000000,     4.00000000,     7.00000000],"
              "[      2.00000000,     5.00000000,     8.00000000]]}");
    // The length grows as 16 M^2 + 3 M + 81 with no limit on the atom count.
    const std::int64_t m = 3 * 40;
    std::vector<double> large(static_cast<std::size_t>(m * m), 0.0);
    EXPECT_EQ(extra_dipole_friction({0, 0, 0}, large, m).size(), static_cast<std::size_t>(16 * m * m + 3 * m + 81));
}

TEST(ExtraText, DipoleDerivativeIsAtomByAtomPolarizabilityColumnByColumn) {
    // Two atoms, derivative stored atom index fastest: atom 1 (1, 3, 5), atom 2 (2, 4, 6).
    const std::vector<double> derivative = {1, 2, 3, 4, 5, 6};
    Mat3 alpha{};
    alpha[0] = {11, 12, 13};
    alpha[1] = {21, 22, 23};
    alpha[2] = {31, 32, 33};
    const std::string text = extra_dipole_derivative_polarizability({0, 0, 0}, derivative, 2, alpha);
    const std::string expected =
        "{\"dipole\": [        0.00000000,     0.00000000,     0.00000000   ],"
        "\"dipole_derivative\": [        1.00000000,     3.00000000,     5.00000000,     2.00000000,"
        "     4.00000000,     6.00000000   ],"
        "\"polarizability\": [       11.00000000,    21.00000000,    31.00000000,    12.00000000,"
        "    22.00000000,    32.00000000,    13.00000000,    23.00000000,    33.00000000   ]}";
    EXPECT_EQ(text, expected);
}

TEST(ExtraText, PairPolarizabilityDerivativeIsColumnByColumn) {
    // Two atoms: the x values of both atoms first. A value too wide for its field is written in
    // exponent form, so the text stays valid JSON.
    const std::vector<double> derivative = {1, 2, 3, 4, 5, 6};
    const std::string text = extra_pair_polarizability(-2000000.0, derivative);
    EXPECT_EQ(text,
              "{\"polarizability\": [            -2e+06   ],\"polarizability_derivative\": [        1.00000000,"
              "     2.00000000,     3.00000000,     4.00000000,     5.00000000,     6.00000000   ]}");
}

// A field wider than 15 characters lengthens the text, and the length sent counts it.
TEST(ExtraText, WideFieldsLengthenTheText) {
    const std::string text = extra_dipole({1.2345678901234567e300, -0.5, 3.0e7});
    EXPECT_EQ(text, "{\"dipole\": [   1.2345678901234567e+300,    -0.50000000,          3e+07   ]}");
    EXPECT_EQ(extra_length(text), static_cast<std::int32_t>(text.size()));
    EXPECT_EQ(text.size(), 67u + 23 - 15);
}

// The length counted before a text is built is the length of the text, for every shape and for
// fields of every width: fixed, exponent forms longer than the field, NaN and infinities.
TEST(ExtraText, CountedLengthIsTheBuiltLength) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {0.0,  -0.0,      9999.999999996,         -9999.999999996, 99999.999999996, -1e5,
                                        1e6,  -123456.7, 1.2345678901234567e300, 1e-300,          std::nan(""),    inf,
                                        -inf, 3.5};
    for (const char* mode : {"doublewell", "harm", "lj", "qtip4pf", "gas"}) {
        DriverState s;
        s.settings.mode = find_mode(mode);
        s.nat = 4;
        ExtraValues& x = s.extra;
        const auto value = [&](std::size_t k) { return values[k % values.size()]; };
        x.dipole = {value(5), value(8), value(10)};
        x.friction.resize(144);
        x.dipole_derivative.resize(12);
        x.polarizability_derivative.resize(12);
        for (std::size_t k = 0; k < 144; ++k) x.friction[k] = value(k);
        for (std::size_t k = 0; k < 12; ++k) x.dipole_derivative[k] = x.polarizability_derivative[k] = value(k + 3);
        x.polarizability = {{{value(1), value(2), value(3)}, {value(4), value(6), value(7)}, {1, 2, 3}}};
        x.pair_polarizability = value(6);
        EXPECT_EQ(extra_text_length(s), build_extra(s).size()) << mode;
    }
    for (double v : values) EXPECT_EQ(rt::fixed_field_width(v), rt::fixed_field(v).size()) << v;
}

}  // namespace
