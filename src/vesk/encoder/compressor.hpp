#pragma once

// VESKCompressor: the encoder object of the native-runtime back end. One
// instance takes one cube (or one chunk of a cube), lays it out for training,
// builds one network, trains it and hands it to the writer.
//
// The compressor is deliberately a struct-like class: its data members are the
// state that every encoding step shares (preparation, model building, the
// training loops, the residual and metric passes, the writer and the tiled
// encoder read and assign them directly by name), so they are public and
// documented here one by one.
//
// Life of a compressor:
//   1. construct it for a train mode (resolve_train_mode);
//   2. load a cube with load_dataset_folder, or assign `volume`,
//      `nodata_mask_vol`, `trans_matrix` and `meta_info` yourself (move the
//      cube in when you are done with it: preparation works on it in place),
//      or set `streaming_source` for out-of-core training;
//   3. prepare_training_data_optimized: normalised block layout, coordinate
//      and time tables, metadata keys;
//   4. build_vesk_model: the 22-key model configuration and a seeded trainer;
//   5. fit, then the writer, which calls compute_residuals and
//      compute_quality_metrics.
//
// The model is reached through CompressorModel, the surface that the
// compressor itself needs (evaluation and the facts that model building
// reports); `trainer_factory` builds it from the model configuration.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/encoder/loaders.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/meta.hpp"

namespace vesk {

class NativeTrainer;         // the trainer adapter, encoder/training/runtime_trainer.hpp
struct ResidentPoolOptions;  // encoder/training/native_training.hpp

// ---------------------------------------------------------------------------
// Train modes

// Normalises a train mode: nullopt or "" give "native_wgpu"; the text is
// lower-cased (not stripped); "tcnn" becomes "tcnn_cuda". Anything other than
// "native_cpu", "native_wgpu", "native_cuda" or "tcnn_cuda" is a ValueError.
std::string resolve_train_mode(const std::optional<std::string>& train_mode = std::nullopt);

// Refuses, as constructing a VESKCompressor does, a train mode this class
// does not train: "tcnn_cuda" (or "tcnn") is the CUDA back end's own class,
// an ImportError with the reason nested, and a line saying so when this build
// has no such back end. Returns the resolved mode otherwise.
std::string check_compressor_train_mode(const std::optional<std::string>& train_mode);

// ---------------------------------------------------------------------------
// The model as the compressor sees it

// What the compressor needs of its `model`: evaluation of coordinates and the
// read-only facts that build_vesk_model prints. The native trainer adapter is
// reached through it (see `trainer_factory`); the writer may later hold a
// decoder here, which only needs `forward` and `device`.
class CompressorModel {
 public:
  virtual ~CompressorModel();

  // m rows of normalised (x, y, t), contiguous float32 (m, 3) -> the model's
  // current outputs, (m, output_dim) float32. Weights are only read.
  virtual NDArray<float> forward(ArrayView<const float> coords) = 0;

  // Device of the runtime object actually built: "cpu", "wgpu" or "cuda".
  virtual std::string device() const = 0;

  // Text of the error that made a GPU trainer fall back to the CPU.
  virtual std::optional<std::string> fallback_reason() const { return std::nullopt; }

  // Deterministic initial weights from a seed; returns the count set. Models
  // that cannot be initialised (loaded decoders) throw RuntimeError.
  virtual std::int64_t initialize_weights(std::int64_t seed);

  virtual std::string adapter_name() const { return "CPU"; }
  virtual bool cooperative_matrix_enabled() const { return false; }
  virtual bool fused_mlp_enabled() const { return false; }
  virtual std::int64_t fused_mlp_min_batch() const { return 0; }

  // The trainer adapter the training loops step; null for models that only
  // evaluate (a decoder of stored weights, test doubles).
  virtual std::shared_ptr<NativeTrainer> native_trainer() const { return nullptr; }

  // ---- what the container writer reads of a trained network ----
  // The flat weights cut into named components in flat order: the hash-grid
  // components ("spatial", then "phenology" unless the temporal branch is
  // disabled), the decoder last. By default those of native_trainer();
  // nullopt when the model cannot export its weights (a decoder of stored
  // weights, for one).
  virtual std::optional<std::pair<std::vector<NDArray<float>>, std::vector<std::string>>> export_weight_components()
      const;
  // Releases persistent device training pools (by default those of
  // native_trainer()); nothing for models without them.
  virtual void clear_training_pools();
};

// Builds the trainer for a model configuration on a device ("cpu", "wgpu" or
// "cuda"). GPU devices that fail to start fall back to the CPU inside the
// trainer, which then reports "cpu" and its fallback_reason.
using TrainerFactory = std::function<std::shared_ptr<CompressorModel>(const Json& config, const std::string& device)>;

// The factory a new compressor starts with: a NativeTrainer adapter over the
// native runtime of the device (its errors propagate, e.g. the RuntimeError
// of a runtime without training support), reached by the training loops
// through native_trainer().
TrainerFactory default_trainer_factory();

// Evaluation callable: (m, 3) coordinates -> (m, D) predictions.
using ModelForward = std::function<NDArray<float>(ArrayView<const float> coords)>;

// ---------------------------------------------------------------------------
// Out-of-core source

// Frames per time chunk of the streaming passes when the compressor's
// `streaming_chunk_size` is unset.
inline constexpr std::int64_t kDefaultStreamingChunk = 24;

// The declared size and valid range of an out-of-core streaming source: all
// that the streaming preparation and the pool transform read of it.
class StreamingSource {
 public:
  virtual ~StreamingSource();
  virtual std::int64_t n_timesteps() const = 0;
  virtual std::int64_t height() const = 0;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t n_bands() const = 0;
  // (low, high) in physical units, used as normalisation endpoints.
  virtual std::optional<std::pair<double, double>> valid_range() const = 0;
  // Frames `time_indices` as (frames, height, width, bands), each value
  // clipped to the valid range and mapped to [0, 1] by it; no data is NaN.
  // A source that cannot read frames keeps this default, which throws
  // RuntimeError.
  virtual Volume read_timesteps(std::span<const std::int64_t> time_indices);
};

// (frames, height, width) validity of a stream: a pixel is valid when every
// band is finite. Reads `frames_per_read` frames at a time behind a progress
// bar named `label`, so memory holds one read plus the mask.
NDArray<bool> streamed_validity(StreamingSource& source, std::int64_t frames_per_read, const std::string& label);

// ---------------------------------------------------------------------------
// Importance sampling records

// A two-level cumulative distribution over N samples: float32 running sums
// that restart every `cdf_block_size` samples, float64 block totals (each the
// exact widened value of its block's last running sum) and their float64
// running total. Never written after it is built, so producer threads may
// draw from it while training goes on.
struct ImportanceSampler {
  NDArray<float> local_cdf;      // N
  NDArray<double> block_cdf;     // B, last entry = total weight
  NDArray<double> block_totals;  // B
  std::int64_t cdf_block_size = std::int64_t{1} << 20;
};

// Rows of training targets: a 2-D float32 or float16 array, one row per
// position. Holds a view; the array must outlive it.
class TargetRows {
 public:
  TargetRows(const NDArray<float>& a);  // NOLINT(google-explicit-constructor)
  TargetRows(const NDArray<half>& a);   // NOLINT(google-explicit-constructor)
  TargetRows(const Volume& v);          // NOLINT(google-explicit-constructor)

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  // Row r as float32 into out[0 .. cols).
  void row(std::size_t r, float* out) const;

 private:
  const float* f32_ = nullptr;
  const half* f16_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

// Positions into a training layout, as unsigned 32-bit, unsigned 64-bit or
// signed 64-bit integers. Holds a view; the storage must outlive it.
class PositionList {
 public:
  PositionList(std::span<const std::uint32_t> p) : data_(p) {}  // NOLINT(google-explicit-constructor)
  PositionList(std::span<const std::uint64_t> p) : data_(p) {}  // NOLINT(google-explicit-constructor)
  PositionList(std::span<const std::int64_t> p) : data_(p) {}   // NOLINT(google-explicit-constructor)
  template <typename T>
  PositionList(const std::vector<T>& v)  // NOLINT(google-explicit-constructor)
      : PositionList(std::span<const T>(v.data(), v.size())) {}
  template <typename T>
  PositionList(const NDArray<T>& a)  // NOLINT(google-explicit-constructor)
      : PositionList(std::span<const T>(a.data(), a.size())) {}

  std::size_t size() const;
  // Entry i as an unsigned 64-bit position (a negative entry wraps, and is then
  // out of range for every layout).
  std::uint64_t operator[](std::size_t i) const;

 private:
  std::variant<std::span<const std::uint32_t>, std::span<const std::uint64_t>, std::span<const std::int64_t>> data_;
};

// Per query (rows) and block output slot (columns): whether the slot is a
// valid pixel of the unpadded cube, and its flat pixel index
// (frame * H + row) * W + column (read it only where valid).
struct BlockSlotInfo {
  NDArray<bool> valid_slots;            // (n, bh * bw)
  NDArray<std::int64_t> pixel_indices;  // (n, bh * bw)
};

// ---------------------------------------------------------------------------
// Options of the public calls

struct CompressorOptions {
  // "auto" (float16 on the WGPU device, float32 otherwise), "float16" or "float32".
  std::string train_dtype = "auto";
  std::optional<DateTime> global_start_date = std::nullopt;
  std::optional<DateTime> global_end_date = std::nullopt;
  // See resolve_train_mode; nullopt and "" mean "native_wgpu".
  std::optional<std::string> train_mode = "native_wgpu";
};

struct LoadDatasetFolderOptions {
  // "kelvra", "kelvra_lai_fpar", anything else: dated GeoTIFF files.
  std::string mode = "standard";
  // Required by "kelvra_lai_fpar" (an empty name passes).
  std::optional<std::string> tile_name = std::nullopt;
  int expected_bands = 1;
  // A pair of factors (LAI, FPAR) only for "kelvra_lai_fpar".
  std::variant<double, std::vector<double>> scale_factor = 0.1;
  std::optional<std::pair<double, double>> valid_range = std::nullopt;
  bool p99_removal = false;
  // First and last year, "kelvra_lai_fpar" only.
  std::optional<std::pair<int, int>> year_range = std::nullopt;
};

// Reads a dataset folder with `loader` in the layout options.mode names,
// printing the loader line; the records' "scale_factor" is the scale the cube
// was loaded with (one number or one per band). TypeError when a layout that takes one scale
// factor is given a list, ValueError when "kelvra_lai_fpar" has no tile name.
LoadedDataset load_folder_in_mode(const VESKDatasetLoader& loader, const std::filesystem::path& folder_path,
                                  const LoadDatasetFolderOptions& options,
                                  const std::optional<DateTime>& global_start_date,
                                  const std::optional<DateTime>& global_end_date);

// The global dates a compressor (of either back end) records: each bound the
// caller gave, else the one the last load placed its frames on, so that the
// container records the time axis the frames trained on and readers place
// them there.
template <typename Compressor>
std::pair<std::optional<DateTime>, std::optional<DateTime>> recorded_dates(const Compressor& c) {
  std::optional<DateTime> start = c.global_start_date, end = c.global_end_date;
  if (c.loaded_time_range) {
    if (!start) start = c.loaded_time_range->first;
    if (!end) end = c.loaded_time_range->second;
  }
  return {start, end};
}

// Merges the records of a loaded cube into a compressor's `meta_info` (a key
// of `loaded` replaces the key of the same name) and sets `trans_matrix` from
// them. The georeference ("crs", "transform", "trans_matrix", "bounds") is
// replaced as a group: a key the new cube lacks is erased and `trans_matrix`
// reset, so a cube without a geotransform never carries an earlier cube's.
void take_loaded_meta(Json& meta_info, std::optional<std::vector<double>>& trans_matrix, Json loaded);

// Arguments of the two Zarr loaders.
struct LoadZarrOptions {
  // Data variable to read; nullopt takes the store's only data variable.
  std::optional<std::string> variable = std::nullopt;
  // Physical scale factor; nullopt takes the variable's "scale_factor" attribute.
  std::optional<double> scale_factor = std::nullopt;
  // (low, high) in physical units: the clip range and the normalisation end
  // points. Required by load_dataset_zarr and by streaming preparation.
  std::optional<std::pair<double, double>> valid_range = std::nullopt;
};

struct PrepareOptions {
  // Train on log(1 + value).
  bool use_log = false;
  // Coordinate normalisation mode; the native runtime needs 3.
  int norm_mode = 3;
  // Train no-data pixels as physical zero instead of leaving them out.
  bool force_zero_training = false;
  // Pixel block (height, width) covered by one network output; the first two
  // entries count, each truncated toward zero.
  std::vector<double> block_size = {1, 1};
};

// An epoch count of the early stop or the importance refresh that no run
// reaches: the training loops take it as never (never stop early, never end
// the warm-up, never refresh the importance sampler). Larger counts are held
// at it where they are converted to these options.
inline constexpr int kNeverEpochs = std::numeric_limits<int>::max();

struct FitOptions {
  int epochs = 100;
  std::int64_t batch_size = 524288;
  double lr = 0.01;
  // Native training uses one learning rate and ignores this with a notice.
  std::optional<double> lr_hash = std::nullopt;
  std::string loss_type = "mse";
  bool early_stop = true;
  // kNeverEpochs: never stop early.
  int early_stop_patience = 10;
  double early_stop_min_delta_rel = 0.0001;
  // kNeverEpochs: the warm-up never ends, so the run never stops early.
  int early_stop_warmup_epochs = 5;
  double early_stop_ema_alpha = 0.3;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.1;
  double imp_alpha = 1.0;
  // kNeverEpochs: the sampler made after the warm-up is never refreshed.
  int imp_refresh_epochs = 5;
  // Accepted and not used by this back end (never reaches the training loop).
  std::optional<bool> force_zero_training = std::nullopt;
};

// Arguments of build_vesk_model. The first thirteen are required (a missing
// one is a TypeError); the code_* and t1d_* entries belong to the CUDA back
// end's signature and are accepted and ignored here.
struct BuildModelOptions {
  std::optional<std::int64_t> xy_hash_size = std::nullopt;
  std::optional<std::int64_t> xy_base_resolution = std::nullopt;
  std::optional<std::int64_t> xy_n_levels = std::nullopt;
  std::optional<double> xy_per_level_scale = std::nullopt;
  std::optional<std::int64_t> xy_features_per_level = std::nullopt;
  std::optional<std::int64_t> t_hash_size = std::nullopt;
  std::optional<std::int64_t> t_base_resolution = std::nullopt;
  std::optional<std::int64_t> t_n_levels = std::nullopt;
  std::optional<double> t_per_level_scale = std::nullopt;
  std::optional<std::int64_t> t_features_per_level = std::nullopt;
  std::optional<double> spatial_scale = std::nullopt;
  std::optional<std::int64_t> decoder_hidden = std::nullopt;
  std::optional<std::int64_t> n_hidden_layers = std::nullopt;

  bool enable_deformation = false;
  double ref_t_for_deformation = -1.0;
  bool disable_temporal = false;
  // First two entries, each truncated toward zero.
  std::vector<double> block_size = {1, 1};
  std::string temporal_mode = "hash3d";

  std::optional<std::int64_t> code_hash_size = std::nullopt;
  std::optional<std::int64_t> code_base_resolution = std::nullopt;
  std::optional<std::int64_t> code_n_levels = std::nullopt;
  std::optional<double> code_per_level_scale = std::nullopt;
  std::optional<std::int64_t> code_features_per_level = std::nullopt;
  std::optional<std::int64_t> t1d_hash_size = std::nullopt;
  std::optional<std::int64_t> t1d_base_resolution = std::nullopt;
  std::optional<std::int64_t> t1d_n_levels = std::nullopt;
  std::optional<double> t1d_per_level_scale = std::nullopt;
  std::optional<std::int64_t> t1d_features_per_level = std::nullopt;
};

// Residual threshold in physical units: one number for every band, or one
// per band (a single entry counts for every band).
using ResidualThreshold = std::variant<double, std::vector<double>>;

struct ResidualOptions {
  ResidualThreshold threshold = 0.005;
  std::int64_t batch_size = 1048576;
  // Only "int8" is honoured; another value is noted and treated as "int8".
  std::string quantize = "int8";
};

struct QualityMetricsOptions {
  int n_frames = 24;
  std::int64_t batch_size = 1048576;
};

// Kept outliers: flat positions over frames x rows x columns x bands and their
// residuals in physical units.
struct ResidualResult {
  NDArray<std::int64_t> positions;
  NDArray<float> values;
};

// ---------------------------------------------------------------------------
// Container artifact writer: options and records

struct SaveOptions {
  // 8 or 16: per-tensor integer codes for the hash grids and a float16
  // decoder; any other width stores every weight as float16.
  int quantization_bit = 16;
  // "static", "dynamic" or "no"; "dynamic-xor" is read as "dynamic".
  std::string mask_mode = "static";
  // Build the sparse residual track and store it when it corrects anything.
  bool save_residuals = false;
  // Largest error left uncorrected, physical units: one value for every band
  // or one per band.
  ResidualThreshold residual_threshold = 0.005;
  // Handed to the residual pass; the stored value type follows the values.
  std::string residual_dtype = "int16";
};

// Everything one chunk of a container needs, built once per save.
struct ChunkArtifacts {
  Meta meta;
  ChunkMeta chunk_meta_std;                  // without residuals
  std::optional<ChunkMeta> chunk_meta_rect;  // with residuals; only when they were asked for
  std::vector<std::uint8_t> weights_bytes;
  std::vector<std::uint8_t> mask_bytes;      // empty: no mask
  std::vector<std::uint8_t> residual_bytes;  // empty when residuals were not asked for
  std::int64_t residual_outliers = 0;
};

// What save_chunk_blob wrote.
struct SavedChunkBlob {
  Meta meta;
  ChunkMeta chunk_meta;
  std::int64_t size_bytes = 0;
};

class VESKCompressor;

// While alive, the compressor's `model` is a decoder of the stored
// (dequantised) weights; on destruction the trainer is back, also when the
// work in between threw.
class [[nodiscard]] StoredModelScope {
 public:
  StoredModelScope(VESKCompressor& compressor, std::shared_ptr<CompressorModel> stored_model);
  ~StoredModelScope();
  StoredModelScope(const StoredModelScope&) = delete;
  StoredModelScope& operator=(const StoredModelScope&) = delete;

 private:
  VESKCompressor& compressor_;
  std::shared_ptr<CompressorModel> trainer_;
};

// ---------------------------------------------------------------------------
// The compressor

class VESKCompressor {
 public:
  // Resolves the mode first (an unknown mode fails before anything else). The
  // "tcnn_cuda" mode (alias "tcnn") needs the CUDA encoder back end, which
  // this build does not contain: ImportError, nested on its cause. Native
  // modes print the precision line and "Training mode: <mode>".
  explicit VESKCompressor(const CompressorOptions& options = {});

  VESKCompressor(const VESKCompressor&) = delete;
  VESKCompressor& operator=(const VESKCompressor&) = delete;
  VESKCompressor(VESKCompressor&&) = default;
  VESKCompressor& operator=(VESKCompressor&&) = default;
  ~VESKCompressor();

  // ---- state set at construction (never changes afterwards) ----------------
  std::string train_mode;                       // "native_cpu", "native_wgpu" or "native_cuda"
  std::string train_backend;                    // text before the first "_": "native"
  std::optional<std::string> native_device;     // runtime device: "cpu", "wgpu" or "cuda"
  std::string device;                           // device of the host arrays: "cpu"
  std::string train_dtype_str;                  // "float16" or "float32"
  bool use_amp = false;                         // always false on this back end
  VolumeDType dtype_np = VolumeDType::float32;  // element type of cube and targets
  int bytes_per_pixel = 4;                      // 2 for float16, 4 for float32

  // ---- time axis -------------------------------------------------------------
  std::optional<DateTime> global_start_date;
  std::optional<DateTime> global_end_date;

  // ---- the cube --------------------------------------------------------------
  // Dataset metadata: the loader's keys ("timestamps", "t_norms", "crs",
  // "transform", "trans_matrix", "width", "height", "n_bands", "bounds"),
  // "scale_factor", and what preparation adds: "norm_mode", "use_log",
  // "original_shape", "data_range", "block_size", "pixel_norm_params" and,
  // with blocks or streaming, the block-grid "height"/"width" and "padded_shape".
  Json meta_info = Json::object();
  // (frames, rows, columns, bands). Preparation consumes it in place and
  // releases it, so hand over a cube you no longer need (or a copy).
  std::optional<Volume> volume;
  // True = no data; frames x rows x columns elements.
  std::optional<NDArray<bool>> nodata_mask_vol;
  // Six geotransform coefficients.
  std::optional<std::vector<double>> trans_matrix;
  // Set by load_dataset_zarr: `volume` holds values normalised to [0, 1] by
  // this physical (low, high); preparation maps its ranges back to physical
  // units and clears it.
  std::optional<std::pair<double, double>> volume_normalised_by;
  // The valid range `volume` was loaded under (values outside it are no
  // data), set by the loads that take one. What it keeps is judged as any
  // cube's values are. Preparation clears it.
  std::optional<std::pair<double, double>> volume_valid_range;
  // Set by a caller that judged the values of `volume` for data that lie
  // far below a fill (fill_far_above_data) before handing it over, as the
  // tiled road judges every chunk before any chunk trains: preparation does not
  // judge them again, so that a cube taken once is never refused later
  // (its float16 slab rounds values the judging saw in float32).
  // Preparation clears it.
  bool volume_values_judged = false;
  // The range the last load placed its frames on (the caller's dates where
  // given, the loader's own otherwise). The container records it for a bound
  // the caller left open; loads never read it.
  std::optional<std::pair<DateTime, DateTime>> loaded_time_range;
  // Out-of-core source; when set, preparation builds tables only and training,
  // residuals and metrics take their streaming roads.
  std::shared_ptr<StreamingSource> streaming_source;
  VESKDatasetLoader loader;

  // ---- prepared layout -------------------------------------------------------
  // (samples, bh * bw * bands) in `dtype_np`: samples run frame by frame, then
  // over the block grid row-major; a sample's columns run in-block row,
  // in-block column, band. Valid finite values in [0, 1]; no-data 0.0;
  // non-finite values of valid samples NaN (the runtime ignores them).
  std::optional<Volume> cpu_values;
  // One flag per sample: the sample holds at least one valid pixel.
  std::optional<NDArray<bool>> cpu_mask;
  // (block-grid cells, 2) float32 cell centres (x, y) in the unit square.
  std::optional<NDArray<float>> xyz_cache;
  // Normalised time of every frame, float32.
  std::optional<NDArray<float>> time_lut;
  // Per band [minimum, maximum] used by the normalisation.
  std::optional<std::vector<std::array<double, 2>>> channel_ranges;
  // Pixel validity of the unpadded cube (frames x rows x columns), as it was
  // before the block step; absent after a streaming set-up.
  std::optional<NDArray<bool>> native_pixel_mask;

  // ---- model -----------------------------------------------------------------
  // The 22-key model configuration (null until build_vesk_model).
  Json config;
  // The trainer (or, while the writer measures the stored model, a decoder).
  std::shared_ptr<CompressorModel> model;
  // Why a GPU trainer fell back to the CPU, if it did.
  std::optional<std::string> native_fallback_reason;
  // The learning rate `model` was trained at by fit (none for a network
  // build_vesk_model just made): a trained network the writer cannot store
  // names it as the setting to lower.
  std::optional<double> trained_lr;
  // Builds `model` from `config`; replace it to use another trainer.
  TrainerFactory trainer_factory;

  // ---- residual and quality passes -----------------------------------------------
  // Records of the last completed residual computation: the model output
  // alone ("model") and corrected by the outlier track ("residual"). Null
  // until computed, and null after a computation that saw no valid value.
  Json quality_metrics_base;
  Json quality_metrics_resid;
  // Frames per streamed read of the residual and mask passes and per time
  // chunk of streaming training; kDefaultStreamingChunk when unset.
  std::optional<std::int64_t> streaming_chunk_size;
  // Time chunks per training pool (32 when unset) and passes over each pool
  // (16 when unset) of streaming training; values below 1 are a ValueError.
  std::optional<std::int64_t> streaming_chunks_in_pool;
  std::optional<std::int64_t> streaming_pool_refresh_every;

  // A quality metrics record from per-band sums: {"unit": "physical",
  // "source", "n_valid": count, "bands": [{"rmse", "mae", "max"}, ...]}, one
  // entry per element of `sse`; null when count <= 0. Each band divides by
  // `count`, unless `band_counts` gives it a different count of its own: the
  // entry then divides by that (0 gives 0.0) and carries it as "n_valid".
  // IndexError when `sae`, `max_error` or a non-empty `band_counts` is
  // shorter than `sse`.
  static Json finalize_array_metrics(std::span<const double> sse, std::span<const double> sae,
                                     std::span<const double> max_error, std::int64_t count, const std::string& source,
                                     std::span<const std::int64_t> band_counts = {});

  // ---- loading -----------------------------------------------------------------
  // Loads a GeoTIFF folder with `loader` and installs it: `volume`,
  // `nodata_mask_vol`, the loader's keys merged into `meta_info`,
  // `trans_matrix` (when the metadata has one) and meta_info["scale_factor"].
  // On failure nothing changes. Returns the stored arrays themselves.
  std::pair<Volume&, NDArray<bool>&> load_dataset_folder(const std::filesystem::path& folder_path,
                                                         const LoadDatasetFolderOptions& options = {});

  // Reads every frame of one variable of a local Zarr store into `volume`
  // (normalised to [0, 1] by `valid_range`, no data 0.0 and flagged in
  // `nodata_mask_vol`), sets `channel_ranges` and merges the store's metadata
  // into `meta_info`. ValueError without a valid range, before the store is opened.
  std::pair<Volume&, NDArray<bool>&> load_dataset_zarr(const std::string& zarr_path,
                                                       const LoadZarrOptions& options = {});

  // Attaches a local Zarr store as `streaming_source` for out-of-core
  // training (no frame is read), merges its metadata into `meta_info` and
  // drops any in-memory cube.
  void load_dataset_zarr_streaming(const std::string& zarr_path, const LoadZarrOptions& options = {});

  // ---- training ------------------------------------------------------------------
  // Records meta_info["norm_mode"] and builds the training layout.
  void prepare_training_data_optimized(const PrepareOptions& options = {});

  // The training layout itself; all four arguments required. With a streaming
  // source only the tables and metadata are set up.
  void prepare_training_data_native(bool use_log, int norm_mode, bool force_zero_training,
                                    std::array<int, 2> block_size);

  // Builds `config` and a trainer seeded with 42 as `model`; prints the model
  // lines and, after a device fall-back, the reason.
  std::shared_ptr<CompressorModel> build_vesk_model(const BuildModelOptions& options);

  // Trains `model` (RuntimeError when there is none).
  bool fit(const FitOptions& options = {});

  // Outliers of the stored model (RuntimeError without a model).
  ResidualResult compute_residuals(const ResidualOptions& options = {});

  // Per-band accuracy of the stored model; nullopt without a model or when
  // no value could be measured.
  std::optional<Json> compute_quality_metrics(const QualityMetricsOptions& options = {});

  // ---- layout services for the training, residual and metric passes --------------
  // Maps block output slots of (frame, cell) queries to pixels.
  BlockSlotInfo native_block_slot_info(std::span<const std::int64_t> frame_indices,
                                       std::span<const std::int64_t> block_spatial_indices) const;

  // Lays out a pool of K streamed frames (values in [0, 1] by the valid range,
  // NaN = no data) like the in-memory layout: (K, H, W, C) float32 for 1 x 1
  // blocks, (K, nbh, nbw, bh * bw * C) otherwise. Works in place on a float32 pool.
  NDArray<float> transform_native_streaming_pool(Volume pool) const;

  // Pixel validity (frames x rows x columns) of the streaming source, read a
  // time chunk at a time: a pixel is valid when all its bands are finite,
  // the rule the in-memory Zarr load applies to the same frames. A streamed
  // save stores it as the in-memory road stores its preparation's mask.
  NDArray<bool> streamed_pixel_mask() const;

  // Importance distribution of the current `model` over `valid_positions`
  // (see build_importance_sampler).
  ImportanceSampler native_importance_sampler(const TargetRows& values, const PositionList& valid_positions,
                                              const NDArray<float>& spatial_coords, const NDArray<float>& time_values,
                                              std::int64_t spatial_size, std::int64_t batch_size, double alpha) const;

  // ---- passes built by the training, residual and metric subsystems ---------------
  // In-memory training (the loop on the training thread and its batch
  // producer thread) and the two trainers that can take a whole run over:
  // out-of-core streaming (when `streaming_source` is set) and device
  // resident pools (GPU trainers, when the pool budget holds a batch; a
  // RuntimeError from it sends the run back to host batches).
  bool fit_native(const FitOptions& options);
  bool fit_native_streaming(const FitOptions& options);
  bool fit_native_resident_pools(const ResidentPoolOptions& options);
  ResidualResult compute_residuals_native(const ResidualThreshold& threshold, std::int64_t batch_size);
  ResidualResult compute_residuals_native_streaming(const ResidualThreshold& threshold, std::int64_t batch_size);
  Json compute_quality_metrics_native(int n_frames, std::int64_t batch_size);
  Json compute_quality_metrics_native_streaming(int n_frames, std::int64_t batch_size);

  // ---- container artifact writer ----------------------------------------------------
  // The compressor must not be used by another thread while these run: the
  // stored-model scope swaps `model`.

  // A one-chunk container at `filename` and, when residuals were asked for and
  // correct at least one value, its sibling "<stem>-rectified.vesk" with the
  // residual track. Both are written atomically.
  void save_vesk(const std::filesystem::path& filename, const SaveOptions& options = {});

  // One chunk blob for the tiled encoder, written atomically (parent folders
  // are created), carrying the residual track when it corrects anything.
  SavedChunkBlob save_chunk_blob(const std::filesystem::path& filename, const SaveOptions& options = {});

  // Every artefact of the chunk; residuals and quality metrics are measured
  // through a decoder of the stored weights. `options.mask_mode` is used as given.
  ChunkArtifacts build_v09_artifacts(const SaveOptions& options);

  // The compressed weights blob and its quantisation recipe.
  std::pair<std::vector<std::uint8_t>, Json> build_weights_bytes(int quantization_bit) const;

  // The mask blob of the training validity for `n` frames of h x w pixels.
  std::vector<std::uint8_t> build_mask_bytes(const std::string& mask_mode, std::int64_t n, std::int64_t h,
                                             std::int64_t w) const;

  // Swaps `model` for a decoder of exactly the stored weights (on the
  // trainer's device) until the returned scope ends.
  StoredModelScope serialized_model(std::span<const std::uint8_t> weights_bytes, const Json& quantization_info);

  // The residual blob and the residual information dictionary of the current
  // `model`; also folds the storage error into quality_metrics_resid.
  std::pair<std::vector<std::uint8_t>, Json> build_residual_bytes(std::int64_t t, std::int64_t h, std::int64_t w,
                                                                  std::int64_t c,
                                                                  const ResidualThreshold& residual_threshold,
                                                                  const std::string& residual_dtype);

  ChunkMeta build_chunk_meta(const Json& quant_info_dict, bool has_residuals,
                             const std::optional<Json>& residual_info_dict) const;

  // The dataset record of the cube: shape (frames, rows, columns, bands).
  Meta build_outer_meta(const std::array<std::int64_t, 4>& pixel_shape) const;

  // A container around one finished chunk blob covering the whole cube.
  static void write_v09_container(const std::filesystem::path& filename, const Meta& meta_obj,
                                  const std::vector<std::uint8_t>& chunk_blob);

 private:
  void prepare_streaming(bool use_log, std::array<int, 2> block_size);
  void prepare_in_memory(bool use_log, bool force_zero_training, std::array<int, 2> block_size);
};

// ---------------------------------------------------------------------------
// Preparation and sampling helpers

// Workers of the in-memory preparation for `rows` rows: the requested count
// (VESKLIB_NATIVE_PREP_THREADS, read now; default min(processors, 8)) capped
// at max(1, rows / 1,000,000). A requested count that is not a positive
// integer is a ValueError.
std::size_t native_prep_thread_count(std::size_t rows);

// Evaluates `forward` at every valid position (in chunks of 8,192 to 65,536
// rows, four training batches each) and turns each sample's mean squared
// error over its finite targets, raised to `alpha`, plus 1e-8, into a
// two-level CDF. Non-finite targets are no data and take no part in the error;
// non-finite or all-zero weights (a diverged model) give a uniform draw.
// Position p is frame p / spatial_size, cell p % spatial_size, row p of `values`.
ImportanceSampler build_importance_sampler(const ModelForward& forward, const TargetRows& values,
                                           const PositionList& valid_positions, const NDArray<float>& spatial_coords,
                                           const NDArray<float>& time_values, std::int64_t spatial_size,
                                           std::int64_t batch_size, double alpha);

// n uniform doubles in [0, 1).
using UniformSource = std::function<std::vector<double>(std::size_t n)>;

// Draws `sample_count` sample indices (ascending, each < valid_count) with
// probability proportional to their weights. Asks `uniforms` exactly twice
// for sample_count values: first to pick blocks, then within the blocks.
NDArray<std::int64_t> sample_hierarchical_cdf(const UniformSource& uniforms, const ImportanceSampler& sampler,
                                              std::int64_t sample_count, std::int64_t valid_count);
// The same with uniforms from `rng` (one generator call per uniform), so a
// draw advances the generator by exactly 2 * sample_count calls.
NDArray<std::int64_t> sample_hierarchical_cdf(std::mt19937_64& rng, const ImportanceSampler& sampler,
                                              std::int64_t sample_count, std::int64_t valid_count);

// One flat float32 running sum over the first min(valid_count, N) samples.
NDArray<float> flatten_hierarchical_cdf(const ImportanceSampler& sampler, std::int64_t valid_count);

// n uniform doubles in [0, 1) from 53 random bits each.
std::vector<double> uniform_doubles(std::mt19937_64& rng, std::size_t n);

}  // namespace vesk
