/*
 * Converts manifest records to and from JSON. Reading starts at Manifest::from_json, which parses
 * the text and hands the object to Manifest::from_dict; that in turn builds the axis chunkings and
 * chunk entries through their own from_dict. Writing mirrors this path through the to_dict
 * methods. Type and value checks come from the shared conversion helpers, and a failure anywhere
 * throws, so no partly filled manifest is returned.
 */
#include "vesk/format/manifest.hpp"

#include "vesk/core/errors.hpp"
#include "vesk/format/convert.hpp"

namespace vesk {
namespace {

using format_detail::require_key;
using format_detail::require_list;
using format_detail::to_int;

}  // namespace

Json AxisChunking::to_dict() const {
  Json out = Json::object();
  out["n"] = n;
  out["regular"] = regular;
  out["size"] = size;
  return out;
}

AxisChunking AxisChunking::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "AxisChunking.from_dict");
  AxisChunking a;
  a.n = to_int(require_key(d, "n"), "n");
  // A missing "regular" means true, but an explicit null is falsy and gives false.
  a.regular = !d.contains("regular") || format_detail::truthy(d.at("regular"));
  a.size = to_int(require_key(d, "size"), "size");
  return a;
}

// Linear search returning a copy of the first match, or nothing when the chunk has no bounds for
// that axis.
std::optional<AxisBounds> ChunkEntry::bound(std::string_view axis) const {
  for (const auto& [name, b] : bounds) {
    if (name == axis) return b;
  }
  return std::nullopt;
}

Json ChunkEntry::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  Json b = Json::object();
  // A range of 0 to 16 on axis "x" is written as "x": [0, 16]. Should an axis occur twice in
  // `bounds`, the later range replaces the earlier one.
  for (const auto& [axis, range] : bounds) b[axis] = Json::array({range[0], range[1]});
  out["bounds"] = std::move(b);
  out["file"] = file;
  out["size_bytes"] = size_bytes;
  return out;
}

ChunkEntry ChunkEntry::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "ChunkEntry.from_dict");
  ChunkEntry c;
  for (const auto& v : require_list(require_key(d, "id"), "id")) c.id.push_back(to_int(v, "id"));
  // "bounds" may be left out, leaving the list empty; a null value is not taken as absent and
  // fails the object check.
  if (d.contains("bounds")) {
    const Json& b = d.at("bounds");
    format_detail::require_object(b, "bounds", "ChunkEntry.from_dict");
    for (const auto& [axis, range] : b.items()) {
      const Json& r = require_list(range, "bounds");
      // The length is settled before r[0] and r[1] are read, as indexing a constant JSON array
      // past its end is undefined.
      if (r.size() != 2) {
        throw ValueError("chunk bounds for " + format_detail::quoted(axis) + " must be [start, end], got " +
                         std::to_string(r.size()) + " values");
      }
      c.bounds.emplace_back(axis, AxisBounds{to_int(r[0], "bounds"), to_int(r[1], "bounds")});
    }
  }
  const Json& file = require_key(d, "file");
  // Checked directly rather than through to_text, which would also let a number pass as a file
  // name.
  if (!file.is_string()) throw TypeError("\"file\" must be text, not " + format_detail::type_name(file));
  c.file = file.get<std::string>();
  c.size_bytes = to_int(require_key(d, "size_bytes"), "size_bytes");
  return c;
}

// The pointer leads into `chunk_grid` and is valid only while this manifest lives and that list is
// unchanged; null means the axis is not listed.
const AxisChunking* Manifest::axis(std::string_view name) const {
  for (const auto& [axis_name, chunking] : chunk_grid) {
    if (axis_name == name) return &chunking;
  }
  return nullptr;
}

Json Manifest::to_dict() const {
  Json out = Json::object();
  Json grid = Json::object();
  for (const auto& [axis_name, chunking] : chunk_grid) grid[axis_name] = chunking.to_dict();
  out["chunk_grid"] = std::move(grid);
  Json list = Json::array();
  for (const auto& c : chunks) list.push_back(c.to_dict());
  out["chunks"] = std::move(list);
  out["overlap"] = overlap;
  out["t_overlap"] = t_overlap;
  return out;
}

Manifest Manifest::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "Manifest.from_dict");
  Manifest m;
  const Json& grid = require_key(d, "chunk_grid");
  format_detail::require_object(grid, "chunk_grid", "Manifest.from_dict");
  for (const auto& [axis_name, chunking] : grid.items()) {
    m.chunk_grid.emplace_back(axis_name, AxisChunking::from_dict(chunking));
  }
  for (const auto& c : require_list(require_key(d, "chunks"), "chunks")) m.chunks.push_back(ChunkEntry::from_dict(c));
  // Unlike "bounds" in a chunk entry, a null here counts as absent, and the member keeps its
  // default.
  if (format_detail::has_value(d, "overlap")) m.overlap = to_int(d.at("overlap"), "overlap");
  if (format_detail::has_value(d, "t_overlap")) m.t_overlap = to_int(d.at("t_overlap"), "t_overlap");
  return m;
}

std::vector<std::uint8_t> Manifest::to_json(int indent) const {
  const std::string text = json_dumps(to_dict(), indent);
  // The bytes are exactly the JSON text, with no terminating zero.
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Manifest Manifest::from_json(std::span<const std::uint8_t> blob) {
  // Views the bytes as characters without copying; the size travels along, so no terminating zero
  // is needed.
  return from_json(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

Manifest Manifest::from_json(std::string_view text) { return from_dict(json_loads(text)); }

}  // namespace vesk
