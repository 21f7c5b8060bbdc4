// Real containers through the dataset layer and the multi-chunk reader
// adapter: one chunk and a 2 x 2 grid with halos and masks, each frame on the
// photo equal to an independent decimated read coloured by the same rules;
// and the vesk-viewer program opening a container on the display.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gdal_priv.h>

#include "support/dataset_fixture.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/viewer/frame_colouring.hpp"
#include "viewer/viewer_fixture.hpp"

namespace vesk::viewer_test {
namespace {

using namespace vesk::viewer;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// What the viewer should show for frame t of the container at `path`: a
// decimated read through a dataset of our own.
Image expected_from_container(ViewerTest& t, VESKInteractiveViewer& v, const fs::path& path, std::int64_t frame,
                              const std::function<Image(const NDArray<float>&, const NDArray<bool>*)>& colour) {
  auto ds = std::make_shared<VESKDataset>(path, DatasetOptions{.mode = "native_cpu"});
  MultiChunkReaderShim shim(ds);
  // Rows and columns are thinned with the same limit of 1600 per side that the viewer uses. With
  // another limit, a large frame would be compared at different pixels.
  const auto rows = sample_indices(0, v.H(), sample_count(v.H(), 1600));
  const auto cols = sample_indices(0, v.W(), sample_count(v.W(), 1600));
  const Json& meta = shim.dataset_meta();
  const DateTime start = naive_iso(meta["global_start_date"].get<std::string>());
  const DateTime end = naive_iso(meta["global_end_date"].get<std::string>());
  // The output of normalize_time is captured and dropped to keep the test log readable. googletest
  // allows only one stdout capture at a time, so a caller must end its own capture before coming
  // here.
  testing::internal::CaptureStdout();
  // The normalised time comes from the date the viewer stands on, while the frame index comes from
  // the caller. The two agree only if the viewer has already been moved to that frame.
  const double t_norm = normalize_time(*v.current_dt(), start, end);
  testing::internal::GetCapturedStdout();
  // The mask counts only when the switch is on and the container has one. The same flag decides
  // below whether a no-data map is built, so toggling the viewer changes the expectation with it.
  const bool use_mask = v.apply_mask() && v.has_mask();
  NDArray<float> values = shim.render_decimated_window({.t_norm = t_norm,
                                                        .t_idx = frame,
                                                        .row_idx = rows,
                                                        .col_idx = cols,
                                                        .apply_mask = use_mask,
                                                        .add_residuals = shim.has_residuals()});
  std::optional<NDArray<bool>> nodata;
  if (use_mask) {
    // Bands are interleaved, so with C = 3 pixel 5 occupies values 15, 16 and 17. One non-finite
    // band is enough to mark the whole pixel as no-data.
    const std::size_t C = values.shape()[2];
    NDArray<bool> nd(Shape{values.shape()[0], values.shape()[1]}, false);
    for (std::size_t i = 0; i < nd.size(); ++i)
      for (std::size_t b = 0; b < C; ++b) nd.data()[i] = nd.data()[i] || !std::isfinite(values.data()[i * C + b]);
    nodata = std::move(nd);
  }
  (void)t;
  // The last read through the adapter is done; from here on only the local values and the no-data
  // map are used.
  shim.reset();
  return colour(values, nodata ? &*nodata : nullptr);
}

// Fixture for tests that read container files through the real dataset layer. It adds a registry
// guard around each test and a frame check that compares the photo with a second, separate read of
// the same file.
class ContainerTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    guard_ = std::make_unique<test::RuntimeRegistryGuard>();
  }
  // Runs in the opposite order to SetUp: the base fixture goes first while the guard still exists,
  // and the guard goes last. Swapping the two would end the guard while the base fixture is still
  // up.
  void TearDown() override {
    ViewerTest::TearDown();
    guard_.reset();
  }
  // The frame must be the one the viewer shows now, since this only compares and does not step.
  // The trace puts the frame number into a failure message, which matters when the call sits in a
  // loop.
  void expect_frame(const fs::path& path, std::int64_t frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    expect_shows_image(expected_from_container(
        *this, *viewer, path, frame, [this](const auto& v, const auto* nd) { return colour_like_viewer(v, nd); }));
  }
  // Held by pointer so that SetUp and TearDown decide when it begins and ends, rather than the
  // fixture's own construction.
  std::unique_ptr<test::RuntimeRegistryGuard> guard_;
};

TEST_F(ContainerTest, OneChunkContainer) {
  const auto& g = dataset_test::grid({.T = 4, .H = 12, .W = 14, .C = 3, .nt = 1, .ny = 1, .nx = 1});
  const fs::path path = dataset_test::write_grid(dataset_test::temp_dir("viewer-one") / "one.vesk", g);
  // No mode is named, yet once the file is open the viewer must report native_cpu and the device
  // cpu.
  auto& v = make_viewer("", /*real=*/true);
  testing::internal::CaptureStdout();
  v.load_model(path);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(v.is_loaded()) << out << (errors.empty() ? "" : errors[0].second);
  EXPECT_THAT(out, HasSubstr("[viewer] opened native container: 1 chunks, 12x14 px\n"));
  EXPECT_EQ(v.mode_var(), "native_cpu");
  EXPECT_EQ(v.device(), "cpu");
  EXPECT_EQ(v.obs_datetimes().size(), 4u);
  expect_frame(path, 0);
  // Each step moves one observation on, so the loop variable is also the frame number. It ends on
  // frame 3, the last of four, which is why the NDVI check below asks for frame 3.
  for (int step = 1; step < 4; ++step) {
    v.step_time(1);
    expect_frame(path, step);
  }
  v.set_display_mode("NDVI");
  expect_frame(path, 3);
  shot("one-chunk-ndvi");
}

TEST_F(ContainerTest, MultiChunkContainerWithHalosAndMasks) {
  // One time chunk by 2 x 2 spatial chunks gives the 4 chunks in the expected message. The overlap
  // makes neighbouring chunks share pixels, so comparing whole frames also covers the seams
  // between them.
  const auto& g =
      dataset_test::grid({.T = 3, .H = 16, .W = 18, .C = 3, .nt = 1, .ny = 2, .nx = 2, .overlap = 2, .masks = true});
  const fs::path path = dataset_test::write_grid(dataset_test::temp_dir("viewer-multi") / "multi.vesk", g);
  auto& v = make_viewer("native_cpu", /*real=*/true);
  testing::internal::CaptureStdout();
  v.load_model(path);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(v.is_loaded()) << out << (errors.empty() ? "" : errors[0].second);
  EXPECT_THAT(out, HasSubstr("[viewer] opened native container: 4 chunks, 16x18 px\n"));
  EXPECT_THAT(out, HasSubstr("Mask available (Type: Dynamic)\nApply Mask is ON — filtering pixels\n"));
  expect_frame(path, 0);
  v.step_time(1);
  expect_frame(path, 1);
  // The expected image follows the viewer's switch, so this compares an unmasked read with the
  // unmasked photo. The mask is switched on again before the stretch modes are tried.
  v.set_apply_mask(false);
  expect_frame(path, 1);
  v.set_apply_mask(true);
  for (const auto& mode : default_stretch_modes()) {
    v.set_stretch_mode(mode);
    expect_frame(path, 1);
  }
  shot("multi-chunk-rgb");
  // Closing releases the dataset: a second viewer run on the same file works.
  v.close_container();
  EXPECT_FALSE(v.is_loaded());
}

TEST_F(ContainerTest, PickRawFrameAndModelInfoOfAMultiChunkContainer) {
  const auto& g =
      dataset_test::grid({.T = 3, .H = 16, .W = 18, .C = 3, .nt = 1, .ny = 2, .nx = 2, .overlap = 2, .masks = true});
  const fs::path dir = dataset_test::temp_dir("viewer-pick");
  const fs::path path = dataset_test::write_grid(dir / "multi.vesk", g);
  auto& v = make_viewer("native_cpu", /*real=*/true);
  testing::internal::CaptureStdout();
  v.load_model(path);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(v.is_loaded());
  // A second dataset on the same file, open beside the viewer's own, supplies the expected values,
  // so the viewer is not checked against its own reader.
  auto ds = std::make_shared<VESKDataset>(path, DatasetOptions{.mode = "native_cpu"});
  MultiChunkReaderShim shim(ds);

  // The trend series: the adapter's pixel series, no-data frames as gaps.
  std::vector<std::pair<int, int>> picks = {{0, 0}, {15, 17}};
  // Looks row by row for the first pixel masked in at least one of the three frames; k = 40, for
  // example, is row 2, column 4. Adding it to the two corners brings a series with a gap into the
  // comparison.
  for (int k = 0; k < 16 * 18; ++k) {
    const NDArray<bool> m = shim.get_pixel_mask_series(k / 18, k % 18);
    if (m.data()[0] || m.data()[1] || m.data()[2]) {
      picks.emplace_back(k / 18, k % 18);
      break;
    }
  }
  // Without this flag the test could pass with no gap ever compared, for instance if the search
  // above found no masked pixel.
  bool some_gap = false;
  for (const auto& [row, col] : picks) {
    v.popup_trend_window(row, col);
    const NDArray<float> series = shim.reconstruct_pixel_series(row, col);
    const NDArray<bool> nodata = shim.get_pixel_mask_series(row, col);
    const auto& chart = *v.last_trend();
    ASSERT_EQ(chart.lines.size(), 3u);
    // The chart holds one line per band, while the adapter's series runs by time and then band.
    // Band 1 at time 2 is therefore lines[1].values[2] on one side and element 2 * 3 + 1 = 7 on
    // the other.
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t t = 0; t < 3; ++t) {
        if (nodata.data()[t]) {
          EXPECT_TRUE(std::isnan(chart.lines[b].values[t]));
          some_gap = true;
        } else {
          EXPECT_FLOAT_EQ(chart.lines[b].values[t], series.data()[t * 3 + b]);
        }
      }
  }
  EXPECT_TRUE(some_gap);

  // The raw frame: the adapter's window at full resolution.
  v.ask_save_path = [&](auto&&...) { return (dir / "raw.tif").string(); };
  // Collects the titles of the information boxes. Exactly one, "Success", is expected, so a save
  // that reports nothing or reports twice fails.
  std::vector<std::string> infos;
  v.show_info = [&](const std::string& t, const std::string&) { infos.push_back(t); };
  testing::internal::CaptureStdout();
  v.save_current_frame_raw();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(v.transform());
  {
    ASSERT_EQ(infos, std::vector<std::string>{"Success"}) << (errors.empty() ? "" : errors[0].second);
    // The viewer has not been stepped since loading, so the saved frame must be frame 0, over the
    // full 16 x 18 grid.
    const NDArray<float> want =
        shim.reconstruct_window({.t_idx = 0, .row_off = 0, .col_off = 0, .height = 16, .width = 18});
    // GDAL can open a file only after its drivers are registered; repeating the registration does
    // no harm.
    GDALAllRegister();
    GDALDataset* f = static_cast<GDALDataset*>(GDALOpen((dir / "raw.tif").c_str(), GA_ReadOnly));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetRasterXSize(), 18);
    EXPECT_EQ(f->GetRasterYSize(), 16);
    std::vector<float> band(16 * 18);
    // GDAL numbers bands from 1 and fills one band at a time, while the expected window
    // interleaves them. Pixel 20 (row 1, column 2) of band index 2 is band[20] here and want[62]
    // there.
    for (int b = 0; b < 3; ++b) {
      ASSERT_EQ(f->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, 18, 16, band.data(), 18, 16, GDT_Float32, 0, 0),
                CE_None);
      for (std::size_t i = 0; i < band.size(); ++i) {
        const float w = want.data()[i * 3 + std::size_t(b)];
        // NaN is not equal to itself, so no-data pixels need their own check.
        if (std::isnan(w)) {
          EXPECT_TRUE(std::isnan(band[i]));
        } else {
          EXPECT_FLOAT_EQ(band[i], w);
        }
      }
    }
    GDALClose(f);
  }

  // Model information of a real container: its sample type, no metrics.
  const ModelInfo info = v.gather_model_info();
  EXPECT_EQ(info.summary.at(0), std::make_pair(std::string("File"), std::string("multi.vesk")));
  // The row may stand anywhere in the summary, so the loop collects a match over the whole list
  // instead of testing a fixed position as for the file name.
  bool raw_row = false;
  for (const auto& [k, val] : info.summary)
    raw_row = raw_row || (k == "Raw cube size" && val.find("(float32)") != std::string::npos);
  EXPECT_TRUE(raw_row);
  EXPECT_EQ(info.notes, std::vector<std::string>{"No per-band quality metrics (metrics.json) stored in this file."});
  shim.reset();
}

TEST_F(ContainerTest, WgpuModeSharesOneDecoderPoolWhenADeviceExists) {
  // The test keeps its own share of the script, so it can read the count of constructed decoders
  // after the viewer has loaded the file. Registration comes before the viewer is made, so the
  // decoder is already there when the file is opened.
  auto script = std::make_shared<test::FakeDecoderScript>();
  test::register_fake_decoder("wgpu", script);
  const auto& g = dataset_test::grid({.T = 3, .H = 16, .W = 18, .C = 3, .nt = 1, .ny = 2, .nx = 2});
  const fs::path path = dataset_test::write_grid(dataset_test::temp_dir("viewer-wgpu") / "wgpu.vesk", g);
  auto& v = make_viewer("native_wgpu", /*real=*/true);
  testing::internal::CaptureStdout();
  v.load_model(path);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(v.is_loaded()) << out << (errors.empty() ? "" : errors[0].second);
  EXPECT_THAT(out, HasSubstr("[viewer] chunk reader LRU cache: max 9 host-cached models\n"
                             "[viewer] shared WGPU decoder pool: max 9 resident model slots\n"));
  EXPECT_EQ(v.mode_var(), "native_wgpu");
  EXPECT_EQ(v.device(), "gpu");
  ASSERT_TRUE(v.decoder_pool());
  EXPECT_GT(script->constructed.load(), 0);  // the frame was decoded on the (fake) device
  // Closing drops the viewer's pointer to the pool. This extra reference keeps the pool alive so
  // that its slots can still be counted afterwards.
  auto pool = v.decoder_pool();
  v.close_container();
  EXPECT_FALSE(v.decoder_pool());
  EXPECT_EQ(pool->cache_info().slots, 0);  // device models released
}

// Stream buffer iterators copy the bytes unchanged, whitespace included, as a TIFF needs. A file
// that cannot be opened gives an empty vector.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST_F(ContainerTest, BakedOverviewPaintsTheFirstFrameAndADamagedOneIsIgnored) {
  const auto& g = dataset_test::grid({.T = 3, .H = 16, .W = 18, .C = 3, .nt = 1, .ny = 2, .nx = 2});
  const fs::path dir = dataset_test::temp_dir("viewer-overview");
  test::GeoTiffSpec spec;
  spec.width = 9, spec.height = 8, spec.bands = 3;
  // Gives every band, row and column its own share of the value, so swapped axes or bands show up:
  // band 1, row 2, column 3 is 0.1 + 0.02 + 0.06 + 0.1 = 0.28.
  auto value = [](int b, int r, int c) { return 0.1 + 0.01 * r + 0.02 * c + 0.1 * b; };
  test::write_geotiff(dir / "ov.tif", spec, value);
  std::vector<NamedBytes> chunks;
  // Pairs each chunk's file name with its blob by position. Both containers get the same chunks
  // and differ only in their overview sidecar.
  for (std::size_t i = 0; i < g.manifest.chunks.size(); ++i) chunks.emplace_back(g.manifest.chunks[i].file, g.blobs[i]);
  const fs::path good = write_container(dir / "good.vesk", g.meta, g.manifest, chunks,
                                        {.sidecars = {{"overview.tif", file_bytes(dir / "ov.tif")}}});
  const fs::path bad =
      write_container(dir / "bad.vesk", g.meta, g.manifest, chunks, {.sidecars = {{"overview.tif", {1, 2, 3, 4}}}});
  auto& v = make_viewer("native_cpu", /*real=*/true);
  testing::internal::CaptureStdout();
  v.load_model(good);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[viewer] overview 8x9 loaded"));
  EXPECT_EQ(v.decode_count(), 0);
  NDArray<float> ov(Shape{8, 9, 3});
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 9; ++c)
      for (int b = 0; b < 3; ++b) ov.data()[(r * 9 + c) * 3 + b] = static_cast<float>(value(b, r, c));
  // The overview has half the grid's size, so 16 row and 18 column samples are drawn from its 8
  // rows and 9 columns. Its pixels repeat to fill the full frame.
  const auto rows = sample_indices(0, 8, 16), cols = sample_indices(0, 9, 18);
  expect_shows_image(colour_like_viewer(take_outer(ov, rows, cols), nullptr));
  // The overview stands in for the first frame only, so this step causes the first decode.
  v.step_time(1);
  EXPECT_EQ(v.decode_count(), 1);
  expect_frame(good, 1);

  testing::internal::CaptureStdout();
  // Four bytes that are no TIFF must not stop the load. The overview of the previous file must be
  // gone too, and frame 0 now has to match a real read.
  v.load_model(bad);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::Not(HasSubstr("overview")));
  EXPECT_TRUE(v.is_loaded());
  EXPECT_FALSE(v.overview());
  expect_frame(bad, 0);
}

#ifdef VESK_VIEWER_PROGRAM
TEST_F(ContainerTest, ProgramOpensAContainerGivenOnItsCommandLine) {
  const auto& g = dataset_test::grid({.T = 4, .H = 12, .W = 14, .C = 3, .nt = 1, .ny = 1, .nx = 1});
  const fs::path dir = dataset_test::temp_dir("viewer-program");
  const fs::path path = dataset_test::write_grid(dir / "sample.vesk", g);
  const fs::path log = dir / "stdout.txt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* f = std::freopen(log.c_str(), "w", stdout);
    (void)f;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);  // the library's lines come on standard error
    execl(VESK_VIEWER_PROGRAM, VESK_VIEWER_PROGRAM, path.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the exit handlers and
    // buffer flushes it inherited from the test process.
    _exit(127);
  }
  // Until the viewer has painted its first frame, or has ended, however
  // long a busy machine takes to start it (a minute at most).
  std::string text;
  int status = 0;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find("Stretch [") == std::string::npos && !ended && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // With WNOHANG, waitpid returns 0 while the child runs and something else once it has ended.
    // The log is then read again from its start, so the search always sees the whole text.
    ended = waitpid(pid, &status, WNOHANG) != 0;
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // A short pause and a second look catch a viewer that paints its first frame and then dies. The
  // look is skipped for a child already collected, which cannot be waited for twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!ended) ended = waitpid(pid, &status, WNOHANG) != 0;
  EXPECT_FALSE(ended) << "the viewer ended early: " << text;
  screenshot(shots_dir() / "program-sample.png");
  // Signals only a child that has not been collected, since the system may give a collected
  // process number to another process. The blocking wait afterwards leaves no zombie behind.
  if (!ended) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  EXPECT_THAT(text, HasSubstr("[viewer] opened native container: 1 chunks, 12x14 px"));
}
#endif

}  // namespace
}  // namespace vesk::viewer_test
