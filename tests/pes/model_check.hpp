// Helpers for the model tests: positions written atom by atom, stored the driver's way
// (atom index fastest), and one evaluation of a model into fresh arrays.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "atoms.hpp"

namespace model_check {

inline std::vector<double> storage(const std::vector<Vec3>& atoms) {
    const auto n = static_cast<std::int64_t>(atoms.size());
    std::vector<double> out(static_cast<std::size_t>(3 * n));
    for (std::int64_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            out[static_cast<std::size_t>(i + c * n)] = atoms[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)];
    return out;
}

using SurfaceCall = std::function<void(ConstAtomArray, double&, AtomArray)>;

struct Result {
    double energy = 0;
    std::vector<double> forces;  // driver storage order
};

// Forces start as 99 so that a value the model forgets to write shows.
inline Result run(const SurfaceCall& model, const std::vector<double>& r) {
    const auto n = static_cast<std::int64_t>(r.size() / 3);
    Result out;
    out.forces.assign(r.size(), 99.0);
    model(ConstAtomArray(r.data(), n), out.energy, AtomArray(out.forces.data(), n));
    return out;
}

// The model's energy with storage value k moved by shift.
inline double energy_at(const SurfaceCall& model, std::vector<double> r, std::size_t k, double shift) {
    r[k] += shift;
    return run(model, r).energy;
}

// Every force equals minus the central difference of the model's own energy (step h), within
// tol relative to the force's size.
inline void expect_forces_match_energy(const SurfaceCall& model, const std::vector<double>& r, double tol = 1e-7,
                                       double h = 1e-5) {
    const Result res = run(model, r);
    ASSERT_TRUE(std::isfinite(res.energy));
    for (std::size_t k = 0; k < r.size(); ++k) {
        const double slope = (energy_at(model, r, k, h) - energy_at(model, r, k, -h)) / (2 * h);
        EXPECT_NEAR(res.forces[k], -slope, tol * (1 + std::abs(slope))) << "storage value " << k;
    }
}

}  // namespace model_check
