// Portable kernels: plain loops for any x86-64 (or other) CPU, and the
// reference the vector kernels are compared with in the tests.

#include <algorithm>
#include <atomic>
#include <cmath>

#include "vesk/native/kernels.hpp"

namespace vesk::native {
namespace detail {
namespace {

// Element (i, p) of A sits at i * a_rs + p * a_cs, so swapping the two strides reads A transposed
// without another loop. A row of C is finished, epilogue included, before the next begins; with K
// = 0 it is zeroed or kept and then goes straight to the epilogue.
void gemm_scalar(const Gemm& g) {
  for (int i = 0; i < g.M; ++i) {
    float* crow = g.c + i * g.ldc;
    if (!g.accumulate) std::fill(crow, crow + g.N, 0.0f);
    for (int p = 0; p < g.K; ++p) {
      const float a = g.a[i * g.a_rs + p * g.a_cs];
      const float* brow = g.b + p * g.ldb;
      for (int j = 0; j < g.N; ++j) crow[j] += a * brow[j];
    }
    if (g.epilogue == Gemm::relu) {
      // Argument order matters: std::max returns its first argument when the comparison fails, so
      // a NaN stays NaN.
      for (int j = 0; j < g.N; ++j) crow[j] = std::max(crow[j], 0.0f);
    } else if (g.epilogue == Gemm::relu_mask) {
      const float* hrow = g.h + i * g.ldh;
      for (int j = 0; j < g.N; ++j) {
        // The negated test also zeroes the entry when h is NaN, as the ordered compare in the
        // AVX-512 product does.
        if (!(hrow[j] > 0.0f)) crow[j] = 0.0f;
      }
    }
  }
}

void encode_level_scalar(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                         const float* weights, float* x, std::ptrdiff_t ldx) {
  const int F = grid.features;
  const int corners = 1 << grid.dim;
  const float* table = weights + lv.offset;
  std::uint32_t idx[8];
  float w[8];
  float pt[3] = {0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < n; ++i) {
    for (int a = 0; a < grid.dim; ++a) pt[a] = in[a][i];
    point_corners(grid, lv, pt, idx, w);
    float* out = x + static_cast<std::ptrdiff_t>(i) * ldx;
    for (int f = 0; f < F; ++f) out[f] = 0.0f;
    for (int c = 0; c < corners; ++c) {
      const float* e = table + static_cast<std::size_t>(idx[c]) * F;
      for (int f = 0; f < F; ++f) out[f] += w[c] * e[f];
    }
  }
}

// Adds to grad without clearing it, so corners that share an entry sum up. Unlike the encoder's
// output, dx holds features as rows and points as columns.
void scatter_level_scalar(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                          const float* dx, std::ptrdiff_t ld_dx, float* grad, std::uint64_t* touched) {
  const int F = grid.features;
  const int corners = 1 << grid.dim;
  float* table = grad + lv.offset;
  std::uint32_t idx[8];
  float w[8];
  float pt[3] = {0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < n; ++i) {
    for (int a = 0; a < grid.dim; ++a) pt[a] = in[a][i];
    point_corners(grid, lv, pt, idx, w);
    for (int c = 0; c < corners; ++c) {
      float* e = table + static_cast<std::size_t>(idx[c]) * F;
      for (int f = 0; f < F; ++f) e[f] += w[c] * dx[f * ld_dx + static_cast<std::ptrdiff_t>(i)];
      // One bit per table entry, counted from the level's start: entry 70 sets bit 6 of word 1.
      touched[idx[c] >> 6] |= std::uint64_t{1} << (idx[c] & 63);
    }
  }
}

// Consumes the gradient: g is zeroed once read, ready for the next scatter to add into.
void adam_dense_scalar(float* w, float* m, float* v, float* g, std::size_t n, const AdamParams& p) {
  const float one_m_b1 = 1.0f - p.beta1;
  const float one_m_b2 = 1.0f - p.beta2;
  for (std::size_t i = 0; i < n; ++i) {
    const float gi = g[i] * p.grad_scale;
    g[i] = 0.0f;
    const float mi = m[i] + one_m_b1 * (gi - m[i]);
    const float vi = v[i] * p.beta2 + one_m_b2 * gi * gi;
    m[i] = mi;
    v[i] = vi;
    w[i] -= p.lr * mi / (std::sqrt(vi) * p.inv_bc2_sqrt + p.eps);
  }
}

}  // namespace

const KernelSet& kernels_scalar() {
  static const KernelSet set{Isa::scalar, gemm_scalar, encode_level_scalar, scatter_level_scalar, adam_dense_scalar};
  return set;
}

}  // namespace detail
}  // namespace vesk::native
