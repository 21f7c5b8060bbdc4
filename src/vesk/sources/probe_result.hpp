#pragma once
// ProbeResult: an input described from its headers and file names alone. The
// probe, the data sources and the tiled encoder fill it; the planner reads it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {

// Metadata of an input dataset (single TIF or folder of TIFs).
struct ProbeResult {
  std::filesystem::path input_folder;
  std::vector<std::filesystem::path> input_files;
  std::int64_t H = 0;
  std::int64_t W = 0;
  std::int64_t T = 0;
  std::int64_t n_bands = 0;
  std::string dtype;
  std::vector<DateTime> dates;
  bool has_nodata = false;
  std::optional<std::string> crs;
  // (left, bottom, right, top) in CRS units.
  std::optional<std::array<double, 4>> bounds;
  std::int64_t file_size_total = 0;
  // (min, max) of the valid values when the data itself says so (a declared
  // valid range); none when unknown. The planner passes it on as the plan's
  // input range and never invents one.
  std::optional<std::array<double, 2>> valid_range;
  // The scale and offset each band of the first frame's file declares (every
  // frame is read as that file says); empty when the input has no such record.
  std::vector<BandScaling> band_scaling;
  std::vector<std::string> notes;
  // The AppleDouble files (see apple_double_name) the folder's listing left
  // out, which one of the notes names.
  std::size_t apple_double_files = 0;

  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

}  // namespace vesk
