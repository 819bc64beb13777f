#include "runtime/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace rt {

namespace {

// Room for any double in fixed notation with up to 17 decimals (309 digits, sign and point).
constexpr std::size_t number_room = 340;

// Copies text right-aligned in a field of the given width (wider when the text is longer).
char* right_aligned(char* out, std::string_view text, std::size_t width) {
    if (text.size() < width) {
        std::memset(out, ' ', width - text.size());
        out += width - text.size();
    }
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

std::string_view chars(const char* begin, const char* end) { return {begin, static_cast<std::size_t>(end - begin)}; }

constexpr std::size_t int_width = 11;
constexpr std::size_t real_width = 25;
// The fixed form of a real takes 20 columns and is followed by 5 blanks, where the exponent
// form would put its exponent.
constexpr std::size_t real_fixed_width = 20;
constexpr std::size_t real_digits = 17;

// One double as a free-format item, 25 characters, at out; returns the end.
char* write_real(char* out, double value) {
    if (std::isnan(value)) return right_aligned(out, "NaN", real_width);
    if (std::isinf(value)) return right_aligned(out, value < 0 ? "-Infinity" : "Infinity", real_width);
    char buf[number_room];
    auto fixed_form = [&](int decimals) {
        char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals).ptr;
        if (decimals == 0) *end++ = '.';  // the point is always written
        out = right_aligned(out, chars(buf, end), real_fixed_width);
        std::memset(out, ' ', real_width - real_fixed_width);
        return out + (real_width - real_fixed_width);
    };
    if (value == 0.0) return fixed_form(real_digits - 1);  // keeps the sign of -0.0
    // The decimal exponent after rounding to 17 significant digits decides the form.
    const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, real_digits - 1).ptr;
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(end - buf)));
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    if (exponent >= -1 && exponent <= 16) return fixed_form(static_cast<int>(real_digits) - 1 - exponent);
    // Mantissa, then E, the exponent's sign and at least three digits.
    char text[64];
    char* t = text;
    std::memcpy(t, buf, static_cast<std::size_t>(e - buf));
    t += e - buf;
    *t++ = 'E';
    *t++ = exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 100) *t++ = '0';
    if (magnitude < 10) *t++ = '0';
    t = std::to_chars(t, text + sizeof text, magnitude).ptr;
    return right_aligned(out, chars(text, t), real_width);
}

constexpr std::size_t fixed_width = 15;
constexpr int fixed_decimals = 8;

}  // namespace

std::string format_int(std::int32_t value) {
    char buf[16];
    const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    std::string out(int_width, ' ');
    out.resize(static_cast<std::size_t>(right_aligned(out.data(), chars(buf, end), int_width) - out.data()));
    return out;
}

std::string format_real(double value) {
    std::string out(real_width, ' ');
    write_real(out.data(), value);
    return out;
}

char* write_fixed_field(char* out, double value) {
    if (std::isnan(value)) return right_aligned(out, "NaN", fixed_width);
    if (std::isinf(value)) return right_aligned(out, value < 0 ? "-Infinity" : "Infinity", fixed_width);
    char buf[number_room];
    const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, fixed_decimals).ptr;
    if (static_cast<std::size_t>(end - buf) > fixed_width)
        end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    return right_aligned(out, chars(buf, end), fixed_width);
}

std::size_t fixed_field_width(double value) {
    // Below 10^4 in magnitude even a negative value rounded up to -10000.00000000 fills just the
    // 15 characters; so do NaN and the infinities.
    if (std::fabs(value) < 1e4 || !std::isfinite(value)) return fixed_width;
    char buf[fixed_field_max];
    return static_cast<std::size_t>(write_fixed_field(buf, value) - buf);
}

void append_fixed_field(std::string& out, double value) {
    char buf[fixed_field_max];
    out.append(buf, static_cast<std::size_t>(write_fixed_field(buf, value) - buf));
}

std::string fixed_field(double value) {
    std::string out;
    append_fixed_field(out, value);
    return out;
}

namespace {

std::string to_text(double value, std::chars_format format, int precision) {
    std::string out(number_room, '\0');
    out.resize(static_cast<std::size_t>(
        std::to_chars(out.data(), out.data() + out.size(), value, format, precision).ptr - out.data()));
    return out;
}

}  // namespace

std::string g17(double value) { return to_text(value, std::chars_format::general, 17); }

std::string whole(double value) { return to_text(value, std::chars_format::fixed, 0); }

Record& Record::operator<<(std::string_view text) {
    if (after_number_) line_ += ' ';
    line_ += text;
    after_number_ = false;
    return *this;
}

Record& Record::operator<<(std::int32_t value) {
    line_ += ' ';
    line_ += format_int(value);
    after_number_ = true;
    return *this;
}

Record& Record::operator<<(double value) { return *this << std::span<const double>(&value, 1); }

Record& Record::operator<<(std::span<const double> values) {
    if (values.empty()) return *this;
    // Each number: one blank and its 25 columns, written in place.
    std::size_t at = line_.size();
    line_.resize(at + values.size() * (1 + real_width));
    for (double v : values) {
        line_[at] = ' ';
        at = static_cast<std::size_t>(write_real(line_.data() + at + 1, v) - line_.data());
    }
    line_.resize(at);
    after_number_ = true;
    return *this;
}

void Record::print() const { print_line(line_); }

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace rt
