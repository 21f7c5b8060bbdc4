// Reading through the dataset layer: stitched frames, windows, series and
// points agree with the chunk readers inside each core, blend across halos,
// and a one-chunk container gives its reader's values exactly.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "dataset_refs.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk {
namespace {

using dataset_test::Grid;
using dataset_test::GridSpec;

using dataset_test::close_to;
using dataset_test::reference_reader;
using dataset_test::same;

// With a single chunk there is no neighbour to blend with, so the frames are held to the reader's
// values through `same`, without a tolerance. The masks and residuals are on, so both must come
// through the dataset layer unchanged.
TEST(DatasetRead, OneChunkGivesTheReadersValuesExactly) {
  const Grid& g = dataset_test::grid({.ny = 1, .nx = 1, .masks = true, .residuals = true});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("one") / "one.vesk", g);
  VESKDataset ds(path);
  auto ref = reference_reader(g, 0);
  for (std::int64_t t = 0; t < 4; ++t) {
    const NDArray<float> a = ds.read(t);
    const NDArray<float> b = ref->reconstruct_single_frame(t);
    ASSERT_EQ(a.shape(), b.shape());
    for (std::size_t k = 0; k < a.size(); ++k) ASSERT_TRUE(same(a[k], b[k])) << "t " << t << " at " << k;
  }
  const NDArray<float> s = ds.series(5, 7);
  const NDArray<float> sr = ref->reconstruct_pixel_series(5, 7);
  ASSERT_EQ(s.shape(), sr.shape());
  for (std::size_t k = 0; k < s.size(); ++k) EXPECT_TRUE(same(s[k], sr[k]));
  // Four frame reads and one series all went through the same cached reader, so the cache holds
  // one entry, not one per call.
  EXPECT_EQ(ds.chunk_reader_cache_info()["entries"], 1);
}

// VESKReader::load answers a container's first chunk over the window its
// model was trained on, its bounds widened by the overlaps, with its mask and
// residuals: where no other chunk reaches, as the dataset reads it.
TEST(DatasetRead, ReaderLoadReadsTheFirstChunkOverItsTrainedWindow) {
  // The three layouts widen chunk 0 in different ways: in space and time, in time alone, and in
  // space with a single row of chunks. Each must leave some pixels that only chunk 0 reaches, or
  // the count checked at the end stays zero.
  for (const GridSpec& spec : {GridSpec{.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true, .residuals = true},
                               GridSpec{.nt = 2, .t_overlap = 1, .masks = true},
                               GridSpec{.ny = 1, .overlap = 3, .masks = true, .residuals = true}}) {
    SCOPED_TRACE("overlap " + std::to_string(spec.overlap) + ", t_overlap " + std::to_string(spec.t_overlap));
    const Grid& g = dataset_test::grid(spec);
    const auto path = dataset_test::write_grid(dataset_test::temp_dir("load") / "g.vesk", g);
    // The capture has to start before `load`, because the window message searched for below is
    // printed while the container opens.
    testing::internal::CaptureStdout();
    VESKReader r("native_cpu");
    r.load(path);
    VESKDataset ds(path);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Mask Load Error"), std::string::npos) << out;
    // The `ext_*` ranges are the chunk's widened bounds, half-open and in dataset coordinates. The
    // plain `time`, `y` and `x` ranges are its core.
    const ChunkPlacement& p = ds.placement(0);
    const std::string window = "(time " + std::to_string(p.ext_time[0]) + ".." + std::to_string(p.ext_time[1]) +
                               ", y " + std::to_string(p.ext_y[0]) + ".." + std::to_string(p.ext_y[1]) + ", x " +
                               std::to_string(p.ext_x[0]) + ".." + std::to_string(p.ext_x[1]) + ": its bounds widened";
    EXPECT_NE(out.find(window), std::string::npos) << out;
    const auto ref = reference_reader(g, 0);
    // Equal shapes come first, since the loops below index both readers with the same local frame
    // numbers.
    ASSERT_EQ((*r.dataset_meta())["shape"], (*ref->dataset_meta())["shape"]);

    // Where a second chunk's widened box covers the pixel, the dataset blends the two and may
    // rightly differ from chunk 0 alone. The search starts at 1 because chunk 0 is the one being
    // compared.
    const auto reached_by_another = [&](std::int64_t t, std::int64_t y, std::int64_t x) {
      for (std::size_t j = 1; j < g.blobs.size(); ++j) {
        const ChunkPlacement& o = ds.placement(j);
        if (o.ext_time[0] <= t && t < o.ext_time[1] && o.ext_y[0] <= y && y < o.ext_y[1] && o.ext_x[0] <= x &&
            x < o.ext_x[1])
          return true;
      }
      return false;
    };
    const std::size_t C = static_cast<std::size_t>(g.spec.C), W = static_cast<std::size_t>(g.spec.W);
    std::size_t compared = 0, masked = 0;
    for (std::int64_t t = p.ext_time[0]; t < p.ext_time[1]; ++t) {
      // `t` counts dataset frames, while a chunk reader counts from the start of its widened
      // window. With a window starting at frame 0 the two agree; for any other start the
      // subtraction is what lines them up.
      const NDArray<float> mine = r.reconstruct_single_frame(t - p.ext_time[0]);
      const NDArray<float> want = ref->reconstruct_single_frame(t - p.ext_time[0]);
      ASSERT_EQ(mine.shape(), want.shape());
      for (std::size_t k = 0; k < mine.size(); ++k) ASSERT_TRUE(same(mine[k], want[k])) << "frame " << t << " at " << k;
      const NDArray<float> whole = ds.read(t);
      // The chunk's frame has its own row stride, the width of the widened window. Below, `mine`
      // is indexed with `w` and `whole` with the grid's `W`; swapping them would compare different
      // pixels.
      const std::size_t w = static_cast<std::size_t>(p.ext_x[1] - p.ext_x[0]);
      for (std::int64_t y = p.ext_y[0]; y < p.ext_y[1]; ++y)
        for (std::int64_t x = p.ext_x[0]; x < p.ext_x[1]; ++x) {
          if (reached_by_another(t, y, x)) continue;
          for (std::size_t b = 0; b < C; ++b) {
            const float v = mine[(static_cast<std::size_t>(y - p.ext_y[0]) * w + static_cast<std::size_t>(x - p.ext_x[0])) * C + b];
            ASSERT_TRUE(close_to(v, whole[(static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)) * C + b], 1e-5f))
                << "frame " << t << " pixel (" << y << ", " << x << ") band " << b;
            ++compared;
            // A NaN reaches this line only if `close_to` accepted it against the dataset's NaN, so
            // this counts the masked values on which both roads agree.
            masked += std::isnan(v);
          }
        }
    }
    // The loops skip blended pixels, so they could pass without comparing anything. These two
    // checks demand that some values were compared and that some of them were masked.
    EXPECT_GT(compared, 0u);
    EXPECT_GT(masked, 0u);
  }
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

using dataset_test::close_to;
using dataset_test::Grid;
using dataset_test::GridSpec;
using dataset_test::reference_reader;
using dataset_test::same;

// Checks a stitched frame against the chunk readers: away from halos every
// pixel is its own chunk's value; inside halos the value is the feather
// weighted mean of every chunk that covers it.
// `reference`: the chunk readers' frame options (residuals added or not).
void check_frame_against_chunks(VESKDataset& ds, const Grid& g, std::int64_t t, const NDArray<float>& frame,
                                const FrameOptions& reference = {}) {
  const std::size_t C = static_cast<std::size_t>(g.spec.C);
  const std::size_t W = static_cast<std::size_t>(g.spec.W);
  // One slot for each chunk of the grid, filled only for the chunks serving frame `t`. The pixel
  // loop walks the same `chunks_for_frame(t)` list, so it never indexes a slot left empty.
  std::vector<NDArray<float>> pieces(g.blobs.size());
  for (std::size_t i : ds.chunks_for_frame(t)) {
    const ChunkPlacement& p = ds.placement(i);
    pieces[i] = reference_reader(g, i)->reconstruct_single_frame(t - p.ext_time[0], reference);
  }
  for (std::int64_t r = 0; r < g.spec.H; ++r)
    for (std::int64_t c = 0; c < g.spec.W; ++c)
      for (std::size_t b = 0; b < C; ++b) {
        // The expected value is worked out here independently of the dataset's own blending: a
        // weighted sum and the sum of its weights, both in double so that the reference adds
        // little rounding of its own.
        double acc = 0, wsum = 0;
        for (std::size_t i : ds.chunks_for_frame(t)) {
          const ChunkPlacement& p = ds.placement(i);
          const std::int64_t idx_r[] = {r}, idx_c[] = {c};
          // The weight is the product of a row ramp and a column ramp. A pixel weighted 0.625 by
          // row and 0.375 by column counts 0.234375. Time carries no weight in this reference.
          const float w = feather_1d(idx_r, p.y[0], p.y[1], p.ext_y[0], p.ext_y[1])[0] *
                          feather_1d(idx_c, p.x[0], p.x[1], p.ext_x[0], p.ext_x[1])[0];
          // This test must precede the lookup in the chunk's frame. Outside the widened window the
          // weight is 0, and the local row or column could be negative, which the cast to `size_t`
          // would turn into a huge index.
          if (w <= 0) continue;
          const NDArray<float>& pc = pieces[i];
          const float v = pc(static_cast<std::size_t>(r - p.ext_y[0]), static_cast<std::size_t>(c - p.ext_x[0]), b);
          // One non-finite band drops the chunk for the whole pixel, so all bands of a pixel are
          // averaged over the same chunks.
          bool finite = true;
          for (std::size_t k = 0; k < C; ++k)
            finite = finite && std::isfinite(pc(static_cast<std::size_t>(r - p.ext_y[0]),
                                                static_cast<std::size_t>(c - p.ext_x[0]), k));
          if (!finite) continue;
          acc += w * v, wsum += w;
        }
        // Dividing by the weights actually used lets the remaining chunks fill in for a masked
        // one: if the chunk weighted 0.375 is masked, the other gives 0.625 * v / 0.625 = v. Where
        // no chunk contributes, the pixel is NaN.
        const float want = wsum > 0 ? static_cast<float>(acc / wsum) : std::numeric_limits<float>::quiet_NaN();
        const float got = frame[(static_cast<std::size_t>(r) * W + static_cast<std::size_t>(c)) * C + b];
        ASSERT_TRUE(close_to(got, want, 1e-5f))
            << "t " << t << " pixel (" << r << ", " << c << ") band " << b << ": " << got << " vs " << want;
      }
}

// `name` serves both as the temporary directory and as the test's suffix, so it must be unique and
// hold only letters, digits and underscores, as googletest requires of parameter names.
struct LayoutCase {
  const char* name;
  GridSpec spec;
};

class DatasetLayouts : public testing::TestWithParam<LayoutCase> {};

// The frames are checked against the chunk readers first and then become the reference for the
// rest, so a mismatch in a series, window or point query lies in that road and not in the frames.
TEST_P(DatasetLayouts, FramesSeriesWindowsAndPointsAgreeWithTheChunkReaders) {
  const Grid& g = dataset_test::grid(GetParam().spec);
  const auto path = dataset_test::write_grid(dataset_test::temp_dir(GetParam().name) / "g.vesk", g);
  testing::internal::CaptureStdout();
  VESKDataset ds(path, {.threads = 3});
  std::vector<NDArray<float>> frames;
  for (std::int64_t t = 0; t < g.spec.T; ++t) {
    frames.push_back(ds.read(t));
    check_frame_against_chunks(ds, g, t, frames.back());
  }
  testing::internal::GetCapturedStdout();
  const std::size_t C = static_cast<std::size_t>(g.spec.C), W = static_cast<std::size_t>(g.spec.W);
  auto at = [&](std::int64_t t, std::int64_t r, std::int64_t c, std::size_t b) {
    return frames[static_cast<std::size_t>(t)][(static_cast<std::size_t>(r) * W + static_cast<std::size_t>(c)) * C + b];
  };
  // Series, windows across chunk borders and points give the frames' values.
  for (auto [r, c] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {5, 6}, {6, 7}, {11, 13}, {7, 3}}) {
    // On a 12 by 14 grid cut two by two, (5, 6) and (6, 7) lie diagonally across the corner where
    // the chunks meet; the other pixels include the grid's first and last.
    const NDArray<float> s = ds.series(r, c);
    for (std::int64_t t = 0; t < g.spec.T; ++t)
      for (std::size_t b = 0; b < C; ++b) ASSERT_TRUE(close_to(s(t, b), at(t, r, c, b), 1e-5f)) << r << "," << c;
  }
  // The window is given as column, row, width, height, while the result is indexed row first. {4,
  // 3, 7, 6} therefore yields 6 rows by 7 columns, and `win(0, 0, b)` is the frame's row 3, column
  // 4.
  const NDArray<float> win = ds.extract({.window = PixelWindow{4, 3, 7, 6}, .t_idx = 2});
  ASSERT_EQ(win.shape(), (Shape{6, 7, C}));
  for (std::int64_t r = 0; r < 6; ++r)
    for (std::int64_t c = 0; c < 7; ++c)
      for (std::size_t b = 0; b < C; ++b) ASSERT_TRUE(same(win(r, c, b), at(2, r + 3, c + 4, b)));
  // A dataset-wide normalised time on a frame gives that frame, whichever
  // time segment serves it.
  for (std::int64_t t : {1, 3}) {
    // Asking by time goes through floating-point time arithmetic instead of a frame index, so this
    // comparison allows a tolerance where the window by index had to match through `same`.
    const NDArray<float> tw =
        ds.extract({.window = PixelWindow{4, 3, 7, 6}, .t_norm = ds.t_norms()[static_cast<std::size_t>(t)]});
    for (std::int64_t r = 0; r < 6; ++r)
      for (std::int64_t c = 0; c < 7; ++c)
        for (std::size_t b = 0; b < C; ++b) ASSERT_TRUE(close_to(tw(r, c, b), at(t, r + 3, c + 4, b), 1e-4f)) << t;
  }
  // Rows and columns pair up element by element: the points are (0, 13), (6, 7), (11, 0) and (5,
  // 6), not the sixteen combinations.
  const std::vector<std::int64_t> rows{0, 6, 11, 5}, cols{13, 7, 0, 6};
  const NDArray<float> q =
      ds.query_rowcol(rows, cols, {.time = std::vector<TimeSelector>{std::int64_t{3}, std::int64_t{0}}, .bands = {1}});
  ASSERT_EQ(q.shape(), (Shape{4, 2, 1}));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // The times were asked for as 3 then 0, and the answer keeps that order rather than sorting
    // it. Only band 1 was requested, so it sits at index 0 of the last axis.
    EXPECT_TRUE(close_to(q(k, 0, 0), at(3, rows[k], cols[k], 1), 1e-5f));
    EXPECT_TRUE(close_to(q(k, 1, 0), at(0, rows[k], cols[k], 1), 1e-5f));
  }
}

// The layouts cover chunks that merely touch, chunks that overlap in space and time, and a grid
// without masks whose 37 rows do not divide evenly among three rows of chunks.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DatasetLayouts,
    testing::Values(LayoutCase{"no_halo", {.nt = 2, .masks = true, .residuals = true}},
                    LayoutCase{"halo", {.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true, .residuals = true}},
                    LayoutCase{"halo_no_mask_tall", {.H = 37, .ny = 3, .nx = 2, .overlap = 2}}),
    [](const testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// Without residuals, frames and pixel series are the chunk readers' own
// uncorrected values (feather-blended inside halos), and differ from the
// corrected ones where outliers are.
TEST(DatasetRead, WithoutResidualsValuesAreTheUncorrectedChunkReaders) {
  for (const GridSpec& spec : {GridSpec{.nt = 2, .masks = true, .residuals = true},
                               GridSpec{.nt = 2, .overlap = 2, .t_overlap = 1, .residuals = true}}) {
    const bool halo = spec.overlap > 0;
    SCOPED_TRACE(halo ? "halo" : "no halo");
    const Grid& g = dataset_test::grid(spec);
    const auto path = dataset_test::write_grid(dataset_test::temp_dir("plain") / "g.vesk", g);
    testing::internal::CaptureStdout();
    VESKDataset ds(path);
    const std::size_t C = static_cast<std::size_t>(g.spec.C), W = static_cast<std::size_t>(g.spec.W);
    std::vector<NDArray<float>> plain;
    // Counts the values that change when residuals are added. Were it to stay zero, the option
    // could be ignored altogether and every other comparison here would still hold.
    std::size_t corrected = 0;
    for (std::int64_t t = 0; t < g.spec.T; ++t) {
      plain.push_back(ds.read(t, {.add_residuals = false}));
      // The reference readers must be given the same option, or they would add the residuals that
      // the dataset was told to leave out.
      check_frame_against_chunks(ds, g, t, plain.back(), {.add_residuals = false});
      const NDArray<float> full = ds.read(t);
      for (std::size_t k = 0; k < full.size(); ++k) corrected += !same(plain.back()[k], full[k]);
    }
    EXPECT_GT(corrected, 0u);

    for (auto [r, c] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {3, 9}, {6, 7}, {11, 13}}) {
      const NDArray<float> s = ds.series(r, c, {.add_residuals = false});
      ASSERT_EQ(s.shape(), (Shape{static_cast<std::size_t>(g.spec.T), C}));
      for (std::int64_t t = 0; t < g.spec.T; ++t)
        for (std::size_t b = 0; b < C; ++b) {
          const float want = plain[static_cast<std::size_t>(t)]
                                  [(static_cast<std::size_t>(r) * W + static_cast<std::size_t>(c)) * C + b];
          ASSERT_TRUE(close_to(s(t, b), want, 1e-5f)) << "pixel (" << r << ", " << c << ") frame " << t;
        }
      // Inside a halo a value is a mix of several chunks, so no single reader's series can be
      // expected to match it.
      if (halo) continue;
      // Without halos each frame's value is the serving chunk's own series.
      for (std::size_t i = 0; i < g.blobs.size(); ++i) {
        const ChunkPlacement& p = ds.placement(i);
        // Without halos the cores do not overlap, so for one pixel this keeps one chunk per time
        // segment, and the frame loop below compares that segment's part of the series.
        if (r < p.y[0] || r >= p.y[1] || c < p.x[0] || c >= p.x[1]) continue;
        const NDArray<float> ref =
            reference_reader(g, i)->reconstruct_pixel_series(r - p.ext_y[0], c - p.ext_x[0], {.add_residuals = false});
        // `t` runs over the chunk's core frames in dataset numbering, and the reader's series
        // starts at `ext_time[0]`, hence the shift on one side only.
        for (std::int64_t t = p.time[0]; t < p.time[1]; ++t)
          for (std::size_t b = 0; b < C; ++b)
            ASSERT_TRUE(close_to(s(t, b), ref(static_cast<std::size_t>(t - p.ext_time[0]), b), 1e-5f))
                << "pixel (" << r << ", " << c << ") frame " << t << " band " << b;
      }
    }
    testing::internal::GetCapturedStdout();
  }
}

TEST(DatasetRead, HalosBlendSmoothlyAcrossChunkBorders) {
  const Grid& g = dataset_test::grid({.ny = 1, .nx = 2, .overlap = 3, .steps = 80});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("smooth") / "g.vesk", g);
  VESKDataset ds(path);
  const NDArray<float> f = ds.read(1);
  // The largest step between neighbouring columns across the border band is
  // no larger than the largest step inside the chunks plus a little: no seam.
  const std::size_t C = 2, W = 14;
  // Only band 0 is measured. The cores meet at column 7 and each is widened by 3, so both chunks
  // reach columns 4 to 9; the steps starting at columns 4 to 8 lie wholly inside that band.
  float inner = 0, border = 0;
  for (std::size_t r = 0; r < 12; ++r)
    for (std::size_t c = 0; c + 1 < W; ++c) {
      const float d = std::fabs(f[(r * W + c + 1) * C] - f[(r * W + c) * C]);
      (c >= 4 && c < 9 ? border : inner) = std::max(c >= 4 && c < 9 ? border : inner, d);
    }
  // The bound scales with the roughness of the data itself: with a largest inner step of 0.1, a
  // border step of up to 0.17 passes.
  EXPECT_LE(border, inner * 1.5f + 0.02f) << "border step " << border << ", inner step " << inner;
}

TEST(DatasetRead, Feather1dWeights) {
  const std::vector<std::int64_t> idx{-1, 0, 7, 8, 9, 10, 11, 12, 13, 20};
  // Core [10, 20) of a chunk widened by 2 to [8, 22), with no halo at index 0.
  const NDArray<float> right = feather_1d(idx, 10, 20, 8, 22);
  // Each ramp spans twice the overlap, here 4 indices centred on the core's edge, and is sampled
  // at index centres. Index 8 gives 0.5 / 4 = 0.125 and index 11 gives 3.5 / 4 = 0.875. On the far
  // side index 20 gives (22 - 20.5) / 4 = 0.375.
  const float want[] = {0, 0, 0, 0.125f, 0.375f, 0.625f, 0.875f, 1, 1, 0.375f};
  for (std::size_t k = 0; k < idx.size(); ++k) EXPECT_FLOAT_EQ(right[k], want[k]) << idx[k];
  // The left neighbour, core [0, 10) widened to [0, 12): the two sum to one.
  const NDArray<float> left = feather_1d(idx, 0, 10, 0, 12);
  // Entries 3 to 6 are the indices 8 to 11, the whole shared ramp. At index 8 the left chunk
  // weighs 0.875 and the right one 0.125.
  for (std::size_t k = 3; k < 7; ++k) EXPECT_FLOAT_EQ(left[k] + right[k], 1.0f);
  EXPECT_FLOAT_EQ(left[1], 1.0f);  // grid border: no ramp
  // Without overlap: 1 in the core, 0 outside.
  const NDArray<float> flat = feather_1d(idx, 8, 12, 8, 12);
  // Entries 2, 3, 6 and 7 are the indices 7, 8, 11 and 12, just outside and just inside each end
  // of the core: the start is included and the end is not.
  EXPECT_FLOAT_EQ(flat[2], 0.0f);
  EXPECT_FLOAT_EQ(flat[3], 1.0f);
  EXPECT_FLOAT_EQ(flat[6], 1.0f);
  EXPECT_FLOAT_EQ(flat[7], 0.0f);
}

TEST(DatasetRead, QueriesByPositionAndDate) {
  const Grid& g = dataset_test::grid({.ny = 2, .nx = 2});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("dates") / "g.vesk", g);
  VESKDataset ds(path);
  const Affine& tr = *ds.transform();
  // Pixel (row 7, col 9) by its centre and by a point near its corner.
  const auto [x, y] = tr.map_pixel_to_world(9.5, 7.5);
  // World points are made from column first, then row. (9.05, 7.9) is off centre but still within
  // column 9, row 7, so it has to select the same pixel as the centre does.
  const auto [x2, y2] = tr.map_pixel_to_world(9.05, 7.9);
  NDArray<double> pts(Shape{3, 2});
  // Column 0 of the points holds x and column 1 holds y. The third point is shifted far off the
  // grid to show that an outside point gives NaN and does not fail the query.
  pts(0, 0) = x, pts(0, 1) = y, pts(1, 0) = x2, pts(1, 1) = y2, pts(2, 0) = x - 1e6, pts(2, 1) = y;
  const DateTime d1 = DateTime::fromisoformat(ds.timestamps()[1]);
  const DateTime d2 = DateTime::fromisoformat(ds.timestamps()[2]);
  // A quarter of the way from frame 1 to frame 2, so linear interpolation must weigh them 0.75 and
  // 0.25.
  const DateTime quarter = d1 + (d2 - d1) / 4;
  const NDArray<float> q =
      ds.query(pts, {.time = std::vector<TimeSelector>{d1, quarter, DateTime(2030, 1, 1)}, .interpolate = true});
  ASSERT_EQ(q.shape(), (Shape{3, 3, 2}));
  const NDArray<float> s = ds.series(7, 9);
  for (std::size_t b = 0; b < 2; ++b) {
    EXPECT_EQ(q(0, 0, b), s(1, b));
    EXPECT_EQ(q(1, 0, b), s(1, b));
    EXPECT_NEAR(q(0, 1, b), 0.75f * s(1, b) + 0.25f * s(2, b), 1e-6);
    EXPECT_TRUE(std::isnan(q(0, 2, b)));  // after the last frame
    EXPECT_TRUE(std::isnan(q(2, 0, b)));  // outside the grid
  }
  // A date between frames without interpolate names no frame.
  EXPECT_THROW(ds.query(pts, {.time = std::vector<TimeSelector>{quarter}}), KeyError);
  // "Z" and offsets are read as UTC: the same instant as the naive text.
  const DateTime z = DateTime::fromisoformat(ds.timestamps()[1] + "Z");
  EXPECT_EQ(z, d1);
  // Rotated transforms are inverted with their rotation terms.
  Affine rot(10.0, 2.0, 100.0, 1.5, -10.0, 200.0);
  // Centre of column 3, row 5: x = 10 * 3.5 + 2 * 5.5 + 100 = 146 and y = 1.5 * 3.5 - 10 * 5.5 +
  // 200 = 150.25. An inverse that left out the cross terms would put it at column 4.6 and row
  // 4.975, in another pixel.
  const auto [rx, ry] = rot.map_pixel_to_world(3.5, 5.5);
  Meta m = g.meta;
  m.transform = rot;
  // The fixture is a const reference, so the changed transform goes into a copy, which keeps the
  // same chunks.
  Grid rg = g;
  rg.meta = m;
  const auto rpath = dataset_test::write_grid(dataset_test::temp_dir("rot") / "r.vesk", rg);
  VESKDataset rds(rpath);
  const auto [fr, fc] = rds.xy_to_rowcol(rx, ry);
  EXPECT_NEAR(fr, 5.0, 1e-9);
  EXPECT_NEAR(fc, 3.0, 1e-9);
}

TEST(DatasetRead, CacheBoundsPinningAndSharedPool) {
  const Grid& g = dataset_test::grid({.ny = 2, .nx = 2});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("cache") / "g.vesk", g);
  VESKDataset ds(path, {.max_cached_readers = 2});
  EXPECT_EQ(ds.chunk_reader_cache_info()["entries"], 0);  // open loads nothing
  // The returned shared pointer keeps the reader alive on its own; the cache's limit governs only
  // what the cache itself holds.
  std::shared_ptr<VESKReader> pinned = ds.chunk_reader(ds.manifest().chunks[0]);
  const NDArray<float> before = pinned->reconstruct_pixel_series(1, 1);
  ds.read(0);  // touches all four chunks
  EXPECT_EQ(ds.chunk_reader_cache_info()["entries"], 2);
  // The pinned reader was evicted from the cache but still works.
  const NDArray<float> after = pinned->reconstruct_pixel_series(1, 1);
  for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(before[k], after[k]);
  EXPECT_EQ(ds.set_max_cached_readers(1), 1);
  EXPECT_EQ(ds.cached_chunk_ids().size(), 1u);
  EXPECT_THROW(ds.set_max_cached_readers(0), ValueError);

  // Prefetching the pixel at a corner loads its one chunk; a box around the
  // corner loads the four chunks around it.
  const auto [cx, cy] = ds.transform()->map_pixel_to_world(7.0, 6.0);
  NDArray<double> centre(Shape{1, 2});
  centre(0, 0) = cx, centre(0, 1) = cy;
  VESKDataset pre(path);
  // Integer pixel coordinates are corners, so (7, 6) is the meeting point of four chunks, yet as a
  // point it belongs to the single pixel at column 7, row 6.
  EXPECT_EQ(pre.prefetch({.points = centre}), 1);
  EXPECT_EQ(pre.chunk_reader_cache_info()["entries"], 1);
  // The result counts the chunks the request covers, including the one the previous call had
  // already loaded; after one release, three of the four entries remain.
  EXPECT_EQ(
      pre.prefetch({.bbox = BBox{cx - 5, cy - 5, cx + 5, cy + 5}, .time = std::vector<TimeSelector>{std::int64_t{1}}}),
      4);
  // Releasing hands back the reader that was cached, and a second release of the same id finds
  // nothing and returns null. The id may come from `ds` because both datasets opened the same
  // file.
  EXPECT_NE(pre.release_chunk_reader(ds.manifest().chunks[0].id), nullptr);
  EXPECT_EQ(pre.release_chunk_reader(ds.manifest().chunks[0].id), nullptr);
  EXPECT_EQ(pre.chunk_reader_cache_info()["entries"], 3);
  EXPECT_THROW(pre.prefetch({}), ValueError);

  // A shared pool bounds the bytes of two datasets together.
  const std::int64_t one = pinned->estimated_resident_bytes();
  // A zero estimate would make the pool's budget zero as well, and the limits below would no
  // longer mean anything.
  ASSERT_GT(one, 0);
  // Room for two and a half readers: at 1000 bytes each the budget is 2500, so two fit and a third
  // would need 3000.
  auto pool = std::make_shared<ChunkReaderPool>(one * 5 / 2);
  VESKDataset a(path, {.reader_pool = pool, .source_key = "a"});
  VESKDataset b(path, {.reader_pool = pool, .source_key = "b"});
  a.read(0);
  b.read(0);
  EXPECT_LE(pool->info()["resident_bytes"].get<std::int64_t>(), one * 5 / 2);
  EXPECT_EQ(pool->info()["entries"], 2);
  // Closing a dataset leaves its readers to the pool's other users.
  b.close();
  EXPECT_EQ(pool->info()["entries"], 2);
  // Reopened under the same key, the dataset finds whatever readers the closed one left behind.
  // Only the sum over both keys is checked, so the test does not depend on how the two entries
  // divide between them.
  VESKDataset b2(path, {.reader_pool = pool, .source_key = "b"});
  EXPECT_EQ(b2.chunk_reader_cache_info()["entries"].get<std::int64_t>() +
                a.chunk_reader_cache_info()["entries"].get<std::int64_t>(),
            2);
  EXPECT_EQ(pool->invalidate_source("b") + pool->invalidate_source("a"), 2);
  EXPECT_EQ(pool->info()["resident_bytes"], 0);
}

// A planned query's pieces may run in any order and on any threads, and
// its values land where the caller asks.
TEST(DatasetRead, PlannedQueryPiecesInAnyOrderGiveTheQuery) {
  const Grid& g = dataset_test::grid({.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true, .residuals = true});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("planned") / "g.vesk", g);
  VESKDataset ds(path, {.threads = 1});
  std::vector<std::int64_t> rows, cols;
  // The steps 7 and 5 share no factor with 12 and 14, so the points scatter over the grid,
  // starting (0, 0), (7, 5), (2, 10), (9, 1), and neighbours in the list often fall in different
  // chunks.
  for (std::int64_t k = 0; k < 40; ++k) rows.push_back((k * 7) % g.spec.H), cols.push_back((k * 5) % g.spec.W);
  const QueryOptions o{.time = std::vector<TimeSelector>{std::int64_t{3}, std::int64_t{0}}, .bands = {1}};
  const NDArray<float> want = ds.query_rowcol(rows, cols, o);
  auto plan = ds.plan_rowcol(rows, cols, o);
  // With a single piece there would be no order to vary and the test would show nothing.
  ASSERT_GT(plan->pieces(), 1u);
  std::vector<std::thread> team;
  // Pieces are started from last to first, each on a thread of its own. `k` is captured by value
  // because the loop changes it while the threads run.
  for (std::size_t k = plan->pieces(); k-- > 0;) team.emplace_back([&, k] { plan->run(k); });
  // Every piece must be done before `finish_into` gathers the values.
  for (auto& t : team) t.join();
  // Point k to row 39 - k.
  std::vector<std::int64_t> to(rows.size());
  for (std::size_t k = 0; k < to.size(); ++k) to[k] = static_cast<std::int64_t>(to.size() - 1 - k);
  NDArray<float> got(want.shape(), 0.0f);
  plan->finish_into(got.data(), to);
  // Values per point: two times by one band make 2, so point 0, sent to row 39, starts at offset
  // 78.
  const std::size_t per = want.size() / rows.size();
  for (std::size_t k = 0; k < rows.size(); ++k)
    for (std::size_t j = 0; j < per; ++j) ASSERT_TRUE(same(got[(to.size() - 1 - k) * per + j], want[k * per + j])) << k;
}

TEST(DatasetRead, ConcurrentQueriesMatchSequentialOnes) {
  const Grid& g = dataset_test::grid({.nt = 2, .overlap = 2, .masks = true});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("threads") / "g.vesk", g);
  auto pool = std::make_shared<ChunkReaderPool>(0);
  // A low reader limit forces evictions while other threads are still using the readers, which is
  // the case this test is after.
  VESKDataset ds(path, {.max_cached_readers = 3, .reader_pool = pool});
  std::vector<NDArray<float>> want;
  // The expected series are computed before any thread starts and are only read afterwards, so
  // sharing them needs no lock.
  for (std::int64_t r = 0; r < 12; ++r) want.push_back(ds.series(r, (r * 5) % 14));
  std::vector<std::thread> team;
  // Mismatches are counted atomically and judged once after the join, since a fatal googletest
  // assertion inside a worker would end only that worker's function.
  std::atomic<int> bad{0};
  for (int w = 0; w < 4; ++w)
    team.emplace_back([&, w] {
      // Workers 0 and 2 both walk even rows and workers 1 and 3 odd ones, so pairs of threads
      // request the same series, three times over.
      for (int rep = 0; rep < 3; ++rep)
        for (std::int64_t r = w; r < 12; r += 2) {
          const NDArray<float> s = ds.series(r, (r * 5) % 14);
          for (std::size_t k = 0; k < s.size(); ++k)
            if (!same(s[k], want[static_cast<std::size_t>(r)][k])) ++bad;
          // Worker 0 mixes in whole-frame reads, which need every chunk of the frame and so add
          // pressure on the small cache.
          if (w == 0) ds.read(rep % 4);
        }
    });
  for (auto& t : team) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vesk
