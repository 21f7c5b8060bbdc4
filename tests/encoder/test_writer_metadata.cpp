// Chunk metadata, dataset metadata and the one-chunk container around a blob.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "compressor_test_util.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/format/container.hpp"

namespace vesk {
namespace {

using test::quiet_compressor;

// The smallest quantization record the tests need: build_chunk_meta throws KeyError for an empty
// object, as checked at the end of the rules test below.
const Json kQuant = Json::object({{"mode", "float16"}});

TEST(WriterChunkMeta, RecordFromCompressorState) {
  VESKCompressor c = quiet_compressor();
  c.config = Json::object({{"type", "VESKNetwork"}, {"block_size", Json::array({1, 1})}});
  // The two timestamps end on 2024-02-01 while the global end date set below is 2024-12-31.
  // Keeping them apart shows which source each field of the time range comes from.
  c.meta_info = Json::object({{"timestamps", Json::array({"2024-01-01 10:30:00", "2024-02-01"})},
                              {"n_bands", 2},
                              {"data_range", Json::array({Json::array({0.0, 1.0}), Json::array({2, 3})})},
                              {"norm_mode", 3},
                              {"local_planar_params", Json::object({{"a", 1}})},
                              {"local_xyz_params", nullptr}});
  c.global_start_date = DateTime(2024, 1, 1, 10, 30);
  c.global_end_date = DateTime(2024, 12, 31);

  const ChunkMeta std_meta = c.build_chunk_meta(kQuant, false, std::nullopt);
  EXPECT_EQ(std_meta.model_config, c.config);
  EXPECT_EQ(std_meta.quantization_info.mode, "float16");
  // Whole numbers in the JSON are widened, so the pair [2, 3] is stored as doubles like the first
  // one.
  EXPECT_EQ(std_meta.train_data_range, (std::vector<std::vector<double>>{{0.0, 1.0}, {2.0, 3.0}}));
  ASSERT_TRUE(std_meta.train_time_range);
  // Start and end come from the compressor's global dates, and only the frame count comes from the
  // timestamps. A date without a time is written as midnight UTC.
  EXPECT_EQ(std_meta.train_time_range->start, "2024-01-01T10:30:00Z");
  EXPECT_EQ(std_meta.train_time_range->end, "2024-12-31T00:00:00Z");
  EXPECT_EQ(std_meta.train_time_range->n_frames, 2);
  EXPECT_FALSE(std_meta.has_residuals);
  EXPECT_FALSE(std_meta.residual_info);
  // The extras carry over norm_mode and the planar parameters. The local_xyz_params entry is null
  // in the metadata and is left out, not stored as null.
  EXPECT_EQ(std_meta.extras, Json::object({{"norm_mode", 3}, {"local_planar_params", Json::object({{"a", 1}})}}));

  const Json info = Json::object({{"dtype", "int8"}, {"outlier_count", 4}, {"threshold", Json::array({0.1, 0.2})}});
  // The second argument sets has_residuals and the third supplies the details. The first record
  // above was built with false and no details, so its residual_info is empty.
  const ChunkMeta rect = c.build_chunk_meta(kQuant, true, info);
  EXPECT_TRUE(rect.has_residuals);
  ASSERT_TRUE(rect.residual_info);
  EXPECT_EQ(rect.residual_info->outlier_count, 4);
  EXPECT_EQ(rect.residual_info->dtype, "int8");

  // A later change of the configuration does not reach a built record.
  c.config["type"] = "other";
  EXPECT_EQ(std_meta.model_config["type"], "VESKNetwork");
}

TEST(WriterChunkMeta, DataRangeTimeRangeAndNormModeRules) {
  struct Case {
    const char* meta;
    bool both_dates;
    std::vector<std::vector<double>> range;
    bool has_time;
    std::int64_t frames;
    Json norm_mode;
  };
  // A flat pair such as [5, 250] is repeated for each band, but a nested list is kept as it is,
  // even [[0, 1]] with four bands. Without a range each band gets [0, 1], and without a band count
  // there is one pair. The default norm_mode of 3 applies only if the key is missing, so a stored
  // 0 survives.
  const std::vector<Case> cases = {
      {R"({"n_bands": 3})", false, {{0, 1}, {0, 1}, {0, 1}}, false, 0, 3},
      {R"({"n_bands": 4, "data_range": [5, 250]})", true, {{5, 250}, {5, 250}, {5, 250}, {5, 250}}, true, 0, 3},
      {R"({"n_bands": 4, "data_range": [[0.0, 1.0]], "norm_mode": 0})", true, {{0, 1}}, true, 0, 0},
      {R"({"data_range": [[1, 2], [3, 4]], "timestamps": ["2024-01-01"]})", true, {{1, 2}, {3, 4}}, true, 1, 3},
      {R"({})", false, {{0, 1}}, false, 0, 3},
  };
  for (const Case& k : cases) {
    VESKCompressor c = quiet_compressor();
    c.meta_info = json_loads(k.meta);
    c.global_start_date = DateTime(2024, 1, 1);
    // The start date is set in each case, so this line alone decides whether a time range exists:
    // one date is not enough. With both dates and no timestamps the range is still written, with
    // zero frames.
    if (k.both_dates) c.global_end_date = DateTime(2025, 1, 1);
    const ChunkMeta m = c.build_chunk_meta(kQuant, false, std::nullopt);
    EXPECT_EQ(m.train_data_range, k.range) << k.meta;
    EXPECT_EQ(m.train_time_range.has_value(), k.has_time) << k.meta;
    // The count can only be read when there is a range; its presence was compared just above.
    if (m.train_time_range) {
      EXPECT_EQ(m.train_time_range->n_frames, k.frames) << k.meta;
    }
    EXPECT_EQ(m.extras["norm_mode"], k.norm_mode) << k.meta;
  }
  VESKCompressor c = quiet_compressor();
  EXPECT_THROW(c.build_chunk_meta(Json::object(), false, std::nullopt), KeyError);
  c.meta_info = Json::object({{"n_bands", "three"}});
  // No data range is given here, so the default has to be built from the band count, and text in
  // its place is refused.
  EXPECT_THROW(c.build_chunk_meta(kQuant, false, std::nullopt), ValueError);
}

TEST(WriterOuterMeta, FolderLoaderKeysGiveACompleteRecord) {
  VESKCompressor c = quiet_compressor();
  c.meta_info = Json::object({{"timestamps", Json::array({"2024-01-01 10:30:00", "2024-01-02"})},
                              {"crs", ""},
                              {"transform", Json::array({30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0})},
                              {"height", 5},
                              {"width", 6},
                              {"n_bands", 3}});
  // The argument is the shape of the cube in the order time, y, x, band, the same order as the
  // axis names checked below.
  const Meta m = c.build_outer_meta({2, 5, 6, 3});
  EXPECT_EQ(m.shape, (std::vector<std::int64_t>{2, 5, 6, 3}));
  EXPECT_EQ(m.axes, (std::vector<std::string>{"time", "y", "x", "band"}));
  EXPECT_EQ(m.dtype, "float32");  // nobody recorded a source type: the cube as handed over
  ASSERT_EQ(m.bands.size(), 3u);
  // Default band names count from 1, so index 2 is called "B3". Scale 1.0 and offset 0.0 leave the
  // values unchanged.
  EXPECT_EQ(m.bands[2].name, "B3");
  EXPECT_EQ(m.bands[2].scale_factor, 1.0);
  EXPECT_EQ(m.bands[2].add_offset, 0.0);
  EXPECT_FALSE(m.bands[2].valid_range);
  // An empty crs string counts as no coordinate system, not as one with an empty name.
  EXPECT_FALSE(m.crs);
  ASSERT_TRUE(m.transform);
  EXPECT_EQ(*m.transform, Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0));
  EXPECT_EQ(m.pixel_anchor, "upper_left");
  EXPECT_FALSE(m.missing_fill);
  EXPECT_FALSE(m.use_log);
  ASSERT_TRUE(m.time);
  EXPECT_EQ(*m.time->values, (std::vector<std::string>{"2024-01-01T10:30:00Z", "2024-01-02T00:00:00Z"}));
  EXPECT_EQ(m.time->calendar, "gregorian");
  // No global start date was set on this compressor, so the time record holds just the frame dates
  // and the default calendar.
  EXPECT_FALSE(m.time->global_start);
  EXPECT_FALSE(m.time->sensor_id);
  EXPECT_FALSE(m.sensors);
  // What "meta.json" holds: no "crs" member for a grid without one.
  EXPECT_FALSE(m.to_dict().contains("crs"));
}

TEST(WriterOuterMeta, BandTransformTimeAndSensorRules) {
  struct Case {
    const char* meta;
    std::int64_t bands;
    std::function<void(const Meta&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"band_names": [], "scale_factor": 0.1})", 2,
       [](const Meta& m) {
         // An empty name list is treated like a missing one, so the default names apply. A single
         // scale_factor number holds for all bands.
         EXPECT_EQ(m.bands[1].name, "B2");
         EXPECT_EQ(m.bands[1].scale_factor, 0.1);
       }},
      {R"({"band_names": ["r", "g", "b"], "scale_factor": [0.1], "add_offset": [5, 6, 7]})", 2,
       [](const Meta& m) {
         // Lists are read by band position. The third name and offset have no band and are
         // ignored, while the second band, which has no scale in the list, gets the default 1.0.
         // Names are stricter: the IndexError checks after the table show that a list that is too
         // short is refused.
         ASSERT_EQ(m.bands.size(), 2u);
         EXPECT_EQ(m.bands[1].name, "g");
         EXPECT_EQ(m.bands[0].scale_factor, 0.1);
         EXPECT_EQ(m.bands[1].scale_factor, 1.0);
         EXPECT_EQ(m.bands[1].add_offset, 6.0);
       }},
      {R"({"valid_range": [0.0, 1.0]})", 3,
       [](const Meta& m) {
         // A flat pair applies to each band, while a nested list, as in the next case, gives each
         // band its own pair.
         EXPECT_EQ(m.bands[2].valid_range, (std::vector<double>{0.0, 1.0}));
       }},
      {R"({"valid_range": [[0, 1], [2, 3]]})", 2,
       [](const Meta& m) {
         EXPECT_EQ(m.bands[1].valid_range, (std::vector<double>{2.0, 3.0}));
       }},
      // The training range (log units with use_log) is not the source's valid range.
      {R"({"data_range": [[0, 1], [2, 3]], "use_log": true})", 2,
       [](const Meta& m) { EXPECT_FALSE(m.bands[1].valid_range); }},
      {R"({"bands": [{"name": "red", "unit": "1"}], "band_names": ["x"], "data_range": [[0, 1]]})", 1,
       [](const Meta& m) {
         ASSERT_EQ(m.bands.size(), 1u);
         // Full band records win over band_names, so "red" is kept and "x" is not used.
         EXPECT_EQ(m.bands[0].name, "red");
         EXPECT_EQ(m.bands[0].unit, "1");
         EXPECT_FALSE(m.bands[0].valid_range);
       }},
      {R"({"transform": []})", 1, [](const Meta& m) { EXPECT_FALSE(m.transform); }},
      {R"({"transform": {"a": 1, "b": 0, "c": 2, "d": 0, "e": -1, "f": 3}})", 1,
       [](const Meta& m) { EXPECT_EQ(m.transform, Affine(1, 0, 2, 0, -1, 3)); }},
      {R"({"sensor_id": [1, 2], "calendar": "noleap", "sensors": []})", 1,
       [](const Meta& m) {
         // No frame dates: the global dates still describe the chunk's time.
         ASSERT_TRUE(m.time);
         // Sensor ids belong to frames, so without frame dates they are dropped. An empty sensor
         // list likewise counts as none.
         EXPECT_FALSE(m.time->values);
         EXPECT_FALSE(m.time->sensor_id);
         EXPECT_EQ(m.time->calendar, "noleap");
         EXPECT_EQ(m.time->global_start, "2023-06-01T00:00:00Z");
         EXPECT_FALSE(m.sensors);
       }},
      {R"({"timestamps": ["2024-01-01", "2024-01-02"], "sensor_id": [1.0, 2.0], "calendar": "noleap",
           "sensors": [{"id": 1, "name": "S2A", "bands": ["red"]}], "dtype": "uint16", "src_dtype": "int8",
           "use_log": 1, "missing_fill": -9999, "pixel_anchor": "center", "crs": "EPSG:4326"})",
       1,
       [](const Meta& m) {
         ASSERT_TRUE(m.time);
         // Ids written as 1.0 and 2.0 are stored as integers.
         EXPECT_EQ(m.time->sensor_id, (std::vector<std::int64_t>{1, 2}));
         EXPECT_EQ(m.time->calendar, "noleap");
         EXPECT_EQ(m.time->global_start, "2023-06-01T00:00:00Z");
         ASSERT_TRUE(m.sensors);
         EXPECT_EQ((*m.sensors)[0].name, "S2A");
         // Both type keys are present with different values, and "dtype" takes precedence over
         // "src_dtype".
         EXPECT_EQ(m.dtype, "uint16");
         EXPECT_TRUE(m.use_log);
         EXPECT_EQ(m.missing_fill, -9999.0);
         EXPECT_EQ(m.pixel_anchor, "center");
         EXPECT_EQ(m.crs, "EPSG:4326");
       }},
      {R"({"src_dtype": "uint16"})", 0,
       [](const Meta& m) {
         // A cube with zero bands gives an empty band list and no error, and with "dtype" missing
         // the type comes from "src_dtype".
         EXPECT_TRUE(m.bands.empty());
         EXPECT_EQ(m.dtype, "uint16");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.meta);
    VESKCompressor c = quiet_compressor();
    c.meta_info = json_loads(k.meta);
    // The start date is set for all cases, which is why a case without timestamps can still expect
    // a time record.
    c.global_start_date = DateTime(2023, 6, 1);
    k.check(c.build_outer_meta({5, 4, 4, k.bands}));
  }

  VESKCompressor c = quiet_compressor();
  c.meta_info = json_loads(R"({"band_names": ["a"]})");
  // One name for two bands: taking the second by position fails, where a short scale_factor list
  // would have used its default.
  EXPECT_THROW(c.build_outer_meta({1, 1, 1, 2}), IndexError);
  c.meta_info = json_loads(R"({"valid_range": [[0, 1]]})");
  EXPECT_THROW(c.build_outer_meta({1, 1, 1, 2}), IndexError);
  // A geotransform that cannot be read fails the save instead of leaving the
  // container without one.
  for (const char* bad : {R"({"transform": [1, 2, 3, 4, 5]})", R"({"transform": "not a transform"})",
                          R"({"transform": {"a": 1, "b": 0}})"}) {
    c.meta_info = json_loads(bad);
    // The three inputs have five numbers, plain text and an object with members missing. The check
    // looks only for the name of the key, so the rest of the message may differ between them.
    const std::string message = test::error_text<ValueError>([&] { c.build_outer_meta({1, 1, 1, 1}); });
    EXPECT_NE(message.find("meta_info 'transform'"), std::string::npos) << message;
  }
  c.meta_info = json_loads(R"({"sensors": [{"id": 1, "name": "x"}]})");
  // The sensor record accepted in the table above also lists its bands; this one does not and is
  // refused.
  EXPECT_THROW(c.build_outer_meta({1, 1, 1, 1}), ValueError);
}

// "dtype" is stored as the name of the element type the caller's spelling
// names; a spelling that names none, and band records that are neither one
// per band nor none, are refused: every open would refuse the container (a
// reader takes a band's record by its position).
TEST(WriterOuterMeta, TypeSpellingsAndBandRecordCounts) {
  // Only the name of the type is stored, so "<i2" and ">i2" both become "int16" and the byte order
  // is dropped. Note that "f" is float32 but "float" is float64, and that an empty string stays
  // empty instead of turning into the default.
  const std::vector<std::pair<std::string, std::string>> named = {
      {"int16", "int16"},     {"<i2", "int16"},  {">i2", "int16"},  {"i2", "int16"},     {"h", "int16"},
      {"|u1", "uint8"},       {"<u1", "uint8"},  {"B", "uint8"},    {"<f4", "float32"},  {"f", "float32"},
      {"float", "float64"},   {"<f8", "float64"}, {"double", "float64"}, {"int", "int64"}, {"<i8", "int64"},
      {"<f2", "float16"},     {"half", "float16"}, {"|b1", "bool"},  {"?", "bool"},       {"<u8", "uint64"},
      {"", ""}};
  VESKCompressor c = quiet_compressor();
  for (const char* key : {"dtype", "src_dtype"}) {
    for (const auto& [spelling, name] : named) {
      SCOPED_TRACE(std::string(key) + " " + spelling);
      // The whole metadata object is replaced each time, so just one of the two keys is present
      // and "src_dtype" is tested without "dtype" overriding it.
      c.meta_info = Json::object({{key, spelling}});
      EXPECT_EQ(c.build_outer_meta({1, 1, 1, 1}).dtype, name);
    }
  }
  // None, or one whose width depends on the platform.
  for (const Json& bad : {Json("float24"), Json("l"), Json("<c8"), Json("Int16"), Json("<"), Json(16)}) {
    SCOPED_TRACE(json_dumps(bad));
    c.meta_info = Json::object({{"dtype", bad}});
    const std::string message = test::error_text<ValueError>([&] { c.build_outer_meta({1, 1, 1, 1}); });
    // Finding the text at position 0 makes this a test of how the message starts, leaving the rest
    // of the list of types open. The value is printed as JSON, so "Int16" appears in quotes and
    // the number 16 without them.
    EXPECT_EQ(message.rfind("meta_info 'dtype' " + json_dumps(bad) + " names no element type (bool, int8, ", 0), 0u)
        << message;
  }
  // Two records would match the cube, so the loop takes one too few and one too many. The count of
  // 1 also checks the singular "record" in the message.
  for (const std::size_t n : {1, 3}) {
    Json records = Json::array();
    for (std::size_t b = 0; b < n; ++b) records.push_back(Json::object({{"name", "b" + std::to_string(b)}}));
    c.meta_info = Json::object({{"bands", records}});
    EXPECT_EQ(test::error_text<ValueError>([&] { c.build_outer_meta({1, 1, 1, 2}); }),
              "meta_info 'bands' holds " + std::to_string(n) + (n == 1 ? " record" : " records") +
                  " for the 2 bands of the cube; it needs one record for each band, or none");
  }
  c.meta_info = Json::object({{"bands", Json::array()}});
  // An empty "bands" list is taken literally and gives no band records. That differs from a
  // missing key, where default records such as "B3" are made up.
  EXPECT_TRUE(c.build_outer_meta({1, 1, 1, 2}).bands.empty());
}

TEST(WriterOuterMeta, StoredTypeIsTheSourceTypeTheLoaderSaw) {
  test::TempDir dir;
  for (int day = 1; day <= 2; ++day) {
    // Two files give two frames, and width and height differ so that swapped axes would show. The
    // largest pixel value is 100 * 2 + 3 = 203, well inside the uint16 range.
    test::write_geotiff(dir / ("scene_D2024010" + std::to_string(day) + "_x.tif"),
                        {.width = 4, .height = 3, .type = test::PixelType::UInt16},
                        [](int, int r, int c) { return 100.0 * r + c; });
  }
  VESKCompressor c = quiet_compressor();
  test::printed([&] { c.load_dataset_folder(dir.path()); });
  // Loading has to come first: it records the source type in meta_info, and build_outer_meta then
  // reads it from there. Without that entry the stored type would be "float32", as in the folder
  // loader test above.
  EXPECT_EQ(c.meta_info["src_dtype"], "uint16");
  EXPECT_EQ(c.build_outer_meta({2, 3, 4, 1}).dtype, "uint16");
}

TEST(WriterContainer, OneChunkManifestCoversTheCube) {
  test::TempDir dir;
  Meta meta;
  meta.shape = {24, 256, 512, 3};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "float32";
  const ChunkMeta cm{.model_config = Json::object({{"type", "VESKNetwork"}})};
  const std::vector<std::uint8_t> w = {1, 2, 3};
  // The three weight bytes are arbitrary. The container is only expected to return the chunk
  // unchanged, so the weights need not describe a real network.
  const auto blob = write_chunk_bytes(cm, w, {});
  const auto path = dir / "out.vesk";
  // An ofstream does not create missing directories, so the folder has to exist before the old
  // file is written into it.
  std::filesystem::create_directories(dir.path());
  { std::ofstream(path) << "old"; }  // an existing file is replaced
  VESKCompressor::write_v09_container(path, meta, blob);

  Container box(path);
  EXPECT_EQ(box.meta, meta);
  ASSERT_EQ(box.manifest.chunks.size(), 1u);
  const ChunkEntry& e = box.manifest.chunks[0];
  EXPECT_EQ(e.file, "chunks/t0000_y0000_x0000.veskc");
  // A chunk id has three parts, for time, y and x. The band axis is not split, so the three bands
  // appear neither in the id nor in the file name.
  EXPECT_EQ(e.id, (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(e.size_bytes, static_cast<std::int64_t>(blob.size()));
  // Bounds start at zero and end at the axis length: with a single chunk, 24 frames give {0, 24}.
  EXPECT_EQ(e.bound("time"), (AxisBounds{0, 24}));
  EXPECT_EQ(e.bound("y"), (AxisBounds{0, 256}));
  EXPECT_EQ(e.bound("x"), (AxisBounds{0, 512}));
  // For an axis, size is the extent of a chunk and n the number of chunks, so one chunk over 512
  // columns has size 512 and n 1.
  EXPECT_EQ(box.manifest.axis("x")->size, 512);
  EXPECT_EQ(box.manifest.axis("time")->n, 1);
  EXPECT_EQ(box.read_chunk(e.file), blob);
  // The finished container is the only entry left in the folder, so the writer must not leave
  // temporary files beside it.
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"out.vesk"}));

  // Without a time axis the grid has one frame.
  meta.shape = {8, 9};
  meta.axes = {"y", "x"};
  // This write replaces the first container at the same path. The shape has only y and x, yet the
  // chunk still needs a time bound, which becomes {0, 1}.
  VESKCompressor::write_v09_container(path, meta, blob);
  EXPECT_EQ(Container(path).manifest.chunks[0].bound("time"), (AxisBounds{0, 1}));
}

}  // namespace
}  // namespace vesk
