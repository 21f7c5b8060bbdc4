#pragma once

// The CUDA back end of the encoder ("tcnn_cuda"): a compressor that trains a
// chunk's hash-grid network with LibTorch (Adam, cosine schedule, optional
// mixed precision) on one device.
//
// The machine-dependent pieces sit behind small seams so that the whole back
// end builds and runs without CUDA: the probes for the CUDA network library and
// the CUDA device, the training device ("cuda" in production, "cpu" when a test
// says so), the device-memory queries, a hook that raises a device
// out-of-memory error at named points, and the host facts that the block
// regrouping's spill decision needs (available memory, free disk, temporary
// folder). See BackendHooks.
//
// This header does not include LibTorch. Everything that touches tensors
// (model building, importance weights, fit) lives in gpu_compressor_torch.cpp,
// inside the vesk_torch library; everything else (construction, loading,
// training-data preparation, the step plan, schedule and early-stop rules, the
// host super-batch builders and the producer thread) is plain C++ in the core
// library and is tested without LibTorch.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/bounded_queue.hpp"
#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/loaders.hpp"

namespace vesk::gpu {

class TrainableNetwork;  // gpu_network_torch.hpp (LibTorch callers only)

// ---------------------------------------------------------------------------
// Seams

// The device reports it has no memory left for an allocation. Raised by the
// out-of-memory hook in tests; LibTorch's CUDA error is recognised as the same.
class DeviceOutOfMemory : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Free and total bytes of the training device and the release of the
// allocator's cache.
class DeviceMemory {
 public:
  virtual ~DeviceMemory();
  virtual std::pair<std::int64_t, std::int64_t> mem_get_info() = 0;  // (free, total)
  virtual void empty_cache() = 0;
};

struct BackendHooks {
  // Probes; empty means the real probe (the CUDA network library compiled in,
  // LibTorch seeing a CUDA device).
  std::function<bool()> has_tcnn;
  std::function<bool()> cuda_available;
  // The training device; empty means "cuda".
  std::optional<std::string> device;
  // Device memory; null means the CUDA device's when CUDA is available, else none.
  std::shared_ptr<DeviceMemory> memory;
  // Called at named points of the training loops ("copy_values", "valid_index",
  // "importance_tensors", "train_step", "importance_weights", ...); may throw
  // DeviceOutOfMemory.
  std::function<void(std::string_view point)> oom_hook;
  // Host facts of the spill decision; empty means the operating system's.
  std::function<std::optional<std::uint64_t>()> available_memory;
  std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)> free_space;
  std::function<std::filesystem::path()> temp_directory;
};

// The process-wide hooks. Tests install theirs through BackendHooksGuard.
BackendHooks& backend_hooks();

class [[nodiscard]] BackendHooksGuard {
 public:
  explicit BackendHooksGuard(BackendHooks hooks);
  ~BackendHooksGuard();
  BackendHooksGuard(const BackendHooksGuard&) = delete;
  BackendHooksGuard& operator=(const BackendHooksGuard&) = delete;

 private:
  BackendHooks saved_;
};

// True when the CUDA network library can be used in this process.
bool has_tcnn();
// True when LibTorch sees a usable CUDA device (false in a CPU-only build).
bool cuda_available();
// The device every tensor of this back end is placed on.
std::string training_device();
// The device-memory interface, or null when there is none.
std::shared_ptr<DeviceMemory> device_memory();
// Runs the out-of-memory hook for `point`.
void oom_point(std::string_view point);
// Registers LibTorch's CUDA probe (called by the LibTorch part at load).
void register_cuda_probe(bool (*probe)());

// Normalises a train mode for this back end: nullopt or "" give "tcnn_cuda",
// the text is lower-cased, "tcnn" becomes "tcnn_cuda". Another mode is a
// ValueError; a missing CUDA network library an ImportError; no CUDA device a
// RuntimeError (tested in this order).
std::string resolve_train_mode(const std::optional<std::string>& train_mode = std::string("tcnn_cuda"));

// ---------------------------------------------------------------------------
// Host training table

// The prepared training values: `rows` x `cols`, float16 or float32, row-major,
// in memory or in a spill file. Copies share the storage.
class HostTable {
 public:
  HostTable() = default;
  static HostTable allocate(VolumeDType dtype, std::int64_t rows, std::int64_t cols);
  // Takes the array over; its element count must be rows x cols.
  static HostTable adopt(Volume values, std::int64_t rows, std::int64_t cols);
  // Over memory owned by `owner` (a mapped spill file).
  static HostTable over(std::shared_ptr<void> owner, void* data, VolumeDType dtype, std::int64_t rows,
                        std::int64_t cols);

  VolumeDType dtype() const { return dtype_; }
  std::int64_t rows() const { return rows_; }
  std::int64_t cols() const { return cols_; }
  std::int64_t size() const { return rows_ * cols_; }
  std::int64_t element_size() const { return dtype_ == VolumeDType::float16 ? 2 : 4; }
  void* data() const { return data_; }
  bool is_mapped() const { return mapped_; }

  float get(std::int64_t r, std::int64_t c) const;
  void set(std::int64_t r, std::int64_t c, float v);
  // Row r as float32 into out[0 .. cols).
  void row(std::int64_t r, float* out) const;
  // The whole table as float32.
  NDArray<float> to_float32() const;
  // A float16 copy (same shape).
  HostTable to_float16() const;

 private:
  std::shared_ptr<void> owner_;
  void* data_ = nullptr;
  VolumeDType dtype_ = VolumeDType::float32;
  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
  bool mapped_ = false;
};

// ---------------------------------------------------------------------------
// Zarr sources

struct ZarrSourceOptions {
  std::string zarr_path;
  std::optional<std::string> variable;
  std::optional<DateTime> global_start_date;
  std::optional<DateTime> global_end_date;
  std::optional<double> scale_factor;
  std::optional<std::pair<double, double>> valid_range;
  VolumeDType dtype = VolumeDType::float16;
};

// An out-of-core Zarr variable: the streaming source plus its metadata.
class ZarrSource : public StreamingSource {
 public:
  virtual Json build_meta_info() const = 0;
  virtual double scale_factor() const = 0;
  // The range the normalised times of build_meta_info() measure against.
  virtual std::pair<DateTime, DateTime> time_range() const = 0;
};

using ZarrSourceOpener = std::function<std::shared_ptr<ZarrSource>(const ZarrSourceOptions&)>;

// The opener new compressors start with: the local Zarr store reader
// (gpu_zarr_source.cpp). Tests put a stand-in in its place.
ZarrSourceOpener default_zarr_source_opener();

// ---------------------------------------------------------------------------
// Options

struct CompressorOptions {
  // "auto", "float16" or "float32".
  std::string train_dtype = "auto";
  std::optional<DateTime> global_start_date = std::nullopt;
  std::optional<DateTime> global_end_date = std::nullopt;
  std::optional<std::string> train_mode = std::string("tcnn_cuda");
};

// Both back ends take the same Zarr and preparation arguments.
using ZarrLoadOptions = vesk::LoadZarrOptions;
using PrepareOptions = vesk::PrepareOptions;

struct GpuFitOptions {
  std::int64_t epochs = 100;
  std::int64_t batch_size = 524288;
  double lr = 0.01;
  std::optional<double> lr_hash = std::nullopt;
  std::string loss_type = "MSE";
  bool force_zero_training = false;
  bool early_stop = false;
  std::int64_t early_stop_patience = 8;
  double early_stop_min_delta_rel = 0.005;
  std::int64_t early_stop_warmup_epochs = 20;
  double early_stop_ema_alpha = 0.3;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.5;
  double imp_alpha = 1.0;
  std::int64_t imp_refresh_epochs = 3;
};

// ---------------------------------------------------------------------------
// Training rules (plain functions, shared by both loops)

// The loss names fit accepts; "S2_SR" trains with the masked MSE on
// structured (streamed) batches.
bool is_known_loss_type(const std::string& loss_type);

struct StepPlan {
  std::int64_t pass_steps_per_epoch = 0;
  std::int64_t passes_per_epoch = 1;
  std::int64_t es_steps_per_epoch = 0;
  std::int64_t steps = 0;
  double importance_extra_frac = 0.0;
  std::int64_t imp_warmup_steps = 0;
  std::int64_t importance_extra_steps = 0;
  std::int64_t optimizer_steps = 0;
};

// The step plan of one run. `importance_extra_frac` is the configured fraction
// (it becomes 0 when importance sampling is off). ValueError for a batch size
// below 1, a negative fraction with importance sampling on, or a fraction or
// warm-up share that is not finite.
StepPlan plan_steps(std::int64_t num_valid_pixels, std::int64_t batch_size, std::int64_t epochs,
                    bool importance_sampling, double imp_warmup_frac, double importance_extra_frac);

// The plan line, e.g. "Total Steps: 2100 uniform + 0 importance (Batch Size: 524288, 21 complete pass(es)/epoch)".
std::string plan_line(const StepPlan& plan, std::int64_t batch_size);

// Batch size of an "S2_SR" run: the largest multiple of 4 not above it. The
// result is checked by fit before any work.
std::int64_t s2_sr_batch_size(std::int64_t batch_size);

// Learning rate after t of t_max steps of cosine annealing from r0 to eta_min.
double cosine_lr(double r0, std::int64_t t, std::int64_t t_max, double eta_min = 0.0001);

struct EarlyStopOptions {
  std::int64_t patience = 8;
  double min_delta_rel = 0.005;
  std::int64_t warmup_epochs = 20;
  double ema_alpha = 0.3;
};

// The smoothed epoch-loss rule. State carries across the in-memory to
// streaming hand-over.
struct EarlyStopState {
  std::optional<double> ema;
  double best_loss = std::numeric_limits<double>::infinity();
  std::int64_t patience_counter = 0;
  std::optional<std::int64_t> stopped_at;
  std::int64_t epochs_judged = 0;

  // Judges a completed epoch (numbered from 1) with its mean main loss;
  // true when training stops (stopped_at is then set).
  bool end_epoch(std::int64_t epoch_idx, double mean_loss, const EarlyStopOptions& options);
};

// The progress-bar postfix: ("loss", "mse", "lr") or, with an rrmse scale,
// ("loss", "rrmse").
std::vector<std::pair<std::string, std::string>> progress_postfix(double loss_total, double loss_main,
                                                                  double current_lr, std::optional<double> rrmse_scale);
std::string join_postfix(const std::vector<std::pair<std::string, std::string>>& postfix);

// Band-wise relative loss weights of "MSE_RRMSE".
struct RrmseWeights {
  std::vector<double> band_power;
  std::vector<double> weights;  // mean one
  double scale = 0.0;           // the mean of the raw weights
};
RrmseWeights rrmse_loss_weights(const HostTable& values, const NDArray<bool>& mask, const Json& data_range,
                                bool use_log, bool force_zero_training);
// numpy-like text of a vector with `precision` decimals: "[12.5000 0.0100]".
std::string vector_text(std::span<const double> v, int precision);

// A stride in [nn / 4 + 1, nn) coprime with nn (1 when nn <= 2 or no draw succeeds).
std::int64_t rand_coprime_stride(std::int64_t nn, std::mt19937_64& rng);

// Super-batch size of the streaming loop: max(batch x 50, 4194304) floored to a multiple of 4.
std::int64_t super_batch_size_for(std::int64_t batch_size);

// Python-style default text of a real number (0.01, 1e-05, 100.0).
std::string real_text(double v);

// ---------------------------------------------------------------------------
// Super-batches and the producer

// Host rows for the training thread: coordinates (n, D + 1) with the time last,
// targets (n, K), float32.
struct SuperBatch {
  NDArray<float> coords;
  NDArray<float> targets;
};

class VESKCompressor;

// The host super-batch builders of one fit call. Only the producer thread uses
// a sampler (one call at a time).
class SuperBatchSampler {
 public:
  virtual ~SuperBatchSampler() = default;
  // Up to `size` samples; nullopt when there is nothing to hand out now.
  virtual std::optional<SuperBatch> next(std::int64_t size) = 0;
  // True when the builder can never hand anything out (no valid sample).
  virtual bool exhausted() const { return false; }
};

// In-memory cube: strided without-replacement passes over the valid samples.
// When the list of valid positions cannot be allocated (or `with_replacement`
// asks for it) it draws uniformly with replacement and keeps the valid draws.
std::unique_ptr<SuperBatchSampler> make_standard_sampler(const VESKCompressor& compressor, std::int64_t total_pixels,
                                                         std::int64_t spatial_size, NDArray<float> time_lut,
                                                         std::uint64_t seed, bool with_replacement = false);
// Streaming source: pools of whole frames read from the compressor's source.
// A pool without values is a RuntimeError (nothing to train on).
std::unique_ptr<SuperBatchSampler> make_streaming_sampler(VESKCompressor& compressor, NDArray<float> time_lut,
                                                          std::uint64_t seed);

// A producer thread that fills a queue of capacity 3 with super-batches.
// Failures of the builder reach the consumer as the item's error; a builder
// that can never hand anything out is reported as an error instead of spun on.
// The destructor stops the thread, drains the queue and joins.
class SuperBatchProducer {
 public:
  using Item = std::variant<SuperBatch, std::exception_ptr>;
  SuperBatchProducer(std::unique_ptr<SuperBatchSampler> sampler, std::int64_t super_batch_size,
                     std::chrono::milliseconds wait_slice = std::chrono::milliseconds(100));
  ~SuperBatchProducer();
  SuperBatchProducer(const SuperBatchProducer&) = delete;
  SuperBatchProducer& operator=(const SuperBatchProducer&) = delete;

  // The next super-batch. Waits in slices; rethrows the producer's error; a
  // RuntimeError when the producer has ended without one, or when nothing
  // arrives within `patience`.
  SuperBatch take(std::chrono::milliseconds patience = std::chrono::minutes(10));
  // Sets the stop flag, drains the queue and joins (idempotent).
  void stop();

 private:
  void run();

  std::unique_ptr<SuperBatchSampler> sampler_;
  std::int64_t super_batch_size_;
  std::chrono::milliseconds wait_slice_;
  BoundedQueue<Item> queue_{3};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// What the last fit did, for logs and tests.
struct FitReport {
  std::int64_t optimizer_steps = 0;  // uniform and correction steps of the call
  std::int64_t in_memory_steps = 0;
  std::int64_t streaming_steps = 0;
  bool handed_over = false;  // the in-memory phase ran out of device memory
  std::int64_t schedule_t_max = 0;
  double final_lr = 0.0;  // of the first parameter group
  std::int64_t epochs_judged = 0;
  std::optional<std::int64_t> stopped_at;
};

// ---------------------------------------------------------------------------
// The compressor

class VESKCompressor {
 public:
  // Resolves the mode (see resolve_train_mode) and the precision: "auto" is
  // float16 on "cuda" and float32 on the CPU; float16 asked for on the CPU
  // becomes float32 with a line; another precision name is a ValueError.
  explicit VESKCompressor(const CompressorOptions& options = {});
  ~VESKCompressor();
  VESKCompressor(const VESKCompressor&) = delete;
  VESKCompressor& operator=(const VESKCompressor&) = delete;

  // ---- set at construction ----
  std::string train_mode;     // "tcnn_cuda"
  std::string train_backend;  // "tcnn"
  std::string device;         // training_device()
  std::string train_dtype_str;
  bool use_amp = false;
  VolumeDType dtype_np = VolumeDType::float32;
  int bytes_per_pixel = 4;
  std::optional<DateTime> global_start_date;
  std::optional<DateTime> global_end_date;
  // The range the last load placed its frames on (the caller's dates where
  // given, the loader's own otherwise). The container records it for a bound
  // the caller left open; loads never read it.
  std::optional<std::pair<DateTime, DateTime>> loaded_time_range;
  VESKDatasetLoader loader;
  ZarrSourceOpener zarr_source_opener;

  // ---- the cube ----
  Json meta_info = Json::object();
  std::optional<Volume> volume;
  std::optional<NDArray<bool>> nodata_mask_vol;
  std::optional<std::vector<double>> trans_matrix;
  std::shared_ptr<StreamingSource> streaming_source;

  // ---- prepared training data ----
  // (rows, K) normalised values; no-data and padding cells of a valid block are NaN.
  std::optional<HostTable> cpu_values;
  // One flag per row; true = trains.
  std::optional<NDArray<bool>> cpu_mask;
  std::optional<std::vector<std::array<double, 2>>> channel_ranges;
  std::optional<NDArray<float>> time_lut;   // (T)
  std::optional<NDArray<float>> xyz_cache;  // (S, 2) or (S, 3)
  // Pixel validity of the unpadded cube (frames x rows x columns, true = the
  // pixel has data), kept apart from the training mask: force-zero training
  // trains no-data pixels and block training knows validity per block only,
  // yet the stored mask and the accuracy passes need each pixel's own.
  std::optional<NDArray<bool>> pixel_valid;
  // Path of the spill file that backs cpu_values, while it exists.
  std::optional<std::filesystem::path> block_mmap_path;

  // ---- model ----
  std::shared_ptr<TrainableNetwork> model;
  Json config;  // the 20-key model configuration
  std::optional<FitReport> last_fit;

  // ---- streaming pool (outlives fit) ----
  std::optional<std::int64_t> streaming_chunks_in_pool;      // default 32
  std::optional<std::int64_t> streaming_chunk_size;          // default 24
  std::optional<std::int64_t> streaming_pool_refresh_every;  // default 16
  std::optional<Volume> streaming_pool_data;
  std::vector<std::int64_t> streaming_pool_time_indices;
  std::int64_t streaming_pool_uses = 0;

  // ---- residual and quality passes (after training) ----
  // Records of the last completed residual computation: the model alone
  // ("model") and corrected by the outlier track ("residual"). Null until
  // computed, and null after a computation that counted nothing.
  Json quality_metrics_base;
  Json quality_metrics_resid;

  // ---- loading ----
  // Loads a GeoTIFF folder (see the native back end's method of this name).
  // Detaches a Zarr stream set earlier, so preparation uses the new cube.
  std::pair<Volume&, NDArray<bool>&> load_dataset_folder(const std::filesystem::path& folder_path,
                                                         const LoadDatasetFolderOptions& options = {});
  // Reads the whole selected range of a Zarr variable, normalised by the valid
  // range. Detaches a Zarr stream opened earlier, as the folder loader does.
  void load_dataset_zarr(const std::string& zarr_path, const ZarrLoadOptions& options = {});
  // Opens a Zarr variable for out-of-core training.
  void load_dataset_zarr_streaming(const std::string& zarr_path, const ZarrLoadOptions& options = {});

  // ---- preparation ----
  void prepare_training_data_optimized(const PrepareOptions& options = {});
  // Regroups pixel rows into (bh x bw) block rows; see the .cpp.
  void apply_block_reshape(const std::vector<double>& block_size);

  // ---- model and training (LibTorch part) ----
  void build_vesk_model(const BuildModelOptions& options);
  bool fit(const GpuFitOptions& options = {});

  // ---- after training (LibTorch part) ----
  // Replays every valid pixel of the in-memory cube through `model` and
  // returns the values it misses by at least their band's threshold
  // (positions ((t * H + y) * W + x) * C + c over the pixel cube, errors in
  // the source's units); leaves the two quality records. Block layouts are
  // unfolded into their pixels; padding and no-data pixels take no part.
  ResidualResult compute_residuals(const ResidualOptions& options = {});
  // Accuracy of `model` on evenly spaced frames (read from the stream when
  // the chunk trains from one); nullopt without a model or when nothing
  // could be compared.
  std::optional<Json> compute_quality_metrics(const QualityMetricsOptions& options = {});

  // ---- container writer ----
  // The artefacts describe what a reader decodes: residuals and quality
  // metrics are measured with the stored (quantised) weights loaded into the
  // network, which gets its trained weights back afterwards.
  void save_vesk(const std::filesystem::path& filename, const SaveOptions& options = {});
  SavedChunkBlob save_chunk_blob(const std::filesystem::path& filename, const SaveOptions& options = {});
  ChunkArtifacts build_v09_artifacts(const SaveOptions& options);
  // The compressed weights blob and its quantisation recipe.
  std::pair<std::vector<std::uint8_t>, Json> build_weights_bytes(int quantization_bit) const;
  // The residual blob and residual information of the current weights;
  // NotImplementedError for a chunk trained from a stream.
  std::pair<std::vector<std::uint8_t>, Json> build_residual_bytes(std::int64_t t, std::int64_t h, std::int64_t w,
                                                                  std::int64_t c,
                                                                  const ResidualThreshold& residual_threshold,
                                                                  const std::string& residual_dtype);

  // ---- container writer (plain C++) ----
  // The mask blob of n frames of h x w pixels from the pixels' own validity
  // (block validity expanded when that is all there is); none without it.
  std::vector<std::uint8_t> build_mask_bytes(const std::string& mask_mode, std::int64_t n, std::int64_t h,
                                             std::int64_t w) const;
  ChunkMeta build_chunk_meta(const Json& quant_info_dict, bool has_residuals,
                             const std::optional<Json>& residual_info_dict) const;
  Meta build_outer_meta(const std::array<std::int64_t, 4>& pixel_shape) const;

 private:
  void prepare_values(bool use_log, bool force_zero_training);
  void build_coordinate_cache(int norm_mode, std::array<int, 2> block);
  bool volume_consumed_ = false;
};

}  // namespace vesk::gpu
