#!/usr/bin/env bash
# The driver's force work side by side with two general-purpose MD codes, LAMMPS and GROMACS, on
# one system: interleaved rounds on one pinned core with one thread, then the median time per step
# of each code and the driver's ratio to each. A code that is not installed is skipped. A
# benchmark, not a test: CI does not run it. See bench/README.md for what each number covers.
#
# Usage: bench/compare.sh SYSTEM      SYSTEM: lj4000, lj32000, water216 or water1000
# Environment: CORE (12), ROUNDS (5), BUILD (build: the folder of driver_bench), LMP (lmp),
#   GMX (gmx from the PATH: source GROMACS's GMXRC first), KEEP=1 keeps the logs' folder.
set -euo pipefail

system=${1:-}
core=${CORE:-12}
rounds=${ROUNDS:-5}
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
bench=$build/driver_bench
lmp=${LMP:-$(command -v lmp || true)}
gmx=${GMX:-$(command -v gmx || true)}
export OMP_NUM_THREADS=1 GMX_MAXBACKUP=-1

# rc: the driver's real-space Coulomb cut-off in the water boxes, A (LAMMPS takes it too).
case $system in
    lj4000)    n=10; size="4000 atoms"; lmp_steps=400; gmx_steps=2000 ;;
    lj32000)   n=20; size="32000 atoms"; lmp_steps=100; gmx_steps=500 ;;
    water216)  n=6; size="216 molecules"; rc=7.597583; gmx_steps=1000 ;;
    water1000) n=10; size="1000 molecules"; rc=9.808438; gmx_steps=400 ;;
    *) echo "usage: $0 lj4000|lj32000|water216|water1000" >&2; exit 2 ;;
esac
[[ -x $bench ]] || { echo "$bench not found: build the project first (cmake --build build)" >&2; exit 1; }

work=$(mktemp -d)
if [[ -z ${KEEP:-} ]]; then trap 'rm -rf "$work"' EXIT; else echo "logs in $work"; fi
results=$work/results.txt
run() { taskset -c "$core" "$@"; }

# The driver's Google Benchmarks: "label ms-per-step" for each benchmark matching $1.
driver() {
    run "$bench" --benchmark_filter="$1" --benchmark_format=json > "$work/driver.json" 2> /dev/null
    python3 - "$work/driver.json" <<'EOF'
import json, sys
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = {"BM_LjMolecularDynamics": "lj", "BM_LjPolymerMolecularDynamics": "ljpolymer",
            "qtip4pf_liquid": "qtip4pf"}[b["name"].split("/")[0]]
    print(f"driver_{name}", b["real_time"] * scale[b["time_unit"]])
EOF
}

# LAMMPS: the sum of the given rows of the timing breakdown (average over ranks) per step.
lammps() {
    local rows=$1; shift
    (cd "$work" && run "$lmp" -log none -screen lammps.out "$@" > /dev/null)
    awk -F'|' -v rows="$rows" '
        /^Loop time of/ { n = split($0, w, " "); for (i = 2; i <= n; ++i) if (w[i] == "steps") steps = w[i - 1] }
        { name = $1; gsub(/ /, "", name); if (index(" " rows " ", " " name " ")) sum += $3 }
        END { print "LAMMPS", 1000 * sum / steps }' "$work/lammps.out"
}

# GROMACS: the sum of the force-work rows of md.log's cycle accounting per step, counted from
# -resetstep on (the Force row's call count is the number of steps).
gromacs_rows='Domain decomp.|Vsite constr.|Neighbor search|Force|PME mesh|NB X/F buffer ops.|Vsite spread'
gromacs() {
    local variant=$1
    (cd "$work/$variant" && run "$gmx" mdrun -s topol.tpr -ntmpi 1 -ntomp 1 -pin off -nb cpu -pme cpu \
        -notunepme -noconfout -nsteps "$gmx_steps" -resetstep $((gmx_steps / 4)) -g md.log > mdrun.out 2>&1)
    awk -v rows="$gromacs_rows" -v label="GROMACS_$variant" '
        /R E A L   C Y C L E/ { table = 1 }
        table && /^ Total/ { table = 0 }
        table {
            name = substr($0, 2, 19); sub(/ +$/, "", name)
            if (index("|" rows "|", "|" name "|")) sum += $(NF - 2)
            if (name == "Force") steps = $(NF - 3)
        }
        END { print label, 1000 * sum / steps }' "$work/$variant/md.log"
}

# Inputs, made once before any timing.
jobs=(driver)
if [[ $system == lj* ]]; then
    driver_filter="^BM_Lj(Polymer)?MolecularDynamics/$((4 * n * n * n))/iter"
    gmx_variants=(lj lj_nstcalcenergy100)
else
    driver_filter="^qtip4pf_liquid/$n\$"
    gmx_variants=("$system" "${system}_tight" "${system}_pme6")
    python3 "$here/lammps/water_data.py" "$n" > "$work/water.data"
fi
if [[ -n $lmp ]]; then jobs+=(lammps); else echo "LAMMPS (lmp) not found: skipped"; fi
if [[ -n $gmx ]]; then
    for v in "${gmx_variants[@]}"; do
        mkdir "$work/$v"
        if [[ $system == lj* ]]; then
            python3 "$here/gromacs/lj_fcc.py" "$n" "$work/$v"
        else
            python3 "$here/gromacs/water.py" "$n" "$work/$v"
        fi
        (cd "$work/$v" && "$gmx" grompp -f "$here/gromacs/$v.mdp" -c conf.gro -p topol.top -o topol.tpr \
            > grompp.out 2>&1) || { cat "$work/$v/grompp.out" >&2; exit 1; }
        jobs+=("gromacs $v")
    done
else
    echo "GROMACS (gmx) not found: skipped"
fi

# Interleaved rounds; each round starts one job further along, so no code always runs first.
for ((r = 0; r < rounds; ++r)); do
    echo "round $((r + 1)) of $rounds on core $core" >&2
    for ((j = 0; j < ${#jobs[@]}; ++j)); do
        job=${jobs[$(((j + r) % ${#jobs[@]}))]}
        case $job in
            driver) driver "$driver_filter" ;;
            lammps)
                if [[ $system == lj* ]]; then
                    lammps "Pair Neigh" -in "$here/lammps/lj_fcc.in" -var n "$n" -var steps "$lmp_steps"
                else
                    lammps "Pair Kspace" -in "$here/lammps/qtip4pf.in" -var rc "$rc"
                fi ;;
            gromacs*) gromacs "${job#gromacs }" ;;
        esac
    done >> "$results"
done

# Medians and ratios.
echo
echo "$system: ms per step, median of $rounds rounds on core $core (min - max), and $size per ms"
python3 - "$results" $size <<'EOF'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    label, value = line.split()
    times.setdefault(label, []).append(float(value))
median = {k: statistics.median(v) for k, v in times.items()}
for k, v in times.items():
    rate = float(sys.argv[2]) / median[k]
    print(f"  {k:28s} {median[k]:9.3f}   ({min(v):.3f} - {max(v):.3f})   {rate:8.0f} {sys.argv[3]}/ms")
drivers = [k for k in times if k.startswith("driver")]
others = [k for k in times if not k.startswith("driver")]
if others:
    print("ratios of medians (above 1: the driver is slower)")
for d in drivers:
    for o in others:
        print(f"  {d} / {o}: {median[d] / median[o]:.2f}")
EOF
if [[ -n $gmx ]]; then
    echo "GROMACS pair lists and PME grid (last round):"
    for v in "${gmx_variants[@]}"; do
        awk '/Changing nstlist|Using a fourier grid/ { print } /pair-list setup updated/ { print; getline; print; getline; print }' \
            "$work/$v/grompp.out" "$work/$v/md.log" | sed "s/^ */  $v: /"
    done
fi
