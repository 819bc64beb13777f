// Potential-energy and dipole-moment surfaces of the Zundel cation H5O2+: fitted linear
// combinations of permutation-invariant polynomials in scaled exponential pair variables, with
// coefficients read once from two files in the working directory.
// Positions in bohr (seven atoms, O O H H H H H), energy in hartree, dipole in e bohr.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "atoms.hpp"
#include "pes/model.hpp"
#include "pes/zundel/zundel_basis.hpp"

inline constexpr const char* zundel_energy_file = "h5o2.pes4B.coeff.dat";
inline constexpr const char* zundel_dipole_file = "h5o2.dms4B.coeff.com.dat";

// ncoe: the size of the energy basis, and how many of its leading functions carry the long-range terms.
inline constexpr std::array<std::int32_t, 2> ncoe = {7785, 59};
// ndipcoe: the sizes of the distinguished-hydrogen and the distinguished-oxygen dipole bases.
inline constexpr std::array<std::int32_t, 2> ndipcoe = {2512, 1332};
inline constexpr std::int32_t energy_coefficient_count = 7785 + 3 * 59;
inline constexpr std::int32_t dipole_coefficient_count = 2512 + 1332;

namespace zundel {

// Coefficients of one surface: the centre and width of every pair variable, s(i, j) =
// (exp(-r(i, j) / 3) - centre(i, j)) / width(i, j) for i < j, and the weights of the basis.
struct SurfaceCoefficients {
    PairTable morse_center{};
    PairTable morse_width{};
    std::vector<double> fit_coef;

    explicit SurfaceCoefficients(std::size_t weights) : fit_coef(weights, 0.0) {}
};

// Reads the text of a coefficient file, whatever bytes it holds, into `into`: its 49 centres, 49
// widths and all of its fit_coef. A text that ends early, holds a malformed number or gives a used
// pair a zero or non-finite width ends the run with a run-time error (status 2) naming `file_name`.
void parse_coefficients(std::string_view text, std::string_view file_name, SurfaceCoefficients& into);

// The longest coefficient file read: 64 MiB, thousands of times the real ones.
inline constexpr std::size_t max_coefficient_file_bytes = std::size_t{64} << 20;

// Reads the coefficient file `file_name` whole and parses it as above; a file that cannot be
// opened or read, or is longer than max_coefficient_file_bytes, is a run-time error naming it.
void read_coefficient_file(const char* file_name, SurfaceCoefficients& into);

// The two surfaces with everything they use: the coefficients of both files, the three invariant
// bases, and the work arrays of an evaluation, all sized once here and reused by every call.
// The coefficients are zero until prezundelpot and prezundeldip have read them. An object holds
// about 190 kB of work arrays in place: keep it on the heap.
class Surfaces {
public:
    // prezundelpot: reads the energy coefficient file from the working directory.
    void prezundelpot();
    // prezundeldip: reads the dipole coefficient file from the working directory.
    void prezundeldip();

    // zundelpot: the potential energy (hartree) of the seven atoms O, O, H, H, H, H, H.
    void zundelpot(double& energy, ConstAtomArray positions);
    // zundeldip: the dipole moment (e bohr) about the origin of the positions, same atoms.
    void zundeldip(Vec3& dipole, ConstAtomArray positions);

    // The three invariant bases, to check their values against the surfaces.
    Bases& bases() { return bases_; }

private:
    Bases bases_;
    SurfaceCoefficients h5o2coef_{energy_coefficient_count};
    SurfaceCoefficients h5o2dipcoef_{dipole_coefficient_count};

    // Work arrays: the energy basis vector, and the dipole basis of each hydrogen and of each
    // oxygen as the distinguished atom. Fixed sizes, so that the loops over them have known counts
    // and vectorise.
    std::array<double, ncoe[0]> energy_values_{};
    std::array<std::array<double, ndipcoe[0]>, 5> hydrogen_values_{};
    std::array<std::array<double, ndipcoe[1]>, 2> oxygen_values_{};
};

}  // namespace zundel

// Mode zundel: the energy, forces from central differences of it (43 energies per step), and the
// dipole; no virial. Building it reads the two coefficient files.
class ZundelCation final : public Model {
public:
    ZundelCation();
    void compute(Step& step) override;

private:
    static constexpr std::int64_t atom_count = 7;
    zundel::Surfaces surfaces_;
    std::array<double, 3 * atom_count> displaced_{};  // the positions with one coordinate moved
};
