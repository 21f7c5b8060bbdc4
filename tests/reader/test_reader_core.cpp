// Reader construction and modes, reset, denormalisation, geographic lookup
// and the legacy dataset metadata dictionary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "test_reader_fixture.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/reader/cuda_network.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/reader/runtime_decoder.hpp"

using namespace vesk;
using namespace vesk::test;
using ::testing::HasSubstr;

namespace {

// Restores the process-wide CUDA network backend when a test ends.
struct BackendGuard {
  // Saved on construction, so the guard must be declared before the first set_cuda_network_backend
  // call. Its destructor also runs when a failed ASSERT leaves the test early.
  std::shared_ptr<const CudaNetworkBackend> saved = cuda_network_backend();
  ~BackendGuard() { set_cuda_network_backend(saved); }
};

// Runs f and returns the text of the E it throws, E being named by the caller and F deduced. An
// exception of another type passes through and fails the test; with no exception at all, a failure
// is recorded and the empty string returned.
template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an exception";
  return {};
}

}  // namespace

// Pins what a reader reports before any chunk is loaded, then how each native mode maps to a
// backend, a device and the quantised upload setting.
TEST(ReaderConstruction, DefaultsAndModeTable) {
  VESKReader r;
  EXPECT_EQ(r.mode(), "native_wgpu");
  EXPECT_EQ(r.backend(), "native");
  EXPECT_EQ(r.device(), "wgpu");
  EXPECT_TRUE(r.gpu_quantized_upload());
  EXPECT_EQ(r.decoder_pool(), nullptr);
  // The mask state of an empty reader; loading a chunk replaces the version, and reset brings this
  // one back.
  EXPECT_EQ(r.mask_version(), "0.4");
  EXPECT_TRUE(r.mask_is_static());
  EXPECT_FALSE(r.has_residuals());
  EXPECT_FALSE(r.has_model());
  EXPECT_EQ(r.estimated_resident_bytes(), 0);

  struct Case {
    const char* mode;
    bool ask_upload;
    const char* backend;
    const char* device;
    bool upload;
  };
  // The upload request only takes effect in native_wgpu: native_cpu and native_cuda are asked for
  // it as well and still report false.
  for (const Case& c :
       {Case{"native_cpu", true, "native", "cpu", false}, Case{"native_wgpu", false, "native", "wgpu", false},
        Case{"native_wgpu", true, "native", "wgpu", true}, Case{"native_cuda", true, "native", "cuda", false}}) {
    VESKReader reader(c.mode, {.gpu_quantized_upload = c.ask_upload});
    EXPECT_EQ(reader.backend(), c.backend) << c.mode;
    EXPECT_EQ(reader.device(), c.device) << c.mode;
    EXPECT_EQ(reader.gpu_quantized_upload(), c.upload) << c.mode;
  }
  // tcnn_cuda is checked through the table because constructing such a reader needs a registered
  // backend. The index matters: the invalid mode message names the modes in this same order.
  EXPECT_EQ(VESKReader::mode_map()[3].mode, "tcnn_cuda");
  EXPECT_EQ(VESKReader::mode_map()[3].backend, "tcnn");
}

TEST(ReaderConstruction, RefusesBadModesAndMisplacedPools) {
  // Mode names are matched with their case, so a differently capitalised valid name is refused
  // like an unknown one.
  EXPECT_EQ(message_of<ValueError>([] { VESKReader r("Native_CPU"); }),
            "Invalid mode 'Native_CPU'. Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda");
  auto pool = std::make_shared<NativeWgpuDecoderPool>(2);
  EXPECT_EQ(message_of<ValueError>([&] { VESKReader r("native_cpu", {.decoder_pool = pool}); }),
            "decoder_pool is only supported by mode='native_wgpu'");
  // The mode is checked first.
  EXPECT_THAT(message_of<ValueError>([&] { VESKReader r("bogus", {.decoder_pool = pool}); }),
              HasSubstr("Invalid mode 'bogus'"));
  VESKReader pooled("native_wgpu", {.decoder_pool = pool});
  EXPECT_EQ(pooled.decoder_pool(), pool);
}

// Removes one obstacle at a time, so each construction gets one check further: registered backend,
// then bindings, then CUDA availability, then the decoder pool rule.
TEST(ReaderConstruction, TcnnPrerequisitesInOrder) {
  BackendGuard guard;
  set_cuda_network_backend(nullptr);
  EXPECT_EQ(message_of<ImportError>([] { VESKReader r("tcnn_cuda"); }),
            "mode='tcnn_cuda' requires PyTorch CUDA and tiny-cuda-nn's torch bindings. The default native modes do "
            "not require them.");

  // The test keeps a mutable handle to the backend it registers, so replacing a callback below
  // changes what the next reader sees without registering again.
  auto backend = std::make_shared<CudaNetworkBackend>();
  backend->tensor_library = true;
  backend->load_bindings = [] { throw RuntimeError("libtinycudann.so: cannot open shared object file"); };
  // Already false while the bindings fail to load, so the ImportError below also shows that the
  // bindings are tried before CUDA is asked for.
  backend->cuda_available = [] { return false; };
  // No chunk is loaded in this test, so a null network is enough.
  backend->make_network = [](const Json&, const std::string&) { return std::unique_ptr<ReaderNetwork>(); };
  set_cuda_network_backend(backend);
  // Written out instead of using message_of, since the exception object itself is needed to reach
  // its nested cause.
  try {
    VESKReader r("tcnn_cuda");
    ADD_FAILURE() << "expected an ImportError";
  } catch (const ImportError& e) {
    EXPECT_EQ(std::string(e.what()),
              "mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as 'tinycudann'. Build/install "
              "tiny-cuda-nn for your CUDA/PyTorch environment first.");
    // The loading failure travels with it.
    try {
      // Does nothing when no exception is nested, in which case the next line reports the missing
      // cause.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause attached";
    } catch (const RuntimeError& cause) {
      EXPECT_THAT(cause.what(), HasSubstr("cannot open shared object"));
    }
  }

  backend->load_bindings = [] {};
  EXPECT_EQ(message_of<RuntimeError>([] { VESKReader r("tcnn_cuda"); }),
            "mode='tcnn_cuda' requires torch.cuda.is_available(). Use mode='native_wgpu' or mode='native_cpu' on "
            "non-CUDA systems.");
  backend->cuda_available = [] { return true; };
  VESKReader ok("tcnn_cuda");
  EXPECT_EQ(ok.backend(), "tcnn");
  EXPECT_EQ(ok.device(), "cuda");
  EXPECT_FALSE(ok.gpu_quantized_upload());
  auto pool = std::make_shared<NativeWgpuDecoderPool>(1);
  // Everything else is satisfied by now, so the pool alone causes the refusal.
  EXPECT_THROW(VESKReader("tcnn_cuda", {.decoder_pool = pool}), ValueError);
}

// Takes one reader from empty to loaded and back. Queries must fail with the same message in both
// empty states, and reset must drop what came from the chunk while keeping how the reader was set
// up.
TEST(ReaderState, QueriesNeedAModelAndResetReturnsToEmpty) {
  VESKReader r("native_cpu");
  r.reset();  // never loaded: fine
  // One valid coordinate, used for rows and columns alike; the calls below pair it with an empty
  // list or a zero chunk_size to make bad arguments.
  const std::int64_t rc[1] = {0};
  EXPECT_EQ(message_of<RuntimeError>([&] { r.reconstruct_window({.t_idx = 0, .height = 1, .width = 1}); }),
            "Model not loaded.");
  EXPECT_EQ(message_of<RuntimeError>([&] { r.reconstruct_single_frame(0); }), "Model not loaded.");
  EXPECT_EQ(message_of<RuntimeError>([&] { r.reconstruct_pixel_series(0, 0); }), "Model not loaded.");
  // Before any argument is looked at, even bad ones.
  EXPECT_EQ(message_of<RuntimeError>([&] { r.reconstruct_points(rc, {}, {.t_idx = 0}); }), "Model not loaded.");
  EXPECT_EQ(message_of<RuntimeError>([&] { r.reconstruct_points_times(rc, rc, {}); }), "Model not loaded.");
  EXPECT_EQ(message_of<RuntimeError>([&] { r.reconstruct_point_series(rc, rc, {.chunk_size = 0}); }),
            "Model not loaded.");

  const TrainedChunk& chunk = pixel_chunk();
  r.load_chunk_bytes(chunk_blob(chunk, 16), legacy_meta(chunk));
  ASSERT_TRUE(r.has_model());
  // Now the version that came with the chunk, in place of the initial 0.4.
  EXPECT_EQ(r.mask_version(), "0.9");
  EXPECT_GT(r.estimated_resident_bytes(), 0);
  r.reset();
  EXPECT_FALSE(r.has_model());
  EXPECT_EQ(r.dataset_meta(), nullptr);
  EXPECT_EQ(r.model_config(), nullptr);
  EXPECT_FALSE(r.w_f32().has_value());
  EXPECT_EQ(r.estimated_resident_bytes(), 0);
  EXPECT_EQ(r.mask_version(), "0.4");
  // Kept by reset.
  EXPECT_EQ(r.quant_mode(), "int16_per_tensor_f16dec");
  EXPECT_EQ(r.device(), "cpu");
  EXPECT_EQ(r.mode(), "native_cpu");
  // A reset reader refuses queries again instead of answering from the chunk it held.
  EXPECT_EQ(message_of<RuntimeError>([&] { r.reconstruct_single_frame(0); }), "Model not loaded.");
}

// Denormalisation maps 0..1 onto the data range in place, with one range for all bands or one per
// entry of the last axis, and undoes the log transform on request.
TEST(ReaderDenorm, RangesBandsLogAndErrors) {
  auto arr = [](std::vector<float> v, Shape s) { return NDArray<float>(std::move(s), v); };
  {
    NDArray<float> a = arr({0.5f, 0.5f, 0.0f, 1.0f}, {2, 2});
    // The returned reference is the argument itself, so the caller's array is already changed. The
    // single pair serves both bands: 0.5 becomes 0 + 0.5 * 10 = 5.
    NDArray<float>& same = VESKReader::denorm(a, Json{{"data_range", {0.0, 10.0}}});
    EXPECT_EQ(&same, &a);
    EXPECT_EQ(a.to_vector(), (std::vector<float>{5.0f, 5.0f, 0.0f, 10.0f}));
  }
  {
    NDArray<float> a = arr({0.0f, 0.0f, 1.0f, 1.0f, 0.5f, 0.5f}, {3, 2});
    // Each column has its own range: in the last row 0.5 stays 0.5 in band 0 and becomes 10 + 0.5
    // * 10 = 15 in band 1.
    VESKReader::denorm(a, Json{{"data_range", {{0, 1}, {10, 20}}}});
    EXPECT_EQ(a.to_vector(), (std::vector<float>{0.0f, 10.0f, 1.0f, 20.0f, 0.5f, 15.0f}));
  }
  {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    NDArray<float> a = arr({0.0f, 1.0f, nan, 2.0f}, {4, 1});
    // The range 0..1 changes nothing, so the results show expm1 alone; NaN has to come through as
    // NaN.
    VESKReader::denorm(a, Json{{"data_range", {0, 1}}, {"use_log", true}});
    EXPECT_FLOAT_EQ(a[0], 0.0f);
    EXPECT_FLOAT_EQ(a[1], std::expm1(1.0f));
    EXPECT_TRUE(std::isnan(a[2]));
    EXPECT_FLOAT_EQ(a[3], std::expm1(2.0f));  // outside [0, 1]: not clamped
  }
  NDArray<float> a = arr({0.5f, 0.5f}, {1, 2});
  // Three kinds of bad metadata raise three error types: no range at all, an empty list, and three
  // ranges for two bands. They must be detected before the first write, as the check on the array
  // afterwards requires.
  EXPECT_THROW(VESKReader::denorm(a, Json::object()), KeyError);
  EXPECT_THROW(VESKReader::denorm(a, Json{{"data_range", Json::array()}}), IndexError);
  EXPECT_THROW(VESKReader::denorm(a, Json{{"data_range", {{0, 1}, {0, 1}, {0, 1}}}}), ValueError);
  EXPECT_EQ(a.to_vector(), (std::vector<float>{0.5f, 0.5f}));  // untouched by the failures
}

// Results are (row, column) counted from pixel centres, so a whole number means the middle of a
// pixel and the outer corner of the first pixel is (-0.5, -0.5).
TEST(ReaderGeo, LonLatToRowColBothWays) {
  VESKReader r("native_cpu");
  EXPECT_EQ(message_of<RuntimeError>([&] { (void)r.lonlat_to_rowcol(0, 0); }),
            "dataset_meta missing. Call load() first.");
  const TrainedChunk& chunk = pixel_chunk();
  Json meta = legacy_meta(chunk);
  // Pixels of 2 by 2 units with the corner at (100, 50) and y falling as rows grow. For (104, 44)
  // the column is 4 / 2 - 0.5 = 1.5 and the row is -6 / -2 - 0.5 = 2.5.
  meta["transform"] = Json::array({2, 0, 100, 0, -2, 50});
  r.load_chunk_bytes(chunk_blob(chunk), meta);
  EXPECT_EQ(r.lonlat_to_rowcol(101, 49), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_EQ(r.lonlat_to_rowcol(100, 50), (std::pair<double, double>{-0.5, -0.5}));
  EXPECT_EQ(r.lonlat_to_rowcol(104, 44), (std::pair<double, double>{2.5, 1.5}));
  // Positions outside the grid are extrapolated, neither clamped nor refused.
  EXPECT_EQ(r.lonlat_to_rowcol(98, 52), (std::pair<double, double>{-1.5, -1.5}));

  // Without a geotransform there is nothing to look up.
  VESKReader c("native_cpu");
  Json bare = legacy_meta(chunk);
  bare.erase("transform");
  c.load_chunk_bytes(chunk_blob(chunk), bare);
  EXPECT_EQ(message_of<RuntimeError>([&] { (void)c.lonlat_to_rowcol(0, 0); }), "GeoTransform missing in metadata.");

  // World positions of pixel centres map back to their pixels.
  VESKReader g("native_cpu");
  g.load_chunk_bytes(chunk_blob(chunk), legacy_meta(chunk));
  // Has to match the transform that legacy_meta supplies, or the round trip below fails.
  const Affine t(10, 0, 500000, 0, -10, 4200000);
  for (auto [row, col] : {std::pair{0, 0}, std::pair{3, 7}, std::pair{11, 15}}) {
    // Adding 0.5 moves from the pixel's corner to its centre: row 3, column 7 lies at (500075,
    // 4199965).
    const auto [x, y] = t.map_pixel_to_world(col + 0.5, row + 0.5);
    const auto [grow, gcol] = g.lonlat_to_rowcol(x, y);
    EXPECT_DOUBLE_EQ(grow, row);
    EXPECT_DOUBLE_EQ(gcol, col);
  }
}

// Builds the dictionary for one chunk of a larger dataset: first with overlap and full metadata,
// then without overlap, then with the optional records removed one after another to show the
// fallbacks.
TEST(LegacyDatasetMeta, WindowsTimesAndDefaults) {
  Meta outer;
  outer.shape = {100, 1000, 2000, 3};
  outer.axes = {"time", "y", "x", "band"};
  outer.dtype = "float32";
  // The bands differ in scale factor so that the single value expected below can only be that of
  // the first band.
  outer.bands = {BandInfo{.name = "a", .scale_factor = 0.5}, BandInfo{.name = "b", .scale_factor = 9.0},
                 BandInfo{.name = "c"}};
  outer.transform = Affine(10, 0, 1000, 0, -10, 5000);
  outer.crs = "EPSG:4326";
  std::vector<std::string> values;
  for (int i = 0; i < 100; ++i) values.push_back("2020-01-01T00:00:00+day" + std::to_string(i));
  outer.time = TimeInfo{.values = values, .global_start = "2020-01-01", .global_end = "2021-01-01"};
  ChunkMeta cm;
  cm.model_config = Json{{"n_bands", 3}, {"block_size", {2, 2}}};
  cm.extras = Json{{"norm_mode", 3}, {"local_xyz_params", {1, 2}}};
  // The chunk touches the dataset's start in time and y but lies inside it in x, so overlap can
  // grow it on one side or on both.
  ChunkEntry entry{.id = {0, 0, 1}, .bounds = {{"time", {0, 50}}, {"y", {0, 500}}, {"x", {500, 1000}}}, .file = "c"};

  Json d = build_legacy_dataset_meta(
      {.outer_meta = outer, .chunk_meta = cm, .chunk_entry = entry, .overlap = 8, .t_overlap = 2});
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Compared as a sequence, so the order of the keys is part of the contract and not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"shape", "height", "width", "n_bands", "timestamps", "global_start_date",
                                            "global_end_date", "crs", "transform", "trans_matrix", "scale_factor",
                                            "data_range", "use_log", "block_size", "norm_mode", "local_xyz_params",
                                            "local_planar_params", "bounds"}));
  // Overlap is cut at the dataset's edges: time 0..52, y 0..508, but x 492..1008, which gains 8
  // columns on each side and is 516 wide.
  EXPECT_EQ(d["shape"], Json::array({52, 508, 516, 3}));
  EXPECT_EQ(d["timestamps"].size(), 52u);
  EXPECT_EQ(d["timestamps"][51], values[51]);
  // The origin moves to the first column including overlap, 492 rather than 500; y stays at 5000
  // because the window starts at row 0.
  EXPECT_EQ(d["transform"], Json::array({10.0, 0.0, 1000.0 + 10 * 492, 0.0, -10.0, 5000.0}));
  EXPECT_EQ(d["trans_matrix"], d["transform"]);
  EXPECT_EQ(d["global_start_date"], "2020-01-01");
  EXPECT_EQ(d["scale_factor"], 0.5);
  // The default range, as this chunk metadata records no training range yet.
  EXPECT_EQ(d["data_range"], Json::array({0.0, 1.0}));
  EXPECT_EQ(d["block_size"], Json::array({2, 2}));
  EXPECT_EQ(d["norm_mode"], 3);
  EXPECT_EQ(d["local_xyz_params"], Json::array({1, 2}));
  EXPECT_TRUE(d["local_planar_params"].is_null());
  EXPECT_TRUE(d["bounds"].is_null());

  d = build_legacy_dataset_meta({.outer_meta = outer, .chunk_meta = cm, .chunk_entry = entry});
  EXPECT_EQ(d["shape"], Json::array({50, 500, 500, 3}));
  // Without overlap the origin is at the chunk's own first column, 500.
  EXPECT_EQ(d["transform"][2], 1000.0 + 10 * 500);

  // No time record: no timestamps, dates from the training range; no bounds
  // on time: every frame; no norm_mode: the writer's 3, said aloud.
  outer.time.reset();
  outer.transform.reset();
  cm.train_time_range = TrainTimeRange{.start = "2020-02-01", .end = "2020-03-01"};
  cm.train_data_range = {{0, 5}, {1, 2}, {3, 4}};
  cm.extras = Json::object();
  cm.model_config = Json::object();
  entry.bounds = {{"y", {0, 500}}, {"x", {500, 1000}}};
  // The fallback for norm_mode is announced on stdout, so the capture has to begin before the
  // call.
  testing::internal::CaptureStdout();
  d = build_legacy_dataset_meta({.outer_meta = outer, .chunk_meta = cm, .chunk_entry = entry});
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("norm_mode"));
  EXPECT_EQ(d["shape"], Json::array({100, 500, 500, 3}));
  EXPECT_EQ(d["timestamps"], Json::array());
  EXPECT_EQ(d["global_end_date"], "2020-03-01");
  EXPECT_TRUE(d["transform"].is_null());
  // Once the chunk has training ranges, they replace the default, one pair per band.
  EXPECT_EQ(d["data_range"], Json::array({{0.0, 5.0}, {1.0, 2.0}, {3.0, 4.0}}));
  EXPECT_EQ(d["block_size"], Json::array({1, 1}));
  EXPECT_EQ(d["norm_mode"], 3);

  // A window that starts at 600 and ends at 500 would have a negative height, and is refused.
  entry.bounds = {{"y", {600, 500}}};
  EXPECT_THROW(build_legacy_dataset_meta({.outer_meta = outer, .chunk_meta = cm, .chunk_entry = entry}), ValueError);
}
