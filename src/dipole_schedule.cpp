#include "dipole_schedule.hpp"

#include <algorithm>

#include "driver_state.hpp"
#include "pes/h2o_dip_pol.hpp"
#include "runtime/alloc.hpp"

DipoleStep advance_dipole_schedule(DipoleSchedule& t) {
    const std::int64_t s = t.istep / t.nbeads;
    DipoleStep step = DipoleStep::clear;
    if (t.neq == 0 && s > t.nsteps_eq) {
        t.neq = 1;
        step = DipoleStep::restart;
    } else if (t.neq == 0 && s % t.der_freq == 0) {
        step = DipoleStep::derivatives;
    } else if (t.neq != 0 && s > t.nsteps_neq) {
        step = DipoleStep::restart;
    } else {
        step = s % t.dipole_freq == 0 ? DipoleStep::dipole : DipoleStep::clear;
    }
    t.der_flag = step == DipoleStep::derivatives ? 1 : 0;
    if (step == DipoleStep::restart) t.istep = 0;
    t.istep += 1;
    return step;
}

void water_dipole_step(DriverState& s) {
    if (s.dipole_derivative.empty()) rt::allocate(s.dipole_derivative, 3 * static_cast<std::int64_t>(s.nat));
    AtomArray derivative(s.dipole_derivative.data(), s.nat);
    if (advance_dipole_schedule(s.schedule) == DipoleStep::clear) {
        s.dipole.fill(0.0);
        std::fill(s.dipole_derivative.begin(), s.dipole_derivative.end(), 0.0);
        for (auto& row : s.polarizability) row.fill(0.0);
        return;
    }
    h2o_dipole(s.cell, s.cell_inverse, s.atoms(), s.schedule.der_flag, s.dipole, derivative, s.polarizability);
}
