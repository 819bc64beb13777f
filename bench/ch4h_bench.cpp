// The CH4 + H surface: one full evaluation (with its analytic gradient), one energy alone, and one
// whole step of mode ch4hcbe (the energy and 36 displaced energies for the central-difference
// forces, all from the energy-only path).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "../tests/step_fixture.hpp"
#include "pes/ch4h/ch4h.hpp"

namespace {

// Builds what make() returns with standard output sent to /dev/null: building the surface prints
// the banner, which would hide the figures.
template <typename Make>
auto built_quietly(Make&& make) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (saved >= 0 && null >= 0) dup2(null, 1);
    auto built = make();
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
    static const auto potential = built_quietly([] { return std::make_unique<ch4h::Potential>(); });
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
    static const auto potential = built_quietly([] { return std::make_unique<ch4h::Potential>(); });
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
    static const auto mode = built_quietly([] { return std::make_unique<steptest::ModelStep>("ch4hcbe"); });
    const Mat3 cell = steptest::diagonal(20.0, 20.0, 20.0), inverse = steptest::inverse(cell);
    for (auto _ : state) {
        mode->compute(cell, inverse, positions);
        benchmark::DoNotOptimize(mode->forces().data());
        benchmark::DoNotOptimize(mode->energy());
    }
}
BENCHMARK(BM_Ch4hStep);

}  // namespace
