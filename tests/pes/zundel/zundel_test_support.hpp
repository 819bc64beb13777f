// Test support for the Zundel surfaces: a scratch working directory, a writer of synthetic
// coefficient files in the layout the surfaces read (a line, 49 centres, a line, 49 widths, two
// lines, the weights), a sample geometry and pair-table relabelling.
#pragma once

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "atoms.hpp"
#include "pes/zundel/zundel_basis.hpp"

namespace zundel_test {

// Makes a fresh directory the working directory for its lifetime.
class ScratchDirectory {
public:
    ScratchDirectory() : previous_(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "zundel-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~ScratchDirectory() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path previous_, path_;
};

struct Coefficients {
    std::array<double, 49> centre{};
    std::array<double, 49> width{};
    std::vector<double> weights;

    // Centres 0 and widths 1 (the pair variable is exp(-r/3) itself), all weights zero.
    explicit Coefficients(std::size_t n) : weights(n, 0.0) { width.fill(1.0); }
};

inline std::string number(double x) {
    std::ostringstream out;
    out << std::setprecision(17) << x;
    return out.str();
}

// The file text: seven numbers a line, the weights five a line.
inline std::string file_text(const Coefficients& c) {
    std::string text = "centres of the pair variables\n";
    auto block = [&text](const double* values, std::size_t n, std::size_t per_line) {
        for (std::size_t k = 0; k < n; ++k) {
            text += ' ' + number(values[k]);
            if ((k + 1) % per_line == 0 || k + 1 == n) text += '\n';
        }
    };
    block(c.centre.data(), 49, 7);
    text += "widths\n";
    block(c.width.data(), 49, 7);
    text += "fit coefficients\n---\n";
    block(c.weights.data(), c.weights.size(), 5);
    return text;
}

inline void write_file(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + name);
}

// A Zundel cation near its minimum, in bohr: O, O, then the shared proton and four outer hydrogens.
inline std::vector<double> geometry() {
    const double atoms[7][3] = {
        {-2.25, 0.0, 0.0},  {2.25, 0.1, 0.0}, {0.05, 0.02, 0.1}, {-2.9, 1.5, 0.3},
        {-2.8, -0.9, -1.3}, {2.9, 1.4, -0.4}, {2.7, -1.0, 1.2},
    };
    std::vector<double> x(21);
    for (int i = 0; i < 7; ++i)
        for (int c = 0; c < 3; ++c) x[static_cast<std::size_t>(i + 7 * c)] = atoms[i][c];
    return x;
}

// The pair table of the atoms taken in the order p: s1(i, j) = s(p(i), p(j)).
inline PairTable permuted(const PairTable& s, const std::array<int, 7>& p) {
    PairTable s1{};
    for (std::size_t i = 0; i < 7; ++i)
        for (std::size_t j = 0; j < 7; ++j)
            s1[i + 7 * j] = s[static_cast<std::size_t>(p[i]) + 7 * static_cast<std::size_t>(p[j])];
    return s1;
}

}  // namespace zundel_test
