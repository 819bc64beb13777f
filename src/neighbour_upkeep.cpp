#include "neighbour_upkeep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "pes/geometry/distance.hpp"
#include "pes/geometry/rounding.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

// The cube root of the volume ratio, taken with the single-precision 1/3 as exponent.
constexpr double one_third = 0.3333333432674408;

// How far the list built in `cell` reaches for certain: the list radius, or in a skewed cell at
// most half the spacing of its closest lattice planes. An image shorter than that half spacing has
// every fractional coordinate inside (-1/2, 1/2), so the build's minimum image is that image; in a
// skewed cell, an image beyond it may lose to a longer one in the rounding of the fractional
// coordinates. (In an orthorhombic cell the rounding always picks the shortest image.)
double certain_reach(double list_radius, const Mat3& cell, const Mat3& cell_inverse) {
    if (is_orthorhombic(cell, cell_inverse)) return list_radius;
    const Vec3 spacings = plane_spacings(cell);
    return std::min(list_radius, 0.5 * std::min({spacings[0], spacings[1], spacings[2]}));
}

void build(NeighbourLists& lists, double list_radius, ConstAtomArray atoms, const Mat3& cell,
           const Mat3& cell_inverse) {
    // The list grows with the pairs it finds.
    rt::allocating([&] {
        nearest_neighbours(list_radius, atoms, cell, cell_inverse, lists.index_list, lists.neighbour_list,
                           lists.workspace);
    });
    std::copy(atoms.all().begin(), atoms.all().end(), lists.last_atoms.begin());
    lists.build_cell = cell;
    lists.build_cell_inverse = cell_inverse;
    lists.build_reach = certain_reach(list_radius, cell, cell_inverse);
}

void rebuild(NeighbourLists& lists, double cutoff, double& list_radius, ConstAtomArray atoms, const Mat3& cell,
             const Mat3& cell_inverse, std::int32_t verbosity) {
    if (verbosity >= 1) rt::print_record(" Recalculating neighbour lists");
    list_radius = list_radius_factor * cutoff;
    build(lists, list_radius, atoms, cell, cell_inverse);
}

// Whether a block of displacements d (count lanes of each component) is small enough for the
// inline rounding of minimum_image_half_away_lane: every fractional component below 2^50 in
// magnitude, far inside the range where it is exact, and every displacement finite (a value that
// is not finite turns its lane's sum of value x 0 into a NaN). largest_inverse is the largest
// magnitude of an element of the cell's inverse, which bounds a fractional component by the sum of
// the displacement's magnitudes.
template <std::int64_t lanes>
bool fractions_in_range(const double (&d)[3][lanes], double largest_inverse) {
    constexpr double limit = 1125899906842624.0;  // 2^50
    double most = 0.0, poison = 0.0;
    for (std::int64_t l = 0; l < lanes; ++l) {
        const double m = std::fabs(d[0][l]) + std::fabs(d[1][l]) + std::fabs(d[2][l]);
        most = m > most ? m : most;
        poison = poison + m * 0.0;
    }
    return poison == 0.0 && most * largest_inverse < limit;
}

// Whether some atom's squared minimum-image displacement since the last build exceeds limit2
// (4 d2 > skin^2 is the same test as d2 > skin^2 / 4: the factor is a power of two). Blocks of
// atoms are measured lane by lane, a vector loop, with the arithmetic of separation(); a block
// whose fractions are too large for the inline rounding is measured by separation() itself. In an
// orthorhombic cell the zero products are left out, which leaves every squared length as it is.
template <bool orthorhombic>
bool moved_beyond_in(double limit2, ConstAtomArray atoms, ConstAtomArray last, const Mat3& cell,
                     const Mat3& cell_inverse) {
    const std::int64_t nat = atoms.nat();
    double largest_inverse = 0.0;
    for (const auto& row : cell_inverse)
        for (double v : row) largest_inverse = std::max(largest_inverse, std::fabs(v));
    constexpr std::int64_t lanes = 64;
    for (std::int64_t i0 = 0; i0 < nat; i0 += lanes) {
        const std::int64_t count = std::min(lanes, nat - i0);
        alignas(64) double d[3][lanes];
        for (int k = 0; k < 3; ++k) {
            const double* now = atoms.column(k) + i0;
            const double* then = last.column(k) + i0;
            for (std::int64_t l = 0; l < count; ++l) d[k][l] = now[l] - then[l];
            for (std::int64_t l = count; l < lanes; ++l) d[k][l] = 0.0;
        }
        if (!fractions_in_range(d, largest_inverse)) {
            for (std::int64_t i = i0; i < i0 + count; ++i)
                if (separation(cell, cell_inverse, atoms.row(i), last.row(i)) > limit2) return true;
            continue;
        }
        alignas(64) double d2[lanes];
        for (std::int64_t l = 0; l < lanes; ++l)
            d2[l] = minimum_image_half_away_lane<orthorhombic>(cell, cell_inverse, d[0][l], d[1][l], d[2][l]);
        for (std::int64_t l = 0; l < count; ++l)
            if (d2[l] > limit2) return true;
    }
    return false;
}

bool moved_beyond(double limit2, ConstAtomArray atoms, ConstAtomArray last, const Mat3& cell,
                  const Mat3& cell_inverse) {
    return is_orthorhombic(cell, cell_inverse) ? moved_beyond_in<true>(limit2, atoms, last, cell, cell_inverse)
                                               : moved_beyond_in<false>(limit2, atoms, last, cell, cell_inverse);
}

Mat3 inverse_by_cofactors(const Mat3& m) {
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    return {
        {{c00 / det, (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det, (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det},
         {c01 / det, (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det, (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det},
         {c02 / det, (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det, (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det}}};
}

// An upper bound on how many times longer a vector of `cell` becomes when its fractional
// coordinates are taken in `build_cell`: the spectral norm of M = build_cell inverse(cell),
// bounded by sqrt(|M|_1 |M|_inf) (largest column sum times largest row sum of magnitudes).
// Exact for a cell that only scales its axes; infinite for a singular cell.
double stretch_bound(const Mat3& build_cell, const Mat3& cell) {
    const Mat3 inverse = inverse_by_cofactors(cell);
    Mat3 m{};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            m[a][b] = std::fabs(build_cell[a][0] * inverse[0][b] + build_cell[a][1] * inverse[1][b] +
                                build_cell[a][2] * inverse[2][b]);
    double rows = 0.0, columns = 0.0;
    for (int a = 0; a < 3; ++a) {
        rows = std::max(rows, m[a][0] + m[a][1] + m[a][2]);
        columns = std::max(columns, m[0][a] + m[1][a] + m[2][a]);
    }
    const double bound = std::sqrt(rows * columns);
    return std::isfinite(bound) ? bound : std::numeric_limits<double>::infinity();
}

// The displacement of every atom since the build, once the cell has changed: the change of its
// fractional coordinates (in the cell of each step, as the pair potentials take them), folded to
// the nearest lattice translation and measured as a vector of the build cell. Whether some atom
// has moved that way further than limit (not finite: always).
//
// Why this keeps the list complete: take a pair whose minimum image d now is shorter than the
// cut-off rc, and t = inverse(cell) d, its fractional image. The same lattice translation in the
// build cell gave build_cell t, shortened or lengthened by the two atoms' measured displacements
// u_i and u_j; and |build_cell t| <= stretch |d| < stretch rc. So at the build the pair had an
// image shorter than stretch rc + |u_i| + |u_j|, which is below the reach when no atom has moved
// more than half of reach - stretch rc.
bool moved_in_fractions_beyond(double limit, ConstAtomArray atoms, ConstAtomArray last, const Mat3& cell_inverse,
                               const Mat3& build_cell, const Mat3& build_inverse) {
    if (!(limit > 0.0)) return true;
    const double limit2 = limit * limit;
    const std::int64_t nat = atoms.nat();
    const bool small = fractions_are_small(atoms, cell_inverse) && fractions_are_small(last, build_inverse);
    constexpr std::int64_t lanes = 64;
    for (std::int64_t i0 = 0; i0 < nat; i0 += lanes) {
        const std::int64_t count = std::min(lanes, nat - i0);
        alignas(64) double t[3][lanes];
        for (int a = 0; a < 3; ++a) {
            for (std::int64_t l = 0; l < count; ++l) {
                const std::int64_t i = i0 + l;
                const double now = cell_inverse[a][0] * atoms(i, 0) + cell_inverse[a][1] * atoms(i, 1) +
                                   cell_inverse[a][2] * atoms(i, 2);
                const double then = build_inverse[a][0] * last(i, 0) + build_inverse[a][1] * last(i, 1) +
                                    build_inverse[a][2] * last(i, 2);
                t[a][l] = now - then;
            }
            for (std::int64_t l = count; l < lanes; ++l) t[a][l] = 0.0;
            if (small)
                for (std::int64_t l = 0; l < lanes; ++l) t[a][l] -= round_half_away(t[a][l]);
            else
                for (std::int64_t l = 0; l < lanes; ++l) t[a][l] -= std::round(t[a][l]);
        }
        alignas(64) double u2[lanes];
        for (std::int64_t l = 0; l < lanes; ++l) {
            u2[l] = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double u = build_cell[c][0] * t[0][l] + build_cell[c][1] * t[1][l] + build_cell[c][2] * t[2][l];
                u2[l] += u * u;
            }
        }
        for (std::int64_t l = 0; l < count; ++l)
            if (!(u2[l] < limit2)) return true;
    }
    return false;
}

// The minimum image sees one image of each atom: with a cut-off beyond half the spacing of some
// set of lattice planes, a partner could lie within the cut-off through two images, and the one
// further away would be dropped. Refused every step, since the cut-off follows the volume.
void refuse_cutoff_beyond_half_width(double cutoff, const Mat3& cell) {
    const Vec3 spacings = plane_spacings(cell);
    const double width = std::min({spacings[0], spacings[1], spacings[2]});
    if (cutoff > 0.5 * width)
        rt::runtime_error("The pair cut-off " + rt::g17(cutoff) + " is beyond half the cell's smallest width " +
                          rt::g17(width) +
                          ": the minimum image sees one image of each atom and would drop partners within the cut-off");
}

}  // namespace

void update_neighbour_lists(NeighbourLists& lists, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                            std::int32_t verbosity) {
    double& cutoff = lists.cutoff;
    double& list_radius = lists.list_radius;
    const double volume = cell[0][0] * cell[1][1] * cell[2][2];
    if (!(volume > 0.0 && std::isfinite(volume)))
        rt::runtime_error("The product of the cell's diagonal, " + rt::g17(volume) +
                          ", is not a positive finite volume: the pair modes cannot rescale their cut-off with it");
    // A non-finite minimum image would drop every pair from the lists.
    refuse_non_finite_cell(cell, cell_inverse, "the pair modes");
    const std::int64_t nat = atoms.nat();
    // The cut-off of this step: as given on the first (where the factor below is exactly 1), then
    // rescaled with the cube root of the volume change.
    const double step_cutoff =
        lists.allocated ? lists.reference_cutoff * std::pow(volume / lists.reference_volume, one_third) : cutoff;
    refuse_cutoff_beyond_half_width(step_cutoff, cell);
    if (!lists.allocated) {
        if (verbosity >= 1) rt::print_record(" Allocating neighbour lists.");
        rt::allocate(lists.index_list, nat);
        rt::allocate(lists.last_atoms, 3 * nat);
        lists.allocated = true;
        build(lists, list_radius, atoms, cell, cell_inverse);
        lists.reference_cutoff = cutoff;
        lists.reference_volume = volume;
    }
    cutoff = step_cutoff;

    const ConstAtomArray last(lists.last_atoms.data(), nat);
    if (cell == lists.build_cell && cell_inverse == lists.build_cell_inverse) {
        // The cell of the build: half the skin on either atom of a pair. (A cut-off that has
        // reached the reach leaves no skin, and pairs out of the list however little the atoms
        // moved.)
        const double skin = lists.build_reach - cutoff;
        if (!(skin > 0.0) || moved_beyond(0.25 * (skin * skin), atoms, last, cell, cell_inverse))
            rebuild(lists, cutoff, list_radius, atoms, cell, cell_inverse, verbosity);
        return;
    }
    const double skin = lists.build_reach - stretch_bound(lists.build_cell, cell) * cutoff;
    if (moved_in_fractions_beyond(0.5 * skin, atoms, last, cell_inverse, lists.build_cell, lists.build_cell_inverse))
        rebuild(lists, cutoff, list_radius, atoms, cell, cell_inverse, verbosity);
}
