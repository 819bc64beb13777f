// Schedule of the water dipole and polarizability evaluations (mode water_dip_pol).
#pragma once

#include <cstdint>

struct DipoleSchedule {
    std::int32_t nbeads = 1;
    std::int32_t dipole_freq = 1;
    std::int32_t der_freq = 1;
    std::int32_t nsteps_eq = 1000000;
    std::int32_t nsteps_neq = 1000000;
    std::int32_t neq = 0;
    std::int32_t istep = 0;
    std::int32_t der_flag = 0;
};
