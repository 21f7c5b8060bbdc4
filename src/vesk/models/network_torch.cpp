// The portable network on LibTorch. All LibTorch code of the library lives in
// this one translation unit: each file that includes <torch/torch.h> costs
// about 30 s and 1.3 GB to compile.

#include <torch/torch.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

#include "vesk/core/errors.hpp"
#include "vesk/models/network_torch.hpp"

namespace vesk {

namespace {

std::vector<std::int64_t> torch_shape(const Shape& shape) {
  return std::vector<std::int64_t>(shape.begin(), shape.end());
}

// The element type behind `type` must have the same size and format as T, because the bytes are
// copied as they are. The callers pair float with kFloat32 and int64 with kLong. The tensor owns
// its memory, so it may outlive the array.
template <typename T>
torch::Tensor to_tensor(const NDArray<T>& a, torch::ScalarType type) {
  auto out = torch::empty(torch_shape(a.shape()), torch::TensorOptions().dtype(type));
  if (a.size() > 0) std::memcpy(out.data_ptr(), a.data(), a.nbytes());
  return out;
}

// The inverse of to_tensor, with the same rule that `type` must match T. The tensor is first
// brought to the CPU, converted and made contiguous, because a slice or a transposed view has gaps
// that one memcpy would read wrongly.
template <typename T>
NDArray<T> from_tensor(const torch::Tensor& t, torch::ScalarType type) {
  const auto host = t.detach().to(torch::kCPU, type).contiguous();
  Shape shape(host.sizes().begin(), host.sizes().end());
  NDArray<T> out(shape);
  if (out.size() > 0) std::memcpy(out.data(), host.data_ptr(), out.nbytes());
  return out;
}

// Flattens in row-major order, so a weight matrix comes out row by row. The result is a copy and
// does not follow later changes to the parameter.
std::vector<float> to_vector(const torch::Tensor& t) {
  const auto host = t.detach().to(torch::kCPU, torch::kFloat32).contiguous().view({-1});
  const float* p = host.data_ptr<float>();
  return std::vector<float>(p, p + host.numel());
}

torch::Tensor int64_tensor(const std::vector<std::int64_t>& v) {
  return torch::tensor(torch::ArrayRef<std::int64_t>(v), torch::kLong).view({static_cast<std::int64_t>(v.size())});
}

// The hashed index over the last axis: XOR of the low 32 bits of vertex x prime.
torch::Tensor hash_last_axis(const torch::Tensor& c) {
  const auto k = c.size(-1);
  // Without this check the loop below would read past the end of the prime table.
  if (k > static_cast<std::int64_t>(detail::HashGridTorch::PRIMES.size())) {
    throw IndexError(fmt::format("hash grid: {} axes, but the hash has primes for at most {}", k,
                                 detail::HashGridTorch::PRIMES.size()));
  }
  auto h = torch::zeros(c.select(-1, 0).sizes(), c.options().dtype(torch::kLong));
  // Masking the 64-bit product imitates unsigned 32-bit wrap-around, also for negative vertices:
  // -1 times a prime p below 2^32 gives 2^32 - p. Each term, and so the XOR of them, lies in 0 ..
  // 2^32 - 1.
  for (std::int64_t a = 0; a < k; ++a) {
    const auto term =
        (c.select(-1, a).to(torch::kLong) * detail::HashGridTorch::PRIMES[a]).bitwise_and(std::int64_t{0xFFFFFFFF});
    h = h.bitwise_xor(term);
  }
  return h;
}

// The dense index over the last `k` axes of c with stride base n_verts (a
// number or a tensor broadcasting against c without its last axis).
template <typename Stride>
torch::Tensor ravel_last_axis(const torch::Tensor& c, std::int64_t k, const Stride& n_verts) {
  // The first axis varies fastest. With n_verts = 10 the vertex (2, 3, 1) becomes 2 + 3 * 10 + 1 *
  // 100 = 132. The stride starts as a one-element tensor so that it can broaden to a value per
  // level when n_verts is a tensor.
  auto idx = c.select(-1, 0).to(torch::kLong);
  torch::Tensor stride = torch::ones({1}, idx.options());
  for (std::int64_t a = 1; a < k; ++a) {
    stride = stride * n_verts;
    idx = idx + c.select(-1, a).to(torch::kLong) * stride;
  }
  return idx;
}

// ---- _HashGridTorch ------------------------------------------------------------

struct HashGridModule : torch::nn::Module {
  // Takes the finished geometry, derives the lookup tables that the batched interpolation
  // broadcasts over, and allocates one flat table that holds the levels one after another.
  explicit HashGridModule(HashGridGeometry g) : geo(std::move(g)) {
    const auto L = geo.n_levels, d = geo.dim, F = geo.n_features_per_level;
    // Index tables are buffers so that they follow the module to its device.
    // They are never saved: the constructor rebuilds them from the settings.
    level_offsets = register_buffer("level_offsets", int64_tensor(geo.level_offsets_list));
    // level_offsets has n_levels + 1 entries, the last being the total size. Dropping it leaves
    // one start per level, which can be viewed as {1, L, 1, 1}.
    level_base_offsets = register_buffer("level_base_offsets", level_offsets.slice(0, 0, L).clone());
    // The scales are rounded to single precision once, here. interp applies the same rounding to
    // its own scale, so both paths multiply by the same number.
    level_scales_tensor = register_buffer(
        "level_scales_tensor",
        torch::tensor(torch::ArrayRef<double>(geo.level_scales), torch::kDouble).view({L}).to(torch::kFloat32));
    resolutions_tensor = register_buffer("resolutions_tensor", int64_tensor(geo.resolutions));
    level_sizes_tensor = register_buffer("level_sizes_tensor", int64_tensor(geo.level_sizes));
    // std::vector<bool> packs its bits and offers no plain array to build a tensor from, so the
    // flags go through int64 and then become booleans.
    std::vector<std::int64_t> hashed(geo.level_is_hashed.begin(), geo.level_is_hashed.end());
    level_is_hashed_tensor = register_buffer("level_is_hashed_tensor", int64_tensor(hashed).to(torch::kBool));
    // A cell has 2^d corners. Bit a of the corner number says whether the corner takes the upper
    // vertex on axis a: with d = 3, corner 5 (binary 101) is the offset (1, 0, 1).
    const std::int64_t C = std::int64_t{1} << d;
    auto corners = torch::empty({C, d}, torch::kLong);
    auto acc = corners.accessor<std::int64_t, 2>();
    for (std::int64_t c = 0; c < C; ++c) {
      for (std::int64_t a = 0; a < d; ++a) acc[c][a] = (c >> a) & 1;
    }
    corner_offsets = register_buffer("corner_offsets", corners);
    corner_mask = register_buffer("corner_mask", corners.to(torch::kBool));
    feature_offsets = register_buffer("feature_offsets", torch::arange(F, torch::kLong));
    // The small random start draws from LibTorch's generator, so the order in which grids are
    // built affects the initial values under a fixed seed.
    hash_table = register_parameter("hash_table", torch::zeros({geo.n_params()}).uniform_(-1e-4, 1e-4));
  }

  torch::Tensor forward(const torch::Tensor& coords) { return interp_all_levels(coords); }

  // Looks up all levels at once by broadcasting over [N, L, C, d]. Each point is scaled per level,
  // split into a cell and a fraction, and the features at the cell's corners are blended linearly
  // along each axis. A scale of 15 turns the coordinate 0.25 into 3.75 + 0.5 = 4.25, which blends
  // vertex 4 with weight 0.75 and vertex 5 with weight 0.25.
  torch::Tensor interp_all_levels(const torch::Tensor& coords) {
    const auto N = coords.size(0), L = geo.n_levels, d = geo.dim, F = geo.n_features_per_level;
    const std::int64_t C = std::int64_t{1} << d;
    // Two roundings, as the CUDA library does: product, then + 0.5.
    auto scaled = coords.unsqueeze(1) * level_scales_tensor.view({1, L, 1});
    scaled = scaled + 0.5;
    const auto floored = scaled.floor();
    const auto frac = (scaled - floored).unsqueeze(2);                                                   // [N, L, 1, d]
    const auto corners = floored.to(torch::kLong).unsqueeze(2) + corner_offsets.view({1, 1, C, d});      // [N, L, C, d]
    // An upper corner takes the fraction and a lower one takes one minus it, multiplied over the
    // axes. With fractions (0.25, 0.5), corner (1, 0) weighs 0.25 * 0.5 = 0.125. The kept last
    // axis lets the weight broadcast over the features.
    const auto weights = torch::where(corner_mask.view({1, 1, C, d}), frac, 1.0 - frac).prod(-1, true);  // [N, L, C, 1]

    const auto sizes = level_sizes_tensor.view({1, L, 1});
    // Both indices are computed for every level and the right one is picked per level afterwards,
    // which avoids a loop over levels. torch::remainder takes the sign of the divisor, so a
    // negative vertex from a coordinate below zero still lands in 0 .. size - 1.
    const auto dense = torch::remainder(ravel_last_axis(corners, d, resolutions_tensor.view({1, L, 1})), sizes);
    const auto hashed = torch::remainder(hash_last_axis(corners), sizes);
    const auto idx = torch::where(level_is_hashed_tensor.view({1, L, 1}), hashed, dense);  // [N, L, C]

    // Table indices count entries while level offsets count scalar values, hence the factor F on
    // the index alone. With F = 2, entry 3 of a level that starts at 100 occupies elements 106 and
    // 107.
    const auto elem =
        idx.unsqueeze(-1) * F + level_base_offsets.view({1, L, 1, 1}) + feature_offsets.view({1, 1, 1, F});
    const auto values = hash_table.index_select(0, elem.reshape({-1})).view({N, L, C, F});
    // Summing over the corners leaves [N, L, F]. The reshape puts the F features of level 0 first,
    // then those of level 1, and so on.
    return (values * weights).sum(2).reshape({N, L * F});
  }

  // The same interpolation for a single level, giving [N, F]. It corresponds to columns level * F
  // up to (level + 1) * F of interp_all_levels, so a change to the arithmetic there has to be
  // repeated here.
  torch::Tensor interp(const torch::Tensor& coords, std::int64_t level) {
    if (level < 0 || level >= geo.n_levels) {
      throw IndexError(fmt::format("hash grid: level {} out of range 0..{}", level, geo.n_levels - 1));
    }
    const auto N = coords.size(0), d = geo.dim, F = geo.n_features_per_level;
    const std::int64_t C = std::int64_t{1} << d;
    const auto l = static_cast<std::size_t>(level);
    // The cast through float reproduces the rounded value stored in level_scales_tensor; the raw
    // double could shift a point across a cell border.
    auto scaled = coords * static_cast<double>(static_cast<float>(geo.level_scales[l]));
    scaled = scaled + 0.5;
    const auto floored = scaled.floor();
    const auto frac = (scaled - floored).unsqueeze(1);                                                // [N, 1, d]
    const auto corners = floored.to(torch::kLong).unsqueeze(1) + corner_offsets.view({1, C, d});      // [N, C, d]
    const auto weights = torch::where(corner_mask.view({1, C, d}), frac, 1.0 - frac).prod(-1, true);  // [N, C, 1]
    const auto T = geo.level_sizes[l];
    // With one level the choice between hash and dense index is a plain branch, so only the index
    // that is needed gets computed.
    const auto idx = geo.level_is_hashed[l] ? torch::remainder(hash_last_axis(corners), T)
                                            : torch::remainder(ravel_last_axis(corners, d, geo.resolutions[l]), T);
    const auto elem = idx.unsqueeze(-1) * F + geo.level_offsets_list[l] + feature_offsets.view({1, 1, F});
    const auto values = hash_table.index_select(0, elem.reshape({-1})).view({N, C, F});
    return (values * weights).sum(1);
  }

  // Reads this grid's values starting at `offset` and returns how many it took, so the caller can
  // advance to the next component. The length is checked before the copy, so a short buffer leaves
  // the table unchanged.
  std::int64_t load_from_flat(const torch::Tensor& flat, std::int64_t offset) {
    const auto n = hash_table.numel();
    if (offset + n > flat.numel()) {
      throw RuntimeError(fmt::format("Buffer too small: need {}, got {}", offset + n, flat.numel()));
    }
    // The table is a leaf that requires gradients, and autograd refuses an in-place write to such
    // a tensor while recording. Copying in place keeps the same parameter object, so handles taken
    // earlier see the new values.
    torch::NoGradGuard no_grad;
    hash_table.copy_(flat.slice(0, offset, offset + n));
    return n;
  }

  HashGridGeometry geo;
  // Ordered by level, then by table entry, then by feature. This is also the order of the grid's
  // piece in the flat vector.
  torch::Tensor hash_table;
  torch::Tensor level_offsets, level_base_offsets, level_scales_tensor, resolutions_tensor, level_sizes_tensor,
      level_is_hashed_tensor, corner_offsets, corner_mask, feature_offsets;
};

std::shared_ptr<HashGridModule> make_grid(const GridParams& p) {
  return std::make_shared<HashGridModule>(HashGridGeometry::make(p));
}

// ---- decoder MLPs -------------------------------------------------------------

torch::nn::Sequential build_mlp(std::int64_t in_dim, std::int64_t hidden_dim, std::int64_t out_dim,
                                std::int64_t n_hidden) {
  torch::nn::Sequential seq;
  // The first layer is built for the padded width, e.g. 32 for in_dim = 20, so callers must widen
  // their features with append_ones first. With n_hidden = 0 the loop is skipped and one linear
  // map leads from the padded input to the output.
  std::int64_t width = pad16(in_dim);
  for (std::int64_t i = 0; i < n_hidden; ++i) {
    seq->push_back(torch::nn::Linear(torch::nn::LinearOptions(width, hidden_dim).bias(false)));
    seq->push_back(torch::nn::ReLU());
    width = hidden_dim;
  }
  // The last map has no ReLU after it, so outputs can be negative.
  seq->push_back(torch::nn::Linear(torch::nn::LinearOptions(width, out_dim).bias(false)));
  return seq;
}

// Returns the weights in layer order and skips the ReLU children, for which the cast gives null.
// The tensors share storage with the layers; load_mlp_from_flat relies on this to write into the
// network.
std::vector<torch::Tensor> linear_weights(const torch::nn::Sequential& seq) {
  std::vector<torch::Tensor> out;
  for (const auto& child : seq->children()) {
    if (auto* linear = child->as<torch::nn::LinearImpl>()) out.push_back(linear->weight);
  }
  return out;
}

// The network component of an MLP: one zero-padded block per linear map, in
// the CUDA library's layout (first block W x P(in), output block P(out) x W).
torch::Tensor flatten_mlp_to_tcnn(const torch::nn::Sequential& seq, const MlpShape& p) {
  torch::NoGradGuard no_grad;
  std::vector<torch::Tensor> blocks;
  const auto weights = linear_weights(seq);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const auto& w = weights[i];
    const auto shape = p.flat_block_shape(static_cast<std::int64_t>(i));
    // The block may be larger than the weight, so it starts at zero and the weight fills its top
    // left part. With 3 outputs and a hidden width of 64 the output block is 16 x 64, and rows 3
    // to 15 stay zero.
    auto block = torch::zeros({shape[0], shape[1]}, w.options());
    block.slice(0, 0, w.size(0)).slice(1, 0, w.size(1)).copy_(w);
    blocks.push_back(block.view({-1}));
  }
  return torch::cat(blocks);
}

// The inverse of flatten_mlp_to_tcnn; returns the number of values consumed, padding included.
// Each block is checked just before it is copied, so when the buffer ends too early the layers
// before that block have already been overwritten.
std::int64_t load_mlp_from_flat(torch::nn::Sequential& seq, const torch::Tensor& flat, std::int64_t offset,
                                const MlpShape& p) {
  torch::NoGradGuard no_grad;
  const std::int64_t start = offset;
  const auto weights = linear_weights(seq);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    auto w = weights[i];
    const auto shape = p.flat_block_shape(static_cast<std::int64_t>(i));
    const auto n = shape[0] * shape[1];
    if (offset + n > flat.numel()) {
      throw RuntimeError(fmt::format("Buffer too small: need {}, got {}", offset + n, flat.numel()));
    }
    const auto block = flat.slice(0, offset, offset + n).view({shape[0], shape[1]});
    // Only the part that the layer really has is read. Values in the padding rows or columns of
    // the buffer are dropped and come back as zeros on the next export.
    w.copy_(block.slice(0, 0, w.size(0)).slice(1, 0, w.size(1)));
    offset += n;
  }
  return offset - start;
}

// Widens the features to the padded width with columns of 1. As the layers have no bias, the
// weights on these columns act as one: 20 features padded to 32 get 12 constant inputs. A width
// that is already a multiple of 16 gets none.
torch::Tensor append_ones(const torch::Tensor& features, std::int64_t padded) {
  const auto width = features.size(1);
  if (padded <= width) return features;
  return torch::cat({features, torch::ones({features.size(0), padded - width}, features.options())}, 1);
}

// ---- VESKNetworkTorch ------------------------------------------------------------

struct NetworkModule : torch::nn::Module {
  // Expects a structure made by NetworkStructure::from_settings from the same settings. That call
  // rejects unset required values, and the optional values dereferenced here depend on it.
  NetworkModule(const NetworkSettings& s, const NetworkStructure& st)
      : spatial_scale(*s.spatial_scale),
        temporal_mode(s.temporal_mode),
        enable_deformation(s.enable_deformation),
        ref_t_for_deformation(s.ref_t_for_deformation),
        disable_temporal(s.disable_temporal),
        decoder_shape(st.decoder) {
    // Registration order is creation order, which is also the order in which
    // a seeded generator is consumed.
    if (s.enable_deformation) {
      deformation_spatial_scale = 0.1;
      enc_deform = register_module("enc_deform", make_grid(*st.enc_deform));
      // The deformation head has a fixed shape whatever the decoder settings are: one hidden layer
      // of 64 and two outputs, the shift in x and in y.
      net_deform = register_module("net_deform", build_mlp(enc_deform->geo.output_dim(), 64, 2, 1));
      deform_in_dim = enc_deform->geo.output_dim();
    }
    enc_spatial = register_module("enc_spatial", make_grid(st.enc_spatial));
    std::int64_t temporal_width = 0;
    if (st.latent) {
      enc_code = register_module("enc_code", make_grid(*st.enc_code));
      enc_time = register_module("enc_time", make_grid(*st.enc_time));
      // forward multiplies the two feature sets element by element. Unequal widths would fail
      // there, or broadcast unnoticed if one of them were 1.
      if (enc_code->geo.output_dim() != enc_time->geo.output_dim()) {
        throw AssertionError("latent mode: enc_code and enc_time must have equal output dims");
      }
      temporal_width = enc_code->geo.output_dim();
    } else if (st.enc_phenology) {
      enc_phenology = register_module("enc_phenology", make_grid(*st.enc_phenology));
      temporal_width = enc_phenology->geo.output_dim();
    }
    // With the temporal branch off temporal_width is still 0 and the decoder sees the spatial
    // features alone.
    decoder_in_dim = enc_spatial->geo.output_dim() + temporal_width;
    // Export and load size the first flat block from decoder_shape, so it has to carry the same
    // input width as the layers built next.
    decoder_shape.in_dim = decoder_in_dim;
    decoder = register_module(
        "decoder", build_mlp(decoder_in_dim, decoder_shape.hidden_dim, decoder_shape.out_dim, decoder_shape.n_hidden));
  }

  // Returns the decoder output and the position offsets; the second tensor stays undefined without
  // deformation. The path is: optional shift of x and y, grid lookups, concatenation, padding,
  // decoder.
  std::pair<torch::Tensor, torch::Tensor> forward(const torch::Tensor& input) {
    if (input.dim() != 2 || input.size(1) < 3 || input.size(1) > 4) {
      throw IndexError(fmt::format("VESKNetworkTorch.forward: expected (N, 3) or (N, 4) coordinates, got {}",
                                   fmt::join(input.sizes(), " x ")));
    }
    const auto x = input.to(torch::kFloat32);
    const auto cols = x.size(1);
    auto coords_xy = x.slice(1, 0, 2).contiguous();
    // Reduces both input forms to (x, y, t). For four columns z is dropped by picking columns 0, 1
    // and 3.
    const auto coords_3d_raw =
        cols == 3
            ? x.contiguous()
            : x.index_select(1, torch::tensor({0, 1, 3}, torch::TensorOptions().dtype(torch::kLong).device(x.device())))
                  .contiguous();

    torch::Tensor offsets;
    if (enable_deformation) {
      // Scaled copies only: the caller's coordinates are never written.
      const auto deform_input =
          torch::cat({coords_3d_raw.slice(1, 0, 2) * *deformation_spatial_scale, coords_3d_raw.slice(1, 2, 3)}, 1);
      const auto feat_def = enc_deform->forward(deform_input);
      // The factor 0.001 keeps the shifts small: a head output of 5 moves the point by 0.005 in
      // normalised units.
      offsets =
          net_deform->forward(append_ones(feat_def, pad16(enc_deform->geo.output_dim()))).to(torch::kFloat32) * 0.001;
      // A negative reference time, such as the default -1, switches the anchoring off and every
      // row keeps its offset.
      if (ref_t_for_deformation >= 0.0) {
        // Frames at the reference time keep their positions exactly.
        const auto is_ref = (x.select(1, cols - 1) - ref_t_for_deformation).abs() < 1e-6;
        const auto anchor_mask = is_ref.logical_not().to(torch::kFloat32).unsqueeze(1);
        offsets = offsets * anchor_mask;
      }
      // The sum is a new tensor, so the input stays as it was. The shifted position reaches
      // enc_spatial and, in latent mode, enc_code; enc_phenology is queried with the unshifted
      // coordinates.
      coords_xy = coords_xy + offsets;
    }

    torch::Tensor features;
    // The branches must select the same grids as the constructor created, since a grid that was
    // not built is a null pointer. disable_temporal is tested first and overrides temporal_mode.
    if (disable_temporal) {
      features = enc_spatial->forward(coords_xy);
    } else if (temporal_mode == "latent") {
      const auto coords_t = coords_3d_raw.slice(1, 2, 3);
      // The time grid is queried at (t, 0). On the constant axis 0 scales to 0 + 0.5, so vertices
      // 0 and 1 are averaged equally and the result varies with t alone.
      const auto coords_t2 = torch::cat({coords_t, torch::zeros_like(coords_t)}, 1).contiguous();
      const auto feat_static = enc_spatial->forward(coords_xy);
      // The time features act as a gain on the code features at each position: where a time
      // feature is 0, its code feature has no effect at that moment.
      const auto feat_dynamic = enc_code->forward(coords_xy) * enc_time->forward(coords_t2);
      features = torch::cat({feat_static, feat_dynamic}, 1);
    } else {
      // Only x and y are multiplied by spatial_scale; time keeps its full range. With a scale of
      // 0.25, x = 0.8 is looked up at 0.2, so neighbouring pixels share more of the grid.
      const auto coords_coarse_3d =
          torch::cat({coords_3d_raw.slice(1, 0, 1) * spatial_scale, coords_3d_raw.slice(1, 1, 2) * spatial_scale,
                      coords_3d_raw.slice(1, 2, 3)},
                     1);
      // Spatial features come first in both temporal modes. Trained decoder weights depend on this
      // column order.
      features = torch::cat({enc_spatial->forward(coords_xy), enc_phenology->forward(coords_coarse_3d)}, 1);
    }
    auto output = decoder->forward(append_ones(features, pad16(decoder_in_dim)));
    return {output, offsets};
  }

  double spatial_scale;
  std::string temporal_mode;
  bool enable_deformation;
  double ref_t_for_deformation;
  bool disable_temporal;
  // Set only when the deformation branch exists, as is deform_in_dim.
  std::optional<double> deformation_spatial_scale;
  std::optional<std::int64_t> deform_in_dim;
  std::int64_t decoder_in_dim = 0;
  MlpShape decoder_shape;
  // Grids that the settings do not call for stay null, and stored_grids uses that to tell which
  // ones exist.
  std::shared_ptr<HashGridModule> enc_deform, enc_spatial, enc_code, enc_time, enc_phenology;
  // Built from nullptr because a default-constructed Sequential would create an empty module.
  // net_deform remains empty without deformation.
  torch::nn::Sequential net_deform{nullptr}, decoder{nullptr};
};

}  // namespace

// ---- detail::HashGridTorch --------------------------------------------------------

namespace detail {

struct HashGridTorch::Impl {
  std::shared_ptr<HashGridModule> module;
};

HashGridTorch::HashGridTorch(std::int64_t dim, std::int64_t n_levels, std::int64_t n_features_per_level,
                             std::int64_t log2_hashmap_size, double base_resolution, double per_level_scale)
    : impl_(std::make_unique<Impl>()) {
  impl_->module = std::make_shared<HashGridModule>(
      HashGridGeometry::make(dim, n_levels, n_features_per_level, log2_hashmap_size, base_resolution, per_level_scale));
}

// Defined here, where Impl is complete, because destroying or replacing the owned object needs the
// full type. A moved-from object holds no Impl, so its other methods must not be called.
HashGridTorch::~HashGridTorch() = default;
HashGridTorch::HashGridTorch(HashGridTorch&&) noexcept = default;
HashGridTorch& HashGridTorch::operator=(HashGridTorch&&) noexcept = default;

const HashGridGeometry& HashGridTorch::geometry() const { return impl_->module->geo; }
std::int64_t HashGridTorch::output_dim() const { return impl_->module->geo.output_dim(); }
std::int64_t HashGridTorch::n_params() const { return impl_->module->hash_table.numel(); }
std::vector<float> HashGridTorch::params() const { return to_vector(impl_->module->hash_table); }

// The tensor borrows the caller's memory without copying. The const_cast is sound because the
// tensor is only read, and the copy into the table is finished on return. Returns the values used;
// a longer buffer is accepted and its tail ignored.
std::int64_t HashGridTorch::load_hash_from_flat(std::span<const float> flat) {
  const auto t =
      torch::from_blob(const_cast<float*>(flat.data()), {static_cast<std::int64_t>(flat.size())}, torch::kFloat32);
  return impl_->module->load_from_flat(t, 0);
}

NDArray<std::int64_t> HashGridTorch::corner_offsets() const {
  return from_tensor<std::int64_t>(impl_->module->corner_offsets, torch::kLong);
}

NDArray<std::uint8_t> HashGridTorch::corner_mask() const {
  return from_tensor<std::uint8_t>(impl_->module->corner_mask, torch::kUInt8);
}

NDArray<float> HashGridTorch::forward(const NDArray<float>& coords) const {
  torch::NoGradGuard no_grad;
  return from_tensor<float>(impl_->module->forward(to_tensor(coords, torch::kFloat32)), torch::kFloat32);
}

NDArray<float> HashGridTorch::interp(const NDArray<float>& coords, std::int64_t level) const {
  torch::NoGradGuard no_grad;
  return from_tensor<float>(impl_->module->interp(to_tensor(coords, torch::kFloat32), level), torch::kFloat32);
}

// Hashes along the last axis and keeps the leading ones: (N, C, k) vertices give (N, C) indices in
// 0 .. table_size - 1 for a positive table_size.
NDArray<std::int64_t> HashGridTorch::hash_index_batched(const NDArray<std::int64_t>& c, std::int64_t table_size) const {
  return from_tensor<std::int64_t>(torch::remainder(hash_last_axis(to_tensor(c, torch::kLong)), table_size),
                                   torch::kLong);
}

NDArray<std::int64_t> HashGridTorch::hash_index(const NDArray<std::int64_t>& c, std::int64_t table_size) const {
  if (c.ndim() != 2) throw ValueError("hash_index: expected a (N, k) point list, got " + shape_str(c.shape()));
  return hash_index_batched(c, table_size);
}

NDArray<std::int64_t> HashGridTorch::ravel_index_batched(const NDArray<std::int64_t>& c, std::int64_t n_verts) const {
  const auto t = to_tensor(c, torch::kLong);
  return from_tensor<std::int64_t>(ravel_last_axis(t, t.size(-1), n_verts), torch::kLong);
}

// Uses the first `dim` columns and ignores the rest. In a two-axis grid with n_verts = 8 the row
// (3, 4, 9) gives 3 + 4 * 8 = 35. ravel_index_batched instead uses every column it is given.
NDArray<std::int64_t> HashGridTorch::ravel_index(const NDArray<std::int64_t>& c, std::int64_t n_verts) const {
  const auto dim = impl_->module->geo.dim;
  if (c.ndim() != 2 || static_cast<std::int64_t>(c.dim(1)) < dim) {
    throw ValueError(
        fmt::format("ravel_index: expected a point list with at least {} columns, got {}", dim, shape_str(c.shape())));
  }
  return from_tensor<std::int64_t>(ravel_last_axis(to_tensor(c, torch::kLong), dim, n_verts), torch::kLong);
}

}  // namespace detail

// ---- VESKNetworkTorch ---------------------------------------------------------------

struct VESKNetworkTorch::Impl {
  NetworkSettings settings;
  NetworkStructure structure;
  Json config_params;
  std::shared_ptr<NetworkModule> module;

  // Grids in stored order, with their component names.
  std::vector<std::pair<std::string, std::shared_ptr<HashGridModule>>> stored_grids() const {
    std::vector<std::pair<std::string, std::shared_ptr<HashGridModule>>> out{{"spatial", module->enc_spatial}};
    // The order must stay that of NetworkStructure::flat_layout. The deformation grid is not
    // listed, so export and load both pass it by.
    if (module->enc_code) out.emplace_back("code", module->enc_code);
    if (module->enc_time) out.emplace_back("time", module->enc_time);
    if (module->enc_phenology) out.emplace_back("phenology", module->enc_phenology);
    return out;
  }
};

VESKNetworkTorch::VESKNetworkTorch(const NetworkSettings& settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
  // Has to come before the module is built: it reports missing settings as errors, where
  // NetworkModule would dereference them unchecked.
  impl_->structure = NetworkStructure::from_settings(settings, "VESKNetworkTorch");
  // The portable network records the ten base keys only, also in "latent" mode.
  impl_->config_params = make_config_params(settings, impl_->structure, false);
  impl_->module = std::make_shared<NetworkModule>(settings, impl_->structure);
  // The module constructor sets the decoder's input width from the grids it built, so its shape is
  // copied back to keep structure() in step with the real layers.
  impl_->structure.decoder = impl_->module->decoder_shape;
}

VESKNetworkTorch::~VESKNetworkTorch() = default;
VESKNetworkTorch::VESKNetworkTorch(VESKNetworkTorch&&) noexcept = default;
VESKNetworkTorch& VESKNetworkTorch::operator=(VESKNetworkTorch&&) noexcept = default;

double VESKNetworkTorch::spatial_scale() const { return impl_->module->spatial_scale; }
const std::string& VESKNetworkTorch::temporal_mode() const { return impl_->module->temporal_mode; }
std::int64_t VESKNetworkTorch::spatial_dims() const { return impl_->settings.spatial_dims; }
bool VESKNetworkTorch::enable_deformation() const { return impl_->module->enable_deformation; }
double VESKNetworkTorch::ref_t_for_deformation() const { return impl_->module->ref_t_for_deformation; }
std::optional<double> VESKNetworkTorch::deformation_spatial_scale() const {
  return impl_->module->deformation_spatial_scale;
}
bool VESKNetworkTorch::disable_temporal() const { return impl_->module->disable_temporal; }
std::array<std::int64_t, 2> VESKNetworkTorch::block_size() const { return {impl_->structure.bh, impl_->structure.bw}; }
std::int64_t VESKNetworkTorch::block_pixels() const { return impl_->structure.block_pixels; }
std::int64_t VESKNetworkTorch::n_bands() const { return impl_->structure.n_bands; }
const Json& VESKNetworkTorch::config_params() const { return impl_->config_params; }
std::int64_t VESKNetworkTorch::decoder_in_dim() const { return impl_->module->decoder_in_dim; }
std::int64_t VESKNetworkTorch::n_output_dims() const { return impl_->structure.decoder_output_dim; }
std::int64_t VESKNetworkTorch::decoder_hidden() const { return impl_->structure.decoder.hidden_dim; }
std::int64_t VESKNetworkTorch::n_hidden_layers() const { return impl_->structure.decoder.n_hidden; }
std::optional<std::int64_t> VESKNetworkTorch::deform_in_dim() const { return impl_->module->deform_in_dim; }
const NetworkStructure& VESKNetworkTorch::structure() const { return impl_->structure; }

// Lists direct children only, in the order they were registered; the layers inside the decoder do
// not appear.
std::vector<std::string> VESKNetworkTorch::module_names() const {
  std::vector<std::string> names;
  for (const auto& item : impl_->module->named_children()) names.push_back(item.key());
  return names;
}

// Walks into the children, so keys are paths such as "enc_spatial.hash_table" or
// "decoder.0.weight". ReLU layers take a number too, so the second linear map is
// "decoder.2.weight". Buffers are left out.
std::vector<std::pair<std::string, std::vector<std::int64_t>>> VESKNetworkTorch::named_parameter_shapes() const {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> out;
  for (const auto& item : impl_->module->named_parameters()) {
    out.emplace_back(item.key(), item.value().sizes().vec());
  }
  return out;
}

// Runs without recording gradients and returns copies. Use torch_forward where gradients are
// needed.
NetworkOutput VESKNetworkTorch::forward(const NDArray<float>& x) const {
  torch::NoGradGuard no_grad;
  auto [output, offsets] = impl_->module->forward(to_tensor(x, torch::kFloat32));
  NetworkOutput out;
  out.output = from_tensor<float>(output, torch::kFloat32);
  if (offsets.defined()) out.offsets = from_tensor<float>(offsets, torch::kFloat32);
  return out;
}

// names[i] belongs to components[i]. The decoder goes last and includes its zero padding, while
// the deformation branch is not exported.
NetworkWeightComponents VESKNetworkTorch::export_weight_components() const {
  NetworkWeightComponents out;
  for (const auto& [name, grid] : impl_->stored_grids()) {
    out.components.push_back(to_vector(grid->hash_table));
    out.names.push_back(name);
  }
  out.components.push_back(to_vector(flatten_mlp_to_tcnn(impl_->module->decoder, impl_->module->decoder_shape)));
  out.names.push_back("decoder");
  return out;
}

std::vector<float> VESKNetworkTorch::flat_weights() const {
  std::vector<float> flat;
  // The range is a member of a returned temporary; binding to it keeps the whole temporary alive
  // until the loop ends.
  for (auto& component : export_weight_components().components) {
    flat.insert(flat.end(), component.begin(), component.end());
  }
  return flat;
}

// Counts the parameters as LibTorch holds them, which can differ from flat_weights().size(). A
// 3-output layer on a hidden width of 64 counts 192 here but fills a 1024-value block in the flat
// vector, and the deformation branch is counted only here.
std::int64_t VESKNetworkTorch::n_params() const {
  std::int64_t n = 0;
  for (const auto& p : impl_->module->parameters()) n += p.numel();
  return n;
}

// Expects the order that flat_weights writes. Components are copied one by one, so a buffer that
// is too short raises RuntimeError with the earlier ones already replaced. Values beyond the
// decoder are ignored.
void VESKNetworkTorch::load_weights_from_flat_buffer(std::span<const float> buffer) {
  const auto flat =
      torch::from_blob(const_cast<float*>(buffer.data()), {static_cast<std::int64_t>(buffer.size())}, torch::kFloat32);
  std::int64_t offset = 0;
  for (const auto& item : impl_->stored_grids()) offset += item.second->load_from_flat(flat, offset);
  load_mlp_from_flat(impl_->module->decoder, flat, offset, impl_->module->decoder_shape);
}

bool VESKNetworkTorch::verify_against_tcnn(const FlatWeightNetwork& tcnn_model, std::int64_t n_samples, double tol) {
  if (tcnn_model.n_params() <= 0) throw ValueError("verify_against_tcnn: the reference network has no parameters");
  if (n_samples < 1) throw ValueError(fmt::format("verify_against_tcnn: n_samples must be >= 1, got {}", n_samples));
  // The points come from LibTorch's global generator, so a check advances its state and changes
  // later random draws.
  const auto x = from_tensor<float>(torch::rand({n_samples, 3}, torch::kFloat32), torch::kFloat32);
  return detail::verify_on_inputs(x, *this, tcnn_model, tol);
}

// Works on tensors directly and sets no gradient guard, so a loss on the result can be propagated
// back to the tensors from torch_parameters. The second tensor is undefined without deformation.
std::pair<at::Tensor, at::Tensor> VESKNetworkTorch::torch_forward(const at::Tensor& x) const {
  return impl_->module->forward(x);
}

// The handles share storage with the network, so an optimiser step on them changes it in place.
// The deformation parameters are included.
std::vector<at::Tensor> VESKNetworkTorch::torch_parameters() const { return impl_->module->parameters(); }

}  // namespace vesk
