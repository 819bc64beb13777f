#include "runtime/stop.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace rt {

void flush_output() { std::fflush(stdout); }

void stop(std::string_view stop_text) {
    flush_output();
    std::string line = "STOP ";
    line += stop_text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(exit_stop);
}

void quiet_stop() {
    flush_output();
    std::exit(exit_stop);
}

void runtime_error(std::string_view message) {
    flush_output();
    std::string line = "Runtime error: ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(exit_runtime_error);
}

void allocation_failure() {
    flush_output();
    const int err = errno ? errno : ENOMEM;
    std::fprintf(stderr, "Error allocating memory: %s\nAllocation would exceed memory limit\n",
                 std::strerror(err));
    std::fflush(stderr);
    std::exit(exit_allocation);
}

void socket_failure(const char* text) {
    flush_output();
    std::perror(text);
    std::exit(exit_socket);
}

}  // namespace rt
