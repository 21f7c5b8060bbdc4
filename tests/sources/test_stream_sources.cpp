// The Zarr streaming source: store and variable selection, the time slice,
// frame reading (scaling, fill values, clipping, normalisation) and the
// dataset metadata with its georeferencing.

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zarr_store.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/sources/stream_sources.hpp"

using namespace vesk;
using vesk::test::TempDir;
using vesk::test::write_zarr_store;
using vesk::test::ZarrStoreSpec;

namespace {

// The grid of 2 rows and 3 columns gives six values a frame, so the tests below find pixel (r, c)
// of the f-th frame read at flat index 6 * f + 3 * r + c. With four frames to a time chunk, the
// default ten frames spread over three chunks (4 + 4 + 2).
ZarrStoreSpec tiny(std::int64_t frames = 10) {
  ZarrStoreSpec s;
  s.frames = frames;
  s.height = 2;
  s.width = 3;
  s.time_chunk = 4;
  return s;
}

// Only E and types derived from it are caught; another exception leaves the helper and fails the
// test there. If nothing is thrown, a non-fatal failure is recorded and an empty text returned, so
// the caller runs on and its own comparisons fail too.
template <typename E, typename F>
std::string message_of(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected error not thrown";
  return {};
}

// Copies the values out as one flat vector, so a caller may pass the temporary that read_timesteps
// returns. Half values are widened; a variant holding neither type makes std::get throw.
std::vector<float> as_floats(const ZarrFrames& frames) {
  if (const auto* f = std::get_if<NDArray<float>>(&frames)) return {f->begin(), f->end()};
  const auto& h = std::get<NDArray<half>>(frames);
  std::vector<float> out(h.size());
  halves_to_floats(h.data(), out.data(), h.size());
  return out;
}

}  // namespace

TEST(ZarrSource, VariableResolutionAndStoreErrors) {
  TempDir dir;
  ZarrStoreSpec one = tiny();
  write_zarr_store(dir / "one.zarr", one);
  ZarrStoreSpec two = tiny();
  two.variable = "lai";
  two.extra_variables = {"fpar"};
  write_zarr_store(dir / "two.zarr", two);
  const std::string p1 = (dir / "one.zarr").string(), p2 = (dir / "two.zarr").string();

  EXPECT_EQ(ZarrStreamingSource(p1, std::nullopt, {}, {}).variable(), "t2m");
  EXPECT_EQ(ZarrStreamingSource(p2, "fpar", {}, {}).variable(), "fpar");
  // Without a name the choice must be unique. The text is matched only up to the first quote, so
  // the order in which the two names are listed is left open.
  const std::string ambiguous = message_of<ValueError>([&] { ZarrStreamingSource(p2, std::nullopt, {}, {}); });
  EXPECT_NE(ambiguous.find("Zarr store contains 2 data variables ['"), std::string::npos) << ambiguous;
  // Said with where a caller names it: no configuration key reads a store.
  EXPECT_NE(ambiguous.find("; specify zarr_variable in the config (LoadZarrOptions::variable of "
                           "VESKCompressor::load_dataset_zarr and load_dataset_zarr_streaming, or the variable "
                           "argument of ZarrStreamingSource)."),
            std::string::npos)
      << ambiguous;
  // A coordinate is not a data variable.
  for (const std::string name : {"time", "missing"}) {
    // "time" is an array in the store and "missing" is not, yet both give the same error, and its
    // list of available names leaves the coordinates out.
    const std::string msg = message_of<KeyError>([&] { ZarrStreamingSource(p1, name, {}, {}); });
    EXPECT_NE(msg.find("Variable '" + name + "' not in Zarr store; available: ['t2m']"), std::string::npos) << msg;
  }
  EXPECT_THROW(ZarrStreamingSource((dir / "absent.zarr").string(), std::nullopt, {}, {}), FileNotFoundError);
  // A file where the store should be is found, and is no store.
  const std::string netcdf = (dir / "t2m.nc").string();
  // The temporary stream is destroyed at the end of this statement, so the bytes are on disk
  // before the source looks at the path.
  std::ofstream(netcdf) << "CDF\x01";
  EXPECT_EQ(message_of<ValueError>([&] { ZarrStreamingSource(netcdf, std::nullopt, {}, {}); }),
            "'" + netcdf +
                "' is not a Zarr store: it is a file, and a Zarr store is a folder with consolidated metadata "
                "(.zmetadata)");
  EXPECT_THROW(ZarrStreamingSource("https://example.org/store.zarr", std::nullopt, {}, {}), ValueError);
  // Only the consolidated metadata goes; the arrays stay. From here on p1 no longer opens, so
  // checks that need a working one.zarr must come before this line.
  std::filesystem::remove(dir / "one.zarr" / ".zmetadata");
  EXPECT_THROW(ZarrStreamingSource(p1, std::nullopt, {}, {}), ValueError);
  // p2 with a named variable opens without error, as shown above, so the reversed range alone
  // causes this ValueError. It is refused by the constructor, before a frame is read.
  EXPECT_THROW(ZarrStreamingSource(p2, "lai", {}, {}, {.valid_range = std::pair{10.0, 0.0}}), ValueError);
  EXPECT_THROW(ZarrStreamingSource(p2, "lai", {}, {}, {.dtype_np = "int8"}), TypeError);
}

TEST(ZarrSource, TimeSliceAndAttributes) {
  TempDir dir;
  ZarrStoreSpec s = tiny(24);  // hourly frames from 2020-01-01 00:00
  write_zarr_store(dir / "s.zarr", s);
  const std::string p = (dir / "s.zarr").string();

  ZarrStreamingSource all(p, std::nullopt, {}, {});
  EXPECT_EQ(all.n_timesteps(), 24);
  EXPECT_EQ(all.height(), 2);
  EXPECT_EQ(all.width(), 3);
  EXPECT_EQ(all.n_bands(), 1);
  EXPECT_EQ(all.global_start_date(), DateTime(2020, 1, 1));
  // With both bounds open, the global dates are those of the first and last frame: 23:00 for 24
  // hourly frames, not the midnight that follows.
  EXPECT_EQ(all.global_end_date(), DateTime(2020, 1, 1, 23));
  EXPECT_DOUBLE_EQ(all.scale_factor(), 0.1);
  EXPECT_DOUBLE_EQ(all.add_offset(), 250.0);
  // The range is not derived from the data or the attributes: it stays unset until the caller
  // gives one, and read_timesteps depends on it.
  EXPECT_FALSE(all.valid_range().has_value());
  EXPECT_DOUBLE_EQ(ZarrStreamingSource(p, std::nullopt, {}, {}, {.scale_factor = 2}).scale_factor(), 2.0);

  // The store starts at midnight, so first_hour is both the index of the first frame kept and its
  // hour on 2020-01-01.
  struct Case {
    ZarrDateArg start, end;
    std::int64_t first_hour, count;
  };
  // The end is not a plain exclusive limit: the counts fit an inclusive bound one hourly step
  // earlier. An end of 12:00 becomes 11:00, so hours 3 to 11 give 9 frames. An end of 02:30
  // becomes 01:30, so 02:00 is dropped although it lies before the given end. With the end open,
  // hours 5 to 23 give 19.
  const std::vector<Case> cases = {
      {DateTime(2020, 1, 1, 3), DateTime(2020, 1, 1, 12), 3, 9},      // start kept, 12:00 left out, 11:00 kept
      {std::string("2020-01-01 05:00:00"), std::monostate{}, 5, 19},  // texts; open end
      {std::monostate{}, std::string("2020-01-01T02:30"), 0, 2},      // 01:30 bound: 00:00 and 01:00
  };
  for (const Case& c : cases) {
    ZarrStreamingSource src(p, std::nullopt, c.start, c.end);
    // Fatal on a mismatch, because front() on an empty list of times would be undefined.
    ASSERT_EQ(src.n_timesteps(), c.count);
    EXPECT_EQ(src.frame_times().front(), DateTime(2020, 1, 1, int(c.first_hour)));
  }
  // The start lies one hour after the last frame, so nothing is left. A DateTime is printed in
  // full and an open bound as None.
  const std::string empty =
      message_of<ValueError>([&] { ZarrStreamingSource(p, std::nullopt, DateTime(2020, 1, 2), std::monostate{}); });
  EXPECT_EQ(empty, "Empty time slice for variable 't2m' between 2020-01-02 00:00:00 and None");
  // A start equal to the end is an empty slice, not an inverted range, which has a message of its
  // own. Bounds given as text are quoted as the caller wrote them, here without seconds.
  const std::string equal = message_of<ValueError>(
      [&] { ZarrStreamingSource(p, std::nullopt, std::string("2020-01-01 04:00"), std::string("2020-01-01 04:00")); });
  EXPECT_EQ(equal, "Empty time slice for variable 't2m' between 2020-01-01 04:00 and 2020-01-01 04:00");
}

// Time units as CF readers read them: unpadded dates, fractional seconds
// (as older ERA5 NetCDF files hold them), "T" or "Z", a UTC offset; a text
// that is no date is refused with its units named.
TEST(ZarrSource, CfTimeUnitsAreReadAsCfReadersReadThem) {
  // An unset `first` marks units that must be refused; then only `refusal` is compared and
  // `second` is not looked at.
  struct Case {
    std::string units;
    std::vector<double> times;
    std::optional<DateTime> first, second;  // none: refused
    std::string refusal = {};
  };
  // The quote is left open on purpose: some cases append their units and the closing quote to
  // check the whole phrase, the others match this prefix alone.
  const std::string no_date = "cannot read the reference date of time units '";
  // An offset is taken off to reach UTC: 06:00 at +06:00 is 00:00, and 00:00 at -0530 is 05:30.
  // Fractions are cut to microseconds, not rounded: .1234567 gives 123456, where rounding would
  // give 123457. Dates that do not exist, such as 29 February 2001, are refused rather than
  // carried into the next month.
  const std::vector<Case> cases = {
      {"hours since 1900-01-01 00:00:00.0", {24, 25}, DateTime(1900, 1, 2), DateTime(1900, 1, 2, 1)},
      {"days since 2000-1-1", {0, 1}, DateTime(2000, 1, 1), DateTime(2000, 1, 2)},
      {"hours since 2000-1-1 0:0:0", {0, 6}, DateTime(2000, 1, 1), DateTime(2000, 1, 1, 6)},
      {"seconds since 2000-01-01T00:00:00Z", {0, 90}, DateTime(2000, 1, 1), DateTime(2000, 1, 1, 0, 1, 30)},
      {"hours since 1900-01-01 00:00:0.0 UTC", {0, 1}, DateTime(1900, 1, 1), DateTime(1900, 1, 1, 1)},
      {"hours since 2000-01-01 06:00:00 +06:00", {0, 1}, DateTime(2000, 1, 1), DateTime(2000, 1, 1, 1)},
      {"minutes since 2000-01-01 00:00:00 -0530", {0, 30}, DateTime(2000, 1, 1, 5, 30), DateTime(2000, 1, 1, 6)},
      {"days since 2000-01-01 12", {0, 1}, DateTime(2000, 1, 1, 12), DateTime(2000, 1, 2, 12)},
      {"hours since 2000-01-01T12:30:15.25",
       {0, 1},
       DateTime(2000, 1, 1, 12, 30, 15, 250000),
       DateTime(2000, 1, 1, 13, 30, 15, 250000)},
      {"days since 2000-01-01 00:00:00.1234567",
       {0, 1},
       DateTime(2000, 1, 1, 0, 0, 0, 123456),
       DateTime(2000, 1, 2, 0, 0, 0, 123456)},
      {"days since 2000-13-01", {0, 1}, std::nullopt, std::nullopt, no_date + "days since 2000-13-01'"},
      {"days since 2001-02-29", {0, 1}, std::nullopt, std::nullopt, no_date + "days since 2001-02-29'"},
      {"days since 2000-01-01 25:00:00", {0, 1}, std::nullopt, std::nullopt, no_date},
      {"days since 2000-01-01T", {0, 1}, std::nullopt, std::nullopt, no_date},
      {"days since 2000-01-01 00:00:00.", {0, 1}, std::nullopt, std::nullopt, no_date},
      {"days since 2000-01-01 00:00:00 +25:00", {0, 1}, std::nullopt, std::nullopt, no_date},
      {"days since 2000-01-01 noon", {0, 1}, std::nullopt, std::nullopt, no_date},
      {"days since 20000-01-01", {0, 1}, std::nullopt, std::nullopt, no_date},
      {"days since yesterday", {0, 1}, std::nullopt, std::nullopt, no_date + "days since yesterday'"},
      {"fortnights since 2000-01-01", {0, 1}, std::nullopt, std::nullopt, "unsupported time unit 'fortnights'"},
      {"days after 2000-01-01", {0, 1}, std::nullopt, std::nullopt, "are not of the form '<unit> since <date>'"},
  };
  TempDir dir;
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    // Two frames, to match the two entries in each `times` list.
    ZarrStoreSpec s = tiny(2);
    s.time_units = c.units;
    s.times = c.times;
    // A folder for each case, so that no metadata or chunk of an earlier case can be read in a
    // later one.
    const std::filesystem::path store = dir / ("s" + std::to_string(k++) + ".zarr");
    write_zarr_store(store, s);
    if (!c.first) {
      const std::string msg =
          message_of<ValueError>([&] { ZarrStreamingSource(store.string(), std::nullopt, {}, {}); });
      // The reason alone would not tell a user which input is at fault, so the message must open
      // with the store and the variable before it gives the cause.
      EXPECT_NE(msg.find("Zarr store '" + store.string() + "', variable 't2m': "), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.refusal), std::string::npos) << msg;
      // The store cannot be opened, so the checks on its times below must be skipped.
      continue;
    }
    const ZarrStreamingSource src(store.string(), std::nullopt, {}, {});
    ASSERT_EQ(src.frame_times().size(), 2u);
    EXPECT_EQ(src.frame_times()[0], *c.first);
    EXPECT_EQ(src.frame_times()[1], *c.second);
  }
}

// The store xarray's to_zarr writes for a Dataset of one integer variable
// `t2m` of (time, latitude, longitude) without _FillValue: fill_value null,
// no compressor asked for, the attributes only _ARRAY_DIMENSIONS and units,
// time as int64 hours with units and calendar, coordinates as float64 with
// fill_value "NaN", consolidated metadata. `fill_attribute` adds a
// _FillValue among the attributes, as other writers leave one.
void write_xarray_store(const std::filesystem::path& store, const std::string& dtype, std::int64_t frames,
                        std::int64_t height, std::int64_t width,
                        const std::function<double(std::int64_t, std::int64_t, std::int64_t)>& value,
                        std::optional<double> fill_attribute = std::nullopt) {
  const std::string code = dtype == "uint16" ? "<u2" : dtype == "int16" ? "<i2" : dtype == "int32" ? "<i4" : "";
  // A fatal assertion returns from this function only. The calling test goes on with no store
  // written and then fails when it opens the path.
  ASSERT_FALSE(code.empty()) << dtype;
  const std::size_t item = code == "<i4" ? 4 : 2;
  // The chunk shape equals the array shape, so each array is a single chunk, and without
  // compressor or filters its file holds just the raw element bytes.
  auto zarray = [](const std::string& type, std::vector<std::int64_t> shape, const Json& fill) {
    return Json{{"chunks", shape},    {"compressor", nullptr}, {"dtype", type},  {"fill_value", fill},
                {"filters", nullptr}, {"order", "C"},          {"shape", shape}, {"zarr_format", 2}};
  };
  Json meta = Json::object();
  meta[".zgroup"] = Json{{"zarr_format", 2}};
  meta[".zattrs"] = Json::object();
  meta["time/.zarray"] = zarray("<i8", {frames}, nullptr);
  meta["time/.zattrs"] =
      Json{{"_ARRAY_DIMENSIONS", {"time"}}, {"calendar", "proleptic_gregorian"}, {"units", "hours since 2020-01-01"}};
  meta["latitude/.zarray"] = zarray("<f8", {height}, "NaN");
  meta["latitude/.zattrs"] = Json{{"_ARRAY_DIMENSIONS", {"latitude"}}, {"units", "degrees_north"}};
  meta["longitude/.zarray"] = zarray("<f8", {width}, "NaN");
  meta["longitude/.zattrs"] = Json{{"_ARRAY_DIMENSIONS", {"longitude"}}, {"units", "degrees_east"}};
  meta["t2m/.zarray"] = zarray(code, {frames, height, width}, nullptr);
  meta["t2m/.zattrs"] = Json{{"_ARRAY_DIMENSIONS", {"time", "latitude", "longitude"}}, {"units", "K"}};
  // The value goes among the attributes only; fill_value in .zarray stays null. That lets a test
  // tell the two places of declaration apart.
  if (fill_attribute) meta["t2m/.zattrs"]["_FillValue"] = *fill_attribute;
  // Keys such as "time/.zarray" carry a folder, which must exist before the stream can create the
  // file. Binary mode keeps bytes that look like line ends unchanged.
  auto put = [&](const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  };
  // Each document is written twice, as its own file and inside .zmetadata. Both writes must follow
  // the last change to `meta`, or the two copies would disagree.
  for (const auto& [key, doc] : meta.items()) put(store / key, json_dumps(doc));
  put(store / ".zmetadata", json_dumps(Json{{"metadata", meta}, {"zarr_consolidated_format", 1}}));
  // Little-endian element bytes of a whole-array chunk.
  auto bytes_of = [](std::uint64_t bits, std::size_t n) {
    // Shifting takes the lowest byte first whatever the byte order of the machine, as the "<" in
    // the dtype codes demands. For example 100 in two bytes becomes 64 00 in hex.
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xff));
    return out;
  };
  auto doubles = [&](const std::vector<double>& v) {
    std::string out;
    for (const double d : v) {
      std::uint64_t bits = 0;
      // Copies the bit pattern; a cast to an integer would convert the value instead and lose the
      // fraction.
      std::memcpy(&bits, &d, sizeof d);
      out += bytes_of(bits, 8);
    }
    return out;
  };
  std::string times, lats, lons, data;
  for (std::int64_t t = 0; t < frames; ++t) times += bytes_of(static_cast<std::uint64_t>(t), 8);
  std::vector<double> la, lo;
  for (std::int64_t r = 0; r < height; ++r) la.push_back(50.0 - 0.25 * static_cast<double>(r));
  for (std::int64_t c = 0; c < width; ++c) lo.push_back(10.0 + 0.25 * static_cast<double>(c));
  // The column runs fastest and the time slowest, which is what "order": "C" declares for a chunk
  // of (time, latitude, longitude).
  for (std::int64_t t = 0; t < frames; ++t) {
    for (std::int64_t r = 0; r < height; ++r) {
      for (std::int64_t c = 0; c < width; ++c) {
        // The step through int64 matters for negative values: converting a negative double
        // straight to an unsigned type is undefined. From int64 it wraps, and the low bytes are
        // the two's complement of the narrower type: -32767 is stored as 01 80.
        data += bytes_of(static_cast<std::uint64_t>(static_cast<std::int64_t>(value(t, r, c))), item);
      }
    }
  }
  // A chunk file is named by its index along each dimension, joined by dots. With one chunk to an
  // array that is "0" for the coordinates and "0.0.0" for the variable.
  put(store / "time" / "0", times);
  put(store / "latitude" / "0", doubles(la));
  put(store / "longitude" / "0", doubles(lo));
  put(store / "t2m" / "0.0.0", data);
}

// A NetCDF variable of floating point written without _FillValue holds
// netCDF's default fill (9.96921e36) where nothing was written, and
// gdalmdimtranslate gives its store "fill_value": null: that value, which
// no measurement reaches, is no data. Integer defaults are values (65535 is
// a full-scale reading, -32767 a count): xarray's to_zarr writes every
// integer variable without _FillValue so, and xarray and GDAL read them as
// values. A fill value the store declares (fill_value, or a _FillValue
// attribute) is the one no data value.
TEST(ZarrSource, WithoutAFillValueOnlyTheFloatDefaultFillIsNoData) {
  enum class Writer { gdal, xarray };
  // `declared` reaches the store only through Writer::gdal and `fill_attribute` only through
  // Writer::xarray; set with the other writer, they would have no effect on the store.
  struct Case {
    std::string dtype;
    std::optional<double> declared;  // the store's fill_value
    double stored;                   // held in pixel (0, 2) of every frame
    bool no_data;
    Writer writer = Writer::gdal;
    std::optional<double> fill_attribute = std::nullopt;  // a _FillValue among the attributes
  };
  // The match must be exact: 9.9692e+36 and -32766 lie close to a default fill and are still data.
  // The same stored number changes its meaning with the declaration: 65535 is a value without one
  // and no data once the _FillValue attribute names it.
  const std::vector<Case> cases = {
      {"float32", std::nullopt, static_cast<double>(9.9692099683868690e+36f), true},
      {"float64", std::nullopt, 9.9692099683868690e+36, true},
      {"int16", std::nullopt, -32767, false},
      {"uint16", std::nullopt, 65535, false},
      {"int32", std::nullopt, -2147483647, false},
      {"uint8", std::nullopt, 255, false},
      // As xarray's to_zarr writes integer variables without _FillValue.
      {"uint16", std::nullopt, 65535, false, Writer::xarray},
      {"int16", std::nullopt, -32767, false, Writer::xarray},
      // A declared fill is the one no data value: the default is data then.
      {"float32", -9999.0, static_cast<double>(9.9692099683868690e+36f), false},
      {"int16", -9999.0, -32767, false},
      {"int16", -9999.0, -9999, true},
      {"uint16", std::nullopt, 65535, true, Writer::xarray, 65535.0},
      {"int16", std::nullopt, -32767, false, Writer::xarray, -9999.0},
      {"int16", std::nullopt, -9999, true, Writer::xarray, -9999.0},
      // A value next to the default is data.
      {"int16", std::nullopt, -32766, false},
      {"float32", std::nullopt, 9.9692e+36, false},
  };
  TempDir dir;
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype + (c.writer == Writer::xarray ? " as xarray writes it" : "") +
                 (c.declared ? " with a fill value" : "") + (c.fill_attribute ? " with a _FillValue attribute" : "") +
                 " holding " + std::to_string(c.stored));
    const auto value = [&](std::int64_t, std::int64_t r, std::int64_t col) {
      return r == 0 && col == 2 ? c.stored : 100.0;
    };
    const std::filesystem::path store = dir / ("s" + std::to_string(k++) + ".zarr");
    if (c.writer == Writer::xarray) {
      write_xarray_store(store, c.dtype, 2, 2, 3, value, c.fill_attribute);
    } else {
      ZarrStoreSpec s = tiny(2);
      s.dtype = c.dtype;
      // Without scale and offset the stored number is the physical value, so the expected results
      // follow from the range alone.
      s.scale_factor = std::nullopt;
      s.add_offset = std::nullopt;
      s.fill_value = c.declared;
      s.value = value;
      write_zarr_store(store, s);
    }
    // Guards the premise of the test: if the writer put a fill value into the metadata after all,
    // the case would no longer show what happens without one.
    if (!c.declared) {
      std::ifstream meta(store / "t2m" / ".zarray");
      const std::string text{std::istreambuf_iterator<char>(meta), {}};
      const Json zarray = json_loads(text);
      ASSERT_TRUE(zarray.contains("fill_value") && zarray["fill_value"].is_null()) << text;
    }
    // The background value 100 becomes (100 + 100) / 300 = 2/3. Each stored value that counts as
    // data lies outside the range, so it reads as exactly 0 or 1 and cannot be taken for the
    // background.
    ZarrStreamingSource src(store.string(), std::nullopt, {}, {},
                            {.valid_range = std::pair{-100.0, 200.0}, .dtype_np = "float32"});
    const std::vector<float> v = as_floats(src.read_timesteps(std::vector<std::int64_t>{0, 1}));
    // These are the flat offsets of pixel (0, 0) in the two frames; adding 2 reaches pixel (0, 2),
    // which holds the value under test.
    for (const std::size_t frame : {0u, 6u}) {
      EXPECT_FLOAT_EQ(v[frame], 2.0f / 3.0f);
      EXPECT_EQ(std::isnan(v[frame + 2]), c.no_data) << v[frame + 2];
      // A value reads as itself, clipped into the valid range.
      if (!c.no_data) {
        EXPECT_FLOAT_EQ(v[frame + 2], c.stored > 0 ? 1.0f : 0.0f);
      }
    }
  }
}

// The chain a user runs on an older ERA5-like NetCDF: a variable written
// without _FillValue, of which only some values were written, whose time
// units carry a fractional second, through gdalmdimtranslate -of Zarr.
TEST(ZarrSource, ANetcdfWithoutFillValueTranslatedToZarrReadsItsUnwrittenValuesAsNoData) {
  // Drivers can be looked up by name only after registration.
  GDALAllRegister();
  GDALDriver* netcdf = GetGDALDriverManager()->GetDriverByName("netCDF");
  if (netcdf == nullptr) GTEST_SKIP() << "this GDAL has no netCDF driver to write the NetCDF file with";
  TempDir dir;
  const std::string nc = (dir / "era.nc").string(), zarr = (dir / "era.zarr").string();
  {
    // The dataset is owned by this block, so it is closed at the closing brace and the file is
    // complete when it is opened again below. The groups, dimensions and arrays are declared after
    // it and so released before it.
    std::unique_ptr<GDALDataset> ds(netcdf->CreateMultiDimensional(nc.c_str(), nullptr, nullptr));
    ASSERT_TRUE(ds);
    auto root = ds->GetRootGroup();
    auto dt = root->CreateDimension("time", GDAL_DIM_TYPE_TEMPORAL, "", 2);
    auto dy = root->CreateDimension("latitude", GDAL_DIM_TYPE_HORIZONTAL_Y, "", 2);
    auto dx = root->CreateDimension("longitude", GDAL_DIM_TYPE_HORIZONTAL_X, "", 3);
    const auto f64 = GDALExtendedDataType::Create(GDT_Float64);
    // The array is returned so that the caller can set its unit. EXPECT is used because a fatal
    // assertion cannot stand in a function that returns a value.
    const auto write_1d = [&](const std::string& name, const std::shared_ptr<GDALDimension>& d, std::vector<double> v) {
      auto a = root->CreateMDArray(name, {d}, f64);
      const GUInt64 start[1] = {0};
      const size_t count[1] = {v.size()};
      EXPECT_TRUE(a->Write(start, count, nullptr, nullptr, f64, v.data()));
      return a;
    };
    // 1051152 hours are 43798 days, which lead from 1900-01-01 to 2019-12-01 00:00; the second
    // frame is one hour later.
    write_1d("time", dt, {1051152, 1051153})->SetUnit("hours since 1900-01-01 00:00:00.0");
    write_1d("latitude", dy, {50.125, 49.875});
    write_1d("longitude", dx, {10.125, 10.375, 10.625});
    // No fill value is set on the array; the test depends on this, as a declared one would be
    // carried by the metadata and not by netCDF's default.
    auto t2m = root->CreateMDArray("t2m", {dt, dy, dx}, GDALExtendedDataType::Create(GDT_Float32));
    t2m->SetUnit("K");
    // The first row of each frame is written; the second keeps netCDF's fill.
    const float row[3] = {280.5f, 281.0f, 282.0f};
    for (GUInt64 t = 0; t < 2; ++t) {
      const GUInt64 start[3] = {t, 0, 0};
      const size_t count[3] = {1, 1, 3};
      ASSERT_TRUE(t2m->Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32), row));
    }
  }
  {
    GDALDatasetH src = GDALOpenEx(nc.c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr);
    ASSERT_NE(src, nullptr);
    const char* args[] = {"-of", "Zarr", nullptr};
    GDALMultiDimTranslateOptions* o = GDALMultiDimTranslateOptionsNew(const_cast<char**>(args), nullptr);
    // The target is given by name, so no target dataset is passed. The options are only needed for
    // this call and are freed straight after it, before the result is checked, so a failure does
    // not leak them.
    GDALDatasetH out = GDALMultiDimTranslate(zarr.c_str(), nullptr, 1, &src, o, nullptr);
    GDALMultiDimTranslateOptionsFree(o);
    ASSERT_NE(out, nullptr);
    // Closing the output flushes it; the store must be complete on disk before the streaming
    // source opens it by path.
    GDALClose(out);
    GDALClose(src);
  }
  ZarrStreamingSource src(zarr, std::nullopt, {}, {}, {.valid_range = std::pair{250.0, 320.0}, .dtype_np = "float32"});
  EXPECT_EQ(src.frame_times(), (std::vector<DateTime>{DateTime(2019, 12, 1), DateTime(2019, 12, 1, 1)}));
  const std::vector<float> v = as_floats(src.read_timesteps(std::vector<std::int64_t>{0, 1}));
  ASSERT_EQ(v.size(), 12u);
  // Six values make a frame, so p % 6 < 3 picks the written first row and the rest is the row left
  // unwritten. The first value is (280.5 - 250) / 70, about 0.436.
  for (std::size_t p = 0; p < 12; ++p) {
    const std::size_t col = p % 3;
    if (p % 6 < 3) {
      EXPECT_NEAR(v[p], (std::vector<double>{280.5, 281.0, 282.0}[col] - 250.0) / 70.0, 1e-5) << p;
    } else {
      EXPECT_TRUE(std::isnan(v[p])) << p << ": " << v[p];
    }
  }
}

// Two frames of one time would train at one normalised time, and a range
// whose end lies before its start places every frame at one end: both are
// refused when the store is opened, before any frame is read, and so on
// either Zarr road of either compressor.
TEST(ZarrSource, ARepeatedTimeOrAnInvertedRangeIsRefusedWhenOpened) {
  TempDir dir;
  ZarrStoreSpec s = tiny(6);
  s.times = {0, 1, 1, 2, 3, 4};  // hours since 2020-01-01 00:00
  write_zarr_store(dir / "s.zarr", s);
  const std::string p = (dir / "s.zarr").string();
  // With an empty `error` the slice must open and hold `frames` frames; otherwise `frames` is not
  // looked at.
  struct Case {
    const char* name;
    ZarrDateArg start, end;
    std::string error;  // empty: opens
    std::int64_t frames = 0;
  };
  // Only the frames inside the slice are compared: from 02:00 on three are left, and an end of
  // 01:00 leaves just the one at 00:00. The frame numbers in the message count from the start of
  // the store: the slice from 01:00 still names frames 1 and 2, not 0 and 1.
  const Case cases[] = {
      {"whole store",
       {},
       {},
       "Zarr store '" + p +
           "', variable 't2m': the 'time' coordinate gives frames 1 and 2 the "
           "same time 2020-01-01 01:00:00; two frames of one time cannot be told apart"},
      {"slice holding the repeat", DateTime(2020, 1, 1, 1), {}, "gives frames 1 and 2 the same time"},
      {"slice after the repeat", DateTime(2020, 1, 1, 2), {}, "", 3},
      {"slice before the repeat", {}, DateTime(2020, 1, 1, 1), "", 1},
      {"end before start", DateTime(2020, 1, 1, 4), DateTime(2020, 1, 1, 2),
       "global_end_date 2020-01-01 02:00:00 is before global_start_date 2020-01-01 04:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(ZarrStreamingSource(p, std::nullopt, c.start, c.end).n_timesteps(), c.frames);
    } else {
      const std::string msg = message_of<ValueError>([&] { ZarrStreamingSource(p, std::nullopt, c.start, c.end); });
      EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
    }
  }
}

TEST(ZarrSource, ReadTimestepsScalesMasksClipsAndNormalises) {
  TempDir dir;
  ZarrStoreSpec s = tiny(10);
  s.dtype = "float32";
  s.scale_factor = std::nullopt;
  s.add_offset = std::nullopt;
  // The fill lies below the valid range used here, so it has to be recognised before clipping;
  // clipped first, it would read as 0 like the -5 beside it instead of NaN.
  s.fill_value = -1.0;
  // Physical values per frame: frame f holds, by column, 0, 250, 1000 in row
  // 0 and 1200, -5, fill in row 1; frames differ by +f on the first value.
  s.value = [](std::int64_t t, std::int64_t r, std::int64_t c) {
    const double row0[3] = {0.0 + double(t), 250.0, 1000.0};
    const double row1[3] = {1200.0, -5.0, -1.0};
    return r == 0 ? row0[c] : row1[c];
  };
  write_zarr_store(dir / "s.zarr", s);
  const std::string p = (dir / "s.zarr").string();
  ZarrStreamingSource src(p, std::nullopt, {}, {}, {.valid_range = std::pair{0.0, 1000.0}});

  // Neither sorted nor unique: the result must keep the order asked for and repeat frame 3, so
  // values 0 to 5 and 12 to 17 are the same frame.
  const std::vector<std::int64_t> idx = {3, 1, 3};
  const ZarrFrames frames = src.read_timesteps(idx);
  // No dtype_np was given, so this also fixes half precision as the default output.
  ASSERT_TRUE(std::holds_alternative<NDArray<half>>(frames));
  EXPECT_EQ(std::get<NDArray<half>>(frames).shape(), (Shape{3, 2, 3, 1}));
  const std::vector<float> v = as_floats(frames);
  // The tolerance is half the distance between the two expected values, 0.003 and 0.001, so
  // mixed-up frames would still be noticed.
  EXPECT_NEAR(v[0], 0.003f, 1e-3);  // frame 3
  EXPECT_NEAR(v[6], 0.001f, 1e-3);  // frame 1
  // NaN is unequal to itself, so the fill pixel needs the second condition.
  for (std::size_t k = 0; k < 6; ++k) EXPECT_TRUE(v[k] == v[12 + k] || (std::isnan(v[k]) && std::isnan(v[12 + k])));
  EXPECT_FLOAT_EQ(v[1], 0.25f);
  EXPECT_FLOAT_EQ(v[2], 1.0f);
  EXPECT_FLOAT_EQ(v[3], 1.0f);    // clipped at vmax
  EXPECT_FLOAT_EQ(v[4], 0.0f);    // clipped at vmin
  EXPECT_TRUE(std::isnan(v[5]));  // fill value

  // An empty request is valid and keeps the other dimensions, so a caller can rely on the shape.
  EXPECT_EQ(std::get<NDArray<half>>(src.read_timesteps(std::vector<std::int64_t>{})).shape(), (Shape{0, 2, 3, 1}));
  // A negative index does not count from the end, and a valid index ahead of a bad one does not
  // save the request.
  for (const std::vector<std::int64_t>& bad : {std::vector<std::int64_t>{-1}, {10}, {0, 10}}) {
    EXPECT_EQ(message_of<IndexError>([&] { src.read_timesteps(bad); }), "time_indices out of range [0, 10)");
  }
  ZarrStreamingSource no_range(p, std::nullopt, {}, {});
  EXPECT_EQ(message_of<ValueError>([&] { no_range.read_timesteps(std::vector<std::int64_t>{0}); }),
            "read_timesteps requires valid_range to be set (used as normalisation endpoints to keep values within "
            "fp16 range).");
  // The indices are checked before the missing range: this call has both faults and reports the
  // index.
  EXPECT_THROW(no_range.read_timesteps(std::vector<std::int64_t>{10}), IndexError);

  // float32 output divides by the span exactly: the top of the range is 1.
  ZarrStreamingSource unit(p, std::nullopt, {}, {}, {.valid_range = std::pair{0.0, 1.0}, .dtype_np = "float32"});
  const std::vector<float> u = as_floats(unit.read_timesteps(std::vector<std::int64_t>{0}));
  EXPECT_FLOAT_EQ(u[0], 0.0f);
  // Compared exactly: 250 is clipped to the top of the range, and the division by the span must
  // then give 1 with no rounding error.
  EXPECT_EQ(u[1], 1.0f);
  // A zero-width range reads every finite value as 0.
  ZarrStreamingSource flat(p, std::nullopt, {}, {}, {.valid_range = std::pair{5.0, 5.0}});
  for (const float x : as_floats(flat.read_timesteps(std::vector<std::int64_t>{2}))) {
    // Even without a span to divide by, the fill pixel stays NaN, so no data remains distinct from
    // the zeros.
    EXPECT_TRUE(x == 0.0f || std::isnan(x));
  }
}

TEST(ZarrSource, ScaleAndOffsetFromAttributesOrArgument) {
  TempDir dir;
  ZarrStoreSpec s = tiny(2);
  s.scale_factor = 2.0;
  s.add_offset = -50.0;
  // This is the number as stored; scale and offset are applied to it when a frame is read.
  s.value = [](std::int64_t, std::int64_t, std::int64_t) { return 100.0; };
  write_zarr_store(dir / "s.zarr", s);
  const std::string p = (dir / "s.zarr").string();
  // 100 * 2 - 50 = 150 in (0, 300) -> 0.5.
  ZarrStreamingSource attr(p, std::nullopt, {}, {}, {.valid_range = std::pair{0.0, 300.0}, .dtype_np = "float32"});
  EXPECT_NEAR(as_floats(attr.read_timesteps(std::vector<std::int64_t>{1}))[0], 0.5f, 1e-6);
  // The argument wins over the attribute: 100 * 0.5 - 50 = 0.
  ZarrStreamingSource arg(p, std::nullopt, {}, {},
                          {.scale_factor = 0.5, .valid_range = std::pair{0.0, 300.0}, .dtype_np = "float32"});
  // Only the scale was passed, so the offset of -50 still comes from the attribute: each of the
  // two is overridden on its own.
  EXPECT_FLOAT_EQ(as_floats(arg.read_timesteps(std::vector<std::int64_t>{0}))[0], 0.0f);
}

TEST(ZarrSource, MetaInfoKeysTimesAndGeoreferencing) {
  TempDir dir;
  ZarrStoreSpec s = tiny(3);
  s.time_units = "days since 2020-01-01";
  s.latitudes = {50.875, 50.625};
  s.longitudes = {10.125, 10.375, 10.625};
  write_zarr_store(dir / "s.zarr", s);
  const std::string p = (dir / "s.zarr").string();

  const Json meta = ZarrStreamingSource(p, std::nullopt, {}, {}).build_meta_info();
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a list, so their order is part of what is checked, and adding or
  // moving a key in build_meta_info means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamps", "t_norms", "crs", "transform", "trans_matrix", "width",
                                            "height", "n_bands", "bounds", "scale_factor", "source_units",
                                            "source_long_name", "source_variable", "source_zarr_path"}));
  EXPECT_EQ(meta["timestamps"], Json::array({"2020-01-01 00:00:00", "2020-01-02 00:00:00", "2020-01-03 00:00:00"}));
  EXPECT_EQ(meta["t_norms"], Json::array({0.0, 0.5, 1.0}));
  EXPECT_EQ(meta["crs"], kWgs84Wkt);
  // The coordinates are pixel centres while the transform starts at the outer corner, half a pixel
  // away: 10.125 - 0.125 = 10.0 and 50.875 + 0.125 = 51.0. The order is pixel width, 0, left, 0,
  // pixel height, top.
  EXPECT_EQ(meta["transform"], Json::array({0.25, 0.0, 10.0, 0.0, -0.25, 51.0}));
  EXPECT_EQ(meta["trans_matrix"], meta["transform"]);
  // Left, bottom, right, top: three columns give 10.0 + 3 * 0.25 = 10.75 and two rows give 51.0 -
  // 2 * 0.25 = 50.5.
  EXPECT_EQ(meta["bounds"], Json::array({10.0, 50.5, 10.75, 51.0}));
  EXPECT_EQ(meta["width"], 3);
  EXPECT_EQ(meta["height"], 2);
  EXPECT_EQ(meta["n_bands"], 1);
  EXPECT_EQ(meta["scale_factor"], 0.1);
  EXPECT_EQ(meta["source_units"], "K");
  EXPECT_EQ(meta["source_long_name"], "air temperature");
  EXPECT_EQ(meta["source_variable"], "t2m");
  EXPECT_EQ(meta["source_zarr_path"], p);

  const Json dated =
      ZarrStreamingSource(p, std::nullopt, std::string("2020-01-01"), DateTime(2020, 1, 5)).build_meta_info();
  // Given dates set the span instead of the frames: from 1 to 5 January are four days, so the
  // frames fall at 0/4, 1/4 and 2/4, and the last one does not reach 1.
  EXPECT_EQ(dated["t_norms"], Json::array({0.0, 0.25, 0.5}));
}

TEST(ZarrSource, GridOrientationsAndUnsupportedGrids) {
  TempDir dir;
  struct Case {
    std::vector<double> lats, lons;
    Json transform, bounds;
  };
  // In the second case the pixel width is negative: the corner is 10.625 + 0.125 = 10.75 and three
  // columns lead down to 10.0. The rows climb from 50.125 - 0.125 = 50.0 to 50.5. The bounds are
  // sorted, so left stays below right and bottom below top.
  const std::vector<Case> cases = {
      // One value per axis: 0.25 degree pixels.
      {{50.0},
       {10.0},
       Json::array({0.25, 0.0, 9.875, 0.0, -0.25, 50.125}),
       Json::array({9.875, 49.875, 10.125, 50.125})},
      // Ascending latitudes and descending longitudes: the transform follows
      // the stored order and the bounds still enclose the grid.
      {{50.125, 50.375},
       {10.625, 10.375, 10.125},
       Json::array({-0.25, 0.0, 10.75, 0.0, 0.25, 50.0}),
       Json::array({10.0, 50.0, 10.75, 50.5})},
  };
  int n = 0;
  for (const Case& c : cases) {
    ZarrStoreSpec s = tiny(1);
    // The sizes must follow the coordinate lists, since tiny() sets 2 by 3.
    s.height = std::int64_t(c.lats.size());
    s.width = std::int64_t(c.lons.size());
    s.latitudes = c.lats;
    s.longitudes = c.lons;
    const auto path = dir / ("g" + std::to_string(n++) + ".zarr");
    write_zarr_store(path, s);
    const Json meta = ZarrStreamingSource(path.string(), std::nullopt, {}, {}).build_meta_info();
    EXPECT_EQ(meta["transform"], c.transform);
    EXPECT_EQ(meta["bounds"], c.bounds);
    // The first and last frame coincide here, so the time span is zero; the single frame must get
    // 0 rather than the result of a division by zero.
    EXPECT_EQ(meta["t_norms"], Json::array({0.0}));
  }

  ZarrStoreSpec irregular = tiny(1);
  // The steps are 0.25 and 0.5, so no single pixel width describes the columns.
  irregular.longitudes = {10.0, 10.25, 10.75};
  write_zarr_store(dir / "irregular.zarr", irregular);
  const std::string msg = message_of<ValueError>(
      [&] { ZarrStreamingSource((dir / "irregular.zarr").string(), std::nullopt, {}, {}).build_meta_info(); });
  EXPECT_NE(msg.find("not evenly spaced"), std::string::npos) << msg;

  // A projected grid gets its own CRS and metre transform, never WGS 84.
  ZarrStoreSpec utm = tiny(1);
  utm.projected_epsg = 32632;
  utm.latitudes = {5500015.0, 5499985.0};
  utm.longitudes = {400015.0, 400045.0, 400075.0};
  write_zarr_store(dir / "utm.zarr", utm);
  const Json meta = ZarrStreamingSource((dir / "utm.zarr").string(), std::nullopt, {}, {}).build_meta_info();
  EXPECT_NE(meta["crs"].get<std::string>().find("UTM zone 32N"), std::string::npos) << meta["crs"];
  // The spacing is 30, so the corner lies 15 outside the first centre: 400015 - 15 = 400000 and
  // 5500015 + 15 = 5500030. Two rows down from there give the lower bound of 5499970, and three
  // columns across the right one of 400090.
  EXPECT_EQ(meta["transform"], Json::array({30.0, 0.0, 400000.0, 0.0, -30.0, 5500030.0}));
  EXPECT_EQ(meta["bounds"], Json::array({400000.0, 5499970.0, 400090.0, 5500030.0}));
}
