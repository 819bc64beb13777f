#include "pes/small/eckart.hpp"

#include <cmath>
#include <cstdint>

#include "runtime/stop.hpp"

EckartBarrier::EckartBarrier(std::span<const double> p) : aa_(p[0]), a_(p[1]), b_(p[2]), k_(p[3]) {
    // The barrier width divides the coordinate: a zero width has no barrier to evaluate.
    if (a_ == 0.0) rt::runtime_error("eckart: the barrier width A must not be zero");
}

// Each force is one closed-form term and is set, not added: it is -0 where its coordinate is
// exactly 0 (the top of the barrier, the bottom of a well).
void EckartBarrier::compute(Step& s) {
    const double x = s.atoms(0, 0);
    const double l = std::exp(-2.0 * x / a_);
    const double c = std::cosh(x / a_);
    s.energy += aa_ / (1.0 + l) + b_ / (c * c);
    s.forces(0, 0) = -(2.0 / a_) * (aa_ * l / ((1.0 + l) * (1.0 + l)) - b_ * std::sinh(x / a_) / (c * c * c));
    // Every other coordinate sits in a harmonic well: y and z of atom 1, then all of the others.
    for (std::int64_t i = 0; i < s.atoms.nat(); ++i) {
        for (int q = (i == 0 ? 1 : 0); q < 3; ++q) {
            const double v = s.atoms(i, q);
            s.energy += 0.5 * k_ * (v * v);
            s.forces(i, q) = -k_ * v;
        }
    }
}
