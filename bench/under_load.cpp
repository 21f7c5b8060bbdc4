// Decoding and training on a busy machine: one frame of the sample's size
// (128 x 128 pixels, 6 bands, the network encode_read trains) decoded with
// forward_window, and one training step of 4096 samples, each timed at the
// default thread count and at fixed counts, while one busy background thread
// per core competes for the processors. Also: four threads decoding frames
// at once, sharing the pool.
//
//   bench_under_load            with the background load
//   bench_under_load --idle     without it, for reference

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vesk/core/ndarray.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/trainer.hpp"

using namespace vesk;
using vesk::native::NativeDecoder;
using vesk::native::NativeTrainer;

namespace {

// The network of examples/encode_read on the 6-band sample.
const char* kConfig = R"({"type": "VESKNetwork", "n_bands": 6, "xy_hash_size": 16, "xy_base_resolution": 8,
"xy_n_levels": 6, "xy_per_level_scale": 1.5, "xy_features_per_level": 2, "t_hash_size": 14, "t_base_resolution": 4,
"t_n_levels": 4, "t_per_level_scale": 1.6, "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 32,
"n_hidden_layers": 1, "spatial_dims": 2, "disable_temporal": false, "block_size": [1, 1], "temporal_mode": "hash3d"})";

constexpr std::int64_t kSide = 128;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Median milliseconds of `call` over at least `reps` calls and 0.5 s.
template <typename Call>
double median_ms(int reps, Call&& call) {
  std::vector<double> times;
  const double start = now();
  while (static_cast<int>(times.size()) < reps || now() - start < 0.5) {
    const double t0 = now();
    call();
    times.push_back(now() - t0);
  }
  std::sort(times.begin(), times.end());
  return 1e3 * times[times.size() / 2];
}

class BackgroundLoad {
 public:
  explicit BackgroundLoad(unsigned threads) {
    for (unsigned k = 0; k < threads; ++k) {
      workers_.emplace_back([this] {
        volatile double x = 1.0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 1000; ++i) x = x * 1.0000001 + 1e-9;
        }
      });
    }
  }
  ~BackgroundLoad() {
    stop_ = true;
    for (auto& t : workers_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

struct Timings {
  double frame_ms, step_ms;
};

Timings measure(const NDArray<float>& weights, const NDArray<float>& coords, const NDArray<float>& targets,
                int threads) {
  NativeDecoder dec(kConfig);
  if (threads > 0) dec.set_thread_count(threads);
  dec.load_weights(weights.view());
  const auto frame = [&] {
    const NDArray<float> out = dec.forward_window(0, 0, kSide, kSide, kSide, kSide * kSide, 0.5f);
    if (!std::isfinite(out[0])) std::abort();
  };
  frame();
  const double frame_ms = median_ms(200, frame);

  NativeTrainer tr(kConfig);
  if (threads > 0) tr.set_thread_count(threads);
  tr.load_weights(weights.view());
  tr.train_step(coords.view(), targets.view(), 1e-3);
  const double step_ms = median_ms(60, [&] { tr.train_step(coords.view(), targets.view(), 1e-3); });
  return {frame_ms, step_ms};
}

// Median frame time while `callers` threads decode at once, each its own decoder.
double concurrent_frame_ms(const NDArray<float>& weights, int callers) {
  std::vector<double> medians(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  for (int k = 0; k < callers; ++k) {
    threads.emplace_back([&, k] {
      NativeDecoder dec(kConfig);
      dec.load_weights(weights.view());
      medians[static_cast<std::size_t>(k)] = median_ms(100, [&] {
        (void)dec.forward_window(0, 0, kSide, kSide, kSide, kSide * kSide, 0.5f);
      });
    });
  }
  for (auto& t : threads) t.join();
  std::sort(medians.begin(), medians.end());
  return medians[medians.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc > 1 && std::strcmp(argv[1], "--idle") == 0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  NativeTrainer init(kConfig);
  init.initialize_weights(42);
  const NDArray<float> weights = init.weights();
  constexpr std::size_t kBatch = 4096;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  NDArray<float> coords(Shape{kBatch, 3}), targets(Shape{kBatch, 6});
  for (std::size_t i = 0; i < kBatch; ++i) {
    for (std::size_t a = 0; a < 3; ++a) coords(i, a) = u(rng);
    for (std::size_t b = 0; b < 6; ++b) targets(i, b) = 0.5f + 0.3f * std::sin(6.0f * coords(i, 0) + float(b));
  }

  fmt::print("{} cores, background load: {}\n", cores, idle ? "none" : fmt::format("{} busy threads", cores));
  std::unique_ptr<BackgroundLoad> load;
  if (!idle) load = std::make_unique<BackgroundLoad>(cores);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  fmt::print("{:>9}  {:>14}  {:>18}\n", "threads", "frame 128x128", "train step 4096");
  const Timings def = measure(weights, coords, targets, 0);
  fmt::print("{:>9}  {:>11.2f} ms  {:>15.2f} ms\n", "default", def.frame_ms, def.step_ms);
  double best_frame = def.frame_ms, best_step = def.step_ms;
  std::vector<int> counts = {1, 2, 3, 4, 6, 8};
  for (int n : counts) {
    if (n > static_cast<int>(cores)) break;
    const Timings t = measure(weights, coords, targets, n);
    best_frame = std::min(best_frame, t.frame_ms);
    best_step = std::min(best_step, t.step_ms);
    fmt::print("{:>9}  {:>11.2f} ms  {:>15.2f} ms\n", n, t.frame_ms, t.step_ms);
  }
  fmt::print("default / best fixed: frame {:.2f}x, train step {:.2f}x\n", def.frame_ms / best_frame,
             def.step_ms / best_step);
  fmt::print("4 callers decoding at once (default threads each): {:.2f} ms per frame\n", concurrent_frame_ms(weights, 4));
  return 0;
}
