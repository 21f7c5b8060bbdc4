/*
 * Decodes one chunk of a test grid with a plain VESKReader on the CPU, its metadata built from the
 * grid and its manifest, and compares floats so that two NaNs count as equal.
 */
#pragma once

// Reference readers built the way the dataset builds its chunk readers.

#include <cmath>
#include <memory>

#include "support/dataset_fixture.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk::dataset_test {

inline std::unique_ptr<VESKReader> reference_reader(const Grid& g, std::size_t i) {
  auto r = std::make_unique<VESKReader>("native_cpu");
  const ChunkSections s = read_chunk_bytes(g.blobs[i]);
  Json dm = build_legacy_dataset_meta({.outer_meta = g.meta,
                                       .chunk_meta = s.chunk_meta,
                                       .chunk_entry = g.manifest.chunks[i],
                                       .overlap = g.manifest.overlap,
                                       .t_overlap = g.manifest.t_overlap});
  r->load_chunk_bytes(g.blobs[i], std::move(dm));
  return r;
}

inline bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
// The allowance grows with b, the reference value: about 1e-4 near 0 and 0.0101 at b = 100.
inline bool close_to(float a, float b, float tol = 1e-4f) {
  return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= tol * (1.0f + std::fabs(b));
}

}  // namespace vesk::dataset_test
