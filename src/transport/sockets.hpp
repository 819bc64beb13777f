// The socket layer: opens one client stream connection (TCP or UNIX-domain) and moves exact
// byte counts over it. Every failure ends the run as a socket failure: it throws the rt::RunEnd of
// rt::socket_failure (a fixed text, status 255), which main turns into the exit.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Prefix of the UNIX-domain socket path; the address is appended to it.
inline constexpr std::string_view unix_socket_prefix = "/tmp/qev_";

// Connects to host:port over TCP when inet, else to the UNIX socket "/tmp/qev_" + host, and
// returns the connected descriptor. A TCP connection sends small writes at once (no Nagle delay).
std::int32_t open_socket(bool inet, std::int32_t port, std::string_view host);
// Reads at least one and at most len bytes, whatever has arrived; returns the count. End of
// stream or an error ends the run. With prompt_acks (TCP), what arrives is acknowledged at
// once, so that a server whose sends wait for acknowledgements (Nagle) is not held back.
std::size_t readsome(std::int32_t socket_fd, void* data, std::size_t len, bool prompt_acks);
// Reads exactly len bytes (gathering pieces); end of stream or an error ends the run.
void readbuffer(std::int32_t socket_fd, void* data, std::size_t len, bool prompt_acks = false);
// Writes all len bytes (completing partial writes); an error ends the run.
void writebuffer(std::int32_t socket_fd, const void* data, std::size_t len);
// Writes all bytes of the pieces in order, with as few calls as the system allows (one, as a
// rule); an error ends the run. The pieces' bases may be advanced on partial writes.
void writebuffers(std::int32_t socket_fd, std::span<iovec> pieces);
