// A collection file is a list of claims about its members: a member whose
// container disagrees with them is refused when it is opened, naming the
// member and the field, and values no container can have are refused when
// the file is loaded. One member listed tens of thousands of times, and CRS
// texts that name files, are handled as the hostile inputs they are.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dataset_refs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/dataset/collection.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using dataset_test::same;

const fs::path kData = fs::path(VESK_SOURCE_DIR) / "tests" / "dataset" / "data";

Json read_json(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return json_loads(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
}

void write_json(const fs::path& path, const Json& doc) { std::ofstream(path, std::ios::binary) << json_dumps(doc, 2); }

// The collection file of the sample encoding, as found with its timestamps
// reversed: one member "a" (a.vesk beside the file), 36 frames of 128 x 128
// pixels of 30 m, six bands B1..B6 in EPSG:32633.
Json reversed_file() { return read_json(kData / "collection-timestamps-reversed.json"); }

// `doc` with its timestamps in the order the container holds them.
Json in_order(Json doc) {
  std::reverse(doc["timestamps"].begin(), doc["timestamps"].end());
  return doc;
}

// A container that is what the collection file says of member "a", apart
// from the order of the timestamps (written in time order).
fs::path write_member(const fs::path& dir) {
  const Json doc = in_order(reversed_file());
  dataset_test::Grid g = dataset_test::grid({.T = 36, .H = 128, .W = 128, .C = 6, .ny = 1, .nx = 1, .steps = 1});
  g.meta.crs = doc["crs"].get<std::string>();
  g.meta.transform = Affine(30, 0, 600000, 0, -30, 5300040);
  g.meta.bands.clear();
  for (const Json& b : doc["bands"]) g.meta.bands.push_back(BandInfo{.name = b["name"].get<std::string>()});
  g.meta.time->values = std::vector<std::string>{};
  for (const Json& t : doc["timestamps"]) g.meta.time->values->push_back(t.get<std::string>());
  g.meta.time->global_start = g.meta.time->values->front();
  g.meta.time->global_end = g.meta.time->values->back();
  // The chunk covers the same dates.
  ChunkSections cs = read_chunk_bytes(g.blobs[0]);
  cs.chunk_meta.train_time_range->start = *g.meta.time->global_start;
  cs.chunk_meta.train_time_range->end = *g.meta.time->global_end;
  g.blobs[0] = write_chunk_bytes(cs.chunk_meta, cs.weights_bytes, cs.mask_bytes, cs.residual_bytes);
  g.manifest.chunks[0].size_bytes = static_cast<std::int64_t>(g.blobs[0].size());
  return dataset_test::write_grid(dir / "a.vesk", g);
}

const NDArray<double> kPoint(Shape{1, 2}, std::vector<double>{601005.0, 5299005.0});

TEST(CollectionFile, AMemberDisagreeingWithTheFileIsRefusedNamingTheField) {
  const fs::path dir = dataset_test::temp_dir("collection_records");
  const fs::path a = write_member(dir);
  // A CRS text that names a file holding the right CRS: never opened.
  std::ofstream(dir / "crs.txt") << "EPSG:32633";
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;  // of the file with its timestamps in order
    std::string field;                // empty: the file is right
  };
  const std::vector<Case> cases = {
      {"timestamps in order", [](Json&) {}, ""},
      {"timestamps reversed, as found", [](Json& d) { d = reversed_file(); }, "timestamps"},
      {"one frame less", [](Json& d) { d["timestamps"].erase(d["timestamps"].size() - 1); }, "timestamps"},
      {"a band renamed", [](Json& d) { d["bands"][5]["name"] = "B7"; }, "bands"},
      {"a band left out", [](Json& d) { d["bands"].erase(5); }, "bands"},
      {"another crs", [](Json& d) { d["crs"] = "EPSG:4326"; }, "crs"},
      {"a crs naming a file", [&](Json& d) { d["crs"] = (dir / "crs.txt").string(); }, "crs"},
      {"another resolution",
       [](Json& d) {
         d["resolution"] = Json::array({20.0, 20.0});
       },
       "resolution"},
      {"another member shape", [](Json& d) { d["members"][0]["shape"][3] = 5; }, "shape"},
      {"another member box", [](Json& d) { d["members"][0]["bbox"][2] = 603900.0; }, "bbox"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Json doc = in_order(reversed_file());
    cs.edit(doc);
    write_json(dir / "c.json", doc);
    VESKCollection c(dir / "c.json", {.mode = "native_cpu", .workers = 1});
    const CollectionQuery q{.points = kPoint, .time = TimeValue{std::string("2024-01-08T10:30:00Z")}};
    if (cs.field.empty()) {
      // The first frame by date is the container's first frame.
      const QueryResult r = c.query(q);
      VESKDataset ds(a, {.mode = "native_cpu"});
      const NDArray<float> want = ds.query(kPoint, {.time = std::vector<TimeSelector>{std::int64_t{0}}});
      ASSERT_EQ(r.values().size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(same(r.values().data()[k], want[k])) << k;
      continue;
    }
    try {
      c.query(q);
      ADD_FAILURE() << "answered although the file says another " << cs.field;
    } catch (const ValueError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(a.string() + ": collection member 'a' does not match the collection: " + cs.field + ": "),
                std::string::npos)
          << msg;
    }
    EXPECT_EQ(c.open_dataset_count(), 0u);
  }
  // What the message shows of reversed timestamps.
  write_json(dir / "c.json", reversed_file());
  VESKCollection c(dir / "c.json", {.mode = "native_cpu", .workers = 1});
  try {
    c.query({.points = kPoint});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              a.string() +
                  ": collection member 'a' does not match the collection: timestamps: frame 0 is "
                  "'2024-01-08T10:30:00Z' in the container, '2024-12-23T10:30:00Z' in the collection");
  }
}

TEST(CollectionFile, ValuesNoContainerCanHaveAreRefusedAtLoad) {
  const fs::path dir = dataset_test::temp_dir("collection_impossible");
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;  // after "collection file <path>: "
  };
  const std::vector<Case> cases = {
      {"negative size", [](Json& d) { d["members"][0]["size_bytes"] = -403284; },
       "member 'a': size_bytes must be 0 or more, got -403284"},
      {"negative shape", [](Json& d) { d["members"][0]["shape"][1] = -128; },
       "member 'a': shape must hold sizes of 0 or more, got [36, -128, 128, 6]"},
      {"reversed box",
       [](Json& d) {
         d["members"][0]["bbox"] = Json::array({603840.0, 5296200.0, 600000.0, 5300040.0});
       },
       "member 'a': bbox must be four finite numbers (west, south, east, north), got "
       "[603840.0, 5296200.0, 600000.0, 5300040.0]"},
      {"endless box", [](Json& d) { d["members"][0]["bbox"][2] = INFINITY; },
       "member 'a': bbox must be four finite numbers (west, south, east, north), got "
       "[600000.0, 5296200.0, Infinity, 5300040.0]"},
      {"box of no numbers", [](Json& d) { d["members"][0]["bbox"][0] = NAN; },
       "member 'a': bbox must be four finite numbers (west, south, east, north), got "
       "[NaN, 5296200.0, 603840.0, 5300040.0]"},
      {"zero resolution", [](Json& d) { d["resolution"][0] = 0.0; },
       "resolution must hold two positive numbers, got [0.0, 30.0]"},
      {"negative resolution", [](Json& d) { d["resolution"][1] = -30.0; },
       "resolution must hold two positive numbers, got [30.0, -30.0]"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Json doc = in_order(reversed_file());
    cs.edit(doc);
    write_json(dir / "c.json", doc);
    try {
      VESKCollection c(dir / "c.json");
      ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "collection file " + (dir / "c.json").string() + ": " + cs.message);
    }
  }
  // Sizes that are no whole number of 64 bits.
  for (const Json& size : {Json(1.5), Json(1e300), Json(18446744073709551615ull)}) {
    Json doc = in_order(reversed_file());
    doc["members"][0]["size_bytes"] = size;
    write_json(dir / "c.json", doc);
    EXPECT_THROW(VESKCollection(dir / "c.json"), ValueError) << json_dumps(size);
  }
}

// Values of the wrong kind and missing keys name the file and the member
// (or the file's key) as the values no container can have do. A member
// without "href", a band or member that is no object and a resolution of
// one number once left the file out, and a member without "href" gave only
// the bare key.
TEST(CollectionFile, ValuesOfTheWrongKindNameTheFileAndMember) {
  const fs::path dir = dataset_test::temp_dir("collection_wrong_kind");
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string message;  // after "collection file <path>: "
  };
  const std::vector<Case> cases = {
      {"size beyond 64 bits", [](Json& d) { d["members"][0]["size_bytes"] = 1e300; },
       "member 'a': size_bytes must be a whole number, got 1e+300"},
      {"fractional size", [](Json& d) { d["members"][0]["size_bytes"] = 1.5; },
       "member 'a': size_bytes must be a whole number, got 1.5"},
      {"size out of range", [](Json& d) { d["members"][0]["size_bytes"] = 18446744073709551615ull; },
       "member 'a': size_bytes is out of range: 18446744073709551615"},
      {"size as text", [](Json& d) { d["members"][0]["size_bytes"] = "403284"; },
       "member 'a': size_bytes must be a number, got \"403284\""},
      {"fractional modification time", [](Json& d) { d["members"][0]["modified_ns"] = 0.5; },
       "member 'a': modified_ns must be a whole number, got 0.5"},
      {"fractional shape entry", [](Json& d) { d["members"][0]["shape"][1] = 1.5; },
       "member 'a': shape must be a whole number, got 1.5"},
      {"shape as text", [](Json& d) { d["members"][0]["shape"] = "36x128x128x6"; },
       "member 'a': shape must be an array, got \"36x128x128x6\""},
      {"box as text", [](Json& d) { d["members"][0]["bbox"] = "600000 5296200 603840 5300040"; },
       "member 'a': bbox must hold four numbers, got \"600000 5296200 603840 5300040\""},
      {"box entry as text", [](Json& d) { d["members"][0]["bbox"][1] = "5296200"; },
       "member 'a': bbox must be a number, got \"5296200\""},
      {"path as number", [](Json& d) { d["members"][0]["href"] = 7; }, "member 'a': href must be a text"},
      {"resolution as text", [](Json& d) { d["resolution"][0] = "30"; }, "resolution must be a number, got \"30\""},
      {"resolution of one number", [](Json& d) { d["resolution"] = Json::array({30.0}); },
       "key \"resolution\" must hold two numbers, got [30.0]"},
      {"crs as number", [](Json& d) { d["crs"] = 32633; }, "key \"crs\" must be a text or null, got 32633"},
      {"bands as object", [](Json& d) { d["bands"] = d["bands"][0]; },
       "key \"bands\" must be an array, got {\"name\": \"B1\", \"scale_factor\": 1.0, \"add_offset\": 0.0}"},
      {"band as text", [](Json& d) { d["bands"][1] = "B2"; }, "bands must be objects, got \"B2\""},
      {"member as text", [](Json& d) { d["members"][0] = "a.vesk"; }, "members[0] must be an object, got \"a.vesk\""},
      {"member without id", [](Json& d) { d["members"][0].erase("id"); }, "members[0] has no \"id\""},
      {"member without href", [](Json& d) { d["members"][0].erase("href"); }, "member 'a' has no \"href\""},
      {"member without shape", [](Json& d) { d["members"][0].erase("shape"); }, "member 'a' has no \"shape\""},
      {"newer version", [](Json& d) { d["version"] = "2.0"; }, "unsupported VESK collection version: '2.0'"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Json doc = in_order(reversed_file());
    cs.edit(doc);
    write_json(dir / "c.json", doc);
    try {
      VESKCollection c(dir / "c.json");
      ADD_FAILURE() << "loaded";
    } catch (const std::logic_error& e) {  // ValueError, TypeError, KeyError
      EXPECT_EQ(std::string(e.what()), "collection file " + (dir / "c.json").string() + ": " + cs.message);
    }
  }
  // Texts that are no JSON document, and one that is no collection, which
  // names the file once.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"", "collection file " + (dir / "c.json").string() + ": Expecting value: line 1 column 1 (char 0)"},
      {"{\"format\": \"vesk_collection\",",
       "collection file " + (dir / "c.json").string() +
           ": Expecting property name enclosed in double quotes: line 1 column 30 (char 29)"},
      {"{\"format\": \"other\"}", "not a VESK collection: " + (dir / "c.json").string()},
  };
  for (const auto& [text, message] : texts) {
    SCOPED_TRACE(text);
    std::ofstream(dir / "c.json", std::ios::binary) << text;
    try {
      VESKCollection c(dir / "c.json");
      ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// What the repro script makes of a one-member collection file: the same
// member listed again and again under ids m0000000, m0000001, ... The box
// index once counted each box in every cell it reached, which wrapped its
// 32-bit counters from 65,536 members on.
TEST(CollectionFile, OneMemberListedManyTimesAnswersFromItsFirstListing) {
  const fs::path dir = dataset_test::temp_dir("collection_many_listings");
  const fs::path a = write_member(dir);
  Json doc = in_order(reversed_file());
  const Json m0 = doc["members"][0];
  doc["members"] = Json::array();
  constexpr std::size_t kCopies = 66000;
  for (std::size_t i = 0; i < kCopies; ++i) {
    Json m = m0;
    m["id"] = fmt::format("m{:07d}", i);
    doc["members"].push_back(std::move(m));
  }
  write_json(dir / "c.json", doc);
  VESKCollection c(dir / "c.json", {.mode = "native_cpu", .workers = 1});
  ASSERT_EQ(c.members().size(), kCopies);
  NDArray<double> pts(Shape{3, 2}, std::vector<double>{600015.0, 5300025.0, 603825.0, 5296215.0, 599990.0, 5299000.0});
  EXPECT_EQ(c.member_indices_for_points(pts), (std::vector<std::int64_t>{0, 0, -1}));
  const QueryResult r = c.query({.points = pts, .time = TimeValue{std::int64_t{3}}});
  VESKDataset ds(a, {.mode = "native_cpu"});
  const NDArray<float> want = ds.query(pts, {.time = std::vector<TimeSelector>{std::int64_t{3}}});
  ASSERT_EQ(r.values().size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(same(r.values().data()[k], want[k])) << k;
  EXPECT_EQ(c.open_dataset_count(), 1u);
}

TEST(CollectionMembership, SameCrsNeverOpensAFileNamedByACrsText) {
  const fs::path dir = dataset_test::temp_dir("collection_crs_file");
  std::ofstream(dir / "wgs84.txt") << "+proj=longlat +datum=WGS84 +no_defs";
  EXPECT_FALSE(VESKCollection::same_crs("EPSG:4326", (dir / "wgs84.txt").string()));
  EXPECT_FALSE(VESKCollection::same_crs((dir / "wgs84.txt").string(), "EPSG:4326"));
  // The texts themselves still compare as systems.
  EXPECT_TRUE(VESKCollection::same_crs("EPSG:4326", "+proj=longlat +datum=WGS84 +no_defs"));
}

}  // namespace
}  // namespace vesk
