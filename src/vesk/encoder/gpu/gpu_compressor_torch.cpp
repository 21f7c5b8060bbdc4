// The tensor side of the CUDA back end: model building, parameter groups,
// importance weights, losses and the two training loops of fit.

#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "vesk/core/env.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/encoder/gpu/gpu_network_torch.hpp"
#include "vesk/models/network_torch.hpp"

namespace vesk::gpu {

namespace {

bool torch_cuda_probe() { return torch::cuda::is_available(); }

// LibTorch's CUDA check becomes the back end's probe as soon as this part is linked.
[[maybe_unused]] const bool g_probe_registered = [] {
  register_cuda_probe(&torch_cuda_probe);
  return true;
}();

void flush() { std::fflush(stdout); }

class PortableNetwork final : public TrainableNetwork {
 public:
  // Files each parameter under the text before the first dot of its name, so "decoder.a.weight"
  // lands in "decoder", and a name without a dot becomes its own group. Names and tensors are
  // paired purely by index, so both lists must come in the same order. The map holds tensor
  // handles that share storage with the network, not separate copies.
  explicit PortableNetwork(std::shared_ptr<VESKNetworkTorch> net) : net_(std::move(net)) {
    const auto names = net_->named_parameter_shapes();
    const auto params = net_->torch_parameters();
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::string& full = names[i].first;
      modules_[full.substr(0, full.find('.'))].push_back(params[i]);
    }
  }

  std::pair<torch::Tensor, torch::Tensor> forward(const torch::Tensor& x) override { return net_->torch_forward(x); }
  std::vector<torch::Tensor> parameters() const override { return net_->torch_parameters(); }
  // An unknown module name gives nullopt rather than an error, which lets split_optimizer_params
  // ask for modules a given configuration does not have.
  std::optional<std::vector<torch::Tensor>> module_parameters(const std::string& name) const override {
    auto it = modules_.find(name);
    if (it == modules_.end()) return std::nullopt;
    return it->second;
  }
  double ref_t_for_deformation() const override { return net_->ref_t_for_deformation(); }
  std::int64_t output_dim() const override { return net_->n_output_dims(); }
  // Nothing is moved: a CPU device is accepted as it is, and anything else throws.
  // build_vesk_model therefore fails here when this network is combined with a CUDA device name.
  void to(const torch::Device& device) override {
    if (!device.is_cpu()) throw RuntimeError("the portable LibTorch network runs on the CPU only");
  }
  // Only records the flag for is_training; neither the wrapped network nor forward looks at it.
  void train(bool on) override { training_ = on; }
  bool is_training() const override { return training_; }
  std::vector<float> flat_weights() const override { return net_->flat_weights(); }
  void load_flat_weights(std::span<const float> weights) override { net_->load_weights_from_flat_buffer(weights); }
  // Each component becomes a one-dimensional array of its own length, and names[i] belongs to
  // array i, so the two vectors must keep the same order.
  std::optional<std::pair<std::vector<NDArray<float>>, std::vector<std::string>>> weight_components() const override {
    NetworkWeightComponents parts = net_->export_weight_components();
    std::pair<std::vector<NDArray<float>>, std::vector<std::string>> out;
    for (auto& c : parts.components) out.first.emplace_back(Shape{c.size()}, c);
    out.second = std::move(parts.names);
    return out;
  }
  std::shared_ptr<VESKNetworkTorch> torch_network() const override { return net_; }

 private:
  std::shared_ptr<VESKNetworkTorch> net_;
  std::map<std::string, std::vector<torch::Tensor>> modules_;
  bool training_ = true;
};

// Decides whether fit may fall back to streaming and whether importance sampling may be dropped.
// It accepts the back end's own exception type, or a LibTorch error whose text contains "CUDA out
// of memory". Anything else, including std::bad_alloc, counts as a real failure and is rethrown by
// the callers.
bool is_device_oom(const std::exception& e) {
  if (dynamic_cast<const DeviceOutOfMemory*>(&e) != nullptr) return true;
  if (dynamic_cast<const c10::Error*>(&e) != nullptr) {
    return std::string_view(e.what()).find("CUDA out of memory") != std::string_view::npos;
  }
  return false;
}

// A small dynamic loss scaler for float16 training; disabled it passes
// everything through.
class GradScaler {
 public:
  explicit GradScaler(bool enabled) : enabled_(enabled) {}
  // Multiplying before backward lifts small float16 gradients out of the range where they would
  // round to zero; step divides by the same factor again.
  torch::Tensor scale(const torch::Tensor& loss) const { return enabled_ ? loss * scale_ : loss; }
  // Divides the gradients by the current scale, then applies the optimiser only if all of them are
  // finite. One infinite or NaN gradient skips the whole step and leaves weights and Adam moments
  // untouched. It must run after backward and before update, since update may change the scale
  // that this division relies on.
  void step(torch::optim::Optimizer& opt) {
    found_inf_ = false;
    if (enabled_) {
      for (auto& group : opt.param_groups()) {
        for (auto& p : group.params()) {
          // Parameters that took no part in the loss have no gradient tensor, and reading one
          // would fail.
          if (!p.grad().defined()) continue;
          p.mutable_grad().div_(scale_);
          if (!torch::isfinite(p.grad()).all().item<bool>()) found_inf_ = true;
        }
      }
    }
    if (!found_inf_) opt.step();
  }
  // Halves the scale after an overflow and doubles it after 2000 clean steps in a row. From 65536,
  // one bad step gives 32768, and 2000 good steps then bring it back to 65536. An overflow
  // restarts the count, so growth needs an unbroken run.
  void update() {
    if (!enabled_) return;
    if (found_inf_) {
      scale_ *= 0.5;
      growth_ = 0;
    } else if (++growth_ == 2000) {
      scale_ *= 2.0;
      growth_ = 0;
    }
  }

 private:
  bool enabled_;
  double scale_ = 65536.0;
  int growth_ = 0;
  // Written by step and read by update, so the two must be called in pairs.
  bool found_inf_ = false;
};

// Cosine annealing of every parameter group from its own initial rate.
class CosineSchedule {
 public:
  // Reads the groups' rates at construction as their starting points, so it has to be built before
  // anything changes them. t_max is raised to at least 1, which keeps a zero-step plan from
  // becoming the length of the curve.
  CosineSchedule(torch::optim::Optimizer& opt, std::int64_t t_max)
      : opt_(opt), t_max_(std::max<std::int64_t>(1, t_max)) {
    for (auto& g : opt_.param_groups()) r0_.push_back(static_cast<torch::optim::AdamOptions&>(g.options()).lr());
  }
  // Each rate is computed afresh from its initial value and the step count, not from the previous
  // rate, so rounding does not build up and the groups keep separate curves. The cast requires
  // Adam options on every group.
  void step() {
    ++t_;
    auto& groups = opt_.param_groups();
    for (std::size_t i = 0; i < groups.size(); ++i) {
      static_cast<torch::optim::AdamOptions&>(groups[i].options()).lr(cosine_lr(r0_[i], t_, t_max_));
    }
  }
  // Reports group 0 only. When fit builds two groups, that is the encoder group, so the progress
  // display and the final rate in the report refer to the hash rate.
  double first_lr() const {
    return static_cast<const torch::optim::AdamOptions&>(opt_.param_groups().front().options()).lr();
  }

 private:
  // A borrowed reference: the optimiser must outlive the schedule.
  torch::optim::Optimizer& opt_;
  std::int64_t t_max_;
  std::int64_t t_ = 0;
  std::vector<double> r0_;
};

// Replaces missing targets by zero before any arithmetic. Masking the result afterwards is not
// enough for training: the backward pass would multiply a zero gradient by NaN, which is NaN
// again, and spoil the weights.
torch::Tensor safe_targets(const torch::Tensor& targets, const torch::Tensor& finite) {
  return torch::where(finite, targets, torch::zeros_like(targets));
}

// Averages over the finite entries of the whole batch, not row by row. The divisor is at least 1,
// so a batch with no finite entry yields 0 instead of 0/0.
torch::Tensor masked_mean(const torch::Tensor& elem, const torch::Tensor& finite) {
  auto kept = torch::where(finite, elem, torch::zeros_like(elem));
  return kept.sum() / finite.sum().to(elem.scalar_type()).clamp_min(1.0);
}

// Squared error relative to the target's size, with a lower bound on the divisor. For target 0.01,
// prediction 0.03 and floor 0.05 the error is 0.02 / 0.05 = 0.4, squared 0.16; without the floor
// it would be 2, squared 4, and near-zero targets would dominate the batch.
torch::Tensor relative_loss(const torch::Tensor& p, const torch::Tensor& t, const torch::Tensor& floors) {
  auto finite = torch::isfinite(t);
  auto ts = safe_targets(t, finite);
  auto scale = torch::maximum(ts.abs(), floors);
  auto e = (p - ts) / scale;
  return masked_mean(e * e, finite);
}

// Goes through double, so a count stored as 4.0 is accepted as 4 and a fraction is cut toward
// zero. A missing key and a value that is not a number raise different errors.
std::int64_t json_int(const Json& meta, const char* key) {
  if (!meta.contains(key)) throw KeyError(std::string("'") + key + "'");
  const Json& v = meta.at(key);
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  throw ValueError(std::string("meta_info['") + key + "'] is not a number");
}

torch::Tensor host_tensor(const NDArray<float>& a) {
  std::vector<std::int64_t> sizes;
  for (auto d : a.shape()) sizes.push_back(static_cast<std::int64_t>(d));
  // from_blob only borrows the array's memory, so the clone is what lets the tensor outlive the
  // array passed in.
  return torch::from_blob(const_cast<float*>(a.data()), sizes, torch::kFloat32).clone();
}

}  // namespace

// ---------------------------------------------------------------------------
// Network

std::shared_ptr<TrainableNetwork> make_portable_network(const NetworkSettings& settings) {
  return std::make_shared<PortableNetwork>(std::make_shared<VESKNetworkTorch>(settings));
}

// Returns a reference to one function-local instance, so assigning to it changes the network that
// later build_vesk_model calls create. The default refuses to run when the CUDA network library is
// available, instead of quietly training the CPU network.
NetworkFactory& network_factory() {
  static NetworkFactory factory = [](const NetworkSettings& settings) -> std::shared_ptr<TrainableNetwork> {
    if (tcnn_available()) {
      throw ImportError(
          "the CUDA network library is compiled in, but its LibTorch training binding is not part of this build");
    }
    return make_portable_network(settings);
  };
  return factory;
}

torch::Device torch_device(const std::string& name) { return torch::Device(name); }

// Collects encoder parameters first and decoder and deformation parameters second, skipping
// modules the model lacks. A parameter whose module is in neither list ends up in neither group,
// and fit would then leave it untrained when the two rates differ, so a new module has to be added
// to one of the lists.
std::pair<std::vector<torch::Tensor>, std::vector<torch::Tensor>> split_optimizer_params(
    const VESKCompressor& compressor) {
  std::pair<std::vector<torch::Tensor>, std::vector<torch::Tensor>> out;
  if (!compressor.model) return out;
  for (const char* name : {"enc_spatial", "enc_phenology", "enc_code", "enc_time", "enc_deform"}) {
    if (auto p = compressor.model->module_parameters(name)) out.first.insert(out.first.end(), p->begin(), p->end());
  }
  for (const char* name : {"decoder", "net_deform"}) {
    if (auto p = compressor.model->module_parameters(name)) out.second.insert(out.second.end(), p->begin(), p->end());
  }
  return out;
}

// Checks the options, derives the network settings, creates the network through network_factory
// and then records the configuration as JSON. The model is replaced only after the new network has
// accepted the device, and config is assigned last, so an error on the way leaves the earlier
// values in place.
void VESKCompressor::build_vesk_model(const BuildModelOptions& o) {
  // The list is checked before any of these optionals is dereferenced, so the plain dereferences
  // further down rely on it. The first missing entry, in this order, is the one named in the
  // error.
  const std::pair<const char*, bool> required[] = {{"xy_hash_size", o.xy_hash_size.has_value()},
                                                   {"xy_base_resolution", o.xy_base_resolution.has_value()},
                                                   {"xy_n_levels", o.xy_n_levels.has_value()},
                                                   {"xy_per_level_scale", o.xy_per_level_scale.has_value()},
                                                   {"xy_features_per_level", o.xy_features_per_level.has_value()},
                                                   {"t_hash_size", o.t_hash_size.has_value()},
                                                   {"t_base_resolution", o.t_base_resolution.has_value()},
                                                   {"t_n_levels", o.t_n_levels.has_value()},
                                                   {"t_per_level_scale", o.t_per_level_scale.has_value()},
                                                   {"t_features_per_level", o.t_features_per_level.has_value()},
                                                   {"spatial_scale", o.spatial_scale.has_value()},
                                                   {"decoder_hidden", o.decoder_hidden.has_value()},
                                                   {"n_hidden_layers", o.n_hidden_layers.has_value()}};
  for (const auto& [name, present] : required) {
    if (!present) throw TypeError(std::string("build_vesk_model() missing required argument: '") + name + "'");
  }
  vesk::lib_print("Building VESK Model (Quality: xy={}, t={}, disable_temporal={})...\n", *o.xy_hash_size, *o.t_hash_size,
             o.disable_temporal ? "True" : "False");
  flush();
  const std::int64_t n_bands = json_int(meta_info, "n_bands");
  const Json norm_json = meta_info.contains("norm_mode") ? meta_info["norm_mode"] : Json(3);
  const double norm_mode = norm_json.get<double>();
  // Modes 2 and 3 give two spatial inputs and any other mode gives three; a missing norm_mode
  // counts as 3. The comparison is done on doubles, so 2 and 2.0 behave alike.
  const std::int64_t spatial_dims = (norm_mode == 2.0 || norm_mode == 3.0) ? 2 : 3;
  vesk::lib_print("Detected Spatial Dims: {} (based on norm_mode={})\n", spatial_dims, norm_json.dump());
  flush();
  if (o.block_size.size() < 2) throw IndexError("block_size needs two entries");
  const auto bh = static_cast<std::int64_t>(o.block_size[0]);
  const auto bw = static_cast<std::int64_t>(o.block_size[1]);

  NetworkSettings s;
  s.n_output_dims = n_bands;
  s.xy_hash_size = o.xy_hash_size;
  s.xy_base_resolution = o.xy_base_resolution;
  s.xy_n_levels = o.xy_n_levels;
  s.xy_per_level_scale = o.xy_per_level_scale;
  s.xy_features_per_level = o.xy_features_per_level;
  s.t_hash_size = o.t_hash_size;
  s.t_base_resolution = o.t_base_resolution;
  s.t_n_levels = o.t_n_levels;
  s.t_per_level_scale = o.t_per_level_scale;
  s.t_features_per_level = o.t_features_per_level;
  s.spatial_scale = o.spatial_scale;
  s.decoder_hidden = o.decoder_hidden;
  s.n_hidden_layers = o.n_hidden_layers;
  s.spatial_dims = spatial_dims;
  s.enable_deformation = o.enable_deformation;
  s.ref_t_for_deformation = o.ref_t_for_deformation;
  s.disable_temporal = o.disable_temporal;
  s.block_size = {bh, bw};
  s.temporal_mode = o.temporal_mode;
  s.code_hash_size = o.code_hash_size;
  s.code_base_resolution = o.code_base_resolution;
  s.code_n_levels = o.code_n_levels;
  s.code_per_level_scale = o.code_per_level_scale;
  s.code_features_per_level = o.code_features_per_level;
  s.t1d_hash_size = o.t1d_hash_size;
  s.t1d_base_resolution = o.t1d_base_resolution;
  s.t1d_n_levels = o.t1d_n_levels;
  s.t1d_per_level_scale = o.t1d_per_level_scale;
  s.t1d_features_per_level = o.t1d_features_per_level;
  // The factory is looked up at call time, so a replacement assigned earlier takes effect here.
  auto net = network_factory()(s);
  net->to(torch_device(device));
  model = net;

  Json c = Json::object();
  c["type"] = "VESKNetwork";
  c["train_mode"] = train_mode;
  // Copied as stored in meta_info, while the network itself received the integer made by json_int.
  c["n_bands"] = meta_info["n_bands"];
  c["xy_hash_size"] = *o.xy_hash_size;
  c["xy_base_resolution"] = *o.xy_base_resolution;
  c["xy_n_levels"] = *o.xy_n_levels;
  c["xy_per_level_scale"] = *o.xy_per_level_scale;
  c["xy_features_per_level"] = *o.xy_features_per_level;
  c["t_hash_size"] = *o.t_hash_size;
  c["t_base_resolution"] = *o.t_base_resolution;
  c["t_n_levels"] = *o.t_n_levels;
  c["t_per_level_scale"] = *o.t_per_level_scale;
  c["t_features_per_level"] = *o.t_features_per_level;
  c["spatial_scale"] = *o.spatial_scale;
  c["decoder_hidden"] = *o.decoder_hidden;
  c["n_hidden_layers"] = *o.n_hidden_layers;
  c["spatial_dims"] = spatial_dims;
  c["disable_temporal"] = o.disable_temporal;
  c["block_size"] = Json::array({bh, bw});
  c["temporal_mode"] = o.temporal_mode;
  config = std::move(c);
}

// ---------------------------------------------------------------------------
// Importance weights and losses

torch::Tensor importance_weights(VESKCompressor& compressor, const torch::Tensor& valid_pos,
                                 const torch::Tensor& values, const torch::Tensor& xyz, const torch::Tensor& time_lut,
                                 std::int64_t spatial_size, std::int64_t batch, double alpha) {
  // The loop below advances by batch, so a value of zero would never finish.
  if (batch < 1) throw ValueError("importance weights need a batch of at least 1");
  // Scores every valid position by its present prediction error, batch by batch, and turns the
  // scores into sampling weights. No gradient graph is kept, which holds memory to one batch at a
  // time plus the result. Entry i of the result belongs to valid_pos[i], which run_in_memory
  // relies on when it maps draws back to positions.
  torch::NoGradGuard no_grad;
  auto& model = *compressor.model;
  model.train(false);
  const std::int64_t n = valid_pos.numel();
  auto w = torch::empty({n}, valid_pos.options().dtype(torch::kFloat32));
  for (std::int64_t i = 0; i < n; i += batch) {
    const std::int64_t b = std::min(batch, n - i);
    auto vi = valid_pos.slice(0, i, i + b);
    auto tgt = values.index_select(0, vi).to(torch::kFloat32);
    // A flat position is frame times spatial_size plus pixel. With spatial_size 100, position 250
    // is frame 2 and pixel 50. The network input is then the pixel's row of xyz followed by the
    // frame's time value, the same layout as gpu_batch in run_in_memory.
    auto f = torch::div(vi, spatial_size, "floor");
    auto s = torch::remainder(vi, spatial_size);
    auto coords = torch::cat({xyz.index_select(0, s), time_lut.index_select(0, f).unsqueeze(1)}, 1);
    torch::Tensor pred;
    {
      AutocastScope amp(compressor.use_amp);
      pred = model.forward(coords.to(torch::kFloat32)).first.to(torch::kFloat32);
    }
    auto finite = torch::isfinite(tgt);
    auto diff = torch::where(finite, pred - safe_targets(tgt, finite), torch::zeros_like(pred));
    // Squared errors are averaged over the finite bands only. A row without any has a zero sum,
    // and the tiny divisor turns that into 0 rather than NaN.
    auto cw = finite.sum(1).to(torch::kFloat32).clamp_min(1e-8);
    w.slice(0, i, i + b).copy_((diff * diff).sum(1) / cw);
  }
  model.train(true);
  // alpha flattens or sharpens the preference for large errors: with 0.5, errors of 0.04 and 0.01
  // become 0.2 and 0.1, a ratio of 2 instead of 4. The added 1e-8 keeps the total above zero even
  // when the model fits all samples exactly.
  w.clamp_min_(0.0).pow_(alpha).add_(1e-8);
  return w;
}

// Averages within each row over its finite bands, then over the rows, so a row with gaps weighs as
// much as a full one. Differences 1 and 3 give 5, a row with difference 2 and one gap gives 4, and
// the loss is 4.5; pooling the three values would give 14/3. A row with no finite band adds 0 but
// still counts in the mean.
torch::Tensor criterion_mse(const torch::Tensor& preds, const torch::Tensor& targets) {
  auto finite = torch::isfinite(targets);
  auto diff = torch::where(finite, preds - safe_targets(targets, finite), torch::zeros_like(preds));
  auto cw = finite.sum(1, true).to(preds.scalar_type()).clamp_min(1e-8);
  return ((diff * diff).sum(1, true) / cw).mean();
}

// Mean angle in radians between predicted and target band vectors. An angle needs the full vector,
// so rows with even one missing band are left out, unlike in criterion_mse, which uses the bands
// that remain.
torch::Tensor criterion_sam(const torch::Tensor& preds, const torch::Tensor& targets) {
  auto row_ok = torch::isfinite(targets).all(1);
  auto t = safe_targets(targets, torch::isfinite(targets));
  auto dot = (preds * t).sum(1);
  // The 1e-8 avoids 0/0 for all-zero rows. The clamp stays just inside -1 and 1 because the
  // derivative of acos is infinite at both ends, and a perfect match would otherwise produce a
  // non-finite gradient.
  auto cos = (dot / (preds.norm(2, 1) * t.norm(2, 1) + 1e-8)).clamp(-0.9999999, 0.9999999);
  auto sam = torch::acos(cos);
  return masked_mean(sam, row_ok);
}

// Prints which loss is in use and returns it as a function of predictions and targets. The names
// must agree with is_known_loss_type, which fit consults first; a name accepted there but missing
// here is refused only after the optimiser and plan are set up. rrmse_weights is used by MSE_RRMSE
// alone and may be undefined for the rest.
LossFn select_loss(const std::string& loss_type, const torch::Tensor& rrmse_weights) {
  auto line = [](const char* text) {
    vesk::lib_print("{}\n", text);
    flush();
  };
  if (loss_type == "MSE") {
    line("Using MSE Loss.");
    return criterion_mse;
  }
  // The loss is the same as for MSE; what sets this type apart is in fit, which adjusts the batch
  // size and forces streaming.
  if (loss_type == "S2_SR") {
    line("Using MSE Loss (S2_SR structured batches).");
    return criterion_mse;
  }
  if (loss_type == "MSE_REL" || loss_type == "MSE_REL03") {
    const double floor = loss_type == "MSE_REL" ? 0.05 : 0.03;
    line(loss_type == "MSE_REL" ? "Using relative MSE Loss." : "Using relative MSE Loss (min scale 0.03).");
    return [floor](const torch::Tensor& p, const torch::Tensor& t) {
      return relative_loss(p, t, torch::full({1}, floor, t.options()));
    };
  }
  if (loss_type == "MSE_REL_B3_03") {
    line("Using relative MSE Loss (B3 min scale 0.03, others 0.05).");
    return [](const torch::Tensor& p, const torch::Tensor& t) {
      auto floors = torch::full({t.size(1)}, 0.05, t.options());
      // Column index 2 is the third band. The size check leaves targets with fewer bands at the
      // common floor of 0.05 instead of indexing out of range.
      if (t.size(1) > 2) floors.index_put_({2}, 0.03);
      return relative_loss(p, t, floors);
    };
  }
  if (loss_type == "MSE_RRMSE") {
    line("Using global band-wise RRMSE Loss.");
    // The weights are captured by value as a tensor handle, so they stay alive with the returned
    // function. They hold one entry per band and are broadcast over the rows.
    return [rrmse_weights](const torch::Tensor& p, const torch::Tensor& t) {
      auto finite = torch::isfinite(t);
      auto d = p - safe_targets(t, finite);
      return masked_mean(d * d * rrmse_weights, finite);
    };
  }
  if (loss_type == "L1") {
    line("Using L1 Loss.");
    return [](const torch::Tensor& p, const torch::Tensor& t) {
      auto finite = torch::isfinite(t);
      return masked_mean((p - safe_targets(t, finite)).abs(), finite);
    };
  }
  if (loss_type == "MSE_SAM") {
    line("Using MSE_SAM Loss.");
    return
        [](const torch::Tensor& p, const torch::Tensor& t) { return criterion_mse(p, t) + 0.01 * criterion_sam(p, t); };
  }
  if (loss_type == "MSE_LAI_FPAR") {
    line("Using MSE_LAI_FPAR Loss.");
    return [](const torch::Tensor& p, const torch::Tensor& t) {
      // Slices instead of selecting single columns, which keeps the band dimension that
      // criterion_mse sums over. The second column's error counts five times, and fit has already
      // made sure that two columns exist.
      return criterion_mse(p.slice(1, 0, 1), t.slice(1, 0, 1)) +
             5.0 * criterion_mse(p.slice(1, 1, 2), t.slice(1, 1, 2));
    };
  }
  throw ValueError("Unknown loss_type '" + loss_type + "'");
}

// ---------------------------------------------------------------------------
// fit

namespace {

// Everything one fit call shares between its two training loops. The object, the options and the
// pointers are borrowed from fit, which must set optimizer, scaler, schedule, loss_fn and plan
// before a loop starts. Because both loops use the same instance, a run that moves from memory to
// streaming keeps its Adam moments, loss scale, learning-rate position and step total.
struct TrainState {
  TrainState(VESKCompressor& s, const GpuFitOptions& opts, torch::Device d) : self(s), o(opts), dev(d) {}
  VESKCompressor& self;
  const GpuFitOptions& o;
  torch::Device dev;
  torch::optim::Adam* optimizer = nullptr;
  GradScaler* scaler = nullptr;
  CosineSchedule* schedule = nullptr;
  LossFn loss_fn;
  std::optional<double> rrmse_scale;
  // plan.steps limits the uniform steps of a loop, while plan.optimizer_steps sets the length of
  // the progress bar and of the learning-rate curve.
  StepPlan plan;
  std::int64_t batch_size = 0;
  std::int64_t total_pixels = 0;
  std::int64_t spatial_size = 0;
  EarlyStopOptions es_options;
  EarlyStopState es;
  // Kept on the device and read back once per epoch, so that early stopping does not need a host
  // read for each batch.
  torch::Tensor es_sum;
  // Counted separately from the uniform steps, because a step that draws no valid pixel is skipped
  // and adds no loss.
  std::int64_t es_count = 0;
  std::int64_t steps_done = 0;  // optimiser steps of the whole call
  FitReport report;
  // Seeded from the system, so two runs differ. It drives the in-memory passes and the streaming
  // sampler's seed; the with-replacement and importance draws come from LibTorch's own generator.
  std::mt19937_64 rng{std::random_device{}()};

  // One optimiser step; returns (total loss, main loss), detached.
  std::pair<torch::Tensor, torch::Tensor> train_step(const torch::Tensor& coords, const torch::Tensor& targets) {
    oom_point("train_step");
    optimizer->zero_grad();
    torch::Tensor loss, loss_main;
    {
      AutocastScope amp(self.use_amp);
      auto coords_f = coords.to(torch::kFloat32);
      auto [preds, offsets] = self.model->forward(coords_f);
      auto p = preds.to(torch::kFloat32);
      auto t = targets.to(torch::kFloat32);
      loss_main = loss_fn(p, t);
      auto total = loss_main;
      // Penalises the mean squared deformation offset, so the deformation stays small unless it
      // lowers the main loss. Networks without deformation may return an undefined tensor, which
      // is skipped.
      if (offsets.defined()) total = total + offsets.pow(2).mean();
      const double ref_t = self.model->ref_t_for_deformation();
      // A negative reference time switches this term off. Otherwise rows whose last coordinate,
      // the time, lies within 1e-5 of the reference get an extra squared-error term and so pull
      // harder than other rows. The tolerance is needed because the times are float32 values
      // compared with a double.
      if (ref_t >= 0.0) {
        auto is_ref = (coords_f.select(1, coords_f.size(1) - 1) - ref_t).abs() < 1e-5;
        if (is_ref.any().item<bool>()) {
          auto pr = p.index({is_ref});
          auto tr = t.index({is_ref});
          auto finite = torch::isfinite(tr);
          auto d = pr - safe_targets(tr, finite);
          total = total + masked_mean(d * d, finite);
        }
      }
      loss = total;
    }
    const double value = loss.item<double>();
    // Tested before backward, so a NaN or infinite loss stops training while the weights are still
    // those of the previous step. Overflow in the gradients alone is another matter: the scaler
    // skips that step and training goes on.
    if (!std::isfinite(value)) {
      throw RuntimeError(
          fmt::format("training loss is not finite ({}) at optimiser step {} (loss_type '{}'); the "
                      "weights were left as they were before this step",
                      value, steps_done, o.loss_type));
    }
    scaler->scale(loss).backward();
    scaler->step(*optimizer);
    scaler->update();
    // Advances even when the scaler skipped the update, so the learning rate follows the number of
    // attempted steps, and so does steps_done.
    schedule->step();
    ++steps_done;
    return {loss.detach(), loss_main.detach()};
  }

  // Adds a uniform step's loss; true when early stopping ends training.
  bool early_stop_step(std::int64_t uniform_count, const torch::Tensor& loss_main, ProgressBar& bar,
                       const char* label) {
    if (!o.early_stop) return false;
    es_sum.add_(loss_main.to(torch::kFloat32));
    es_count += 1;
    // Only an exact multiple closes an epoch. With 200 steps per epoch, uniform step 400 ends
    // epoch 2 and steps 401 to 599 merely add to the sum.
    if (uniform_count % plan.es_steps_per_epoch != 0) return false;
    const std::int64_t epoch_idx = uniform_count / plan.es_steps_per_epoch;
    const double mean = (es_sum / static_cast<double>(std::max<std::int64_t>(es_count, 1))).item<double>();
    // A new tensor restarts the sum, so each epoch's mean covers its own steps alone.
    es_sum = torch::zeros({}, torch::TensorOptions().dtype(torch::kFloat32).device(dev));
    es_count = 0;
    if (es.end_epoch(epoch_idx, mean, es_options)) {
      bar.set_description(fmt::format("{}  [early stop @ epoch {} ema={:.3e}]", label, epoch_idx, *es.ema));
      return true;
    }
    return false;
  }

  void postfix(ProgressBar& bar, std::int64_t opt_step, const torch::Tensor& lt, const torch::Tensor& lm) {
    // Reading the losses makes the host wait for the device, so the display is refreshed only
    // every 1000 optimiser steps.
    if (opt_step % 1000 != 0) return;
    bar.set_postfix(
        join_postfix(progress_postfix(lt.item<double>(), lm.item<double>(), schedule->first_lr(), rrmse_scale)));
  }
};

// Draws indices with replacement, in proportion to the weights behind the running sum. Weights 1
// and 3 give the sums 1 and 4; a random value of 0.5 selects index 0 and 2.5 selects index 1, so
// index 1 comes up three times in four. The clamp catches a value that rounding pushes past the
// last sum.
torch::Tensor cdf_draw(const torch::Tensor& cdf, std::int64_t count, std::int64_t n, const torch::Device& dev) {
  auto r = torch::rand({count}, torch::TensorOptions().dtype(torch::kFloat32).device(dev)) * cdf[-1];
  return torch::searchsorted(cdf, r).clamp_max_(n - 1);
}

// Trains with the whole value table on the device. Running out of device memory while loading or
// training throws to fit, which then switches to streaming; only the importance index handles that
// failure here. Uniform steps walk through the valid pixels in shuffled order, and correction
// steps drawn by error are mixed in after the warmup.
void run_in_memory(TrainState& st) {
  VESKCompressor& self = st.self;
  const auto& o = st.o;
  const auto& dev = st.dev;
  vesk::lib_print("[Mode: In-Memory] Loading all data to device ({})...\n", self.device);
  flush();
  oom_point("copy_values");
  const HostTable& table = *self.cpu_values;
  // A view of the host table without a copy. When the device is the CPU and the table is already
  // float32, the training tensor still points at this memory, so the table must stay alive and
  // unchanged during the loop.
  auto host_values = torch::from_blob(table.data(), {table.rows(), table.cols()},
                                      table.dtype() == VolumeDType::float16 ? torch::kHalf : torch::kFloat32);
  // Host arithmetic stays in float32 (LibTorch's CPU kernels lack several half ones).
  torch::Tensor gpu_all_values = dev.is_cpu() ? host_values.to(torch::kFloat32) : host_values.to(dev);
  const auto& mask = *self.cpu_mask;
  auto gpu_all_mask =
      torch::from_blob(const_cast<bool*>(mask.data()), {static_cast<std::int64_t>(mask.size())}, torch::kBool).to(dev);
  auto gpu_xyz = host_tensor(*self.xyz_cache).to(dev);
  auto gpu_lut = host_tensor(*self.time_lut).to(dev);

  std::vector<std::int64_t> valid_pos;
  bool use_perm = false;
  oom_point("valid_index");
  try {
    for (std::size_t i = 0; i < mask.size(); ++i) {
      // Position i is frame times spatial_size plus pixel, in the same order as the value table's
      // rows, so one number addresses both the target and its coordinates.
      if (mask[i]) valid_pos.push_back(static_cast<std::int64_t>(i));
    }
    // The index holds one 64-bit position per valid pixel, whatever the cube's size.
    const auto bytes = sizeof(decltype(valid_pos)::value_type);
    // Eight bytes per valid pixel: ten million of them take 80,000,000 / 1048576, or about 76 MB.
    vesk::lib_print(
        "  [sampling] without-replacement over {} valid pixels (CPU index {:.0f} MB, strided, ~2 MB/step to device)\n",
        valid_pos.size(), static_cast<double>(bytes) * static_cast<double>(valid_pos.size()) / 1048576.0);
    // Set only once the index is complete. If host memory runs out first, the partial index is
    // released and the loop draws random positions and filters them by the mask instead.
    use_perm = true;
  } catch (const std::bad_alloc&) {
    vesk::lib_print("  [sampling] index array too large for RAM -> with-replacement random\n");
    valid_pos.clear();
    valid_pos.shrink_to_fit();
  }
  const auto n_valid = static_cast<std::int64_t>(valid_pos.size());
  // Starting at the end of a pass makes the first step choose an offset and a stride.
  std::int64_t perm_cur = n_valid;
  std::int64_t pass_offset = 0;
  std::int64_t pass_stride = 1;

  // Importance sampling needs the index of valid positions, so it is off whenever that index could
  // not be built.
  bool imp_on = o.importance_sampling && st.plan.importance_extra_frac > 0.0 && use_perm && n_valid > 0;
  torch::Tensor imp_pos, imp_weights, imp_cdf;
  std::int64_t imp_refresh_steps = 1;
  bool imp_active = false;
  if (imp_on) {
    try {
      oom_point("importance_tensors");
      imp_pos = torch::from_blob(valid_pos.data(), {n_valid}, torch::kInt64).to(dev).clone();
      // These ones are replaced by real weights before the first draw. Allocating them here means
      // a shortage of device memory shows up where it only turns importance sampling off.
      imp_weights = torch::ones({n_valid}, torch::TensorOptions().dtype(torch::kFloat32).device(dev));
    } catch (const std::exception& e) {
      if (!is_device_oom(e)) throw;
      vesk::lib_print("  [importance] index/weights don't fit VRAM -> uniform sampling\n");
      imp_on = false;
    }
  }
  if (imp_on) {
    // Epochs are converted to uniform steps: 250 steps per epoch and a refresh every 2 epochs give
    // 500. The minimum of 1 matters because this value is the divisor of a remainder in the loop.
    imp_refresh_steps =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(st.plan.es_steps_per_epoch) *
                                                            static_cast<double>(o.imp_refresh_epochs)));
    vesk::lib_print(
        "  [importance] ON: uniform warmup {} steps ({:.0f}%), then +{:.1f}% error^{} correction steps; refresh "
        "every {} uniform steps\n",
        st.plan.imp_warmup_steps, o.imp_warmup_frac * 100.0, st.plan.importance_extra_frac * 100.0,
        real_text(o.imp_alpha), imp_refresh_steps);
  }
  flush();

  // Turns flat positions into network inputs and targets. The coordinate layout must match the one
  // in importance_weights, or errors would be measured at other points than those trained on.
  auto gpu_batch = [&](const torch::Tensor& idx) {
    auto f = torch::div(idx, st.spatial_size, "floor");
    auto s = torch::remainder(idx, st.spatial_size);
    auto coords = torch::cat({gpu_xyz.index_select(0, s), gpu_lut.index_select(0, f).unsqueeze(1)}, 1);
    return std::make_pair(coords, gpu_all_values.index_select(0, idx));
  };

  ProgressBar bar("Training (In-Memory)", st.plan.optimizer_steps);
  std::int64_t optimizer_step = 0;
  double budget = 0.0;
  for (std::int64_t uniform_step = 0; uniform_step < st.plan.steps; ++uniform_step) {
    torch::Tensor valid_indices;
    if (use_perm) {
      if (n_valid == 0) {
        // Zero-filled training over a mask without a single true entry.
        throw RuntimeError("no valid sample to train on: every entry of the training mask is false");
      }
      // Each pass gets a new random offset and stride, so the order changes without shuffling or
      // storing a second index.
      if (perm_cur >= n_valid) {
        perm_cur = 0;
        pass_offset = std::uniform_int_distribution<std::int64_t>(0, n_valid - 1)(st.rng);
        pass_stride = rand_coprime_stride(n_valid, st.rng);
      }
      // The last batch of a pass takes what is left: 1000 valid pixels with a batch of 300 give
      // batches of 300, 300, 300 and 100.
      const std::int64_t take = std::min(n_valid - perm_cur, st.batch_size);
      std::vector<std::int64_t> sel(static_cast<std::size_t>(take));
      for (std::int64_t i = 0; i < take; ++i) {
        const std::int64_t k = perm_cur + i;
        // Steps through the index by a fixed stride, wrapping around. With 10 positions, offset 4
        // and stride 3, k = 0, 1, 2, 3 gives 4, 7, 0, 3. A stride that shares no factor with
        // n_valid reaches each position exactly once per pass; with any other stride some pixels
        // would repeat and others be missed.
        sel[static_cast<std::size_t>(i)] =
            valid_pos[static_cast<std::size_t>((pass_offset + k * pass_stride % n_valid) % n_valid)];
      }
      // The clone matters on the CPU, where moving to the device returns the same view: sel is
      // destroyed at the end of this block while the tensor is used after it.
      valid_indices = torch::from_blob(sel.data(), {take}, torch::kInt64).to(dev).clone();
      perm_cur += take;
    } else {
      auto indices =
          torch::randint(st.total_pixels, {st.batch_size}, torch::TensorOptions().dtype(torch::kInt64).device(dev));
      // Filtering leaves fewer rows than batch_size, roughly in proportion to the share of valid
      // pixels. If nothing remains, the uniform step is used up without an optimiser step.
      valid_indices = indices.index({gpu_all_mask.index_select(0, indices)});
      if (valid_indices.numel() == 0) continue;
    }
    auto [coords, targets] = gpu_batch(valid_indices);
    auto [lt, lm] = st.train_step(coords, targets);
    ++optimizer_step;
    bar.update(1);
    st.postfix(bar, optimizer_step, lt, lm);
    // Only uniform batches feed early stopping. Correction batches favour badly fitted pixels, and
    // their higher losses would distort the epoch mean.
    if (st.early_stop_step(uniform_step + 1, lm, bar, "Training (In-Memory)")) break;
    if (imp_on && uniform_step >= st.plan.imp_warmup_steps) {
      // The first pass after the warmup computes the weights at once; later ones recompute them at
      // the refresh interval, since errors change as the model learns. Each refresh runs the model
      // over all valid pixels, which is why it is not done every step.
      if (!imp_active || (uniform_step - st.plan.imp_warmup_steps) % imp_refresh_steps == 0) {
        oom_point("importance_weights");
        imp_weights = importance_weights(self, imp_pos, gpu_all_values, gpu_xyz, gpu_lut, st.spatial_size,
                                         st.batch_size, o.imp_alpha);
        imp_cdf = torch::cumsum(imp_weights, 0);
        imp_active = true;
      }
      // Accumulates the fraction of extra steps owed. At 0.125, eight uniform steps add up to 1
      // and pay for one correction step; the remainder is carried over rather than dropped.
      budget += st.plan.importance_extra_frac;
      if (budget >= 1.0) {
        const std::int64_t count = std::min(n_valid, st.batch_size);
        auto ci = cdf_draw(imp_cdf, count, n_valid, dev);
        // The draw yields places in the list of valid pixels, so imp_pos has to translate them to
        // flat positions first.
        auto [cc, ct] = gpu_batch(imp_pos.index_select(0, ci));
        st.train_step(cc, ct);
        ++optimizer_step;
        budget -= 1.0;
        bar.update(1);
      }
    }
  }
  bar.close();
}

// Trains from pools that a producer prepares, holding one pool on the device at a time. Uniform
// steps take consecutive slices of a pool, and importance sampling works inside the current pool
// instead of over the whole data set.
void run_streaming(TrainState& st) {
  VESKCompressor& self = st.self;
  const auto& o = st.o;
  const auto& dev = st.dev;
  vesk::lib_print("[Mode: Threaded Streaming] Double-Buffering Enabled.\n");
  // The producer is given this size for each pool; the loop still goes by the size of the pool it
  // receives.
  const std::int64_t sbs = super_batch_size_for(st.batch_size);
  vesk::lib_print(" -> Super Batch Size: {}\n", sbs);
  const bool imp_stream = o.importance_sampling && st.plan.importance_extra_frac > 0.0;
  if (imp_stream) {
    vesk::lib_print(
        "  [importance] ON (streaming, per-pool): uniform warmup {} steps ({:.0f}%), then error^{} correction "
        "within each pool (+{:.1f}% steps)\n",
        st.plan.imp_warmup_steps, o.imp_warmup_frac * 100.0, real_text(o.imp_alpha),
        st.plan.importance_extra_frac * 100.0);
  }
  flush();
  const NDArray<float>& lut = *self.time_lut;
  const std::uint64_t seed = st.rng();
  std::unique_ptr<SuperBatchSampler> sampler =
      self.streaming_source ? make_streaming_sampler(self, lut, seed)
                            : make_standard_sampler(self, st.total_pixels, st.spatial_size, lut, seed);
  // The producer is stopped and joined on every way out of this scope.
  SuperBatchProducer producer(std::move(sampler), sbs);

  std::int64_t uniform_count = 0;
  std::int64_t optimizer_step = 0;
  double budget = 0.0;
  ProgressBar bar("Training (Stream)", st.plan.optimizer_steps);
  bool stopped = false;
  while (uniform_count < st.plan.steps && !stopped) {
    SuperBatch sb = producer.take();
    auto coords_pool = host_tensor(sb.coords).to(dev);
    auto targets_pool = host_tensor(sb.targets).to(dev);
    const std::int64_t pool_size = coords_pool.size(0);
    // Rounded up so the tail of the pool is trained on too: 2500 rows with a batch of 1000 make
    // three steps, the last with 500 rows.
    const auto inner_steps = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(static_cast<double>(pool_size) / static_cast<double>(st.batch_size))));
    torch::Tensor pool_cdf;
    // Tested once per pool. A pool that begins before the warmup is over therefore stays uniform
    // to its end, even if the warmup runs out halfway through it.
    if (imp_stream && uniform_count >= st.plan.imp_warmup_steps && pool_size > 0) {
      // The guard ends with this block, before the training steps below, which need gradients.
      torch::NoGradGuard no_grad;
      self.model->train(false);
      auto perr = torch::empty({pool_size}, torch::TensorOptions().dtype(torch::kFloat32).device(dev));
      for (std::int64_t i = 0; i < pool_size; i += st.batch_size) {
        const std::int64_t j = std::min(i + st.batch_size, pool_size);
        torch::Tensor pred;
        {
          AutocastScope amp(self.use_amp);
          pred = self.model->forward(coords_pool.slice(0, i, j).to(torch::kFloat32)).first.to(torch::kFloat32);
        }
        auto tgt = targets_pool.slice(0, i, j).to(torch::kFloat32);
        auto finite = torch::isfinite(tgt);
        auto diff = torch::where(finite, pred - safe_targets(tgt, finite), torch::zeros_like(pred));
        // The same score as in importance_weights, per pool row: mean squared error over the
        // finite bands, then the power and the small offset. A change to one formula should be
        // made in the other as well. The scores are taken once and not refreshed while the pool is
        // in use.
        perr.slice(0, i, j).copy_((diff * diff).sum(1) / finite.sum(1).to(torch::kFloat32).clamp_min(1e-8));
      }
      self.model->train(true);
      perr.clamp_min_(0.0).pow_(o.imp_alpha).add_(1e-8);
      pool_cdf = torch::cumsum(perr, 0);
    }
    for (std::int64_t inner = 0; inner < inner_steps; ++inner) {
      // A pool can hold more batches than the plan has left, so the limit is checked inside the
      // pool as well.
      if (uniform_count >= st.plan.steps) break;
      const std::int64_t start = inner * st.batch_size;
      const std::int64_t end = std::min(start + st.batch_size, pool_size);
      auto [lt, lm] = st.train_step(coords_pool.slice(0, start, end), targets_pool.slice(0, start, end));
      ++optimizer_step;
      ++uniform_count;
      bar.update(1);
      st.postfix(bar, optimizer_step, lt, lm);
      if (st.early_stop_step(uniform_count, lm, bar, "Training (Stream)")) {
        stopped = true;
        break;
      }
      // Undefined for pools without importance sampling. The budget lives outside the pool loop,
      // so a fraction earned in one pool is carried into the next.
      if (pool_cdf.defined()) {
        budget += st.plan.importance_extra_frac;
        if (budget >= 1.0) {
          const std::int64_t take = std::min(st.batch_size, pool_size);
          auto mi = cdf_draw(pool_cdf, take, pool_size, dev);
          st.train_step(coords_pool.index_select(0, mi), targets_pool.index_select(0, mi));
          ++optimizer_step;
          budget -= 1.0;
          bar.update(1);
        }
      }
    }
  }
  producer.stop();
  bar.close();
}

}  // namespace

// Validates, plans, picks a training loop and runs it. It returns false only when there are no
// valid pixels, and true after a full or early-stopped run; unusable settings or data throw.
// last_fit is written only at the end of a completed run, so a false return or an exception leaves
// the previous report in place.
bool VESKCompressor::fit(const GpuFitOptions& o) {
  if (!model) throw RuntimeError("fit needs a model: call build_vesk_model first");
  // Settings that cannot work are refused before anything is trained or printed.
  if (!is_known_loss_type(o.loss_type)) {
    throw ValueError(
        "loss_type must be one of MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, MSE_RRMSE, L1, MSE_SAM, "
        "MSE_LAI_FPAR, S2_SR; got '" +
        o.loss_type + "'");
  }
  std::int64_t batch_size = o.batch_size;
  if (o.loss_type == "S2_SR") {
    // The sampler for this loss works on groups of four rows, so the requested size is adjusted
    // first and the result is what the remaining checks and the plan use.
    batch_size = s2_sr_batch_size(batch_size);
    if (batch_size < 4) {
      throw ValueError("S2_SR needs a batch size of at least 4 (a multiple of 4), got " + std::to_string(o.batch_size));
    }
  }
  if (batch_size < 1) throw ValueError("batch_size must be at least 1, got " + std::to_string(batch_size));
  if (o.loss_type == "MSE_LAI_FPAR" && model->output_dim() < 2) {
    throw ValueError("MSE_LAI_FPAR needs two output columns (LAI, FPAR); the model has " +
                     std::to_string(model->output_dim()));
  }
  const double extra_frac_env = env_float("VESKLIB_IMPORTANCE_EXTRA_FRAC", 0.125);
  const std::optional<double> stream_env = env_float_opt("VESKLIB_STREAM_THRESHOLD_GB");
  if (!meta_info.contains("timestamps")) throw KeyError("'timestamps'");
  const auto n_files = static_cast<std::int64_t>(meta_info["timestamps"].size());
  const std::int64_t h = json_int(meta_info, "height");
  const std::int64_t w = json_int(meta_info, "width");
  // Both training loops read these two tables, whereas the value table and the mask are optional
  // when a streaming source supplies the samples.
  if (!xyz_cache || !time_lut) throw ValueError("xyz_cache: prepare the training data before fit");
  if (!streaming_source && (!cpu_values || !cpu_mask)) {
    throw ValueError("cpu_values: prepare the training data before fit");
  }

  TrainState st(*this, o, torch_device(device));
  auto mem = device_memory();
  if (cuda_available() && mem) mem->empty_cache();

  std::unique_ptr<torch::optim::Adam> optimizer;
  // Two groups are built only if a separate hash rate is given and differs from the main one;
  // otherwise a single group covers all parameters of the model.
  const bool two_groups = o.lr_hash && *o.lr_hash != o.lr;
  if (two_groups) {
    auto [hash, mlp] = split_optimizer_params(*this);
    std::vector<torch::optim::OptimizerParamGroup> groups;
    groups.emplace_back(hash, std::make_unique<torch::optim::AdamOptions>(*o.lr_hash));
    groups.emplace_back(mlp, std::make_unique<torch::optim::AdamOptions>(o.lr));
    optimizer = std::make_unique<torch::optim::Adam>(groups, torch::optim::AdamOptions(o.lr));
    vesk::lib_print("Training Start: epochs={}, LR_hash={} / LR_mlp={} (Device: {})\n", o.epochs, real_text(*o.lr_hash),
               real_text(o.lr), device);
  } else {
    optimizer = std::make_unique<torch::optim::Adam>(model->parameters(), torch::optim::AdamOptions(o.lr));
    vesk::lib_print("Training Start: epochs={}, LR={} (Device: {})\n", o.epochs, real_text(o.lr), device);
  }
  // Scaler, optimiser and schedule are locals of this function, and TrainState only points at
  // them, so the state must not be used after fit returns.
  GradScaler scaler(use_amp);
  st.optimizer = optimizer.get();
  st.scaler = &scaler;

  // Census.
  st.total_pixels = n_files * h * w;
  st.spatial_size = h * w;
  if (batch_size != o.batch_size) vesk::lib_print("Warning: Batch size adjusted to {} for S2_SR mode.\n", batch_size);
  st.batch_size = batch_size;
  std::int64_t num_valid = 0;
  // A streaming source has its mask left uncounted, and zero-filled training uses invalid pixels
  // as well, so in both cases all pixels enter the plan.
  if (o.force_zero_training || streaming_source) {
    num_valid = st.total_pixels;
  } else {
    vesk::lib_print("Counting valid pixels in chunks (Total: {})...\n", cpu_mask->size());
    for (bool f : *cpu_mask) num_valid += f ? 1 : 0;
  }
  if (num_valid == 0) {
    vesk::lib_print("Warning: No valid pixels found! Skipping training.\n");
    flush();
    return false;
  }
  vesk::lib_print("Total Pixels: {}\n", st.total_pixels);
  vesk::lib_print("Valid Pixels: {} (Ratio: {:.2f}%)\n", num_valid,
             100.0 * static_cast<double>(num_valid) / static_cast<double>(std::max<std::int64_t>(1, st.total_pixels)));

  // Plan, early stop, schedule.
  st.plan = plan_steps(num_valid, batch_size, o.epochs, o.importance_sampling, o.imp_warmup_frac, extra_frac_env);
  vesk::lib_print("{}\n", plan_line(st.plan, batch_size));
  st.es_options = {.patience = o.early_stop_patience,
                   .min_delta_rel = o.early_stop_min_delta_rel,
                   .warmup_epochs = o.early_stop_warmup_epochs,
                   .ema_alpha = o.early_stop_ema_alpha};
  st.es_sum = torch::zeros({}, torch::TensorOptions().dtype(torch::kFloat32).device(st.dev));
  if (o.early_stop) {
    vesk::lib_print(
        "Early stop ON: patience={} epochs, min_delta_rel={}, ema_alpha={}, warmup={} epochs (1 epoch = {} "
        "steps).\n",
        o.early_stop_patience, real_text(o.early_stop_min_delta_rel), real_text(o.early_stop_ema_alpha),
        o.early_stop_warmup_epochs, st.plan.es_steps_per_epoch);
  }
  // Created after the plan, which supplies its length, and before the first step, while the groups
  // still hold their initial rates.
  CosineSchedule schedule(*optimizer, st.plan.optimizer_steps);
  st.schedule = &schedule;

  // Loss.
  torch::Tensor rrmse_w;
  if (o.loss_type == "MSE_RRMSE") {
    // These weights are computed from the value table in host memory, so this loss cannot run from
    // a streaming source alone.
    if (!cpu_values) throw ValueError("TCNN MSE_RRMSE requires materialized CPU training values");
    if (!meta_info.contains("data_range")) throw KeyError("'data_range'");
    const RrmseWeights rw = rrmse_loss_weights(*cpu_values, *cpu_mask, meta_info["data_range"],
                                               meta_info.value("use_log", false), o.force_zero_training);
    st.rrmse_scale = rw.scale;
    std::vector<float> wf(rw.weights.begin(), rw.weights.end());
    rrmse_w = torch::tensor(wf, torch::kFloat32).to(st.dev);
    vesk::lib_print("TCNN loss: global band-wise relative MSE (power={}, weights={})\n", vector_text(rw.band_power, 4),
               vector_text(rw.weights, 3));
  }
  st.loss_fn = select_loss(o.loss_type, rrmse_w);

  // Routing.
  std::int64_t data_size = 0;
  if (cpu_values) {
    data_size = cpu_values->size() * cpu_values->element_size();
  } else {
    // Without a table in memory, the size is estimated from the pixel and band counts.
    data_size = st.total_pixels * json_int(meta_info, "n_bands") * bytes_per_pixel;
  }
  double stream_gb = 6.0;
  if (stream_env) {
    stream_gb = *stream_env;
  } else if (cuda_available() && mem) {
    // Half of the second figure from mem_get_info, but not below 2 GB: 24 GB gives a cutoff of 12,
    // and 3 GB gives 2 instead of 1.5. The environment variable takes precedence, and without CUDA
    // the cutoff stays at 6 GB.
    stream_gb = std::max(static_cast<double>(mem->mem_get_info().second) / 1073741824.0 * 0.5, 2.0);
  }
  bool use_streaming = static_cast<double>(data_size) > stream_gb * 1073741824.0;
  vesk::lib_print("  [router] in-memory cutoff {:.1f} GB  (this chunk {:.2f} GB)\n", stream_gb,
             static_cast<double>(data_size) / 1073741824.0);
  if (o.loss_type == "S2_SR") {
    use_streaming = true;
    vesk::lib_print("Force Streaming Mode for S2_SR to ensure structured batch sampling.\n");
  }
  if (streaming_source) {
    use_streaming = true;
    vesk::lib_print("Force Streaming Mode: zarr_streaming source detected.\n");
  }
  if (o.importance_sampling && !use_streaming && mem) {
    // Adds one byte per pixel for the mask and 16 bytes per valid pixel, which matches the 8-byte
    // position, 4-byte weight and 4-byte running sum that run_in_memory holds, plus 1 GB of
    // headroom. The run goes to streaming if this exceeds 90% of the free memory, for example 18
    // GB when 20 GB are free.
    const double est = static_cast<double>(data_size + st.total_pixels + num_valid * 16) + 1073741824.0;
    const auto free_b = static_cast<double>(mem->mem_get_info().first);
    if (est > free_b * 0.9) {
      use_streaming = true;
      vesk::lib_print(
          "  [importance] Full-GPU footprint ~{:.1f} GB > {:.1f} GB free -> routing to streaming (per-pool "
          "importance, works at any size)\n",
          est / 1073741824.0, free_b * 0.9 / 1073741824.0);
    }
  }
  flush();

  model->train(true);
  if (!use_streaming) {
    try {
      run_in_memory(st);
    } catch (const std::exception& e) {
      if (!is_device_oom(e)) throw;
      vesk::lib_print("OOM in in-memory mode! Falling back to Streaming...\n");
      // The tensors local to run_in_memory have been destroyed by the time this handler runs, so
      // their cached memory can be released before streaming allocates its pools.
      if (mem) mem->empty_cache();
      use_streaming = true;
      st.report.handed_over = true;
    }
  }
  // Must be read before streaming starts, because both loops add to the same counter. If 400 steps
  // ran in memory and the total ends at 5000, streaming is credited with 4600.
  st.report.in_memory_steps = st.steps_done;
  if (use_streaming) run_streaming(st);
  st.report.streaming_steps = st.steps_done - st.report.in_memory_steps;
  st.report.optimizer_steps = st.steps_done;
  // Repeats the lower bound from the CosineSchedule constructor, so the report shows the length
  // that was really used.
  st.report.schedule_t_max = std::max<std::int64_t>(1, st.plan.optimizer_steps);
  st.report.final_lr = schedule.first_lr();
  st.report.epochs_judged = st.es.epochs_judged;
  st.report.stopped_at = st.es.stopped_at;
  last_fit = st.report;
  if (o.early_stop && st.es.stopped_at) {
    vesk::lib_print("Training Done (early stopped at epoch {} of {}).\n", *st.es.stopped_at, o.epochs);
  } else {
    vesk::lib_print("Training Done.\n");
  }
  flush();
  return true;
}

}  // namespace vesk::gpu
