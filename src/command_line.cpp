#include "command_line.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "evaluate.hpp"
#include "pes/ch4h.hpp"
#include "pes/zundel.hpp"
#include "runtime/numbers.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

constexpr std::array<ModeEntry, 21> modes{{
    {"lj", Mode::lj},
    {"sg", Mode::sg},
    {"harm", Mode::harm},
    {"harm3d", Mode::harm3d},
    {"morse", Mode::morse},
    {"zundel", Mode::zundel},
    {"qtip4pf", Mode::qtip4pf},
    {"linear", Mode::linear},
    {"pswater", Mode::pswater},
    {"lepsm1", Mode::lepsm1},
    {"lepsm2", Mode::lepsm2},
    {"qtip4pf-efield", Mode::qtip4pf_efield},
    {"eckart", Mode::eckart},
    {"ch4hcbe", Mode::ch4hcbe},
    {"ljpolymer", Mode::ljpolymer},
    {"MB", Mode::MB},
    {"doublewell", Mode::doublewell},
    {"doublewell_1D", Mode::doublewell_1D},
    {"water_dip_pol", Mode::water_dip_pol},
    {"gas", Mode::gas},
    {"dummy", Mode::dummy},
}};

constexpr std::string_view mode_list =
    "[dummy|gas|lj|sg|harm|harm3d|morse|zundel|qtip4pf|pswater|lepsm1|lepsm2|qtip4pf-efield|"
    "eckart|ch4hcbe|ljpolymer|MB|doublewell|doublewell_1D]";

enum Pending { none = 0, address = 1, port = 2, keyword = 3, list = 4 };

// The neighbour-list radius factor: the single-precision 1.2 widened to double.
constexpr double list_radius_factor = 1.2000000476837158;

void parse_list(DriverState& s, std::string_view text) {
    std::int32_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view field =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const double value = rt::read_real(field, "the -o parameter list");
        if (static_cast<std::size_t>(count) >= s.parameters.size()) s.parameters.push_back(0.0);
        s.parameters[static_cast<std::size_t>(count)] = value;
        ++count;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    s.parameter_count = count;
}

[[noreturn]] void wrong_count(std::string_view first, std::string_view second = {}) {
    rt::print_record(first);
    if (!second.empty()) rt::print_record(second);
    rt::stop("ENDED");
}

void require_count(const DriverState& s, std::initializer_list<int> counts, std::string_view first,
                   std::string_view second = {}) {
    for (int c : counts)
        if (s.parameter_count == c) return;
    wrong_count(first, second);
}

constexpr std::string_view bad_parameters = "Error: parameters not initialized correctly.";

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

std::span<const ModeEntry> mode_table() { return modes; }

std::string_view mode_keyword(Mode mode) {
    for (const auto& m : modes)
        if (m.mode == mode) return m.keyword;
    return {};
}

void helpmessage() {
    rt::print_record(std::string(" SYNTAX: driver [-u] -a address -p port -m ") + std::string(mode_list) + " ");
    rt::print_record("         -o 'comma_separated_parameters' [-v] ");
    rt::print_record("");
    rt::print_record(" For LJ potential use -o sigma,epsilon,cutoff ");
    rt::print_record(" For SG potential use -o cutoff ");
    rt::print_record(" For 1D/3D harmonic oscillator use -o k ");
    rt::print_record(" For 1D morse oscillator use -o r0,D,a");
    rt::print_record(" For qtip4pf-efield use -o Ex,Ey,Ez with Ei in V/nm");
    rt::print_record(" For ljpolymer use -o n_monomer,sigma,epsilon,cutoff ");
    rt::print_record(
        " For the ideal gas, qtip4pf, zundel, ch4hcbe, tovk, doublewell or doublewell_1D no options are needed! ");
}

void read_command_line(DriverState& s, std::span<const std::string_view> args) {
    s.host = "localhost";
    int pending = none;
    for (std::string_view arg : args) {
        if (arg == "-u") {
            s.inet = 0;
            pending = none;
        } else if (arg == "-a" || arg == "-h") {
            pending = address;
        } else if (arg == "-p") {
            pending = port;
        } else if (arg == "-m") {
            pending = keyword;
        } else if (arg == "-o") {
            pending = list;
        } else if (arg == "-v") {
            s.verbosity = 1;
        } else if (arg == "-vv") {
            s.verbosity = 2;
        } else if (pending == address) {
            const auto last = arg.find_last_not_of(' ');
            s.host = std::string(arg.substr(0, last == std::string_view::npos ? 0 : last + 1));
            pending = none;
        } else if (pending == port) {
            s.port = rt::read_int(arg, "the port number");
            pending = none;
        } else if (pending == keyword) {
            s.mode = Mode::none;
            for (const auto& m : modes)
                if (m.keyword == arg) s.mode = m.mode;
            if (s.mode == Mode::none) {
                rt::print_record(" Unrecognized potential type ", arg);
                rt::print_record(std::string(" Use -m ") + std::string(mode_list) + " ");
                rt::stop("ENDED");
            }
            pending = none;
        } else if (pending == list) {
            parse_list(s, arg);
            pending = none;
        } else {
            rt::print_record(" Unrecognized command line argument ", arg);
            helpmessage();
            rt::stop("ENDED");
        }
    }
    if (s.mode == Mode::none) {
        rt::print_record(" Error, type of potential not specified.");
        helpmessage();
        rt::stop("ENDED");
    }
}

void setup_mode(DriverState& s) {
    const auto& p = s.parameters;
    switch (s.mode) {
        case Mode::none: break;
        case Mode::gas: require_count(s, {0}, "Error: no initialization string needed for ideal gas."); break;
        case Mode::dummy:
            require_count(s, {0}, "Error: no initialization string needed for dummy output.");
            s.random.seed(12345);
            break;
        case Mode::lj:
            require_count(s, {3}, bad_parameters, "For LJ potential use -o sigma,epsilon,cutoff ");
            s.sigma = p[0];
            s.epsilon = p[1];
            s.cutoff = p[2];
            s.list_radius = list_radius_factor * s.cutoff;
            break;
        case Mode::sg:
            require_count(s, {1}, bad_parameters, "For SG potential use -o cutoff ");
            s.cutoff = p[0];
            s.list_radius = list_radius_factor * s.cutoff;
            break;
        case Mode::harm:
            require_count(s, {1}, bad_parameters, "For 1D harmonic potential use -o k ");
            s.force_constant = p[0];
            break;
        case Mode::harm3d:
            require_count(s, {1}, bad_parameters, "For 3D harmonic potential use -o k ");
            s.force_constant = p[0];
            break;
        case Mode::linear:
            require_count(s, {1}, bad_parameters, "For a linear potential use -o k ");
            s.force_constant = p[0];
            break;
        case Mode::morse:
            require_count(s, {0, 3}, bad_parameters, "For morse potential use -o r0,D,a (in a.u.) ");
            if (s.parameter_count == 0) {
                s.parameters[0] = 1.8323925733566284;
                s.parameters[1] = 0.18748511373996735;
                s.parameters[2] = 1.1562696695327759;
            }
            break;
        case Mode::zundel:
            require_count(s, {0}, "Error: no initialization string needed for zundel.");
            prezundelpot();
            prezundeldip();
            break;
        case Mode::qtip4pf: require_count(s, {0}, "Error:  no initialization string needed for qtip4pf."); break;
        case Mode::pswater:
            require_count(s, {0}, "Error: no initialization string needed for Partridge-Schwenke H2O potential.");
            break;
        case Mode::lepsm1: require_count(s, {0}, "Error: no initialization string needed for LEPSM1."); break;
        case Mode::lepsm2: require_count(s, {0}, "Error: no initialization string needed for LEPSM2."); break;
        case Mode::qtip4pf_efield:
            require_count(s, {3},
                          "Error:  incorrect initialization string included for qtip4pf-efield.  "
                          "            Provide the three components of the electric field in V/nm");
            for (int i = 0; i < 3; ++i)
                s.efield[static_cast<std::size_t>(i)] = p[static_cast<std::size_t>(i)] / 514.220652;
            break;
        case Mode::eckart:
            require_count(s, {0, 4}, bad_parameters, "For eckart potential use  AA,A,B,k");
            if (s.parameter_count == 0) {
                s.parameters[0] = 0.0;
                s.parameters[1] = 0.6604700088500977;
                s.parameters[2] = 0.009108646986925942;
                s.parameters[3] = 0.5511521610893899;
            }
            // The barrier width divides the coordinate: a zero width has no barrier to evaluate.
            if (s.parameters[1] == 0.0) rt::runtime_error("eckart: the barrier width A must not be zero");
            break;
        case Mode::ch4hcbe:
            require_count(s, {0}, "Error: no initialization string needed for CH4+H CBE potential.");
            prepot();
            break;
        case Mode::ljpolymer:
            require_count(s, {4}, bad_parameters, "For ljpolymer potential use n_monomer,sigma,epsilon,cutoff");
            {
                const double rounded = std::round(p[0]);  // halves away from zero
                if (!(rounded >= std::numeric_limits<std::int32_t>::min() &&
                      rounded <= std::numeric_limits<std::int32_t>::max()))
                    rt::runtime_error("ljpolymer: n_monomer does not fit a 4-byte integer");
                s.n_monomer = static_cast<std::int32_t>(rounded);
            }
            // The bead count divides the atom index: a chain needs at least one bead.
            if (s.n_monomer < 1)
                rt::runtime_error("ljpolymer: n_monomer is " + std::to_string(s.n_monomer) +
                                  ", but a chain needs at least 1 bead");
            s.sigma = p[1];
            s.epsilon = p[2];
            s.cutoff = p[3];
            s.list_radius = 1.2 * s.cutoff;
            s.k_spring = 57.14643787085518 * s.epsilon;
            break;
        case Mode::MB:
            require_count(s, {0, 1}, bad_parameters, "For MB potential up to 1 param can be specified");
            if (s.parameter_count == 0) s.parameters[0] = 0.0047378032468259335;
            break;
        case Mode::doublewell: require_count(s, {0}, "Error: no initialization string needed for doublewell."); break;
        case Mode::doublewell_1D:
            require_count(s, {0}, "Error: no initialization string needed for 1-dimensional doublewell.");
            break;
        case Mode::water_dip_pol:
            if (s.parameter_count == 5) {
                s.schedule.nbeads = schedule_value(p[0], 1, "nbeads");
                s.schedule.dipole_freq = schedule_value(p[1], 1, "dipole_freq");
                s.schedule.der_freq = schedule_value(p[2], 1, "der_freq");
                s.schedule.nsteps_eq = schedule_value(p[3], std::numeric_limits<std::int32_t>::min(), "nsteps_eq");
                s.schedule.nsteps_neq = schedule_value(p[4], std::numeric_limits<std::int32_t>::min(), "nsteps_neq");
            }
            break;
    }
    // Every mode but pswater and lepsm1 starts initialised.
    s.isinit = (s.mode == Mode::pswater || s.mode == Mode::lepsm1) ? 0 : 1;
}
