/*
 * Reads numbers from text strictly. parse_real first checks the whole trimmed text against the
 * number grammar while copying it into a normalized string, with a D or d exponent letter turned
 * into e, and only then hands that string to strtod. parse_int gathers the digits in 64 bits and
 * checks the 32-bit range at the end. read_real and read_int wrap the two parsers and turn
 * std::nullopt into a run-time error that names the text and what was being read.
 */
#include "runtime/numbers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "runtime/stop.hpp"

namespace rt {

namespace {

// Blanks here are spaces and tabs; an all-blank text gives an empty view, which both parsers then
// reject.
std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_real(std::string_view text) {
    text = trim_blanks(text);
    std::string normal;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) normal += text[i++];
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        normal += text[i++];
        ++mantissa_digits;
    }
    if (i < text.size() && text[i] == '.') {
        normal += text[i++];
        while (i < text.size() && is_digit(text[i])) {
            normal += text[i++];
            ++mantissa_digits;
        }
    }
    // A point with no digits on either side, as in "." or "-.", is malformed, while "5." and ".5"
    // both pass.
    if (mantissa_digits == 0) return std::nullopt;
    // The exponent letter is written as e so that strtod reads it: "1.5D3" becomes "1.5e3", which
    // is 1500.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E' || text[i] == 'd' || text[i] == 'D')) {
        normal += 'e';
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) normal += text[i++];
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            normal += text[i++];
            ++exponent_digits;
        }
        if (exponent_digits == 0) return std::nullopt;
    }
    // Any character left after the number makes the text malformed, so "1.0x" gives std::nullopt.
    if (i != text.size()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(normal.c_str(), &end);
    if (end != normal.c_str() + normal.size()) return std::nullopt;
    // Overflow to infinity is malformed input; underflow to zero or a subnormal is a value.
    if (std::isinf(value)) return std::nullopt;
    return value;
}

std::optional<std::int32_t> parse_int(std::string_view text) {
    text = trim_blanks(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Stopping once past 2147483648 keeps value * 10 from overflowing on long digit strings.
        // 2147483648 itself is let through so that "-2147483648" reaches INT32_MIN, while
        // "+2147483648" fails the range check below.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

namespace {

[[noreturn]] void bad_number(std::string_view kind, std::string_view text, std::string_view what) {
    runtime_error("Bad " + std::string(kind) + " \"" + std::string(text) + "\" in " + std::string(what));
}

}  // namespace

double read_real(std::string_view text, std::string_view what) {
    if (auto v = parse_real(text)) return *v;
    bad_number("real number", text, what);
}

std::int32_t read_int(std::string_view text, std::string_view what) {
    if (auto v = parse_int(text)) return *v;
    bad_number("integer", text, what);
}

}  // namespace rt
