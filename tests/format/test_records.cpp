// Format constants, the geotransform and the dataset metadata record.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/format/affine.hpp"
#include "vesk/format/meta.hpp"
#include "vesk/format/spec.hpp"

using namespace vesk;

namespace {

// Runs `fn` and returns the message of the error of type E it throws.
template <typename E>
std::string error_of(const std::function<void()>& fn) {
  // Only E and types derived from it are caught. Any other exception leaves the helper and fails
  // the calling test, so a call checks the kind of error as well as its message.
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  // Reached only when `fn` returns normally. ADD_FAILURE records the failure without returning,
  // which a function with a return value needs; the fatal gtest macros compile only in void
  // functions.
  ADD_FAILURE() << "no error of the expected type";
  return {};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sets just the shape, axes and dtype, so whatever else the tests see written from this record is
// a default. Shape entries pair with axes by position: "y" is at index 1, hence a height of 256.
Meta minimal_meta() {
  Meta m;
  m.shape = {10, 256, 512, 6};
  m.axes = {"time", "y", "x", "band"};
  m.dtype = "float32";
  return m;
}

}  // namespace

// The constants are compared with literals and not with one another, so an edit to one of them
// fails here.
TEST(FormatConstants, Values) {
  EXPECT_EQ(FORMAT_NAME, "vesk");
  EXPECT_EQ(FORMAT_VERSION, "0.9");
  EXPECT_EQ(std::string(CHUNK_DIR) + "/", "chunks/");
  EXPECT_EQ(CHUNK_SUFFIX, ".veskc");
  EXPECT_EQ(std::string(ZIP_MAGIC.begin(), ZIP_MAGIC.end()), std::string("PK\x03\x04"));
  EXPECT_EQ(RESERVED_SIDECARS.size(), 4u);
}

TEST(Affine, FormsAndMapping) {
  // GDAL order is (c, a, b, f, d, e) while the constructor takes (a, b, c, d, e, f): the origin
  // 100 moves from first to third place and 800 from fourth to last.
  const std::vector<double> gdal = {100.0, 2.0, 0.0, 800.0, 0.0, -2.0};
  const Affine t = Affine::from_gdal(gdal);
  EXPECT_EQ(t, Affine(2, 0, 100, 0, -2, 800));
  EXPECT_EQ(t.to_gdal(), (std::array<double, 6>{100.0, 2.0, 0.0, 800.0, 0.0, -2.0}));
  EXPECT_EQ(t.to_list(), (std::vector<double>{2.0, 0.0, 100.0, 0.0, -2.0, 800.0}));
  EXPECT_EQ(json_dumps(t.to_object()), R"({"a": 2.0, "b": 0.0, "c": 100.0, "d": 0.0, "e": -2.0, "f": 800.0})");
  EXPECT_EQ(t.map_pixel_to_world(0, 0), std::make_pair(100.0, 800.0));
  // x = 2 * 10 + 0 * 5 + 100 = 120 and y = 0 * 10 - 2 * 5 + 800 = 790.
  EXPECT_EQ(t.map_pixel_to_world(10, 5), std::make_pair(120.0, 790.0));
  // Translating moves the origin to the world position of pixel (10, 5), which is (120, 790), and
  // keeps the scale terms.
  EXPECT_EQ(t.translate_pixel(10, 5), Affine(2, 0, 120, 0, -2, 790));
  EXPECT_EQ(t.translate_pixel(0, 0), t);
  EXPECT_EQ(Affine::from_object(t.to_object()), t);
  EXPECT_EQ(Affine::from_iterable(t.to_list()), t);
  // Equal transforms must have equal hashes, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<Affine>{}(t), std::hash<Affine>{}(Affine::from_gdal(gdal)));

  // Extra keys are ignored; numeric texts are read as numbers.
  Json obj = Json::parse(R"({"a": 1, "b": 0, "c": "100", "d": 0, "e": -1, "f": 5, "g": 7})");
  EXPECT_EQ(Affine::from_object(obj), Affine(1, 0, 100, 0, -1, 5));
  EXPECT_EQ(json_dumps(Affine::from_object(obj).to_object()).find("\"g\""), std::string::npos);

  // NaN passes through every form.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Affine n(nan, 0, 0, 0, 1, 0);
  // The check uses isnan because NaN differs from itself. The JSON writer and reader have to agree
  // on a NaN token, which standard JSON lacks.
  EXPECT_TRUE(std::isnan(Affine::from_object(json_loads(json_dumps(n.to_object()))).a()));
  EXPECT_TRUE(std::isnan(Affine::from_gdal(std::span<const double>(n.to_gdal())).a()));
  // All-zero scale terms map every pixel to (c, f).
  EXPECT_EQ(Affine(0, 0, 3, 0, 0, 4).map_pixel_to_world(17, 9), std::make_pair(3.0, 4.0));
}

// The inverse mapping is the one map of world positions back to the grid:
// rotation terms included, nothing for a singular transform.
TEST(Affine, WorldToPixelInvertsRotatedTransforms) {
  // The determinants a * e - b * d are -4, -103 and -12.125, so each transform can be inverted;
  // the last two have rotation terms.
  const std::vector<Affine> transforms = {Affine(2, 0, 100, 0, -2, 800), Affine(10.0, 2.0, 100.0, 1.5, -10.0, 200.0),
                                          Affine(-0.5, 3.0, -7.0, 4.0, 0.25, 12.0)};
  for (const Affine& t : transforms) {
    // The positions cover the origin, fractions of a pixel and a column left of the grid: the
    // mapping is neither rounded nor clipped to the grid.
    for (const auto& [col, row] : {std::pair{0.0, 0.0}, std::pair{3.5, 5.5}, std::pair{-2.25, 17.0}}) {
      const auto [x, y] = t.map_pixel_to_world(col, row);
      const auto back = t.map_world_to_pixel(x, y);
      ASSERT_TRUE(back.has_value());
      // The round trip goes through floating-point arithmetic, so it is compared with a tolerance.
      EXPECT_NEAR(back->first, col, 1e-9) << json_dumps(t.to_object());
      EXPECT_NEAR(back->second, row, 1e-9) << json_dumps(t.to_object());
    }
  }
  EXPECT_FALSE(Affine(0, 0, 3, 0, 0, 4).map_world_to_pixel(3, 4).has_value());
  // The determinant is 1 * 4 - 2 * 2 = 0 although no scale or rotation term is zero, so testing
  // single terms for zero would not find this case.
  EXPECT_FALSE(Affine(1, 2, 0, 2, 4, 0).map_world_to_pixel(0, 0).has_value());
}

TEST(Affine, CoercionAndErrors) {
  EXPECT_EQ(coerce_affine(Json::parse(R"(["1", "0", "5", "0", "-1", "7"])")), Affine(1, 0, 5, 0, -1, 7));
  EXPECT_EQ(error_of<ValueError>([] { coerce_affine(Json(nullptr)); }), "affine is None");
  // A list of the wrong length is refused here as a type that cannot be coerced, whereas
  // from_iterable reports the count as a ValueError.
  EXPECT_EQ(error_of<TypeError>([] { coerce_affine(Json::parse("[1,2,3,4,5,6,7,8,9]")); }),
            "cannot coerce list to Affine");
  EXPECT_THROW(coerce_affine(Json::parse(R"({"b": 1})")), KeyError);

  // Both "e" and "f" are missing and the message names "e", the first in key order.
  EXPECT_NE(error_of<KeyError>([] { Affine::from_object(Json::parse(R"({"a":1,"b":1,"c":1,"d":1})")); }).find("'e'"),
            std::string::npos);
  EXPECT_EQ(error_of<ValueError>([] { Affine::from_iterable(Json::parse("[1,2,3,4,5]")); }),
            "need more than 5 values to unpack");
  // The count in the message is the number of values found, and the noun turns singular for one.
  EXPECT_EQ(error_of<ValueError>([] { Affine::from_iterable(Json::parse("[1]")); }),
            "need more than 1 value to unpack");
  EXPECT_EQ(error_of<ValueError>([] { Affine::from_iterable(Json::parse("[1,2,3,4,5,6,7]")); }),
            "too many values to unpack (expected 6)");
  // The seventh value is converted before the count is judged.
  EXPECT_NE(error_of<ValueError>([] {
              Affine::from_iterable(Json::parse(R"([1,2,3,4,5,6,"x"])"));
            }).find("could not convert"),
            std::string::npos);
  // A key that is present but null is a TypeError; an absent key is a KeyError.
  EXPECT_THROW(Affine::from_object(Json::parse(R"({"a":null,"b":1,"c":1,"d":1,"e":1,"f":1})")), TypeError);
}

TEST(BandTimeSensor, DictionaryForms) {
  // Scale and offset are written even at their defaults, while unset optional fields leave no key.
  EXPECT_EQ(json_dumps(BandInfo{.name = "red"}.to_dict()),
            R"({"name": "red", "scale_factor": 1.0, "add_offset": 0.0})");
  // An empty description is still a set one, so presence decides whether the key is written, not
  // content.
  EXPECT_EQ(json_dumps(BandInfo{.name = "red", .description = ""}.to_dict()),
            R"({"name": "red", "scale_factor": 1.0, "add_offset": 0.0, "description": ""})");
  EXPECT_EQ(BandInfo::from_dict(Json::parse(R"({"name": "n", "scale_factor": "0.0001"})")).scale_factor, 0.0001);
  EXPECT_THROW(BandInfo::from_dict(Json::parse(R"({"unit": "m"})")), KeyError);
  // Null does not fall back to the default offset of 0.0.
  EXPECT_THROW(BandInfo::from_dict(Json::parse(R"({"name": "n", "add_offset": null})")), TypeError);
  EXPECT_THROW(BandInfo::from_dict(Json::parse(R"({"name": "n", "scale_factor": "abc"})")), ValueError);
  EXPECT_THROW(BandInfo::from_dict(Json::parse("[]")), TypeError);

  EXPECT_EQ(json_dumps(TimeInfo{}.to_dict()), R"({"calendar": "gregorian"})");
  EXPECT_EQ(TimeInfo::from_dict(Json::object()), TimeInfo{});
  // Sensor ids belong to frames one to one, so two ids for three time values are refused.
  EXPECT_EQ(error_of<ValueError>(
                [] { TimeInfo::from_dict(Json::parse(R"({"values": ["a", "b", "c"], "sensor_id": [1, 2]})")); }),
            "time.sensor_id length 2 != time.values length 3");
  // Without time values there is no length to compare with, so the ids stand alone; 1.0 and "2"
  // are both read as integers.
  const TimeInfo ids = TimeInfo::from_dict(Json::parse(R"({"sensor_id": [1.0, "2"]})"));
  EXPECT_EQ(ids.sensor_id, (std::vector<std::int64_t>{1, 2}));
  // An empty list of values means zero frames, while an unset list gives no answer and throws.
  EXPECT_EQ(TimeInfo{.values = std::vector<std::string>{}}.n_frames(), 0);
  EXPECT_EQ(error_of<ValueError>([] { TimeInfo{}.n_frames(); }), "TimeInfo.values not set; cannot infer frame count");

  // The empty object lacks every key, and the missing bands are what gets reported.
  EXPECT_EQ(error_of<ValueError>([] { SensorInfo::from_dict(Json::object()); }), "sensors[].bands is required");
  // An empty band list satisfies the requirement, since only its absence is an error. The text id
  // becomes a number and the unknown key is dropped on writing.
  const SensorInfo s = SensorInfo::from_dict(Json::parse(R"({"id": "3", "name": "L8", "bands": [], "extra": 1})"));
  EXPECT_EQ(s.id, 3);
  EXPECT_TRUE(s.bands.empty());
  EXPECT_EQ(json_dumps(s.to_dict()), R"({"id": 3, "name": "L8", "bands": []})");
  const SensorInfo t{.id = 1, .name = "S2", .bands = {"red", "nir"}};
  EXPECT_TRUE(t.observes("red"));
  // Band names are matched with case.
  EXPECT_FALSE(t.observes("Red"));
}

TEST(Meta, MinimalDictionaryAndDerivedValues) {
  const Meta m = minimal_meta();
  // The anchor and the log flag are written at their defaults. Unset optional fields such as the
  // CRS and transform leave no key.
  EXPECT_EQ(json_dumps(m.to_dict()),
            R"({"format": "vesk", "version": "0.9", "shape": [10, 256, 512, 6], "axes": ["time", "y", "x", "band"], )"
            R"("dtype": "float32", "bands": [], "pixel_anchor": "upper_left", "use_log": false})");
  EXPECT_EQ(m.n_frames(), 10);
  EXPECT_EQ(m.height(), 256);
  EXPECT_EQ(m.width(), 512);
  EXPECT_EQ(m.n_bands(), 6);

  // A missing time or band axis counts as one frame or one band.
  Meta flat = m;
  flat.axes = {"y", "x"};
  flat.shape = {256, 512};
  EXPECT_EQ(flat.n_frames(), 1);
  EXPECT_EQ(flat.n_bands(), 1);
  // The shape is shorter than the axes: "y" at index 1 still has an entry, "x" at index 2 has
  // none, hence the IndexError.
  Meta short_shape = m;
  short_shape.shape = {10, 256};
  EXPECT_EQ(short_shape.height(), 256);
  EXPECT_THROW(short_shape.width(), IndexError);
  // Unlike time and band, "x" has no fallback size, so its absence from the axes is an error.
  Meta no_x = m;
  no_x.axes = {"time", "y", "band"};
  EXPECT_THROW(no_x.width(), ValueError);
}

// The exact bytes of "meta.json" with every field set.
TEST(Meta, GoldenJsonText) {
  // Starts from the minimal record and sets the optional parts, with one band using different
  // optional fields from the other, so the text shows where each key is placed.
  Meta m = minimal_meta();
  m.shape = {2, 3, 4, 2};
  m.bands = {BandInfo{.name = "rød", .unit = "1", .valid_range = std::vector<double>{0.0, 1.0}},
             BandInfo{.name = "nir", .scale_factor = 0.0001, .fill_value = -9999.0}};
  m.crs = "EPSG:32632";
  m.transform = Affine(10, 0, 500000, 0, -10, 4600000);
  m.missing_fill = std::numeric_limits<double>::quiet_NaN();
  m.use_log = true;
  m.time = TimeInfo{.values = std::vector<std::string>{"2020-01-01T00:00:00Z", "2020-01-11T00:00:00Z"},
                    .global_start = "2020-01-01T00:00:00Z",
                    .global_end = "2020-12-31T00:00:00Z",
                    .sensor_id = std::vector<std::int64_t>{0, 0}};
  m.sensors = std::vector<SensorInfo>{SensorInfo{.id = 0, .name = "S2", .bands = {"rød"}}};
  m.extras["producer"] = "test";

  const std::string expected = R"({
  "format": "vesk",
  "version": "0.9",
  "shape": [
    2,
    3,
    4,
    2
  ],
  "axes": [
    "time",
    "y",
    "x",
    "band"
  ],
  "dtype": "float32",
  "bands": [
    {
      "name": "rød",
      "scale_factor": 1.0,
      "add_offset": 0.0,
      "unit": "1",
      "valid_range": [
        0.0,
        1.0
      ]
    },
    {
      "name": "nir",
      "scale_factor": 0.0001,
      "add_offset": 0.0,
      "fill_value": -9999.0
    }
  ],
  "pixel_anchor": "upper_left",
  "use_log": true,
  "crs": "EPSG:32632",
  "transform": {
    "a": 10.0,
    "b": 0.0,
    "c": 500000.0,
    "d": 0.0,
    "e": -10.0,
    "f": 4600000.0
  },
  "missing_fill": NaN,
  "time": {
    "calendar": "gregorian",
    "values": [
      "2020-01-01T00:00:00Z",
      "2020-01-11T00:00:00Z"
    ],
    "global_start": "2020-01-01T00:00:00Z",
    "global_end": "2020-12-31T00:00:00Z",
    "sensor_id": [
      0,
      0
    ]
  },
  "sensors": [
    {
      "id": 0,
      "name": "S2",
      "bands": [
        "rød"
      ]
    }
  ],
  "producer": "test"
})";
  // Keep this ahead of the NaN replacement below, which changes `m` itself. The text holds a bare
  // NaN and the unescaped letters of "rød".
  EXPECT_EQ(text(m.to_json()), expected);
  // With no indent given the document is a single line; the default call breaks and indents it.
  EXPECT_EQ(text(m.to_json(std::nullopt)).find('\n'), std::string::npos);

  const Meta back = Meta::from_json(m.to_json());
  EXPECT_TRUE(std::isnan(*back.missing_fill));
  Meta cmp = back;
  // The value is replaced on both sides so that the comparison can cover all the other fields.
  cmp.missing_fill = m.missing_fill = 0.0;  // NaN never compares equal
  EXPECT_EQ(cmp, m);
  // The mask follows the order of the bands, "rød" then "nir"; sensor 0 lists only the first.
  EXPECT_EQ(*back.observed_band_mask(0), (std::vector<bool>{true, false}));
  // An unknown sensor gives no mask at all, which differs from a mask of all false.
  EXPECT_FALSE(back.observed_band_mask(7).has_value());
  EXPECT_EQ(back.sensor_by_id(0)->name, "S2");
}

TEST(Meta, ReadingRules) {
  // Unknown keys land in extras in input order and go back after the defined keys.
  const Meta m = Meta::from_json(
      R"({"zeta": 1, "format": "vesk", "version": "0.9.3", "shape": [1.9, "2"], "axes": ["y", "x"], "dtype": "u8",)"
      R"( "extras": {"k": 1}, "alpha": [], "use_log": "false", "sensors": [], "transform": null})");
  // An input key called "extras" is an unknown key like the others: it is stored under its own
  // name and not merged.
  EXPECT_EQ(json_dumps(m.extras), R"({"zeta": 1, "extras": {"k": 1}, "alpha": []})");
  // Sizes are converted to integers: 1.9 is cut to 1 and "2" is parsed.
  EXPECT_EQ(m.shape, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(m.version, "0.9.3");
  // The flag is read by truthiness, and the text "false" is not empty, so it counts as set.
  EXPECT_TRUE(m.use_log);
  // A present but empty list stays set and is written again, whereas a null transform reads as
  // unset.
  ASSERT_TRUE(m.sensors.has_value());
  EXPECT_TRUE(m.sensors->empty());
  EXPECT_FALSE(m.transform.has_value());
  const std::string line = text(m.to_json(std::nullopt));
  EXPECT_TRUE(line.ends_with(R"("sensors": [], "zeta": 1, "extras": {"k": 1}, "alpha": []})")) << line;

  // An extras entry never replaces a defined key, but fills an unset optional one.
  Meta e = minimal_meta();
  e.extras["format"] = "other";
  e.extras["crs"] = "EPSG:4326";
  // Once written, the CRS is an ordinary key, so reading puts it in its own field and leaves
  // nothing in the extras.
  const Meta again = Meta::from_dict(e.to_dict());
  EXPECT_EQ(again.format, "vesk");
  EXPECT_EQ(again.crs, "EPSG:4326");
  EXPECT_TRUE(again.extras.empty());

  // A CRS that is not text is carried through unchanged.
  const Meta projjson = Meta::from_json(
      R"({"format": "vesk", "version": "0.9", "shape": [1], "axes": ["y"], "dtype": "f", "crs": {"id": 4326}})");
  EXPECT_FALSE(projjson.crs.has_value());
  EXPECT_NE(text(projjson.to_json(std::nullopt)).find(R"("crs": {"id": 4326})"), std::string::npos);

  // A version stored as a number is turned into text before it is checked.
  EXPECT_EQ(Meta::from_json(R"({"format": "vesk", "version": 0.9, "shape": [], "axes": [], "dtype": "f"})").version,
            "0.9");
  EXPECT_EQ(Meta::from_json(R"({"format": "vesk", "version": "0.95", "shape": [], "axes": [], "dtype": "f"})").version,
            "0.95");
}

TEST(Meta, RejectedDocuments) {
  struct Case {
    std::string json;
    std::string message;  // empty: only the error kind is checked
  };
  // The order of checks shows in the messages: format first, then version, both ahead of the
  // required keys. The "1.0" document has no shape, yet its version is what gets reported. The
  // entries without a message cover a byte order mark, trailing text, invalid UTF-8 and a size
  // that is not a number.
  const std::vector<Case> value_errors = {
      {R"({"version": "0.9", "shape": [], "axes": [], "dtype": "f"})", "not a vesk meta (format=None)"},
      {R"({"format": "zarr", "version": "0.9"})", "not a vesk meta (format='zarr')"},
      {R"({"format": "vesk", "version": "1.0"})", "unsupported meta version: '1.0' (this reader handles 0.9.x)"},
      {R"({"format": "vesk"})", "unsupported meta version: '' (this reader handles 0.9.x)"},
      {R"({"format": "vesk", "version": "0.8", "shape": []})",
       "unsupported meta version: '0.8' (this reader handles 0.9.x)"},
      {"\xEF\xBB\xBF{}", ""},
      {R"({"format": "vesk", "version": "0.9"} trailing)", ""},
      {"{\"format\": \"vesk\", \"version\": \"0.9\", \"dtype\": \"\xff\"}", ""},
      {R"({"format": "vesk", "version": "0.9", "shape": ["x"], "axes": [], "dtype": "f"})", ""},
  };
  for (const auto& c : value_errors) {
    // For an entry without a message this call is the whole check, since error_of records a
    // failure when no ValueError arrives.
    const std::string msg = error_of<ValueError>([&] { Meta::from_json(c.json); });
    if (!c.message.empty()) {
      EXPECT_EQ(msg, c.message) << c.json;
    }
  }
  EXPECT_THROW(Meta::from_json("[1, 2]"), TypeError);
  // A null time is not read as unset, unlike a null transform, and it is reported ahead of the
  // missing axes and dtype.
  EXPECT_THROW(Meta::from_json(R"({"format": "vesk", "version": "0.9", "time": null, "shape": []})"), TypeError);
  // Required keys are looked for after everything else, "shape" first.
  EXPECT_NE(error_of<KeyError>([] {
              Meta::from_json(R"({"format": "vesk", "version": "0.9", "dtype": "f"})");
            }).find("'shape'"),
            std::string::npos);
  // The dtype is missing too, but the malformed transform is found first.
  EXPECT_THROW(Meta::from_json(R"({"format": "vesk", "version": "0.9", "shape": [], "axes": [], "transform": [1]})"),
               TypeError);
}
