#pragma once

// Argument checks shared by the CPU trainer and decoder. Internal.

#include <cmath>
#include <cstddef>
#include <string>

#include "vesk/core/errors.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk::native::detail {

template <typename T>
void require_contiguous(const ArrayView<const T>& a, const char* what) {
  if (a.size() > 0 && !a.is_contiguous()) throw ValueError(std::string(what) + " must be a contiguous row-major array");
}

// Number of rows of an (N, 3) coordinate array.
inline std::size_t coordinate_rows(const ArrayView<const float>& c) {
  if (c.ndim() != 2 || c.dim(1) != 3) {
    throw ValueError("coords must have shape (N, 3) holding x, y, t; got " + shape_str(c.shape()));
  }
  require_contiguous(c, "coords");
  return c.dim(0);
}

// Targets: N rows of `outputs` values, in any shape with that element count.
inline void check_targets(const ArrayView<const float>& t, std::size_t rows, std::size_t outputs) {
  if (t.size() != rows * outputs) {
    throw ValueError("targets must hold " + std::to_string(rows) + " x " + std::to_string(outputs) +
                     " values, got shape " + shape_str(t.shape()));
  }
  require_contiguous(t, "targets");
}

inline void check_training_batch(std::size_t rows, double learning_rate, bool needs_rate) {
  if (rows == 0) throw ValueError("training batch is empty");
  if (needs_rate && !std::isfinite(learning_rate)) {
    throw ValueError("learning rate must be finite, got " + std::to_string(learning_rate));
  }
}

}  // namespace vesk::native::detail
