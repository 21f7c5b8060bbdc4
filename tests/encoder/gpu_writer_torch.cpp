// The CUDA back end's container writer on the CPU device with the portable
// network: what it saves reads back through the reader and the dataset layer
// with the values of the stored (quantised) network, the rectified container
// corrects every valid value to the threshold, the mask keeps every pixel
// without data, and a chunk trained from a stream can be saved.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu_test_util.hpp"
#include "support/temp_dir.hpp"
#include "support/torch_reader_backend.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/encoder/gpu/gpu_network_torch.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/reader/weight_unpack.hpp"
#include "vesk/utils/compression.hpp"
#include "writer_test_util.hpp"

namespace vesk::gpu {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

template <typename F>
std::string quietly(F&& fn) {
  CaptureStdout();
  try {
    fn();
  } catch (...) {
    GetCapturedStdout();
    throw;
  }
  return GetCapturedStdout();
}

std::vector<std::uint8_t> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ChunkSections only_chunk(const fs::path& container) {
  Container box(container);
  EXPECT_EQ(box.manifest.chunks.size(), 1u);
  return read_chunk_bytes(box.read_chunk(box.manifest.chunks.at(0).file));
}

// A band's count of compared values: its own, or the record's when equal.
std::int64_t band_count(const Json& record, std::size_t b) {
  const Json& band = record.at("bands").at(b);
  return band.contains("n_valid") ? band["n_valid"].get<std::int64_t>() : record.at("n_valid").get<std::int64_t>();
}

struct Cube {
  int t = 4, h = 6, w = 6;
  // Source value, NaN where the pixel has no data or the value is missing.
  float at(int f, int y, int x, int b) const {
    if (x == 0 && y == 0) return std::numeric_limits<float>::quiet_NaN();
    if (f == 1 && y == 2 && x == 3 && b == 0) return std::numeric_limits<float>::quiet_NaN();
    return cube_value(f, y, x, b);
  }
};

// The network's physical predictions for frame f at every pixel (H, W, 2),
// with whatever weights it holds now, denormalised as a reader does.
NDArray<float> network_frame(VESKCompressor& c, const Cube& cube, int f) {
  torch::NoGradGuard ng;
  const auto& range = c.meta_info["data_range"];
  const Json bs = c.config.value("block_size", Json::array({1, 1}));
  const int bh = bs[0].get<int>(), bw = bs[1].get<int>();
  const int hb = (cube.h + bh - 1) / bh, wb = (cube.w + bw - 1) / bw;
  const auto s = std::int64_t(c.xyz_cache->dim(0));
  auto xyz = torch::from_blob(c.xyz_cache->data(), {s, std::int64_t(c.xyz_cache->dim(1))}, torch::kFloat32);
  auto time = torch::full({s, 1}, (*c.time_lut)[std::size_t(f)]);
  auto out = c.model->forward(torch::cat({xyz, time}, 1)).first.contiguous();
  NDArray<float> frame({std::size_t(cube.h), std::size_t(cube.w), 2}, 0.0f);
  for (int by = 0; by < hb; ++by)
    for (int bx = 0; bx < wb; ++bx)
      for (int m = 0; m < bh * bw; ++m) {
        const int y = by * bh + m / bw, x = bx * bw + m % bw;
        if (y >= cube.h || x >= cube.w) continue;
        for (int b = 0; b < 2; ++b) {
          const float lo = range[b][0].get<float>(), hi = range[b][1].get<float>();
          frame(y, x, b) = out[by * wb + bx][m * 2 + b].item<float>() * (hi - lo) + lo;
        }
      }
  return frame;
}

class GpuWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    torch::set_num_threads(1);
    torch::manual_seed(11);
    ::unsetenv("VESKLIB_STREAM_THRESHOLD_GB");
  }
  std::unique_ptr<VESKCompressor> trained(std::vector<double> block = {1, 1}, int epochs = 30,
                                          bool force_zero = false, bool use_log = false) {
    auto c = std::make_unique<VESKCompressor>();
    quietly([&] {
      set_cube(*c, cube.t, cube.h, cube.w);
      c->global_start_date = DateTime(2020, 1, 1);
      c->global_end_date = DateTime(2020, 1, 4);
      c->prepare_training_data_optimized(
          {.use_log = use_log, .force_zero_training = force_zero, .block_size = block});
      c->build_vesk_model(small_model(block));
      c->fit({.epochs = epochs, .batch_size = 32, .lr = 0.02, .force_zero_training = force_zero});
    });
    return c;
  }
  Cube cube;
  BackendHooksGuard guard_{cpu_hooks()};
  test::TempDir dir;
};

// Every weights mode and mask mode: the container validates, the reader (on
// the native runtime and on the tcnn_cuda road) and the dataset layer decode
// exactly what the network gives with the stored weights, the mask marks the
// pixel without data, and saving leaves the trained weights in the network.
TEST_F(GpuWriter, EveryWeightsAndMaskModeReadsBackAsTheStoredNetwork) {
  auto c = trained();
  const std::vector<float> trained_weights = c->model->flat_weights();
  struct Case {
    int bits;
    const char* mask;
    const char* mode;
    int flag;
  };
  for (const Case& k : {Case{8, "static", "int8_per_tensor_f16dec", 0}, Case{16, "dynamic", "int16_per_tensor_f16dec", 1},
                        Case{0, "no", "float16", -1}}) {
    SCOPED_TRACE(k.mode);
    const fs::path path = dir / (std::string(k.mode) + ".vesk");
    const std::string text = quietly([&] { c->save_vesk(path, {.quantization_bit = k.bits, .mask_mode = k.mask}); });
    EXPECT_THAT(text, HasSubstr("Packaging VESK assets..."));
    EXPECT_EQ(c->model->flat_weights(), trained_weights);
    const auto [status, report] = test::vesklib_validate(path);
    EXPECT_EQ(status, 0) << report;

    const ChunkSections s = only_chunk(path);
    EXPECT_EQ(s.chunk_meta.quantization_info.mode, k.mode);
    EXPECT_EQ(s.chunk_meta.model_config["train_mode"], "tcnn_cuda");
    const Json& q = s.chunk_meta.extras.at("quality_metrics");
    EXPECT_EQ(q["source"], "sampled(4f)");
    EXPECT_EQ(q["bands"].size(), 2u);
    if (k.flag < 0) {
      EXPECT_TRUE(s.mask_bytes.empty());
    } else {
      const auto m = test::decode_mask(s.mask_bytes);
      EXPECT_EQ(s.mask_bytes[0], k.flag);
      for (const auto& frame : m.nodata) {
        for (std::size_t p = 0; p < frame.size(); ++p) EXPECT_EQ(frame[p], p == 0) << p;
      }
    }
    // save_chunk_blob writes the same chunk on its own.
    const fs::path blob_path = dir / "parts" / (std::string(k.mode) + ".veskc");
    SavedChunkBlob saved;
    quietly([&] { saved = c->save_chunk_blob(blob_path, {.quantization_bit = k.bits, .mask_mode = k.mask}); });
    Container box(path);
    EXPECT_EQ(read_file_bytes(blob_path), box.read_chunk(box.manifest.chunks.at(0).file));
    EXPECT_EQ(saved.chunk_meta, s.chunk_meta);
    EXPECT_EQ(box.meta.dtype, "float32");
    ASSERT_TRUE(box.meta.time);
    EXPECT_EQ(box.meta.time->global_start, "2020-01-01T00:00:00Z");
    EXPECT_EQ((*box.meta.time->values)[0], "2020-01-01T00:00:00Z");
    EXPECT_FALSE(box.meta.bands[0].valid_range);

    // What the stored weights give in the network itself.
    const std::vector<std::uint8_t> raw = fast_decompress(s.weights_bytes);
    const NDArray<float> stored = decode_weights_from_raw(raw, s.chunk_meta.quantization_info.to_dict());
    c->model->load_flat_weights(std::span<const float>(stored.data(), stored.size()));
    VESKReader native("native_cpu");
    quietly([&] { native.load(path); });
    test::TorchBackend backend;
    VESKReader portable("tcnn_cuda");
    quietly([&] { portable.load(path); });
    VESKDataset dataset(path);
    for (int f = 0; f < cube.t; ++f) {
      const NDArray<float> want = network_frame(*c, cube, f);
      const NDArray<float> a = native.reconstruct_single_frame(f);
      const NDArray<float> b = portable.reconstruct_single_frame(f);
      const NDArray<float> d = dataset.read(f);
      ASSERT_EQ(a.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        const bool masked = k.flag >= 0 && i < 2;  // pixel (0, 0)
        if (masked) {
          EXPECT_TRUE(std::isnan(d[i])) << i;
          continue;
        }
        EXPECT_NEAR(a[i], want[i], 2e-4) << f << " " << i;
        EXPECT_NEAR(b[i], want[i], 2e-4) << f << " " << i;
        EXPECT_NEAR(d[i], want[i], 2e-4) << f << " " << i;
      }
    }
    c->model->load_flat_weights(trained_weights);
  }
}

// The rectified container corrects every valid value to within the threshold,
// with and without blocks (a 5 x 5 cube in 2 x 2 blocks pads a row and a
// column, which take no part); residuals are measured with the stored weights
// and stored at pixel positions.
TEST_F(GpuWriter, RectifiedContainerCorrectsEveryValueWithAndWithoutBlocks) {
  // Small enough that no training run fits the cube this closely: a run
  // that did would leave the residuals nothing to correct and save no
  // rectified container.
  const double threshold = 0.001;
  struct Case {
    std::vector<double> block;
    bool use_log;
    int bits;
    const char* mask;
  };
  for (const Case& k : {Case{{1, 1}, false, 16, "static"}, Case{{2, 2}, false, 8, "dynamic"},
                        Case{{1, 1}, true, 0, "no"}}) {
    const std::vector<double>& block = k.block;
    SCOPED_TRACE(std::to_string(block[0]) + (k.use_log ? " log" : ""));
    cube = Cube{.t = 4, .h = 5, .w = 5};
    auto c = trained(block, 10, false, k.use_log);
    const std::string stem = "cube" + std::to_string(int(block[0])) + (k.use_log ? "log" : "");
    const fs::path path = dir / (stem + ".vesk");
    const std::string text = quietly([&] {
      c->save_vesk(path, {.quantization_bit = k.bits, .mask_mode = k.mask, .save_residuals = true,
                          .residual_threshold = threshold});
    });
    EXPECT_THAT(text, HasSubstr("Computing Physical Residuals (Threshold=0.001, Quantize=int16)..."));
    const fs::path rect = dir / (stem + "-rectified.vesk");
    ASSERT_TRUE(fs::exists(rect)) << text;
    const auto [status, report] = test::vesklib_validate(rect);
    EXPECT_EQ(status, 0) << report;

    const ChunkSections s = only_chunk(rect);
    ASSERT_TRUE(s.chunk_meta.residual_info);
    EXPECT_EQ(s.chunk_meta.residual_info->value_mode, "perframe_int16");
    EXPECT_GT(s.chunk_meta.residual_info->outlier_count, 0);
    const Json& after = s.chunk_meta.extras.at("quality_metrics");
    EXPECT_EQ(after["source"], "residual");
    EXPECT_EQ(s.chunk_meta.extras.at("quality_metrics_pre_residual")["source"], "model");
    // Every valid finite value counts once: 24 valid pixels x 4 frames, one NaN.
    EXPECT_EQ(band_count(after, 0), 24 * 4 - 1);
    EXPECT_EQ(band_count(after, 1), 24 * 4);
    for (const Json& band : after["bands"]) EXPECT_LT(band["max"].get<double>(), threshold);

    VESKReader reader("native_cpu");
    quietly([&] { reader.load(rect); });
    double worst = 0.0;
    for (int f = 0; f < cube.t; ++f) {
      const NDArray<float> got = reader.reconstruct_single_frame(f);
      for (int y = 0; y < cube.h; ++y)
        for (int x = 0; x < cube.w; ++x)
          for (int b = 0; b < 2; ++b) {
            const float want = cube.at(f, y, x, b);
            if (std::isnan(want)) continue;
            worst = std::max(worst, std::fabs(double(got(std::size_t(y), std::size_t(x), std::size_t(b))) - want));
          }
    }
    EXPECT_LT(worst, threshold + 1e-4);
  }
}

// Residual positions are pixel-cube positions, also in block layout, and
// with threshold 0 every valid finite value is in the track once.
TEST_F(GpuWriter, ResidualPositionsArePixelPositionsInEveryLayout) {
  for (const std::vector<double>& block : {std::vector<double>{1, 1}, std::vector<double>{2, 2}}) {
    cube = Cube{.t = 3, .h = 5, .w = 5};
    auto c = trained(block, 2);
    ResidualResult r;
    quietly([&] { r = c->compute_residuals({.threshold = 0.0, .batch_size = 7}); });
    std::map<std::int64_t, float> track;
    for (std::size_t k = 0; k < r.positions.size(); ++k) track[r.positions[k]] = r.values[k];
    EXPECT_EQ(track.size(), r.positions.size());  // no position twice
    std::size_t expected = 0;
    for (int f = 0; f < cube.t; ++f)
      for (int y = 0; y < cube.h; ++y)
        for (int x = 0; x < cube.w; ++x)
          for (int b = 0; b < 2; ++b) {
            const std::int64_t p = ((std::int64_t(f) * cube.h + y) * cube.w + x) * 2 + b;
            if (std::isnan(cube.at(f, y, x, b))) {
              EXPECT_EQ(track.count(p), 0u) << p;
            } else {
              ++expected;
              EXPECT_EQ(track.count(p), 1u) << p;
            }
          }
    EXPECT_EQ(track.size(), expected);
    ASSERT_TRUE(c->quality_metrics_resid.is_object());
    for (const Json& band : c->quality_metrics_resid["bands"]) EXPECT_EQ(band["max"], 0.0);
  }
}

// The stored mask keeps every pixel without data: with force-zero training
// (which trains them as zeros) and in block layout (where training knows
// validity per block only).
TEST_F(GpuWriter, MaskKeepsEveryPixelWithoutData) {
  for (const auto& [block, force_zero] :
       {std::pair{std::vector<double>{1, 1}, true}, std::pair{std::vector<double>{2, 2}, false},
        std::pair{std::vector<double>{2, 2}, true}}) {
    VESKCompressor c;
    quietly([&] {
      set_cube(c, 2, 5, 5);
      c.prepare_training_data_optimized({.force_zero_training = force_zero, .block_size = block});
      c.build_vesk_model(small_model(block));
    });
    std::vector<std::uint8_t> blob;
    quietly([&] { blob = c.build_mask_bytes("dynamic", 2, 5, 5); });
    const auto m = test::decode_mask(blob);
    ASSERT_EQ(m.frames, 2);
    for (const auto& frame : m.nodata) {
      for (std::size_t p = 0; p < frame.size(); ++p) EXPECT_EQ(frame[p], p == 0) << p;
    }
    EXPECT_THROW(quietly([&] { c.build_mask_bytes("Dynamic", 2, 5, 5); }), ValueError);
  }
}

// A Zarr variable read into memory: NaN values are no data in the stored
// mask, and the declared valid range is the bands' valid range.
class NanZarr final : public ZarrSource {
 public:
  std::int64_t n_timesteps() const override { return 2; }
  std::int64_t height() const override { return 3; }
  std::int64_t width() const override { return 3; }
  std::int64_t n_bands() const override { return 1; }
  std::optional<std::pair<double, double>> valid_range() const override { return std::make_pair(0.0, 10.0); }
  Volume read_timesteps(std::span<const std::int64_t> idx) override {
    NDArray<float> out({idx.size(), 3, 3, 1}, 0.5f);
    for (std::size_t i = 0; i < idx.size(); ++i) out(i, 1, 2, 0) = std::nanf("");  // pixel 5 in every frame
    out(0, 0, 0, 0) = std::nanf("");                                                  // pixel 0 in frame 0
    return Volume(std::move(out));
  }
  Json build_meta_info() const override {
    return Json{{"timestamps", Json::array({"2021-03-01", "2021-03-02"})},
                {"t_norms", Json::array({0.0, 1.0})},
                {"height", 3},
                {"width", 3},
                {"n_bands", 1}};
  }
  double scale_factor() const override { return 1.0; }
  std::pair<DateTime, DateTime> time_range() const override { return {DateTime(2021, 3, 1), DateTime(2021, 3, 2)}; }
};

TEST_F(GpuWriter, ZarrNoDataValuesAreMaskedAndTheValidRangeIsDeclared) {
  VESKCompressor c;
  c.zarr_source_opener = [](const ZarrSourceOptions&) { return std::make_shared<NanZarr>(); };
  quietly([&] {
    c.load_dataset_zarr("store.zarr", {.valid_range = std::make_pair(0.0, 10.0)});
    c.prepare_training_data_optimized();
  });
  std::vector<std::uint8_t> blob;
  quietly([&] { blob = c.build_mask_bytes("dynamic", 2, 3, 3); });
  const auto m = test::decode_mask(blob);
  ASSERT_EQ(m.frames, 2);
  for (std::size_t p = 0; p < 9; ++p) {
    EXPECT_EQ(m.nodata[0][p], p == 0 || p == 5) << p;
    EXPECT_EQ(m.nodata[1][p], p == 5) << p;
  }
  const Meta meta = c.build_outer_meta({2, 3, 3, 1});
  EXPECT_EQ(meta.bands[0].valid_range, (std::vector<double>{0.0, 10.0}));
}

// Stored weights that the format cannot hold are refused by name, and a
// width the format has no layout for is an error.
TEST_F(GpuWriter, UnstorableWeightsAndWidthsAreRefused) {
  auto c = trained({1, 1}, 1);
  EXPECT_THROW(quietly([&] { c->build_weights_bytes(32); }), ValueError);
  // The decoder's first weight, after the grid components.
  const auto parts = c->model->weight_components();
  ASSERT_TRUE(parts);
  std::size_t decoder_at = 0;
  for (std::size_t k = 0; k + 1 < parts->first.size(); ++k) decoder_at += parts->first[k].size();
  const std::vector<float> good = c->model->flat_weights();
  struct Case {
    std::size_t at;
    float value;
    int bits;
    const char* fragment;
  };
  for (const Case& k : {Case{0, std::nanf(""), 8, "'spatial' holds a non-finite weight"},
                        Case{decoder_at, std::numeric_limits<float>::infinity(), 0, "'decoder' holds a non-finite weight"},
                        Case{decoder_at, 1e6f, 16, "'decoder' holds a weight beyond the float16 range"}}) {
    std::vector<float> w = good;
    w[k.at] = k.value;
    c->model->load_flat_weights(w);
    const float got = c->model->flat_weights()[k.at];
    ASSERT_TRUE(got == k.value || (std::isnan(got) && std::isnan(k.value)));
    try {
      quietly([&] { c->build_weights_bytes(k.bits); });
      ADD_FAILURE() << "no error for " << k.fragment;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.fragment));
    }
  }
  c->model->load_flat_weights(good);
  const fs::path path = dir / "bad.vesk";
  EXPECT_THROW(quietly([&] { c->save_vesk(path, {.quantization_bit = 12}); }), ValueError);
  EXPECT_FALSE(fs::exists(path));
}

// A stream over set_cube's band 0, mapped onto [0, 1] by the range (-1, 1).
class CubeStream final : public StreamingSource {
 public:
  std::int64_t n_timesteps() const override { return 4; }
  std::int64_t height() const override { return 6; }
  std::int64_t width() const override { return 6; }
  std::int64_t n_bands() const override { return 1; }
  std::optional<std::pair<double, double>> valid_range() const override { return std::make_pair(-1.0, 1.0); }
  Volume read_timesteps(std::span<const std::int64_t> idx) override {
    NDArray<float> out({idx.size(), 6, 6, 1}, 0.0f);
    for (std::size_t i = 0; i < idx.size(); ++i)
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
          const float v = cube_value(int(idx[i]), y, x, 0);
          out(i, std::size_t(y), std::size_t(x), 0) = (y == 0 && x == 0) ? std::nanf("") : float((v + 1.0) / 2.000001);
        }
    return Volume(std::move(out));
  }
};

// A chunk trained from a stream saves: its accuracy is measured on frames
// read from the stream; residuals stay refused with their message.
TEST_F(GpuWriter, AChunkTrainedFromAStreamSaves) {
  auto c = std::make_unique<VESKCompressor>();
  quietly([&] {
    c->streaming_source = std::make_shared<CubeStream>();
    Json ts = Json::array(), tn = Json::array();
    for (int f = 0; f < 4; ++f) {
      ts.push_back("2020-01-0" + std::to_string(f + 1));
      tn.push_back(f / 3.0);
    }
    c->meta_info = Json{{"timestamps", ts}, {"t_norms", tn}, {"height", 6}, {"width", 6}, {"n_bands", 1}};
    c->prepare_training_data_optimized();
    c->build_vesk_model(small_model());
    c->fit({.epochs = 2, .batch_size = 64});
  });
  const fs::path path = dir / "streamed.vesk";
  quietly([&] { c->save_vesk(path, {.quantization_bit = 16, .mask_mode = "static"}); });
  const ChunkSections s = only_chunk(path);
  const Json& q = s.chunk_meta.extras.at("quality_metrics");
  EXPECT_EQ(q["source"], "sampled(4f)");
  EXPECT_EQ(band_count(q, 0), 4 * 35);  // pixel (0, 0) is NaN in every frame
  // The mask comes from the stream: pixel (0, 0) reads back as no data.
  EXPECT_FALSE(s.mask_bytes.empty());
  VESKReader reader("native_cpu");
  quietly([&] { reader.load(path); });
  for (int f = 0; f < 4; ++f) {
    const NDArray<float> frame = reader.reconstruct_single_frame(f);
    EXPECT_TRUE(std::isnan(frame(0, 0, 0))) << f;
    EXPECT_FALSE(std::isnan(frame(2, 3, 0))) << f;
  }

  try {
    quietly([&] { c->save_vesk(dir / "streamed2.vesk", {.save_residuals = true}); });
    ADD_FAILURE() << "no error";
  } catch (const NotImplementedError& e) {
    EXPECT_THAT(e.what(), HasSubstr("save_residuals is not yet supported in zarr_streaming mode"));
  }
}

// The sampled quality pass: frame choice, the source text, and in block
// layout only the real pixels count (padding and no-data pixels do not).
TEST_F(GpuWriter, SampledQualityCountsRealPixelsOnly) {
  cube = Cube{.t = 4, .h = 5, .w = 5};
  auto c = trained({2, 2}, 1);
  std::optional<Json> q;
  quietly([&] { q = c->compute_quality_metrics({.n_frames = 3, .batch_size = 5}); });
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["source"], "sampled(3f)");  // frames 0, 2, 3 (1.5 rounds to 2)
  EXPECT_EQ(band_count(*q, 0), 24 * 3);
  EXPECT_EQ(band_count(*q, 1), 24 * 3);
  quietly([&] { q = c->compute_quality_metrics({.n_frames = 4}); });
  EXPECT_EQ(band_count(*q, 0), 24 * 4 - 1);  // frame 1 holds the NaN value
  c->model.reset();
  EXPECT_FALSE(c->compute_quality_metrics());
}

}  // namespace
}  // namespace vesk::gpu
