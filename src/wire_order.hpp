// Positions and forces cross the wire atom by atom (x1, y1, z1, x2, ...) and are kept with the
// atom index fastest (all x, then all y, then all z). Each conversion between the two orders also
// tells whether every value is finite, so that a step touches its data once on the way in and
// once on the way out.
#pragma once

#include <cstdint>

#include "atoms.hpp"

// Wire order to storage order; true when every value is finite. All values are stored either way.
bool wire_to_storage(const double* wire, AtomArray atoms);
// Storage order to wire order; true when every value is finite.
bool storage_to_wire(ConstAtomArray values, double* wire);

// The same as plain loops, the reference for the vector versions above.
bool wire_to_storage_reference(const double* wire, AtomArray atoms);
bool storage_to_wire_reference(ConstAtomArray values, double* wire);
