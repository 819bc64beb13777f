// Fixture of the CH4 + H surface's tests: a surface built once, and geometries of the six atoms
// built in angstrom with the surface's labels (C, the free hydrogen Hb, methane hydrogens
// H1..H4), handed to the surface either as its coordinate array q (angstrom) or as the caller's
// positions (bohr).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "atoms.hpp"
#include "pes/central_differences.hpp"
#include "pes/ch4h/ch4h.hpp"

namespace ch4h_test {

// A surface built with its banner captured from standard output.
struct BuiltSurface {
    std::unique_ptr<ch4h::Potential> potential;
    std::string banner;
};

inline BuiltSurface build_surface() {
    testing::internal::CaptureStdout();
    auto potential = std::make_unique<ch4h::Potential>();
    return {std::move(potential), testing::internal::GetCapturedStdout()};
}

// One surface shared by the tests that evaluate it, built on first use.
inline BuiltSurface& shared_surface() {
    static BuiltSurface built = build_surface();
    return built;
}
inline ch4h::Potential& surface() { return *shared_surface().potential; }
inline const std::string& banner() { return shared_surface().banner; }

// The start-up banner written out line by line: 59 lines, the credit lines padded to 75
// characters.
inline const std::string& expected_banner() {
    static const std::string banner_text = [] {
        const std::string credit1 = "Analytic potential energy surface for H + CH4 -> H2 + CH3 (six atoms):";
        const std::string credit2 = "LEPS-type stretch, switched in-plane and out-of-plane bending terms.";
        auto credit = [](const std::string& text) { return "  " + text + std::string(75 - text.size(), ' '); };
        const std::string blank_credit = "  " + std::string(75, ' ');
        const std::string atom_row = std::string(6, ' ');
        const std::string gap = std::string(34, ' ');
        const std::vector<std::string> expected = {
            "",
            "",
            credit(credit1),
            credit(credit2),
            blank_credit,
            blank_credit,
            blank_credit,
            "",
            "",
            "   MAX. AND ACTUAL NO. OF EXCITED SURFACES:   0       0",
            "   MAX. AND ACTUAL ORDER OF DERIVATIVES:      1       1",
            "",
            "  The potential routine in QUARLO assumes a",
            "  default labeling of the atoms.  The user has",
            "  made the following selection of atomic labels:",
            "",
            "               DEFAULT                         USER-SELECTED",
            "",
            "  Atom  1 is " + atom_row + "H " + gap + "H ",
            "  Atom  2 is " + atom_row + "C " + gap + "C ",
            "  Atom  3 is " + atom_row + "H " + gap + "H ",
            "  Atom  4 is " + atom_row + "H " + gap + "H ",
            "  Atom  5 is " + atom_row + "H " + gap + "H ",
            "  Atom  6 is " + atom_row + "H " + gap + "H ",
            "",
            "",
            "  Atom  1  H  is a member of Reactant #1",
            "  Atom  2  C  is a member of Reactant #1",
            "  Atom  3  H  is a member of Reactant #1",
            "  Atom  4  H  is a member of Reactant #1",
            "  Atom  5  H  is a member of Reactant #1",
            "  Atom  6  H  is a member of Reactant #2",
            "",
            "  The Potential Energy is Zero for the following",
            "  geometric arrangement:  The reactants are at",
            "  their equilibrium geometries, widely separated.",
            "",
            "",
            "  Reactant #1",
            "  H C H H H ",
            "",
            "  Reactant #2",
            "  H ",
            "",
            "  The default units are:",
            "     BOHR FOR DISTANCE",
            "     HARTREE FOR ENERGY",
            "",
            "",
            "  The user has chosen units :",
            "     BOHR                 FOR DISTANCE",
            "     HARTREE              FOR ENERGY",
            "",
            "",
            "  To reset the zero-of-energy, assign a",
            "  non-zero value to the variable ANUZERO.",
            "  The value of ANUZERO will be SUBTRACTED from",
            "  the energy calculated by this routine.",
            "",
        };
        std::string joined;
        for (const auto& line : expected) joined += line + "\n";
        return joined;
    }();
    return banner_text;
}

constexpr double angstrom_per_bohr = 0.52918;  // the surface's own conversion
constexpr double r0_ch = 1.08898;
constexpr double r0_hh = 0.74239;

struct Geometry {
    std::string name;
    Vec3 c{};
    Vec3 hb{};
    std::array<Vec3, 4> h{};
};

inline Vec3 polar(double r, double theta_deg, double phi_deg) {
    const double t = theta_deg * std::numbers::pi / 180.0;
    const double p = phi_deg * std::numbers::pi / 180.0;
    return {r * std::sin(t) * std::cos(p), r * std::sin(t) * std::sin(p), r * std::cos(t)};
}

// C at the origin, H1 on +z at r1, H2..H4 at the given distances and polar angles (degrees from
// +z) with azimuths 0, 120 and 240 degrees, Hb where given.
inline Geometry umbrella(std::string name, double r1, std::array<double, 3> r, std::array<double, 3> theta, Vec3 hb) {
    Geometry g{std::move(name), {0, 0, 0}, hb, {}};
    g.h[0] = {0, 0, r1};
    for (int k = 0; k < 3; ++k) g.h[k + 1] = polar(r[k], theta[k], 120.0 * k);
    return g;
}

inline constexpr double tetrahedral_deg = 109.47122063449069;
inline constexpr std::array<double, 3> tetrahedral3{tetrahedral_deg, tetrahedral_deg, tetrahedral_deg};
inline constexpr std::array<double, 3> equilibrium3{r0_ch, r0_ch, r0_ch};

inline Geometry methane(double hb_distance) {
    return umbrella("methane", r0_ch, equilibrium3, tetrahedral3, polar(hb_distance, 70.0, 60.0));
}

// The caller's atom order: H4, C, H1, H2, H3, Hb.
inline std::array<Vec3, 6> caller_order(const Geometry& g) { return {g.h[3], g.c, g.h[0], g.h[1], g.h[2], g.hb}; }

// Surface coordinates q in angstrom, atom by atom in the caller's order.
inline std::array<double, 18> to_q(const Geometry& g) {
    std::array<double, 18> q{};
    const auto atoms = caller_order(g);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t k = 0; k < 3; ++k) q[3 * i + k] = atoms[i][k];
    return q;
}

// The caller's positions in bohr in the driver's storage (atom index fastest).
struct Positions {
    std::vector<double> store = std::vector<double>(18, 0.0);
    AtomArray view() { return {store.data(), 6}; }
    ConstAtomArray cview() const { return {store.data(), 6}; }
    Vec3 atom(int i) const { return {store[i], store[i + 6], store[i + 12]}; }
    void set(int i, const Vec3& r) {
        for (int k = 0; k < 3; ++k) store[i + 6 * k] = r[k];
    }
};

inline Positions to_bohr(const Geometry& g) {
    Positions p;
    const auto atoms = caller_order(g);
    for (int i = 0; i < 6; ++i) {
        const Vec3& a = atoms[i];
        p.set(i, {a[0] / angstrom_per_bohr, a[1] / angstrom_per_bohr, a[2] / angstrom_per_bohr});
    }
    return p;
}

// The driver's central-difference forces (driver storage) from the full evaluation of the shared
// surface.
inline std::vector<double> central_difference_forces_of(Positions p) {
    Positions scratch;
    std::vector<double> forces(18);
    central_difference_forces(p.view(), scratch.view(), AtomArray(forces.data(), 6), 6, [](ConstAtomArray x) {
        double e;
        surface().ch4hpot_inter(x, e);
        return e;
    });
    return forces;
}

// Geometries that exercise every branch of the terms: all bonds near equilibrium, the barrier
// region, a bond stretched into the switching region, a compressed bond, and the umbrella folded
// through the plane.
inline std::vector<Geometry> term_table() {
    std::vector<Geometry> t;
    Geometry distorted{"distorted CH4", {0.02, -0.03, 0.01}, {0.7, 2.1, -2.4}, {}};
    distorted.h = {Vec3{0.05, 0.08, 1.12}, Vec3{1.01, -0.02, -0.41},  //
                   Vec3{-0.55, 0.87, -0.33}, Vec3{-0.48, -0.95, -0.38}};
    t.push_back(distorted);
    t.push_back(umbrella("barrier", 1.40, equilibrium3, {106.5, 106.5, 106.5}, {0, 0, 2.27}));
    Geometry stretched = umbrella("stretched bond", 2.0, {1.07, 1.10, 1.09}, {103.0, 99.0, 106.0}, {0.3, -0.2, 2.9});
    stretched.h[1][1] += 0.07;
    t.push_back(stretched);
    Geometry compressed = umbrella("compressed bond", 0.9, {1.2, 1.05, 1.3}, {112.0, 108.0, 115.0}, {1.9, 0.4, 1.6});
    compressed.h[2][0] -= 0.05;
    t.push_back(compressed);
    Geometry inverted = umbrella("inverted umbrella", 1.35, {1.10, 1.20, 1.05}, {78.0, 82.0, 80.0}, {-0.4, 0.2, 2.6});
    inverted.h[3][2] += 0.03;
    t.push_back(inverted);
    return t;
}

}  // namespace ch4h_test
