// Decoding and training on a busy machine: one frame of the sample's size
// (128 x 128 pixels, 6 bands, the network encode_read trains) decoded with
// forward_window, and one training step of 4096 samples, each timed at the
// default thread count and at fixed counts, while one busy background thread
// per core competes for the processors. Also: four threads decoding frames
// at once, sharing the pool.
//
//   bench_under_load            with the background load
//   bench_under_load --idle     without it, for reference
//   --callers                   only the frame time of 1 and of 4 callers
//                               decoding at once, in interleaved rounds

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/trainer.hpp"
#include "vesk/native/work_pool.hpp"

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

// Median milliseconds of `call` over `reps` calls.
template <typename Call>
double median_ms(int reps, Call&& call) {
  std::vector<double> times;
  while (static_cast<int>(times.size()) < reps) {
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

// One decoder and one trainer at a fixed thread count (0: the default).
struct Subject {
  Subject(const NDArray<float>& weights, int threads) : dec(kConfig), tr(kConfig) {
    if (threads > 0) {
      dec.set_thread_count(threads);
      tr.set_thread_count(threads);
    }
    dec.load_weights(weights.view());
    tr.load_weights(weights.view());
  }
  NativeDecoder dec;
  NativeTrainer tr;
  std::vector<double> frame_ms, step_ms;  // one median per round
};

// Median of a list (copied).
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Median frame time while `callers` threads decode at once, each its own decoder.
double concurrent_frame_ms(const NDArray<float>& weights, int callers, int frames = 100) {
  std::vector<double> medians(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  for (int k = 0; k < callers; ++k) {
    threads.emplace_back([&, k] {
      NativeDecoder dec(kConfig);
      dec.load_weights(weights.view());
      medians[static_cast<std::size_t>(k)] = median_ms(frames, [&] {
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
  bool idle = false, callers_only = false;
  bench_cli::Options opts("bench_under_load",
                          "Frame decoding and training steps of the sample's network at the default and at fixed "
                          "thread counts,\nwith one busy background thread per core.");
  opts.flag("--idle", idle, "without the background load, for reference")
      .flag("--callers", callers_only, "only the frame time of 1 and of 4 callers decoding at once");
  if (const auto status = opts.parse(argc, argv)) return *status;
  const unsigned cores = static_cast<unsigned>(vesk::native::detail::usable_cores());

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

  if (callers_only) {
    std::vector<double> one, four;
    for (int round = 0; round < 15; ++round) {
      one.push_back(concurrent_frame_ms(weights, 1, 30));
      four.push_back(concurrent_frame_ms(weights, 4, 30));
    }
    fmt::print("frame 128x128, default threads: 1 caller {:.2f} ms, 4 callers at once {:.2f} ms per frame\n",
               median_of(one), median_of(four));
    return 0;
  }

  // Every setting is measured in each round, the rounds interleaved, so that
  // a change in what else the machine runs reaches all settings alike.
  const std::vector<int> counts = {0, 1, 2, 3, 4, 6, 8};
  std::vector<std::unique_ptr<Subject>> subjects;
  for (int n : counts) {
    if (n <= static_cast<int>(cores)) subjects.push_back(std::make_unique<Subject>(weights, n));
  }
  constexpr int kRounds = 41;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& s : subjects) {
      s->frame_ms.push_back(median_ms(15, [&] {
        const NDArray<float> out = s->dec.forward_window(0, 0, kSide, kSide, kSide, kSide * kSide, 0.5f);
        if (!std::isfinite(out[0])) std::abort();
      }));
      s->step_ms.push_back(median_ms(15, [&] { s->tr.train_step(coords.view(), targets.view(), 1e-3); }));
    }
  }
  fmt::print("{:>9}  {:>14}  {:>18}\n", "threads", "frame 128x128", "train step 4096");
  double best_frame = 1e300, best_step = 1e300;
  for (std::size_t k = 0; k < subjects.size(); ++k) {
    const double f = median_of(subjects[k]->frame_ms), t = median_of(subjects[k]->step_ms);
    if (k > 0) {
      best_frame = std::min(best_frame, f);
      best_step = std::min(best_step, t);
    }
    fmt::print("{:>9}  {:>11.2f} ms  {:>15.2f} ms\n", k == 0 ? std::string("default") : std::to_string(counts[k]), f, t);
  }
  fmt::print("default / best fixed: frame {:.2f}x, train step {:.2f}x\n",
             median_of(subjects[0]->frame_ms) / best_frame, median_of(subjects[0]->step_ms) / best_step);
  fmt::print("4 callers decoding at once (default threads each): {:.2f} ms per frame\n", concurrent_frame_ms(weights, 4));
  return 0;
}
