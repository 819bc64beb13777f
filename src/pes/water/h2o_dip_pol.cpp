#include "pes/water/h2o_dip_pol.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string>

#include "pes/geometry/rounding.hpp"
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
constexpr double three_sqrt_pi = 3.0 / std::numbers::inv_sqrtpi;
static_assert(pi == 3.141592653589793 && two_pi == 6.283185307179586 && four_pi == 12.566370614359172);
static_assert(dippol::two_over_sqrt_pi == 1.1283791670955126 && three_sqrt_pi == 5.317361552716548);
constexpr double machine_epsilon = std::numeric_limits<double>::epsilon();

// Slack on the cut-off's span in fractions of the cell, against the rounding of the fractions:
// a translation that could bring an image within the cut-off is never left out.
constexpr double span_slack = 1e-6;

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

// The powers x^0 .. x^4 that the terms take, formed once per coordinate by squaring
// (x^3 = x x^2, x^4 = x^2 x^2); x^0 is 1 also for x = 0.
constexpr int largest_exponent = 4;
std::array<double, largest_exponent + 1> powers_of(double x) {
    const double x2 = x * x;
    return {1.0, x, x2, x * x2, x2 * x2};
}

constexpr bool exponents_within(const int (&exponent)[3]) {
    return std::all_of(std::begin(exponent), std::end(exponent), [](int e) { return 0 <= e && e <= largest_exponent; });
}
static_assert(std::all_of(std::begin(a_diag), std::end(a_diag),
                          [](const DiagonalTerm& t) { return exponents_within(t.exponent); }));
static_assert(std::all_of(std::begin(a_off_diag), std::end(a_off_diag),
                          [](const OffDiagonalTerm& t) { return exponents_within(t.exponent); }));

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

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double length(const Vec3& v) { return std::sqrt(dot(v, v)); }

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

// Component c of an oxygen's fractional coordinates, cell_inverse o.
double fractional_coordinate(const H2ODipoleWork& work, std::int64_t i, int c) {
    return dot(work.cell_inverse[static_cast<std::size_t>(c)], work.oxygens().row(i));
}

// The separation o_i - o_j of two oxygens as received.
Vec3 oxygen_separation(const H2ODipoleWork& work, std::int64_t i, std::int64_t j) {
    const ConstAtomArray o = work.oxygens();
    return {o(i, 0) - o(j, 0), o(i, 1) - o(j, 1), o(i, 2) - o(j, 2)};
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
    const double g = dippol::two_over_sqrt_pi * x * std::exp(-x2);
    const double b = std::erfc(x) + g;
    const double c = 3.0 * b + 2.0 * x2 * g;
    const double rho3 = rho * rho2;
    const double rho5 = rho2 * rho3;
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) tensor[p][q] += (p == q ? b / rho3 : 0.0) - r[p] * r[q] * c / rho5;
}

// The coefficient 4 alpha^3 / (3 sqrt(pi)) of the self term, which takes out of the
// reciprocal-space sum each molecule's interaction with itself.
double self_coefficient(double ewald_alpha) { return ewald_alpha * ewald_alpha * ewald_alpha * 4.0 / three_sqrt_pi; }

// Surface term of a sphere of cells in vacuum: (4 pi / 3 V) S.S with S the summed
// polarizability; p0 = 4 pi / V.
void add_surface_term(const H2ODipoleWork& work, double p0, Mat3& pol_correction) {
    Mat3 s{};
    for (std::int64_t i = 0; i < work.n_mol; ++i)
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) s[p][q] += work.alpha_mol(i, p, q);
    const Mat3 s2 = product(s, s);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pol_correction[a][b] += s2[a][b] * p0 / 3.0;
}

// r = d - (n1 c1 + n2 c2 + n3 c3) and its squared length.
double translated(const Mat3& cell, const Vec3& d, double n1, double n2, double n3, Vec3& r) {
    for (int k = 0; k < 3; ++k) r[k] = d[k] - dot(cell[k], {n1, n2, n3});
    return dot(r, r);
}

// Whether the translation (n1, n2, n3) lies in the half of the lattice whose mirror images make
// up the other half (the zero translation in neither).
bool in_upper_half(int n1, int n2, int n3) { return n1 > 0 || (n1 == 0 && (n2 > 0 || (n2 == 0 && n3 > 0))); }

// The minimum image of nearest_neighbor_distance, and the translation n it took off. It rounds
// cell_inverse d and takes cell n off d (not the geometry's folding of the fractions and
// turning them back through the cell): the dipole's and the sums' bits follow this arithmetic.
Vec3 rounded_image(const H2ODipoleWork& work, const Vec3& d, Vec3& n) {
    for (int a = 0; a < 3; ++a) n[a] = nearest_integer_half_away(dot(work.cell_inverse[a], d));
    Vec3 r;
    for (int k = 0; k < 3; ++k) r[k] = d[k] - dot(work.cell[k], n);
    return r;
}

// The image of d closest to the origin. Rounding in fractional coordinates finds it in
// orthorhombic cells; in a skewed cell a translation of the rounded image can be shorter, and
// every translation that could be is tried (only a strictly shorter one replaces it, so ties keep
// the rounded image). Beyond a reach of 16 cells per axis the rounded image is kept.
Vec3 closest_image(const H2ODipoleWork& work, const Vec3& d) {
    const Vec3 rounded = nearest_neighbor_distance(work, d);
    const double rounded2 = dot(rounded, rounded);
    const double radius = std::sqrt(rounded2);
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const double reach = radius * length(work.cell_inverse[a]);
        if (!(reach < 16.0)) return rounded;
        const double t = dot(work.cell_inverse[a], rounded);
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
// separation within the cut-off.
double image_reach(double span) { return std::ceil(span + 0.5 + span_slack); }

// The real-space cut-off of one evaluation: its span and the translations tried along each axis,
// and its square.
struct CutoffReach {
    Vec3 span;
    int reach[3];
    double cutoff2;
};

CutoffReach cutoff_reach(const H2ODipoleWork& work) {
    CutoffReach cut;
    cut.span = cutoff_span(work, work.ewald_cutoff);
    for (int a = 0; a < 3; ++a) {
        const double r = image_reach(cut.span[a]);
        if (!(r < max_image_reach)) too_many_images();
        cut.reach[a] = static_cast<int>(r);
    }
    cut.cutoff2 = work.ewald_cutoff * work.ewald_cutoff;
    return cut;
}

// When the cut-off sphere spans less than half a cell along every axis (the usual case), a pair
// has at most one image within it, and no molecule meets its own images.
bool one_image_per_pair(const Vec3& span) {
    return span[0] + span_slack < 0.5 && span[1] + span_slack < 0.5 && span[2] + span_slack < 0.5;
}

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
            1, static_cast<std::int64_t>(std::min(64.0, std::floor(bin_reach / (span[a] + span_slack)))));
    while (count[0] * count[1] * count[2] > std::max<std::int64_t>(27, 2 * n))
        --*std::max_element(count.begin(), count.end());
    return count;
}

// -(4 alpha^3 / (3 sqrt(pi))) A_i A_i summed molecule after molecule.
Mat3 self_terms(const H2ODipoleWork& work) {
    const double coefficient = self_coefficient(work.ewald_alpha);
    Mat3 self{};
    for (std::int64_t i = 0; i < work.n_mol; ++i) {
        const Mat3 ai = work.alpha_mol.of(i);
        const Mat3 ai2 = product(ai, ai);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) self[a][b] -= coefficient * ai2[a][b];
    }
    return self;
}

// A molecule's own periodic images closer than the cut-off, over one half of the lattice (the
// other half gives the same tensors). With the cut-off of the model only strongly skewed cells
// have any.
void own_periodic_images(const H2ODipoleWork& work, const CutoffReach& cut, std::vector<Vec3>& images) {
    images.clear();
    int own_reach[3];
    for (int a = 0; a < 3; ++a) own_reach[a] = static_cast<int>(std::floor(cut.span[a] + span_slack));
    const Vec3 zero{};
    for (int n1 = 0; n1 <= own_reach[0]; ++n1)
        for (int n2 = -own_reach[1]; n2 <= own_reach[1]; ++n2)
            for (int n3 = -own_reach[2]; n3 <= own_reach[2]; ++n3) {
                Vec3 r;
                if (in_upper_half(n1, n2, n3) && translated(work.cell, zero, n1, n2, n3, r) < cut.cutoff2)
                    images.push_back(r);
            }
}

// The oxygens' cell list, in fractional coordinates; returns those coordinates.
ConstAtomArray sort_oxygens(const H2ODipoleWork& work, const Vec3& span, EwaldWork& w) {
    const std::int64_t n = work.n_mol;
    size_to(w.fractional, 3 * n);
    AtomArray fractional(w.fractional.data(), n);
    w.grid.reset(bin_counts(span, n), n);
    for (std::int64_t i = 0; i < n; ++i) {
        Vec3 f;
        for (int a = 0; a < 3; ++a) f[a] = fractional(i, a) = fractional_coordinate(work, i, a);
        w.grid.place(i, f);
    }
    w.grid.sort();
    return fractional;
}

// The real-space sum molecule by molecule. The partners of molecule i (the other molecules' images
// within the cut-off, and its own) go to the kernel 8 at a time, which sums
// M = sum_j T(r_ij) A_j over them, entry k of the molecule's list into partial sum k mod 8
// whatever the vector width; the molecule then adds Y + Y^T with Y = A_i M.
class PartnerSums {
public:
    PartnerSums(EwaldWork& w, const MolecularAlphas& alpha, double ewald_alpha)
        : w_(w), alpha_(alpha), ewald_alpha_(ewald_alpha) {
        w_.partner_sums = dippol::PartialSums<9>{};
        if (capacity() < block) grow(block);
    }

    // Makes room for `more` entries of the current molecule.
    void reserve(std::int64_t more) {
        if (count_ + more <= capacity()) return;
        flush();
        if (count_ + more > capacity()) grow(count_ + more);
    }

    // Adds molecule j at separation r.
    void add(std::int64_t j, const Vec3& r) { add(alpha_.of(j), r); }

    dippol::PartnerList list() {
        dippol::PartnerList list;
        list.place = w_.partner_place.data();
        for (std::size_t c = 0; c < 3; ++c) list.r[c] = w_.partner_r[c].data();
        for (std::size_t e = 0; e < 9; ++e) list.alpha[e] = w_.partner_alpha[e].data();
        return list;
    }
    // Takes the `count` entries nearest_images has listed, and their polarizabilities from the
    // molecules in cell-list order.
    void set_count(std::size_t count, std::span<const Mat3> sorted_alpha) {
        const std::int64_t* const place = w_.partner_place.data();
        double* element[9];
        for (std::size_t e = 0; e < 9; ++e) element[e] = w_.partner_alpha[e].data();
        for (std::size_t k = 0; k < count; ++k) {
            const double* const a = sorted_alpha[static_cast<std::size_t>(place[k])][0].data();
#pragma GCC unroll 9
            for (std::size_t e = 0; e < 9; ++e) element[e][k] = a[e];
        }
        count_ = static_cast<std::int64_t>(count);
    }

    // Sums the rest of molecule i's partners (padded with entries of zero polarizability, which
    // add nothing) and adds its Y + Y^T.
    void finish_molecule(std::int64_t i) {
        if (count_ == 0 && !flushed_) return;
        reserve(dippol::partials);
        while (count_ % static_cast<std::int64_t>(dippol::partials) != 0) add(Mat3{}, {1.0, 0.0, 0.0});
        flush();
        Mat3 m;
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) m[p][q] = w_.partner_sums.total(static_cast<std::size_t>(3 * p + q));
        const Mat3 y = product(alpha_.of(i), m);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) pairs_[a][b] += y[a][b] + y[b][a];
        w_.partner_sums = dippol::PartialSums<9>{};
        flushed_ = false;
    }

    // The real-space sum over the pairs, every molecule finished.
    const Mat3& pairs() const { return pairs_; }

private:
    static constexpr std::int64_t block = 2048;

    std::int64_t capacity() const { return static_cast<std::int64_t>(w_.partner_r[0].size()); }

    void add(const Mat3& alpha, const Vec3& r) {
        const auto k = static_cast<std::size_t>(count_++);
        for (int c = 0; c < 3; ++c) w_.partner_r[c][k] = r[c];
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) w_.partner_alpha[static_cast<std::size_t>(3 * p + q)][k] = alpha[p][q];
    }

    // Calls f on each array of the list.
    template <typename F>
    void for_each_array(F f) {
        f(w_.partner_place);
        for (auto& r : w_.partner_r) f(r);
        for (auto& a : w_.partner_alpha) f(a);
    }

    // Hands the whole multiples of 8 to the kernel and keeps the rest at the front.
    void flush() {
        const std::int64_t whole =
            count_ / static_cast<std::int64_t>(dippol::partials) * static_cast<std::int64_t>(dippol::partials);
        if (whole == 0) return;
        dippol::add_screened_tensors(ewald_alpha_, list(), static_cast<std::size_t>(whole), w_.partner_sums);
        flushed_ = true;
        for_each_array([&](auto& v) {
            for (std::int64_t k = whole; k < count_; ++k)
                v[static_cast<std::size_t>(k - whole)] = v[static_cast<std::size_t>(k)];
        });
        count_ -= whole;
    }

    // Enlarges the list, keeping its entries.
    void grow(std::int64_t size) {
        for_each_array([&](auto& v) {
            std::remove_reference_t<decltype(v)> bigger;
            rt::allocate(bigger, size);
            std::copy_n(v.begin(), std::min<std::int64_t>(count_, static_cast<std::int64_t>(v.size())), bigger.begin());
            v.swap(bigger);
        });
    }

    EwaldWork& w_;
    const MolecularAlphas& alpha_;
    double ewald_alpha_;
    std::int64_t count_ = 0;
    bool flushed_ = false;  // whether the current molecule has handed entries to the kernel
    Mat3 pairs_{};
};

// Images of pairs where the cut-off spans less than half the cell along every axis: each pair has
// at most one image within it, the minimum image that rounding the fractional separation gives.
// The molecules are taken in cell-list order, each with the runs of the cell list around its bin
// after its own place (the bins around a bin are those it is around, so each pair comes once).
void add_nearest_images(const H2ODipoleWork& work, ConstAtomArray fractional, double cutoff2, EwaldWork& w,
                        PartnerSums& sums) {
    const std::int64_t n = work.n_mol;
    const ConstAtomArray oxygens = work.oxygens();
    const CellGrid& grid = w.grid;
    // Fractional coordinates and positions in cell-list order, readable 8 entries past the end,
    // and the polarizabilities in that order, molecule by molecule (the nine elements of one
    // molecule together, as they are copied into the partner lists).
    const std::int64_t padded = n + static_cast<std::int64_t>(dippol::partials);
    size_to(w.sorted_fractional, 3 * padded);
    size_to(w.sorted_positions, 3 * padded);
    size_to(w.sorted_alpha, n);
    AtomArray sorted_fractional(w.sorted_fractional.data(), padded);
    AtomArray sorted_positions(w.sorted_positions.data(), padded);
    const auto members = grid.members();
    for (std::int64_t k = 0; k < padded; ++k) {
        const std::int32_t m = k < n ? members[static_cast<std::size_t>(k)] : -1;
        for (int a = 0; a < 3; ++a) {
            sorted_fractional(k, a) = m < 0 ? 0.0 : fractional(m, a);
            sorted_positions(k, a) = m < 0 ? 0.0 : oxygens(m, a);
        }
        if (m >= 0) w.sorted_alpha[static_cast<std::size_t>(k)] = work.alpha_mol.of(m);
    }
    const dippol::ImageSearch search{{sorted_fractional, sorted_positions}, work.cell, cutoff2};

    for (std::int64_t b = 0; b < grid.total(); ++b) {
        if (grid.start(b) == grid.start(b + 1)) continue;
        grid.neighbour_runs(b, bin_reach, w.runs);
        std::int64_t candidates = 0;
        for (const auto& run : w.runs) candidates += run[1] - run[0];
        for (std::int64_t place = grid.start(b); place < grid.start(b + 1); ++place) {
            const std::int32_t i = members[static_cast<std::size_t>(place)];
            sums.reserve(candidates + static_cast<std::int64_t>(dippol::partials));
            const dippol::Seeker seeker{place, fractional.row(i), oxygens.row(i)};
            sums.set_count(dippol::nearest_images(search, seeker, w.runs, sums.list()), w.sorted_alpha);
            sums.finish_molecule(i);
        }
    }
}

// The lattice translations m that can bring o_i - o_j - cell m within the cut-off, taken from the
// minimum image d that rounding the separation gives: along each axis those from lo to hi.
struct Translations {
    Vec3 d;
    int lo[3], hi[3];
};

// The translations of a pair: those within the span of the fractional separation, relative to its
// rounding, then moved to the rounding of the separation itself (they can differ by one where a
// fraction is one half). None for non-finite positions (which never pass the cut-off anyway).
std::optional<Translations> translations_within(const H2ODipoleWork& work, ConstAtomArray fractional, std::int64_t i,
                                                std::int64_t j, const CutoffReach& cut) {
    Translations out;
    Vec3 rounded;
    for (int a = 0; a < 3; ++a) {
        const double separation = fractional(i, a) - fractional(j, a);
        rounded[a] = nearest_integer_half_away(separation);
        const double t = separation - rounded[a];
        if (!(std::fabs(t) <= 1.0)) return std::nullopt;
        out.lo[a] = std::max(ceil_int(t - cut.span[a] - span_slack), -cut.reach[a]);
        out.hi[a] = std::min(floor_int(t + cut.span[a] + span_slack), cut.reach[a]);
        if (out.lo[a] > out.hi[a]) return std::nullopt;
    }
    Vec3 n_d;
    out.d = rounded_image(work, oxygen_separation(work, i, j), n_d);
    for (int a = 0; a < 3; ++a) {
        const double shift = rounded[a] - n_d[a];
        if (!(std::fabs(shift) <= 1.0)) return std::nullopt;
        out.lo[a] += static_cast<int>(shift);
        out.hi[a] += static_cast<int>(shift);
    }
    return out;
}

// Images of pairs in cells where the cut-off reaches further: every translation that can bring a
// pair within it is tried, and a molecule meets its own images.
void add_all_images(const H2ODipoleWork& work, ConstAtomArray fractional, const CutoffReach& cut, EwaldWork& w,
                    PartnerSums& sums) {
    const std::int64_t n = work.n_mol;
    const CellGrid& grid = w.grid;
    size_to(w.is_near, grid.total());
    std::fill(w.is_near.begin(), w.is_near.end(), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        for (const Vec3& r : w.own_images) {
            sums.reserve(1);
            sums.add(i, r);
        }
        grid.neighbours(grid.bin_of(i), bin_reach, w.stencil);
        for (std::int64_t b : w.stencil) w.is_near[static_cast<std::size_t>(b)] = 1;
        for (std::int64_t j = i + 1; j < n; ++j) {
            if (!w.is_near[static_cast<std::size_t>(grid.bin_of(j))]) continue;
            const std::optional<Translations> t = translations_within(work, fractional, i, j, cut);
            if (!t) continue;
            for (int n1 = t->lo[0]; n1 <= t->hi[0]; ++n1)
                for (int n2 = t->lo[1]; n2 <= t->hi[1]; ++n2)
                    for (int n3 = t->lo[2]; n3 <= t->hi[2]; ++n3) {
                        Vec3 r;
                        if (translated(work.cell, t->d, n1, n2, n3, r) < cut.cutoff2) {
                            sums.reserve(1);
                            sums.add(j, r);
                        }
                    }
        }
        for (std::int64_t b : w.stencil) w.is_near[static_cast<std::size_t>(b)] = 0;
        sums.finish_molecule(i);
    }
}

// What the reciprocal-space sum weighs its wave vectors with: the squared cut-off (2 pi alpha)^2,
// the Gaussian factor 1 / (4 alpha^2) and the prefactor 4 pi / V.
struct ReciprocalWeights {
    double k2_cut, gamma, p0;

    explicit ReciprocalWeights(const H2ODipoleWork& work)
        : k2_cut((two_pi * work.ewald_alpha) * (two_pi * work.ewald_alpha)),
          gamma(0.25 / (work.ewald_alpha * work.ewald_alpha)),
          p0(four_pi / work.cell_volume) {}

    // Wave vectors of this squared length take part: not k = 0, nor any at or beyond the cut-off.
    bool inside(double k2) const { return machine_epsilon < k2 && k2 < k2_cut; }
    double weight(double prefactor, double k2) const { return prefactor * std::exp(-gamma * k2) / k2; }
};

// The wave vector 2 pi cell_inverse^T (n1, n2, n3), whose product with a position is the
// position's fractional coordinates times 2 pi (n1, n2, n3).
Vec3 wave_vector(const Mat3& inverse, int n1, int n2, int n3) {
    Vec3 k;
    for (int c = 0; c < 3; ++c) k[c] = two_pi * (inverse[0][c] * n1 + inverse[1][c] * n2 + inverse[2][c] * n3);
    return k;
}

// Phase tables exp(i m psi_c) of every oxygen, psi = 2 pi (fractional coordinates), for
// m = -n_max..n_max along each axis c. With them the phase of an oxygen at any wave vector is a
// product of three entries.
void fill_phase_tables(const H2ODipoleWork& work, const int n_max[3], EwaldWork& w) {
    const auto stride = static_cast<std::int64_t>(work.alpha_mol.padded().stride);
    size_to(w.phase_angles, work.n_mol);
    for (int c = 0; c < 3; ++c) {
        for (std::int64_t i = 0; i < work.n_mol; ++i)
            w.phase_angles[static_cast<std::size_t>(i)] = two_pi * fractional_coordinate(work, i, c);
        w.phases[static_cast<std::size_t>(c)].fill(w.phase_angles, stride, n_max[c]);
    }
}

// The wave vectors of the (n1, n2) row inside the cut-off, from the multiple n3_first of k3 on:
// their multiples n3, weights and factors exp(i n3 psi_3), the pairs n3, -n3 (n3 > 0) first, then
// the others in increasing n3. Returns how many, and the pairs.
struct RowCount {
    std::size_t waves = 0, pairs = 0;
};
RowCount row_wave_vectors(const H2ODipoleWork& work, ReciprocalWeights weights, double prefactor, int n1, int n2,
                          int n3_first, EwaldWork& w) {
    const PhaseTable& third = w.phases[2];
    const int n_max = third.n_max;
    // The squared lengths of the row's wave vectors, n3 = -n_max..n_max, each formed once.
    double* const k2 = w.row_k2.data() + n_max;
    for (int n3 = -n_max; n3 <= n_max; ++n3) {
        const Vec3 k = wave_vector(work.cell_inverse, n1, n2, n3);
        k2[n3] = dot(k, k);
    }
    auto inside = [&](int n3) { return n3 >= n3_first && weights.inside(k2[n3]); };
    RowCount count;
    auto add = [&](int n3) {
        w.wave_n3[count.waves] = n3;
        w.wave_weight[count.waves] = weights.weight(prefactor, k2[n3]);
        w.wave_third[count.waves] = third.multiple(n3);
        ++count.waves;
    };
    for (int n3 = 1; n3 <= n_max; ++n3)
        if (inside(n3) && inside(-n3)) {
            add(n3);
            add(-n3);
            ++count.pairs;
        }
    for (int n3 = -n_max; n3 <= n_max; ++n3)
        if (inside(n3) && !(n3 != 0 && inside(-n3))) add(n3);
    return count;
}

}  // namespace

void PhaseTable::fill(std::span<const double> psi, std::int64_t molecules_stride, int multiples_max) {
    stride = molecules_stride;
    n_max = multiples_max;
    const std::int64_t multiples = 2 * static_cast<std::int64_t>(n_max) + 1;
    if (rt::bytes_overflow(stride, multiples, 2 * sizeof(double))) rt::size_overflow();
    size_to(re, stride * multiples);
    size_to(im, stride * multiples);
    std::fill(re.begin(), re.end(), 1.0);
    std::fill(im.begin(), im.end(), 0.0);
    const std::size_t n = psi.size();
    if (n_max >= 1) {
        double* const re1 = re.data() + slot(0, 1);
        double* const im1 = im.data() + slot(0, 1);
        for (std::size_t i = 0; i < n; ++i) {
            re1[i] = std::cos(psi[i]);
            im1[i] = std::sin(psi[i]);
        }
    }
    for (int m = 2; m <= n_max; ++m) {
        const int h = m / 2;
        const double *const re_a = re.data() + slot(0, h), *const im_a = im.data() + slot(0, h);
        const double *const re_b = re.data() + slot(0, m - h), *const im_b = im.data() + slot(0, m - h);
        double* const re_m = re.data() + slot(0, m);
        double* const im_m = im.data() + slot(0, m);
        for (std::size_t i = 0; i < n; ++i) {
            re_m[i] = re_a[i] * re_b[i] - im_a[i] * im_b[i];
            im_m[i] = re_a[i] * im_b[i] + im_a[i] * re_b[i];
        }
    }
    for (int m = 1; m <= n_max; ++m) {
        std::copy_n(re.data() + slot(0, m), n, re.data() + slot(0, -m));
        const double* const im_m = im.data() + slot(0, m);
        double* const im_minus = im.data() + slot(0, -m);
        for (std::size_t i = 0; i < n; ++i) im_minus[i] = -im_m[i];
    }
}

void MolecularAlphas::resize(std::int64_t n_mol) {
    const auto per_block = static_cast<std::int64_t>(dippol::partials);
    n_mol_ = n_mol;
    stride_ = (n_mol + per_block) / per_block * per_block;
    size_to(values_, 9 * stride_);
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q)
            std::fill_n(values_.begin() + static_cast<std::ptrdiff_t>(slot(n_mol, p, q)), stride_ - n_mol, 0.0);
}

Mat3 MolecularAlphas::of(std::int64_t m) const {
    Mat3 a{};
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) a[p][q] = (*this)(m, p, q);
    return a;
}

void MolecularAlphas::set(std::int64_t m, const Mat3& alpha) {
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) (*this)(m, p, q) = alpha[p][q];
}

void H2ODipoleWork::set_cell(const Mat3& h, const Mat3& h_inverse) {
    cell = h;
    cell_inverse = h_inverse;
    Vec3 c[3];
    for (int j = 0; j < 3; ++j) c[j] = {h[0][j], h[1][j], h[2][j]};
    const Vec3 c12{c[0][1] * c[1][2] - c[0][2] * c[1][1], c[0][2] * c[1][0] - c[0][0] * c[1][2],
                   c[0][0] * c[1][1] - c[0][1] * c[1][0]};
    cell_volume = std::fabs(dot(c12, c[2]));
    for (int j = 0; j < 3; ++j) cell_lengths[static_cast<std::size_t>(j)] = length(c[j]);
}

void H2ODipoleWork::size(std::int32_t n) {
    n_mol = n;
    alpha_mol.resize(n);
    size_to(oxygen_store, 3 * static_cast<std::int64_t>(n));
}

std::string_view cell_fault(const Mat3& cell, const Mat3& cell_inverse) {
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (!std::isfinite(cell[a][b]) || !std::isfinite(cell_inverse[a][b]))
                return "the cell or its inverse holds a number that is not finite";
    H2ODipoleWork work;
    work.set_cell(cell, cell_inverse);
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
    work.set_cell(cell, cell_inverse);
    const double ewald_cutoff = ewald_cutoff_of(nat, work.cell_lengths);
    const std::array<double, 3> n_max = wave_vector_reach(work, pi / ewald_cutoff);
    const Vec3 span = cutoff_span(work, ewald_cutoff);
    EwaldCounts counts;
    counts.wave_vectors = (n_max[0] + 1.0) * (2.0 * n_max[1] + 1.0) * (2.0 * n_max[2] + 1.0);
    counts.images = 1.0;
    for (int a = 0; a < 3; ++a) counts.images *= 2.0 * image_reach(span[a]) + 1.0;
    return counts;
}

Mat3 molecular_polarizability(const Vec3& o, const Vec3& h1, const Vec3& h2) {
    double r1 = 0, r2 = 0;
    const Vec3 u1 = unit_towards_oxygen(o, h1, r1);
    const Vec3 u2 = unit_towards_oxygen(o, h2, r2);
    const double cosine = dot(u1, u2);
    const double d1 = r1 / bohr_per_angstrom - oh_reference;
    const double d2 = r2 / bohr_per_angstrom - oh_reference;
    const double q[3] = {(d1 + d2) / sqrt2, std::acos(cosine) - hoh_reference, (d2 - d1) / sqrt2};
    const std::array<double, largest_exponent + 1> power[3] = {powers_of(q[0]), powers_of(q[1]), powers_of(q[2])};
    auto monomial = [&](const int(&exponent)[3], double coefficient) {
        return coefficient * power[0][static_cast<std::size_t>(exponent[0])] *
               power[1][static_cast<std::size_t>(exponent[1])] * power[2][static_cast<std::size_t>(exponent[2])];
    };

    double p[3] = {0.0, 0.0, 0.0};
    for (const DiagonalTerm& t : a_diag)
        for (int k = 0; k < 3; ++k) p[k] += monomial(t.exponent, t.coefficient[k]);
    double off = 0.0;
    for (const OffDiagonalTerm& t : a_off_diag) off += monomial(t.exponent, t.coefficient);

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

void short_range_ew(const H2ODipoleWork& work, Mat3& pol_correction, EwaldWork& w) {
    for (auto& row : pol_correction) row.fill(0.0);
    if (work.n_mol == 0) return;
    const CutoffReach cut = cutoff_reach(work);
    const Mat3 self = self_terms(work);
    own_periodic_images(work, cut, w.own_images);
    const ConstAtomArray fractional = sort_oxygens(work, cut.span, w);

    PartnerSums sums(w, work.alpha_mol, work.ewald_alpha);
    if (one_image_per_pair(cut.span)) {
        add_nearest_images(work, fractional, cut.cutoff2, w, sums);
    } else {
        add_all_images(work, fractional, cut, w, sums);
    }
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pol_correction[a][b] = self[a][b] + sums.pairs()[a][b];
}

void long_range_ew(const H2ODipoleWork& work, Mat3& pol_correction, EwaldWork& w) {
    const double l_max = *std::max_element(work.cell_lengths.begin(), work.cell_lengths.end());
    if (!(work.ewald_alpha * l_max < static_cast<double>(std::numeric_limits<std::int32_t>::max() / 2)))
        rt::size_overflow();
    if (work.n_mol == 0) return;  // no polarizability to sum, no surface term
    const std::array<double, 3> reach = wave_vector_reach(work, work.ewald_alpha);
    const int n_max[3] = {static_cast<int>(reach[0]), static_cast<int>(reach[1]), static_cast<int>(reach[2])};
    const ReciprocalWeights weights(work);
    const Mat3& inverse = work.cell_inverse;
    const dippol::PaddedAlpha alpha = work.alpha_mol.padded();
    fill_phase_tables(work, n_max, w);

    // The wave vectors of one (n1, n2) row, then the sums over the oxygens.
    const std::int64_t row_length = 2 * static_cast<std::int64_t>(n_max[2]) + 1;
    size_to(w.row_k2, row_length);
    size_to(w.wave_n3, row_length);
    size_to(w.wave_weight, row_length);
    size_to(w.wave_third, row_length);
    size_to(w.wave_v, row_length);
    const dippol::WaveRowArrays arrays{w.wave_third.data(), w.wave_n3.data(), w.wave_v.data()};
    // Summed on in a copy, which the compiler keeps in registers (the partial sums could alias
    // the caller's matrix).
    Mat3 correction = pol_correction;
    // A wave vector -k gives the term of k: the sum takes one of each such pair, twice, those
    // with n1 > 0, or n1 = 0 and n2 > 0, or n1 = n2 = 0 and n3 > 0.
    const double prefactor = 2.0 * weights.p0;
    for (int n1 = 0; n1 <= n_max[0]; ++n1) {
        for (int n2 = n1 == 0 ? 0 : -n_max[1]; n2 <= n_max[1]; ++n2) {
            const int n3_first = n1 == 0 && n2 == 0 ? 1 : -n_max[2];
            const RowCount count = row_wave_vectors(work, weights, prefactor, n1, n2, n3_first, w);
            const std::size_t waves = count.waves;
            if (waves == 0) continue;
            dippol::WaveRow row{w.phases[0].multiple(n1), w.phases[1].multiple(n2), {}, {}, waves, count.pairs};
            for (int c = 0; c < 3; ++c) {
                row.k_row[c] = two_pi * (inverse[0][c] * n1 + inverse[1][c] * n2);
                row.k3[c] = two_pi * inverse[2][c];
            }
            dippol::wave_vector_row(alpha, arrays, row);
            for (std::size_t l = 0; l < waves; ++l) {
                const dippol::PartialSums<6>& v = w.wave_v[l];
                const Vec3 re{v.total(0), v.total(1), v.total(2)}, im{v.total(3), v.total(4), v.total(5)};
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b) correction[a][b] += w.wave_weight[l] * (re[a] * re[b] + im[a] * im[b]);
            }
        }
    }
    pol_correction = correction;

    add_surface_term(work, weights.p0, pol_correction);
}

void short_range_ew_reference(const H2ODipoleWork& work, Mat3& pol_correction) {
    for (auto& row : pol_correction) row.fill(0.0);
    const double coefficient = self_coefficient(work.ewald_alpha);
    // Along each axis, every translation that can bring a minimum image within the cut-off.
    const CutoffReach cut = cutoff_reach(work);
    const int* reach = cut.reach;
    for (std::int64_t i = 0; i < work.n_mol; ++i) {
        const Mat3 ai = work.alpha_mol.of(i);
        const Mat3 ai2 = product(ai, ai);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) pol_correction[a][b] -= coefficient * ai2[a][b];

        // The molecule's own images, over one half of the lattice.
        Mat3 own{};
        for (int n1 = 0; n1 <= reach[0]; ++n1)
            for (int n2 = -reach[1]; n2 <= reach[1]; ++n2)
                for (int n3 = -reach[2]; n3 <= reach[2]; ++n3) {
                    Vec3 r;
                    const double r2 = translated(work.cell, {0.0, 0.0, 0.0}, n1, n2, n3, r);
                    if (in_upper_half(n1, n2, n3) && r2 < cut.cutoff2)
                        add_screened_tensor(r, r2, work.ewald_alpha, own);
                }
        add_symmetrised(pol_correction, ai, own, ai);

        for (std::int64_t j = i + 1; j < work.n_mol; ++j) {
            const Vec3 d = nearest_neighbor_distance(work, oxygen_separation(work, i, j));
            Mat3 pair_tensor{};
            for (int n1 = -reach[0]; n1 <= reach[0]; ++n1)
                for (int n2 = -reach[1]; n2 <= reach[1]; ++n2)
                    for (int n3 = -reach[2]; n3 <= reach[2]; ++n3) {
                        Vec3 r;
                        const double r2 = translated(work.cell, d, n1, n2, n3, r);
                        if (r2 < cut.cutoff2) add_screened_tensor(r, r2, work.ewald_alpha, pair_tensor);
                    }
            add_symmetrised(pol_correction, ai, pair_tensor, work.alpha_mol.of(j));
        }
    }
}

void long_range_ew_reference(const H2ODipoleWork& work, Mat3& pol_correction) {
    using Complex = std::complex<double>;
    const std::int64_t n = work.n_mol;
    const double l_max = *std::max_element(work.cell_lengths.begin(), work.cell_lengths.end());
    const int k_max = static_cast<int>(work.ewald_alpha * l_max);
    const ReciprocalWeights weights(work);

    // exp(i m psi_c) of every oxygen for m = -k_max..k_max, psi = 2 pi (fractional coordinates).
    const std::int64_t multiples = 2 * static_cast<std::int64_t>(k_max) + 1;
    std::vector<Complex> oxygen_phases(static_cast<std::size_t>(n * multiples * 3));
    auto phase = [&](std::int64_t i, int m, int c) -> Complex& {
        return oxygen_phases[static_cast<std::size_t>(i + n * (m + k_max + multiples * c))];
    };
    for (int m = -k_max; m <= k_max; ++m)
        for (int c = 0; c < 3; ++c)
            for (std::int64_t i = 0; i < n; ++i) {
                const double psi = two_pi * fractional_coordinate(work, i, c);
                phase(i, m, c) = Complex(std::cos(m * psi), std::sin(m * psi));
            }

    for (int n1 = 0; n1 <= k_max; ++n1) {
        const double prefactor = n1 == 0 ? weights.p0 : 2.0 * weights.p0;
        for (int n2 = -k_max; n2 <= k_max; ++n2)
            for (int n3 = -k_max; n3 <= k_max; ++n3) {
                const Vec3 k = wave_vector(work.cell_inverse, n1, n2, n3);
                const double k2 = dot(k, k);
                if (!weights.inside(k2)) continue;
                const double weight = weights.weight(prefactor, k2);
                Complex c[3][3] = {};
                for (std::int64_t i = 0; i < n; ++i) {
                    const Complex e = phase(i, n1, 0) * phase(i, n2, 1) * phase(i, n3, 2);
                    for (int a = 0; a < 3; ++a)
                        for (int b = 0; b < 3; ++b) c[a][b] += work.alpha_mol(i, a, b) * e;
                }
                Complex v[3];
                for (int a = 0; a < 3; ++a) v[a] = c[a][0] * k[0] + c[a][1] * k[1] + c[a][2] * k[2];
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b) pol_correction[a][b] += weight * (v[a] * std::conj(v[b])).real();
            }
    }

    add_surface_term(work, weights.p0, pol_correction);
}

namespace {

// Ends the run (status 2) on a cell whose sums are undefined or beyond the work budgets, before
// anything is sized from it.
void refuse_unusable_cell(const Mat3& cell, const Mat3& cell_inverse, std::int64_t nat) {
    if (const std::string_view fault = cell_fault(cell, cell_inverse); !fault.empty())
        rt::runtime_error("water_dip_pol: " + std::string(fault));
    if (nat / 3 > std::numeric_limits<std::int32_t>::max()) rt::size_overflow();
    if (const EwaldCounts counts = ewald_counts(cell, cell_inverse, nat);
        !(counts.wave_vectors <= wave_vector_budget && counts.images <= image_budget))
        rt::runtime_error("water_dip_pol: the Ewald sums of this cell would take " + rt::whole(counts.wave_vectors) +
                          " wave vectors and " + rt::whole(counts.images) +
                          " lattice translations per pair of molecules; at most " + rt::whole(wave_vector_budget) +
                          " and " + rt::whole(image_budget) + " are summed");
}

// d dipole_z / d z of every atom: the M site takes 0.73612 of its oxygen's motion and 0.13194 of
// each hydrogen's.
void add_dipole_derivative(std::int64_t n_mol, AtomArray derivative) {
    for (std::int64_t m = 0; m < n_mol; ++m) {
        derivative(3 * m, 2) += derivative_o;
        derivative(3 * m + 1, 2) += charge_h - charge_m_per_hydrogen;
        derivative(3 * m + 2, 2) += charge_h - charge_m_per_hydrogen;
    }
}

// The molecules' polarizabilities summed, less the dipole-induced-dipole correction.
void add_polarizability(const MolecularAlphas& alpha_mol, const Mat3& pol_correction, Mat3& polarizability) {
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) {
            double& total = polarizability[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)];
            for (std::int64_t m = 0; m < alpha_mol.size(); ++m) total += alpha_mol(m, p, q);
            total -= pol_correction[p][q];
        }
}

}  // namespace

void H2ODipole::compute(Step& s, bool with_derivative) {
    refuse_unusable_cell(s.cell, s.cell_inverse, s.atoms.nat());
    prepare(s.cell, s.cell_inverse, s.atoms);
    Mat3 pol_correction{};
    short_range_ew(work_, pol_correction, ewald_);
    long_range_ew(work_, pol_correction, ewald_);
    ExtraValues& x = s.extra;
    add_site_dipole(s.atoms, x.dipole);
    if (with_derivative) add_dipole_derivative(work_.n_mol, AtomArray(x.dipole_derivative.data(), s.atoms.nat()));
    add_polarizability(work_.alpha_mol, pol_correction, x.polarizability);
}

void H2ODipole::prepare(const Mat3& cell, const Mat3& cell_inverse, ConstAtomArray atoms) {
    const std::int64_t nat = atoms.nat();
    work_.set_cell(cell, cell_inverse);
    work_.size(static_cast<std::int32_t>(nat / 3));
    // Molecular polarizabilities, turned into the laboratory frame. The internal coordinates use
    // the positions as received: each molecule must arrive whole.
    AtomArray oxygens = work_.oxygens();
    for (std::int64_t m = 0; m < work_.n_mol; ++m) {
        const Mat3 positions{atoms.row(3 * m), atoms.row(3 * m + 1), atoms.row(3 * m + 2)};
        Mat3 alpha = molecular_polarizability(positions[0], positions[1], positions[2]);
        rotate_alpha(alpha, positions);
        work_.alpha_mol.set(m, alpha);
        for (int c = 0; c < 3; ++c) oxygens(m, c) = positions[0][static_cast<std::size_t>(c)];
    }
    work_.ewald_cutoff = ewald_cutoff_of(nat, work_.cell_lengths);
    work_.ewald_alpha = pi / work_.ewald_cutoff;
}

// The charge sites: each hydrogen at its image closest to its own oxygen, and the M site between
// them and the raw oxygen position; the M site carries -0.856 e and each hydrogen 0.428 e.
void H2ODipole::add_site_dipole(ConstAtomArray atoms, Vec3& dipole) const {
    for (std::int64_t m = 0; m < work_.n_mol; ++m) {
        const Vec3 o = atoms.row(3 * m);
        Vec3 h[2];
        for (int k = 0; k < 2; ++k) {
            const std::int64_t j = 3 * m + 1 + k;
            const Vec3 d = closest_image(work_, {atoms(j, 0) - o[0], atoms(j, 1) - o[1], atoms(j, 2) - o[2]});
            for (int c = 0; c < 3; ++c) h[k][c] = o[c] + d[c];
        }
        for (int c = 0; c < 3; ++c) {
            const double m_site = m_site_hydrogen * (h[0][c] + h[1][c]) + m_site_oxygen * o[c];
            dipole[c] += charge_m * m_site + charge_h * h[0][c] + charge_h * h[1][c];
        }
    }
}
