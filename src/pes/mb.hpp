// Mueller-Brown surface in the xy plane with a harmonic well in z, for every atom (the
// driver passes one). Positions in bohr; energy and forces scale with `scale`.
#pragma once

#include "atoms.hpp"

void get_mb(double scale, ConstAtomArray atoms, double& energy, AtomArray forces);
