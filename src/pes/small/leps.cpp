#include "pes/small/leps.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "runtime/stop.hpp"

namespace {

// Displacement of one coordinate, and the divisor of the central difference (twice the step), so
// that each listed force is minus the slope of the energy that the model reports.
constexpr double step = 1e-4;
constexpr double divisor = 2e-4;
// The most atoms a model has (model 2: A, B, C, D).
constexpr std::int64_t max_atoms = 4;

Vec3 atom(const double* r, std::int64_t n, std::int64_t i) { return {r[i], r[i + n], r[i + 2 * n]}; }

double distance(const Vec3& a, const Vec3& b) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return std::pow(dx * dx + dy * dy + dz * dz, 0.5);
}

// r holds n atoms in the driver's storage order (atom index fastest).
double model1_energy(const double* r, std::int64_t n) {
    return v_leps({atom(r, n, 0), atom(r, n, 1), atom(r, n, 2)}, leps_model1);
}

double model2_energy(const double* r, std::int64_t n) {
    const Vec3 a = atom(r, n, 0);
    const Vec3 b = atom(r, n, 1);
    const Vec3 c = atom(r, n, 2);
    const Vec3 d = atom(r, n, 3);
    const double e_leps = v_leps({a, b, c}, leps_model2);
    const double r_ab = distance(a, b);
    const double r_ac = distance(a, c);
    const double t = r_ab - (0.5 * r_ac - (b[0] - d[0]) / leps_coupling_scale);
    return e_leps + leps_coupling * (t * t);
}

// Forces on the storage positions first, first + stride, ... up to last, from the difference
// of the energy at the coordinate moved up and down by one step; every other force stays 0.
template <typename Energy>
void difference_forces(ConstAtomArray positions, AtomArray forces, std::int64_t first, std::int64_t stride,
                       std::int64_t last, Energy energy_of) {
    const std::int64_t n = positions.nat();
    std::array<double, 3 * max_atoms> copy{};
    std::copy_n(positions.data(), 3 * n, copy.begin());
    for (std::int64_t i = first; i <= last; i += stride) {
        const auto k = static_cast<std::size_t>(i);
        const double original = positions.data()[i];
        copy[k] = original + step;
        const double plus = energy_of(copy.data(), n);
        copy[k] = original - step;
        const double minus = energy_of(copy.data(), n);
        copy[k] = original;
        // Set, not added: -0 where the energy is level along the coordinate.
        forces.data()[i] = -(plus - minus) / divisor;
    }
}

}  // namespace

double v_leps(const std::array<Vec3, 3>& r, const LepsConstants& c) {
    double v = 0.0;
    std::array<double, 3> j{};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t m = (k + 1) % 3;  // pairs AB, BC, CA
        const double rk = distance(r[k], r[m]);
        const double x = rk - c.r0;
        const double e2 = std::exp(-2.0 * c.alpha * x);
        const double e1 = std::exp(-c.alpha * x);
        // Coulomb integral of the pair, then its exchange integral.
        v += (1.5 * e2 - e1) * (0.5 * c.d[k]) / (1.0 + c.acb[k]);
        j[k] = (e2 - 6.0 * e1) * (0.25 * c.d[k]) / (1.0 + c.acb[k]);
    }
    return v - std::pow(j[0] * j[0] - j[0] * j[1] + j[1] * j[1] - j[1] * j[2] + j[2] * j[2] - j[2] * j[0], 0.5);
}

void LepsModel1::compute(Step& s) {
    const std::int64_t n = s.atoms.nat();
    if (n != 3) rt::runtime_error("The LEPS model 1 takes exactly 3 atoms");
    s.energy += model1_energy(s.atoms.data(), n);
    // Storage positions 2 to n: with three atoms, x_B and x_C.
    difference_forces(s.atoms, s.forces, 1, 1, n - 1, model1_energy);
}

void LepsModel2::compute(Step& s) {
    const std::int64_t n = s.atoms.nat();
    if (n != max_atoms) rt::runtime_error("The LEPS model 2 takes exactly 4 atoms");
    s.energy += model2_energy(s.atoms.data(), n);
    // Storage positions 2, 4, ... up to n: with four atoms, x_B and x_D.
    difference_forces(s.atoms, s.forces, 1, 2, n - 1, model2_energy);
}
