#pragma once

// VESKConfig: the editable encoder configuration. estimate_config builds one
// from a plan, a caller (or a person with a text editor) changes any value,
// and compress trains from it. On disk it is YAML with the sections
// "project", "paths", "data", "train", "output" and "tiled".
//
// Reading is forgiving about spelling and strict about meaning: files made
// from the configuration template ("training" for "train", "input_folder" for
// "input_path") load as well, keys the record does not know are named in one
// printed line (a typo must never train silently with a default), and a value
// of the wrong kind, or outside the domain of its setting (setting_domain), is
// a ValueError naming its section and key. Dates are
// parsed here, once, into naive UTC date-times.
//
// A setting that is none is left to the encoder, which plans or defaults it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"

namespace vesk {

// The first line of every configuration file save_yaml writes, the same in
// every build that saved one: it tells a file this program wrote, which a
// later save may replace, from a file of the user's.
inline constexpr std::string_view CONFIG_FILE_HEADING =
    "# Encoder configuration. Edit any value, then encode with: vesklib compress -c <this file>";

// One value for every band, or one per band.
using BandValues = std::variant<double, std::vector<double>>;

struct VESKConfig {
  // ---- project
  std::optional<std::string> project_name;
  std::optional<std::string> project_description;

  // ---- paths
  std::string input_folder;  // "input_path" (or "input_folder")
  std::string output_model;

  // ---- data
  std::optional<std::string> dataset_mode;
  std::optional<Json> layout;  // a dictionary
  std::optional<std::string> tile_name;
  std::optional<std::int64_t> n_bands;
  std::optional<BandValues> data_scale;
  std::optional<std::array<double, 2>> input_valid_range;
  std::optional<bool> input_p99_removal;
  std::optional<DateTime> global_start_date;
  std::optional<DateTime> global_end_date;

  // ---- train: run-wide settings
  std::optional<double> lr_hash;
  std::optional<std::int64_t> batch_size;
  std::array<std::int64_t, 2> block_size = {1, 1};  // (height, width) pixels
  std::int64_t cords_norm_mode = 3;

  // ---- train: per-chunk model and training settings (see param())
  std::optional<std::int64_t> xy_hash_size, xy_base_resolution, xy_n_levels;
  std::optional<double> xy_per_level_scale;
  std::optional<std::int64_t> xy_features_per_level;
  std::optional<std::int64_t> t_hash_size, t_base_resolution, t_n_levels;
  std::optional<double> t_per_level_scale;
  std::optional<std::int64_t> t_features_per_level;
  std::optional<double> spatial_scale;
  std::optional<std::int64_t> decoder_hidden, n_hidden_layers;
  std::optional<bool> enable_deformation, disable_temporal;
  std::optional<std::int64_t> epochs;
  std::optional<double> lr;
  std::optional<std::string> train_loss_type;
  std::optional<bool> use_log, force_zero_training;
  std::optional<std::string> train_dtype;
  std::optional<std::string> train_mode;  // "mode" in the file
  std::optional<bool> early_stop;
  // The epoch counts of the early stop and the importance refresh. A count
  // read past what an int64 holds (1e20, 2^64 - 1) is held at the largest
  // int64: like any count past a run, it means never.
  std::optional<std::int64_t> early_stop_patience;
  std::optional<double> early_stop_min_delta_rel;
  std::optional<std::int64_t> early_stop_warmup_epochs;
  std::optional<double> early_stop_ema_alpha;
  std::optional<bool> importance_sampling;
  std::optional<double> imp_alpha, imp_warmup_frac;
  std::optional<std::int64_t> imp_refresh_epochs;
  std::optional<std::string> temporal_mode;
  std::optional<std::int64_t> code_hash_size, code_base_resolution, code_n_levels;
  std::optional<double> code_per_level_scale;
  std::optional<std::int64_t> code_features_per_level;
  std::optional<std::int64_t> t1d_hash_size, t1d_base_resolution, t1d_n_levels;
  std::optional<double> t1d_per_level_scale;
  std::optional<std::int64_t> t1d_features_per_level;
  // Written by the configuration template; kept and written back, not passed
  // to the encoder.
  std::optional<double> ref_t_for_deformation;

  // ---- output
  std::int64_t quantization_bit = 8;
  std::string mask_mode = "dynamic";
  std::optional<std::string> out_dtype;
  bool bake_preview = true;
  bool save_residuals = false;
  BandValues residual_threshold = 0.005;

  // ---- tiled
  bool tiled_enabled = false;       // "enabled"
  std::int64_t xy_tile_size = -1;   // pixels; used only when tiled_enabled
  std::int64_t t_tile_size = -1;    // frames; used only when tiled_enabled
  std::int64_t tile_overlap = 0;    // "overlap", pixels
  std::int64_t t_tile_overlap = 0;  // "t_overlap", frames
  // (row, column) indices of the spatial tiles to encode; none = every tile.
  std::optional<std::vector<std::array<std::int64_t, 2>>> only_tiles;
  // Read the next chunk while the current one trains.
  bool prefetch_chunks = true;

  // Keys this record does not know, kept as read (section -> key -> value,
  // or a whole unknown section) and written back by to_dict.
  Json extras = Json::object();

  // From the nested dictionary (plan_to_config_dict's form, or a YAML file's).
  // Prints one line naming the keys it does not know.
  static VESKConfig from_dict(const Json& config);
  // From a YAML file; FileNotFoundError when it is missing, ValueError naming
  // the file when it does not parse or is not a dictionary of sections.
  static VESKConfig from_yaml(const std::filesystem::path& path);

  // The nested dictionary; settings that are none are left out, so
  // from_dict(to_dict()) gives the same record. Dates as "%Y-%m-%d" at
  // midnight, else "%Y-%m-%d %H:%M:%S".
  Json to_dict() const;
  // to_dict as YAML text, with a heading comment on how to use the file.
  std::string to_yaml() const;
  // Writes to_yaml() to `path` (atomically; missing folders are created).
  void save_yaml(const std::filesystem::path& path) const;

  // A per-chunk setting by its attribute name ("epochs", "train_mode",
  // "quantization_bit", ...) as a JSON value, null when none. A name the
  // record does not hold counts as none.
  Json param(std::string_view name) const;

  // Every setting against its domain (setting_domain), and the settings that
  // bound each other (a loss type or coordinate mode the train mode's
  // trainers run, grid levels the network can lay out, a valid range's low
  // end not above its high end): a
  // ValueError "configuration <section>.<key>: ..." naming the first one
  // outside. from_dict makes this check; compress makes it again for a record
  // changed since.
  void check_settings() const;
};

// A setting refused only once the input is known (a data_scale under which
// the data store as 0). what() is "<setting>: <detail>"; a caller that read
// the setting from a file names the file and the key with setting() and
// detail().
class SettingError : public ValueError {
 public:
  SettingError(std::string setting, std::string detail)
      : ValueError(setting + ": " + detail), setting_(std::move(setting)), detail_(std::move(detail)) {}
  const std::string& setting() const { return setting_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string setting_, detail_;
};

// The loss types the "tcnn_cuda" trainer runs, as it spells them; the native
// trainers run "MSE" and "MSE_RRMSE" of them, in any letter case.
inline constexpr std::array<const char*, 9> kCudaLossTypes = {
    "MSE", "MSE_REL", "MSE_REL03", "MSE_REL_B3_03", "MSE_RRMSE", "L1", "MSE_SAM", "MSE_LAI_FPAR", "S2_SR"};

// The ValueError of `e` for a configuration read from `file`: "<file>:
// configuration <section>.<key>: <detail>".
ValueError setting_error_in_file(const SettingError& e, const std::filesystem::path& file);

// "<section>.<key>" of the setting of attribute name `name` ("data_scale"
// gives "data.data_scale"), or `name` itself when the record has none.
std::string config_key_of(std::string_view name);

// The domain of a setting, one table for the configuration, the command line
// and the options of the tiled encoder and the planner: `name` is an
// attribute name of VESKConfig ("epochs", "train_mode", "data_scale", ...) or
// an option of those ("gpu_mem_gb", "overlap", "t_overlap",
// "preview_max_dim"). Returns what the setting allows ("a whole number from 1
// to 30") when `value` lies outside it, else none. Null lies inside every
// domain (the encoder plans or defaults the setting); so does any value of a
// name without a domain here (a flag, a path, a text kept as written).
std::optional<std::string> setting_domain(std::string_view name, const Json& value);
// ValueError "<where>: <value> is not allowed; it must be <allowed>" when
// `value` lies outside the domain of `name`.
void check_setting(std::string_view name, const Json& value, const std::string& where);
// The same for settings that bound each other: the loss type and the
// coordinate mode must be ones the train mode's trainers run (`train_mode`
// none or "" = the default mode; the loss type has no domain without it).
// `where_of(name)` names a setting in the error.
void check_settings_for_mode(const Json& train_mode, const Json& loss_type, const Json& cords_norm_mode,
                             const std::function<std::string(std::string_view)>& where_of);
// The same for the levels of the two grids ("xy_..." and "t_..."): with the
// base resolution, the per-level scale and the level count all given by
// `value_of(name)` (null: planned), every level must have a resolution the
// native runtime lays out (native::level_resolution).
void check_grid_levels(const std::function<Json(std::string_view)>& value_of,
                       const std::function<std::string(std::string_view)>& where_of);

// A flag as a configuration takes it: true or false and nothing else; any
// other value is a ValueError "<where>: expected true or false, got <value>".
bool read_flag(const Json& value, const std::string& where);
// True when the record's setting of attribute name `name` ("use_log",
// "enable_deformation", ...) is a flag.
bool is_flag_setting(std::string_view name);

// YAML text to a JSON value: plain scalars become null, booleans, integers or
// floats when they read as such; quoted scalars stay text. ValueError on a
// syntax error (with its line).
Json yaml_to_json(std::string_view text);
// A JSON value as block YAML (lists of scalars in flow form); text is always
// double-quoted and floats keep a decimal point, so the file reads back to
// the same values.
std::string json_to_yaml(const Json& value);

}  // namespace vesk
