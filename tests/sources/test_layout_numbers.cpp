// Numbers written as text in a layout or a series' metadata read by the same
// rule as the records (decimal digits, nan and inf words; no hex floats, no
// trailing letters), and a layout number that scales or selects values is
// refused, named, when it is not finite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/sources/sources.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(LayoutNumbers, LayoutNumbersReadByTheRecordsRule) {
  test::TempDir dir;
  struct Case {
    const char* layout;
    const char* error;
  };
  const Case cases[] = {
      {R"({"variables": [{"subdir": "v", "scale": "nan"}]})", R"(scale must be a finite number, got "nan")"},
      {R"({"variables": [{"subdir": "v", "scale": "-Infinity"}]})", R"(scale must be a finite number, got "-Infinity")"},
      {R"({"variables": [{"subdir": "v", "scale": NaN}]})", "scale must be a finite number, got NaN"},
      {R"({"variables": [{"subdir": "v", "scale": 1e999}]})", "scale must be a finite number, got Infinity"},
      {R"({"variables": [{"subdir": "v", "scale": "0x1p-3"}]})", "scale: not a number: '0x1p-3'"},
      {R"({"variables": [{"subdir": "v", "scale": "0.1 m"}]})", "scale: not a number: '0.1 m'"},
      {R"({"variables": [{"subdir": "v"}], "bands_per_file": "0x10"})", "bands_per_file: not an integer: '0x10'"},
      {R"({"variables": [{"subdir": "v"}], "step_days": "5d"})", "step_days: not an integer: '5d'"},
      // Past int64: named as written, not wrapped to -1.
      {R"({"variables": [{"subdir": "v"}], "bands_per_file": 18446744073709551615})",
       "bands_per_file: 18446744073709551615 is larger than the largest integer read"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(error_of([&] { DualVarMultibandSource(dir.path(), json_loads(c.layout)); }), HasSubstr(c.error))
        << c.layout;
  }
  EXPECT_THAT(error_of([&] {
                open_source(dir.path(), {.dataset_mode = "hls", .layout = json_loads(R"({"year": NaN})")});
              }),
              HasSubstr("year must be a finite number, got NaN"));
}

// One frame of 2 x 2 x 1 float32 with the given metadata fields.
void write_series(const fs::path& folder, const std::string& transform, const std::string& nodata) {
  fs::create_directories(folder);
  write_npy(folder / "f.npy", NDArray<float>(Shape{2, 2, 1}, 1.0f));
  std::ofstream(folder / "metadata.json", std::ios::trunc)
      << R"({"format": "vesklib-npy-series", "format_version": 1, "layout": "HWC", "shape": [1, 2, 2, 1],)"
      << R"( "dtype": "float32", "transform": )" << transform << R"(, "nodata": )" << nodata
      << R"(, "frames": [{"file": "f.npy", "date": "2020-01-01"}]})";
}

TEST(LayoutNumbers, SeriesMetadataNumbersReadByTheRecordsRule) {
  test::TempDir dir;
  const std::string tr = "[10.0, 0.0, 500000.0, 0.0, -10.0, 4200000.0]";
  struct Case {
    std::string transform, nodata, error;
  };
  const Case cases[] = {
      {tr, R"("0x1p3")", "metadata.json: nodata: not a number: '0x1p3'"},
      {tr, R"("-9999x")", "metadata.json: nodata: not a number: '-9999x'"},
      {R"([10.0, 0.0, "0x7a120p0", 0.0, -10.0, 4200000.0])", "null", "metadata.json: transform: not a number: '0x7a120p0'"},
  };
  int k = 0;
  for (const Case& c : cases) {
    const fs::path folder = dir / ("s" + std::to_string(k++));
    write_series(folder, c.transform, c.nodata);
    EXPECT_THAT(error_of([&] { NpySeriesSource src(folder); }), HasSubstr(c.error)) << c.transform << " " << c.nodata;
  }
  // No-data may well be an infinity or nan; the decimal forms still read.
  const std::pair<const char*, double> kept[] = {{R"("-inf")", -INFINITY}, {R"(" -9999 ")", -9999.0}, {"\"1e3\"", 1000.0}};
  for (const auto& [text, want] : kept) {
    const fs::path folder = dir / ("s" + std::to_string(k++));
    write_series(folder, R"([10.0, 0.0, "500000", 0.0, "-10", 4200000.0])", text);
    const NpySeriesSource src(folder);
    ASSERT_TRUE(src.nodata.has_value()) << text;
    EXPECT_EQ(*src.nodata, want) << text;
    EXPECT_EQ((*src.transform)[2], 500000.0);
  }
  EXPECT_TRUE(std::isnan(*NpySeriesSource([&] {
                            const fs::path folder = dir / "nan";
                            write_series(folder, tr, R"("nan")");
                            return folder;
                          }())
                              .nodata));
}

}  // namespace
}  // namespace vesk
