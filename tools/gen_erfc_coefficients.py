#!/usr/bin/env python3
"""Coefficients of the vector erfc of the water dipole model's real-space kernel.

erfc(x) = t exp(-x^2) Q(s) for x >= 0, with t = 2 / (2 + x) and s = 2 t - 1 = (2 - x) / (2 + x),
which maps [0, inf) onto (-1, 1]. Q is smooth there (Q(1) = 1, Q(-1) = 1 / (2 sqrt(pi))); this
script interpolates it at the Chebyshev nodes of the given degree in 60-digit arithmetic, writes
the interpolant in powers of s, and checks the whole formula in double arithmetic (no fused
multiply-add, exp rounded as the kernel's) against erfc at many points of [0, 26].

Needs python3-mpmath. Usage: gen_erfc_coefficients.py [degree]  (default 24)
"""
import math
import random
import sys

import mpmath as mp

mp.mp.dps = 60


def q_of_s(s):
    x = (1 - s) * 2 / (1 + s)
    if x == 0:
        return mp.mpf(1)
    t = 2 / (2 + x)
    return mp.erfc(x) * mp.exp(x * x) / t


def chebyshev_interpolant(f, degree):
    count = degree + 1
    nodes = [mp.cos(mp.pi * (k + mp.mpf(1) / 2) / count) for k in range(count)]
    values = [f(u) for u in nodes]
    c = []
    for j in range(count):
        c.append(2 * sum(values[k] * mp.cos(mp.pi * j * (k + mp.mpf(1) / 2) / count) for k in range(count)) / count)
    c[0] /= 2
    return c


def to_powers(c):
    degree = len(c) - 1
    t = [[mp.mpf(1)], [mp.mpf(0), mp.mpf(1)]]
    for k in range(2, degree + 1):
        up = [mp.mpf(0)] + [2 * v for v in t[k - 1]]
        down = t[k - 2] + [mp.mpf(0)] * (len(up) - len(t[k - 2]))
        t.append([up[i] - down[i] for i in range(len(up))])
    powers = [mp.mpf(0)] * (degree + 1)
    for k in range(degree + 1):
        for i, v in enumerate(t[k]):
            powers[i] += c[k] * v
    return [float(v) for v in powers]


def main():
    degree = int(sys.argv[1]) if len(sys.argv) > 1 else 24
    q = to_powers(chebyshev_interpolant(q_of_s, degree))
    for v in q:
        print(f"{v!r},")

    # The kernel's arithmetic, in doubles.
    ln2 = mp.log(2)
    log2e = float(1 / ln2)
    ln2_hi = math.ldexp(math.floor(math.ldexp(float(ln2), 20)), -20)
    ln2_lo = float(ln2 - mp.mpf(ln2_hi))
    inverse_factorials = [float(1 / mp.factorial(k)) for k in range(14)]

    def polynomial(c, y):
        # Estrin's scheme as the kernel evaluates it: the lower terms (as many as the largest
        # power of two below the count) plus the upper ones times y to that power.
        def part(first, count, power):
            if count == 1:
                return c[first]
            lower = 1 << ((count - 1).bit_length() - 1)
            return part(first, lower, power) + part(first + lower, count - lower, power) * power[lower.bit_length() - 1]

        power = [y]
        while len(power) < len(c).bit_length():
            power.append(power[-1] * power[-1])
        return part(0, len(c), power)

    def exp_kernel(y):
        n = float(round(y * log2e))
        r = (y - n * ln2_hi) - n * ln2_lo
        return polynomial(inverse_factorials, r) * 2.0 ** n

    def erfc_kernel(x):
        t = 2.0 / (2.0 + x)
        s = (t + t) - 1.0
        p = polynomial(q, s)
        x2 = x * x
        big = x * 134217729.0
        hi = big - (big - x)
        lo = x - hi
        error = ((hi * hi - x2) + (hi + hi) * lo) + lo * lo  # x * x - x2, exactly
        e = exp_kernel(-x2)
        e = e - e * error
        return (t * e) * p

    random.seed(1)
    points = [random.uniform(0, 4) for _ in range(4000)] + [random.uniform(4, 26) for _ in range(2000)] + [0.0, 1e-300]
    worst = max(abs((mp.mpf(erfc_kernel(x)) - mp.erfc(x)) / mp.erfc(x)) for x in points)
    print(f"# largest relative error on [0, 26]: {mp.nstr(worst, 3)}", file=sys.stderr)


if __name__ == "__main__":
    main()
