#pragma once

// The chunk network: its construction settings, the layout every back end
// shares (hash-grid geometry, decoder shapes, the flat weight vector), the
// network on the CUDA network library and the forward cross-check between two
// networks. Nothing here needs LibTorch; the portable network lives in
// models/network_torch.hpp.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {

// ---- construction settings ---------------------------------------------------

// The 30 construction settings of a chunk network, in their fixed order. The
// first fourteen have no default: leaving one unset is a TypeError when a
// network is built. The code_ and t1d_ grids are read only in "latent" mode
// with the temporal branch on.
struct NetworkSettings {
  std::optional<std::int64_t> n_output_dims = std::nullopt;  // bands per pixel
  std::optional<std::int64_t> xy_hash_size = std::nullopt;
  std::optional<std::int64_t> xy_base_resolution = std::nullopt;
  std::optional<std::int64_t> xy_n_levels = std::nullopt;
  std::optional<double> xy_per_level_scale = std::nullopt;
  std::optional<std::int64_t> xy_features_per_level = std::nullopt;
  std::optional<std::int64_t> t_hash_size = std::nullopt;
  std::optional<std::int64_t> t_base_resolution = std::nullopt;
  std::optional<std::int64_t> t_n_levels = std::nullopt;
  std::optional<double> t_per_level_scale = std::nullopt;
  std::optional<std::int64_t> t_features_per_level = std::nullopt;
  std::optional<double> spatial_scale = std::nullopt;
  std::optional<std::int64_t> decoder_hidden = std::nullopt;
  std::optional<std::int64_t> n_hidden_layers = std::nullopt;
  std::int64_t spatial_dims = 2;
  bool enable_deformation = false;
  double ref_t_for_deformation = -1.0;
  bool disable_temporal = false;
  std::vector<std::int64_t> block_size = {1, 1};  // (bh, bw); items past the second are ignored
  std::string temporal_mode = "hash3d";
  std::optional<std::int64_t> code_hash_size = std::nullopt;
  std::optional<std::int64_t> code_base_resolution = std::nullopt;
  std::optional<std::int64_t> code_n_levels = std::nullopt;
  std::optional<double> code_per_level_scale = std::nullopt;
  std::optional<std::int64_t> code_features_per_level = std::nullopt;
  std::optional<std::int64_t> t1d_hash_size = std::nullopt;
  std::optional<std::int64_t> t1d_base_resolution = std::nullopt;
  std::optional<std::int64_t> t1d_n_levels = std::nullopt;
  std::optional<double> t1d_per_level_scale = std::nullopt;
  std::optional<std::int64_t> t1d_features_per_level = std::nullopt;

  // The settings a reader rebuilds from a stored model configuration: keys of
  // the same names, `n_bands` for n_output_dims, the documented fallbacks for
  // missing keys, and never the deformation settings.
  static NetworkSettings from_model_config(const Json& model_config);
};

// ---- layout ------------------------------------------------------------------

// The smallest multiple of 16 not below x (0 stays 0): the input width an MLP
// of the CUDA library works with.
constexpr std::int64_t pad16(std::int64_t x) { return (x + 15) / 16 * 16; }
// The smallest multiple of 8 not below x.
constexpr std::int64_t align8(std::int64_t x) { return (x + 7) / 8 * 8; }

// The six values that describe one hash-grid encoding.
struct GridParams {
  std::int64_t dim = 0;
  std::int64_t n_levels = 0;
  std::int64_t n_features_per_level = 0;
  std::int64_t log2_hashmap_size = 0;
  double base_resolution = 0.0;
  double per_level_scale = 0.0;

  std::int64_t output_dim() const { return n_levels * n_features_per_level; }
  // The library's encoding descriptor: otype "HashGrid" and the five values.
  Json encoding_config() const;
};

// Per-level geometry of a hash grid, computed once at construction. The
// arithmetic follows the CUDA library's encoding step by step in single
// precision, because table sizes (and so the flat vector) must agree entry
// for entry between back ends.
struct HashGridGeometry {
  std::int64_t dim = 0;
  std::int64_t n_levels = 0;
  std::int64_t n_features_per_level = 0;
  std::int64_t log2_hashmap_size = 0;
  std::vector<std::int64_t> resolutions;         // vertices per axis
  std::vector<std::int64_t> level_sizes;         // table entries
  std::vector<double> level_scales;              // raw scale - 1
  std::vector<bool> level_is_hashed;             // table smaller than the dense vertex count
  std::vector<std::int64_t> level_offsets_list;  // n_levels + 1 starts, in scalar values

  static HashGridGeometry make(std::int64_t dim, std::int64_t n_levels, std::int64_t n_features_per_level,
                               std::int64_t log2_hashmap_size, double base_resolution, double per_level_scale);
  static HashGridGeometry make(const GridParams& p) {
    return make(p.dim, p.n_levels, p.n_features_per_level, p.log2_hashmap_size, p.base_resolution, p.per_level_scale);
  }

  std::int64_t output_dim() const { return n_levels * n_features_per_level; }
  std::int64_t n_params() const { return level_offsets_list.back(); }
};

// A bias-free ReLU MLP: in_dim (padded to 16 on input) -> n_hidden x hidden_dim -> out_dim.
struct MlpShape {
  std::int64_t in_dim = 0;
  std::int64_t hidden_dim = 0;
  std::int64_t out_dim = 0;
  std::int64_t n_hidden = 0;

  // The library's network descriptor: "FullyFusedMLP", "ReLU", "None", n_neurons, n_hidden_layers.
  Json network_config() const;
  // Length of the network component in the flat vector: W*P(in) + (H-1)*W*W + P(out)*W.
  // A network without hidden layers has no flat layout (ValueError).
  std::int64_t flat_size() const;
  // (rows, columns) of the flat block of linear map `layer` (0 .. n_hidden).
  std::array<std::int64_t, 2> flat_block_shape(std::int64_t layer) const;
};

// One named piece of the flat weight vector.
struct FlatComponent {
  std::string name;  // "spatial", "code", "time", "phenology" or "decoder"
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

// Everything a configuration fixes about a network: derived widths, the
// sub-modules that exist with their hyperparameters, and the flat layout.
struct NetworkStructure {
  std::int64_t bh = 1;
  std::int64_t bw = 1;
  std::int64_t block_pixels = 1;
  std::int64_t n_bands = 1;
  std::int64_t decoder_output_dim = 1;
  bool latent = false;  // "latent" mode with the temporal branch on
  std::optional<GridParams> enc_deform;
  std::optional<MlpShape> net_deform;
  GridParams enc_spatial;
  std::optional<GridParams> enc_phenology;
  std::optional<GridParams> enc_code;
  std::optional<GridParams> enc_time;
  MlpShape decoder;

  // Checks the required settings (TypeError naming `owner`) and the values
  // that cannot build a network (ValueError naming the setting). Does not
  // check that the code and time widths agree: each network class reports
  // that in its own words.
  static NetworkStructure from_settings(const NetworkSettings& settings, std::string_view owner);

  // The stored vector: spatial grid, then code and time grids or the phenology
  // grid, then the decoder. The deformation branch is never part of it.
  std::vector<FlatComponent> flat_layout() const;
  std::int64_t flat_size() const;
};

// The network's own record of its configuration, keys in their fixed order.
// `with_latent_grids` appends the code and time grid settings (the CUDA-library
// network does so in "latent" mode with the temporal branch on).
Json make_config_params(const NetworkSettings& settings, const NetworkStructure& structure, bool with_latent_grids);

// ---- networks with forward + flat weights ------------------------------------

struct NetworkOutput {
  NDArray<float> output;                  // (N, decoder_output_dim)
  std::optional<NDArray<float>> offsets;  // (N, 2) with deformation, else none
};

// What the cross-check needs of a network: its call and its weights.
class FlatWeightNetwork {
 public:
  virtual ~FlatWeightNetwork() = default;
  // x: (N, 3) rows of normalised (x, y, t), or (N, 4) rows of (x, y, z, t).
  virtual NetworkOutput forward(const NDArray<float>& x) const = 0;
  // The network's weights in the stored order (see NetworkStructure::flat_layout).
  virtual std::vector<float> flat_weights() const = 0;
  virtual std::int64_t n_params() const = 0;
};

namespace detail {
struct VerifyStats {
  double mae = 0.0;
  double max_err = 0.0;
};
// Mean and largest absolute difference, reduced in single precision; NaN
// anywhere makes both NaN. Outputs of different shapes are a ValueError.
VerifyStats compare_outputs(const NDArray<float>& reference, const NDArray<float>& output);
// The result line of the cross-check, e.g. "[Verify] MAE=0.000213  MaxErr=0.003906  (PASS)".
std::string verify_line(const VerifyStats& stats, bool pass);
// The cross-check on given (N, 3) points: prints the line, returns MAE < tol.
bool verify_on_inputs(const NDArray<float>& x, const FlatWeightNetwork& network, const FlatWeightNetwork& tcnn_model,
                      double tol);
}  // namespace detail

// Evaluates both networks on the same n_samples x 3 uniform random points in
// [0, 1), prints one "[Verify] " line and returns MAE < tol. Copies no
// weights: the caller loads the same flat vector into both first.
bool verify_against_tcnn(const FlatWeightNetwork& network, const FlatWeightNetwork& tcnn_model,
                         std::int64_t n_samples = 500, double tol = 0.01);

// ---- the network on the CUDA network library ---------------------------------

// One object of the CUDA network library (an encoding or a fully fused MLP).
// It owns one flat parameter vector in the library's own layout, and a
// network object pads its input and output widths to 16 internally.
class TcnnModule {
 public:
  virtual ~TcnnModule() = default;
  virtual std::int64_t n_output_dims() const = 0;
  virtual std::int64_t n_params() const = 0;
  virtual std::vector<float> params() const = 0;
  // Copies float32 values into the parameter, in the parameter's precision.
  virtual void load_params(std::span<const float> values) = 0;
  // (N, n_input_dims) -> (N, n_output_dims), float32.
  virtual NDArray<float> forward(const NDArray<float>& input) const = 0;
};

// The library's constructors, as a CUDA build supplies them.
class TcnnBindings {
 public:
  virtual ~TcnnBindings() = default;
  virtual std::unique_ptr<TcnnModule> make_encoding(std::int64_t n_input_dims, const Json& encoding_config) const = 0;
  virtual std::unique_ptr<TcnnModule> make_network(std::int64_t n_input_dims, std::int64_t n_output_dims,
                                                   const Json& network_config) const = 0;
};

// The bindings compiled into this build, recorded once when the library is
// loaded; none in a build without CUDA.
const TcnnBindings* tcnn_bindings();
inline bool tcnn_available() { return tcnn_bindings() != nullptr; }

// The chunk network built from the CUDA library's objects, the network of the
// "tcnn_cuda" back end. Without the library, construction fails with an
// ImportError that points to VESKNetworkTorch.
class VESKNetwork : public FlatWeightNetwork {
 public:
  explicit VESKNetwork(const NetworkSettings& settings);
  // Builds the library objects through `bindings` instead of the recorded ones.
  VESKNetwork(const NetworkSettings& settings, const TcnnBindings& bindings);
  ~VESKNetwork() override;
  VESKNetwork(VESKNetwork&&) noexcept;
  VESKNetwork& operator=(VESKNetwork&&) noexcept;

  std::int64_t spatial_dims() const { return settings_.spatial_dims; }
  double spatial_scale() const { return *settings_.spatial_scale; }
  bool enable_deformation() const { return settings_.enable_deformation; }
  double ref_t_for_deformation() const { return settings_.ref_t_for_deformation; }
  std::optional<double> deformation_spatial_scale() const { return deformation_spatial_scale_; }
  bool disable_temporal() const { return settings_.disable_temporal; }
  const std::string& temporal_mode() const { return settings_.temporal_mode; }
  std::array<std::int64_t, 2> block_size() const { return {structure_.bh, structure_.bw}; }
  std::int64_t block_pixels() const { return structure_.block_pixels; }
  std::int64_t n_bands() const { return structure_.n_bands; }
  const Json& config_params() const { return config_params_; }
  // Names of the library objects that exist, in creation order.
  std::vector<std::string> module_names() const;

  // The stored vector, then the deformation grid and head when present; a copy.
  std::vector<float> params() const;
  // Copies consecutive slices of `buffer` into the spatial grid, the temporal
  // grids and the decoder and prints the success line. A buffer too short for
  // the next module raises RuntimeError "Buffer too small: need X, got Y"
  // after the modules before it were loaded.
  void load_weights_from_flat_buffer(std::span<const float> buffer);

  NetworkOutput forward(const NDArray<float>& x) const override;
  std::vector<float> flat_weights() const override { return params(); }
  std::int64_t n_params() const override;

 private:
  void build(const TcnnBindings& bindings);

  NetworkSettings settings_;
  NetworkStructure structure_;
  Json config_params_;
  std::optional<double> deformation_spatial_scale_ = std::nullopt;
  std::unique_ptr<TcnnModule> enc_deform_;
  std::unique_ptr<TcnnModule> net_deform_;
  std::unique_ptr<TcnnModule> enc_spatial_;
  std::unique_ptr<TcnnModule> enc_code_;
  std::unique_ptr<TcnnModule> enc_time_;
  std::unique_ptr<TcnnModule> enc_phenology_;
  std::unique_ptr<TcnnModule> decoder_;
};

// The three-line message of the ImportError raised by VESKNetwork without its library.
extern const char* const TCNN_IMPORT_ERROR_MESSAGE;

}  // namespace vesk
