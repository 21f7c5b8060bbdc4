// The overview sidecar: rendering against a decimated read, the GeoTIFF
// member and its no-data convention, and the archive rewrites of baking and
// stripping.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>

#include "support/dataset_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/overview.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using dataset_test::GridSpec;

// Masks, so the overview has no-data pixels; 2 x 2 chunks of a 12 x 14 grid.
const GridSpec kSpec{.masks = true, .residuals = true};

// Holds what a rewrite of the archive has to carry over for each member: name, time, compression
// method and content. The defaulted comparison checks them all, and comparing whole vectors of
// entries checks the member order as well.
struct Entry {
  std::string name;
  std::time_t mtime;
  std::int32_t method;
  std::vector<std::uint8_t> data;
  bool operator==(const Entry&) const = default;
};

// Lists the members in archive order with their uncompressed content. Closing with zip_discard
// suits a read-only handle, since nothing is to be written back.
std::vector<Entry> entries(const fs::path& p) {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) throw std::runtime_error("cannot open " + p.string());
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Entry e{st.name, st.mtime, static_cast<std::int32_t>(st.comp_method), std::vector<std::uint8_t>(st.size)};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    // An empty member has no buffer to fill, so the read is skipped.
    if (st.size > 0) zip_fread(f, e.data.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

// Raw bytes of the whole archive, a stricter comparison than entries(): it also covers headers,
// padding and the directory.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Pairs blob i with the file name of manifest chunk i, so both lists must stay in the same order.
// It calls write_container directly so that a test can add its own sidecar members.
fs::path write_fixture(const fs::path& path, const std::vector<NamedBytes>& sidecars = {}) {
  const auto& g = dataset_test::grid(kSpec);
  std::vector<NamedBytes> chunks;
  for (std::size_t i = 0; i < g.blobs.size(); ++i) chunks.emplace_back(g.manifest.chunks[i].file, g.blobs[i]);
  return write_container(path, g.meta, g.manifest, chunks, {.sidecars = sidecars});
}

// Allows an absolute error of 1e-5 and lets NaN match NaN. Two equal infinities would not match,
// because their difference is NaN, so expected values have to be finite or NaN.
bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-5f; }

TEST(RenderOverview, PixelsAreTheDecimatedFrameAndTheTransformIsScaled) {
  test::TempDir dir;
  const fs::path p = write_fixture(dir / "c.vesk");
  std::shared_ptr<VESKDataset> ds = vesk::open(p);
  const Affine t = *ds->meta().transform;
  // rows and cols are the source indices expected to be sampled. For max_dim 5 the stride is 14 /
  // 5 rounded up, 3, which gives 12 / 3 = 4 rows and 14 / 3 rounded up = 5 columns. Four rows
  // spread evenly over 0 to 11 fall at 0, 3.67, 7.33 and 11, which round to 0, 4, 7 and 11.
  struct Case {
    std::int64_t max_dim, t_idx;
    std::vector<std::int64_t> rows, cols;
  };
  // 12 x 14: max_dim 5 gives stride 3 and 4 x 5 samples spread over the
  // whole extent (6.5 rounds to 6); 14 and above keep every pixel.
  const std::vector<Case> cases = {
      {5, 0, {0, 4, 7, 11}, {0, 3, 6, 10, 13}},
      {5, 2, {0, 4, 7, 11}, {0, 3, 6, 10, 13}},
      {14, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {1, 0, {0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max_dim " + std::to_string(c.max_dim));
    const Overview ov = render_overview(ds, c.max_dim, c.t_idx);
    const NDArray<float> full = ds->read(c.t_idx);
    ASSERT_EQ(ov.array.shape(), (Shape{c.rows.size(), c.cols.size(), 2}));
    std::size_t nan = 0;
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      for (std::size_t j = 0; j < c.cols.size(); ++j)
        for (std::size_t b = 0; b < 2; ++b) {
          const float want = full(static_cast<std::size_t>(c.rows[i]), static_cast<std::size_t>(c.cols[j]), b);
          ASSERT_TRUE(same_value(ov.array(i, j, b), want)) << i << "," << j << "," << b;
          // Counts the NaN pixels of the source so that the full-size case can prove the masks
          // were exercised at all.
          nan += std::isnan(want);
        }
    if (c.max_dim == 14) {
      EXPECT_GT(nan, 0u);  // the masks reach the overview as NaN
      EXPECT_EQ(ov.transform, t);
    }
    // The pixel size grows by the ratio of the grid sizes, not by the stride: 14 / 5 = 2.8 columns
    // and 12 / 4 = 3 rows per overview pixel. The origin stays, so the overview covers the same
    // ground as the full frame.
    EXPECT_DOUBLE_EQ(ov.transform.a(), t.a() * 14.0 / static_cast<double>(c.cols.size()));
    EXPECT_DOUBLE_EQ(ov.transform.e(), t.e() * 12.0 / static_cast<double>(c.rows.size()));
    EXPECT_EQ(ov.transform.c(), t.c());
    EXPECT_EQ(ov.transform.f(), t.f());
  }
  // A frame no chunk holds renders as no data.
  const Overview none = render_overview(ds, 5, 99);
  EXPECT_TRUE(std::all_of(none.array.begin(), none.array.end(), [](float v) { return std::isnan(v); }));
  for (std::int64_t bad : {0, -3}) {
    // Written as try and catch because the message is checked too; FAIL catches the case where
    // nothing is thrown.
    try {
      render_overview(ds, bad);
      FAIL() << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "max_dim must be positive");
    }
  }
}

TEST(OverviewMember, RoundTripKeepsValuesTransformAndNoData) {
  test::TempDir dir;
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  // values go in and expected comes out. They differ only for infinities, which are stored as the
  // largest finite float of the same sign; NaN stays NaN and does not merge with a real zero.
  struct Case {
    std::string label;
    Shape shape;
    std::vector<float> values, expected;
    Affine transform;
    std::optional<std::string> crs;
  };
  const float fmax = std::numeric_limits<float>::max();
  const std::vector<Case> cases = {
      {"two bands, NaN and zero apart",
       {2, 2, 2},
       {0.0f, 1.0f, nan, nan, -2.5f, inf, 3.0f, -inf},
       {0.0f, 1.0f, nan, nan, -2.5f, fmax, 3.0f, -fmax},
       Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0),
       "EPSG:32633"},
      {"one band, identity, no CRS",
       {1, 3, 1},
       {0.0f, nan, 7.0f},
       {0.0f, nan, 7.0f},
       Affine(1, 0, 0, 0, 1, 0),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto tif = overview_tif_bytes(NDArray<float>(c.shape, c.values), c.transform, c.crs);
    // Each case overwrites the same container. The Container opened below is destroyed at the end
    // of the loop body, before the next write.
    const fs::path p = write_fixture(dir / "m.vesk", {{"overview.tif", tif}});
    Container box(p);
    const auto ov = read_overview(box);
    ASSERT_TRUE(ov.has_value());
    ASSERT_EQ(ov->array.shape(), c.shape);
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_TRUE(same_value(ov->array[i], c.expected[i])) << i;
    EXPECT_EQ(ov->transform, c.transform);
  }
  // 64-bit input is stored as float32.
  const auto tif64 = overview_tif_bytes(NDArray<double>({1, 1, 1}, std::vector<double>{0.1}), Affine(1, 0, 0, 0, 1, 0), std::nullopt);
  {
    const fs::path p = write_fixture(dir / "d.vesk", {{"overview.tif", tif64}});
    // 0.1 has no exact binary form, so this equality holds only if the double was narrowed to
    // float once, just as the literal 0.1f is.
    EXPECT_EQ(read_overview(Container(p))->array[0], 0.1f);
  }
  // The band axis is required even for a single band; a plain rows by columns array is refused.
  EXPECT_THROW(overview_tif_bytes(NDArray<float>({2, 2}, 0.0f), Affine(1, 0, 0, 0, 1, 0), std::nullopt), ValueError);
  // No member: nothing to read; a member that is no GeoTIFF: an error.
  EXPECT_FALSE(read_overview(Container(write_fixture(dir / "none.vesk"))).has_value());
  const fs::path bad = write_fixture(dir / "bad.vesk", {{"overview.tif", {1, 2, 3}}});
  EXPECT_THROW(read_overview(Container(bad)), RuntimeError);
}

TEST(BakeOverview, AddsReplacesAndStripRestoresTheMembers) {
  test::TempDir dir;
  // Names that only resemble the sidecar stay untouched.
  const fs::path p = write_fixture(dir / "c.vesk", {{"Overview.tif", {1}}, {"sub/overview.tif", {2}}});
  ::chmod(p.c_str(), 0640);
  // Snapshot of the members before any overview exists; stripping at the end has to lead back to
  // exactly this list.
  const std::vector<Entry> before = entries(p);
  // What killed earlier rewrites left behind goes with the next one.
  { std::ofstream(dir / "c.vesk.0123456789ab.part") << "half"; }
  { std::ofstream(dir / "c.vesk.0123456789ab.part.Xy12Zq") << "half"; }

  testing::internal::CaptureStdout();
  // Standard output is captured because the report is printed by default; the calls with verbose
  // off need no capture.
  EXPECT_TRUE(bake_overview(p, {.max_dim = 5}));
  const std::string line = testing::internal::GetCapturedStdout();
  // The last line; the chunk readers print their own lines before it.
  EXPECT_TRUE(std::regex_search(
      line, std::regex(R"((^|\n)\[overview\] baked 4x5x2 -> overview\.tif \(\d+ KB\) into c\.vesk\n$)")))
      << line;
  // For max_dim 8 the stride is 2, so this overview is 6 x 7 and cannot be mistaken for the 4 x 5
  // one it replaces.
  EXPECT_TRUE(bake_overview(p.string(), {.max_dim = 8, .verbose = false}));  // replaces the first

  const std::vector<Entry> baked = entries(p);
  // Exactly one member more after two bakes: the second replaced the first and did not add a
  // duplicate.
  ASSERT_EQ(baked.size(), before.size() + 1);
  // The old members must come first, unchanged and in their old order, with the overview appended
  // behind them.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), baked.begin()));
  EXPECT_EQ(baked.back().name, "overview.tif");
  EXPECT_EQ(baked.back().method, ZIP_CM_STORE);
  struct ::stat st {};
  ::stat(p.c_str(), &st);
  // The mode set by chmod above has to survive the rewrite. The mask keeps the permission and
  // special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  {
    // Opening the baked container and rendering again shows that the chunks still decode after the
    // rewrite. The scope closes both readers before the strip.
    std::shared_ptr<VESKDataset> ds = vesk::open(p);
    const Overview want = render_overview(ds, 8);
    Container box(p);
    const auto got = read_overview(box);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->array.shape(), want.array.shape());
    for (std::size_t i = 0; i < want.array.size(); ++i) EXPECT_TRUE(same_value(got->array[i], want.array[i])) << i;
    EXPECT_EQ(got->transform, want.transform);
  }

  testing::internal::CaptureStdout();
  EXPECT_TRUE(strip_overview(p));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[overview] removed overview.tif from c.vesk\n");
  // Equality with the first snapshot also proves that the two look-alike names were not removed.
  EXPECT_EQ(entries(p), before);
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Nothing to strip: the file is not rewritten.
  const auto stripped = file_bytes(p);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(strip_overview(p));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[overview] no overview.tif in c.vesk\n");
  // Compares raw bytes, since a needless rewrite could leave entries() unchanged.
  EXPECT_EQ(file_bytes(p), stripped);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"c.vesk"});  // no temporaries left
}

TEST(BakeOverview, ContainerWithoutGeoreferenceGetsTheIdentity) {
  test::TempDir dir;
  // A copy, not a reference, because the georeference is cleared below.
  dataset_test::Grid g = dataset_test::grid(kSpec);
  g.meta.transform = std::nullopt;
  g.meta.crs = std::nullopt;
  const fs::path p = dataset_test::write_grid(dir / "plain.vesk", g);
  EXPECT_TRUE(bake_overview(p, {.max_dim = 7, .verbose = false}));
  const auto ov = read_overview(Container(p));
  ASSERT_TRUE(ov.has_value());
  EXPECT_EQ(ov->array.shape(), (Shape{6, 7, 2}));
  // The overview is decimated by two, 12 x 14 to 6 x 7, yet the transform is the plain identity:
  // without a georeference there is no pixel size to scale.
  EXPECT_EQ(ov->transform, Affine(1, 0, 0, 0, 1, 0));
}

TEST(BakeOverview, FailuresLeaveTheContainerAndNoTemporary) {
  test::TempDir dir;
  const fs::path p = write_fixture(dir / "c.vesk", {{"notes.txt", std::vector<std::uint8_t>(64, 'n')}});
  const auto original = file_bytes(p);

  // An invalid size is rejected without touching the container.
  EXPECT_THROW(bake_overview(p, {.max_dim = 0, .verbose = false}), ValueError);
  EXPECT_EQ(file_bytes(p), original);

  // A member whose bytes no longer match its checksum fails the copy.
  auto damaged = original;
  const std::string notes(64, 'n');
  // Finding the text in the raw file works only while the member is stored uncompressed; the
  // assertion below stops the test if that changes. One byte is then altered without updating the
  // checksum.
  auto at = std::search(damaged.begin(), damaged.end(), notes.begin(), notes.end());
  ASSERT_NE(at, damaged.end());
  *at = 'X';
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the bake opens the file.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  }
  // Only the failure is fixed here, not its type. The container must stay as it was, damage
  // included.
  EXPECT_ANY_THROW(bake_overview(p, {.max_dim = 5, .verbose = false}));
  EXPECT_EQ(file_bytes(p), damaged);

  EXPECT_THROW(bake_overview(dir / "missing.vesk", {.verbose = false}), FileNotFoundError);
  EXPECT_THROW(strip_overview(dir / "missing.vesk", false), FileNotFoundError);
  // Covers all the failures above: no half-written copy remains, and missing.vesk was not created
  // by the attempts on it.
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"c.vesk"});
}

}  // namespace
}  // namespace vesk
