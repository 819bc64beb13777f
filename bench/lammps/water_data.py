#!/usr/bin/env python3
"""Writes the liquid-water box of bench/water_bench.cpp (water_grid of tests/pes/water/water_box.hpp,
seed 2026, distortion 0.1) as a LAMMPS data file in real units, for the timing comparison in
bench/lammps/qtip4pf.in.  Usage: water_data.py PER_SIDE > water.data  (6: 216 waters, 10: 1,000).
"""
import math
import sys

BOHR = 0.52917721  # angstrom


class MT19937_64:
    """The 64-bit Mersenne Twister of the C++ library (std::mt19937_64)."""

    def __init__(self, seed):
        self.mt = [0] * 312
        self.mt[0] = seed & 0xFFFFFFFFFFFFFFFF
        for i in range(1, 312):
            prev = self.mt[i - 1]
            self.mt[i] = (6364136223846793005 * (prev ^ (prev >> 62)) + i) & 0xFFFFFFFFFFFFFFFF
        self.index = 312

    def __call__(self):
        if self.index >= 312:
            for i in range(312):
                x = (self.mt[i] & 0xFFFFFFFF80000000) | (self.mt[(i + 1) % 312] & 0x7FFFFFFF)
                xa = x >> 1
                if x & 1:
                    xa ^= 0xB5026F5AA96619E9
                self.mt[i] = self.mt[(i + 156) % 312] ^ xa
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & 0xFFFFFFFFFFFFFFFF


def water_grid(per_side, side, seed, distortion=0.1):
    rng = MT19937_64(seed)
    uniform = lambda: (rng() >> 11) * 2.0**-53
    symmetric = lambda: 2.0 * uniform() - 1.0

    def unit():
        while True:
            v = [symmetric() for _ in range(3)]
            n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2]
            if not (n2 < 0.01 or n2 > 1.0):
                break
        n = math.sqrt(n2)
        return [c / n for c in v]

    molecules = []
    for ix in range(per_side):
        for iy in range(per_side):
            for iz in range(per_side):
                grid = (ix, iy, iz)
                o = [(grid[a] + 0.5 + distortion * symmetric()) * side / per_side for a in range(3)]
                u = unit()
                t = unit()
                along = t[0] * u[0] + t[1] * u[1] + t[2] * u[2]
                v = [t[a] - along * u[a] for a in range(3)]
                vn = math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
                v = [c / vn for c in v]
                half_angle = 0.5 * (1.87448361664191 + 0.5 * distortion * symmetric())
                r1 = 1.78 * (1.0 + 0.2 * distortion * symmetric())
                r2 = 1.78 * (1.0 + 0.2 * distortion * symmetric())
                h1 = [o[a] + r1 * (math.cos(half_angle) * u[a] + math.sin(half_angle) * v[a]) for a in range(3)]
                h2 = [o[a] + r2 * (math.cos(half_angle) * u[a] - math.sin(half_angle) * v[a]) for a in range(3)]
                molecules.append((o, h1, h2))
    return molecules


def main():
    per_side = int(sys.argv[1])
    n = per_side**3
    side = (29.91 / BOHR**3 * n) ** (1.0 / 3.0)  # liquid_box_side, bohr
    molecules = water_grid(per_side, side, 2026)
    out = sys.stdout
    out.write(f"q-TIP4P/F water, {n} molecules (water_grid {per_side}, seed 2026)\n\n")
    out.write(f"{3 * n} atoms\n{2 * n} bonds\n{n} angles\n2 atom types\n1 bond types\n1 angle types\n\n")
    out.write(f"0 {side * BOHR!r} xlo xhi\n0 {side * BOHR!r} ylo yhi\n0 {side * BOHR!r} zlo zhi\n\n")
    out.write("Masses\n\n1 15.9994\n2 1.008\n\nAtoms # full\n\n")
    for m, (o, h1, h2) in enumerate(molecules):
        for k, (atom, kind, q) in enumerate(((o, 1, -1.1128), (h1, 2, 0.5564), (h2, 2, 0.5564))):
            x = [c * BOHR for c in atom]
            out.write(f"{3 * m + k + 1} {m + 1} {kind} {q} {x[0]!r} {x[1]!r} {x[2]!r}\n")
    out.write("\nBonds\n\n")
    for m in range(n):
        out.write(f"{2 * m + 1} 1 {3 * m + 1} {3 * m + 2}\n{2 * m + 2} 1 {3 * m + 1} {3 * m + 3}\n")
    out.write("\nAngles\n\n")
    for m in range(n):
        out.write(f"{m + 1} 1 {3 * m + 2} {3 * m + 1} {3 * m + 3}\n")


if __name__ == "__main__":
    main()
