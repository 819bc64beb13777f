#include "runtime/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

struct RealCase {
    double value;
    const char* text;
};

TEST(FreeFormat, RealsTakeTwentyFiveColumnsWithSeventeenDigits) {
    const double inf = std::numeric_limits<double>::infinity();
    // Expected texts as a standard list-directed runtime writes them (one blank of separation
    // removed).
    const std::vector<RealCase> cases = {
        {1.0, "  1.0000000000000000     "},
        {0.1, " 0.10000000000000001     "},
        {0.0, "  0.0000000000000000     "},
        {-0.0, " -0.0000000000000000     "},
        {-2.5, " -2.5000000000000000     "},
        {31415.0, "  31415.000000000000     "},
        {1.0e-200, "  9.9999999999999998E-201"},
        {1.0e17, "  1.0000000000000000E+017"},
        {9.9e16, "  99000000000000000.     "},
        {-0.05, " -5.0000000000000003E-002"},
        {0.0999999999999999, "  9.9999999999999895E-002"},
        {0.099999999999999999999, " 0.10000000000000001     "},
        {1.0e300, "  1.0000000000000001E+300"},
        {5e-324, "  4.9406564584124654E-324"},
        {std::nan(""), "                      NaN"},
        {inf, "                 Infinity"},
        {-inf, "                -Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::format_real(c.value), c.text) << c.value;
}

TEST(FreeFormat, IntegersTakeElevenColumns) {
    EXPECT_EQ(rt::format_int(31415), "      31415");
    EXPECT_EQ(rt::format_int(-1), "         -1");
    EXPECT_EQ(rt::format_int(-2147483647 - 1), "-2147483648");
}

TEST(FreeFormat, RecordJoinsTextsAndSeparatesNumbers) {
    rt::Record r;
    r << " on port " << std::int32_t{31415} << " using an internet socket.";
    EXPECT_EQ(r.str(), "  on port        31415  using an internet socket.");

    rt::Record texts;
    texts << "a"
          << "b" << 1.5 << "c"
          << "d";
    EXPECT_EQ(texts.str(), " ab   1.5000000000000000      cd");

    rt::Record joined;
    joined << " DRIVER - Connecting to host "
           << "localhost";
    EXPECT_EQ(joined.str(), "  DRIVER - Connecting to host localhost");

    rt::Record numbers;
    const std::vector<double> v = {1.0, 2.0};
    numbers << "    !read!=> cell: " << std::span<const double>(v);
    EXPECT_EQ(numbers.str(), "     !read!=> cell:    1.0000000000000000        2.0000000000000000     ");

    EXPECT_EQ(rt::Record().str(), " ");
}

struct FixedCase {
    double value;
    const char* text;
};

TEST(FixedField, FifteenColumnsEightDecimals) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<FixedCase> cases = {
        {1.5, "     1.50000000"},
        {-0.25, "    -0.25000000"},
        {-1e-10, "    -0.00000000"},
        {0.0, "     0.00000000"},
        {999999.999999994, "999999.99999999"},
        {2.0e6, "***************"},
        {-99999.5, "-99999.50000000"},
        {-999999.0, "***************"},
        {std::nan(""), "            NaN"},
        {inf, "       Infinity"},
        {-inf, "      -Infinity"},
    };
    for (const auto& c : cases) {
        const std::string f = rt::fixed_field(c.value);
        EXPECT_EQ(f.size(), 15u) << c.value;
        EXPECT_EQ(f, c.text) << c.value;
    }
}

}  // namespace
