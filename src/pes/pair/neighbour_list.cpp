#include "pes/pair/neighbour_list.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "pes/pair/neighbour_search.hpp"

namespace {

// Positions further than this many cells from the origin are not binned: the rounding error of
// their fractional coordinates would eat into the margin that keeps the binned search complete.
constexpr double max_fraction = 1e6;

// Whether the pair (i, j) belongs to the list: the same arithmetic as separation(), with the
// inline rounding where the caller has checked that the fractions are in its range.
template <bool small_fractions>
inline bool within(const Mat3& cell, const Mat3& cell_inverse, ConstAtomArray atoms, std::int64_t i, std::int64_t j,
                   double radius2) {
    Vec3 d{atoms(i, 0) - atoms(j, 0), atoms(i, 1) - atoms(j, 1), atoms(i, 2) - atoms(j, 2)};
    if constexpr (!small_fractions)
        return minimum_image_half_away(cell, cell_inverse, d) < radius2;
    else
        return minimum_image_half_away_lane<false>(cell, cell_inverse, d[0], d[1], d[2]) < radius2;
}

}  // namespace

void nearest_neighbours_all_pairs(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                                  std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list) {
    const std::int64_t nat = atoms.nat();
    const double radius2 = list_radius * list_radius;
    const bool small = fractions_are_small(atoms, cell_inverse);
    neighbour_list.clear();
    for (std::int64_t i = 0; i < nat; ++i) {
        for (std::int64_t j = i + 1; j < nat; ++j) {
            const bool in = small ? within<true>(cell, cell_inverse, atoms, i, j, radius2)
                                  : within<false>(cell, cell_inverse, atoms, i, j, radius2);
            if (in) neighbour_list.push_back(static_cast<std::int32_t>(j));
        }
        index_list[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(neighbour_list.size());
    }
}

std::array<std::int64_t, 3> neighbour_bins(double list_radius, const Mat3& cell, std::int64_t nat) {
    constexpr std::array<std::int64_t, 3> all_pairs{0, 0, 0};
    const double radius = std::fabs(list_radius);
    if (!std::isfinite(radius)) return all_pairs;
    // A pair closer than the radius differs in fractional coordinate a by less than radius / h_a,
    // h_a being the spacing of the lattice planes across axis a.
    const Vec3 spacings = plane_spacings(cell);
    if (spacings[0] == 0.0) return all_pairs;
    std::array<std::int64_t, 3> n{};
    for (int a = 0; a < 3; ++a) {
        const double spacing = spacings[static_cast<std::size_t>(a)];
        // Bins a little wider than needed, so that rounding in the fractional coordinates and in
        // the separation test never puts a listed pair two bins apart.
        const double width = radius / spacing * (1.0 + 1e-7) + 1e-7;
        const double bins = std::floor(1.0 / width);
        if (!(bins >= 3.0)) return all_pairs;
        n[static_cast<std::size_t>(a)] = static_cast<std::int64_t>(std::min(bins, 1e6));
    }
    // Far more bins than atoms only costs memory and empty visits: coarsen (wider bins stay
    // complete), keeping at least three per axis.
    const double limit = 2.0 * static_cast<double>(nat) + 27.0;
    auto product = [&] { return static_cast<double>(n[0]) * static_cast<double>(n[1]) * static_cast<double>(n[2]); };
    if (product() > limit) {
        const double scale = std::cbrt(limit / product());
        for (auto& k : n) k = std::max<std::int64_t>(3, static_cast<std::int64_t>(static_cast<double>(k) * scale));
        while (product() > limit) {
            auto largest = std::max_element(n.begin(), n.end());
            if (*largest <= 3) break;
            --*largest;
        }
    }
    return n;
}

namespace {

// The bins' edges (the lattice vectors divided by the bin counts) and the offsets between the
// corner of a bin and those of its 27 neighbours.
void set_bin_edges(const Mat3& cell, BinGeometry& geometry) {
    Mat3& edge = geometry.edge;
    for (int c = 0; c < 3; ++c)
        for (std::size_t a = 0; a < 3; ++a) edge[c][a] = cell[c][a] / static_cast<double>(geometry.n[a]);
    for (int o = 0; o < 27; ++o) {
        const double ox = o % 3 - 1, oy = o / 3 % 3 - 1, oz = o / 9 - 1;
        for (int c = 0; c < 3; ++c)
            geometry.shift[static_cast<std::size_t>(o)][static_cast<std::size_t>(c)] =
                edge[c][0] * ox + edge[c][1] * oy + edge[c][2] * oz;
    }
}

// Places every atom in its bin of work.grid and keeps its Cartesian offset from the bin's corner
// in work.corner_offset (column by column); largest receives the largest magnitude of each
// coordinate. False when some position lies too far from the origin to be binned.
bool place_atoms(ConstAtomArray atoms, const Mat3& cell_inverse, const Mat3& edge, NeighbourWorkspace& work,
                 Vec3& largest) {
    const std::int64_t nat = atoms.nat();
    work.corner_offset.resize(static_cast<std::size_t>(3 * nat));
    largest = {0.0, 0.0, 0.0};
    for (std::int64_t i = 0; i < nat; ++i) {
        Vec3 u{};
        for (std::size_t a = 0; a < 3; ++a) {
            u[a] =
                cell_inverse[a][0] * atoms(i, 0) + cell_inverse[a][1] * atoms(i, 1) + cell_inverse[a][2] * atoms(i, 2);
            if (!(std::fabs(u[a]) <= max_fraction)) return false;
            largest[a] = std::max(largest[a], std::fabs(atoms(i, static_cast<int>(a))));
        }
        const Vec3 w = work.grid.place(i, u);  // within the bin, in bin widths
        for (int c = 0; c < 3; ++c)
            work.corner_offset[static_cast<std::size_t>(i + c * nat)] =
                edge[c][0] * w[0] + edge[c][1] * w[1] + edge[c][2] * w[2];
    }
    return true;
}

// The filter's positions: the offsets from the bin corners in single precision, by place in the
// sorted grid's members, padded with filter_padding zeros.
void fill_filter_positions(NeighbourWorkspace& work) {
    const auto members = work.grid.members();
    const std::size_t count = members.size();
    work.x.resize(count + filter_padding);
    work.y.resize(count + filter_padding);
    work.z.resize(count + filter_padding);
    for (std::size_t m = 0; m < count; ++m) {
        const auto a = static_cast<std::size_t>(members[m]);
        work.x[m] = static_cast<float>(work.corner_offset[a]);
        work.y[m] = static_cast<float>(work.corner_offset[a + count]);
        work.z[m] = static_cast<float>(work.corner_offset[a + 2 * count]);
    }
    for (std::size_t m = count; m < count + filter_padding; ++m) work.x[m] = work.y[m] = work.z[m] = 0.0f;
}

// A bound on the error of each Cartesian component of the filter's pair vectors, for positions
// whose coordinates are at most `largest` in magnitude.
//
// A pair whose separation image is shorter than the radius lies in neighbouring bins, and its
// image is then edge (w_i - w_j - o) in exact arithmetic, w being the position within the bin in
// units of the bin edges and o the offset between the two bins. The single-precision distance of
// that vector differs from the one separation() computes by rounding: that of the fractional
// coordinates (at most a few units in the last place of the largest fraction of a difference of
// two positions), that of the Cartesian products, and that of the single-precision arithmetic
// (a few units in the last place of the bin's size). The bound is generous on all of it.
Vec3 filter_error(const Mat3& cell, const Mat3& cell_inverse, const Mat3& edge, const Vec3& largest) {
    // Unit roundoff of double and of single precision.
    constexpr double unit = 0x1p-53, single = 0x1p-24;
    Vec3 error{};
    for (int c = 0; c < 3; ++c) {
        double e = 0.0;
        for (int a = 0; a < 3; ++a) {
            // Largest fraction of a difference of two positions along axis a.
            const double fraction = std::fabs(cell_inverse[a][0]) * 2.0 * largest[0] +
                                    std::fabs(cell_inverse[a][1]) * 2.0 * largest[1] +
                                    std::fabs(cell_inverse[a][2]) * 2.0 * largest[2];
            e += std::fabs(cell[c][a]) * 16.0 * unit * (fraction + 4.0) + std::fabs(edge[c][a]) * 16.0 * single;
        }
        error[static_cast<std::size_t>(c)] = e;
    }
    return error;
}

// Bins the atoms into work and completes geometry (its bin counts set); false when some position
// lies too far from the origin to be binned.
bool bin_atoms(ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse, BinGeometry& geometry,
               NeighbourWorkspace& work) {
    work.grid.reset(geometry.n, atoms.nat());
    set_bin_edges(cell, geometry);
    Vec3 largest;
    if (!place_atoms(atoms, cell_inverse, geometry.edge, work, largest)) return false;
    work.grid.sort();
    fill_filter_positions(work);
    geometry.error = filter_error(cell, cell_inverse, geometry.edge, largest);
    return true;
}

// Bounds on the single-precision squared distance d2 of the filter: d2 < sure guarantees that
// separation() is below the radius squared, d2 >= beyond that it is not; between the two the
// exact test decides. error_length bounds the length of the error vector of the filter's pair
// vector, and also that of separation()'s; the factors 1 -+ 1e-6 cover the rounding of the
// squares, and the bounds are rounded outwards to single precision.
FilterBounds filter_bounds(double radius, double error_length) {
    const double inner = radius - 4.0 * error_length;
    const double sure = inner > 0.0 ? inner * inner * (1.0 - 1e-6) : 0.0;
    const double outer = radius + 4.0 * error_length;
    const double beyond = outer * outer * (1.0 + 1e-6);
    float s = static_cast<float>(sure);
    if (static_cast<double>(s) > sure) s = std::nextafter(s, 0.0f);
    float b = static_cast<float>(beyond);
    if (static_cast<double>(b) < beyond) b = std::nextafter(b, std::numeric_limits<float>::infinity());
    return {s, b};
}

// The rows of the list from the pairs that find_close_pairs left in work: the partners as atom
// indices and their count per row, index_list from the counts, then every pair (i, p) handed to
// row i in increasing order of p, which fills every row in increasing order of partner.
void write_rows(NeighbourWorkspace& work, std::span<std::int64_t> index_list,
                std::vector<std::int32_t>& neighbour_list) {
    const auto members = work.grid.members();
    const std::size_t count = work.found_end.size();  // one end per atom
    const auto used = static_cast<std::size_t>(count == 0 ? 0 : work.found_end[count - 1]);
    auto& found = work.found;
    auto& next = work.below;  // the next free entry of each row
    next.assign(count, 0);
    for (std::size_t k = 0; k < used; ++k) {
        found[k] = members[static_cast<std::size_t>(found[k])];
        ++next[static_cast<std::size_t>(found[k])];
    }
    std::int64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t row = next[i];
        next[i] = total;
        total += row;
        index_list[i] = total;
    }
    neighbour_list.resize(static_cast<std::size_t>(total));
    std::size_t k = 0;
    for (std::size_t p = 0; p < count; ++p)
        for (; k < static_cast<std::size_t>(work.found_end[p]); ++k)
            neighbour_list[static_cast<std::size_t>(next[static_cast<std::size_t>(found[k])]++)] =
                static_cast<std::int32_t>(p);
}

}  // namespace

void nearest_neighbours(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                        std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list,
                        NeighbourWorkspace& work) {
    SearchInput input{atoms, cell, cell_inverse, is_orthorhombic(cell, cell_inverse), list_radius, {}, {}};
    BinGeometry& geometry = input.geometry;
    geometry.n = neighbour_bins(list_radius, cell, atoms.nat());
    if (geometry.n[0] == 0 || !fractions_are_small(atoms, cell_inverse) ||
        !bin_atoms(atoms, cell, cell_inverse, geometry, work))
        return nearest_neighbours_all_pairs(list_radius, atoms, cell, cell_inverse, index_list, neighbour_list);
    const Vec3& e = geometry.error;
    input.bounds = filter_bounds(std::fabs(list_radius), std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]));
    // Room for a list as long as the last one, with the spare entries of the compaction.
    if (work.found.size() < neighbour_list.capacity() + filter_padding)
        work.found.resize(neighbour_list.capacity() + filter_padding);
    find_close_pairs(input, work);
    write_rows(work, index_list, neighbour_list);
}
