/*
 * Checks the water surface's coefficient and exponent tables: chosen entries against their decimal
 * values, which coefficients are zero given each energy row's polynomial order, and the order and
 * uniqueness of the exponent rows. The helper order turns a row's exponent entries, which start at
 * one, into a total polynomial order (for example {2, 1, 1} gives 1), and the last two tests rely
 * on it.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "pes/water/pswater_tables.hpp"

namespace {

using pswater::ExponentRow;

// Total polynomial order of a row: the exponent entries minus one each.
int order(const ExponentRow& row) { return row[0] + row[1] + row[2] - 3; }

TEST(PswaterTables, PublishedValuesAtTheirRows) {
    struct Case {
        const char* table;
        double value;
        double expected;
    };
    // The labels count rows from one, as the failure messages print them, so each label's array
    // index is one less.
    const Case cases[] = {
        {"c5za(1)", pswater::c5za[0], 42278.462684916},
        {"c5za(2)", pswater::c5za[1], 0.045859382909906},
        {"c5za(3)", pswater::c5za[2], 9480.4986183058},
        {"c5za(245)", pswater::c5za[244], -220949.39343618},
        {"cbasis(1)", pswater::cbasis[0], 0.00069770019624764},
        {"cbasis(2)", pswater::cbasis[1], -24.209870001642},
        {"ccore(1)", pswater::ccore[0], 0.024332191647159},
        {"ccore(2)", pswater::ccore[1], -29.749090113656},
        {"crest(1)", pswater::crest[0], 0.0},
        {"crest(2)", pswater::crest[1], -4.743093017},
        {"coefd(1)", pswater::coefd[0], -0.002168968608673},
        {"coefd(2)", pswater::coefd[1], 0.014910379754728},
        {"coefd(84)", pswater::coefd[83], 0.15141050914514},
    };
    // The literals are the same decimal numbers, so the doubles must be identical.
    for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.table;
}

// Every energy row needs a non-zero c5za, cbasis and ccore are non-zero exactly for orders up to
// 6, and crest only for orders 1 to 4.
TEST(PswaterTables, NonZeroPatternFollowsThePolynomialOrder) {
    int low_order_rows = 0, rest_rows = 0;
    for (std::size_t j = 0; j < pswater::energy_rows; ++j) {
        const int s = order(pswater::idx[j]);
        EXPECT_NE(pswater::c5za[j], 0.0) << "row " << j + 1;
        const bool low_order = s <= 6;
        low_order_rows += low_order;
        EXPECT_EQ(pswater::cbasis[j] != 0.0, low_order) << "row " << j + 1;
        EXPECT_EQ(pswater::ccore[j] != 0.0, low_order) << "row " << j + 1;
        if (pswater::crest[j] != 0.0) {
            ++rest_rows;
            EXPECT_GE(s, 1) << "row " << j + 1;
            EXPECT_LE(s, 4) << "row " << j + 1;
        }
    }
    // The counts pin the size of each group, so a row moved into or out of a group fails the test
    // even when the per-row checks pass.
    EXPECT_EQ(low_order_rows, 50);
    EXPECT_EQ(rest_rows, 18);
}

TEST(PswaterTables, ExponentRowsInTableOrder) {
    struct Case {
        const char* table;
        ExponentRow row;
        ExponentRow expected;
    };
    const Case cases[] = {
        {"idx(1)", pswater::idx[0], {1, 1, 1}},     {"idx(2)", pswater::idx[1], {1, 1, 2}},
        {"idx(15)", pswater::idx[14], {1, 1, 15}},  {"idx(16)", pswater::idx[15], {2, 1, 1}},
        {"idx(245)", pswater::idx[244], {9, 1, 7}}, {"idxd(1)", pswater::idxd[0], {1, 1, 1}},
        {"idxd(2)", pswater::idxd[1], {1, 1, 2}},   {"idxd(3)", pswater::idxd[2], {1, 2, 1}},
        {"idxd(4)", pswater::idxd[3], {2, 1, 1}},   {"idxd(84)", pswater::idxd[83], {7, 1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.row, c.expected) << c.table;

    // Energy rows: bond exponents ordered m1 >= m2, total order never above 8 (and the angular
    // exponent within 14 - s); charge rows: every monomial up to order 6 exactly once.
    for (const auto& row : pswater::idx) {
        EXPECT_GE(row[0], row[1]);
        // The bond exponents alone give an order of at most 8; for example {9, 1, 7} has 9 + 1 - 2
        // = 8 and a total order of 14.
        EXPECT_LE(row[0] + row[1] - 2, 8);
        EXPECT_LE(order(row), 14);
    }
    for (std::size_t j = 0; j < pswater::charge_rows; ++j) {
        EXPECT_LE(order(pswater::idxd[j]), 6);
        // Each row is compared with every earlier one, so a duplicate is caught anywhere in the
        // table.
        for (std::size_t k = 0; k < j; ++k) {
            EXPECT_NE(pswater::idxd[j], pswater::idxd[k]);
        }
        if (j > 0) {
            // A non-decreasing order keeps the charge rows grouped by order.
            EXPECT_GE(order(pswater::idxd[j]), order(pswater::idxd[j - 1]));
        }
    }
}

}  // namespace
