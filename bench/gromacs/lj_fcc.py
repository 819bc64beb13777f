#!/usr/bin/env python3
"""Writes the Lennard-Jones fluid of bench/pair_bench.cpp for GROMACS: an fcc lattice at reduced
density 0.8442, 4 n^3 atoms (n 10: 4,000; n 20: 32,000), as OUTDIR/conf.gro and OUTDIR/topol.top.
Usage: lj_fcc.py N OUTDIR.

Units: sigma = 0.34 nm, epsilon = 1 kJ/mol, mass = 1 u, so the time unit sigma sqrt(m/epsilon)
is 0.34 ps (dt* 0.005 = 0.0017 ps), the cut-off 2.5 sigma is 0.85 nm and T* = 1.44 is
1.44 epsilon / k_B = 173.19 K (see lj.mdp). The lattice is not jittered: the starting velocities
(gen-vel) melt it within a few hundred steps, as in bench/lammps/lj_fcc.in.
"""
import os
import sys

SIGMA = 0.34  # nm


def main():
    n = int(sys.argv[1])
    out = sys.argv[2]
    a = (4.0 / 0.8442) ** (1.0 / 3.0) * SIGMA  # lattice constant, nm
    side = n * a
    basis = ((0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5))
    atoms = [((x + b[0]) * a, (y + b[1]) * a, (z + b[2]) * a)
             for x in range(n) for y in range(n) for z in range(n) for b in basis]
    with open(os.path.join(out, "conf.gro"), "w") as f:
        f.write(f"Lennard-Jones fcc fluid, reduced density 0.8442, {len(atoms)} atoms\n{len(atoms)}\n")
        for i, r in enumerate(atoms):
            f.write("%5d%-5s%5s%5d%8.3f%8.3f%8.3f\n" % ((i + 1) % 100000, "LJ", "LJ", (i + 1) % 100000, *r))
        f.write(f"{side:10.5f}{side:10.5f}{side:10.5f}\n")
    with open(os.path.join(out, "topol.top"), "w") as f:
        f.write(f"""; Lennard-Jones atoms, sigma {SIGMA} nm, epsilon 1 kJ/mol, mass 1 u, no charge
[ defaults ]
; nbfunc  comb-rule  gen-pairs  fudgeLJ  fudgeQQ
  1       2          no         1.0      1.0

[ atomtypes ]
; name  mass  charge  ptype  sigma  epsilon
  LJ    1.0   0.0     A      {SIGMA}   1.0

[ moleculetype ]
; name  nrexcl
  LJ    0

[ atoms ]
; nr  type  resnr  residue  atom  cgnr  charge  mass
  1   LJ    1      LJ       LJ    1     0.0     1.0

[ system ]
Lennard-Jones fcc fluid

[ molecules ]
LJ  {len(atoms)}
""")


if __name__ == "__main__":
    main()
