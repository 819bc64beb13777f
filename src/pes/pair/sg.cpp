#include "pes/pair/sg.hpp"

#include <cmath>
#include <numbers>

namespace {

// Repulsion exp(alpha - beta r - gamma r^2) and its derivative factor 2 gamma.
constexpr double alpha = 1.713, beta = 1.5671, gamma_ = 0.00993, two_gamma = 0.01986;
// Dispersion coefficients and the factors n Cn of their derivatives.
constexpr double c6 = 12.14, c8 = 215.2, c9 = 143.1, c10 = 4813.9;
constexpr double d6 = 72.84, d8 = 1721.6, d9 = 1287.8999999999999, d10 = 48139.0;
// Below this radius the dispersion is damped.
constexpr double damping_radius = 8.32;
// Tail integrals: Cn / (n - 3).
constexpr double t6 = 4.046666666666667, t8 = 43.04, t9 = 23.849999999999998, t10 = 687.6999999999999;
constexpr double two_pi = 2.0 * std::numbers::pi;  // 6.283185307179586

}  // namespace

PairTerm sg_functions(double r) {
    const double repulsion = std::exp(alpha - (gamma_ * r + beta) * r);
    double fc = 1.0, dfc = 0.0;
    if (!(r > damping_radius)) {
        const double w = damping_radius / r - 1.0;
        fc = std::exp(-(w * w));
        dfc = 2.0 * w * damping_radius * fc / (r * r);
    }
    const double r2 = r * r;
    const double r6 = r2 * r2 * r2;
    const double r7 = r6 * r, r8 = r7 * r, r9 = r8 * r, r10 = r9 * r, r11 = r10 * r;
    const double dispersion = c6 / r6 + c8 / r8 - c9 / r9 + c10 / r10;
    return {repulsion - dispersion * fc,
            (two_gamma * r + beta) * repulsion - (d6 / r7 + d8 / r9 - d9 / r10 + d10 / r11) * fc + dispersion * dfc};
}

TailCorrection sg_longrange(const Step& step) {
    const double rc = step.pairs->cutoff;
    const double n = static_cast<double>(step.atoms.nat());
    const double l = two_pi * n * n / diagonal_volume(step.cell);
    const double rc3 = rc * rc * rc, rc5 = rc3 * rc * rc, rc6 = rc5 * rc, rc7 = rc6 * rc;
    const double energy = l * (-t6 / rc3 - t8 / rc5 + t9 / rc6 - t10 / rc7);
    return {energy, l / 3.0 * (-c6 / rc3 - c8 / rc5 + c9 / rc6 - c10 / rc7) + energy};
}

namespace {

// The pair terms of the queued pairs, one by one (the exponentials are the library's).
void sg_queue_terms(PairQueue& q) {
    for (std::int64_t k = 0; k < q.queued; ++k) {
        const auto p = static_cast<std::size_t>(k);
        const double r = std::sqrt(q.r2[p]);
        const PairTerm term = sg_functions(r);
        q.energy[p] = term.energy;
        q.fx[p] = term.radial_force * q.dx[p] / r;
        q.fy[p] = term.radial_force * q.dy[p] / r;
        q.fz[p] = term.radial_force * q.dz[p] / r;
    }
}

}  // namespace

void SilveraGoldman::compute(Step& step) {
    add_pairs(step, queue_, sg_functions, sg_queue_terms);
    sg_longrange(step).add_to(step);
}
