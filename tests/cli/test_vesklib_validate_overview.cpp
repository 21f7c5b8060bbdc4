// `vesklib validate` on a container with the encoder's own "overview.tif":
// the preview is known, a foreign member is still listed. A container the
// readers cannot read is invalid, its one line naming the member and key.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/dataset_fixture.hpp"
#include "support/deflated_members.hpp"
#include "support/temp_dir.hpp"
#include "vesk/interop/overview.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// What `vesklib validate FILE` prints; `status` its exit status.
std::string validate(const test::TempDir& dir, const fs::path& file, int status = 0) {
  const fs::path out = dir / "validate.txt";
  const std::string cmd = std::string("'") + VESKLIB_PROGRAM + "' validate '" + file.string() + "' >'" +
                          out.string() + "' 2>&1";
  const int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == status) << cmd;
  std::ifstream f(out);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(VesklibValidate, TheEncodersOverviewIsNoUnrecognisedEntry) {
  test::TempDir dir;
  const fs::path p = dataset_test::write_grid(dir / "c.vesk", dataset_test::grid({}));
  ASSERT_TRUE(bake_overview(p, {.max_dim = 7, .verbose = false}));
  EXPECT_NE(validate(dir, p).find("  unrecognised entries: none\n"), std::string::npos) << validate(dir, p);
  test::put_member(p, "notes.txt", "hello");
  EXPECT_NE(validate(dir, p).find("  unrecognised entries: notes.txt\n"), std::string::npos) << validate(dir, p);
}

TEST(VesklibValidate, AnInvalidContainerIsNamedWithItsMemberAndKey) {
  test::TempDir dir;
  const dataset_test::Grid& g = dataset_test::grid({.masks = true});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"meta.json no JSON", [](const fs::path& p) { test::put_member(p, "meta.json", "nope"); },
       "meta.json: Expecting value: line 1 column 1 (char 0)"},
      {"frame dates cut to 2",
       [&](const fs::path& p) {
         Meta m = g.meta;
         m.time->values->resize(2);
         const std::vector<std::uint8_t> text = m.to_json();
         test::put_member(p, "meta.json", std::string(text.begin(), text.end()));
       },
       "meta.json: \"time\" \"values\" holds 2 dates; the format needs one date for each of the 4 frames of "
       "\"shape\""},
      {"overlap 1 for chunks written without",
       [&](const fs::path& p) {
         Manifest m = g.manifest;
         m.overlap = 1;
         const std::vector<std::uint8_t> text = m.to_json(2);
         test::put_member(p, "manifest.json", std::string(text.begin(), text.end()));
       },
       g.manifest.chunks[0].file + ": mask section shape (4, 6, 7) does not fit the chunk shape (4, 7, 8, 2) that its "
                                   "manifest.json \"bounds\" widened by \"overlap\" 1 and \"t_overlap\" 0 give"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dataset_test::write_grid(dir / "c.vesk", g);
    c.change(p);
    EXPECT_EQ(validate(dir, p, 1), p.string() + ": invalid: " + c.reason + "\n");
  }
}

// Every member is read through for its checksum, not only the chunks: a
// damaged preview, metrics record or foreign member is invalid, named as a
// damaged chunk is, and a member that merely inflates far is not.
TEST(VesklibValidate, AMemberThatFailsItsChecksumIsInvalid) {
  test::TempDir dir;
  const dataset_test::Grid& g = dataset_test::grid({});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    int status;
    std::string verdict;  // the report's first line, after "FILE: "
  };
  const auto spoiled = [](const std::string& member) {
    return [member](const fs::path& p) { test::spoil_checksum(p, member); };
  };
  const std::vector<Case> cases{
      {"as written", [](const fs::path&) {}, 0, "valid vesk 0.9 container\n"},
      {"overview.tif", spoiled("overview.tif"), 1, "invalid: overview.tif: CRC error\n"},
      {"metrics.json", spoiled("metrics.json"), 1, "invalid: metrics.json: CRC error\n"},
      {"meta.json", spoiled("meta.json"), 1, "invalid: meta.json: CRC error\n"},
      {"a foreign member", spoiled("notes.txt"), 1, "invalid: notes.txt: CRC error\n"},
      {"a foreign member beside the chunks", spoiled("chunks/README"), 1, "invalid: chunks/README: CRC error\n"},
      {"a chunk", spoiled(g.manifest.chunks[1].file), 1, "invalid: " + g.manifest.chunks[1].file + ": CRC error\n"},
      // Deflated by another tool: 8 MiB of one byte from a few kilobytes.
      {"a foreign member inflating far",
       [](const fs::path& p) { test::put_member(p, "notes.txt", std::string(8u << 20, 'x')); }, 0,
       "valid vesk 0.9 container\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dataset_test::write_grid(dir / "c.vesk", g);
    ASSERT_TRUE(bake_overview(p, {.max_dim = 7, .verbose = false}));
    test::put_member(p, "metrics.json", "{\"psnr\": 40.0}");
    test::put_member(p, "notes.txt", "hello");
    test::put_member(p, "chunks/README", "the chunk blobs");
    c.change(p);
    const std::string out = validate(dir, p, c.status);
    EXPECT_EQ(out.substr(0, p.string().size() + 2 + c.verdict.size()), p.string() + ": " + c.verdict) << out;
    if (c.status != 0) {
      EXPECT_EQ(out, p.string() + ": " + c.verdict);
    }
  }
}

}  // namespace
}  // namespace vesk
