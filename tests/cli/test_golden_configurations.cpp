// Configurations users already have: each file of tests/data/golden-configs
// was trained by an earlier build into a valid container from that folder's
// in/, and each stays accepted and encodes to a valid container. A change
// that refuses one of them refuses a file its users keep.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/vesklib_run.hpp"
#include "support/printed.hpp"
#include "support/temp_dir.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/sources/sources.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kGolden = fs::path(VESK_TEST_DATA_DIR) / "golden-configs";

// Listed as the tests are registered: a folder that cannot be read gives no
// case, which the test program reports as a suite without instances.
std::vector<std::string> golden_files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kGolden, ec)) {
    if (e.path().extension() == ".yaml") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// vesklib with `args`, run from `folder` (the files name their input and
// output relative to it).
test::VesklibRun vesklib_in(const fs::path& folder, const std::vector<std::string>& args) {
  return test::run_vesklib(folder, args, "", folder);
}

class GoldenConfiguration : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenConfiguration, IsAcceptedAndEncodesToAValidContainer) {
  const std::string name = GetParam();
  // A copy of the folder, so that nothing is written into the source tree.
  test::TempDir dir;
  fs::copy(kGolden / "in", dir / "in");
  fs::copy_file(kGolden / name, dir / name);
  // A checkout may be read-only; the copy is the test's to remove.
  fs::permissions(dir / "in", fs::perms::owner_all, fs::perm_options::add);

  const test::VesklibRun encoded = vesklib_in(dir.path(), {"compress", "-c", name});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  EXPECT_THAT(encoded.out, HasSubstr("Wrote " + (fs::weakly_canonical(dir.path()) / "out.vesk").string()));
  EXPECT_FALSE(fs::exists(dir / "out.vesk.parts"));

  const test::VesklibRun checked = vesklib_in(dir.path(), {"validate", "out.vesk"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("out.vesk: valid vesk"));
}

INSTANTIATE_TEST_SUITE_P(Files, GoldenConfiguration, ::testing::ValuesIn(golden_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return fs::path(info.param).stem().string();
                         });

// log.yaml trains on log1p of the values: what reads back is the values
// themselves, within 1 % of each band's span (median), and each band's
// quality line prints the RMSE of what reads back.
TEST(GoldenConfigurationLog, ReadsBackTheValuesAndItsQualityLinesSayTheirError) {
  test::TempDir dir;
  fs::copy(kGolden / "in", dir / "in");
  fs::copy_file(kGolden / "log.yaml", dir / "log.yaml");
  fs::permissions(dir / "in", fs::perms::owner_all, fs::perm_options::add);
  const test::VesklibRun encoded = vesklib_in(dir.path(), {"compress", "-c", "log.yaml"});
  ASSERT_EQ(encoded.status, 0) << encoded.err;

  VESKReader reader("native_cpu");
  test::printed([&] { reader.load(dir / "out.vesk"); });
  ASSERT_NE(reader.dataset_meta(), nullptr);
  EXPECT_EQ(reader.dataset_meta()->value("use_log", Json(false)), Json(true));
  std::unique_ptr<DataSource> input = open_source(dir / "in");
  const std::int64_t T = input->T, H = input->H, W = input->W, C = input->C;
  ASSERT_EQ(C, 2);
  // The container holds the input's numbers x data_scale.
  constexpr double kScale = 1e-4;
  std::vector<std::vector<double>> truth(C), errors(C);
  for (std::int64_t t = 0; t < T; ++t) {
    const NDArray<float> in = input->read_window(t, 0, H, 0, W);
    const NDArray<float> got = reader.reconstruct_single_frame(t);
    ASSERT_EQ(got.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::size_t b = i % static_cast<std::size_t>(C);
      if (!std::isfinite(in[i]) || in[i] == -9999.0f) continue;
      truth[b].push_back(kScale * in[i]);
      errors[b].push_back(std::fabs(got[i] - kScale * in[i]));
    }
  }
  const std::string band_names[] = {"blue", "green"};
  for (std::int64_t b = 0; b < C; ++b) {
    SCOPED_TRACE(band_names[b]);
    const auto [lo, hi] = std::minmax_element(truth[b].begin(), truth[b].end());
    const double span = *hi - *lo;
    double squares = 0.0;
    for (const double e : errors[b]) squares += e * e;
    const double rmse = std::sqrt(squares / static_cast<double>(errors[b].size()));
    std::vector<double> sorted = errors[b];
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted[sorted.size() / 2], 0.01 * span);

    const std::string head = "[encode_tiled]   quality " + band_names[b] + ": RMSE=";
    // The encoder's lines go to the standard error.
    const std::size_t at = encoded.err.find(head);
    ASSERT_NE(at, std::string::npos) << encoded.err;
    const double printed = std::stod(encoded.err.substr(at + head.size()));
    EXPECT_NEAR(printed, rmse, 0.05 * rmse) << encoded.err;
  }
}

}  // namespace
}  // namespace vesk
