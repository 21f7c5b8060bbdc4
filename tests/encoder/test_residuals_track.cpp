// The residual computation against a literal replay: a trained network on
// synthetic cubes with planted spikes, over the per-pixel, block and
// streaming routes.

#include <gtest/gtest.h>

#include "replay_fixture.hpp"

namespace vesk::test {
namespace {

// One way through the residual computation. The test reads block as height then width: bh comes
// from block[0] and bw from block[1].
struct RouteCase {
  const char* name;
  std::array<int, 2> block;
  bool use_log;
  // By the case labels, "0" sends 1 x 1 blocks to the block route and "00" does not, so the
  // setting is matched as text and not read as a number.
  std::optional<std::string> fast_path;  // VESKLIB_RESIDUAL_FAST_PATH
  std::int64_t batch_size;
};

// Odd sizes, so that 2 x 2 blocks have padding on the right and bottom.
Cube spiked_cube(std::vector<Spike>* spikes) {
  // The missing marks go in after the spikes and the spike list is not adjusted for them. A mark
  // laid over a planted spike would make the later lookup of that spike fail.
  Cube cube = smooth_cube(4, 9, 11, 2, 5);
  *spikes = plant_spikes(cube);
  cube.nodata[(1 * 9 + 4) * 11 + 5] = true;                      // a missing pixel
  // Index (2 * 9 + 8) * 11 + 10 = 296. With 2 x 2 blocks a frame has 5 x 6 blocks, and the last
  // one covers just this real pixel, so nothing in that block is valid.
  cube.nodata[(2 * 9 + 8) * 11 + 10] = true;                     // one alone in its corner block
  cube.at(2, 3, 3, 1) = kNaNf;                                   // a missing value of a valid pixel
  cube.at(3, 6, 7, 0) = std::numeric_limits<float>::infinity();  // and an infinite one
  return cube;
}

TEST(ResidualsInMemory, TrackHoldsExactlyTheEscapedValuesOnEveryRoute) {
  // The batch sizes matter. A frame has 99 pixels, so batches of 100 or 70 straddle frames, and
  // its 30 blocks of 2 x 2 do not divide by 7. 1048576 exceeds the 396 pixels, so everything fits
  // one batch.
  const std::vector<RouteCase> cases = {
      {"per-pixel", {1, 1}, false, std::nullopt, 1048576},
      {"per-pixel, batches across frames", {1, 1}, false, "00", 100},
      {"1 x 1 sent to the block route", {1, 1}, false, "0", 70},
      {"2 x 2 blocks", {2, 2}, false, std::nullopt, 1048576},
      {"2 x 2 blocks, log data, small batches", {2, 2}, true, std::nullopt, 7},
  };
  for (const RouteCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    ScopedEnv fast("VESKLIB_RESIDUAL_FAST_PATH", rc.fast_path);
    std::vector<Spike> spikes;
    const Cube cube = spiked_cube(&spikes);
    VESKCompressor c = prepared_in_memory(cube, rc.block, rc.use_log);
    // The cast is unchecked, so prepared_in_memory has to install a TableModel. The replay and the
    // check of the call sizes both depend on it.
    auto& model = static_cast<TableModel&>(*c.model);
    const NDArray<float> rows = prepared_rows(c);
    const std::vector<float> thresholds =
        rc.use_log ? std::vector<float>{40.0f, 60.0f} : std::vector<float>{25.0f, 25.0f};

    ResidualResult result;
    const std::string out = printed([&] {
      result = c.compute_residuals(
          {.threshold = std::vector<double>(thresholds.begin(), thresholds.end()), .batch_size = rc.batch_size});
    });

    const std::size_t bw = static_cast<std::size_t>(rc.block[1]), bh = static_cast<std::size_t>(rc.block[0]);
    // Rounds up so that a partly filled last column counts as a block: 11 wide with bw 2 gives 6.
    const std::size_t grid_w = (cube.W + bw - 1) / bw;
    const Tally expect = literal_replay(
        c, model, cube.T, cube.H, cube.W, cube.C, thresholds,
        [&](std::size_t t, std::size_t y, std::size_t x) { return !cube.nodata[(t * cube.H + y) * cube.W + x]; },
        [&](std::size_t t, std::size_t y, std::size_t x, std::size_t b) {
          // Multiplying before dividing keeps the frame offset exact: 120 rows over 4 frames put t
          // = 2 at row 60. For 2 x 2 blocks, y = 5 and x = 7 add 2 * 6 + 3, giving row 75, and b =
          // 1 lies at column (1 * 2 + 1) * 2 + 1 = 7.
          const std::size_t row = t * rows.dim(0) / cube.T + (y / bh) * grid_w + x / bw;
          return rows(row, ((y % bh) * bw + x % bw) * cube.C + b);
        });

    const auto track = track_map(result);
    EXPECT_EQ(track, expect.track);
    // Ordinary model errors have to escape too, not just the spikes, while the next bound rejects
    // a track that simply stores most of the cube.
    EXPECT_GT(track.size(), spikes.size());
    EXPECT_LT(track.size(), cube.values.size() / 4);
    for (const Spike& s : spikes) {
      const auto found = track.find(cube.position(s.t, s.y, s.x, s.b));
      ASSERT_NE(found, track.end()) << s.t << " " << s.y << " " << s.x;
      // Even the larger log threshold, 60, lies well below 80, so a spike cannot pass by barely
      // escaping.
      EXPECT_GT(std::fabs(found->second), 80.0f);
    }
    // Missing data never enters the track.
    EXPECT_EQ(track.count(cube.position(2, 3, 3, 1)), 0u);
    EXPECT_EQ(track.count(cube.position(3, 6, 7, 0)), 0u);
    for (std::size_t b = 0; b < cube.C; ++b) EXPECT_EQ(track.count(cube.position(1, 4, 5, b)), 0u);

    // Order of the replay: ascending with 1 x 1 blocks.
    if (rc.block[0] == 1) {
      // The lookup by position above says nothing about order. Wider blocks are visited block by
      // block, which breaks ascending order, so this holds for 1 x 1 alone.
      EXPECT_TRUE(std::is_sorted(result.positions.begin(), result.positions.end()));
    }

    const double share = 100.0 * static_cast<double>(track.size()) / static_cast<double>(cube.values.size());
    EXPECT_EQ(line_starting(out, " -> Outlier escape track: "),
              fmt::format(" -> Outlier escape track: {} values ({:.4f}% of values)", track.size(), share));
    // The printed "pixels" are blocks, padded ones included: 4 * 5 * 6 = 120 for 2 x 2 and 396 for
    // 1 x 1.
    const std::size_t grid = cube.T * ((cube.H + bh - 1) / bh) * grid_w;
    EXPECT_EQ(line_starting(out, " -> Total Pixels to scan: "), fmt::format(" -> Total Pixels to scan: {}", grid));

    // 396 pixels, one missing twice over: 394 valid, 393 with a finite value
    // in band 0 and 393 in band 1.
    EXPECT_EQ(expect.valid_total, 394);
    EXPECT_EQ(expect.band_count, (std::vector<std::int64_t>{393, 393}));
    expect_record(c.quality_metrics_base, "model", expect.valid_total, expect.model_sse, expect.model_sae,
                  expect.model_max, expect.band_count, false);
    expect_record(c.quality_metrics_resid, "residual", expect.valid_total, expect.resid_sse, expect.resid_sae,
                  expect.resid_max, expect.band_count, false);

    for (std::size_t n : model.calls) EXPECT_LE(n, static_cast<std::size_t>(rc.batch_size));
  }
}

TEST(ResidualsStreaming, TrackHoldsExactlyTheEscapedValues) {
  for (const std::array<int, 2> block : {std::array<int, 2>{1, 1}, std::array<int, 2>{2, 2}}) {
    SCOPED_TRACE(block[0]);
    std::vector<Spike> spikes;
    Cube cube = smooth_cube(5, 7, 9, 2, 9);
    spikes = plant_spikes(cube);
    cube.at(3, 2, 2, 0) = kNaNf;  // streamed no-data
    auto source = std::make_shared<MemorySource>(cube, std::make_pair(0.0, 1500.0));
    VESKCompressor c = prepared_streaming(source, block);
    // Has to be set before compute_residuals, since the expected reads below follow from two
    // frames per chunk.
    c.streaming_chunk_size = 2;
    auto& model = static_cast<TableModel&>(*c.model);
    const std::vector<float> thresholds = {20.0f, 20.0f};

    ResidualResult result;
    // A single threshold applies to both bands, which is why the replay gets {20, 20}.
    const std::string out = printed([&] { result = c.compute_residuals({.threshold = 20.0, .batch_size = 5}); });

    const Tally expect = literal_replay(
        c, model, cube.T, cube.H, cube.W, cube.C, thresholds,
        [](std::size_t, std::size_t, std::size_t) { return true; },
        [&](std::size_t t, std::size_t y, std::size_t x, std::size_t b) { return source->normalised(t, y, x, b); });
    const auto track = track_map(result);
    EXPECT_EQ(track, expect.track);
    EXPECT_GT(track.size(), spikes.size());
    for (const Spike& s : spikes) EXPECT_EQ(track.count(cube.position(s.t, s.y, s.x, s.b)), 1u);
    EXPECT_EQ(track.count(cube.position(3, 2, 2, 0)), 0u);
    if (block[0] == 1) {
      EXPECT_TRUE(std::is_sorted(result.positions.begin(), result.positions.end()));
    }

    // Chunks of two frames, in order, each read once.
    EXPECT_EQ(source->reads, (std::vector<std::vector<std::int64_t>>{{0, 1}, {2, 3}, {4}}));
    for (std::size_t n : model.calls) EXPECT_LE(n, 5u);

    const double share = 100.0 * static_cast<double>(track.size()) / static_cast<double>(cube.values.size());
    EXPECT_EQ(line_starting(out, " -> Streaming outlier track: "),
              fmt::format(" -> Streaming outlier track: {} values ({:.4f}%)", track.size(), share));
    EXPECT_EQ(expect.valid_total, static_cast<std::int64_t>(cube.T * cube.H * cube.W));
    expect_record(c.quality_metrics_base, "model", expect.valid_total, expect.model_sse, expect.model_sae,
                  expect.model_max, expect.band_count, false);
    expect_record(c.quality_metrics_resid, "residual", expect.valid_total, expect.resid_sse, expect.resid_sae,
                  expect.resid_max, expect.band_count, false);
  }
}

}  // namespace
}  // namespace vesk::test
