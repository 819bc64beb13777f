// The q-TIP4P/F point charges of whole water molecules (consecutive O, H1, H2 triples) in a
// uniform electric field: the field term alone, none of the water model's own interactions.
// Positions in bohr, field in hartree per (e bohr); energy and virial in hartree, forces in
// hartree per bohr.
#pragma once

#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"

// Mode qtip4pf-efield: the field term alone, with the field given in V/nm. The energy
// -sum_i q_i E.s_i over the charge sites s_i, the forces and all nine virial elements
// virial(a, b) = sum_i q_i s_i,a E_b (not symmetric in general).
class QTip4pFField final : public Model {
public:
    explicit QTip4pFField(std::span<const double> parameters);  // Ex, Ey, Ez in V/nm
    // efield_v: the energy, forces and virial of the molecules' charges in the field.
    void compute(Step& step) override;
    const Vec3& efield() const { return efield_; }

    // The atomic unit of electric field, hartree / (e bohr), in V/nm.
    static constexpr double atomic_unit_of_field = 514.220652;

private:
    Vec3 efield_{};  // atomic units
};
