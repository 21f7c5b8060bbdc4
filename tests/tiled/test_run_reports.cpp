// What an encoding run tells its user about itself: how much of a resumed
// run was taken over and how much trained, sizes small enough to read as
// nothing in megabytes, a working folder left by an older version, and the
// container's size and missing preview at the end.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/text.hpp"
#include "vesk/format/container.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;

struct Fixture {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  test::TempDir dir;
};

// Clears the bake hook however a test ends.
struct BakeHook {
  explicit BakeHook(std::function<void(const fs::path&)> hook) { tiled::set_preview_bake_hook(std::move(hook)); }
  ~BakeHook() { tiled::set_preview_bake_hook({}); }
};

// A 2 x 32 x 32 x 2 cube in four 16-pixel tiles; with `fail_third` the read
// of the third tile fails, so the run stops with two blobs in its folder.
std::unique_ptr<test::FakeCube> cube(bool fail_third = false) {
  auto c = std::make_unique<test::FakeCube>(2, 32, 32, 2);
  c->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
  if (fail_third) {
    c->fail_window_at = std::make_pair(std::int64_t{16}, std::int64_t{0});
    c->fail_after_reads = 2;  // while chunks train, after the values were read
  }
  return c;
}

EncodeTiledOptions options() {
  return {.xy_tile_size = 16, .params_override = test::tiny_network_override({.epochs = 4})};
}

std::string run(const fs::path& out, const EncodeTiledOptions& o = options(), bool fail_third = false) {
  return printed([&] { tiled::encode_tiled_source(cube(fail_third), "/data/cube", out, o); });
}

std::string id_text(const ChunkEntry& e) { return fmt::format("[{}, {}, {}]", e.id[0], e.id[1], e.id[2]); }

TEST(RunReports, ResumedRunsSayWhatWasTakenOverAndSizesShowInTheirUnits) {
  struct Case {
    std::string what;
    // Leaves blobs of the run in the working folder of `out`.
    std::function<void(const fs::path& out)> earlier;
    std::set<std::string> taken_over;  // chunk ids
    std::string counts;
  };
  const std::vector<Case> cases = {
      {"a fresh run", [](const fs::path&) {}, {}, "4 chunks trained"},
      {"a run that stopped after two chunks",
       [](const fs::path& out) { EXPECT_THROW(run(out, options(), true), std::runtime_error); },
       {"[0, 0, 0]", "[0, 0, 1]"},
       "4 chunks: 2 trained, 2 taken over from the working folder"},
      {"runs that trained every tile but assembled none",
       [](const fs::path& out) {
         EncodeTiledOptions each = options();
         each.only_tiles = std::vector<std::array<std::int64_t, 2>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}};
         run(out, each);
       },
       {"[0, 0, 0]", "[0, 0, 1]", "[0, 1, 0]", "[0, 1, 1]"},
       "4 chunks: 0 trained, 4 taken over from the working folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    const fs::path out = fx.dir / "out.vesk";
    c.earlier(out);
    const std::string text = run(out);
    Container box(out);
    ASSERT_EQ(box.manifest.chunks.size(), 4u);
    double total = 0;
    for (const ChunkEntry& e : box.manifest.chunks) {
      total += static_cast<double>(e.size_bytes);
      // Tiny chunks: a size in megabytes with one decimal would read 0.0.
      ASSERT_LT(e.size_bytes, 50000) << e.file;
      const std::string size = human_bytes(static_cast<double>(e.size_bytes));
      if (c.taken_over.count(id_text(e))) {
        EXPECT_NE(text.find(fmt::format("[encode_tiled] chunk {} skip existing ({})\n", id_text(e), size)),
                  std::string::npos)
            << text;
      } else {
        EXPECT_NE(text.find(fmt::format("[encode_tiled] chunk {} 2x16x16 -> {} / ", id_text(e), size)),
                  std::string::npos)
            << text;
      }
    }
    EXPECT_NE(text.find(fmt::format("\n[encode_tiled] {}, {}, ", c.counts, human_bytes(total))), std::string::npos)
        << text;
  }
}

// A folder of three dated 16 x 16 GeoTIFFs of one int16 band.
void write_folder(const fs::path& folder) {
  const std::vector<std::string> dates = {"20240108", "20240118", "20240128"};
  for (std::size_t t = 0; t < dates.size(); ++t) {
    test::write_geotiff(folder / fmt::format("scene_D{}_sr.tif", dates[t]),
                        {.width = 16, .height = 16, .bands = 1, .type = test::PixelType::Int16, .nodata = -9999},
                        [&](int, int r, int c) { return 2000.0 + 30.0 * r + 10.0 * c + 40.0 * double(t); });
  }
}

TEST(RunReports, WorkingFolderOfAnEarlierVersionIsTrainedAgainSayingItsRecordPredatesInputChecks) {
  Fixture fx;
  const fs::path in = fx.dir / "in";
  write_folder(in);
  const fs::path out = fx.dir / "out.vesk";
  const fs::path parts = tiled::parts_dir_for(out);
  EncodeTiledOptions o{.xy_tile_size = 8, .params_override = test::tiny_network_override({.epochs = 4})};
  // One tile's run leaves its blob and run record in the working folder.
  EncodeTiledOptions one = o;
  one.only_tiles = std::vector<std::array<std::int64_t, 2>>{{0, 0}};
  printed([&] { encode_tiled(in, out, one); });
  ASSERT_TRUE(fs::exists(parts / "t0000_y0000_x0000.veskc"));

  // The record as an earlier version wrote it: settings without input
  // fingerprints, and no list of input files.
  const fs::path record_path = parts / tiled::RUN_RECORD_NAME;
  Json record;
  {
    std::ifstream f(record_path);
    record = json_loads(std::string(std::istreambuf_iterator<char>(f), {}));
  }
  ASSERT_TRUE(record["settings"].contains("inputs"));
  record["settings"].erase("inputs");
  record.erase("inputs");
  atomic_write(record_path, json_dumps(record, 2));

  const std::string text = printed([&] { encode_tiled(in, out, o); });
  EXPECT_NE(text.find(fmt::format("[encode_tiled] working folder {} holds chunks of a run whose record predates "
                                  "input checks; they are trained again\n",
                                  fs::weakly_canonical(parts).string())),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("since they were trained"), std::string::npos) << text;
  EXPECT_EQ(text.find("skip existing"), std::string::npos) << text;
  EXPECT_TRUE(Container(out).has_sidecar("overview.tif"));
}

TEST(RunReports, DoneLineGivesTheContainerBeforeItsPreviewAndTheResultSaysWhenTheBakeFailed) {
  struct Case {
    std::string what;
    std::optional<std::string> bake_error;  // thrown by the bake, on a full disk say
  };
  const std::vector<Case> cases = {
      {"the preview is baked", std::nullopt},
      {"the bake fails", "cannot write out.vesk.5f3a.part: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    const fs::path out = fx.dir / "out.vesk";
    // An earlier container with its preview, which the run replaces.
    run(out);
    ASSERT_TRUE(Container(out).has_sidecar("overview.tif"));

    std::uintmax_t before_preview = 0;
    const BakeHook hook([&](const fs::path& assembled) {
      before_preview = fs::file_size(assembled);
      if (c.bake_error) throw RuntimeError(*c.bake_error);
    });
    const std::string text = run(out);
    ASSERT_GT(before_preview, 0u);
    const std::string size = human_bytes(static_cast<double>(before_preview));
    const std::string done = fmt::format("[encode_tiled] done. {}  ({})", fs::weakly_canonical(out).string(), size);
    if (!c.bake_error) {
      EXPECT_TRUE(Container(out).has_sidecar("overview.tif"));
      // The preview adds to the file: the line shows the container without it.
      ASSERT_NE(human_bytes(static_cast<double>(fs::file_size(out))), size);
      EXPECT_NE(text.find(done + "\n"), std::string::npos) << text;
      EXPECT_EQ(last_preview_failure(), std::nullopt);
    } else {
      EXPECT_FALSE(Container(out).has_sidecar("overview.tif"));
      const std::string why = "RuntimeError: " + *c.bake_error;
      EXPECT_NE(text.find(done + ", without a preview: its bake failed (" + why + ")\n"), std::string::npos) << text;
      EXPECT_EQ(last_preview_failure(), std::optional<std::string>(why));
    }
  }
  // The next run that bakes its preview leaves nothing to report.
  Fixture fx;
  run(fx.dir / "again.vesk");
  EXPECT_EQ(last_preview_failure(), std::nullopt);
}

}  // namespace
}  // namespace vesk
