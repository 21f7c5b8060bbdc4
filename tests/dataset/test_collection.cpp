// Collections: four adjacent multi-chunk tiles queried as one cube give the
// values of reading each tile directly (points, boxes at native and coarser
// resolution, streams, NPY files, parallel workers); membership checks,
// the collection file, the memory guard and the lifecycle rules.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "dataset_refs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/core/thread_start.hpp"
#include "vesk/dataset/collection.hpp"
#include "vesk/native/work_pool.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using dataset_test::Grid;
using dataset_test::GridSpec;
using dataset_test::same;
using namespace collection_detail;

// One tile has 4 frames of 12 rows by 14 columns with 2 bands. The row and column counts differ on
// purpose of the checks: a swapped axis moves values or breaks a shape. With 10-unit pixels a tile
// spans 140 by 120 units, so the 2 x 2 mosaic spans 280 by 240.
constexpr int kT = 4, kH = 12, kW = 14, kC = 2;

// Tile (row, col) of a 2 x 2 mosaic, each tile a 2 x 2-chunk container with
// its own trained values (steps differ, so a mis-routed point shows).
fs::path write_tile(const fs::path& dir, const std::string& name, int row, int col, int steps = 0) {
  // A zero for steps means "derive it from the position", which gives 40, 41, 42 and 43 for the
  // four tiles. A nonzero value replaces that: 9 gives 49, which no tile of the mosaic has, so a
  // rewritten file is told apart from the old one.
  Grid g = dataset_test::grid({.T = kT, .H = kH, .W = kW, .C = kC, .steps = 40 + (steps ? steps : row * 2 + col)});
  // The origin is the tile's north-west corner, and the negative row step makes rows run south.
  // Tile (1, 1) starts at x = 500000 + 14 * 10 = 500140 and y = 4000000 - 12 * 10 = 3999880, so
  // neighbours share an edge without a gap.
  g.meta.transform = Affine(10, 0, 500000.0 + col * kW * 10.0, 0, -10, 4000000.0 - row * kH * 10.0);
  return dataset_test::write_grid(dir / name, g);
}

// The vector order matters: tile (row, col) sits at index row * 2 + col, and direct() and the box
// test compute that index by themselves.
struct Mosaic {
  fs::path dir;
  std::vector<fs::path> tiles;  // row-major: t00, t01, t10, t11
};

// Built once, on the first call, and shared by the tests of this process. The tile files must
// therefore stay as written: a test that damages or rewrites a tile makes its own copy in another
// folder.
const Mosaic& mosaic() {
  static const Mosaic m = [] {
    Mosaic out;
    out.dir = dataset_test::temp_dir("collection_mosaic");
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) out.tiles.push_back(write_tile(out.dir, fmt::format("t{}{}.vesk", r, c), r, c));
    return out;
  }();
  return m;
}

// A passed options value replaces the default as a whole, it is not merged with it. That is why
// callers that only want another worker count or limit repeat the native_cpu mode. Each call gives
// a new collection over the same files, with no dataset open yet.
VESKCollection cpu_collection(CollectionOptions o = {.mode = "native_cpu", .workers = 1}) {
  VESKCollection c(std::nullopt, o);
  c.add(mosaic().dir);
  return c;
}

// The value of (x, y) read straight from the tile that holds it.
NDArray<float> direct(double x, double y) {
  // The floor is needed, since a plain cast rounds towards zero. For x = 499990 the quotient is
  // -10 / 140, about -0.07: floor gives -1, which is outside, while a cast alone would give column
  // 0. A point on the shared edge x = 500140 goes to the eastern tile.
  const int col = static_cast<int>(std::floor((x - 500000.0) / (kW * 10.0)));
  // Rows count from the north edge down, so y is subtracted: y = 3999875 gives 125 / 120, about
  // 1.04, hence row 1.
  const int row = static_cast<int>(std::floor((4000000.0 - y) / (kH * 10.0)));
  // Outside the mosaic the answer has the same shape as a real one, filled with NaN, so callers
  // compare all points in one way.
  if (col < 0 || col > 1 || row < 0 || row > 1) return NDArray<float>(Shape{1, kT, kC}, NAN);
  // The tile is opened anew on each call, apart from the collection's own open datasets, so the
  // reference value does not depend on the code under test.
  VESKDataset ds(mosaic().tiles[static_cast<std::size_t>(row * 2 + col)], {.mode = "native_cpu"});
  NDArray<double> p(Shape{1, 2}, std::vector<double>{x, y});
  return ds.query(p);
}

// The same seed gives the same points, so a test may call this twice and compare the two answers.
// The drawn area is 340 by 300 units around a mosaic of 280 by 240, so about 66 percent of the
// points fall inside, some 16.5 percent in each tile.
NDArray<double> random_points(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  // A little past the mosaic on every side, so some points fall outside.
  std::uniform_real_distribution<double> ux(500000.0 - 30, 500000.0 + 2 * kW * 10 + 30);
  std::uniform_real_distribution<double> uy(4000000.0 - 2 * kH * 10 - 30, 4000000.0 + 30);
  NDArray<double> p(Shape{n, 2});
  for (std::size_t k = 0; k < n; ++k) p(k, 0) = ux(rng), p(k, 1) = uy(rng);
  return p;
}

// Compares value by value in flat order, so the shapes themselves are left to the caller. A failed
// ASSERT returns from this helper only; the calling test goes on, and the text in what tells which
// comparison it was.
void expect_same(ArrayView<const float> a, const NDArray<float>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t k = 0; k < a.size(); ++k) ASSERT_TRUE(same(a.data()[k], b[k])) << what << " at " << k;
}

// The collection's answer is checked point by point against direct(), which picks the tile by
// arithmetic and knows nothing of the collection's routing. The later parts pin down the result
// shapes, interpolated times and the order of selected bands.
TEST(CollectionQuery, PointsEqualReadingEachTileDirectly) {
  VESKCollection c = cpu_collection();
  ASSERT_EQ(c.members().size(), 4u);
  const NDArray<double> pts = random_points(60, 1);
  const QueryResult r = c.query({.points = pts});
  ASSERT_EQ(r.shape, (Shape{60, kT, kC}));
  std::size_t outside = 0;
  for (std::size_t k = 0; k < 60; ++k) {
    const NDArray<float> d = direct(pts(k, 0), pts(k, 1));
    // Only a point whose two bands are both NaN in the first frame counts as outside. The count
    // feeds the two checks after the loop: without a point of each kind the comparison would prove
    // only half of the routing.
    outside += std::isnan(d[0]) && std::isnan(d[1]);
    for (std::size_t j = 0; j < kT * kC; ++j)
      ASSERT_TRUE(same(r.values().data()[k * kT * kC + j], d[j])) << "point " << k;
  }
  EXPECT_GT(outside, 0u);
  EXPECT_LT(outside, 60u);

  // Shapes: a bare pair drops the point axis, one time drops the time axis.
  NDArray<double> one(Shape{2}, std::vector<double>{500005.0, 3999995.0});
  // This point is the centre of the north-west pixel of t00, half a pixel in from both edges, so
  // rounding cannot move it to another pixel or tile.
  EXPECT_EQ(c.query({.points = one}).shape, (Shape{kT, kC}));
  EXPECT_EQ(c.query({.points = one, .time = TimeValue{std::int64_t{1}}}).shape, (Shape{kC}));
  EXPECT_EQ(c.query({.points = pts, .time = std::vector<TimeValue>{std::int64_t{2}}}).shape, (Shape{60, kC}));
  // Interpolated date-times between frames: the members' own interpolation.
  const DateTime mid = DateTime(2024, 1, 3, 12);  // half way between frames 0 and 1
  // The query is streamed because a block carries its time labels and the indices of its points,
  // which the checks below need. The two times come in different forms, a DateTime and a text, and
  // must both end up as the same kind of label.
  const QueryResult ri = c.query({.points = pts,
                                  .time = std::vector<TimeValue>{mid, std::string("2024-01-11T00:00:00")},
                                  .interpolate = true,
                                  .stream = true});
  auto blk = ri.stream->next();
  ASSERT_TRUE(blk.has_value());
  EXPECT_EQ(blk->times(), (std::vector<std::string>{"2024-01-03T12:00:00", "2024-01-11T00:00:00"}));
  {
    // The block's indices are positions in the caller's list pts. So idx[0] finds the member of
    // the first point as well as its coordinates. The casts to an unsigned index rely on the block
    // holding points that belong to a member.
    const auto& idx = *blk->point_indices();
    const std::size_t member =
        static_cast<std::size_t>(c.member_indices_for_points(pts)[static_cast<std::size_t>(idx[0])]);
    VESKDataset ds(c.members()[member].href, {.mode = "native_cpu"});
    NDArray<double> p0(Shape{1, 2}, std::vector<double>{pts(idx[0], 0), pts(idx[0], 1)});
    const NDArray<float> want =
        ds.query(p0, {.time = std::vector<TimeSelector>{mid, DateTime(2024, 1, 11)}, .interpolate = true});
    // Only the first point of the block is compared: two times by two bands, which are the first 2
    // * kC values.
    for (std::size_t j = 0; j < 2 * kC; ++j) EXPECT_TRUE(same(blk->data()[j], want[j]));
  }
  // Band selection by name and position, repeats kept.
  const QueryResult rb =
      c.query({.points = one, .bands = std::vector<BandValue>{std::string("b1"), std::int64_t{0}, std::int64_t{1}}});
  // The band axis counts the requested entries and not the distinct bands: b1, 0, 1 gives three,
  // although b1 and 1 name the same band.
  ASSERT_EQ(rb.shape, (Shape{kT, 3}));
  const NDArray<float> d = direct(500005.0, 3999995.0);
  for (std::size_t t = 0; t < kT; ++t) {
    // The output follows the order of the request: slot 0 is b1, the tile's band 1, and slot 1 is
    // the tile's band 0.
    EXPECT_TRUE(same(rb.values().data()[t * 3 + 0], d[t * kC + 1]));
    EXPECT_TRUE(same(rb.values().data()[t * 3 + 1], d[t * kC + 0]));
  }
}

TEST(CollectionQuery, BoxesAtNativeAndCoarserResolution) {
  VESKCollection c = cpu_collection();
  const auto b = *c.bounds();
  // The box is in the order west, south, east, north. Here it is 500000, 3999760, 500280, 4000000,
  // the union of the four tile boxes.
  EXPECT_EQ(b, (std::array<double, 4>{500000.0, 4000000.0 - 2 * kH * 10, 500000.0 + 2 * kW * 10, 4000000.0}));
  // Native: every output pixel is a tile pixel; small chunk_shape gives many windows.
  const QueryResult r = c.query({.bbox = std::vector<double>(b.begin(), b.end()), .chunk_shape = {3, 7, 9}});
  // The output is 4 frames of 24 rows by 28 columns. None of the chunk sizes 3, 7 and 9 divides
  // its axis, so the last window along each axis is a short one, and windows also cross the tile
  // borders at row 12 and column 14.
  ASSERT_EQ(r.shape, (Shape{kT, 2 * kH, 2 * kW, kC}));
  for (int tile = 0; tile < 4; ++tile) {
    VESKDataset ds(mosaic().tiles[static_cast<std::size_t>(tile)], {.mode = "native_cpu"});
    // Where the tile starts in the joint output. Tile 3 is the south-east one and starts at row
    // 12, column 14.
    const int r0 = (tile / 2) * kH, c0 = (tile % 2) * kW;
    for (std::int64_t t = 0; t < kT; ++t) {
      const NDArray<float> f = ds.read(t);
      // The flat index runs over time, row, column, band. For tile 3, t = 1, i = 2, j = 5, k = 1
      // it is ((1 * 24 + 12 + 2) * 28 + 14 + 5) * 2 + 1 = 2167.
      for (int i = 0; i < kH; ++i)
        for (int j = 0; j < kW; ++j)
          for (int k = 0; k < kC; ++k)
            ASSERT_TRUE(same(r.values().data()[((t * 2 * kH + r0 + i) * 2 * kW + c0 + j) * kC + k], f(i, j, k)))
                << "tile " << tile << " t " << t << " (" << i << ", " << j << ")";
    }
  }
  // Coarser (25 m over a 10 m grid, overshooting the box): each output pixel
  // is the value at its centre.
  const QueryResult coarse = c.query({.bbox = std::vector<double>(b.begin(), b.end()),
                                      .time = TimeValue{std::int64_t{2}},
                                      .resolution = std::vector<double>{25.0}});
  // A part of a pixel counts as a whole one: 240 / 25 = 9.6 gives 10 rows, and below 280 / 25 =
  // 11.2 gives 12 columns. The grid starts at the north-west corner, so what is too much sticks
  // out to the south and east.
  const std::int64_t H = static_cast<std::int64_t>(std::ceil(2 * kH * 10 / 25.0));
  const std::int64_t W = static_cast<std::int64_t>(std::ceil(2 * kW * 10 / 25.0));
  ASSERT_EQ(coarse.shape, (Shape{static_cast<std::size_t>(H), static_cast<std::size_t>(W), kC}));
  for (std::int64_t i = 0; i < H; ++i)
    for (std::int64_t j = 0; j < W; ++j) {
      // The last column's centre lies at 11.5 * 25 = 287.5 units from the west edge, past the
      // mosaic's 280, so NaN is expected there. The last row's centre at 9.5 * 25 = 237.5 is still
      // inside the 240 and has real values.
      const NDArray<float> d = direct(b[0] + (j + 0.5) * 25.0, b[3] - (i + 0.5) * 25.0);
      // direct() returns all frames, so frame 2 starts at 2 * kC, while the queried result holds
      // that one frame only and has no time axis.
      for (int k = 0; k < kC; ++k)
        ASSERT_TRUE(same(coarse.values().data()[(i * W + j) * kC + k], d[2 * kC + k])) << i << ", " << j;
    }
}

// One serial, gathered query serves as the reference, and the other ways to the same values are
// compared with it: several workers, one thread, blocks put together by hand, and files read back.
TEST(CollectionQuery, StreamsFilesAndParallelWorkersGiveTheSameValues) {
  VESKCollection serial = cpu_collection();
  VESKCollection parallel = cpu_collection({.mode = "native_cpu", .workers = 3});
  const NDArray<double> pts = random_points(80, 2);
  const QueryResult ref = serial.query({.points = pts});
  const QueryResult par = parallel.query({.points = pts});
  expect_same(par.values(), ref.array, "parallel points");
  {
    // No helper joins: the one thread of the loop plans, decodes and blends
    // every member by itself, without waiting on a part nobody runs.
    const native::detail::LoopLimit inline_only(1);
    // The braces around this matter: the limit object lives until the block ends, so the parallel
    // queries after it run without the limit.
    expect_same(parallel.query({.points = pts}).values(), ref.array, "parallel points on one thread");
  }
  // Enough points that they are routed to members, grouped and planned on
  // several threads: every point still has its own member's value.
  const NDArray<double> many = random_points(120000, 5);
  const QueryResult all = parallel.query({.points = many});
  expect_same(all.values(), serial.query({.points = many}).array, "many parallel points");
  // The serial collection routes the points here, and each member's dataset is then asked for all
  // of them. Its answers are read only where the routing names that member; a dataset's values for
  // points outside its own tile are skipped.
  const std::vector<std::int64_t> member = serial.member_indices_for_points(many);
  for (std::size_t m = 0; m < serial.members().size(); ++m) {
    VESKDataset ds(serial.members()[m].href, {.mode = "native_cpu"});
    const NDArray<float> want = ds.query(many);
    std::size_t held = 0;
    for (std::size_t k = 0; k < member.size(); ++k) {
      if (member[k] != static_cast<std::int64_t>(m)) continue;
      ++held;
      for (std::size_t j = 0; j < kT * kC; ++j)
        ASSERT_TRUE(same(all.values().data()[k * kT * kC + j], want[k * kT * kC + j])) << "point " << k;
    }
    // A tile gets about 16.5 percent of the 120000 points, some 19800, so the bound leaves ample
    // room for the random draw. Fewer points in total could leave a member below it.
    EXPECT_GT(held, 16384u) << "member " << m;
  }

  // Interpolated times, a band selection with repeats and an NPY output:
  // the parallel road writes every member's points straight into the result.
  const CollectionQuery mixed{
      .points = pts,
      .time = std::vector<TimeValue>{DateTime(2024, 1, 3, 12), std::string("2024-01-11T00:00:00")},
      .bands = std::vector<BandValue>{std::string("b1"), std::int64_t{0}, std::int64_t{1}},
      .interpolate = true};
  const QueryResult mixed_ref = serial.query(mixed);
  expect_same(parallel.query(mixed).values(), mixed_ref.array, "parallel interpolated points");
  // Copied so that only the output path differs from the query that gave mixed_ref.
  CollectionQuery to_file = mixed;
  to_file.out = dataset_test::temp_dir("collection_parallel_npy") / "points.npy";
  // The array read from the file is a temporary and the view points into it. It lives until the
  // end of this statement, so the view must not be stored for later use.
  expect_same(read_npy<float>(parallel.query(to_file).out_path).view(), mixed_ref.array, "parallel npy points");

  // Streamed point blocks cover the assigned points once.
  for (VESKCollection* c : {&serial, &parallel}) {
    // The batch size 7 does not divide the 80 points, and some of those lie outside, so blocks of
    // uneven size are to be expected.
    QueryResult s = c->query({.points = pts, .batch_size = 7, .stream = true});
    // Points outside the mosaic come in no block and keep this NaN, which is also what the
    // gathered reference holds for them. A point that the stream left out by mistake would keep it
    // too and fail the comparison with its real value.
    NDArray<float> got(Shape{80, kT, kC}, NAN);
    std::size_t blocks = 0;
    while (auto blk = s.stream->next()) {
      ++blocks;
      // A block describes its place in one of two ways: point blocks carry indices and no window,
      // box blocks carry a window.
      EXPECT_FALSE(blk->window().has_value());
      // Blocks need not follow the caller's order. The j-th point of the block is number idx[j] of
      // the query, and its kT * kC = 8 values are copied to that place.
      const auto& idx = *blk->point_indices();
      for (std::size_t j = 0; j < idx.size(); ++j)
        std::copy_n(blk->data().data() + j * kT * kC, kT * kC, got.data() + idx[j] * kT * kC);
    }
    EXPECT_GE(blocks, 4u);
    expect_same(got.view(), ref.array, "streamed points");
  }

  // Box: gathered, parallel, streamed windows and the NPY file agree.
  const auto b = *serial.bounds();
  // Each edge lies in the middle of a 10-unit pixel, so the output grid is not aligned with the
  // tiles' pixels. The box measures 260 by 210 units, which makes 26 columns and 21 rows at the
  // native resolution.
  const std::vector<double> box{b[0] + 15, b[1] + 5, b[2] - 5, b[3] - 25};
  const QueryResult g = serial.query({.bbox = box, .chunk_shape = {2, 5, 6}});
  expect_same(parallel.query({.bbox = box, .chunk_shape = {2, 5, 6}}).values(), g.array, "parallel box");
  QueryResult s = serial.query({.bbox = box, .stream = true, .chunk_shape = {2, 5, 6}});
  NDArray<float> got(g.array.shape(), NAN);
  const std::size_t H = g.array.dim(1), W = g.array.dim(2);
  while (auto blk = s.stream->next()) {
    // The window gives the column before the row and the width before the height, while the data
    // is indexed by row first. Mixing them up would still compile, as all four have the same type.
    const auto [col, row, bw, bh] = *blk->window();
    // A block does not tell its position in time, only its labels. With time chunks of 2 over 4
    // frames a block starts at frame 0 or at frame 2, so comparing the first label with frame 0 is
    // enough. Another chunk length would need a real lookup.
    const std::size_t t0 = blk->times()[0] == serial.timestamps()[0] ? 0 : 2;
    for (std::size_t t = 0; t < blk->times().size(); ++t)
      for (std::int64_t i = 0; i < bh; ++i)
        for (std::int64_t j = 0; j < bw; ++j)
          for (std::size_t k = 0; k < kC; ++k)
            got[(((t0 + t) * H + row + i) * W + col + j) * kC + k] = blk->data()(t, i, j, k);
  }
  expect_same(got.view(), g.array, "streamed windows");

  // The folder sub does not exist yet, so the query has to create it. The suffix in capitals shows
  // that the test for .npy files ignores case.
  const fs::path out = dataset_test::temp_dir("collection_npy") / "sub" / "result.NPY";
  const QueryResult f = serial.query({.bbox = box, .out = out});
  EXPECT_TRUE(f.is_file());
  expect_same(f.values(), g.array, "npy map");
  expect_same(read_npy<float>(out).view(), g.array, "npy file");
  // Exactly one entry in the folder: the result, with no temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator{}), 1);
  // A single pair with one time: a (B,) view over a (1, 1, B) file.
  const fs::path out1 = out.parent_path() / "one.npy";
  NDArray<double> one(Shape{2}, std::vector<double>{500005.0, 3999995.0});
  EXPECT_EQ(serial.query({.points = one, .time = TimeValue{std::int64_t{0}}, .out = out1}).shape, (Shape{kC}));
  EXPECT_EQ(read_npy<float>(out1).shape(), (Shape{1, 1, kC}));
  // The inner handler checks the text and throws the error again, since EXPECT_THROW sees only
  // what leaves the block. If the query did not throw, the outer check would fail.
  EXPECT_THROW(
      {
        try {
          serial.query({.points = one, .out = out.parent_path() / "r.npz"});
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "the first collection release supports out= only for .npy files");
          throw;
        }
      },
      ValueError);

  // Abandoning a parallel stream after one block joins its workers.
  {
    QueryResult early = parallel.query({.points = pts, .stream = true});
    // One block is taken and the result is then destroyed at the closing brace, while work for
    // further blocks may still be going on.
    ASSERT_TRUE(early.stream->next().has_value());
  }
  // The collection must be fully usable after the abandoned stream.
  EXPECT_EQ(parallel.query({.points = pts}).shape, (Shape{80, kT, kC}));
}

TEST(CollectionQuery, AMemberFailingInAParallelQueryRaisesWithoutStallingTheOthers) {
  // A copy of the mosaic whose lower-left tile is damaged after it joined:
  // its dataset fails to open on a worker, in the middle of the query.
  const fs::path dir = dataset_test::temp_dir("collection_failing_member");
  // The shared mosaic must stay intact for the other tests, so the damage is done to copies.
  for (const fs::path& t : mosaic().tiles) fs::copy_file(t, dir / t.filename(), fs::copy_options::overwrite_existing);
  VESKCollection c(std::nullopt, {.mode = "native_cpu", .workers = 3});
  // The files are added while they are still whole, since add reads their metadata and would
  // refuse a damaged one. The error has to come from the query instead.
  c.add(dir);
  const fs::path bad = dir / "t10.vesk";
  // The original bytes are kept in memory so the file can be mended at the end.
  const std::string good = [&] {
    std::ifstream in(bad, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The file keeps its size and only the content is spoilt. The stream is a temporary that closes
  // at the end of the statement, so the bytes are on file before the query starts.
  std::ofstream(bad, std::ios::binary | std::ios::trunc) << std::string(good.size(), 'x');
  // About 66 of the 400 points are expected in the damaged tile, so the query cannot miss it.
  const NDArray<double> pts = random_points(400, 9);
  // The error names the damaged file, whichever road the values take.
  const auto error_of = [&](const std::function<void()>& run) -> std::string {
    try {
      run();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  const std::string err = error_of([&] { (void)c.query({.points = pts}); });
  EXPECT_NE(err.find("t10.vesk"), std::string::npos) << err;
  // Creating the stream and draining it are both inside the call, because the error may come from
  // either step.
  EXPECT_NE(error_of([&] {
              QueryResult s = c.query({.points = pts, .stream = true});
              while (s.stream->next()) {
              }
            }).find("t10.vesk"),
            std::string::npos);
  // Mended, the member answers again, and the others never stopped.
  std::ofstream(bad, std::ios::binary | std::ios::trunc) << good;
  // The reference is a fresh collection over the undamaged mosaic. The comparison holds only if
  // the failed opening was not remembered as the member's state.
  expect_same(c.query({.points = pts}).values(), cpu_collection().query({.points = pts}).array, "after the mend");
}

TEST(CollectionQuery, TimeSelectionRules) {
  const fs::path dir = dataset_test::temp_dir("collection_times");
  // A collection file without members is enough here, since times and bands are resolved from its
  // own lists and no container is opened. Two labels share the day 2021-06-01, which the same-day
  // cases need, and the second band has no name.
  std::ofstream(dir / "c.json") << R"({"format": "vesk_collection", "version": "1.0", "timestamps":
    ["2021-06-01T00:00:00Z", "2021-06-01T12:00:00Z", "2021-06-17T00:00:00+00:00", "2021-07-03T00:00:00Z"],
    "bands": [{"name": "red"}, {}, {"name": "swir"}]})";
  VESKCollection c(dir / "c.json");
  using V = std::vector<TimeValue>;
  // Turns a selection into plain frame numbers. std::get throws if a resolved value is not an
  // index, so a selection that stayed a date would not go unnoticed.
  auto idx = [&](const TimeSelection& s, bool interp = false) {
    std::vector<std::int64_t> out;
    for (const TimeValue& v : c.resolve_times(s, interp)) out.push_back(std::get<std::int64_t>(v));
    return out;
  };
  // An integer stop is included: the slice from 2021-06-01 to 2 gives 0, 1, 2. Going backwards is
  // not the mirror image: from 2 to 0 by -1 gives only 2. In a list the order and the repeats are
  // kept, and an empty list selects nothing, unlike no selection, which selects all.
  const std::vector<std::pair<TimeSelection, std::vector<std::int64_t>>> cases = {
      {std::monostate{}, {0, 1, 2, 3}},
      // An exact match anywhere on the axis beats the same-day fallback.
      {TimeValue{std::string("2021-06-01T12:00:00Z")}, {1}},
      {TimeValue{DateTime(2021, 6, 1, 12)}, {1}},  // naive UTC names the same instant
      {TimeValue{std::string("2021-06-01T12:00:00+00:00")}, {1}},
      {TimeValue{std::string("2021-06-17T00:00:00Z")}, {2}},
      {TimeValue{std::string("2021-06-01")}, {0}},
      {TimeValue{DateTime(2021, 6, 17, 6)}, {2}},  // no exact instant: first label of the day
      {TimeSlice{.start = TimeValue{std::string("2021-06-01")}, .stop = TimeValue{std::int64_t{2}}}, {0, 1, 2}},
      {TimeSlice{.step = 2}, {0, 2}},
      {TimeSlice{.start = TimeValue{std::int64_t{2}}, .stop = TimeValue{std::int64_t{0}}, .step = -1}, {2}},
      {V{std::int64_t{3}, std::string("2021-06-01T00:00:00Z"), std::int64_t{3}}, {3, 0, 3}},
      {V{}, {}},
  };
  // The number printed on a failure is the kind of selection held by the variant, not the row of
  // the table.
  for (const auto& [sel, want] : cases) EXPECT_EQ(idx(sel), want) << sel.index();
  // The axis has four frames, so 4 is the first index past it. Negative indices do not count from
  // the end: -1 is an error as well.
  EXPECT_THROW(c.resolve_times(TimeValue{std::int64_t{4}}, false), IndexError);
  EXPECT_THROW(c.resolve_times(TimeValue{std::int64_t{-1}}, false), IndexError);
  // Month 13 is no date at all, yet the text is reported like a label that is missing from the
  // axis, as a KeyError and not as a parsing error.
  try {
    c.resolve_times(TimeValue{std::string("2021-13-01")}, false);
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "timestamp '2021-13-01' is not in the observed time axis");
  }
  // A slice cannot be combined with interpolation, not even an empty one, whereas no selection at
  // all can, as the next check shows.
  EXPECT_THROW(c.resolve_times(TimeSlice{}, true), ValueError);
  // With interpolation the labels are the resolved values written as text, so frame numbers come
  // out as 0 to 3 and not as the dates of the axis.
  EXPECT_EQ(c.time_labels(c.resolve_times(std::monostate{}, true), true),
            (std::vector<std::string>{"0", "1", "2", "3"}));

  // A band without a name gets B and its position counted from 1, so the second one becomes B2.
  // The error text below lists it under that name too.
  EXPECT_EQ(c.band_names(), (std::vector<std::string>{"red", "B2", "swir"}));
  EXPECT_EQ(
      c.resolve_bands(BandSelection{std::vector<BandValue>{std::string("swir"), std::int64_t{0}, std::string("swir")}}),
      (std::vector<std::int64_t>{2, 0, 2}));
  try {
    c.resolve_bands(BandValue{std::string("blue")});
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "unknown band 'blue'; available bands: ['red', 'B2', 'swir']");
  }
  EXPECT_THROW(c.resolve_bands(BandValue{std::int64_t{3}}), IndexError);
}

TEST(CollectionQuery, RepeatedAndEmptyTimesAndOneTimeCollections) {
  VESKCollection c = cpu_collection();
  const auto b = *c.bounds();
  // The box starts at the south-west corner of the mosaic and lies wholly in t10. Its 60 by 40
  // units make 6 columns and 4 rows, which return in the empty shape below.
  const std::vector<double> box{b[0], b[1], b[0] + 60, b[1] + 40};
  // A time selected twice fills both of its slots, also across time chunks.
  const QueryResult r = c.query(
      {.bbox = box, .time = std::vector<TimeValue>{std::int64_t{1}, std::int64_t{1}}, .chunk_shape = {1, 512, 512}});
  // Time is the first axis and has two slots, so the first half of the flat array is slot 0 and
  // the second half slot 1. The time chunk of 1 puts the slots into separate chunks, and both must
  // be filled.
  const std::size_t half = r.array.size() / 2;
  for (std::size_t k = 0; k < half; ++k) ASSERT_TRUE(same(r.array[k], r.array[half + k]));
  // Two slots that were never filled would also be equal, both NaN, so one real value has to be
  // shown.
  EXPECT_FALSE(std::isnan(r.array[0]));
  // No time selected: empty results, nothing opened.
  VESKCollection fresh = cpu_collection();
  // The time axis has length 0, but rows and columns are still worked out from the box.
  EXPECT_EQ(fresh.query({.bbox = box, .time = std::vector<TimeValue>{}}).shape, (Shape{0, 4, 6, kC}));
  EXPECT_EQ(fresh.query({.points = random_points(5, 3), .time = std::vector<TimeValue>{}}).shape, (Shape{5, 0, kC}));
  QueryResult s = fresh.query({.points = random_points(5, 3), .time = std::vector<TimeValue>{}, .stream = true});
  // The stream of an empty selection is there and ends at once, without an error.
  EXPECT_FALSE(s.stream->next().has_value());
  EXPECT_EQ(fresh.open_dataset_count(), 0u);

  // A one-time collection: blocks (n, 1, B), gathered (N, B).
  const fs::path dir = dataset_test::temp_dir("collection_onetime");
  Grid g = dataset_test::grid({.T = 1, .H = 8, .W = 8, .C = kC, .nx = 1});
  dataset_test::write_grid(dir / "a.vesk", g);
  VESKCollection one(std::nullopt, {.mode = "native_cpu", .workers = 1});
  one.add(dir / "a.vesk");
  // The centres of pixels (0, 0) and (3, 3) of the 8 by 8 tile.
  const NDArray<double> p(Shape{2, 2}, std::vector<double>{500005.0, 3999995.0, 500035.0, 3999965.0});
  EXPECT_EQ(one.query({.points = p}).shape, (Shape{2, kC}));
  QueryResult os = one.query({.points = p, .stream = true});
  // A streamed block keeps its time axis at length 1, while the gathered result just above drops
  // it. Code that reads blocks can thus rely on the same number of axes.
  EXPECT_EQ(os.stream->next()->data().shape(), (Shape{2, 1, kC}));
  EXPECT_EQ(one.query({.bbox = std::vector<double>{500000, 3999920, 500080, 4000000}}).shape, (Shape{8, 8, kC}));
}

TEST(CollectionQuery, EntryChecksAndMemoryGuard) {
  VESKCollection c = cpu_collection({.mode = "native_cpu", .memory_limit = std::int64_t{1000}, .workers = 1});
  const NDArray<double> pts = random_points(40, 4);  // 40 x 4 x 2 x 4 = 1280 bytes
  try {
    c.query({.points = pts});
    FAIL();
  } catch (const QueryMemoryError& e) {
    // 1280 bytes are exactly 1.25 KiB, a tie that is printed as 1.2 and not as 1.3. The limit
    // itself stays below 1024 and is therefore given in bytes.
    EXPECT_STREQ(e.what(),
                 "query output requires approximately 1.2 KiB, exceeding the configured 1000 B memory limit; use "
                 "stream=True, specify out='result.npy', reduce the spatial resolution, or query a shorter time range");
  }
  EXPECT_EQ(c.open_dataset_count(), 0u);  // refused before any member was read
  // A file query whose window breaks the limit leaves no file that looks
  // like a result.
  const fs::path out = dataset_test::temp_dir("collection_failed_out") / "r.npy";
  // The box has 10 by 10 pixels, so it needs 10 * 10 * 4 frames * 2 bands * 4 bytes = 3200 bytes
  // against the limit of 1000. Writing to a file does not lift the limit, as a window has to fit
  // into memory before it is written.
  EXPECT_THROW(c.query({.bbox = std::vector<double>{500000, 3999900, 500100, 4000000}, .out = out}), QueryMemoryError);
  EXPECT_TRUE(fs::is_empty(out.parent_path()));
  // One frame instead of four needs 40 * 2 * 4 = 320 bytes and passes.
  EXPECT_NO_THROW(c.query({.points = pts, .time = TimeValue{std::int64_t{0}}}));
  // The points refused above are accepted as a stream: its blocks are handed out one by one, and
  // the full 1280 bytes are not gathered.
  QueryResult s = c.query({.points = pts, .stream = true});
  while (s.stream->next()) {
  }
  const std::vector<double> box{500000, 3999900, 500100, 4000000};
  // Some entries break more than one rule and so fix the order of the checks: the one with stream,
  // out and a batch size of 0 must complain about stream and out. The box would also exceed the
  // 1000-byte limit, so these checks have to run before the memory guard.
  const std::vector<std::pair<CollectionQuery, std::string>> errors = {
      {{}, "provide exactly one of points= or bbox="},
      {{.points = pts, .bbox = box}, "provide exactly one of points= or bbox="},
      {{.points = pts, .batch_size = 0, .stream = true, .out = "x.npy"},
       "stream=True and out= cannot be used together"},
      {{.bbox = box, .batch_size = 0}, "batch_size must be positive"},
      {{.points = pts, .workers = 0}, "workers must be positive"},
      {{.points = pts, .resolution = std::vector<double>{10}},
       "resolution and out_shape are only valid for bbox queries"},
      {{.bbox = std::vector<double>{1, 0, 1, 5}}, "bbox must be (west, south, east, north)"},
      {{.bbox = std::vector<double>{0, 0, 1, NAN}}, "bbox must be (west, south, east, north)"},
      {{.bbox = box, .resolution = std::vector<double>{2}, .out_shape = std::vector<double>{3, 4}},
       "provide resolution or out_shape, not both"},
      {{.bbox = box, .resolution = std::vector<double>{2, 0}}, "resolution must be positive"},
      {{.bbox = box, .out_shape = std::vector<double>{0, 5}}, "out_shape must contain positive integers"},
      {{.points = NDArray<double>(Shape{3}, std::vector<double>{1, 2, 3})}, "a point must be an (x, y) pair"},
      {{.points = NDArray<double>(Shape{4, 3})}, "points must have shape (N, 2)"},
  };
  for (const auto& [q, msg] : errors) {
    try {
      c.query(q);
      ADD_FAILURE() << "no error for " << msg;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), msg);
    }
  }
  // This collection has no members, and the request is refused for its arguments alone, before a
  // GPU could matter.
  VESKCollection gpu(std::nullopt, {.mode = "native_wgpu"});
  try {
    gpu.query({.points = pts, .workers = 2});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "parallel member queries currently require mode='native_cpu'");
  }
  EXPECT_THROW(gpu.prefetch({.points = pts, .workers = 2}), ValueError);

  // Grids.
  EXPECT_EQ(c.output_grid({0, 0, 8, 6}, std::nullopt, std::vector<double>{3, 4}), std::make_tuple(3L, 4L, 2.0, 2.0));
  // The result is rows, columns and the pixel size in x and y. Here 5 / 2 = 2.5 is rounded up to 3
  // pixels that keep their size of 2, so the grid covers 6 units. In the next line one pixel of 10
  // covers the whole box of 5.
  EXPECT_EQ(c.output_grid({0, 0, 5, 5}, std::vector<double>{2}, std::nullopt), std::make_tuple(3L, 3L, 2.0, 2.0));
  EXPECT_EQ(c.output_grid({0, 0, 5, 5}, std::vector<double>{10}, std::nullopt), std::make_tuple(1L, 1L, 10.0, 10.0));
}

// ---- membership ----------------------------------------------------------------------

Meta tile_meta(double a = 10, double e = -10, double c = 500000, double f = 4000000) {
  // Only the metadata of the grid is used and no file is written. The same step count as for t00
  // is passed, so that nothing but the requested change can differ from that tile.
  Meta m = dataset_test::grid({.T = kT, .H = kH, .W = kW, .C = kC, .steps = 40}).meta;
  // The parameters come in the order a, e, c, f, while Affine takes a, b, c, d, e, f. A call such
  // as tile_meta(10, -10, 300, 500) means an origin of x = 300, y = 500.
  m.transform = Affine(a, 0, c, 0, e, f);
  return m;
}

TEST(CollectionMembership, AcceptanceRejectsMismatchesWithTheirMessages) {
  // A change to matching metadata and the expected outcome. The flag coordinate says which error
  // type is expected, CoordinateError or another ValueError, and has no meaning for the accepted
  // cases.
  struct Case {
    std::string name;
    std::function<void(Meta&)> change;
    std::string message;  // after "<path>: "; empty: accepted
    bool coordinate = false;
  };
  // The accepted and refused values mark out the tolerances. A width off by 5e-13 counts as equal
  // and one off by 1e-6 does not. An origin of 500140 lies 14 whole pixels from the first tile,
  // 500145 lies 14.5 and is refused. A rotation term of 2e-12 is already too much.
  const std::vector<Case> cases = {
      {"same grid, shifted by whole tiles", [](Meta& m) { m.transform = Affine(10, 0, 500140, 0, -10, 3999880); }, ""},
      {"other band units",
       [](Meta& m) {
         // Units and scaling may differ between members; only the band names and their number take
         // part in the match.
         m.bands[0].unit = "K";
         m.bands[1].scale_factor = 2;
       },
       ""},
      {"same CRS written as WKT-free alias", [](Meta& m) { m.crs = "EPSG:32633"; }, ""},
      {"tiny resolution noise", [](Meta& m) { m.transform = Affine(10.0000000000005, 0, 500000, 0, -10, 4000000); },
       ""},
      {"other CRS", [](Meta& m) { m.crs = "EPSG:4326"; }, "CRS 'EPSG:4326' does not match collection CRS 'EPSG:32633'"},
      {"no CRS", [](Meta& m) { m.crs.reset(); }, "CRS None does not match collection CRS 'EPSG:32633'"},
      {"resolution", [](Meta& m) { m.transform = Affine(10.000001, 0, 500000, 0, -10, 4000000); },
       "resolution (10.000001, 10.0) does not match (10.0, 10.0)"},
      {"grid shifted by half a pixel", [](Meta& m) { m.transform = Affine(10, 0, 500145, 0, -10, 4000000); },
       "pixel grid origin (500145.0, 4000000.0) is offset from the collection grid by a fraction of a pixel"},
      {"bands reordered", [](Meta& m) { std::swap(m.bands[0], m.bands[1]); }, "band names do not match the collection"},
      {"one band more",
       [](Meta& m) {
         // The shape decides how many bands there are, so it has to grow along with the records.
         // The case after this one adds the record alone and is accepted.
         m.shape[3] += 1;
         m.bands.push_back(BandInfo{.name = "b2"});
       },
       "band names do not match the collection"},
      // A record past the bands is unused, a band past the records has none.
      {"one record past the bands", [](Meta& m) { m.bands.push_back(BandInfo{.name = "b2"}); }, ""},
      {"the second band without a record", [](Meta& m) { m.bands.pop_back(); },
       "band names do not match the collection"},
      {"date-only times",
       [](Meta& m) {
         // The days stay the same and only the time of day is cut off. The axis has to match more
         // closely than by day.
         for (auto& v : *m.time->values) v = v.substr(0, 10);
       },
       "time axis does not match the collection"},
      {"no times", [](Meta& m) { m.time.reset(); }, "time axis does not match the collection"},
      {"rotation", [](Meta& m) { m.transform = Affine(10, 2e-12, 500000, 0, -10, 4000000); },
       "rotated transforms are not supported in collections", true},
      {"rotation NaN", [](Meta& m) { m.transform = Affine(10, 0, 500000, NAN, -10, 4000000); },
       "rotated transforms are not supported in collections", true},
  };
  // Each case gets its own collection, whose first member t00 sets the values the changed metadata
  // is measured against.
  for (const Case& cs : cases) {
    VESKCollection c;
    c.add(mosaic().tiles[0]);
    Meta m = tile_meta();
    cs.change(m);
    const auto before = std::make_tuple(c.crs(), c.resolution(), c.band_names(), c.timestamps());
    // The order of the handlers tells the types apart: a CoordinateError is caught first, so the
    // second handler only sees the other value errors, and each checks the flag of the case.
    try {
      c.accept_metadata(m, "/x/new.vesk");
      EXPECT_TRUE(cs.message.empty()) << cs.name << " was accepted";
    } catch (const CoordinateError& e) {
      EXPECT_TRUE(cs.coordinate) << cs.name;
      EXPECT_EQ(e.what(), "/x/new.vesk: " + cs.message) << cs.name;
    } catch (const ValueError& e) {
      EXPECT_FALSE(cs.coordinate) << cs.name;
      EXPECT_EQ(e.what(), "/x/new.vesk: " + cs.message) << cs.name;
    }
    // Holds for accepted cases too: checking the metadata of a candidate does not change the
    // values the collection goes by.
    EXPECT_EQ(before, std::make_tuple(c.crs(), c.resolution(), c.band_names(), c.timestamps())) << cs.name;
  }
  // CRS notations of one system are the same CRS.
  EXPECT_TRUE(VESKCollection::same_crs("EPSG:4326", "+proj=longlat +datum=WGS84 +no_defs"));
  // Text that is no CRS makes the answer false and does not throw. A missing CRS equals only
  // another missing one.
  EXPECT_FALSE(VESKCollection::same_crs("EPSG:4326", "not a crs"));
  EXPECT_FALSE(VESKCollection::same_crs(std::nullopt, "EPSG:4326"));
  EXPECT_TRUE(VESKCollection::same_crs(std::nullopt, std::nullopt));
  // Boxes.
  Meta m = tile_meta(10, -10, 300, 500);
  m.shape = {1, 30, 40, 1};
  // With 30 rows and 40 columns of 10 units the box runs east to 300 + 400 = 700 and south to 500
  // - 300 = 200. With a positive row step, as next, the rows run north up to 800, and the smaller
  // y must still come first.
  EXPECT_EQ(meta_bbox(m), (std::array<double, 4>{300, 200, 700, 500}));
  m.transform = Affine(10, 0, 300, 0, 10, 500);
  EXPECT_EQ(meta_bbox(m), (std::array<double, 4>{300, 500, 700, 800}));
  m.transform.reset();
  EXPECT_THROW(meta_bbox(m), CoordinateError);
}

TEST(CollectionMembership, AddRemoveRefreshAndFailedAdds) {
  const fs::path dir = dataset_test::temp_dir("collection_members");
  // The names run against the order of creation: b_tile is the western tile and a_tile the eastern
  // one. So sorting by id gives another order than the arguments or the positions would.
  const fs::path a = write_tile(dir, "b_tile.vesk", 0, 0), b = write_tile(dir, "a_tile.vesk", 0, 1);
  // The text file and the tile in the subfolder must both be passed over when the folder is added:
  // only its own .vesk files count.
  std::ofstream(dir / "notes.txt") << "x";
  fs::create_directories(dir / "sub");
  write_tile(dir / "sub", "deep.vesk", 1, 1);
  VESKCollection c(std::nullopt, {.mode = "native_cpu", .workers = 1});
  // The folder, the single file and the pattern all reach the same tiles, which are added and
  // counted once, hence 2 and not 5.
  EXPECT_EQ(c.add(std::vector<fs::path>{dir, a, dir / "*_tile.vesk"}), 2);
  ASSERT_EQ(c.members().size(), 2u);
  EXPECT_EQ(c.members()[0].id, "a_tile");  // sorted by id
  // The member keeps the canonical path of its file, whatever form the caller used.
  EXPECT_EQ(c.members()[1].href, fs::weakly_canonical(a).string());
  // The first row belongs to a_tile, so the index follows the sorted members. Its west edge is
  // 500000 + 14 * 10 = 500140.
  EXPECT_EQ(c.bbox_index()(0, 0), 500140.0);

  // A failing file leaves the collection exactly as it was.
  Grid other = dataset_test::grid({.T = kT, .H = kH, .W = kW, .C = kC, .steps = 40});
  // Only the CRS makes this file unfit here. On its own it is a valid member, which the end of the
  // test uses.
  other.meta.crs = "EPSG:4326";
  other.meta.transform = Affine(10, 0, 500000, 0, -10, 4000000 - kH * 10);
  const fs::path bad = dataset_test::write_grid(dir / "sub" / "z_bad.vesk", other);
  const fs::path good = dir / "sub" / "deep.vesk";
  const auto before = c.members();
  // The fitting file comes first in the call, so by the time the second one fails, the first has
  // already passed. It must not stay behind.
  EXPECT_THROW(c.add(std::vector<fs::path>{good, bad}), ValueError);
  EXPECT_EQ(c.members(), before);
  EXPECT_EQ(c.bbox_index().dim(0), 2u);
  {
    // Also the values the first file of a failed call would have set.
    VESKCollection empty;
    // Here the fitting file would have been the first member and would have set the CRS,
    // resolution and times. All of these have to be unset again, or the next add, of a file with
    // another CRS, would be refused.
    EXPECT_THROW(empty.add(std::vector<fs::path>{good, bad}), ValueError);
    EXPECT_TRUE(empty.members().empty());
    EXPECT_FALSE(empty.crs().has_value());
    EXPECT_FALSE(empty.resolution().has_value());
    EXPECT_TRUE(empty.timestamps().empty());
    EXPECT_EQ(empty.add(bad), 1);
  }
  // The message depends on how the search failed: a path that exists but is no container is
  // quoted, an empty list is shown as [], and a path that does not exist is given alone.
  const std::vector<std::pair<std::vector<fs::path>, std::string>> misses = {
      {{dir / "notes.txt"}, "no .vesk files matched '" + (dir / "notes.txt").string() + "'"},
      {{}, "no .vesk files matched []"},
      {{dir / "missing.vesk"}, (dir / "missing.vesk").string()},
  };
  for (const auto& [paths, msg] : misses) {
    try {
      c.add(paths);
      ADD_FAILURE() << msg;
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(e.what(), msg);
    }
  }
  fs::create_directories(dir / "d2");
  write_tile(dir / "d2", "a_tile.vesk", 1, 0);
  try {
    c.add(dir / "d2" / "a_tile.vesk");
    FAIL();
  } catch (const ValueError& e) {
    // The id comes from the file name without its folder, so equal names in two folders clash.
    EXPECT_STREQ(e.what(), "duplicate member id 'a_tile'; rename one file or remove the old member");
  }

  // A refresh of a changed file serves the new content, never the old model.
  NDArray<double> p(Shape{1, 2}, std::vector<double>{500005.0, 3999995.0});
  const NDArray<float> old_vals = c.query({.points = p}).array;
  // The query has left the tile open. That makes the refresh below a real test, since there is an
  // old dataset that could still answer.
  EXPECT_EQ(c.open_dataset_count(), 1u);
  write_tile(dir, "b_tile.vesk", 0, 0, /*steps=*/9);
  // Adding a known file again counts as one added file and drops its open dataset, so the next
  // query has to read the new content.
  EXPECT_EQ(c.add(a), 1);
  EXPECT_EQ(c.open_dataset_count(), 0u);
  const NDArray<float> new_vals = c.query({.points = p}).array;
  VESKDataset ds(a, {.mode = "native_cpu"});
  const NDArray<float> want = ds.query(p);
  for (std::size_t k = 0; k < want.size(); ++k) ASSERT_TRUE(same(new_vals[k], want[k]));
  // Shows that the rewritten tile really gives other values. Without that the comparison above
  // would also hold for a stale model.
  EXPECT_FALSE(same(new_vals[0], old_vals[0]));

  // A member can be removed by its id or, as below, by its path. The second call finds nothing and
  // answers false without an error.
  EXPECT_TRUE(c.remove("a_tile"));
  EXPECT_FALSE(c.remove("a_tile"));
  EXPECT_TRUE(c.remove(a.string()));
  // With the last member gone, the values taken from the first one are given up as well.
  EXPECT_FALSE(c.crs().has_value());
  EXPECT_TRUE(c.band_names().empty());
  EXPECT_FALSE(c.bounds().has_value());
  EXPECT_EQ(c.add(bad), 1);  // a new first member sets the values afresh
  EXPECT_EQ(*c.crs(), "EPSG:4326");
}

// Numbers that opening a container refuses (an infinite or NaN transform
// coefficient or band scaling) are refused by add too, naming the file. Such
// a member once joined with a box of NaN, answered NaN inside its footprint
// and made a collection file that loading refused.
TEST(CollectionMembership, AddRefusesWhatOpeningRefuses) {
  const fs::path dir = dataset_test::temp_dir("collection_meta_numbers");
  const double inf = INFINITY, nan = NAN;
  const std::string finite = "; the format needs a finite number here";
  struct Case {
    std::string name;
    std::function<void(Meta&)> change;
    std::string message;  // after "<path>: "
  };
  const std::vector<Case> cases = {
      {"infinite pixel width", [&](Meta& m) { m.transform = Affine(inf, 0, 500000, 0, -10, 4000000); },
       "meta.json: transform coefficient a is Infinity" + finite},
      {"NaN top edge", [&](Meta& m) { m.transform = Affine(10, 0, 500000, 0, -10, nan); },
       "meta.json: transform coefficient f is NaN" + finite},
      {"infinite left edge", [&](Meta& m) { m.transform = Affine(10, 0, -inf, 0, -10, 4000000); },
       "meta.json: transform coefficient c is -Infinity" + finite},
      {"NaN band scale", [&](Meta& m) { m.bands[1].scale_factor = nan; },
       "meta.json: scale_factor of band 'b1' is NaN" + finite},
      {"no time record", [](Meta& m) { m.time.reset(); },
       "meta.json: no \"time\" record; its \"values\" must give one date for each of the " + std::to_string(kT) +
           " frames of \"shape\""},
      // A singular transform would give the member an empty box.
      {"all six transform coefficients 0", [](Meta& m) { m.transform = Affine(0, 0, 0, 0, 0, 0); },
       "meta.json: transform {\"a\": 0.0, \"b\": 0.0, \"c\": 0.0, \"d\": 0.0, \"e\": 0.0, \"f\": 0.0} is "
       "singular (a*e - b*d is 0); the format needs one that maps pixels onto an area"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& cs = cases[i];
    SCOPED_TRACE(cs.name);
    Grid g = dataset_test::grid({.T = kT, .H = kH, .W = kW, .C = kC, .steps = 40});
    g.meta.transform = Affine(10, 0, 500000, 0, -10, 4000000);
    // g is a copy made for this case, so a broken value does not carry over to the next one.
    cs.change(g.meta);
    // The error names the file by its canonical path, so the expected text must be built from the
    // same form.
    const fs::path bad = fs::weakly_canonical(dataset_test::write_grid(dir / fmt::format("bad{}.vesk", i), g));
    // As the first member, and beside one.
    for (const bool first : {true, false}) {
      VESKCollection c(std::nullopt, {.mode = "native_cpu", .workers = 1});
      // As the first member there is nothing to compare with, so the refusal must come from the
      // values themselves. Beside another member the same message has to win over a mismatch with
      // the collection.
      if (!first) c.add(mosaic().tiles[0]);
      const auto before = std::make_tuple(c.members(), c.crs(), c.resolution(), c.timestamps());
      try {
        c.add(bad);
        ADD_FAILURE() << "added with the box " << c.bbox_index()(0, 0) << ", " << c.bbox_index()(0, 1);
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), bad.string() + ": " + cs.message);
      }
      // The refused file leaves neither a member nor any of the shared values behind.
      EXPECT_EQ(before, std::make_tuple(c.members(), c.crs(), c.resolution(), c.timestamps()));
    }
  }
}

// A container without band records is read with every band of its shape;
// the collection answers its points with as many, saved and loaded again.
TEST(CollectionMembership, AMemberWithoutBandRecordsAnswersEveryBand) {
  const fs::path dir = dataset_test::temp_dir("collection_no_band_records");
  Grid g = dataset_test::grid({.T = kT, .H = kH, .W = kW, .C = kC, .steps = 40});
  g.meta.transform = Affine(10, 0, 500000, 0, -10, 4000000);
  // Only the records go; the shape still says kC bands, and that count is what the answers must
  // follow.
  g.meta.bands.clear();
  const fs::path file = dataset_test::write_grid(dir / "plain.vesk", g);
  VESKCollection c(std::nullopt, {.mode = "native_cpu", .workers = 1});
  c.add(file);
  NDArray<double> p(Shape{1, 2}, std::vector<double>{500005.0, 3999995.0});
  const NDArray<float> direct = VESKDataset(file, {.mode = "native_cpu"}).query(p);
  ASSERT_EQ(direct.shape(), (Shape{1, kT, kC}));
  const QueryResult r = c.query({.points = p});
  EXPECT_EQ(r.shape, (Shape{1, kT, kC}));
  EXPECT_EQ(c.band_names(), (std::vector<std::string>{"B1", "B2"}));
  for (std::size_t j = 0; j < std::size_t{kT * kC}; ++j) EXPECT_TRUE(same(r.values().data()[j], direct[j])) << j;
  // save returns the path it wrote, which is loaded at once. The band count must survive the way
  // through the file although the container has no records to restore it from.
  VESKCollection reloaded(c.save(dir / "plain.json"), {.mode = "native_cpu", .workers = 1});
  EXPECT_EQ(reloaded.query({.points = p}).shape, (Shape{1, kT, kC}));
}

TEST(CollectionMembership, OpenDatasetsAreSharedAndBounded) {
  VESKCollection c = cpu_collection({.mode = "native_cpu", .max_open = 2, .workers = 1});
  const auto m = c.members();
  auto A = c.open_dataset(m[0]);
  auto B = c.open_dataset(m[1]);
  // The same dataset object is handed out again. This request also makes the first member the more
  // recently used one, which decides what the next line evicts.
  EXPECT_EQ(c.open_dataset(m[0]), A);
  c.open_dataset(m[2]);  // evicts B, the least recently used
  EXPECT_EQ(c.open_dataset_keys(),
            (std::vector<std::string>{VESKCollection::path_key(m[0].href), VESKCollection::path_key(m[2].href)}));
  // B was still held here: evicted but not closed under its user.
  EXPECT_FALSE(B->closed());
  NDArray<double> p(Shape{1, 2}, std::vector<double>{m[1].bbox[0] + 5, m[1].bbox[3] - 5});
  // The evicted dataset still answers because B shares its ownership. Eviction only takes it off
  // the collection's list.
  EXPECT_EQ(B->query(p).shape(), (Shape{1, kT, kC}));
  c.open_dataset(m[3]);  // evicts A, also still held
  EXPECT_FALSE(A->closed());
  auto D = c.open_dataset(m[3]);
  // Gives up the last handle to this dataset held by the test before the collection is closed.
  D.reset();
  c.close();
  EXPECT_EQ(c.open_dataset_count(), 0u);
  EXPECT_EQ(c.cache_info()["entries"], 0);

  // A stream keeps its dataset alive across evictions by later queries.
  VESKCollection one = cpu_collection({.mode = "native_cpu", .max_open = 1, .workers = 1});
  QueryResult s = one.query({.points = random_points(100, 5), .batch_size = 5, .stream = true});
  ASSERT_TRUE(s.stream->next().has_value());
  // With room for one open dataset, this query for a point in the last tile pushes out the one the
  // stream is working with. The stream must go on with its own hold on it.
  one.query({.points = NDArray<double>(Shape{1, 2}, std::vector<double>{m[3].bbox[0] + 1, m[3].bbox[1] + 1})});
  std::size_t more = 0;
  while (s.stream->next()) ++more;
  EXPECT_GT(more, 0u);
}

TEST(CollectionFile, SaveAndLoadRoundTripByteForByte) {
  const fs::path dir = dataset_test::temp_dir("collection_file");
  VESKCollection c = cpu_collection();
  try {
    c.save();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "provide a path the first time a collection is saved");
  }
  // The path is tidied as text: cat and the two dots cancel each other, so the folder cat need not
  // exist.
  const fs::path first = c.save(mosaic().dir / "cat" / "..//coll.json");
  EXPECT_EQ(first, mosaic().dir / "coll.json");
  std::ifstream f1(first);
  const std::string text((std::istreambuf_iterator<char>(f1)), std::istreambuf_iterator<char>());
  // Searching backwards from position 0 can match only at the start, so this tests how the file
  // begins and fixes the order of its first keys.
  EXPECT_EQ(text.rfind("{\n  \"format\": \"vesk_collection\",\n  \"version\": \"1.0\",\n  \"crs\": \"EPSG:32633\",", 0),
            0u);
  EXPECT_NE(text.find("\"href\": \"t00.vesk\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  VESKCollection loaded = VESKCollection::load(first, {.mode = "native_cpu"});
  EXPECT_EQ(loaded.members(), c.members());
  EXPECT_EQ(loaded.timestamps(), c.timestamps());
  EXPECT_EQ(loaded.bounds(), c.bounds());
  // Saved outside the mosaic's folder, the tiles can no longer be named relative to the file, so
  // their paths are written in full.
  const fs::path second = loaded.save(dir / "copy.json");
  std::ifstream f2(second);
  const std::string moved((std::istreambuf_iterator<char>(f2)), std::istreambuf_iterator<char>());
  EXPECT_NE(moved.find("\"href\": \"" + (mosaic().dir / "t00.vesk").string() + "\""), std::string::npos);
  VESKCollection again(second);
  // Back at the first place the paths become relative again, and the text must equal the first
  // file byte for byte after two loads and two saves.
  const fs::path third = again.save(first);
  std::ifstream f3(third);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f3)), std::istreambuf_iterator<char>()), text);
  EXPECT_EQ(loaded.query({.points = random_points(10, 6)}).array.shape(), (Shape{10, kT, kC}));

  // A failed save leaves no temporary behind and keeps the last path: here
  // the final rename fails because the target is a folder.
  fs::create_directories(dir / "taken" / "inside");
  // The target is a folder with something in it, which a rename cannot replace.
  EXPECT_ANY_THROW(c.save(dir / "taken"));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().string().find(".part"), std::string::npos);
  EXPECT_EQ(*c.path(), first);
  std::ofstream(dir / "file") << "x";
  // The parent is a plain file, so the folder for the result cannot be made.
  EXPECT_ANY_THROW(c.save(dir / "file" / "c.json"));

  // A container below the collection's folder gets a relative path; one elsewhere keeps its full
  // path.
  EXPECT_EQ(VESKCollection::serialize_href("/a/b/c.vesk", "/a"), "b/c.vesk");
  EXPECT_EQ(VESKCollection::serialize_href("/x/c.vesk", "/a"), "/x/c.vesk");
  const std::string bad_file = fs::weakly_canonical(dir / "bad.json").string();
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"format": "other"})", "not a VESK collection: " + bad_file},
      {R"({"format": "vesk_collection", "version": "2.0"})",
       "collection file " + bad_file + ": unsupported VESK collection version: '2.0'"},
      {R"({"format": "vesk_collection"})", "collection file " + bad_file + ": unsupported VESK collection version: ''"},
  };
  for (const auto& [doc, msg] : bad) {
    std::ofstream(dir / "bad.json") << doc;
    try {
      VESKCollection x(dir / "bad.json");
      ADD_FAILURE() << msg;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), msg);
    }
  }
  // The version is a number here and not text, and a later 1.x is still read, while 2.0 is refused
  // above. The file named by the member does not exist: loading takes the entry as it stands,
  // keeps its path untidied, and sets a missing size to 0.
  std::ofstream(dir / "v.json") << R"({"format": "vesk_collection", "version": 1.9, "members": [
      {"id": "x", "href": "/nowhere/../x.vesk", "bbox": [0, 0, 1, 1], "shape": [1, 1, 1, 1]}]})";
  VESKCollection v(dir / "v.json");
  EXPECT_EQ(v.members()[0].href, "/nowhere/../x.vesk");
  EXPECT_EQ(v.members()[0].size_bytes, 0);
}

TEST(CollectionSettings, LimitsDefaultsAndInfo) {
  // GB and MB count in thousands, GiB and MiB in steps of 1024: 1.5 kib is 1536. Case and the
  // space before the unit do not matter, and a bare number means bytes.
  const std::vector<std::pair<std::string, std::int64_t>> ok = {
      {"4 GiB", 4294967296}, {"4GB", 4000000000}, {"512 MiB", 536870912}, {"1.5 kib", 1536},
      {"2 mb", 2000000},     {"10B", 10},         {"4096", 4096},
  };
  for (const auto& [text, bytes] : ok) EXPECT_EQ(parse_memory_limit(text, 0), bytes) << text;
  // Text may hold a fraction, but a limit passed as the floating-point number 4.5 is refused. Text
  // is quoted in the message and a number is not.
  const std::vector<std::pair<ByteLimit, std::string>> bad = {
      {std::string("0 gb"), "memory_limit must be positive, got '0 gb'"},
      {std::string("-1"), "memory_limit must be positive, got '-1'"},
      {std::int64_t{0}, "memory_limit must be positive, got 0"},
      {std::string("plenty"), "invalid memory_limit: 'plenty'"},
      {std::string("2g"), "invalid memory_limit: '2g'"},
      {4.5, "invalid memory_limit: 4.5"},
      {std::string(""), "invalid memory_limit: ''"},
  };
  for (const auto& [v, msg] : bad) {
    try {
      parse_memory_limit(v, 0);
      ADD_FAILURE() << msg;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), msg);
    }
  }
  EXPECT_THROW(parse_memory_limit(std::string("gb"), 0), ValueError);
  // Without a given limit the second argument decides: 1 GiB yields 268435456 bytes, a quarter of
  // it, but 64 GiB yields 8 GiB and not the quarter of 16, so there is an upper bound.
  EXPECT_EQ(parse_memory_limit({}, GIB), 268435456);
  EXPECT_EQ(parse_memory_limit({}, 64 * GIB), 8 * GIB);
  // The cache default is bounded too: 4 GiB for native_cpu and 1 GiB for native_wgpu, even at 64
  // GiB.
  EXPECT_EQ(default_cache_limit("native_cpu", GIB), GIB);
  EXPECT_EQ(default_cache_limit("native_cpu", 64 * GIB), 4 * GIB);
  EXPECT_EQ(default_cache_limit("native_wgpu", 64 * GIB), GIB);
  // Eight gives four workers, and zero still gives one. The GPU mode stays at one, in line with
  // its refusal of parallel member queries.
  EXPECT_EQ(default_workers("native_cpu", 8), 4);
  EXPECT_EQ(default_workers("native_cpu", 0), 1);
  EXPECT_EQ(default_workers("native_wgpu", 8), 1);
  // The unit is picked before rounding, so one byte less than 1 MiB prints as 1024.0 KiB. GiB has
  // two decimals and the smaller units one.
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {{0, "0 B"},
                                                                   {1023, "1023 B"},
                                                                   {1024, "1.0 KiB"},
                                                                   {1536, "1.5 KiB"},
                                                                   {1048575, "1024.0 KiB"},
                                                                   {1048576, "1.0 MiB"},
                                                                   {GIB - 1, "1024.0 MiB"},
                                                                   {GIB, "1.00 GiB"},
                                                                   {5 * GIB + 1, "5.00 GiB"},
                                                                   {-5, "-5 B"}};
  for (const auto& [v, t] : sizes) EXPECT_EQ(format_bytes(v), t);

  EXPECT_THROW(VESKCollection(std::nullopt, {.max_open = 0}), ValueError);
  EXPECT_THROW(VESKCollection(std::nullopt, {.workers = 0}), ValueError);
  VESKCollection c(
      std::nullopt,
      {.mode = "native_cpu", .memory_limit = std::string("1 GiB"), .cache_limit = std::int64_t{GIB}, .max_open = 2.7});
  // The fraction of 2.7 is cut off, not rounded to 3.
  EXPECT_EQ(c.max_open(), 2);
  // No worker count was given, so it depends on the machine, and the expected text takes it from
  // the collection.
  EXPECT_EQ(c.info(),
            "VESKCollection: <unsaved>\n  members:       0\n  bounds:        None\n  crs:           None\n"
            "  resolution:    None\n  bands:         \n  timestamps:    0\n  memory limit:  1.00 GiB\n"
            "  model cache:   0 B/1.00 GiB\n  open files:    0/2\n  workers:       " +
                std::to_string(c.workers()));
  // The key is an absolute, tidied path based on the current folder, so different spellings of one
  // path share a key.
  EXPECT_EQ(VESKCollection::path_key("a/./b//c"), (fs::current_path() / "a/b/c").string());
}

TEST(CollectionQuery, PrefetchWarmsTheMembersItTouches) {
  VESKCollection c = cpu_collection({.mode = "native_cpu", .workers = 2});
  const auto b = *c.bounds();
  // Touching the western tiles only along an edge warms nothing there.
  const std::int64_t n = c.prefetch({.bbox = std::vector<double>{b[0] + kW * 10, b[1], b[2], b[3]}});
  EXPECT_EQ(n, 2 * 4);  // two eastern tiles of four chunks each, frame 0
  // Each of the eight warmed chunks is one entry of the model cache.
  EXPECT_EQ(c.cache_info()["entries"], 8);
  // A point outside the mosaic touches no member: the count is 0 and there is no error.
  EXPECT_EQ(c.prefetch({.points = NDArray<double>(Shape{1, 2}, std::vector<double>{0.0, 0.0})}), 0);
  EXPECT_THROW(c.prefetch({.bbox = std::vector<double>{1, 0, 1, 2}}), ValueError);
}

// A prefetch worker that cannot start leaves the members to the workers that
// did; when the first cannot, the prefetch is that error: never an abort
// with threads left running.
TEST(CollectionQuery, PrefetchWorkersThatCannotStart) {
  // In this style the child process starts the test program afresh and runs the test up to the
  // checked statement, instead of forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto b = *cpu_collection().bounds();
  const std::vector<double> east{b[0] + kW * 10, b[1], b[2], b[3]};
  for (const ThreadStartFailure how : {ThreadStartFailure::refused, ThreadStartFailure::out_of_memory})
    for (const int failed : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "worker start " << failed
                                      << (how == ThreadStartFailure::refused ? " refused" : " without memory"));
      // The block runs in a child process, so an abort there is seen as a wrong exit and does not
      // end the test run. Code 0 is the only pass; 1, 2 and 3 tell which branch was reached
      // wrongly.
      EXPECT_EXIT(
          {
            VESKCollection c = cpu_collection({.mode = "native_cpu", .workers = 3});
            fail_thread_start_for_tests(failed, how);
            try {
              const std::int64_t warmed = c.prefetch({.bbox = east});
              // If the second or third start fails, the workers already running must still warm
              // all eight chunks. If the first fails, getting here at all is wrong. _Exit ends the
              // child at once, without running destructors.
              std::_Exit(failed > 1 && warmed == 2 * 4 ? 0 : 1);
            } catch (const RuntimeError& e) {
              const bool named = std::string(e.what()).find("could not start a vesk-prefetch worker (") == 0;
              // A refused start must come out as a RuntimeError whose text begins by naming the
              // worker, and only when the first start failed. Lack of memory keeps its own type
              // and is handled below.
              std::_Exit(failed == 1 && how == ThreadStartFailure::refused && named ? 0 : 2);
            } catch (const std::bad_alloc&) {
              std::_Exit(failed == 1 && how == ThreadStartFailure::out_of_memory ? 0 : 3);
            }
          },
          testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace vesk
