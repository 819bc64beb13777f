// Three-dimensional Morse oscillator of one atom about the origin. Positions in bohr, energy
// in hartree, force in hartree/bohr.
#pragma once

#include <span>

#include "pes/model.hpp"

// Mode morse: one atom; no virial. At the origin, where the radial force has no direction, the
// force is zero.
class Morse3D final : public Model {
public:
    explicit Morse3D(std::span<const double> parameters)  // r0, D, a
        : r0_(parameters[0]), d_(parameters[1]), a_(parameters[2]) {}
    void compute(Step& step) override;

private:
    double r0_, d_, a_;  // equilibrium distance, well depth, exponent
};
