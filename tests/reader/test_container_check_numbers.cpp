// The full container check refuses a meta.json whose placing or scaling
// numbers are not finite, or whose valid range holds NaN: written as the
// tokens Infinity or NaN, they are no JSON numbers and place, scale or bound
// nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/temp_dir.hpp"
#include "test_reader_fixture.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"

using namespace vesk;
using namespace vesk::reader_test;
using ::testing::HasSubstr;

// Each case writes a container that differs from a valid one in one metadata field, runs the full
// check on it and compares the text of the ValueError, if one came, with the expected part.
TEST(ContainerCheckNumbers, NonFiniteTransformAndBandScalingAreInvalid) {
  test::TempDir dir;
  const TrainedChunk& chunk = pixel_chunk();
  const auto blob = chunk_blob(chunk);
  const Manifest manifest = container_manifest(chunk, static_cast<std::int64_t>(blob.size()));
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(Meta&)> change;
    const char* message;  // empty: valid
  };
  // The unchanged case is the control: it shows that the fixture passes, so a refusal further down
  // comes from the edit alone. The edits index bands 0 and 1, so the fixture chunk needs at least
  // two bands.
  const Case cases[] = {
      {"finite", [](Meta&) {}, ""},
      {"missing_fill NaN stays valid", [&](Meta& m) { m.missing_fill = nan; }, ""},
      {"transform origin infinite", [&](Meta& m) { m.transform = Affine(10, 0, inf, 0, -10, 0); },
       "meta.json: transform coefficient c is Infinity; the format needs a finite number here"},
      {"transform pixel size NaN", [&](Meta& m) { m.transform = Affine(nan, 0, 0, 0, -10, 0); },
       "meta.json: transform coefficient a is NaN"},
      {"band scale infinite", [&](Meta& m) { m.bands[1].scale_factor = -inf; }, "scale_factor of band '"},
      {"band offset NaN", [&](Meta& m) { m.bands[0].add_offset = nan; }, "add_offset of band '"},
      {"valid_range NaN",
       [&](Meta& m) {
         m.bands[0].valid_range = std::vector<double>{nan, 1.0};
       },
       "meta.json: valid_range of band '"},
      {"valid_range open at both ends stays valid",
       [&](Meta& m) {
         // Infinite bounds mean an open range and are accepted; only NaN, which compares with
         // nothing, is refused in valid_range.
         m.bands[0].valid_range = std::vector<double>{-inf, inf};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta meta = container_meta(chunk);
    c.change(meta);
    // The blob and manifest are the same for each case and the file is overwritten, so no state
    // passes from one case to the next.
    const auto file = write_container(dir / "c.vesk", meta, manifest, {{manifest.chunks[0].file, blob}});
    testing::internal::CaptureStdout();
    std::string error;
    try {
      check_container(Container(file));
    } catch (const ValueError& e) {
      error = e.what();
    }
    testing::internal::GetCapturedStdout();
    // With no exception the text stays empty, and comparing it for equality prints the unexpected
    // message when a valid case is refused.
    if (*c.message == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, HasSubstr(c.message));
    }
  }
}
