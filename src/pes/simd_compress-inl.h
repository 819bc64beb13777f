// Compression of vector lanes in order (the lanes of a mask moved to the front, keeping their
// order), for the pair kernels: one lookup of lane indices per mask, applied to every vector that
// shares it. Highway's own Compress of 64-bit lanes copies a table onto the stack at every call;
// this one reads a table built once. Included by the kernel files once per target.

// The table, once for all targets: for each mask of up to 8 lanes (bit l for lane l), the set
// lanes in increasing order, 4 bits each (lowest first), the unused fields zero.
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

// The lane indices that compress vectors of d (at most 8 lanes) by mask, for CompressWith.
template <class D, class M>
HWY_INLINE auto CompressIndices(D d, M mask) {
    static_assert(hn::MaxLanes(D()) <= 8);
    const hn::RebindToUnsigned<D> du;
    const hn::RebindToSigned<D> di;
    std::uint8_t bits[8] = {};
    hn::StoreMaskBits(d, mask, bits);
    const auto packed = hn::Set(du, static_cast<hn::TFromD<decltype(du)>>(packed_lanes[bits[0]]));
    const auto shift = hn::ShiftLeft<2>(hn::Iota(du, 0));
    const auto lanes = hn::And(hn::Shr(packed, shift), hn::Set(du, 7));
    return hn::IndicesFromVec(d, hn::BitCast(di, lanes));
}

// v with the lanes of the mask moved to the front in order (the rest unspecified).
template <class V, class I>
HWY_INLINE V CompressWith(V v, I indices) {
    return hn::TableLookupLanes(v, indices);
}

}  // namespace HWY_NAMESPACE
}  // namespace simd_compress
HWY_AFTER_NAMESPACE();

#endif  // PES_SIMD_COMPRESS_INL_H_
