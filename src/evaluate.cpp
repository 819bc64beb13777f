#include "evaluate.hpp"

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "runtime/alloc.hpp"
#include "runtime/record.hpp"
#include "runtime/stop.hpp"
#include "wire_order.hpp"

namespace {

bool finite(std::span<const double> values) {
    bool ok = true;
    for (double v : values) ok &= std::isfinite(v);
    return ok;
}

bool finite(const Mat3& m) {
    bool ok = true;
    for (const auto& row : m) ok &= finite(row);
    return ok;
}

[[noreturn]] void non_finite(const ModeRow& mode, std::string_view what) {
    rt::runtime_error("Mode " + std::string(mode.keyword) + " produced a non-finite " + std::string(what));
}

// The values that the mode's extra text reports: each must be a number, since JSON has no
// words for NaN or an infinity.
void check_extra_finite(const ModeRow& mode, const ExtraValues& x) {
    switch (mode.extra) {
        case ExtraShape::blank: return;
        case ExtraShape::dipole:
            if (!finite(x.dipole)) non_finite(mode, "dipole");
            return;
        case ExtraShape::dipole_friction:
            if (!finite(x.dipole)) non_finite(mode, "dipole");
            if (!finite(x.friction)) non_finite(mode, "friction");
            return;
        case ExtraShape::dipole_derivative_polarizability:
            if (!finite(x.dipole)) non_finite(mode, "dipole");
            if (!finite(x.dipole_derivative)) non_finite(mode, "dipole derivative");
            if (!finite(x.polarizability)) non_finite(mode, "polarizability");
            return;
        case ExtraShape::pair_polarizability:
            if (!std::isfinite(x.pair_polarizability)) non_finite(mode, "polarizability");
            if (!finite(x.polarizability_derivative)) non_finite(mode, "polarizability derivative");
            return;
    }
}

// The friction tensor is (3 nat) x (3 nat) and only the double-well modes report it: a count whose
// tensor has more bytes than a size can hold is refused before anything is read or allocated.
void refuse_unsizable_count(const ModeRow& mode, std::int32_t nat) {
    const std::int64_t n3 = 3 * static_cast<std::int64_t>(nat);
    if (keeps_friction(mode) && rt::bytes_overflow(n3, n3, sizeof(double))) rt::size_overflow();
}

// The per-atom arrays for nat atoms beside the wire buffer, which already holds the positions:
// positions and forces in storage order, and the per-atom values of the mode's extra text.
void allocate_atom_arrays(DriverState& s) {
    const std::int64_t n3 = 3 * static_cast<std::int64_t>(s.nat);
    const bool friction = keeps_friction(s.mode());
    const auto per_atom_bytes = static_cast<std::uint64_t>(n3) * sizeof(double);
    const ExtraShape shape = s.mode().extra;
    const bool dipole_derivative = shape == ExtraShape::dipole_derivative_polarizability;
    const bool polarizability_derivative = shape == ExtraShape::pair_polarizability;
    const int arrays = 2 + (dipole_derivative ? 1 : 0) + (polarizability_derivative ? 1 : 0);
    rt::require_memory(arrays * per_atom_bytes + (friction ? static_cast<std::uint64_t>(n3) * per_atom_bytes : 0));
    rt::allocate(s.atoms_store, n3);
    rt::allocate(s.forces_store, n3);
    if (dipole_derivative) rt::allocate(s.extra.dipole_derivative, n3);
    if (polarizability_derivative) rt::allocate(s.extra.polarizability_derivative, n3);
    if (friction) rt::allocate(s.extra.friction, n3 * n3);
}

// A position that is not a number would silently drop out of the pair searches and give a
// plausible but wrong result: it is refused, naming the first atom at fault.
void refuse_non_finite_positions(std::span<const double> wire) {
    for (std::size_t k = 0; k < wire.size(); ++k)
        if (!std::isfinite(wire[k]))
            rt::runtime_error("POSDATA message with a non-finite coordinate of atom " + std::to_string(k / 3 + 1));
}

// Stops with the mode's message when nat is not a count the mode can evaluate.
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

}  // namespace

void accept_positions(DriverState& s, std::int32_t count, const ReadPositions& read) {
    if (s.nat >= 0) {
        if (count != s.nat)
            rt::runtime_error("POSDATA message with " + std::to_string(count) + " atoms after the first one had " +
                              std::to_string(s.nat));
        read(s.msgbuffer, s.msgbuffer.size());
        if (!wire_to_storage(s.msgbuffer.data(), s.atoms())) refuse_non_finite_positions(s.msgbuffer);
        return;
    }
    if (count < 0) rt::runtime_error("POSDATA message with a negative atom count " + std::to_string(count));
    s.nat = count;
    if (s.settings.verbosity >= 1) rt::print_record(" Allocating buffer and data arrays, with ", s.nat, " atoms");
    refuse_unsizable_count(s.mode(), s.nat);
    read(s.msgbuffer, 3 * static_cast<std::size_t>(count));
    // The other arrays are sized only for positions that arrived and a count the mode takes.
    refuse_non_finite_positions(s.msgbuffer);
    check_atom_count(s.mode(), s.nat);
    allocate_atom_arrays(s);
    wire_to_storage(s.msgbuffer.data(), s.atoms());  // every value finite, as checked above
}

void compute_step(DriverState& s) {
    const ModeRow& mode = s.mode();
    PairList pairs;
    if (mode.lists.kept()) {
        update_neighbour_lists(s.lists, s.atoms(), s.cell, s.cell_inverse, s.settings.verbosity);
        pairs = {s.lists.index_list, s.lists.neighbour_list, s.lists.cutoff};
    }
    Step step{s.cell,   s.cell_inverse, s.atoms(), mode.lists.kept() ? &pairs : nullptr,
              s.energy, s.forces(),     s.virial,  s.extra};
    clear_results(step);
    s.model->compute(step);
}

void evaluate_step(DriverState& s) {
    const ModeRow& mode = s.mode();
    compute_step(s);
    // The pair potentials report their energy at -v.
    if (mode.lists.kept() && s.settings.verbosity >= 1) rt::print_record(" Calculated energy is ", s.energy);
    // A non-finite result is never sent to the server as if it were one.
    const bool forces_finite = storage_to_wire(s.forces(), s.msgbuffer.data());
    if (!std::isfinite(s.energy) || !forces_finite || !finite(s.virial)) non_finite(mode, "energy, force or virial");
    check_extra_finite(mode, s.extra);
    s.hasdata = true;
}
