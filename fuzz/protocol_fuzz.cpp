// Fuzz target: the protocol loop driven in-process by a server's byte stream.
//
// Input: byte 0 chooses the mode (a command line of the table below), byte 1 the verbosity
// (0, -v or -vv); the rest is what the server sends. Every way the run may end is an rt::RunEnd
// with one of the program's exit statuses; anything else (a sanitizer report, another exception,
// a crash, a hang, memory beyond the fuzzer's limit) is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "driver_state.hpp"
#include "protocol.hpp"
#include "runtime/alloc.hpp"
#include "runtime/stop.hpp"
#include "transport/stream.hpp"

namespace {

// The command lines (after -m) the first byte chooses from: every mode but zundel, whose
// coefficient files have their own target, with the parameters a run of it would be given.
constexpr std::array<std::array<std::string_view, 3>, 20> command_lines{{
    {"gas", "", ""},
    {"dummy", "", ""},
    {"harm", "-o", "1.5"},
    {"harm3d", "-o", "2"},
    {"linear", "-o", "0.5"},
    {"morse", "", ""},
    {"lj", "-o", "1,0.01,2.5"},
    {"sg", "-o", "5"},
    {"ljpolymer", "-o", "4,1,0.01,2.5"},
    {"qtip4pf", "", ""},
    {"qtip4pf-efield", "-o", "0.1,0.2,0.3"},
    {"water_dip_pol", "", ""},
    {"pswater", "", ""},
    {"lepsm1", "", ""},
    {"lepsm2", "", ""},
    {"eckart", "", ""},
    {"MB", "", ""},
    {"ch4hcbe", "", ""},
    {"doublewell", "", ""},
    {"doublewell_1D", "", ""},
}};

constexpr std::array<std::string_view, 3> verbosity_flags = {"", "-v", "-vv"};

bool is_exit_status(int status) {
    return status == rt::exit_stop || status == rt::exit_allocation || status == rt::exit_runtime_error ||
           status == rt::exit_socket;
}

// What main does with the command line and the connection, the connection being the input.
void run(const std::array<std::string_view, 3>& command_line, std::string_view verbosity,
         std::span<const std::byte> server) {
    std::vector<std::string_view> args = {"-m"};
    for (std::string_view arg : command_line)
        if (!arg.empty()) args.push_back(arg);
    if (!verbosity.empty()) args.push_back(verbosity);
    // As in main: memory refused to a buffer that the run grows ends it as a failed allocation.
    rt::allocating([&] {
        DriverState state;
        state.settings = read_command_line(args);
        setup_mode(state);
        MemoryStream stream(server);
        protocol_loop(state, stream);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return -1;  // not kept in the corpus
    const auto& command_line = command_lines[data[0] % command_lines.size()];
    const std::string_view verbosity = verbosity_flags[data[1] % verbosity_flags.size()];
    const std::span<const std::byte> server(reinterpret_cast<const std::byte*>(data + 2), size - 2);
    try {
        run(command_line, verbosity, server);
    } catch (const rt::RunEnd& end) {
        // The clean end of a run; its status must be one the program documents.
        if (!is_exit_status(end.status)) __builtin_trap();
        return 0;
    }
    __builtin_trap();  // protocol_loop never returns
}
