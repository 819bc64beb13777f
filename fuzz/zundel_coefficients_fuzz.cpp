// Fuzz target: the reader of the Zundel surfaces' coefficient files.
//
// Input: byte 0 chooses the surface (even: energy, odd: dipole); the rest is the text of its
// coefficient file, parsed in memory as the file reader parses what it read. A text the reader
// refuses ends the run with status 2 (an rt::RunEnd); anything else that escapes, a sanitizer
// report or a crash is a finding.
#include <cstdint>
#include <string_view>

#include "pes/zundel/zundel.hpp"
#include "runtime/stop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return -1;
    const bool energy = data[0] % 2 == 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    static zundel::SurfaceCoefficients energy_coefficients(energy_coefficient_count);
    static zundel::SurfaceCoefficients dipole_coefficients(dipole_coefficient_count);
    try {
        if (energy)
            zundel::parse_coefficients(text, zundel_energy_file, energy_coefficients);
        else
            zundel::parse_coefficients(text, zundel_dipole_file, dipole_coefficients);
    } catch (const rt::RunEnd& end) {
        if (end.status != rt::exit_runtime_error) __builtin_trap();
    }
    return 0;
}
