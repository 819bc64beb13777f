#include "transport/sockets.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/stop.hpp"

namespace {

constexpr const char* unix_text = "Error opening UNIX socket: path unavailable, or already existing";
constexpr const char* read_text = "Error reading from socket: server has quit or connection broke";
constexpr const char* write_text = "Error writing to socket: server has quit or connection broke";

struct AddressListFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

int open_inet(std::int32_t port, const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const std::unique_ptr<addrinfo, AddressListFree> list(found);
    constexpr const char* lookup_text = "Error fetching host data. Wrong host name?";
    // The resolver describes its own failures; only EAI_SYSTEM leaves the description in errno.
    if (rc == EAI_SYSTEM) rt::socket_failure(lookup_text);
    if (rc != 0) rt::socket_failure(lookup_text, gai_strerror(rc));
    if (found == nullptr) rt::socket_failure(lookup_text, "no address for this name");
    // Only the first address of the list is tried.
    const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0) rt::socket_failure("Error opening socket");
    if (connect(fd, found->ai_addr, found->ai_addrlen) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        rt::socket_failure("Error opening INET socket: wrong port or server unreachable");
    }
    // Every reply leaves in one write; holding its bytes back until the server acknowledges
    // earlier ones (Nagle) would only add the server's delayed acknowledgement to each step.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int open_unix(const std::string& host) {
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
    if (fd < 0) rt::socket_failure(unix_text);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        rt::socket_failure(unix_text);
    }
    return fd;
}

}  // namespace

std::int32_t open_socket(bool inet, std::int32_t port, std::string_view host) {
    // Only the bytes before the first NUL name the host.
    const std::string name(host.substr(0, host.find('\0')));
    return inet ? open_inet(port, name) : open_unix(name);
}

std::size_t readsome(std::int32_t socket_fd, void* data, std::size_t len, bool prompt_acks) {
    while (true) {
#ifdef TCP_QUICKACK
        // The system falls back to delayed acknowledgements after a while; re-armed before every
        // read, each piece of a message is acknowledged as it arrives.
        if (prompt_acks) {
            const int one = 1;
            setsockopt(socket_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
#else
        (void)prompt_acks;
#endif
        const ssize_t n = recv(socket_fd, data, len, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) rt::socket_failure("Error reading from socket", "the server closed the connection");
        if (errno != EINTR) rt::socket_failure(read_text);
    }
}

void readbuffer(std::int32_t socket_fd, void* data, std::size_t len, bool prompt_acks) {
    auto* bytes = static_cast<char*>(data);
    for (std::size_t done = 0; done < len;) done += readsome(socket_fd, bytes + done, len - done, prompt_acks);
}

void writebuffer(std::int32_t socket_fd, const void* data, std::size_t len) {
    iovec piece{const_cast<void*>(data), len};
    writebuffers(socket_fd, {&piece, 1});
}

void writebuffers(std::int32_t socket_fd, std::span<iovec> pieces) {
    while (!pieces.empty()) {
        if (pieces.front().iov_len == 0) {
            pieces = pieces.subspan(1);
            continue;
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = std::min<std::size_t>(pieces.size(), IOV_MAX);
        // MSG_NOSIGNAL: a closed peer gives an error here, not a SIGPIPE.
        const ssize_t n = sendmsg(socket_fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rt::socket_failure(write_text);
        // Skip what went out; a partial write resumes inside the piece where it stopped.
        auto sent = static_cast<std::size_t>(n);
        while (sent > 0 && sent >= pieces.front().iov_len) {
            sent -= pieces.front().iov_len;
            pieces = pieces.subspan(1);
        }
        if (sent > 0) {
            pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + sent;
            pieces.front().iov_len -= sent;
        }
    }
}
