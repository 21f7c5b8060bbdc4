// An encoding run under unlucky use: an output aimed at its own input, two
// runs on one output, inputs changed between a run and its rerun, a kill
// around the preview bake, declared sizes no machine could hold, and entry
// settings that would fail only after every chunk trained.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/killed_child.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/format/archive_rewrite.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/tiled/input_checks.hpp"
#include "vesk/tiled/run_guard.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::error_text;
using test::printed;

const fs::path kData = fs::path(VESK_SOURCE_DIR) / "tests" / "tiled" / "data";

Json small_override(int epochs = 4) { return test::tiny_network_override({.epochs = epochs}); }

EncodeTiledOptions small_options() { return {.xy_tile_size = 16, .params_override = small_override()}; }

struct Fixture {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  test::TempDir dir;
};

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const std::vector<std::string> kDates = {"20240108", "20240118", "20240128"};

// A folder of three dated 32 x 32 GeoTIFFs of two int16 bands; `factor`
// scales every stored value.
std::vector<fs::path> write_folder(const fs::path& folder, double factor = 1.0) {
  std::vector<fs::path> files;
  for (std::size_t t = 0; t < kDates.size(); ++t) {
    const fs::path f = folder / fmt::format("scene_D{}_sr.tif", kDates[t]);
    test::write_geotiff(f, {.width = 32, .height = 32, .bands = 2, .type = test::PixelType::Int16, .nodata = -9999},
                        [&](int b, int r, int c) {
                          return std::round(factor * (2000 + 500 * b + 300 * std::sin(0.2 * r + 0.1 * c) + 40.0 * t));
                        });
    files.push_back(f);
  }
  return files;
}

// The two-frame cube of these tests; its reads are counted where the test
// can still see them after the encoder dropped the source.
struct CountedCube : test::FakeCube {
  explicit CountedCube(std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0))
      : FakeCube(2, 32, 32, 2), count(std::move(n)) {
    dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
  }
  std::shared_ptr<std::atomic<int>> count;
  NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                             std::int64_t c1) override {
    ++*count;
    return FakeCube::read_window(t, r0, r1, c0, c1);
  }
};

// ---- 1. an output that is, holds or joins the input ----------------------------------

TEST(RunLifecycle, OutputThatIsOrJoinsTheInputIsRefusedBeforeTraining) {
  Fixture fx;
  const fs::path in = fx.dir / "sample";
  const std::vector<fs::path> files = write_folder(in);
  const std::vector<std::uint8_t> first_file = file_bytes(files[0]);
  const fs::path parts_named = fx.dir / "x.vesk.parts";
  write_folder(parts_named);
  const fs::path holder = fx.dir / "o.vesk.parts";
  write_folder(holder / "in");
  struct Case {
    std::string what;
    fs::path input, output;
    std::string message;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"an input file", in, files[0],
       fmt::format("the output {} is the input file {}", files[0].string(), files[0].string())},
      {"the input folder", in, in, fmt::format("the output {} is the input folder itself", in.string())},
      {"a new dated file in the input folder", in, in / "scene_D20240301_sr.tif",
       "where a file named scene_D20240301_sr.tif is read as an input"},
      {"a working folder that is the input folder", parts_named, fx.dir / "x.vesk",
       fmt::format("the working folder {} is the input folder itself", parts_named.string())},
      {"an input inside the working folder", holder / "in", fx.dir / "o.vesk",
       fmt::format("lies inside the working folder {}", holder.string())},
      {"the single input file", files[1], files[1], "is the input file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<fs::path, std::vector<std::uint8_t>> before;
    for (const auto& e : fs::recursive_directory_iterator(fx.dir.path())) {
      if (e.is_regular_file()) before[e.path()] = file_bytes(e.path());
    }
    const std::string msg = error_text<ValueError>([&] { encode_tiled(c.input, c.output, small_options()); });
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    std::map<fs::path, std::vector<std::uint8_t>> after;
    for (const auto& e : fs::recursive_directory_iterator(fx.dir.path())) {
      if (e.is_regular_file()) after[e.path()] = file_bytes(e.path());
    }
    EXPECT_TRUE(before == after) << "files were written or changed";
  }

  // The configuration that replaced an input GeoTIFF with the container.
  VESKConfig cfg = VESKConfig::from_yaml(kData / "config-output-over-input-file.yaml");
  ASSERT_EQ(cfg.output_model, "sample/sample_D20240108_sr.tif");
  cfg.input_folder = in.string();
  cfg.output_model = (in / "scene_D20240108_sr.tif").string();
  cfg.train_mode = "native_cpu";
  const std::string msg = error_text<ValueError>([&] { compress(cfg); });
  EXPECT_NE(msg.find("is the input file"), std::string::npos) << msg;
  EXPECT_EQ(file_bytes(files[0]), first_file);
  EXPECT_EQ(fx.dir.listing(), (std::vector<std::string>{"o.vesk.parts", "sample", "x.vesk.parts"}));
}

// ---- 2. two runs on one output ------------------------------------------------------------

// A cube whose reads of one window wait until the test lets them go, once
// the run has read that window's frames before training (`open_reads`).
struct GatedCube : CountedCube {
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false, open = false;
  std::pair<std::int64_t, std::int64_t> gate{16, 16};
  std::function<void()> at_gate;
  int open_reads = 2;
  int gate_reads = 0;

  NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                             std::int64_t c1) override {
    if (r0 == gate.first && c0 == gate.second && gate_reads++ >= open_reads) {
      if (at_gate) at_gate();
      std::unique_lock lock(m);
      waiting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    return CountedCube::read_window(t, r0, r1, c0, c1);
  }
  void wait_until_waiting() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waiting; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(RunLifecycle, SecondRunOnAWorkingFolderInUseStopsAtOnce) {
  Fixture fx;
  const fs::path out = fx.dir / "twin.vesk";
  const fs::path parts = fx.dir / "twin.vesk.parts";
  auto first = std::make_unique<GatedCube>();
  GatedCube& gate = *first;
  std::exception_ptr first_error;
  testing::internal::CaptureStdout();
  std::thread run_a([&] {
    try {
      EncodeTiledOptions o = small_options();
      o.prefetch_chunks = false;
      tiled::encode_tiled_source(std::move(first), "/data/cube", out, o);
    } catch (...) {
      first_error = std::current_exception();
    }
  });
  gate.wait_until_waiting();
  // The first run holds the folder, three chunks trained, the last one being read.
  auto reads = std::make_shared<std::atomic<int>>(0);
  std::string msg;
  try {
    tiled::encode_tiled_source(std::make_unique<CountedCube>(reads), "/data/cube", out, small_options());
  } catch (const RuntimeError& e) {
    msg = e.what();
  }
  gate.release();
  run_a.join();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(msg.find(fmt::format("{} is in use by another encoding run (process {}", parts.string(), ::getpid())),
            std::string::npos)
      << msg;
  EXPECT_EQ(reads->load(), 0) << "the second run read before it stopped";
  ASSERT_FALSE(first_error);
  Container box(out);
  EXPECT_EQ(box.manifest.chunks.size(), 4u);
  printed([&] { (void)check_container(box); });
  EXPECT_FALSE(fs::exists(parts));
}

// Everything under `root`: each entry's kind, and a regular file's bytes.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const fs::file_status st = fs::symlink_status(e.path());
    std::string& what = out[e.path()];
    if (fs::is_symlink(st)) {
      what = "link to " + fs::read_symlink(e.path()).string();
    } else if (fs::is_regular_file(st)) {
      const auto bytes = file_bytes(e.path());
      what = "file " + std::string(bytes.begin(), bytes.end());
    } else {
      what = fs::is_directory(st) ? "folder" : "special";
    }
  }
  return out;
}

std::string hostname() {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return host;
}

// What the second of two runs on one working folder says.
std::string in_use_line(const fs::path& parts) {
  return fmt::format("{} is in use by another encoding run (process {} on {}); wait for it to end or choose another "
                     "output",
                     fs::weakly_canonical(parts).string(), ::getpid(), hostname());
}

// Of two runs making one new working folder at once, the one that finds the
// other's folder in place stops as any second run does: the first has made
// its temporary folder when the second sweeps it away as unfinished and gets
// its own ready; the first then makes another and wins the rename, and the
// second, finding the folder held, says it is in use.
TEST(RunLifecycle, OfTwoRunsMakingOneWorkingFolderTheLoserSaysItIsInUse) {
  Fixture fx;
  const fs::path out = fx.dir / "o.vesk";
  const fs::path parts = fx.dir / "o.vesk.parts";
  std::mutex m;
  std::condition_variable cv;
  std::thread::id a_id, b_id;
  bool a_made = false, go_a = false, b_ready = false, go_b = false, a_at_gate = false, a_ended = false,
       b_ended = false;
  const auto wait_for = [&](const std::function<bool()>& what) {
    std::unique_lock lock(m);
    cv.wait(lock, what);
  };
  const auto set = [&](bool& flag) {
    std::lock_guard lock(m);
    flag = true;
    cv.notify_all();
  };
  tiled::set_working_folder_creation_hook([&](const std::string& step) {
    std::unique_lock lock(m);
    const std::thread::id me = std::this_thread::get_id();
    if (me == a_id && step == "temporary folder made" && !a_made) {
      a_made = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go_a; });
    } else if (me == b_id && step == "temporary folder ready") {
      b_ready = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go_b; });
    }
  });
  struct HookGuard {
    ~HookGuard() { tiled::set_working_folder_creation_hook({}); }
  } guard;

  auto first = std::make_unique<GatedCube>();
  GatedCube& gate = *first;
  gate.at_gate = [&] { set(a_at_gate); };
  std::string a_error, b_error;
  testing::internal::CaptureStdout();
  std::thread run_a([&] {
    {
      std::lock_guard lock(m);
      a_id = std::this_thread::get_id();
    }
    try {
      EncodeTiledOptions o = small_options();
      o.prefetch_chunks = false;
      tiled::encode_tiled_source(std::move(first), "/data/cube", out, o);
    } catch (const std::exception& e) {
      a_error = e.what();
    }
    set(a_ended);
  });
  wait_for([&] { return a_made; });
  std::thread run_b([&] {
    {
      std::lock_guard lock(m);
      b_id = std::this_thread::get_id();
    }
    try {
      tiled::encode_tiled_source(std::make_unique<CountedCube>(), "/data/cube", out, small_options());
    } catch (const std::exception& e) {
      b_error = e.what();
    }
    set(b_ended);
  });
  wait_for([&] { return b_ready || b_ended; });
  set(go_a);
  wait_for([&] { return a_at_gate || a_ended; });
  set(go_b);
  run_b.join();
  gate.release();
  run_a.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(a_error, "");
  EXPECT_EQ(b_error, in_use_line(parts));
  Container box(out);
  EXPECT_EQ(box.manifest.chunks.size(), 4u);
  EXPECT_EQ(fx.dir.listing(), std::vector<std::string>{"o.vesk"});
}

// The dry run tries the lock as the run does, without waiting: a folder
// another run holds is refused with the run's words; a free one is let go.
TEST(RunLifecycle, DryRunRefusesAWorkingFolderAnotherRunHoldsAndLeavesAFreeOneFree) {
  Fixture fx;
  const fs::path in = fx.dir / "in";
  write_folder(in);
  const fs::path out = fx.dir / "o.vesk";
  const fs::path parts = tiled::parts_dir_for(out);
  fs::create_directories(parts);
  {
    // The lock another run holds, as it holds it.
    std::optional<tiled::FolderLock> other = tiled::FolderLock::take(parts);
    ASSERT_TRUE(other);
    EXPECT_EQ(error_text<RuntimeError>([&] { check_encode_run(in, out, small_options()); }), in_use_line(parts));
  }
  printed([&] { check_encode_run(in, out, small_options()); });
  // The dry run holds nothing afterwards and wrote nothing.
  EXPECT_TRUE(tiled::FolderLock::take(parts));
  EXPECT_EQ(fx.dir.listing(), (std::vector<std::string>{"in", "o.vesk.parts"}));
}

// An output that is there and is no container is the user's: the dry run
// and the run refuse it before anything is made, saying what it is; an
// existing container, a damaged one too, is replaced, and so is an empty file.
TEST(RunLifecycle, AnExistingOutputThatIsNoContainerIsRefusedAndAContainerReplaced) {
  Fixture fx;
  const fs::path root = fs::weakly_canonical(fx.dir.path());
  const fs::path in = root / "in";
  const std::vector<fs::path> files = write_folder(in);
  // A ZIP archive of other members than a container's: a container without its manifest.
  const fs::path container = root / "c.vesk";
  printed([&] { tiled::encode_tiled_source(std::make_unique<CountedCube>(), "/data/cube", container, small_options()); });
  const fs::path zip = root / "meta-only.zip";
  fs::copy_file(container, zip);
  rewrite_archive(zip, {.drop = [](const std::string& name) { return name == "manifest.json"; }});
  struct Case {
    std::string what;
    std::function<fs::path()> make;
    std::string is;
  };
  const std::vector<Case> cases = {
      {"a GeoTIFF",
       [&] {
         fs::copy_file(files[0], root / "b.tif");
         return root / "b.tif";
       },
       "a GeoTIFF"},
      {"a file of text",
       [&] {
         std::ofstream(root / "notes.vesk") << "mine";
         return root / "notes.vesk";
       },
       "a file that is not a .vesk container"},
      {"a ZIP archive that is no container", [&] { return zip; }, "a ZIP archive that is not a .vesk container"},
      {"a FIFO",
       [&] {
         EXPECT_EQ(::mkfifo((root / "pipe.vesk").c_str(), 0644), 0);
         return root / "pipe.vesk";
       },
       "a FIFO"},
      {"a symbolic link to nothing",
       [&] {
         fs::create_symlink(root / "nowhere.vesk", root / "link.vesk");
         return root / "link.vesk";
       },
       "a symbolic link to nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path output = c.make();
    const auto before = snapshot(root);
    const std::string line = fmt::format(
        "the output {} exists and is {}; only a .vesk container or an empty file is replaced: move it away or choose "
        "another output",
        output.string(), c.is);
    EXPECT_EQ(error_text<FileExistsError>([&] { check_encode_run(in, output, small_options()); }), line);
    EXPECT_EQ(error_text<FileExistsError>([&] { encode_tiled(in, output, small_options()); }), line);
    EXPECT_TRUE(snapshot(root) == before) << "files were made, changed or removed";
  }

  // A file that comes to the output's name while the run trains is kept too.
  const fs::path late = root / "late.vesk";
  auto cube = std::make_unique<GatedCube>();
  cube->at_gate = [&] { std::ofstream(late) << "mine"; };
  cube->open = true;
  EncodeTiledOptions o = small_options();
  o.prefetch_chunks = false;
  EXPECT_EQ(error_text<FileExistsError>([&] { tiled::encode_tiled_source(std::move(cube), "/data/cube", late, o); }),
            fmt::format("the output {} exists and is a file that is not a .vesk container; only a .vesk container "
                        "or an empty file is replaced: move it away or choose another output",
                        late.string()));
  EXPECT_EQ(test::read_text(late), "mine");

  // A container is replaced (by another file: the one the run made), and so
  // is one cut short, its directory lost.
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = file_bytes(container);
  const auto first_inode = inode(container);
  printed([&] { tiled::encode_tiled_source(std::make_unique<CountedCube>(), "/data/cube", container, small_options()); });
  EXPECT_NE(inode(container), first_inode);
  std::ofstream(container, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(first.data()), static_cast<std::streamsize>(first.size() / 2));
  ASSERT_FALSE(is_vesk_container(container));
  printed([&] { tiled::encode_tiled_source(std::make_unique<CountedCube>(), "/data/cube", container, small_options()); });
  EXPECT_TRUE(is_vesk_container(container));

  // An empty file holds nothing to lose (a name claimed first with mktemp):
  // the dry run takes it and the run replaces it.
  const fs::path claimed = root / "claimed.vesk";
  std::ofstream(claimed).flush();
  printed([&] { check_encode_run(in, claimed, small_options()); });
  EXPECT_EQ(fs::file_size(claimed), 0u);
  printed([&] { encode_tiled(in, claimed, small_options()); });
  EXPECT_TRUE(is_vesk_container(claimed));
}

TEST(RunLifecycle, BlobChangedDuringTheRunIsNeverAssembled) {
  Fixture fx;
  // The first blob is stored before the last chunk is read: chunks train in turn.
  tiled::set_max_concurrent_trainings(1);
  struct Restore {
    ~Restore() { tiled::set_max_concurrent_trainings(0); }
  } restore;
  const fs::path out = fx.dir / "out.vesk";
  const fs::path parts = fx.dir / "out.vesk.parts";
  auto cube = std::make_unique<GatedCube>();
  // When the last chunk is read, another writer has replaced the first blob
  // with bytes of another size.
  cube->at_gate = [&] {
    std::ofstream(parts / "t0000_y0000_x0000.veskc", std::ios::binary | std::ios::app) << "more bytes";
  };
  cube->open = true;
  std::string msg;
  const std::string text = printed([&] {
    try {
      EncodeTiledOptions o = small_options();
      o.prefetch_chunks = false;
      tiled::encode_tiled_source(std::move(cube), "/data/cube", out, o);
    } catch (const RuntimeError& e) {
      msg = e.what();
    }
  });
  EXPECT_NE(msg.find(fmt::format("chunk [0, 0, 0] in {} changed during the run", parts.string())), std::string::npos)
      << msg;
  EXPECT_FALSE(fs::exists(out));
  // The rerun trains that chunk again and writes a container that reads back.
  const std::string again =
      printed([&] { tiled::encode_tiled_source(std::make_unique<CountedCube>(), "/data/cube", out, small_options()); });
  EXPECT_NE(again.find("chunk [0, 0, 0] is trained again: the blob is"), std::string::npos) << again;
  Container box(out);
  printed([&] { (void)check_container(box); });
}

// The reader refuses what validate refuses: a manifest size its member disagrees with.
TEST(RunLifecycle, ContainerWhoseManifestSizesDisagreeIsRefusedWhenOpened) {
  Fixture fx;
  const fs::path good = fx.dir / "good.vesk";
  printed([&] {
    EncodeTiledOptions o = small_options();
    o.bake_preview = false;
    tiled::encode_tiled_source(std::make_unique<CountedCube>(), "/data/cube", good, o);
  });
  Container src(good);
  const std::string name = src.manifest.chunks[1].file;
  std::vector<NamedBytes> chunks;
  for (const auto& e : src.manifest.chunks) chunks.emplace_back(e.file, src.read_chunk(e.file));
  struct Case {
    std::string what;
    std::function<void(Manifest&, std::vector<NamedBytes>&)> damage;
  };
  const std::vector<Case> cases = {
      {"member replaced by a longer blob",
       [&](Manifest&, std::vector<NamedBytes>& c) {
         c[1].second.insert(c[1].second.end(), {1, 2, 3});
       }},
      {"manifest size off by one", [&](Manifest& m, std::vector<NamedBytes>&) { m.chunks[1].size_bytes += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m = src.manifest;
    std::vector<NamedBytes> members = chunks;
    c.damage(m, members);
    const fs::path bad = fx.dir / "bad.vesk";
    write_container(bad, src.meta, m, members);
    const std::string want = fmt::format("{}: {}: manifest says {} bytes, member holds {}", bad.string(), name,
                                         m.chunks[1].size_bytes, members[1].second.size());
    EXPECT_EQ(error_text<ValueError>([&] { Container box(bad); }), want);
    EXPECT_NE(error_text<ValueError>([&] {
                VESKDataset ds(bad, {.mode = "native_cpu", .threads = 1});
              }).find("manifest says"),
              std::string::npos);
  }
  // Nor does packing a folder make such a container.
  const fs::path folder = extract_container(good, fx.dir / "unpacked");
  std::ofstream(folder / name, std::ios::binary | std::ios::app) << "xyz";
  const auto size = fs::file_size(folder / name);
  EXPECT_EQ(error_text<ValueError>([&] { package_folder(folder, fx.dir / "packed.vesk"); }),
            fmt::format("{}: the manifest says {} bytes, the file holds {}", (folder / name).string(), size - 3, size));
  EXPECT_FALSE(fs::exists(fx.dir / "packed.vesk"));
}

// ---- 3. a rerun after the input changed ---------------------------------------------------

TEST(RunLifecycle, RerunAfterTheInputChangedTrainsAgainSayingWhy) {
  Fixture fx;
  const fs::path in = fx.dir / "in";
  const std::vector<fs::path> files = write_folder(in);
  const fs::path out = fx.dir / "out.vesk";
  const fs::path parts = fx.dir / "out.vesk.parts";
  // A run of one tile leaves its blob in the working folder, as a killed run does.
  EncodeTiledOptions some = small_options();
  some.only_tiles = std::vector<std::array<std::int64_t, 2>>{{0, 0}};
  printed([&] { encode_tiled(in, out, some); });
  ASSERT_TRUE(fs::exists(parts / "t0000_y0000_x0000.veskc"));

  // The frames are rewritten in place: same names, same sizes, halved values.
  const auto size_before = fs::file_size(files[1]);
  write_folder(in, 0.5);
  ASSERT_EQ(fs::file_size(files[1]), size_before);
  std::string text = printed([&] { encode_tiled(in, out, small_options()); });
  EXPECT_NE(text.find(fmt::format("[encode_tiled] working folder {} holds chunks of other input (input file {} "
                                  "changed since they were trained); they are trained again",
                                  fs::weakly_canonical(parts).string(), fs::weakly_canonical(files[0]).string())),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("skip existing"), std::string::npos) << text;

  // The same container as a clean encode of the edited folder.
  const fs::path clean_in = fx.dir / "clean";
  fs::create_directories(clean_in);
  for (const auto& f : files) fs::copy_file(f, clean_in / f.filename());
  const fs::path clean = fx.dir / "clean.vesk";
  printed([&] { encode_tiled(clean_in, clean, small_options()); });
  Container x(out), y(clean);
  ASSERT_EQ(x.manifest.chunks.size(), y.manifest.chunks.size());
  for (const auto& e : y.manifest.chunks) EXPECT_EQ(x.read_chunk(e.file), y.read_chunk(e.file)) << e.file;

  // Unchanged inputs are still taken over.
  printed([&] { encode_tiled(in, out, some); });
  text = printed([&] { encode_tiled(in, out, small_options()); });
  EXPECT_NE(text.find("chunk [0, 0, 0] skip existing"), std::string::npos) << text;
}

// A run refused once it has made the output's folders removes those it
// made, deepest first and each only while empty: a folder that was there
// before, or one holding what a rerun takes over, stays.
TEST(RunLifecycle, ARefusedRunRemovesTheEmptyFoldersItMadeAndNoOther) {
  Fixture fx;
  const fs::path mine = fx.dir / "mine";
  fs::create_directories(mine);
  std::ofstream(mine / "notes.txt") << "mine";
  struct Case {
    std::string what;
    fs::path out;
    bool scale_stores_zero;  // else the third chunk's read fails
    std::vector<fs::path> gone, kept;
  };
  const std::vector<Case> cases = {
      {"two new folders, a scale only the values refuse", fx.dir / "a" / "b" / "x.vesk", true, {fx.dir / "a"}, {}},
      {"a new folder in one of the user's", mine / "new" / "x.vesk", true, {mine / "new"}, {mine / "notes.txt"}},
      {"a working folder left for the rerun", fx.dir / "c" / "x.vesk", false, {}, {fx.dir / "c" / "x.vesk.parts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = std::make_unique<test::FakeCube>(2, 32, 32, 1);
    src->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
    EncodeTiledOptions options = small_options();
    if (c.scale_stores_zero) {
      options.data_scale = std::vector<double>{1e-8};
    } else {
      src->fail_window_at = std::make_pair(std::int64_t{16}, std::int64_t{0});
      src->fail_after_reads = 2;  // while chunks train, after the values were read
    }
    EXPECT_ANY_THROW(printed([&] { tiled::encode_tiled_source(std::move(src), "/data/cube", c.out, options); }));
    for (const fs::path& p : c.gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : c.kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(c.out));
  }
  EXPECT_EQ(test::read_text(mine / "notes.txt"), "mine");
}

// A working folder that a run refused before its first chunk left holds its
// record alone: the run that takes it says what it held, not that chunks are
// trained again.
TEST(RunLifecycle, AWorkingFolderHoldingNoChunkIsTakenSayingWhatItHeld) {
  Fixture fx;
  const fs::path out = fx.dir / "x.vesk";
  const fs::path parts = tiled::parts_dir_for(out);
  const auto cube = [](bool fail) {
    auto src = std::make_unique<test::FakeCube>(2, 32, 32, 1);
    src->dates = std::vector<DateTime>{DateTime(2023, 5, 1), DateTime(2023, 5, 9)};
    if (fail) {
      src->fail_window_at = std::make_pair(std::int64_t{16}, std::int64_t{0});
      src->fail_after_reads = 2;  // while chunks train, after the values were read
    }
    return src;
  };
  struct Case {
    std::string what;
    std::function<void()> leave;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"a run of other settings whose only chunk failed to read",
       [&] {
         EncodeTiledOptions some = small_options();
         some.quantization_bit = 16;
         some.only_tiles = std::vector<std::array<std::int64_t, 2>>{{1, 0}};
         EXPECT_ANY_THROW(printed([&] { tiled::encode_tiled_source(cube(true), "/data/cube", out, some); }));
       },
       "a run with other settings (quantization_bit differs)"},
      {"the record of an earlier version",
       [&] {
         fs::create_directories(parts);
         std::ofstream(parts / "run.json")
             << R"({"format": "vesk-tiled-run", "version": 1, "settings": {"input": "/data/cube"}})";
       },
       "a run that predates input checks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.leave();
    ASSERT_TRUE(fs::exists(parts / "run.json"));
    std::string text;
    ASSERT_NO_THROW(text =
                        printed([&] { tiled::encode_tiled_source(cube(false), "/data/cube", out, small_options()); }));
    EXPECT_NE(text.find(fmt::format("[encode_tiled] working folder {} holds no chunk, only the record of {}; this run "
                                    "takes it\n",
                                    fs::weakly_canonical(parts).string(), c.held)),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("trained again"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_FALSE(fs::exists(parts));
  }
}

// ---- 4. a kill around the preview bake ----------------------------------------------------

// Runs the encoding of `in` into `out` in a child process and kills it as soon
// as `moment` holds; true when the kill landed while the child still ran.
bool run_killed(const fs::path& in, const fs::path& out, const std::function<bool()>& moment) {
  return test::run_killed_when([&] { encode_tiled(in, out, small_options()); }, moment).killed;
}

TEST(RunLifecycle, ContainerInPlaceAlwaysHasItsPreviewAndAKilledBakeOnlyAssemblesAgain) {
  Fixture fx;
  const fs::path in = fx.dir / "in";
  write_folder(in);
  const auto there = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  // The first moment the output exists: it already carries its preview.
  const fs::path out = fx.dir / "a.vesk";
  run_killed(in, out, [&] { return there(out); });
  {
    Container box(out);
    EXPECT_TRUE(box.has_sidecar("overview.tif"));
  }
  // Killed once the container is assembled, while its preview is baked: the
  // rerun trains nothing.
  const fs::path out2 = fx.dir / "b.vesk";
  const fs::path assembled = fx.dir / "b.vesk.parts" / "container" / "b.vesk";
  const bool landed = run_killed(in, out2, [&] { return there(assembled); });
  const std::string text = printed([&] { encode_tiled(in, out2, small_options()); });
  if (landed) {
    std::size_t skipped = 0;
    for (std::size_t at = text.find("skip existing"); at != std::string::npos;
         at = text.find("skip existing", at + 1)) {
      ++skipped;
    }
    EXPECT_EQ(skipped, 4u) << text;
    EXPECT_NE(text.find("[encode_tiled] 4 chunks: 0 trained, 4 taken over"), std::string::npos) << text;
  }
  Container box(out2);
  EXPECT_TRUE(box.has_sidecar("overview.tif"));
  EXPECT_FALSE(there(fx.dir / "b.vesk.parts"));
}

// ---- 6. declared sizes ----------------------------------------------------------------------

TEST(RunLifecycle, PlansBeyondWhatAMachineOrReaderHoldsAreRefusedWithTheirFigures) {
  Fixture fx;
  // 552 bytes declaring 10^6 x 10^6 pixels of 6 int16 bands, three dates.
  const fs::path in = fx.dir / "big";
  fs::create_directories(in);
  for (const char* d : {"20240108", "20240124", "20240209"}) {
    fs::copy_file(kData / "geotiff-1e6x1e6-declared-552B.tif", in / fmt::format("big_D{}_sr.tif", d));
  }
  struct Case {
    std::string what;
    EncodeTiledOptions options;
    std::string message;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"64-pixel tiles",
       {.xy_tile_size = 64},
       "this plan has 244140625 chunks (1 t-seg x 15625 row x 15625 col): its manifest would take"},
      {"one chunk",
       {.xy_tile_size = -1},
       "the largest chunk of this plan (3 frames x 1000000 x 1000000 pixels x 6 "
       "bands) takes"},
      // 160,000 chunks of a network of about 10^9 weights each: no file system holds them.
      {"the planner's 2500-pixel tiles with a large network",
       {.xy_tile_size = 2500, .params_override = test::large_network_override()},
       "this plan's 160000 chunks hold"},
      {"a block of 4000 x 4000 pixels",
       {.xy_tile_size = 2500, .block_size = {4000, 4000}},
       "block_size [4000, 4000] is larger than the chunks of this plan (2500 x 2500 pixels, halo included)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    const std::string msg = error_text<ValueError>([&] { encode_tiled(in, fx.dir / "big.vesk", c.options); }, &text);
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    // The summary stays short whatever the chunk count.
    EXPECT_LT(text.size(), 400u) << text;
    EXPECT_EQ(fx.dir.listing(), std::vector<std::string>{"big"});
  }
  std::string text;
  error_text<ValueError>([&] { encode_tiled(in, fx.dir / "big.vesk", {.xy_tile_size = 64}); }, &text);
  EXPECT_NE(text.find("[encode_tiled]   row sizes: [64 x 15625]\n"), std::string::npos) << text;
}

TEST(RunLifecycle, LongTileListsArePrintedAsRuns) {
  const tiled::Grid g = tiled::chunk_grid(3, 64 * 17 + 40, 64 * 20 + 30, 64, -1);
  const std::string text = tiled::tiling_summary("folder", 3, 64 * 17 + 40, 64 * 20 + 30, 2, "int16", g);
  EXPECT_NE(text.find("[encode_tiled]   row sizes: [64 x 17, 40]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[encode_tiled]   col sizes: [64 x 20, 30]\n"), std::string::npos) << text;
}

// ---- 12. settings checked at the entry -----------------------------------------------------

TEST(RunLifecycle, BandNamesAndSensorIdsAreCheckedBeforeTheFirstChunk) {
  Fixture fx;
  struct Case {
    std::string what;
    std::function<void(test::FakeCube&, EncodeTiledOptions&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one band name for two bands",
       [](test::FakeCube&, EncodeTiledOptions& o) { (*o.params_override)["band_names"] = Json::array({"red"}); },
       "params_override 'band_names' names 1 band(s) for the 2 bands of /data/cube"},
      {"one sensor id for two frames",
       [](test::FakeCube& c, EncodeTiledOptions&) { c.sensor_ids = std::vector<std::int64_t>{7}; },
       "/data/cube: the source has 1 sensor ids for 2 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto cube = std::make_unique<CountedCube>(reads);
    EncodeTiledOptions o = small_options();
    c.setup(*cube, o);
    const std::string msg = error_text<ValueError>(
        [&] { tiled::encode_tiled_source(std::move(cube), "/data/cube", fx.dir / "x.vesk", o); });
    EXPECT_EQ(msg, c.message);
    EXPECT_EQ(reads->load(), 0);
    EXPECT_TRUE(fx.dir.listing().empty());
  }
}

}  // namespace
}  // namespace vesk
