// Zarr stores through the compressor: in-memory loading and streaming
// set-up, both roads trained, saved and read back; the streaming trainer's
// checks, failure hand-over and pool coverage; the streaming quality pass;
// the resident-pool plan and driver on a recording GPU stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"
#include "support/zarr_store.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/encoder/training/pool_plans.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/sources/stream_sources.hpp"

using namespace vesk;
using vesk::test::error_text;
using vesk::test::printed;
using vesk::test::quiet_compressor;
using vesk::test::ScopedEnv;
using vesk::test::TempDir;
using vesk::test::VesklibEnv;
using vesk::test::ZarrStoreSpec;

namespace {

// Each call returns a fresh value, so a test can change one option, such as block_size, without
// affecting the models that other tests build.
BuildModelOptions small_model() {
  return {.xy_hash_size = 12,
          .xy_base_resolution = 4,
          .xy_n_levels = 4,
          .xy_per_level_scale = 2.0,
          .xy_features_per_level = 2,
          .t_hash_size = 12,
          .t_base_resolution = 2,
          .t_n_levels = 4,
          .t_per_level_scale = 2.0,
          .t_features_per_level = 2,
          .spatial_scale = 1.0,
          .decoder_hidden = 32,
          .n_hidden_layers = 2};
}

// A synthetic out-of-core source: frame t holds a smooth field, NaN where
// `gap` says so; it counts its reads and can fail on a chosen read.
class StandInSource : public StreamingSource {
 public:
  // Set these before calling streaming_compressor, which derives one t_norms entry per frame from
  // them. A later change would leave the metadata and the source in disagreement.
  std::int64_t frames = 30, rows = 8, cols = 10;
  // The default of -1 matches no read, since the counter is already 1 at the first comparison.
  int fail_on_read = -1;  // 1-based read that throws
  int reads = 0;
  // A set, so a frame read for several pools counts once and the size tells how many different
  // frames the trainer asked for.
  std::set<std::int64_t> frames_read;
  // Takes frame, row and column in that order. The default leaves no gaps.
  std::function<bool(std::int64_t, std::int64_t, std::int64_t)> gap = [](auto, auto, auto) { return false; };

  std::int64_t n_timesteps() const override { return frames; }
  std::int64_t height() const override { return rows; }
  std::int64_t width() const override { return cols; }
  std::int64_t n_bands() const override { return 1; }
  std::optional<std::pair<double, double>> valid_range() const override { return std::pair{0.0, 1.0}; }
  Volume read_timesteps(std::span<const std::int64_t> idx) override {
    // The counter rises before the test, so the failing read is counted too, and the throw comes
    // before any of its frames is recorded in frames_read.
    if (++reads == fail_on_read) throw RuntimeError("the disk went away");
    // The first axis follows the position in the request and not the frame number: a request for
    // frames 24 and 3 puts frame 24 at index 0.
    NDArray<float> out(Shape{idx.size(), std::size_t(rows), std::size_t(cols), 1});
    for (std::size_t k = 0; k < idx.size(); ++k) {
      frames_read.insert(idx[k]);
      for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < cols; ++c) {
          // With the default 10 columns the sine stays non-negative, so values run from 0.3 to
          // about 0.59, well inside the declared range of 0 to 1. The last term repeats every
          // seven frames and gives the time axis something to learn.
          out(k, std::size_t(r), std::size_t(c), 0) =
              gap(idx[k], r, c) ? std::numeric_limits<float>::quiet_NaN()
                                : float(0.3 + 0.2 * std::sin(double(c) / 3.0) + 0.1 * double(idx[k] % 7) / 7.0);
        }
      }
    }
    return out;
  }
};

// A compressor on the stand-in source, prepared and with a CPU trainer.
VESKCompressor streaming_compressor(const std::shared_ptr<StandInSource>& src) {
  VESKCompressor c = quiet_compressor("native_cpu");
  c.streaming_source = src;
  Json t_norms = Json::array();
  // Spreads the frames evenly from 0 to 1: with 30 frames, frame 1 is at 1 / 29. At least two
  // frames are needed, as a single one would divide zero by zero.
  for (std::int64_t t = 0; t < src->frames; ++t) t_norms.push_back(double(t) / double(src->frames - 1));
  c.meta_info["t_norms"] = t_norms;
  c.meta_info["n_bands"] = 1;
  // Preparation comes before the model is built, the order used throughout these tests. The set-up
  // output is captured so that it stays out of the test log.
  printed([&] {
    c.prepare_training_data_optimized();
    c.build_vesk_model(small_model());
  });
  return c;
}

// Lost counts pixels that hold data in the store but came back non-finite. They are kept out of
// rmse and max, so a caller must check lost and compared before trusting the two errors.
struct PhysicalErrors {
  double rmse = 0, max = 0;
  std::size_t compared = 0, lost = 0;
};

// Reads every frame back and compares valid pixels with the physical truth.
PhysicalErrors compare(VESKReader& reader, const ZarrStoreSpec& spec, double low, double high) {
  PhysicalErrors e;
  double sse = 0;
  for (std::int64_t t = 0; t < spec.frames; ++t) {
    const NDArray<float> frame = reader.reconstruct_single_frame(int(t));
    for (std::int64_t r = 0; r < spec.height; ++r) {
      for (std::int64_t c = 0; c < spec.width; ++c) {
        const double stored = vesk::test::default_zarr_value(spec, t, r, c);
        // The comparison is made on the stored number, before scale and offset, because the fill
        // value is given in stored units.
        if (stored == *spec.fill_value) continue;
        // The loaders clip to the given valid range, so the expected value is clipped too. With a
        // range of 250 to 350, a stored value that unpacks to 352 should read back near 350.
        const double truth = std::clamp(stored * *spec.scale_factor + *spec.add_offset, low, high);
        const float got = frame[std::size_t(r * spec.width + c)];
        if (!std::isfinite(got)) {
          ++e.lost;
          continue;
        }
        const double d = std::fabs(double(got) - truth);
        sse += d * d;
        e.max = std::max(e.max, d);
        ++e.compared;
      }
    }
  }
  // The floor of 1 avoids dividing zero by zero when no pixel was compared. The rmse is then 0,
  // which looks perfect, so callers also need a lower bound on compared.
  e.rmse = std::sqrt(sse / double(std::max<std::size_t>(1, e.compared)));
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading

TEST(ZarrLoading, InMemoryAndStreamingSetUp) {
  // One compressor goes through a refused load, an in-memory load, a streaming load, a failed
  // streaming load and a second in-memory load. The order matters, because each step checks what
  // the one before it left behind.
  TempDir dir;
  ZarrStoreSpec spec;  // 100 hourly frames of 64 x 64, int16 with fill, scale and offset
  vesk::test::write_zarr_store(dir / "s.zarr", spec);
  const std::string path = (dir / "s.zarr").string();
  // Counted from the store's default pattern, in which a pixel is fill when t + r + c is a
  // multiple of 17, and so independent of the loader's own mask.
  std::size_t fills = 0;
  for (std::int64_t t = 0; t < spec.frames; ++t) {
    for (std::int64_t r = 0; r < spec.height; ++r) {
      for (std::int64_t c = 0; c < spec.width; ++c) fills += (t + r + c) % 17 == 0;
    }
  }

  VESKCompressor c = quiet_compressor("native_cpu", "float16");
  std::string out;
  EXPECT_EQ(error_text<ValueError>([&] { c.load_dataset_zarr(path); }, &out),
            "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation "
            "endpoints).");
  // The banner is printed before the range is checked, so it appears even for a refused load.
  EXPECT_EQ(out, ">>> Using Zarr In-Memory Loader (variable=None) <<<\n");
  EXPECT_FALSE(c.volume.has_value());

  out = printed([&] { c.load_dataset_zarr(path, {.variable = "t2m", .valid_range = std::pair{250.0, 350.0}}); });
  EXPECT_NE(out.find(">>> Using Zarr In-Memory Loader (variable='t2m') <<<\n"
                     "  Loading full volume into RAM: (100, 64, 64, 1) float16 ~0.0 GB, normalised to [0, 1] by "
                     "valid_range\n"),
            std::string::npos)
      << out;
  // The "float16" given to the compressor decides which type the volume variant holds. Reading it
  // as float further down would throw.
  ASSERT_TRUE(std::holds_alternative<NDArray<half>>(*c.volume));
  EXPECT_EQ(volume_shape(*c.volume), (Shape{100, 64, 64, 1}));
  const NDArray<bool>& mask = *c.nodata_mask_vol;
  EXPECT_EQ(std::size_t(std::count(mask.begin(), mask.end(), true)), fills);
  const auto& vol = std::get<NDArray<half>>(*c.volume);
  EXPECT_EQ(float(vol[0]), 0.0f);  // (0, 0, 0) is a fill value: 0.0 and masked
  EXPECT_TRUE(mask[0]);
  for (std::size_t i = 0; i < vol.size(); ++i) ASSERT_TRUE(float(vol[i]) >= 0.0f && float(vol[i]) <= 1.0f);
  EXPECT_EQ(c.meta_info["data_range"], Json::parse("[[250.0, 350.0]]"));
  EXPECT_EQ(c.meta_info["use_log"], false);
  EXPECT_EQ(c.meta_info["scale_factor"], 0.1);
  EXPECT_EQ(c.meta_info["timestamps"].size(), 100u);
  // Index 99 is 99 hours after the first frame, which is 4 days and 3 hours.
  EXPECT_EQ(c.meta_info["timestamps"][99], "2020-01-05 03:00:00");
  EXPECT_EQ(*c.trans_matrix, (std::vector<double>{0.25, 0.0, 10.0, 0.0, -0.25, 66.0}));

  // Streaming replaces the cube by the source.
  out = printed([&] { c.load_dataset_zarr_streaming(path, {.valid_range = std::pair{250.0, 350.0}}); });
  EXPECT_NE(out.find(">>> Using Zarr Streaming Mode (variable=None) <<<\n"
                     "  Streaming source: 100 timesteps, 64 x 64 grid, 1 channel(s)\n"),
            std::string::npos)
      << out;
  // Cube and mask both have to go. A mask left from the earlier load would describe data that the
  // compressor no longer holds.
  EXPECT_FALSE(c.volume.has_value());
  EXPECT_FALSE(c.nodata_mask_vol.has_value());
  ASSERT_TRUE(c.streaming_source);
  EXPECT_EQ(c.streaming_source->n_timesteps(), 100);
  // A failing construction leaves the source in place.
  EXPECT_THROW(printed([&] { c.load_dataset_zarr_streaming(path, {.variable = "nope"}); }), KeyError);
  EXPECT_EQ(c.streaming_source->n_timesteps(), 100);
  // A later in-memory load replaces the stream: fit and save read the new cube.
  printed([&] { c.load_dataset_zarr(path, {.valid_range = std::pair{250.0, 350.0}}); });
  // The source is dropped for the same reason: with both present, it would be unclear which of the
  // two fit and save should read.
  EXPECT_FALSE(c.streaming_source);
  EXPECT_TRUE(c.volume.has_value());
}

// A given range whose end lies before its start is refused by every Zarr
// loader before it opens the store: a store that is not there is not what
// the caller hears of first.
TEST(ZarrLoading, AGivenRangeEndingBeforeItsStartIsRefusedBeforeTheStoreIsOpened) {
  TempDir dir;
  // Nothing is written at this path, so a loader that opened the store before checking its dates
  // would report the missing store and fail the text comparison.
  const std::string missing = (dir / "missing.zarr").string();
  const DateTime start(2021, 1, 1), end(2020, 1, 1);
  const std::string want = "global_end_date 2020-01-01 00:00:00 is before global_start_date 2021-01-01 00:00:00";
  const auto range = std::pair{250.0, 350.0};
  // These hooks report tcnn as present, CUDA as absent and the device as the CPU, so the CUDA back
  // end's compressor can be constructed on a machine without a GPU.
  gpu::BackendHooks cpu;
  cpu.has_tcnn = [] { return true; };
  cpu.cuda_available = [] { return false; };
  cpu.device = "cpu";
  // The closures capture local variables by reference and run in the loop below, while those
  // variables are still alive. Construction happens inside each closure, so an error thrown by a
  // constructor is caught as well.
  const std::pair<const char*, std::function<void()>> loads[] = {
      {"source", [&] { ZarrStreamingSource(missing, std::nullopt, start, end); }},
      {"in memory",
       [&] {
         VESKCompressor c({.global_start_date = start, .global_end_date = end, .train_mode = "native_cpu"});
         c.load_dataset_zarr(missing, {.valid_range = range});
       }},
      {"streaming",
       [&] {
         VESKCompressor c({.global_start_date = start, .global_end_date = end, .train_mode = "native_cpu"});
         c.load_dataset_zarr_streaming(missing, {.valid_range = range});
       }},
      {"cuda back end in memory",
       [&] {
         // The guard is declared before the compressor and therefore destroyed after it, which
         // keeps the hooks in place for the compressor's whole life.
         gpu::BackendHooksGuard guard(cpu);
         gpu::VESKCompressor c({.global_start_date = start, .global_end_date = end});
         c.load_dataset_zarr(missing, {.valid_range = range});
       }},
      {"cuda back end streaming",
       [&] {
         gpu::BackendHooksGuard guard(cpu);
         gpu::VESKCompressor c({.global_start_date = start, .global_end_date = end});
         c.load_dataset_zarr_streaming(missing, {.valid_range = range});
       }},
  };
  for (const auto& [name, load] : loads) {
    const std::string err = error_text<ValueError>(load);
    EXPECT_NE(err.find(want), std::string::npos) << name << ": " << err;
  }
}

// The same store goes through both loaders and then through identical training and saving. The
// file is judged by its own recorded error, so a mismatch between what was measured at save time
// and what a reader returns shows up as a failure.
TEST(ZarrRoads, BothRoadsTrainSaveAndReadBackWithinTheModelError) {
  const vesk::test::RuntimeRegistryGuard one_thread;
  const VesklibEnv env({{"VESKLIB_NATIVE_BATCH_CAP", "2048"}});
  TempDir dir;
  ZarrStoreSpec spec;
  vesk::test::write_zarr_store(dir / "s.zarr", spec);
  const std::string path = (dir / "s.zarr").string();
  const std::pair<double, double> range{250.0, 350.0};

  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "in memory");
    VESKCompressor c = quiet_compressor("native_cpu");
    const std::filesystem::path out = dir / (streaming ? "stream.vesk" : "memory.vesk");
    bool trained = false;
    const std::string log = printed([&] {
      if (streaming) {
        c.load_dataset_zarr_streaming(path, {.valid_range = range});
      } else {
        c.load_dataset_zarr(path, {.valid_range = range});
      }
      c.prepare_training_data_optimized();
      c.build_vesk_model(small_model());
      // Early stopping is off so that the step count is fixed and the log line below can be
      // matched exactly.
      trained = c.fit({.epochs = 5, .early_stop = false});
      c.save_vesk(out, {.mask_mode = "dynamic"});
    });
    ASSERT_TRUE(trained) << log;
    if (streaming) {
      // The 2005 steps are 5 epochs of 401. That is more than five plain passes would need:
      // 409,600 pixels make at most 200 batches of 2048, or 1000 steps in all.
      EXPECT_NE(log.find("Native Streaming Start: backend=native_cpu, steps=2005, batch=2048, pool reuse=16 passes"),
                std::string::npos)
          << log;
    }
    // The stored model's own measured error (physical units) describes
    // what a reader gets back.
    Container box(out);
    const ChunkSections sections = read_chunk_bytes(box.read_chunk(box.manifest.chunks.at(0).file));
    ASSERT_TRUE(sections.chunk_meta.extras.contains("quality_metrics")) << log;
    const Json& metrics = sections.chunk_meta.extras["quality_metrics"];
    const double model_rmse = metrics["bands"][0]["rmse"].get<double>();
    EXPECT_EQ(box.meta.shape, (std::vector<std::int64_t>{100, 64, 64, 1}));

    VESKReader reader("native_cpu");
    printed([&] { reader.load(out); });
    const PhysicalErrors e = compare(reader, spec, range.first, range.second);
    EXPECT_EQ(e.lost, 0u);
    // The store has 100 x 64 x 64 = 409,600 pixels, of which about one in 17 is fill, leaving
    // roughly 385,000. The bound makes sure the small error was not measured on a handful of
    // pixels.
    EXPECT_GT(e.compared, 300000u);
    // The recorded error may rest on different samples from this full comparison, so a quarter
    // more is allowed.
    EXPECT_LE(e.rmse, 1.25 * model_rmse) << "max " << e.max;
    // A trained model, not noise: under 10 % of the 100 K range.
    EXPECT_LT(e.rmse, 10.0);
  }
}

// Both roads save the same validity mask of the same store: fill values are
// no data, read back as NaN, whether the cube was in memory or streamed.
TEST(ZarrRoads, StreamedAndInMemorySavesStoreTheSameMask) {
  TempDir dir;
  ZarrStoreSpec spec;
  spec.frames = 30;  // a streamed mask pass over a chunk of 24 frames and a short tail
  spec.height = 12;
  spec.width = 10;
  // Seven divides neither the 30 frames nor the 24 of the first streamed chunk, so reads have to
  // cross the store's own chunk borders.
  spec.time_chunk = 7;
  vesk::test::write_zarr_store(dir / "s.zarr", spec);
  const std::string path = (dir / "s.zarr").string();
  const std::pair<double, double> range{250.0, 350.0};

  struct Case {
    std::string mask_mode;
    std::vector<double> block_size;
  };
  // A 2 x 3 block does not fit evenly into 12 x 10 pixels: the width gives three whole blocks and
  // a last one that is a single column wide.
  const std::vector<Case> cases = {{"dynamic", {1, 1}}, {"dynamic", {2, 3}}, {"static", {1, 1}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mask_mode + " mask, block " + std::to_string(int(k.block_size[0])) + "x" +
                 std::to_string(int(k.block_size[1])));
    // Filled in loop order, so entry 0 is the in-memory mask and entry 1 the streamed one.
    std::vector<std::vector<std::uint8_t>> masks;
    for (const bool streaming : {false, true}) {
      VESKCompressor c = quiet_compressor("native_cpu");
      const std::filesystem::path out = dir / (streaming ? "stream.vesk" : "memory.vesk");
      const std::string log = printed([&] {
        if (streaming) {
          c.load_dataset_zarr_streaming(path, {.valid_range = range});
        } else {
          c.load_dataset_zarr(path, {.valid_range = range});
        }
        // The block size goes to the preparation and to the model alike, so that both work on the
        // same blocks.
        c.prepare_training_data_optimized({.block_size = k.block_size});
        BuildModelOptions model = small_model();
        model.block_size = k.block_size;
        c.build_vesk_model(model);
        // The network is saved untrained. The mask comes from the data's validity and not from the
        // weights, so training would add time without changing the result.
        c.save_vesk(out, {.mask_mode = k.mask_mode});
      });
      EXPECT_EQ(log.find(" -> Mask (Real): None"), std::string::npos) << log;
      Container box(out);
      masks.push_back(read_chunk_bytes(box.read_chunk(box.manifest.chunks.at(0).file)).mask_bytes);
      // Two empty masks would compare equal at the end, so each must hold bytes for that
      // comparison to mean anything.
      ASSERT_FALSE(masks.back().empty());

      // A static mask keeps one frame for the whole series and cannot follow fill values that move
      // with time, so the per-frame check applies to dynamic masks.
      if (k.mask_mode != "dynamic") continue;
      VESKReader reader("native_cpu");
      printed([&] { reader.load(out); });
      // The first frame lies in the full chunk and frame 29 is the last of the short tail, frames
      // 24 to 29.
      for (const std::int64_t t : {std::int64_t{0}, std::int64_t{29}}) {
        const NDArray<float> frame = reader.reconstruct_single_frame(int(t));
        for (std::int64_t r = 0; r < spec.height; ++r) {
          for (std::int64_t col = 0; col < spec.width; ++col) {
            const bool fill = vesk::test::default_zarr_value(spec, t, r, col) == *spec.fill_value;
            // Checked both ways: fill must read as NaN and data must not. This holds for 2 x 3
            // blocks too, so the block size must not coarsen the saved mask.
            ASSERT_EQ(std::isnan(frame[std::size_t(r * spec.width + col)]), fill) << t << " " << r << " " << col;
          }
        }
      }
    }
    EXPECT_EQ(masks[0], masks[1]);
  }
}

// ---------------------------------------------------------------------------
// Streaming trainer

TEST(StreamingTraining, SetUpChecksRaiseBeforeAnyRead) {
  auto src = std::make_shared<StandInSource>();
  VESKCompressor c = streaming_compressor(src);
  // Each entry breaks one option and leaves the others at their defaults, so the message can come
  // from that option alone. The NaN case matters because a check written as x < 0 or x > 1 is
  // false for NaN and would let it through.
  const std::vector<std::pair<std::function<void(FitOptions&)>, std::string>> cases = {
      {[](FitOptions& o) { o.loss_type = "MSE_RRMSE"; }, "native streaming currently supports loss_type='MSE' only"},
      {[](FitOptions& o) { o.epochs = 0; }, "epochs and batch_size must be positive"},
      {[](FitOptions& o) { o.batch_size = 0; }, "epochs and batch_size must be positive"},
      {[](FitOptions& o) { o.batch_size = -5; }, "epochs and batch_size must be positive"},
      {[](FitOptions& o) { o.imp_warmup_frac = 1.5; }, "imp_warmup_frac must be between 0 and 1"},
      {[](FitOptions& o) { o.imp_warmup_frac = std::nan(""); }, "imp_warmup_frac must be between 0 and 1"},
      {[](FitOptions& o) { o.imp_alpha = -0.1; }, "importance alpha must be non-negative and refresh positive"},
      {[](FitOptions& o) { o.imp_refresh_epochs = 0; }, "importance alpha must be non-negative and refresh positive"},
  };
  for (const auto& [edit, message] : cases) {
    // Built anew for each case, otherwise the first bad loss type would hide the later errors.
    FitOptions options;
    edit(options);
    EXPECT_EQ(error_text<ValueError>([&] { c.fit(options); }), message);
  }
  // This setting lives on the compressor and not in the options, so it stays broken once changed.
  // It is therefore tested after the option cases.
  c.streaming_pool_refresh_every = 0;
  EXPECT_EQ(error_text<ValueError>([&] { c.fit({}); }), "native streaming pool settings must be positive");
  // No read at all, which also shows that preparing a streamed source touches no data.
  EXPECT_EQ(src->reads, 0);
  // The name is 15 characters long, the most Linux keeps of a thread's name, so a longer name
  // would have to be searched for in this shortened form.
  EXPECT_EQ(vesk::test::threads_left("vesk-native-str"), 0);
}

TEST(StreamingTraining, AFailingProducerEndsFitWithItsErrorAndNoThreadLeft) {
  const vesk::test::RuntimeRegistryGuard one_thread;
  const ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "256");
  // Read 1 fails before the trainer has any pool to work on, and read 3 fails after earlier pools
  // were delivered. The error has to cross from the producer to the caller in both situations.
  for (const int failing_read : {1, 3}) {
    auto src = std::make_shared<StandInSource>();
    src->fail_on_read = failing_read;
    VESKCompressor c = streaming_compressor(src);
    c.streaming_chunks_in_pool = 1;  // small pools: several reads per run
    c.streaming_pool_refresh_every = 1;
    // The time limit catches a trainer that goes on waiting for a pool after its producer has
    // died. The error text alone would not show a long wait before the hand-over.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text<RuntimeError>([&] { c.fit({.epochs = 1}); }), "the disk went away");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(vesk::test::threads_left("vesk-native-str"), 0);
  }
}

TEST(StreamingTraining, PoolsCoverEveryFrameIncludingTheShortTail) {
  struct Case {
    std::int64_t frames, chunk, per_pool;
    // Zero means that the size varies from pool to pool and is not checked. With 100 frames in
    // chunks of 24 and one chunk per pool, a pool has 24 frames or the 4 of the tail.
    std::size_t pool_frames;  // frames of one pool
  };
  // In the first two cases 32 chunks per pool exceed the 5 and 1 available, so each pool holds the
  // whole series. In the last, 50 frames in chunks of 7 make eight chunks, the final one a single
  // frame.
  const std::vector<Case> cases = {{100, 24, 32, 100}, {10, 24, 32, 10}, {100, 24, 1, 0}, {50, 7, 3, 0}};
  for (const Case& k : cases) {
    // A fixed seed makes the 40 draws repeatable. Coverage from random draws is likely but not
    // certain, and without the seed the test could fail now and then.
    std::mt19937_64 rng(711);
    std::set<std::int64_t> seen;
    for (int pool = 0; pool < 40; ++pool) {
      const std::vector<std::int64_t> frames = vesk::draw_pool_frames(rng, k.frames, k.chunk, k.per_pool);
      if (k.pool_frames != 0) {
        EXPECT_EQ(frames.size(), k.pool_frames);
      }
      const std::set<std::int64_t> unique(frames.begin(), frames.end());
      EXPECT_EQ(unique.size(), frames.size());  // no frame twice in a pool
      seen.insert(frames.begin(), frames.end());
    }
    EXPECT_EQ(seen.size(), std::size_t(k.frames)) << k.frames << " frames in chunks of " << k.chunk;
    // The last frame belongs to the short tail, the part lost if the number of chunks were rounded
    // down.
    EXPECT_EQ(*seen.rbegin(), k.frames - 1);
  }
  // And through the trainer: a run with one short tail chunk reads it.
  const vesk::test::RuntimeRegistryGuard one_thread;
  const VesklibEnv env({{"VESKLIB_NATIVE_BATCH_CAP", "512"}});
  auto src = std::make_shared<StandInSource>();
  src->frames = 30;  // chunks of 24 and 6
  VESKCompressor c = streaming_compressor(src);
  // With one chunk per pool, the 6-frame tail cannot ride along with the full chunk. It has to be
  // drawn as a pool of its own for the count of 30 to be reached.
  c.streaming_chunks_in_pool = 1;
  printed([&] { c.fit({.epochs = 1, .early_stop = false}); });
  EXPECT_EQ(src->frames_read.size(), 30u);
}

// A third of the pixels are NaN, both while training and while measuring. One NaN that entered a
// sum would spread to the loss or to the metrics, so finite results show that the gaps were left
// out.
TEST(StreamingTraining, NoDataFramesAndGapsAreMaskedInMetrics) {
  const vesk::test::RuntimeRegistryGuard one_thread;
  const ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "512");
  auto src = std::make_shared<StandInSource>();
  src->gap = [](std::int64_t t, std::int64_t r, std::int64_t c) { return (t + r + c) % 3 == 0; };
  VESKCompressor c = streaming_compressor(src);
  printed([&] { c.fit({.epochs = 1, .early_stop = false}); });

  // The count after training is the baseline: a rejected batch size must fail before the source is
  // read again.
  const int reads_before = src->reads;
  EXPECT_THROW(c.compute_quality_metrics({.batch_size = 0}), ValueError);
  EXPECT_EQ(src->reads, reads_before);

  // Four frames spread over 0 to 29 lie 29 / 3 = 9.67 apart, which rounds to 0, 10, 19 and 29. A
  // batch of 7 divides neither the 80 pixels of a frame nor all 320, so a short last batch has to
  // be handled.
  const std::optional<Json> record = c.compute_quality_metrics({.n_frames = 4, .batch_size = 7});
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["source"], "streaming-sampled(4 frames)");
  // Frames 0, 10, 19, 29: two of every three pixels counted.
  std::int64_t expected = 0;
  for (const std::int64_t t : {0, 10, 19, 29}) {
    for (std::int64_t r = 0; r < 8; ++r) {
      for (std::int64_t col = 0; col < 10; ++col) expected += (t + r + col) % 3 != 0;
    }
  }
  // The loop above gives 214: of 320 pixels the four frames have 27, 26, 26 and 27 gaps.
  EXPECT_EQ((*record)["n_valid"], expected);
  const Json& band = (*record)["bands"][0];
  for (const char* key : {"rmse", "mae", "max"}) {
    EXPECT_TRUE(std::isfinite(band[key].get<double>())) << key;
  }
  // The field spans about 0.3, so an error under 0.1 needs a network that has learned something of
  // its form.
  EXPECT_LT(band["rmse"].get<double>(), 0.1);
}

// ---------------------------------------------------------------------------
// Resident-pool plan and driver

TEST(ResidentPlan, PassesShardsAndCorrectionsOnATableOfSizes) {
  // The first six fields are the inputs of the plan and the others its expected results. The
  // capacity is the number of samples one pool can hold, and pools lists the samples in each
  // shard.
  struct Case {
    std::int64_t valid, batch, epochs, capacity;
    double warmup, extra;
    std::int64_t pass_steps, passes, uniform, corrections_per_pass, total;
    std::vector<std::int64_t> pools;
  };
  // Under a million samples, passes repeat until a run has at least 2005 steps: in the first row
  // 2005 / 100 epochs needs 21 steps, and 11 passes of 2 give 22. At exactly 1,000,000 samples one
  // pass per epoch is enough, hence 200 steps.
  const std::vector<Case> cases = {
      {999999, 524288, 100, 999999, 0.0, 0.0, 2, 11, 22, 0, 2200, {999999}},
      {1000000, 524288, 100, 1000000, 0.0, 0.0, 2, 1, 2, 0, 200, {1000000}},
      {10000, 4096, 1, 10000, 0.0, 0.0, 3, 669, 2007, 0, 2007, {10000}},
      // Shards of 4 batches: 1,000,000 = 3 x 262144 + 213568.
      {1000000, 65536, 4, 262144, 0.25, 0.125, 16, 1, 16, 4 * 1, 4 * 16 + 3 * 4, {262144, 262144, 262144, 213568}},
      {3000000, 262144, 2, 3000000, 0.5, 0.125, 12, 1, 12, 2, 2 * 12 + 1 * 2, {3000000}},
      {5, 4, 0, 5, 0.0, 0.125, 2, 1003, 2006, 1, 0, {5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.valid);
    // Steps round up within each shard. In the row with four shards, three take 4 batches each and
    // the last, 213568 / 65536 = 3.26, takes 4 as well, giving 16. A quarter of the 4 epochs is
    // warm-up, so corrections are added in 3 of them.
    const ResidentPassPlan p = plan_resident_passes(k.valid, k.batch, k.epochs, k.capacity, k.warmup, k.extra, 16);
    EXPECT_EQ(p.pass_steps, k.pass_steps);
    EXPECT_EQ(p.passes_per_epoch, k.passes);
    EXPECT_EQ(p.uniform_steps_per_epoch, k.uniform);
    EXPECT_EQ(p.correction_steps_per_pass, k.corrections_per_pass);
    // With zero epochs the total is 0, yet the values per epoch are still worked out as for one
    // epoch: 2005 / 2 rounds up to 1003 passes.
    EXPECT_EQ(p.total_steps, k.total);
    EXPECT_EQ(p.pool_sizes, k.pools);
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < p.pool_sizes.size(); ++i) {
      // Shards lie end to end, so each offset is the sum of the sizes before it: 0, 262144, 524288
      // and 786432 for the four-shard row.
      EXPECT_EQ(p.pool_offsets[i], offset);
      offset += p.pool_sizes[i];
    }
  }
  // Rounded up, so a small share still gives one step: 1,000,000 samples are 4 batches and 12.5%
  // of them is half a step. No samples or a zero fraction gives none.
  EXPECT_EQ(correction_steps(1000000, 262144, 0.125), 1);
  EXPECT_EQ(correction_steps(3000000, 262144, 0.125), 2);
  EXPECT_EQ(correction_steps(0, 262144, 0.125), 0);
  EXPECT_EQ(correction_steps(3000000, 262144, 0.0), 0);

  // The final argument is the size of a sample in bytes: 262,144 x 16 is exactly 4 MiB, the figure
  // in the first line.
  const ResidentPassPlan shards = plan_resident_passes(1000000, 65536, 4, 262144, 0.25, 0.125, 16);
  EXPECT_EQ(shards.report_lines(4),
            (std::vector<std::string>{
                "Native resident GPU passes: 262,144 of 1,000,000 samples per pool, 4 MB, 4 pool(s)/pass",
                "Native epoch coverage: 1 complete pass(es), 16 uniform steps/epoch",
                "Native importance correction: starts after 1 epoch(s), +12.5% weighted steps per resident pool",
                "Native optimizer steps: 64 uniform + 12 importance"}));
  // The capacity exceeds the samples, so one pool takes them all and the wording changes to "all".
  // The 120,000 bytes print as 0 MB, and with no extra fraction the line on importance correction
  // is dropped.
  const ResidentPassPlan all = plan_resident_passes(10000, 4096, 1, 20000, 1.0, 0.0, 12);
  EXPECT_EQ(all.report_lines(1).front(), "Native resident GPU passes: all 10,000 samples, 0 MB, 1 pool(s)/pass");
  EXPECT_EQ(all.report_lines(1).size(), 3u);

  // Strides: 1 without a draw up to 2, coprime draws above.
  std::mt19937_64 rng(29071);
  // Comparing generators compares their whole state, so equality afterwards proves that the three
  // small sizes consumed no random number.
  const std::mt19937_64 untouched = rng;
  for (const std::int64_t n : {0, 1, 2}) EXPECT_EQ(random_stride(rng, n), 1);
  EXPECT_EQ(rng, untouched);
  for (int i = 0; i < 50; ++i) {
    // A stride with no factor in common with n visits each index once before repeating: from 0 in
    // steps of 5 modulo 12 come 0, 5, 10, 3, 8, 1, 6, 11, 4, 9, 2, 7. A stride of 4 would see
    // three indices.
    const std::int64_t s12 = random_stride(rng, 12);
    EXPECT_TRUE(s12 == 5 || s12 == 7 || s12 == 11) << s12;
    const std::int64_t s3 = random_stride(rng, 3);
    EXPECT_TRUE(s3 == 1 || s3 == 2);
  }
  EXPECT_EQ(with_commas(1048576), "1,048,576");
  EXPECT_EQ(with_commas(999), "999");

  // A negative fraction is refused when importance sampling is on and gives 0 when it is off.
  // Infinity is refused even when it is off.
  const ScopedEnv bad("VESKLIB_IMPORTANCE_EXTRA_FRAC", "-0.5");
  EXPECT_EQ(importance_extra_fraction(false), 0.0);
  EXPECT_THROW(importance_extra_fraction(true), ValueError);
  const ScopedEnv inf("VESKLIB_IMPORTANCE_EXTRA_FRAC", "inf");
  EXPECT_THROW(importance_extra_fraction(false), ValueError);
}

// The fake trainer computes nothing and records the calls made to it, so the driver's uploads and
// steps can be counted against the plan without a GPU.
TEST(ResidentDriver, RecordedCallsFollowThePlan) {
  const vesk::test::RuntimeRegistryGuard registry;
  const VesklibEnv env({{"VESKLIB_NATIVE_BATCH_CAP", "64"}});
  auto script = std::make_shared<vesk::test::FakeTrainerScript>();
  // Two GiB is far more than this data needs, which leaves the pool budget below as the limit that
  // forces several shards.
  script->storage_limit_bytes = std::int64_t{1} << 31;
  vesk::test::register_fake_trainer("wgpu", script);

  // 6 frames of 16 x 20 pixels, 3 bands: 1920 valid samples, 18 bytes each
  // in float16; a pool budget of 10,000 bytes holds 555, so 512 per shard.
  const ScopedEnv budget("VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", "0.0095367431640625");
  for (const bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotating" : "persistent");
    // All samples take 1920 x 18 = 34,560 bytes. That is within 8192 MB, so every shard stays
    // resident, but over 0.001 MB, about 1049 bytes, so the shards have to take turns.
    const ScopedEnv persistent("VESKLIB_NATIVE_PERSISTENT_MAX_MB", rotate ? "0.001" : "8192");
    // The script is shared by both rounds, so its record is emptied to keep the counts of one from
    // adding to the other.
    script->calls.clear();
    VESKCompressor c = quiet_compressor("native_wgpu");
    NDArray<float> cube(Shape{6, 16, 20, 3}, 0.5f);
    for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = float(i % 97) / 97.0f;
    c.volume = Volume(std::move(cube));
    // No pixel is masked, so the valid samples are exactly 6 x 16 x 20 = 1920, the number the plan
    // is built from.
    c.nodata_mask_vol = NDArray<bool>(Shape{6, 16, 20}, false);
    c.meta_info["t_norms"] = Json::array({0.0, 0.2, 0.4, 0.6, 0.8, 1.0});
    c.meta_info["height"] = 16;
    c.meta_info["width"] = 20;
    c.meta_info["n_bands"] = 3;
    printed([&] {
      c.prepare_training_data_optimized();
      c.build_vesk_model(small_model());
    });
    ASSERT_EQ(c.model->device(), "wgpu");
    const std::string out = printed([&] {
      EXPECT_TRUE(c.fit({.epochs = 2, .early_stop = false, .importance_sampling = true, .imp_warmup_frac = 0.5}));
    });
    // 1920 samples in shards of 512: 4 shards, 30 uniform steps per pass,
    // 2005 / 2 -> 1003 steps per epoch -> 34 passes; one correction step per
    // shard and pass in the second epoch.
    const ResidentPassPlan plan = plan_resident_passes(1920, 64, 2, 512, 0.5, 0.125, 18);
    ASSERT_EQ(plan.pool_sizes.size(), 4u);
    for (const std::string& line : plan.report_lines(2)) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line;
    // A uniform step may be issued through the blocking or the asynchronous call, so the two are
    // added. The plan asks for 34 x 30 = 1020 per epoch, 2040 in all.
    const std::size_t uniform =
        script->count("train_step_from_pool_range") + script->count("train_step_from_pool_range_async");
    EXPECT_EQ(std::int64_t(uniform), 2 * plan.uniform_steps_per_epoch);
    // Importance steps use a different call from uniform ones and can be counted apart: 34 passes
    // x 4 shards = 136, all in the second epoch.
    EXPECT_EQ(std::int64_t(script->count("train_step_from_pool_async")),
              plan.passes_per_epoch * plan.correction_steps_per_pass);
    if (!rotate) {
      // Persistent shards are sent once and reused by every pass. The last holds what remains:
      // 1920 - 3 x 512 = 384.
      EXPECT_EQ(script->count("append_indexed_training_pool"), 4u);
      EXPECT_EQ(script->count("clear_training_pools"), 1u);
      EXPECT_NE(out.find("  Persistent pool 4/4 uploaded (384 samples)\n"), std::string::npos) << out;
    } else {
      // Every pool visit of every pass uploads again.
      EXPECT_EQ(std::int64_t(script->count("append_indexed_training_pool")), 2 * plan.passes_per_epoch * 4);
      EXPECT_NE(out.find("Native rotating GPU pools: one shard resident at a time, 4 shard(s), 0 MB each\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("  Persistent pool 1/4 uploaded (512 samples, rotating)\n"), std::string::npos) << out;
    }
  }
}

// A pool is kept on the device if the storage limit and the fraction leave room for it. Otherwise
// batches are sent one at a time. Which trainer calls were recorded shows the road taken.
TEST(StreamingTraining, GpuTrainersTakeResidentPoolsWhenABatchFits) {
  const vesk::test::RuntimeRegistryGuard registry;
  const VesklibEnv env({{"VESKLIB_NATIVE_BATCH_CAP", "128"}});
  auto script = std::make_shared<vesk::test::FakeTrainerScript>();
  vesk::test::register_fake_trainer("wgpu", script);
  struct Case {
    std::int64_t storage;
    const char* fraction;
    bool resident;
  };
  // 24 bytes a sample: 2 MiB hold every sample of a pool; nothing fits 0 bytes.
  for (const Case k : {Case{2 << 20, "0.5", true}, Case{0, "0.5", false}, Case{2 << 20, "0", false}}) {
    script->calls.clear();
    // The source has 30 x 8 x 10 = 2400 samples, 57,600 bytes at 24 each, so even half of 2 MiB
    // holds them all. A limit of 0 and a fraction of 0 each leave no room.
    script->storage_limit_bytes = k.storage;
    const ScopedEnv fraction("VESKLIB_NATIVE_RESIDENT_POOL_FRACTION", k.fraction);
    auto src = std::make_shared<StandInSource>();
    // This repeats the set-up of streaming_compressor, which is tied to the CPU back end, for the
    // fake "wgpu" one.
    VESKCompressor c = quiet_compressor("native_wgpu");
    c.streaming_source = src;
    Json t_norms = Json::array();
    for (std::int64_t t = 0; t < src->frames; ++t) t_norms.push_back(double(t) / double(src->frames - 1));
    c.meta_info["t_norms"] = t_norms;
    c.meta_info["n_bands"] = 1;
    printed([&] {
      c.prepare_training_data_optimized();
      c.build_vesk_model(small_model());
    });
    printed([&] { EXPECT_TRUE(c.fit({.epochs = 1, .early_stop = false})); });
    const std::size_t pool_steps = script->count("train_step_from_pool") + script->count("train_step_from_pool_async");
    if (k.resident) {
      EXPECT_GE(script->count("upload_training_pool"), 1u);
      // One epoch still takes 2005 steps, because so small a source falls under the minimum run
      // length. The number is the same on both roads, so the choice of road does not alter the
      // amount of training.
      EXPECT_EQ(pool_steps, 2005u);
      EXPECT_EQ(script->count("train_step_streaming"), 0u);
    } else {
      EXPECT_EQ(script->count("upload_training_pool"), 0u);
      EXPECT_EQ(script->count("train_step_streaming"), 2005u);
    }
  }
  // Fractions and sizes that are no finite non-negative number are refused by name.
  for (const char* bad : {"-0.5", "nan", "inf"}) {
    // The storage limit is put back to a size that fits, since the loop above ended with other
    // settings and the refusal should come from the variable alone.
    script->storage_limit_bytes = 2 << 20;
    const ScopedEnv fraction("VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", bad);
    auto src = std::make_shared<StandInSource>();
    VESKCompressor c = quiet_compressor("native_wgpu");
    c.streaming_source = src;
    c.meta_info["t_norms"] = Json::array();
    // Identical times are enough here, as fit is expected to refuse before it trains on them.
    for (std::int64_t t = 0; t < src->frames; ++t) c.meta_info["t_norms"].push_back(0.0);
    c.meta_info["n_bands"] = 1;
    printed([&] {
      c.prepare_training_data_optimized();
      c.build_vesk_model(small_model());
    });
    const std::string msg = error_text<ValueError>([&] { c.fit({.epochs = 1}); });
    EXPECT_NE(msg.find("VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB"), std::string::npos) << bad << ": " << msg;
    // The refusal must leave no producer thread running, as with the other failures of a streaming
    // run.
    EXPECT_EQ(vesk::test::threads_left("vesk-native-str"), 0);
  }
}
