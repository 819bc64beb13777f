#include "wire_order.hpp"

#include <gtest/gtest.h>
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Bit for bit, so that a NaN equals itself.
bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Every compiled SIMD target against the plain loops: the same values in the same places, and
// the same answer on finiteness, for counts around every vector width and a value that is not
// finite in each place it can hold.
TEST(WireOrder, EveryTargetMatchesThePlainLoops) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::int64_t> counts;
    for (std::int64_t n = 0; n <= 35; ++n) counts.push_back(n);
    counts.push_back(4001);
    const std::int64_t targets = hwy::SupportedTargets();
    for (std::int64_t bit = 1; bit != 0 && bit <= targets; bit <<= 1) {
        if ((targets & bit) == 0) continue;
        hwy::SetSupportedTargetsForTest(bit);
        SCOPED_TRACE(hwy::TargetName(bit));
        for (std::int64_t nat : counts) {
            const auto size = static_cast<std::size_t>(3 * nat);
            std::vector<double> wire(size);
            for (std::size_t k = 0; k < size; ++k) wire[k] = 0.25 * static_cast<double>(k) - 3.0;
            // None at fault, then one at fault in each place (the last atoms' vector tail included).
            for (std::size_t bad = 0; bad <= size; bad += (bad + 2 < size ? 1 + size / 7 : 1)) {
                std::vector<double> input = wire;
                if (bad < size) input[bad] = (bad % 2) ? nan : -inf;
                std::vector<double> fast(size, 7.0), plain(size, 7.0);
                const bool fast_ok = wire_to_storage(input.data(), AtomArray(fast.data(), nat));
                const bool plain_ok = wire_to_storage_reference(input.data(), AtomArray(plain.data(), nat));
                EXPECT_EQ(fast_ok, plain_ok) << nat << " atoms, bad " << bad;
                EXPECT_EQ(fast_ok, bad == size);
                EXPECT_TRUE(same_bytes(fast, plain)) << nat;

                std::vector<double> back_fast(size, 7.0), back_plain(size, 7.0);
                const bool out_ok = storage_to_wire(ConstAtomArray(plain.data(), nat), back_fast.data());
                const bool out_plain = storage_to_wire_reference(ConstAtomArray(plain.data(), nat), back_plain.data());
                EXPECT_EQ(out_ok, out_plain) << nat << " atoms, bad " << bad;
                EXPECT_TRUE(same_bytes(back_fast, back_plain)) << nat;
                EXPECT_TRUE(same_bytes(back_fast, input)) << nat;
            }
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}

// Storage order is atom index fastest: wire value 3i + k is component k of atom i.
TEST(WireOrder, WireValueThreeIPlusKIsComponentKOfAtomI) {
    const std::vector<double> wire = {1, 2, 3, 4, 5, 6};
    std::vector<double> store(6);
    EXPECT_TRUE(wire_to_storage(wire.data(), AtomArray(store.data(), 2)));
    EXPECT_EQ(store, (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

}  // namespace
