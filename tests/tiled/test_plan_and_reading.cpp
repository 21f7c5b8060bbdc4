// The chunk grid, the run plan, chunk reading and the read-ahead.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "encoder/compressor_test_util.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk::tiled {
namespace {

using test::FakeCube;

TEST(SplitAxis, Table) {
  struct Case {
    std::int64_t length, tile;
    double threshold;
    std::vector<Bounds> want;
  };
  const std::vector<Case> cases = {
      {5401, 1800, 0.1, {{0, 1800}, {1800, 3600}, {3600, 5401}}},
      {5401, 1000, 0.1, {{0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}, {4000, 5000}, {5000, 5401}}},
      {438, 200, 0.1, {{0, 200}, {200, 400}, {400, 438}}},
      {1100, 1000, 0.1, {{0, 1000}, {1000, 1100}}},  // a remainder equal to the threshold stays
      {11, 5, 0.1, {{0, 5}, {5, 10}, {10, 11}}},
      {10, 5, 0.1, {{0, 5}, {5, 10}}},
      {0, 5, 0.1, {}},
      {-3, 5, 0.1, {}},
      {5, 0, 0.1, {{0, 5}}},
      {5, -1, 0.1, {{0, 5}}},
      {5, 5, 0.1, {{0, 5}}},
      {5, 7, 0.1, {{0, 5}}},
      {2, 1, 0.1, {{0, 1}, {1, 2}}},
      {5401, 1800, 0.0, {{0, 1800}, {1800, 3600}, {3600, 5400}, {5400, 5401}}},
      {5401, 1000, 0.5, {{0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}, {4000, 5401}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_axis(c.length, c.tile, c.threshold), c.want) << c.length << " / " << c.tile;
  }
}

// The 30 x 5401 x 3000 x 4 cube of a folder of uint16 files: summary lines,
// halo extents clamped to the cube, and the order of the jobs.
TEST(RunPlan, LargeFolderCubeSummaryExtentsAndOrder) {
  const Grid g = chunk_grid(30, 5401, 3000, 1800, 12);
  EXPECT_EQ(g.rows, (std::vector<Bounds>{{0, 1800}, {1800, 3600}, {3600, 5401}}));
  EXPECT_EQ(g.cols, (std::vector<Bounds>{{0, 1800}, {1800, 3000}}));
  EXPECT_EQ(g.t, (std::vector<Bounds>{{0, 12}, {12, 24}, {24, 30}}));
  EXPECT_EQ(tiling_summary("folder", 30, 5401, 3000, 4, "uint16", g),
            "[encode_tiled] folder input 30x5401x3000x4 (uint16) -> 3 t-seg x 3 row x 2 col = 18 chunks\n"
            "[encode_tiled]   row sizes: [1800, 1800, 1801]\n"
            "[encode_tiled]   col sizes: [1800, 1200]\n"
            "[encode_tiled]   t  sizes: [12, 12, 6]\n");

  const auto jobs = plan_read_jobs(g, 30, 5401, 3000, 16, 2, std::nullopt, {});
  ASSERT_EQ(jobs.size(), 18u);
  for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_LT(jobs[i - 1].id, jobs[i].id);
  EXPECT_EQ(jobs[0].id, (ChunkId{0, 0, 0}));
  EXPECT_EQ(jobs[0].extent, (std::array<std::int64_t, 6>{0, 14, 0, 1816, 0, 1816}));
  EXPECT_EQ(jobs[7].id, (ChunkId{1, 0, 1}));
  EXPECT_EQ(jobs[7].extent, (std::array<std::int64_t, 6>{10, 26, 0, 1816, 1784, 3000}));
  EXPECT_EQ(jobs[17].extent, (std::array<std::int64_t, 6>{22, 30, 3584, 5401, 1784, 3000}));

  // One segment: no time halo, no time-size line.
  const Grid one = chunk_grid(30, 5401, 3000, -1, -1);
  EXPECT_EQ(tiling_summary("folder", 30, 5401, 3000, 4, "uint16", one),
            "[encode_tiled] folder input 30x5401x3000x4 (uint16) -> 1 t-seg x 1 row x 1 col = 1 chunks\n"
            "[encode_tiled]   row sizes: [5401]\n"
            "[encode_tiled]   col sizes: [3000]\n");
  EXPECT_EQ(plan_read_jobs(one, 30, 5401, 3000, 0, 5, std::nullopt, {})[0].extent,
            (std::array<std::int64_t, 6>{0, 30, 0, 5401, 0, 3000}));
  EXPECT_EQ(chunk_grid(1, 10, 10, 5, 1).t, (std::vector<Bounds>{{0, 1}}));
}

TEST(RunPlan, TileFilterAndReuseLeaveGapsInOrder) {
  const Grid g = chunk_grid(4, 20, 20, 10, 2);
  auto ids = [](const std::vector<ReadJob>& jobs) {
    std::vector<ChunkId> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  };
  EXPECT_EQ(
      ids(plan_read_jobs(g, 4, 20, 20, 0, 0, std::nullopt, {})),
      (std::vector<ChunkId>{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}}));
  const std::set<std::array<std::int64_t, 2>> only = {{0, 1}};
  EXPECT_EQ(ids(plan_read_jobs(g, 4, 20, 20, 0, 0, only, {})), (std::vector<ChunkId>{{0, 0, 1}, {1, 0, 1}}));
  EXPECT_TRUE(plan_read_jobs(g, 4, 20, 20, 0, 0, std::set<std::array<std::int64_t, 2>>{}, {}).empty());
  EXPECT_EQ(ids(plan_read_jobs(g, 4, 20, 20, 0, 0, only, {{1, 0, 1}})), (std::vector<ChunkId>{{0, 0, 1}}));
}

// ---- chunk reading --------------------------------------------------------------

float at(const ChunkVolume& v, std::size_t t, std::size_t r, std::size_t c, std::size_t b) {
  return std::visit([&](const auto& a) { return static_cast<float>(a(t, r, c, b)); }, v.values);
}

TEST(ChunkVolumeRead, NodataScaleRangeAndNanRules) {
  FakeCube src(2, 2, 3, 4);
  src.nodata = 0.0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  src.value = [&](std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t b) -> float {
    if (r == 0 && c == 0) return 0.0f;                         // all bands at nodata: masked
    if (r == 0 && c == 1) return b == 1 ? 17.0f : 0.0f;        // three bands at nodata: masked
    if (r == 0 && c == 2) return b == 2 ? 10001.0f : 5000.0f;  // one band above the range
    if (r == 1 && c == 0) return b == 3 ? nan : 100.0f;        // one NaN band
    if (r == 1 && c == 1) return 10000.0f;                     // at the upper bound: valid
    return static_cast<float>(5000 + t);
  };
  const ChunkVolume v = read_chunk_volume(src, 0, 2, 0, 2, 0, 3, std::vector<double>{1e-4},
                                          std::array<double, 2>{0.0, 1.0}, {}, ReadDType::float32);
  ASSERT_EQ(std::get<NDArray<float>>(v.values).shape(), (Shape{2, 2, 3, 4}));
  EXPECT_TRUE(v.mask(0, 0, 0));
  EXPECT_TRUE(v.mask(0, 0, 1));  // a value equal to the nodata value is no data in any band
  EXPECT_FLOAT_EQ(at(v, 0, 0, 1, 1), 17.0f * 1e-4f);
  EXPECT_EQ(at(v, 0, 0, 1, 0), 0.0f);
  EXPECT_TRUE(v.mask(0, 0, 2));
  EXPECT_EQ(at(v, 0, 0, 2, 2), 0.0f);  // the out-of-range band is stored as 0
  EXPECT_FLOAT_EQ(at(v, 0, 0, 2, 0), 0.5f);
  EXPECT_TRUE(v.mask(1, 1, 0));
  EXPECT_EQ(at(v, 1, 1, 0, 3), 0.0f);
  EXPECT_FALSE(v.mask(1, 1, 1));
  EXPECT_FLOAT_EQ(at(v, 1, 1, 1, 0), 1.0f);

  // A source that keeps channel NaNs masks a pixel only when every band is NaN.
  FakeCube hls(1, 1, 2, 3);
  hls.keep_channel_nan = true;
  hls.value = [&](std::int64_t, std::int64_t, std::int64_t c, std::int64_t b) { return c == 0 && b == 0 ? 0.3f : nan; };
  const ChunkVolume h = read_chunk_volume(hls, 0, 1, 0, 1, 0, 2, std::nullopt, std::nullopt);
  EXPECT_FALSE(h.mask(0, 0, 0));
  EXPECT_TRUE(std::isnan(at(h, 0, 0, 0, 1)));
  EXPECT_TRUE(h.mask(0, 0, 1));

  // Infinities are no data, as NaN is, and counted; never clamped into the data.
  FakeCube inf(1, 1, 2, 2);
  const float big = std::numeric_limits<float>::infinity();
  inf.value = [&](std::int64_t, std::int64_t, std::int64_t c, std::int64_t b) {
    return c == 0 ? big : (b == 0 ? -big : 0.5f);
  };
  ChunkVolume iv;
  const std::string said = test::printed([&] {
    iv = read_chunk_volume(inf, 0, 1, 0, 1, 0, 2, std::nullopt, std::nullopt, "chunk [0, 0, 1]", ReadDType::float32);
  });
  EXPECT_TRUE(iv.mask(0, 0, 0));
  EXPECT_TRUE(iv.mask(0, 0, 1));
  for (int c = 0; c < 2; ++c) EXPECT_TRUE(std::isfinite(at(iv, 0, 0, c, 0))) << c;
  EXPECT_NE(said.find("chunk [0, 0, 1]: 3 infinite values set to no data"), std::string::npos) << said;

  // An empty frame range reads nothing.
  const ChunkVolume e = read_chunk_volume(src, 1, 1, 0, 2, 0, 3, std::nullopt, std::nullopt, "chunk [0, 0, 0]");
  EXPECT_EQ(std::get<NDArray<half>>(e.values).shape(), (Shape{0, 2, 3, 4}));
}

// Values beyond float16 are not clamped: the chunk is read as float32.
TEST(ChunkVolumeRead, ValuesBeyondHalfRangeKeepFloat32) {
  FakeCube src(3, 2, 2, 1);
  src.value = [](std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t) {
    return t == 2 && r == 1 && c == 1 ? 70000.0f : 1000.0f * static_cast<float>(t + 1);
  };
  ChunkVolume v;
  const std::string out = test::printed(
      [&] { v = read_chunk_volume(src, 0, 3, 0, 2, 0, 2, std::nullopt, std::nullopt, "chunk [0, 1, 2]"); });
  ASSERT_TRUE(std::holds_alternative<NDArray<float>>(v.values));
  EXPECT_EQ(at(v, 2, 1, 1, 0), 70000.0f);
  EXPECT_EQ(at(v, 0, 0, 0, 0), 1000.0f);  // frames read before the switch survive
  EXPECT_EQ(at(v, 1, 0, 1, 0), 2000.0f);
  EXPECT_NE(out.find("chunk [0, 1, 2]: values up to 70000 do not fit float16; reading it as float32"),
            std::string::npos)
      << out;

  src.value = [](std::int64_t, std::int64_t, std::int64_t, std::int64_t) { return 65504.0f; };
  const ChunkVolume ok = read_chunk_volume(src, 0, 1, 0, 2, 0, 2, std::nullopt, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<NDArray<half>>(ok.values));
}

// ---- read-ahead --------------------------------------------------------------------

std::vector<ReadJob> three_jobs() {
  return {{{0, 0, 0}, {0, 1, 0, 2, 0, 2}}, {{0, 0, 1}, {0, 1, 0, 2, 2, 4}}, {{0, 1, 0}, {0, 1, 2, 4, 0, 2}}};
}

TEST(Prefetch, OneWorkerThreadInOrderSourceClosedOnce) {
  FakeCube src(1, 4, 4, 1);
  int closes = 0;
  {
    ChunkPrefetcher seq(three_jobs(), src, std::nullopt, std::nullopt, true);
    seq.set_closer([&] { ++closes; });
    std::vector<ChunkId> got;
    while (auto item = seq.next()) got.push_back(item->first);
    EXPECT_EQ(got, (std::vector<ChunkId>{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}));
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(seq.next().has_value());
    seq.close();
  }
  EXPECT_EQ(closes, 1);
  ASSERT_EQ(src.threads.size(), 1u);
  EXPECT_NE(*src.threads.begin(), std::this_thread::get_id());

  // Without read-ahead every read runs on the caller's thread, inside next().
  FakeCube inline_src(1, 4, 4, 1);
  ChunkPrefetcher direct(three_jobs(), inline_src, std::nullopt, std::nullopt, false);
  direct.set_closer([&] { ++closes; });
  ASSERT_TRUE(direct.next());
  EXPECT_EQ(inline_src.reads.load(), 1);  // the one frame of job 1
  direct.close();
  EXPECT_EQ(inline_src.reads.load(), 1);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(inline_src.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST(Prefetch, UnstartedEmptyEarlyCloseAndFailedRead) {
  FakeCube src(1, 4, 4, 1);
  int closes = 0;
  {
    ChunkPrefetcher never(three_jobs(), src, std::nullopt, std::nullopt, true);
    never.set_closer([&] { ++closes; });
  }
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(src.reads.load(), 0);

  ChunkPrefetcher empty({}, src, std::nullopt, std::nullopt, true);
  empty.set_closer([&] { ++closes; });
  EXPECT_FALSE(empty.next());
  EXPECT_EQ(closes, 1);

  // Closing after the first item waits for the running read; job 3 is never
  // read. Its window (rows 2..4, columns 0..2) is read by no other job.
  FakeCube early_src(1, 4, 4, 1);
  std::atomic<bool> third_read{false};
  early_src.value = [&](std::int64_t, std::int64_t r, std::int64_t c, std::int64_t) {
    if (r >= 2 && c < 2) third_read = true;
    return 0.5f;
  };
  ChunkPrefetcher early(three_jobs(), early_src, std::nullopt, std::nullopt, true);
  early.set_closer([&] { ++closes; });
  ASSERT_TRUE(early.next());
  early.close();
  EXPECT_EQ(closes, 2);
  EXPECT_FALSE(third_read.load());
  // Job 1, and job 2 when its read had started before the close.
  EXPECT_GE(early_src.reads.load(), 1);
  EXPECT_LE(early_src.reads.load(), 2);

  // The second read fails: the first item is fine, the error comes with the
  // request for the second, after the source was closed; then the end.
  FakeCube failing(1, 4, 4, 1);
  failing.fail_window_at = std::make_pair(std::int64_t{0}, std::int64_t{2});
  ChunkPrefetcher seq(three_jobs(), failing, std::nullopt, std::nullopt, true);
  seq.set_closer([&] { ++closes; });
  ASSERT_TRUE(seq.next());
  EXPECT_THROW(seq.next(), std::runtime_error);
  EXPECT_EQ(closes, 3);
  EXPECT_FALSE(seq.next());
  EXPECT_EQ(closes, 3);
}

}  // namespace
}  // namespace vesk::tiled
