// Training, residual and metric passes of the native back end that later
// parts of the encoder provide. Until then each one refuses clearly instead
// of pretending to work; each definition moves to its own file when its pass
// is built.

#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"

namespace vesk {

bool VESKCompressor::fit_native_streaming(const FitOptions& /*options*/) {
  throw RuntimeError("native streaming training is not available in this build");
}

// A RuntimeError here is what a failed device pool raises, so in-memory runs
// on a GPU trainer continue with host batches.
bool VESKCompressor::fit_native_resident_pools(const ResidentPoolOptions& /*options*/) {
  throw RuntimeError("native resident-pool training is not available in this build");
}

Json VESKCompressor::compute_quality_metrics_native_streaming(int /*n_frames*/, std::int64_t /*batch_size*/) {
  throw RuntimeError("native streaming quality metrics are not available in this build");
}

}  // namespace vesk
