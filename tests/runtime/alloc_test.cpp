// Allocation has two ends: a size that cannot be represented is the run-time error of an
// overflowing size (status 2), memory that cannot be had is a failed allocation (status 1),
// whichever way the size was asked for.
#include "runtime/alloc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_end.hpp"

namespace {

const std::string overflow = "Runtime error: Integer overflow when calculating the amount of memory to allocate\n";
const std::string no_memory = "\nAllocation would exceed memory limit\n";

TEST(Allocation, SizesThatCannotBeRepresentedAreRunTimeErrors) {
    const std::vector<double> model;
    const auto too_many = static_cast<std::int64_t>(model.max_size()) + 1;
    struct Case {
        const char* name;
        std::function<void()> ask;
    };
    const Case cases[] = {
        {"negative count",
         [] {
             std::vector<double> v;
             rt::allocate(v, -1);
         }},
        {"count beyond the array's largest",
         [&] {
             std::vector<double> v;
             rt::allocate(v, too_many);
         }},
        {"growth beyond the array's largest",
         [&] {
             std::vector<double> v(3, 1.0);
             rt::grow(v, static_cast<std::size_t>(too_many));
         }},
        {"an array that sizes itself beyond its largest",
         [&] {
             rt::allocating([&] {
                 std::vector<double> v;
                 v.reserve(static_cast<std::size_t>(too_many));  // std::length_error
             });
         }},
        {"bytes of the largest count of doubles squared",
         [] {
             const std::int64_t n3 = 3 * std::int64_t{std::numeric_limits<std::int32_t>::max()};
             if (rt::bytes_overflow(n3, n3, sizeof(double))) rt::size_overflow();
         }},
    };
    for (const Case& c : cases) {
        const auto end = run_end_of(c.ask);
        ASSERT_TRUE(end) << c.name;
        EXPECT_EQ(end->status, rt::exit_runtime_error) << c.name;
        EXPECT_EQ(end->error_text, overflow) << c.name;
    }
    // The largest count of doubles squared whose bytes still fit is not refused.
    const std::int64_t fits = 1073741823;  // 2^30 - 1: (2^30 - 1)^2 * 8 < 2^63
    EXPECT_FALSE(rt::bytes_overflow(fits, fits, sizeof(double)));
    EXPECT_TRUE(rt::bytes_overflow(fits + 1, fits + 1, sizeof(double)));
}

TEST(Allocation, MemoryThatCannotBeHadIsAFailedAllocation) {
    const auto end = run_end_of([] { rt::allocating([] { throw std::bad_alloc(); }); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, rt::exit_allocation);
    EXPECT_NE(end->error_text.find(no_memory), std::string::npos) << end->error_text;
#if !defined(__SANITIZE_ADDRESS__)  // there, a request beyond the address space aborts
    // 2^59 doubles are a size an array can have, but 4 EiB of memory nobody has.
    for (const auto& ask : std::vector<std::function<void()>>{
             [] { rt::require_memory(std::uint64_t{1} << 62); },
             [] {
                 std::vector<double> v;
                 rt::allocate(v, std::int64_t{1} << 59);
             },
             [] {
                 std::vector<double> v;
                 rt::grow(v, std::size_t{1} << 59);
             },
         }) {
        const auto refused = run_end_of(ask);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, rt::exit_allocation);
        EXPECT_NE(refused->error_text.find(no_memory), std::string::npos) << refused->error_text;
    }
#endif
}

}  // namespace
