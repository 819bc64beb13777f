#include "pes/cell_list.hpp"

#include <algorithm>

#include "runtime/alloc.hpp"

namespace {

// Relative margin on the cell width, so that a separation just below the cut-off never falls
// one cell further than `reach` through rounding of the binned coordinates.
constexpr double width_margin = 1e-6;

}  // namespace

void CellList::build(const Vec3& box, double cutoff, std::int64_t reach, std::span<const double> positions) {
    const std::int64_t n = static_cast<std::int64_t>(positions.size() / 3);

    // Cells per axis, chosen in floating point and bounded before any conversion, then
    // coarsened until there are not many more cells than points.
    double cells[3];
    for (int a = 0; a < 3; ++a) {
        const double fit = std::floor(box[a] * static_cast<double>(reach) / (cutoff * (1.0 + width_margin)));
        cells[a] = (fit >= 1.0) ? std::min(fit, 1048576.0) : 1.0;  // NaN and tiny fits give one cell
    }
    const double most_cells = 2.0 * static_cast<double>(n) + 64.0;
    while (cells[0] * cells[1] * cells[2] > most_cells) {
        const int widest = (cells[0] >= cells[1] && cells[0] >= cells[2]) ? 0 : (cells[1] >= cells[2] ? 1 : 2);
        cells[widest] = std::floor(cells[widest] / 2.0);
    }
    for (int a = 0; a < 3; ++a) {
        count_[a] = static_cast<std::int64_t>(cells[a]);
        offsets_[a].clear();
        if (2 * reach + 1 >= count_[a]) {
            for (std::int64_t k = 0; k < count_[a]; ++k) offsets_[a].push_back(k);
        } else {
            for (std::int64_t k = -reach; k <= reach; ++k) offsets_[a].push_back(k);
        }
    }
    for (int a = 0; a < 3; ++a) {
        targets_[a].clear();
        for (std::int64_t home = 0; home < count_[a]; ++home) {
            const std::size_t first = targets_[a].size();
            for (std::size_t i = 0; i < offsets_[a].size(); ++i)
                targets_[a].push_back({wrap(home + offsets_[a][i], a), i});
            std::sort(targets_[a].begin() + static_cast<std::ptrdiff_t>(first), targets_[a].end(),
                      [](const Target& l, const Target& r) { return l.cell < r.cell; });
        }
    }

    const std::int64_t total = count_[0] * count_[1] * count_[2];
    cell_total_ = total;
    for (int a = 0; a < 3; ++a) width_[a] = box[a] / cells[a];
    prune_ = cutoff * cutoff * (1.0 + width_margin);

    // Cell of every point from its wrapped fractional coordinates.
    std::vector<std::int64_t> cell_of;
    std::vector<double> grid;
    rt::allocate(cell_of, n);
    rt::allocate(grid, 3 * n);
    rt::allocate(start_, total + 1);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t index = 0;
        for (int a = 0; a < 3; ++a) {
            const double u = positions[static_cast<std::size_t>(3 * i + a)] / box[a];
            double frac = u - std::floor(u);
            if (!(frac >= 0.0 && frac < 1.0)) frac = 0.0;  // non-finite coordinates go to the first cell
            grid[static_cast<std::size_t>(3 * i + a)] = frac * cells[a];
            const std::int64_t k = std::min(static_cast<std::int64_t>(frac * cells[a]), count_[a] - 1);
            index = index * count_[a] + k;
        }
        cell_of[static_cast<std::size_t>(i)] = index;
        ++start_[static_cast<std::size_t>(index + 1)];
    }
    for (std::int64_t c = 0; c < total; ++c)
        start_[static_cast<std::size_t>(c + 1)] += start_[static_cast<std::size_t>(c)];

    rt::allocate(order_, n);
    rt::allocate(grid_, 3 * n);
    std::vector<std::int64_t> fill;
    rt::allocate(fill, total);
    std::copy(start_.begin(), start_.end() - 1, fill.begin());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = cell_of[static_cast<std::size_t>(i)];
        const std::int64_t k = fill[static_cast<std::size_t>(c)]++;
        order_[static_cast<std::size_t>(k)] = i;
        for (int a = 0; a < 3; ++a)
            grid_[static_cast<std::size_t>(3 * k + a)] = grid[static_cast<std::size_t>(3 * i + a)];
    }
}
