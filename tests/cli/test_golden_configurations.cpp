// Configurations users already have: each file of tests/data/golden-configs
// was trained by an earlier build into a valid container from that folder's
// in/, and each stays accepted and encodes to a valid container. A change
// that refuses one of them refuses a file its users keep.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "cli/vesklib_run.hpp"
#include "support/temp_dir.hpp"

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

}  // namespace
}  // namespace vesk
