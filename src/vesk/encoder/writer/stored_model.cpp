#include "vesk/encoder/writer/stored_model.hpp"

#include <utility>

#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/reader/weight_unpack.hpp"

namespace vesk {
namespace {

class StoredWeightsModel final : public CompressorModel {
 public:
  StoredWeightsModel(const Json& config, const std::string& device) : decoder_(config, device) {}

  NDArray<float> forward(ArrayView<const float> coords) override { return decoder_.forward(coords); }
  std::string device() const override { return decoder_.device(); }
  std::optional<std::string> fallback_reason() const override { return decoder_.fallback_reason(); }
  std::string adapter_name() const override { return decoder_.adapter_name(); }

  NativeDecoder& decoder() { return decoder_; }

 private:
  NativeDecoder decoder_;
};

}  // namespace

std::shared_ptr<CompressorModel> make_stored_weights_model(const Json& config, const std::string& device,
                                                           std::span<const std::uint8_t> weights_raw,
                                                           const Json& quantization_info) {
  // The reader's own decoding, so every stored mode is evaluated as a reader
  // sees it.
  auto weights = std::make_shared<const NDArray<float>>(decode_weights_from_raw(weights_raw, quantization_info));
  auto model = std::make_shared<StoredWeightsModel>(config, device);
  // The decoder keeps this vector itself for a CPU retry instead of a second
  // copy.
  model->decoder().load_weights(NativeWeights(FlatWeights(std::move(weights))), {.copy_fallback = false});
  return model;
}

}  // namespace vesk
