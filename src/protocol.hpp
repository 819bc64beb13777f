// The client side of the wire protocol: announces and opens the connection, then serves
// STATUS, INIT, POSDATA and GETFORCE until an unexpected header stops the program.
#pragma once

#include <cstdint>

#include "driver_state.hpp"

// Prints the -v connection records, opens the connection and runs the loop; never returns.
[[noreturn]] void run_driver(DriverState& state);

// The protocol loop on an open connection; never returns.
[[noreturn]] void protocol_loop(DriverState& state, std::int32_t socket_fd);
