/*
 * Picks the kernel set at run time: the highest one that the CPU supports and that was compiled
 * in, else scalar. Detection runs once and is cached, while a forced choice sits in one atomic
 * that every kernels() call consults first.
 */
#include <algorithm>
#include <atomic>

#include "vesk/native/kernels.hpp"

namespace vesk::native {

namespace {

bool cpu_supports(Isa isa) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  switch (isa) {
    case Isa::scalar:
      return true;
    case Isa::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }
  return false;
#else
  return isa == Isa::scalar;
#endif
}

const detail::KernelSet* set_for(Isa isa) {
  switch (isa) {
    case Isa::avx512:
      return detail::kernels_avx512();
    case Isa::avx2:
      return detail::kernels_avx2();
    case Isa::scalar:
      return &detail::kernels_scalar();
  }
  return nullptr;
}

Isa best_available(Isa ceiling) {
  // Scalar (0) is left out of the search because it needs no check and is the fallback.
  for (int k = static_cast<int>(ceiling); k > 0; --k) {
    const Isa isa = static_cast<Isa>(k);
    if (cpu_supports(isa) && set_for(isa) != nullptr) return isa;
  }
  return Isa::scalar;
}

std::atomic<int>& forced() {
  // Negative means nothing is forced, since 0 already stands for scalar.
  static std::atomic<int> value{-1};
  return value;
}

}  // namespace

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::scalar:
      return "scalar";
    case Isa::avx2:
      return "AVX2+FMA";
    case Isa::avx512:
      return "AVX-512";
  }
  return "unknown";
}

Isa detect_isa() {
  static const Isa best = best_available(Isa::avx512);
  return best;
}

Isa active_isa() {
  const int f = forced().load(std::memory_order_relaxed);
  return f < 0 ? detect_isa() : static_cast<Isa>(f);
}

Isa force_isa(Isa isa) {
  // With AVX2 detected, asking for avx512 gives min(2, 1) = 1, so AVX2 is chosen.
  const Isa chosen = best_available(static_cast<Isa>(std::min(static_cast<int>(isa), static_cast<int>(detect_isa()))));
  forced().store(static_cast<int>(chosen), std::memory_order_relaxed);
  return chosen;
}

namespace detail {

// The pointer is never null: detected and forced values both come from best_available().
const KernelSet& kernels() { return *set_for(active_isa()); }

}  // namespace detail
}  // namespace vesk::native
