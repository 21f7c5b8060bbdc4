// Reading through the dataset layer: stitched frames, windows, series and
// points agree with the chunk readers inside each core, blend across halos,
// and a one-chunk container gives its reader's values exactly.

#include <gtest/gtest.h>

#include <cmath>

#include "dataset_fixture.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk {
namespace {

using dataset_test::Grid;
using dataset_test::GridSpec;

// A reader of chunk i built the way the dataset builds it.
std::unique_ptr<VESKReader> reference_reader(const Grid& g, std::size_t i) {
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

bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(DatasetRead, OneChunkGivesTheReadersValuesExactly) {
  const Grid& g = dataset_test::grid({.ny = 1, .nx = 1, .masks = true, .residuals = true});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("one") / "one.vesk", g);
  VESKDataset ds(path);
  auto ref = reference_reader(g, 0);
  for (std::int64_t t = 0; t < 4; ++t) {
    const NDArray<float> a = ds.read(t);
    const NDArray<float> b = ref->reconstruct_single_frame(t);
    ASSERT_EQ(a.shape(), b.shape());
    for (std::size_t k = 0; k < a.size(); ++k) ASSERT_TRUE(same(a[k], b[k])) << "t " << t << " at " << k;
  }
  const NDArray<float> s = ds.series(5, 7);
  const NDArray<float> sr = ref->reconstruct_pixel_series(5, 7);
  ASSERT_EQ(s.shape(), sr.shape());
  for (std::size_t k = 0; k < s.size(); ++k) EXPECT_TRUE(same(s[k], sr[k]));
  EXPECT_EQ(ds.chunk_reader_cache_info()["entries"], 1);
}

}  // namespace
}  // namespace vesk
