// The socket layer: opens one client stream connection (TCP or UNIX-domain) and moves exact
// byte counts over it. Every failure ends the process with a fixed text and status 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Prefix of the UNIX-domain socket path; the address is appended to it.
inline constexpr std::string_view unix_socket_prefix = "/tmp/qev_";

// Connects to host:port over TCP when inet > 0, else to the UNIX socket "/tmp/qev_" + host.
void open_socket(std::int32_t& socket_fd, std::int32_t inet, std::int32_t port, std::string_view host);
// Reads exactly len bytes (gathering pieces); end of stream or an error ends the process.
void readbuffer(std::int32_t socket_fd, void* data, std::size_t len);
// Writes all len bytes (completing partial writes); an error ends the process.
void writebuffer(std::int32_t socket_fd, const void* data, std::size_t len);
