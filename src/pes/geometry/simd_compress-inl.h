// Compression of vector lanes in order (the lanes of a mask moved to the front, keeping their
// order), for the pair kernels: one lookup of lane indices per mask, applied to every vector that
// shares it. Highway's own Compress of 64-bit lanes copies a table onto the stack at every call;
// this one reads a table built once. Included by the kernel files once per target.

// The tables, once for all targets: for each mask of up to 8 lanes (bit l for lane l), the set
// lanes in increasing order, 4 bits each (lowest first) in packed_lanes, one 32-bit lane each in
// lanes_in_order; the unused fields zero.
#ifndef PES_SIMD_COMPRESS_TABLE_
#define PES_SIMD_COMPRESS_TABLE_
#include <array>
#include <cstdint>

namespace simd_compress {
inline constexpr std::array<std::uint32_t, 256> packed_lanes = [] {
    std::array<std::uint32_t, 256> t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned k = 0;
        for (unsigned l = 0; l < 8; ++l)
            if (mask & (1u << l)) t[mask] |= l << (4 * k++);
    }
    return t;
}();

struct alignas(32) LaneRow {
    std::int32_t lane[8];
};
inline constexpr std::array<LaneRow, 256> lanes_in_order = [] {
    std::array<LaneRow, 256> t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        int k = 0;
        for (int l = 0; l < 8; ++l)
            if (mask & (1u << l)) t[mask].lane[k++] = l;
    }
    return t;
}();
}  // namespace simd_compress
#endif

#if defined(PES_SIMD_COMPRESS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PES_SIMD_COMPRESS_INL_H_
#undef PES_SIMD_COMPRESS_INL_H_
#else
#define PES_SIMD_COMPRESS_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace simd_compress {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Bit l for lane l of the mask (at most 16 lanes).
template <class D, class M>
HWY_INLINE unsigned MaskBits(D d, M mask) {
    std::uint8_t bits[8] = {};
    hn::StoreMaskBits(d, mask, bits);
    return bits[0] | unsigned{bits[1]} << 8;
}

// How CompressWith reorders vectors of d for one mask: the lane indices of a table lookup for 4
// or 8 lanes; for 1 or 2 lanes, whether the two lanes swap.
template <class D, class M>
HWY_INLINE auto CompressIndices(D d, M mask) {
    constexpr std::size_t lanes = hn::MaxLanes(D());
    static_assert(lanes <= 8);
    if constexpr (lanes <= 2) {
        return MaskBits(d, mask) == 2u;  // only the second lane: it moves to the front
    } else {
        const hn::RebindToUnsigned<D> du;
        const hn::RebindToSigned<D> di;
        const auto packed = hn::Set(du, static_cast<hn::TFromD<decltype(du)>>(packed_lanes[MaskBits(d, mask)]));
        const auto shift = hn::ShiftLeft<2>(hn::Iota(du, 0));
        const auto order = hn::And(hn::Shr(packed, shift), hn::Set(du, 7));
        return hn::IndicesFromVec(d, hn::BitCast(di, order));
    }
}

// v with the lanes of the mask moved to the front in order (the rest unspecified).
template <class V, class I>
HWY_INLINE V CompressWith(V v, I indices) {
#if HWY_TARGET == HWY_SCALAR
    (void)indices;
    return v;  // one lane
#else
    constexpr std::size_t lanes = hn::MaxLanes(hn::DFromV<V>());
    if constexpr (lanes == 1) {
        return v;
    } else if constexpr (lanes == 2) {
        return indices ? hn::Shuffle01(v) : v;
    } else {
        return hn::TableLookupLanes(v, indices);
    }
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace simd_compress
HWY_AFTER_NAMESPACE();

#endif  // PES_SIMD_COMPRESS_INL_H_
