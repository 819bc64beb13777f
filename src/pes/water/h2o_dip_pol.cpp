#include "pes/water/h2o_dip_pol.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>

#include "pes/geometry/rounding.hpp"
#include "pes/water/h2o_dip_pol_kernels.hpp"
#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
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
constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr double four_pi = 4.0 * std::numbers::pi;
constexpr double two_over_sqrt_pi = 2.0 * std::numbers::inv_sqrtpi;
constexpr double three_sqrt_pi = 3.0 / std::numbers::inv_sqrtpi;
static_assert(pi == 3.141592653589793 && two_pi == 6.283185307179586 && four_pi == 12.566370614359172);
static_assert(two_over_sqrt_pi == 1.1283791670955126 && three_sqrt_pi == 5.317361552716548);
constexpr double machine_epsilon = std::numeric_limits<double>::epsilon();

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

// Makes v hold n elements, allocating only when it grows; what it holds is the caller's to set.
template <typename T>
void size_to(std::vector<T>& v, std::int64_t n) {
    if (n < 0 || static_cast<std::uint64_t>(n) > v.capacity()) {
        rt::allocate(v, n);
    } else {
        v.resize(static_cast<std::size_t>(n));
    }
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

// Surface term of a sphere of cells in vacuum: (4 pi / 3 V) S.S with S the summed
// polarizability; p0 = 4 pi / V.
void add_surface_term(const H2ODipoleWork& work, double p0, Mat3& pol_correction) {
    Mat3 s{};
    for (std::int64_t i = 0; i < work.n_mol; ++i)
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) s[p][q] += work.alpha(i, p, q);
    const Mat3 s2 = product(s, s);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pol_correction[a][b] += s2[a][b] * p0 / 3.0;
}

// r = d - (n1 c1 + n2 c2 + n3 c3) and its squared length.
double translated(const Mat3& cell, const Vec3& d, double n1, double n2, double n3, Vec3& r) {
    for (int k = 0; k < 3; ++k) r[k] = d[k] - (n1 * cell[k][0] + n2 * cell[k][1] + n3 * cell[k][2]);
    return r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
}

// The minimum image of nearest_neighbor_distance, and the translation n it took off.
Vec3 rounded_image(const H2ODipoleWork& work, const Vec3& d, Vec3& n) {
    for (int a = 0; a < 3; ++a)
        n[a] = nearest_integer_half_away(work.cell_inverse[a][0] * d[0] + work.cell_inverse[a][1] * d[1] +
                                         work.cell_inverse[a][2] * d[2]);
    Vec3 r;
    for (int k = 0; k < 3; ++k)
        r[k] = d[k] - (work.cell[k][0] * n[0] + work.cell[k][1] * n[1] + work.cell[k][2] * n[2]);
    return r;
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

// How far the cut-off sphere reaches along each axis, in fractions of the cell: the cut-off
// divided by the spacing of the lattice planes. In a skewed cell an image within the cut-off can
// lie more than one rounding step away from the nearest fractional image.
Vec3 cutoff_span(const H2ODipoleWork& work, double ewald_cutoff) {
    Vec3 span;
    for (int a = 0; a < 3; ++a) span[a] = ewald_cutoff * length(work.cell_inverse[a]);
    return span;
}

// Translations tried per axis on either side of the minimum image: those that can bring a
// separation within the cut-off (a slack of 1e-6 covers the rounding of the fractions).
double image_reach(double span) { return std::ceil(span + 0.5 + 1e-6); }

double ewald_cutoff_of(std::int64_t nat, const Vec3& cell_lengths) {
    const double l_min = *std::min_element(cell_lengths.begin(), cell_lengths.end());
    return std::min(cutoff_factor_bound, cutoff_factor * std::pow(static_cast<double>(nat), cutoff_exponent)) * l_min;
}

// Largest multiple of each reciprocal lattice vector that can lie within the wave-vector
// cut-off: k_max = alpha L_max truncated, and fewer along a short lattice vector, since a wave
// vector inside the cut-off has |n_d| = |c_d . k| / 2 pi < alpha |c_d| (one more covers the
// rounding).
std::array<double, 3> wave_vector_reach(const H2ODipoleWork& work, double ewald_alpha) {
    const double l_max = *std::max_element(work.cell_lengths.begin(), work.cell_lengths.end());
    const double k_max = std::trunc(ewald_alpha * l_max);
    std::array<double, 3> n_max;
    for (int d = 0; d < 3; ++d) n_max[d] = std::min(k_max, std::trunc(ewald_alpha * work.cell_lengths[d]) + 1.0);
    return n_max;
}

// The number of bins per axis of the oxygens' cell list: at least half the cut-off wide across
// each pair of lattice planes, so that every image within the cut-off lies within two bins along
// each axis; no more than 64 per axis, nor in all many more than there are molecules.
constexpr std::int64_t bin_reach = 2;
CellGrid::Counts bin_counts(const Vec3& span, std::int64_t n) {
    CellGrid::Counts count;
    for (int a = 0; a < 3; ++a)
        count[a] = std::max<std::int64_t>(
            1, static_cast<std::int64_t>(std::min(64.0, std::floor(bin_reach / (span[a] + 1e-6)))));
    while (count[0] * count[1] * count[2] > std::max<std::int64_t>(27, 2 * n))
        --*std::max_element(count.begin(), count.end());
    return count;
}

// The polarizabilities as the vector kernels read them.
dippol::PaddedAlpha pad_alpha(const H2ODipoleWork& work, EwaldWork& w) {
    const std::int64_t n = work.n_mol;
    const auto stride = static_cast<std::int64_t>((n + dippol::partials) / dippol::partials * dippol::partials);
    size_to(w.alpha, 9 * stride);
    for (int ab = 0; ab < 9; ++ab) {
        double* column = w.alpha.data() + stride * ab;
        std::copy_n(work.alpha_mol.data() + n * ab, n, column);
        std::fill(column + n, column + stride, 0.0);
    }
    return {w.alpha.data(), static_cast<std::size_t>(stride)};
}

// The real-space image list, handed to the kernel 8 entries at a time: entry k adds to partial
// sum k mod 8 of each element, whatever the vector width.
class ImageSums {
public:
    ImageSums(EwaldWork& w, dippol::PaddedAlpha alpha, double ewald_alpha)
        : w_(w), alpha_(alpha), ewald_alpha_(ewald_alpha) {
        size_to(w_.partial, 6 * dippol::partials);
        std::fill(w_.partial.begin(), w_.partial.end(), 0.0);
        if (capacity() < block) grow(block);
    }

    // Makes room for `more` entries.
    void reserve(std::int64_t more) {
        if (count_ + more <= capacity()) return;
        flush();
        if (count_ + more > capacity()) grow(count_ + more);
    }

    void add(std::int64_t i, std::int64_t j, const Vec3& r) {
        const auto k = static_cast<std::size_t>(count_++);
        w_.image_i[k] = i;
        w_.image_j[k] = j;
        w_.image_r0[k] = r[0];
        w_.image_r1[k] = r[1];
        w_.image_r2[k] = r[2];
    }

    dippol::ImageList list() {
        return {w_.image_i.data(), w_.image_j.data(), w_.image_r0.data(), w_.image_r1.data(), w_.image_r2.data()};
    }
    std::size_t count() const { return static_cast<std::size_t>(count_); }
    void set_count(std::size_t count) { count_ = static_cast<std::int64_t>(count); }

    // Sums the rest (padded with entries of the zero molecule, which add nothing) and returns the
    // six sums of (0,0), (1,1), (2,2), (0,1), (0,2), (1,2), each reduced in increasing order.
    std::array<double, 6> finish() {
        reserve(dippol::partials);
        const auto zero_molecule = static_cast<std::int64_t>(alpha_.stride - 1);
        while (count_ % static_cast<std::int64_t>(dippol::partials) != 0)
            add(zero_molecule, zero_molecule, {1.0, 0.0, 0.0});
        flush();
        std::array<double, 6> sums;
        for (std::size_t e = 0; e < 6; ++e) {
            const double* p = w_.partial.data() + dippol::partials * e;
            double sum = p[0];
            for (std::size_t k = 1; k < dippol::partials; ++k) sum += p[k];
            sums[e] = sum;
        }
        return sums;
    }

private:
    static constexpr std::int64_t block = 2048;

    std::int64_t capacity() const { return static_cast<std::int64_t>(w_.image_i.size()); }

    // Hands the whole multiples of 8 to the kernel and keeps the rest at the front.
    void flush() {
        const std::int64_t whole =
            count_ / static_cast<std::int64_t>(dippol::partials) * static_cast<std::int64_t>(dippol::partials);
        dippol::add_screened_pairs(list(), static_cast<std::size_t>(whole), alpha_, ewald_alpha_, w_.partial.data());
        for (std::int64_t k = whole; k < count_; ++k) {
            const auto from = static_cast<std::size_t>(k), to = static_cast<std::size_t>(k - whole);
            w_.image_i[to] = w_.image_i[from];
            w_.image_j[to] = w_.image_j[from];
            w_.image_r0[to] = w_.image_r0[from];
            w_.image_r1[to] = w_.image_r1[from];
            w_.image_r2[to] = w_.image_r2[from];
        }
        count_ -= whole;
    }

    // Enlarges the list, keeping its entries.
    void grow(std::int64_t size) {
        auto keep = [&](auto& v) {
            std::remove_reference_t<decltype(v)> bigger;
            rt::allocate(bigger, size);
            std::copy_n(v.begin(), std::min<std::int64_t>(count_, static_cast<std::int64_t>(v.size())), bigger.begin());
            v.swap(bigger);
        };
        keep(w_.image_i);
        keep(w_.image_j);
        keep(w_.image_r0);
        keep(w_.image_r1);
        keep(w_.image_r2);
    }

    EwaldWork& w_;
    dippol::PaddedAlpha alpha_;
    double ewald_alpha_;
    std::int64_t count_ = 0;
};

// Images of pairs where the cut-off spans less than half the cell along every axis: each pair has
// at most one image within it, the minimum image that rounding the fractional separation gives.
// The molecules are taken in cell-list order, each with the runs of the cell list around its bin
// after its own place (the bins around a bin are those it is around, so each pair comes once).
void add_nearest_images(const H2ODipoleWork& work, ConstAtomArray oxygens, ConstAtomArray fractional, double cutoff2,
                        EwaldWork& w, ImageSums& sums) {
    const std::int64_t n = work.n_mol;
    const CellGrid& grid = w.grid;
    // Fractional coordinates and positions in cell-list order, readable 8 entries past the end.
    const std::int64_t padded = n + static_cast<std::int64_t>(dippol::partials);
    size_to(w.sorted, 6 * padded);
    size_to(w.sorted_index, padded);
    const auto members = grid.members();
    for (std::int64_t k = 0; k < padded; ++k) {
        const std::int32_t m = k < n ? members[static_cast<std::size_t>(k)] : -1;
        for (int a = 0; a < 3; ++a) {
            w.sorted[static_cast<std::size_t>(a * padded + k)] = m < 0 ? 0.0 : fractional(m, a);
            w.sorted[static_cast<std::size_t>((3 + a) * padded + k)] = m < 0 ? 0.0 : oxygens(m, a);
        }
        w.sorted_index[static_cast<std::size_t>(k)] = m;
    }
    const double* s = w.sorted.data();
    const dippol::SortedOxygens sorted{
        s, s + padded, s + 2 * padded, s + 3 * padded, s + 4 * padded, s + 5 * padded, w.sorted_index.data()};
    double cell[9];
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) cell[3 * p + q] = work.cell[p][q];

    for (std::int64_t b = 0; b < grid.total(); ++b) {
        if (grid.start(b) == grid.start(b + 1)) continue;
        grid.neighbour_runs(b, bin_reach, w.runs);
        std::int64_t candidates = 0;
        for (const auto& run : w.runs) candidates += run[1] - run[0];
        for (std::int64_t place = grid.start(b); place < grid.start(b + 1); ++place) {
            const std::int32_t i = members[static_cast<std::size_t>(place)];
            sums.reserve(candidates);
            const double f[3] = {fractional(i, 0), fractional(i, 1), fractional(i, 2)};
            const double o[3] = {oxygens(i, 0), oxygens(i, 1), oxygens(i, 2)};
            sums.set_count(dippol::nearest_images(i, place, f, o, sorted, w.runs.data(), w.runs.size(), cell, cutoff2,
                                                  sums.list(), sums.count()));
        }
    }
}

// Images of pairs in cells where the cut-off reaches further: every translation that can bring a
// pair within it is tried, and a molecule meets its own images.
void add_all_images(const H2ODipoleWork& work, ConstAtomArray oxygens, ConstAtomArray fractional, const Vec3& span,
                    const int reach[3], double cutoff2, EwaldWork& w, ImageSums& sums) {
    const std::int64_t n = work.n_mol;
    const CellGrid& grid = w.grid;
    size_to(w.is_near, grid.total());
    std::fill(w.is_near.begin(), w.is_near.end(), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        for (const Vec3& r : w.own_images) {
            sums.reserve(1);
            sums.add(i, i, r);
        }
        grid.neighbours(grid.bin_of(i), bin_reach, w.stencil);
        for (std::int64_t b : w.stencil) w.is_near[static_cast<std::size_t>(b)] = 1;
        for (std::int64_t j = i + 1; j < n; ++j) {
            if (!w.is_near[static_cast<std::size_t>(grid.bin_of(j))]) continue;
            // Lattice translations m that can bring o_i - o_j - cell m within the cut-off: those
            // within span of the fractional separation, in ascending order, relative to its
            // rounding. Non-finite positions have none (and never pass the cut-off anyway).
            Vec3 rounded, t;
            for (int a = 0; a < 3; ++a) {
                const double separation = fractional(i, a) - fractional(j, a);
                rounded[a] = nearest_integer_half_away(separation);
                t[a] = separation - rounded[a];
            }
            int lo[3], hi[3];
            bool possible = true;
            for (int a = 0; a < 3 && possible; ++a) {
                possible = std::fabs(t[a]) <= 1.0;
                if (!possible) break;
                lo[a] = std::max(ceil_int(t[a] - span[a] - 1e-6), -reach[a]);
                hi[a] = std::min(floor_int(t[a] + span[a] + 1e-6), reach[a]);
                possible = lo[a] <= hi[a];
            }
            if (!possible) continue;
            // The translations, taken from the minimum image d that the rounding of the
            // separation itself gives (it can differ by one where a fraction is one half).
            Vec3 n_d;
            const Vec3 d = rounded_image(
                work, {oxygens(i, 0) - oxygens(j, 0), oxygens(i, 1) - oxygens(j, 1), oxygens(i, 2) - oxygens(j, 2)},
                n_d);
            for (int a = 0; a < 3 && possible; ++a) {
                const double shift = rounded[a] - n_d[a];
                possible = std::fabs(shift) <= 1.0;
                if (!possible) break;
                lo[a] += static_cast<int>(shift);
                hi[a] += static_cast<int>(shift);
            }
            if (!possible) continue;
            for (int n1 = lo[0]; n1 <= hi[0]; ++n1)
                for (int n2 = lo[1]; n2 <= hi[1]; ++n2)
                    for (int n3 = lo[2]; n3 <= hi[2]; ++n3) {
                        Vec3 r;
                        if (translated(work.cell, d, n1, n2, n3, r) < cutoff2) {
                            sums.reserve(1);
                            sums.add(i, j, r);
                        }
                    }
        }
        for (std::int64_t b : w.stencil) w.is_near[static_cast<std::size_t>(b)] = 0;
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
    if (!std::isfinite(work.cell_volume)) return "the cell's volume is too large to be represented";
    if (!(work.cell_volume > 0.0)) return "the cell has zero volume";
    const Mat3 unit = product(cell, cell_inverse);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (!(std::fabs(unit[a][b] - (a == b ? 1.0 : 0.0)) <= 1e-6))
                return "the inverse sent with the cell does not invert it";
    return {};
}

EwaldCounts ewald_counts(const Mat3& cell, const Mat3& cell_inverse, std::int64_t nat) {
    H2ODipoleWork work;
    set_cell(work, cell, cell_inverse);
    const double ewald_cutoff = ewald_cutoff_of(nat, work.cell_lengths);
    const std::array<double, 3> n_max = wave_vector_reach(work, pi / ewald_cutoff);
    const Vec3 span = cutoff_span(work, ewald_cutoff);
    EwaldCounts counts;
    counts.wave_vectors = (n_max[0] + 1.0) * (2.0 * n_max[1] + 1.0) * (2.0 * n_max[2] + 1.0);
    counts.images = 1.0;
    for (int a = 0; a < 3; ++a) counts.images *= 2.0 * image_reach(span[a]) + 1.0;
    return counts;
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
                    Mat3& pol_correction, EwaldWork& w) {
    for (auto& row : pol_correction) row.fill(0.0);
    const std::int64_t n = work.n_mol;
    if (n == 0) return;
    const double self_coefficient = ewald_alpha * ewald_alpha * ewald_alpha * 4.0 / three_sqrt_pi;
    const double cutoff2 = ewald_cutoff * ewald_cutoff;
    const Vec3 span = cutoff_span(work, ewald_cutoff);
    int reach[3];
    for (int a = 0; a < 3; ++a) {
        const double r = image_reach(span[a]);
        if (!(r < max_image_reach)) too_many_images();
        reach[a] = static_cast<int>(r);
    }

    // Self terms, molecule after molecule.
    Mat3 self{};
    for (std::int64_t i = 0; i < n; ++i) {
        const Mat3 ai = load_alpha(work, i);
        const Mat3 ai2 = product(ai, ai);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) self[a][b] -= self_coefficient * ai2[a][b];
    }

    // A molecule's own periodic images closer than the cut-off, over one half of the lattice
    // (the other half gives the same tensors). With the cut-off of the model only strongly
    // skewed cells have any.
    w.own_images.clear();
    {
        int own_reach[3];
        for (int a = 0; a < 3; ++a) own_reach[a] = static_cast<int>(std::floor(span[a] + 1e-6));
        const Vec3 zero{};
        for (int n1 = 0; n1 <= own_reach[0]; ++n1)
            for (int n2 = -own_reach[1]; n2 <= own_reach[1]; ++n2)
                for (int n3 = -own_reach[2]; n3 <= own_reach[2]; ++n3) {
                    const bool upper_half = n1 > 0 || (n1 == 0 && (n2 > 0 || (n2 == 0 && n3 > 0)));
                    Vec3 r;
                    if (upper_half && translated(work.cell, zero, n1, n2, n3, r) < cutoff2) w.own_images.push_back(r);
                }
    }

    // The oxygens' cell list, in fractional coordinates.
    size_to(w.fractional, 3 * n);
    AtomArray fractional(w.fractional.data(), n);
    const Mat3& inverse = work.cell_inverse;
    w.grid.reset(bin_counts(span, n), n);
    for (std::int64_t i = 0; i < n; ++i) {
        Vec3 f;
        for (int a = 0; a < 3; ++a)
            f[a] = fractional(i, a) =
                inverse[a][0] * oxygens(i, 0) + inverse[a][1] * oxygens(i, 1) + inverse[a][2] * oxygens(i, 2);
        w.grid.place(i, f);
    }
    w.grid.sort();

    ImageSums sums(w, pad_alpha(work, w), ewald_alpha);
    // When the cut-off sphere spans less than half a cell along every axis (the usual case), a
    // pair has at most one image within it.
    const bool one_image = span[0] + 1e-6 < 0.5 && span[1] + 1e-6 < 0.5 && span[2] + 1e-6 < 0.5;
    if (one_image) {  // then no molecule meets its own images either
        add_nearest_images(work, oxygens, fractional, cutoff2, w, sums);
    } else {
        add_all_images(work, oxygens, fractional, span, reach, cutoff2, w, sums);
    }
    const std::array<double, 6> pairs = sums.finish();
    const int element[3][3] = {{0, 3, 4}, {3, 1, 5}, {4, 5, 2}};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pol_correction[a][b] = self[a][b] + pairs[static_cast<std::size_t>(element[a][b])];
}

void long_range_ew(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha, Mat3& pol_correction,
                   EwaldWork& w) {
    const std::int64_t n = work.n_mol;
    const Mat3& inverse = work.cell_inverse;
    const double l_max = *std::max_element(work.cell_lengths.begin(), work.cell_lengths.end());
    if (!(ewald_alpha * l_max < static_cast<double>(std::numeric_limits<std::int32_t>::max() / 2)))
        rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
    if (n == 0) return;  // no polarizability to sum, no surface term
    const std::array<double, 3> reach = wave_vector_reach(work, ewald_alpha);
    const int n_max[3] = {static_cast<int>(reach[0]), static_cast<int>(reach[1]), static_cast<int>(reach[2])};
    const double k2_cut = (two_pi * ewald_alpha) * (two_pi * ewald_alpha);
    const double gamma = 0.25 / (ewald_alpha * ewald_alpha);
    const double p0 = four_pi / work.cell_volume;
    const dippol::PaddedAlpha alpha = pad_alpha(work, w);
    const auto stride = static_cast<std::int64_t>(alpha.stride);

    // Phase tables exp(i m psi_c) of every oxygen, psi = 2 pi (fractional coordinates), for
    // m = -n_max..n_max along each axis c: element (i, m) at i + stride (m + n_max). With them the
    // phase of an oxygen at any wave vector is a product of three entries. The padding molecules
    // take phase 1.
    for (int c = 0; c < 3; ++c) {
        const std::int64_t multiples = 2 * static_cast<std::int64_t>(n_max[c]) + 1;
        if (rt::bytes_overflow(stride, multiples, 2 * sizeof(double)))
            rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
        size_to(w.phase_re[c], stride * multiples);
        size_to(w.phase_im[c], stride * multiples);
        std::fill(w.phase_re[c].begin(), w.phase_re[c].end(), 1.0);
        std::fill(w.phase_im[c].begin(), w.phase_im[c].end(), 0.0);
        auto slot = [&](std::int64_t i, int m) { return static_cast<std::size_t>(i + stride * (m + n_max[c])); };
        for (std::int64_t i = 0; i < n; ++i) {
            const double psi = two_pi * (inverse[c][0] * oxygens(i, 0) + inverse[c][1] * oxygens(i, 1) +
                                         inverse[c][2] * oxygens(i, 2));
            for (int m = 0; m <= n_max[c]; ++m) {
                const double x = m * psi;
                const double cosine = std::cos(x), sine = std::sin(x);
                w.phase_re[c][slot(i, m)] = cosine;
                w.phase_im[c][slot(i, m)] = sine;
                // exp(-i x) is the conjugate.
                w.phase_re[c][slot(i, -m)] = cosine;
                w.phase_im[c][slot(i, -m)] = m > 0 ? -sine : sine;
            }
        }
    }

    // The wave vectors of one (n1, n2) row: their components, weights and columns of the third
    // table, then the sums over the oxygens.
    const std::int64_t row_length = 2 * static_cast<std::int64_t>(n_max[2]) + 1;
    size_to(w.wave_n3, row_length);
    size_to(w.wave_weight, row_length);
    size_to(w.wave_offset, row_length);
    size_to(w.wave_v, 6 * row_length);
    size_to(w.wave_scratch, 6 * static_cast<std::int64_t>(dippol::partials) * row_length);
    const dippol::Phases third{w.phase_re[2].data(), w.phase_im[2].data()};
    for (int n1 = 0; n1 <= n_max[0]; ++n1) {
        // The triples with negative n1 are the mirror images of those with positive n1.
        const double prefactor = n1 == 0 ? p0 : 2.0 * p0;
        const auto column1 = static_cast<std::size_t>(stride * (n1 + n_max[0]));
        const dippol::Phases first{w.phase_re[0].data() + column1, w.phase_im[0].data() + column1};
        for (int n2 = -n_max[1]; n2 <= n_max[1]; ++n2) {
            std::size_t waves = 0;
            for (int n3 = -n_max[2]; n3 <= n_max[2]; ++n3) {
                double k[3];
                for (int c = 0; c < 3; ++c)
                    k[c] = two_pi * (inverse[0][c] * n1 + inverse[1][c] * n2 + inverse[2][c] * n3);
                const double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
                if (!(machine_epsilon < k2 && k2 < k2_cut)) continue;
                w.wave_n3[waves] = n3;
                w.wave_weight[waves] = prefactor * std::exp(-gamma * k2) / k2;
                w.wave_offset[waves] = stride * (n3 + n_max[2]);
                ++waves;
            }
            if (waves == 0) continue;
            const auto column2 = static_cast<std::size_t>(stride * (n2 + n_max[1]));
            const dippol::Phases second{w.phase_re[1].data() + column2, w.phase_im[1].data() + column2};
            double k_row[3], k3[3];
            for (int c = 0; c < 3; ++c) {
                k_row[c] = two_pi * (inverse[0][c] * n1 + inverse[1][c] * n2);
                k3[c] = two_pi * inverse[2][c];
            }
            dippol::wave_vector_row(alpha, first, second, third, w.wave_offset.data(), k_row, k3, w.wave_n3.data(),
                                    waves, w.wave_scratch.data(), w.wave_v.data());
            for (std::size_t l = 0; l < waves; ++l) {
                const double* v = w.wave_v.data() + 6 * l;
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b)
                        pol_correction[a][b] += w.wave_weight[l] * (v[a] * v[b] + v[3 + a] * v[3 + b]);
            }
        }
    }

    add_surface_term(work, p0, pol_correction);
}

void short_range_ew_reference(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha,
                              double ewald_cutoff, Mat3& pol_correction) {
    for (auto& row : pol_correction) row.fill(0.0);
    const std::int64_t n = work.n_mol;
    const double self_coefficient = ewald_alpha * ewald_alpha * ewald_alpha * 4.0 / three_sqrt_pi;
    const double cutoff2 = ewald_cutoff * ewald_cutoff;
    // Along each axis, every translation that can bring a minimum image within the cut-off.
    const Vec3 span = cutoff_span(work, ewald_cutoff);
    int reach[3];
    for (int a = 0; a < 3; ++a) reach[a] = static_cast<int>(image_reach(span[a]));
    for (std::int64_t i = 0; i < n; ++i) {
        const Mat3 ai = load_alpha(work, i);
        const Mat3 ai2 = product(ai, ai);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) pol_correction[a][b] -= self_coefficient * ai2[a][b];

        // The molecule's own images, over one half of the lattice.
        Mat3 own{};
        for (int n1 = 0; n1 <= reach[0]; ++n1)
            for (int n2 = -reach[1]; n2 <= reach[1]; ++n2)
                for (int n3 = -reach[2]; n3 <= reach[2]; ++n3) {
                    const bool upper_half = n1 > 0 || (n1 == 0 && (n2 > 0 || (n2 == 0 && n3 > 0)));
                    Vec3 r;
                    const double r2 = translated(work.cell, {0.0, 0.0, 0.0}, n1, n2, n3, r);
                    if (upper_half && r2 < cutoff2) add_screened_tensor(r, r2, ewald_alpha, own);
                }
        add_symmetrised(pol_correction, ai, own, ai);

        for (std::int64_t j = i + 1; j < n; ++j) {
            const Vec3 d = nearest_neighbor_distance(
                work, {oxygens(i, 0) - oxygens(j, 0), oxygens(i, 1) - oxygens(j, 1), oxygens(i, 2) - oxygens(j, 2)});
            Mat3 pair_tensor{};
            for (int n1 = -reach[0]; n1 <= reach[0]; ++n1)
                for (int n2 = -reach[1]; n2 <= reach[1]; ++n2)
                    for (int n3 = -reach[2]; n3 <= reach[2]; ++n3) {
                        Vec3 r;
                        const double r2 = translated(work.cell, d, n1, n2, n3, r);
                        if (r2 < cutoff2) add_screened_tensor(r, r2, ewald_alpha, pair_tensor);
                    }
            add_symmetrised(pol_correction, ai, pair_tensor, load_alpha(work, j));
        }
    }
}

void long_range_ew_reference(const H2ODipoleWork& work, ConstAtomArray oxygens, double ewald_alpha,
                             Mat3& pol_correction) {
    using Complex = std::complex<double>;
    const std::int64_t n = work.n_mol;
    const Mat3& inverse = work.cell_inverse;
    const double l_max = *std::max_element(work.cell_lengths.begin(), work.cell_lengths.end());
    const int k_max = static_cast<int>(ewald_alpha * l_max);
    const double k2_cut = (two_pi * ewald_alpha) * (two_pi * ewald_alpha);
    const double gamma = 0.25 / (ewald_alpha * ewald_alpha);
    const double p0 = four_pi / work.cell_volume;

    // exp(i m psi_c) of every oxygen for m = -k_max..k_max, psi = 2 pi (fractional coordinates).
    const std::int64_t multiples = 2 * static_cast<std::int64_t>(k_max) + 1;
    std::vector<Complex> oxygen_phases(static_cast<std::size_t>(n * multiples * 3));
    auto phase = [&](std::int64_t i, int m, int c) -> Complex& {
        return oxygen_phases[static_cast<std::size_t>(i + n * (m + k_max + multiples * c))];
    };
    for (int m = -k_max; m <= k_max; ++m)
        for (int c = 0; c < 3; ++c)
            for (std::int64_t i = 0; i < n; ++i) {
                const double psi = two_pi * (inverse[c][0] * oxygens(i, 0) + inverse[c][1] * oxygens(i, 1) +
                                             inverse[c][2] * oxygens(i, 2));
                phase(i, m, c) = Complex(std::cos(m * psi), std::sin(m * psi));
            }

    for (int n1 = 0; n1 <= k_max; ++n1) {
        const double prefactor = n1 == 0 ? p0 : 2.0 * p0;
        for (int n2 = -k_max; n2 <= k_max; ++n2)
            for (int n3 = -k_max; n3 <= k_max; ++n3) {
                double k[3];
                for (int c = 0; c < 3; ++c)
                    k[c] = two_pi * (inverse[0][c] * n1 + inverse[1][c] * n2 + inverse[2][c] * n3);
                const double k2 = k[0] * k[0] + k[1] * k[1] + k[2] * k[2];
                if (!(machine_epsilon < k2 && k2 < k2_cut)) continue;
                const double weight = prefactor * std::exp(-gamma * k2) / k2;
                Complex c[3][3] = {};
                for (std::int64_t i = 0; i < n; ++i) {
                    const Complex e = phase(i, n1, 0) * phase(i, n2, 1) * phase(i, n3, 2);
                    for (int a = 0; a < 3; ++a)
                        for (int b = 0; b < 3; ++b) c[a][b] += work.alpha(i, a, b) * e;
                }
                Complex v[3];
                for (int a = 0; a < 3; ++a) v[a] = c[a][0] * k[0] + c[a][1] * k[1] + c[a][2] * k[2];
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b) pol_correction[a][b] += weight * (v[a] * std::conj(v[b])).real();
            }
    }

    add_surface_term(work, p0, pol_correction);
}

void H2ODipole::compute(const Mat3& cell, const Mat3& cell_inverse, ConstAtomArray atoms, std::int32_t der_flag,
                        Vec3& dipole, AtomArray dipole_derivative, Mat3& polarizability) {
    if (const std::string_view fault = cell_fault(cell, cell_inverse); !fault.empty()) {
        std::string message = "water_dip_pol: ";
        message += fault;
        rt::runtime_error(message);
    }
    const std::int64_t nat = atoms.nat();
    const std::int64_t n_mol = nat / 3;
    if (n_mol > std::numeric_limits<std::int32_t>::max())
        rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
    if (const EwaldCounts counts = ewald_counts(cell, cell_inverse, nat);
        !(counts.wave_vectors <= wave_vector_budget && counts.images <= image_budget))
        rt::runtime_error("water_dip_pol: the Ewald sums of this cell would take " + rt::whole(counts.wave_vectors) +
                          " wave vectors and " + rt::whole(counts.images) +
                          " lattice translations per pair of molecules; at most " + rt::whole(wave_vector_budget) +
                          " and " + rt::whole(image_budget) + " are summed");

    H2ODipoleWork& work = work_;
    work.n_mol = static_cast<std::int32_t>(n_mol);
    set_cell(work, cell, cell_inverse);
    size_to(work.alpha_mol, 9 * n_mol);
    size_to(sites_, 3 * nat);
    size_to(oxygens_, 3 * n_mol);
    AtomArray sites(sites_.data(), nat);
    AtomArray oxygens(oxygens_.data(), n_mol);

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
    std::copy_n(atoms.data(), 3 * nat, sites_.begin());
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

    const double ewald_cutoff = ewald_cutoff_of(nat, work.cell_lengths);
    const double ewald_alpha = pi / ewald_cutoff;
    Mat3 pol_correction{};
    short_range_ew(work, oxygens, ewald_alpha, ewald_cutoff, pol_correction, ewald_);
    long_range_ew(work, oxygens, ewald_alpha, pol_correction, ewald_);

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

void h2o_dipole(const Mat3& cell, const Mat3& cell_inverse, ConstAtomArray atoms, std::int32_t der_flag, Vec3& dipole,
                AtomArray dipole_derivative, Mat3& polarizability) {
    H2ODipole model;
    model.compute(cell, cell_inverse, atoms, der_flag, dipole, dipole_derivative, polarizability);
}
