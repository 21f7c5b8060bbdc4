/*
 * Supplies the reader a viewer holds while no container is open, and the default answers for reads
 * a reader may leave out. The base-class series and window reads throw RuntimeError unless
 * overridden. The placeholder keeps those defaults and forwards its status queries and reset() to
 * an owned VESKReader, so mode and device can still be asked for.
 */
#include "vesk/viewer/viewer_source.hpp"

#include "vesk/core/errors.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk::viewer {

NDArray<float> ViewerReader::reconstruct_pixel_series(std::int64_t, std::int64_t) {
  throw RuntimeError("no container is open");
}
NDArray<bool> ViewerReader::get_pixel_mask_series(std::int64_t, std::int64_t) {
  throw RuntimeError("no container is open");
}
NDArray<float> ViewerReader::reconstruct_window(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
  throw RuntimeError("no container is open");
}

namespace {

class PlaceholderReader final : public ViewerReader {
 public:
  explicit PlaceholderReader(const std::string& mode) : reader_(mode) {}
  std::string mode() const override { return reader_.mode(); }
  std::string device() const override { return reader_.device(); }
  bool has_model() const override { return reader_.has_model(); }
  const Json* dataset_meta() const override { return reader_.dataset_meta(); }
  // Pure virtual in the base, so the refusal is repeated here; the other three reads inherit
  // theirs.
  NDArray<float> render_decimated_window(std::optional<double>, std::optional<std::int64_t>,
                                         std::span<const std::int64_t>, std::span<const std::int64_t>, bool,
                                         bool) override {
    throw RuntimeError("no container is open");
  }
  void reset() override { reader_.reset(); }

 private:
  VESKReader reader_;
};

}  // namespace

std::unique_ptr<ViewerReader> placeholder_reader(const std::string& mode) {
  return std::make_unique<PlaceholderReader>(mode);
}

}  // namespace vesk::viewer
