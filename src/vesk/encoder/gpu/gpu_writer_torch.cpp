// The CUDA back end after training: the residual and quality passes and the
// container writer. The blob layouts, records and file writing are the
// shared writer steps (writer_assembly.hpp); this file supplies the network's
// weights, its evaluation and the pixel layout of the prepared cube.

#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/encoder/compressor_replay.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/encoder/gpu/gpu_network_torch.hpp"
#include "vesk/encoder/writer_assembly.hpp"
#include "vesk/models/network_torch.hpp"
#include "vesk/reader/weight_unpack.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk::gpu {
namespace {

void flush() { std::fflush(stdout); }

std::string threshold_text(const ResidualThreshold& threshold) {
  if (const auto* d = std::get_if<double>(&threshold)) return real_text(*d);
  std::string out = "[";
  const auto& list = std::get<std::vector<double>>(threshold);
  for (std::size_t k = 0; k < list.size(); ++k) out += (k ? ", " : "") + real_text(list[k]);
  return out + "]";
}

// While alive, the network holds the weights a reader decodes from the
// stored blob; the trained weights come back when it ends, also after an error.
class StoredWeightsScope {
 public:
  StoredWeightsScope(TrainableNetwork& net, const std::vector<std::uint8_t>& weights_bytes, const Json& quant_info)
      : net_(net), trained_(net.flat_weights()) {
    // The blob was built a moment ago by this writer: no cap meant for files
    // of unknown origin applies.
    const std::vector<std::uint8_t> raw = fast_decompress(weights_bytes, std::numeric_limits<std::size_t>::max());
    const NDArray<float> stored = decode_weights_from_raw(raw, quant_info);
    net_.load_flat_weights(std::span<const float>(stored.data(), stored.size()));
  }
  ~StoredWeightsScope() { net_.load_flat_weights(trained_); }
  StoredWeightsScope(const StoredWeightsScope&) = delete;
  StoredWeightsScope& operator=(const StoredWeightsScope&) = delete;

 private:
  TrainableNetwork& net_;
  std::vector<float> trained_;
};

// How one replay maps network rows back to pixels.
struct PixelLayout {
  std::int64_t frames = 0;       // T
  std::int64_t grid_h = 0;       // rows of the (block) grid
  std::int64_t grid_w = 0;       // columns of the (block) grid
  std::int64_t height = 0;       // pixel rows of the unpadded cube
  std::int64_t width = 0;        // pixel columns
  std::int64_t bh = 1, bw = 1;   // block size
  std::int64_t n_bands = 0;
  const NDArray<bool>* pixel_valid = nullptr;  // T x height x width, or null
};

PixelLayout pixel_layout(const VESKCompressor& c, const detail::OutputDenorm& den) {
  PixelLayout l;
  l.n_bands = den.n_bands;
  l.bh = den.block_height;
  l.bw = den.block_width;
  l.frames = detail::meta_frame_count(c.meta_info);
  l.grid_h = detail::meta_int(c.meta_info, "height");
  l.grid_w = detail::meta_int(c.meta_info, "width");
  if (l.bh == 1 && l.bw == 1) {
    l.height = l.grid_h;
    l.width = l.grid_w;
  } else {
    const auto shape = detail::original_frame_shape(c.meta_info);
    l.height = shape[1];
    l.width = shape[2];
  }
  if (c.pixel_valid &&
      static_cast<std::int64_t>(c.pixel_valid->size()) == l.frames * l.height * l.width) {
    l.pixel_valid = &*c.pixel_valid;
  }
  return l;
}

// Network outputs (float32, n x K) of n coordinate rows (n x (D + 1)).
NDArray<float> predict(VESKCompressor& c, const NDArray<float>& coords) {
  const auto n = static_cast<std::int64_t>(coords.dim(0));
  const auto d = static_cast<std::int64_t>(coords.dim(1));
  torch::NoGradGuard no_grad;
  auto x = torch::from_blob(const_cast<float*>(coords.data()), {n, d}, torch::kFloat32).to(torch_device(c.device));
  torch::Tensor out;
  {
    AutocastScope autocast(c.use_amp);
    out = c.model->forward(x).first;
  }
  out = out.to(torch::kFloat32).to(torch::kCPU).contiguous();
  if (out.dim() != 2 || out.size(0) != n) {
    throw ValueError(fmt::format("the network returned a tensor of {} dimensions for {} coordinates", out.dim(), n));
  }
  NDArray<float> host = NDArray<float>::uninitialized({static_cast<std::size_t>(n), static_cast<std::size_t>(out.size(1))});
  std::copy_n(out.data_ptr<float>(), host.size(), host.data());
  return host;
}

// Coordinate rows (spatial columns, then the frame's time) of grid positions.
NDArray<float> coordinate_rows(const VESKCompressor& c, std::span<const std::int64_t> positions,
                               std::int64_t spatial_size) {
  const NDArray<float>& xyz = *c.xyz_cache;
  const NDArray<float>& lut = *c.time_lut;
  const std::size_t d = xyz.dim(1);
  NDArray<float> coords = NDArray<float>::uninitialized({positions.size(), d + 1});
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::int64_t g = positions[i];
    const auto s = static_cast<std::size_t>(g % spatial_size);
    const auto t = static_cast<std::size_t>(g / spatial_size);
    if (s >= xyz.dim(0) || t >= lut.size()) {
      throw IndexError(fmt::format("position {} lies outside the coordinate tables ({} positions, {} frames)", g,
                                   xyz.dim(0), lut.size()));
    }
    std::copy_n(xyz.data() + s * d, d, coords.data() + i * (d + 1));
    coords[i * (d + 1) + d] = lut[t];
  }
  return coords;
}

// Adds the pixels of n network rows to the tally: each row is one grid
// position (a block of bh x bw pixels, band fastest within a pixel); pixels
// outside the cube (padding) and pixels without data take no part.
void tally_rows(detail::ResidualTally& tally, const PixelLayout& l, std::span<const std::int64_t> positions,
                const float* preds, const float* sources) {
  const std::int64_t spatial = l.grid_h * l.grid_w;
  const std::int64_t members = l.bh * l.bw;
  const std::int64_t k = members * l.n_bands;
  std::vector<float> errors(static_cast<std::size_t>(l.n_bands));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::int64_t g = positions[i];
    const std::int64_t t = g / spatial;
    const std::int64_t by = (g % spatial) / l.grid_w;
    const std::int64_t bx = g % l.grid_w;
    for (std::int64_t m = 0; m < members; ++m) {
      const std::int64_t y = by * l.bh + m / l.bw;
      const std::int64_t x = bx * l.bw + m % l.bw;
      if (y >= l.height || x >= l.width) continue;
      const std::int64_t pixel = (t * l.height + y) * l.width + x;
      if (l.pixel_valid != nullptr && !(*l.pixel_valid)[static_cast<std::size_t>(pixel)]) continue;
      const std::size_t at = static_cast<std::size_t>(static_cast<std::int64_t>(i) * k + m * l.n_bands);
      for (std::int64_t b = 0; b < l.n_bands; ++b) {
        errors[static_cast<std::size_t>(b)] = sources[at + static_cast<std::size_t>(b)] - preds[at + static_cast<std::size_t>(b)];
      }
      tally.add(errors.data(), pixel);
    }
  }
}

// Evaluates the grid positions against their prepared training rows.
void replay_rows(VESKCompressor& c, const detail::OutputDenorm& den, const PixelLayout& l,
                 detail::ResidualTally& tally, std::span<const std::int64_t> positions) {
  if (positions.empty()) return;
  const std::int64_t spatial = l.grid_h * l.grid_w;
  NDArray<float> preds = predict(c, coordinate_rows(c, positions, spatial));
  if (preds.dim(1) != den.width()) {
    throw ValueError(fmt::format("the network gives {} outputs per position; the layout has {}", preds.dim(1),
                                 den.width()));
  }
  den.apply(preds.data(), positions.size());
  NDArray<float> sources = NDArray<float>::uninitialized({positions.size(), den.width()});
  for (std::size_t i = 0; i < positions.size(); ++i) c.cpu_values->row(positions[i], sources.data() + i * den.width());
  den.to_source(sources.data(), positions.size());
  tally_rows(tally, l, positions, preds.data(), sources.data());
}

void require_in_memory(const VESKCompressor& c, const detail::OutputDenorm& den, const PixelLayout& l,
                       const char* pass) {
  if (!c.cpu_values || !c.cpu_mask || !c.xyz_cache || !c.time_lut) {
    throw RuntimeError(fmt::format("{} needs the in-memory training data; prepare the cube first", pass));
  }
  const std::int64_t rows = l.frames * l.grid_h * l.grid_w;
  if (c.cpu_values->rows() != rows || static_cast<std::int64_t>(c.cpu_mask->size()) != rows ||
      c.cpu_values->cols() != static_cast<std::int64_t>(den.width())) {
    throw ValueError(fmt::format(
        "the training tables ({} x {} values, {} flags) do not match the layout ({} positions of {} values)",
        c.cpu_values->rows(), c.cpu_values->cols(), c.cpu_mask->size(), rows, den.width()));
  }
}

// The record notes targets that training stored rounded to float16.
void note_target_precision(const VESKCompressor& c, Json& record) {
  if (record.is_object() && c.cpu_values && c.cpu_values->dtype() == VolumeDType::float16) {
    record["target_precision"] = "float16";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Residual and quality passes

ResidualResult VESKCompressor::compute_residuals(const ResidualOptions& options) {
  vesk::lib_print("Computing Physical Residuals (Threshold={}, Quantize={})...\n", threshold_text(options.threshold),
             options.quantize);
  flush();
  if (!model) throw RuntimeError("Build and train the model before computing residuals.");
  model->train(false);
  detail::check_batch_size(options.batch_size);
  if (streaming_source) {
    throw NotImplementedError(
        "compute_residuals needs the in-memory training data; a chunk trained from a stream has none");
  }
  const std::int64_t n_bands = detail::meta_int(meta_info, "n_bands");
  const detail::OutputDenorm den = detail::output_denorm(meta_info, config, n_bands, false);
  const PixelLayout l = pixel_layout(*this, den);
  require_in_memory(*this, den, l, "compute_residuals");
  detail::ResidualTally tally(detail::residual_thresholds(options.threshold, n_bands));

  const std::int64_t total = l.frames * l.grid_h * l.grid_w;
  vesk::lib_print(" -> Total Pixels to scan: {}\n", total);
  flush();
  const std::int64_t batches = (total + options.batch_size - 1) / options.batch_size;
  ProgressBar bar("Residual Stream", batches);
  const NDArray<bool>& mask = *cpu_mask;
  std::vector<std::int64_t> positions;
  for (std::int64_t start = 0; start < total; start += options.batch_size) {
    const std::int64_t end = std::min(start + options.batch_size, total);
    positions.clear();
    for (std::int64_t g = start; g < end; ++g) {
      if (mask[static_cast<std::size_t>(g)]) positions.push_back(g);
    }
    replay_rows(*this, den, l, tally, positions);
    bar.update(1);
  }
  bar.close();
  if (tally.track_size() > 0) tally.print_share(l.frames * l.height * l.width, " -> Outlier escape track: ", "% of pixels)");
  Json base = tally.model_record();
  Json resid = tally.residual_record();
  note_target_precision(*this, base);
  note_target_precision(*this, resid);
  quality_metrics_base = std::move(base);
  quality_metrics_resid = std::move(resid);
  return tally.take_track();
}

std::optional<Json> VESKCompressor::compute_quality_metrics(const QualityMetricsOptions& options) {
  if (!model) return std::nullopt;
  model->train(false);
  detail::check_batch_size(options.batch_size);
  const std::int64_t n_bands = detail::meta_int(meta_info, "n_bands");
  const detail::OutputDenorm den = detail::output_denorm(meta_info, config, n_bands, false);
  const PixelLayout l = pixel_layout(*this, den);
  const std::vector<std::int64_t> frames = detail::choose_frames(l.frames, options.n_frames);
  // Nothing escapes an infinite threshold: the tally only measures.
  detail::ResidualTally tally(
      std::vector<float>(static_cast<std::size_t>(n_bands), std::numeric_limits<float>::infinity()));
  const std::int64_t spatial = l.grid_h * l.grid_w;
  std::vector<std::int64_t> positions;

  if (streaming_source) {
    // Out of core: the chosen frames are read from the stream (values mapped
    // onto [0, 1] by the valid range, NaN = no data), one frame at a time.
    if (!xyz_cache || !time_lut) throw RuntimeError("compute_quality_metrics needs the coordinate tables; prepare first");
    if (streaming_source->n_bands() != n_bands || l.bh != 1 || l.bw != 1) {
      throw ValueError("the stream's bands or block layout do not match the model");
    }
    for (const std::int64_t f : frames) {
      const std::int64_t index[1] = {f};
      Volume frame = streaming_source->read_timesteps(index);
      const Shape& shape = volume_shape(frame);
      std::size_t count = 1;
      for (std::size_t d : shape) count *= d;
      if (static_cast<std::int64_t>(count) != spatial * n_bands) {
        throw ValueError(fmt::format("the stream gave {} values for a frame of {} x {} positions and {} bands", count,
                                     l.grid_h, l.grid_w, n_bands));
      }
      const HostTable values = HostTable::adopt(std::move(frame), spatial, n_bands);
      for (std::int64_t s0 = 0; s0 < spatial; s0 += options.batch_size) {
        const std::int64_t s1 = std::min(s0 + options.batch_size, spatial);
        positions.clear();
        for (std::int64_t s = s0; s < s1; ++s) positions.push_back(f * spatial + s);
        NDArray<float> preds = predict(*this, coordinate_rows(*this, positions, spatial));
        den.apply(preds.data(), positions.size());
        NDArray<float> sources({positions.size(), static_cast<std::size_t>(n_bands)});
        for (std::int64_t s = s0; s < s1; ++s) {
          values.row(s, sources.data() + static_cast<std::size_t>((s - s0) * n_bands));
        }
        den.to_source(sources.data(), positions.size());
        tally_rows(tally, l, positions, preds.data(), sources.data());
      }
    }
  } else {
    require_in_memory(*this, den, l, "compute_quality_metrics");
    const NDArray<bool>& mask = *cpu_mask;
    for (const std::int64_t f : frames) {
      for (std::int64_t start = f * spatial; start < (f + 1) * spatial; start += options.batch_size) {
        const std::int64_t end = std::min(start + options.batch_size, (f + 1) * spatial);
        positions.clear();
        for (std::int64_t g = start; g < end; ++g) {
          if (mask[static_cast<std::size_t>(g)]) positions.push_back(g);
        }
        replay_rows(*this, den, l, tally, positions);
      }
    }
  }
  Json record = tally.model_record(fmt::format("sampled({}f)", frames.size()));
  if (record.is_null()) return std::nullopt;
  note_target_precision(*this, record);
  return record;
}

// ---------------------------------------------------------------------------
// Container writer

std::pair<std::vector<std::uint8_t>, Json> VESKCompressor::build_weights_bytes(int quantization_bit) const {
  if (!model) throw RuntimeError("Build and train the model before saving.");
  check_quantization_bit(quantization_bit);
  std::vector<NDArray<float>> components;
  std::vector<std::string> names;
  if (auto parts = model->weight_components()) {
    components = std::move(parts->first);
    names = std::move(parts->second);
  } else {
    // A network that only exposes its modules: each module's tensors, in the
    // stored order of the configuration's temporal layout.
    const bool disabled = config.is_object() && config.value("disable_temporal", false);
    const std::string temporal = config.is_object() ? config.value("temporal_mode", std::string("hash3d")) : "hash3d";
    std::vector<std::pair<std::string, std::string>> order = {{"enc_spatial", "spatial"}};
    if (!disabled) {
      if (temporal == "latent") {
        order.emplace_back("enc_code", "code");
        order.emplace_back("enc_time", "time");
      } else {
        order.emplace_back("enc_phenology", "phenology");
      }
    }
    order.emplace_back("decoder", "decoder");
    for (const auto& [module, name] : order) {
      const auto params = model->module_parameters(module);
      if (!params) throw RuntimeError("the network has no module '" + module + "' to store");
      std::vector<float> flat;
      for (const torch::Tensor& p : *params) {
        const torch::Tensor host = p.detach().to(torch::kFloat32).to(torch::kCPU).contiguous().reshape({-1});
        flat.insert(flat.end(), host.data_ptr<float>(), host.data_ptr<float>() + host.numel());
      }
      components.emplace_back(Shape{flat.size()}, flat);
      names.push_back(name);
    }
  }
  return build_weights_blob(components, names, quantization_bit);
}

std::pair<std::vector<std::uint8_t>, Json> VESKCompressor::build_residual_bytes(
    std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c, const ResidualThreshold& residual_threshold,
    const std::string& residual_dtype) {
  if (streaming_source) {
    throw NotImplementedError(
        "save_residuals is not yet supported in zarr_streaming mode (would require streaming the full archive a "
        "second time).");
  }
  return build_residual_track(
      meta_info, config, t, h, w, c, residual_threshold,
      [this, &residual_dtype](const ResidualThreshold& selection) {
        return compute_residuals({.threshold = selection, .quantize = residual_dtype});
      },
      quality_metrics_resid);
}

ChunkArtifacts VESKCompressor::build_v09_artifacts(const SaveOptions& options) {
  if (!model) throw RuntimeError("Build and train the model before saving.");
  if (!config.is_object()) config = Json::object();
  // The network's own hyperparameters win over the configuration's.
  if (const auto net = model->torch_network()) {
    for (const auto& [key, value] : net->config_params().items()) config[key] = value;
  }
  return assemble_chunk_artifacts(*this, options, [this](const std::vector<std::uint8_t>& weights, const Json& quant) {
    return StoredWeightsScope(*model, weights, quant);
  });
}

void VESKCompressor::save_vesk(const std::filesystem::path& filename, const SaveOptions& options) {
  save_vesk_with(filename, options, [this](const SaveOptions& o) { return build_v09_artifacts(o); });
}

SavedChunkBlob VESKCompressor::save_chunk_blob(const std::filesystem::path& filename, const SaveOptions& options) {
  return save_chunk_blob_with(filename, options, [this](const SaveOptions& o) { return build_v09_artifacts(o); });
}

}  // namespace vesk::gpu
