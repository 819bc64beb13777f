// Typed reads and writes over the connection: 4-byte integers, arrays of doubles and fixed-length
// texts, all in the machine's native (little-endian) order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transport/stream.hpp"

inline void readbuffer_i(ByteStream& stream, std::int32_t& value) { stream.read(&value, sizeof value); }
inline void readbuffer_dv(ByteStream& stream, std::span<double> values) {
    stream.read(values.data(), values.size_bytes());
}
// Reads n bytes into a text of length L (n <= L), blank-padded after the bytes read.
inline void readbuffer_s(ByteStream& stream, std::string& text, std::size_t L, std::size_t n) {
    text.assign(L, ' ');
    stream.read(text.data(), n);
}

inline void writebuffer_s(ByteStream& stream, std::string_view text) { stream.write(text.data(), text.size()); }
