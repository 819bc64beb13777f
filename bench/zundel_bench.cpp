// Cost of the Zundel surfaces: one energy, one dipole, and one whole step of mode zundel (the
// energy, the dipole and 42 more energies for the central-difference forces).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "../tests/pes/zundel/zundel_test_support.hpp"
#include "../tests/step_fixture.hpp"
#include "pes/zundel/zundel.hpp"

namespace {

// Random coefficients, written to a scratch working directory; loaded while it exists.
template <typename Load>
void with_coefficient_files(Load&& load) {
    zundel_test::ScratchDirectory dir;
    // The fixed seed gives every run the same coefficients, so timings compare across runs.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    zundel_test::Coefficients energy(energy_coefficient_count), dipole(dipole_coefficient_count);
    for (zundel_test::Coefficients* c : {&energy, &dipole}) {
        // Only the weights vary, each within ±1e-3; every centre and width is the same constant.
        for (double& w : c->weights) w = 1e-3 * u(rng);
        c->centre.fill(0.25);
        c->width.fill(0.15);
    }
    zundel_test::write_file(zundel_energy_file, zundel_test::file_text(energy));
    zundel_test::write_file(zundel_dipole_file, zundel_test::file_text(dipole));
    // load runs before dir is destroyed, so the files it reads still exist.
    load();
}

// Both coefficient sets are loaded here, outside the timed loops, so only evaluation is measured.
std::unique_ptr<zundel::Surfaces> loaded_surfaces() {
    auto surfaces = std::make_unique<zundel::Surfaces>();
    with_coefficient_files([&] {
        surfaces->prezundelpot();
        surfaces->prezundeldip();
    });
    return surfaces;
}

void BM_ZundelEnergy(benchmark::State& state) {
    const auto surfaces = loaded_surfaces();
    const auto x = zundel_test::geometry();
    double e = 0;
    for (auto _ : state) {
        // The view reads x as 7 atoms stored column by column: all x, then all y, then all z.
        surfaces->zundelpot(e, ConstAtomArray(x.data(), 7));
        // Marking the result as used keeps the call from being removed as dead code.
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_ZundelEnergy)->Unit(benchmark::kMicrosecond);

void BM_ZundelDipole(benchmark::State& state) {
    const auto surfaces = loaded_surfaces();
    const auto x = zundel_test::geometry();
    Vec3 d{};
    for (auto _ : state) {
        surfaces->zundeldip(d, ConstAtomArray(x.data(), 7));
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_ZundelDipole)->Unit(benchmark::kMicrosecond);

void BM_ZundelStep(benchmark::State& state) {
    std::unique_ptr<steptest::ModelStep> mode;
    // The step for mode zundel is built inside the callback, while its coefficient files exist.
    with_coefficient_files([&] { mode = std::make_unique<steptest::ModelStep>("zundel"); });
    const auto x = zundel_test::geometry();
    // The inverse is computed once here, so the timed step excludes it.
    const Mat3 cell = steptest::diagonal(20.0, 20.0, 20.0), inverse = steptest::inverse(cell);
    for (auto _ : state) {
        mode->compute(cell, inverse, x);
        benchmark::DoNotOptimize(mode->forces().data());
    }
}
// Reported in milliseconds because a step does dozens of surface evaluations.
BENCHMARK(BM_ZundelStep)->Unit(benchmark::kMillisecond);

}  // namespace
