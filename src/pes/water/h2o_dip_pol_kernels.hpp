// Vector kernels of the water dipole model's Ewald sums: the screened dipole tensors of the
// real-space image list, the search for the images within the cut-off, and the oxygens' sum of
// one row of wave vectors. Written once with Google Highway, compiled for every SIMD target and
// chosen at run time. Every target gives the same bits: each sum keeps `partials` partial sums
// (term k goes to partial k mod 8, whatever the vector width), reduced in a fixed order, with
// separate multiplies and adds; erfc and exp are polynomials of their own, evaluated alike.
// Atomic units throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dippol {

inline constexpr std::size_t partials = 8;

// Laboratory-frame polarizabilities as the kernels read them: element (a, b) of molecule m at
// data[m + stride (a + 3 b)]; the molecules from n_mol up to stride (at least one) are zero.
struct PaddedAlpha {
    const double* data = nullptr;
    std::size_t stride = 0;
};

// The real-space image list: entry k is the pair of molecules (i[k], j[k]) (offsets into
// PaddedAlpha, i = j for a molecule's own image) at separation r0..r2[k], one periodic image of
// o_i - o_j within the cut-off.
struct ImageList {
    std::int64_t* i = nullptr;
    std::int64_t* j = nullptr;
    double* r0 = nullptr;
    double* r1 = nullptr;
    double* r2 = nullptr;
};

// Adds, for the entries [0, count) of the list (count a multiple of 8), Y + Y^T with
// Y = A_i T(r) A_j and T(r) = -d_a d_b (erfc(alpha |r|) / |r|), the screened dipole tensor.
// Entry k adds to partial[e * 8 + k % 8] for the six elements e = (0,0), (1,1), (2,2), (0,1),
// (0,2), (1,2), in increasing k.
void add_screened_pairs(const ImageList& list, std::size_t count, PaddedAlpha alpha, double ewald_alpha,
                        double* partial);

// Positions of the other molecules for nearest_images, in the order of a cell list (bins in
// turn): fractional coordinates f0..f2, positions o0..o2 as received and the molecule's index;
// each array readable 8 entries beyond its end.
struct SortedOxygens {
    const double* f0 = nullptr;
    const double* f1 = nullptr;
    const double* f2 = nullptr;
    const double* o0 = nullptr;
    const double* o1 = nullptr;
    const double* o2 = nullptr;
    const std::int64_t* index = nullptr;
};

// Appends to the list, from entry `count` on, every molecule j at the places after `after` in
// the runs [begin, end) of `sorted` whose minimum image o_i - o_j - cell n (n the fractional
// separation rounded, halves away from zero) is shorter than the cut-off; returns the new count.
// Used where the cut-off spans less than half the cell along every axis, so that no other image can be within it; the
// molecules then take their partners at later places only, so that each pair comes once.
std::size_t nearest_images(std::int64_t i, std::int64_t after, const double fractional[3], const double position[3],
                           const SortedOxygens& sorted, const std::array<std::int64_t, 2>* runs, std::size_t run_count,
                           const double cell[9], double cutoff2, const ImageList& list, std::size_t count);

// Complex phase factors of the molecules, real and imaginary parts apart.
struct Phases {
    const double* re = nullptr;
    const double* im = nullptr;
};

// One (n1, n2) row of the reciprocal-space sum, whose wave vectors are k = k_row + n3 k3.
// first and second hold exp(i n1 psi_1) and exp(i n2 psi_2) of every molecule (psi = 2 pi times
// its fractional coordinates), third + offset[l] the factors exp(i n3 psi_3) of wave vector l,
// whose multiple of k3 is n3[l]. For each of the `waves` wave vectors this sets v[6 l .. 6 l + 2]
// and v[6 l + 3 .. 6 l + 5] to the real and imaginary parts of v = sum over the molecules m of
// exp(i k . r_m) A_m k. scratch holds 48 doubles per wave vector.
void wave_vector_row(PaddedAlpha alpha, Phases first, Phases second, Phases third, const std::int64_t* offset,
                     const double k_row[3], const double k3[3], const double* n3, std::size_t waves, double* scratch,
                     double* v);

// The kernels' erfc(x) and exp(-x^2) for x >= 0, count a multiple of 8 (for the tests).
void screened_erfc(const double* x, std::size_t count, double* erfc, double* gaussian);

}  // namespace dippol
