#pragma once

// The CPU runtime decoder: evaluates a chunk network from its flat weight
// vector at coordinate rows or over a regular pixel window. Work is spread
// over thread_count() threads (all cores by default, or OMP_NUM_THREADS);
// small batches run on the caller's thread alone. The threads come from one
// process-wide pool: decoders queried from several threads at once share it
// rather than each starting a team, and a helper that gets no core (a busy
// machine) leaves its share to the caller instead of holding it up. Once the
// weights are loaded, forward and forward_window may be called from several
// threads at once.

#include <memory>
#include <string>

#include "vesk/native/layout.hpp"
#include "vesk/native/runtime.hpp"

namespace vesk::native {

namespace detail {
class Engine;
}

class NativeDecoder final : public RuntimeDecoder {
 public:
  explicit NativeDecoder(const std::string& config_json);
  ~NativeDecoder() override;

  const NetworkLayout& layout() const;
  int thread_count() const;
  void set_thread_count(int n);  // 0: all cores

  std::int64_t output_dim() const override;
  std::int64_t decoder_in_dim() const override;
  // Exactly weight_count values; a RuntimeError from the queries until then.
  std::int64_t load_weights(FloatView weights) override;
  NDArray<float> forward(FloatView coords) override;
  // Coordinates in float32 as the training layout builds them:
  // float(column + 0.5) / float(div_w), likewise for rows.
  NDArray<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h, std::int64_t width,
                                std::int64_t n, double t_val) override;

 private:
  void require_weights() const;
  std::unique_ptr<detail::Engine> engine_;
  bool loaded_ = false;
};

}  // namespace vesk::native
