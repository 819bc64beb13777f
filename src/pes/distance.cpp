#include "pes/distance.hpp"

double separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj) {
    Vec3 d{ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
    return minimum_image(cell, cell_inverse, d);
}

void vector_separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj, Vec3& rij,
                       double& r2) {
    rij = {ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
    r2 = minimum_image(cell, cell_inverse, rij);
}
