#include "pes/small/morse.hpp"

#include <cmath>

void getmorse(double r0, double d, double a, const Vec3& position, double& energy, Vec3& force) {
    const Vec3& q = position;
    const double r = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    const double e1 = std::exp(-a * (r - r0));
    const double e2 = std::exp(-2.0 * a * (r - r0));
    energy = d * (e2 - 2.0 * e1);  // -d at r0, 0 far away
    if (r == 0.0) {
        // The radial force has no direction at the origin.
        force = {0.0, 0.0, 0.0};
        return;
    }
    const double radial = -2.0 * a * d * (e1 - e2);
    for (int k = 0; k < 3; ++k) force[static_cast<std::size_t>(k)] = radial * q[static_cast<std::size_t>(k)] / r;
}

void Morse3D::compute(Step& s) {
    Vec3 force{};
    getmorse(r0_, d_, a_, s.atoms.row(0), s.energy, force);
    for (int c = 0; c < 3; ++c) s.forces(0, c) = force[static_cast<std::size_t>(c)];
    zero(s.virial);
}
