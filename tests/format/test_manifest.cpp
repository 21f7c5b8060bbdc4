// The chunk index: its record forms and the exact bytes of "manifest.json".

#include <gtest/gtest.h>

#include <string>

#include "vesk/core/errors.hpp"
#include "vesk/format/manifest.hpp"

using namespace vesk;

namespace {

// Builds one small chunk index in memory and compares its JSON text byte for byte with a literal,
// then parses that text back into an equal record. Short hand-written documents cover what reading
// fills in for absent keys and which kind of error a malformed document raises. The shared fixture
// feeds the byte comparison alone; the reading rules bring their own texts.
Manifest two_chunks() {
  Manifest m;
  m.chunk_grid = {{"time", {.n = 1, .regular = true, .size = 12}},
                  {"y", {.n = 1, .regular = true, .size = 256}},
                  {"x", {.n = 2, .regular = true, .size = 132}}};
  // Bounds are start and stop, and the two x chunks share 8 columns: the second starts at 132 - 8
  // = 124 and ends at 124 + 132 = 256.
  m.chunks = {
      ChunkEntry{.id = {0, 0, 0},
                 .bounds = {{"time", {0, 12}}, {"y", {0, 256}}, {"x", {0, 132}}},
                 .file = "chunks/t0000_y0000_x0000.veskc",
                 .size_bytes = 1000},
      ChunkEntry{.id = {0, 0, 1},
                 .bounds = {{"time", {0, 12}}, {"y", {0, 256}}, {"x", {124, 256}}},
                 .file = "chunks/t0000_y0000_x0001.veskc",
                 .size_bytes = 998},
  };
  m.overlap = 8;
  return m;
}

}  // namespace

TEST(Manifest, GoldenJsonText) {
  // Whitespace in the raw string counts: the text starts at the brace with no newline before it,
  // is indented by two spaces and has no final newline.
  const std::string expected = R"({
  "chunk_grid": {
    "time": {
      "n": 1,
      "regular": true,
      "size": 12
    },
    "y": {
      "n": 1,
      "regular": true,
      "size": 256
    },
    "x": {
      "n": 2,
      "regular": true,
      "size": 132
    }
  },
  "chunks": [
    {
      "id": [
        0,
        0,
        0
      ],
      "bounds": {
        "time": [
          0,
          12
        ],
        "y": [
          0,
          256
        ],
        "x": [
          0,
          132
        ]
      },
      "file": "chunks/t0000_y0000_x0000.veskc",
      "size_bytes": 1000
    },
    {
      "id": [
        0,
        0,
        1
      ],
      "bounds": {
        "time": [
          0,
          12
        ],
        "y": [
          0,
          256
        ],
        "x": [
          124,
          256
        ]
      },
      "file": "chunks/t0000_y0000_x0001.veskc",
      "size_bytes": 998
    }
  ],
  "overlap": 8,
  "t_overlap": 0
})";
  const Manifest m = two_chunks();
  const auto bytes = m.to_json();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(Manifest::from_json(bytes), m);
}

TEST(Manifest, ReadingRules) {
  // Missing overlaps count as 0; an axis missing from the bounds means the whole axis.
  const Manifest m = Manifest::from_json(
      R"({"chunk_grid": {"time": {"n": 1, "size": 3}}, "chunks": [{"id": [0, 0, 0], "bounds": {"y": [0, 5]},)"
      R"( "file": "chunks/a.veskc", "size_bytes": 10}]})");
  EXPECT_EQ(m.overlap, 0);
  EXPECT_EQ(m.t_overlap, 0);
  // The text has no "regular" key, so an absent one reads as true.
  EXPECT_TRUE(m.axis("time")->regular);
  EXPECT_EQ(m.axis("x"), nullptr);
  EXPECT_EQ(m.chunks[0].bound("y"), (AxisBounds{0, 5}));
  EXPECT_FALSE(m.chunks[0].bound("x").has_value());

  // The grid is required even when the chunk list is empty.
  EXPECT_THROW(Manifest::from_json(R"({"chunks": []})"), KeyError);
  // A number is not turned into text for the file name.
  EXPECT_THROW(Manifest::from_json(R"({"chunk_grid": {}, "chunks": [{"id": [0], "file": 3, "size_bytes": 1}]})"),
               TypeError);
  EXPECT_THROW(
      Manifest::from_json(
          R"({"chunk_grid": {}, "chunks": [{"id": [0], "bounds": {"x": [1]}, "file": "f", "size_bytes": 1}]})"),
      ValueError);
  EXPECT_THROW(Manifest::from_json("{\"chunk_grid\": {}, \"chunks\": []} junk"), ValueError);
}
