#pragma once

// The steps encode_tiled is made of, exposed for its tests and for callers
// that drive a source they opened themselves. Not a stable interface.

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/encoder/value_span.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/meta.hpp"
#include "vesk/tiled/encoder.hpp"

namespace vesk {

class DataSource;

namespace tiled {

using Bounds = std::pair<std::int64_t, std::int64_t>;  // [start, end)
using ChunkId = std::array<std::int64_t, 3>;           // (time segment, row tile, column tile)

// "[0, 1, 2]".
std::string id_text(const ChunkId& id);

// ---- axis splitting -------------------------------------------------------------

// Consecutive tiles of `tile_size` over [0, length); a remainder shorter than
// merge_threshold * tile_size joins the last tile. length <= 0: no tile;
// tile_size <= 0 or >= length: the one tile (0, length).
std::vector<Bounds> split_axis(std::int64_t length, std::int64_t tile_size, double merge_threshold = 0.1);

// The chunk grid: time segments, row tiles and column tiles.
struct Grid {
  std::vector<Bounds> t;
  std::vector<Bounds> rows;
  std::vector<Bounds> cols;
};
Grid chunk_grid(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t xy_tile_size, std::int64_t t_tile_size);

// The tiling summary lines (each ending in a line feed).
std::string tiling_summary(const std::string& source_name, std::int64_t T, std::int64_t H, std::int64_t W,
                           std::int64_t C, const std::string& dtype, const Grid& grid);

struct ReadJob;
// One read job per chunk to train, in time, row, column order: chunks outside
// `only_set` and chunks in `reuse` get none. Extents carry the halo, clamped
// to the cube (the time halo only with several segments).
std::vector<ReadJob> plan_read_jobs(const Grid& grid, std::int64_t T, std::int64_t H, std::int64_t W,
                                    std::int64_t overlap, std::int64_t t_overlap,
                                    const std::optional<std::set<std::array<std::int64_t, 2>>>& only_set,
                                    const std::set<ChunkId>& reuse);

// ---- chunk volumes -------------------------------------------------------------

enum class ReadDType { float16, float32 };

// A chunk slab in physical units: (frames, rows, columns, bands) as float16 or
// float32, and its no-data mask (frames, rows, columns), true = no data.
struct ChunkVolume {
  std::variant<NDArray<half>, NDArray<float>> values;
  NDArray<bool> mask;
};

// Frames [t0, t1) over rows [r0, r1) and columns [c0, c1): read frame by
// frame, scaled, the valid range applied, the source's no-data value and NaN
// masked (a band value equal to the no-data value is NaN, like any other
// missing value, so it never counts as data). A float16 read continues as
// float32 (one printed line saying why) where float16 would not keep the
// values: past its range, below its normal numbers, or a band on fewer than
// 1024 float16 steps of its span (of its log1p too with `log_values`, which
// preparation rounds to the slab's type), unless float16 holds every value of
// the band exactly. data_scale: none, one value or one per band.
ChunkVolume read_chunk_volume(DataSource& src, std::int64_t t0, std::int64_t t1, std::int64_t r0, std::int64_t r1,
                              std::int64_t c0, std::int64_t c1, const std::optional<std::vector<double>>& data_scale,
                              const std::optional<std::array<double, 2>>& valid_range,
                              const std::string& progress_label = {}, ReadDType dtype = ReadDType::float16,
                              bool log_values = false);

struct ReadJob;

// What a chunk holds of data, band by band: whether a value of the band is
// data in the band itself (whatever the other bands of its pixel are), and
// whether one is not; and whether some pixel is data in every band.
struct ChunkData {
  std::vector<bool> band_has_data, band_has_gaps;
  bool pixel_has_data = false;
  // Each band's least value kept (+inf where it keeps none), and the
  // measures of its values (none where it keeps no value other than 0).
  std::vector<double> band_least;
  std::vector<std::optional<FarValues>> band_values;
};

// The checks read_chunk_volume makes of the values of `job`'s chunk (a scale
// that stores what a band keeps as 0 or past float32, a span float32 cannot
// bring back, a band's data that would come back as noise), made by reading its
// frames without keeping them: the run makes them for every chunk before any
// chunk trains. Returns what the chunk holds of data.
ChunkData check_chunk_volume(DataSource& src, const ReadJob& job, const std::optional<std::vector<double>>& data_scale,
                             const std::optional<std::array<double, 2>>& valid_range, ReadDType dtype);

// ---- read-ahead ------------------------------------------------------------------

struct ReadJob {
  ChunkId id;
  std::array<std::int64_t, 6> extent;  // t0, t1, r0, r1, c0, c1 (halo included, clamped)
};

// Loaded chunks in job order. With read-ahead one worker thread reads the next
// job while the caller works on the current one (at most one read pending);
// without it each read happens inside next(). The source is closed exactly
// once, after the worker has stopped, when the sequence ends, is closed or
// fails; a sequence never asked for an item starts nothing and closes nothing.
class ChunkPrefetcher {
 public:
  using Reader = std::function<ChunkVolume(const ReadJob&)>;

  ChunkPrefetcher(std::vector<ReadJob> jobs, DataSource& src, std::optional<std::vector<double>> data_scale,
                  std::optional<std::array<double, 2>> valid_range, bool enabled = true,
                  ReadDType dtype = ReadDType::float16, bool log_values = false);
  ~ChunkPrefetcher();
  ChunkPrefetcher(const ChunkPrefetcher&) = delete;
  ChunkPrefetcher& operator=(const ChunkPrefetcher&) = delete;

  // The next chunk, or none at the end; a failed read is raised here (after
  // the source was closed).
  std::optional<std::pair<ChunkId, ChunkVolume>> next();
  // Ends the sequence: waits for a running read, drops its result, closes
  // the source. Idempotent.
  void close();

  // For tests: replaces the reading step (default: read_chunk_volume).
  void set_reader(Reader reader) { reader_ = std::move(reader); }
  // For tests: observes the closing of the source (runs instead of it).
  void set_closer(std::function<void()> closer) { closer_ = std::move(closer); }

 private:
  struct Worker;
  void submit(std::size_t index);
  ChunkVolume take(std::size_t index);
  void finish() noexcept;

  std::vector<ReadJob> jobs_;
  DataSource& src_;
  Reader reader_;
  std::function<void()> closer_;
  bool enabled_;
  bool started_ = false;
  bool finished_ = false;
  std::size_t next_job_ = 0;
  std::unique_ptr<Worker> worker_;
};

// ---- options and per-chunk parameters --------------------------------------------

// The sixteen training options with their defaults, in order.
const Json& train_opt_defaults();
// The fourteen network keys, in order.
const std::vector<std::string>& model_keys();

// Every option key of `have` or its default.
Json resolve_train_opts(const Json& have);

// The value of the params_override key `key` as the chunk trainings take it:
// a number, flag or numeric text of a number setting as that number (of a
// whole-number setting truncated toward zero), any other value of a key they
// read as given, and `v` itself where it has no such form (the training would
// refuse it). None for a key the trainings do not read.
std::optional<Json> override_value_as_trained(const std::string& key, const Json& v);

struct ChunkModelParams {
  Json model_params;  // keyword -> value for build_vesk_model
  Json epochs;
  Json lr;
  Json train_opts;
};

// The chunk's network, epochs, learning rate and options: the override first,
// then (unless it names all fourteen network keys) the planner run on a
// description of this one chunk, then defaults.
ChunkModelParams resolve_chunk_model_params(std::int64_t t_seg, std::int64_t h, std::int64_t w, std::int64_t n_bands,
                                            const std::optional<Json>& params_override,
                                            std::optional<double> gpu_mem_gb,
                                            const std::array<std::int64_t, 2>& block_size);

// ---- per-chunk training ------------------------------------------------------------

struct TrainChunkArgs {
  std::vector<DateTime> dates_seg;
  DateTime seg_start;
  DateTime seg_end;
  Json model_params;
  Json epochs;
  Json lr;
  int quantization_bit = 8;
  std::string mask_mode = "dynamic";
  bool save_residuals = false;
  std::variant<double, std::vector<double>> residual_threshold = 0.005;
  std::string residual_dtype = "int16";
  std::array<std::int64_t, 2> block_size = {1, 1};
  std::optional<std::vector<double>> transform_list;
  std::optional<std::string> crs;
  std::vector<std::string> band_names;
  std::filesystem::path blob_path;
  int cords_norm_mode = 3;
  std::optional<Json> train_opts;
  std::optional<std::vector<double>> band_scales;
  std::optional<std::string> src_dtype;
  std::optional<std::vector<std::int64_t>> sensor_ids;
  std::optional<std::vector<SensorInfo>> sensors;
  // The run's valid range: the slab keeps only what it calls data.
  std::optional<std::array<double, 2>> valid_range;
};

// The compressor's dataset dictionary for one chunk (sixteen keys).
Json chunk_meta_info(const Shape& shape, const TrainChunkArgs& args);

// Trains one chunk slab into the blob file `args.blob_path` (written
// atomically) and returns the file's size. A pure step: the slab and the
// arguments in, one file out.
std::int64_t train_chunk(ChunkVolume chunk, const TrainChunkArgs& args);

// ---- band, sensor and metrics records -------------------------------------------------

std::vector<BandInfo> band_info_from_source(const DataSource& src, const std::vector<std::string>& band_names,
                                            std::int64_t n_bands);
std::optional<std::vector<SensorInfo>> sensors_from_source(const DataSource& src);

// Pools the per-chunk quality records, one chunk metadata at a time.
class MetricsPool {
 public:
  void add(const ChunkMeta& chunk_meta);
  // The "metrics.json" bytes, or none when no chunk carried delivered metrics.
  // With one scale per band, each band record names the scale its figures
  // are in (container values = input values x scale).
  std::optional<std::vector<std::uint8_t>> sidecar(const std::vector<std::string>& band_names,
                                                   const std::vector<double>& band_scales = {}) const;
  // The pooled {"source", "bands"} of one key, or null.
  Json pooled(const std::string& key, const std::vector<std::string>& band_names) const;

 private:
  struct Band {
    double sse = 0, sae = 0, max = 0;
    std::int64_t n = 0;
  };
  struct Key {
    bool seen = false;
    Json source;
    std::vector<Band> bands;
  };
  Key delivered_, pre_residual_;
  std::vector<double> peaks_;  // largest training-range high per band over every chunk
  static void add_record(Key& key, const Json& record);
  Json finish(const Key& key, const std::vector<std::string>& band_names) const;
};

// The container's sidecar members: {"metrics.json": bytes} or empty when no
// chunk carried delivered metrics, pooled over the chunks' metadata in order.
// With one scale per band, each band record names the scale its figures are
// in (container values = input values x scale).
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> aggregate_metrics_sidecar(
    const std::vector<ChunkMeta>& chunk_metas, const std::vector<std::string>& band_names,
    const std::vector<double>& band_scales = {});

// The same from (entry name, blob) pairs; blobs that do not parse are skipped.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> aggregate_metrics_sidecar(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& payload,
    const std::vector<std::string>& band_names, const std::vector<double>& band_scales = {});

// JSON text with every character outside printable ASCII escaped as \uXXXX,
// numbers in their shortest round-trip form, non-finite numbers as null.
std::string ascii_json(const Json& value, int indent = 2);

// ---- the run ---------------------------------------------------------------------------

// encode_tiled over a source the caller opened; `input_path` names it in the
// run record.
std::filesystem::path encode_tiled_source(std::unique_ptr<DataSource> src, const std::filesystem::path& input_path,
                                          const std::filesystem::path& output_path,
                                          const EncodeTiledOptions& options = {});

// For tests: at most `n` chunks of a run train at once whatever the machine
// has (0: as many as its cores and memory allow). Process-wide.
void set_max_concurrent_trainings(int n);
// A process-wide hook that tests set: a call runs a copy taken under the
// lock, so the hook may be replaced while another thread runs it.
template <typename Arg>
class TestHook {
 public:
  void set(std::function<void(Arg)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void operator()(Arg arg) const {
    std::function<void(Arg)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(arg);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(Arg)> hook_;
};

// For tests: runs on the thread that trains a chunk, just before it trains
// (an empty function: nothing). Process-wide.
void set_chunk_training_hook(std::function<void(const ChunkId&)> hook);

// For tests: runs on the thread that bakes a container's preview, just
// before the bake, with the container's path; what it throws fails the bake
// (an empty function: nothing). Process-wide.
void set_preview_bake_hook(std::function<void(const std::filesystem::path&)> hook);

// For tests: runs after each step of the removal of the working folder that
// ends a run: "entry NAME" after each entry but the run record and the lock
// file, then "run record", "lock file" and "folder". What it throws stops the
// removal there, as a kill would (an empty function: nothing). Process-wide.
void set_working_folder_removal_hook(std::function<void(const std::string&)> hook);

// For tests: runs on the thread of a run making a new working folder, after
// each step: "temporary folder made" (empty, not locked yet) and "temporary
// folder ready" (locked, with its run record, not renamed yet). An empty
// function: nothing. Process-wide.
void set_working_folder_creation_hook(std::function<void(const std::string&)> hook);

// The working folder of an output: "<output>.parts".
std::filesystem::path parts_dir_for(const std::filesystem::path& out_path);
inline constexpr const char* RUN_RECORD_NAME = "run.json";

}  // namespace tiled
}  // namespace vesk
