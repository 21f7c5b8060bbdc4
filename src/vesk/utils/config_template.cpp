/*
 * Builds a YAML encoder configuration in memory and then writes it to disk in one step. The put_
 * helpers each append one key and value to a shared emitter, choosing a spelling that YAML readers
 * take back as the intended type. The order of the calls is the order of the keys in the file, and
 * each BeginMap needs its EndMap before the next section starts. Apart from the sensor's name and
 * band count, the values are fixed defaults.
 */
#include "vesk/utils/config_template.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <iostream>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/text.hpp"

namespace vesk {

namespace {

// Floats keep a decimal point ("1.0", "1.0e-07"): YAML 1.1 readers take
// "1" for an integer and "1e-07" for text.
std::string yaml_float(double v) {
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // which fits easily in 64 characters.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) throw RuntimeError("cannot format a number for YAML");
  std::string s(buf.data(), end);
  const auto e = s.find('e');
  // The point goes before the exponent when there is one, otherwise at the end: "1e-07" becomes
  // "1.0e-07", "-1" becomes "-1.0", and "0.05" stays as it is.
  if (s.find('.') == std::string::npos) s.insert(e == std::string::npos ? s.size() : e, ".0");
  return s;
}

// True when a plain scalar with this text would read back as something other
// than text (a boolean, null, a number, a date or time).
bool reads_as_other_type(std::string_view s) {
  // The empty string has to stay in this list: it returns here, so front() below is not called on
  // empty text.
  static constexpr std::array<std::string_view, 30> kWords = {
      "",      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",
      "n",     "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False",
      "FALSE", "on", "On",   "ON",   "off",  "Off",  "OFF",  ".inf", ".nan",  "-.inf"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  const char c0 = s.front();
  // A cheap test that errs towards quoting: text counts as a number or date when it starts like
  // one and holds only characters found in them. "2024-01-01" gives true; "./data/tiffs" passes
  // the first test but fails at the slash, so it stays plain.
  if (!((c0 >= '0' && c0 <= '9') || c0 == '+' || c0 == '-' || c0 == '.')) return false;
  for (char c : s) {
    const bool numeric_char = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':' || c == '_' ||
                              c == 'e' || c == 'E' || c == 'x' || c == 'o' || c == 'T' || c == 'Z' || c == ' ';
    if (!numeric_char) return false;
  }
  return true;
}

// Only the value is examined for quoting; the key goes out as given, so it must be a word that
// reads as text.
void put_text(YAML::Emitter& out, const std::string& key, const std::string& value, bool force_quotes = false) {
  out << YAML::Key << key << YAML::Value;
  if (force_quotes || reads_as_other_type(value)) {
    out << YAML::DoubleQuoted << value;
  } else {
    out << value;
  }
}

void put_int(YAML::Emitter& out, const std::string& key, long long value) {
  out << YAML::Key << key << YAML::Value << value;
}

void put_float(YAML::Emitter& out, const std::string& key, double value) {
  // The number is handed over as text so that the spelling from yaml_float reaches the file, not
  // the emitter's own number format.
  out << YAML::Key << key << YAML::Value << yaml_float(value);
}

void put_bool(YAML::Emitter& out, const std::string& key, bool value) {
  // The two manipulators fix the spelling to "true" or "false", whichever boolean style the
  // emitter would use by default.
  out << YAML::Key << key << YAML::Value << YAML::TrueFalseBool << YAML::LowerCase << value;
}

}  // namespace

void generate_config_template(std::string_view sensor, const std::filesystem::path& output_path) {
  // Starting at the first table entry makes it the fallback when no key matches, so the table must
  // not be empty and its order matters. "landsat" moves the pointer to an entry with 7 bands; an
  // unknown name keeps the first entry's 10.
  const SensorConfig* config = &SENSOR_CONFIGS.front().second;
  for (const auto& [key, value] : SENSOR_CONFIGS) {
    if (key == sensor) config = &value;
  }
  // Taken from the argument, not from the entry found, so an unknown sensor keeps its own name
  // beside the fallback band count.
  const std::string name = upper(std::string(sensor));

  YAML::Emitter out;
  out << YAML::Block << YAML::BeginMap;

  out << YAML::Key << "project" << YAML::Value << YAML::BeginMap;
  put_text(out, "name", name + " Compression");
  put_text(out, "description", "Compression configuration for " + name + " data");
  out << YAML::EndMap;

  out << YAML::Key << "paths" << YAML::Value << YAML::BeginMap;
  put_text(out, "input_folder", "./data/tiffs");
  put_text(out, "output_model", "./output/model.vesk");
  out << YAML::EndMap;

  out << YAML::Key << "data" << YAML::Value << YAML::BeginMap;
  put_text(out, "dataset_mode", "standard");
  put_int(out, "n_bands", config->n_bands);
  // Quoted so that readers return the dates as text, not as date values.
  put_text(out, "global_start_date", "2024-01-01", true);
  put_text(out, "global_end_date", "2024-12-31", true);
  put_float(out, "data_scale", 0.1);
  out << YAML::Key << "input_valid_range" << YAML::Value << YAML::BeginSeq << 0 << 10 << YAML::EndSeq;
  put_bool(out, "input_p99_removal", false);
  out << YAML::EndMap;

  out << YAML::Key << "training" << YAML::Value << YAML::BeginMap;
  put_int(out, "epochs", 20);
  put_float(out, "lr", 0.01);
  put_bool(out, "use_log", false);
  put_int(out, "cords_norm_mode", 3);
  put_bool(out, "force_zero_training", false);
  put_text(out, "train_dtype", "float16");
  put_text(out, "train_loss_type", "MSE");
  put_int(out, "xy_hash_size", 23);
  put_int(out, "xy_base_resolution", 128);
  put_int(out, "xy_n_levels", 12);
  put_float(out, "xy_per_level_scale", 1.41);
  put_int(out, "xy_features_per_level", 4);
  put_int(out, "t_hash_size", 22);
  put_int(out, "t_base_resolution", 64);
  put_int(out, "t_n_levels", 10);
  put_float(out, "t_per_level_scale", 1.5);
  put_int(out, "t_features_per_level", 4);
  put_float(out, "spatial_scale", 0.05);
  put_int(out, "decoder_hidden", 128);
  put_int(out, "n_hidden_layers", 5);
  put_bool(out, "enable_deformation", false);
  put_float(out, "ref_t_for_deformation", -1.0);
  out << YAML::EndMap;

  out << YAML::Key << "output" << YAML::Value << YAML::BeginMap;
  put_int(out, "quantization_bit", 16);
  put_text(out, "mask_mode", "dynamic");
  put_text(out, "out_dtype", "int8");
  put_bool(out, "save_residuals", false);
  put_float(out, "residual_threshold", 0.5);
  out << YAML::EndMap;

  out << YAML::EndMap;
  // The emitter remembers its first error and ignores later writes, so one check here covers every
  // call above, before any folder or file is touched.
  if (!out.good()) throw RuntimeError("cannot build the configuration template: " + out.GetLastError());

  // A bare file name such as "config.yaml" has an empty parent path, which create_directories
  // would reject, so the current folder stands in.
  std::filesystem::path folder = output_path.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::create_directories(folder);
  std::string text = out.c_str();
  // The emitter does not end its text with a line break.
  text += '\n';
  atomic_write(output_path, text);
  // Reached only when the folder and file steps did not throw, so the message means the file was
  // written.
  vesk::lib_cout() << "Config template saved to " << output_path.string() << '\n';
}

}  // namespace vesk
