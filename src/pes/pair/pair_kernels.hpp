// Vector kernels of the pair potentials over a half neighbour list, written once with Highway and
// compiled for every target it supports; the best target for the CPU is chosen at run time.
// Every target gives the same bits: each lane does the same scalar arithmetic (explicit
// multiplications, additions, divisions and square roots, never fused), and what is summed across
// pairs is summed either pair by pair in list order or in eight logical lanes, whatever the
// vector width, reduced in one fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "atoms.hpp"

// Parameters of the Lennard-Jones pair term, in the units they are given.
struct LjParameters {
    double sigma = 0;    // where the pair energy crosses zero (bohr)
    double epsilon = 0;  // the depth of its well (hartree)
};

// A harmonic bond: energy (r - rest_length)^2 k_spring / 2.
struct HarmonicSpring {
    double rest_length = 0;  // bohr
    double k_spring = 0;     // hartree / bohr^2
};

// Positions by column in a periodic cell, as the kernels read them.
struct CellPositions {
    std::span<const double> x, y, z;  // nat each
    Mat3 cell{}, cell_inverse{};
    bool orthorhombic = false;  // only the diagonals of cell and cell_inverse are non-zero
    std::int64_t nat() const { return std::ssize(x); }
};

// Positions and forces atom by atom, (x, y, z, 0), aligned to 64 bytes: one vector load reaches an
// atom's three components. Eight spare atoms follow the last (indices nat .. nat + 7), at the
// origin: the partners of the lanes past the end of a row, which are masked (distinct, so that a
// vector of them can be written lane by lane), and the forces they receive are thrown away. Kept
// between steps by the model.
inline constexpr std::int64_t spare_atoms = 8;
struct AtomRows {
    std::vector<double> position_storage, force_storage;
    double* positions = nullptr;
    double* forces = nullptr;
};

// Fills rows from the step's positions and the forces added to it so far.
void load_atom_rows(AtomRows& rows, const CellPositions& atoms, ConstAtomArray forces);
// Copies the forces of rows back into the step's storage.
void store_atom_forces(const AtomRows& rows, AtomArray forces);

// The listed pairs as the kernels read them: the positions, the half neighbour list of
// nearest_neighbours and the cut-off squared.
struct ListedPairs {
    CellPositions atoms;
    std::span<const std::int64_t> index_list;
    std::span<const std::int32_t> neighbour_list;
    double cutoff2 = 0;
    const double* xyzw = nullptr;  // AtomRows::positions
};

// The energy and the virial's upper triangle (00, 01, 02, 11, 12, 22) of a kernel's pair terms.
struct PairSums {
    double energy = 0;
    std::array<double, 6> virial{};
};

// The Lennard-Jones terms of the listed pairs inside the cut-off, from 1/r^2 (one division, no
// square root): x = (sigma^2 / r^2)^3, the energy 4 eps x (x - 1) and the force on atom i
// f = 24 eps (2x - 1) x / r^2 d, d = ri - rj the minimum image. f is added to atom i and taken
// from atom j in `forces` (atom by atom as in AtomRows); returns the sums of the pair energies and
// of f(a) d(b). Callers check fractions_are_small (the minimum image is that of
// minimum_image_half_away_lane).
//
// The order of the sums: a row's partners go in blocks of eight, partner k of a block to logical
// lane k. Atom j receives -f pair by pair in list order. Atom i's forces, the energy and the virial
// are summed per logical lane (the energy and virial across all rows); at the end of its row atom
// i receives its eight lane sums, and at the end the eight energy and virial sums are returned,
// each eight added in the order of sum_of_eight.
PairSums lj_listed_pairs(const LjParameters& lj, const ListedPairs& pairs, double* forces);

// ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)).
inline double sum_of_eight(const double* a) {
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// The pairs inside the cut-off of a run of rows of the list, in list order: the minimum-image
// vector d = ri - rj, its squared length and the partner j, then the pair terms (energy and the
// force f on atom i). Kept between steps by the model, so that a step allocates nothing.
struct PairQueue {
    AtomRows atoms;  // the positions, and the forces while the terms are added
    std::vector<double> dx, dy, dz, r2;
    std::vector<std::int64_t> partner;
    std::vector<double> energy, fx, fy, fz;
    // Rows of the run: their atom i and the end of their pairs in the queue.
    std::vector<std::int64_t> row_atom, row_end;
    std::int64_t capacity = 0;  // pairs the queue holds, past which no row is started
    std::int64_t queued = 0;    // pairs in the queue now
    std::int64_t rows = 0;      // rows in the queue now
};

// Vector width that every kernel array is padded for (doubles).
inline constexpr std::int64_t kernel_padding = 16;

// Sizes the queue for the list: room for `capacity` pairs or the longest row, whichever is
// larger, plus the padding of the vector loops.
void reserve_queue(PairQueue& q, const ListedPairs& pairs, std::int64_t capacity);

// Queues the pairs inside the cut-off of the rows from `row` on, as many whole rows as fit the
// queue (at least one), replacing what it held; returns the row after the last one queued. The
// minimum image is the one of minimum_image_half_away_lane (callers check fractions_are_small).
// The queue is padded past its end with a harmless pair (r^2 = 3), for whole vectors of terms.
std::int64_t queue_listed_pairs(const ListedPairs& pairs, std::int64_t row, PairQueue& q);

// Terms of the harmonic bonds (j - 1, j) for j = 1 .. nat - 1, bonded or not: the minimum-image
// vector rij of atoms j - 1 to j, the bond energy (r - rest_length)^2 k / 2 and the force f on
// atom j, G rij / r with G = -(r - rest_length) k. Arrays of nat entries (entry 0 unused) plus
// kernel_padding.
struct BondTerms {
    std::vector<double> rx, ry, rz, energy, fx, fy, fz;
    std::vector<std::uint8_t> bonded;  // whether bead j is bonded to bead j - 1
};
void harmonic_bond_terms(const CellPositions& atoms, const HarmonicSpring& spring, BondTerms& terms);
