#include "protocol.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "evaluate.hpp"
#include "extra_text.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"
#include "transport/socket_helpers.hpp"

namespace {

constexpr std::size_t header_length = 12;
// The INIT text is kept up to this many characters; the rest is read off the stream and dropped.
constexpr std::size_t init_string_length = 4096;

std::string_view trim_trailing_blanks(std::string_view text) {
    const auto last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

bool has_friction(Mode mode) { return mode == Mode::doublewell || mode == Mode::doublewell_1D; }

void reply_status(const DriverState& s, std::int32_t fd) {
    const char* reply = s.isinit == 0 ? "NEEDINIT    " : (s.hasdata == 1 ? "HAVEDATA    " : "READY       ");
    writebuffer_s(fd, reply);
    if (s.verbosity >= 2) rt::print_record("    !write!=> ", reply);
}

void serve_init(DriverState& s, std::int32_t fd) {
    std::int32_t rid = 0;
    readbuffer_i(fd, rid);
    if (s.verbosity >= 2) rt::print_record("    !read!=> RID: ", rid);
    std::int32_t length = 0;
    readbuffer_i(fd, length);
    if (s.verbosity >= 2) rt::print_record("    !read!=> init_length: ", length);
    if (length < 0) rt::runtime_error("INIT message with a negative text length " + std::to_string(length));
    // Keep the first 4096 characters; read and drop the rest so the stream stays in step.
    const auto total = static_cast<std::size_t>(length);
    const std::size_t kept = std::min(total, init_string_length);
    std::string init_string;
    readbuffer_s(fd, init_string, init_string_length, kept);
    std::array<char, 4096> discard;
    for (std::size_t left = total - kept; left > 0;) {
        const std::size_t n = std::min(left, discard.size());
        readbuffer(fd, discard.data(), n);
        left -= n;
    }
    const std::string_view received(init_string.data(), kept);
    if (s.verbosity >= 2) rt::print_record("    !read!=> init_string: ", received);
    if (s.verbosity >= 1)
        rt::print_record(" Initializing system from wrapper, using ", trim_trailing_blanks(init_string));
    s.isinit = 1;
}

void allocate_arrays(DriverState& s) {
    const std::int64_t n3 = 3 * static_cast<std::int64_t>(s.nat);
    // The friction tensor is (3 nat) x (3 nat) and only the double-well modes report it; a
    // count whose tensor size overflows is refused before anything is allocated.
    const bool friction = has_friction(s.mode);
    if (friction && static_cast<unsigned __int128>(n3) * static_cast<unsigned __int128>(n3) * sizeof(double) >
                        static_cast<unsigned __int128>(INT64_MAX))
        rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
    const auto per_atom_bytes = static_cast<std::uint64_t>(n3) * sizeof(double);
    rt::require_memory(4 * per_atom_bytes + (friction ? static_cast<std::uint64_t>(n3) * per_atom_bytes : 0));
    rt::allocate(s.msgbuffer, n3);
    rt::allocate(s.atoms_store, n3);
    rt::allocate(s.datoms_store, n3);
    rt::allocate(s.forces_store, n3);
    if (friction) rt::allocate(s.friction, n3 * n3);
}

void read_matrix(std::int32_t fd, Mat3& m, std::array<double, 9>& wire) {
    readbuffer_dv(fd, wire);
    // Row by row on the wire: value 3i+j is element (i, j).
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) m[i][j] = wire[3 * i + j];
}

void serve_posdata(DriverState& s, std::int32_t fd) {
    std::array<double, 9> wire{};
    read_matrix(fd, s.cell, wire);
    if (s.verbosity >= 2) rt::print_record("    !read!=> cell: ", std::span<const double>(wire));
    read_matrix(fd, s.cell_inverse, wire);
    if (s.verbosity >= 2) rt::print_record("    !read!=> cell-1: ", std::span<const double>(wire));
    std::int32_t count = 0;
    readbuffer_i(fd, count);
    if (s.verbosity >= 2) rt::print_record("    !read!=> cbuf: ", count);
    if (s.nat < 0) {
        if (count < 0) rt::runtime_error("POSDATA message with a negative atom count " + std::to_string(count));
        s.nat = count;
        if (s.verbosity >= 1) rt::print_record(" Allocating buffer and data arrays, with ", s.nat, " atoms");
        allocate_arrays(s);
    } else if (count != s.nat) {
        // Reading a different count than the arrays hold would desynchronise the stream.
        rt::runtime_error("POSDATA message with " + std::to_string(count) + " atoms after the first one had " +
                          std::to_string(s.nat));
    }
    readbuffer_dv(fd, s.msgbuffer);
    if (s.verbosity >= 2) rt::print_record("    !read!=> positions: ", std::span<const double>(s.msgbuffer));
    // A position that is not a number would silently drop out of the pair searches and give a
    // plausible but wrong result: it is refused.
    for (std::size_t k = 0; k < s.msgbuffer.size(); ++k)
        if (!std::isfinite(s.msgbuffer[k]))
            rt::runtime_error("POSDATA message with a non-finite coordinate of atom " + std::to_string(k / 3 + 1));
    auto atoms = s.atoms();
    for (std::int64_t i = 0; i < s.nat; ++i)
        for (int k = 0; k < 3; ++k) atoms(i, k) = s.msgbuffer[static_cast<std::size_t>(3 * i + k)];
    evaluate_step(s);
}

void serve_getforce(DriverState& s, std::int32_t fd) {
    if (s.nat < 0) rt::runtime_error("GETFORCE received before any POSDATA: there are no forces to send");
    auto forces = s.forces();
    for (std::int64_t i = 0; i < s.nat; ++i)
        for (int k = 0; k < 3; ++k) s.msgbuffer[static_cast<std::size_t>(3 * i + k)] = forces(i, k);
    const bool trace = s.verbosity >= 2;
    writebuffer_s(fd, "FORCEREADY  ");
    if (trace) rt::print_record("    !write!=> ", "FORCEREADY  ");
    writebuffer_d(fd, s.energy);
    if (trace) rt::print_record("    !write!=> pot: ", s.energy);
    writebuffer_i(fd, s.nat);
    if (trace) rt::print_record("    !write!=> nat:", s.nat);
    writebuffer_dv(fd, s.msgbuffer);
    if (trace) rt::print_record("    !write!=> forces:", std::span<const double>(s.msgbuffer));
    std::array<double, 9> virial{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) virial[3 * i + j] = s.virial[i][j];
    writebuffer_dv(fd, virial);
    if (trace) rt::print_record("    !write!=> strss: ", std::span<const double>(virial));
    send_extra(s, fd);
    s.hasdata = 0;
}

}  // namespace

void protocol_loop(DriverState& s, std::int32_t fd) {
    std::string header;
    while (true) {
        readbuffer_s(fd, header, header_length, header_length);
        const std::string_view word = trim_trailing_blanks(header);
        if (s.verbosity >= 1) rt::print_record(" Message from server: ", word);
        if (word == "STATUS") {
            reply_status(s, fd);
        } else if (word == "INIT") {
            serve_init(s, fd);
        } else if (word == "POSDATA") {
            serve_posdata(s, fd);
        } else if (word == "GETFORCE") {
            serve_getforce(s, fd);
        } else {
            rt::print_record(" Unexpected header ", header);
            rt::stop("ENDED");
        }
    }
}

void run_driver(DriverState& s) {
    if (s.verbosity >= 1) {
        rt::print_record(" DRIVER - Connecting to host ", s.host);
        if (s.inet > 0)
            rt::print_record(" on port ", s.port, " using an internet socket.");
        else
            rt::print_record(" using an UNIX socket.");
    }
    std::int32_t fd = -1;
    open_socket(fd, s.inet, s.port, s.host);
    s.nat = -1;
    protocol_loop(s, fd);
}
