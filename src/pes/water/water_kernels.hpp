// The vector kernels of the q-TIP4P/F model: the real- and reciprocal-space Ewald pair sums and
// the oxygen-oxygen Lennard-Jones pairs. Each is written once with Google Highway, compiled for
// every target it supports and chosen at start-up. Every target gives the same bits: lanes hold
// independent pairs or sites computed with plain multiplies, adds, divisions and square roots
// (no fused multiply-add), and every sum across lanes keeps eight partial sums whatever the
// vector width, added up in one fixed order.
//
// Each kernel reads one work type declared here, in the layout it needs for its vectors: the
// owner (the Ewald sum, the model) sizes it when the system grows and fills its inputs every
// step; the kernels allocate nothing. One translation unit per kernel: real_space_kernel.cpp,
// reciprocal_kernel.cpp, oxygen_pair_kernel.cpp.
#pragma once

#include <cstdint>
#include <numbers>
#include <vector>

#include "atoms.hpp"
#include "runtime/alloc.hpp"

namespace water_kernels {

inline constexpr double two_pi = 2.0 * std::numbers::pi;  // 6.283185307179586
inline constexpr double sqrt_pi = 1.7724538509055159;     // sqrt(pi) as a literal: std::numbers has only its inverse

// Grows v to at least n elements, all zeros when it grows; a work array filled before it is read.
template <typename T>
void fit(std::vector<T>& v, std::int64_t n) {
    if (static_cast<std::int64_t>(v.size()) < n) rt::allocate(v, n);
}

}  // namespace water_kernels

// The three columns of Columns as plain pointers. A kernel keeps its own copy: stores through
// the pointers then cannot change them, where the compiler would read a vector's pointer again
// after every store.
struct ColumnsView {
    double *x, *y, *z;
    double* column(int a) const { return a == 0 ? x : a == 1 ? y : z; }
};

// Points as three coordinate columns (structure of arrays): point i at (x[i], y[i], z[i]).
struct Columns {
    std::vector<double> x, y, z;
    void fit(std::int64_t n) {
        for (auto* c : {&x, &y, &z}) water_kernels::fit(*c, n);
    }
    ColumnsView view() { return {x.data(), y.data(), z.data()}; }
    double* column(int a) { return view().column(a); }
};

// What a kernel gives besides its gradient: the sum of its terms and its strain sum W.
struct SumAndStrain {
    double sum = 0;
    Mat3 w{};
};

// The real-space Ewald sum over the sites of whole molecules. Sites in storage order (molecules
// one after another, site t of the molecule at position k at 3k + t), coordinates folded into
// the box, with the coordinates as given (`raw`), which decide the pairs within rounding of r_c.
// Sites that a molecule lacks lie far away (1e300) without charge; one uncharged site follows
// the last molecule.
struct RealSpaceWork {
    Vec3 box{};
    double cutoff_squared = 0;  // r_c^2
    double alpha = 0;
    std::int64_t molecules = 0;
    std::vector<std::int64_t> present;  // sites of each molecule (3, or fewer for the last)
    Columns sites, raw;                 // 3 molecules + 1
    std::vector<double> charges;
    // Centres of the molecules (folded: the mean of their sites through the nearest images of
    // the first) and the radius of the sphere about each that holds its sites, and 8 spares.
    // The first `compact` molecules have every site within r_c of their first site; a partner of
    // such a molecule has its centre within r_c plus both radii of the molecule's. The others
    // take every molecule of their runs as a partner.
    Columns centres;
    std::vector<double> radii;
    std::int64_t compact = 0;
    // Runs [begin, end) of later molecules that may hold partners of the molecule at position k:
    // runs[2 run_start[k] .. 2 run_start[k + 1]), begin and end in turn.
    std::vector<std::int64_t> run_start, runs;

    // Scratch, each with room for three sites of one molecule and of each of its partners plus
    // 16: the partners, the candidate sites (their charge and storage site), and the pairs of one
    // site within r_c (separation, squared distance, partner charge, partner's storage site).
    std::vector<double> partners;
    Columns candidates;
    std::vector<double> candidate_charges, candidate_sites;
    Columns near;
    std::vector<double> near_r2, near_charges, near_sites;
    // The distance functions of the pairs of one site: 1/r, t of the erfc approximation and
    // exp(-alpha^2 r^2).
    std::vector<double> near_inverse_r, near_t, near_gauss;

    // Result: the gradient per storage site, four doubles each (x, y, z and a spare; added to).
    std::vector<double> gradient;
    double gradient_of(std::int64_t site, int a) const { return gradient[static_cast<std::size_t>(4 * site + a)]; }

    // Room for `molecules` molecules; the contents are stale until filled.
    void fit(std::int64_t molecules);
};

// Adds the real-space pair terms (erfc-screened Coulomb, pairs inside a molecule excluded) to
// the gradient; returns their energy and W.
SumAndStrain real_space_pairs(RealSpaceWork& work);

// The reciprocal-space sum over the wave vectors (2 pi l/Lx, 2 pi m/Ly, 2 pi p/Lz) with l >= 0
// inside the cut-off sphere. Phase tables: column c of site i at [c stride + i] holds
// start_i exp(i c 2 pi x_i / L) (x table: start_i = q_i; y and z: 1); stride is a multiple of 8
// and the padding sites hold zeros.
struct ReciprocalWork {
    Vec3 box{};
    double alpha = 0;
    double k_cutoff_squared = 0;
    std::int64_t stride = 0;
    std::int64_t columns[3] = {0, 0, 0};  // table columns per axis: indices 0 .. columns - 1
    std::vector<double> table_re[3], table_im[3];
    // Column c of the table of axis a: the real and imaginary parts of every site.
    double* re(int a, std::int64_t c) { return table_re[a].data() + c * stride; }
    double* im(int a, std::int64_t c) { return table_im[a].data() + c * stride; }
    // Scratch: the x-y phase products of one (l, m) (cosine or sine of x, then of y; stride
    // each), the weights and sums of one row of wave vectors (40 doubles per z column plus 8) and
    // the z columns of the row.
    std::vector<double> cc, cs, sc, ss, weights;
    std::vector<std::int64_t> row_columns;
    // Each site's turn (its coordinate over the box length along one axis), and the cosine and
    // sine of the phase 2 pi times the turn: one step of the wave-vector index.
    std::vector<double> turns, turn_cos, turn_sin;
    // Result: the gradient per site (stride each; added to).
    Columns gradient;

    // Room for `stride` sites and the table columns `columns`; the contents are stale until filled.
    void fit(std::int64_t stride, const std::int64_t (&columns)[3]);
};

// The phase table of `axis` from column 0 and each site's turn: the cosine and sine of its phase
// into turn_cos and turn_sin, then columns 1 .. columns[axis] - 1, each the one before turned by
// them.
void phase_columns(ReciprocalWork& work, int axis);

// Adds the reciprocal-space gradient; returns the energy (not the self energy) and W.
SumAndStrain reciprocal_sum(ReciprocalWork& work);

// The oxygen pairs of the Lennard-Jones term in storage order (bin order), folded into the box,
// with the coordinates as given for the pairs within rounding of the cut-off, and 8 padding
// oxygens.
struct OxygenPairWork {
    Vec3 box{};
    std::int64_t oxygens = 0;
    Columns folded, raw;
    // Runs [begin, end) of later oxygens that may lie within the cut-off of the oxygen at
    // position i: runs[2 run_start[i] .. 2 run_start[i + 1]), begin and end in turn.
    std::vector<std::int64_t> run_start, runs;
    // Periodic shifts added to each minimum-image separation, 3 per shift: (0, 0, 0) alone when
    // every box length is at least twice the cut-off, otherwise every shift that can bring an
    // image within it.
    std::int64_t shift_count = 0;
    std::vector<double> shifts;
    // Result: the sum of f d per storage oxygen (later scaled by 48 eps; added to).
    Columns gradient;

    // Room for `oxygens` oxygens; the contents are stale until filled.
    void fit(std::int64_t oxygens);
};

// The Lennard-Jones pair shape: sigma^2 and the squared cut-off, bohr^2.
struct LennardJonesShape {
    double sigma_squared = 0;
    double cutoff_squared = 0;
};

// Adds the pair gradients; returns the sum of (x - 1) x, x = (sigma^2/r^2)^3, and the sum of
// -d f d, f = (x - 1/2) x / r^2.
SumAndStrain oxygen_pairs(OxygenPairWork& work, const LennardJonesShape& shape);
