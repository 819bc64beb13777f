// What every model potential offers the driver: one type per model, built once at start-up from
// its -o parameters (owning its constants, tables and work arrays), then asked for one
// evaluation per set of positions. A model knows nothing of sockets, the command line or the
// protocol.
#pragma once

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
