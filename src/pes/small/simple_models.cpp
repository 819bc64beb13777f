#include "pes/small/simple_models.hpp"

#include <algorithm>

namespace {

void zero(std::span<double> v) { std::fill(v.begin(), v.end(), 0.0); }

}  // namespace

void IdealGas::compute(Step& s) {
    s.energy = 0.0;
    zero(s.forces.all());
    for (auto& row : s.virial) row.fill(1.0e-200);
}

// A uniform number in [0, 1) from 53 bits of the 64-bit Mersenne Twister, shifted by -0.5.
// Explicit, so the stream is the same on every build.
double DummyForces::draw() {
    const std::uint64_t bits = random_() >> 11;
    return static_cast<double>(bits) * 0x1.0p-53 - 0.5;
}

void DummyForces::compute(Step& s) {
    s.energy = draw();
    for (double& f : s.forces.all()) f = draw();
    // Storage order of the virial: (1,1), (2,1), (3,1), (1,2), ...
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) s.virial[i][j] = draw();
}

void Harmonic1D::compute(Step& s) {
    const double x = s.atoms(0, 0);
    s.energy = (x * x) * (0.5 * k_);
    zero(s.forces.all());
    s.forces(0, 0) = -(k_ * x);
    zero(s.virial);
    s.virial[0][0] = s.forces(0, 0) * x;
    s.extra.dipole = {x, 0.0, 0.0};
    zero(s.extra.dipole_derivative);
    s.extra.dipole_derivative[0] = 1.0;
    zero(s.extra.polarizability);
    s.extra.polarizability[0][0] = x * x;
}

void Harmonic3D::compute(Step& s) {
    s.energy = 0.0;
    zero(s.virial);
    for (std::int64_t i = 0; i < s.atoms.nat(); ++i) {
        for (int c = 0; c < 3; ++c) {
            const double q = s.atoms(i, c);
            s.energy += q * q * (0.5 * k_);
            s.forces(i, c) = -(q * k_);
            // Row i of the virial holds atom i's products; atoms beyond the third add nothing.
            if (i < 3) s.virial[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] = s.forces(i, c) * q;
        }
    }
}

void LinearPotential::compute(Step& s) {
    const double x = s.atoms(0, 0);
    s.energy = k_ * x;
    zero(s.forces.all());
    s.forces(0, 0) = -k_;
    zero(s.virial);
    s.virial[0][0] = -k_ * x;
}
