#pragma once

// Inner loops of the CPU runtime, one implementation per instruction set,
// chosen once at run time. The portable set is plain C++ and doubles as the
// reference the vector sets are tested against. Internal to src/vesk/native.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vesk/native/layout.hpp"

namespace vesk::native {

enum class Isa { scalar = 0, avx2 = 1, avx512 = 2 };

std::string_view isa_name(Isa isa);

// The best instruction set this CPU supports among those compiled in.
Isa detect_isa();
// The set in use: detect_isa() unless force_isa() chose a lower one.
Isa active_isa();
// Selects `isa` (clamped to what the CPU supports) for kernels fetched from
// now on; used by tests and benchmarks to compare paths. Returns the set in use.
Isa force_isa(Isa isa);

namespace detail {

// One level of a hash grid as the lookup kernels read it.
struct LevelPlan {
  float scale = 0.0f;           // s_l in float32
  std::int64_t resolution = 0;  // r_l
  std::int64_t table_size = 0;  // T_l entries
  std::uint32_t hash_mask = 0;  // T_l - 1 on hashed levels (always a power of two there)
  bool hashed = false;
  // The 32-bit vector path is exact for inputs in [0, in_hi] when `fast` is
  // set: corner vertices and dense sums then fit 32 bits and a dense sum needs
  // at most `n_sub` subtractions of T_l to land in [0, T_l).
  bool fast = false;
  int n_sub = 0;
  std::int64_t offset = 0;  // first value of the level in the flat weight vector
};

struct GridPlan {
  int dim = 2;
  int features = 1;
  float in_hi = 1.0f;  // upper bound of the inputs the vector path takes
  int col0 = 0;        // first feature column of this grid in the decoder input
  int n_levels = 0;
  const LevelPlan* levels = nullptr;
};

// C(i, j) (+)= sum_p A(i, p) * B(p, j), i < M, j < N, p < K, with
// A(i, p) = a[i * a_rs + p * a_cs], B(p, j) = b[p * ldb + j], C(i, j) = c[i * ldc + j].
// Epilogue after the sum: relu keeps max(x, 0); relu_mask zeroes entries whose
// H(i, j) = h[i * ldh + j] is not positive (the derivative of a ReLU layer).
struct Gemm {
  int M = 0, N = 0, K = 0;
  const float* a = nullptr;
  std::ptrdiff_t a_rs = 0, a_cs = 0;
  const float* b = nullptr;
  std::ptrdiff_t ldb = 0;
  float* c = nullptr;
  std::ptrdiff_t ldc = 0;
  bool accumulate = false;
  enum Epilogue { none, relu, relu_mask } epilogue = none;
  const float* h = nullptr;
  std::ptrdiff_t ldh = 0;
};

struct AdamParams {
  float lr = 0.0f;  // learning rate / (1 - beta1^t)
  float beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f;
  float inv_bc2_sqrt = 1.0f;  // 1 / sqrt(1 - beta2^t)
  float grad_scale = 1.0f;    // applied to the raw gradient first
};

struct KernelSet {
  Isa isa = Isa::scalar;
  void (*gemm)(const Gemm& g) = nullptr;
  // Features of one level for n points: in[a][i] is coordinate a of point i;
  // writes F values to x[i * ldx + 0 .. F - 1].
  void (*encode_level)(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                       const float* weights, float* x, std::ptrdiff_t ldx) = nullptr;
  // Adds the table gradient of one level: feature f of point i has upstream
  // gradient dx[f * ld_dx + i]; grad is the full-vector gradient buffer and
  // touched gets bit e set for every entry e (relative to the level) it adds to.
  void (*scatter_level)(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                        const float* dx, std::ptrdiff_t ld_dx, float* grad, std::uint64_t* touched) = nullptr;
  // Dense Adam step over n values; zeroes g.
  void (*adam_dense)(float* w, float* m, float* v, float* g, std::size_t n, const AdamParams& p) = nullptr;
};

const KernelSet& kernels();
const KernelSet& kernels_scalar();
const KernelSet* kernels_avx2();    // nullptr when not compiled in
const KernelSet* kernels_avx512();  // nullptr when not compiled in

// ---- exact per-point lookup, shared by every kernel set --------------------

// Multiplies without letting the compiler fuse the product with a following
// addition: the lookup rounds x * s and then + 0.5 separately.
inline float mul_rounded(float a, float b) {
  float p = a * b;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  asm("" : "+x"(p));
#endif
  return p;
}

inline std::int64_t floor_to_i64(float f) {
  // Out-of-range and NaN values give the integer the x86 conversion gives.
  if (f >= -9.2233715e18f && f < 9.2233715e18f) return static_cast<std::int64_t>(f);
  return INT64_MIN;
}

// Hash of a grid vertex: XOR over the axes of the low 32 bits of v_a * prime_a.
inline std::uint32_t grid_hash(const std::int64_t* v, int dim) {
  std::uint32_t h = 0;
  for (int a = 0; a < dim; ++a) h ^= static_cast<std::uint32_t>(static_cast<std::uint64_t>(v[a]) * kHashPrimes[a]);
  return h;
}

// Dense vertex index v_0 + v_1 r + v_2 r^2 + ..., in wrapping 64-bit arithmetic.
inline std::int64_t dense_sum(const std::int64_t* v, int dim, std::int64_t resolution) {
  std::uint64_t sum = static_cast<std::uint64_t>(v[0]);
  std::uint64_t stride = 1;
  for (int a = 1; a < dim; ++a) {
    stride *= static_cast<std::uint64_t>(resolution);
    sum += static_cast<std::uint64_t>(v[a]) * stride;
  }
  return static_cast<std::int64_t>(sum);
}

// Non-negative remainder.
inline std::int64_t floor_mod(std::int64_t a, std::int64_t m) {
  const std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Corner indices (relative to the level, in entries) and weights of one point.
// Exact for every input: signed 64-bit wrapping vertex arithmetic, the hash
// masked to 32 bits, non-negative remainders.
inline void point_corners(const GridPlan& grid, const LevelPlan& lv, const float* x, std::uint32_t* idx, float* w) {
  const int dim = grid.dim;
  std::int64_t v[3] = {0, 0, 0};
  float fr[3] = {0.0f, 0.0f, 0.0f};
  for (int a = 0; a < dim; ++a) {
    const float p = mul_rounded(x[a], lv.scale) + 0.5f;
    const float fl = std::floor(p);
    fr[a] = p - fl;
    v[a] = floor_to_i64(fl);
  }
  const int corners = 1 << dim;
  for (int c = 0; c < corners; ++c) {
    float wc = 1.0f;
    std::int64_t vc[3] = {0, 0, 0};
    for (int a = 0; a < dim; ++a) {
      const int bit = (c >> a) & 1;
      wc *= bit ? fr[a] : 1.0f - fr[a];
      vc[a] = static_cast<std::int64_t>(static_cast<std::uint64_t>(v[a]) + static_cast<std::uint64_t>(bit));
    }
    w[c] = wc;
    if (lv.hashed) {
      idx[c] = grid_hash(vc, dim) & lv.hash_mask;
    } else {
      idx[c] = static_cast<std::uint32_t>(floor_mod(dense_sum(vc, dim, lv.resolution), lv.table_size));
    }
  }
}

}  // namespace detail
}  // namespace vesk::native
