#pragma once

// The dataset-level description of one container, stored as "meta.json": cube
// shape and axes, element type, bands, grid (CRS and geotransform), time axis,
// observing sensors, and the keys of a stored document that no field defines.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/format/affine.hpp"
#include "vesk/format/spec.hpp"

namespace vesk {

struct BandInfo {
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> unit{};
  double scale_factor = 1.0;
  double add_offset = 0.0;
  std::optional<std::vector<double>> valid_range{};
  std::optional<double> fill_value{};
  std::optional<double> center_wavelength{};
  std::optional<std::string> common_name{};
  // The CF standard name of the quantity, when the input declared one.
  std::optional<std::string> standard_name{};

  Json to_dict() const;
  // Keys the record does not define are dropped.
  static BandInfo from_dict(const Json& d);
  bool operator==(const BandInfo&) const = default;
};

struct TimeInfo {
  std::optional<std::vector<std::string>> values{};  // one date-time text per frame
  std::string calendar = "gregorian";
  std::optional<std::string> global_start{};
  std::optional<std::string> global_end{};
  std::optional<std::string> units{};
  std::optional<std::vector<std::int64_t>> sensor_id{};  // one SensorInfo id per frame
  // The frames are known by their day only: the time of day in `values` is a
  // default the input never gave. Written as "dates_only" only when true.
  bool dates_only = false;

  Json to_dict() const;
  static TimeInfo from_dict(const Json& d);
  // Number of entries of `values`; a ValueError when it is unset.
  std::int64_t n_frames() const;
  bool operator==(const TimeInfo&) const = default;
};

struct SensorInfo {
  std::int64_t id = 0;
  std::string name{};
  std::vector<std::string> bands{};  // canonical names of the bands it observed
  std::optional<std::string> platform{};
  std::optional<std::string> instrument{};
  std::optional<std::string> product{};
  std::optional<Json> source_assets{};  // free-form object, carried unchanged

  Json to_dict() const;
  static SensorInfo from_dict(const Json& d);
  bool observes(std::string_view band_name) const;
  bool operator==(const SensorInfo&) const = default;
};

struct Meta {
  std::vector<std::int64_t> shape{};
  std::vector<std::string> axes{};
  std::string dtype{};
  std::vector<BandInfo> bands{};
  std::optional<std::string> crs{};
  std::optional<Affine> transform{};
  std::string pixel_anchor = "upper_left";
  std::optional<double> missing_fill{};
  bool use_log = false;
  std::optional<TimeInfo> time{};
  std::optional<std::vector<SensorInfo>> sensors{};
  // Keys of a stored document that no field defines, written back after the
  // defined keys (never replacing one of them).
  Json extras = Json::object();
  std::string format = std::string(FORMAT_NAME);
  std::string version = std::string(FORMAT_VERSION);

  Json to_dict() const;
  // Checks "format" and "version" (any version text starting with "0.9").
  static Meta from_dict(const Json& d);

  // UTF-8 JSON text of to_dict(). indent unset: one line; n >= 1: n spaces per
  // level; 0 or less: one member per line without indentation.
  std::vector<std::uint8_t> to_json(std::optional<int> indent = 2) const;
  static Meta from_json(std::span<const std::uint8_t> blob);
  static Meta from_json(std::string_view text);

  // Sizes along "band" and "time" (1 when the axis is absent), "y" and "x"
  // (a ValueError when absent). An axis position past the end of `shape` is an
  // IndexError.
  std::int64_t n_bands() const;
  std::int64_t n_frames() const;
  std::int64_t height() const;
  std::int64_t width() const;

  std::optional<SensorInfo> sensor_by_id(std::int64_t sensor_id) const;
  // One flag per band: whether the sensor observed it; unset for an unknown id.
  std::optional<std::vector<bool>> observed_band_mask(std::int64_t sensor_id) const;

  bool operator==(const Meta&) const = default;
};

}  // namespace vesk
