// Fuzz target: the strict number reader (rt::parse_real, rt::parse_int, rt::read_real,
// rt::read_int) on arbitrary text.
//
// Each reader is checked against a plain statement of the number grammar and against the C
// library: a text is accepted exactly when it is blanks, a well-formed number, blanks; an
// accepted real is the double strtod gives for it (the exponent letter D or d read as E), bit for
// bit, and a real whose magnitude overflows is refused; an accepted integer is the value strtoll
// gives, and one outside the 4-byte range is refused. The read_ forms return the same value or
// end the run with status 2. Any disagreement traps.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/numbers.hpp"
#include "runtime/stop.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '+' || c == '-'; }

std::string_view without_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// [sign] digits [. digits] | [sign] [digits] . digits, then optionally E|e|D|d [sign] digits:
// the text strtod is to read (the exponent letter made an e), or nothing when malformed.
std::optional<std::string> real_text(std::string_view t) {
    std::string out;
    std::size_t i = 0;
    if (i < t.size() && is_sign(t[i])) out += t[i++];
    std::size_t digits = 0;
    for (; i < t.size() && is_digit(t[i]); ++i, ++digits) out += t[i];
    if (i < t.size() && t[i] == '.') {
        out += t[i++];
        for (; i < t.size() && is_digit(t[i]); ++i, ++digits) out += t[i];
    }
    if (digits == 0) return std::nullopt;
    if (i < t.size() && std::strchr("EeDd", t[i]) != nullptr && t[i] != '\0') {
        out += 'e';
        ++i;
        if (i < t.size() && is_sign(t[i])) out += t[i++];
        std::size_t exponent_digits = 0;
        for (; i < t.size() && is_digit(t[i]); ++i, ++exponent_digits) out += t[i];
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    return out;
}

// [sign] digits.
bool is_integer_text(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && is_sign(t[i])) ++i;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i)
        if (!is_digit(t[i])) return false;
    return true;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The end that f throws, or nothing when it returns.
template <typename F>
std::optional<rt::RunEnd> end_of(F&& f) {
    try {
        f();
    } catch (const rt::RunEnd& end) {
        return end;
    }
    return std::nullopt;
}

void check_real(std::string_view text) {
    const std::optional<double> got = rt::parse_real(text);
    std::optional<double> expected;
    if (const auto normal = real_text(without_blanks(text))) {
        char* end = nullptr;
        const double value = std::strtod(normal->c_str(), &end);
        check(end == normal->c_str() + normal->size());
        if (!std::isinf(value)) expected = value;
    }
    check(got.has_value() == expected.has_value());
    if (got) check(same_bits(*got, *expected));

    double read = 0;
    const auto end = end_of([&] { read = rt::read_real(text, "a fuzzed text"); });
    if (got)
        check(!end && same_bits(read, *got));
    else
        check(end && end->status == rt::exit_runtime_error);
}

void check_int(std::string_view text) {
    const std::optional<std::int32_t> got = rt::parse_int(text);
    std::optional<std::int32_t> expected;
    const std::string trimmed(without_blanks(text));
    if (is_integer_text(trimmed)) {
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(trimmed.c_str(), &end, 10);
        check(end == trimmed.c_str() + trimmed.size());
        if (errno != ERANGE && value >= std::numeric_limits<std::int32_t>::min() &&
            value <= std::numeric_limits<std::int32_t>::max())
            expected = static_cast<std::int32_t>(value);
    }
    check(got == expected);

    std::int32_t read = 0;
    const auto end = end_of([&] { read = rt::read_int(text, "a fuzzed text"); });
    if (got)
        check(!end && read == *got);
    else
        check(end && end->status == rt::exit_runtime_error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_real(text);
    check_int(text);
    return 0;
}
