/*
 * Turns a stored JSON model configuration into settings, checks them, and derives from them the
 * hash grid and decoder shapes that a VESKNetwork is built from. Control runs from
 * from_model_config() through NetworkStructure::from_settings() to build(), which asks a
 * TcnnBindings for the modules; weights are then loaded from one flat buffer before forward()
 * gives meaningful output. The buffer order (spatial, code, time, phenology, decoder) is written
 * down twice, in flat_layout() and in load_weights_from_flat_buffer(), and the two must stay the
 * same. Whether the latent, the phenology or no temporal grid exists is decided in
 * from_settings(), and forward() repeats the same decision to pick its path. The cross-check at
 * the end runs two networks on the same random points and compares their outputs.
 */
#include "vesk/models/network.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <utility>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"

namespace vesk {

const char* const TCNN_IMPORT_ERROR_MESSAGE =
    "VESKNetwork requires tinycudann. Install it with:\n"
    "  git clone --recursive https://github.com/NVlabs/tiny-cuda-nn && cmake -S tiny-cuda-nn -B tiny-cuda-nn/build "
    "-DCMAKE_BUILD_TYPE=Release && cmake --build tiny-cuda-nn/build\n"
    "For inference without CUDA, use VESKNetworkTorch: same settings, same flat weights, same results.";

namespace {

// ---- reading a stored model configuration -----------------------------------

std::int64_t json_to_int(const Json& v, std::string_view key) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // A float holding a whole number passes, so 19.0 gives 19 while 19.5 is a TypeError. The
    // 9.0e18 bound stays below 2^63 (about 9.22e18), which keeps the cast to int64 defined.
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
  }
  throw TypeError(fmt::format("model_config: '{}' must be an integer, got {}", key, v.dump()));
}

// Integers are accepted and widened; booleans and numeric strings are not numbers to the JSON
// library and throw.
double json_to_double(const Json& v, std::string_view key) {
  if (v.is_number()) return v.get<double>();
  throw TypeError(fmt::format("model_config: '{}' must be a number, got {}", key, v.dump()));
}

bool json_to_bool(const Json& v, std::string_view key) {
  if (v.is_boolean()) return v.get<bool>();
  // Integer flags count as booleans, with any nonzero value meaning true; a float such as 1.0
  // falls through to the error.
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  throw TypeError(fmt::format("model_config: '{}' must be a boolean, got {}", key, v.dump()));
}

// The fallback stands in for an absent key alone. A key that is present with null reaches
// json_to_int() and throws, unlike in read_optional_int().
std::int64_t int_or(const Json& cfg, const char* key, std::int64_t fallback) {
  auto it = cfg.find(key);
  return it == cfg.end() ? fallback : json_to_int(*it, key);
}

double double_or(const Json& cfg, const char* key, double fallback) {
  auto it = cfg.find(key);
  return it == cfg.end() ? fallback : json_to_double(*it, key);
}

// Null is treated like an absent key: `out` keeps what it held, so an unset setting stays unset
// and required() can name it later.
void read_optional_int(const Json& cfg, const char* key, std::optional<std::int64_t>& out) {
  if (auto it = cfg.find(key); it != cfg.end() && !it->is_null()) out = json_to_int(*it, key);
}

void read_optional_double(const Json& cfg, const char* key, std::optional<double>& out) {
  if (auto it = cfg.find(key); it != cfg.end() && !it->is_null()) out = json_to_double(*it, key);
}

// ---- checking settings ---------------------------------------------------------

template <typename T>
T required(const std::optional<T>& value, std::string_view owner, std::string_view name) {
  // An unset setting is a TypeError that names both the owner and the setting, so callers may
  // dereference the same optional afterwards.
  if (!value) throw TypeError(fmt::format("{}() missing required setting '{}'", owner, name));
  return *value;
}

// A hash grid of `dim` input dimensions from its five settings
// "<prefix>_n_levels", "_features_per_level", "_hash_size",
// "_base_resolution" and "_per_level_scale", each required (the first
// missing one in that order is reported).
GridParams required_grid(std::int64_t dim, std::string_view prefix, std::string_view owner,
                         const std::optional<std::int64_t>& n_levels,
                         const std::optional<std::int64_t>& features_per_level,
                         const std::optional<std::int64_t>& hash_size,
                         const std::optional<std::int64_t>& base_resolution,
                         const std::optional<double>& per_level_scale) {
  const std::string p(prefix);
  // The braces matter: a braced list is evaluated left to right, which is what makes the first
  // missing setting the one reported. Function-call arguments would have no such order.
  return GridParams{dim,
                    required(n_levels, owner, p + "_n_levels"),
                    required(features_per_level, owner, p + "_features_per_level"),
                    required(hash_size, owner, p + "_hash_size"),
                    static_cast<double>(required(base_resolution, owner, p + "_base_resolution")),
                    required(per_level_scale, owner, p + "_per_level_scale")};
}

// Checks values, not presence, so it runs after required_grid(). Zero levels are allowed and give
// a grid without parameters. The limit of 62 keeps the later shift 1 << log2_hashmap_size, and
// that value plus one, inside int64.
void check_grid(const GridParams& g, std::string_view owner, std::string_view prefix) {
  if (g.n_levels < 0) {
    throw ValueError(fmt::format("{}: {}_n_levels must be >= 0, got {}", owner, prefix, g.n_levels));
  }
  if (g.n_features_per_level < 1) {
    throw ValueError(
        fmt::format("{}: {}_features_per_level must be >= 1, got {}", owner, prefix, g.n_features_per_level));
  }
  if (g.log2_hashmap_size < 0 || g.log2_hashmap_size > 62) {
    throw ValueError(fmt::format("{}: {}_hash_size must be in 0..62, got {}", owner, prefix, g.log2_hashmap_size));
  }
  if (!(g.base_resolution > 0.0)) {
    throw ValueError(fmt::format("{}: {}_base_resolution must be > 0, got {}", owner, prefix, g.base_resolution));
  }
  // The negated comparison also rejects NaN, which compares false with everything; isfinite() then
  // rejects infinity.
  if (!(g.per_level_scale > 0.0) || !std::isfinite(g.per_level_scale)) {
    throw ValueError(fmt::format("{}: {}_per_level_scale must be > 0, got {}", owner, prefix, g.per_level_scale));
  }
}

// ---- small host array helpers for the CUDA-library forward pass --------------

NDArray<float> select_columns(const NDArray<float>& x, std::initializer_list<std::size_t> cols) {
  // Copies the listed columns of a row-major (N, c) array in the order given. With c = 4 and
  // columns {0, 1, 3}, row 2 is read from elements 8, 9 and 11. The column indices are not
  // range-checked.
  const std::size_t n = x.dim(0), c = x.dim(1);
  NDArray<float> out({n, cols.size()});
  float* o = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t col : cols) *o++ = x.data()[i * c + col];
  }
  return out;
}

// Joins two arrays row by row, `a` first. The row count is taken from `a`, so `b` must have as
// many rows. With ca = 2 and cb = 3, row 1 starts at element 5 and its part from `b` at element 7.
NDArray<float> concat_columns(const NDArray<float>& a, const NDArray<float>& b) {
  const std::size_t n = a.dim(0), ca = a.dim(1), cb = b.dim(1);
  NDArray<float> out({n, ca + cb});
  for (std::size_t i = 0; i < n; ++i) {
    std::copy(a.data() + i * ca, a.data() + (i + 1) * ca, out.data() + i * (ca + cb));
    std::copy(b.data() + i * cb, b.data() + (i + 1) * cb, out.data() + i * (ca + cb) + ca);
  }
  return out;
}

// Scales columns 0 and 1 in place and leaves later columns, such as time, as they are. The array
// needs at least two columns.
void scale_xy_columns(NDArray<float>& a, float factor) {
  const std::size_t n = a.dim(0), c = a.dim(1);
  for (std::size_t i = 0; i < n; ++i) {
    a.data()[i * c + 0] *= factor;
    a.data()[i * c + 1] *= factor;
  }
}

// A CUDA build records its bindings here when the library loads; this build
// has no CUDA and so none.
const TcnnBindings* const kRecordedTcnnBindings = nullptr;

}  // namespace

// ---- NetworkSettings ---------------------------------------------------------

NetworkSettings NetworkSettings::from_model_config(const Json& cfg) {
  // Absent keys take the defaults below, except the code_ and t1d_ settings, which have none.
  // Types are checked here; ranges are left to NetworkStructure::from_settings().
  if (!cfg.is_object()) throw TypeError("model_config must be a JSON object, got " + cfg.dump());
  NetworkSettings s;
  // The stored key is "n_bands" although the setting is n_output_dims; make_config_params() writes
  // both keys so its output can be read back here.
  s.n_output_dims = int_or(cfg, "n_bands", 1);
  s.xy_hash_size = int_or(cfg, "xy_hash_size", 19);
  s.xy_base_resolution = int_or(cfg, "xy_base_resolution", 512);
  s.xy_n_levels = int_or(cfg, "xy_n_levels", 9);
  s.xy_per_level_scale = double_or(cfg, "xy_per_level_scale", 1.43);
  s.xy_features_per_level = int_or(cfg, "xy_features_per_level", 4);
  s.t_hash_size = int_or(cfg, "t_hash_size", 21);
  s.t_base_resolution = int_or(cfg, "t_base_resolution", 16);
  s.t_n_levels = int_or(cfg, "t_n_levels", 9);
  s.t_per_level_scale = double_or(cfg, "t_per_level_scale", 1.43);
  s.t_features_per_level = int_or(cfg, "t_features_per_level", 4);
  s.spatial_scale = double_or(cfg, "spatial_scale", 1.0);
  s.decoder_hidden = int_or(cfg, "decoder_hidden", 128);
  s.n_hidden_layers = int_or(cfg, "n_hidden_layers", 6);
  s.spatial_dims = int_or(cfg, "spatial_dims", 3);
  if (auto it = cfg.find("disable_temporal"); it != cfg.end())
    s.disable_temporal = json_to_bool(*it, "disable_temporal");
  if (auto it = cfg.find("block_size"); it != cfg.end()) {
    if (!it->is_array()) throw TypeError("model_config: 'block_size' must be a list, got " + it->dump());
    // The first item becomes the block height and the second its width; further items are ignored.
    // Without the key the default of NetworkSettings stays.
    if (it->size() < 2) {
      throw IndexError(fmt::format("model_config: 'block_size' needs two items, got {}", it->dump()));
    }
    s.block_size = {json_to_int((*it)[0], "block_size"), json_to_int((*it)[1], "block_size")};
  }
  if (auto it = cfg.find("temporal_mode"); it != cfg.end()) {
    if (it->is_string()) {
      s.temporal_mode = it->get<std::string>();
    } else if (it->is_null()) {
      // Null becomes the text "None". As that differs from "latent", the network uses the
      // phenology grid unless temporal input is disabled.
      s.temporal_mode = "None";
    } else {
      throw TypeError("model_config: 'temporal_mode' must be a text, got " + it->dump());
    }
  }
  // These ten have no fallback, as they matter in latent mode alone. There, from_settings()
  // reports the first unset one; in the other modes they may stay empty.
  read_optional_int(cfg, "code_hash_size", s.code_hash_size);
  read_optional_int(cfg, "code_base_resolution", s.code_base_resolution);
  read_optional_int(cfg, "code_n_levels", s.code_n_levels);
  read_optional_double(cfg, "code_per_level_scale", s.code_per_level_scale);
  read_optional_int(cfg, "code_features_per_level", s.code_features_per_level);
  read_optional_int(cfg, "t1d_hash_size", s.t1d_hash_size);
  read_optional_int(cfg, "t1d_base_resolution", s.t1d_base_resolution);
  read_optional_int(cfg, "t1d_n_levels", s.t1d_n_levels);
  read_optional_double(cfg, "t1d_per_level_scale", s.t1d_per_level_scale);
  read_optional_int(cfg, "t1d_features_per_level", s.t1d_features_per_level);
  return s;
}

// ---- grid and MLP layout -------------------------------------------------------

Json GridParams::encoding_config() const {
  // The input dimension is not part of this JSON; build() passes it to make_encoding() as a
  // separate argument.
  Json j = Json::object();
  j["otype"] = "HashGrid";
  j["n_levels"] = n_levels;
  j["n_features_per_level"] = n_features_per_level;
  j["log2_hashmap_size"] = log2_hashmap_size;
  j["base_resolution"] = base_resolution;
  j["per_level_scale"] = per_level_scale;
  return j;
}

// Computes, per level, the vertex count, coordinate scale, table size and start in the parameter
// array. With dim 2, log2 size 19, base 512 and scale 1.43, level 0 has 512 vertices per axis,
// 262144 in all, which fits the 524288-entry table and is stored densely. Level 1 has a raw scale
// near 732.2, so 733 vertices per axis; 733 * 733 = 537289 exceeds the table and the level is
// hashed.
HashGridGeometry HashGridGeometry::make(std::int64_t dim, std::int64_t n_levels, std::int64_t n_features_per_level,
                                        std::int64_t log2_hashmap_size, double base_resolution,
                                        double per_level_scale) {
  if (dim < 1 || n_levels < 0 || n_features_per_level < 1 || log2_hashmap_size < 0 || log2_hashmap_size > 62) {
    throw ValueError(
        fmt::format("hash grid: invalid dim {}, n_levels {}, n_features_per_level {} or "
                    "log2_hashmap_size {}",
                    dim, n_levels, n_features_per_level, log2_hashmap_size));
  }
  HashGridGeometry g;
  g.dim = dim;
  g.n_levels = n_levels;
  g.n_features_per_level = n_features_per_level;
  g.log2_hashmap_size = log2_hashmap_size;
  g.level_offsets_list.push_back(0);

  // The range check above must come first: a shift by more than 62 would leave the positive int64
  // range.
  const std::int64_t max_hash_size = std::int64_t{1} << log2_hashmap_size;
  // Every step is rounded to float32, in this order, as the CUDA library does:
  // a double computation can land on the other side of an integer at some
  // levels of a fractional per-level scale.
  const float log2_scale_f32 = std::log2(static_cast<float>(per_level_scale));
  const float base_f32 = static_cast<float>(base_resolution);
  for (std::int64_t i = 0; i < n_levels; ++i) {
    // Level 0 has exponent 0 and so power 1, which makes its raw scale the base resolution itself.
    const float exponent = static_cast<float>(i) * log2_scale_f32;
    const float power = std::exp2(exponent);
    const float raw_f32 = power * base_f32;
    const double raw_scale = raw_f32;
    // The negated test also catches NaN, which log2 yields for a negative per-level scale. The
    // upper bound keeps the rounded-up count within int64 for the cast below.
    if (!(raw_scale > 0.0) || raw_scale > 4.0e18) {
      throw ValueError(fmt::format("hash grid: level {} has an unusable scale {}", i, raw_scale));
    }
    const auto n_verts = static_cast<std::int64_t>(std::ceil(raw_scale));
    // One less than the raw scale, so that coordinate 1.0 lands on the last vertex: a raw scale of
    // 512 gives 512 vertices and a factor of 511.
    const double float_scale = raw_scale - 1.0;
    // The dense count is only ever compared with max_hash_size, so clamping it
    // just above that keeps 3-D fine levels from overflowing.
    const std::int64_t cap = max_hash_size + 1;
    std::int64_t grid_size = 1;
    for (std::int64_t d = 0; d < dim; ++d) {
      // Dividing the cap instead of multiplying first avoids the overflow the test is there to
      // prevent. For 733 vertices and cap 524289 the quotient is 715: the first axis gives 733,
      // the second finds 733 > 715 and settles on the cap.
      if (grid_size > cap / n_verts) {
        grid_size = cap;
        break;
      }
      grid_size *= n_verts;
    }
    const std::int64_t table_size = std::min(max_hash_size, align8(grid_size));
    g.resolutions.push_back(n_verts);
    g.level_scales.push_back(float_scale);
    g.level_sizes.push_back(table_size);
    // A clamped grid_size is max_hash_size + 1, above any possible table_size, so clamped levels
    // always count as hashed. A table made larger by align8() does not.
    g.level_is_hashed.push_back(table_size < grid_size);
    // Offsets count floats, not table entries. The list starts with 0 and gains one item per
    // level, so it has n_levels + 1 items and its last one is the grid's total.
    g.level_offsets_list.push_back(g.level_offsets_list.back() + table_size * n_features_per_level);
  }
  return g;
}

Json MlpShape::network_config() const {
  Json j = Json::object();
  j["otype"] = "FullyFusedMLP";
  j["activation"] = "ReLU";
  j["output_activation"] = "None";
  j["n_neurons"] = hidden_dim;
  j["n_hidden_layers"] = n_hidden;
  return j;
}

// Sums the weight blocks that flat_block_shape() describes; the layout has no bias terms. With 64
// inputs, 128 neurons, 6 hidden layers and 16 outputs this is 128 * 64 + 5 * 128 * 128 + 16 * 128
// = 92160. Changing either method means changing the other.
std::int64_t MlpShape::flat_size() const {
  if (n_hidden < 1) throw ValueError("a decoder without hidden layers has no flat weight layout");
  return hidden_dim * pad16(in_dim) + (n_hidden - 1) * hidden_dim * hidden_dim + pad16(out_dim) * hidden_dim;
}

// Shapes are (outputs, inputs). A decoder with n_hidden hidden layers has n_hidden + 1 blocks, so
// `layer` may equal n_hidden, which is the output block. Only the outer input and output widths
// are padded.
std::array<std::int64_t, 2> MlpShape::flat_block_shape(std::int64_t layer) const {
  if (n_hidden < 1) throw ValueError("a decoder without hidden layers has no flat weight layout");
  if (layer < 0 || layer > n_hidden) {
    throw IndexError(fmt::format("MLP layer {} out of range 0..{}", layer, n_hidden));
  }
  if (layer == 0) return {hidden_dim, pad16(in_dim)};
  if (layer == n_hidden) return {pad16(out_dim), hidden_dim};
  return {hidden_dim, hidden_dim};
}

// ---- NetworkStructure ------------------------------------------------------------

NetworkStructure NetworkStructure::from_settings(const NetworkSettings& s, std::string_view owner) {
  // Presence is checked for the common settings before any value is, so a missing setting is
  // reported ahead of a bad one.
  const auto n_output_dims = required(s.n_output_dims, owner, "n_output_dims");
  const GridParams spatial = required_grid(2, "xy", owner, s.xy_n_levels, s.xy_features_per_level, s.xy_hash_size,
                                           s.xy_base_resolution, s.xy_per_level_scale);
  // The t_ settings are required even when temporal input is disabled or latent, because
  // make_config_params() dereferences them in every mode. Their values are checked further down,
  // and only if the grid is used.
  const GridParams phenology = required_grid(3, "t", owner, s.t_n_levels, s.t_features_per_level, s.t_hash_size,
                                             s.t_base_resolution, s.t_per_level_scale);
  // The value is not needed for the structure; the call ensures that forward() and
  // make_config_params() can dereference it.
  required(s.spatial_scale, owner, "spatial_scale");
  const auto decoder_hidden = required(s.decoder_hidden, owner, "decoder_hidden");
  const auto n_hidden_layers = required(s.n_hidden_layers, owner, "n_hidden_layers");

  if (s.block_size.size() < 2) {
    throw IndexError(fmt::format("{}: block_size needs two items, got {}", owner, s.block_size.size()));
  }
  NetworkStructure st;
  st.bh = s.block_size[0];
  st.bw = s.block_size[1];
  if (st.bh < 1 || st.bw < 1) {
    throw ValueError(fmt::format("{}: block_size must be positive, got ({}, {})", owner, st.bh, st.bw));
  }
  if (n_output_dims < 1) throw ValueError(fmt::format("{}: n_output_dims must be >= 1, got {}", owner, n_output_dims));
  if (decoder_hidden < 1) {
    throw ValueError(fmt::format("{}: decoder_hidden must be >= 1, got {}", owner, decoder_hidden));
  }
  if (n_hidden_layers < 0) {
    throw ValueError(fmt::format("{}: n_hidden_layers must be >= 0, got {}", owner, n_hidden_layers));
  }
  st.block_pixels = st.bh * st.bw;
  st.n_bands = n_output_dims;
  // One coordinate decodes to a whole block: a 2 by 2 block with 3 bands needs 12 decoder outputs.
  st.decoder_output_dim = st.n_bands * st.block_pixels;

  if (s.enable_deformation) {
    // The deformation shape is fixed, not configurable: a 3-D grid of 4 levels with 2 features
    // each, feeding one hidden layer of 64 neurons whose two outputs are the x and y offsets.
    // Neither part is counted in flat_layout().
    st.enc_deform = GridParams{3, 4, 2, 14, 16.0, 1.5};
    st.net_deform = MlpShape{st.enc_deform->output_dim(), 64, 2, 1};
  }
  check_grid(spatial, owner, "xy");
  st.enc_spatial = spatial;
  std::int64_t temporal_width = 0;
  if (!s.disable_temporal) {
    if (s.temporal_mode == "latent") {
      st.latent = true;
      // The networks would otherwise fail deep inside the grid constructor
      // with nothing that names the missing value.
      const GridParams code = required_grid(2, "code", owner, s.code_n_levels, s.code_features_per_level,
                                            s.code_hash_size, s.code_base_resolution, s.code_per_level_scale);
      // The time grid has two input dimensions although time is one number; forward() writes time
      // to the first of the two columns.
      const GridParams time = required_grid(2, "t1d", owner, s.t1d_n_levels, s.t1d_features_per_level, s.t1d_hash_size,
                                            s.t1d_base_resolution, s.t1d_per_level_scale);
      check_grid(code, owner, "code");
      check_grid(time, owner, "t1d");
      st.enc_code = code;
      st.enc_time = time;
      // Only the code width counts, because forward() multiplies code and time features element by
      // element instead of placing them side by side. That the two widths agree is checked in
      // build().
      temporal_width = code.output_dim();
    } else {
      check_grid(phenology, owner, "t");
      st.enc_phenology = phenology;
      temporal_width = phenology.output_dim();
    }
  }
  st.decoder = MlpShape{spatial.output_dim() + temporal_width, decoder_hidden, st.decoder_output_dim, n_hidden_layers};
  return st;
}

// Lists the components in buffer order with offsets and sizes in floats. Code and time appear in
// latent mode, phenology in the other temporal mode, and neither when temporal input is disabled.
// Deformation modules are left out, as load_weights_from_flat_buffer() does not load them. A
// decoder without hidden layers throws here, although from_settings() accepts it.
std::vector<FlatComponent> NetworkStructure::flat_layout() const {
  std::vector<FlatComponent> out;
  std::int64_t offset = 0;
  auto add = [&](std::string name, std::int64_t size) {
    out.push_back({std::move(name), offset, size});
    offset += size;
  };
  add("spatial", HashGridGeometry::make(enc_spatial).n_params());
  if (enc_code) add("code", HashGridGeometry::make(*enc_code).n_params());
  if (enc_time) add("time", HashGridGeometry::make(*enc_time).n_params());
  if (enc_phenology) add("phenology", HashGridGeometry::make(*enc_phenology).n_params());
  add("decoder", decoder.flat_size());
  return out;
}

std::int64_t NetworkStructure::flat_size() const {
  const auto layout = flat_layout();
  // back() is valid because the spatial grid and the decoder are added in every mode; the end of
  // the last component is the total.
  return layout.back().offset + layout.back().size;
}

// Dereferences the optionals without checking, so the settings must have passed
// NetworkStructure::from_settings() first. Pass with_latent_grids as true only for a latent
// structure, since otherwise the code_ and t1d_ settings may be empty. The deformation settings
// are not written.
Json make_config_params(const NetworkSettings& s, const NetworkStructure& st, bool with_latent_grids) {
  Json j = Json::object();
  j["n_output_dims"] = *s.n_output_dims;
  j["n_bands"] = *s.n_output_dims;
  j["block_size"] = Json::array({st.bh, st.bw});
  j["block_pixels"] = st.block_pixels;
  j["decoder_output_dim"] = st.decoder_output_dim;
  j["xy_hash_size"] = *s.xy_hash_size;
  j["xy_base_resolution"] = *s.xy_base_resolution;
  j["xy_n_levels"] = *s.xy_n_levels;
  j["xy_per_level_scale"] = *s.xy_per_level_scale;
  j["xy_features_per_level"] = *s.xy_features_per_level;
  j["t_hash_size"] = *s.t_hash_size;
  j["t_base_resolution"] = *s.t_base_resolution;
  j["t_n_levels"] = *s.t_n_levels;
  j["t_per_level_scale"] = *s.t_per_level_scale;
  j["t_features_per_level"] = *s.t_features_per_level;
  j["spatial_scale"] = *s.spatial_scale;
  j["decoder_hidden"] = *s.decoder_hidden;
  j["n_hidden_layers"] = *s.n_hidden_layers;
  j["spatial_dims"] = s.spatial_dims;
  j["disable_temporal"] = s.disable_temporal;
  j["temporal_mode"] = s.temporal_mode;
  if (with_latent_grids) {
    j["code_hash_size"] = *s.code_hash_size;
    j["code_base_resolution"] = *s.code_base_resolution;
    j["code_n_levels"] = *s.code_n_levels;
    j["code_per_level_scale"] = *s.code_per_level_scale;
    j["code_features_per_level"] = *s.code_features_per_level;
    j["t1d_hash_size"] = *s.t1d_hash_size;
    j["t1d_base_resolution"] = *s.t1d_base_resolution;
    j["t1d_n_levels"] = *s.t1d_n_levels;
    j["t1d_per_level_scale"] = *s.t1d_per_level_scale;
    j["t1d_features_per_level"] = *s.t1d_features_per_level;
  }
  return j;
}

// ---- cross-check -------------------------------------------------------------------

namespace detail {

VerifyStats compare_outputs(const NDArray<float>& reference, const NDArray<float>& output) {
  if (reference.shape() != output.shape()) {
    throw ValueError("verify_against_tcnn: output shapes differ: " + shape_str(reference.shape()) + " vs " +
                     shape_str(output.shape()));
  }
  VerifyStats st;
  const std::size_t n = reference.size();
  // Without elements there is no mean; NaN for both figures makes the comparison with the
  // tolerance fail.
  if (n == 0) {
    st.mae = std::numeric_limits<double>::quiet_NaN();
    st.max_err = std::numeric_limits<double>::quiet_NaN();
    return st;
  }
  double sum = 0.0;
  float max_err = 0.0f;
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = std::fabs(reference[i] - output[i]);
    // A NaN never satisfies d > max_err and would vanish from the maximum, hence the flag. The sum
    // needs none, since NaN carries through it.
    if (std::isnan(d)) nan = true;
    sum += d;
    if (d > max_err) max_err = d;
  }
  // Both figures are single-precision values, as the networks' outputs are.
  st.mae = static_cast<float>(sum / static_cast<double>(n));
  st.max_err = nan ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(max_err);
  return st;
}

std::string verify_line(const VerifyStats& stats, bool pass) {
  return fmt::format("[Verify] MAE={:.6f}  MaxErr={:.6f}  ({})", stats.mae, stats.max_err, pass ? "PASS" : "FAIL");
}

bool verify_on_inputs(const NDArray<float>& x, const FlatWeightNetwork& network, const FlatWeightNetwork& tcnn_model,
                      double tol) {
  const NDArray<float> reference = tcnn_model.forward(x).output;
  const NDArray<float> output = network.forward(x).output;
  const auto stats = compare_outputs(reference, output);
  // The mean error alone decides; the largest error is just printed. The comparison is strict and
  // false for NaN, so a NaN in either output fails the check.
  const bool pass = stats.mae < tol;
  vesk::library_write((verify_line(stats, pass) + "\n").c_str());
  std::fflush(stdout);
  return pass;
}

}  // namespace detail

bool verify_against_tcnn(const FlatWeightNetwork& network, const FlatWeightNetwork& tcnn_model, std::int64_t n_samples,
                         double tol) {
  if (tcnn_model.n_params() <= 0) throw ValueError("verify_against_tcnn: the reference network has no parameters");
  if (n_samples < 1) throw ValueError(fmt::format("verify_against_tcnn: n_samples must be >= 1, got {}", n_samples));
  // No fixed seed: every check draws fresh points.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  // Three columns are x, y and time, the narrower of the two layouts forward() accepts. The
  // generator is thread-local, so concurrent checks do not share its state.
  NDArray<float> x({static_cast<std::size_t>(n_samples), 3});
  for (float& v : x) {
    do {
      v = uniform(gen);
    } while (v >= 1.0f);  // some standard libraries can return the upper bound for float
  }
  return detail::verify_on_inputs(x, network, tcnn_model, tol);
}

// ---- VESKNetwork -------------------------------------------------------------------

const TcnnBindings* tcnn_bindings() { return kRecordedTcnnBindings; }

VESKNetwork::VESKNetwork(const NetworkSettings& settings) {
  // The library check comes before anything is read, so a build without CUDA
  // always answers with the same message.
  const TcnnBindings* bindings = tcnn_bindings();
  if (bindings == nullptr) throw ImportError(TCNN_IMPORT_ERROR_MESSAGE);
  settings_ = settings;
  build(*bindings);
}

// Takes the bindings from the caller and skips the lookup, so it also works where no bindings are
// recorded.
VESKNetwork::VESKNetwork(const NetworkSettings& settings, const TcnnBindings& bindings) : settings_(settings) {
  build(bindings);
}

VESKNetwork::~VESKNetwork() = default;
VESKNetwork::VESKNetwork(VESKNetwork&&) noexcept = default;
VESKNetwork& VESKNetwork::operator=(VESKNetwork&&) noexcept = default;

void VESKNetwork::build(const TcnnBindings& bindings) {
  // Must come first: it throws on missing or invalid settings before any module is made, and the
  // lines below rely on the settings it has checked.
  structure_ = NetworkStructure::from_settings(settings_, "VESKNetwork");
  config_params_ = make_config_params(settings_, structure_, structure_.latent);
  if (settings_.enable_deformation) {
    deformation_spatial_scale_ = 0.1;
    enc_deform_ = bindings.make_encoding(3, structure_.enc_deform->encoding_config());
    // The input width is the one the encoding reports, so the deformation grid has to be made
    // before its network.
    net_deform_ = bindings.make_network(enc_deform_->n_output_dims(), 2, structure_.net_deform->network_config());
  }
  enc_spatial_ = bindings.make_encoding(2, structure_.enc_spatial.encoding_config());
  // The library reports the widths; the decoder is sized from its reports.
  std::int64_t decoder_in = enc_spatial_->n_output_dims();
  if (structure_.latent) {
    enc_code_ = bindings.make_encoding(2, structure_.enc_code->encoding_config());
    enc_time_ = bindings.make_encoding(2, structure_.enc_time->encoding_config());
    const auto code_w = enc_code_->n_output_dims(), time_w = enc_time_->n_output_dims();
    // forward() multiplies these two feature arrays by a shared flat index, so unequal widths
    // would pair the wrong elements.
    if (code_w != time_w) {
      throw AssertionError(
          fmt::format("latent mode: enc_code and enc_time must have equal output dims ({} vs {})", code_w, time_w));
    }
    decoder_in += code_w;
  } else if (structure_.enc_phenology) {
    enc_phenology_ = bindings.make_encoding(3, structure_.enc_phenology->encoding_config());
    decoder_in += enc_phenology_->n_output_dims();
  }
  // Replaces the width computed in from_settings() with the reported one, so structure_ describes
  // the decoder that is really made.
  structure_.decoder.in_dim = decoder_in;
  decoder_ = bindings.make_network(decoder_in, structure_.decoder_output_dim, structure_.decoder.network_config());
}

// Lists the modules that exist, deformation first. This is not the order of params(), so names
// cannot be matched to weights by position.
std::vector<std::string> VESKNetwork::module_names() const {
  std::vector<std::string> names;
  if (enc_deform_) names.push_back("enc_deform");
  if (net_deform_) names.push_back("net_deform");
  if (enc_spatial_) names.push_back("enc_spatial");
  if (enc_code_) names.push_back("enc_code");
  if (enc_time_) names.push_back("enc_time");
  if (enc_phenology_) names.push_back("enc_phenology");
  if (decoder_) names.push_back("decoder");
  return names;
}

// The modules of the flat buffer come first, in its order, and the deformation modules follow. The
// result can therefore be passed to load_weights_from_flat_buffer(), which stops before the
// deformation part.
std::vector<float> VESKNetwork::params() const {
  std::vector<float> out;
  for (const TcnnModule* m : {enc_spatial_.get(), enc_code_.get(), enc_time_.get(), enc_phenology_.get(),
                              decoder_.get(), enc_deform_.get(), net_deform_.get()}) {
    if (m == nullptr) continue;
    const auto p = m->params();
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Counts the deformation modules too, so with deformation enabled the total is larger than what
// load_weights_from_flat_buffer() consumes.
std::int64_t VESKNetwork::n_params() const {
  std::int64_t n = 0;
  for (const TcnnModule* m : {enc_spatial_.get(), enc_code_.get(), enc_time_.get(), enc_phenology_.get(),
                              decoder_.get(), enc_deform_.get(), net_deform_.get()}) {
    if (m != nullptr) n += m->n_params();
  }
  return n;
}

// Hands each existing module the next n_params() floats. Extra floats at the end are ignored. The
// size is checked module by module, so when a short buffer throws, earlier modules already hold
// the new weights, and the "need" figure covers the modules up to the failing one.
void VESKNetwork::load_weights_from_flat_buffer(std::span<const float> buffer) {
  std::size_t offset = 0;
  for (TcnnModule* m : {enc_spatial_.get(), enc_code_.get(), enc_time_.get(), enc_phenology_.get(), decoder_.get()}) {
    if (m == nullptr) continue;
    const auto n = static_cast<std::size_t>(m->n_params());
    if (offset + n > buffer.size()) {
      throw RuntimeError(fmt::format("Buffer too small: need {}, got {}", offset + n, buffer.size()));
    }
    m->load_params(buffer.subspan(offset, n));
    offset += n;
  }
  vesk::library_write(fmt::format("Weights loaded successfully. Total params: {}\n", offset).c_str());
  std::fflush(stdout);
}

NetworkOutput VESKNetwork::forward(const NDArray<float>& x) const {
  if (x.ndim() != 2 || (x.dim(1) != 3 && x.dim(1) != 4)) {
    throw IndexError("VESKNetwork.forward: expected (N, 3) or (N, 4) coordinates, got " + shape_str(x.shape()));
  }
  const std::size_t n = x.dim(0), cols = x.dim(1);
  NDArray<float> coords_xy = select_columns(x, {0, 1});
  // Time is the last column in both layouts. With four columns, column 2 is dropped, so the result
  // is (x, y, time) either way.
  const NDArray<float> coords_3d_raw = cols == 3 ? x : select_columns(x, {0, 1, 3});

  NetworkOutput result;
  if (settings_.enable_deformation) {
    NDArray<float> deform_input = coords_3d_raw;
    // Shrinks x and y by the 0.1 set in build() while time keeps its scale.
    scale_xy_columns(deform_input, static_cast<float>(*deformation_spatial_scale_));
    const NDArray<float> feat_def = enc_deform_->forward(deform_input);
    NDArray<float> offsets = net_deform_->forward(feat_def);
    // Keeps the shifts small: a network output of 2 moves a coordinate by 0.002.
    for (float& v : offsets) v *= 0.001f;
    // A negative reference time switches this off. Otherwise rows within 1e-6 of that time get
    // zero offsets, so the reference frame stays undeformed.
    if (settings_.ref_t_for_deformation >= 0.0) {
      const float ref = static_cast<float>(settings_.ref_t_for_deformation);
      for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(x.data()[i * cols + cols - 1] - ref) < 1e-6f) {
          offsets.data()[2 * i] *= 0.0f;
          offsets.data()[2 * i + 1] *= 0.0f;
        }
      }
    }
    // Both arrays are (N, 2) in row order, so one flat index walks them together. The shift
    // reaches the spatial and code grids, not the time or phenology input.
    for (std::size_t i = 0; i < 2 * n; ++i) coords_xy.data()[i] += offsets.data()[i];
    result.offsets = std::move(offsets);
  }

  NDArray<float> features;
  // The tests must keep the order used in from_settings(): disable_temporal wins over "latent",
  // and in that case build() has made no temporal grid to call.
  if (settings_.disable_temporal) {
    features = enc_spatial_->forward(coords_xy);
  } else if (settings_.temporal_mode == "latent") {
    NDArray<float> coords_t2({n, 2});
    for (std::size_t i = 0; i < n; ++i) coords_t2.data()[2 * i] = coords_3d_raw.data()[3 * i + 2];
    const NDArray<float> feat_static = enc_spatial_->forward(coords_xy);
    NDArray<float> feat_dynamic = enc_code_->forward(coords_xy);
    const NDArray<float> feat_time = enc_time_->forward(coords_t2);
    // The time features act as a gain on the code features, which is why the result keeps the code
    // width.
    for (std::size_t i = 0; i < feat_dynamic.size(); ++i) feat_dynamic.data()[i] *= feat_time.data()[i];
    // The decoder's weights are tied to column positions, so spatial features come first and
    // temporal ones second, here and in the phenology path.
    features = concat_columns(feat_static, feat_dynamic);
  } else {
    // Starts from the coordinates without offsets. spatial_scale applies to x and y for the
    // phenology grid alone, and time is not scaled.
    NDArray<float> coords_coarse_3d = coords_3d_raw;
    scale_xy_columns(coords_coarse_3d, static_cast<float>(*settings_.spatial_scale));
    features = concat_columns(enc_spatial_->forward(coords_xy), enc_phenology_->forward(coords_coarse_3d));
  }
  result.output = decoder_->forward(features);
  return result;
}

}  // namespace vesk
