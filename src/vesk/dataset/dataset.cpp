#include "vesk/dataset/dataset.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/text.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/native/work_pool.hpp"
#include "vesk/reader/container_check.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/utils/dates.hpp"

namespace vesk {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool intersects(AxisBounds a, AxisBounds b) { return a[0] < b[1] && b[0] < a[1]; }

// The end first + count (count > 0) of a window's axis, written out in full
// also where it passes the largest 64-bit integer: the numbers a caller gave.
std::string end_text(std::int64_t first, std::int64_t count) {
  if (first < 0) return std::to_string(first + count);
  return std::to_string(static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(count));
}

// Ramp factor of feather_1d for one side: 1 without a halo on that side.
float ramp(double dist, std::int64_t halo) {
  if (halo <= 0) return 1.0f;
  const double w = (dist + 0.5) / (2.0 * static_cast<double>(halo));
  return static_cast<float>(std::clamp(w, 0.0, 1.0));
}

float feather_one(std::int64_t i, std::int64_t c0, std::int64_t c1, std::int64_t e0, std::int64_t e1) {
  if (i < e0 || i >= e1) return 0.0f;
  const float left = ramp(static_cast<double>(i - e0), c0 - e0);
  const float right = ramp(static_cast<double>(e1 - 1 - i), e1 - c1);
  return std::min(left, right);
}

// Weighted accumulation of chunk pieces over an (N, C) target.
struct Blend {
  NDArray<float> acc;
  NDArray<float> wsum;
  std::size_t C = 1;
  Blend(std::size_t n, std::size_t c) : acc(Shape{n, c}), wsum(Shape{n}), C(c) {}
  // Cells left for `clear` to zero, so that parts of a large target can be
  // prepared by different threads.
  struct Unset {};
  Blend(std::size_t n, std::size_t c, Unset)
      : acc(NDArray<float>::uninitialized(Shape{n, c})), wsum(NDArray<float>::uninitialized(Shape{n})), C(c) {}
  void clear(std::size_t first, std::size_t last) {
    std::fill(acc.data() + first * C, acc.data() + last * C, 0.0f);
    std::fill(wsum.data() + first, wsum.data() + last, 0.0f);
  }
  // Adds `values` (C floats) at cell `cell` with weight `w`; a value with a
  // non-finite band adds nothing.
  void add(std::size_t cell, const float* values, float w) {
    if (!(w > 0.0f)) return;
    for (std::size_t b = 0; b < C; ++b)
      if (!std::isfinite(values[b])) return;
    float* a = acc.data() + cell * C;
    for (std::size_t b = 0; b < C; ++b) a[b] += w * values[b];
    wsum[cell] += w;
  }
  // acc / wsum over cells [first, last), NaN where nothing finite arrived.
  void normalise(std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      float* a = acc.data() + i * C;
      const float w = wsum[i];
      for (std::size_t b = 0; b < C; ++b) a[b] = w > 0.0f ? a[b] / w : kNaN;
    }
  }
  NDArray<float> finish() {
    normalise(0, wsum.size());
    return std::move(acc);
  }
};

// Picks bands (last axis) of an (..., C) array; empty `bands`: all.
NDArray<float> select_bands(NDArray<float> arr, const std::vector<std::int64_t>& bands, std::int64_t n_bands) {
  if (bands.empty()) return arr;
  for (std::int64_t b : bands)
    if (b < 0 || b >= n_bands)
      throw IndexError("band index " + std::to_string(b) + " out of range [0, " + std::to_string(n_bands) + ")");
  Shape shape = arr.shape();
  const std::size_t C = shape.back();
  const std::size_t rows = C == 0 ? 0 : arr.size() / C;
  shape.back() = bands.size();
  NDArray<float> out = NDArray<float>::uninitialized(shape);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < bands.size(); ++k)
      out[r * bands.size() + k] = arr[r * C + static_cast<std::size_t>(bands[k])];
  return out;
}

// The first chunk's records, read only for a file that records no complete
// range: its writer, which placed the frames, is told by them. nullptr when
// the chunk cannot be read (the range then falls back to what the outer
// records tell).
template <typename Impl>
std::unique_ptr<ChunkMeta> first_chunk_meta(Impl& d) {
  const TimeInfo& ti = *d.meta.time;
  const auto recorded = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if ((recorded(ti.global_start) && recorded(ti.global_end)) || d.manifest.chunks.empty()) return nullptr;
  try {
    const std::vector<std::uint8_t> blob = d.container->read_chunk(d.manifest.chunks.front().file);
    return std::make_unique<ChunkMeta>(read_chunk_bytes(blob).chunk_meta);
  } catch (const std::exception& e) {
    if (is_resource_failure(e)) throw;
    return nullptr;
  }
}

std::optional<DateTime> parse_date(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return DateTime::fromisoformat(text);
}

}  // namespace

double chunk_network_time(const Meta& meta, const Json& chunk_dataset_meta, double t_norm) {
  return chunk_network_time(container_time_range(meta), chunk_dataset_meta, t_norm);
}

double chunk_network_time(const std::optional<std::pair<DateTime, DateTime>>& range, const Json& chunk_dataset_meta,
                          double t_norm) {
  if (!range) return t_norm;
  const auto& [g0, g1] = *range;
  const auto chunk_date = [&](const char* key, const DateTime& fallback) {
    const auto it = chunk_dataset_meta.find(key);
    if (it == chunk_dataset_meta.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw TypeError(std::string(key) + " must be a date text, got " + it->dump());
    const std::string& text = it->get_ref<const std::string&>();
    return text.empty() ? fallback : DateTime::fromisoformat(text);
  };
  const DateTime c0 = chunk_date("global_start_date", g0), c1 = chunk_date("global_end_date", g1);
  double global_secs = seconds_between(g0, g1), chunk_secs = seconds_between(c0, c1);
  if (global_secs == 0.0) global_secs = 1.0;
  if (chunk_secs == 0.0) chunk_secs = 1.0;
  // Training placed every frame inside [0, 1] of the chunk's range (clamping
  // one that lay outside it), so an instant outside is read where its frame
  // trained.
  return std::clamp((seconds_between(c0, g0) + t_norm * global_secs) / chunk_secs, 0.0, 1.0);
}

NDArray<float> feather_1d(std::span<const std::int64_t> indices, std::int64_t core_start, std::int64_t core_end,
                          std::int64_t ext_start, std::int64_t ext_end) {
  NDArray<float> w(Shape{indices.size()});
  for (std::size_t k = 0; k < indices.size(); ++k)
    w[k] = feather_one(indices[k], core_start, core_end, ext_start, ext_end);
  return w;
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

struct VESKDataset::Impl {
  std::filesystem::path path;
  DatasetOptions options;
  std::unique_ptr<Container> container;
  mutable std::mutex container_mutex;
  Meta meta;
  Manifest manifest;
  std::vector<ChunkPlacement> placements;
  std::vector<bool> present;  // the container holds the chunk's blob
  std::map<std::vector<std::int64_t>, std::size_t> by_id;
  std::vector<std::string> timestamps;
  std::vector<double> t_norms;
  std::optional<std::pair<DateTime, DateTime>> time_range;  // what t_norms measure against
  std::vector<std::optional<DateTime>> frame_dates;  // parsed lazily
  bool frame_dates_ready = false;
  std::mutex dates_mutex;
  std::string source;
  std::shared_ptr<ChunkReaderPool> pool;
  bool private_pool = false;
  std::int64_t max_cached = DEFAULT_MAX_CACHED_READERS;
  mutable std::mutex failed_mutex;
  std::map<std::size_t, std::string> failed;  // chunk -> load error
  std::set<std::size_t> mask_reported;        // chunks whose damaged mask was reported
  std::atomic<bool> closed{false};

  std::int64_t H = 0, W = 0, T = 0, C = 0;

  void require_open() const {
    if (closed) throw ValueError("dataset " + path.string() + " is closed");
  }

  std::shared_ptr<LoadedChunk> load(std::size_t i) {
    const ChunkEntry& entry = manifest.chunks[i];
    std::vector<std::uint8_t> blob;
    {
      std::lock_guard lock(container_mutex);
      require_open();
      blob = container->read_chunk(entry.file);
    }
    const ChunkSections sections = read_chunk_bytes(blob);
    // The file's note on how its frames are placed was printed when it was
    // opened, not again for each chunk.
    Json dm = build_legacy_dataset_meta({.outer_meta = meta,
                                         .chunk_meta = sections.chunk_meta,
                                         .chunk_entry = entry,
                                         .overlap = manifest.overlap,
                                         .t_overlap = manifest.t_overlap,
                                         .note_unrecorded_range = false});
    ReaderOptions ro;
    if (options.mode == "native_wgpu") ro.decoder_pool = options.decoder_pool;
    auto chunk = std::make_shared<LoadedChunk>(options.mode, ro);
    // The reader's own line would not say which chunk's mask is damaged; a
    // chunk that is loaded again after eviction is not reported twice.
    const auto report_mask_error = [&](const std::string& message) {
      std::lock_guard lock(failed_mutex);
      if (mask_reported.insert(i).second) {
        vesk::lib_warn("Mask Load Error: chunk {} of {}: {}\n", entry.file, path.string(), message);
      }
    };
    chunk->reader.load_chunk_bytes(blob, std::move(dm),
                                   {.prefetched_sections = &sections, .report_mask_error = report_mask_error});
    chunk->resident_bytes = chunk->reader.estimated_resident_bytes();
    return chunk;
  }

  std::shared_ptr<LoadedChunk> get(std::size_t i) {
    require_open();
    if (i >= manifest.chunks.size()) throw IndexError("chunk index " + std::to_string(i) + " out of range");
    {
      std::lock_guard lock(failed_mutex);
      if (auto it = failed.find(i); it != failed.end()) throw VESKError(it->second);
    }
    return pool->get_or_load(source, static_cast<std::int64_t>(i), [&] { return load(i); });
  }

  // The chunk for a value query, or null (reported once) when its own bytes
  // cannot be read: its area then reads as no data. A failure of the moment
  // (memory, a thread, I/O) reaches the caller and is not remembered, so a
  // later read tries the chunk again.
  std::shared_ptr<LoadedChunk> get_for_values(std::size_t i) {
    if (!present[i]) return nullptr;
    {
      std::lock_guard lock(failed_mutex);
      if (failed.count(i)) return nullptr;
    }
    try {
      return get(i);
    } catch (const std::exception& e) {
      if (is_resource_failure(e)) throw;
      require_open();
      const std::string& file = manifest.chunks[i].file;
      // The archive's own messages (a checksum, a member cut short) start
      // with the member, which this line names already.
      const std::string msg =
          "chunk " + file + " of " + path.string() + " cannot be read: " + without_leading_name(e.what(), file);
      std::lock_guard lock(failed_mutex);
      if (failed.emplace(i, msg).second) vesk::lib_warn("Warning: {}; its area reads as no data\n", msg);
      return nullptr;
    }
  }

  std::vector<std::size_t> chunks_for_frame(std::int64_t t) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < placements.size(); ++i)
      if (placements[i].time[0] <= t && t < placements[i].time[1]) out.push_back(i);
    return out;
  }

  // Workers of a parallel read or query: `threads`, or the pool's capacity.
  int workers() const { return options.threads > 0 ? options.threads : native::detail::pool_capacity(); }

  // A planned point query answered with its chunks decoding in parallel.
  NDArray<float> answer(PlannedQuery& plan) const {
    native::detail::parallel_for(plan.pieces(), workers(), [&](int, std::size_t k) { plan.run(k); });
    return plan.finish();
  }

  void check_frame(std::int64_t t) const {
    if (t < 0 || t >= T)
      throw IndexError("frame index " + std::to_string(t) + " out of range [0, " + std::to_string(T) + ")");
  }

  const std::vector<std::optional<DateTime>>& dates() {
    std::lock_guard lock(dates_mutex);
    if (!frame_dates_ready) {
      frame_dates.clear();
      for (const auto& s : timestamps) frame_dates.push_back(parse_date(s));
      frame_dates_ready = true;
    }
    return frame_dates;
  }

  // Decodes chunk i over the global window rows [r0, r1) x cols [c0, c1) at
  // frame t (or dataset-wide t_norm) and blends it into `blend`, whose cells
  // are the window's pixels row-major.
  void blend_window(std::size_t i, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                    std::optional<std::int64_t> t, std::optional<double> t_norm, bool apply_mask, bool add_residuals,
                    Blend& blend) {
    add_piece(i, r0, r1, c0, c1, decode_piece(i, r0, r1, c0, c1, t, t_norm, apply_mask, add_residuals), blend);
  }
  // Chunk i's values over its part of the window (empty when it has none).
  NDArray<float> decode_piece(std::size_t i, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                              std::optional<std::int64_t> t, std::optional<double> t_norm, bool apply_mask,
                              bool add_residuals);
  // Blends chunk i's piece of the window; with `rows`, only the piece's
  // global rows inside [rows->first, rows->second).
  void add_piece(std::size_t i, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                 const NDArray<float>& vals, Blend& blend,
                 std::optional<std::pair<std::int64_t, std::int64_t>> rows = std::nullopt) const;
};

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

VESKDataset::VESKDataset(const std::filesystem::path& path, const DatasetOptions& options)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.path = path;
  d.options = options;
  if (options.max_cached_readers < 1)
    throw ValueError("max_cached_readers must be >= 1, got " + std::to_string(options.max_cached_readers));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw FileNotFoundError("no such container: " + path.string());
  d.container = std::make_unique<Container>(path);
  d.meta = d.container->meta;
  d.manifest = d.container->manifest;
  // What validate calls invalid is not read: reads would fail on it, or
  // give values where the container holds none.
  check_opening(*d.container, path);
  d.H = d.meta.height();
  d.W = d.meta.width();
  d.T = d.meta.n_frames();
  d.C = d.meta.n_bands();

  // Placement.
  for (std::size_t i = 0; i < d.manifest.chunks.size(); ++i) {
    const ChunkEntry& e = d.manifest.chunks[i];
    ChunkPlacement p;
    p.time = e.bound("time").value_or(AxisBounds{0, d.T});
    p.y = e.bound("y").value_or(AxisBounds{0, d.H});
    p.x = e.bound("x").value_or(AxisBounds{0, d.W});
    const ChunkExtent ext = chunk_extent(d.meta, e, d.manifest.overlap, d.manifest.t_overlap);
    p.ext_time = ext.time;
    p.ext_y = ext.y;
    p.ext_x = ext.x;
    d.placements.push_back(p);
    d.by_id[e.id] = i;
    bool present = true;
    try {
      (void)d.container->chunk_size(e.file);
    } catch (const std::exception&) {
      present = false;
      vesk::lib_warn("Warning: chunk {} named by the manifest of {} is missing; its area reads as no data\n", e.file,
                     path.string());
    }
    d.present.push_back(present);
  }
  std::size_t overlapping = 0;
  std::string first_pair;
  for (std::size_t i = 0; i < d.placements.size(); ++i)
    for (std::size_t j = i + 1; j < d.placements.size(); ++j) {
      const auto& a = d.placements[i];
      const auto& b = d.placements[j];
      if (intersects(a.time, b.time) && intersects(a.y, b.y) && intersects(a.x, b.x)) {
        if (overlapping++ == 0) first_pair = d.manifest.chunks[i].file + " and " + d.manifest.chunks[j].file;
      }
    }
  if (overlapping > 0) {
    vesk::lib_warn(
        "Warning: {} pair(s) of chunks of {} have overlapping cores (first: {}); their values blend, masks and "
        "residual frames take the later chunk\n",
        overlapping, path.string(), first_pair);
  }

  // Times.
  if (d.meta.time && d.meta.time->values) d.timestamps = *d.meta.time->values;
  if (!d.timestamps.empty()) {
    // All or nothing: one empty or unreadable date leaves no normalised times.
    try {
      std::string basis;
      const auto range = container_time_range(d.meta, first_chunk_meta(d).get(), &basis).value();
      std::vector<double> tn;
      for (const auto& s : d.timestamps) {
        if (s.empty()) throw ValueError("empty timestamp");
        tn.push_back(time_position(DateTime::fromisoformat(s), range.first, range.second));
      }
      d.t_norms = std::move(tn);
      d.time_range = range;
      note_time_placement(d.meta, range, basis);
    } catch (const std::exception& e) {
      if (is_resource_failure(e)) throw;
      d.t_norms.clear();
    }
  }

  // Reader pool.
  d.source =
      options.source_key.empty() ? std::filesystem::absolute(path).lexically_normal().string() : options.source_key;
  d.source += "\n" + options.mode;
  if (options.reader_pool) {
    d.pool = options.reader_pool;
  } else {
    d.pool = std::make_shared<ChunkReaderPool>(0);
    d.private_pool = true;
  }
  d.max_cached = options.max_cached_readers;
  d.pool->set_source_limit(d.source, d.max_cached);
}

VESKDataset::~VESKDataset() {
  try {
    close();
  } catch (const std::exception& e) {
    vesk::lib_warn_or_drop("Warning: closing dataset {} failed: {}\n", impl_->path.native(), e.what());
  }
}

std::unique_ptr<VESKDataset> open(const std::filesystem::path& path, const DatasetOptions& options) {
  return std::make_unique<VESKDataset>(path, options);
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

const std::filesystem::path& VESKDataset::path() const { return impl_->path; }
const std::string& VESKDataset::mode() const { return impl_->options.mode; }
const Meta& VESKDataset::meta() const { return impl_->meta; }
const Manifest& VESKDataset::manifest() const { return impl_->manifest; }
const Container& VESKDataset::container() const {
  impl_->require_open();
  return *impl_->container;
}
std::mutex& VESKDataset::container_mutex() const { return impl_->container_mutex; }
std::int64_t VESKDataset::height() const { return impl_->H; }
std::int64_t VESKDataset::width() const { return impl_->W; }
std::int64_t VESKDataset::n_bands() const { return impl_->C; }
std::int64_t VESKDataset::n_timestamps() const { return impl_->T; }
std::vector<std::int64_t> VESKDataset::shape() const { return {impl_->T, impl_->H, impl_->W, impl_->C}; }
const std::vector<std::string>& VESKDataset::timestamps() const { return impl_->timestamps; }
const std::vector<double>& VESKDataset::t_norms() const { return impl_->t_norms; }
const std::optional<std::pair<DateTime, DateTime>>& VESKDataset::time_range() const { return impl_->time_range; }
std::vector<std::string> VESKDataset::band_names() const {
  const std::vector<BandInfo>& records = impl_->meta.bands;
  std::vector<std::string> out;
  if (records.empty()) return out;
  for (std::size_t b = 0; b < static_cast<std::size_t>(std::max<std::int64_t>(impl_->C, 0)); ++b) {
    out.push_back(b < records.size() ? records[b].name : "B" + std::to_string(b + 1));
  }
  return out;
}
const std::optional<Affine>& VESKDataset::transform() const { return impl_->meta.transform; }
const std::optional<std::string>& VESKDataset::crs() const { return impl_->meta.crs; }
const ChunkPlacement& VESKDataset::placement(std::size_t chunk) const { return impl_->placements.at(chunk); }
std::vector<std::size_t> VESKDataset::chunks_for_frame(std::int64_t t) const { return impl_->chunks_for_frame(t); }

std::pair<double, double> VESKDataset::xy_to_rowcol(double x, double y) const {
  const auto& tr = impl_->meta.transform;
  if (!tr) throw ValueError("dataset " + impl_->path.string() + " has no transform; map positions are unavailable");
  const auto pixel = tr->map_world_to_pixel(x, y);
  if (!pixel) throw ValueError("dataset " + impl_->path.string() + " has a singular transform");
  const auto [col, row] = *pixel;
  return {row - 0.5, col - 0.5};
}

// ---------------------------------------------------------------------------
// Chunk readers
// ---------------------------------------------------------------------------

std::shared_ptr<LoadedChunk> VESKDataset::lock_chunk(std::size_t chunk) { return impl_->get(chunk); }

std::shared_ptr<VESKReader> VESKDataset::chunk_reader(std::size_t chunk) {
  auto loaded = impl_->get(chunk);
  return std::shared_ptr<VESKReader>(loaded, &loaded->reader);
}

std::shared_ptr<VESKReader> VESKDataset::chunk_reader(const ChunkEntry& entry) {
  auto it = impl_->by_id.find(entry.id);
  if (it == impl_->by_id.end() || impl_->manifest.chunks[it->second].file != entry.file) {
    for (std::size_t i = 0; i < impl_->manifest.chunks.size(); ++i)
      if (impl_->manifest.chunks[i] == entry) return chunk_reader(i);
    throw KeyError("chunk " + entry.file + " is not an entry of the manifest of " + impl_->path.string());
  }
  return chunk_reader(it->second);
}

std::shared_ptr<VESKReader> VESKDataset::release_chunk_reader(const std::vector<std::int64_t>& id) {
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return nullptr;
  auto loaded = impl_->pool->take(impl_->source, static_cast<std::int64_t>(it->second));
  if (!loaded) return nullptr;
  return std::shared_ptr<VESKReader>(loaded, &loaded->reader);
}

std::vector<std::vector<std::int64_t>> VESKDataset::cached_chunk_ids() const {
  std::vector<std::vector<std::int64_t>> out;
  for (std::int64_t i : impl_->pool->cached_chunks(impl_->source))
    out.push_back(impl_->manifest.chunks[static_cast<std::size_t>(i)].id);
  return out;
}

Json VESKDataset::chunk_reader_cache_info() const {
  Json j = impl_->pool->source_info(impl_->source);
  j["max_cached_readers"] = impl_->max_cached;
  j["reader_pool"] = impl_->pool->info();
  if (impl_->options.decoder_pool) {
    const PoolCacheInfo p = impl_->options.decoder_pool->cache_info();
    Json dp = Json::object();
    dp["slots"] = p.slots;
    dp["max_slots"] = p.max_slots;
    dp["resident_weight_bytes"] = p.resident_weight_bytes;
    dp["uploads"] = p.uploads;
    dp["hits"] = p.hits;
    j["decoder_pool"] = dp;
  }
  return j;
}

std::int64_t VESKDataset::set_max_cached_readers(std::int64_t n) {
  if (n < 1) throw ValueError("max_cached_readers must be >= 1, got " + std::to_string(n));
  impl_->max_cached = n;
  return impl_->pool->set_source_limit(impl_->source, n);
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

NDArray<float> VESKDataset::Impl::decode_piece(std::size_t i, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                               std::int64_t c1, std::optional<std::int64_t> t,
                                               std::optional<double> t_norm, bool apply_mask, bool add_residuals) {
  const ChunkPlacement& p = placements[i];
  const std::int64_t wr0 = std::max(r0, p.ext_y[0]), wr1 = std::min(r1, p.ext_y[1]);
  const std::int64_t wc0 = std::max(c0, p.ext_x[0]), wc1 = std::min(c1, p.ext_x[1]);
  if (wr0 >= wr1 || wc0 >= wc1) return {};
  auto chunk = get_for_values(i);
  if (!chunk) return {};
  std::lock_guard use(chunk->use_mutex);
  WindowOptions wo;
  wo.row_off = wr0 - p.ext_y[0];
  wo.col_off = wc0 - p.ext_x[0];
  wo.height = wr1 - wr0;
  wo.width = wc1 - wc0;
  wo.apply_mask = apply_mask;
  wo.add_residuals = add_residuals;
  if (t_norm) {
    // The network at the chunk's time of the instant, the mask and residual
    // of the frame the dataset picked on its own times.
    wo.t_norm = t_norm;
    wo.t_norm_frame = *t - p.ext_time[0];
  } else {
    wo.t_idx = *t - p.ext_time[0];
  }
  return chunk->reader.reconstruct_window(wo);
}

void VESKDataset::Impl::add_piece(std::size_t i, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                                  const NDArray<float>& vals, Blend& blend,
                                  std::optional<std::pair<std::int64_t, std::int64_t>> rows) const {
  if (vals.empty()) return;
  const ChunkPlacement& p = placements[i];
  const std::int64_t wr0 = std::max(r0, p.ext_y[0]), wr1 = std::min(r1, p.ext_y[1]);
  const std::int64_t wc0 = std::max(c0, p.ext_x[0]), wc1 = std::min(c1, p.ext_x[1]);
  const std::int64_t ra = rows ? std::max(wr0, rows->first) : wr0;
  const std::int64_t rb = rows ? std::min(wr1, rows->second) : wr1;
  if (ra >= rb) return;
  const std::size_t Cn = blend.C;
  std::vector<float> wx(static_cast<std::size_t>(wc1 - wc0));
  for (std::int64_t c = wc0; c < wc1; ++c)
    wx[static_cast<std::size_t>(c - wc0)] = feather_one(c, p.x[0], p.x[1], p.ext_x[0], p.ext_x[1]);
  const std::int64_t width = c1 - c0;
  for (std::int64_t r = ra; r < rb; ++r) {
    const float wy = feather_one(r, p.y[0], p.y[1], p.ext_y[0], p.ext_y[1]);
    for (std::int64_t c = wc0; c < wc1; ++c) {
      const std::size_t src = static_cast<std::size_t>((r - wr0) * (wc1 - wc0) + (c - wc0));
      const std::size_t cell = static_cast<std::size_t>((r - r0) * width + (c - c0));
      blend.add(cell, vals.data() + src * Cn, wy * wx[static_cast<std::size_t>(c - wc0)]);
    }
  }
}

NDArray<float> VESKDataset::extract(const ExtractOptions& o) {
  Impl& d = *impl_;
  d.require_open();
  const int given =
      int(o.window.has_value()) + int(o.bbox.has_value()) + int(o.rowcol.has_value()) + int(o.latlng.has_value());
  if (given != 1) throw ValueError("extract needs exactly one of window, bbox, rowcol and latlng");
  // Each axis as its first index and its length; the end follows only once
  // the window is known to lie inside, so that an offset near the largest
  // integer cannot wrap round into the raster.
  std::int64_t r0 = 0, c0 = 0, rows = 1, cols = 1;
  if (o.window) {
    if (o.window->width <= 0 || o.window->height <= 0) throw ValueError("window width and height must be positive");
    r0 = o.window->row_off;
    c0 = o.window->col_off;
    rows = o.window->height;
    cols = o.window->width;
  } else if (o.rowcol) {
    r0 = o.rowcol->first;
    c0 = o.rowcol->second;
  } else if (o.latlng) {
    const auto [fr, fc] = xy_to_rowcol(o.latlng->second, o.latlng->first);
    r0 = static_cast<std::int64_t>(std::floor(fr + 0.5));
    c0 = static_cast<std::int64_t>(std::floor(fc + 0.5));
  } else {
    const BBox& b = *o.bbox;
    double rmin = 1e300, rmax = -1e300, cmin = 1e300, cmax = -1e300;
    for (double x : {b[0], b[2]})
      for (double y : {b[1], b[3]}) {
        const auto [fr, fc] = xy_to_rowcol(x, y);
        rmin = std::min(rmin, fr), rmax = std::max(rmax, fr), cmin = std::min(cmin, fc), cmax = std::max(cmax, fc);
      }
    r0 = static_cast<std::int64_t>(std::ceil(rmin));
    std::int64_t r1 = static_cast<std::int64_t>(std::floor(rmax)) + 1;
    c0 = static_cast<std::int64_t>(std::ceil(cmin));
    std::int64_t c1 = static_cast<std::int64_t>(std::floor(cmax)) + 1;
    r0 = std::max<std::int64_t>(r0, 0), c0 = std::max<std::int64_t>(c0, 0);
    r1 = std::min(r1, d.H), c1 = std::min(c1, d.W);
    if (r0 >= r1 || c0 >= c1) throw ValueError("bbox holds no pixel centre of the dataset");
    rows = r1 - r0, cols = c1 - c0;
  }
  // With the offsets not negative, neither difference overflows.
  if (r0 < 0 || c0 < 0 || rows > d.H - r0 || cols > d.W - c0) {
    throw IndexError("window rows [" + std::to_string(r0) + ", " + end_text(r0, rows) + "), columns [" +
                     std::to_string(c0) + ", " + end_text(c0, cols) + ") outside the dataset's " + std::to_string(d.H) +
                     " x " + std::to_string(d.W));
  }
  const std::int64_t r1 = r0 + rows, c1 = c0 + cols;
  std::optional<std::int64_t> t = o.t_idx;
  std::optional<double> t_norm;
  std::int64_t frame = 0;
  if (t) {
    d.check_frame(*t);
    frame = *t;
  } else if (o.t_norm) {
    if (d.t_norms.empty()) {
      t = 0;
    } else {
      t_norm = o.t_norm;
      frame = nearest_frame(d.t_norms, *o.t_norm).value_or(0);
    }
  } else {
    t = 0;
  }
  Blend blend(static_cast<std::size_t>((r1 - r0) * (c1 - c0)), static_cast<std::size_t>(d.C));
  for (std::size_t i : d.chunks_for_frame(frame)) {
    std::optional<double> chunk_t;
    if (t_norm) {
      // The chunk's network time for this instant: the chunk's frames are
      // normalised against its own dates.
      auto chunk = d.get_for_values(i);
      if (!chunk) continue;
      chunk_t = chunk_network_time(d.time_range, *chunk->reader.dataset_meta(), *t_norm);
    }
    d.blend_window(i, r0, r1, c0, c1, frame, chunk_t, o.apply_mask, o.add_residuals, blend);
  }
  NDArray<float> out = blend.finish();
  out.reshape(
      Shape{static_cast<std::size_t>(r1 - r0), static_cast<std::size_t>(c1 - c0), static_cast<std::size_t>(d.C)});
  return select_bands(std::move(out), o.bands, d.C);
}

NDArray<float> VESKDataset::read(std::int64_t t, const ReadOptions& o) {
  Impl& d = *impl_;
  d.require_open();
  d.check_frame(t);
  const std::vector<std::size_t> chunks = d.chunks_for_frame(t);
  // Chunks decode in parallel; their pieces blend afterwards in manifest
  // order, so a frame is the same whatever the thread count.
  std::vector<NDArray<float>> pieces(chunks.size());
  // On the shared pool, so that concurrent reads and the chunks' own
  // decoding take turns on the same threads instead of each starting a team.
  const int workers = d.workers();
  native::detail::parallel_for(chunks.size(), workers, [&](int, std::size_t k) {
    pieces[k] = d.decode_piece(chunks[k], 0, d.H, 0, d.W, t, std::nullopt, o.apply_mask, o.add_residuals);
  });
  // The blend runs over strips of rows, also in parallel: every cell still
  // sums its pieces in manifest order.
  Blend blend(static_cast<std::size_t>(d.H * d.W), static_cast<std::size_t>(d.C), Blend::Unset{});
  constexpr std::int64_t kStripRows = 16;
  const std::int64_t n_strips = (d.H + kStripRows - 1) / kStripRows;
  native::detail::parallel_for(static_cast<std::size_t>(n_strips), workers, [&](int, std::size_t s) {
    const std::int64_t ra = static_cast<std::int64_t>(s) * kStripRows, rb = std::min(d.H, ra + kStripRows);
    const auto first = static_cast<std::size_t>(ra * d.W), last = static_cast<std::size_t>(rb * d.W);
    blend.clear(first, last);
    for (std::size_t k = 0; k < chunks.size(); ++k)
      d.add_piece(chunks[k], 0, d.H, 0, d.W, pieces[k], blend, std::make_pair(ra, rb));
    blend.normalise(first, last);
  });
  NDArray<float> out = std::move(blend.acc);
  out.reshape(Shape{static_cast<std::size_t>(d.H), static_cast<std::size_t>(d.W), static_cast<std::size_t>(d.C)});
  return select_bands(std::move(out), o.bands, d.C);
}

NDArray<float> VESKDataset::series(std::int64_t row, std::int64_t col, const ReadOptions& o) {
  Impl& d = *impl_;
  d.require_open();
  if (row < 0 || row >= d.H || col < 0 || col >= d.W) {
    throw IndexError("pixel (" + std::to_string(row) + ", " + std::to_string(col) + ") outside the dataset's " +
                     std::to_string(d.H) + " x " + std::to_string(d.W));
  }
  Blend blend(static_cast<std::size_t>(d.T), static_cast<std::size_t>(d.C));
  for (std::size_t i = 0; i < d.placements.size(); ++i) {
    const ChunkPlacement& p = d.placements[i];
    const float w = feather_one(row, p.y[0], p.y[1], p.ext_y[0], p.ext_y[1]) *
                    feather_one(col, p.x[0], p.x[1], p.ext_x[0], p.ext_x[1]);
    if (!(w > 0.0f)) continue;
    auto chunk = d.get_for_values(i);
    if (!chunk) continue;
    NDArray<float> s;
    {
      std::lock_guard use(chunk->use_mutex);
      s = chunk->reader.reconstruct_pixel_series(row - p.ext_y[0], col - p.ext_x[0],
                                                 {.apply_mask = o.apply_mask, .add_residuals = o.add_residuals});
    }
    const std::int64_t n_local = static_cast<std::int64_t>(s.dim(0));
    for (std::int64_t t = p.time[0]; t < p.time[1]; ++t) {
      const std::int64_t lt = t - p.ext_time[0];
      if (lt < n_local) blend.add(static_cast<std::size_t>(t), s.data() + lt * d.C, w);
    }
  }
  NDArray<float> out = blend.finish();
  out.reshape(Shape{static_cast<std::size_t>(d.T), static_cast<std::size_t>(d.C)});
  return select_bands(std::move(out), o.bands, d.C);
}

namespace {

// One requested time: frames a and b blended by frac (a == b: one frame);
// a < 0: no value.
struct TimeSample {
  std::int64_t a = -1, b = -1;
  double frac = 0.0;
};

}  // namespace

namespace {

// The frames behind each requested time. Frame indices name themselves; a
// date-time names the frame stamped with it, or with `interpolate` the two
// frames around it weighted by elapsed time (nothing outside the stamps).
std::vector<TimeSample> resolve_times(VESKDataset& ds, const std::optional<std::vector<TimeSelector>>& time,
                                      bool interpolate, const std::vector<std::optional<DateTime>>& dates) {
  std::vector<TimeSample> out;
  const std::int64_t T = ds.n_timestamps();
  if (!time) {
    for (std::int64_t t = 0; t < T; ++t) out.push_back({t, t, 0.0});
    return out;
  }
  for (const TimeSelector& sel : *time) {
    if (const auto* idx = std::get_if<std::int64_t>(&sel)) {
      if (*idx < 0 || *idx >= T)
        throw IndexError("frame index " + std::to_string(*idx) + " out of range [0, " + std::to_string(T) + ")");
      out.push_back({*idx, *idx, 0.0});
      continue;
    }
    const DateTime& when = std::get<DateTime>(sel);
    if (dates.empty() || std::any_of(dates.begin(), dates.end(), [](const auto& x) { return !x; }))
      throw ValueError("dataset " + ds.path().string() + " has no readable timestamps; select frames by index");
    std::int64_t exact = -1;
    for (std::size_t k = 0; k < dates.size(); ++k)
      if (*dates[k] == when) exact = static_cast<std::int64_t>(k);
    if (exact >= 0) {
      out.push_back({exact, exact, 0.0});
      continue;
    }
    if (!interpolate) throw KeyError("no frame at " + when.isoformat() + " (pass interpolate to blend frames)");
    TimeSample s;
    for (std::size_t k = 0; k + 1 < dates.size(); ++k) {
      const DateTime& lo = *dates[k];
      const DateTime& hi = *dates[k + 1];
      if (lo < when && when < hi) {
        s = {static_cast<std::int64_t>(k), static_cast<std::int64_t>(k + 1),
             seconds_between(lo, when) / seconds_between(lo, hi)};
        break;
      }
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace

// What one chunk answers of a point query: its frames among the requested
// ones and the points inside its halo window, with their weights.
struct QueryPiece {
  std::size_t chunk = 0;
  std::vector<std::size_t> fpos, pos;
  std::vector<std::int64_t> lframes, lr, lc;
  std::vector<float> wts;
  NDArray<float> values;
};

// One requested time as the blend writes it: frames a and b (positions in
// the plan's distinct frames) weighted by w; none: no value.
struct FramePick {
  std::size_t a = 0, b = 0;
  float w = 0.0f;
  bool none = true;
};

struct PlannedQuery::State {
  VESKDataset::Impl* d = nullptr;
  std::vector<TimeSample> samples;
  std::vector<std::int64_t> frames;  // distinct frames needed, in order
  std::vector<std::int64_t> bands;
  std::size_t N = 0;
  std::vector<QueryPiece> pieces;
  // How the blend is written out, worked out once with the plan: each
  // requested time's frames, the bands taken, whether that is the blend's
  // own layout, and the points of one part of the blend.
  std::vector<FramePick> picks;
  std::vector<std::size_t> sel;
  bool same_layout = false;
  std::size_t range = 1;
};

PlannedQuery::PlannedQuery(std::unique_ptr<State> state) : s_(std::move(state)) {}
PlannedQuery::~PlannedQuery() = default;

std::size_t PlannedQuery::pieces() const { return s_->pieces.size(); }

Shape PlannedQuery::shape() const {
  const std::size_t B = s_->bands.empty() ? static_cast<std::size_t>(s_->d->C) : s_->bands.size();
  return Shape{s_->N, s_->samples.size(), B};
}

void PlannedQuery::run(std::size_t k) {
  QueryPiece& piece = s_->pieces.at(k);
  auto chunk = s_->d->get_for_values(piece.chunk);
  if (!chunk) return;
  if (chunk->reader.concurrent_queries()) {
    piece.values = chunk->reader.reconstruct_points_times(piece.lr, piece.lc, piece.lframes);
    return;
  }
  std::lock_guard use(chunk->use_mutex);
  piece.values = chunk->reader.reconstruct_points_times(piece.lr, piece.lc, piece.lframes);
}

NDArray<float> PlannedQuery::finish() {
  NDArray<float> out = NDArray<float>::uninitialized(shape());
  finish_into(out.data(), {});
  return out;
}

// Ranges of points blend apart, in parallel; within a cell the pieces still
// add in manifest order, so the values do not depend on the order or the
// threads the pieces ran in. A few ranges per core: the last member of a
// collection query blends while the other threads have nothing left to do.
std::size_t PlannedQuery::finish_parts() const { return (s_->N + s_->range - 1) / s_->range; }

void PlannedQuery::finish_into(float* out, std::span<const std::int64_t> rows) {
  native::detail::parallel_for(finish_parts(), native::detail::pool_capacity(),
                               [&](int, std::size_t part) { finish_part(out, rows, part); });
}

void PlannedQuery::finish_part(float* out, std::span<const std::int64_t> rows, std::size_t part) {
  const State& st = *s_;
  const std::size_t N = st.N, F = st.frames.size(), C = static_cast<std::size_t>(st.d->C);
  const std::size_t p0 = part * st.range, p1 = std::min(N, p0 + st.range);
  if (p0 >= p1) return;
  const std::size_t S = st.picks.size(), B = st.sel.size();
  Blend blend((p1 - p0) * F, C);
  for (const QueryPiece& piece : st.pieces) {
    if (piece.values.empty()) continue;
    const std::size_t nf = piece.fpos.size();
    const auto first = std::lower_bound(piece.pos.begin(), piece.pos.end(), p0);
    for (auto it = first; it != piece.pos.end() && *it < p1; ++it) {
      const auto a = static_cast<std::size_t>(it - piece.pos.begin());
      for (std::size_t f = 0; f < nf; ++f)
        blend.add((*it - p0) * F + piece.fpos[f], piece.values.data() + (a * nf + f) * C, piece.wts[a]);
    }
  }
  const NDArray<float> vals = F > 0 ? blend.finish() : NDArray<float>(Shape{0});
  if (st.same_layout) {
    for (std::size_t k = p0; k < p1; ++k)
      std::memcpy(out + (rows.empty() ? k : static_cast<std::size_t>(rows[k])) * S * B, vals.data() + (k - p0) * F * C,
                  F * C * sizeof(float));
    return;
  }
  for (std::size_t k = p0; k < p1; ++k) {
    float* dst = out + (rows.empty() ? k : static_cast<std::size_t>(rows[k])) * S * B;
    for (const FramePick& p : st.picks) {
      if (p.none) {
        std::fill_n(dst, B, kNaN);
      } else {
        const float* va = vals.data() + ((k - p0) * F + p.a) * C;
        const float* vb = vals.data() + ((k - p0) * F + p.b) * C;
        if (p.a == p.b) {
          for (std::size_t j = 0; j < B; ++j) dst[j] = va[st.sel[j]];
        } else {
          for (std::size_t j = 0; j < B; ++j) dst[j] = (1.0f - p.w) * va[st.sel[j]] + p.w * vb[st.sel[j]];
        }
      }
      dst += B;
    }
  }
}

std::unique_ptr<PlannedQuery> VESKDataset::plan_rowcol(std::span<const std::int64_t> rows,
                                                       std::span<const std::int64_t> cols, const QueryOptions& o,
                                                       int threads) {
  Impl& d = *impl_;
  if (threads <= 0) threads = d.workers();
  d.require_open();
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same length");
  for (std::int64_t b : o.bands)
    if (b < 0 || b >= d.C)
      throw IndexError("band index " + std::to_string(b) + " out of range [0, " + std::to_string(d.C) + ")");
  auto st = std::make_unique<PlannedQuery::State>();
  st->d = &d;
  st->samples = resolve_times(*this, o.time, o.interpolate, d.dates());
  st->bands = o.bands;
  st->N = rows.size();
  for (const auto& s : st->samples)
    for (std::int64_t f : {s.a, s.b})
      if (f >= 0 && std::find(st->frames.begin(), st->frames.end(), f) == st->frames.end()) st->frames.push_back(f);
  std::sort(st->frames.begin(), st->frames.end());
  const std::size_t N = rows.size(), F = st->frames.size();
  for (const TimeSample& ts : st->samples) {
    FramePick p;
    if (ts.a >= 0) {
      const auto pos = [&](std::int64_t frame) {
        return static_cast<std::size_t>(std::lower_bound(st->frames.begin(), st->frames.end(), frame) -
                                        st->frames.begin());
      };
      p = {pos(ts.a), pos(ts.b), ts.a == ts.b ? 0.0f : static_cast<float>(ts.frac), false};
    }
    st->picks.push_back(p);
  }
  const auto C = static_cast<std::size_t>(d.C);
  if (o.bands.empty()) {
    for (std::size_t b = 0; b < C; ++b) st->sel.push_back(b);
  } else {
    for (std::int64_t b : o.bands) st->sel.push_back(static_cast<std::size_t>(b));
  }
  // The usual request — every time an observed frame, in stored order, and
  // every band in order — has the blend's own layout: a point's values go
  // out in one copy instead of value by value through the band selection.
  const std::size_t S = st->picks.size(), B = st->sel.size();
  st->same_layout = S == F && B == C;
  for (std::size_t j = 0; j < B && st->same_layout; ++j) st->same_layout = st->sel[j] == j;
  for (std::size_t i = 0; i < S && st->same_layout; ++i)
    st->same_layout = !st->picks[i].none && st->picks[i].a == i && st->picks[i].b == i;
  // A few parts of the blend per core (see finish_parts).
  st->range = std::clamp<std::size_t>(N / (4 * static_cast<std::size_t>(native::detail::pool_capacity())), 256, 2048);
  if (F == 0) return std::unique_ptr<PlannedQuery>(new PlannedQuery(std::move(st)));
  constexpr std::size_t kPieceValues = 4096;  // point x frame values: about half a millisecond
  const bool split = d.options.mode == "native_cpu";
  // Chunks find their points apart (when they are many); the pieces keep
  // manifest order.
  std::vector<QueryPiece> found(d.placements.size());
  native::detail::parallel_for(d.placements.size(), N >= kLargePlan ? threads : 1, [&](int, std::size_t i) {
    const ChunkPlacement& p = d.placements[i];
    QueryPiece& piece = found[i];
    piece.chunk = i;
    for (std::size_t f = 0; f < F; ++f)
      if (p.time[0] <= st->frames[f] && st->frames[f] < p.time[1])
        piece.fpos.push_back(f), piece.lframes.push_back(st->frames[f] - p.ext_time[0]);
    if (piece.fpos.empty()) return;
    const std::int64_t y0 = p.ext_y[0], y1 = p.ext_y[1], x0 = p.ext_x[0], x1 = p.ext_x[1];
    const std::int64_t *R = rows.data(), *Cs = cols.data();
    const auto inside = [&](std::size_t k) { return (R[k] >= y0) & (R[k] < y1) & (Cs[k] >= x0) & (Cs[k] < x1); };
    std::size_t count = 0;
    for (std::size_t k = 0; k < N; ++k) count += inside(k);
    if (count == 0) return;
    // The weights of the window's rows and columns, once each.
    std::vector<float> wy(static_cast<std::size_t>(y1 - y0)), wx(static_cast<std::size_t>(x1 - x0));
    for (std::int64_t r = y0; r < y1; ++r)
      wy[static_cast<std::size_t>(r - y0)] = feather_one(r, p.y[0], p.y[1], y0, y1);
    for (std::int64_t c = x0; c < x1; ++c)
      wx[static_cast<std::size_t>(c - x0)] = feather_one(c, p.x[0], p.x[1], x0, x1);
    // Every point is written at the next free place and kept by moving on
    // past it: random points would make a branch mispredict every other
    // time. One spare place takes the last point not kept.
    piece.pos.resize(count + 1), piece.lr.resize(count + 1), piece.lc.resize(count + 1), piece.wts.resize(count + 1);
    std::size_t* pos = piece.pos.data();
    std::int64_t *lr = piece.lr.data(), *lc = piece.lc.data();
    float* wts = piece.wts.data();
    std::size_t n = 0;
    for (std::size_t k = 0; k < N && n < count; ++k) {
      const bool in = inside(k);
      const std::int64_t r = in ? R[k] - y0 : 0, c = in ? Cs[k] - x0 : 0;
      const float w = wy[static_cast<std::size_t>(r)] * wx[static_cast<std::size_t>(c)];
      pos[n] = k, lr[n] = r, lc[n] = c, wts[n] = w;
      n += static_cast<std::size_t>(in & (w > 0.0f));
    }
    piece.pos.resize(n), piece.lr.resize(n), piece.lc.resize(n), piece.wts.resize(n);
  });
  for (QueryPiece& piece : found) {
    if (piece.pos.empty()) continue;
    // On the CPU a chunk's reader serves several pieces at once: a chunk
    // holding many points is cut into pieces of a few thousand values, so
    // that the pieces outnumber the threads and a thread that starts late
    // leaves its share to the others. Pieces of one chunk stay together and
    // in point order, so every cell still sums in manifest order.
    const std::size_t per_piece = split ? std::max<std::size_t>(1, kPieceValues / piece.fpos.size()) : N;
    if (piece.pos.size() <= per_piece) {
      st->pieces.push_back(std::move(piece));
      continue;
    }
    const std::size_t n_parts = (piece.pos.size() + per_piece - 1) / per_piece;
    for (std::size_t j = 0; j < n_parts; ++j) {
      // Even parts: no small remainder at the end.
      const std::size_t a = j * piece.pos.size() / n_parts, b = (j + 1) * piece.pos.size() / n_parts;
      const auto range = [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        return V(v.begin() + static_cast<std::ptrdiff_t>(a), v.begin() + static_cast<std::ptrdiff_t>(b));
      };
      QueryPiece part;
      part.chunk = piece.chunk;
      part.fpos = piece.fpos;
      part.lframes = piece.lframes;
      part.pos = range(piece.pos);
      part.lr = range(piece.lr);
      part.lc = range(piece.lc);
      part.wts = range(piece.wts);
      st->pieces.push_back(std::move(part));
    }
  }
  return std::unique_ptr<PlannedQuery>(new PlannedQuery(std::move(st)));
}

NDArray<float> VESKDataset::query_rowcol(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                         const QueryOptions& o) {
  return impl_->answer(*plan_rowcol(rows, cols, o));
}

NDArray<float> VESKDataset::query(const NDArray<double>& points, const QueryOptions& o) {
  return impl_->answer(*plan_query(points, o));
}

std::unique_ptr<PlannedQuery> VESKDataset::plan_query(const NDArray<double>& points, const QueryOptions& o,
                                                      int threads) {
  Impl& d = *impl_;
  if (threads <= 0) threads = d.workers();
  d.require_open();
  if (points.ndim() != 2 || points.dim(1) != 2) throw ValueError("points must be an (N, 2) array of (x, y)");
  const std::size_t N = points.dim(0);
  std::vector<std::int64_t> rows(N), cols(N);
  native::detail::parallel_ranges(N, kLargePlan, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const auto [fr, fc] = xy_to_rowcol(points(k, 0), points(k, 1));
      const double r = std::floor(fr + 0.5), c = std::floor(fc + 0.5);
      const bool inside =
          std::isfinite(r) && std::isfinite(c) && r >= 0 && c >= 0 && r < double(d.H) && c < double(d.W);
      // Outside the grid: a position no chunk covers, so the value is NaN.
      rows[k] = inside ? static_cast<std::int64_t>(r) : -1 - d.manifest.overlap - d.H;
      cols[k] = inside ? static_cast<std::int64_t>(c) : -1 - d.manifest.overlap - d.W;
    }
  });
  return plan_rowcol(rows, cols, o, threads);
}

std::int64_t VESKDataset::prefetch(const PrefetchOptions& o) {
  Impl& d = *impl_;
  d.require_open();
  if (o.points.has_value() == o.bbox.has_value()) throw ValueError("prefetch needs exactly one of points and bbox");
  const auto samples = resolve_times(*this, o.time, o.interpolate, d.dates());
  std::set<std::int64_t> frames;
  for (const auto& s : samples)
    if (s.a >= 0) frames.insert(s.a), frames.insert(s.b);
  std::int64_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> pts;
  if (o.points) {
    const NDArray<double>& P = *o.points;
    if (P.ndim() != 2 || P.dim(1) != 2) throw ValueError("points must be a (k, 2) array of (x, y)");
    for (std::size_t k = 0; k < P.dim(0); ++k) {
      const auto [fr, fc] = xy_to_rowcol(P(k, 0), P(k, 1));
      pts.emplace_back(static_cast<std::int64_t>(std::floor(fr + 0.5)),
                       static_cast<std::int64_t>(std::floor(fc + 0.5)));
    }
  } else {
    double rmin = 1e300, rmax = -1e300, cmin = 1e300, cmax = -1e300;
    for (double x : {(*o.bbox)[0], (*o.bbox)[2]})
      for (double y : {(*o.bbox)[1], (*o.bbox)[3]}) {
        const auto [fr, fc] = xy_to_rowcol(x, y);
        rmin = std::min(rmin, fr), rmax = std::max(rmax, fr), cmin = std::min(cmin, fc), cmax = std::max(cmax, fc);
      }
    r0 = static_cast<std::int64_t>(std::ceil(rmin)), r1 = static_cast<std::int64_t>(std::floor(rmax)) + 1;
    c0 = static_cast<std::int64_t>(std::ceil(cmin)), c1 = static_cast<std::int64_t>(std::floor(cmax)) + 1;
  }
  std::int64_t touched = 0;
  for (std::size_t i = 0; i < d.placements.size(); ++i) {
    const ChunkPlacement& p = d.placements[i];
    bool in_time = false;
    for (std::int64_t f : frames) in_time = in_time || (p.time[0] <= f && f < p.time[1]);
    if (!in_time) continue;
    bool hit = false;
    if (o.points) {
      for (const auto& [r, c] : pts)
        hit = hit || (feather_one(r, p.y[0], p.y[1], p.ext_y[0], p.ext_y[1]) > 0.0f &&
                      feather_one(c, p.x[0], p.x[1], p.ext_x[0], p.ext_x[1]) > 0.0f);
    } else {
      hit = intersects({r0, r1}, p.ext_y) && intersects({c0, c1}, p.ext_x);
    }
    if (hit && d.get_for_values(i)) ++touched;
  }
  return touched;
}

void VESKDataset::close() {
  Impl& d = *impl_;
  if (d.closed.exchange(true)) return;
  // Readers in a shared pool belong to the pool: other datasets of the same
  // container (a collection's workers) go on using them.
  if (d.private_pool) d.pool->close();
  std::lock_guard lock(d.container_mutex);
  d.container->close();
}

bool VESKDataset::closed() const { return impl_->closed; }

}  // namespace vesk
