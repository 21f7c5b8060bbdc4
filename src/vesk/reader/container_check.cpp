#include "vesk/reader/container_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>

#include "vesk/core/errors.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/format/meta.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk {

namespace {

void check_bounds(const Container& c, const ChunkEntry& entry) {
  static const char* const kAxes[] = {"time", "y", "x"};
  for (int a = 0; a < 3; ++a) {
    const auto b = entry.bound(kAxes[a]);
    if (!b) continue;
    const std::int64_t extent = a < static_cast<int>(c.meta.shape.size()) ? c.meta.shape[a] : 0;
    if ((*b)[0] < 0 || (*b)[0] >= (*b)[1] || (*b)[1] > extent) {
      throw ValueError("manifest bounds of '" + std::string(kAxes[a]) + "' [" + std::to_string((*b)[0]) + ", " +
                       std::to_string((*b)[1]) + ") do not lie inside the cube's " + std::to_string(extent));
    }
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
  }
  for (const BandInfo& b : meta.bands) {
    finite(b.scale_factor, "scale_factor of band '" + b.name + "'");
    finite(b.add_offset, "add_offset of band '" + b.name + "'");
  }
}

void check_meta_numbers(const Meta& meta, const std::filesystem::path& file) {
  try {
    check_meta_numbers(meta);
  } catch (const ValueError& e) {
    throw ValueError(file.string() + ": " + e.what());
  }
}

ContainerCheck check_container(const Container& c) {
  ContainerCheck out;
  check_meta_numbers(c.meta);
  // A chunk's model covers its core widened by the overlaps: the chunk is
  // checked with the geometry a dataset reads it with.
  const std::int64_t overlap = c.manifest.overlap, t_overlap = c.manifest.t_overlap;
  if (overlap < 0) throw ValueError("manifest overlap must be >= 0, got " + std::to_string(overlap));
  if (t_overlap < 0) throw ValueError("manifest t_overlap must be >= 0, got " + std::to_string(t_overlap));
  for (const ChunkEntry& entry : c.manifest.chunks) {
    try {
      check_bounds(c, entry);
      const std::vector<std::uint8_t> blob = c.read_chunk(entry.file);
      if (static_cast<std::uint64_t>(entry.size_bytes) != blob.size()) {
        throw ValueError("manifest says " + std::to_string(entry.size_bytes) + " bytes, member holds " +
                         std::to_string(blob.size()));
      }
      const ChunkSections sections = read_chunk_bytes(blob);
      Json meta = build_legacy_dataset_meta(
          {.outer_meta = c.meta, .chunk_meta = sections.chunk_meta, .chunk_entry = entry, .overlap = overlap,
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
