// Decoding of mask sections (per-frame and single-payload layouts), the frame
// query with its cache, and damaged sections.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mask_residual_builders.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/reader/masks.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

// Decodes quietly and returns what was printed.
std::string decode_out(ReaderMasks& m, const Bytes& section, const std::string& version = "0.9",
                       std::optional<ChunkShape> shape = std::nullopt) {
  testing::internal::CaptureStdout();
  try {
    m.decode(section, version, shape);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

bool load_quiet(ReaderMasks& m, const Bytes& section, std::optional<ChunkShape> shape = std::nullopt,
                std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  const bool ok = m.load(section, "0.9", shape);
  const std::string text = testing::internal::GetCapturedStdout();
  if (out) *out = text;
  return ok;
}

NDArray<bool> frame_of(const NDArray<bool>& vol, std::size_t t) {
  const std::size_t h = vol.dim(1), w = vol.dim(2);
  NDArray<bool> f(Shape{h, w});
  std::copy(vol.data() + t * h * w, vol.data() + (t + 1) * h * w, f.data());
  return f;
}

}  // namespace

TEST(MasksDecode, DynamicSectionKeepsFramesCompressedAndAnswersEachFrame) {
  auto vol = random_mask(6, 5, 7, 0.3, 1);
  // Frame 3 without a masked pixel.
  std::fill(vol.data() + 3 * 35, vol.data() + 4 * 35, false);
  ReaderMasks m;
  EXPECT_EQ(decode_out(m, mask_section(vol, false), "0.9", ChunkShape{6, 5, 7, 2}),
            "  -> Mask decoded (v0.5): (6, 5, 7) (Dynamic, 6 chunks)\n");
  EXPECT_TRUE(m.has_mask());
  EXPECT_FALSE(m.is_static());
  EXPECT_TRUE(m.has_frame_index());
  EXPECT_EQ(m.frame_index_size(), 6u);
  EXPECT_EQ(m.bytes_per_frame(), 5);
  EXPECT_EQ(m.frames_decompressed(), 0u);
  EXPECT_EQ(m.packed(), nullptr);
  EXPECT_EQ(m.resident_overhead(), ReaderMasks::FRAME_INDEX_RESIDENT_BYTES);

  for (std::size_t t = 0; t < 6; ++t) {
    const auto g = m.get_mask(static_cast<std::int64_t>(t));
    if (t == 3) {
      EXPECT_EQ(g, nullptr);
    } else {
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->to_vector(), frame_of(vol, t).to_vector()) << "frame " << t;
    }
  }
  // Frame 3's "nothing masked" answer is remembered; only one grid is kept.
  const auto before = m.frames_decompressed();
  EXPECT_EQ(m.get_mask(3), nullptr);
  EXPECT_EQ(m.frames_decompressed(), before);
  EXPECT_EQ(m.frame_cache_size(), 2u);  // the none entry of frame 3 and the last grid
  const auto g5 = m.get_mask(5);
  EXPECT_EQ(m.get_mask(5), g5);  // the same object from the cache
  EXPECT_EQ(m.frames_decompressed(), before);
  m.get_mask(2);
  EXPECT_EQ(m.frames_decompressed(), before + 1);
  EXPECT_THROW(m.get_mask(6), IndexError);
  EXPECT_THROW(m.get_mask(-1), IndexError);
}

TEST(MasksDecode, StaticSectionServesEveryFrameFromOneRecord) {
  auto vol = random_mask(4, 6, 6, 0.2, 2);
  for (std::size_t t = 0; t < 4; ++t) vol[t * 36 + 7] = true;  // no data in every frame
  ReaderMasks m;
  EXPECT_EQ(decode_out(m, mask_section(vol, true), "0.9", ChunkShape{4, 6, 6, 1}),
            "  -> Mask decoded (v0.5): (1, 6, 6) (Static, 1 chunk)\n");
  EXPECT_TRUE(m.is_static());
  const auto g = m.get_mask(0);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE((*g)(1, 1));
  EXPECT_EQ(m.get_mask(17), g);
  EXPECT_EQ(m.get_mask(-5), g);
  EXPECT_EQ(m.frame_cache_size(), 1u);
  // A static mask answers one flag per frame of the chunk.
  const auto series = m.get_pixel_mask_series(1, 1, 4);
  EXPECT_EQ(series.shape(), (Shape{4}));
  EXPECT_EQ(count_nonzero(series), 4u);
}

TEST(MasksDecode, BitOrderIsMostSignificantFirstAndTailBitsAreIgnored) {
  ReaderMasks m;
  // H = W = 3: two bytes per frame; 0x7f in the second byte lies past pixel 8.
  const Bytes section =
      mask_section_from_records(1, 2, 3, 3, {fast_compress(Bytes{0x80, 0x00}), fast_compress(Bytes{0x00, 0xFF})});
  decode_out(m, section);
  const auto f0 = m.get_mask(0);
  ASSERT_NE(f0, nullptr);
  EXPECT_EQ(count_nonzero(*f0), 1u);
  EXPECT_TRUE((*f0)(0, 0));
  const auto f1 = m.get_mask(1);
  ASSERT_NE(f1, nullptr);
  EXPECT_EQ(count_nonzero(*f1), 1u);
  EXPECT_TRUE((*f1)(2, 2));
  // Tail bits alone do not count as masked pixels.
  ReaderMasks tail_only;
  decode_out(tail_only, mask_section_from_records(0, 1, 3, 3, {fast_compress(Bytes{0x00, 0x7F})}));
  EXPECT_EQ(tail_only.get_mask(0), nullptr);
}

TEST(MasksDecode, OlderSinglePayloadLayoutGivesTheSameAnswers) {
  const auto vol = random_mask(5, 9, 11, 0.25, 3);
  ReaderMasks v05, v04;
  decode_out(v05, mask_section(vol, false));
  EXPECT_EQ(decode_out(v04, mask_section_v04(vol, 1), "0.4", ChunkShape{5, 9, 11, 3}),
            "  -> Mask decoded (v0.4): (5, 9, 11) (Dynamic - Raw)\n");
  EXPECT_FALSE(v04.has_frame_index());
  ASSERT_NE(v04.packed(), nullptr);
  EXPECT_EQ(v04.packed()->size(), 5u * 13u);
  for (std::int64_t t = 0; t < 5; ++t) {
    const auto a = v05.get_mask(t);
    const auto b = v04.get_mask(t);
    ASSERT_NE(b, nullptr);  // this layout always answers a grid
    EXPECT_EQ(b->to_vector(), a ? a->to_vector() : NDArray<bool>(Shape{9, 11}).to_vector());
  }
  // Past the stored frames: all valid here, an IndexError in the per-frame layout.
  EXPECT_EQ(count_nonzero(*v04.get_mask(5)), 0u);
  EXPECT_THROW(v05.get_mask(5), IndexError);
  const std::vector<std::int64_t> rows{0, 3, 8, -2, 20}, cols{10, 0, 4, 5, 1};
  for (std::int64_t t = 0; t < 5; ++t) {
    EXPECT_EQ(v05.get_mask_decimated(t, rows, cols).to_vector(), v04.get_mask_decimated(t, rows, cols).to_vector());
    EXPECT_EQ(v05.get_mask_points(t, rows, cols).to_vector(), v04.get_mask_points(t, rows, cols).to_vector());
  }
  const std::vector<std::int64_t> in_rows{0, 3, 8}, in_cols{10, 0, 4};
  EXPECT_EQ(v05.get_point_mask_series(in_rows, in_cols, 5).to_vector(),
            v04.get_point_mask_series(in_rows, in_cols, 5).to_vector());
  // The version compares as text: "0.10" sorts before "0.5".
  ReaderMasks old;
  decode_out(old, mask_section_v04(vol, 0), "0.10");
  EXPECT_TRUE(old.is_static());
  EXPECT_FALSE(old.has_frame_index());
}

TEST(MasksDecode, UnknownTypeIsReadAsStaticWithAWarning) {
  const auto vol = random_mask(3, 4, 4, 0.5, 4);
  auto section = mask_section(vol, false);
  section[0] = 2;
  ReaderMasks m;
  EXPECT_EQ(decode_out(m, section), "Warning: Unknown mask type 2, treating as Static.\n");
  EXPECT_TRUE(m.is_static());
  EXPECT_EQ(m.frame_index_size(), 3u);
  const auto g = m.get_mask(2);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->to_vector(), frame_of(vol, 0).to_vector());
}

TEST(MasksDecode, EmptySectionChangesNothingAndANewChunkDropsTheOldMask) {
  const auto vol = random_mask(2, 4, 4, 0.5, 5);
  ReaderMasks m;
  decode_out(m, mask_section(vol, false));
  m.get_mask(0);
  m.decode({}, "0.9");
  EXPECT_TRUE(m.has_mask());
  EXPECT_EQ(m.frame_cache_size(), 0u);
  // The loader's entry belongs to one chunk: a chunk without a mask has none.
  EXPECT_TRUE(load_quiet(m, {}));
  EXPECT_FALSE(m.has_mask());
  EXPECT_EQ(m.get_mask(0), nullptr);
  EXPECT_EQ(m.get_pixel_mask_series(0, 0, 12).shape(), (Shape{12}));
  EXPECT_EQ(count_nonzero(
                m.get_point_mask_series(std::vector<std::int64_t>{0, 1, 2}, std::vector<std::int64_t>{0, 1, 2}, 12)),
            0u);
  EXPECT_EQ(m.get_point_mask_series(std::vector<std::int64_t>{0, 1, 2}, std::vector<std::int64_t>{0, 1, 2}, 12).shape(),
            (Shape{3, 12}));
}

// Every damaged section is reported with one line and leaves the reader
// without a mask (also when it held one before), ready for queries.
TEST(MasksDecode, DamagedSectionsAreDroppedWithOneLine) {
  const auto vol = random_mask(3, 4, 5, 0.4, 6);
  const Bytes good = mask_section(vol, false);
  const ChunkShape chunk{3, 4, 5, 2};
  auto with = [&](const std::function<void(Bytes&)>& edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  auto put_i32 = [](Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); };
  const Bytes first_record(good.begin() + 17, good.begin() + 17 + (good[13] | good[14] << 8));
  struct Case {
    const char* name;
    Bytes section;
    std::string version = "0.9";
  };
  const std::vector<Case> cases{
      {"five bytes", Bytes(good.begin(), good.begin() + 5)},
      {"header only", Bytes(good.begin(), good.begin() + 13)},
      {"cut in a length field", Bytes(good.begin(), good.begin() + 15)},
      {"cut in the last record", Bytes(good.begin(), good.end() - 3)},
      {"record length past the end", with([](Bytes& b) {
         b[13] = 0xFF;
         b[14] = 0xFF;
       })},
      {"zero width", with([&](Bytes& b) { put_i32(b, 9, 0); })},
      {"negative frames", with([&](Bytes& b) { put_i32(b, 1, -3); })},
      {"width unlike the chunk", with([&](Bytes& b) { put_i32(b, 9, 4); })},
      {"frames unlike the chunk", with([&](Bytes& b) { put_i32(b, 1, 2); })},
      {"record of another frame size",
       mask_section_from_records(1, 3, 4, 5, {first_record, first_record, fast_compress(Bytes(7, 0))})},
      {"record that is not zstd", with([](Bytes& b) { b[17] ^= 0xFF; })},
      {"single payload not zstd", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, "0.4"},
      {"single payload too short", fast_compress(Bytes{1, 3, 0, 0, 0}), "0.4"},
      {"single payload missing frames",
       [&] {
         Bytes p{1};
         put<std::int32_t>(p, 3);
         put<std::int32_t>(p, 4);
         put<std::int32_t>(p, 5);
         p.resize(p.size() + 2 * 3);  // two of three frames
         return fast_compress(p);
       }(),
       "0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderMasks m;
    load_quiet(m, good, chunk);
    ASSERT_TRUE(m.has_mask());
    std::string out;
    testing::internal::CaptureStdout();
    const bool ok = m.load(c.section, c.version, chunk);
    out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.rfind("Mask Load Error: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_FALSE(m.has_mask());
    EXPECT_EQ(m.get_mask(0), nullptr);
    EXPECT_EQ(count_nonzero(m.get_mask_points(1, std::vector<std::int64_t>{0}, std::vector<std::int64_t>{0})), 0u);
    EXPECT_EQ(m.get_pixel_mask_series(0, 0, 3).shape(), (Shape{3}));
    // And the reader takes the next good section.
    EXPECT_TRUE(load_quiet(m, good, chunk));
    EXPECT_TRUE(m.has_mask());
  }
}

// Damage in any frame's data surfaces when the section is decoded, not in
// the query that first touches the frame.
TEST(MasksDecode, DamagedFrameDataFailsTheDecode) {
  const auto vol = random_mask(3, 8, 8, 0.5, 7);
  Bytes section = mask_section(vol, false);
  // The last byte of the section is the checksum of frame 2's zstd frame.
  section.back() ^= 0x5A;
  ReaderMasks m;
  try {
    decode_out(m, section);
    ADD_FAILURE() << "decoded";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("mask frame record 2 is damaged"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(m.has_mask());
}
