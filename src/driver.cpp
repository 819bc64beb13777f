// driver: force provider for a molecular-simulation server. Reads its command line, sets up
// the chosen model potential, connects to the server and serves it until told to stop.
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "protocol.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    DriverState state;
    read_command_line(state, args);
    setup_mode(state);
    require_built_mode(state);
    run_driver(state);
}
