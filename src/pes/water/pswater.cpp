#include "pes/water/pswater.hpp"

#include <cmath>

#include "pes/geometry/distance.hpp"
#include "pes/water/pswater_tables.hpp"

namespace {

// Reference O-H length of the scaled bond variables and of both dampings, Å.
constexpr double reoh = 0.958649;
// Morse O-H terms: centre (Å), exponent (1/Å), depth (cm^-1).
constexpr double roh = 0.9519607159623009;
constexpr double alphaoh = 2.587949757553683;
constexpr double deoha = 42290.92019288289;
// H-H repulsion: prefactor (cm^-1), exponent (1/Å).
constexpr double phh1a = 16.94879431193463;
constexpr double phh2 = 12.66426998162947;
// Damping exponents of the energy and charge polynomials, 1/Å^2.
constexpr double b1 = 2.0;
constexpr double b1d = 1.0;
// Weights of the four energy coefficient sets.
constexpr double f5z = 0.999677885;
constexpr double fbasis = 0.15860145369897;
constexpr double fcore = -1.6351695982132;
constexpr double frest = 1.0;
// Long-range charge term a (r1^b + r2^b) (c0 + c1 cos + c2 (3 cos^2 - 1)/2).
constexpr double a = 0.2999;
constexpr double b = -0.6932;
constexpr double c0 = 1.0099;
constexpr double c1 = -0.1801;
constexpr double c2 = 0.0892;
// -cos of the reference angle 104.3475 degrees: the angular variable is zero there.
constexpr double minus_cos_thetae = 0.24780227221366463;
// Energy offset (cm^-1) and cm^-1 to kcal/mol.
constexpr double energy_offset = 0.44739574026257;
constexpr double cm1_to_kcal = 0.002859143751006429;
// Factors of the long-range charge term and of the charge derivative values.
constexpr double charge_length_factor = 0.529177249;
constexpr double radial_derivative_factor = 1.889725990443248;
// Charge derivative values: the own-bond slope of each hydrogen charge and the weight of the
// angular term that diverges for a straight molecule.
constexpr double own_bond_slope = 0.5;
constexpr double angular_weight = 0.012;

// p[0] = 0, p[1] = 1, p[k] = x^(k-1) by repeated multiplication; an exponent entry k selects
// p[k] and its derivative is (k-1) p[k-1], which is why p[0] exists.
using Powers = std::array<double, 16>;

void power_table(double x, Powers& p) {
    p[0] = 0.0;
    p[1] = 1.0;
    for (std::size_t k = 2; k < p.size(); ++k) p[k] = p[k - 1] * x;
}

// Bond vectors from the oxygen, their lengths, the bond angle and the scaled variables.
struct Geometry {
    Vec3 d1, d2;
    double r1, r2, cos_theta;
    Powers p1, p2, p3;
};

void molecule_geometry(ConstAtomArray x, Geometry& g) {
    for (int k = 0; k < 3; ++k) {
        g.d1[k] = x(1, k) - x(0, k);
        g.d2[k] = x(2, k) - x(0, k);
    }
    g.r1 = std::sqrt(g.d1[0] * g.d1[0] + g.d1[1] * g.d1[1] + g.d1[2] * g.d1[2]);
    g.r2 = std::sqrt(g.d2[0] * g.d2[0] + g.d2[1] * g.d2[1] + g.d2[2] * g.d2[2]);
    g.cos_theta = (g.d1[0] * g.d2[0] + g.d1[1] * g.d2[1] + g.d1[2] * g.d2[2]) / (g.r1 * g.r2);
    power_table((g.r1 - reoh) / reoh, g.p1);
    power_table((g.r2 - reoh) / reoh, g.p2);
    power_table(g.cos_theta + minus_cos_thetae, g.p3);
}

}  // namespace

void pot_tovk(ConstAtomArray x, AtomArray gradient, double& energy) {
    using namespace pswater;
    Geometry g;
    molecule_geometry(x, g);
    const auto& p1 = g.p1;
    const auto& p2 = g.p2;
    const auto& p3 = g.p3;
    const double r1 = g.r1, r2 = g.r2, cos_theta = g.cos_theta;
    Vec3 h12;
    for (int k = 0; k < 3; ++k) h12[k] = x(1, k) - x(2, k);
    const double r3 = std::sqrt(h12[0] * h12[0] + h12[1] * h12[1] + h12[2] * h12[2]);

    // Morse bonds and H-H repulsion.
    const double e1 = std::exp(-alphaoh * (r1 - roh));
    const double e2 = std::exp(-alphaoh * (r2 - roh));
    const double v_morse = deoha * f5z * ((e1 - 2.0) * e1 + (e2 - 2.0) * e2);
    const double v_hh = f5z * phh1a * std::exp(phh2) * std::exp(-phh2 * r3);

    // Damped polynomial, symmetric in the two bonds. Row 0 is the constant term and stays
    // outside the damping.
    const double dr1 = r1 - reoh, dr2 = r2 - reoh;
    const double damping = std::exp(-b1 * (dr1 * dr1 + dr2 * dr2));
    double poly = 0.0, poly_1 = 0.0, poly_2 = 0.0, poly_3 = 0.0;
    for (std::size_t j = 1; j < idx.size(); ++j) {
        const auto [i1, i2, i3] = idx[j];
        const double c = fbasis * cbasis[j] + f5z * c5za[j] + fcore * ccore[j] + frest * crest[j];
        const double t = c * (p1[i1] * p2[i2] + p1[i2] * p2[i1]);
        poly += t * p3[i3];
        poly_1 += c * ((i1 - 1) * p1[i1 - 1] * p2[i2] + (i2 - 1) * p1[i2 - 1] * p2[i1]) * p3[i3];
        poly_2 += c * (p1[i1] * (i2 - 1) * p2[i2 - 1] + p1[i2] * (i1 - 1) * p2[i1 - 1]) * p3[i3];
        poly_3 += t * (i3 - 1) * p3[i3 - 1];
    }
    const double c_first = fbasis * cbasis[0] + f5z * c5za[0] + fcore * ccore[0] + frest * crest[0];

    energy = (v_morse + v_hh + damping * poly + 2.0 * c_first + energy_offset) * cm1_to_kcal;

    // Derivatives with respect to r1, r2, r3 and cos(theta), cm^-1 per Å.
    const double dv_dr1 =
        2.0 * alphaoh * deoha * f5z * e1 * (1.0 - e1) + damping * poly_1 / reoh - 2.0 * b1 * dr1 * damping * poly;
    const double dv_dr2 =
        2.0 * alphaoh * deoha * f5z * e2 * (1.0 - e2) + damping * poly_2 / reoh - 2.0 * b1 * dr2 * damping * poly;
    const double dv_dr3 = -phh2 * v_hh;
    const double dv_dcos = damping * poly_3;

    const auto& d1 = g.d1;
    const auto& d2 = g.d2;
    for (int k = 0; k < 3; ++k) {
        const double h1 = (dv_dr1 / r1) * d1[k] + (dv_dr3 / r3) * h12[k] +
                          dv_dcos * (d2[k] / (r1 * r2) - cos_theta * d1[k] / (r1 * r1));
        const double h2 = (dv_dr2 / r2) * d2[k] - (dv_dr3 / r3) * h12[k] +
                          dv_dcos * (d1[k] / (r1 * r2) - cos_theta * d2[k] / (r2 * r2));
        gradient(1, k) = h1 * cm1_to_kcal;
        gradient(2, k) = h2 * cm1_to_kcal;
        gradient(0, k) = -(gradient(1, k) + gradient(2, k));
    }
}

void dms_tovk(ConstAtomArray x, Vec3& atom_charges, ChargeDerivatives& charge_derivatives) {
    using namespace pswater;
    Geometry g;
    molecule_geometry(x, g);
    const auto& p1 = g.p1;
    const auto& p2 = g.p2;
    const auto& p3 = g.p3;
    const double r1 = g.r1, r2 = g.r2, cos_theta = g.cos_theta;
    const double dr1 = r1 - reoh, dr2 = r2 - reoh;
    const double damping = std::exp(-b1d * (dr1 * dr1 + dr2 * dr2));

    // s[n]: the polynomial of hydrogen n (the bond variables exchanged for H2); ds[n][k]: its
    // derivative with respect to x1, x2, x3.
    std::array<double, 2> s{0.0, 0.0};
    std::array<Vec3, 2> ds{};
    for (std::size_t j = 1; j < idxd.size(); ++j) {
        const auto [i1, i2, i3] = idxd[j];
        const double w = coefd[j];
        s[0] += w * p1[i1] * p2[i2] * p3[i3];
        s[1] += w * p1[i2] * p2[i1] * p3[i3];
        ds[0][0] += w * (i1 - 1) * p1[i1 - 1] * p2[i2] * p3[i3];
        ds[0][1] += w * p1[i1] * (i2 - 1) * p2[i2 - 1] * p3[i3];
        ds[0][2] += w * p1[i1] * p2[i2] * (i3 - 1) * p3[i3 - 1];
        ds[1][0] += w * (i2 - 1) * p1[i2 - 1] * p2[i1] * p3[i3];
        ds[1][1] += w * p1[i2] * (i1 - 1) * p2[i1 - 1] * p3[i3];
        ds[1][2] += w * p1[i2] * p2[i1] * (i3 - 1) * p3[i3 - 1];
    }

    const double angular = c0 + c1 * cos_theta + c2 * (3.0 * cos_theta * cos_theta - 1.0) * 0.5;
    const double radial = a * (std::pow(r1, b) + std::pow(r2, b));
    const double long_range = charge_length_factor * radial * angular;

    const double q_h1 = damping * s[0] + coefd[0] + long_range;
    const double q_h2 = damping * s[1] + coefd[0] + long_range;
    atom_charges = {-(q_h1 + q_h2), q_h1, q_h2};

    // Charge derivative values.
    const std::array<double, 2> r{r1, r2};
    std::array<double, 2> rho{}, lambda{};
    for (int k = 0; k < 2; ++k) {
        rho[k] = -charge_length_factor * 2.0 * b1d * (r[k] - reoh) * damping;
        lambda[k] = charge_length_factor * charge_length_factor * b * std::pow(r[k], b - 1.0) * a * angular;
    }
    const double mu = charge_length_factor * radial * (c1 + 3.0 * c2 * cos_theta);
    const auto& d1 = g.d1;
    const auto& d2 = g.d2;
    const Vec3 cross{d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2], d1[0] * d2[1] - d1[1] * d2[0]};
    const double sin_theta = std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]) / (r1 * r2);
    const double kappa = angular_weight / sin_theta;

    auto& cd = charge_derivatives;
    for (int n = 0; n < 2; ++n) {
        const double theta_n = damping * ds[n][2] + mu - kappa;
        std::array<double, 2> q{};
        for (int k = 0; k < 2; ++k)
            q[k] = (charge_length_factor * damping * ds[n][k] / reoh + s[n] * rho[k] + lambda[k]) *
                   radial_derivative_factor;
        q[n] += own_bond_slope;
        for (int c = 0; c < 3; ++c) {
            cd[0][n][c] = d1[c] * (q[0] - cos_theta * theta_n / r1) / r1 + d2[c] * theta_n / (r1 * r2);
            cd[1][n][c] = d1[c] * theta_n / (r1 * r2) + d2[c] * (q[1] - cos_theta * theta_n / r2) / r2;
            cd[2][n][c] = -(cd[0][n][c] + cd[1][n][c]);
        }
    }
    for (int t = 0; t < 3; ++t)
        for (int c = 0; c < 3; ++c) cd[t][2][c] = -(cd[t][0][c] + cd[t][1][c]);
}

void PartridgeSchwenkeWater::compute(Step& s) {
    constexpr double bohr_to_angstrom = 0.52917721;
    // Gradient in kcal/mol/Å to force in hartree/bohr (with the sign change).
    constexpr double gradient_to_force = 0.0008432975737378001;
    // kcal/mol to hartree, the same conversion as the forces' so that they are the energy's
    // negative gradient.
    constexpr double kcal_to_hartree = gradient_to_force / bohr_to_angstrom;

    refuse_unusable_cell(s.cell, "pswater");
    refuse_non_finite_cell(s.cell, s.cell_inverse, "mode pswater");
    AtomArray molecule(positions_.data(), 3);
    const Vec3 oxygen = s.atoms.row(0);
    for (int h = 1; h <= 2; ++h) {
        Vec3 offset;
        double r2;
        vector_separation(s.cell, s.cell_inverse, s.atoms.row(h), oxygen, offset, r2);
        for (int k = 0; k < 3; ++k) molecule(h, k) = offset[static_cast<std::size_t>(k)];
    }
    for (int k = 0; k < 3; ++k) molecule(0, k) = 0.0;
    for (double& q : positions_) q *= bohr_to_angstrom;

    AtomArray gradient(gradient_.data(), 3);
    double energy = 0;
    pot_tovk(molecule, gradient, energy);
    Vec3 atom_charges;
    ChargeDerivatives charge_derivatives;
    dms_tovk(molecule, atom_charges, charge_derivatives);

    s.energy += energy * kcal_to_hartree;
    // Each force is one closed-form term, set rather than added: a zero gradient component (a
    // molecule in a coordinate plane) gives a force of -0, which the bytes sent keep.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) s.forces(i, k) = gradient(i, k) * -gradient_to_force;
    // The dipole of the charges on the molecule around its oxygen, in e Å.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i)
            s.extra.dipole[static_cast<std::size_t>(c)] += atom_charges[static_cast<std::size_t>(i)] * molecule(i, c);
}
