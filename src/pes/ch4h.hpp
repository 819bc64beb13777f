// Analytic potential energy surface of the reaction H + CH4 -> H2 + CH3 (six atoms), with its
// layer of unit, atom-label and coordinate conventions and its start-up banner.
// In: positions in bohr, atoms in the order H, C, H, H, H and then the free H. Out: energy in
// hartree, zero at CH4 and H at their equilibrium geometries far apart.
#pragma once

#include <array>

#include "atoms.hpp"
#include "pes/model.hpp"

// One-time set-up: prints the banner on standard output and converts the parameter block to the
// surface's energy unit. Called exactly once, before the first ch4hpot_inter.
void prepot();

// Energy (hartree) of the six atoms at positions (bohr, six atoms). The analytic gradient is
// computed as well and kept in the output record.
void ch4hpot_inter(ConstAtomArray positions, double& energy);

namespace ch4h {

inline constexpr int max_atoms = 25;
inline constexpr int max_excited_states = 5;
inline constexpr int max_couplings = 15;

// What the last evaluation returned, in the caller's units and atom labels: energies in
// hartree, gradients d(energy)/d(position) in hartree per bohr, atom by atom.
struct UserOutput {
    double user_ground_energy = 0;
    std::array<double, max_excited_states> user_excited_energies{};
    std::array<double, max_couplings> user_couplings{};
    std::array<Vec3, max_atoms> user_ground_gradient{};
    std::array<std::array<Vec3, max_atoms>, max_excited_states> user_excited_gradients{};
    std::array<std::array<Vec3, max_atoms>, max_couplings> user_coupling_gradients{};
};

const UserOutput& user_output();

}  // namespace ch4h

// Mode ch4hcbe: the energy and forces from central differences of it (37 energies per step); no
// virial. Building it runs prepot, which prints the banner.
class Ch4hSurface final : public Model {
public:
    Ch4hSurface();
    void compute(Step& step) override;

private:
    static constexpr std::int64_t atom_count = 6;
    std::array<double, 3 * atom_count> displaced_{};  // the positions with one coordinate moved
};
