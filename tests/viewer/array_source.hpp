#pragma once

// An in-memory container for the viewer tests: a (T, H, W, C) cube of known
// values with optional no-data masks, served through the reader surface the
// viewer reads containers through.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/viewer/viewer_source.hpp"

namespace vesk::viewer_test {

struct ArrayContainer {
  NDArray<float> cube;                // (T, H, W, C)
  std::optional<NDArray<bool>> mask;  // (T, H, W), true = no data
  bool mask_static = true;
  std::vector<std::string> timestamps;
  std::string dtype = "float32";
  std::vector<std::string> band_names;
  std::optional<viewer::Overview> overview;
  std::optional<std::array<double, 6>> transform;
  std::optional<std::string> crs;
  std::size_t n_chunks = 1;
  Json extra_meta = Json::object();  // merged over the metadata made from the cube
  // A frame whose decode for the view fails (a damaged chunk).
  std::optional<std::int64_t> fail_render_at;
};

// A smooth cube with values in about [0.05, 0.45], different in every band
// and frame; timestamps one day apart from 2024-03-01.
ArrayContainer smooth_container(int T, int H, int W, int C, unsigned seed = 1);

struct ReaderRecord {
  int decodes = 0;
  int resets = 0;
  bool last_apply_mask = false;
  std::optional<std::int64_t> last_t_idx;
  int series_reads = 0;
  int mask_series_reads = 0;
  // (t_idx, row_off, col_off, height, width) of each full-resolution window read.
  std::vector<std::array<std::int64_t, 5>> windows;
  // What chunk_reader_cache_info reports (nullopt: no dataset) and the
  // maxima set through set_max_cached_readers.
  std::optional<Json> cache_info;
  std::vector<std::int64_t> cache_maxima;
  // A failure to raise from reconstruct_window at this frame.
  std::optional<std::int64_t> fail_window_at;
  // Called at every decode (frames, windows), e.g. to look at the window mid-export.
  std::function<void()> on_decode;
};

class ArrayReader final : public viewer::ViewerReader {
 public:
  ArrayReader(std::shared_ptr<const ArrayContainer> c, std::string mode, std::shared_ptr<ReaderRecord> record);
  std::string mode() const override { return mode_; }
  std::string device() const override;
  bool has_model() const override { return true; }
  bool is_composite() const override { return true; }
  bool has_mask_vol() const override { return c_->mask.has_value(); }
  bool mask_is_static() const override { return c_->mask.has_value() && c_->mask_static; }
  const Json* dataset_meta() const override { return &meta_; }
  NDArray<float> render_decimated_window(std::optional<double> t_norm, std::optional<std::int64_t> t_idx,
                                         std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                         bool apply_mask, bool add_residuals) override;
  NDArray<float> reconstruct_pixel_series(std::int64_t row, std::int64_t col) override;
  NDArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col) override;
  NDArray<float> reconstruct_window(std::int64_t t_idx, std::int64_t row_off, std::int64_t col_off, std::int64_t height,
                                    std::int64_t width) override;
  std::optional<Json> chunk_reader_cache_info() const override { return record_->cache_info; }
  std::optional<std::int64_t> set_max_cached_readers(std::int64_t n) override {
    if (!record_->cache_info) return std::nullopt;
    record_->cache_maxima.push_back(n);
    return 2;
  }
  void reset() override { ++record_->resets; }

 private:
  std::shared_ptr<const ArrayContainer> c_;
  std::string mode_;
  std::shared_ptr<ReaderRecord> record_;
  Json meta_;
};

// An opener serving `containers` by file name ("a.vesk" -> containers["a.vesk"]);
// any other name is a FileNotFoundError. Records what was asked.
struct ArrayOpener {
  std::map<std::string, std::shared_ptr<const ArrayContainer>> containers;
  std::shared_ptr<ReaderRecord> record = std::make_shared<ReaderRecord>();
  std::vector<viewer::OpenRequest> requests;
  viewer::ContainerOpener fn();
};

// The frame values at the outer product of rows and cols (T index t), with
// NaN where the mask says no data when `apply_mask`.
NDArray<float> frame_at(const ArrayContainer& c, std::int64_t t, const std::vector<std::int64_t>& rows,
                        const std::vector<std::int64_t>& cols, bool apply_mask);

}  // namespace vesk::viewer_test
