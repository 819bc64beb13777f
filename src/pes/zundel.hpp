// Potential-energy and dipole-moment surfaces of the Zundel cation H5O2+: fitted linear
// combinations of permutation-invariant polynomials in scaled exponential pair variables, with
// coefficients read once from two files in the working directory.
// Positions in bohr (seven atoms, O O H H H H H), energy in hartree, dipole in e bohr.
#pragma once

#include <array>
#include <cstdint>

#include "atoms.hpp"
#include "pes/model.hpp"
#include "pes/zundel_basis.hpp"

inline constexpr const char* zundel_energy_file = "h5o2.pes4B.coeff.dat";
inline constexpr const char* zundel_dipole_file = "h5o2.dms4B.coeff.com.dat";

// Coefficient counts: the energy basis and how many of its leading functions carry the three
// long-range terms; the distinguished-hydrogen and distinguished-oxygen dipole bases.
inline constexpr std::array<std::int32_t, 2> ncoe = {7785, 59};
inline constexpr std::array<std::int32_t, 2> ndipcoe = {2512, 1332};
inline constexpr std::int32_t energy_coefficient_count = 7785 + 3 * 59;
inline constexpr std::int32_t dipole_coefficient_count = 2512 + 1332;

// Reads the energy (prezundelpot) or dipole (prezundeldip) coefficient file. A missing, unreadable
// or short file, a malformed number, or a zero or non-finite width of a pair that the surface uses
// ends the program with a run-time error naming the file.
void prezundelpot();
void prezundeldip();

// positions: the seven atoms O, O, H, H, H, H, H.
void zundelpot(double& energy, ConstAtomArray positions);
void zundeldip(Vec3& dipole, ConstAtomArray positions);

// Mode zundel: the energy, forces from central differences of it (43 energies per step), and the
// dipole; no virial. Building it reads the two coefficient files.
class ZundelCation final : public Model {
public:
    ZundelCation();
    void compute(Step& step) override;

private:
    static constexpr std::int64_t atom_count = 7;
    std::array<double, 3 * atom_count> displaced_{};  // the positions with one coordinate moved
};
