// Schedule of the water dipole and polarizability evaluations (mode water_dip_pol): an
// equilibrium phase with derivatives at a fixed stride, then endless non-equilibrium segments,
// each restarted from step zero, with the dipole and polarizability only. Steps count POSDATA
// messages divided by the number of beads.
#pragma once

#include <cstdint>
#include <span>

#include "pes/model.hpp"
#include "pes/water/h2o_dip_pol.hpp"

struct DipoleSchedule {
    std::int32_t nbeads = 1;
    std::int32_t dipole_freq = 1;
    std::int32_t der_freq = 1;
    std::int32_t nsteps_eq = 1000000;
    std::int32_t nsteps_neq = 1000000;
    std::int32_t neq = 0;
    // POSDATA messages of the current phase or segment; 64 bits, so that a phase of 2^31 steps
    // of many beads cannot overflow it.
    std::int64_t istep = 0;
    std::int32_t der_flag = 0;
};

// What one POSDATA message does.
enum class DipoleStep {
    derivatives,  // evaluate with the dipole derivative
    dipole,       // evaluate without it
    clear,        // report zeros, no evaluation
    restart,      // start a non-equilibrium segment: evaluate without the derivative
};

// Advances the schedule by one message: sets der_flag and says what the message does.
DipoleStep advance_dipole_schedule(DipoleSchedule& schedule);

// Mode water_dip_pol: no energy, forces or virial; the water dipole and polarizability of
// positions that another force provider moves, evaluated as the schedule says.
class ScheduledWaterDipole final : public Model {
public:
    // None, or nbeads, dipole_freq, der_freq, nsteps_eq, nsteps_neq (each cut toward zero to an
    // integer; the first three at least 1). Any other count leaves the defaults.
    explicit ScheduledWaterDipole(std::span<const double> parameters);
    void compute(Step& step) override;

    const DipoleSchedule& schedule() const { return schedule_; }

private:
    DipoleSchedule schedule_;
    H2ODipole model_;
};
