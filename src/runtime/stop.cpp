#include "runtime/stop.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/record.hpp"

namespace rt {

void flush_output() { std::fflush(stdout); }

void stop(std::string_view stop_text, std::vector<std::string> records) {
    std::string text = "STOP ";
    text += stop_text;
    text += '\n';
    throw RunEnd{RunEnd::Kind::stop, exit_stop, std::move(records), std::move(text)};
}

void quiet_stop() { throw RunEnd{RunEnd::Kind::quiet_stop, exit_stop, {}, {}}; }

void runtime_error(std::string_view message) {
    std::string text = "Runtime error: ";
    text += message;
    text += '\n';
    throw RunEnd{RunEnd::Kind::runtime_error, exit_runtime_error, {}, std::move(text)};
}

void allocation_failure() {
    const int err = errno ? errno : ENOMEM;
    std::string text = "Error allocating memory: ";
    text += std::strerror(err);
    text += "\nAllocation would exceed memory limit\n";
    throw RunEnd{RunEnd::Kind::allocation_failure, exit_allocation, {}, std::move(text)};
}

void socket_failure(const char* text) {
    // The form of perror: the text, a colon, a blank and the description of errno.
    const int err = errno;
    std::string line = text;
    line += ": ";
    line += std::strerror(err);
    line += '\n';
    throw RunEnd{RunEnd::Kind::socket_failure, exit_socket, {}, std::move(line)};
}

int finish(const RunEnd& end) {
    for (const std::string& record : end.records) print_line(record);
    flush_output();
    std::fwrite(end.error_text.data(), 1, end.error_text.size(), stderr);
    std::fflush(stderr);
    return end.status;
}

}  // namespace rt
