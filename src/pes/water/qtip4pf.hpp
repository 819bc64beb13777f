// Flexible q-TIP4P/F water in an orthorhombic periodic box: point charges on each molecule's
// M site and hydrogens (Ewald sum), an O-O Lennard-Jones term with a fixed cut-off (its
// long-range tail in the virial only) and a quartic-Morse bond plus harmonic bend inside each
// molecule. Molecules are consecutive O, H1, H2 triples and must arrive whole.
// Positions and box in bohr; energy in hartree, forces in hartree per bohr, virial in hartree.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "atoms.hpp"
#include "pes/geometry/cell_grid.hpp"
#include "pes/model.hpp"
#include "pes/water/ewald.hpp"

// The water site model: the M site 0.73612 O + 0.13194 (H1 + H2) carries -1.1128 e, each
// hydrogen +0.5564 e, the oxygen nothing.
inline constexpr double m_site_oxygen_weight = 0.73612;
inline constexpr double m_site_hydrogen_weight = 0.13194;
inline constexpr double m_site_charge = -1.1128;
inline constexpr double hydrogen_charge = 0.5564;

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

// Work arrays of the model, kept between steps.
struct QTip4pFWorkspace {
    EwaldWorkspace ewald;
    std::vector<double> site_positions, site_gradient, site_charges;
    CellGrid grid;
    std::vector<Vec3> within;
    std::vector<double> ox, oy, oz, raw_x, raw_y, raw_z, gx, gy, gz, shifts, gaps;
    std::vector<std::int64_t> run_start, runs, bins;
};

// Energy, forces and all nine virial elements of the nat = atoms.nat() atoms in the box (Lx, Ly, Lz).
// Stops with "ERROR 1 in POTENTIAL" when nat is not a multiple of 3; a box length that is not
// positive and finite, or a step beyond the wave-vector, table or image budgets, is a run-time
// error, refused before any work.
void qtip4pf(const Vec3& box, ConstAtomArray atoms, AtomArray forces, double& energy, Mat3& virial,
             QTip4pFWorkspace& work);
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

private:
    QTip4pFWorkspace work_;
};
