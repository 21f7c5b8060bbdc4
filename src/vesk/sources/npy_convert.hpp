#pragma once

// A folder of dated GeoTIFFs converted to an NPY series folder: one (H, W, C)
// NPY file per frame holding the files' own values, and "metadata.json"
// describing the series and its frame order. The frames keep the files'
// element type, but for integer files without a nodata value whose masks
// take out pixels: those are stored one signed type wider ("source_dtype"
// names the files' type), the masked pixels marked with the value one below
// the lowest of the files' type.
//
// "format_version" is 1 for a series that every build reads alike, and 2 once
// its metadata records "source_dtype", "band_scales" or "band_offsets": builds
// that know version 1 alone would pass over those keys and read the values
// under the wrong type and scale, and they refuse every version but 1.

#include <filesystem>
#include <optional>

#include "vesk/core/json.hpp"

namespace vesk {

inline constexpr const char* METADATA_FILENAME = "metadata.json";
inline constexpr int NPY_SERIES_FORMAT_VERSION = 1;
inline constexpr int NPY_SERIES_RECORDED_TYPES_FORMAT_VERSION = 2;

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
// and band scaling (recorded as "band_scales" and "band_offsets" when a band
// declares one). Each file's own nodata value marks its pixels: they are
// written as the series' one nodata value, and a file that holds that value
// as data is refused, naming the file, the band and both values. Frames and
// metadata are written to ".<name>.part"
// siblings and renamed into place; the metadata is written last, so it never
// lists a frame that was not written. Every file, and every frame in the way,
// is checked before a frame is written; a run that fails takes out again
// what it made in the output folder (frames, ".part" files, the folder
// itself when it created it), and leaves the frames it reused.
std::filesystem::path convert_tif_folder_to_npy(const std::filesystem::path& input_folder,
                                                const std::filesystem::path& output_folder,
                                                const ConvertNpyOptions& options = {});

}  // namespace vesk
