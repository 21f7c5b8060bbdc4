// Reader construction, reset, memory estimate, denormalisation and geographic
// lookup. Loading lives in reader_load.cpp, the queries in
// reader_reconstruct.cpp.

#include "vesk/reader/reader.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/reader/cuda_network.hpp"
#include "vesk/reader/runtime_args.hpp"
#include "vesk/reader/runtime_decoder.hpp"

namespace vesk {

namespace {

// The views point at string literals, so an entry, or a reference from mode_map(), stays valid for
// the whole run.
constexpr std::array<VESKReader::ModeEntry, 4> kModeMap = {{
    {"native_cpu", "native", "cpu"},
    {"native_wgpu", "native", "wgpu"},
    {"native_cuda", "native", "cuda"},
    {"tcnn_cuda", "tcnn", "cuda"},
}};

const char* const kTcnnNoTensorLibrary =
    "mode='tcnn_cuda' requires PyTorch CUDA and tiny-cuda-nn's torch bindings. The default native modes do not "
    "require them.";
const char* const kTcnnNoBindings =
    "mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as 'tinycudann'. Build/install tiny-cuda-nn "
    "for your CUDA/PyTorch environment first.";
const char* const kTcnnNoCuda =
    "mode='tcnn_cuda' requires torch.cuda.is_available(). Use mode='native_wgpu' or mode='native_cpu' on non-CUDA "
    "systems.";

// The three prerequisites of "tcnn_cuda", tested in this order.
std::shared_ptr<const CudaNetworkBackend> require_cuda_backend() {
  std::shared_ptr<const CudaNetworkBackend> backend = cuda_network_backend();
  if (!backend || !backend->tensor_library) throw ImportError(kTcnnNoTensorLibrary);
  // Missing callables are reported by a throw inside this try, so that they reach the same handler
  // as a failing load_bindings.
  try {
    if (!backend->load_bindings || !backend->make_network) {
      throw ImportError("this build carries no CUDA network library");
    }
    backend->load_bindings();
  } catch (const std::exception&) {
    // The caller gets one message for whatever std::exception arrived; the original travels along
    // as the nested exception.
    std::throw_with_nested(ImportError(kTcnnNoBindings));
  }
  // An unset cuda_available counts as no CUDA, and testing it first keeps an empty callable from
  // being called.
  if (!backend->cuda_available || !backend->cuda_available()) throw RuntimeError(kTcnnNoCuda);
  return backend;
}

// The result refers into d, so d must outlive it; a temporary passed here would leave it dangling.
const Json& require_key(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

}  // namespace

const std::array<VESKReader::ModeEntry, 4>& VESKReader::mode_map() { return kModeMap; }

VESKReader::VESKReader(std::string_view mode, const ReaderOptions& options) {
  const ModeEntry* entry = nullptr;
  for (const ModeEntry& e : kModeMap) {
    if (e.mode == mode) entry = &e;
  }
  if (!entry) {
    throw ValueError("Invalid mode '" + std::string(mode) +
                     "'. Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda");
  }
  // The test is on the backend, not the device: "native_cuda" also runs on "cuda" but needs none
  // of these prerequisites.
  if (entry->backend == "tcnn") cuda_backend_ = require_cuda_backend();
  backend_ = std::string(entry->backend);
  device_ = std::string(entry->device);
  mode_ = std::string(mode);
  // Outside native_wgpu this flag, true by default, is quietly cleared, while a pool, null by
  // default, is refused below.
  gpu_quantized_upload_ = options.gpu_quantized_upload && mode == "native_wgpu";
  if (options.decoder_pool && mode != "native_wgpu") {
    throw ValueError("decoder_pool is only supported by mode='native_wgpu'");
  }
  decoder_pool_ = options.decoder_pool;
}

// Defined here because the header only forward-declares the decoder and network types, and
// unique_ptr needs them complete to delete them.
VESKReader::~VESKReader() = default;

void VESKReader::reset() {
  // Must run before empty_cache, which can only hand back blocks that have already been freed.
  clear_decoded_state();
  // Host memory is returned by the destructors above; the CUDA allocator
  // keeps freed device blocks cached until it is asked to let them go.
  if (auto backend = cuda_network_backend(); backend && backend->tensor_library && backend->empty_cache &&
                                             backend->cuda_available && backend->cuda_available()) {
    backend->empty_cache();
  }
}

std::int64_t VESKReader::estimated_resident_bytes() const {
  return estimated_resident_bytes_ + mask_cache_bytes() + residual_cache_bytes();
}

NDArray<float> VESKReader::decode_weights_from_raw(std::span<const std::uint8_t> weights_raw, const Json& q_info) {
  // The vesk:: prefix is needed: the bare name would find this static member first and recurse
  // without end.
  return vesk::decode_weights_from_raw(weights_raw, q_info);
}

// The range checks in either branch finish before the first write, so a bad data_range leaves arr
// unchanged. With [10, 30], an output of 0.25 becomes 0.25 * 20 + 10 = 15.
NDArray<float>& VESKReader::denorm(NDArray<float>& arr, const Json& meta) {
  const Json& dr = require_key(meta, "data_range");
  if (!dr.is_array()) throw TypeError("data_range must be a list, got " + detail::text_of(dr));
  if (dr.empty()) throw IndexError("data_range is empty");
  const std::size_t n = arr.size();
  float* p = arr.data();
  // The first entry alone decides the form: [[0, 10], [5, 25]] is read per band, [0, 10] as one
  // range for everything.
  if (dr[0].is_array()) {
    // One [lo, hi] pair per band, broadcast along the last axis.
    const std::size_t bands = arr.ndim() ? arr.shape().back() : 1;
    const std::size_t pairs = dr.size();
    if (pairs != 1 && pairs != bands) {
      throw ValueError("data_range holds " + std::to_string(pairs) + " [lo, hi] pairs for values of " +
                       std::to_string(bands) + " bands");
    }
    std::vector<float> lo(pairs);
    std::vector<float> scale(pairs);
    for (std::size_t k = 0; k < pairs; ++k) {
      const Json& pair = dr[k];
      if (!pair.is_array() || pair.size() < 2) {
        throw ValueError("data_range entry " + std::to_string(k) + " is not a [lo, hi] pair: " + detail::text_of(pair));
      }
      lo[k] = static_cast<float>(detail::to_real(pair[0], "data_range low"));
      const float hi = static_cast<float>(detail::to_real(pair[1], "data_range high"));
      // Both ends are rounded to float before subtracting, unlike the flat form below, which
      // subtracts in double. For 16777216 and 16777217 this gives 0 and the flat form 1, so
      // merging the branches could change results.
      scale[k] = hi - lo[k];
    }
    if (pairs == 1) {
      for (std::size_t i = 0; i < n; ++i) p[i] *= scale[0];
      for (std::size_t i = 0; i < n; ++i) p[i] += lo[0];
    } else if (bands > 0) {
      // Each step covers one pixel, and i + b stays inside because n is a multiple of the last
      // axis. With [0, 10] and [5, 25], the pixel (0.5, 0.5) becomes (5, 15).
      for (std::size_t i = 0; i < n; i += bands) {
        for (std::size_t b = 0; b < bands; ++b) p[i + b] *= scale[b];
        for (std::size_t b = 0; b < bands; ++b) p[i + b] += lo[b];
      }
    }
  } else {
    if (dr.size() < 2) throw IndexError("data_range needs a low and a high value, got " + detail::text_of(dr));
    const double lo = detail::to_real(dr[0], "data_range low");
    const double hi = detail::to_real(dr[1], "data_range high");
    const float scale = static_cast<float>(hi - lo);
    const float lo_f = static_cast<float>(lo);
    for (std::size_t i = 0; i < n; ++i) p[i] *= scale;
    for (std::size_t i = 0; i < n; ++i) p[i] += lo_f;
  }
  // Comes after the scaling because data_range is then in log units; undoing the logarithm first
  // would give different values.
  if (auto it = meta.find("use_log"); it != meta.end() && detail::truthy(*it)) {
    for (std::size_t i = 0; i < n; ++i) p[i] = std::expm1(p[i]);
  }
  return arr;
}

std::pair<double, double> VESKReader::lonlat_to_rowcol(double lon, double lat) const {
  if (!dataset_meta_) throw RuntimeError("dataset_meta missing. Call load() first.");
  auto it = dataset_meta_->find("transform");
  if (it == dataset_meta_->end()) throw RuntimeError("GeoTransform missing in metadata.");
  const Json& t = *it;
  // A "transform" that is present but null passes the lookup above and ends here as a TypeError.
  if (!t.is_array()) throw TypeError("transform must be a list of six numbers, got " + detail::text_of(t));
  if (t.size() < 6) throw IndexError("transform holds " + std::to_string(t.size()) + " numbers, not six");
  const double c = detail::to_real(t[2], "transform c");
  const double a = detail::to_real(t[0], "transform a");
  const double f = detail::to_real(t[5], "transform f");
  const double e = detail::to_real(t[4], "transform e");
  // Both are divisors below; a zero would turn the position into infinity or NaN instead of an
  // error.
  if (a == 0.0 || e == 0.0) throw ValueError("transform has a pixel width or height of zero");
  // Subtracting 0.5 moves the origin from the pixel's corner to its centre: with c = 100 and a =
  // 10, lon 105 gives column 0.0. A negative e makes rows grow southward: with f = 200 and e =
  // -10, lat 175 gives row 2.0.
  const double col = (lon - c) / a - 0.5;
  const double row = (lat - f) / e - 0.5;
  return {row, col};
}

}  // namespace vesk
