// The reciprocal-space part of the q-TIP4P/F Ewald sum: the structure factor of every wave
// vector inside the cut-off sphere from the phase tables, row by row of wave vectors, with its
// energy, W and gradient. Compiled once per Highway target (this file includes itself through
// foreach_target.h).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "pes/water/water_kernels.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pes/water/reciprocal_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "pes/water/water_kernels-inl.h"

HWY_BEFORE_NAMESPACE();
namespace water_kernels {
namespace HWY_NAMESPACE {
namespace {

constexpr double quarter = 0.25;  // 1/(4 alpha^2) = 0.25/alpha^2

// The eight sums over the sites of the products of the x-y phase products (cc, cs, sc, ss:
// cosine or sine of x, then of y) with the cosine and sine of the z phase, in the order ccc,
// ccs, csc, css, scc, scs, ssc, sss, for kColumns z columns at once (sharing the loads of the
// x-y products). The passes of Partial8 go over the sites a chunk at a time, so that the second
// pass finds the chunk in the first-level cache.
template <std::size_t kColumns>
void phase_sums(const double* const xy[4], const double* const zc[kColumns], const double* const zs[kColumns],
                std::int64_t stride, double* const out[kColumns]) {
    const D d;
    constexpr std::int64_t chunk = 256;  // sites: 12 to 16 KiB of the tables
    Partial8 with_cos[kColumns][4], with_sin[kColumns][4];
    for (std::int64_t first = 0; first < stride; first += chunk) {
        const std::int64_t last = first + chunk < stride ? first + chunk : stride;
        HWY_UNROLL(1)
        for (std::size_t part = 0; part < P; ++part) {
            V c_sum[kColumns][4], s_sum[kColumns][4];
            HWY_UNROLL(8)
            for (std::size_t z = 0; z < kColumns; ++z) {
                HWY_UNROLL(8)
                for (std::size_t a = 0; a < 4; ++a) {
                    c_sum[z][a] = with_cos[z][a].v[part];
                    s_sum[z][a] = with_sin[z][a].v[part];
                }
            }
            for (std::int64_t i = first; i < last; i += 8) {
                HWY_UNROLL(2)
                for (std::size_t m = 0; m < 8 / kStep; ++m) {
                    const std::int64_t e = i + static_cast<std::int64_t>(part * N + m * kStep);
                    V v[4];
                    HWY_UNROLL(8)
                    for (std::size_t a = 0; a < 4; ++a) v[a] = hn::LoadU(d, xy[a] + e);
                    HWY_UNROLL(8)
                    for (std::size_t z = 0; z < kColumns; ++z) {
                        const V c = hn::LoadU(d, zc[z] + e), s = hn::LoadU(d, zs[z] + e);
                        HWY_UNROLL(8)
                        for (std::size_t a = 0; a < 4; ++a) {
                            c_sum[z][a] = hn::Add(c_sum[z][a], hn::Mul(v[a], c));
                            s_sum[z][a] = hn::Add(s_sum[z][a], hn::Mul(v[a], s));
                        }
                    }
                }
            }
            HWY_UNROLL(8)
            for (std::size_t z = 0; z < kColumns; ++z) {
                HWY_UNROLL(8)
                for (std::size_t a = 0; a < 4; ++a) {
                    with_cos[z][a].v[part] = c_sum[z][a];
                    with_sin[z][a].v[part] = s_sum[z][a];
                }
            }
        }
    }
    HWY_UNROLL(8)
    for (std::size_t z = 0; z < kColumns; ++z) {
        HWY_UNROLL(8)
        for (std::size_t a = 0; a < 4; ++a) {
            out[z][2 * a] = with_cos[z][a].total();
            out[z][2 * a + 1] = with_sin[z][a].total();
        }
    }
}

// Lanes per weight of the gradient pass. The 128-bit targets keep each weight as a whole
// vector, an operand of its multiplication straight from memory; wider ones broadcast single
// values (one short load each, where whole vectors would saturate their loads).
constexpr std::size_t kWeightLanes = N <= 2 ? N : 1;
constexpr auto kRowWeights = 16 * static_cast<std::int64_t>(kWeightLanes);  // doubles per wave vector of a row

// Gradient of one (l, |m|) row: for each sign of m, T = sum over the row of conj(z) a + z b and
// T' the same for the z component; site i then gains 2f k Im(conj(e^{ik.r_i}) S) summed over
// the row as Im(conj(xy_i) T) along x and y and Im(conj(xy_i) T') along z. With m = 0 only the
// plus sign is visited (its minus weights are zero). The 16 weights of row r start at
// weights + r kRowWeights, aligned.
template <bool kBothSigns>
void row_gradient(ReciprocalWork& work, const double* weights, std::int64_t rows, double kx, double ky) {
    const D d;
    const V v_kx = hn::Set(d, kx), v_ky = hn::Set(d, ky);
    const std::int64_t stride = work.stride;
    const std::int64_t* const row_columns = work.row_columns.data();
    const double* const z_re = work.table_re[2].data();
    const double* const z_im = work.table_im[2].data();
    const double* const cc = work.cc.data();
    const double* const cs = work.cs.data();
    const double* const sc = work.sc.data();
    const double* const ss = work.ss.data();
    double* const gx = work.gradient.x.data();
    double* const gy = work.gradient.y.data();
    double* const gz = work.gradient.z.data();
    for (std::int64_t i = 0; i < stride; i += static_cast<std::int64_t>(N)) {
        V t0 = hn::Zero(d), t1 = t0, t2 = t0, t3 = t0, u0 = t0, u1 = t0, u2 = t0, u3 = t0;
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t column = row_columns[r];
            const V zc = hn::LoadU(d, z_re + column * stride + i), zs = hn::LoadU(d, z_im + column * stride + i);
            const double* wt = weights + r * kRowWeights;
            auto w = [&](int k) {
                if constexpr (kWeightLanes == 1)
                    return hn::Set(d, wt[k]);
                else
                    return hn::Load(d, wt + k * static_cast<int>(kWeightLanes));
            };
            t0 = hn::Add(t0, hn::Add(hn::Mul(zc, w(0)), hn::Mul(zs, w(1))));
            t1 = hn::Add(t1, hn::Sub(hn::Mul(zc, w(2)), hn::Mul(zs, w(3))));
            t2 = hn::Add(t2, hn::Add(hn::Mul(zc, w(4)), hn::Mul(zs, w(5))));
            t3 = hn::Add(t3, hn::Sub(hn::Mul(zc, w(6)), hn::Mul(zs, w(7))));
            if constexpr (kBothSigns) {
                u0 = hn::Add(u0, hn::Add(hn::Mul(zc, w(8)), hn::Mul(zs, w(9))));
                u1 = hn::Add(u1, hn::Sub(hn::Mul(zc, w(10)), hn::Mul(zs, w(11))));
                u2 = hn::Add(u2, hn::Add(hn::Mul(zc, w(12)), hn::Mul(zs, w(13))));
                u3 = hn::Add(u3, hn::Sub(hn::Mul(zc, w(14)), hn::Mul(zs, w(15))));
            }
        }
        const V c1 = hn::LoadU(d, cc + i), c2 = hn::LoadU(d, cs + i), c3 = hn::LoadU(d, sc + i),
                c4 = hn::LoadU(d, ss + i);
        // xy for +m and -m: (cc -+ ss) + i (sc +- cs).
        const V plus_re = hn::Sub(c1, c4), plus_im = hn::Add(c3, c2);
        const V minus_re = hn::Add(c1, c4), minus_im = hn::Sub(c3, c2);
        const V along_xy_plus = hn::Sub(hn::Mul(plus_re, t1), hn::Mul(plus_im, t0));
        const V along_z_plus = hn::Sub(hn::Mul(plus_re, t3), hn::Mul(plus_im, t2));
        // With one sign the minus terms are exact zeros, as the zero weights would give them.
        const V along_xy_minus = hn::Sub(hn::Mul(minus_re, u1), hn::Mul(minus_im, u0));
        const V along_z_minus = hn::Sub(hn::Mul(minus_re, u3), hn::Mul(minus_im, u2));
        hn::StoreU(hn::Add(hn::LoadU(d, gx + i), hn::Mul(v_kx, hn::Add(along_xy_plus, along_xy_minus))), d, gx + i);
        hn::StoreU(hn::Add(hn::LoadU(d, gy + i), hn::Mul(v_ky, hn::Sub(along_xy_plus, along_xy_minus))), d, gy + i);
        hn::StoreU(hn::Add(hn::LoadU(d, gz + i), hn::Add(along_z_plus, along_z_minus)), d, gz + i);
    }
}

// One call of the reciprocal sum, row by row of wave vectors (l, m, every p): the row's z
// columns inside the cut-off sphere, the x-y phase products of the row, the structure-factor
// sums of each wave vector, their energy, W and gradient weights, and the gradient pass.
class ReciprocalPass {
public:
    explicit ReciprocalPass(ReciprocalWork& w) : w_(w) {
        // The row's weights from the first 64-byte boundary of the work array on, then its sums.
        double* const start = w.weights.data();
        const auto aligned = (reinterpret_cast<std::uintptr_t>(start) + 63) / 64 * 64;
        weights_ = start + (aligned - reinterpret_cast<std::uintptr_t>(start)) / sizeof(double);
        sums_ = weights_ + kRowWeights * w.columns[2];
    }

    HWY_INLINE SumAndStrain run() {
        double sum = 0.0;
        Mat3 w{};
        const double volume = w_.box[0] * w_.box[1] * w_.box[2];
        double prefactor = two_pi / volume;  // the l = 0 plane is visited with both signs of m and p
        for (std::int64_t l = 0; l < w_.columns[0]; ++l) {
            if (l == 1) prefactor = 2.0 * prefactor;  // l > 0 stands for l and -l
            const double kx = two_pi * static_cast<double>(l) / w_.box[0];
            for (std::int64_t m = 0; m < w_.columns[1]; ++m) {
                const double ky = two_pi * static_cast<double>(m) / w_.box[1];
                const std::int64_t rows = columns_inside(kx, ky);
                if (rows == 0) continue;
                xy_products(l, m);
                structure_sums(rows);
                for (std::int64_t r = 0; r < rows; ++r) wave_vector_terms(r, m, prefactor, kx, ky, sum, w);
                if (m == 0)
                    row_gradient<false>(w_, weights_, rows, kx, ky);
                else
                    row_gradient<true>(w_, weights_, rows, kx, ky);
            }
        }
        SumAndStrain out;
        out.sum += sum;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) out.w[a][b] += w[a][b];
        return out;
    }

private:
    HWY_INLINE double kz_of(std::int64_t p) const { return two_pi * static_cast<double>(p) / w_.box[2]; }

    // The z columns p of the row (kx, ky) whose wave vectors lie inside the cut-off sphere (k = 0
    // left out), into row_columns; returns how many.
    HWY_INLINE std::int64_t columns_inside(double kx, double ky) {
        std::int64_t rows = 0;
        for (std::int64_t p = 0; p < w_.columns[2]; ++p) {
            const double kz = kz_of(p);
            const double k2 = kz * kz + ky * ky + kx * kx;
            if (k2 != 0.0 && k2 < w_.k_cutoff_squared) w_.row_columns[static_cast<std::size_t>(rows++)] = p;
        }
        return rows;
    }

    // The products of x column l and y column m of every site.
    HWY_INLINE void xy_products(std::int64_t l, std::int64_t m) {
        const D d;
        const std::int64_t stride = w_.stride;
        const double *const cx = w_.re(0, l), *const sx = w_.im(0, l), *const cy = w_.re(1, m), *const sy = w_.im(1, m);
        double* const cc = w_.cc.data();
        double* const cs = w_.cs.data();
        double* const sc = w_.sc.data();
        double* const ss = w_.ss.data();
        for (std::int64_t i = 0; i < stride; i += static_cast<std::int64_t>(N)) {
            const V vcx = hn::LoadU(d, cx + i), vsx = hn::LoadU(d, sx + i), vcy = hn::LoadU(d, cy + i),
                    vsy = hn::LoadU(d, sy + i);
            hn::StoreU(hn::Mul(vcx, vcy), d, cc + i);
            hn::StoreU(hn::Mul(vcx, vsy), d, cs + i);
            hn::StoreU(hn::Mul(vsx, vcy), d, sc + i);
            hn::StoreU(hn::Mul(vsx, vsy), d, ss + i);
        }
    }

    // The eight sums of every wave vector of the row, two z columns at a time on the widest
    // targets; every sign combination (m, p), (-m, p), (m, -p), (-m, -p) follows from them.
    HWY_INLINE void structure_sums(std::int64_t rows) {
        const std::int64_t stride = w_.stride;
        const double* const xy[4] = {w_.cc.data(), w_.cs.data(), w_.sc.data(), w_.ss.data()};
        const std::int64_t* const row_columns = w_.row_columns.data();
        std::int64_t r = 0;
        if constexpr (N >= 8)
            for (; r + 1 < rows; r += 2) {
                const std::int64_t p0 = row_columns[r], p1 = row_columns[r + 1];
                const double* const zc[2] = {w_.re(2, p0), w_.re(2, p1)};
                const double* const zs[2] = {w_.im(2, p0), w_.im(2, p1)};
                double* const out[2] = {sums_ + 8 * r, sums_ + 8 * (r + 1)};
                phase_sums<2>(xy, zc, zs, stride, out);
            }
        for (; r < rows; ++r) {
            const std::int64_t p = row_columns[r];
            const double* const zc[1] = {w_.re(2, p)};
            const double* const zs[1] = {w_.im(2, p)};
            double* const out[1] = {sums_ + 8 * r};
            phase_sums<1>(xy, zc, zs, stride, out);
        }
    }

    // The wave vectors (kx, +-ky, +-kz) of entry r of the row: E_k = f |S|^2 into the energy,
    // E_k (2 k_a k_b (1/k^2 + 1/(4 alpha^2)) - delta_ab) into W, and the weights of the gradient
    // pass.
    HWY_INLINE void wave_vector_terms(std::int64_t r, std::int64_t m, double prefactor, double kx, double ky,
                                      double& sum, Mat3& w) const {
        const std::int64_t p = w_.row_columns[static_cast<std::size_t>(r)];
        const double kz = kz_of(p);
        const double k2 = kz * kz + ky * ky + kx * kx;
        const double alpha_squared = w_.alpha * w_.alpha;
        const double* s = sums_ + 8 * r;
        const double s_ccc = s[0], s_ccs = s[1], s_csc = s[2], s_css = s[3], s_scc = s[4], s_scs = s[5], s_ssc = s[6],
                     s_sss = s[7];

        const double f = (prefactor / k2) * std::exp(-quarter * k2 / alpha_squared);
        const double strain = 1.0 / k2 + quarter / alpha_squared;
        double weight[2][8] = {};
        const double signs[2] = {1.0, -1.0};
        for (int im = 0; im < (m == 0 ? 1 : 2); ++im) {
            // 2f S for +p (a) and -p (b), none for -p when p = 0.
            double a_re = 0, a_im = 0, b_re = 0, b_im = 0;
            for (int ip = 0; ip < (p == 0 ? 1 : 2); ++ip) {
                const double sm = signs[im], sp = signs[ip], smp = sm * sp;
                const double re_s = s_ccc - smp * s_css - sm * s_ssc - sp * s_scs;
                const double im_s = s_scc - smp * s_sss + sm * s_csc + sp * s_ccs;
                const double e_k = f * (re_s * re_s + im_s * im_s);
                sum += e_k;
                const double k[3] = {kx, sm * ky, sp * kz};
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b) w[a][b] += e_k * (2.0 * k[a] * k[b] * strain - (a == b ? 1.0 : 0.0));
                (ip == 0 ? a_re : b_re) = 2.0 * f * re_s;
                (ip == 0 ? a_im : b_im) = 2.0 * f * im_s;
            }
            // conj(z) a + z b (gradient along x and y) and kz (conj(z) a - z b) (along z), as
            // weights of the cosine and sine of the z phase.
            double* wt = weight[im];
            wt[0] = a_re + b_re;
            wt[1] = a_im - b_im;
            wt[2] = a_im + b_im;
            wt[3] = a_re - b_re;
            wt[4] = kz * (a_re - b_re);
            wt[5] = kz * (a_im + b_im);
            wt[6] = kz * (a_im - b_im);
            wt[7] = kz * (a_re + b_re);
        }
        double* out = weights_ + r * kRowWeights;
        for (std::size_t k = 0; k < 16 * kWeightLanes; ++k)
            out[k] = weight[k / (8 * kWeightLanes)][k / kWeightLanes % 8];
    }

    ReciprocalWork& w_;
    double* weights_;
    double* sums_;
};

SumAndStrain ReciprocalSum(ReciprocalWork& work) { return ReciprocalPass(work).run(); }

// The cosine and sine of 2 pi u for each site's turn u (its coordinate over the box length):
// u less its nearest whole number, in quarter turns q + g (q whole, |g| <= 1/2, both exact),
// the cosine and sine of g pi/2 from their Taylor series (to degree 16 and 17: the next terms
// lie below 1e-20), then turned by q quarter turns.
HWY_INLINE void phase_turns(ReciprocalWork& work) {
    const D d;
    const double* const turns = work.turns.data();
    double *const c = work.turn_cos.data(), *const s = work.turn_sin.data();
    auto k = [&](double v) { return hn::Set(d, v); };
    const V one = k(1.0), two = k(2.0), four = k(4.0);
    for (std::int64_t i = 0; i < work.stride; i += static_cast<std::int64_t>(N)) {
        const V u = hn::LoadU(d, turns + i);
        const V quarters = hn::Mul(hn::Sub(u, hn::Round(u)), four);
        const V q = hn::Round(quarters);
        const V g = hn::Sub(quarters, q);
        const V z = hn::Mul(g, g);
        V sin_g = k(6.0669357311061955e-12);
        for (const double a :
             {-6.688035109811468e-10, 5.692172921967927e-08, -3.598843235212085e-06, 0.00016044118478735983,
              -0.004681754135318688, 0.07969262624616705, -0.6459640975062463, 1.5707963267948966})
            sin_g = hn::Add(k(a), hn::Mul(z, sin_g));
        sin_g = hn::Mul(g, sin_g);
        V cos_g = k(6.565963114979473e-11);
        for (const double a :
             {-6.386603083791852e-09, 4.710874778818172e-07, -2.5202042373060607e-05, 0.0009192602748394266,
              -0.02086348076335296, 0.25366950790104803, -1.2337005501361697, 1.0})
            cos_g = hn::Add(k(a), hn::Mul(z, cos_g));
        // q = 1: (-sin, cos); q = -1: (sin, -cos); q = +-2: (-cos, -sin).
        const auto odd = hn::Eq(hn::Abs(q), one);
        const auto half_turn = hn::Eq(hn::Abs(q), two);
        const V cos_out = hn::IfThenElse(odd, hn::IfThenElse(hn::Eq(q, one), hn::Neg(sin_g), sin_g),
                                         hn::IfThenElse(half_turn, hn::Neg(cos_g), cos_g));
        const V sin_out = hn::IfThenElse(odd, hn::IfThenElse(hn::Eq(q, one), cos_g, hn::Neg(cos_g)),
                                         hn::IfThenElse(half_turn, hn::Neg(sin_g), sin_g));
        hn::StoreU(cos_out, d, c + i);
        hn::StoreU(sin_out, d, s + i);
    }
}

void PhaseColumns(ReciprocalWork& work, int axis) {
    const D d;
    const std::int64_t stride = work.stride;
    phase_turns(work);
    const double *const c = work.turn_cos.data(), *const s = work.turn_sin.data();
    for (std::int64_t col = 1; col < work.columns[axis]; ++col) {
        const double *const before_re = work.re(axis, col - 1), *const before_im = work.im(axis, col - 1);
        double *const re = work.re(axis, col), *const im = work.im(axis, col);
        for (std::int64_t i = 0; i < stride; i += static_cast<std::int64_t>(N)) {
            const V pr = hn::LoadU(d, before_re + i), pi = hn::LoadU(d, before_im + i);
            const V vc = hn::LoadU(d, c + i), vs = hn::LoadU(d, s + i);
            hn::StoreU(hn::Sub(hn::Mul(pr, vc), hn::Mul(pi, vs)), d, re + i);
            hn::StoreU(hn::Add(hn::Mul(pr, vs), hn::Mul(pi, vc)), d, im + i);
        }
    }
}

}  // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace water_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace water_kernels {
HWY_EXPORT(ReciprocalSum);
HWY_EXPORT(PhaseColumns);
}  // namespace water_kernels
// With a single target compiled, the dispatch names the target namespace unqualified.
using namespace water_kernels;  // NOLINT(google-build-using-namespace)

SumAndStrain reciprocal_sum(ReciprocalWork& work) { return HWY_DYNAMIC_DISPATCH(ReciprocalSum)(work); }

void phase_columns(ReciprocalWork& work, int axis) { HWY_DYNAMIC_DISPATCH(PhaseColumns)(work, axis); }

void ReciprocalWork::fit(std::int64_t site_stride, const std::int64_t (&table_columns)[3]) {
    for (int a = 0; a < 3; ++a) {
        if (static_cast<double>(site_stride) * static_cast<double>(table_columns[a]) > 4.0e18) rt::size_overflow();
        water_kernels::fit(table_re[a], site_stride * table_columns[a]);
        water_kernels::fit(table_im[a], site_stride * table_columns[a]);
    }
    for (auto* v : {&cc, &cs, &sc, &ss, &turns, &turn_cos, &turn_sin}) water_kernels::fit(*v, site_stride);
    gradient.fit(site_stride);
    water_kernels::fit(weights, 40 * table_columns[2] + 8);
    water_kernels::fit(row_columns, table_columns[2]);
}
#endif  // HWY_ONCE
