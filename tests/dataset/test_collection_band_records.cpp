// Collections of members whose band records are fewer or more than their
// bands (as older library-road writers stored them), and collection files
// an earlier build saved for members without band records ("bands": []):
// every band of the members is answered, and such files extend and refresh.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "dataset_refs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/collection.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using dataset_test::Grid;
using dataset_test::same;

constexpr int kT = 4, kH = 12, kW = 14, kC = 2;
const CollectionOptions kCpu{.mode = "native_cpu", .workers = 1};

// Tile `col` of a row of tiles, its band records changed by `records`.
fs::path write_tile(const fs::path& file, int col, const std::function<void(Meta&)>& records) {
  Grid g = dataset_test::grid({.T = kT, .H = kH, .W = kW, .C = kC, .steps = 40 + col});
  g.meta.transform = Affine(10, 0, 500000.0 + col * kW * 10.0, 0, -10, 4000000);
  records(g.meta);
  return fs::weakly_canonical(dataset_test::write_grid(file, g));
}

// A point in tile `col`, answered by the collection as by reading the tile.
void expect_answers_every_band(VESKCollection& c, const fs::path& tile, int col) {
  NDArray<double> p(Shape{1, 2}, std::vector<double>{500005.0 + col * kW * 10.0, 3999995.0});
  const NDArray<float> direct = VESKDataset(tile, {.mode = "native_cpu"}).query(p);
  ASSERT_EQ(direct.shape(), (Shape{1, kT, kC}));
  const QueryResult r = c.query({.points = p});
  ASSERT_EQ(r.shape, (Shape{1, kT, kC}));
  for (std::size_t j = 0; j < std::size_t{kT * kC}; ++j) EXPECT_TRUE(same(r.values().data()[j], direct[j])) << j;
}

// A band past the records is a band without one (B2); a record past the
// bands is unused. Two such members join, and the saved file loads again.
TEST(CollectionMembership, MembersWithOtherBandRecordCountsAnswerEveryBand) {
  struct Case {
    const char* name;
    std::function<void(Meta&)> records;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"one record for two bands", [](Meta& m) { m.bands.pop_back(); }, {"b0", "B2"}},
      {"three records for two bands", [](Meta& m) { m.bands.push_back(BandInfo{.name = "extra"}); }, {"b0", "b1"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const fs::path dir = dataset_test::temp_dir("collection_band_record_counts");
    const fs::path a = write_tile(dir / "a.vesk", 0, cs.records), b = write_tile(dir / "b.vesk", 1, cs.records);
    VESKCollection c(std::nullopt, kCpu);
    ASSERT_EQ(c.add(std::vector<fs::path>{a, b}), 2);
    EXPECT_EQ(c.band_names(), cs.names);
    expect_answers_every_band(c, a, 0);
    expect_answers_every_band(c, b, 1);
    VESKCollection reloaded(c.save(dir / "c.json"), kCpu);
    EXPECT_EQ(reloaded.band_names(), cs.names);
    expect_answers_every_band(reloaded, b, 1);
    EXPECT_EQ(reloaded.add(a), 1);  // a refresh
  }
}

// A collection file as an earlier build saved it: "bands" held the
// members' own records, [] for members without any. It answers every band
// of its members, takes a second such member, refreshes the first, and is
// saved with a record for each band.
TEST(CollectionFile, AnEarlierBuildsBandListExtendsAndAnswersEveryBand) {
  struct Case {
    const char* name;
    std::function<void(Meta&)> records;
    std::string bands;                  // the file's "bands", as that build wrote it
    std::vector<std::string> names;     // once extended
  };
  const Case cases[] = {
      {"members without band records", [](Meta& m) { m.bands.clear(); }, "[]", {"B1", "B2"}},
      {"one record for two bands", [](Meta& m) { m.bands.pop_back(); },
       R"([{"name": "b0", "scale_factor": 1.0, "add_offset": 0.0}])", {"b0", "B2"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const fs::path dir = dataset_test::temp_dir("collection_earlier_band_list");
    const fs::path a = write_tile(dir / "a.vesk", 0, cs.records), b = write_tile(dir / "b.vesk", 1, cs.records);
    const Meta meta = VESKDataset(a, {.mode = "native_cpu"}).meta();
    std::string times;
    for (const std::string& t : *meta.time->values) times += (times.empty() ? "" : ", ") + json_dumps(Json(t));
    const fs::path file = dir / "old.json";
    std::ofstream(file) << fmt::format(R"({{
  "format": "vesk_collection",
  "version": "1.0",
  "crs": "{}",
  "resolution": [10.0, 10.0],
  "bands": {},
  "timestamps": [{}],
  "bounds": [500000.0, 3999880.0, 500140.0, 4000000.0],
  "members": [
    {{
      "id": "a",
      "href": "a.vesk",
      "bbox": [500000.0, 3999880.0, 500140.0, 4000000.0],
      "shape": [{}, {}, {}, {}],
      "size_bytes": {},
      "modified_ns": 0
    }}
  ]
}}
)",
                                       *meta.crs, cs.bands, times, kT, kH, kW, kC, fs::file_size(a));
    VESKCollection c(file, kCpu);
    if (cs.bands == "[]") {
      EXPECT_EQ(c.band_names(), cs.names);
      expect_answers_every_band(c, a, 0);
    }
    EXPECT_EQ(c.add(a), 1);  // a refresh
    EXPECT_EQ(c.add(b), 1);
    EXPECT_EQ(c.band_names(), cs.names);
    expect_answers_every_band(c, a, 0);
    expect_answers_every_band(c, b, 1);
    c.save();
    std::ifstream saved(file);
    const Json doc = Json::parse(saved);
    EXPECT_EQ(doc["bands"].size(), std::size_t{kC});
    VESKCollection reloaded(file, kCpu);
    EXPECT_EQ(reloaded.members().size(), 2u);
    expect_answers_every_band(reloaded, b, 1);
  }
}

}  // namespace
}  // namespace vesk
