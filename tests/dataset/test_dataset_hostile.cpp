// Containers that are damaged or inconsistent: a clear error at open, or one
// printed line and the rest of the container still readable.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "dataset_refs.hpp"
#include "support/deflated_members.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"

namespace vesk {
namespace {

using dataset_test::Grid;
using testing::HasSubstr;

std::size_t count_lines(const std::string& s, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = s.find(needle, pos)) != std::string::npos; ++pos) ++n;
  return n;
}

// Every pixel of chunk i's core is NaN in frame f, and every other core is not all NaN.
void expect_only_chunk_blank(VESKDataset& ds, const NDArray<float>& f, std::size_t blank) {
  const std::size_t W = static_cast<std::size_t>(ds.width()), C = static_cast<std::size_t>(ds.n_bands());
  for (std::size_t i = 0; i < ds.manifest().chunks.size(); ++i) {
    const ChunkPlacement& p = ds.placement(i);
    std::size_t nan = 0, total = 0;
    for (std::int64_t r = p.y[0]; r < p.y[1]; ++r)
      for (std::int64_t c = p.x[0]; c < p.x[1]; ++c, ++total)
        nan += std::isnan(f[(static_cast<std::size_t>(r) * W + static_cast<std::size_t>(c)) * C]) ? 1 : 0;
    if (i == blank) {
      EXPECT_EQ(nan, total) << "chunk " << i;
    } else {
      EXPECT_EQ(nan, 0u) << "chunk " << i;
    }
  }
}

TEST(DatasetHostile, MissingChunkIsReportedOnceAndReadsAsNoData) {
  const Grid& g = dataset_test::grid({});
  const std::string missing = g.manifest.chunks[1].file;
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("missing") / "g.vesk", g, {missing});
  testing::internal::CaptureStdout();
  VESKDataset ds(path);
  const NDArray<float> f = ds.read(0);
  ds.read(1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines(out, missing), 1u) << out;
  EXPECT_THAT(out, HasSubstr("is missing"));
  expect_only_chunk_blank(ds, f, 1);
  EXPECT_THROW(ds.chunk_reader(ds.manifest().chunks[1]), KeyError);
}

TEST(DatasetHostile, DamagedChunkAmongGoodOnes) {
  const Grid& g = dataset_test::grid({});
  const std::string bad = g.manifest.chunks[2].file;
  std::vector<std::uint8_t> cut(g.blobs[2].begin(), g.blobs[2].begin() + static_cast<std::ptrdiff_t>(g.blobs[2].size() / 2));
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("damaged") / "g.vesk", g, {}, {{bad, cut}});
  testing::internal::CaptureStdout();
  VESKDataset ds(path);
  const NDArray<float> f = ds.read(0);
  const NDArray<float> s = ds.series(11, 0);  // inside the damaged chunk
  ds.read(3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines(out, bad), 1u) << out;
  EXPECT_THAT(out, HasSubstr("cannot be read"));
  expect_only_chunk_blank(ds, f, 2);
  for (float v : s) EXPECT_TRUE(std::isnan(v));
  EXPECT_THROW(ds.chunk_reader(2), VESKError);
  // The adapter passes the load error on, as a reader would.
  auto shared = std::make_shared<VESKDataset>(path);
  testing::internal::CaptureStdout();
  MultiChunkReaderShim shim(shared);
  testing::internal::GetCapturedStdout();
  EXPECT_ANY_THROW(shim.get_mask(0));

  // A chunk whose stored flags cannot be read is named in one line and adds
  // no flag; the others still do.
  const Grid& r = dataset_test::grid({.residuals = true});
  const std::string junk_file = r.manifest.chunks[0].file;
  const auto junk_path = dataset_test::write_grid(dataset_test::temp_dir("junk") / "g.vesk", r, {},
                                                  {{junk_file, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}}});
  testing::internal::CaptureStdout();
  MultiChunkReaderShim junk(std::make_shared<VESKDataset>(junk_path));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines(printed, "\n"), 1u) << printed;
  EXPECT_THAT(printed, HasSubstr(junk_file));
  EXPECT_TRUE(junk.has_residuals());
}

// The chunk blob with one byte of the block header of frame `frame`'s
// residual value stream changed: the stream's footer and index, all that a
// load checks, stay intact, so the damage surfaces when that frame is asked.
std::vector<std::uint8_t> damage_residual_frame(const std::vector<std::uint8_t>& blob, std::uint32_t frame) {
  ChunkSections s = read_chunk_bytes(blob);
  std::vector<std::uint8_t>& r = s.residual_bytes;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
  };
  // Length word, presence byte, shape (4 x int32), offset count, offsets.
  const std::size_t table = 4 + 1 + 16;
  const std::uint32_t count = u32(table);
  std::uint64_t offset;
  std::memcpy(&offset, r.data() + table + 4 + 8 * frame, 8);
  std::size_t at = table + 4 + 8 * std::size_t{count} + offset;
  at += 4;            // frame scale
  at += 4 + u32(at);  // position stream
  EXPECT_GT(u32(at), 0u) << "frame " << frame << " has no outliers";
  at += 8;                    // outlier count, value length
  r.at(at + 12 + 1) ^= 0x5A;  // inside the block header, after the 12-byte stream header
  return write_chunk_bytes(s.chunk_meta, s.weights_bytes, s.mask_bytes, s.residual_bytes);
}

// A damaged mask section is named with its chunk, once, however often the
// chunk is loaded again; a render that cannot add a chunk's residuals says
// so once per chunk, not at every call.
TEST(DatasetHostile, DamagedMasksAndResidualFramesAreReportedOncePerChunk) {
  const Grid& m = dataset_test::grid({.masks = true});
  const std::string bad_mask = m.manifest.chunks[1].file;
  ChunkSections sections = read_chunk_bytes(m.blobs[1]);
  sections.mask_bytes.resize(sections.mask_bytes.size() / 2);
  const auto mask_path = dataset_test::write_grid(
      dataset_test::temp_dir("badmask") / "g.vesk", m, {},
      {{bad_mask, write_chunk_bytes(sections.chunk_meta, sections.weights_bytes, sections.mask_bytes, {})}});
  testing::internal::CaptureStdout();
  VESKDataset ds(mask_path, {.max_cached_readers = 1});
  ds.read(0);
  ds.read(1);  // each chunk loaded again: the one cached reader is evicted
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines(out, "Mask Load Error: "), 1u) << out;
  EXPECT_THAT(out, HasSubstr("Mask Load Error: chunk " + bad_mask + " of " + mask_path.string() + ": mask section"));

  const Grid& g = dataset_test::grid({.residuals = true});
  const std::string bad_res = g.manifest.chunks[2].file;
  const auto res_path = dataset_test::write_grid(dataset_test::temp_dir("badres") / "g.vesk", g, {},
                                                 {{bad_res, damage_residual_frame(g.blobs[2], 1)}});
  testing::internal::CaptureStdout();
  MultiChunkReaderShim shim(std::make_shared<VESKDataset>(res_path));
  const std::vector<std::int64_t> rows = {0, 5, 8, 11}, cols = {0, 3, 9, 13};
  for (int k = 0; k < 3; ++k) shim.render_decimated_window({.t_idx = 1, .row_idx = rows, .col_idx = cols});
  shim.render_decimated_window({.t_idx = 2, .row_idx = rows, .col_idx = cols});  // an intact frame
  const std::string rendered = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_lines(rendered, "Warning: "), 1u) << rendered;
  EXPECT_THAT(rendered, HasSubstr("Warning: residuals of chunk " + bad_res + " not added: residual frame 1"));
}

TEST(DatasetHostile, BadManifestsAtOpen) {
  const Grid& g = dataset_test::grid({});
  struct Case {
    const char* name;
    AxisBounds y, x;
    bool fails;
  };
  const std::vector<Case> cases{
      {"rows past the grid", {6, 13}, {7, 14}, true},
      {"negative columns", {6, 12}, {-1, 14}, true},
      {"empty range", {6, 6}, {7, 14}, true},
      // Not the cell its id names: refused, not read as two blending cores.
      {"core overlapping its neighbour", {5, 12}, {6, 14}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid h = g;
    h.manifest.chunks[3].bounds = {{"time", {0, 4}}, {"y", c.y}, {"x", c.x}};
    const auto path = dataset_test::write_grid(dataset_test::temp_dir("bad") / "g.vesk", h);
    testing::internal::CaptureStdout();
    if (c.fails) {
      try {
        VESKDataset ds(path);
        ADD_FAILURE() << "opened";
      } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr(h.manifest.chunks[3].file));
      }
      testing::internal::GetCapturedStdout();
    } else {
      VESKDataset ds(path);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(count_lines(out, "overlapping cores"), 1u) << out;
      const NDArray<float> f = ds.read(0);
      for (float v : f) EXPECT_FALSE(std::isnan(v));
    }
  }
}

TEST(DatasetHostile, ClosedAndMissingDatasets) {
  EXPECT_THROW(VESKDataset(dataset_test::temp_dir("none") / "no.vesk"), FileNotFoundError);
  const Grid& g = dataset_test::grid({});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("closed") / "g.vesk", g);
  auto ds = open(path);
  ds->read(0);
  ds->close();
  ds->close();
  EXPECT_TRUE(ds->closed());
  EXPECT_THROW(ds->read(0), ValueError);
  EXPECT_THROW(ds->series(0, 0), ValueError);
  EXPECT_THROW(ds->read(4), ValueError);
  auto ds2 = open(path);
  EXPECT_THROW(ds2->read(4), IndexError);
  EXPECT_THROW(ds2->series(12, 0), IndexError);
  EXPECT_THROW(ds2->extract({.window = PixelWindow{10, 0, 5, 2}}), IndexError);
  EXPECT_THROW(ds2->read(0, {.bands = {2}}), IndexError);
}

// A window is refused unless it lies inside the raster, whatever its
// numbers: offsets and sizes near the largest integer, whose ends do not fit
// 64 bits, are refused as plainly as one row past the edge, through extract
// and through the multi-chunk adapter. The message gives the ends as the
// numbers add up.
TEST(DatasetHostile, AWindowOutsideTheRasterIsRefusedWhateverItsNumbers) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const Grid& g = dataset_test::grid({});  // 12 x 14, two bands
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("far_windows") / "g.vesk", g);
  std::shared_ptr<VESKDataset> ds = open(path);
  MultiChunkReaderShim shim(ds);
  struct Case {
    const char* name;
    PixelWindow w;           // col_off, row_off, width, height
    std::string rows, cols;  // the ranges the message gives
  };
  const Case cases[] = {
      // Two rows or columns from the offset: the end passes the largest
      // integer from the largest offset and the one below it.
      {"row offset the largest integer", {0, kMax, 1, 2}, "[9223372036854775807, 9223372036854775809)", "[0, 1)"},
      {"row offset one less", {0, kMax - 1, 1, 2}, "[9223372036854775806, 9223372036854775808)", "[0, 1)"},
      {"row offset two less", {0, kMax - 2, 1, 2}, "[9223372036854775805, 9223372036854775807)", "[0, 1)"},
      {"column offset the largest integer", {kMax, 0, 2, 1}, "[0, 1)", "[9223372036854775807, 9223372036854775809)"},
      {"column offset one less", {kMax - 1, 3, 2, 2}, "[3, 5)", "[9223372036854775806, 9223372036854775808)"},
      {"column offset two less", {kMax - 2, 0, 2, 1}, "[0, 1)", "[9223372036854775805, 9223372036854775807)"},
      {"row offset the largest integer, one row",
       {0, kMax, 1, 1},
       "[9223372036854775807, 9223372036854775808)",
       "[0, 1)"},
      {"both offsets the largest integer, sizes too",
       {kMax, kMax, kMax, kMax},
       "[9223372036854775807, 18446744073709551614)",
       "[9223372036854775807, 18446744073709551614)"},
      {"row offset negative", {0, -1, 1, 1}, "[-1, 0)", "[0, 1)"},
      {"column offset the least integer", {kMin, 0, 1, 1}, "[0, 1)", "[-9223372036854775808, -9223372036854775807)"},
      {"height the largest integer", {0, 0, 1, kMax}, "[0, 9223372036854775807)", "[0, 1)"},
      {"width the largest integer from inside", {13, 11, kMax, 1}, "[11, 12)", "[13, 9223372036854775820)"},
      {"height the largest integer from the last row", {0, 11, 1, kMax}, "[11, 9223372036854775818)", "[0, 1)"},
      {"one row past the edge", {0, 0, 14, 13}, "[0, 13)", "[0, 14)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = "window rows " + c.rows + ", columns " + c.cols + " outside the dataset's 12 x 14";
    try {
      const NDArray<float> got = ds->extract({.window = c.w});
      ADD_FAILURE() << "extract gave a block of " << got.size() << " values";
    } catch (const IndexError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    try {
      (void)shim.reconstruct_window(
          {.t_idx = 1, .row_off = c.w.row_off, .col_off = c.w.col_off, .height = c.w.height, .width = c.w.width});
      ADD_FAILURE() << "the adapter gave a block";
    } catch (const IndexError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // One pixel by its row and column, at the same numbers.
  for (const auto& [row, col] : {std::pair{kMax, std::int64_t{0}}, std::pair{std::int64_t{0}, kMax},
                                 std::pair{kMax - 1, kMax - 1}, std::pair{std::int64_t{12}, std::int64_t{0}}}) {
    SCOPED_TRACE(std::to_string(row) + ", " + std::to_string(col));
    EXPECT_THROW(ds->extract({.rowcol = std::pair{row, col}}), IndexError);
  }
  // The last row and column still read.
  EXPECT_EQ(ds->extract({.window = PixelWindow{13, 11, 1, 1}}).shape(), (Shape{1, 1, 2}));
  EXPECT_EQ(shim.reconstruct_window({.t_idx = 1, .row_off = 0, .col_off = 0, .height = 12, .width = 14}).shape(),
            (Shape{12, 14, 2}));
  EXPECT_EQ(ds->extract({.rowcol = std::pair{std::int64_t{11}, std::int64_t{13}}}).shape(), (Shape{1, 1, 2}));
}

// What the readers rely on beyond single numbers: a date for each frame, a
// cube the chunk grid makes, chunks whose own head (band count, mask extent)
// agrees with meta.json and the manifest. `vesklib validate` (the full check)
// and every opening (vesk::open, VESKReader::load) refuse the same edits with
// the same message, naming the member and the key; what they pass opens and
// answers every frame, window, series and point.
// An edit of a grid before it is written, and what reading the container
// says of it.
struct GridEdit {
  const char* name;
  const Grid* base;
  std::function<void(Grid&)> change;
  std::string message;  // after "<path>: "; empty: valid
};

// Member names that are not the form writers give them, which places nothing.
void rename_members(Grid& h) {
  for (std::size_t i = 0; i < h.manifest.chunks.size(); ++i) {
    h.manifest.chunks[i].file = "chunks/c" + std::to_string(i) + ".veskc";
  }
}

// `path` is refused with a ValueError saying `message` by the container
// check, by opening it as a dataset and by loading its first chunk (these two
// name the file first).
void expect_refused_on_every_road(const std::filesystem::path& path, const std::string& message) {
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"validate", [&] { check_container(Container(path)); }},
      {"open", [&] { (void)open(path); }},
      {"load", [&] { VESKReader("native_cpu").load(path); }}};
  for (const auto& [road, read] : roads) {
    SCOPED_TRACE(road);
    std::string error = "read without an error";
    testing::internal::CaptureStdout();
    try {
      read();
    } catch (const ValueError& e) {
      error = e.what();
    } catch (const std::exception& e) {
      error = std::string("not a ValueError: ") + e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, (std::string(road) == "validate" ? "" : path.string() + ": ") + message);
  }
}

TEST(DatasetHostile, ContainersTheReadersCannotReadAreRefusedByValidateAndAtOpen) {
  const Grid& g = dataset_test::grid({.masks = true});
  const Grid& tiled = dataset_test::grid({.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true});
  const Grid& bare_tiled = dataset_test::grid({.nt = 2});
  const std::string first = g.manifest.chunks[0].file;
  const std::vector<GridEdit> cases{
      {"as written", &g, [](Grid&) {}, ""},
      {"written with an overlap", &dataset_test::grid({.overlap = 2, .masks = true}), [](Grid&) {}, ""},
      {"one chunk", &dataset_test::grid({.ny = 1, .nx = 1, .masks = true}), [](Grid&) {}, ""},
      {"frame dates cut to 2", &g, [](Grid& h) { h.meta.time->values->resize(2); },
       "meta.json: \"time\" \"values\" holds 2 dates; the format needs one date for each of the 4 frames of "
       "\"shape\""},
      {"no time record", &g, [](Grid& h) { h.meta.time.reset(); },
       "meta.json: no \"time\" record; its \"values\" must give one date for each of the 4 frames of \"shape\""},
      {"time record without dates", &g, [](Grid& h) { h.meta.time->values.reset(); },
       "meta.json: \"time\" has no \"values\"; they must give one date for each of the 4 frames of \"shape\""},
      {"shape 2^62", &g,
       [](Grid& h) {
         h.meta.shape = {1LL << 62, 1LL << 62, 1LL << 62, 1LL << 62};
       },
       "meta.json: \"shape\" entry 4611686018427387904 lies outside 0..2147483647"},
      {"shape 1e9 over the grid", &g,
       [](Grid& h) {
         h.meta.shape = {4, 1000000000, 1000000000, 2};
       },
       "manifest.json: \"chunk_grid\" \"y\" (\"n\" 2, \"size\" 6) does not make the 1000000000 rows of meta.json "
       "\"shape\""},
      {"more bands than the chunks", &g, [](Grid& h) { h.meta.shape[3] = 5; },
       first + ": its model_config \"n_bands\" is 2, but the band entry of meta.json \"shape\" is 5"},
      {"overlap 1 for chunks written without", &g, [](Grid& h) { h.manifest.overlap = 1; },
       first + ": mask section shape (4, 6, 7) does not fit the chunk shape (4, 7, 8, 2) that its manifest.json "
               "\"bounds\" widened by \"overlap\" 1 and \"t_overlap\" 0 give"},
      {"overlap 1e15", &g, [](Grid& h) { h.manifest.overlap = 1000000000000000; },
       "manifest.json: \"overlap\" 1000000000000000 is more than the largest extent a reader reads, 2147483647; no "
       "writer writes it"},
      // Without a mask, what the chunk itself records of its frames holds the
      // time overlap; the spatial one shows in no record of such a chunk.
      {"without masks: t_overlap 1 for chunks written without", &bare_tiled,
       [](Grid& h) { h.manifest.t_overlap = 1; },
       bare_tiled.manifest.chunks[0].file +
           ": its train_time_range \"n_frames\" is 2, but its manifest.json \"bounds\" of 'time' [0, 2) widened "
           "by \"t_overlap\" 1 gives 3"},
      {"without masks: t_overlap 1e15", &bare_tiled, [](Grid& h) { h.manifest.t_overlap = 1000000000000000; },
       "manifest.json: \"t_overlap\" 1000000000000000 is more than the largest extent a reader reads, 2147483647; "
       "no writer writes it"},
      {"without masks: an entry without 'x' bounds", &bare_tiled,
       [](Grid& h) { h.manifest.chunks[1].bounds.pop_back(); },
       "manifest.json: " + bare_tiled.manifest.chunks[1].file +
           ": without \"bounds\" of 'x' it covers the whole [0, 14), not the cell [7, 14) that its \"id\" [0, 0, 1] "
           "names in \"chunk_grid\" (\"n\" 2, \"size\" 7) over the 14 of meta.json \"shape\""},
      // Each entry is placed by its bounds: they must be the cell of the grid
      // its id names, the last cell reaching the axis' end.
      {"time-tiled, with overlaps", &tiled, [](Grid&) {}, ""},
      {"a cell without an entry", &g,
       [](Grid& h) {
         h.manifest.chunks.erase(h.manifest.chunks.begin() + 1);
         h.blobs.erase(h.blobs.begin() + 1);
       },
       ""},
      {"an entry bounding no rows over a grid of one row", &dataset_test::grid({.ny = 1, .nx = 1, .masks = true}),
       [](Grid& h) { h.manifest.chunks[0].bounds.erase(h.manifest.chunks[0].bounds.begin() + 1); }, ""},
      {"two entries' bounds exchanged", &g,
       [](Grid& h) { std::swap(h.manifest.chunks[1].bounds, h.manifest.chunks[2].bounds); },
       "manifest.json: " + g.manifest.chunks[1].file +
           ": its \"bounds\" of 'y' [6, 12) are not the cell [0, 6) that its \"id\" [0, 0, 1] names in "
           "\"chunk_grid\" (\"n\" 2, \"size\" 6) over the 12 of meta.json \"shape\""},
      {"an entry given another's bounds", &g,
       [](Grid& h) { h.manifest.chunks[3].bounds = h.manifest.chunks[0].bounds; },
       "manifest.json: " + g.manifest.chunks[3].file +
           ": its \"bounds\" of 'y' [0, 6) are not the cell [6, 12) that its \"id\" [0, 1, 1] names in "
           "\"chunk_grid\" (\"n\" 2, \"size\" 6) over the 12 of meta.json \"shape\""},
      {"time bounds exchanged", &tiled,
       [](Grid& h) { std::swap(h.manifest.chunks[0].bounds[0], h.manifest.chunks[4].bounds[0]); },
       "manifest.json: " + tiled.manifest.chunks[0].file +
           ": its \"bounds\" of 'time' [2, 4) are not the cell [0, 2) that its \"id\" [0, 0, 0] names in "
           "\"chunk_grid\" (\"n\" 2, \"size\" 2) over the 4 of meta.json \"shape\""},
      {"rows added past the chunks", &g, [](Grid& h) { h.meta.shape[1] = 16; },
       "manifest.json: " + g.manifest.chunks[2].file +
           ": its \"bounds\" of 'y' [6, 12) are not the cell [6, 16) that its \"id\" [0, 1, 0] names in "
           "\"chunk_grid\" (\"n\" 2, \"size\" 6) over the 16 of meta.json \"shape\""},
      {"an id twice", &g, [](Grid& h) { h.manifest.chunks[3].id = h.manifest.chunks[2].id; },
       "manifest.json: more than one entry has the \"id\" [0, 1, 0] (" + g.manifest.chunks[3].file +
           " among them)"},
      {"an id outside the grid", &g, [](Grid& h) { h.manifest.chunks[3].id = {0, 2, 1}; },
       "manifest.json: " + g.manifest.chunks[3].file +
           ": its \"id\" [0, 2, 1] names y cell 2, outside the 2 cells of \"chunk_grid\" \"y\""},
      // An axis the grid leaves out is one cell over the whole axis.
      {"a grid leaving every axis out", &g, [](Grid& h) { h.manifest.chunk_grid.clear(); },
       "manifest.json: " + first +
           ": its \"bounds\" of 'y' [0, 6) are not the cell [0, 12) that its \"id\" [0, 0, 0] names in "
           "\"chunk_grid\", which leaves 'y' out (one cell) over the 12 of meta.json \"shape\""},
      {"a grid leaving time out, over one time cell", &g,
       [](Grid& h) { h.manifest.chunk_grid.erase(h.manifest.chunk_grid.begin()); }, ""},
      // Writers name each member after its entry's id; a member so named that
      // is another entry's is that cell's chunk.
      {"two entries' members exchanged", &g,
       [](Grid& h) {
         std::swap(h.manifest.chunks[1].file, h.manifest.chunks[2].file);
         std::swap(h.blobs[1], h.blobs[2]);
       },
       "manifest.json: " + g.manifest.chunks[2].file + ": the member's name is that of the chunk [0, 1, 0], not of its "
           "entry's \"id\" [0, 0, 1]; writers name each chunk member after its entry's id"},
      {"time-tiled, members named otherwise", &tiled, rename_members, ""},
      {"time-tiled, members named otherwise and exchanged across segments", &tiled,
       [&](Grid& h) {
         rename_members(h);
         std::swap(h.blobs[0], h.blobs[4]);
       },
       "chunks/c0.veskc: its train_time_range runs from \"" + tiled.meta.time->values->at(1) + "\" to \"" +
           tiled.meta.time->values->at(3) + "\", but its manifest.json \"bounds\" of 'time' [0, 2) widened by "
           "\"t_overlap\" 1 gives the frames from \"" + tiled.meta.time->values->at(0) + "\" to \"" +
           tiled.meta.time->values->at(2) + "\""},
      // Every band of "shape" is read whatever the band records (older
      // library-road writers stored the records they were given): a band
      // past them has none, a record past the bands is unused.
      {"no band records", &g, [](Grid& h) { h.meta.bands.clear(); }, ""},
      {"fewer band records than bands", &g, [](Grid& h) { h.meta.bands.pop_back(); }, ""},
      {"more band records than bands", &g, [](Grid& h) { h.meta.bands.push_back(BandInfo{.name = "extra"}); }, ""},
      // Library-road writers once stored an empty band name; only writing
      // refuses it now.
      {"a band record with an empty name", &g, [](Grid& h) { h.meta.bands[1].name.clear(); }, ""},
      // Nothing decodes by "dtype": a caller's spelling of a type, or a text
      // naming none, reads.
      {"dtype in the array library's spelling", &g, [](Grid& h) { h.meta.dtype = "<i2"; }, ""},
      {"dtype naming no element type", &g, [](Grid& h) { h.meta.dtype = "float24"; }, ""},
      // A transform that maps every pixel onto one line places none.
      {"all six transform coefficients 0", &g, [](Grid& h) { h.meta.transform = Affine(0, 0, 0, 0, 0, 0); },
       "meta.json: transform {\"a\": 0.0, \"b\": 0.0, \"c\": 0.0, \"d\": 0.0, \"e\": 0.0, \"f\": 0.0} is "
       "singular (a*e - b*d is 0); the format needs one that maps pixels onto an area"},
      {"a*e equal to b*d", &g, [](Grid& h) { h.meta.transform = Affine(10, 5, 500000, 20, 10, 4000000); },
       "meta.json: transform {\"a\": 10.0, \"b\": 5.0, \"c\": 500000.0, \"d\": 20.0, \"e\": 10.0, \"f\": "
       "4000000.0} is singular (a*e - b*d is 0); the format needs one that maps pixels onto an area"},
  };
  for (const GridEdit& c : cases) {
    SCOPED_TRACE(c.name);
    Grid h = *c.base;
    c.change(h);
    const auto path = dataset_test::write_grid(dataset_test::temp_dir("refused_at_open") / "g.vesk", h);
    if (c.message.empty()) {
      // The single-chunk road reads the first chunk without the overlaps (its
      // mask then does not fit): it only has to open.
      std::size_t loaded = 0;
      std::vector<Shape> frames;
      Shape window, series, points;
      testing::internal::CaptureStdout();
      try {
        VESKReader("native_cpu").load(path);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "VESKReader::load refused: " << e.what();
      }
      testing::internal::GetCapturedStdout();
      testing::internal::CaptureStdout();
      try {
        loaded = check_container(Container(path)).loaded.size();
        auto ds = open(path);
        for (std::int64_t t = 0; t < ds->n_timestamps(); ++t) frames.push_back(ds->read(t).shape());
        window = ds->extract({.window = PixelWindow{3, 2, 9, 8}, .t_idx = 1}).shape();
        series = ds->series(7, 8).shape();
        const std::vector<std::int64_t> rows{0, 11}, cols{13, 0};
        points = ds->query_rowcol(rows, cols).shape();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "refused: " << e.what();
      }
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(out.find("Error"), std::string::npos) << out;
      EXPECT_EQ(loaded, h.manifest.chunks.size());
      EXPECT_EQ(frames, std::vector<Shape>(4, Shape{12, 14, 2}));
      EXPECT_EQ(window, (Shape{8, 9, 2}));
      EXPECT_EQ(series, (Shape{4, 2}));
      EXPECT_EQ(points, (Shape{2, 4, 2}));
      continue;
    }
    expect_refused_on_every_road(path, c.message);
  }
}

// The bytes of a first chunk damaged inside its member, which every opening
// passes (the chunk's head reads): each road names the member once, with the
// reason the archive or the chunk's decoding gives. `vesklib validate` (the
// full check) and VESKReader::load refuse the file; vesk::open reads that
// chunk's area as no data and says why in one line.
TEST(DatasetHostile, ADamagedFirstChunkIsNamedOnceOnEveryRoad) {
  const Grid& g = dataset_test::grid({});
  const std::string first = g.manifest.chunks[0].file;
  const std::vector<std::uint8_t>& blob = g.blobs[0];
  // What the chunk's decoding says of bytes it cannot read.
  const auto decoding_error = [](const std::vector<std::uint8_t>& bytes) {
    try {
      (void)read_chunk_bytes(bytes);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    ADD_FAILURE() << "the damaged bytes decode";
    return std::string();
  };
  const std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(blob.size() / 2));
  const std::vector<std::uint8_t> junk{1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string reason;  // after "<member>: "
  };
  const std::vector<Case> cases{
      // A byte inside the weights, which an opening does not read: only the
      // member's checksum tells.
      {"a byte of the stored weights changed",
       [&](const std::filesystem::path& p) {
         std::vector<std::uint8_t> zip;
         {
           std::ifstream in(p, std::ios::binary);
           zip.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
         }
         // Members are stored: the blob's bytes lie in the archive as they are.
         const auto at = std::search(zip.begin(), zip.end(), blob.begin(), blob.end());
         ASSERT_NE(at, zip.end());
         at[static_cast<std::ptrdiff_t>(blob.size() / 2)] ^= 0x5A;
         std::ofstream(p, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
       },
       "CRC error"},
      {"blob cut in its weights",
       [&](const std::filesystem::path& p) { dataset_test::write_grid(p, g, {}, {{first, cut}}); },
       decoding_error(cut)},
      {"junk bytes", [&](const std::filesystem::path& p) { dataset_test::write_grid(p, g, {}, {{first, junk}}); },
       decoding_error(junk)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dataset_test::write_grid(dataset_test::temp_dir("damaged_first") / "g.vesk", g);
    c.damage(path);
    const std::string named = first + ": " + c.reason;
    const std::pair<const char*, std::function<void()>> refusing[] = {
        {"validate", [&] { check_container(Container(path)); }},
        {"load", [&] { VESKReader("native_cpu").load(path); }}};
    for (const auto& [road, read] : refusing) {
      SCOPED_TRACE(road);
      std::string error = "read without an error";
      testing::internal::CaptureStdout();
      try {
        read();
      } catch (const std::exception& e) {
        error = e.what();
      }
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(error, named);
    }
    testing::internal::CaptureStdout();
    try {
      (void)open(path)->read(0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "open refused: " << e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Warning: chunk " + first + " of " + path.string() + " cannot be read: " + c.reason +
                       "; its area reads as no data\n");
  }
}

// Unpacked and packed again by another ZIP tool, a container comes back with
// every member deflated. Opening and `vesklib validate` read each chunk's
// head from such a member as from a stored one: an edit they refuse stored
// is refused deflated, with the same message, and a container as written
// opens with the same chunk flags and reads the same values.
TEST(DatasetHostile, DeflatedMembersAreCheckedAndReadAsStoredOnes) {
  const Grid& masked = dataset_test::grid({.masks = true});
  const Grid& tiled = dataset_test::grid({.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true});
  const Grid& bare_tiled = dataset_test::grid({.nt = 2});
  const auto exchange_across_segments = [](Grid& h) {
    // Names that place nothing, so that only the chunks' heads tell the
    // segments apart.
    rename_members(h);
    std::swap(h.blobs[0], h.blobs[4]);
  };
  const std::vector<GridEdit> cases{
      {"masked, as written", &masked, [](Grid&) {}, ""},
      {"time-tiled with overlaps and masks, as written", &tiled, [](Grid&) {}, ""},
      {"t_overlap 1 for time segments written without", &bare_tiled, [](Grid& h) { h.manifest.t_overlap = 1; },
       bare_tiled.manifest.chunks[0].file +
           ": its train_time_range \"n_frames\" is 2, but its manifest.json \"bounds\" of 'time' [0, 2) widened "
           "by \"t_overlap\" 1 gives 3"},
      {"overlap 4 for masked chunks written without", &masked, [](Grid& h) { h.manifest.overlap = 4; },
       masked.manifest.chunks[0].file +
           ": mask section shape (4, 6, 7) does not fit the chunk shape (4, 10, 11, 2) that its manifest.json "
           "\"bounds\" widened by \"overlap\" 4 and \"t_overlap\" 0 give"},
      {"members exchanged across time segments", &tiled, exchange_across_segments,
       "chunks/c0.veskc: its train_time_range runs from \"" + tiled.meta.time->values->at(1) + "\" to \"" +
           tiled.meta.time->values->at(3) +
           "\", but its manifest.json \"bounds\" of 'time' [0, 2) widened by "
           "\"t_overlap\" 1 gives the frames from \"" +
           tiled.meta.time->values->at(0) + "\" to \"" + tiled.meta.time->values->at(2) + "\""},
  };
  struct Reading {
    ChunkFlags flags;  // as the chunk mosaic gathers them from every chunk's head
    std::vector<NDArray<float>> frames;
  };
  const auto read_all = [](const std::filesystem::path& path) {
    Reading r;
    testing::internal::CaptureStdout();
    try {
      (void)check_container(Container(path));
      std::shared_ptr<VESKDataset> ds = open(path);
      const MultiChunkReaderShim shim(ds);
      r.flags = {shim.has_residuals(), shim.mask_vol().has_value(), shim.mask_is_static()};
      for (std::int64_t t = 0; t < ds->n_timestamps(); ++t) r.frames.push_back(ds->read(t));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    return r;
  };
  for (const GridEdit& c : cases) {
    SCOPED_TRACE(c.name);
    Grid h = *c.base;
    c.change(h);
    const auto dir = dataset_test::temp_dir("deflated_members");
    const auto stored = dataset_test::write_grid(dir / "stored.vesk", h);
    const auto deflated = dataset_test::write_grid(dir / "deflated.vesk", h);
    test::deflate_every_member(deflated);
    if (c.message.empty()) {
      const Reading want = read_all(stored), got = read_all(deflated);
      EXPECT_EQ(got.flags, want.flags);
      EXPECT_TRUE(want.flags.has_mask);
      ASSERT_EQ(got.frames.size(), want.frames.size());
      for (std::size_t t = 0; t < want.frames.size(); ++t) {
        ASSERT_EQ(got.frames[t].shape(), want.frames[t].shape());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.frames[t].size(); ++i)
          differ += dataset_test::same(got.frames[t][i], want.frames[t][i]) ? 0 : 1;
        EXPECT_EQ(differ, 0u) << "frame " << t;
      }
      continue;
    }
    for (const auto& path : {stored, deflated}) {
      SCOPED_TRACE(path.filename().string());
      expect_refused_on_every_road(path, c.message);
    }
  }
}

// meta.json numbers that place or scale every value, stored as the tokens
// Infinity or NaN older writers wrote: validate calls such a container
// invalid, and opening it to read refuses it the same way, naming the file
// and the key, instead of exporting pixels placed at infinity.
TEST(DatasetHostile, NonFiniteTransformOrBandScalingIsRefusedAtOpen) {
  const Grid& g = dataset_test::grid({});
  const double inf = INFINITY, nan = NAN;
  struct Case {
    const char* name;
    std::function<void(Meta&)> change;
    const char* token;    // as meta.json holds it
    const char* message;  // after "<path>: "
  };
  const std::vector<Case> cases{
      {"pixel width", [&](Meta& m) { m.transform = Affine(inf, 0, 500000, 0, -10, 4000000); }, "\"a\": Infinity",
       "meta.json: transform coefficient a is Infinity; the format needs a finite number here"},
      {"left edge", [&](Meta& m) { m.transform = Affine(10, 0, -inf, 0, -10, 4000000); }, "\"c\": -Infinity",
       "meta.json: transform coefficient c is -Infinity; the format needs a finite number here"},
      {"top edge", [&](Meta& m) { m.transform = Affine(10, 0, 500000, 0, -10, nan); }, "\"f\": NaN",
       "meta.json: transform coefficient f is NaN; the format needs a finite number here"},
      {"band scale", [&](Meta& m) { m.bands[1].scale_factor = nan; }, "\"scale_factor\": NaN",
       "meta.json: scale_factor of band 'b1' is NaN; the format needs a finite number here"},
      {"band offset", [&](Meta& m) { m.bands[0].add_offset = inf; }, "\"add_offset\": Infinity",
       "meta.json: add_offset of band 'b0' is Infinity; the format needs a finite number here"},
      {"valid range",
       [&](Meta& m) {
         m.bands[1].valid_range = std::vector<double>{0.0, nan};
       },
       "NaN\n      ]", "meta.json: valid_range of band 'b1' holds NaN; the format needs a number here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid h = g;
    c.change(h.meta);
    const auto path = dataset_test::write_grid(dataset_test::temp_dir("meta_numbers") / "g.vesk", h);
    const std::vector<std::uint8_t> stored = Container(path).read_sidecar("meta.json");
    ASSERT_THAT(std::string(stored.begin(), stored.end()), HasSubstr(c.token));
    const std::string want = path.string() + ": " + c.message;
    testing::internal::CaptureStdout();
    try {
      (void)open(path);
      ADD_FAILURE() << "opened";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), want);
    }
    try {
      VESKReader r("native_cpu");
      r.load(path);
      ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), want);
    }
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
}  // namespace vesk
