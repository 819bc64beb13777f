// One q-TIP4P/F force call on liquid water in a cubic box (216 and 1,000 molecules).
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/pes/water_box.hpp"
#include "pes/qtip4pf.hpp"

namespace {

void qtip4pf_liquid(benchmark::State& state) {
    const int per_side = static_cast<int>(state.range(0));
    const std::int64_t molecules = static_cast<std::int64_t>(per_side) * per_side * per_side;
    const double side = liquid_box_side(molecules);
    WaterBox w = water_grid(per_side, {side, side, side}, 2026);
    std::vector<double> forces(w.positions.size());
    double energy = 0.0;
    Mat3 virial{};
    for (auto _ : state) {
        qtip4pf(w.box, w.atoms(), AtomArray(forces.data(), w.nat), energy, virial);
        benchmark::DoNotOptimize(energy);
        benchmark::DoNotOptimize(forces.data());
    }
    state.counters["molecules"] = static_cast<double>(molecules);
}

}  // namespace

BENCHMARK(qtip4pf_liquid)->Arg(6)->Arg(10)->Unit(benchmark::kMillisecond);
