// NPY series folders whose metadata would change the run without a word:
// numbers JSON cannot hold are refused at the input, frames listed out of
// time order are read in time order with their own files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/sources/sources.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kRegressions = fs::path(VESK_TEST_DATA_DIR) / "regressions";

// A series of `dates.size()` frames of 3 x 4 x 1 int16, frame i all `values[i]`.
void write_series(const fs::path& folder, const std::vector<std::string>& dates, const std::vector<int>& values,
                  const std::string& transform = "[10.0, 0.0, 500000.0, 0.0, -10.0, 4200000.0]") {
  fs::create_directories(folder);
  std::string frames;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    const std::string name = "frame_" + std::to_string(i) + ".npy";
    write_npy(folder / name, NDArray<std::int16_t>(Shape{3, 4, 1}, static_cast<std::int16_t>(values[i])));
    frames += (i ? ", " : "") + std::string("{\"file\": \"") + name + "\", \"date\": \"" + dates[i] + "\"}";
  }
  std::ofstream(folder / "metadata.json", std::ios::trunc)
      << "{\"format\": \"vesklib-npy-series\", \"format_version\": 1, \"layout\": \"HWC\", \"shape\": [" << dates.size()
      << ", 3, 4, 1], \"dtype\": \"int16\", \"crs\": \"EPSG:32633\", \"transform\": " << transform
      << ", \"nodata\": null, \"frames\": [" << frames << "]}";
}

std::string error_of(const fs::path& folder) {
  try {
    NpySeriesSource src(folder);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(NpySeriesRecords, NonFiniteNumbersAreRefusedAtTheInput) {
  test::TempDir dir;
  const std::vector<std::string> dates = {"2024-01-08T00:00:00", "2024-01-18T00:00:00"};
  const std::pair<std::string, std::string> cases[] = {
      {"[1e999, 0.0, 500000.0, 0.0, -10.0, 4200000.0]", "transform entry 0 is not a finite number (Infinity)"},
      {"[10.0, 0.0, 500000.0, 0.0, -10.0, -1e999]", "transform entry 5 is not a finite number (-Infinity)"},
      {"[10.0, 0.0, NaN, 0.0, -10.0, 4200000.0]", "transform entry 2 is not a finite number (NaN)"},
      {"[10.0, 0.0, 500000.0, 0.0, Infinity, 4200000.0]", "transform entry 4 is not a finite number (Infinity)"},
      {"[10.0, 0.0, \"inf\", 0.0, -10.0, 4200000.0]", "transform entry 2 is not a finite number (\"inf\")"},
  };
  for (const auto& [transform, message] : cases) {
    const fs::path folder = dir / "s";
    fs::remove_all(folder);
    write_series(folder, dates, {1, 2}, transform);
    const std::string msg = error_of(folder);
    EXPECT_THAT(msg, HasSubstr("metadata.json: " + message)) << transform;
    // The probe reads the folder through the same source.
    EXPECT_THROW(probe(folder), ValueError) << transform;
  }
  // A shape entry too large for any integer is no shape.
  const fs::path folder = dir / "s";
  fs::remove_all(folder);
  write_series(folder, dates, {1, 2});
  std::string text = test::read_text(folder / "metadata.json");
  text.replace(text.find("[2, 3, 4, 1]"), 12, "[2, 1e999, 4, 1]");
  std::ofstream(folder / "metadata.json", std::ios::trunc) << text;
  EXPECT_THAT(error_of(folder), HasSubstr("metadata.json: shape: not an integer: Infinity"));

  // The metadata that once gave a container whose meta.json held Infinity.
  const fs::path found = dir / "found";
  fs::create_directories(found);
  fs::copy_file(kRegressions / "npy-series-metadata-transform-1e999.json", found / "metadata.json");
  EXPECT_THAT(error_of(found), HasSubstr("metadata.json: transform entry 0 is not a finite number (Infinity)"));
}

TEST(NpySeriesRecords, FramesListedOutOfOrderAreReadInTimeOrder) {
  test::TempDir dir;
  // Listed as (March, January, February); each file's value is its month.
  write_series(dir / "s", {"2024-03-01T00:00:00", "2024-01-01T00:00:00", "2024-02-01T00:00:00"}, {3, 1, 2});
  NpySeriesSource src(dir / "s");
  ASSERT_TRUE(src.dates);
  EXPECT_EQ(*src.dates, (std::vector<DateTime>{DateTime(2024, 1, 1), DateTime(2024, 2, 1), DateTime(2024, 3, 1)}));
  for (std::int64_t t = 0; t < 3; ++t) {
    const NDArray<float> w = src.read_window(t, 0, 3, 0, 4);
    EXPECT_EQ(w(1, 2, 0), static_cast<float>(t + 1)) << "frame " << t;
  }
  EXPECT_EQ((*src.files())[0].filename(), "frame_1.npy");
  // The probe describes the same order.
  const ProbeResult p = probe(dir / "s");
  EXPECT_EQ(p.dates, *src.dates);
}

}  // namespace
}  // namespace vesk
