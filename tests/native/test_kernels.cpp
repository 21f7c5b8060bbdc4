// The vector matrix products against the portable one over shapes that take
// every blocking path: few columns, few inner terms, row and column
// remainders, both layouts of A, accumulation and the two epilogues.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "vesk/native/kernels.hpp"

using namespace vesk::native;
using vesk::native::detail::Gemm;

namespace {

struct IsaGuard {
  // Needed on early exits too: a failed ASSERT leaves the test in the middle of its loops with a
  // vector set still forced.
  ~IsaGuard() { force_isa(detect_isa()); }
};

// C is M by N, A is M by K and B is K by N.
struct Shape3 {
  int M, N, K;
};

}  // namespace

// Every shape runs with both layouts of A, with and without accumulation and with each epilogue.
// The portable product is computed once per combination and each vector set is held against it.
TEST(NativeKernels, GemmMatchesThePortableProduct) {
  IsaGuard guard;
  std::vector<Isa> vector_isas;
  if (detect_isa() >= Isa::avx2) vector_isas.push_back(Isa::avx2);
  if (detect_isa() >= Isa::avx512) vector_isas.push_back(Isa::avx512);
  // Without a vector set there is nothing to compare, as the portable product is itself the
  // reference.
  if (vector_isas.empty()) GTEST_SKIP() << "no vector instruction set on this CPU";

  const Shape3 shapes[] = {
      {1, 1, 1},    {5, 3, 9},     {7, 4, 64},   {128, 4, 64},  {13, 1, 17},  {9, 2, 8},    {11, 4, 1030},
      {10, 3, 7},   {128, 64, 4},  {7, 64, 4},   {31, 20, 3},   {128, 64, 64}, {127, 48, 64}, {64, 64, 128},
      {4, 64, 128}, {3, 20, 7},    {6, 16, 5},   {10, 17, 33},  {129, 8, 48}, {128, 12, 3}, {23, 40, 130},
      {2, 5, 11},   {17, 7, 300},  {64, 48, 128}};
  const Gemm::Epilogue epilogues[] = {Gemm::none, Gemm::relu, Gemm::relu_mask};
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float sentinel = 12345.0f;

  for (const Shape3& s : shapes) {
    for (int transposed = 0; transposed < 2; ++transposed) {
      for (int accumulate = 0; accumulate < 2; ++accumulate) {
        for (Gemm::Epilogue ep : epilogues) {
          // Leading dimensions past the logical sizes, so that a block
          // reading or writing outside its rows or columns shows.
          const std::ptrdiff_t lda = transposed ? s.M + 3 : s.K + 3;
          const std::ptrdiff_t ldb = s.N + 5, ldc = s.N + 2, ldh = s.N + 1;
          std::vector<float> a(static_cast<std::size_t>((transposed ? s.K : s.M) * lda));
          std::vector<float> b(static_cast<std::size_t>(s.K * ldb));
          std::vector<float> h(static_cast<std::size_t>(s.M * ldh));
          // The two spare columns of each row keep the sentinel; only the first N are filled
          // below.
          std::vector<float> c0(static_cast<std::size_t>(s.M * ldc), sentinel);
          for (auto& v : a) v = u(rng);
          for (auto& v : b) v = u(rng);
          // About 35 percent of the mask entries are exactly zero, the rest random with either
          // sign.
          for (auto& v : h) v = u(rng) > 0.3f ? 0.0f : u(rng);
          for (int i = 0; i < s.M; ++i) {
            for (int j = 0; j < s.N; ++j) c0[static_cast<std::size_t>(i * ldc + j)] = u(rng);
          }
          Gemm g;
          g.M = s.M;
          g.N = s.N;
          g.K = s.K;
          g.a = a.data();
          // Element (i, p) of A lies at i * a_rs + p * a_cs. For M = 5 and K = 9, element (2, 4)
          // is at 2 * 12 + 4 = 28 by rows and at 2 + 4 * 8 = 34 by columns.
          g.a_rs = transposed ? 1 : lda;
          g.a_cs = transposed ? lda : 1;
          g.b = b.data();
          g.ldb = ldb;
          g.ldc = ldc;
          g.accumulate = accumulate != 0;
          g.epilogue = ep;
          // Only relu_mask gets a mask; the other epilogues must do with a null pointer.
          g.h = ep == Gemm::relu_mask ? h.data() : nullptr;
          g.ldh = ldh;

          // Both products start from a copy of c0, so accumulation adds to the same values and one
          // run cannot affect the next.
          std::vector<float> ref = c0;
          g.c = ref.data();
          detail::kernels_scalar().gemm(g);
          for (Isa isa : vector_isas) {
            // Building the message also forces the set, so it has to come before the call to
            // kernels() below.
            SCOPED_TRACE(std::string(isa_name(force_isa(isa))) + " M=" + std::to_string(s.M) +
                         " N=" + std::to_string(s.N) + " K=" + std::to_string(s.K) +
                         (transposed ? " A by columns" : " A by rows") + (accumulate ? " accumulate" : "") +
                         " epilogue " + std::to_string(static_cast<int>(ep)));
            std::vector<float> out = c0;
            g.c = out.data();
            detail::kernels().gemm(g);
            for (int i = 0; i < s.M; ++i) {
              // Runs over the full leading dimension, so the padding columns are checked as well.
              for (int j = 0; j < static_cast<int>(ldc); ++j) {
                const std::size_t at = static_cast<std::size_t>(i * ldc + j);
                if (j >= s.N) {
                  ASSERT_EQ(out[at], sentinel) << "written outside the matrix at row " << i << " column " << j;
                  continue;
                }
                // Summation order may differ: each result is within K + 1
                // roundings of the sum of the magnitudes of its terms.
                double mag = accumulate ? std::fabs(c0[at]) : 0.0;
                for (int p = 0; p < s.K; ++p) {
                  mag += std::fabs(a[static_cast<std::size_t>(transposed ? p * lda + i : i * lda + p)] *
                                   b[static_cast<std::size_t>(p * ldb + j)]);
                }
                // 1.2e-7 is about the float epsilon. For K = 64 the bound is 7.8e-6 times the
                // magnitude; the last term keeps it above zero when all terms vanish.
                ASSERT_NEAR(out[at], ref[at], 1.2e-7 * (s.K + 1) * mag + 1e-30) << "row " << i << " column " << j;
              }
            }
          }
        }
      }
    }
  }
}
