// Periodic geometry: minimum-image separations in a general (triclinic) cell, and the checks
// that a cell can define periodic images. Lengths in bohr.
#pragma once

#include <string_view>

#include "atoms.hpp"
#include "pes/geometry/rounding.hpp"

// Minimum image of a difference vector d (in place): fractional coordinates s = cell_inverse d,
// each rounded to the nearest whole number with halves away from zero (std::round) and taken off,
// so each ends in [-0.5, 0.5]; then back through cell. Returns the squared length.
inline double minimum_image_half_away(const Mat3& cell, const Mat3& cell_inverse, Vec3& d) {
    double s[3];
    for (int a = 0; a < 3; ++a) {
        s[a] = cell_inverse[a][0] * d[0] + cell_inverse[a][1] * d[1] + cell_inverse[a][2] * d[2];
        s[a] = s[a] - __builtin_round(s[a]);
    }
    for (int a = 0; a < 3; ++a) d[a] = cell[a][0] * s[0] + cell[a][1] * s[1] + cell[a][2] * s[2];
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

// The minimum image of d = (d0, d1, d2) in place, with the arithmetic of minimum_image_half_away()
// but the rounding of round_half_away() (the same halves away from zero, for fractions below 2^52:
// callers check fractions_are_small()), for the bodies of vector loops. With orthorhombic (see is_orthorhombic) the
// zero products are left out. Returns the squared length.
template <bool orthorhombic>
inline double minimum_image_half_away_lane(const Mat3& cell, const Mat3& cell_inverse, double& d0, double& d1,
                                           double& d2) {
    double s0, s1, s2;
    if constexpr (orthorhombic) {
        s0 = cell_inverse[0][0] * d0;
        s1 = cell_inverse[1][1] * d1;
        s2 = cell_inverse[2][2] * d2;
    } else {
        s0 = cell_inverse[0][0] * d0 + cell_inverse[0][1] * d1 + cell_inverse[0][2] * d2;
        s1 = cell_inverse[1][0] * d0 + cell_inverse[1][1] * d1 + cell_inverse[1][2] * d2;
        s2 = cell_inverse[2][0] * d0 + cell_inverse[2][1] * d1 + cell_inverse[2][2] * d2;
    }
    s0 = s0 - round_half_away(s0);
    s1 = s1 - round_half_away(s1);
    s2 = s2 - round_half_away(s2);
    if constexpr (orthorhombic) {
        d0 = cell[0][0] * s0;
        d1 = cell[1][1] * s1;
        d2 = cell[2][2] * s2;
    } else {
        d0 = cell[0][0] * s0 + cell[0][1] * s1 + cell[0][2] * s2;
        d1 = cell[1][0] * s0 + cell[1][1] * s1 + cell[1][2] * s2;
        d2 = cell[2][0] * s0 + cell[2][1] * s1 + cell[2][2] * s2;
    }
    return d0 * d0 + d1 * d1 + d2 * d2;
}

// Minimum image of d = ri - rj: fractional coordinates s = cell_inverse d, each folded to
// s - round(s) (halves away from zero), then back through cell. Returns the squared length.
double separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj);
// As separation, also giving the vector rij = ri - rj.
void vector_separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj, Vec3& rij,
                       double& r2);

// Ends the run with a run-time error naming the mode unless the cell can define periodic images:
// positive, finite diagonal elements, finite elements elsewhere and a non-zero volume.
void refuse_unusable_cell(const Mat3& cell, std::string_view mode);

// Ends the run with a run-time error unless every element of cell and cell_inverse is finite: a
// non-finite one would turn every minimum image into a NaN. `who` names what needs the images.
void refuse_non_finite_cell(const Mat3& cell, const Mat3& cell_inverse, std::string_view who);

// Whether every fractional difference cell_inverse (ri - rj) of two of the atoms stays far below
// 2^52 in magnitude, so that round_half_away() is exact for all of them (false for non-finite input).
bool fractions_are_small(ConstAtomArray atoms, const Mat3& cell_inverse);

// Whether every element off the diagonal of cell and cell_inverse is zero: the minimum image then
// needs only the diagonal (leaving out the zero products changes at most the sign of a zero
// component of the image, never a squared length or a sum that starts at +0).
bool is_orthorhombic(const Mat3& cell, const Mat3& cell_inverse);
