// Mode MB through the step the driver computes: the stationary points of the Mueller-Brown
// surface, its table of terms digit for digit, the scale, and the sign of the zero z force.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "step_fixture.hpp"

namespace {

const Mat3 box = steptest::diagonal(20.0, 20.0, 20.0);  // the model does not read the cell
using Atoms = std::vector<Vec3>;

constexpr double default_scale = 0.0047378032468259335;
constexpr double k = 0.5511521610893899;  // the z well

// The three minima and two saddle points of the surface (in units of the scale): Newton's
// method on the analytic forces, started from the rounded textbook positions, must converge
// next to them, at the textbook energies, with the right curvature.
TEST(MuellerBrown, MinimaAndSaddlePoints) {
    struct Stationary {
        double x, y, energy;  // energy over the scale
        bool minimum;
    };
    const std::vector<Stationary> points{
        {-0.558, 1.442, -146.700, true}, {0.623, 0.028, -108.167, true}, {-0.050, 0.467, -80.768, true},
        {-0.822, 0.624, -40.665, false}, {0.212, 0.293, -72.249, false},
    };
    steptest::ModelStep mb("MB");
    auto forces_at = [&](double x, double y) {
        mb.compute(box, Atoms{{x, y, 0.0}});
        return std::array<double, 2>{mb.force(0, 0), mb.force(0, 1)};
    };
    for (const auto& p : points) {
        double x = p.x, y = p.y;
        std::array<std::array<double, 2>, 2> hessian{};
        for (int iteration = 0; iteration < 20; ++iteration) {
            const double h = 1e-6;
            const auto fxp = forces_at(x + h, y), fxm = forces_at(x - h, y);
            const auto fyp = forces_at(x, y + h), fym = forces_at(x, y - h);
            hessian = {{{-(fxp[0] - fxm[0]) / (2 * h), -(fyp[0] - fym[0]) / (2 * h)},
                        {-(fxp[1] - fxm[1]) / (2 * h), -(fyp[1] - fym[1]) / (2 * h)}}};
            const auto f = forces_at(x, y);
            const double det = hessian[0][0] * hessian[1][1] - hessian[0][1] * hessian[1][0];
            x += (hessian[1][1] * f[0] - hessian[0][1] * f[1]) / det;
            y += (-hessian[1][0] * f[0] + hessian[0][0] * f[1]) / det;
        }
        const auto f = forces_at(x, y);
        EXPECT_NEAR(f[0], 0.0, 1e-12);
        EXPECT_NEAR(f[1], 0.0, 1e-12);
        EXPECT_NEAR(x, p.x, 1e-3);
        EXPECT_NEAR(y, p.y, 1e-3);
        EXPECT_NEAR(mb.energy() / default_scale, p.energy, 2e-3);
        const double det = hessian[0][0] * hessian[1][1] - hessian[0][1] * hessian[1][0];
        if (p.minimum) {
            EXPECT_GT(hessian[0][0], 0.0);
            EXPECT_GT(det, 0.0);
        } else {
            EXPECT_LT(det, 0.0);
        }
    }
}

// The surface written out from its table: the prefactors scale x A_m as literal doubles and the
// fourth term's exponents as the single-precision values they are. Equal up to rounding (values
// of order 1), so a constant that is off in any digit (0.7 for 0.699999988079071, say) shows.
TEST(MuellerBrown, EnergyAndForcesFollowTheTableDigitForDigit) {
    struct Term {
        double prefactor, a, b, c, x0, y0;
    };
    const Term terms[] = {
        {-0.9475606493651867, -1.0, 0.0, -10.0, 1.0, 0.0},
        {-0.47378032468259335, -1.0, 0.0, -10.0, 0.0, 0.5},
        {-0.8054265519604087, -6.5, 11.0, -6.5, -0.5, 1.5},
        {0.071067048702389, 0.699999988079071, 0.6000000238418579, 0.699999988079071, -1.0, 1.0},
    };
    steptest::ModelStep mb("MB");
    for (const Vec3& p : Atoms{{-0.5, 1.5, 0.3}, {0.2, 0.3, -0.1}, {-1.6, 2.1, 0.0}, {0.9, -0.3, 1.2}}) {
        double energy = 0.5 * k * p[2] * p[2], fx = 0.0, fy = 0.0;
        for (const Term& t : terms) {
            const double x = p[0] - t.x0, y = p[1] - t.y0;
            const double v = t.prefactor * std::exp(t.a * x * x + t.b * x * y + t.c * y * y);
            energy += v;
            fx -= v * (2 * t.a * x + t.b * y);
            fy -= v * (t.b * x + 2 * t.c * y);
        }
        mb.compute(box, Atoms{p});
        EXPECT_NEAR(mb.energy(), energy, 1e-13) << p[0] << " " << p[1];
        EXPECT_NEAR(mb.force(0, 0), fx, 1e-13) << p[0] << " " << p[1];
        EXPECT_NEAR(mb.force(0, 1), fy, 1e-13) << p[0] << " " << p[1];
        EXPECT_EQ(mb.force(0, 2), -k * p[2]);
    }
}

// The scale (the -o value) multiplies the four terms, not the z well.
TEST(MuellerBrown, ScaleActsOnThePlaneOnly) {
    const Atoms r{{-0.3, 0.9, 0.4}};
    steptest::ModelStep one("MB", "1"), three("MB", "3");
    one.compute(box, r);
    three.compute(box, r);
    const double well = 0.5 * k * 0.16;
    auto near = [](double a, double b) { return std::abs(a - b) <= 1e-14 * (1 + std::abs(b)); };
    EXPECT_TRUE(near(three.energy() - well, 3 * (one.energy() - well)));
    EXPECT_TRUE(near(three.force(0, 0), 3 * one.force(0, 0)));
    EXPECT_TRUE(near(three.force(0, 1), 3 * one.force(0, 1)));
    EXPECT_EQ(three.force(0, 2), one.force(0, 2));
    EXPECT_NEAR(one.force(0, 2), -k * 0.4, 1e-16);
    // Without a list the scale is the default one.
    steptest::ModelStep fallback("MB");
    EXPECT_TRUE(near(fallback.compute(box, r).force(0, 0), default_scale * one.force(0, 0)));
}

// In the plane z = 0 the z force -k z is a zero with a negative sign, sent as it is; at z = -0
// it is +0.
TEST(MuellerBrown, ZForceInThePlaneIsMinusZero) {
    steptest::ModelStep mb("MB");
    mb.compute(box, Atoms{{-0.5, 1.4, 0.0}});
    EXPECT_EQ(mb.force(0, 2), 0.0);
    EXPECT_TRUE(std::signbit(mb.force(0, 2)));
    mb.compute(box, Atoms{{-0.5, 1.4, -0.0}});
    EXPECT_FALSE(std::signbit(mb.force(0, 2)));
}

}  // namespace
