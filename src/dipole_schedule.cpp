/*
 * Decides, call by call, what the scheduled water dipole model computes. advance_dipole_schedule
 * turns the call counter istep, divided by nbeads, into a schedule step.
 * ScheduledWaterDipole::compute runs the model only when that step is not clear. The counter and
 * the phase flag neq persist across calls, and neq switches once from the equilibration phase to
 * the second phase.
 */
#include "dipole_schedule.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/stop.hpp"

// Example with nbeads 2, der_freq 3, nsteps_eq 5: calls with istep 0 and 1 give s 0 and
// derivatives. At s 6, above 5, neq becomes 1 and the counter restarts.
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
    // The reset comes before the increment, so the next call sees istep 1.
    if (step == DipoleStep::restart) t.istep = 0;
    t.istep += 1;
    return step;
}

namespace {

// Cuts a schedule value toward zero; refuses what does not fit a 4-byte integer or is below
// the given minimum.
std::int32_t schedule_value(double value, std::int32_t minimum, std::string_view name) {
    const double cut = std::trunc(value);
    // The negated test also refuses NaN; 3.9 is cut to 3, and -0.5 to 0, which a minimum of 1
    // refuses.
    if (!(cut >= minimum && cut <= std::numeric_limits<std::int32_t>::max()))
        rt::runtime_error("water_dip_pol: " + std::string(name) + " must be an integer from " +
                          std::to_string(minimum) + " to 2147483647");
    return static_cast<std::int32_t>(cut);
}

}  // namespace

ScheduledWaterDipole::ScheduledWaterDipole(std::span<const double> p) {
    // Any other count skips every read, leaving schedule_ untouched.
    if (p.size() != 5) return;
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    // These three divide or take a modulo in advance_dipole_schedule, so zero must be refused.
    schedule_.nbeads = schedule_value(p[0], 1, "nbeads");
    schedule_.dipole_freq = schedule_value(p[1], 1, "dipole_freq");
    schedule_.der_freq = schedule_value(p[2], 1, "der_freq");
    // Step limits may be negative; a negative nsteps_eq restarts on the first call.
    schedule_.nsteps_eq = schedule_value(p[3], lowest, "nsteps_eq");
    schedule_.nsteps_neq = schedule_value(p[4], lowest, "nsteps_neq");
}

void ScheduledWaterDipole::compute(Step& s) {
    // Energy, forces and virial stay zero; a cleared message reports the zeros the driver set.
    if (advance_dipole_schedule(schedule_) == DipoleStep::clear) return;
    model_.compute(s, schedule_.der_flag != 0);
}
