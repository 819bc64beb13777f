// One Partridge-Schwenke step: the molecule made whole around its oxygen, the energy with its
// gradient, then the charges and the dipole.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/step_fixture.hpp"

namespace {

void BM_PswaterStep(benchmark::State& state) {
    // A slightly distorted molecule, bohr, atom index fastest (all x, then y, then z).
    const std::vector<double> x = {0.0, 1.8330, -0.4724, 0.0, 0.1512, 1.7385, 0.0, 0.0945, 0.3968};
    steptest::ModelStep step("pswater");
    const Mat3 cell = steptest::diagonal(20, 20, 20);
    for (auto _ : state) {
        step.compute(cell, x);
        benchmark::DoNotOptimize(step.energy());
        benchmark::DoNotOptimize(step.forces().data());
        benchmark::DoNotOptimize(step.extra().dipole);
    }
}
BENCHMARK(BM_PswaterStep);

}  // namespace
