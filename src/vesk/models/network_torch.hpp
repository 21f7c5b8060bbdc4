#pragma once

// The portable chunk network on LibTorch: the same settings, forward result
// and flat weight vector as the CUDA-library network, on the CPU. It is the
// reference statement of the function every back end computes.
//
// This header does not include LibTorch (one include costs ~30 s of compile
// time). The members that take or return tensors name forward-declared types;
// only files that include <torch/torch.h> themselves (named *_torch.cpp) can
// call them. Everything else uses the plain members. The implementation lives
// in the vesk_torch library, built when VESK_WITH_TORCH is on.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/models/network.hpp"

namespace at {
class Tensor;
}  // namespace at

namespace vesk {

namespace detail {

// The multiresolution hash-grid encoding: points of `dim` normalised
// coordinates to n_levels x n_features_per_level features, level-major.
// Level geometry, vertex convention, dense index and hash are the CUDA
// library's, so one flat vector gives the same features on every back end.
class HashGridTorch {
 public:
  // Spatial-hash primes, one per axis; axis 0 enters the hash unchanged.
  static constexpr std::array<std::int64_t, 7> PRIMES = {1,          2654435761, 805459861, 3674653429,
                                                         2097192037, 1434869437, 2165219737};

  HashGridTorch(std::int64_t dim, std::int64_t n_levels, std::int64_t n_features_per_level,
                std::int64_t log2_hashmap_size, double base_resolution, double per_level_scale);
  ~HashGridTorch();
  HashGridTorch(HashGridTorch&&) noexcept;
  HashGridTorch& operator=(HashGridTorch&&) noexcept;

  const HashGridGeometry& geometry() const;
  std::int64_t output_dim() const;
  std::int64_t n_params() const;
  // A copy of the table: levels back to back, F values per entry.
  std::vector<float> params() const;
  // Copies the first n_params() values of `flat` into the table; returns n_params().
  std::int64_t load_hash_from_flat(std::span<const float> flat);

  // (2^dim, dim): row c holds bit d of c in column d.
  NDArray<std::int64_t> corner_offsets() const;
  NDArray<std::uint8_t> corner_mask() const;

  // (N, dim) -> (N, output_dim), all levels at once.
  NDArray<float> forward(const NDArray<float>& coords) const;
  // (N, dim) -> (N, F): one level; equals that level's columns of forward().
  NDArray<float> interp(const NDArray<float>& coords, std::int64_t level) const;
  // Hashed index (reduced modulo table_size) over the last axis of c (batched)
  // or over all columns of a point list.
  NDArray<std::int64_t> hash_index_batched(const NDArray<std::int64_t>& c, std::int64_t table_size) const;
  NDArray<std::int64_t> hash_index(const NDArray<std::int64_t>& c, std::int64_t table_size) const;
  // Dense index with stride base n_verts, not reduced: over the last axis of c
  // (batched) or over columns 0 .. dim-1 of a point list.
  NDArray<std::int64_t> ravel_index_batched(const NDArray<std::int64_t>& c, std::int64_t n_verts) const;
  NDArray<std::int64_t> ravel_index(const NDArray<std::int64_t>& c, std::int64_t n_verts) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

// The components of the stored vector, in stored order (plain vectors, unlike
// the trainer adapter's arrays); concatenated they are
// the flat weight vector.
struct NetworkWeightComponents {
  std::vector<std::vector<float>> components;
  std::vector<std::string> names;  // "spatial", then "code" and "time" or "phenology", then "decoder"
};

// The portable network. Thread use: one call at a time per network.
class VESKNetworkTorch : public FlatWeightNetwork {
 public:
  // Missing required settings are a TypeError naming VESKNetworkTorch; in
  // "latent" mode code and time grids of different widths are an AssertionError.
  explicit VESKNetworkTorch(const NetworkSettings& settings);
  ~VESKNetworkTorch() override;
  VESKNetworkTorch(VESKNetworkTorch&&) noexcept;
  VESKNetworkTorch& operator=(VESKNetworkTorch&&) noexcept;

  double spatial_scale() const;
  const std::string& temporal_mode() const;
  std::int64_t spatial_dims() const;
  bool enable_deformation() const;
  double ref_t_for_deformation() const;
  std::optional<double> deformation_spatial_scale() const;
  bool disable_temporal() const;
  std::array<std::int64_t, 2> block_size() const;
  std::int64_t block_pixels() const;
  std::int64_t n_bands() const;
  const Json& config_params() const;
  std::int64_t decoder_in_dim() const;  // unpadded decoder input width
  std::int64_t n_output_dims() const;   // decoder output width: n_bands x block_pixels
  std::int64_t decoder_hidden() const;
  std::int64_t n_hidden_layers() const;
  std::optional<std::int64_t> deform_in_dim() const;  // 8 with deformation
  const NetworkStructure& structure() const;

  // Sub-modules that exist, in registration order (enc_deform, net_deform,
  // enc_spatial, enc_code/enc_time or enc_phenology, decoder).
  std::vector<std::string> module_names() const;
  // Every trainable parameter in registration order, e.g. ("decoder.0.weight", {64, 48}).
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> named_parameter_shapes() const;

  // Evaluates without recording gradients. x: (N, 3) or (N, 4) float32.
  NetworkOutput forward(const NDArray<float>& x) const override;

  // Copies of the grid tables and the decoder's network component, in stored order.
  NetworkWeightComponents export_weight_components() const;
  // The components of export_weight_components(), concatenated.
  std::vector<float> flat_weights() const override;
  std::int64_t n_params() const override;
  // Loads grids and decoder from consecutive slices of `buffer`; extra values
  // are ignored and the deformation branch is left alone. A buffer too short
  // for the next piece raises RuntimeError "Buffer too small: need X, got Y";
  // the pieces before it hold their new values.
  void load_weights_from_flat_buffer(std::span<const float> buffer);

  // Evaluates this network and `tcnn_model` on n_samples uniform random points
  // drawn from LibTorch's default generator, prints the "[Verify] " line and
  // returns MAE < tol.
  bool verify_against_tcnn(const FlatWeightNetwork& tcnn_model, std::int64_t n_samples = 500, double tol = 0.01);

  // ---- tensor level (callers include <torch/torch.h>) ----
  // The forward pass in the caller's gradient mode: (output, offsets); offsets
  // is an undefined tensor without deformation.
  std::pair<at::Tensor, at::Tensor> torch_forward(const at::Tensor& x) const;
  // The trainable parameters in registration order (grid tables and weight matrices).
  std::vector<at::Tensor> torch_parameters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
