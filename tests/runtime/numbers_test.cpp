/*
 * Tests of which texts rt::parse_real and rt::parse_int accept as numbers. Reals may take signs, a
 * bare leading or trailing dot, an e or D exponent and surrounding blanks; other texts give no
 * value.
 */
#include "runtime/numbers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(StrictNumbers, AcceptsFreeFormatReals) {
    // 1e-400 underflows and reads as 0.0, while 1e400 in the rejected list overflows and is
    // refused.
    const std::vector<std::pair<const char*, double>> good = {
        {"3.4", 3.4},    {"-2.5", -2.5}, {"+7", 7.0}, {"1e3", 1000.0}, {"1D3", 1000.0}, {"2.5d-1", 0.25},
        {"1.E2", 100.0}, {".5", 0.5},    {"5.", 5.0}, {" 8.5 ", 8.5},  {"0", 0.0},      {"1e-400", 0.0},
    };
    for (const auto& [text, value] : good) {
        auto v = rt::parse_real(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_DOUBLE_EQ(*v, value) << text;
    }
}

TEST(StrictNumbers, RejectsEverythingElse) {
    const std::vector<const char*> bad = {"",      " ",  "abc",  "1.2.3", "1e",  "e5", "inf", "nan", "Infinity",
                                          "3*1.0", "1,", "0x10", "1e400", "--1", "+",  ".",   "1 2", "1f"};
    for (const char* text : bad) EXPECT_FALSE(rt::parse_real(text).has_value()) << '"' << text << '"';
}

TEST(StrictNumbers, Integers) {
    EXPECT_EQ(rt::parse_int("8080"), 8080);
    EXPECT_EQ(rt::parse_int("-12"), -12);
    EXPECT_EQ(rt::parse_int("2147483647"), 2147483647);
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
    EXPECT_EQ(rt::parse_int("-2147483648"), -2147483647 - 1);
    // 2147483648 is one past the int32 maximum, so it must be refused, like fractions, exponents
    // and words.
    for (const char* text : {"", "2147483648", "80.5", "8e3", "port", "99999999999999999999"})
        EXPECT_FALSE(rt::parse_int(text).has_value()) << text;
}

}  // namespace
