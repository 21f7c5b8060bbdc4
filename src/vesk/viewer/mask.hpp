#pragma once

// The external validity mask placed on the container's grid.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vesk/core/ndarray.hpp"

namespace vesk::viewer {

// The validity mask (true = valid) of a raster placed on an H x W grid with
// geotransform a..f and reference system `grid_crs` (band 1; valid where it
// differs from its no-data value, or from 0 without one). Pixels outside the
// raster are not valid. Without a georeference on both sides the raster must
// have the grid's size. ValueError when it cannot be placed.
NDArray<bool> read_external_mask(const std::filesystem::path& path, std::int64_t H, std::int64_t W,
                                 const std::optional<std::array<double, 6>>& grid_transform,
                                 const std::optional<std::string>& grid_crs);

}  // namespace vesk::viewer
