/*
 * Builds each invariant basis from its definition tables and then evaluates it. Construction
 * parses every generator row into a sorted monomial of Hermite factors, expands it into its
 * distinct images under the permutations of like atoms, and gives each variable a run of value
 * slots. It compiles every image sum into a tree of shared nodes, lists the entries degree by
 * degree, and reduces each entry to a Hermite function of one generator or a product of two
 * earlier entries. Evaluation replays the same stages in order: variable slots, nodes, generator
 * values, entries. Errors in the tables throw std::logic_error, and a bad size code at evaluation
 * calls rt::stop.
 */
#include "pes/zundel/zundel_basis.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "runtime/stop.hpp"

namespace zundel {

// Expands the polynomial in x² and divides by the normalising constant of the header's formula.
// For n = 3 that constant is sqrt(2^4 · 3!) = sqrt(96) ≈ 9.798, and h_2(1) = (4 − 2) · 0.25 = 0.5.
double hermite(int n, double x) {
    const double x2 = x * x;
    switch (n) {
        case 0: return 1.0;
        case 1: return x;
        case 2: return (4.0 * x2 - 2.0) * 0.25;
        case 3: return (8.0 * x2 - 12.0) * x / 9.797958971132712;
        case 4: return ((16.0 * x2 - 48.0) * x2 + 12.0) / 27.712812921102035;
        case 5: return ((32.0 * x2 - 160.0) * x2 + 120.0) * x / 87.63560920082658;
        case 6: return (((64.0 * x2 - 480.0) * x2 + 720.0) * x2 - 120.0) / 303.5786553761644;
        case 7: return (((128.0 * x2 - 1344.0) * x2 + 3360.0) * x2 - 1680.0) * x / 1135.8873183551264;
        // Orders outside 0..7 throw. evaluate calls this both for variable slots and for the order
        // of a SimpleOp, so a listed power above 7 also reaches this case.
        default: throw std::logic_error("hermite: order out of range");
    }
}

namespace {

// Atom indices in a term are single digits, so they run from 0 to 6.
constexpr int atom_count = 7;
constexpr int highest_order = 7;

// These codes are stored in Variable::kind. evaluate's switch treats any code other than 0, 1 and
// 2 as C.
enum VariableKind { pair_variable = 0, mean_a = 1, mean_b = 2, mean_c = 3 };

// One factor of a term: h_order of a pair variable s(i, j), i < j, or of a mean at atom i.
struct Factor {
    // order is 1 for a bare variable and 2..7 inside hK(...); j stays -1 for the atom-centred
    // means.
    int order, kind, i, j;
    int outer = -1;  // j for a pair that involves an atom other than the like hydrogens, else -1
    // The order of factors within a monomial: pairs with a non-hydrogen (or distinguished) atom
    // first, then higher Hermite orders first. The sum over the images then shares its leading
    // factors often (there are few such pairs), which makes the sum program short.
    auto key() const { return std::make_tuple(outer < 0, -order, outer, kind, i, j); }
    bool operator<(const Factor& o) const { return key() < o.key(); }
    bool operator==(const Factor& o) const { return key() == o.key(); }
};

using Monomial = std::vector<Factor>;  // sorted

// A parsed term holds the "2*" scale, a flag for the literal term "0", and its factors in Factor
// order.
struct ParsedTerm {
    double scale = 1.0;
    bool zero = false;
    Monomial factors;
};

// Throws std::logic_error carrying the whole term text, so every table error points at its row.
[[noreturn]] void bad_table(const std::string& what, const char* term) {
    throw std::logic_error("Zundel basis table: " + what + " in term \"" + term + "\"");
}

// Accepts exactly one digit 0..6 and advances past it, so "s05" names the pair (0, 5).
int parse_index(const char*& p, const char* term) {
    if (*p < '0' || *p >= '0' + atom_count) bad_table("atom index", term);
    return *p++ - '0';
}

// 's' reads two atoms and stores them ordered, so "s52" and "s25" give the same factor; A, B and C
// read one atom. The default case throws, so an unknown letter never reaches the index read below.
Factor parse_variable(const char*& p, int order, const char* term) {
    Factor f{order, pair_variable, 0, -1};
    switch (*p++) {
        case 's': {
            const int i = parse_index(p, term);
            const int j = parse_index(p, term);
            if (i == j) bad_table("pair of one atom", term);
            f.i = std::min(i, j);
            f.j = std::max(i, j);
            return f;
        }
        case 'A': f.kind = mean_a; break;
        case 'B': f.kind = mean_b; break;
        case 'C': f.kind = mean_c; break;
        default: bad_table("variable", term);
    }
    f.i = parse_index(p, term);
    return f;
}

// The grammar is an optional "2*", then factors joined by '*', each a bare variable (order 1) or
// hK(variable) with K from 2 to 7. For example, "2*h3(s05)*A1" gives scale 2 and the factors h3 of
// s(0, 5) and A at atom 1, for degree 4.
ParsedTerm parse_term(const char* term) {
    ParsedTerm t;
    const char* p = term;
    if (std::string_view(term) == "0") {
        t.zero = true;
        return t;
    }
    if (p[0] == '2' && p[1] == '*') {
        t.scale = 2.0;
        p += 2;
    }
    for (;;) {
        if (*p == 'h') {
            ++p;
            if (*p < '2' || *p > '0' + highest_order) bad_table("Hermite order", term);
            const int order = *p++ - '0';
            if (*p++ != '(') bad_table("missing '('", term);
            t.factors.push_back(parse_variable(p, order, term));
            if (*p++ != ')') bad_table("missing ')'", term);
        } else {
            t.factors.push_back(parse_variable(p, 1, term));
        }
        if (*p == '\0') break;
        if (*p++ != '*') bad_table("missing '*'", term);
    }
    // Here every factor still has outer = -1; image recomputes outer for each permuted copy and
    // sorts again.
    std::sort(t.factors.begin(), t.factors.end());
    return t;
}

// The degree is the sum of Hermite orders. add_row rejects a nonzero term whose sum differs from
// its row's degree.
int degree_of(const ParsedTerm& t) {
    int d = 0;
    for (const Factor& f : t.factors) d += f.order;
    return d;
}

using Permutation = std::array<int, atom_count>;

// The group: every reordering of the like hydrogens combined with every reordering of the like
// oxygens; all other positions stay.
std::vector<Permutation> permutation_group(std::span<const int> hydrogens, std::span<const int> oxygens) {
    std::vector<Permutation> group;
    std::vector<int> h(hydrogens.begin(), hydrogens.end()), o(oxygens.begin(), oxygens.end());
    std::sort(h.begin(), h.end());
    // Nested next_permutation loops that start from sorted order visit every arrangement once,
    // with position hydrogens[k] mapped to h[k] and the oxygens likewise. Five hydrogens and two
    // oxygens give 5! · 2! = 240 permutations.
    do {
        std::sort(o.begin(), o.end());
        do {
            Permutation p;
            for (int a = 0; a < atom_count; ++a) p[static_cast<std::size_t>(a)] = a;
            for (std::size_t k = 0; k < h.size(); ++k) p[static_cast<std::size_t>(hydrogens[k])] = h[k];
            for (std::size_t k = 0; k < o.size(); ++k) p[static_cast<std::size_t>(oxygens[k])] = o[k];
            group.push_back(p);
        } while (std::next_permutation(o.begin(), o.end()));
    } while (std::next_permutation(h.begin(), h.end()));
    return group;
}

// hydrogens: bit k set when position k is a like hydrogen.
Monomial image(const Monomial& m, const Permutation& p, unsigned hydrogens) {
    Monomial out;
    out.reserve(m.size());
    for (Factor f : m) {
        const int i = p[static_cast<std::size_t>(f.i)];
        if (f.kind == pair_variable) {
            const int j = p[static_cast<std::size_t>(f.j)];
            f.i = std::min(i, j);
            f.j = std::max(i, j);
            // A pair counts as outer when at least one of its atoms, after relabelling, is not a
            // like hydrogen. Setting outer = j then sorts it ahead of hydrogen–hydrogen pairs, per
            // Factor::key.
            const bool with_other = !((hydrogens >> f.i) & 1u) || !((hydrogens >> f.j) & 1u);
            f.outer = with_other ? f.j : -1;
        } else {
            f.i = i;
        }
        out.push_back(f);
    }
    // Re-sorting after relabelling turns equal images into identical vectors, which orbit's unique
    // needs.
    std::sort(out.begin(), out.end());
    return out;
}

// Distinct images of a monomial, sorted.
std::vector<Monomial> orbit(const Monomial& m, const std::vector<Permutation>& group, unsigned hydrogens) {
    std::vector<Monomial> images;
    images.reserve(group.size());
    for (const Permutation& p : group) images.push_back(image(m, p, hydrogens));
    // Sorting and then unique leaves each distinct image once. Their count is the row's orbit size
    // and the divisor of its weight.
    std::sort(images.begin(), images.end());
    images.erase(std::unique(images.begin(), images.end()), images.end());
    return images;
}

}  // namespace

// Builds the list of entries and the evaluation program of one basis.
class BasisBuilder {
public:
    BasisBuilder(const BasisDefinition& def, InvariantBasis& basis) : def_(def), b_(basis) {}

    // The stages must run in this order. Slots need every variable's highest order, the sum
    // program needs the slots and slot_count_ for its node value indices, and the entry program
    // looks up the entries that build_list registered. values_ holds the slots followed by one
    // value per node.
    void build() {
        b_.hydrogens_.assign(def_.hydrogens.begin(), def_.hydrogens.end());
        b_.oxygens_.assign(def_.oxygens.begin(), def_.oxygens.end());
        collect_generators();
        assign_slots();
        build_sum_program();
        build_list();
        build_entry_program();
        b_.values_.assign(static_cast<std::size_t>(b_.slot_count_) + b_.nodes_.size(), 0.0);
        b_.generator_values_.assign(generators_.size(), 0.0);
    }

private:
    // One nonzero row of a generator: its "2*" scale and its distinct images.
    struct GeneratorPart {
        double scale;
        std::vector<Monomial> images;
    };
    // position is the generator's own list position. parts has one element per nonzero row sharing
    // that position, and no element if all its rows are "0".
    struct Generator {
        int position;
        int degree;
        std::vector<GeneratorPart> parts;
    };

    const BasisDefinition& def_;
    InvariantBasis& b_;
    std::vector<Generator> generators_;  // primaries first, then irreducibles
    std::map<int, int> irreducible_at_;  // list position -> generator index
    // Maps the (kind, i, j) of each variable to its index in b_.variables_, in order of first
    // appearance; means carry j = -1.
    std::map<std::tuple<int, int, int>, int> variable_of_;
    // Maps (exponents, secondaries) to the entry's position. It catches duplicate entries and
    // serves find_entry.
    std::map<std::pair<std::vector<int>, std::vector<int>>, std::int32_t> entry_of_;

    void add_row(const GeneratorRow& row, const std::vector<Permutation>& group, bool primary) {
        const ParsedTerm t = parse_term(row.term);
        if (!t.zero && degree_of(t) != row.degree) bad_table("degree does not match", row.term);
        // An irreducible row continues the previous generator only when it has the same position
        // and that generator is itself an irreducible; a primary always starts a new one. Rows
        // that share a position must therefore be adjacent in the table.
        const bool continues =
            !primary && generators_.size() > def_.primaries.size() && generators_.back().position == row.position;
        if (!continues) {
            generators_.push_back({row.position, row.degree, {}});
            if (!primary) irreducible_at_[row.position] = static_cast<int>(generators_.size()) - 1;
        }
        // A "0" row records orbit size 0 and adds no part. If it started a generator, that
        // generator keeps its list position and evaluates to 0.
        if (t.zero) {
            b_.orbit_sizes_.push_back(0);
            return;
        }
        // Bit k marks position k as a like hydrogen, for the outer test in image.
        unsigned hydrogens = 0;
        for (int h : def_.hydrogens) hydrogens |= 1u << h;
        GeneratorPart part{t.scale, orbit(t.factors, group, hydrogens)};
        b_.orbit_sizes_.push_back(static_cast<int>(part.images.size()));
        for (const Monomial& m : part.images)
            for (const Factor& f : m) {
                auto [it, fresh] = variable_of_.try_emplace(std::make_tuple(f.kind, f.i, f.j), 0);
                // A new variable gets the next index, with highest_order and first_slot left at
                // zero until assign_slots fills them.
                if (fresh) {
                    it->second = static_cast<int>(b_.variables_.size());
                    b_.variables_.push_back({f.kind, f.i, f.j, 0, 0});
                }
            }
        generators_.back().parts.push_back(std::move(part));
    }

    void collect_generators() {
        const auto group = permutation_group(def_.hydrogens, def_.oxygens);
        for (const GeneratorRow& row : def_.primaries) add_row(row, group, true);
        // Primaries occupy generator indices 0 .. primary_count_ − 1, so build_entry_program can
        // use primary index k directly as generator index k.
        b_.primary_count_ = static_cast<int>(def_.primaries.size());
        for (const GeneratorRow& row : def_.irreducibles) add_row(row, group, false);
    }

    int variable_index(const Factor& f) const { return variable_of_.at(std::make_tuple(f.kind, f.i, f.j)); }

    // Each variable gets one slot per Hermite order that some image uses, order 1 first.
    void assign_slots() {
        for (const Generator& g : generators_)
            for (const GeneratorPart& part : g.parts)
                for (const Monomial& m : part.images)
                    for (const Factor& f : m) {
                        auto& v = b_.variables_[static_cast<std::size_t>(variable_index(f))];
                        v.highest_order = std::max(v.highest_order, f.order);
                    }
        // Slots are consecutive per variable. Highest orders 1, 3 and 2 give first slots 0, 1 and
        // 4 and slot_count_ 6. A variable used only as h3 still gets its order-1 slot, which holds
        // x itself.
        int slot = 0;
        for (auto& v : b_.variables_) {
            v.first_slot = static_cast<std::uint16_t>(slot);
            slot += v.highest_order;
        }
        b_.slot_count_ = slot;
    }

    std::uint16_t slot_of(const Factor& f) const {
        return static_cast<std::uint16_t>(b_.variables_[static_cast<std::size_t>(variable_index(f))].first_slot +
                                          f.order - 1);
    }

    // The sum of the images of a part is evaluated as a tree over their common leading factors:
    // sum = sum over first factors f of f x (sum of the remaining factors of the images that start
    // with f). Identical subtrees, within a term and across terms, are one node.
    using NodeKey = std::pair<std::vector<std::uint16_t>, std::vector<std::pair<std::uint16_t, std::uint16_t>>>;
    std::map<NodeKey, std::uint16_t> node_of_;

    // Precondition: images[begin, end) are sorted and share their first depth factors. All images
    // of one term have the same length, so a run of equal factors either ends at this depth for
    // every member or continues for every member. For example, s01·s23, s01·s24 and s02·s34 become
    // s01·(s23 + s24) + s02·s34.
    std::uint16_t node_for(const std::vector<Monomial>& images, std::size_t begin, std::size_t end, std::size_t depth) {
        NodeKey key;
        for (std::size_t k = begin; k < end;) {
            std::size_t next = k + 1;
            while (next < end && images[next][depth] == images[k][depth]) ++next;
            const std::uint16_t factor = slot_of(images[k][depth]);
            if (images[k].size() == depth + 1)
                key.first.push_back(factor);
            else
                key.second.emplace_back(factor, node_for(images, k, next, depth + 1));
            k = next;
        }
        // A key that was already built, with the same leaves and the same factor–child pairs,
        // reuses its node, whether within a part or across generators.
        auto it = node_of_.find(key);
        if (it != node_of_.end()) return it->second;
        InvariantBasis::Node node;
        node.leaf_begin = static_cast<std::uint32_t>(b_.leaf_factors_.size());
        b_.leaf_factors_.insert(b_.leaf_factors_.end(), key.first.begin(), key.first.end());
        node.leaf_end = static_cast<std::uint32_t>(b_.leaf_factors_.size());
        node.product_begin = static_cast<std::uint32_t>(b_.product_edges_.size());
        for (const auto& [factor, child] : key.second) b_.product_edges_.push_back({factor, child});
        node.product_end = static_cast<std::uint32_t>(b_.product_edges_.size());
        // Children were pushed during the recursion above, before this node, so nodes_ is in
        // dependency order and evaluate can fill it in one forward pass. A node's value index is
        // slot_count_ plus its node number, and the uint16 fields cap that at 65535.
        const std::size_t value_index = static_cast<std::size_t>(b_.slot_count_) + b_.nodes_.size();
        if (value_index > 0xffff) throw std::logic_error("Zundel basis: too many product nodes");
        b_.nodes_.push_back(node);
        node_of_.emplace(std::move(key), static_cast<std::uint16_t>(value_index));
        return static_cast<std::uint16_t>(value_index);
    }

    void build_sum_program() {
        // generator_parts_ is a prefix table: it starts at 0 and gains the size of parts_ after
        // each generator.
        b_.generator_parts_.push_back(0);
        for (const Generator& g : generators_) {
            for (const GeneratorPart& part : g.parts) {
                const std::uint16_t node = node_for(part.images, 0, part.images.size(), 0);
                // Dividing the scale by the orbit size makes the generator the scaled mean of its
                // images. A "2*" row with 12 images gets weight 2/12 ≈ 0.167.
                b_.parts_.push_back({part.scale / static_cast<double>(part.images.size()), node});
            }
            b_.generator_parts_.push_back(static_cast<std::uint32_t>(b_.parts_.size()));
        }
    }

    std::int32_t add_entry(std::vector<int> exponents, std::vector<int> secondaries, int degree) {
        const auto index = static_cast<std::int32_t>(b_.entries_.size());
        if (!entry_of_.emplace(std::make_pair(exponents, secondaries), index).second)
            throw std::logic_error("Zundel basis: entry built twice");
        b_.entries_.push_back({std::move(exponents), std::move(secondaries), degree});
        return index;
    }

    // Products of two or more irreducibles (positions ascending) whose degrees add up to remaining.
    void products_of_degree(std::vector<int>& current, std::map<int, int>::const_iterator first, int remaining,
                            std::vector<std::vector<int>>& out) const {
        if (remaining == 0) {
            // Single irreducibles are left out here; build_list appends them after the products.
            if (current.size() >= 2) out.push_back(current);
            return;
        }
        // Recursing from the same iterator lets a position repeat but never decrease, so each
        // multiset is produced once, in ascending order. Irreducibles of degree 3 at positions 15
        // and 16 give {15,15}, {15,16} and {16,16} for remaining 6.
        for (auto it = first; it != irreducible_at_.end(); ++it) {
            const int degree = generators_[static_cast<std::size_t>(it->second)].degree;
            if (degree > remaining) continue;
            current.push_back(it->first);
            products_of_degree(current, it, remaining - degree, out);
            current.pop_back();
        }
    }

    std::vector<std::vector<int>> secondary_products(int d) const {
        std::vector<std::vector<int>> products;
        std::vector<int> current;
        products_of_degree(current, irreducible_at_.begin(), d, products);
        ProductOrder order = ProductOrder::colex;
        std::span<const std::array<int, 2>> excluded;
        // When several rules name the same degree, the last one applies.
        for (const SecondaryListRule& rule : def_.rules)
            if (rule.degree == d) {
                order = rule.order;
                excluded = rule.excluded;
            }
        // Exclusions are unordered pairs compared after sorting, so they can only remove products
        // of exactly two irreducibles.
        std::erase_if(products, [&](const std::vector<int>& p) {
            for (const auto& pair : excluded) {
                std::vector<int> e{pair[0], pair[1]};
                std::sort(e.begin(), e.end());
                if (p == e) return true;
            }
            return false;
        });
        // Example: lex puts {15,17} before {16,16}, while colex compares the reversed lists
        // (17,15) and (16,16) and puts {16,16} first.
        if (order == ProductOrder::colex) {
            // Factors from the largest position down; the smaller such list comes first.
            std::sort(products.begin(), products.end(), [](const std::vector<int>& a, const std::vector<int>& b) {
                return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
            });
        } else {
            std::sort(products.begin(), products.end());
        }
        return products;
    }

    // Degree by degree: the primary passes, then the secondary list of that degree.
    void build_list() {
        const auto primaries = static_cast<std::size_t>(b_.primary_count_);
        std::vector<std::vector<std::int32_t>> by_degree(static_cast<std::size_t>(def_.highest_degree) + 1);
        // Entry 0 is the constant, with all exponents zero and no secondaries; evaluate writes 1
        // into it.
        by_degree[0].push_back(add_entry(std::vector<int>(primaries, 0), {}, 0));
        b_.accepted_sizes_.push_back(1);
        for (int d = 1; d <= def_.highest_degree; ++d) {
            auto& current = by_degree[static_cast<std::size_t>(d)];
            for (std::size_t k = 0; k < primaries; ++k) {
                const int pd = generators_[k].degree;
                if (pd > d) continue;
                // Primary k multiplies only entries whose exponents below k are all zero, which
                // makes k the lowest primary of the result. Each product of primaries, times any
                // secondary part, therefore arises from exactly one source, and add_entry never
                // sees it twice.
                for (const std::int32_t from : by_degree[static_cast<std::size_t>(d - pd)]) {
                    // This is a copy, not a reference, because add_entry grows entries_ inside the
                    // loop and may reallocate it.
                    const InvariantBasis::Entry source = b_.entries_[static_cast<std::size_t>(from)];
                    if (std::any_of(source.exponents.begin(), source.exponents.begin() + static_cast<std::ptrdiff_t>(k),
                                    [](int e) { return e != 0; }))
                        continue;
                    std::vector<int> exponents = source.exponents;
                    ++exponents[k];
                    current.push_back(add_entry(std::move(exponents), source.secondaries, d));
                }
            }
            // Above highest_secondary_degree no new secondaries are listed, but the primary passes
            // keep multiplying the entries that hold earlier ones.
            if (d <= def_.highest_secondary_degree) {
                for (auto& product : secondary_products(d))
                    current.push_back(add_entry(std::vector<int>(primaries, 0), std::move(product), d));
                for (const auto& [position, g] : irreducible_at_)
                    if (generators_[static_cast<std::size_t>(g)].degree == d)
                        current.push_back(add_entry(std::vector<int>(primaries, 0), {position}, d));
            }
            // The cumulative count after each degree is a size code that evaluate accepts; after
            // degree 0 it is 1.
            b_.accepted_sizes_.push_back(static_cast<std::int32_t>(b_.entries_.size()));
        }
    }

    std::int32_t find_entry(const std::vector<int>& exponents, const std::vector<int>& secondaries) const {
        auto it = entry_of_.find({exponents, secondaries});
        if (it == entry_of_.end()) throw std::logic_error("Zundel basis: a factor entry is missing from the list");
        return it->second;
    }

    // Every entry is a generator, a Hermite function of one, or the product of two earlier entries:
    // the pure power of its lowest-index primary and the rest, or its first secondary (with its
    // repeats) and the other secondaries.
    void build_entry_program() {
        const std::vector<int> none(static_cast<std::size_t>(b_.primary_count_), 0);
        for (std::int32_t pos = 1; pos < b_.size(); ++pos) {
            const auto& e = b_.entries_[static_cast<std::size_t>(pos)];
            // When a primary is present, the head is the pure power of the lowest nonzero primary
            // and the rest is everything else: P1^2*P3 splits into P1^2 and P3.
            const auto lowest = std::find_if(e.exponents.begin(), e.exponents.end(), [](int x) { return x != 0; });
            std::vector<int> head_exponents = none, rest_exponents = e.exponents;
            std::vector<int> head_secondaries, rest_secondaries;
            int generator = 0, order = 0;
            if (lowest != e.exponents.end()) {
                const auto k = static_cast<std::size_t>(lowest - e.exponents.begin());
                generator = static_cast<int>(k);
                order = *lowest;
                head_exponents[k] = order;
                rest_exponents[k] = 0;
                rest_secondaries = e.secondaries;
            } else {
                // Without primaries, the head is all repeats of the first secondary: S15^2*S16
                // splits into S15^2 and S16.
                const int first = e.secondaries.front();
                generator = irreducible_at_.at(first);
                for (int q : e.secondaries) (q == first ? head_secondaries : rest_secondaries).push_back(q);
                order = static_cast<int>(head_secondaries.size());
            }
            // An entry with nothing besides its head is a Hermite function of one generator. A
            // power such as P2^3 is evaluated as h_3 of that generator, not as its cube.
            if (rest_secondaries.empty() && rest_exponents == none) {
                b_.simple_ops_.push_back({pos, order, generator});
            } else {
                const std::int32_t a = find_entry(head_exponents, head_secondaries);
                const std::int32_t c = find_entry(rest_exponents, rest_secondaries);
                // Both factors must come before pos, because evaluate fills the product entries in
                // position order.
                if (a >= pos || c >= pos) throw std::logic_error("Zundel basis: a factor entry comes later");
                b_.product_ops_.push_back({pos, a, c});
            }
        }
    }
};

InvariantBasis::InvariantBasis(const BasisDefinition& definition) { BasisBuilder(definition, *this).build(); }

std::string InvariantBasis::describe(std::int32_t k) const {
    const Entry& e = entry(k);
    std::string out;
    auto factor = [&](char letter, int index, int power) {
        if (!out.empty()) out += '*';
        out += letter + std::to_string(index);
        if (power > 1) out += '^' + std::to_string(power);
    };
    // Primaries print 1-based, so exponent index 0 is P1. Secondaries print their list position,
    // with a run of repeats shown as a power: {15,15,15} becomes S15^3.
    for (std::size_t p = 0; p < e.exponents.size(); ++p)
        if (e.exponents[p] != 0) factor('P', static_cast<int>(p) + 1, e.exponents[p]);
    for (std::size_t q = 0; q < e.secondaries.size();) {
        std::size_t next = q;
        while (next < e.secondaries.size() && e.secondaries[next] == e.secondaries[q]) ++next;
        factor('S', e.secondaries[q], static_cast<int>(next - q));
        q = next;
    }
    return out.empty() ? "1" : out;
}

void InvariantBasis::evaluate(std::int32_t m, const PairTable& s, std::span<double> v) {
    // The size code must be a degree boundary, which guarantees that every factor of an entry
    // below m is itself below m.
    if (std::find(accepted_sizes_.begin(), accepted_sizes_.end(), m) == accepted_sizes_.end() ||
        static_cast<std::size_t>(m) > v.size())
        rt::stop("getv - wrong dimension");

    // Reads only the triangle with the smaller index first, at s[min + 7 · max].
    auto pair = [&s](int i, int j) {
        return s[static_cast<std::size_t>(std::min(i, j) + atom_count * std::max(i, j))];
    };
    double* values = values_.data();
    for (const Variable& var : variables_) {
        double x = 0.0;
        switch (var.kind) {
            case pair_variable: x = pair(var.i, var.j); break;
            // A at atom i is the mean of s over the other like hydrogens, hence the divisor count
            // − 1.
            case mean_a:
                for (int j : hydrogens_)
                    if (j != var.i) x += pair(var.i, j);
                x /= static_cast<double>(hydrogens_.size() - 1);
                break;
            case mean_b:
                for (int o : oxygens_) x += pair(var.i, o);
                x /= static_cast<double>(oxygens_.size());
                break;
            // C at atom i is the mean over all like hydrogens, reading pair(h, i).
            default:
                for (int h : hydrogens_) x += pair(h, var.i);
                x /= static_cast<double>(hydrogens_.size());
                break;
        }
        // Slot first_slot holds x itself, and the higher slots hold h_k(x) up to the highest order
        // any image used.
        values[var.first_slot] = x;
        for (int k = 2; k <= var.highest_order; ++k) values[var.first_slot + k - 1] = hermite(k, x);
    }

    // The nodes follow the slots in values_, in the order node_for created them, so each child's
    // sum is ready before its parent reads it.
    double* node_value = values + slot_count_;
    for (const Node& node : nodes_) {
        double sum = 0.0;
        for (std::uint32_t l = node.leaf_begin; l < node.leaf_end; ++l) sum += values[leaf_factors_[l]];
        for (std::uint32_t e = node.product_begin; e < node.product_end; ++e)
            sum += values[product_edges_[e].factor] * values[product_edges_[e].child];
        *node_value++ = sum;
    }

    // Every generator is computed whatever m is; a generator with no parts gets 0.
    for (std::size_t g = 0; g + 1 < generator_parts_.size(); ++g) {
        double value = 0.0;
        for (std::uint32_t p = generator_parts_[g]; p < generator_parts_[g + 1]; ++p)
            value += parts_[p].weight * values[parts_[p].node];
        generator_values_[g] = value;
    }

    v[0] = 1.0;
    for (const SimpleOp& op : simple_ops_) {
        // Simple ops are in ascending position, and those at or past m are skipped.
        if (op.position >= m) continue;
        const double g = generator_values_[static_cast<std::size_t>(op.generator)];
        v[static_cast<std::size_t>(op.position)] = op.order == 1 ? g : hermite(op.order, g);
    }
    // Product ops are also in ascending position, and every simple op has already been written, so
    // both factors are set when a product reads them. The first op at or past m ends the loop, and
    // entries from m on are not written.
    for (const ProductOp& op : product_ops_) {
        if (op.position >= m) break;
        v[static_cast<std::size_t>(op.position)] =
            v[static_cast<std::size_t>(op.a)] * v[static_cast<std::size_t>(op.b)];
    }
}

}  // namespace zundel
