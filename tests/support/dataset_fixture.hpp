#pragma once

// Multi-chunk containers for the dataset-layer tests: a smooth synthetic cube
// cut into a grid of chunks, each chunk a small network trained for a few
// steps on its extended extent (core plus halo), optionally with a dynamic
// no-data mask and a few residual outliers. Blobs are cached per layout for
// the whole test binary.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/format/meta.hpp"

namespace vesk::dataset_test {

struct GridSpec {
  int T = 4, H = 12, W = 14, C = 2;
  int nt = 1, ny = 2, nx = 2;  // chunks along time, rows, columns
  int overlap = 0;
  int t_overlap = 0;
  bool masks = false;      // every chunk gets a dynamic mask (~15% no data)
  bool residuals = false;  // every chunk gets a few residual outliers
  int steps = 40;
  bool operator<(const GridSpec& o) const;
};

struct Grid {
  GridSpec spec;
  Meta meta;
  Manifest manifest;
  std::vector<std::vector<std::uint8_t>> blobs;  // manifest order
};

const Grid& grid(const GridSpec& spec);

// Writes the grid as a container; `drop`: member names to leave out;
// `replace`: member name -> bytes to store instead.
std::filesystem::path write_grid(const std::filesystem::path& path, const Grid& g,
                                 const std::vector<std::string>& drop = {},
                                 const std::map<std::string, std::vector<std::uint8_t>>& replace = {});

// A fresh temporary folder for one test.
std::filesystem::path temp_dir(const std::string& name);

}  // namespace vesk::dataset_test
