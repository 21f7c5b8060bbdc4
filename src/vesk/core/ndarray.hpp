#pragma once

// A small n-dimensional array: owning, contiguous, row-major (NDArray) and a
// strided non-owning view (ArrayView) for slices without copies. Hot loops use
// data() and raw pointers; the element accessors are for clarity elsewhere.
//
// Element types are plain values (float, double, half, the fixed-width
// integers, bool). bool occupies one byte holding 0 or 1, as in NPY files.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/core/errors.hpp"

namespace vesk {

using Shape = std::vector<std::size_t>;
using Strides = std::vector<std::ptrdiff_t>;

// Number of elements; callers with shapes from outside use checked_shape_size.
inline std::size_t shape_size(const Shape& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// Number of elements, or nothing when the product overflows std::size_t.
inline std::optional<std::size_t> checked_shape_size(const Shape& shape) {
  std::size_t n = 1;
  for (auto d : shape) {
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d) {
      // A later zero still makes the product 0; an overflow before it does not matter.
      if (std::find(shape.begin(), shape.end(), std::size_t{0}) != shape.end()) return 0;
      return std::nullopt;
    }
    n *= d;
  }
  return n;
}

std::string shape_str(const Shape& shape);  // "(2, 3, 4)", "(5,)", "()"

inline Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size());
  std::ptrdiff_t acc = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= static_cast<std::ptrdiff_t>(shape[i]);
  }
  return s;
}

template <typename T>
class ArrayView {
 public:
  using value_type = std::remove_const_t<T>;

  ArrayView() : shape_{0}, strides_{1} {}
  ArrayView(T* data, Shape shape) : data_(data), shape_(std::move(shape)), strides_(row_major_strides(shape_)) {}
  ArrayView(T* data, Shape shape, Strides strides)
      : data_(data), shape_(std::move(shape)), strides_(std::move(strides)) {
    if (strides_.size() != shape_.size()) {
      throw ValueError("a view of shape " + shape_str(shape_) + " needs " + std::to_string(shape_.size()) +
                       " strides, got " + std::to_string(strides_.size()));
    }
  }

  T* data() const { return data_; }
  const Shape& shape() const { return shape_; }
  // Strides in elements, not bytes.
  const Strides& strides() const { return strides_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const { return shape_size(shape_); }
  std::size_t dim(std::size_t axis) const {
    if (axis >= shape_.size())
      throw IndexError("axis " + std::to_string(axis) + " out of range for shape " + shape_str(shape_));
    return shape_[axis];
  }

  // Row-major without gaps. Axes of length 1 may carry any stride, and an
  // empty view is trivially contiguous.
  bool is_contiguous() const {
    if (size() == 0) return true;
    std::ptrdiff_t expect = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
      if (shape_[i] == 1) continue;
      if (strides_[i] != expect) return false;
      expect *= static_cast<std::ptrdiff_t>(shape_[i]);
    }
    return true;
  }

  template <typename... I>
  T& operator()(I... idx) const {
    static_assert(sizeof...(I) >= 1);
    assert(sizeof...(I) == shape_.size());
    std::ptrdiff_t off = 0;
    std::size_t k = 0;
    ((off += static_cast<std::ptrdiff_t>(idx) * strides_[k++]), ...);
    return data_[off];
  }

  // The sub-array at index i of the first axis.
  ArrayView<T> operator[](std::size_t i) const {
    if (shape_.empty() || i >= shape_[0]) {
      throw IndexError("index " + std::to_string(i) + " is out of bounds for shape " + shape_str(shape_));
    }
    return ArrayView<T>(data_ + static_cast<std::ptrdiff_t>(i) * strides_[0], Shape(shape_.begin() + 1, shape_.end()),
                        Strides(strides_.begin() + 1, strides_.end()));
  }

  // [start, stop) along one axis.
  ArrayView<T> slice(std::size_t axis, std::size_t start, std::size_t stop) const {
    if (axis >= shape_.size() || start > stop || stop > shape_[axis]) {
      throw IndexError("slice [" + std::to_string(start) + ", " + std::to_string(stop) + ") out of range on axis " +
                       std::to_string(axis) + " of shape " + shape_str(shape_));
    }
    Shape s = shape_;
    s[axis] = stop - start;
    // An empty slice keeps the base pointer so that it never points past the data.
    T* base = stop > start ? data_ + static_cast<std::ptrdiff_t>(start) * strides_[axis] : data_;
    return ArrayView<T>(base, std::move(s), strides_);
  }

  operator ArrayView<const T>() const { return ArrayView<const T>(data_, shape_, strides_); }

 private:
  T* data_ = nullptr;
  Shape shape_;
  Strides strides_;
};

// Calls f(pointer, count, stride) for every innermost run of the view, in
// row-major order. Trailing axes that are contiguous with each other are
// merged, so a contiguous view is a single run with stride 1.
template <typename T, typename F>
void for_each_run(const ArrayView<T>& v, F&& f) {
  if (v.size() == 0) return;
  const std::size_t nd = v.ndim();
  if (nd == 0) {
    f(v.data(), std::size_t{1}, std::ptrdiff_t{1});
    return;
  }
  const auto& sh = v.shape();
  const auto& st = v.strides();
  // Axes [run_axis, nd) form the run. An axis joins it when its stride steps
  // exactly over the run so far; axes of length 1 never break it.
  std::size_t run_axis = nd;
  std::size_t run_len = 1;
  std::ptrdiff_t run_stride = 1;
  while (run_axis > 0) {
    const std::size_t k = run_axis - 1;
    if (sh[k] != 1) {
      if (run_len == 1) {
        run_len = sh[k];
        run_stride = st[k];
      } else if (st[k] == run_stride * static_cast<std::ptrdiff_t>(run_len)) {
        run_len *= sh[k];
      } else {
        break;
      }
    }
    --run_axis;
  }
  // Odometer over the axes before the run.
  std::vector<std::size_t> idx(run_axis, 0);
  T* p = v.data();
  while (true) {
    f(p, run_len, run_stride);
    std::size_t k = run_axis;
    while (k > 0) {
      --k;
      p += st[k];
      if (++idx[k] < sh[k]) break;
      p -= st[k] * static_cast<std::ptrdiff_t>(sh[k]);
      idx[k] = 0;
      if (k == 0) return;
    }
    if (run_axis == 0) return;
  }
}

template <typename T>
class NDArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "NDArray holds plain values only");

 public:
  using value_type = T;

  // An empty one-dimensional array, shape (0,). Making, moving and emptying
  // an array allocate nothing: a move is noexcept, and a worker that clears
  // its result on a failure path must not fail there again.
  NDArray() = default;
  // Zero-filled.
  explicit NDArray(Shape shape) : dims_(std::move(shape)), vacant_(false) { allocate(true); }
  NDArray(Shape shape, T fill) : dims_(std::move(shape)), vacant_(false) {
    allocate(false);
    std::fill(begin(), end(), fill);
  }
  NDArray(std::initializer_list<std::size_t> shape) : NDArray(Shape(shape)) {}
  NDArray(Shape shape, const std::vector<T>& values) : dims_(std::move(shape)), vacant_(false) {
    if (values.size() != shape_size(dims_)) {
      throw ValueError("cannot fill an array of shape " + shape_str(dims_) + " with " + std::to_string(values.size()) +
                       " values");
    }
    allocate(false);
    std::copy(values.begin(), values.end(), begin());
  }

  // Memory left as it comes from the allocator, for callers that overwrite
  // every element at once (file readers, conversions).
  static NDArray uninitialized(Shape shape) {
    NDArray out(NoInit{}, std::move(shape));
    return out;
  }

  NDArray(const NDArray& other) : dims_(other.dims_), vacant_(other.vacant_) {
    allocate(false);
    if (size_) std::memcpy(static_cast<void*>(data()), other.data(), nbytes());
  }
  NDArray& operator=(const NDArray& other) {
    if (this != &other) {
      NDArray tmp(other);
      *this = std::move(tmp);
    }
    return *this;
  }
  // A moved-from array is empty, shape (0,).
  NDArray(NDArray&& other) noexcept
      : dims_(std::move(other.dims_)),
        vacant_(std::exchange(other.vacant_, true)),
        data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)) {}
  NDArray& operator=(NDArray&& other) noexcept {
    if (this != &other) {
      dims_ = std::move(other.dims_);
      other.dims_.clear();
      vacant_ = std::exchange(other.vacant_, true);
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  const Shape& shape() const { return vacant_ ? vacant_shape() : dims_; }
  std::size_t ndim() const { return shape().size(); }
  std::size_t size() const { return size_; }
  std::size_t dim(std::size_t axis) const {
    if (axis >= shape().size())
      throw IndexError("axis " + std::to_string(axis) + " out of range for shape " + shape_str(shape()));
    return shape()[axis];
  }
  bool empty() const { return size_ == 0; }
  std::size_t nbytes() const { return size_ * sizeof(T); }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size_; }

  // Flat element access, unchecked.
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  // Element access by one index per axis, unchecked.
  template <typename... I>
  T& operator()(I... idx) {
    return data_[offset(idx...)];
  }
  template <typename... I>
  const T& operator()(I... idx) const {
    return data_[offset(idx...)];
  }

  // Checked element access.
  T& at(const std::vector<std::size_t>& idx) { return data_[checked_offset(idx)]; }
  const T& at(const std::vector<std::size_t>& idx) const { return data_[checked_offset(idx)]; }

  void fill(T value) { std::fill(begin(), end(), value); }

  // Same elements, new shape of equal size.
  void reshape(Shape shape) {
    if (checked_shape_size(shape) != size_) {
      throw ValueError("cannot reshape array of shape " + shape_str(this->shape()) + " into shape " + shape_str(shape));
    }
    dims_ = std::move(shape);
    vacant_ = false;
  }
  NDArray reshaped(Shape shape) const& {
    NDArray out(*this);
    out.reshape(std::move(shape));
    return out;
  }
  NDArray reshaped(Shape shape) && {
    reshape(std::move(shape));
    return std::move(*this);
  }

  ArrayView<T> view() { return ArrayView<T>(data(), shape()); }
  ArrayView<const T> view() const { return ArrayView<const T>(data(), shape()); }

  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  // A contiguous copy of any view.
  static NDArray from_view(ArrayView<const T> v) {
    NDArray out = uninitialized(v.shape());
    T* dst = out.data();
    for_each_run(v, [&](const T* p, std::size_t n, std::ptrdiff_t stride) {
      if (stride == 1) {
        std::memcpy(static_cast<void*>(dst), p, n * sizeof(T));
      } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = p[static_cast<std::ptrdiff_t>(i) * stride];
      }
      dst += n;
    });
    return out;
  }

 private:
  struct NoInit {};
  NDArray(NoInit, Shape shape) : dims_(std::move(shape)), vacant_(false) { allocate(false); }

  static const Shape& vacant_shape() {
    static const Shape s{0};
    return s;
  }

  struct Free {
    void operator()(T* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };

  void allocate(bool zero) {
    auto n = checked_shape_size(shape());
    if (!n || *n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw ValueError("array of shape " + shape_str(shape()) + " is too large");
    }
    size_ = *n;
    if (size_ == 0) {
      data_.reset();
      return;
    }
    T* p = static_cast<T*>(::operator new[](size_ * sizeof(T), std::align_val_t(64)));
    if (zero) std::memset(static_cast<void*>(p), 0, size_ * sizeof(T));
    data_.reset(p);
  }

  template <typename... I>
  std::size_t offset(I... idx) const {
    assert(sizeof...(I) == dims_.size());
    std::size_t off = 0;
    std::size_t k = 0;
    ((off = off * dims_[k++] + static_cast<std::size_t>(idx)), ...);
    return off;
  }

  std::size_t checked_offset(const std::vector<std::size_t>& idx) const {
    if (idx.size() != shape().size()) {
      throw IndexError("got " + std::to_string(idx.size()) + " indices for an array of shape " + shape_str(shape()));
    }
    std::size_t off = 0;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      if (idx[k] >= shape()[k]) {
        throw IndexError("index " + std::to_string(idx[k]) + " is out of bounds for axis " + std::to_string(k) +
                         " with size " + std::to_string(shape()[k]));
      }
      off = off * shape()[k] + idx[k];
    }
    return off;
  }

  // Shape (0,) is held as vacant_ with no dimensions stored, so that the
  // empty array needs no allocation.
  Shape dims_;
  bool vacant_ = true;
  std::unique_ptr<T[], Free> data_;
  std::size_t size_ = 0;
};

}  // namespace vesk
