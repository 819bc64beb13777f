#include "pes/small/simple_models.hpp"

void IdealGas::compute(Step& s) {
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

// Each force and virial element below, and the energy of the one-coordinate modes, is one
// closed-form term and is set, not added: at a coordinate exactly 0 it can be -0.
void Harmonic1D::compute(Step& s) {
    const double x = s.atoms(0, 0);
    s.energy = (x * x) * (0.5 * k_);
    s.forces(0, 0) = -(k_ * x);
    s.virial[0][0] = s.forces(0, 0) * x;
    s.extra.dipole[0] = x;
    s.extra.dipole_derivative[0] = 1.0;
    s.extra.polarizability[0][0] = x * x;
}

void Harmonic3D::compute(Step& s) {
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
    s.forces(0, 0) = -k_;
    s.virial[0][0] = -k_ * x;
}
