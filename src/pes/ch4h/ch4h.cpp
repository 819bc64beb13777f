// Entry points of the CH4 + H surface and its conversion layer: the caller's positions, units and
// atom labels on one side, the surface's own labelling in bohr and hartree on the other. The
// options are fixed when the records are made (bohr, hartree, no relabelling, plain Cartesian
// coordinates, ground state only, first derivatives); only those paths are ever taken.
#include "pes/ch4h/ch4h.hpp"

#include <algorithm>
#include <initializer_list>

#include "pes/central_differences.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace ch4h {

namespace {

// The surface's own boundary constants: angstrom per bohr on the way in, hartree per 100 kJ/mol
// and hartree per bohr per (100 kJ/mol per angstrom) on the way out. The last is the product of
// the first two cut to six figures, so the gradient is 2.06 ppm smaller than the derivative of
// the returned energy.
constexpr double angstrom_per_bohr = 0.52918;
constexpr double hartree_per_internal = 0.03812;
constexpr double gradient_factor = 0.0201723;

// The conversion layer's own bohr.
constexpr double layer_angstrom_per_bohr = 0.5291772083;

constexpr int surface_atoms = 6;
constexpr int credit_width = 75;

std::string int_field(int value, int width) {
    std::string digits = std::to_string(value);
    if (std::ssize(digits) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), ' ');
    return digits;
}

std::string padded(std::string_view text, std::size_t width) {
    std::string s(text.substr(0, width));
    s.resize(width, ' ');
    return s;
}

// Element symbols by atomic number, for the labels of the banner.
constexpr std::array<std::string_view, 54> element_symbols{
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",  "Cl", "Ar",
    "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr",
    "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe"};

std::string label_of(int atomic_number) {
    if (atomic_number < 1 || atomic_number > static_cast<int>(element_symbols.size())) return "  ";
    return padded(element_symbols[atomic_number - 1], 2);
}

// Energy units selectable by the second option: name, factor from hartree, and the derivative
// factor for angstrom input.
struct EnergyUnit {
    std::string_view name;
    double factor;
    double per_angstrom;
};

constexpr std::array<EnergyUnit, 6> energy_units{{
    {"HARTREE", 1.0, 1.8897261339212517},
    {"MILLIHARTREE", 1000.0, 1889.7261339212519},
    {"EV", 27.2113834, 51.422062351130926},
    {"KCAL PER MOLE", 627.50947, 1185.8210447420736},
    {"WAVENUMBERS", 219474.631, 414746.9459334233},
    {"KILOJOULES PER MOLE", 2625.49962, 4961.475246514316},
}};

[[noreturn]] void layer_stop() { rt::quiet_stop(); }

void print_lines(std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) rt::print_line(line);
}

// Calls f(m) for each requested excited state or coupling m (counted from 0) of the range
// first..last (counted from 1; 0 when none is requested).
template <typename F>
void for_requested(int first, int last, F&& f) {
    if (first == 0) return;
    for (int m = first; m <= last; ++m) f(m - 1);
}

void unflatten(const std::array<double, 3 * max_atoms>& flat, std::array<Vec3, max_atoms>& atoms, int count) {
    for (int i = 0; i < count; ++i)
        for (std::size_t k = 0; k < 3; ++k) atoms[i][k] = flat[3 * i + k];
}

}  // namespace

UserInput::UserInput() {
    nflag[0] = 1;               // distances in bohr
    nflag[1] = 1;               // energies in hartree
    nflag[17] = 6;              // banner on standard output
    surface_request[0][0] = 1;  // the ground state only
}

Potential::Potential() { prepot(); }

void Potential::prepot() {
    if (info_.atom_count > max_atoms) {
        rt::print_line("  STOP. NUMBER OF ATOMS EXCEEDS ARRAY DIMENSIONS");
        layer_stop();
    }
    info_.credit_lines = {
        padded("Analytic potential energy surface for H + CH4 -> H2 + CH3 (six atoms):", credit_width),
        padded("LEPS-type stretch, switched in-plane and out-of-plane bending terms.", credit_width),
        std::string(credit_width, ' '),
        std::string(credit_width, ' '),
        std::string(credit_width, ' '),
    };
    info_.atomic_numbers[0] = 1;
    info_.atomic_numbers[1] = 6;
    for (std::size_t i = 2; i < 6; ++i) info_.atomic_numbers[i] = 1;
    info_.reactant2_first = 6;  // atoms 1 to 5 are CH4, atom 6 the free hydrogen

    potinfo();
    ancvrt();

    surface_.ndx = index_table(surface_.p);
    scale_parameters(surface_.p);
}

// First part of the banner; checks the request against what the surface offers and sets the
// index ranges of the requested excited states and couplings.
void Potential::potinfo() {
    print_lines({"", ""});
    for (const std::string& line : info_.credit_lines) rt::print_line("  " + line);
    print_lines({"", ""});

    int highest = 0;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            if (user_input_.surface_request[i][j] != 0) highest = std::max(highest, std::max(i, j) + 1);
    const int excited_requested = highest - 1;
    rt::print_line("   MAX. AND ACTUAL NO. OF EXCITED SURFACES: " + int_field(info_.max_excited, 3) + "     " +
                   int_field(excited_requested, 3));
    if (excited_requested > info_.max_excited) {
        rt::print_line(" WRONG INPUT ON NUMBER OF EXCITED SURFACES");
        layer_stop();
    }

    layer_.first_excited = 0;
    layer_.last_excited = 0;
    for (int i = 1; i < 6; ++i) {
        if (user_input_.surface_request[i][i] == 0) continue;
        if (layer_.first_excited == 0) layer_.first_excited = i;
        layer_.last_excited = i;
    }
    layer_.first_coupling = 0;
    layer_.last_coupling = 0;
    int pair = 0;
    for (int i = 0; i < 6; ++i)
        for (int j = i + 1; j < 6; ++j) {
            ++pair;
            if (user_input_.surface_request[i][j] + user_input_.surface_request[j][i] == 0) continue;
            if (layer_.first_coupling == 0) layer_.first_coupling = pair;
            layer_.last_coupling = pair;
        }

    rt::print_line("   MAX. AND ACTUAL ORDER OF DERIVATIVES:    " + int_field(info_.max_deriv_order, 3) + "     " +
                   int_field(user_input_.deriv_order, 3));
    if (user_input_.deriv_order > info_.max_deriv_order) {
        rt::print_line(" WRONG INPUT ON ORDER OF DERIVATIVES");
        layer_stop();
    }
}

// Second part of the banner (labels, reactants, zero of energy, units); sets the conversion
// factors and the relabel flag.
void Potential::ancvrt() {
    const int n = info_.atom_count;
    std::array<std::string, max_atoms> labels;
    for (int i = 0; i < n; ++i) labels[i] = label_of(info_.atomic_numbers[i]);

    print_lines({
        "",
        "  The potential routine in QUARLO assumes a",
        "  default labeling of the atoms.  The user has",
        "  made the following selection of atomic labels:",
        "",
    });
    rt::print_line(std::string(15, ' ') + "DEFAULT" + std::string(25, ' ') + "USER-SELECTED");
    rt::print_line("");
    for (int i = 0; i < n; ++i) {
        const int chosen = user_input_.nulbl[i];
        const std::string& user_label = labels[chosen != 0 ? chosen - 1 : i];
        rt::print_line("  Atom " + int_field(i + 1, 2) + " is " + std::string(6, ' ') + labels[i] +
                       std::string(34, ' ') + user_label);
    }
    print_lines({"", ""});
    for (int i = 0; i < n; ++i) {
        const char* reactant =
            i + 1 < info_.reactant2_first ? " is a member of Reactant #1" : " is a member of Reactant #2";
        rt::print_line("  Atom " + int_field(i + 1, 2) + "  " + labels[i] + reactant);
    }
    print_lines({
        "",
        "  The Potential Energy is Zero for the following",
        "  geometric arrangement:  The reactants are at",
        "  their equilibrium geometries, widely separated.",
        "",
        "",
    });
    std::string first = "  ", second = "  ";
    for (int i = 0; i < n; ++i) (i + 1 < info_.reactant2_first ? first : second) += labels[i];
    rt::print_line("  Reactant #1");
    rt::print_line(first);
    print_lines({"", "  Reactant #2"});
    rt::print_line(second);
    print_lines({
        "",
        "  The default units are:",
        "     BOHR FOR DISTANCE",
        "     HARTREE FOR ENERGY",
        "",
        "",
    });

    const bool angstrom = user_input_.nflag[0] == 2;
    const int energy_option = user_input_.nflag[1];
    const EnergyUnit& unit = energy_units[energy_option >= 2 && energy_option <= 6 ? energy_option - 1 : 0];
    rt::print_line("  The user has chosen units :");
    rt::print_line("     " + padded(angstrom ? "ANGSTROMS" : "BOHR", 20) + " FOR DISTANCE");
    rt::print_line("     " + padded(unit.name, 20) + " FOR ENERGY");
    print_lines({
        "",
        "",
        "  To reset the zero-of-energy, assign a",
        "  non-zero value to the variable ANUZERO.",
        "  The value of ANUZERO will be SUBTRACTED from",
        "  the energy calculated by this routine.",
        "",
    });

    layer_.distance_factor = angstrom ? layer_angstrom_per_bohr : 1.0;
    layer_.energy_factor = unit.factor;
    layer_.derivative_factor = angstrom ? unit.per_angstrom : unit.factor;
    int relabel_sum = 0;
    for (int v : user_input_.nulbl) relabel_sum += v;
    layer_.ireorder = relabel_sum != 0 ? 1 : 0;
}

// The caller's atom i as the surface's atom.
std::size_t Potential::surface_atom(int i) const { return layer_.ireorder == 1 ? user_input_.nulbl[i] - 1 : i; }

void Potential::wrong_coordinate_kind(std::string_view what) const {
    rt::print_line(std::string("  ") + std::string(what) + int_field(info_.icartr, 5));
    print_lines({"", ""});
    layer_stop();
}

// Caller's positions to bohr and the surface's labelling.
void Potential::cartou() {
    for (int i = 0; i < info_.atom_count; ++i)
        for (std::size_t k = 0; k < 3; ++k)
            info_.cartnu[surface_atom(i)][k] = user_input_.cart[i][k] / layer_.distance_factor;
}

// Positions to the coordinates the surface takes: plain Cartesians, atom by atom.
void Potential::carttor() {
    if (info_.icartr == 0) return;
    if (info_.icartr != 1) wrong_coordinate_kind("WRONG ICARTR FOR CARTNU; ICARTR =");
    for (int i = 0; i < info_.atom_count; ++i)
        for (std::size_t k = 0; k < 3; ++k) out_.surface_coords[3 * i + k] = info_.cartnu[i][k];
}

// Energies to the caller's unit and zero.
void Potential::eunitzero() {
    user_out_.user_ground_energy = to_user_energy(out_.ground_energy);
    for_requested(layer_.first_excited, layer_.last_excited, [this](std::size_t m) {
        user_out_.user_excited_energies[m] = to_user_energy(out_.excited_energies[m]);
    });
    for_requested(layer_.first_coupling, layer_.last_coupling, [this](std::size_t m) {
        user_out_.user_couplings[m] = out_.coupling_energies[m] * layer_.energy_factor;
    });
}

// Gradients back to Cartesians.
void Potential::rtocart() {
    if (info_.icartr != 1) wrong_coordinate_kind(" WRONG ICARTR FOR DERIVATIVE; ICARTR =");
    const int n = info_.atom_count;
    unflatten(out_.ground_gradient, layer_.grad_ground_nu, n);
    for_requested(layer_.first_excited, layer_.last_excited,
                  [&](std::size_t m) { unflatten(out_.excited_gradients[m], layer_.grad_excited_nu[m], n); });
    for_requested(layer_.first_coupling, layer_.last_coupling,
                  [&](std::size_t m) { unflatten(out_.coupling_gradients[m], layer_.grad_coupling_nu[m], n); });
}

// Gradients to the caller's units and labelling.
void Potential::dedcou() {
    auto relabel = [this](const std::array<Vec3, max_atoms>& nu, std::array<Vec3, max_atoms>& user) {
        for (int i = 0; i < info_.atom_count; ++i)
            for (std::size_t k = 0; k < 3; ++k) user[i][k] = nu[surface_atom(i)][k] * layer_.derivative_factor;
    };
    relabel(layer_.grad_ground_nu, user_out_.user_ground_gradient);
    for_requested(layer_.first_excited, layer_.last_excited,
                  [&](std::size_t m) { relabel(layer_.grad_excited_nu[m], user_out_.user_excited_gradients[m]); });
    for_requested(layer_.first_coupling, layer_.last_coupling,
                  [&](std::size_t m) { relabel(layer_.grad_coupling_nu[m], user_out_.user_coupling_gradients[m]); });
}

template <Derivatives D>
double Potential::surface_energy() {
    cartou();
    carttor();
    if constexpr (D == Derivatives::first) work_.pdot.fill(0.0);
    for (std::size_t n = 0; n < 18; ++n) work_.q[n] = out_.surface_coords[n] * angstrom_per_bohr;

    coorden(surface_, work_);
    switchf<D>(surface_, work_);
    refangles<D>(work_);
    const double vs = stretch<D>(surface_, work_);
    const double vo = opbend<D>(surface_, work_);
    const double vi = ipbend<D>(surface_, work_);
    return ((vs + vo) + vi) * hartree_per_internal;
}

void Potential::pot() {
    out_.ground_energy = surface_energy<Derivatives::first>();
    eunitzero();
    if (user_input_.deriv_order != 0) {
        for (std::size_t n = 0; n < 18; ++n) out_.ground_gradient[n] = work_.pdot[n] * gradient_factor;
        rtocart();
        dedcou();
    }
}

void Potential::load(ConstAtomArray positions) {
    for (int i = 0; i < surface_atoms; ++i)
        for (int k = 0; k < 3; ++k) user_input_.cart[i][k] = positions(i, k);
}

void Potential::ch4hpot_inter(ConstAtomArray positions, double& energy) {
    load(positions);
    pot();
    energy = user_out_.user_ground_energy;
}

double Potential::energy(ConstAtomArray positions) {
    load(positions);
    return to_user_energy(surface_energy<Derivatives::none>());
}

}  // namespace ch4h

// The step needs energies only: the forces are central differences of them.
void Ch4hSurface::compute(Step& s) {
    s.energy += potential_.energy(s.atoms);
    central_difference_forces(s.atoms, AtomArray(displaced_.data(), atom_count), s.forces, atom_count,
                              [this](ConstAtomArray positions) { return potential_.energy(positions); });
}
