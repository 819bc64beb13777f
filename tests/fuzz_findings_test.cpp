// Inputs found by the fuzz targets (fuzz/) that ended a run badly, each kept as a test of how
// the run must end instead. The raw input of each, for replaying it in its fuzz target, is in
// fuzz/findings/.
//
// A test named DISABLED_ holds a fault that is not mended yet: run as it is, it would hang or
// abort the test program. The change that mends the fault removes the prefix.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "driver_fixture.hpp"
#include "protocol.hpp"
#include "run_end.hpp"
#include "server_peer.hpp"
#include "transport/stream.hpp"

namespace {

// One POSDATA message from the server: the cell (row by row, columns the lattice vectors), its
// inverse, and the positions (atom by atom).
std::vector<std::byte> posdata(const std::array<double, 9>& cell, const std::vector<double>& positions) {
    std::vector<std::byte> bytes;
    auto raw = [&bytes](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::byte*>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    raw("POSDATA     ", 12);
    const std::array<double, 9> inverse = inverse_of(cell);
    raw(cell.data(), sizeof cell);
    raw(inverse.data(), sizeof inverse);
    const auto nat = static_cast<std::int32_t>(positions.size() / 3);
    raw(&nat, sizeof nat);
    raw(positions.data(), positions.size() * sizeof(double));
    return bytes;
}

// The end of a run of the protocol loop that is given the messages and nothing after them.
std::optional<rt::RunEnd> end_of_run(const std::vector<std::string_view>& args, const std::vector<std::byte>& server) {
    DriverState s = driver_for(args);
    MemoryStream stream(server);
    return run_end_of([&] { protocol_loop(s, stream); });
}

// One water molecule, O H H, in bohr.
const std::vector<double> water = {0.1, 0.1, 0.1, 0.5, 1.8, 0.1, 0.3, 0.1, 1.8};

// The Ewald sums of the water models take their real-space cut-off from the shortest cell edge
// and visit every wave vector and every periodic image within their cut-offs, however many. A
// long, thin or strongly skewed cell asks for ~10^11 of them or more, and the step does not end;
// the 10 x 10 x 5e6 cell asks for ~3 x 10^8 (half a minute under the sanitizer, where a
// simulation cell has thousands). qtip4pf also reserves a whole row of wave vectors at once
// without the program's memory check: with the fuzz targets' 32 MB allocation limit the thin
// cells abort there instead (fuzz/findings/protocol/qtip4pf-ewald-*). A sum that cannot be done
// is refused as a run-time error.
TEST(FuzzFindings, TheWaterModelsRefuseACellWhoseEwaldSumsHaveNoEnd) {
    struct Case {
        std::string_view mode;
        std::array<double, 9> cell;
    };
    const Case cases[] = {
        {"qtip4pf", diagonal_cell(1.0, 3e4, 3e4)},              // reciprocal space
        {"qtip4pf", diagonal_cell(10.0, 10.0, 5e6)},            // reciprocal space
        {"water_dip_pol", diagonal_cell(1.0, 3e4, 3e4)},        // reciprocal space
        {"water_dip_pol", diagonal_cell(1e4, 1e4, 1.0)},        // reciprocal space
        {"water_dip_pol", {10, 1e4, 0, 0, 10, 1e4, 0, 0, 10}},  // a molecule's own images in real space
    };
    for (const Case& c : cases) {
        const auto end = end_of_run({"-m", c.mode}, posdata(c.cell, water));
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, rt::exit_runtime_error)
            << c.mode << " " << c.cell[0] << " " << c.cell[4] << " " << c.cell[8];
    }
}

}  // namespace
