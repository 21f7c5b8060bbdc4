// A trained chunk with a static or dynamic mask section and with a residual
// track, read back through VESKReader: masked pixels are NaN in windows,
// frames, series and points; residual-corrected reads stay within the
// residual threshold of the source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mask_residual_builders.hpp"
#include "test_reader_fixture.hpp"
#include "vesk/core/json.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/compression.hpp"

using namespace vesk;
using namespace vesk::test;
using namespace vesk::reader_test;
using ::testing::HasSubstr;

namespace {

// The chunk blob with the given mask and residual sections.
Bytes blob_with(const TrainedChunk& chunk, const Bytes& mask, const Bytes& residuals = {},
                std::int64_t outlier_count = 0) {
  const Payload p = weights_payload(chunk, 16);
  ChunkMeta cm = chunk_meta(chunk, p.q_info);
  if (!residuals.empty()) {
    cm.has_residuals = true;
    cm.residual_info = ResidualInfo{.outlier_count = outlier_count};
  }
  return write_chunk_bytes(cm, fast_compress(p.raw), mask, residuals);
}

std::string load(VESKReader& r, const Bytes& blob, const TrainedChunk& chunk) {
  testing::internal::CaptureStdout();
  try {
    r.load_chunk_bytes(blob, legacy_meta(chunk));
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Every frame of a reader as (T, H, W, C).
NDArray<float> all_frames(VESKReader& r, const TrainedChunk& c) {
  const auto T = static_cast<std::size_t>(c.setup.T), H = static_cast<std::size_t>(c.setup.H),
             W = static_cast<std::size_t>(c.setup.W), C = static_cast<std::size_t>(c.setup.C);
  NDArray<float> out(Shape{T, H, W, C});
  for (std::size_t t = 0; t < T; ++t) {
    const auto f = r.reconstruct_single_frame(static_cast<std::int64_t>(t));
    std::copy(f.begin(), f.end(), out.data() + t * H * W * C);
  }
  return out;
}

// `got` equals `plain` where the pixel is valid and is NaN where it is masked.
void expect_masked(float got, float plain, bool masked) {
  if (masked) {
    EXPECT_TRUE(std::isnan(got));
  } else {
    EXPECT_NEAR(got, plain, 1e-5f);
  }
}

class MasksReaderE2E : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(MasksReaderE2E, MaskedPixelsAreNaNInEveryQuery) {
  const bool is_static = GetParam();
  const TrainedChunk& chunk = pixel_chunk();
  const std::size_t T = chunk.setup.T, H = chunk.setup.H, W = chunk.setup.W, C = chunk.setup.C;
  auto vol = random_mask(T, H, W, 0.25, 41);
  for (std::size_t t = 0; t < T; ++t) vol(t, 2, 3) = true;  // masked in every frame
  // What the stored mask says: the static layout keeps the always-masked pixels only.
  NDArray<bool> eff = vol;
  if (is_static) {
    for (std::size_t i = 0; i < H * W; ++i) {
      bool all = true;
      for (std::size_t t = 0; t < T; ++t) all = all && vol[t * H * W + i];
      for (std::size_t t = 0; t < T; ++t) eff[t * H * W + i] = all;
    }
  }
  VESKReader plain("native_cpu"), r("native_cpu");
  load(plain, chunk_blob(chunk, 16), chunk);
  EXPECT_THAT(load(r, blob_with(chunk, mask_section(vol, is_static)), chunk), HasSubstr("  -> Mask decoded (v0.5)"));
  ASSERT_TRUE(r.has_mask());
  EXPECT_EQ(r.mask_is_static(), is_static);
  const NDArray<float> want = all_frames(plain, chunk);

  // Frames and a window.
  const NDArray<float> got = all_frames(r, chunk);
  for (std::size_t i = 0; i < got.size(); ++i) expect_masked(got[i], want[i], eff[i / C]);
  const auto win = r.reconstruct_window({.t_idx = 4, .row_off = 3, .col_off = 5, .height = 6, .width = 7});
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 7; ++j)
      for (std::size_t b = 0; b < C; ++b) expect_masked(win(i, j, b), want(4, 3 + i, 5 + j, b), eff(4, 3 + i, 5 + j));
  // Without masking the values come back unchanged.
  const auto raw = r.reconstruct_single_frame(1, {.apply_mask = false});
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(raw[i], want[H * W * C + i], 1e-5f);

  // Series and points.
  const auto series = r.reconstruct_pixel_series(2, 3);
  EXPECT_TRUE(std::all_of(series.begin(), series.end(), [](float v) { return std::isnan(v); }));
  const std::vector<std::int64_t> rows{0, 5, 11, 2, 7}, cols{0, 9, 15, 3, 1};
  const auto ps = r.reconstruct_point_series(rows, cols);
  const auto pts = r.reconstruct_points(rows, cols, {.t_idx = 3});
  const std::vector<std::int64_t> times{5, 0};
  const auto ptt = r.reconstruct_points_times(rows, cols, times);
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const auto rr = static_cast<std::size_t>(rows[n]), cc = static_cast<std::size_t>(cols[n]);
    for (std::size_t b = 0; b < C; ++b) {
      expect_masked(pts(n, b), want(3, rr, cc, b), eff(3, rr, cc));
      for (std::size_t t = 0; t < T; ++t) expect_masked(ps(n, t, b), want(t, rr, cc, b), eff(t, rr, cc));
      for (std::size_t j = 0; j < times.size(); ++j) {
        const auto t = static_cast<std::size_t>(times[j]);
        expect_masked(ptt(n, j, b), want(t, rr, cc, b), eff(t, rr, cc));
      }
    }
  }
  // The reader's own mask queries agree with the stored mask.
  const auto ms = r.get_pixel_mask_series(5, 9);
  ASSERT_EQ(ms.size(), T);
  for (std::size_t t = 0; t < T; ++t) EXPECT_EQ(ms[t], eff(t, 5, 9));
  const auto dec = r.get_mask_decimated(2, std::vector<std::int64_t>{0, 4, 8}, std::vector<std::int64_t>{1, 6, 11, 15});
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(dec(i, j), eff(2, i * 4, j == 3 ? 15 : 1 + j * 5));
  EXPECT_EQ(r.estimated_resident_bytes() > 2097152, true);
}

INSTANTIATE_TEST_SUITE_P(StaticAndDynamic, MasksReaderE2E, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Static" : "Dynamic"; });

TEST(MasksReaderE2ELoad, DamagedMaskLoadsTheChunkWithoutIt) {
  const TrainedChunk& chunk = pixel_chunk();
  auto vol = random_mask(chunk.setup.T, chunk.setup.H, chunk.setup.W, 0.5, 42);
  Bytes section = mask_section(vol, false);
  section.resize(section.size() - 10);
  VESKReader r("native_cpu");
  const std::string out = load(r, blob_with(chunk, section), chunk);
  EXPECT_THAT(out, HasSubstr("Mask Load Error: mask section truncated"));
  ASSERT_TRUE(r.has_model());
  EXPECT_FALSE(r.has_mask());
  const auto f = r.reconstruct_single_frame(0);
  EXPECT_TRUE(std::none_of(f.begin(), f.end(), [](float v) { return std::isnan(v); }));
  // A mask of another chunk geometry is refused, not applied.
  const auto other = random_mask(chunk.setup.T, chunk.setup.H, chunk.setup.W + 1, 0.5, 43);
  EXPECT_THAT(load(r, blob_with(chunk, mask_section(other, false)), chunk), HasSubstr("Mask Load Error: "));
  EXPECT_FALSE(r.has_mask());
}

// The pixel chunk with a residual track of every value whose error exceeds
// a quarter of the largest, and a dynamic mask hiding pixel (4, 4) of frame 1.
struct Rectified {
  NDArray<float> recon;  // the network's own frames
  float threshold = 0;
  std::map<std::int64_t, float> outliers;
  Bytes blob;
};

Rectified rectified(const TrainedChunk& chunk) {
  const std::int64_t T = chunk.setup.T, H = chunk.setup.H, W = chunk.setup.W, C = chunk.setup.C;
  Rectified out;
  VESKReader plain("native_cpu");
  load(plain, chunk_blob(chunk, 16), chunk);
  out.recon = all_frames(plain, chunk);
  float max_err = 0;
  for (std::size_t i = 0; i < out.recon.size(); ++i)
    max_err = std::max(max_err, std::abs(chunk.source[i] - out.recon[i]));
  out.threshold = max_err / 4;
  for (std::size_t i = 0; i < out.recon.size(); ++i) {
    const float e = chunk.source[i] - out.recon[i];
    if (std::abs(e) > out.threshold) out.outliers[static_cast<std::int64_t>(i)] = e;
  }
  NDArray<bool> vol(Shape{static_cast<std::size_t>(T), static_cast<std::size_t>(H), static_cast<std::size_t>(W)});
  vol(1, 4, 4) = true;
  out.blob = blob_with(chunk, mask_section(vol, false), residual_blob(T, H, W, C, out.outliers), out.outliers.size());
  return out;
}

TEST(MasksReaderE2ELoad, RectifiedChunkReadsWithinTheThresholdOfTheSource) {
  const TrainedChunk& chunk = pixel_chunk();
  const std::int64_t T = chunk.setup.T, H = chunk.setup.H, W = chunk.setup.W, C = chunk.setup.C;
  const Rectified rect = rectified(chunk);
  const NDArray<float>& recon = rect.recon;
  const float threshold = rect.threshold;
  const std::map<std::int64_t, float>& outliers = rect.outliers;
  ASSERT_GT(outliers.size(), 0u);
  // The dynamic mask on top: masked pixels stay NaN after the correction.
  VESKReader r("native_cpu");
  const std::string out = load(r, rect.blob, chunk);
  EXPECT_THAT(out, HasSubstr("  -> Residuals lazy backend ready: shape (6, 12, 16, 2) + " +
                             std::to_string(outliers.size()) + " outlier overrides"));
  ASSERT_TRUE(r.has_residuals());
  const float tol = threshold * 1.001f + 1e-6f;
  const NDArray<float> got = all_frames(r, chunk);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i / static_cast<std::size_t>(C) == static_cast<std::size_t>((1 * H + 4) * W + 4)) {
      EXPECT_TRUE(std::isnan(got[i]));
      continue;
    }
    ASSERT_LE(std::abs(got[i] - chunk.source[i]), tol) << i;
  }
  const auto win = r.reconstruct_window({.t_idx = 2, .row_off = 1, .col_off = 2, .height = 5, .width = 9});
  for (std::int64_t i = 0; i < 5; ++i)
    for (std::int64_t j = 0; j < 9; ++j)
      for (std::int64_t b = 0; b < C; ++b) ASSERT_LE(std::abs(win(i, j, b) - chunk.source(2, 1 + i, 2 + j, b)), tol);
  const std::vector<std::int64_t> rows{0, 6, 11, 3}, cols{15, 7, 0, 3};
  const auto ps = r.reconstruct_point_series(rows, cols);
  const auto pts = r.reconstruct_points(rows, cols, {.t_idx = 5});
  const auto series = r.reconstruct_pixel_series(6, 7);
  for (std::size_t n = 0; n < rows.size(); ++n)
    for (std::int64_t b = 0; b < C; ++b) {
      ASSERT_LE(std::abs(pts(n, b) - chunk.source(5, rows[n], cols[n], b)), tol);
      for (std::int64_t t = 0; t < T; ++t) ASSERT_LE(std::abs(ps(n, t, b) - chunk.source(t, rows[n], cols[n], b)), tol);
    }
  for (std::int64_t t = 0; t < T; ++t)
    for (std::int64_t b = 0; b < C; ++b) ASSERT_LE(std::abs(series(t, b) - chunk.source(t, 6, 7, b)), tol);
  // Without residuals the reads are the network's own.
  const auto bare = r.reconstruct_single_frame(0, {.add_residuals = false});
  for (std::size_t i = 0; i < bare.size(); ++i) ASSERT_NEAR(bare[i], recon[i], 1e-5f);

  // The same chunk with its residual section damaged fails to load: read
  // bare it would break the error bound it promises.
  Bytes damaged = residual_blob(T, H, W, C, outliers);
  damaged.resize(damaged.size() - 7);
  VESKReader d("native_cpu");
  testing::internal::CaptureStdout();
  try {
    d.load_chunk_bytes(blob_with(chunk, {}, damaged, outliers.size()), legacy_meta(chunk));
    ADD_FAILURE() << "loaded";
  } catch (const DecompressionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to load residuals: "));
  }
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(d.has_residuals());
  EXPECT_FALSE(d.has_model());
}

// A "native_cpu" reader answers queries from several threads at once, with
// its mask and residual caches filling as they go, exactly as it answers
// them one at a time.
TEST(MasksReaderE2ELoad, ConcurrentQueriesOnOneReaderGiveTheSerialAnswers) {
  const TrainedChunk& chunk = pixel_chunk();
  const std::int64_t T = chunk.setup.T;
  const Rectified rect = rectified(chunk);
  const std::vector<std::int64_t> rows{0, 6, 11, 3, 4}, cols{15, 7, 0, 3, 4};
  // Every query kind, as one flat list of values.
  const auto answers = [&](VESKReader& r, std::int64_t first) {
    std::vector<float> v;
    const auto add = [&](const NDArray<float>& a) { v.insert(v.end(), a.begin(), a.end()); };
    for (std::int64_t k = 0; k < T; ++k) {
      const std::int64_t t = (first + k) % T;
      add(r.reconstruct_single_frame(t));
      add(r.reconstruct_window({.t_idx = t, .row_off = 1, .col_off = 2, .height = 5, .width = 9}));
      add(r.reconstruct_points(rows, cols, {.t_idx = t}));
    }
    add(r.reconstruct_point_series(rows, cols));
    add(r.reconstruct_points_times(rows, cols, std::vector<std::int64_t>{T - 1, 1, 0}));
    add(r.reconstruct_pixel_series(4, 4));
    return v;
  };
  VESKReader one("native_cpu");
  load(one, rect.blob, chunk);
  std::vector<std::vector<float>> want(static_cast<std::size_t>(T));
  for (std::int64_t first = 0; first < T; ++first) want[static_cast<std::size_t>(first)] = answers(one, first);

  VESKReader shared("native_cpu");
  load(shared, rect.blob, chunk);
  ASSERT_TRUE(shared.concurrent_queries());
  constexpr int kThreads = 8;
  std::vector<std::vector<float>> got(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      // Threads start at different frames, so that they fill the caches
      // for each other.
      for (int round = 0; round < 3; ++round) got[static_cast<std::size_t>(k)] = answers(shared, k % T);
    });
  for (auto& t : threads) t.join();
  for (int k = 0; k < kThreads; ++k) {
    const std::vector<float>& w = want[static_cast<std::size_t>(k % T)];
    const std::vector<float>& g = got[static_cast<std::size_t>(k)];
    ASSERT_EQ(g.size(), w.size());
    for (std::size_t i = 0; i < w.size(); ++i)
      ASSERT_TRUE(g[i] == w[i] || (std::isnan(g[i]) && std::isnan(w[i]))) << "thread " << k << " value " << i;
  }
  // Other modes serve one thread at a time.
  EXPECT_FALSE(VESKReader("native_wgpu").concurrent_queries());
}
