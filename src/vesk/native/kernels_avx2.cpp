// AVX2 + FMA kernels. Every function that uses the wide instructions carries
// the target attribute, so this file builds with the project's baseline flags
// and the code only runs after the dispatcher has seen the CPU support it.
// Nothing from the standard library is instantiated inside these functions:
// an inline template compiled here with AVX2 enabled could otherwise be the
// copy the linker keeps for the whole program.

#include <immintrin.h>

#include <cstring>

#include "vesk/native/kernels.hpp"

#if defined(__GNUC__) && defined(__x86_64__)

#define VESK_AVX2 __attribute__((target("avx2,fma")))

namespace vesk::native::detail {
namespace {

// ---- matrix products ---------------------------------------------------------

VESK_AVX2 inline __m256i tail_mask(int n) {
  alignas(32) static const int lanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 8 - n));
}

// MR rows x NV vectors of C, accumulated over all K in registers. With TAIL
// the last vector holds only `tail` columns: loads are masked and the store
// goes through a small buffer so no column past N is written.
template <int MR, int NV, bool TAIL>
VESK_AVX2 inline void gemm_block(const Gemm& g, int i0, int j0, int tail) {
  __m256 acc[MR][NV];
  const __m256i mask = TAIL ? tail_mask(tail) : _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      if (g.accumulate) {
        const float* src = g.c + (i0 + r) * g.ldc + j0 + 8 * v;
        acc[r][v] = (TAIL && v == NV - 1) ? _mm256_maskload_ps(src, mask) : _mm256_loadu_ps(src);
      } else {
        acc[r][v] = _mm256_setzero_ps();
      }
    }
  }
  const float* ap = g.a + i0 * g.a_rs;
  const float* bp = g.b + j0;
  const std::ptrdiff_t a_rs = g.a_rs;
  for (int p = 0; p < g.K; ++p) {
    __m256 bv[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      bv[v] = (TAIL && v == NV - 1) ? _mm256_maskload_ps(bp + 8 * v, mask) : _mm256_loadu_ps(bp + 8 * v);
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m256 a = _mm256_broadcast_ss(ap + r * a_rs);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(a, bv[v], acc[r][v]);
    }
    ap += g.a_cs;
    bp += g.ldb;
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      __m256 x = acc[r][v];
      if (g.epilogue == Gemm::relu) {
        x = _mm256_max_ps(_mm256_setzero_ps(), x);  // NaN passes through, as in the reference
      } else if (g.epilogue == Gemm::relu_mask) {
        const float* hp = g.h + (i0 + r) * g.ldh + j0 + 8 * v;
        const __m256 h = (TAIL && v == NV - 1) ? _mm256_maskload_ps(hp, mask) : _mm256_loadu_ps(hp);
        x = _mm256_and_ps(x, _mm256_cmp_ps(h, _mm256_setzero_ps(), _CMP_GT_OQ));
      }
      float* dst = g.c + (i0 + r) * g.ldc + j0 + 8 * v;
      if (TAIL && v == NV - 1) {
        alignas(32) float tmp[8];
        _mm256_store_ps(tmp, x);
        for (int k = 0; k < tail; ++k) dst[k] = tmp[k];
      } else {
        _mm256_storeu_ps(dst, x);
      }
    }
  }
}

template <int MR, int NV, bool TAIL>
VESK_AVX2 void gemm_rows(const Gemm& g, int j0, int tail) {
  int i0 = 0;
  for (; i0 + MR <= g.M; i0 += MR) gemm_block<MR, NV, TAIL>(g, i0, j0, tail);
  switch (g.M - i0) {
    case 7:
      if constexpr (MR > 7) gemm_block<7, NV, TAIL>(g, i0, j0, tail);
      break;
    case 6:
      if constexpr (MR > 6) gemm_block<6, NV, TAIL>(g, i0, j0, tail);
      break;
    case 5:
      gemm_block<5, NV, TAIL>(g, i0, j0, tail);
      break;
    case 4:
      gemm_block<4, NV, TAIL>(g, i0, j0, tail);
      break;
    case 3:
      gemm_block<3, NV, TAIL>(g, i0, j0, tail);
      break;
    case 2:
      gemm_block<2, NV, TAIL>(g, i0, j0, tail);
      break;
    case 1:
      gemm_block<1, NV, TAIL>(g, i0, j0, tail);
      break;
    default:
      break;
  }
}

// ---- few columns: dot products over K --------------------------------------

// With N <= 6 a column block would leave much of each vector empty. Each entry
// is then a dot product of a row of A with a column of B, which is copied into
// a contiguous, zero-padded row of a small buffer; the eight partial sums of a
// dot product are added at the end.
constexpr int kDotMaxN = 6;
constexpr int kDotMaxK = 1024;

// Horizontal sums of four vectors: lane j of the result is the sum of v[j].
VESK_AVX2 inline __m128 hsum4(const __m256* v) {
  const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
  return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

// The same for eight vectors.
VESK_AVX2 inline __m256 hsum8(const __m256* v) {
  const __m256 lo = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
  const __m256 hi = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
  return _mm256_add_ps(_mm256_permute2f128_ps(lo, hi, 0x20), _mm256_permute2f128_ps(lo, hi, 0x31));
}

// Stores the first N lanes of x (N <= 8) without a masked store, which is
// slow on some cores.
template <int N>
VESK_AVX2 inline void store_first(float* dst, __m256 x) {
  if constexpr (N == 8) {
    _mm256_storeu_ps(dst, x);
  } else {
    __m128 lo = _mm256_castps256_ps128(x);
    if constexpr (N >= 4) {
      _mm_storeu_ps(dst, lo);
      dst += 4;
      lo = _mm256_extractf128_ps(x, 1);
    }
    constexpr int rest = N & 3;
    if constexpr (rest >= 2) {
      _mm_storel_pi(reinterpret_cast<__m64*>(dst), lo);
      if constexpr (rest == 3) _mm_store_ss(dst + 2, _mm_movehl_ps(lo, lo));
    } else if constexpr (rest == 1) {
      _mm_store_ss(dst, lo);
    }
  }
}

// Rows i0 .. i0 + R - 1 of C, N <= 8 columns.
template <int N, int R>
VESK_AVX2 inline void dot_block(const Gemm& g, int i0, const float* bt, int kp) {
  constexpr int NA = N <= 4 ? 4 : 8;  // accumulators per row, the extra ones stay zero
  __m256 acc[R][NA];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < NA; ++j) acc[r][j] = _mm256_setzero_ps();
  }
  const float* ap = g.a + i0 * g.a_rs;
  const std::ptrdiff_t a_rs = g.a_rs;
  const int kfull = g.K & ~7;
  int p = 0;
  for (; p < kfull; p += 8) {
    __m256 av[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) av[r] = _mm256_loadu_ps(ap + r * a_rs + p);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
      const __m256 b = _mm256_load_ps(bt + j * kp + p);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][j] = _mm256_fmadd_ps(av[r], b, acc[r][j]);
    }
  }
  if (p < g.K) {
    // The padding of bt is zero and A is not read past K.
    const __m256i mask = tail_mask(g.K - p);
    __m256 av[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) av[r] = _mm256_maskload_ps(ap + r * a_rs + p, mask);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
      const __m256 b = _mm256_load_ps(bt + j * kp + p);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][j] = _mm256_fmadd_ps(av[r], b, acc[r][j]);
    }
  }
  const __m256i mask = tail_mask(N);
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    float* dst = g.c + (i0 + r) * g.ldc;
    if constexpr (N <= 4) {
      const __m128i m4 = _mm256_castsi256_si128(mask);
      __m128 x = hsum4(acc[r]);
      if (g.accumulate) x = _mm_add_ps(N == 4 ? _mm_loadu_ps(dst) : _mm_maskload_ps(dst, m4), x);
      if (g.epilogue == Gemm::relu) {
        x = _mm_max_ps(_mm_setzero_ps(), x);
      } else if (g.epilogue == Gemm::relu_mask) {
        const float* hp = g.h + (i0 + r) * g.ldh;
        const __m128 h = N == 4 ? _mm_loadu_ps(hp) : _mm_maskload_ps(hp, m4);
        x = _mm_and_ps(x, _mm_cmp_ps(h, _mm_setzero_ps(), _CMP_GT_OQ));
      }
      store_first<N>(dst, _mm256_castps128_ps256(x));
    } else {
      __m256 x = hsum8(acc[r]);
      if (g.accumulate) x = _mm256_add_ps(_mm256_maskload_ps(dst, mask), x);
      if (g.epilogue == Gemm::relu) {
        x = _mm256_max_ps(_mm256_setzero_ps(), x);
      } else if (g.epilogue == Gemm::relu_mask) {
        const float* hp = g.h + (i0 + r) * g.ldh;
        x = _mm256_and_ps(x, _mm256_cmp_ps(_mm256_maskload_ps(hp, mask), _mm256_setzero_ps(), _CMP_GT_OQ));
      }
      store_first<N>(dst, x);
    }
  }
}

template <int N>
VESK_AVX2 void gemm_dot(const Gemm& g) {
  constexpr int R = N <= 2 ? 4 : N <= 4 ? 3 : 2;  // rows at once, within the sixteen registers
  const int kp = (g.K + 7) & ~7;
  alignas(32) float bt[kDotMaxN * kDotMaxK];
  for (int j = 0; j < N; ++j) {
    float* row = bt + j * kp;
    for (int p = 0; p < g.K; ++p) row[p] = g.b[p * g.ldb + j];
    for (int p = g.K; p < kp; ++p) row[p] = 0.0f;
  }
  int i0 = 0;
  for (; i0 + R <= g.M; i0 += R) dot_block<N, R>(g, i0, bt, kp);
  switch (g.M - i0) {
    case 3:
      if constexpr (R > 3) dot_block<N, 3>(g, i0, bt, kp);
      break;
    case 2:
      if constexpr (R > 2) dot_block<N, 2>(g, i0, bt, kp);
      break;
    case 1:
      dot_block<N, 1>(g, i0, bt, kp);
      break;
    default:
      break;
  }
}

VESK_AVX2 void gemm_avx2(const Gemm& g) {
  if (g.M <= 0 || g.N <= 0) return;
  if (g.N <= kDotMaxN && g.a_cs == 1 && g.K >= 8 && g.K <= kDotMaxK) {
    switch (g.N) {
      case 1:
        return gemm_dot<1>(g);
      case 2:
        return gemm_dot<2>(g);
      case 3:
        return gemm_dot<3>(g);
      case 4:
        return gemm_dot<4>(g);
      case 5:
        return gemm_dot<5>(g);
      default:
        return gemm_dot<6>(g);
    }
  }
  int j0 = 0;
  for (; j0 + 16 <= g.N; j0 += 16) gemm_rows<6, 2, false>(g, j0, 0);
  if (j0 + 8 <= g.N) {
    gemm_rows<8, 1, false>(g, j0, 0);
    j0 += 8;
  }
  if (j0 < g.N) gemm_rows<8, 1, true>(g, j0, g.N - j0);
}

// ---- hash-grid lookup --------------------------------------------------------

VESK_AVX2 inline __m256 mul_rounded8(__m256 a, __m256 b) {
  __m256 p = _mm256_mul_ps(a, b);
  asm("" : "+x"(p));  // keep x * s rounded before + 0.5 (no fused multiply-add)
  return p;
}

// Corner indices (relative to the level) and weights of points i0 .. i0 + cnt - 1,
// corner-major: idx[c * 8 + j]. Eight in-range points take the 32-bit vector
// path; anything else (a partial group, a coordinate outside [0, in_hi], NaN)
// the exact per-point path.
template <int DIM>
VESK_AVX2 inline void corners8(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t i0,
                               std::size_t cnt, std::uint32_t* idx, float* w) {
  constexpr int C = 1 << DIM;
  bool fast = lv.fast && cnt == 8;
  __m256 xs[DIM];
  if (fast) {
    const __m256 lo = _mm256_setzero_ps();
    const __m256 hi = _mm256_set1_ps(grid.in_hi);
    int ok = 0xFF;
    for (int a = 0; a < DIM; ++a) {
      xs[a] = _mm256_loadu_ps(in[a] + i0);
      const __m256 good = _mm256_and_ps(_mm256_cmp_ps(xs[a], lo, _CMP_GE_OQ), _mm256_cmp_ps(xs[a], hi, _CMP_LE_OQ));
      ok &= _mm256_movemask_ps(good);
    }
    fast = ok == 0xFF;
  }
  if (!fast) {
    std::uint32_t ci[8];
    float cw[8];
    float pt[3] = {0.0f, 0.0f, 0.0f};
    for (std::size_t j = 0; j < cnt; ++j) {
      for (int a = 0; a < DIM; ++a) pt[a] = in[a][i0 + j];
      point_corners(grid, lv, pt, ci, cw);
      for (int c = 0; c < C; ++c) {
        idx[c * 8 + j] = ci[c];
        w[c * 8 + j] = cw[c];
      }
    }
    return;
  }
  const __m256 scale = _mm256_set1_ps(lv.scale);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 fr[DIM], om[DIM];
  __m256i v[DIM];
  for (int a = 0; a < DIM; ++a) {
    const __m256 p = _mm256_add_ps(mul_rounded8(xs[a], scale), half);
    const __m256 fl = _mm256_floor_ps(p);
    fr[a] = _mm256_sub_ps(p, fl);
    om[a] = _mm256_sub_ps(one, fr[a]);
    v[a] = _mm256_cvttps_epi32(fl);
  }
  // Weights: product of the axis factors, axis 0 first.
  __m256 wxy[4];
  wxy[0] = _mm256_mul_ps(om[0], om[1]);
  wxy[1] = _mm256_mul_ps(fr[0], om[1]);
  wxy[2] = _mm256_mul_ps(om[0], fr[1]);
  wxy[3] = _mm256_mul_ps(fr[0], fr[1]);
  if constexpr (DIM == 2) {
    for (int c = 0; c < 4; ++c) _mm256_store_ps(w + c * 8, wxy[c]);
  } else {
    for (int c = 0; c < 4; ++c) {
      _mm256_store_ps(w + c * 8, _mm256_mul_ps(wxy[c], om[2]));
      _mm256_store_ps(w + (c + 4) * 8, _mm256_mul_ps(wxy[c], fr[2]));
    }
  }
  const __m256i one_i = _mm256_set1_epi32(1);
  if (lv.hashed) {
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(lv.hash_mask));
    const __m256i p1 = _mm256_set1_epi32(static_cast<int>(2654435761u));
    __m256i hx[2] = {v[0], _mm256_add_epi32(v[0], one_i)};
    const __m256i hy0 = _mm256_mullo_epi32(v[1], p1);
    __m256i hy[2] = {hy0, _mm256_add_epi32(hy0, p1)};
    if constexpr (DIM == 2) {
      for (int c = 0; c < 4; ++c) {
        const __m256i h = _mm256_and_si256(_mm256_xor_si256(hx[c & 1], hy[c >> 1]), mask);
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx + c * 8), h);
      }
    } else {
      const __m256i p2 = _mm256_set1_epi32(static_cast<int>(805459861u));
      const __m256i hz0 = _mm256_mullo_epi32(v[2], p2);
      __m256i hz[2] = {hz0, _mm256_add_epi32(hz0, p2)};
      for (int c = 0; c < 8; ++c) {
        const __m256i h =
            _mm256_and_si256(_mm256_xor_si256(_mm256_xor_si256(hx[c & 1], hy[(c >> 1) & 1]), hz[c >> 2]), mask);
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx + c * 8), h);
      }
    }
  } else {
    const int r = static_cast<int>(lv.resolution);
    const __m256i rv = _mm256_set1_epi32(r);
    const __m256i tv = _mm256_set1_epi32(static_cast<int>(lv.table_size));
    const __m256i tm1 = _mm256_set1_epi32(static_cast<int>(lv.table_size - 1));
    __m256i base = _mm256_add_epi32(v[0], _mm256_mullo_epi32(v[1], rv));
    int step[3] = {1, r, 0};
    if constexpr (DIM == 3) {
      const int r2 = r * r;
      base = _mm256_add_epi32(base, _mm256_mullo_epi32(v[2], _mm256_set1_epi32(r2)));
      step[2] = r2;
    }
    for (int c = 0; c < C; ++c) {
      int add = 0;
      for (int a = 0; a < DIM; ++a) add += ((c >> a) & 1) * step[a];
      __m256i e = _mm256_add_epi32(base, _mm256_set1_epi32(add));
      for (int k = 0; k < lv.n_sub; ++k) e = _mm256_sub_epi32(e, _mm256_and_si256(_mm256_cmpgt_epi32(e, tm1), tv));
      _mm256_store_si256(reinterpret_cast<__m256i*>(idx + c * 8), e);
    }
  }
}

template <int F>
VESK_AVX2 inline void gather_point(const float* table, const std::uint32_t* idx, const float* w, int corners,
                                   int features, float* out) {
  if constexpr (F == 1) {
    float acc = 0.0f;
    for (int c = 0; c < corners; ++c) acc += w[c * 8] * table[idx[c * 8]];
    out[0] = acc;
  } else if constexpr (F == 2) {
    __m128 acc = _mm_setzero_ps();
    for (int c = 0; c < corners; ++c) {
      const __m128 t =
          _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(table + static_cast<std::size_t>(idx[c * 8]) * 2)));
      acc = _mm_fmadd_ps(_mm_set1_ps(w[c * 8]), t, acc);
    }
    _mm_store_sd(reinterpret_cast<double*>(out), _mm_castps_pd(acc));
  } else if constexpr (F == 4) {
    __m128 acc = _mm_setzero_ps();
    for (int c = 0; c < corners; ++c) {
      const __m128 t = _mm_loadu_ps(table + static_cast<std::size_t>(idx[c * 8]) * 4);
      acc = _mm_fmadd_ps(_mm_set1_ps(w[c * 8]), t, acc);
    }
    _mm_storeu_ps(out, acc);
  } else if constexpr (F == 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int c = 0; c < corners; ++c) {
      const __m256 t = _mm256_loadu_ps(table + static_cast<std::size_t>(idx[c * 8]) * 8);
      acc = _mm256_fmadd_ps(_mm256_set1_ps(w[c * 8]), t, acc);
    }
    _mm256_storeu_ps(out, acc);
  } else {
    for (int f = 0; f < features; ++f) out[f] = 0.0f;
    for (int c = 0; c < corners; ++c) {
      const float* e = table + static_cast<std::size_t>(idx[c * 8]) * features;
      for (int f = 0; f < features; ++f) out[f] += w[c * 8] * e[f];
    }
  }
}

// Points are taken in blocks of kBlock: the corners of the next block are
// located while the features of this one are gathered. The fine levels'
// tables live in the outer caches; each point requests the table lines of the
// point kPrefetchAhead entries ahead before reading its own, so that a steady
// number of requests is in flight. Requesting a whole block's lines at once
// and then waiting for them was slower.
constexpr std::size_t kBlock = 32;

template <int DIM>
VESK_AVX2 inline void locate_block(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t i0,
                                   std::size_t cnt, std::uint32_t* idx, float* w) {
  constexpr int C = 1 << DIM;
  for (std::size_t g = 0; g * 8 < cnt; ++g) {
    const std::size_t gc = cnt - g * 8 < 8 ? cnt - g * 8 : 8;
    corners8<DIM>(grid, lv, in, i0 + g * 8, gc, idx + g * C * 8, w + g * C * 8);
  }
}

// Tables up to this size (bytes) stay in the first cache levels anyway.
constexpr std::int64_t kPrefetchBytes = 64 * 1024;

// Corner entries requested ahead of the point being read.
constexpr int kPrefetchAhead = 96;

// Requests the table lines of point j's corners.
template <int DIM>
VESK_AVX2 inline void prefetch_point(const float* table, const std::uint32_t* idx_block, std::size_t j, int features) {
  constexpr int C = 1 << DIM;
  const std::uint32_t* gi = idx_block + (j / 8) * C * 8 + (j % 8);
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    _mm_prefetch(reinterpret_cast<const char*>(table + static_cast<std::size_t>(gi[c * 8]) * features), _MM_HINT_T0);
  }
}

// Hands every point of one level to visit(corner entries, corner weights,
// point index), the corners of a point 8 apart. Points are located a block
// at a time, the next block while the current one is visited; on a large
// table each point's lines are requested a fixed distance ahead of the point
// visited, so that many are on their way while none is waited for long.
template <int DIM, typename Visit>
VESK_AVX2 inline void visit_points(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                                   const float* table, const Visit& visit) {
  constexpr int C = 1 << DIM;
  constexpr std::size_t D = kPrefetchAhead / C;  // points ahead, at most one block
  static_assert(D <= kBlock);
  constexpr std::size_t kBuf = (kBlock / 8) * C * 8;
  alignas(32) std::uint32_t idx_block[2][kBuf];
  alignas(32) float w_block[2][kBuf];
  const bool prefetch = lv.table_size * grid.features * 4 > kPrefetchBytes;
  if (n == 0) return;
  std::size_t bn = n < kBlock ? n : kBlock;
  locate_block<DIM>(grid, lv, in, 0, bn, idx_block[0], w_block[0]);
  if (prefetch) {
    for (std::size_t j = 0; j < D && j < bn; ++j) prefetch_point<DIM>(table, idx_block[0], j, grid.features);
  }
  int cur = 0;
  for (std::size_t b0 = 0; b0 < n; b0 += kBlock, cur ^= 1) {
    bn = n - b0 < kBlock ? n - b0 : kBlock;
    const std::size_t nb0 = b0 + kBlock;
    const std::size_t nbn = nb0 < n ? (n - nb0 < kBlock ? n - nb0 : kBlock) : 0;
    if (nbn) locate_block<DIM>(grid, lv, in, nb0, nbn, idx_block[cur ^ 1], w_block[cur ^ 1]);
    for (std::size_t j = 0; j < bn; ++j) {
      if (prefetch) {
        const std::size_t t = j + D;
        if (t < bn) {
          prefetch_point<DIM>(table, idx_block[cur], t, grid.features);
        } else if (t - bn < nbn) {
          prefetch_point<DIM>(table, idx_block[cur ^ 1], t - bn, grid.features);
        }
      }
      const std::size_t off = (j / 8) * C * 8 + (j % 8);
      visit(idx_block[cur] + off, w_block[cur] + off, b0 + j);
    }
  }
}

// Point by point, with plain loads: the gather instructions, even fetching
// both features of an entry as one 64-bit word, were slower on the AMD cores
// measured (a quarter slower on the 3-D levels).
template <int F>
struct GatherVisit {
  const float* table;
  int corners, features;
  float* x;
  std::ptrdiff_t ldx;
  VESK_AVX2 void operator()(const std::uint32_t* idx, const float* w, std::size_t i) const {
    gather_point<F>(table, idx, w, corners, features, x + static_cast<std::ptrdiff_t>(i) * ldx);
  }
};

template <int DIM, int F>
VESK_AVX2 void encode_tmpl(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                           const float* weights, float* x, std::ptrdiff_t ldx) {
  const float* table = weights + lv.offset;
  visit_points<DIM>(grid, lv, in, n, table, GatherVisit<F>{table, 1 << DIM, grid.features, x, ldx});
}

template <int F, bool TRACK>
VESK_AVX2 inline void scatter_point(float* table, const std::uint32_t* idx, const float* w, int corners, int features,
                                    const float* dx, std::ptrdiff_t ld_dx, std::uint64_t* touched) {
  if constexpr (F == 2) {
    const __m128 gv = _mm_unpacklo_ps(_mm_load_ss(dx), _mm_load_ss(dx + ld_dx));
    for (int c = 0; c < corners; ++c) {
      const std::uint32_t e = idx[c * 8];
      double* p = reinterpret_cast<double*>(table + static_cast<std::size_t>(e) * 2);
      const __m128 t = _mm_castpd_ps(_mm_load_sd(p));
      _mm_store_sd(p, _mm_castps_pd(_mm_fmadd_ps(_mm_set1_ps(w[c * 8]), gv, t)));
      if constexpr (TRACK) touched[e >> 6] |= std::uint64_t{1} << (e & 63);
    }
  } else if constexpr (F == 4) {
    const __m128 gv = _mm_setr_ps(dx[0], dx[ld_dx], dx[2 * ld_dx], dx[3 * ld_dx]);
    for (int c = 0; c < corners; ++c) {
      const std::uint32_t e = idx[c * 8];
      float* p = table + static_cast<std::size_t>(e) * 4;
      _mm_storeu_ps(p, _mm_fmadd_ps(_mm_set1_ps(w[c * 8]), gv, _mm_loadu_ps(p)));
      if constexpr (TRACK) touched[e >> 6] |= std::uint64_t{1} << (e & 63);
    }
  } else {
    float gv[64];
    for (int f = 0; f < features; ++f) gv[f] = dx[f * ld_dx];
    for (int c = 0; c < corners; ++c) {
      const std::uint32_t e = idx[c * 8];
      float* p = table + static_cast<std::size_t>(e) * features;
      for (int f = 0; f < features; ++f) p[f] += w[c * 8] * gv[f];
      if constexpr (TRACK) touched[e >> 6] |= std::uint64_t{1} << (e & 63);
    }
  }
}

template <int F, bool TRACK>
struct ScatterVisit {
  float* table;
  int corners, features;
  const float* dx;
  std::ptrdiff_t ld_dx;
  std::uint64_t* touched;
  VESK_AVX2 void operator()(const std::uint32_t* idx, const float* w, std::size_t i) const {
    scatter_point<F, TRACK>(table, idx, w, corners, features, dx + i, ld_dx, touched);
  }
};

template <int DIM, int F, bool TRACK>
VESK_AVX2 void scatter_tmpl(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                            const float* dx, std::ptrdiff_t ld_dx, float* grad, std::uint64_t* touched) {
  float* table = grad + lv.offset;
  visit_points<DIM>(grid, lv, in, n, table,
                    ScatterVisit<F, TRACK>{table, 1 << DIM, grid.features, dx, ld_dx, touched});
}

template <int DIM>
VESK_AVX2 void encode_dim(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                          const float* weights, float* x, std::ptrdiff_t ldx) {
  switch (grid.features) {
    case 1:
      return encode_tmpl<DIM, 1>(grid, lv, in, n, weights, x, ldx);
    case 2:
      return encode_tmpl<DIM, 2>(grid, lv, in, n, weights, x, ldx);
    case 4:
      return encode_tmpl<DIM, 4>(grid, lv, in, n, weights, x, ldx);
    case 8:
      return encode_tmpl<DIM, 8>(grid, lv, in, n, weights, x, ldx);
    default:
      return encode_tmpl<DIM, 0>(grid, lv, in, n, weights, x, ldx);
  }
}

VESK_AVX2 void encode_level_avx2(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                                 const float* weights, float* x, std::ptrdiff_t ldx) {
  if (grid.dim == 2) return encode_dim<2>(grid, lv, in, n, weights, x, ldx);
  return encode_dim<3>(grid, lv, in, n, weights, x, ldx);
}

template <int DIM>
VESK_AVX2 void scatter_dim(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                           const float* dx, std::ptrdiff_t ld_dx, float* grad, std::uint64_t* touched) {
  // Without a bitmap the caller visits the whole level afterwards.
  const bool track = touched != nullptr;
  switch (grid.features) {
    case 2:
      return track ? scatter_tmpl<DIM, 2, true>(grid, lv, in, n, dx, ld_dx, grad, touched)
                   : scatter_tmpl<DIM, 2, false>(grid, lv, in, n, dx, ld_dx, grad, touched);
    case 4:
      return track ? scatter_tmpl<DIM, 4, true>(grid, lv, in, n, dx, ld_dx, grad, touched)
                   : scatter_tmpl<DIM, 4, false>(grid, lv, in, n, dx, ld_dx, grad, touched);
    default:
      return track ? scatter_tmpl<DIM, 0, true>(grid, lv, in, n, dx, ld_dx, grad, touched)
                   : scatter_tmpl<DIM, 0, false>(grid, lv, in, n, dx, ld_dx, grad, touched);
  }
}

VESK_AVX2 void scatter_level_avx2(const GridPlan& grid, const LevelPlan& lv, const float* const in[3], std::size_t n,
                                  const float* dx, std::ptrdiff_t ld_dx, float* grad, std::uint64_t* touched) {
  if (grid.dim == 2) return scatter_dim<2>(grid, lv, in, n, dx, ld_dx, grad, touched);
  return scatter_dim<3>(grid, lv, in, n, dx, ld_dx, grad, touched);
}

// ---- optimiser -----------------------------------------------------------------

VESK_AVX2 void adam_dense_avx2(float* w, float* m, float* v, float* g, std::size_t n, const AdamParams& p) {
  const __m256 gs = _mm256_set1_ps(p.grad_scale);
  const __m256 omb1 = _mm256_set1_ps(1.0f - p.beta1);
  const __m256 b2 = _mm256_set1_ps(p.beta2);
  const __m256 omb2 = _mm256_set1_ps(1.0f - p.beta2);
  const __m256 lr = _mm256_set1_ps(p.lr);
  const __m256 ibc = _mm256_set1_ps(p.inv_bc2_sqrt);
  const __m256 eps = _mm256_set1_ps(p.eps);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 gi = _mm256_mul_ps(_mm256_loadu_ps(g + i), gs);
    _mm256_storeu_ps(g + i, _mm256_setzero_ps());
    const __m256 m0 = _mm256_loadu_ps(m + i);
    const __m256 mi = _mm256_add_ps(m0, _mm256_mul_ps(omb1, _mm256_sub_ps(gi, m0)));
    const __m256 vi =
        _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(v + i), b2), _mm256_mul_ps(_mm256_mul_ps(omb2, gi), gi));
    _mm256_storeu_ps(m + i, mi);
    _mm256_storeu_ps(v + i, vi);
    const __m256 denom = _mm256_add_ps(_mm256_mul_ps(_mm256_sqrt_ps(vi), ibc), eps);
    _mm256_storeu_ps(w + i, _mm256_sub_ps(_mm256_loadu_ps(w + i), _mm256_div_ps(_mm256_mul_ps(lr, mi), denom)));
  }
  if (i < n) kernels_scalar().adam_dense(w + i, m + i, v + i, g + i, n - i, p);
}

VESK_AVX2 void adam_table_avx2(float* w, float* mv, float* g, std::size_t k0, std::size_t n, const AdamParams& p) {
  const std::size_t end = k0 + n;
  std::size_t k = k0;
  for (; k < end && (k & 7) != 0; ++k) {
    const float gi = g[k] * p.grad_scale;
    g[k] = 0.0f;
    adam_table_value(w[k], mv, k, gi, p);
  }
  const __m256 gs = _mm256_set1_ps(p.grad_scale);
  const __m256 omb1 = _mm256_set1_ps(1.0f - p.beta1);
  const __m256 b2 = _mm256_set1_ps(p.beta2);
  const __m256 omb2 = _mm256_set1_ps(1.0f - p.beta2);
  const __m256 lr = _mm256_set1_ps(p.lr);
  const __m256 ibc = _mm256_set1_ps(p.inv_bc2_sqrt);
  const __m256 eps = _mm256_set1_ps(p.eps);
  const __m256 zero = _mm256_setzero_ps();
  for (; k + 8 <= end; k += 8) {
    const __m256 gi = _mm256_mul_ps(_mm256_loadu_ps(g + k), gs);
    const __m256 live = _mm256_cmp_ps(gi, zero, _CMP_NEQ_UQ);
    if (_mm256_movemask_ps(live) == 0) continue;  // g is already zero there
    _mm256_storeu_ps(g + k, zero);
    float* mp = mv + 2 * k;
    const __m256 m0 = _mm256_loadu_ps(mp);
    const __m256 v0 = _mm256_loadu_ps(mp + 8);
    const __m256 mi = _mm256_add_ps(m0, _mm256_mul_ps(omb1, _mm256_sub_ps(gi, m0)));
    const __m256 vi = _mm256_add_ps(_mm256_mul_ps(v0, b2), _mm256_mul_ps(_mm256_mul_ps(omb2, gi), gi));
    const __m256 w0 = _mm256_loadu_ps(w + k);
    const __m256 denom = _mm256_add_ps(_mm256_mul_ps(_mm256_sqrt_ps(vi), ibc), eps);
    const __m256 wi = _mm256_sub_ps(w0, _mm256_div_ps(_mm256_mul_ps(lr, mi), denom));
    _mm256_storeu_ps(mp, _mm256_blendv_ps(m0, mi, live));
    _mm256_storeu_ps(mp + 8, _mm256_blendv_ps(v0, vi, live));
    _mm256_storeu_ps(w + k, _mm256_blendv_ps(w0, wi, live));
  }
  for (; k < end; ++k) {
    const float gi = g[k] * p.grad_scale;
    g[k] = 0.0f;
    adam_table_value(w[k], mv, k, gi, p);
  }
}

}  // namespace

const KernelSet* kernels_avx2() {
  static const KernelSet set{Isa::avx2,          gemm_avx2,       encode_level_avx2,
                             scatter_level_avx2, adam_dense_avx2, adam_table_avx2};
  return &set;
}

}  // namespace vesk::native::detail

#else

namespace vesk::native::detail {
const KernelSet* kernels_avx2() { return nullptr; }
}  // namespace vesk::native::detail

#endif
