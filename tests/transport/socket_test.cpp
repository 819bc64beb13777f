// The socket layer and the streams on top of it, in-process: connections on this machine, pieces
// of every size, partial writes, and the texts of the ways a connection ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_end.hpp"
#include "transport/sockets.hpp"
#include "transport/stream.hpp"

namespace {

// A listening TCP socket on the loopback address, any free port.
struct TcpListener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    TcpListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        EXPECT_EQ(listen(fd, 1), 0);
    }
    ~TcpListener() { close(fd); }
};

struct SocketPair {
    int ours = -1, theirs = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~SocketPair() {
        close(ours);
        if (theirs >= 0) close(theirs);
    }
    void close_theirs() {
        close(theirs);
        theirs = -1;
    }
};

std::vector<char> pattern(std::size_t n) {
    std::vector<char> bytes(n);
    std::mt19937 gen(5);
    for (char& b : bytes) b = static_cast<char>(gen());
    return bytes;
}

// Sends the bytes in pieces of random sizes (1 byte to 9 KiB), as a server's sends may arrive.
void send_in_pieces(int fd, const std::vector<char>& bytes) {
    std::mt19937 gen(9);
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, 1 + gen() % 9000);
        const ssize_t w = send(fd, bytes.data() + done, n, MSG_NOSIGNAL);
        ASSERT_GT(w, 0);
        done += static_cast<std::size_t>(w);
    }
}

// Over TCP, small writes leave at once: a reply does not wait for the server to acknowledge the
// one before. The UNIX-domain connection has no such option and still connects.
TEST(Sockets, TcpConnectionSendsWithoutDelay) {
    TcpListener listener;
    std::int32_t fd = open_socket(true, listener.port, "127.0.0.1");
    ASSERT_GE(fd, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    close(fd);

    const std::string name = "socket_test_" + std::to_string(getpid());
    const std::string path = std::string(unix_socket_prefix) + name;
    unlink(path.c_str());
    const int listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listen_fd, 1), 0);
    fd = open_socket(false, 0, name);
    EXPECT_GE(fd, 0);
    close(fd);
    close(listen_fd);
    unlink(path.c_str());
}

// Fields of every size, short ones that share the read buffer and long ones read in place, come
// out whole and in order whatever pieces the bytes arrive in; over TCP too, where every read
// also re-arms the prompt acknowledgements.
TEST(Sockets, StreamGathersFieldsOfEverySize) {
    const std::vector<std::size_t> fields = {12, 72, 72, 4, 100000, 12, 1, 4095, 4096, 4097, 3, 65536, 8, 250000, 7};
    const std::size_t total = std::accumulate(fields.begin(), fields.end(), std::size_t{0});
    const std::vector<char> bytes = pattern(total);
    auto check = [&](int read_fd, int write_fd, bool tcp) {
        std::thread server([&] { send_in_pieces(write_fd, bytes); });
        SocketStream stream(read_fd, tcp);
        std::size_t at = 0;
        for (std::size_t n : fields) {
            std::vector<char> field(n);
            stream.read(field.data(), n);
            ASSERT_EQ(std::memcmp(field.data(), bytes.data() + at, n), 0) << "field of " << n << " bytes at " << at;
            at += n;
        }
        server.join();
    };
    {
        SocketPair pair;
        check(pair.ours, pair.theirs, false);
    }
    TcpListener listener;
    const std::int32_t fd = open_socket(true, listener.port, "127.0.0.1");
    const int server_fd = accept(listener.fd, nullptr, nullptr);
    check(fd, server_fd, true);
    close(server_fd);
    close(fd);
}

// The pieces of one message go out whole and in order, also when the system takes them in part
// (a small send buffer) and when there are more of them than one call takes.
TEST(Sockets, PiecesLeaveWholeAndInOrder) {
    SocketPair pair;
    const int small = 4096;
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::vector<char> bytes = pattern(300000);
    std::vector<OutPiece> pieces;
    std::mt19937 gen(3);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, gen() % 3 == 0 ? 0 : gen() % 20000);
        pieces.push_back({bytes.data() + at, n});
        at += n;
    }
    ASSERT_GT(pieces.size(), 16u);
    std::vector<char> received(bytes.size());
    std::thread server([&] {
        std::size_t done = 0;
        while (done < received.size()) {
            const ssize_t r = recv(pair.theirs, received.data() + done, received.size() - done, 0);
            if (r <= 0) break;
            done += static_cast<std::size_t>(r);
        }
    });
    SocketStream stream(pair.ours, false);
    stream.write_pieces(pieces);
    server.join();
    EXPECT_EQ(received, bytes);
}

// A connection that the server closes is named as such, without a stale system text; a call
// that fails adds the system's description.
TEST(Sockets, EndsOfTheConnectionAreNamed) {
    const std::string closed = "Error reading from socket: the server closed the connection\n";
    {
        SocketPair pair;
        pair.close_theirs();
        SocketStream stream(pair.ours, false);
        char header[12];
        EXPECT_TRUE(ends_with([&] { stream.read(header, 12); }, 255, closed));
        EXPECT_EQ(run_end_of([&] { stream.read(header, 12); })->error_text, closed);
    }
    {
        // Closed in the middle of a field.
        SocketPair pair;
        ASSERT_EQ(send(pair.theirs, "POSDA", 5, 0), 5);
        pair.close_theirs();
        SocketStream stream(pair.ours, false);
        std::vector<char> field(100000);
        EXPECT_EQ(run_end_of([&] { stream.read(field.data(), field.size()); })->error_text, closed);
    }
    {
        const std::byte bytes[5]{};
        MemoryStream stream(bytes);
        char header[12];
        EXPECT_EQ(run_end_of([&] { stream.read(header, 12); })->error_text, closed);
    }
    {
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        SocketStream stream(pipe_fds[0], false);
        char header[12];
        EXPECT_TRUE(ends_with(
            [&] { stream.read(header, 12); }, 255,
            "Error reading from socket: server has quit or connection broke: " + std::string(std::strerror(ENOTSOCK))));
        SocketStream out(pipe_fds[1], false);
        EXPECT_TRUE(ends_with(
            [&] { out.write("READY       ", 12); }, 255,
            "Error writing to socket: server has quit or connection broke: " + std::string(std::strerror(ENOTSOCK))));
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
}

// A host name that does not resolve: the resolver's own description, not a stale system text.
TEST(Sockets, FailedLookupGivesTheResolversText) {
    const auto end = run_end_of([] { open_socket(true, 1, "no.such.host.invalid"); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 255);
    const std::string prefix = "Error fetching host data. Wrong host name?: ";
    ASSERT_EQ(end->error_text.rfind(prefix, 0), 0u) << end->error_text;
    const std::string description = end->error_text.substr(prefix.size());
    bool resolver_text = false;
    for (int code : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA})
        resolver_text = resolver_text || description == std::string(gai_strerror(code)) + "\n";
    EXPECT_TRUE(resolver_text) << description;
}

}  // namespace
