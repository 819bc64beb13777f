#include "pes/water/efield.hpp"

#include <cstdint>

#include "pes/water/qtip4pf.hpp"
#include "runtime/stop.hpp"

void efield_v(ConstAtomArray atoms, AtomArray forces, double& energy, Mat3& virial, const Vec3& efield) {
    const std::int64_t nat = atoms.nat();
    if (nat % 3 != 0) rt::stop("ERROR 1 in POTENTIAL");
    energy = 0.0;
    for (auto& row : virial) row.fill(0.0);

    for (std::int64_t o = 0; o < nat; o += 3) {
        // Sites of one molecule: the M site, then the two hydrogens.
        const double charge[3] = {m_site_charge, hydrogen_charge, hydrogen_charge};
        double site[3][3];
        for (int a = 0; a < 3; ++a) {
            site[0][a] =
                m_site_oxygen_weight * atoms(o, a) + m_site_hydrogen_weight * (atoms(o + 1, a) + atoms(o + 2, a));
            site[1][a] = atoms(o + 1, a);
            site[2][a] = atoms(o + 2, a);
        }
        double site_force[3][3];
        for (int s = 0; s < 3; ++s) {
            for (int a = 0; a < 3; ++a) site_force[s][a] = charge[s] * efield[a];
            energy -= charge[s] * (efield[0] * site[s][0] + efield[1] * site[s][1] + efield[2] * site[s][2]);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) virial[a][b] += charge[s] * site[s][a] * efield[b];
        }
        // The M-site force reaches the atoms with the weights that place the site.
        for (int a = 0; a < 3; ++a) {
            forces(o, a) = m_site_oxygen_weight * site_force[0][a];
            forces(o + 1, a) = site_force[1][a] + m_site_hydrogen_weight * site_force[0][a];
            forces(o + 2, a) = site_force[2][a] + m_site_hydrogen_weight * site_force[0][a];
        }
    }
}

QTip4pFField::QTip4pFField(std::span<const double> p) {
    for (std::size_t i = 0; i < 3; ++i) efield_[i] = p[i] / atomic_unit_of_field;
}

void QTip4pFField::compute(Step& s) { efield_v(s.atoms, s.forces, s.energy, s.virial, efield_); }
