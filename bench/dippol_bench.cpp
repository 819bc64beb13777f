// One evaluation of the water dipole and polarizability model (site dipole, molecular
// polarizabilities and the Ewald-summed dipole-induced-dipole correction) for boxes of liquid
// water, with and without the dipole derivative, on the best SIMD target of the CPU, on AVX2 (a
// CPU without AVX-512) and on SSE4 (one without AVX2).
#include <benchmark/benchmark.h>

#include <hwy/targets.h>

#include <vector>

#include "../tests/pes/water/water_geometry.hpp"
#include "../tests/step_fixture.hpp"

namespace {

void water_dipole_evaluation(benchmark::State& state) {
    const int per_side = static_cast<int>(state.range(0));
    const std::int64_t der_flag = state.range(1);
    const std::int64_t target = state.range(2);  // 0: the best the CPU has
    if (target != 0) {
        if ((hwy::SupportedTargets() & target) == 0) {
            state.SkipWithError("the CPU lacks this target");
            return;
        }
        hwy::SetSupportedTargetsForTest(target);
    }
    double side = 0;
    const std::vector<double> positions = water::columns(water::liquid_box(per_side, 42, side));
    const Mat3 cell = water::diagonal(side, side, side);
    const Mat3 inverse = water::inverse(cell);
    // Every step evaluates: with the derivative (the defaults, a long equilibrium phase) or without
    // it (segments that restart at every step).
    steptest::ModelStep step("water_dip_pol", der_flag != 0 ? "" : "1,1,1,-1,-1");
    for (auto _ : state) {
        step.compute(cell, inverse, positions);
        benchmark::DoNotOptimize(step.extra().polarizability);
    }
    hwy::SetSupportedTargetsForTest(0);
    state.counters["waters"] = static_cast<double>(positions.size() / 9);
}

// 6^3 = 216 and 10^3 = 1000 waters; der_flag; target.
BENCHMARK(water_dipole_evaluation)
    ->ArgNames({"side", "der_flag", "target"})
    ->Args({6, 0, 0})
    ->Args({6, 1, 0})
    ->Args({10, 0, 0})
    ->Args({10, 1, 0})
    ->Args({6, 0, HWY_AVX2})
    ->Args({6, 1, HWY_AVX2})
    ->Args({6, 0, HWY_SSE4})
    ->Args({6, 1, HWY_SSE4})
    ->Args({10, 1, HWY_SSE4})
    ->Unit(benchmark::kMillisecond);

}  // namespace
