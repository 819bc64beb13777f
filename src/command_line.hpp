// Command line and one-time set-up of the chosen mode.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver_state.hpp"

// The usage text: ten records.
std::vector<std::string> usage_records();

// Reads the whole command line; stops (throws rt::RunEnd) on every error as the driver must.
Settings read_command_line(std::span<const std::string_view> args);

// Checks the parameter count of the chosen mode, builds its model (its one-time set-up) and sets
// the initial protocol state.
void setup_mode(DriverState& state);
