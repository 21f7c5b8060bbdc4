// Failures of `vesklib compress` as a user meets them: a configuration that
// is refused and a run the machine has no memory for each end with one
// "error:" line naming the cause and a non-zero status, never an abort.

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kRegressions = fs::path(VESK_TEST_DATA_DIR) / "regressions";

struct Result {
  int status = -1;
  std::string err;
};

// Runs `vesklib compress -c CONFIG` in `dir` with at most `memory_kb` of
// address space, so that a run that asks for more fails at once instead of
// taking the machine's memory.
Result compress(const fs::path& dir, const fs::path& config, long memory_kb = 2000000) {
  const fs::path err = dir / "stderr.txt";
  const std::string cmd = "cd " + test::shell_quote(dir.string()) + " && ulimit -v " + std::to_string(memory_kb) +
                          " && OMP_NUM_THREADS=1 " + test::shell_quote(VESKLIB_PROGRAM) + " compress -c " + test::shell_quote(config.string()) +
                          " >/dev/null 2>" + test::shell_quote(err.string());
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_text(err)};
}

// Lines of `text` that hold `word`.
std::size_t lines_with(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(word) != std::string::npos;
  return n;
}

// The last line of `text`.
std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// One error line, the last one written, and a failure status (not a signal).
void expect_one_error_line(const Result& r, const std::string& message) {
  EXPECT_GT(r.status, 0) << r.err;
  EXPECT_EQ(lines_with(r.err, "error:"), 1u) << r.err;
  EXPECT_THAT(last_line(r.err), HasSubstr("vesklib compress: error: ")) << r.err;
  EXPECT_THAT(last_line(r.err), HasSubstr(message)) << r.err;
}

TEST(VesklibFailures, RefusedConfigurationsEndWithOneErrorLine) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"duplicate key", "paths:\n  input_path: in\ntrain:\n  lr: 0.1\n  lr: 0.2\n",
       "c.yaml: duplicate key train.lr at line 5"},
      {"NaN rate", "train:\n  lr: .nan\n", "c.yaml: configuration train.lr: expected a finite number, got NaN"},
      {"reversed dates", "data:\n  global_start_date: \"2024-05-01\"\n  global_end_date: \"2024-01-01\"\n",
       "c.yaml: configuration data.global_end_date 2024-01-01 is before data.global_start_date 2024-05-01"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "c.yaml", std::ios::trunc) << c.text;
    SCOPED_TRACE(c.name);
    expect_one_error_line(compress(dir.path(), dir / "c.yaml"), c.message);
  }
  // 2 KB of nested aliases; once expanded until the memory ran out.
  expect_one_error_line(compress(dir.path(), kRegressions / "config-yaml-alias-bomb.yaml"),
                        "config-yaml-alias-bomb.yaml: the YAML value of lol");
}

// Two dated frames of 3000 x 3000 pixels in 200 bands, declared but never
// written (sparse files of a few hundred KB): the one chunk of the run needs
// 7.2 GB, more than the address space it is given.
void write_sparse_frames(const fs::path& folder) {
  GDALAllRegister();
  fs::create_directories(folder);
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  ASSERT_NE(gtiff, nullptr);
  const char* options[] = {"SPARSE_OK=TRUE", "TILED=YES", "INTERLEAVE=BAND", nullptr};
  OGRSpatialReference srs;
  srs.importFromEPSG(32633);
  for (const char* date : {"20240108", "20240118"}) {
    const fs::path path = folder / (std::string("s_D") + date + "_sr.tif");
    GDALDataset* ds = gtiff->Create(path.c_str(), 3000, 3000, 200, GDT_Int16, const_cast<char**>(options));
    ASSERT_NE(ds, nullptr);
    double gt[6] = {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};
    ds->SetGeoTransform(gt);
    ds->SetSpatialRef(&srs);
    GDALClose(ds);
  }
}

TEST(VesklibFailures, RunOutOfMemoryEndsWithOneErrorLine) {
  test::TempDir dir;
  write_sparse_frames(dir / "big");
  std::ofstream(dir / "big.yaml") << "paths:\n  input_path: \"big\"\n  output_model: \"big.vesk\"\n"
                                  << "train:\n  epochs: 1\n  mode: \"native_cpu\"\ntiled:\n  xy_tile_size: 3000\n";
  const Result r = compress(dir.path(), dir / "big.yaml");
  expect_one_error_line(r, "vesklib compress: error: out of memory: ");
  EXPECT_THAT(r.err, Not(HasSubstr("bad_alloc")));
  EXPECT_FALSE(fs::exists(dir / "big.vesk"));
}

}  // namespace
}  // namespace vesk
