/*
 * Converts per-atom coordinates between the wire's interleaved order and three per-component
 * columns, testing every value for finiteness in the same pass. Highway's foreach_target
 * re-includes this file once per SIMD target, so each kernel inside the target namespace is
 * compiled once for each target. The HWY_ONCE part is compiled a single time: HWY_EXPORT gathers
 * the per-target kernels into a table, and the public wrappers dispatch through it at run time.
 * Plain scalar loops sit beside them as a reference.
 */
#include "wire_order.hpp"

#include <cmath>
#include <cstddef>

// The vector loops are compiled for every SIMD target; the best one for the CPU is chosen at
// run time. They only move values and test them, so every target gives the same bytes.
#undef HWY_TARGET_INCLUDE
// Names this file so that foreach_target can include it again for each target.
#define HWY_TARGET_INCLUDE "wire_order.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace wire_order::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

bool WireToStorage(const double* HWY_RESTRICT wire, std::int64_t nat, double* HWY_RESTRICT x, double* HWY_RESTRICT y,
                   double* HWY_RESTRICT z) {
    const hn::ScalableTag<double> d;
    // The lane count depends on the target chosen, so the split between the vector loop and the
    // tail varies with the CPU.
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    bool finite = true;
    std::int64_t i = 0;
    // With nat = 5 and 2 lanes, the vector loop covers atoms 0 to 3 (wire values 0 to 11), and the
    // tail handles atom 4 (wire values 12, 13 and 14).
    for (; i + lanes <= nat; i += lanes) {
        hn::Vec<decltype(d)> a, b, c;
        hn::LoadInterleaved3(d, wire + 3 * i, a, b, c);
        hn::StoreU(a, d, x + i);
        hn::StoreU(b, d, y + i);
        hn::StoreU(c, d, z + i);
        // One non-finite lane in any component clears the flag for good. The stores still run, so
        // every atom is written either way.
        finite &= hn::AllTrue(d, hn::And(hn::IsFinite(a), hn::And(hn::IsFinite(b), hn::IsFinite(c))));
    }
    // Atoms left over after the last full vector, fewer than one vector's worth, take the scalar
    // path.
    for (; i < nat; ++i) {
        x[i] = wire[3 * i];
        y[i] = wire[3 * i + 1];
        z[i] = wire[3 * i + 2];
        finite &= std::isfinite(x[i]) && std::isfinite(y[i]) && std::isfinite(z[i]);
    }
    return finite;
}

bool StorageToWire(const double* HWY_RESTRICT x, const double* HWY_RESTRICT y, const double* HWY_RESTRICT z,
                   std::int64_t nat, double* HWY_RESTRICT wire) {
    const hn::ScalableTag<double> d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    bool finite = true;
    std::int64_t i = 0;
    for (; i + lanes <= nat; i += lanes) {
        const auto a = hn::LoadU(d, x + i);
        const auto b = hn::LoadU(d, y + i);
        const auto c = hn::LoadU(d, z + i);
        hn::StoreInterleaved3(a, b, c, d, wire + 3 * i);
        finite &= hn::AllTrue(d, hn::And(hn::IsFinite(a), hn::And(hn::IsFinite(b), hn::IsFinite(c))));
    }
    for (; i < nat; ++i) {
        wire[3 * i] = x[i];
        wire[3 * i + 1] = y[i];
        wire[3 * i + 2] = z[i];
        finite &= std::isfinite(x[i]) && std::isfinite(y[i]) && std::isfinite(z[i]);
    }
    return finite;
}

}  // namespace wire_order::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace wire_order {
// Builds the table of per-target versions that HWY_DYNAMIC_DISPATCH indexes by the target chosen
// for the running CPU.
HWY_EXPORT(WireToStorage);
HWY_EXPORT(StorageToWire);
}  // namespace wire_order
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace wire_order;  // NOLINT(google-build-using-namespace)

bool wire_to_storage(const double* wire, AtomArray atoms) {
    return HWY_DYNAMIC_DISPATCH(WireToStorage)(wire, atoms.nat(), atoms.column(0), atoms.column(1), atoms.column(2));
}

bool storage_to_wire(ConstAtomArray values, double* wire) {
    return HWY_DYNAMIC_DISPATCH(StorageToWire)(values.column(0), values.column(1), values.column(2), values.nat(),
                                               wire);
}

// Once finite is false, the && skips the isfinite test, but every value is still copied.
bool wire_to_storage_reference(const double* wire, AtomArray atoms) {
    bool finite = true;
    for (std::int64_t i = 0; i < atoms.nat(); ++i) {
        for (int k = 0; k < 3; ++k) {
            atoms(i, k) = wire[3 * i + k];
            finite = finite && std::isfinite(atoms(i, k));
        }
    }
    return finite;
}

bool storage_to_wire_reference(ConstAtomArray values, double* wire) {
    bool finite = true;
    for (std::int64_t i = 0; i < values.nat(); ++i) {
        for (int k = 0; k < 3; ++k) {
            wire[3 * i + k] = values(i, k);
            finite = finite && std::isfinite(values(i, k));
        }
    }
    return finite;
}
#endif
