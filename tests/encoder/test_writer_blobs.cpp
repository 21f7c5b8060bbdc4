// Mask and residual blob codecs, value-mode rules and stored date texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/encoder/writer/blobs.hpp"
#include "writer_test_util.hpp"

namespace vesk {
namespace {

using test::decode_mask;
using test::decode_residuals;

// The generator is seeded by the caller, so repeated runs draw the same flags. The standard leaves
// the algorithm of bernoulli_distribution open, so another standard library may give another
// pattern; a test should compare against the returned flags and not against literal positions.
std::vector<bool> random_flags(std::size_t n, unsigned seed, double p_true) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution d(p_true);
  std::vector<bool> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = d(rng);
  return out;
}

// std::vector<bool> has no contiguous storage: copy into an NDArray.
NDArray<bool> as_array(const std::vector<bool>& flags) {
  NDArray<bool> a(Shape{flags.size()});
  for (std::size_t i = 0; i < flags.size(); ++i) a[i] = flags[i];
  return a;
}

// The span only views the array's storage, so the array has to outlive it. The tests here pass
// named locals, which stay alive through the encode call.
std::span<const bool> span_of(const NDArray<bool>& a) { return {a.data(), a.size()}; }

// ---------------------------------------------------------------------------
// Mask

TEST(WriterMask, DynamicAndStaticRoundTrip) {
  // Height and width differ on purpose of coverage: with a square frame, swapped dimensions would
  // pass the header checks. Of the fifth byte in each frame only three bits carry pixels (35 = 4 *
  // 8 + 3).
  const std::int64_t n = 4, h = 5, w = 7;  // 35 pixels: a partial last byte
  const NDArray<bool> valid = as_array(random_flags(n * h * w, 7, 0.6));
  // One pixel without data in every frame, one with data in exactly one frame.
  NDArray<bool> v = valid;
  // Random flags alone may not produce these cases: at 0.6, a given pixel is invalid in all four
  // frames with a chance of 0.4^4, about 0.026. Forcing pixels 3 and 4 makes sure that both
  // outcomes of the static merge occur.
  for (std::int64_t t = 0; t < n; ++t) {
    v[t * h * w + 3] = false;
    v[t * h * w + 4] = t == 2;
  }

  // The last argument chooses the layout: false keeps one plane per frame (flag 1), true merges
  // all frames into a single plane (flag 0).
  const auto dyn = encode_mask_blob(span_of(v), n, h, w, false);
  const auto dm = decode_mask(dyn);
  EXPECT_EQ(dm.flag, 1);
  // This has to be an ASSERT, because the loop below indexes nodata by frame and would run off the
  // end if fewer planes came back.
  ASSERT_EQ(dm.frames, n);
  EXPECT_EQ(dm.h, h);
  EXPECT_EQ(dm.w, w);
  for (std::int64_t t = 0; t < n; ++t) {
    for (std::int64_t i = 0; i < h * w; ++i) {
      // The meaning flips between input and blob: the encoder takes true for "has data", the
      // decoded plane holds true for "no data".
      ASSERT_EQ(dm.nodata[t][i], !v[t * h * w + i]) << "frame " << t << " pixel " << i;
    }
  }

  const auto sta = encode_mask_blob(span_of(v), n, h, w, true);
  const auto sm = decode_mask(sta);
  EXPECT_EQ(sm.flag, 0);
  ASSERT_EQ(sm.frames, 1);
  for (std::int64_t i = 0; i < h * w; ++i) {
    // The static plane marks a pixel only if it lacks data in every frame, so one valid frame is
    // enough to clear it. Pixel 4, valid in frame 2 alone, therefore stays unmarked.
    bool all_nodata = true;
    for (std::int64_t t = 0; t < n; ++t) all_nodata = all_nodata && !v[t * h * w + i];
    ASSERT_EQ(sm.nodata[0][i], all_nodata) << "pixel " << i;
  }
  // These two literal checks do not depend on the loop's own computation of the expected value, so
  // a mistake there cannot hide a wrong merge.
  EXPECT_TRUE(sm.nodata[0][3]);
  EXPECT_FALSE(sm.nodata[0][4]);
}

TEST(WriterMask, HeaderBytesAndBitOrder) {
  // Static header for 256 x 256.
  const NDArray<bool> all_valid(Shape{256 * 256}, true);
  const auto sta = encode_mask_blob(span_of(all_valid), 1, 256, 256, true);
  // The fixed header is 13 bytes: the flag, then frames, height and width as 32-bit little-endian
  // integers. 256 is 0x100, hence the bytes 0, 1, 0, 0, which would look different in big-endian
  // order.
  const std::vector<std::uint8_t> head(sta.begin(), sta.begin() + 13);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}));

  // One row of 8 pixels: the first pixel without data is the top bit.
  for (const auto& [index, byte] : std::vector<std::pair<int, int>>{{0, 0x80}, {7, 0x01}}) {
    // Pixel i of a byte lands in bit 7 - i, so index 0 gives 0x80 and index 7 gives 0x01. Testing
    // both ends catches a reversed bit order.
    NDArray<bool> row(Shape{8}, true);
    row[static_cast<std::size_t>(index)] = false;
    const auto blob = encode_mask_blob(span_of(row), 1, 1, 8, false);
    test::ByteReader r(blob);
    // After the 13 header bytes comes a 32-bit length and then that many compressed bytes. The
    // test compares the decompressed content, so it does not depend on how the compressor encodes
    // it.
    r.take(13);
    const auto len = r.get<std::uint32_t>();
    EXPECT_EQ(fast_decompress(r.take(len)), std::vector<std::uint8_t>{static_cast<std::uint8_t>(byte)});
  }
}

TEST(WriterMask, BlockExpansionAndShapeErrors) {
  // 2 x 2 blocks over 3 x 3 pixels: pixel (2, 2) takes block (1, 1).
  NDArray<bool> b(Shape{4});
  // Block flags are in row-major order, {true, false; false, true}. Pixel (y, x) reads block (y /
  // 2, x / 2), so the third row and column fall into blocks that reach past the image edge and are
  // cut off there.
  b[0] = true;
  b[1] = false;
  b[2] = false;
  b[3] = true;
  const NDArray<bool> px = expand_block_validity(span_of(b), 1, 3, 3, 2, 2);
  const std::vector<bool> expect = {true, true, false, true, true, false, false, false, true};
  // The size is asserted first because the loop reads nine elements without a check of its own.
  ASSERT_EQ(px.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(px[i], expect[i]) << i;

  // Two frames of 2 x 2 blocks would need 8 flags and only 4 are given. The mask call below needs
  // 9 flags for 3 x 3 pixels, so it is refused as well.
  EXPECT_THROW(expand_block_validity(span_of(b), 2, 3, 3, 2, 2), ValueError);
  EXPECT_THROW(encode_mask_blob(span_of(b), 1, 3, 3, false), ValueError);
}

// ---------------------------------------------------------------------------
// Residuals

TEST(WriterResiduals, NoOutliersIsFiveBytes) {
  // Without outliers the blob stops after the zero main length (4 bytes) and a zero flag (1 byte):
  // no shape, no offset table and no per-frame records. The value type and scale still get defined
  // defaults, int16 and 1.0.
  const ResidualBlob blob = encode_residual_blob(3, 4, 5, 2, {}, {}, {});
  EXPECT_EQ(blob.bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(blob.outlier_count, 0);
  EXPECT_EQ(blob.vals_dtype, "int16");
  EXPECT_EQ(blob.outlier_value_scale, 1.0);
}

TEST(WriterResiduals, PerFrameRoundTripOffsetsAndStorageError) {
  // Positions are flat indices over time, y, x and band, with band varying fastest. One frame
  // holds fs = 40 values, so fs + 39 is the last slot of frame 1, and position % C gives the band.
  const std::int64_t T = 3, H = 4, W = 5, C = 2, fs = H * W * C;
  // Frame 1 only, given out of order; one value at in-frame position 0.
  const std::vector<std::int64_t> pos = {fs + 17, fs + 0, fs + 5, fs + 39};
  const std::vector<float> val = {-0.75f, 0.1f, 2.5f, 1e-3f};
  const ResidualBlob blob = encode_residual_blob(T, H, W, C, pos, val, {});
  EXPECT_EQ(blob.outlier_count, 4);
  EXPECT_EQ(blob.vals_dtype, "int16");
  // This track-wide figure is the largest magnitude, 2.5, divided by the int16 maximum.
  EXPECT_DOUBLE_EQ(blob.outlier_value_scale, 2.5 / 32767.0);

  const auto d = decode_residuals(blob.bytes, 2);
  ASSERT_TRUE(d.has_outliers);
  EXPECT_EQ(d.t, T);
  EXPECT_EQ(d.c, C);
  ASSERT_EQ(d.offsets.size(), 4u);
  // The length of frame 1's record depends on the compressors, so it is taken from the blob. The
  // other offsets follow from it: the empty frames 0 and 2 take 16 bytes each, and the table has T
  // + 1 entries, the last being the end.
  const std::uint64_t R = d.offsets[2] - d.offsets[1];
  EXPECT_EQ(d.offsets, (std::vector<std::uint64_t>{0, 16, 16 + R, 32 + R}));
  EXPECT_TRUE(d.frames[0].positions.empty());
  EXPECT_EQ(d.frames[0].scale, 1.0f);
  EXPECT_EQ(d.frames[1].positions, (std::vector<std::int64_t>{0, 5, 17, 39}));
  EXPECT_EQ(d.frames[1].value_check, 4);  // CRC-64

  // The step has a floor of 1e-6. Here 2.5 / 32767 is about 7.6e-5, so the floor does not act;
  // LayoutExamples covers the case where it does.
  const double scale = std::max(2.5 / 32767.0, 1e-6);
  EXPECT_EQ(d.frames[1].scale, static_cast<float>(scale));
  // The encoder sorts by position and has to move the values along: the input order 17, 0, 5, 39
  // becomes 0, 5, 17, 39.
  const std::vector<float> sorted = {0.1f, 2.5f, -0.75f, 1e-3f};
  std::vector<double> sse(C, 0.0);
  for (std::size_t j = 0; j < sorted.size(); ++j) {
    // A reader only has the scale rounded to float, while the encoder quantized with the double.
    // That small difference is why the bound lies slightly above half a step.
    const double decoded = d.frames[1].codes[j] * static_cast<double>(d.frames[1].scale);
    EXPECT_NEAR(decoded, sorted[j], 0.5 * scale * 1.0001) << j;
    // The reported squared error is measured with the double scale, not the stored float one;
    // mixing them up would break the 1e-18 tolerance below. Position 0 counts for band 0, and
    // positions 5, 17 and 39 for band 1.
    const double e = sorted[j] - d.frames[1].codes[j] * scale;
    sse[static_cast<std::size_t>(d.frames[1].positions[j] % C)] += e * e;
  }
  EXPECT_EQ(d.frames[1].codes[1], 32767);  // the largest magnitude takes the full range
  for (std::int64_t b = 0; b < C; ++b) EXPECT_NEAR(blob.quant_sse[b], sse[b], 1e-18);
}

TEST(WriterResiduals, NativeModeValueTypeFollowsTheValues) {
  // In native mode a code counts whole units of its band's scale, and the frame scale is fixed at
  // 1.0. The value type is then free to shrink to int8 when all codes fit.
  const ResidualValueMode mode{.native = true, .band_scales = {1.0, 0.5}};
  struct Case {
    float value;  // stored at band 0 (scale 1.0)
    const char* dtype;
  };
  // The type is decided after rounding: 126.5 rounds to 126 and fits int8, 127.5 rounds to 128 and
  // does not, and -128.6 rounds to -129, one below the int8 minimum.
  for (const Case& c : {Case{127.0f, "int8"}, Case{126.5f, "int8"}, Case{127.5f, "int16"}, Case{-128.6f, "int16"}}) {
    const std::vector<std::int64_t> pos = {0, 3, 2 * 2 * 2 + 1};  // frame 0 band 0 and 1, frame 1 band 1
    const std::vector<float> val = {c.value, 10.25f, -3.0f};
    const ResidualBlob blob = encode_residual_blob(2, 2, 2, 2, pos, val, mode);
    EXPECT_EQ(blob.vals_dtype, c.dtype) << c.value;
    // The second argument is the width of a stored value in bytes, so it has to follow the type
    // the encoder reported.
    const auto d = decode_residuals(blob.bytes, blob.vals_dtype == std::string("int8") ? 1 : 2);
    for (const auto& fr : d.frames) EXPECT_EQ(fr.scale, 1.0f);
    // Whole band units: q x band scale, rounded half to even.
    EXPECT_EQ(d.frames[0].codes[0], static_cast<std::int32_t>(std::nearbyint(c.value)));
    EXPECT_EQ(d.frames[0].codes[1], 20);  // 10.25 / 0.5 = 20.5 -> 20
    EXPECT_EQ(d.frames[1].codes[0], -6);
    // The largest error is given in value units, not in band steps: 10.25 is stored as 20 * 0.5 =
    // 10.0, which is off by 0.25, while -3.0 is exact.
    EXPECT_NEAR(blob.quant_max[1], 0.25, 1e-12);
  }
}

TEST(WriterResiduals, RejectsWhatTheFormatCannotHold) {
  const std::vector<float> one = {1.0f};
  // Two frames of 2 x 2 x 1 hold 8 values, so 0 to 7 are the valid positions.
  EXPECT_THROW(encode_residual_blob(2, 2, 2, 1, std::vector<std::int64_t>{8}, one, {}), ValueError);   // past the end
  EXPECT_THROW(encode_residual_blob(2, 2, 2, 1, std::vector<std::int64_t>{-1}, one, {}), ValueError);  // negative
  EXPECT_THROW(encode_residual_blob(2, 2, 2, 1, std::vector<std::int64_t>{3, 3}, std::vector<float>{1, 2}, {}),
               ValueError);  // twice
  EXPECT_THROW(encode_residual_blob(2, 2, 2, 1, std::vector<std::int64_t>{3}, std::vector<float>{NAN}, {}), ValueError);
  // Position 0 is valid here, so the frame size itself is what gets refused: 65536 * 65536 is
  // 2^32, one more than the largest 32-bit unsigned number.
  EXPECT_THROW(encode_residual_blob(1, 65536, 65536, 1, std::vector<std::int64_t>{0}, one, {}), ValueError);
}

TEST(WriterResiduals, RandomTrackDecodesBack) {
  const std::int64_t T = 6, H = 9, W = 11, C = 3, total = T * H * W * C;
  std::mt19937 rng(3);
  // The set keeps the positions distinct, which matters because the encoder refuses a position
  // that appears twice.
  std::set<std::int64_t> chosen;
  std::uniform_int_distribution<std::int64_t> pick(0, total - 1);
  while (chosen.size() < 300) chosen.insert(pick(rng));
  std::vector<std::int64_t> pos(chosen.begin(), chosen.end());
  // A set iterates in ascending order, so without the shuffle this test would never exercise the
  // encoder's sorting.
  std::shuffle(pos.begin(), pos.end(), rng);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> val(pos.size());
  for (auto& v : val) v = noise(rng);

  const ResidualBlob blob = encode_residual_blob(T, H, W, C, pos, val, {});
  const auto d = decode_residuals(blob.bytes, 2);
  std::map<std::int64_t, double> decoded;
  for (std::int64_t f = 0; f < T; ++f) {
    const auto& fr = d.frames[static_cast<std::size_t>(f)];
    for (std::size_t j = 0; j < fr.positions.size(); ++j) {
      // The decoder returns positions within a frame; adding the frame's start restores the flat
      // index used as input.
      decoded[f * H * W * C + fr.positions[j]] = fr.codes[j] * static_cast<double>(fr.scale);
    }
  }
  // The count is checked before the lookups below, since operator[] on a map inserts a zero for a
  // missing key instead of failing.
  ASSERT_EQ(decoded.size(), pos.size());
  for (std::size_t k = 0; k < pos.size(); ++k) {
    const auto f = static_cast<std::size_t>(pos[k] / (H * W * C));
    // The tolerance uses the step of the value's own frame, because each frame is scaled by its
    // own largest magnitude.
    EXPECT_NEAR(decoded[pos[k]], val[k], 0.5001 * d.frames[f].scale) << pos[k];
  }
}


// The layouts of the residual blob, byte for byte where the bytes do not
// depend on the compressors: the outlier section's header and offsets, the
// per-frame scale and the native band units. Both encoder back ends write
// their tracks through this one encoder.
TEST(WriterResiduals, LayoutExamples) {
  // Ten frames of 256 x 256 pixels and 4 bands, one outlier in frame 3.
  const std::int64_t fs = 256 * 256 * 4;
  const ResidualBlob big = encode_residual_blob(10, 256, 256, 4, std::vector<std::int64_t>{3 * fs + 7},
                                                std::vector<float>{0.25f}, {});
  const std::vector<std::uint8_t> head = {0, 0, 0, 0, 1, 0x0A, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 4, 0, 0, 0, 0x0B, 0, 0, 0};
  // The 25 bytes are the main length (4), the flag (1), the shape 10, 256, 256, 4 as 32-bit
  // little-endian integers (16) and the number of offsets (4). That number is 0x0B = 11, one more
  // than the ten frames. The eight bytes after it are the first offset, which is zero.
  EXPECT_EQ(std::vector<std::uint8_t>(big.bytes.begin(), big.bytes.begin() + 25), head);
  EXPECT_EQ(std::vector<std::uint8_t>(big.bytes.begin() + 25, big.bytes.begin() + 33), std::vector<std::uint8_t>(8, 0));

  struct Case {
    std::int64_t t;
    std::vector<std::int64_t> frames_with_outliers;
  };
  const std::int64_t H = 1, W = 2, C = 2, frame = H * W * C;
  // The three tracks put empty frames in the middle, nowhere, and at the start, so empty records
  // are checked both before and between filled ones.
  for (const Case& k : {Case{3, {0, 2}}, Case{1, {0}}, Case{4, {3}}}) {
    std::vector<std::int64_t> pos;
    std::vector<float> val;
    for (const std::int64_t f : k.frames_with_outliers) {
      pos.push_back(f * frame + 1);
      val.push_back(0.5f);
    }
    const ResidualBlob blob = encode_residual_blob(k.t, H, W, C, pos, val, {});
    const auto d = decode_residuals(blob.bytes, 2);
    ASSERT_EQ(d.offsets.size(), static_cast<std::size_t>(k.t + 1));
    EXPECT_EQ(d.offsets[0], 0u);
    std::uint64_t records = 0;
    for (std::int64_t f = 0; f < k.t; ++f) {
      const std::uint64_t len = d.offsets[f + 1] - d.offsets[f];
      const bool has = std::count(k.frames_with_outliers.begin(), k.frames_with_outliers.end(), f) > 0;
      if (!has) {
        // The empty record: 1.0f, then three zero counts.
        EXPECT_EQ(len, 16u);
        // Offsets count from the end of the offset table, which lies at 25 + 8 * (t + 1) = 33 + 8
        // * t. For t = 4 with the outlier in frame 3, the empty record of frame 0 starts at byte
        // 65.
        const std::size_t at = static_cast<std::size_t>(33 + 8 * k.t + d.offsets[f]);
        EXPECT_EQ(std::vector<std::uint8_t>(blob.bytes.begin() + at, blob.bytes.begin() + at + 16),
                  (std::vector<std::uint8_t>{0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      }
      records += len;
    }
    // 4 (main length) + 1 (flag) + 16 (shape) + 4 (count) + 8 (T + 1) + the records.
    EXPECT_EQ(blob.bytes.size(), 33 + 8 * static_cast<std::size_t>(k.t) + records) << k.t;
    EXPECT_EQ(d.offsets.back(), records);
  }

  // Per-frame scale: 31.9990234375 sets the step to exactly 2^-10.
  const ResidualBlob pf = encode_residual_blob(
      1, 1, 4, 1, std::vector<std::int64_t>{0, 1, 2, 3},
      std::vector<float>{31.9990234375f, 0.5f, -0.00244140625f, 0.00341796875f}, {});
  const auto dp = decode_residuals(pf.bytes, 2);
  EXPECT_EQ(dp.frames[0].scale, 0.0009765625f);
  // With a step of 1/1024 the last two values fall exactly between codes: -2.5 becomes -2 and 3.5
  // becomes 4, so ties go to the even code.
  EXPECT_EQ(dp.frames[0].codes, (std::vector<std::int32_t>{32767, 512, -2, 4}));
  EXPECT_EQ(dp.frames[0].positions, (std::vector<std::int64_t>{0, 1, 2, 3}));
  // Every value within +-0.02: the step is held at 1e-6.
  const ResidualBlob small = encode_residual_blob(1, 1, 2, 1, std::vector<std::int64_t>{0, 1},
                                                  std::vector<float>{0.0125f, -0.02f}, {});
  const auto ds = decode_residuals(small.bytes, 2);
  // Unlimited, the step would be 0.02 / 32767, about 6.1e-7, which is below the floor. With 1e-6
  // the codes no longer use the full int16 range: 0.0125 becomes 12500.
  EXPECT_EQ(ds.frames[0].scale, 1e-6f);
  EXPECT_EQ(ds.frames[0].codes[0], 12500);

  // Native band units 0.5 and 0.25: 1.25 at positions 3 (band 1) and 4 (band 0).
  const ResidualValueMode native{.native = true, .band_scales = {0.5, 0.25}};
  const ResidualBlob nb = encode_residual_blob(1, 1, 3, 2, std::vector<std::int64_t>{4, 3},
                                               std::vector<float>{1.25f, 1.25f}, native);
  EXPECT_TRUE(nb.mode.native);
  EXPECT_EQ(nb.vals_dtype, "int8");
  const auto dn = decode_residuals(nb.bytes, 1);
  EXPECT_EQ(dn.frames[0].scale, 1.0f);
  EXPECT_EQ(dn.frames[0].positions, (std::vector<std::int64_t>{3, 4}));
  // Codes come in position order, not input order. Position 3 gives 1.25 / 0.25 = 5, and position
  // 4 gives 1.25 / 0.5 = 2.5, which rounds to the even 2.
  EXPECT_EQ(dn.frames[0].codes, (std::vector<std::int32_t>{5, 2}));
}

// A native value of more than 32767 sample units is not clipped: the track
// is stored with per-frame scales instead, within half a step of every value.
TEST(WriterResiduals, NativeValuesBeyondInt16AreNeverClipped) {
  const ResidualValueMode native{.native = true, .band_scales = {1.0, 1.0}};
  const std::vector<std::int64_t> pos = {0, 3, 9};
  const std::vector<float> val = {40000.0f, -3.0f, 12.0f};
  const ResidualBlob blob = encode_residual_blob(2, 2, 2, 2, pos, val, native);
  // The returned mode tells what was stored, which can differ from what was asked for. Code that
  // describes the track has to read blob.mode and not the mode it passed in.
  EXPECT_FALSE(blob.mode.native);
  EXPECT_TRUE(blob.mode.band_scales.empty());
  EXPECT_EQ(blob.vals_dtype, "int16");
  const auto d = decode_residuals(blob.bytes, 2);
  EXPECT_NEAR(d.frames[0].codes[0] * double(d.frames[0].scale), 40000.0, 0.5 * d.frames[0].scale);
  // Frame 0 now has a step of 40000 / 32767, about 1.22, so -3.0 gets code -2 and reads back as
  // about -2.44. That is within half a step, but much coarser than the native unit of 1.0.
  EXPECT_NEAR(d.frames[0].codes[1] * double(d.frames[0].scale), -3.0, 0.5 * d.frames[0].scale);
  EXPECT_NEAR(d.frames[1].codes[0] * double(d.frames[1].scale), 12.0, 0.5 * d.frames[1].scale);
  // Up to 32767 units the native values stay.
  const ResidualBlob edge = encode_residual_blob(2, 2, 2, 2, pos, std::vector<float>{32767.0f, -3.0f, 12.0f}, native);
  EXPECT_TRUE(edge.mode.native);
  EXPECT_EQ(decode_residuals(edge.bytes, 2).frames[0].codes[0], 32767);
}

// ---------------------------------------------------------------------------
// Value mode and thresholds

TEST(WriterResiduals, ValueModeRules) {
  struct Case {
    const char* meta;
    const char* config;
    std::int64_t bands;
    bool native;
    std::vector<double> scales;
  };
  // In these cases native mode needs an integer source type, blocks of one pixel (or no block
  // size) and positive scales, either one for all bands or one per band. Numbers written as text
  // are accepted, and a single scale is repeated for each band.
  const std::vector<Case> cases = {
      {R"({"band_scales": [0.0001], "src_dtype": "uint16"})", "{}", 3, true, {0.0001, 0.0001, 0.0001}},
      {R"({"band_scales": [0.0001], "src_dtype": "uint16"})", "null", 1, true, {0.0001}},
      {R"({"band_scales": ["0.5", 2], "src_dtype": "<i2"})", R"({"block_size": [1, 1]})", 2, true, {0.5, 2.0}},
      {R"({"band_scales": [0.0001], "src_dtype": "float32"})", "{}", 3, false, {}},
      {R"({"band_scales": [0.0001], "src_dtype": "not-a-type"})", "{}", 3, false, {}},
      {R"({"band_scales": [0.0001], "src_dtype": "uint16"})", R"({"block_size": [2, 2]})", 3, false, {}},
      {R"({"band_scales": [1, 2], "src_dtype": "uint16"})", "{}", 3, false, {}},
      {R"({"band_scales": [1, 0, 1], "src_dtype": "uint16"})", "{}", 3, false, {}},
      {R"({"band_scales": [1, -1, 1], "src_dtype": "int16"})", "{}", 3, false, {}},
      {R"({"src_dtype": "uint16"})", "{}", 3, false, {}},
      {R"({"band_scales": [1]})", "{}", 1, false, {}},
  };
  for (const Case& c : cases) {
    const ResidualValueMode m = settle_residual_value_mode(json_loads(c.meta), json_loads(c.config), c.bands);
    EXPECT_EQ(m.native, c.native) << c.meta << " " << c.config;
    if (c.native) {
      EXPECT_EQ(m.band_scales, c.scales) << c.meta;
    }
  }
  // Metadata that merely does not suit native mode turns it off quietly, as in the cases above,
  // but a scale that cannot be read as a number is an error.
  EXPECT_THROW(
      settle_residual_value_mode(json_loads(R"({"band_scales": ["x"], "src_dtype": "uint8"})"), Json::object(), 1),
      ValueError);
}

TEST(WriterResiduals, NativeSelectionThresholds) {
  const std::vector<double> scales = {0.0001, 0.0001, 0.0001};
  const std::vector<double> one = {0.005};
  const auto lowered = native_selection_thresholds(one, scales);
  // The single threshold is spread over the three bands and lowered by half a band unit, the most
  // that rounding to whole units can move a value: 0.005 - 0.00005 = 0.00495.
  for (double v : lowered) EXPECT_DOUBLE_EQ(v, 0.005 - 0.5 * 0.0001);
  const std::vector<double> tiny = {0.00004};
  // Here the lowered value would be 0.00004 - 0.00005, which is negative, so it is held at zero.
  EXPECT_EQ(native_selection_thresholds(tiny, scales), (std::vector<double>{0.0, 0.0, 0.0}));
  const std::vector<double> two = {0.01, 0.02};
  try {
    native_selection_thresholds(two, scales);
    // Without this line the test would pass if nothing were thrown, because the check of the
    // message sits in the catch block.
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "residual threshold has 2 values for 3 bands");
  }
}

TEST(WriterDates, StoredDateTexts) {
  // A missing time becomes midnight, and a missing zone becomes Z. An explicit offset is kept as
  // written, without converting the time to UTC. Text that is no date is passed on with a Z
  // appended instead of being refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-01-01 10:30:00", "2024-01-01T10:30:00Z"},
      {"2024-01-01T10:30:00", "2024-01-01T10:30:00Z"},
      {"2024-01-01", "2024-01-01T00:00:00Z"},
      {"2024-01-01T10:30:00Z", "2024-01-01T10:30:00Z"},
      {"2024-01-01 10:30:00+02:00", "2024-01-01T10:30:00+02:00"},
      {"2024-01-01T10:30:00-05:00", "2024-01-01T10:30:00-05:00"},
      {"2024-01-01 10:30:00.250000", "2024-01-01T10:30:00.250000Z"},
      {"sometime", "sometimeZ"},
      // A zone written as a name is UTC, never "UTCZ".
      {"2024-01-01 10:30:00 UTC", "2024-01-01T10:30:00Z"},
      {"2024-01-01T10:30:00UTC", "2024-01-01T10:30:00Z"},
      {"2024-01-01 UTC", "2024-01-01T00:00:00Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(iso_date_text(in), out) << in;
}

}  // namespace
}  // namespace vesk
