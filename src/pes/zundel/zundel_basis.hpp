// Permutation-invariant polynomial bases of the Zundel cation H5O2+ in scaled pair variables.
// Each basis is an ordered list of products of Hermite functions of invariant generators; the
// order is the layout of the coefficient file that weights it, so it is generated here from the
// generator tables by one fixed construction, once, and then evaluated by a precomputed program.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zundel {

// Symmetric 7 x 7 table of scaled pair variables, s(i, j) at index i + 7 j (first index fastest).
using PairTable = std::array<double, 49>;

// Normalised Hermite function h_n(x) = H_n(x) / sqrt(2^(n+1) n!) for n >= 2, h_0 = 1, h_1 = x
// (n from 0 to 7).
double hermite(int n, double x);

// One generator of a basis: the average of a term over the basis's permutation group, i.e. the
// mean of its distinct images. A term is a product of factors written "sij" (pair variable of
// positions i < j), "Ai", "Bi", "Ci" (atom-centred means) or "hk(...)" (Hermite function of
// order k of one of those), joined by '*'; a leading "2*" doubles the average and the term "0"
// is identically zero. Two rows with the same position add up to one generator.
struct GeneratorRow {
    int degree;
    int position;  // where the generator stands in the list as an entry on its own
    const char* term;
    int orbit;  // number of distinct images of the term
};

enum class ProductOrder { colex, lex };

// How the products of irreducible secondaries of one degree are ordered, and which products are
// left out of the list.
struct SecondaryListRule {
    int degree;
    ProductOrder order;
    std::span<const std::array<int, 2>> excluded;
};

// Everything particular to one basis: the like atoms (positions that the group permutes among
// themselves), the generators, and the secondary-list rules.
struct BasisDefinition {
    std::span<const int> hydrogens;  // permuted among themselves; the means A and C run over them
    std::span<const int> oxygens;    // permuted among themselves; the mean B runs over them
    std::span<const GeneratorRow> primaries;
    std::span<const GeneratorRow> irreducibles;
    std::span<const SecondaryListRule> rules;  // degrees not listed: colex order, nothing left out
    int highest_degree;
    int highest_secondary_degree;  // degrees above it consist of primary passes alone
};

const BasisDefinition& energy_basis_definition();  // five like hydrogens, two like oxygens
const BasisDefinition&
hydrogen_basis_definition();                       // four like hydrogens, two like oxygens, one distinguished hydrogen
const BasisDefinition& oxygen_basis_definition();  // five like hydrogens, one other and one distinguished oxygen

class InvariantBasis {
public:
    explicit InvariantBasis(const BasisDefinition& definition);

    // Number of entries up to the highest degree.
    std::int32_t size() const { return static_cast<std::int32_t>(entries_.size()); }
    // The size codes accepted by evaluate: the number of entries up to each degree.
    std::span<const std::int32_t> accepted_sizes() const { return accepted_sizes_; }

    // Writes entries 0 .. m-1 into v. A size code that is not accepted, or that v cannot hold,
    // stops the program with "getv - wrong dimension" before anything is written.
    void evaluate(std::int32_t m, const PairTable& s, std::span<double> v);

    // Layout of the list, for checks: the exponents of the primaries (P1 first) and the positions
    // of the irreducible secondaries (ascending, repeated for a square) of each entry.
    struct Entry {
        std::vector<int> exponents;
        std::vector<int> secondaries;
        int degree;
    };
    const Entry& entry(std::int32_t k) const { return entries_[static_cast<std::size_t>(k)]; }
    // "1", "P1^2*P3", "P2*S15", "S47*S48", "S15^3".
    std::string describe(std::int32_t k) const;
    // Number of distinct images found for each part of every generator row (primaries, then
    // irreducibles, in table order).
    std::span<const int> orbit_sizes() const { return orbit_sizes_; }

private:
    // The sum of the factors of the leaf edges plus, over the product edges, (factor value) x
    // (child node's sum).
    struct Node {
        std::uint32_t leaf_begin, leaf_end, product_begin, product_end;
    };
    struct Edge {
        std::uint16_t factor, child;
    };
    struct Variable {  // a pair variable or an atom-centred mean, with its Hermite slots
        int kind;      // 0 pair, 1 A, 2 B, 3 C
        int i, j;
        int highest_order;
        std::uint16_t first_slot;  // slot of order 1; order k at first_slot + k - 1
    };
    struct Part {
        double weight;  // scale / orbit
        std::uint16_t node;
    };
    struct SimpleOp {  // an entry that is a generator or a Hermite function of one
        std::int32_t position;
        int order;
        int generator;
    };
    struct ProductOp {  // an entry that is the product of two earlier entries
        std::int32_t position, a, b;
    };

    std::vector<Entry> entries_;
    std::vector<std::int32_t> accepted_sizes_;
    std::vector<int> orbit_sizes_;
    int primary_count_ = 0;
    std::vector<int> hydrogens_, oxygens_;

    std::vector<Variable> variables_;
    std::vector<Node> nodes_;
    std::vector<std::uint16_t> leaf_factors_;
    std::vector<Edge> product_edges_;
    std::vector<std::uint32_t> generator_parts_;  // generator g owns parts_[generator_parts_[g] ..[g+1])
    std::vector<Part> parts_;
    std::vector<SimpleOp> simple_ops_;
    std::vector<ProductOp> product_ops_;
    int slot_count_ = 0;

    // Work space, sized once: slot and node values, generator values.
    std::vector<double> values_;
    std::vector<double> generator_values_;

    friend class BasisBuilder;
};

// The three bases of the Zundel surfaces, built once from the generator tables. Each basis keeps
// its own work space, so evaluating one allocates nothing.
struct Bases {
    InvariantBasis energy{energy_basis_definition()};
    InvariantBasis hydrogen{hydrogen_basis_definition()};
    InvariantBasis oxygen{oxygen_basis_definition()};

    // getv_x5y2: the energy basis, five hydrogens at positions 0-4, oxygens at 5 and 6; up to
    // 7785 entries.
    void getv_x5y2(std::int32_t m, const PairTable& s, std::span<double> v) { energy.evaluate(m, s, v); }
    // getv_x4y2z: the distinguished-hydrogen basis, hydrogens 0-3, oxygens 4 and 5, the
    // distinguished hydrogen at 6; up to 2512 entries.
    void getv_x4y2z(std::int32_t m, const PairTable& s, std::span<double> v) { hydrogen.evaluate(m, s, v); }
    // getv_x5yz: the distinguished-oxygen basis, hydrogens 0-4, the other oxygen at 5, the
    // distinguished one at 6; up to 4274 entries.
    void getv_x5yz(std::int32_t m, const PairTable& s, std::span<double> v) { oxygen.evaluate(m, s, v); }
};

}  // namespace zundel

using zundel::PairTable;
