#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "support/fake_runtime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/reader/preparation.hpp"
#include "weights_blob.hpp"

using namespace vesk;

namespace {

// A payload of exactly 200 bytes in each layout.
test::StoredWeights payload_200(const std::string& mode) {
  test::StoredWeights s;
  s.raw.assign(200, 1);
  if (mode == "int8_per_tensor_f16dec") {
    s.info = Json{{"mode", mode}, {"scales", {127.0}}, {"sizes", {100}}, {"decoder_size", 50}};
  } else if (mode == "int16_per_tensor") {
    s.info = Json{{"mode", mode}, {"scales", {127.0}}, {"sizes", {100}}};
  } else {
    s.info = Json{{"mode", mode}};
  }
  return s;
}

}  // namespace

TEST(ChunkPreparation, EstimatesTheHostBuffersBeforeItDecompresses) {
  const Json config = test::small_model_config();
  struct Case {
    const char* mode;
    bool quantized;
    int per_raw_byte;
  };
  const std::vector<Case> cases = {
      {"int8_per_tensor_f16dec", false, 6},
      {"int8_per_tensor_f16dec", true, 1},
      {"int16_per_tensor", false, 4},
      {"float16", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.quantized ? " quantized" : ""));
    const test::StoredWeights stored = payload_200(c.mode);
    const std::vector<std::uint8_t> blob = test::chunk_blob(stored, config);
    const auto estimate = static_cast<std::int64_t>(2 * blob.size() + 200 * c.per_raw_byte);
    EXPECT_FALSE(prepare_chunk(blob, estimate - 1, c.quantized));
    const std::optional<PreparedChunk> p = prepare_chunk(blob, estimate, c.quantized);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload_bytes, static_cast<std::int64_t>(blob.size()));
    EXPECT_EQ(p->estimated_peak_bytes, estimate);
    EXPECT_EQ(*p->weights_raw, stored.raw);
    EXPECT_EQ(p->sections.chunk_meta.model_config, config);
    const NDArray<float> expected = decode_weights_from_raw(stored.raw, stored.info);
    if (c.quantized) {
      const auto& packed = std::get<PackedWeightsPtr>(p->weights);
      EXPECT_EQ(packed->raw.get(), p->weights_raw.get());  // one payload buffer
      EXPECT_EQ(packed->decode().to_vector(), expected.to_vector());
    } else {
      EXPECT_EQ(std::get<FlatWeights>(p->weights)->to_vector(), expected.to_vector());
    }
  }
}

TEST(ChunkPreparation, HandsBackWhatItWillNotPrepare) {
  // Below twice the blob length nothing is parsed, not even garbage.
  const std::vector<std::uint8_t> garbage(100, 0xAB);
  EXPECT_FALSE(prepare_chunk(garbage, 199));
  EXPECT_THROW(prepare_chunk(garbage, 200), ValueError);  // parsed from twice the length on

  // A frame that does not record its content size.
  const test::StoredWeights stored = test::store_weights({{0.5f, -0.25f, 1.0f}, {0.1f, 0.2f}}, 8);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(stored.raw.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), stored.raw.data(), stored.raw.size()));
  ZSTD_freeCCtx(cctx);
  ChunkMeta meta;
  meta.quantization_info = QuantizationInfo::from_dict(stored.info);
  EXPECT_FALSE(prepare_chunk(write_chunk_bytes(meta, frame, {}), std::int64_t{1} << 40));

  // int8 grids of odd length put the float16 decoder on an odd byte: packing
  // refuses, the blob goes back; unquantised preparation decodes it fine.
  const std::vector<std::uint8_t> blob = test::chunk_blob(stored, test::small_model_config());
  EXPECT_FALSE(prepare_chunk(blob, 1 << 20, true));
  EXPECT_TRUE(prepare_chunk(blob, 1 << 20, false));

  // Packed float16 weights: one segment of kind 2.
  const std::vector<std::uint8_t> f16 =
      test::chunk_blob(test::store_weights({{0.5f, 1.5f}, {2.0f}}, 32), Json::object());
  const std::optional<PreparedChunk> p = prepare_chunk(f16, 1 << 20, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<PackedWeightsPtr>(p->weights)->recipe, (std::vector<std::uint32_t>{0, 0, 3, 2, 0x3F800000u}));
}

TEST(ChunkPreparation, DamagedWeightsFailAfterTheCheapTests) {
  const test::StoredWeights stored = payload_200("float16");
  std::vector<std::uint8_t> frame = fast_compress(stored.raw);
  frame.resize(frame.size() - 3);  // truncated: the header still says 200 bytes
  ChunkMeta meta;
  meta.quantization_info = QuantizationInfo::from_dict(stored.info);
  const std::vector<std::uint8_t> blob = write_chunk_bytes(meta, frame, {});
  EXPECT_FALSE(prepare_chunk(blob, static_cast<std::int64_t>(2 * blob.size() + 799)));
  EXPECT_THROW(prepare_chunk(blob, 1 << 20), DecompressionError);

  // Decoding errors are the decoder's: a payload too short for its sizes.
  test::StoredWeights wrong = payload_200("int16_per_tensor");
  wrong.info["sizes"] = Json::array({99});
  EXPECT_THROW(prepare_chunk(test::chunk_blob(wrong, Json::object()), 1 << 20), ValueError);
}
