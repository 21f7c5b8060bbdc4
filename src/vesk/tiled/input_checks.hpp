#pragma once

// The checks the tiled encoder makes on its input before it trains, kept in
// one place so that a dry run refuses exactly what the encoding would refuse.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/encoder/value_span.hpp"
#include "vesk/tiled/encoder.hpp"

namespace vesk {

class DataSource;

// Every frame needs its own time: two frames of one date would train one
// model on two values for the same point. `files` (one per frame, or null)
// names the clashing files in the ValueError, and says which of them took its
// date from the file before it because its name holds none (or a date that is
// impossible, which it names), or, when no file's name holds one, the date
// every file was given. When both names were read to the one date, it says
// that a time of day is read only as "_DYYYYMMDDTHHMMSS_"; when both are
// named as files of an HLS granule, that an HLS tile is read with
// dataset_mode "hls".
void check_frame_dates(const std::filesystem::path& input_path, const std::vector<DateTime>& dates,
                       const std::vector<std::filesystem::path>* files);

// The files a folder's listing leaves out for their names (see
// apple_double_note) are named once on each road: in the notes of the plan
// where one is printed, else when the run opens the folder. estimate_config
// marks the input whose plan named them; the next opening by the run in this
// thread takes the mark, and says them only when the mark is not its input's.
void mark_skipped_files_named(const std::filesystem::path& input);
void say_skipped_files(const DataSource& src, const std::filesystem::path& input);

// The input path as given to the tiled road, refused in one line naming it
// before anything opens it: an empty name, a path whose links loop or that
// cannot be looked up, and anything that is neither a regular file nor a
// folder (a FIFO, which an open would wait on, a socket, a device). A path
// that does not exist is left to the source, which says it is not found;
// one that names a remote store ("https://...", "s3://...") is refused here,
// named as given, saying that remote stores are not read.
void check_input_path(const std::filesystem::path& input_path);

// The checks a source makes of every file against the first (size, bands,
// element type, geotransform, CRS) when it first reads it, made by reading one
// pixel of each frame.
void check_every_frame_reads(DataSource& src);

// Refuses a data_scale that is neither one value nor one per band of an
// input of `bands` bands (a SettingError naming it): known once the input is
// opened, before anything is made.
void check_scale_per_band(const std::vector<double>& data_scale, std::int64_t bands);

// Refuses, when residuals are saved, a residual_threshold list that is
// neither one value nor one per band of the input of `bands` bands (a
// SettingError naming it, its count and the band count, with `notes`, the
// source's lines on how its files are read, as the reason for that count):
// known once the input is opened, before anything trains. The residual pass
// of each chunk would refuse it only after the chunk trained.
void check_threshold_per_band(const std::variant<double, std::vector<double>>& threshold, std::int64_t bands,
                              const std::vector<std::string>& notes);

// The settings the run would misread or could not train, refused before the
// input is opened: an option outside the domain of its setting
// (setting_domain), a params_override value of a key the chunk trainings
// read outside it as they convert it (tiled::override_value_as_trained), a
// loss type or coordinate mode the train mode's trainers do not run, grid
// levels the network cannot lay out (check_grid_levels), a flag of
// params_override given as anything but true,
// false or a number ("false" and "no" count as true), a deformation network or
// a temporal mode the native trainers cannot train, and a
// VESKLIB_NATIVE_BATCH_CAP that is no positive whole number.
void check_run_settings(const EncodeTiledOptions& options);

// A value of `peak` (in the input's units) times `scale` as the chunk slab
// holds it (float16 when `half_slab`, else float32) is 0: the scale would
// store it, and every smaller value, as 0.
bool scaled_value_stores_as_zero(double peak, double scale, bool half_slab);

// A value of `peak` times `scale`, multiplied in float32 as the chunk reader
// does, is past the float32 range: it would read as an infinity, which the
// reader takes for no data.
bool scaled_value_overflows(double peak, double scale);

// A SettingError of data_scale when `scale` stores `peak`, the largest
// magnitude `largest` names (whose it is and where), as 0
// (scaled_value_stores_as_zero) or past the float32 range
// (scaled_value_overflows).
void check_scaled_peak(double scale, const std::string& largest, double peak, bool half_slab);

// The checks of check_scaled_peak on one band of a chunk as read (`band`
// names it and the chunk): a SettingError of data_scale when `scale` stores
// `kept_peak`, the largest magnitude of the values the run keeps (those the
// nodata value of any band of their pixel, NaN and the valid range leave), as
// 0 or past the float32 range. A value the run does not keep is no data
// whatever the scale makes of it.
void check_scaled_chunk_band(double scale, const std::string& band, double kept_peak, bool half_slab);

// A ValueError naming `band` (and the chunk) when kept_span_reads_back is
// false (span_refusal). `scale` is the data_scale the values are under, if
// any.
void check_kept_span(const std::string& band, double low, double high, std::optional<double> scale);

// A ValueError naming `band` (band `band_number` from 1, and the chunk) when
// the values it keeps (`kept`, as scaled) lie far below a fill
// (holds_far_fill, far_fill_refusal); else their measures, for what reads
// back as noise (none when it keeps no value other than 0). `scale` is the
// data_scale the values are under, if any.
std::optional<FarValues> check_kept_magnitudes(const std::string& band, const KeptMagnitudes& kept,
                                               std::optional<double> scale, std::size_t band_number);

// Whether the values of an input of element type `dtype` under `data_scale`
// must be read before any chunk trains: always for floating-point types; for
// an integer type when its range under some scale may not come back (the
// checks of check_scaled_chunk_band and check_kept_span), when its
// magnitudes reach 2^10 (a band of it may hold a fill far above its data,
// check_kept_magnitudes; below that no integer other than 0 lies a thousand
// times below the largest), under `use_log` when it may hold a value at or
// below -1 (a signed type or a negative scale: log_refusal), and when
// `pixels_may_lack_data` (a nodata value, a file's mask or a valid range may
// make pixels no data, which only the values tell to leave some pixel with
// data).
bool values_need_reading(const std::string& dtype, const std::vector<double>& data_scale, bool pixels_may_lack_data,
                         bool use_log = false);

// Whether a pixel of `src` (opened from `input_path`) may be no data, as far
// as its headers tell: a nodata value, `valid_range` given, or a file with a
// mask of its own (a per-dataset or per-band mask, an alpha band, another
// band's nodata value); true where the headers cannot tell (an NPY series,
// the year files of several variables). False for a source that keeps each
// band's gaps apart (keep_channel_nan), whose pixel is no data only where
// every band is.
bool pixels_may_lack_data(const DataSource& src, const std::filesystem::path& input_path, bool valid_range);


// Refuses a data_scale (one value, or one per band) under which the largest
// magnitude the input's element type can hold stores as 0 in the slab the
// chunks are read into (float16 when `half_slab`), when every value would
// train and read back as 0, or goes past the float32 range, when it would
// read back as no data. Known from the file headers, so refused before
// anything is written; an input of floating-point values is held to it by
// the reading of its values before any chunk trains (check_chunk_volume),
// and here only to a scale past the float32 range itself, which leaves no
// value of any input.
void check_scale_keeps_values(const DataSource& src, const std::vector<double>& data_scale, bool half_slab);

// Every check encode_tiled makes before it writes anything, made the same way
// without writing: the options and settings, the input (its frames, their
// dates, check_every_frame_reads), and the plan against the memory of the machine, the size a manifest may
// have and the free space where `output_path` would go.
void check_encode_run(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                      const EncodeTiledOptions& options);

// The checks of check_encode_run that hold whatever the plan: the options and
// settings and the input (its frames, their dates, check_every_frame_reads),
// without the plan's checks against memory, manifest size and free space,
// which another tile size may settle. For a configuration saved to be
// edited and run later.
void check_encode_input(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                        const EncodeTiledOptions& options);

}  // namespace vesk
