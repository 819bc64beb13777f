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

// The 27 bins around the bin of atom p, in the order of BinGeometry::shift; returns how many
// atoms already visited they hold (below[bin] each).
HWY_INLINE std::size_t BinsAround(const CellGrid& grid, std::int64_t p, const std::int64_t* below,
                                  std::int64_t (&bin)[27]) {
    const auto& b = grid.cell_of(p);
    const auto& n = grid.counts();
    // Along each axis the bins at offsets -1, 0, 1, wrapped periodically, as strides of the index.
    std::int64_t around[3][3];
    for (std::size_t a = 0; a < 3; ++a) {
        const std::int64_t stride = a == 0 ? 1 : a == 1 ? n[0] : n[0] * n[1];
        around[a][0] = (b[a] == 0 ? n[a] - 1 : b[a] - 1) * stride;
        around[a][1] = b[a] * stride;
        around[a][2] = (b[a] + 1 == n[a] ? 0 : b[a] + 1) * stride;
    }
    std::size_t visited = 0;
    for (int oz = 0, o = 0; oz < 3; ++oz)
        for (int oy = 0; oy < 3; ++oy)
            for (int ox = 0; ox < 3; ++ox, ++o) {
                bin[o] = around[2][oz] + around[1][oy] + around[0][ox];
                visited += static_cast<std::size_t>(below[bin[o]]);
            }
    return visited;
}

// The candidates of one search and their tests: the single-precision filter on the binned
// positions, then the exact test of separation() for the candidates it leaves unsure.
template <bool orthorhombic>
struct Candidates {
    const float* x;  // positions within their bins, by place in the grid's members
    const float* y;
    const float* z;
    const std::int32_t* members;
    ConstAtomArray atoms;
    const Mat3& cell;
    const Mat3& cell_inverse;
    double radius2;
    FilterBounds bounds;

    // Of the unsure lanes `open` of candidates m + l, those whose minimum image to atom p is
    // shorter than the list radius.
    HWY_INLINE unsigned ExactTest(std::int64_t p, std::int64_t m, unsigned open) const {
        unsigned inside = 0;
        for (; open != 0; open &= open - 1) {
            const int l = std::countr_zero(open);
            const std::int32_t i = members[m + l];
            double e0 = atoms(i, 0) - atoms(p, 0), e1 = atoms(i, 1) - atoms(p, 1), e2 = atoms(i, 2) - atoms(p, 2);
            if (minimum_image_half_away_lane<orthorhombic>(cell, cell_inverse, e0, e1, e2) < radius2) inside |= 1u << l;
        }
        return inside;
    }

    // Appends to out the places m in [first, first + count) whose atoms are closer to atom p than
    // the list radius; q is p's position relative to the corner of their bin. Returns the new end.
    template <class DF>
    HWY_INLINE std::int32_t* AppendClose(DF df, std::int64_t p, const float (&q)[3], std::int64_t first,
                                         std::int64_t count, std::int32_t* out) const {
        const auto lanes = static_cast<std::int64_t>(hn::Lanes(df));
        const auto sure_bound = hn::Set(df, bounds.sure), beyond_bound = hn::Set(df, bounds.beyond);
        const auto qx = hn::Set(df, q[0]), qy = hn::Set(df, q[1]), qz = hn::Set(df, q[2]);
        for (std::int64_t m = first; m < first + count; m += lanes) {
            const auto dx = hn::Sub(qx, hn::LoadU(df, x + m));
            const auto dy = hn::Sub(qy, hn::LoadU(df, y + m));
            const auto dz = hn::Sub(qz, hn::LoadU(df, z + m));
            const auto d2 = hn::Add(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), hn::Mul(dz, dz));
            // Bit l for candidate m + l: below the sure bound, below the bound beyond.
            const auto left = static_cast<unsigned>(std::min(lanes, first + count - m));
            const unsigned valid = (1u << left) - 1u;
            unsigned sure = simd_compress::HWY_NAMESPACE::MaskBits(df, hn::Lt(d2, sure_bound)) & valid;
            const unsigned maybe = simd_compress::HWY_NAMESPACE::MaskBits(df, hn::Lt(d2, beyond_bound)) & valid;
            if (maybe != sure) [[unlikely]]
                sure |= ExactTest(p, m, maybe & ~sure);
            out = AppendPlaces(df, sure, static_cast<std::int32_t>(m), out);
        }
        return out;
    }
};

template <bool orthorhombic>
void Search(const SearchInput& in, NeighbourWorkspace& work) {
    // At most 8 candidates a vector: a bin holds a dozen or two atoms already visited, and wider
    // vectors leave most lanes of the last one of each bin empty (16 lanes measured slower).
    const hn::CappedTag<float, 8> df;
    const std::int64_t nat = in.atoms.nat();
    const auto count = static_cast<std::size_t>(nat);
    const CellGrid& grid = work.grid;
    const Candidates<orthorhombic> candidates{.x = work.x.data(),
                                              .y = work.y.data(),
                                              .z = work.z.data(),
                                              .members = grid.members().data(),
                                              .atoms = in.atoms,
                                              .cell = in.cell,
                                              .cell_inverse = in.cell_inverse,
                                              .radius2 = in.list_radius * in.list_radius,
                                              .bounds = in.bounds};
    auto& below = work.below;
    below.assign(static_cast<std::size_t>(grid.total() + 1), 0);
    auto& found = work.found;
    work.found_end.resize(count);
    std::size_t used = 0;
    for (std::int64_t p = 0; p < nat; ++p) {
        std::int64_t bin[27];
        const std::size_t visited = BinsAround(grid, p, below.data(), bin);
        if (found.size() < used + visited + filter_padding) found.resize(2 * (used + visited + filter_padding));
        std::int32_t* out = found.data() + used;
        const auto k = static_cast<std::size_t>(p);
        const Vec3 corner{work.corner_offset[k], work.corner_offset[k + count], work.corner_offset[k + 2 * count]};
        for (std::size_t o = 0; o < 27; ++o) {
            const Vec3& s = in.geometry.shift[o];
            // Position of p relative to the corner of this neighbouring bin.
            const float q[3] = {static_cast<float>(corner[0] - s[0]), static_cast<float>(corner[1] - s[1]),
                                static_cast<float>(corner[2] - s[2])};
            out = candidates.AppendClose(df, p, q, grid.start(bin[o]), below[static_cast<std::size_t>(bin[o])], out);
        }
        used = static_cast<std::size_t>(out - found.data());
        work.found_end[k] = static_cast<std::int64_t>(used);
        ++below[static_cast<std::size_t>(grid.bin_of(p))];
    }
}

void FindClosePairs(const SearchInput& input, NeighbourWorkspace& work) {
    if (input.orthorhombic)
        Search<true>(input, work);
    else
        Search<false>(input, work);
}

}  // namespace HWY_NAMESPACE
}  // namespace neighbour_kernel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace neighbour_kernel {
HWY_EXPORT(FindClosePairs);
}  // namespace neighbour_kernel
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace neighbour_kernel;  // NOLINT(google-build-using-namespace)

void find_close_pairs(const SearchInput& input, NeighbourWorkspace& work) {
    HWY_DYNAMIC_DISPATCH(FindClosePairs)(input, work);
}
#endif  // HWY_ONCE
