#pragma once

// One-call compression: describe an input, plan its parameters, turn the plan
// into an editable configuration (estimate_config), encode strictly as a
// configuration says (compress), or both in one call (auto_encode).
//
//   VESKConfig cfg = estimate_config("/data/tiles");   // prints the plan
//   cfg.epochs = 60;
//   compress(cfg);                                      // /data/tiles/tiles.vesk
//
// Every configuration goes through encode_tiled: an untiled configuration is
// one chunk over the full extent. The tiled encoder keeps a run record in its
// working folder, so a rerun after the configuration changed retrains instead
// of mixing models of two configurations.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/tiled/encoder.hpp"

namespace vesk {

// The per-chunk model and training settings compress hands to the tiled
// encoder as overrides (43 names, attribute names of VESKConfig).
const std::vector<std::string>& TILED_PARAM_KEYS();

struct EstimateConfigOptions {
  // GPU memory budget in GB for the planner; none lets it choose.
  std::optional<double> gpu_mem_gb = std::nullopt;
  // Input layout ("hls", "kelvra", "npy", ...); recorded in the configuration
  // as spelled. "dual_var_multiband", "kelvra", "kelvra_lai_fpar" and "hls"
  // are described through their data source, every other input from its
  // file headers.
  std::optional<std::string> dataset_mode = std::nullopt;
  std::optional<Json> layout = std::nullopt;
  // Forced on the planner; <= 0 leaves that axis untiled, none = planned.
  std::optional<std::int64_t> xy_tile_size = std::nullopt;
  std::optional<std::int64_t> t_tile_size = std::nullopt;
  // A whole number n (n x n), [n], [height, width], or null = planned.
  Json block_size = nullptr;
};

// Plans `input_path` and returns its configuration; prints the plan's report.
// Trains nothing, writes nothing. Without `output_path` the container is
// "<name>.vesk" beside a file input, or "<folder>/<folder name>.vesk" inside a
// folder input. The input path is stored absolute with links resolved; a
// given output path is stored as given.
VESKConfig estimate_config(const std::filesystem::path& input_path,
                           const std::optional<std::filesystem::path>& output_path = std::nullopt,
                           const EstimateConfigOptions& options = {});

// Encodes as `config` says and returns the container path as text.
std::string compress(const VESKConfig& config);
// The same for a YAML configuration file.
std::string compress(const std::filesystem::path& config_yaml);

struct AutoEncodeOptions {
  std::optional<double> gpu_mem_gb = std::nullopt;
  // Print the plan and stop: nothing is trained or written.
  bool dry_run = false;
  std::optional<std::int64_t> xy_tile_size = std::nullopt;
  std::optional<std::int64_t> t_tile_size = std::nullopt;
  Json block_size = nullptr;
};

// estimate_config, then compress. Returns the container path, or none for a
// dry run (which prints "\n(dry-run: not training)").
std::optional<std::string> auto_encode(const std::filesystem::path& input_path,
                                       const std::optional<std::filesystem::path>& output_path = std::nullopt,
                                       const AutoEncodeOptions& options = {});

// ---- pieces (exposed for callers and tests) -------------------------------------

// None for null; (n, n) for n or [n]; (a, b) for [a, b] (fractions truncated
// toward zero). Another length: ValueError "block_size must be an int or a
// 1-2 element sequence"; another kind: TypeError.
std::optional<std::array<std::int64_t, 2>> normalize_block_size(const Json& block_size);

// The layout to hand the tiled encoder: the configured layout; for the Kelvra
// modes without one, the two-variable LAI/FPAR layout of `tile_name` with the
// scales of `data_scale`; none otherwise.
std::optional<Json> resolve_compound_layout(const VESKConfig& cfg);

// The override dictionary: the non-none values of TILED_PARAM_KEYS, plus
// "lr_hash" and "batch_size" by their own rules.
Json tiled_params_override(const VESKConfig& cfg);

// The input, output and options compress hands to encode_tiled.
struct TiledCall {
  std::filesystem::path input_path;
  std::filesystem::path output_path;
  EncodeTiledOptions options;
};
TiledCall tiled_call(const VESKConfig& cfg);

// The container a configuration without an output path gets for `input`
// (already absolute).
std::filesystem::path default_output_path(const std::filesystem::path& input);

}  // namespace vesk
