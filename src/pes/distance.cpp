#include "pes/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "runtime/stop.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

double separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj) {
    Vec3 d{ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
    return minimum_image(cell, cell_inverse, d);
}

void vector_separation(const Mat3& cell, const Mat3& cell_inverse, const Vec3& ri, const Vec3& rj, Vec3& rij,
                       double& r2) {
    rij = {ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
    r2 = minimum_image(cell, cell_inverse, rij);
}

void refuse_unusable_cell(const Mat3& h, std::string_view mode) {
    bool usable = true;
    for (int i = 0; i < 3; ++i) {
        if (!(std::isfinite(h[i][i]) && h[i][i] > 0.0)) usable = false;
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(h[i][j])) usable = false;
    }
    const double volume = h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[2][1]) -
                          h[0][1] * (h[1][0] * h[2][2] - h[1][2] * h[2][0]) +
                          h[0][2] * (h[1][0] * h[2][1] - h[1][1] * h[2][0]);
    if (!(usable && std::isfinite(volume) && volume != 0.0)) {
        std::string message = "Mode ";
        message += mode;
        message += " needs a cell with positive, finite diagonal elements and a non-zero volume";
        rt::runtime_error(message);
    }
}

bool fractions_are_small(ConstAtomArray atoms, const Mat3& cell_inverse) {
    constexpr double limit = 1125899906842624.0;  // 2^50, well inside the exact range
    // Largest magnitude of each coordinate, lane by lane over blocks (a vector loop); a value that
    // is not finite turns its lane's sum of value x 0 into a NaN.
    constexpr std::int64_t lanes = 8;
    const std::int64_t nat = atoms.nat();
    const std::int64_t whole = nat / lanes * lanes;
    Vec3 largest{0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
        const double* column = atoms.column(k);
        alignas(64) double most[lanes] = {}, poison[lanes] = {};
        for (std::int64_t i0 = 0; i0 < whole; i0 += lanes)
            for (std::int64_t l = 0; l < lanes; ++l) {
                const double m = std::fabs(column[i0 + l]);
                most[l] = m > most[l] ? m : most[l];
                poison[l] = poison[l] + m * 0.0;
            }
        for (std::int64_t i = whole; i < nat; ++i) {
            const double m = std::fabs(column[i]);
            most[0] = m > most[0] ? m : most[0];
            poison[0] = poison[0] + m * 0.0;
        }
        for (std::int64_t l = 0; l < lanes; ++l) {
            if (!(poison[l] == 0.0)) return false;
            largest[k] = std::max(largest[k], most[l]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        double bound = 0.0;
        for (int b = 0; b < 3; ++b) bound += std::fabs(cell_inverse[a][b]) * 2.0 * largest[b];
        if (!(bound < limit)) return false;
    }
    return true;
}

bool is_orthorhombic(const Mat3& cell, const Mat3& cell_inverse) {
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (a != b && !(cell[a][b] == 0.0 && cell_inverse[a][b] == 0.0)) return false;
    return true;
}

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
        return minimum_image(cell, cell_inverse, d) < radius2;
    else
        return minimum_image_lane<false>(cell, cell_inverse, d[0], d[1], d[2]) < radius2;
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

// Lanes of the single-precision filter; the arrays it reads are padded by as many entries.
constexpr int filter_lanes = 4;

// Geometry of the bins: their counts, their edges (columns: the lattice vectors divided by the
// counts) and a bound on the error of each Cartesian component of the filter's pair vectors.
struct BinGeometry {
    std::array<std::int64_t, 3> n{};
    Mat3 edge{};
    Vec3 error{};
};

// Bins the atoms into work; false when some position lies too far from the origin to be binned.
//
// A pair whose separation image is shorter than the radius lies in neighbouring bins, and its
// image is then edge (w_i - w_j - o) in exact arithmetic, w being the position within the bin in
// units of the bin edges and o the offset between the two bins. The single-precision distance of
// that vector differs from the one separation() computes by rounding: that of the fractional
// coordinates (at most a few units in the last place of the largest fraction of a difference of
// two positions), that of the Cartesian products, and that of the single-precision arithmetic
// (a few units in the last place of the bin's size). error holds a generous bound on all of it.
bool bin_atoms(ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse, BinGeometry& geometry,
               NeighbourWorkspace& work) {
    const std::int64_t nat = atoms.nat();
    const auto count = static_cast<std::size_t>(nat);
    const auto& n = geometry.n;
    work.grid.reset(n, nat);
    work.corner_offset.resize(3 * count);
    for (int c = 0; c < 3; ++c)
        for (std::size_t a = 0; a < 3; ++a) geometry.edge[c][a] = cell[c][a] / static_cast<double>(n[a]);
    const Mat3& edge = geometry.edge;

    Vec3 largest{0.0, 0.0, 0.0};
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

    work.grid.sort();
    const auto members = work.grid.members();
    work.x.resize(count + filter_lanes);
    work.y.resize(count + filter_lanes);
    work.z.resize(count + filter_lanes);
    for (std::size_t m = 0; m < count; ++m) {
        const auto a = static_cast<std::size_t>(members[m]);
        work.x[m] = static_cast<float>(work.corner_offset[a]);
        work.y[m] = static_cast<float>(work.corner_offset[a + count]);
        work.z[m] = static_cast<float>(work.corner_offset[a + 2 * count]);
    }
    for (std::size_t m = count; m < count + filter_lanes; ++m) work.x[m] = work.y[m] = work.z[m] = 0.0f;

    // Unit roundoff of double and of single precision.
    constexpr double unit = 0x1p-53, single = 0x1p-24;
    for (int c = 0; c < 3; ++c) {
        double e = 0.0;
        for (int a = 0; a < 3; ++a) {
            // Largest fraction of a difference of two positions along axis a.
            const double fraction = std::fabs(cell_inverse[a][0]) * 2.0 * largest[0] +
                                    std::fabs(cell_inverse[a][1]) * 2.0 * largest[1] +
                                    std::fabs(cell_inverse[a][2]) * 2.0 * largest[2];
            e += std::fabs(cell[c][a]) * 16.0 * unit * (fraction + 4.0) + std::fabs(edge[c][a]) * 16.0 * single;
        }
        geometry.error[static_cast<std::size_t>(c)] = e;
    }
    return true;
}

// Bounds on the single-precision squared distance d2 of the filter: d2 < sure guarantees that
// separation() is below the radius squared, d2 >= beyond that it is not; between the two the
// exact test decides. error_length bounds the length of the error vector of the filter's pair
// vector, and also that of separation()'s; the factors 1 -+ 1e-6 cover the rounding of the
// squares, and the bounds are rounded outwards to single precision.
struct FilterBounds {
    float sure, beyond;
};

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

// For each set of lanes (bit l for lane l), the lanes in increasing order, then zeros, and their
// count: the compaction of a block of candidates.
struct LaneTable {
    alignas(16) std::int32_t lanes[16][filter_lanes];
    int count[16];
};

constexpr LaneTable lane_table = [] {
    LaneTable t{};
    for (int mask = 0; mask < 16; ++mask) {
        int k = 0;
        for (int l = 0; l < filter_lanes; ++l)
            if (mask & (1 << l)) t.lanes[mask][k++] = l;
        t.count[mask] = k;
    }
    return t;
}();

// The filter on one block of filter_lanes members starting at member m: bit l of sure (maybe)
// is set when the single-precision squared distance between q and member m + l is below
// bounds.sure (bounds.beyond).
inline void filter_block(const float* x, const float* y, const float* z, const float q[3], const FilterBounds& bounds,
                         unsigned& sure, unsigned& maybe) {
#if defined(__SSE2__)
    const __m128 dx = _mm_sub_ps(_mm_set1_ps(q[0]), _mm_loadu_ps(x));
    const __m128 dy = _mm_sub_ps(_mm_set1_ps(q[1]), _mm_loadu_ps(y));
    const __m128 dz = _mm_sub_ps(_mm_set1_ps(q[2]), _mm_loadu_ps(z));
    const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    sure = static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(d2, _mm_set1_ps(bounds.sure))));
    maybe = static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(d2, _mm_set1_ps(bounds.beyond))));
#else
    sure = maybe = 0;
    for (int l = 0; l < filter_lanes; ++l) {
        const float dx = q[0] - x[l], dy = q[1] - y[l], dz = q[2] - z[l];
        const float d2 = dx * dx + dy * dy + dz * dz;
        sure |= (d2 < bounds.sure ? 1u : 0u) << l;
        maybe |= (d2 < bounds.beyond ? 1u : 0u) << l;
    }
#endif
}

// Appends m + l for every lane l in mask to out (writing filter_lanes entries whatever the mask).
inline std::int32_t* compact(std::int32_t* out, std::int32_t m, unsigned mask) {
#if defined(__SSE2__)
    const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(lane_table.lanes[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi32(_mm_set1_epi32(m), lanes));
#else
    for (int l = 0; l < filter_lanes; ++l) out[l] = m + lane_table.lanes[mask][l];
#endif
    return out + lane_table.count[mask];
}

// The search of nearest_neighbours. Atoms p are visited in increasing order, each with its
// partners of smaller index in the 27 bins around it: as the members of a bin are in increasing
// order, those are the first `below[bin]` members, the count of the bin's atoms already visited.
// A single-precision distance in bin-relative coordinates settles nearly every candidate; those
// within rounding of the radius get the exact test, separation()'s arithmetic (with an
// orthorhombic cell its zero products left out, which changes at most the sign of a zero
// component, never a squared length). As the atoms p come in increasing order, handing each
// found pair (i, p) to row i in that order fills every row in increasing order of partner.
template <bool orthorhombic>
void binned_search(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                   const BinGeometry& geometry, NeighbourWorkspace& work, std::span<std::int64_t> index_list,
                   std::vector<std::int32_t>& neighbour_list) {
    const std::int64_t nat = atoms.nat();
    const auto count = static_cast<std::size_t>(nat);
    const auto& n = geometry.n;
    const auto& e = geometry.error;
    const double radius2 = list_radius * list_radius;
    const FilterBounds bounds =
        filter_bounds(std::fabs(list_radius), std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]));
    // Cartesian offset between the corners of a bin and of its neighbour (ox, oy, oz).
    std::array<Vec3, 27> shift{};
    for (int o = 0; o < 27; ++o) {
        const double ox = o % 3 - 1, oy = o / 3 % 3 - 1, oz = o / 9 - 1;
        for (int c = 0; c < 3; ++c)
            shift[static_cast<std::size_t>(o)][static_cast<std::size_t>(c)] =
                geometry.edge[c][0] * ox + geometry.edge[c][1] * oy + geometry.edge[c][2] * oz;
    }

    auto& below = work.below;
    const CellGrid& grid = work.grid;
    const auto members = grid.members();
    below.assign(static_cast<std::size_t>(grid.total() + 1), 0);
    // Partners of smaller index of every atom p, atom after atom, as places in members (in any
    // order within an atom), with filter_lanes spare entries for the compaction.
    auto& found = work.found;
    if (found.size() < neighbour_list.capacity() + filter_lanes) found.resize(neighbour_list.capacity() + filter_lanes);
    auto& found_end = work.found_end;
    found_end.resize(count);
    const float* const x = work.x.data();
    const float* const y = work.y.data();
    const float* const z = work.z.data();
    std::size_t used = 0;

    for (std::int64_t p = 0; p < nat; ++p) {
        const auto& b = grid.cell_of(p);
        const Vec3 corner{work.corner_offset[static_cast<std::size_t>(p)],
                          work.corner_offset[static_cast<std::size_t>(p) + count],
                          work.corner_offset[static_cast<std::size_t>(p) + 2 * count]};
        // The neighbouring bins: offsets -1, 0, 1 along each axis, x fastest.
        std::int64_t around[3][3];
        for (std::size_t a = 0; a < 3; ++a) {
            const std::int64_t stride = a == 0 ? 1 : a == 1 ? n[0] : n[0] * n[1];
            around[a][0] = (b[a] == 0 ? n[a] - 1 : b[a] - 1) * stride;
            around[a][1] = b[a] * stride;
            around[a][2] = (b[a] + 1 == n[a] ? 0 : b[a] + 1) * stride;
        }
        std::int64_t bin[27];
        std::size_t candidates = 0;
        for (int oz = 0, o = 0; oz < 3; ++oz)
            for (int oy = 0; oy < 3; ++oy)
                for (int ox = 0; ox < 3; ++ox, ++o) {
                    bin[o] = around[2][oz] + around[1][oy] + around[0][ox];
                    candidates += static_cast<std::size_t>(below[static_cast<std::size_t>(bin[o])]);
                }
        if (found.size() < used + candidates + filter_lanes) found.resize(2 * (used + candidates + filter_lanes));
        std::int32_t* out = found.data() + used;
        for (int o = 0; o < 27; ++o) {
            const std::int64_t visited = below[static_cast<std::size_t>(bin[o])];
            const std::int64_t first = grid.start(bin[o]);
            const auto& s = shift[static_cast<std::size_t>(o)];
            // Position of p relative to the corner of this neighbouring bin.
            const float q[3] = {static_cast<float>(corner[0] - s[0]), static_cast<float>(corner[1] - s[1]),
                                static_cast<float>(corner[2] - s[2])};
            for (std::int64_t m = first; m < first + visited; m += filter_lanes) {
                unsigned sure, maybe;
                filter_block(x + m, y + m, z + m, q, bounds, sure, maybe);
                const std::int64_t left = first + visited - m;
                const unsigned valid = left >= filter_lanes ? (1u << filter_lanes) - 1 : (1u << left) - 1;
                maybe &= valid;
                sure &= valid;
                if (maybe != sure) [[unlikely]] {
                    for (unsigned unsure = maybe & ~sure; unsure != 0; unsure &= unsure - 1) {
                        const int l = std::countr_zero(unsure);
                        const std::int32_t i = members[static_cast<std::size_t>(m + l)];
                        double d0 = atoms(i, 0) - atoms(p, 0), d1 = atoms(i, 1) - atoms(p, 1),
                               d2 = atoms(i, 2) - atoms(p, 2);
                        if (minimum_image_lane<orthorhombic>(cell, cell_inverse, d0, d1, d2) < radius2) sure |= 1u << l;
                    }
                }
                out = compact(out, static_cast<std::int32_t>(m), sure);
            }
        }
        used = static_cast<std::size_t>(out - found.data());
        found_end[static_cast<std::size_t>(p)] = static_cast<std::int64_t>(used);
        ++below[static_cast<std::size_t>(grid.bin_of(p))];
    }

    // Rows: the partners as atom indices and their count per row, index_list from the counts,
    // then every pair (i, p) in increasing order of p.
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
    for (std::int64_t p = 0; p < nat; ++p)
        for (; k < static_cast<std::size_t>(found_end[static_cast<std::size_t>(p)]); ++k)
            neighbour_list[static_cast<std::size_t>(next[static_cast<std::size_t>(found[k])]++)] =
                static_cast<std::int32_t>(p);
}

}  // namespace

void nearest_neighbours(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                        std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list,
                        NeighbourWorkspace& work) {
    BinGeometry geometry;
    geometry.n = neighbour_bins(list_radius, cell, atoms.nat());
    if (geometry.n[0] == 0 || !fractions_are_small(atoms, cell_inverse) ||
        !bin_atoms(atoms, cell, cell_inverse, geometry, work))
        return nearest_neighbours_all_pairs(list_radius, atoms, cell, cell_inverse, index_list, neighbour_list);
    if (is_orthorhombic(cell, cell_inverse))
        binned_search<true>(list_radius, atoms, cell, cell_inverse, geometry, work, index_list, neighbour_list);
    else
        binned_search<false>(list_radius, atoms, cell, cell_inverse, geometry, work, index_list, neighbour_list);
}

void nearest_neighbours(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                        std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list) {
    NeighbourWorkspace work;
    nearest_neighbours(list_radius, atoms, cell, cell_inverse, index_list, neighbour_list, work);
}
