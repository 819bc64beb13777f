// Periodic geometry: minimum-image separations in a general (triclinic) cell, and the half
// neighbour list walked by the pair potentials. Lengths in bohr.
#pragma once

#include <cstdint>
#include <span>

#include "atoms.hpp"

// Minimum image of d = ri - rj: fractional coordinates s = cell_inverse d, each folded to
// s - round(s) (halves away from zero), then back through cell. Returns the squared length.
double separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj);
// As separation, also giving the vector rij = ri - rj.
void vector_separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj, Vec3& rij,
                       double& r2);

// Minimum image of a difference vector d (in place); returns the squared length.
inline double minimum_image(const Mat3& cell, const Mat3& cell_inverse, Vec3& d) {
    double s[3];
    for (int a = 0; a < 3; ++a) {
        s[a] = cell_inverse[a][0] * d[0] + cell_inverse[a][1] * d[1] + cell_inverse[a][2] * d[2];
        s[a] = s[a] - __builtin_round(s[a]);
    }
    for (int a = 0; a < 3; ++a) d[a] = cell[a][0] * s[0] + cell[a][1] * s[1] + cell[a][2] * s[2];
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}
