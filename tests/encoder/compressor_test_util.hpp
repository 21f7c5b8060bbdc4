#pragma once

// Helpers shared by the compressor tests: captured output, scoped environment
// variables (support/scoped_env.hpp) and a scriptable model.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/printed.hpp"
#include "support/scoped_env.hpp"
#include "vesk/encoder/compressor.hpp"

namespace vesk::test {

// Runs `fn`, expecting an E; returns its message and (through `out`) the output.
template <typename E, typename F>
std::string error_text(F&& fn, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  std::string message;
  bool thrown = false;
  try {
    fn();
  } catch (const E& e) {
    message = e.what();
    thrown = true;
  }
  const std::string text = testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = text;
  if (!thrown) ADD_FAILURE() << "expected error not thrown";
  return message;
}

// A model whose answers the test chooses; it records what it was asked.
class FakeModel : public CompressorModel {
 public:
  std::function<NDArray<float>(ArrayView<const float>)> on_forward;
  std::string device_name = "cpu";
  std::optional<std::string> reason;
  std::string adapter = "CPU";
  bool cooperative = false;
  bool fused = false;
  std::int64_t fused_min = 0;

  std::vector<std::int64_t> seeds;
  std::vector<std::size_t> forward_rows;

  NDArray<float> forward(ArrayView<const float> coords) override {
    forward_rows.push_back(coords.dim(0));
    return on_forward(coords);
  }
  std::string device() const override { return device_name; }
  std::optional<std::string> fallback_reason() const override { return reason; }
  std::int64_t initialize_weights(std::int64_t seed) override {
    seeds.push_back(seed);
    return 1;
  }
  std::string adapter_name() const override { return adapter; }
  bool cooperative_matrix_enabled() const override { return cooperative; }
  bool fused_mlp_enabled() const override { return fused; }
  std::int64_t fused_mlp_min_batch() const override { return fused_min; }
};

// A compressor for `mode`, built without letting its lines reach the log.
inline VESKCompressor quiet_compressor(const std::string& mode = "native_cpu", const std::string& dtype = "auto") {
  std::optional<VESKCompressor> c;
  printed([&] { c.emplace(CompressorOptions{.train_dtype = dtype, .train_mode = mode}); });
  return std::move(*c);
}

}  // namespace vesk::test
