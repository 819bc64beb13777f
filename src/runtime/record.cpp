#include "runtime/record.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rt {

namespace {

std::string right_align(std::string_view text, std::size_t width) {
    std::string out;
    if (text.size() < width) out.assign(width - text.size(), ' ');
    out += text;
    return out;
}

}  // namespace

std::string format_int(std::int32_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%11d", static_cast<int>(value));
    return buf;
}

std::string format_real(double value) {
    if (std::isnan(value)) return right_align("NaN", 25);
    if (std::isinf(value)) return right_align(value < 0 ? "-Infinity" : "Infinity", 25);
    char buf[64];
    if (value == 0.0) {
        std::snprintf(buf, sizeof buf, "%.16f", value);  // keeps the sign of -0.0
        return right_align(buf, 20) + "     ";
    }
    // The decimal exponent after rounding to 17 significant digits decides the form.
    std::snprintf(buf, sizeof buf, "%.16E", value);
    const char* e = std::strchr(buf, 'E');
    const int exponent = std::atoi(e + 1);
    if (exponent >= -1 && exponent <= 16) {
        std::snprintf(buf, sizeof buf, "%#.*f", 16 - exponent, value);
        return right_align(buf, 20) + "     ";
    }
    std::string mantissa(buf, static_cast<std::size_t>(e - buf));
    char expo[16];
    std::snprintf(expo, sizeof expo, "E%c%03d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return right_align(mantissa + expo, 25);
}

void append_fixed_field(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "            NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "      -Infinity" : "       Infinity";
        return;
    }
    char buf[400];
    const int n = std::snprintf(buf, sizeof buf, "%15.8f", value);
    if (n > 15) {
        out.append(15, '*');
        return;
    }
    out.append(buf, static_cast<std::size_t>(n));
}

std::string fixed_field(double value) {
    std::string out;
    append_fixed_field(out, value);
    return out;
}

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

Record& Record::operator<<(double value) {
    line_ += ' ';
    line_ += format_real(value);
    after_number_ = true;
    return *this;
}

Record& Record::operator<<(std::span<const double> values) {
    for (double v : values) *this << v;
    return *this;
}

void Record::print() const { print_line(line_); }

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace rt
