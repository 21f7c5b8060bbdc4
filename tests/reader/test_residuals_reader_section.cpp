// Residual sections: framings, the dense main part, the three outlier tails,
// residual frames, and damaged sections dropped by the loader.

#include <gtest/gtest.h>

#include <functional>

#include "mask_residual_builders.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/reader/residuals.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

// The record a default ResidualInfo gives, with only the outlier count set. Tests overwrite single
// keys of it to choose another layout, type or codec, so whatever they leave alone keeps the
// writer's defaults.
Json writer_info(std::int64_t count = 0) {
  ResidualInfo r;
  r.outlier_count = count;
  return r.to_dict();
}

// Runs decode and returns what it printed. GoogleTest allows one stdout capture at a time, so the
// capture is also ended when decode throws; otherwise the next CaptureStdout would abort the run.
// The exception then goes on to the caller.
std::string decode_out(ReaderResiduals& res, const Bytes& section, const Json& info, const ChunkShape& shape,
                       const std::string& version = "0.9") {
  testing::internal::CaptureStdout();
  try {
    res.decode(section, &info, version, shape);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// A dense main part: 16 header bytes, then the values.
Bytes main_part(const Bytes& values) {
  Bytes p(16 + values.size(), 0);
  std::copy(values.begin(), values.end(), p.begin() + 16);
  return p;
}

// Framing from version 0.6 on: a 4-byte length of the compressed main part, that part, then the
// outlier tail up to the end of the section. An empty main part is written as length 0 with no
// stream at all.
Bytes split(const Bytes& compressed_main, const Bytes& tail) {
  Bytes b;
  put<std::uint32_t>(b, static_cast<std::uint32_t>(compressed_main.size()));
  append(b, compressed_main);
  append(b, tail);
  return b;
}

}  // namespace

TEST(ResidualsReaderSection, WriterBlobBecomesALazyBackendWithinTheQuantisationStep) {
  const std::int32_t T = 5, H = 8, W = 6, C = 2;
  // A frame holds 8 * 6 * 2 = 96 values, so these fall in frame 0 (element 3), frame 1 (element
  // 4), frame 2 (element 17) and frame 4 (element 95). Frame 3 has none and must still read as
  // zeros.
  std::map<std::int64_t, float> outliers{{3, 0.75f}, {100, -0.125f}, {2 * 96 + 17, 0.01f}, {4 * 96 + 95, -2.5f}};
  std::map<std::int64_t, float> decoded;
  const Bytes blob = residual_blob(T, H, W, C, outliers, &decoded);
  ReaderResiduals res;
  const std::string out = decode_out(res, blob, writer_info(4), ChunkShape{T, H, W, C});
  EXPECT_NE(out.find("  -> Initializing residuals...\n"), std::string::npos);
  EXPECT_NE(out.find("  -> Outlier mode: lazy (chunked=0.0 MB, cache_size=16 frames)\n"), std::string::npos);
  EXPECT_NE(out.find("  -> Residuals lazy backend ready: shape (5, 8, 6, 2) + 4 outlier overrides\n"),
            std::string::npos);
  // Outliers over an empty main part stay in the backend and are decoded on demand; no dense array
  // is built, yet the queries below go through the same methods as for dense residuals.
  ASSERT_NE(res.backend(), nullptr);
  EXPECT_FALSE(res.has_dense());
  EXPECT_EQ(res.resident_overhead(), 2097152u);
  for (std::int64_t t = 0; t < T; ++t) {
    const auto f = res.get_residual(t);
    ASSERT_NE(f, nullptr);
    for (std::int64_t i = 0; i < H * W * C; ++i) {
      const auto it = outliers.find(t * H * W * C + i);
      // The comparison is with the values before quantisation, hence a tolerance; the series and
      // points further down compare with the writer's decoded values instead.
      const float src = it == outliers.end() ? 0.0f : it->second;
      // Per-frame int16 quantisation: within half a step of the frame's scale.
      EXPECT_NEAR(f->data()[i], src, 2.5 / 32767.0) << t << "," << i;
    }
  }
  const auto series = res.get_pixel_series(7, 5);  // pixel 47, band 1 of frame 4
  EXPECT_FLOAT_EQ(series(4, 1), decoded.at(4 * 96 + 95));
  EXPECT_EQ(count_nonzero(series), 1u);
  // Position 3 is pixel 1, band 1, because 1 * 2 + 1 = 3. It is therefore the first of the two
  // points, and its second band.
  const auto pts = res.get_points(0, std::vector<std::int64_t>{0, 0}, std::vector<std::int64_t>{1, 2});
  EXPECT_FLOAT_EQ(pts(0, 1), decoded.at(3));
  // Row 8 and column 6 equal H and W, the first indices outside the frame.
  EXPECT_THROW(res.get_pixel_series(8, 0), IndexError);
  EXPECT_THROW(res.get_points(0, std::vector<std::int64_t>{0}, std::vector<std::int64_t>{6}), IndexError);
}

TEST(ResidualsReaderSection, SectionsWithoutOutliers) {
  const ChunkShape shape{2, 3, 4, 2};
  // One reader takes both of the next sections, so the second decode also runs on an object that
  // has been used before.
  ReaderResiduals res;
  // The writer's blob without outliers: nothing to hold, no summary line.
  EXPECT_EQ(decode_out(res, Bytes{0, 0, 0, 0, 0}, writer_info(), shape), "  -> Initializing residuals...\n");
  // With no outliers the reader holds nothing and answers a frame query with null, not with a
  // frame of zeros. Callers have to handle that null.
  EXPECT_FALSE(res.has_data());
  EXPECT_EQ(res.get_residual(0), nullptr);
  // An empty section changes nothing and prints nothing.
  EXPECT_EQ(decode_out(res, Bytes{}, writer_info(), shape), "");
  // An empty main part with another layout: zeros of the chunk's shape.
  for (const Json& layout : {Json("bitmap_v1"), Json(nullptr)}) {
    Json info = writer_info();
    // The layout alone decides the outcome here: the same zero main length that leaves the
    // writer's layout without data gives these layouts a dense array, so get_residual returns a
    // real frame.
    info["outlier_layout"] = layout;
    ReaderResiduals dense;
    EXPECT_EQ(decode_out(dense, Bytes{0, 0, 0, 0}, info, shape),
              "  -> Initializing residuals...\n  -> Residuals loaded successfully: (2, 3, 4, 2)\n");
    ASSERT_TRUE(dense.has_dense());
    EXPECT_EQ(count_nonzero(*dense.get_residual(1)), 0u);
  }
}

TEST(ResidualsReaderSection, DenseMainPartsWithOverrides) {
  const ChunkShape shape{2, 2, 2, 1};
  Bytes q16;
  // Stored values 100 to 800 with scale 0.01 decode to 1 to 8, so element i of the chunk reads i +
  // 1 in the checks below.
  for (std::int16_t v = 1; v <= 8; ++v) put<std::int16_t>(q16, static_cast<std::int16_t>(v * 100));
  Json info = writer_info();
  info["dtype"] = "int16";
  info["scale"] = 0.01;
  info["outlier_layout"] = nullptr;
  ReaderResiduals res;
  const std::string out = decode_out(res, split(fast_compress(main_part(q16)), {}), info, shape);
  EXPECT_NE(out.find("  -> Residual Format: int16 (Scale=0.01)\n"), std::string::npos);
  EXPECT_FLOAT_EQ((*res.get_residual(1))(1, 1, 0), 8.0f);
  // Negative frames count from the end: -1 is frame 1, whose first element is number 4 and reads
  // 5. With two frames the valid range is -2 to 1, which the two throwing calls below step just
  // outside.
  EXPECT_FLOAT_EQ((*res.get_residual(-1))(0, 0, 0), 5.0f);
  EXPECT_THROW(res.get_residual(2), IndexError);
  EXPECT_THROW(res.get_residual(-3), IndexError);
  // Pixel (1, 0) is number 2 in its frame, so in frame 1 it is element 4 + 2 = 6 and reads 7.
  EXPECT_FLOAT_EQ(res.get_pixel_series(1, 0)(1, 0), 7.0f);
  EXPECT_FLOAT_EQ(res.get_points(0, std::vector<std::int64_t>{0}, std::vector<std::int64_t>{1})(0, 0), 2.0f);

  // Half precision ignores the scale; lzma main codec; list overrides replace values.
  Bytes halves;
  // Elements hold 0, 0.5, up to 3.5. The copied record still carries scale 0.01, so applying it by
  // mistake would turn the 0.5 checked below into 0.005.
  for (int i = 0; i < 8; ++i) put<std::uint16_t>(halves, float_to_half_bits(0.5f * static_cast<float>(i)));
  Json hinfo = info;
  hinfo["dtype"] = "float16";
  hinfo["main_codec"] = "lzma";
  // A list tail is the count, then all positions as int64, then all values as float. Positions and
  // values are not interleaved.
  Bytes list;
  put<std::uint32_t>(list, 2);
  put<std::int64_t>(list, 0);
  put<std::int64_t>(list, 7);
  put<float>(list, -1.0f);
  put<float>(list, 9.0f);
  ReaderResiduals h;
  const std::string hout = decode_out(h, split(xz_compress(main_part(halves)), list), hinfo, shape);
  EXPECT_NE(hout.find("  -> Residuals loaded successfully: (2, 2, 2, 1) + 2 outlier overrides\n"), std::string::npos);
  EXPECT_FLOAT_EQ((*h.get_residual(0))(0, 0, 0), -1.0f);
  EXPECT_FLOAT_EQ((*h.get_residual(0))(0, 1, 0), 0.5f);
  // Element 7 was 3.5 in the main part. Reading 9 and not 12.5 shows that an override replaces the
  // value and is not added to it.
  EXPECT_FLOAT_EQ((*h.get_residual(1))(1, 1, 0), 9.0f);

  // Bitmap overrides, zstd value stream.
  Json binfo = writer_info();
  binfo["outlier_layout"] = "bitmap_v1";
  binfo["outlier_vals_codec"] = "zstd";
  // A bitmap tail is a presence byte, the four dimensions, the bitmap's length and stream, a float
  // scale, then the length and stream of the int16 values.
  Bytes tail{1};
  for (auto d : shape) put<std::int32_t>(tail, static_cast<std::int32_t>(d));
  const Bytes bitmap = fast_compress(Bytes{0b01000001});  // elements 1 and 7
  put<std::uint32_t>(tail, static_cast<std::uint32_t>(bitmap.size()));
  append(tail, bitmap);
  put<float>(tail, 0.5f);
  // Values follow the set bits in element order, and bits count from the high end of each byte:
  // element 1 takes 3 * 0.5 = 1.5 and element 7 takes -4 * 0.5 = -2.
  Bytes bvals;
  put<std::int16_t>(bvals, 3);
  put<std::int16_t>(bvals, -4);
  const Bytes bstream = fast_compress(bvals);
  put<std::uint32_t>(tail, static_cast<std::uint32_t>(bstream.size()));
  append(tail, bstream);
  ReaderResiduals b;
  // The main part is empty, so the overrides land on an array of zeros.
  decode_out(b, split({}, tail), binfo, shape);
  EXPECT_EQ(b.applied_count(), 2);
  EXPECT_FLOAT_EQ((*b.get_residual(0))(0, 1, 0), 1.5f);
  EXPECT_FLOAT_EQ((*b.get_residual(1))(1, 1, 0), -2.0f);

  // Before version 0.6 the whole section is the main part.
  ReaderResiduals single;
  // The stream is passed without split, since a length prefix would be read as part of the
  // compressed data.
  decode_out(single, fast_compress(main_part(q16)), info, shape, "0.5");
  EXPECT_FLOAT_EQ((*single.get_residual(0))(0, 0, 0), 1.0f);
}

TEST(ResidualsReaderSection, ErrorsCarryTheirFixedTexts) {
  const ChunkShape shape{2, 2, 2, 1};
  // Returns the text of the exception, or a marker string when nothing is thrown, and also checks
  // that a failed decode leaves no data behind. The capture is ended on both paths so that the
  // next call can start its own.
  auto message = [&](const Bytes& section, const Json* info) {
    ReaderResiduals r;
    testing::internal::CaptureStdout();
    try {
      r.decode(section, info, "0.9", shape);
    } catch (const std::exception& e) {
      testing::internal::GetCapturedStdout();
      EXPECT_FALSE(r.has_data());
      return std::string(e.what());
    }
    testing::internal::GetCapturedStdout();
    return std::string("no error");
  };
  EXPECT_EQ(message(Bytes{0, 0, 0, 0, 0}, nullptr), "Missing 'residual_info' in VESK Header. Cannot decode residuals.");
  Json info = writer_info();
  info["outlier_layout"] = nullptr;
  Bytes seven;
  // Seven 2-byte values where the chunk's shape needs 2 * 2 * 2 * 1 = 8. The stream itself
  // decompresses, so only the size check can refuse it.
  for (int i = 0; i < 7; ++i) put<std::uint16_t>(seven, 0);
  EXPECT_EQ(message(split(fast_compress(main_part(seven)), {}), &info), "Residual size mismatch! Expected 8, got 7.");
  Json binfo = writer_info();
  binfo["outlier_layout"] = "bitmap_v1";
  binfo["outlier_vals_codec"] = "zstd";
  Bytes tail{1};
  for (auto d : shape) put<std::int32_t>(tail, static_cast<std::int32_t>(d));
  // Five bits are set here, while the value stream below holds 8 bytes, which is four int16
  // values.
  const Bytes bitmap = fast_compress(Bytes{0b11111000});
  put<std::uint32_t>(tail, static_cast<std::uint32_t>(bitmap.size()));
  append(tail, bitmap);
  put<float>(tail, 1.0f);
  const Bytes four = fast_compress(Bytes(8, 0));
  put<std::uint32_t>(tail, static_cast<std::uint32_t>(four.size()));
  append(tail, four);
  EXPECT_EQ(message(split({}, tail), &binfo), "Outlier bitmap / value count mismatch: 5 vs 4");
  Bytes chunked{0, 0, 0, 0, 1};
  append(chunked, chunked_section(2, 2, 2, 1, {empty_frame_record(), empty_frame_record()}));
  // The count follows the 4-byte main length, the presence byte and 16 bytes of dimensions, so it
  // starts at byte 21. Overwriting its low byte turns 3 into 2 and leaves the table itself alone.
  chunked[5 + 16] = 2;  // offset count 2 for T = 2
  const Json winfo = writer_info();
  EXPECT_EQ(message(chunked, &winfo), "chunked_v1 offset count mismatch: expected 3, got 2");
}

// A damaged or missing section fails the load ("Failed to load residuals:
// ..."): a rectified chunk read without its correction would break its error
// bound. Nothing of an earlier chunk survives.
TEST(ResidualsReaderSection, DamagedSectionsFailTheLoad) {
  const std::int32_t T = 3, H = 4, W = 5, C = 2;
  const ChunkShape shape{T, H, W, C};
  std::map<std::int64_t, float> outliers{{7, 0.5f}, {120, -0.25f}, {200, 1.0f}};
  const Bytes good = residual_blob(T, H, W, C, outliers);
  const Json info = writer_info(3);
  // Edits a copy, so each case starts from the intact section and damage does not add up.
  auto with = [&](const std::function<void(Bytes&)>& edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // The fields sit at odd offsets such as 5 and 21, so they are written with memcpy and not
  // through a cast pointer.
  auto set_u32 = [](Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto set_u64 = [](Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
  // Section: main length (4), presence (1), T H W C (16) at 5, count at 21, table at 25.
  const std::size_t table = 25;
  // Four offsets of 8 bytes follow byte 25, so the records start at 25 + 32 = 57. Table offsets
  // count from here, not from the start of the section.
  const std::size_t area = table + 8 * (T + 1);
  Json list_info = info;
  // A null layout makes the tail a position list, the only tail in which a position is stored as a
  // plain chunk index.
  list_info["outlier_layout"] = nullptr;
  Bytes list_tail{0, 0, 0, 0};
  put<std::uint32_t>(list_tail, 1);
  // The chunk holds 3 * 4 * 5 * 2 = 120 values, so 119 is the last valid position.
  put<std::int64_t>(list_tail, std::int64_t{T} * H * W * C);  // one past the end
  put<float>(list_tail, 1.0f);
  auto info_with = [&](const char* key, const Json& value) {
    Json i = info;
    i[key] = value;
    return i;
  };
  // An absent count is a case of its own: a marker that says "no outliers" then has nothing to be
  // checked against.
  Json uncounted = info;
  uncounted.erase("outlier_count");
  // A dense main part of zeros, and a bitmap tail with one outlier.
  Json dense_info = info_with("outlier_layout", nullptr);
  // Only the codec's name is wrong. The stream is a valid one of the right size, so a reader that
  // fell back to a default codec would load it and fail the test.
  dense_info["main_codec"] = "brotli";
  const Bytes dense_section = split(fast_compress(main_part(Bytes(std::size_t{T} * H * W * C * 2, 0))), {});
  Json bitmap_info = info_with("outlier_layout", "bitmap_v1");
  bitmap_info["outlier_vals_codec"] = "gzip";
  Bytes bitmap_tail{1};
  for (auto d : shape) put<std::int32_t>(bitmap_tail, static_cast<std::int32_t>(d));
  // One bit for each of the 120 values makes 15 bytes; 0x80 sets the first bit, which is element
  // 0.
  Bytes bits(std::size_t{T} * H * W * C / 8, 0);
  bits[0] = 0x80;
  const Bytes bitmap = fast_compress(bits);
  put<std::uint32_t>(bitmap_tail, static_cast<std::uint32_t>(bitmap.size()));
  append(bitmap_tail, bitmap);
  put<float>(bitmap_tail, 1.0f);
  const Bytes one_value = fast_compress(Bytes{5, 0});
  put<std::uint32_t>(bitmap_tail, static_cast<std::uint32_t>(one_value.size()));
  append(bitmap_tail, one_value);
  struct Case {
    const char* name;
    Bytes section;
    Json info;
    bool has_residuals = true;
    std::string fragment{};  // in the message, when given
  };
  // A case pairs a section with its record, and the damage may be in either one or in their
  // disagreement. The missing section is refused because the chunk claims to have residuals;
  // decode alone accepts an empty section silently.
  const std::vector<Case> cases{
      {"missing section", Bytes{}, info},
      {"main length past the end", with([&](Bytes& b) { set_u32(b, 0, 1000); }), info},
      {"cut in the head", Bytes(good.begin(), good.begin() + 12), info},
      {"cut in the offset table", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(table + 12)), info},
      {"cut in the records", Bytes(good.begin(), good.end() - 5), info},
      {"layout marker zeroed", with([&](Bytes& b) { b[4] = 0; }), info},
      {"offset count unlike T + 1", with([&](Bytes& b) { set_u32(b, 21, T); }), info},
      {"shape unlike the chunk", with([&](Bytes& b) { set_u32(b, 9, H + 1); }), info},
      {"offsets descending", with([&](Bytes& b) {
         // The table then begins 0, 40, 20, so the second frame's record would end before it
         // starts.
         set_u64(b, table + 8, 40);
         set_u64(b, table + 16, 20);
       }),
       info},
      {"last offset past the records", with([&](Bytes& b) { set_u64(b, table + 8 * T, good.size()); }), info},
      {"record fields past the record", with([&](Bytes& b) { set_u32(b, area + 4, 9999); }), info},
      {"list position out of range", list_tail, list_info},
      {"no residual record", good, Json(nullptr)},
      // Codec names: only "lzma" and "zstd" are written; another name is damage.
      {"unknown main codec", dense_section, dense_info, true, "'main_codec' names an unknown codec 'brotli'"},
      {"unknown bitmap value codec", split({}, bitmap_tail), bitmap_info, true,
       "'outlier_vals_codec' names an unknown codec 'gzip'"},
      {"unknown chunked value codec", good, info_with("outlier_vals_codec", "gzip"), true,
       "unknown outlier value codec 'gzip'"},
      // An empty-track marker must agree with the record's outlier count.
      {"layout marker zeroed, count absent", with([&](Bytes& b) { b[4] = 0; }), uncounted,
       true, "does not count its outliers"},
      {"layout marker zeroed, count 0, records follow", with([&](Bytes& b) { b[4] = 0; }),
       info_with("outlier_count", 0), true, "marked empty but"},
      {"empty-track marker, count absent", Bytes{0, 0, 0, 0, 0}, uncounted, true,
       "does not count its outliers"},
      {"unknown outlier layout", good, info_with("outlier_layout", "chunked_v2"), true,
       "unknown layout 'chunked_v2'"},
      {"bitmap marker zeroed, 3 outliers counted", split({}, Bytes{0}), info_with("outlier_layout", "bitmap_v1"), true,
       "its record counts 3 outliers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good section is loaded first in each case. Without it, the checks after the failure could
    // not tell residuals that were dropped from residuals that were never there.
    ReaderResiduals res;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(res.load(true, good, &info, "0.9", shape));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res.has_data());
    testing::internal::CaptureStdout();
    try {
      res.load(c.has_residuals, c.section, &c.info, "0.9", shape);
      ADD_FAILURE() << "loaded";
    } catch (const DecompressionError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Failed to load residuals: ")) << e.what();
      // Cases that name no fragment are settled by the prefix check above.
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
    // Reached after a throw as well as after an unexpected success, so the capture is closed
    // before the next case opens one.
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(res.has_data());
    EXPECT_EQ(res.get_residual(0), nullptr);
  }
  // A chunk without residuals drops the previous chunk's as well.
  ReaderResiduals res;
  testing::internal::CaptureStdout();
  res.load(true, good, &info, "0.9", shape);
  // The record may be null here because the chunk claims no residuals. The call returns true
  // although nothing is held afterwards: true means the load went well, and has_data tells whether
  // there is anything to apply.
  EXPECT_TRUE(res.load(false, {}, nullptr, "0.9", shape));
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Failed"), std::string::npos);
  EXPECT_FALSE(res.has_data());
}
