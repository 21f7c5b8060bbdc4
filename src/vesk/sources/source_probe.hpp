#pragma once

// The input probe: one GeoTIFF file, or the GeoTIFF files directly inside a
// folder, described from headers and file names (of pixels, only the bands
// labelled alpha are read, to judge them once for the whole input).

#include <filesystem>

#include "vesk/sources/probe_result.hpp"

namespace vesk {

// An NPY series folder (its "metadata.json" and no GeoTIFF beside it) is
// described through its NPY series source instead.
//
// Frames are put in (date, lower-cased name, name) order; dates come from the
// file names (utils/dates), undated files reuse the previous file's date, and
// without any date every frame is 2025-01-01 00:00:00 with a note. The header
// values come from the first file in name order, the declared band scaling
// from the first frame's file. Errors: a missing path is a
// FileNotFoundError "<path as given> not found", a folder without ".tif"/".tiff" files
// "No .tif/.tiff files found in <folder>" (saying how many files it skipped
// for names beginning with "._", and that an HLS tile is read as one when
// the folder holds granule folders), a file of another suffix a
// ValueError "<path>: expected .tif/.tiff"; an unreadable header passes GDAL's
// error on (only the GeoTIFF driver is used).
// A file name whose date-like digits are no calendar date (an eight-digit
// counter, say) counts as undated, with a note.
ProbeResult probe(const std::filesystem::path& input_path);

// A folder holding "metadata.json" and no ".tif"/".tiff" file: the layout
// that convert_tif_folder_to_npy writes.
bool is_npy_series_folder(const std::filesystem::path& path);

}  // namespace vesk
