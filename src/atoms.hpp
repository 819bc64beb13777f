// Per-atom arrays in the driver's storage: nat rows and 3 columns, atom index fastest
// (all x, then all y, then all z). AtomArray is a non-owning view, so atoms(i, k) reads as
// component k of atom i (both counted from 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

template <typename T>
class AtomView {
public:
    AtomView() = default;
    AtomView(T* data, std::int64_t nat) : data_(data), nat_(nat) {}
    template <typename U, typename = std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>>>
    AtomView(const AtomView<U>& other) : data_(other.data()), nat_(other.nat()) {}

    T& operator()(std::int64_t i, int k) const { return data_[i + k * nat_]; }
    std::int64_t nat() const { return nat_; }
    T* data() const { return data_; }
    std::span<T> all() const { return {data_, static_cast<std::size_t>(3 * nat_)}; }
    // Column k: component k of every atom.
    T* column(int k) const { return data_ + k * nat_; }
    std::array<double, 3> row(std::int64_t i) const { return {(*this)(i, 0), (*this)(i, 1), (*this)(i, 2)}; }

private:
    T* data_ = nullptr;
    std::int64_t nat_ = 0;
};

using AtomArray = AtomView<double>;
using ConstAtomArray = AtomView<const double>;

// 3x3 matrix, m[i][j] is element (i, j); a cell's columns are its lattice vectors.
using Mat3 = std::array<std::array<double, 3>, 3>;
using Vec3 = std::array<double, 3>;
