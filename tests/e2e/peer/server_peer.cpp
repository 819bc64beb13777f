/*
 * Starts the driver binary as a child process with its standard output and error on non-blocking
 * pipes, listens for its connection, and speaks the server's half of the protocol over that
 * socket. The constructor binds the listening socket and spawns the child with the address options
 * appended. accept() waits for the connection while draining the pipes, and the message methods
 * build on send_bytes and recv_bytes. finish() closes the connection and collects output and exit
 * status. run_driver_offline takes the same spawn and collect path without a socket.
 */
#include "server_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#ifndef DRIVER_BINARY
// execv takes this as a path, so a bare name is looked up in the working directory, not on PATH.
#define DRIVER_BINARY "driver"
#endif

namespace {

// The message reads errno at the throw, so call this right after the failing system call, before
// anything else can change errno.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string unique_unix_name() {
    // The process id keeps names apart across processes and the counter within one; it is atomic
    // so peers made at the same time get distinct numbers.
    static std::atomic<int> counter{0};
    return "peer_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// Reads whatever is available from fd into out; returns false at end of file.
bool read_available(int fd, std::string& out) {
    char buf[65536];
    while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Zero from read means every write end is closed, which is end of file.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Any other error, such as EAGAIN on a drained non-blocking pipe, ends this call with the
        // stream still counted open.
        return true;  // EAGAIN
    }
}

struct Child {
    int pid;
    int out_fd;
    int err_fd;
};

Child spawn(const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) fail("pipe");
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Both pipe ends are closed in the child after dup2, so the parent sees end of file once
        // the child and its descendants exit.
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        std::vector<char*> argv;
        std::string binary = DRIVER_BINARY;
        argv.push_back(binary.data());
        // execv wants non-const char pointers, which data() on a non-const copy gives.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // If exec fails, _exit keeps the child from running the test's code or flushing its
        // buffers; the parent then reads status 127.
        _exit(127);
    }
    // Without closing its own write ends, the parent's reads would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Non-blocking ends let read_available return once a pipe is drained instead of waiting.
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    return {pid, out_pipe[0], err_pipe[0]};
}

// For example, exit(255) gives 255 and death by SIGKILL (9) gives 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Collects output until the child exits (or the time runs out, then kills it).
DriverExit collect(int pid, int out_fd, int err_fd, std::string out, std::string err, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool out_open = out_fd >= 0, err_open = err_fd >= 0;
    while (out_open || err_open) {
        // poll ignores entries with a negative descriptor, so a stream already at end of file
        // cannot wake the loop.
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // The wait is at most 200 ms; its result is not checked, and both open streams are read
        // either way.
        poll(fds, 2, static_cast<int>(std::min<long long>(left, 200)));
        if (out_open) out_open = read_available(out_fd, out);
        if (err_open) err_open = read_available(err_fd, err);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    // This last read takes whatever arrived after the final poll, including after the deadline
    // kill.
    if (out_fd >= 0) {
        read_available(out_fd, out);
        close(out_fd);
    }
    if (err_fd >= 0) {
        read_available(err_fd, err);
        close(err_fd);
    }
    return {std::move(out), std::move(err), decode_status(raw)};
}

}  // namespace

std::array<double, 9> cubic_cell(double length) { return diagonal_cell(length, length, length); }

std::array<double, 9> diagonal_cell(double a, double b, double c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

// Adjugate over determinant; a singular matrix gives all zeros. Example: diagonal_cell(2, 4, 5)
// has determinant 40 and inverse diagonal 0.5, 0.25, 0.2.
std::array<double, 9> inverse_of(const std::array<double, 9>& m) {
    const double det =
        m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (det == 0) return {};
    return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
            (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
            (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}

ServerPeer::ServerPeer(std::vector<std::string> args, bool unix_socket) {
    // Ignoring SIGPIPE makes a write to a driver that has gone fail with an error instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    if (unix_socket) {
        const std::string name = unique_unix_name();
        unix_path_ = "/tmp/qev_" + name;
        // Removing a leftover file at the path keeps bind from failing because it already exists.
        unlink(unix_path_.c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        if (listen_fd_ < 0) fail("socket");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying one byte less than the buffer leaves the zero from value-initialisation as
        // terminator.
        std::strncpy(addr.sun_path, unix_path_.c_str(), sizeof addr.sun_path - 1);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
        // The driver is given only the name, not the /tmp/qev_ path bound here.
        args.insert(args.end(), {"-u", "-a", name});
    } else {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) fail("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, which getsockname then reads back.
        addr.sin_port = 0;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        args.insert(args.end(), {"-a", "127.0.0.1", "-p", std::to_string(ntohs(addr.sin_port))});
    }
    // Listening starts before the spawn, so the driver's connect finds a listener; a backlog of 1
    // is enough for one driver.
    if (listen(listen_fd_, 1) != 0) fail("listen");
    const Child child = spawn(args);
    pid_ = child.pid;
    out_fd_ = child.out_fd;
    err_fd_ = child.err_fd;
}

ServerPeer::~ServerPeer() {
    // pid_ is -1 once the child has been reaped, so it is neither killed nor waited for twice.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (conn_fd_ >= 0) close(conn_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    if (!unix_path_.empty()) unlink(unix_path_.c_str());
}

void ServerPeer::drain_output(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    poll(fds, 2, timeout_ms);
    if (out_fd_ >= 0) read_available(out_fd_, out_);
    if (err_fd_ >= 0) read_available(err_fd_, err_);
}

bool ServerPeer::accept() {
    // Each 100 ms poll is followed by draining the pipes, so a driver that writes a lot cannot
    // block on a full pipe before connecting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            conn_fd_ = ::accept(listen_fd_, nullptr, nullptr);
            return conn_fd_ >= 0;
        }
        drain_output(0);
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            // The driver ended before connecting; keep its output and status for finish().
            while (read_available(out_fd_, out_)) {}
            while (read_available(err_fd_, err_)) {}
            early_status_ = decode_status(raw);
            // Marks the child as reaped, so finish() returns the saved record instead of waiting.
            pid_ = -1;
            return false;
        }
    }
    return false;
}

void ServerPeer::send_bytes(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        std::size_t chunk = n - done;
        // With a piece size set, each send carries at most that many bytes and is followed by a
        // 200 µs pause, so the driver receives the message in several reads.
        if (piece_size_ > 0 && chunk > piece_size_) chunk = piece_size_;
        const ssize_t w = send(conn_fd_, p + done, chunk, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail("send to driver");
        }
        done += static_cast<std::size_t>(w);
        if (piece_size_ > 0) usleep(200);
    }
}

void ServerPeer::send_header(std::string_view word) {
    std::string h(word);
    // resize pads with blanks or truncates: "GETFORCE" becomes "GETFORCE    ", and longer words
    // are cut to 12 bytes.
    h.resize(12, ' ');
    send_bytes(h.data(), 12);
}

bool ServerPeer::recv_bytes(void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < n) {
        pollfd pf{conn_fd_, POLLIN, 0};
        // Each wait for data lasts up to 30 s; a timeout or poll error is reported as false, the
        // same as end of stream.
        if (poll(&pf, 1, 30000) <= 0) return false;
        const ssize_t r = recv(conn_fd_, p + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

std::string ServerPeer::status() {
    send_header("STATUS");
    std::string reply(12, '\0');
    if (!recv_bytes(reply.data(), 12)) return {};
    return reply;
}

void ServerPeer::init(std::int32_t rid, std::string_view text) {
    send_header("INIT");
    send_int(rid);
    send_int(static_cast<std::int32_t>(text.size()));
    send_bytes(text.data(), text.size());
}

void ServerPeer::posdata(const std::array<double, 9>& cell, const std::array<double, 9>& inverse,
                         const std::vector<double>& positions) {
    send_header("POSDATA");
    send_bytes(cell.data(), sizeof cell);
    send_bytes(inverse.data(), sizeof inverse);
    send_int(static_cast<std::int32_t>(positions.size() / 3));
    send_bytes(positions.data(), positions.size() * sizeof(double));
}

ForceReply ServerPeer::getforce() {
    send_header("GETFORCE");
    ForceReply r;
    // Every received byte is appended to r.bytes in order, so two replies can be compared byte for
    // byte.
    auto take = [&](void* dst, std::size_t n) {
        if (!recv_bytes(dst, n)) throw std::runtime_error("driver closed the connection during the force reply");
        const char* c = static_cast<const char*>(dst);
        r.bytes.insert(r.bytes.end(), c, c + n);
    };
    r.header.assign(12, '\0');
    take(r.header.data(), 12);
    take(&r.energy, 8);
    take(&r.nat, 4);
    // The count is checked before the resize, so a corrupt count cannot force a huge allocation.
    if (r.nat < 0 || r.nat > 10000000) throw std::runtime_error("bad atom count in force reply");
    r.forces.resize(3 * static_cast<std::size_t>(r.nat));
    take(r.forces.data(), r.forces.size() * 8);
    take(r.virial.data(), 72);
    take(&r.extra_length, 4);
    if (r.extra_length < 0) throw std::runtime_error("negative extra length");
    r.extra.assign(static_cast<std::size_t>(r.extra_length), '\0');
    take(r.extra.data(), r.extra.size());
    return r;
}

void ServerPeer::close_connection() {
    if (conn_fd_ >= 0) {
        close(conn_fd_);
        conn_fd_ = -1;
    }
}

DriverExit ServerPeer::finish() {
    close_connection();
    // The driver exited before connecting; accept() has already saved its output and status.
    if (pid_ < 0) return {out_, err_, early_status_};
    DriverExit e = collect(pid_, out_fd_, err_fd_, out_, err_, 60000);
    pid_ = -1;
    // collect has closed both pipes, so the destructor must not close them again.
    out_fd_ = err_fd_ = -1;
    return e;
}

DriverExit run_driver_offline(const std::vector<std::string>& args) {
    const Child child = spawn(args);
    return collect(child.pid, child.out_fd, child.err_fd, {}, {}, 60000);
}
