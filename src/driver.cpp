// driver: force provider for a molecular-simulation server. Reads its command line, sets up
// the chosen model potential, connects to the server and serves it until the run ends.
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "protocol.hpp"
#include "runtime/alloc.hpp"
#include "runtime/stop.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a refused allocation comes back to the program, which reports it with
// its own message and status, as in a normal build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

int main(int argc, char** argv) {
    // Every end of the run arrives here as a value. Memory refused to any buffer the run grows
    // (the extra text, a trace record) ends it as a failed allocation, not as an abort, and a
    // size that no buffer can have as the run-time error of an overflowing size.
    try {
        rt::allocating([&] {
            const std::vector<std::string_view> args(argv + 1, argv + argc);
            DriverState state;
            state.settings = read_command_line(args);
            setup_mode(state);
            run_driver(state);
        });
    } catch (const rt::RunEnd& end) {
        return rt::finish(end);
    }
}
