/*
 * Keeps the installed backend in one process-wide shared pointer and hands it out under a mutex.
 * Both are function-local statics, built at first use, so code running during static
 * initialisation can already install a backend.
 */
#include "vesk/reader/cuda_network.hpp"

#include <mutex>
#include <utility>

namespace vesk {

namespace {

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const CudaNetworkBackend>& backend_slot() {
  static std::shared_ptr<const CudaNetworkBackend> slot;
  return slot;
}

}  // namespace

std::shared_ptr<const CudaNetworkBackend> set_cuda_network_backend(std::shared_ptr<const CudaNetworkBackend> backend) {
  std::lock_guard lock(backend_mutex());
  return std::exchange(backend_slot(), std::move(backend));
}

std::shared_ptr<const CudaNetworkBackend> cuda_network_backend() {
  std::lock_guard lock(backend_mutex());
  return backend_slot();
}

}  // namespace vesk
