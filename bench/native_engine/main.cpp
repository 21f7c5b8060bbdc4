// Throughput of the CPU native runtime: training samples per second and
// decoded points per second on one thread and on every core, for a small
// chunk network (S), the planner's network for a 512-pixel tile of a
// 1024 x 1024 x 24-date x 4-band cube (P) and the reader's fallback network
// (D); then the phase table of a training step for P and S at batch 4096 and
// 2^19, each phase beside this machine's limit for its kind of work.
//
//   bench_native_engine                all configurations
//   bench_native_engine S              one configuration
//   bench_native_engine S --quick      shorter timing runs
//   bench_native_engine --phases       only the phase table
//
// When the LibTorch network is built, a second table compares the same
// networks trained and decoded with LibTorch (libtorch_torch.cpp).

#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../options.hpp"
#include "phases.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/kernels.hpp"
#include "vesk/native/trainer.hpp"

#ifdef VESK_BENCH_WITH_TORCH
#include "libtorch_compare.hpp"
#endif

using namespace vesk;
using namespace vesk::native;

namespace {

struct Config {
  const char* name;
  std::string json;
};

std::string config_json(int xy_hash, int xy_base, int xy_levels, double xy_scale, int xy_f, int t_hash, int t_base,
                        int t_levels, double t_scale, int t_f, int hidden, int layers, int bands = 6,
                        double spatial_scale = 1.0) {
  return fmt::format(
      R"({{"type": "VESKNetwork", "n_bands": {}, "xy_hash_size": {}, "xy_base_resolution": {}, "xy_n_levels": {},
"xy_per_level_scale": {}, "xy_features_per_level": {}, "t_hash_size": {}, "t_base_resolution": {}, "t_n_levels": {},
"t_per_level_scale": {}, "t_features_per_level": {}, "spatial_scale": {}, "decoder_hidden": {}, "n_hidden_layers": {},
"spatial_dims": 2, "disable_temporal": false, "block_size": [1, 1], "temporal_mode": "hash3d", "norm_mode": 3}})",
      bands, xy_hash, xy_base, xy_levels, xy_scale, xy_f, t_hash, t_base, t_levels, t_scale, t_f, spatial_scale, hidden,
      layers);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Items per second of `call`, from the median time of repeated calls (at
// least three, and at least min_seconds in all): the machine may be shared,
// and the median shrugs off the calls another job slowed down.
template <typename Call>
double median_rate(double items, double min_seconds, Call&& call) {
  std::vector<double> times;
  const double start = now();
  while (times.size() < 3 || now() - start < min_seconds) {
    const double t0 = now();
    call();
    times.push_back(now() - t0);
  }
  std::sort(times.begin(), times.end());
  return items / times[times.size() / 2];
}

// A smooth multi-band field at random points, like the training loop's batches.
void make_batch(std::size_t n, std::uint32_t seed, std::vector<float>& coords, std::vector<float>& targets) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  coords.resize(3 * n);
  targets.resize(6 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = u(rng), y = u(rng), t = u(rng);
    coords[3 * i] = x;
    coords[3 * i + 1] = y;
    coords[3 * i + 2] = t;
    for (int b = 0; b < 6; ++b) {
      targets[6 * i + b] = 0.5f + 0.4f * std::sin(9.0f * x + b) * std::cos(7.0f * y - t);
    }
  }
}

// Samples per second of train_step at one batch size and thread count.
double train_rate(const std::string& json, std::size_t batch, int threads, double min_seconds) {
  NativeTrainer tr(json);
  tr.set_thread_count(threads);
  tr.initialize_weights(42);
  std::vector<float> coords, targets;
  make_batch(batch, 7, coords, targets);
  // The planner's networks have as many outputs as the cube has bands.
  const auto bands = static_cast<std::size_t>(tr.layout().output_dim());
  std::vector<float> first(batch * bands);
  for (std::size_t i = 0; i < batch; ++i)
    for (std::size_t b = 0; b < bands; ++b) first[i * bands + b] = targets[i * 6 + b];
  const NDArray<float> c({batch, 3}, coords), t({batch, bands}, first);
  tr.train_step(c.view(), t.view(), 1e-2);  // warm-up: buffers, page faults
  return median_rate(static_cast<double>(batch), min_seconds, [&] { tr.train_step(c.view(), t.view(), 1e-2); });
}

// Points per second of the decoder: forward on random coordinates, or
// forward_window over a square window (the reader's usual query).
double decode_rate(const std::string& json, std::size_t n, int threads, double min_seconds, bool window) {
  NativeTrainer tr(json);
  tr.initialize_weights(42);
  const NDArray<float> w = tr.weights();
  NativeDecoder dec(json);
  dec.set_thread_count(threads);
  dec.load_weights(w.view());
  std::vector<float> coords, targets;
  make_batch(n, 9, coords, targets);
  const NDArray<float> c({n, 3}, coords);
  const auto side = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  auto call = [&] {
    return window
               ? dec.forward_window(0, 0, static_cast<double>(side), static_cast<double>(side), side, side * side, 0.5)
               : dec.forward(c.view());
  };
  (void)call();
  return median_rate(static_cast<double>(n), min_seconds, [&] {
    const NDArray<float> out = call();
    if (!std::isfinite(out[0])) std::abort();
  });
}

std::string rate_text(double r) {
  if (r >= 1e6) return fmt::format("{:.2f} M", r / 1e6);
  return fmt::format("{:.1f} k", r / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, phases_only = false, train_only = false;
  std::string only;
  bench_cli::Options opts("bench_native_engine",
                          "Training samples and decoded points per second of the CPU native runtime on one thread and "
                          "on every\ncore, for the networks S (small chunk), P (the planner's for a 512-pixel tile) "
                          "and D (the reader's\nfallback); then the phase table of a training step.");
  opts.flag("--quick", quick, "shorter timing runs")
      .flag("--phases", phases_only, "only the phase table")
      .flag("--train", train_only, "the training rows alone, for side-by-side runs")
      .positional(
          "CONFIG", only, "one configuration (default: all)",
          [](const std::string& c) { return c == "S" || c == "P" || c == "D"; }, "S, P or D");
  if (const auto status = opts.parse(argc, argv)) return *status;
  const double min_s = quick ? 0.3 : 1.5;
  const std::vector<Config> configs = {
      {"S", config_json(16, 16, 12, 1.5, 2, 17, 4, 8, 1.5, 2, 64, 2)},
      // What `vesklib auto_encode --xy-tile-size 512` plans for a 1024 x 1024 x 24 x 4 cube.
      {"P", config_json(17, 64, 12, 1.2092, 4, 16, 16, 5, 1.1067, 4, 64, 3, 4, 0.1)},
      {"D", config_json(19, 512, 9, 1.43, 4, 21, 16, 9, 1.43, 4, 128, 6)},
  };
  const int cores = std::max(1, omp_get_num_procs());
  std::string cpu_sets;
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (detect_isa() >= isa) cpu_sets += std::string(cpu_sets.empty() ? "" : ", ") + std::string(isa_name(isa));
  }
  fmt::print("Native CPU engine: {} cores, kernels {} (best compiled-in set this CPU runs{})\n", cores,
             isa_name(active_isa()), cpu_sets.empty() ? "" : ": " + cpu_sets);
  fmt::print("{:<4} {:<9} {:>8} {:>8} {:>14} {:>14} {:>11}\n", "cfg", "op", "batch", "threads", "rate /s",
             "per core /s", "efficiency");
  for (const Config& cfg : configs) {
    if (phases_only || (!only.empty() && only != cfg.name)) continue;
    const NativeTrainer probe(cfg.json);
    fmt::print("-- {}: {} weights; {}\n", cfg.name, probe.weight_count(), probe.layout().describe());
    for (std::size_t batch : {std::size_t{4096}, std::size_t{1} << 19}) {
      const double one = train_rate(cfg.json, batch, 1, min_s);
      const double all = train_rate(cfg.json, batch, cores, min_s);
      fmt::print("{:<4} {:<9} {:>8} {:>8} {:>14} {:>14} {:>11}\n", cfg.name, "train", batch, 1, rate_text(one),
                 rate_text(one), "");
      fmt::print("{:<4} {:<9} {:>8} {:>8} {:>14} {:>14} {:>10.0f}%\n", cfg.name, "train", batch, cores, rate_text(all),
                 rate_text(all / cores), 100.0 * all / (one * cores));
    }
    if (train_only) continue;
    const std::size_t n = std::size_t{1} << 20;
    for (bool window : {false, true}) {
      const char* op = window ? "window" : "decode";
      const double one = decode_rate(cfg.json, n, 1, min_s, window);
      const double all = decode_rate(cfg.json, n, cores, min_s, window);
      fmt::print("{:<4} {:<9} {:>8} {:>8} {:>14} {:>14} {:>11}\n", cfg.name, op, n, 1, rate_text(one), rate_text(one),
                 "");
      fmt::print("{:<4} {:<9} {:>8} {:>8} {:>14} {:>14} {:>10.0f}%\n", cfg.name, op, n, cores, rate_text(all),
                 rate_text(all / cores), 100.0 * all / (one * cores));
    }
  }
  if (train_only) return 0;
  if (!phases_only) {
    fmt::print(
        "Targets on S: training >= 0.5 M samples/s per core, decode >= 2 M points/s per core, "
        ">= 80% parallel efficiency on all cores at batch 2^19.\n");
  }

  // The phase table.
  using native_engine_bench::Limits;
  const Limits one = native_engine_bench::measure_limits(1);
  const Limits all = native_engine_bench::measure_limits(cores);
  fmt::print(
      "\nMachine limits (measured): FMA {:.1f} / {:.1f} Gflop/s, streaming {:.1f} / {:.1f} GB/s, "
      "random 16-byte lookups in 2 MB {:.0f} / {:.0f} M/s (1 / {} threads)\n",
      one.flops / 1e9, all.flops / 1e9, one.bytes / 1e9, all.bytes / 1e9, one.lookups / 1e6, all.lookups / 1e6, cores);
  for (const Config& cfg : configs) {
    const std::string name = cfg.name;
    if (name == "D" || (!only.empty() && only != name)) continue;
    for (std::size_t batch : {std::size_t{4096}, std::size_t{1} << 19}) {
      for (int threads : {1, cores}) {
        native_engine_bench::print_phase_table(name, cfg.json, batch, threads, one, all, min_s);
      }
    }
  }
  if (phases_only) return 0;
#ifdef VESK_BENCH_WITH_TORCH
  std::vector<std::pair<std::string, std::string>> selected;
  for (const Config& cfg : configs) {
    if (only.empty() || only == cfg.name) selected.emplace_back(cfg.name, cfg.json);
  }
  native_engine_bench::compare_with_libtorch(selected, cores, min_s);
#endif
  return 0;
}
