// Flexible q-TIP4P/F water in an orthorhombic periodic box: point charges on each molecule's
// M site and hydrogens (Ewald sum), an O-O Lennard-Jones term with a fixed cut-off (its
// long-range tail in the virial only) and a quartic-Morse bond plus harmonic bend inside each
// molecule. Molecules are consecutive O, H1, H2 triples and must arrive whole.
// Positions and box in bohr; energy in hartree, forces in hartree per bohr, virial in hartree.
#pragma once

#include <cstdint>
#include <span>

#include "atoms.hpp"
#include "pes/model.hpp"

// The water site model: the M site 0.73612 O + 0.13194 (H1 + H2) carries -1.1128 e, each
// hydrogen +0.5564 e, the oxygen nothing.
inline constexpr double m_site_oxygen_weight = 0.73612;
inline constexpr double m_site_hydrogen_weight = 0.13194;
inline constexpr double m_site_charge = -1.1128;
inline constexpr double hydrogen_charge = 0.5564;

// Energy, forces and all nine virial elements of the nat = atoms.nat() atoms in the box (Lx, Ly, Lz).
// Stops with "ERROR 1 in POTENTIAL" when nat is not a multiple of 3; a box length that is not
// positive and finite is a run-time error.
void qtip4pf(const Vec3& box, ConstAtomArray atoms, AtomArray forces, double& energy, Mat3& virial);

// Bond and bend energy of the n/3 molecules in positions (3n doubles, atom i at [3i, 3i+2]):
// sets energy and the strain sum w (the virial contribution is -w) and adds the gradient.
void intra_morse_harm(std::span<const double> positions, std::span<double> gradient, double& energy, Mat3& w,
                      double theta0, double r_eq, double depth, double k_theta, double a);

// Mode qtip4pf: the model in the orthorhombic box of the cell's diagonal, and a dipole with the
// negative charge on each oxygen itself (not on the M site), molecules as received. A cell with an
// off-diagonal element beyond its tolerance stops the run with the elements that failed.
class QTip4pF final : public Model {
public:
    void compute(Step& step) override;
};
