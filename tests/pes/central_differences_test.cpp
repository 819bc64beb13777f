#include "pes/central_differences.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The central-difference helper on a surface whose derivative is known: E = sum of c_k q_k^3.
TEST(CentralDifferences, ForcesAreMinusTheGradient) {
    const std::int64_t nat = 3;
    std::vector<double> atoms = {0.3, -1.2, 2.0, 0.7, 1.1, -0.4, 1.5, 0.2, -0.9};
    std::vector<double> datoms(9), forces(9, 42.0);
    int calls = 0;
    auto energy = [&](ConstAtomArray a) {
        ++calls;
        double e = 0;
        for (std::int64_t k = 0; k < 3 * nat; ++k) e += (k + 1) * a.data()[k] * a.data()[k] * a.data()[k];
        return e;
    };
    // Only the first two atoms are displaced; the third keeps its old force.
    central_difference_forces(AtomArray(atoms.data(), nat), AtomArray(datoms.data(), nat),
                              AtomArray(forces.data(), nat), 2, energy);
    EXPECT_EQ(calls, 12);
    AtomArray f(forces.data(), nat), x(atoms.data(), nat);
    for (std::int64_t i = 0; i < nat; ++i)
        for (int c = 0; c < 3; ++c) {
            const double coefficient = static_cast<double>(i + c * nat + 1);
            if (i < 2)
                EXPECT_NEAR(f(i, c), -3 * coefficient * x(i, c) * x(i, c), 1e-6) << i << c;
            else
                EXPECT_EQ(f(i, c), 42.0);
        }
    // The scratch copy is left equal to the positions.
    EXPECT_EQ(datoms, atoms);
}

}  // namespace
