// An NPY file read from a path: header and data, refused with a clear error or read whole.

#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "vesk/core/npy.hpp"

namespace {

// An in-memory file named by a path, so the path-based reader reads it.
struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(const char* name) {
    fd = ::memfd_create(name, 0);
    if (fd < 0) vesk::fuzz::broken("memfd_create failed");
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemFile() { ::close(fd); }
  void fill(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
      vesk::fuzz::broken("cannot fill the memory file");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemFile in("npy-in");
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
