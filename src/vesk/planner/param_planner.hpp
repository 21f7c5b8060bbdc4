#pragma once

// Parameter planning: from the shape of an input (a ProbeResult) to the
// parameters of an encoding, without reading pixels or training anything.
//
// estimate_params sizes both hash grids for the region that ONE model covers
// (one spatial tile side counted in blocks, one temporal segment), decides the
// tiling, fills the training and output defaults, and estimates parameters,
// GPU memory, file size and wall time. The result is a Plan; its report is
// the readable explanation, and plan_to_config_dict turns it into the nested
// configuration dictionary that the encoder configuration reads.
//
// Everything here is pure arithmetic: no I/O, no printing, no state, any
// thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/sources/probe_result.hpp"

namespace vesk {

// ---- limits ------------------------------------------------------------------

// log2 of the hash-grid kernel cliff, in table slots times features per level.
inline constexpr int CLIFF_LOG2 = 27;
// Named maximum level counts of the spatial and the temporal grid, for
// callers; the planner sizes its grids with the level solver's own bound,
// SOLVER_L_MAX.
inline constexpr int L_MAX_XY = 10;
inline constexpr int L_MAX_T = 8;
inline constexpr int L_MIN = 2;
// Hash table sizes (log2 of the slots per level).
inline constexpr int HASH_MIN = 16;
inline constexpr int HASH_MAX_XY = 25;
// Named largest temporal table size, for callers; estimate_params caps the
// temporal table at its own ESTIMATE_HASH_MAX_T.
inline constexpr int HASH_MAX_T = 24;

namespace planner_detail {
// The level solver's default upper bound on the level count, which both grids
// of a plan are sized with.
inline constexpr int SOLVER_L_MAX = 16;
// The cap estimate_params puts on the temporal table size (log2).
inline constexpr int ESTIMATE_HASH_MAX_T = 22;
}  // namespace planner_detail
// Fixed activation buffer of the training memory estimate, GB.
inline constexpr double ACTIVATION_BUFFER_GB = 2.0;

// Default multiplier from stored values to physical values, per element type,
// in this order: uint8 (1/255), uint16, int16 (0.0001), float32, float64 (1.0).
const std::vector<std::pair<std::string, double>>& DTYPE_SCALE();
// The multiplier of `dtype`, or none when the type has no entry.
std::optional<double> dtype_scale(const std::string& dtype);

// ---- the plan ----------------------------------------------------------------

// The flat parameter set of a plan, in its fixed key order (to_dict). Grid
// values are sized per model region (tile x segment), not for the whole input.
struct PlanParams {
  std::string project_name;  // "auto_<input folder name>"
  std::int64_t n_bands = 1;
  double data_scale = 1.0;     // the scale the probe's files declare, else DTYPE_SCALE of its dtype, else 1.0
  DateTime global_start_date;  // earliest probe date, at midnight
  DateTime global_end_date;    // day after the latest probe date, at midnight
  // Values outside this range become no data when chunks are read. Set only
  // when the probe knows the range from the data; absent means nothing is
  // masked by range (a configuration may still set one).
  std::optional<std::array<double, 2>> input_valid_range;
  bool input_p99_removal = false;
  std::string dataset_mode = "standard";
  std::int64_t epochs = 30;
  double lr = 0.001;
  double lr_hash = 0.005;
  std::int64_t cords_norm_mode = 3;
  std::string mode = "native_wgpu";
  std::string train_dtype = "auto";
  std::string train_loss_type = "MSE";
  std::int64_t xy_hash_size = HASH_MIN;
  std::int64_t xy_base_resolution = 64;
  std::int64_t xy_n_levels = 12;
  double xy_per_level_scale = 1.1;
  std::int64_t xy_features_per_level = 4;
  std::int64_t t_hash_size = HASH_MIN;
  std::int64_t t_base_resolution = 16;
  std::int64_t t_n_levels = 8;
  double t_per_level_scale = 1.1;
  std::int64_t t_features_per_level = 4;
  double spatial_scale = 0.1;
  std::int64_t decoder_hidden = 64;
  std::int64_t n_hidden_layers = 3;  // never 0: the network needs a hidden layer
  bool disable_temporal = false;
  std::array<std::int64_t, 2> block_size = {1, 1};  // (bh, bw) pixels
  bool enable_deformation = false;
  bool early_stop = true;
  std::int64_t early_stop_patience = 8;
  double early_stop_min_delta_rel = 0.005;
  std::int64_t early_stop_warmup_epochs = 15;
  double early_stop_ema_alpha = 0.3;
  bool importance_sampling = true;
  double imp_alpha = 0.5;
  double imp_warmup_frac = 0.4;
  std::int64_t imp_refresh_epochs = 3;
  bool tiled_enabled = false;
  std::int64_t xy_tile_size = -1;  // pixels per side, -1 = not tiled
  std::int64_t t_tile_size = -1;   // frames per segment, -1 = not segmented
  std::int64_t quantization_bit = 8;
  std::string mask_mode = "dynamic";
  std::string out_dtype = "float32";
  bool bake_preview = true;
  bool save_residuals = false;
  // One threshold per band; a single entry (one band) is written as a plain
  // number in the dictionary form.
  std::vector<double> residual_threshold = {0.005};

  // The flat dictionary: 49 keys in their fixed order (48 when
  // input_valid_range is absent). Dates are written "%Y-%m-%d".
  Json to_dict() const;

  friend bool operator==(const PlanParams&, const PlanParams&) = default;
};

// The seven estimates of a plan.
struct PlanEstimates {
  // Parameters of the spatial and temporal grids. The decoder is NOT included
  // (it is counted only in the advisory GPU check); see _count_hash_params
  // for how this relates to the weights of the built network.
  std::int64_t total_params = 0;
  double total_params_M = 0.0;     // total_params / 1e6
  double gpu_mem_gb = 0.0;         // training memory estimate for total_params
  double gpu_mem_budget_gb = 0.0;  // usable budget
  double gpu_mem_total_gb = 0.0;   // memory the plan was made for
  double file_mb = 0.0;            // grid weights at quantization_bit, MiB
  double wall_min = 0.0;           // training time estimate, >= 1.0

  Json to_dict() const;
  friend bool operator==(const PlanEstimates&, const PlanEstimates&) = default;
};

// An advisory entry: only "WARN" (GPU estimate above the budget) is made.
struct PlanDowngrade {
  std::string rule;
  std::string msg;
  friend bool operator==(const PlanDowngrade&, const PlanDowngrade&) = default;
};

struct Plan {
  PlanParams params;
  PlanEstimates estimated;
  std::vector<PlanDowngrade> downgrades;
  std::string report;
  // The GPU check is advisory: every plan estimate_params makes is feasible.
  bool feasible = true;

  // The text form of a plan is its report.
  const std::string& str() const { return report; }
  friend bool operator==(const Plan&, const Plan&) = default;
};

// Free GPU memory in GB. The planner never queries a device: always none.
std::optional<double> _gpu_free_gb();

// ---- estimation --------------------------------------------------------------

struct EstimateOptions {
  // GPU memory in GB; none plans with 8.0.
  std::optional<double> gpu_mem_gb = std::nullopt;
  // Fraction of gpu_mem_gb that forms the budget (the budget is at least 1 GB).
  double safety_factor = 0.85;
  // (bh, bw) in pixels; none means (1, 1).
  std::optional<std::array<std::int64_t, 2>> block_size_override = std::nullopt;
  // Spatial tile side in pixels: none = automatic (tiles of 1501..2500 above
  // 3000 px); <= 0 or >= the longer image side = no spatial tiling.
  std::optional<std::int64_t> xy_tile_size_override = std::nullopt;
  // Temporal segment in frames: none = automatic (101..200 above 200 frames);
  // <= 0 or >= T = no segmentation. Ignored for a single frame.
  std::optional<std::int64_t> t_tile_size_override = std::nullopt;
};

// The one scale factor the probe's files declare (single_declared_scale of
// its band scaling); nothing when they declare none. Bands that declare an
// offset other than 0, or different scales, are a ValueError naming the first
// frame's file: one scale factor cannot express them.
std::optional<double> declared_data_scale(const ProbeResult& probe);

// Plans `probe` (T, H, W >= 1 and at least one date, else ValueError). A
// scale the files declare is the plan's data_scale (see declared_data_scale).
Plan estimate_params(const ProbeResult& probe, const EstimateOptions& options = {});

// ---- solvers and counts (exposed for callers and tests) -----------------------

struct ScaleLevels {
  double scale = 1.0;
  std::int64_t n_levels = 0;
  friend bool operator==(const ScaleLevels&, const ScaleLevels&) = default;
};

struct SolveScaleOptions {
  double lo = 1.1;
  double hi = 2.0;
  std::int64_t l_min = L_MIN;
  std::int64_t l_max = planner_detail::SOLVER_L_MAX;
  double overshoot = 1.0;
};

// Level count and per-level scale (at most four decimals, rounded up) that
// take `base` to max(extent * overshoot, base) within [lo, hi], starting from
// n_levels_default. A zero base with more than one level is a ValueError.
ScaleLevels _solve_scale_levels(double extent, double base, std::int64_t n_levels_default,
                                const SolveScaleOptions& options = {});
// (target / base)^(1 / (L - 1)), or 1.0 for L <= 1.
double scale_for(double target, double base, std::int64_t n_levels);

struct SolveHashOptions {
  double frac_lo = 0.25;
  double frac_hi = 0.5;
  double target_frac = 0.4;
  std::int64_t hard_cap = HASH_MAX_XY;
};

// Spatial table size (log2): about 40 % of n_cells, kept within 25-50 % and
// then within [HASH_MIN, hard_cap] (HASH_MIN wins over a lower cap).
std::int64_t _solve_hash(double n_cells, const SolveHashOptions& options = {});

// Planning count of one hash grid: level i has round_half_even(base *
// scale^i) (at least 1) cells per axis and min(cells^dims, 2^hash_size)
// entries of `features` values. The built network rounds resolutions up,
// counts vertices and pads tables to multiples of 8, so it holds slightly
// MORE grid weights than this count (under 2 % for planned grids).
// hash_size outside 0..62 is a ValueError.
std::int64_t _count_hash_params(std::int64_t base_res, double scale, std::int64_t n_levels, std::int64_t hash_size,
                                std::int64_t features, std::int64_t dims);
// Planning count of the decoder: input layer, n_hidden_layers square hidden
// layers and output layer, each with biases, no padding.
std::int64_t _decoder_params(std::int64_t hidden, std::int64_t n_hidden_layers, std::int64_t input_dim,
                             std::int64_t output_dim);

// Smallest table size whose finest level holds at most max_collision_ratio
// cells per slot, within [HASH_MIN, hard_cap]. A ratio below 1.0 (or NaN) is
// a ValueError.
std::int64_t solve_hash_size_for_collision_ratio(double base_res, double scale, std::int64_t n_levels,
                                                 std::int64_t dims, double max_collision_ratio = 1.0,
                                                 std::int64_t hard_cap = HASH_MAX_XY);

// Residual threshold for an input of `total_values` values: base, x4 above
// 1e8, x10 above 1e9, x20 above 5e9.
double _residual_threshold_for(std::int64_t total_values, double base = 0.005);
// Training memory in GB: 24 bytes per parameter plus 2.0 + min(0.05 *
// max(1, block_pixels * n_bands), 4.0).
double _estimate_gpu_mem_gb(std::int64_t total_params, std::int64_t block_pixels = 1, std::int64_t n_bands = 3);

// ---- report and configuration --------------------------------------------------

// Last line of the "Estimated:" block of every report: what the estimates
// cover.
inline constexpr const char* kCoverageLine =
    "  (params and file size count the hash-grid weights only; the decoder, masks and residuals add to the file)";

// The readable report of `plan` for `probe` (no trailing line feed).
std::string build_report(const ProbeResult& probe, const Plan& plan);

// The nested configuration dictionary: sections "project", "paths", "data",
// "train", "output", "tiled", in this order. Dates are written "%Y-%m-%d"
// (the configuration file form); the tiled encoder parses them back once.
Json plan_to_config_dict(const Plan& plan, const std::filesystem::path& input_path,
                         const std::filesystem::path& output_model);

}  // namespace vesk
