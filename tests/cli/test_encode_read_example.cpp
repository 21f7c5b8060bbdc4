// The example a user runs after encoding with vesklib (run.sh does): it reads
// a container back against its source folder and summarises it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "../../apps/make_sample/sample_cube.hpp"
#include "../../apps/make_sample/sample_writer.hpp"
#include "cli/vesklib_run.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"

#ifdef ENCODE_READ_PROGRAM

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The container records its bands: a read-back takes them from it, whatever
// the example's default band count for encoding.
TEST(EncodeReadExample, ReadBackTakesTheBandsTheContainerRecords) {
  test::TempDir dir;
  const fs::path in = fs::weakly_canonical(dir.path()) / "three";
  const test::GeoTiffSpec spec{.width = 12, .height = 10, .bands = 3, .type = test::PixelType::Int16};
  for (int t = 0; t < 3; ++t) {
    test::write_geotiff(in / fmt::format("scene_D2024{:02d}01_sr.tif", 1 + 3 * t), spec, [&](int b, int r, int c) {
      return std::round(1000.0 + 300.0 * b + 40.0 * std::sin(0.3 * r + 0.2 * c + t));
    });
  }
  const fs::path container = dir / "three.vesk";
  test::VesklibRun r = test::run_vesklib(dir.path(), {"auto_encode", in.string(), container.string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = test::run_program(ENCODE_READ_PROGRAM, dir.path(), {"--data", in.string(), "--read-back", container.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("cube            3 dates x 10 x 12 pixels x 3 bands\n"));
  EXPECT_THAT(r.out, HasSubstr("\n   3  "));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\n   4  ")));

  // A band count given on the command line is the one the files are read with.
  r = test::run_program(ENCODE_READ_PROGRAM, dir.path(),
                        {"--data", in.string(), "--read-back", container.string(), "--bands", "6"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("encode_read: error: "));
  EXPECT_THAT(r.err, HasSubstr("the file has 3 bands, 6 are needed"));
}

// A learning rate too large for the input stops the example with one line
// naming it, whether the loss stops being finite or, on this sample, the loss
// stays finite and the trained weights go past what the container stores.
TEST(EncodeReadExample, ALearningRateTooLargeForTheInputIsNamed) {
  GDALAllRegister();
  test::TempDir dir;
  const fs::path in = dir / "sample";
  sample::write_sample_folder(sample::SampleCube({.width = 40, .height = 32, .dates = 8}), in);
  const test::VesklibRun r =
      test::run_program(ENCODE_READ_PROGRAM, dir.path(), {"--data", in.string(), "--out", (dir / "out").string(),
                                                          "--lr", "1000000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("encode_read: error: lr: 1000000.0 is not allowed for this input: "));
  EXPECT_THAT(r.err, HasSubstr("; it must be a lower learning rate, at which the "));
  EXPECT_FALSE(fs::exists(dir / "out" / "sample.vesk"));
}

// A refused run leaves nothing behind: no output folder it made (nor the
// folders it made for it), while a folder that was there stays with what it
// held.
TEST(EncodeReadExample, ARefusedRunLeavesNothing) {
  GDALAllRegister();
  test::TempDir dir;
  const fs::path in = dir / "sample";
  sample::write_sample_folder(sample::SampleCube({.width = 40, .height = 32, .dates = 8}), in);
  const fs::path space = dir / "space";
  fs::create_directories(space / "kept");
  { std::ofstream(space / "kept" / "notes.txt") << "mine\n"; }
  const auto names = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const char* out : {"out", "made/for/out", "kept", "kept/out"}) {
    SCOPED_TRACE(out);
    const test::VesklibRun r = test::run_program(
        ENCODE_READ_PROGRAM, dir.path(), {"--data", in.string(), "--out", (space / out).string(), "--lr", "1000000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("encode_read: error: lr: 1000000.0 is not allowed for this input: "));
    EXPECT_EQ(names(space), std::vector<std::string>{"kept"});
    EXPECT_EQ(names(space / "kept"), std::vector<std::string>{"notes.txt"});
  }
}

}  // namespace
}  // namespace vesk

#endif  // ENCODE_READ_PROGRAM
