// One q-TIP4P/F force call on liquid water in a cubic box (216 and 1,000 molecules), with the
// best SIMD target of the machine, with AVX2 at best (a processor without AVX-512) and with the
// SSE4 target alone (a processor without AVX2).
// The work arrays are kept between calls, as the model keeps them between steps.
// bench/lammps/ holds the input of a general-purpose MD code for the same boxes.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <vector>

#include "../tests/pes/water/water_box.hpp"
#include "pes/water/qtip4pf.hpp"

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
    WaterBox w = water_grid(per_side, {side, side, side}, 2026);
    std::vector<double> forces(w.positions.size());
    double energy = 0.0;
    Mat3 virial{};
    QTip4pFWorkspace work;
    const TargetLimit limit(best_target);
    for (auto _ : state) {
        qtip4pf(w.box, w.atoms(), AtomArray(forces.data(), w.nat), energy, virial, work);
        benchmark::DoNotOptimize(energy);
        benchmark::DoNotOptimize(forces.data());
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
