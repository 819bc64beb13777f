// One step of a model as the driver computes it, for the model tests and benchmarks: the model
// built by the table of modes from its keyword and -o values, a cell, positions in the driver's
// storage order (atom index fastest), the pair list where the mode keeps one (brought up to date
// from step to step as the driver's upkeep does), the results cleared, and the model's compute.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "driver_fixture.hpp"
#include "driver_state.hpp"
#include "evaluate.hpp"

namespace steptest {

// The inverse of a 3 x 3 matrix, as a server computes the one it sends with a cell.
inline Mat3 inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            r[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
        }
    return r;
}

inline Mat3 diagonal(double a, double b, double c) { return Mat3{{{a, 0, 0}, {0, b, 0}, {0, 0, c}}}; }

// Positions given atom by atom, in the driver's storage order.
inline std::vector<double> storage_of(const std::vector<Vec3>& rows) {
    const std::size_t nat = rows.size();
    std::vector<double> out(3 * nat);
    for (std::size_t i = 0; i < nat; ++i)
        for (std::size_t k = 0; k < 3; ++k) out[i + k * nat] = rows[i][k];
    return out;
}

class ModelStep {
public:
    // The mode `keyword` with the -o list `parameters` (none: the mode's defaults), set up as the
    // driver sets it up at start-up.
    explicit ModelStep(std::string_view keyword, std::string_view parameters = "") {
        std::vector<std::string_view> args{"-m", keyword};
        if (!parameters.empty()) args.insert(args.end(), {"-o", parameters});
        state_.settings = read_command_line(args);
        setup_mode(state_);
    }

    // One step at these positions (storage order) in this cell with the given inverse. The first
    // step fixes the atom count as the first POSDATA does, with its refusals.
    ModelStep& compute(const Mat3& cell, const Mat3& cell_inverse, std::span<const double> storage) {
        if (state_.nat < 0) accept_first_count(state_, static_cast<std::int32_t>(storage.size() / 3));
        state_.cell = cell;
        state_.cell_inverse = cell_inverse;
        state_.atoms_store.assign(storage.begin(), storage.end());
        compute_step(state_);
        return *this;
    }
    ModelStep& compute(const Mat3& cell, std::span<const double> storage) {
        return compute(cell, inverse(cell), storage);
    }
    ModelStep& compute(const Mat3& cell, const std::vector<Vec3>& atoms) { return compute(cell, storage_of(atoms)); }

    double energy() const { return state_.energy; }
    const Mat3& virial() const { return state_.virial; }
    const ExtraValues& extra() const { return state_.extra; }
    // Forces in storage order, and the force on atom i along axis k.
    std::span<const double> forces() const { return state_.forces_store; }
    double force(std::int64_t i, int k) const {
        return state_.forces_store[static_cast<std::size_t>(i + k * state_.nat)];
    }

    DriverState& state() { return state_; }
    Model& model() { return *state_.model; }

private:
    DriverState state_;
};

}  // namespace steptest
