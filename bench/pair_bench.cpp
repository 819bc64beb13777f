// The Lennard-Jones mode at 4,000 and 32,000 atoms: an fcc lattice at reduced density 0.8442
// (sigma 1, epsilon 1, cut-off 2.5), each coordinate perturbed by up to 0.05. Measures the list
// build, the force evaluation (alone and with the per-step list upkeep; counter time_per_pair
// is the time per listed pair), a molecular-dynamics run with its list rebuilds, the pair
// polarizability, and a whole POSDATA + GETFORCE step of the real driver through its socket.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "neighbour_upkeep.hpp"
#include "pes/distance.hpp"
#include "pes/lj.hpp"
#include "pes/pair_polarizability.hpp"
#include "server_peer.hpp"

namespace {

constexpr double sigma = 1.0, epsilon = 1.0, cutoff = 2.5;
constexpr double list_radius = 1.2000000476837158 * cutoff;

struct Fluid {
    std::int64_t nat = 0;
    Mat3 cell{}, cell_inverse{};
    std::vector<double> atoms;  // atom index fastest
};

// 4 n^3 atoms.
Fluid fcc(int n) {
    const double a = std::cbrt(4.0 / 0.8442);
    const double side = n * a;
    Fluid f;
    f.nat = 4LL * n * n * n;
    f.cell = Mat3{{{side, 0, 0}, {0, side, 0}, {0, 0, side}}};
    f.cell_inverse = Mat3{{{1 / side, 0, 0}, {0, 1 / side, 0}, {0, 0, 1 / side}}};
    f.atoms.resize(static_cast<std::size_t>(3 * f.nat));
    const double basis[4][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> jitter(-0.05, 0.05);
    std::int64_t i = 0;
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            for (int z = 0; z < n; ++z)
                for (const auto& b : basis) {
                    const double r[3] = {(x + b[0]) * a, (y + b[1]) * a, (z + b[2]) * a};
                    for (int k = 0; k < 3; ++k) f.atoms[static_cast<std::size_t>(i + k * f.nat)] = r[k] + jitter(gen);
                    ++i;
                }
    return f;
}

const Fluid& fluid(std::int64_t atoms) {
    static const Fluid small = fcc(10), large = fcc(20);
    return atoms == 4000 ? small : large;
}

struct Lists {
    std::vector<std::int64_t> index;
    std::vector<std::int32_t> neighbours;
};

Lists build(const Fluid& f) {
    Lists l;
    l.index.resize(static_cast<std::size_t>(f.nat));
    nearest_neighbours(list_radius, ConstAtomArray(f.atoms.data(), f.nat), f.cell, f.cell_inverse, l.index,
                       l.neighbours);
    return l;
}

void BM_ListBuild(benchmark::State& state) {
    const Fluid& f = fluid(state.range(0));
    Lists l;
    l.index.resize(static_cast<std::size_t>(f.nat));
    NeighbourWorkspace work;  // kept between builds, as the driver's list upkeep keeps it
    for (auto _ : state) {
        nearest_neighbours(list_radius, ConstAtomArray(f.atoms.data(), f.nat), f.cell, f.cell_inverse, l.index,
                           l.neighbours, work);
        benchmark::DoNotOptimize(l.neighbours.data());
    }
    state.counters["pairs"] = static_cast<double>(l.neighbours.size());
}
BENCHMARK(BM_ListBuild)->Arg(4000)->Arg(32000)->Unit(benchmark::kMillisecond);

void set_pair_counters(benchmark::State& state, const Lists& l) {
    const auto pairs = static_cast<double>(l.neighbours.size());
    state.counters["pairs"] = pairs;
    // Seconds per listed pair (shown with an SI prefix, n for nanoseconds).
    state.counters["time_per_pair"] =
        benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LjGetall(benchmark::State& state) {
    const Fluid& f = fluid(state.range(0));
    const Lists l = build(f);
    std::vector<double> forces(f.atoms.size());
    double energy = 0;
    Mat3 virial{};
    for (auto _ : state) {
        lj_getall(cutoff, sigma, epsilon, ConstAtomArray(f.atoms.data(), f.nat), f.cell, f.cell_inverse, l.index,
                  l.neighbours, energy, AtomArray(forces.data(), f.nat), virial);
        benchmark::DoNotOptimize(energy);
        benchmark::DoNotOptimize(forces.data());
    }
    set_pair_counters(state, l);
}
BENCHMARK(BM_LjGetall)->Arg(4000)->Arg(32000)->Unit(benchmark::kMillisecond);

// The driver's per-step work in mode lj before the polarizability: the upkeep's displacement
// scan (no rebuild: the atoms stay) and the force evaluation.
void BM_LjStepWithUpkeep(benchmark::State& state) {
    const Fluid& f = fluid(state.range(0));
    NeighbourLists lists;
    lists.cutoff = cutoff;
    lists.list_radius = list_radius;
    const ConstAtomArray atoms(f.atoms.data(), f.nat);
    update_neighbour_lists(lists, atoms, f.cell, f.cell_inverse, 0);
    std::vector<double> forces(f.atoms.size());
    double energy = 0;
    Mat3 virial{};
    for (auto _ : state) {
        update_neighbour_lists(lists, atoms, f.cell, f.cell_inverse, 0);
        lj_getall(lists.cutoff, sigma, epsilon, atoms, f.cell, f.cell_inverse, lists.index_list, lists.neighbour_list,
                  energy, AtomArray(forces.data(), f.nat), virial);
        benchmark::DoNotOptimize(energy);
        benchmark::DoNotOptimize(forces.data());
    }
    set_pair_counters(state, Lists{lists.index_list, lists.neighbour_list});
}
BENCHMARK(BM_LjStepWithUpkeep)->Arg(4000)->Arg(32000)->Unit(benchmark::kMillisecond);

// A molecular-dynamics run of the fluid: velocity Verlet with mass 1, time step 0.005 and starting
// velocities at temperature 1.44, so that the atoms move as in a liquid and the upkeep rebuilds
// the lists at their natural rate. Timed per step is the driver's work before the
// polarizability: the list upkeep (with the rebuilds it decides) and the forces; the integration
// is the server's work and is left out. Counters: ns_per_pair_step, the time per listed pair and
// step with the rebuilds spread over the steps; steps_per_rebuild; pairs, the mean list length.
void BM_LjMolecularDynamics(benchmark::State& state) {
    Fluid f = fluid(state.range(0));
    const auto size = f.atoms.size();
    constexpr double dt = 0.005;
    std::mt19937_64 gen(11);
    std::normal_distribution<double> speed(0.0, 1.2);
    std::vector<double> velocities(size);
    for (int k = 0; k < 3; ++k) {
        double mean = 0;
        for (std::int64_t i = 0; i < f.nat; ++i)
            mean += velocities[static_cast<std::size_t>(i + k * f.nat)] = speed(gen);
        mean /= static_cast<double>(f.nat);
        for (std::int64_t i = 0; i < f.nat; ++i) velocities[static_cast<std::size_t>(i + k * f.nat)] -= mean;
    }
    NeighbourLists lists;
    lists.cutoff = cutoff;
    lists.list_radius = list_radius;
    std::vector<double> forces(size);
    double energy = 0;
    Mat3 virial{};
    const ConstAtomArray atoms(f.atoms.data(), f.nat);
    auto driver_step = [&] {
        update_neighbour_lists(lists, atoms, f.cell, f.cell_inverse, 0);
        lj_getall(lists.cutoff, sigma, epsilon, atoms, f.cell, f.cell_inverse, lists.index_list, lists.neighbour_list,
                  energy, AtomArray(forces.data(), f.nat), virial);
    };
    driver_step();
    double seconds = 0, pair_steps = 0;
    std::int64_t steps = 0, rebuilds = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < size; ++k) {
            velocities[k] += 0.5 * dt * forces[k];
            f.atoms[k] += dt * velocities[k];
        }
        const auto begin = std::chrono::steady_clock::now();
        driver_step();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        benchmark::DoNotOptimize(energy);
        for (std::size_t k = 0; k < size; ++k) velocities[k] += 0.5 * dt * forces[k];
        seconds += took.count();
        pair_steps += static_cast<double>(lists.neighbour_list.size());
        ++steps;
        if (lists.last_atoms == f.atoms) ++rebuilds;  // a rebuild stores the current positions
    }
    state.counters["ns_per_pair_step"] = seconds * 1e9 / pair_steps;
    state.counters["steps_per_rebuild"] =
        rebuilds > 0 ? static_cast<double>(steps) / static_cast<double>(rebuilds) : 0.0;
    state.counters["pairs"] = pair_steps / static_cast<double>(steps);
}
BENCHMARK(BM_LjMolecularDynamics)->Arg(4000)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LjMolecularDynamics)->Arg(32000)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PairPolarizability(benchmark::State& state) {
    const Fluid& f = fluid(state.range(0));
    double polarizability = 0;
    std::vector<double> derivative;
    for (auto _ : state) {
        pair_polarizability(ConstAtomArray(f.atoms.data(), f.nat), f.cell, polarizability, derivative);
        benchmark::DoNotOptimize(polarizability);
    }
    const double ordered_pairs = static_cast<double>(f.nat) * static_cast<double>(f.nat - 1);
    state.counters["time_per_ordered_pair"] =
        benchmark::Counter(ordered_pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PairPolarizability)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairPolarizability)->Arg(32000)->Iterations(2)->Unit(benchmark::kMillisecond);

// POSDATA and GETFORCE of the real driver in mode lj, after a first step that allocated the
// arrays and built the lists: upkeep, forces, pair polarizability, extra text and the transfers.
void BM_SocketStep(benchmark::State& state) {
    const Fluid& f = fluid(state.range(0));
    std::vector<double> positions(f.atoms.size());
    for (std::int64_t i = 0; i < f.nat; ++i)
        for (int k = 0; k < 3; ++k)
            positions[static_cast<std::size_t>(3 * i + k)] = f.atoms[static_cast<std::size_t>(i + k * f.nat)];
    std::array<double, 9> cell{}, inverse{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            cell[3 * i + j] = f.cell[i][j];
            inverse[3 * i + j] = f.cell_inverse[i][j];
        }
    ServerPeer peer({"-m", "lj", "-o", "1.0,1.0,2.5"});
    if (!peer.accept()) {
        state.SkipWithError("the driver did not connect");
        return;
    }
    peer.posdata(cell, inverse, positions);
    peer.getforce();
    for (auto _ : state) {
        peer.posdata(cell, inverse, positions);
        const ForceReply reply = peer.getforce();
        benchmark::DoNotOptimize(reply.energy);
    }
    peer.finish();
}
// Wall-clock time: the work happens in the driver's process.
BENCHMARK(BM_SocketStep)->Arg(4000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketStep)->Arg(32000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
