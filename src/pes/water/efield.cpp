#include "pes/water/efield.hpp"

#include <cstdint>

#include "pes/water/qtip4pf.hpp"

QTip4pFField::QTip4pFField(std::span<const double> p) {
    for (std::size_t i = 0; i < 3; ++i) efield_[i] = p[i] / atomic_unit_of_field;
}

void QTip4pFField::compute(Step& s) {
    const ConstAtomArray atoms = s.atoms;
    const Vec3& efield = efield_;
    for (std::int64_t o = 0; o + 2 < atoms.nat(); o += 3) {
        // Sites of one molecule: the M site, then the two hydrogens.
        const double charge[3] = {m_site_charge, hydrogen_charge, hydrogen_charge};
        double site[3][3];
        for (int a = 0; a < 3; ++a) {
            site[0][a] = m_site(atoms, o, a);
            site[1][a] = atoms(o + 1, a);
            site[2][a] = atoms(o + 2, a);
        }
        double site_force[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int a = 0; a < 3; ++a) site_force[i][a] = charge[i] * efield[a];
            s.energy -= charge[i] * (efield[0] * site[i][0] + efield[1] * site[i][1] + efield[2] * site[i][2]);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) s.virial[a][b] += charge[i] * site[i][a] * efield[b];
        }
        // The M-site force reaches the atoms with the weights that place the site. Set, not
        // added: a field component of zero gives forces of -0 on the oxygens, which adding to
        // the cleared +0 would turn into +0.
        for (int a = 0; a < 3; ++a) {
            s.forces(o, a) = m_site_oxygen_weight * site_force[0][a];
            s.forces(o + 1, a) = site_force[1][a] + m_site_hydrogen_weight * site_force[0][a];
            s.forces(o + 2, a) = site_force[2][a] + m_site_hydrogen_weight * site_force[0][a];
        }
    }
}
