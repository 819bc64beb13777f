// One step of each LEPS model: the energy and the finite-difference forces on the listed
// coordinates (five LEPS evaluations per step).
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "pes/small/leps.hpp"

namespace {

using LepsModel = void (*)(ConstAtomArray, double&, AtomArray);

// positions: the atoms A, B, C (and D), atom index fastest (all x, then y, then z).
template <std::size_t N>
void step(benchmark::State& state, LepsModel model, std::array<double, N> r) {
    constexpr std::int64_t nat = N / 3;
    std::array<double, N> forces{};
    double energy = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r);
        model(ConstAtomArray(r.data(), nat), energy, AtomArray(forces.data(), nat));
        benchmark::DoNotOptimize(energy);
        benchmark::DoNotOptimize(forces);
    }
}

void BM_LepsModel1(benchmark::State& state) {
    step<9>(state, leps_m1, {0.1, 1.3, 2.2, -0.2, 0.4, 0.9, 0.3, -0.1, 0.5});
}
BENCHMARK(BM_LepsModel1);

void BM_LepsModel2(benchmark::State& state) {
    step<12>(state, leps_m2, {0.2, 1.2, 2.5, -0.4, 0.1, -0.3, 0.6, 1.0, 0.0, 0.4, -0.2, 2.0});
}
BENCHMARK(BM_LepsModel2);

}  // namespace
