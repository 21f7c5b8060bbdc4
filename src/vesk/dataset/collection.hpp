#pragma once

// VESKCollection: many georeferenced containers (members) that share one CRS,
// one native resolution, one band list and one time axis, queried as one cube.
//
// Membership. add() reads only each container's records and chunk heads,
// refuses what opening the container to read refuses (a non-finite
// transform or band scaling, frames without dates, chunks that contradict
// the manifest) and checks it against the collection (CRS, resolution, pixel-grid
// alignment, band names, time axis, no rotation); the first member sets
// those values. An add() that fails
// part-way leaves the collection exactly as it was. Re-adding a member whose
// file changed closes its open dataset and drops its decoded chunks from the
// shared pool, so no stale model is ever served.
//
// The collection file (save/load) is JSON with the member paths relative to
// the file's folder where they lie under it. It is written atomically (a
// temporary sibling renamed over the target; nothing is left behind on
// failure). A loaded file may name any path: members are only ever opened for
// reading, never written, moved or deleted, so treat a collection file from
// elsewhere like any list of paths you would open. What the file says of a
// member (the collection's CRS, resolution, bands and timestamps, the
// member's shape and box) is checked against the container whenever it is
// opened: a member that disagrees is refused, naming it and the field.
//
// Datasets. Members open lazily, at most `max_open` at once (least recently
// used closed first), all over one ChunkReaderPool bounded by `cache_limit`.
// A dataset handed to a query is shared: an eviction while a query (or an
// unfinished stream) still uses it only drops the collection's reference, and
// the dataset closes when its last user lets go.
//
// Queries route each point (a box query: each output pixel centre) to the
// first member, in id order, whose half-open box [west, east) x [south, north)
// holds it; values no member produces are NaN. Results come in memory (held
// to `memory_limit`), in an NPY file (written to a temporary sibling and
// renamed when complete), or as a stream of QueryBlock records.
//
// Times. Timestamps are texts as the members store them; date-times are naive
// UTC (a text with "Z" or an offset names the same instant as its UTC clock
// time). A time given by value selects the label naming that instant anywhere
// on the axis; only when none does, the first label of the same calendar day.
// An empty axis (a collection without members) is selected by frame index
// only: every date there is refused.
//
// Threads. A collection is changed and queried from one thread at a time.
// With workers > 1 ("native_cpu" only) a point query (and each window batch
// of a box query) plans, decodes and blends all its members at once on the
// process-wide pool of the native engine (run_piece_jobs, one piece per
// chunk): members already open are shared, the others are opened there and
// join the open set when the query hands their values back. A parallel
// stream runs that work on one thread of its own, "vesk-query", and hands
// out each member's block as it is done; dropping the stream stops it.
// Routing points and building and cutting windows also use the pool.
// Prefetch with workers > 1 runs one job per member on per-call threads
// named "vesk-prefetch", each opening its own dataset. Every dataset reads
// over the shared chunk-reader pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/dataset/cache.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/meta.hpp"

namespace vesk {

inline constexpr std::string_view COLLECTION_FORMAT = "vesk_collection";
inline constexpr std::string_view COLLECTION_VERSION = "1.0";
inline constexpr std::int64_t GIB = 1073741824;

// A byte limit: absent, a byte count, or a text such as "4 GiB" / "512mb".
// A floating-point number is never a valid limit (its text has no unit), nor
// is a boolean: it has an alternative of its own so that `true` is refused
// instead of read as one byte.
using ByteLimit = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct CollectionOptions {
  std::string mode = "native_wgpu";
  ByteLimit memory_limit{};                       // largest in-memory query result
  ByteLimit cache_limit{};                        // resident decoded chunk models
  std::optional<double> max_open = std::nullopt;  // fractions truncated
  std::optional<double> workers = std::nullopt;
};

// One member's record as stored in the collection file.
struct CollectionMember {
  std::string id;
  std::string href;              // absolute path of the container
  std::array<double, 4> bbox{};  // west, south, east, north
  std::vector<std::int64_t> shape;
  std::int64_t size_bytes = 0;
  std::int64_t modified_ns = 0;
  // {"id", "href", "bbox", "shape", "size_bytes", "modified_ns"}.
  Json to_dict() const;
  bool operator==(const CollectionMember&) const = default;
};

// ---- time and band selection -------------------------------------------------

// One time: an axis index, a label text, or a date-time (naive UTC).
using TimeValue = std::variant<std::int64_t, std::string, DateTime>;

struct TimeSlice {
  std::optional<TimeValue> start = std::nullopt;
  std::optional<TimeValue> stop = std::nullopt;  // inclusive
  std::optional<std::int64_t> step = std::nullopt;
};

// Absent (every observed time), one time, a list, or a slice.
using TimeSelection = std::variant<std::monostate, TimeValue, std::vector<TimeValue>, TimeSlice>;

// A band by position or name.
using BandValue = std::variant<std::int64_t, std::string>;
// Absent (every band), one band, or a list (repeats kept, request order).
using BandSelection = std::variant<std::monostate, BandValue, std::vector<BandValue>>;

// ---- results -------------------------------------------------------------------------

// One block of a streamed query. Point blocks: data (n, T, B) and
// point_indices; window blocks: data (Tb, h, w, B), window and bbox.
class QueryBlock {
 public:
  using Window = std::array<std::int64_t, 4>;  // col_off, row_off, width, height
  QueryBlock(NDArray<float> data, std::vector<std::string> times,
             std::optional<std::vector<std::int64_t>> point_indices = std::nullopt,
             std::optional<Window> window = std::nullopt, std::optional<std::array<double, 4>> bbox = std::nullopt)
      : data_(std::move(data)),
        times_(std::move(times)),
        point_indices_(std::move(point_indices)),
        window_(window),
        bbox_(bbox) {}
  const NDArray<float>& data() const { return data_; }
  const std::vector<std::string>& times() const { return times_; }
  const std::optional<std::vector<std::int64_t>>& point_indices() const { return point_indices_; }
  const std::optional<Window>& window() const { return window_; }
  const std::optional<std::array<double, 4>>& bbox() const { return bbox_; }

 private:
  NDArray<float> data_;
  std::vector<std::string> times_;
  std::optional<std::vector<std::int64_t>> point_indices_;
  std::optional<Window> window_;
  std::optional<std::array<double, 4>> bbox_;
};

// A lazy stream of blocks: each next() computes one block (nullopt at the
// end). Dropping the stream early stops its workers and joins them. The
// collection must outlive the stream.
class QueryBlockStream {
 public:
  virtual ~QueryBlockStream() = default;
  virtual std::optional<QueryBlock> next() = 0;
};

// What query() returns: a stream (stream=true), an in-memory array, or the
// NPY file `out` mapped read-write. values() has the returned shape (time
// axis dropped for one time, point axis for a bare pair); a file holds the
// full shape.
struct QueryResult {
  std::unique_ptr<QueryBlockStream> stream;
  NDArray<float> array;            // in-memory form, full shape
  std::shared_ptr<NpyMap> file;    // file form
  std::filesystem::path out_path;  // file form
  Shape shape;                     // returned shape

  bool is_stream() const { return stream != nullptr; }
  bool is_file() const { return file != nullptr; }
  ArrayView<const float> values() const;
};

struct CollectionQuery {
  // Exactly one of points ((N, 2) of x, y, or one bare (2,) pair) and bbox.
  std::optional<NDArray<double>> points = std::nullopt;
  std::optional<std::vector<double>> bbox = std::nullopt;  // west, south, east, north
  TimeSelection time{};
  BandSelection bands{};
  bool interpolate = false;
  std::optional<std::vector<double>> resolution = std::nullopt;  // one number or (xres, yres); boxes only
  std::optional<std::vector<double>> out_shape = std::nullopt;   // (height, width); boxes only
  std::int64_t batch_size = 4096;
  std::optional<std::int64_t> workers = std::nullopt;  // the collection's when absent
  bool stream = false;
  std::optional<std::filesystem::path> out = std::nullopt;  // ".npy"
  std::vector<double> chunk_shape{8, 512, 512};             // t, y, x per block
};

struct CollectionPrefetch {
  std::optional<NDArray<double>> points = std::nullopt;
  std::optional<std::vector<double>> bbox = std::nullopt;
  // Handed to every member unresolved.
  std::optional<std::vector<TimeSelector>> time = std::vector<TimeSelector>{std::int64_t{0}};
  bool interpolate = false;
  std::optional<std::int64_t> workers = std::nullopt;
};

// ---- the collection -------------------------------------------------------------------

class VESKCollection {
 public:
  using Member = CollectionMember;

  // Empty collection, or the collection file at `path`.
  explicit VESKCollection(std::optional<std::filesystem::path> path = std::nullopt,
                          const CollectionOptions& options = {});
  static VESKCollection load(const std::filesystem::path& path, const CollectionOptions& options = {});
  ~VESKCollection();
  VESKCollection(const VESKCollection&) = delete;
  VESKCollection& operator=(const VESKCollection&) = delete;
  VESKCollection(VESKCollection&&) noexcept;
  VESKCollection& operator=(VESKCollection&&) noexcept;

  // ---- settings ------------------------------------------------------------------
  const std::string& mode() const { return mode_; }
  std::int64_t memory_limit() const { return memory_limit_; }
  std::int64_t cache_limit() const { return cache_limit_; }
  std::int64_t max_open() const { return max_open_; }
  std::int64_t workers() const { return workers_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // ---- membership ------------------------------------------------------------------
  std::vector<Member> members() const { return members_; }
  const std::optional<std::string>& crs() const { return crs_; }
  const std::optional<std::pair<double, double>>& resolution() const { return resolution_; }
  std::vector<std::string> band_names() const;
  const Json& bands() const { return bands_; }
  std::vector<std::string> timestamps() const { return timestamps_; }
  std::optional<std::array<double, 4>> bounds() const;
  // Row i: the box of members()[i].
  const NDArray<double>& bbox_index() const { return bbox_index_; }

  // Container files, folders (their *.vesk entries) or wildcard patterns;
  // returns the number of files added or refreshed.
  std::int64_t add(const std::vector<std::filesystem::path>& paths);
  std::int64_t add(const std::filesystem::path& path) { return add(std::vector<std::filesystem::path>{path}); }
  // By id or by container path; false when nothing matched.
  bool remove(const std::string& member);

  // Writes the collection file; `path` absent: the file last loaded or saved.
  std::filesystem::path save(std::optional<std::filesystem::path> path = std::nullopt);

  // ---- queries ----------------------------------------------------------------------
  QueryResult query(const CollectionQuery& q);
  std::int64_t prefetch(const CollectionPrefetch& p);

  // ---- resources ------------------------------------------------------------------
  // The chunk-reader pool's info.
  Json cache_info() const;
  // Closes the open member datasets (oldest first) and the chunk-reader pool.
  void close();
  std::string info() const;

  // ---- pieces (public for tests and tools) --------------------------------------------------
  // Checks a container's records against the collection (the first member sets
  // the collection-wide values). `path` is used in messages.
  void accept_metadata(const Meta& meta, const std::filesystem::path& path);
  // The member's open dataset from the least-recently-used set.
  std::shared_ptr<VESKDataset> open_dataset(const Member& member);
  std::size_t open_dataset_count() const { return datasets_.size(); }
  std::vector<std::string> open_dataset_keys() const;  // least recently used first
  void ensure_memory(std::int64_t output_bytes) const;
  std::vector<std::int64_t> member_indices_for_points(const NDArray<double>& points) const;
  std::vector<TimeValue> resolve_times(const TimeSelection& time, bool interpolate) const;
  std::int64_t timestamp_index(const TimeValue& value) const;
  std::vector<std::string> time_labels(const std::vector<TimeValue>& values, bool interpolate) const;
  std::vector<std::int64_t> resolve_bands(const BandSelection& bands) const;
  // (height, width, xres, yres).
  std::tuple<std::int64_t, std::int64_t, double, double> output_grid(
      const std::array<double, 4>& bbox, const std::optional<std::vector<double>>& resolution,
      const std::optional<std::vector<double>>& out_shape) const;
  // A member's values at points (n, 2): (n, times, bands). With shared_handle
  // the dataset comes from the open set, else a private one is opened and
  // closed.
  NDArray<float> query_member_points(const Member& member, const NDArray<double>& points,
                                     const std::vector<TimeValue>& times, const std::vector<std::int64_t>& bands,
                                     bool interpolate, bool shared_handle);

  static std::string path_key(const std::filesystem::path& path);
  static std::string serialize_href(const std::filesystem::path& path, const std::filesystem::path& base);
  static bool same_crs(const std::optional<std::string>& left, const std::optional<std::string>& right);
  // (points (N, 2), single): a bare (2,) pair is one point.
  static std::pair<NDArray<double>, bool> normalize_points(NDArray<double> points);

 private:
  friend class PointBlockStream;
  friend class WindowBlockStream;

  void rebuild_index();
  void load_into(const std::filesystem::path& path);
  // Fills the collection from a collection file's document, checked as a
  // whole first; its messages leave the file to load_into to name.
  void read_collection_file(const Json& doc, const std::filesystem::path& resolved);
  std::shared_ptr<VESKDataset> make_dataset(const Member& member) const;
  // Refuses a member whose container disagrees with what the collection
  // says of it (CRS, resolution, bands, time axis, shape, box).
  void check_member(const Member& member, const VESKDataset& ds) const;
  std::shared_ptr<VESKDataset> cached_dataset(const Member& member) const;
  void adopt_dataset(const Member& member, std::shared_ptr<VESKDataset> ds);
  static NDArray<float> read_member(std::shared_ptr<VESKDataset> ds, const NDArray<double>& points,
                                    const std::vector<TimeValue>& times, const std::vector<std::int64_t>& bands,
                                    bool interpolate, bool close_after);
  void drop_dataset(const std::string& key);
  QueryResult query_points(NDArray<double> points, const std::vector<TimeValue>& times,
                           const std::vector<std::int64_t>& bands, bool interpolate, std::int64_t batch_size,
                           std::int64_t workers, bool stream, const std::optional<std::filesystem::path>& out);
  QueryResult query_bbox(const std::vector<double>& bbox, const std::vector<TimeValue>& times,
                         const std::vector<std::int64_t>& bands, const CollectionQuery& q, std::int64_t workers);

  std::string mode_;
  std::int64_t memory_limit_ = 0;
  std::int64_t cache_limit_ = 0;
  std::int64_t max_open_ = 1;
  std::int64_t workers_ = 1;
  std::optional<std::filesystem::path> path_;
  std::vector<Member> members_;
  std::vector<std::pair<std::string, std::size_t>> member_lookup_;            // path key -> member index (sorted)
  std::list<std::pair<std::string, std::shared_ptr<VESKDataset>>> datasets_;  // LRU first
  std::shared_ptr<ChunkReaderPool> reader_pool_;
  std::optional<std::string> crs_;
  std::optional<std::pair<double, double>> resolution_;
  Json bands_ = Json::array();
  std::vector<std::string> timestamps_;
  NDArray<double> bbox_index_{Shape{0, 4}};
};

namespace collection_detail {

// Physical memory available now (free pages times page size); 4 GiB when the
// system cannot tell.
std::int64_t available_memory_bytes();
// A ByteLimit in bytes; absent: the default for `available` bytes of memory.
// Errors name `option`, the setting the value was given for; a limit that
// comes to less than one byte ("0.5 b") is refused.
std::int64_t parse_memory_limit(const ByteLimit& value, std::int64_t available,
                                std::string_view option = "memory_limit");
std::int64_t default_cache_limit(const std::string& mode, std::int64_t available);
std::int64_t default_workers(const std::string& mode, unsigned cpu_count);
// "1.5 KiB", "1.00 GiB", "12 B".
std::string format_bytes(std::int64_t value);
// Paths, folders and patterns to sorted, unique, resolved container paths.
std::vector<std::filesystem::path> as_paths(const std::vector<std::filesystem::path>& paths);
// West, south, east, north of a container's pixel grid.
std::array<double, 4> meta_bbox(const Meta& meta);
// The canonical text of a time value.
std::string time_key(const TimeValue& value);

}  // namespace collection_detail

}  // namespace vesk
