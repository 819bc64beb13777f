#include "evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "command_line.hpp"
#include "pes/efield.hpp"
#include "pes/qtip4pf.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

void zero(Mat3& m) {
    for (auto& row : m) row.fill(0.0);
}

void zero(std::vector<double>& v) { std::fill(v.begin(), v.end(), 0.0); }

[[noreturn]] void stop_with(std::initializer_list<std::string_view> records) {
    for (auto r : records) rt::print_record(r);
    rt::stop("ENDED");
}

[[noreturn]] void refuse(std::string_view message) { rt::runtime_error(message); }

// One draw of the dummy mode: a uniform number in [0, 1) from 53 bits of the 64-bit
// Mersenne Twister, shifted by -0.5. Explicit, so the stream is the same on every build.
double dummy_draw(DriverState& s) {
    const std::uint64_t bits = s.random() >> 11;
    return static_cast<double>(bits) * 0x1.0p-53 - 0.5;
}

// ---- Inline modes -----------------------------------------------------------------------

void step_gas(DriverState& s) {
    s.energy = 0.0;
    zero(s.forces_store);
    for (auto& row : s.virial) row.fill(1.0e-200);
}

void step_dummy(DriverState& s) {
    s.energy = dummy_draw(s);
    for (double& f : s.forces_store) f = dummy_draw(s);
    // Storage order of the virial: (1,1), (2,1), (3,1), (1,2), ...
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) s.virial[i][j] = dummy_draw(s);
}

void step_harm(DriverState& s) {
    if (s.nat < 1) refuse("Mode harm needs at least 1 atom");
    const double k = s.force_constant;
    auto atoms = s.atoms();
    auto forces = s.forces();
    const double x = atoms(0, 0);
    s.energy = (x * x) * (0.5 * k);
    zero(s.forces_store);
    forces(0, 0) = -(k * x);
    zero(s.virial);
    s.virial[0][0] = forces(0, 0) * x;
    s.dipole = {x, 0.0, 0.0};
    if (s.dipole_derivative.empty()) rt::allocate(s.dipole_derivative, 3 * static_cast<std::int64_t>(s.nat));
    zero(s.dipole_derivative);
    s.dipole_derivative[0] = 1.0;
    zero(s.polarizability);
    s.polarizability[0][0] = x * x;
}

void step_harm3d(DriverState& s) {
    const double k = s.force_constant;
    auto atoms = s.atoms();
    auto forces = s.forces();
    s.energy = 0.0;
    zero(s.virial);
    for (std::int64_t i = 0; i < s.nat; ++i) {
        for (int c = 0; c < 3; ++c) {
            const double q = atoms(i, c);
            s.energy += q * q * (0.5 * k);
            forces(i, c) = -(q * k);
            // Row i of the virial holds atom i's products; atoms beyond the third add nothing.
            if (i < 3) s.virial[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] = forces(i, c) * q;
        }
    }
}

void step_linear(DriverState& s) {
    if (s.nat < 1) refuse("Mode linear needs at least 1 atom");
    const double k = s.force_constant;
    const double x = s.atoms()(0, 0);
    s.energy = k * x;
    zero(s.forces_store);
    s.forces()(0, 0) = -k;
    zero(s.virial);
    s.virial[0][0] = -k * x;
}

// ---- Model modes ------------------------------------------------------------------------
// Each model mode is one branch below; a mode whose model is not built is refused at start-up
// and never reaches its branch.

[[noreturn]] void unreachable_mode(const DriverState& s) {
    std::string message = "Mode ";
    message += mode_keyword(s.mode);
    message += " is not available in this build of the driver";
    refuse(message);
}

void step_lj(DriverState& s) { unreachable_mode(s); }

void step_sg(DriverState& s) { unreachable_mode(s); }

void step_ljpolymer(DriverState& s) { unreachable_mode(s); }

void step_morse(DriverState& s) { unreachable_mode(s); }

void step_zundel(DriverState& s) { unreachable_mode(s); }

void step_ch4hcbe(DriverState& s) { unreachable_mode(s); }

// The q-TIP4P/F sums are written for an orthorhombic box: an off-diagonal cell element beyond
// its tolerance stops the run. Non-finite elements fail the test too.
bool beyond(double element, double tolerance) { return !(std::fabs(element) <= tolerance); }

void step_qtip4pf(DriverState& s) {
    const Mat3& c = s.cell;
    if (beyond(c[0][1], 1e-10) || beyond(c[0][2], 1e-12) || beyond(c[1][2], 1e-12)) {
        rt::print_record(" qtip4pf PES only works with orthorhombic cells", c[0][1], c[0][2], c[1][2]);
        rt::stop("ENDED");
    }
    // A lower-triangular cell is just as far from orthorhombic.
    if (beyond(c[1][0], 1e-10) || beyond(c[2][0], 1e-12) || beyond(c[2][1], 1e-12)) {
        rt::print_record(" qtip4pf PES only works with orthorhombic cells", c[1][0], c[2][0], c[2][1]);
        rt::stop("ENDED");
    }
    const Vec3 box{c[0][0], c[1][1], c[2][2]};
    qtip4pf(box, s.atoms(), s.forces(), s.energy, s.virial);

    // The dipole puts the negative charge on the oxygen itself, molecules as received.
    auto atoms = s.atoms();
    s.dipole = {0.0, 0.0, 0.0};
    for (std::int64_t o = 0; o + 2 < s.nat; o += 3) {
        for (int k = 0; k < 3; ++k) {
            double& d = s.dipole[static_cast<std::size_t>(k)];
            d = d - 1.1128 * atoms(o, k);
            d = d + hydrogen_charge * (atoms(o + 1, k) + atoms(o + 2, k));
        }
    }
}

void step_qtip4pf_efield(DriverState& s) { efield_v(s.atoms(), s.forces(), s.energy, s.virial, s.efield); }

void step_pswater(DriverState& s) { unreachable_mode(s); }

void step_lepsm1(DriverState& s) { unreachable_mode(s); }

void step_lepsm2(DriverState& s) { unreachable_mode(s); }

void step_eckart(DriverState& s) { unreachable_mode(s); }

void step_mb(DriverState& s) { unreachable_mode(s); }

void step_doublewell(DriverState& s) { unreachable_mode(s); }

void step_doublewell_1d(DriverState& s) { unreachable_mode(s); }

void step_water_dip_pol(DriverState& s) { unreachable_mode(s); }

bool all_finite(const DriverState& s) {
    if (!std::isfinite(s.energy)) return false;
    for (double f : s.forces_store)
        if (!std::isfinite(f)) return false;
    for (const auto& row : s.virial)
        for (double v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

bool mode_is_built(Mode mode) {
    switch (mode) {
        case Mode::gas: return true;
        case Mode::dummy: return true;
        case Mode::harm: return true;
        case Mode::harm3d: return true;
        case Mode::linear: return true;
        case Mode::lj: return false;
        case Mode::sg: return false;
        case Mode::ljpolymer: return false;
        case Mode::morse: return false;
        case Mode::zundel: return false;
        case Mode::ch4hcbe: return false;
        case Mode::qtip4pf: return true;
        case Mode::qtip4pf_efield: return true;
        case Mode::pswater: return false;
        case Mode::lepsm1: return false;
        case Mode::lepsm2: return false;
        case Mode::eckart: return false;
        case Mode::MB: return false;
        case Mode::doublewell: return false;
        case Mode::doublewell_1D: return false;
        case Mode::water_dip_pol: return false;
        case Mode::none: return false;
    }
    return false;
}

void check_atom_count(const DriverState& s) {
    switch (s.mode) {
        case Mode::morse:
            if (s.nat != 1)
                stop_with({"Expecting 1 atom for 3D Morse (use the effective mass for the atom mass to get proper frequency!) "});
            break;
        case Mode::zundel:
            if (s.nat != 7) stop_with({"Expecting 7 atoms for Zundel potential, O O H H H H H "});
            break;
        case Mode::ch4hcbe:
            if (s.nat != 6)
                stop_with({"Expecting 6 atoms for CH4+H potential, H, C, H, H, H, H ",
                           "The expected order is such that atoms 1 to 5 are reactant_1 (CH4)",
                           "and atom 6 is reactant_2 ( H 'free') "});
            break;
        case Mode::qtip4pf:
        case Mode::qtip4pf_efield:
            if (s.nat % 3 != 0) {
                rt::print_record(" Expecting water molecules O H H O H H O H H but got ", s.nat, "atoms");
                rt::stop("ENDED");
            }
            break;
        case Mode::pswater:
            if (s.nat != 3) stop_with({"Expecting 3 atoms for P-S water potential, O H H "});
            break;
        case Mode::lepsm1:
            if (s.nat != 3) stop_with({"Expecting 3 atoms for LEPS Model 1  potential, A B C "});
            break;
        case Mode::lepsm2:
            if (s.nat != 4) stop_with({"Expecting 4 atoms for LEPS Model 2  potential, A B C D n"});
            break;
        case Mode::MB:
            if (s.nat != 1) stop_with({"Expecting 1 atom for MB"});
            break;
        default:
            break;
    }
}

void evaluate_step(DriverState& s) {
    check_atom_count(s);
    switch (s.mode) {
        case Mode::gas: step_gas(s); break;
        case Mode::dummy: step_dummy(s); break;
        case Mode::harm: step_harm(s); break;
        case Mode::harm3d: step_harm3d(s); break;
        case Mode::linear: step_linear(s); break;
        case Mode::lj: step_lj(s); break;
        case Mode::sg: step_sg(s); break;
        case Mode::ljpolymer: step_ljpolymer(s); break;
        case Mode::morse: step_morse(s); break;
        case Mode::zundel: step_zundel(s); break;
        case Mode::ch4hcbe: step_ch4hcbe(s); break;
        case Mode::qtip4pf: step_qtip4pf(s); break;
        case Mode::qtip4pf_efield: step_qtip4pf_efield(s); break;
        case Mode::pswater: step_pswater(s); break;
        case Mode::lepsm1: step_lepsm1(s); break;
        case Mode::lepsm2: step_lepsm2(s); break;
        case Mode::eckart: step_eckart(s); break;
        case Mode::MB: step_mb(s); break;
        case Mode::doublewell: step_doublewell(s); break;
        case Mode::doublewell_1D: step_doublewell_1d(s); break;
        case Mode::water_dip_pol: step_water_dip_pol(s); break;
        case Mode::none: unreachable_mode(s);
    }
    if (s.mode == Mode::lj || s.mode == Mode::sg || s.mode == Mode::ljpolymer) {
        if (s.verbosity >= 1) rt::print_record(" Calculated energy is ", s.energy);
    }
    // A non-finite result is never sent to the server as if it were one.
    if (!all_finite(s)) {
        std::string message = "Mode ";
        message += mode_keyword(s.mode);
        message += " produced a non-finite energy, force or virial";
        refuse(message);
    }
    s.hasdata = 1;
}
