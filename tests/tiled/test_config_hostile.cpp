// Configuration files that would change a run without a word or exhaust the
// machine: every one is refused, naming the file and the setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

#include "encoder/compressor_test_util.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/utils/config_template.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::error_text;
using ::testing::HasSubstr;

const fs::path kRegressions = fs::path(VESK_TEST_DATA_DIR) / "regressions";

std::string nested_lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(VESKConfigHostile, YamlThatExpandsOrRepeatsIsRefused) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Ten levels of nine aliases each: 2 KB standing for 9^10 values.
  std::string bomb =
      "train:\n  epochs: 2\nlol0: &a0 [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (int i = 1; i < 10; ++i) {
    bomb += "lol" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) bomb += (k ? ",*a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  const Case cases[] = {
      {"alias bomb", bomb, "the YAML value of lol"},
      {"file past the bound", "train:\n  epochs: 2\n#" + std::string(600 << 10, 'x') + "\n",
       "more than 512 KiB of YAML; an encoder configuration is a few kilobytes"},
      {"deep nesting", "data:\n  layout: {a: " + nested_lists(200) + "}\n", "nested more than 64 levels"},
      {"duplicate setting", "train:\n  lr: 0.01\n  epochs: 3\n  lr: 0.1\n",
       "duplicate key train.lr at line 4; each setting may be given once"},
      {"duplicate section", "train:\n  lr: 0.01\ndata:\n  n_bands: 2\ntrain:\n  epochs: 3\n",
       "duplicate key train at line 5"},
      {"duplicate inside a dictionary", "data:\n  layout:\n    bands_per_file: 3\n    bands_per_file: 4\n",
       "duplicate key data.layout.bands_per_file at line 4"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "c.yaml";
    std::ofstream(path, std::ios::trunc) << c.text;
    const std::string msg = error_text<ValueError>([&] { VESKConfig::from_yaml(path); });
    EXPECT_THAT(msg, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(msg, HasSubstr("c.yaml: ")) << c.name;
  }
  // The file that once ran the machine out of memory, as it was found.
  EXPECT_THAT(error_text<ValueError>([&] { VESKConfig::from_yaml(kRegressions / "config-yaml-alias-bomb.yaml"); }),
              HasSubstr("config-yaml-alias-bomb.yaml: the YAML value of lol"));
  // Aliases in moderation are a normal part of YAML.
  std::ofstream(dir / "ok.yaml", std::ios::trunc)
      << "output:\n  residual_threshold: &t [0.01, 0.02]\ndata:\n  input_valid_range: *t\n";
  const VESKConfig ok = VESKConfig::from_yaml(dir / "ok.yaml");
  ASSERT_TRUE(ok.input_valid_range);
  EXPECT_EQ((*ok.input_valid_range)[1], 0.02);
}

TEST(VESKConfigHostile, NonFiniteNumbersAndReversedDatesNameTheirKey) {
  test::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"train:\n  lr: .nan\n", "configuration train.lr: expected a finite number, got NaN"},
      {"train:\n  lr_hash: .inf\n", "configuration train.lr_hash: expected a finite number, got Infinity"},
      {"data:\n  data_scale: [1.0, -.inf]\n", "configuration data.data_scale: expected a finite number"},
      {"data:\n  input_valid_range: [.nan, 10]\n", "configuration data.input_valid_range: expected a number"},
      {"data:\n  input_valid_range: [0, .NaN]\n", "configuration data.input_valid_range: expected a number"},
      {"train:\n  early_stop_min_delta_rel: -.inf\n",
       "configuration train.early_stop_min_delta_rel: expected a finite number, got -Infinity"},
      {"output:\n  residual_threshold: .NaN\n", "configuration output.residual_threshold: expected a finite number"},
      {"data:\n  global_start_date: \"2024-05-01\"\n  global_end_date: \"2024-01-31\"\n",
       "configuration data.global_end_date 2024-01-31 is before data.global_start_date 2024-05-01"},
  };
  for (const auto& [text, message] : cases) {
    std::ofstream(dir / "c.yaml", std::ios::trunc) << text;
    EXPECT_THAT(error_text<ValueError>([&] { VESKConfig::from_yaml(dir / "c.yaml"); }), HasSubstr(message)) << text;
  }
  // A one-day run may start and end on one date; the encoder widens it.
  std::ofstream(dir / "c.yaml", std::ios::trunc)
      << "data:\n  global_start_date: \"2024-05-01\"\n  global_end_date: \"2024-05-01\"\n";
  EXPECT_NO_THROW(VESKConfig::from_yaml(dir / "c.yaml"));
}

// The ends of the valid range are bounds: an infinite end leaves that side
// open, as the library takes it, and survives a save and a reload.
TEST(VESKConfigHostile, InfiniteRangeEndsAreOpenBounds) {
  test::TempDir dir;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double low, high;
  };
  const Case cases[] = {
      {"[0, .inf]", 0.0, inf},
      {"[-.inf, 10]", -inf, 10.0},
      {"[-.Inf, +.INF]", -inf, inf},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "c.yaml", std::ios::trunc) << "data:\n  input_valid_range: " << c.text << "\n";
    const VESKConfig cfg = VESKConfig::from_yaml(dir / "c.yaml");
    ASSERT_TRUE(cfg.input_valid_range) << c.text;
    EXPECT_EQ((*cfg.input_valid_range)[0], c.low) << c.text;
    EXPECT_EQ((*cfg.input_valid_range)[1], c.high) << c.text;
    cfg.save_yaml(dir / "saved.yaml");
    const VESKConfig again = VESKConfig::from_yaml(dir / "saved.yaml");
    ASSERT_TRUE(again.input_valid_range) << c.text;
    EXPECT_EQ(*again.input_valid_range, *cfg.input_valid_range) << c.text;
  }
}

// A value outside the domain of its setting is refused as the file is read,
// naming the file, the section and key, the value and what is allowed.
TEST(VESKConfigHostile, ValuesOutsideTheirDomainNameFileKeyValueAndWhatIsAllowed) {
  test::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"data:\n  data_scale: 0\n", "data.data_scale: 0.0 is not allowed; it must be a number (or a list of them, one "
                                    "per band) above 0"},
      {"data:\n  data_scale: [1.0, -0.5]\n", "data.data_scale: [1.0, -0.5] is not allowed"},
      {"data:\n  n_bands: -1\n", "data.n_bands: -1 is not allowed; it must be a whole number of at least 0"},
      {"data:\n  dataset_mode: \"warp\"\n", "data.dataset_mode: \"warp\" is not allowed; it must be one of \"auto\""},
      {"data:\n  input_valid_range: [10, 0]\n",
       "data.input_valid_range: [10.0, 0.0] is not allowed; it must be [low, high] with low not above high"},
      {"train:\n  lr: -1\n", "train.lr: -1.0 is not allowed; it must be a number above 0"},
      {"train:\n  lr_hash: 0\n", "train.lr_hash: 0.0 is not allowed; it must be a number above 0"},
      {"train:\n  epochs: -5\n", "train.epochs: -5 is not allowed; it must be a whole number from 1 to 2147483647"},
      // Epoch counts are 32-bit in the trainers: past that they would wrap.
      {"train:\n  epochs: 2147483648\n",
       "train.epochs: 2147483648 is not allowed; it must be a whole number from 1 to 2147483647"},
      {"train:\n  imp_refresh_epochs: 0\n",
       "train.imp_refresh_epochs: 0 is not allowed; it must be a whole number of epochs of at least 1"},
      {"train:\n  early_stop_warmup_epochs: -1\n",
       "train.early_stop_warmup_epochs: -1 is not allowed; it must be a whole number of epochs of at least 0"},
      {"train:\n  early_stop_patience: -1\n", "train.early_stop_patience: -1 is not allowed"},
      // Counts below 0 past what an int64 holds are below 0 all the same;
      // a count is a whole number, however large.
      {"train:\n  early_stop_patience: -1e20\n",
       "train.early_stop_patience: -1e+20 is not allowed; it must be a whole number of epochs of at least 0"},
      {"train:\n  imp_refresh_epochs: 2.5\n", "train.imp_refresh_epochs: expected a whole number, got 2.5"},
      {"train:\n  early_stop_warmup_epochs: .inf\n",
       "train.early_stop_warmup_epochs: expected a whole number, got Infinity"},
      // The trainers' first step takes ten times the rate in single precision.
      {"train:\n  lr: 1e308\n", "train.lr: 1e+308 is not allowed; it must be a number above 0 and at most 1e+37"},
      {"train:\n  batch_size: 0\n",
       "train.batch_size: 0 is not allowed; it must be a whole number of samples from 1 to 9e+18"},
      {"train:\n  block_size: [2, 0]\n", "train.block_size: [2, 0] is not allowed"},
      {"train:\n  xy_hash_size: 64\n", "train.xy_hash_size: 64 is not allowed; it must be a whole number from 0 to 30"},
      {"train:\n  t1d_hash_size: -1\n", "train.t1d_hash_size: -1 is not allowed"},
      // Grids the network cannot lay out: a level's resolution must be finite
      // and from 1 to 2^30 in single precision.
      {"train:\n  xy_base_resolution: 2147483647\n",
       "train.xy_base_resolution: 2147483647 is not allowed; it must be a whole number from 1 to 1073741824"},
      {"train:\n  xy_per_level_scale: 1e308\n",
       "train.xy_per_level_scale: 1e+308 is not allowed; it must be a number above 0 and at most "
       "3.4028234663852886e+38 that single precision holds as more than 0"},
      {"train:\n  t_per_level_scale: 1e-300\n", "train.t_per_level_scale: 1e-300 is not allowed"},
      {"train:\n  xy_base_resolution: 64\n  xy_n_levels: 2\n  xy_per_level_scale: 1e30\n",
       "train.xy_per_level_scale: 1e+30 is not allowed; with xy_base_resolution 64 and xy_n_levels 2 it must keep "
       "the resolution of every level (xy_base_resolution x xy_per_level_scale^level, in single precision) from 1 "
       "to 1073741824, and level 1 would be 6.4000073e+31"},
      {"train:\n  t_base_resolution: 16\n  t_n_levels: 3\n  t_per_level_scale: 0.1\n",
       "train.t_per_level_scale: 0.1 is not allowed; with t_base_resolution 16 and t_n_levels 3 it must keep the "
       "resolution of every level"},
      {"train:\n  spatial_scale: 1e308\n",
       "train.spatial_scale: 1e+308 is not allowed; it must be a number above 0 and at most 3.1691263116759142e+29"},
      {"train:\n  t_n_levels: 0\n", "train.t_n_levels: 0 is not allowed; it must be a whole number from 1 to 64"},
      {"train:\n  xy_per_level_scale: -1.5\n", "train.xy_per_level_scale: -1.5 is not allowed"},
      {"train:\n  t_features_per_level: 0\n", "train.t_features_per_level: 0 is not allowed"},
      {"train:\n  spatial_scale: 0\n", "train.spatial_scale: 0.0 is not allowed"},
      {"train:\n  n_hidden_layers: 0\n", "train.n_hidden_layers: 0 is not allowed"},
      {"train:\n  mode: \"warp_drive\"\n",
       "train.mode: \"warp_drive\" is not allowed; it must be one of \"native_cpu\", \"native_wgpu\", "
       "\"native_cuda\", \"tcnn_cuda\" in any letter case (\"tcnn\" is an alias of \"tcnn_cuda\"), or \"\" for "
       "the default, \"native_wgpu\""},
      {"train:\n  train_dtype: \"float8\"\n", "train.train_dtype: \"float8\" is not allowed"},
      // A native run is told the two loss types it trains, as the trainer says them.
      {"train:\n  train_loss_type: \"L1\"\n",
       "train.train_loss_type: \"L1\" is not allowed; native training currently supports loss_type='MSE' or "
       "'MSE_RRMSE' (in any letter case; the other loss types are tcnn_cuda's)"},
      {"train:\n  mode: \"\"\n  train_loss_type: \"mse_sam\"\n",
       "train.train_loss_type: \"mse_sam\" is not allowed; native training currently supports loss_type='MSE'"},
      // The tcnn_cuda trainer compares the names as it spells them.
      {"train:\n  mode: \"TCNN\"\n  train_loss_type: \"mse\"\n",
       "train.train_loss_type: \"mse\" is not allowed; it must be one of \"MSE\", \"MSE_REL\", \"MSE_REL03\", "
       "\"MSE_REL_B3_03\", \"MSE_RRMSE\", \"L1\", \"MSE_SAM\", \"MSE_LAI_FPAR\", \"S2_SR\", written as here (the "
       "tcnn_cuda trainer compares the names in their letter case)"},
      {"train:\n  cords_norm_mode: 1\n", "train.cords_norm_mode: 1 is not allowed; it must be 3 when a native"},
      {"train:\n  early_stop_ema_alpha: 2\n", "train.early_stop_ema_alpha: 2.0 is not allowed"},
      {"train:\n  imp_warmup_frac: 1.5\n", "train.imp_warmup_frac: 1.5 is not allowed; it must be a number from 0 to 1"},
      {"train:\n  temporal_mode: \"sideways\"\n", "train.temporal_mode: \"sideways\" is not allowed"},
      {"output:\n  quantization_bit: 4\n",
       "output.quantization_bit: 4 is not allowed; it must be 8 or 16 (integer codes) or 0 (every weight as float16)"},
      {"output:\n  mask_mode: \"sometimes\"\n",
       "output.mask_mode: \"sometimes\" is not allowed; it must be one of \"static\", \"dynamic\", \"no\""},
      {"tiled:\n  overlap: -1\n", "tiled.overlap: -1 is not allowed; it must be a whole number of pixels from 0"},
      {"tiled:\n  t_overlap: -2\n", "tiled.t_overlap: -2 is not allowed"},
      {"tiled:\n  only_tiles: [[0, -1]]\n", "tiled.only_tiles: [[0, -1]] is not allowed"},
  };
  for (const auto& [text, message] : cases) {
    std::ofstream(dir / "c.yaml", std::ios::trunc) << text;
    EXPECT_THAT(error_text<ValueError>([&] { VESKConfig::from_yaml(dir / "c.yaml"); }),
                HasSubstr((dir / "c.yaml").string() + ": configuration " + message))
        << text;
  }
  // What the encoder reads as "off" or as another trainer's stays allowed, and
  // a record changed after it was read is held to the same domains.
  std::ofstream(dir / "c.yaml", std::ios::trunc)
      << "train:\n  mode: \"tcnn_cuda\"\n  train_loss_type: \"L1\"\n  cords_norm_mode: 1\noutput:\n"
         "  quantization_bit: 0\n  residual_threshold: 0\ntiled:\n  xy_tile_size: 0\n  t_tile_size: -1\n"
         "  overlap: 0\n";
  VESKConfig cfg = VESKConfig::from_yaml(dir / "c.yaml");
  // So does every value the encoder gives a meaning: loss names in any letter
  // case on the native trainers, the default train mode written as "", a hash
  // table of one slot, a band count the encoder does not read, a patience of
  // 0, a residual threshold below 0 (no error lies below it, as for 0), the
  // largest values the trainers and the network hold, and counts of the
  // early stop and the importance refresh past any run (never).
  const char* const kNever =
      "train:\n  early_stop_patience: 10000000000\n  early_stop_warmup_epochs: 2147483648\n"
      "  imp_refresh_epochs: 4294967296\n";
  // Past what an int64 holds, which YAML reads as floating-point numbers.
  const char* const kNeverPastInt64 =
      "train:\n  early_stop_patience: 100000000000000000000\n  early_stop_warmup_epochs: 1e20\n"
      "  imp_refresh_epochs: 18446744073709551616\n";
  const char* const taken[] = {
      "train:\n  train_loss_type: \"mse\"\n",
      "train:\n  mode: \"native_cpu\"\n  train_loss_type: \"Mse_Rrmse\"\n",
      "train:\n  mode: \"TCNN\"\n  train_loss_type: \"MSE_SAM\"\n",
      "train:\n  mode: \"\"\n",
      "train:\n  xy_hash_size: 0\n  t_hash_size: 0\n  code_hash_size: 0\n  t1d_hash_size: 0\n",
      "data:\n  n_bands: 0\n",
      "train:\n  early_stop: false\n  early_stop_patience: 0\n",
      "train:\n  early_stop_patience: 0\n",
      "output:\n  residual_threshold: -1\n",
      "output:\n  residual_threshold: [-0.5, 0.01]\n",
      "train:\n  epochs: 2147483647\n  imp_refresh_epochs: 2147483647\n  early_stop_patience: 2147483647\n"
      "  early_stop_warmup_epochs: 2147483647\n  lr: 1e37\n",
      "train:\n  xy_base_resolution: 1073741824\n  xy_n_levels: 1\n  xy_per_level_scale: 3e38\n"
      "  spatial_scale: 3.1e29\n",
      "train:\n  t_base_resolution: 16\n  t_n_levels: 64\n  t_per_level_scale: 1.3\n",
      kNever,
      kNeverPastInt64,
  };
  for (const char* text : taken) {
    std::ofstream(dir / "taken.yaml", std::ios::trunc) << text;
    EXPECT_NO_THROW(VESKConfig::from_yaml(dir / "taken.yaml")) << text;
  }
  // A saved configuration says "never" as it was written.
  std::ofstream(dir / "never.yaml") << kNever;
  const std::string saved = VESKConfig::from_yaml(dir / "never.yaml").to_yaml();
  for (const char* line : {"early_stop_patience: 10000000000\n", "early_stop_warmup_epochs: 2147483648\n",
                           "imp_refresh_epochs: 4294967296\n"}) {
    EXPECT_THAT(saved, HasSubstr(line));
  }
  // Past what an int64 holds, a count is held at the largest int64, which
  // also means never: the chunk trainings are handed that, and a saved
  // configuration holds it.
  std::ofstream(dir / "past.yaml") << kNeverPastInt64;
  const VESKConfig past = VESKConfig::from_yaml(dir / "past.yaml");
  const std::string saved_past = past.to_yaml();
  for (const char* line :
       {"early_stop_patience: 9223372036854775807\n", "early_stop_warmup_epochs: 9223372036854775807\n",
        "imp_refresh_epochs: 9223372036854775807\n"}) {
    EXPECT_THAT(saved_past, HasSubstr(line));
  }
  EXPECT_EQ(past.param("early_stop_patience"), Json(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(std::int64_t{*past.early_stop_patience}, std::numeric_limits<std::int64_t>::max());
  // So is a whole number JSON reads as too large for an int64, and a whole
  // floating-point number that an int64 holds is the integer it is.
  const VESKConfig unsigned_count = VESKConfig::from_dict(
      Json{{"train", {{"imp_refresh_epochs", std::uint64_t{18446744073709551615ULL}}, {"early_stop_patience", 8.0}}}});
  EXPECT_EQ(unsigned_count.to_dict()["train"]["imp_refresh_epochs"], Json(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(std::int64_t{*unsigned_count.imp_refresh_epochs}, std::numeric_limits<std::int64_t>::max());
  EXPECT_THAT(unsigned_count.to_yaml(), HasSubstr("imp_refresh_epochs: 9223372036854775807\n"));
  EXPECT_THAT(unsigned_count.to_yaml(), HasSubstr("early_stop_patience: 8\n"));
  cfg.epochs = -5;
  EXPECT_THAT(error_text<ValueError>([&] { cfg.check_settings(); }),
              HasSubstr("configuration train.epochs: -5 is not allowed"));
  // The configuration template's values lie in their domains.
  generate_config_template("sentinel2", dir / "template.yaml");
  EXPECT_NO_THROW(VESKConfig::from_yaml(dir / "template.yaml"));
}

}  // namespace
}  // namespace vesk
