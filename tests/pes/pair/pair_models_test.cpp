// Forces and virials of the three pair models against central differences of their own energy.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "pair_fixture.hpp"

namespace {

using namespace pairtest;

struct ModelCase {
    std::string keyword, parameters;
    double spacing;  // lattice spacing near the model's equilibrium distance
    std::function<Tail(double nat, double volume)> tail;
};

std::vector<ModelCase> models() {
    const double sigma = 1.0, epsilon = 0.7, lj_cut = 2.5, sg_cut = 13.0;
    const auto lj = [=](double nat, double volume) { return lj_tail(lj_cut, sigma, epsilon, nat, volume); };
    return {
        {"lj", parameters({sigma, epsilon, lj_cut}), 1.12, lj},
        {"sg", parameters({sg_cut}), 6.0, [=](double nat, double volume) { return sg_tail(sg_cut, nat, volume); }},
        {"ljpolymer", parameters({5, sigma, epsilon, lj_cut}), 1.12, lj},
    };
}

struct Geometry {
    std::string name;
    std::function<System(double spacing)> make;
};

std::vector<Geometry> geometries() {
    return {
        {"jittered lattice", [](double a) { return jittered_lattice(5, a, 0.08 * a, 0.0, 1); }},
        {"lattice shifted across the cell boundary",
         [](double a) { return jittered_lattice(5, a, 0.08 * a, -3.7 * a, 2); }},
        {"lattice many cells away", [](double a) { return jittered_lattice(5, a, 0.08 * a, 41.3 * 5 * a, 3); }},
        {"skewed cell",
         [](double a) { return sheared(jittered_lattice(5, a, 0.08 * a, 0.3 * a, 4), 0.3, -0.2, 0.25); }},
        {"dimer",
         [](double a) {
             return System{diagonal(20 * a, 20 * a, 20 * a), {{0.1, 0.2, 0.3}, {0.1 + a, 0.2 - 0.1 * a, 0.3}}};
         }},
    };
}

double tolerance(double value) { return 2e-6 * (1.0 + std::fabs(value)); }

// Every configuration is a first step, so the cut-off stays the one given.
TEST(PairModels, ForcesAndVirialAreCentralDifferencesOfTheEnergy) {
    for (const auto& m : models()) {
        const auto energy = [&](const System& s) { return first_step(m.keyword, m.parameters, s).energy; };
        for (const auto& g : geometries()) {
            SCOPED_TRACE(m.keyword + ", " + g.name);
            const System sys = g.make(m.spacing);
            const Result r = first_step(m.keyword, m.parameters, sys);
            const double h = 1e-6 * m.spacing;
            for (std::size_t i = 0; i < sys.atoms.size(); ++i) {
                for (int k = 0; k < 3; ++k) {
                    System plus = sys, minus = sys;
                    plus.atoms[i][k] += h;
                    minus.atoms[i][k] -= h;
                    const double cd = -(energy(plus) - energy(minus)) / (2 * h);
                    ASSERT_NEAR(r.forces[i][k], cd, tolerance(r.forces[i][k])) << "atom " << i << " component " << k;
                }
            }
            // Under a strain that moves atoms and cell together the pair energy changes by the
            // virial; the tail's diagonal term is not the strain derivative of its energy (the cut-off
            // stays fixed), so it is taken out in closed form.
            const double volume = sys.cell[0][0] * sys.cell[1][1] * sys.cell[2][2];
            const Tail tail = m.tail(static_cast<double>(sys.atoms.size()), volume);
            const double e = 1e-7;
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    if (b < a) {
                        EXPECT_EQ(r.virial[a][b], 0.0) << a << b;
                        continue;
                    }
                    const double cd = -(energy(strained(sys, a, b, e)) - energy(strained(sys, a, b, -e))) / (2 * e);
                    const double expected = cd + (a == b ? tail.virial - tail.energy : 0.0);
                    EXPECT_NEAR(r.virial[a][b], expected, 20 * tolerance(expected)) << "virial " << a << b;
                }
            }
        }
    }
}

}  // namespace
