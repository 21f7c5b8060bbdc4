/*
 * Checks the owning array and the strided views over it: construction, moves and copies, overflow
 * of shapes, indexing, slicing, and the split of a view into evenly strided runs. Many tests fill
 * an array with 0, 1, 2 and so on, so that a value tells which element was read. Views share the
 * array's memory, and what the run iterator visits is compared with a plain element-by-element
 * walk.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/ndarray.hpp"

using namespace vesk;

namespace {

// Each element holds its row-major position: in shape (2, 3, 4), element (1, 2, 3) is 1*12 + 2*4 +
// 3 = 23.
NDArray<int> iota_array(Shape shape) {
  NDArray<int> a(std::move(shape));
  std::iota(a.begin(), a.end(), 0);
  return a;
}

// Reference copy of a view, one element at a time through its strides.
std::vector<int> walk(ArrayView<const int> v) {
  std::vector<int> out;
  if (v.size() == 0) return out;
  // A 0-d view has size 1 and no indices, so the loop below yields the one element at offset 0.
  std::vector<std::size_t> idx(v.ndim(), 0);
  for (std::size_t n = 0; n < v.size(); ++n) {
    std::ptrdiff_t off = 0;
    for (std::size_t k = 0; k < idx.size(); ++k) off += static_cast<std::ptrdiff_t>(idx[k]) * v.strides()[k];
    out.push_back(v.data()[off]);
    // Counts like an odometer: the last axis moves first, and an axis that reaches its end returns
    // to 0 and carries into the one before it.
    for (std::size_t k = idx.size(); k-- > 0;) {
      if (++idx[k] < v.shape()[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

}  // namespace

TEST(NDArray, ConstructionFillsAndChecks) {
  NDArray<float> zeros({2, 3});
  EXPECT_EQ(zeros.size(), 6u);
  EXPECT_EQ(zeros.nbytes(), 24u);
  for (float v : zeros) EXPECT_EQ(v, 0.0f);

  NDArray<std::uint16_t> filled({4}, 7);
  EXPECT_EQ(filled.to_vector(), std::vector<std::uint16_t>(4, 7));

  NDArray<double> values({2, 2}, std::vector<double>{1, 2, 3, 4});
  EXPECT_EQ(values(1, 0), 3.0);
  EXPECT_THROW(NDArray<double>({2, 2}, std::vector<double>{1, 2, 3}), ValueError);

  // A 0-d array holds one element; an array with a zero axis holds none.
  NDArray<int> scalar(Shape{});
  EXPECT_EQ(scalar.size(), 1u);
  EXPECT_EQ(scalar.ndim(), 0u);
  NDArray<int> none({3, 0, 2});
  EXPECT_TRUE(none.empty());

  NDArray<bool> mask({5});
  EXPECT_EQ(mask.to_vector(), std::vector<bool>(5, false));
}

TEST(NDArray, DefaultAndMovedFromAreEmptyOneDimensional) {
  NDArray<float> d;
  EXPECT_EQ(d.shape(), Shape{0});
  EXPECT_EQ(d.size(), 0u);
  // The shape must agree with the size even here: {0} multiplies to 0, while an empty shape would
  // mean one element.
  EXPECT_EQ(shape_size(d.shape()), d.size());

  NDArray<float> a({2, 2}, 1.5f);
  NDArray<float> b(std::move(a));
  EXPECT_EQ(b.shape(), (Shape{2, 2}));
  EXPECT_EQ(a.shape(), Shape{0});  // NOLINT(bugprone-use-after-move): the moved-from state is documented
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(shape_size(a.shape()), a.size());

  NDArray<float> c;
  c = std::move(b);
  EXPECT_EQ(c(1, 1), 1.5f);
  auto& alias = c;
  c = std::move(alias);  // self-move keeps the contents
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c(0, 1), 1.5f);
}

TEST(NDArray, CopiesAreDeepAndAligned) {
  NDArray<float> a({3, 5}, 2.0f);
  NDArray<float> b = a;
  b(0, 0) = 9.0f;
  EXPECT_EQ(a(0, 0), 2.0f);
  a = b;
  EXPECT_EQ(a(0, 0), 9.0f);
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
  // Alignment holds for the buffer whatever the element type, even when it is only three bytes
  // long.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(NDArray<std::uint8_t>({3}).data()) % 64, 0u);
}

TEST(NDArray, ShapesThatOverflowAreRefused) {
  // 2^40 * 2^40 is 2^80, beyond a 64-bit size.
  const std::size_t big = std::size_t{1} << 40;
  EXPECT_THROW(NDArray<float>({big, big}), ValueError);
  // The element count fits but the byte count does not.
  EXPECT_THROW(NDArray<double>({std::numeric_limits<std::size_t>::max() / 4}), ValueError);
  EXPECT_FALSE(checked_shape_size({big, big}).has_value());
  // One zero axis makes the count 0, although the two axes before it would overflow on their own.
  EXPECT_EQ(checked_shape_size({big, big, 0}), std::optional<std::size_t>(0));
  EXPECT_EQ(checked_shape_size({}), std::optional<std::size_t>(1));
  NDArray<float> a({2, 3});
  EXPECT_THROW(a.reshape({big, big, 4}), ValueError);
}

TEST(NDArray, IndexingIsRowMajorAndAtIsChecked) {
  auto a = iota_array({2, 3, 4});
  EXPECT_EQ(a(0, 0, 0), 0);
  EXPECT_EQ(a(0, 0, 3), 3);
  EXPECT_EQ(a(0, 2, 0), 8);
  EXPECT_EQ(a(1, 0, 0), 12);
  EXPECT_EQ(a(1, 2, 3), 23);
  EXPECT_EQ(a.at({1, 2, 3}), 23);
  try {
    (void)a.at({0, 3, 0});
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "index 3 is out of bounds for axis 1 with size 3");
  }
  // Too few indices are refused as well, not padded with zeros.
  EXPECT_THROW((void)a.at({0, 0}), IndexError);
  EXPECT_THROW((void)a.dim(3), IndexError);

  a.reshape({6, 4});
  EXPECT_EQ(a(5, 3), 23);
  EXPECT_THROW(a.reshape({5, 5}), ValueError);
  auto b = std::move(a).reshaped({24});
  EXPECT_EQ(b(23), 23);
}

TEST(NDArray, ShapeText) {
  EXPECT_EQ(shape_str({}), "()");
  EXPECT_EQ(shape_str({5}), "(5,)");
  EXPECT_EQ(shape_str({2, 3, 4}), "(2, 3, 4)");
}

TEST(ArrayView, SlicesAndSubarraysShareMemory) {
  auto a = iota_array({4, 5, 3});
  auto v = a.view();
  auto s = v.slice(1, 1, 4);  // columns 1..3 of every row
  EXPECT_EQ(s.shape(), (Shape{4, 3, 3}));
  EXPECT_EQ(s(2, 0, 1), a(2, 1, 1));
  // The slice starts at column 1, so its (3, 2, 2) is the array's (3, 3, 2), and the write lands
  // there.
  s(3, 2, 2) = -1;
  EXPECT_EQ(a(3, 3, 2), -1);

  auto row = v[2];
  EXPECT_EQ(row.shape(), (Shape{5, 3}));
  EXPECT_EQ(row(4, 2), a(2, 4, 2));
  EXPECT_THROW((void)v[4], IndexError);
  EXPECT_THROW((void)v.slice(0, 2, 5), IndexError);
  EXPECT_THROW((void)v.slice(3, 0, 1), IndexError);
  // Two axes need two strides; only one is given.
  EXPECT_THROW(ArrayView<int>(a.data(), {2, 3}, {1}), ValueError);

  // A start equal to the axis length is allowed when the range is empty, and the pointer stays at
  // the base instead of moving past the last row.
  auto empty = v.slice(0, 4, 4);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.data(), a.data());
}

TEST(ArrayView, ContiguityAndRuns) {
  auto a = iota_array({4, 5, 3});
  const ArrayView<const int> v = a.view();
  struct Case {
    const char* name;
    ArrayView<const int> view;
    bool contiguous;
    std::size_t runs;
  };
  // Trailing axes join into one run while their strides fit. In the column range, 3 columns of 3
  // join into runs of 9, but rows are 15 apart, which leaves 4 runs. In the band pair, pairs of 2
  // lie 3 apart, so nothing joins and 4 * 5 = 20 runs remain. Axes of length 1 do not break
  // contiguity.
  const Case cases[] = {
      {"whole", v, true, 1},
      {"row range", v.slice(0, 1, 3), true, 1},
      {"column range", v.slice(1, 1, 4), false, 4},
      {"one column", v.slice(1, 2, 3), false, 4},  // (4, 1, 3): runs of 3 with a gap
      {"one band", v.slice(2, 1, 2), false, 1},    // (4, 5, 1): one run of 20 with stride 3
      {"one row of one column", v.slice(0, 1, 2).slice(1, 2, 3), true, 1},
      {"empty", v.slice(1, 2, 2), true, 0},
      {"band pair", v.slice(2, 0, 2), false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.view.is_contiguous(), c.contiguous);
    std::size_t runs = 0;
    std::vector<int> seen;
    for_each_run(c.view, [&](const int* p, std::size_t n, std::ptrdiff_t stride) {
      ++runs;
      // The stride counts elements, not bytes, and is not 1 for the single band.
      for (std::size_t i = 0; i < n; ++i) seen.push_back(p[static_cast<std::ptrdiff_t>(i) * stride]);
    });
    EXPECT_EQ(runs, c.runs);
    // Order matters as well as content: runs must arrive in row-major order.
    EXPECT_EQ(seen, walk(c.view));
    const auto copy = NDArray<int>::from_view(c.view);
    EXPECT_EQ(copy.shape(), c.view.shape());
    EXPECT_EQ(copy.to_vector(), walk(c.view));
  }
  // A 0-d view is one element.
  int x = 42;
  const auto scalar = NDArray<int>::from_view(ArrayView<const int>(&x, Shape{}));
  EXPECT_EQ(scalar.size(), 1u);
  EXPECT_EQ(scalar.data()[0], 42);
}
