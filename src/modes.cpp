/*
 * Defines the table of modes and its lookups. Each row ties a -m keyword to its parameter rule,
 * atom rule, extra shape, initialisation flag, list rule and model factory. make<M> builds the
 * model from the -o values when M has a constructor taking a span, and with its default
 * constructor otherwise, so a model without parameters needs no adapter. find_mode scans the rows
 * in table order and returns the first whose keyword is equal, comparing case-sensitively.
 */
#include "modes.hpp"

#include <type_traits>

#include "dipole_schedule.hpp"
#include "pes/ch4h/ch4h.hpp"
#include "pes/pair/lj.hpp"
#include "pes/pair/ljpolymer.hpp"
#include "pes/pair/sg.hpp"
#include "pes/small/doublewell.hpp"
#include "pes/small/doublewell_1d.hpp"
#include "pes/small/eckart.hpp"
#include "pes/small/leps.hpp"
#include "pes/small/mb.hpp"
#include "pes/small/morse.hpp"
#include "pes/small/simple_models.hpp"
#include "pes/water/efield.hpp"
#include "pes/water/pswater.hpp"
#include "pes/water/qtip4pf.hpp"
#include "pes/zundel/zundel.hpp"

namespace {

template <typename M>
std::unique_ptr<Model> make(std::span<const double> parameters) {
    // Chosen at compile time: a model whose constructor takes no span never receives the -o
    // values.
    if constexpr (std::is_constructible_v<M, std::span<const double>>)
        return std::make_unique<M>(parameters);
    else
        return std::make_unique<M>();
}

// Defaults of the modes whose list may be left out: single-precision values widened to double.
constexpr double morse_defaults[] = {1.8323925733566284, 0.18748511373996735, 1.1562696695327759};  // r0, D, a
// In the order of the list a user would give (AA, A, B, k); they are taken only when no list is
// given, since the eckart rule accepts 0 or 4 values.
constexpr double eckart_defaults[] = {0.0, 0.6604700088500977, 0.009108646986925942,
                                      0.5511521610893899};  // AA, A, B, k
constexpr double mb_defaults[] = {0.0047378032468259335};   // scale

// The first record shared by the modes whose second record names the expected -o list.
constexpr std::string_view bad_parameters = "Error: parameters not initialized correctly.";

using Kind = AtomRule::Kind;
// The default rule: kind any with no records, so every atom count is evaluated.
constexpr AtomRule any_atoms{};
// Its count is not read: the check tests nat < 1 directly, and it raises a run-time error rather
// than a stop, so it has no records.
constexpr AtomRule at_least_one{Kind::at_least_one, 1, {}};

// Each row gives the keyword; the parameter rule (accepted-count mask, defaults, records); the
// atom rule; the extra shape; starts_initialised; the list rule (the index of the cut-off among
// the -o values, and the first radius factor); and the factory. For lj, {2, ...} makes cutoff the
// third value of sigma,epsilon,cutoff. The size must equal the number of rows: fewer rows would
// leave trailing rows with an empty keyword and no factory.
constexpr std::array<ModeRow, 21> modes{{
    {"lj",
     {counts({3}), {}, {bad_parameters, "For LJ potential use -o sigma,epsilon,cutoff "}},
     any_atoms,
     ExtraShape::pair_polarizability,
     true,
     {2, list_radius_factor},
     make<LennardJones>},
    {"sg",
     {counts({1}), {}, {bad_parameters, "For SG potential use -o cutoff "}},
     any_atoms,
     ExtraShape::blank,
     true,
     {0, list_radius_factor},
     make<SilveraGoldman>},
    {"harm",
     {counts({1}), {}, {bad_parameters, "For 1D harmonic potential use -o k "}},
     at_least_one,
     ExtraShape::dipole_derivative_polarizability,
     true,
     {},
     make<Harmonic1D>},
    {"harm3d",
     {counts({1}), {}, {bad_parameters, "For 3D harmonic potential use -o k "}},
     any_atoms,
     ExtraShape::blank,
     true,
     {},
     make<Harmonic3D>},
    {"morse",
     {counts({0, 3}), morse_defaults, {bad_parameters, "For morse potential use -o r0,D,a (in a.u.) "}},
     {Kind::exactly,
      1,
      {"Expecting 1 atom for 3D Morse (use the effective mass for the atom mass to get proper frequency!) "}},
     ExtraShape::blank,
     true,
     {},
     make<Morse3D>},
    {"zundel",
     {counts({0}), {}, {"Error: no initialization string needed for zundel."}},
     {Kind::exactly, 7, {"Expecting 7 atoms for Zundel potential, O O H H H H H "}},
     ExtraShape::dipole,
     true,
     {},
     make<ZundelCation>},
    {"qtip4pf",
     {counts({0}), {}, {"Error:  no initialization string needed for qtip4pf."}},
     {Kind::water_molecules, 0, {}},
     ExtraShape::dipole,
     true,
     {},
     make<QTip4pF>},
    {"linear",
     {counts({1}), {}, {bad_parameters, "For a linear potential use -o k "}},
     at_least_one,
     ExtraShape::blank,
     true,
     {},
     make<LinearPotential>},
    {"pswater",
     {counts({0}), {}, {"Error: no initialization string needed for Partridge-Schwenke H2O potential."}},
     {Kind::exactly, 3, {"Expecting 3 atoms for P-S water potential, O H H "}},
     ExtraShape::dipole,
     false,
     {},
     make<PartridgeSchwenkeWater>},
    {"lepsm1",
     {counts({0}), {}, {"Error: no initialization string needed for LEPSM1."}},
     {Kind::exactly, 3, {"Expecting 3 atoms for LEPS Model 1  potential, A B C "}},
     ExtraShape::blank,
     false,
     {},
     make<LepsModel1>},
    {"lepsm2",
     {counts({0}), {}, {"Error: no initialization string needed for LEPSM2."}},
     {Kind::exactly, 4, {"Expecting 4 atoms for LEPS Model 2  potential, A B C D n"}},
     ExtraShape::blank,
     true,
     {},
     make<LepsModel2>},
    {"qtip4pf-efield",
     {counts({3}),
      {},
      {"Error:  incorrect initialization string included for qtip4pf-efield.              Provide the three "
       "components of the electric field in V/nm"}},
     {Kind::water_molecules, 0, {}},
     ExtraShape::blank,
     true,
     {},
     make<QTip4pFField>},
    {"eckart",
     {counts({0, 4}), eckart_defaults, {bad_parameters, "For eckart potential use  AA,A,B,k"}},
     at_least_one,
     ExtraShape::blank,
     true,
     {},
     make<EckartBarrier>},
    {"ch4hcbe",
     {counts({0}), {}, {"Error: no initialization string needed for CH4+H CBE potential."}},
     {Kind::exactly,
      6,
      {"Expecting 6 atoms for CH4+H potential, H, C, H, H, H, H ",
       "The expected order is such that atoms 1 to 5 are reactant_1 (CH4)", "and atom 6 is reactant_2 ( H 'free') "}},
     ExtraShape::blank,
     true,
     {},
     make<Ch4hSurface>},
    // The first list radius of ljpolymer is the double 1.2 times the cut-off, where the other pair
    // modes take the single-precision 1.2 widened to double; its rebuilds use the widened factor.
    // A list radius only decides which pairs beyond the cut-off are listed and when the list is
    // rebuilt, never a result.
    {"ljpolymer",
     {counts({4}), {}, {bad_parameters, "For ljpolymer potential use n_monomer,sigma,epsilon,cutoff"}},
     any_atoms,
     ExtraShape::blank,
     true,
     {3, 1.2},
     make<LennardJonesPolymer>},
    {"MB",
     {counts({0, 1}), mb_defaults, {bad_parameters, "For MB potential up to 1 param can be specified"}},
     {Kind::exactly, 1, {"Expecting 1 atom for MB"}},
     ExtraShape::blank,
     true,
     {},
     make<MuellerBrown>},
    {"doublewell",
     {counts({0}), {}, {"Error: no initialization string needed for doublewell."}},
     any_atoms,
     ExtraShape::dipole_friction,
     true,
     {},
     make<DoubleWell>},
    {"doublewell_1D",
     {counts({0}), {}, {"Error: no initialization string needed for 1-dimensional doublewell."}},
     any_atoms,
     ExtraShape::dipole_friction,
     true,
     {},
     make<DoubleWell1D>},
    {"water_dip_pol",
     {any_count, {}, {}},
     {Kind::some_water_molecules, 0, {}},
     ExtraShape::dipole_derivative_polarizability,
     true,
     {},
     make<ScheduledWaterDipole>},
    {"gas",
     {counts({0}), {}, {"Error: no initialization string needed for ideal gas."}},
     any_atoms,
     ExtraShape::blank,
     true,
     {},
     make<IdealGas>},
    {"dummy",
     {counts({0}), {}, {"Error: no initialization string needed for dummy output."}},
     any_atoms,
     ExtraShape::blank,
     true,
     {},
     make<DummyForces>},
}};

}  // namespace

// A view of the constexpr array, valid for the whole run.
std::span<const ModeRow> mode_table() { return modes; }

// A linear search with an exact match, so "mb" finds no row; the caller decides what a null result
// means.
const ModeRow* find_mode(std::string_view keyword) {
    for (const ModeRow& row : modes)
        if (row.keyword == keyword) return &row;
    return nullptr;
}
