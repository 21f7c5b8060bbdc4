#include "vesk/native/kernels.hpp"

namespace vesk::native::detail {
const KernelSet* kernels_avx512() { return nullptr; }
}  // namespace vesk::native::detail
