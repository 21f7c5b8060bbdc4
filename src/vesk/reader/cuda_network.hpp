#pragma once

// The "tcnn_cuda" road of the reader: the chunk network on the CUDA network
// library, reached through one small interface so that the reader builds and
// runs without LibTorch. A build that carries the library installs a
// CudaNetworkBackend at start-up; without one, the reader refuses the mode at
// construction with the import error of a missing tensor library. Tests put a
// substitute network in its place to drive the same code paths on the CPU.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {

// What the reader needs of a chunk network: evaluation mode, the flat weight
// loader and the forward call.
class ReaderNetwork {
 public:
  virtual ~ReaderNetwork() = default;

  // Switches the network to evaluation behaviour; called before every query.
  virtual void eval() {}
  // Copies consecutive slices of `buffer` into the network's components in
  // the flat weight order (spatial grid, temporal grid or grids, decoder).
  virtual void load_weights_from_flat_buffer(std::span<const float> buffer) = 0;
  // (N, 3) rows of normalised (x, y, t) in, (N, output width) out, where the
  // output width is n_output_dims x block pixels, in-block row outermost,
  // then in-block column, then band. Called with no gradient bookkeeping.
  virtual NDArray<float> forward(ArrayView<const float> x) = 0;
};

// The parts of a CUDA build the reader uses. Every member is consulted only in
// mode "tcnn_cuda"; the native modes never touch any of them.
struct CudaNetworkBackend {
  // The tensor library is part of this build.
  bool tensor_library = false;
  // Loads the CUDA network library's bindings; throws when they cannot be
  // loaded (the error becomes the cause of the reader's import error).
  std::function<void()> load_bindings{};
  // Whether the tensor library reports a usable CUDA device.
  std::function<bool()> cuda_available{};
  // Length of the flat weight vector of the network built from `kwargs`.
  std::function<std::int64_t(const Json& kwargs)> weight_count{};
  // A new network built from the construction keywords (`n_output_dims`,
  // `xy_hash_size`, ... in their fixed order, see VESKReader) and placed on
  // `device`.
  std::function<std::unique_ptr<ReaderNetwork>(const Json& kwargs, const std::string& device)> make_network{};
  // Releases the blocks the CUDA allocator keeps cached; may be empty.
  std::function<void()> empty_cache{};
};

// Installs the backend for the whole process (nullptr removes it); returns the
// one it replaces. Thread-safe; readers built earlier keep the backend they
// were built with.
std::shared_ptr<const CudaNetworkBackend> set_cuda_network_backend(std::shared_ptr<const CudaNetworkBackend> backend);
// The installed backend, or nullptr.
std::shared_ptr<const CudaNetworkBackend> cuda_network_backend();

}  // namespace vesk
