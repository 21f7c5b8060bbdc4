#pragma once

// The "overview.tif" member of a container: one decimated frame of the full
// extent, every band, decoded from the chunks' fields (nothing retrained),
// so viewers can paint the whole extent without decoding a chunk.
//
// No-data convention of the member and of read_overview():
//   - Pixels that are masked (no data) or that no chunk covers are stored as
//     NaN, and every band of the GeoTIFF declares NaN as its nodata value, so
//     they stay apart from real zeros. Infinities are stored as the largest
//     finite float32 of the same sign.
//   - read_overview() returns NaN for every pixel that equals its band's
//     declared nodata value, whatever that value is. A member without a
//     nodata value (written by an older writer that stored missing pixels as
//     0.0) is returned as stored: there, all-zero pixels may be empty.
//   So a reader of read_overview() treats NaN as "no data" and needs no
//   zero rule for members this library wrote.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/ndarray.hpp"
#include "vesk/format/affine.hpp"

namespace vesk {

class Container;
class VESKDataset;

inline constexpr std::string_view SIDECAR_NAME = "overview.tif";

// An overview image, (rows, columns, bands) float32, and the geotransform of
// its pixels.
struct Overview {
  NDArray<float> array;
  Affine transform{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
};

// Decodes frame `t_idx` at no more than `max_dim` pixels along the longer
// side: stride = ceil(max(H, W) / max_dim), (ceil(H / stride), ceil(W /
// stride)) samples spread evenly over the extent, first and last row and
// column included (positions rounded half to even). Masks and residuals
// applied; each chunk's reader is released once rendered. The geotransform
// scales a by W / ow and e by H / oh; without one the identity is returned.
// A ValueError "max_dim must be positive" for max_dim <= 0.
Overview render_overview(const std::shared_ptr<VESKDataset>& ds, std::int64_t max_dim = 2048, std::int64_t t_idx = 0);

// The member's bytes: a deflate-compressed float32 GeoTIFF of `arr`
// ((rows, columns, bands); a ValueError for another rank) with NaN as the
// nodata value of every band, the given geotransform and, when given, CRS.
std::vector<std::uint8_t> overview_tif_bytes(const NDArray<float>& arr, const Affine& transform,
                                             const std::optional<std::string>& crs);
std::vector<std::uint8_t> overview_tif_bytes(const NDArray<double>& arr, const Affine& transform,
                                             const std::optional<std::string>& crs);

// The overview of an open container (left open), or nullopt when it holds no
// "overview.tif". A member that is no readable GeoTIFF is a RuntimeError.
// For the container of a VESKDataset that other threads query, hold its
// container_mutex() during the call: read_overview(ds.container()).
std::optional<Overview> read_overview(const Container& container);

struct BakeOptions {
  std::int64_t max_dim = 2048;
  std::int64_t t_idx = 0;
  bool verbose = true;  // prints "[overview] baked RxCxB -> overview.tif (N KB) into <file>"
};

// Renders the overview of the container at `path` and rewrites the archive
// with it as its last member, replacing any earlier one; every other member
// keeps its place, name, time, method, attributes and bytes. The archive is
// built in a temporary sibling ("<name>.<random>.part", which no "*.vesk"
// scan picks up) that takes the container's file mode and replaces it in one
// rename; on any failure the temporary is removed and the container is
// unchanged. Returns true; failures are errors.
bool bake_overview(const std::filesystem::path& path, const BakeOptions& options = {});

// Rewrites the container without "overview.tif" (the same way as
// bake_overview). Returns false, writing nothing, when it holds none.
bool strip_overview(const std::filesystem::path& path, bool verbose = true);

}  // namespace vesk
