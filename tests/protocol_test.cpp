// The protocol loop driven in-process through a stream in memory: what a message costs before
// its data arrives, the atom-count refusal, the reply's single write and the values that must
// never reach the extra text.
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "run_end.hpp"

namespace {

// The server's side of a conversation, as bytes.
class Messages {
public:
    Messages& header(std::string word) {
        word.resize(12, ' ');
        return raw(word.data(), 12);
    }
    Messages& integer(std::int32_t v) { return raw(&v, sizeof v); }
    Messages& doubles(const std::vector<double>& v) { return raw(v.data(), v.size() * sizeof(double)); }
    // A POSDATA message up to its atom count, for a server that sends the positions next or stops.
    Messages& posdata_count(std::int32_t count) {
        const std::vector<double> cell = {20, 0, 0, 0, 20, 0, 0, 0, 20}, inverse = {0.05, 0, 0, 0, 0.05, 0, 0, 0, 0.05};
        return header("POSDATA").doubles(cell).doubles(inverse).integer(count);
    }
    Messages& posdata(const std::vector<double>& positions, std::int32_t count = -1) {
        return posdata_count(count >= 0 ? count : static_cast<std::int32_t>(positions.size() / 3)).doubles(positions);
    }
    std::span<const std::byte> bytes() const { return bytes_; }

private:
    Messages& raw(const void* data, std::size_t n) {
        const auto* b = static_cast<const std::byte*>(data);
        bytes_.insert(bytes_.end(), b, b + n);
        return *this;
    }
    std::vector<std::byte> bytes_;
};

// A stream in memory that counts how the replies are written.
class CountingStream final : public ByteStream {
public:
    explicit CountingStream(std::span<const std::byte> input) : memory_(input) {}
    void read(void* data, std::size_t n) override { memory_.read(data, n); }
    void write(const void* data, std::size_t n) override {
        ++writes;
        memory_.write(data, n);
    }
    void write_pieces(std::span<const OutPiece> pieces) override {
        ++piece_writes;
        for (const OutPiece& p : pieces) memory_.write(p.data, p.size);
    }
    const std::string& output() const { return memory_.output(); }
    int writes = 0, piece_writes = 0;

private:
    MemoryStream memory_;
};

const std::string closed = "Error reading from socket: the server closed the connection";

// A first POSDATA that announces 30,000,000 atoms and then stops costs what it sent, not the
// gigabytes that the count would size, in every mode (one-atom modes included).
TEST(ProtocolLoop, MemoryFollowsTheBytesReceived) {
    for (const char* mode : {"gas", "morse", "lj", "doublewell_1D"}) {
        std::vector<std::string_view> args{"-m", mode};
        if (std::string_view(mode) == "lj") args.insert(args.end(), {"-o", "1,1,2.5"});
        DriverState s = driver_for(args);
        Messages m;
        m.posdata(std::vector<double>(12, 0.5), 30000000);
        MemoryStream stream(m.bytes());
        EXPECT_TRUE(ends_with([&] { protocol_loop(s, stream); }, 255, closed)) << mode;
        EXPECT_LE(s.msgbuffer.capacity() * sizeof(double), std::size_t{1} << 20) << mode;
        EXPECT_EQ(s.atoms_store.capacity(), 0u) << mode;
        EXPECT_EQ(s.forces_store.capacity(), 0u) << mode;
        EXPECT_EQ(s.extra.friction.capacity(), 0u) << mode;
    }
}

// A long message that does arrive is taken whole, in pieces that grow with it.
TEST(ProtocolLoop, LongFirstMessageArrivesWhole) {
    DriverState s = driver_for({"-m", "harm3d", "-o", "1"});
    std::vector<double> positions(3 * 100000);
    for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = 1e-3 * static_cast<double>(k % 977);
    Messages m;
    m.posdata(positions).header("GETFORCE").header("EXIT");
    MemoryStream stream(m.bytes());
    EXPECT_TRUE(ends_with([&] { protocol_loop(s, stream); }, 0, "STOP ENDED"));
    ASSERT_EQ(s.nat, 100000);
    EXPECT_EQ(s.msgbuffer.size(), positions.size());
    for (std::size_t k = 0; k < positions.size(); k += 997)
        EXPECT_EQ(s.atoms()(static_cast<std::int64_t>(k / 3), static_cast<int>(k % 3)), positions[k]);
}

// A mode for a fixed number of atoms refuses another count with its message once the positions
// are in, before sizing any other array for them.
TEST(ProtocolLoop, FixedSizeModesRefuseOtherCounts) {
    DriverState s = driver_for({"-m", "morse"});
    Messages m;
    m.posdata(std::vector<double>(3 * 5000, 0.5));
    MemoryStream stream(m.bytes());
    const auto end = run_end_of([&] { protocol_loop(s, stream); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0);
    ASSERT_EQ(end->records.size(), 1u);
    EXPECT_EQ(end->records[0],
              " Expecting 1 atom for 3D Morse (use the effective mass for the atom mass to get proper frequency!) ");
    EXPECT_EQ(s.atoms_store.capacity(), 0u);
    EXPECT_EQ(s.forces_store.capacity(), 0u);
}

// Each fault of a POSDATA message is refused before anything is sized or read for it, and the
// first fault in this order wins: the count's sign and size, then the positions' values, then
// whether the mode takes the count. A later message's count is refused before its positions are
// read, and a bad value in its positions names the first atom at fault.
TEST(ProtocolLoop, FaultsOfPositionMessagesAreRefusedInTheirOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        const char* mode;
        std::vector<std::vector<double>> served;  // positions of the messages served before, atom by atom
        std::int32_t count;                       // the last message's count,
        std::vector<double> positions;            // and what the server sends after it
        const char* message;
    };
    const std::vector<Case> cases = {
        {"negative count", "gas", {}, -3, {}, "negative atom count -3"},
        {"friction too large to size, before the positions",
         "doublewell",
         {},
         2147483647,
         {},
         "Integer overflow when calculating the amount of memory to allocate"},
        {"a coordinate that is not finite, before the mode's count",
         "morse",
         {},
         2,
         {0, 0, 0, 1, nan, 1},
         "non-finite coordinate of atom 2"},
        {"a count that changes, before its positions",
         "gas",
         {{0, 0, 0}},
         2,
         {},
         "POSDATA message with 2 atoms after the first one had 1"},
        {"a later coordinate that is not finite",
         "gas",
         {{0, 0, 0, 1, 1, 1, 2, 2, 2}},
         3,
         {0, 0, 0, 1, 1, 1, inf, 2, nan},
         "non-finite coordinate of atom 3"},
    };
    for (const Case& c : cases) {
        DriverState s = driver_for({"-m", c.mode});
        Messages m;
        for (const std::vector<double>& positions : c.served) m.posdata(positions).header("GETFORCE");
        m.posdata_count(c.count).doubles(c.positions);
        MemoryStream stream(m.bytes());
        EXPECT_TRUE(ends_with([&] { protocol_loop(s, stream); }, 2, c.message)) << c.name;
        EXPECT_FALSE(s.hasdata) << c.name;
        if (c.served.empty()) {
            EXPECT_EQ(s.atoms_store.capacity(), 0u) << c.name;
        }
    }
}

// The force reply leaves in one write, with the fields in their order: header, energy, count,
// forces atom by atom, virial row by row, the extra text's length and the text.
TEST(ProtocolLoop, ReplyLeavesInOneWrite) {
    DriverState s = driver_for({"-m", "harm3d", "-o", "2"});
    Messages m;
    m.posdata({1, 2, 3, 4, 5, 6}).header("GETFORCE").header("EXIT");
    CountingStream stream(m.bytes());
    EXPECT_TRUE(ends_with([&] { protocol_loop(s, stream); }, 0, "STOP ENDED"));
    EXPECT_EQ(stream.piece_writes, 1);
    EXPECT_EQ(stream.writes, 0);
    std::string expected = "FORCEREADY  ";
    auto add = [&](const void* p, std::size_t n) { expected.append(static_cast<const char*>(p), n); };
    const double energy = 0.5 * 2 * (1 + 4 + 9 + 16 + 25 + 36);
    const std::int32_t nat = 2, length = 1;
    const std::array<double, 6> forces = {-2, -4, -6, -8, -10, -12};
    const std::array<double, 9> virial = {-2, -8, -18, -32, -50, -72, 0, 0, 0};
    add(&energy, 8);
    add(&nat, 4);
    add(forces.data(), sizeof forces);
    add(virial.data(), sizeof virial);
    add(&length, 4);
    expected += ' ';
    EXPECT_EQ(stream.output(), expected);
}

// JSON has no NaN or infinity: a dipole, polarizability or friction that is not finite ends the
// run as a run-time error instead of reaching the extra text.
TEST(ProtocolLoop, NonFiniteExtraValuesAreRefused) {
    struct Case {
        std::vector<std::string_view> args;
        std::vector<double> positions;  // atom by atom
        const char* message;
    };
    const double huge = 1e154;
    const std::vector<Case> cases = {
        // H1 on its oxygen: the molecular frame of the polarizability is undefined (nine NaN).
        {{"-m", "water_dip_pol"},
         {0, 0, 0, 0, 0, 0, -0.45, 1.74, 0},
         "Mode water_dip_pol produced a non-finite polarizability"},
        // y^3 overflows.
        {{"-m", "doublewell_1D"}, {0.1, huge, 0}, "Mode doublewell_1D produced a non-finite dipole"},
    };
    for (const Case& c : cases) {
        DriverState s = driver_for(c.args);
        Messages m;
        m.posdata(c.positions).header("GETFORCE");
        CountingStream stream(m.bytes());
        EXPECT_TRUE(ends_with([&] { protocol_loop(s, stream); }, 2, c.message)) << c.args[1];
        EXPECT_TRUE(stream.output().empty()) << c.args[1];
    }
}

TEST(ProtocolLoop, ServesAStepAndStopsOnAnUnexpectedHeader) {
    Messages m;
    m.header("STATUS").posdata({0, 0, 0, 1, 1, 1}).header("STATUS").header("GETFORCE").header("EXIT");
    DriverState s = driver_for({"-m", "harm3d", "-o", "2"});
    MemoryStream stream(m.bytes());
    const auto end = run_end_of([&] { protocol_loop(s, stream); });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(end->error_text, "STOP ENDED\n");
    EXPECT_EQ(end->records, std::vector<std::string>{"  Unexpected header EXIT        "});

    std::string expected = "READY       HAVEDATA    FORCEREADY  ";
    auto append = [&](const void* p, std::size_t n) { expected.append(static_cast<const char*>(p), n); };
    const double energy = 3.0;  // k/2 = 1 for each of the three coordinates at 1
    append(&energy, sizeof energy);
    const std::int32_t nat = 2;
    append(&nat, sizeof nat);
    const std::vector<double> forces = {-0.0, -0.0, -0.0, -2, -2, -2};  // -(0 k) is -0
    append(forces.data(), forces.size() * sizeof(double));
    const std::vector<double> virial = {-0.0, -0.0, -0.0, -2, -2, -2, 0, 0, 0};  // row i holds atom i's products
    append(virial.data(), virial.size() * sizeof(double));
    const std::int32_t length = 1;
    append(&length, sizeof length);
    expected += ' ';
    EXPECT_EQ(stream.output(), expected);
}

TEST(ProtocolLoop, AServerThatStopsMidMessageIsASocketFailure) {
    Messages m;
    m.header("POSDATA").doubles({20, 0, 0, 0, 20, 0, 0, 0, 20});  // the inverse never comes
    DriverState s = driver_for({"-m", "gas"});
    MemoryStream stream(m.bytes());
    EXPECT_TRUE(ends_with([&] { protocol_loop(s, stream); }, 255, closed));
}

}  // namespace
