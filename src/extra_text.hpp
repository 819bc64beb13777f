// The extra text at the end of every force reply: a JSON object with the dipole, friction,
// dipole derivative or polarizability of the step, or a single blank.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "driver_state.hpp"

// The shapes, built from their values. Arrays are in the driver's storage: friction is
// M x M with M = 3 nat (first index fastest), the derivatives nat x 3 (atom index fastest).
std::string extra_dipole(const Vec3& dipole);
std::string extra_dipole_friction(const Vec3& dipole, std::span<const double> friction, std::int64_t m);
std::string extra_dipole_derivative_polarizability(const Vec3& dipole, std::span<const double> dipole_derivative,
                                                   std::int64_t nat, const Mat3& polarizability);
std::string extra_pair_polarizability(double pair_polarizability, std::span<const double> polarizability_derivative);

// The length of the extra text of the current step, counted without building it.
std::uint64_t extra_text_length(const DriverState& state);

// The extra text of the current step for the state's mode; a text too long for a 4-byte length
// is a run-time error, refused before it is built.
std::string build_extra(const DriverState& state);

// The length sent before the text; a text too long for a 4-byte length is a run-time error.
std::int32_t extra_length(const std::string& text);

// The -vv records of the shape for a text that has been sent with its length.
void trace_extra(const DriverState& state, const std::string& text);
