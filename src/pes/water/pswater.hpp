// Partridge-Schwenke surfaces of one isolated water molecule (atoms O, H1, H2): the potential
// energy with its gradient, and the effective atomic charges. Positions in ångström, energy in
// kcal/mol, gradient in kcal/mol per ångström, charges in elementary charges. No periodic
// wrapping: the caller hands over a whole molecule.
#pragma once

#include <array>

#include "atoms.hpp"
#include "pes/model.hpp"

// Element [t][n][c]: change of the charge of atom n along coordinate c of atom t, with both
// atom indices in the order H1, H2, O (0, 1, 2) -- not the O, H1, H2 order of the charges.
using ChargeDerivatives = std::array<std::array<Vec3, 3>, 3>;

// pot_tovk: the Partridge-Schwenke potential energy (kcal/mol) of one molecule at positions
// (3 atoms, Å) and its gradient dE/dposition (kcal/mol/Å, not the force). gradient must not alias
// positions.
void pot_tovk(ConstAtomArray positions, AtomArray gradient, double& energy);

// dms_tovk: the molecule's dipole-moment surface, as effective atomic charges (q_O, q_H1, q_H2) in
// e at positions (3 atoms, Å), and the charge derivative values.
void dms_tovk(ConstAtomArray positions, Vec3& atom_charges, ChargeDerivatives& charge_derivatives);

// Mode pswater: one molecule (O, H1, H2) made whole around its oxygen by the minimum image of the
// full cell, converted to ångström and kcal/mol for the surfaces and back to atomic units. The
// dipole stays in e times ångström. No virial.
class PartridgeSchwenkeWater final : public Model {
public:
    void compute(Step& step) override;

private:
    std::array<double, 9> positions_{};  // the molecule around its oxygen, Å
    std::array<double, 9> gradient_{};   // kcal/mol/Å
};
