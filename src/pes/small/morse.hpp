// Three-dimensional Morse oscillator of one atom about the origin. Positions in bohr, energy
// in hartree, force in hartree/bohr.
#pragma once

#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"

// r0: equilibrium distance; d: well depth; a: exponent. At the origin, where the force has no
// direction, the force is zero.
void getmorse(double r0, double d, double a, const Vec3& position, double& energy, Vec3& force);

// Mode morse: one atom; no virial.
class Morse3D final : public Model {
public:
    explicit Morse3D(std::span<const double> parameters)  // r0, D, a
        : r0_(parameters[0]), d_(parameters[1]), a_(parameters[2]) {}
    void compute(Step& step) override;

private:
    double r0_, d_, a_;
};
