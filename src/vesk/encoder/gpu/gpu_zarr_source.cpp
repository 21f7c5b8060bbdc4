// The CUDA back end's Zarr source: the out-of-core Zarr reader behind the
// back end's ZarrSource interface, for both Zarr loaders.

#include <memory>
#include <utility>

#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/sources/stream_sources.hpp"

namespace vesk::gpu {

namespace {

class ZarrStoreSource final : public ZarrSource {
 public:
  explicit ZarrStoreSource(const ZarrSourceOptions& o)
      : source_(o.zarr_path, o.variable, zarr_date_arg(o.global_start_date), zarr_date_arg(o.global_end_date),
                vesk::ZarrSourceOptions{.scale_factor = o.scale_factor,
                                        .valid_range = o.valid_range,
                                        .dtype_np = o.dtype == VolumeDType::float16 ? "float16" : "float32"}) {}

  std::int64_t n_timesteps() const override { return source_.n_timesteps(); }
  std::int64_t height() const override { return source_.height(); }
  std::int64_t width() const override { return source_.width(); }
  std::int64_t n_bands() const override { return source_.n_bands(); }
  std::optional<std::pair<double, double>> valid_range() const override { return source_.valid_range(); }
  // The reader's frames are (K, height, width, 1) in the training element
  // type, which is what a streamed pool holds.
  Volume read_timesteps(std::span<const std::int64_t> time_indices) override {
    return source_.read_timesteps(time_indices);
  }
  Json build_meta_info() const override { return source_.build_meta_info(); }
  double scale_factor() const override { return source_.scale_factor(); }
  std::pair<DateTime, DateTime> time_range() const override {
    return {source_.global_start_date(), source_.global_end_date()};
  }

 private:
  ZarrStreamingSource source_;
};

}  // namespace

ZarrSourceOpener default_zarr_source_opener() {
  return [](const ZarrSourceOptions& options) -> std::shared_ptr<ZarrSource> {
    return std::make_shared<ZarrStoreSource>(options);
  };
}

}  // namespace vesk::gpu
