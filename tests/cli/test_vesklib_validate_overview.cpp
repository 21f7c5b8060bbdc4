// `vesklib validate` on a container with the encoder's own "overview.tif":
// the preview is known, a foreign member is still listed. A container the
// readers cannot read is invalid, its one line naming the member and key.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/dataset_fixture.hpp"
#include "support/deflated_members.hpp"
#include "support/temp_dir.hpp"
#include "vesk/format/container.hpp"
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
// damaged chunk is.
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

// A member this build cannot read, or would inflate past the bound readers
// hold a member to, may be intact: one no reader reads (a foreign member, a
// chunk member the manifest does not name) is named as not checked with the
// reason and leaves the verdict as it is; one the readers read makes the file
// invalid, named with the reason. The members no reader reads share one
// bound, so that many small ones cannot each inflate a slack's worth.
TEST(VesklibValidate, AMemberThisBuildCannotReadIsNamedWithTheReason) {
  test::TempDir dir;
  const dataset_test::Grid& g = dataset_test::grid({});
  const std::string chunk = g.manifest.chunks[0].file;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    int status;
    std::string verdict;      // the report's first line, after "FILE: "
    std::string not_checked;  // the report's "not checked" line, after its label; empty: no such line
  };
  const auto relabelled = [](const std::string& member, int method) {
    return [member, method](const fs::path& p) { test::relabel_method(p, member, method); };
  };
  const auto encrypted = [](const std::string& member, int method) {
    return [member, method](const fs::path& p) {
      const std::vector<std::uint8_t> bytes = Container(p).read_sidecar(member);
      test::put_member_as(p, member, std::string(bytes.begin(), bytes.end()), ZIP_CM_STORE, method);
    };
  };
  // 8 MiB of one byte deflate to a few kilobytes: past 128:1.
  const auto inflating = [](const std::string& member) {
    return [member](const fs::path& p) { test::put_member_as(p, member, std::string(8u << 20, 'x'), ZIP_CM_DEFLATE); };
  };
  const std::string valid = "valid vesk 0.9 container\n";
  const std::string cannot_inflate = ", which this build cannot inflate";
  const std::string not_decrypted = "encrypted, which this reader does not decrypt";
  std::vector<Case> cases{
      {"as written", [](const fs::path&) {}, 0, valid, ""},
      {"foreign, bzip2 (this build inflates it)",
       [](const fs::path& p) { test::put_member_as(p, "notes.txt", "hello, bzip2", ZIP_CM_BZIP2); }, 0, valid, ""},
      {"foreign, traditional encryption", encrypted("notes.txt", ZIP_EM_TRAD_PKWARE), 0, valid,
       "notes.txt (" + not_decrypted + ")"},
      {"foreign, AES-256", encrypted("notes.txt", ZIP_EM_AES_256), 0, valid, "notes.txt (" + not_decrypted + ")"},
      {"foreign, inflating past the bound", inflating("notes.txt"), 0, valid,
       "notes.txt (directory entry declares 8388608 bytes from "},
      {"chunk member not in the manifest, LZMA",
       [](const fs::path& p) {
         test::put_member_as(p, "chunks/spare.veskc", "no chunk blob", ZIP_CM_STORE);
         test::relabel_method(p, "chunks/spare.veskc", ZIP_CM_LZMA);
       },
       0, valid, "chunks/spare.veskc (compressed by method 14 (LZMA)" + cannot_inflate + ")"},
      {"overview.tif, LZMA", relabelled("overview.tif", ZIP_CM_LZMA), 1,
       "invalid: overview.tif: compressed by method 14 (LZMA)" + cannot_inflate + "\n", ""},
      {"overview.tif, inflating past the bound", inflating("overview.tif"), 1,
       "invalid: overview.tif: directory entry declares 8388608 bytes from ", ""},
      {"metrics.json, encrypted", encrypted("metrics.json", ZIP_EM_TRAD_PKWARE), 1,
       "invalid: metrics.json: " + not_decrypted + "\n", ""},
      {"meta.json, encrypted", encrypted("meta.json", ZIP_EM_TRAD_PKWARE), 1,
       "invalid: meta.json: " + not_decrypted + "\n", ""},
      {"a chunk, encrypted", encrypted(chunk, ZIP_EM_TRAD_PKWARE), 1, "invalid: " + chunk + ": " + not_decrypted + "\n",
       ""},
      {"a chunk, XZ", relabelled(chunk, ZIP_CM_XZ), 1,
       "invalid: " + chunk + ": compressed by method 95 (XZ)" + cannot_inflate + "\n", ""},
      // 1 MiB of zeros each, a kilobyte stored: the first is within the
      // bound, the second takes the two past it.
      {"foreign, many members inflating a little",
       [](const fs::path& p) {
         for (const char* name : {"z0", "z1", "z2"})
           test::put_member_as(p, name, std::string(1u << 20, '\0'), ZIP_CM_DEFLATE);
       },
       0, valid, "z1 (declares 1048576 bytes from "},
  };
  // Methods ZIP tools write that this build does not inflate.
  for (const auto& [method, text] : std::vector<std::pair<int, std::string>>{{ZIP_CM_SHRINK, "1 (shrink)"},
                                                                             {ZIP_CM_IMPLODE, "6 (implode)"},
                                                                             {ZIP_CM_DEFLATE64, "9 (deflate64)"},
                                                                             {ZIP_CM_LZMA, "14 (LZMA)"},
                                                                             {93, "93 (Zstandard)"},
                                                                             {ZIP_CM_XZ, "95 (XZ)"},
                                                                             {ZIP_CM_PPMD, "98 (PPMd)"}}) {
    cases.push_back({"foreign, method " + text, relabelled("notes.txt", method), 0, valid,
                     "notes.txt (compressed by method " + text + cannot_inflate + ")"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dataset_test::write_grid(dir / "c.vesk", g);
    ASSERT_TRUE(bake_overview(p, {.max_dim = 7, .verbose = false}));
    test::put_member(p, "metrics.json", "{\"psnr\": 40.0}");
    test::put_member_as(p, "notes.txt", "hello", ZIP_CM_STORE);
    c.change(p);
    const std::string out = validate(dir, p, c.status);
    EXPECT_EQ(out.substr(0, p.string().size() + 2 + c.verdict.size()), p.string() + ": " + c.verdict) << out;
    const std::string label = "\n  not checked: ";
    const std::size_t at = out.find(label);
    if (c.not_checked.empty()) {
      EXPECT_EQ(at, std::string::npos) << out;
    } else if (at == std::string::npos) {
      ADD_FAILURE() << "no \"not checked\" line in:\n" << out;
    } else {
      EXPECT_EQ(out.substr(at + label.size(), c.not_checked.size()), c.not_checked) << out;
    }
  }
}

}  // namespace
}  // namespace vesk
