// Mueller-Brown surface in the xy plane with a harmonic well in z, for every atom (the
// driver passes one). Positions in bohr; energy and forces scale with `scale`.
#pragma once

#include <span>

#include "pes/model.hpp"

// Mode MB: one atom; no virial.
class MuellerBrown final : public Model {
public:
    explicit MuellerBrown(std::span<const double> parameters) : scale_(parameters[0]) {}  // scale
    void compute(Step& step) override;

private:
    double scale_;
};
