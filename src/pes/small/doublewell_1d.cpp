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

void getdoublewell_1d(ConstAtomArray atoms, double& energy, AtomArray forces) {
    energy = 0.0;
    for (std::int64_t i = 0; i < atoms.nat(); ++i) {
        const double x = atoms(i, 0);
        const double y = atoms(i, 1);
        const double z = atoms(i, 2);
        const double x2 = x * x;
        energy += quartic * (x2 * x2) - quadratic * x2 + half_spring * (y * y + z * z);
        forces(i, 0) = -(quartic_force * (x2 * x) - quadratic_force * x);
        forces(i, 1) = -spring * y;
        forces(i, 2) = -spring * z;
    }
}

void dw1d_friction(ConstAtomArray atoms, std::span<double> friction) { position_outer_product(atoms, friction); }

void dw1d_dipole(ConstAtomArray atoms, Vec3& dipole) {
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::int64_t i = 0; i < atoms.nat(); ++i) {
        const double x = atoms(i, 0);
        const double y = atoms(i, 1);
        const double z = atoms(i, 2);
        sx += x * x * x;
        sy += y * y * y;
        sz += z * z * z;
    }
    dipole = {sx, -sy, sz};
}

void DoubleWell1D::compute(Step& s) {
    getdoublewell_1d(s.atoms, s.energy, s.forces);
    dw1d_friction(s.atoms, s.extra.friction);
    dw1d_dipole(s.atoms, s.extra.dipole);
    zero(s.virial);
}
