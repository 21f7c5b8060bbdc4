/*
 * Turns a description of an input image series into hash-grid settings, cost estimates and a
 * printable report. estimate_params leads: it chooses tile sizes first, sizes the spatial and
 * temporal grids for one tile or segment with the solvers, then counts parameters and derives
 * memory, file size and time from that count. The solvers keep no state between calls and raise
 * ValueError on input they cannot size. build_report reads the finished plan and the probe, so it
 * has to run last. plan_to_config_dict regroups the flat to_dict output into configuration
 * sections, matching fields by key name.
 */
#include "vesk/planner/param_planner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "vesk/core/errors.hpp"
#include "vesk/core/repr.hpp"

namespace vesk {

namespace {

// Shared by the dictionary and the report, so a date reads the same in both.
constexpr const char* kDateFormat = "%Y-%m-%d";

// Round to `decimals` places from the exact double value, ties to even.
double round_decimals(double v, int decimals) { return std::strtod(fixed(v, decimals).c_str(), nullptr); }

// Nearest integer, ties to even; the value must be finite.
double round_half_even(double v, const char* what) {
  // build_report casts the result straight to an integer, which is undefined for NaN or infinity,
  // so both are refused here; `what` names the quantity in the message.
  if (!std::isfinite(v)) throw ValueError(std::string("cannot round a non-finite ") + what);
  // nearbyint follows the current rounding mode; ties go to even under the default one, so 2.5
  // gives 2 and 3.5 gives 4.
  return std::nearbyint(v);
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

// Midnight of the calendar date of `t`.
DateTime date_of(const DateTime& t) { return DateTime(t.year(), t.month(), t.day()); }

// The division is done in doubles and rounded up: 7000 over 2500 is 2.8 and gives 3. `b` must not
// be 0.
std::int64_t ceil_div_real(double a, double b) { return static_cast<std::int64_t>(std::ceil(a / b)); }

// Counts one grid of `p`, so that grid's fields must be filled in before the call. The temporal
// grid is counted over three axes, each at the time resolution; spatial_scale does not enter the
// count.
std::int64_t hash_grid_count(const PlanParams& p, bool temporal) {
  if (temporal) {
    return _count_hash_params(p.t_base_resolution, p.t_per_level_scale, p.t_n_levels, p.t_hash_size,
                              p.t_features_per_level, 3);
  }
  return _count_hash_params(p.xy_base_resolution, p.xy_per_level_scale, p.xy_n_levels, p.xy_hash_size,
                            p.xy_features_per_level, 2);
}

}  // namespace

// ---- constants and records ---------------------------------------------------

const std::vector<std::pair<std::string, double>>& DTYPE_SCALE() {
  // Built once, on the first call. The integer factors bring stored numbers to a unit range: 255
  // in uint8 and 10000 in uint16 both become 1.0.
  static const std::vector<std::pair<std::string, double>> table = {
      {"uint8", 1.0 / 255.0}, {"uint16", 0.0001}, {"int16", 0.0001}, {"float32", 1.0}, {"float64", 1.0}};
  return table;
}

// The name must match exactly, case included. An unknown type gives no value, and estimate_params
// then falls back to 1.0.
std::optional<double> dtype_scale(const std::string& dtype) {
  for (const auto& [name, scale] : DTYPE_SCALE()) {
    if (name == dtype) return scale;
  }
  return std::nullopt;
}

// No value means that the files declare no scale, which the report uses to say where the scale
// came from. The path passed along is the first input file, or the folder when the file list is
// empty, so front() is not called on an empty list.
std::optional<double> declared_data_scale(const ProbeResult& probe) {
  if (probe.band_scaling.empty()) return std::nullopt;
  return single_declared_scale(probe.band_scaling,
                               probe.input_files.empty() ? probe.input_folder : probe.input_files.front());
}

// Gives no measurement, so estimate_params works with its 8.0 GB default unless the caller
// supplies a figure.
std::optional<double> _gpu_free_gb() { return std::nullopt; }

// The key names are a contract with plan_to_config_dict, which looks fields up by these strings
// and silently leaves out those it does not find. Rename a key in both places.
Json PlanParams::to_dict() const {
  Json d = Json::object();
  d["project_name"] = project_name;
  d["n_bands"] = n_bands;
  d["data_scale"] = data_scale;
  d["global_start_date"] = global_start_date.strftime(kDateFormat);
  d["global_end_date"] = global_end_date.strftime(kDateFormat);
  // Without a range the key is absent, not null, and the configuration's data section then has no
  // such entry either.
  if (input_valid_range) d["input_valid_range"] = Json::array({(*input_valid_range)[0], (*input_valid_range)[1]});
  d["input_p99_removal"] = input_p99_removal;
  d["dataset_mode"] = dataset_mode;
  d["epochs"] = epochs;
  d["lr"] = lr;
  d["lr_hash"] = lr_hash;
  d["cords_norm_mode"] = cords_norm_mode;
  d["mode"] = mode;
  d["train_dtype"] = train_dtype;
  d["train_loss_type"] = train_loss_type;
  d["xy_hash_size"] = xy_hash_size;
  d["xy_base_resolution"] = xy_base_resolution;
  d["xy_n_levels"] = xy_n_levels;
  d["xy_per_level_scale"] = xy_per_level_scale;
  d["xy_features_per_level"] = xy_features_per_level;
  d["t_hash_size"] = t_hash_size;
  d["t_base_resolution"] = t_base_resolution;
  d["t_n_levels"] = t_n_levels;
  d["t_per_level_scale"] = t_per_level_scale;
  d["t_features_per_level"] = t_features_per_level;
  d["spatial_scale"] = spatial_scale;
  d["decoder_hidden"] = decoder_hidden;
  d["n_hidden_layers"] = n_hidden_layers;
  d["disable_temporal"] = disable_temporal;
  d["block_size"] = Json::array({block_size[0], block_size[1]});
  d["enable_deformation"] = enable_deformation;
  d["early_stop"] = early_stop;
  d["early_stop_patience"] = early_stop_patience;
  d["early_stop_min_delta_rel"] = early_stop_min_delta_rel;
  d["early_stop_warmup_epochs"] = early_stop_warmup_epochs;
  d["early_stop_ema_alpha"] = early_stop_ema_alpha;
  d["importance_sampling"] = importance_sampling;
  d["imp_alpha"] = imp_alpha;
  d["imp_warmup_frac"] = imp_warmup_frac;
  d["imp_refresh_epochs"] = imp_refresh_epochs;
  d["tiled_enabled"] = tiled_enabled;
  d["xy_tile_size"] = xy_tile_size;
  d["t_tile_size"] = t_tile_size;
  d["quantization_bit"] = quantization_bit;
  d["mask_mode"] = mask_mode;
  d["out_dtype"] = out_dtype;
  d["bake_preview"] = bake_preview;
  d["save_residuals"] = save_residuals;
  // A single threshold is written as a plain number; several, or none, are written as a list.
  // Readers of the dictionary have to accept both shapes.
  if (residual_threshold.size() == 1) {
    d["residual_threshold"] = residual_threshold[0];
  } else {
    d["residual_threshold"] = Json(residual_threshold);
  }
  return d;
}

Json PlanEstimates::to_dict() const {
  Json d = Json::object();
  d["total_params"] = total_params;
  d["total_params_M"] = total_params_M;
  d["gpu_mem_gb"] = gpu_mem_gb;
  d["gpu_mem_budget_gb"] = gpu_mem_budget_gb;
  d["gpu_mem_total_gb"] = gpu_mem_total_gb;
  d["file_mb"] = file_mb;
  d["wall_min"] = wall_min;
  return d;
}

// ---- solvers -----------------------------------------------------------------

double scale_for(double target, double base, std::int64_t n_levels) {
  // Solves base * s^(n_levels - 1) = target for s: from 16 to 256 in 3 levels, s is 16^(1/2) = 4,
  // giving 16, 64, 256. A single level has no step to scale, and returning early also avoids a
  // division by zero in the exponent.
  if (n_levels <= 1) return 1.0;
  if (base == 0.0) throw ValueError("base resolution must not be 0");
  return std::pow(target / base, 1.0 / static_cast<double>(n_levels - 1));
}

ScaleLevels _solve_scale_levels(double extent, double base, std::int64_t n_levels_default, const SolveScaleOptions& o) {
  // The target is never below the base, so for a positive base the scale comes out at 1 or more
  // even when the extent is smaller than the coarsest level.
  const double target = std::max(extent * o.overshoot, base);
  std::int64_t L = std::max(o.l_min, n_levels_default);
  // More levels make s smaller and fewer make it larger. The first loop therefore adds levels
  // while s is above `hi`, the second removes them while s is below `lo`, each stopping at its
  // level limit.
  double s = scale_for(target, base, L);
  while (s > o.hi && L < o.l_max) s = scale_for(target, base, ++L);
  while (s < o.lo && L > o.l_min) s = scale_for(target, base, --L);
  // Needed when a level limit stopped the search first. The finest level may then fall short of
  // the target or pass it, as the scale range takes precedence.
  s = std::min(o.hi, std::max(o.lo, s));
  // Up to the next multiple of 0.0001, then snapped to the double of that
  // four-decimal number.
  s = round_decimals(std::ceil(s * 10000.0) / 10000.0, 4);
  // Rounding up rather than to nearest keeps the finest level from dropping below the target
  // through rounding: 1.23451 becomes 1.2346. The level count returned is the one the scale was
  // solved for, so the two belong together.
  return {s, L};
}

// Chooses the exponent h of a table with 2^h slots, aiming at target_frac slots per cell and
// staying within frac_lo and frac_hi where a whole exponent allows it.
std::int64_t _solve_hash(double n_cells, const SolveHashOptions& o) {
  auto lg = [&](double f) {
    // A product below 1, or NaN, is taken as 1 and gives exponent 0, so the integer casts below do
    // not see minus infinity or NaN.
    const double v = f * n_cells;
    return std::log2(v < 1.0 || std::isnan(v) ? 1.0 : v);
  };
  // The lower bound rounds up and the upper one down, so both are whole exponents inside the
  // allowed fractions.
  const auto h_lo = static_cast<std::int64_t>(std::ceil(lg(o.frac_lo)));
  const auto h_hi = static_cast<std::int64_t>(std::floor(lg(o.frac_hi)));
  const auto h_target = static_cast<std::int64_t>(std::nearbyint(lg(o.target_frac)));
  // The lower bound wins when no whole exponent lies in the window: logs of 10.2 and 10.9 give
  // h_lo 11 and h_hi 10, and the result is 11.
  const std::int64_t h = std::max(h_lo, std::min(h_hi, h_target));
  // HASH_MIN is applied last and so wins over a hard_cap set below it.
  return std::max<std::int64_t>(HASH_MIN, std::min(o.hard_cap, h));
}

// Sums, level by level, the smaller of the grid's cells and the table's slots, times the features.
// With base 64, scale 2, two levels, hash_size 13, 4 features and 2 dims, the levels have 4096 and
// 16384 cells against 8192 slots, so the total is (4096 + 8192) * 4 = 49152. No levels gives 0.
std::int64_t _count_hash_params(std::int64_t base_res, double scale, std::int64_t n_levels, std::int64_t hash_size,
                                std::int64_t features, std::int64_t dims) {
  if (hash_size < 0) throw ValueError("hash_size must not be negative, got " + std::to_string(hash_size));
  // 2^62 is the largest power of two that fits a signed 64-bit integer, and it still leaves room
  // for the slots + 1 marker used below.
  if (hash_size > 62) throw ValueError("hash_size must be at most 62, got " + std::to_string(hash_size));
  const std::int64_t slots = std::int64_t{1} << hash_size;
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < n_levels; ++i) {
    const double r =
        round_half_even(static_cast<double>(base_res) * std::pow(scale, static_cast<double>(i)), "level resolution");
    std::int64_t used = slots;
    // When one axis alone has as many cells as the table has slots, the table is full and no power
    // is needed. The test also keeps resolutions too large for an integer away from the cast.
    if (r < static_cast<double>(slots)) {
      // The power stops as soon as it passes the table: only min(cells, slots) counts.
      const std::int64_t res = std::max<std::int64_t>(1, static_cast<std::int64_t>(r));
      std::int64_t cells = 1;
      // Saturate at one past the table: with tables of 2^32 slots and more,
      // cells * res could overflow before the comparison stops the loop.
      for (std::int64_t d = 0; d < dims && cells <= slots; ++d) {
        // On overflow the builtin leaves a wrapped product in `cells`, so it is replaced at once.
        // The marker ends the loop, and the min after it brings the count back to `slots`.
        if (__builtin_mul_overflow(cells, res, &cells) || cells > slots) cells = slots + 1;
      }
      used = std::min(cells, slots);
    }
    std::int64_t add = 0;
    // The product is checked before the sum, and the sum is skipped if the product already
    // overflowed, so a wrapped value is never returned.
    if (__builtin_mul_overflow(used, features, &add) || __builtin_add_overflow(total, add, &total)) {
      throw ValueError("hash-grid parameter count does not fit 64 bits");
    }
  }
  return total;
}

// Adds weights and biases of an input layer, n_hidden_layers square layers and an output layer.
// With input 4, hidden 8, one hidden layer and output 2 that is 40 + 72 + 18 = 130. The square
// layers come on top of the input layer, so a count of 0 still leaves two layers.
std::int64_t _decoder_params(std::int64_t hidden, std::int64_t n_hidden_layers, std::int64_t input_dim,
                             std::int64_t output_dim) {
  return input_dim * hidden + hidden + n_hidden_layers * (hidden * hidden + hidden) + hidden * output_dim + output_dim;
}

// Finds the smallest exponent at which the finest level has at most max_collision_ratio cells per
// slot, before the limits apply. For 100 x 100 cells and a ratio of 4, 2500 slots are needed; log2
// is about 11.3, so the exponent is 12.
std::int64_t solve_hash_size_for_collision_ratio(double base_res, double scale, std::int64_t n_levels,
                                                 std::int64_t dims, double max_collision_ratio, std::int64_t hard_cap) {
  // Written as a negation so that NaN, for which every comparison is false, is refused as well.
  if (!(max_collision_ratio >= 1.0)) throw ValueError("max_collision_ratio must be >= 1.0");
  const double finest = base_res * std::pow(scale, static_cast<double>(n_levels - 1));
  // At least one cell per axis, so the logarithm below gets a positive number.
  const double r = std::max(1.0, round_half_even(finest, "finest resolution"));
  // cells = r^dims; past 2^62 the exact count no longer matters (every cap is
  // far below), so the power is taken in doubles there.
  double q = std::pow(r, static_cast<double>(dims));
  // Under this bound the integer product cannot overflow: r is at least 1, so partial products do
  // not exceed the final one, and the distance to 2^63 (about 9.2e18) absorbs the rounding of pow.
  if (q < 4.0e18) {
    std::int64_t cells = 1;
    for (std::int64_t d = 0; d < dims; ++d) cells *= static_cast<std::int64_t>(r);
    q = static_cast<double>(std::max<std::int64_t>(cells, 1));
  }
  const double needed_d = std::ceil(std::log2(q / max_collision_ratio));
  // An infinite ratio passes the first check but makes the quotient 0 and its logarithm minus
  // infinity, which must not reach the integer cast.
  if (!std::isfinite(needed_d)) throw ValueError("max_collision_ratio must be finite");
  const auto needed = static_cast<std::int64_t>(needed_d);
  // A ratio larger than the cell count gives a negative exponent, which HASH_MIN lifts. HASH_MIN
  // also wins over a smaller hard_cap.
  return std::max<std::int64_t>(HASH_MIN, std::min(hard_cap, needed));
}

// Larger inputs get a coarser threshold, in steps whose upper bounds are inclusive. With base
// 0.005 the steps are 0.005, 0.02, 0.05 and 0.1; 1000 x 1000 pixels, 4 bands and 100 frames make
// 400 million values and give 0.02.
double _residual_threshold_for(std::int64_t total_values, double base) {
  if (total_values <= 100'000'000) return base;
  if (total_values <= 1'000'000'000) return base * 4.0;
  if (total_values <= 5'000'000'000) return base * 10.0;
  return base * 20.0;
}

// The weight part grows with the parameters at 12 bytes each, doubled: 100 million parameters take
// about 2.2 GB. The activation part depends only on the output channels, and its variable share
// stops growing at 80 channels, where 0.05 * 80 reaches 4.0.
double _estimate_gpu_mem_gb(std::int64_t total_params, std::int64_t block_pixels, std::int64_t n_bands) {
  const double weights_gb = static_cast<double>(total_params * 12) * 2.0 / 1073741824.0;
  const std::int64_t out_channels = std::max<std::int64_t>(1, block_pixels * n_bands);
  const double activation_gb = ACTIVATION_BUFFER_GB + std::min(0.05 * static_cast<double>(out_channels), 4.0);
  return weights_gb + activation_gb;
}

// ---- estimation --------------------------------------------------------------

Plan estimate_params(const ProbeResult& probe, const EstimateOptions& options) {
  // The triggers are compared with a strict greater-than, so a side of exactly 3000 pixels or a
  // series of exactly 200 frames stays whole. The report text quotes both limits and has to change
  // along with them.
  constexpr std::int64_t XY_TILE_TRIGGER = 3000, XY_TILE_MIN = 1500, XY_TILE_MAX = 2500;
  constexpr std::int64_t T_TILE_TRIGGER = 200, T_TILE_MIN = 100, T_TILE_MAX = 200;
  if (probe.H < 1 || probe.W < 1 || probe.T < 1) {
    throw ValueError("probe shape must be positive, got T=" + std::to_string(probe.T) +
                     " H=" + std::to_string(probe.H) + " W=" + std::to_string(probe.W));
  }
  if (probe.n_bands < 1) throw ValueError("probe n_bands must be at least 1, got " + std::to_string(probe.n_bands));
  // The start and end dates are read through iterators to the smallest and largest entry, which an
  // empty list does not have.
  if (probe.dates.empty()) throw ValueError("probe has no dates");

  // 1. GPU budget.
  double gpu_mem_gb = 8.0;
  // The caller's figure comes first, then a detected one, then the default.
  if (options.gpu_mem_gb) {
    gpu_mem_gb = *options.gpu_mem_gb;
  } else if (auto detected = _gpu_free_gb()) {
    gpu_mem_gb = *detected;
  }
  const double product = gpu_mem_gb * options.safety_factor;
  // The budget only decides the warning and appears in the estimates; no grid size below depends
  // on it.
  const double mem_budget = product > 1.0 ? product : 1.0;  // NaN gives the floor too

  // 2-3. Shape and block.
  const std::int64_t H = probe.H, W = probe.W, T = probe.T;
  // Both axes share one resolution, so the longer one sets the size of the spatial grid.
  const std::int64_t side = std::max(H, W);
  const std::int64_t pixels = H * W;
  const auto block = options.block_size_override.value_or(std::array<std::int64_t, 2>{1, 1});
  const std::int64_t bh = block[0], bw = block[1];
  if (bh < 1 || bw < 1) {
    throw ValueError("block_size_override must be positive, got (" + std::to_string(bh) + ", " + std::to_string(bw) +
                     ")");
  }
  const std::int64_t block_pixels = bh * bw;

  // 4. Spatial tiling: the grid is sized for one tile.
  std::int64_t xy_tile_size = -1, spatial_extent = side;
  if (options.xy_tile_size_override) {
    const std::int64_t ov = *options.xy_tile_size_override;
    // An override that is not positive, or not smaller than the image, switches spatial tiling
    // off. The automatic rule is not tried then, so an override of 0 keeps even an 8000-pixel side
    // whole.
    if (ov > 0 && ov < side) xy_tile_size = spatial_extent = ov;
  } else if (side > XY_TILE_TRIGGER) {
    const std::int64_t n_tiles_side = std::max<std::int64_t>(1, ceil_div_real(double(side), double(XY_TILE_MAX)));
    // Takes the fewest tiles of at most XY_TILE_MAX and spreads the side evenly over them. A side
    // of 7000 needs 3 tiles, each ceil(7000 / 3) = 2334 pixels, instead of two full tiles and a
    // narrow remainder.
    xy_tile_size = std::max(XY_TILE_MIN, std::min(XY_TILE_MAX, ceil_div_real(double(side), double(n_tiles_side))));
    spatial_extent = xy_tile_size;
  }

  // 5. Temporal segmentation: the temporal grid is sized for one segment.
  std::int64_t t_tile_size = -1, temporal_extent = T;
  if (options.t_tile_size_override) {
    const std::int64_t ov = *options.t_tile_size_override;
    // Same rule as for the spatial override: a value outside 1 to T - 1 leaves the series in one
    // piece, however long it is.
    if (ov > 0 && ov < T) t_tile_size = temporal_extent = ov;
  } else if (T > T_TILE_TRIGGER) {
    const std::int64_t n_t_seg = std::max<std::int64_t>(1, ceil_div_real(double(T), double(T_TILE_MAX)));
    // Evenly spread as for the tiles: 450 frames need 3 segments of 150.
    t_tile_size = std::max(T_TILE_MIN, std::min(T_TILE_MAX, ceil_div_real(double(T), double(n_t_seg))));
    temporal_extent = t_tile_size;
  }

  PlanParams p;
  p.tiled_enabled = xy_tile_size > 0 || t_tile_size > 0;
  p.xy_tile_size = xy_tile_size;
  p.t_tile_size = t_tile_size;
  p.block_size = {bh, bw};

  // 7. Spatial grid: it resolves blocks, since one query decodes a whole block.
  p.xy_base_resolution = 64;
  p.xy_features_per_level = 4;
  const std::int64_t bmul = std::max(bh, bw);
  // The extent in blocks along the longer block edge, rounded up so that a partly filled block
  // counts: 2334 pixels with an edge of 4 give 584.
  const std::int64_t block_extent = std::max<std::int64_t>(1, ceil_div_real(double(spatial_extent), double(bmul)));
  // The overshoot places the target one percent past the extent, so the finest level is slightly
  // finer than one cell per block.
  const auto xy = _solve_scale_levels(double(block_extent), double(p.xy_base_resolution), 12,
                                      {.overshoot = 1.01});
  p.xy_per_level_scale = xy.scale;
  p.xy_n_levels = xy.n_levels;
  p.xy_hash_size = _solve_hash(double(block_extent) * double(block_extent), {.hard_cap = HASH_MAX_XY});

  // 8. Temporal grid.
  if (T == 1) {
    // A single frame has no time axis to encode. The temporal fields still get small valid values
    // because to_dict writes them out, but the counts below leave them out.
    p.disable_temporal = true;
    p.t_base_resolution = 4;
    p.t_per_level_scale = 1.0;
    p.t_n_levels = 1;
    p.t_hash_size = 8;
    p.t_features_per_level = 1;
    p.spatial_scale = 1.0;
  } else {
    p.disable_temporal = false;
    p.t_base_resolution = 16;
    p.t_features_per_level = 4;
    const auto tl = _solve_scale_levels(double(temporal_extent), double(p.t_base_resolution), 8);
    p.t_per_level_scale = tl.scale;
    p.t_n_levels = tl.n_levels;
    // The temporal grid spans x, y and t: shrink its spatial axes until the
    // effective cell count fits the temporal table cap.
    double spatial_scale = 0.1;
    std::int64_t t_hash = 0;
    for (;;) {
      const double te = double(temporal_extent);
      // Both spatial axes are taken as the time extent times spatial_scale. For 200 frames at 0.1
      // that is 8,000,000 * 0.01 = 80,000 cells, with a logarithm of about 16.3 and thus exponent
      // 16.
      const double eff_voxels = te * te * te * spatial_scale * spatial_scale;
      t_hash = static_cast<std::int64_t>(std::nearbyint(std::log2(std::max(eff_voxels, 1.0))));
      // Each shrink by 0.7 roughly halves the cells and lowers the exponent by about one. The
      // second condition bounds the loop: from 0.1 the scale reaches 0.0168 after five shrinks and
      // stops there, even if the cap is still exceeded.
      if (t_hash <= planner_detail::ESTIMATE_HASH_MAX_T || spatial_scale <= 0.02) break;
      spatial_scale *= 0.7;
    }
    p.spatial_scale = round_decimals(spatial_scale, 4);
    // The upper clamp covers the case where the loop ended on the smallest scale and not on the
    // cap.
    p.t_hash_size = std::max<std::int64_t>(HASH_MIN, std::min<std::int64_t>(planner_detail::ESTIMATE_HASH_MAX_T, t_hash));
  }

  // Parameter set: input description and defaults.
  std::filesystem::path folder = probe.input_folder;
  // A path ending in a separator has an empty last component; stepping to the parent recovers the
  // folder name, so "scenes/" and "scenes" both give "auto_scenes".
  if (folder.filename().empty()) folder = folder.parent_path();
  p.project_name = "auto_" + folder.filename().string();
  p.n_bands = probe.n_bands;
  // A scale the files declare is what their numbers mean; the type's default
  // stands in only for files that declare none.
  p.data_scale = declared_data_scale(probe).value_or(dtype_scale(probe.dtype).value_or(1.0));
  // Takes the extremes by comparison, so the dates need not be sorted.
  const auto [first, last] = std::minmax_element(probe.dates.begin(), probe.dates.end());
  p.global_start_date = date_of(*first);
  // The end is the midnight after the last frame's day, so a frame taken at any hour of that day
  // lies before it: a last frame on 2020-03-31 gives 2020-04-01.
  p.global_end_date = date_of(*last).add_days(1);
  p.input_valid_range = probe.valid_range;

  // 1 (second half). Residual threshold over the whole input.
  std::int64_t total_values = 0;
  if (__builtin_mul_overflow(pixels, probe.n_bands, &total_values) ||
      __builtin_mul_overflow(total_values, T, &total_values)) {
    // A product too large for 64 bits is held at the maximum, which falls into the highest
    // threshold step, where so large an input belongs.
    total_values = std::numeric_limits<std::int64_t>::max();
  }
  // One entry per band, with equal values to start from.
  p.residual_threshold.assign(static_cast<std::size_t>(probe.n_bands), _residual_threshold_for(total_values, 0.005));

  // Advisory GPU check, decoder included.
  Plan plan;
  const std::int64_t spatial_count = hash_grid_count(p, false);
  const std::int64_t temporal_count = p.disable_temporal ? 0 : hash_grid_count(p, true);
  // The decoder takes the features of each level of both grids: 12 spatial and 8 temporal levels
  // with 4 features each make 48 + 32 = 80 inputs.
  const std::int64_t input_dim =
      p.xy_features_per_level * p.xy_n_levels + (p.disable_temporal ? 0 : p.t_features_per_level * p.t_n_levels);
  // The decoder emits one value per band for each pixel of a block, so larger blocks enlarge its
  // output layer.
  const std::int64_t adv_total =
      spatial_count + temporal_count +
      _decoder_params(p.decoder_hidden, p.n_hidden_layers, input_dim, p.n_bands * block_pixels);
  const double adv_mem = _estimate_gpu_mem_gb(adv_total, block_pixels, probe.n_bands);
  // Going over the budget only adds a warning; the parameters stay unchanged and the plan is still
  // marked feasible.
  if (adv_mem > mem_budget) {
    plan.downgrades.push_back({"WARN", "estimated GPU need " + fixed(adv_mem, 1) + " GB > budget " +
                                           fixed(mem_budget, 1) +
                                           " GB. Params kept as-is (size-driven). If training OOMs, lower "
                                           "tile_size or xy_hash_size."});
  }

  // Estimates over the grids alone.
  PlanEstimates& e = plan.estimated;
  // The decoder is left out here, unlike in the advisory total, so the memory figure below can be
  // lower than the one in the warning.
  e.total_params = spatial_count + temporal_count;
  e.total_params_M = double(e.total_params) / 1e6;
  e.gpu_mem_gb = _estimate_gpu_mem_gb(e.total_params, block_pixels, probe.n_bands);
  e.gpu_mem_budget_gb = mem_budget;
  // The figure before the safety factor; the report prints it as free memory.
  e.gpu_mem_total_gb = gpu_mem_gb;
  // Bits per parameter turned into bytes, then into units of 2^20: 100 million parameters at 8
  // bits come to about 95 MB.
  e.file_mb = double(e.total_params) * (double(p.quantization_bit) / 8.0) / 1048576.0;
  // One query covers a whole block, so larger blocks need fewer. The product is formed in doubles,
  // which avoids integer overflow on long series.
  const double queries_total = std::floor(double(pixels) * double(T) / double(std::max<std::int64_t>(1, block_pixels)));
  // The query rate is 350,000 per second at 224 million parameters and falls with the power 0.4 of
  // the size: 32 times the parameters make it 4 times slower.
  const double qps = 350000.0 * std::pow(2.24e8 / double(std::max<std::int64_t>(1, e.total_params)), 0.4);
  e.wall_min = std::max(1.0, queries_total / std::max(1.0, qps) / 60.0);

  // `p` is moved from here on, so later code has to read plan.params.
  plan.params = std::move(p);
  plan.feasible = true;
  // Must stay the last step, since the text is made from the parameters, estimates, warnings and
  // feasible flag set above.
  plan.report = build_report(probe, plan);
  return plan;
}

// ---- report ------------------------------------------------------------------

std::string build_report(const ProbeResult& probe, const Plan& plan) {
  // Checked again because the report can also be requested for a plan and probe that did not come
  // straight from estimate_params.
  if (probe.dates.empty()) throw ValueError("probe has no dates");
  const PlanParams& p = plan.params;
  const PlanEstimates& e = plan.estimated;
  std::vector<std::string> lines;
  // Lines are collected without line ends and joined at the bottom.
  auto add = [&](std::string s) { lines.push_back(std::move(s)); };
  auto num = [](std::int64_t v) { return std::to_string(v); };

  const std::int64_t bh = p.block_size[0], bw = p.block_size[1];
  const std::int64_t bmul = std::max(bh, bw);
  const bool xy_on = p.xy_tile_size > 0, t_on = p.t_tile_size > 0;
  // Repeats the choice made in estimate_params, one tile or the longer image side, so the ratios
  // below refer to the extent the grid was sized for.
  const std::int64_t extent = xy_on ? p.xy_tile_size : std::max(probe.H, probe.W);
  const auto finest_xy_block = static_cast<std::int64_t>(round_half_even(
      double(p.xy_base_resolution) * std::pow(p.xy_per_level_scale, double(p.xy_n_levels - 1)), "finest resolution"));
  const std::int64_t block_side = (extent + bmul - 1) / bmul;
  // Finest cells per block along one axis; 1.00 or more means the finest level separates
  // neighbouring blocks.
  const double cov = double(finest_xy_block) / double(std::max<std::int64_t>(block_side, 1));
  const double slots = std::ldexp(1.0, static_cast<int>(p.xy_hash_size));
  const double hash_slots_m = slots / 1048576.0;
  // Table slots per block of the sized area: 2^22 slots over 2000 x 2000 blocks give 1.05. The "M"
  // in the report stands for 2^20 slots, so 2^22 prints as 4.0M.
  const double hash_ratio = slots / double(std::max<std::int64_t>(block_side * block_side, 1));

  const auto [first, last] = std::minmax_element(probe.dates.begin(), probe.dates.end());
  add("--- Auto-estimated params -------------------------");
  add("Input: " + probe.input_folder.string());
  add("  Files:   " + num(std::int64_t(probe.input_files.size())) + "  (" +
      fixed(double(probe.file_size_total) / 1048576.0, 1) + " MB on disk)");
  add("  Frames:  " + num(probe.T) + "  (" + (probe.T == 1 ? "single frame, disable_temporal=ON" : "time-series") +
      ")");
  add("  Shape:   " + num(probe.H) + " x " + num(probe.W) + " x " + num(probe.n_bands) + " bands  (" + probe.dtype +
      ")");
  // The scale the values will be stored and read under, and whose it is.
  add("  Scale:   values x " + float_repr(p.data_scale) +
      (declared_data_scale(probe) ? std::string("  (the files' band scale)")
                                  : std::string("  (the default for the type: the files declare no scale)")));
  add("  Dates:   " + first->strftime(kDateFormat) + " -> " + last->strftime(kDateFormat));
  if (probe.crs && !probe.crs->empty()) {
    // Cut at 60 characters, not bytes: never split a UTF-8 sequence.
    const std::string& crs = *probe.crs;
    std::size_t pos = 0, chars = 0;
    while (pos < crs.size() && chars < 60) {
      // Steps over a lead byte; the loop after it skips the continuation bytes, which start with
      // the bits 10. A two-byte character thus moves `pos` by 2 and `chars` by 1.
      ++pos;
      while (pos < crs.size() && (static_cast<unsigned char>(crs[pos]) & 0xC0) == 0x80) ++pos;
      ++chars;
    }
    add("  CRS:     " + crs.substr(0, pos) + (pos < crs.size() ? "..." : ""));
  }
  for (const auto& note : probe.notes) add("  Note:    " + note);

  add("");
  add("Tiling:");
  std::int64_t n_r = 0, n_c = 0, n_t = 0;
  if (xy_on) {
    // Division rounded up, so a partial tile at the edge counts: 5000 rows in tiles of 2334 make
    // 3.
    n_r = (probe.H + p.xy_tile_size - 1) / p.xy_tile_size;
    n_c = (probe.W + p.xy_tile_size - 1) / p.xy_tile_size;
    add("  XY: xy_tile_size=" + num(p.xy_tile_size) + "  ->  " + num(n_r) + "x" + num(n_c) +
        " spatial tiles (hyperparams sized per tile, extent=" + num(extent) + ")");
  } else {
    add("  XY: off (image <= 3000 px) \u2014 full image, extent=" + num(extent));
  }
  if (t_on) {
    n_t = (probe.T + p.t_tile_size - 1) / p.t_tile_size;
    add("  T:  t_tile_size=" + num(p.t_tile_size) + "  ->  " + num(n_t) +
        " temporal segments (t-hyperparams sized per segment)");
  } else if (probe.T > 1) {
    add("  T:  off (<= 200 frames) \u2014 single time chunk over " + num(probe.T) + " frames");
  }
  // With only one kind of tiling its own line already gives the total, and the other count is
  // still 0.
  if (xy_on && t_on) {
    add("  => " + num(n_r * n_c) + " x " + num(n_t) + " = " + num(n_r * n_c * n_t) + " total chunks");
  }

  add("");
  add("Spatial:");
  const std::string grid = "(n_levels=" + num(p.xy_n_levels) + ", base=" + num(p.xy_base_resolution) +
                           ", scale=" + float_repr(p.xy_per_level_scale) + ")";
  // Blocks of one pixel are described in pixels; larger ones in block cells, along with the
  // decoder channels they cause.
  if (bh == 1 && bw == 1) {
    add("  finest " + num(finest_xy_block) + " px = " + fixed(cov, 2) + "x extent  " + grid);
    add("  hash_size=" + num(p.xy_hash_size) + " (" + fixed(hash_slots_m, 1) + "M slots, " + fixed(hash_ratio, 2) +
        "x extent\u00b2),  features_per_level=" + num(p.xy_features_per_level));
  } else {
    add("  block_size=(" + num(bh) + ", " + num(bw) + ") (decoder outputs " + num(p.n_bands * bh * bw) +
        " channels per query)");
    add("  finest " + num(finest_xy_block) + " cells = " + fixed(cov, 2) + "x block grid (" + num(block_side) +
        " cells/axis = extent / " + num(bmul) + ")  " + grid);
    add("  hash_size=" + num(p.xy_hash_size) + " (" + fixed(hash_slots_m, 1) + "M slots, " + fixed(hash_ratio, 2) +
        "x block grid\u00b2),  features_per_level=" + num(p.xy_features_per_level));
  }

  if (!p.disable_temporal) {
    const auto t_finest = static_cast<std::int64_t>(round_half_even(
        double(p.t_base_resolution) * std::pow(p.t_per_level_scale, double(p.t_n_levels - 1)), "finest steps"));
    add("");
    add("Temporal:");
    add("  finest " + num(t_finest) + " steps  (n_levels=" + num(p.t_n_levels) + ", base=" + num(p.t_base_resolution) +
        ", scale=" + float_repr(p.t_per_level_scale) + ")");
    add("  hash_size=" + num(p.t_hash_size) + ", features_per_level=" + num(p.t_features_per_level) +
        ", spatial_scale=" + float_repr(p.spatial_scale));
  }

  add("");
  add("Decoder: " + num(p.decoder_hidden) + " x " + num(p.n_hidden_layers) + "  |  quant: int" +
      num(p.quantization_bit) + "  |  mask: " + p.mask_mode + "  |  residuals: " + bool_text(p.save_residuals));
  add("");
  add("Estimated:");
  add("  total params:    " + fixed(e.total_params_M, 1) + " M");
  // The mark compares the estimate for the grids alone with the budget after the safety factor,
  // not with the free figure printed beside it.
  add("  GPU memory:      " + fixed(e.gpu_mem_gb, 1) + " GB  (budget " + fixed(e.gpu_mem_budget_gb, 1) + " GB, free " +
      fixed(e.gpu_mem_total_gb, 1) + " GB)" + (e.gpu_mem_gb <= e.gpu_mem_budget_gb ? "  [OK]" : "  [OVER]"));
  add("  file size:       ~" + fixed(e.file_mb, 0) + " MB");
  add("  wall time:       ~" + fixed(e.wall_min, 0) + " min (epochs=" + num(p.epochs) + ", with early stop)");
  // Without this a user reads the parameter count and file size as the whole
  // container.
  add(std::string(kCoverageLine));

  add("");
  add("--- Phase 2 feasibility ---------------------------------");
  if (plan.downgrades.empty()) add("  no downgrades needed.");
  for (const auto& d : plan.downgrades) add("  [" + d.rule + "] " + d.msg);
  if (!plan.feasible) {
    add("");
    add("!! NOT FEASIBLE on this GPU with these inputs.");
  }

  std::string out;
  // Line ends go between the lines only, so the text does not end in one and the caller adds its
  // own if needed.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- configuration dictionary ------------------------------------------------

Json plan_to_config_dict(const Plan& plan, const std::filesystem::path& input_path,
                         const std::filesystem::path& output_model) {
  // The lists decide which section a parameter lands in. A new field in to_dict stays out of the
  // configuration until its key is added to one of them.
  static const std::vector<std::string> data_keys = {"dataset_mode",     "n_bands",    "global_start_date",
                                                     "global_end_date",  "data_scale", "input_valid_range",
                                                     "input_p99_removal"};
  static const std::vector<std::string> train_keys = {"epochs",
                                                      "lr",
                                                      "lr_hash",
                                                      "batch_size",
                                                      "use_log",
                                                      "cords_norm_mode",
                                                      "force_zero_training",
                                                      "mode",
                                                      "train_dtype",
                                                      "train_loss_type",
                                                      "xy_hash_size",
                                                      "xy_base_resolution",
                                                      "xy_n_levels",
                                                      "xy_per_level_scale",
                                                      "xy_features_per_level",
                                                      "t_hash_size",
                                                      "t_base_resolution",
                                                      "t_n_levels",
                                                      "t_per_level_scale",
                                                      "t_features_per_level",
                                                      "spatial_scale",
                                                      "decoder_hidden",
                                                      "n_hidden_layers",
                                                      "disable_temporal",
                                                      "block_size",
                                                      "enable_deformation",
                                                      "early_stop",
                                                      "early_stop_patience",
                                                      "early_stop_min_delta_rel",
                                                      "early_stop_warmup_epochs",
                                                      "early_stop_ema_alpha",
                                                      "importance_sampling",
                                                      "imp_alpha",
                                                      "imp_warmup_frac",
                                                      "imp_refresh_epochs"};
  static const std::vector<std::string> output_keys = {"quantization_bit", "mask_mode",      "out_dtype",
                                                       "bake_preview",     "save_residuals", "residual_threshold"};
  const Json params = plan.params.to_dict();
  auto pick = [&](const std::vector<std::string>& keys) {
    Json section = Json::object();
    for (const auto& k : keys) {
      // Keys that to_dict does not provide, such as batch_size or an unset input_valid_range, are
      // skipped, so the section has no entry for them rather than a null.
      if (auto it = params.find(k); it != params.end()) section[k] = *it;
    }
    return section;
  };
  Json out = Json::object();
  out["project"] = Json::object();
  out["project"]["name"] = plan.params.project_name;
  out["project"]["description"] =
      "Auto-generated by `vesklib auto_encode --save-config`. Edit freely, then run: vesklib compress -c <this "
      "file>";
  out["paths"] = Json::object();
  out["paths"]["input_path"] = input_path.string();
  out["paths"]["output_model"] = output_model.string();
  out["data"] = pick(data_keys);
  out["train"] = pick(train_keys);
  out["output"] = pick(output_keys);
  // Tiling settings have their own section and are read from the plan directly. A size of -1 means
  // no tiling along that direction.
  Json tiled = Json::object();
  tiled["enabled"] = plan.params.tiled_enabled;
  tiled["xy_tile_size"] = plan.params.xy_tile_size;
  tiled["t_tile_size"] = plan.params.t_tile_size;
  // The plan has no overlap setting, so both overlaps are written as 0 to give the user an entry
  // to edit.
  tiled["overlap"] = 0;
  tiled["t_overlap"] = 0;
  out["tiled"] = std::move(tiled);
  return out;
}

}  // namespace vesk
