// Eckart barrier along the x coordinate of atom 1, with a harmonic well in every other
// coordinate of every atom. Positions in bohr, energy in hartree, forces in hartree/bohr.
#pragma once

#include "atoms.hpp"

// aa: height difference of the two sides; a: barrier width (must not be 0); b: barrier
// height; k: force constant of the transverse wells.
void geteckart(double aa, double a, double b, double k, ConstAtomArray atoms, double& energy, AtomArray forces);
