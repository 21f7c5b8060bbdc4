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

}  // namespace
}  // namespace vesk
