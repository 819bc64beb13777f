// The binned search of nearest_neighbours with a vector filter, compiled once per Highway target
// (this file includes itself through foreach_target.h).
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "pes/pair/neighbour_search.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pes/pair/neighbour_search_kernel.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h
#include <hwy/highway.h>

#include "pes/geometry/simd_compress-inl.h"

HWY_BEFORE_NAMESPACE();
namespace neighbour_kernel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Appends m + l for every lane l set in bits, in increasing order, to out (writing whole vectors
// past the end); returns the new end.
template <class DF>
HWY_INLINE std::int32_t* AppendPlaces(DF, unsigned bits, std::int32_t m, std::int32_t* out) {
    constexpr std::size_t lanes = hn::MaxLanes(DF());
    const hn::CappedTag<std::int32_t, (lanes < 8 ? lanes : 8)> d8;
    for (std::size_t half = 0; half < lanes; half += 8) {  // twice for 16 lanes
        const unsigned part = (bits >> half) & 0xFFu;
        const auto offset = hn::Set(d8, m + static_cast<std::int32_t>(half));
        hn::StoreU(hn::Add(offset, hn::LoadU(d8, simd_compress::lanes_in_order[part].lane)), d8, out);
        out += std::popcount(part);
    }
    return out;
}

template <bool orthorhombic>
void Search(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
            const BinGeometry& geometry, const FilterBounds& bounds, NeighbourWorkspace& work,
            std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list) {
    const hn::CappedTag<float, filter_padding> df;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(df));
    const auto sure_bound = hn::Set(df, bounds.sure), beyond_bound = hn::Set(df, bounds.beyond);
    const std::int64_t nat = atoms.nat();
    const auto count = static_cast<std::size_t>(nat);
    const auto& n = geometry.n;
    const double radius2 = list_radius * list_radius;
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
    // order within an atom), with filter_padding spare entries for the compaction.
    auto& found = work.found;
    if (found.size() < neighbour_list.capacity() + filter_padding)
        found.resize(neighbour_list.capacity() + filter_padding);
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
        if (found.size() < used + candidates + filter_padding) found.resize(2 * (used + candidates + filter_padding));
        std::int32_t* out = found.data() + used;
        for (int o = 0; o < 27; ++o) {
            const std::int64_t visited = below[static_cast<std::size_t>(bin[o])];
            const std::int64_t first = grid.start(bin[o]);
            const auto& s = shift[static_cast<std::size_t>(o)];
            // Position of p relative to the corner of this neighbouring bin.
            const float q[3] = {static_cast<float>(corner[0] - s[0]), static_cast<float>(corner[1] - s[1]),
                                static_cast<float>(corner[2] - s[2])};
            const auto qx = hn::Set(df, q[0]), qy = hn::Set(df, q[1]), qz = hn::Set(df, q[2]);
            for (std::int64_t m = first; m < first + visited; m += lanes) {
                const auto dx = hn::Sub(qx, hn::LoadU(df, x + m));
                const auto dy = hn::Sub(qy, hn::LoadU(df, y + m));
                const auto dz = hn::Sub(qz, hn::LoadU(df, z + m));
                const auto d2 = hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
                // Bit l for candidate m + l: below the sure bound, below the bound beyond.
                const auto left = static_cast<unsigned>(std::min(lanes, first + visited - m));
                const unsigned valid = (1u << left) - 1u;
                unsigned sure = simd_compress::HWY_NAMESPACE::MaskBits(df, hn::Lt(d2, sure_bound)) & valid;
                const unsigned maybe = simd_compress::HWY_NAMESPACE::MaskBits(df, hn::Lt(d2, beyond_bound)) & valid;
                if (maybe != sure) [[unlikely]] {
                    for (unsigned open = maybe & ~sure; open != 0; open &= open - 1) {
                        const int l = std::countr_zero(open);
                        const std::int32_t i = members[static_cast<std::size_t>(m + l)];
                        double e0 = atoms(i, 0) - atoms(p, 0), e1 = atoms(i, 1) - atoms(p, 1),
                               e2 = atoms(i, 2) - atoms(p, 2);
                        if (minimum_image_half_away_lane<orthorhombic>(cell, cell_inverse, e0, e1, e2) < radius2)
                            sure |= 1u << l;
                    }
                }
                out = AppendPlaces(df, sure, static_cast<std::int32_t>(m), out);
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

void BinnedSearch(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                  bool orthorhombic, const BinGeometry& geometry, const FilterBounds& bounds, NeighbourWorkspace& work,
                  std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list) {
    if (orthorhombic)
        Search<true>(list_radius, atoms, cell, cell_inverse, geometry, bounds, work, index_list, neighbour_list);
    else
        Search<false>(list_radius, atoms, cell, cell_inverse, geometry, bounds, work, index_list, neighbour_list);
}

}  // namespace HWY_NAMESPACE
}  // namespace neighbour_kernel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace neighbour_kernel {
HWY_EXPORT(BinnedSearch);
}  // namespace neighbour_kernel
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace neighbour_kernel;  // NOLINT(google-build-using-namespace)

void binned_search(double list_radius, ConstAtomArray atoms, const Mat3& cell, const Mat3& cell_inverse,
                   bool orthorhombic, const BinGeometry& geometry, const FilterBounds& bounds, NeighbourWorkspace& work,
                   std::span<std::int64_t> index_list, std::vector<std::int32_t>& neighbour_list) {
    HWY_DYNAMIC_DISPATCH(BinnedSearch)
    (list_radius, atoms, cell, cell_inverse, orthorhombic, geometry, bounds, work, index_list, neighbour_list);
}
#endif  // HWY_ONCE
