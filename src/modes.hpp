// The table of modes: one row per keyword of -m, holding everything the driver needs to know of
// the mode (its parameter rule and messages, its atom-count rule, its extra text, whether it keeps
// neighbour lists and starts initialised) and the model type that evaluates it. The command line,
// the per-step evaluation, the extra text and the protocol loop read the table; adding a model is
// one type in src/pes/ and one row here.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "neighbour_upkeep.hpp"
#include "pes/model.hpp"

// The JSON shapes of the extra text.
enum class ExtraShape { blank, dipole, dipole_friction, dipole_derivative_polarizability, pair_polarizability };

// Which -o counts a mode accepts, the values it takes when none are given, and the records it
// stops with on any other count. A rule that accepts any count has no records.
struct ParameterRule {
    std::uint32_t accepted = 0;               // bit n set: a list of n values is accepted
    std::span<const double> defaults;         // the parameters when no list is given
    std::array<std::string_view, 2> records;  // the second may be empty
    bool accepts(std::int64_t count) const;
};

// The accepted-count mask of a list of counts (each below 32).
constexpr std::uint32_t counts(std::initializer_list<int> accepted) {
    std::uint32_t mask = 0;
    for (int c : accepted) mask |= 1u << c;
    return mask;
}
inline constexpr std::uint32_t any_count = ~0u;

inline bool ParameterRule::accepts(std::int64_t count) const {
    if (accepted == any_count) return true;
    return count >= 0 && count < 32 && ((accepted >> count) & 1u) != 0;
}

// Which atom counts a mode can evaluate, checked before every evaluation.
struct AtomRule {
    enum class Kind {
        any,
        exactly,               // `count` atoms, else an orderly stop with `message` records
        water_molecules,       // whole O, H, H triples (none included), else the water record and a stop
        some_water_molecules,  // as water_molecules, but at least one molecule
        at_least_one,          // a run-time error when there is no atom to act on
    };
    Kind kind = Kind::any;
    std::int32_t count = 0;
    std::array<std::string_view, 3> records;  // of the stop; unused ones empty
};

// The neighbour lists of a pair mode: which -o value is the cut-off, and the factor of the first
// list radius (rebuilds all use list_radius_factor).
struct ListRule {
    int cutoff_parameter = -1;  // -1: the mode keeps no lists
    double first_radius_factor = 0;
    bool kept() const { return cutoff_parameter >= 0; }
};

using ModelFactory = std::unique_ptr<Model> (*)(std::span<const double> parameters);

struct ModeRow {
    std::string_view keyword;
    ParameterRule parameters;
    AtomRule atoms;
    ExtraShape extra = ExtraShape::blank;
    bool starts_initialised = true;  // false: STATUS answers NEEDINIT until the server sends INIT
    ListRule lists;
    ModelFactory make = nullptr;
};

// Every mode, in the order in which a keyword is tested.
std::span<const ModeRow> mode_table();

// The row of a keyword; null when there is none.
const ModeRow* find_mode(std::string_view keyword);

// Whether the mode reports a friction tensor (3 nat x 3 nat doubles).
inline bool keeps_friction(const ModeRow& row) { return row.extra == ExtraShape::dipole_friction; }
