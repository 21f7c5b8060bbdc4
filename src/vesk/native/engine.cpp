#include "vesk/native/engine.hpp"

#include <omp.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "vesk/native/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

namespace vesk::native::detail {

namespace {

constexpr std::size_t kTrainTile = 128;  // points per MLP tile while training
constexpr std::size_t kInferTile = 256;  // points per tile when only evaluating
constexpr std::size_t kMinTilesPerThread = 8;
// A training pass needs fewer: its scatter and optimiser items give every
// thread more work than its tiles, and a small batch is cut into several
// super-chunks so that they overlap the tiles.
constexpr std::size_t kMinTrainTilesPerThread = 4;
constexpr std::size_t kTileMax = std::max(kTrainTile, kInferTile);
constexpr std::size_t kSuper = 16384;  // points per super-chunk: one slot of coordinates and feature gradients
// Row stride of the feature-major gradients. Rows exactly 64 KB apart would
// all fall in the same cache sets, and a tile's transposition writes to every
// row at once.
constexpr std::size_t kDxLd = kSuper + 32;

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Uniform in [lo, hi) from a counter: the value of index i does not depend on
// the thread that draws it, so initialisation can run in parallel.
inline float uniform_at(std::uint64_t key, std::uint64_t i, float lo, float hi) {
  const double u = static_cast<double>(splitmix64(key + i) >> 40) * (1.0 / 16777216.0);
  return static_cast<float>(lo + (hi - lo) * u);
}

LevelPlan make_plan(const GridLayout& g, const GridLevel& lv, std::int64_t base_offset, float in_hi) {
  LevelPlan p;
  p.scale = lv.scale_f32;
  p.resolution = lv.resolution;
  p.table_size = lv.table_size;
  p.hashed = lv.hashed;
  p.hash_mask = lv.hashed ? static_cast<std::uint32_t>(lv.table_size - 1) : 0u;
  p.offset = base_offset + lv.offset;
  // Largest vertex an input in [0, in_hi] can reach, with a margin for the
  // float32 rounding of x * s.
  const double pmax = static_cast<double>(in_hi) * static_cast<double>(p.scale) + 0.5;
  if (in_hi >= 0.0f && pmax < 1.0e9) {
    const double vmax = std::floor(pmax * (1.0 + 1e-6) + 1e-3) + 1.0;
    if (lv.hashed) {
      p.fast = true;
    } else {
      double span = 1.0, stride = 1.0;
      for (int a = 1; a < g.dim; ++a) {
        stride *= static_cast<double>(lv.resolution);
        span += stride;
      }
      const double sum_max = vmax * span;
      if (sum_max < 2147483000.0) {
        p.n_sub = static_cast<int>(sum_max / static_cast<double>(lv.table_size));
        p.fast = p.n_sub <= 4;
      }
    }
  }
  return p;
}

// dst[c * ld_dst + r] = src[r * cols + c] for r < rows, c < cols. Four by
// four blocks go through registers: one column at a time would read each
// value from a different cache line.
void transpose_rows(const float* src, std::size_t rows, std::size_t cols, float* dst, std::size_t ld_dst) {
  std::size_t r0 = 0;
#if defined(__SSE2__)
  for (; r0 + 4 <= rows; r0 += 4) {
    const float* s = src + r0 * cols;
    std::size_t c0 = 0;
    for (; c0 + 4 <= cols; c0 += 4) {
      __m128 a = _mm_loadu_ps(s + c0);
      __m128 b = _mm_loadu_ps(s + cols + c0);
      __m128 c = _mm_loadu_ps(s + 2 * cols + c0);
      __m128 d = _mm_loadu_ps(s + 3 * cols + c0);
      _MM_TRANSPOSE4_PS(a, b, c, d);
      _mm_storeu_ps(dst + c0 * ld_dst + r0, a);
      _mm_storeu_ps(dst + (c0 + 1) * ld_dst + r0, b);
      _mm_storeu_ps(dst + (c0 + 2) * ld_dst + r0, c);
      _mm_storeu_ps(dst + (c0 + 3) * ld_dst + r0, d);
    }
    for (; c0 < cols; ++c0) {
      for (std::size_t r = 0; r < 4; ++r) dst[c0 * ld_dst + r0 + r] = s[r * cols + c0];
    }
  }
#endif
  for (; r0 < rows; ++r0) {
    for (std::size_t c = 0; c < cols; ++c) dst[c * ld_dst + r0] = src[r0 * cols + c];
  }
}

std::atomic<PhaseProfile*> g_profile{nullptr};

double clock_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void set_phase_profile(PhaseProfile* profile) { g_profile.store(profile, std::memory_order_release); }

void Engine::Buffer::Free::operator()(void* p) const { std::free(p); }

Engine::Buffer::Buffer(std::size_t n) {
  // A little slack so no vector read at the end of a buffer leaves it.
  const std::size_t bytes = (n + 16) * sizeof(float) + 64;
  raw_.reset(std::calloc(1, bytes));
  if (!raw_) throw std::bad_alloc();
  const auto addr = reinterpret_cast<std::uintptr_t>(raw_.get());
  data_ = reinterpret_cast<float*>((addr + 63) & ~std::uintptr_t{63});
}

struct alignas(64) Engine::Scratch {
  std::vector<float> in;    // 5 x kTileMax coordinates for evaluation tiles
  std::vector<float> x;     // kTileMax x P(n_in) decoder input, ones preset
  std::vector<float> acts;  // hidden activations: H (training) or 2 (evaluation) x kTileMax x W
  std::vector<float> y, dy;
  std::vector<float> dh0, dh1;
  std::vector<float> dx;
  std::vector<float> dw;  // this thread's decoder gradient
  double loss = 0.0;
  std::int64_t count = 0;
  double phase[static_cast<int>(Phase::count)] = {};  // seconds, while profiling
  std::int64_t adam_values = 0;
};

Engine::Engine(NetworkLayout layout) : layout_(std::move(layout)), k_(&kernels()) {
  // OMP_NUM_THREADS still sets the default, as it did for the whole library.
  threads_ = std::max(1, omp_get_max_threads());
  const NetworkLayout& L = layout_;
  for (const auto& lv : L.spatial.levels) spatial_levels_.push_back(make_plan(L.spatial, lv, L.spatial_offset, 1.0f));
  if (L.has_temporal()) {
    const float hi = std::max(1.0f, L.spatial_scale);
    for (const auto& lv : L.temporal.levels) {
      temporal_levels_.push_back(make_plan(L.temporal, lv, L.temporal_offset, hi));
    }
  }
  spatial_ = GridPlan{2, L.spatial.features_per_level, 1.0f, 0, L.spatial.n_levels, spatial_levels_.data()};
  temporal_ = GridPlan{3,
                       L.temporal.features_per_level,
                       std::max(1.0f, L.spatial_scale),
                       L.spatial.output_dim(),
                       L.has_temporal() ? L.temporal.n_levels : 0,
                       temporal_levels_.data()};

  // Level tasks for the scatter, the most work first so the last ones to
  // start are the cheap ones.
  std::size_t word0 = 0;
  auto add_tasks = [&](const GridPlan& g) {
    for (int l = 0; l < g.n_levels; ++l) {
      tasks_.push_back(Task{&g, l, word0});
      word0 += static_cast<std::size_t>((g.levels[l].table_size + 63) / 64);
    }
  };
  add_tasks(spatial_);
  add_tasks(temporal_);
  std::stable_sort(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
    const auto cost = [](const Task& t) {
      return static_cast<double>((1 << t.grid->dim) * t.grid->features) *
             (1.0 + 0.05 * std::log2(static_cast<double>(t.grid->levels[t.level].table_size)));
    };
    return cost(a) > cost(b);
  });

  weights_ = Buffer(static_cast<std::size_t>(L.weight_count));
  std::size_t packed = 0;
  for (int k = 0; k <= L.decoder.n_hidden; ++k) {
    packed_offsets_.push_back(static_cast<std::int64_t>(packed));
    packed += static_cast<std::size_t>(L.decoder.block_cols(k)) *
              static_cast<std::size_t>(k == L.decoder.n_hidden ? L.decoder.n_out : L.decoder.width);
  }
  packed_ = Buffer(packed);
  loss_weights_.assign(static_cast<std::size_t>(L.output_dim()), 1.0f);
  pack();
}

Engine::~Engine() = default;

void Engine::set_thread_count(int n) { threads_ = n > 0 ? n : pool_capacity(); }

void Engine::initialize(std::uint64_t seed) {
  const NetworkLayout& L = layout_;
  const std::uint64_t key = splitmix64(seed ^ 0x7665736B6E6574ull);
  float* w = weights_.get();
  const std::int64_t tables = L.decoder_offset;
  constexpr std::int64_t kInitChunk = 1 << 16;
  parallel_for(static_cast<std::size_t>((tables + kInitChunk - 1) / kInitChunk), threads_, [&](int, std::size_t c) {
    const std::int64_t lo = static_cast<std::int64_t>(c) * kInitChunk;
    const std::int64_t hi = std::min(tables, lo + kInitChunk);
    for (std::int64_t i = lo; i < hi; ++i) {
      w[i] = uniform_at(key, static_cast<std::uint64_t>(i), -1e-4f, 1e-4f);
    }
  });
  const MlpLayout& D = L.decoder;
  for (int k = 0; k <= D.n_hidden; ++k) {
    const std::int64_t base = L.decoder_offset + D.block_offsets[static_cast<std::size_t>(k)];
    const int rows = D.block_rows(k), cols = D.block_cols(k);
    const float bound = 1.0f / std::sqrt(static_cast<float>(cols));
    const int live_rows = k == D.n_hidden ? D.n_out : rows;
    for (int o = 0; o < rows; ++o) {
      for (int c = 0; c < cols; ++c) {
        const std::int64_t i = base + static_cast<std::int64_t>(o) * cols + c;
        w[i] = o < live_rows ? uniform_at(key, static_cast<std::uint64_t>(i), -bound, bound) : 0.0f;
      }
    }
  }
  reset_optimizer();
  pack();
}

void Engine::load(const float* w) {
  std::memcpy(weights_.get(), w, static_cast<std::size_t>(layout_.weight_count) * sizeof(float));
  reset_optimizer();
  pack();
}

void Engine::reset_optimizer() {
  step_ = 0;
  // Fresh zero pages on the next step instead of clearing in place.
  table_mv_ = Buffer();
  dec_m_ = Buffer();
  dec_v_ = Buffer();
}

void Engine::set_loss_weights(const float* w) { std::copy(w, w + loss_weights_.size(), loss_weights_.begin()); }

void Engine::pack() {
  const MlpLayout& D = layout_.decoder;
  const float* dec = weights_.get() + layout_.decoder_offset;
  for (int k = 0; k <= D.n_hidden; ++k) {
    const float* src = dec + D.block_offsets[static_cast<std::size_t>(k)];
    float* dst = packed_.get() + packed_offsets_[static_cast<std::size_t>(k)];
    const int cols = D.block_cols(k);
    const int outs = k == D.n_hidden ? D.n_out : D.width;
    for (int o = 0; o < outs; ++o) {
      for (int c = 0; c < cols; ++c)
        dst[static_cast<std::size_t>(c) * outs + o] = src[static_cast<std::size_t>(o) * cols + c];
    }
  }
}

Engine::Scratch& Engine::scratch(int tid) { return *scratch_[static_cast<std::size_t>(tid)]; }

void Engine::encode_tile(const float* const sp_in[3], const float* const tp_in[3], std::size_t cnt, float* x) const {
  const std::ptrdiff_t ldx = layout_.decoder.n_in_padded;
  const float* w = weights_.get();
  for (int l = 0; l < spatial_.n_levels; ++l) {
    k_->encode_level(spatial_, spatial_.levels[l], sp_in, cnt, w, x + l * spatial_.features, ldx);
  }
  for (int l = 0; l < temporal_.n_levels; ++l) {
    k_->encode_level(temporal_, temporal_.levels[l], tp_in, cnt, w, x + temporal_.col0 + l * temporal_.features, ldx);
  }
}

void Engine::forward_tile(Scratch& s, std::size_t cnt, bool keep) {
  const MlpLayout& D = layout_.decoder;
  const int W = D.width;
  const float* in = s.x.data();
  std::ptrdiff_t ld = D.n_in_padded;
  int K = D.n_in_padded;
  for (int h = 0; h < D.n_hidden; ++h) {
    float* out = s.acts.data() + static_cast<std::size_t>(keep ? h : h % 2) * kTileMax * W;
    Gemm g;
    g.M = static_cast<int>(cnt);
    g.N = W;
    g.K = K;
    g.a = in;
    g.a_rs = ld;
    g.a_cs = 1;
    g.b = packed_.get() + packed_offsets_[static_cast<std::size_t>(h)];
    g.ldb = W;
    g.c = out;
    g.ldc = W;
    g.epilogue = Gemm::relu;
    k_->gemm(g);
    in = out;
    ld = W;
    K = W;
  }
  Gemm g;
  g.M = static_cast<int>(cnt);
  g.N = D.n_out;
  g.K = W;
  g.a = in;
  g.a_rs = W;
  g.a_cs = 1;
  g.b = packed_.get() + packed_offsets_[static_cast<std::size_t>(D.n_hidden)];
  g.ldb = D.n_out;
  g.c = s.y.data();
  g.ldc = D.n_out;
  k_->gemm(g);
}

// Gradient of the tile's loss terms (already in s.dy) through the MLP: adds the
// weight gradient to s.dw and leaves the feature gradient in s.dx (cnt x n_in).
void Engine::backward_tile(Scratch& s, std::size_t cnt) {
  const MlpLayout& D = layout_.decoder;
  const int W = D.width;
  const int H = D.n_hidden;
  const int M = static_cast<int>(cnt);
  const float* dec = weights_.get() + layout_.decoder_offset;
  auto act = [&](int h) { return s.acts.data() + static_cast<std::size_t>(h) * kTileMax * W; };
  auto weight_grad = [&](int block, const float* up, int up_ld, int rows, const float* in, int in_ld, int cols) {
    Gemm g;
    g.M = rows;
    g.N = cols;
    g.K = M;
    g.a = up;
    g.a_rs = 1;
    g.a_cs = up_ld;
    g.b = in;
    g.ldb = in_ld;
    g.c = s.dw.data() + D.block_offsets[static_cast<std::size_t>(block)];
    g.ldc = D.block_cols(block);
    g.accumulate = true;
    k_->gemm(g);
  };
  auto input_grad = [&](int block, const float* up, int up_ld, int k, float* out, int n, const float* mask) {
    Gemm g;
    g.M = M;
    g.N = n;
    g.K = k;
    g.a = up;
    g.a_rs = up_ld;
    g.a_cs = 1;
    g.b = dec + D.block_offsets[static_cast<std::size_t>(block)];
    g.ldb = D.block_cols(block);
    g.c = out;
    g.ldc = mask ? W : D.n_in;
    if (mask) {
      g.epilogue = Gemm::relu_mask;
      g.h = mask;
      g.ldh = W;
    }
    k_->gemm(g);
  };
  // Output block.
  weight_grad(H, s.dy.data(), D.n_out, D.n_out, act(H - 1), W, W);
  float* cur = s.dh0.data();
  float* nxt = s.dh1.data();
  input_grad(H, s.dy.data(), D.n_out, D.n_out, cur, W, act(H - 1));
  for (int h = H - 1; h >= 1; --h) {
    weight_grad(h, cur, W, W, act(h - 1), W, W);
    input_grad(h, cur, W, W, nxt, W, act(h - 1));
    std::swap(cur, nxt);
  }
  weight_grad(0, cur, W, W, s.x.data(), D.n_in_padded, D.n_in_padded);
  input_grad(0, cur, W, W, s.dx.data(), D.n_in, nullptr);
}

template <typename Fill>
void Engine::infer(std::size_t n, Fill&& fill, float* out) {
  if (n == 0) return;
  const std::size_t tiles = (n + kInferTile - 1) / kInferTile;
  // A thread earns its start-up and hand-over cost only with several tiles
  // of work; small queries on many cores (or a busy machine) are otherwise
  // slower than on one.
  const int nt = static_cast<int>(
      std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(threads_), tiles / kMinTilesPerThread)));
  const NetworkLayout& L = layout_;
  const int n_out = L.output_dim();
  std::vector<std::unique_ptr<Scratch>> mine(static_cast<std::size_t>(nt));
  {
    std::lock_guard lock(infer_mutex_);
    for (auto& m : mine) {
      if (infer_free_.empty()) break;
      m = std::move(infer_free_.back());
      infer_free_.pop_back();
    }
  }
  for (auto& m : mine) {
    if (!m) m = std::make_unique<Scratch>();
    Scratch& s = *m;
    const std::size_t ldx = static_cast<std::size_t>(L.decoder.n_in_padded);
    if (s.x.size() < kTileMax * ldx) {
      s.x.assign(kTileMax * ldx, 0.0f);
      for (std::size_t i = 0; i < kTileMax; ++i) {
        std::fill(s.x.begin() + static_cast<std::ptrdiff_t>(i * ldx + static_cast<std::size_t>(L.decoder.n_in)),
                  s.x.begin() + static_cast<std::ptrdiff_t>((i + 1) * ldx), 1.0f);
      }
    }
    s.in.resize(5 * kTileMax);
    const std::size_t acts = 2 * kTileMax * static_cast<std::size_t>(L.decoder.width);
    if (s.acts.size() < acts) s.acts.resize(acts);
    s.y.resize(kTileMax * static_cast<std::size_t>(n_out));
  }
  const float ss = L.spatial_scale;
  const bool scaled = ss != 1.0f;
  parallel_for(tiles, nt, [&](int slot, std::size_t t) {
    Scratch& s = *mine[static_cast<std::size_t>(slot)];
    const std::size_t i0 = t * kInferTile;
    const std::size_t cnt = std::min(kInferTile, n - i0);
    float* sx = s.in.data();
    float* sy = sx + kTileMax;
    float* st = sy + kTileMax;
    float* tx = st + kTileMax;
    float* ty = tx + kTileMax;
    fill(i0, cnt, sx, sy, st);
    if (scaled) {
      for (std::size_t i = 0; i < cnt; ++i) {
        tx[i] = sx[i] * ss;
        ty[i] = sy[i] * ss;
      }
    }
    const float* sp_in[3] = {sx, sy, nullptr};
    const float* tp_in[3] = {scaled ? tx : sx, scaled ? ty : sy, st};
    encode_tile(sp_in, tp_in, cnt, s.x.data());
    forward_tile(s, cnt, false);
    std::memcpy(out + i0 * static_cast<std::size_t>(n_out), s.y.data(),
                cnt * static_cast<std::size_t>(n_out) * sizeof(float));
  });
  std::lock_guard lock(infer_mutex_);
  for (auto& m : mine) infer_free_.push_back(std::move(m));
}

void Engine::forward(const float* coords, std::size_t n, float* out) {
  infer(
      n,
      [coords](std::size_t i0, std::size_t cnt, float* sx, float* sy, float* st) {
        const float* c = coords + 3 * i0;
        for (std::size_t i = 0; i < cnt; ++i) {
          sx[i] = c[3 * i];
          sy[i] = c[3 * i + 1];
          st[i] = c[3 * i + 2];
        }
      },
      out);
}

void Engine::forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h, std::int64_t width,
                            std::size_t n, float t, float* out) {
  const float dw = static_cast<float>(div_w);
  const float dh = static_cast<float>(div_h);
  const auto w = static_cast<std::size_t>(width);
  infer(
      n,
      [=](std::size_t i0, std::size_t cnt, float* sx, float* sy, float* st) {
        // Same arithmetic as the training coordinate table: the float32 centre
        // (index + 0.5) over the float32 grid extent.
        std::size_t row = i0 / w, col = i0 % w;
        for (std::size_t i = 0; i < cnt; ++i) {
          sx[i] = static_cast<float>(static_cast<double>(off_c + static_cast<std::int64_t>(col)) + 0.5) / dw;
          sy[i] = static_cast<float>(static_cast<double>(off_r + static_cast<std::int64_t>(row)) + 0.5) / dh;
          st[i] = t;
          if (++col == w) {
            col = 0;
            ++row;
          }
        }
      },
      out);
}

void Engine::ensure_training_buffers() {
  const NetworkLayout& L = layout_;
  if (!table_mv_) table_mv_ = Buffer(2 * static_cast<std::size_t>(L.decoder_offset));
  if (!dec_m_) dec_m_ = Buffer(static_cast<std::size_t>(L.decoder.n_params));
  if (!dec_v_) dec_v_ = Buffer(static_cast<std::size_t>(L.decoder.n_params));
  if (grad_) return;
  grad_ = Buffer(static_cast<std::size_t>(L.decoder_offset));
  std::size_t words = 0;
  for (const Task& t : tasks_) words += static_cast<std::size_t>((t.grid->levels[t.level].table_size + 63) / 64);
  touched_.assign(words, 0);
}

double Engine::loss(const float* coords, const float* targets, std::size_t n) {
  return run(coords, targets, n, Mode::loss, 0.0, nullptr);
}

double Engine::gradients(const float* coords, const float* targets, std::size_t n, float* grad) {
  return run(coords, targets, n, Mode::gradients, 0.0, grad);
}

double Engine::train_step(const float* coords, const float* targets, std::size_t n, double learning_rate) {
  return run(coords, targets, n, Mode::step, learning_rate, nullptr);
}

namespace {

// Spin-wait hint for the core.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// One training pass over a batch, as a sequence of work items that the
// threads claim in order:
//   T(k): the tiles of super-chunk k (encode, MLP forward and backward);
//   L(k): the level tasks of super-chunk k (table-gradient scatter);
//   U:    the levels' optimiser updates, in ranges of entries;
//   D:    the decoder's reduction and update, in chunks.
// The order is T(0) T(1) L(0) T(2) L(1) ... L(K-1) U D. An item is ready when
// what it reads is complete: L(k) needs the tiles of chunk k and level l's task
// of chunk k - 1; T(k) needs the level tasks of chunk k - 4, the last users of
// its coordinate and gradient slot (k mod 4); U needs its level's last task;
// D needs every tile. A claimed
// item that is not ready yet is set aside and the thread claims the next one.
// Every item depends only on items before it, so the sequence always moves
// on, and a thread done with its share of one phase goes on with the next
// instead of idling at a barrier.
double Engine::run(const float* coords, const float* targets, std::size_t n, Mode mode, double lr, float* grad_out) {
  const NetworkLayout& L = layout_;
  const MlpLayout& D = L.decoder;
  const bool train = mode != Mode::loss;
  PhaseProfile* const prof = train ? g_profile.load(std::memory_order_acquire) : nullptr;
  const double run_start = prof ? clock_seconds() : 0.0;
  if (train) ensure_training_buffers();
  const std::size_t n_out = static_cast<std::size_t>(D.n_out);
  const std::size_t n_in = static_cast<std::size_t>(D.n_in);
  const std::size_t W = static_cast<std::size_t>(D.width);
  const std::size_t total_tiles = (n + kTrainTile - 1) / kTrainTile;
  // The items of a pass wait on each other: on a machine whose cores are
  // taken, a partner without a core would stall the rest for a scheduler
  // tick, so a pass takes only the cores that are free.
  const int nt = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>({static_cast<std::size_t>(threads_), total_tiles / kMinTrainTilesPerThread,
                                static_cast<std::size_t>(free_cores_hint()),
                                static_cast<std::size_t>(loop_participants_allowed())})));
  // A batch of one super-chunk would run its tiles and then its scatter
  // with nothing to overlap either, each phase on as many threads as it has
  // items; at least four chunks let the scatter of one run beside the tiles
  // of the next. Each level still scatters its chunks in order, so the
  // gradients summed are the same as with one chunk. One thread overlaps
  // nothing and scatters longer runs faster.
  const std::size_t sc =
      nt == 1 ? kSuper
              : std::clamp((n / 4 + kTrainTile - 1) / kTrainTile * kTrainTile, 8 * kTrainTile, kSuper);
  const std::size_t chunks = (n + sc - 1) / sc;

  constexpr std::size_t kSlots = 4;
  const std::size_t slot_coords = 5 * kSuper;
  if (soa_.size() < kSlots * slot_coords) soa_.assign(kSlots * slot_coords, 0.0f);
  if (train && dxt_.size() < kSlots * n_in * kDxLd) dxt_.assign(kSlots * n_in * kDxLd, 0.0f);
  for (int t = static_cast<int>(scratch_.size()); t < nt; ++t) scratch_.push_back(std::make_unique<Scratch>());
  for (int t = 0; t < nt; ++t) {
    Scratch& s = scratch(t);
    const std::size_t ldx = static_cast<std::size_t>(D.n_in_padded);
    if (s.x.size() < kTileMax * ldx) {
      s.x.assign(kTileMax * ldx, 0.0f);
      for (std::size_t i = 0; i < kTileMax; ++i) {
        std::fill(s.x.begin() + static_cast<std::ptrdiff_t>(i * ldx + n_in),
                  s.x.begin() + static_cast<std::ptrdiff_t>((i + 1) * ldx), 1.0f);
      }
    }
    const std::size_t acts = static_cast<std::size_t>(std::max(2, D.n_hidden)) * kTileMax * W;
    if (s.acts.size() < acts) s.acts.resize(acts);
    s.in.resize(5 * kTileMax);
    s.y.resize(kTileMax * n_out);
    s.dy.resize(kTileMax * n_out);
    if (train) {
      s.dh0.resize(kTileMax * W);
      s.dh1.resize(kTileMax * W);
      s.dx.resize(kTileMax * n_in);
      s.dw.resize(static_cast<std::size_t>(D.n_params));
      std::fill(s.dw.begin(), s.dw.end(), 0.0f);
    }
    s.loss = 0.0;
    s.count = 0;
    std::fill(std::begin(s.phase), std::end(s.phase), 0.0);
    s.adam_values = 0;
  }

  // The work sequence.
  enum Kind : std::uint8_t { tile, level, update, decoder };
  struct Item {
    Kind kind;
    std::uint32_t chunk;
    std::uint32_t index;
  };
  constexpr std::int64_t kDecChunk = 4096;
  const std::int64_t dec_params = D.n_params;
  const std::size_t dec_items = static_cast<std::size_t>((dec_params + kDecChunk - 1) / kDecChunk);
  std::vector<Item> items;
  items.reserve(total_tiles + (train ? chunks * tasks_.size() + dec_items : 0));
  auto push_tiles = [&](std::size_t k) {
    const std::size_t len = std::min(sc, n - k * sc);
    for (std::size_t t = 0; t * kTrainTile < len; ++t) {
      items.push_back({tile, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(t)});
    }
  };
  auto push_levels = [&](std::size_t k) {
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      items.push_back({level, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(i)});
    }
  };
  for (std::size_t k = 0; k < chunks; ++k) {
    push_tiles(k);
    if (train && k >= 1) push_levels(k - 1);
  }
  if (train && chunks > 0) push_levels(chunks - 1);
  // Each level's final update, in ranges of entries so that a large table is
  // shared out among the threads.
  constexpr std::size_t kUpdateEntries = 32768;
  if (train && chunks > 0) {
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      const auto entries = static_cast<std::size_t>(tasks_[i].grid->levels[tasks_[i].level].table_size);
      for (std::size_t r = 0; r * kUpdateEntries < entries; ++r) {
        items.push_back({update, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(i)});
      }
    }
  }
  if (train) {
    for (std::size_t i = 0; i < dec_items; ++i) items.push_back({decoder, 0, static_cast<std::uint32_t>(i)});
  }

  // Progress counters.
  std::vector<std::atomic<std::int64_t>> tiles_left(chunks), levels_left(chunks);
  std::vector<std::atomic<std::int64_t>> level_progress(tasks_.size());
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t len = std::min(sc, n - k * sc);
    tiles_left[k].store(static_cast<std::int64_t>((len + kTrainTile - 1) / kTrainTile), std::memory_order_relaxed);
    levels_left[k].store(static_cast<std::int64_t>(tasks_.size()), std::memory_order_relaxed);
  }
  for (auto& p : level_progress) p.store(0, std::memory_order_relaxed);
  std::atomic<std::int64_t> all_tiles_left{static_cast<std::int64_t>(total_tiles)};
  // Items are taken in order, each by whichever thread finds it ready
  // first; `first_open` is the lowest one nobody has taken.
  std::unique_ptr<std::atomic<std::uint8_t>[]> taken(new std::atomic<std::uint8_t>[items.size()]);
  for (std::size_t i = 0; i < items.size(); ++i) taken[i].store(0, std::memory_order_relaxed);
  std::atomic<std::size_t> first_open{0};

  AdamParams adam;
  if (mode == Mode::step) {
    const double t = static_cast<double>(step_ + 1);
    adam.lr = static_cast<float>(lr / (1.0 - std::pow(0.9, t)));
    adam.inv_bc2_sqrt = static_cast<float>(1.0 / std::sqrt(1.0 - std::pow(0.999, t)));
  }
  const float* lw = loss_weights_.data();
  const float ss = L.spatial_scale;
  const bool scaled = ss != 1.0f;
  // Totals over every tile; only read once all tiles are done.
  auto totals = [&] {
    double loss = 0.0;
    std::int64_t count = 0;
    for (int t = 0; t < nt; ++t) {
      loss += scratch(t).loss;
      count += scratch(t).count;
    }
    return std::pair<double, std::int64_t>(loss, count);
  };
  auto scale_of = [](std::int64_t count) {
    return count > 0 ? static_cast<float>(1.0 / static_cast<double>(count)) : 0.0f;
  };

  auto ready = [&](const Item& item) {
    const std::size_t k = item.chunk;
    switch (item.kind) {
      case tile:
        return !train || k < kSlots || levels_left[k - kSlots].load(std::memory_order_acquire) == 0;
      case level:
        return tiles_left[k].load(std::memory_order_acquire) == 0 &&
               level_progress[item.index].load(std::memory_order_acquire) == static_cast<std::int64_t>(k);
      case update:
        return level_progress[item.index].load(std::memory_order_acquire) == static_cast<std::int64_t>(chunks);
      case decoder:
        return all_tiles_left.load(std::memory_order_acquire) == 0;
    }
    return false;
  };

  // Adds the time since the previous mark to a phase (only while profiling).
  auto mark = [prof](Scratch& s, double& last, Phase phase) {
    if (!prof) return;
    const double t = clock_seconds();
    s.phase[static_cast<int>(phase)] += t - last;
    last = t;
  };
  auto execute = [&](Scratch& s, const Item& item) {
    double last = prof ? clock_seconds() : 0.0;
    const std::size_t k = item.chunk;
    const std::size_t slot = k % kSlots;
    float* sx = soa_.data() + slot * slot_coords;
    float* sy = sx + kSuper;
    float* st = sy + kSuper;
    float* tx = scaled ? st + kSuper : sx;
    float* ty = scaled ? tx + kSuper : sy;
    float* dxt = train ? dxt_.data() + slot * n_in * kDxLd : nullptr;

    if (item.kind == tile) {
      const std::size_t base = k * sc;
      const std::size_t len = std::min(sc, n - base);
      std::size_t j0 = static_cast<std::size_t>(item.index) * kTrainTile;
      const std::size_t cnt = std::min(kTrainTile, len - j0);
      const std::size_t first = base + j0;
      if (!train) {
        // Nothing reads the coordinates after the tile: keep them private to
        // the thread, so tiles of chunks that share a slot cannot collide.
        sx = s.in.data();
        sy = sx + kTileMax;
        st = sy + kTileMax;
        tx = scaled ? st + kTileMax : sx;
        ty = scaled ? tx + kTileMax : sy;
        j0 = 0;
      }
      const float* c = coords + 3 * first;
      for (std::size_t i = 0; i < cnt; ++i) {
        sx[j0 + i] = c[3 * i];
        sy[j0 + i] = c[3 * i + 1];
        st[j0 + i] = c[3 * i + 2];
      }
      if (scaled) {
        for (std::size_t i = 0; i < cnt; ++i) {
          tx[j0 + i] = sx[j0 + i] * ss;
          ty[j0 + i] = sy[j0 + i] * ss;
        }
      }
      const float* tsp[3] = {sx + j0, sy + j0, nullptr};
      const float* ttp[3] = {tx + j0, ty + j0, st + j0};
      encode_tile(tsp, ttp, cnt, s.x.data());
      mark(s, last, Phase::encode);
      forward_tile(s, cnt, true);
      mark(s, last, Phase::forward);
      // Loss terms and their gradient; non-finite targets drop out.
      const float* tg = targets + first * n_out;
      double tile_loss = 0.0;
      std::int64_t tile_count = 0;
      for (std::size_t i = 0; i < cnt; ++i) {
        const float* yr = s.y.data() + i * n_out;
        float* dyr = s.dy.data() + i * n_out;
        const float* tr = tg + i * n_out;
        for (std::size_t o = 0; o < n_out; ++o) {
          const float tv = tr[o];
          if (std::isfinite(tv)) {
            const float d = yr[o] - tv;
            tile_loss += static_cast<double>(lw[o]) * static_cast<double>(d) * static_cast<double>(d);
            ++tile_count;
            dyr[o] = 2.0f * lw[o] * d;
          } else {
            dyr[o] = 0.0f;
          }
        }
      }
      s.loss += tile_loss;
      s.count += tile_count;
      mark(s, last, Phase::loss);
      if (train) {
        backward_tile(s, cnt);
        mark(s, last, Phase::backward);
        transpose_rows(s.dx.data(), cnt, n_in, dxt + j0, kDxLd);
        mark(s, last, Phase::transpose);
      }
      tiles_left[k].fetch_sub(1, std::memory_order_release);
      all_tiles_left.fetch_sub(1, std::memory_order_release);
      return;
    }

    if (item.kind == level) {
      const Task& task = tasks_[item.index];
      const GridPlan& g = *task.grid;
      const LevelPlan& lv = g.levels[task.level];
      const float* sp_in[3] = {sx, sy, nullptr};
      const float* tp_in[3] = {tx, ty, st};
      const float* const* in = (&g == &spatial_) ? sp_in : tp_in;
      const float* dx = dxt + static_cast<std::size_t>(g.col0 + task.level * g.features) * kDxLd;
      const std::size_t len = std::min(sc, n - k * sc);
      // A level that this batch covers densely is not tracked entry by
      // entry; the optimiser then visits all of it.
      const bool dense = lv.table_size * 4 <= static_cast<std::int64_t>(n) << g.dim;
      std::uint64_t* bits = touched_.data() + task.touched_word0;
      k_->scatter_level(g, lv, in, len, dx, static_cast<std::ptrdiff_t>(kDxLd), grad_.get(), dense ? nullptr : bits);
      mark(s, last, Phase::scatter);
      level_progress[item.index].store(static_cast<std::int64_t>(k + 1), std::memory_order_release);
      levels_left[k].fetch_sub(1, std::memory_order_release);
      return;
    }

    if (item.kind == update) {
      const Task& task = tasks_[item.index];
      const GridPlan& g = *task.grid;
      const LevelPlan& lv = g.levels[task.level];
      const bool dense = lv.table_size * 4 <= static_cast<std::int64_t>(n) << g.dim;
      const std::size_t e0 = static_cast<std::size_t>(item.chunk) * kUpdateEntries;
      const std::size_t e1 = std::min(e0 + kUpdateEntries, static_cast<std::size_t>(lv.table_size));
      s.adam_values += update_level(task, e0, e1, dense, mode, adam, scale_of(totals().second), grad_out);
      mark(s, last, Phase::table_update);
      return;
    }

    // Decoder: sum the per-thread gradients of one chunk of weights, then
    // update them (or hand them out).
    const std::int64_t lo = static_cast<std::int64_t>(item.index) * kDecChunk;
    const std::int64_t hi = std::min(dec_params, lo + kDecChunk);
    float* acc = scratch(0).dw.data();
    for (int t = 1; t < nt; ++t) {
      const float* o = scratch(t).dw.data();
      for (std::int64_t i = lo; i < hi; ++i) acc[i] += o[i];
    }
    const float grad_scale = scale_of(totals().second);
    if (mode == Mode::gradients) {
      for (std::int64_t i = lo; i < hi; ++i) grad_out[L.decoder_offset + i] = acc[i] * grad_scale;
    } else {
      AdamParams p = adam;
      p.grad_scale = grad_scale;
      k_->adam_dense(weights_.get() + L.decoder_offset + lo, dec_m_.get() + lo, dec_v_.get() + lo, acc + lo,
                     static_cast<std::size_t>(hi - lo), p);
    }
    mark(s, last, Phase::decoder_update);
  };

  const double loop_start = prof ? clock_seconds() : 0.0;
  // Up to nt participants; whoever of them is late finds the items taken and
  // leaves at once, so nobody waits for a thread that has no core.
  parallel_for(static_cast<std::size_t>(nt), nt, [&](int slot, std::size_t) {
    Scratch& s = scratch(slot);
    // The first ready item among the first kWindow not yet taken, lowest
    // first. A thread never blocks on one item while later ones could run,
    // and an item that was not ready when first looked at stays open to
    // every thread: set aside by the thread that claimed it, as it was, the
    // optimiser ranges of a small batch all waited for that one thread.
    // Every item depends only on earlier ones, so the lowest open one is
    // always ready or waits for items already running.
    constexpr std::size_t kWindow = 512;
    const std::size_t total = items.size();
    int idle = 0;
    while (true) {
      std::size_t lo = first_open.load(std::memory_order_acquire);
      while (lo < total && taken[lo].load(std::memory_order_relaxed) != 0) ++lo;
      if (lo >= total) break;
      bool ran = false;
      const std::size_t hi = std::min(total, lo + kWindow);
      for (std::size_t i = lo; i < hi; ++i) {
        if (taken[i].load(std::memory_order_relaxed) != 0 || !ready(items[i])) continue;
        if (taken[i].exchange(1, std::memory_order_acq_rel) != 0) continue;
        if (i == lo) {
          // Move the mark past what is taken; a stale value only costs a
          // longer look next time.
          std::size_t f = first_open.load(std::memory_order_relaxed);
          std::size_t m = lo + 1;
          while (m < total && taken[m].load(std::memory_order_relaxed) != 0) ++m;
          while (f < m && !first_open.compare_exchange_weak(f, m, std::memory_order_acq_rel)) {
          }
        }
        execute(s, items[i]);
        ran = true;
        break;
      }
      // A wait here is for an item another participant is running: spin
      // briefly, then give the core away, which on a busy machine may be
      // what that participant needs.
      if (ran) {
        idle = 0;
      } else if (++idle < 256) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  });

  const double loop_end = prof ? clock_seconds() : 0.0;
  const auto [total_loss, total_count] = totals();
  if (mode == Mode::step) {
    ++step_;
    pack();
  }
  if (prof) {
    const double end = clock_seconds();
    for (int t = 0; t < nt; ++t) {
      for (int p = 0; p < static_cast<int>(Phase::count); ++p) prof->seconds[p] += scratch(t).phase[p];
      prof->adam_values += scratch(t).adam_values;
    }
    // Before and after the loop only the caller works.
    prof->seconds[static_cast<int>(Phase::setup)] += (loop_start - run_start) + (end - loop_end);
    prof->thread_seconds +=
        static_cast<double>(nt) * (loop_end - loop_start) + (loop_start - run_start) + (end - loop_end);
    prof->wall += end - run_start;
    prof->passes += 1;
    prof->samples += static_cast<std::int64_t>(n);
    prof->threads += nt;
  }
  return total_count > 0 ? total_loss / static_cast<double>(total_count) : 0.0;
}

// The level's gradient is complete: update (or hand out) the entries of
// [e0, e1) that received any, and clear them for the next batch. e0 is a
// multiple of 64, so ranges own whole bitmap words.
std::int64_t Engine::update_level(const Task& task, std::size_t e0, std::size_t e1, bool dense, Mode mode,
                                  const AdamParams& adam, float grad_scale, float* grad_out) {
  const GridPlan& g = *task.grid;
  const LevelPlan& lv = g.levels[task.level];
  std::uint64_t* bits = touched_.data() + task.touched_word0;
  const std::size_t w0 = e0 / 64, w1 = (e1 + 63) / 64;
  const auto F = static_cast<std::size_t>(g.features);
  const std::size_t k0 = static_cast<std::size_t>(lv.offset) + e0 * F;
  const std::size_t values = (e1 - e0) * F;
  AdamParams p = adam;
  p.grad_scale = grad_scale;
  float* gr = grad_.get();
  if (dense) {
    if (mode == Mode::step) {
      k_->adam_table(weights_.get(), table_mv_.get(), gr, k0, values, p);
    } else {
      for (std::size_t k = k0; k < k0 + values; ++k) {
        grad_out[k] = gr[k] * grad_scale;
        gr[k] = 0.0f;
      }
    }
    return static_cast<std::int64_t>(values);
  }
  if (mode == Mode::step) {
    std::size_t touched = 0;
    for (std::size_t wi = w0; wi < w1; ++wi) touched += static_cast<std::size_t>(__builtin_popcountll(bits[wi]));
    if (4 * touched > (e1 - e0)) {
      // Most entries were hit: one vectorised pass beats visiting them one
      // by one.
      k_->adam_table(weights_.get(), table_mv_.get(), gr, k0, values, p);
      std::fill(bits + w0, bits + w1, std::uint64_t{0});
      return static_cast<std::int64_t>(values);
    }
  }
  std::int64_t visited = 0;
  float* w = weights_.get();
  float* mv = table_mv_.get();
  const auto base_k = static_cast<std::size_t>(lv.offset);
  const std::size_t k_end = k0 + values;
  // The vector kernel updates the eight values of a moment block at once
  // and leaves those with a zero gradient as they are, which is what the
  // one-by-one update does, so a touched entry's block is handed to it
  // whole when the block lies inside this range (no other thread updates
  // or scatters into it meanwhile). Entries come in rising order, so a block
  // shared by neighbouring entries is met in a row and updated once.
  std::size_t last_block = ~std::size_t{0};
  const auto update_entry = [&](std::size_t e) {
    const std::size_t first = base_k + e * F;
    if (mode == Mode::gradients) {
      for (std::size_t kk = first; kk < first + F; ++kk) {
        grad_out[kk] = gr[kk] * grad_scale;
        gr[kk] = 0.0f;
      }
      return;
    }
    for (std::size_t kk = first; kk < first + F;) {
      const std::size_t block = kk & ~std::size_t{7};
      if (block >= k0 && block + 8 <= k_end) {
        if (block != last_block) k_->adam_table(w, mv, gr, block, 8, p);
        last_block = block;
        kk = block + 8;
      } else {
        // A value whose gradient is zero in this step keeps its weight and
        // moments (sparse Adam): untouched entries cost nothing.
        const float gi = gr[kk] * grad_scale;
        gr[kk] = 0.0f;
        adam_table_value(w[kk], mv, kk, gi, p);
        ++kk;
      }
    }
  };
  // The touched entries of a large table lie far apart, each on lines of
  // its own in the values, the gradients and the moments: their lines are
  // requested a batch at a time, so that many are on their way at once
  // instead of one entry's waiting for memory before the next is asked for.
  constexpr std::size_t kBatch = 32;
  std::size_t batch[kBatch];
  std::size_t in_batch = 0;
  const auto run_batch = [&] {
    for (std::size_t i = 0; i < in_batch; ++i) {
      const std::size_t first = base_k + batch[i] * F;
      __builtin_prefetch(gr + first, 1);
      __builtin_prefetch(w + first, 1);
      __builtin_prefetch(mv + table_moment_index(first), 1);
    }
    for (std::size_t i = 0; i < in_batch; ++i) update_entry(batch[i]);
    in_batch = 0;
  };
  for (std::size_t wi = w0; wi < w1; ++wi) {
    std::uint64_t word = bits[wi];
    if (!word) continue;
    bits[wi] = 0;
    visited += __builtin_popcountll(word) * static_cast<std::int64_t>(F);
    while (word) {
      batch[in_batch++] = wi * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
      word &= word - 1;
      if (in_batch == kBatch) run_batch();
    }
  }
  run_batch();
  return visited;
}

}  // namespace vesk::native::detail
