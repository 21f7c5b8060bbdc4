// Reconstruction: every query kind against the others and against the
// runtime's forward pass on the same coordinates, windows against the source
// cube, block models, the CUDA-network road through a substitute network, and
// a table of hostile query arguments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "test_reader_fixture.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/layout.hpp"
#include "vesk/reader/cuda_network.hpp"
#include "vesk/reader/reader.hpp"

using namespace vesk;
using namespace vesk::test;
using ::testing::HasSubstr;

namespace {

// Bounds the gap between two evaluations of the same decoded weights, so quantisation error does
// not enter into it. How well the model fits its source cube is judged separately, by an RMSE
// bound in WindowsReproduceTheSource.
constexpr float kTol = 2e-4f;  // physical units; values lie within [-2, 13]

// Decoded stored weights and the runtime's physical answer for one pixel at
// one time (per-pixel or block model alike).
struct Reference {
  // Held by reference, so the chunk must outlive this object.
  const TrainedChunk& chunk;
  NDArray<float> weights;

  // Decodes the weights from a payload packed at the same bit depth the reader is given. Both
  // sides then carry the same rounding, and a mismatch points at the query code rather than at the
  // quantiser.
  Reference(const TrainedChunk& c, int bits) : chunk(c) {
    const Payload p = weights_payload(c, bits);
    weights = VESKReader::decode_weights_from_raw(p.raw, p.q_info.to_dict());
  }

  // (N, C) physical values of pixels (rows[i], cols[i]) at time t.
  NDArray<float> at(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& cols, float t) const {
    const ChunkSpec& s = chunk.spec;
    // Rounds up so that a partial last block still counts: 10 rows in blocks of 4 give (10 + 3) /
    // 4 = 3 block rows.
    const int hb = (s.H + s.bh - 1) / s.bh;
    const int wb = (s.W + s.bw - 1) / s.bw;
    NDArray<float> coords(Shape{rows.size(), 3});
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The network is asked once per block, at the block's centre, in the order x, y, t. The
      // integer division comes before the cast, so all pixels of a block share one coordinate:
      // with W = 16 and bw = 4, columns 4 to 7 all map to (1 + 0.5) / 4 = 0.375. With 1x1 blocks
      // this is the pixel centre.
      coords(i, 0) = (static_cast<float>(cols[i] / s.bw) + 0.5f) / static_cast<float>(wb);
      coords(i, 1) = (static_cast<float>(rows[i] / s.bh) + 0.5f) / static_cast<float>(hb);
      coords(i, 2) = t;
    }
    const NDArray<float> raw = runtime_forward(chunk, weights, coords);
    NDArray<float> out(Shape{rows.size(), static_cast<std::size_t>(s.C)});
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // One network output row holds a whole block, ordered by row in block, column in block, then
      // band. With 4x4 blocks and 2 bands, pixel (5, 6) sits at (1 * 4 + 2) * 2 = 12, so its bands
      // are values 12 and 13.
      const std::size_t slot = static_cast<std::size_t>(((rows[i] % s.bh) * s.bw + cols[i] % s.bw) * s.C);
      for (int b = 0; b < s.C; ++b) out(i, b) = raw(i, slot + static_cast<std::size_t>(b));
    }
    // Scaling to physical units comes last, once the values are laid out with one column per band.
    return to_physical(chunk, std::move(out));
  }

  // (H, W, C) of a whole frame at time t.
  NDArray<float> frame(float t) const {
    // Pixels are listed row by row, with the column running fastest; the reshape to (H, W, C)
    // below relies on that order.
    std::vector<std::int64_t> rows, cols;
    for (int r = 0; r < chunk.spec.H; ++r)
      for (int c = 0; c < chunk.spec.W; ++c) rows.push_back(r), cols.push_back(c);
    return at(rows, cols, t)
        .reshaped({static_cast<std::size_t>(chunk.spec.H), static_cast<std::size_t>(chunk.spec.W),
                   static_cast<std::size_t>(chunk.spec.C)});
  }
};

// The shapes are compared first because the loop indexes both arrays by the same flat index. A
// failed ASSERT leaves only this helper, so the calling test carries on. A tolerance of 0 demands
// equal values.
void expect_near_all(const NDArray<float>& a, const NDArray<float>& b, float tol, const std::string& what) {
  ASSERT_EQ(a.shape(), b.shape()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], b[i], tol) << what << " at flat index " << i;
  }
}

// E is named by the caller and F is deduced. An exception of a type not derived from E passes
// through and fails the test in the framework.
template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // Reached only when f returned normally. The failure is recorded here, and the empty string just
  // lets the caller finish its own comparison.
  ADD_FAILURE() << "expected an exception";
  return {};
}

// Every query kind on one loaded reader: each must match the runtime's
// forward pass on the decoded stored weights, and so each other.
void check_all_queries(VESKReader& r, const Reference& ref) {
  // The fixed indices used below need a chunk of at least 4 frames, 6 rows, 8 columns and 2 bands.
  const ChunkSpec& s = ref.chunk.spec;
  const auto T = static_cast<std::size_t>(s.T);
  const auto C = static_cast<std::size_t>(s.C);
  const std::vector<float> tn(ref.chunk.t_norms.begin(), ref.chunk.t_norms.end());

  // Frames and windows.
  for (int t : {0, s.T - 1}) {
    const NDArray<float> want = ref.frame(tn[static_cast<std::size_t>(t)]);
    // Checks the first and the last frame, the two ends of the valid t_idx range.
    expect_near_all(r.reconstruct_single_frame(t), want, kTol, "frame " + std::to_string(t));
    // Offsets and sizes differ between the axes, so swapped rows and columns would show. Element
    // (0, 0) of the window is pixel (1, 2) of the frame.
    const NDArray<float> win = r.reconstruct_window({.t_idx = t, .row_off = 1, .col_off = 2, .height = 5, .width = 6});
    for (std::size_t i = 0; i < 5; ++i)
      for (std::size_t j = 0; j < 6; ++j)
        for (std::size_t b = 0; b < C; ++b) ASSERT_NEAR(win(i, j, b), want(i + 1, j + 2, b), kTol);
    // band_idx counts from 1, so 2 selects channel 1. Asking for a single band also drops the band
    // axis from the result.
    const NDArray<float> band2 = r.reconstruct_window({.t_idx = t, .height = s.H, .width = s.W, .band_idx = 2});
    ASSERT_EQ(band2.shape(), (Shape{static_cast<std::size_t>(s.H), static_cast<std::size_t>(s.W)}));
    // The reference frame keeps the bands of a pixel side by side, so channel 1 of pixel p is at p
    // * C + 1; with 2 bands, pixel 3 is at flat index 7.
    for (std::size_t p = 0; p < band2.size(); ++p) ASSERT_NEAR(band2[p], want[p * C + 1], kTol);
  }

  // A pixel series against every frame, and the point queries against it.
  const std::vector<std::int64_t> rows = {0, 4, s.H - 1, 4};
  const std::vector<std::int64_t> cols = {0, 3, s.W - 1, 3};
  const NDArray<float> series = r.reconstruct_point_series(rows, cols);
  ASSERT_EQ(series.shape(), (Shape{rows.size(), T, C}));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const NDArray<float> px = r.reconstruct_pixel_series(rows[i], cols[i]);
    ASSERT_EQ(px.shape(), (Shape{T, C}));
    for (std::size_t t = 0; t < T; ++t) {
      // The single-pixel series is tied to the runtime here, and the multi-point series is then
      // tied to it, so both are anchored to the same reference.
      const NDArray<float> want = ref.at({rows[i]}, {cols[i]}, tn[t]);
      for (std::size_t b = 0; b < C; ++b) {
        ASSERT_NEAR(px(t, b), want(0, b), kTol) << "pixel " << i << " frame " << t;
        ASSERT_NEAR(series(i, t, b), px(t, b), kTol);
      }
    }
  }
  // The same pixel twice gives the same series.
  for (std::size_t k = 0; k < T * C; ++k) ASSERT_EQ(series[1 * T * C + k], series[3 * T * C + k]);

  // Unsorted and with a repeat: the answers must come back in the order asked for, not sorted or
  // merged.
  const std::vector<std::int64_t> picks = {3, 1, 3};
  // 4 points at 3 times make 12 positions, which is not a multiple of 5, so the batch size does
  // not line up with the result's size.
  const NDArray<float> several = r.reconstruct_points_times(rows, cols, picks, {.chunk_size = 5});
  ASSERT_EQ(several.shape(), (Shape{rows.size(), picks.size(), C}));
  // picks[1] is frame 1, so this result must equal column 1 of the query above, whatever stands
  // around it in the list.
  const NDArray<float> one = r.reconstruct_points(rows, cols, {.t_idx = picks[1]});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < picks.size(); ++j) {
      for (std::size_t b = 0; b < C; ++b) {
        ASSERT_NEAR(several(i, j, b), series(i, static_cast<std::size_t>(picks[j]), b), kTol);
      }
    }
    for (std::size_t b = 0; b < C; ++b) ASSERT_NEAR(several(i, 1, b), one(i, b), kTol);
  }

  // A time between two observed frames: the network runs at that time.
  const float mid = 0.5f * (tn[1] + tn[2]);
  const NDArray<float> at_mid = r.reconstruct_points(rows, cols, {.t_norm = mid});
  // The reference evaluates the network at the midpoint itself. Blending frames 1 and 2 would not
  // in general give the same values.
  expect_near_all(at_mid, ref.at(rows, cols, mid), kTol, "points at t_norm");
  // A 1x1 window at point 1 of the list, so its flat index b lines up with at_mid(1, b).
  const NDArray<float> win_mid =
      r.reconstruct_window({.row_off = rows[1], .col_off = cols[1], .height = 1, .width = 1, .t_norm = mid});
  for (std::size_t b = 0; b < C; ++b) ASSERT_NEAR(win_mid[b], at_mid(1, b), kTol);

  // Batch sizes change nothing.
  expect_near_all(r.reconstruct_point_series(rows, cols, {.chunk_size = 3}), series, 0.0f, "chunk_size 3");
}

}  // namespace

TEST(ReaderReconstruction, QueriesAgreeWithEachOtherAndTheRuntime) {
  TempDir dir;
  // Each stored bit depth gets its own container, reader and reference. The file name carries the
  // bit depth, so the three containers do not overwrite one another in the shared directory.
  for (int bits : {16, 8, 32}) {
    const TrainedChunk& chunk = pixel_chunk();
    VESKReader r("native_cpu");
    // This test goes through a container file on disk; the other tests hand the reader chunk bytes
    // and metadata directly.
    r.load(write_one_chunk_container(dir / ("c" + std::to_string(bits) + ".vesk"), chunk, bits));
    SCOPED_TRACE("bits " + std::to_string(bits));
    check_all_queries(r, Reference(chunk, bits));
    EXPECT_EQ(r.device(), "cpu");
  }
}

TEST(ReaderReconstruction, BlockModelQueriesAgree) {
  const TrainedChunk& chunk = block_chunk();
  VESKReader r("native_cpu");
  r.load_chunk_bytes(chunk_blob(chunk, 16), legacy_meta(chunk));
  check_all_queries(r, Reference(chunk, 16));
  // A window in the partial last block row and column.
  const ChunkSpec& s = chunk.spec;
  // Frame 1 is not one of the two whole frames compared in check_all_queries, so this also covers
  // a frame inside the series.
  const NDArray<float> full = r.reconstruct_single_frame(1);
  // Covers the last row and the last three columns, and ends exactly on the image border: row_off
  // + height = H and col_off + width = W.
  const NDArray<float> corner =
      r.reconstruct_window({.t_idx = 1, .row_off = s.H - 1, .col_off = s.W - 3, .height = 1, .width = 3});
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t b = 0; b < 2; ++b)
      EXPECT_NEAR(corner(0, j, b), full(static_cast<std::size_t>(s.H - 1), static_cast<std::size_t>(s.W - 3) + j, b),
                  kTol);
}

TEST(ReaderReconstruction, WindowsReproduceTheSource) {
  for (const TrainedChunk* chunk : {&pixel_chunk(), &block_chunk()}) {
    const ChunkSpec& s = chunk->spec;
    VESKReader r("native_cpu");
    r.load_chunk_bytes(chunk_blob(*chunk, 16), legacy_meta(*chunk));
    double se = 0.0;
    double range = 0.0;
    // Takes the widest span among the bands as the scale for the error bound. With a span of 10,
    // the RMSE must stay below 0.3.
    for (const auto& dr : chunk->data_range) range = std::max(range, dr[1] - dr[0]);
    for (int t = 0; t < s.T; ++t) {
      const NDArray<float> frame = r.reconstruct_single_frame(t);
      // The source cube is stored frame after frame in the same layout as a reconstructed frame.
      // For 12 x 16 pixels and 2 bands a frame has 384 values, so frame 2 starts at 768.
      const float* src = chunk->source.data() + static_cast<std::size_t>(t) * frame.size();
      for (std::size_t i = 0; i < frame.size(); ++i) se += (frame[i] - src[i]) * (frame[i] - src[i]);
    }
    // The error is averaged over the whole cube, all frames and bands together, not frame by
    // frame. A NaN in any frame carries through to the RMSE and fails the comparison below.
    const double rmse = std::sqrt(se / static_cast<double>(chunk->source.size()));
    EXPECT_LT(rmse, 0.03 * range) << "block " << s.bh << "x" << s.bw;
  }
}

// ---------------------------------------------------------------------------
// The CUDA-network road through a substitute network
// ---------------------------------------------------------------------------

namespace {

// The chunk network computed by the CPU runtime decoder, with the CUDA
// network's interface; it records how it is driven.
struct CallLog {
  // Counters only grow and are shared by all networks of one backend, so a test clears them or
  // takes a snapshot before the queries it wants to measure.
  int evals = 0;
  std::vector<std::size_t> batches;
  std::vector<std::string> devices;
};

// Turns the keyword arguments meant for the CUDA network into the configuration the CPU decoder
// parses. Null entries are left out, and n_output_dims is renamed to n_bands.
Json config_from_kwargs(const Json& kwargs) {
  Json cfg = Json::object();
  cfg["type"] = "VESKNetwork";
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
    if (it.value().is_null()) continue;
    cfg[it.key() == "n_output_dims" ? std::string("n_bands") : it.key()] = it.value();
  }
  // Set after the loop, so it replaces any norm_mode that came in with the arguments.
  cfg["norm_mode"] = 3;
  return cfg;
}

// Because the arithmetic is done by the CPU decoder, the CUDA road can be compared with the
// runtime reference without a GPU.
class SubstituteNetwork : public ReaderNetwork {
 public:
  SubstituteNetwork(const Json& kwargs, std::shared_ptr<CallLog> log)
      : decoder_(json_dumps(config_from_kwargs(kwargs))), log_(std::move(log)) {}
  void eval() override { ++log_->evals; }
  void load_weights_from_flat_buffer(std::span<const float> buffer) override {
    // Wraps the flat buffer as a one-dimensional view without copying it here.
    decoder_.load_weights(ArrayView<const float>(buffer.data(), Shape{buffer.size()}));
  }
  NDArray<float> forward(ArrayView<const float> x) override {
    // The first dimension is the number of positions in the batch, which is what the chunk_size
    // checks look at.
    log_->batches.push_back(x.dim(0));
    return decoder_.forward(x);
  }

 private:
  native::NativeDecoder decoder_;
  std::shared_ptr<CallLog> log_;
};

// Installs the substitute for the lifetime of this object and puts the earlier backend back on
// destruction. It must be created before the readers that are to use it.
struct SubstituteBackend {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<const CudaNetworkBackend> saved;

  SubstituteBackend() {
    auto b = std::make_shared<CudaNetworkBackend>();
    b->tensor_library = true;
    b->load_bindings = [] {};
    b->cuda_available = [] { return true; };
    // Counts weights from the same translated configuration the network is built from, so the two
    // agree on the buffer length.
    b->weight_count = [](const Json& kwargs) {
      return native::NetworkLayout::from_json(json_dumps(config_from_kwargs(kwargs))).weight_count;
    };
    // A local copy of the shared pointer lets the factory own the log by itself. Capturing the
    // member would capture this object instead, and the factory would depend on its lifetime.
    auto l = log;
    b->make_network = [l](const Json& kwargs, const std::string& device) -> std::unique_ptr<ReaderNetwork> {
      l->devices.push_back(device);
      return std::make_unique<SubstituteNetwork>(kwargs, l);
    };
    saved = set_cuda_network_backend(b);
  }
  // Runs even when an ASSERT leaves the test early, so later tests do not see the substitute.
  ~SubstituteBackend() { set_cuda_network_backend(saved); }
};

}  // namespace

TEST(ReaderCudaRoad, SameAnswersInBatchesOfChunkSize) {
  SubstituteBackend backend;
  for (const TrainedChunk* chunk : {&pixel_chunk(), &block_chunk()}) {
    VESKReader r("tcnn_cuda");
    r.load_chunk_bytes(chunk_blob(*chunk, 16), legacy_meta(*chunk));
    ASSERT_NE(r.cuda_model(), nullptr);
    // On this road the reader exposes only the CUDA model: there is no native decoder and no float
    // weight array to hand out.
    EXPECT_EQ(r.native_model(), nullptr);
    EXPECT_FALSE(r.w_f32().has_value());
    check_all_queries(r, Reference(*chunk, 16));
    EXPECT_EQ(r.device(), "cuda");
  }
  // Two loads made exactly two networks, although many queries ran on each reader. The network is
  // therefore built once per load and reused.
  ASSERT_EQ(backend.log->devices, (std::vector<std::string>{"cuda", "cuda"}));

  // Batches of at most chunk_size positions; eval before every query.
  const TrainedChunk& chunk = pixel_chunk();
  VESKReader r("tcnn_cuda");
  r.load_chunk_bytes(chunk_blob(chunk, 16), legacy_meta(chunk));
  backend.log->batches.clear();
  // The count already includes the queries made above, so later checks use the difference.
  const int evals = backend.log->evals;
  const NDArray<float> small = r.reconstruct_window({.t_idx = 2, .height = 1, .width = 7, .chunk_size = 3});
  // 7 pixels in batches of 3 give 3, 3 and a remainder of 1.
  EXPECT_EQ(backend.log->batches, (std::vector<std::size_t>{3, 3, 1}));
  // The second window uses the default chunk size and must match exactly. It also counts as one
  // more query in the eval total below.
  expect_near_all(small, r.reconstruct_window({.t_idx = 2, .height = 1, .width = 7}), 0.0f, "window batches");
  // Cleared again because the comparison above ran a query of its own.
  backend.log->batches.clear();
  (void)r.reconstruct_pixel_series(1, 1, {.chunk_size = 4});
  // A pixel series has one position per frame: 6 frames in batches of 4 give 4 and 2.
  EXPECT_EQ(backend.log->batches, (std::vector<std::size_t>{4, 2}));
  // Three queries since the snapshot: the small window, its repeat at the default size, and the
  // pixel series.
  EXPECT_EQ(backend.log->evals, evals + 3);

  // The mode's own words for an unsupported normalisation.
  Json meta = legacy_meta(chunk);
  // On this road the load succeeds and the first query raises the error. The native road already
  // refuses the same metadata at load, as MetadataTheQueriesCannotUse shows.
  meta["norm_mode"] = 2;
  VESKReader other("tcnn_cuda");
  other.load_chunk_bytes(chunk_blob(chunk, 16), meta);
  EXPECT_EQ(message_of<NotImplementedError>([&] { other.reconstruct_single_frame(0); }),
            "mode='tcnn_cuda' currently supports norm_mode=3 only");
}

// ---------------------------------------------------------------------------
// Hostile arguments
// ---------------------------------------------------------------------------

TEST(ReaderReconstruction, HostileQueryArgumentsGiveClearErrors) {
  const TrainedChunk& chunk = pixel_chunk();  // 6 frames of 12 x 16 pixels, 2 bands
  VESKReader r("native_cpu");
  r.load_chunk_bytes(chunk_blob(chunk, 16), legacy_meta(chunk));
  const std::vector<std::int64_t> ok = {1, 2};
  // With 12 rows the valid indices are 0 to 11, so 12 is the first one past the end. The first
  // entry is valid, so the check has to look beyond it.
  const std::vector<std::int64_t> row_past = {1, 12};
  const std::vector<std::int64_t> col_neg = {-1, 2};
  const std::vector<std::int64_t> three = {1, 2, 3};
  const std::vector<std::int64_t> t_past = {0, 6};
  const std::vector<std::int64_t> t_neg = {-1};
  const float nan = std::numeric_limits<float>::quiet_NaN();

  // The calls capture the reader and the argument lists by reference, so they must run while this
  // test's locals are alive. kind selects the exception type and text is a required part of the
  // message.
  struct Case {
    const char* name;
    std::function<void()> call;
    enum Kind { kIndex, kValue } kind;
    const char* text;
  };
  // The exception type depends on the query. A bad t_idx, band or single pixel gives IndexError,
  // while windows, point lists and lists of time indices that leave the cube give ValueError. The
  // first window fails because 10 + 3 = 13 exceeds 12 rows.
  const std::vector<Case> cases = {
      {"window past the bottom", [&] { r.reconstruct_window({.t_idx = 0, .row_off = 10, .height = 3, .width = 1}); },
       Case::kValue, "window out of bounds (12x16)"},
      {"window at a negative column",
       [&] { r.reconstruct_window({.t_idx = 0, .col_off = -1, .height = 1, .width = 1}); }, Case::kValue,
       "window out of bounds (12x16)"},
      {"empty window (the defaults)", [&] { r.reconstruct_window(); }, Case::kValue, "window out of bounds (12x16)"},
      {"window without a time", [&] { r.reconstruct_window({.height = 1, .width = 1}); }, Case::kValue,
       "provide t_idx or t_norm"},
      {"window frame past the end", [&] { r.reconstruct_window({.t_idx = 6, .height = 1, .width = 1}); }, Case::kIndex,
       "t_idx 6 out of range"},
      {"window at a negative frame", [&] { r.reconstruct_window({.t_idx = -1, .height = 1, .width = 1}); },
       Case::kIndex, "t_idx -1 out of range"},
      {"window at a NaN time", [&] { r.reconstruct_window({.height = 1, .width = 1, .t_norm = nan}); }, Case::kValue,
       "t_norm must be a finite number"},
      {"negative band", [&] { r.reconstruct_single_frame(0, {.band_idx = -2}); }, Case::kIndex, "band_idx -2"},
      {"band zero", [&] { r.reconstruct_single_frame(0, {.band_idx = 0}); }, Case::kIndex, "band_idx 0"},
      {"band past the last", [&] { r.reconstruct_single_frame(0, {.band_idx = 3}); }, Case::kIndex, "band_idx 3"},
      {"zero chunk size (window)", [&] { r.reconstruct_single_frame(0, {.chunk_size = 0}); }, Case::kValue,
       "chunk_size must be a positive"},
      {"frame past the end", [&] { r.reconstruct_single_frame(6); }, Case::kIndex, "t_idx 6 out of range"},
      {"pixel row past the bottom", [&] { r.reconstruct_pixel_series(12, 0); }, Case::kIndex, "out of bounds (12x16)"},
      {"pixel at a negative column", [&] { r.reconstruct_pixel_series(0, -1); }, Case::kIndex, "out of bounds (12x16)"},
      {"zero chunk size (series)", [&] { r.reconstruct_pixel_series(0, 0, {.chunk_size = 0}); }, Case::kValue,
       "chunk_size must be a positive"},
      {"point row past the bottom", [&] { r.reconstruct_points(row_past, ok, {.t_idx = 0}); }, Case::kValue,
       "point coordinates out of bounds (12x16)"},
      {"point at a negative column", [&] { r.reconstruct_point_series(ok, col_neg); }, Case::kValue,
       "point coordinates out of bounds (12x16)"},
      {"unpaired points", [&] { r.reconstruct_points(three, ok, {.t_idx = 0}); }, Case::kValue,
       "rows and cols must have the same shape"},
      {"points without a time", [&] { r.reconstruct_points(ok, ok); }, Case::kValue, "provide t_idx or t_norm"},
      {"points at a negative frame", [&] { r.reconstruct_points(ok, ok, {.t_idx = -1}); }, Case::kIndex,
       "t_idx -1 out of range"},
      {"points with zero chunk size", [&] { r.reconstruct_points(ok, ok, {.t_idx = 0, .chunk_size = 0}); },
       Case::kValue, "chunk_size must be a positive"},
      {"time index past the end", [&] { r.reconstruct_points_times(ok, ok, t_past); }, Case::kValue,
       "time indices out of bounds (0..5)"},
      {"negative time index", [&] { r.reconstruct_points_times(ok, ok, t_neg); }, Case::kValue,
       "time indices out of bounds (0..5)"},
      {"no time indices", [&] { r.reconstruct_points_times(ok, ok, {}); }, Case::kValue,
       "t_indices must be a non-empty one-dimensional sequence"},
      {"point series with negative chunk size", [&] { r.reconstruct_point_series(ok, ok, {.chunk_size = -4}); },
       Case::kValue, "chunk_size must be a positive"},
  };
  for (const Case& c : cases) {
    // Names the case in the failure output, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    if (c.kind == Case::kIndex) {
      EXPECT_THAT(message_of<IndexError>(c.call), HasSubstr(c.text));
    } else {
      EXPECT_THAT(message_of<ValueError>(c.call), HasSubstr(c.text));
    }
  }
  // The reader still answers afterwards.
  EXPECT_EQ(r.reconstruct_single_frame(0).shape(), (Shape{12, 16, 2}));
  // Points may come in any order; an empty set evaluates nothing.
  EXPECT_EQ(r.reconstruct_points({}, {}, {.t_idx = 0}).shape(), (Shape{0, 2}));
  // With no points the first axis is 0, but the 6 frames and 2 bands keep their axes, so callers
  // can rely on the rank.
  EXPECT_EQ(r.reconstruct_point_series({}, {}).shape(), (Shape{0, 6, 2}));
}

TEST(ReaderReconstruction, MetadataTheQueriesCannotUse) {
  const TrainedChunk& chunk = pixel_chunk();
  // A chunk read with another normalisation mode cannot be decoded natively.
  Json meta = legacy_meta(chunk);
  meta["norm_mode"] = 2;
  VESKReader r("native_cpu");
  EXPECT_THROW(r.load_chunk_bytes(chunk_blob(chunk), meta), NativeCapabilityError);
  // The refused load leaves this new reader without a model, and the same reader is loaded again
  // below.
  EXPECT_FALSE(r.has_model());

  // Accepted 3.0; shape and t_norms that do not describe the chunk.
  meta = legacy_meta(chunk);
  // A floating-point 3.0 in the metadata is taken as mode 3 and not refused for its number type.
  meta["norm_mode"] = 3.0;
  r.load_chunk_bytes(chunk_blob(chunk), meta);
  EXPECT_EQ(r.reconstruct_pixel_series(0, 0).shape(), (Shape{6, 2}));

  meta = legacy_meta(chunk);
  // Three entries, with no band count. The load does not object; the error appears at the first
  // query.
  meta["shape"] = Json::array({6, 12, 16});
  r.load_chunk_bytes(chunk_blob(chunk), meta);
  EXPECT_THROW(r.reconstruct_single_frame(0), ValueError);

  meta = legacy_meta(chunk);
  // Three times for a chunk of six frames. The load passes again, and the result depends on what
  // the query needs.
  meta["t_norms"] = Json::array({0.0, 0.5, 1.0});
  r.load_chunk_bytes(chunk_blob(chunk), meta);
  // A pixel series needs a time for every frame, so it fails and reports how many times it found.
  EXPECT_THAT(message_of<ValueError>([&] { r.reconstruct_pixel_series(0, 0); }), HasSubstr("t_norms holds 3 times"));
  // Frame 4 lies within the chunk's six frames but has no entry among the three times, so it
  // counts as out of range.
  EXPECT_THROW(r.reconstruct_single_frame(4), IndexError);
  // Frame 2 still has a time, the last of the three, so a single frame is answered in full.
  EXPECT_EQ(r.reconstruct_single_frame(2).shape(), (Shape{12, 16, 2}));
}
