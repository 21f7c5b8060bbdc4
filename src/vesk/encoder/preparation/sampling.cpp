// Importance sampling: per-sample error weights of the current model packed
// into a two-level cumulative distribution, and draws from it.
//
// Running sums stay float32 per sample but never span more than one block of
// 2^20 samples, so they keep their precision; sums across blocks are float64.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"

namespace vesk {
namespace {

// Model errors become one weight per valid position, and the weights become running sums that
// random numbers are looked up in. build_importance_sampler does the first half: it runs the model
// batch by batch, scores each prediction against its target row, then sums the weights in place,
// block by block. sample_hierarchical_cdf does the second with two lookups per draw, first for the
// block and then for the entry inside it. Its results are indices into the valid-position list,
// not the positions themselves. flatten_hierarchical_cdf joins the blocks into one running sum for
// use without the block level.
constexpr std::int64_t kCdfBlockSize = std::int64_t{1} << 20;

std::vector<double> take_uniforms(const UniformSource& uniforms, std::size_t n) {
  std::vector<double> u = uniforms(n);
  // The lookups index the result up to n, so a source that returns too few values has to be
  // stopped before it is read past its end.
  if (u.size() != n) throw ValueError(fmt::format("the uniform source gave {} values, {} were asked for", u.size(), n));
  return u;
}

}  // namespace

// ---------------------------------------------------------------------------
// Argument views

TargetRows::TargetRows(const NDArray<float>& a) : f32_(a.data()) {
  if (a.ndim() != 2) throw ValueError("training targets must be a 2-D array, got shape " + shape_str(a.shape()));
  rows_ = a.dim(0);
  cols_ = a.dim(1);
}

// Keeps the array's data pointer instead of copying the elements, so the array must outlive the
// view. f32_ is left alone here because row() picks the element type by testing it for null.
TargetRows::TargetRows(const NDArray<half>& a) : f16_(a.data()) {
  if (a.ndim() != 2) throw ValueError("training targets must be a 2-D array, got shape " + shape_str(a.shape()));
  rows_ = a.dim(0);
  cols_ = a.dim(1);
}

TargetRows::TargetRows(const Volume& v)
    : TargetRows(std::holds_alternative<NDArray<float>>(v) ? TargetRows(std::get<NDArray<float>>(v))
                                                           : TargetRows(std::get<NDArray<half>>(v))) {}

// Writes cols_ floats to out, widening half values on the way. r is not checked against rows_;
// build_importance_sampler tests every position of a batch before it reads the first row.
void TargetRows::row(std::size_t r, float* out) const {
  if (f32_ != nullptr) {
    std::copy_n(f32_ + r * cols_, cols_, out);
  } else {
    halves_to_floats(f16_ + r * cols_, out, cols_);
  }
}

std::size_t PositionList::size() const {
  return std::visit([](const auto& s) { return s.size(); }, data_);
}

std::uint64_t PositionList::operator[](std::size_t i) const {
  return std::visit([i](const auto& s) { return static_cast<std::uint64_t>(s[i]); }, data_);
}

// ---------------------------------------------------------------------------
// Importance weights

ImportanceSampler build_importance_sampler(const ModelForward& forward, const TargetRows& values,
                                           const PositionList& valid_positions, const NDArray<float>& spatial_coords,
                                           const NDArray<float>& time_values, std::int64_t spatial_size,
                                           std::int64_t batch_size, double alpha) {
  const std::size_t valid_count = valid_positions.size();
  if (valid_count == 0) throw ValueError("importance sampling needs at least one valid position");
  if (spatial_size < 1) throw ValueError(fmt::format("spatial_size must be positive, got {}", spatial_size));
  if (spatial_coords.ndim() != 2 || spatial_coords.dim(1) != 2 ||
      spatial_coords.dim(0) < static_cast<std::size_t>(spatial_size)) {
    throw ValueError(
        fmt::format("spatial_coords must be ({}, 2), got shape {}", spatial_size, shape_str(spatial_coords.shape())));
  }
  const std::size_t D = values.cols();
  const std::uint64_t cells = static_cast<std::uint64_t>(spatial_size);
  const std::size_t frames = time_values.size();

  // Four training batches per forward call, held between 8192 and 65536: a batch_size of 1000
  // gives 8192, 10000 gives 40000 and 100000 gives 65536. The lower bound also keeps the loop step
  // positive for a zero or negative batch_size.
  const std::int64_t eval_batch = std::max<std::int64_t>(std::min<std::int64_t>(4 * batch_size, 65536), 8192);
  const float alpha_f = static_cast<float>(alpha);

  NDArray<float> weights(Shape{valid_count});
  std::vector<float> target(D);
  for (std::size_t start = 0; start < valid_count; start += static_cast<std::size_t>(eval_batch)) {
    const std::size_t end = std::min(start + static_cast<std::size_t>(eval_batch), valid_count);
    const std::size_t m = end - start;
    NDArray<float> coords(Shape{m, 3});
    for (std::size_t k = 0; k < m; ++k) {
      const std::uint64_t p = valid_positions[start + k];
      // Positions number the cells frame after frame, so with 100 cells per frame position 250 is
      // frame 2, cell 50. The target row is found by the undivided position.
      const std::uint64_t frame = p / cells, cell = p % cells;
      if (p >= values.rows() || frame >= frames) {
        throw IndexError(fmt::format("valid position {} is outside the training layout ({} rows, {} frames)", p,
                                     values.rows(), frames));
      }
      coords(k, 0) = spatial_coords(cell, 0);
      coords(k, 1) = spatial_coords(cell, 1);
      coords(k, 2) = time_values[frame];
    }
    const NDArray<float> prediction = forward(coords.view());
    // The error loop walks the prediction by raw pointer in steps of D, so a wrong shape must be
    // rejected before that.
    if (prediction.ndim() != 2 || prediction.dim(0) != m || prediction.dim(1) != D) {
      throw ValueError(
          fmt::format("the model returned shape {} for {} rows of {} targets", shape_str(prediction.shape()), m, D));
    }
    for (std::size_t k = 0; k < m; ++k) {
      values.row(valid_positions[start + k], target.data());
      const float* pred = prediction.data() + k * D;
      // Non-finite targets are no data: they neither count in the error nor
      // poison the whole distribution.
      float sum = 0.0f;
      std::size_t counted = 0;
      for (std::size_t d = 0; d < D; ++d) {
        if (!std::isfinite(target[d])) continue;
        const float diff = pred[d] - target[d];
        sum += diff * diff;
        ++counted;
      }
      // A row with no finite target gets error 0 and so, for a positive alpha, the smallest
      // weight.
      const float mse = counted ? sum / static_cast<float>(counted) : 0.0f;
      // The argument order of std::max matters: with mse first a NaN passes through and reaches
      // the check below, while the reverse order would turn it into 0. An alpha of 0 makes all
      // finite errors weigh the same.
      weights[start + k] = std::pow(std::max(mse, 0.0f), alpha_f) + 1e-8f;
    }
  }

  // A diverged model (NaN or infinite errors) or no positive weight: draw uniformly.
  double min_w = std::numeric_limits<double>::infinity(), max_w = -std::numeric_limits<double>::infinity();
  bool any_nan = false;
  for (float w : weights) {
    if (std::isnan(w)) {
      any_nan = true;
      break;
    }
    min_w = std::min(min_w, static_cast<double>(w));
    max_w = std::max(max_w, static_cast<double>(w));
  }
  // any_nan has to be part of the test because the scan stops at the first NaN, leaving min_w and
  // max_w covering just the entries before it.
  if (any_nan || !std::isfinite(min_w) || !std::isfinite(max_w) || max_w <= 0.0) weights.fill(1.0f);

  const std::size_t block_size = static_cast<std::size_t>(kCdfBlockSize);
  // Rounds up, so 2^20 + 1 positions give two blocks, the second holding a single entry.
  const std::size_t block_count = (valid_count + block_size - 1) / block_size;
  ImportanceSampler out;
  out.block_totals = NDArray<double>(Shape{block_count});
  out.block_cdf = NDArray<double>(Shape{block_count});
  for (std::size_t b = 0; b < block_count; ++b) {
    const std::size_t start = b * block_size, end = std::min(start + block_size, valid_count);
    // Restarting at zero keeps the sums local to the block. With uniform weights of 1 a block ends
    // at 2^20 at most, well below 2^24, where float32 can no longer count in ones.
    float running = 0.0f;
    for (std::size_t i = start; i < end; ++i) {
      running += weights[i];
      weights[i] = running;
    }
    // Taken from the last running sum itself, so a within-block draw scaled by this total cannot
    // exceed the last entry it is searched against.
    out.block_totals[b] = static_cast<double>(weights[end - 1]);
  }
  double total = 0.0;
  for (std::size_t b = 0; b < block_count; ++b) {
    total += out.block_totals[b];
    out.block_cdf[b] = total;
  }
  out.local_cdf = std::move(weights);
  out.cdf_block_size = kCdfBlockSize;
  return out;
}

ImportanceSampler VESKCompressor::native_importance_sampler(
    const TargetRows& values, const PositionList& valid_positions, const NDArray<float>& spatial_coords,
    const NDArray<float>& time_values, std::int64_t spatial_size, std::int64_t batch_size, double alpha) const {
  if (!model) throw RuntimeError("importance sampling needs a built model (call build_vesk_model first)");
  CompressorModel& m = *model;
  return build_importance_sampler([&m](ArrayView<const float> coords) { return m.forward(coords); }, values,
                                  valid_positions, spatial_coords, time_values, spatial_size, batch_size, alpha);
}

// ---------------------------------------------------------------------------
// Drawing and flattening

std::vector<double> uniform_doubles(std::mt19937_64& rng, std::size_t n) {
  std::vector<double> u(n);
  // The top 53 bits scaled by 2^-53 fill a double's precision exactly, giving values from 0 up to
  // 1 - 2^-53, with 1 itself excluded. Each value uses one step of the generator.
  for (auto& x : u) x = static_cast<double>(rng() >> 11) * 0x1.0p-53;
  return u;
}

// Each draw takes two generator steps, and all the block numbers are taken before the within-block
// numbers, so a seeded generator ends 2 * sample_count steps further on.
NDArray<std::int64_t> sample_hierarchical_cdf(std::mt19937_64& rng, const ImportanceSampler& sampler,
                                              std::int64_t sample_count, std::int64_t valid_count) {
  return sample_hierarchical_cdf([&rng](std::size_t n) { return uniform_doubles(rng, n); }, sampler, sample_count,
                                 valid_count);
}

NDArray<std::int64_t> sample_hierarchical_cdf(const UniformSource& uniforms, const ImportanceSampler& sampler,
                                              std::int64_t sample_count, std::int64_t valid_count) {
  if (sample_count < 0) throw ValueError(fmt::format("sample_count must not be negative, got {}", sample_count));
  if (valid_count < 1) throw ValueError(fmt::format("valid_count must be at least 1, got {}", valid_count));
  const std::size_t B = sampler.block_cdf.size();
  if (B == 0) throw IndexError("the importance sampler has no blocks");
  if (sampler.block_totals.size() != B) throw ValueError("the importance sampler's block arrays differ in length");
  if (sampler.cdf_block_size < 1) throw ValueError("the importance sampler's block size must be positive");

  const std::size_t n = static_cast<std::size_t>(sample_count);
  const double* block_cdf = sampler.block_cdf.data();
  const double total = block_cdf[B - 1];

  // The source is called twice for n values, blocks first. Swapping or merging the calls would
  // change which samples a given random stream yields.
  const std::vector<double> u_block = take_uniforms(uniforms, n);
  std::vector<std::size_t> selected(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double draw = u_block[k] * total;
    // Picks the first block whose cumulative total reaches the draw. With block_cdf {3, 5}, a
    // uniform value of 0.5 gives 2.5 and block 0, and 0.7 gives 3.5 and block 1.
    const std::size_t b = static_cast<std::size_t>(std::lower_bound(block_cdf, block_cdf + B, draw) - block_cdf);
    // A source that returns values above 1 can push the draw past the total, and the search then
    // ends at B.
    selected[k] = std::min(b, B - 1);
  }
  const std::vector<double> u_within = take_uniforms(uniforms, n);

  // Group the draws by block (counting sort keeps the work linear).
  std::vector<std::size_t> per_block(B + 1, 0);
  // Counting one slot ahead lets the prefix sum leave each block's start at b and its end at b +
  // 1. Blocks {2, 0, 2} out of three count as {0, 1, 0, 2} and sum to {0, 1, 1, 3}, so block 1 is
  // empty and block 2 owns slots 1 and 2.
  for (std::size_t b : selected) ++per_block[b + 1];
  for (std::size_t b = 0; b < B; ++b) per_block[b + 1] += per_block[b];
  std::vector<float> draws(n);
  {
    // The write cursors are a copy because per_block is needed unchanged as the block boundaries
    // further down.
    std::vector<std::size_t> fill(per_block.begin(), per_block.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
      draws[fill[selected[k]]++] = static_cast<float>(u_within[k] * sampler.block_totals[selected[k]]);
    }
  }

  NDArray<std::int64_t> order(Shape{n});
  const std::int64_t bs = sampler.cdf_block_size;
  const std::int64_t n_local = static_cast<std::int64_t>(sampler.local_cdf.size());
  const float* local = sampler.local_cdf.data();
  for (std::size_t b = 0; b < B; ++b) {
    float* first = draws.data() + per_block[b];
    float* last = draws.data() + per_block[b + 1];
    if (first == last) continue;
    // Sorting gives up the order in which the draws were made: the result lists indices in
    // ascending order, with repeats where an entry is hit more than once.
    std::sort(first, last);
    const std::int64_t block_start = static_cast<std::int64_t>(b) * bs;
    // The last block may be short, and valid_count may be smaller than the stored table. If
    // nothing of the block remains, lo and hi coincide and the offset is 0.
    const std::int64_t block_end = std::min({block_start + bs, valid_count, n_local});
    const float* lo = local + std::min(block_start, n_local);
    const float* hi = block_end > block_start ? local + block_end : lo;
    for (float* d = first; d != last; ++d) {
      // Weights 1, 2, 1 are stored as {1, 3, 4}, so a draw of 2.5 lands on offset 1; in block 1
      // that is index 1048577 at the default block size.
      const std::int64_t offset = std::lower_bound(lo, hi, *d) - lo;
      order[static_cast<std::size_t>(d - draws.data())] = block_start + offset;
    }
  }
  // A draw above the last running sum lands one past the block's end, and a table cut short by
  // valid_count can leave block_start beyond it; both are pulled back to the last valid index.
  for (auto& idx : order) idx = std::min(idx, valid_count - 1);
  return order;
}

// Works on a copy and leaves the sampler unchanged. The result is float32 throughout, so it
// resolves small weights less finely than the two-level form when there are many blocks.
NDArray<float> flatten_hierarchical_cdf(const ImportanceSampler& sampler, std::int64_t valid_count) {
  const std::size_t n =
      std::min(sampler.local_cdf.size(), static_cast<std::size_t>(std::max<std::int64_t>(valid_count, 0)));
  NDArray<float> cdf(Shape{n});
  std::copy_n(sampler.local_cdf.data(), n, cdf.data());
  const std::size_t bs = static_cast<std::size_t>(std::max<std::int64_t>(sampler.cdf_block_size, 1));
  const std::size_t bound = static_cast<std::size_t>(std::max<std::int64_t>(valid_count, 0));
  for (std::size_t b = 1; b < sampler.block_cdf.size(); ++b) {
    const std::size_t start = b * bs;
    // For a block wholly beyond valid_count this end lies at or before start, and the loop below
    // does nothing.
    const std::size_t end = std::min({start + bs, bound, n});
    // Adds what all earlier blocks sum to, which is why the loop starts at block 1. Totals {3, 2}
    // turn a second block of {1, 2} into {4, 5}.
    const float offset = static_cast<float>(sampler.block_cdf[b - 1]);
    for (std::size_t i = start; i < end; ++i) cdf[i] += offset;
  }
  return cdf;
}

}  // namespace vesk
