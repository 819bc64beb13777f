// London-Eyring-Polanyi-Sato (LEPS) reaction surfaces: model 1 for three atoms A, B, C and
// model 2, which couples a fourth atom D to the reaction through a harmonic term. Positions
// and energies are in the units of the model constants (no conversion); forces are given
// only on selected x coordinates, from central differences of the model's own energy.
#pragma once

#include <array>

#include "atoms.hpp"
#include "pes/model.hpp"

struct LepsConstants {
    std::array<double, 3> d;    // well depths of the pairs AB, BC, CA
    std::array<double, 3> acb;  // Sato parameters of the pairs AB, BC, CA
    double r0;                  // equilibrium distance, every pair
    double alpha;               // Morse exponent, every pair
};

// The pair constants of the two models; they differ only in the Sato parameter of CA.
inline constexpr LepsConstants leps_model1{{4.746, 4.746, 3.445}, {0.05, 0.05, 0.3}, 0.742, 1.942};
inline constexpr LepsConstants leps_model2{{4.746, 4.746, 3.445}, {0.05, 0.05, 0.8}, 0.742, 1.942};

// Coupling of atom D in model 2:
//   energy += leps_coupling (r_AB - (r_AC / 2 - (x_B - x_D) / leps_coupling_scale))^2,
// the scale being the single-precision 1.154 widened to double.
inline constexpr double leps_coupling = 0.405;
inline constexpr double leps_coupling_scale = 1.1540000438690186;

// LEPS energy of the three atoms r[0] (A), r[1] (B), r[2] (C).
double v_leps(const std::array<Vec3, 3>& r, const LepsConstants& c);

// Mode lepsm1: atoms A, B, C (exactly 3, else a run-time error); only x_B and x_C receive
// forces. No virial.
class LepsModel1 final : public Model {
public:
    void compute(Step& step) override;
};

// Mode lepsm2: atoms A, B, C, D (exactly 4, else a run-time error); only x_B and x_D receive
// forces. No virial.
class LepsModel2 final : public Model {
public:
    void compute(Step& step) override;
};
