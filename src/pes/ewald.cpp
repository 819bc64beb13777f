#include "pes/ewald.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pes/cell_list.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr double sqrt_pi = 1.7724538509055159;
constexpr double quarter = 0.25;  // 1/(4 alpha^2) = 0.25/alpha^2

// erfc(x) ~ t*(a1 + t*(a2 + t*(a3 + t*(a4 + t*a5))))*exp(-x^2), t = p/(x + p)
// (Abramowitz and Stegun 7.1.26, t written with p = 1/0.3275911).
constexpr double erfc_p = 3.052586;
constexpr double erfc_a1 = 0.254829592;
constexpr double erfc_a2 = -0.284496736;
constexpr double erfc_a3 = 1.421413741;
constexpr double erfc_a4 = -1.453152027;
constexpr double erfc_a5 = 1.061405429;

using Index = std::int64_t;

std::size_t at(Index i) { return static_cast<std::size_t>(i); }

// n * columns doubles, refused before it can overflow.
Index table_size(Index n, Index columns) {
    if (static_cast<double>(n) * static_cast<double>(columns) > 4.0e18)
        rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
    return n * columns;
}

}  // namespace

EwaldParameters ewald_parameters(const Vec3& box, std::int64_t n_sites) {
    const double shortest = std::min({box[0], box[1], box[2]});
    const double longest = std::max({box[0], box[1], box[2]});
    EwaldParameters p;
    p.real_cutoff = shortest * std::min(0.5, 1.2 * std::pow(static_cast<double>(n_sites), -0.16666666666666666));
    p.alpha = pi / p.real_cutoff;
    p.kmax = std::trunc(longest * p.alpha);
    const double k_cutoff = p.alpha * two_pi;
    p.k_cutoff_squared = k_cutoff * k_cutoff;
    return p;
}

void check_box(const Vec3& box, std::string_view model) {
    for (double length : box) {
        if (std::isfinite(length) && length > 0.0) continue;
        std::string message(model);
        message += " needs positive, finite box lengths; the cell diagonal is";
        for (double l : box) message += " " + rt::format_real(l);
        rt::runtime_error(message);
    }
}

void ewald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient,
              double& energy, Mat3& virial_sum, std::span<const double> site_charges) {
    check_box(box, "The Ewald sum");
    energy = 0.0;
    for (auto& row : virial_sum) row.fill(0.0);
    const EwaldParameters p = ewald_parameters(box, static_cast<std::int64_t>(site_charges.size()));
    rwald_basic(box, site_positions, site_gradient, energy, virial_sum, site_charges, p.real_cutoff, p.alpha);
    kwald_nc(box, site_positions, site_gradient, energy, virial_sum, site_charges, p.alpha, p.k_cutoff_squared,
             p.kmax);
}

void rwald_basic(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient,
                 double& energy, Mat3& virial_sum, std::span<const double> site_charges, double real_cutoff,
                 double alpha) {
    const Index n = static_cast<Index>(site_charges.size());
    if (n < 2) return;
    const double cutoff_squared = real_cutoff * real_cutoff;
    const double two_alpha_over_sqrt_pi = 2.0 * alpha / sqrt_pi;
    const double lx = box[0], ly = box[1], lz = box[2];

    CellList cells;
    cells.build(box, real_cutoff, site_positions);
    const auto order = cells.order();

    // Sites in cell order, so that the pairs of two cells are two contiguous runs.
    std::vector<double> x, y, z, q, gx, gy, gz;
    std::vector<Index> molecule;
    for (auto* v : {&x, &y, &z, &q, &gx, &gy, &gz}) rt::allocate(*v, n);
    rt::allocate(molecule, n);
    for (Index k = 0; k < n; ++k) {
        const Index i = order[at(k)];
        x[at(k)] = site_positions[at(3 * i)];
        y[at(k)] = site_positions[at(3 * i + 1)];
        z[at(k)] = site_positions[at(3 * i + 2)];
        q[at(k)] = site_charges[at(i)];
        molecule[at(k)] = i / 3;
    }

    // Per-axis minimum image with the inverse box length: it picks the image that d/L would
    // pick except for a separation within rounding of half a box, which is never inside r_c
    // (r_c is at most half the shortest box length).
    const double inv_lx = 1.0 / lx, inv_ly = 1.0 / ly, inv_lz = 1.0 / lz;
    Index largest_cell = 0;
    cells.for_each_cell_pair([&](Index, Index, Index b0, Index b1, bool) { largest_cell = std::max(largest_cell, b1 - b0); });
    // Partners of one site that lie within r_c, gathered before the costly part of the sum.
    std::vector<double> near_dx, near_dy, near_dz, near_r2;
    std::vector<Index> near_j;
    for (auto* v : {&near_dx, &near_dy, &near_dz, &near_r2}) rt::allocate(*v, largest_cell);
    rt::allocate(near_j, largest_cell);

    double sum = 0.0;
    double wxx = 0.0, wxy = 0.0, wxz = 0.0, wyy = 0.0, wyz = 0.0, wzz = 0.0;
    cells.for_each_cell_pair([&](Index a0, Index a1, Index b0, Index b1, bool same) {
        for (Index i = a0; i < a1; ++i) {
            const double xi = x[at(i)], yi = y[at(i)], zi = z[at(i)], qi = q[at(i)];
            const Index mi = molecule[at(i)];
            Index found = 0;
            for (Index j = same ? i + 1 : b0; j < b1; ++j) {
                double dx = xi - x[at(j)], dy = yi - y[at(j)], dz = zi - z[at(j)];
                dx -= lx * round_half_away(dx * inv_lx);
                dy -= ly * round_half_away(dy * inv_ly);
                dz -= lz * round_half_away(dz * inv_lz);
                const double r2 = dx * dx + dy * dy + dz * dz;
                near_dx[at(found)] = dx;
                near_dy[at(found)] = dy;
                near_dz[at(found)] = dz;
                near_r2[at(found)] = r2;
                near_j[at(found)] = j;
                found += (r2 < cutoff_squared) ? 1 : 0;
            }
            double gxi = 0.0, gyi = 0.0, gzi = 0.0;
            for (Index k = 0; k < found; ++k) {
                const Index j = near_j[at(k)];
                const double dx = near_dx[at(k)], dy = near_dy[at(k)], dz = near_dz[at(k)], r2 = near_r2[at(k)];
                const double r = std::sqrt(r2);
                const double ax = alpha * r;
                const double gauss = std::exp(-(ax * ax));
                const double t = erfc_p / (ax + erfc_p);
                const double erfc = t * (erfc_a1 + t * (erfc_a2 + t * (erfc_a3 + t * (erfc_a4 + t * erfc_a5)))) * gauss;
                // Two sites of one molecule: erfc - 1 = -erf removes their whole Coulomb term.
                const double u = (mi == molecule[at(j)] ? erfc - 1.0 : erfc) / r;
                const double qq = qi * q[at(j)];
                sum += qq * u;
                const double s = qq * (-two_alpha_over_sqrt_pi * gauss - u) / r2;
                const double gx_ = s * dx, gy_ = s * dy, gz_ = s * dz;
                gxi += gx_;
                gyi += gy_;
                gzi += gz_;
                gx[at(j)] -= gx_;
                gy[at(j)] -= gy_;
                gz[at(j)] -= gz_;
                wxx += dx * gx_;
                wxy += dx * gy_;
                wxz += dx * gz_;
                wyy += dy * gy_;
                wyz += dy * gz_;
                wzz += dz * gz_;
            }
            gx[at(i)] += gxi;
            gy[at(i)] += gyi;
            gz[at(i)] += gzi;
        }
    });

    energy += sum;
    virial_sum[0][0] += wxx;
    virial_sum[0][1] += wxy;
    virial_sum[0][2] += wxz;
    virial_sum[1][0] += wxy;
    virial_sum[1][1] += wyy;
    virial_sum[1][2] += wyz;
    virial_sum[2][0] += wxz;
    virial_sum[2][1] += wyz;
    virial_sum[2][2] += wzz;
    for (Index k = 0; k < n; ++k) {
        const Index i = order[at(k)];
        site_gradient[at(3 * i)] += gx[at(k)];
        site_gradient[at(3 * i + 1)] += gy[at(k)];
        site_gradient[at(3 * i + 2)] += gz[at(k)];
    }
}

namespace {

// Phase table of one axis: column c (c = 0 .. columns-1) of site i holds
// start_i * exp(i*c*2*pi*x_i/L), built by repeated multiplication from one cosine and sine per site.
struct PhaseTable {
    Index n = 0;
    std::vector<double> re, im;  // [c*n + i]

    void build(std::span<const double> positions, int axis, double length, Index columns,
               std::span<const double> start /* empty: 1 for every site */) {
        n = static_cast<Index>(positions.size() / 3);
        rt::allocate(re, table_size(n, columns));
        rt::allocate(im, table_size(n, columns));
        for (Index i = 0; i < n; ++i) {
            const double angle = two_pi * positions[at(3 * i + axis)] / length;
            const double c = std::cos(angle), s = std::sin(angle);
            double pr = start.empty() ? 1.0 : start[at(i)];
            double pi_ = 0.0;
            re[at(i)] = pr;
            im[at(i)] = pi_;
            for (Index col = 1; col < columns; ++col) {
                const double nr = pr * c - pi_ * s;
                const double ni = pr * s + pi_ * c;
                pr = nr;
                pi_ = ni;
                re[at(col * n + i)] = pr;
                im[at(col * n + i)] = pi_;
            }
        }
    }
    const double* cos_column(Index c) const { return re.data() + c * n; }
    const double* sin_column(Index c) const { return im.data() + c * n; }
};

}  // namespace

void kwald_nc(const Vec3& box, std::span<const double> site_positions, std::span<double> site_gradient,
              double& energy, Mat3& virial_sum, std::span<const double> site_charges, double alpha,
              double k_cutoff_squared, double kmax) {
    const Index n = static_cast<Index>(site_charges.size());
    if (n == 0) return;
    const double volume = box[0] * box[1] * box[2];
    const double alpha_squared = alpha * alpha;

    // Highest index per axis: kmax bounds all three, and no vector with a larger index on an
    // axis can lie inside the cut-off sphere (one index of slack against rounding).
    Index columns[3];
    for (int a = 0; a < 3; ++a) {
        const double highest = std::min(kmax, std::floor(alpha * box[a]) + 1.0);
        if (!(highest < 1.0e9)) rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
        columns[a] = static_cast<Index>(std::max(highest, 0.0)) + 1;
    }
    if (!(kmax >= 0.0)) return;

    // Phases: the charge travels in the x factor; negative indices on y and z are the conjugates.
    PhaseTable tx, ty, tz;
    tx.build(site_positions, 0, box[0], columns[0], site_charges);
    ty.build(site_positions, 1, box[1], columns[1], {});
    tz.build(site_positions, 2, box[2], columns[2], {});

    // Per-site products of the x and y factors for one (l, m), and the gradient sums.
    std::vector<double> cc, cs, sc, ss, gx, gy, gz;
    for (auto* v : {&cc, &cs, &sc, &ss, &gx, &gy, &gz}) rt::allocate(*v, n);

    double sum = 0.0;
    Mat3 w{};
    double prefactor = two_pi / volume;  // the l = 0 plane is visited with both signs of m and p
    for (Index l = 0; l < columns[0]; ++l) {
        if (l == 1) prefactor = 2.0 * prefactor;  // l > 0 stands for l and -l
        const double kx = two_pi * static_cast<double>(l) / box[0];
        const double* cx = tx.cos_column(l);
        const double* sx = tx.sin_column(l);
        for (Index m = 0; m < columns[1]; ++m) {
            const double ky = two_pi * static_cast<double>(m) / box[1];
            const double* cy = ty.cos_column(m);
            const double* sy = ty.sin_column(m);
            bool row_products = false;
            for (Index p = 0; p < columns[2]; ++p) {
                const double kz = two_pi * static_cast<double>(p) / box[2];
                const double k2 = kz * kz + ky * ky + kx * kx;
                if (!(k2 != 0.0 && k2 < k_cutoff_squared)) continue;
                if (!row_products) {
                    for (Index i = 0; i < n; ++i) {
                        cc[at(i)] = cx[i] * cy[i];
                        cs[at(i)] = cx[i] * sy[i];
                        sc[at(i)] = sx[i] * cy[i];
                        ss[at(i)] = sx[i] * sy[i];
                    }
                    row_products = true;
                }
                const double* cz = tz.cos_column(p);
                const double* sz = tz.sin_column(p);

                // Eight sums of the products of the cosines and sines of the three axes: every
                // sign combination (m, p), (-m, p), (m, -p), (-m, -p) follows from them.
                double s_ccc = 0, s_ccs = 0, s_csc = 0, s_css = 0, s_scc = 0, s_scs = 0, s_ssc = 0, s_sss = 0;
                for (Index i = 0; i < n; ++i) {
                    s_ccc += cc[at(i)] * cz[i];
                    s_ccs += cc[at(i)] * sz[i];
                    s_csc += cs[at(i)] * cz[i];
                    s_css += cs[at(i)] * sz[i];
                    s_scc += sc[at(i)] * cz[i];
                    s_scs += sc[at(i)] * sz[i];
                    s_ssc += ss[at(i)] * cz[i];
                    s_sss += ss[at(i)] * sz[i];
                }

                const double f = (prefactor / k2) * std::exp(-quarter * k2 / alpha_squared);
                const double strain = 1.0 / k2 + quarter / alpha_squared;
                // Gradient coefficients of the eight per-site products, per axis:
                // product order cc*cz, ss*cz, sc*cz, cs*cz, cc*sz, ss*sz, sc*sz, cs*sz.
                double coef[3][8] = {};
                const double m_signs[2] = {1.0, -1.0};
                for (int im = 0; im < (m == 0 ? 1 : 2); ++im) {
                    for (int ip = 0; ip < (p == 0 ? 1 : 2); ++ip) {
                        const double sm = m_signs[im], sp = m_signs[ip], smp = sm * sp;
                        const double re_s = s_ccc - smp * s_css - sm * s_ssc - sp * s_scs;
                        const double im_s = s_scc - smp * s_sss + sm * s_csc + sp * s_ccs;
                        const double e_k = f * (re_s * re_s + im_s * im_s);
                        sum += e_k;
                        const double k[3] = {kx, sm * ky, sp * kz};
                        for (int a = 0; a < 3; ++a)
                            for (int b = 0; b < 3; ++b)
                                w[a][b] += e_k * (2.0 * k[a] * k[b] * strain - (a == b ? 1.0 : 0.0));
                        // d/dr_i of f|S|^2 = 2 f k (Re_i Im S - Im_i Re S), with Re_i and Im_i
                        // expanded in the eight per-site products.
                        const double two_f = 2.0 * f;
                        for (int a = 0; a < 3; ++a) {
                            const double wt = two_f * k[a];
                            coef[a][0] += wt * im_s;          // cc*cz: ccc
                            coef[a][1] += wt * (-sm * im_s);  // ss*cz: ssc
                            coef[a][2] += wt * (-re_s);       // sc*cz: scc
                            coef[a][3] += wt * (-sm * re_s);  // cs*cz: csc
                            coef[a][4] += wt * (-sp * re_s);  // cc*sz: ccs
                            coef[a][5] += wt * (smp * re_s);  // ss*sz: sss
                            coef[a][6] += wt * (-sp * im_s);  // sc*sz: scs
                            coef[a][7] += wt * (-smp * im_s); // cs*sz: css
                        }
                    }
                }
                for (Index i = 0; i < n; ++i) {
                    const double c1 = cc[at(i)], c2 = ss[at(i)], c3 = sc[at(i)], c4 = cs[at(i)];
                    const double zc = cz[i], zs = sz[i];
                    gx[at(i)] += zc * (coef[0][0] * c1 + coef[0][1] * c2 + coef[0][2] * c3 + coef[0][3] * c4) +
                                 zs * (coef[0][4] * c1 + coef[0][5] * c2 + coef[0][6] * c3 + coef[0][7] * c4);
                    gy[at(i)] += zc * (coef[1][0] * c1 + coef[1][1] * c2 + coef[1][2] * c3 + coef[1][3] * c4) +
                                 zs * (coef[1][4] * c1 + coef[1][5] * c2 + coef[1][6] * c3 + coef[1][7] * c4);
                    gz[at(i)] += zc * (coef[2][0] * c1 + coef[2][1] * c2 + coef[2][2] * c3 + coef[2][3] * c4) +
                                 zs * (coef[2][4] * c1 + coef[2][5] * c2 + coef[2][6] * c3 + coef[2][7] * c4);
                }
            }
        }
    }

    double charge_squares = 0.0;
    for (Index i = 0; i < n; ++i) charge_squares += site_charges[at(i)] * site_charges[at(i)];
    energy += sum;
    energy -= alpha / sqrt_pi * charge_squares;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) virial_sum[a][b] += w[a][b];
    for (Index i = 0; i < n; ++i) {
        site_gradient[at(3 * i)] += gx[at(i)];
        site_gradient[at(3 * i + 1)] += gy[at(i)];
        site_gradient[at(3 * i + 2)] += gz[at(i)];
    }
}
