#include "pes/small/eckart.hpp"

#include <cmath>
#include <cstdint>

#include "runtime/stop.hpp"

void geteckart(double aa, double a, double b, double k, ConstAtomArray atoms, double& energy, AtomArray forces) {
    const double x = atoms(0, 0);
    const double l = std::exp(-2.0 * x / a);
    const double c = std::cosh(x / a);
    energy = aa / (1.0 + l) + b / (c * c);
    forces(0, 0) = -(2.0 / a) * (aa * l / ((1.0 + l) * (1.0 + l)) - b * std::sinh(x / a) / (c * c * c));
    // Every other coordinate sits in a harmonic well: y and z of atom 1, then all of the others.
    for (std::int64_t i = 0; i < atoms.nat(); ++i) {
        for (int q = (i == 0 ? 1 : 0); q < 3; ++q) {
            const double v = atoms(i, q);
            energy += 0.5 * k * (v * v);
            forces(i, q) = -k * v;
        }
    }
}

EckartBarrier::EckartBarrier(std::span<const double> p) : aa_(p[0]), a_(p[1]), b_(p[2]), k_(p[3]) {
    // The barrier width divides the coordinate: a zero width has no barrier to evaluate.
    if (a_ == 0.0) rt::runtime_error("eckart: the barrier width A must not be zero");
}

void EckartBarrier::compute(Step& s) {
    geteckart(aa_, a_, b_, k_, s.atoms, s.energy, s.forces);
    zero(s.virial);
}
