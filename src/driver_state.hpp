// Everything the driver keeps for the whole run: the start-up settings, the protocol state,
// the per-atom arrays it owns and the values that the extra text reports.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "atoms.hpp"
#include "dipole_schedule.hpp"
#include "neighbour_upkeep.hpp"

enum class Mode : std::int32_t {
    none = -1,
    gas = 0,
    lj = 1,
    sg = 2,
    harm = 3,
    morse = 4,
    zundel = 5,
    qtip4pf = 6,
    linear = 7,
    pswater = 8,
    lepsm1 = 9,
    lepsm2 = 10,
    qtip4pf_efield = 11,
    eckart = 20,
    ch4hcbe = 21,
    ljpolymer = 22,
    MB = 23,
    doublewell_1D = 24,
    doublewell = 25,
    water_dip_pol = 26,
    harm3d = 30,
    dummy = 99,
};

inline constexpr int max_parameters = 6;

struct DriverState {
    // Start-up settings.
    std::string host;
    std::int32_t port = 31415;
    std::int32_t inet = 1;
    std::int32_t verbosity = 0;
    Mode mode = Mode::none;
    // The -o values; never shorter than max_parameters, so parameters[0..5] always exist.
    std::vector<double> parameters = std::vector<double>(max_parameters, 0.0);
    std::int32_t parameter_count = 0;

    double sigma = 0, epsilon = 0, cutoff = 0, list_radius = 0;
    std::int32_t n_monomer = 0;
    double k_spring = 0;
    double force_constant = 0;
    Vec3 efield{};
    std::mt19937_64 random{12345};

    // Protocol state.
    std::int32_t isinit = 0;
    std::int32_t hasdata = 0;
    std::int32_t nat = -1;
    Mat3 cell{}, cell_inverse{};
    double energy = 0;
    Mat3 virial{};

    // Per-atom arrays, allocated at the first POSDATA.
    std::vector<double> msgbuffer, atoms_store, datoms_store, forces_store, friction;

    // Values reported in the extra text.
    Vec3 dipole{};
    std::vector<double> dipole_derivative;  // nat x 3, atom index fastest
    Mat3 polarizability{};
    double pair_polarizability = 0;
    std::vector<double> polarizability_derivative;  // nat x 3, atom index fastest

    NeighbourLists lists;
    DipoleSchedule schedule;

    AtomArray atoms() { return {atoms_store.data(), nat}; }
    AtomArray datoms() { return {datoms_store.data(), nat}; }
    AtomArray forces() { return {forces_store.data(), nat}; }
};
