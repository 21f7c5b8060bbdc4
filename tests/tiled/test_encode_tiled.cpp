// encode_tiled end to end on the CPU runtime with tiny chunks: a folder of
// dated GeoTIFFs into a multi-chunk container read back chunk by chunk, and
// resuming from the working folder after a failure.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/killed_child.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"
#include "support/tiny_network.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/overview.hpp"
#include "vesk/native/work_pool.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/tiled/run_guard.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;

Json small_override(int epochs = 12) { return test::tiny_network_override({.epochs = epochs}); }

struct Fixture {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  test::TempDir dir;
};

// The thread count of the process once it is back at `count`, or after a few
// seconds: the kernel may list a joined thread for a moment after its join.
int threads_down_to(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = test::threads_named("");
  while (n > count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = test::threads_named("");
  }
  return n;
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

constexpr int kT = 4, kH = 48, kW = 64, kC = 2;
constexpr double kNodata = -9999;

double field(int t, int b, int r, int c) {
  return 0.2 + 0.1 * b + 0.05 * std::sin(0.15 * r + 0.1 * c) + 0.02 * std::cos(1.3 * t);
}
// The lower right tile holds no data at all.
bool empty_tile(int r, int c) { return r >= 32 && c >= 32; }

TEST(EncodeTiled, FolderIntoMultiChunkContainerReadBackChunkByChunk) {
  Fixture fx;
  const test::GeoTiffSpec spec{
      .width = kW, .height = kH, .bands = kC, .type = test::PixelType::Int16, .nodata = kNodata};
  for (int t = 0; t < kT; ++t) {
    test::write_geotiff(fx.dir / "in" / fmt::format("scene_D2024{:02d}15.tif", t + 3), spec, [&](int b, int r, int c) {
      return empty_tile(r, c) ? kNodata : std::round(field(t, b, r, c) / 1e-4);
    });
  }
  const fs::path out = fx.dir / "out" / "scene.vesk";
  std::string text;
  fs::path written;
  // The engine's helper threads live as long as the process: started first,
  // they are not counted as the run's.
  native::detail::parallel_for(1, 1, [](int, std::size_t) {});
  const int threads_before = test::threads_named("");
  text = printed(
      [&] { written = encode_tiled(fx.dir / "in", out, {.xy_tile_size = 32, .params_override = small_override()}); });
  EXPECT_EQ(written, fs::weakly_canonical(out));
  EXPECT_NE(text.find("[encode_tiled] folder input 4x48x64x2 (int16) -> 1 t-seg x 2 row x 2 col = 4 chunks"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[encode_tiled] chunk [0, 1, 1] 4x16x32 -> all nodata, skipped"), std::string::npos) << text;
  EXPECT_NE(text.find("[encode_tiled] 3 chunks trained"), std::string::npos) << text;
  EXPECT_NE(text.find("[encode_tiled]   quality B1: RMSE="), std::string::npos) << text;
  EXPECT_NE(text.find("[overview] baked 48x64x2 -> overview.tif ("), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(fx.dir / "out" / "scene.vesk.parts"));
  // Every thread of the run (read-ahead, training, baking) has ended when it
  // returns: nothing of it prints or writes after the call.
  EXPECT_EQ(threads_down_to(threads_before), threads_before);

  Container box(out);
  EXPECT_EQ(box.meta.shape, (std::vector<std::int64_t>{kT, kH, kW, kC}));
  EXPECT_EQ(box.meta.dtype, "int16");
  ASSERT_TRUE(box.meta.time && box.meta.time->values);
  EXPECT_EQ(box.meta.time->values->front(), "2024-03-15T10:30:00Z");
  EXPECT_EQ(box.meta.time->global_end, std::optional<std::string>("2024-06-15T10:30:00Z"));
  ASSERT_EQ(box.meta.bands.size(), 2u);
  ASSERT_EQ(box.manifest.chunks.size(), 3u);
  EXPECT_EQ(box.manifest.chunks[2].id, (std::vector<std::int64_t>{0, 1, 0}));
  EXPECT_EQ(box.manifest.chunks[2].file, "chunks/t0000_y0001_x0000.veskc");
  EXPECT_EQ(box.manifest.chunks[2].bound("y"), (AxisBounds{32, 48}));
  EXPECT_EQ(box.manifest.axis("y")->n, 2);
  EXPECT_EQ(box.manifest.axis("y")->size, 32);
  EXPECT_EQ(box.manifest.axis("time")->size, kT);
  ASSERT_TRUE(box.has_sidecar("metrics.json"));
  // The preview covers the whole extent; the tile no chunk holds is no data.
  const auto ov = read_overview(box);
  ASSERT_TRUE(ov.has_value());
  ASSERT_EQ(ov->array.shape(), (Shape{kH, kW, kC}));
  EXPECT_TRUE(std::isnan(ov->array(40, 40, 0)));
  EXPECT_TRUE(std::isfinite(ov->array(10, 40, 1)));
  const auto metrics_bytes = box.read_sidecar("metrics.json");
  const Json metrics =
      json_loads(std::string_view(reinterpret_cast<const char*>(metrics_bytes.data()), metrics_bytes.size()));
  ASSERT_EQ(metrics["bands"].size(), 2u);
  EXPECT_EQ(metrics["unit"], Json("physical"));
  EXPECT_GT(metrics["bands"][0]["n_valid"].get<std::int64_t>(), 0);

  // Every chunk reads back through a plain reader, placed by its manifest entry.
  double sse = 0, worst = 0;
  std::size_t n = 0;
  for (const ChunkEntry& e : box.manifest.chunks) {
    const auto blob = box.read_chunk(e.file);
    EXPECT_EQ(static_cast<std::int64_t>(blob.size()), e.size_bytes);
    const ChunkSections sec = read_chunk_bytes(blob);
    VESKReader reader("native_cpu");
    printed([&] { reader.load_chunk_bytes(blob, build_legacy_dataset_meta({box.meta, sec.chunk_meta, e, 0, 0})); });
    const AxisBounds ys = *e.bound("y"), xs = *e.bound("x");
    for (int t = 0; t < kT; ++t) {
      NDArray<float> frame;
      printed([&] { frame = reader.reconstruct_single_frame(t); });
      ASSERT_EQ(frame.shape(), (Shape{std::size_t(ys[1] - ys[0]), std::size_t(xs[1] - xs[0]), kC}));
      for (std::int64_t r = ys[0]; r < ys[1]; ++r) {
        for (std::int64_t c = xs[0]; c < xs[1]; ++c) {
          for (int b = 0; b < kC; ++b) {
            const float v = frame(std::size_t(r - ys[0]), std::size_t(c - xs[0]), std::size_t(b));
            const double err = std::fabs(v - field(t, b, int(r), int(c)));
            worst = std::max(worst, err);
            sse += err * err;
            ++n;
          }
        }
      }
    }
  }
  EXPECT_LT(std::sqrt(sse / double(n)), 0.03);
  EXPECT_LT(worst, 0.15);

  // The dataset layer stitches the chunks into whole frames; the tile that
  // had no chunk reads as no data.
  VESKDataset ds(out, {.mode = "native_cpu", .threads = 1});
  NDArray<float> frame;
  printed([&] { frame = ds.read(2); });
  ASSERT_EQ(frame.shape(), (Shape{kH, kW, kC}));
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      for (int b = 0; b < kC; ++b) {
        const float v = frame(std::size_t(r), std::size_t(c), std::size_t(b));
        if (empty_tile(r, c)) {
          EXPECT_TRUE(std::isnan(v)) << r << "," << c;
        } else {
          EXPECT_NEAR(v, field(2, b, r, c), 0.15) << r << "," << c;
        }
      }
    }
  }
}

// ---- resuming -----------------------------------------------------------------

constexpr int kRT = 2, kRH = 32, kRW = 32;

std::unique_ptr<test::FakeCube> cube(bool fail_third) {
  auto c = std::make_unique<test::FakeCube>(kRT, kRH, kRW, 2);
  c->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
  if (fail_third) {
    c->fail_window_at = std::make_pair(std::int64_t{16}, std::int64_t{0});
    c->fail_after_reads = kRT;  // while chunks train, after the values were read
  }
  return c;
}

EncodeTiledOptions resume_options(int quantization_bit = 8) {
  return {.xy_tile_size = 16, .params_override = small_override(4), .quantization_bit = quantization_bit};
}

fs::path run(const fs::path& out, bool fail_third, const EncodeTiledOptions& o, std::string* text = nullptr) {
  fs::path result;
  const std::string t = printed([&] { result = tiled::encode_tiled_source(cube(fail_third), "/data/cube", out, o); });
  if (text) *text = t;
  return result;
}

void expect_same_container(const fs::path& a, const fs::path& b) {
  Container x(a), y(b);
  EXPECT_EQ(x.meta, y.meta);
  ASSERT_EQ(x.manifest.chunks.size(), y.manifest.chunks.size());
  for (std::size_t i = 0; i < x.manifest.chunks.size(); ++i) {
    EXPECT_EQ(x.manifest.chunks[i].file, y.manifest.chunks[i].file);
    EXPECT_EQ(x.read_chunk(x.manifest.chunks[i].file), y.read_chunk(y.manifest.chunks[i].file))
        << x.manifest.chunks[i].file;
  }
  EXPECT_EQ(x.manifest, y.manifest);
  EXPECT_EQ(x.read_sidecar("metrics.json"), y.read_sidecar("metrics.json"));
}

TEST(EncodeTiled, FailedRunResumesIntoTheSameContainer) {
  Fixture fx;
  const fs::path clean = run(fx.dir / "clean.vesk", false, resume_options());

  const fs::path out = fx.dir / "resumed.vesk";
  const fs::path parts = fx.dir / "resumed.vesk.parts";
  EXPECT_THROW(run(out, true, resume_options()), std::runtime_error);
  EXPECT_FALSE(fs::exists(out));
  const auto blob1 = file_bytes(parts / "t0000_y0000_x0000.veskc");
  const auto blob2 = file_bytes(parts / "t0000_y0000_x0001.veskc");
  ASSERT_FALSE(blob1.empty());
  ASSERT_FALSE(blob2.empty());
  EXPECT_FALSE(fs::exists(parts / "t0000_y0001_x0000.veskc"));

  std::string text;
  run(out, false, resume_options(), &text);
  EXPECT_NE(text.find("[encode_tiled] chunk [0, 0, 0] skip existing"), std::string::npos) << text;
  EXPECT_NE(text.find("[encode_tiled] chunk [0, 0, 1] skip existing"), std::string::npos) << text;
  EXPECT_NE(text.find("[encode_tiled] 4 chunks: 2 trained, 2 taken over from the working folder"), std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(parts));
  Container box(out);
  EXPECT_EQ(box.read_chunk("chunks/t0000_y0000_x0000.veskc"), blob1);
  EXPECT_EQ(box.read_chunk("chunks/t0000_y0000_x0001.veskc"), blob2);
  expect_same_container(out, clean);
}

TEST(EncodeTiled, DamagedOrForeignBlobsAndOtherSettingsAreTrainedAgain) {
  Fixture fx;
  const fs::path clean = run(fx.dir / "clean.vesk", false, resume_options());

  // Blobs of a run with 16-bit weights, to smuggle into the 8-bit run's folder.
  EXPECT_THROW(run(fx.dir / "other.vesk", true, resume_options(16)), std::runtime_error);
  const fs::path other = fx.dir / "other.vesk.parts";

  const fs::path out = fx.dir / "out.vesk";
  const fs::path parts = fx.dir / "out.vesk.parts";
  EXPECT_THROW(run(out, true, resume_options()), std::runtime_error);
  fs::resize_file(parts / "t0000_y0000_x0000.veskc", 100);
  fs::copy_file(other / "t0000_y0000_x0001.veskc", parts / "t0000_y0000_x0001.veskc",
                fs::copy_options::overwrite_existing);
  fs::copy_file(other / "t0000_y0000_x0001.veskc.stamp", parts / "t0000_y0000_x0001.veskc.stamp",
                fs::copy_options::overwrite_existing);
  std::string text;
  run(out, false, resume_options(), &text);
  EXPECT_NE(text.find("chunk [0, 0, 0] is trained again: the blob is 100 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("chunk [0, 0, 1] is trained again: the blob was made by a run with other settings"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("skip existing"), std::string::npos) << text;
  expect_same_container(out, clean);

  // The whole folder of a run with other settings is trained again.
  run(other.parent_path() / "other.vesk", false, resume_options(), &text);
  EXPECT_NE(text.find("holds chunks of other settings (quantization_bit differs); they are trained again"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("skip existing"), std::string::npos) << text;
  expect_same_container(other.parent_path() / "other.vesk", clean);
}

// Runs the encoding of `out` in a child process and kills it as soon as
// `moment` holds; returns true when the kill landed while the child still ran.
bool run_killed(const fs::path& out, const std::function<bool()>& moment) {
  const test::ChildRun run = test::run_killed_when(
      [&] { tiled::encode_tiled_source(cube(false), "/data/cube", out, resume_options()); }, moment);
  if (!run.killed) {
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  }
  return run.killed;
}

// Killing the process at any moment and running again gives the container of
// an uninterrupted run. The kills land at moments the child's files show:
// while the working folder is made, between a blob and its stamp, while a
// chunk trains, while the container is written, while the preview is baked
// and while the working folder goes.
TEST(EncodeTiled, KilledRunsResumeIntoTheSameContainer) {
  Fixture fx;
  const fs::path clean = run(fx.dir / "clean.vesk", false, resume_options());
  const auto same_members = [&](const fs::path& out) {
    expect_same_container(out, clean);
    Container x(out), y(clean);
    EXPECT_EQ(x.list_chunk_files(), y.list_chunk_files());
    EXPECT_EQ(x.unrecognized_entries(), y.unrecognized_entries());
    ASSERT_EQ(x.has_sidecar("overview.tif"), y.has_sidecar("overview.tif"));
    if (y.has_sidecar("overview.tif")) {
      EXPECT_EQ(x.read_sidecar("overview.tif"), y.read_sidecar("overview.tif"));
    }
  };
  const auto there = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  // "<target>.<12 hex digits>.part", the temporary of an atomic write.
  const auto temporary_of = [](const fs::path& target) {
    const std::string prefix = target.filename().string() + ".";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(target.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.size() == prefix.size() + 17 && name.ends_with(".part")) return true;
    }
    return false;
  };
  struct Moment {
    std::string name;
    std::function<bool(const fs::path& out, const fs::path& parts)> holds;
  };
  const std::vector<Moment> moments = {
      {"working folder creation", [&](const fs::path&, const fs::path& parts) { return temporary_of(parts); }},
      {"between blob and stamp",
       [&](const fs::path&, const fs::path& parts) {
         return there(parts / "t0000_y0000_x0001.veskc") && !there(parts / "t0000_y0000_x0001.veskc.stamp");
       }},
      {"third chunk",
       [&](const fs::path&, const fs::path& parts) { return there(parts / "t0000_y0000_x0001.veskc.stamp"); }},
      // The container is finished inside the working folder, then moved into place.
      {"container write",
       [&](const fs::path& out, const fs::path& parts) { return temporary_of(parts / "container" / out.filename()); }},
      {"preview bake",
       [&](const fs::path& out, const fs::path& parts) { return there(parts / "container" / out.filename()); }},
      {"working folder removal", [&](const fs::path& out, const fs::path&) { return there(out); }},
  };
  int landed = 0;
  for (std::size_t k = 0; k < moments.size(); ++k) {
    SCOPED_TRACE(moments[k].name);
    const fs::path out = fx.dir / fmt::format("killed{}.vesk", k);
    const fs::path parts = fx.dir / fmt::format("killed{}.vesk.parts", k);
    if (k == 0) {
      // What a run killed while creating its working folder leaves.
      fs::create_directories(fx.dir / "killed0.vesk.parts.0123456789ab.part");
      std::ofstream(fx.dir / "killed0.vesk.parts.0123456789ab.part" / "run.json") << "{}";
    }
    if (run_killed(out, [&] { return moments[k].holds(out, parts); })) ++landed;
    bool unstamped = false;
    if (moments[k].name == "third chunk" && there(parts / "t0000_y0000_x0000.veskc")) {
      // As if killed between that blob and its stamp.
      unstamped = fs::remove(parts / "t0000_y0000_x0000.veskc.stamp");
    }
    // The rerun is an ordinary one: it takes over or sweeps what the kill left.
    std::string text;
    run(out, false, resume_options(), &text);
    if (unstamped) {
      EXPECT_NE(text.find("chunk [0, 0, 0] is trained again: no stamp of this run beside the blob"),
                std::string::npos)
          << text;
    }
    same_members(out);
    EXPECT_FALSE(there(parts));
    // Nothing of the killed run is left beside the container.
    std::vector<std::string> beside;
    for (const auto& name : fx.dir.listing()) {
      if (name.starts_with(out.filename().string())) beside.push_back(name);
    }
    EXPECT_EQ(beside, std::vector<std::string>{out.filename().string()});
  }
  // The moments during training cannot pass unseen; the short ones may, on a
  // busy machine.
  EXPECT_GE(landed, 2);
}

// Processes that each encode some tiles into one shared working folder leave
// one another's work alone: a fresh run sweeps only temporaries no writer
// holds, and a run of some tiles keeps the folder with every blob in it.
TEST(EncodeTiled, OnlyTilesRunsKeepOtherWorkInTheSharedFolder) {
  Fixture fx;
  const fs::path clean = run(fx.dir / "clean.vesk", false, resume_options());

  const fs::path out = fx.dir / "out.vesk";
  const fs::path parts = fx.dir / "out.vesk.parts";
  // Leaves the blobs of tiles (0, 0) and (0, 1).
  EXPECT_THROW(run(out, true, resume_options()), std::runtime_error);
  const auto blob01 = file_bytes(parts / "t0000_y0000_x0001.veskc");
  ASSERT_FALSE(blob01.empty());
  const fs::path stale = parts / "t0000_y0001_x0001.veskc.0123456789ab.part";
  const fs::path stale_derived = parts / "t0000_y0001_x0001.veskc.0123456789ab.part.a1B2c3";
  std::ofstream(stale) << "killed writer";
  std::ofstream(stale_derived) << "killed writer";
  {
    // Another process writing the blob of tile (1, 0) right now.
    AtomicFile live(parts / "t0000_y0001_x0000.veskc");
    live.write(std::string_view("in flight"));
    EncodeTiledOptions some = resume_options();
    some.only_tiles = std::vector<std::array<std::int64_t, 2>>{{0, 0}};
    std::string text;
    run(out, false, some, &text);
    EXPECT_TRUE(fs::exists(live.tmp_path()));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_derived));
    EXPECT_NE(text.find("[encode_tiled] chunk [0, 0, 0] skip existing"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("[encode_tiled] working folder {} kept: an only_tiles run leaves the blobs for "
                                    "the runs of the other tiles\n",
                                    parts.string())),
              std::string::npos)
        << text;
    EXPECT_EQ(file_bytes(parts / "t0000_y0000_x0001.veskc"), blob01);
    EXPECT_TRUE(fs::exists(parts / "t0000_y0000_x0001.veskc.stamp"));
    EXPECT_EQ(Container(out).manifest.chunks.size(), 1u);
  }

  // A later run over the whole grid takes over what the others left.
  std::string text;
  run(out, false, resume_options(), &text);
  EXPECT_NE(text.find("[encode_tiled] chunk [0, 0, 1] skip existing"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(parts));
  expect_same_container(out, clean);
}

// A run stopped after any step of the removal of its working folder, as a
// kill there would stop it, leaves what the same command then takes: it runs
// to the container of an uninterrupted run and removes the folder. Every
// step is stopped at in turn (each entry, the run record, the lock file, the
// folder); the leftovers of the last three are checked by name.
TEST(EncodeTiled, EveryKillPointOfTheFolderRemovalLeavesWhatTheNextRunTakes) {
  Fixture fx;
  const fs::path clean = run(fx.dir / "clean.vesk", false, resume_options());
  struct Killed : std::runtime_error {
    Killed() : std::runtime_error("killed") {}
  };
  struct HookGuard {
    ~HookGuard() { tiled::set_working_folder_removal_hook({}); }
  } guard;
  const auto listing = [](const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // What each stop left: the step, whether the folder is there, and what it holds.
  struct Left {
    std::string step;
    bool folder = false;
    std::vector<std::string> entries;
  };
  std::vector<Left> left;
  for (int k = 1; k < 100; ++k) {
    const fs::path out = fx.dir / fmt::format("k{}.vesk", k);
    const fs::path parts = tiled::parts_dir_for(out);
    int steps = 0;
    std::string stopped_at;
    tiled::set_working_folder_removal_hook([&](const std::string& step) {
      if (++steps < k) return;
      stopped_at = step;
      throw Killed();
    });
    bool killed = false;
    try {
      run(out, false, resume_options());
    } catch (const Killed&) {
      killed = true;
    }
    tiled::set_working_folder_removal_hook({});
    if (!killed) {
      // Past the last step: an ordinary run.
      EXPECT_FALSE(fs::exists(parts));
      break;
    }
    SCOPED_TRACE("stopped after " + stopped_at);
    left.push_back({stopped_at, fs::exists(parts), listing(parts)});
    // The same command again takes what the stop left.
    std::string text;
    ASSERT_NO_THROW(run(out, false, resume_options(), &text)) << text;
    expect_same_container(out, clean);
    EXPECT_FALSE(fs::exists(parts));
  }
  ASSERT_GE(left.size(), 4u);
  const std::vector<Left> last(left.end() - 4, left.end());
  EXPECT_TRUE(last[0].step.starts_with("entry ")) << last[0].step;
  const std::vector<std::tuple<std::string, bool, std::vector<std::string>>> expected = {
      {"run record", true, {"run.lock"}},
      {"lock file", true, {}},
      {"folder", false, {}},
  };
  EXPECT_EQ(last[0].entries, (std::vector<std::string>{"run.json", "run.lock"}));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [step, folder, entries] = expected[i];
    EXPECT_EQ(last[i + 1].step, step);
    EXPECT_EQ(last[i + 1].folder, folder) << step;
    EXPECT_EQ(last[i + 1].entries, entries) << step;
  }
}

// What a run says of a working folder it may not take.
std::string refusal_of(const fs::path& parts) {
  return fmt::format(
      "{} exists but was not made by an encoding run (no run record run.json); it is left as it is: move it away or "
      "choose another output",
      fs::weakly_canonical(parts).string());
}

// A working folder without a run record is taken when it holds nothing to
// lose (nothing, the lock file, temporaries of the run record a killed run
// was writing), as a folder made by `mkdir OUT.parts` is; one that holds
// anything else is refused and left exactly as it is.
TEST(EncodeTiled, AWorkingFolderWithNothingToLoseIsTakenAndAnyOtherRefused) {
  Fixture fx;
  const fs::path clean = run(fx.dir / "clean.vesk", false, resume_options());
  const std::string temporary = "run.json.0123456789ab.part";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    bool taken;
  };
  const std::vector<Case> cases = {
      {"an empty folder", {}, true},
      {"the lock file alone", {{"run.lock", "process 1\n"}}, true},
      {"the lock file and a temporary of the run record", {{"run.lock", ""}, {temporary, "{\"format\""}}, true},
      {"a temporary of the run record alone", {{temporary, ""}}, true},
      {"a file of the user's", {{"notes.txt", "mine"}}, false},
      {"a file of the user's beside the lock file", {{"run.lock", ""}, {"notes.txt", "mine"}}, false},
      {"a file of the user's beside a temporary of the run record", {{temporary, "{"}, {"notes.txt", "mine"}}, false},
      {"a lock file holding other text", {{"run.lock", "my notes\n"}}, false},
      {"a lock file holding a run's record and more", {{"run.lock", "process 1 on host\nmine"}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = fx.dir / fmt::format("f{}.vesk", n++);
    const fs::path parts = tiled::parts_dir_for(out);
    fs::create_directories(parts);
    for (const auto& [name, content] : c.files) std::ofstream(parts / name) << content;
    if (c.taken) {
      std::string text;
      ASSERT_NO_THROW(run(out, false, resume_options(), &text)) << text;
      expect_same_container(out, clean);
      EXPECT_FALSE(fs::exists(parts));
      continue;
    }
    try {
      run(out, false, resume_options());
      ADD_FAILURE() << "no error";
    } catch (const FileExistsError& e) {
      EXPECT_EQ(std::string(e.what()), refusal_of(parts));
    }
    for (const auto& [name, content] : c.files) EXPECT_EQ(test::read_text(parts / name), content) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(parts), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(c.files.size()));
    EXPECT_FALSE(fs::exists(out));
  }
}

// Everything under `root` as names, kinds and contents, links not followed
// (nothing when it is gone).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    const fs::file_status st = fs::symlink_status(e.path());
    std::string& what = out[e.path().lexically_relative(root).string()];
    if (fs::is_symlink(st)) {
      what = "link to " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(st)) {
      what = "folder";
    } else {
      what = "file " + test::read_text(e.path());
    }
  }
  return out;
}

// What a working folder without a run record may lose is decided by the kind
// of each entry as well as its name: only regular files a run makes (its
// lock file, temporaries of its record) are taken. A folder or a link under
// those names is the user's: the folder is refused and left as it is, with
// what the link points to.
TEST(EncodeTiled, AWorkingFolderEntryIsTakenByItsKindAsWellAsItsName) {
  Fixture fx;
  const fs::path mine = fx.dir / "mine.txt";
  std::ofstream(mine) << "mine";
  const std::string temporary = "run.json.0123456789ab.part";
  enum Kind { folder, link, hard_link };  // a link or hard link to the user's file
  struct Case {
    std::string what;
    std::string name;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"a folder named as a temporary of the run record", temporary, folder},
      {"a link named as a temporary of the run record", temporary, link},
      {"a folder named as the lock file", "run.lock", folder},
      {"a link named as the lock file", "run.lock", link},
      {"a hard link named as the lock file", "run.lock", hard_link},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = fx.dir / fmt::format("k{}.vesk", n++);
    const fs::path parts = tiled::parts_dir_for(out);
    fs::create_directories(parts);
    if (c.kind == folder) {
      fs::create_directories(parts / c.name);
      std::ofstream(parts / c.name / "notes.txt") << "mine";
    } else if (c.kind == link) {
      fs::create_symlink(mine, parts / c.name);
    } else {
      fs::create_hard_link(mine, parts / c.name);
    }
    const auto before = tree(parts);
    try {
      run(out, false, resume_options());
      ADD_FAILURE() << "no error";
    } catch (const FileExistsError& e) {
      EXPECT_EQ(std::string(e.what()), refusal_of(parts));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(tree(parts), before);
    EXPECT_EQ(test::read_text(mine), "mine");
    EXPECT_FALSE(fs::exists(out));
  }

  // What a run killed while making its working folder leaves beside it is
  // swept only when it holds regular files of a run's names; a user's folder
  // under such a name is kept.
  const fs::path out = fx.dir / "beside.vesk";
  const fs::path unfinished = fx.dir / "beside.vesk.parts.0123456789ab.part";
  fs::create_directories(unfinished / "run.json");
  std::ofstream(unfinished / "run.json" / "notes.txt") << "mine";
  std::string text;
  ASSERT_NO_THROW(run(out, false, resume_options(), &text)) << text;
  EXPECT_EQ(test::read_text(unfinished / "run.json" / "notes.txt"), "mine");
}

// A run killed while it made its working folder leaves a temporary folder
// beside the output: the lock file alone, or with the run record or a
// temporary of it, as far as it came. The next run removes each such folder
// whose lock it can take; one another run holds, one whose record a writer
// still writes, and one with anything else in it are left.
TEST(EncodeTiled, UnfinishedWorkingFoldersBesideAreSweptWhenNoRunHoldsThem) {
  Fixture fx;
  const fs::path out = fx.dir / "swept.vesk";
  const std::string temporary = "run.json.abcdef012345.part";
  const std::string dead = "process 4194304 on HOST\n";
  enum Hold { nothing, the_lock, the_temporary };  // what a live process of this test holds
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    Hold held;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"the lock file of a dead process and a temporary of the run record",
       {{"run.lock", dead}, {temporary, "{\"format\""}},
       nothing,
       true},
      {"the lock file of a dead process alone", {{"run.lock", dead}}, nothing, true},
      {"the lock file of a dead process and the run record", {{"run.lock", dead}, {"run.json", "{}"}}, nothing, true},
      {"an empty lock file, the run record and a temporary of it",
       {{"run.lock", ""}, {"run.json", "{}"}, {temporary, ""}},
       nothing,
       true},
      {"a temporary of the run record beside a file of the user's",
       {{"run.lock", dead}, {temporary, "{"}, {"notes.txt", "mine"}},
       nothing,
       false},
      {"a temporary of the run record beside a lock file of other text",
       {{"run.lock", "my notes\n"}, {temporary, "{"}},
       nothing,
       false},
      {"a temporary of the run record in a folder another run holds",
       {{"run.lock", dead}, {temporary, "{"}},
       the_lock,
       false},
      {"a temporary of the run record its writer still writes", {{"run.lock", dead}}, the_temporary, false},
  };
  std::vector<fs::path> folders;
  std::vector<std::optional<tiled::FolderLock>> locks;
  std::vector<std::unique_ptr<AtomicFile>> writers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path& folder = folders.emplace_back(fx.dir / fmt::format("swept.vesk.parts.{:012x}.part", i));
    fs::create_directories(folder);
    for (const auto& [name, content] : cases[i].files) std::ofstream(folder / name) << content;
    if (cases[i].held == the_lock) locks.push_back(tiled::FolderLock::take(folder));
    if (cases[i].held == the_temporary) writers.push_back(std::make_unique<AtomicFile>(folder / "run.json"));
  }
  std::string text;
  ASSERT_NO_THROW(run(out, false, resume_options(), &text)) << text;
  ASSERT_TRUE(fs::exists(out));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(fs::exists(folders[i]), !cases[i].swept);
    if (cases[i].swept) continue;
    for (const auto& [name, content] : cases[i].files) {
      // A lock file of a run may take the sweeping run's record; nothing else changes.
      if (name != "run.lock" || content == "my notes\n") {
        EXPECT_EQ(test::read_text(folders[i] / name), content) << name;
      }
    }
  }
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_TRUE(fs::exists(writers[0]->tmp_path()));
}

// A working folder with a run record is taken only with a lock file a run
// may take: one a run wrote, or an empty one. A lock file that is a hard link
// to a file of the user's, or holds other text, is refused untouched, and
// the folder with it.
TEST(EncodeTiled, AWorkingFolderIsTakenOnlyWithALockFileOfARun) {
  Fixture fx;
  const fs::path mine = fx.dir / "keep.txt";
  std::ofstream(mine) << "mine";
  const fs::path out = fx.dir / "resumed.vesk";
  const fs::path parts = tiled::parts_dir_for(out);
  // Leaves the folder with its run record, two blobs and its lock file.
  EXPECT_THROW(run(out, true, resume_options()), std::runtime_error);
  ASSERT_TRUE(fs::exists(parts / "run.json"));
  const fs::path lock = fs::weakly_canonical(parts / "run.lock");
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string is;
  };
  const std::vector<Case> cases = {
      {"a hard link to a file of the user's", [&] { fs::create_hard_link(mine, lock); },
       "a hard link to a file of 2 names"},
      {"a file of other text", [&] { std::ofstream(lock) << "my notes\n"; },
       "a file holding other text than a run's record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(lock);
    c.make();
    const auto before = tree(parts);
    try {
      run(out, false, resume_options());
      ADD_FAILURE() << "no error";
    } catch (const FileExistsError& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("{} is {}, not the lock file of an encoding run; it is left as it is: move it away or "
                            "choose another output",
                            lock.string(), c.is));
    }
    EXPECT_EQ(tree(parts), before);
    EXPECT_EQ(test::read_text(mine), "mine");
    EXPECT_FALSE(fs::exists(out));
  }
  // A killed run's record, and an empty file, are a run's: the first run
  // takes the folder and fails at its third chunk again, the second finishes.
  fs::remove(lock);
  std::ofstream(lock) << "process 1 on elsewhere\n";
  try {
    run(out, true, resume_options());
    ADD_FAILURE() << "no error";
  } catch (const FileExistsError& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(test::read_text(lock), fmt::format("process {} on {}\n", ::getpid(), [] {
              char host[256] = {};
              ::gethostname(host, sizeof(host) - 1);
              return std::string(host);
            }()));
  fs::remove(lock);
  std::ofstream(lock).flush();
  std::string text;
  ASSERT_NO_THROW(run(out, false, resume_options(), &text)) << text;
  EXPECT_NE(text.find("skip existing"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(parts));
}

TEST(EncodeTiled, RefusesBadSettingsAndForeignWorkingFolders) {
  Fixture fx;
  const fs::path out = fx.dir / "x.vesk";
  auto with = [&](EncodeTiledOptions o) { return run(out, false, o); };
  EXPECT_THROW(with({.overlap = -1}), ValueError);
  EXPECT_THROW(with({.t_overlap = -1}), ValueError);
  // Readers refuse a container widening its chunks past the largest extent they index.
  EXPECT_THROW(with({.overlap = 1000000000000000}), ValueError);
  EXPECT_THROW(with({.t_overlap = 1000000000000000}), ValueError);
  EXPECT_THROW(with({.valid_range = std::array<double, 2>{1.0, 0.0}}), ValueError);
  // Save settings a chunk could not be written with stop the run before any chunk trains.
  EXPECT_THROW(with({.quantization_bit = 32}), ValueError);
  EXPECT_THROW(with({.mask_mode = "Static"}), ValueError);
  EXPECT_FALSE(fs::exists(fx.dir / "x.vesk.parts"));
  auto same_dates = cube(false);
  same_dates->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 1)};
  EXPECT_THROW(printed([&] { tiled::encode_tiled_source(std::move(same_dates), "/data/cube", out, {}); }), ValueError);
  // A source may carry a date list that does not match its frames; the
  // encoder stops before planning anything.
  auto short_dates = cube(false);
  short_dates->dates = std::vector<DateTime>{DateTime(2023, 5, 1)};
  try {
    printed([&] { tiled::encode_tiled_source(std::move(short_dates), "/data/cube", out, {}); });
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "/data/cube: the source has 1 dates for 2 frames");
  }

  // A folder this encoder did not make is neither used nor removed.
  fs::create_directories(fx.dir / "x.vesk.parts");
  std::ofstream(fx.dir / "x.vesk.parts" / "notes.txt") << "mine";
  EXPECT_THROW(with(resume_options()), FileExistsError);
  EXPECT_TRUE(fs::exists(fx.dir / "x.vesk.parts" / "notes.txt"));
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The entry describes a 30 x 5401 x 3000 x 4 folder cube and plans it before
// reading a pixel; the first read, a pixel of each frame as the dry run reads
// them, fails here, so nothing is trained and no folder is made.
TEST(EncodeTiled, LargeCubeIsPlannedBeforeAnyRead) {
  test::TempDir dir;
  testing::internal::CaptureStdout();
  auto src = std::make_unique<test::FakeCube>(30, 5401, 3000, 4);
  src->name = "folder";
  src->dtype = "uint16";
  src->fail_window_at = std::make_pair(std::int64_t{0}, std::int64_t{0});
  EXPECT_THROW(tiled::encode_tiled_source(std::move(src), "/data/big", dir / "big.vesk",
                                          {.xy_tile_size = 1800, .overlap = 16, .t_overlap = 2, .t_tile_size = 12}),
               std::runtime_error);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text,
            "[encode_tiled] folder input 30x5401x3000x4 (uint16) -> 3 t-seg x 3 row x 2 col = 18 chunks\n"
            "[encode_tiled]   row sizes: [1800, 1800, 1801]\n"
            "[encode_tiled]   col sizes: [1800, 1200]\n"
            "[encode_tiled]   t  sizes: [12, 12, 6]\n");
  EXPECT_EQ(dir.listing(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk
