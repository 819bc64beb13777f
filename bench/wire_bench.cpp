// One simulation step over the wire, as a server of the usual kind drives it: each field in its
// own send, Nagle's algorithm left on. Per step the server asks STATUS, sends POSDATA, asks STATUS
// again and GETFORCE, and reads the whole reply. Measured for the real driver in mode gas over
// TCP and over a UNIX-domain socket, and for a raw echo client that reads the same bytes and
// answers with a reply of the same size in one write, the floor that the transport sets.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire_order.hpp"

#ifndef DRIVER_BINARY
#define DRIVER_BINARY "driver"
#endif

namespace {

enum class Client { driver, echo };
enum class Transport { tcp, unix_socket };

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

bool read_exactly(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    for (std::size_t done = 0; done < n;) {
        const ssize_t r = recv(fd, p + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

void write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail("send");
        done += static_cast<std::size_t>(w);
    }
}

// The raw echo client: connects, reads every message exactly and answers STATUS and GETFORCE
// with replies of the driver's sizes, each in one write. It sets what any client should
// (no Nagle delay, prompt acknowledgements), so it measures the transport alone.
[[noreturn]] void run_echo(Transport transport, const std::string& address, int port, std::int32_t nat) {
    const int fd = socket(transport == Transport::tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
    if (transport == Transport::tcp) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } else {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, address.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    }
    const std::size_t n3 = 3 * static_cast<std::size_t>(nat);
    std::vector<char> positions(148 + 8 * n3);
    std::vector<char> reply(12 + 8 + 4 + 8 * n3 + 72 + 4 + 1, 0);
    std::memcpy(reply.data(), "FORCEREADY  ", 12);
    std::memcpy(reply.data() + 20, &nat, 4);
    const std::int32_t one_byte = 1;
    std::memcpy(reply.data() + reply.size() - 5, &one_byte, 4);
    reply.back() = ' ';
    bool hasdata = false;
    auto quickack = [&] {
        const int one = 1;
        if (transport == Transport::tcp) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    };
    while (true) {
        char header[12];
        quickack();
        if (!read_exactly(fd, header, 12)) _exit(0);
        if (std::memcmp(header, "STATUS      ", 12) == 0) {
            write_all(fd, hasdata ? "HAVEDATA    " : "READY       ", 12);
        } else if (std::memcmp(header, "POSDATA     ", 12) == 0) {
            quickack();
            if (!read_exactly(fd, positions.data(), positions.size())) _exit(0);
            hasdata = true;
        } else if (std::memcmp(header, "GETFORCE    ", 12) == 0) {
            write_all(fd, reply.data(), reply.size());
            hasdata = false;
        } else {
            _exit(0);
        }
    }
}

// The server's side: listens, starts the client, and drives it step by step.
class Server {
public:
    Server(Client client, Transport transport, std::int32_t nat) : nat_(nat) {
        signal(SIGPIPE, SIG_IGN);
        std::string address;
        int port = 0;
        if (transport == Transport::tcp) {
            listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
            socklen_t len = sizeof addr;
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin_port);
            address = "127.0.0.1";
        } else {
            name_ = "wire_bench_" + std::to_string(getpid());
            path_ = "/tmp/qev_" + name_;
            unlink(path_.c_str());
            listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
            if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
            address = path_;
        }
        if (listen(listen_fd_, 1) != 0) fail("listen");
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (client == Client::echo) run_echo(transport, address, port, nat);
            std::vector<std::string> args{DRIVER_BINARY, "-m", "gas"};
            if (transport == Transport::tcp)
                args.insert(args.end(), {"-a", address, "-p", std::to_string(port)});
            else
                args.insert(args.end(), {"-u", "-a", name_});
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        conn_fd_ = accept(listen_fd_, nullptr, nullptr);
        if (conn_fd_ < 0) fail("accept");
        positions_.resize(3 * static_cast<std::size_t>(nat));
        for (std::size_t k = 0; k < positions_.size(); ++k) positions_[k] = 0.37 * static_cast<double>(k % 101);
        reply_.resize(12 + 8 + 4 + 24 * static_cast<std::size_t>(nat) + 72 + 4 + 1);
    }

    ~Server() {
        send_header("EXIT");
        close(conn_fd_);
        close(listen_fd_);
        int raw = 0;
        waitpid(pid_, &raw, 0);
        if (!path_.empty()) unlink(path_.c_str());
    }

    // One step, every field in its own send.
    void step() {
        status();
        send_header("POSDATA");
        write_all(conn_fd_, cell_.data(), sizeof cell_);
        write_all(conn_fd_, cell_.data(), sizeof cell_);
        write_all(conn_fd_, &nat_, sizeof nat_);
        write_all(conn_fd_, positions_.data(), positions_.size() * sizeof(double));
        status();
        send_header("GETFORCE");
        if (!read_exactly(conn_fd_, reply_.data(), reply_.size())) throw std::runtime_error("reply cut short");
    }

private:
    void send_header(const char* word) {
        std::string h(word);
        h.resize(12, ' ');
        write_all(conn_fd_, h.data(), 12);
    }
    void status() {
        send_header("STATUS");
        char reply[12];
        if (!read_exactly(conn_fd_, reply, 12)) throw std::runtime_error("no STATUS reply");
    }

    std::int32_t nat_;
    int listen_fd_ = -1, conn_fd_ = -1, pid_ = -1;
    std::string name_, path_;
    std::array<double, 9> cell_{20, 0, 0, 0, 20, 0, 0, 0, 20};
    std::vector<double> positions_;
    std::vector<char> reply_;
};

void BM_GasStep(benchmark::State& state, Client client, Transport transport) {
    Server server(client, transport, static_cast<std::int32_t>(state.range(0)));
    server.step();  // the first POSDATA allocates
    for (auto _ : state) server.step();
}

// Each client over each transport, at 648, 4,000 and 32,000 atoms.
const bool gas_steps_registered = [] {
    const struct {
        const char* name;
        Client client;
        Transport transport;
    } runs[] = {{"BM_GasStep/driver_tcp", Client::driver, Transport::tcp},
                {"BM_GasStep/driver_unix", Client::driver, Transport::unix_socket},
                {"BM_GasStep/echo_tcp", Client::echo, Transport::tcp},
                {"BM_GasStep/echo_unix", Client::echo, Transport::unix_socket}};
    for (const auto& run : runs)
        benchmark::RegisterBenchmark(run.name, BM_GasStep, run.client, run.transport)
            ->Arg(648)
            ->Arg(4000)
            ->Arg(32000)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    return true;
}();

// The two passes of a step that touch every coordinate: positions from wire order into storage
// order, forces back, each with its test that every value is finite.
void BM_WireOrder(benchmark::State& state, bool vector) {
    const auto nat = static_cast<std::int64_t>(state.range(0));
    std::vector<double> wire(static_cast<std::size_t>(3 * nat)), store(wire.size());
    for (std::size_t k = 0; k < wire.size(); ++k) wire[k] = 0.37 * static_cast<double>(k % 101);
    for (auto _ : state) {
        const AtomArray atoms(store.data(), nat);
        bool finite = vector ? wire_to_storage(wire.data(), atoms) : wire_to_storage_reference(wire.data(), atoms);
        finite &= vector ? storage_to_wire(atoms, wire.data()) : storage_to_wire_reference(atoms, wire.data());
        benchmark::DoNotOptimize(finite);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 4 * 24 * nat);
}
BENCHMARK_CAPTURE(BM_WireOrder, reference, false)->Arg(4000)->Arg(32000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WireOrder, vector, true)->Arg(4000)->Arg(32000)->Unit(benchmark::kMicrosecond);

}  // namespace
