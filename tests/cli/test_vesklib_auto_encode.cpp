// The command-line road as a user takes it, each step a separate vesklib
// process: plan only, save a configuration, encode from it, encode directly,
// check and read the container back; an edited configuration retrains; every
// failure ends with one line and a non-zero status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "cli/vesklib_run.hpp"
#include "encoder/compressor_test_util.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kT = 6, kH = 20, kW = 24, kC = 2;
constexpr double kScale = 1e-4;

double field(int t, int b, int r, int c) {
  return 0.2 + 0.1 * b + 0.04 * std::sin(0.25 * r + 0.2 * c) + 0.03 * std::cos(0.9 * t + 0.1 * b);
}

using Result = test::VesklibRun;

Result vesklib(const test::TempDir& dir, const std::vector<std::string>& args, const std::string& env = "") {
  return test::run_vesklib(dir.path(), args, env);
}

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void replace_line(const fs::path& file, const std::string& key, const std::string& line) {
  std::string text = test::read_text(file);
  const std::regex re("\\n(\\s*)" + key + ":[^\\n]*");
  ASSERT_TRUE(std::regex_search(text, re)) << key;
  text = std::regex_replace(text, re, "\n$1" + line, std::regex_constants::format_first_only);
  std::ofstream(file, std::ios::binary) << text;
}

void expect_within_model_error(const fs::path& file);

// The result line of a run that wrote `container` from the GeoTIFFs of the
// folder `input`. The inputs here are tiny, and their containers larger than
// they are, which the line says with both sizes.
std::string wrote_line(const fs::path& container, const fs::path& input) {
  std::uintmax_t input_bytes = 0;
  for (const auto& e : fs::directory_iterator(input)) {
    if (e.path().extension() == ".tif") input_bytes += e.file_size();
  }
  const std::uintmax_t bytes = fs::file_size(container);
  std::string line = "Wrote " + container.string();
  if (bytes > input_bytes) {
    line += fmt::format(", larger than its input: {} bytes from {} bytes of input", bytes, input_bytes);
  }
  return line + "\n";
}

struct Road : ::testing::Test {
  test::TempDir dir;
  fs::path in;
  void SetUp() override {
    in = fs::weakly_canonical(dir.path()) / "tiles";
    const test::GeoTiffSpec spec{
        .width = kW, .height = kH, .bands = kC, .type = test::PixelType::Int16, .nodata = -9999.0};
    for (int t = 0; t < kT; ++t) {
      test::write_geotiff(in / fmt::format("scene_D2024{:02d}{:02d}_sr.tif", 1 + 2 * t, 3 + t), spec,
                          [&](int b, int r, int c) { return std::round(field(t, b, r, c) / kScale); });
    }
  }
};

TEST_F(Road, SavedConfigurationEncodesLikeTheDirectRoadAndReadsBack) {
  // A dry run plans and writes nothing.
  Result r = vesklib(dir, {"auto_encode", in.string(), "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("--- Auto-estimated params"));
  EXPECT_THAT(r.out, HasSubstr("\n\n(dry-run: not training)\n"));
  // The plan's time and memory are a GPU's; the line after it says where
  // training runs here and what bounds a step.
  EXPECT_THAT(r.out, HasSubstr("no downgrades needed.\n\nTraining runs on the CPU (this build has no wgpu runtime): "
                               "the wall time and GPU memory above describe a GPU; VESKLIB_NATIVE_BATCH_CAP=256 "
                               "bounds a step\n\n(dry-run: not training)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Native Training Start")));
  EXPECT_EQ(listing(in).size(), static_cast<std::size_t>(kT));

  const fs::path cfg = dir / "cfg.yaml";
  r = vesklib(dir, {"auto_encode", in.string(), "--save-config", cfg.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The result is the first line.
  EXPECT_TRUE(r.out.starts_with("Configuration saved to " + cfg.string() + "\n")) << r.out;
  EXPECT_EQ(listing(in).size(), static_cast<std::size_t>(kT));
  EXPECT_THAT(test::read_text(cfg), HasSubstr("output_model: \"" + (in / "tiles.vesk").string() + "\""));

  const fs::path container = in / "tiles.vesk";
  r = vesklib(dir, {"compress", "-c", cfg.string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, wrote_line(container, in));
  // Six frames of 20 x 24 pixels make a container larger than themselves.
  EXPECT_THAT(r.out, HasSubstr(", larger than its input: "));
  EXPECT_THAT(r.err, Not(HasSubstr("Training native_cpu:")));  // --quiet: no progress bars
  fs::rename(container, dir / "from_config.vesk");

  r = vesklib(dir, {"auto_encode", in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Training native_cpu:"));  // progress on stderr, as plain lines off a terminal
  ASSERT_TRUE(fs::exists(container));
  {
    // The same settings reach the encoder both ways: the same records, the
    // same network and data range, masks bit for bit. (Weights are compared
    // through the read-back only: CPU training is not bit-reproducible from
    // run to run.)
    const Container a(dir / "from_config.vesk"), b(container);
    EXPECT_EQ(a.meta, b.meta);
    ASSERT_EQ(a.manifest.chunks.size(), 1u);
    ASSERT_EQ(b.manifest.chunks.size(), 1u);
    const ChunkSections x = read_chunk_bytes(a.read_chunk(a.manifest.chunks[0].file));
    const ChunkSections y = read_chunk_bytes(b.read_chunk(b.manifest.chunks[0].file));
    EXPECT_EQ(json_dumps(x.chunk_meta.model_config), json_dumps(y.chunk_meta.model_config));
    EXPECT_EQ(x.chunk_meta.train_data_range, y.chunk_meta.train_data_range);
    EXPECT_EQ(x.chunk_meta.train_time_range, y.chunk_meta.train_time_range);
    EXPECT_EQ(x.chunk_meta.quantization_info.mode, y.chunk_meta.quantization_info.mode);
    EXPECT_EQ(x.chunk_meta.quantization_info.sizes, y.chunk_meta.quantization_info.sizes);
    EXPECT_EQ(x.mask_bytes, y.mask_bytes);
  }

  r = vesklib(dir, {"validate", container.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(": valid "));

  // Both read back within the model's error, in physical units.
  for (const fs::path& file : {container, dir / "from_config.vesk"}) {
    expect_within_model_error(file);
  }
}

void expect_within_model_error(const fs::path& file) {
  VESKDataset ds(file, {.mode = "native_cpu", .threads = 1});
  double sse = 0, worst = 0;
  std::size_t n = 0;
  for (int t = 0; t < kT; ++t) {
    NDArray<float> frame;
    test::printed([&] { frame = ds.read(t); });
    ASSERT_EQ(frame.shape(), (Shape{kH, kW, kC}));
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        for (int b = 0; b < kC; ++b) {
          const double e = std::fabs(frame(std::size_t(y), std::size_t(x), std::size_t(b)) - field(t, b, y, x));
          sse += e * e;
          worst = std::max(worst, e);
          ++n;
        }
      }
    }
  }
  EXPECT_LT(std::sqrt(sse / double(n)), 0.01) << file;
  EXPECT_LT(worst, 0.05) << file;
}

TEST_F(Road, EditedConfigurationRetrainsAndUnchangedOneResumes) {
  const fs::path cfg = dir / "cfg.yaml";
  ASSERT_EQ(vesklib(dir, {"auto_encode", in.string(), "--save-config", cfg.string()}).status, 0);
  const fs::path out = dir / "out" / "x.vesk";
  replace_line(cfg, "output_model", fmt::format("output_model: \"{}\"", out.string()));
  replace_line(cfg, "epochs", "epochs: 4");

  // A folder in the container's way stops the run before it trains, in one line.
  fs::create_directories(out);
  Result r = vesklib(dir, {"compress", "-c", cfg.string(), "--quiet"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr(fmt::format("vesklib compress: error: the output {} is a folder", out.string())));
  EXPECT_THAT(r.err, Not(HasSubstr("Native Training Start")));
  fs::remove(out);

  // A run of some tiles keeps its working folder with the trained chunk and
  // the run record, as an interrupted run leaves it.
  const fs::path some = dir / "some.yaml";
  fs::copy_file(cfg, some);
  replace_line(some, "prefetch_chunks", "prefetch_chunks: true\n  only_tiles: [[0, 0]]");
  ASSERT_EQ(vesklib(dir, {"compress", "-c", some.string(), "--quiet"}).status, 0);

  // The same configuration takes the chunk over: nothing is trained. (The
  // library's notes come on standard error.)
  r = vesklib(dir, {"compress", "-c", cfg.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // No plan is printed here: the line on where training runs speaks of none.
  EXPECT_THAT(r.err, HasSubstr("Training runs on the CPU (this build has no wgpu runtime): VESKLIB_NATIVE_BATCH_CAP=256 "
                               "bounds a step\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("above")));
  EXPECT_THAT(r.err, HasSubstr("skip existing"));
  EXPECT_THAT(r.err, Not(HasSubstr("Native Training Start")));
  const auto first = Container(out).read_chunk("chunks/t0000_y0000_x0000.veskc");

  // Interrupted again, then rerun after an edit: the chunk is trained anew
  // with the edited settings, never mixed with the old model.
  fs::rename(out, dir / "first.vesk");
  ASSERT_EQ(vesklib(dir, {"compress", "-c", some.string(), "--quiet"}).status, 0);
  replace_line(cfg, "epochs", "epochs: 3");
  replace_line(cfg, "decoder_hidden", "decoder_hidden: 16");
  r = vesklib(dir, {"compress", "-c", cfg.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("holds chunks of other settings"));
  EXPECT_THAT(r.err, HasSubstr("epochs=3"));
  EXPECT_NE(Container(out).read_chunk("chunks/t0000_y0000_x0000.veskc"), first);
  EXPECT_EQ(vesklib(dir, {"validate", out.string()}).status, 0);
}

// Every spelling of a train mode the settings take trains, and one that
// trains on the CPU says so: the default written as "", a mode in capitals or
// in mixed case.
TEST_F(Road, EveryTrainModeSpellingTrainsAndSaysWhereTrainingRuns) {
  const fs::path saved = dir / "saved.yaml", cfg = dir / "c.yaml";
  ASSERT_EQ(
      vesklib(dir, {"auto_encode", in.string(), (dir / "o.vesk").string(), "--save-config", saved.string()}).status, 0);
  const std::string no_wgpu = "Training runs on the CPU (this build has no wgpu runtime): ";
  const std::string cpu_mode = "Training runs on the CPU (train mode native_cpu): ";
  const std::pair<std::string, std::string> cases[] = {
      {"\"\"", no_wgpu}, {"\"NATIVE_CPU\"", cpu_mode}, {"\"native_CPU\"", cpu_mode}, {"\"Native_Wgpu\"", no_wgpu}};
  for (const auto& [mode, line] : cases) {
    SCOPED_TRACE(mode);
    fs::copy_file(saved, cfg, fs::copy_options::overwrite_existing);
    replace_line(cfg, "mode", "mode: " + mode);
    replace_line(cfg, "epochs", "epochs: 1");
    fs::remove(dir / "o.vesk");
    const Result r = vesklib(dir, {"compress", "-c", cfg.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(line + "VESKLIB_NATIVE_BATCH_CAP=256 bounds a step\n"));
    EXPECT_EQ(r.out, wrote_line(dir / "o.vesk", in));
  }
}

TEST_F(Road, StandardOutputHoldsTheResultAndQuietOnlyWarnings) {
  // Four chunks: the run says where it stands after each.
  const fs::path out = dir / "four.vesk";
  Result r = vesklib(dir, {"auto_encode", in.string(), out.string(), "--xy-tile-size", "12"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, wrote_line(out, in));
  EXPECT_THAT(r.err, HasSubstr("--- Auto-estimated params"));
  EXPECT_THAT(r.err, HasSubstr("Training native_cpu:"));
  for (int k = 1; k <= 4; ++k) EXPECT_THAT(r.err, HasSubstr(fmt::format("[encode_tiled] chunk {} of 4 done, ", k)));
  EXPECT_THAT(r.err, ::testing::ContainsRegex("chunk 3 of 4 done, [0-9:]+ elapsed, about [0-9:]+ left"));

  // Quiet: the result and nothing else, when nothing goes wrong.
  fs::remove(out);
  r = vesklib(dir, {"auto_encode", in.string(), out.string(), "--xy-tile-size", "12", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, wrote_line(out, in));
  EXPECT_EQ(r.err, "");

  // A quiet dry run: its result is the plan, and nothing else.
  r = vesklib(dir, {"auto_encode", in.string(), out.string(), "--dry-run", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("--- Auto-estimated params")) << r.out;
  EXPECT_TRUE(r.out.ends_with("no downgrades needed.\n")) << r.out;
  EXPECT_EQ(r.err, "");

  // A warning still gets through: a configuration key nobody reads.
  const fs::path cfg = dir / "cfg.yaml";
  ASSERT_EQ(vesklib(dir, {"auto_encode", in.string(), out.string(), "--save-config", cfg.string()}).status, 0);
  std::ofstream(cfg, std::ios::app) << "\nplotting:\n  colours: 3\n";
  fs::remove(out);
  r = vesklib(dir, {"compress", "-c", cfg.string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, wrote_line(out, in));
  EXPECT_EQ(r.err, "Configuration keys not known (ignored): plotting\n");
}

// A dry run and a saved configuration fail where the encoding would fail at
// once, with the same line: for a setting, or for a frame the run refuses
// when it reads it. None echoes a cap it refuses, a run refused for a setting
// leaves no new folder and a refused configuration is not saved.
// What the dry run refuses the run refuses with the same line, before it
// makes anything: no output folder, no working folder.
TEST_F(Road, DryRunAndSaveConfigFailWhereTheEncodingFails) {
  const fs::path out = dir / "new" / "o.vesk", cfg = dir / "c.yaml";
  // Frames 4 to 6 of the fixture in another scale, or in another unit.
  auto write_frames = [&](const std::string& name, double later_scale, const std::string& later_unit,
                          int later_width = kW) {
    const fs::path folder = fs::weakly_canonical(dir.path()) / name;
    for (int t = 0; t < kT; ++t) {
      const test::GeoTiffSpec spec{.width = t < 3 ? kW : later_width,
                                   .height = kH,
                                   .bands = kC,
                                   .type = test::PixelType::Int16,
                                   .nodata = -9999.0,
                                   .scale = t < 3 ? kScale : later_scale,
                                   .unit = t < 3 ? "degC" : later_unit};
      test::write_geotiff(folder / fmt::format("scene_D2024{:02d}{:02d}_sr.tif", 1 + 2 * t, 3 + t), spec,
                          [&](int b, int r, int c) { return std::round(field(t, b, r, c) / kScale); });
    }
    return folder;
  };
  struct Case {
    std::string what;
    fs::path input;
    std::string env;
    std::string refusal;  // after "vesklib auto_encode: error: "
    bool settings;        // refused before the run says what bounds a step
  };
  std::vector<Case> cases;
  for (const std::string cap : {"abc", "-5", "0", "4096x"}) {
    cases.push_back({cap, in, "VESKLIB_NATIVE_BATCH_CAP=" + cap, "VESKLIB_NATIVE_BATCH_CAP must be", true});
  }
  const fs::path scales = write_frames("scales", 10 * kScale, "degC"), units = write_frames("units", kScale, "K");
  cases.push_back({"a frame in another scale", scales, "",
                   (scales / "scene_D20240706_sr.tif").string() +
                       ": differs from scene_D20240103_sr.tif: band 1 scale 0.001 != 0.0001, band 2 scale 0.001 != "
                       "0.0001",
                   false});
  cases.push_back({"a frame in another unit", units, "",
                   (units / "scene_D20240706_sr.tif").string() +
                       ": differs from scene_D20240103_sr.tif: band 1 unit K != degC, band 2 unit K != degC",
                   false});
  const fs::path sizes = write_frames("sizes", kScale, "degC", kW + 2);
  cases.push_back({"a frame of another size", sizes, "",
                   (sizes / "scene_D20240706_sr.tif").string() + ": differs from scene_D20240103_sr.tif: ", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result dry = vesklib(dir, {"auto_encode", c.input.string(), out.string(), "--dry-run"}, c.env);
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(lines(dry.err), 1u) << dry.err;
    EXPECT_THAT(dry.err, HasSubstr("vesklib auto_encode: error: " + c.refusal));
    EXPECT_THAT(dry.out, Not(HasSubstr("bounds a step")));
    EXPECT_THAT(dry.out, Not(HasSubstr("(dry-run: not training)")));
    const Result saved =
        vesklib(dir, {"auto_encode", c.input.string(), out.string(), "--save-config", cfg.string()}, c.env);
    EXPECT_EQ(saved.status, 1);
    EXPECT_THAT(saved.err, HasSubstr(dry.err));
    EXPECT_THAT(saved.err, Not(HasSubstr("bounds a step")));
    EXPECT_EQ(saved.out, "");
    EXPECT_FALSE(fs::exists(cfg));
    const Result run = vesklib(dir, {"auto_encode", c.input.string(), out.string()}, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(dry.err));
    if (c.settings) {
      EXPECT_THAT(run.err, Not(HasSubstr("bounds a step")));
    }
    // Refused before the output's folder or the working folder is made.
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
}

// An output whose folder the run could not make (a file is there, or above
// it) is refused by the dry run as by the run, before anything is trained or
// made: each ends with the same one line naming the output and why.
TEST_F(Road, AnOutputWhoseFolderCannotBeMadeIsRefusedByTheDryRunAsByTheRun) {
  const fs::path file = fs::weakly_canonical(dir.path()) / "a_file";
  std::ofstream(file) << "not a folder";
  struct Case {
    std::string what;
    fs::path out;
    std::string refusal;  // after "vesklib auto_encode: error: "
  };
  const std::vector<Case> cases = {
      {"its folder is a regular file", file / "o.vesk",
       fmt::format("{}: cannot make its folder {}: it exists and is not a folder", (file / "o.vesk").string(),
                   file.string())},
      {"its folder lies under a regular file", file / "sub" / "o.vesk",
       fmt::format("{}: cannot make its folder {}: {} exists and is not a folder", (file / "sub" / "o.vesk").string(),
                   (file / "sub").string(), file.string())},
      {"its folder is a device", "/dev/null/o.vesk",
       "/dev/null/o.vesk: cannot make its folder /dev/null: it exists and is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = "vesklib auto_encode: error: " + c.refusal + "\n";
    const Result dry = vesklib(dir, {"auto_encode", in.string(), c.out.string(), "--dry-run"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.err, line);
    EXPECT_THAT(dry.out, Not(HasSubstr("(dry-run: not training)")));
    const Result run = vesklib(dir, {"auto_encode", in.string(), c.out.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with(line)) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("filesystem error"))) << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("Wrote")));
  }
  EXPECT_EQ(test::read_text(file), "not a folder");
  // Nothing was made beside the file: only the captured output of the runs.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a_file", "stderr.txt", "stdout.txt", "tiles"}));
}

// Everything under `root` as names, kinds and contents, links not followed.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  const auto describe = [](const fs::path& p) {
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) return "link to " + fs::read_symlink(p).string();
    if (fs::is_directory(st)) return std::string("folder");
    if (fs::is_fifo(st)) return std::string("FIFO");  // an open would wait for a writer
    return "file " + test::read_text(p);
  };
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().lexically_relative(root).string()] = describe(e.path());
  }
  return out;
}

// A working folder the run refuses (it is no folder, or holds what no run
// left there) is refused by the dry run too, with the run's line and status,
// and both leave it as it was.
TEST_F(Road, AWorkingFolderTheRunRefusesIsRefusedByTheDryRunAsByTheRun) {
  const fs::path root = fs::weakly_canonical(dir.path());
  const fs::path mine = root / "mine";
  fs::create_directories(mine);
  std::ofstream(mine / "notes.txt") << "mine";
  const auto folder_with = [](const std::string& name, bool as_folder) {
    return [=](const fs::path& parts) {
      fs::create_directories(parts);
      if (!as_folder) {
        std::ofstream(parts / name) << "mine";
        return;
      }
      fs::create_directories(parts / name);
      std::ofstream(parts / name / "notes.txt") << "mine";
    };
  };
  struct Case {
    std::string what;
    std::function<void(const fs::path& parts)> make;
  };
  const std::vector<Case> cases = {
      {"a file of the user's in it", folder_with("notes.txt", false)},
      {"a folder of the user's in it", folder_with("sub", true)},
      {"a symbolic link in it",
       [&](const fs::path& parts) {
         fs::create_directories(parts);
         fs::create_symlink(mine / "notes.txt", parts / "notes.txt");
       }},
      {"a run record another program wrote", folder_with("run.json", false)},
      {"a folder named as the lock file", folder_with("run.lock", true)},
      {"a folder named as a temporary of the run record", folder_with("run.json.0123456789ab.part", true)},
      {"a file where the folder goes", [](const fs::path& parts) { std::ofstream(parts) << "mine"; }},
      {"a symbolic link where the folder goes",
       [&](const fs::path& parts) { fs::create_directory_symlink(mine, parts); }},
      {"a lock file that is a hard link to a file of the user's",
       [&](const fs::path& parts) {
         fs::create_directories(parts);
         fs::create_hard_link(mine / "notes.txt", parts / "run.lock");
       }},
      {"a lock file holding other text", folder_with("run.lock", false)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = root / fmt::format("o{}.vesk", n++);
    const fs::path parts = fs::path(out.string() + ".parts");
    c.make(parts);
    const auto before = tree(root);
    const std::string line = fmt::format(
        "vesklib auto_encode: error: {} exists but was not made by an encoding run (no run record run.json); it is left "
        "as it is: move it away or choose another output\n",
        parts.string());
    const Result dry = vesklib(dir, {"auto_encode", in.string(), out.string(), "--dry-run"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.err, line);
    EXPECT_THAT(dry.out, Not(HasSubstr("(dry-run: not training)")));
    // The captured output of the runs aside, nothing was made, changed or removed.
    const auto same_as_before = [&] {
      auto now = tree(root);
      now.erase("stdout.txt");
      now.erase("stderr.txt");
      auto then = before;
      then.erase("stdout.txt");
      then.erase("stderr.txt");
      EXPECT_EQ(now, then);
    };
    same_as_before();
    const Result run = vesklib(dir, {"auto_encode", in.string(), out.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with(line)) << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("Wrote")));
    same_as_before();
  }
  // What a killed run leaves, regular files of its own names, the dry run
  // accepts as the run takes it, and leaves as it is.
  const fs::path out = root / "left.vesk";
  const fs::path parts = fs::path(out.string() + ".parts");
  fs::create_directories(parts);
  std::ofstream(parts / "run.lock") << "process 1\n";
  std::ofstream(parts / "run.json.0123456789ab.part") << "{";
  const auto left = tree(parts);
  const Result dry = vesklib(dir, {"auto_encode", in.string(), out.string(), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("(dry-run: not training)"));
  EXPECT_EQ(tree(parts), left);
}

// A dry run tries the lock of a working folder as the run does, without
// waiting: one another run holds is refused with the run's line, and a free
// one is let go, as it was.
TEST_F(Road, ADryRunRefusesAWorkingFolderAnotherRunHolds) {
  const fs::path out = fs::weakly_canonical(dir.path()) / "held.vesk";
  const fs::path parts = fs::path(out.string() + ".parts");
  fs::create_directories(parts);
  const std::string record = "process 4242 on elsewhere\n";
  std::ofstream(parts / "run.lock") << record;
  const int fd = ::open((parts / "run.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string line = fmt::format(
      "vesklib auto_encode: error: {} is in use by another encoding run (process 4242 on elsewhere); wait for it to "
      "end or choose another output\n",
      parts.string());
  const Result dry = vesklib(dir, {"auto_encode", in.string(), out.string(), "--dry-run"});
  const Result run = vesklib(dir, {"auto_encode", in.string(), out.string()});
  ::close(fd);
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.err, line);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with(line)) << run.err;
  const Result free = vesklib(dir, {"auto_encode", in.string(), out.string(), "--dry-run"});
  EXPECT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(tree(parts), (std::map<std::string, std::string>{{"run.lock", "file " + record}}));
  EXPECT_FALSE(fs::exists(out));
}

// An output that exists and is no container is left alone on every road
// that writes one: each ends with one line naming it and what it is, before
// anything is trained or made. A container is replaced, by pack too, and
// pack into the folder it packs never packs the output into itself.
TEST_F(Road, AnExistingOutputThatIsNoContainerIsRefusedOnEveryRoad) {
  const fs::path root = fs::weakly_canonical(dir.path());
  // "vesklib auto_encode a.tif b.tif", where the user meant two inputs.
  const fs::path a = root / "a.tif", b = root / "b.tif", notes = root / "notes.txt";
  fs::copy_file(in / "scene_D20240103_sr.tif", a);
  fs::copy_file(in / "scene_D20240304_sr.tif", b);
  std::ofstream(notes) << "mine";
  const fs::path cfg = root / "c.yaml";
  ASSERT_EQ(vesklib(dir, {"auto_encode", a.string(), (root / "new.vesk").string(), "--save-config", cfg.string()})
                .status,
            0);
  replace_line(cfg, "output_model", fmt::format("output_model: \"{}\"", notes.string()));
  // The folder pack reads: a container's members, unpacked.
  const fs::path container = root / "c.vesk";
  ASSERT_EQ(vesklib(dir, {"auto_encode", a.string(), container.string(), "--quiet"}).status, 0);
  const fs::path folder = extract_container(container, root / "unpacked");
  const auto line = [](const char* verb, const fs::path& out, const std::string& is) {
    return fmt::format(
        "vesklib {}: error: the output {} exists and is {}; only a .vesk container or an empty file is replaced: "
        "move it away or choose another output\n",
        verb, out.string(), is);
  };
  const std::string not_a_container = "a file that is not a .vesk container";
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{"auto_encode", a.string(), b.string()}, line("auto_encode", b, "a GeoTIFF")},
      {{"auto_encode", a.string(), b.string(), "--dry-run"}, line("auto_encode", b, "a GeoTIFF")},
      {{"auto_encode", a.string(), notes.string()}, line("auto_encode", notes, not_a_container)},
      {{"auto_encode", a.string(), notes.string(), "--dry-run"}, line("auto_encode", notes, not_a_container)},
      {{"compress", "-c", cfg.string()}, line("compress", notes, not_a_container)},
      {{"pack", folder.string(), notes.string()}, line("pack", notes, not_a_container)},
      {{"pack", folder.string(), b.string()}, line("pack", b, "a GeoTIFF")},
  };
  const auto before = tree(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const Result r = vesklib(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.refusal)) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Native Training Start")));
    auto now = tree(root);
    for (const char* captured : {"stdout.txt", "stderr.txt"}) now.erase(captured);
    auto then = before;
    for (const char* captured : {"stdout.txt", "stderr.txt"}) then.erase(captured);
    EXPECT_EQ(now, then);
  }

  // Packed into the folder it packs, twice: the second container holds the
  // members of the first, not the first container.
  const fs::path inside = folder / "packed.vesk";
  for (int k = 0; k < 2; ++k) {
    const Result r = vesklib(dir, {"pack", folder.string(), inside.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::vector<std::string> members = Container(container).members();
  EXPECT_EQ(Container(inside).members(), members);
  // A container is replaced (by the file pack wrote).
  fs::remove(inside);
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto old_inode = inode(container);
  const Result r = vesklib(dir, {"pack", folder.string(), container.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(inode(container), old_inode);
  EXPECT_EQ(Container(container).members(), members);
}

// A name claimed first with mktemp is an empty file, which holds nothing to
// lose: every road that writes a container replaces it (the dry run takes it).
TEST_F(Road, AnEmptyOutputIsReplacedOnEveryRoad) {
  const fs::path root = fs::weakly_canonical(dir.path());
  const fs::path a = root / "a.tif";
  fs::copy_file(in / "scene_D20240103_sr.tif", a);
  const fs::path made = root / "made.vesk";
  ASSERT_EQ(vesklib(dir, {"auto_encode", a.string(), made.string(), "--quiet"}).status, 0);
  const fs::path folder = extract_container(made, root / "unpacked");
  const fs::path cfg = root / "c.yaml", by_config = root / "by_config.vesk";
  ASSERT_EQ(vesklib(dir, {"auto_encode", a.string(), by_config.string(), "--save-config", cfg.string()}).status, 0);
  struct Case {
    fs::path output;
    std::vector<std::string> args;
    bool writes;
  };
  const std::vector<Case> cases = {
      {root / "dry.vesk", {"auto_encode", a.string(), (root / "dry.vesk").string(), "--dry-run"}, false},
      {root / "run.vesk", {"auto_encode", a.string(), (root / "run.vesk").string(), "--quiet"}, true},
      {by_config, {"compress", "-c", cfg.string(), "--quiet"}, true},
      {root / "packed.vesk", {"pack", folder.string(), (root / "packed.vesk").string()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::ofstream(c.output).flush();
    const Result r = vesklib(dir, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.writes) {
      EXPECT_TRUE(is_vesk_container(c.output));
    } else {
      EXPECT_EQ(fs::file_size(c.output), 0u);
    }
  }
}

// `--save-config FILE` replaces FILE only when it is an empty file or a
// configuration this program wrote; anything else is refused in one line
// naming it and what it is, before the input is read, and nothing is made.
TEST_F(Road, SaveConfigReplacesOnlyAnEmptyFileOrAConfigurationItWrote) {
  const fs::path root = fs::weakly_canonical(dir.path());
  const fs::path a = root / "a.tif";
  fs::copy_file(in / "scene_D20240103_sr.tif", a);
  const fs::path saved = root / "saved.yaml";
  ASSERT_EQ(vesklib(dir, {"auto_encode", in.string(), "--save-config", saved.string()}).status, 0);
  // The first line of every configuration saved by this and earlier builds.
  const std::string heading =
      "# Encoder configuration. Edit any value, then encode with: vesklib compress -c <this file>";
  ASSERT_TRUE(test::read_text(saved).starts_with(heading + "\n"));
  const std::string hand_written = "paths:\n  input_path: " + in.string() + "\ntrain:\n  epochs: 3\n";

  const fs::path victim = root / "victim.tif";
  fs::copy_file(in / "scene_D20240304_sr.tif", victim);
  std::ofstream(root / "notes.yaml") << "mine";
  std::ofstream(root / "hand.yaml") << hand_written;
  std::ofstream(root / "below.yaml") << "# my settings\n" << heading << "\n" << hand_written;
  std::ofstream(root / "longer.yaml") << heading << " (and my notes)\n" << hand_written;
  ASSERT_EQ(::mkfifo((root / "pipe.yaml").c_str(), 0644), 0);
  fs::create_symlink(saved, root / "link.yaml");
  fs::create_symlink(root / "nowhere.yaml", root / "dangling.yaml");
  fs::create_directory(root / "folder.yaml");
  fs::copy_file(fs::path(VESK_TEST_DATA_DIR) / "golden" / "new_lib_nodates.vesk", root / "c.vesk");

  const auto exists_as = [](const fs::path& file, const std::string& is) {
    return fmt::format(
        "the configuration file {} exists and is {}; only a configuration this program wrote or an empty file is "
        "replaced: move it away or choose another file",
        file.string(), is);
  };
  const std::string not_saved = "a file that is not a configuration this program wrote";
  struct Case {
    fs::path input;
    fs::path config;
    std::string refusal;  // after "vesklib auto_encode: error: "
  };
  const std::vector<Case> cases = {
      {in, victim, exists_as(victim, "a GeoTIFF")},
      {in, in / "scene_D20240505_sr.tif",
       fmt::format("the configuration file {} lies in the input folder {}, where a file named scene_D20240505_sr.tif "
                   "is read as an input; choose another name or folder",
                   (in / "scene_D20240505_sr.tif").string(), in.string())},
      {in, in / "new_D20250101.tif",
       fmt::format("the configuration file {} lies in the input folder {}, where a file named new_D20250101.tif is "
                   "read as an input; choose another name or folder",
                   (in / "new_D20250101.tif").string(), in.string())},
      {in, in,
       fmt::format("the configuration file {} is the input folder itself; choose a file apart from the input",
                   in.string())},
      {a, a,
       fmt::format("the configuration file {} is the input file itself; choose a file apart from the input",
                   a.string())},
      {in, root / "notes.yaml", exists_as(root / "notes.yaml", not_saved)},
      {in, root / "hand.yaml", exists_as(root / "hand.yaml", not_saved)},
      {in, root / "below.yaml", exists_as(root / "below.yaml", not_saved)},
      {in, root / "longer.yaml", exists_as(root / "longer.yaml", not_saved)},
      {in, root / "pipe.yaml", exists_as(root / "pipe.yaml", "a FIFO")},
      {in, root / "link.yaml", exists_as(root / "link.yaml", "a symbolic link")},
      {in, root / "dangling.yaml", exists_as(root / "dangling.yaml", "a symbolic link to nothing")},
      {in, root / "folder.yaml", exists_as(root / "folder.yaml", "a folder")},
      {in, root / "c.vesk", exists_as(root / "c.vesk", "a .vesk container")},
  };
  const auto uncaptured = [&] {
    auto now = tree(root);
    for (const char* captured : {"stdout.txt", "stderr.txt"}) now.erase(captured);
    return now;
  };
  const auto before = uncaptured();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.string());
    const Result r = vesklib(dir, {"auto_encode", c.input.string(), "--save-config", c.config.string()});
    EXPECT_EQ(r.status, 1);
    // One line, and no plan: the input was not read.
    EXPECT_EQ(r.err, "vesklib auto_encode: error: " + c.refusal + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(uncaptured(), before);
  }

  // Replaced: an empty file, a configuration saved before, one as an earlier
  // build saved it, edited by hand, and one whose lines end as on Windows.
  std::ofstream(root / "empty.yaml").flush();
  std::ofstream(root / "older.yaml") << heading << "\n# A setting left out is planned or defaulted by the encoder.\n"
                                     << hand_written;
  std::ofstream(root / "crlf.yaml", std::ios::binary) << heading + "\r\npaths:\r\n  input_path: x\r\n";
  for (const char* name : {"empty.yaml", "saved.yaml", "older.yaml", "crlf.yaml"}) {
    SCOPED_TRACE(name);
    const fs::path config = root / name;
    const Result r = vesklib(dir, {"auto_encode", in.string(), "--save-config", config.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Configuration saved to " + config.string() + "\n")) << r.out;
    EXPECT_EQ(test::read_text(config), test::read_text(saved));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
  }
}

TEST_F(Road, FailuresEndWithOneLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"compress", "-c", (dir / "missing.yaml").string()}, "configuration file not found"},
      {{"auto_encode", (dir / "nowhere").string()}, "not found"},
  };
  for (const auto& [args, want] : cases) {
    const Result r = vesklib(dir, args);
    EXPECT_NE(r.status, 0) << args[1];
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(want));
  }
  // Bad options are refused by the parser, before anything is read.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"auto_encode", in.string(), "--block-size", "1,2,3"}, "--block-size"},
      {{"auto_encode", in.string(), "--gpu-mem-gb", "ten"}, "--gpu-mem-gb: must be a number of GB, got ten"},
      {{"auto_encode", in.string(), "--gpu-mem-gb", "1e308"},
       "--gpu-mem-gb: must be a number of GB of at most 10000, got 1e308"},
      {{"auto_encode", in.string(), "--gpu-mem-gb", "-inf"},
       "--gpu-mem-gb: must be a finite number of GB of at most 10000, got -inf"},
      {{"auto_encode", in.string(), "--gpu-mem-gb", "nan"},
       "--gpu-mem-gb: must be a finite number of GB of at most 10000, got nan"},
      {{"compress"}, "--config is required"},
  };
  for (const auto& [args, want] : refused) {
    const Result r = vesklib(dir, args);
    EXPECT_NE(r.status, 0) << args.back();
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(want));
    EXPECT_EQ(listing(in).size(), static_cast<std::size_t>(kT));
  }
  // A configuration with a typo names it, and a value of the wrong kind fails
  // before anything is read.
  std::ofstream(dir / "bad.yaml") << "paths:\n  input_path: " << in.string() << "\ntrain:\n  epochs: lots\n";
  Result r = vesklib(dir, {"compress", "-c", (dir / "bad.yaml").string()});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("train.epochs: expected a whole number"));
}

// A setting outside its domain in a saved configuration stops `compress`
// before anything is made, with one line naming the file, the key, the value
// and what is allowed; so does a data_scale under which the input's values
// store as 0 or go past the float32 range, known once the input's element
// type is, and a learning rate at which the network diverges, known as it
// trains (nothing it made is left).
TEST_F(Road, ConfigurationSettingsOutsideTheirDomainAreRefusedBeforeAnythingIsMade) {
  const fs::path out = dir / "new" / "o.vesk", saved = dir / "saved.yaml", cfg = dir / "c.yaml";
  ASSERT_EQ(vesklib(dir, {"auto_encode", in.string(), out.string(), "--save-config", saved.string()}).status, 0);
  struct Case {
    std::string key, line, refusal;
    std::string then = "";  // later in the same line
  };
  const Case cases[] = {
      {"data_scale", "data_scale: 0", "configuration data.data_scale: 0.0 is not allowed; it must be a number"},
      {"data_scale", "data_scale: 1e-30",
       "configuration data.data_scale: 1e-30 is not allowed for this input: the largest magnitude of its element "
       "type int16, 32768, becomes 3.28e-26, which the float16 chunk slab stores as 0"},
      {"data_scale", "data_scale: 1e300",
       "configuration data.data_scale: 1e+300 is not allowed for this input: the largest magnitude of its element "
       "type int16, 32768, becomes 3.28e+304, more than a chunk's float32 values hold (at most 3.40282e+38), so it "
       "would read back as no data"},
      {"data_scale", "data_scale: 1e38",
       "configuration data.data_scale: 1e+38 is not allowed for this input: the largest magnitude of its element "
       "type int16, 32768, becomes 3.28e+42, more than a chunk's float32 values hold"},
      // One value per band of the input, known once it is opened.
      {"data_scale", "data_scale: [1.0e-04, 1.0e-04, 1.0e-04]",
       "configuration data.data_scale: [0.0001, 0.0001, 0.0001] is not allowed; it must be one number or a list of 2 "
       "numbers, one per band of the input"},
      {"lr", "lr: -1", "configuration train.lr: -1.0 is not allowed; it must be a number above 0"},
      {"lr", "lr: 1e308",
       "configuration train.lr: 1e+308 is not allowed; it must be a number above 0 and at most 1e+37"},
      // Within the domain, but the network diverges on this input: the run
      // stops as it trains and names the setting to lower.
      {"lr", "lr: 1e6",
       "configuration train.lr: 1000000.0 is not allowed for this input: native training stopped at step ",
       ", where the loss became nan; it must be a lower learning rate, at which the loss stays finite\n"},
      {"epochs", "epochs: -5",
       "configuration train.epochs: -5 is not allowed; it must be a whole number from 1 to 2147483647"},
      {"epochs", "epochs: 2147483648",
       "configuration train.epochs: 2147483648 is not allowed; it must be a whole number from 1 to 2147483647"},
      {"xy_hash_size", "xy_hash_size: 64",
       "configuration train.xy_hash_size: 64 is not allowed; it must be a whole number from 0 to 30"},
      {"xy_base_resolution", "xy_base_resolution: 2147483647",
       "configuration train.xy_base_resolution: 2147483647 is not allowed; it must be a whole number from 1 to "
       "1073741824"},
      {"xy_per_level_scale", "xy_per_level_scale: 1e30",
       "configuration train.xy_per_level_scale: 1e+30 is not allowed; with xy_base_resolution"},
      {"train_loss_type", "train_loss_type: \"L1\"",
       "configuration train.train_loss_type: \"L1\" is not allowed; native training currently supports "
       "loss_type='MSE' or 'MSE_RRMSE'"},
      {"mode", "mode: \"warp_drive\"",
       "configuration train.mode: \"warp_drive\" is not allowed; it must be one of \"native_cpu\", \"native_wgpu\""},
      {"mask_mode", "mask_mode: \"sometimes\"", "configuration output.mask_mode: \"sometimes\" is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::copy_file(saved, cfg, fs::copy_options::overwrite_existing);
    replace_line(cfg, c.key, c.line);
    const Result r = vesklib(dir, {"compress", "-c", cfg.string(), "--quiet"});
    EXPECT_EQ(r.status, 1);
    // The error is the last line and one line (a warning may precede it).
    const std::size_t at = r.err.find("vesklib compress: error: " + cfg.string() + ": " + c.refusal);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err.substr(at)), 1u) << r.err;
    EXPECT_THAT(r.err.substr(at), HasSubstr(c.then));
    EXPECT_THAT(r.out, Not(HasSubstr("Wrote")));
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
}

// A train mode this build cannot train stops `compress` before anything is
// made, with the fixed message and the line on this build after it.
TEST_F(Road, ACudaModeThisBuildCannotTrainIsRefusedBeforeAnythingIsMade) {
  const fs::path out = dir / "new" / "o.vesk", cfg = dir / "c.yaml";
  ASSERT_EQ(vesklib(dir, {"auto_encode", in.string(), out.string(), "--save-config", cfg.string()}).status, 0);
  replace_line(cfg, "mode", "mode: \"tcnn_cuda\"");
  const Result r = vesklib(dir, {"compress", "-c", cfg.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vesklib compress: error: train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with "
            "PyTorch CUDA and tiny-cuda-nn's torch bindings importable as 'tinycudann'. This build was made without "
            "the CUDA back end: no build option of this project makes one (VESK_WITH_TORCH adds only the LibTorch "
            "network), so train with a native mode such as \"native_cpu\".\n");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// A data_scale only the values refuse (floating-point values it stores as 0)
// stops the run once the first chunk is read: it leaves neither the working
// folder nor the output's folders it made.
TEST_F(Road, ARunRefusedAsItReadsLeavesNoFolderItMade) {
  const fs::path floats = fs::weakly_canonical(dir.path()) / "floats";
  for (int t = 0; t < kT; ++t) {
    const test::GeoTiffSpec spec{.width = kW, .height = kH, .bands = kC, .type = test::PixelType::Float32};
    test::write_geotiff(floats / fmt::format("scene_D2024{:02d}{:02d}_sr.tif", 1 + 2 * t, 3 + t), spec,
                        [&](int b, int r, int c) { return field(t, b, r, c); });
  }
  const fs::path out = dir / "new" / "deeper" / "o.vesk", cfg = dir / "c.yaml";
  ASSERT_EQ(vesklib(dir, {"auto_encode", floats.string(), out.string(), "--save-config", cfg.string()}).status, 0);
  replace_line(cfg, "data_scale", "data_scale: 1e-50");
  const Result r = vesklib(dir, {"compress", "-c", cfg.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vesklib compress: error: " + cfg.string() +
                               ": configuration data.data_scale: 1e-50 is not allowed for this input: the largest "
                               "magnitude of band 1 in"));
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// A dry run that saves a configuration checks the input's values, which a
// configuration saved to be edited leaves to the run: its refusal says so.
TEST_F(Road, ADryRunThatSavesAConfigurationSaysThatWithoutTheDryRunOneIsWritten) {
  const fs::path floats = fs::weakly_canonical(dir.path()) / "floats";
  for (int t = 0; t < kT; ++t) {
    const test::GeoTiffSpec spec{.width = kW, .height = kH, .bands = kC, .type = test::PixelType::Float32};
    test::write_geotiff(
        floats / fmt::format("scene_D2024{:02d}{:02d}_sr.tif", 1 + 2 * t, 3 + t), spec,
        [&](int b, int r, int c) { return t == 0 && r == 2 && c == 2 ? 1e20 : 10 + field(t, b, r, c); });
  }
  const fs::path out = dir / "o.vesk", cfg = dir / "c.yaml";
  const std::string refusal = "band 1 in chunk [0, 0, 0] keeps values of ";
  const std::string hint = "; --save-config without --dry-run writes a configuration to edit\n";
  Result r = vesklib(dir, {"auto_encode", floats.string(), out.string(), "--save-config", cfg.string(), "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(refusal));
  EXPECT_THAT(r.err, HasSubstr(" beside 1e+20: "));
  EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
  EXPECT_FALSE(fs::exists(cfg));
  r = vesklib(dir, {"auto_encode", floats.string(), out.string(), "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(refusal));
  // The refusal says how to give a valid range through a saved
  // configuration; the line on saving without --dry-run is not added.
  EXPECT_THAT(r.err, HasSubstr("from vesklib auto_encode: save the configuration with --save-config FILE"));
  EXPECT_THAT(r.err, Not(HasSubstr("--save-config without --dry-run")));
  r = vesklib(dir, {"auto_encode", floats.string(), out.string(), "--save-config", cfg.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(cfg));
  // What the saving would refuse as well is said as it is: a frame of
  // another size than the first.
  test::write_geotiff(floats / "scene_D20241231_sr.tif",
                      {.width = kW + 2, .height = kH, .bands = kC, .type = test::PixelType::Float32},
                      [&](int b, int r, int c) { return 10 + field(0, b, r, c); });
  const fs::path other = dir / "d.yaml";
  r = vesklib(dir, {"auto_encode", floats.string(), out.string(), "--save-config", other.string(), "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("scene_D20241231_sr.tif: differs from"));
  EXPECT_THAT(r.err, Not(HasSubstr("--save-config")));
  EXPECT_FALSE(fs::exists(other));
}

}  // namespace
}  // namespace vesk
