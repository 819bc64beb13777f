#include "neighbour_upkeep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "pes/distance.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

// The cube root of the volume ratio, taken with the single-precision 1/3 as exponent.
constexpr double one_third = 0.3333333432674408;

void build(NeighbourLists& lists, double list_radius, ConstAtomArray atoms, const Mat3& cell,
           const Mat3& cell_inverse) {
    try {
        nearest_neighbours(list_radius, atoms, cell, cell_inverse, lists.index_list, lists.neighbour_list,
                           lists.workspace);
    } catch (const std::bad_alloc&) {
        rt::allocation_failure();
    } catch (const std::length_error&) {
        rt::allocation_failure();
    }
    std::copy(atoms.all().begin(), atoms.all().end(), lists.last_atoms.begin());
}

void rebuild(NeighbourLists& lists, double cutoff, double& list_radius, ConstAtomArray atoms, const Mat3& cell,
             const Mat3& cell_inverse, std::int32_t verbosity) {
    if (verbosity >= 1) rt::print_record(" Recalculating neighbour lists");
    list_radius = list_radius_factor * cutoff;
    build(lists, list_radius, atoms, cell, cell_inverse);
}

// Whether some atom's squared minimum-image displacement since the last build exceeds limit2
// (4 d2 > skin^2 is the same test as d2 > skin^2 / 4: the factor is a power of two). Blocks of
// atoms are measured lane by lane, a vector loop, with the arithmetic of separation().
bool moved_beyond(double limit2, ConstAtomArray atoms, ConstAtomArray last, const Mat3& cell,
                  const Mat3& cell_inverse) {
    const std::int64_t nat = atoms.nat();
    if (!fractions_are_small(atoms, cell_inverse) || !fractions_are_small(last, cell_inverse)) {
        for (std::int64_t i = 0; i < nat; ++i)
            if (separation(cell, cell_inverse, atoms.row(i), last.row(i)) > limit2) return true;
        return false;
    }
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
        alignas(64) double d2[lanes];
        for (std::int64_t l = 0; l < lanes; ++l)
            d2[l] = minimum_image_half_away_lane<false>(cell, cell_inverse, d[0][l], d[1][l], d[2][l]);
        for (std::int64_t l = 0; l < count; ++l)
            if (d2[l] > limit2) return true;
    }
    return false;
}

// The minimum image sees one image of each atom: with a cut-off beyond half the spacing of some
// set of lattice planes, a partner could lie within the cut-off through two images, and the one
// further away would be dropped. Refused every step, since the cut-off follows the volume.
void refuse_cutoff_beyond_half_width(double cutoff, const Mat3& cell) {
    const Vec3 spacings = plane_spacings(cell);
    const double width = std::min({spacings[0], spacings[1], spacings[2]});
    if (std::fabs(cutoff) > 0.5 * width) {
        char text[160];
        std::snprintf(text, sizeof text, "The pair cut-off %.17g is beyond half the cell's smallest width %.17g",
                      cutoff, width);
        rt::runtime_error(std::string(text) +
                          ": the minimum image sees one image of each atom and would drop partners within the cut-off");
    }
}

}  // namespace

void update_neighbour_lists(NeighbourLists& lists, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                            std::int32_t verbosity) {
    double& cutoff = lists.cutoff;
    double& list_radius = lists.list_radius;
    const double volume = cell[0][0] * cell[1][1] * cell[2][2];
    if (!(volume > 0.0 && std::isfinite(volume))) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", volume);
        rt::runtime_error(std::string("The product of the cell's diagonal, ") + text +
                          ", is not a positive finite volume: the pair modes cannot rescale their cut-off with it");
    }
    // A cell or inverse with a non-finite element would make every minimum image NaN and drop
    // every pair from the lists.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (!std::isfinite(cell[a][b]) || !std::isfinite(cell_inverse[a][b]))
                rt::runtime_error(
                    "The cell or its inverse has a non-finite element: the pair modes cannot take "
                    "minimum images with it");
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

    // A cut-off that has reached the list radius (the volume has grown) leaves pairs out of the
    // list however little the atoms moved.
    if (std::fabs(cutoff) >= std::fabs(list_radius)) {
        rebuild(lists, cutoff, list_radius, atoms, cell, cell_inverse, verbosity);
        return;
    }
    // Half the skin: two atoms moving towards each other close the gap together.
    const double skin = list_radius - cutoff;
    if (moved_beyond(0.25 * (skin * skin), atoms, ConstAtomArray(lists.last_atoms.data(), nat), cell, cell_inverse))
        rebuild(lists, cutoff, list_radius, atoms, cell, cell_inverse, verbosity);
}
