// An NPY file read from a path: header and data, refused with a clear error or read whole.

#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "vesk/core/npy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vesk::fuzz::MemFile in("npy-in");
  in.fill(data, size);
  try {
    const vesk::NpyHeader h = vesk::read_npy_header(in.path);
    const vesk::NpyBuffer buf = vesk::read_npy_buffer(in.path);
    if (buf.bytes.size() != h.nbytes || buf.shape != h.shape) {
      vesk::fuzz::broken("header and buffer disagree: " + std::to_string(buf.bytes.size()) + " bytes, header says " +
                         std::to_string(h.nbytes));
    }
  } catch (const std::exception&) {
    return 0;
  }
  return 0;
}
