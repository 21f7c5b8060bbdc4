#pragma once

// Exports of decoded data: a frame as an in-memory GeoTIFF, frames as
// GeoTIFF files (one, or every time step of a dataset), and a dataset as a
// labelled record (one variable per band over time, y and x, with
// coordinates and the CRS) that can be written as a CF-conventions NetCDF
// file. Files appear whole or not at all: each is written to a temporary
// sibling and renamed into place.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/ndarray.hpp"
#include "vesk/format/affine.hpp"
#include "vesk/format/meta.hpp"

namespace vesk {

class VESKDataset;

// ---- in-memory GeoTIFF -----------------------------------------------------------

// A GeoTIFF held in GDAL's in-memory file system. Hand path() to any GDAL
// call that opens files; the memory is released by close() or on
// destruction.
class MemoryGeoTiff {
 public:
  explicit MemoryGeoTiff(std::string path) : path_(std::move(path)) {}
  ~MemoryGeoTiff();
  MemoryGeoTiff(MemoryGeoTiff&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  MemoryGeoTiff& operator=(MemoryGeoTiff&& other) noexcept;
  MemoryGeoTiff(const MemoryGeoTiff&) = delete;
  MemoryGeoTiff& operator=(const MemoryGeoTiff&) = delete;

  // "/vsimem/..."; empty once closed.
  const std::string& path() const { return path_; }
  // A copy of the whole file.
  std::vector<std::uint8_t> bytes() const;
  void close() noexcept;

 private:
  std::string path_;
};

// The frame, (H, W) or (H, W, bands), as an uncompressed GeoTIFF of its own
// element type (float, double, uint8, int16, uint16, int32, uint32) with
// `nodata` on every band, the CRS (any text GDAL reads; none: no CRS) and the
// geotransform (none: no geotransform). A frame of another rank is a
// ValueError; so is an integer frame with a NaN nodata (give the integer
// that marks missing pixels).
template <typename T>
MemoryGeoTiff frame_to_rasterio(const NDArray<T>& frame, const std::optional<std::string>& crs,
                                const std::optional<Affine>& transform, double nodata = std::nan(""));

// ---- GeoTIFF files -------------------------------------------------------------------

// Writes the frame, (H, W) or (H, W, bands), as an LZW-compressed BigTIFF of
// `out_dtype` ("float32", "float64", "uint8", "uint16", "int16", "int32",
// "uint32"). Float outputs keep NaN with nodata NaN; integer outputs have
// nodata 0: NaN becomes 0, other values are truncated toward zero and
// clipped to the type's range (infinities included), never wrapped. Missing
// parent folders are created; the file replaces `path` whole. Band i takes
// the name of bands[i] as its description and its unit, description
// ("long_name") and standard name, when given.
template <typename T>
void save_frame_as_tif(const NDArray<T>& frame, const std::filesystem::path& path,
                       const std::optional<std::string>& crs, const std::optional<Affine>& transform,
                       const std::string& out_dtype = "float32", const std::vector<BandInfo>& bands = {});

// A GeoTIFF file written a strip of rows at a time, so that a frame larger
// than memory can be exported: LZW-compressed BigTIFF at a temporary sibling
// of the target, renamed into place by commit(); dropping the writer
// uncommitted leaves no file behind. save_frame_as_tif writes through it.
struct GeoTiffLayout {
  std::size_t rows = 0, cols = 0, bands = 1;
  // The sample type, one of save_frame_as_tif's out_dtype names.
  std::string dtype = "float32";
  std::optional<std::string> crs{};
  std::optional<Affine> transform{};
  // On every band; none: the file declares no nodata value.
  std::optional<double> nodata{};
  // Band i takes the name, unit, description and standard name of
  // band_info[i], as in save_frame_as_tif.
  std::vector<BandInfo> band_info{};
  // Band i declares band_scale[i] and band_offset[i] (physical value = stored
  // value x scale + offset), so that readers that unscale get the physical
  // values; a band past either list declares nothing.
  std::vector<double> band_scale{};
  std::vector<double> band_offset{};
  // Horizontal differencing before compression (smaller files of smooth values).
  bool predictor = false;
};

class GeoTiffFileWriter {
 public:
  // Missing parent folders are created. A ValueError for an empty or
  // oversized layout, an unknown dtype or a geotransform with a coefficient
  // that is not finite (naming the file; nothing is left behind); a
  // RuntimeError naming the file when GDAL refuses it or the CRS or
  // geotransform.
  GeoTiffFileWriter(const std::filesystem::path& path, const GeoTiffLayout& layout);
  ~GeoTiffFileWriter();
  GeoTiffFileWriter(const GeoTiffFileWriter&) = delete;
  GeoTiffFileWriter& operator=(const GeoTiffFileWriter&) = delete;

  // Rows row0 .. row0 + n - 1 of every band from (n, cols) or (n, cols,
  // bands) samples of the file's own type (T must match the dtype).
  template <typename T>
  void write_rows(std::size_t row0, const NDArray<T>& rows);
  // Flushes and closes the file and puts it in place of the target.
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SaveAllOptions {
  std::string out_dtype = "float32";
  bool progress = true;  // an "Exporting TIFs" bar, one step per frame
  // First part of every name; may hold relative subfolders ("sub/ndvi"),
  // which are created inside output_dir. Absolute or ".." is a ValueError.
  std::string name_prefix = "Frame";
};

// One file per frame, in frame order: "<prefix>_<date>.tif", where <date> is
// the frame's timestamp up to its first blank with "-" and ":" removed
// (2021-03-04 gives 20210304) and any other character unsafe in a file name
// replaced by "_" (its day alone for frames known by day only); the frame
// index when there is no timestamp. A frame whose name is taken by an
// earlier frame gets its time part added ("_103000"), else its index ("_7"),
// so no frame overwrites another. Nothing is written outside output_dir.
// Returns the written paths, in frame order.
// An integer out_dtype writes the container's stored integers: each band's
// values less its add_offset, divided by its scale_factor and rounded; no-data
// pixels take the bands' fill value when the type holds it, else the end of
// the type's range away from zero (255, 65535, -32768, ...). Stored integers
// past the type's ends are the model's overshoot, written clipped to the
// ends, when the type holds the band's input (the stored integers of every
// chunk's training range; an end recorded as a float16 value counts for the
// values that round to it, as the training range of a cube loaded in
// float16 is rounded so) and they lie past the ends by no more than twice
// the band's largest recorded error (its chunks' quality records and
// "metrics.json", in steps of scale_factor, rounded up) plus what that
// rounding put the recorded input past them. Any other frame with a stored
// integer the type cannot hold is a ValueError before its file is written
// (the files of the frames before it stay), naming the band, the stored
// integer and a type that writes that frame's stored integers of the band
// (clipped as above, or whole) and holds its input: the input's own type
// when it does, else the narrowest that does. A valid value on a no-data
// value at the end of the range moves one step inward; those that land on
// one inside it are counted in one printed line. A band whose scale cannot be undone is a ValueError. Every
// file's bands carry the dataset's band names, units and descriptions, and an
// integer file's bands also their scale_factor and add_offset as the band
// scale and offset, so that unscaled values are the values the container reads.
std::vector<std::filesystem::path> save_all_tifs(VESKDataset& ds, const std::filesystem::path& output_dir,
                                                 const SaveAllOptions& options = {});

// The file names save_all_tifs gives frames 0 .. n_frames - 1, relative to
// output_dir, as described above, for frames whose timestamps give their time
// of day. A ValueError for a name_prefix that is absolute or holds "..".
std::vector<std::string> tif_names(const std::vector<std::string>& timestamps, std::int64_t n_frames,
                                   const std::string& name_prefix);
// The file names save_all_tifs gives the frames of `ds`: those above, where
// frames known by day only (the time record's "dates_only") are named by
// their day alone ("<prefix>_20240131.tif").
std::vector<std::string> tif_names(const VESKDataset& ds, const std::string& name_prefix);

// ---- labelled dataset ------------------------------------------------------------

// One band of the labelled dataset: (time, y, x) float32, NaN = no data.
struct LabelledVariable {
  std::string name;
  std::vector<std::string> dims{"time", "y", "x"};
  NDArray<float> values{};
  // What the band's record says of its quantity: "long_name", "units",
  // "standard_name", each only when known.
  std::map<std::string, std::string> attrs{};
};

// Variables over the shared dimensions "time", "y" and "x" with one
// coordinate array per dimension and free-form text attributes.
struct LabelledDataset {
  std::vector<std::string> time{};  // the frames' timestamp texts
  std::vector<double> y{};          // pixel-centre y of each row (row index without georeference)
  std::vector<double> x{};          // pixel-centre x of each column (column index without georeference)
  std::vector<LabelledVariable> variables{};
  std::map<std::string, std::string> attrs{};  // "crs" when the dataset has one
  // The frames are known by day only (their time of day is a default): the
  // time axis is written as days.
  bool dates_only = false;
  // x and y are pixel indices, not coordinates: the grid has no
  // geotransform, and they are labelled as such.
  bool pixel_indices = false;

  bool has(const std::string& name) const;
  // A KeyError naming the variable when absent.
  const LabelledVariable& operator[](const std::string& name) const;
};

// Decodes the selected frames (all when `times` is absent; negative indices
// count from the end) band by band into a labelled dataset. Variables are
// named by the band names ("band_<i>" when the dataset has none) and carry
// their band's description, unit and standard name; x and y are pixel
// centres (c + (i + 0.5) a, f + (j + 0.5) e), or the pixel indices 0, 1, ...
// without a geotransform (pixel_indices set). An index outside the timestamp
// list is an IndexError before any frame is read; an empty selection is a
// ValueError.
LabelledDataset dataset_to_xarray(VESKDataset& ds,
                                  const std::optional<std::vector<std::int64_t>>& times = std::nullopt);

// Writes the labelled dataset as a NetCDF-4 file following the CF
// conventions: dimensions time, y, x with coordinate variables (time as
// "seconds since 1970-01-01 00:00:00" when every label is a date-time, as
// "days since 1970-01-01" when the frames are known by day only, else as
// text), one float variable per band with _FillValue NaN, its long_name,
// units and standard_name, and the CRS as grid mapping, and the dataset's
// attributes as global attributes. Variables are deflated and chunked one
// frame to a chunk, and written frame by frame. x and y of a grid without
// georeference are written as pixel indices and labelled so, without CRS.
void write_netcdf(const LabelledDataset& data, const std::filesystem::path& path);

// The same file straight from a dataset, decoding the selected frames (all
// when `times` is absent; negative indices count from the end) one at a time:
// memory holds about one decoded frame, whatever the number of frames. The
// same errors as dataset_to_xarray, before anything is written.
void save_netcdf(VESKDataset& ds, const std::filesystem::path& path,
                 const std::optional<std::vector<std::int64_t>>& times = std::nullopt, bool progress = false);

}  // namespace vesk
