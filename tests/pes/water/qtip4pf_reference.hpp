// The q-TIP4P/F model written out plainly, as a reference for the tests: every pair of charge
// sites with a per-axis minimum image and every wave vector of the index cube with complex
// exponentials (the Ewald sum), every pair of oxygens at every periodic image within the cut-off
// (the Lennard-Jones term), and the bond and bend terms from unit vectors. Its constants are the
// model's, written here once more. Positions in bohr, energy in hartree.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "atoms.hpp"

namespace reference {

inline constexpr double pi = 3.141592653589793;
inline constexpr double oxygen_weight = 0.73612, hydrogen_weight = 0.13194;  // of the M site
inline constexpr double m_charge = -1.1128, h_charge = 0.5564;

// The splitting of the Ewald sum for n sites in the box.
struct Splitting {
    double real_cutoff, alpha, kmax, k_cutoff_squared;
};
inline Splitting splitting(const Vec3& box, std::size_t n) {
    Splitting s{};
    s.real_cutoff = std::min({box[0], box[1], box[2]}) *
                    std::min(0.5, 1.2 * std::pow(static_cast<double>(n), -0.16666666666666666));
    s.alpha = pi / s.real_cutoff;
    s.kmax = std::trunc(std::max({box[0], box[1], box[2]}) * s.alpha);
    s.k_cutoff_squared = (2.0 * pi * s.alpha) * (2.0 * pi * s.alpha);
    return s;
}

// The energy, its gradient with respect to each position (site or atom, in the order given) and
// the strain sum W = sum over terms of separation times gradient (the virial is -W).
struct Terms {
    double energy = 0;
    double magnitude = 0;  // the sum of the energy terms' absolute values: the scale of its rounding
    std::vector<Vec3> gradient;
    Mat3 w{};
};

// The Ewald sum of the charges q at the sites r; sites 3m, 3m + 1, 3m + 2 form molecule m, whose
// own pairs are excluded. The erfc of the real-space pairs is the approximation of Abramowitz
// and Stegun (7.1.26) that the model uses.
inline Terms ewald(const Vec3& box, const std::vector<Vec3>& r, const std::vector<double>& q, const Splitting& p) {
    const std::size_t n = q.size();
    const double a1 = 0.254829592, a2 = -0.284496736, a3 = 1.421413741, a4 = -1.453152027, a5 = 1.061405429;
    const double sqrt_pi = std::sqrt(pi);
    Terms out;
    out.gradient.assign(n, Vec3{});
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            double d[3];
            for (std::size_t a = 0; a < 3; ++a) {
                d[a] = r[i][a] - r[j][a];
                d[a] -= box[a] * std::round(d[a] / box[a]);
            }
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            if (!(r2 < p.real_cutoff * p.real_cutoff)) continue;
            const double rr = std::sqrt(r2), x = p.alpha * rr, e = std::exp(-x * x);
            const double t = 3.052586 / (x + 3.052586);
            const double erfc = t * (a1 + t * (a2 + t * (a3 + t * (a4 + t * a5)))) * e;
            const double u = (erfc - (i / 3 == j / 3 ? 1.0 : 0.0)) / rr;
            out.energy += q[i] * q[j] * u;
            out.magnitude += std::fabs(q[i] * q[j] * u);
            const double s = q[i] * q[j] * (-(2.0 * p.alpha / sqrt_pi) * e - u) / r2;
            for (std::size_t a = 0; a < 3; ++a) {
                out.gradient[i][a] += s * d[a];
                out.gradient[j][a] -= s * d[a];
                for (std::size_t b = 0; b < 3; ++b) out.w[a][b] += d[a] * s * d[b];
            }
        }
    const int kmax = static_cast<int>(p.kmax);
    const double volume = box[0] * box[1] * box[2];
    std::vector<std::complex<double>> z(n);
    for (int l = 0; l <= kmax; ++l)
        for (int m = -kmax; m <= kmax; ++m)
            for (int pz = -kmax; pz <= kmax; ++pz) {
                const double k[3] = {2.0 * pi * l / box[0], 2.0 * pi * m / box[1], 2.0 * pi * pz / box[2]};
                const double k2 = k[2] * k[2] + k[1] * k[1] + k[0] * k[0];
                if (!(k2 != 0.0 && k2 < p.k_cutoff_squared)) continue;
                std::complex<double> s = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    z[i] = q[i] * std::exp(std::complex<double>(0.0, k[0] * r[i][0] + k[1] * r[i][1] + k[2] * r[i][2]));
                    s += z[i];
                }
                // Only l >= 0 is visited: l > 0 stands for l and -l.
                const double f = ((l == 0 ? 2.0 : 4.0) * pi / volume / k2) * std::exp(-0.25 * k2 / (p.alpha * p.alpha));
                const double ek = f * std::norm(s);
                out.energy += ek;
                out.magnitude += ek;
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t a = 0; a < 3; ++a)
                        out.gradient[i][a] += 2.0 * f * k[a] * (z[i].real() * s.imag() - z[i].imag() * s.real());
                for (std::size_t a = 0; a < 3; ++a)
                    for (std::size_t b = 0; b < 3; ++b)
                        out.w[a][b] +=
                            ek * (2.0 * k[a] * k[b] * (1.0 / k2 + 0.25 / (p.alpha * p.alpha)) - (a == b ? 1.0 : 0.0));
            }
    double q2 = 0.0;
    for (double c : q) q2 += c * c;
    out.energy -= p.alpha / sqrt_pi * q2;
    out.magnitude += p.alpha / sqrt_pi * q2;
    return out;
}

// Atom i of positions in the driver's storage order (atom index fastest).
inline Vec3 atom(const std::vector<double>& storage, std::size_t i) {
    const std::size_t nat = storage.size() / 3;
    return {storage[i], storage[i + nat], storage[i + 2 * nat]};
}

// The charge sites of whole molecules (the M site in the oxygen's place) and their charges.
inline void charge_sites(const std::vector<double>& storage, std::vector<Vec3>& sites, std::vector<double>& charges) {
    const std::size_t nat = storage.size() / 3;
    sites.resize(nat);
    charges.resize(nat);
    for (std::size_t o = 0; o < nat; o += 3) {
        const Vec3 ox = atom(storage, o), h1 = atom(storage, o + 1), h2 = atom(storage, o + 2);
        for (std::size_t a = 0; a < 3; ++a) sites[o][a] = oxygen_weight * ox[a] + hydrogen_weight * (h1[a] + h2[a]);
        sites[o + 1] = h1;
        sites[o + 2] = h2;
        charges[o] = m_charge;
        charges[o + 1] = charges[o + 2] = h_charge;
    }
}

// The Coulomb part of the model: the Ewald sum of the charge sites, its gradient at each M site
// passed on to the atoms with the weights that place the site.
inline Terms coulomb(const Vec3& box, const std::vector<double>& storage) {
    std::vector<Vec3> sites;
    std::vector<double> charges;
    charge_sites(storage, sites, charges);
    Terms t = ewald(box, sites, charges, splitting(box, charges.size()));
    for (std::size_t o = 0; o < sites.size(); o += 3)
        for (std::size_t a = 0; a < 3; ++a) {
            const double g_m = t.gradient[o][a];
            t.gradient[o][a] = oxygen_weight * g_m;
            t.gradient[o + 1][a] += hydrogen_weight * g_m;
            t.gradient[o + 2][a] += hydrogen_weight * g_m;
        }
    return t;
}

// The oxygen-oxygen Lennard-Jones term: every pair of oxygens, and every oxygen with itself, at
// every periodic image within the cut-off (half of each pair of an oxygen with its own images),
// and the long-range tail (16 pi/3) rho^2 eps sigma^3 V ((2/3)(sigma/r_c)^9 - (sigma/r_c)^3) taken
// off the diagonal of W only.
inline Terms lennard_jones(const Vec3& box, const std::vector<double>& storage) {
    const std::size_t nat = storage.size() / 3;
    const double epsilon = 0.000295147, sigma = std::sqrt(35.634452691599996);
    const double cutoff2 = 289.25625102614634, cutoff = std::sqrt(cutoff2);  // 9 angstrom
    Terms out;
    out.gradient.assign(nat, Vec3{});
    int reach[3];
    for (std::size_t a = 0; a < 3; ++a) reach[a] = static_cast<int>(std::ceil(cutoff / box[a])) + 1;
    for (std::size_t i = 0; i < nat; i += 3)
        for (std::size_t j = 0; j <= i; j += 3) {
            const Vec3 ri = atom(storage, i), rj = atom(storage, j);
            double d0[3];
            for (std::size_t a = 0; a < 3; ++a) {
                d0[a] = rj[a] - ri[a];
                d0[a] -= box[a] * std::round(d0[a] / box[a]);
            }
            const double weight = i == j ? 0.5 : 1.0;
            for (int nx = -reach[0]; nx <= reach[0]; ++nx)
                for (int ny = -reach[1]; ny <= reach[1]; ++ny)
                    for (int nz = -reach[2]; nz <= reach[2]; ++nz) {
                        const double d[3] = {d0[0] + nx * box[0], d0[1] + ny * box[1], d0[2] + nz * box[2]};
                        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                        if (r2 == 0.0 || r2 >= cutoff2) continue;
                        const double x = std::pow(sigma * sigma / r2, 3);
                        out.energy += weight * 4.0 * epsilon * (x - 1.0) * x;
                        // Gradient with respect to oxygen j of the pair energy at separation d.
                        const double f = -48.0 * epsilon * (x - 0.5) * x / r2;
                        for (std::size_t a = 0; a < 3; ++a) {
                            out.gradient[j][a] += weight * f * d[a];
                            out.gradient[i][a] -= weight * f * d[a];
                            for (std::size_t b = 0; b < 3; ++b) out.w[a][b] += weight * d[a] * f * d[b];
                        }
                    }
        }
    const double volume = box[0] * box[1] * box[2];
    const double rho = static_cast<double>(nat / 3) / volume;
    const double tail = 16.0 * pi / 3.0 * rho * rho * epsilon * std::pow(sigma, 3) * volume *
                        (2.0 / 3.0 * std::pow(sigma / cutoff, 9) - std::pow(sigma / cutoff, 3));
    for (std::size_t a = 0; a < 3; ++a) out.w[a][a] -= tail;
    return out;
}

// The bond and bend terms of each molecule: D [a^2 d^2 - a^3 d^3 + (7/12) a^4 d^4] for each O-H
// stretch d = r - r_eq and k_theta (theta - theta0)^2 for the H-O-H angle, with their gradients
// from the unit vectors along the bonds; W = sum over the atoms of position times gradient.
inline Terms bond_and_bend(const std::vector<double>& storage) {
    const std::size_t nat = storage.size() / 3;
    const double theta0 = 107.4 * pi / 180.0, r_eq = 1.78, depth = 0.185, k_theta = 0.07, a = 1.21;
    Terms out;
    out.gradient.assign(nat, Vec3{});
    for (std::size_t o = 0; o < nat; o += 3) {
        const Vec3 ox = atom(storage, o);
        Vec3 unit[2];
        double length[2];
        for (std::size_t h = 0; h < 2; ++h) {
            const Vec3 rh = atom(storage, o + 1 + h);
            const Vec3 d{rh[0] - ox[0], rh[1] - ox[1], rh[2] - ox[2]};
            length[h] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (std::size_t k = 0; k < 3; ++k) unit[h][k] = d[k] / length[h];
            const double s = length[h] - r_eq;
            out.energy += depth * (a * a * s * s - a * a * a * s * s * s + 7.0 / 12.0 * std::pow(a * s, 4));
            const double slope =
                depth * (2.0 * a * a * s - 3.0 * a * a * a * s * s + 7.0 / 3.0 * std::pow(a, 4) * s * s * s);
            for (std::size_t k = 0; k < 3; ++k) {
                out.gradient[o + 1 + h][k] += slope * unit[h][k];
                out.gradient[o][k] -= slope * unit[h][k];
            }
        }
        const double c = unit[0][0] * unit[1][0] + unit[0][1] * unit[1][1] + unit[0][2] * unit[1][2];
        const double theta = std::acos(c);
        out.energy += k_theta * (theta - theta0) * (theta - theta0);
        // d theta / d H1 = -(u2 - c u1) / (r1 sin theta), the same for H2 with 1 and 2 exchanged.
        const double slope = 2.0 * k_theta * (theta - theta0) / std::sin(theta);
        for (std::size_t k = 0; k < 3; ++k) {
            const double g1 = -slope * (unit[1][k] - c * unit[0][k]) / length[0];
            const double g2 = -slope * (unit[0][k] - c * unit[1][k]) / length[1];
            out.gradient[o + 1][k] += g1;
            out.gradient[o + 2][k] += g2;
            out.gradient[o][k] -= g1 + g2;
        }
    }
    for (std::size_t i = 0; i < nat; ++i) {
        const Vec3 r = atom(storage, i);
        for (std::size_t p = 0; p < 3; ++p)
            for (std::size_t q = 0; q < 3; ++q) out.w[p][q] += r[p] * out.gradient[i][q];
    }
    return out;
}

// The whole model: energy, forces (atom by atom) and virial -W.
struct Step {
    double energy = 0;
    std::vector<Vec3> forces;
    Mat3 virial{};
};
inline Step qtip4pf(const Vec3& box, const std::vector<double>& storage) {
    Step out;
    out.forces.assign(storage.size() / 3, Vec3{});
    for (const Terms& t : {coulomb(box, storage), lennard_jones(box, storage), bond_and_bend(storage)}) {
        out.energy += t.energy;
        for (std::size_t i = 0; i < out.forces.size(); ++i)
            for (std::size_t a = 0; a < 3; ++a) out.forces[i][a] -= t.gradient[i][a];
        for (std::size_t a = 0; a < 3; ++a)
            for (std::size_t b = 0; b < 3; ++b) out.virial[a][b] -= t.w[a][b];
    }
    return out;
}

}  // namespace reference
