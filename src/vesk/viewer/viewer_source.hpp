#pragma once

// What the viewer asks of an opened container: a reader-shaped object (the
// multi-chunk reader adapter over the dataset layer in the program; a small
// in-memory stand-in in tests) and a few records of the dataset. Keeping the
// viewer on this narrow surface is what lets its rendering be checked pixel
// by pixel against frames whose values the test knows.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {
class NativeWgpuDecoderPool;
}

namespace vesk::viewer {

class ViewerReader {
 public:
  virtual ~ViewerReader() = default;
  virtual std::string mode() const = 0;
  virtual std::string device() const = 0;
  // A model is loaded (the adapter always has one; the placeholder never).
  virtual bool has_model() const = 0;
  virtual bool is_composite() const { return false; }
  // At least one chunk carries a validity mask.
  virtual bool has_mask_vol() const { return false; }
  virtual bool mask_is_static() const { return true; }
  virtual bool has_residuals() const { return false; }
  // The legacy dataset metadata dictionary, or null.
  virtual const Json* dataset_meta() const = 0;
  // (R, C, bands) at the outer product of global rows and columns; NaN where
  // nothing supplies a value.
  virtual NDArray<float> render_decimated_window(std::optional<double> t_norm, std::optional<std::int64_t> t_idx,
                                                 std::span<const std::int64_t> row_idx,
                                                 std::span<const std::int64_t> col_idx, bool apply_mask,
                                                 bool add_residuals) = 0;
  // (frames, bands): one pixel over every frame, masks and residuals as the
  // container's reader applies them by default.
  virtual NDArray<float> reconstruct_pixel_series(std::int64_t row, std::int64_t col);
  // One flag per frame, true = no data (frames no chunk covers included).
  virtual NDArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col);
  // (height, width, bands) of frame t_idx at full resolution from (row_off, col_off).
  virtual NDArray<float> reconstruct_window(std::int64_t t_idx, std::int64_t row_off, std::int64_t col_off,
                                            std::int64_t height, std::int64_t width);
  // The chunk-model cache report ("entries", "estimated_resident_bytes",
  // optional "decoder_pool"); nullopt when there is no dataset.
  virtual std::optional<Json> chunk_reader_cache_info() const { return std::nullopt; }
  // New cache maximum; the number of models released, nullopt without a dataset.
  virtual std::optional<std::int64_t> set_max_cached_readers(std::int64_t) { return std::nullopt; }
  // Releases the dataset and its chunk readers; failures are ignored.
  virtual void reset() = 0;
};

struct OpenRequest {
  std::filesystem::path path;
  std::string mode;
  std::int64_t max_cached_readers = 9;
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool;
};

// A baked full-extent overview of frame 0: (rows, columns, bands) float32.
struct Overview {
  NDArray<float> values;
  std::array<double, 6> transform{};
};

struct OpenedContainer {
  std::unique_ptr<ViewerReader> reader;
  std::size_t n_chunks = 0;
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::vector<std::string> band_names;
  std::optional<std::string> crs;
  std::optional<std::array<double, 6>> transform;  // a..f
  // Reads the baked overview; nullopt when the container has none. The
  // viewer calls it under its own guard: a failure only means no overview.
  std::function<std::optional<Overview>()> read_overview;
};

using ContainerOpener = std::function<OpenedContainer(const OpenRequest&)>;

// Opens through the dataset layer and the multi-chunk reader adapter.
ContainerOpener dataset_opener();

// The placeholder reader of a viewer with nothing open: a VESKReader of the
// mode that has loaded nothing.
std::unique_ptr<ViewerReader> placeholder_reader(const std::string& mode);

}  // namespace vesk::viewer
