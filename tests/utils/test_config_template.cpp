/*
 * Loads the YAML written by generate_config_template back with yaml-cpp and compares its sections,
 * key order, value types and texts with a hand-written table. expected_entries builds that table
 * for one name and band count, check_document walks the parsed file against it, and check_scalar
 * judges single values. The first test does this for several sensor names; the second compares raw
 * bytes to check folder creation, overwriting and bare file names. The generator prints to
 * standard output, so both tests capture that stream around their calls.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vesk/utils/config_template.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string rather than an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

enum class Kind { Text, Int, Float, Bool };

// Holds borrowed pointers only: literals, or the static strings inside expected_entries.
struct Entry {
  const char* section;
  const char* key;
  Kind kind;
  // Null marks a list instead of a scalar; check_document then ignores kind and checks the
  // elements itself.
  const char* value;  // as the reader sees it
};

// Every key in document order with its value and the type a reader must give it.
std::vector<Entry> expected_entries(const std::string& name, const std::string& n_bands) {
  // Static because the returned entries keep c_str() pointers into these strings. Each call
  // overwrites them, so a table from an earlier call must not be used after the next one.
  static std::string project_name, description, bands;
  project_name = name + " Compression";
  description = "Compression configuration for " + name + " data";
  bands = n_bands;
  return {
      {"project", "name", Kind::Text, project_name.c_str()},
      {"project", "description", Kind::Text, description.c_str()},
      {"paths", "input_folder", Kind::Text, "./data/tiffs"},
      {"paths", "output_model", Kind::Text, "./output/model.vesk"},
      {"data", "dataset_mode", Kind::Text, "standard"},
      {"data", "n_bands", Kind::Int, bands.c_str()},
      {"data", "global_start_date", Kind::Text, "2024-01-01"},
      {"data", "global_end_date", Kind::Text, "2024-12-31"},
      {"data", "data_scale", Kind::Float, "0.1"},
      {"data", "input_valid_range", Kind::Int, nullptr},
      {"data", "input_p99_removal", Kind::Bool, "false"},
      {"training", "epochs", Kind::Int, "20"},
      {"training", "lr", Kind::Float, "0.01"},
      {"training", "use_log", Kind::Bool, "false"},
      {"training", "cords_norm_mode", Kind::Int, "3"},
      {"training", "force_zero_training", Kind::Bool, "false"},
      {"training", "train_dtype", Kind::Text, "float16"},
      {"training", "train_loss_type", Kind::Text, "MSE"},
      {"training", "xy_hash_size", Kind::Int, "23"},
      {"training", "xy_base_resolution", Kind::Int, "128"},
      {"training", "xy_n_levels", Kind::Int, "12"},
      {"training", "xy_per_level_scale", Kind::Float, "1.41"},
      {"training", "xy_features_per_level", Kind::Int, "4"},
      {"training", "t_hash_size", Kind::Int, "22"},
      {"training", "t_base_resolution", Kind::Int, "64"},
      {"training", "t_n_levels", Kind::Int, "10"},
      {"training", "t_per_level_scale", Kind::Float, "1.5"},
      {"training", "t_features_per_level", Kind::Int, "4"},
      {"training", "spatial_scale", Kind::Float, "0.05"},
      {"training", "decoder_hidden", Kind::Int, "128"},
      {"training", "n_hidden_layers", Kind::Int, "5"},
      {"training", "enable_deformation", Kind::Bool, "false"},
      {"training", "ref_t_for_deformation", Kind::Float, "-1.0"},
      {"output", "quantization_bit", Kind::Int, "16"},
      {"output", "mask_mode", Kind::Text, "dynamic"},
      {"output", "out_dtype", Kind::Text, "int8"},
      {"output", "save_residuals", Kind::Bool, "false"},
      {"output", "residual_threshold", Kind::Float, "0.5"},
  };
}

// Looks at characters, not at number syntax, so "-5" passes and so does "2024-01-01".
bool is_int_text(const std::string& s) { return !s.empty() && s.find_first_not_of("-0123456789") == std::string::npos; }

// A plain scalar (tag "?") is resolved by the reader; a quoted one (tag "!") is text.
void check_scalar(const YAML::Node& node, Kind kind, const std::string& where) {
  // A failed ASSERT returns from this helper alone; the caller carries on with its next check.
  ASSERT_TRUE(node.IsScalar()) << where;
  const std::string& s = node.Scalar();
  switch (kind) {
    case Kind::Text:
      // Quoted, or plain text that no reader can take for another type.
      if (node.Tag() != "!") {
        // An unquoted date is made of digits and dashes only, so it fails here, as an unquoted
        // number would.
        EXPECT_FALSE(is_int_text(s)) << where;
        EXPECT_NE(s, "false") << where;
      }
      break;
    case Kind::Int:
      EXPECT_EQ(node.Tag(), "?") << where;
      EXPECT_TRUE(is_int_text(s)) << where << " = " << s;
      break;
    case Kind::Float:
      EXPECT_EQ(node.Tag(), "?") << where;
      // The point is demanded separately because "20" would also convert to double and pass as a
      // float.
      EXPECT_NE(s.find('.'), std::string::npos) << where << " = " << s;
      // Only the conversion matters here, so its result is dropped; check_document compares the
      // exact text.
      EXPECT_NO_THROW((void)node.as<double>()) << where;
      break;
    case Kind::Bool:
      EXPECT_EQ(node.Tag(), "?") << where;
      EXPECT_NO_THROW((void)node.as<bool>()) << where;
      break;
  }
}

void check_document(const fs::path& file, const std::string& name, const std::string& n_bands) {
  const YAML::Node doc = YAML::LoadFile(file.string());
  ASSERT_TRUE(doc.IsMap());
  std::vector<std::string> sections;
  // Collected into a vector so that the comparison covers the order of the sections as well as
  // their names.
  for (const auto& kv : doc) sections.push_back(kv.first.as<std::string>());
  EXPECT_EQ(sections, (std::vector<std::string>{"project", "paths", "data", "training", "output"}));

  const auto entries = expected_entries(name, n_bands);
  // Both lists hold names such as "data.n_bands": seen comes from the file, wanted from the table.
  std::vector<std::string> seen, wanted;
  for (const char* section : {"project", "paths", "data", "training", "output"}) {
    ASSERT_TRUE(doc[section].IsMap()) << section;
    for (const auto& kv : doc[section]) seen.push_back(std::string(section) + "." + kv.first.as<std::string>());
  }
  for (const Entry& e : entries) {
    const std::string where = std::string(e.section) + "." + e.key;
    wanted.push_back(where);
    // doc is const, so looking up a missing key cannot add it to the map whose size is checked at
    // the end.
    const YAML::Node node = doc[e.section][e.key];
    if (!e.value) {  // the valid range
      ASSERT_TRUE(node.IsSequence()) << where;
      EXPECT_EQ(node.Style(), YAML::EmitterStyle::Block);
      ASSERT_EQ(node.size(), 2u);
      check_scalar(node[0], Kind::Int, where);
      EXPECT_EQ(node[0].as<int>(), 0);
      EXPECT_EQ(node[1].as<int>(), 10);
      // Must skip the comparison below, which would read the null value as a string.
      continue;
    }
    check_scalar(node, e.kind, where);
    // Compares spelling rather than number: "0.10" would not match "0.1".
    EXPECT_EQ(node.Scalar(), e.value) << where;
  }
  EXPECT_EQ(seen, wanted);  // nothing more, nothing less, in this order
  // Guards the table too: a training key dropped from both template and table would still pass the
  // list comparison, but not this count.
  EXPECT_EQ(doc["training"].size(), 22u);
}

}  // namespace

// The expected name is the sensor in upper case, while the band count depends on the sensor as
// spelled. The empty sensor is accepted: its file is cfg_.yaml and its project name becomes "
// Compression", with the leading space.
TEST(ConfigTemplate, WritesEveryKeyWithItsType) {
  test::TempDir dir;
  struct Case {
    const char* sensor;
    const char* name;
    const char* n_bands;
  };
  for (const Case& c :
       {Case{"sentinel2", "SENTINEL2", "10"}, Case{"kelvra", "KELVRA", "1"}, Case{"modis", "MODIS", "7"},
        // Case-sensitive lookup: falls back to the sentinel2 band count.
        Case{"Landsat", "LANDSAT", "10"}, Case{"", "", "10"}}) {
    const fs::path file = dir / (std::string("cfg_") + c.sensor + ".yaml");
    testing::internal::CaptureStdout();
    generate_config_template(c.sensor, file);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Config template saved to " + file.string() + "\n");
    // Adds the sensor to failures reported inside check_document, whose own messages name only the
    // section and key.
    SCOPED_TRACE(c.sensor);
    check_document(file, c.name, c.n_bands);
  }
  // The dates are quoted in the text itself, so no reader takes them for dates.
  EXPECT_NE(slurp(dir / "cfg_kelvra.yaml").find("global_start_date: \"2024-01-01\""), std::string::npos);
}

TEST(ConfigTemplate, CreatesFoldersAndReplacesFiles) {
  test::TempDir dir;
  const fs::path nested = dir / "a/b/c/config.yaml";
  testing::internal::CaptureStdout();
  generate_config_template("landsat", nested);
  const std::string first = slurp(nested);
  // The temporary stream closes at the end of this statement, so the stale text is on disk before
  // the generator runs again.
  std::ofstream(nested) << "stale";
  generate_config_template("landsat", nested);
  EXPECT_EQ(slurp(nested), first);

  // A bare file name goes to the current folder.
  const fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is put back straight after the call,
  // before any check and before the temporary folder goes out of scope.
  fs::current_path(dir.path());
  generate_config_template("landsat", "bare.yaml");
  fs::current_path(cwd);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(dir / "bare.yaml"), first);
  // An exact listing also shows that no stray file is left beside the results.
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"a", "bare.yaml"}));
}
