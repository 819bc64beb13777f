#include "evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "command_line.hpp"
#include "dipole_schedule.hpp"
#include "neighbour_upkeep.hpp"
#include "pes/ch4h.hpp"
#include "pes/distance.hpp"
#include "pes/doublewell.hpp"
#include "pes/doublewell_1d.hpp"
#include "pes/eckart.hpp"
#include "pes/efield.hpp"
#include "pes/leps.hpp"
#include "pes/lj.hpp"
#include "pes/ljpolymer.hpp"
#include "pes/mb.hpp"
#include "pes/morse.hpp"
#include "pes/pswater.hpp"
#include "pes/qtip4pf.hpp"
#include "pes/sg.hpp"
#include "pes/zundel.hpp"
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

// ---- Model modes, one branch each. Pair modes: list upkeep, then the potential ------------

void update_lists(DriverState& s) {
    update_neighbour_lists(s.lists, s.cutoff, s.list_radius, s.atoms(), s.cell, s.cell_inverse, s.verbosity);
}

void step_lj(DriverState& s) {
    update_lists(s);
    lj_getall(s.cutoff, s.sigma, s.epsilon, s.atoms(), s.cell, s.cell_inverse, s.lists.index_list,
              s.lists.neighbour_list, s.energy, s.forces(), s.virial);
    pair_polarizability(s.atoms(), s.cell, s.pair_polarizability, s.polarizability_derivative);
}

void step_sg(DriverState& s) {
    update_lists(s);
    sg_getall(s.cutoff, s.atoms(), s.cell, s.cell_inverse, s.lists.index_list, s.lists.neighbour_list, s.energy,
              s.forces(), s.virial);
}

void step_ljpolymer(DriverState& s) {
    update_lists(s);
    ljpolymer_getall(s.n_monomer, s.cutoff, s.sigma, s.epsilon, s.k_spring, s.atoms(), s.cell, s.cell_inverse,
                     s.lists.index_list, s.lists.neighbour_list, s.energy, s.forces(), s.virial);
}

// The low-dimensional and reaction surfaces compute no virial; they send nine zeros.

void step_morse(DriverState& s) {
    auto atoms = s.atoms();
    auto forces = s.forces();
    Vec3 force{};
    getmorse(s.parameters[0], s.parameters[1], s.parameters[2], atoms.row(0), s.energy, force);
    for (int c = 0; c < 3; ++c) forces(0, c) = force[static_cast<std::size_t>(c)];
    zero(s.virial);
}

// Energy-only surface: forces by central differences (43 energies per step), no virial; the
// dipole for the extra text.
void step_zundel(DriverState& s) {
    constexpr std::int64_t zundel_atoms = 7;
    auto atoms = s.atoms();
    zundelpot(s.energy, atoms);
    zundeldip(s.dipole, atoms);
    central_difference_forces(atoms, s.datoms(), s.forces(), zundel_atoms, [](ConstAtomArray positions) {
        double energy = 0.0;
        zundelpot(energy, positions);
        return energy;
    });
    zero(s.virial);
}

// Energy-only surface: forces by central differences (37 energies per step), no virial.
void step_ch4hcbe(DriverState& s) {
    constexpr std::int64_t ch4h_atoms = 6;
    ch4hpot_inter(s.atoms(), s.energy);
    central_difference_forces(s.atoms(), s.datoms(), s.forces(), ch4h_atoms, [](ConstAtomArray positions) {
        double value;
        ch4hpot_inter(positions, value);
        return value;
    });
    zero(s.virial);
}

// Refuses a cell that cannot define periodic images: a diagonal element that is zero, negative
// or not finite, any non-finite element, or a zero volume.
void refuse_unusable_cell(const DriverState& s) {
    const Mat3& h = s.cell;
    bool usable = true;
    for (int i = 0; i < 3; ++i) {
        if (!(std::isfinite(h[i][i]) && h[i][i] > 0.0)) usable = false;
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(h[i][j])) usable = false;
    }
    const double volume = h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[2][1]) -
                          h[0][1] * (h[1][0] * h[2][2] - h[1][2] * h[2][0]) +
                          h[0][2] * (h[1][0] * h[2][1] - h[1][1] * h[2][0]);
    if (!(usable && std::isfinite(volume) && volume != 0.0)) {
        std::string message = "Mode ";
        message += mode_keyword(s.mode);
        message += " needs a cell with positive, finite diagonal elements and a non-zero volume";
        refuse(message);
    }
}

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
    refuse_unusable_cell(s);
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

// One Partridge-Schwenke water molecule (O, H1, H2): made whole around its oxygen, converted to
// ångström and kcal/mol for the surfaces and back. The dipole stays in e times ångström.
void step_pswater(DriverState& s) {
    constexpr double bohr_to_angstrom = 0.52917721;
    // Gradient in kcal/mol/Å to force in hartree/bohr (with the sign change).
    constexpr double gradient_to_force = 0.0008432975737378001;
    // kcal/mol to hartree, the same conversion as the forces' so that they are the energy's
    // negative gradient.
    constexpr double kcal_to_hartree = gradient_to_force / bohr_to_angstrom;

    s.dipole = {0.0, 0.0, 0.0};
    refuse_unusable_cell(s);
    auto atoms = s.atoms();
    const Vec3 oxygen = atoms.row(0);
    for (int h = 1; h <= 2; ++h) {
        Vec3 offset;
        double r2;
        vector_separation(s.cell, s.cell_inverse, atoms.row(h), oxygen, offset, r2);
        for (int k = 0; k < 3; ++k) atoms(h, k) = offset[static_cast<std::size_t>(k)];
    }
    for (int k = 0; k < 3; ++k) atoms(0, k) = 0.0;
    for (double& q : s.atoms_store) q *= bohr_to_angstrom;

    pot_tovk(atoms, s.forces(), s.energy);
    Vec3 atom_charges;
    ChargeDerivatives charge_derivatives;
    dms_tovk(atoms, atom_charges, charge_derivatives);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i)
            s.dipole[static_cast<std::size_t>(c)] += atom_charges[static_cast<std::size_t>(i)] * atoms(i, c);

    s.energy *= kcal_to_hartree;
    for (double& f : s.forces_store) f *= -gradient_to_force;
    zero(s.virial);
}

void step_lepsm1(DriverState& s) {
    leps_m1(s.atoms(), s.energy, s.forces());
    zero(s.virial);
}

void step_lepsm2(DriverState& s) {
    leps_m2(s.atoms(), s.energy, s.forces());
    zero(s.virial);
}

void step_eckart(DriverState& s) {
    // The barrier runs along the x coordinate of atom 1.
    if (s.nat < 1) refuse("Mode eckart needs at least 1 atom");
    const auto& p = s.parameters;
    geteckart(p[0], p[1], p[2], p[3], s.atoms(), s.energy, s.forces());
    zero(s.virial);
}

void step_mb(DriverState& s) {
    get_mb(s.parameters[0], s.atoms(), s.energy, s.forces());
    zero(s.virial);
}

// This mode has no dipole of its own: the dipole of its extra text stays zero.
void step_doublewell(DriverState& s) {
    getdoublewell(s.atoms(), s.energy, s.forces());
    dw_friction(s.atoms(), s.friction);
    zero(s.virial);
}

void step_doublewell_1d(DriverState& s) {
    getdoublewell_1d(s.atoms(), s.energy, s.forces());
    dw1d_friction(s.atoms(), s.friction);
    dw1d_dipole(s.atoms(), s.dipole);
    zero(s.virial);
}

// No energy, forces or virial: this mode reports the water dipole and polarizability of
// positions that another force provider moves.
void step_water_dip_pol(DriverState& s) {
    s.energy = 0.0;
    zero(s.forces_store);
    zero(s.virial);
    water_dipole_step(s);
}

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

void check_atom_count(const DriverState& s) {
    switch (s.mode) {
        case Mode::morse:
            if (s.nat != 1)
                stop_with(
                    {"Expecting 1 atom for 3D Morse (use the effective mass for the atom mass to get proper "
                     "frequency!) "});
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
        case Mode::water_dip_pol:
            // The water models read whole O, H, H triples; the dipole model needs at least one.
            if (s.nat % 3 != 0 || (s.mode == Mode::water_dip_pol && s.nat == 0)) {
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
        default: break;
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
        case Mode::none: refuse("No mode was selected");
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
