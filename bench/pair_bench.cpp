// The pair modes at 4,000 and 32,000 atoms: an fcc lattice at reduced density 0.8442 (sigma 1,
// epsilon 1, cut-off 2.5, list radius 1.2 cut-offs), each coordinate perturbed by up to 0.05.
// Measures the list build, the Lennard-Jones force evaluation (alone and with the per-step list
// upkeep; counter time_per_pair is the time per listed pair), mode sg's pair sum on the lattice
// scaled to its units, molecular-dynamics runs of mode lj
// and of mode ljpolymer (the whole lattice as one chain) with their list rebuilds, the pair
// polarizability, and a whole POSDATA + GETFORCE step of the real driver through its socket.
// The models are called through a Step made as the driver makes one: results cleared, then
// compute. Mode lj's Lennard-Jones part (LjPairSum) is measured without its pair polarizability,
// which has a benchmark of its own.
//
// Every kernel benchmark runs on the best SIMD target of the CPU and, under the suffixes /AVX2 and
// /SSE4, on those targets (the widest without AVX-512, and the widest without AVX2).
// bench/lammps/lj_fcc.in is the same fluid for a general-purpose MD code (see bench/README.md):
// compare its Pair + Neigh time per step with the ms per step of BM_LjPolymerMolecularDynamics
// and BM_LjMolecularDynamics.
#include <benchmark/benchmark.h>

#include <hwy/targets.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "neighbour_upkeep.hpp"
#include "pes/model.hpp"
#include "pes/pair/lj.hpp"
#include "pes/pair/ljpolymer.hpp"
#include "pes/pair/neighbour_list.hpp"
#include "pes/pair/pair_polarizability.hpp"
#include "pes/pair/sg.hpp"
#include "server_peer.hpp"

namespace {

constexpr double sigma = 1.0, epsilon = 1.0, cutoff = 2.5;
constexpr double list_radius = 1.2000000476837158 * cutoff;
constexpr LjParameters lj{.sigma = sigma, .epsilon = epsilon};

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

// Mode sg's fluid: the Lennard-Jones one scaled by sg_scale (bohr per sigma) with the cut-off
// scaled alike, so that each atom has the same partners as in lj.
constexpr double sg_scale = 5.6;
const Fluid& sg_fluid(std::int64_t atoms) {
    const auto scaled = [](const Fluid& f) {
        Fluid s = f;
        for (double& x : s.atoms) x *= sg_scale;
        for (int a = 0; a < 3; ++a) {
            s.cell[a][a] *= sg_scale;
            s.cell_inverse[a][a] = 1 / s.cell[a][a];
        }
        return s;
    };
    static const Fluid small = scaled(fluid(4000)), large = scaled(fluid(32000));
    return atoms == 4000 ? small : large;
}

// The SIMD target a benchmark runs on: 0 for the best the CPU offers.
class TargetScope {
public:
    explicit TargetScope(std::int64_t target) {
        if (target != 0) hwy::SetSupportedTargetsForTest(target);
    }
    ~TargetScope() { hwy::SetSupportedTargetsForTest(0); }
    TargetScope(const TargetScope&) = delete;
    TargetScope& operator=(const TargetScope&) = delete;
};

// Where a pair model's step goes, and the lists the driver keeps for it.
struct PairStep {
    NeighbourLists lists;
    std::vector<double> forces;
    double energy = 0;
    Mat3 virial{};
    ExtraValues extra;

    // The lists of the driver at start-up for this list radius (no list built yet).
    PairStep(std::int64_t nat, double first_radius, double pair_cutoff = cutoff)
        : forces(static_cast<std::size_t>(3 * nat)) {
        lists.cutoff = pair_cutoff;
        lists.list_radius = first_radius;
    }

    // A step of the driver: the list upkeep, the results cleared, then add(step).
    template <typename Add>
    void step(const Fluid& f, Add&& add) {
        const ConstAtomArray atoms(f.atoms.data(), f.nat);
        update_neighbour_lists(lists, atoms, f.cell, f.cell_inverse, 0);
        const PairList pairs{lists.index_list, lists.neighbour_list, lists.cutoff};
        Step s{f.cell, f.cell_inverse, atoms, &pairs, energy, AtomArray(forces.data(), f.nat), virial, extra};
        clear_results(s);
        add(s);
    }
};

// Mode ljpolymer with the whole lattice as one chain, built from its -o values.
LennardJonesPolymer one_chain(const Fluid& f) {
    const double parameters[] = {static_cast<double>(f.nat), sigma, epsilon, cutoff};
    return LennardJonesPolymer(parameters);
}

void set_pair_counters(benchmark::State& state, std::size_t listed) {
    const auto pairs = static_cast<double>(listed);
    state.counters["pairs"] = pairs;
    // Seconds per listed pair (shown with an SI prefix, n for nanoseconds).
    state.counters["time_per_pair"] =
        benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void list_build(benchmark::State& state, std::int64_t nat) {
    const Fluid& f = fluid(nat);
    std::vector<std::int64_t> index(static_cast<std::size_t>(f.nat));
    std::vector<std::int32_t> neighbours;
    NeighbourWorkspace work;  // kept between builds, as the driver's list upkeep keeps it
    for (auto _ : state) {
        nearest_neighbours(list_radius, ConstAtomArray(f.atoms.data(), f.nat), f.cell, f.cell_inverse, index,
                           neighbours, work);
        benchmark::DoNotOptimize(neighbours.data());
    }
    state.counters["pairs"] = static_cast<double>(neighbours.size());
}

// A pair sum add(step) over lists already built: the upkeep finds nothing to rebuild, and the
// step is the clearing of the results and the pair sum.
template <typename Add>
void listed_pair_sum(benchmark::State& state, const Fluid& f, double scale, Add&& add) {
    PairStep driver(f.nat, scale * list_radius, scale * cutoff);
    const ConstAtomArray atoms(f.atoms.data(), f.nat);
    update_neighbour_lists(driver.lists, atoms, f.cell, f.cell_inverse, 0);
    const PairList list{driver.lists.index_list, driver.lists.neighbour_list, driver.lists.cutoff};
    Step s{f.cell,        f.cell_inverse, atoms, &list, driver.energy, AtomArray(driver.forces.data(), f.nat),
           driver.virial, driver.extra};
    for (auto _ : state) {
        clear_results(s);
        add(s);
        benchmark::DoNotOptimize(driver.energy);
        benchmark::DoNotOptimize(driver.forces.data());
    }
    set_pair_counters(state, driver.lists.neighbour_list.size());
}

// The Lennard-Jones pairs and tail of mode lj.
void lj_pair_sum(benchmark::State& state, std::int64_t nat) {
    LjPairSum pairs(lj);
    listed_pair_sum(state, fluid(nat), 1.0, [&](Step& s) { pairs.add(s); });
}

// The pairs and tail of mode sg.
void sg_pair_sum(benchmark::State& state, std::int64_t nat) {
    SilveraGoldman model;
    listed_pair_sum(state, sg_fluid(nat), sg_scale, [&](Step& s) { model.compute(s); });
}

// The driver's per-step work in mode ljpolymer: the upkeep's displacement scan (no rebuild: the
// atoms stay), the bonds and the Lennard-Jones pairs.
void ljpolymer_step(benchmark::State& state, std::int64_t nat) {
    const Fluid& f = fluid(nat);
    PairStep driver(f.nat, list_radius);
    LennardJonesPolymer model = one_chain(f);
    const auto compute = [&](Step& s) { model.compute(s); };
    driver.step(f, compute);
    for (auto _ : state) {
        driver.step(f, compute);
        benchmark::DoNotOptimize(driver.energy);
        benchmark::DoNotOptimize(driver.forces.data());
    }
    set_pair_counters(state, driver.lists.neighbour_list.size());
}

// A molecular-dynamics run of the fluid: velocity Verlet with mass 1, time step 0.005 and starting
// velocities at temperature 1.44, so that the atoms move as in a liquid and the upkeep rebuilds
// the lists at their natural rate. Timed per step is the driver's work: the list upkeep (with the
// rebuilds it decides) and the forces of the mode; the integration is the server's work and is
// left out. Counters: ns_per_pair_step, the time per listed pair and step with the rebuilds
// spread over the steps; steps_per_rebuild; pairs, the mean list length. With a barostat, each
// step also scales every side of the cell by its own factor 1 + 1e-4 g (g a standard normal
// number), the positions with it, as a flexible-cell barostat does.
void molecular_dynamics(benchmark::State& state, std::int64_t nat, bool polymer, bool barostat = false) {
    Fluid f = fluid(nat);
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
    PairStep driver(f.nat, polymer ? 1.2 * cutoff : list_radius);  // the start-up radii of the two modes
    LennardJonesPolymer chain = one_chain(f);
    LjPairSum pairs(lj);
    auto driver_step = [&] {
        if (polymer)
            driver.step(f, [&](Step& s) { chain.compute(s); });
        else
            driver.step(f, [&](Step& s) { pairs.add(s); });
    };
    const std::vector<double>& forces = driver.forces;
    const NeighbourLists& lists = driver.lists;
    driver_step();
    double seconds = 0, pair_steps = 0;
    std::int64_t steps = 0, rebuilds = 0;
    std::mt19937_64 cell_gen(7);
    std::normal_distribution<double> strain(0.0, 1e-4);
    for (auto _ : state) {
        for (std::size_t k = 0; k < size; ++k) {
            velocities[k] += 0.5 * dt * forces[k];
            f.atoms[k] += dt * velocities[k];
        }
        if (barostat) {
            for (std::size_t a = 0; a < 3; ++a) {
                const double factor = 1.0 + strain(cell_gen);
                f.cell[a][a] *= factor;
                f.cell_inverse[a][a] = 1.0 / f.cell[a][a];
                for (std::int64_t i = 0; i < f.nat; ++i)
                    f.atoms[static_cast<std::size_t>(i + static_cast<std::int64_t>(a) * f.nat)] *= factor;
            }
        }
        const auto begin = std::chrono::steady_clock::now();
        driver_step();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        benchmark::DoNotOptimize(driver.energy);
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
    state.counters["rebuilds"] = static_cast<double>(rebuilds);
}

void polarizability(benchmark::State& state, std::int64_t nat) {
    const Fluid& f = fluid(nat);
    double value = 0;
    std::vector<double> derivative(f.atoms.size());
    PairPolarizability model;
    for (auto _ : state) {
        value = 0;
        std::fill(derivative.begin(), derivative.end(), 0.0);
        model.add(ConstAtomArray(f.atoms.data(), f.nat), f.cell, value, derivative);
        benchmark::DoNotOptimize(value);
    }
    const double ordered_pairs = static_cast<double>(f.nat) * static_cast<double>(f.nat - 1);
    state.counters["time_per_ordered_pair"] =
        benchmark::Counter(ordered_pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Registers name/nat on the best target, and name/nat/AVX2 and name/nat/SSE4 on those targets
// where the CPU has them and they are not its best.
void on_targets(const std::string& name, std::int64_t nat,
                const std::function<void(benchmark::State&, std::int64_t)>& run,
                const std::function<void(benchmark::internal::Benchmark*)>& settings) {
    const std::string base = name + "/" + std::to_string(nat);
    settings(benchmark::RegisterBenchmark(base.c_str(), [=](benchmark::State& s) {
        TargetScope scope(0);
        run(s, nat);
    }));
    const std::int64_t supported = hwy::SupportedTargets();
    const std::int64_t best = supported & -supported;  // the lowest bit is the best target
    for (const auto& [bit, suffix] :
         {std::pair{std::int64_t{HWY_AVX2}, "/AVX2"}, std::pair{std::int64_t{HWY_SSE4}, "/SSE4"}}) {
        const std::int64_t target = bit;
        if ((supported & target) != 0 && target != best)
            settings(benchmark::RegisterBenchmark((base + suffix).c_str(), [=](benchmark::State& s) {
                TargetScope scope(target);
                run(s, nat);
            }));
    }
}

const bool registered = [] {
    auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); };
    for (std::int64_t nat : {4000, 32000}) {
        on_targets("BM_ListBuild", nat, list_build, ms);
        on_targets("BM_LjGetall", nat, lj_pair_sum, ms);
        on_targets("BM_SgGetall", nat, sg_pair_sum, ms);
        on_targets("BM_LjPolymerStepWithUpkeep", nat, ljpolymer_step, ms);
        const int steps = nat == 4000 ? 400 : 100;
        auto md = [=](benchmark::internal::Benchmark* b) {
            b->Iterations(steps)->UseManualTime()->Unit(benchmark::kMillisecond);
        };
        on_targets(
            "BM_LjMolecularDynamics", nat, [](benchmark::State& s, std::int64_t n) { molecular_dynamics(s, n, false); },
            md);
        on_targets(
            "BM_LjPolymerMolecularDynamics", nat,
            [](benchmark::State& s, std::int64_t n) { molecular_dynamics(s, n, true); }, md);
        on_targets(
            "BM_LjBarostatMolecularDynamics", nat,
            [](benchmark::State& s, std::int64_t n) { molecular_dynamics(s, n, false, true); }, md);
        on_targets("BM_PairPolarizability", nat, polarizability, [=](benchmark::internal::Benchmark* b) {
            b->Unit(benchmark::kMillisecond);
            if (nat == 32000) b->Iterations(2);
        });
    }
    return true;
}();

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
