// Ways the program ends. Every exit of the program goes through here, so standard output is
// always flushed before the final texts reach standard error.
#pragma once

#include <string_view>

namespace rt {

// Exit statuses.
inline constexpr int exit_stop = 0;
inline constexpr int exit_allocation = 1;
inline constexpr int exit_runtime_error = 2;
inline constexpr int exit_socket = 255;

// Orderly stop: "STOP <text>" on standard error, status 0.
[[noreturn]] void stop(std::string_view stop_text);
// Stop without a stop text, status 0 (the CH4+H conversion layer ends this way).
[[noreturn]] void quiet_stop();
// Run-time error report on standard error, status 2.
[[noreturn]] void runtime_error(std::string_view message);
// Failed allocation: the system's description and "Allocation would exceed memory limit", status 1.
[[noreturn]] void allocation_failure();
// Socket failure: the text through the system's error reporter (perror), status 255.
[[noreturn]] void socket_failure(const char* text);

// Flushes standard output (before anything goes to standard error).
void flush_output();

}  // namespace rt
