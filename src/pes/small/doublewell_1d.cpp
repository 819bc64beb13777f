#include "pes/small/doublewell_1d.hpp"

#include <cstdint>

#include "pes/small/position_outer_product.hpp"

namespace {

// V = A x^4 - B x^2 + (k/2)(y^2 + z^2) per atom.
constexpr double quartic = 0.0005980249843560159;         // A
constexpr double quadratic = 0.0047670588828623295;       // B
constexpr double quartic_force = 0.0023920999374240637;   // 4A
constexpr double quadratic_force = 0.009534117765724659;  // 2B
constexpr double spring = 0.5511521610893899;             // k
constexpr double half_spring = 0.27557608054469496;       // k/2

}  // namespace

void DoubleWell1D::compute(Step& s) {
    Vec3& dipole = s.extra.dipole;
    double y_cubes = 0.0;
    for (std::int64_t i = 0; i < s.atoms.nat(); ++i) {
        const double x = s.atoms(i, 0);
        const double y = s.atoms(i, 1);
        const double z = s.atoms(i, 2);
        const double x2 = x * x;
        s.energy += quartic * (x2 * x2) - quadratic * x2 + half_spring * (y * y + z * z);
        // Set, not added: each force is -0 where its coordinate is exactly 0.
        s.forces(i, 0) = -(quartic_force * (x2 * x) - quadratic_force * x);
        s.forces(i, 1) = -spring * y;
        s.forces(i, 2) = -spring * z;
        dipole[0] += x * x * x;
        y_cubes += y * y * y;
        dipole[2] += z * z * z;
    }
    // Set, not subtracted term by term: the sum negated is -0 when every y is 0.
    dipole[1] = -y_cubes;
    // The friction tensor: friction(u, v) = p(u) p(v), p the positions taken atom by atom.
    position_outer_product(s.atoms, s.extra.friction);
}
