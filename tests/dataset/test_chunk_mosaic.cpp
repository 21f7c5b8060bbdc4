// The multi-chunk adapter: the reader surface over a dataset, composite masks
// and residual frames, decimated rendering and the chunk time lookup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "dataset_refs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/reader/cuda_network.hpp"

namespace vesk {
namespace {

using dataset_test::close_to;
using dataset_test::Grid;
using dataset_test::GridSpec;
using dataset_test::reference_reader;
using testing::HasSubstr;

// Holding the dataset beside the shim lets a test compare the shim's answers with the dataset's
// own and watch its reader cache. The shim is declared last, so it is destroyed first, while ds is
// still held.
struct Opened {
  std::shared_ptr<VESKDataset> ds;
  std::unique_ptr<MultiChunkReaderShim> shim;
};

// Writes the grid into a temporary directory called name and opens it from there. Tests pass
// different names so that their files stay apart.
Opened open_shim(const GridSpec& spec, const std::string& name, const std::string& mode = "native_cpu") {
  const Grid& g = dataset_test::grid(spec);
  const auto path = dataset_test::write_grid(dataset_test::temp_dir(name) / "g.vesk", g);
  Opened o;
  o.ds = std::make_shared<VESKDataset>(path, DatasetOptions{.mode = mode});
  o.shim = std::make_unique<MultiChunkReaderShim>(o.ds);
  return o;
}

// Counts from start up to but not including n, so iota(12) gives 0 to 11. The step must be
// positive, or the loop would not end.
std::vector<std::int64_t> iota(std::int64_t n, std::int64_t step = 1, std::int64_t start = 0) {
  std::vector<std::int64_t> v;
  for (std::int64_t k = start; k < n; k += step) v.push_back(k);
  return v;
}

TEST(ChunkMosaic, ConstructionReadsRecordsAndFlagsOnly) {
  // Text printed while opening is captured and dropped. GoogleTest allows one stdout capture at a
  // time, so each CaptureStdout needs its GetCapturedStdout before the next one starts.
  testing::internal::CaptureStdout();
  Opened o = open_shim({.nt = 2, .masks = true, .residuals = true}, "construct");
  testing::internal::GetCapturedStdout();
  const MultiChunkReaderShim& s = *o.shim;
  // Building the shim must not open a chunk reader; an entry here would mean that construction had
  // begun to load chunks.
  EXPECT_EQ(o.ds->chunk_reader_cache_info()["entries"], 0);
  EXPECT_TRUE(MultiChunkReaderShim::is_composite);
  EXPECT_EQ(s.mode(), "native_cpu");
  EXPECT_EQ(s.device(), "cpu");
  EXPECT_TRUE(s.has_residuals());
  ASSERT_TRUE(s.mask_vol().has_value());
  EXPECT_TRUE(static_cast<bool>(*s.mask_vol()));
  EXPECT_EQ(s.mask_vol()->repr(), "<composite-mask>");
  EXPECT_FALSE(s.mask_is_static());
  EXPECT_FALSE(s.quant_mode());
  const Json& m = s.dataset_meta();
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // The keys are compared in iteration order, so moving one fails the test just as adding or
  // dropping one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"shape", "height", "width", "n_bands", "dtype", "timestamps",
                                            "global_start_date", "global_end_date", "crs", "transform", "trans_matrix",
                                            "scale_factor", "data_range", "use_log", "block_size", "norm_mode",
                                            "local_xyz_params", "local_planar_params", "bounds", "t_norms"}));
  // Keys a single reader holds, null here as no one chunk's apply.
  for (const char* key : {"local_xyz_params", "local_planar_params", "bounds"}) EXPECT_TRUE(m[key].is_null()) << key;
  // The axes are time, rows, columns and bands. The four frames are spaced evenly over 0 to 1, so
  // frame t has the time t / 3.
  EXPECT_EQ(m["shape"], Json::array({4, 12, 14, 2}));
  EXPECT_EQ(m["t_norms"].size(), 4u);
  EXPECT_DOUBLE_EQ(m["t_norms"][0].get<double>(), 0.0);
  EXPECT_NEAR(m["t_norms"][1].get<double>(), 1.0 / 3.0, 1e-12);
  EXPECT_DOUBLE_EQ(m["t_norms"][3].get<double>(), 1.0);
  // Half way between pixel centres rounds to the even neighbour.
  EXPECT_EQ(s.lonlat_to_rowcol(500025.0, 3999975.0), (std::pair<std::int64_t, std::int64_t>{2, 2}));
  EXPECT_EQ(s.lonlat_to_rowcol(500035.0, 3999965.0), (std::pair<std::int64_t, std::int64_t>{4, 4}));
  // A rotated transform is inverted with its rotation terms, like the
  // dataset's own position lookup.
  {
    // grid() hands out a const reference, so the grid is copied before its transform is changed.
    Grid rotated = dataset_test::grid({.nt = 2, .masks = true, .residuals = true});
    const Affine rot(10.0, 2.0, 100.0, 1.5, -10.0, 200.0);
    rotated.meta.transform = rot;
    const auto path = dataset_test::write_grid(dataset_test::temp_dir("rotated") / "r.vesk", rotated);
    auto ds = std::make_shared<VESKDataset>(path);
    const MultiChunkReaderShim r(ds);
    const auto [x, y] = rot.map_pixel_to_world(3.2, 5.9);
    // The point lies at column 3.2 and row 5.9, counted from the grid's corner, and these round to
    // row 6, column 3. Leaving out the rotation terms would give column 4.38 and row 5.42, hence
    // (5, 4). The dataset's xy_to_rowcol below counts from pixel centres, half a pixel less on
    // each axis: 5.4 and 2.7.
    EXPECT_EQ(r.lonlat_to_rowcol(x, y), (std::pair<std::int64_t, std::int64_t>{6, 3}));
    const auto [fr, fc] = ds->xy_to_rowcol(x, y);
    EXPECT_NEAR(fr, 5.4, 1e-9);
    EXPECT_NEAR(fc, 2.7, 1e-9);
  }
  EXPECT_THROW(s.coords_from_rowcol(), NotImplementedError);
  try {
    // The first brackets fetch the model object and the second call it. The object exists and
    // answers eval() and parameters(), but calling it must throw; ADD_FAILURE is reached only when
    // it does not.
    o.shim->model()();
    ADD_FAILURE();
  } catch (const NotImplementedError& e) {
    EXPECT_THAT(e.what(), HasSubstr("is not directly callable"));
  }
  EXPECT_TRUE(o.shim->model().eval().parameters().empty());

  for (auto [mode, device] : {std::pair<const char*, const char*>{"native_wgpu", "gpu"},
                              {"native_cuda", "gpu"},
                              {"tcnn_cuda", "cuda"}}) {
    MultiChunkReaderShim other(std::make_shared<VESKDataset>(o.ds->path(), DatasetOptions{.mode = mode}));
    EXPECT_EQ(other.device(), device) << mode;
  }
  o.shim->reset();
  o.shim->reset();  // a closed dataset closes quietly
  // reset() on the shim closes the dataset itself, so every other holder of the shared pointer
  // sees it closed too.
  EXPECT_TRUE(o.ds->closed());
}

TEST(ChunkMosaic, ValueQueriesShapeTheBandAxis) {
  testing::internal::CaptureStdout();
  Opened o = open_shim({.masks = true}, "values");
  testing::internal::GetCapturedStdout();
  MultiChunkReaderShim& s = *o.shim;
  // Height and width default to 0, so a window without them is empty, yet it keeps its band axis.
  EXPECT_EQ(s.reconstruct_window({.t_idx = 1}).shape(), (Shape{0, 0, 2}));
  const NDArray<float> all = s.reconstruct_window({.t_idx = 1, .row_off = 4, .col_off = 5, .height = 5, .width = 6});
  const NDArray<float> one = s.reconstruct_window({.t_idx = 1, .row_off = 4, .col_off = 5, .height = 5, .width = 6, .band_idx = 1});
  ASSERT_EQ(all.shape(), (Shape{5, 6, 2}));
  ASSERT_EQ(one.shape(), (Shape{5, 6, 1}));
  // Bands are the last axis, so band 1 of pixel k sits at 2k + 1 in the two-band array. Masked
  // pixels are NaN in both arrays, which a plain == would report as different.
  for (std::size_t k = 0; k < one.size(); ++k) EXPECT_TRUE(dataset_test::same(one[k], all[k * 2 + 1]));
  // A window asked for a band that does not exist comes back with a band axis of length 0, whereas
  // reconstruct_single_frame throws IndexError for the same mistake.
  EXPECT_EQ(s.reconstruct_window({.t_idx = 1, .height = 2, .width = 2, .band_idx = 5}).shape(), (Shape{2, 2, 0}));

  // Choosing a band drops the band axis of a single frame, while a window keeps it with length 1.
  const NDArray<float> frame = s.reconstruct_single_frame(2, {.band_idx = 0});
  ASSERT_EQ(frame.shape(), (Shape{12, 14}));
  EXPECT_EQ(s.reconstruct_single_frame(2).shape(), (Shape{12, 14, 2}));
  EXPECT_THROW(s.reconstruct_single_frame(2, {.band_idx = 2}), IndexError);
  // apply_mask is honoured: masked pixels are NaN only with it.
  const NDArray<float> bare = s.reconstruct_single_frame(2, {.band_idx = 0, .apply_mask = false});
  std::size_t masked = 0;
  for (std::size_t k = 0; k < frame.size(); ++k) {
    EXPECT_FALSE(std::isnan(bare[k]));
    masked += std::isnan(frame[k]) ? 1 : 0;
  }
  // Without at least one masked pixel in this frame, the comparison of the two renderings would
  // prove nothing about apply_mask.
  EXPECT_GT(masked, 0u);
  EXPECT_EQ(s.reconstruct_pixel_series(3, 9).shape(), (Shape{4, 2}));
}

// Compares three sources of the same fact: the full mask, the decimated mask and the NaNs of the
// stitched values. True in a mask means no data.
TEST(ChunkMosaic, MasksAgreeWithValuesAndWithEachOther) {
  testing::internal::CaptureStdout();
  Opened o = open_shim({.nt = 2, .masks = true}, "masks");
  testing::internal::GetCapturedStdout();
  MultiChunkReaderShim& s = *o.shim;
  const auto rows = iota(12), cols = iota(14);
  for (std::int64_t t = 0; t < 4; ++t) {
    const NDArray<bool> m = s.get_mask(t);
    const NDArray<float> f = o.ds->read(t);
    const NDArray<bool> dm = s.get_mask_decimated(t, rows, cols);
    for (std::size_t r = 0; r < 12; ++r)
      for (std::size_t c = 0; c < 14; ++c) {
        EXPECT_EQ(m(r, c), std::isnan(f(r, c, 0))) << t << " " << r << " " << c;
        EXPECT_EQ(dm(r, c), m(r, c));
      }
  }
  // Sampled rows and columns, repeats and indices off the grid.
  const std::vector<std::int64_t> sr{11, -1, 3, 3, 12}, sc{0, 13, 7, 20};
  const NDArray<bool> full = s.get_mask(1);
  const NDArray<bool> dec = s.get_mask_decimated(1, sr, sc);
  for (std::size_t a = 0; a < sr.size(); ++a)
    for (std::size_t b = 0; b < sc.size(); ++b) {
      const bool inside = sr[a] >= 0 && sr[a] < 12 && sc[b] >= 0 && sc[b] < 14;
      // The range test comes first and short-circuits, so a negative index is never cast to a huge
      // unsigned one. Samples off the grid, such as row -1 or column 20, read false, that is, not
      // masked.
      EXPECT_EQ(dec(a, b), inside && full(static_cast<std::size_t>(sr[a]), static_cast<std::size_t>(sc[b])));
    }
  // No frame is given here; the result must still have one row per sampled row and one column per
  // sampled column, five by four.
  EXPECT_EQ(s.get_mask_decimated(std::nullopt, sr, sc).shape(), (Shape{5, 4}));
  // Frames outside every chunk: all no data, or nothing sampled.
  const NDArray<bool> none = s.get_mask(9);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](bool v) { return v; }));
  const NDArray<bool> none_dec = s.get_mask_decimated(9, sr, sc);
  EXPECT_TRUE(std::none_of(none_dec.begin(), none_dec.end(), [](bool v) { return v; }));
  // The pixel series of the mask matches the NaNs of the value series.
  for (auto [r, c] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {6, 7}, {11, 13}, {5, 2}}) {
    const NDArray<bool> ms = s.get_pixel_mask_series(r, c);
    const NDArray<float> vs = s.reconstruct_pixel_series(r, c);
    ASSERT_EQ(ms.size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(ms[t], std::isnan(vs(t, 0))) << r << "," << c << " t " << t;
  }
}

// Rebuilds a stitched residual frame from separate reference readers. Each chunk is compared over
// its core only, as the overlap margins around the cores are stored by more than one chunk.
TEST(ChunkMosaic, ResidualFramesComeFromTheChunkCores) {
  testing::internal::CaptureStdout();
  const Grid& g = dataset_test::grid({.nt = 2, .overlap = 2, .residuals = true});
  Opened o = open_shim(g.spec, "residuals");
  std::optional<NDArray<float>> res = o.shim->get_residual(3);
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->shape(), (Shape{12, 14, 2}));
  for (std::size_t i : o.ds->chunks_for_frame(3)) {
    const ChunkPlacement& p = o.ds->placement(i);
    auto ref = reference_reader(g, i);
    // A reader counts frames from the start of its own extended range, so a chunk whose range
    // starts at frame 2 holds frame 3 as its frame 1.
    auto rr = ref->get_residual(3 - p.ext_time[0]);
    for (std::int64_t y = p.y[0]; y < p.y[1]; ++y)
      for (std::int64_t x = p.x[0]; x < p.x[1]; ++x)
        for (std::size_t b = 0; b < 2; ++b) {
          // p.y and p.x bound the core in grid pixels, while the reader's array starts at ext_y
          // and ext_x. If a core starts at row 6 and its stored area at row 4, grid row 6 is local
          // row 2. A chunk without residuals for this frame counts as zero.
          const float want = rr ? (*rr)(static_cast<std::size_t>(y - p.ext_y[0]), static_cast<std::size_t>(x - p.ext_x[0]), b) : 0.0f;
          EXPECT_EQ((*res)(static_cast<std::size_t>(y), static_cast<std::size_t>(x), b), want);
        }
  }
  // Frames run from 0 to 3, so frame 4 has no residual and gives an empty optional, not an array
  // of zeros.
  EXPECT_FALSE(o.shim->get_residual(4).has_value());
  Opened plain = open_shim({}, "no_residuals");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(plain.shim->get_residual(0).has_value());
  // A dataset without residuals must answer without opening a reader.
  EXPECT_EQ(plain.ds->chunk_reader_cache_info()["entries"], 0);
}

// Runs once without overlap and once with overlap in space and time, where neighbouring chunks
// both cover some pixels and their blending must match that of read().
TEST(ChunkMosaic, DecimatedRenderingAgreesWithStitchedFrames) {
  for (const GridSpec& spec : {GridSpec{.nt = 2, .masks = true, .residuals = true},
                               GridSpec{.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true, .residuals = true}}) {
    SCOPED_TRACE(spec.overlap);
    testing::internal::CaptureStdout();
    // The overlap becomes part of the directory name, giving render0 and render2, so the two
    // passes do not share a file.
    Opened o = open_shim(spec, "render" + std::to_string(spec.overlap));
    testing::internal::GetCapturedStdout();
    const auto rows = iota(12, 1), cols = iota(14, 1);
    for (std::int64_t t = 0; t < 4; ++t) {
      const NDArray<float> r = o.shim->render_decimated_window({.t_idx = t, .row_idx = rows, .col_idx = cols});
      const NDArray<float> f = o.ds->read(t);
      ASSERT_EQ(r.shape(), f.shape());
      for (std::size_t k = 0; k < r.size(); ++k) ASSERT_TRUE(close_to(r[k], f[k], 1e-4f)) << t << " at " << k;
    }
    // A decimated, shuffled grid with repeats and off-grid indices.
    const std::vector<std::int64_t> sr{11, 0, 5, 5, -3, 12}, sc{13, 2, 6, 7, 14};
    const NDArray<float> d = o.shim->render_decimated_window({.t_idx = 2, .row_idx = sr, .col_idx = sc});
    const NDArray<float> f = o.ds->read(2);
    for (std::size_t a = 0; a < sr.size(); ++a)
      for (std::size_t b = 0; b < sc.size(); ++b)
        for (std::size_t c = 0; c < 2; ++c) {
          const bool inside = sr[a] >= 0 && sr[a] < 12 && sc[b] >= 0 && sc[b] < 14;
          // Samples off the grid, here rows -3 and 12 and column 14, must be NaN in the rendering,
          // although the decimated mask gives false for such places.
          const float want = inside ? f(static_cast<std::size_t>(sr[a]), static_cast<std::size_t>(sc[b]), c)
                                    : std::numeric_limits<float>::quiet_NaN();
          EXPECT_TRUE(close_to(d(a, b, c), want, 1e-4f));
        }
    // An empty axis empties the other one too: no rows and five columns give {0, 0, 2}, not {0, 5,
    // 2}.
    EXPECT_EQ(o.shim->render_decimated_window({.t_idx = 2, .row_idx = {}, .col_idx = sc}).shape(), (Shape{0, 0, 2}));
    // Released readers leave the cache.
    o.shim->render_decimated_window({.t_idx = 1, .row_idx = sr, .col_idx = sc, .retain_readers = false});
    // The first part of a chunk id is its index along time. Frame 1 belongs to index 0, so no id
    // starting with 0 may remain, even though earlier calls in this pass used the same chunks.
    for (const auto& id : o.ds->cached_chunk_ids()) EXPECT_NE(id[0], 0) << "a frame-1 chunk stayed cached";
  }
}

// Checks how a dataset frame or normalised time becomes the time value a chunk was trained on:
// first from t_idx, then from t_norm with the chunk's dates, and 0 when neither is given.
TEST(ChunkMosaic, ChunkTimeLookup) {
  testing::internal::CaptureStdout();
  Opened o = open_shim({.nt = 2}, "times");
  auto reader = o.ds->chunk_reader(std::size_t{0});
  testing::internal::GetCapturedStdout();
  const MultiChunkReaderShim& s = *o.shim;
  // The reader exposes its metadata as const; the cast edits it in place so that chunk_t_val,
  // given the same reader, sees each change. The copy in saved is put back at the end.
  Json& dm = const_cast<Json&>(*reader->dataset_meta());
  const Json saved = dm;
  struct Case {
    std::optional<std::int64_t> t_idx;
    std::optional<double> t_norm;
    // The chunk's frames, start included and end excluded, so {10, 20} means frames 10 to 19.
    AxisBounds tb;
    bool with_t_norms;
    double want;
  };
  const Json ten = Json::array({0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9});
  // A frame is first made local: 12 in {10, 20} is entry 2 of the list, 0.2. Without a usable
  // entry the local index is divided by the frame count less one: 25 in {10, 30} gives 15 / 19,
  // and 12 in {10, 20} gives 2 / 9. The divisor is at least 1, which keeps a one-frame chunk from
  // dividing by zero.
  const std::vector<Case> cases{
      {12, std::nullopt, {10, 20}, true, 0.2},         // the chunk's own normalised time
      {12, 0.9, {10, 20}, true, 0.2},                  // t_idx decides
      {25, std::nullopt, {10, 30}, true, 15.0 / 19},   // beyond the list: even spacing
      {12, std::nullopt, {10, 20}, false, 2.0 / 9},    // no list: even spacing
      {19, std::nullopt, {10, 20}, false, 1.0},
      {8, std::nullopt, {10, 20}, false, -2.0 / 9},    // before the chunk: not clamped
      {6, std::nullopt, {5, 6}, false, 1.0},           // one frame: divisor 1
      {std::nullopt, std::nullopt, {0, 2}, true, 0.0}, // nothing given
  };
  for (const Case& c : cases) {
    if (c.with_t_norms) {
      dm["t_norms"] = ten;
    } else {
      dm.erase("t_norms");
    }
    EXPECT_NEAR(s.chunk_t_val(*reader, c.t_idx, c.t_norm, c.tb), c.want, 1e-12);
  }
  // Rule C: dataset range 2024-01-01 .. 2024-01-16, chunk range 2024-01-06 .. 2024-01-16
  // ("Z" and naive texts are the same instants).
  dm["global_start_date"] = "2024-01-06T00:00:00Z";
  dm["global_end_date"] = "2024-01-16 00:00:00";
  // Half of the dataset's 15 days is 7.5 days after its start; the chunk starts on day 5 and lasts
  // 10 days, so the result is 0.25. Time 0 would give -5 / 10, which is clamped to 0, unlike the
  // t_idx cases above.
  EXPECT_NEAR(s.chunk_t_val(*reader, std::nullopt, 0.5, {0, 2}), (7.5 - 5.0) / 10.0, 1e-12);
  // An instant before the chunk's range reads where its first frame trained.
  EXPECT_NEAR(s.chunk_t_val(*reader, std::nullopt, 0.0, {0, 2}), 0.0, 1e-12);
  dm = saved;
}

TEST(ChunkMosaic, NativeGridDecodingChecksTheNormMode) {
  testing::internal::CaptureStdout();
  Opened o = open_shim({}, "grid");
  auto reader = o.ds->chunk_reader(std::size_t{3});
  testing::internal::GetCapturedStdout();
  const std::vector<std::int64_t> lr{0, 5, 5}, lc{6, 1};
  // Rows and columns are local to the chunk and form a full grid, three rows by two columns. The
  // time 1/3 is that of frame 1 among four evenly spaced frames, which is why it can be compared
  // with t_idx = 1 below.
  const NDArray<float> g = MultiChunkReaderShim::decode_grid_native(*reader, lr, lc, 1.0 / 3.0, 1, 1);
  ASSERT_EQ(g.shape(), (Shape{3, 2, 2}));
  // The same pixels through the reader's own point query (no mask, no residuals here).
  const std::vector<std::int64_t> pr{0, 0, 5, 5}, pc{6, 1, 6, 1};
  // The point query takes pairs, not a grid: point 1 is row 0, column 1, and point 3 is row 5,
  // column 1, matching g(0, 0 or 1) and g(1, 1).
  const NDArray<float> p = reader->reconstruct_points(pr, pc, {.t_idx = 1});
  EXPECT_TRUE(close_to(g(0, 0, 1), p(0, 1), 1e-5f));
  EXPECT_TRUE(close_to(g(1, 1, 0), p(3, 0), 1e-5f));
  EXPECT_EQ(g(1, 0, 0), g(2, 0, 0));  // repeated rows
  EXPECT_EQ(MultiChunkReaderShim::decode_grid_native(*reader, {}, lc, 0.0, 1, 1).shape(), (Shape{0, 2, 2}));
  Json& dm = const_cast<Json&>(*reader->dataset_meta());
  // The mode is compared as a number, so 3.0 is accepted like 3. Mode 2 is refused, and so is a
  // missing key: there is no default.
  dm["norm_mode"] = 3.0;
  EXPECT_NO_THROW(MultiChunkReaderShim::decode_grid_native(*reader, lr, lc, 0.0, 1, 1));
  dm["norm_mode"] = 2;
  EXPECT_THROW(MultiChunkReaderShim::decode_grid_native(*reader, lr, lc, 0.0, 1, 1), NotImplementedError);
  dm.erase("norm_mode");
  EXPECT_THROW(MultiChunkReaderShim::decode_grid_native(*reader, lr, lc, 0.0, 1, 1), NotImplementedError);
}

// A stand-in network of the "tcnn_cuda" road that echoes its input columns as
// its outputs, so the coordinates the adapter builds can be read back.
class EchoNetwork : public ReaderNetwork {
 public:
  explicit EchoNetwork(std::size_t width) : width_(width) {}
  void load_weights_from_flat_buffer(std::span<const float>) override {}
  // Copies as many columns as input and output share; input columns beyond width_ are dropped.
  NDArray<float> forward(ArrayView<const float> x) override {
    NDArray<float> out(Shape{x.dim(0), width_});
    for (std::size_t n = 0; n < x.dim(0); ++n)
      for (std::size_t k = 0; k < width_ && k < x.dim(1); ++k) out(n, k) = x(n, k);
    return out;
  }

 private:
  std::size_t width_;
};

// Installs the echo backend for the lifetime of the object. set_cuda_network_backend returns the
// one it replaces, and the destructor puts that back, so later tests are unaffected even when this
// one fails or throws.
struct EchoBackend {
  std::shared_ptr<const CudaNetworkBackend> saved;
  EchoBackend() {
    auto b = std::make_shared<CudaNetworkBackend>();
    b->tensor_library = true;
    b->load_bindings = [] {};
    // Reporting CUDA as available lets the tcnn_cuda mode run on a machine without a GPU, as the
    // echo network needs none.
    b->cuda_available = [] { return true; };
    b->weight_count = [](const Json&) { return std::int64_t{-1}; };
    b->make_network = [](const Json& kwargs, const std::string&) -> std::unique_ptr<ReaderNetwork> {
      return std::make_unique<EchoNetwork>(kwargs.at("n_output_dims").get<std::size_t>());
    };
    saved = set_cuda_network_backend(b);
  }
  ~EchoBackend() { set_cuda_network_backend(saved); }
};

TEST(ChunkMosaic, NetworkGridCoordinatesInEveryNormMode) {
  // Must come before the dataset is opened, since the reader's network is made through it; being
  // declared first, it is also destroyed last.
  EchoBackend backend;
  testing::internal::CaptureStdout();
  // One chunk covers the whole 12 by 14 grid, so local and grid pixels are the same. With C = 3
  // the echo has three outputs: both coordinates and the time in the pixel and planar modes, but
  // only x, y and z in the sphere modes, whose fourth column is cut off.
  Opened o = open_shim({.C = 3, .ny = 1, .nx = 1, .steps = 1}, "echo", "tcnn_cuda");
  auto cr = o.ds->chunk_reader(std::size_t{0});
  testing::internal::GetCapturedStdout();
  Json& dm = const_cast<Json&>(*cr->dataset_meta());
  const std::vector<std::int64_t> lr{0, 11}, lc{0, 13};
  // Reads dm through the reader at every call, so an edit to dm takes effect at the next decode().
  auto decode = [&] { return MultiChunkReaderShim::decode_grid_tcnn(*cr, lr, lc, 0.25, 1, 1); };
  // Pixel coordinates and the time column.
  NDArray<float> g = decode();
  // Coordinates are taken at pixel centres and divided by the chunk's size: column 0 gives 0.5 /
  // 14 and row 11 gives 11.5 / 12. The horizontal one comes first.
  EXPECT_FLOAT_EQ(g(0, 0, 0), 0.5f / 14);
  EXPECT_FLOAT_EQ(g(1, 1, 1), 11.5f / 12);
  EXPECT_FLOAT_EQ(g(1, 0, 2), 0.25f);
  // Planar: degrees rescaled by the chunk's parameters, clamped; the rotation
  // term b moves the longitude with the row.
  dm["norm_mode"] = 2;
  dm["transform"] = Json::array({1.0, 0.0, 10.0, 0.0, -1.0, 50.0});
  dm["local_planar_params"] = Json{{"lon_min", 10.0}, {"lon_span", 14.0}, {"lat_min", 38.0}, {"lat_span", 12.0}};
  g = decode();
  // Column 13 has its centre at longitude 10 + 13.5 = 23.5, which is 13.5 of the 14 degrees of
  // span. Row 11 lies at latitude 50 - 11.5 = 38.5, half a degree above lat_min.
  EXPECT_FLOAT_EQ(g(0, 1, 0), 13.5f / 14);
  EXPECT_FLOAT_EQ(g(1, 0, 1), 0.5f / 12);
  dm["transform"] = Json::array({1.0, 0.5, 10.0, 0.0, -1.0, 50.0});
  g = decode();
  EXPECT_FLOAT_EQ(g(1, 0, 0), 6.25f / 14);  // 10 + 0.5 + 11.5 * 0.5
  // The longitude is 10 + 13.5 + 5.75 = 29.25, and 19.25 / 14 is above 1.
  EXPECT_FLOAT_EQ(g(1, 1, 0), 1.0f);        // past the span: clamped
  EXPECT_FLOAT_EQ(g(0, 0, 0), 0.75f / 14);
  // Unit sphere: (lon 0, lat 0) is (1, 0.5, 0.5); the time is the fourth column.
  dm["norm_mode"] = 0;
  // The origin is shifted by half a degree so that the centre of pixel (0, 0) falls on longitude
  // 0, latitude 0. That point is (1, 0, 0) on the sphere, and (v + 1) / 2 turns it into (1, 0.5,
  // 0.5).
  dm["transform"] = Json::array({1.0, 0.0, -0.5, 0.0, -1.0, 0.5});
  g = decode();
  EXPECT_NEAR(g(0, 0, 0), 1.0f, 1e-6);
  EXPECT_NEAR(g(0, 0, 1), 0.5f, 1e-6);
  EXPECT_NEAR(g(0, 0, 2), 0.5f, 1e-6);
  dm["norm_mode"] = 1;  // without local parameters: the global sphere
  EXPECT_NEAR(decode()(0, 0, 0), 1.0f, 1e-6);
  // Local parameters rescale the raw sphere point (1, 0, 0), not its 0 to 1 form: x gives (1 -
  // 0.5) / 1 = 0.5 and z gives (0 + 1) / 4 = 0.25.
  dm["local_xyz_params"] = Json{{"x_min", 0.5}, {"x_span", 1.0}, {"y_min", -1.0}, {"y_span", 2.0},
                                {"z_min", -1.0}, {"z_span", 4.0}};
  g = decode();
  EXPECT_NEAR(g(0, 0, 0), 0.5f, 1e-6);
  EXPECT_NEAR(g(0, 0, 2), 0.25f, 1e-6);
  // Errors.
  dm["norm_mode"] = 2;
  dm.erase("local_planar_params");
  EXPECT_THROW(decode(), RuntimeError);
  // The planar parameters are still missing at this point, so the message expected below also
  // shows that the transform is checked before them.
  dm["transform"] = nullptr;
  try {
    decode();
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "GeoTransform is required for tcnn norm_mode 0, 1, or 2");
  }
}

}  // namespace
}  // namespace vesk
