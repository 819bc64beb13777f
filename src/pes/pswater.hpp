// Partridge-Schwenke surfaces of one isolated water molecule (atoms O, H1, H2): the potential
// energy with its gradient, and the effective atomic charges. Positions in ångström, energy in
// kcal/mol, gradient in kcal/mol per ångström, charges in elementary charges. No periodic
// wrapping: the caller hands over a whole molecule.
#pragma once

#include <array>

#include "atoms.hpp"

// Element [t][n][c]: change of the charge of atom n along coordinate c of atom t, with both
// atom indices in the order H1, H2, O (0, 1, 2) -- not the O, H1, H2 order of the charges.
using ChargeDerivatives = std::array<std::array<Vec3, 3>, 3>;

// Energy (kcal/mol) and its gradient dE/dposition (kcal/mol/Å, not the force) at positions
// (3 atoms, Å). gradient must not alias positions.
void pot_tovk(ConstAtomArray positions, AtomArray gradient, double& energy);

// Charges (q_O, q_H1, q_H2) in e at positions (3 atoms, Å), and the charge derivative values.
void dms_tovk(ConstAtomArray positions, Vec3& atom_charges, ChargeDerivatives& charge_derivatives);
