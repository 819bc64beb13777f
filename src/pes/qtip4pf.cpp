/*
 * Evaluates the q-TIP4P/F water model in an orthorhombic box, with atoms grouped as O, H1, H2 per
 * molecule. qtip4pf first moves each oxygen's charge to its M site and runs the Ewald sum on those
 * sites and the hydrogens. It then maps the M-site gradient back onto the three atoms and restores
 * the real oxygen positions. After that it adds the oxygen–oxygen Lennard-Jones pairs and their
 * tail, then the intramolecular Morse and bend terms, all into one shared gradient array (9
 * doubles per molecule). Finally that gradient is negated into forces and the accumulated W into
 * the virial. QTip4pF::compute rejects non-orthorhombic cells before calling qtip4pf, then fills
 * the step's dipole.
 */
#include "pes/qtip4pf.hpp"

#include <cmath>
#include <vector>

#include "pes/cell_list.hpp"
#include "pes/distance.hpp"
#include "pes/ewald.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

using Index = std::int64_t;

// Index-to-size_t conversion for indexing the std::vector and std::span buffers.
std::size_t at(Index i) { return static_cast<std::size_t>(i); }

// Oxygen-oxygen Lennard-Jones term (bohr, hartree).
constexpr double lj_sigma_squared = 35.634452691599996;
constexpr double lj_cutoff_squared = 289.25625102614634;  // (9 angstrom)^2
constexpr double lj_four_epsilon = 0.001180588;
// 48 epsilon: 12 times lj_four_epsilon. It scales both the gradient and W sums below, while
// lj_four_epsilon scales the energy sum.
constexpr double lj_48_epsilon = 0.014167056;
constexpr double lj_epsilon = 0.000295147;
constexpr double lj_sigma_cubed = 212.7184399643985;
constexpr double sixteen_pi = 50.26548245743669;
// Used only by the virial tail in qtip4pf; the energy gets no tail term.
constexpr double lj_tail_shape = -0.04318563906662454;  // (2/3)(sigma/r_c)^9 - (sigma/r_c)^3

// Intramolecular term.
constexpr double bend_theta0 = 1.87448361664191;  // 107.4 degrees
constexpr double bond_r_eq = 1.78;
constexpr double morse_depth = 0.185;
constexpr double bend_k_theta = 0.07;
constexpr double morse_a = 1.21;
// 7/12 is the quartic coefficient of the truncated Morse expansion; seven_thirds is 4 x 7/12, its
// derivative factor.
constexpr double seven_twelfths = 0.5833333333333334;
constexpr double seven_thirds = 2.3333333333333335;

// Oxygen pairs within the cut-off: adds the Lennard-Jones gradient at the oxygens and the
// pair part of W; returns the pair energy.
double oxygen_lennard_jones(const Vec3& box, std::span<const double> positions, std::span<double> gradient, Mat3& w) {
    // positions holds 9 doubles per molecule (O, H1, H2), so any trailing partial molecule is
    // ignored; the oxygen is the first three.
    const Index molecules = static_cast<Index>(positions.size() / 9);
    std::vector<double> oxygens;
    rt::allocate(oxygens, 3 * molecules);
    for (Index m = 0; m < molecules; ++m)
        for (int a = 0; a < 3; ++a) oxygens[at(3 * m + a)] = positions[at(9 * m + a)];

    CellList cells;
    cells.build(box, std::sqrt(lj_cutoff_squared), 2, oxygens);
    // order[k] is the molecule at cell-order slot k. Every array below is indexed by slot, and
    // gradients are scattered back through order at the end.
    const auto order = cells.order();
    // Oxygens in cell order, as given and folded into the box, with their gradients (one
    // padding oxygen lets a run be read two at a time). Pairs take their separation from the
    // folded coordinates, two at a time; a pair with a separation within rounding of half a
    // box on some axis takes it from the coordinates as given instead, so that it goes to
    // the image that the nearest-integer rule picks (+L/2 becomes -L/2). So does a pair within
    // rounding of the cut-off: folding may move its squared separation by a few units in the
    // last place, and only the coordinates as given decide on which side of the cut-off it is.
    std::vector<double> raw[3], folded[3], g[3];
    for (int a = 0; a < 3; ++a) {
        rt::allocate(raw[a], molecules);
        // The extra entry at index molecules is the padding oxygen. A run ending on an odd count
        // still loads j + 1, and its gradient lane is written with zero.
        rt::allocate(folded[a], molecules + 1);
        rt::allocate(g[a], molecules + 1);
        for (Index k = 0; k < molecules; ++k) {
            raw[a][at(k)] = oxygens[at(3 * order[at(k)] + a)];
            folded[a][at(k)] = fold_into_box(raw[a][at(k)], box[a]);
        }
    }

    double sum = 0.0;
    double wxx = 0.0, wxy = 0.0, wxz = 0.0, wyy = 0.0, wyz = 0.0, wzz = 0.0;
    // Scalar path for tied pairs. The separation comes from the unfolded coordinates with d = rj -
    // ri, the same sign as the vector path, so both paths add the same terms. With x =
    // (sigma^2/r^2)^3 the energy is 4 epsilon (x^2 - x). The gradient on oxygen j is -48 epsilon f
    // d with f = (x - 1/2) x / r^2.
    auto exact_pair = [&](Index i, Index j) {
        double d[3];
        for (int a = 0; a < 3; ++a) d[a] = minimum_image_axis(raw[a][at(j)] - raw[a][at(i)], box[a]);
        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (!(r2 < lj_cutoff_squared)) return;
        const double s2 = lj_sigma_squared / r2;
        const double x = s2 * s2 * s2;
        sum += (x - 1.0) * x;
        const double f = (x - 0.5) * x / r2;
        for (int a = 0; a < 3; ++a) {
            g[a][at(j)] -= f * d[a];
            g[a][at(i)] += f * d[a];
        }
        wxx -= d[0] * f * d[0];
        wxy -= d[0] * f * d[1];
        wxz -= d[0] * f * d[2];
        wyy -= d[1] * f * d[1];
        wyz -= d[1] * f * d[2];
        wzz -= d[2] * f * d[2];
    };

    const __m128d v_length[3] = {_mm_set1_pd(box[0]), _mm_set1_pd(box[1]), _mm_set1_pd(box[2])};
    const __m128d v_half[3] = {_mm_set1_pd(0.5 * box[0]), _mm_set1_pd(0.5 * box[1]), _mm_set1_pd(0.5 * box[2])};
    // Shrunk by a relative 1e-9 so that separations a few units in the last place below half a box
    // still count as ties.
    const __m128d v_near_half[3] = {_mm_set1_pd(0.5 * box[0] * (1.0 - 1e-9)), _mm_set1_pd(0.5 * box[1] * (1.0 - 1e-9)),
                                    _mm_set1_pd(0.5 * box[2] * (1.0 - 1e-9))};
    // Clears only the sign bit, so an AND with it gives the absolute value of each lane.
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    const __m128d v_cutoff_squared = _mm_set1_pd(lj_cutoff_squared);
    // Relative half-width of the cut-off band: pairs with |r^2 - rc^2| <= 1e-9 rc^2 go to
    // exact_pair.
    const __m128d v_cutoff_band = _mm_set1_pd(lj_cutoff_squared * 1e-9);
    const __m128d v_sigma_squared = _mm_set1_pd(lj_sigma_squared);
    const __m128d one = _mm_set1_pd(1.0), half_one = _mm_set1_pd(0.5);
    const __m128d all_bits = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    // Indexed by a two-bit lane mask: 0 keeps no lane, 1 the low lane only, 2 the high lane only,
    // 3 both. Masked lanes of the energy and f are forced to zero.
    const __m128d lanes_kept[4] = {_mm_setzero_pd(), _mm_unpacklo_pd(all_bits, _mm_setzero_pd()),
                                   _mm_unpacklo_pd(_mm_setzero_pd(), all_bits), all_bits};
    __m128d v_sum = _mm_setzero_pd();
    StrainLanes v_strain;
    double* const gradient_of[3] = {g[0].data(), g[1].data(), g[2].data()};
    const double* const folded_of[3] = {folded[0].data(), folded[1].data(), folded[2].data()};
    cells.for_each_point([&](Index i, std::span<const CellList::Run> runs) {
        // Local accumulators and pointers, kept in registers across the gradient stores.
        __m128d sum_i = v_sum;
        StrainLanes strain = v_strain;
        double* const gx = gradient_of[0];
        double* const gy = gradient_of[1];
        double* const gz = gradient_of[2];
        const double* const fx_ = folded_of[0];
        const double* const fy_ = folded_of[1];
        const double* const fz_ = folded_of[2];
        const __m128d rx = _mm_set1_pd(fx_[i]), ry = _mm_set1_pd(fy_[i]), rz = _mm_set1_pd(fz_[i]);
        __m128d gxi = _mm_setzero_pd(), gyi = gxi, gzi = gxi;
        for (const CellList::Run& run : runs) {
            // Partners are taken two at a time from slot j. The second lane may lie past run.end,
            // and the valid mask keeps it out of every test.
            for (Index j = run.begin; j < run.end; j += 2) {
                const __m128d dx =
                    minimum_image_folded_lanes(_mm_sub_pd(_mm_loadu_pd(fx_ + j), rx), v_length[0], v_half[0]);
                const __m128d dy =
                    minimum_image_folded_lanes(_mm_sub_pd(_mm_loadu_pd(fy_ + j), ry), v_length[1], v_half[1]);
                const __m128d dz =
                    minimum_image_folded_lanes(_mm_sub_pd(_mm_loadu_pd(fz_ + j), rz), v_length[2], v_half[2]);
                const __m128d at_half = _mm_or_pd(_mm_or_pd(_mm_cmpge_pd(_mm_and_pd(dx, magnitude), v_near_half[0]),
                                                            _mm_cmpge_pd(_mm_and_pd(dy, magnitude), v_near_half[1])),
                                                  _mm_cmpge_pd(_mm_and_pd(dz, magnitude), v_near_half[2]));
                const __m128d r2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz));
                // Example: with run.end = j + 1 only the low lane is real, so valid = 1 and bit 2
                // of every mask is dropped.
                const int valid = (j + 1 < run.end) ? 3 : 1;
                const __m128d at_cutoff =
                    _mm_cmple_pd(_mm_and_pd(_mm_sub_pd(r2, v_cutoff_squared), magnitude), v_cutoff_band);
                // A lane that is a tie is handled by exact_pair alone. It is removed from inside
                // below so that no pair is counted twice.
                const int ties = _mm_movemask_pd(_mm_or_pd(at_half, at_cutoff)) & valid;
                if (ties != 0) {
                    if (ties & 1) exact_pair(i, j);
                    if (ties & 2) exact_pair(i, j + 1);
                }
                // The cut-off is strict (r2 < rc^2), matching the test in exact_pair.
                const int inside = _mm_movemask_pd(_mm_cmplt_pd(r2, v_cutoff_squared)) & valid & ~ties;
                if (inside == 0) continue;
                const __m128d keep = lanes_kept[inside];
                const __m128d s2 = _mm_div_pd(v_sigma_squared, r2);
                const __m128d x = _mm_mul_pd(_mm_mul_pd(s2, s2), s2);
                sum_i = _mm_add_pd(sum_i, _mm_and_pd(keep, _mm_mul_pd(_mm_sub_pd(x, one), x)));
                const __m128d f = _mm_and_pd(keep, _mm_div_pd(_mm_mul_pd(_mm_sub_pd(x, half_one), x), r2));
                const __m128d px = _mm_mul_pd(f, dx), py = _mm_mul_pd(f, dy), pz = _mm_mul_pd(f, dz);
                gxi = _mm_add_pd(gxi, px);
                gyi = _mm_add_pd(gyi, py);
                gzi = _mm_add_pd(gzi, pz);
                // The high and low partners are updated one double at a time. A lane outside keep
                // subtracts zero, so the padding slot and invalid lanes keep their values.
                _mm_storel_pd(gx + j, _mm_sub_pd(_mm_load_sd(gx + j), px));
                _mm_storel_pd(gy + j, _mm_sub_pd(_mm_load_sd(gy + j), py));
                _mm_storel_pd(gz + j, _mm_sub_pd(_mm_load_sd(gz + j), pz));
                const __m128d hx = _mm_unpackhi_pd(px, px), hy = _mm_unpackhi_pd(py, py), hz = _mm_unpackhi_pd(pz, pz);
                _mm_storel_pd(gx + j + 1, _mm_sub_pd(_mm_load_sd(gx + j + 1), hx));
                _mm_storel_pd(gy + j + 1, _mm_sub_pd(_mm_load_sd(gy + j + 1), hy));
                _mm_storel_pd(gz + j + 1, _mm_sub_pd(_mm_load_sd(gz + j + 1), hz));
                // W decreases by d f d: the pair's gradient with respect to oxygen j is -f d.
                const __m128d sign = _mm_set1_pd(-0.0);
                strain.add(dx, dy, dz, _mm_xor_pd(px, sign), _mm_xor_pd(py, sign), _mm_xor_pd(pz, sign));
            }
        }
        const __m128d gi[3] = {gxi, gyi, gzi};
        for (int a = 0; a < 3; ++a) {
            alignas(16) double lanes[2];
            _mm_store_pd(lanes, gi[a]);
            // The two lanes of oxygen i's gradient are added once per point, after all its
            // partners.
            gradient_of[a][i] += lanes[0] + lanes[1];
        }
        // The per-point locals are written back so that the next point continues the same running
        // sums.
        v_sum = sum_i;
        v_strain = strain;
    });
    // The tied pairs' scalar sum and the two vector lanes are combined only here.
    sum += lane_sum(v_sum);
    Mat3 wp{{{wxx, wxy, wxz}, {wxy, wyy, wyz}, {wxz, wyz, wzz}}};
    v_strain.add_to(wp);
    for (Index k = 0; k < molecules; ++k)
        for (int a = 0; a < 3; ++a) gradient[at(9 * order[at(k)] + a)] += lj_48_epsilon * g[a][at(k)];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) w[a][b] += lj_48_epsilon * wp[a][b];
    // Energy only; gradient and W were scaled by 48 epsilon above.
    return lj_four_epsilon * sum;
}

double sq(double v) { return v * v; }

}  // namespace

void qtip4pf(const Vec3& box, ConstAtomArray atoms, AtomArray forces, double& energy, Mat3& virial) {
    const Index nat = atoms.nat();
    // Every molecule needs exactly three atoms, or the 3-per-molecule indexing below would read
    // past the end.
    if (nat % 3 != 0) rt::stop("ERROR 1 in POTENTIAL");
    check_box(box, "The q-TIP4P/F potential");
    const Index molecules = nat / 3;
    energy = 0.0;
    for (auto& row : virial) row.fill(0.0);

    std::vector<double> site_positions, site_gradient, site_charges;
    rt::allocate(site_positions, 3 * nat);
    rt::allocate(site_gradient, 3 * nat);
    rt::allocate(site_charges, nat);
    // site_positions is a flat copy with 3 doubles per atom, later reused as the real positions
    // for the Lennard-Jones and intramolecular terms.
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
    // Ewald sees the M site in each oxygen's slot and writes energy and virial directly; the later
    // terms add to both.
    ewald_nc(box, site_positions, site_gradient, energy, virial, site_charges);

    // A gradient at the M site reaches the atoms with the weights that place the site.
    for (Index m = 0; m < molecules; ++m) {
        const Index o = 3 * m;
        for (int a = 0; a < 3; ++a) {
            // The M-site gradient must be read before the oxygen slot is overwritten with its own
            // share.
            const double g_m = site_gradient[at(3 * o + a)];
            site_gradient[at(3 * o + a)] = m_site_oxygen_weight * g_m;
            // The hydrogen slots of molecule m start 3 and 6 doubles after the oxygen's, that is 3
            // * (o + 1) and 3 * (o + 2).
            site_gradient[at(3 * o + 3 + a)] += m_site_hydrogen_weight * g_m;
            site_gradient[at(3 * o + 6 + a)] += m_site_hydrogen_weight * g_m;
            // The real oxygen position replaces the M site, so the later terms see the atoms as
            // given.
            site_positions[at(3 * o + a)] = atoms(o, a);
        }
    }

    Mat3 w_lj{};
    double lj_energy = 0.0;
    // A single molecule has no oxygen pair, so the cell list is skipped and only the tail below
    // applies.
    if (nat > 3) lj_energy = oxygen_lennard_jones(box, site_positions, site_gradient, w_lj);
    // Long-range Lennard-Jones tail: a uniform oxygen density beyond the cut-off adds to the
    // pressure; it enters the diagonal of the virial only, not the energy.
    const double volume = box[0] * box[1] * box[2];
    const double density = static_cast<double>(molecules) / volume;
    const double tail = density * density * sixteen_pi * lj_epsilon * lj_sigma_cubed * volume / 3.0 * lj_tail_shape;
    // Only the diagonal of W gets the tail, and with the opposite sign of the pair part.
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

// Sets energy and w but adds to gradient, so a caller's earlier gradient terms are kept. Each O-H
// bond gets the quartic expansion of a Morse well, and the H-O-H angle a harmonic term in theta -
// theta0.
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
        // r[0] and r[1] are the two O-H lengths and r[2] the H-H length; the bend is written
        // through all three.
        for (int v = 0; v < 3; ++v) r[v] = std::sqrt(sq(d[v][0]) + sq(d[v][1]) + sq(d[v][2]));

        // Bend angle from the law of cosines.
        const double twice_r1r2 = 2.0 * r[0] * r[1];
        const double numerator = r[0] * r[0] + r[1] * r[1] - r[2] * r[2];
        const double c = numerator / twice_r1r2;
        // acos needs |c| <= 1. At c = +-1, dtheta_dc below would divide by zero.
        const double theta = std::acos(c);

        double dv_dr[3];
        for (int k = 0; k < 2; ++k) {
            const double delta = r[k] - r_eq;
            // Example: at r = r_eq, delta = 0, so the bond adds no energy and dv_dr[k] = 0.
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
        // The H-H length enters only through the angle, so its derivative is set here rather than
        // added.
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
    // A lower-triangular cell is just as far from orthorhombic.
    if (beyond(c[1][0], 1e-10) || beyond(c[2][0], 1e-12) || beyond(c[2][1], 1e-12))
        rt::stop("ENDED", {rt::record(" qtip4pf PES only works with orthorhombic cells", c[1][0], c[2][0], c[2][1])});
    // Only the diagonal is used as the box from here on, after the off-diagonal checks above.
    refuse_unusable_cell(c, "qtip4pf");
    const Vec3 box{c[0][0], c[1][1], c[2][2]};
    qtip4pf(box, s.atoms, s.forces, s.energy, s.virial);

    Vec3& dipole = s.extra.dipole;
    dipole = {0.0, 0.0, 0.0};
    // Stepping by three over whole molecules, any incomplete trailing molecule is left out of the
    // dipole.
    for (std::int64_t o = 0; o + 2 < s.atoms.nat(); o += 3) {
        for (int k = 0; k < 3; ++k) {
            double& d = dipole[static_cast<std::size_t>(k)];
            // The M-site charge is placed at the oxygen's own position here, not at the M site
            // used in the Ewald sum.
            d = d + oxygen_dipole_charge * s.atoms(o, k);
            d = d + hydrogen_charge * (s.atoms(o + 1, k) + s.atoms(o + 2, k));
        }
    }
}
