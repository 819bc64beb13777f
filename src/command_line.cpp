#include "command_line.hpp"

#include <string>

#include "runtime/numbers.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

// The keywords that the usage text and the unknown-keyword message offer: the usage text's own
// list, in its own order, which does not offer linear or water_dip_pol although -m takes them.
constexpr std::string_view mode_list =
    "[dummy|gas|lj|sg|harm|harm3d|morse|zundel|qtip4pf|pswater|lepsm1|lepsm2|qtip4pf-efield|"
    "eckart|ch4hcbe|ljpolymer|MB|doublewell|doublewell_1D]";

// The option whose value the next argument is.
enum class Pending { none, address, port, keyword, list };

std::vector<double> parse_list(std::string_view text) {
    std::vector<double> values;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view field =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        values.push_back(rt::read_real(field, "the -o parameter list"));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return values;
}

// The records of a stop, followed by the usage text.
std::vector<std::string> with_usage(std::string first) {
    std::vector<std::string> records{std::move(first)};
    for (std::string& line : usage_records()) records.push_back(std::move(line));
    return records;
}

}  // namespace

std::vector<std::string> usage_records() {
    // The last line names the Partridge-Schwenke mode by its old name, tovk; -m selects it as pswater.
    return {
        rt::record(std::string(" SYNTAX: driver [-u] -a address -p port -m ") + std::string(mode_list) + " "),
        rt::record("         -o 'comma_separated_parameters' [-v] "),
        rt::record(""),
        rt::record(" For LJ potential use -o sigma,epsilon,cutoff "),
        rt::record(" For SG potential use -o cutoff "),
        rt::record(" For 1D/3D harmonic oscillator use -o k "),
        rt::record(" For 1D morse oscillator use -o r0,D,a"),
        rt::record(" For qtip4pf-efield use -o Ex,Ey,Ez with Ei in V/nm"),
        rt::record(" For ljpolymer use -o n_monomer,sigma,epsilon,cutoff "),
        rt::record(
            " For the ideal gas, qtip4pf, zundel, ch4hcbe, tovk, doublewell or doublewell_1D no options are needed! "),
    };
}

Settings read_command_line(std::span<const std::string_view> args) {
    Settings s;
    Pending pending = Pending::none;
    for (std::string_view arg : args) {
        if (arg == "-u") {
            s.inet = false;
            pending = Pending::none;
        } else if (arg == "-a" || arg == "-h") {
            pending = Pending::address;
        } else if (arg == "-p") {
            pending = Pending::port;
        } else if (arg == "-m") {
            pending = Pending::keyword;
        } else if (arg == "-o") {
            pending = Pending::list;
        } else if (arg == "-v") {
            s.verbosity = 1;
        } else if (arg == "-vv") {
            s.verbosity = 2;
        } else if (pending == Pending::address) {
            const auto last = arg.find_last_not_of(' ');
            s.host = std::string(arg.substr(0, last == std::string_view::npos ? 0 : last + 1));
            pending = Pending::none;
        } else if (pending == Pending::port) {
            s.port = rt::read_int(arg, "the port number");
            pending = Pending::none;
        } else if (pending == Pending::keyword) {
            s.mode = find_mode(arg);
            if (s.mode == nullptr)
                rt::stop("ENDED", {rt::record(" Unrecognized potential type ", arg),
                                   rt::record(std::string(" Use -m ") + std::string(mode_list) + " ")});
            pending = Pending::none;
        } else if (pending == Pending::list) {
            s.parameters = parse_list(arg);
            pending = Pending::none;
        } else {
            rt::stop("ENDED", with_usage(rt::record(" Unrecognized command line argument ", arg)));
        }
    }
    // A TCP port is a 16-bit number; a larger value would silently name another port.
    if (s.inet && (s.port < 1 || s.port > 65535))
        rt::runtime_error("The port number " + std::to_string(s.port) + " is outside the range 1 to 65535");
    if (s.mode == nullptr) rt::stop("ENDED", with_usage(rt::record(" Error, type of potential not specified.")));
    return s;
}

void setup_mode(DriverState& state) {
    const ModeRow& row = state.mode();
    const ParameterRule& rule = row.parameters;
    std::span<const double> parameters = state.settings.parameters;
    if (!rule.accepts(static_cast<std::int64_t>(parameters.size()))) {
        std::vector<std::string> records{rt::record(rule.records[0])};
        if (!rule.records[1].empty()) records.push_back(rt::record(rule.records[1]));
        rt::stop("ENDED", std::move(records));
    }
    if (parameters.empty()) parameters = rule.defaults;
    state.model = row.make(parameters);
    if (row.lists.kept()) {
        const double cutoff = parameters[static_cast<std::size_t>(row.lists.cutoff_parameter)];
        // A pair cut-off of zero or below reaches no pair, and turns the tail correction around.
        if (!(cutoff > 0.0))
            rt::runtime_error(std::string(row.keyword) + ": the pair cut-off is " + rt::g17(cutoff) +
                              ", but it must be above zero");
        state.lists.cutoff = cutoff;
        state.lists.list_radius = row.lists.first_radius_factor * cutoff;
    }
    state.isinit = row.starts_initialised;
}
