// The mask section from the compressor's validity, and the stored-model scope
// that evaluates exactly the stored weights.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/reader/weight_unpack.hpp"
#include "vesk/utils/compression.hpp"
#include "writer_fixture.hpp"
#include "writer_test_util.hpp"

namespace vesk {
namespace {

using test::printed;

TEST(WriterMaskSection, FromTheTrainingValidity) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.train_steps = 1});
  const auto T = static_cast<std::int64_t>(tc.recipe.T), H = static_cast<std::int64_t>(tc.recipe.H),
             W = static_cast<std::int64_t>(tc.recipe.W);
  VESKCompressor& c = tc.c();

  std::vector<std::uint8_t> blob;
  std::string out = printed([&] { blob = c.build_mask_bytes("dynamic", T, H, W); });
  EXPECT_EQ(out, fmt::format(" -> Mask (Real): Dynamic\n -> Mask Packed: 0.00 MB ({} frames)\n", T));
  const auto dyn = test::decode_mask(blob);
  ASSERT_EQ(dyn.frames, T);
  for (std::int64_t t = 0; t < T; ++t) {
    for (std::int64_t p = 0; p < H * W; ++p) ASSERT_EQ(dyn.nodata[t][p], tc.nodata[t * H * W + p]) << t << " " << p;
  }

  out = printed([&] { blob = c.build_mask_bytes("static", T, H, W); });
  EXPECT_EQ(out, " -> Mask (Real): Static\n -> Mask Packed: 0.00 MB (1 frames)\n");
  const auto sta = test::decode_mask(blob);
  ASSERT_EQ(sta.frames, 1);
  EXPECT_TRUE(sta.nodata[0][0]);  // pixel (0, 0) never has data
  for (std::int64_t p = 1; p < H * W; ++p) {
    bool all = true;
    for (std::int64_t t = 0; t < T; ++t) all = all && tc.nodata[t * H * W + p];
    ASSERT_EQ(sta.nodata[0][p], all) << p;
  }

  // A mistyped mode is an error, not a silently different layout; "no" stores nothing.
  for (const char* typo : {"Static", "", "dynamic-xor", "none"}) {
    out.clear();
    EXPECT_THROW(out = printed([&] { c.build_mask_bytes(typo, T, H, W); }), ValueError) << typo;
    EXPECT_TRUE(out.empty());
  }
  out = printed([&] { blob = c.build_mask_bytes("no", T, H, W); });
  EXPECT_TRUE(blob.empty());
  EXPECT_EQ(out, " -> Mask (Real): None\n");

  // A shape that does not match the validity fails before anything is printed.
  out.clear();
  EXPECT_THROW(out = printed([&] { c.build_mask_bytes("dynamic", T, H + 1, W); }), ValueError);
  EXPECT_TRUE(out.empty());

  // No in-memory preparation: no mask.
  c.cpu_mask.reset();
  printed([&] { blob = c.build_mask_bytes("static", T, H, W); });
  EXPECT_TRUE(blob.empty());
}

TEST(WriterMaskSection, BlockValidityIsExpandedToPixels) {
  VESKCompressor c = test::quiet_compressor();
  c.config = Json::object({{"block_size", Json::array({2, 2})}});
  NDArray<bool> blocks(Shape{2 * 2 * 2}, true);
  blocks[3] = false;  // frame 0, block (1, 1): only pixel (2, 2) of a 3 x 3 frame
  blocks[4] = false;  // frame 1, block (0, 0): pixels (0..1, 0..1)
  c.cpu_mask = blocks;
  std::vector<std::uint8_t> blob;
  printed([&] { blob = c.build_mask_bytes("dynamic", 2, 3, 3); });
  const auto m = test::decode_mask(blob);
  ASSERT_EQ(m.frames, 2);
  EXPECT_EQ(m.h, 3);
  EXPECT_EQ(m.nodata[0].to_vector(), (std::vector<bool>{false, false, false, false, false, false, false, false, true}));
  EXPECT_EQ(m.nodata[1].to_vector(), (std::vector<bool>{true, true, false, true, true, false, false, false, false}));
}

TEST(WriterStoredModel, TheScopeEvaluatesTheStoredWeightsAndRestoresTheTrainer) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.train_steps = 50});
  VESKCompressor& c = tc.c();
  std::pair<std::vector<std::uint8_t>, Json> built;
  printed([&] { built = c.build_weights_bytes(8); });
  const auto& [blob, info] = built;

  std::vector<float> coords;
  for (std::size_t row = 0; row < 64; ++row) {
    float xyz[3];
    test::sample_coords(c, row * 7, xyz);
    coords.insert(coords.end(), xyz, xyz + 3);
  }
  const ArrayView<const float> q(coords.data(), {64, 3});
  const std::shared_ptr<CompressorModel> trainer = c.model;
  const NDArray<float> trained = trainer->forward(q);

  // What a reader builds from the same bytes.
  NativeDecoder reader(c.config, "cpu");
  reader.load_weights(
      NativeWeights(std::make_shared<const NDArray<float>>(decode_weights_from_raw(fast_decompress(blob), info))));
  const NDArray<float> expected = reader.forward(q);

  {
    StoredModelScope scope = c.serialized_model(blob, info);
    ASSERT_NE(c.model, trainer);
    EXPECT_EQ(c.model->device(), "cpu");
    EXPECT_FALSE(c.model->export_weight_components());
    const NDArray<float> stored = c.model->forward(q);
    EXPECT_EQ(stored.to_vector(), expected.to_vector());
    EXPECT_NE(stored.to_vector(), trained.to_vector());  // 8-bit codes change the output
  }
  EXPECT_EQ(c.model, trainer);
  EXPECT_EQ(tc.trainer->pool_clears, 1);

  // An error inside the scope reaches the caller with the trainer back in place.
  EXPECT_THROW(
      {
        StoredModelScope scope = c.serialized_model(blob, info);
        throw std::logic_error("inside");
      },
      std::logic_error);
  EXPECT_EQ(c.model, trainer);

  // Blobs that cannot be decoded fail before the swap.
  EXPECT_THROW((void)c.serialized_model(std::vector<std::uint8_t>{1, 2, 3}, info), DecompressionError);
  Json wrong = info;
  wrong["sizes"][0] = wrong["sizes"][0].get<std::int64_t>() + 1;
  EXPECT_THROW((void)c.serialized_model(blob, wrong), ValueError);
  EXPECT_EQ(c.model, trainer);
  EXPECT_EQ(trainer->forward(q).to_vector(), trained.to_vector());  // the trainer's weights are untouched
}

}  // namespace
}  // namespace vesk
