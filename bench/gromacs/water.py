#!/usr/bin/env python3
"""Writes the liquid-water box of bench/water_bench.cpp (the same molecules as
bench/lammps/water_data.py) for GROMACS as OUTDIR/conf.gro and OUTDIR/topol.top, with a
q-TIP4P/F-like topology.  Usage: water.py PER_SIDE OUTDIR  (6: 216 waters, 10: 1,000).

Each molecule is O, H1, H2 and a virtual M site of type 3 at 0.73612 O + 0.13194 (H1 + H2)
(a = b = 0.13194); charges -1.1128 on M and +0.5564 on each H; O-O Lennard-Jones epsilon
0.185207 kcal/mol = 0.774906 kJ/mol, sigma 3.1589 A; Morse O-H bonds (depth 0.185 hartree,
a = 1.21 / bohr, r_eq = 1.78 bohr: to fourth order the quartic bond of q-TIP4P/F) and a harmonic
bend 0.07 hartree (theta - 107.4 deg)^2. All four sites of a molecule exclude each other.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lammps"))
from water_data import BOHR, water_grid  # noqa: E402  (BOHR in angstrom)

HARTREE = 2625.4996394799  # kJ/mol
NM_PER_BOHR = BOHR / 10.0
O_WEIGHT, H_WEIGHT = 0.73612, 0.13194

TOPOLOGY = f"""; q-TIP4P/F-like flexible water with a virtual M site
[ defaults ]
; nbfunc  comb-rule  gen-pairs  fudgeLJ  fudgeQQ
  1       2          no         1.0      1.0

[ atomtypes ]
; name  mass     charge  ptype  sigma    epsilon (kJ/mol)
  OW    15.9994  0.0     A      0.31589  0.774906088
  HW    1.008    0.0     A      0.0      0.0
  MW    0.0      0.0     V      0.0      0.0

[ moleculetype ]
; name  nrexcl
  SOL   2

[ atoms ]
; nr  type  resnr  residue  atom  cgnr  charge   mass
  1   OW    1      SOL      OW    1     0.0      15.9994
  2   HW    1      SOL      HW1   1     0.5564   1.008
  3   HW    1      SOL      HW2   1     0.5564   1.008
  4   MW    1      SOL      MW    1     -1.1128  0.0

[ bonds ]
; i  j  funct  b0 (nm)   D (kJ/mol)  beta (1/nm)
  1  2  3      {1.78 * NM_PER_BOHR:.9f}  {0.185 * HARTREE:.6f}  {1.21 / NM_PER_BOHR:.6f}
  1  3  3      {1.78 * NM_PER_BOHR:.9f}  {0.185 * HARTREE:.6f}  {1.21 / NM_PER_BOHR:.6f}

[ angles ]
; i  j  k  funct  theta0 (deg)  k (kJ/mol/rad^2; GROMACS's energy is k/2 (theta - theta0)^2)
  2  1  3  1      107.4         {2 * 0.07 * HARTREE:.6f}

[ virtual_sites3 ]
; site  from      funct  a        b
  4     1  2  3   1      {H_WEIGHT}  {H_WEIGHT}

[ exclusions ]
  1  2  3  4
  2  1  3  4
  3  1  2  4
  4  1  2  3

[ system ]
q-TIP4P/F-like liquid water

[ molecules ]
SOL  {{molecules}}
"""


def main():
    per_side = int(sys.argv[1])
    out = sys.argv[2]
    n = per_side**3
    side = (29.91 / BOHR**3 * n) ** (1.0 / 3.0)  # bohr, as water_data.py
    molecules = water_grid(per_side, side, 2026)
    with open(os.path.join(out, "conf.gro"), "w") as f:
        f.write(f"q-TIP4P/F water, {n} molecules (water_grid {per_side}, seed 2026)\n{4 * n}\n")
        atom = 0
        for m, (o, h1, h2) in enumerate(molecules):
            msite = [O_WEIGHT * o[a] + H_WEIGHT * (h1[a] + h2[a]) for a in range(3)]
            for name, r in (("OW", o), ("HW1", h1), ("HW2", h2), ("MW", msite)):
                atom += 1
                x = [c * NM_PER_BOHR for c in r]
                f.write("%5d%-5s%5s%5d%10.5f%10.5f%10.5f\n" % ((m + 1) % 100000, "SOL", name, atom % 100000, *x))
        length = side * NM_PER_BOHR
        f.write(f"{length:10.5f}{length:10.5f}{length:10.5f}\n")
    with open(os.path.join(out, "topol.top"), "w") as f:
        f.write(TOPOLOGY.replace("{molecules}", str(n)))


if __name__ == "__main__":
    main()
