#pragma once

// MultiChunkReaderShim: a VESKDataset dressed as one VESKReader, for the
// desktop viewer and the overview renderer. Construction reads the records
// and each chunk's stored flags only; every query obtains chunk readers from
// the dataset (which loads and caches them) and keeps nothing of its own.
//
// All indices are global (dataset grid and frames); chunk-local indices are
// computed with the dataset's placement (dataset.hpp). Where entries overlap,
// mask and residual composites take the later entry in manifest order; the
// decimated renderer blends values across halos with feather_1d.
//
// One thread at a time, like a reader; it holds a chunk's use lock while it
// queries that chunk, so other threads may query the same dataset meanwhile.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/format/manifest.hpp"

namespace vesk {

class VESKDataset;
class VESKReader;

// Stands where a single reader keeps its mask volume: always true, prints
// "<composite-mask>", holds nothing.
struct CompositeMaskSentinel {
  explicit operator bool() const { return true; }
  std::string repr() const { return "<composite-mask>"; }
};

// Stands where a single reader keeps its model: always true; eval() returns
// itself; parameters() is empty; calling it is a NotImplementedError.
struct CompositeModelSentinel {
  explicit operator bool() const { return true; }
  CompositeModelSentinel& eval() { return *this; }
  std::vector<NDArray<float>> parameters() const { return {}; }
  [[noreturn]] void operator()() const;
};

struct ShimWindowOptions {
  std::optional<std::int64_t> t_idx = std::nullopt;
  std::optional<double> t_norm = std::nullopt;
  std::int64_t row_off = 0;
  std::int64_t col_off = 0;
  std::int64_t height = 0;  // <= 0: an empty (0, 0, bands) result
  std::int64_t width = 0;
  std::int64_t band_idx = -1;  // >= 0: that band only, axis kept
};

struct ShimFrameOptions {
  std::int64_t band_idx = -1;
  std::int64_t chunk_size = 262144;  // accepted for the reader's surface; unused
  bool apply_mask = true;
  bool add_residuals = true;
};

struct DecimatedOptions {
  std::optional<double> t_norm = std::nullopt;
  std::optional<std::int64_t> t_idx = std::nullopt;
  std::span<const std::int64_t> row_idx{};
  std::span<const std::int64_t> col_idx{};
  bool apply_mask = true;
  bool add_residuals = true;
  // false: each visited chunk's reader leaves the cache and is reset once
  // its piece is stitched (bounded memory for full-extent work).
  bool retain_readers = true;
};

class MultiChunkReaderShim {
 public:
  static constexpr bool is_composite = true;

  // Keeps `dataset` (shared); a chunk whose flags cannot be read is reported
  // with one printed line and contributes no flag.
  explicit MultiChunkReaderShim(std::shared_ptr<VESKDataset> dataset);

  const std::shared_ptr<VESKDataset>& dataset() const { return ds_; }  // `_ds`
  const std::string& mode() const { return mode_; }
  // "gpu" for "native_wgpu"/"native_cuda", "cuda" for "tcnn_cuda", else "cpu".
  const std::string& device() const { return device_; }
  bool has_residuals() const { return has_residuals_; }
  // Set when at least one chunk has a validity mask.
  const std::optional<CompositeMaskSentinel>& mask_vol() const { return mask_vol_; }
  bool mask_is_static() const { return mask_is_static_; }
  std::optional<std::string> quant_mode() const { return std::nullopt; }
  CompositeModelSentinel& model() { return model_; }
  // The legacy dataset metadata dictionary of the whole dataset (keys in the
  // single reader's order, "dtype" after "n_bands", "t_norms" last).
  const Json& dataset_meta() const { return dataset_meta_; }

  // ---- values ------------------------------------------------------------------
  // (rows, columns, bands); (0, 0, bands) for an empty size.
  NDArray<float> reconstruct_window(const ShimWindowOptions& options);
  // Whole frame: (rows, columns) when one band is selected or exists, else
  // (rows, columns, bands). Masks and residuals as the options say.
  NDArray<float> reconstruct_single_frame(std::int64_t t_idx, const ShimFrameOptions& options = {});
  // (frames, bands).
  NDArray<float> reconstruct_pixel_series(std::int64_t row, std::int64_t col);

  // ---- masks and residuals (true = no data) -----------------------------------------
  // (H, W); pixels no chunk of the frame covers are true.
  NDArray<bool> get_mask(std::int64_t t_idx);
  // (rows, cols); cells no chunk covers are false; all false for no frame.
  NDArray<bool> get_mask_decimated(std::optional<std::int64_t> t_idx, std::span<const std::int64_t> row_idx,
                                   std::span<const std::int64_t> col_idx);
  // One flag per frame of the dataset; frames no chunk covers are true.
  NDArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col);
  // (H, W, bands) float32, 0 where no chunk contributes; nullopt when none does.
  std::optional<NDArray<float>> get_residual(std::int64_t t_idx);

  // ---- decimated rendering -------------------------------------------------------
  // (R, C, bands) at the outer product of the given global rows and columns;
  // NaN where no chunk supplies a value. (0, 0, bands) when R or C is 0.
  NDArray<float> render_decimated_window(const DecimatedOptions& options);

  // Time value of global frame t_idx (or dataset-wide normalised time t_norm
  // when t_idx is unset; 0.0 when both are) in the chunk's own time frame.
  // `tb`: the frames the chunk's model covers (placement().ext_time, which is
  // the entry's time core when the manifest has no t_overlap). A frame's
  // time is not clamped; a t_norm is mapped by chunk_network_time
  // (dataset.hpp), as the dataset's own window extraction maps it.
  double chunk_t_val(const VESKReader& chunk_reader, std::optional<std::int64_t> t_idx, std::optional<double> t_norm,
                     AxisBounds tb) const;
  // A chunk's values at local_rows x local_cols, (R, C, bands), physical
  // units, no mask, no residuals. Native: pixel-coordinate chunks only.
  static NDArray<float> decode_grid_native(VESKReader& cr, std::span<const std::int64_t> local_rows,
                                           std::span<const std::int64_t> local_cols, double t_val_f, std::int64_t bh,
                                           std::int64_t bw);
  // The same on the chunk network of "tcnn_cuda" readers, every norm_mode.
  static NDArray<float> decode_grid_tcnn(VESKReader& cr, std::span<const std::int64_t> local_rows,
                                         std::span<const std::int64_t> local_cols, double t_val_f, std::int64_t bh,
                                         std::int64_t bw);

  // ---- lifecycle and coordinates ----------------------------------------------------
  // Closes the dataset; a failure to close is ignored.
  void reset();
  // Global (row, col) of a position in the reference system, rounded half to
  // even; rotation terms honoured. ValueError without a transform.
  std::pair<std::int64_t, std::int64_t> lonlat_to_rowcol(double lon, double lat) const;
  // Always a NotImplementedError: chunks have one coordinate space each.
  [[noreturn]] void coords_from_rowcol() const;

 private:
  std::shared_ptr<VESKDataset> ds_;
  std::string mode_;
  std::string device_;
  bool has_residuals_ = false;
  std::optional<CompositeMaskSentinel> mask_vol_;
  bool mask_is_static_ = false;
  CompositeModelSentinel model_;
  Json dataset_meta_;
  // Chunks whose mask or residuals a render could not apply, each reported
  // once: a viewer renders the same chunks again and again. Behind a
  // pointer so the adapter stays movable; locked for concurrent renders.
  enum class Section { mask, residuals };
  struct Reported {
    std::mutex mutex;
    std::set<std::pair<std::size_t, Section>> seen;
  };
  std::shared_ptr<Reported> reported_ = std::make_shared<Reported>();
  // True the first time `section` of chunk `chunk` is reported.
  bool first_report(std::size_t chunk, Section section);
};

}  // namespace vesk
