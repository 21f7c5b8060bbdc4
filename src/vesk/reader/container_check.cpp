#include "vesk/reader/container_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/format/meta.hpp"
#include "vesk/reader/masks.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/reader/runtime_args.hpp"

namespace vesk {

namespace {

std::string list_text(const std::vector<std::int64_t>& v) {
  std::string out;
  for (const std::int64_t x : v) out += (out.empty() ? "" : ", ") + std::to_string(x);
  return "[" + out + "]";
}

struct CubeSize {
  std::int64_t T = 0, H = 0, W = 0, C = 0;
};

// The cube's four sizes as every reader takes them from "shape" and "axes",
// each within what a reader indexes.
CubeSize cube_size(const Meta& meta) {
  CubeSize s;
  try {
    s = {meta.n_frames(), meta.height(), meta.width(), meta.n_bands()};
  } catch (const std::exception& e) {
    throw ValueError("meta.json: \"shape\" " + list_text(meta.shape) + " gives no cube: " + e.what());
  }
  for (const std::int64_t n : {s.T, s.H, s.W, s.C}) {
    if (n < 0 || n > MAX_EXTENT) {
      throw ValueError("meta.json: \"shape\" entry " + std::to_string(n) + " lies outside 0.." +
                       std::to_string(MAX_EXTENT));
    }
  }
  return s;
}

// A date a reader places frames by, read as it reads it.
void check_date(const std::string& text, const std::string& what) {
  try {
    (void)parse_stored_datetime(Json(text));
  } catch (const std::exception& e) {
    throw ValueError(what + ", " + json_dumps(Json(text)) + ", is no date: " + e.what());
  }
}

// A reader places each frame in time by its date: one per frame.
void check_time_record(const Meta& meta, std::int64_t frames) {
  const std::string need = "one date for each of the " + std::to_string(frames) + " frames of \"shape\"";
  if (frames == 0) return;
  if (!meta.time) throw ValueError("meta.json: no \"time\" record; its \"values\" must give " + need);
  if (!meta.time->values) throw ValueError("meta.json: \"time\" has no \"values\"; they must give " + need);
  const auto n = static_cast<std::int64_t>(meta.time->values->size());
  if (n != frames) {
    throw ValueError("meta.json: \"time\" \"values\" holds " + std::to_string(n) + " dates; the format needs " + need);
  }
  for (std::size_t i = 0; i < meta.time->values->size(); ++i) {
    check_date((*meta.time->values)[i], "meta.json: \"time\" \"values\" entry " + std::to_string(i));
  }
}

// The cube is the grid of chunks the manifest places: along each axis of a
// regular grid, n chunks of `size`, the last one shorter or, with a short
// remainder folded into it, longer.
void check_chunk_grid(const Manifest& manifest, const CubeSize& cube) {
  const std::pair<const char*, std::int64_t> axes[] = {{"time", cube.T}, {"y", cube.H}, {"x", cube.W}};
  static const char* const kUnits[] = {"frames", "rows", "columns"};
  for (int a = 0; a < 3; ++a) {
    const auto [name, extent] = axes[a];
    const AxisChunking* g = manifest.axis(name);
    if (g == nullptr || !g->regular) continue;
    const bool sized = g->n >= 1 && g->n <= MAX_EXTENT && g->size >= 1 && g->size <= MAX_EXTENT;
    if (sized && (g->n - 1) * g->size < extent && extent < (g->n + 1) * g->size) continue;
    throw ValueError("manifest.json: \"chunk_grid\" \"" + std::string(name) + "\" (\"n\" " + std::to_string(g->n) +
                     ", \"size\" " + std::to_string(g->size) + ") does not make the " + std::to_string(extent) + " " +
                     kUnits[a] + " of meta.json \"shape\"");
  }
}

void check_bounds(const ChunkEntry& entry, const CubeSize& cube) {
  const std::pair<const char*, std::int64_t> axes[] = {{"time", cube.T}, {"y", cube.H}, {"x", cube.W}};
  for (const auto& [name, extent] : axes) {
    const auto b = entry.bound(name);
    if (!b) continue;
    if ((*b)[0] < 0 || (*b)[0] >= (*b)[1] || (*b)[1] > extent) {
      throw ValueError(entry.file + ": manifest bounds of '" + name + "' [" + std::to_string((*b)[0]) + ", " +
                       std::to_string((*b)[1]) + ") do not lie inside the cube's " + std::to_string(extent));
    }
  }
}

// Every writer cuts each axis into a regular grid and names each chunk by
// its cell: a reader places a chunk by its bounds, so bounds that leave the
// cell its id names (two entries' bounds exchanged, a cube grown past the
// chunks) would put values where they were not, or leave cells empty, without
// a word. The cell of index i is [i * size, (i + 1) * size), the last one
// reaching the axis' end, where writers fold a short remainder. A cell
// without an entry is allowed: chunks left out or holding only no-data have
// none. An entry that does not bound an axis covers all of it.
void check_cells(const Manifest& manifest, const CubeSize& cube) {
  const std::pair<const char*, std::int64_t> axes[] = {{"time", cube.T}, {"y", cube.H}, {"x", cube.W}};
  std::set<std::vector<std::int64_t>> ids;
  for (const ChunkEntry& entry : manifest.chunks) {
    if (!ids.insert(entry.id).second) {
      throw ValueError("manifest.json: more than one entry has the \"id\" " + list_text(entry.id) + " (" +
                       entry.file + " among them)");
    }
    if (entry.id.size() != 3) {
      throw ValueError("manifest.json: " + entry.file + ": its \"id\" " + list_text(entry.id) +
                       " does not hold one index for each of time, y and x");
    }
    for (std::size_t a = 0; a < 3; ++a) {
      const auto [name, extent] = axes[a];
      const AxisChunking* g = manifest.axis(name);
      const auto b = entry.bound(name);
      if (g == nullptr || !g->regular) continue;
      const std::int64_t i = entry.id[a];
      // check_chunk_grid holds n and size inside what a reader indexes.
      if (i < 0 || i >= g->n) {
        throw ValueError("manifest.json: " + entry.file + ": its \"id\" " + list_text(entry.id) + " names " +
                         std::string(name) + " cell " + std::to_string(i) + ", outside the " + std::to_string(g->n) +
                         " cells of \"chunk_grid\" \"" + name + "\"");
      }
      if (!b) continue;
      const AxisBounds cell{i * g->size, i + 1 == g->n ? extent : (i + 1) * g->size};
      if (*b != cell) {
        throw ValueError("manifest.json: " + entry.file + ": its \"bounds\" of '" + name + "' [" +
                         std::to_string((*b)[0]) + ", " + std::to_string((*b)[1]) + ") are not the cell [" +
                         std::to_string(cell[0]) + ", " + std::to_string(cell[1]) + ") that its \"id\" " +
                         list_text(entry.id) + " names in \"chunk_grid\" (\"n\" " + std::to_string(g->n) +
                         ", \"size\" " + std::to_string(g->size) + ") over the " + std::to_string(extent) +
                         " of meta.json \"shape\"");
      }
    }
  }
}

// What the head of a chunk blob says of the chunk against what the manifest
// and meta.json say: its band count, the dates its frames are placed
// between, and the frames, rows and columns of its mask (the extent its
// model was trained over). A head that cannot be read is left to the chunk's
// loading, which fails on it or, for a mask, reports it and reads without.
void check_chunk_head(const Container& c, const ChunkEntry& entry, const CubeSize& cube) {
  ChunkHead head;
  ChunkMeta cm;
  std::int64_t bands = 1;
  try {
    head = c.peek_chunk_head(entry.file, MASK_HEADER_BYTES);
    cm = ChunkMeta::from_dict(head.meta);
    if (!cm.model_config.is_object()) return;
    if (const auto n = cm.model_config.find("n_bands"); n != cm.model_config.end()) {
      bands = detail::to_int(*n, "n_bands");
    }
  } catch (const std::exception&) {
    return;
  }
  if (bands != cube.C) {
    throw ValueError(entry.file + ": its model_config \"n_bands\" is " + std::to_string(bands) +
                     ", but the band entry of meta.json \"shape\" is " + std::to_string(cube.C));
  }
  if (cm.train_time_range) {
    check_date(cm.train_time_range->start, entry.file + ": its train_time_range \"start\"");
    check_date(cm.train_time_range->end, entry.file + ": its train_time_range \"end\"");
  } else if (c.meta.time) {
    // A chunk without a range of its own is placed by the cube's.
    const std::string by = " (the range of " + entry.file + ")";
    if (c.meta.time->global_start) check_date(*c.meta.time->global_start, "meta.json: \"time\" \"global_start\"" + by);
    if (c.meta.time->global_end) check_date(*c.meta.time->global_end, "meta.json: \"time\" \"global_end\"" + by);
  }
  // A section too short for its header is damage the loading reports.
  if (head.mask_head.size() < MASK_HEADER_BYTES) return;
  const ChunkExtent e = chunk_extent(c.meta, entry, c.manifest.overlap, c.manifest.t_overlap);
  try {
    check_mask_header(head.mask_head, {e.time[1] - e.time[0], e.y[1] - e.y[0], e.x[1] - e.x[0], cube.C});
  } catch (const std::exception& ex) {
    throw ValueError(entry.file + ": " + ex.what() + " that its manifest.json \"bounds\" widened by \"overlap\" " +
                     std::to_string(c.manifest.overlap) + " and \"t_overlap\" " + std::to_string(c.manifest.t_overlap) +
                     " give");
  }
}

// The checks of opening, each message starting with the member it is about.
void check_opening_members(const Container& c) {
  check_meta_numbers(c.meta);
  const CubeSize cube = cube_size(c.meta);
  check_time_record(c.meta, cube.T);
  const std::int64_t overlap = c.manifest.overlap, t_overlap = c.manifest.t_overlap;
  if (overlap < 0) throw ValueError("manifest overlap must be >= 0, got " + std::to_string(overlap));
  if (t_overlap < 0) throw ValueError("manifest t_overlap must be >= 0, got " + std::to_string(t_overlap));
  check_chunk_grid(c.manifest, cube);
  for (const ChunkEntry& entry : c.manifest.chunks) check_bounds(entry, cube);
  check_cells(c.manifest, cube);
  for (const ChunkEntry& entry : c.manifest.chunks) {
    try {
      (void)c.chunk_size(entry.file);
    } catch (const std::exception&) {
      continue;  // a member the archive lacks reads as no data
    }
    check_chunk_head(c, entry, cube);
  }
}

}  // namespace

// Written as the non-JSON tokens Infinity or NaN such numbers read back,
// but strict JSON readers refuse the file.
void check_meta_numbers(const Meta& meta) {
  auto finite = [](double v, const std::string& what) {
    if (!std::isfinite(v)) {
      throw ValueError("meta.json: " + what + " is " + json_dumps(v) + "; the format needs a finite number here");
    }
  };
  if (meta.transform) {
    static const char* const kNames[] = {"a", "b", "c", "d", "e", "f"};
    const std::vector<double> t = meta.transform->to_list();
    for (std::size_t i = 0; i < t.size(); ++i) finite(t[i], std::string("transform coefficient ") + kNames[i]);
    // A singular transform places every pixel on one line: no point finds a
    // pixel, and a collection would give the container an empty box.
    if (meta.transform->singular()) {
      throw ValueError("meta.json: transform " + json_dumps(meta.transform->to_object()) +
                       " is singular (a*e - b*d is 0); the format needs one that maps pixels onto an area");
    }
  }
  for (const BandInfo& b : meta.bands) {
    finite(b.scale_factor, "scale_factor of band '" + b.name + "'");
    finite(b.add_offset, "add_offset of band '" + b.name + "'");
    // An infinite end leaves that side of the range open; NaN bounds nothing.
    if (!b.valid_range) continue;
    for (const double v : *b.valid_range) {
      if (std::isnan(v)) {
        throw ValueError("meta.json: valid_range of band '" + b.name + "' holds NaN; the format needs a number here");
      }
    }
  }
}

void check_opening(const Container& c, const std::filesystem::path& file) {
  with_error_prefix(file.string() + ": ", [&] { check_opening_members(c); });
}

ContainerCheck check_container(const Container& c) {
  ContainerCheck out;
  check_opening_members(c);
  // A chunk's model covers its core widened by the overlaps: the chunk is
  // checked with the geometry a dataset reads it with.
  const std::int64_t overlap = c.manifest.overlap, t_overlap = c.manifest.t_overlap;
  for (const ChunkEntry& entry : c.manifest.chunks) {
    try {
      const std::vector<std::uint8_t> blob = c.read_chunk(entry.file);
      if (static_cast<std::uint64_t>(entry.size_bytes) != blob.size()) {
        throw ValueError("manifest says " + std::to_string(entry.size_bytes) + " bytes, member holds " +
                         std::to_string(blob.size()));
      }
      const ChunkSections sections = read_chunk_bytes(blob);
      Json meta = build_legacy_dataset_meta({.outer_meta = c.meta,
                                             .chunk_meta = sections.chunk_meta,
                                             .chunk_entry = entry,
                                             .overlap = overlap,
                                             .t_overlap = t_overlap});
      VESKReader reader("native_cpu");
      reader.load_chunk_bytes(blob, std::move(meta), {.prefetched_sections = &sections});
    } catch (const std::exception& e) {
      throw ValueError(entry.file + ": " + e.what());
    }
    out.loaded.push_back(entry.file);
  }
  for (const std::string& name : c.list_chunk_files()) {
    if (std::find(out.loaded.begin(), out.loaded.end(), name) != out.loaded.end()) continue;
    try {
      (void)read_chunk_bytes(c.read_chunk(name));
    } catch (const std::exception& e) {
      throw ValueError(name + ": " + e.what());
    }
    out.unlisted.push_back(name);
  }
  return out;
}

}  // namespace vesk
