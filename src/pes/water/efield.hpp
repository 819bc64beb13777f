// The q-TIP4P/F point charges of whole water molecules (consecutive O, H1, H2 triples) in a
// uniform electric field: the field term alone, none of the water model's own interactions.
// Positions in bohr, field in hartree per (e bohr); energy and virial in hartree, forces in
// hartree per bohr.
#pragma once

#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"

// Energy -sum_i q_i E.s_i over the sites, the forces and all nine virial elements
// virial(a, b) = sum_i q_i s_i,a E_b (not symmetric in general). Stops with
// "ERROR 1 in POTENTIAL" when nat = atoms.nat() is not a multiple of 3.
void efield_v(ConstAtomArray atoms, AtomArray forces, double& energy, Mat3& virial, const Vec3& efield);

// Mode qtip4pf-efield: the field term alone, with the field given in V/nm.
class QTip4pFField final : public Model {
public:
    explicit QTip4pFField(std::span<const double> parameters);  // Ex, Ey, Ez in V/nm
    void compute(Step& step) override;
    const Vec3& efield() const { return efield_; }

    // The atomic unit of electric field, hartree / (e bohr), in V/nm.
    static constexpr double atomic_unit_of_field = 514.220652;

private:
    Vec3 efield_{};  // atomic units
};
