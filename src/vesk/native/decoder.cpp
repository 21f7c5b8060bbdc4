/*
 * Checks arguments and allocates results in front of the engine, which holds the weights and does
 * the arithmetic. The layout parsed from the configuration fixes the weight count and output width
 * that the other calls rely on. Weights must be loaded before either query, and loading must not
 * overlap a running query because it overwrites the engine's buffers.
 */
#include "vesk/native/decoder.hpp"

#include <cmath>

#include "vesk/core/errors.hpp"
#include "vesk/native/checks.hpp"
#include "vesk/native/engine.hpp"

namespace vesk::native {

NativeDecoder::NativeDecoder(const std::string& config_json)
    : engine_(std::make_unique<detail::Engine>(NetworkLayout::from_json(config_json))) {}

// Defined here, where Engine is a complete type, because the unique_ptr must be able to delete it.
NativeDecoder::~NativeDecoder() = default;

const NetworkLayout& NativeDecoder::layout() const { return engine_->layout(); }
int NativeDecoder::thread_count() const { return engine_->thread_count(); }
void NativeDecoder::set_thread_count(int n) { engine_->set_thread_count(n); }

std::int64_t NativeDecoder::output_dim() const { return layout().output_dim(); }
std::int64_t NativeDecoder::decoder_in_dim() const { return layout().decoder_in_dim(); }

std::int64_t NativeDecoder::load_weights(FloatView weights) {
  layout().check_weight_count(weights.size());
  detail::require_contiguous(weights, "weights");
  // The engine copies weight_count floats without seeing a length, so the size and contiguity
  // checks must come first.
  engine_->load(weights.data());
  loaded_ = true;
  return layout().weight_count;
}

void NativeDecoder::require_weights() const {
  if (!loaded_) throw RuntimeError("NativeDecoder has no weights: call load_weights first");
}

NDArray<float> NativeDecoder::forward(FloatView coords) {
  require_weights();
  const std::size_t n = detail::coordinate_rows(coords);
  auto out = NDArray<float>::uninitialized({n, static_cast<std::size_t>(output_dim())});
  // Every row is written by the engine: no need to zero the output first.
  engine_->forward(coords.data(), n, out.data());
  return out;
}

NDArray<float> NativeDecoder::forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                                             std::int64_t width, std::int64_t n, double t_val) {
  require_weights();
  if (n < 0) throw ValueError("forward_window: n must not be negative, got " + std::to_string(n));
  // The engine divides point indices by width; with n == 0 it returns before that, so any width
  // passes.
  if (n > 0 && width < 1) throw ValueError("forward_window: width must be at least 1, got " + std::to_string(width));
  // The negated comparisons also reject NaN.
  if (!(div_w > 0.0) || !(div_h > 0.0) || !std::isfinite(div_w) || !std::isfinite(div_h)) {
    throw ValueError("forward_window: divW and divH must be positive, got " + std::to_string(div_w) + " and " +
                     std::to_string(div_h));
  }
  const auto rows = static_cast<std::size_t>(n);
  auto out = NDArray<float>::uninitialized({rows, static_cast<std::size_t>(output_dim())});
  // With width 4 and off_c 10, point 5 is row 1, column 1, so its x is 11.5 / div_w.
  engine_->forward_window(off_c, off_r, div_w, div_h, width, rows, static_cast<float>(t_val), out.data());
  return out;
}

}  // namespace vesk::native
