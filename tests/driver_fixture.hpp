// A driver set up in-process from a command line, with positions placed as a POSDATA message
// would leave them, for tests of the per-step evaluation.
#pragma once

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

// Positions in storage order (atom index fastest); the per-atom arrays are allocated on first use.
inline void place_atoms(DriverState& s, const std::vector<double>& storage) {
    if (s.nat < 0) {
        s.nat = static_cast<std::int32_t>(storage.size() / 3);
        allocate_atom_arrays(s);
    }
    s.atoms_store = storage;
}
