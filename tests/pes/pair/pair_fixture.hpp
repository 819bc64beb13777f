// Small periodic systems for the pair-model and neighbour-list tests, the pair modes' step on
// them through the step fixture, and the Step that the plain reference loops walk.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "atoms.hpp"
#include "pes/model.hpp"
#include "runtime/record.hpp"
#include "step_fixture.hpp"

namespace pairtest {

using steptest::diagonal;
using steptest::inverse;

struct System {
    Mat3 cell;
    std::vector<Vec3> atoms;  // atom by atom
};

inline std::vector<double> store_of(const std::vector<Vec3>& rows) { return steptest::storage_of(rows); }

// A step's results, forces atom by atom; the pair polarizability where mode lj gives it.
struct Result {
    double energy = 0;
    std::vector<Vec3> forces;
    Mat3 virial{};
    double polarizability = 0;
    std::vector<double> polarizability_derivative;  // nat x 3, atom index fastest
    bool operator==(const Result&) const = default;
};

inline Result result_of(double energy, std::span<const double> forces, const Mat3& virial, const ExtraValues& extra) {
    Result r{energy, std::vector<Vec3>(forces.size() / 3), virial, extra.pair_polarizability,
             extra.polarizability_derivative};
    const std::size_t nat = r.forces.size();
    for (std::size_t i = 0; i < nat; ++i)
        for (std::size_t k = 0; k < 3; ++k) r.forces[i][k] = forces[i + k * nat];
    return r;
}

inline Result result_of(const steptest::ModelStep& m) {
    return result_of(m.energy(), m.forces(), m.virial(), m.extra());
}

// Energy, forces and virial of `fast` against `plain` to the rounding of sums taken in another
// order: each value within 1e-12 of the largest magnitude of its kind in `plain` (the energy, a
// force component, a virial element), or of `unit` where that is larger: forces that nearly cancel
// (an atom at a minimum) keep the rounding of the terms they cancel.
inline void expect_near_results(const Result& fast, const Result& plain, double unit) {
    double force_scale = unit, virial_scale = unit;
    for (const Vec3& f : plain.forces)
        for (const double c : f) force_scale = std::max(force_scale, std::fabs(c));
    for (const auto& row : plain.virial)
        for (const double w : row) virial_scale = std::max(virial_scale, std::fabs(w));
    EXPECT_NEAR(fast.energy, plain.energy, 1e-12 * std::max(unit, std::fabs(plain.energy)));
    ASSERT_EQ(fast.forces.size(), plain.forces.size());
    for (std::size_t i = 0; i < plain.forces.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(fast.forces[i][k], plain.forces[i][k], 1e-12 * force_scale) << i << " " << k;
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b)
            EXPECT_NEAR(fast.virial[a][b], plain.virial[a][b], 1e-12 * virial_scale) << a << " " << b;
}

// A -o list that reads back as exactly these values.
inline std::string parameters(std::initializer_list<double> values) {
    std::string out;
    for (double v : values) out += (out.empty() ? "" : ",") + rt::g17(v);
    return out;
}

// The first step of the mode on this system, as the driver computes it: the cut-off is the one
// given, the lists are built at the mode's first list radius.
inline Result first_step(std::string_view keyword, std::string_view parameters, const System& s) {
    steptest::ModelStep m(keyword, parameters);
    m.compute(s.cell, s.atoms);
    return result_of(m);
}

// A Step made as the driver makes one, over the complete half list (every pair i < j, in order,
// so that the pairs inside the cut-off come in the order of any list built for them), with the
// results cleared: what the plain reference loops and the tail corrections are given. The
// inverse cell is the one a server sends with the cell (by default steptest::inverse).
class ReferenceStep {
public:
    ReferenceStep(const System& s, double cutoff) : ReferenceStep(s, inverse(s.cell), cutoff) {}
    ReferenceStep(const System& s, const Mat3& cell_inverse, double cutoff)
        : cell_(s.cell),
          cell_inverse_(cell_inverse),
          atoms_(store_of(s.atoms)),
          forces_(atoms_.size()),
          index_(s.atoms.size()),
          step_{cell_,   cell_inverse_, ConstAtomArray(atoms_.data(), std::ssize(s.atoms)),
                &pairs_, energy_,       AtomArray(forces_.data(), std::ssize(s.atoms)),
                virial_, extra_} {
        for (std::size_t i = 0; i < index_.size(); ++i) {
            for (std::size_t j = i + 1; j < index_.size(); ++j) neighbours_.push_back(static_cast<std::int32_t>(j));
            index_[i] = std::ssize(neighbours_);
        }
        pairs_ = {index_, neighbours_, cutoff};
        extra_.polarizability_derivative.resize(atoms_.size());
        clear_results(step_);
    }
    ReferenceStep(const ReferenceStep&) = delete;
    ReferenceStep& operator=(const ReferenceStep&) = delete;

    Step& step() { return step_; }
    Result result() const { return result_of(energy_, forces_, virial_, extra_); }

private:
    Mat3 cell_, cell_inverse_;
    std::vector<double> atoms_, forces_;
    std::vector<std::int64_t> index_;
    std::vector<std::int32_t> neighbours_;
    PairList pairs_;
    double energy_ = 0;
    Mat3 virial_{};
    ExtraValues extra_;
    Step step_;
};

// The tail corrections in their textbook forms, for n particles in the volume V with the
// cut-off rc: the energy and the term of every diagonal element of the virial.
struct Tail {
    double energy = 0, virial = 0;
};

// Lennard-Jones: with t = (sigma/rc)^3 and c = (8 pi / 3) (N^2 / V) eps sigma^3 t, the energy
// c (t^2/3 - 1) and the diagonal virial c (4 t^2 / 3 - 2).
inline Tail lj_tail(double rc, double sigma, double epsilon, double n, double volume) {
    const double t = std::pow(sigma / rc, 3);
    const double c = 8.0 * std::numbers::pi / 3.0 * n * n / volume * epsilon * std::pow(sigma, 3) * t;
    return {c * (t * t / 3.0 - 1.0), c * (4.0 * t * t / 3.0 - 2.0)};
}

// Silvera-Goldman: the dispersion -Cn / r^n integrated from rc outward over a uniform fluid,
// 2 pi N^2 / V times the integral of -Cn / r^n r^2 dr, -Cn / ((n - 3) rc^(n-3)); the virial term
// adds a third of 2 pi N^2 / V times -Cn / rc^(n-3) to it.
inline Tail sg_tail(double rc, double n, double volume) {
    const double density_factor = 2.0 * std::numbers::pi * n * n / volume;
    const double integral = -12.14 / (3 * std::pow(rc, 3)) - 215.2 / (5 * std::pow(rc, 5)) +
                            143.1 / (6 * std::pow(rc, 6)) - 4813.9 / (7 * std::pow(rc, 7));
    const double energy = density_factor * integral;
    return {energy, density_factor / 3.0 *
                            (-12.14 / std::pow(rc, 3) - 215.2 / std::pow(rc, 5) + 143.1 / std::pow(rc, 6) -
                             4813.9 / std::pow(rc, 7)) +
                        energy};
}

// n x n x n simple cubic lattice of spacing a in a cubic cell, each atom displaced at random by up
// to jitter along each axis, then the whole set shifted by offset (so atoms sit outside the cell).
inline System jittered_lattice(int n, double a, double jitter, double offset, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-jitter, jitter);
    System s{diagonal(n * a, n * a, n * a), {}};
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            for (int z = 0; z < n; ++z)
                s.atoms.push_back({x * a + u(gen) + offset, y * a + u(gen), z * a + u(gen) - offset});
    return s;
}

// The same lattice with a skewed cell: each atom's fractional coordinates kept, the cell sheared.
inline System sheared(const System& s, double xy, double xz, double yz) {
    System out = s;
    Mat3 shear{{{1, xy, xz}, {0, 1, yz}, {0, 0, 1}}};
    const Mat3 inv = inverse(s.cell);
    for (auto& r : out.atoms) {
        Vec3 f{};
        for (int a = 0; a < 3; ++a) f[a] = inv[a][0] * r[0] + inv[a][1] * r[1] + inv[a][2] * r[2];
        Vec3 c{};
        Mat3 cell{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                cell[i][j] = shear[i][0] * s.cell[0][j] + shear[i][1] * s.cell[1][j] + shear[i][2] * s.cell[2][j];
        for (int a = 0; a < 3; ++a) c[a] = cell[a][0] * f[0] + cell[a][1] * f[1] + cell[a][2] * f[2];
        r = c;
        out.cell = cell;
    }
    return out;
}

// Positions and cell deformed by (I + e E_ab): coordinate a gains e times coordinate b.
inline System strained(const System& s, int a, int b, double e) {
    System out = s;
    for (auto& r : out.atoms) r[a] += e * r[b];
    for (int j = 0; j < 3; ++j) out.cell[a][j] += e * s.cell[b][j];
    return out;
}

}  // namespace pairtest
