// Decimated, point and series mask queries against brute force, with their
// caches.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mask_residual_builders.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/reader/masks.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

// Decodes without a chunk shape to compare against and drops the line that decode prints. Each
// call gives a fresh reader, so the tests can count decompressed frames from zero.
ReaderMasks decoded(const Bytes& section, const std::string& version = "0.9") {
  ReaderMasks m;
  testing::internal::CaptureStdout();
  m.decode(section, version);
  testing::internal::GetCapturedStdout();
  return m;
}

// The brute-force side of edge handling: with n = 37, -4 becomes 0 and 40 becomes 36. It needs n
// >= 1, since std::clamp requires the lower bound not to exceed the upper one.
std::int64_t clamp(std::int64_t v, std::size_t n) {
  return std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(n) - 1);
}

// An all-zero dynamic mask of `t` frames of h x w pixels.
Bytes blank_section(std::int32_t t, std::int32_t h, std::int32_t w) {
  // Rounds up to whole bytes, so 4 x 4 pixels take 2 bytes and 1024 x 1024 take 131072. The cast
  // comes before the product so that it is not computed in 32 bits. One compressed record is
  // repeated for all frames.
  const Bytes record = fast_compress(Bytes((static_cast<std::size_t>(h) * w + 7) / 8, 0));
  return mask_section_from_records(1, t, h, w, std::vector<Bytes>(static_cast<std::size_t>(t), record));
}

}  // namespace

TEST(MasksQueries, DecimatedMatchesBruteForceDecimation) {
  // Neither side is a multiple of 8, so rows do not start on byte borders: row 1 starts at bit 53,
  // which is bit 5 of byte 6. A frame has 1961 bits in 246 bytes, leaving 7 tail bits.
  const std::size_t T = 4, H = 37, W = 53;
  const auto vol = random_mask(T, H, W, 0.3, 11);
  for (const bool layout_v04 : {false, true}) {
    SCOPED_TRACE(layout_v04 ? "single payload" : "per frame");
    auto m = layout_v04 ? decoded(mask_section_v04(vol, 1), "0.4") : decoded(mask_section(vol, false));
    std::mt19937_64 rng(5);
    // Both ends are inclusive: rows run from -4 to 41 and columns from -4 to 57, so indices fall
    // outside on either side.
    std::uniform_int_distribution<std::int64_t> rd(-4, static_cast<std::int64_t>(H) + 4), cd(-4, W + 4);
    for (int round = 0; round < 6; ++round) {
      // Views of any stride, with repeats and indices past the edges (clamped).
      std::vector<std::int64_t> rows(static_cast<std::size_t>(3 + round * 5)),
          cols(static_cast<std::size_t>(2 + round * 7));
      for (auto& r : rows) r = rd(rng);
      for (auto& c : cols) c = cd(rng);
      // Six rounds over four frames: rounds 4 and 5 come back to frames 0 and 1 after others were
      // queried.
      const std::int64_t t = round % static_cast<std::int64_t>(T);
      const auto got = m.get_mask_decimated(t, rows, cols);
      // Must stop the test on a mismatch, because the loops below index the answer by the
      // requested sizes.
      ASSERT_EQ(got.shape(), (Shape{rows.size(), cols.size()}));
      for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < cols.size(); ++j)
          ASSERT_EQ(got(i, j), vol(static_cast<std::size_t>(t), static_cast<std::size_t>(clamp(rows[i], H)),
                                   static_cast<std::size_t>(clamp(cols[j], W))))
              << i << "," << j;
    }
    // Every-k-th sampling of a whole frame, as a reduced view asks it.
    std::vector<std::int64_t> rows, cols;
    // Rows end at 36 and columns at 52, so the last sample is pixel 1960, the final valid bit of
    // the frame.
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(H); r += 3) rows.push_back(r);
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(W); c += 4) cols.push_back(c);
    const auto got = m.get_mask_decimated(3, rows, cols);
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < cols.size(); ++j)
        ASSERT_EQ(got(i, j), vol(3, static_cast<std::size_t>(rows[i]), static_cast<std::size_t>(cols[j])));
    // Outside the frames: all valid, no error.
    EXPECT_EQ(count_nonzero(m.get_mask_decimated(-1, rows, cols)), 0u);
    EXPECT_EQ(count_nonzero(m.get_mask_decimated(4, rows, cols)), 0u);
    EXPECT_EQ(m.get_mask_decimated(0, {}, cols).shape(), (Shape{0, cols.size()}));
  }
}

TEST(MasksQueries, DecimatedKeepsOneDecompressedFrame) {
  auto vol = random_mask(6, 16, 16, 0.5, 12);
  auto m = decoded(mask_section(vol, false));
  const std::vector<std::int64_t> idx{0, 5, 15};
  m.get_mask_decimated(4, idx, idx);
  m.get_mask_decimated(4, idx, idx);
  m.get_mask_decimated(4, idx, idx);
  EXPECT_EQ(m.frames_decompressed(), 1u);
  // Frame 5 displaces frame 4, so asking for 4 again decompresses it anew: 1 + 1 + 1 = 3.
  m.get_mask_decimated(5, idx, idx);
  auto answer = m.get_mask_decimated(4, idx, idx);
  EXPECT_EQ(m.frames_decompressed(), 3u);
  EXPECT_EQ(m.decimated_cache_key(), 4);
  // Frames out of range touch nothing.
  m.get_mask_decimated(6, idx, idx);
  EXPECT_EQ(m.decimated_cache_key(), 4);
  // The answer is the caller's own.
  answer.fill(true);
  EXPECT_EQ(m.get_mask_decimated(4, idx, idx).to_vector(), m.get_mask_decimated(4, idx, idx).to_vector());
  // The query is 3 x 3, so a count of 9 would mean that filling the earlier answer had written
  // into the cached frame.
  EXPECT_NE(count_nonzero(m.get_mask_decimated(4, idx, idx)), 9u);
}

TEST(MasksQueries, PointsMatchBruteForceAndClampToTheFrame) {
  const auto vol = random_mask(5, 20, 30, 0.4, 13);
  auto m = decoded(mask_section(vol, false));
  // Points are pairs (rows[k], cols[k]), not a grid. (7, 13) occurs twice, (-1, 3) clamps to (0,
  // 3) and (25, 100) to (19, 29).
  std::vector<std::int64_t> rows{0, 19, 7, -1, 25, 7}, cols{0, 29, 13, 3, 100, 13};
  for (std::int64_t t = 0; t < 5; ++t) {
    const auto got = m.get_mask_points(t, rows, cols);
    ASSERT_EQ(got.shape(), (Shape{rows.size()}));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(got[k], vol(static_cast<std::size_t>(t), static_cast<std::size_t>(clamp(rows[k], 20)),
                            static_cast<std::size_t>(clamp(cols[k], 30))));
    }
  }
  EXPECT_THROW(m.get_mask_points(0, std::vector<std::int64_t>{1, 2}, std::vector<std::int64_t>{1}), ValueError);
  ReaderMasks none;
  // The lengths are checked even when there is no mask to look up.
  EXPECT_THROW(none.get_mask_points(0, std::vector<std::int64_t>{1, 2}, std::vector<std::int64_t>{1}), ValueError);
  EXPECT_EQ(count_nonzero(none.get_mask_points(0, rows, cols)), 0u);
  // The keys are compared in order, so a frame out of range may neither enter the cache nor change
  // which entry is evicted next.
  const auto keys = m.points_cache_keys();
  EXPECT_EQ(m.get_mask_points(-1, rows, cols).size(), rows.size());
  EXPECT_EQ(m.get_mask_points(5, rows, cols).size(), rows.size());
  EXPECT_EQ(m.points_cache_keys(), keys);
}

TEST(MasksQueries, PointCacheEvictsLeastRecentlyUsedWithinItsBounds) {
  // 1024 x 1024 frames are 131072 bytes: sixteen fill the byte budget exactly.
  auto m = decoded(blank_section(18, 1024, 1024));
  const std::vector<std::int64_t> p{1};
  for (std::int64_t t = 0; t < 16; ++t) m.get_mask_points(t, p, p);
  EXPECT_EQ(m.points_cache_bytes(), ReaderMasks::POINTS_CACHE_LIMIT_BYTES);
  m.get_mask_points(0, p, p);  // a hit moves frame 0 to the recent end
  EXPECT_EQ(m.frames_decompressed(), 16u);
  // The seventeenth frame exceeds the bounds and evicts frame 1, the oldest since the hit on frame
  // 0. The order is then 2 to 15, 0, 16.
  m.get_mask_points(16, p, p);
  auto keys = m.points_cache_keys();
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front(), 2);
  EXPECT_EQ(keys.back(), 16);
  EXPECT_NE(std::find(keys.begin(), keys.end(), 0), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), 1), keys.end());

  // Small frames: the count bound keeps the sixteen most recent.
  auto small = decoded(blank_section(20, 4, 4));
  // Seventeen frames of 2 bytes are far below the byte budget, so the count alone evicts frame 0.
  for (std::int64_t t = 0; t < 17; ++t) small.get_mask_points(t, p, p);
  keys = small.points_cache_keys();
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front(), 1);
  EXPECT_EQ(small.points_cache_bytes(), 16u * 2u);

  // A frame of exactly the budget is kept alone; a larger one is never kept.
  auto exact = decoded(blank_section(2, 4096, 4096));
  // 4096 x 4096 pixels take 2097152 bytes, the same as sixteen of the 1024 x 1024 frames, so the
  // second frame can only fit once the first has gone.
  exact.get_mask_points(0, p, p);
  exact.get_mask_points(1, p, p);
  EXPECT_EQ(exact.points_cache_keys(), (std::vector<std::int64_t>{1}));
  // One more row adds 512 bytes and puts the frame over the budget, so the second query has to
  // decompress it again.
  auto large = decoded(blank_section(1, 4097, 4096));
  large.get_mask_points(0, p, p);
  large.get_mask_points(0, p, p);
  EXPECT_TRUE(large.points_cache_keys().empty());
  EXPECT_EQ(large.frames_decompressed(), 2u);
}

TEST(MasksQueries, SeriesReadOneBitPerFrameFromThePackedCache) {
  const std::size_t T = 7, H = 3, W = 5;
  NDArray<bool> vol(Shape{T, H, W});
  // A frame is 15 bits in 2 bytes. Pixel (1, 4) is bit 1 * 5 + 4 = 9, mask 0x40 of the second
  // byte; its neighbour (1, 3) is bit 8, mask 0x80. A lookup one bit off would report frame 2
  // instead of frames 0 and 5.
  vol(0, 1, 4) = true;
  vol(5, 1, 4) = true;
  vol(2, 1, 3) = true;  // the neighbour
  vol(6, 2, 0) = true;
  auto m = decoded(mask_section(vol, false));
  const auto s = m.get_pixel_mask_series(1, 4, T);
  EXPECT_EQ(s.to_vector(), (std::vector<bool>{true, false, false, false, false, true, false}));
  // The first series query unpacks all seven frames into one packed block of 7 * 2 bytes; later
  // series queries read from that block.
  EXPECT_EQ(m.frames_decompressed(), T);
  ASSERT_NE(m.packed(), nullptr);
  EXPECT_EQ(m.packed()->size(), T * 2);
  // The cache is built once; get_mask still answers through the frame cache.
  m.get_pixel_mask_series(2, 0, T);
  EXPECT_EQ(m.frames_decompressed(), T);
  EXPECT_NE(m.get_mask(6), nullptr);
  EXPECT_EQ(m.frames_decompressed(), T + 1);

  // The three points are not in pixel order, which shows that row n of the answer belongs to the
  // n-th point asked for.
  const std::vector<std::int64_t> rows{2, 1, 1}, cols{0, 4, 3};
  const auto ps = m.get_point_mask_series(rows, cols, T);
  ASSERT_EQ(ps.shape(), (Shape{3, T}));
  for (std::size_t n = 0; n < 3; ++n)
    for (std::size_t t = 0; t < T; ++t)
      EXPECT_EQ(ps(n, t), vol(t, static_cast<std::size_t>(rows[n]), static_cast<std::size_t>(cols[n])));
  EXPECT_THROW(m.get_point_mask_series(std::vector<std::int64_t>{1, 2, 0}, std::vector<std::int64_t>{1, 2}, T),
               ValueError);
  EXPECT_EQ(m.get_point_mask_series({}, {}, T).shape(), (Shape{0, T}));
  // Unlike the decimated and point queries, the pixel series does not clamp: row 3 of 3 and column
  // -1 are errors.
  EXPECT_THROW(m.get_pixel_mask_series(3, 0, T), IndexError);
  EXPECT_THROW(m.get_pixel_mask_series(0, -1, T), IndexError);

  // Static: one bit, broadcast over the chunk's frames.
  NDArray<bool> all(Shape{1, H, W});
  all(0, 0, 2) = true;
  // The AND over a single frame is that frame, so only pixel (0, 2) is set in the static record.
  auto st = decoded(mask_section(all, true));
  EXPECT_EQ(count_nonzero(st.get_pixel_mask_series(0, 2, 20)), 20u);
  EXPECT_EQ(st.get_pixel_mask_series(0, 3, 20).shape(), (Shape{20}));
  EXPECT_EQ(count_nonzero(st.get_pixel_mask_series(0, 3, 20)), 0u);
  // Only the one stored frame is packed, however many frames the caller asks for.
  EXPECT_EQ(st.packed()->size(), 2u);
  // A new section drops the series cache built from the previous one.
  testing::internal::CaptureStdout();
  st.decode(mask_section(vol, false), "0.9");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(st.packed(), nullptr);
  // The rebuilt series must match the one from the first reader, which shows that the static flag
  // and the old bits are gone too.
  EXPECT_EQ(st.get_pixel_mask_series(1, 4, T).to_vector(), s.to_vector());
}
