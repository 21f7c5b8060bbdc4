// The CUDA back end after training: the residual and quality passes and the
// container writer. The blob layouts, records and file writing are the
// shared writer steps (writer/assembly.hpp); this file supplies the network's
// weights, its evaluation and the pixel layout of the prepared cube.

#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/encoder/replay/replay.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/encoder/gpu/gpu_network_torch.hpp"
#include "vesk/encoder/writer/assembly.hpp"
#include "vesk/models/network_torch.hpp"
#include "vesk/reader/weight_unpack.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk::gpu {
namespace {

// Turns a trained compressor into stored artifacts and measures how well the network reproduces
// its source. The residual and quality passes share one path: pixel_layout describes the grid,
// network_steps bundles the forward pass with a source-row reader, and replay_batch feeds each
// batch into a tally that yields the records and the residual track. The saving methods go through
// build_v09_artifacts, which hands the shared assembly a way to swap the stored weights into the
// network for a while. Both passes switch the model to evaluation mode and leave it there, so
// training further needs train(true) again.
void flush() { std::fflush(stdout); }

// Formats a threshold for the log line: a single number as it is, a list in brackets with comma
// separators. An empty list gives "[]".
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
  // The member order matters: trained_ is copied from the network before the body loads anything
  // over it. Loading is also the last step, so when decompression or decoding throws, the network
  // still holds its trained weights, although the destructor does not run for a half-built object.
  StoredWeightsScope(TrainableNetwork& net, const std::vector<std::uint8_t>& weights_bytes, const Json& quant_info)
      : net_(net), trained_(net.flat_weights()) {
    // The blob was built a moment ago by this writer: no cap meant for files
    // of unknown origin applies.
    const std::vector<std::uint8_t> raw = fast_decompress(weights_bytes, std::numeric_limits<std::size_t>::max());
    const NDArray<float> stored = decode_weights_from_raw(raw, quant_info);
    net_.load_flat_weights(std::span<const float>(stored.data(), stored.size()));
  }
  // Puts back the copy taken by the constructor. The network is held by reference, so it has to
  // outlive this object.
  ~StoredWeightsScope() {
    // A destructor may not throw. Should the copy back fail (no memory for
    // it), the network keeps the stored weights: the trained ones, quantised.
    try {
      net_.load_flat_weights(trained_);
    } catch (...) {
    }
  }
  // A copy would restore the trained weights a second time, possibly while another scope still
  // relies on the stored ones.
  StoredWeightsScope(const StoredWeightsScope&) = delete;
  StoredWeightsScope& operator=(const StoredWeightsScope&) = delete;

 private:
  TrainableNetwork& net_;
  std::vector<float> trained_;
};

// The grid of the prepared cube and where its block slots land.
struct PixelLayout {
  // Frames and grid sizes count grid positions, while `pixels` describes the source pixels they
  // expand to. The two agree only when blocks are 1 x 1.
  std::int64_t frames = 0;  // T
  std::int64_t grid_h = 0;  // rows of the (block) grid
  std::int64_t grid_w = 0;  // columns of the (block) grid
  detail::BlockGrid pixels;

  std::int64_t spatial_size() const { return grid_h * grid_w; }
};

// Combines the grid size from the metadata with the block size from the denormalisation. The
// result may point into c.pixel_valid, so it must not outlive the compressor or a change to that
// mask.
PixelLayout pixel_layout(const VESKCompressor& c, const detail::OutputDenorm& den) {
  PixelLayout l;
  l.frames = detail::meta_frame_count(c.meta_info);
  l.grid_h = detail::meta_int(c.meta_info, "height");
  l.grid_w = detail::meta_int(c.meta_info, "width");
  detail::BlockGrid& p = l.pixels;
  p.grid_width = l.grid_w;
  p.block_height = den.block_height;
  p.block_width = den.block_width;
  // With 1 x 1 blocks a grid position is a pixel, so the frame size is the grid size. With larger
  // blocks it is read from the original frame shape, whose entries 1 and 2 are height and width.
  if (p.block_height == 1 && p.block_width == 1) {
    p.height = l.grid_h;
    p.width = l.grid_w;
  } else {
    const auto shape = detail::original_frame_shape(c.meta_info);
    p.height = shape[1];
    p.width = shape[2];
  }
  // The mask is attached only when it has one flag per source pixel of every frame: 2 frames of 30
  // x 40 pixels need 2400 flags. With any other size the pointer keeps its default.
  if (c.pixel_valid && static_cast<std::int64_t>(c.pixel_valid->size()) == l.frames * p.height * p.width) {
    p.pixel_mask = &*c.pixel_valid;
  }
  return l;
}

// Network outputs (float32, n x K) of n coordinate rows (n x (D + 1)).
NDArray<float> predict(VESKCompressor& c, const NDArray<float>& coords) {
  const auto n = static_cast<std::int64_t>(coords.dim(0));
  const auto d = static_cast<std::int64_t>(coords.dim(1));
  torch::NoGradGuard no_grad;
  // from_blob wraps the caller's memory without copying, and takes a non-const pointer, hence the
  // const_cast. On a CPU device the tensor may still alias `coords`, which therefore has to stay
  // alive and unchanged until the forward pass is done.
  auto x = torch::from_blob(const_cast<float*>(coords.data()), {n, d}, torch::kFloat32).to(torch_device(c.device));
  torch::Tensor out;
  {
    // The inner block ends autocast right after the forward pass, so the conversions below run
    // outside it.
    AutocastScope autocast(c.use_amp);
    out = c.model->forward(x).first;
  }
  // Mixed precision can leave the output in a half type. The raw copy below needs float32 values
  // in host memory, laid out row by row without gaps.
  out = out.to(torch::kFloat32).to(torch::kCPU).contiguous();
  // The output must have one row per coordinate row. The column count is not checked here; it is
  // taken from the network's output.
  if (out.dim() != 2 || out.size(0) != n) {
    throw ValueError(fmt::format("the network returned a tensor of {} dimensions for {} coordinates", out.dim(), n));
  }
  NDArray<float> host = NDArray<float>::uninitialized({static_cast<std::size_t>(n), static_cast<std::size_t>(out.size(1))});
  std::copy_n(out.data_ptr<float>(), host.size(), host.data());
  return host;
}

// The network's part of a replay: evaluated on the training device, the
// source rows from `source_rows`, back in source units by the exact inverse
// of the training normalisation.
detail::ReplaySteps network_steps(VESKCompressor& c, const PixelLayout& l,
                                  std::function<void(const detail::ReplayBatch&, float*)> source_rows) {
  // The forward step keeps a reference to the compressor, and the layout copied into the slots
  // step may still point at its pixel mask. The returned steps are therefore valid only while the
  // compressor is.
  detail::ReplaySteps steps;
  steps.forward = [&c](const NDArray<float>& coords) { return predict(c, coords); };
  steps.source_rows = std::move(source_rows);
  steps.slots = [pixels = l.pixels](const detail::ReplayBatch& b) { return pixels.slot_info(b.frames, b.cells); };
  steps.exact_source = true;
  return steps;
}

// Source rows of grid positions from the prepared training table.
std::function<void(const detail::ReplayBatch&, float*)> table_rows(const HostTable& table, std::int64_t spatial_size,
                                                                   std::size_t width) {
  // Row i of the batch is written at rows + i * width, so the buffer needs b.size() * width
  // floats. The table row is frame * spatial_size + cell: with 100 positions per frame, frame 2
  // and cell 5 read row 205. A spatial_size of 0 drops the frame term, for a table that holds a
  // single frame. The table is captured by reference and must outlive the returned function.
  return [&table, spatial_size, width](const detail::ReplayBatch& b, float* rows) {
    for (std::size_t i = 0; i < b.size(); ++i) table.row(b.frames[i] * spatial_size + b.cells[i], rows + i * width);
  };
}

// Has to run before a pass dereferences the optional tables. `pass` is the name shown in the error
// when one of them is absent.
void require_in_memory(const VESKCompressor& c, const detail::OutputDenorm& den, const PixelLayout& l,
                       const char* pass) {
  if (!c.cpu_values || !c.cpu_mask || !c.xyz_cache || !c.time_lut) {
    throw RuntimeError(fmt::format("{} needs the in-memory training data; prepare the cube first", pass));
  }
  // The tables have one row and one flag per grid position of every frame: 10 frames on a 4 x 5
  // grid need 200. A mismatch would make table_rows read the wrong positions.
  const std::int64_t rows = l.frames * l.spatial_size();
  if (c.cpu_values->rows() != rows || static_cast<std::int64_t>(c.cpu_mask->size()) != rows ||
      c.cpu_values->cols() != static_cast<std::int64_t>(den.width())) {
    throw ValueError(fmt::format(
        "the training tables ({} x {} values, {} flags) do not match the layout ({} positions of {} values)",
        c.cpu_values->rows(), c.cpu_values->cols(), c.cpu_mask->size(), rows, den.width()));
  }
}

// The record notes targets that training stored rounded to float16.
void note_target_precision(const VESKCompressor& c, Json& record) {
  // The object check matters because indexing a null Json with a key would turn it into an object,
  // and a pass without a record would then appear to have one.
  if (record.is_object() && c.cpu_values && c.cpu_values->dtype() == VolumeDType::float16) {
    record["target_precision"] = "float16";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Residual and quality passes

ResidualResult VESKCompressor::compute_residuals(const ResidualOptions& options) {
  // Replays every frame against the in-memory source and collects the values that miss the
  // threshold. It returns the residual track and, as a side effect, sets quality_metrics_base and
  // quality_metrics_resid.
  vesk::lib_print("Computing Physical Residuals (Threshold={}, Quantize={})...\n", threshold_text(options.threshold),
             options.quantize);
  flush();
  if (!model) throw RuntimeError("Build and train the model before computing residuals.");
  model->train(false);
  // Comes before the batch count below, which divides by this value.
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
  // Rounds up so that a partial last batch counts: 1000 positions in batches of 300 give (1000 +
  // 299) / 300 = 4.
  const std::int64_t batches = (total + options.batch_size - 1) / options.batch_size;
  ProgressBar bar("Residual Stream", batches);
  const std::int64_t spatial = l.spatial_size();
  const detail::ReplaySteps steps = network_steps(*this, l, table_rows(*cpu_values, spatial, den.width()));
  detail::ReplayBatch batch;
  std::vector<float> errors;
  detail::for_each_batch(0, total, options.batch_size, spatial, &*cpu_mask, batch, [&](const detail::ReplayBatch& b) {
    // A batch can end up empty once the mask is applied. It skips the network but still moves the
    // bar, which counts batches and not pixels.
    if (!b.empty()) detail::replay_batch(steps, *xyz_cache, *time_lut, den, b, tally, errors);
    bar.update(1);
  });
  bar.close();
  // The share is taken over source pixels, not grid positions, so with blocks larger than 1 x 1
  // the base differs from the total printed above.
  if (tally.track_size() > 0)
    tally.print_share(l.frames * l.pixels.height * l.pixels.width, " -> Outlier escape track: ", "% of pixels)");
  Json base = tally.model_record();
  Json resid = tally.residual_record();
  note_target_precision(*this, base);
  note_target_precision(*this, resid);
  // Both members are assigned only after the whole scan, so a pass that throws leaves the earlier
  // records in place.
  quality_metrics_base = std::move(base);
  quality_metrics_resid = std::move(resid);
  return tally.take_track();
}

// Measures the network on a choice of frames and returns nullopt when there is no model or the
// tally has no record. Unlike compute_residuals it also works from a stream, and it stores nothing
// in the quality members.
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
  const std::int64_t spatial = l.spatial_size();
  detail::ReplayBatch batch;
  std::vector<float> errors;

  if (streaming_source) {
    // Out of core: the chosen frames are read from the stream (values mapped
    // onto [0, 1] by the valid range, NaN = no data), one frame at a time.
    if (!xyz_cache || !time_lut) throw RuntimeError("compute_quality_metrics needs the coordinate tables; prepare first");
    // Each streamed frame is adopted below as a table with n_bands values per position, which fits
    // only a layout of 1 x 1 blocks.
    if (streaming_source->n_bands() != n_bands || l.pixels.block_height != 1 || l.pixels.block_width != 1) {
      throw ValueError("the stream's bands or block layout do not match the model");
    }
    for (const std::int64_t f : frames) {
      const std::int64_t index[1] = {f};
      Volume frame = streaming_source->read_timesteps(index);
      const Shape& shape = volume_shape(frame);
      std::size_t count = 1;
      for (std::size_t d : shape) count *= d;
      // Checked before the frame is adopted, since the table is given its row and column counts
      // rather than deriving them from the data.
      if (static_cast<std::int64_t>(count) != spatial * n_bands) {
        throw ValueError(fmt::format("the stream gave {} values for a frame of {} x {} positions and {} bands", count,
                                     l.grid_h, l.grid_w, n_bands));
      }
      const HostTable values = HostTable::adopt(std::move(frame), spatial, n_bands);
      // The frame's table holds its positions' rows by cell.
      const detail::ReplaySteps steps = network_steps(*this, l, table_rows(values, 0, den.width()));
      // The range uses positions of the whole cube, so the batch keeps the true frame number for
      // its time coordinate: frame 3 with 100 positions covers 300 up to, but not including, 400.
      // No mask is passed, because missing data in a streamed frame is marked by NaN.
      detail::for_each_batch(f * spatial, (f + 1) * spatial, options.batch_size, spatial, nullptr, batch,
                             [&](const detail::ReplayBatch& b) {
                               detail::replay_batch(steps, *xyz_cache, *time_lut, den, b, tally, errors);
                             });
    }
  } else {
    require_in_memory(*this, den, l, "compute_quality_metrics");
    const detail::ReplaySteps steps = network_steps(*this, l, table_rows(*cpu_values, spatial, den.width()));
    for (const std::int64_t f : frames) {
      // The same position range as in the streamed case, but the table covers all frames, so rows
      // are addressed with the full spatial size and the mask applies.
      detail::for_each_batch(f * spatial, (f + 1) * spatial, options.batch_size, spatial, &*cpu_mask, batch,
                             [&](const detail::ReplayBatch& b) {
                               if (!b.empty())
                                 detail::replay_batch(steps, *xyz_cache, *time_lut, den, b, tally, errors);
                             });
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
    // A configuration that is not an object counts as "hash3d" with the temporal part enabled.
    const std::string temporal = config.is_object() ? config.value("temporal_mode", std::string("hash3d")) : "hash3d";
    // Each pair is the network's module name and the component name in the blob. The sequence is
    // part of the format: spatial first, temporal next, decoder last. "latent" stores two temporal
    // components, any other mode one.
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
      // A missing module is an error and not skipped, since leaving it out would shift the weights
      // of every component behind it.
      if (!params) throw RuntimeError("the network has no module '" + module + "' to store");
      std::vector<float> flat;
      for (const torch::Tensor& p : *params) {
        // Detached from the gradient graph and flattened to contiguous float32 on the host,
        // because the insert below reads it through a raw pointer. Tensors of one module are
        // joined in the order the network lists them.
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
        // Runs with the threshold the track builder hands in, and with the default batch size.
        // residual_dtype is captured by reference, which holds because the callback is used only
        // within this call.
        return compute_residuals({.threshold = selection, .quantize = residual_dtype});
      },
      quality_metrics_resid);
}

// Changes the compressor: config becomes an object if it was not one, and takes over the network's
// hyperparameters before assembly starts. Keys the network does not name keep their values, and
// the merged configuration stays in place afterwards.
ChunkArtifacts VESKCompressor::build_v09_artifacts(const SaveOptions& options) {
  if (!model) throw RuntimeError("Build and train the model before saving.");
  if (!config.is_object()) config = Json::object();
  // The network's own hyperparameters win over the configuration's.
  if (const auto net = model->torch_network()) {
    for (const auto& [key, value] : net->config_params().items()) config[key] = value;
  }
  return assemble_chunk_artifacts(*this, options, [this](const std::vector<std::uint8_t>& weights, const Json& quant) {
    // The scope cannot be copied or moved, so it has to be built directly in the return statement.
    // The stored weights stay in the network for as long as the assembly keeps the returned
    // object.
    return StoredWeightsScope(*model, weights, quant);
  });
}

// Artifacts are built through the callback with the options the shared writer passes on, so this
// and save_chunk_blob store the same content and differ only in the writer they call.
void VESKCompressor::save_vesk(const std::filesystem::path& filename, const SaveOptions& options) {
  save_vesk_with(filename, options, [this](const SaveOptions& o) { return build_v09_artifacts(o); });
}

SavedChunkBlob VESKCompressor::save_chunk_blob(const std::filesystem::path& filename, const SaveOptions& options) {
  return save_chunk_blob_with(filename, options, [this](const SaveOptions& o) { return build_v09_artifacts(o); });
}

}  // namespace vesk::gpu
