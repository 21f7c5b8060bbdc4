#pragma once

// Shared by the fuzz targets: reading fuzz bytes as choices, a dataset
// dictionary for a chunk loaded on its own, every query kind of a loaded
// reader, and a way to stop on a broken promise that every build keeps.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk::fuzz {

// Takes choices from the front of the fuzz input; an exhausted input gives zeros.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  std::uint8_t byte() { return n_ ? (--n_, *p_++) : 0; }
  // Uniform-ish in [lo, hi].
  int in(int lo, int hi) { return lo + static_cast<int>(u32() % static_cast<std::uint32_t>(hi - lo + 1)); }
  bool flip() { return byte() & 1u; }
  double unit() { return static_cast<double>(u32()) / 4294967295.0; }
  std::size_t left() const { return n_; }
  const std::uint8_t* rest() const { return p_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// An in-memory file named by a path, so that path-based readers read it.
struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(const char* name) {
    fd = ::memfd_create(name, 0);
    if (fd < 0) broken("memfd_create failed");
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemFile() { ::close(fd); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  void fill(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
      broken("cannot fill the memory file");
    }
  }
};

// A dataset dictionary for a chunk of T x H x W x C loaded on its own: daily
// frames from 2020-01-01.
Json dataset_meta(int T, int H, int W, int C);

// An input of the chunk target: the first three bytes pick the chunk's
// frames, rows and columns, the rest is the chunk blob; the band count comes
// from the blob's model configuration ("n_bands", 1 to 16; 1 when unreadable).
// `size` must be at least 3.
struct ChunkInput {
  int T = 1, H = 1, W = 1, C = 1;
  std::span<const std::uint8_t> blob;
};
ChunkInput chunk_input(const std::uint8_t* data, std::size_t size);

// Runs every query kind on a loaded reader of a T x H x W chunk. Queries of a
// chunk that loaded must answer: an exception is a broken promise.
void run_every_query(VESKReader& reader, int T, int H, int W);

}  // namespace vesk::fuzz
