// The weights blob and its quantisation recipe, read back by the reader's
// weight decoding and packed-weights recipe.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/encoder/writer/blobs.hpp"
#include "vesk/reader/weight_unpack.hpp"
#include "vesk/utils/compression.hpp"
#include "writer_fixture.hpp"

namespace vesk {
namespace {

using test::printed;

// Keys come out in the order the Json iterates them, and the callers compare with a list that is
// not alphabetical, so the header's key order is checked as well as its content.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// A model that exports the components a test gives it.
class ExportingModel : public CompressorModel {
 public:
  // Runs parallel to names: entry k of one belongs to entry k of the other, with the decoder last,
  // as the tests below set them.
  std::vector<NDArray<float>> arrays;
  std::vector<std::string> names;
  NDArray<float> forward(ArrayView<const float>) override { return {}; }
  std::string device() const override { return "cpu"; }
  std::optional<std::pair<std::vector<NDArray<float>>, std::vector<std::string>>> export_weight_components()
      const override {
    // Both vectors are copied into the result, so a test can ask for the blob twice and get the
    // same components each time.
    return std::make_pair(arrays, names);
  }
};

// The shape is taken from the list, so an empty list gives a component with zero weights, which
// the "has no weights" cases rely on.
NDArray<float> filled(std::vector<float> v) { return NDArray<float>(Shape{v.size()}, v); }

// Every width is built from one trained network, once with and once without the temporal grid,
// then decoded along two paths. Both must give the same floats, and those floats must lie as near
// to the trained weights as the stored type allows.
TEST(WriterWeights, EachRecipeDecodesToTheStoredWeights) {
  const test::RuntimeRegistryGuard one_thread;
  for (const bool disable_temporal : {false, true}) {
    test::TrainedChunk tc = test::make_trained_chunk({.disable_temporal = disable_temporal, .train_steps = 30});
    const NDArray<float> exact = tc.trainer->trainer().weights();
    const auto [arrays, names] = tc.trainer->trainer().export_weight_components();
    // The decoder is the last component and the rest are grids. The distinction matters because
    // grids become integer codes at 8 and 16 bits, while the decoder is float16 at each width.
    const std::size_t grids = arrays.size() - 1;
    ASSERT_EQ(grids, disable_temporal ? 1u : 2u);

    // Zero asks for float16 throughout, so it takes its own branch: a header with the mode alone,
    // and two bytes for each weight.
    for (const int bits : {8, 16, 0}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + (disable_temporal ? ", no temporal grid" : ""));
      std::pair<std::vector<std::uint8_t>, Json> built;
      const std::string out = printed([&] { built = tc.c().build_weights_bytes(bits); });
      const auto& [blob, info] = built;
      const std::vector<std::uint8_t> raw = fast_decompress(blob);

      std::int64_t grid_total = 0;
      if (bits == 0) {
        EXPECT_EQ(info, Json::object({{"mode", "float16"}}));
        EXPECT_EQ(raw.size(), exact.size() * 2);
        EXPECT_EQ(out, fmt::format(" -> Weights Ready: {:.2f} MB (float16)\n", double(blob.size()) / 1048576.0));
      } else {
        EXPECT_EQ(keys_of(info),
                  (std::vector<std::string>{"mode", "scales", "sizes", "components", "decoder_size", "decoder_name"}));
        EXPECT_EQ(info["mode"], "int" + std::to_string(bits) + "_per_tensor_f16dec");
        EXPECT_EQ(info["components"],
                  disable_temporal ? Json::array({"spatial"}) : Json::array({"spatial", "phenology"}));
        EXPECT_EQ(info["decoder_name"], "decoder");
        for (std::size_t k = 0; k < grids; ++k) {
          EXPECT_EQ(info["sizes"][k].get<std::size_t>(), arrays[k].size());
          grid_total += static_cast<std::int64_t>(arrays[k].size());
        }
        EXPECT_EQ(info["decoder_size"].get<std::size_t>(), arrays.back().size());
        // A grid weight takes bits / 8 bytes and a decoder weight two. At 8 bits, 1000 grid
        // weights and 100 decoder weights would make 1000 + 200 = 1200 bytes.
        EXPECT_EQ(raw.size(), static_cast<std::size_t>(grid_total) * (bits / 8) + 2 * arrays.back().size());
        // The first group repeats once per grid line, so one pattern serves models with and
        // without the temporal grid. Numbers are matched by shape and not by value, since they
        // depend on the training run.
        const std::regex lines(
            "(   - (spatial|phenology):   [ 0-9]{9} params, \\|max\\|=[-0-9.e+]+, int(8|16) scale=[-0-9.e+]+\n)+"
            "   - decoder: [ 0-9]{9} params, \\|max\\|=[-0-9.e+]+, stored as float16 \\([0-9]+\\.[0-9] KB\\)\n"
            " -> Weights Ready: [0-9]+\\.[0-9]{2} MB \\(int(8|16)_per_tensor_f16dec\\)\n");
        EXPECT_TRUE(std::regex_match(out, lines)) << out;
      }

      // The reader's dequantisation, plain and through the packed upload recipe.
      const NDArray<float> decoded = decode_weights_from_raw(raw, info);
      ASSERT_EQ(decoded.size(), exact.size());
      const PackedWeights packed = packed_weights(std::make_shared<const std::vector<std::uint8_t>>(raw), info);
      EXPECT_EQ(packed.count, static_cast<std::int64_t>(exact.size()));
      EXPECT_EQ(packed.decode().to_vector(), decoded.to_vector());

      // Runs on across the components without a reset, because the decoded and exact arrays are
      // flat and hold the components one after another in export order.
      std::size_t i = 0;
      for (std::size_t k = 0; k < arrays.size(); ++k) {
        const bool grid = bits != 0 && k < grids;
        // A code is the weight times the scale, so neighbouring codes lie 1 / scale apart. With a
        // largest weight of 1 at 8 bits the step is about 1 / 127 = 0.0079.
        const double step = grid ? 1.0 / info["scales"][k].get<double>() : 0.0;
        for (std::size_t j = 0; j < arrays[k].size(); ++j, ++i) {
          if (grid) {
            // Rounding to the nearest code errs by at most half a step. The relative and absolute
            // terms leave room for the float32 arithmetic of the two conversions.
            ASSERT_LE(std::fabs(double(decoded[i]) - double(exact[i])), 0.5 * step + 1e-6 * std::fabs(exact[i]) + 1e-12)
                << names[k] << " " << j;
          } else {
            // Float16 parts have no tolerance: decoding must give exactly what one rounding to
            // half and back gives.
            ASSERT_EQ(decoded[i], half(exact[i]).to_float()) << names[k] << " " << j;
          }
        }
      }
      // The largest magnitude of every grid component takes the full code range.
      if (bits != 0) {
        const int qmax = bits == 8 ? 127 : 32767;
        std::size_t offset = 0;
        for (std::size_t k = 0; k < grids; ++k) {
          int largest = 0;
          for (std::size_t j = 0; j < arrays[k].size(); ++j) {
            // Multiplying by the scale turns the decoded weight back into its code, and the
            // rounding below removes the float error. A largest code under qmax would mean that
            // part of the integer range goes unused.
            const double code = double(decoded[offset + j]) * info["scales"][k].get<double>();
            largest = std::max(largest, int(std::lround(std::fabs(code))));
          }
          EXPECT_EQ(largest, qmax) << names[k];
          offset += arrays[k].size();
        }
      }
    }
  }
}

TEST(WriterWeights, ZeroComponentAndPrintedScale) {
  VESKCompressor c = test::quiet_compressor();
  auto model = std::make_shared<ExportingModel>();
  // The all-zero grid has no magnitude to scale by. The small 1e-9 added to the maximum keeps the
  // division finite: 127 / (0 + 1e-9) = 1.27e+11, the scale expected in the first line.
  model->arrays = {filled({0.0f, 0.0f, 0.0f}), filled({0.5f, -1.0f}), filled({0.25f, -0.125f})};
  model->names = {"spatial", "phenology", "decoder"};
  c.model = model;
  std::pair<std::vector<std::uint8_t>, Json> built;
  const std::string out = printed([&] { built = c.build_weights_bytes(8); });
  EXPECT_NE(out.find("   - spatial:           3 params, |max|=0, int8 scale=1.27e+11\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   - phenology:           2 params, |max|=1, int8 scale=127\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   - decoder:         2 params, |max|=0.25, stored as float16 (0.0 KB)\n"), std::string::npos)
      << out;
  // The signed code -127 is the byte 256 - 127 = 129. The code 64 depends on float32 rounding: in
  // double precision 0.5 x 127 / (1 + 1e-9) falls just short of 63.5 and would round to 63.
  const auto raw = fast_decompress(built.first);
  // Codes: 0 0 0 | 64 -127 (0.5 x 127 = 63.5 -> 64) | two float16 values.
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 64, 129}));
  // The reader multiplies codes by the float32 reciprocal of the scale, so 0.5 returns as 64 /
  // 127, about 0.5039. The decoder values are exact because both are powers of two that float16
  // can hold.
  EXPECT_EQ(decode_weights_from_raw(raw, built.second).to_vector(),
            (std::vector<float>{0.0f, 0.0f, 0.0f, 64.0f * float(1.0 / (127.0 / (1.0 + 1e-9))),
                                -127.0f * float(1.0 / (127.0 / (1.0 + 1e-9))), 0.25f, -0.125f}));
}

TEST(WriterWeights, UnstorableWeightsNameTheirComponent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<NDArray<float>> arrays;
    int bits;
    // A part of the expected message, or the whole message when it begins with "lr: ".
    std::string fragment;
    // The learning rate fit trained the network at: such weights come of a
    // rate too large for the input, and the refusal names it (the whole
    // message here).
    std::optional<double> trained_lr = std::nullopt;
  };
  // The largest finite float16 is 65504, so 70000 is refused wherever float16 is used: in the
  // decoder at 16 bits, and in a grid when bits is 0. Non-finite weights are refused at each
  // width.
  const std::vector<Case> cases = {
      {{filled({1.0f, nan}), filled({1.0f}), filled({1.0f})}, 16, "'spatial' holds a non-finite weight (nan"},
      {{filled({1.0f}), filled({-inf}), filled({1.0f})}, 8, "'phenology' holds a non-finite weight (-inf"},
      {{filled({1.0f}), filled({1.0f}), filled({nan})}, 0, "'decoder' holds a non-finite weight"},
      {{filled({1.0f}), filled({1.0f}), filled({70000.0f})}, 16, "'decoder' holds a weight beyond the float16 range"},
      {{filled({70000.0f}), filled({1.0f}), filled({1.0f})}, 0, "'spatial' holds a weight beyond the float16 range"},
      {{filled({}), filled({1.0f}), filled({1.0f})}, 8, "'spatial' has no weights"},
      {{filled({1.0f}), filled({1.0f}), filled({1.0f, 70000.0f})},
       16,
       "lr: 1000000.0 is not allowed for this input: the network trained at it cannot be stored, as its weight "
       "component 'decoder' holds a weight beyond the float16 range (70000.0 at index 1); it must be a lower "
       "learning rate, at which the weights stay within the float16 range",
       1e6},
      {{filled({1.0f, nan}), filled({1.0f}), filled({1.0f})},
       8,
       "lr: 0.5 is not allowed for this input: the network trained at it cannot be stored, as its weight component "
       "'spatial' holds a non-finite weight (nan at index 1); it must be a lower learning rate, at which the weights "
       "stay finite",
       0.5},
      {{filled({70000.0f}), filled({1.0f}), filled({1.0f})},
       0,
       "lr: 0.01 is not allowed for this input: the network trained at it cannot be stored, as its weight component "
       "'spatial' holds a weight beyond the float16 range (70000.0 at index 0); it must be a lower learning rate, at "
       "which the weights stay within the float16 range",
       0.01},
      // No weight is beyond storing here: no learning rate is to blame.
      {{filled({}), filled({1.0f}), filled({1.0f})}, 8, "'spatial' has no weights", 0.5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fragment);
    VESKCompressor c = test::quiet_compressor();
    auto model = std::make_shared<ExportingModel>();
    model->arrays = k.arrays;
    model->names = {"spatial", "phenology", "decoder"};
    c.model = model;
    c.trained_lr = k.trained_lr;
    // The text decides the branch and not the rate alone: the last case has a trained rate but an
    // empty component, and its message must not begin with "lr: ".
    const bool names_lr = k.trained_lr && k.fragment.starts_with("lr: ");
    if (names_lr) {
      // The blob is requested twice, first for the exact error type and then for the text, which
      // is caught as ValueError, so callers that handle the broader type still see the refusal.
      EXPECT_THROW(c.build_weights_bytes(k.bits), SettingError);
      EXPECT_EQ(test::error_text<ValueError>([&] { c.build_weights_bytes(k.bits); }), k.fragment);
      continue;
    }
    const std::string message = test::error_text<ValueError>([&] { c.build_weights_bytes(k.bits); });
    EXPECT_NE(message.find(k.fragment), std::string::npos) << message;
    EXPECT_FALSE(message.starts_with("lr: ")) << message;
  }
  // A width the format cannot store is refused, not turned into float16.
  for (const int bits : {32, 12, 4, -8}) {
    // Zero is left out of these widths because it is the valid request for float16. Everything
    // else about the model is storable, so the width alone causes the error.
    VESKCompressor c = test::quiet_compressor();
    auto model = std::make_shared<ExportingModel>();
    model->arrays = {filled({1.0f}), filled({1.0f}), filled({1.0f})};
    model->names = {"spatial", "phenology", "decoder"};
    c.model = model;
    const std::string message = test::error_text<ValueError>([&] { c.build_weights_bytes(bits); });
    EXPECT_NE(message.find("quantization_bit must be 8 or 16"), std::string::npos) << message;
  }
  // A 70000 grid weight is fine as an integer code.
  EXPECT_NO_THROW(quantize_weight_components({filled({70000.0f}), filled({1.0f})}, {"spatial", "decoder"}, 16));
  // Nothing to store, or a model that cannot export.
  VESKCompressor c = test::quiet_compressor();
  EXPECT_THROW(c.build_weights_bytes(16), RuntimeError);
  c.model = std::make_shared<test::FakeModel>();
  EXPECT_THROW(c.build_weights_bytes(16), RuntimeError);
}

// The learning rate fit trained a network at is the one such weights name;
// a network build_vesk_model makes anew was trained at none.
TEST(WriterWeights, ANetworkFitTrainedNamesItsLearningRateUntilANewOneIsBuilt) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.fit_epochs = 1});
  EXPECT_EQ(tc.c().trained_lr, std::optional<double>(FitOptions{}.lr));
  // A decoder weight (the decoder comes last) past float16, as a learning
  // rate too large for the input leaves it with a loss that stays finite.
  const auto spoil = [](NativeTrainer& trainer) {
    NDArray<float> w = trainer.weights();
    // The last index lies in the decoder, which is float16 even at 16 bits. The same value in a
    // grid would pass at that width as an integer code.
    w[w.size() - 1] = 70000.0f;
    trainer.load_weights({w.data(), {w.size()}});
  };
  spoil(tc.trainer->trainer());
  EXPECT_THROW(tc.c().build_weights_bytes(16), SettingError);
  const std::string named = test::error_text<ValueError>([&] { tc.c().build_weights_bytes(16); });
  EXPECT_TRUE(named.starts_with("lr: 0.01 is not allowed for this input: the network trained at it cannot be stored, "
                                "as its weight component 'decoder' holds a weight beyond the float16 range (70000.0 "
                                "at index "))
      << named;
  // Building a model must clear the recorded rate. Otherwise the next refusal would blame a
  // learning rate that the new weights were never trained at.
  printed([&] { tc.c().build_vesk_model(test::small_model(false)); });
  EXPECT_FALSE(tc.c().trained_lr);
  // The new model has its own weights, so the damage is done again, this time through the trainer
  // that c.model holds.
  spoil(*tc.c().model->native_trainer());
  const std::string plain = test::error_text<ValueError>([&] { tc.c().build_weights_bytes(16); });
  EXPECT_TRUE(plain.starts_with("weight component 'decoder' holds a weight beyond the float16 range (70000.0 at "))
      << plain;
  // Without a rate to name, the message starts at the component and ends with the plain
  // consequence, with no advice on a lower rate.
  EXPECT_TRUE(plain.ends_with("; the network cannot be stored")) << plain;
}

}  // namespace
}  // namespace vesk
