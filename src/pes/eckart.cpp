#include "pes/eckart.hpp"

#include <cmath>
#include <cstdint>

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
