// LibTorch peer of the native engine: the portable network (VESKNetworkTorch)
// trained with torch::optim::Adam on the MSE loss and evaluated without
// gradients, on the same batches, thread counts and timing loop as the native
// trainer and decoder it is compared with.

#include <torch/torch.h>

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

#include "libtorch_compare.hpp"
#include "vesk/core/json.hpp"
#include "vesk/models/network_torch.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/trainer.hpp"

namespace native_engine_bench {

namespace {

constexpr double kLearningRate = 1e-2;
// LibTorch's hash-grid lookup holds N x levels x corners x features int64
// indices at once, so decoding goes in slices of this many rows, as a reader
// would bound it; the native decoder takes the whole batch in one call.
constexpr std::int64_t kTorchDecodeSlice = std::int64_t{1} << 16;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Items per second of `step`: one warm-up call, then at least two calls and
// at least min_seconds.
double rate(std::size_t items, double min_seconds, const std::function<void()>& step) {
  step();
  int calls = 0;
  const double t0 = now();
  double t1 = t0;
  while (calls < 2 || t1 - t0 < min_seconds) {
    step();
    ++calls;
    t1 = now();
  }
  return static_cast<double>(items) * calls / (t1 - t0);
}

struct Batch {
  std::size_t n = 0;
  std::vector<float> coords;   // n x 3
  std::vector<float> targets;  // n x 6
};

// A smooth six-band field at random points.
Batch make_batch(std::size_t n, std::uint32_t seed) {
  Batch b;
  b.n = n;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  b.coords.resize(3 * n);
  b.targets.resize(6 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = u(rng), y = u(rng), t = u(rng);
    b.coords[3 * i] = x;
    b.coords[3 * i + 1] = y;
    b.coords[3 * i + 2] = t;
    for (int k = 0; k < 6; ++k) b.targets[6 * i + k] = 0.5f + 0.4f * std::sin(9.0f * x + k) * std::cos(7.0f * y - t);
  }
  return b;
}

vesk::ArrayView<const float> view(const std::vector<float>& v, std::size_t rows) {
  return vesk::ArrayView<const float>(v.data(), {rows, v.size() / rows});
}

torch::Tensor tensor(const std::vector<float>& v, std::size_t rows) {
  return torch::from_blob(const_cast<float*>(v.data()),
                          {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(v.size() / rows)})
      .clone();
}

vesk::VESKNetworkTorch torch_network(const std::string& json) {
  torch::manual_seed(42);
  return vesk::VESKNetworkTorch(vesk::NetworkSettings::from_model_config(vesk::Json::parse(json)));
}

double native_train(const std::string& json, const Batch& b, int threads, double min_s) {
  vesk::native::NativeTrainer tr(json);
  tr.set_thread_count(threads);
  tr.initialize_weights(42);
  return rate(b.n, min_s, [&] { tr.train_step(view(b.coords, b.n), view(b.targets, b.n), kLearningRate); });
}

double torch_train(const std::string& json, const Batch& b, int threads, double min_s) {
  torch::set_num_threads(threads);
  auto net = torch_network(json);
  torch::optim::Adam adam(net.torch_parameters(), torch::optim::AdamOptions(kLearningRate));
  const auto c = tensor(b.coords, b.n), t = tensor(b.targets, b.n);
  return rate(b.n, min_s, [&] {
    adam.zero_grad();
    const auto loss = (net.torch_forward(c).first - t).square().mean();
    loss.backward();
    adam.step();
  });
}

double native_decode(const std::string& json, const Batch& b, int threads, double min_s) {
  vesk::native::NativeTrainer tr(json);
  tr.initialize_weights(42);
  vesk::native::NativeDecoder dec(json);
  dec.set_thread_count(threads);
  dec.load_weights(tr.weights().view());
  return rate(b.n, min_s, [&] {
    if (!std::isfinite(dec.forward(view(b.coords, b.n))[0])) std::abort();
  });
}

double torch_decode(const std::string& json, const Batch& b, int threads, double min_s) {
  torch::set_num_threads(threads);
  auto net = torch_network(json);
  const auto c = tensor(b.coords, b.n);
  torch::NoGradGuard no_grad;
  return rate(b.n, min_s, [&] {
    for (std::int64_t start = 0; start < c.size(0); start += kTorchDecodeSlice) {
      const auto out = net.torch_forward(c.slice(0, start, std::min(start + kTorchDecodeSlice, c.size(0)))).first;
      if (!std::isfinite(out[0][0].item<float>())) std::abort();
    }
  });
}

std::string rate_text(double r) {
  if (r >= 1e6) return fmt::format("{:.2f} M", r / 1e6);
  return fmt::format("{:.1f} k", r / 1e3);
}

}  // namespace

void compare_with_libtorch(const std::vector<std::pair<std::string, std::string>>& configs, int cores,
                           double min_seconds) {
  // Every LibTorch operator allocates its result, tens of MB at these batch
  // sizes; with glibc's defaults each one is a fresh mmap whose pages fault in
  // on first touch, which costs LibTorch several times its arithmetic. Keeping
  // freed memory in the heap measures LibTorch at its best; the native engine
  // reuses its buffers and is indifferent to this.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  fmt::print("\nLibTorch {}.{}.{} on the CPU, same network (VESKNetworkTorch), Adam, same batches and threads\n",
             TORCH_VERSION_MAJOR, TORCH_VERSION_MINOR, TORCH_VERSION_PATCH);
  fmt::print("(freed memory stays in the heap; LibTorch decodes in slices of {} rows):\n", kTorchDecodeSlice);
  fmt::print("{:<4} {:<9} {:>8} {:>8} {:>14} {:>14} {:>9}\n", "cfg", "op", "batch", "threads", "native /s",
             "LibTorch /s", "ratio");
  auto row = [&](const std::string& cfg, const char* op, std::size_t batch, int threads, double ours, double theirs) {
    fmt::print("{:<4} {:<9} {:>8} {:>8} {:>14} {:>14} {:>8.1f}x\n", cfg, op, batch, threads, rate_text(ours),
               rate_text(theirs), ours / theirs);
  };
  for (const auto& [name, json] : configs) {
    // The larger training batch only on S: on D LibTorch's index tensors at
    // 2^19 rows take several GB per operator.
    std::vector<std::size_t> batches = {std::size_t{1} << 16};
    if (name == "S") batches.push_back(std::size_t{1} << 19);
    for (std::size_t n : batches) {
      const Batch b = make_batch(n, 7);
      for (int threads : {1, cores}) {
        const double ours = native_train(json, b, threads, min_seconds);
        row(name, "train", n, threads, ours, torch_train(json, b, threads, min_seconds));
      }
    }
    const Batch b = make_batch(std::size_t{1} << 20, 9);
    for (int threads : {1, cores}) {
      const double ours = native_decode(json, b, threads, min_seconds);
      row(name, "decode", b.n, threads, ours, torch_decode(json, b, threads, min_seconds));
    }
  }
  fmt::print("Target on S: native >= 10x LibTorch for training and decoding.\n");
}

}  // namespace native_engine_bench
