// The energy terms of the analytic CH4 + H -> CH3 + H2 surface: a LEPS-type stretch term over
// the four C-H-Hb triangles, an out-of-plane (umbrella) bending term and an in-plane H-C-H
// bending term, whose force constants and reference angles follow the breaking of a C-H bond
// through switching functions. Lengths in angstrom, energies in 100 kJ/mol, angles in radians.
//
// Each term returns its energy and, when asked for first derivatives, adds its exact derivative
// with respect to the 18 surface coordinates q into pdot. The methane hydrogens H1..H4 are
// counted 0..3 here.
#pragma once

#include <array>
#include <cstddef>

#include "atoms.hpp"

namespace ch4h {

// The parameter block as stored: depths in kcal/mol and force constants in mdyn A per rad^2
// (rad^4 for hdelta) until scale_parameters converts them to 100 kJ/mol.
struct Parameters {
    // Atom numbers (counted from 1) in the caller's order: C, the incoming H, then H1..H4.
    int index_c = 2;
    int index_hb = 6;
    std::array<int, 4> index_h{3, 4, 5, 1};

    double r0_ch = 1.08898;   // C-H equilibrium distance; also the centre of every switch
    double d1_ch = 111.266;   // C-H singlet well depth
    double d3_ch = 48.96226;  // C-H triplet depth
    double a_ch = 1.78374;    // C-H Morse exponent for short bonds
    double b_ch = 0.14201;    // its increase towards long C-H bonds
    double c_ch = 2.21773;    // steepness of that increase
    double r0_hh = 0.74239;
    double d1_hh = 108.382;
    double d3_hh = 38.42657;
    double a_hh = 1.9589;
    double r0_cb = 1.08898;
    double d1_cb = 56.505;
    double d3_cb = 19.612;
    double a_cb = 1.41732;
    double a_op = 0.14753;  // out-of-plane switch
    double b_op = -2.99263;
    double a3s = 0.5307;  // first reference-angle switch
    double b3s = 0.40122;
    double r3s = 1.92351;
    double a4s = 0.91198;  // second reference-angle switch
    double b4s = 0.35375;
    double r4s = 1.89705;
    double fdelta = 0.06937;  // quadratic umbrella force constant
    double hdelta = 0.13874;  // quartic umbrella force constant
    double fk_inf = 0.42914;  // in-plane force constant of CH3
    double ak = 0.1353;       // its increase from CH3 to CH4
    double bk = 10.7132;      // read by no term
    double aa1 = 1.26596;     // attenuation of the in-plane bending by a nearby incoming H
    double aa2 = 0.00071;
    double aa3 = 0.98592;
    double aa4 = 2.78506;
};

// Converts the six well depths (kcal/mol) and four force constants (mdyn A) to 100 kJ/mol, in place.
void scale_parameters(Parameters& p);

// Positions in q (counted from 0) of: x, y, z of C; x, y, z of Hb; x of H1..H4; y of H1..H4;
// z of H1..H4. Atom number n occupies q[3n-3], q[3n-2], q[3n-1].
using IndexTable = std::array<int, 18>;
IndexTable index_table(const Parameters& p);

// What an evaluation forms: the energy alone, or the energy and its first derivatives (the
// gradient in pdot, with the derivatives of the switches, reference angles and force constants
// that it is made from). The energy is the same to the last bit either way.
enum class Derivatives { none, first };

using Quad = std::array<double, 4>;
using Quad2 = std::array<Quad, 4>;

// Everything one evaluation writes: coordinates, geometry, switching functions, reference
// angles and the force constants of the bending terms. Rewritten from q on every evaluation.
struct Work {
    std::array<double, 18> q{};     // positions in angstrom, atom by atom in the caller's order
    std::array<double, 18> pdot{};  // d(energy)/dq in 100 kJ/mol per angstrom

    Vec3 v_cb{};                 // C - Hb
    std::array<Vec3, 4> v_ch{};  // C - Hi
    std::array<Vec3, 4> v_bh{};  // Hb - Hi
    double r_cb = 0;
    Quad r_ch{}, r_bh{};
    std::array<Vec3, 4> u_ch{};  // (Hi - C) / r_ch[i], the direction of each bond; 0 for a bond of no length

    Quad s1{}, ds1{}, s2{}, ds2{};  // in-plane switches of each C-Hi distance
    Quad sphi{}, dsphi{};           // out-of-plane switch
    Quad s3{}, ds3{}, s4{}, ds4{};  // reference-angle switches

    Quad2 theta0{};                  // reference H-C-H angle of each pair
    std::array<Quad2, 4> dtheta0{};  // dtheta0[i][j][m] = d theta0[i][j] / d r_ch[m]

    Quad fdel{}, hdel{};     // umbrella force constants
    Quad2 dfdel{}, dhdel{};  // dfdel[i][m] = d fdel[i] / d r_ch[m]

    Quad2 fk{};                                                 // in-plane force constant of each pair i < j
    Quad fatt{};                                                // attenuation factor of each methane hydrogen
    std::array<std::array<std::array<double, 8>, 4>, 4> dwk{};  // d(fk fatt fatt)/d(r_ch[0..3], r_bh[0..3])
};

// The parameters (scaled) and index table that every term reads.
struct Surface {
    Parameters p;
    IndexTable ndx{};
};

// Difference vectors, distances and bond directions of the six atoms from q.
void coorden(const Surface& s, Work& w);
// The five switching functions of each C-H distance (and their derivatives).
template <Derivatives D>
void switchf(const Surface& s, Work& w);
// Reference H-C-H angles of every pair (and their derivatives with respect to the C-H distances).
template <Derivatives D>
void refangles(Work& w);

// Stretch energy (its gradient added into pdot).
template <Derivatives D>
double stretch(const Surface& s, Work& w);

// Umbrella force constants (and their derivatives).
template <Derivatives D>
void opforce(const Surface& s, Work& w);
// Deviations of the umbrella of hydrogen i (the other three ordered j, k, l) from their reference
// angles: sum2 and sum4 of their squares and fourth powers (their angular gradient, through
// fdel[i] and hdel[i], added into pdot). A zero normal of the three hydrogens gives no umbrella.
template <Derivatives D>
void calcdelta(const Surface& s, Work& w, int i, int j, int k, int l, double& sum2, double& sum4);
// Out-of-plane energy (its gradient added into pdot).
template <Derivatives D>
double opbend(const Surface& s, Work& w);

// In-plane force constants and attenuation factors (and their derivatives).
template <Derivatives D>
void ipforce(const Surface& s, Work& w);
// In-plane energy (its gradient added into pdot).
template <Derivatives D>
double ipbend(const Surface& s, Work& w);

}  // namespace ch4h
