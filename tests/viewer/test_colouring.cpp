// The colouring rules behind the viewer's display modes, value by value.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cmath>
#include <fstream>
#include <limits>

#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/viewer/colormap.hpp"
#include "vesk/viewer/dpi.hpp"
#include "vesk/viewer/frame_colouring.hpp"
#include "vesk/viewer/interactive.hpp"

namespace vesk::viewer {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

std::array<std::uint8_t, 3> px(const Image& img, int x, int y) { return img.rgb(x, y); }
using RGB = std::array<std::uint8_t, 3>;

TEST(StretchSample, DropsPixelsWithANonFiniteBandOrAllZero) {
  // Five pixels of three bands. (0, 0, 0) goes because every band is zero, the third and fourth go
  // for their NaN and Inf, and (0, 0.1, 0) stays because one non-zero band is enough. Kept pixels
  // stay interleaved in their order.
  const std::vector<float> pixels = {0, 0, 0, 0, 0.1f, 0, NaN, 1, 1, Inf, 1, 1, 0.2f, 0.3f, 0.4f};
  EXPECT_THAT(stretch_sample(pixels.data(), 5, 3), ::testing::ElementsAre(0, 0.1f, 0, 0.2f, 0.3f, 0.4f));
  EXPECT_TRUE(stretch_sample(nullptr, 0, 3).empty());
}

TEST(StretchBounds, PercentileRulesOfEveryName) {
  const std::vector<float> s = {1, 2, 3, 4, 5};
  struct Case {
    std::string mode;
    double lo, hi;
  };
  // Percentiles interpolate between sorted values at position p/100 * (n - 1). With five values 1%
  // falls at 0.04, giving 1.04, and 2% at 0.08, giving 1.08. "None" still yields bounds here, the
  // same as those of "Linear 2%".
  for (const Case& c : std::vector<Case>{{"Linear", 1, 5},
                                         {"Linear 1%", 1.04, 4.96},
                                         {"Linear 2%", 1.08, 4.92},
                                         {"Linear 5%", 1.2, 4.8},
                                         {"Optimized Linear", 1, 5},
                                         {"None", 1.08, 4.92}}) {
    const auto [lo, hi] = compute_stretch_bounds(s, c.mode, default_stretch_pcts());
    EXPECT_NEAR(lo, c.lo, 1e-9) << c.mode;
    EXPECT_NEAR(hi, c.hi, 1e-9) << c.mode;
  }
  std::vector<float> hundred;
  for (int i = 0; i <= 100; ++i) hundred.push_back(static_cast<float>(i));
  const auto [lo, hi] = compute_stretch_bounds(hundred, "Optimized Linear", default_stretch_pcts());
  EXPECT_NEAR(lo, 0, 1e-9);
  EXPECT_NEAR(hi, 100, 1e-9);
  // With a single value each percentile is that value, so both bounds coincide in every mode.
  // Callers therefore have to cope with a zero-width range.
  for (const auto& mode : default_stretch_modes()) {
    const std::vector<float> one = {0.3f};
    const auto [a, b] = compute_stretch_bounds(one, mode, default_stretch_pcts());
    EXPECT_FLOAT_EQ(a, 0.3f) << mode;
    EXPECT_FLOAT_EQ(b, 0.3f) << mode;
  }
  EXPECT_THROW(compute_stretch_bounds(std::vector<float>{}, "Linear", default_stretch_pcts()), ValueError);
}

TEST(Colormaps, EndsTruncationAndClipping) {
  const Colormap& rdylgn = Colormap::get("RdYlGn");
  const Colormap& viridis = Colormap::get("viridis");
  // The published end colours, each component times 255 truncated.
  EXPECT_EQ(rdylgn.rgb8(0.0), (RGB{165, 0, 38}));
  EXPECT_EQ(rdylgn.rgb8(1.0), (RGB{0, 104, 55}));
  EXPECT_EQ(rdylgn.rgb8(0.5), (RGB{254, 254, 189}));  // the pale yellow middle
  EXPECT_EQ(viridis.rgb8(0.0), (RGB{68, 1, 84}));
  EXPECT_EQ(viridis.rgb8(1.0), (RGB{253, 231, 36}));
  // Positions outside 0 to 1 take the nearest end colour.
  EXPECT_EQ(viridis.rgb8(-3.0), viridis.rgb8(0.0));
  EXPECT_EQ(viridis.rgb8(7.0), viridis.rgb8(1.0));
  // NaN has no colour: it comes back with zero alpha, not as one of the end colours.
  EXPECT_EQ(viridis(std::nan("")).a, 0.0);
  EXPECT_THROW(Colormap::get("jet"), KeyError);
  // (0.25 + 1) / 2 = 0.625. NaN passes through unclipped, so the renderer can still tell a missing
  // value from a low one.
  EXPECT_FLOAT_EQ(normalize_clip(0.25f, -1, 1), 0.625f);
  EXPECT_FLOAT_EQ(normalize_clip(5.f, -1, 1), 1.0f);
  EXPECT_TRUE(std::isnan(normalize_clip(NaN, -1, 1)));
}

TEST(Colorbar, BucketsSizesAndReuse) {
  // Heights go to the nearest multiple of 32, with ties to the even multiple and 64 as the floor.
  // 80 / 32 = 2.5 goes to 2, giving 64; 112 / 32 = 3.5 goes to 4, giving 128; 144 / 32 = 4.5 also
  // goes to 4; 10 would give 0 and is raised to 64.
  for (auto [h, b] : std::vector<std::pair<double, int>>{
           {600, 608}, {80, 64}, {112, 128}, {144, 128}, {81, 96}, {10, 64}, {1600, 1600}}) {
    EXPECT_EQ(colorbar_bucket(h), b) << h;
  }
  ColorbarCache cache;
  const auto a = cache.get("RdYlGn", -1.0, 1.0, 600);
  // The width is a 120-column label area plus the strip, which takes 3% of the bar height but at
  // least 12 columns: 608 * 0.03 gives 18, so 138 in all. The 64-row bar below falls back to 12,
  // giving 132.
  EXPECT_EQ(a->width, 138);
  EXPECT_EQ(a->height, 608);
  EXPECT_EQ(cache.get("RdYlGn", -1.0, 1.0, 610), a);  // same bucket: the same picture
  // 625 / 32 = 19.53 rounds to 20, so this request needs a new bar of 640 rows, while 610 still
  // rounds to 19.
  EXPECT_NE(cache.get("RdYlGn", -1.0, 1.0, 625), a);
  const auto small = cache.get("RdYlGn", -1.0, 1.0, 80);
  EXPECT_EQ(small->width, 132);
  EXPECT_EQ(small->height, 64);
  // The strip runs from the colour at 1 (top) to the colour at 0 (bottom), whatever the limits.
  const auto other = cache.get("viridis", 100.0, 200.0, 300);
  // A request for 300 gives a bar of 288 rows, where 3% is only 8, so the strip is 12 columns
  // wide. Column cb is then the first one of the black label area.
  const int cb = std::max(12, static_cast<int>(other->height * 0.03));
  EXPECT_EQ(px(*other, 0, 0), Colormap::get("viridis").rgb8(1.0));
  EXPECT_EQ(px(*other, cb - 1, other->height - 1), Colormap::get("viridis").rgb8(0.0));
  EXPECT_EQ(px(*other, cb, other->height / 2), (RGB{0, 0, 0}));
  // White label text near the top-left of the label area ("1") and the bottom ("-1").
  auto has_white = [&](const Image& img, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = img.width - 120; x < img.width; ++x) n += img.rgb(x, y)[0] > 200;
    return n;
  };
  EXPECT_GT(has_white(*a, 5, 50), 20);
  EXPECT_GT(has_white(*a, a->height - 50, a->height), 20);
  EXPECT_EQ(has_white(*a, 100, 500), 0);
  EXPECT_THROW(cache.get("nope", 0, 1, 100), KeyError);
  // The four entries are RdYlGn at 608, 640 and 64 rows and viridis at 288. Neither the repeated
  // bucket nor the unknown colormap added one.
  EXPECT_EQ(cache.size(), 4u);
}

TEST(Colorbar, MissingNamedFontFallsBackToTheDefaultFont) {
  ColorbarCache cache;
  cache.font_name = "no-such-font.ttf";
  testing::internal::CaptureStdout();
  // A font that cannot be found must neither print anything nor leave the bar without labels.
  const auto img = cache.get("RdYlGn", -1.0, 1.0, 200);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  int white = 0;
  // The bar is 192 rows high with a 12-column strip, so starting at x = 20 counts label pixels
  // only; the strip's own bright colours would pass the same test.
  for (int y = 5; y < 50; ++y)
    for (int x = 20; x < img->width; ++x) white += img->rgb(x, y)[0] > 200;
  EXPECT_GT(white, 20);
}

TEST(ColormapRender, LimitsNanAndColorbarLayout) {
  // Two rows of three, read back as (x, y): 0.5 is at (0, 1). Under limits -1 to 1 it lands at
  // 0.75 of the colormap, -2 is clipped to the low end, and NaN is painted black.
  NDArray<float> arr(Shape{2, 3}, std::vector<float>{-2, -1, 0, 0.5f, 1, NaN});
  const Image img = render_without_colorbar(arr, "RdYlGn", -1.0, 1.0);
  ASSERT_EQ(img.width, 3);
  const Colormap& cm = Colormap::get("RdYlGn");
  EXPECT_EQ(px(img, 0, 0), cm.rgb8(0.0));  // clipped below
  EXPECT_EQ(px(img, 1, 0), cm.rgb8(0.0));
  EXPECT_EQ(px(img, 2, 0), cm.rgb8(0.5));
  EXPECT_EQ(px(img, 0, 1), cm.rgb8(0.75f));
  EXPECT_EQ(px(img, 1, 1), cm.rgb8(1.0));
  EXPECT_EQ(px(img, 2, 1), (RGB{0, 0, 0}));
  // No limits: the array's own range.
  const Image own = render_without_colorbar(arr);
  // The range found is -2 to 1. NaN has to be left out of it, or these two values would not land
  // on the end colours.
  EXPECT_EQ(px(own, 0, 0), Colormap::get("viridis").rgb8(0.0));
  EXPECT_EQ(px(own, 1, 1), Colormap::get("viridis").rgb8(1.0));
  // Only a two-dimensional array is accepted, even when the third dimension has length 1.
  EXPECT_THROW(render_without_colorbar(NDArray<float>(Shape{2, 2, 1})), ValueError);

  ColorbarCache cache;
  struct Case {
    int w, h, pad;
  };
  // The expected gap is a hundredth of the frame width with a floor of 4: 499 gives 4, 500 gives 5
  // and 1600 gives 16. The heights cover bars taller than the frame (64 against 40 and 59), equal
  // to it (64) and shorter (896 against 900).
  for (const Case& c : std::vector<Case>{{300, 40, 4}, {499, 64, 4}, {500, 59, 5}, {1600, 900, 16}}) {
    NDArray<float> frame(Shape{std::size_t(c.h), std::size_t(c.w)}, 0.25f);
    const Image out = render_with_colorbar(frame, cache, "RdYlGn", -1.0, 1.0);
    const auto bar = cache.get("RdYlGn", -1.0, 1.0, c.h);
    EXPECT_EQ(out.width, c.w + c.pad + bar->width) << c.w;
    EXPECT_EQ(out.height, std::max(c.h, bar->height)) << c.w;
    const int bar_y = (out.height - bar->height) / 2;
    EXPECT_EQ(px(out, c.w + c.pad, bar_y), px(*bar, 0, 0)) << c.w;
    EXPECT_EQ(px(out, c.w, 0), (RGB{0, 0, 0})) << "gap";
    EXPECT_EQ(px(out, 0, 0), cm.rgb8(0.625)) << c.w;
    // The frame stays at the top when the bar is taller. A 40-row frame beside a 64-row bar leaves
    // 24 rows to fill.
    if (bar->height > c.h) {
      EXPECT_EQ(px(out, 0, out.height - 1), (RGB{0, 0, 0}));  // black under the frame
    }
  }
  // A bar 5 rows shorter than the frame sits at y = 2: frame 901 rows, bucket 896.
  NDArray<float> tall(Shape{901, 10}, 0.0f);
  const Image out = render_with_colorbar(tall, cache, "RdYlGn", -1.0, 1.0);
  const auto bar = cache.get("RdYlGn", -1.0, 1.0, 901);
  ASSERT_EQ(bar->height, 896);
  // x = 14 is the 10-column frame plus the gap of 4, the bar's first column. The 5 spare rows
  // halve to 2 in integer division, so row 1 above it is still background.
  EXPECT_EQ(px(out, 14, 2), px(*bar, 0, 0));
  EXPECT_EQ(px(out, 14, 1), (RGB{0, 0, 0}));
}

// Keeps settings, bounds and colour bars together between calls, so that a test can render twice
// and see what the first call left for the second.
struct Composite {
  CompositeSettings settings;
  StretchBounds bounds;
  ColorbarCache cache;
  Image operator()(const NDArray<float>& v, std::string_view mode, const NDArray<bool>* nd = nullptr) {
    return render_composite_image(v, mode, nd, settings, bounds, cache);
  }
};

TEST(Composite, RgbWithoutStretchTruncatesAndBlanksNoData) {
  Composite c;
  c.settings.stretch_mode = "None";
  NDArray<float> v(Shape{1, 6, 3});
  // With no stretch a value is clipped to 0 to 1, multiplied by 255 and truncated, so 0.5 gives
  // 127 and not 128. 2.0 and -0.5 land on the ends, and NaN becomes 0.
  const float ins[6] = {0.0f, 0.5f, 1.0f, 2.0f, -0.5f, NaN};
  for (int i = 0; i < 6; ++i)
    for (int b = 0; b < 3; ++b) v.data()[i * 3 + b] = ins[i];
  const Image img = c(v, "RGB");
  const std::uint8_t want[6] = {0, 127, 255, 255, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(px(img, i, 0), (RGB{want[i], want[i], want[i]})) << i;
  // Mode "None" must not store bounds, since stored bounds would be reused by later frames.
  EXPECT_FALSE(c.bounds.vmin);
  NDArray<bool> nd(Shape{1, 6}, false);
  // This pixel showed 127 without the mask, so black here can only come from the no-data flag.
  nd.data()[1] = true;
  EXPECT_EQ(px(c(v, "RGB", &nd), 1, 0), (RGB{0, 0, 0}));
}

TEST(Composite, RgbBandsAreCappedAndBoundsComputedOnceAndShared) {
  Composite c;
  // Band 3 does not exist in a three-band frame and is capped to the last one, so the picture
  // shows bands 0, 2 and 2. Band 1 holds 0.9 so that using it by mistake would change both the
  // bounds and the colours.
  c.settings.bands_idx = {0, 3, 2};
  NDArray<float> v(Shape{30, 30, 3});
  for (std::size_t i = 0; i < 900; ++i) {
    v.data()[3 * i] = 0.1f + 0.001f * i;
    v.data()[3 * i + 1] = 0.9f;
    v.data()[3 * i + 2] = 0.2f;
  }
  testing::internal::CaptureStdout();
  const Image img = c(v, "RGB");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c.bounds.vmin && c.bounds.vmax);
  // Sample: every 10th row and column, three bands pooled: bands 0, 2, 2.
  std::vector<float> sample;
  // This takes 9 of the 900 pixels and 27 values in all. Band 2 is entered twice because it is
  // shown twice, and that weight shifts the percentiles.
  for (int r = 0; r < 30; r += 10)
    for (int col = 0; col < 30; col += 10) {
      const int i = r * 30 + col;
      sample.insert(sample.end(), {v.data()[3 * i], v.data()[3 * i + 2], v.data()[3 * i + 2]});
    }
  const auto bounds = compute_stretch_bounds(sample, "Linear 2%", default_stretch_pcts());
  const auto lo = bounds.first;
  const auto hi = bounds.second;
  EXPECT_DOUBLE_EQ(*c.bounds.vmin, lo);
  EXPECT_DOUBLE_EQ(*c.bounds.vmax, hi);
  EXPECT_EQ(out, fmt::format("Stretch [Linear 2%]: [{:.4f}, {:.4f}]\n", lo, hi));
  auto expect8 = [&](float x) {
    // The divisor never drops below 1e-6, which keeps equal bounds from dividing by zero.
    const float s = static_cast<float>((x - lo) / std::max(hi - lo, 1e-6));
    return static_cast<std::uint8_t>(std::min(1.0f, std::max(0.0f, s)) * 255.0f);
  };
  // x = 7, y = 4 is pixel 4 * 30 + 7 = 127 of the frame.
  EXPECT_EQ(px(img, 7, 4), (RGB{expect8(v.data()[3 * 127]), expect8(0.2f), expect8(0.2f)}));
  // Kept for later frames: nothing printed, same scaling.
  testing::internal::CaptureStdout();
  // The text is printed only when bounds are computed, so silence shows that the stored ones were
  // used.
  c(v, "RGB");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Composite, EqualBoundsAndEmptySample) {
  Composite c;
  // With equal bounds the divisor is 1e-6. 0.2f is off from 0.2 by a few billionths, which still
  // truncates to 0, while 0.201 is 0.001 above, or 1000 times the divisor, and clips to 255.
  c.bounds.vmin = 0.2, c.bounds.vmax = 0.2;
  NDArray<float> v(Shape{1, 2, 3}, std::vector<float>{0.2f, 0.2f, 0.2f, 0.201f, 0.201f, 0.201f});
  const Image img = c(v, "RGB");
  EXPECT_EQ(px(img, 0, 0)[0], 0);
  EXPECT_EQ(px(img, 1, 0)[0], 255);
  Composite empty;
  // All-zero pixels are dropped from the sample, which leaves nothing to take percentiles of. The
  // render must notice this itself, because compute_stretch_bounds throws on an empty sample, and
  // it leaves the bounds unset for a later frame to fill.
  NDArray<float> zeros(Shape{4, 4, 3}, 0.0f);
  testing::internal::CaptureStdout();
  empty(zeros, "RGB");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(empty.bounds.vmin);
}

TEST(Composite, GreyscaleUsesEachFramesOwnRange) {
  Composite c;
  // Grey runs from the frame's own minimum to its maximum, here 10 to 20, so 15 lies halfway and
  // gives 127. The maximum comes out as 254, not 255, and NaN is black without affecting the
  // range.
  NDArray<float> v(Shape{1, 4}, std::vector<float>{10, 15, 20, NaN});
  const Image img = c(v, "RGB");
  EXPECT_EQ(img.channels, 1);
  EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{0, 127, 254, 0}));
  NDArray<float> two(Shape{1, 2, 2}, std::vector<float>{10, 99, 20, 99});
  // Two bands are too few for RGB, so only the first is shown: 10 and 20 set the range, and the
  // 99s of the second band play no part.
  EXPECT_EQ(c(two, "RGB").pixels, (std::vector<std::uint8_t>{0, 254}));
  EXPECT_EQ(c(v, "NDVI").pixels, img.pixels);  // one band: NDVI falls back to grey
  // A constant frame has a zero range and comes out black instead of dividing by zero.
  NDArray<float> flat(Shape{1, 2}, 3.0f);
  EXPECT_EQ(c(flat, "RGB").pixels, (std::vector<std::uint8_t>{0, 0}));
}

TEST(Composite, NdviColoursAndBandNames) {
  Composite c;
  c.settings.show_colorbar = false;
  // Pixels are (red, near-infrared) pairs. The first gives 0.4 / 0.6 = 0.667. The second is 0 / 0
  // but for the 1e-8 in the divisor, which makes it 0, the middle of the colormap.
  NDArray<float> v(Shape{1, 3, 2}, std::vector<float>{0.1f, 0.5f, 0.0f, 0.0f, 0.3f, NaN});
  const Image img = c(v, "NDVI");
  ASSERT_EQ(img.width, 3);
  const Colormap& cm = Colormap::get("RdYlGn");
  const float ndvi0 = (0.5f - 0.1f) / (0.5f + 0.1f + 1e-8f);
  EXPECT_NEAR(ndvi0, 0.667, 1e-3);
  EXPECT_EQ(px(img, 0, 0), cm.rgb8(normalize_clip(ndvi0, -1, 1)));
  EXPECT_EQ(px(img, 1, 0), cm.rgb8(0.5));
  EXPECT_EQ(px(img, 2, 0), (RGB{0, 0, 0}));
  c.settings.show_colorbar = true;
  EXPECT_GT(c(v, "NDVI").width, 3);
  // Band names decide red and near-infrared; without such names bands 0 and 1.
  EXPECT_EQ(ndvi_bands_from_names({"blue", "green", "red", "nir"}).red, 2u);
  EXPECT_EQ(ndvi_bands_from_names({"blue", "green", "red", "nir"}).nir, 3u);
  // Names match without regard to case, the spelled-out form counts as near-infrared, and the
  // order of the bands does not matter.
  EXPECT_EQ(ndvi_bands_from_names({"B02", "Near Infrared", "Red"}).nir, 1u);
  EXPECT_EQ(ndvi_bands_from_names({"B02", "Near Infrared", "Red"}).red, 2u);
  EXPECT_EQ(ndvi_bands_from_names({"red_edge_1", "nir"}).red, 0u);  // no red: defaults
  EXPECT_EQ(ndvi_bands_from_names({"B1", "B2"}).nir, 1u);
  // Swapping the bands flips the sign of the index, yet the all-zero pixel stays at the middle
  // colour.
  c.settings.ndvi = {1, 0};
  EXPECT_EQ(px(c(v, "NDVI"), 1, 0), cm.rgb8(0.5));
  try {
    // Mode names are case-sensitive, and an unknown one throws instead of falling back to a
    // default.
    c(v, "rgb");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown mode rgb");
  }
}

TEST(SampleGrid, EvenlySpacedRoundedHalfToEven) {
  // The count is the smaller of length and limit, but never below 1, even for a zero or negative
  // length.
  EXPECT_EQ(sample_count(3000, 1600), 1600);
  EXPECT_EQ(sample_count(700, 1600), 700);
  EXPECT_EQ(sample_count(0, 1600), 1);
  EXPECT_EQ(sample_count(-5, 1600), 1);
  // Both ends are included, so the step is 2999 / 1599 = 1.8755: 1.88 rounds to 2, 3.75 to 4 and
  // 9.38 to 9. The end argument is exclusive, which makes 2999 the last index.
  const auto rows = sample_indices(0, 3000, 1600);
  EXPECT_THAT(std::vector<std::int64_t>(rows.begin(), rows.begin() + 6), ::testing::ElementsAre(0, 2, 4, 6, 8, 9));
  EXPECT_THAT(std::vector<std::int64_t>(rows.end() - 3, rows.end()), ::testing::ElementsAre(2995, 2997, 2999));
  const auto cols = sample_indices(0, 4000, 1600);
  EXPECT_THAT(std::vector<std::int64_t>(cols.begin(), cols.begin() + 6), ::testing::ElementsAre(0, 3, 5, 8, 10, 13));
  EXPECT_THAT(std::vector<std::int64_t>(cols.end() - 3, cols.end()), ::testing::ElementsAre(3994, 3996, 3999));
  // An empty range still yields its start, never an empty list.
  EXPECT_THAT(sample_indices(50, 50, 1), ::testing::ElementsAre(50));
  EXPECT_THAT(sample_indices(0, 2, 3), ::testing::ElementsAre(0, 0, 1));  // an overview smaller than the grid
}

TEST(RootGeometry, ScreensOfEverySize) {
  struct Case {
    int sw, sh;
    std::string text;
    int min_w, min_h;
  };
  // The window takes 88% of the screen width and 82% of its height, truncated, then centred: 1920
  // gives 1689 and an offset of 231 / 2 = 115. The size is held between 960x640 and 1800x1200, so
  // 768 rows give 640 instead of 629. A screen smaller than the minimum caps both the size and the
  // minimum, as 800x600 shows.
  for (const Case& c : std::vector<Case>{{1920, 1080, "1689x885+115+97", 960, 640},
                                         {1366, 768, "1202x640+82+64", 960, 640},
                                         {2560, 1440, "1800x1180+380+130", 960, 640},
                                         {3840, 2160, "1800x1200+1020+480", 960, 640},
                                         {800, 600, "800x600+0+0", 800, 600}}) {
    const RootGeometry g = root_geometry_for_screen(c.sw, c.sh);
    EXPECT_EQ(g.text(), c.text) << c.sw;
    EXPECT_EQ(g.min_width, c.min_w);
    EXPECT_EQ(g.min_height, c.min_h);
  }
  enable_high_dpi();  // nothing to do off Windows, and never an error
}

TEST(NaiveIso, TextsWithAndWithoutZones) {
  struct Case {
    std::string text;
    DateTime want;
  };
  for (const Case& c : std::vector<Case>{
           {"2021-03-04", DateTime(2021, 3, 4)},
           {"2021-03-04 05:06:07", DateTime(2021, 3, 4, 5, 6, 7)},
           {"2021-03-04T05:06:07Z", DateTime(2021, 3, 4, 5, 6, 7)},
           {"2021-03-04T05:06:07+02:00", DateTime(2021, 3, 4, 3, 6, 7)},  // converted to UTC, not dropped
           {"2021-03-04T05:06:07-05:00", DateTime(2021, 3, 4, 10, 6, 7)},
           {"2021-03-04 05:06:07.250+01:00", DateTime(2021, 3, 4, 4, 6, 7, 250000)},
       }) {
    EXPECT_EQ(naive_iso(c.text), c.want) << c.text;
  }
  EXPECT_THROW(naive_iso("04/03/2021"), ValueError);
  // Slider seconds: naive UTC, exact, no host time zone.
  EXPECT_DOUBLE_EQ(to_epoch_seconds(DateTime(1970, 1, 2)), 86400.0);
  // 02:30 on this date is skipped by the clock change in much of Europe, so a detour through local
  // time would not return the same value.
  EXPECT_EQ(from_epoch_seconds(to_epoch_seconds(DateTime(2024, 3, 31, 2, 30))), DateTime(2024, 3, 31, 2, 30));
  EXPECT_EQ(viewer_default_mode(), "native_wgpu");
}

TEST(GdalDataRule, CandidatesInOrder) {
  test::TempDir dir;
  const auto lib = dir.path() / "Library" / "share" / "gdal";
  const auto plain = dir.path() / "share" / "gdal";
  std::filesystem::create_directories(lib);
  std::filesystem::create_directories(plain / "gdalvrt.xsd");  // a folder, not a file: skipped
  const char* before = std::getenv("GDAL_DATA");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved = before ? before : "";
  // A value that is already set wins: the rule reports no folder and leaves the variable alone.
  setenv("GDAL_DATA", "/somewhere/else", 1);
  EXPECT_FALSE(apply_gdal_data_rule(dir.path()));
  EXPECT_STREQ(std::getenv("GDAL_DATA"), "/somewhere/else");
  // An empty value counts as not set, so the rule does search here. It finds nothing because
  // gdalvrt.xsd is a folder in one place and absent in the other.
  setenv("GDAL_DATA", "", 1);
  EXPECT_FALSE(apply_gdal_data_rule(dir.path()));
  std::filesystem::remove(plain / "gdalvrt.xsd");
  { std::ofstream(plain / "gdalvrt.xsd") << "x"; }
  EXPECT_EQ(apply_gdal_data_rule(dir.path()), plain);
  // Emptied again before the next search, since any non-empty value would stop the rule as in the
  // first case.
  setenv("GDAL_DATA", "", 1);
  { std::ofstream(lib / "gdalvrt.xsd") << "x"; }
  EXPECT_EQ(apply_gdal_data_rule(dir.path()), lib);  // "Library" wins
  // The environment belongs to the whole test process, so later tests must find it as it was,
  // including a variable that was not set at all.
  if (before) {
    setenv("GDAL_DATA", saved.c_str(), 1);
  } else {
    unsetenv("GDAL_DATA");
  }
}

}  // namespace
}  // namespace vesk::viewer

namespace vesk::viewer {
namespace {

// Rows of the label area holding white text.
std::vector<int> text_rows(const Image& img) {
  std::vector<int> rows;
  for (int y = 0; y < img.height; ++y) {
    // Only the last 120 columns are scanned, because the strip's own colours can exceed 200 too.
    // The break lists each row once, in rising order, which the counting of runs below depends on.
    for (int x = img.width - 120; x < img.width; ++x) {
      if (img.rgb(x, y)[0] > 200) {
        rows.push_back(y);
        break;
      }
    }
  }
  return rows;
}

TEST(Colorbar, ShortBarsKeepBothLabelsApart) {
  ColorbarCache cache;
  for (double h : {40.0, 90.0, 300.0}) {
    const auto bar = cache.get("RdYlGn", -1.0, 1.0, h);
    const auto rows = text_rows(*bar);
    ASSERT_FALSE(rows.empty()) << h;
    // Two separate runs of text rows: a gap between the upper and lower label.
    int runs = 1;
    // Each jump of more than one row starts a new run. Rows 5, 6, 7, 50, 51 would make two.
    for (std::size_t i = 1; i < rows.size(); ++i) runs += rows[i] != rows[i - 1] + 1;
    EXPECT_EQ(runs, 2) << h;
    // The lower label carries its minus sign: text in its left columns at mid-height.
    const int cb = bar->width - 120;
    bool minus = false;
    // The last text row belongs to the lower label, so the 20 rows above it span that label. A
    // white pixel in columns 5 to 11 of the label area, left of the digit, is taken as the minus
    // sign.
    const int lower_top = rows.back() - 20;
    for (int y = lower_top; y <= rows.back(); ++y)
      for (int x = cb + 5; x < cb + 12; ++x) minus = minus || bar->rgb(x, y)[0] > 200;
    EXPECT_TRUE(minus) << h;
  }
}

}  // namespace
}  // namespace vesk::viewer
