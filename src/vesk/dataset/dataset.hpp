#pragma once

// VESKDataset: a container of any number of chunks read as one raster time
// series (T x H x W x bands). Opening reads "meta.json" and "manifest.json"
// only; a chunk's reader is loaded the first time a query touches the chunk
// and kept in a ChunkReaderPool (cache.hpp): a private one bounded by
// `max_cached_readers`, or one shared with other datasets that also bounds
// the estimated resident bytes of all of them.
//
// Placement. A manifest entry's "y"/"x" bounds are the chunk's core; its model
// covers the core widened by the manifest's `overlap` on each side, clipped to
// the grid (the chunk's extent), so chunk-local pixel (0, 0) is global pixel
// (max(y0 - overlap, 0), max(x0 - overlap, 0)). In time, an entry's "time"
// bounds are its core and its model covers them widened by `t_overlap`
// frames, clipped: chunk-local frame 0 is global frame max(t0 - t_overlap, 0).
// A global frame is served by the entries whose time core holds it (time
// margins are not blended); inside a time segment, values of neighbouring
// chunks blend across their spatial halos with the feather_1d weights
// (positive in the core, falling to zero across the halo, normalised), and a
// value that is NaN (no data) in one chunk takes the other chunks' values.
// Without overlap every pixel comes from the chunk whose core holds it, so a
// one-chunk container gives exactly its reader's values.
//
// Checks at open: a chunk whose bounds leave the grid (or are empty) is a
// ValueError naming the chunk; a chunk the container does not hold, and cores
// that overlap, are reported with one printed line each and the rest reads as
// usual (a missing chunk's area is no data). A chunk that fails to load
// (damaged blob) is reported with one printed line the first time; its area
// then reads as no data in read/series/query/extract, while chunk_reader()
// raises the load error for it.
//
// Times. Timestamps are the container's texts; they are read as naive UTC
// (offsets and "Z" converted, the host's zone never used). query() accepts
// frame indices or, with `interpolate`, date-times: values at a date-time
// between two observed frames are the linear interpolation of the two frames'
// values by elapsed time (NaN when either is NaN); a date-time on a frame
// gives that frame; one outside the observed range gives NaN.
//
// Threads. Every query may be called from several threads at once; a chunk's
// reader serves one query at a time. A full-frame read decodes its chunks in
// parallel on up to `threads` workers. close() must not race with queries.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/dataset/cache.hpp"
#include "vesk/format/affine.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/format/meta.hpp"
#include "vesk/utils/dates.hpp"

namespace vesk {

class Container;
class NativeWgpuDecoderPool;
class VESKReader;

inline constexpr std::int64_t DEFAULT_MAX_CACHED_READERS = 9;

struct DatasetOptions {
  // Decoder mode of the chunk readers ("native_cpu", "native_wgpu",
  // "native_cuda", "tcnn_cuda").
  std::string mode = "native_cpu";
  // Most chunk readers of this dataset kept loaded (>= 1).
  std::int64_t max_cached_readers = DEFAULT_MAX_CACHED_READERS;
  // Shared WGPU decoder pool of the chunk readers ("native_wgpu" only).
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool = nullptr;
  // Pool shared with other datasets; a private unbounded-bytes pool when null.
  std::shared_ptr<ChunkReaderPool> reader_pool = nullptr;
  // Key of this container in the pool; the absolute path when empty.
  std::string source_key{};
  // Workers of a full-frame read; 0: the hardware's thread count.
  int threads = 0;
};

// Where one manifest entry sits, in global indices, ends excluded.
struct ChunkPlacement {
  AxisBounds time{};      // time core
  AxisBounds y{};         // row core
  AxisBounds x{};         // column core
  AxisBounds ext_time{};  // frames the chunk's model covers (local frame 0 = ext_time[0])
  AxisBounds ext_y{};     // rows the chunk's model covers (local row 0 = ext_y[0])
  AxisBounds ext_x{};     // columns (local column 0 = ext_x[0])
};

// A pixel window: column offset, row offset, width, height.
struct PixelWindow {
  std::int64_t col_off = 0;
  std::int64_t row_off = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// (west, south, east, north) in the dataset's reference system.
using BBox = std::array<double, 4>;

struct ExtractOptions {
  // Exactly one of window, bbox, rowcol, latlng.
  std::optional<PixelWindow> window = std::nullopt;
  std::optional<BBox> bbox = std::nullopt;                         // pixels whose centres lie inside
  std::optional<std::pair<std::int64_t, std::int64_t>> rowcol{};   // one pixel (row, col)
  std::optional<std::pair<double, double>> latlng = std::nullopt;  // (y, x) in the reference system
  std::vector<std::int64_t> bands{};                               // empty: every band
  // The frame: t_idx, else t_norm (a dataset-wide normalised time: the
  // network is evaluated there, masks and residuals come from the nearest
  // frame), else frame 0.
  std::optional<std::int64_t> t_idx = std::nullopt;
  std::optional<double> t_norm = std::nullopt;
  bool apply_mask = true;
  bool add_residuals = true;
};

struct ReadOptions {
  std::vector<std::int64_t> bands{};  // empty: every band; repeats allowed
  bool apply_mask = true;
  bool add_residuals = true;
};

// A time selector of query(): a frame index, or (with interpolate) a date-time.
using TimeSelector = std::variant<std::int64_t, DateTime>;

struct QueryOptions {
  std::optional<std::vector<TimeSelector>> time = std::nullopt;  // nullopt: every frame
  std::vector<std::int64_t> bands{};                             // empty: every band
  bool interpolate = false;
};

struct PrefetchOptions {
  // Exactly one of points ((k, 2) x, y) and bbox.
  std::optional<NDArray<double>> points = std::nullopt;
  std::optional<BBox> bbox = std::nullopt;
  std::optional<std::vector<TimeSelector>> time = std::nullopt;
  bool interpolate = false;
};

// feather_1d: one weight per global index: 0 outside [ext_start, ext_end);
// inside, the smaller of a rise from the extended start and a fall to the
// extended end, each ramp twice as long as the halo on its side (no ramp
// where the halo is empty, e.g. at the grid border), so that two neighbours
// with the same halo sum to 1 across their shared band. Positive in the core.
NDArray<float> feather_1d(std::span<const std::int64_t> indices, std::int64_t core_start, std::int64_t core_end,
                          std::int64_t ext_start, std::int64_t ext_end);

// The time at which a chunk's network is evaluated for `t_norm`, a
// normalised time of the whole dataset (one of t_norms() or between them).
// The dataset's range is container_time_range (reader.hpp), the range
// t_norms() measure against; the chunk's range is the "global_start_date" and
// "global_end_date" of its reader's dataset metadata (its training range),
// each taken from the dataset's range when null, absent or empty. The result
// is clamped to [0, 1], where training placed every frame. A dataset without
// a time record gives `t_norm` itself. A date that does not parse is the date
// module's ValueError.
double chunk_network_time(const Meta& meta, const Json& chunk_dataset_meta, double t_norm);
// The same with the dataset's range given (VESKDataset::time_range()), so
// that a read by time does not work it out again for every chunk.
double chunk_network_time(const std::optional<std::pair<DateTime, DateTime>>& dataset_range,
                          const Json& chunk_dataset_meta, double t_norm);

// nearest_frame (utils/dates.hpp) gives the frame a read by time takes its
// chunks, masks and residuals from.

class PlannedQuery;

class VESKDataset {
 public:
  // Opens the container: a FileNotFoundError for a missing path, the format
  // layer's error for a file that is not a container or whose records are
  // damaged, a ValueError for chunk bounds outside the grid.
  explicit VESKDataset(const std::filesystem::path& path, const DatasetOptions& options = {});
  ~VESKDataset();
  VESKDataset(const VESKDataset&) = delete;
  VESKDataset& operator=(const VESKDataset&) = delete;

  // ---- records ---------------------------------------------------------------
  const std::filesystem::path& path() const;
  const std::string& mode() const;
  const Meta& meta() const;
  const Manifest& manifest() const;
  // The open container (chunk flags, sidecars). Its member reads are
  // serialised by container_mutex().
  const Container& container() const;
  std::mutex& container_mutex() const;
  std::int64_t height() const;
  std::int64_t width() const;
  std::int64_t n_bands() const;
  std::int64_t n_timestamps() const;
  // [frames, rows, columns, bands].
  std::vector<std::int64_t> shape() const;
  // One text per frame (empty when the container stores none).
  const std::vector<std::string>& timestamps() const;
  // Dataset-wide normalised time of each frame over container_time_range,
  // not clamped, so that frames of different dates never share one (empty
  // without timestamps).
  const std::vector<double>& t_norms() const;
  // The range t_norms() measure against (container_time_range of the
  // metadata); nullopt without timestamps or when one does not parse.
  const std::optional<std::pair<DateTime, DateTime>>& time_range() const;
  // Empty when the container holds no band records; else one name per band
  // of the cube: its record's, or "B" and its number from 1 for a band past
  // the records (records past the bands are unused).
  std::vector<std::string> band_names() const;
  const std::optional<Affine>& transform() const;
  const std::optional<std::string>& crs() const;
  const ChunkPlacement& placement(std::size_t chunk) const;
  // Manifest indices of the entries serving global frame t, manifest order.
  std::vector<std::size_t> chunks_for_frame(std::int64_t t) const;
  // Fractional (row, col) of a position in the reference system, the centre
  // of pixel (0, 0) at (0.0, 0.0); rotation terms included. A ValueError
  // without a transform or with a singular one.
  std::pair<double, double> xy_to_rowcol(double x, double y) const;

  // ---- chunk readers -----------------------------------------------------------
  // The loaded reader of an entry (one of manifest().chunks), pinned for as
  // long as the caller keeps it. It has no lock: when other threads query
  // this dataset, use lock_chunk() instead. Load errors reach the caller.
  std::shared_ptr<VESKReader> chunk_reader(const ChunkEntry& entry);
  std::shared_ptr<VESKReader> chunk_reader(std::size_t chunk);
  // The loaded chunk with its use lock (lock `use_mutex` while querying).
  std::shared_ptr<LoadedChunk> lock_chunk(std::size_t chunk);
  // Takes an entry's reader out of the cache (by chunk id) and returns it,
  // or null when it is not cached.
  std::shared_ptr<VESKReader> release_chunk_reader(const std::vector<std::int64_t>& id);
  // Ids of the chunks whose readers are cached, least recently used first.
  std::vector<std::vector<std::int64_t>> cached_chunk_ids() const;
  // {"entries", "estimated_resident_bytes", "max_cached_readers",
  //  "reader_pool" (the pool's info), "decoder_pool" (when there is one)}.
  Json chunk_reader_cache_info() const;
  // New bound (>= 1, else a ValueError); returns the number of readers released.
  std::int64_t set_max_cached_readers(std::int64_t n);

  // ---- values (float32, NaN = no data) --------------------------------------------
  // Stitched window, (rows, columns, bands).
  NDArray<float> extract(const ExtractOptions& options);
  // Whole frame t, (H, W, bands): chunks decoded in parallel.
  NDArray<float> read(std::int64_t t, const ReadOptions& options = {});
  // A pixel at every frame, (T, bands).
  NDArray<float> series(std::int64_t row, std::int64_t col, const ReadOptions& options = {});
  // Points (N, 2) of (x, y) in the reference system at the selected times:
  // (N, times, bands). A point outside the grid gives NaN.
  NDArray<float> query(const NDArray<double>& points, const QueryOptions& options = {});
  // Points given as pixels, (N, times, bands).
  NDArray<float> query_rowcol(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                              const QueryOptions& options = {});
  // The same query cut into pieces that decode independently (one or more
  // per chunk the points need), for callers that spread the pieces of
  // several queries over their threads: run() every piece, in any order and
  // from any threads, then finish(). The dataset must outlive the plan.
  // Planning a large query (kLargePlan points or more) takes up to `threads`
  // threads (0: the dataset's `threads`).
  static constexpr std::size_t kLargePlan = 16384;
  std::unique_ptr<PlannedQuery> plan_query(const NDArray<double>& points, const QueryOptions& options = {},
                                           int threads = 0);
  std::unique_ptr<PlannedQuery> plan_rowcol(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                            const QueryOptions& options = {}, int threads = 0);
  // Loads the readers such a query would need; returns how many chunks.
  std::int64_t prefetch(const PrefetchOptions& options);

  // Closes the container and drops the readers of a private pool (a shared
  // pool keeps them for the other datasets; its invalidate_source drops
  // them); idempotent. Queries afterwards are a ValueError.
  void close();
  bool closed() const;

 private:
  friend class PlannedQuery;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A point query of one dataset cut into pieces; see VESKDataset::plan_query.
class PlannedQuery {
 public:
  ~PlannedQuery();
  PlannedQuery(const PlannedQuery&) = delete;
  PlannedQuery& operator=(const PlannedQuery&) = delete;
  std::size_t pieces() const;
  // The shape of the values: (N, times, bands).
  Shape shape() const;
  // Decodes piece k; different pieces may run at once.
  void run(std::size_t k);
  // The query's (N, times, bands) values; every piece must have run.
  NDArray<float> finish();
  // The same written to `out`: point k's (times, bands) values at row
  // rows[k] of `out` (at row k when `rows` is empty).
  void finish_into(float* out, std::span<const std::int64_t> rows);
  // finish_into in finish_parts() parts of a range of points each, which
  // may run at once (and together make finish_into).
  std::size_t finish_parts() const;
  void finish_part(float* out, std::span<const std::int64_t> rows, std::size_t part);

 private:
  friend class VESKDataset;
  struct State;
  explicit PlannedQuery(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The package-level opening: a dataset with the default options.
std::unique_ptr<VESKDataset> open(const std::filesystem::path& path, const DatasetOptions& options = {});

}  // namespace vesk
