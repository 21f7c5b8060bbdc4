#include "vesk/server/cube_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <thread>

#include "support/dataset_fixture.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using dataset_test::GridSpec;
using testing::HasSubstr;

// What a caller is told when `path` is refused: a relative path is shown
// where it was looked for, the root standing for the server's folder.
std::string refusal(const std::string& path) {
  return "cannot load '" + path + "'" + (fs::path(path).is_relative() ? " (read as <root>/" + path + ")" : "");
}

class CubeServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = dataset_test::temp_dir("cube_service");
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    dataset_test::write_grid(root_ / "tiles.vesk", dataset_test::grid(GridSpec{.masks = true, .residuals = true}));
    dataset_test::write_grid(root_ / "sub" / "one.vesk", dataset_test::grid(GridSpec{.ny = 1, .nx = 1}));
    dataset_test::write_grid(base_ / "outside.vesk", dataset_test::grid(GridSpec{.ny = 1, .nx = 1}));
    std::ofstream(root_ / "notes.vesk") << "not a container";
    fs::create_symlink(base_ / "outside.vesk", root_ / "link-out.vesk");
    fs::create_symlink(root_ / "tiles.vesk", root_ / "link-in.vesk");
  }
  static inline fs::path base_, root_;
};

TEST_F(CubeServiceTest, SummaryDescribesTheWholeMultiChunkCube) {
  CubeService service(root_);
  const std::string id = service.load("tiles.vesk", "native_cpu");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  const Json m = service.get_metadata(id);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file_path", "height", "width", "n_bands", "n_timestamps", "crs", "bounds",
                                            "resolution", "band_names", "has_residuals", "has_mask", "timestamps",
                                            "global_start_date", "global_end_date", "bands"}));
  // The fixture's grid is 12 x 14 in 2 x 2 chunks at 10 m from (500000, 4000000).
  EXPECT_EQ(m["height"], 12);
  EXPECT_EQ(m["width"], 14);
  EXPECT_EQ(m["n_timestamps"], 4);
  EXPECT_EQ(m["n_bands"], 2);
  EXPECT_EQ(m["bounds"]["left"], 500000.0);
  EXPECT_EQ(m["bounds"]["right"], 500140.0);
  EXPECT_EQ(m["bounds"]["top"], 4000000.0);
  EXPECT_EQ(m["bounds"]["bottom"], 3999880.0);
  EXPECT_EQ(m["resolution"], Json::array({10.0, 10.0}));
  EXPECT_EQ(m["band_names"], Json::array({"b0", "b1"}));
  EXPECT_EQ(m["bands"][1]["name"], "b1");
  EXPECT_TRUE(m["bands"][1]["wavelength"].is_null());
  EXPECT_TRUE(m["has_mask"].get<bool>());
  EXPECT_TRUE(m["has_residuals"].get<bool>());
  ASSERT_EQ(m["timestamps"].size(), 4u);
  EXPECT_EQ(m["timestamps"][3]["index"], 3);
  EXPECT_EQ(m["crs"], "EPSG:32633");
  EXPECT_EQ(service.loaded_count(), 1u);
  EXPECT_EQ(m["file_path"], "tiles.vesk");
}

// Relative paths are taken inside the root: with the root folder "root",
// "root/tiles.vesk" is looked for as root/root/tiles.vesk, and both the
// refusal and the log line say where it looked (the refusal without the
// server's folders). The summary names the file loaded, relative to the root.
TEST_F(CubeServiceTest, PathsAreTakenInsideTheRootAndNamedRelativeToIt) {
  CubeService service(root_);
  testing::internal::CaptureStderr();
  try {
    service.load("root/tiles.vesk", "native_cpu");
    ADD_FAILURE() << "loaded";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot load 'root/tiles.vesk' (read as <root>/root/tiles.vesk)");
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[cube_server] cannot load 'root/tiles.vesk' (" +
                     (fs::canonical(root_) / "root" / "tiles.vesk").string() + "): "),
            std::string::npos)
      << log;

  const std::pair<std::string, std::string> loads[] = {
      {"tiles.vesk", "tiles.vesk"},
      {"sub/one.vesk", "sub/one.vesk"},
      {"sub/../tiles.vesk", "tiles.vesk"},
      {(root_ / "sub" / "one.vesk").string(), "sub/one.vesk"},
      {"link-in.vesk", "tiles.vesk"},
  };
  for (const auto& [path, shown] : loads) {
    const std::string id = service.load(path, "native_cpu");
    EXPECT_EQ(service.get_metadata(id)["file_path"], shown) << path;
  }
}

TEST_F(CubeServiceTest, PixelSeriesMatchesTheDatasetWithSelectionsAndMask) {
  CubeService service(root_);
  const std::string id = service.load(root_ / "tiles.vesk", "native_cpu");
  auto ds = vesk::open(root_ / "tiles.vesk");
  // A pixel in the lower-right chunk, away from chunk (0, 0).
  const NDArray<float> ref = ds->series(9, 11);
  const NDArray<bool> ref_mask = MultiChunkReaderShim(std::shared_ptr<VESKDataset>(vesk::open(root_ / "tiles.vesk")))
                                     .get_pixel_mask_series(9, 11);

  struct Case {
    std::optional<std::vector<std::int64_t>> bands;
    std::vector<std::int64_t> columns;
  };
  const Case cases[] = {{std::nullopt, {0, 1}}, {{{1, 0}}, {1, 0}}, {{{1, 1}}, {1, 1}}, {{{-1}}, {1}}, {{{}}, {}}};
  for (const auto& c : cases) {
    const Json a = service.pixel_series(id, 9, 11, c.bands);
    ASSERT_EQ(a["series"].size(), 4u);
    ASSERT_EQ(a["bands"].size(), c.columns.size());
    for (std::size_t k = 0; k < c.columns.size(); ++k) EXPECT_EQ(a["bands"][k]["index"], c.columns[k]);
    for (std::size_t t = 0; t < 4; ++t) {
      const Json& e = a["series"][t];
      EXPECT_EQ(e["t_index"], t);
      ASSERT_EQ(e["values"].size(), c.columns.size());
      for (std::size_t k = 0; k < c.columns.size(); ++k) {
        const float r = ref(t, static_cast<std::size_t>(c.columns[k]));
        if (std::isnan(r)) {
          EXPECT_TRUE(e["values"][k].is_null()) << "masked values are null";
        } else {
          EXPECT_FLOAT_EQ(e["values"][k].get<float>(), r);
        }
      }
    }
    ASSERT_TRUE(a.contains("nan_mask"));
    for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(a["nan_mask"][t].get<bool>(), static_cast<bool>(ref_mask(t)));
  }
  const Json unmasked = service.pixel_series(id, 9, 11, std::nullopt, false);
  EXPECT_FALSE(unmasked.contains("nan_mask"));
  for (const auto& e : unmasked["series"]) {
    for (const auto& v : e["values"]) EXPECT_FALSE(v.is_null());
  }
}

TEST_F(CubeServiceTest, HostileRequestsAreRefusedAlike) {
  CubeService service(root_, {.max_cubes = 2});
  for (const std::string& path : {std::string("../outside.vesk"), (base_ / "outside.vesk").string(),
                                 std::string("link-out.vesk"), std::string("missing.vesk"), std::string("notes.vesk"),
                                 std::string("sub"), std::string("sub/../../outside.vesk")}) {
    try {
      service.load(path, "native_cpu");
      ADD_FAILURE() << path << " loaded";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), refusal(path));
    }
  }
  EXPECT_EQ(service.loaded_count(), 0u);
  EXPECT_THROW(service.load("tiles.vesk", "gpu"), ValueError);

  // A link that stays inside the root is fine.
  const std::string id = service.load("link-in.vesk", "native_cpu");
  for (const std::string& bad : {std::string("nope"), std::string("00000000-0000-4000-8000-000000000000")}) {
    EXPECT_THROW(service.get_metadata(bad), KeyError);
    EXPECT_THROW(service.get_reader(bad), KeyError);
    EXPECT_THROW(service.pixel_series(bad, 0, 0), KeyError);
    EXPECT_FALSE(service.unload(bad));
  }
  EXPECT_THROW(service.pixel_series(id, 12, 0), IndexError);
  EXPECT_THROW(service.pixel_series(id, 0, -1), IndexError);
  EXPECT_THROW(service.pixel_series(id, 0, 14), IndexError);
  EXPECT_THROW(service.pixel_series(id, 0, 0, std::vector<std::int64_t>{2}), IndexError);
  EXPECT_THROW(service.pixel_series(id, 0, 0, std::vector<std::int64_t>{-3}), IndexError);

  // The cube bound reads the same for an existing and a missing file.
  service.load("sub/one.vesk", "native_cpu");
  for (const std::string& path : {std::string("tiles.vesk"), std::string("missing.vesk")}) {
    try {
      service.load(path, "native_cpu");
      ADD_FAILURE() << "a third cube loaded";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), refusal(path) + ": 2 cubes are loaded, the most this service holds");
    }
  }
  // The byte bound: a cube estimated above it is refused before opening, with
  // the refusal a missing file gets; its size goes to the log only.
  CubeService tight(root_, {.max_resident_bytes = 1024});
  testing::internal::CaptureStderr();
  try {
    tight.load("tiles.vesk", "native_cpu");
    ADD_FAILURE() << "a cube above the byte bound loaded";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), refusal("tiles.vesk"));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cannot load 'tiles.vesk' (" + (fs::canonical(root_) / "tiles.vesk").string() +
                     "): it would take about"),
            std::string::npos)
      << log;
  EXPECT_EQ(tight.loaded_count(), 0u);
}

// The reader the service hands out refuses a window past the raster however
// far its numbers lie, also where their sums pass the largest integer.
TEST_F(CubeServiceTest, TheReaderRefusesWindowsOutsideTheRaster) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  CubeService service(root_);
  const std::string id = service.load("tiles.vesk", "native_cpu");
  const auto reader = service.get_reader(id);
  struct Case {
    std::int64_t row_off, col_off, height, width;
  };
  const Case cases[] = {
      {kMax, 0, 2, 1},     {kMax - 1, 0, 2, 1}, {kMax - 2, 0, 2, 1}, {0, kMax, 1, 2},
      {0, kMax - 1, 1, 2}, {0, kMax - 2, 1, 2}, {kMax, 0, 1, 1},     {-1, 0, 1, 1},
      {0, -5, 1, 1},       {11, 0, kMax, 1},    {0, 13, 1, kMax},    {kMax, kMax, kMax, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row_off) + ", " + std::to_string(c.col_off) + ", " + std::to_string(c.height) +
                 " x " + std::to_string(c.width));
    EXPECT_THROW((void)reader->reconstruct_window(
                     {.t_idx = 0, .row_off = c.row_off, .col_off = c.col_off, .height = c.height, .width = c.width}),
                 IndexError);
  }
  EXPECT_EQ(reader->reconstruct_window({.t_idx = 0, .row_off = 11, .col_off = 13, .height = 1, .width = 1}).shape(),
            (Shape{1, 1, 2}));
}

// The file system reads a path only up to a NUL character: "tiles.vesk"
// followed by a NUL and more would open tiles.vesk. Such a path is refused,
// with the NUL written out in the refusal and the log.
TEST_F(CubeServiceTest, APathHoldingANulIsRefused) {
  CubeService service(root_);
  const std::string tail = std::string("tiles.vesk") + '\0' + "../outside.vesk";
  for (const std::string& path : {tail, (root_ / "tiles.vesk").string() + '\0' + ".old"}) {
    SCOPED_TRACE(path.substr(0, path.find('\0')));
    std::string shown = path;
    shown.replace(path.find('\0'), 1, "\\x00");
    testing::internal::CaptureStderr();
    try {
      service.load(path, "native_cpu");
      ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), refusal(shown));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("cannot load '" + shown + "'"));
    EXPECT_THAT(log, HasSubstr(": the path holds a NUL character"));
  }
  EXPECT_EQ(service.loaded_count(), 0u);
}

TEST_F(CubeServiceTest, UnloadLifecycle) {
  CubeService service(root_);
  const std::string a = service.load("tiles.vesk", "native_cpu");
  const std::string b = service.load("tiles.vesk", "native_cpu");
  const std::string c = service.load("sub/one.vesk", "native_cpu");
  EXPECT_NE(a, b);
  EXPECT_EQ(service.get_reader(a), service.get_reader(a));
  EXPECT_NE(service.get_reader(a), service.get_reader(b));
  auto borrowed = service.get_reader(a);
  EXPECT_TRUE(service.unload(a));
  EXPECT_FALSE(service.unload(a));
  EXPECT_FALSE(service.is_loaded(a));
  EXPECT_THROW(service.get_metadata(a), KeyError);
  EXPECT_TRUE(borrowed->dataset()->closed());
  EXPECT_NO_THROW(service.pixel_series(b, 1, 1));
  EXPECT_EQ(service.unload_all(), 2u);
  EXPECT_EQ(service.unload_all(), 0u);
  EXPECT_FALSE(service.is_loaded(c));
}

// Every frame is placed in time by its date: a container without them reads
// no frame, and is refused when the cube is loaded.
TEST_F(CubeServiceTest, ContainerWithoutTimeRecordsIsRefusedAtLoad) {
  auto g = dataset_test::grid(GridSpec{.ny = 1, .nx = 1});
  g.meta.time.reset();
  dataset_test::write_grid(root_ / "untimed.vesk", g);
  CubeService service(root_);
  testing::internal::CaptureStderr();
  try {
    service.load("untimed.vesk", "native_cpu");
    ADD_FAILURE() << "loaded";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), refusal("untimed.vesk"));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("untimed.vesk: meta.json: no \"time\" record"));
  EXPECT_EQ(service.loaded_count(), 0u);
}

TEST_F(CubeServiceTest, ConcurrentLoadsQueriesAndUnloads) {
  CubeService service(root_, {.max_cubes = 6});
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 4; ++i) {
        std::string id;
        try {
          id = service.load(w % 2 ? "tiles.vesk" : "sub/one.vesk", "native_cpu");
        } catch (const ValueError&) {
          ++refused;  // over the bound while others hold cubes
          continue;
        }
        // Another thread may unload everything meanwhile: a closed or gone
        // cube is an error, never a crash or a freed reader.
        std::thread other([&] { service.unload(id); });
        try {
          service.pixel_series(id, 3, 3);
          ++served;
        } catch (const std::exception&) {
        }
        other.join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(service.loaded_count(), 0u);
  EXPECT_GT(served + refused, 0);
}

}  // namespace
}  // namespace vesk
