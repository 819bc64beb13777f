// Nearest whole number with halves rounded away from zero (0.5 -> 1, -0.5 -> -1), as the
// minimum-image conventions need it, in plain floating-point arithmetic.
#pragma once

#include <cmath>

// For |s| < 2^52: there it is exactly std::round, written with a quiet comparison and no branch
// so that loops over many separations vectorise. Callers check the range themselves.
inline double round_half_away(double s) {
    constexpr double two52 = 4503599627370496.0;
    const double a = __builtin_fabs(s);
    double n = (a + two52) - two52;                              // nearest whole number, ties to even
    n = n + (__builtin_isgreaterequal(a - n, 0.5) ? 1.0 : 0.0);  // a tie rounded to the even below goes up
    return __builtin_copysign(n, s);
}

// For every double: values of 2^52 and beyond are already whole, a NaN stays a NaN.
inline double nearest_integer_half_away(double v) {
    constexpr double two52 = 4503599627370496.0;
    if (!(std::fabs(v) < two52)) return v;
    return round_half_away(v);
}
