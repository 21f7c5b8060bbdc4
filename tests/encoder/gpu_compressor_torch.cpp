// The CUDA back end's training on the CPU device with the portable network:
// model building, parameter groups, importance weights, losses, both training
// loops, the out-of-memory hand-over and producer failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <regex>

#include "support/temp_dir.hpp"
#include "support/zarr_store.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/encoder/gpu/gpu_network_torch.hpp"
#include "gpu_test_util.hpp"

namespace vesk::gpu {
namespace {

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Mean squared error of the model over the finite targets of the valid rows.
double valid_mse(VESKCompressor& c) {
  torch::NoGradGuard ng;
  // Mask and values share one flat index, frame by frame: entry i belongs to frame i / s and pixel
  // i % s, where s is the number of rows in xyz_cache. With 36 pixels a frame, entry 40 is pixel 4
  // of frame 1.
  const auto& m = *c.cpu_mask;
  std::vector<std::int64_t> rows;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i]) rows.push_back(std::int64_t(i));
  }
  auto idx = torch::tensor(rows, torch::kInt64);
  const auto s = std::int64_t(c.xyz_cache->dim(0));
  // from_blob borrows the compressor's buffers without copying them, so these tensors are valid
  // only while c keeps its caches, which holds for the length of this call.
  auto xyz = torch::from_blob(c.xyz_cache->data(), {s, std::int64_t(c.xyz_cache->dim(1))}, torch::kFloat32);
  auto lut = torch::from_blob(c.time_lut->data(), {std::int64_t(c.time_lut->size())}, torch::kFloat32);
  // The stored values may be half or single precision. The blob must be read with the type it was
  // written in and only then widened, or the bytes would be taken for other numbers.
  auto vals = torch::from_blob(c.cpu_values->data(), {c.cpu_values->rows(), c.cpu_values->cols()},
                               c.cpu_values->dtype() == VolumeDType::float16 ? torch::kHalf : torch::kFloat32)
                  .to(torch::kFloat32);
  auto coords =
      torch::cat({xyz.index_select(0, idx % s), lut.index_select(0, torch::div(idx, s, "floor")).unsqueeze(1)}, 1);
  // The coordinates are built as xyz columns followed by one time column, the layout this model is
  // fed. The second tensor that forward returns plays no part in the error.
  auto pred = c.model->forward(coords).first;
  return criterion_mse(pred, vals.index_select(0, idx)).item<double>();
}

// Mean squared error of the model over the finite values of every frame of
// the compressor's stream.
double stream_mse(VESKCompressor& c) {
  torch::NoGradGuard ng;
  auto& src = *c.streaming_source;
  // Asks for frames 0 to n - 1 in one read, so row k of the flattened result is frame k / s, pixel
  // k % s, matching the coordinates built below.
  std::vector<std::int64_t> idx(std::size_t(src.n_timesteps()));
  std::iota(idx.begin(), idx.end(), std::int64_t{0});
  const Volume frames = src.read_timesteps(idx);
  const Shape& shape = volume_shape(frames);
  const auto t = std::int64_t(shape[0]), s = std::int64_t(shape[1] * shape[2]), b = std::int64_t(shape[3]);
  auto vals = std::visit(
      [&](const auto& a) {
        auto out = torch::empty({t * s, b}, torch::kFloat32);
        // The volume is a variant over element types, so each value is converted to float one by
        // one. The new tensor is contiguous, which is what makes writing through a flat pointer
        // correct.
        for (std::int64_t i = 0; i < t * s * b; ++i) out.data_ptr<float>()[i] = float(a[std::size_t(i)]);
        return out;
      },
      frames);
  auto rows = torch::arange(t * s, torch::kInt64);
  auto xyz = torch::from_blob(c.xyz_cache->data(), {s, std::int64_t(c.xyz_cache->dim(1))}, torch::kFloat32);
  auto lut = torch::from_blob(c.time_lut->data(), {std::int64_t(c.time_lut->size())}, torch::kFloat32);
  auto coords =
      torch::cat({xyz.index_select(0, rows % s), lut.index_select(0, torch::div(rows, s, "floor")).unsqueeze(1)}, 1);
  return criterion_mse(c.model->forward(coords).first, vals).item<double>();
}

// Runs the training tests on the CPU through replaced back-end hooks. Before each test it fixes
// the thread count and the random seed and clears the two environment variables that steer fit, so
// that a setting from the shell or from an earlier test cannot change the road taken. Tests get a
// compressor ready for fit from prepared() and mostly compare its error before and after training.
class GpuTraining : public ::testing::Test {
 protected:
  void SetUp() override {
    // One thread and a fixed seed keep the starting weights and the order of floating-point sums
    // repeatable; the tests' thresholds on the error after training rely on that.
    torch::set_num_threads(1);
    torch::manual_seed(7);
    ::unsetenv("VESKLIB_STREAM_THRESHOLD_GB");
    ::unsetenv("VESKLIB_IMPORTANCE_EXTRA_FRAC");
  }
  // Goes through the steps fit needs in order: cube, training data, model. The same block size
  // goes to the data and to the model, since the width of the target rows and of the model's
  // output must agree.
  std::unique_ptr<VESKCompressor> prepared(std::vector<double> block = {1, 1}) {
    auto c = std::make_unique<VESKCompressor>();
    set_cube(*c);
    c->prepare_training_data_optimized({.block_size = block});
    c->build_vesk_model(small_model(block));
    return c;
  }
  // Being a member, the guard is built before SetUp runs and lives until the test is over, so the
  // model is built and trained under the CPU hooks.
  BackendHooksGuard guard_{cpu_hooks()};
};

// A stream over the same cube as set_cube (band 0 only), normalised.
class CubeStream final : public StreamingSource {
 public:
  std::int64_t n_timesteps() const override { return frames; }
  std::int64_t height() const override { return 6; }
  std::int64_t width() const override { return 6; }
  std::int64_t n_bands() const override { return 1; }
  std::optional<std::pair<double, double>> valid_range() const override { return std::make_pair(-1.0, 1.0); }
  Volume read_timesteps(std::span<const std::int64_t> idx) override {
    // With the default of -1 the test stops at the first condition and reads stays at 0. With
    // fail_after = 3, reads 0, 1 and 2 succeed and the fourth call throws, as does each one after
    // it.
    if (fail_after >= 0 && reads++ >= fail_after) throw RuntimeError("stream read failed: disk gone");
    NDArray<float> out({idx.size(), 6, 6, 1}, 0.0f);
    for (std::size_t i = 0; i < idx.size(); ++i)
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
          // The value depends on the frame number asked for, not on its place in idx, so a frame
          // reads the same in whatever order or grouping it is requested.
          const float v = 0.2f + 0.5f * std::sin(0.5f * x + 0.3f * y + 0.4f * float(idx[i]));
          // Maps the valid range of -1 to 1 onto 0 to 1, as a normalised stream delivers it. At
          // frame 0, x = y = 0, v is 0.2 and the stored value 0.6.
          out(i, std::size_t(y), std::size_t(x), 0) = (v + 1.0f) / 2.0f;
        }
    return Volume(std::move(out));
  }
  int fail_after = -1;
  int reads = 0;
  // Can be changed after the compressor is built, which lets a test empty the stream behind
  // metadata that still describes four frames.
  std::int64_t frames = 4;
};

// Stands in for a loader: it sets the source and writes the metadata by hand, and both must be
// there before the training data is prepared. The four time stamps 0 to 3 are normalised by f /
// 3.0 to 0, 1/3, 2/3 and 1.
std::unique_ptr<VESKCompressor> streamed(std::shared_ptr<CubeStream> src) {
  auto c = std::make_unique<VESKCompressor>();
  c->streaming_source = src;
  Json ts = Json::array(), tn = Json::array();
  for (int f = 0; f < 4; ++f) {
    ts.push_back(f);
    tn.push_back(f / 3.0);
  }
  c->meta_info = Json{{"timestamps", ts}, {"t_norms", tn}, {"height", 6}, {"width", 6}, {"n_bands", 1}};
  c->prepare_training_data_optimized();
  c->build_vesk_model(small_model());
  return c;
}

// ---------------------------------------------------------------------------

TEST_F(GpuTraining, ModelConfigAndParameterGroups) {
  CaptureStdout();
  auto c = prepared({2, 2});
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Building VESK Model (Quality: xy=10, t=10, disable_temporal=False)...\n"
                             "Detected Spatial Dims: 2 (based on norm_mode=3)\n"));
  EXPECT_EQ(c->config.size(), 20u);
  EXPECT_EQ(c->config["type"], "VESKNetwork");
  EXPECT_EQ(c->config["block_size"], Json::array({2, 2}));
  // The network answers for a whole block at once: 8 outputs over the 4 pixels of a 2 x 2 block
  // leave 2 for each pixel.
  EXPECT_EQ(c->model->output_dim(), 8);
  auto [hash, mlp] = split_optimizer_params(*c);
  EXPECT_EQ(hash.size(), 2u);  // spatial grid, then the phenology grid
  EXPECT_EQ(hash[0].numel(), c->model->module_parameters("enc_spatial")->front().numel());
  EXPECT_EQ(mlp.size(), c->model->module_parameters("decoder")->size());
  VESKCompressor empty;
  // A compressor without a model gives an empty list instead of failing.
  EXPECT_TRUE(split_optimizer_params(empty).first.empty());
  BuildModelOptions missing = small_model();
  // The hidden width has no fallback: leaving it unset is refused with a TypeError when the model
  // is built.
  missing.decoder_hidden.reset();
  EXPECT_THROW(c->build_vesk_model(missing), TypeError);
}

// Predicts the same fixed row for every input, so expected errors can be worked out by hand. It
// also keeps a real training flag, which lets a test see the mode the network is left in.
class FixedNetwork final : public TrainableNetwork {
 public:
  explicit FixedNetwork(torch::Tensor row) : row_(std::move(row)) {}
  std::pair<torch::Tensor, torch::Tensor> forward(const torch::Tensor& x) override {
    // Adding 0.0 * w_ leaves the values as they are but ties the output to a parameter that
    // requires a gradient, so the result belongs to the autograd graph as a trained network's
    // does.
    return {row_.unsqueeze(0).expand({x.size(0), row_.size(0)}) + 0.0 * w_, {}};
  }
  std::vector<torch::Tensor> parameters() const override { return {w_}; }
  std::optional<std::vector<torch::Tensor>> module_parameters(const std::string&) const override {
    return std::nullopt;
  }
  double ref_t_for_deformation() const override { return -1.0; }
  std::int64_t output_dim() const override { return row_.size(0); }
  void to(const torch::Device&) override {}
  void train(bool on) override { training_ = on; }
  bool is_training() const override { return training_; }
  std::vector<float> flat_weights() const override { return {}; }
  void load_flat_weights(std::span<const float>) override {}
  bool training_ = true;

 private:
  torch::Tensor row_;
  torch::Tensor w_ = torch::zeros({1}, torch::requires_grad());
};

TEST_F(GpuTraining, ImportanceWeightsIgnoreNonFiniteTargets) {
  CaptureStdout();
  VESKCompressor c;
  GetCapturedStdout();
  auto net = std::make_shared<FixedNetwork>(torch::tensor({2.0f, 7.0f, 3.0f, 3.0f}));
  c.model = net;
  const float nan = std::nanf("");
  // Against the fixed row 2, 7, 3, 3 the first target row has squared errors 1, 0 and 4 over its
  // three finite entries, a mean of 5/3. The second row has no finite target, and the third is met
  // exactly.
  auto values = torch::tensor({1.0f, nan, 3.0f, 5.0f, nan, nan, nan, nan, 2.0f, 7.0f, 3.0f, 3.0f}).reshape({3, 4});
  auto xyz = torch::zeros({3, 2});
  auto lut = torch::zeros({1});
  auto pos = torch::tensor({0, 1, 2}, torch::kInt64);
  struct Case {
    double alpha;
    std::array<float, 3> w;
  };
  // The weight is the row's mean error raised to alpha: 5/3 at 1, its root 1.2909944 at 0.5, and 1
  // for every row at 0. The floor of 1e-8 comes after the power; applied before it, alpha 0.5
  // would give 1e-4 for the last two rows, which the tolerance of 1e-6 rejects.
  for (const Case& k :
       {Case{1.0, {5.0f / 3.0f, 1e-8f, 1e-8f}}, Case{0.5, {1.2909944f, 1e-8f, 1e-8f}}, Case{0.0, {1.0f, 1.0f, 1.0f}}}) {
    // Batches of 2 over 3 positions: the short last batch fills the last entry.
    auto w = importance_weights(c, pos, values, xyz, lut, 3, 2, k.alpha);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i].item<float>(), k.w[std::size_t(i)], 1e-6) << k.alpha << " " << i;
  }
  // Weights are computed in the middle of training, so the network has to be back in training mode
  // afterwards.
  EXPECT_TRUE(net->is_training());
  EXPECT_EQ(importance_weights(c, torch::empty({0}, torch::kInt64), values, xyz, lut, 3, 2, 1.0).numel(), 0);
}

TEST_F(GpuTraining, EveryLossIgnoresNonFiniteTargets) {
  const float nan = std::nanf("");
  auto preds = torch::tensor({0.5f, 0.2f, 0.9f, 0.1f, 0.3f, 0.7f}).reshape({2, 3}).requires_grad_(true);
  auto targets = torch::tensor({0.4f, nan, 0.8f, 0.2f, 0.3f, INFINITY}).reshape({2, 3});
  auto finite_only = torch::tensor({0.4f, 0.0f, 0.8f, 0.2f, 0.3f, 0.0f}).reshape({2, 3});
  CaptureStdout();
  for (const std::string type :
       {"MSE", "MSE_REL", "MSE_REL03", "MSE_REL_B3_03", "MSE_RRMSE", "L1", "MSE_SAM", "MSE_LAI_FPAR", "S2_SR"}) {
    SCOPED_TRACE(type);
    auto loss = select_loss(type, torch::ones({3}))(preds, targets);
    ASSERT_TRUE(std::isfinite(loss.item<double>()));
    // All losses share one preds tensor and backward adds to its gradient. Without clearing it, a
    // NaN left by one loss would make each later one fail too.
    if (preds.grad().defined()) preds.mutable_grad().zero_();
    loss.backward();
    // A finite loss is not enough: a missing target masked out too late can still send NaN back
    // through the gradient, and one such step would spoil the weights.
    EXPECT_TRUE(torch::isfinite(preds.grad()).all().item<bool>());
  }
  GetCapturedStdout();
  // The masked MSE: row 0 has two finite targets, row 1 two.
  const double row0 = (0.01 + 0.01) / 2, row1 = (0.01 + 0.0) / 2;
  // Row 0 is off by 0.1 twice, a mean square of 0.01; row 1 is off by 0.1 and 0, giving 0.005. The
  // result is 0.0075.
  EXPECT_NEAR(criterion_mse(preds, targets).item<double>(), (row0 + row1) / 2, 1e-6);
  // Element-wise losses average over the finite elements only.
  CaptureStdout();
  auto l1 = select_loss("L1")(preds, targets).item<double>();
  GetCapturedStdout();
  EXPECT_NEAR(l1, (0.1 + 0.1 + 0.1 + 0.0) / 4, 1e-6);
  EXPECT_NEAR(criterion_sam(preds, finite_only).item<double>(),
              criterion_sam(preds.slice(0, 0, 2), finite_only).item<double>(), 1e-6);
  // Every target missing: nothing to learn, a zero loss.
  auto all_nan = torch::full({2, 3}, nan);
  // Compared exactly, because a mean over no elements would be 0 / 0, which is NaN, unless the
  // empty case is handled.
  EXPECT_EQ(criterion_mse(preds, all_nan).item<double>(), 0.0);
}

TEST_F(GpuTraining, InMemoryEveryLossTrains) {
  for (const std::string type :
       {"MSE", "MSE_REL", "MSE_REL03", "MSE_REL_B3_03", "MSE_RRMSE", "L1", "MSE_SAM", "MSE_LAI_FPAR"}) {
    SCOPED_TRACE(type);
    CaptureStdout();
    auto c = prepared();
    // Progress is measured by plain mean squared error whichever loss is trained, so one bound,
    // half the starting error, serves for the whole list.
    const double before = valid_mse(*c);
    const bool trained = c->fit({.epochs = 20, .batch_size = 64, .lr = 0.01, .loss_type = type});
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(trained);
    EXPECT_THAT(out, HasSubstr("[Mode: In-Memory] Loading all data to device (cpu)..."));
    EXPECT_THAT(out, HasSubstr("Training Done."));
    const double after = valid_mse(*c);
    EXPECT_LT(after, before * 0.5) << before << " -> " << after;
    EXPECT_TRUE(std::isfinite(after));
  }
}

// The "Total Steps: U uniform + I importance" plan line of a fit's output.
std::pair<std::int64_t, std::int64_t> planned_steps(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Total Steps: (\\d+) uniform \\+ (\\d+) importance"))) {
    // The failure is recorded without stopping the test, and the zeros returned let the caller's
    // own checks go on and report as well.
    ADD_FAILURE() << "no plan line in:\n" << out;
    return {0, 0};
  }
  return {std::stoll(m[1]), std::stoll(m[2])};
}

TEST_F(GpuTraining, BlocksImportanceAndTwoLearningRates) {
  struct Case {
    std::vector<double> block;
    bool importance;
    std::optional<double> lr_hash;
  };
  for (const Case& k :
       {Case{{2, 2}, false, std::nullopt}, Case{{2, 2}, true, 0.02}, Case{{1, 1}, true, std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << k.block[0] << " importance " << k.importance);
    CaptureStdout();
    auto c = prepared(k.block);
    const double before = valid_mse(*c);
    c->fit({.epochs = 20, .batch_size = 16, .lr = 0.01, .lr_hash = k.lr_hash, .importance_sampling = k.importance});
    const std::string out = GetCapturedStdout();
    EXPECT_LT(valid_mse(*c), before * 0.5);
    // Every planned step runs (the early stop cannot judge within 20 epochs);
    // importance sampling adds its correction steps on top of the uniform ones.
    const auto [uniform, corrections] = planned_steps(out);
    // This equality holds only while no early stop cuts the run short, so raising the epoch count
    // here can break it without any fault in the step plan.
    EXPECT_EQ(c->last_fit->optimizer_steps, uniform + corrections);
    if (k.importance) {
      EXPECT_THAT(out, HasSubstr("  [importance] ON: uniform warmup "));
      EXPECT_GT(corrections, 0);
    } else {
      EXPECT_EQ(corrections, 0);
    }
    if (k.lr_hash) {
      EXPECT_THAT(out, HasSubstr("Training Start: epochs=20, LR_hash=0.02 / LR_mlp=0.01 (Device: cpu)"));
      // The reported rate is that of lr, not of lr_hash: one hundredth of 0.01 is 0.0001, while
      // 0.02 would end at 0.0002, well outside the tolerance.
      EXPECT_NEAR(c->last_fit->final_lr, 0.0001, 1e-6);
    }
  }
}

TEST_F(GpuTraining, StreamingFromASourceAndFromMemory) {
  CaptureStdout();
  auto src = std::make_shared<CubeStream>();
  auto c = streamed(src);
  const double stream_before = stream_mse(*c);
  c->fit({.epochs = 10, .batch_size = 64, .importance_sampling = true});
  std::string out = GetCapturedStdout();
  EXPECT_LT(stream_mse(*c), stream_before * 0.5) << stream_before;
  EXPECT_THAT(out, HasSubstr("Force Streaming Mode: zarr_streaming source detected."));
  EXPECT_THAT(out, HasSubstr("[Mode: Threaded Streaming] Double-Buffering Enabled."));
  EXPECT_THAT(out, HasSubstr("  [importance] ON (streaming, per-pool)"));
  // All uniform steps of the plan run, and importance corrections on top of
  // them: they start with the first pool after the warmup, so up to the
  // planned count.
  const auto [uniform, corrections] = planned_steps(out);
  // Stops the test if no corrections were planned, as the two bounds below could not both hold
  // then.
  ASSERT_GT(corrections, 0);
  EXPECT_GT(c->last_fit->streaming_steps, uniform);
  EXPECT_LE(c->last_fit->streaming_steps, uniform + corrections);
  // The pool outlives fit.
  EXPECT_TRUE(c->streaming_pool_data.has_value());

  // The in-memory cube streamed (forced by the cut-off) trains as well.
  ::setenv("VESKLIB_STREAM_THRESHOLD_GB", "0", 1);
  // The cut-off is set before the compressor is built and stays set through fit. At 0 GB even this
  // tiny cube counts as too large for the in-memory road.
  CaptureStdout();
  auto m = prepared();
  const double before = valid_mse(*m);
  m->fit({.epochs = 20, .batch_size = 64});
  out = GetCapturedStdout();
  ::unsetenv("VESKLIB_STREAM_THRESHOLD_GB");
  EXPECT_THAT(out, HasSubstr("  [router] in-memory cutoff 0.0 GB"));
  EXPECT_THAT(out, HasSubstr("[Mode: Threaded Streaming]"));
  EXPECT_LT(valid_mse(*m), before * 0.5);
}

// The sampling line gives the memory of the CPU index of valid pixels, one
// 64-bit position per valid pixel. No step is planned: the line comes before
// the first step.
TEST_F(GpuTraining, SamplingLineCountsEightBytesPerValidPixel) {
  CaptureStdout();
  auto c = std::make_unique<VESKCompressor>();
  // 4 frames of 256 x 256 pixels, one of each frame without data: 262,140
  // valid pixels, 2.0 MiB of positions.
  set_cube(*c, 4, 256, 256);
  c->prepare_training_data_optimized({});
  c->build_vesk_model(small_model());
  c->fit({.epochs = 0, .batch_size = 4096});
  const std::string out = GetCapturedStdout();
  // 262,140 positions of 8 bytes are 2,097,120 bytes, 32 short of 2 MiB. The line therefore shows
  // 2 only because the size is rounded, not cut off.
  EXPECT_THAT(out, HasSubstr("  [sampling] without-replacement over 262140 valid pixels (CPU index 2 MB, "));
}

TEST_F(GpuTraining, FailingProducerEndsFitWithItsError) {
  CaptureStdout();
  auto src = std::make_shared<CubeStream>();
  // Set before the compressor is prepared, so a read made during preparation would count towards
  // the three that succeed. The stream's error must reach the caller of fit with its type and
  // exact message.
  src->fail_after = 3;
  auto c = streamed(src);
  try {
    c->fit({.epochs = 10, .batch_size = 64});
    FAIL() << "fit should fail";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "stream read failed: disk gone");
  }
  GetCapturedStdout();
}

TEST_F(GpuTraining, EmptyStreamEndsFitWithAnError) {
  // A source without frames: every pool is empty, so there is nothing to
  // train and fit must end at once rather than wait for super-batches.
  CaptureStdout();
  auto src = std::make_shared<CubeStream>();
  auto c = streamed(src);
  // Emptied only now, so that the time table and the model are built for four frames and the lack
  // of samples first shows up inside fit.
  src->frames = 0;
  try {
    c->fit({.epochs = 2, .batch_size = 64});
    ADD_FAILURE() << "fit should fail";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no valid sample to train on"));
  }
  GetCapturedStdout();
}

// A Zarr store of 8 hourly frames of 8 x 8 pixels, fill values on a sparse
// pattern; physical values lie within (250, 400).
std::filesystem::path small_store(const test::TempDir& dir, const std::string& name, std::int64_t h = 8,
                                  std::int64_t w = 8) {
  test::ZarrStoreSpec spec;
  spec.frames = 8;
  spec.height = h;
  spec.width = w;
  spec.time_chunk = 4;
  const auto path = dir / name;
  test::write_zarr_store(path, spec);
  return path;
}

constexpr std::pair<double, double> kStoreRange{250.0, 400.0};

TEST_F(GpuTraining, ZarrStoreTrainsInMemoryAndStreamed) {
  test::TempDir dir;
  const auto store = small_store(dir, "s.zarr");
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "in memory");
    CaptureStdout();
    VESKCompressor c;
    if (streaming) {
      c.load_dataset_zarr_streaming(store.string(), {.valid_range = kStoreRange});
      ASSERT_TRUE(c.streaming_source);
    } else {
      c.load_dataset_zarr(store.string(), {.valid_range = kStoreRange});
      ASSERT_TRUE(c.cpu_values.has_value());
      // 8 frames of 8 x 8 pixels make 512 rows. Fill values keep their rows, so the count does not
      // depend on how many pixels are valid.
      EXPECT_EQ(c.cpu_values->rows(), 8 * 8 * 8);
    }
    EXPECT_EQ(c.meta_info["source_variable"], "t2m");
    EXPECT_EQ(c.meta_info["timestamps"].size(), 8u);
    EXPECT_DOUBLE_EQ(c.meta_info["scale_factor"].get<double>(), 0.1);
    c.prepare_training_data_optimized();
    c.build_vesk_model(small_model());
    // Each road needs its own measure: valid_mse reads the values and mask held in memory,
    // stream_mse reads the frames back from the source.
    const double before = streaming ? stream_mse(c) : valid_mse(c);
    EXPECT_TRUE(c.fit({.epochs = 10, .batch_size = 64}));
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(streaming ? "[Mode: Threaded Streaming]" : "[Mode: In-Memory]"));
    const double after = streaming ? stream_mse(c) : valid_mse(c);
    EXPECT_LT(after, before * 0.5) << before << " -> " << after;
  }
}

TEST_F(GpuTraining, LaterLoadsReplaceAStream) {
  test::TempDir dir;
  const auto first = small_store(dir, "a.zarr");
  // 6 x 10 is 60 pixels against 64 in the first store, so both the pixel count and the frame shape
  // tell the two stores apart.
  const auto wider = small_store(dir, "b.zarr", 6, 10);
  CaptureStdout();
  VESKCompressor c;
  c.load_dataset_zarr_streaming(first.string(), {.valid_range = kStoreRange});
  c.prepare_training_data_optimized();
  c.build_vesk_model(small_model());
  // The pool is left part-used, so a later fit would take it up again.
  c.streaming_pool_refresh_every = 100000;
  c.fit({.epochs = 2, .batch_size = 64});
  ASSERT_TRUE(c.streaming_pool_data.has_value());

  // A second stream over another grid: the first store's pool is not trained
  // as the second's.
  c.load_dataset_zarr_streaming(wider.string(), {.valid_range = kStoreRange});
  EXPECT_FALSE(c.streaming_pool_data.has_value());
  c.prepare_training_data_optimized();
  c.build_vesk_model(small_model());
  const double before = stream_mse(c);
  c.fit({.epochs = 10, .batch_size = 64});
  EXPECT_LT(stream_mse(c), before * 0.5);
  // Index 2 of the pool's shape is the width. 10 belongs to the second store; a pool left over
  // from the first would show 8.
  EXPECT_EQ(volume_shape(*c.streaming_pool_data)[2], 10u);

  // An in-memory load afterwards is what fit trains: no stream is left.
  c.load_dataset_zarr(first.string(), {.valid_range = kStoreRange});
  EXPECT_FALSE(c.streaming_source);
  EXPECT_FALSE(c.streaming_pool_data.has_value());
  c.prepare_training_data_optimized();
  c.build_vesk_model(small_model());
  // Reading the output here also closes the capture that holds the two streamed fits. The next
  // capture starts empty, so the check that no streaming line appears below judges the last fit
  // alone.
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("[Optimized] Step 1+2 skipped (pre-normalised zarr volume)."));
  CaptureStdout();
  const double in_memory_before = valid_mse(c);
  c.fit({.epochs = 10, .batch_size = 64});
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[Mode: In-Memory]"));
  EXPECT_THAT(out, testing::Not(HasSubstr("Force Streaming Mode")));
  EXPECT_LT(valid_mse(c), in_memory_before * 0.5);
}

TEST_F(GpuTraining, OutOfMemoryHandsOverToStreamingOnce) {
  struct FakeMemory final : DeviceMemory {
    std::pair<std::int64_t, std::int64_t> mem_get_info() override {
      // Reports 8 GiB and 16 GiB, so the choice of road rests on fixed figures and not on the
      // machine running the test.
      return {std::int64_t{8} << 30, std::int64_t{16} << 30};
    }
    void empty_cache() override { ++emptied; }
    int emptied = 0;
  };
  auto memory = std::make_shared<FakeMemory>();
  int calls = 0;
  BackendHooks h = cpu_hooks();
  h.memory = memory;
  h.oom_hook = [&](std::string_view point) {
    // The point is compared first, so only training steps are counted. Because of == 300 the hook
    // throws once: 299 steps complete in memory, the 300th fails, and the streaming steps after it
    // pass.
    if (point == "train_step" && ++calls == 300) throw DeviceOutOfMemory("CUDA out of memory (test)");
  };
  // Guards end in reverse order of construction, this one before the fixture's, so nested hooks
  // are taken down from the inside out.
  BackendHooksGuard guard(h);
  CaptureStdout();
  auto c = prepared();
  // Early stopping is switched on so that epochs get judged, but its patience is far beyond the
  // run, so it cannot end training and upset the step counts.
  c->fit({.epochs = 20, .batch_size = 64, .lr = 0.01, .early_stop = true, .early_stop_patience = 100000});
  const std::string out = GetCapturedStdout();
  const auto& r = *c->last_fit;
  EXPECT_TRUE(r.handed_over);
  EXPECT_EQ(memory->emptied, 1);
  EXPECT_EQ(r.in_memory_steps, 299);
  // Rebuilds the plan fit should have made from the same batch size and epochs. The 4 taken off
  // the mask size are the pixels without data, one in each of the cube's 4 frames.
  const StepPlan plan = plan_steps(std::int64_t(c->cpu_mask->size()) - 4, 64, 20, false, 0.5, 0);
  // The streaming phase runs a full plan of its own instead of the remainder, so the whole fit
  // takes 299 + plan.steps steps.
  EXPECT_EQ(r.streaming_steps, plan.steps);
  // One schedule over both phases: the rate went on from where in-memory left it.
  EXPECT_NEAR(r.final_lr, cosine_lr(0.01, 299 + plan.steps, plan.optimizer_steps), 1e-12);
  // One early-stop state: the in-memory epochs were judged too.
  EXPECT_EQ(r.epochs_judged, 299 / plan.es_steps_per_epoch + plan.steps / plan.es_steps_per_epoch);
  std::size_t n = 0;
  for (auto p = out.find("OOM in in-memory mode!"); p != std::string::npos;
       p = out.find("OOM in in-memory mode!", p + 1))
    ++n;
  EXPECT_EQ(n, 1u);

  // Out of memory again while streaming: no second hand-over, the error ends fit.
  calls = 0;
  h.oom_hook = [&](std::string_view point) {
    // With >= every step from the tenth on throws, so the streaming phase meets the error as well,
    // unlike the single throw above.
    if (point == "train_step" && ++calls >= 10) throw DeviceOutOfMemory("CUDA out of memory (test)");
  };
  BackendHooksGuard again(h);
  CaptureStdout();
  auto d = prepared();
  EXPECT_THROW(d->fit({.epochs = 20, .batch_size = 64}), DeviceOutOfMemory);
  GetCapturedStdout();
}

TEST_F(GpuTraining, RefusalsBeforeAnyWork) {
  CaptureStdout();
  auto c = prepared();
  GetCapturedStdout();
  struct Case {
    std::string loss_type;
    std::int64_t batch_size;
    std::string env_name, env_value, message;
  };
  const std::vector<Case> cases = {
      {"mse", 64, "", "", "loss_type must be one of"},
      {"S2_SR", 3, "", "", "S2_SR needs a batch size of at least 4"},
      {"MSE", 0, "", "", "batch_size must be at least 1"},
      {"MSE", 64, "VESKLIB_STREAM_THRESHOLD_GB", "lots", "VESKLIB_STREAM_THRESHOLD_GB"},
      {"MSE", 64, "VESKLIB_IMPORTANCE_EXTRA_FRAC", "x", "VESKLIB_IMPORTANCE_EXTRA_FRAC"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    // The variable is set for one case only and removed at the end of the loop body; left in
    // place, it would make the following cases fail for the wrong reason.
    if (!k.env_name.empty()) ::setenv(k.env_name.c_str(), k.env_value.c_str(), 1);
    CaptureStdout();
    try {
      c->fit({.batch_size = k.batch_size, .loss_type = k.loss_type});
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.message));
    }
    // Empty output shows that the arguments and the environment are checked before fit prints its
    // first line. All cases share one compressor, which works because a refused fit gets no
    // further than these checks.
    EXPECT_EQ(GetCapturedStdout(), "");
    if (!k.env_name.empty()) ::unsetenv(k.env_name.c_str());
  }
}

TEST_F(GpuTraining, DivergingLossStopsFit) {
  CaptureStdout();
  auto c = prepared();
  try {
    // A rate of 1e30 throws the weights so far off that the loss soon overflows. Fit must then end
    // with an error instead of training on with NaN.
    c->fit({.epochs = 20, .batch_size = 64, .lr = 1e30});
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("training loss is not finite"));
  }
  GetCapturedStdout();
}

TEST_F(GpuTraining, NoValidPixelSkipsTraining) {
  CaptureStdout();
  auto c = prepared();
  // The mask is cleared after preparation, so the data and model are in order and only the choice
  // of samples comes up empty.
  c->cpu_mask->fill(false);
  // Having nothing to train is reported by a false return and a warning, not by an exception, in
  // contrast to the zero-filled case below.
  EXPECT_FALSE(c->fit({.epochs = 2, .batch_size = 64}));
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("Warning: No valid pixels found! Skipping training."));
  // Zero-filled training over an all-false mask is an error on both roads; the
  // producer reports it instead of spinning.
  CaptureStdout();
  EXPECT_THROW(c->fit({.epochs = 2, .batch_size = 64, .force_zero_training = true}), RuntimeError);
  GetCapturedStdout();
  ::setenv("VESKLIB_STREAM_THRESHOLD_GB", "0", 1);
  CaptureStdout();
  // The same request with the cut-off at 0 GB goes through the streaming road. EXPECT_THROW does
  // not leave the test when it fails, so the variable is still cleared afterwards.
  EXPECT_THROW(c->fit({.epochs = 2, .batch_size = 64, .force_zero_training = true}), RuntimeError);
  GetCapturedStdout();
  ::unsetenv("VESKLIB_STREAM_THRESHOLD_GB");
}

}  // namespace
}  // namespace vesk::gpu
