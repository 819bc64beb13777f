#include "pes/distance.hpp"

#include <algorithm>
#include <cmath>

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

// The search of nearest_neighbours over the 27 bins around each atom. With an orthorhombic cell
// the zero products of the minimum image are left out, which changes at most the sign of a zero
// component and never a squared length.
template <bool orthorhombic>
void binned_search(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                   const std::array<std::int64_t, 3>& n, const std::vector<std::int64_t>& start,
                   const std::vector<std::int32_t>& members, const std::vector<std::array<std::int64_t, 3>>& cell_of,
                   const std::vector<double>& sorted, std::span<std::int64_t> index_list,
                   std::vector<std::int32_t>& neighbour_list) {
    const std::int64_t nat = atoms.nat();
    const double* const bx = sorted.data();
    const double* const by = bx + nat;
    const double* const bz = by + nat;
    const double radius2 = list_radius * list_radius;
    constexpr std::int64_t lanes = 8;
    neighbour_list.clear();
    // Candidates of one atom: the members of its 27 bins with a larger index, their positions
    // gathered; then block by block (a vector loop over a fixed number of lanes, reading copies
    // made with whole vector stores) their separations with the arithmetic of separation().
    std::vector<std::int32_t> candidates, found;
    std::vector<double> cx, cy, cz;
    for (std::int64_t i = 0; i < nat; ++i) {
        candidates.clear();
        const auto& b = cell_of[static_cast<std::size_t>(i)];
        // With three or more bins per axis the 27 neighbouring bins are all different.
        for (std::int64_t oz = -1; oz <= 1; ++oz) {
            const std::int64_t z = (b[2] + oz + n[2]) % n[2];
            for (std::int64_t oy = -1; oy <= 1; ++oy) {
                const std::int64_t y = (b[1] + oy + n[1]) % n[1];
                for (std::int64_t ox = -1; ox <= 1; ++ox) {
                    const std::int64_t x = (b[0] + ox + n[0]) % n[0];
                    const std::int64_t bin = (z * n[1] + y) * n[0] + x;
                    const auto first = members.begin() + start[static_cast<std::size_t>(bin)];
                    const auto last = members.begin() + start[static_cast<std::size_t>(bin + 1)];
                    // Only partners with a larger index: the members of a bin are in increasing order.
                    for (auto it = std::upper_bound(first, last, static_cast<std::int32_t>(i)); it != last; ++it)
                        candidates.push_back(static_cast<std::int32_t>(it - members.begin()));
                }
            }
        }
        const auto count = static_cast<std::int64_t>(candidates.size());
        const auto padded = static_cast<std::size_t>((count + lanes - 1) / lanes * lanes);
        if (cx.size() < padded) {
            cx.resize(padded);
            cy.resize(padded);
            cz.resize(padded);
        }
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int32_t m = candidates[static_cast<std::size_t>(k)];
            cx[static_cast<std::size_t>(k)] = bx[m];
            cy[static_cast<std::size_t>(k)] = by[m];
            cz[static_cast<std::size_t>(k)] = bz[m];
        }
        for (auto k = static_cast<std::size_t>(count); k < padded; ++k) cx[k] = cy[k] = cz[k] = 0.0;  // unused lanes

        found.clear();
        const double xi = atoms(i, 0), yi = atoms(i, 1), zi = atoms(i, 2);
        for (std::int64_t k0 = 0; k0 < count; k0 += lanes) {
            alignas(64) double xj[lanes], yj[lanes], zj[lanes], r2[lanes];
            for (std::int64_t l = 0; l < lanes; ++l) {
                xj[l] = cx[static_cast<std::size_t>(k0 + l)];
                yj[l] = cy[static_cast<std::size_t>(k0 + l)];
                zj[l] = cz[static_cast<std::size_t>(k0 + l)];
            }
            for (std::int64_t l = 0; l < lanes; ++l) {
                double d0 = xi - xj[l], d1 = yi - yj[l], d2 = zi - zj[l];
                r2[l] = minimum_image_lane<orthorhombic>(cell, cell_inverse, d0, d1, d2);
            }
            const std::int64_t in_block = std::min(lanes, count - k0);
            for (std::int64_t l = 0; l < in_block; ++l)
                if (r2[l] < radius2)
                    found.push_back(members[static_cast<std::size_t>(candidates[static_cast<std::size_t>(k0 + l)])]);
        }
        std::sort(found.begin(), found.end());
        neighbour_list.insert(neighbour_list.end(), found.begin(), found.end());
        index_list[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(neighbour_list.size());
    }
}

}  // namespace

void nearest_neighbours(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                        std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list) {
    const std::int64_t nat = atoms.nat();
    const auto n = neighbour_bins(list_radius, cell, nat);
    if (n[0] == 0 || !fractions_are_small(atoms, cell_inverse)) return nearest_neighbours_all_pairs(list_radius, atoms, cell, cell_inverse, index_list, neighbour_list);

    // Bin of every atom, from its fractional coordinates folded into [0, 1).
    std::vector<std::int64_t> bin_of(static_cast<std::size_t>(nat));
    std::vector<std::array<std::int64_t, 3>> cell_of(static_cast<std::size_t>(nat));
    for (std::int64_t i = 0; i < nat; ++i) {
        std::array<std::int64_t, 3> b{};
        for (int a = 0; a < 3; ++a) {
            const double u = cell_inverse[a][0] * atoms(i, 0) + cell_inverse[a][1] * atoms(i, 1) +
                             cell_inverse[a][2] * atoms(i, 2);
            if (!(std::fabs(u) <= max_fraction))
                return nearest_neighbours_all_pairs(list_radius, atoms, cell, cell_inverse, index_list, neighbour_list);
            const auto na = n[static_cast<std::size_t>(a)];
            const auto k = static_cast<std::int64_t>((u - std::floor(u)) * static_cast<double>(na));
            b[static_cast<std::size_t>(a)] = std::clamp<std::int64_t>(k, 0, na - 1);
        }
        cell_of[static_cast<std::size_t>(i)] = b;
        bin_of[static_cast<std::size_t>(i)] = (b[2] * n[1] + b[1]) * n[0] + b[0];
    }
    // Atoms sorted by bin, in increasing index within each bin (a counting sort).
    const std::int64_t bins = n[0] * n[1] * n[2];
    std::vector<std::int64_t> start(static_cast<std::size_t>(bins + 1), 0);
    for (auto b : bin_of) ++start[static_cast<std::size_t>(b + 1)];
    for (std::int64_t b = 0; b < bins; ++b) start[static_cast<std::size_t>(b + 1)] += start[static_cast<std::size_t>(b)];
    std::vector<std::int32_t> members(static_cast<std::size_t>(nat));
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (std::int64_t i = 0; i < nat; ++i)
            members[static_cast<std::size_t>(fill[static_cast<std::size_t>(bin_of[static_cast<std::size_t>(i)])]++)] =
                static_cast<std::int32_t>(i);
    }

    // Positions in bin order, so that the members of a bin are read contiguously.
    std::vector<double> sorted(static_cast<std::size_t>(3 * nat));
    double* const bx = sorted.data();
    double* const by = bx + nat;
    double* const bz = by + nat;
    for (std::int64_t m = 0; m < nat; ++m) {
        const std::int32_t a = members[static_cast<std::size_t>(m)];
        bx[m] = atoms(a, 0);
        by[m] = atoms(a, 1);
        bz[m] = atoms(a, 2);
    }

    if (is_orthorhombic(cell, cell_inverse))
        binned_search<true>(list_radius, atoms, cell, cell_inverse, n, start, members, cell_of, sorted, index_list,
                            neighbour_list);
    else
        binned_search<false>(list_radius, atoms, cell, cell_inverse, n, start, members, cell_of, sorted, index_list,
                             neighbour_list);
}
