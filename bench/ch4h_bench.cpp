// The CH4 + H surface: one full evaluation (with its analytic gradient), one energy alone, and one
// whole step of mode ch4hcbe (the energy and 36 displaced energies for the central-difference
// forces, all from the energy-only path).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "pes/ch4h/ch4h.hpp"

namespace {

// Builds a T with standard output sent to /dev/null: building the surface prints the banner, which
// would hide the figures.
template <typename T>
T* built_quietly() {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (saved >= 0 && null >= 0) dup2(null, 1);
    auto* built = new T();
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }
    if (null >= 0) close(null);
    return built;
}

// A distorted CH4 with the free hydrogen nearby, bohr, atom index fastest (H, C, H, H, H, Hb).
const std::vector<double> positions = {
    -0.91, 0.04,  0.11, 1.91,  -1.04, 1.32,   // x
    -1.80, -0.06, 0.15, -0.04, 1.64,  3.97,   // y
    -0.72, 0.02,  2.13, -0.78, -0.62, -4.54,  // z
};

void BM_Ch4hEnergy(benchmark::State& state) {
    static ch4h::Potential* potential = built_quietly<ch4h::Potential>();
    std::vector<double> x = positions;
    double energy = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x.data());
        potential->ch4hpot_inter(ConstAtomArray(x.data(), 6), energy);
        benchmark::DoNotOptimize(energy);
    }
}
BENCHMARK(BM_Ch4hEnergy);

// The positions move a little on every call, as they do between the steps of a simulation.
void BM_Ch4hEnergyOnly(benchmark::State& state) {
    static ch4h::Potential* potential = built_quietly<ch4h::Potential>();
    std::vector<double> x = positions;
    double sign = 1e-6;
    for (auto _ : state) {
        for (double& v : x) v += sign;
        sign = -sign;
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(potential->energy(ConstAtomArray(x.data(), 6)));
    }
}
BENCHMARK(BM_Ch4hEnergyOnly);

void BM_Ch4hStep(benchmark::State& state) {
    static Ch4hSurface* surface = built_quietly<Ch4hSurface>();
    const Mat3 cell{};
    std::vector<double> forces(18, 0.0);
    double energy = 0;
    Mat3 virial{};
    ExtraValues extra;
    Step step{cell,   cell, ConstAtomArray(positions.data(), 6), nullptr, energy, AtomArray(forces.data(), 6),
              virial, extra};
    for (auto _ : state) {
        surface->compute(step);
        benchmark::DoNotOptimize(forces.data());
        benchmark::DoNotOptimize(energy);
    }
}
BENCHMARK(BM_Ch4hStep);

}  // namespace
