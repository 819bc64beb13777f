#include "pes/water/qtip4pf.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "pes/geometry/distance.hpp"
#include "pes/geometry/pair_runs.hpp"
#include "pes/water/ewald.hpp"
#include "pes/water/water_kernels.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

using Index = std::int64_t;
using water_kernels::fit;

std::size_t at(Index i) { return static_cast<std::size_t>(i); }

// Oxygen-oxygen Lennard-Jones term (bohr, hartree).
constexpr double lj_sigma_squared = 35.634452691599996;
constexpr double lj_cutoff_squared = 289.25625102614634;  // (9 angstrom)^2
constexpr double lj_four_epsilon = 0.001180588;
constexpr double lj_48_epsilon = 0.014167056;
constexpr double lj_epsilon = 0.000295147;
constexpr double lj_sigma_cubed = 212.7184399643985;
constexpr double sixteen_pi = 16.0 * std::numbers::pi;  // 50.26548245743669
constexpr double lj_tail_shape = -0.04318563906662454;  // (2/3)(sigma/r_c)^9 - (sigma/r_c)^3

// Intramolecular term: the equilibrium angle theta0 (107.4 degrees) and O-H length r_eq (bohr),
// the Morse depth (hartree), the bend constant (hartree per radian^2) and the Morse exponent a
// (1/bohr).
struct BondAndBend {
    double theta0, r_eq, depth, k_theta, a;
};
constexpr BondAndBend bond_and_bend{1.87448361664191, 1.78, 0.185, 0.07, 1.21};
constexpr double seven_twelfths = 0.5833333333333334;
constexpr double seven_thirds = 2.3333333333333335;

constexpr Index reach = 2;  // cells at least a half cut-off wide
constexpr LennardJonesShape lj_shape{lj_sigma_squared, lj_cutoff_squared};

double sq(double v) { return v * v; }

// The sums are written for an orthorhombic box: an off-diagonal element beyond its tolerance
// stops the run. Non-finite elements fail the test too.
bool beyond(double element, double tolerance) { return !(std::fabs(element) <= tolerance); }

void refuse_non_orthorhombic_cell(const Mat3& c) {
    if (beyond(c[0][1], 1e-10) || beyond(c[0][2], 1e-12) || beyond(c[1][2], 1e-12))
        rt::stop("ENDED", {rt::record(" qtip4pf PES only works with orthorhombic cells", c[0][1], c[0][2], c[1][2])});
    // A lower-triangular cell is just as far from orthorhombic; the record names the elements
    // that failed, with the tolerances of their mirror images.
    struct Lower {
        const char* name;
        double value;
        double tolerance;
    };
    const Lower lower[] = {
        {"cell(2,1) =", c[1][0], 1e-10}, {"cell(3,1) =", c[2][0], 1e-12}, {"cell(3,2) =", c[2][1], 1e-12}};
    rt::Record failed;
    failed << " qtip4pf PES only works with orthorhombic cells; beyond the tolerance below the diagonal: ";
    bool any = false;
    for (const Lower& e : lower)
        if (beyond(e.value, e.tolerance)) {
            failed << e.name << e.value;
            any = true;
        }
    if (any) rt::stop("ENDED", {failed.str()});
}

// Long-range Lennard-Jones tail of a uniform oxygen density beyond the cut-off: it adds to the
// pressure, so it enters the diagonal of the virial (taken off W), not the energy.
double lennard_jones_tail(const Vec3& box, Index molecules) {
    const double volume = box[0] * box[1] * box[2];
    const double density = static_cast<double>(molecules) / volume;
    return density * density * sixteen_pi * lj_epsilon * lj_sigma_cubed * volume / 3.0 * lj_tail_shape;
}

// The dipole's charge on the oxygen: the M-site charge, placed on the oxygen itself.
constexpr double oxygen_dipole_charge = m_site_charge;

// Work that grows without bound with the box's shape is refused before it starts: the wave
// vectors and phase tables of the Ewald sum, the periodic images of the oxygen pairs.
void refuse_runaway_work(const Vec3& box, Index nat) {
    check_ewald_budget(box, nat);
    const OxygenImages images = oxygen_images(box, nat / 3);
    if (!(images.pair_images <= lj_image_budget))
        rt::runtime_error("The oxygen pairs of the q-TIP4P/F potential in this box would need " +
                          rt::whole(images.pair_images) + " periodic images (" + rt::whole(images.shifts) +
                          " per pair), more than their budget of " + rt::whole(lj_image_budget));
}

}  // namespace

OxygenImages oxygen_images(const Vec3& box, std::int64_t molecules) {
    OxygenImages images;
    const double cutoff = std::sqrt(lj_cutoff_squared);
    double shifts = 1.0;
    for (int a = 0; a < 3; ++a) {
        // A minimum image lies within half a box length on each axis, so the shifts n L with
        // |n| < cutoff/L + 1/2 reach every image within the cut-off; at twice the cut-off and
        // beyond only the minimum image can.
        const double length = box[at(a)];
        const double reach_in_boxes = length >= 2.0 * cutoff ? 0.0 : std::ceil(cutoff / length + 0.5);
        const double per_axis = 2.0 * reach_in_boxes + 1.0;
        shifts *= per_axis;
        images.shifts_per_axis[a] = per_axis < 1e9 ? static_cast<std::int64_t>(per_axis) : 1000000000;
    }
    images.shifts = shifts;
    const double count = static_cast<double>(molecules);
    images.pair_images = shifts > 1.0 ? shifts * count * (count + 1.0) / 2.0 : 0.0;
    return images;
}

void QTip4pF::compute(Step& s) {
    refuse_non_orthorhombic_cell(s.cell);
    refuse_unusable_cell(s.cell, "qtip4pf");
    const Vec3 box{s.cell[0][0], s.cell[1][1], s.cell[2][2]};
    const Index nat = s.atoms.nat();
    refuse_runaway_work(box, nat);
    if (static_cast<Index>(sites_.size()) != 3 * nat) {
        rt::allocate(sites_, 3 * nat);
        rt::allocate(gradient_, 3 * nat);
        rt::allocate(charges_, nat);
    }
    std::fill(gradient_.begin(), gradient_.end(), 0.0);
    const AtomArray gradient(gradient_.data(), nat);

    // W, the strain sum of every term: the virial is -W.
    Mat3 w{};
    place_sites(s.atoms);
    ewald_.ewald_nc(box, ConstAtomArray(sites_.data(), nat), gradient, s.energy, w, charges_);
    m_site_gradient_to_atoms(gradient);

    Mat3 w_lj{};
    double lj_energy = 0.0;
    // Every oxygen pair, and in a box shorter than twice the cut-off every oxygen with its own
    // images too: a single molecule meets its images as well.
    if (nat >= 3) lj_energy = oxygen_lennard_jones(box, s.atoms, w_lj);
    const double tail = lennard_jones_tail(box, nat / 3);
    for (int a = 0; a < 3; ++a) w_lj[a][a] -= tail;
    s.energy += lj_energy;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) w[a][b] += w_lj[a][b];

    double intra_energy = 0.0;
    Mat3 w_intra{};
    intra_morse_harm(s.atoms, intra_energy, w_intra);
    s.energy += intra_energy;

    // Set, not added: -W is -0 where W is +0, and the cleared +0 plus -0 would send +0.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) s.virial[a][b] = -(w[a][b] + w_intra[a][b]);
    // Set, not added, for the same reason: the force is -0 where the gradient is +0.
    for (Index i = 0; i < nat; ++i)
        for (int a = 0; a < 3; ++a) s.forces(i, a) = -gradient(i, a);

    for (Index o = 0; o + 2 < nat; o += 3) {
        for (int k = 0; k < 3; ++k) {
            double& d = s.extra.dipole[static_cast<std::size_t>(k)];
            d = d + oxygen_dipole_charge * s.atoms(o, k);
            d = d + hydrogen_charge * (s.atoms(o + 1, k) + s.atoms(o + 2, k));
        }
    }
}

// Charges sit on the M site (in the oxygen's slot) and on the hydrogens.
void QTip4pF::place_sites(ConstAtomArray atoms) {
    const Index nat = atoms.nat();
    const AtomArray sites(sites_.data(), nat);
    for (Index i = 0; i < nat; ++i)
        for (int a = 0; a < 3; ++a) sites(i, a) = atoms(i, a);
    for (Index o = 0; o + 2 < nat; o += 3) {
        for (int a = 0; a < 3; ++a) sites(o, a) = m_site(atoms, o, a);
        charges_[at(o)] = m_site_charge;
        charges_[at(o + 1)] = hydrogen_charge;
        charges_[at(o + 2)] = hydrogen_charge;
    }
}

// A gradient at the M site reaches the atoms with the weights that place the site.
void QTip4pF::m_site_gradient_to_atoms(AtomArray gradient) {
    for (Index o = 0; o + 2 < gradient.nat(); o += 3)
        for (int a = 0; a < 3; ++a) {
            const double g_m = gradient(o, a);
            gradient(o, a) = m_site_oxygen_weight * g_m;
            gradient(o + 1, a) += m_site_hydrogen_weight * g_m;
            gradient(o + 2, a) += m_site_hydrogen_weight * g_m;
        }
}

double QTip4pF::oxygen_lennard_jones(const Vec3& box, ConstAtomArray atoms, Mat3& w) {
    const Index molecules = atoms.nat() / 3;
    periodic_shifts(box, molecules);
    bin_oxygens(box, atoms);
    const SumAndStrain pairs = oxygen_pairs(oxygens_, lj_shape);

    // Each oxygen and its own images: half of the non-zero shifts stand for both signs (the
    // forces cancel, the energy and W do not).
    double self_sum = 0.0;
    Mat3 self_w{};
    for (Index image = oxygens_.shift_count / 2 + 1; image < oxygens_.shift_count; ++image) {
        const double* d = &oxygens_.shifts[at(3 * image)];
        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (!(r2 < lj_cutoff_squared)) continue;
        const double s2 = lj_sigma_squared / r2;
        const double x = s2 * s2 * s2;
        self_sum += (x - 1.0) * x;
        const double f = (x - 0.5) * x / r2;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) self_w[at(a)][at(b)] -= d[a] * f * d[b];
    }
    const double count = static_cast<double>(molecules);
    const double sum = pairs.sum + count * self_sum;
    const AtomArray gradient(gradient_.data(), atoms.nat());
    const auto order = grid_.members();
    for (Index j = 0; j < molecules; ++j)
        for (int a = 0; a < 3; ++a) gradient(3 * order[at(j)], a) += lj_48_epsilon * oxygens_.gradient.column(a)[j];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            w[at(a)][at(b)] += lj_48_epsilon * (pairs.w[at(a)][at(b)] + count * self_w[at(a)][at(b)]);
    return lj_four_epsilon * sum;
}

// Shifts n L added to the minimum image, n_a = -s_a .. s_a, x slowest.
void QTip4pF::periodic_shifts(const Vec3& box, Index molecules) {
    const OxygenImages images = oxygen_images(box, molecules);
    std::vector<double>& shifts = oxygens_.shifts;
    shifts.clear();
    const Index s[3] = {images.shifts_per_axis[0] / 2, images.shifts_per_axis[1] / 2, images.shifts_per_axis[2] / 2};
    for (Index nx = -s[0]; nx <= s[0]; ++nx)
        for (Index ny = -s[1]; ny <= s[1]; ++ny)
            for (Index nz = -s[2]; nz <= s[2]; ++nz)
                for (Index n : {nx, ny, nz}) shifts.push_back(static_cast<double>(n));
    oxygens_.shift_count = static_cast<Index>(shifts.size() / 3);
    for (Index k = 0; k < oxygens_.shift_count; ++k)
        for (int a = 0; a < 3; ++a) shifts[at(3 * k + a)] *= box[at(a)];
}

// Oxygens binned in cells at least cutoff/reach wide and stored in bin order; along an axis of
// fewer than 2 reach + 1 cells every cell is searched, so every pair is found and its images
// come from the shifts. Then the runs of later oxygens in the cells within reach that come
// within the cut-off of the oxygen through some periodic image (each pair once).
void QTip4pF::bin_oxygens(const Vec3& box, ConstAtomArray atoms) {
    const Index molecules = atoms.nat() / 3;
    const double cutoff = std::sqrt(lj_cutoff_squared);
    grid_.reset(box_bin_counts(box, cutoff / static_cast<double>(reach), molecules), molecules);
    oxygens_.fit(molecules);
    fit(within_, molecules);
    for (Index m = 0; m < molecules; ++m) {
        Vec3 u;
        for (int a = 0; a < 3; ++a) u[at(a)] = fold_into_box(atoms(3 * m, a), box[at(a)]) / box[at(a)];
        within_[at(m)] = grid_.place(m, u);
    }
    grid_.sort();
    const auto order = grid_.members();
    for (int a = 0; a < 3; ++a) {
        double* const raw = oxygens_.raw.column(a);
        double* const folded = oxygens_.folded.column(a);
        double* const gradient = oxygens_.gradient.column(a);
        for (Index k = 0; k < molecules + 8; ++k) {
            const double given = k < molecules ? atoms(3 * order[at(k)], a) : 0.0;
            raw[k] = given;
            folded[k] = fold_into_box(given, box[at(a)]);
            gradient[k] = 0.0;
        }
    }
    oxygens_.box = box;
    oxygens_.oxygens = molecules;
    later_runs_within(grid_, reach, box, cutoff, within_, oxygens_.run_start, oxygens_.runs, bins_, gaps_);
}

// For each molecule (O, H1, H2): a quartic expansion D [a^2 d^2 - a^3 d^3 + (7/12) a^4 d^4] of
// the Morse potential in each O-H stretch d = r - r_eq, and k_theta (theta - theta0)^2 in the
// H-O-H angle from the law of cosines.
void QTip4pF::intra_morse_harm(ConstAtomArray atoms, double& energy, Mat3& w) {
    const BondAndBend& p = bond_and_bend;
    const AtomArray gradient(gradient_.data(), atoms.nat());
    const double a2 = p.a * p.a, a3 = a2 * p.a, a4 = a2 * a2;
    for (Index o = 0; o + 2 < atoms.nat(); o += 3) {
        double d[3][3];  // H1 - O, H2 - O, H2 - H1
        for (int k = 0; k < 3; ++k) {
            d[0][k] = atoms(o + 1, k) - atoms(o, k);
            d[1][k] = atoms(o + 2, k) - atoms(o, k);
            d[2][k] = atoms(o + 2, k) - atoms(o + 1, k);
        }
        double r[3];
        for (int v = 0; v < 3; ++v) r[v] = std::sqrt(sq(d[v][0]) + sq(d[v][1]) + sq(d[v][2]));

        // Bend angle from the law of cosines.
        const double twice_r1r2 = 2.0 * r[0] * r[1];
        const double numerator = r[0] * r[0] + r[1] * r[1] - r[2] * r[2];
        const double c = numerator / twice_r1r2;
        const double theta = std::acos(c);

        double dv_dr[3];
        for (int k = 0; k < 2; ++k) {
            const double delta = r[k] - p.r_eq;
            const double d2 = delta * delta, d3 = d2 * delta, d4 = d2 * d2;
            energy += p.depth * (a2 * d2 - a3 * d3 + seven_twelfths * a4 * d4);
            dv_dr[k] = p.depth * (2.0 * a2 * delta - 3.0 * a3 * d2 + seven_thirds * a4 * d3);
        }
        energy += p.k_theta * sq(theta - p.theta0);

        const double dv_dtheta = 2.0 * p.k_theta * (theta - p.theta0);
        const double dtheta_dc = -1.0 / std::sqrt(1.0 - c * c);
        const double dc_dr1 = (2.0 * r[0] * twice_r1r2 - numerator * 2.0 * r[1]) / sq(twice_r1r2);
        const double dc_dr2 = (2.0 * r[1] * twice_r1r2 - numerator * 2.0 * r[0]) / sq(twice_r1r2);
        const double dc_dr3 = -2.0 * r[2] / twice_r1r2;
        const double bend = dv_dtheta * dtheta_dc;
        dv_dr[0] += bend * dc_dr1;
        dv_dr[1] += bend * dc_dr2;
        dv_dr[2] = bend * dc_dr3;

        double g[3][3];
        for (int v = 0; v < 3; ++v)
            for (int k = 0; k < 3; ++k) g[v][k] = dv_dr[v] * d[v][k] / r[v];
        for (int k = 0; k < 3; ++k) {
            gradient(o, k) -= g[0][k] + g[1][k];
            gradient(o + 1, k) += g[0][k] - g[2][k];
            gradient(o + 2, k) += g[1][k] + g[2][k];
        }
        for (int v = 0; v < 3; ++v)
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) w[at(a)][at(b)] += d[v][a] * g[v][b];
    }
}
