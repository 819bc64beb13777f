#include "runtime/record.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "runtime/reference_format.hpp"

namespace {

// How many random values each comparison with the reference takes (fewer under the sanitizers,
// which slow the reference down most).
#if defined(__SANITIZE_ADDRESS__)
constexpr int random_values = 200000;
#else
constexpr int random_values = 1500000;
#endif

// Kinds of doubles: any bit pattern (denormals and the widest values included), values across
// the field's range with all mantissa bits random, dyadic values (exact halves at every decimal
// place), and short decimals.
std::vector<std::function<double(std::mt19937_64&)>> value_kinds() {
    return {
        [](std::mt19937_64& g) {
            double v;
            const std::uint64_t bits = g();
            std::memcpy(&v, &bits, sizeof v);
            return std::isfinite(v) ? v : 1.0;
        },
        [](std::mt19937_64& g) {
            const int exponent = static_cast<int>(g() % 64) - 44;  // 2^-44 to 2^19
            const double mantissa = static_cast<double>(g() >> 11) * 0x1.0p-53;
            return std::ldexp(1.0 + mantissa, exponent) * ((g() & 1) ? -1 : 1);
        },
        [](std::mt19937_64& g) {
            const auto k = static_cast<std::int64_t>(g() % 4000000001ull) - 2000000000;
            return std::ldexp(static_cast<double>(k), -static_cast<int>(g() % 40));
        },
        [](std::mt19937_64& g) {
            const auto k = static_cast<std::int64_t>(g() % 2000000001ull) - 1000000000;
            return static_cast<double>(k) / std::pow(10.0, static_cast<double>(g() % 16));
        },
    };
}

// The edges: signed zeros, denormals, halves at the last decimal, the field's limits, 1e16 and
// the widest doubles.
const std::vector<double> edge_values = {
    0.0,
    -0.0,
    5e-324,
    -5e-324,
    DBL_MIN,
    -DBL_MIN,
    2.2250738585072009e-308,
    0.5,
    -0.5,
    0.125,
    1.0 / 512,
    -1.0 / 512,
    5e-9,
    -5e-9,
    1.5e-8,
    2.5e-8,
    0.000000005,
    0.000000015,
    999999.999999994,
    999999.999999995,
    999999.99999999,
    1e6,
    -99999.999999994,
    -99999.999999995,
    -1e5,
    1e15,
    1e16,
    1e17,
    9.9e16,
    -1e16,
    0.1,
    0.0999999999999999,
    1e-200,
    1e300,
    DBL_MAX,
    -DBL_MAX,
    DBL_EPSILON,
    123456.785,
    2.675,
    1.0000000050000000,
};

// Whether text, after its leading blanks, is one number as JSON writes them.
bool json_number(const std::string& text) {
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) return false;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > start;
    };
    if (text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == text.size();
}

// The field of a finite value: the reference's bytes where they fit in 15 characters; else a
// JSON number, at least 15 characters wide, that reads back as exactly the value.
::testing::AssertionResult field_matches(double value) {
    const std::string field = rt::fixed_field(value);
    const std::string expected = reference::fixed_field(value);
    if (expected.size() <= 15) {
        if (field == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << value << ": \"" << field << "\" instead of \"" << expected << "\"";
    }
    if (field.size() >= 15 && field.size() <= rt::fixed_field_max && json_number(field) &&
        std::strtod(field.c_str(), nullptr) == value)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << value << ": \"" << field << "\" is no exact JSON number";
}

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
        {-99999.5, "-99999.50000000"},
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

// A value too wide for the field keeps a valid JSON number: the shortest exponent form that reads
// back exactly, right-aligned in 15 characters or as wide as it needs.
TEST(FixedField, ValuesTooWideForTheFieldAreExponentForms) {
    const std::vector<FixedCase> cases = {
        {2.0e6, "          2e+06"},
        {-999999.0, "   -9.99999e+05"},
        {1e6, "          1e+06"},
        {999999.999999996, "9.99999999999996e+05"},
        {-99999.999999996, "-9.9999999999996e+04"},
        {-1.2345678901234567e300, "-1.2345678901234567e+300"},
        {DBL_MAX, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rt::fixed_field(c.value), c.text) << c.value;
        EXPECT_TRUE(field_matches(c.value));
    }
}

// The library conversion against the printf reference: the same bytes for every value that fits
// the field, on the edges and on millions of random values of each kind (one test per kind, so
// that they run side by side).
void expect_fields_match(std::size_t kind, std::uint64_t seed, int count = random_values) {
    std::mt19937_64 gen(seed);
    const auto make = value_kinds()[kind];
    int failures = 0;
    for (int n = 0; n < count && failures < 10; ++n) {
        const ::testing::AssertionResult r = field_matches(make(gen));
        if (!r) ++failures;
        EXPECT_TRUE(r);
    }
}

TEST(FixedField, SameBytesAsTheReferenceOnTheEdges) {
    for (double v : edge_values) {
        EXPECT_TRUE(field_matches(v));
        EXPECT_TRUE(field_matches(-v));
    }
}
// Half of all bit patterns are too wide for the field, and slow to write out in full.
TEST(FixedField, SameBytesAsTheReferenceForAnyBits) { expect_fields_match(0, 11, random_values / 5); }
TEST(FixedField, SameBytesAsTheReferenceAcrossTheField) { expect_fields_match(1, 12); }
TEST(FixedField, SameBytesAsTheReferenceForHalves) { expect_fields_match(2, 13); }
TEST(FixedField, SameBytesAsTheReferenceForShortDecimals) { expect_fields_match(3, 14); }

TEST(FreeFormat, SameBytesAsTheReference) {
    for (double v : edge_values) {
        EXPECT_EQ(rt::format_real(v), reference::format_real(v)) << v;
        EXPECT_EQ(rt::format_real(-v), reference::format_real(-v)) << v;
    }
    std::mt19937_64 gen(7);
    int failures = 0;
    for (const auto& kind : value_kinds())
        for (int n = 0; n < random_values / 6 && failures < 10; ++n) {
            const double v = kind(gen);
            const std::string expected = reference::format_real(v);
            if (rt::format_real(v) != expected) ++failures;
            EXPECT_EQ(rt::format_real(v), expected) << v;
        }
    for (std::int32_t v : {0, 1, -1, 31415, 2147483647, -2147483647 - 1})
        EXPECT_EQ(rt::format_int(v), reference::format_int(v));
    for (int n = 0; n < 100000; ++n) {
        const auto v = static_cast<std::int32_t>(gen());
        ASSERT_EQ(rt::format_int(v), reference::format_int(v));
    }
}

}  // namespace
