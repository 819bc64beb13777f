#include "pes/small/morse.hpp"

#include <cmath>

void Morse3D::compute(Step& s) {
    const Vec3 q = s.atoms.row(0);
    const double r = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    const double e1 = std::exp(-a_ * (r - r0_));
    const double e2 = std::exp(-2.0 * a_ * (r - r0_));
    // Set, not added: one closed-form value, -0 far away when the depth is negative.
    s.energy = d_ * (e2 - 2.0 * e1);  // -D at r0, 0 far away
    if (r == 0.0) return;             // the force stays zero at the origin
    const double radial = -2.0 * a_ * d_ * (e1 - e2);
    // Set: a component along a coordinate that is exactly 0 is -0 where the force pulls inwards.
    for (int k = 0; k < 3; ++k) s.forces(0, k) = radial * q[static_cast<std::size_t>(k)] / r;
}
