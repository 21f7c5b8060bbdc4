// Settings of a tiled run that cannot mean what they say stop the run before
// anything is read or trained, naming the setting.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/tiled/encoder.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/tiled/input_checks.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::error_text;
using ::testing::HasSubstr;

using Tiles = std::vector<std::array<std::int64_t, 2>>;

// A cube whose every value is `value`, and a count of the values read from
// it. The run takes the source and lets it go before it returns: the counter
// outlives it.
struct CountedCube {
  std::unique_ptr<test::FakeCube> src;
  std::shared_ptr<std::atomic<int>> values_read;
};

CountedCube counted_cube(float value = 0.25f) {
  CountedCube c{std::make_unique<test::FakeCube>(2, 32, 48, 1), std::make_shared<std::atomic<int>>(0)};
  c.src->value = [n = c.values_read, value](std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
    ++*n;
    return value;
  };
  return c;
}

TEST(EncodeTiledSettings, OutOfGridTilesAndReversedEndDateAreRefused) {
  struct Case {
    const char* name;
    EncodeTiledOptions options;
    std::string message;
  };
  // 2 frames of 32 x 48 in 16-pixel tiles: 2 rows x 3 columns.
  const Case cases[] = {
      {"row past the grid",
       {.xy_tile_size = 16, .only_tiles = Tiles{{0, 0}, {2, 0}}},
       "only_tiles entry [2, 0] is outside the chunk grid of 2 rows x 3 columns"},
      {"column past the grid",
       {.xy_tile_size = 16, .only_tiles = Tiles{{1, 3}}},
       "only_tiles entry [1, 3] is outside the chunk grid of 2 rows x 3 columns"},
      {"negative index", {.xy_tile_size = 16, .only_tiles = Tiles{{-1, 0}}}, "only_tiles entry [-1, 0] is outside"},
      {"end before the given start",
       {.xy_tile_size = 16, .global_start_date = DateTime(2023, 6, 1), .global_end_date = DateTime(2023, 5, 20)},
       "global_end_date 2023-05-20T00:00:00 is before the start of the run, 2023-06-01T00:00:00 (global_start_date)"},
      {"end before the first frame",
       {.xy_tile_size = 16, .global_end_date = DateTime(2023, 4, 1)},
       "global_end_date 2023-04-01T00:00:00 is before the start of the run, 2023-05-01T00:00:00 (the first frame's "
       "date)"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    auto src = std::make_unique<test::FakeCube>(2, 32, 48, 1);
    src->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
    EXPECT_THAT(error_text<ValueError>(
                    [&] { tiled::encode_tiled_source(std::move(src), "/data/cube", dir / "x.vesk", c.options); }),
                HasSubstr(c.message))
        << c.name;
    EXPECT_FALSE(fs::exists(dir / "x.vesk.parts")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "x.vesk")) << c.name;
  }
}

// A flag given as text would count as true ("false" and "no" included), and
// a network the native trainers cannot train would stop the run only after
// the first chunk was read: both are refused at the entry, naming key and
// value, before a frame is read.
TEST(EncodeTiledSettings, FlagsAsTextAndNetworksTheTrainersCannotRunAreRefused) {
  struct Case {
    const char* name;
    Json override_json;
    std::string message;
  };
  const Case cases[] = {
      {"deformation off as text", Json{{"enable_deformation", "false"}},
       "params_override \"enable_deformation\": expected true or false, got \"false\""},
      {"deformation off as no", Json{{"enable_deformation", "no"}},
       "params_override \"enable_deformation\": expected true or false, got \"no\""},
      {"log off as text", Json{{"use_log", "False"}},
       "params_override \"use_log\": expected true or false, got \"False\""},
      {"early stop as a list", Json{{"early_stop", Json::array({true})}},
       "params_override \"early_stop\": expected true or false, got [true]"},
      {"deformation on", Json{{"enable_deformation", true}},
       "params_override {\"enable_deformation\": true}: Native V1 cannot interpret deformation network"},
      {"deformation on as a number", Json{{"enable_deformation", 1}},
       "params_override {\"enable_deformation\": 1}: Native V1 cannot interpret deformation network"},
      {"latent temporal grid", Json{{"temporal_mode", "latent"}},
       "params_override {\"temporal_mode\": \"latent\"}: Native V1 cannot interpret temporal_mode='latent'"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    CountedCube cube = counted_cube();
    cube.src->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
    const EncodeTiledOptions options{.xy_tile_size = 16, .params_override = c.override_json};
    EXPECT_THAT(error_text<ValueError>(
                    [&] { tiled::encode_tiled_source(std::move(cube.src), "/data/cube", dir / "x.vesk", options); }),
                HasSubstr(c.message))
        << c.name;
    EXPECT_EQ(cube.values_read->load(), 0) << c.name;
    EXPECT_FALSE(fs::exists(dir / "x.vesk.parts")) << c.name;
  }
  // Flags as flags, and numbers by their truth value, still run.
  EXPECT_NO_THROW(check_run_settings({.params_override = Json{{"enable_deformation", false}, {"use_log", 0}}}));
}

// Options and overrides outside the domain of their setting would train a
// model that means nothing (a learning rate of -1) or stop only once the
// working folder was made (an epoch count of -5, a table of 2^64 slots, a
// train mode no trainer has): each is refused at the entry, naming the option
// or override key, the value and what is allowed, before a frame is read.
TEST(EncodeTiledSettings, OptionsAndOverridesOutsideTheirDomainAreRefusedBeforeAFrameIsRead) {
  struct Case {
    const char* name;
    EncodeTiledOptions options;
    std::string message;
  };
  const Case cases[] = {
      {"negative epochs", {.params_override = Json{{"epochs", -5}}},
       "params_override \"epochs\": -5 is not allowed; it must be a whole number from 1 to 2147483647"},
      {"epochs past 32 bits", {.params_override = Json{{"epochs", 2147483648LL}}},
       "params_override \"epochs\": 2147483648 is not allowed; it must be a whole number from 1 to 2147483647"},
      // Numbers are held to their domains as the trainings read them.
      {"epochs as a text of less than one", {.params_override = Json{{"epochs", "0.5"}}},
       "params_override \"epochs\": \"0.5\" (read as 0) is not allowed; it must be a whole number from 1 to "
       "2147483647"},
      {"a learning rate of -1 as text", {.params_override = Json{{"lr", "-1"}}},
       "params_override \"lr\": \"-1\" (read as -1.0) is not allowed; it must be a number above 0"},
      {"a table size that is no number", {.params_override = Json{{"xy_hash_size", "lots"}}},
       "params_override \"xy_hash_size\": \"lots\" is not allowed; it must be a whole number from 0 to 30"},
      {"a spatial scale as an infinite text", {.params_override = Json{{"spatial_scale", "inf"}}},
       "params_override \"spatial_scale\": \"inf\" is not allowed; it must be a number above 0"},
      {"levels past the runtime's resolution",
       {.params_override = Json{{"t_base_resolution", "1024"}, {"t_n_levels", 2}, {"t_per_level_scale", 2e6}}},
       "params_override \"t_per_level_scale\": 2000000.0 is not allowed; with t_base_resolution 1024 and "
       "t_n_levels 2 it must keep the resolution of every level"},
      {"negative learning rate", {.params_override = Json{{"lr", -1.0}}},
       "params_override \"lr\": -1.0 is not allowed; it must be a number above 0"},
      {"table past the runtime", {.params_override = Json{{"xy_hash_size", 64}}},
       "params_override \"xy_hash_size\": 64 is not allowed; it must be a whole number from 0 to 30"},
      {"no such train mode", {.params_override = Json{{"train_mode", "warp_drive"}}},
       "params_override \"train_mode\": \"warp_drive\" is not allowed; it must be one of \"native_cpu\""},
      {"loss the native trainers lack", {.params_override = Json{{"train_loss_type", "L1"}}},
       "params_override \"train_loss_type\": \"L1\" is not allowed; native training currently supports "
       "loss_type='MSE' or 'MSE_RRMSE' (in any letter case; the other loss types are tcnn_cuda's)"},
      {"loss name not as the CUDA trainer spells it",
       {.params_override = Json{{"train_mode", "tcnn_cuda"}, {"train_loss_type", "l1"}}},
       "params_override \"train_loss_type\": \"l1\" is not allowed; it must be one of \"MSE\""},
      {"no decoder", {.params_override = Json{{"decoder_hidden", 0}}},
       "params_override \"decoder_hidden\": 0 is not allowed; it must be a whole number from 1 to 4096"},
      {"a scale of 0", {.data_scale = std::vector<double>{0.0}},
       "data_scale: [0.0] is not allowed; it must be a number (or a list of them, one per band) above 0"},
      {"a negative band scale", {.data_scale = std::vector<double>{1.0, -1.0}}, "data_scale: [1.0, -1.0] is not allowed"},
      {"a budget of 300 digits", {.gpu_mem_gb = 1e308},
       "gpu_mem_gb: 1e+308 is not allowed; it must be a number of GB of at most 10000"},
      // At most 10000, and so is -inf: the bound alone does not tell it out.
      {"an infinitely small budget", {.gpu_mem_gb = -std::numeric_limits<double>::infinity()},
       "gpu_mem_gb: -Infinity is not allowed; it must be a finite number of GB of at most 10000"},
      {"a budget that is no number", {.gpu_mem_gb = std::numeric_limits<double>::quiet_NaN()},
       "gpu_mem_gb: NaN is not allowed; it must be a finite number of GB of at most 10000"},
      // Epoch counts of the early stop past any run are taken however large
      // (never), those below 0 however far below.
      {"a patience far below 0", {.params_override = Json{{"early_stop_patience", -1e20}}},
       "params_override \"early_stop_patience\": -1e+20 is not allowed; it must be a whole number of epochs of at "
       "least 0"},
      {"a refresh every half epoch", {.params_override = Json{{"imp_refresh_epochs", 0.5}}},
       "params_override \"imp_refresh_epochs\": 0.5 (read as 0) is not allowed; it must be a whole number of epochs "
       "of at least 1"},
      {"a block of no pixels", {.block_size = {0, 1}}, "block_size: [0, 1] is not allowed"},
      {"a preview of no pixels", {.preview_max_dim = 0}, "preview_max_dim: 0 is not allowed"},
      // The chunks are scaled band by band.
      {"a scale for two bands of a one-band input", {.data_scale = std::vector<double>{1.0, 1.0}},
       "data_scale: [1.0, 1.0] is not allowed; it must be one number (the input has one band)"},
      {"a geographic mode the native trainers lack", {.cords_norm_mode = 1},
       "cords_norm_mode: 1 is not allowed; it must be 3 when a native train mode trains"},
      {"no such layout", {.dataset_mode = std::string("warp")}, "dataset_mode: \"warp\" is not allowed"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    CountedCube cube = counted_cube();
    EXPECT_THAT(error_text<ValueError>(
                    [&] { tiled::encode_tiled_source(std::move(cube.src), "/data/cube", dir / "x.vesk", c.options); }),
                HasSubstr(c.message))
        << c.name;
    EXPECT_EQ(cube.values_read->load(), 0) << c.name;
    EXPECT_FALSE(fs::exists(dir / "x.vesk.parts")) << c.name;
  }
  // Zero and below mean "off" where they always did, and the CUDA trainer's
  // loss types and coordinate modes stay its own.
  EXPECT_NO_THROW(check_run_settings({.xy_tile_size = 0, .residual_threshold = 0.0, .quantization_bit = 0,
                                      .t_tile_size = -1}));
  EXPECT_NO_THROW(check_run_settings({.residual_threshold = -0.5}));
  // The planner budgets at least 1 GB, whatever memory it is told of.
  for (const double gb : {0.0, -2.5}) EXPECT_NO_THROW(check_run_settings({.gpu_mem_gb = gb})) << gb;
  EXPECT_NO_THROW(check_run_settings(
      {.params_override = Json{{"train_mode", "tcnn_cuda"}, {"train_loss_type", "L1"}}, .cords_norm_mode = 1}));
}

// The residual pass of each chunk takes one threshold for every band or one
// per band: another count is refused once the input is opened, before a
// frame is read, not by the first chunk's residual pass after it trained.
TEST(EncodeTiledSettings, AResidualThresholdOfAnotherBandCountIsRefusedBeforeAFrameIsRead) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  struct Case {
    std::int64_t bands;
    std::vector<double> threshold;
    std::string message;
  };
  const Case cases[] = {
      {1,
       {0.1, 0.2},
       "residual_threshold: [0.1, 0.2] is not allowed: it has 2 values for the 1 band of the input; it must be one "
       "number (the input has one band)"},
      {3,
       {0.1, 0.2, 0.3, 0.4},
       "residual_threshold: [0.1, 0.2, 0.3, 0.4] is not allowed: it has 4 values for the 3 bands of the input; it "
       "must be one number or a list of 3 numbers, one per band of the input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test::TempDir dir;
    CountedCube cube = counted_cube();
    cube.src->C = c.bands;
    const EncodeTiledOptions options{
        .params_override = Json{{"epochs", 1}}, .save_residuals = true, .residual_threshold = c.threshold};
    EXPECT_EQ(error_text<ValueError>(
                  [&] { tiled::encode_tiled_source(std::move(cube.src), "/data/cube", dir / "x.vesk", options); }),
              c.message);
    EXPECT_EQ(cube.values_read->load(), 0);
    EXPECT_FALSE(fs::exists(dir / "x.vesk.parts"));
    EXPECT_FALSE(fs::exists(dir / "x.vesk"));
  }
}

// Every chunk trains through the compressor, which trains no "tcnn_cuda":
// the mode is refused at the entry, by the run before a frame is read or a
// folder made and by the dry run, with the compressor's message and the line
// on this build after it.
TEST(EncodeTiledSettings, TheCudaModeIsRefusedBeforeAFrameIsReadOnABuildWithoutItsBackEnd) {
  const std::string message =
      "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and tiny-cuda-nn's "
      "torch bindings importable as 'tinycudann'.\nThis build was made without the CUDA back end: no build option of "
      "this project makes one (VESK_WITH_TORCH adds only the LibTorch network), so train with a native mode such as "
      "\"native_cpu\".";
  for (const std::string mode : {"tcnn_cuda", "tcnn", "TCNN_CUDA"}) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    CountedCube cube = counted_cube();
    const EncodeTiledOptions options{.xy_tile_size = 16, .params_override = Json{{"train_mode", mode}}};
    const fs::path out = dir / "new" / "x.vesk";
    EXPECT_EQ(
        error_text<ImportError>([&] { tiled::encode_tiled_source(std::move(cube.src), "/data/cube", out, options); }),
        message);
    EXPECT_EQ(cube.values_read->load(), 0);
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(error_text<ImportError>([&] { check_encode_run(dir / "in", out, options); }), message);
  }
}

// What the chunk trainings read as a value they train stays allowed: numeric
// texts and flags of number keys (they convert them), loss names in any
// letter case, the default train mode written as "", a table of one slot, a
// patience of 0. Keys the trainings do not read are not held to domains.
TEST(EncodeTiledSettings, OverridesTheTrainingsReadAsTrainableValuesAreTaken) {
  const Json taken[] = {
      Json{{"ref_t_for_deformation", "0.5"}},
      Json{{"xy_hash_size", "16"}, {"t_hash_size", 16.0}},
      Json{{"xy_hash_size", 0}, {"t_hash_size", false}},
      Json{{"epochs", "3"}, {"lr", "0.01"}, {"imp_refresh_epochs", true}, {"batch_size", "4096"}},
      Json{{"early_stop", false}, {"early_stop_patience", 0}},
      Json{{"early_stop_patience", "0"}},
      // Counts past any run: never stop early, never refresh.
      Json{{"early_stop_patience", 10000000000LL}, {"early_stop_warmup_epochs", "4294967296"},
           {"imp_refresh_epochs", 2147483648.0}},
      Json{{"train_loss_type", "mse"}},
      Json{{"train_loss_type", "Mse_RRMSE"}, {"train_mode", "NATIVE_CPU"}},
      Json{{"train_mode", ""}},
      Json{{"xy_base_resolution", "64"}, {"xy_n_levels", 2.0}, {"xy_per_level_scale", "1.5"}},
      // Read by nothing that trains: the run writes these from its options.
      Json{{"quantization_bit", 7},
           {"mask_mode", "sometimes"},
           {"n_bands", -3},
           {"residual_threshold", "x"},
           {"cords_norm_mode", 9},
           {"data_scale", 0}},
  };
  for (const Json& po : taken) EXPECT_NO_THROW(check_run_settings({.params_override = po})) << po.dump();
  // As the trainings convert them.
  EXPECT_EQ(tiled::override_value_as_trained("xy_hash_size", "16"), Json(16));
  EXPECT_EQ(tiled::override_value_as_trained("xy_hash_size", 16.9), Json(16));
  EXPECT_EQ(tiled::override_value_as_trained("ref_t_for_deformation", "0.5"), Json(0.5));
  EXPECT_EQ(tiled::override_value_as_trained("epochs", true), Json(1));
  EXPECT_EQ(tiled::override_value_as_trained("train_mode", "TCNN"), Json("TCNN"));
  EXPECT_EQ(tiled::override_value_as_trained("quantization_bit", 7), std::nullopt);
  // And they train: a network given by texts encodes.
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  test::TempDir dir;
  Json po = test::tiny_network_override({.epochs = 2});
  for (const char* key : {"xy_hash_size", "xy_per_level_scale", "decoder_hidden", "epochs", "lr"}) {
    po[key] = json_dumps(po[key]);
  }
  po["ref_t_for_deformation"] = "0.5";
  po["train_loss_type"] = "mse";
  const fs::path out =
      tiled::encode_tiled_source(std::make_unique<test::FakeCube>(2, 16, 16, 1), "/data/cube", dir / "x.vesk",
                                 {.params_override = po, .bake_preview = false});
  EXPECT_TRUE(fs::is_regular_file(out));
}

// A data_scale under which the input's largest value stores as 0 in the chunk
// slab stores everything as 0: refused from the element type before anything
// is made where the type bounds the values, and as the first chunk is read
// where only the values do.
TEST(EncodeTiledSettings, AScaleThatStoresTheLargestValueAsZeroIsRefused) {
  {
    test::TempDir dir;
    auto src = std::make_unique<test::FakeCube>(2, 32, 48, 1);
    src->dtype = "uint16";
    const std::string msg = error_text<ValueError>([&] {
      tiled::encode_tiled_source(std::move(src), "/data/cube", dir / "x.vesk", {.data_scale = std::vector<double>{1e-30}});
    });
    EXPECT_THAT(msg,
                HasSubstr("data_scale: 1e-30 is not allowed for this input: the largest magnitude of its "
                          "element type uint16, 65535, becomes 6.55e-26, which the float16 chunk slab stores as 0"));
    EXPECT_FALSE(fs::exists(dir / "x.vesk.parts"));
  }
  {
    // Values of at most 0.25 in a float32 file, scaled by 1e-8.
    test::TempDir dir;
    auto src = std::make_unique<test::FakeCube>(2, 32, 48, 1);
    src->value = [](std::int64_t, std::int64_t, std::int64_t, std::int64_t) { return 0.25f; };
    const std::string msg = error_text<ValueError>([&] {
      tiled::encode_tiled_source(std::move(src), "/data/cube", dir / "x.vesk", {.data_scale = std::vector<double>{1e-8}});
    });
    EXPECT_THAT(msg, HasSubstr("data_scale: 1e-08 is not allowed for this input: the largest magnitude of band 1 in"));
    EXPECT_THAT(msg, HasSubstr(", 0.25, becomes 2.5e-09, which the float16 chunk slab stores as 0"));
    EXPECT_FALSE(fs::exists(dir / "x.vesk"));
    // Only the values show it, so the working folder was made; nothing of it stays.
    EXPECT_FALSE(fs::exists(dir / "x.vesk.parts"));
  }
  // The slab keeps what the scale leaves of a value: the plan's scale of an
  // int16 input, and a small one in a float32 slab.
  test::FakeCube cube(1, 1, 1, 1);
  cube.dtype = "int16";
  EXPECT_NO_THROW(check_scale_keeps_values(cube, {1e-4}, true));
  EXPECT_NO_THROW(check_scale_keeps_values(cube, {1e-30}, false));
  EXPECT_TRUE(scaled_value_stores_as_zero(32768, 1e-50, false));
  // The magnitude a signed type is held to is that of its most negative value.
  cube.dtype = "int8";
  EXPECT_THAT(error_text<ValueError>([&] { check_scale_keeps_values(cube, {1e-50}, false); }),
              HasSubstr("the largest magnitude of its element type int8, 128, becomes 1.28e-48"));
}

// The twin of the scale that stores everything as 0: one that takes the
// largest magnitude past the float32 range makes it an infinity, which the
// reader takes for no data, so that a run would write a container of no
// chunk. Refused from the element type before a value is read where the type
// bounds the values, as the first chunk is read where only the values do,
// and before anything is read where the scale itself is past that range;
// either way nothing is left.
TEST(EncodeTiledSettings, AScaleThatTakesTheLargestMagnitudePastFloat32IsRefused) {
  const float flt_max = std::numeric_limits<float>::max();
  // 2^96 - 2^71 + 2^50: times the largest uint32 it is below the float32
  // midpoint past the largest float, so the double product rounds to a finite
  // float; but the scale itself rounds up to 2^96 in float32, and the
  // reader's product, 2^32 x 2^96, is past the range.
  const double rounds_up = std::ldexp(1.0, 96) - std::ldexp(1.0, 71) + std::ldexp(1.0, 50);
  ASSERT_TRUE(std::isfinite(static_cast<float>(4294967295.0 * rounds_up)));
  struct Case {
    const char* name;
    const char* dtype;
    float value;
    double scale;
    std::string message;
    bool read;  // refused only once values were read
  };
  const Case cases[] = {
      {"1e300 on int16", "int16", 100.0f, 1e300,
       "data_scale: 1e+300 is not allowed for this input: the largest magnitude of its element type int16, 32768, "
       "becomes 3.28e+304, more than a chunk's float32 values hold (at most 3.40282e+38), so it would read back as "
       "no data",
       false},
      {"1e38 on int16", "int16", 100.0f, 1e38,
       "data_scale: 1e+38 is not allowed for this input: the largest magnitude of its element type int16, 32768, "
       "becomes 3.28e+42, more than a chunk's float32 values hold",
       false},
      {"past the range only as float32 multiplies", "uint32", 100.0f, rounds_up,
       "is not allowed for this input: the largest magnitude of its element type uint32, 4294967295, becomes", false},
      {"1e20 on float32 values of 1e30", "float32", 1e30f, 1e20,
       "data_scale: 1e+20 is not allowed for this input: the largest magnitude of band 1 in", true},
      {"1e300 on float32 values", "float32", 0.25f, 1e300,
       "data_scale: 1e+300 is not allowed: it is more than a chunk's float32 values hold (at most 3.40282e+38), so "
       "every value would read back as no data",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    CountedCube cube = counted_cube(c.value);
    cube.src->dtype = c.dtype;
    const fs::path out = dir / "new" / "x.vesk";
    const std::string msg = error_text<ValueError>([&] {
      tiled::encode_tiled_source(std::move(cube.src), "/data/cube", out, {.data_scale = std::vector<double>{c.scale}});
    });
    EXPECT_THAT(msg, HasSubstr(c.message));
    EXPECT_EQ(cube.values_read->load() > 0, c.read);
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
  {
    // Values of 1e30 under 1e20, read: the message gives the band's magnitude and the product.
    test::FakeCube cube(1, 4, 4, 2);
    cube.value = [](std::int64_t, std::int64_t, std::int64_t, std::int64_t b) { return b == 0 ? 1.0f : 1e30f; };
    EXPECT_THAT(error_text<ValueError>([&] {
                  (void)tiled::read_chunk_volume(cube, 0, 1, 0, 4, 0, 4, std::vector<double>{1e20}, std::nullopt,
                                                 "chunk [0, 0, 0]", tiled::ReadDType::float16);
                }),
                HasSubstr("data_scale: 1e+20 is not allowed for this input: the largest magnitude of band 2 in "
                          "chunk [0, 0, 0], 1e+30, becomes 1e+50, more than a chunk's float32 values hold (at most "
                          "3.40282e+38); if it is a fill value, declare it as the files' nodata value or exclude it "
                          "with data.input_valid_range, else the scale must be one that takes the stored values to "
                          "physical units"));
  }
  // What the float32 range holds is kept: the largest magnitude times the
  // scale at the largest float, and a large scale of small float values.
  test::FakeCube cube(1, 1, 1, 1);
  cube.dtype = "int16";
  EXPECT_NO_THROW(check_scale_keeps_values(cube, {static_cast<double>(flt_max) / 32768.0}, true));
  cube.dtype = "uint32";
  EXPECT_NO_THROW(check_scale_keeps_values(cube, {std::ldexp(static_cast<double>(flt_max), -32)}, false));
  cube.dtype = "float32";
  EXPECT_NO_THROW(check_scale_keeps_values(cube, {1e30}, true));
  EXPECT_FALSE(scaled_value_overflows(32768, static_cast<double>(flt_max) / 32768.0));
  EXPECT_TRUE(scaled_value_overflows(32768, std::nextafter(flt_max / 32768.0f, 1e38f)));
}

// A value no scale is meant for, a fill value of 3e38 its float32 files do
// not declare, under a data_scale of 100 that is right for every other
// value: what the run keeps is judged, so a valid range (in physical units,
// where the product is past float32) or the files' nodata value that takes it
// out leaves it no data and the run trains. Left in, it is refused before
// any chunk trains, naming the value, its band and its chunk and how a fill
// value is taken out; a range that holds the product, compared as written,
// takes nothing out.
TEST(EncodeTiledSettings, AFillValueTheValidRangeOrTheNodataValueTakesOutIsNoDataWhateverTheScale) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  constexpr int kT = 2, kH = 8, kW = 12, kFillT = 1, kFillR = 3, kFillC = 5;
  constexpr double kFill = 3e38;
  const auto value = [](int t, int r, int c) {
    return t == kFillT && r == kFillR && c == kFillC ? kFill : 20.0 + r + 0.5 * c + t;
  };
  const std::string refused =
      "data_scale: 100 is not allowed for this input: the largest magnitude of band 1 in chunk [0, 0, 0], 3e+38, "
      "becomes 3e+40, more than a chunk's float32 values hold (at most 3.40282e+38); if it is a fill value, declare "
      "it as the files' nodata value or exclude it with data.input_valid_range, else the scale must be one that "
      "takes the stored values to physical units";
  struct Case {
    const char* name;
    std::optional<double> nodata;
    std::optional<std::array<double, 2>> valid_range;
    std::optional<std::string> refusal;  // none: it trains
  };
  const Case cases[] = {
      {"a valid range takes it out", std::nullopt, std::array<double, 2>{0, 10000}, std::nullopt},
      {"the files declare it as their nodata value", kFill, std::nullopt, std::nullopt},
      {"nothing takes it out", std::nullopt, std::nullopt, refused},
      {"a bound past float32 takes it out as written", std::nullopt, std::array<double, 2>{0, 1e39}, std::nullopt},
      {"a valid range past float32 holds the product", std::nullopt, std::array<double, 2>{0, 1e41}, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const test::GeoTiffSpec spec{.width = kW, .height = kH, .type = test::PixelType::Float32, .nodata = c.nodata};
    for (int t = 0; t < kT; ++t) {
      test::write_geotiff(dir / "in" / fmt::format("x_{}.tif", 20240101 + t), spec,
                          [&](int, int r, int col) { return value(t, r, col); });
    }
    const fs::path out = dir / "x.vesk";
    const EncodeTiledOptions options{.params_override = test::tiny_network_override({.epochs = 2}),
                                     .data_scale = std::vector<double>{100},
                                     .valid_range = c.valid_range,
                                     .bake_preview = false};
    if (c.refusal) {
      EXPECT_THAT(error_text<ValueError>([&] { encode_tiled(dir / "in", out, options); }), HasSubstr(*c.refusal));
      EXPECT_FALSE(fs::exists(out));
      EXPECT_FALSE(fs::exists(dir / "x.vesk.parts"));
      continue;
    }
    EXPECT_NO_THROW(test::printed([&] { encode_tiled(dir / "in", out, options); }));
    if (!fs::exists(out)) continue;
    auto ds = vesk::open(out);
    for (int t = 0; t < kT; ++t) {
      const NDArray<float> frame = ds->read(t);
      for (int r = 0; r < kH; ++r) {
        for (int col = 0; col < kW; ++col) {
          const float v = frame[static_cast<std::size_t>(r * kW + col)];
          if (t == kFillT && r == kFillR && col == kFillC) {
            EXPECT_TRUE(std::isnan(v)) << v;
          } else {
            EXPECT_TRUE(std::isfinite(v)) << "frame " << t << " row " << r << " column " << col << ": " << v;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk
