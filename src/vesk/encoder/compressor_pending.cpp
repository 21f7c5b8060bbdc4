// Training, residual and metric passes of the native back end that later
// parts of the encoder provide. Until then each one refuses clearly instead
// of pretending to work; each definition moves to its own file when its pass
// is built.

#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"

namespace vesk {

bool VESKCompressor::fit_native(const FitOptions& /*options*/) {
  throw RuntimeError("native in-memory training is not available in this build");
}

ResidualResult VESKCompressor::compute_residuals_native(double /*threshold*/, std::int64_t /*batch_size*/) {
  throw RuntimeError("native residual computation is not available in this build");
}

ResidualResult VESKCompressor::compute_residuals_native_streaming(double /*threshold*/, std::int64_t /*batch_size*/) {
  throw RuntimeError("native streaming residual computation is not available in this build");
}

Json VESKCompressor::compute_quality_metrics_native(int /*n_frames*/, std::int64_t /*batch_size*/) {
  throw RuntimeError("native quality metrics are not available in this build");
}

Json VESKCompressor::compute_quality_metrics_native_streaming(int /*n_frames*/, std::int64_t /*batch_size*/) {
  throw RuntimeError("native streaming quality metrics are not available in this build");
}

}  // namespace vesk
