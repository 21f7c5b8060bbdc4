#pragma once

// Folder dataset loading: folders of GeoTIFF files become one in-memory cube
// (frames x rows x columns x bands), a no-data mask (frames x rows x columns,
// true = no data) and the dataset metadata dictionary `meta_info`.
//
// Layouts:
//  - load_folder: one GeoTIFF (".tif" or ".tiff", any letter case) per date,
//    the date in the file name, at any depth below the folder; two files of
//    one date fail the load, naming both;
//  - load_folder_Kelvra: one 73-band GeoTIFF per year ("Kelvra_*.tif"), one
//    frame every 5 days from 1 January;
//  - load_folder_Kelvra_LAI_FPAR: the LAI and FPAR year files of one tile,
//    paired by year into a two-channel cube.

#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {

// Element type of a loaded cube: the training precision of the compressor.
enum class VolumeDType { float16, float32 };

// A cube in its element type.
using Volume = std::variant<NDArray<half>, NDArray<float>>;

const Shape& volume_shape(const Volume& volume);

struct LoadedDataset {
  Volume volume;
  NDArray<bool> nodata_mask;
  Json meta_info;
  // Files that could not be loaded and were left as all-NaN frames (only
  // when the options ask to skip them; otherwise such a file fails the load).
  std::vector<std::filesystem::path> skipped_files;
  // GeoTIFF files of the folder whose names hold no date: not loaded, and
  // named on one printed line.
  std::vector<std::filesystem::path> undated_files;
  // Values that were +inf or -inf (in the file, or beyond the range of the
  // element type) and became no data like NaN; printed when not zero.
  std::size_t infinite_values = 0;
  // The range the normalised times of meta_info's "t_norms" measure against
  // (the given global dates, an absent one the loader's own): the range a
  // container of this cube records.
  std::pair<DateTime, DateTime> time_range{};
};

struct LoadFolderOptions {
  // Bands 1..expected_bands are read from every file.
  int expected_bands = 1;
  // Multiplied into every value; exactly 1.0 leaves values alone. The files'
  // own scale (the one the earliest file declares, 1 when it declares none)
  // keeps their units, and every file must then declare the earliest file's
  // band scaling; another scale drops the units and sets what the files
  // declare aside, said in one line.
  double scale_factor = 0.1;
  // (minimum, maximum) in scaled units; values outside become NaN.
  std::optional<std::pair<double, double>> valid_range = std::nullopt;
  // Values above the 99.9th percentile of a 1 % sample become NaN.
  bool p99_removal = false;
  // Files dated outside [start, end] are not loaded (and are named on one
  // printed line); both feed normalize_time.
  std::optional<DateTime> global_start_date = std::nullopt;
  std::optional<DateTime> global_end_date = std::nullopt;
  // A file that cannot be read (or has too few bands, or another size,
  // geotransform, CRS or, under the files' own scale, band scaling than the
  // earliest file) fails the load, naming the file. When true it becomes an
  // all-NaN frame instead, with one printed line, and is listed in
  // LoadedDataset::skipped_files.
  bool skip_unreadable_files = false;
};

struct LoadKelvraOptions {
  double scale_factor = 1.0;
  std::optional<std::pair<double, double>> valid_range = std::nullopt;
  // Accepted for symmetry with load_folder; yearly stacks are not trimmed.
  bool p99_removal = false;
  // Bounds of the normalised time; the first and last frame dates when absent.
  std::optional<DateTime> global_start_date = std::nullopt;
  std::optional<DateTime> global_end_date = std::nullopt;
};

struct LoadKelvraPairOptions {
  // One factor for both channels, or a list whose first two entries are the
  // LAI and the FPAR factor.
  std::variant<double, std::vector<double>> scale_factor = 1.0;
  // (low, high) in scaled units, applied to both channels.
  std::optional<std::pair<double, double>> valid_range = std::nullopt;
  // Accepted and ignored.
  bool p99_removal = false;
  std::optional<DateTime> global_start_date = std::nullopt;
  std::optional<DateTime> global_end_date = std::nullopt;
  // First and last year to load, both included.
  std::optional<std::pair<int, int>> year_range = std::nullopt;
};

// The value scale the GeoTIFFs of a folder declare in their band metadata
// (physical value = stored value x scale), read from bands 1..bands of the
// earliest dated file; nothing when none of those bands declares a scale.
// Bands that declare different scales (a band without a scale beside one
// with a scale among them), or an offset other than 0, are a ValueError
// naming the file: one scale factor cannot express them; so is a dated file
// whose bands declare another scaling or unit than the earliest file's,
// naming both files and what each declares, as the load under that scale
// does. A folder without dated GeoTIFFs gives nothing.
std::optional<double> declared_scale_factor(const std::filesystem::path& folder, int bands = 1);

class VESKDatasetLoader {
 public:
  explicit VESKDatasetLoader(VolumeDType dtype = VolumeDType::float16) : dtype_np_(dtype) {}

  VolumeDType dtype_np() const { return dtype_np_; }

  // A value is no data when it equals the file's no-data value (compared as
  // the file stores it) or is not finite; a pixel is no data when any of its
  // bands is. Exact zeros are values like any other.
  LoadedDataset load_folder(const std::filesystem::path& folder_path, const LoadFolderOptions& options = {}) const;

  LoadedDataset load_folder_Kelvra(const std::filesystem::path& folder_path,
                                   const LoadKelvraOptions& options = {}) const;

  LoadedDataset load_folder_Kelvra_LAI_FPAR(const std::filesystem::path& folder_path, std::string_view tile_name,
                                            const LoadKelvraPairOptions& options = {}) const;

  // Year -> ".tif" file directly in `directory` whose name holds the year as a
  // whole "_"-separated token of four digits from 1900 to 2099 (the first such
  // token). Files are examined in name order; a later file of the same year
  // replaces an earlier one. Never fails because of a file name.
  static std::map<int, std::filesystem::path> get_files_with_year(const std::filesystem::path& directory);

 private:
  VolumeDType dtype_np_;
};

}  // namespace vesk
