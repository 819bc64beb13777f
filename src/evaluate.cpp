#include "evaluate.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"

namespace {

bool all_finite(const DriverState& s) {
    if (!std::isfinite(s.energy)) return false;
    for (double f : s.forces_store)
        if (!std::isfinite(f)) return false;
    for (const auto& row : s.virial)
        for (double v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

void allocate_atom_arrays(DriverState& s) {
    const std::int64_t n3 = 3 * static_cast<std::int64_t>(s.nat);
    // The friction tensor is (3 nat) x (3 nat) and only the double-well modes report it; a
    // count whose tensor size overflows is refused before anything is allocated.
    const bool friction = keeps_friction(s.mode());
    if (friction && static_cast<unsigned __int128>(n3) * static_cast<unsigned __int128>(n3) * sizeof(double) >
                        static_cast<unsigned __int128>(INT64_MAX))
        rt::runtime_error("Integer overflow when calculating the amount of memory to allocate");
    const auto per_atom_bytes = static_cast<std::uint64_t>(n3) * sizeof(double);
    const ExtraShape shape = s.mode().extra;
    const bool dipole_derivative = shape == ExtraShape::dipole_derivative_polarizability;
    const bool polarizability_derivative = shape == ExtraShape::pair_polarizability;
    const int arrays = 3 + (dipole_derivative ? 1 : 0) + (polarizability_derivative ? 1 : 0);
    rt::require_memory(arrays * per_atom_bytes + (friction ? static_cast<std::uint64_t>(n3) * per_atom_bytes : 0));
    rt::allocate(s.msgbuffer, n3);
    rt::allocate(s.atoms_store, n3);
    rt::allocate(s.forces_store, n3);
    if (dipole_derivative) rt::allocate(s.extra.dipole_derivative, n3);
    if (polarizability_derivative) rt::allocate(s.extra.polarizability_derivative, n3);
    if (friction) rt::allocate(s.extra.friction, n3 * n3);
}

void check_atom_count(const ModeRow& mode, std::int32_t nat) {
    const AtomRule& rule = mode.atoms;
    auto stop_with_records = [&] {
        std::vector<std::string> records;
        for (std::string_view r : rule.records)
            if (!r.empty()) records.push_back(rt::record(r));
        rt::stop("ENDED", std::move(records));
    };
    switch (rule.kind) {
        case AtomRule::Kind::any: break;
        case AtomRule::Kind::exactly:
            if (nat != rule.count) stop_with_records();
            break;
        case AtomRule::Kind::water_molecules:
        case AtomRule::Kind::some_water_molecules:
            // The water models read whole O, H, H triples; the dipole model needs at least one.
            if (nat % 3 != 0 || (rule.kind == AtomRule::Kind::some_water_molecules && nat == 0))
                rt::stop("ENDED", {rt::record(" Expecting water molecules O H H O H H O H H but got ", nat, "atoms")});
            break;
        case AtomRule::Kind::at_least_one:
            if (nat < 1) rt::runtime_error("Mode " + std::string(mode.keyword) + " needs at least 1 atom");
            break;
    }
}

void evaluate_step(DriverState& s) {
    const ModeRow& mode = s.mode();
    check_atom_count(mode, s.nat);
    PairList pairs;
    if (mode.lists.kept()) {
        update_neighbour_lists(s.lists, s.atoms(), s.cell, s.cell_inverse, s.settings.verbosity);
        pairs = {s.lists.index_list, s.lists.neighbour_list, s.lists.cutoff};
    }
    Step step{s.cell,   s.cell_inverse, s.atoms(), mode.lists.kept() ? &pairs : nullptr,
              s.energy, s.forces(),     s.virial,  s.extra};
    s.model->compute(step);
    // The pair potentials report their energy at -v.
    if (mode.lists.kept() && s.settings.verbosity >= 1) rt::print_record(" Calculated energy is ", s.energy);
    // A non-finite result is never sent to the server as if it were one.
    if (!all_finite(s)) {
        std::string message = "Mode ";
        message += mode.keyword;
        message += " produced a non-finite energy, force or virial";
        rt::runtime_error(message);
    }
    s.hasdata = true;
}
