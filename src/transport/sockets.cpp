#include "transport/sockets.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/stop.hpp"

namespace {

constexpr const char* unix_text = "Error opening UNIX socket: path unavailable, or already existing";

void open_inet(std::int32_t& socket_fd, std::int32_t port, const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        rt::socket_failure("Error fetching host data. Wrong host name?");
    // The list is freed however this ends.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> res(found, freeaddrinfo);
    // Only the first address of the list is tried.
    const int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd < 0) rt::socket_failure("Error opening socket");
    if (connect(fd, res->ai_addr, res->ai_addrlen) < 0)
        rt::socket_failure("Error opening INET socket: wrong port or server unreachable");
    socket_fd = fd;
}

void open_unix(std::int32_t& socket_fd, const std::string& host) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = std::string(unix_socket_prefix) + host;
    // The path and its NUL byte must fit the address record; a longer name is refused.
    if (path.size() + 1 > sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        rt::socket_failure(unix_text);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) rt::socket_failure(unix_text);
    socket_fd = fd;
}

}  // namespace

void open_socket(std::int32_t& socket_fd, std::int32_t inet, std::int32_t port, std::string_view host) {
    // Only the bytes before the first NUL name the host.
    const std::string name(host.substr(0, host.find('\0')));
    if (inet > 0)
        open_inet(socket_fd, port, name);
    else
        open_unix(socket_fd, name);
}

void readbuffer(std::int32_t socket_fd, void* data, std::size_t len) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = read(socket_fd, bytes + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) rt::socket_failure("Error reading from socket: server has quit or connection broke");
        done += static_cast<std::size_t>(n);
    }
}

void writebuffer(std::int32_t socket_fd, const void* data, std::size_t len) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL: a closed peer gives an error here, not a SIGPIPE.
        const ssize_t n = send(socket_fd, bytes + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rt::socket_failure("Error writing to socket: server has quit or connection broke");
        done += static_cast<std::size_t>(n);
    }
}
