#include "pes/zundel/zundel.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pes/central_differences.hpp"
#include "runtime/numbers.hpp"
#include "runtime/stop.hpp"

namespace zundel {

namespace {

constexpr int atom_count = 7;

// ---- Coefficient files --------------------------------------------------------------------------

[[noreturn]] void file_error(std::string_view file_name, const std::string& problem) {
    rt::runtime_error("Zundel coefficient file \"" + std::string(file_name) + "\" " + problem);
}

// Free-format reading of the text of a coefficient file: numbers separated by blanks, commas or
// line ends, whole lines skipped where the layout says so. Every failure ends the run with a
// message that names the file.
class CoefficientText {
public:
    CoefficientText(std::string_view text, std::string_view file_name) : text_(text), name_(file_name) {}

    // Skips one line, whatever it holds; the text must still have one.
    void skip_line(const char* what) {
        int c = next();
        if (c == end) fail(std::string("ends before ") + what);
        while (c != '\n' && c != end) c = next();
    }

    // Reads out.size() numbers, over as many lines as they take; with rest_of_line, the rest of
    // the line that holds the last one is skipped.
    void read_numbers(std::span<double> out, const char* what, bool rest_of_line) {
        bool comma_pending = false;  // a comma since the last number (or the start of this read)
        std::size_t count = 0;
        int c = next();
        while (count < out.size()) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                c = next();
            } else if (c == ',') {
                if (comma_pending || count == 0) fail(std::string("has an empty field in ") + what);
                comma_pending = true;
                c = next();
            } else if (c == end) {
                fail(std::string("ends before the last number of ") + what);
            } else {
                // The number runs to the next separator, however long it is.
                const std::size_t first = pos_ - 1;
                while (c != end && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ',') c = next();
                const std::size_t last = c == end ? pos_ : pos_ - 1;
                const std::string_view token = text_.substr(first, last - first);
                const auto value = rt::parse_real(token);
                if (!value) {
                    // A malformed number is quoted up to its first shown_length characters.
                    const bool cut = token.size() > shown_length;
                    fail("has a malformed number \"" + std::string(token.substr(0, shown_length)) +
                         (cut ? "...\" in " : "\" in ") + what);
                }
                out[count++] = *value;
                comma_pending = false;
            }
        }
        if (rest_of_line)
            while (c != '\n' && c != end) c = next();
    }

    [[noreturn]] void fail(const std::string& problem) const { file_error(name_, problem); }

private:
    static constexpr int end = -1;
    static constexpr std::size_t shown_length = 64;
    std::string_view text_;
    std::string_view name_;
    std::size_t pos_ = 0;

    // The next byte (0 to 255), or end after the last one.
    int next() {
        if (pos_ == text_.size()) return end;
        return static_cast<unsigned char>(text_[pos_++]);
    }
};

}  // namespace

// Layout: one line skipped, the 49 centres (rest of their last line skipped), one line skipped,
// the 49 widths likewise, two lines skipped, then the fit coefficients; nothing after them is read.
// The 7 x 7 tables are stored first index fastest; only the entries (i, j) with i < j are used.
void parse_coefficients(std::string_view text, std::string_view file_name, SurfaceCoefficients& into) {
    CoefficientText file(text, file_name);
    file.skip_line("the centres");
    file.read_numbers(into.morse_center, "the centres", true);
    file.skip_line("the widths");
    file.read_numbers(into.morse_width, "the widths", true);
    file.skip_line("the fit coefficients");
    file.skip_line("the fit coefficients");
    file.read_numbers(into.fit_coef, "the fit coefficients", false);
    // A zero width would turn the pair variable into an infinity or a NaN on every call.
    for (int j = 0; j < atom_count; ++j)
        for (int i = 0; i < j; ++i) {
            const double w = into.morse_width[static_cast<std::size_t>(i + atom_count * j)];
            if (w == 0.0 || !std::isfinite(w))
                file.fail("has a zero or non-finite width for the pair (" + std::to_string(i) + ", " +
                          std::to_string(j) + ")");
        }
}

void read_coefficient_file(const char* file_name, SurfaceCoefficients& into) {
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    const std::unique_ptr<std::FILE, Close> file(std::fopen(file_name, "r"));
    if (!file) file_error(file_name, std::string("cannot be opened: ") + std::strerror(errno));
    // The text is read whole, in pieces, up to a bound far above any coefficient file (they hold
    // tens of kilobytes): a file that never ends, such as a device, is refused instead of filling
    // memory.
    constexpr std::size_t piece = 65536;
    std::string text;
    for (;;) {
        if (text.size() > max_coefficient_file_bytes)
            file_error(file_name, "is longer than " + std::to_string(max_coefficient_file_bytes) +
                                      " bytes, far more than a coefficient file holds");
        const std::size_t old_size = text.size();
        text.resize(old_size + piece);
        const std::size_t got = std::fread(text.data() + old_size, 1, piece, file.get());
        text.resize(old_size + got);
        if (std::ferror(file.get())) file_error(file_name, std::string("cannot be read: ") + std::strerror(errno));
        if (got < piece) break;
    }
    parse_coefficients(text, file_name, into);
}

namespace {

// ---- Geometry -----------------------------------------------------------------------------------

// Positions in the surfaces' own order: the five hydrogens, then the two oxygens; xn[a][c].
using Internal = std::array<Vec3, atom_count>;

Internal internal_order(ConstAtomArray positions) {
    if (positions.nat() != atom_count) rt::runtime_error("The Zundel surfaces take exactly 7 atoms");
    Internal xn;
    for (int a = 0; a < atom_count; ++a) {
        const std::int64_t atom = a < 5 ? a + 2 : a - 5;
        for (int c = 0; c < 3; ++c) xn[static_cast<std::size_t>(a)][static_cast<std::size_t>(c)] = positions(atom, c);
    }
    return xn;
}

using DistanceTable = std::array<double, atom_count * atom_count>;

DistanceTable getr0(const Internal& xn) {
    DistanceTable r{};
    for (int j = 0; j < atom_count; ++j)
        for (int i = 0; i < j; ++i) {
            const Vec3& a = xn[static_cast<std::size_t>(i)];
            const Vec3& b = xn[static_cast<std::size_t>(j)];
            const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
            const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
            r[static_cast<std::size_t>(i + atom_count * j)] = d;
            r[static_cast<std::size_t>(j + atom_count * i)] = d;
        }
    return r;
}

PairTable pair_table(const DistanceTable& r, const PairTable& center, const PairTable& width) {
    PairTable s{};
    for (int j = 0; j < atom_count; ++j)
        for (int i = 0; i < j; ++i) {
            const auto k = static_cast<std::size_t>(i + atom_count * j);
            const double value = (std::exp(-r[k] / 3.0) - center[k]) / width[k];
            s[k] = value;
            s[static_cast<std::size_t>(j + atom_count * i)] = value;
        }
    return s;
}

// Long-range terms y = exp(-r) / r: 1, the mean over the ten hydrogen-oxygen pairs, the mean over
// the ten hydrogen-hydrogen pairs, and the oxygen-oxygen term.
std::array<double, 4> getrvec(const DistanceTable& r) {
    auto y = [&r](int i, int j) {
        const double d = r[static_cast<std::size_t>(i + atom_count * j)];
        return std::exp(-d) / d;
    };
    double ho = 0.0;
    for (int o = 5; o < 7; ++o)
        for (int h = 0; h < 5; ++h) ho += y(h, o);
    double hh = 0.0;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) hh += y(i, j) / 10.0;
    return {1.0, ho / 10.0, hh, y(5, 6)};
}

// Energy offset of the fit, in hartree.
constexpr double energy_offset = 153.012245695813;

// Masses of the centre of mass (hydrogen, oxygen) and their total for H5O2.
constexpr double hydrogen_mass = 1.007825;
constexpr double oxygen_mass = 15.9949146;
constexpr double total_mass = 37.0289542;

// Pair table of the atoms in the order p: s1(i, j) = s(p(i), p(j)).
PairTable permuted(const PairTable& s, const std::array<int, atom_count>& p) {
    PairTable s1{};
    for (int j = 0; j < atom_count; ++j)
        for (int i = 0; i < atom_count; ++i)
            s1[static_cast<std::size_t>(i + atom_count * j)] = s[static_cast<std::size_t>(
                p[static_cast<std::size_t>(i)] + atom_count * p[static_cast<std::size_t>(j)])];
    return s1;
}

}  // namespace

void Surfaces::prezundelpot() { read_coefficient_file(zundel_energy_file, h5o2coef_); }

void Surfaces::prezundeldip() { read_coefficient_file(zundel_dipole_file, h5o2dipcoef_); }

void Surfaces::zundelpot(double& energy, ConstAtomArray positions) {
    const Internal xn = internal_order(positions);
    const DistanceTable r = getr0(xn);
    const PairTable s = pair_table(r, h5o2coef_.morse_center, h5o2coef_.morse_width);
    bases_.getv_x5y2(ncoe[0], s, energy_values_);
    const std::array<double, 4> rvec = getrvec(r);

    const auto& coef = h5o2coef_.fit_coef;
    double sum = 0.0;
    for (std::size_t k = 0; k < energy_values_.size(); ++k) sum += coef[k] * energy_values_[k];
    // The leading functions of degree 0 to 3 times the hydrogen-oxygen, hydrogen-hydrogen and
    // oxygen-oxygen long-range terms, in turn.
    std::size_t k = static_cast<std::size_t>(ncoe[0]);
    for (std::size_t i = 0; i < static_cast<std::size_t>(ncoe[1]); ++i)
        for (std::size_t t = 1; t <= 3; ++t) sum += coef[k++] * (energy_values_[i] * rvec[t]);
    energy = sum + energy_offset;
}

void Surfaces::zundeldip(Vec3& dipole, ConstAtomArray positions) {
    Internal xn = internal_order(positions);
    Vec3 centre;
    for (std::size_t c = 0; c < 3; ++c) {
        const double hydrogens = xn[0][c] + xn[1][c] + xn[2][c] + xn[3][c] + xn[4][c];
        centre[c] = (hydrogen_mass * hydrogens + oxygen_mass * xn[5][c] + oxygen_mass * xn[6][c]) / total_mass;
    }
    for (Vec3& x : xn)
        for (std::size_t c = 0; c < 3; ++c) x[c] -= centre[c];

    const DistanceTable r = getr0(xn);
    const PairTable s = pair_table(r, h5o2dipcoef_.morse_center, h5o2dipcoef_.morse_width);
    // Each hydrogen in turn at the distinguished position 6, the other four at 0-3 in their order.
    for (int a = 0; a < 5; ++a) {
        std::array<int, atom_count> p{};
        int next = 0;
        for (int i = 0; i < atom_count; ++i)
            if (i != a) p[static_cast<std::size_t>(next++)] = i;
        p[6] = a;
        bases_.getv_x4y2z(ndipcoe[0], permuted(s, p), hydrogen_values_[static_cast<std::size_t>(a)]);
    }
    // Each oxygen in turn at position 6, the other at 5.
    for (int a = 5; a < 7; ++a) {
        const std::array<int, atom_count> p = {0, 1, 2, 3, 4, a == 5 ? 6 : 5, a};
        bases_.getv_x5yz(ndipcoe[1], permuted(s, p), oxygen_values_[static_cast<std::size_t>(a - 5)]);
    }
    // dipole(c) = R(c) + the sum over k, in index order, of coef(k) dvec(c, k), where dvec(c, k) is
    // the sum over the atoms, in their order, of b_a(k) x_a(c): each atom's basis weighted by its
    // position. Each dvec(c, k) is formed where it is used rather than stored, so the loops only
    // read memory.
    const double* coef = h5o2dipcoef_.fit_coef.data();
    const double* oxygen_coef = coef + ndipcoe[0];
    for (std::size_t c = 0; c < 3; ++c) {
        std::array<double, 7> x;
        for (std::size_t a = 0; a < 7; ++a) x[a] = xn[a][c];
        double sum = 0.0;
        for (std::size_t k = 0; k < static_cast<std::size_t>(ndipcoe[0]); ++k) {
            double d = 0.0;
            for (std::size_t a = 0; a < 5; ++a) d += hydrogen_values_[a][k] * x[a];
            sum += coef[k] * d;
        }
        for (std::size_t k = 0; k < static_cast<std::size_t>(ndipcoe[1]); ++k) {
            double d = 0.0;
            for (std::size_t a = 0; a < 2; ++a) d += oxygen_values_[a][k] * x[5 + a];
            sum += oxygen_coef[k] * d;
        }
        dipole[c] = centre[c] + sum;
    }
}

}  // namespace zundel

ZundelCation::ZundelCation() {
    surfaces_.prezundelpot();
    surfaces_.prezundeldip();
}

void ZundelCation::compute(Step& s) {
    surfaces_.zundelpot(s.energy, s.atoms);
    surfaces_.zundeldip(s.extra.dipole, s.atoms);
    central_difference_forces(s.atoms, AtomArray(displaced_.data(), atom_count), s.forces, atom_count,
                              [this](ConstAtomArray positions) {
                                  double energy = 0.0;
                                  surfaces_.zundelpot(energy, positions);
                                  return energy;
                              });
}
