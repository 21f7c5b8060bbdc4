// The CUDA back end's host side: construction, preparation, block layout and
// spill file, the training rules, the super-batch builders and the producer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/zarr_store.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"

namespace vesk::gpu {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The tests drive the compressor on the CPU by way of these replaceable probes, which a
// BackendHooksGuard installs before a compressor is constructed, because the constructor consults
// them. Data then comes either from set_cube, which fills the volume and its metadata directly, or
// from a FakeStream handed over by zarr_source_opener. Preparation turns a cube into value, mask
// and coordinate tables, while a stream stays attached and is read later into a pool kept on the
// compressor. The samplers draw super-batches from that shared state, and the producer wraps a
// sampler and passes on its batches or its failure. Console output is captured around these calls,
// since several expectations are on the printed lines.
BackendHooks cpu_hooks() {
  BackendHooks h;
  h.has_tcnn = [] { return true; };
  h.cuda_available = [] { return false; };
  h.device = "cpu";
  return h;
}

// Turns a throw into a comparable string, so that a test can go on to end its output capture and
// restore its environment. An empty result means that nothing was thrown; an exception not derived
// from std::exception passes through.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A cube of T frames, H x W pixels, C bands with values 10 * band + frame + x / W,
// no data at pixel (0, 0) of every frame.
void set_cube(VESKCompressor& c, int t, int h, int w, int bands) {
  NDArray<float> v({std::size_t(t), std::size_t(h), std::size_t(w), std::size_t(bands)}, 0.0f);
  NDArray<bool> nd({std::size_t(t), std::size_t(h), std::size_t(w)}, false);
  for (int f = 0; f < t; ++f)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        for (int b = 0; b < bands; ++b) v(f, y, x, b) = 10.0f * b + f + float(x) / float(w);
        // Only the mask marks the pixel; the cube still holds an ordinary value there. Column 0 of
        // the other rows carries the same value, so with two or more rows masking it does not move
        // a band's minimum.
        if (x == 0 && y == 0) nd(f, y, x) = true;
      }
  c.volume = Volume(std::move(v));
  c.nodata_mask_vol = std::move(nd);
  // A north-up transform: x starts at 10 and grows by 1 per column, y starts at 50 and falls by 1
  // per row. The first cell centre is therefore (10.5, 49.5), which the planar coordinate test
  // relies on.
  c.trans_matrix = std::vector<double>{1.0, 0.0, 10.0, 0.0, -1.0, 50.0};
  Json ts = Json::array(), tn = Json::array();
  for (int f = 0; f < t; ++f) {
    // The fixed zero before the day gives valid dates for up to nine frames.
    ts.push_back("2020-01-0" + std::to_string(f + 1) + " 00:00:00");
    // A single frame gets 0 instead of dividing by zero; three frames give 0, 0.5 and 1.
    tn.push_back(t == 1 ? 0.0 : double(f) / (t - 1));
  }
  c.meta_info = Json{{"timestamps", ts}, {"t_norms", tn}, {"height", h}, {"width", w}, {"n_bands", bands}};
}

// A stream whose frame f is filled with the constant f / t, so with three frames the values are 0,
// 1/3 and 2/3. These lie in [0, 1) and are handed out as normalised values, although the declared
// valid range is [0, 5].
class FakeStream final : public ZarrSource {
 public:
  FakeStream(int t, int h, int w) : t_(t), h_(h), w_(w) {}
  std::int64_t n_timesteps() const override { return t_; }
  std::int64_t height() const override { return h_; }
  std::int64_t width() const override { return w_; }
  std::int64_t n_bands() const override { return 1; }
  std::optional<std::pair<double, double>> valid_range() const override { return std::make_pair(0.0, 5.0); }
  Volume read_timesteps(std::span<const std::int64_t> idx) override {
    // The hook runs before the new frames are allocated, so a test can see what the compressor
    // still holds at the moment a read begins.
    if (on_read) on_read();
    NDArray<float> out({idx.size(), std::size_t(h_), std::size_t(w_), 1}, 0.0f);
    for (std::size_t i = 0; i < idx.size(); ++i) {
      // A set, so repeated reads of a frame leave one entry: it tells which frames were reached,
      // not how often.
      read_frames.insert(idx[i]);
      for (int k = 0; k < h_ * w_; ++k) out[i * h_ * w_ + k] = float(idx[i]) / float(t_);
    }
    return Volume(std::move(out));
  }
  Json build_meta_info() const override {
    Json ts = Json::array(), tn = Json::array();
    for (int f = 0; f < t_; ++f) {
      ts.push_back("t" + std::to_string(f));
      // Divided by the frame count, not by the count less one as in set_cube, so the last time
      // stays below 1 and equals the value stored in that frame.
      tn.push_back(double(f) / t_);
    }
    return Json{{"timestamps", ts}, {"t_norms", tn}, {"trans_matrix", {1.0, 0.0, 0.0, 0.0, -1.0, 0.0}},
                {"width", w_},      {"height", h_},  {"n_bands", 1}};
  }
  double scale_factor() const override { return 1.0; }
  std::pair<DateTime, DateTime> time_range() const override {
    return {DateTime(2020, 1, 1), DateTime(2020, 1, 1) + std::chrono::days(t_)};
  }

  std::set<std::int64_t> read_frames;
  std::function<void()> on_read;

 private:
  int t_, h_, w_;
};

// `c` prepared for streamed training from `src`, values mapped from [0, 5].
void prepare_from_stream(VESKCompressor& c, const std::shared_ptr<FakeStream>& src) {
  // The opener returns the caller's own object, so a test can set on_read and inspect read_frames
  // on the very source the compressor reads. The load must come before preparation, which works on
  // the attached source.
  c.zarr_source_opener = [src](const ZarrSourceOptions&) { return src; };
  c.load_dataset_zarr_streaming("s.zarr", {.valid_range = std::make_pair(0.0, 5.0)});
  c.prepare_training_data_optimized();
}

// ---------------------------------------------------------------------------

TEST(GpuConstruction, ModeAndProbesInOrder) {
  struct Case {
    bool tcnn;
    bool cuda;
    std::optional<std::string> device;
    std::string mode;
    std::string expect;  // "" = constructs
  };
  const std::string import_msg =
      "train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as 'tinycudann'. Build/install "
      "tiny-cuda-nn for your CUDA/PyTorch environment first.";
  // The first row would fail both probes as well, yet gets the mode message: the mode is judged
  // first. Letter case is ignored and an empty mode is accepted, but a leading space is not
  // trimmed. The last row shows that naming the device "cpu" lets construction succeed with no
  // CUDA available.
  const std::vector<Case> cases = {
      {false, false, std::nullopt, "native_wgpu", "tcnn compressor only supports train_mode='tcnn_cuda'"},
      {true, true, std::nullopt, " tcnn_cuda", "tcnn compressor only supports train_mode='tcnn_cuda'"},
      {false, true, std::nullopt, "TCNN", import_msg},
      {true, false, std::nullopt, "tcnn_cuda", "train_mode='tcnn_cuda' requires torch.cuda.is_available()."},
      {true, true, std::nullopt, "Tcnn_Cuda", ""},
      {true, false, "cpu", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    BackendHooks h;
    h.has_tcnn = [&] { return c.tcnn; };
    h.cuda_available = [&] { return c.cuda; };
    h.device = c.device;
    BackendHooksGuard guard(h);
    CaptureStdout();
    // The exception is caught inside message_of, so the capture below is ended for refused modes
    // too.
    const std::string msg = message_of([&] { VESKCompressor comp({.train_mode = c.mode}); });
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(msg, c.expect);
    if (!c.expect.empty()) {
      // A refused construction must print nothing. The accepted modes are left out here because a
      // successful construction prints its precision and mode lines.
      EXPECT_EQ(out, "");
    }
  }
}

TEST(GpuConstruction, PrecisionFollowsTheDevice) {
  struct Case {
    std::string device, dtype, expect_dtype;
    bool amp;
    std::string lines;
  };
  // "auto" resolves to float32 on the CPU and to float16 with mixed precision on CUDA. An explicit
  // float16 on the CPU is lowered to float32 with a line saying so, not refused.
  const std::vector<Case> cases = {
      {"cpu", "auto", "float32", false, "Using Float32 (High Precision) Mode.\nTraining mode: tcnn_cuda\n"},
      {"cpu", "float16", "float32", false,
       "CPU training requested with float16; using float32 for compatibility.\nUsing Float32 (High Precision) "
       "Mode.\nTraining mode: tcnn_cuda\n"},
      {"cuda", "auto", "float16", true, "Using Float16 (Mixed Precision) Mode.\nTraining mode: tcnn_cuda\n"},
      {"cuda", "float32", "float32", false, "Using Float32 (High Precision) Mode.\nTraining mode: tcnn_cuda\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + "/" + c.dtype);
    BackendHooks h = cpu_hooks();
    // The probe answers yes for both devices, so the differences between the cases come from the
    // device name and the requested type alone.
    h.cuda_available = [] { return true; };
    h.device = c.device;
    BackendHooksGuard guard(h);
    CaptureStdout();
    VESKCompressor comp({.train_dtype = c.dtype});
    EXPECT_EQ(GetCapturedStdout(), c.lines);
    EXPECT_EQ(comp.train_dtype_str, c.expect_dtype);
    EXPECT_EQ(comp.use_amp, c.amp);
    EXPECT_EQ(comp.bytes_per_pixel, c.expect_dtype == "float16" ? 2 : 4);
    // The loader keeps its own element type, which has to agree with the compressor's after the
    // type was resolved.
    EXPECT_EQ(comp.loader.dtype_np(), comp.dtype_np);
    EXPECT_EQ(comp.device, c.device);
  }
  BackendHooksGuard guard(cpu_hooks());
  // Unlike the training mode, the type names are matched with their case: "FLOAT32" is refused.
  for (const std::string bad : {"FLOAT32", "fp32", "bfloat16"}) {
    EXPECT_THROW(VESKCompressor({.train_dtype = bad}), ValueError) << bad;
  }
}

// ---------------------------------------------------------------------------

TEST(GpuPreparation, InMemoryNormalisesAndMasks) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  set_cube(c, 2, 3, 4, 2);
  c.prepare_training_data_optimized();
  const std::string out = GetCapturedStdout();
  ASSERT_TRUE(c.cpu_values && c.cpu_mask);
  // 2 frames x 3 rows x 4 columns. Pixels without data keep their row, so a row index still gives
  // frame and pixel: index = frame * 12 + y * 4 + x.
  EXPECT_EQ(c.cpu_values->rows(), 24);
  EXPECT_EQ(c.cpu_values->cols(), 2);
  EXPECT_FALSE((*c.cpu_mask)[0]);
  EXPECT_TRUE((*c.cpu_mask)[1]);
  // Band 1 runs from 10.0 (frame 0, x = 0) to 11.75; pixel (0, 0) has no data.
  EXPECT_NE(out.find("    Band 1: Range [10.0000, 11.7500]"), std::string::npos) << out;
  EXPECT_EQ(c.cpu_values->get(0, 1), 0.0f);
  // Divided by the span itself, as the readers multiply by it.
  EXPECT_EQ(c.cpu_values->get(1, 1), 0.25f / 1.75f);
  // Row 23 is frame 1, y = 2, x = 3, the band's maximum: (11.75 - 10) / 1.75 = 1.
  EXPECT_EQ(c.cpu_values->get(23, 1), 1.0f);
  EXPECT_EQ(c.meta_info["data_range"][1][0].get<double>(), 10.0);
  // Preparation releases the cube once the table is built, so a compressor needs a new load before
  // it can be prepared again.
  EXPECT_FALSE(c.volume.has_value());
  // The cube was consumed: a second call names it.
  EXPECT_NE(message_of([&] { c.prepare_training_data_optimized(); }).find("volume"), std::string::npos);
  // Pixel coordinates of the cell centres.
  EXPECT_FLOAT_EQ((*c.xyz_cache)(0, 0), 0.125f);
  // Entry 4 is the first pixel of the second row: (1 + 0.5) / 3 = 0.5. Entry 0 above is (0 + 0.5)
  // / 4 = 0.125 in x.
  EXPECT_FLOAT_EQ((*c.xyz_cache)(4, 1), 0.5f);
  EXPECT_THROW(c.prepare_training_data_optimized({.norm_mode = 7}), ValueError);
}

TEST(GpuPreparation, PlanarCoordinatesExample) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  set_cube(c, 1, 2, 3, 1);
  c.prepare_training_data_optimized({.norm_mode = 2});
  GetCapturedStdout();
  const Json& p = c.meta_info["local_planar_params"];
  EXPECT_DOUBLE_EQ(p["lon_min"].get<double>(), 10.5);
  // The cell centres run from 10.5 to 12.5, a span of 2, and 1e-6 is added to it. The last centre
  // thus maps to just below 1, and a grid of one column would not divide by zero.
  EXPECT_NEAR(p["lon_span"].get<double>(), 2.000001, 1e-12);
  EXPECT_DOUBLE_EQ(p["lat_min"].get<double>(), 48.5);
  const auto& x = *c.xyz_cache;
  EXPECT_NEAR(x(0, 0), 0.0, 1e-6);
  // The middle column is (11.5 - 10.5) / 2.000001, a little under one half.
  EXPECT_NEAR(x(1, 0), 0.4999998, 1e-6);
  // Latitude falls with the row, so the first row at 49.5 gets the high end, 1 / 1.000001, and the
  // second row at 48.5 gets 0.
  EXPECT_NEAR(x(0, 1), 0.999999, 1e-6);
  EXPECT_NEAR(x(3, 1), 0.0, 1e-6);
}

TEST(GpuPreparation, StreamingRefusesBlocksAndLogAndNeedsARange) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  c.zarr_source_opener = [](const ZarrSourceOptions&) { return std::make_shared<FakeStream>(3, 2, 2); };
  c.load_dataset_zarr_streaming("store.zarr", {.valid_range = std::make_pair(0.0, 5.0)});
  // Both refusals come before the successful call on the same compressor: a refused preparation
  // must leave the stream attached and usable.
  EXPECT_THROW(c.prepare_training_data_optimized({.block_size = {2, 2}}), NotImplementedError);
  EXPECT_THROW(c.prepare_training_data_optimized({.use_log = true}), NotImplementedError);
  c.prepare_training_data_optimized();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("  Streaming source: 3 timesteps, 2 x 2 grid, 1 channel(s)"), std::string::npos);
  EXPECT_NE(out.find("    Band 0: Range [0.0000, 5.0000] (from input_valid_range)"), std::string::npos);
  // A stream is not gathered into a value table; its frames are read when a sampler asks for them.
  EXPECT_FALSE(c.cpu_values.has_value());
}

TEST(GpuPreparation, FolderLoadDetachesAStream) {
  BackendHooksGuard guard(cpu_hooks());
  test::TempDir dir;
  for (int d = 1; d <= 2; ++d) {
    test::write_geotiff(dir / ("x_D2024010" + std::to_string(d) + "_a.tif"), {.width = 3, .height = 2},
                        [&](int, int r, int col) { return 100.0 * d + r + col; });
  }
  CaptureStdout();
  VESKCompressor c;
  c.zarr_source_opener = [](const ZarrSourceOptions&) { return std::make_shared<FakeStream>(3, 2, 2); };
  c.load_dataset_zarr_streaming("store.zarr");
  ASSERT_TRUE(c.streaming_source);
  // The mode is checked before anything is replaced, so a bad one leaves the stream attached, as
  // the expectation after the loop requires. The match is on the exact spelling: "STANDARD" is
  // refused.
  for (const std::string mode : {"Kelvra", "", "STANDARD"}) {
    EXPECT_THROW(c.load_dataset_folder(dir.path(), {.mode = mode}), ValueError) << mode;
  }
  EXPECT_TRUE(c.streaming_source);
  c.load_dataset_folder(dir.path());
  // If the stream stayed attached, the preparation below would take the streaming path and leave
  // cpu_values empty.
  EXPECT_FALSE(c.streaming_source);
  c.prepare_training_data_optimized();
  GetCapturedStdout();
  ASSERT_TRUE(c.cpu_values.has_value());
  // Two files of 2 x 3 pixels, one row per pixel and frame.
  EXPECT_EQ(c.cpu_values->rows(), 12);
}

TEST(GpuPreparation, ZarrInMemoryNeedsAValidRange) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  // Counts the openings, to show that the missing range is reported before the store is touched.
  int opened = 0;
  c.zarr_source_opener = [&](const ZarrSourceOptions&) {
    ++opened;
    return std::make_shared<FakeStream>(2, 2, 3);
  };
  EXPECT_EQ(message_of([&] { c.load_dataset_zarr("s.zarr"); }),
            "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation "
            "endpoints).");
  EXPECT_EQ(opened, 0);
  c.load_dataset_zarr("s.zarr", {.valid_range = std::make_pair(0.0, 5.0)});
  c.prepare_training_data_optimized();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("  Loading full volume into RAM: (2, 2, 3, 1) float32 ~0.0 GB"), std::string::npos) << out;
  EXPECT_NE(out.find("[Optimized] Step 1+2 skipped (pre-normalised zarr volume)."), std::string::npos);
  // 2 frames of 2 x 3 pixels. The values were normalised while loading, which is why the
  // preparation skips its first two steps.
  EXPECT_EQ(c.cpu_values->rows(), 12);
  EXPECT_THROW(c.prepare_training_data_optimized({.use_log = true}), NotImplementedError);
}

TEST(GpuPreparation, ZarrInMemoryLoadDetachesAStreamAndItsPool) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  c.zarr_source_opener = [](const ZarrSourceOptions&) { return std::make_shared<FakeStream>(3, 2, 2); };
  c.load_dataset_zarr_streaming("a.zarr", {.valid_range = std::make_pair(0.0, 5.0)});
  c.prepare_training_data_optimized();
  auto s = make_streaming_sampler(c, *c.time_lut, 5);
  // The first draw fills the pool. It is stored on the compressor and not in the sampler, so it
  // would outlive the sampler's reset below unless a load clears it.
  ASSERT_TRUE(s->next(4).has_value());
  ASSERT_TRUE(c.streaming_pool_data.has_value());
  s.reset();

  // A failed open keeps the stream; a second stream starts a pool of its own.
  c.zarr_source_opener = [](const ZarrSourceOptions&) -> std::shared_ptr<ZarrSource> {
    throw KeyError("Variable 'x' not in Zarr store; available: ['t2m']");
  };
  // The opener throws before a new source exists, so the attached stream and its pool must both be
  // left as they were.
  EXPECT_THROW(c.load_dataset_zarr_streaming("b.zarr"), KeyError);
  EXPECT_TRUE(c.streaming_source);
  EXPECT_TRUE(c.streaming_pool_data.has_value());
  c.zarr_source_opener = [](const ZarrSourceOptions&) { return std::make_shared<FakeStream>(2, 2, 3); };
  c.load_dataset_zarr_streaming("b.zarr", {.valid_range = std::make_pair(0.0, 5.0)});
  // The old pool has frames of 2 x 2 pixels and the new stream 2 x 3. Kept, it would pair values
  // of one store with the coordinates of another, so the pool and its frame indices go together
  // with the old stream.
  EXPECT_FALSE(c.streaming_pool_data.has_value());
  EXPECT_TRUE(c.streaming_pool_time_indices.empty());

  c.load_dataset_zarr("b.zarr", {.valid_range = std::make_pair(0.0, 5.0)});
  EXPECT_FALSE(c.streaming_source);
  c.prepare_training_data_optimized();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[Optimized] Step 1+2 skipped (pre-normalised zarr volume)."), std::string::npos);
  ASSERT_TRUE(c.cpu_values.has_value());
  EXPECT_EQ(c.cpu_values->rows(), 12);
}

TEST(GpuPreparation, DefaultOpenerReadsALocalZarrStore) {
  BackendHooksGuard guard(cpu_hooks());
  test::TempDir dir;
  test::ZarrStoreSpec spec;
  spec.frames = 6;
  spec.height = 3;
  spec.width = 4;
  test::write_zarr_store(dir / "s.zarr", spec);
  for (const VolumeDType dtype : {VolumeDType::float32, VolumeDType::float16}) {
    SCOPED_TRACE(dtype == VolumeDType::float16 ? "float16" : "float32");
    CaptureStdout();
    VESKCompressor c({.global_start_date = DateTime(2020, 1, 1, 2)});
    // Set by hand after construction, because the constructor turns a float16 request on the CPU
    // into float32.
    c.dtype_np = dtype;  // float16 is the "cuda" device's element type
    c.load_dataset_zarr_streaming((dir / "s.zarr").string(), {.valid_range = std::make_pair(250.0, 400.0)});
    const std::string out = GetCapturedStdout();
    // The start date of 02:00 cuts the first two of the six stored frames, so index 0 of the
    // source is stored frame 2.
    EXPECT_NE(out.find("  Streaming source: 4 timesteps, 3 x 4 grid, 1 channel(s)"), std::string::npos) << out;
    ASSERT_TRUE(c.streaming_source);
    EXPECT_EQ(c.meta_info["timestamps"][0], "2020-01-01 02:00:00");
    EXPECT_EQ(c.meta_info["source_zarr_path"], (dir / "s.zarr").string());
    // Asked for out of order, so the result must follow the order of the request and not that of
    // the store.
    const std::vector<std::int64_t> idx{3, 0};
    const Volume frames = c.streaming_source->read_timesteps(idx);
    EXPECT_EQ(volume_shape(frames), (Shape{2, 3, 4, 1}));
    // The first alternative of the Volume variant is the float16 array.
    EXPECT_EQ(frames.index() == 0 ? VolumeDType::float16 : VolumeDType::float32, dtype);
    // Stored value v is 0.1 v + 250 K, normalised by (250, 400).
    const double raw = test::default_zarr_value(spec, 2 + 3, 0, 1);
    // Element 1 is the first requested frame, row 0, column 1. The request's first index is 3,
    // which is stored frame 2 + 3 = 5.
    const float got = std::visit([](const auto& a) { return float(a[1]); }, frames);
    // The offset of 250 cancels against the lower end of the range, leaving 0.1 * raw / 150: a raw
    // value of 300 would give 0.2. The tolerance is wider for float16 because of its coarser
    // steps.
    EXPECT_NEAR(got, 0.1 * raw / 150.0, dtype == VolumeDType::float16 ? 1e-3 : 1e-5);
  }
  CaptureStdout();
  VESKCompressor c;
  EXPECT_THROW(c.load_dataset_zarr_streaming((dir / "missing.zarr").string()), std::exception);
  // A variable the store does not have is a KeyError, and neither failed load may leave a source
  // attached.
  EXPECT_THROW(
      c.load_dataset_zarr((dir / "s.zarr").string(), {.variable = "u10", .valid_range = std::make_pair(0.0, 1.0)}),
      KeyError);
  GetCapturedStdout();
  EXPECT_FALSE(c.streaming_source);
}

// A load without global dates places the store's frames between its first
// and last time: the compressor takes that range, so that the container
// records it, as the native compressor does. A bound the caller gave stays;
// one a load filled in gives way to the next load's.
TEST(GpuLoading, ZarrLoadsRecordTheRangeTheirFramesArePlacedOn) {
  BackendHooksGuard guard(cpu_hooks());
  test::TempDir dir;
  test::ZarrStoreSpec spec;
  spec.frames = 8;
  spec.height = 3;
  spec.width = 4;
  // Daily steps: eight frames run from 1 to 8 March 2021, which gives the end date expected below.
  // The second store has the same layout and starts in June 2022.
  spec.time_units = "days since 2021-03-01 00:00:00";
  test::write_zarr_store(dir / "a.zarr", spec);
  spec.time_units = "days since 2022-06-01 00:00:00";
  test::write_zarr_store(dir / "b.zarr", spec);
  const std::pair<double, double> range{250.0, 400.0};
  struct Case {
    const char* name;
    bool streaming;
    std::optional<DateTime> start;
    DateTime want_start;
  };
  const Case cases[] = {
      {"in_memory", false, std::nullopt, DateTime(2021, 3, 1)},
      {"streaming", true, std::nullopt, DateTime(2021, 3, 1)},
      {"in_memory_start_given", false, DateTime(2021, 3, 3), DateTime(2021, 3, 3)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CaptureStdout();
    VESKCompressor c({.global_start_date = k.start});
    const auto load = [&](const char* store) {
      if (k.streaming) {
        c.load_dataset_zarr_streaming((dir / store).string(), {.valid_range = range});
      } else {
        c.load_dataset_zarr((dir / store).string(), {.valid_range = range});
      }
    };
    load("a.zarr");
    // The caller's attributes stay the caller's.
    EXPECT_EQ(c.global_start_date, k.start);
    // The range taken from the store is recorded apart from the caller's attributes. Written into
    // them, it would look like a bound the caller gave and would cut the next load.
    EXPECT_FALSE(c.global_end_date.has_value());
    const Meta outer = c.build_outer_meta({8, 3, 4, 1});
    ASSERT_TRUE(outer.time.has_value());
    EXPECT_EQ(outer.time->global_start, k.want_start.isoformat() + "Z");
    EXPECT_EQ(outer.time->global_end, "2021-03-08T00:00:00Z");
    // Only where no bound was given: a start date from the caller stays in force for later loads.
    if (!k.start) {
      // The range a load filled in neither slices nor places the next store.
      load("b.zarr");
      const Meta next = c.build_outer_meta({8, 3, 4, 1});
      EXPECT_EQ(next.time->global_start, "2022-06-01T00:00:00Z");
      EXPECT_EQ(next.time->global_end, "2022-06-08T00:00:00Z");
      // All eight June frames must survive. Sliced by the March range of the first store, none of
      // them would.
      EXPECT_EQ(c.meta_info["timestamps"].size(), 8u);
    }
    GetCapturedStdout();
  }
}

// ---------------------------------------------------------------------------
// Block layout and spill file

TEST(GpuBlockReshape, PaddingAndNoDataAreNoData) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  set_cube(c, 1, 5, 7, 2);
  c.prepare_training_data_optimized({.block_size = {2, 2}});
  const std::string out = GetCapturedStdout();
  // 5 x 7 pixels are padded to 6 x 8 and cut into 3 x 4 blocks. A block becomes one row holding 2
  // x 2 pixels of 2 bands, 8 values.
  EXPECT_NE(out.find("[block reshape] block=[2, 2]: (1, 5, 7, 2) -> (1, 3, 4, 8)  (pad: +1 rows, +1 cols)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("=> RAM output buffer"), std::string::npos);
  // A block counts as valid as long as it holds some real pixel. The corner block has only pixel
  // (4, 6) and still counts, which gives 12 of 12.
  EXPECT_NE(out.find("[block reshape] cpu_values (12, 8), cpu_mask (12,), valid blocks 12/12"), std::string::npos);
  // After the reshape, height and width describe the grid of blocks; the padded pixel size is kept
  // separately in padded_shape.
  EXPECT_EQ(c.meta_info["height"], 3);
  EXPECT_EQ(c.meta_info["width"], 4);
  EXPECT_EQ(c.meta_info["padded_shape"], Json::array({1, 6, 8, 2}));
  const auto& v = *c.cpu_values;
  // Block (0, 0): pixel (0, 0) is no data, pixel (0, 1) holds its bands.
  EXPECT_TRUE(std::isnan(v.get(0, 0)) && std::isnan(v.get(0, 1)));
  // Column = (in-block row * 2 + in-block column) * 2 + band, so column 2 is band 0 of pixel (0,
  // 1).
  EXPECT_FALSE(std::isnan(v.get(0, 2)));
  // Last block column: in-block column 1 is padding; last block row: in-block row 1.
  for (int b = 0; b < 2; ++b) {
    // Row 3 is block (0, 3), covering pixel columns 6 and 7. Column 7 was added by the padding and
    // sits at offsets 2 and 3.
    EXPECT_TRUE(std::isnan(v.get(3, (0 * 2 + 1) * 2 + b)));
    // Row 8 is block (2, 0), covering pixel rows 4 and 5. Row 5 is padding, at offsets 4 and 5,
    // while offset 0 checked below is the real pixel (4, 0).
    EXPECT_TRUE(std::isnan(v.get(8, (1 * 2 + 0) * 2 + b)));
  }
  EXPECT_FALSE(std::isnan(v.get(8, 0)));
  EXPECT_EQ(c.xyz_cache->dim(0), 12u);
}

TEST(GpuBlockReshape, SpillsToAPrivateFileRemovedWithTheCompressor) {
  test::TempDir tmp;
  BackendHooks h = cpu_hooks();
  h.available_memory = [] { return std::optional<std::uint64_t>(1024); };  // 1 KiB: nothing fits
  h.temp_directory = [&] { return tmp.path(); };
  BackendHooksGuard guard(h);
  ::unsetenv("VESKLIB_TMPDIR");
  // Declared outside the block, so that the path can still be checked once the compressor is
  // destroyed.
  std::filesystem::path spill;
  {
    CaptureStdout();
    VESKCompressor c;
    set_cube(c, 2, 4, 4, 1);
    c.prepare_training_data_optimized({.block_size = {2, 2}});
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("[block reshape] downcasting cpu_values float32 -> float16"), std::string::npos) << out;
    EXPECT_NE(out.find("=> memmap output buffer"), std::string::npos);
    ASSERT_TRUE(c.block_mmap_path.has_value());
    spill = *c.block_mmap_path;
    EXPECT_TRUE(std::filesystem::exists(spill));
    EXPECT_EQ(spill.parent_path().parent_path(), tmp.path());  // a private folder of its own
    // The group must have no access to the folder that holds the spilled values.
    EXPECT_EQ(std::filesystem::status(spill.parent_path()).permissions() & std::filesystem::perms::group_all,
              std::filesystem::perms::none);
    EXPECT_TRUE(c.cpu_values->is_mapped());
    EXPECT_EQ(c.cpu_values->dtype(), VolumeDType::float16);
    // 2 frames of 2 x 2 blocks, one row per block.
    EXPECT_EQ(c.cpu_values->rows(), 8);
    EXPECT_NEAR(c.cpu_values->get(0, 1), 0.25 / 1.75, 1e-3);  // pixel (0, 1) of frame 0
    // A second compressor gets a file of its own.
    CaptureStdout();
    VESKCompressor d;
    set_cube(d, 1, 2, 2, 1);
    d.prepare_training_data_optimized({.block_size = {2, 2}});
    GetCapturedStdout();
    // With a shared path, a second compressor would overwrite values the first still has mapped,
    // and the first one destroyed would remove the other's file.
    EXPECT_NE(*d.block_mmap_path, spill);
  }
  EXPECT_FALSE(std::filesystem::exists(spill));
  EXPECT_FALSE(std::filesystem::exists(spill.parent_path()));
}

TEST(GpuBlockReshape, SpillFolderSearch) {
  test::TempDir tmp, preferred;
  BackendHooks h = cpu_hooks();
  h.available_memory = [] { return std::optional<std::uint64_t>(1024); };
  h.temp_directory = [&] { return tmp.path(); };
  // Only the preferred folder reports room, 1 TiB, and any other path reports none. The spill can
  // then land there only if the environment variable is honoured.
  h.free_space = [&](const std::filesystem::path& p) {
    return std::optional<std::uintmax_t>(p == preferred.path() ? std::uintmax_t{1} << 40 : 0);
  };
  BackendHooksGuard guard(h);
  ::setenv("VESKLIB_TMPDIR", preferred.path().c_str(), 1);
  {
    CaptureStdout();
    VESKCompressor c;
    set_cube(c, 1, 2, 2, 1);
    c.prepare_training_data_optimized({.block_size = {2, 2}});
    GetCapturedStdout();
    EXPECT_EQ(c.block_mmap_path->parent_path().parent_path(), preferred.path());
  }
  // Nowhere with room: the error says where to point.
  ::setenv("VESKLIB_TMPDIR", (tmp.path() / "missing").c_str(), 1);
  CaptureStdout();
  VESKCompressor c;
  set_cube(c, 1, 2, 2, 1);
  // Caught here so that the capture is ended and the variable unset before the expectations run;
  // otherwise later tests would inherit a folder that does not exist.
  const std::string msg = message_of([&] { c.prepare_training_data_optimized({.block_size = {2, 2}}); });
  GetCapturedStdout();
  ::unsetenv("VESKLIB_TMPDIR");
  EXPECT_NE(msg.find("No tmp dir found with"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Set VESKLIB_TMPDIR=<path>"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Training rules

TEST(GpuRules, StepPlanExamples) {
  struct Case {
    std::int64_t valid, batch, epochs;
    bool imp;
    double warm, frac;
    std::int64_t per_epoch, passes, steps, warm_steps, extra;
  };
  // Below one million valid samples an epoch is lengthened until the run has at least 2005 steps.
  // With 900000 samples and batch 131072, a pass takes 7 steps; 100 epochs need ceil(2005 / 100) =
  // 21 steps, so 3 passes, 2100 steps in total. Passes are kept whole: 2 steps per pass gives 11
  // passes and 22 steps. From one million on, an epoch is a single pass. Zero epochs are planned
  // as one but run no step.
  const std::vector<Case> cases = {
      {300000, 524288, 100, false, 0.5, 0.125, 21, 21, 2100, 1050, 0},
      {300000, 524288, 100, true, 0.5, 0.125, 21, 21, 2100, 1050, 131},
      {900000, 131072, 100, false, 0.5, 0.125, 21, 3, 2100, 1050, 0},
      {999999, 524288, 100, false, 0.5, 0.125, 22, 11, 2200, 1100, 0},
      {1000000, 524288, 100, false, 0.5, 0.125, 2, 1, 200, 100, 0},
      {5000000, 524288, 100, true, 0.5, 0.125, 10, 1, 1000, 500, 62},
      {10, 100, 1, false, 0.5, 0.125, 2005, 2005, 2005, 1002, 0},
      {10, 100, 7, false, 0.5, 0.125, 287, 287, 2009, 1004, 0},
      {10, 100, 3000, false, 0.5, 0.125, 1, 1, 3000, 1500, 0},
      {10, 100, 0, true, 0.5, 0.125, 2005, 2005, 0, 0, 0},
      {300000, 524288, 100, true, 1.0, 0.125, 21, 21, 2100, 2100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.valid << " / " << c.batch << " / " << c.epochs);
    const StepPlan p = plan_steps(c.valid, c.batch, c.epochs, c.imp, c.warm, c.frac);
    EXPECT_EQ(p.es_steps_per_epoch, c.per_epoch);
    EXPECT_EQ(p.passes_per_epoch, c.passes);
    EXPECT_EQ(p.steps, c.steps);
    // The warm-up is its fraction of the steps rounded down: half of 2005 gives 1002.
    EXPECT_EQ(p.imp_warmup_steps, c.warm_steps);
    // The extra steps are a fraction of those after the warm-up: 0.125 * (2100 - 1050) = 131.25
    // gives 131. A warm-up over the whole run leaves none.
    EXPECT_EQ(p.importance_extra_steps, c.extra);
    EXPECT_EQ(p.optimizer_steps, c.steps + c.extra);
  }
  EXPECT_EQ(plan_line(plan_steps(300000, 524288, 100, true, 0.5, 0.125), 524288),
            "Total Steps: 2100 uniform + 131 importance (Batch Size: 524288, 21 complete pass(es)/epoch)");
  EXPECT_THROW(plan_steps(10, 100, 1, true, 0.5, -0.1), ValueError);
  // The same negative fraction passes when importance sampling is off, since it is then not used.
  EXPECT_NO_THROW(plan_steps(10, 100, 1, false, 0.5, -0.1));
  EXPECT_THROW(plan_steps(10, 0, 1, false, 0.5, 0.1), ValueError);
  EXPECT_THROW(plan_steps(10, 100, 1, true, std::nan(""), 0.1), ValueError);
}

TEST(GpuRules, BatchAdjustmentAndSuperBatchSize) {
  // Rounded down to a multiple of 4. A batch under 4 becomes 0, so a caller has to handle that
  // result.
  const std::vector<std::pair<std::int64_t, std::int64_t>> s2 = {{524288, 524288}, {1000003, 1000000}, {6, 4}, {3, 0}};
  for (auto [in, out] : s2) EXPECT_EQ(s2_sr_batch_size(in), out) << in;
  // Fifty batches, but at least 4194304 samples, then rounded down to a multiple of 4. 83887 is
  // the first batch whose fifty-fold, 4194350, passes the minimum, and it gives 4194348.
  const std::vector<std::pair<std::int64_t, std::int64_t>> sb = {
      {10000, 4194304}, {65536, 4194304}, {524288, 26214400}, {83887, 4194348}};
  for (auto [in, out] : sb) EXPECT_EQ(super_batch_size_for(in), out) << in;
  EXPECT_TRUE(is_known_loss_type("MSE_RRMSE"));
  // The names are compared exactly, so lower case and trailing spaces are refused.
  for (const std::string bad : {"mse", "MSE ", "L1 ", ""}) EXPECT_FALSE(is_known_loss_type(bad)) << bad;
}

TEST(GpuRules, CosineSchedule) {
  struct Case {
    double r0;
    std::int64_t t, tmax;
    double lr;
  };
  // The rate is 0.0001 + (r0 - 0.0001) * (1 + cos(pi * t / tmax)) / 2, so halfway it is the mean
  // of both ends. A start below 0.0001 climbs to it instead of falling. A tmax of 0 is taken as 1,
  // which avoids a division by zero.
  const std::vector<Case> cases = {{0.01, 0, 2100, 0.01},
                                   {0.01, 2100, 2100, 0.0001},
                                   {0.01, 1050, 2100, 0.0001 + 0.0099 / 2},
                                   {0.001, 2231, 2231, 0.0001},
                                   {0.00001, 0, 10, 0.00001},
                                   {0.00001, 10, 10, 0.0001},
                                   {0.01, 3, 0, 0.0001 + 0.0099 * (1 + std::cos(M_PI * 3)) / 2}};
  for (const auto& c : cases) EXPECT_NEAR(cosine_lr(c.r0, c.t, c.tmax), c.lr, 1e-12) << c.r0 << " " << c.t;
}

TEST(GpuRules, EarlyStopExamples) {
  // Epoch means fed in order; the epoch at which training stops (0 = never).
  struct Case {
    std::string name;
    EarlyStopOptions opt;
    std::vector<double> means;
    std::int64_t stop;
  };
  std::vector<double> flat(40, 1.0);
  std::vector<double> falling;
  // Each mean is 0.9 times the one before, a relative gain of 10 % per epoch.
  for (int i = 0; i < 40; ++i) falling.push_back(std::pow(0.9, i));
  std::vector<double> nan_after(40, 1.0);
  for (int i = 24; i < 40; ++i) nan_after[std::size_t(i)] = std::nan("");
  // On a flat loss the first epoch sets the mark and the second is the first miss, hence 2 with
  // patience 1 and no warm-up. With min_delta_rel 1 no positive loss counts as a gain, and misses
  // count from the last warm-up epoch on: epochs 5, 6 and 7 use up a patience of 3.
  const std::vector<Case> cases = {
      {"defaults, flat loss: first stop at 27", {}, flat, 27},
      {"falling loss never stops", {}, falling, 0},
      {"warmup 0, patience 1", {.patience = 1, .warmup_epochs = 0}, flat, 2},
      {"min_delta 1: stop at warmup + P - 1", {.patience = 3, .min_delta_rel = 1.0, .warmup_epochs = 5}, falling, 7},
      {"patience 0 stops at the first miss", {.patience = 0, .warmup_epochs = 1}, flat, 2},
      {"NaN means stop within patience", {.patience = 3, .warmup_epochs = 20}, nan_after, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EarlyStopState s;
    std::int64_t stopped = 0;
    for (std::size_t e = 0; e < c.means.size() && stopped == 0; ++e) {
      // Epochs are numbered from 1, which leaves 0 free to mean that training was not stopped.
      if (s.end_epoch(std::int64_t(e) + 1, c.means[e], c.opt)) stopped = std::int64_t(e) + 1;
    }
    EXPECT_EQ(stopped, c.stop);
    if (stopped) {
      EXPECT_EQ(s.stopped_at, stopped);
    }
  }
}

TEST(GpuRules, RrmseWorkedExample) {
  // Two rows of two bands, normalised. With the ranges below, band 0 holds the physical values 3
  // and 4, and band 1 holds 0.1 twice.
  NDArray<float> v({2, 2}, std::vector<float>{0.3f, 0.1f, 0.4f, 0.1f});
  HostTable t = HostTable::adopt(Volume(std::move(v)), 2, 2);
  NDArray<bool> mask({2}, true);
  const RrmseWeights w = rrmse_loss_weights(t, mask, Json::parse("[[0, 10], [0, 1]]"), false, false);
  // Mean square of the physical values: (9 + 16) / 2 = 12.5, and 0.1 squared for band 1.
  EXPECT_NEAR(w.band_power[0], 12.5, 1e-4);
  EXPECT_NEAR(w.band_power[1], 0.01, 1e-6);
  // A band's raw weight is its squared span over its power: 100 / 12.5 = 8 and 1 / 0.01 = 100. The
  // scale is their mean, 54, and dividing by it gives weights that average 1.
  EXPECT_NEAR(w.scale, 54.0, 1e-3);
  EXPECT_NEAR(w.weights[0], 8.0 / 54.0, 1e-5);
  EXPECT_NEAR(w.weights[1], 100.0 / 54.0, 1e-4);
  EXPECT_EQ(vector_text(w.band_power, 4), "[12.5000 0.0100]");
  // Three ranges for two columns cannot be matched up and are refused.
  EXPECT_THROW(rrmse_loss_weights(t, mask, Json::parse("[[0, 10], [0, 1], [0, 2]]"), false, false), ValueError);
  EXPECT_THROW(rrmse_loss_weights(t, mask, Json::parse("[[0, 10], [0, 1]]"), true, false), ValueError);
  // A flat pair is one range for every column.
  EXPECT_NO_THROW(rrmse_loss_weights(t, mask, Json::parse("[0, 10]"), false, false));
}

TEST(GpuRules, PostfixAndNumbers) {
  EXPECT_EQ(join_postfix(progress_postfix(0.5, 0.25, 0.001, std::nullopt)), "loss=5.00e-01, mse=2.50e-01, lr=1.00e-03");
  // With a scale, the relative error is sqrt(0.01 * 4) = 0.2, shown as a percentage. The loss
  // shown is then the second argument, and the learning rate is left out.
  EXPECT_EQ(join_postfix(progress_postfix(0.5, 0.01, 0.001, 4.0)), "loss=1.00e-02, rrmse=20.00%");
  EXPECT_EQ(real_text(0.01), "0.01");
  EXPECT_EQ(real_text(1e-5), "1e-05");
  EXPECT_EQ(real_text(100.0), "100.0");
  std::mt19937_64 rng(7);
  for (std::int64_t n : {1, 2, 3, 10, 97, 1000}) {
    const std::int64_t s = rand_coprime_stride(n, rng);
    // Stepping by a stride coprime to n, modulo n, reaches all n positions before one repeats. For
    // n = 10 and stride 3: 0, 3, 6, 9, 2, 5, 8, 1, 4, 7.
    EXPECT_EQ(std::gcd(s, n), 1) << n;
  }
}

// ---------------------------------------------------------------------------
// Super-batches and the producer

TEST(GpuSamplers, StandardPassesVisitEveryValidSampleOnce) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  set_cube(c, 2, 3, 4, 1);
  c.prepare_training_data_optimized();
  GetCapturedStdout();
  // 24 rows with 12 to a frame; the one masked pixel per frame leaves the 22 valid samples.
  auto s = make_standard_sampler(c, 24, 12, *c.time_lut, 3);
  // 22 valid samples: requests of 10 give 10, 10, 2, then a new pass.
  std::multiset<float> seen;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto sb = s->next(10);
    ASSERT_TRUE(sb.has_value());
    sizes.push_back(sb->targets.dim(0));
    for (std::size_t r = 0; r < sb->coords.dim(0); ++r)
      seen.insert(sb->coords(r, 0) * 100 + sb->coords(r, 2) * 7 + sb->coords(r, 1));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 2}));
  // The weights in the key keep column, frame and row apart, so 22 distinct keys among 22 drawn
  // samples mean that none came twice and none was missed.
  EXPECT_EQ(std::set<float>(seen.begin(), seen.end()).size(), 22u);
  EXPECT_EQ(s->next(10)->targets.dim(0), 10u);
}

TEST(GpuSamplers, StreamingPoolCoversTheTailAndHoldsOnePool) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  auto src = std::make_shared<FakeStream>(30, 2, 2);
  prepare_from_stream(c, src);
  GetCapturedStdout();
  bool two_pools = false;
  // Set after preparation, so it watches only the sampler's reads. A pool still present when a
  // read begins would mean old and new frames in memory together; the flag stays set once that has
  // happened.
  src->on_read = [&] { two_pools = two_pools || c.streaming_pool_data.has_value(); };
  // The smallest pool, renewed after a single use, makes the 40 draws go through the whole stream.
  c.streaming_chunks_in_pool = 1;
  c.streaming_pool_refresh_every = 1;
  auto s = make_streaming_sampler(c, *c.time_lut, 11);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s->next(8).has_value());
  EXPECT_FALSE(two_pools);
  // Frames 24..29 do not fill a run of 24 and are trained too.
  for (std::int64_t f = 0; f < 30; ++f) EXPECT_TRUE(src->read_frames.count(f)) << f;
}

TEST(GpuSamplers, DrawsWithReplacementKeepValidRowsAndEndOnAnEmptyMask) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  set_cube(c, 2, 3, 4, 1);
  c.prepare_training_data_optimized();
  GetCapturedStdout();
  auto s = make_standard_sampler(c, 24, 12, *c.time_lut, 3, true);
  EXPECT_FALSE(s->exhausted());
  std::size_t drawn = 0;
  for (int i = 0; i < 20; ++i) {
    auto sb = s->next(6);
    // A draw may come back empty without the sampler being exhausted, so it is skipped and not
    // taken as the end of the data.
    if (!sb) continue;
    drawn += sb->coords.dim(0);
    // Pixel (0, 0) has no data and is never drawn.
    for (std::size_t r = 0; r < sb->coords.dim(0); ++r) {
      // Both coordinates are compared, as other pixels share the row or the column of (0, 0). Time
      // is left out because the pixel is masked in both frames.
      EXPECT_FALSE(sb->coords(r, 0) == (*c.xyz_cache)(0, 0) && sb->coords(r, 1) == (*c.xyz_cache)(0, 1));
    }
  }
  // Twenty draws of 6 ask for 120 rows; more than half must arrive, so the check above cannot pass
  // on empty draws.
  EXPECT_GT(drawn, 60u);

  // No valid row: both ways of drawing say so, and the producer ends with it
  // instead of spinning until the consumer gives up.
  c.cpu_mask->fill(false);
  for (const bool with_replacement : {false, true}) {
    SCOPED_TRACE(with_replacement);
    SuperBatchProducer p(make_standard_sampler(c, 24, 12, *c.time_lut, 3, with_replacement), 8,
                         std::chrono::milliseconds(10));
    // The long patience makes the cause distinct: the error must come from the exhausted sampler
    // and name the missing samples, not from a wait that ran out.
    EXPECT_NE(message_of([&] { p.take(std::chrono::seconds(60)); }).find("no valid sample"), std::string::npos);
  }
}

TEST(GpuSamplers, AnEmptyStreamIsAnError) {
  BackendHooksGuard guard(cpu_hooks());
  CaptureStdout();
  VESKCompressor c;
  auto src = std::make_shared<FakeStream>(3, 2, 2);
  prepare_from_stream(c, src);
  GetCapturedStdout();
  // The source lost its frames after preparation.
  c.streaming_pool_data = Volume(NDArray<float>({0, 2, 2, 1}));
  // Marks the planted pool as unused, so the sampler draws from it and does not replace it with
  // frames the source could still deliver.
  c.streaming_pool_uses = 0;
  auto s = make_streaming_sampler(c, *c.time_lut, 11);
  EXPECT_NE(message_of([&] { s->next(8); }).find("no valid sample to train on"), std::string::npos);
  // A pool over another grid is refused rather than read past the coordinate cache.
  c.streaming_pool_data = Volume(NDArray<float>({1, 3, 2, 1}, 0.5f));
  // One index for the one frame, so only the grid is wrong: 3 x 2 pixels against a coordinate
  // cache for 2 x 2.
  c.streaming_pool_time_indices = {0};
  EXPECT_THROW(s->next(8), ValueError);
}

// Lets a test decide what the producer is given: the requested size is ignored, the function's
// result or exception is passed on, and exhausted() stays at the value set at construction.
class ScriptedSampler final : public SuperBatchSampler {
 public:
  explicit ScriptedSampler(std::function<std::optional<SuperBatch>()> f, bool exhausted = false)
      : f_(std::move(f)), exhausted_(exhausted) {}
  std::optional<SuperBatch> next(std::int64_t) override { return f_(); }
  bool exhausted() const override { return exhausted_; }

 private:
  std::function<std::optional<SuperBatch>()> f_;
  bool exhausted_;
};

TEST(GpuProducer, DeliversFailuresAndNeverSpins) {
  {
    // Declared before the producer, whose builder thread increments it, so it outlives that
    // thread.
    int calls = 0;
    SuperBatchProducer p(std::make_unique<ScriptedSampler>([&]() -> std::optional<SuperBatch> {
                           if (++calls > 2) throw ValueError("source went away");
                           return SuperBatch{NDArray<float>({1, 3}, 0.0f), NDArray<float>({1, 1}, 0.0f)};
                         }),
                         8, std::chrono::milliseconds(10));
    EXPECT_NO_THROW(p.take());
    EXPECT_NO_THROW(p.take());
    // The failure comes after the two batches built before it, and with its own message.
    EXPECT_EQ(message_of([&] { p.take(); }), "source went away");
  }
  {
    // An empty result from an exhausted sampler ends the wait at once. In the next case the
    // sampler is not exhausted, so an empty result only means trying again.
    SuperBatchProducer p(std::make_unique<ScriptedSampler>([] { return std::optional<SuperBatch>(); }, true), 8,
                         std::chrono::milliseconds(10));
    EXPECT_NE(message_of([&] { p.take(); }).find("no valid sample"), std::string::npos);
  }
  {
    // A silent builder ends the wait after the patience, and stop() joins.
    SuperBatchProducer p(std::make_unique<ScriptedSampler>([] {
                           // A short pause keeps the builder from running a busy loop while the
                           // consumer waits.
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           return std::optional<SuperBatch>();
                         }),
                         8, std::chrono::milliseconds(10));
    EXPECT_NE(message_of([&] { p.take(std::chrono::milliseconds(50)); }).find("no super-batch arrived"),
              std::string::npos);
    // An explicit stop followed by the destructor: shutting down a second time must do no harm.
    p.stop();
  }
}

}  // namespace
}  // namespace vesk::gpu
