#pragma once

// The same chunk networks trained and decoded with LibTorch on the CPU, timed
// next to the native engine in the same run. Built only when the LibTorch
// network is (VESK_BENCH_WITH_TORCH); the implementation is libtorch_torch.cpp.

#include <string>
#include <utility>
#include <vector>

namespace native_engine_bench {

// configs: (name, model configuration JSON) pairs. Prints one table row per
// operation, batch and thread count with both rates and their ratio.
void compare_with_libtorch(const std::vector<std::pair<std::string, std::string>>& configs, int cores,
                           double min_seconds);

}  // namespace native_engine_bench
