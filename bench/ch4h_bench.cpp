// The CH4 + H surface: one energy evaluation (with its analytic gradient), and one whole step of
// mode ch4hcbe (the energy and 36 displaced energies for the central-difference forces).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "pes/ch4h.hpp"

namespace {

// The mode's model, built once. Its set-up prints the banner; that goes to /dev/null here so
// that the figures stay readable.
Ch4hSurface& set_up_once() {
    static Ch4hSurface* surface = [] {
        std::fflush(stdout);
        const int saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (saved >= 0 && null >= 0) dup2(null, 1);
        auto* built = new Ch4hSurface();
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
        if (null >= 0) close(null);
        return built;
    }();
    return *surface;
}

// A distorted CH4 with the free hydrogen nearby, bohr, atom index fastest (H, C, H, H, H, Hb).
const std::vector<double> positions = {
    -0.91, 0.04,  0.11, 1.91,  -1.04, 1.32,   // x
    -1.80, -0.06, 0.15, -0.04, 1.64,  3.97,   // y
    -0.72, 0.02,  2.13, -0.78, -0.62, -4.54,  // z
};

void BM_Ch4hEnergy(benchmark::State& state) {
    set_up_once();
    std::vector<double> x = positions;
    double energy = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x.data());
        ch4hpot_inter(ConstAtomArray(x.data(), 6), energy);
        benchmark::DoNotOptimize(energy);
    }
}
BENCHMARK(BM_Ch4hEnergy);

void BM_Ch4hStep(benchmark::State& state) {
    Ch4hSurface& surface = set_up_once();
    const Mat3 cell{};
    std::vector<double> forces(18, 0.0);
    double energy = 0;
    Mat3 virial{};
    ExtraValues extra;
    Step step{cell,   cell, ConstAtomArray(positions.data(), 6), nullptr, energy, AtomArray(forces.data(), 6),
              virial, extra};
    for (auto _ : state) {
        surface.compute(step);
        benchmark::DoNotOptimize(forces.data());
        benchmark::DoNotOptimize(energy);
    }
}
BENCHMARK(BM_Ch4hStep);

}  // namespace
