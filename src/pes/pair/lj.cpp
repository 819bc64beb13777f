/*
 * Adds the Lennard-Jones fluid to a step: LjPairSum::add sums the listed pairs, through the vector
 * kernel or the pair-by-pair walk, then the tail correction, and LennardJones::compute follows
 * with the pair polarizability.
 */
#include "pes/pair/lj.hpp"

#include <numbers>

// Dereferences step.pairs, so it serves only modes that keep a pair list, and it uses this step's
// rescaled cut-off.
TailCorrection lj_longrange(const LjParameters& lj, const Step& step) {
    constexpr double eight_pi_over_3 = 8.0 * std::numbers::pi / 3.0;  // 8.377580409572781
    const double n = static_cast<double>(step.atoms.nat());
    const double sigma = lj.sigma;
    // t is cubed once here and squared below for the higher powers of sigma/cutoff.
    double t = sigma / step.pairs->cutoff;
    t = t * t * t;
    const double c = eight_pi_over_3 * n * n * lj.epsilon / diagonal_volume(step.cell) * t * (sigma * sigma * sigma);
    return {c * (t * t / 3.0 - 1.0), c * (t * t - 1.0) + c * (t * t / 3.0 - 1.0)};
}

void LjPairSum::add(Step& step) {
    // Chooses the kernel only when the fractional coordinates are in its rounding range.
    if (fractions_are_small(step.atoms, step.cell_inverse)) {
        const ListedPairs pairs = listed_pairs(step, rows_);
        add_sums(lj_listed_pairs(lj_, pairs, rows_.forces), step);
        store_atom_forces(rows_, step.forces);
    } else {  // too far out for the kernel's rounding
        add_listed_pairs(step, [this](double r) { return lj_functions(lj_, r); });
    }
    lj_longrange(lj_, step).add_to(step);
}

void LennardJones::compute(Step& step) {
    pairs_.add(step);
    polarizability_.add(step.atoms, step.cell, step.extra.pair_polarizability, step.extra.polarizability_derivative);
}
