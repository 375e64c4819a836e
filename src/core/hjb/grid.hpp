// The level-set grid: a box of 1 to 5 axes cut into equal cells whose centres are the nodes. Grid
// functions are flat row-major arrays over it (the last axis fastest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::hjb {

inline constexpr std::size_t MAX_AXES = 5;

// What the ghost cells beyond an axis's edges hold.
enum class BoundaryCondition : std::uint8_t { Periodic, ExtrapolateAwayFromZero };

class LevelSetGrid {
public:
    // Panics on lists of different lengths, an axis count outside 1..=5, a zero node count or
    // max ≤ min (NaN included), checked axis by axis.
    LevelSetGrid(const std::vector<double>& min, const std::vector<double>& max, const std::vector<std::uint64_t>& n);

    LevelSetGrid with_boundary(BoundaryCondition condition) &&;

    std::size_t ndim() const { return n_.size(); }
    std::uint64_t n(std::size_t axis) const { return n_.at(axis); }
    double dx(std::size_t axis) const { return dx_.at(axis); }
    const std::vector<double>& axis(std::size_t axis) const { return axes_.at(axis); }
    BoundaryCondition boundary(std::size_t axis) const { return boundary_.at(axis); }
    const std::vector<std::uint64_t>& shape() const { return n_; }
    const std::vector<std::vector<double>>& axis_coordinates() const { return axes_; }
    // The node count, the product of the shape (the caller has checked that it fits).
    std::size_t size() const;

    // Panics with "网格函数形状 {} 与网格 {} 不一致" unless `shape` equals the grid's.
    void check_shape(const std::vector<std::uint64_t>& shape) const;

private:
    std::vector<double> dx_;
    std::vector<std::uint64_t> n_;
    std::vector<std::vector<double>> axes_;
    std::vector<BoundaryCondition> boundary_;
};

// "[3, 4]".
std::string shape_text(const std::vector<std::uint64_t>& shape);

}  // namespace orvik::hjb
