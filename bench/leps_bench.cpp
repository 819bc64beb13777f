// One step of each LEPS mode: the energy and the finite-difference forces on the listed
// coordinates (five LEPS evaluations per step).
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "../tests/step_fixture.hpp"

namespace {

// positions: the atoms A, B, C (and D), atom index fastest (all x, then y, then z).
void step(benchmark::State& state, std::string_view mode, const std::vector<double>& positions) {
    steptest::ModelStep m(mode);
    const Mat3 cell = steptest::diagonal(20.0, 20.0, 20.0), inverse = steptest::inverse(cell);
    for (auto _ : state) {
        m.compute(cell, inverse, positions);
        benchmark::DoNotOptimize(m.energy());
        benchmark::DoNotOptimize(m.forces().data());
    }
}

void BM_LepsModel1(benchmark::State& state) { step(state, "lepsm1", {0.1, 1.3, 2.2, -0.2, 0.4, 0.9, 0.3, -0.1, 0.5}); }
BENCHMARK(BM_LepsModel1);

void BM_LepsModel2(benchmark::State& state) {
    step(state, "lepsm2", {0.2, 1.2, 2.5, -0.4, 0.1, -0.3, 0.6, 1.0, 0.0, 0.4, -0.2, 2.0});
}
BENCHMARK(BM_LepsModel2);

}  // namespace
