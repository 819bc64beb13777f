// The vector kernels of the q-TIP4P/F model: the real- and reciprocal-space Ewald pair sums and
// the oxygen-oxygen Lennard-Jones pairs. Each is written once with Google Highway, compiled for
// every target it supports and chosen at start-up. Every target gives the same bits: lanes hold
// independent pairs or sites computed with plain multiplies, adds, divisions and square roots
// (no fused multiply-add), and every sum across lanes keeps four partial sums whatever the
// vector width, added up in one fixed order.
//
// The callers (ewald.cpp, qtip4pf.cpp) prepare the arrays in the layouts described here; the
// kernels allocate nothing.
#pragma once

#include <cstdint>

#include "atoms.hpp"

// Sites of the real-space Ewald sum, in storage order (molecules one after another, site t of
// the molecule at position k at 3k + t), structure of arrays. Coordinates are folded into the
// box; `raw_*` are the coordinates as given, which decide the pairs within rounding of r_c.
// Sites that a molecule lacks lie far away (1e300) without charge.
struct RealSpaceJob {
    Vec3 box{};
    double cutoff_squared = 0;  // r_c^2
    double alpha = 0;
    std::int64_t molecules = 0;
    const std::int64_t* present = nullptr;  // sites of each molecule (3, or fewer for the last)
    const double *x = nullptr, *y = nullptr, *z = nullptr, *q = nullptr;  // 3 molecules + 1 (a spare uncharged site)
    const double *raw_x = nullptr, *raw_y = nullptr, *raw_z = nullptr;
    // First sites of the molecules (folded). The first `compact` molecules have every site
    // within r_c of their first site: a partner of such a molecule has its first site within
    // `bound` of the molecule's. The others take every molecule of their runs as a partner.
    const double *first_x = nullptr, *first_y = nullptr, *first_z = nullptr;  // molecules + 8
    std::int64_t compact = 0;
    double bound_squared = 0;
    // Runs [begin, end) of later molecules that may hold partners of the molecule at position k:
    // runs[2 * run_start[k] ..  2 * run_start[k + 1]), begin and end in turn.
    const std::int64_t* run_start = nullptr;
    const std::int64_t* runs = nullptr;
    double* partners = nullptr;  // room for molecules + 8
    // Work arrays, each with room for three sites of one molecule and of each of its partners
    // plus 16: the candidate sites, and (four doubles per candidate: x, y, z and a spare) the
    // gradient they gather from the molecule's sites.
    double *candidate_x = nullptr, *candidate_y = nullptr, *candidate_z = nullptr, *candidate_q = nullptr,
           *candidate_site = nullptr;
    double* candidate_g = nullptr;
    // The pairs of one site within r_c: separation, squared distance, partner charge and candidate.
    double *near_dx = nullptr, *near_dy = nullptr, *near_dz = nullptr, *near_r2 = nullptr, *near_q = nullptr,
           *near_candidate = nullptr;
    // Results: the gradient per storage site, four doubles each (x, y, z and a spare; added to),
    // the energy and the strain sum W.
    double* g = nullptr;
    double energy = 0;
    Mat3 w{};
};

// Adds the real-space pair terms (erfc-screened Coulomb, pairs inside a molecule excluded).
void real_space_pairs(RealSpaceJob& job);

// The reciprocal-space sum over the wave vectors (2 pi l/Lx, 2 pi m/Ly, 2 pi p/Lz) with l >= 0
// inside the cut-off sphere. Phase tables: column c of site i at [c * stride + i] holds
// start_i exp(i c 2 pi x_i / L) (x table: start_i = q_i; y and z: 1); stride is a multiple of 8
// and the padding sites hold zeros.
struct ReciprocalJob {
    Vec3 box{};
    double alpha = 0;
    double k_cutoff_squared = 0;
    std::int64_t stride = 0;
    std::int64_t columns[3] = {0, 0, 0};  // table columns per axis: indices 0 .. columns - 1
    const double *x_re = nullptr, *x_im = nullptr, *y_re = nullptr, *y_im = nullptr, *z_re = nullptr, *z_im = nullptr;
    // Work arrays: four of `stride` doubles, and 40 doubles per table column of z plus 8.
    double *cc = nullptr, *cs = nullptr, *sc = nullptr, *ss = nullptr, *weights = nullptr;
    std::int64_t* row_columns = nullptr;  // columns[2] entries
    // Results: the gradient per site (stride each, added to), the energy and W.
    double *gx = nullptr, *gy = nullptr, *gz = nullptr;
    double energy = 0;
    Mat3 w{};
};

// Adds the reciprocal-space energy, W and gradient (not the self energy).
void reciprocal_sum(ReciprocalJob& job);

// Oxygens of the Lennard-Jones sum in storage order (bin order), folded into the box, with the
// coordinates as given for the pairs within rounding of the cut-off.
struct OxygenPairJob {
    Vec3 box{};
    std::int64_t oxygens = 0;
    const double *x = nullptr, *y = nullptr, *z = nullptr;  // oxygens + 8 (padding)
    const double *raw_x = nullptr, *raw_y = nullptr, *raw_z = nullptr;
    // Runs [begin, end) of later oxygens that may lie within the cut-off of the oxygen at
    // position i: runs[2 * run_start[i] .. 2 * run_start[i + 1]), begin and end in turn.
    const std::int64_t* run_start = nullptr;
    const std::int64_t* runs = nullptr;
    // Periodic shifts added to each minimum-image separation: (0, 0, 0) alone when every box
    // length is at least twice the cut-off, otherwise every shift that can bring an image within it.
    std::int64_t shift_count = 0;
    const double* shifts = nullptr;  // 3 per shift
    // Results: the gradient (sum of f d, later scaled by 48 eps) per storage oxygen (oxygens + 8,
    // added to), the sum of (x - 1) x and the sum of -d f d.
    double *gx = nullptr, *gy = nullptr, *gz = nullptr;
    double sum = 0;
    Mat3 w{};
};

void oxygen_pairs(OxygenPairJob& job);
