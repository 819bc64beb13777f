#include "pes/small/mb.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "pes/model_check.hpp"

namespace {

using namespace model_check;

constexpr double default_scale = 0.0047378032468259335;

SurfaceCall mueller_brown(double scale) {
    return [scale](ConstAtomArray r, double& e, AtomArray f) { get_mb(scale, r, e, f); };
}

TEST(MuellerBrown, ForcesAreMinusTheGradientOfTheEnergy) {
    const std::vector<Vec3> points{{-0.5, 1.4, 0.0}, {0.6, 0.0, 0.3},   {-0.8, 0.6, -0.7},
                                   {0.2, 0.3, 1.1},  {-1.2, 2.0, 0.05}, {1.1, -0.4, -0.2}};
    for (double scale : {default_scale, 1.0})
        for (const Vec3& p : points) expect_forces_match_energy(mueller_brown(scale), storage({p}));
}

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
    const SurfaceCall mb = mueller_brown(default_scale);
    auto forces_at = [&](double x, double y) {
        const Result r = run(mb, storage({{x, y, 0.0}}));
        return std::array<double, 2>{r.forces[0], r.forces[1]};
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
        EXPECT_NEAR(run(mb, storage({{x, y, 0.0}})).energy / default_scale, p.energy, 2e-3);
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
    const double k = 0.5511521610893899;
    for (const Vec3& p : std::vector<Vec3>{{-0.5, 1.5, 0.3}, {0.2, 0.3, -0.1}, {-1.6, 2.1, 0.0}, {0.9, -0.3, 1.2}}) {
        double energy = 0.5 * k * p[2] * p[2], fx = 0.0, fy = 0.0;
        for (const Term& t : terms) {
            const double x = p[0] - t.x0, y = p[1] - t.y0;
            const double v = t.prefactor * std::exp(t.a * x * x + t.b * x * y + t.c * y * y);
            energy += v;
            fx -= v * (2 * t.a * x + t.b * y);
            fy -= v * (t.b * x + 2 * t.c * y);
        }
        const Result r = run(mueller_brown(default_scale), storage({p}));
        EXPECT_NEAR(r.energy, energy, 1e-13) << p[0] << " " << p[1];
        EXPECT_NEAR(r.forces[0], fx, 1e-13) << p[0] << " " << p[1];
        EXPECT_NEAR(r.forces[1], fy, 1e-13) << p[0] << " " << p[1];
        EXPECT_EQ(r.forces[2], -k * p[2]);
    }
}

// The scale multiplies the four terms, not the z well.
TEST(MuellerBrown, ScaleActsOnThePlaneOnly) {
    const auto r = storage({{-0.3, 0.9, 0.4}});
    const Result one = run(mueller_brown(default_scale), r);
    const Result three = run(mueller_brown(3 * default_scale), r);
    const double well = 0.5 * 0.5511521610893899 * 0.16;
    EXPECT_NEAR(three.energy - well, 3 * (one.energy - well), 1e-14);
    EXPECT_NEAR(three.forces[0], 3 * one.forces[0], 1e-14);
    EXPECT_NEAR(three.forces[1], 3 * one.forces[1], 1e-14);
    EXPECT_EQ(three.forces[2], one.forces[2]);
    EXPECT_NEAR(one.forces[2], -0.5511521610893899 * 0.4, 1e-16);
}

}  // namespace
