#include "pes/small/doublewell.hpp"

#include <cstdint>

#include "pes/small/position_outer_product.hpp"

namespace {

// V(q) = A q^4 - B q^2 for each coordinate; the minima sit at q = +-sqrt(B / 2A).
constexpr double quartic = 0.0005980249843560159;         // A
constexpr double quadratic = 0.0047670588828623295;       // B
constexpr double quartic_force = 0.0023920999374240637;   // 4A
constexpr double quadratic_force = 0.009534117765724659;  // 2B

}  // namespace

void DoubleWell::compute(Step& s) {
    for (std::int64_t i = 0; i < s.atoms.nat(); ++i) {
        for (int c = 0; c < 3; ++c) {
            const double q = s.atoms(i, c);
            const double q2 = q * q;
            s.energy += -quadratic * q2 + quartic * (q2 * q2);
            // Set, not added: -0 on the top of the barrier, q = 0.
            s.forces(i, c) = -(quartic_force * (q2 * q) - quadratic_force * q);
        }
    }
    // The friction tensor: friction(u, v) = p(u) p(v), p the positions taken atom by atom.
    position_outer_product(s.atoms, s.extra.friction);
}
