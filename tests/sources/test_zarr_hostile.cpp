// Zarr stores the source cannot take as they are: attributes of the wrong
// JSON kind, arrays GDAL cannot open, fill values their type cannot hold and
// dates past the calendar. Each is refused naming the store, the variable
// and what is wrong, instead of reading unscaled values or reporting an
// empty store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "support/zarr_store.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/sources/stream_sources.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Compile-time path: the build has to define VESK_TEST_DATA_DIR for this file. Only the last test
// reads from here; the others write their own stores.
const fs::path kRegressions = fs::path(VESK_TEST_DATA_DIR) / "regressions";

// A file that cannot be opened is not reported here: nothing is copied from it and the parser is
// given an empty text.
Json read_json(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return json_loads(s.str());
}

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before a later line opens the store.
void write_json(const fs::path& p, const Json& v) { std::ofstream(p, std::ios::trunc) << json_dumps(v); }

// A small store whose variable's .zarray and .zattrs are then changed by
// `edit` in the consolidated metadata and in the array's own files alike.
fs::path store_with(const fs::path& path, const std::function<void(Json& zarray, Json& zattrs)>& edit,
                    std::vector<double> times = {}) {
  // Four frames in time chunks of two give the array two chunks along time. The chunk data is
  // written from this spec before `edit` runs and is not rewritten, so only the metadata departs
  // from it.
  test::ZarrStoreSpec spec;
  spec.frames = 4;
  spec.height = 2;
  spec.width = 3;
  spec.time_chunk = 2;
  spec.times = std::move(times);
  test::write_zarr_store(path, spec);
  Json meta = read_json(path / ".zmetadata");
  // Both are references into `meta`, so `edit` changes the document written back below, and the
  // two single files receive the same values. If only one place were changed, the outcome would
  // depend on which copy the source reads.
  Json& zarray = meta["metadata"]["t2m/.zarray"];
  Json& zattrs = meta["metadata"]["t2m/.zattrs"];
  edit(zarray, zattrs);
  write_json(path / ".zmetadata", meta);
  write_json(path / "t2m" / ".zarray", zarray);
  write_json(path / "t2m" / ".zattrs", zattrs);
  return path;
}

// Only constructs the source and reads no frame, so a test using this also requires the refusal to
// come at construction. "no error" stands for success, which the test of fitting fill values
// compares against.
std::string error_of(const fs::path& store, const std::optional<std::string>& variable = std::nullopt) {
  try {
    ZarrStreamingSource src(store.string(), variable, {}, {});
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The name is both the store's directory name and the label of a failed check, so it must be
// unique within one run_cases call and usable in a path. The message is matched as a substring, so
// a case may leave out the part before it.
struct Case {
  const char* name;
  std::function<void(Json&, Json&)> edit;
  std::string message;
};

// No variable is asked for, so the source has to settle on one itself and still name it in the
// error. The checks are EXPECT, so one failing case does not hide those after it.
void run_cases(const std::vector<Case>& cases) {
  test::TempDir dir;
  for (const Case& c : cases) {
    const fs::path store = store_with(dir / (std::string(c.name) + ".zarr"), c.edit);
    const std::string msg = error_of(store);
    EXPECT_THAT(msg, HasSubstr("Zarr store '" + store.string() + "'")) << c.name;
    EXPECT_THAT(msg, HasSubstr(c.message)) << c.name;
  }
}

TEST(ZarrSourceHostile, AttributesOfTheWrongKindAreRefused) {
  // These are numbers, so they pass the check of the kind and must fail the one for finite values
  // ("is nan"). The text "NaN" is refused earlier, as text.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  run_cases({
      {"scale as text", [](Json&, Json& a) { a["scale_factor"] = "0.1"; },
       ", variable 't2m': attribute 'scale_factor' must be a single number, not the text \"0.1\""},
      {"offset as text", [](Json&, Json& a) { a["add_offset"] = "250"; },
       "variable 't2m': attribute 'add_offset' must be a single number, not the text \"250\""},
      {"NaN as text", [](Json&, Json& a) { a["scale_factor"] = "NaN"; },
       "attribute 'scale_factor' must be a single number, not the text \"NaN\""},
      {"scale as a list", [](Json&, Json& a) { a["scale_factor"] = Json::array({0.1}); },
       "attribute 'scale_factor' must be a single number, not the list [0.1]"},
      {"offset as a list",
       [](Json&, Json& a) {
         // Given as the integers 250 and 1, but the expected message prints them as 250.0 and 1.0.
         // The list of one number above is refused as well, so length does not matter.
         a["add_offset"] = Json::array({250, 1});
       },
       "attribute 'add_offset' must be a single number, not the list [250.0, 1.0]"},
      {"scale NaN", [&](Json&, Json& a) { a["scale_factor"] = nan; },
       "variable 't2m': attribute 'scale_factor' is nan; it must be a finite number"},
      {"offset infinite", [&](Json&, Json& a) { a["add_offset"] = -inf; },
       "attribute 'add_offset' is -inf; it must be a finite number"},
      {"missing value as text", [](Json&, Json& a) { a["missing_value"] = "-9999"; },
       "attribute 'missing_value' must be a single number, not the text \"-9999\""},
  });
}

// What follows "cannot be read: " is GDAL's own wording, so a GDAL release that rewords it would
// fail these cases. The object dtype case pins only the prefix. Fill values that are numbers get a
// message that names the stored type instead.
TEST(ZarrSourceHostile, ArraysTheReaderCannotUseAreNamed) {
  run_cases({
      {"chunk size 0", [](Json& z, Json&) { z["chunks"][0] = 0; },
       "variable 't2m' cannot be read: Invalid content for chunks"},
      {"unknown compressor",
       [](Json& z, Json&) {
         z["compressor"] = Json::object({{"id", "foo"}});
       },
       "variable 't2m' cannot be read: Decompressor foo not handled"},
      {"unknown filter",
       [](Json& z, Json&) {
         z["filters"] = Json::array({Json::object({{"id", "bar"}})});
       },
       "variable 't2m' cannot be read: Filter bar not handled"},
      {"object dtype", [](Json& z, Json&) { z["dtype"] = "|O"; }, "variable 't2m' cannot be read: "},
      {"fill value as text", [](Json& z, Json&) { z["fill_value"] = "abc"; },
       "variable 't2m' cannot be read: Invalid fill_value"},
      {"fill value too large", [](Json& z, Json&) { z["fill_value"] = 1e10; },
       ", variable 't2m': fill_value 10000000000.0 does not fit the stored type Int16"},
      {"fill value with a fraction", [](Json& z, Json&) { z["fill_value"] = 1.5; },
       "fill_value 1.5 does not fit the stored type Int16"},
      {"negative fill value of an unsigned type",
       [](Json& z, Json&) {
         // The type has to change too, since -1 fits Int16. Both types take two bytes, so the
         // chunks keep their length.
         z["dtype"] = "<u2";
         z["fill_value"] = -1;
       },
       "fill_value -1 does not fit the stored type UInt16"},
  });
  // Asked for by name, an unreadable variable is named the same way; another
  // store's readable variable is not chosen in its place.
  test::TempDir dir;
  const fs::path store = store_with(dir / "s.zarr", [](Json& z, Json&) {
    z["compressor"] = Json::object({{"id", "foo"}});
  });
  EXPECT_THAT(error_of(store, "t2m"), HasSubstr("variable 't2m' cannot be read: Decompressor foo not handled"));
  // Fill values that fit stay readable.
  for (const double fill : {-32768.0, 32767.0}) {
    // The two ends of Int16, so a range check that is off by one at either end fails here. They
    // are written as doubles: a whole number is accepted in that form, while 1.5 above is not.
    const fs::path ok =
        store_with(dir / ("ok" + std::to_string(fill) + ".zarr"), [&](Json& z, Json&) { z["fill_value"] = fill; });
    EXPECT_EQ(error_of(ok), "no error") << fill;
  }
}

TEST(ZarrSourceHostile, DatesPastTheCalendarNameStoreAndVariable) {
  test::TempDir dir;
  // 8e7 hours after 2020 is past the year 9999.
  const fs::path store = store_with(dir / "late.zarr", [](Json&, Json&) {}, {0, 1, 2, 8e7});
  // 8e7 hours are about 3.33 million days or 9126 years, which leads to roughly the year 11146.
  // The three times before it are valid, so index 3 shows that the check goes beyond the first
  // value.
  const std::string msg = error_of(store);
  EXPECT_THAT(msg, HasSubstr("Zarr store '" + store.string() + "', variable 't2m': time value 80000000.0 at index 3"));
  EXPECT_THAT(msg, HasSubstr("lies outside the dates 0001-01-01 to 9999-12-31"));
}

TEST(ZarrSourceHostile, StoreWithScalingAsTextAsFound) {
  test::TempDir dir;
  // The quotes keep paths with spaces in one piece for the shell. The test needs a tar command on
  // the machine.
  const std::string cmd = "tar -xzf '" + (kRegressions / "zarr-scale-factor-as-text.tar.gz").string() + "' -C '" +
                          dir.path().string() + "'";
  // ASSERT stops the test if unpacking fails; otherwise the check below would report an unrelated
  // error about an absent store.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // This directory name comes from inside the archive and differs from the archive's own name.
  const fs::path store = dir / "z30_scale_as_text";
  EXPECT_THAT(error_of(store), HasSubstr("Zarr store '" + store.string() +
                                         "', variable 't2m': attribute 'scale_factor' must be a single number, not the "
                                         "text \"0.1\""));
}

}  // namespace
}  // namespace vesk
