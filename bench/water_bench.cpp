// One q-TIP4P/F step (mode qtip4pf) on liquid water in a cubic box (216 and 1,000 molecules),
// with the best SIMD target of the machine, with AVX2 at best (a processor without AVX-512) and
// with the SSE4 target alone (a processor without AVX2).
// The model is built once, as the driver builds it, and keeps its work arrays between steps.
// bench/lammps/ holds the input of a general-purpose MD code for the same boxes.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include "../tests/pes/water/water_box.hpp"
#include "../tests/step_fixture.hpp"

namespace {

// Restricts the kernels to the target `best` and those below it (0: every target) while it
// lives; better targets have lower bits.
class TargetLimit {
public:
    explicit TargetLimit(std::int64_t best) {
        if (best != 0) hwy::DisableTargets(best - 1);
    }
    ~TargetLimit() { hwy::DisableTargets(0); }
};

void run_liquid(benchmark::State& state, std::int64_t best_target) {
    const int per_side = static_cast<int>(state.range(0));
    const std::int64_t molecules = static_cast<std::int64_t>(per_side) * per_side * per_side;
    const double side = liquid_box_side(molecules);
    const WaterBox w = water_grid(per_side, {side, side, side}, 2026);
    const Mat3 cell = steptest::diagonal(side, side, side);
    const Mat3 cell_inverse = steptest::inverse(cell);
    steptest::ModelStep step("qtip4pf");
    const TargetLimit limit(best_target);
    for (auto _ : state) {
        step.compute(cell, cell_inverse, w.positions);
        benchmark::DoNotOptimize(step.energy());
        benchmark::DoNotOptimize(step.forces().data());
    }
    state.counters["molecules"] = static_cast<double>(molecules);
}

void qtip4pf_liquid(benchmark::State& state) { run_liquid(state, 0); }
void qtip4pf_liquid_avx2(benchmark::State& state) { run_liquid(state, HWY_AVX2); }
void qtip4pf_liquid_sse4(benchmark::State& state) { run_liquid(state, HWY_SSE4); }

}  // namespace

BENCHMARK(qtip4pf_liquid)->Arg(6)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(qtip4pf_liquid_avx2)->Arg(6)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(qtip4pf_liquid_sse4)->Arg(6)->Arg(10)->Unit(benchmark::kMillisecond);
