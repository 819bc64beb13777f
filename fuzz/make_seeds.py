#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/, and the hand-made
reproducers of findings into fuzz/findings/.

Usage: fuzz/make_seeds.py

protocol_fuzz: for every mode of the target's table, one whole session (STATUS, INIT, two
POSDATA/GETFORCE steps, an unexpected header) with an atom count and geometry the mode
evaluates; a few at higher verbosity. numbers_fuzz: a handful of texts, good and bad.
zundel_coefficients_fuzz: a synthetic energy and dipole coefficient file (centres 0, widths 1,
weights small integers) and a few broken ones.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Mode indices of protocol_fuzz.cpp's table and the positions (bohr) each is given.
WATER = [(0.0, 0.0, 0.0), (1.8, 0.0, 0.0), (-0.45, 1.75, 0.0)]
WATERS = WATER + [(x + 5.5, y, z + 0.3) for x, y, z in WATER]
LINE3 = [(0.0, 0.0, 0.0), (1.5, 0.0, 0.0), (3.2, 0.1, 0.0)]
CUBE8 = [(1.0 + 2.2 * (i & 1), 1.0 + 2.2 * ((i >> 1) & 1), 1.0 + 2.2 * (i >> 2)) for i in range(8)]
CH4H = [(1.2, 1.2, 1.2), (0.0, 0.0, 0.0), (-1.2, -1.2, 1.2), (-1.2, 1.2, -1.2), (1.2, -1.2, -1.2), (4.0, 4.0, 4.0)]
MODES = [
    ("gas", LINE3),
    ("dummy", LINE3),
    ("harm", LINE3),
    ("harm3d", LINE3),
    ("linear", LINE3),
    ("morse", [(1.9, 0.1, -0.2)]),
    ("lj", CUBE8),
    ("sg", [(x * 2.5, y * 2.5, z * 2.5) for x, y, z in CUBE8]),
    ("ljpolymer", CUBE8),
    ("qtip4pf", WATERS),
    ("qtip4pf-efield", WATERS),
    ("water_dip_pol", WATERS),
    ("pswater", WATER),
    ("lepsm1", LINE3),
    ("lepsm2", LINE3 + [(0.5, 0.2, 0.1)]),
    ("eckart", [(0.3, 0.0, 0.0)]),
    ("MB", [(-0.5, 1.4, 0.0)]),
    ("ch4hcbe", CH4H),
    ("doublewell", LINE3),
    ("doublewell_1D", LINE3),
]


def header(word):
    return word.ljust(12).encode()


def integer(v):
    return struct.pack("<i", v)


def reals(values):
    return struct.pack("<%dd" % len(values), *values)


def diagonal(a, b, c):
    return [a, 0.0, 0.0, 0.0, b, 0.0, 0.0, 0.0, c]


def inverse(m):
    """Inverse of a 3 x 3 matrix, row by row."""
    a, b, c, d, e, f, g, h, i = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return [(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det, (f * g - d * i) / det,
            (a * i - c * g) / det, (c * d - a * f) / det, (d * h - e * g) / det, (b * g - a * h) / det,
            (a * e - b * d) / det]


def posdata(atoms, cell, shift):
    """POSDATA with the cell row by row (columns the lattice vectors), or the edge of a cube."""
    if not isinstance(cell, list):
        cell = diagonal(cell, cell, cell)
    flat = [c + shift * (k + 1) for atom in atoms for k, c in enumerate(atom)]
    return header("POSDATA") + reals(cell) + reals(inverse(cell)) + integer(len(atoms)) + reals(flat)


def session(atoms, box):
    init_text = b"fuzz seed"
    return (header("STATUS") + header("INIT") + integer(0) + integer(len(init_text)) + init_text +
            header("STATUS") + posdata(atoms, box, 0.0) + header("STATUS") + header("GETFORCE") +
            posdata(atoms, box, 0.01) + header("GETFORCE") + header("EXIT"))


def write(target, name, data, folder="corpus"):
    folder = os.path.join(HERE, folder, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def protocol_seeds():
    for index, (mode, atoms) in enumerate(MODES):
        box = 20.0 if mode == "sg" else 10.0
        write("protocol", mode, bytes([index, 0]) + session(atoms, box))
    for index in (0, 6, 11, 18):  # gas, lj, water_dip_pol, doublewell at -vv
        mode, atoms = MODES[index]
        write("protocol", mode + "-vv", bytes([index, 2]) + session(atoms, 10.0))


def number_seeds():
    texts = ["1.5", " -2.5D-3 ", "+.5e+10", "7.", "42", "\t-2147483648", "2147483648", "1e400", "4.9e-324",
             "0x1p3", "nan", "1,2", "1e", "-"]
    for k, text in enumerate(texts):
        write("numbers", "text%02d" % k, text.encode())


def coefficient_file(weights):
    lines = ["centres"]
    lines += [" ".join(["0"] * 7) for _ in range(7)]
    lines.append("widths")
    lines += [" ".join(["1"] * 7) for _ in range(7)]
    lines += ["fit coefficients", "---"]
    values = [str((k * 37) % 11 - 5) for k in range(weights)]
    lines += [(", " if k % 50 == 0 else " ").join(values[k:k + 5]) for k in range(0, weights, 5)]
    return ("\n".join(lines) + "\n").encode()


def zundel_seeds():
    energy = coefficient_file(7785 + 3 * 59)
    dipole = coefficient_file(2512 + 1332)
    write("zundel_coefficients", "energy", b"\0" + energy)
    write("zundel_coefficients", "dipole", b"\1" + dipole)
    write("zundel_coefficients", "energy-short", b"\0" + energy[:300])
    write("zundel_coefficients", "dipole-zero-width", b"\1" + dipole.replace(b"widths\n1", b"widths\n0", 1))


def finding_inputs():
    """Inputs that end a run badly (tests/fuzz_findings_test.cpp holds each as a test)."""
    index = {m: k for k, (m, _) in enumerate(MODES)}
    water = [(0.1, 0.1, 0.1), (0.5, 1.8, 0.1), (0.3, 0.1, 1.8)]
    # The Ewald sums of a long, thin or strongly skewed cell: ~10^11 wave vectors or periodic
    # images, the step never ends.
    for name, mode, cell in [("qtip4pf-ewald-thin-cell", "qtip4pf", diagonal(1.0, 3e4, 3e4)),
                             ("water_dip_pol-ewald-thin-cell", "water_dip_pol", diagonal(1.0, 3e4, 3e4)),
                             ("water_dip_pol-ewald-skewed-cell", "water_dip_pol",
                              [10.0, 1e4, 0.0, 0.0, 10.0, 1e4, 0.0, 0.0, 10.0])]:
        write("protocol", name, bytes([index[mode], 0]) + posdata(water, cell, 0.0), "findings")
    # One row of ~3 x 10^5 wave vectors reserved at once without the memory check: aborts under
    # the fuzz targets' 32 MB allocation limit.
    write("protocol", "qtip4pf-ewald-row-reserve",
          bytes([index["qtip4pf"], 0]) + posdata(water, diagonal(10.0, 10.0, 4.8e5), 0.0), "findings")


protocol_seeds()
number_seeds()
zundel_seeds()
finding_inputs()
