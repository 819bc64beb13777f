// One step of each LEPS model: the energy and the finite-difference forces on the listed
// coordinates (five LEPS evaluations per step).
#include <benchmark/benchmark.h>

#include <array>

#include "pes/leps.hpp"

namespace {

void BM_LepsModel1(benchmark::State& state) {
    // Atoms A, B, C, atom index fastest (all x, then y, then z).
    std::array<double, 9> r = {0.1, 1.3, 2.2, -0.2, 0.4, 0.9, 0.3, -0.1, 0.5};
    std::array<double, 9> forces{};
    double energy = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r);
        leps_m1(ConstAtomArray(r.data(), 3), energy, AtomArray(forces.data(), 3));
        benchmark::DoNotOptimize(energy);
        benchmark::DoNotOptimize(forces);
    }
}
BENCHMARK(BM_LepsModel1);

void BM_LepsModel2(benchmark::State& state) {
    // Atoms A, B, C, D.
    std::array<double, 12> r = {0.2, 1.2, 2.5, -0.4, 0.1, -0.3, 0.6, 1.0, 0.0, 0.4, -0.2, 2.0};
    std::array<double, 12> forces{};
    double energy = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r);
        leps_m2(ConstAtomArray(r.data(), 4), energy, AtomArray(forces.data(), 4));
        benchmark::DoNotOptimize(energy);
        benchmark::DoNotOptimize(forces);
    }
}
BENCHMARK(BM_LepsModel2);

}  // namespace
