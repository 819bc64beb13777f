// Constant tables of the Partridge-Schwenke water-monomer surfaces: the four energy
// coefficient sets (cm^-1) and the charge-polynomial coefficients (e), with the exponent
// entries that pair with each row. An exponent entry k selects x^(k-1) from a power table.
#pragma once

#include <array>
#include <cstdint>

namespace pswater {

inline constexpr int energy_rows = 245;
inline constexpr int charge_rows = 84;

// Energy coefficient sets, combined per call with their weights.
extern const std::array<double, energy_rows> c5za;
extern const std::array<double, energy_rows> cbasis;
extern const std::array<double, energy_rows> ccore;
extern const std::array<double, energy_rows> crest;
// Charge polynomial.
extern const std::array<double, charge_rows> coefd;

using ExponentRow = std::array<std::int32_t, 3>;

// Energy rows: for total order s = 0..8, bond exponents m1 >= m2 with m1 + m2 = s (m1 rising),
// then the angular exponent m3 = 0..14-s. The polynomial symmetrises over the two bonds, so
// only m1 >= m2 is stored.
consteval std::array<ExponentRow, energy_rows> make_energy_exponents() {
    std::array<ExponentRow, energy_rows> rows{};
    int j = 0;
    for (int s = 0; s <= 8; ++s)
        for (int m1 = (s + 1) / 2; m1 <= s; ++m1)
            for (int m3 = 0; m3 <= 14 - s; ++m3) rows[j++] = {m1 + 1, s - m1 + 1, m3 + 1};
    return rows;
}

// Charge rows: every (m1, m2, m3) with m1 + m2 + m3 <= 6, by total order, then m1, then m2.
consteval std::array<ExponentRow, charge_rows> make_charge_exponents() {
    std::array<ExponentRow, charge_rows> rows{};
    int j = 0;
    for (int s = 0; s <= 6; ++s)
        for (int m1 = 0; m1 <= s; ++m1)
            for (int m2 = 0; m2 <= s - m1; ++m2) rows[j++] = {m1 + 1, m2 + 1, s - m1 - m2 + 1};
    return rows;
}

inline constexpr std::array<ExponentRow, energy_rows> idx = make_energy_exponents();
inline constexpr std::array<ExponentRow, charge_rows> idxd = make_charge_exponents();

}  // namespace pswater
