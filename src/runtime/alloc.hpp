// Checked allocation of the driver's arrays: a size that cannot be represented is a run-time error
// (status 2), memory that cannot be had is an allocation failure (status 1).
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "runtime/stop.hpp"

namespace rt {

// The run-time error of a size that cannot be represented: more bytes than a std::int64_t or a
// std::size_t holds, or more elements than an array can have.
[[noreturn]] inline void size_overflow() {
    runtime_error("Integer overflow when calculating the amount of memory to allocate");
}

// Runs f, which sizes arrays of its own (a list that grows while it is built, a text): memory that
// cannot be had ends the run as a failed allocation, a size beyond what the array can represent
// (std::length_error) as the run-time error of size_overflow.
template <typename F>
void allocating(F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        allocation_failure();
    } catch (const std::length_error&) {
        size_overflow();
    }
}

// True when count_a * count_b elements of element_size bytes (all non-negative) are more bytes
// than a std::int64_t holds; checked by division, so nothing overflows on the way.
inline bool bytes_overflow(std::int64_t count_a, std::int64_t count_b, std::int64_t element_size) {
    if (count_a == 0 || count_b == 0) return false;
    return count_a > std::numeric_limits<std::int64_t>::max() / element_size / count_b;
}

// Ends the program as a failed allocation unless `bytes` can be had in one piece: arrays that
// are allocated together are asked for together first, so a count whose arrays fit one by one
// but not all at once is refused cleanly instead of exhausting memory while they are filled.
inline void require_memory(std::uint64_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max()) size_overflow();
    if (bytes == 0) return;
    void* probe = ::operator new(static_cast<std::size_t>(bytes), std::nothrow);
    if (probe == nullptr) allocation_failure();
    ::operator delete(probe);
}

// Resizes v to n zero-filled elements.
template <typename T>
void allocate(std::vector<T>& v, std::int64_t n) {
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<std::size_t>::max() / sizeof(T) ||
        static_cast<std::uint64_t>(n) > v.max_size()) {
        size_overflow();
    }
    // Ask for the memory without exceptions first, so a refusal is reported the same way in
    // every build (a sanitizer's throwing allocator aborts instead of throwing).
    require_memory(static_cast<std::uint64_t>(n) * sizeof(T));
    allocating([&] { v.assign(static_cast<std::size_t>(n), T{}); });
}

// Lengthens v to n elements (n not below its size), keeping its values and zeroing the new ones.
template <typename T>
void grow(std::vector<T>& v, std::size_t n) {
    if (n > v.max_size()) size_overflow();
    if (n > v.capacity()) require_memory(static_cast<std::uint64_t>(n) * sizeof(T));
    allocating([&] {
        v.reserve(n);  // exactly n: no room beyond what is asked for
        v.resize(n);
    });
}

}  // namespace rt
