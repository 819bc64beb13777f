// Ways the program ends. Each end is a value, RunEnd, thrown from wherever the run cannot go on
// and caught by main alone, which prints what it carries and exits with its status: kernels,
// readers and the protocol loop never end the process themselves.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

// Exit statuses.
inline constexpr int exit_stop = 0;
inline constexpr int exit_allocation = 1;
inline constexpr int exit_runtime_error = 2;
inline constexpr int exit_socket = 255;

// One end of the run: the records still to be written on standard output (whole lines, each
// with its leading blank), the text for standard error, and the exit status.
struct RunEnd {
    enum class Kind { stop, quiet_stop, runtime_error, allocation_failure, socket_failure };
    Kind kind;
    int status;
    std::vector<std::string> records;
    std::string error_text;
};

// Orderly stop: the records on standard output, "STOP <text>" on standard error, status 0.
[[noreturn]] void stop(std::string_view stop_text, std::vector<std::string> records = {});
// Stop without a stop text, status 0 (the CH4+H conversion layer ends this way).
[[noreturn]] void quiet_stop();
// Run-time error report on standard error, status 2. Bytes of the message that are not printable
// (raw bytes from a file, the command line or the socket) are shown escaped.
[[noreturn]] void runtime_error(std::string_view message);
// Failed allocation: the system's description and "Allocation would exceed memory limit", status 1.
[[noreturn]] void allocation_failure();
// Socket failure of a system call: the text and the system's description of errno, as the
// system's error reporter (perror) writes them, status 255.
[[noreturn]] void socket_failure(const char* text);
// Socket failure described by the caller instead (a closed connection, a resolver's error):
// "text: description", status 255.
[[noreturn]] void socket_failure(std::string_view text, std::string_view description);

// The text with every byte outside printable ASCII written as \xNN.
std::string escaped(std::string_view text);

// Writes what the end carries (standard output first, flushed, then standard error) and returns
// its exit status. main's last act.
int finish(const RunEnd& end);

// Flushes standard output (before anything goes to standard error).
void flush_output();

}  // namespace rt
