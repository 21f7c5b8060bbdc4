// The chunked outlier backend: per-frame decoding, its two caches, the pixel
// index and point queries, and damaged records.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "mask_residual_builders.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/reader/residuals.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

// A backend over ready frame records.
ChunkedResidualBackend backend_of(std::int64_t h, std::int64_t w, std::int64_t c, const std::vector<Bytes>& records,
                                  const std::string& mode = "perframe_int16",
                                  std::optional<std::vector<double>> band_scales = std::nullopt,
                                  const std::string& dtype = "int16", const std::string& codec = "lzma") {
  Bytes area;
  std::vector<std::uint64_t> offsets{0};
  for (const auto& r : records) {
    append(area, r);
    offsets.push_back(area.size());
  }
  return ChunkedResidualBackend(area, offsets, static_cast<std::int64_t>(records.size()), h, w, c, codec, 16, mode,
                                band_scales, dtype);
}

// Random sparse outliers of a (T, H, W, C) chunk, as flat chunk positions.
std::map<std::int64_t, float> random_outliers(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c,
                                              double fraction, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution pick(fraction);
  std::uniform_real_distribution<float> val(-0.5f, 0.5f);
  std::map<std::int64_t, float> out;
  for (std::int64_t i = 0; i < t * h * w * c; ++i)
    if (pick(rng)) out[i] = val(rng);
  return out;
}

// A backend over the writer's per-frame residual blob of those outliers;
// `decoded` receives the values it must give.
ChunkedResidualBackend backend_of_blob(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c,
                                       const std::map<std::int64_t, float>& outliers,
                                       std::map<std::int64_t, float>& decoded) {
  const Bytes blob = residual_blob(static_cast<std::int32_t>(t), static_cast<std::int32_t>(h),
                                   static_cast<std::int32_t>(w), static_cast<std::int32_t>(c), outliers, &decoded);
  // The section follows main length 0 and the presence byte.
  const std::span<const std::uint8_t> section(blob.data() + 5, blob.size() - 5);
  const std::size_t table = 8 * static_cast<std::size_t>(t + 1);
  std::vector<std::uint64_t> offsets(static_cast<std::size_t>(t + 1));
  std::memcpy(offsets.data(), section.data() + 20, table);
  return ChunkedResidualBackend(Bytes(section.begin() + 20 + table, section.end()), offsets, t, h, w, c);
}

}  // namespace

TEST(ResidualsReaderBackend, DecodesRecordsWithDeltasScalesAndBothValueTypes) {
  // Deltas 5, 1, 3 give positions 5, 6, 9.
  auto b = backend_of(2, 2, 3, {frame_record({5, 6, 9}, {10, -20, 30}, 0.25f, false), empty_frame_record()});
  const auto f = b.decode_frame_outliers_uncached(0);
  EXPECT_EQ(f.positions, (std::vector<std::int64_t>{5, 6, 9}));
  EXPECT_EQ(f.values, (std::vector<float>{2.5f, -5.0f, 7.5f}));
  const auto empty = b.decode_frame_outliers_uncached(1);
  EXPECT_TRUE(empty.positions.empty() && empty.values.empty());
  EXPECT_EQ(b.frames_decoded(), 1u);  // the empty record decompresses nothing
  EXPECT_EQ(b.shape(), (ChunkShape{2, 2, 2, 3}));

  // Native mode scales by band: position 3 with C = 2 is band 1.
  auto native =
      backend_of(2, 2, 2, {frame_record({3}, {10}, 0.25f, true)}, "native", std::vector<double>{0.5, 2.0}, "int8");
  EXPECT_TRUE(native.uses_int8_values());
  EXPECT_EQ(native.decode_frame_outliers_uncached(0).values, (std::vector<float>{20.0f}));
  // Without band scales, or in another mode, the frame scale applies.
  auto no_scales = backend_of(2, 2, 2, {frame_record({3}, {10}, 0.25f, false)}, "native");
  EXPECT_EQ(no_scales.decode_frame_outliers_uncached(0).values, (std::vector<float>{2.5f}));
  auto other_mode =
      backend_of(2, 2, 2, {frame_record({3}, {10}, 0.25f, false)}, "perframe_int16", std::vector<double>{0.5, 2.0});
  EXPECT_FALSE(other_mode.band_scales().has_value());
  // One scale serves every band.
  auto one = backend_of(1, 1, 4, {empty_frame_record()}, "native", std::vector<double>{0.5});
  EXPECT_EQ(one.band_scales(), (std::vector<float>(4, 0.5f)));
  // A value stream in zstd when the codec is not "lzma".
  auto z = backend_of(2, 2, 1, {frame_record({0, 3}, {4, -4}, 0.5f, false, /*xz=*/false)}, "perframe_int16",
                      std::nullopt, "int16", "zstd");
  EXPECT_EQ(z.decode_frame_outliers_uncached(0).values, (std::vector<float>{2.0f, -2.0f}));
}

TEST(ResidualsReaderBackend, DenseFramesScatterOutliersAndAreCached) {
  // W = 4, C = 3: position 29 is band 2 of pixel 9, element [2, 1, 2].
  auto b = backend_of(3, 4, 3, {frame_record({29}, {100}, 0.01f, false), empty_frame_record()});
  const auto f = b.get_frame(0);
  EXPECT_EQ(f->shape(), (Shape{3, 4, 3}));
  EXPECT_FLOAT_EQ((*f)(2, 1, 2), 1.0f);
  float sum = 0;
  for (float v : *f) sum += v;
  EXPECT_FLOAT_EQ(sum, 1.0f);
  EXPECT_EQ(b.get_frame(0), f);
  EXPECT_EQ(count_nonzero(*b.get_frame(1)), 0u);
  EXPECT_THROW(b.get_frame(2), IndexError);
  EXPECT_THROW(b.get_frame(-1), IndexError);
  EXPECT_EQ(b.dense_cache_keys(), (std::vector<std::int64_t>{0, 1}));

  // cache_size 1: a, b, a rebuilds a from the sparse cache without decoding.
  auto one = backend_of(3, 4, 3, {frame_record({29}, {100}, 0.01f, false), frame_record({3}, {5}, 1.0f, false)});
  one.cache_size = 1;
  const auto a = one.get_frame(0);
  one.get_frame(1);
  EXPECT_EQ(one.frames_decoded(), 2u);
  const auto again = one.get_frame(0);
  EXPECT_EQ(one.frames_decoded(), 2u);
  EXPECT_NE(again, a);
  EXPECT_EQ(again->to_vector(), a->to_vector());
  EXPECT_EQ(one.dense_cache_keys(), (std::vector<std::int64_t>{0}));
}

TEST(ResidualsReaderBackend, SparseCacheHoldsSixteenFramesWithinItsBudget) {
  std::vector<Bytes> records;
  for (int t = 0; t < 18; ++t) records.push_back(frame_record({t}, {1}, 1.0f, false));
  auto b = backend_of(4, 4, 2, records);
  for (std::int64_t t = 0; t < 16; ++t) b.decode_frame_outliers(t);
  b.decode_frame_outliers(0);  // moves to the recent end
  b.decode_frame_outliers(16);
  auto keys = b.sparse_cache_keys();
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front(), 2);
  EXPECT_EQ(keys.back(), 16);
  EXPECT_EQ(b.sparse_cache_bytes(), 16u * 12u);
  const auto pair = b.decode_frame_outliers(16);
  EXPECT_EQ(b.decode_frame_outliers(16), pair);
  // A byte budget that fits two pairs evicts down to it; a pair larger than
  // the budget is never kept and evicts nothing.
  b.sparse_cache_limit = 24;
  b.decode_frame_outliers(17);
  EXPECT_EQ(b.sparse_cache_keys(), (std::vector<std::int64_t>{16, 17}));
  b.sparse_cache_limit = 11;
  b.decode_frame_outliers(5);
  EXPECT_EQ(b.sparse_cache_keys(), (std::vector<std::int64_t>{16, 17}));
  EXPECT_EQ(b.sparse_cache_bytes(), 24u);
}

TEST(ResidualsReaderBackend, PixelSeriesAndPointsMatchTheOutliers) {
  const std::int64_t T = 40, H = 6, W = 7, C = 3;
  const auto outliers = random_outliers(T, H, W, C, 0.02, 21);
  std::map<std::int64_t, float> decoded;
  ChunkedResidualBackend b = backend_of_blob(T, H, W, C, outliers, decoded);

  auto expect = [&](std::int64_t t, std::int64_t r, std::int64_t col, std::int64_t band) {
    auto it = decoded.find(((t * H + r) * W + col) * C + band);
    return it == decoded.end() ? 0.0f : it->second;
  };
  for (std::int64_t r = 0; r < H; ++r) {
    for (std::int64_t col = 0; col < W; ++col) {
      const auto s = b.get_pixel_series(r, col);
      ASSERT_EQ(s.shape(), (Shape{T, C}));
      for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t band = 0; band < C; ++band)
          ASSERT_EQ(s(t, band), expect(t, r, col, band)) << r << "," << col << "," << t << "," << band;
    }
  }
  EXPECT_TRUE(b.pixel_index_built());
  EXPECT_EQ(b.pixel_index_size(), outliers.size());
  // The sparse cache holds the last sixteen frames; later series decode nothing.
  auto keys = b.sparse_cache_keys();
  EXPECT_EQ(keys.front(), 24);
  EXPECT_EQ(keys.back(), 39);
  const auto n = b.frames_decoded();
  b.get_pixel_series(0, 0);
  b.get_points(39, std::vector<std::int64_t>{0}, std::vector<std::int64_t>{0});
  EXPECT_EQ(b.frames_decoded(), n);

  // Points: sorted distinct, reversed, and repeated give the same values.
  std::vector<std::int64_t> rows, cols;
  for (std::int64_t r = 0; r < H; ++r)
    for (std::int64_t col = 0; col < W; col += 2) {
      rows.push_back(r);
      cols.push_back(col);
    }
  std::vector<std::int64_t> rrev(rows.rbegin(), rows.rend()), crev(cols.rbegin(), cols.rend());
  std::vector<std::int64_t> rrep = rows, crep = cols;
  rrep.push_back(rows[3]);
  crep.push_back(cols[3]);
  for (std::int64_t t : {0, 7, 39}) {
    const auto a = b.get_points(t, rows, cols);
    const auto r = b.get_points(t, rrev, crev);
    const auto p = b.get_points(t, rrep, crep);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::int64_t band = 0; band < C; ++band) {
        const auto bb = static_cast<std::size_t>(band);
        const float want = expect(t, rows[k], cols[k], band);
        ASSERT_EQ(a(k, bb), want);
        ASSERT_EQ(r(rows.size() - 1 - k, bb), want);
        ASSERT_EQ(p(k, bb), want);
      }
    }
    for (std::int64_t band = 0; band < C; ++band)
      EXPECT_EQ(p(rows.size(), static_cast<std::size_t>(band)), p(3, static_cast<std::size_t>(band)));
  }
  EXPECT_EQ(b.get_points(3, {}, {}).shape(), (Shape{0, C}));
}

// The first series of a cold backend decode only the frames holding the
// pixel: one after another below six such frames, on the shared pool from six
// on. Either way a series holds the stored values.
TEST(ResidualsReaderBackend, DirectPixelSeriesSerialAndThreadedAgree) {
  const std::int64_t T = 48, H = 4, W = 5, C = 3, row = 2, col = 3;
  for (const std::int64_t hits : {1, 5, 6, 7, 48}) {
    SCOPED_TRACE(testing::Message() << hits << " frames hold the pixel");
    auto outliers = random_outliers(T, H, W, C, 0.05, 40u + static_cast<unsigned>(hits));
    const std::int64_t pixel = row * W + col;
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t band = 0; band < C; ++band) outliers.erase((t * H * W + pixel) * C + band);
    // Spread over the series, one or two bands a frame.
    for (std::int64_t k = 0; k < hits; ++k) {
      const std::int64_t t = k * T / hits;
      outliers[(t * H * W + pixel) * C + k % C] = 0.05f * static_cast<float>(k + 1) * (k % 2 ? 1.0f : -1.0f);
      if (k % 3 == 0) outliers[(t * H * W + pixel) * C + (k + 1) % C] = 0.3f;
    }
    std::map<std::int64_t, float> decoded;
    ChunkedResidualBackend b = backend_of_blob(T, H, W, C, outliers, decoded);
    const auto s = b.get_pixel_series(row, col);
    ASSERT_EQ(s.shape(), (Shape{T, C}));
    for (std::int64_t t = 0; t < T; ++t) {
      for (std::int64_t band = 0; band < C; ++band) {
        const auto it = decoded.find((t * H * W + pixel) * C + band);
        ASSERT_EQ(s(t, band), it == decoded.end() ? 0.0f : it->second) << t << "," << band;
      }
    }
    EXPECT_FALSE(b.pixel_index_built());
    EXPECT_EQ(b.frames_decoded(), static_cast<std::uint64_t>(hits));
    // Frames decoded one after another go through the cache; those decoded
    // on the pool do not, which shows which way the series went.
    EXPECT_EQ(b.sparse_cache_keys().size(), hits < 6 ? static_cast<std::size_t>(hits) : 0u);
  }
}

TEST(ResidualsReaderBackend, ChunkWithoutOutliersGivesEmptyIndexAndZeroSeries) {
  auto b = backend_of(2, 2, 2, std::vector<Bytes>(5, empty_frame_record()));
  // The first series decode no frame: no position holds the pixel.
  const auto s = b.get_pixel_series(1, 1);
  EXPECT_EQ(s.shape(), (Shape{5, 2}));
  EXPECT_EQ(count_nonzero(s), 0u);
  EXPECT_FALSE(b.pixel_index_built());
  EXPECT_EQ(b.frames_decoded(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(count_nonzero(b.get_pixel_series(0, 1)), 0u);
  EXPECT_TRUE(b.pixel_index_built());
  EXPECT_EQ(b.pixel_index_size(), 0u);
  EXPECT_EQ(b.sparse_cache_keys().size(), 5u);
  EXPECT_EQ(b.sparse_cache_bytes(), 0u);
}

// Damaged records are refused when the backend is built: positions are
// decoded (checksum included) and value streams checked by their headers.
// Damage inside a value stream's compressed data is only seen by decoding
// it: that fails the frame's query, caches nothing, and leaves the other
// frames readable.
TEST(ResidualsReaderBackend, DamagedRecordStreams) {
  const Bytes good = frame_record({1, 4}, {7, -7}, 0.5f, false);
  const std::uint32_t p = good[4] | good[5] << 8;
  struct Case {
    const char* name;
    Bytes record;
  };
  std::vector<Case> cases;
  {
    Bytes r = good;
    r[8 + p - 1] ^= 0x33;  // the position stream's checksum
    cases.push_back({"position stream damaged", r});
  }
  {
    Bytes r = good;
    r[r.size() - 6] ^= 0x40;  // inside the xz stream's index/footer
    cases.push_back({"value stream footer damaged", r});
  }
  cases.push_back({"positions not ascending", frame_record({4, 4}, {1, 2}, 1.0f, false)});
  cases.push_back({"position past the frame", frame_record({2, 12}, {1, 2}, 1.0f, false)});
  {
    // Two values stored for three positions.
    Bytes r = frame_record({1, 2, 3}, {1, 2, 3}, 1.0f, false);
    const std::uint32_t pp = r[4] | r[5] << 8;
    Bytes head(r.begin(), r.begin() + 8 + pp);
    put<std::uint32_t>(head, 3);
    Bytes vals;
    put<std::int16_t>(vals, 1);
    put<std::int16_t>(vals, 2);
    const Bytes vs = xz_compress(vals);
    put<std::uint32_t>(head, static_cast<std::uint32_t>(vs.size()));
    append(head, vs);
    cases.push_back({"value count short", head});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ANY_THROW(backend_of(2, 3, 2, {empty_frame_record(), c.record, good}));
  }
  // The xz block's data (its check follows it): only decoding finds it.
  Bytes inner = good;
  const std::uint32_t v_at = 8 + p + 8;
  inner[v_at + 12 + 4] ^= 0x01;
  auto b = backend_of(2, 3, 2, {empty_frame_record(), inner, good});
  try {
    (void)b.get_frame(1);
    ADD_FAILURE() << "a damaged value stream decoded";
  } catch (const DecompressionError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("residual frame 1: value stream is damaged: ")) << e.what();
  }
  EXPECT_THROW(b.get_points(1, std::vector<std::int64_t>{0}, std::vector<std::int64_t>{0}), DecompressionError);
  EXPECT_EQ(b.sparse_cache_keys(), std::vector<std::int64_t>{});
  EXPECT_TRUE(b.dense_cache_keys().empty());
  EXPECT_FLOAT_EQ((*b.get_frame(2))(0, 0, 1), 3.5f);
}

// Faults in the table or a record's fixed fields are refused when the
// backend is built.
TEST(ResidualsReaderBackend, BadTablesAndRecordHeadsAreRefusedUpFront) {
  const Bytes rec = frame_record({1}, {7}, 0.5f, false);
  const Bytes area = [&] {
    Bytes a = empty_frame_record();
    append(a, rec);
    return a;
  }();
  const std::uint64_t end = area.size();
  auto make = [&](Bytes bytes, std::vector<std::uint64_t> offsets, std::int64_t t = 2, std::int64_t c = 1,
                  std::string mode = "perframe_int16", std::optional<std::vector<double>> scales = std::nullopt) {
    return ChunkedResidualBackend(std::move(bytes), std::move(offsets), t, 2, 2, c, "lzma", 16, mode, scales);
  };
  EXPECT_NO_THROW(make(area, {0, 16, end}));
  EXPECT_THROW(make(area, {0, 16}), ValueError);             // count unlike T + 1
  EXPECT_THROW(make(area, {4, 16, end}), ValueError);        // not starting at 0
  EXPECT_THROW(make(area, {0, end, 16}), ValueError);        // descending
  EXPECT_THROW(make(area, {0, 16, end + 1}), ValueError);    // past the area
  EXPECT_THROW(make(area, {0, 10, end}), ValueError);        // record shorter than its fields
  EXPECT_THROW(make(area, {0, 16, end - 1}), ValueError);    // value stream cut
  EXPECT_THROW(make(area, {0, 16, end}, 0), ValueError);     // no frames
  EXPECT_THROW(make(area, {0, 16, end}, 2, 0), ValueError);  // no bands
  EXPECT_THROW(make(area, {0, 16, end}, 2, 3, "native", std::vector<double>{1, 2}), ValueError);
  // More outliers than the frame has values.
  Bytes many = frame_record({1}, {7}, 0.5f, false);
  const std::uint32_t p = many[4] | many[5] << 8;
  many[8 + p] = 9;
  EXPECT_THROW(ChunkedResidualBackend(many, {0, many.size()}, 1, 2, 2, 2), ValueError);
}
