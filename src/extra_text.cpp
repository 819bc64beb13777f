/*
 * Builds the JSON extra text of each force reply from the step's values. Every shape is written by
 * one template, so the same code either appends characters to a string (TextSink) or only counts
 * them (LengthSink). build_extra runs write_extra twice: first with a LengthSink, refusing any
 * length above the largest signed 4-byte value, then with a TextSink into a string reserved to
 * that length. The two sinks must therefore give identical counts, field by field. The extra_*
 * functions build one shape from loose values with a rough reserve, and trace_extra prints the -vv
 * records once a text has been sent.
 */
#include "extra_text.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

// Three blanks that open and close the values of every member except friction.
constexpr std::string_view B3 = "   ";

// Where the shapes write: appended to a string, or only counted, so that a text too long to send
// is refused before it takes any memory.
struct TextSink {
    std::string& out;
    void text(std::string_view t) { out += t; }
    void text(char c) { out += c; }
    // Must append exactly as many characters as fixed_field_width counts for the same value, or
    // the length checked against the 4-byte limit would differ from the text sent.
    void field(double v) { rt::append_fixed_field(out, v); }
};

struct LengthSink {
    // Kept in 64 bits so that counting the friction text of a large atom count cannot wrap before
    // it is compared with longest_text.
    std::uint64_t length = 0;
    void text(std::string_view t) { length += t.size(); }
    void text(char) { ++length; }
    void field(double v) { length += rt::fixed_field_width(v); }
};

// Opening of a JSON member: "name": [
template <typename Sink>
void key(Sink& out, std::string_view name) {
    out.text('"');
    out.text(name);
    out.text("\": [");
}

// Writes "dipole": [ followed by the three components between blanks, and leaves the bracket open;
// each caller closes it with "]}" or "],".
template <typename Sink>
void dipole_member(Sink& out, const Vec3& d) {
    key(out, "dipole");
    out.text(B3);
    out.field(d[0]);
    out.text(',');
    out.field(d[1]);
    out.text(',');
    out.field(d[2]);
    out.text(B3);
}

template <typename Sink>
void write_dipole(Sink& out, const Vec3& dipole) {
    out.text('{');
    dipole_member(out, dipole);
    out.text("]}");
}

template <typename Sink>
void write_dipole_friction(Sink& out, const Vec3& dipole, std::span<const double> friction, std::int64_t m) {
    out.text('{');
    dipole_member(out, dipole);
    out.text("],");
    key(out, "friction");
    // Row i of the text reads friction[i + j*m] for j = 0..m-1, so it crosses the
    // first-index-fastest storage; for m = 2 the text is "friction": [[ f0,f2],[ f1,f3]]} with fk
    // the k-th stored value.
    for (std::int64_t i = 0; i < m; ++i) {
        out.text("[ ");
        for (std::int64_t j = 0; j < m; ++j) {
            if (j > 0) out.text(',');
            out.field(friction[static_cast<std::size_t>(i + j * m)]);
        }
        out.text(']');
        if (i + 1 < m) out.text(',');
    }
    out.text("]}");
}

// The friction text counted in storage order, which the rows of the text cross with a stride of
// a whole column: the same length, without a cache miss per field.
template <>
void write_dipole_friction(LengthSink& out, const Vec3& dipole, std::span<const double> friction, std::int64_t m) {
    out.text('{');
    dipole_member(out, dipole);
    out.text("],");
    key(out, "friction");
    // For m = 3 the rows add 3 * 3 + 2 = 11 characters for brackets and row commas, and 3 * 2 = 6
    // commas between fields, which matches what the generic loop writes.
    const auto rows = static_cast<std::uint64_t>(m);
    out.length += rows * (std::string_view("[ ").size() + 1) + (rows > 0 ? rows - 1 : 0);  // "[ ", "]", ","
    out.length += rows > 0 ? rows * (rows - 1) : 0;                                        // "," between fields
    // A field's width depends only on its value, so the widths summed in storage order equal those
    // summed row by row. The span must hold at least m*m values.
    for (double v : friction.first(static_cast<std::size_t>(m * m))) out.field(v);
    out.text("]}");
}

template <typename Sink>
void write_dipole_derivative_polarizability(Sink& out, const Vec3& dipole, std::span<const double> dipole_derivative,
                                            std::int64_t nat, const Mat3& polarizability) {
    out.text('{');
    dipole_member(out, dipole);
    out.text("],");
    key(out, "dipole_derivative");
    out.text(B3);
    bool first = true;
    // The text runs atom by atom (x, y, z of atom 1, then atom 2), while storage has the atom
    // index fastest: for nat = 2 the stored indices read are 0, 2, 4, 1, 3, 5.
    for (std::int64_t i = 0; i < nat; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (!first) out.text(',');
            first = false;
            out.field(dipole_derivative[static_cast<std::size_t>(i + c * nat)]);
        }
    }
    out.text(B3);
    out.text("],");
    key(out, "polarizability");
    out.text(B3);
    first = true;
    // With j outer and i inner, the text lists polarizability[0][0], [1][0], [2][0], [0][1] and so
    // on, first index fastest.
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            if (!first) out.text(',');
            first = false;
            out.field(polarizability[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
        }
    }
    out.text(B3);
    out.text("]}");
}

template <typename Sink>
void write_pair_polarizability(Sink& out, double pair_polarizability,
                               std::span<const double> polarizability_derivative) {
    out.text('{');
    key(out, "polarizability");
    out.text(B3);
    out.field(pair_polarizability);
    out.text(B3);
    out.text("],");
    key(out, "polarizability_derivative");
    out.text(B3);
    bool first = true;
    // Written in the order in which the values are stored, with no reordering, unlike the dipole
    // derivative.
    for (double v : polarizability_derivative) {
        if (!first) out.text(',');
        first = false;
        out.field(v);
    }
    out.text(B3);
    out.text("]}");
}

// The text of the state's mode, written to out.
template <typename Sink>
void write_extra(Sink& out, const DriverState& s) {
    const ExtraValues& x = s.extra;
    // The blank shape, like any value the switch does not return for, ends as the one-character
    // text " ".
    switch (s.mode().extra) {
        case ExtraShape::dipole: return write_dipole(out, x.dipole);
        case ExtraShape::dipole_friction:
            // m = 3 nat is formed in 64 bits, so it cannot overflow for any 32-bit atom count.
            return write_dipole_friction(out, x.dipole, x.friction, 3 * static_cast<std::int64_t>(s.nat));
        case ExtraShape::dipole_derivative_polarizability:
            return write_dipole_derivative_polarizability(out, x.dipole, x.dipole_derivative, s.nat, x.polarizability);
        case ExtraShape::pair_polarizability:
            return write_pair_polarizability(out, x.pair_polarizability, x.polarizability_derivative);
        case ExtraShape::blank: break;
    }
    out.text(' ');
}

// The reserve is only a capacity hint: the string grows past it if the text is longer, and no
// length limit is checked here.
template <typename Write>
std::string text_of(std::size_t reserve, Write write) {
    std::string out;
    out.reserve(reserve);
    TextSink sink{out};
    write(sink);
    return out;
}

// The largest length that the signed 4-byte length field ahead of the text can carry.
constexpr std::uint64_t longest_text = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void refuse_long_text() { rt::runtime_error("The extra text is longer than a 4-byte length can give"); }

// The width of the text that the INIT buffer holds; the traces show the whole buffer.
constexpr std::size_t init_buffer_length = 4096;

// A text shorter than the INIT buffer is padded with blanks to its full width; a longer one is
// traced unchanged.
std::string padded(const std::string& text) {
    std::string out = text;
    if (out.size() < init_buffer_length) out.resize(init_buffer_length, ' ');
    return out;
}

}  // namespace

std::string extra_dipole(const Vec3& dipole) {
    return text_of(64, [&](TextSink& out) { write_dipole(out, dipole); });
}

std::string extra_dipole_friction(const Vec3& dipole, std::span<const double> friction, std::int64_t m) {
    // The reserve is a size estimate only; the text is written in full whatever its size turns out
    // to be.
    return text_of(static_cast<std::size_t>(16 * m * m + 3 * m + 81),
                   [&](TextSink& out) { write_dipole_friction(out, dipole, friction, m); });
}

std::string extra_dipole_derivative_polarizability(const Vec3& dipole, std::span<const double> dipole_derivative,
                                                   std::int64_t nat, const Mat3& polarizability) {
    return text_of(static_cast<std::size_t>(48 * nat + 400), [&](TextSink& out) {
        write_dipole_derivative_polarizability(out, dipole, dipole_derivative, nat, polarizability);
    });
}

std::string extra_pair_polarizability(double pair_polarizability, std::span<const double> polarizability_derivative) {
    return text_of(16 * polarizability_derivative.size() + 100, [&](TextSink& out) {
        write_pair_polarizability(out, pair_polarizability, polarizability_derivative);
    });
}

std::uint64_t extra_text_length(const DriverState& s) {
    LengthSink sink;
    write_extra(sink, s);
    return sink.length;
}

// Counting first means a text too long to send is refused before any memory is reserved for it.
std::string build_extra(const DriverState& s) {
    const std::uint64_t length = extra_text_length(s);
    if (length > longest_text) refuse_long_text();
    std::string out;
    // With the exact length reserved, the second pass appends without reallocating, provided both
    // sinks agree.
    out.reserve(static_cast<std::size_t>(length));
    TextSink sink{out};
    write_extra(sink, s);
    return out;
}

// Guards the narrowing cast below, so a length never wraps to a negative 4-byte value.
std::int32_t extra_length(const std::string& text) {
    if (text.size() > longest_text) refuse_long_text();
    return static_cast<std::int32_t>(text.size());
}

void trace_extra(const DriverState& s, const std::string& text) {
    const ExtraShape shape = s.mode().extra;
    // Computed for every shape, even one whose length is not traced, so a text too long for the
    // length field is refused here too.
    const std::int32_t length = extra_length(text);
    // The traces differ by shape: the friction shape's length label has no leading blanks, and
    // the two derivative shapes trace neither their length nor their text.
    if (shape == ExtraShape::dipole_friction)
        rt::print_record("!write!=> extra_length:", length);
    else if (shape == ExtraShape::dipole || shape == ExtraShape::blank)
        rt::print_record("    !write!=> extra_length: ", length);
    // The blank shape's text, a single blank, is traced as the word empty rather than as padded
    // blanks.
    if (shape == ExtraShape::blank)
        rt::print_record("    !write!=> extra: empty");
    else if (shape == ExtraShape::dipole || shape == ExtraShape::dipole_friction)
        rt::print_record("    !write!=> extra: ", padded(text));
}
