#pragma once

// The shape of one chunk network as the CPU runtime runs it: the level
// geometry of the two hash grids, the decoder MLP widths and where every piece
// sits in the flat weight vector.
//
// Flat weight vector (float32), in this order:
//   spatial grid table | spatio-temporal grid table (absent with disable_temporal) | decoder blocks
// Grid table: levels back to back; entry e of level l holds its F features at
//   level_offset(l) + e * F + f.
// Decoder: H + 1 row-major blocks without biases: W x P(n_in), (H - 1) times
//   W x W, then P(n_out) x W; P(x) rounds up to a multiple of 16. The input is
//   the features followed by columns of 1.0 up to P(n_in); output rows from
//   n_out up are padding that nothing reads.
//
// The level geometry is evaluated in single precision step by step (log2 of
// the float32 scale, exp2 of level x that, times the float32 base), because
// the GPU back ends lay out their tables that way and the same flat vector has
// to mean the same network on every back end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::native {

// Spatial-hash primes of the hashed levels, one per input axis.
inline constexpr std::uint32_t kHashPrimes[7] = {1u,          2654435761u, 805459861u, 3674653429u,
                                                 2097192037u, 1434869437u, 2165219737u};

// Smallest multiple of 16 not below x; 0 stays 0.
constexpr std::int64_t padded_width(std::int64_t x) { return (x + 15) / 16 * 16; }

struct GridLevel {
  std::int64_t resolution = 0;  // vertices along every axis
  std::int64_t table_size = 0;  // entries of F values
  double scale = 0.0;           // raw scale - 1, the factor on a normalised coordinate
  float scale_f32 = 0.0f;       // the same as the lookup uses it
  bool hashed = false;          // table smaller than the dense vertex count
  std::int64_t offset = 0;      // first value of the level inside the grid's table
};

// The largest level resolution the runtime lays out a table for.
inline constexpr float kMaxLevelResolution = 1073741824.0f;  // 2^30

// The resolution of level `level` of a grid of `base_resolution` and
// `per_level_scale`, in single precision step by step as above. The runtime
// takes a level whose resolution is finite and from 1 to kMaxLevelResolution.
float level_resolution(int level, double base_resolution, double per_level_scale);

struct GridLayout {
  int dim = 2;
  int n_levels = 0;
  int features_per_level = 1;
  int log2_hashmap_size = 0;
  float base_resolution = 0.0f;
  float per_level_scale = 0.0f;
  std::vector<GridLevel> levels;
  std::int64_t n_params = 0;  // values in the table

  int output_dim() const { return n_levels * features_per_level; }

  // Validates the arguments (ValueError naming `what` and the setting).
  static GridLayout make(int dim, int n_levels, int features_per_level, int log2_hashmap_size, double base_resolution,
                         double per_level_scale, std::string_view what = "grid");
};

// Bias-free ReLU MLP with padded input (columns of 1.0) and padded output rows.
struct MlpLayout {
  int n_in = 0;         // unpadded input width (features)
  int n_in_padded = 0;  // P(n_in): the first block's column count
  int width = 0;        // hidden width W, unrounded
  int n_hidden = 0;     // H >= 1
  int n_out = 0;
  int n_out_padded = 0;                     // P(n_out): the output block's row count
  std::vector<std::int64_t> block_offsets;  // start of each of the H + 1 blocks, relative to the component
  std::int64_t n_params = 0;

  int block_rows(int k) const { return k == n_hidden ? n_out_padded : width; }
  int block_cols(int k) const { return k == 0 ? n_in_padded : width; }

  static MlpLayout make(int n_in, int width, int n_hidden, int n_out);
};

struct NetworkLayout {
  int n_bands = 1;
  int block_h = 1;
  int block_w = 1;
  bool disable_temporal = false;
  float spatial_scale = 1.0f;  // on x and y of the spatio-temporal grid's input
  GridLayout spatial;          // 2 inputs (x, y)
  GridLayout temporal;         // 3 inputs (x * spatial_scale, y * spatial_scale, t); unused with disable_temporal
  MlpLayout decoder;

  std::int64_t spatial_offset = 0;
  std::int64_t temporal_offset = 0;  // == decoder_offset with disable_temporal
  std::int64_t decoder_offset = 0;
  std::int64_t weight_count = 0;

  int output_dim() const { return decoder.n_out; }  // n_bands x block pixels
  int decoder_in_dim() const { return decoder.n_in; }
  bool has_temporal() const { return !disable_temporal; }

  // Parses the model configuration JSON text. Keys that are missing take the
  // values a reader uses when it rebuilds a stored network (n_bands 1, xy
  // 19/512/9/1.43/4, t 21/16/9/1.43/4, spatial_scale 1.0, decoder 128 wide with
  // 6 hidden layers, block [1, 1]). Layouts the runtime does not run (another
  // model type, spatial_dims other than 2, norm_mode other than 3, deformation,
  // temporal_mode other than "hash3d") raise NativeCapabilityError; malformed
  // text or values raise ValueError/TypeError naming the key.
  static NetworkLayout from_json(std::string_view config_json);

  // Throws ValueError unless n equals weight_count exactly. A longer buffer is
  // refused as well: silently ignoring a tail would hide a vector that belongs
  // to a different configuration.
  void check_weight_count(std::size_t n) const;

  // One line per component, for error messages and logs.
  std::string describe() const;
};

}  // namespace vesk::native
