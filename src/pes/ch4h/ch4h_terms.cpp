#include "pes/ch4h/ch4h_terms.hpp"

#include <algorithm>
#include <cmath>

namespace ch4h {

namespace {

// kcal/mol and mdyn A to 100 kJ/mol.
constexpr double kcal_to_internal = 0.04184;
constexpr double mdyn_to_internal = 6.022045;

// Tetrahedral angle and its differences from the angles of planar CH3 (pi/2 to the leaving
// hydrogen, 2 pi/3 among the remaining three).
constexpr double tetrahedral = 1.9106332362490186;
constexpr double to_perpendicular = 0.33983690945412204;
constexpr double to_trigonal = -0.18376186614417667;

// A switch is 0 once its tanh argument reaches this value; the reference-angle switches are 0
// from this C-H distance on.
constexpr double switch_limit = 19.0;
constexpr double angle_switch_range = 3.8;

// Whether an evaluation forms first derivatives.
template <Derivatives D>
constexpr bool gradient = D == Derivatives::first;

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 scaled(const Vec3& a, double f) { return {a[0] * f, a[1] * f, a[2] * f}; }
Vec3 divided(const Vec3& a, double d) { return {a[0] / d, a[1] / d, a[2] / d}; }

// Sites of the surface: 0 is C, 1 is Hb, 2 + i is Hi.
constexpr int site_c = 0;
constexpr int site_hb = 1;
constexpr int site_h(int i) { return 2 + i; }

int slot(const Surface& s, int site, int k) {
    if (site == site_c) return s.ndx[k];
    if (site == site_hb) return s.ndx[3 + k];
    return s.ndx[6 + 4 * k + (site - 2)];
}

Vec3 position(const Surface& s, const Work& w, int site) {
    Vec3 r;
    for (int k = 0; k < 3; ++k) r[k] = w.q[slot(s, site, k)];
    return r;
}

void add_gradient(const Surface& s, Work& w, int site, const Vec3& g) {
    for (int k = 0; k < 3; ++k) w.pdot[slot(s, site, k)] += g[k];
}

// Adds dE/dr times the derivative of the distance r = |v|, v = A - B, with respect to the
// positions of A (v / r) and B (-v / r). Coincident atoms have no direction and add nothing.
void add_distance_gradient(const Surface& s, Work& w, int site_a, int site_b, const Vec3& v, double r, double de_dr) {
    if (!(r > 0.0)) return;
    const Vec3 g = scaled(v, de_dr / r);
    add_gradient(s, w, site_a, g);
    add_gradient(s, w, site_b, scaled(g, -1.0));
}

// Unit vector from C to Hm: (Hm - C) / r_ch[m].
Vec3 bond_direction(const Work& w, int m) { return divided(scaled(w.v_ch[m], -1.0), w.r_ch[m]); }

// Through the distance of C and Hm.
void add_ch_gradient(const Surface& s, Work& w, int m, double de_dr) {
    add_distance_gradient(s, w, site_c, site_h(m), w.v_ch[m], w.r_ch[m], de_dr);
}

double cosh2(double u) {
    const double c = std::cosh(u);
    return c * c;
}

// Arc cosine of a cosine that rounding may carry just beyond [-1, 1].
double clamped_acos(double c) { return std::acos(std::clamp(c, -1.0, 1.0)); }

// d acos(c)/dc; zero where the angle is 0 or pi, whose direction of change is undefined.
double acos_slope(double c) {
    const double c2 = std::clamp(c, -1.0, 1.0);
    const double sine = std::sqrt(1.0 - c2 * c2);
    return sine > 0.0 ? -1.0 / sine : 0.0;
}

// The two other indices of {0, 1, 2, 3} besides i and j, in increasing order.
void others(int i, int j, int& k, int& l) {
    k = 0;
    while (k == i || k == j) ++k;
    l = k + 1;
    while (l == i || l == j) ++l;
}

// One London pair: the Coulomb and exchange parts of a singlet Morse curve and a repulsive
// triplet curve, with (for first derivatives) their derivatives with respect to the distance and
// the exponent.
struct LondonPair {
    double q, j, dq_dr, dj_dr, dq_da, dj_da;
};

template <Derivatives D>
LondonPair london(double r, double r0, double a, double d1, double d3) {
    const double y = r - r0;
    const double e1 = std::exp(-a * y);
    const double e2 = std::exp(-(a + a) * y);
    const double singlet = d1 * (e2 - 2.0 * e1);
    const double triplet = d3 * (e2 + 2.0 * e1);
    LondonPair pair{(singlet + triplet) / 2.0, (singlet - triplet) / 2.0, 0.0, 0.0, 0.0, 0.0};
    if constexpr (gradient<D>) {
        const double singlet_dr = d1 * (-2.0 * a * e2 + 2.0 * a * e1);
        const double triplet_dr = d3 * (-2.0 * a * e2 - 2.0 * a * e1);
        const double singlet_da = d1 * (-2.0 * y * e2 + 2.0 * y * e1);
        const double triplet_da = d3 * (-2.0 * y * e2 - 2.0 * y * e1);
        pair.dq_dr = (singlet_dr + triplet_dr) / 2.0;
        pair.dj_dr = (singlet_dr - triplet_dr) / 2.0;
        pair.dq_da = (singlet_da + triplet_da) / 2.0;
        pair.dj_da = (singlet_da - triplet_da) / 2.0;
    }
    return pair;
}

}  // namespace

void scale_parameters(Parameters& p) {
    p.d1_ch *= kcal_to_internal;
    p.d3_ch *= kcal_to_internal;
    p.d1_hh *= kcal_to_internal;
    p.d3_hh *= kcal_to_internal;
    p.d1_cb *= kcal_to_internal;
    p.d3_cb *= kcal_to_internal;
    p.fdelta *= mdyn_to_internal;
    p.hdelta *= mdyn_to_internal;
    p.fk_inf *= mdyn_to_internal;
    p.ak *= mdyn_to_internal;
}

IndexTable index_table(const Parameters& p) {
    IndexTable ndx{};
    auto first = [](int n) { return 3 * n - 3; };
    for (int k = 0; k < 3; ++k) {
        ndx[k] = first(p.index_c) + k;
        ndx[3 + k] = first(p.index_hb) + k;
        for (int i = 0; i < 4; ++i) ndx[6 + 4 * k + i] = first(p.index_h[i]) + k;
    }
    return ndx;
}

void coorden(const Surface& s, Work& w) {
    const Vec3 c = position(s, w, site_c);
    const Vec3 hb = position(s, w, site_hb);
    w.v_cb = sub(c, hb);
    w.r_cb = norm(w.v_cb);
    for (int i = 0; i < 4; ++i) {
        const Vec3 h = position(s, w, site_h(i));
        w.v_ch[i] = sub(c, h);
        w.v_bh[i] = sub(hb, h);
        w.r_ch[i] = norm(w.v_ch[i]);
        w.r_bh[i] = norm(w.v_bh[i]);
        w.u_ch[i] = w.r_ch[i] > 0.0 ? bond_direction(w, i) : Vec3{};
    }
}

namespace {

// A switch 1 - tanh(u) of a C-H distance, 0 (and flat) once u reaches the limit; for first
// derivatives also its derivative, from du/dr that du_dr() forms.
template <Derivatives D, typename Slope>
void tanh_switch(double u, Slope&& du_dr, double& sw, double& dsw) {
    if (u < switch_limit) {
        sw = 1.0 - std::tanh(u);
        if constexpr (gradient<D>) dsw = -du_dr() / cosh2(u);
    } else {
        sw = 0.0;
        if constexpr (gradient<D>) dsw = 0.0;
    }
}

}  // namespace

template <Derivatives D>
void switchf(const Surface& s, Work& w) {
    const Parameters& p = s.p;
    for (std::size_t i = 0; i < 4; ++i) {
        const double r = w.r_ch[i];
        const double x = r - p.r0_ch;

        // First in-plane switch: u = 1.5132681e-7 x (r + 4.3792246)^8.
        {
            constexpr double scale = 1.5132681e-7;
            const double t = r + 4.3792246;
            const double t2 = t * t;
            const double t4 = t2 * t2;
            const double t8 = t4 * t4;
            tanh_switch<D>(
                scale * x * t8, [&] { return scale * (t8 + 8.0 * x * ((t4 * t2) * t)); }, w.s1[i], w.ds1[i]);
        }
        // Second in-plane switch: u = 1.9202402e-7 x (r + 12.323018)^6.
        {
            constexpr double scale = 1.9202402e-7;
            const double t = r + 12.323018;
            const double t2 = t * t;
            const double t3 = t * t2;
            const double t6 = t3 * t3;
            tanh_switch<D>(
                scale * x * t6, [&] { return scale * (t6 + 6.0 * x * ((t2 * t2) * t)); }, w.s2[i], w.ds2[i]);
        }
        // Out-of-plane switch: u = a_op x (r - b_op)^2.
        {
            const double d = r - p.b_op;
            tanh_switch<D>(
                x * p.a_op * (d * d),
                [&] {
                    return p.a_op *
                           (3.0 * r * r - 2.0 * r * (2.0 * p.b_op + p.r0_ch) + (2.0 * p.r0_ch + p.b_op) * p.b_op);
                },
                w.sphi[i], w.dsphi[i]);
        }
        // Reference-angle switches: u = a x exp(b (r - rc)^3), only at shorter range.
        if (r < angle_switch_range) {
            auto angle_switch = [&](double a, double b, double rc, double& sw, double& dsw) {
                const double d = r - rc;
                const double e = std::exp(b * (d * d * d));
                const double u = x * a * e;
                sw = 1.0 - std::tanh(u);
                if constexpr (gradient<D>) dsw = -((3.0 * b * x * (d * d) + 1.0) * a * e) / cosh2(u);
            };
            angle_switch(p.a3s, p.b3s, p.r3s, w.s3[i], w.ds3[i]);
            angle_switch(p.a4s, p.b4s, p.r4s, w.s4[i], w.ds4[i]);
        } else {
            w.s3[i] = 0.0;
            w.s4[i] = 0.0;
            if constexpr (gradient<D>) {
                w.ds3[i] = 0.0;
                w.ds4[i] = 0.0;
            }
        }
    }
}

template <Derivatives D>
void refangles(Work& w) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            auto& d = w.dtheta0[i][j];
            if constexpr (gradient<D>) d.fill(0.0);
            if (i == j) {
                w.theta0[i][j] = 0.0;
                continue;
            }
            int k, l;
            others(i, j, k, l);
            // Tetrahedral while all four bonds are intact; pi/2 to a departed hydrogen and
            // 2 pi/3 among the three that remain.
            w.theta0[i][j] =
                ((w.s3[i] * w.s3[j] - 1.0) * to_perpendicular + tetrahedral) + (w.s4[k] * w.s4[l] - 1.0) * to_trigonal;
            if constexpr (gradient<D>) {
                d[i] = to_perpendicular * w.ds3[i] * w.s3[j];
                d[j] = to_perpendicular * w.s3[i] * w.ds3[j];
                d[k] = to_trigonal * w.ds4[k] * w.s4[l];
                d[l] = to_trigonal * w.s4[k] * w.ds4[l];
            }
        }
    }
}

template <Derivatives D>
double stretch(const Surface& s, Work& w) {
    const Parameters& p = s.p;

    // The C-H Morse exponent grows with the mean C-H distance.
    const double rbar = (((w.r_ch[0] + w.r_ch[1]) + w.r_ch[2]) + w.r_ch[3]) * 0.25;
    const double wsw = (rbar - p.r0_ch) * p.c_ch;
    double a_ch, da_drbar = 0.0;
    if (wsw < switch_limit) {
        a_ch = p.a_ch + p.b_ch * (1.0 + std::tanh(wsw)) * 0.5;
        if constexpr (gradient<D>) da_drbar = p.c_ch * p.b_ch / (2.0 * cosh2(wsw));
    } else {
        a_ch = p.a_ch + p.b_ch;
    }

    const LondonPair cb = london<D>(w.r_cb, p.r0_cb, p.a_cb, p.d1_cb, p.d3_cb);
    double vs = 0.0;
    double dvs_da = 0.0;
    for (int i = 0; i < 4; ++i) {
        const LondonPair ch = london<D>(w.r_ch[i], p.r0_ch, a_ch, p.d1_ch, p.d3_ch);
        const LondonPair hh = london<D>(w.r_bh[i], p.r0_hh, p.a_hh, p.d1_hh, p.d3_hh);
        const double x1 = cb.j - hh.j;
        const double x2 = ch.j - cb.j;
        const double x3 = hh.j - ch.j;
        const double wi = std::sqrt(0.5 * ((x1 * x1 + x2 * x2) + x3 * x3));
        vs += ((ch.q + cb.q) + hh.q) - wi;

        if constexpr (gradient<D>) {
            // W is a cone where the three exchange parts coincide; its slope there is taken as 0.
            double w_cb = 0.0, w_ch = 0.0, w_hh = 0.0;
            if (wi > 0.0) {
                w_cb = (x1 - x2) / (2.0 * wi);
                w_ch = (x2 - x3) / (2.0 * wi);
                w_hh = (x3 - x1) / (2.0 * wi);
            }
            add_distance_gradient(s, w, site_c, site_hb, w.v_cb, w.r_cb, cb.dq_dr - w_cb * cb.dj_dr);
            add_ch_gradient(s, w, i, ch.dq_dr - w_ch * ch.dj_dr);
            add_distance_gradient(s, w, site_hb, site_h(i), w.v_bh[i], w.r_bh[i], hh.dq_dr - w_hh * hh.dj_dr);
            dvs_da += ch.dq_da - w_ch * ch.dj_da;
        }
    }
    if constexpr (gradient<D>) {
        // Every C-H distance enters the exponent through a quarter of the mean.
        const double de_dr = dvs_da * da_drbar * 0.25;
        for (int m = 0; m < 4; ++m) add_ch_gradient(s, w, m, de_dr);
    }
    return vs;
}

template <Derivatives D>
void opforce(const Surface& s, Work& w) {
    for (std::size_t i = 0; i < 4; ++i) {
        double rest = 1.0;  // product of the other three out-of-plane switches
        for (std::size_t m = 0; m < 4; ++m)
            if (m != i) rest *= w.sphi[m];
        const double leaving = 1.0 - w.sphi[i];
        const double prod = leaving * rest;
        w.fdel[i] = s.p.fdelta * prod;
        w.hdel[i] = s.p.hdelta * prod;
        if constexpr (!gradient<D>) continue;
        for (std::size_t m = 0; m < 4; ++m) {
            double d;
            if (m == i) {
                d = -w.dsphi[i] * rest;
            } else {
                double rest2 = 1.0;
                for (std::size_t n = 0; n < 4; ++n)
                    if (n != i && n != m) rest2 *= w.sphi[n];
                d = leaving * w.dsphi[m] * rest2;
            }
            w.dfdel[i][m] = s.p.fdelta * d;
            w.dhdel[i][m] = s.p.hdelta * d;
        }
    }
}

template <Derivatives D>
void calcdelta(const Surface& s, Work& w, int i, int j, int k, int l, double& sum2, double& sum4) {
    sum2 = 0.0;
    sum4 = 0.0;
    const Vec3 hj = position(s, w, site_h(j));
    const Vec3 a = sub(position(s, w, site_h(k)), hj);
    const Vec3 b = sub(position(s, w, site_h(l)), hj);
    const Vec3 n = cross(a, b);
    const double n_len = norm(n);
    // Three hydrogens on one line span no plane: no umbrella.
    if (!(n_len > 0.0)) return;
    const Vec3 n_hat = divided(n, n_len);

    for (int m : {j, k, l}) {
        const double r = w.r_ch[m];
        // A bond of zero length has no direction to fold.
        if (!(r > 0.0)) continue;
        const Vec3& u = w.u_ch[m];
        const double c = dot(u, n_hat);
        const double delta = clamped_acos(c) - w.theta0[i][m];
        const double d2 = delta * delta;
        sum2 += d2;
        sum4 += d2 * d2;
        if constexpr (!gradient<D>) continue;

        const double g = 2.0 * w.fdel[i] * delta + 4.0 * w.hdel[i] * (d2 * delta);
        // Through the angle: the cosine u.n_hat depends on C and Hm through u and on the three
        // hydrogens through the normal.
        const double de_dc = g * acos_slope(c);
        if (de_dc != 0.0) {
            const Vec3 via_u = scaled(sub(n_hat, scaled(u, c)), de_dc / r);
            add_gradient(s, w, site_h(m), via_u);
            add_gradient(s, w, site_c, scaled(via_u, -1.0));
            const Vec3 via_n = scaled(sub(u, scaled(n_hat, c)), de_dc / n_len);
            const Vec3 to_k = cross(b, via_n);
            const Vec3 to_l = cross(via_n, a);
            add_gradient(s, w, site_h(k), to_k);
            add_gradient(s, w, site_h(l), to_l);
            add_gradient(s, w, site_h(j), scaled(add(to_k, to_l), -1.0));
        }
        // Through the reference angle.
        for (int q = 0; q < 4; ++q) add_ch_gradient(s, w, q, -g * w.dtheta0[i][m][q]);
    }
}

template <Derivatives D>
double opbend(const Surface& s, Work& w) {
    opforce<D>(s, w);
    double vo = 0.0;
    Quad sum2{}, sum4{};
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        int k = (i + 2) % 4;
        int l = (i + 3) % 4;
        // Orient the triple so that its normal points from the plane of the three hydrogens
        // towards C: one swap for each bond that leans along the normal of (j, k, l).
        const Vec3 hj = position(s, w, site_h(j));
        const Vec3 normal = cross(sub(position(s, w, site_h(k)), hj), sub(position(s, w, site_h(l)), hj));
        const double n_len = norm(normal);
        int positive = 0;
        for (int m : {j, k, l}) {
            const double r = w.r_ch[m];
            if (!(r > 0.0 && n_len > 0.0)) continue;
            if (dot(w.u_ch[m], normal) / n_len > 0.0) ++positive;
        }
        if (positive % 2 == 1) std::swap(k, l);
        calcdelta<D>(s, w, i, j, k, l, sum2[i], sum4[i]);
        vo = (sum2[i] * w.fdel[i] + vo) + sum4[i] * w.hdel[i];
    }
    if constexpr (gradient<D>) {
        // The force constants follow the C-H distances.
        for (int i = 0; i < 4; ++i)
            for (int m = 0; m < 4; ++m) add_ch_gradient(s, w, m, w.dfdel[i][m] * sum2[i] + w.dhdel[i][m] * sum4[i]);
    }
    return vo;
}

template <Derivatives D>
void ipforce(const Surface& s, Work& w) {
    const Parameters& p = s.p;
    const double k_ch4 = p.fk_inf + p.ak;
    const double k_diff = k_ch4 - p.fk_inf;

    Quad datt_ch{}, datt_bh{};
    for (std::size_t i = 0; i < 4; ++i) {
        const double x = w.r_ch[i] - p.r0_ch;
        const double rb = w.r_bh[i];
        const double e = rb - p.r0_hh;
        const double g = std::exp(-p.aa4 * (e * e));
        const double expo = p.aa3 * g + p.aa2;
        const double stretch_damp = std::exp(-(x * x) * expo);
        const double near = std::exp(-p.aa1 * (rb * rb));
        const double contact_damp = 1.0 - near;
        w.fatt[i] = stretch_damp * contact_damp;
        if constexpr (gradient<D>) {
            datt_ch[i] = stretch_damp * (-2.0 * x * expo) * contact_damp;
            const double dg = g * (-2.0 * p.aa4 * e);
            datt_bh[i] =
                stretch_damp * (-(x * x) * p.aa3 * dg) * contact_damp + stretch_damp * (2.0 * p.aa1 * rb * near);
        }
    }

    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            int k, l;
            others(i, j, k, l);
            const double fk = ((w.s1[i] * w.s1[j] - 1.0) * k_ch4 + k_ch4) + (w.s2[k] * w.s2[l] - 1.0) * k_diff;
            w.fk[i][j] = fk;
            if constexpr (!gradient<D>) continue;
            Quad dfk{};
            dfk[i] = w.ds1[i] * w.s1[j] * k_ch4;
            dfk[j] = w.s1[i] * w.ds1[j] * k_ch4;
            dfk[k] = w.ds2[k] * w.s2[l] * k_diff;
            dfk[l] = w.s2[k] * w.ds2[l] * k_diff;

            auto& d = w.dwk[i][j];
            d.fill(0.0);
            const double att = w.fatt[i] * w.fatt[j];
            for (std::size_t m = 0; m < 4; ++m) d[m] = dfk[m] * att;
            d[i] += fk * datt_ch[i] * w.fatt[j];
            d[j] += fk * w.fatt[i] * datt_ch[j];
            d[4 + i] = fk * datt_bh[i] * w.fatt[j];
            d[4 + j] = fk * w.fatt[i] * datt_bh[j];
        }
    }
}

template <Derivatives D>
double ipbend(const Surface& s, Work& w) {
    ipforce<D>(s, w);
    double vi = 0.0;
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            const double ri = w.r_ch[i];
            const double rj = w.r_ch[j];
            // A bond of zero length makes no angle.
            if (!(ri > 0.0 && rj > 0.0)) continue;
            const Vec3& vi_ = w.v_ch[i];
            const Vec3& vj_ = w.v_ch[j];
            const double c = (dot(vi_, vj_) / ri) / rj;
            const double delta = clamped_acos(c) - w.theta0[i][j];
            const double half_k = ((w.fk[i][j] * 0.5) * w.fatt[i]) * w.fatt[j];
            vi = vi + half_k * (delta * delta);
            if constexpr (!gradient<D>) continue;

            const double de_dtheta = 2.0 * half_k * delta;
            // Through the angle, with v = C - H for both bonds.
            const double de_dc = de_dtheta * acos_slope(c);
            if (de_dc != 0.0) {
                const double rirj = ri * rj;
                const Vec3 dc_dvi = sub(scaled(vj_, 1.0 / rirj), scaled(vi_, c / (ri * ri)));
                const Vec3 dc_dvj = sub(scaled(vi_, 1.0 / rirj), scaled(vj_, c / (rj * rj)));
                const Vec3 gi = scaled(dc_dvi, de_dc);
                const Vec3 gj = scaled(dc_dvj, de_dc);
                add_gradient(s, w, site_c, add(gi, gj));
                add_gradient(s, w, site_h(i), scaled(gi, -1.0));
                add_gradient(s, w, site_h(j), scaled(gj, -1.0));
            }
            // Through the reference angle and the force constant.
            const double de_dk = 0.5 * (delta * delta);
            for (int m = 0; m < 4; ++m) {
                add_ch_gradient(s, w, m, -de_dtheta * w.dtheta0[i][j][m] + de_dk * w.dwk[i][j][m]);
            }
            for (int m : {i, j}) {
                add_distance_gradient(s, w, site_hb, site_h(m), w.v_bh[m], w.r_bh[m], de_dk * w.dwk[i][j][4 + m]);
            }
        }
    }
    return vi;
}

// Both kinds of evaluation: the energy alone, and with first derivatives.
#define CH4H_TERMS(D)                                                                        \
    template void switchf<D>(const Surface&, Work&);                                         \
    template void refangles<D>(Work&);                                                       \
    template double stretch<D>(const Surface&, Work&);                                       \
    template void opforce<D>(const Surface&, Work&);                                         \
    template void calcdelta<D>(const Surface&, Work&, int, int, int, int, double&, double&); \
    template double opbend<D>(const Surface&, Work&);                                        \
    template void ipforce<D>(const Surface&, Work&);                                         \
    template double ipbend<D>(const Surface&, Work&);
CH4H_TERMS(Derivatives::none)
CH4H_TERMS(Derivatives::first)
#undef CH4H_TERMS

}  // namespace ch4h
