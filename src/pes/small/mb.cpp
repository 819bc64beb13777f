#include "pes/small/mb.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace {

// Term m: A_m exp(a_m X^2 + b_m X Y + c_m Y^2), X = x - x0_m, Y = y - y0_m. The fourth
// term's exponents are single-precision 0.7 and 0.6 widened to double.
struct Term {
    double amplitude, a, b, c, x0, y0;
};
constexpr std::array<Term, 4> terms{{
    {-200.0, -1.0, 0.0, -10.0, 1.0, 0.0},
    {-100.0, -1.0, 0.0, -10.0, 0.0, 0.5},
    {-170.0, -6.5, 11.0, -6.5, -0.5, 1.5},
    {15.0, 0.699999988079071, 0.6000000238418579, 0.699999988079071, -1.0, 1.0},
}};

constexpr double spring = 0.5511521610893899;        // k of the z well
constexpr double half_spring = 0.27557608054469496;  // k/2

}  // namespace

void MuellerBrown::compute(Step& s) {
    for (std::int64_t i = 0; i < s.atoms.nat(); ++i) {
        const double x = s.atoms(i, 0);
        const double y = s.atoms(i, 1);
        const double z = s.atoms(i, 2);
        double v = 0.0, gx = 0.0, gy = 0.0;
        for (const Term& m : terms) {
            const double dx = x - m.x0;
            const double dy = y - m.y0;
            const double t = scale_ * m.amplitude * std::exp(m.a * (dx * dx) + m.b * dx * dy + m.c * (dy * dy));
            v += t;
            gx += t * (2.0 * m.a * dx + m.b * dy);
            gy += t * (m.b * dx + 2.0 * m.c * dy);
        }
        s.energy += v + half_spring * (z * z);
        // Set, not added: a force is -0 where its slope is exactly 0, as the z force at z = 0.
        s.forces(i, 0) = -gx;
        s.forces(i, 1) = -gy;
        s.forces(i, 2) = -spring * z;
    }
}
