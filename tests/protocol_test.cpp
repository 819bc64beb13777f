// The protocol loop driven in-process from a byte stream: the replies it writes and the end of
// the run it throws, without a socket or a child process.
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.hpp"
#include "run_end.hpp"
#include "transport/stream.hpp"

namespace {

// A server's messages, field after field, in the machine's byte order.
struct Messages {
    std::vector<std::byte> bytes;
    Messages& header(std::string word) {
        word.resize(12, ' ');
        return raw(word.data(), word.size());
    }
    Messages& integer(std::int32_t v) { return raw(&v, sizeof v); }
    Messages& reals(const std::vector<double>& v) { return raw(v.data(), v.size() * sizeof(double)); }
    Messages& raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::byte*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
};

const std::vector<double> cell = {10, 0, 0, 0, 10, 0, 0, 0, 10};
const std::vector<double> inverse = {0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1};

TEST(ProtocolLoop, ServesAStepAndStopsOnAnUnexpectedHeader) {
    Messages m;
    m.header("STATUS").header("POSDATA").reals(cell).reals(inverse).integer(2).reals({0, 0, 0, 1, 1, 1});
    m.header("STATUS").header("GETFORCE").header("EXIT");
    DriverState s = driver_for({"-m", "harm3d", "-o", "2"});
    MemoryStream stream(m.bytes);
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
    m.header("POSDATA").reals(cell);  // the inverse never comes
    DriverState s = driver_for({"-m", "gas"});
    MemoryStream stream(m.bytes);
    EXPECT_TRUE(ends_with([&] { protocol_loop(s, stream); }, 255, "Error reading from socket"));
}

}  // namespace
