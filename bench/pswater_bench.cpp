// One Partridge-Schwenke step's surface work: the energy with its gradient, then the charges.
#include <benchmark/benchmark.h>

#include <array>

#include "pes/water/pswater.hpp"

namespace {

void BM_PswaterEnergyAndCharges(benchmark::State& state) {
    // A slightly distorted molecule, Å, atom index fastest (all x, then y, then z).
    std::array<double, 9> x = {0.0, 0.97, -0.25, 0.0, 0.08, 0.92, 0.0, 0.05, 0.21};
    std::array<double, 9> gradient{};
    Vec3 charges{};
    ChargeDerivatives derivatives{};
    double energy = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x);
        pot_tovk(ConstAtomArray(x.data(), 3), AtomArray(gradient.data(), 3), energy);
        dms_tovk(ConstAtomArray(x.data(), 3), charges, derivatives);
        benchmark::DoNotOptimize(energy);
        benchmark::DoNotOptimize(gradient);
        benchmark::DoNotOptimize(charges);
        benchmark::DoNotOptimize(derivatives);
    }
}
BENCHMARK(BM_PswaterEnergyAndCharges);

}  // namespace
