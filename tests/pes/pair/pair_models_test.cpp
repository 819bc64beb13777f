// Forces and virials of the three pair models against central differences of their own energy.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "pair_fixture.hpp"
#include "pes/pair/lj.hpp"
#include "pes/pair/ljpolymer.hpp"
#include "pes/pair/sg.hpp"

namespace {

using namespace pairtest;

struct ModelCase {
    std::string name;
    PairCall model;
    double cutoff;
    double spacing;  // lattice spacing near the model's equilibrium distance
    std::function<void(std::int64_t nat, double volume, double& energy, double& virial)> tail;
};

std::vector<ModelCase> models() {
    const double sigma = 1.0, epsilon = 0.7, lj_cut = 2.5, sg_cut = 14.0;
    return {
        {"lj",
         [=](ConstAtomArray a, const Mat3& c, const Mat3& ci, auto idx, auto nb, double& e, AtomArray f, Mat3& w) {
             lj_getall(lj_cut, sigma, epsilon, a, c, ci, idx, nb, e, f, w);
         },
         lj_cut, 1.12,
         [=](std::int64_t nat, double v, double& e, double& w) { lj_longrange(lj_cut, sigma, epsilon, nat, v, e, w); }},
        {"sg",
         [=](ConstAtomArray a, const Mat3& c, const Mat3& ci, auto idx, auto nb, double& e, AtomArray f, Mat3& w) {
             sg_getall(sg_cut, a, c, ci, idx, nb, e, f, w);
         },
         sg_cut, 6.0, [=](std::int64_t nat, double v, double& e, double& w) { sg_longrange(sg_cut, nat, v, e, w); }},
        {"ljpolymer",
         [=](ConstAtomArray a, const Mat3& c, const Mat3& ci, auto idx, auto nb, double& e, AtomArray f, Mat3& w) {
             ljpolymer_getall(5, lj_cut, sigma, epsilon, 57.14643787085518 * epsilon, a, c, ci, idx, nb, e, f, w);
         },
         lj_cut, 1.12,
         [=](std::int64_t nat, double v, double& e, double& w) { lj_longrange(lj_cut, sigma, epsilon, nat, v, e, w); }},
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

TEST(PairModels, ForcesAndVirialAreCentralDifferencesOfTheEnergy) {
    for (const auto& m : models()) {
        const double radius = 1.2000000476837158 * m.cutoff;
        for (const auto& g : geometries()) {
            SCOPED_TRACE(m.name + ", " + g.name);
            const System sys = g.make(m.spacing);
            const Result r = run(m.model, sys, radius);
            const double h = 1e-6 * m.spacing;
            for (std::size_t i = 0; i < sys.atoms.size(); ++i) {
                for (int k = 0; k < 3; ++k) {
                    System plus = sys, minus = sys;
                    plus.atoms[i][k] += h;
                    minus.atoms[i][k] -= h;
                    const double cd =
                        -(run(m.model, plus, radius).energy - run(m.model, minus, radius).energy) / (2 * h);
                    ASSERT_NEAR(r.forces[i][k], cd, tolerance(r.forces[i][k])) << "atom " << i << " component " << k;
                }
            }
            // Under a strain that moves atoms and cell together the pair energy changes by the
            // virial; the tail's diagonal term is not the strain derivative of its energy (the cut-off
            // stays fixed), so it is taken out in closed form.
            const double volume = sys.cell[0][0] * sys.cell[1][1] * sys.cell[2][2];
            double tail_energy, tail_virial;
            m.tail(static_cast<std::int64_t>(sys.atoms.size()), volume, tail_energy, tail_virial);
            const double e = 1e-7;
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    if (b < a) {
                        EXPECT_EQ(r.virial[a][b], 0.0) << a << b;
                        continue;
                    }
                    const double cd = -(run(m.model, strained(sys, a, b, e), radius).energy -
                                        run(m.model, strained(sys, a, b, -e), radius).energy) /
                                      (2 * e);
                    const double expected = cd + (a == b ? tail_virial - tail_energy : 0.0);
                    EXPECT_NEAR(r.virial[a][b], expected, 20 * tolerance(expected)) << "virial " << a << b;
                }
            }
        }
    }
}

}  // namespace
