// The water dipole schedule: which POSDATA messages evaluate, with or without derivatives, which
// clear, and when the non-equilibrium segments restart; the five -o values that set it.
#include "dipole_schedule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "pes/water/water_geometry.hpp"
#include "server_peer.hpp"
#include "step_fixture.hpp"

namespace {

// One letter per message: D derivatives, d dipole only, c clear, R restart.
std::string run(DipoleSchedule schedule, int messages) {
    std::string out;
    for (int k = 0; k < messages; ++k) {
        const DipoleStep step = advance_dipole_schedule(schedule);
        out += step == DipoleStep::derivatives ? 'D'
               : step == DipoleStep::dipole    ? 'd'
               : step == DipoleStep::clear     ? 'c'
                                               : 'R';
        EXPECT_EQ(schedule.der_flag, step == DipoleStep::derivatives ? 1 : 0);
    }
    return out;
}

DipoleSchedule schedule(std::int32_t nbeads, std::int32_t dipole_freq, std::int32_t der_freq, std::int32_t nsteps_eq,
                        std::int32_t nsteps_neq) {
    DipoleSchedule s;
    s.nbeads = nbeads;
    s.dipole_freq = dipole_freq;
    s.der_freq = der_freq;
    s.nsteps_eq = nsteps_eq;
    s.nsteps_neq = nsteps_neq;
    return s;
}

TEST(DipoleSchedule, StepsOfBothPhases) {
    struct Case {
        DipoleSchedule schedule;
        std::string steps;  // messages 1, 2, ... (blanks only group the beads)
    };
    const std::vector<Case> cases = {
        // Four beads share a step; derivatives every fifth step, the dipole every second; the
        // equilibrium phase ends after step 10, and message 45 is the first restart.
        {schedule(4, 2, 5, 10, 1000000),
         "DDDD cccc dddd cccc dddd DDDD dddd cccc dddd cccc DDDD R ddd cccc dddd cccc dddd"},
        // Segments of (1 + 1) x 2 messages, each opened by a restart; derivatives never return.
        {schedule(2, 1, 1, 0, 1), "DD R ddd R ddd R ddd"},
        // Negative phase lengths restart at once and at every step.
        {schedule(1, 1, 1, -1, -1), "RRRRR"},
        // der_freq 3 and dipole_freq 2 in the equilibrium phase: step 0 and 3 derivatives.
        {schedule(1, 2, 3, 7, 3), "DcdDdcDc R cdc R"},
    };
    for (const Case& c : cases) {
        std::string expected = c.steps;
        std::erase(expected, ' ');
        EXPECT_EQ(run(c.schedule, static_cast<int>(expected.size())), expected) << c.steps;
    }
}

TEST(DipoleSchedule, DefaultsRunAMillionStepsWithDerivatives) {
    DipoleSchedule s;
    for (int k = 1; k <= 1000001; ++k) ASSERT_EQ(advance_dipole_schedule(s), DipoleStep::derivatives) << k;
    EXPECT_EQ(advance_dipole_schedule(s), DipoleStep::restart);
    // Each segment then lasts 1000001 messages, its restart included.
    for (int k = 1; k <= 1000000; ++k) ASSERT_EQ(advance_dipole_schedule(s), DipoleStep::dipole) << k;
    EXPECT_EQ(advance_dipole_schedule(s), DipoleStep::restart);
    EXPECT_EQ(s.neq, 1);
}

// With the longest phases and many beads the message counter passes 2^31 and keeps counting.
TEST(DipoleSchedule, CounterDoesNotOverflow) {
    constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
    struct Case {
        DipoleSchedule schedule;
        std::int64_t istep;
        std::string steps;
    };
    DipoleSchedule one_bead = schedule(1, 1, 1, most, most);
    DipoleSchedule many_beads = schedule(most, 1, 1, most, most);
    DipoleSchedule segment = many_beads;
    segment.neq = 1;
    const std::vector<Case> cases = {
        {one_bead, most - 1, "DDR"},
        {many_beads, (static_cast<std::int64_t>(most) + 1) * most - 2, "DDR"},
        {segment, (static_cast<std::int64_t>(most) + 1) * most - 1, "dR"},
    };
    for (Case c : cases) {
        c.schedule.istep = c.istep;
        EXPECT_EQ(run(c.schedule, static_cast<int>(c.steps.size())), c.steps);
    }
}

TEST(DipoleSchedule, FiveValuesSetTheScheduleCutTowardZero) {
    struct Case {
        std::string list;
        DipoleSchedule expected;
    };
    const std::vector<Case> cases = {
        {"2.9,1,1,3,3", schedule(2, 1, 1, 3, 3)},
        {"4,2,5,10,-7.9", schedule(4, 2, 5, 10, -7)},
        {"1.99,2147483647.5,3,-2147483648.9,0", schedule(1, 2147483647, 3, -2147483647 - 1, 0)},
        // Any other count keeps the defaults.
        {"1,2,3", DipoleSchedule{}},
        {"5,5,5,5,5,5", DipoleSchedule{}},
    };
    for (const Case& c : cases) {
        const DriverState s = driver_for({"-m", "water_dip_pol", "-o", c.list});
        const DipoleSchedule& schedule = dynamic_cast<const ScheduledWaterDipole&>(*s.model).schedule();
        EXPECT_EQ(schedule.nbeads, c.expected.nbeads) << c.list;
        EXPECT_EQ(schedule.dipole_freq, c.expected.dipole_freq) << c.list;
        EXPECT_EQ(schedule.der_freq, c.expected.der_freq) << c.list;
        EXPECT_EQ(schedule.nsteps_eq, c.expected.nsteps_eq) << c.list;
        EXPECT_EQ(schedule.nsteps_neq, c.expected.nsteps_neq) << c.list;
        EXPECT_TRUE(s.isinit);
    }
}

// nbeads, dipole_freq and der_freq divide: below 1 after cutting they are refused at start-up,
// as is any value that does not fit a 4-byte integer.
TEST(DipoleSchedule, UnusableValuesAreRefusedAtStartUp) {
    struct Case {
        std::string list, named;
    };
    const std::vector<Case> cases = {
        {"0,1,1,5,5", "nbeads"},         {"1,0.99,1,5,5", "dipole_freq"},     {"1,1,-3,5,5", "der_freq"},
        {"3e9,1,1,5,5", "nbeads"},       {"1,1,1,2147483648,5", "nsteps_eq"}, {"1,1,1,5,-2147483649", "nsteps_neq"},
        {"1,1,1,5,1D300", "nsteps_neq"},
    };
    for (const Case& c : cases) {
        const DriverExit e = run_driver_offline({"-m", "water_dip_pol", "-o", c.list});
        EXPECT_EQ(e.status, 2) << c.list;
        EXPECT_NE(e.err.find(c.named), std::string::npos) << c.list << ": " << e.err;
        EXPECT_EQ(e.out, "") << c.list;
    }
}

// The driver's side of a step: zeros for energy, forces and virial whatever the schedule does,
// the model's values on evaluated steps and zeros on cleared ones.
TEST(DipoleSchedule, StepsOfTheModeFillOrClearTheReportedValues) {
    DriverState s = driver_for({"-m", "water_dip_pol", "-o", "1,2,4,100,100"});
    const std::vector<water::Molecule> molecules = {water::make({1, 2, 3}),
                                                    water::make({5, 1, 2}, water::rotation({1, 1, 0}, 1.0))};
    place_atoms(s, water::columns(molecules));
    s.forces_store.assign(18, 7.0);
    s.cell = water::diagonal(15, 16, 17);
    s.cell_inverse = water::inverse(s.cell);
    s.energy = 3.0;
    s.virial[1][2] = 4.0;

    // What the model gives for these molecules when a step evaluates with the derivative.
    steptest::ModelStep evaluated("water_dip_pol");
    evaluated.compute(s.cell, s.cell_inverse, s.atoms_store);
    const ExtraValues& model = evaluated.extra();

    for (const char expected : std::string("DcdcDc")) {
        evaluate_step(s);
        EXPECT_EQ(s.energy, 0.0);
        EXPECT_EQ(s.forces_store, std::vector<double>(18, 0.0));
        EXPECT_EQ(s.virial, Mat3{});
        EXPECT_TRUE(s.hasdata);
        const ExtraValues& x = s.extra;
        ASSERT_EQ(x.dipole_derivative.size(), 18u);
        if (expected == 'c') {
            EXPECT_EQ(x.dipole, Vec3{});
            EXPECT_EQ(x.polarizability, Mat3{});
            EXPECT_EQ(x.dipole_derivative, std::vector<double>(18, 0.0));
        } else {
            EXPECT_EQ(x.dipole, model.dipole);
            EXPECT_EQ(x.polarizability, model.polarizability);
            EXPECT_EQ(x.dipole_derivative, expected == 'D' ? model.dipole_derivative : std::vector<double>(18, 0.0));
        }
    }
}

}  // namespace
