#include "dipole_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/stop.hpp"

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

namespace {

// Cuts a schedule value toward zero; refuses what does not fit a 4-byte integer or is below
// the given minimum.
std::int32_t schedule_value(double value, std::int32_t minimum, std::string_view name) {
    const double cut = std::trunc(value);
    if (!(cut >= minimum && cut <= std::numeric_limits<std::int32_t>::max())) {
        std::string message = "water_dip_pol: ";
        message += name;
        message += " must be an integer from ";
        message += std::to_string(minimum);
        message += " to 2147483647";
        rt::runtime_error(message);
    }
    return static_cast<std::int32_t>(cut);
}

}  // namespace

ScheduledWaterDipole::ScheduledWaterDipole(std::span<const double> p) {
    if (p.size() != 5) return;
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    schedule_.nbeads = schedule_value(p[0], 1, "nbeads");
    schedule_.dipole_freq = schedule_value(p[1], 1, "dipole_freq");
    schedule_.der_freq = schedule_value(p[2], 1, "der_freq");
    schedule_.nsteps_eq = schedule_value(p[3], lowest, "nsteps_eq");
    schedule_.nsteps_neq = schedule_value(p[4], lowest, "nsteps_neq");
}

void ScheduledWaterDipole::compute(Step& s) {
    s.energy = 0.0;
    std::fill(s.forces.all().begin(), s.forces.all().end(), 0.0);
    zero(s.virial);
    ExtraValues& x = s.extra;
    AtomArray derivative(x.dipole_derivative.data(), s.atoms.nat());
    if (advance_dipole_schedule(schedule_) == DipoleStep::clear) {
        x.dipole.fill(0.0);
        std::fill(x.dipole_derivative.begin(), x.dipole_derivative.end(), 0.0);
        zero(x.polarizability);
        return;
    }
    model_.compute(s.cell, s.cell_inverse, s.atoms, schedule_.der_flag, x.dipole, derivative, x.polarizability);
}
