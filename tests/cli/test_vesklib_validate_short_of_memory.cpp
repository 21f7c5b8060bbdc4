// `vesklib validate` on a good container with too little memory to finish:
// never the verdict "invalid", which a user may act on by deleting the file,
// but "could not be checked" and a status of its own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/dataset_fixture.hpp"
#include "support/sanitized.hpp"
#include "support/temp_dir.hpp"
#include "vesk/format/container.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // -1: ended by a signal
  std::string out;  // the verdict's stream
};

Outcome validate(const fs::path& dir, const fs::path& file, long memory_kb) {
  const fs::path out = dir / "stdout.txt";
  const std::string cmd = "ulimit -v " + std::to_string(memory_kb) + " && " + test::shell_quote(VESKLIB_PROGRAM) +
                          " validate " + test::shell_quote(file.string()) + " >" + test::shell_quote(out.string()) +
                          " 2>/dev/null";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_text(out)};
}

TEST(VesklibValidate, ShortOfMemoryGivesNoVerdict) {
  test::TempDir dir;
  const dataset_test::Grid& g = dataset_test::grid({.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true});
  const fs::path file = dataset_test::write_grid(dir / "g.vesk", g);
  // The least memory the whole check runs in on this machine (its cores set
  // how many helper threads, each with a stack, the program starts).
  long low = 8'000, high = 4'000'000;
  ASSERT_EQ(validate(dir.path(), file, high).status, 0);
  while (high - low > 64) {
    const long mid = (low + high) / 2;
    (validate(dir.path(), file, mid).status == 0 ? high : low) = mid;
  }
  // Below it the check runs out part way, wherever memory ends.
  int not_checked = 0;
  for (long kb = high - 8'000; kb < high; kb += 250) {
    SCOPED_TRACE(std::to_string(kb) + " KB");
    const Outcome r = validate(dir.path(), file, kb);
    // The program loader, or a library that ends the process on its own
    // (libnuma: "Out of memory allocating bitmask", status 1), may stop it
    // before it says anything of the file.
    if (r.status != 0 && r.out.find(file.string()) == std::string::npos) continue;
    EXPECT_NE(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("invalid"), std::string::npos) << r.out;
    if (r.status == 3) {
      ++not_checked;
      // The verdict alone: no part of a report made before memory ran out.
      EXPECT_EQ(r.out, file.string() + ": could not be checked: out of memory\n");
    }
  }
  RecordProperty("not_checked", not_checked);
}

// Every limit from the least in which the program names `file` to the least
// in which its check passes is tried, in steps far smaller than the width of
// a failure inside libzip's reading of the central directory: none says
// "invalid", and the sweep meets the check running out of memory.
void expect_never_invalid_short_of_memory(const fs::path& dir, const fs::path& file) {
  const auto names_file = [&](long kb) { return validate(dir, file, kb).out.find(file.string()) != std::string::npos; };
  long high = 4'000'000;
  ASSERT_EQ(validate(dir, file, high).status, 0);
  // The least memory the whole check runs in, and below it the least in
  // which the program gets as far as the file.
  long low = 8'000;
  while (high - low > 16) {
    const long mid = (low + high) / 2;
    (validate(dir, file, mid).status == 0 ? high : low) = mid;
  }
  long reach = 8'000, top = high;
  while (top - reach > 16) {
    const long mid = (reach + top) / 2;
    (names_file(mid) ? top : reach) = mid;
  }
  int not_checked = 0;
  for (long kb = top; kb < high; kb += 32) {
    SCOPED_TRACE(std::to_string(kb) + " KB");
    const Outcome r = validate(dir, file, kb);
    if (r.status != 0 && r.out.find(file.string()) == std::string::npos) continue;
    EXPECT_NE(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("invalid"), std::string::npos) << r.out;
    not_checked += r.status == 3;
  }
  EXPECT_GT(not_checked, 0);
}

// The archive of a good container with thousands of members read short of
// memory: libzip says of a central-directory entry it could not allocate that
// the file is "Not a zip archive". Such a container made here, and the one
// where a user met it.
TEST(VesklibValidate, ManyMembersShortOfMemoryAreNeverInvalid) {
  if (test::kAddressSanitized) {
    GTEST_SKIP() << "the address sanitizer's reservations leave no room for an address-space limit";
  }
  test::TempDir dir;
  const dataset_test::Grid& g = dataset_test::grid({});
  std::vector<NamedBytes> chunks, sidecars;
  for (std::size_t i = 0; i < g.blobs.size(); ++i) chunks.emplace_back(g.manifest.chunks[i].file, g.blobs[i]);
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    sidecars.emplace_back("side/m" + std::string(5 - n.size(), '0') + n + ".txt",
                          std::vector<std::uint8_t>(10, static_cast<std::uint8_t>('0' + i % 10)));
  }
  {
    SCOPED_TRACE("made here");
    expect_never_invalid_short_of_memory(
        dir.path(), write_container(dir / "many.vesk", g.meta, g.manifest, chunks, {.sidecars = sidecars}));
  }
  {
    SCOPED_TRACE("validate-5008-members-ulimit.vesk");
    expect_never_invalid_short_of_memory(
        dir.path(), fs::path(VESK_TEST_DATA_DIR) / "regressions" / "validate-5008-members-ulimit.vesk");
  }
}

}  // namespace
}  // namespace vesk
