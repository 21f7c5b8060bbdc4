// The phase table: where a training step's time goes, each phase set against
// what this machine can do for that kind of work, measured here with small
// loops of its own (FMA peak for the products, streaming bandwidth for the
// optimiser's passes over the parameters, random-lookup rate for the tables).

#include "phases.hpp"

#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vesk/core/ndarray.hpp"
#include "vesk/encoder/training/native_training.hpp"
#include "vesk/native/engine.hpp"
#include "vesk/native/kernels.hpp"
#include "vesk/native/trainer.hpp"

namespace native_engine_bench {

using namespace vesk;
using namespace vesk::native;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The median of `runs` calls, for the phases' work; the limits take the
// fastest call instead, since a limit is the best the machine reaches and
// other jobs on a shared machine only ever slow a call down.
template <typename Call>
double median_seconds(int runs, Call&& call) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now();
    call();
    t.push_back(now() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

template <typename Call>
double best_seconds(int runs, Call&& call) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now();
    call();
    best = std::min(best, now() - t0);
  }
  return best;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Ten independent chains of 8-wide FMAs: enough to cover the latency on the
// cores this runs on. Returns a value so the loop is not dropped.
__attribute__((target("avx2,fma"))) float fma_loop(std::int64_t iters) {
  __m256 acc[10];
  for (int i = 0; i < 10; ++i) acc[i] = _mm256_set1_ps(static_cast<float>(i) * 1e-3f);
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (std::int64_t it = 0; it < iters; ++it) {
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  }
  __m256 s = acc[0];
  for (int i = 1; i < 10; ++i) s = _mm256_add_ps(s, acc[i]);
  alignas(32) float out[8];
  _mm256_store_ps(out, s);
  return out[0];
}
constexpr double kFmaFlopsPerIter = 10 * 8 * 2;
#else
float fma_loop(std::int64_t iters) {
  float acc[10] = {};
  for (std::int64_t it = 0; it < iters; ++it) {
    for (float& x : acc) x = x * 0.999999f + 1e-7f;
  }
  return acc[0];
}
constexpr double kFmaFlopsPerIter = 10 * 2;
#endif

}  // namespace

Limits measure_limits(int threads) {
  Limits L;
  L.threads = threads;
  volatile float sink = 0.0f;
  // FMA peak.
  {
    const std::int64_t iters = 20'000'000;
    const double s = best_seconds(5, [&] {
#pragma omp parallel num_threads(threads)
      {
        const float r = fma_loop(iters);
        if (r == 12345.0f) sink = r;
      }
    });
    L.flops = kFmaFlopsPerIter * static_cast<double>(iters) * threads / s;
  }
  // Streaming over four arrays read and written, as an optimiser pass over
  // values, moments and gradients does: 32 bytes a value.
  {
    const std::size_t n = std::size_t{1} << 24;  // 256 MB in all
    std::vector<float> w(n, 1.0f), m(n, 0.0f), v(n, 0.0f), g(n, 0.5f);
    const auto pass = [&] {
#pragma omp parallel for num_threads(threads) schedule(static)
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
        const float gi = g[i];
        m[i] = 0.9f * m[i] + 0.1f * gi;
        v[i] = 0.999f * v[i] + 0.001f * gi * gi;
        w[i] -= 1e-3f * m[i];
        g[i] = 0.0f;
      }
    };
    pass();
    L.bytes = 32.0 * static_cast<double>(n) / best_seconds(5, pass);
  }
  // Random 16-byte lookups in a 2 MB table (a hashed level of 2^17 entries of
  // four features), eight independent per point as a 2-D lookup makes them.
  {
    const std::size_t entries = std::size_t{1} << 17;
    std::vector<float> table(entries * 4, 1.0f);
    const std::size_t lookups = std::size_t{1} << 22;
    std::vector<std::uint32_t> idx(lookups);
    std::mt19937 rng(3);
    for (auto& i : idx) i = rng() & static_cast<std::uint32_t>(entries - 1);
    const auto pass = [&] {
      float total = 0.0f;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : total)
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(lookups); ++i) {
        const float* e = table.data() + static_cast<std::size_t>(idx[i]) * 4;
        total += e[0] + e[1] + e[2] + e[3];
      }
      sink = total;
    };
    pass();
    L.lookups = static_cast<double>(lookups) / best_seconds(9, pass);
  }
  (void)sink;
  return L;
}

namespace {

struct Work {
  double lookups = 0;  // table corners per sample
  double fwd_flops = 0, bwd_flops = 0;
};

Work work_of(const NetworkLayout& L) {
  Work w;
  w.lookups = L.spatial.n_levels * 4.0 + (L.has_temporal() ? L.temporal.n_levels * 8.0 : 0.0);
  const MlpLayout& D = L.decoder;
  const double W = D.width;
  const double hidden = (D.n_hidden - 1) * W * W;
  w.fwd_flops = 2.0 * (D.n_in_padded * W + hidden + W * D.n_out);
  // Weight gradients (every block) and input gradients (every block).
  w.bwd_flops = 2.0 * (D.n_in_padded * W + hidden + W * D.n_out) + 2.0 * (D.n_in * W + hidden + W * D.n_out);
  return w;
}

void make_batch(std::size_t n, int bands, std::vector<float>& coords, std::vector<float>& targets) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  coords.resize(3 * n);
  targets.resize(static_cast<std::size_t>(bands) * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = u(rng), y = u(rng), t = u(rng);
    coords[3 * i] = x;
    coords[3 * i + 1] = y;
    coords[3 * i + 2] = t;
    for (int b = 0; b < bands; ++b)
      targets[bands * i + b] = 0.5f + 0.4f * std::sin(9.0f * x + b) * std::cos(7.0f * y - t);
  }
}

// Seconds to draw and gather one batch the way the encoder's batch producer
// does (random sample indices into a float16 chunk of `rows` rows), on one
// thread: it runs beside the training step on a thread of its own.
double gather_seconds(std::size_t batch, std::size_t pixels, std::size_t frames, int bands) {
  const std::size_t rows = pixels * frames;
  NDArray<half> values({rows, static_cast<std::size_t>(bands)});
  std::vector<float> sc(2 * pixels), tv(frames);
  for (std::size_t i = 0; i < pixels; ++i) {
    sc[2 * i] = static_cast<float>(i % 512) / 512.0f;
    sc[2 * i + 1] = static_cast<float>(i / 512) / 512.0f;
  }
  for (std::size_t f = 0; f < frames; ++f) tv[f] = static_cast<float>(f) / static_cast<float>(frames);
  const NDArray<float> scoords({pixels, std::size_t{2}}, sc), times({frames}, tv);
  const TargetTable table(values);
  std::vector<std::uint32_t> picks(batch);
  NDArray<float> coords({batch, std::size_t{3}});
  Volume targets = NDArray<half>({batch, static_cast<std::size_t>(bands)});
  std::mt19937 rng(5);
  return median_seconds(7, [&] {
    for (auto& p : picks) p = static_cast<std::uint32_t>(rng() % rows);
    fill_native_stream_batch(PositionList(std::span<const std::uint32_t>(picks)), table, scoords.view(), times.view(),
                             static_cast<std::int64_t>(pixels), coords, targets);
  });
}

}  // namespace

void print_phase_table(const std::string& name, const std::string& json, std::size_t batch, int threads,
                       const Limits& one, const Limits& all, double min_seconds) {
  vesk::native::NativeTrainer tr(json);
  tr.set_thread_count(threads);
  tr.initialize_weights(42);
  const NetworkLayout& L = tr.layout();
  const int bands = L.output_dim();
  std::vector<float> coords, targets;
  make_batch(batch, bands, coords, targets);
  const NDArray<float> c({batch, std::size_t{3}}, coords), t({batch, static_cast<std::size_t>(bands)}, targets);
  for (int i = 0; i < 3; ++i) tr.train_step(c.view(), t.view(), 1e-2);  // warm-up
  detail::PhaseProfile prof;
  detail::set_phase_profile(&prof);
  const double start = now();
  while (prof.passes < 5 || now() - start < min_seconds) tr.train_step(c.view(), t.view(), 1e-2);
  detail::set_phase_profile(nullptr);

  const Work w = work_of(L);
  const double steps = static_cast<double>(prof.passes);
  const double n = static_cast<double>(prof.samples);
  const double used = static_cast<double>(prof.threads) / steps;  // threads a pass had on average
  const double step_ms = 1e3 * prof.wall / steps;
  // Per-thread limits at the thread count the passes ran on (a pass takes
  // fewer threads than asked when the machine's cores are busy).
  const Limits& lim = used < 1.5 ? one : all;
  const double per_flops = lim.flops / lim.threads, per_bytes = lim.bytes / lim.threads,
               per_lookups = lim.lookups / lim.threads;
  fmt::print("-- {} batch {} threads {} (passes had {:.1f}): {:.2f} ms a step, {:.0f} k samples/s\n", name, batch,
             threads, used, step_ms, n / prof.wall / 1e3);
  fmt::print("   {:<22} {:>10} {:>7} {:>22} {:>9}\n", "phase", "ms/step", "share", "rate per thread", "of limit");
  double work_total = 0.0;
  auto row = [&](const char* label, detail::Phase ph, double units, const char* unit, double per_limit) {
    const double s = prof.seconds[static_cast<int>(ph)];
    work_total += s;
    const double ms = 1e3 * s / steps / used;
    const double rate = s > 0 ? units / s : 0.0;
    const std::string lim_text = per_limit > 0 && s > 0 ? fmt::format("{:.0f}%", 100.0 * rate / per_limit) : "-";
    const std::string rate_text = units > 0 ? fmt::format("{:.3g} {}", rate, unit) : "";
    fmt::print("   {:<22} {:>10.3f} {:>6.1f}% {:>22} {:>9}\n", label, ms, 100.0 * s / prof.thread_seconds, rate_text,
               lim_text);
  };
  row("hash lookups + interp.", detail::Phase::encode, n * w.lookups, "lookups/s", per_lookups);
  row("MLP forward", detail::Phase::forward, n * w.fwd_flops, "flop/s", per_flops);
  row("loss", detail::Phase::loss, 0, "", 0);
  row("MLP backward", detail::Phase::backward, n * w.bwd_flops, "flop/s", per_flops);
  row("feature-grad transpose", detail::Phase::transpose, 0, "", 0);
  row("scatter into tables", detail::Phase::scatter, n * w.lookups, "updates/s", per_lookups);
  row("table optimiser", detail::Phase::table_update, 32.0 * static_cast<double>(prof.adam_values), "B/s", per_bytes);
  row("decoder reduce + Adam", detail::Phase::decoder_update, 0, "", 0);
  row("setup (one thread)", detail::Phase::setup, 0, "", 0);
  const double sync = std::max(0.0, prof.thread_seconds - work_total);
  fmt::print("   {:<22} {:>10.3f} {:>6.1f}%\n", "synchronisation, idle", 1e3 * sync / steps / used,
             100.0 * sync / prof.thread_seconds);
  // The batch producer's share: a chunk of 512 x 512 pixels over 24 dates.
  const double g = gather_seconds(batch, 512 * 512, 24, bands);
  fmt::print("   {:<22} {:>10.3f} {:>7} {:>22} {:>9}  (own thread, beside the step)\n", "sampling + gathering", 1e3 * g,
             "", fmt::format("{:.3g} rows/s", batch / g), fmt::format("{:.0f}%", 100.0 * (batch / g) / per_lookups));
}

}  // namespace native_engine_bench
