// The portable network as the oracle of the CPU native runtime: both compute
// the chunk network from the same flat weight vector, and the runtime's
// gradients are those of LibTorch's autograd.

#include <torch/torch.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/models/network.hpp"
#include "vesk/models/network_torch.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/trainer.hpp"

using namespace vesk;

namespace {

// The model configuration text the runtime receives for these settings.
std::string model_config_json(const NetworkSettings& s) {
  // The optionals are dereferenced without a check, so the caller must have set each of them. The
  // band count is stored under n_bands, while the settings call it n_output_dims.
  Json j = Json::object();
  j["type"] = "VESKNetwork";
  j["train_mode"] = "native_cpu";
  j["n_bands"] = *s.n_output_dims;
  j["xy_hash_size"] = *s.xy_hash_size;
  j["xy_base_resolution"] = *s.xy_base_resolution;
  j["xy_n_levels"] = *s.xy_n_levels;
  j["xy_per_level_scale"] = *s.xy_per_level_scale;
  j["xy_features_per_level"] = *s.xy_features_per_level;
  j["t_hash_size"] = *s.t_hash_size;
  j["t_base_resolution"] = *s.t_base_resolution;
  j["t_n_levels"] = *s.t_n_levels;
  j["t_per_level_scale"] = *s.t_per_level_scale;
  j["t_features_per_level"] = *s.t_features_per_level;
  j["spatial_scale"] = *s.spatial_scale;
  j["decoder_hidden"] = *s.decoder_hidden;
  j["n_hidden_layers"] = *s.n_hidden_layers;
  j["spatial_dims"] = s.spatial_dims;
  j["enable_deformation"] = s.enable_deformation;
  j["ref_t_for_deformation"] = s.ref_t_for_deformation;
  j["disable_temporal"] = s.disable_temporal;
  j["block_size"] = Json::array({s.block_size[0], s.block_size[1]});
  j["temporal_mode"] = s.temporal_mode;
  // These ten optionals are set only for latent layouts, so reading them in another mode would
  // dereference empty values.
  if (s.temporal_mode == "latent") {
    j["code_hash_size"] = *s.code_hash_size;
    j["code_base_resolution"] = *s.code_base_resolution;
    j["code_n_levels"] = *s.code_n_levels;
    j["code_per_level_scale"] = *s.code_per_level_scale;
    j["code_features_per_level"] = *s.code_features_per_level;
    j["t1d_hash_size"] = *s.t1d_hash_size;
    j["t1d_base_resolution"] = *s.t1d_base_resolution;
    j["t1d_n_levels"] = *s.t1d_n_levels;
    j["t1d_per_level_scale"] = *s.t1d_per_level_scale;
    j["t1d_features_per_level"] = *s.t1d_features_per_level;
  }
  j["norm_mode"] = 3;
  return j.dump();
}

// The runtime decoder seen as a network with forward + flat weights.
class NativeDecoderNetwork : public FlatWeightNetwork {
 public:
  // The parameter is moved into weights_ first, and the body then loads the decoder from the
  // member, because the moved-from parameter no longer holds the values. flat_weights and n_params
  // answer from the same copy.
  NativeDecoderNetwork(const std::string& config_json, std::vector<float> weights)
      : decoder_(config_json), weights_(std::move(weights)) {
    decoder_.load_weights(ArrayView<const float>(weights_.data(), {weights_.size()}));
  }
  // The second member stays empty because this wrapper has no deformation offsets to report.
  NetworkOutput forward(const NDArray<float>& x) const override { return {decoder_.forward(x.view()), std::nullopt}; }
  std::vector<float> flat_weights() const override { return weights_; }
  std::int64_t n_params() const override { return static_cast<std::int64_t>(weights_.size()); }

 private:
  // The interface declares forward const; mutable lets it still call the decoder as a non-const
  // object.
  mutable native::NativeDecoder decoder_;
  std::vector<float> weights_;
};

// Small layout whose widths need padding: 6 levels x 2 features plus 4 x 2 give 20 decoder inputs,
// padded to 32, and the 3 outputs are padded to 16. The cases below vary one aspect of it at a
// time.
NetworkSettings settings() {
  return NetworkSettings{.n_output_dims = 3,
                         .xy_hash_size = 12,
                         .xy_base_resolution = 8,
                         .xy_n_levels = 6,
                         .xy_per_level_scale = 1.7,
                         .xy_features_per_level = 2,
                         .t_hash_size = 12,
                         .t_base_resolution = 4,
                         .t_n_levels = 4,
                         .t_per_level_scale = 1.5,
                         .t_features_per_level = 2,
                         .spatial_scale = 0.7,
                         .decoder_hidden = 32,
                         .n_hidden_layers = 2};
}

// The generator is seeded on each call, so the same arguments give the same values within a build
// and a failure can be repeated.
std::vector<float> uniform(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(gen);
  return v;
}

struct Case {
  std::string name;
  NetworkSettings settings;
};

// Each layout reaches a different decoder shape: without the temporal grid the inputs drop from 20
// to 12, and a 2x2 block raises the outputs from 3 to 12. The wide case has 4 x 2 + 4 x 2 = 16
// inputs.
std::vector<Case> runtime_layouts() {
  auto disabled = settings();
  disabled.disable_temporal = true;
  auto block = settings();
  block.block_size = {2, 2};
  auto wide = settings();  // 16 outputs and 16 inputs: no padding anywhere
  wide.n_output_dims = 16;
  wide.xy_n_levels = 4;
  wide.t_n_levels = 4;
  return {{"hash3d", settings()}, {"disable_temporal", disabled}, {"block 2x2", block}, {"no padding", wide}};
}

}  // namespace

// For each layout, one weight vector goes into the portable network and into the wrapped decoder,
// and their outputs are compared twice: through the verify method and directly on coordinates
// chosen here.
TEST(NativeCrossCheck, ForwardMatchesOnTheSameFlatVector) {
  torch::manual_seed(11);
  for (const auto& [name, s] : runtime_layouts()) {
    const std::string json = model_config_json(s);
    VESKNetworkTorch portable(s);
    native::NativeTrainer trainer(json);
    // Both sides must agree on the vector's length before either loads it; otherwise the later
    // comparisons would say nothing about the forward pass.
    ASSERT_EQ(trainer.weight_count(), portable.structure().flat_size()) << name;
    // Fresh runtime weights and trained-looking ones (tables far from zero).
    trainer.initialize_weights(3);
    const NDArray<float> fresh = trainer.weights();
    for (const auto& weights :
         {fresh.to_vector(), uniform(static_cast<std::size_t>(trainer.weight_count()), -1.0f, 1.0f, 5)}) {
      portable.load_weights_from_flat_buffer(weights);
      // The decoder is rebuilt from the JSON text for each weight vector, so nothing carries over
      // from the previous one.
      const NativeDecoderNetwork runtime(json, weights);
      ::testing::internal::CaptureStdout();
      // The verdict is printed as well as returned; capturing the print lets a failure show the
      // measured errors next to the layout name.
      const bool pass = portable.verify_against_tcnn(runtime, 2000, 1e-5);
      const auto line = ::testing::internal::GetCapturedStdout();
      EXPECT_TRUE(pass) << name << ": " << line;
      // Coordinates just outside [0, 1] too: no clamping on either side.
      NDArray<float> x({500, 3}, uniform(1500, -0.05f, 1.05f, 9));
      const auto a = portable.forward(x).output, b = runtime.forward(x).output;
      // The loop below indexes both outputs by one flat index, so the shapes must match first.
      ASSERT_EQ(a.shape(), b.shape()) << name;
      double mae = 0.0;
      // The differences are summed in double. A NaN in either output makes the mean NaN, and the
      // check below then fails, since NaN is not less than the tolerance.
      for (std::size_t i = 0; i < a.size(); ++i) mae += std::fabs(a[i] - b[i]);
      EXPECT_LT(mae / static_cast<double>(a.size()), 1e-5) << name;
    }
  }
}

// Runs one loss and backward pass on each side with equal weights, coordinates and targets, then
// rearranges autograd's per-parameter gradients into the flat order to compare them with the
// runtime's single vector.
TEST(NativeCrossCheck, GradientsMatchAutograd) {
  torch::manual_seed(12);
  for (const auto& [name, s] : runtime_layouts()) {
    const std::string json = model_config_json(s);
    VESKNetworkTorch portable(s);
    native::NativeTrainer trainer(json);
    const auto weights = uniform(static_cast<std::size_t>(trainer.weight_count()), -0.5f, 0.5f, 21);
    trainer.load_weights(ArrayView<const float>(weights.data(), {weights.size()}));
    portable.load_weights_from_flat_buffer(weights);

    const std::size_t n = 512, out = static_cast<std::size_t>(portable.n_output_dims());
    const NDArray<float> coords({n, 3}, uniform(3 * n, 0.0f, 1.0f, 22));
    const NDArray<float> targets({n, out}, uniform(n * out, 0.0f, 1.0f, 23));
    const auto [native_loss, native_grad] = trainer.loss_and_gradients(coords.view(), targets.view());

    // from_blob only borrows the array's memory and takes a non-const pointer, hence the cast;
    // clone gives the tensor its own storage.
    const auto x = torch::from_blob(const_cast<float*>(coords.data()), {static_cast<std::int64_t>(n), 3}).clone();
    const auto t = torch::from_blob(const_cast<float*>(targets.data()),
                                    {static_cast<std::int64_t>(n), static_cast<std::int64_t>(out)})
                       .clone();
    // The mean runs over all rows and outputs, which fixes the gradient scale. With 512 rows and 3
    // outputs, a sum instead would make every gradient 1536 times larger.
    const auto loss = (portable.torch_forward(x).first - t).square().mean();
    loss.backward();
    // The tolerance is absolute for losses up to 1 and relative above that.
    EXPECT_NEAR(native_loss, loss.item<double>(), 1e-5 * std::max(1.0, std::fabs(native_loss))) << name;

    // Autograd's gradients laid out as the flat vector: tables as they are,
    // decoder matrices in their padded blocks (padded output rows get none).
    std::vector<torch::Tensor> pieces;
    const auto params = portable.torch_parameters();
    const auto& dec = portable.structure().decoder;
    // Counts decoder matrices only. One-dimensional parameters are skipped by the continue below,
    // so the index stays in step with flat_block_shape.
    std::size_t layer = 0;
    for (const auto& p : params) {
      if (p.dim() == 1) {
        pieces.push_back(p.grad());
        continue;
      }
      const auto shape = dec.flat_block_shape(static_cast<std::int64_t>(layer++));
      auto block = torch::zeros({shape[0], shape[1]});
      // The slices are views, so copy_ writes into block itself. Entries outside the parameter's
      // corner stay zero, which means the runtime's gradient must be near zero in the padding too.
      block.slice(0, 0, p.size(0)).slice(1, 0, p.size(1)).copy_(p.grad());
      pieces.push_back(block.view({-1}));
    }
    const auto expected = torch::cat(pieces);
    // The next line wraps the runtime's gradient using this length, so a shorter vector would be
    // read past its end.
    ASSERT_EQ(expected.numel(), static_cast<std::int64_t>(native_grad.size())) << name;
    const auto got = torch::from_blob(const_cast<float*>(native_grad.data()), {expected.numel()});
    // Piece by piece, each against its own largest gradient.
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto n_piece = pieces[i].numel();
      const auto want = expected.slice(0, offset, offset + n_piece), have = got.slice(0, offset, offset + n_piece);
      const double scale = want.abs().max().item<double>();
      // An all-zero piece would mean that no gradient reached this parameter, and it would also
      // reduce the tolerance below to zero.
      EXPECT_GT(scale, 0.0) << name << " piece " << i;
      // The limit follows the piece's own scale: if its largest gradient is 0.002, a difference of
      // up to 2e-7 is accepted. One global scale would hide errors in pieces with small gradients.
      EXPECT_LE((have - want).abs().max().item<double>(), 1e-4 * scale) << name << " piece " << i;
      offset += n_piece;
    }
  }
}

// The runtime must reject unsupported layouts with a capability error when it is constructed,
// before any weights are involved. The portable forward shows that the settings themselves are
// valid.
TEST(NativeCrossCheck, RuntimeRefusesLayoutsOnlyThePortableNetworkRuns) {
  // The code grid gives 4 x 2 = 8 features and the time grid 2 x 4 = 8; the two widths are kept
  // equal for latent mode.
  auto latent = settings();
  latent.temporal_mode = "latent";
  latent.code_hash_size = 10;
  latent.code_base_resolution = 4;
  latent.code_n_levels = 4;
  latent.code_per_level_scale = 1.5;
  latent.code_features_per_level = 2;
  latent.t1d_hash_size = 8;
  latent.t1d_base_resolution = 8;
  latent.t1d_n_levels = 2;
  latent.t1d_per_level_scale = 2.0;
  latent.t1d_features_per_level = 4;
  auto deform = settings();
  deform.enable_deformation = true;
  for (const auto& s : {latent, deform}) {
    const VESKNetworkTorch portable(s);
    // One output row per coordinate row and one column per band: 4 points and 3 bands.
    EXPECT_EQ(portable.forward(NDArray<float>({4, 3}, 0.5f)).output.shape(), (Shape{4, 3}));
    EXPECT_THROW(native::NativeDecoder{model_config_json(s)}, NativeCapabilityError);
    EXPECT_THROW(native::NativeTrainer{model_config_json(s)}, NativeCapabilityError);
  }
}
