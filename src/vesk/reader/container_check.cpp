#include "vesk/reader/container_check.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/format/meta.hpp"
#include "vesk/format/spec.hpp"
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
    if (is_resource_failure(e)) throw;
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

// Past this many bytes no date text goes on: a longer value is shown cut.
constexpr std::size_t kShownTextBytes = 64;

// A stored text as a message shows it: as JSON (control characters
// escaped), a long one cut at a character boundary with its length, so
// that a hand-edited megabyte gives a line, not a megabyte.
std::string shown_text(const std::string& text) {
  if (text.size() <= kShownTextBytes) return json_dumps(Json(text));
  std::size_t n = kShownTextBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return json_dumps(Json(text.substr(0, n))) + "... (" + std::to_string(text.size()) + " bytes)";
}

// A date a reader places frames by, read (and returned) as it reads it. The parser's words
// quote the text as it is, so they are kept only for a short text without
// control characters.
DateTime check_date(const std::string& text, const std::string& what) {
  try {
    return parse_stored_datetime(Json(text));
  } catch (const std::exception& e) {
    if (is_resource_failure(e)) throw;
    const bool plain = text.size() <= kShownTextBytes && std::none_of(text.begin(), text.end(), [](char ch) {
                         return std::iscntrl(static_cast<unsigned char>(ch));
                       });
    throw ValueError(what + ", " + shown_text(text) + ", is no date" +
                     (plain ? ": " + std::string(e.what())
                            : std::string("; a date is an ISO 8601 text such as \"2024-01-31T10:30:00Z\"")));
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

// Every reader places the frames on the recorded range ("global_start" to
// "global_end"; an empty text records nothing). A bound that is no date
// leaves the frames without times (reads by time would all read frame 0);
// a range ending at its start over frames of different dates places them
// all at one time, one ending before it places them backwards. No writer
// records either: the loaders refuse such ranges, and the tiled encoder
// ends a range of one date a day after it. A range of one date over frames
// of that date alone (one frame at its range) is written and read.
void check_recorded_range(const Meta& meta) {
  if (!meta.time) return;
  const TimeInfo& ti = *meta.time;
  const auto recorded = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  const std::string key = "meta.json: \"time\" ";
  std::optional<DateTime> start, end;
  if (recorded(ti.global_start)) start = check_date(*ti.global_start, key + "\"global_start\"");
  if (recorded(ti.global_end)) end = check_date(*ti.global_end, key + "\"global_end\"");
  if (!start || !end) return;
  const std::string both = key + "\"global_end\" " + shown_text(*ti.global_end);
  if (*end < *start) {
    throw ValueError(both + " is before its \"global_start\" " + shown_text(*ti.global_start) +
                     "; the range of the frames' times must end after its start");
  }
  if (!(*end == *start) || !ti.values) return;
  // check_time_record has read every date.
  for (const std::string& v : *ti.values) {
    if (parse_stored_datetime(Json(v)) == *start) continue;
    throw ValueError(both + " is its \"global_start\" " + shown_text(*ti.global_start) +
                     ", which places frames of different dates (" + shown_text(v) +
                     " among them) at one time; the range of the frames' times must end after its start");
  }
}

// The cube is the grid of chunks the manifest places: along each axis of the
// grid, n chunks of `size`, the last one shorter or, with a short remainder
// folded into it, longer. An axis the grid leaves out is one chunk over the
// whole axis. (A grid marked other than "regular" is refused when the
// manifest is read.)
void check_chunk_grid(const Manifest& manifest, const CubeSize& cube) {
  const std::pair<const char*, std::int64_t> axes[] = {{"time", cube.T}, {"y", cube.H}, {"x", cube.W}};
  static const char* const kUnits[] = {"frames", "rows", "columns"};
  for (int a = 0; a < 3; ++a) {
    const auto [name, extent] = axes[a];
    const AxisChunking* g = manifest.axis(name);
    if (g == nullptr) continue;
    const bool sized = g->n >= 1 && g->n <= MAX_EXTENT && g->size >= 1 && g->size <= MAX_EXTENT;
    if (sized && (g->n - 1) * g->size < extent && extent < (g->n + 1) * g->size) continue;
    throw ValueError("manifest.json: \"chunk_grid\" \"" + std::string(name) + "\" (\"n\" " + std::to_string(g->n) +
                     ", \"size\" " + std::to_string(g->size) + ") does not make the " + std::to_string(extent) + " " +
                     kUnits[a] + " of meta.json \"shape\"");
  }
}

std::string range_text(const AxisBounds& b) {
  return "[" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ")";
}

void check_bounds(const ChunkEntry& entry, const CubeSize& cube) {
  const std::pair<const char*, std::int64_t> axes[] = {{"time", cube.T}, {"y", cube.H}, {"x", cube.W}};
  for (const auto& [name, extent] : axes) {
    const auto b = entry.bound(name);
    if (!b) continue;
    if ((*b)[0] < 0 || (*b)[0] >= (*b)[1] || (*b)[1] > extent) {
      throw ValueError(entry.file + ": manifest bounds of '" + name + "' " + range_text(*b) +
                       " do not lie inside the cube's " + std::to_string(extent));
    }
  }
}

// Writers name each chunk member after its entry's id
// ("chunks/t0000_y0000_x0001.veskc"): a member so named that is not its
// entry's own is another cell's chunk (two entries' "file" and "size_bytes"
// exchanged), whose values would be read in this cell. Other names place
// nothing and are left alone.
void check_member_name(const ChunkEntry& entry) {
  const std::string folder = std::string(CHUNK_DIR) + "/";
  if (!entry.file.starts_with(folder) || entry.file.find('/', folder.size()) != std::string::npos) return;
  std::pair<std::vector<std::string>, std::vector<std::int64_t>> named;
  try {
    named = decode_chunk_filename(entry.file);
  } catch (const std::exception& e) {
    if (is_resource_failure(e)) throw;
    return;
  }
  if (named.first != std::vector<std::string>{"time", "y", "x"} || named.second == entry.id) return;
  throw ValueError("manifest.json: " + entry.file + ": the member's name is that of the chunk " +
                   list_text(named.second) + ", not of its entry's \"id\" " + list_text(entry.id) +
                   "; writers name each chunk member after its entry's id");
}

// Every writer cuts each axis into a regular grid, names each chunk by its
// cell and its member after its id: a reader places a chunk by its bounds,
// so bounds that leave the cell its id names (two entries' bounds
// exchanged, a cube grown past the chunks), or a member that is another
// cell's (two entries' files exchanged), would put values where they were
// not, or leave cells empty, without a word. The cell of index i is
// [i * size, (i + 1) * size), the last one reaching the axis' end, where
// writers fold a short remainder; an axis the grid leaves out is one cell
// over the whole axis. A cell without an entry is allowed: chunks left out
// or holding only no-data have none. An entry that does not bound an axis
// covers all of it, which must then be its cell.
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
      // check_chunk_grid holds n and size inside what a reader indexes.
      const std::int64_t n = g ? g->n : 1, size = g ? g->size : extent;
      const std::string grid_text = g ? "\"chunk_grid\" (\"n\" " + std::to_string(n) + ", \"size\" " +
                                            std::to_string(size) + ")"
                                      : "\"chunk_grid\", which leaves '" + std::string(name) + "' out (one cell)";
      const std::int64_t i = entry.id[a];
      if (i < 0 || i >= n) {
        throw ValueError("manifest.json: " + entry.file + ": its \"id\" " + list_text(entry.id) + " names " +
                         std::string(name) + " cell " + std::to_string(i) + ", outside the " + std::to_string(n) +
                         (g ? " cells of \"chunk_grid\" \"" + std::string(name) + "\""
                            : " cell of \"chunk_grid\", which leaves '" + std::string(name) + "' out"));
      }
      const AxisBounds cell{i * size, i + 1 == n ? extent : (i + 1) * size};
      const auto b = entry.bound(name);
      if (b ? *b == cell : cell == AxisBounds{0, extent}) continue;
      const std::string bounds_text =
          b ? "its \"bounds\" of '" + std::string(name) + "' " + range_text(*b) + " are not"
            : "without \"bounds\" of '" + std::string(name) + "' it covers the whole " + range_text({0, extent}) +
                  ", not";
      throw ValueError("manifest.json: " + entry.file + ": " + bounds_text + " the cell " + range_text(cell) +
                       " that its \"id\" " + list_text(entry.id) + " names in " + grid_text + " over the " +
                       std::to_string(extent) + " of meta.json \"shape\"");
    }
    check_member_name(entry);
  }
}

std::string widened_time_text(const Container& c, const ChunkEntry& entry) {
  const auto b = entry.bound("time");
  return "its manifest.json \"bounds\" of 'time' " +
         (b ? range_text(*b) : std::string("(none: the whole axis)")) + " widened by \"t_overlap\" " +
         std::to_string(c.manifest.t_overlap);
}

// A chunk records the frames its model was trained over: how many, and the
// dates of the first and the last (a segment of a time-tiled grid is widened
// by "t_overlap"; a segment of one date ends a day after it). A reader
// places the chunk's frames by its time bounds widened the same way, so
// another count or other dates are a chunk of another segment (two entries'
// members exchanged) or a "t_overlap" other than its writer's: frames read
// at the wrong dates. With time in one cell, the range is the caller's
// (the library road records the dates it was given) and is not compared.
void check_trained_frames(const Container& c, const ChunkEntry& entry, const TrainTimeRange& r, const ChunkExtent& e) {
  const std::int64_t frames = e.time[1] - e.time[0];
  if (r.n_frames > 0 && r.n_frames != frames) {
    throw ValueError(entry.file + ": its train_time_range \"n_frames\" is " + std::to_string(r.n_frames) + ", but " +
                     widened_time_text(c, entry) + " gives " + std::to_string(frames));
  }
  const AxisChunking* g = c.manifest.axis("time");
  if (g == nullptr || g->n <= 1 || frames <= 0 || !c.meta.time || !c.meta.time->values) return;
  const std::vector<std::string>& values = *c.meta.time->values;  // one per frame: check_time_record
  const auto at = [&](std::int64_t i) { return parse_stored_datetime(Json(values[static_cast<std::size_t>(i)])); };
  const DateTime first = at(e.time[0]);
  DateTime last = at(e.time[1] - 1);
  if (last <= first) last = first.add_days(1);
  if (parse_stored_datetime(Json(r.start)) == first && parse_stored_datetime(Json(r.end)) == last) return;
  throw ValueError(entry.file + ": its train_time_range runs from " + json_dumps(Json(r.start)) + " to " +
                   json_dumps(Json(r.end)) + ", but " + widened_time_text(c, entry) + " gives the frames from " +
                   json_dumps(Json(values[static_cast<std::size_t>(e.time[0])])) + " to " +
                   json_dumps(Json(values[static_cast<std::size_t>(e.time[1] - 1)])));
}

// Whether `e`, met reading a chunk's head, is a fault of the chunk's own
// bytes: a head the format cannot read, or member data libzip finds damaged.
// Anything else (a lack of memory, an I/O error, the reader's own failure)
// says nothing of the chunk, and a check it stopped has not passed.
bool damaged_head(const std::exception& e) {
  return dynamic_cast<const ValueError*>(&e) != nullptr || dynamic_cast<const TypeError*>(&e) != nullptr ||
         dynamic_cast<const KeyError*>(&e) != nullptr || dynamic_cast<const IndexError*>(&e) != nullptr ||
         dynamic_cast<const Json::exception*>(&e) != nullptr || dynamic_cast<const BadZipFile*>(&e) != nullptr;
}

// What the head of a chunk blob says of the chunk against what the manifest
// and meta.json say: its band count, the dates its frames are placed
// between, and the frames, rows and columns of its mask (the extent its
// model was trained over). A damaged head is left to the chunk's loading,
// which fails on it or, for a mask, reports it and reads without; a head
// that could not be read for any other reason fails the check.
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
  } catch (const std::exception& e) {
    if (!damaged_head(e)) throw;
    return;
  }
  if (bands != cube.C) {
    throw ValueError(entry.file + ": its model_config \"n_bands\" is " + std::to_string(bands) +
                     ", but the band entry of meta.json \"shape\" is " + std::to_string(cube.C));
  }
  const ChunkExtent e = chunk_extent(c.meta, entry, c.manifest.overlap, c.manifest.t_overlap);
  if (cm.train_time_range) {
    check_date(cm.train_time_range->start, entry.file + ": its train_time_range \"start\"");
    check_date(cm.train_time_range->end, entry.file + ": its train_time_range \"end\"");
    check_trained_frames(c, entry, *cm.train_time_range, e);
  } else if (c.meta.time) {
    // A chunk without a range of its own is placed by the cube's.
    const std::string by = " (the range of " + entry.file + ")";
    if (c.meta.time->global_start) check_date(*c.meta.time->global_start, "meta.json: \"time\" \"global_start\"" + by);
    if (c.meta.time->global_end) check_date(*c.meta.time->global_end, "meta.json: \"time\" \"global_end\"" + by);
  }
  // A section too short for its header is damage the loading reports.
  if (head.mask_head.size() < MASK_HEADER_BYTES) return;
  try {
    check_mask_header(head.mask_head, {e.time[1] - e.time[0], e.y[1] - e.y[0], e.x[1] - e.x[0], cube.C});
  } catch (const std::exception& ex) {
    if (is_resource_failure(ex)) throw;
    throw ValueError(entry.file + ": " + ex.what() + " that its manifest.json \"bounds\" widened by \"overlap\" " +
                     std::to_string(c.manifest.overlap) + " and \"t_overlap\" " + std::to_string(c.manifest.t_overlap) +
                     " give");
  }
}

// The bytes of a chunk member; a member that cannot be read is invalid. The
// archive's own messages (a checksum, a member cut short, one missing)
// already name the member, which is said once.
std::vector<std::uint8_t> read_member_bytes(const Container& c, const std::string& file) {
  try {
    return c.read_chunk(file);
  } catch (const std::exception& e) {
    if (is_resource_failure(e)) throw;
    throw ValueError(e.what());
  }
}

// The members besides meta.json, manifest.json and the chunks that readers
// read: the encoder's preview (the viewer's first paint) and the metrics
// record (exports and the viewer's model information).
constexpr std::string_view kReadSidecars[] = {"overview.tif", "metrics.json"};

// The checks of opening, each message starting with the member it is about.
void check_opening_members(const Container& c) {
  check_meta_numbers(c.meta);
  const CubeSize cube = cube_size(c.meta);
  check_time_record(c.meta, cube.T);
  check_recorded_range(c.meta);
  for (const auto& [key, v] :
       {std::pair<const char*, std::int64_t>{"overlap", c.manifest.overlap}, {"t_overlap", c.manifest.t_overlap}}) {
    if (v < 0) throw ValueError("manifest " + std::string(key) + " must be >= 0, got " + std::to_string(v));
    // No writer widens a chunk past the largest extent a reader indexes.
    if (v > MAX_EXTENT) {
      throw ValueError("manifest.json: \"" + std::string(key) + "\" " + std::to_string(v) +
                       " is more than the largest extent a reader reads, " + std::to_string(MAX_EXTENT) +
                       "; no writer writes it");
    }
  }
  check_chunk_grid(c.manifest, cube);
  for (const ChunkEntry& entry : c.manifest.chunks) check_bounds(entry, cube);
  check_cells(c.manifest, cube);
  for (const ChunkEntry& entry : c.manifest.chunks) {
    try {
      (void)c.chunk_size(entry.file);
    } catch (const KeyError&) {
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
    const std::vector<std::uint8_t> blob = read_member_bytes(c, entry.file);
    try {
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
      // Not a fault of the chunk: the check could not run, and says so.
      if (is_resource_failure(e)) throw;
      throw ValueError(entry.file + ": " + e.what());
    }
    out.loaded.push_back(entry.file);
  }
  // The members no reader reads are read through together within the bound
  // one member is held to, so that the check's time grows with the file's
  // size as a reader's does. One this reader cannot read (encrypted,
  // compressed by a method this build lacks, past that bound) is named and
  // changes no verdict: it may be intact, and nothing reads it.
  InflationTally tally;
  const auto counted = [&](const std::string& name) {
    try {
      c.count_member(name, tally);
      return true;
    } catch (const UnreadableMember& e) {
      out.not_checked.push_back(name + " (" + e.reason() + ")");
      return false;
    } catch (const std::exception& e) {
      if (is_resource_failure(e)) throw;
      throw ValueError(e.what());
    }
  };
  for (const std::string& name : c.list_chunk_files()) {
    if (std::find(out.loaded.begin(), out.loaded.end(), name) != out.loaded.end()) continue;
    if (!counted(name)) continue;
    const std::vector<std::uint8_t> blob = read_member_bytes(c, name);
    try {
      (void)read_chunk_bytes(blob);
    } catch (const std::exception& e) {
      if (is_resource_failure(e)) throw;
      throw ValueError(name + ": " + e.what());
    }
    out.unlisted.push_back(name);
  }
  // Every other member is read through for its checksum, streamed: the
  // opening read meta.json and manifest.json whole, and the chunks were
  // read above. A sidecar that fails here (overview.tif, metrics.json)
  // fails whoever reads it later, one this reader cannot read included.
  std::set<std::string> read{std::string(META_FILENAME), std::string(MANIFEST_FILENAME)};
  read.insert(out.loaded.begin(), out.loaded.end());
  for (const std::string& name : c.list_chunk_files()) read.insert(name);
  for (const std::string& name : c.members()) {
    if (read.count(name) != 0) continue;
    const bool used = std::find(std::begin(kReadSidecars), std::end(kReadSidecars), name) != std::end(kReadSidecars);
    if (!used && !counted(name)) continue;
    try {
      c.verify_member(name);
    } catch (const std::exception& e) {
      if (is_resource_failure(e)) throw;
      throw ValueError(e.what());
    }
  }
  return out;
}

}  // namespace vesk
