#pragma once

// Raster data sources: one windowed reading interface over every input layout
// the encoder reads (a GeoTIFF with its bands as channels, a GeoTIFF whose
// bands are frames, a folder of dated GeoTIFFs, an NPY series folder, several
// variables of yearly multi-band files, an HLS tile folder in sources/hls.hpp).
//
// Reading contract
//  - read_window(t, r0, r1, c0, c1) returns frame t over rows [r0, r1) and
//    columns [c0, c1) as a new float32 array (rows, columns, C). A window that
//    is empty or reaches outside H x W is a ValueError; a frame index outside
//    the series an IndexError. The cost follows the window: only its pixels
//    are read from the files (windowed GDAL reads, memory-mapped NPY rows).
//  - read_block(t0, t1, ...) returns frames [t0, t1) as (T, H, W, C) plus a
//    no-data mask (T, H, W), true = no data (see SourceBlock).
//  - The values are the stored values as float32 for the single,
//    multiband-time and NPY layouts (their declared `nodata` value kept; the
//    marked pixels of an NPY series stored wider than its files read NaN)
//    and for the folder layout, where the pixels of each file's own nodata
//    values read NaN instead (see nodata_read_as_nan);
//    the multi-variable and HLS layouts return values already multiplied by
//    `scales`, with NaN where there is no data.
//
// Threads: a source is read by one thread at a time (the encoder's read-ahead
// worker), and may be handed from thread to thread between reads. Its fields
// never change after construction; the cache of open files is guarded, so
// close() may also come from another thread once the reads are done.
//
// Every series checks each of its files against the first one (size, band
// count, element type, geotransform, CRS; the declared band scaling and units
// too in a folder of GeoTIFFs, see frames_share_scaling) before reading it, and
// refuses a mismatch with a ValueError naming the file and the difference; a
// CRS GDAL gave none for although the file names one (see crs_read_failure)
// is a RuntimeError saying so instead.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/format/meta.hpp"
#include "vesk/sources/probe_result.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {

// Frames [t0, t1) of a window and which pixels hold no data.
struct SourceBlock {
  NDArray<float> values;  // (T, H, W, C)
  // (T, H, W), true = no data: a channel value is missing when it is NaN or
  // equals the source's `nodata`; a pixel is no data when any channel is
  // missing, or, for sources with keep_channel_nan, when every channel is.
  NDArray<bool> nodata;
};

class DataSource {
 public:
  DataSource() = default;
  virtual ~DataSource();
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  std::int64_t T = 0;
  std::int64_t H = 0;
  std::int64_t W = 0;
  std::int64_t C = 0;
  std::string dtype = "float32";  // the input's element type (its files'); reads are float32 anyway
  std::optional<std::string> crs;
  std::optional<AffineCoefficients> transform;  // a, b, c, d, e, f; unset: the grid is not georeferenced
  std::optional<double> nodata;
  // The pixels of each file's own nodata values (of each band) read NaN, so
  // `nodata` is the value the input records (its first file's), not a value
  // to take out of what is read: the files of a folder may declare other
  // values, or none, and a file that declares none holds that value as data.
  bool nodata_read_as_nan = false;
  std::string name = "source";
  std::optional<std::vector<DateTime>> dates;
  // The dates came from file names that give a day only: their time of day
  // is the default, not an observation.
  bool dates_only = false;
  std::optional<std::vector<std::int64_t>> sensor_ids;
  bool keep_channel_nan = false;
  std::optional<std::vector<std::string>> band_names;
  // What the input says of each channel's quantity (unit, long and standard
  // name), one per channel; unset when the layout has no such record.
  std::optional<std::vector<BandLabels>> band_labels;
  std::optional<std::vector<double>> scales;
  // The scale and offset each band of the first frame's file declares, for a
  // caller that applies its own scale (see ProbeResult); empty when the
  // layout has no such record.
  std::vector<BandScaling> band_scaling;
  // Whether every frame must declare the band scaling and the units of the
  // first (band_scaling, band_labels): a folder of GeoTIFFs refuses a frame
  // whose file declares another when it first reads it, naming both files,
  // as the frames are read under one scale and stored under one unit. A
  // caller that reads them under a scale of its own (which sets the units
  // aside) clears it before the first read.
  bool frames_share_scaling = true;
  std::optional<std::vector<SensorInfo>> sensors;
  // Lines that tell how the input's files are read, for its reader to say
  // once (not once per file): how the bands its first file labels alpha are
  // read (alpha_band_line).
  std::vector<std::string> notes;

  // Frame t over rows [r0, r1) and columns [c0, c1) as (rows, columns, C).
  // The base class fails with NotImplementedError.
  virtual NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                     std::int64_t c1);
  NDArray<float> read_full(std::int64_t t) { return read_window(t, 0, H, 0, W); }
  SourceBlock read_block(std::int64_t t0, std::int64_t t1, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                         std::int64_t c1);

  // The files of a layout that has one file per frame (folder, NPY), else null.
  virtual const std::vector<std::filesystem::path>* files() const { return nullptr; }

  // Closes every cached file; the next read opens again what it needs.
  void close() noexcept;
  // "ClassName(T=.., H=.., W=.., C=.., dtype=..)".
  std::string repr() const;
  virtual std::string class_name() const { return "DataSource"; }

  // Number of files held open in the cache (for tests and diagnostics).
  std::size_t open_file_count() const;

 protected:
  // The cached open dataset of `path` (keyed by its text), opened on first use.
  // `on_open` runs once right after a fresh open (to check the file); when it
  // throws nothing is cached.
  GDALDataset& ds(const std::filesystem::path& path,
                  void (*on_open)(const DataSource&, GDALDataset&, const std::filesystem::path&) = nullptr);
  // A ValueError unless 0 <= r0 < r1 <= H and 0 <= c0 < c1 <= W.
  void check_window(std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) const;
  // t in [0, T), negative t counted from the end when `allow_negative`; IndexError otherwise.
  std::int64_t frame_index(std::int64_t t, bool allow_negative) const;

 private:
  mutable std::mutex handles_mutex_;
  std::vector<std::pair<std::string, GdalDatasetPtr>> handles_;
};

// ---- header helpers ---------------------------------------------------------

// The year in a file name: the first "_"- or "."-separated token of the base
// name that is four digits from 1900 to 2099, or "A" followed by a year and a
// three-digit day of year ("A2004001"). Absent when there is none.
std::optional<int> year_from_name(const std::string& name);

// A date in a layout dictionary: null is absent; text is ISO 8601 when it holds
// "T", "%Y-%m-%d" when it has ten characters, else "%Y-%m-%d %H:%M:%S". A
// text with an offset or "Z" is converted to UTC.
std::optional<DateTime> parse_layout_datetime(const Json& value);
// A bound at midnight becomes 23:59:59 of that day; any other time is kept.
std::optional<DateTime> inclusive_end(const std::optional<DateTime>& value);
// Whether the names of `files` give dates by day only: one at least holds a
// date and none a time of day, so the time of day of the dates read from
// them is a default.
bool names_give_days_only(const std::vector<std::filesystem::path>& files);

// ---- layouts ----------------------------------------------------------------

// One GeoTIFF; its bands are the channels of a single frame. Every t reads it.
class SingleImageSource : public DataSource {
 public:
  explicit SingleImageSource(std::filesystem::path path, std::optional<std::vector<DateTime>> dates = std::nullopt);
  NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                             std::int64_t c1) override;
  std::string class_name() const override { return "SingleImageSource"; }
  std::filesystem::path path;
};

// A folder of dated GeoTIFFs, one frame per file, every band a channel. Each
// read opens its file, checks it against the first file once, and closes it.
class FolderSeriesSource : public DataSource {
 public:
  FolderSeriesSource(std::vector<std::filesystem::path> files, std::vector<DateTime> dates, std::int64_t H,
                     std::int64_t W, std::int64_t C, std::string dtype, std::optional<std::string> crs,
                     std::optional<AffineCoefficients> transform, std::optional<double> nodata = std::nullopt);
  // Negative t counts from the end.
  NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                             std::int64_t c1) override;
  const std::vector<std::filesystem::path>* files() const override { return &files_; }
  std::string class_name() const override { return "FolderSeriesSource"; }

  // The AppleDouble files the listing of the folder left out (see
  // apple_double_note), for a road that prints no plan of the probe's notes.
  std::size_t apple_double_files = 0;

 private:
  std::vector<std::filesystem::path> files_;
  GeoTiffHeader reference_;
  mutable std::mutex checked_mutex_;
  std::vector<char> checked_;
};

// One GeoTIFF whose bands are the frames (C = 1); kept open until close().
class MultibandTimeSource : public DataSource {
 public:
  explicit MultibandTimeSource(std::filesystem::path path, std::optional<std::vector<DateTime>> dates = std::nullopt);
  NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                             std::int64_t c1) override;
  std::string class_name() const override { return "MultibandTimeSource"; }
  std::filesystem::path path;
};

// An NPY series folder ("metadata.json" and one (H, W, C) NPY file per frame),
// written by convert_tif_folder_to_npy. Frames are memory-mapped per read.
// dates_only is the metadata's "dates_only" (true or false; false when
// absent, as in folders written before it was recorded). band_scaling is
// what "band_scales" and "band_offsets" record of the files (empty when
// neither is there). A series whose frames are stored wider than its files
// ("source_dtype" beside "dtype") has the files' type as its `dtype` and no
// `nodata`: its frames' nodata value marks pixels the files' masks took out,
// which read NaN, compared in the stored type.
class NpySeriesSource : public DataSource {
 public:
  explicit NpySeriesSource(const std::filesystem::path& root);
  NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                             std::int64_t c1) override;
  const std::vector<std::filesystem::path>* files() const override { return &files_; }
  std::string class_name() const override { return "NpySeriesSource"; }
  std::filesystem::path root;
  // "transform" as stored (the writer stores six numbers).
  Json transform_json;

 private:
  std::vector<std::filesystem::path> files_;
  std::string stored_dtype_;   // of the frame files
  std::optional<double> mark_;  // read as NaN: the nodata value of a widened series
};

// Several variables, each a folder of yearly multi-band GeoTIFFs under one
// root, woven into one cube: channel k is variable k times its "scale",
// stored nodata becomes NaN; frame t is band (t mod bands_per_file) + 1 of
// the year years[t / bands_per_file]. Layout: {"variables": [{"subdir": ...,
// "scale": ...}, ...], "bands_per_file": 1, "step_days": 5}. A "subdir" must
// stay inside the root. Year files stay open until close().
class DualVarMultibandSource : public DataSource {
 public:
  DualVarMultibandSource(std::filesystem::path root, const Json& layout);
  NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                             std::int64_t c1) override;
  std::string class_name() const override { return "DualVarMultibandSource"; }

  std::filesystem::path root;
  Json variables;
  std::int64_t bands_per_file = 1;
  std::int64_t step_days = 5;
  std::vector<int> years;
  // Per variable: (year, file), ascending by year.
  std::vector<std::vector<std::pair<int, std::filesystem::path>>> year_files;
  GeoTiffHeader reference;

 private:
  const std::filesystem::path& file_of(std::size_t variable, int year) const;
};

// ---- selection ----------------------------------------------------------------

struct OpenSourceOptions {
  // "auto" (absent or empty), "standard", "folder", "single", "multiband_time",
  // "npy", "hls", "dual_var_multiband", "kelvra", "kelvra_lai_fpar"; any case.
  std::optional<std::string> dataset_mode = std::nullopt;
  bool bands_as_time = false;
  std::optional<Json> layout = std::nullopt;  // must be an object when given
  std::optional<std::vector<DateTime>> dates = std::nullopt;
  std::optional<DateTime> global_start_date = std::nullopt;
  std::optional<DateTime> global_end_date = std::nullopt;
};

std::unique_ptr<DataSource> open_source(const std::filesystem::path& input_path, const OpenSourceOptions& options = {});

// The planner's description of an opened source, from its fields only.
ProbeResult source_to_probe(const DataSource& src, const std::filesystem::path& input_path);

// Quoted like a Python text literal: 'text', or "text" when it holds ' and no ".
std::string quoted_text(const std::string& text);

}  // namespace vesk
