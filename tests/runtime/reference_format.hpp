// The reference formatters: the number fields written with the C library's printf, which the
// fast formatters of runtime/record must match byte for byte.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace reference {

inline std::string right_align(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// x with 8 decimals, right-aligned in 15 characters; wider when it does not fit.
inline std::string fixed_field(double value) {
    if (std::isnan(value)) return right_align("NaN", 15);
    if (std::isinf(value)) return right_align(value < 0 ? "-Infinity" : "Infinity", 15);
    char buf[400];
    std::snprintf(buf, sizeof buf, "%15.8f", value);
    return buf;
}

// A free-format real: 17 significant digits in 25 columns, fixed form for decimal exponents
// -1 to 16, else mantissa and a three-digit exponent.
inline std::string format_real(double value) {
    if (std::isnan(value)) return right_align("NaN", 25);
    if (std::isinf(value)) return right_align(value < 0 ? "-Infinity" : "Infinity", 25);
    char buf[400];
    if (value == 0.0) {
        std::snprintf(buf, sizeof buf, "%.16f", value);
        return right_align(buf, 20) + "     ";
    }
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

inline std::string format_int(int value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%11d", value);
    return buf;
}

}  // namespace reference
