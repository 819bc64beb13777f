// What every model potential offers the driver: one type per model, built once at start-up from
// its -o parameters (owning its constants, tables and work arrays), then asked for one
// evaluation per set of positions. A model knows nothing of sockets, the command line or the
// protocol.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "atoms.hpp"

// The values that the extra text reports, in the driver's storage; a model fills those of its
// mode. The per-atom arrays are sized by the driver for the modes that report them.
struct ExtraValues {
    Vec3 dipole{};
    std::vector<double> dipole_derivative;  // nat x 3, atom index fastest
    Mat3 polarizability{};
    double pair_polarizability = 0;
    std::vector<double> polarizability_derivative;  // nat x 3, atom index fastest
    std::vector<double> friction;                   // 3 nat x 3 nat, first index fastest
};

// The half neighbour list kept by the driver for the pair modes, and the cut-off of this step
// (the start-up cut-off rescaled with the cube root of the volume change).
struct PairList {
    std::span<const std::int64_t> index_list;
    std::span<const std::int32_t> neighbour_list;
    double cutoff = 0;
};

// One evaluation: the cell (columns are the lattice vectors) and its inverse as the server sent
// them, the positions, the pair list where the mode keeps one, and where the results go.
struct Step {
    const Mat3& cell;
    const Mat3& cell_inverse;
    ConstAtomArray atoms;
    const PairList* pairs;  // null unless the mode keeps neighbour lists
    double& energy;
    AtomArray forces;
    Mat3& virial;
    ExtraValues& extra;
};

class Model {
public:
    virtual ~Model() = default;
    // Energy (hartree), forces (hartree/bohr), virial (hartree) and the extra values of the mode
    // for the positions of one step (bohr).
    virtual void compute(Step& step) = 0;
};

// Clears a 3 x 3 matrix: the modes that compute no virial send nine zeros.
inline void zero(Mat3& m) {
    for (auto& row : m) row.fill(0.0);
}

// Clears everything a step computes: energy, forces, virial and the extra values. The driver
// does it before every compute, so a model adds its terms to zeros and carries nothing over from
// the step before. (An element that a model gives as one closed-form term, such as a harmonic
// force -k x, it may set instead: added to the cleared +0, a -0 would turn into +0 and change the
// bytes sent.)
inline void clear_results(Step& step) {
    step.energy = 0.0;
    for (double& f : step.forces.all()) f = 0.0;
    zero(step.virial);
    ExtraValues& x = step.extra;
    x.dipole = {0.0, 0.0, 0.0};
    zero(x.polarizability);
    x.pair_polarizability = 0.0;
    for (auto* values : {&x.dipole_derivative, &x.polarizability_derivative, &x.friction})
        std::fill(values->begin(), values->end(), 0.0);
}
