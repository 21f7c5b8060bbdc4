// `vesklib validate` on a container with the encoder's own "overview.tif":
// the preview is known, a foreign member is still listed.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/dataset_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/interop/overview.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string validate(const test::TempDir& dir, const fs::path& file) {
  const fs::path out = dir / "validate.txt";
  const std::string cmd = std::string("'") + VESKLIB_PROGRAM + "' validate '" + file.string() + "' >'" +
                          out.string() + "' 2>&1";
  const int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << cmd;
  std::ifstream f(out);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void add_member(const fs::path& archive, const std::string& name, const std::string& text) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), 0, &err);
  ASSERT_NE(z, nullptr);
  zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
  ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  ASSERT_EQ(zip_close(z), 0);
}

TEST(VesklibValidate, TheEncodersOverviewIsNoUnrecognisedEntry) {
  test::TempDir dir;
  const fs::path p = dataset_test::write_grid(dir / "c.vesk", dataset_test::grid({}));
  ASSERT_TRUE(bake_overview(p, {.max_dim = 7, .verbose = false}));
  EXPECT_NE(validate(dir, p).find("  unrecognised entries: none\n"), std::string::npos) << validate(dir, p);
  add_member(p, "notes.txt", "hello");
  EXPECT_NE(validate(dir, p).find("  unrecognised entries: notes.txt\n"), std::string::npos) << validate(dir, p);
}

}  // namespace
}  // namespace vesk
