// Cell lists in fractional coordinates: the points of a periodic cell (any shape) binned into a
// grid of counts[0] x counts[1] x counts[2] bins, and the bins around a bin within a reach. The
// pair-list build, the real-space Ewald sums and the dipole model all find their partners here;
// each chooses its own bin counts and walks the bins in its own order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "atoms.hpp"

class CellGrid {
public:
    using Counts = std::array<std::int64_t, 3>;

    // Sets the bins per axis (each at least 1) and makes room for `points` points; storage is
    // kept between calls, so a grid rebuilt every step allocates only when it grows.
    void reset(const Counts& counts, std::int64_t points);

    // Places point i at fractional coordinates u, wrapped into [0, 1) along each axis (a
    // non-finite coordinate lands in bin 0). Returns where the point sits within its bin, in bin
    // widths (each component in [0, 1]).
    Vec3 place(std::int64_t i, const Vec3& u);

    // Sorts the placed points by bin, keeping increasing index within a bin (a counting sort).
    void sort();

    const Counts& counts() const { return counts_; }
    std::int64_t total() const { return counts_[0] * counts_[1] * counts_[2]; }
    // Bin index of a point: x fastest, z slowest.
    std::int64_t bin_of(std::int64_t i) const { return bin_of_[static_cast<std::size_t>(i)]; }
    // Bin indices along each axis of a point.
    const std::array<std::int64_t, 3>& cell_of(std::int64_t i) const { return cell_of_[static_cast<std::size_t>(i)]; }
    std::int64_t bin(std::int64_t x, std::int64_t y, std::int64_t z) const {
        return (z * counts_[1] + y) * counts_[0] + x;
    }
    // After sort: the points of bin b are members()[start(b) .. start(b + 1)), in increasing order.
    std::int64_t start(std::int64_t b) const { return start_[static_cast<std::size_t>(b)]; }
    std::span<const std::int32_t> members() const { return members_; }
    std::span<const std::int32_t> members(std::int64_t b) const {
        return std::span<const std::int32_t>(members_).subspan(static_cast<std::size_t>(start(b)),
                                                               static_cast<std::size_t>(start(b + 1) - start(b)));
    }

    // The bins within `reach` bins of bin b along each axis, each once, x fastest: along an axis of
    // at most 2 reach + 1 bins every bin in increasing order, otherwise the offsets -reach .. reach
    // wrapped periodically.
    void neighbours(std::int64_t b, std::int64_t reach, std::vector<std::int64_t>& out) const;

    // After sort: the members of the bins that neighbours() gives, in its order, as runs of
    // consecutive places in members(), [begin, end). A run ends only where the next bin's members
    // do not follow on, so a row of bins along x, or the whole grid when the reach covers it, is
    // one run; no run is empty.
    void neighbour_runs(std::int64_t b, std::int64_t reach, std::vector<std::array<std::int64_t, 2>>& out) const;

    // After sort, for a half pair sum in bin order: for the point at each position k of
    // members(), the runs [begin, end) of later positions in the bins within `reach` of its bin
    // (bins in increasing index order, runs that meet merged), at
    // runs[2 run_start[k] .. 2 run_start[k + 1]) as begin, end in turn. run_start needs room for
    // the points and one more; bins is scratch.
    void later_runs(std::int64_t reach, std::span<std::int64_t> run_start, std::vector<std::int64_t>& runs,
                    std::vector<std::int64_t>& bins) const;

private:
    Counts counts_{1, 1, 1};
    std::vector<std::int64_t> bin_of_;
    std::vector<std::array<std::int64_t, 3>> cell_of_;
    std::vector<std::int64_t> start_;
    std::vector<std::int64_t> next_;
    std::vector<std::int32_t> members_;
};

// Bins per axis of an orthorhombic box with the lengths `box`: each bin at least `width` wide
// (with a relative margin of 1e-6, so that rounding of the binned coordinates never moves a
// partner beyond the reach), at most 2^20 per axis, and not many more bins than points (the
// axis with the most bins halved until there are at most 2 points + 64).
CellGrid::Counts box_bin_counts(const Vec3& box, double width, std::int64_t points);

// The spacing of the lattice planes across each axis of a cell (columns are the lattice
// vectors): |det| / |b x c| for axis a, and so on. A cut-off sphere spans cutoff / spacing of the
// cell along that axis in fractional coordinates. Zeros for a singular or non-finite cell.
Vec3 plane_spacings(const Mat3& cell);
