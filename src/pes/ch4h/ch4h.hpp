// Analytic potential energy surface of the reaction H + CH4 -> H2 + CH3 (six atoms), with its
// layer of unit, atom-label and coordinate conventions and its start-up banner.
// In: positions in bohr, atoms in the order H, C, H, H, H and then the free H. Out: energy in
// hartree, zero at CH4 and H at their equilibrium geometries far apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "atoms.hpp"
#include "pes/ch4h/ch4h_terms.hpp"
#include "pes/model.hpp"

namespace ch4h {

inline constexpr int max_atoms = 25;
inline constexpr int max_excited_states = 5;
inline constexpr int max_couplings = 15;

// The caller's side: positions, zero of energy, relabelling and options. The options are fixed
// here (bohr, hartree, no relabelling, ground state only, first derivatives, banner on standard
// output); only those paths are ever taken.
struct UserInput {
    UserInput();
    std::array<Vec3, max_atoms> cart{};
    double anuzero = -0.7098324298858643;                 // subtracted from every returned energy
    std::array<int, max_atoms> nulbl{};                   // nulbl[i] = j: caller's atom i is the surface's atom j
    std::array<int, 20> nflag{};                          // options
    std::array<std::array<int, 6>, 6> surface_request{};  // requested states and couplings
    int deriv_order = 1;
};

// What the surface offers and how it labels its atoms.
struct SurfaceInfo {
    std::array<Vec3, max_atoms> cartnu{};  // positions in the surface's labelling, bohr
    std::array<int, max_atoms> atomic_numbers{};
    int reactant2_first = 0;
    int atom_count = 6;
    int icartr = 1;  // plain Cartesian coordinates
    int max_deriv_order = 1;
    int max_excited = 0;
    std::array<std::string, 5> credit_lines;
};

// The conversion layer's factors, index ranges and gradients in the surface's labelling.
struct Layer {
    std::array<Vec3, max_atoms> grad_ground_nu{};
    std::array<std::array<Vec3, max_atoms>, max_excited_states> grad_excited_nu{};
    std::array<std::array<Vec3, max_atoms>, max_couplings> grad_coupling_nu{};
    double distance_factor = 0;
    double energy_factor = 0;
    double derivative_factor = 0;
    int ireorder = 0;
    int first_excited = 0, last_excited = 0, first_coupling = 0, last_coupling = 0;
};

// The surface's results in its own labelling: bohr and hartree.
struct SurfaceOutput {
    std::array<double, 3 * max_atoms> surface_coords{};
    double ground_energy = 0;
    std::array<double, 3 * max_atoms> ground_gradient{};
    // Excited states and couplings; this surface has none, so they stay zero.
    std::array<double, max_excited_states> excited_energies{};
    std::array<std::array<double, 3 * max_atoms>, max_excited_states> excited_gradients{};
    std::array<double, max_couplings> coupling_energies{};
    std::array<std::array<double, 3 * max_atoms>, max_couplings> coupling_gradients{};
};

// What the last full evaluation returned, in the caller's units and atom labels: energies in
// hartree, gradients d(energy)/d(position) in hartree per bohr, atom by atom.
struct UserOutput {
    double user_ground_energy = 0;
    std::array<double, max_excited_states> user_excited_energies{};
    std::array<double, max_couplings> user_couplings{};
    std::array<Vec3, max_atoms> user_ground_gradient{};
    std::array<std::array<Vec3, max_atoms>, max_excited_states> user_excited_gradients{};
    std::array<std::array<Vec3, max_atoms>, max_couplings> user_coupling_gradients{};
};

// The surface with its records: the caller's input and options, the surface's information, the
// conversion layer, the scaled parameters and the work arrays of one evaluation. Each object owns
// its own copy of everything; nothing is shared between objects.
class Potential {
public:
    // Makes the records and runs prepot, which prints the banner.
    Potential();

    // The surface's energy (hartree, zero shifted) at six positions (bohr); the analytic gradient
    // is computed as well and kept in the output record.
    void ch4hpot_inter(ConstAtomArray positions, double& energy);
    // The same energy to the last bit, without forming the gradient; the output record is left as
    // it is.
    double energy(ConstAtomArray positions);

    // The output record of the last ch4hpot_inter.
    const UserOutput& user_output() const { return user_out_; }

private:
    // One-time set-up: finishes the fixed records, prints the banner and converts this object's
    // parameters to the surface's energy unit.
    void prepot();
    void potinfo();
    void ancvrt();
    void cartou();
    void carttor();
    void eunitzero();
    void rtocart();
    void dedcou();
    // One evaluation with its gradient at the positions in user_input_.cart.
    void pot();
    // The surface's own energy (hartree, before the caller's zero) at the positions in
    // user_input_.cart, and with first derivatives its gradient in work_.pdot.
    template <Derivatives D>
    double surface_energy();

    void load(ConstAtomArray positions);

    double to_user_energy(double energy) const { return energy * layer_.energy_factor - user_input_.anuzero; }
    std::size_t surface_atom(int i) const;
    [[noreturn]] void wrong_coordinate_kind(std::string_view what) const;

    UserInput user_input_;
    SurfaceInfo info_;
    Layer layer_;
    SurfaceOutput out_;
    UserOutput user_out_;
    Surface surface_;
    Work work_;
};

}  // namespace ch4h

// Mode ch4hcbe: the energy and forces from central differences of it (37 energies per step); no
// virial. Building it builds the surface, which prints the banner.
class Ch4hSurface final : public Model {
public:
    void compute(Step& step) override;

private:
    static constexpr std::int64_t atom_count = 6;
    ch4h::Potential potential_;
    std::array<double, 3 * atom_count> displaced_{};  // the positions with one coordinate moved
};
