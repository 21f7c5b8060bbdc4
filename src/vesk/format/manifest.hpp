#pragma once

// The chunk index of a container, stored as "manifest.json": how each axis is
// cut into chunks and, per chunk, its block index, pixel/frame bounds, member
// name and blob size.
//
// Layout (keys in this order):
//   {"chunk_grid": {"time": {"n", "regular", "size"}, "y": {...}, "x": {...}},
//    "chunks": [{"id": [t, y, x], "bounds": {"time": [s, e], "y": [s, e], "x": [s, e]},
//                "file": "chunks/...veskc", "size_bytes": N}, ...],
//    "overlap": 0, "t_overlap": 0}

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/core/json.hpp"

namespace vesk {

struct AxisChunking {
  std::int64_t n = 1;     // chunks along the axis
  bool regular = true;    // every writer sets it
  std::int64_t size = 0;  // chunk length (the first chunk's in tiled output)

  Json to_dict() const;
  static AxisChunking from_dict(const Json& d);
  bool operator==(const AxisChunking&) const = default;
};

// [start, end) along one axis, end excluded.
using AxisBounds = std::array<std::int64_t, 2>;

struct ChunkEntry {
  std::vector<std::int64_t> id{};                            // block index along time, y, x
  std::vector<std::pair<std::string, AxisBounds>> bounds{};  // "time", "y", "x" in this order
  std::string file{};                                        // member name in the container
  std::int64_t size_bytes = 0;                               // length of the chunk blob

  // The bounds along `axis`, unset when the entry does not bound it (the
  // whole axis).
  std::optional<AxisBounds> bound(std::string_view axis) const;

  Json to_dict() const;
  static ChunkEntry from_dict(const Json& d);
  bool operator==(const ChunkEntry&) const = default;
};

struct Manifest {
  std::vector<std::pair<std::string, AxisChunking>> chunk_grid{};  // "time", "y", "x" in this order
  std::vector<ChunkEntry> chunks{};                                // storage order
  std::int64_t overlap = 0;                                        // pixels shared by neighbouring chunks
  std::int64_t t_overlap = 0;                                      // frames shared in time

  const AxisChunking* axis(std::string_view name) const;

  Json to_dict() const;
  // "overlap" and "t_overlap" default to 0 when absent.
  static Manifest from_dict(const Json& d);
  std::vector<std::uint8_t> to_json(int indent = 2) const;
  static Manifest from_json(std::span<const std::uint8_t> blob);
  static Manifest from_json(std::string_view text);

  bool operator==(const Manifest&) const = default;
};

}  // namespace vesk
