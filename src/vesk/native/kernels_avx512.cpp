// AVX-512 matrix products. The lookups and the optimiser are bound by memory,
// not by arithmetic, and keep their AVX2 forms; the products take the wider
// registers: twice the columns per instruction, 32 registers for larger
// register tiles and mask registers for the ragged column edges. As in the
// AVX2 file, every function carries its target attribute and nothing from the
// standard library is instantiated inside them.

#include <immintrin.h>

#include "vesk/native/kernels.hpp"

#if defined(__GNUC__) && defined(__x86_64__)

#define VESK_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx2,fma")))

namespace vesk::native::detail {
namespace {

// MR rows x NV 16-wide vectors of C; the last vector is limited by `last`.
template <int MR, int NV>
VESK_AVX512 inline void block512(const Gemm& g, int i0, int j0, __mmask16 last) {
  __m512 acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      const __mmask16 m = v == NV - 1 ? last : static_cast<__mmask16>(0xFFFF);
      acc[r][v] = g.accumulate ? _mm512_maskz_loadu_ps(m, g.c + (i0 + r) * g.ldc + j0 + 16 * v) : _mm512_setzero_ps();
    }
  }
  const float* ap = g.a + i0 * g.a_rs;
  const float* bp = g.b + j0;
  const std::ptrdiff_t a_rs = g.a_rs;
  for (int p = 0; p < g.K; ++p) {
    __m512 bv[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      bv[v] = v == NV - 1 ? _mm512_maskz_loadu_ps(last, bp + 16 * v) : _mm512_loadu_ps(bp + 16 * v);
    }
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const __m512 a = _mm512_set1_ps(ap[r * a_rs]);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(a, bv[v], acc[r][v]);
    }
    ap += g.a_cs;
    bp += g.ldb;
  }
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      const __mmask16 m = v == NV - 1 ? last : static_cast<__mmask16>(0xFFFF);
      __m512 x = acc[r][v];
      if (g.epilogue == Gemm::relu) {
        // Keep x where it is not <= 0: positive values and NaN, as in the reference.
        x = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, zero, _CMP_NLE_UQ), x);
      } else if (g.epilogue == Gemm::relu_mask) {
        const __m512 h = _mm512_maskz_loadu_ps(m, g.h + (i0 + r) * g.ldh + j0 + 16 * v);
        x = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(h, zero, _CMP_GT_OQ), x);
      }
      _mm512_mask_storeu_ps(g.c + (i0 + r) * g.ldc + j0 + 16 * v, m, x);
    }
  }
}

template <int MR, int NV>
VESK_AVX512 void rows512(const Gemm& g, int j0, __mmask16 last) {
  int i0 = 0;
  for (; i0 + MR <= g.M; i0 += MR) block512<MR, NV>(g, i0, j0, last);
  // Leftover rows, a few at a time.
  for (; i0 + 4 <= g.M; i0 += 4) block512<4, NV>(g, i0, j0, last);
  for (; i0 < g.M; ++i0) block512<1, NV>(g, i0, j0, last);
}

VESK_AVX512 void gemm_avx512(const Gemm& g) {
  if (g.M <= 0 || g.N <= 0) return;
  int j0 = 0;
  while (j0 < g.N) {
    const int rest = g.N - j0;
    const int nv = rest >= 64 ? 4 : (rest + 15) / 16;
    const int tail = rest >= 64 ? 16 : rest - 16 * (nv - 1);
    const __mmask16 last = static_cast<__mmask16>((1u << tail) - 1u);
    switch (nv) {
      case 4:
        rows512<6, 4>(g, j0, last);
        break;
      case 3:
        rows512<8, 3>(g, j0, last);
        break;
      case 2:
        rows512<12, 2>(g, j0, last);
        break;
      default:
        rows512<12, 1>(g, j0, last);
        break;
    }
    j0 += 16 * nv;
  }
}

}  // namespace

const KernelSet* kernels_avx512() {
  const KernelSet* base = kernels_avx2();
  if (base == nullptr) return nullptr;
  static const KernelSet set{Isa::avx512, gemm_avx512, base->encode_level, base->scatter_level, base->adam_dense};
  return &set;
}

}  // namespace vesk::native::detail

#else

namespace vesk::native::detail {
const KernelSet* kernels_avx512() { return nullptr; }
}  // namespace vesk::native::detail

#endif
