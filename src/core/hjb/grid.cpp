/*
 * Validates the bounds and node counts, then builds each axis's cell width and cell-centre node
 * coordinates. Every axis starts with periodic boundaries, which with_boundary can replace. size
 * and check_shape let callers verify grid functions against the shape.
 */
#include "core/hjb/grid.hpp"

#include "core/support/format.hpp"
#include "core/support/panic.hpp"

namespace orvik::hjb {

LevelSetGrid::LevelSetGrid(const std::vector<double>& min, const std::vector<double>& max,
                           const std::vector<std::uint64_t>& n)
    : n_(n) {
    if (min.size() != max.size() || min.size() != n.size()) panic("min/max/n 长度必须一致");
    if (n.empty() || n.size() > MAX_AXES) panic("维度必须在 1..=5 之间（processGrid maxDimension）");
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (n[i] < 1) panic(fill("第 {} 维节点数必须为正", {std::to_string(i)}));
        if (!(max[i] > min[i])) panic(fill("第 {} 维必须 max > min", {std::to_string(i)}));
    }
    for (std::size_t i = 0; i < n.size(); ++i) {
        // Nodes are cell centres, so min and max are not nodes: min 0, max 1 and n 4 give dx 0.25
        // and nodes 0.125, 0.375, 0.625, 0.875.
        const double step = (max[i] - min[i]) / static_cast<double>(n[i]);
        dx_.push_back(step);
        std::vector<double> nodes(n[i]);
        for (std::uint64_t k = 0; k < n[i]; ++k) nodes[k] = (static_cast<double>(k) + 0.5) * step + min[i];
        axes_.push_back(std::move(nodes));
    }
    boundary_.assign(n.size(), BoundaryCondition::Periodic);
}

// This is callable only on an rvalue. It sets one condition on every axis and moves the grid out.
LevelSetGrid LevelSetGrid::with_boundary(BoundaryCondition condition) && {
    boundary_.assign(n_.size(), condition);
    return std::move(*this);
}

std::size_t LevelSetGrid::size() const {
    std::size_t count = 1;
    for (std::uint64_t k : n_) count *= k;
    return count;
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

void LevelSetGrid::check_shape(const std::vector<std::uint64_t>& shape) const {
    if (shape != n_) {
        const std::string left = shape_text(shape), right = shape_text(n_);
        // The message quotes both shapes, e.g. [3, 4] against [3, 5], in assertion-failure form
        // with left and right lines.
        panic("assertion `left == right` failed: " + fill("网格函数形状 {} 与网格 {} 不一致", {left, right}) +
              "\n  left: " + left + "\n right: " + right);
    }
}

}  // namespace orvik::hjb
