#pragma once

// What loading either compressor (the native back end's or the tcnn_cuda
// one's) does to the process before anything else runs: two OpenMP runtimes
// in one host process (ours and an array library's) must not abort it.
//
// Internal to the encoder.

namespace vesk::detail {

// Sets KMP_DUPLICATE_LIB_OK to "TRUE", replacing any value; returns true so
// that a compressor's file can call it from a static initialiser.
bool set_compressor_environment();

}  // namespace vesk::detail
