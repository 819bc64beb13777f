// Command line, mode table and one-time set-up of the chosen mode.
#pragma once

#include <span>
#include <string_view>

#include "driver_state.hpp"

struct ModeEntry {
    std::string_view keyword;
    Mode mode;
};

// The mode keywords in the order in which they are tested.
std::span<const ModeEntry> mode_table();
// The keyword of a mode ("" for Mode::none).
std::string_view mode_keyword(Mode mode);

// Prints the usage text (ten records).
void helpmessage();

// Reads the whole command line into state; stops on every error as the driver must.
void read_command_line(DriverState& state, std::span<const std::string_view> args);

// Checks the parameter count of the chosen mode and runs its one-time set-up.
void setup_mode(DriverState& state);
