#include "pes/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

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

bool fractions_are_small(ConstAtomArray atoms, const Mat3& cell_inverse) {
    constexpr double limit = 1125899906842624.0;  // 2^50, well inside the exact range
    Vec3 largest{0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
        const double* column = atoms.column(k);
        for (std::int64_t i = 0; i < atoms.nat(); ++i) {
            const double m = std::fabs(column[i]);
            if (!std::isfinite(m)) return false;
            largest[k] = std::max(largest[k], m);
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

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

}  // namespace

void nearest_neighbours_all_pairs(double list_radius, ConstAtomArray atoms, const Mat3& cell,
                                  const Mat3& cell_inverse, std::span<std::int64_t> index_list,
                                  std::vector<std::int32_t>& neighbour_list) {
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
    // h_a being the spacing of the lattice planes across axis a: |det| / |b x c|.
    const Vec3 col[3] = {{cell[0][0], cell[1][0], cell[2][0]},
                         {cell[0][1], cell[1][1], cell[2][1]},
                         {cell[0][2], cell[1][2], cell[2][2]}};
    const double det = col[0][0] * (col[1][1] * col[2][2] - col[1][2] * col[2][1]) -
                       col[1][0] * (col[0][1] * col[2][2] - col[0][2] * col[2][1]) +
                       col[2][0] * (col[0][1] * col[1][2] - col[0][2] * col[1][1]);
    if (!std::isfinite(det) || det == 0.0) return all_pairs;
    std::array<std::int64_t, 3> n{};
    for (int a = 0; a < 3; ++a) {
        const double spacing = std::fabs(det) / norm(cross(col[(a + 1) % 3], col[(a + 2) % 3]));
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

// Bins of the binned search: atoms counted into bins by their folded fractional coordinates,
// their positions relative to the corner of their bin (in single precision), and the error
// bound that makes a single-precision distance a safe first test.
struct Bins {
    std::array<std::int64_t, 3> n{};
    std::vector<std::int64_t> start;          // members of bin b: members[start[b] .. start[b+1])
    std::vector<std::int32_t> members;        // atom indices, bin after bin, increasing within a bin
    std::vector<std::array<std::int64_t, 3>> cell_of;  // bin coordinates of each atom
    std::vector<std::int64_t> bin_of;         // bin of each atom
    std::vector<double> corner_offset;        // nat x 3, atom index fastest: position within its bin
    std::vector<float> x, y, z;               // the same in single precision, in member order (padded)
    Mat3 edge{};                              // columns: the cell's lattice vectors divided by the bin counts
    Vec3 error{};                             // bound on each Cartesian component's error (see bin_atoms)
};

// Lanes of the single-precision filter, and the padding that lets it read a whole block past the
// last member.
constexpr int filter_lanes = 4;

// Bins the atoms; false when some position lies too far from the origin to be binned.
//
// A pair whose separation image is shorter than the radius lies in neighbouring bins, and its
// image is then edge (w_i - w_j - o) in exact arithmetic, w being the position within the bin in
// units of the bin edges and o the offset between the two bins. The single-precision distance of
// that vector differs from the one separation() computes by rounding: that of the fractional
// coordinates (at most a few units of the last place of the largest fraction, which the bound
// `fraction` over all atoms covers), that of the Cartesian products, and that of the single-
// precision arithmetic (a few units in the last place of the bin's size). error holds a generous
// bound on all of it for each Cartesian component.
bool bin_atoms(ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse, const std::array<std::int64_t, 3>& n,
               Bins& bins) {
    const std::int64_t nat = atoms.nat();
    const auto count = static_cast<std::size_t>(nat);
    bins.n = n;
    bins.cell_of.resize(count);
    bins.bin_of.resize(count);
    bins.corner_offset.resize(3 * count);
    for (int c = 0; c < 3; ++c)
        for (int a = 0; a < 3; ++a) bins.edge[c][a] = cell[c][a] / static_cast<double>(n[static_cast<std::size_t>(a)]);

    Vec3 largest{0.0, 0.0, 0.0};
    for (std::int64_t i = 0; i < nat; ++i) {
        std::array<std::int64_t, 3> b{};
        Vec3 w{};
        for (int a = 0; a < 3; ++a) {
            const double u = cell_inverse[a][0] * atoms(i, 0) + cell_inverse[a][1] * atoms(i, 1) +
                             cell_inverse[a][2] * atoms(i, 2);
            if (!(std::fabs(u) <= max_fraction)) return false;
            const auto na = n[static_cast<std::size_t>(a)];
            const double scaled = (u - std::floor(u)) * static_cast<double>(na);
            const auto k = std::clamp<std::int64_t>(static_cast<std::int64_t>(scaled), 0, na - 1);
            b[static_cast<std::size_t>(a)] = k;
            w[static_cast<std::size_t>(a)] = scaled - static_cast<double>(k);  // in [0, 1]
            largest[static_cast<std::size_t>(a)] = std::max(largest[static_cast<std::size_t>(a)], std::fabs(atoms(i, a)));
        }
        bins.cell_of[static_cast<std::size_t>(i)] = b;
        bins.bin_of[static_cast<std::size_t>(i)] = (b[2] * n[1] + b[1]) * n[0] + b[0];
        for (int c = 0; c < 3; ++c)
            bins.corner_offset[static_cast<std::size_t>(i + c * nat)] =
                bins.edge[c][0] * w[0] + bins.edge[c][1] * w[1] + bins.edge[c][2] * w[2];
    }

    // Atoms sorted by bin, in increasing index within each bin (a counting sort).
    const std::int64_t total = n[0] * n[1] * n[2];
    bins.start.assign(static_cast<std::size_t>(total + 1), 0);
    for (auto b : bins.bin_of) ++bins.start[static_cast<std::size_t>(b + 1)];
    for (std::int64_t b = 0; b < total; ++b)
        bins.start[static_cast<std::size_t>(b + 1)] += bins.start[static_cast<std::size_t>(b)];
    bins.members.resize(count);
    {
        std::vector<std::int64_t> fill(bins.start.begin(), bins.start.end() - 1);
        for (std::int64_t i = 0; i < nat; ++i)
            bins.members[static_cast<std::size_t>(fill[static_cast<std::size_t>(bins.bin_of[static_cast<std::size_t>(i)])]++)] =
                static_cast<std::int32_t>(i);
    }
    bins.x.assign(count + filter_lanes, 0.0f);
    bins.y.assign(count + filter_lanes, 0.0f);
    bins.z.assign(count + filter_lanes, 0.0f);
    for (std::size_t m = 0; m < count; ++m) {
        const auto a = static_cast<std::size_t>(bins.members[m]);
        bins.x[m] = static_cast<float>(bins.corner_offset[a]);
        bins.y[m] = static_cast<float>(bins.corner_offset[a + count]);
        bins.z[m] = static_cast<float>(bins.corner_offset[a + 2 * count]);
    }

    // Unit roundoff of double and of single precision.
    constexpr double unit = 0x1p-53, single = 0x1p-24;
    for (int c = 0; c < 3; ++c) {
        double e = 0.0;
        for (int a = 0; a < 3; ++a) {
            // Largest fraction of a difference of two positions along axis a.
            const double fraction = std::fabs(cell_inverse[a][0]) * 2.0 * largest[0] +
                                    std::fabs(cell_inverse[a][1]) * 2.0 * largest[1] +
                                    std::fabs(cell_inverse[a][2]) * 2.0 * largest[2];
            e += std::fabs(cell[c][a]) * 16.0 * unit * (fraction + 4.0) + std::fabs(bins.edge[c][a]) * 16.0 * single;
        }
        bins.error[static_cast<std::size_t>(c)] = e;
    }
    return true;
}

// Bounds on the single-precision squared distance d2 of the filter: d2 < sure guarantees that
// separation() is below radius2, d2 >= beyond that it is not; between the two the exact test
// decides. error_length bounds the length of the error vector of the filter's pair vector, and
// also that of separation()'s; the factor (1 -+ 1e-6) covers the rounding of the squares and
// of the bounds themselves to single precision.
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

// The filter on one block of filter_lanes members starting at member m: bit l of sure (maybe)
// is set when the single-precision squared distance between q and member m + l is below
// bounds.sure (bounds.beyond).
inline void filter_block(const Bins& bins, std::size_t m, const float q[3], const FilterBounds& bounds,
                         unsigned& sure, unsigned& maybe) {
#if defined(__SSE2__)
    const __m128 dx = _mm_sub_ps(_mm_set1_ps(q[0]), _mm_loadu_ps(bins.x.data() + m));
    const __m128 dy = _mm_sub_ps(_mm_set1_ps(q[1]), _mm_loadu_ps(bins.y.data() + m));
    const __m128 dz = _mm_sub_ps(_mm_set1_ps(q[2]), _mm_loadu_ps(bins.z.data() + m));
    const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    sure = static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(d2, _mm_set1_ps(bounds.sure))));
    maybe = static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(d2, _mm_set1_ps(bounds.beyond))));
#else
    sure = maybe = 0;
    for (int l = 0; l < filter_lanes; ++l) {
        const float dx = q[0] - bins.x[m + l], dy = q[1] - bins.y[m + l], dz = q[2] - bins.z[m + l];
        const float d2 = dx * dx + dy * dy + dz * dz;
        sure |= (d2 < bounds.sure ? 1u : 0u) << l;
        maybe |= (d2 < bounds.beyond ? 1u : 0u) << l;
    }
#endif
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
                   const Bins& bins, std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list) {
    const std::int64_t nat = atoms.nat();
    const auto& n = bins.n;
    const double radius2 = list_radius * list_radius;
    const FilterBounds bounds = filter_bounds(
        std::fabs(list_radius), std::sqrt(bins.error[0] * bins.error[0] + bins.error[1] * bins.error[1] +
                                          bins.error[2] * bins.error[2]));
    // Cartesian offset between the corners of a bin and of its neighbour (ox, oy, oz).
    std::array<Vec3, 27> shift{};
    for (int o = 0; o < 27; ++o) {
        const double ox = o % 3 - 1, oy = o / 3 % 3 - 1, oz = o / 9 - 1;
        for (int c = 0; c < 3; ++c)
            shift[static_cast<std::size_t>(o)][static_cast<std::size_t>(c)] =
                bins.edge[c][0] * ox + bins.edge[c][1] * oy + bins.edge[c][2] * oz;
    }

    std::vector<std::int64_t> below(bins.start.size(), 0);
    std::vector<std::int64_t> row_count(static_cast<std::size_t>(nat), 0);
    // Partners of smaller index of every atom p, atom after atom (in any order within an atom).
    std::vector<std::int32_t> found;
    std::vector<std::int64_t> found_end(static_cast<std::size_t>(nat));
    found.reserve(neighbour_list.capacity());
    const std::size_t count = static_cast<std::size_t>(nat);

    for (std::int64_t p = 0; p < nat; ++p) {
        const auto& b = bins.cell_of[static_cast<std::size_t>(p)];
        std::int64_t around[3][3];  // neighbouring bin coordinates along each axis, offsets -1, 0, 1
        for (std::size_t a = 0; a < 3; ++a)
            for (std::int64_t o = -1; o <= 1; ++o) around[a][o + 1] = (b[a] + o + n[a]) % n[a];
        const Vec3 corner{bins.corner_offset[static_cast<std::size_t>(p)],
                          bins.corner_offset[static_cast<std::size_t>(p) + count],
                          bins.corner_offset[static_cast<std::size_t>(p) + 2 * count]};
        for (int o = 0; o < 27; ++o) {
            const std::int64_t bin = (around[2][o / 9] * n[1] + around[1][o / 3 % 3]) * n[0] + around[0][o % 3];
            const std::int64_t visited = below[static_cast<std::size_t>(bin)];
            if (visited == 0) continue;
            const auto first = static_cast<std::size_t>(bins.start[static_cast<std::size_t>(bin)]);
            const auto& s = shift[static_cast<std::size_t>(o)];
            // Position of p relative to the corner of this neighbouring bin.
            const float q[3] = {static_cast<float>(corner[0] - s[0]), static_cast<float>(corner[1] - s[1]),
                                static_cast<float>(corner[2] - s[2])};
            for (std::int64_t k = 0; k < visited; k += filter_lanes) {
                const std::size_t m = first + static_cast<std::size_t>(k);
                unsigned sure, maybe;
                filter_block(bins, m, q, bounds, sure, maybe);
                const unsigned valid = visited - k >= filter_lanes ? (1u << filter_lanes) - 1 : (1u << (visited - k)) - 1;
                maybe &= valid;
                if (maybe == 0) continue;
                sure &= valid;
                for (unsigned unsure = maybe & ~sure; unsure != 0; unsure &= unsure - 1) {
                    const int l = std::countr_zero(unsure);
                    const std::int32_t i = bins.members[m + static_cast<std::size_t>(l)];
                    double d0 = atoms(i, 0) - atoms(p, 0), d1 = atoms(i, 1) - atoms(p, 1), d2 = atoms(i, 2) - atoms(p, 2);
                    if (minimum_image_lane<orthorhombic>(cell, cell_inverse, d0, d1, d2) < radius2) sure |= 1u << l;
                }
                for (; sure != 0; sure &= sure - 1) {
                    const std::int32_t i = bins.members[m + static_cast<std::size_t>(std::countr_zero(sure))];
                    found.push_back(i);
                    ++row_count[static_cast<std::size_t>(i)];
                }
            }
        }
        found_end[static_cast<std::size_t>(p)] = static_cast<std::int64_t>(found.size());
        ++below[static_cast<std::size_t>(bins.bin_of[static_cast<std::size_t>(p)])];
    }

    // Rows: index_list from the counts, then every pair (i, p) in increasing order of p.
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < nat; ++i) {
        const std::int64_t row = row_count[static_cast<std::size_t>(i)];
        row_count[static_cast<std::size_t>(i)] = total;  // now the next free entry of row i
        total += row;
        index_list[static_cast<std::size_t>(i)] = total;
    }
    neighbour_list.resize(static_cast<std::size_t>(total));
    std::int64_t k = 0;
    for (std::int64_t p = 0; p < nat; ++p)
        for (; k < found_end[static_cast<std::size_t>(p)]; ++k) {
            const auto i = static_cast<std::size_t>(found[static_cast<std::size_t>(k)]);
            neighbour_list[static_cast<std::size_t>(row_count[i]++)] = static_cast<std::int32_t>(p);
        }
}

}  // namespace

void nearest_neighbours(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                        std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list) {
    const auto n = neighbour_bins(list_radius, cell, atoms.nat());
    Bins bins;
    if (n[0] == 0 || !fractions_are_small(atoms, cell_inverse) || !bin_atoms(atoms, cell, cell_inverse, n, bins))
        return nearest_neighbours_all_pairs(list_radius, atoms, cell, cell_inverse, index_list, neighbour_list);
    if (is_orthorhombic(cell, cell_inverse))
        binned_search<true>(list_radius, atoms, cell, cell_inverse, bins, index_list, neighbour_list);
    else
        binned_search<false>(list_radius, atoms, cell, cell_inverse, bins, index_list, neighbour_list);
}
