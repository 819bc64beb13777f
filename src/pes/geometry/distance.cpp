/*
 * Computes minimum-image separations between two positions, refuses through rt::runtime_error any
 * cell that cannot be used, and tests a cell and a set of atoms. The separation helpers form ri -
 * rj and pass it, with the cell and its inverse, to minimum_image_half_away. The checks and tests
 * only read their inputs.
 */
#include "pes/geometry/distance.hpp"

#include <cmath>
#include <string>

#include "runtime/stop.hpp"

double separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj) {
    Vec3 d{ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
    // Works on a local copy of the difference, so only the value comes back. vector_separation
    // stores the same value as r2 and keeps the reduced vector in rij.
    return minimum_image_half_away(cell, cell_inverse, d);
}

void vector_separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj, Vec3& rij,
                       double& r2) {
    rij = {ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
    r2 = minimum_image_half_away(cell, cell_inverse, rij);
}

void refuse_unusable_cell(const Mat3& h, std::string_view mode) {
    bool usable = true;
    for (int i = 0; i < 3; ++i) {
        // The negated test also rejects NaN diagonal elements.
        if (!(std::isfinite(h[i][i]) && h[i][i] > 0.0)) usable = false;
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(h[i][j])) usable = false;
    }
    // Determinant expanded along row 0. Only a zero or non-finite value is refused, so a negative
    // determinant passes.
    const double volume = h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[2][1]) -
                          h[0][1] * (h[1][0] * h[2][2] - h[1][2] * h[2][0]) +
                          h[0][2] * (h[1][0] * h[2][1] - h[1][1] * h[2][0]);
    if (!(usable && std::isfinite(volume) && volume != 0.0)) {
        std::string message = "Mode ";
        message += mode;
        message += " needs a cell with positive, finite diagonal elements and a non-zero volume";
        rt::runtime_error(message);
    }
}

void refuse_non_finite_cell(const Mat3& cell, const Mat3& cell_inverse, std::string_view who) {
    // All nine elements of both matrices are checked, and the first non-finite one ends the run.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (!std::isfinite(cell[a][b]) || !std::isfinite(cell_inverse[a][b]))
                rt::runtime_error("The cell or its inverse has a non-finite element: " + std::string(who) +
                                  " cannot take minimum images with it");
}

bool fractions_are_small(ConstAtomArray atoms, const Mat3& cell_inverse) {
    constexpr double limit = 1125899906842624.0;  // 2^50, well inside the exact range
    // Largest magnitude of each coordinate, lane by lane over blocks (a vector loop); a value that
    // is not finite turns its lane's sum of value x 0 into a NaN.
    constexpr std::int64_t lanes = 8;
    const std::int64_t nat = atoms.nat();
    const std::int64_t whole = nat / lanes * lanes;
    Vec3 largest{0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
        const double* column = atoms.column(k);
        // Each lane keeps its own maximum and poison sum, so the inner loop has no dependence
        // across lanes. m * 0 is 0 for finite m and NaN for an infinite or NaN m, and a NaN then
        // persists through the sum.
        alignas(64) double most[lanes] = {}, poison[lanes] = {};
        for (std::int64_t i0 = 0; i0 < whole; i0 += lanes)
            for (std::int64_t l = 0; l < lanes; ++l) {
                const double m = std::fabs(column[i0 + l]);
                most[l] = m > most[l] ? m : most[l];
                poison[l] = poison[l] + m * 0.0;
            }
        // Points past the last whole block go to lane 0.
        for (std::int64_t i = whole; i < nat; ++i) {
            const double m = std::fabs(column[i]);
            most[0] = m > most[0] ? m : most[0];
            poison[0] = poison[0] + m * 0.0;
        }
        for (std::int64_t l = 0; l < lanes; ++l) {
            // Any non-finite coordinate makes the result false before the bound is tried.
            if (!(poison[l] == 0.0)) return false;
            largest[k] = std::max(largest[k], most[l]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        double bound = 0.0;
        // Bounds the magnitude of fractional component a for the difference of two positions,
        // whose Cartesian components are each at most 2 x largest[b]. A NaN bound also fails the
        // negated test below.
        for (int b = 0; b < 3; ++b) bound += std::fabs(cell_inverse[a][b]) * 2.0 * largest[b];
        if (!(bound < limit)) return false;
    }
    // With no atoms, every largest is 0, so the result is true.
    return true;
}

bool is_orthorhombic(const Mat3& cell, const Mat3& cell_inverse) {
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (a != b && !(cell[a][b] == 0.0 && cell_inverse[a][b] == 0.0)) return false;
    return true;
}
