/*
 * Each end function throws a RunEnd that carries its exit status and its standard-error text, so
 * control unwinds to main. finish then prints the carried records on standard output, flushes,
 * writes the error text to standard error and returns the status.
 */
#include "runtime/stop.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/record.hpp"

namespace rt {

void flush_output() { std::fflush(stdout); }

void stop(std::string_view stop_text, std::vector<std::string> records) {
    throw RunEnd{RunEnd::Kind::stop, exit_stop, std::move(records), "STOP " + std::string(stop_text) + '\n'};
}

void quiet_stop() { throw RunEnd{RunEnd::Kind::quiet_stop, exit_stop, {}, {}}; }

std::string escaped(std::string_view text) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x20 to 0x7E are kept as they are; any other byte becomes \x and two uppercase hex
        // digits, so a tab becomes \x09 and byte 0xC3 becomes \xC3.
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

void runtime_error(std::string_view message) {
    throw RunEnd{RunEnd::Kind::runtime_error, exit_runtime_error, {}, "Runtime error: " + escaped(message) + '\n'};
}

void allocation_failure() {
    // When errno is zero, ENOMEM is used instead, so a failure that set no errno is still
    // described as running out of memory.
    const int err = errno ? errno : ENOMEM;
    std::string text =
        "Error allocating memory: " + std::string(std::strerror(err)) + "\nAllocation would exceed memory limit\n";
    throw RunEnd{RunEnd::Kind::allocation_failure, exit_allocation, {}, std::move(text)};
}

void socket_failure(std::string_view text, std::string_view description) {
    throw RunEnd{RunEnd::Kind::socket_failure, exit_socket, {}, escaped(text) + ": " + escaped(description) + '\n'};
}

// The form of perror: the text, a colon, a blank and the description of errno.
void socket_failure(const char* text) { socket_failure(text, std::strerror(errno)); }

int finish(const RunEnd& end) {
    for (const std::string& record : end.records) print_line(record);
    // Flushing standard output before writing to standard error keeps the records ahead of the
    // error text when both streams go to the same place.
    flush_output();
    std::fwrite(end.error_text.data(), 1, end.error_text.size(), stderr);
    std::fflush(stderr);
    return end.status;
}

}  // namespace rt
