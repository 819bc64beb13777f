// Typed reads and writes over the connection: 4-byte integers, doubles, arrays of doubles and
// fixed-length texts, all in the machine's native (little-endian) order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transport/sockets.hpp"

inline void readbuffer_i(std::int32_t fd, std::int32_t& value) { readbuffer(fd, &value, sizeof value); }
inline void readbuffer_d(std::int32_t fd, double& value) { readbuffer(fd, &value, sizeof value); }
inline void readbuffer_dv(std::int32_t fd, std::span<double> values) {
    readbuffer(fd, values.data(), values.size_bytes());
}
// Reads n bytes into a text of length L (n <= L), blank-padded after the bytes read.
inline void readbuffer_s(std::int32_t fd, std::string& text, std::size_t L, std::size_t n) {
    text.assign(L, ' ');
    readbuffer(fd, text.data(), n);
}

inline void writebuffer_i(std::int32_t fd, std::int32_t value) { writebuffer(fd, &value, sizeof value); }
inline void writebuffer_d(std::int32_t fd, double value) { writebuffer(fd, &value, sizeof value); }
inline void writebuffer_dv(std::int32_t fd, std::span<const double> values) {
    writebuffer(fd, values.data(), values.size_bytes());
}
inline void writebuffer_s(std::int32_t fd, std::string_view text) { writebuffer(fd, text.data(), text.size()); }
