// Checked allocation of the driver's arrays: a size that overflows is a run-time error
// (status 2), memory that cannot be had is an allocation failure (status 1).
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "runtime/stop.hpp"

namespace rt {

// Resizes v to n zero-filled elements.
template <typename T>
void allocate(std::vector<T>& v, std::int64_t n) {
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<std::size_t>::max() / sizeof(T) ||
        static_cast<std::uint64_t>(n) > v.max_size()) {
        runtime_error("Integer overflow when calculating the amount of memory to allocate");
    }
    // Ask for the memory without exceptions first, so a refusal is reported the same way in
    // every build (a sanitizer's throwing allocator aborts instead of throwing).
    if (n > 0) {
        void* probe = ::operator new(static_cast<std::size_t>(n) * sizeof(T), std::nothrow);
        if (probe == nullptr) allocation_failure();
        ::operator delete(probe);
    }
    try {
        v.assign(static_cast<std::size_t>(n), T{});
    } catch (const std::bad_alloc&) {
        allocation_failure();
    } catch (const std::length_error&) {
        runtime_error("Integer overflow when calculating the amount of memory to allocate");
    }
}

}  // namespace rt
