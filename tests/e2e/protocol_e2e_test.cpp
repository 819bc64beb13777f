// The driver end to end: the real binary, a real socket, the server's side of the protocol.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server_peer.hpp"

namespace {

using Args = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#if !defined(__SANITIZE_ADDRESS__)
// Starts the driver under an address-space limit of the given size (its process inherits the
// limit); null when this process already runs under a lower one.
std::unique_ptr<ServerPeer> peer_under_limit(const Args& args, rlim_t bytes) {
    rlimit saved{};
    if (getrlimit(RLIMIT_AS, &saved) != 0) return nullptr;
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < bytes) return nullptr;
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    if (setrlimit(RLIMIT_AS, &limited) != 0) return nullptr;
    auto peer = std::make_unique<ServerPeer>(args);
    setrlimit(RLIMIT_AS, &saved);
    return peer;
}
#endif

TEST(Protocol, StatusFollowsInitAndData) {
    ServerPeer peer({"-m", "gas"});
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.status(), "READY       ");
    peer.posdata(cubic_cell(10.0), {0, 0, 0, 1, 1, 1});
    EXPECT_EQ(peer.status(), "HAVEDATA    ");
    ForceReply r = peer.getforce();
    EXPECT_EQ(r.header, "FORCEREADY  ");
    EXPECT_EQ(peer.status(), "READY       ");
    // A second GETFORCE answers again, byte for byte.
    ForceReply again = peer.getforce();
    EXPECT_EQ(again.bytes, r.bytes);
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.status, 255);
    EXPECT_EQ(e.err, "Error reading from socket: the server closed the connection\n");
}

TEST(Protocol, GasModeSendsTinyVirialAndSingleBlank) {
    ServerPeer peer({"-m", "gas"});
    ASSERT_TRUE(peer.accept());
    peer.posdata(cubic_cell(10.0), {0.5, 0.25, 1, 2, 3, 4});
    ForceReply r = peer.getforce();
    EXPECT_EQ(r.energy, 0.0);
    EXPECT_EQ(r.nat, 2);
    for (double f : r.forces) EXPECT_EQ(f, 0.0);
    for (double v : r.virial) EXPECT_EQ(v, 1.0e-200);
    EXPECT_EQ(r.extra_length, 1);
    EXPECT_EQ(r.extra, " ");
    // 12 + 8 + 4 + 48 + 72 + 4 bytes and the one-byte extra text.
    EXPECT_EQ(r.bytes.size(), 12u + 8 + 4 + 48 + 72 + 4 + 1);
}

TEST(Protocol, HarmonicModesComputeEnergyForcesAndVirial) {
    {
        ServerPeer peer({"-m", "harm", "-o", "2.0"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(10.0), {1.5, 2, 3, 4, 5, 6});
        ForceReply r = peer.getforce();
        EXPECT_DOUBLE_EQ(r.energy, 0.5 * 2.0 * 1.5 * 1.5);
        EXPECT_EQ(r.forces, (std::vector<double>{-3.0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(r.virial, (std::array<double, 9>{-4.5, 0, 0, 0, 0, 0, 0, 0, 0}));
        // Dipole (x, 0, 0), derivative one at atom 1's x, polarizability x^2 at (1,1).
        const std::string expected =
            "{\"dipole\": [        1.50000000,     0.00000000,     0.00000000   ],"
            "\"dipole_derivative\": [        1.00000000,     0.00000000,     0.00000000,     0.00000000,"
            "     0.00000000,     0.00000000   ],"
            "\"polarizability\": [        2.25000000,     0.00000000,     0.00000000,     0.00000000,"
            "     0.00000000,     0.00000000,     0.00000000,     0.00000000,     0.00000000   ]}";
        EXPECT_EQ(r.extra, expected);
        EXPECT_EQ(r.extra_length, static_cast<std::int32_t>(expected.size()));
    }
    {
        // harm3d: virial row i holds atom i's products, sent row by row.
        ServerPeer peer({"-m", "harm3d", "-o", "2"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(10.0), {1, 2, 3, 4, 5, 6});
        ForceReply r = peer.getforce();
        EXPECT_DOUBLE_EQ(r.energy, 0.5 * 2.0 * (1 + 4 + 9 + 16 + 25 + 36));
        EXPECT_EQ(r.forces, (std::vector<double>{-2, -4, -6, -8, -10, -12}));
        EXPECT_EQ(r.virial, (std::array<double, 9>{-2, -8, -18, -32, -50, -72, 0, 0, 0}));
        EXPECT_EQ(r.extra, " ");
    }
    {
        // harm3d with four atoms: the fourth adds energy and force but nothing to the virial.
        ServerPeer peer({"-m", "harm3d", "-o", "1"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(10.0), {1, 0, 0, 0, 1, 0, 0, 0, 1, 7, 7, 7});
        ForceReply r = peer.getforce();
        EXPECT_DOUBLE_EQ(r.energy, 0.5 * (3 + 3 * 49));
        EXPECT_EQ(r.virial, (std::array<double, 9>{-1, 0, 0, 0, -1, 0, 0, 0, -1}));
    }
    {
        ServerPeer peer({"-m", "linear", "-o", "0.5"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(10.0), {3, 1, 1});
        ForceReply r = peer.getforce();
        EXPECT_DOUBLE_EQ(r.energy, 1.5);
        EXPECT_EQ(r.forces, (std::vector<double>{-0.5, 0, 0}));
        EXPECT_EQ(r.virial, (std::array<double, 9>{-1.5, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(Protocol, DummyModeIsReproducibleAndCentred) {
    auto run = [] {
        ServerPeer peer({"-m", "dummy"});
        EXPECT_TRUE(peer.accept());
        peer.posdata(cubic_cell(10.0), std::vector<double>(12, 0.0));
        ForceReply first = peer.getforce();
        peer.posdata(cubic_cell(10.0), std::vector<double>(12, 0.0));
        ForceReply second = peer.getforce();
        first.bytes.insert(first.bytes.end(), second.bytes.begin(), second.bytes.end());
        return first;
    };
    const ForceReply a = run();
    const ForceReply b = run();
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_GE(a.energy, -0.5);
    EXPECT_LT(a.energy, 0.5);
    for (double f : a.forces) {
        EXPECT_GE(f, -0.5);
        EXPECT_LT(f, 0.5);
    }
    EXPECT_NE(a.forces[0], a.forces[1]);
}

TEST(Protocol, NeedInitUntilInitInModesThatWaitForIt) {
    // pswater and lepsm1 start uninitialised; gas stands in here for the INIT handling itself,
    // whose text is read off the stream whatever its length.
    ServerPeer peer({"-m", "gas", "-v"});
    ASSERT_TRUE(peer.accept());
    peer.init(7, "abc");
    EXPECT_EQ(peer.status(), "READY       ");
    const std::string long_text(10000, 'x');
    peer.init(8, long_text);
    peer.init(9, "");
    EXPECT_EQ(peer.status(), "READY       ");
    peer.send_header("EXIT");
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(contains(e.out, "\n  Initializing system from wrapper, using abc\n"));
    EXPECT_TRUE(contains(e.out, "\n  Initializing system from wrapper, using " + std::string(4096, 'x') + "\n"));
}

TEST(Protocol, TracesAtVerbosityTwo) {
    ServerPeer peer({"-m", "gas", "-vv"});
    ASSERT_TRUE(peer.accept());
    peer.init(5, "abc");
    peer.posdata({1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0.5, 0, 0});
    peer.getforce();
    peer.status();
    peer.send_header("EXIT");
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.status, 0);
    const std::string expected =
        "  Message from server: INIT\n"
        "     !read!=> RID:            5\n"
        "     !read!=> init_length:            3\n"
        "     !read!=> init_string: abc\n"
        "  Initializing system from wrapper, using abc\n"
        "  Message from server: POSDATA\n"
        "     !read!=> cell:    1.0000000000000000        2.0000000000000000        3.0000000000000000     "
        "   4.0000000000000000        5.0000000000000000        6.0000000000000000        7.0000000000000000     "
        "   8.0000000000000000        9.0000000000000000     \n";
    EXPECT_TRUE(contains(e.out, expected)) << e.out;
    EXPECT_TRUE(contains(e.out,
                         "     !read!=> cbuf:            1\n"
                         "  Allocating buffer and data arrays, with            1  atoms\n"));
    EXPECT_TRUE(contains(e.out,
                         "     !write!=> FORCEREADY  \n"
                         "     !write!=> pot:    0.0000000000000000     \n"
                         "     !write!=> nat:           1\n"
                         "     !write!=> forces:   0.0000000000000000        0.0000000000000000     "
                         "   0.0000000000000000     \n"));
    EXPECT_TRUE(contains(e.out, "     !write!=> extra_length:            1\n     !write!=> extra: empty\n"));
    EXPECT_TRUE(contains(e.out, "     !write!=> READY       \n"));
    EXPECT_TRUE(contains(e.out, "  Unexpected header EXIT        \n"));
    EXPECT_EQ(e.err, "STOP ENDED\n");
}

// The dipole shape's trace shows the whole 4096-character text buffer; the long shapes have none.
TEST(Protocol, ExtraTextTracesByShape) {
    {
        ServerPeer peer({"-m", "pswater", "-vv"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(30), {0, 0, 0, 1.8, 0, 0, -0.45, 1.74, 0});
        const ForceReply r = peer.getforce();
        peer.send_header("EXIT");
        const DriverExit e = peer.finish();
        std::string buffer = r.extra;
        buffer.resize(4096, ' ');
        EXPECT_TRUE(
            contains(e.out, "     !write!=> extra_length:           67\n     !write!=> extra: " + buffer + "\n"));
    }
    {
        ServerPeer peer({"-m", "harm", "-o", "1", "-vv"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(30), {1, 0, 0});
        peer.getforce();
        peer.send_header("EXIT");
        const DriverExit e = peer.finish();
        EXPECT_TRUE(contains(e.out, "     !write!=> strss: ")) << e.out;
        EXPECT_FALSE(contains(e.out, "extra")) << e.out;
    }
}

TEST(Protocol, ConnectionRecordsAndUnixSocket) {
    {
        ServerPeer peer({"-m", "gas", "-v"}, /*unix_socket=*/true);
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(5), {1, 2, 3});
        EXPECT_EQ(peer.getforce().nat, 1);
        peer.send_header("EXIT");
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out.rfind("  DRIVER - Connecting to host peer_", 0), 0u) << e.out;
        EXPECT_TRUE(contains(e.out, "\n  using an UNIX socket.\n"));
    }
    {
        ServerPeer peer({"-m", "gas", "-v"});
        ASSERT_TRUE(peer.accept());
        peer.send_header("EXIT");
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.out.rfind("  DRIVER - Connecting to host 127.0.0.1\n  on port ", 0), 0u) << e.out;
        EXPECT_TRUE(contains(e.out, "  using an internet socket.\n"));
    }
}

TEST(Protocol, UnexpectedHeadersStop) {
    for (const std::string& header : {std::string("EXIT        "), std::string("STATUS\0\0\0\0\0\0", 12)}) {
        ServerPeer peer({"-m", "gas"});
        ASSERT_TRUE(peer.accept());
        peer.send_bytes(header.data(), 12);
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, "  Unexpected header " + header + "\n");
        EXPECT_EQ(e.err, "STOP ENDED\n");
    }
}

// The cell arrives row by row: wire value 3(i-1)+j is element (i, j). The q-TIP4P/F cell test
// reports the elements above the diagonal, which shows the orientation.
TEST(Protocol, CellArrivesRowByRow) {
    ServerPeer peer({"-m", "qtip4pf"});
    ASSERT_TRUE(peer.accept());
    const std::array<double, 9> cell = {20, 1, 2, 3, 20, 5, 6, 7, 20};
    peer.posdata(cell, std::vector<double>(9, 0.0));
    const DriverExit e = peer.finish();
    EXPECT_EQ(e.out,
              "  qtip4pf PES only works with orthorhombic cells   1.0000000000000000        2.0000000000000000     "
              "   5.0000000000000000     \n");
}

// A server of the usual kind sends every field in its own send and leaves Nagle's algorithm on.
// The driver acknowledges what arrives at once and sends each reply in one write, so a step costs
// a few round trips on this machine, well under a millisecond. With a stall back (a delayed
// acknowledgement, some 40 ms, before each of the server's fields or the driver's) these 2,000
// steps would take minutes; they must be done within one.
TEST(Protocol, ServerWithNagleOnIsNotHeldBack) {
    ServerPeer peer({"-m", "gas"});
    ASSERT_TRUE(peer.accept());
    const std::vector<double> positions(3 * 648, 0.5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int steps = 0;
    for (; steps < 2000 && std::chrono::steady_clock::now() < deadline; ++steps) {
        ASSERT_EQ(peer.status(), "READY       ");
        peer.posdata(cubic_cell(20), positions);
        ASSERT_EQ(peer.status(), "HAVEDATA    ");
        ASSERT_EQ(peer.getforce().nat, 648);
    }
    EXPECT_EQ(steps, 2000) << "steps done within a minute";
    peer.send_header("EXIT");
    EXPECT_EQ(peer.finish().status, 0);
}

TEST(Protocol, BytesInSmallPiecesAreGathered) {
    ServerPeer peer({"-m", "harm3d", "-o", "1"});
    ASSERT_TRUE(peer.accept());
    peer.set_piece_size(5);
    peer.posdata(cubic_cell(10.0), {1, 2, 3});
    ForceReply r = peer.getforce();
    EXPECT_EQ(r.forces, (std::vector<double>{-1, -2, -3}));
}

// Messages that would overrun memory or desynchronise the stream end the driver with a
// message and status 2.
TEST(Protocol, MalformedMessagesAreRefused) {
    struct Case {
        const char* name;
        void (*send)(ServerPeer&);
        const char* message;
    };
    const std::vector<Case> cases = {
        {"negative INIT length",
         [](ServerPeer& p) {
             p.send_header("INIT");
             p.send_int(1);
             p.send_int(-5);
         },
         "negative text length"},
        {"negative atom count",
         [](ServerPeer& p) {
             p.send_header("POSDATA");
             const auto c = cubic_cell(5);
             p.send_bytes(c.data(), 72);
             p.send_bytes(c.data(), 72);
             p.send_int(-3);
         },
         "negative atom count"},
        {"atom count changes",
         [](ServerPeer& p) {
             p.posdata(cubic_cell(5), {0, 0, 0});
             p.posdata(cubic_cell(5), {0, 0, 0, 1, 1, 1});
         },
         "after the first one had"},
        {"GETFORCE before POSDATA", [](ServerPeer& p) { p.send_header("GETFORCE"); }, "before any POSDATA"},
        {"position not a number",
         [](ServerPeer& p) {
             p.posdata(cubic_cell(5), {0, 0, 0, 1, std::nan(""), 1});
         },
         "non-finite coordinate of atom 2"},
    };
    for (const auto& c : cases) {
        ServerPeer peer({"-m", "gas"});
        ASSERT_TRUE(peer.accept());
        c.send(peer);
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 2) << c.name;
        EXPECT_TRUE(contains(e.err, c.message)) << c.name << ": " << e.err;
    }
}

// The count of the first POSDATA sizes nothing before the positions arrive: a message that
// announces 30,000,000 atoms (2.75 GB of arrays) or the largest count, from a server that then
// leaves, ends as a closed connection under an address-space limit of 1 GB, not as a failed
// allocation. In the double-well modes, whose friction tensor grows as the square of the count,
// a size that overflows is still refused at once.
TEST(Protocol, AtomCountsBeforeTheirPositions) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#else
    struct Case {
        const char* mode;
        std::int32_t count;
        int status;
        const char* message;
    };
    for (const Case& c :
         {Case{"gas", 30000000, 255, "Error reading from socket: the server closed the connection\n"},
          Case{"morse", 30000000, 255, "Error reading from socket: the server closed the connection\n"},
          Case{"gas", 2147483647, 255, "Error reading from socket: the server closed the connection\n"},
          Case{"doublewell", 2147483647, 2, "Integer overflow when calculating the amount of memory"},
          Case{"doublewell_1D", 400000000, 2, "Integer overflow when calculating the amount of memory"}}) {
        const auto peer = peer_under_limit({"-m", c.mode}, 1ul << 30);
        if (!peer) GTEST_SKIP() << "no address-space limit of 1 GB";
        ASSERT_TRUE(peer->accept());
        peer->send_header("POSDATA");
        const auto cell = cubic_cell(5);
        peer->send_bytes(cell.data(), 72);
        peer->send_bytes(cell.data(), 72);
        peer->send_int(c.count);
        const std::vector<double> some(3, 0.5);
        peer->send_bytes(some.data(), 24);
        const DriverExit e = peer->finish();
        EXPECT_EQ(e.status, c.status) << c.mode;
        EXPECT_TRUE(contains(e.err, c.message)) << c.mode << ": " << e.err;
    }
#endif
}

// The friction text of a large double-well system needs twice the memory of the tensor itself:
// under an address-space limit that the tensor fits and the text does not, the reply ends as a
// failed allocation (status 1), not as an abort, and none of it is sent.
TEST(Protocol, ExtraTextWithoutMemoryIsAnAllocationFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#else
    // 2000 atoms: the tensor takes 288 MB, its text about 576 MB more.
    const auto peer = peer_under_limit({"-m", "doublewell"}, 600ul << 20);
    if (!peer) GTEST_SKIP() << "no address-space limit of 600 MB";
    ASSERT_TRUE(peer->accept());
    peer->posdata(cubic_cell(50), std::vector<double>(3 * 2000, 0.1));
    peer->send_header("GETFORCE");
    // The reply leaves whole or not at all: not even its header arrives.
    char header[12];
    EXPECT_FALSE(peer->recv_bytes(header, sizeof header));
    const DriverExit e = peer->finish();
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(contains(e.err, "\nAllocation would exceed memory limit\n")) << e.err;
#endif
}

// 20,000 atoms within the list radius of each other have 2 x 10^8 pairs, 800 MB of list: under an
// address-space limit of 512 MB the list's build runs out of memory as it grows, and the run ends
// as a failed allocation (status 1), not as an abort, before any energy is computed.
TEST(Protocol, PairListWithoutMemoryIsAnAllocationFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#else
    const auto peer = peer_under_limit({"-m", "lj", "-o", "1,0.01,2.5", "-v"}, 512ul << 20);
    if (!peer) GTEST_SKIP() << "no address-space limit of 512 MB";
    ASSERT_TRUE(peer->accept());
    // A 1.5 bohr cube in a 100 bohr cell: every pair is shorter than the list radius of 3.
    std::vector<double> positions(3 * 20000);
    for (std::size_t k = 0; k < positions.size(); ++k)
        positions[k] = 10.0 + 1.5e-4 * static_cast<double>((k * 7919) % 10007);
    peer->posdata(cubic_cell(100.0), positions);
    const DriverExit e = peer->finish();
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(contains(e.err, "\nAllocation would exceed memory limit\n")) << e.err;
    EXPECT_TRUE(contains(e.out, " Allocating neighbour lists.\n")) << e.out;
    EXPECT_FALSE(contains(e.out, "Calculated energy")) << e.out;
#endif
}

// 3,900 atoms: a friction tensor of 11,700^2 values, whose text would take 2.2 GB, more than a
// 4-byte length can give. The driver refuses it before building it: under a limit of 1.6 GB it
// has room for the 1.1 GB tensor but not for the text, and it ends with the run-time error.
TEST(Protocol, ExtraTextTooLongToSendIsRefusedBeforeItIsBuilt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#else
    const auto peer = peer_under_limit({"-m", "doublewell"}, 1600ul << 20);
    if (!peer) GTEST_SKIP() << "no address-space limit of 1.6 GB";
    ASSERT_TRUE(peer->accept());
    std::vector<double> positions(3 * 3900);
    for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = 0.001 * static_cast<double>(k % 997);
    peer->posdata(cubic_cell(100.0), positions);
    peer->send_header("GETFORCE");
    const DriverExit e = peer->finish();
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err, "Runtime error: The extra text is longer than a 4-byte length can give\n");
#endif
}

TEST(Protocol, ClosedPeerEndsWithSocketTexts) {
    {
        // The server closes in the middle of the positions.
        ServerPeer peer({"-m", "gas"});
        ASSERT_TRUE(peer.accept());
        peer.send_header("POSDATA");
        const auto c = cubic_cell(5);
        peer.send_bytes(c.data(), 72);
        peer.send_bytes(c.data(), 40);
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 255);
        EXPECT_EQ(e.err, "Error reading from socket: the server closed the connection\n");
    }
    {
        // The server asks for a large reply and leaves: the write fails, no SIGPIPE.
        ServerPeer peer({"-m", "harm3d", "-o", "1"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(5), std::vector<double>(3 * 200000, 0.1));
        peer.send_header("GETFORCE");
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 255);
        EXPECT_TRUE(contains(e.err, "Error writing to socket: server has quit or connection broke: ")) << e.err;
    }
}

TEST(Protocol, ConnectionFailures) {
    // A UNIX name too long for the socket path is refused before connecting.
    DriverExit e = run_driver_offline({"-m", "gas", "-u", "-a", std::string(200, 'n')});
    EXPECT_EQ(e.status, 255);
    EXPECT_TRUE(contains(e.err, "Error opening UNIX socket: path unavailable, or already existing: "));
    e = run_driver_offline({"-m", "gas", "-u", "-a", "no_such_server_here"});
    EXPECT_EQ(e.status, 255);
    EXPECT_TRUE(contains(e.err, "Error opening UNIX socket"));

    // A port where nobody listens.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    close(fd);
    e = run_driver_offline({"-m", "gas", "-a", "127.0.0.1", "-p", std::to_string(port)});
    EXPECT_EQ(e.status, 255);
    EXPECT_TRUE(contains(e.err, "Error opening INET socket: wrong port or server unreachable: "));

    e = run_driver_offline({"-m", "gas", "-a", "no.such.host.invalid", "-p", "1"});
    EXPECT_EQ(e.status, 255);
    EXPECT_TRUE(contains(e.err, "Error fetching host data. Wrong host name?: "));
    EXPECT_FALSE(contains(e.err, "Success")) << e.err;
}

// Nothing that is not a number is sent: not an energy, force or virial, and not a value of the
// extra text, whose JSON has no word for it.
TEST(Protocol, NonFiniteResultsAreNeverSent) {
    struct Case {
        Args args;
        std::vector<double> positions;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"-m", "harm", "-o", "1e300"}, {1e10, 0, 0}, "Mode harm produced a non-finite energy"},
        {{"-m", "doublewell_1D"}, {0.1, 1e154, 0}, "Mode doublewell_1D produced a non-finite dipole"},
        {{"-m", "water_dip_pol"},
         {0, 0, 0, 0, 0, 0, -0.45, 1.74, 0},
         "Mode water_dip_pol produced a non-finite polarizability"},
    };
    for (const Case& c : cases) {
        ServerPeer peer(c.args);
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(5), c.positions);
        peer.send_header("GETFORCE");
        char header[12];
        EXPECT_FALSE(peer.recv_bytes(header, sizeof header)) << c.args[1];
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 2) << c.args[1];
        EXPECT_TRUE(contains(e.err, c.message)) << e.err;
    }
}

TEST(Protocol, ModesThatUseAtomOneNeedOne) {
    for (const char* mode : {"harm", "linear"}) {
        ServerPeer peer({"-m", mode, "-o", "1"});
        ASSERT_TRUE(peer.accept());
        peer.posdata(cubic_cell(5), {});
        const DriverExit e = peer.finish();
        EXPECT_EQ(e.status, 2) << mode;
        EXPECT_TRUE(contains(e.err, "needs at least 1 atom")) << e.err;
    }
}

}  // namespace
