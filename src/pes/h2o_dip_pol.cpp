#include "pes/h2o_dip_pol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pes/rounding.hpp"
#include "runtime/alloc.hpp"
#include "runtime/stop.hpp"

namespace {

constexpr double bohr_per_angstrom = 1.88973;
constexpr double angstrom3_to_bohr3 = 6.748376012323316;  // 1.88973 cubed
constexpr double oh_reference = 0.95843;                  // angstrom
constexpr double hoh_reference = 1.8228218707828776;      // radians (104.44 degrees)
constexpr double sqrt2 = 1.4142135623730951;

// M site: 0.73612 of the oxygen and 0.13194 of each hydrogen.
constexpr double m_site_oxygen = 0.73612;
constexpr double m_site_hydrogen = 0.13194;
// Point charges of the dipole (each molecule neutral) and the derivatives of dipole_z with
// respect to the z of an oxygen and of a hydrogen (through the M site).
constexpr double charge_m = -0.856;
constexpr double charge_h = 0.428;
constexpr double derivative_o = -0.63011872;
constexpr double charge_m_per_hydrogen = 0.11294064;

// The Ewald cut-off is min(0.5, 1.2 nat^(-1/6)) times the shortest lattice vector.
constexpr double cutoff_factor = 1.2;
constexpr double cutoff_factor_bound = 0.5;
constexpr double cutoff_exponent = -0.16666666666666666;
constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr double four_pi = 12.566370614359172;
constexpr double two_over_sqrt_pi = 1.1283791670955126;
constexpr double three_sqrt_pi = 5.317361552716548;
constexpr double machine_epsilon = 2.220446049250313e-16;

// Terms of the molecular-frame polynomial: exponents of s1 (symmetric stretch), of the bend and
// of s3 (antisymmetric stretch), and the coefficients (angstrom^3).
struct DiagonalTerm {
    int exponent[3];
    double coefficient[3];  // components (1,1), (2,2), (3,3)
};
struct OffDiagonalTerm {
    int exponent[3];
    double coefficient;  // component (1,2)
};

constexpr DiagonalTerm a_diag[22] = {
    {{0, 0, 0}, {1.480429531227656, 1.4271063864439402, 1.3824472415880016}},
    {{0, 1, 0}, {0.222262155823579, -0.0684312193465722, 0.07514492053542031}},
    {{1, 0, 0}, {2.1515659737658663, 1.444389448540533, 0.744735504165355}},
    {{0, 0, 2}, {0.8048262754486727, 0.6391856959165837, -0.03803531918501361}},
    {{0, 2, 0}, {0.0355367797867542, 0.11981305294315131, 0.0509234684551718}},
    {{2, 0, 0}, {1.7928637941833812, 0.5558081779394166, 0.0734462732466756}},
    {{1, 1, 0}, {0.8958791626564641, -0.6338111399447883, 0.07690648068671109}},
    {{0, 3, 0}, {-0.07998921095147, 0.0478856759493744, -0.0024356265357133003}},
    {{3, 0, 0}, {0.48190353955133375, -0.18837009801481572, -0.10687996591403161}},
    {{0, 1, 2}, {0.3700983952551217, -0.9724620914786523, -0.062247783713469805}},
    {{1, 0, 2}, {0.3700983952551217, 0.3201725450488952, -0.0971194846675938}},
    {{1, 2, 0}, {-0.074506804358167, 0.008016896198731601, 0.073608049178937}},
    {{2, 1, 0}, {1.4601805770396041, -0.3190131508676885, 0.0629038749943077}},
    {{0, 0, 4}, {0.038556597188967, -0.1993349112014217, -0.052936680056647}},
    {{0, 4, 0}, {-0.0197995765984369, -0.028598389803098603, -0.007190041433840001}},
    {{4, 0, 0}, {-0.5654608085643469, -0.46473731562804077, -0.0998606879642453}},
    {{0, 2, 2}, {-0.18174627234389062, 0.3113647442924412, 0.11679323554093851}},
    {{1, 1, 2}, {2.9597805562402364, 0.0123488961626202, -0.0819574847939837}},
    {{2, 0, 2}, {-2.045198298303996, -1.1322427872421617, -0.4346469922274203}},
    {{2, 2, 0}, {0.1435401896748233, -0.0343773856055475, -0.0277535599346224}},
    {{3, 1, 0}, {1.08323366731875, 0.16470587414568982, -0.0845818499173353}},
    {{1, 3, 0}, {-0.1654158907372815, 0.1566170775326198, 0.0538534103394616}},
};

// Every off-diagonal term is odd in s3, so the element vanishes for equal bond lengths.
constexpr OffDiagonalTerm a_off_diag[13] = {
    {{0, 0, 1}, 1.0596683065193393},   {{0, 1, 1}, -0.33883070256971004}, {{1, 0, 1}, 1.6677211230273958},
    {{0, 0, 3}, 0.006273311151025401}, {{0, 2, 1}, -0.3244416321502377},  {{1, 1, 1}, -0.0018154854620446002},
    {{2, 0, 1}, 0.5578573397480611},   {{0, 1, 3}, 0.47696937361736097},  {{1, 0, 3}, -0.5774681777588596},
    {{1, 2, 1}, -0.5706735886038808},  {{0, 3, 1}, -0.11524737663266292}, {{2, 1, 1}, 1.2614568193600588},
    {{3, 0, 1}, -1.1148518745240612},
};

// x^n for n >= 0 by repeated squaring; x^0 is 1 also for x = 0.
double integer_power(double x, int n) {
    double y = (n % 2) ? x : 1.0;
    while (n >>= 1) {
        x = x * x;
        if (n % 2) y = y * x;
    }
    return y;
}

// Smallest integer not below x, and largest not above, for |x| well inside the int range.
int ceil_int(double x) {
    const int i = static_cast<int>(x);
    return i + (x > i);
}
int floor_int(double x) {
    const int i = static_cast<int>(x);
    return i - (x < i);
}

// d - cell n with n = cell_inverse d rounded to the nearest integers (halves away from zero).
Vec3 rounded_image(const H2ODipoleWork& work, const Vec3& d, Vec3& n) {
    for (int a = 0; a < 3; ++a)
        n[a] = nearest_integer_half_away(work.cell_inverse[a][0] * d[0] + work.cell_inverse[a][1] * d[1] +
                                         work.cell_inverse[a][2] * d[2]);
    Vec3 r;
    for (int k = 0; k < 3; ++k)
        r[k] = d[k] - (work.cell[k][0] * n[0] + work.cell[k][1] * n[1] + work.cell[k][2] * n[2]);
    return r;
}

double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Vec3 unit_towards_oxygen(const Vec3& o, const Vec3& h, double& r) {
    const Vec3 d{o[0] - h[0], o[1] - h[1], o[2] - h[2]};
    r = length(d);
    return {d[0] / r, d[1] / r, d[2] / r};
}

Mat3 product(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return c;
}

Mat3 load_alpha(const H2ODipoleWork& work, std::int64_t m) {
    Mat3 a{};
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) a[p][q] = work.alpha(m, p, q);
    return a;
}

// Adds Y + Y^T to the correction, Y = left . tensor . right.
void add_symmetrised(Mat3& pol_correction, const Mat3& left, const Mat3& tensor, const Mat3& right) {
    const Mat3 y = product(product(left, tensor), right);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pol_correction[a][b] += y[a][b] + y[b][a];
}

// Adds the screened dipole tensor -d_a d_b (erfc(alpha rho) / rho) of a separation r whose
// squared length is rho2.
void add_screened_tensor(const Vec3& r, double rho2, double ewald_alpha, Mat3& tensor) {
    const double rho = std::sqrt(rho2);
    const double x = ewald_alpha * rho;
    const double x2 = x * x;
    const double g = two_over_sqrt_pi * x * std::exp(-x2);
    const double b = std::erfc(x) + g;
    const double c = 3.0 * b + 2.0 * x2 * g;
    const double rho3 = rho * rho2;
    const double rho5 = rho2 * rho3;
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) tensor[p][q] += (p == q ? b / rho3 : 0.0) - r[p] * r[q] * c / rho5;
}

// r = d - (n1 c1 + n2 c2 + n3 c3) and its squared length.
double translated(const Mat3& cell, const Vec3& d, double n1, double n2, double n3, Vec3& r) {
    for (int k = 0; k < 3; ++k) r[k] = d[k] - (n1 * cell[k][0] + n2 * cell[k][1] + n3 * cell[k][2]);
    return r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
}

// The image of d closest to the origin. Rounding in fractional coordinates finds it in
// orthorhombic cells; in a skewed cell a translation of the rounded image can be shorter, and
// every translation that could be is tried (only a strictly shorter one replaces it, so ties keep
// the rounded image). Beyond a reach of 16 cells per axis the rounded image is kept.
Vec3 closest_image(const H2ODipoleWork& work, const Vec3& d) {
    const Vec3 rounded = nearest_neighbor_distance(work, d);
    const double rounded2 = rounded[0] * rounded[0] + rounded[1] * rounded[1] + rounded[2] * rounded[2];
    const double radius = std::sqrt(rounded2);
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const double reach = radius * length(work.cell_inverse[a]);
        if (!(reach < 16.0)) return rounded;
        const double t = work.cell_inverse[a][0] * rounded[0] + work.cell_inverse[a][1] * rounded[1] +
                         work.cell_inverse[a][2] * rounded[2];
        lo[a] = static_cast<int>(std::ceil(t - reach));
        hi[a] = static_cast<int>(std::floor(t + reach));
    }
    Vec3 best = rounded;
    double best2 = rounded2;
    for (int n1 = lo[0]; n1 <= hi[0]; ++n1)
        for (int n2 = lo[1]; n2 <= hi[1]; ++n2)
            for (int n3 = lo[2]; n3 <= hi[2]; ++n3) {
                Vec3 r;
                const double r2 = translated(work.cell, rounded, n1, n2, n3, r);
                if (r2 < best2) {
                    best = r;
                    best2 = r2;
                }
            }
    return best;
}

// Largest number of lattice translations tried per axis before the cell counts as unusable.
constexpr double max_image_reach = 1 << 20;

[[noreturn]] void too_many_images() {
    rt::runtime_error("Integer overflow when calculating the number of periodic images within the Ewald cut-off");
}

// Spatial bins in fractional coordinates, at least half the cut-off wide across each pair of
// lattice planes, so that every image within the cut-off lies within two bins along each axis.
struct Bins {
    static constexpr int reach = 2;
    static constexpr int max_count = 64;  // per axis
    int count[3] = {1, 1, 1};
    bool every[3] = {true, true, true};  // the stencil covers the whole axis
    std::vector<std::int32_t> bin_of;    // per molecule

    std::int64_t total() const { return static_cast<std::int64_t>(count[0]) * count[1] * count[2]; }
};

Bins make_bins(ConstAtomArray fractional, const Vec3& span) {
    Bins bins;
    const std::int64_t n = fractional.nat();
    // A fractional slack of 1e-6 covers the rounding of the fractional coordinates.
    for (int a = 0; a < 3; ++a)
        bins.count[a] = static_cast<int>(std::min<double>(Bins::max_count, std::floor(Bins::reach / (span[a] + 1e-6))));
    for (int a = 0; a < 3; ++a) bins.count[a] = std::max(1, bins.count[a]);
    // More bins than molecules only costs time.
    while (bins.total() > std::max<std::int64_t>(27, 2 * n)) {
        int* largest = std::max_element(bins.count, bins.count + 3);
        *largest -= 1;
    }
    for (int a = 0; a < 3; ++a) bins.every[a] = 2 * Bins::reach + 1 >= bins.count[a];
    rt::allocate(bins.bin_of, n);
    for (std::int64_t i = 0; i < n; ++i) {
        int index[3];
        for (int a = 0; a < 3; ++a) {
            const double f = fractional(i, a) - std::floor(fractional(i, a));
            // Non-finite positions land in bin 0; they are summed (and poison the result) anyway.
            const double slot = f * bins.count[a];
            index[a] = (slot >= 0.0 && slot < bins.count[a]) ? static_cast<int>(slot) : 0;
        }
        bins.bin_of[static_cast<std::size_t>(i)] = index[0] + bins.count[0] * (index[1] + bins.count[1] * index[2]);
    }
    return bins;
}

// The bins within reach of bin b, each once.
void near_bins(const Bins& bins, std::int32_t b, std::vector<std::int32_t>& out) {
    const int index[3] = {b % bins.count[0], (b / bins.count[0]) % bins.count[1], b / (bins.count[0] * bins.count[1])};
    int axis[3][Bins::max_count];
    int length[3];
    for (int a = 0; a < 3; ++a) {
        length[a] = 0;
        if (bins.every[a]) {
            for (int k = 0; k < bins.count[a]; ++k) axis[a][length[a]++] = k;
        } else {
            for (int k = -Bins::reach; k <= Bins::reach; ++k)
                axis[a][length[a]++] = ((index[a] + k) % bins.count[a] + bins.count[a]) % bins.count[a];
        }
    }
    out.clear();
    for (int k2 = 0; k2 < length[2]; ++k2)
        for (int k1 = 0; k1 < length[1]; ++k1)
            for (int k0 = 0; k0 < length[0]; ++k0)
                out.push_back(axis[0][k0] + bins.count[0] * (axis[1][k1] + bins.count[1] * axis[2][k2]));
}

// One wave vector of the reciprocal sum: its components, its weight and its n3 column in the
// phase table.
struct WaveVector {
    double k[3];
    double weight;
    int index;
};

// Adds w Re(v v^H), v = C k, C = sum over the oxygens of A_i exp(i k . r_i), for L wave vectors
// of one (n1, n2) row. The L sums over the oxygens run side by side, each in ascending order;
// row holds exp(i (n1 psi_1 + n2 psi_2)) and re3/im3 the phases of the third component, one
// stretch of 'stride' multiples per oxygen.
template <int L>
void add_wave_vectors(const H2ODipoleWork& work, const double* row_re, const double* row_im, const double* re3,
                      const double* im3, std::int64_t stride, const WaveVector* waves, Mat3& pol_correction) {
    const std::int64_t n = work.n_mol;
    const double* alpha = work.alpha_mol.data();
    double c_re[9][L] = {}, c_im[9][L] = {};
    for (std::int64_t i = 0; i < n; ++i) {
        double e_re[L], e_im[L];
        for (int l = 0; l < L; ++l) {
            const double p_re = re3[i * stride + waves[l].index], p_im = im3[i * stride + waves[l].index];
            e_re[l] = row_re[i] * p_re - row_im[i] * p_im;
            e_im[l] = row_re[i] * p_im + row_im[i] * p_re;
        }
        for (int ab = 0; ab < 9; ++ab) {
            const double a = alpha[i + n * ab];
            for (int l = 0; l < L; ++l) {
                c_re[ab][l] += a * e_re[l];
                c_im[ab][l] += a * e_im[l];
            }
        }
    }
    for (int l = 0; l < L; ++l) {
        // Element ab = p + 3 q of the table holds A(p, q).
        const double* k = waves[l].k;
        double v_re[3], v_im[3];
        for (int a = 0; a < 3; ++a) {
            v_re[a] = c_re[a][l] * k[0] + c_re[a + 3][l] * k[1] + c_re[a + 6][l] * k[2];
            v_im[a] = c_im[a][l] * k[0] + c_im[a + 3][l] * k[1] + c_im[a + 6][l] * k[2];
        }
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                pol_correction[a][b] += waves[l].weight * (v_re[a] * v_re[b] + v_im[a] * v_im[b]);
    }
}

}  // namespace

std::string_view cell_fault(const Mat3& cell, const Mat3& cell_inverse) {
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (!std::isfinite(cell[a][b]) || !std::isfinite(cell_inverse[a][b]))
                return "the cell or its inverse holds a number that is not finite";
    H2ODipoleWork work;
    set_cell(work, cell, cell_inverse);
    if (!(work.cell_volume > 0.0) || !std::isfinite(work.cell_volume)) return "the cell has zero volume";
    // A singular cell has no inverse; whatever came in its place does not invert it.
    const Mat3 unit = product(cell, cell_inverse);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (!(std::fabs(unit[a][b] - (a == b ? 1.0 : 0.0)) <= 1e-6))
                return "the cell is singular: the inverse sent with it does not invert it";
    return {};
}

void set_cell(H2ODipoleWork& work, const Mat3& cell, const Mat3& cell_inverse) {
    work.cell = cell;
    work.cell_inverse = cell_inverse;
    Vec3 c[3];
    for (int j = 0; j < 3; ++j) c[j] = {cell[0][j], cell[1][j], cell[2][j]};
    const Vec3 c12{c[0][1] * c[1][2] - c[0][2] * c[1][1], c[0][2] * c[1][0] - c[0][0] * c[1][2],
                   c[0][0] * c[1][1] - c[0][1] * c[1][0]};
    work.cell_volume = std::fabs(c12[0] * c[2][0] + c12[1] * c[2][1] + c12[2] * c[2][2]);
    for (int j = 0; j < 3; ++j) work.cell_lengths[static_cast<std::size_t>(j)] = length(c[j]);
}

Mat3 molecular_polarizability(const Vec3& o, const Vec3& h1, const Vec3& h2) {
    double r1 = 0, r2 = 0;
    const Vec3 u1 = unit_towards_oxygen(o, h1, r1);
    const Vec3 u2 = unit_towards_oxygen(o, h2, r2);
    const double cosine = u1[0] * u2[0] + u1[1] * u2[1] + u1[2] * u2[2];
    const double d1 = r1 / bohr_per_angstrom - oh_reference;
    const double d2 = r2 / bohr_per_angstrom - oh_reference;
    const double q[3] = {(d1 + d2) / sqrt2, std::acos(cosine) - hoh_reference, (d2 - d1) / sqrt2};

    double p[3] = {0.0, 0.0, 0.0};
    for (const DiagonalTerm& t : a_diag)
        for (int k = 0; k < 3; ++k)
            p[k] += t.coefficient[k] * integer_power(q[0], t.exponent[0]) * integer_power(q[1], t.exponent[1]) *
                    integer_power(q[2], t.exponent[2]);
    double off = 0.0;
    for (const OffDiagonalTerm& t : a_off_diag)
        off += t.coefficient * integer_power(q[0], t.exponent[0]) * integer_power(q[1], t.exponent[1]) *
               integer_power(q[2], t.exponent[2]);

    Mat3 alpha{};
    alpha[0][0] = angstrom3_to_bohr3 * p[0];
    alpha[1][1] = angstrom3_to_bohr3 * p[1];
    alpha[2][2] = angstrom3_to_bohr3 * p[2];
    alpha[0][1] = angstrom3_to_bohr3 * off;
    alpha[1][0] = alpha[0][1];
    return alpha;
}

void rotate_alpha(Mat3& alpha, const Mat3& positions) {
    double r1 = 0, r2 = 0;
    const Vec3 u1 = unit_towards_oxygen(positions[0], positions[1], r1);
    const Vec3 u2 = unit_towards_oxygen(positions[0], positions[2], r2);
    const Vec3 across{u1[0] - u2[0], u1[1] - u2[1], u1[2] - u2[2]};
    const Vec3 along{u1[0] + u2[0], u1[1] + u2[1], u1[2] + u2[2]};
    const double across_length = length(across), along_length = length(along);
    const Vec3 e1{across[0] / across_length, across[1] / across_length, across[2] / across_length};
    const Vec3 e2{along[0] / along_length, along[1] / along_length, along[2] / along_length};
    const Vec3 e3{e1[1] * e2[2] - e2[1] * e1[2], e2[0] * e1[2] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    // Columns of the rotation are the molecular axes.
    const Mat3 rotation{{{e1[0], e2[0], e3[0]}, {e1[1], e2[1], e3[1]}, {e1[2], e2[2], e3[2]}}};
    const Mat3 molecular = alpha;
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 3; ++l) sum += rotation[p][k] * molecular[k][l] * rotation[q][l];
            alpha[p][q] = sum;
        }
}

Vec3 nearest_neighbor_distance(const H2ODipoleWork& work, const Vec3& d) {
    Vec3 n;
    return rounded_image(work, d, n);
}

void short_range_ew(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha, double ewald_cutoff,
                    Mat3& pol_correction) {
    for (auto& row : pol_correction) row.fill(0.0);
    const std::int64_t n = work.n_mol;
    if (n == 0) return;
    const double self_coefficient = ewald_alpha * ewald_alpha * ewald_alpha * 4.0 / three_sqrt_pi;
    const double cutoff2 = ewald_cutoff * ewald_cutoff;
    const Mat3& cell = work.cell;
    const Mat3& inverse = work.cell_inverse;

    // How far the cut-off sphere reaches along each axis, in fractions of the cell: the cut-off
    // divided by the spacing of the lattice planes. In a skewed cell an image within the cut-off
    // can lie more than one rounding step away from the nearest fractional image.
    Vec3 span;
    int reach[3];
    for (int a = 0; a < 3; ++a) {
        span[a] = ewald_cutoff * length(inverse[a]);
        const double r = std::ceil(span[a] + 0.5 + 1e-6);
        if (!(r < max_image_reach)) too_many_images();
        reach[a] = static_cast<int>(r);
    }

    // A molecule's own periodic images closer than the cut-off, summed over one half of the
    // lattice (the other half gives the same tensors). With the cut-off of the model only
    // strongly skewed cells have any.
    Mat3 own_images{};
    bool has_own_images = false;
    {
        int own_reach[3];
        for (int a = 0; a < 3; ++a) own_reach[a] = static_cast<int>(std::floor(span[a] + 1e-6));
        const Vec3 zero{};
        for (int n1 = 0; n1 <= own_reach[0]; ++n1)
            for (int n2 = -own_reach[1]; n2 <= own_reach[1]; ++n2)
                for (int n3 = -own_reach[2]; n3 <= own_reach[2]; ++n3) {
                    const bool upper_half = n1 > 0 || (n1 == 0 && (n2 > 0 || (n2 == 0 && n3 > 0)));
                    if (!upper_half) continue;
                    Vec3 r;
                    const double r2 = translated(cell, zero, n1, n2, n3, r);
                    if (r2 < cutoff2) {
                        add_screened_tensor(r, r2, ewald_alpha, own_images);
                        has_own_images = true;
                    }
                }
    }

    // Fractional coordinates of the oxygens: they place the molecules in bins and reject, with
    // three roundings, the pairs that have no image within the cut-off.
    std::vector<double> fractional_store;
    rt::allocate(fractional_store, 3 * n);
    AtomArray fractional(fractional_store.data(), n);
    for (std::int64_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a)
            fractional(i, a) =
                inverse[a][0] * oxygens(i, 0) + inverse[a][1] * oxygens(i, 1) + inverse[a][2] * oxygens(i, 2);
    Bins bins = make_bins(fractional, span);
    // When the cut-off sphere spans less than half a cell along every axis (the usual case), a
    // pair has at most one image within it, the one that rounding its fractional separation gives.
    const bool one_image = span[0] + 1e-6 < 0.5 && span[1] + 1e-6 < 0.5 && span[2] + 1e-6 < 0.5;
    const double filter_radius2 = (ewald_cutoff * (1.0 + 1e-6)) * (ewald_cutoff * (1.0 + 1e-6));
    std::vector<unsigned char> is_near;
    rt::allocate(is_near, bins.total());
    std::vector<std::int32_t> stencil;

    for (std::int64_t i = 0; i < n; ++i) {
        const Mat3 ai = load_alpha(work, i);
        const Mat3 ai2 = product(ai, ai);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) pol_correction[a][b] -= self_coefficient * ai2[a][b];
        if (has_own_images) add_symmetrised(pol_correction, ai, own_images, ai);

        near_bins(bins, bins.bin_of[static_cast<std::size_t>(i)], stencil);
        for (std::int32_t b : stencil) is_near[static_cast<std::size_t>(b)] = 1;
        for (std::int64_t j = i + 1; j < n; ++j) {
            if (!is_near[static_cast<std::size_t>(bins.bin_of[static_cast<std::size_t>(j)])]) continue;
            // Lattice translations m that can bring o_i - o_j - cell m within the cut-off: those
            // within span of the fractional separation, in ascending order, relative to its
            // rounding. Non-finite positions have none (and never pass the cut-off anyway).
            Vec3 rounded, t;
            for (int a = 0; a < 3; ++a) {
                const double separation = fractional(i, a) - fractional(j, a);
                rounded[a] = nearest_integer_half_away(separation);
                t[a] = separation - rounded[a];
            }
            int lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
            bool possible = true;
            if (one_image) {
                // Only the rounded image can be close enough: test its length, with a slack for
                // the rounding of the fractional coordinates.
                Vec3 r;
                const double r2 = translated(cell, {0.0, 0.0, 0.0}, -t[0], -t[1], -t[2], r);
                if (!(r2 < filter_radius2)) continue;
            } else {
                for (int a = 0; a < 3; ++a) {
                    if (!(std::fabs(t[a]) <= 1.0)) {
                        possible = false;
                        break;
                    }
                    lo[a] = std::max(ceil_int(t[a] - span[a] - 1e-6), -reach[a]);
                    hi[a] = std::min(floor_int(t[a] + span[a] + 1e-6), reach[a]);
                    if (lo[a] > hi[a]) {
                        possible = false;
                        break;
                    }
                }
            }
            if (!possible) continue;
            // The translations, taken from the minimum image d that the rounding of the
            // separation itself gives (it can differ by one where a fraction is one half).
            Vec3 n_d;
            const Vec3 d = rounded_image(
                work, {oxygens(i, 0) - oxygens(j, 0), oxygens(i, 1) - oxygens(j, 1), oxygens(i, 2) - oxygens(j, 2)},
                n_d);
            for (int a = 0; a < 3; ++a) {
                const double shift = rounded[a] - n_d[a];
                if (!(std::fabs(shift) <= 1.0)) {
                    possible = false;
                    break;
                }
                lo[a] += static_cast<int>(shift);
                hi[a] += static_cast<int>(shift);
            }
            if (!possible) continue;
            Mat3 tensor{};
            bool within = false;
            for (int n1 = lo[0]; n1 <= hi[0]; ++n1)
                for (int n2 = lo[1]; n2 <= hi[1]; ++n2)
                    for (int n3 = lo[2]; n3 <= hi[2]; ++n3) {
                        Vec3 r;
                        const double r2 = translated(cell, d, n1, n2, n3, r);
                        if (r2 < cutoff2) {
                            add_screened_tensor(r, r2, ewald_alpha, tensor);
                            within = true;
                        }
                    }
            if (within) add_symmetrised(pol_correction, ai, tensor, load_alpha(work, j));
        }
        for (std::int32_t b : stencil) is_near[static_cast<std::size_t>(b)] = 0;
    }
}

void long_range_ew(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha, Mat3& pol_correction) {
    const std::int64_t n = work.n_mol;
    const Mat3& inverse = work.cell_inverse;
    const double l_max = *std::max_element(work.cell_lengths.begin(), work.cell_lengths.end());
    const double k_max_real = ewald_alpha * l_max;
    if (!(k_max_real < static_cast<double>(std::numeric_limits<std::int32_t>::max() / 2)))
        rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
    const int k_max = static_cast<int>(k_max_real);
    if (n == 0) return;  // no polarizability to sum, no surface term
    // A wave vector inside the cut-off has |n_d| = |c_d . k| / 2 pi < alpha |c_d|: along a short
    // lattice vector fewer multiples can pass than k_max (one more covers the rounding).
    int n_max[3];
    for (int d = 0; d < 3; ++d)
        n_max[d] = static_cast<int>(std::min<double>(k_max, std::trunc(ewald_alpha * work.cell_lengths[d]) + 1.0));
    const double k2_cut = (two_pi * ewald_alpha) * (two_pi * ewald_alpha);
    const double gamma = 0.25 / (ewald_alpha * ewald_alpha);
    const double p0 = four_pi / work.cell_volume;
    const std::int64_t multiples = 2 * static_cast<std::int64_t>(k_max) + 1;

    // Phase table exp(i m psi_c) of every oxygen, psi = 2 pi (fractional coordinates), for
    // m = -k_max..k_max: element (i, m, c) at (m + k_max) + multiples (i + n c). With it the
    // phase of an oxygen at any wave vector is a product of three entries.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(n) * static_cast<unsigned __int128>(multiples) * 3u * 16u;
    if (bytes > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
        rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
    std::vector<double> phase_re, phase_im;
    rt::allocate(phase_re, n * multiples * 3);
    rt::allocate(phase_im, n * multiples * 3);
    auto slot = [&](std::int64_t i, int m, int c) {
        return static_cast<std::size_t>(static_cast<std::int64_t>(m) + k_max + multiples * (i + n * c));
    };
    for (std::int64_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            const double psi = two_pi * (inverse[c][0] * oxygens(i, 0) + inverse[c][1] * oxygens(i, 1) +
                                         inverse[c][2] * oxygens(i, 2));
            for (int m = 0; m <= k_max; ++m) {
                const double x = m * psi;
                const double cosine = std::cos(x), sine = std::sin(x);
                phase_re[slot(i, m, c)] = cosine;
                phase_im[slot(i, m, c)] = sine;
                // exp(-i x) is the conjugate.
                if (m > 0) {
                    phase_re[slot(i, -m, c)] = cosine;
                    phase_im[slot(i, -m, c)] = -sine;
                }
            }
        }

    std::vector<double> row_re, row_im;  // exp(i (n1 psi_1 + n2 psi_2)) of every oxygen
    rt::allocate(row_re, n);
    rt::allocate(row_im, n);
    std::vector<WaveVector> waves;
    for (int n1 = 0; n1 <= n_max[0]; ++n1) {
        // The triples with negative n1 are the mirror images of those with positive n1.
        const double prefactor = n1 == 0 ? p0 : 2.0 * p0;
        for (int n2 = -n_max[1]; n2 <= n_max[1]; ++n2) {
            waves.clear();
            for (int n3 = -n_max[2]; n3 <= n_max[2]; ++n3) {
                WaveVector q;
                q.index = n3 + k_max;
                for (int c = 0; c < 3; ++c)
                    q.k[c] = two_pi * (inverse[0][c] * n1 + inverse[1][c] * n2 + inverse[2][c] * n3);
                const double k2 = q.k[0] * q.k[0] + q.k[1] * q.k[1] + q.k[2] * q.k[2];
                if (!(machine_epsilon < k2 && k2 < k2_cut)) continue;
                q.weight = prefactor * std::exp(-gamma * k2) / k2;
                waves.push_back(q);
            }
            if (waves.empty()) continue;
            for (std::int64_t i = 0; i < n; ++i) {
                const double re1 = phase_re[slot(i, n1, 0)], im1 = phase_im[slot(i, n1, 0)];
                const double re2 = phase_re[slot(i, n2, 1)], im2 = phase_im[slot(i, n2, 1)];
                row_re[static_cast<std::size_t>(i)] = re1 * re2 - im1 * im2;
                row_im[static_cast<std::size_t>(i)] = re1 * im2 + im1 * re2;
            }
            const double* re3 = &phase_re[slot(0, -k_max, 2)];
            const double* im3 = &phase_im[slot(0, -k_max, 2)];
            std::size_t q = 0;
            for (; q + 4 <= waves.size(); q += 4)
                add_wave_vectors<4>(work, row_re.data(), row_im.data(), re3, im3, multiples, &waves[q], pol_correction);
            for (; q < waves.size(); ++q)
                add_wave_vectors<1>(work, row_re.data(), row_im.data(), re3, im3, multiples, &waves[q], pol_correction);
        }
    }

    // Surface term of a sphere of cells in vacuum: (4 pi / 3 V) S.S with S the summed polarizability.
    Mat3 s{};
    for (std::int64_t i = 0; i < n; ++i)
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) s[p][q] += work.alpha(i, p, q);
    const Mat3 s2 = product(s, s);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pol_correction[a][b] += s2[a][b] * p0 / 3.0;
}

void h2o_dipole(const Mat3& cell, const Mat3& cell_inverse, ConstAtomArray atoms, std::int32_t der_flag, Vec3& dipole,
                AtomArray dipole_derivative, Mat3& polarizability) {
    if (const std::string_view fault = cell_fault(cell, cell_inverse); !fault.empty()) {
        std::string message = "water_dip_pol: ";
        message += fault;
        rt::runtime_error(message);
    }
    const std::int64_t nat = atoms.nat();
    const std::int64_t n_mol = nat / 3;
    if (n_mol > std::numeric_limits<std::int32_t>::max())
        rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");

    H2ODipoleWork work;
    work.n_mol = static_cast<std::int32_t>(n_mol);
    set_cell(work, cell, cell_inverse);
    rt::allocate(work.alpha_mol, 9 * n_mol);
    std::vector<double> sites_store, oxygens_store;
    rt::allocate(sites_store, 3 * nat);
    rt::allocate(oxygens_store, 3 * n_mol);
    AtomArray sites(sites_store.data(), nat);
    AtomArray oxygens(oxygens_store.data(), n_mol);

    // Molecular polarizabilities, turned into the laboratory frame. The internal coordinates use
    // the positions as received: each molecule must arrive whole.
    for (std::int64_t m = 0; m < n_mol; ++m) {
        const Mat3 positions{atoms.row(3 * m), atoms.row(3 * m + 1), atoms.row(3 * m + 2)};
        Mat3 alpha = molecular_polarizability(positions[0], positions[1], positions[2]);
        rotate_alpha(alpha, positions);
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) work.alpha(m, p, q) = alpha[p][q];
    }

    // Charge sites: each hydrogen at its image closest to its own oxygen, then the M site.
    for (std::int64_t k = 0; k < 3 * nat; ++k) sites_store[static_cast<std::size_t>(k)] = atoms.data()[k];
    for (std::int64_t m = 0; m < n_mol; ++m) {
        const Vec3 o = atoms.row(3 * m);
        for (std::int64_t j = 3 * m + 1; j <= 3 * m + 2; ++j) {
            const Vec3 d = closest_image(work, {atoms(j, 0) - o[0], atoms(j, 1) - o[1], atoms(j, 2) - o[2]});
            for (int c = 0; c < 3; ++c) sites(j, c) = o[c] + d[c];
        }
        for (int c = 0; c < 3; ++c)
            sites(3 * m, c) = m_site_hydrogen * (sites(3 * m + 1, c) + sites(3 * m + 2, c)) + m_site_oxygen * o[c];
        for (int c = 0; c < 3; ++c) oxygens(m, c) = o[c];
    }

    const double l_min = *std::min_element(work.cell_lengths.begin(), work.cell_lengths.end());
    const double ewald_cutoff =
        std::min(cutoff_factor_bound, cutoff_factor * std::pow(static_cast<double>(nat), cutoff_exponent)) * l_min;
    const double ewald_alpha = pi / ewald_cutoff;
    Mat3 pol_correction{};
    short_range_ew(work, oxygens, ewald_alpha, ewald_cutoff, pol_correction);
    long_range_ew(work, oxygens, ewald_alpha, pol_correction);

    dipole = {0.0, 0.0, 0.0};
    for (std::int64_t m = 0; m < n_mol; ++m)
        for (int k = 0; k < 3; ++k)
            dipole[static_cast<std::size_t>(k)] +=
                charge_m * sites(3 * m, k) + charge_h * sites(3 * m + 1, k) + charge_h * sites(3 * m + 2, k);

    for (double& v : dipole_derivative.all()) v = 0.0;
    if (der_flag != 0) {
        for (std::int64_t m = 0; m < n_mol; ++m) {
            dipole_derivative(3 * m, 2) = derivative_o;
            dipole_derivative(3 * m + 1, 2) = charge_h - charge_m_per_hydrogen;
            dipole_derivative(3 * m + 2, 2) = charge_h - charge_m_per_hydrogen;
        }
    }

    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) {
            double sum = 0.0;
            for (std::int64_t m = 0; m < n_mol; ++m) sum += work.alpha(m, p, q);
            polarizability[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)] = sum - pol_correction[p][q];
        }
}
