// The compressor's loading entry points: a folder of GeoTIFFs in one of the
// folder modes (the dispatch both back ends share), and the two Zarr entry
// points: the whole slice read into memory, or the store attached as an
// out-of-core streaming source.

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/sources/stream_sources.hpp"

namespace vesk {
namespace {

// The compressor's view of a Zarr source.
class ZarrStream final : public StreamingSource {
 public:
  // Adapter that forwards each call unchanged to the Zarr source. It shares ownership, so the
  // source stays alive as long as the compressor's streaming_source holds this object, even after
  // the function that opened it has returned. The pointer is dereferenced without a check, so it
  // must not be null; open_zarr builds it with make_shared.
  explicit ZarrStream(std::shared_ptr<ZarrStreamingSource> source) : source_(std::move(source)) {}
  std::int64_t n_timesteps() const override { return source_->n_timesteps(); }
  std::int64_t height() const override { return source_->height(); }
  std::int64_t width() const override { return source_->width(); }
  std::int64_t n_bands() const override { return source_->n_bands(); }
  std::optional<std::pair<double, double>> valid_range() const override { return source_->valid_range(); }
  // Returns the cube as the source read it. mask_and_fill runs only in load_dataset_zarr, so no
  // mask is built and nothing is replaced on this path.
  Volume read_timesteps(std::span<const std::int64_t> time_indices) override {
    return source_->read_timesteps(time_indices);
  }

 private:
  std::shared_ptr<ZarrStreamingSource> source_;
};

// Text for log lines only: the name in single quotes, or the bare word None when no variable was
// chosen.
std::string variable_text(const std::optional<std::string>& variable) {
  return variable ? "'" + *variable + "'" : std::string("None");
}

// Opens the store for both Zarr entry points, so they agree on variable, dates, scale and element
// type. The global dates and dtype_np are read from the compressor at this moment; changing them
// later does not affect a source that is already open. Every dtype_np other than float16 is
// requested as float32.
std::shared_ptr<ZarrStreamingSource> open_zarr(const VESKCompressor& c, const std::string& zarr_path,
                                               const LoadZarrOptions& o) {
  return std::make_shared<ZarrStreamingSource>(
      zarr_path, o.variable, zarr_date_arg(c.global_start_date), zarr_date_arg(c.global_end_date),
      ZarrSourceOptions{.scale_factor = o.scale_factor,
                        .valid_range = o.valid_range,
                        .dtype_np = c.dtype_np == VolumeDType::float16 ? "float16" : "float32"});
}

// Source keys win; keys only in `meta` stay where they are.
void merge_meta(Json& meta, const Json& source_meta) {
  // Anything that is not an object, such as a null value, is replaced by an empty object, because
  // the keyed assignment below needs one.
  if (!meta.is_object()) meta = Json::object();
  for (auto it = source_meta.begin(); it != source_meta.end(); ++it) meta[it.key()] = it.value();
}

// The normalised times of the source's metadata are measured between the
// source's global dates.
void take_dates(VESKCompressor& c, const ZarrStreamingSource& source) {
  c.loaded_time_range = {source.global_start_date(), source.global_end_date()};
}

// Copies the matrix out of the merged metadata into its typed member, so it has to run after
// merge_meta. Without the key it returns and leaves trans_matrix as it was.
void take_transform(VESKCompressor& c) {
  if (!c.meta_info.contains("trans_matrix")) return;
  c.trans_matrix = c.meta_info["trans_matrix"].get<std::vector<double>>();
}

// Marks each pixel that has a non-finite value in at least one band, and makes every value finite
// in place. The layout is band-last: value b of pixel p sits at p * bands + b. With two bands
// holding {0.4, NaN}, the pixel becomes {0.4, 0} and its mask entry true, while the finite band
// keeps its value. The mask needs `pixels` entries and the volume pixels * bands.
template <typename T>
void mask_and_fill(NDArray<T>& vol, NDArray<bool>& mask, std::size_t pixels, std::size_t bands) {
  T* v = vol.data();
  for (std::size_t p = 0; p < pixels; ++p) {
    bool missing = false;
    for (std::size_t b = 0; b < bands; ++b) {
      T& x = v[p * bands + b];
      // The test is done in float, so one piece of code serves both element types of the volume.
      const float f = static_cast<float>(x);
      if (std::isfinite(f)) continue;
      missing = true;
      if (std::isnan(f)) {
        x = T(0.0f);
      } else {
        // Infinities keep their sign: they become the largest or lowest finite value of the
        // element type, not zero.
        x = f > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest();
      }
    }
    mask[p] = missing;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Folder loading

LoadedDataset load_folder_in_mode(const VESKDatasetLoader& loader, const std::filesystem::path& folder_path,
                                  const LoadDatasetFolderOptions& options,
                                  const std::optional<DateTime>& global_start_date,
                                  const std::optional<DateTime>& global_end_date) {
  // Points into `options` when the scale factor is a single number, and is null when it holds a
  // list. Modes that accept just one number test it before they load anything.
  const auto* single_factor = std::get_if<double>(&options.scale_factor);
  LoadedDataset loaded;
  if (options.mode == "kelvra") {
    if (single_factor == nullptr) throw TypeError("scale_factor must be one number for mode 'kelvra'");
    vesk::lib_print(">>> Using Kelvra Loader Mode <<<\n");
    std::fflush(stdout);
    loaded = loader.load_folder_Kelvra(folder_path, {.scale_factor = *single_factor,
                                                     .valid_range = options.valid_range,
                                                     .p99_removal = options.p99_removal,
                                                     .global_start_date = global_start_date,
                                                     .global_end_date = global_end_date});
  } else if (options.mode == "kelvra_lai_fpar") {
    // The tile name is dereferenced for the log line and the loader call, so its absence has to be
    // refused first. This is the one mode that passes scale_factor on in either form, number or
    // list.
    if (!options.tile_name) throw ValueError("Mode 'kelvra_lai_fpar' requires 'tile_name' to be specified.");
    vesk::lib_print(">>> Using Kelvra Pair Loader (LAI + FPAR) for Tile {} <<<\n", *options.tile_name);
    std::fflush(stdout);
    loaded = loader.load_folder_Kelvra_LAI_FPAR(folder_path, *options.tile_name,
                                                {.scale_factor = options.scale_factor,
                                                 .valid_range = options.valid_range,
                                                 .p99_removal = options.p99_removal,
                                                 .global_start_date = global_start_date,
                                                 .global_end_date = global_end_date,
                                                 .year_range = options.year_range});
  } else {
    // Every other mode string lands here and goes to the general loader; an unknown name is not
    // rejected by this function.
    if (single_factor == nullptr) {
      throw TypeError("scale_factor must be one number for mode '" + options.mode + "'");
    }
    loaded = loader.load_folder(folder_path, {.expected_bands = options.expected_bands,
                                              .scale_factor = *single_factor,
                                              .valid_range = options.valid_range,
                                              .p99_removal = options.p99_removal,
                                              .global_start_date = global_start_date,
                                              .global_end_date = global_end_date});
  }
  // The records carry the scale the cube was loaded with.
  if (single_factor != nullptr) {
    loaded.meta_info["scale_factor"] = *single_factor;
  } else {
    loaded.meta_info["scale_factor"] = std::get<std::vector<double>>(options.scale_factor);
  }
  return loaded;
}

// Installs the metadata of a new load over that of an earlier one. The four georeferencing keys
// describe one particular cube, so those the new load lacks are erased; other old keys survive
// unless overwritten. For example, old {crs, use_log} with new {transform} gives {use_log,
// transform}. `loaded` is taken by value because its entries are moved out.
void take_loaded_meta(Json& meta_info, std::optional<std::vector<double>>& trans_matrix, Json loaded) {
  if (!meta_info.is_object()) meta_info = Json::object();
  for (const char* key : {"crs", "transform", "trans_matrix", "bounds"}) {
    if (!loaded.contains(key)) meta_info.erase(key);
  }
  for (auto& [key, value] : loaded.items()) meta_info[key] = std::move(value);
  if (meta_info.contains("trans_matrix")) {
    trans_matrix = meta_info["trans_matrix"].get<std::vector<double>>();
  } else {
    // Without a matrix in the new metadata the typed copy is cleared too, so both always agree
    // after this call.
    trans_matrix.reset();
  }
}

std::pair<Volume&, NDArray<bool>&> VESKCompressor::load_dataset_folder(const std::filesystem::path& folder_path,
                                                                       const LoadDatasetFolderOptions& options) {
  // Loads into a local first: if the loader throws, none of the members assigned below has been
  // touched.
  LoadedDataset loaded = load_folder_in_mode(loader, folder_path, options, global_start_date, global_end_date);

  // Everything is loaded: install it.
  loaded_time_range = loaded.time_range;
  // An in-memory load replaces a stream attached before: training and
  // saving must read this cube, not the earlier store.
  streaming_source.reset();
  volume = std::move(loaded.volume);
  nodata_mask_vol = std::move(loaded.nodata_mask);
  // Left empty because the folder path records no normalisation range here, unlike
  // load_dataset_zarr, which stores the range its cube was normalised by.
  volume_normalised_by.reset();
  volume_valid_range = options.valid_range;
  volume_values_judged = false;
  take_loaded_meta(meta_info, trans_matrix, std::move(loaded.meta_info));
  // The references point at the compressor's own members, so a later load that replaces or resets
  // them changes or ends what the caller sees.
  return {*volume, *nodata_mask_vol};
}

std::pair<Volume&, NDArray<bool>&> VESKCompressor::load_dataset_zarr(const std::string& zarr_path,
                                                                     const LoadZarrOptions& options) {
  vesk::lib_print(">>> Using Zarr In-Memory Loader (variable={}) <<<\n", variable_text(options.variable));
  std::fflush(stdout);
  // Checked before the store is opened, so a missing range costs no reading. The streaming entry
  // point has no such requirement.
  if (!options.valid_range) {
    throw ValueError(
        "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation "
        "endpoints).");
  }
  const std::shared_ptr<ZarrStreamingSource> source = open_zarr(*this, zarr_path, options);
  const std::int64_t T = source->n_timesteps(), H = source->height(), W = source->width(), C = source->n_bands();
  const int element_bytes = dtype_np == VolumeDType::float16 ? 2 : 4;
  // Multiplied as doubles, so the estimate cannot overflow an integer. 100 x 1000 x 1000 x 2
  // values in float16 give 4e8 bytes, shown as 0.4 GB.
  const double gb = static_cast<double>(T) * static_cast<double>(H) * static_cast<double>(W) * static_cast<double>(C) *
                    element_bytes / 1e9;
  vesk::lib_print("  Loading full volume into RAM: ({}, {}, {}, {}) {} ~{:.1f} GB, normalised to [0, 1] by valid_range\n", T,
             H, W, C, dtype_np == VolumeDType::float16 ? "float16" : "float32", gb);
  std::fflush(stdout);

  // The source reads by explicit time index, so the whole cube is requested as the list 0 .. T-1.
  std::vector<std::int64_t> all(static_cast<std::size_t>(T));
  for (std::int64_t i = 0; i < T; ++i) all[static_cast<std::size_t>(i)] = i;
  Volume cube = source->read_timesteps(all);
  const std::size_t pixels = static_cast<std::size_t>(T * H * W);
  NDArray<bool> mask(Shape{static_cast<std::size_t>(T), static_cast<std::size_t>(H), static_cast<std::size_t>(W)},
                     false);
  // Volume is a variant over element types; the visit picks the matching instance of
  // mask_and_fill. It must run before the cube is moved into the compressor, since it fills the
  // mask and rewrites the values together.
  std::visit([&](auto& a) { mask_and_fill(a, mask, pixels, static_cast<std::size_t>(C)); }, cube);

  const double low = options.valid_range->first, high = options.valid_range->second;
  // Each channel gets the same pair, the requested valid range. The list is kept twice: as
  // channel_ranges and, in JSON form, as data_range.
  std::vector<std::array<double, 2>> ranges(static_cast<std::size_t>(C), {low, high});
  Json data_range = Json::array();
  for (const auto& r : ranges) data_range.push_back(Json::array({r[0], r[1]}));

  // An in-memory load replaces a stream attached before: training and
  // saving must read this cube, not the earlier store.
  streaming_source.reset();
  volume = std::move(cube);
  nodata_mask_vol = std::move(mask);
  volume_normalised_by = options.valid_range;
  volume_valid_range = options.valid_range;
  volume_values_judged = false;
  channel_ranges = std::move(ranges);
  merge_meta(meta_info, source->build_meta_info());
  take_transform(*this);
  take_dates(*this, *source);
  // Written after merge_meta, so these values override entries of the same name that came from the
  // source's metadata.
  meta_info["scale_factor"] = source->scale_factor();
  meta_info["data_range"] = std::move(data_range);
  meta_info["use_log"] = false;
  return {*volume, *nodata_mask_vol};
}

void VESKCompressor::load_dataset_zarr_streaming(const std::string& zarr_path, const LoadZarrOptions& options) {
  vesk::lib_print(">>> Using Zarr Streaming Mode (variable={}) <<<\n", variable_text(options.variable));
  std::fflush(stdout);
  const std::shared_ptr<ZarrStreamingSource> source = open_zarr(*this, zarr_path, options);
  // Built before any member changes, so a failure while opening the store or describing it leaves
  // the earlier data set in place.
  Json source_meta = source->build_meta_info();
  streaming_source = std::make_shared<ZarrStream>(source);
  merge_meta(meta_info, source_meta);
  take_transform(*this);
  take_dates(*this, *source);
  meta_info["scale_factor"] = source->scale_factor();
  vesk::lib_print("  Streaming source: {} timesteps, {} x {} grid, {} channel(s)\n", source->n_timesteps(), source->height(),
             source->width(), source->n_bands());
  std::fflush(stdout);
  // Drops the in-memory cube, its mask and the ranges recorded for it, so that the attached stream
  // is the only data left and the cube's memory is released.
  volume.reset();
  nodata_mask_vol.reset();
  volume_normalised_by.reset();
  volume_valid_range.reset();
  volume_values_judged = false;
}

}  // namespace vesk
