#pragma once

// The CPU runtime trainer: the chunk network of a model configuration, trained
// with Adam on batches of (x, y, t) coordinates and target rows.
//
// Loss: the mean over the finite target values of w_o (y_o - target_o)^2,
// w_o being the per-output loss weight (1 unless set_loss_weights changed it).
// Target values that are NaN or infinite contribute neither loss nor
// gradient, so a missing value never reaches the weights.
//
// Optimiser: Adam with beta1 0.9, beta2 0.999, eps 1e-8 and no weight decay.
// Decoder weights are updated every step; a grid-table value whose gradient
// is exactly zero in a step (an entry no point of the batch touched) keeps its
// value and moments, so a step costs in proportion to the entries it touches
// rather than to the size of the tables.
//
// initialize_weights and load_weights reset the moments and the step counter.
// Work is spread over thread_count() threads (all cores by default).

#include <memory>
#include <string>

#include "vesk/native/layout.hpp"
#include "vesk/native/runtime.hpp"

namespace vesk::native {

namespace detail {
class Engine;
}

class NativeTrainer final : public RuntimeTrainer {
 public:
  // Parses and checks the configuration (see NetworkLayout::from_json). The
  // weights start at zero until initialize_weights or load_weights.
  explicit NativeTrainer(const std::string& config_json);
  ~NativeTrainer() override;

  const NetworkLayout& layout() const;
  int thread_count() const;
  void set_thread_count(int n);  // 0: all cores

  std::int64_t output_dim() const override;
  std::int64_t weight_count() const override;
  std::int64_t step() const override;

  std::int64_t initialize_weights(std::int64_t seed) override;
  // The vector must hold exactly weight_count values (any shape).
  std::int64_t load_weights(FloatView weights) override;
  NDArray<float> weights() const override;

  double mse_loss(FloatView coords, FloatView targets) override;
  std::pair<double, NDArray<float>> loss_and_gradients(FloatView coords, FloatView targets) override;
  double train_step(FloatView coords, FloatView targets, double learning_rate) override;

  bool has_forward() const override { return true; }
  NDArray<float> forward(FloatView coords) override;
  // The CPU step runs at once, so the loss is always returned.
  bool has_train_step_streaming() const override { return true; }
  std::optional<double> train_step_streaming(FloatView coords, FloatView targets, double learning_rate,
                                             bool read_loss) override;
  bool has_train_step_streaming_f16() const override { return true; }
  std::optional<double> train_step_streaming_f16(FloatView coords, WordView target_words, double learning_rate,
                                                 bool read_loss) override;
  bool has_set_loss_weights() const override { return true; }
  std::int64_t set_loss_weights(FloatView weights) override;

 private:
  std::unique_ptr<detail::Engine> engine_;
};

}  // namespace vesk::native
