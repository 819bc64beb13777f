// The numbers of the extra text and of the free-format records: time per formatted number of the
// library conversion (std::to_chars) against the printf reference that it replaces, on the pair
// polarizability derivative of a dense fluid (the long extra text of mode lj), and the
// whole extra text of mode lj at 4,000 and 32,000 atoms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../tests/runtime/reference_format.hpp"
#include "extra_text.hpp"
#include "pes/pair/pair_polarizability.hpp"
#include "runtime/record.hpp"

namespace {

// The derivative of the pair polarizability of 4,096 atoms of a dense fluid (a jittered simple
// cubic lattice at reduced density 0.8442), repeated to the length asked for.
std::vector<double> derivative_values(std::int64_t nat) {
    static const std::vector<double> base = [] {
        constexpr int side = 16;
        constexpr std::int64_t count = side * side * side;
        const double spacing = std::cbrt(1 / 0.8442);
        std::mt19937_64 gen(7);
        std::uniform_real_distribution<double> jitter(-0.05, 0.05);
        std::vector<double> r(3 * count);  // atom index fastest
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t cell[3] = {i % side, (i / side) % side, i / (side * side)};
            for (int k = 0; k < 3; ++k)
                r[static_cast<std::size_t>(i + k * count)] = static_cast<double>(cell[k]) * spacing + jitter(gen);
        }
        const double length = side * spacing;
        const Mat3 box{{{length, 0, 0}, {0, length, 0}, {0, 0, length}}};
        double polarizability = 0;
        std::vector<double> derivative(r.size());
        PairPolarizability().add(ConstAtomArray(r.data(), count), box, polarizability, derivative);
        return derivative;
    }();
    std::vector<double> out(static_cast<std::size_t>(3 * nat));
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = base[k % base.size()];
    return out;
}

// Counter time_per_number: the time of one iteration divided by the numbers it formats.
void per_number(benchmark::State& state, std::size_t numbers) {
    state.counters["time_per_number"] = benchmark::Counter(
        static_cast<double>(numbers), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FixedField(benchmark::State& state, bool library) {
    const std::vector<double> values = derivative_values(4000);
    std::string out;
    out.reserve(16 * values.size());
    for (auto _ : state) {
        out.clear();
        for (double v : values) {
            if (library)
                rt::append_fixed_field(out, v);
            else
                out += reference::fixed_field(v);
        }
        benchmark::DoNotOptimize(out.data());
    }
    per_number(state, values.size());
}
BENCHMARK_CAPTURE(BM_FixedField, to_chars, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FixedField, printf_reference, false)->Unit(benchmark::kMicrosecond);

void BM_FreeFormatRecord(benchmark::State& state, bool library) {
    const std::vector<double> values = derivative_values(4000);
    for (auto _ : state) {
        std::string line;
        if (library) {
            line = rt::record("    !write!=> forces:", std::span<const double>(values));
        } else {
            line = " ";
            for (double v : values) line += " " + reference::format_real(v);
        }
        benchmark::DoNotOptimize(line.data());
    }
    per_number(state, values.size());
}
BENCHMARK_CAPTURE(BM_FreeFormatRecord, to_chars, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FreeFormatRecord, printf_reference, false)->Unit(benchmark::kMicrosecond);

void BM_LjExtraText(benchmark::State& state) {
    const std::vector<double> derivative = derivative_values(state.range(0));
    for (auto _ : state) {
        const std::string text = extra_pair_polarizability(0.123456789, derivative);
        benchmark::DoNotOptimize(text.data());
    }
    per_number(state, derivative.size() + 1);
}
BENCHMARK(BM_LjExtraText)->Arg(4000)->Arg(32000)->Unit(benchmark::kMicrosecond);

}  // namespace
