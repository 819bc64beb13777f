// A driver set up in-process from a command line, with positions placed as a POSDATA message
// would leave them, for tests of the per-step evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "driver_state.hpp"
#include "evaluate.hpp"

inline DriverState driver_for(const std::vector<std::string_view>& args) {
    DriverState s;
    s.settings = read_command_line(args);
    setup_mode(s);
    return s;
}

// Fixes the atom count and sizes the per-atom arrays as a first POSDATA message of nat atoms at
// the origin does, with the same refusals (a count the mode cannot evaluate stops).
inline void accept_first_count(DriverState& s, std::int32_t nat) {
    accept_positions(s, nat, [](std::vector<double>& wire, std::size_t length) { wire.assign(length, 0.0); });
}

// Positions in storage order (atom index fastest); the first call fixes the atom count.
inline void place_atoms(DriverState& s, const std::vector<double>& storage) {
    if (s.nat < 0) accept_first_count(s, static_cast<std::int32_t>(storage.size() / 3));
    s.atoms_store = storage;
}
