// The CH4 + H surface: one energy evaluation (with its analytic gradient), and one whole step of
// mode ch4hcbe (the energy and 36 displaced energies for the central-difference forces).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "driver_state.hpp"
#include "evaluate.hpp"
#include "pes/ch4h.hpp"

namespace {

// The set-up prints the banner; it goes to /dev/null here so that the figures stay readable.
void set_up_once() {
    static const bool done = [] {
        std::fflush(stdout);
        const int saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (saved >= 0 && null >= 0) dup2(null, 1);
        prepot();
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
        if (null >= 0) close(null);
        return true;
    }();
    (void)done;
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
    set_up_once();
    DriverState s;
    s.mode = Mode::ch4hcbe;
    s.nat = 6;
    s.atoms_store = positions;
    s.datoms_store.assign(18, 0.0);
    s.forces_store.assign(18, 0.0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.atoms_store.data());
        evaluate_step(s);
        benchmark::DoNotOptimize(s.forces_store.data());
        benchmark::DoNotOptimize(s.energy);
    }
}
BENCHMARK(BM_Ch4hStep);

}  // namespace
