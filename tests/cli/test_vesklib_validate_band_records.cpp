// `vesklib validate` on containers that older library-road writers made: a
// band-record count other than the shape's, a "dtype" in the array library's
// spelling. They are valid (every band is read); the report says which bands
// read without a record, or which records go unused.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/dataset_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(VesklibValidate, OtherBandRecordCountsAndTypeSpellingsAreValid) {
  struct Case {
    const char* name;
    std::function<void(dataset_test::Grid&)> change;
    std::string line;  // a line of the report; empty: no band-record line
  };
  const Case cases[] = {
      {"one record for three bands", [](dataset_test::Grid& g) { g.meta.bands.resize(1); },
       "  band records: 1 for the 3 bands; bands 2 to 3 read without one\n"},
      {"two records for three bands", [](dataset_test::Grid& g) { g.meta.bands.resize(2); },
       "  band records: 2 for the 3 bands; band 3 read without one\n"},
      {"five records for three bands",
       [](dataset_test::Grid& g) {
         g.meta.bands.push_back(BandInfo{.name = "extra"});
         g.meta.bands.push_back(BandInfo{.name = "more"});
       },
       "  band records: 5 for the 3 bands; records 4 to 5 unused\n"},
      {"dtype \"<i2\"", [](dataset_test::Grid& g) { g.meta.dtype = "<i2"; },
       "  shape [4, 12, 14, 3] axes [time, y, x, band] dtype <i2\n"},
      {"dtype naming no type", [](dataset_test::Grid& g) { g.meta.dtype = "float24"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dataset_test::Grid g = dataset_test::grid({.C = 3});
    c.change(g);
    const fs::path p = dataset_test::write_grid(dir / "c.vesk", g);
    const fs::path out = dir / "validate.txt";
    const std::string cmd =
        std::string("'") + VESKLIB_PROGRAM + "' validate '" + p.string() + "' >'" + out.string() + "' 2>&1";
    const int raw = std::system(cmd.c_str());
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    const std::string report = s.str();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << report;
    EXPECT_NE(report.find(": valid vesk 0.9 container\n"), std::string::npos) << report;
    if (c.line.empty()) {
      EXPECT_EQ(report.find("band records"), std::string::npos) << report;
    } else {
      EXPECT_NE(report.find(c.line), std::string::npos) << report;
    }
  }
}

}  // namespace
}  // namespace vesk
