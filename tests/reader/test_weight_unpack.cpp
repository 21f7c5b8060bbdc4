/*
 * Exercises two readers of a quantised weight payload, each given raw bytes and a Json
 * description. packed_weights turns them into a recipe of segments that a device can expand, while
 * decode_weights_from_raw produces the float32 values on the host. The two differ in what they
 * accept: the host decoder reads an unknown mode as float16 and takes 16-bit values at an odd byte
 * offset, and packed_weights refuses both. The last test joins the paths by storing random weights
 * and requiring equal floats from the host decoder, from PackedWeights::decode and from a recipe
 * expansion.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/fake_runtime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/reader/weight_unpack.hpp"
#include "weights_blob.hpp"

using namespace vesk;

namespace {

ByteBuffer bytes(std::size_t n, std::uint8_t fill = 0) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

// Returns the message so that a test can compare the whole text. A call that throws nothing yields
// "<no error>", which then shows up as an ordinary mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Comparing bit patterns lets NaN equal itself and exposes a difference of a single rounding step,
// which a float comparison with tolerance would hide.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

// ---------------------------------------------------------------------------
// packed_weights
// ---------------------------------------------------------------------------

TEST(PackedWeights, BuildsTheUploadRecipe) {
  // A recipe holds five words per segment: two start positions, the element count, a type (0 int8,
  // 1 int16, 2 float16) and the float32 bits of the multiplier. With no mode given the payload is
  // read as float16, so 6 bytes make 3 elements with multiplier 1.0, or 12 bytes as float32.
  const PackedWeights plain = packed_weights(bytes(6), Json::object());
  EXPECT_EQ(plain.recipe, (std::vector<std::uint32_t>{0, 0, 3, 2, 0x3F800000u}));
  EXPECT_EQ(plain.count, 3);
  EXPECT_EQ(plain.nbytes(), 12);

  const Json info = {{"mode", "int8_per_tensor_f16dec"},
                     {"sizes", {4, 2}},
                     {"scales", {128.0, 256.0}},
                     {"decoder_size", 3},
                     {"components", {"spatial", "phenology"}}};
  // Twelve bytes fit the description exactly: 4 + 2 int8 codes and 3 decoder halves of 2 bytes.
  // The multipliers are reciprocals of the scales, 1/128 = 0x3C000000 and 1/256 = 0x3B800000, and
  // the 9 elements take 36 bytes as float32.
  ByteBuffer raw = bytes(12);
  const PackedWeights p = packed_weights(raw, info);
  EXPECT_EQ(p.recipe,
            (std::vector<std::uint32_t>{0, 0, 4, 0, 0x3C000000u, 4, 4, 2, 0, 0x3B800000u, 6, 6, 3, 2, 0x3F800000u}));
  EXPECT_EQ(p.count, 9);
  EXPECT_EQ(p.nbytes(), 36);
  EXPECT_EQ(p.raw.get(), raw.get());  // shared, not copied
  EXPECT_EQ(p.info, info);

  // Per-tensor modes with nothing in them describe an empty payload.
  const PackedWeights empty =
      packed_weights(bytes(0), Json{{"mode", "int16_per_tensor"}, {"sizes", Json::array()}, {"scales", Json::array()}});
  EXPECT_TRUE(empty.recipe.empty());
  EXPECT_EQ(empty.count, 0);

  // Single-scale modes take "scale".
  const PackedWeights int16 = packed_weights(bytes(8), Json{{"mode", "int16"}, {"scale", 4.0}});
  EXPECT_EQ(int16.recipe, (std::vector<std::uint32_t>{0, 0, 4, 1, bits(0.25f)}));
}

TEST(PackedWeights, RefusesLayoutsItCannotDescribe) {
  auto f16dec = [](Json sizes, Json scales, int decoder) {
    return Json{{"mode", "int8_per_tensor_f16dec"}, {"sizes", sizes}, {"scales", scales}, {"decoder_size", decoder}};
  };
  // Sixty-five segments of one int8 each add up to the 65-byte payload, so the sum is right and
  // the refusal comes from the number of segments.
  std::vector<Json> sixty_five_sizes(65, 1);
  std::vector<Json> sixty_five_scales(65, 1.0);
  struct Case {
    std::size_t raw;
    Json info;
    std::string message;
  };
  // Several rows satisfy the other rules so that just one can fail. Sizes 3 + 2 with 3 halves do
  // total 11 bytes, but the halves would start at byte 5, which is odd. A scale of 1e-39 is
  // positive, yet its reciprocal 1e39 exceeds the float32 range.
  const std::vector<Case> cases = {
      {5, Json::object(), "Unaligned quantized payload"},
      {11, f16dec({3, 2}, {128.0, 256.0}, 3), "Unaligned 16-bit weight segment"},
      {4, Json{{"mode", "float32"}}, "Unsupported GPU quantization mode: float32"},
      {4, Json{{"mode", nullptr}}, "Unsupported GPU quantization mode: None"},
      {12, f16dec({4, 2, 1}, {1.0, 1.0}, 3), "Quantization sizes and scales differ in length"},
      {0, Json::object(), "Invalid quantization segment size or scale"},
      {4, Json{{"mode", "int8"}, {"scale", 0.0}}, "Invalid quantization segment size or scale"},
      {4, Json{{"mode", "int8"}, {"scale", -1.0}}, "Invalid quantization segment size or scale"},
      {4, Json{{"mode", "int8"}, {"scale", std::nan("")}}, "Invalid quantization segment size or scale"},
      {8, f16dec({0, 2}, {1.0, 1.0}, 3), "Invalid quantization segment size or scale"},
      {4, Json{{"mode", "int8"}, {"scale", 1e-39}}, "Nonfinite quantization multiplier"},
      {13, f16dec({4, 2}, {1.0, 1.0}, 3), "Quantized recipe does not match the payload"},
      {65, Json{{"mode", "int8_per_tensor"}, {"sizes", sixty_five_sizes}, {"scales", sixty_five_scales}},
       "Quantized recipe does not match the payload"},
      // Sizes from outside that overflow any fixed width still only mismatch.
      {2,
       Json{{"mode", "int8_per_tensor"},
            {"sizes", {4611686018427387904LL, 4611686018427387904LL}},
            {"scales", {1.0, 1.0}}},
       "Quantized recipe does not match the payload"},
      {4, Json{{"mode", "int8"}, {"scale", "abc"}}, ""},  // a text that is no number: ValueError of its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_dumps(c.info));
    try {
      (void)packed_weights(bytes(c.raw), c.info);
      // A nonfatal failure, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // An empty message means that only the exception type is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // Missing keys are not layout refusals; a list where a number belongs is a type error.
  EXPECT_THROW(packed_weights(bytes(4), Json{{"mode", "int8_per_tensor"}, {"scales", {1.0}}}), KeyError);
  // The decoder_size key is the one left out here.
  EXPECT_THROW(packed_weights(bytes(4), Json{{"mode", "int8_per_tensor_f16dec"}, {"sizes", {4}}, {"scales", {1.0}}}),
               KeyError);
  EXPECT_THROW(packed_weights(bytes(4), Json{{"mode", "int8"}, {"scale", {1.0}}}), TypeError);
  EXPECT_THROW(packed_weights(nullptr, Json::object()), TypeError);
  EXPECT_THROW(packed_weights(bytes(4), Json::array()), TypeError);
}

// ---------------------------------------------------------------------------
// decode_weights_from_raw
// ---------------------------------------------------------------------------

TEST(WeightDecoding, DecodesEveryLayout) {
  // Little-endian halves: 0x3C00 is 1, 0xC000 is -2, 0x7C00 is infinity, 0x0001 is the smallest
  // subnormal and 0x7E00 is NaN.
  const std::vector<std::uint8_t> halves = {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x7C, 0x01, 0x00, 0x00, 0x7E};
  const NDArray<float> f16 = decode_weights_from_raw(halves, Json::object());
  ASSERT_EQ(f16.size(), 5u);
  EXPECT_EQ(f16[0], 1.0f);
  EXPECT_EQ(f16[1], -2.0f);
  EXPECT_TRUE(std::isinf(f16[2]));
  EXPECT_EQ(f16[3], std::ldexp(1.0f, -24));  // a subnormal half, exactly
  EXPECT_TRUE(std::isnan(f16[4]));
  // An unknown mode falls back to float16. The comparison goes through bits because the fifth
  // value is NaN, which never equals itself.
  const NDArray<float> bogus = decode_weights_from_raw(halves, Json{{"mode", "bogus"}});
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bits(bogus[i]), bits(f16[i]));
  EXPECT_EQ(decode_weights_from_raw({}, Json{{"mode", "float16"}}).size(), 0u);

  // Scale 100 and the code -121: the product with float32(1/100), not the
  // float32 nearest to -1.21.
  const std::vector<std::uint8_t> code = {static_cast<std::uint8_t>(-121)};
  const float got = decode_weights_from_raw(code, Json{{"mode", "int8"}, {"scale", 100.0}})[0];
  EXPECT_EQ(got, -121.0f * static_cast<float>(1.0 / 100.0));
  // Floats store sign and magnitude, so one less in the bits of a negative number is one step
  // nearer zero.
  EXPECT_EQ(bits(got), bits(-1.21f) - 1);

  // int8 grid segments of odd total length, then float16 decoder values at an odd offset.
  std::vector<std::uint8_t> raw = {2, 0xFE, 4};
  // The decoder halves begin at byte 3. The codes 2 and -2 are divided by 2 and the code 4 by 4,
  // then 0x3C00 and 0x3800 give 1.0 and 0.5.
  raw.insert(raw.end(), {0x00, 0x3C, 0x00, 0x38});
  const Json info = {{"mode", "int8_per_tensor_f16dec"},
                     {"scales", {2.0, 4.0, 99.0}},  // the extra scale is ignored
                     {"sizes", {2, 1}},
                     {"decoder_size", 2}};
  EXPECT_EQ(decode_weights_from_raw(raw, info).to_vector(), (std::vector<float>{1.0f, -1.0f, 1.0f, 1.0f, 0.5f}));

  // 0x0010 is 16, divided by 16 to give 1, and 0xFFF0 is -16, divided by 8 to give -2.
  const std::vector<std::uint8_t> int16 = {0x10, 0x00, 0xF0, 0xFF};
  EXPECT_EQ(
      decode_weights_from_raw(int16, Json{{"mode", "int16_per_tensor"}, {"scales", {16.0, 8.0}}, {"sizes", {1, 1}}})
          .to_vector(),
      (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(decode_weights_from_raw({}, Json{{"mode", "int8_per_tensor_f16dec"},
                                             {"scales", Json::array()},
                                             {"sizes", Json::array()},
                                             {"decoder_size", 0}})
                .size(),
            0u);
}

TEST(WeightDecoding, ChecksLengthsAndKeysBeforeDecoding) {
  EXPECT_EQ(error_of([] {
              decode_weights_from_raw(
                  std::vector<std::uint8_t>(11),
                  Json{{"mode", "int16_per_tensor_f16dec"}, {"scales", {1.0}}, {"sizes", {3}}, {"decoder_size", 2}});
            }),
            "per_tensor_f16dec size mismatch: expected 6+4=10 bytes, got 11");
  EXPECT_EQ(error_of([] {
              decode_weights_from_raw(std::vector<std::uint8_t>(5),
                                      Json{{"mode", "int8_per_tensor"}, {"scales", {1.0, 1.0}}, {"sizes", {2, 2}}});
            }),
            "Per-tensor quant size mismatch: sizes=[2, 2] sum to 4 but buffer has 5 elements");
  const std::vector<std::uint8_t> four(4);
  EXPECT_THROW(
      decode_weights_from_raw(four, Json{{"mode", "int8_per_tensor_f16dec"}, {"scales", {1.0}}, {"sizes", {4}}}),
      KeyError);
  EXPECT_THROW(decode_weights_from_raw(four, Json{{"mode", "int8"}}), KeyError);
  // Sizes that only balance through a negative entry would address bytes outside the payload.
  EXPECT_THROW(
      decode_weights_from_raw(four, Json{{"mode", "int8_per_tensor"}, {"scales", {1.0, 1.0}}, {"sizes", {6, -2}}}),
      ValueError);
  // Surplus scales are ignored, but a size without a scale is refused.
  EXPECT_THROW(decode_weights_from_raw(four, Json{{"mode", "int8_per_tensor"}, {"scales", {1.0}}, {"sizes", {2, 2}}}),
               ValueError);
  EXPECT_THROW(decode_weights_from_raw(four, Json{{"mode", "int8"}, {"scale", 0.0}}), ValueError);
  // Three bytes cannot hold whole 16-bit values. The description carries the keys of each mode, so
  // the odd length is what gets refused, also for the unknown mode that is read as float16.
  for (const char* mode : {"int16", "int16_per_tensor", "float16", "other"}) {
    EXPECT_THROW(decode_weights_from_raw(std::vector<std::uint8_t>(3),
                                         Json{{"mode", mode}, {"scale", 1.0}, {"scales", {1.0}}, {"sizes", {1}}}),
                 ValueError)
        << mode;
  }
}

TEST(WeightDecoding, StoredWeightsRoundTripOnTheHostAndThroughTheRecipe) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  // The last component becomes the decoder. The first two total 364 elements, an even number, so
  // in the int8 case the halves start at an even byte as packed_weights demands.
  std::vector<std::vector<float>> components = {std::vector<float>(300), std::vector<float>(64),
                                                std::vector<float>(77)};
  for (auto& c : components) {
    for (float& v : c) v = u(rng);
  }
  for (int bits_ : {8, 16, 32}) {
    SCOPED_TRACE(bits_);
    const test::StoredWeights stored = test::store_weights(components, bits_);
    const NDArray<float> decoded = decode_weights_from_raw(stored.raw, stored.info);
    ASSERT_EQ(decoded.size(), 300u + 64u + 77u);
    std::size_t i = 0;
    for (std::size_t k = 0; k < components.size(); ++k) {
      // With 32 bits store_weights writes float16 throughout, so no component counts as a grid
      // then; otherwise the last one is still float16.
      const bool grid = bits_ != 32 && k + 1 < components.size();
      const double step = grid ? 1.0 / stored.info["scales"][k].get<double>() : 0.0;
      for (float w : components[k]) {
        const float expected = grid ? w : half_bits_to_float(float_to_half_bits(w));
        // Rounding to the nearest code is off by at most half a step. With weights up to 2 and
        // int8 the scale is about 63.5, so the step is about 0.016 and the tolerance about 0.008.
        // Float16 components have step 0 and must match their own half round trip to within 1e-6.
        ASSERT_NEAR(decoded[i], expected, 0.5 * step + 1e-6) << i;
        ++i;
      }
    }
    const PackedWeights packed =
        packed_weights(std::make_shared<const std::vector<std::uint8_t>>(stored.raw), stored.info);
    // Exact equality, unlike the tolerance above: the readers must agree on each float, not merely
    // come close.
    EXPECT_EQ(packed.decode().to_vector(), decoded.to_vector());
    // A device following the recipe computes the very same float32 values.
    EXPECT_EQ(test::expand_recipe(stored.raw, packed.recipe, static_cast<std::size_t>(packed.count)),
              decoded.to_vector());
  }
}
