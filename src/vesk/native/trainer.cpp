/*
 * Implements the CPU trainer as a checking layer over an engine that holds the layout, the weights
 * and the step count. The engine receives bare pointers and a row count, so array sizes and
 * contiguity have to be settled here before each call. A batch passes through the row count, the
 * target check and the batch check in that order, and a failure in any of them throws before the
 * engine is reached. Half-precision targets are widened to float32 first and then take the same
 * engine step as ordinary ones.
 */
#include "vesk/native/trainer.hpp"

#include <cmath>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/native/checks.hpp"
#include "vesk/native/engine.hpp"

namespace vesk::native {

using detail::check_targets;
using detail::check_training_batch;
using detail::coordinate_rows;

// The configuration is parsed before the engine is built, so a rejected configuration throws from
// here and no trainer comes into being.
NativeTrainer::NativeTrainer(const std::string& config_json)
    : engine_(std::make_unique<detail::Engine>(NetworkLayout::from_json(config_json))) {}

// Defined here because deleting the engine needs its complete type, which engine.hpp supplies.
NativeTrainer::~NativeTrainer() = default;

// The reference points into the engine, so it must not be kept beyond the trainer's lifetime.
const NetworkLayout& NativeTrainer::layout() const { return engine_->layout(); }
int NativeTrainer::thread_count() const { return engine_->thread_count(); }
void NativeTrainer::set_thread_count(int n) { engine_->set_thread_count(n); }

std::int64_t NativeTrainer::output_dim() const { return layout().output_dim(); }
std::int64_t NativeTrainer::weight_count() const { return layout().weight_count; }
std::int64_t NativeTrainer::step() const { return engine_->step(); }

std::int64_t NativeTrainer::initialize_weights(std::int64_t seed) {
  // A negative seed wraps modulo 2^64, so -1 becomes 2^64 - 1 and different seeds stay different.
  engine_->initialize(static_cast<std::uint64_t>(seed));
  return weight_count();
}

std::int64_t NativeTrainer::load_weights(FloatView weights) {
  // The engine gets no length with the pointer, so an exact count is required before data() is
  // handed over.
  layout().check_weight_count(weights.size());
  detail::require_contiguous(weights, "weights");
  engine_->load(weights.data());
  return weight_count();
}

// Returns a separate array, so later training steps do not change a result the caller has kept.
NDArray<float> NativeTrainer::weights() const {
  NDArray<float> out({static_cast<std::size_t>(weight_count())});
  std::copy(engine_->weights(), engine_->weights() + weight_count(), out.data());
  return out;
}

double NativeTrainer::mse_loss(FloatView coords, FloatView targets) {
  const std::size_t n = coordinate_rows(coords);
  check_targets(targets, n, static_cast<std::size_t>(output_dim()));
  // No learning rate exists for a pure evaluation, hence the 0.0 and false here and in
  // loss_and_gradients.
  check_training_batch(n, 0.0, false);
  return engine_->loss(coords.data(), targets.data(), n);
}

std::pair<double, NDArray<float>> NativeTrainer::loss_and_gradients(FloatView coords, FloatView targets) {
  const std::size_t n = coordinate_rows(coords);
  check_targets(targets, n, static_cast<std::size_t>(output_dim()));
  check_training_batch(n, 0.0, false);
  NDArray<float> grad({static_cast<std::size_t>(weight_count())});
  const double loss = engine_->gradients(coords.data(), targets.data(), n, grad.data());
  // A local inside a braced list is not moved implicitly; without std::move the whole gradient
  // would be copied.
  return {loss, std::move(grad)};
}

double NativeTrainer::train_step(FloatView coords, FloatView targets, double learning_rate) {
  const std::size_t n = coordinate_rows(coords);
  check_targets(targets, n, static_cast<std::size_t>(output_dim()));
  check_training_batch(n, learning_rate, true);
  return engine_->train_step(coords.data(), targets.data(), n, learning_rate);
}

NDArray<float> NativeTrainer::forward(FloatView coords) {
  const std::size_t n = coordinate_rows(coords);
  auto out = NDArray<float>::uninitialized({n, static_cast<std::size_t>(output_dim())});
  // Every row is written by the engine: no need to zero the output first.
  engine_->forward(coords.data(), n, out.data());
  return out;
}

// The step has finished when this returns, so the loss is handed back even if read_loss is false,
// which the interface permits.
std::optional<double> NativeTrainer::train_step_streaming(FloatView coords, FloatView targets, double learning_rate,
                                                          bool /*read_loss*/) {
  return train_step(coords, targets, learning_rate);
}

std::optional<double> NativeTrainer::train_step_streaming_f16(FloatView coords, WordView target_words,
                                                              double learning_rate, bool /*read_loss*/) {
  const std::size_t n = coordinate_rows(coords);
  const std::size_t values = n * static_cast<std::size_t>(output_dim());
  // Two values share a word, rounded up: 3 rows of 5 outputs are 15 values and need 8 words, the
  // last high half being padding.
  if (target_words.size() != (values + 1) / 2) {
    throw ValueError("target words must hold " + std::to_string((values + 1) / 2) + " words for " +
                     std::to_string(values) + " float16 targets, got " + std::to_string(target_words.size()));
  }
  detail::require_contiguous(target_words, "target words");
  check_training_batch(n, learning_rate, true);
  // Word k holds half 2k in its low and half 2k + 1 in its high 16 bits: on a
  // little-endian host the words are the halves in order.
  std::vector<std::uint16_t> halves(2 * target_words.size());
  // Shifting and masking gives the same order on any host. For example, 0x3C004000 yields 0x4000
  // (2.0) first and then 0x3C00 (1.0).
  for (std::size_t k = 0; k < target_words.size(); ++k) {
    halves[2 * k] = static_cast<std::uint16_t>(target_words.data()[k] & 0xFFFFu);
    halves[2 * k + 1] = static_cast<std::uint16_t>(target_words.data()[k] >> 16);
  }
  std::vector<float> targets(values);
  // Converts `values` halves, not halves.size(): with an odd count the padding half would land one
  // past the end of targets.
  halves_to_floats(halves.data(), targets.data(), values);
  return engine_->train_step(coords.data(), targets.data(), n, learning_rate);
}

std::int64_t NativeTrainer::set_loss_weights(FloatView weights) {
  if (weights.size() != static_cast<std::size_t>(output_dim())) {
    throw ValueError("loss weights have " + std::to_string(weights.size()) + " values, expected " +
                     std::to_string(output_dim()));
  }
  detail::require_contiguous(weights, "loss weights");
  // The whole vector is tested before the engine sees it, so one NaN or infinity leaves the
  // weights already in use unchanged.
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (!std::isfinite(weights.data()[i])) throw ValueError("loss weights must be finite");
  }
  engine_->set_loss_weights(weights.data());
  return output_dim();
}

}  // namespace vesk::native
