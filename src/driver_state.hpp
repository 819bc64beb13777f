// What the driver keeps for the whole run: the start-up settings, the mode and its model, the
// protocol state, the cell and positions of the last POSDATA, and the results of the last step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "atoms.hpp"
#include "modes.hpp"
#include "neighbour_upkeep.hpp"
#include "pes/model.hpp"

// The command line.
struct Settings {
    std::string host = "localhost";
    std::int32_t port = 31415;
    bool inet = true;  // TCP; false: the UNIX-domain socket "/tmp/qev_" + host
    std::int32_t verbosity = 0;
    const ModeRow* mode = nullptr;
    std::vector<double> parameters;  // the -o values, as many as given
};

struct DriverState {
    Settings settings;
    std::unique_ptr<Model> model;

    // Protocol state.
    bool isinit = false;
    bool hasdata = false;
    std::int32_t nat = -1;  // fixed by the first POSDATA
    Mat3 cell{}, cell_inverse{};

    // Per-atom arrays, allocated at the first POSDATA: the wire image of positions and forces
    // (atom by atom), and positions and forces in storage order (atom index fastest).
    std::vector<double> msgbuffer, atoms_store, forces_store;

    // Results of the last step.
    double energy = 0;
    Mat3 virial{};
    ExtraValues extra;

    NeighbourLists lists;  // pair modes only

    const ModeRow& mode() const { return *settings.mode; }
    AtomArray atoms() { return {atoms_store.data(), nat}; }
    AtomArray forces() { return {forces_store.data(), nat}; }
};
