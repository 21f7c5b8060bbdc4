#pragma once

// A small n-dimensional array: owning, contiguous, row-major (NDArray) and a
// strided non-owning view (ArrayView) for slices without copies. Hot loops use
// data() and raw pointers; the element accessors are for clarity elsewhere.

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/errors.hpp"

namespace vesk {

using Shape = std::vector<std::size_t>;

inline std::size_t shape_size(const Shape& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

std::string shape_str(const Shape& shape);  // "(2, 3, 4)"

inline std::vector<std::ptrdiff_t> row_major_strides(const Shape& shape) {
  std::vector<std::ptrdiff_t> s(shape.size());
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
  ArrayView() = default;
  ArrayView(T* data, Shape shape) : data_(data), shape_(std::move(shape)), strides_(row_major_strides(shape_)) {}
  ArrayView(T* data, Shape shape, std::vector<std::ptrdiff_t> strides)
      : data_(data), shape_(std::move(shape)), strides_(std::move(strides)) {}

  T* data() const { return data_; }
  const Shape& shape() const { return shape_; }
  const std::vector<std::ptrdiff_t>& strides() const { return strides_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const { return shape_size(shape_); }
  std::size_t dim(std::size_t axis) const { return shape_.at(axis); }

  bool is_contiguous() const { return strides_ == row_major_strides(shape_); }

  template <typename... I>
  T& operator()(I... idx) const {
    static_assert(sizeof...(I) >= 1);
    std::ptrdiff_t off = 0;
    std::size_t k = 0;
    ((off += static_cast<std::ptrdiff_t>(idx) * strides_[k++]), ...);
    return data_[off];
  }

  // The sub-array at index i of the first axis.
  ArrayView<T> operator[](std::size_t i) const {
    if (shape_.empty() || i >= shape_[0]) throw IndexError("index " + std::to_string(i) + " out of range");
    return ArrayView<T>(data_ + static_cast<std::ptrdiff_t>(i) * strides_[0], Shape(shape_.begin() + 1, shape_.end()),
                        std::vector<std::ptrdiff_t>(strides_.begin() + 1, strides_.end()));
  }

  // [start, stop) along one axis.
  ArrayView<T> slice(std::size_t axis, std::size_t start, std::size_t stop) const {
    if (axis >= shape_.size() || start > stop || stop > shape_[axis]) {
      throw IndexError("slice [" + std::to_string(start) + ", " + std::to_string(stop) + ") out of range on axis " +
                       std::to_string(axis));
    }
    Shape s = shape_;
    s[axis] = stop - start;
    return ArrayView<T>(data_ + static_cast<std::ptrdiff_t>(start) * strides_[axis], std::move(s), strides_);
  }

  operator ArrayView<const T>() const { return ArrayView<const T>(data_, shape_, strides_); }

 private:
  T* data_ = nullptr;
  Shape shape_;
  std::vector<std::ptrdiff_t> strides_;
};

template <typename T>
class NDArray {
 public:
  using value_type = T;

  NDArray() = default;
  explicit NDArray(Shape shape) : shape_(std::move(shape)) { allocate(true); }
  NDArray(Shape shape, T fill) : shape_(std::move(shape)) {
    allocate(false);
    std::fill(begin(), end(), fill);
  }
  NDArray(std::initializer_list<std::size_t> shape) : NDArray(Shape(shape)) {}
  NDArray(Shape shape, const std::vector<T>& values) : shape_(std::move(shape)) {
    if (values.size() != shape_size(shape_)) {
      throw ValueError("cannot fill an array of shape " + shape_str(shape_) + " with " +
                       std::to_string(values.size()) + " values");
    }
    allocate(false);
    std::copy(values.begin(), values.end(), begin());
  }

  NDArray(const NDArray& other) : shape_(other.shape_) {
    allocate(false);
    std::copy(other.begin(), other.end(), begin());
  }
  NDArray& operator=(const NDArray& other) {
    if (this != &other) {
      NDArray tmp(other);
      *this = std::move(tmp);
    }
    return *this;
  }
  NDArray(NDArray&& other) noexcept
      : shape_(std::move(other.shape_)), data_(std::move(other.data_)), size_(other.size_) {
    other.size_ = 0;
    other.shape_.clear();
  }
  NDArray& operator=(NDArray&& other) noexcept {
    shape_ = std::move(other.shape_);
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
    other.shape_.clear();
    return *this;
  }

  const Shape& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const { return size_; }
  std::size_t dim(std::size_t axis) const { return shape_.at(axis); }
  bool empty() const { return size_ == 0; }
  std::size_t nbytes() const { return size_ * sizeof(T); }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size_; }

  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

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
    if (shape_size(shape) != size_) {
      throw ValueError("cannot reshape array of shape " + shape_str(shape_) + " into shape " + shape_str(shape));
    }
    shape_ = std::move(shape);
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

  ArrayView<T> view() { return ArrayView<T>(data(), shape_); }
  ArrayView<const T> view() const { return ArrayView<const T>(data(), shape_); }

  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  static NDArray from_view(ArrayView<const T> v) {
    NDArray out(v.shape());
    copy_view(v, out.data());
    return out;
  }

 private:
  struct Free {
    void operator()(T* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };

  void allocate(bool zero) {
    size_ = shape_size(shape_);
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
    std::size_t off = 0;
    std::size_t k = 0;
    ((off = off * shape_[k++] + static_cast<std::size_t>(idx)), ...);
    return off;
  }

  std::size_t checked_offset(const std::vector<std::size_t>& idx) const {
    if (idx.size() != shape_.size()) throw IndexError("wrong number of indices for shape " + shape_str(shape_));
    std::size_t off = 0;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      if (idx[k] >= shape_[k]) {
        throw IndexError("index " + std::to_string(idx[k]) + " is out of bounds for axis " + std::to_string(k) +
                         " with size " + std::to_string(shape_[k]));
      }
      off = off * shape_[k] + idx[k];
    }
    return off;
  }

  static void copy_view(ArrayView<const T> v, T* out) {
    if (v.size() == 0) return;
    if (v.ndim() == 0) {
      *out = *v.data();
      return;
    }
    std::vector<std::size_t> idx(v.ndim(), 0);
    const auto& sh = v.shape();
    const auto& st = v.strides();
    for (std::size_t n = 0; n < v.size(); ++n) {
      std::ptrdiff_t off = 0;
      for (std::size_t k = 0; k < idx.size(); ++k) off += static_cast<std::ptrdiff_t>(idx[k]) * st[k];
      out[n] = v.data()[off];
      for (std::size_t k = idx.size(); k-- > 0;) {
        if (++idx[k] < sh[k]) break;
        idx[k] = 0;
      }
    }
  }

  Shape shape_;
  std::unique_ptr<T[], Free> data_;
  std::size_t size_ = 0;
};

}  // namespace vesk
