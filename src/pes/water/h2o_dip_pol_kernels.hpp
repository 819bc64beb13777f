// Vector kernels of the water dipole model's Ewald sums: the screened dipole tensors of one
// molecule's partners in real space, the search for the images within the cut-off, and the
// oxygens' sum of one row of wave vectors. Written once with Google Highway, compiled for every SIMD target and
// chosen at run time. Every target gives the same bits: each sum keeps `partials` partial sums
// (term k goes to partial k mod 8, whatever the vector width), reduced in a fixed order, with
// separate multiplies and adds; erfc and exp are polynomials of their own, evaluated alike.
// Atomic units throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

#include "atoms.hpp"

namespace dippol {

inline constexpr std::size_t partials = 8;

// The factor 2 / sqrt(pi) of the screened dipole tensor's Gaussian term.
inline constexpr double two_over_sqrt_pi = 2.0 * std::numbers::inv_sqrtpi;

// `count` sums, each kept as `partials` partial sums, and their totals reduced in increasing
// order.
template <std::size_t count>
struct PartialSums {
    double of[count][partials];

    double total(std::size_t e) const {
        double sum = of[e][0];
        for (std::size_t k = 1; k < partials; ++k) sum += of[e][k];
        return sum;
    }
};

// Laboratory-frame polarizabilities as the kernels read them: element (p, q) of molecule m at
// element(p, q)[m]; the molecules from n_mol up to stride (at least one) are zero.
struct PaddedAlpha {
    const double* data = nullptr;
    std::size_t stride = 0;

    const double* element(int p, int q) const { return data + stride * static_cast<std::size_t>(p + 3 * q); }
};

// The partners of one molecule in the real-space sum: entry k is another molecule (or the
// molecule itself, for one of its own periodic images) at the separation (r[0][k], r[1][k],
// r[2][k]) from it, one periodic image within the cut-off, with its polarizability A_j: element
// (p, q) at alpha[3 p + q][k]. nearest_images names the molecule by its place (place[k]); the
// caller copies A_j into the list, so that the tensor kernel reads whole vectors (gathering
// scattered elements costs several times more).
struct PartnerList {
    std::int64_t* place = nullptr;
    std::array<double*, 3> r{};
    std::array<double*, 9> alpha{};
};

// Adds to M, for the entries [0, count) of the list (count a multiple of 8), T(r) A_j with
// T(r) = -d_a d_b (erfc(ewald_alpha |r|) / |r|), the screened dipole tensor; the molecule's share
// of the real-space sum is then A_i M. M(p, q) is sum 3 p + q; entry k adds to its partial k % 8,
// in increasing k.
void add_screened_tensors(double ewald_alpha, const PartnerList& list, std::size_t count, PartialSums<9>& m);

// The other molecules for nearest_images, in the order of a cell list (bins in turn): their
// fractional coordinates and their positions as received, each readable 8 entries beyond its end.
struct SortedOxygens {
    ConstAtomArray fractional, positions;
};

// What the search for nearest images reads, the same for every molecule of one evaluation: the
// sorted oxygens, the cell (columns are the lattice vectors) and the squared cut-off.
struct ImageSearch {
    SortedOxygens sorted;
    Mat3 cell{};
    double cutoff2 = 0;
};

// The molecule whose partners are sought: its place in the cell-list order, its fractional
// coordinates and its position as received.
struct Seeker {
    std::int64_t place = 0;
    Vec3 fractional{}, position{};
};

// A run [begin, end) of places in the cell-list order.
using Run = std::array<std::int64_t, 2>;

// Lists every molecule j at the places after the seeker's within the runs whose minimum image
// o_i - o_j - cell n (n the fractional separation rounded, halves away from zero) is shorter than
// the cut-off, in the order of the places (their places and separations, not their
// polarizabilities); returns how many. The list needs room for all the runs' places and 8 entries
// more. Used where the cut-off spans less than half the cell along
// every axis, so that no other image can be within it; the molecules then take their partners at
// later places only, so that each pair comes once.
std::size_t nearest_images(const ImageSearch& search, const Seeker& seeker, std::span<const Run> runs,
                           const PartnerList& list);

// Complex phase factors of the molecules, real and imaginary parts apart.
struct Phases {
    const double* re = nullptr;
    const double* im = nullptr;
};

// The per-wave-vector arrays of a row, sized once per evaluation: the factors exp(i n3 psi_3) of
// every molecule, the multiple n3 of k3, and where v = sum over the molecules m of
// exp(i k . r_m) A_m k goes (Re v_a in sum a, Im v_a in sum 3 + a).
struct WaveRowArrays {
    const Phases* third = nullptr;
    const double* n3 = nullptr;
    PartialSums<6>* v = nullptr;
};

// One (n1, n2) row of the reciprocal-space sum, whose wave vectors are k = k_row + n3 k3: the
// factors exp(i n1 psi_1) and exp(i n2 psi_2) of every molecule (psi = 2 pi times its fractional
// coordinates), the two vectors, the number of wave vectors of the row, and how many pairs of
// them lead the list: wave vectors 2 p and 2 p + 1 (p < pairs) have the multiples n3 and -n3,
// whose factors exp(-i n3 psi_3) are the conjugates of exp(i n3 psi_3); such a pair shares most of
// its products.
struct WaveRow {
    Phases first, second;
    Vec3 k_row{}, k3{};
    std::size_t waves = 0, pairs = 0;
};

// Sets the sums v of the row's wave vectors.
void wave_vector_row(PaddedAlpha alpha, const WaveRowArrays& arrays, const WaveRow& row);

// The kernels' erfc(x) and exp(-x^2) for x >= 0, x.size() a multiple of 8 (for the tests).
void screened_erfc(std::span<const double> x, std::span<double> erfc, std::span<double> gaussian);

}  // namespace dippol
