// Chunk metadata records, the chunk blob layout and chunk entry names.

#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/format/chunk_codec.hpp"

using namespace vesk;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs fn and returns the text of the E it throws, or of a type derived from E. An exception of
// another type is not caught here and passes on to the test. When nothing is thrown the failure is
// recorded but not fatal, so the caller goes on with an empty string.
template <typename E>
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected type";
  return {};
}

// Shared sample for the record and blob tests. Its extras hold a NaN and non-ASCII text on
// purpose: RoundTripsAndLayout looks for both in the written metadata.
ChunkMeta full_chunk_meta() {
  ChunkMeta m;
  m.model_config = Json::parse(R"({"encoding": {"n_levels": 8}, "network": {"n_neurons": 32}})");
  m.quantization_info = QuantizationInfo{.mode = "int8_per_tensor_f16dec",
                                         .scales = std::vector<double>{0.5, 0.25},
                                         .sizes = std::vector<std::int64_t>{10, 20},
                                         .components = std::vector<std::string>{"grid", "mlp"},
                                         .decoder_size = 0,
                                         .decoder_name = "decoder"};
  m.train_data_range = {{0.0, 1.5}, {-2.0, 3.25}};
  m.train_time_range = TrainTimeRange{.start = "2020-01-01T00:00:00", .end = "2020-12-31T00:00:00", .n_frames = 24};
  m.has_residuals = true;
  m.residual_info = ResidualInfo{.threshold = std::vector<double>{0.1, 0.2}, .outlier_count = 5};
  m.extras["norm_mode"] = "global";
  m.extras["quality_metrics"] = json_loads(R"({"rmse": [0.01, NaN]})");
  m.extras["note"] = "Grüße";
  return m;
}

// Appends v as four bytes, lowest first, the order of the blob's length fields: 100 becomes 100,
// 0, 0, 0.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

}  // namespace

TEST(ChunkMetaRecords, DictionaryForms) {
  EXPECT_EQ(json_dumps(QuantizationInfo{.mode = "float16"}.to_dict()), R"({"mode": "float16"})");
  // Presence decides what is written, not the value: an empty list and a zero that were set still
  // appear, while unset fields leave no key.
  EXPECT_EQ(json_dumps(QuantizationInfo{.mode = "m", .scales = std::vector<double>{}, .decoder_size = 0}.to_dict()),
            R"({"mode": "m", "scales": [], "decoder_size": 0})");
  // A number stored as text is converted, and an explicit null reads the same as a missing key.
  const auto q = QuantizationInfo::from_dict(Json::parse(R"({"mode": "int8", "decoder_size": "12", "scale": null})"));
  EXPECT_EQ(q.decoder_size, 12);
  EXPECT_FALSE(q.scale.has_value());
  // An informative key from another writer: kept as it was, never refused or converted.
  Json stored = Json::object();
  stored["mode"] = "int8";
  stored["decoder_name"] = 7;
  const auto named = QuantizationInfo::from_dict(stored);
  EXPECT_EQ(json_dumps(named.to_dict()), R"({"mode": "int8", "decoder_name": 7})");
  EXPECT_NE(error_of<KeyError>([] { QuantizationInfo::from_dict(Json::object()); }).find("'mode'"), std::string::npos);

  // Unlike the quantization record, this one writes every field, with an unset band_scales as
  // null. Reading an empty object gives the same defaults back.
  EXPECT_EQ(json_dumps(ResidualInfo{}.to_dict()),
            R"({"dtype": "int16", "threshold": 0.005, "scale": 1.0, "main_codec": "zstd", "outlier_layout": )"
            R"("chunked_v1", "outlier_count": 0, "outlier_value_scale": 1.0, "outlier_vals_codec": "lzma", )"
            R"("value_mode": "perframe_int16", "band_scales": null})");
  EXPECT_EQ(ResidualInfo::from_dict(Json::object()), ResidualInfo{});
  // threshold holds either one number or a list, and text is converted in both forms. The extra
  // parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(ResidualInfo::from_dict(Json::parse(R"({"threshold": "0.01"})")).threshold,
            (std::variant<double, std::vector<double>>(0.01)));
  EXPECT_EQ(ResidualInfo::from_dict(Json::parse(R"({"threshold": [0.1, "0.2"]})")).threshold,
            (std::variant<double, std::vector<double>>(std::vector<double>{0.1, 0.2})));
  // The default stands in only for a missing threshold; an explicit null is a type error.
  EXPECT_THROW(ResidualInfo::from_dict(Json::parse(R"({"threshold": null})")), TypeError);
  // A single number is not taken as a list of one here: band_scales stays unset.
  EXPECT_FALSE(ResidualInfo::from_dict(Json::parse(R"({"band_scales": 2.5})")).band_scales.has_value());
  EXPECT_EQ(ResidualInfo::from_dict(Json::parse(R"({"band_scales": [1, 2]})")).band_scales,
            (std::vector<double>{1.0, 2.0}));
  // Fractions are cut off, not rounded, so 3.9 gives 3.
  EXPECT_EQ(ResidualInfo::from_dict(Json::parse(R"({"outlier_count": 3.9})")).outlier_count, 3);

  EXPECT_EQ(TrainTimeRange::from_dict(Json::parse(R"({"start": "a", "end": "b", "n_frames": "24"})")).n_frames, 24);
  EXPECT_NE(error_of<KeyError>([] {
              TrainTimeRange::from_dict(Json::parse(R"({"start": "a", "n_frames": 1})"));
            }).find("'end'"),
            std::string::npos);
}

TEST(ChunkMetaRecords, FullRecordRoundTripsWithExtrasLast) {
  const ChunkMeta m = full_chunk_meta();
  const Json d = m.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // The order is part of the format: train_time_range comes after has_residuals, and the extras
  // follow in the order they were inserted.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model_config", "quantization_info", "train_data_range", "has_residuals",
                                      "train_time_range", "residual_info", "norm_mode", "quality_metrics", "note"}));
  const ChunkMeta back = ChunkMeta::from_dict(d);
  // Compares the written texts, not the records, because the NaN in quality_metrics is not equal
  // to itself.
  EXPECT_EQ(json_dumps(back.to_dict()), json_dumps(d));

  // Own keys win over extras; an extras entry fills an unset optional key.
  ChunkMeta e = full_chunk_meta();
  e.extras["model_config"] = "shadow";
  // The record's own range, with 24 frames, has to go first. Only then can the extras entry supply
  // the key, and the 2 frames read back show that it did.
  e.train_time_range.reset();
  e.extras["train_time_range"] = Json::parse(R"({"start": "s", "end": "e", "n_frames": 2})");
  const ChunkMeta e2 = ChunkMeta::from_dict(e.to_dict());
  EXPECT_EQ(e2.model_config, e.model_config);
  EXPECT_EQ(e2.train_time_range->n_frames, 2);

  // Null, zero and false all read as no residuals. The same records show that an empty
  // train_data_range is accepted.
  for (const char* flag : {"null", "0", "false"}) {
    const Json d2 = Json::parse(std::string(R"({"model_config": {}, "quantization_info": {"mode": "f"}, )") +
                                R"("train_data_range": [], "has_residuals": )" + flag + "}");
    EXPECT_FALSE(ChunkMeta::from_dict(d2).has_residuals) << flag;
  }
  // A malformed residual recipe is reported before the missing model_config.
  EXPECT_THROW(ChunkMeta::from_dict(Json::parse(R"({"residual_info": {"scale": "x"}})")), ValueError);
  // An empty recipe is valid, since every field has a default, so reading gets as far as the
  // missing model_config and the error kind changes.
  EXPECT_THROW(ChunkMeta::from_dict(Json::parse(R"({"residual_info": {}})")), KeyError);
  // The recipe is kept even though has_residuals is absent; neither key requires the other when
  // reading.
  EXPECT_TRUE(ChunkMeta::from_dict(Json::parse(R"({"residual_info": {}, "model_config": {}, "quantization_info": )"
                                               R"({"mode": "f"}, "train_data_range": [[0, 1]]})"))
                  .residual_info.has_value());
}

TEST(ChunkBlob, RoundTripsAndLayout) {
  const ChunkMeta m = full_chunk_meta();
  const Bytes weights = {1, 2, 3, 4, 5}, mask = {0, 7}, residual = {9, 9, 9};
  const Bytes blob = write_chunk_bytes(m, weights, mask, residual);
  const std::string meta_text = json_dumps(m.to_dict());
  // The 16 is four length fields of 4 bytes, one before each of metadata, weights, mask and
  // residual. This must be an ASSERT, as the memcmp below reads that many metadata bytes from the
  // blob.
  ASSERT_EQ(blob.size(), 16 + meta_text.size() + weights.size() + mask.size() + residual.size());
  EXPECT_EQ(std::memcmp(blob.data() + 4, meta_text.data(), meta_text.size()), 0);  // one line, UTF-8 raw
  EXPECT_NE(meta_text.find("Grüße"), std::string::npos);
  EXPECT_NE(meta_text.find("NaN"), std::string::npos);

  const ChunkSections s = read_chunk_bytes(blob);
  EXPECT_EQ(s.weights_bytes, weights);
  EXPECT_EQ(s.mask_bytes, mask);
  EXPECT_EQ(s.residual_bytes, residual);
  EXPECT_EQ(json_dumps(s.chunk_meta.to_dict()), meta_text);

  // Without residuals, residual bytes are ignored; with them, an empty
  // section still has its length field.
  ChunkMeta plain = m;
  plain.has_residuals = false;
  const Bytes no_res = write_chunk_bytes(plain, {}, {}, residual);
  // Only three length fields remain, 12 bytes: with the flag off, neither the residual's length
  // nor its bytes are written.
  EXPECT_EQ(no_res.size(), 12 + json_dumps(plain.to_dict()).size());
  const ChunkSections ns = read_chunk_bytes(no_res);
  EXPECT_TRUE(ns.weights_bytes.empty() && ns.mask_bytes.empty() && ns.residual_bytes.empty());
  const Bytes empty_res = write_chunk_bytes(m, weights, mask);
  EXPECT_EQ(Bytes(empty_res.end() - 4, empty_res.end()), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(read_chunk_bytes(empty_res).residual_bytes.empty());
}

// Damaged blobs: each fails with the message that names the field that does
// not fit, never reading past the end.
TEST(ChunkBlob, DamagedBlobs) {
  ChunkMeta m = full_chunk_meta();
  m.has_residuals = false;
  const Bytes weights(10, 1), mask(6, 2);
  const Bytes good = write_chunk_bytes(m, weights, mask);
  // With L metadata bytes, the weights length sits at 4 + L, the weights at 8 + L, the mask length
  // at 18 + L and the mask at 22 + L. The expected offsets below follow from this.
  const std::size_t L = json_dumps(m.to_dict()).size();

  // A prefix of 100 followed by only 50 bytes.
  Bytes huge_prefix(54, 'x');
  std::fill(huge_prefix.begin(), huge_prefix.begin() + 4, std::uint8_t{0});
  huge_prefix[0] = 100;
  Bytes huge_weights(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(4 + L));
  // The offset 8 + L plus this length does not fit in 32 bits: the sum would wrap to 7 + L, inside
  // the blob, and hide the overrun.
  put_u32(huge_weights, 0xFFFFFFFFu);
  Bytes trailing = good;
  trailing.push_back(0);
  ChunkMeta with_res = m;
  // Changing the flag changes the length of the metadata text, so offsets built from L do not hold
  // for this blob.
  with_res.has_residuals = true;
  const Bytes res_blob = write_chunk_bytes(with_res, weights, mask, Bytes{1});
  Bytes bad_json;
  // The length matches the three bytes that follow, so the bounds checks pass and the failure
  // comes from parsing.
  put_u32(bad_json, 3);
  bad_json.insert(bad_json.end(), {'{', 'x', '}'});

  struct Case {
    const char* what;
    Bytes blob;
    std::string message;
  };
  // An empty message means that only the error type is checked. For the mask cut, the whole blob
  // is 28 + L bytes and loses 2, leaving 4 of the 6 mask bytes declared at 22 + L.
  const std::vector<Case> cases = {
      {"empty", {}, "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, but blob is 0 bytes"},
      {"length prefix past the end", huge_prefix,
       "chunk blob truncated reading chunk_meta_json: need 100 bytes at offset 4, but blob is 54 bytes"},
      {"cut inside the mask", Bytes(good.begin(), good.end() - 2),
       "chunk blob truncated reading mask_bytes: need 6 bytes at offset " + std::to_string(12 + L + 10) +
           ", but blob is " + std::to_string(good.size() - 2) + " bytes"},
      {"cut before the weights length", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(4 + L + 2)),
       "chunk blob truncated reading weights_len: need 4 bytes at offset " + std::to_string(4 + L) + ", but blob is " +
           std::to_string(4 + L + 2) + " bytes"},
      {"huge weights length", huge_weights,
       "chunk blob truncated reading weights_bytes: need 4294967295 bytes at offset " + std::to_string(8 + L) +
           ", but blob is " + std::to_string(8 + L) + " bytes"},
      {"trailing byte", trailing, "chunk blob has 1 trailing bytes after declared sections"},
      {"residual section cut", Bytes(res_blob.begin(), res_blob.end() - 1), ""},
      {"metadata not JSON", bad_json, ""},
  };
  for (const auto& c : cases) {
    const std::string msg = error_of<ValueError>([&] { read_chunk_bytes(c.blob); });
    if (!c.message.empty()) {
      EXPECT_EQ(msg, c.message) << c.what;
    }
  }
  // A residual section behind metadata that says there is none is trailing data.
  Bytes extra = good;
  // The 4 length bytes and 2 data bytes make the 6 trailing bytes reported.
  put_u32(extra, 2);
  extra.insert(extra.end(), {1, 2});
  EXPECT_EQ(error_of<ValueError>([&] { read_chunk_bytes(extra); }),
            "chunk blob has 6 trailing bytes after declared sections");
  // Metadata that is JSON but not an object.
  Bytes list_meta;
  // The text parses, so this is a TypeError about the kind of value, where unparsable metadata
  // gives a ValueError.
  put_u32(list_meta, 2);
  list_meta.insert(list_meta.end(), {'[', ']'});
  EXPECT_THROW(read_chunk_bytes(list_meta), TypeError);
}

TEST(ChunkNames, EncodeAndDecode) {
  struct Enc {
    std::vector<std::int64_t> id;
    std::vector<std::string> axes;
    int width;
    std::string name;
  };
  // The width is a minimum that counts the sign: 12345 keeps its five digits at width 4, and -1
  // becomes -001. An empty id still gives a name, with nothing before the suffix.
  const std::vector<Enc> encodings = {
      {{0, 0, 0}, {"time", "y", "x"}, 4, "chunks/t0000_y0000_x0000.veskc"},
      {{3, 0, 12}, {"time", "y", "x"}, 4, "chunks/t0003_y0000_x0012.veskc"},
      {{12345}, {"time"}, 4, "chunks/t12345.veskc"},
      {{7, 1}, {"time", "band"}, 2, "chunks/t07_b01.veskc"},
      {{-1}, {"z"}, 4, "chunks/z-001.veskc"},
      {{}, {}, 4, "chunks/.veskc"},
  };
  for (const auto& e : encodings) {
    EXPECT_EQ(encode_chunk_filename(e.id, e.axes, e.width), e.name);
    // Names with a negative or empty id can be encoded but not decoded; the bad list below holds
    // such names.
    if (!e.id.empty() && e.id[0] >= 0) {
      const auto [axes, ids] = decode_chunk_filename(e.name);
      EXPECT_EQ(axes, e.axes);
      EXPECT_EQ(ids, e.id);
    }
  }
  EXPECT_EQ(error_of<ValueError>([] {
              encode_chunk_filename({1, 2}, {"time"});
            }),
            "chunk_id length 2 != axes length 1");
  EXPECT_TRUE(error_of<ValueError>([] {
                encode_chunk_filename({1}, {"w"});
              }).starts_with("axis 'w' has no reserved chunk-filename prefix; declare one in "));

  // Leading folders are dropped whatever their number or name, including none.
  for (const char* p : {"t0003_y0000_x0012.veskc", "a/b/t0003_y0000_x0012.veskc"}) {
    EXPECT_EQ(decode_chunk_filename(p).second, (std::vector<std::int64_t>{3, 0, 12})) << p;
  }
  // Decoding neither requires zero padding nor refuses a repeated axis.
  EXPECT_EQ(decode_chunk_filename("chunks/t1_t22.veskc").first, (std::vector<std::string>{"time", "time"}));

  // A lowercase letter with digits is a well-formed token, so q fails later, as an unknown axis. A
  // backslash does not separate folders, stays in the token, and is doubled in the message. The
  // last number, twenty nines, exceeds the 64-bit maximum of 9223372036854775807 and must still
  // give a ValueError.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"chunks/t0000_y0000_x0000", "not a chunk filename: 'chunks/t0000_y0000_x0000'"},
      {"chunks/T0000.veskc", "malformed chunk filename token: 'T0000' in 'chunks/T0000.veskc'"},
      {"chunks/q0001.veskc", "unknown axis prefix 'q' in 'chunks/q0001.veskc'"},
      {"chunks/.veskc", "malformed chunk filename token: '' in 'chunks/.veskc'"},
      {"chunks\\t0001.veskc", "malformed chunk filename token: 'chunks\\\\t0001' in 'chunks\\\\t0001.veskc'"},
      {"chunks/t-001.veskc", "malformed chunk filename token: 't-001' in 'chunks/t-001.veskc'"},
      {"chunks/t99999999999999999999.veskc", ""},
  };
  for (const auto& entry : bad) {
    const std::string& path = entry.first;
    const std::string& message = entry.second;
    const std::string msg = error_of<ValueError>([&] { decode_chunk_filename(path); });
    if (!message.empty()) {
      EXPECT_EQ(msg, message);
    }
  }
}
