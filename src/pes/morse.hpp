// Three-dimensional Morse oscillator of one atom about the origin. Positions in bohr, energy
// in hartree, force in hartree/bohr.
#pragma once

#include "atoms.hpp"

// r0: equilibrium distance; d: well depth; a: exponent. At the origin, where the force has no
// direction, the force is zero.
void getmorse(double r0, double d, double a, const Vec3& position, double& energy, Vec3& force);
