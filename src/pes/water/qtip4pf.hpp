// Flexible q-TIP4P/F water in an orthorhombic periodic box: point charges on each molecule's
// M site and hydrogens (Ewald sum), an O-O Lennard-Jones term with a fixed cut-off (its
// long-range tail in the virial only) and a quartic-Morse bond plus harmonic bend inside each
// molecule. Molecules are consecutive O, H1, H2 triples and must arrive whole.
// Positions and box in bohr; energy in hartree, forces in hartree per bohr, virial in hartree.
#pragma once

#include <cstdint>
#include <vector>

#include "atoms.hpp"
#include "pes/geometry/cell_grid.hpp"
#include "pes/model.hpp"
#include "pes/water/ewald.hpp"
#include "pes/water/water_kernels.hpp"

// The water site model: the M site 0.73612 O + 0.13194 (H1 + H2) carries -1.1128 e, each
// hydrogen +0.5564 e, the oxygen nothing.
inline constexpr double m_site_oxygen_weight = 0.73612;
inline constexpr double m_site_hydrogen_weight = 0.13194;
inline constexpr double m_site_charge = -1.1128;
inline constexpr double hydrogen_charge = 0.5564;

// Coordinate a of the M site of the molecule whose oxygen is atom o.
inline double m_site(ConstAtomArray atoms, std::int64_t o, int a) {
    return m_site_oxygen_weight * atoms(o, a) + m_site_hydrogen_weight * (atoms(o + 1, a) + atoms(o + 2, a));
}

// The oxygen-oxygen Lennard-Jones term sums every periodic image of an oxygen pair within its
// 9-angstrom cut-off, also in boxes shorter than twice the cut-off. Its periodic shifts grow
// as the inverse cube of the box lengths below that, so a step whose oxygen pairs times shifts
// exceed this budget is refused before any work: a 1,000-water step in a 1-bohr cube would need
// 2.5e10 (hours), while 10,000 waters in a 20 x 20 x 1 slab need 2.5e8 and boxes of twice
// the cut-off or more none.
inline constexpr double lj_image_budget = 2147483648.0;  // 2^31 pair images

// Periodic shifts of the oxygen pairs per pair (1 when every box length is at least twice the
// cut-off), and the pair images counted against lj_image_budget (0 in that case).
struct OxygenImages {
    std::int64_t shifts_per_axis[3] = {1, 1, 1};
    double shifts = 1;
    double pair_images = 0;
};
OxygenImages oxygen_images(const Vec3& box, std::int64_t molecules);

// Mode qtip4pf: the model in the orthorhombic box of the cell's diagonal, and a dipole with the
// negative charge on each oxygen itself (not on the M site), molecules as received. A cell with an
// off-diagonal element beyond its tolerance stops the run with the elements that failed; a box
// length that is not positive and finite, or a step beyond the wave-vector, table or image
// budgets, is a run-time error, refused before any work.
class QTip4pF final : public Model {
public:
    void compute(Step& step) override;

private:
    // Fills the charge sites of the atoms (the M site in each oxygen's slot) and their charges.
    void place_sites(ConstAtomArray atoms);
    // Passes the gradient at each M site on to its molecule's atoms.
    void m_site_gradient_to_atoms(AtomArray gradient);
    // Oxygen pairs within the cut-off, every periodic image: adds the Lennard-Jones gradient at
    // the oxygens and the pair part of W; returns the pair energy.
    double oxygen_lennard_jones(const Vec3& box, ConstAtomArray atoms, Mat3& w);
    void periodic_shifts(const Vec3& box, std::int64_t molecules);
    void bin_oxygens(const Vec3& box, ConstAtomArray atoms);
    // intra_morse_harm: the bond and bend energy of every molecule (a quartic Morse expansion of
    // each O-H length and a harmonic H-O-H angle); adds it to energy, its strain sum to w and its
    // gradient.
    void intra_morse_harm(ConstAtomArray atoms, double& energy, Mat3& w);

    EwaldSum ewald_;
    // The charge sites in the driver's storage order (site index fastest), their charges, and the
    // gradient of the energy with respect to the sites (then the atoms).
    std::vector<double> sites_, gradient_, charges_;
    // The oxygens binned in a cell grid, where each sits within its bin, and the scratch of the
    // partner runs.
    CellGrid grid_;
    std::vector<Vec3> within_;
    std::vector<std::int64_t> bins_;
    std::vector<double> gaps_;
    OxygenPairWork oxygens_;
};
