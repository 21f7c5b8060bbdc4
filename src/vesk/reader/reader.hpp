#pragma once

// VESKReader, the decoding object of one chunk: "Reader for VESK compressed
// model files". It loads a container's first chunk (load) or any chunk blob
// (load_chunk_bytes), decodes the stored weights, builds the chunk's decoder
// and reconstructs physical values: windows and whole frames, the observed
// series of a pixel, and paired points at one time, at several observed
// frames or over all of them.
//
// Modes: "native_cpu", "native_wgpu" (default) and "native_cuda" evaluate on
// the native runtime through a NativeDecoder; "tcnn_cuda" evaluates the chunk
// network of the CUDA network library (see cuda_network.hpp).
//
// Everything a reader holds describes one chunk in its own local frame: pixel
// (0, 0) is the chunk window's upper-left pixel and frame 0 its first frame.
// Translating dataset-wide requests is the business of whoever holds several
// chunks. A reader has no lock: one thread at a time.
//
// Queries check every index they are given against the chunk (rows, columns,
// frames, bands, window extents, batch sizes) and raise IndexError or
// ValueError before anything is evaluated, so the network is never asked for
// a position outside the chunk because of a bad argument.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/reader/masks.hpp"
#include "vesk/reader/residuals.hpp"
#include "vesk/reader/weight_unpack.hpp"

namespace vesk {

class DateTime;
struct Meta;
struct ChunkMeta;
struct ChunkEntry;
struct ChunkSections;
class NativeDecoder;
class NativeWgpuDecoderPool;
class ReaderNetwork;
struct CudaNetworkBackend;

// ---------------------------------------------------------------------------
// Legacy dataset metadata dictionary
// ---------------------------------------------------------------------------

// The records a chunk's dictionary is built from. `overlap` and `t_overlap`
// widen the chunk's manifest bounds by that many pixels and frames on each
// side, clipped to the dataset.
struct LegacyMetaInputs {
  const Meta& outer_meta;
  const ChunkMeta& chunk_meta;
  const ChunkEntry& chunk_entry;
  std::int64_t overlap = 0;
  std::int64_t t_overlap = 0;
  // Print the note of a container whose time record lacks a bound (a
  // reader of many chunks prints its own, once, when it opens the file).
  bool note_unrecorded_range = true;
};

// The largest size of a cube or chunk axis a reader takes: far beyond any
// chunk, and small enough that index arithmetic on it cannot overflow.
inline constexpr std::int64_t MAX_EXTENT = 2147483647;

// The frames, rows and columns a chunk's model covers, as [start, end) of
// the cube: its manifest bounds (the whole axis where the entry gives none)
// widened by `overlap` pixels and `t_overlap` frames on each side, clipped to
// the cube of `meta`.
struct ChunkExtent {
  std::array<std::int64_t, 2> time{}, y{}, x{};
};
ChunkExtent chunk_extent(const Meta& meta, const ChunkEntry& entry, std::int64_t overlap, std::int64_t t_overlap);

// The flat dictionary every reading module learns a chunk's geometry, time
// axis and value scaling from, keys in this order: "shape" [T, H, W, C],
// "height", "width", "n_bands", "timestamps", "global_start_date",
// "global_end_date", "crs", "transform" and "trans_matrix" (the geotransform
// moved to the window's upper-left pixel, [a, b, c, d, e, f], or null),
// "scale_factor", "data_range", "use_log", "block_size", "norm_mode",
// "local_xyz_params", "local_planar_params", "bounds" (always null).
// A chunk without "norm_mode" in its extras is given 3, the value this
// library's writer stores, and a note is printed. "global_start_date" and
// "global_end_date" are the chunk's training range, else the container's
// recorded dates, a bound it does not record taken by container_time_range.
// A container whose time record lacks a bound gets note_time_placement's
// note (the range the chunk's frames are placed on), unless
// `note_unrecorded_range` is false.
// Bounds that give a negative extent are a ValueError naming the chunk's file.
Json build_legacy_dataset_meta(const LegacyMetaInputs& inputs);

// The range a container's frames were normalised over, [start, end]: the
// time record's global dates. A bound the file does not record (files written
// before every writer recorded its range) is the one its writer used, the
// writer told by what it alone records: the first or last timestamp for the
// year-file road (frames on its time axis, whole years of 73 five-day steps
// from 1 January, 00:00, no day-only dates, and one or two bands with
// neither a name nor a label) and for the CUDA back end's Zarr road (the first chunk's
// model configuration trained as "tcnn_cuda", every band record carrying the
// store's valid range, no day-only dates); otherwise the default range the
// library road trains over. Without `first_chunk` the CUDA road is not
// recognised. Every reader places frames by this one range, so that reads by
// time and by index agree. `basis`, when given, receives how the range was
// found, for the reader's note. nullopt without a time record; a date that
// does not parse is a ValueError.
std::optional<std::pair<DateTime, DateTime>> container_time_range(const Meta& meta,
                                                                  const ChunkMeta* first_chunk = nullptr,
                                                                  std::string* basis = nullptr);

// The note of a reader that places the frames of `meta`'s container between
// `range`'s ends, found as `basis` says, when its time record lacks a bound
// (nothing when it records both, or holds no time record): which bound is
// missing, the range and how it was found.
void note_time_placement(const Meta& meta, const std::pair<DateTime, DateTime>& range, const std::string& basis);

// A stored date-time as a reader places a frame by it: "YYYY-MM-DD HH:MM:SS"
// first, then any ISO 8601 form ("T" or a blank between date and time, a bare
// date, "Z" or an offset); an offset gives its UTC clock time. A ValueError
// when the value is none of these.
DateTime parse_stored_datetime(const Json& value);

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

inline constexpr std::int64_t DEFAULT_QUERY_CHUNK_SIZE = 262144;
inline constexpr std::int64_t DEFAULT_SERIES_CHUNK_SIZE = 65536;

struct ReaderOptions {
  // A WGPU decoder pool shared by many readers; "native_wgpu" only. Borrowed:
  // the reader never clears it.
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool = nullptr;
  // Keep quantised weights packed for the device to expand ("native_wgpu"
  // only; ignored in the other modes).
  bool gpu_quantized_upload = true;
};

// Weights already decompressed and decoded on a worker thread: the
// decompressed weights section and its float32 or packed form.
struct PreparedWeights {
  ByteBuffer raw;
  NativeWeights weights;
};

struct LoadChunkOptions {
  // The sections of this very blob, already split; the blob is then not read.
  const ChunkSections* prefetched_sections = nullptr;
  // The decoded weights of this blob; its weights section is then not read.
  std::optional<PreparedWeights> prepared_weights = std::nullopt;
  // When set, a mask section that does not decode is reported through it
  // (with the error's message) instead of the line "Mask Load Error: ...",
  // so that a caller holding several chunks can name the one at fault.
  std::function<void(const std::string& message)> report_mask_error = nullptr;
};

struct WindowOptions {
  std::optional<std::int64_t> t_idx = std::nullopt;  // an observed frame
  std::int64_t row_off = 0;
  std::int64_t col_off = 0;
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t band_idx = -1;                          // -1: every band; otherwise 1 = first band
  std::int64_t chunk_size = DEFAULT_QUERY_CHUNK_SIZE;  // most positions per network call ("tcnn_cuda")
  bool apply_mask = true;                              // no-data pixels become NaN
  bool add_residuals = true;                           // add the stored residual correction
  // A normalised time in place of t_idx: the network is evaluated at it, the
  // mask and residual come from the nearest observed frame.
  std::optional<double> t_norm = std::nullopt;
  // With t_norm: the observed frame whose mask and residual apply, in place
  // of the one nearest t_norm on this chunk's own times. A dataset picks the
  // frame on its own times, so that a time halfway between two frames takes
  // the same frame on every road.
  std::optional<std::int64_t> t_norm_frame = std::nullopt;
};

struct FrameOptions {
  std::int64_t band_idx = -1;
  std::int64_t chunk_size = DEFAULT_QUERY_CHUNK_SIZE;
  bool apply_mask = true;
  bool add_residuals = true;
};

struct SeriesOptions {
  std::int64_t chunk_size = DEFAULT_SERIES_CHUNK_SIZE;  // most frames per network call ("tcnn_cuda")
  bool apply_mask = true;
  bool add_residuals = true;
};

struct PointsOptions {
  std::optional<std::int64_t> t_idx = std::nullopt;
  std::optional<double> t_norm = std::nullopt;  // decides over t_idx, as for windows
  std::int64_t chunk_size = DEFAULT_QUERY_CHUNK_SIZE;
  bool apply_mask = true;
  bool add_residuals = true;
};

struct PointSetOptions {
  std::int64_t chunk_size = DEFAULT_QUERY_CHUNK_SIZE;  // counts point-frame pairs
  bool apply_mask = true;
  bool add_residuals = true;
};

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

class VESKReader {
 public:
  struct ModeEntry {
    std::string_view mode;
    std::string_view backend;  // "native" or "tcnn"
    std::string_view device;   // "cpu", "wgpu" or "cuda"
  };
  // "native_cpu", "native_wgpu", "native_cuda", "tcnn_cuda", in this order.
  static const std::array<ModeEntry, 4>& mode_map();

  // Opens nothing and touches no runtime or device. An unknown mode is a
  // ValueError; "tcnn_cuda" without its libraries or a CUDA device is an
  // ImportError or RuntimeError; a pool outside "native_wgpu" a ValueError.
  explicit VESKReader(std::string_view mode = "native_wgpu", const ReaderOptions& options = {});
  ~VESKReader();
  VESKReader(const VESKReader&) = delete;
  VESKReader& operator=(const VESKReader&) = delete;

  // ---- loading --------------------------------------------------------------

  // Loads the first chunk of a container. The container is open only while
  // that chunk's bytes are read; the reader keeps no file open.
  void load(const std::filesystem::path& vsk_path);
  // Loads one chunk blob with its legacy dataset metadata dictionary. Starts
  // from an empty reader, so nothing of an earlier chunk (model, mask,
  // residuals, caches) survives; a failed load leaves the reader without a
  // model. Fills in "t_norms" when the dictionary has none, and "norm_mode"
  // (3, with a printed note) when it has none.
  void load_chunk_bytes(std::span<const std::uint8_t> chunk_bytes, Json dataset_meta,
                        const LoadChunkOptions& options = {});
  // Back to the empty state, keeping mode, device and pool; drops the
  // decoder, the decoded weights, mask, residuals and caches.
  void reset();
  // Estimated host memory held by the loaded chunk; 0 when empty.
  std::int64_t estimated_resident_bytes() const;

  // ---- weights, values and positions ------------------------------------------

  // The float32 flat weight vector of a decompressed weights payload (every
  // host-side consumer decodes through this one operation).
  static NDArray<float> decode_weights_from_raw(std::span<const std::uint8_t> weights_raw, const Json& q_info);
  // Normalised network outputs to physical values, in place (last axis =
  // bands): x * (hi - lo) + lo from "data_range" (one [lo, hi] pair, or one
  // per band), then e^x - 1 when "use_log" is true. Returns `arr`.
  static NDArray<float>& denorm(NDArray<float>& arr, const Json& meta);
  // Fractional (row, col) of a position in the transform's reference system;
  // the centre of pixel (0, 0) is (0.0, 0.0). Not clamped.
  std::pair<double, double> lonlat_to_rowcol(double lon, double lat) const;

  // ---- reconstruction (physical float32 values; NaN = no data) -------------------

  // Whether the reconstruct_* queries (and the mask and residual getters)
  // may run from several threads at once: a loaded "native_cpu" chunk, whose
  // CPU decoder keeps no state between calls and whose mask and residual
  // caches take a lock. Otherwise a reader serves one thread at a time;
  // loading and reset() always do.
  bool concurrent_queries() const;

  // (height, width, bands), or (height, width) with one band selected.
  NDArray<float> reconstruct_window(const WindowOptions& options = {});
  // The whole observed frame t_idx.
  NDArray<float> reconstruct_single_frame(std::int64_t t_idx, const FrameOptions& options = {});
  // (T, bands): one pixel at every observed frame.
  NDArray<float> reconstruct_pixel_series(std::int64_t row, std::int64_t col, const SeriesOptions& options = {});
  // (N, bands): paired points (rows[i], cols[i]) at one time.
  NDArray<float> reconstruct_points(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                    const PointsOptions& options = {});
  // (N, len(t_indices), bands): paired points at the given observed frames.
  NDArray<float> reconstruct_points_times(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                          std::span<const std::int64_t> t_indices, const PointSetOptions& options = {});
  // (N, T, bands): paired points at every observed frame.
  NDArray<float> reconstruct_point_series(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                          const PointSetOptions& options = {});

  // ---- state ----------------------------------------------------------------

  const std::string& mode() const { return mode_; }
  const std::string& backend() const { return backend_; }
  // The device that served the latest decode ("cpu" after a fall-back).
  const std::string& device() const { return device_; }
  bool gpu_quantized_upload() const { return gpu_quantized_upload_; }
  const std::shared_ptr<NativeWgpuDecoderPool>& decoder_pool() const { return decoder_pool_; }

  bool has_model() const { return native_model_ != nullptr || cuda_model_ != nullptr; }
  // The loaded decoder of the native modes, or null.
  NativeDecoder* native_model() const { return native_model_.get(); }
  // The loaded network of "tcnn_cuda", or null.
  ReaderNetwork* cuda_model() const { return cuda_model_.get(); }

  // Null until a chunk is loaded and after reset().
  const Json* model_config() const { return model_config_ ? &*model_config_ : nullptr; }
  const Json* dataset_meta() const { return dataset_meta_ ? &*dataset_meta_ : nullptr; }
  bool has_residuals() const { return has_residuals_; }
  const std::optional<Json>& residual_info() const { return residual_info_; }
  const std::optional<std::string>& quant_mode() const { return quant_mode_; }
  // Host weights between decoding and upload; empty once the decoder holds them.
  const std::optional<NativeWeights>& w_f32() const { return w_f32_; }
  // Layout version the mask and residual decoders follow: "0.9" once a chunk
  // is loaded, "0.4" when empty.
  const std::string& mask_version() const { return mask_version_; }
  bool mask_is_static() const { return mask_is_static_; }

  // ---- masks and residuals ------------------------------------------------------
  // The chunk's no-data mask (true = no data) and residual track, decoded by
  // ReaderMasks / ReaderResiduals (masks.hpp, residuals.hpp). A damaged mask
  // section is reported with one printed line and the chunk loads without it;
  // a missing or damaged residual section fails the load, as reading on
  // without the correction would break the container's error bound.

  // Whether the chunk has a decoded no-data mask.
  bool has_mask() const;
  // The (H, W) mask of an observed frame, or null when the chunk or frame
  // has no masked pixel. Shared with the reader's cache: read only.
  std::shared_ptr<const NDArray<bool>> get_mask(std::int64_t t_idx);
  // (rows.size(), cols.size()) samples of a frame's mask on a row x column
  // grid (indices clamped to the chunk); all false without a mask.
  NDArray<bool> get_mask_decimated(std::int64_t t_idx, std::span<const std::int64_t> rows,
                                   std::span<const std::int64_t> cols);
  // (N,) flags of paired points at one frame; all false without a mask.
  NDArray<bool> get_mask_points(std::int64_t t_idx, std::span<const std::int64_t> rows,
                                std::span<const std::int64_t> cols);
  // One flag per frame of the chunk for a pixel (a static mask is broadcast).
  NDArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col);
  // (N, T) flags of paired points.
  NDArray<bool> get_point_mask_series(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols);
  // The (H, W, C) physical residuals of an observed frame, or null. Shared
  // with the reader's cache: read only.
  std::shared_ptr<const NDArray<float>> get_residual(std::int64_t t_idx);
  // The decoded state itself, for diagnostics and callers that need its caches.
  const ReaderMasks& masks() const { return masks_; }
  const ReaderResiduals& residuals() const { return residuals_; }

 private:
  // The geometry every query reads, checked once per query.
  struct QueryGeometry {
    std::int64_t T = 0, H = 0, W = 0, C = 0;  // shape of the chunk
    std::int64_t bands = 1;                   // values per pixel of the network
    std::int64_t bh = 1, bw = 1;              // pixels per network output
    bool blocked() const { return bh != 1 || bw != 1; }
    std::int64_t out_dim() const { return bands * bh * bw; }
    std::int64_t h_blk() const { return (H + bh - 1) / bh; }
    std::int64_t w_blk() const { return (W + bw - 1) / bw; }
  };
  struct QueryTime {
    double t_val = 0.0;      // where the network is evaluated
    std::int64_t frame = 0;  // observed frame of the mask and residual
  };

  // ---- loading (reader_load.cpp) ----
  // The decoder, decoded weights, mask, residuals and metadata of the loaded
  // chunk; reset() keeps the chunk's residual flag, residual information and
  // quantisation mode, a new load clears them too (clear_chunk_state).
  void clear_decoded_state();
  void clear_chunk_state();
  void ensure_norm_mode();
  void rebuild_t_norms();
  std::int64_t expected_weight_count() const;
  void load_weights_from_raw(const ByteBuffer& raw, const Json& q_info);
  void init_model(const std::function<NativeWeights()>& reload_callback);
  Json network_kwargs() const;

  // ---- queries (reader_reconstruct.cpp) ----
  void require_model() const;
  QueryGeometry query_geometry() const;
  void require_norm_mode_3() const;
  const Json& t_norms() const;
  double frame_time(std::int64_t t_idx, std::int64_t T) const;
  // Every frame's normalised time as the network takes it; T entries or a ValueError.
  std::vector<float> all_frame_times(std::int64_t T) const;
  QueryTime query_time(std::optional<std::int64_t> t_idx, std::optional<double> t_norm, std::int64_t T,
                       std::optional<std::int64_t> t_norm_frame = std::nullopt) const;
  NDArray<float> evaluate_cells(const QueryGeometry& g, std::int64_t off_c, std::int64_t off_r, std::int64_t div_w,
                                std::int64_t div_h, std::int64_t width, std::int64_t rows, double t_val,
                                std::int64_t chunk_size);
  NDArray<float> forward_point_coords(const NDArray<float>& coords, std::int64_t out_dim, std::int64_t chunk_size);
  NDArray<float> reconstruct_window_impl(const WindowOptions& o);
  NDArray<float> evaluate_points(const QueryGeometry& g, std::span<const std::int64_t> rows,
                                 std::span<const std::int64_t> cols, std::span<const float> times,
                                 std::int64_t chunk_size, bool one_native_call);

  // ---- mask and residual hooks (reader_masks.cpp) ----
  void decode_mask(std::span<const std::uint8_t> mask_bytes);
  void decode_residuals(std::span<const std::uint8_t> residual_bytes);
  void clear_mask_state();
  void clear_residual_state();
  // The pixel's (T, C) residual series / the points' (N, C) residuals at one
  // frame, from the dense volume or the lazy backend; nullopt when neither.
  std::optional<NDArray<float>> residual_pixel_series(std::int64_t row, std::int64_t col);
  std::optional<NDArray<float>> residual_points(std::int64_t t, std::span<const std::int64_t> rows,
                                                std::span<const std::int64_t> cols);
  // The device the latest decode ran on, written only when it changes, so
  // that queries run side by side on the CPU write nothing shared.
  void note_device();
  // Bounded caches of the per-frame mask index and the residual backend.
  std::int64_t mask_cache_bytes() const;
  std::int64_t residual_cache_bytes() const;

  // ---- set at construction ----
  std::string backend_;
  std::string device_;
  std::string mode_;
  bool gpu_quantized_upload_ = false;
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool_;
  std::shared_ptr<const CudaNetworkBackend> cuda_backend_;  // "tcnn_cuda" only

  // ---- chunk state ----
  std::unique_ptr<NativeDecoder> native_model_;
  std::unique_ptr<ReaderNetwork> cuda_model_;
  std::optional<Json> model_config_;
  std::optional<Json> dataset_meta_;
  bool mask_is_static_ = true;
  bool has_residuals_ = false;
  std::optional<std::string> quant_mode_;
  std::int64_t estimated_resident_bytes_ = 0;
  std::string mask_version_ = "0.4";
  std::optional<Json> residual_info_;
  std::optional<NativeWeights> w_f32_;
  ReaderMasks masks_;
  ReaderResiduals residuals_;
  std::mutex caches_mutex_;  // the mask and residual caches, for concurrent queries
};

}  // namespace vesk
