// The client side of the wire protocol: announces and opens the connection, then serves
// STATUS, INIT, POSDATA and GETFORCE until an unexpected header stops the run.
#pragma once

#include "driver_state.hpp"
#include "transport/stream.hpp"

// Prints the -v connection records, opens the connection and runs the loop; ends only by
// throwing rt::RunEnd.
[[noreturn]] void run_driver(DriverState& state);

// The protocol loop on an open stream; ends only by throwing rt::RunEnd.
[[noreturn]] void protocol_loop(DriverState& state, ByteStream& stream);
