#include "protocol.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "evaluate.hpp"
#include "extra_text.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"
#include "transport/socket_helpers.hpp"
#include "transport/sockets.hpp"

namespace {

constexpr std::size_t header_length = 12;
// The INIT text is kept up to this many characters; the rest is read off the stream and dropped.
constexpr std::size_t init_string_length = 4096;

std::string_view trim_trailing_blanks(std::string_view text) {
    const auto last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

void reply_status(const DriverState& s, ByteStream& stream) {
    const char* reply = !s.isinit ? "NEEDINIT    " : (s.hasdata ? "HAVEDATA    " : "READY       ");
    writebuffer_s(stream, reply);
    if (s.settings.verbosity >= 2) rt::print_record("    !write!=> ", reply);
}

void serve_init(DriverState& s, ByteStream& stream) {
    std::int32_t rid = 0;
    readbuffer_i(stream, rid);
    if (s.settings.verbosity >= 2) rt::print_record("    !read!=> RID: ", rid);
    std::int32_t length = 0;
    readbuffer_i(stream, length);
    if (s.settings.verbosity >= 2) rt::print_record("    !read!=> init_length: ", length);
    if (length < 0) rt::runtime_error("INIT message with a negative text length " + std::to_string(length));
    // Keep the first 4096 characters; read and drop the rest so the stream stays in step.
    const auto total = static_cast<std::size_t>(length);
    const std::size_t kept = std::min(total, init_string_length);
    std::string init_string;
    readbuffer_s(stream, init_string, init_string_length, kept);
    std::array<char, 4096> discard;
    for (std::size_t left = total - kept; left > 0;) {
        const std::size_t n = std::min(left, discard.size());
        stream.read(discard.data(), n);
        left -= n;
    }
    const std::string_view received(init_string.data(), kept);
    if (s.settings.verbosity >= 2) rt::print_record("    !read!=> init_string: ", received);
    if (s.settings.verbosity >= 1)
        rt::print_record(" Initializing system from wrapper, using ", trim_trailing_blanks(init_string));
    s.isinit = true;
}

void read_matrix(ByteStream& stream, Mat3& m, std::array<double, 9>& wire) {
    readbuffer_dv(stream, wire);
    // Row by row on the wire: value 3i+j is element (i, j).
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) m[i][j] = wire[3 * i + j];
}

// The positions of a POSDATA message into the wire buffer, `length` doubles atom by atom. Those of
// the first message are read in pieces as they arrive, into a buffer that grows with them: a count
// in the message sizes nothing before the bytes are there, so a server that stops early has cost
// only what it sent.
void read_positions(ByteStream& stream, std::vector<double>& wire, std::size_t length) {
    if (wire.size() == length) {
        readbuffer_dv(stream, wire);
        return;
    }
    constexpr std::size_t first_piece = std::size_t{1} << 16;  // doubles: 512 KiB
    wire.clear();
    while (wire.size() < length) {
        const std::size_t have = wire.size();
        rt::grow(wire, std::min(length, std::max(first_piece, 2 * have)));
        readbuffer_dv(stream, std::span(wire).subspan(have));
    }
}

void serve_posdata(DriverState& s, ByteStream& stream) {
    std::array<double, 9> wire{};
    read_matrix(stream, s.cell, wire);
    if (s.settings.verbosity >= 2) rt::print_record("    !read!=> cell: ", std::span<const double>(wire));
    read_matrix(stream, s.cell_inverse, wire);
    if (s.settings.verbosity >= 2) rt::print_record("    !read!=> cell-1: ", std::span<const double>(wire));
    std::int32_t count = 0;
    readbuffer_i(stream, count);
    if (s.settings.verbosity >= 2) rt::print_record("    !read!=> cbuf: ", count);
    accept_positions(s, count, [&](std::vector<double>& positions, std::size_t length) {
        read_positions(stream, positions, length);
        if (s.settings.verbosity >= 2) rt::print_record("    !read!=> positions: ", std::span<const double>(positions));
    });
    evaluate_step(s);
}

void serve_getforce(DriverState& s, ByteStream& stream) {
    if (s.nat < 0) rt::runtime_error("GETFORCE received before any POSDATA: there are no forces to send");
    std::array<double, 9> virial{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) virial[3 * i + j] = s.virial[i][j];
    const std::string extra = build_extra(s);
    const std::int32_t length = extra_length(extra);
    // The whole reply leaves in one write: sent field by field, each small write after the first
    // would wait for the server to acknowledge the one before.
    constexpr std::string_view header = "FORCEREADY  ";
    const std::span<const double> forces = s.msgbuffer;  // atom by atom since the evaluation
    const OutPiece reply[] = {
        {header.data(), header.size()},       {&s.energy, sizeof s.energy},   {&s.nat, sizeof s.nat},
        {forces.data(), forces.size_bytes()}, {virial.data(), sizeof virial}, {&length, sizeof length},
        {extra.data(), extra.size()},
    };
    stream.write_pieces(reply);
    if (s.settings.verbosity >= 2) {
        rt::print_record("    !write!=> ", header);
        rt::print_record("    !write!=> pot: ", s.energy);
        rt::print_record("    !write!=> nat:", s.nat);
        rt::print_record("    !write!=> forces:", forces);
        rt::print_record("    !write!=> strss: ", std::span<const double>(virial));
        trace_extra(s, extra);
    }
    s.hasdata = false;
}

}  // namespace

void protocol_loop(DriverState& s, ByteStream& stream) {
    std::string header;
    while (true) {
        readbuffer_s(stream, header, header_length, header_length);
        const std::string_view word = trim_trailing_blanks(header);
        if (s.settings.verbosity >= 1) rt::print_record(" Message from server: ", word);
        if (word == "STATUS") {
            reply_status(s, stream);
        } else if (word == "INIT") {
            serve_init(s, stream);
        } else if (word == "POSDATA") {
            serve_posdata(s, stream);
        } else if (word == "GETFORCE") {
            serve_getforce(s, stream);
        } else {
            rt::stop("ENDED", {rt::record(" Unexpected header ", header)});
        }
    }
}

void run_driver(DriverState& s) {
    if (s.settings.verbosity >= 1) {
        rt::print_record(" DRIVER - Connecting to host ", s.settings.host);
        if (s.settings.inet)
            rt::print_record(" on port ", s.settings.port, " using an internet socket.");
        else
            rt::print_record(" using an UNIX socket.");
    }
    const std::int32_t fd = open_socket(s.settings.inet, s.settings.port, s.settings.host);
    s.nat = -1;
    SocketStream stream(fd, s.settings.inet);
    protocol_loop(s, stream);
}
