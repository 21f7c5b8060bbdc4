// One-call compression: the configuration record and its file form, the
// pieces compress hands to the tiled encoder, estimate_config's description
// of an input and the dry run. Training runs in tests/cli (as processes) and
// here for an NPY series folder and for files that declare their scale.

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>

#include "encoder/compressor_test_util.hpp"
#include "sources/hls_granules.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "support/tool_geotiffs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/interop.hpp"
#include "vesk/sources/npy_convert.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/input_checks.hpp"
#include "vesk/utils/config_template.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::error_text;
using test::printed;
using ::testing::HasSubstr;

// ---- pieces ----------------------------------------------------------------------

TEST(AutoEncodePieces, BlockSizeNormalisation) {
  using P = std::optional<std::array<std::int64_t, 2>>;
  // A single number, bare or in a list, serves both axes. Fractions inside a list are cut toward
  // zero (2.9 gives 2, -1.5 gives -1), and the negative result shows that no range is enforced at
  // this point.
  const std::vector<std::pair<Json, P>> ok = {{nullptr, std::nullopt},
                                              {3, P({3, 3})},
                                              {Json::array({3}), P({3, 3})},
                                              {Json::array({2, 4}), P({2, 4})},
                                              {Json::array({2.9, 4}), P({2, 4})},
                                              {Json::array({-1.5}), P({-1, -1})}};
  for (const auto& [in, want] : ok) EXPECT_EQ(normalize_block_size(in), want) << in;
  for (const Json& bad : {Json::array(), Json::array({1, 2, 3})}) {
    EXPECT_EQ(error_text<ValueError>([&] { normalize_block_size(bad); }),
              "block_size must be an int or a 1-2 element sequence");
  }
  // A bare fraction is refused although the same kind of number inside a list is cut. These are
  // errors of type, while a wrong length above is an error of value.
  for (const Json& bad : {Json(2.5), Json("3"), Json::array({"a"})}) {
    EXPECT_THROW(normalize_block_size(bad), TypeError) << bad;
  }
}

// Follows the scale through its forms (a pair, one number, none, a list too short) and then the
// cases where the layout comes from the configuration or is not needed. The long mode name and the
// short "kelvra" both lead to the built-in layout.
TEST(AutoEncodePieces, CompoundLayoutResolution) {
  VESKConfig c;
  c.dataset_mode = "KELVRA_LAI_FPAR";
  c.tile_name = "n042e117";
  c.data_scale = std::vector<double>{0.1, 0.004};
  const Json want = json_loads(
      R"({"variables": [{"name": "LAI", "subdir": "LAI/n042e117", "scale": 0.1},)"
      R"( {"name": "FPAR", "subdir": "FPAR/n042e117", "scale": 0.004}], "bands_per_file": 73, "step_days": 5})");
  EXPECT_EQ(json_dumps(*resolve_compound_layout(c)), json_dumps(want));

  // A plain number applies to both variables, and with no scale at all each gets 1.0.
  c.data_scale = 0.1;
  auto got = *resolve_compound_layout(c);
  EXPECT_EQ(got["variables"][0]["scale"], 0.1);
  EXPECT_EQ(got["variables"][1]["scale"], 0.1);
  c.data_scale.reset();
  got = *resolve_compound_layout(c);
  EXPECT_EQ(got["variables"][1]["scale"].get<double>(), 1.0);

  // A list is taken literally: one entry is not spread over both variables as the plain number
  // was.
  c.data_scale = std::vector<double>{0.1};
  EXPECT_EQ(error_text<ValueError>([&] { resolve_compound_layout(c); }),
            "Kelvra data_scale requires [LAI scale, FPAR scale]");
  // The tile name is part of each subdir, so without it no layout can be built and the error names
  // both ways out.
  c.dataset_mode = "kelvra";
  c.tile_name = "";
  EXPECT_EQ(error_text<ValueError>([&] { resolve_compound_layout(c); }),
            "dataset_mode='kelvra' requires data.tile_name or data.layout");

  // A configured layout wins whatever the mode; other modes need none.
  c.layout = Json::object({{"variables", Json::array()}});
  EXPECT_EQ(resolve_compound_layout(c), c.layout);
  VESKConfig plain;
  plain.dataset_mode = "standard";
  EXPECT_EQ(resolve_compound_layout(plain), std::nullopt);
}

// Sends a value for each key through the path a user's file takes, from_dict and then
// tiled_params_override, and compares what comes out. A key dropped or crossed with another on
// either step shows up under its own name.
TEST(AutoEncodePieces, EveryTiledKeyReachesTheOverrides) {
  const auto& keys = TILED_PARAM_KEYS();
  // Pins the number of keys and a few positions. Adding or moving a key fails here first, as a
  // reminder to extend the value rules below and the total of 45 at the end.
  ASSERT_EQ(keys.size(), 43u);
  EXPECT_EQ(keys.front(), "xy_hash_size");
  EXPECT_EQ(keys[15], "quantization_bit");
  EXPECT_EQ(keys[22], "train_mode");
  EXPECT_EQ(keys[32], "temporal_mode");
  EXPECT_EQ(keys.back(), "t1d_features_per_level");

  // A distinct value for every key, written where a file holds it.
  Json d = Json::object({{"train", Json::object()}, {"output", Json::object()}});
  Json want = Json::object();
  int i = 0;
  for (const std::string& k : keys) {
    // Counts from 1, so the numeric values differ from key to key and a swap of two keys is
    // noticed.
    ++i;
    Json v;
    if (k == "train_mode") {
      v = "tcnn_cuda";
    } else if (k == "train_loss_type") {
      v = "L1";  // a loss type of the CUDA trainer only
    } else if (k == "train_dtype") {
      v = "float32";
    } else if (k == "temporal_mode") {
      v = "latent";
    } else if (k.ends_with("_hash_size")) {
      v = 10 + i % 20;  // a log2 table size the runtime holds
    } else if (k == "early_stop_ema_alpha" || k == "imp_warmup_frac") {
      // Must come before the general rule for names with "alpha" or "frac" further down, which
      // would give these two values above 1. Here they stay between 0 and 0.5.
      v = 1.0 / (1 + i);  // fractions
    } else if (k == "enable_deformation" || k == "disable_temporal" || k == "use_log" || k == "force_zero_training" ||
               k == "early_stop" || k == "importance_sampling") {
      // Alternates with the key's position, so false is sent through as well as true.
      v = (i % 2) == 0;
    } else if (k.find("scale") != std::string::npos || k == "lr" || k.starts_with("imp_alpha") ||
               k.find("frac") != std::string::npos || k.find("delta") != std::string::npos ||
               k.find("alpha") != std::string::npos) {
      // The half makes a value visibly wrong if it is ever cut to a whole number on the way.
      v = 0.5 + i;
    } else {
      v = i;
    }
    want[k] = v;
    if (k == "quantization_bit") {
      // Two keys live elsewhere in a file than their names suggest: quantization_bit belongs to
      // the output section, and train_mode is spelled "mode" under train.
      d["output"][k] = v;
    } else {
      d["train"][k == "train_mode" ? "mode" : k] = v;
    }
  }
  std::string text;
  VESKConfig c;
  text = printed([&] { c = VESKConfig::from_dict(d); });
  EXPECT_EQ(text, "");  // every key is known
  const Json o = tiled_params_override(c);
  for (const std::string& k : keys) EXPECT_EQ(json_dumps(o[k]), json_dumps(want[k])) << k;
  // The 43 keys plus lr_hash and batch_size, which the override fills in although the dictionary
  // gave neither.
  EXPECT_EQ(o.size(), 45u);
  EXPECT_EQ(o["lr_hash"], 0.005);
  EXPECT_EQ(o["batch_size"], 524288);
}

// Only values that are not set are left out. A false is a choice and has to reach the encoder, so
// a filter on truth instead of presence would break this test.
TEST(AutoEncodePieces, OverridesLeaveOutNoneOnlyAndFillRates) {
  VESKConfig c;
  c.early_stop = false;
  c.use_log = false;
  Json o = tiled_params_override(c);
  EXPECT_FALSE(o.contains("epochs"));
  EXPECT_FALSE(o.contains("code_hash_size"));
  EXPECT_EQ(o["early_stop"], false);
  EXPECT_EQ(o["use_log"], false);
  EXPECT_EQ(o["quantization_bit"], 8);  // always set on the record

  struct Case {
    std::optional<std::string> mode;
    std::optional<double> lr_hash;
    double want;
  };
  // With lr at 0.01 and no lr_hash, native_wgpu takes over lr, while tcnn_cuda and an unset mode
  // get 0.005. A given lr_hash of 0.02 wins in the native_cpu and tcnn_cuda cases.
  for (const Case& k :
       {Case{"native_wgpu", std::nullopt, 0.01}, Case{"tcnn_cuda", std::nullopt, 0.005},
        Case{std::nullopt, std::nullopt, 0.005}, Case{"native_cpu", 0.02, 0.02}, Case{"tcnn_cuda", 0.02, 0.02}}) {
    // The record is shared by all cases, so every field a case depends on is assigned again, also
    // when it is empty.
    c.train_mode = k.mode;
    c.lr = 0.01;
    c.lr_hash = k.lr_hash;
    EXPECT_EQ(tiled_params_override(c)["lr_hash"].get<double>(), k.want) << k.mode.value_or("none");
  }
  c.batch_size = 65536;
  EXPECT_EQ(tiled_params_override(c)["batch_size"], 65536);
}

// Checks the same configuration twice, with tiling off and then on, to show which options depend
// on that switch.
TEST(AutoEncodePieces, TiledCallFollowsTheConfiguration) {
  VESKConfig c;
  c.input_folder = "/in";
  c.output_model = "out.vesk";
  c.xy_tile_size = 2000;
  c.t_tile_size = 100;
  c.tile_overlap = 32;
  c.t_tile_overlap = 4;
  c.block_size = {2, 2};
  c.dataset_mode = "standard";
  c.layout = Json::object({{"k", 1}});
  c.data_scale = 0.5;
  c.input_valid_range = std::array<double, 2>{0.0, 1.0};
  c.global_start_date = DateTime(2024, 1, 1);
  c.only_tiles = std::vector<std::array<std::int64_t, 2>>{{0, 1}};
  c.prefetch_chunks = false;

  TiledCall call = tiled_call(c);
  EXPECT_EQ(call.input_path, "/in");
  EXPECT_EQ(call.output_path, "out.vesk");
  // tiled_enabled is still off, so the tile sizes of 2000 and 100 become -1 and the overlap in
  // time becomes 0. The spatial overlap of 32 is passed on all the same.
  EXPECT_EQ(call.options.xy_tile_size, -1);
  EXPECT_EQ(call.options.t_tile_size, -1);
  EXPECT_EQ(call.options.overlap, 32);
  EXPECT_EQ(call.options.t_overlap, 0);
  EXPECT_EQ(call.options.block_size, (std::array<std::int64_t, 2>{2, 2}));
  EXPECT_EQ(call.options.layout, c.layout);
  // A plain number arrives as a list of one.
  EXPECT_EQ(call.options.data_scale, std::vector<double>{0.5});
  EXPECT_EQ(call.options.valid_range, c.input_valid_range);
  EXPECT_EQ(call.options.global_start_date, DateTime(2024, 1, 1));
  EXPECT_EQ(call.options.global_end_date, std::nullopt);
  EXPECT_EQ(call.options.only_tiles, c.only_tiles);
  EXPECT_FALSE(call.options.prefetch_chunks);
  EXPECT_EQ(call.options.dataset_mode, "standard");

  // Nothing but the switch changes, and now the configured sizes and the overlap in time come
  // through.
  c.tiled_enabled = true;
  call = tiled_call(c);
  EXPECT_EQ(call.options.xy_tile_size, 2000);
  EXPECT_EQ(call.options.t_tile_size, 100);
  EXPECT_EQ(call.options.overlap, 32);
  EXPECT_EQ(call.options.t_overlap, 4);

  // An empty input is refused, and the message uses the key a user would write in the file.
  c.input_folder.clear();
  EXPECT_THAT(error_text<ValueError>([&] { tiled_call(c); }), HasSubstr("paths.input_path"));
}

// ---- the configuration record ----------------------------------------------------

TEST(VESKConfigRecord, TemplateFileLoadsWithItsOwnSpellings) {
  // Ties the template generator to the parser: what one writes, the other must read without a word
  // about unknown keys. Renaming a key on one side only fails here.
  test::TempDir dir;
  printed([&] { generate_config_template("landsat", dir / "t.yaml"); });
  VESKConfig c;
  const std::string text = printed([&] { c = VESKConfig::from_yaml(dir / "t.yaml"); });
  EXPECT_EQ(text, "");
  EXPECT_EQ(c.input_folder, "./data/tiffs");
  EXPECT_EQ(c.output_model, "./output/model.vesk");
  EXPECT_EQ(c.n_bands, 7);
  EXPECT_EQ(c.global_start_date, DateTime(2024, 1, 1));
  EXPECT_EQ(c.global_end_date, DateTime(2024, 12, 31));
  // data_scale holds either a number or a list; std::get throws if the template's value was read
  // as the other kind.
  EXPECT_EQ(std::get<double>(*c.data_scale), 0.1);
  EXPECT_EQ(c.input_valid_range, (std::array<double, 2>{0.0, 10.0}));
  EXPECT_EQ(c.epochs, 20);
  EXPECT_EQ(c.lr, 0.01);
  EXPECT_EQ(c.train_dtype, "float16");
  EXPECT_EQ(c.xy_hash_size, 23);
  EXPECT_EQ(c.xy_per_level_scale, 1.41);
  EXPECT_EQ(c.ref_t_for_deformation, -1.0);
  EXPECT_EQ(c.quantization_bit, 16);
  EXPECT_EQ(std::get<double>(c.residual_threshold), 0.5);
  EXPECT_EQ(c.train_mode, std::nullopt);
}

// Mixes misspelled keys, an older section name and two spellings of one setting, to fix which
// value wins and what is reported.
TEST(VESKConfigRecord, UnknownKeysAreNamedInOneLineAndKept) {
  const Json d =
      json_loads(R"({"paths": {"input_folder": "a", "input_path": "b"}, "train": {"epochz": 5, "epochs": 3},)"
                 R"( "training": {"epochs": 9, "lr": 0.1}, "colour": "blue", "tiled": {"enable": true}})");
  VESKConfig c;
  const std::string text = printed([&] { c = VESKConfig::from_dict(d); });
  EXPECT_EQ(text, "Configuration keys not known (ignored): train.epochz, tiled.enable, colour\n");
  // Both spellings are present, and input_path beats input_folder.
  EXPECT_EQ(c.input_folder, "b");  // the newer spelling wins
  // "training" only fills gaps: epochs stays at the 3 from train, while lr, which train lacks, is
  // taken as 0.1. The section is not reported as unknown.
  EXPECT_EQ(c.epochs, 3);
  EXPECT_EQ(c.lr, 0.1);
  // The key given was "enable", not "enabled", so tiling stays off and the notice is the user's
  // only hint.
  EXPECT_FALSE(c.tiled_enabled);
  const Json back = c.to_dict();
  // Unknown keys survive in to_dict, so loading and saving a file does not lose them.
  EXPECT_EQ(back["train"]["epochz"], 5);
  EXPECT_EQ(back["colour"], "blue");
}

// Each case pairs a faulty configuration with a part of the message it must cause. The last two
// fail one level higher, where a section or the whole document is not a dictionary.
TEST(VESKConfigRecord, ValuesOfTheWrongKindNameTheirKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"train": {"epochs": "many"}})", "configuration train.epochs: expected a whole number, got \"many\""},
      {R"({"train": {"epochs": 2.5}})", "train.epochs: expected a whole number"},
      {R"({"tiled": {"enabled": "yes"}})", "tiled.enabled: expected true or false"},
      {R"({"data": {"global_start_date": "2024-13-01"}})", "data.global_start_date: "},
      {R"({"data": {"global_end_date": 20240101}})", "data.global_end_date: expected a date text"},
      {R"({"data": {"input_valid_range": [1]}})", "data.input_valid_range: expected [low, high]"},
      {R"({"data": {"layout": [1]}})", "data.layout: expected a dictionary"},
      {R"({"output": {"residual_threshold": []}})", "output.residual_threshold: expected a number or a list"},
      {R"({"tiled": {"only_tiles": [[0]]}})", "tiled.only_tiles: expected a list of [row, column]"},
      {R"({"train": [1, 2]})", "configuration train: expected a dictionary of settings"},
      {R"([1])", "configuration must be a dictionary of sections"},
  };
  for (const auto& c : cases) {
    const auto& text = c.first;
    const auto& want = c.second;
    EXPECT_THAT(error_text<ValueError>([&] { VESKConfig::from_dict(json_loads(text)); }), HasSubstr(want)) << text;
  }
}

// The values are picked to trip a YAML writer: a colon, a space in a path, a word that reads as a
// truth value, a very small number and a fraction without a finite decimal form.
TEST(VESKConfigRecord, YamlFileRoundTripsAndBadFilesNameThemselves) {
  test::TempDir dir;
  VESKConfig c;
  c.project_name = "p: with colon";
  c.input_folder = "/data/in put";
  c.output_model = "rel/out.vesk";
  c.tile_name = "yes";  // text that a YAML reader could take for a truth value
  c.layout = json_loads(R"({"variables": [{"name": "LAI", "scale": 0.1}], "bands_per_file": 73})");
  c.data_scale = std::vector<double>{1e-7, 0.1};
  c.global_start_date = DateTime(2024, 3, 1, 10, 0, 0);
  c.global_end_date = DateTime(2024, 3, 9);
  c.lr = 1.0;
  c.xy_per_level_scale = 1.0 / 3.0;
  c.train_mode = "native_cpu";
  c.early_stop = false;
  c.block_size = {2, 3};
  c.residual_threshold = std::vector<double>{0.01, 0.02};
  c.only_tiles = std::vector<std::array<std::int64_t, 2>>{{0, 1}, {2, 3}};
  c.tiled_enabled = true;
  // A key the record has no field for must travel through the file as well.
  c.extras["train"]["future_key"] = "kept";
  // The folder "sub" was not made beforehand, so saving has to create it.
  c.save_yaml(dir / "sub" / "c.yaml");
  VESKConfig back;
  // future_key causes the notice about unknown keys on loading; printed() keeps it out of the
  // test's output.
  printed([&] { back = VESKConfig::from_yaml(dir / "sub" / "c.yaml"); });
  EXPECT_EQ(json_dumps(back.to_dict()), json_dumps(c.to_dict()));
  EXPECT_EQ(back.global_start_date, c.global_start_date);
  // Exact equality on 1/3 requires the file to hold enough digits to give back the same double.
  EXPECT_EQ(back.xy_per_level_scale, c.xy_per_level_scale);
  EXPECT_EQ(back.tile_name, "yes");

  // A date with an offset is read as UTC, once.
  std::ofstream(dir / "z.yaml") << "data:\n  global_start_date: 2024-03-01T12:00:00+02:00\n";
  // 12:00 at +02:00 is 10:00 UTC. Applying the offset twice would give 08:00.
  EXPECT_EQ(VESKConfig::from_yaml(dir / "z.yaml").global_start_date, DateTime(2024, 3, 1, 10, 0, 0));

  EXPECT_THAT(error_text<FileNotFoundError>([&] { VESKConfig::from_yaml(dir / "none.yaml"); }),
              HasSubstr("none.yaml: configuration file not found"));
  // The bracket is never closed, so this fails in the YAML parser itself. The two files after it
  // are valid YAML and fail later, one for its top-level list and one for the kind of a value.
  std::ofstream(dir / "broken.yaml") << "train:\n  epochs: [1, 2\n";
  EXPECT_THAT(error_text<ValueError>([&] { VESKConfig::from_yaml(dir / "broken.yaml"); }),
              HasSubstr("broken.yaml: YAML error at line"));
  std::ofstream(dir / "list.yaml") << "- 1\n- 2\n";
  EXPECT_THAT(error_text<ValueError>([&] { VESKConfig::from_yaml(dir / "list.yaml"); }),
              HasSubstr("list.yaml: not an encoder configuration"));
  std::ofstream(dir / "kind.yaml") << "train:\n  epochs: lots\n";
  // The file name stands in front of the same key message that from_dict gives.
  EXPECT_THAT(error_text<ValueError>([&] { VESKConfig::from_yaml(dir / "kind.yaml"); }),
              HasSubstr("kind.yaml: configuration train.epochs"));
}

// ---- estimate_config and the dry run ------------------------------------------------

// Stored value of band b at (row r, column c) of the frame t of write_series.
double series_value(int b, int r, int c, int t) { return 1000 + 100 * b + 10 * r + c + 7 * t; }

// Writes one file per frame, dated the 15th of successive months from February: frame 0 is
// 20240215 and frame 2 is 20240415. The month is t + 2, so at most 11 dates stay within the year.
void write_series(const fs::path& folder, int dates = 3,
                  const test::GeoTiffSpec& spec = {
                      .width = 12, .height = 10, .bands = 2, .type = test::PixelType::Int16}) {
  for (int t = 0; t < dates; ++t) {
    test::write_geotiff(folder / fmt::format("scene_D2024{:02d}15_sr.tif", t + 2), spec,
                        [&](int b, int r, int c) { return series_value(b, r, c, t); });
  }
}

// Runs estimate_config with its output captured, so the plan does not clutter the test log. Pass
// `text` to look at the plan.
VESKConfig estimate(const fs::path& in, const std::optional<fs::path>& out = std::nullopt,
                    const EstimateConfigOptions& o = {}, std::string* text = nullptr) {
  VESKConfig c;
  const std::string t = printed([&] { c = estimate_config(in, out, o); });
  if (text) *text = t;
  return c;
}

TEST(EstimateConfig, DefaultOutputNamesAndPaths) {
  test::TempDir dir;
  // Defaults are built from resolved paths, so the expected ones must be resolved too, in case the
  // temporary folder is itself reached through a link.
  const fs::path root = fs::weakly_canonical(dir.path());
  write_series(root / "tiles");
  const test::GeoTiffSpec one{.width = 6, .height = 5};
  test::write_geotiff(root / "files" / "scene.tif", one, [](int, int, int) { return 1.0; });
  test::write_geotiff(root / "files" / "a.b.tif", one, [](int, int, int) { return 1.0; });
  fs::create_directory_symlink(root / "tiles", root / "link");

  std::string text;
  VESKConfig c = estimate(root / "tiles", std::nullopt, {}, &text);
  // For a folder the default output goes inside it under the folder's own name; for a file it goes
  // beside the file.
  EXPECT_EQ(c.output_model, (root / "tiles" / "tiles.vesk").string());
  EXPECT_EQ(c.input_folder, (root / "tiles").string());
  EXPECT_THAT(text, HasSubstr("--- Auto-estimated params"));
  EXPECT_EQ(estimate(root / "files" / "scene.tif").output_model, (root / "files" / "scene.vesk").string());
  // Only the last extension is replaced, so the dot within the name survives.
  EXPECT_EQ(estimate(root / "files" / "a.b.tif").output_model, (root / "files" / "a.b.vesk").string());
  // A link is followed first; a given output is kept as given.
  c = estimate(root / "link", fs::path("rel/x.vesk"));
  EXPECT_EQ(c.input_folder, (root / "tiles").string());
  EXPECT_EQ(c.output_model, "rel/x.vesk");
  // The working directory belongs to the whole process. It is put back below so that later tests
  // with relative paths are not affected.
  const fs::path cwd = fs::current_path();
  fs::current_path(root / "files");
  EXPECT_EQ(estimate("scene.tif").input_folder, (root / "files" / "scene.tif").string());
  fs::current_path(cwd);
}

TEST(EstimateConfig, ModesLayoutsAndStructuralChoices) {
  test::TempDir dir;
  write_series(dir / "tiles");
  // The planner's mode stays when none is given; a given one is kept as spelled.
  EXPECT_EQ(estimate(dir / "tiles", std::nullopt, {.dataset_mode = ""}).dataset_mode, "standard");
  // The capital letter is kept: the mode is accepted without rewriting what the user typed.
  EXPECT_EQ(estimate(dir / "tiles", std::nullopt, {.dataset_mode = "Standard"}).dataset_mode, "Standard");
  const Json layout = Json::object({{"note", "kept"}});
  VESKConfig c = estimate(dir / "tiles", std::nullopt, {.layout = layout});
  EXPECT_EQ(c.layout, layout);

  std::string out;
  // Passes a second argument to collect the output, so the test can show that the refusal comes
  // before any part of the plan is printed.
  EXPECT_EQ(
      error_text<ValueError>([&] { estimate_config(dir / "tiles", std::nullopt, {.dataset_mode = "kelvra"}); }, &out),
      "dataset_mode='kelvra' requires a 'layout' dict");
  EXPECT_EQ(out, "");

  // A size of 0 in both directions turns tiling off. The single block size is spread over both
  // axes, as normalize_block_size does.
  c = estimate(dir / "tiles", std::nullopt, {.xy_tile_size = 0, .t_tile_size = 0, .block_size = 3});
  EXPECT_EQ(c.block_size, (std::array<std::int64_t, 2>{3, 3}));
  EXPECT_FALSE(c.tiled_enabled);
  c = estimate(dir / "tiles", std::nullopt, {.block_size = Json::array({2, 1})});
  EXPECT_EQ(c.block_size, (std::array<std::int64_t, 2>{2, 1}));
  EXPECT_THROW(estimate(dir / "tiles", std::nullopt, {.block_size = Json::array({1, 2, 3})}), ValueError);

  // No memory, or less than none, is planned for with the least budget.
  for (const double gb : {0.0, -3.0}) {
    std::string text;
    estimate(dir / "tiles", std::nullopt, {.gpu_mem_gb = gb}, &text);
    // The budget is raised to 1.0 GB, but the free memory is shown as it was given, so the line
    // can read "free -3.0 GB".
    EXPECT_THAT(text, HasSubstr(fmt::format(" GB  (budget 1.0 GB, free {:.1f} GB)", gb))) << text;
  }
}


TEST(AutoEncode, DryRunPrintsThePlanAndWritesNothing) {
  test::TempDir dir;
  write_series(dir / "tiles");
  // Starts with a value, so the nullopt below must come from auto_encode and not from the
  // variable's default.
  std::optional<std::string> result = "unset";
  const std::string text = printed([&] { result = auto_encode(dir / "tiles", std::nullopt, {.dry_run = true}); });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_THAT(text, HasSubstr("--- Auto-estimated params"));
  EXPECT_TRUE(text.ends_with("\n\n(dry-run: not training)\n")) << text;
  std::size_t n = 0;
  // A GeoTIFF counts 1 and anything else 100, so 3 means the three inputs and nothing more. One
  // stray output would give 103.
  for (const auto& e : fs::directory_iterator(dir / "tiles")) n += e.path().extension() == ".tif" ? 1 : 100;
  EXPECT_EQ(n, 3u);
}

// Files a folder's listing skips for their names (AppleDouble files, and a
// raster named as one) are named once on each road: in the plan where one is
// shown, else by the run, as on a configuration file's road and where only
// warnings are shown.
TEST(AutoEncode, FilesSkippedForTheirNamesAreNamedOnceOnEachRoad) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  test::TempDir dir;
  const fs::path in = dir / "tiles";
  write_series(in);
  // The listing is copied into a vector first, because the loop adds files to the very folder it
  // walks through.
  for (const fs::directory_entry& e : std::vector<fs::directory_entry>(fs::directory_iterator(in), {})) {
    test::write_apple_double(e.path());
  }
  // A readable raster under an AppleDouble name: it shows that the name alone decides. Its date,
  // May, follows the three months already written.
  test::write_geotiff(in / "._scene_D20240515_sr.tif",
                      {.width = 12, .height = 10, .bands = 2, .type = test::PixelType::Int16},
                      [](int b, int r, int c) { return series_value(b, r, c, 3); });
  // Three AppleDouble files, one for each scene, and the raster above make four.
  const std::string note = apple_double_note(4);
  // Counts how often the note occurs in the output; the test asks for exactly one each time, so
  // both a missing note and a repeated one fail.
  const auto times = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find(note); at != std::string::npos; at = text.find(note, at + 1)) ++n;
    return n;
  };

  std::string text = printed([&] { auto_encode(in, dir / "dry.vesk", {.dry_run = true}); });
  EXPECT_THAT(text, HasSubstr("  Note:    " + note));
  EXPECT_EQ(times(text), 1u) << text;

  // Planned, then encoded, as auto_encode does: the plan names them.
  VESKConfig c = estimate(in, dir / "planned.vesk", {}, &text);
  test::train_briefly(c, 1);
  // Appended to the plan's text, so the single note is counted over planning and encoding
  // together.
  text += printed([&] { compress(c); });
  EXPECT_EQ(times(text), 1u) << text;

  c.output_model = (dir / "from_file.vesk").string();
  c.save_yaml(dir / "c.yaml");
  // Starts from a saved file, where no plan is printed, so the run itself has to name the files.
  text = printed([&] { compress(dir / "c.yaml"); });
  EXPECT_EQ(times(text), 1u) << text;

  {
    // Remembers the setting and puts it back when the block ends, also after an exception, so
    // later tests print as usual.
    struct Restore {
      bool only = library_output_warnings_only();
      ~Restore() { set_library_output_warnings_only(only); }
    } restore;
    set_library_output_warnings_only(true);
    text = printed([&] {
      // Calls estimate_config directly instead of the helper, so that one capture holds the output
      // of planning and encoding.
      c = estimate_config(in, dir / "quiet.vesk");
      test::train_briefly(c, 1);
      compress(c);
    });
  }
  EXPECT_EQ(times(text), 1u) << text;
  // Proves the quiet run really encoded, since its output alone would not tell.
  EXPECT_TRUE(fs::exists(dir / "quiet.vesk"));
}

// The plan's road of an HLS tile names a granule that lacks a band file, with
// its date, and plans the dates that are there; the dry run's checks say it
// as they open the tile.
TEST(EstimateConfig, AnHlsGranuleLackingABandFileIsNamed) {
  test::TempDir dir;
  // The message prints the tile's full path, so the expected text is built from the resolved one.
  const fs::path root = fs::weakly_canonical(dir.path()) / "T33UUP";
  test::make_granule(root, "S30", "T33UUP", "2024005T101559");
  test::make_granule(root, "S30", "T33UUP", "2024020T101559");
  const fs::path lacking = test::make_granule(root, "S30", "T33UUP", "2024010T101559");
  // Takes one band file from the middle date of three, which leaves a gap between two complete
  // granules.
  fs::remove(lacking / "HLS.S30.T33UUP.2024010T101559.v2.0.B8A.tif");
  const std::string line = "Skipping 1 HLS granule(s) under " + root.string() +
                           " that lack band files: HLS.S30.T33UUP.2024010T101559.v2.0 (2024-01-10) lacks B8A.\n";
  std::string text;
  const VESKConfig c = estimate(root, dir / "tile.vesk", {.dataset_mode = "hls"}, &text);
  EXPECT_THAT(text, HasSubstr(line));
  // The incomplete date is left out: three granules, two frames.
  EXPECT_THAT(text, HasSubstr("  Frames:  2  (time-series)"));
  const TiledCall call = tiled_call(c);
  // The check opens the input anew from the call's options, so it has to find and report the gap
  // by itself.
  text = printed([&] { check_encode_run(call.input_path, call.output_path, call.options); });
  EXPECT_THAT(text, HasSubstr(line));
}

// An NPY series folder is described through its source, recorded as such and
// encoded by compress.
TEST(AutoEncode, NpySeriesFolderIsConfiguredAndCompressed) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  test::TempDir dir;
  write_series(dir / "tiles", 4);
  printed([&] { convert_tif_folder_to_npy(dir / "tiles", dir / "npy"); });

  // An empty mode must be recognised as an NPY series from the folder alone and be recorded just
  // like the mode given outright.
  for (const char* mode : {"", "npy"}) {
    VESKConfig c = estimate(dir / "npy", dir / "out.vesk", {.dataset_mode = std::string(mode)});
    EXPECT_EQ(c.dataset_mode, "npy") << mode;
    EXPECT_EQ(c.n_bands, 2);
  }
  VESKConfig c = estimate(dir / "npy", dir / "out.vesk");
  test::train_briefly(c, 2);
  std::string written;
  printed([&] { written = compress(c); });
  // compress returns the resolved path of what it wrote.
  EXPECT_EQ(written, (fs::weakly_canonical(dir.path()) / "out.vesk").string());
  const Container box(written);
  // Frames, rows, columns and bands: four dates of write_series with its default 10 by 12 grid and
  // two bands.
  EXPECT_EQ(box.meta.shape, (std::vector<std::int64_t>{4, 10, 12, 2}));
  // The GeoTIFFs' names give days only; the container says so, as it does
  // for the GeoTIFF folder encoded directly.
  ASSERT_TRUE(box.meta.time);
  EXPECT_TRUE(box.meta.time->dates_only);
}

// A file given alone records the time record a folder holding it alone
// records: its name's day at 10:30, known by day only; a name with a time of
// day keeps that time, one without a date takes the placeholder day.
TEST(AutoEncode, AFileAloneRecordsTheTimeOfAFolderHoldingIt) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  const char* const names[] = {"single_D20240229_sr.tif", "single_D20240229T134500_sr.tif", "single_sr.tif"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // A new folder for each name, so that the folder run finds this one file and no other.
    test::TempDir dir;
    test::write_geotiff(dir / "alone" / name, {.width = 12, .height = 10, .bands = 2, .type = test::PixelType::Int16},
                        [&](int b, int r, int c) { return series_value(b, r, c, 0); });
    std::vector<TimeInfo> records;
    // The same raster is encoded as a file and then as a folder, so records[0] is the file's and
    // records[1] the folder's. The containers go outside "alone" and do not become part of the
    // input.
    for (const fs::path& in : {dir / "alone" / name, dir / "alone"}) {
      VESKConfig c = estimate(in, dir / (in == dir / "alone" ? "folder.vesk" : "file.vesk"));
      test::train_briefly(c, 1);
      std::string written;
      printed([&] { written = compress(c); });
      const Container box(written);
      ASSERT_TRUE(box.meta.time);
      records.push_back(*box.meta.time);
    }
    // Compares the whole record as text, so a difference in any part of it fails and is printed.
    EXPECT_EQ(json_dumps(records[0].to_dict()), json_dumps(records[1].to_dict()));
  }
}

// Int16 temperatures in hundredths of a degree, as the files declare: the
// plan, the run's summary, the reader and the NetCDF export all give degrees.
TEST(AutoEncode, TheScaleTheFilesDeclareGivesTheirOwnNumbers) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "1024"};
  test::TempDir dir;
  // Without a band count in the spec, the files take its default, which the check on the bands
  // below shows to be one.
  write_series(dir / "tas", 5,
               {.width = 32, .height = 32, .type = test::PixelType::Int16, .scale = 0.01, .unit = "degC"});
  std::string plan;
  VESKConfig c = estimate(dir / "tas", dir / "tas.vesk", {}, &plan);
  EXPECT_THAT(plan, HasSubstr("  Scale:   values x 0.01  (the files' band scale)"));
  ASSERT_TRUE(c.data_scale);
  // Nobody passed a scale: the planner took it from the files and recorded it as a plain number.
  EXPECT_EQ(std::get<double>(*c.data_scale), 0.01);
  test::train_briefly(c, 3);
  std::string written;
  const std::string text = printed([&] { written = compress(c); });
  EXPECT_THAT(text, HasSubstr("values and errors are the input's numbers x 0.01 (the bands' scale_factor)"));

  // The mean of frame 0 in degrees (about 19 here; hundredths would read 0.19).
  double want = 0.0;
  // Averages 1000 + 10 * row + column over 0 to 31: 1000 + 155 + 15.5 = 1170.5 stored, which is
  // 11.705 degrees. The divisor 1024 is 32 * 32.
  for (int r = 0; r < 32; ++r)
    for (int col = 0; col < 32; ++col) want += series_value(0, r, col, 0) * 0.01 / 1024.0;
  auto ds = vesk::open(written);
  ASSERT_EQ(ds->meta().bands.size(), 1u);
  EXPECT_EQ(ds->meta().bands[0].scale_factor, 0.01);
  EXPECT_EQ(ds->meta().bands[0].unit, "degC");
  const NDArray<float> frame = ds->read(0);
  double mean = 0.0;
  for (std::size_t i = 0; i < frame.size(); ++i) mean += frame[i] / 1024.0;
  // The margin allows for a network trained only briefly, yet a scale left out or applied twice
  // (about 1170 or 0.12) lies far outside it.
  EXPECT_NEAR(mean, want, 0.3);

  save_netcdf(*ds, dir / "tas.nc");
  GDALAllRegister();
  // Opened in multidimensional mode, which gives access to the variable as an array with its
  // attributes instead of as raster bands.
  std::unique_ptr<GDALDataset> nc(GDALDataset::FromHandle(
      GDALOpenEx((dir / "tas.nc").c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr)));
  ASSERT_TRUE(nc);
  const auto var = nc->GetRootGroup()->OpenMDArray(ds->band_names().at(0));
  ASSERT_TRUE(var);
  ASSERT_TRUE(var->GetAttribute("units"));
  EXPECT_STREQ(var->GetAttribute("units")->ReadAsString(), "degC");
  std::vector<double> values(5 * 32 * 32);
  const GUInt64 start[3] = {0, 0, 0};
  const std::size_t count[3] = {1, 32, 32};
  // Read returns the numbers as stored and applies no scale, so the export must hold degrees. Only
  // frame 0 is asked for, which fills the first 1024 entries of the larger buffer.
  ASSERT_TRUE(var->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), values.data()));
  double nc_mean = 0.0;
  for (std::size_t i = 0; i < 1024; ++i) nc_mean += values[i] / 1024.0;
  EXPECT_NEAR(nc_mean, want, 0.3);
}

}  // namespace
}  // namespace vesk
