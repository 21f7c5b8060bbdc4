// Our .vesk container as rows of the benchmark: one chunk for the whole cube,
// trained on the CPU runtime, at three quality settings. The middle one (with
// a residual track) sets the tolerance of the lossy peers: its measured max
// error and RMSE become their MAX_Z_ERROR and ZFP accuracy.
//
// Reads go through VESKReader and open the container afresh each time, like
// the peers' reads open their files.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/dates.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;

struct Quality {
  std::string label;
  int epochs;
  int quantization_bit;
  // 0: no residual track.
  double residual_threshold;
  bool sets_tolerance;
};

class ContainerCodec final : public Codec {
 public:
  explicit ContainerCodec(Quality q) : q_(std::move(q)) {}

  std::string name() const override { return "VESK container"; }
  std::string settings() const override {
    std::string s = fmt::format("{}: {} epochs, {}-bit", q_.label, q_.epochs, q_.quantization_bit);
    if (q_.residual_threshold > 0) s += fmt::format(", residuals > {:g}", q_.residual_threshold);
    return s;
  }
  bool sets_tolerance() const override { return q_.sets_tolerance; }

  void encode(const Cube& cube, const fs::path& dir) override {
    vesk::NDArray<float> values(vesk::Shape{cube.t, cube.h, cube.w, cube.c});
    std::copy(cube.values.begin(), cube.values.end(), values.data());
    vesk::NDArray<bool> nodata(vesk::Shape{cube.t, cube.h, cube.w});
    for (std::size_t p = 0; p < nodata.size(); ++p) {
      bool any_nan = false;
      for (std::size_t b = 0; b < cube.c; ++b) any_nan = any_nan || std::isnan(cube.values[p * cube.c + b]);
      nodata[p] = any_nan;
    }

    // The frame dates come from the file names, as the folder loader reads
    // them; the first and last span the time axis, and the container carries
    // them so that the reader places the frames where training saw them.
    std::vector<vesk::DateTime> dates;
    for (const auto& file : cube.files) {
      const auto date = vesk::extract_date_from_filename(file.filename().string());
      if (!date) throw std::runtime_error("no date in the file name '" + file.string() + "'");
      dates.push_back(*date);
    }
    const vesk::DateTime start = *std::min_element(dates.begin(), dates.end());
    const vesk::DateTime end = *std::max_element(dates.begin(), dates.end());
    vesk::VESKCompressor c({.global_start_date = start, .global_end_date = end, .train_mode = "native_cpu"});
    vesk::Json stamps = vesk::Json::array(), t_norms = vesk::Json::array();
    for (const auto& date : dates) {
      stamps.push_back(date.strftime("%Y-%m-%d %H:%M:%S"));
      t_norms.push_back(vesk::normalize_time(date, start, end));
    }
    const auto& gt = cube.geotransform;
    const std::vector<double> affine = {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
    c.meta_info = vesk::Json::object({{"timestamps", stamps},
                                      {"t_norms", t_norms},
                                      {"crs", cube.wkt},
                                      {"transform", affine},
                                      {"trans_matrix", affine},
                                      {"width", cube.w},
                                      {"height", cube.h},
                                      {"n_bands", cube.c}});
    c.trans_matrix = affine;
    c.volume = vesk::Volume(std::move(values));
    c.nodata_mask_vol = std::move(nodata);

    c.prepare_training_data_optimized();
    c.build_vesk_model({.xy_hash_size = 16,
                        .xy_base_resolution = 8,
                        .xy_n_levels = 6,
                        .xy_per_level_scale = 1.5,
                        .xy_features_per_level = 2,
                        .t_hash_size = 14,
                        .t_base_resolution = 4,
                        .t_n_levels = 4,
                        .t_per_level_scale = 1.6,
                        .t_features_per_level = 2,
                        .spatial_scale = 1.0,
                        .decoder_hidden = 32,
                        .n_hidden_layers = 1});
    c.fit({.epochs = q_.epochs, .batch_size = 4096, .lr = 0.01});
    const fs::path plain = dir / "cube.vesk", rectified = dir / "cube-rectified.vesk";
    // Clouds differ from date to date: the mask is stored per frame.
    c.save_vesk(plain, {.quantization_bit = q_.quantization_bit,
                        .mask_mode = "dynamic",
                        .save_residuals = q_.residual_threshold > 0,
                        .residual_threshold = q_.residual_threshold});
    // With residuals the writer keeps both versions; the row stores only the
    // one it reads.
    if (fs::exists(rectified)) fs::remove(plain);
  }

  void decode_frame(const fs::path& dir, std::size_t t, std::span<float> out) override {
    const auto r = open(dir);
    const vesk::NDArray<float> frame = r->reconstruct_single_frame(static_cast<std::int64_t>(t));
    copy_out(frame, out);
  }

  void read_series(const fs::path& dir, std::size_t row, std::size_t col, std::span<float> out) override {
    const auto r = open(dir);
    const vesk::NDArray<float> series =
        r->reconstruct_pixel_series(static_cast<std::int64_t>(row), static_cast<std::int64_t>(col));
    copy_out(series, out);
  }

 private:
  static fs::path stored(const fs::path& dir) {
    const fs::path rectified = dir / "cube-rectified.vesk";
    return fs::exists(rectified) ? rectified : dir / "cube.vesk";
  }
  static std::unique_ptr<vesk::VESKReader> open(const fs::path& dir) {
    auto r = std::make_unique<vesk::VESKReader>("native_cpu");
    r->load(stored(dir));
    return r;
  }
  static void copy_out(const vesk::NDArray<float>& a, std::span<float> out) {
    if (a.size() != out.size()) {
      throw std::runtime_error(fmt::format("the container gave {} values, {} expected", a.size(), out.size()));
    }
    std::copy(a.data(), a.data() + a.size(), out.begin());
  }

  Quality q_;
};

}  // namespace

std::vector<std::unique_ptr<Codec>> make_container_codecs(std::string& status) {
  status.clear();
  std::vector<std::unique_ptr<Codec>> codecs;
  codecs.push_back(std::make_unique<ContainerCodec>(Quality{"network only", 16, 8, 0.0, false}));
  codecs.push_back(std::make_unique<ContainerCodec>(Quality{"reference", 16, 16, 0.02, true}));
  codecs.push_back(std::make_unique<ContainerCodec>(Quality{"fine", 16, 16, 0.01, false}));
  return codecs;
}

}  // namespace bench
