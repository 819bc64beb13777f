// The small models that need no tables: the ideal gas, random test output, and harmonic and
// linear potentials of the first coordinates. Positions in bohr, force constants in hartree per
// bohr^2 (per bohr for the linear slope), energy in hartree.
#pragma once

#include <cstdint>
#include <random>
#include <span>

#include "pes/model.hpp"

// No interactions: zero energy and forces, and a virial of 1e-200 in every element.
class IdealGas final : public Model {
public:
    void compute(Step& step) override;
};

// Uniform random numbers in [-0.5, 0.5) for energy, forces and virial, from a generator seeded
// with 12345: a stream that is the same in every run, for testing servers.
class DummyForces final : public Model {
public:
    void compute(Step& step) override;

private:
    double draw();
    std::mt19937_64 random_{12345};
};

// A harmonic well along the x coordinate of atom 1, with that coordinate as a dipole along x and
// its square as a polarizability.
class Harmonic1D final : public Model {
public:
    explicit Harmonic1D(std::span<const double> parameters) : k_(parameters[0]) {}  // k
    void compute(Step& step) override;

private:
    double k_;
};

// A harmonic well in every coordinate of every atom.
class Harmonic3D final : public Model {
public:
    explicit Harmonic3D(std::span<const double> parameters) : k_(parameters[0]) {}  // k
    void compute(Step& step) override;

private:
    double k_;
};

// A constant force -k along the x coordinate of atom 1.
class LinearPotential final : public Model {
public:
    explicit LinearPotential(std::span<const double> parameters) : k_(parameters[0]) {}  // k
    void compute(Step& step) override;

private:
    double k_;
};
