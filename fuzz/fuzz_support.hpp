#pragma once

// Shared by the fuzz targets: reading fuzz bytes as choices, a dataset
// dictionary for a chunk loaded on its own, every query kind of a loaded
// reader, and a way to stop on a broken promise that every build keeps.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A dataset dictionary for a chunk of T x H x W x C loaded on its own: daily
// frames from 2020-01-01.
Json dataset_meta(int T, int H, int W, int C);

// Runs every query kind on a loaded reader of a T x H x W chunk. Queries of a
// chunk that loaded must answer: an exception is a broken promise.
void run_every_query(VESKReader& reader, int T, int H, int W);

}  // namespace vesk::fuzz
