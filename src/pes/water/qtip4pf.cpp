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

// Intramolecular term.
constexpr double bend_theta0 = 1.87448361664191;  // 107.4 degrees
constexpr double bond_r_eq = 1.78;
constexpr double morse_depth = 0.185;
constexpr double bend_k_theta = 0.07;
constexpr double morse_a = 1.21;
constexpr double seven_twelfths = 0.5833333333333334;
constexpr double seven_thirds = 2.3333333333333335;

constexpr Index reach = 2;  // cells at least a half cut-off wide

// Oxygen pairs within the cut-off, every periodic image: adds the Lennard-Jones gradient at the
// oxygens and the pair part of W; returns the pair energy.
double oxygen_lennard_jones(const Vec3& box, std::span<const double> positions, std::span<double> gradient, Mat3& w,
                            QTip4pFWorkspace& work) {
    const Index molecules = static_cast<Index>(positions.size() / 9);
    const double cutoff = std::sqrt(lj_cutoff_squared);
    const OxygenImages images = oxygen_images(box, molecules);

    // Shifts n L added to the minimum image, n_a = -s_a .. s_a, x slowest.
    work.shifts.clear();
    const Index s[3] = {images.shifts_per_axis[0] / 2, images.shifts_per_axis[1] / 2, images.shifts_per_axis[2] / 2};
    for (Index nx = -s[0]; nx <= s[0]; ++nx)
        for (Index ny = -s[1]; ny <= s[1]; ++ny)
            for (Index nz = -s[2]; nz <= s[2]; ++nz)
                for (Index n : {nx, ny, nz}) work.shifts.push_back(static_cast<double>(n));
    const Index shift_count = static_cast<Index>(work.shifts.size() / 3);
    for (Index k = 0; k < shift_count; ++k)
        for (int a = 0; a < 3; ++a) work.shifts[at(3 * k + a)] *= box[at(a)];

    // Oxygens binned in cells at least cutoff/reach wide, in bin order; along an axis of fewer
    // than 2 reach + 1 cells every cell is searched, so every pair is found and its images come
    // from the shifts.
    work.grid.reset(box_bin_counts(box, cutoff / static_cast<double>(reach), molecules), molecules);
    auto fit_vector = [](std::vector<double>& v, Index n) {
        if (static_cast<Index>(v.size()) < n) rt::allocate(v, n);
    };
    for (auto* v : {&work.ox, &work.oy, &work.oz, &work.raw_x, &work.raw_y, &work.raw_z, &work.gx, &work.gy, &work.gz})
        fit_vector(*v, molecules + 8);
    if (static_cast<Index>(work.within.size()) < molecules) rt::allocate(work.within, molecules);
    for (Index m = 0; m < molecules; ++m) {
        Vec3 u;
        for (int a = 0; a < 3; ++a) u[at(a)] = fold_into_box(positions[at(9 * m + a)], box[at(a)]) / box[at(a)];
        work.within[at(m)] = work.grid.place(m, u);
    }
    work.grid.sort();
    const auto order = work.grid.members();
    double* folded[3] = {work.ox.data(), work.oy.data(), work.oz.data()};
    double* raw[3] = {work.raw_x.data(), work.raw_y.data(), work.raw_z.data()};
    for (Index k = 0; k < molecules + 8; ++k)
        for (int a = 0; a < 3; ++a) {
            const double given = k < molecules ? positions[at(9 * order[at(k)] + a)] : 0.0;
            raw[a][k] = given;
            folded[a][k] = fold_into_box(given, box[at(a)]);
        }
    for (auto* v : {&work.gx, &work.gy, &work.gz}) std::fill(v->begin(), v->begin() + molecules + 8, 0.0);

    // Runs of later oxygens in the cells within reach that come within the cut-off of the oxygen
    // through some periodic image (each pair once).
    if (static_cast<Index>(work.run_start.size()) < molecules + 1) rt::allocate(work.run_start, molecules + 1);
    later_runs_within(work.grid, reach, box, cutoff, work.within, work.run_start, work.runs, work.bins, work.gaps);

    OxygenPairJob job;
    job.box = box;
    job.oxygens = molecules;
    job.x = work.ox.data();
    job.y = work.oy.data();
    job.z = work.oz.data();
    job.raw_x = work.raw_x.data();
    job.raw_y = work.raw_y.data();
    job.raw_z = work.raw_z.data();
    job.run_start = work.run_start.data();
    job.runs = work.runs.data();
    job.shift_count = shift_count;
    job.shifts = work.shifts.data();
    job.gx = work.gx.data();
    job.gy = work.gy.data();
    job.gz = work.gz.data();
    oxygen_pairs(job);

    // Each oxygen and its own images: half of the non-zero shifts stand for both signs (the
    // forces cancel, the energy and W do not).
    double self_sum = 0.0;
    Mat3 self_w{};
    for (Index image = shift_count / 2 + 1; image < shift_count; ++image) {
        const double* d = &work.shifts[at(3 * image)];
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
    const double sum = job.sum + count * self_sum;
    const double* g[3] = {work.gx.data(), work.gy.data(), work.gz.data()};
    for (Index j = 0; j < molecules; ++j)
        for (int a = 0; a < 3; ++a) gradient[at(9 * order[at(j)] + a)] += lj_48_epsilon * g[a][j];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            w[at(a)][at(b)] += lj_48_epsilon * (job.w[at(a)][at(b)] + count * self_w[at(a)][at(b)]);
    return lj_four_epsilon * sum;
}

double sq(double v) { return v * v; }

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

void qtip4pf(const Vec3& box, ConstAtomArray atoms, AtomArray forces, double& energy, Mat3& virial,
             QTip4pFWorkspace& work) {
    const Index nat = atoms.nat();
    if (nat % 3 != 0) rt::stop("ERROR 1 in POTENTIAL");
    check_box(box, "The q-TIP4P/F potential");
    const Index molecules = nat / 3;
    check_ewald_budget(box, nat);
    const OxygenImages images = oxygen_images(box, molecules);
    if (!(images.pair_images <= lj_image_budget))
        rt::runtime_error("The oxygen pairs of the q-TIP4P/F potential in this box would need " +
                          rt::whole(images.pair_images) + " periodic images (" + rt::whole(images.shifts) +
                          " per pair), more than their budget of " + rt::whole(lj_image_budget));
    energy = 0.0;
    for (auto& row : virial) row.fill(0.0);

    std::vector<double>& site_positions = work.site_positions;
    std::vector<double>& site_gradient = work.site_gradient;
    std::vector<double>& site_charges = work.site_charges;
    if (static_cast<Index>(site_positions.size()) != 3 * nat) {
        rt::allocate(site_positions, 3 * nat);
        rt::allocate(site_gradient, 3 * nat);
        rt::allocate(site_charges, nat);
    }
    std::fill(site_gradient.begin(), site_gradient.end(), 0.0);
    for (Index i = 0; i < nat; ++i)
        for (int a = 0; a < 3; ++a) site_positions[at(3 * i + a)] = atoms(i, a);

    // Charges sit on the M site (in the oxygen's slot) and on the hydrogens.
    for (Index m = 0; m < molecules; ++m) {
        const Index o = 3 * m;
        for (int a = 0; a < 3; ++a)
            site_positions[at(3 * o + a)] =
                m_site_oxygen_weight * atoms(o, a) + m_site_hydrogen_weight * (atoms(o + 1, a) + atoms(o + 2, a));
        site_charges[at(o)] = m_site_charge;
        site_charges[at(o + 1)] = hydrogen_charge;
        site_charges[at(o + 2)] = hydrogen_charge;
    }
    ewald_nc(box, site_positions, site_gradient, energy, virial, site_charges, work.ewald);

    // A gradient at the M site reaches the atoms with the weights that place the site.
    for (Index m = 0; m < molecules; ++m) {
        const Index o = 3 * m;
        for (int a = 0; a < 3; ++a) {
            const double g_m = site_gradient[at(3 * o + a)];
            site_gradient[at(3 * o + a)] = m_site_oxygen_weight * g_m;
            site_gradient[at(3 * o + 3 + a)] += m_site_hydrogen_weight * g_m;
            site_gradient[at(3 * o + 6 + a)] += m_site_hydrogen_weight * g_m;
            site_positions[at(3 * o + a)] = atoms(o, a);
        }
    }

    Mat3 w_lj{};
    double lj_energy = 0.0;
    // Every oxygen pair, and in a box shorter than twice the cut-off every oxygen with its own
    // images too: a single molecule meets its images as well.
    if (nat >= 3) lj_energy = oxygen_lennard_jones(box, site_positions, site_gradient, w_lj, work);
    // Long-range Lennard-Jones tail: a uniform oxygen density beyond the cut-off adds to the
    // pressure; it enters the diagonal of the virial only, not the energy.
    const double volume = box[0] * box[1] * box[2];
    const double density = static_cast<double>(molecules) / volume;
    const double tail = density * density * sixteen_pi * lj_epsilon * lj_sigma_cubed * volume / 3.0 * lj_tail_shape;
    for (int a = 0; a < 3; ++a) w_lj[a][a] -= tail;
    energy += lj_energy;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) virial[a][b] += w_lj[a][b];

    double intra_energy = 0.0;
    Mat3 w_intra{};
    intra_morse_harm(site_positions, site_gradient, intra_energy, w_intra, bend_theta0, bond_r_eq, morse_depth,
                     bend_k_theta, morse_a);

    energy += intra_energy;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) virial[a][b] = -(virial[a][b] + w_intra[a][b]);
    for (Index i = 0; i < nat; ++i)
        for (int a = 0; a < 3; ++a) forces(i, a) = -site_gradient[at(3 * i + a)];
}

void qtip4pf(const Vec3& box, ConstAtomArray atoms, AtomArray forces, double& energy, Mat3& virial) {
    QTip4pFWorkspace work;
    qtip4pf(box, atoms, forces, energy, virial, work);
}

void intra_morse_harm(std::span<const double> positions, std::span<double> gradient, double& energy, Mat3& w,
                      double theta0, double r_eq, double depth, double k_theta, double a) {
    energy = 0.0;
    for (auto& row : w) row.fill(0.0);
    const Index molecules = static_cast<Index>(positions.size() / 9);
    const double a2 = a * a, a3 = a2 * a, a4 = a2 * a2;
    for (Index m = 0; m < molecules; ++m) {
        const double* o = &positions[at(9 * m)];
        const double* h1 = o + 3;
        const double* h2 = o + 6;
        double d[3][3];  // H1 - O, H2 - O, H2 - H1
        for (int k = 0; k < 3; ++k) {
            d[0][k] = h1[k] - o[k];
            d[1][k] = h2[k] - o[k];
            d[2][k] = h2[k] - h1[k];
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
            const double delta = r[k] - r_eq;
            const double d2 = delta * delta, d3 = d2 * delta, d4 = d2 * d2;
            energy += depth * (a2 * d2 - a3 * d3 + seven_twelfths * a4 * d4);
            dv_dr[k] = depth * (2.0 * a2 * delta - 3.0 * a3 * d2 + seven_thirds * a4 * d3);
        }
        energy += k_theta * sq(theta - theta0);

        const double dv_dtheta = 2.0 * k_theta * (theta - theta0);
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
        double* go = &gradient[at(9 * m)];
        for (int k = 0; k < 3; ++k) {
            go[k] -= g[0][k] + g[1][k];
            go[3 + k] += g[0][k] - g[2][k];
            go[6 + k] += g[1][k] + g[2][k];
        }
        for (int v = 0; v < 3; ++v)
            for (int p = 0; p < 3; ++p)
                for (int q = 0; q < 3; ++q) w[p][q] += d[v][p] * g[v][q];
    }
}

namespace {

// The sums are written for an orthorhombic box: an off-diagonal element beyond its tolerance
// stops the run. Non-finite elements fail the test too.
bool beyond(double element, double tolerance) { return !(std::fabs(element) <= tolerance); }

// The dipole's charge on the oxygen: the M-site charge, placed on the oxygen itself.
constexpr double oxygen_dipole_charge = m_site_charge;

}  // namespace

void QTip4pF::compute(Step& s) {
    const Mat3& c = s.cell;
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
    refuse_unusable_cell(c, "qtip4pf");
    const Vec3 box{c[0][0], c[1][1], c[2][2]};
    qtip4pf(box, s.atoms, s.forces, s.energy, s.virial, work_);

    Vec3& dipole = s.extra.dipole;
    dipole = {0.0, 0.0, 0.0};
    for (std::int64_t o = 0; o + 2 < s.atoms.nat(); o += 3) {
        for (int k = 0; k < 3; ++k) {
            double& d = dipole[static_cast<std::size_t>(k)];
            d = d + oxygen_dipole_charge * s.atoms(o, k);
            d = d + hydrogen_charge * (s.atoms(o + 1, k) + s.atoms(o + 2, k));
        }
    }
}
