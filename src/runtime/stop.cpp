#include "runtime/stop.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace rt {

void flush_output() { std::fflush(stdout); }

namespace {

// Flushes standard output, writes prefix + text as one line on standard error and exits.
[[noreturn]] void exit_with_line(std::string_view prefix, std::string_view text, int status) {
    flush_output();
    std::string line(prefix);
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(status);
}

}  // namespace

void stop(std::string_view stop_text) { exit_with_line("STOP ", stop_text, exit_stop); }

void quiet_stop() {
    flush_output();
    std::exit(exit_stop);
}

void runtime_error(std::string_view message) { exit_with_line("Runtime error: ", message, exit_runtime_error); }

void allocation_failure() {
    flush_output();
    const int err = errno ? errno : ENOMEM;
    std::fprintf(stderr, "Error allocating memory: %s\nAllocation would exceed memory limit\n", std::strerror(err));
    std::fflush(stderr);
    std::exit(exit_allocation);
}

void socket_failure(const char* text) {
    flush_output();
    std::perror(text);
    std::exit(exit_socket);
}

}  // namespace rt
