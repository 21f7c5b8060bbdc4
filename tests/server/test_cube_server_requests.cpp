// Requests a front end may send on behalf of anyone: oversized band
// selections, modes this build cannot decode in, paths made to forge log
// lines, and failures whose messages must not hand out server paths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/dataset_fixture.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/server/cube_server.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using dataset_test::GridSpec;
using testing::HasSubstr;
using testing::Not;

// Checks how a cube service answers requests it should bound or refuse, and what it then tells the
// caller and the log. The suite writes one sound and one damaged dataset into a shared root, and
// each test builds its own service over that root. Tests load a dataset by relative path, read
// pixels through the returned id, and compare the exception text with captured stderr. The helper
// below splits captured output so that lines can be counted; a final newline adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CubeRequests : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite; the tests only read these datasets, so their
  // order does not matter.
  static void SetUpTestSuite() {
    root_ = dataset_test::temp_dir("cube_requests");
    const auto& g = dataset_test::grid(GridSpec{.masks = true});
    dataset_test::write_grid(root_ / "tiles.vesk", g);
    // The lower-right chunk's blob cut in half: it cannot be loaded.
    const std::string bad = g.manifest.chunks[3].file;
    // Integer division keeps the first half of the blob, while the manifest still lists the chunk.
    std::vector<std::uint8_t> cut(g.blobs[3].begin(), g.blobs[3].begin() + static_cast<std::ptrdiff_t>(g.blobs[3].size() / 2));
    dataset_test::write_grid(root_ / "damaged.vesk", g, {}, {{bad, cut}});
  }
  static inline fs::path root_;
};

TEST_F(CubeRequests, BandSelectionIsBounded) {
  struct Case {
    // Zero can serve as the marker for the default because the service refuses it as a real option
    // value, as the last check of this test shows.
    std::size_t per_band;  // 0: the default
    std::size_t entries;
    bool served;
  };
  // The cube has 2 bands.
  const Case cases[] = {{0, 8, true}, {0, 9, false}, {0, 1000000, false}, {1, 2, true}, {1, 3, false}};
  for (const Case& c : cases) {
    CubeServiceOptions options;
    if (c.per_band > 0) options.band_selection_per_band = c.per_band;
    CubeService service(root_, options);
    const std::string id = service.load("tiles.vesk", "native_cpu");
    // Every entry is band 0, so repeats count towards the limit, and a served request returns them
    // all instead of merging them.
    const std::vector<std::int64_t> bands(c.entries, 0);
    if (c.served) {
      const Json a = service.pixel_series(id, 1, 1, bands);
      EXPECT_EQ(a["bands"].size(), c.entries);
      EXPECT_EQ(a["series"][0]["values"].size(), c.entries);
    } else {
      try {
        service.pixel_series(id, 1, 1, bands);
        ADD_FAILURE() << c.entries << " band entries served";
      } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("band_indices lists " + std::to_string(c.entries) + " bands"));
      }
    }
  }
  EXPECT_THROW(CubeService(root_, {.band_selection_per_band = 0}), ValueError);
}

TEST_F(CubeRequests, ModeWithoutADecoderIsRefusedAtLoad) {
  CubeService service(root_);
  testing::internal::CaptureStderr();
  try {
    service.load("tiles.vesk", "native_cuda");
    ADD_FAILURE() << "a cube no decoder here can read was loaded";
  } catch (const ValueError& e) {
    // Compared whole, so neither the real root nor the decoder's reason can slip into the message;
    // both go to the log line checked below.
    EXPECT_EQ(std::string(e.what()), "cannot load 'tiles.vesk' (read as <root>/tiles.vesk)");
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[cube_server] cannot load 'tiles.vesk' (" +
                             (fs::canonical(root_) / "tiles.vesk").string() + "): mode native_cuda: "));
  EXPECT_EQ(service.loaded_count(), 0u);
  // The same file loads in another mode, so the refusal came from the mode and left the service
  // usable.
  EXPECT_NO_THROW(service.load("tiles.vesk", "native_cpu"));
}

TEST_F(CubeRequests, ErrorsNameTheCubeNotTheServerPath) {
  CubeService service(root_);
  testing::internal::CaptureStdout();
  // Loading succeeds despite the cut blob; the damage shows only when a pixel of that chunk is
  // decoded.
  const std::string id = service.load("damaged.vesk", "native_cpu");
  testing::internal::CaptureStderr();
  try {
    service.pixel_series(id, 9, 11);  // inside the damaged chunk
    ADD_FAILURE() << "a pixel of a chunk that cannot be read was served";
  } catch (const VESKError& e) {
    EXPECT_THAT(e.what(), HasSubstr(id));
    EXPECT_THAT(e.what(), Not(HasSubstr(root_.string())));
    EXPECT_THAT(e.what(), Not(HasSubstr("damaged.vesk")));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  // The log keeps the details.
  EXPECT_THAT(log, HasSubstr("[cube_server] cube " + id + ": pixel (9, 11) cannot be decoded: "));
  EXPECT_THAT(log, HasSubstr("damaged.vesk"));
  // Pixels of sound chunks are still served.
  EXPECT_NO_THROW(service.pixel_series(id, 1, 1));
}

TEST_F(CubeRequests, LoggedRequestsKeepOneLineEach) {
  CubeService service(root_);
  struct Case {
    std::string path, logged;
  };
  // Each raw path is paired with its escaped form. Unescaped, the first would print a second line
  // starting with the server's own prefix.
  const Case cases[] = {
      {"a\n[cube_server] forged.vesk", "a\\n[cube_server] forged.vesk"},
      {"b\r\n.vesk", "b\\r\\n.vesk"},
      {"c\x1b[31m\x7f\t.vesk", "c\\x1b[31m\\x7f\\t.vesk"},
      {"d\\n.vesk", "d\\\\n.vesk"},  // a backslash stays apart from an escape
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(service.load(c.path, "native_cpu"), ValueError);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto lines = lines_of(log);
    // Must stop the test on failure, since lines[0] does not exist when nothing was logged.
    ASSERT_EQ(lines.size(), 1u) << log;
    // The path appears twice, as requested and joined to the root, and both must be escaped.
    EXPECT_THAT(lines[0], HasSubstr("[cube_server] cannot load '" + c.logged + "' (" + fs::canonical(root_).string() +
                                    "/" + c.logged + "): "));
  }
}

}  // namespace
}  // namespace vesk
