#include "extra_text.hpp"

#include <limits>

#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

constexpr std::string_view B3 = "   ";

// Opening of a JSON member: "name": [
void key(std::string& out, std::string_view name) {
    out += '"';
    out += name;
    out += "\": [";
}

void dipole_member(std::string& out, const Vec3& d) {
    key(out, "dipole");
    out += B3;
    rt::append_fixed_field(out, d[0]);
    out += ',';
    rt::append_fixed_field(out, d[1]);
    out += ',';
    rt::append_fixed_field(out, d[2]);
    out += B3;
}

// The width of the text that the INIT buffer holds; the traces show the whole buffer.
constexpr std::size_t init_buffer_length = 4096;

std::string padded(const std::string& text) {
    std::string out = text;
    if (out.size() < init_buffer_length) out.resize(init_buffer_length, ' ');
    return out;
}

}  // namespace

std::string extra_dipole(const Vec3& dipole) {
    std::string out = "{";
    dipole_member(out, dipole);
    out += "]}";
    return out;
}

std::string extra_dipole_friction(const Vec3& dipole, std::span<const double> friction, std::int64_t m) {
    std::string out = "{";
    out.reserve(static_cast<std::size_t>(16 * m * m + 3 * m + 81));
    dipole_member(out, dipole);
    out += "],";
    key(out, "friction");
    for (std::int64_t i = 0; i < m; ++i) {
        out += "[ ";
        for (std::int64_t j = 0; j < m; ++j) {
            if (j > 0) out += ',';
            rt::append_fixed_field(out, friction[static_cast<std::size_t>(i + j * m)]);
        }
        out += ']';
        if (i + 1 < m) out += ',';
    }
    out += "]}";
    return out;
}

std::string extra_dipole_derivative_polarizability(const Vec3& dipole, std::span<const double> dipole_derivative,
                                                   std::int64_t nat, const Mat3& polarizability) {
    std::string out = "{";
    out.reserve(static_cast<std::size_t>(48 * nat + 400));
    dipole_member(out, dipole);
    out += "],";
    key(out, "dipole_derivative");
    out += B3;
    bool first = true;
    for (std::int64_t i = 0; i < nat; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (!first) out += ',';
            first = false;
            rt::append_fixed_field(out, dipole_derivative[static_cast<std::size_t>(i + c * nat)]);
        }
    }
    out += B3;
    out += "],";
    key(out, "polarizability");
    out += B3;
    first = true;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            if (!first) out += ',';
            first = false;
            rt::append_fixed_field(out, polarizability[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
        }
    }
    out += B3;
    out += "]}";
    return out;
}

std::string extra_pair_polarizability(double pair_polarizability, std::span<const double> polarizability_derivative) {
    std::string out = "{";
    out.reserve(16 * polarizability_derivative.size() + 100);
    key(out, "polarizability");
    out += B3;
    rt::append_fixed_field(out, pair_polarizability);
    out += B3;
    out += "],";
    key(out, "polarizability_derivative");
    out += B3;
    bool first = true;
    for (double v : polarizability_derivative) {
        if (!first) out += ',';
        first = false;
        rt::append_fixed_field(out, v);
    }
    out += B3;
    out += "]}";
    return out;
}

std::string build_extra(const DriverState& s) {
    const ExtraValues& x = s.extra;
    switch (s.mode().extra) {
        case ExtraShape::dipole: return extra_dipole(x.dipole);
        case ExtraShape::dipole_friction:
            return extra_dipole_friction(x.dipole, x.friction, 3 * static_cast<std::int64_t>(s.nat));
        case ExtraShape::dipole_derivative_polarizability:
            return extra_dipole_derivative_polarizability(x.dipole, x.dipole_derivative, s.nat, x.polarizability);
        case ExtraShape::pair_polarizability:
            return extra_pair_polarizability(x.pair_polarizability, x.polarizability_derivative);
        case ExtraShape::blank: break;
    }
    return " ";
}

std::int32_t extra_length(const std::string& text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        rt::runtime_error("The extra text is longer than a 4-byte length can give");
    return static_cast<std::int32_t>(text.size());
}

void trace_extra(const DriverState& s, const std::string& text) {
    const ExtraShape shape = s.mode().extra;
    const std::int32_t length = extra_length(text);
    // The traces differ by shape, as intended: the friction shape's length label has no leading
    // blanks, and the two derivative shapes trace neither their length nor their text.
    if (shape == ExtraShape::dipole_friction)
        rt::print_record("!write!=> extra_length:", length);
    else if (shape == ExtraShape::dipole || shape == ExtraShape::blank)
        rt::print_record("    !write!=> extra_length: ", length);
    if (shape == ExtraShape::blank)
        rt::print_record("    !write!=> extra: empty");
    else if (shape == ExtraShape::dipole || shape == ExtraShape::dipole_friction)
        rt::print_record("    !write!=> extra: ", padded(text));
}
