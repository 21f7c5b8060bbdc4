/*
 * Serves arrays held in memory through the viewer's reader and opener interfaces, so that viewer
 * tests need no container on disk. The opener looks a request up by file name and hands out a
 * reader that shares the container and one record with the other readers it makes. Frame and
 * window reads both end in frame_at, after noting the call in the record and running the hook and
 * the failure the test has set.
 */
#include "viewer/array_source.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "vesk/core/errors.hpp"

namespace vesk::viewer_test {

ArrayContainer smooth_container(int T, int H, int W, int C, unsigned seed) {
  ArrayContainer c;
  c.cube = NDArray<float>(Shape{std::size_t(T), std::size_t(H), std::size_t(W), std::size_t(C)});
  float* v = c.cube.data();
  // The loops must nest in the order of the shape, band innermost, because v only steps forward.
  for (int t = 0; t < T; ++t)
    for (int r = 0; r < H; ++r)
      for (int col = 0; col < W; ++col)
        for (int b = 0; b < C; ++b) {
          *v++ = static_cast<float>(0.25 + 0.1 * std::sin(0.21 * r + 0.13 * col + 0.7 * b + seed) +
                                    0.08 * std::cos(0.05 * (r - col) + 0.9 * t) + 0.02 * b);
        }
  // Frame t falls on March 1 + t, so more than 31 frames would give dates that do not exist.
  for (int t = 0; t < T; ++t) c.timestamps.push_back(fmt::format("2024-03-{:02d}T10:30:00", 1 + t));
  return c;
}

ArrayReader::ArrayReader(std::shared_ptr<const ArrayContainer> c, std::string mode,
                         std::shared_ptr<ReaderRecord> record)
    : c_(std::move(c)), mode_(std::move(mode)), record_(std::move(record)) {
  // Read through c_, since the parameter c has been moved from by now.
  const auto& s = c_->cube.shape();
  meta_ = Json::object();
  meta_["shape"] = {s[0], s[1], s[2], s[3]};
  meta_["height"] = s[1];
  meta_["width"] = s[2];
  meta_["n_bands"] = s[3];
  meta_["dtype"] = c_->dtype;
  meta_["timestamps"] = c_->timestamps;
  if (!c_->timestamps.empty()) {
    meta_["global_start_date"] = c_->timestamps.front();
    meta_["global_end_date"] = c_->timestamps.back();
  }
  // Merged last, so a test can override any entry set above.
  for (const auto& [k, v] : c_->extra_meta.items()) meta_[k] = v;
}

std::string ArrayReader::device() const {
  if (mode_ == "native_wgpu" || mode_ == "native_cuda") return "gpu";
  if (mode_ == "tcnn_cuda") return "cuda";
  return "cpu";
}

// Picks the given rows and columns of frame t, in the order given. Pixels outside the grid or
// masked out stay NaN from the initial fill; t itself is not checked.
NDArray<float> frame_at(const ArrayContainer& c, std::int64_t t, const std::vector<std::int64_t>& rows,
                        const std::vector<std::int64_t>& cols, bool apply_mask) {
  const auto& s = c.cube.shape();
  const std::size_t C = s[3];
  NDArray<float> out(Shape{rows.size(), cols.size(), C}, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < cols.size(); ++j) {
      // A negative index turns into a huge unsigned value, so the one upper-bound test below
      // catches it too.
      const std::size_t r = static_cast<std::size_t>(rows[i]), col = static_cast<std::size_t>(cols[j]);
      if (r >= s[1] || col >= s[2]) continue;
      // The mask has one entry per pixel and the cube C per pixel. With H = 4 and W = 5, frame 1,
      // row 2, column 3 is pixel (1 * 4 + 2) * 5 + 3 = 33, its bands starting at 33 * C.
      const std::size_t pix = (static_cast<std::size_t>(t) * s[1] + r) * s[2] + col;
      if (apply_mask && c.mask && c.mask->data()[pix]) continue;
      for (std::size_t b = 0; b < C; ++b) out.data()[(i * cols.size() + j) * C + b] = c.cube.data()[pix * C + b];
    }
  return out;
}

NDArray<float> ArrayReader::render_decimated_window(std::optional<double>, std::optional<std::int64_t> t_idx,
                                                    std::span<const std::int64_t> rows,
                                                    std::span<const std::int64_t> cols, bool apply_mask, bool) {
  // Counted before the failure check, so a decode that throws is counted as well.
  ++record_->decodes;
  if (record_->on_decode) record_->on_decode();
  record_->last_apply_mask = apply_mask;
  record_->last_t_idx = t_idx;
  // A missing t_idx means frame 0, here and in the read below.
  if (c_->fail_render_at && *c_->fail_render_at == t_idx.value_or(0))
    throw RuntimeError("decode failed at frame " + std::to_string(*c_->fail_render_at));
  return frame_at(*c_, t_idx.value_or(0), std::vector<std::int64_t>(rows.begin(), rows.end()),
                  std::vector<std::int64_t>(cols.begin(), cols.end()), apply_mask);
}

// Unlike frame_at, this does not check row and col: they must lie inside the grid.
NDArray<float> ArrayReader::reconstruct_pixel_series(std::int64_t row, std::int64_t col) {
  ++record_->series_reads;
  const auto& s = c_->cube.shape();
  NDArray<float> out(Shape{s[0], s[3]});
  for (std::size_t t = 0; t < s[0]; ++t)
    for (std::size_t b = 0; b < s[3]; ++b)
      out.data()[t * s[3] + b] = c_->cube.data()[((t * s[1] + std::size_t(row)) * s[2] + std::size_t(col)) * s[3] + b];
  return out;
}

NDArray<bool> ArrayReader::get_pixel_mask_series(std::int64_t row, std::int64_t col) {
  ++record_->mask_series_reads;
  const auto& s = c_->cube.shape();
  // Without a mask the series stays all false, which means no frame is masked.
  NDArray<bool> out(Shape{s[0]}, false);
  if (c_->mask)
    for (std::size_t t = 0; t < s[0]; ++t)
      out.data()[t] = c_->mask->data()[(t * s[1] + std::size_t(row)) * s[2] + std::size_t(col)];
  return out;
}

NDArray<float> ArrayReader::reconstruct_window(std::int64_t t_idx, std::int64_t row_off, std::int64_t col_off,
                                               std::int64_t height, std::int64_t width) {
  // Recorded first, so a window that then fails is still listed.
  record_->windows.push_back({t_idx, row_off, col_off, height, width});
  if (record_->on_decode) record_->on_decode();
  if (record_->fail_window_at && *record_->fail_window_at == t_idx)
    throw RuntimeError("decode failed at frame " + std::to_string(t_idx));
  std::vector<std::int64_t> rows, cols;
  for (std::int64_t r = 0; r < height; ++r) rows.push_back(row_off + r);
  for (std::int64_t c = 0; c < width; ++c) cols.push_back(col_off + c);
  // Windows come back unmasked, and the part reaching past the grid is NaN.
  return frame_at(*c_, t_idx, rows, cols, false);
}

// The returned function captures this, so the ArrayOpener must outlive it.
viewer::ContainerOpener ArrayOpener::fn() {
  return [this](const viewer::OpenRequest& req) {
    // Kept before the lookup, so requests for unknown files are recorded too.
    requests.push_back(req);
    // Only the file name counts: equal names in different folders find the same container.
    auto it = containers.find(req.path.filename().string());
    if (it == containers.end()) throw FileNotFoundError("No such file: '" + req.path.string() + "'");
    viewer::OpenedContainer out;
    out.reader = std::make_unique<ArrayReader>(it->second, req.mode, record);
    const auto& s = it->second->cube.shape();
    out.n_chunks = it->second->n_chunks;
    out.height = static_cast<std::int64_t>(s[1]);
    out.width = static_cast<std::int64_t>(s[2]);
    out.band_names = it->second->band_names;
    out.transform = it->second->transform;
    out.crs = it->second->crs;
    // The lambda holds its own shared pointer, so the overview stays readable even if the entry
    // leaves the map.
    auto c = it->second;
    out.read_overview = [c]() { return c->overview; };
    return out;
  };
}

}  // namespace vesk::viewer_test
