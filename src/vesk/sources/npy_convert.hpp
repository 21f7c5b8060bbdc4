#pragma once

// A folder of dated GeoTIFFs converted to an NPY series folder: one (H, W, C)
// NPY file per frame, in the files' own element type and values, and
// "metadata.json" describing the series and its frame order.

#include <filesystem>
#include <optional>

#include "vesk/core/json.hpp"

namespace vesk {

inline constexpr const char* METADATA_FILENAME = "metadata.json";
inline constexpr int NPY_SERIES_FORMAT_VERSION = 1;

// null, the text "NaN", or the value as a real.
Json json_nodata(const std::optional<double>& value);
// Whether two nodata values state the same rule (NaN equals NaN).
bool same_nodata(const std::optional<double>& left, const std::optional<double>& right);

struct ConvertNpyOptions {
  // Rewrite every frame; otherwise existing frames of the right shape and type are kept.
  bool overwrite = false;
};

// Converts the GeoTIFFs that probe() finds in `input_folder` (frame order and
// dates from it, and "dates_only": true when the names give days only) and
// returns the absolute path of the written "metadata.json". Every file must
// match the first in size, bands, element type, CRS, transform, band names
// and nodata. Frames and metadata are written to ".<name>.part" siblings
// and renamed into place; the metadata is written last, so it never lists a
// frame that was not written.
std::filesystem::path convert_tif_folder_to_npy(const std::filesystem::path& input_folder,
                                                const std::filesystem::path& output_folder,
                                                const ConvertNpyOptions& options = {});

}  // namespace vesk
