#pragma once

// ZarrStreamingSource: an out-of-core source of training frames over one data
// variable of a local Zarr (v2, consolidated metadata) store. The store is
// opened once; frames are read on demand, converted to physical units
// (scale_factor, add_offset), clipped to the caller's valid range and
// normalised to [0, 1] by it. Fill values become NaN.
//
// Chunk decoding is GDAL's (multidimensional API); CF time decoding, the
// label slice on "time", fill values and the grid's georeferencing are ours.
// The source is safe to read from one thread while another only reads its
// properties; reads themselves are serialised.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {

// A global date as the caller gave it: absent, a date-time, or a date text
// (ISO 8601, such as "2020-01-01" or "2020-01-01 12:00:00").
using ZarrDateArg = std::variant<std::monostate, DateTime, std::string>;

// The argument form of an optional date: absent stays absent.
inline ZarrDateArg zarr_date_arg(const std::optional<DateTime>& d) {
  if (d) return *d;
  return std::monostate{};
}

// Frames as (K, height, width, 1), float16 or float32.
using ZarrFrames = std::variant<NDArray<half>, NDArray<float>>;

// WKT of WGS 84 as the dataset metadata writes it for latitude/longitude grids.
extern const char* const kWgs84Wkt;

struct ZarrSourceOptions {
  // Multiplier from stored to physical values; nullopt takes the variable's
  // "scale_factor" attribute (1.0 when absent).
  std::optional<double> scale_factor = std::nullopt;
  // (vmin, vmax) in physical units: clip and normalisation range of frame
  // reading. vmin > vmax is a ValueError.
  std::optional<std::pair<double, double>> valid_range = std::nullopt;
  // Element type of the frames read_timesteps returns: "float16" or "float32".
  std::string dtype_np = "float16";
};

class ZarrStreamingSource {
 public:
  // Opens the store at `zarr_path` (a local folder holding ".zmetadata"),
  // picks the variable (the only data variable when `variable` is nullopt)
  // and keeps the frames stamped from the start date to one hour before the
  // end date, both included (an absent date leaves that side open).
  ZarrStreamingSource(const std::string& zarr_path, const std::optional<std::string>& variable,
                      const ZarrDateArg& global_start_date, const ZarrDateArg& global_end_date,
                      const ZarrSourceOptions& options = {});
  ~ZarrStreamingSource();
  ZarrStreamingSource(const ZarrStreamingSource&) = delete;
  ZarrStreamingSource& operator=(const ZarrStreamingSource&) = delete;

  std::int64_t n_timesteps() const { return n_; }
  std::int64_t height() const { return h_; }
  std::int64_t width() const { return w_; }
  std::int64_t n_bands() const { return 1; }
  const std::optional<std::pair<double, double>>& valid_range() const { return valid_range_; }
  double scale_factor() const { return scale_factor_; }
  double add_offset() const { return add_offset_; }
  const std::string& variable() const { return variable_; }
  const std::string& zarr_path() const { return zarr_path_; }
  const std::string& dtype_np() const { return dtype_np_; }
  const DateTime& global_start_date() const { return global_start_; }
  const DateTime& global_end_date() const { return global_end_; }
  // Time of every frame of the slice, in stored order (microsecond resolution).
  const std::vector<DateTime>& frame_times() const { return times_; }

  // Frames `time_indices` (any order, repeats allowed) of the time slice as
  // (K, height, width, 1): physical values clipped to the valid range and
  // mapped to [0, 1] by it; no data is NaN. IndexError "time_indices out of
  // range [0, N)" for an index outside the slice; ValueError without a valid
  // range.
  ZarrFrames read_timesteps(std::span<const std::int64_t> time_indices) const;

  // The dataset metadata dictionary: "timestamps", "t_norms", "crs",
  // "transform", "trans_matrix", "width", "height", "n_bands", "bounds",
  // "scale_factor", "source_units", "source_long_name", "source_variable",
  // "source_zarr_path". Latitude/longitude grids get WGS 84; a variable with a
  // projected CRS gets that CRS and its x/y coordinates. Axes may ascend or
  // descend; irregular spacing is a ValueError.
  Json build_meta_info() const;

 private:
  struct Store;

  std::string zarr_path_;
  std::string dtype_np_;
  std::unique_ptr<Store> store_;
  std::string variable_;
  double add_offset_ = 0.0;
  double scale_factor_ = 1.0;
  std::int64_t first_ = 0;  // first stored frame of the slice
  DateTime global_start_;
  DateTime global_end_;
  std::int64_t n_ = 0;
  std::int64_t h_ = 0;
  std::int64_t w_ = 0;
  std::optional<std::pair<double, double>> valid_range_;
  std::vector<DateTime> times_;
  mutable std::mutex read_mutex_;
};

}  // namespace vesk
