// Saving a trained compressor: one-chunk containers with their rectified
// sibling, chunk blobs, and what a reader gets back from them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/container_check.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/reader/weight_unpack.hpp"
#include "vesk/utils/compression.hpp"
#include "writer_fixture.hpp"
#include "writer_test_util.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

ChunkSections only_chunk(const fs::path& container) {
  Container box(container);
  EXPECT_EQ(box.manifest.chunks.size(), 1u);
  return read_chunk_bytes(box.read_chunk(box.manifest.chunks.at(0).file));
}

// Every valid value reconstructed from a chunk as a reader does it: the
// stored weights through a runtime decoder, denormalised by the stored data
// range, plus the decoded residual track when `with_residuals`. Returns the
// largest error per band against the source cube.
std::vector<double> reconstruction_errors(test::TrainedChunk& tc, const ChunkSections& s, bool with_residuals) {
  const VESKCompressor& c = tc.c();
  const std::size_t T = tc.recipe.T, H = tc.recipe.H, W = tc.recipe.W, C = tc.recipe.C;
  NativeDecoder decoder(s.chunk_meta.model_config, "cpu");
  decoder.load_weights(NativeWeights(std::make_shared<const NDArray<float>>(
      decode_weights_from_raw(fast_decompress(s.weights_bytes), s.chunk_meta.quantization_info.to_dict()))));
  std::vector<float> coords(T * H * W * 3);
  for (std::size_t row = 0; row < T * H * W; ++row) test::sample_coords(c, row, &coords[row * 3]);
  const NDArray<float> pred = decoder.forward({coords.data(), {T * H * W, 3}});

  std::map<std::int64_t, double> residual;
  if (with_residuals) {
    const ResidualInfo& info = *s.chunk_meta.residual_info;
    const auto d = test::decode_residuals(s.residual_bytes, info.dtype == "int8" ? 1 : 2);
    for (std::size_t f = 0; f < d.frames.size(); ++f) {
      for (std::size_t j = 0; j < d.frames[f].positions.size(); ++j) {
        // Whole units of the band's scale, or of the frame's scale.
        const std::int64_t p = d.frames[f].positions[j];
        const double unit = info.value_mode == "native" ? (*info.band_scales)[static_cast<std::size_t>(p) % C]
                                                        : static_cast<double>(d.frames[f].scale);
        residual[static_cast<std::int64_t>(f * H * W * C) + p] = d.frames[f].codes[j] * unit;
      }
    }
  }
  std::vector<double> worst(C, 0.0);
  for (std::size_t row = 0; row < T * H * W; ++row) {
    if (tc.nodata[row]) continue;
    for (std::size_t b = 0; b < C; ++b) {
      const auto& range = s.chunk_meta.train_data_range[b];
      double value = double(pred[row * C + b]) * (range[1] - range[0]) + range[0];
      const auto it = residual.find(static_cast<std::int64_t>(row * C + b));
      if (it != residual.end()) value += it->second;
      worst[b] = std::max(worst[b], std::fabs(value - double(tc.cube[row * C + b])));
    }
  }
  return worst;
}

constexpr double kThreshold = 0.03;

test::CubeRecipe spiked_cube() {
  return {.spikes = {{1, 5, 4, 0, 0.6f}, {1, 9, 2, 2, -0.5f}, {4, 3, 7, 1, 0.8f}, {5, 12, 10, 0, 0.45f}}};
}

TEST(WriterSaveVesk, StandardContainerWithoutResiduals) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.fit_epochs = 10});
  test::TempDir dir;
  const fs::path out = dir / "cube.vesk";
  const std::string text = printed([&] { tc.c().save_vesk(out); });
  EXPECT_EQ(text.rfind("Packaging VESK assets...\n", 0), 0u) << text;
  EXPECT_NE(text.find(" -> Mask (Real): Static\n"), std::string::npos);
  EXPECT_NE(text.find("=== Saving Standard Version: " + out.string() + " ===\nAll Versions Saved.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("0 outliers"), std::string::npos);
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"cube.vesk"}));
  EXPECT_EQ(tc.c().model, tc.trainer);

  const auto [status, report] = test::vesklib_validate(out);
  EXPECT_EQ(status, 0) << report;

  Container box(out);
  const Json meta = box.meta.to_dict();
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"format", "version", "shape", "axes", "dtype", "bands",
                                                     "pixel_anchor", "use_log", "crs", "transform", "time"}));
  EXPECT_EQ(meta["shape"], Json::array({tc.recipe.T, tc.recipe.H, tc.recipe.W, tc.recipe.C}));
  EXPECT_EQ(meta["dtype"], "float32");
  EXPECT_EQ(meta["time"]["values"][0], "2024-01-01T10:30:00Z");
  // The training range is no declared valid range of the source.
  EXPECT_FALSE(meta["bands"][2].contains("valid_range"));

  const ChunkSections s = only_chunk(out);
  const Json cm = s.chunk_meta.to_dict();
  EXPECT_EQ(keys_of(cm), (std::vector<std::string>{"model_config", "quantization_info", "train_data_range",
                                                   "has_residuals", "norm_mode", "quality_metrics"}));
  EXPECT_EQ(cm["quantization_info"]["mode"], "int16_per_tensor_f16dec");
  EXPECT_EQ(cm["norm_mode"], 3);
  EXPECT_EQ(cm["model_config"]["block_size"], Json::array({1, 1}));
  EXPECT_EQ(cm["quality_metrics"]["bands"].size(), tc.recipe.C);
  EXPECT_FALSE(s.chunk_meta.has_residuals);
  EXPECT_TRUE(s.residual_bytes.empty());
  EXPECT_EQ(s.mask_bytes[0], 0);  // static
  // The stored network reconstructs the trained cube.
  for (double e : reconstruction_errors(tc, s, false)) EXPECT_LT(e, 0.15);
}

TEST(WriterSaveVesk, EveryWeightsModeAndMaskLayoutAndTheSameChunkAlone) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.train_steps = 60});
  test::TempDir dir;
  struct Case {
    int bits;
    const char* mask;
    const char* mode;
    int flag;  // first mask byte, -1: no mask
  };
  const std::vector<Case> cases = {{8, "static", "int8_per_tensor_f16dec", 0},
                                   {16, "dynamic", "int16_per_tensor_f16dec", 1},
                                   {0, "no", "float16", -1},
                                   {0, "dynamic-xor", "float16", 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.bits) + " " + k.mask);
    const SaveOptions options{.quantization_bit = k.bits, .mask_mode = k.mask};
    const fs::path box = dir / (std::to_string(k.bits) + k.mask + ".vesk");
    const std::string text = printed([&] { tc.c().save_vesk(box, options); });
    EXPECT_EQ(text.find("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.\n") != std::string::npos,
              std::string(k.mask) == "dynamic-xor");
    const auto [status, report] = test::vesklib_validate(box);
    EXPECT_EQ(status, 0) << report;

    const ChunkSections s = only_chunk(box);
    EXPECT_EQ(s.chunk_meta.quantization_info.mode, k.mode);
    if (k.flag < 0) {
      EXPECT_TRUE(s.mask_bytes.empty());
    } else {
      ASSERT_FALSE(s.mask_bytes.empty());
      EXPECT_EQ(s.mask_bytes[0], k.flag);
    }
    // The stored weights are what the decoder evaluates: the reconstruction
    // stays close to the source in every mode.
    for (double e : reconstruction_errors(tc, s, false)) EXPECT_LT(e, 1.0);

    // save_chunk_blob writes the same chunk on its own.
    const fs::path blob_path = dir / "parts" / "deeper" / (std::to_string(k.bits) + k.mask + ".veskc");
    SavedChunkBlob saved;
    const std::string blob_text = printed([&] { saved = tc.c().save_chunk_blob(blob_path, options); });
    EXPECT_EQ(blob_text.find("Warning"), std::string::npos);
    std::ifstream in(blob_path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Container c(box);
    EXPECT_EQ(bytes, c.read_chunk("chunks/t0000_y0000_x0000.veskc"));
    EXPECT_EQ(saved.size_bytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(saved.meta, c.meta);
    EXPECT_EQ(saved.chunk_meta, s.chunk_meta);
    EXPECT_NE(blob_text.find(fmt::format(" -> chunk blob written: {}  ({:.2f} MB)\n", blob_path.string(),
                                         double(bytes.size()) / 1048576.0)),
              std::string::npos)
        << blob_text;
  }
  // No temporaries are left behind.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  }
}

TEST(WriterSaveVesk, RectifiedContainerCorrectsEveryValue) {
  const test::RuntimeRegistryGuard one_thread;
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native sample units" : "per-frame scale");
    test::TrainedChunk tc = test::make_trained_chunk(spiked_cube());
    if (native) {
      // An integer source in steps of 0.01: corrections are whole steps.
      tc.c().meta_info["band_scales"] = Json::array({0.01});
      tc.c().meta_info["src_dtype"] = "uint16";
    }
    test::TempDir dir;
    const fs::path out = dir / "spiked.vesk";
    const SaveOptions options{.save_residuals = true, .residual_threshold = kThreshold};
    const std::string text = printed([&] { tc.c().save_vesk(out, options); });
    EXPECT_NE(text.find(" -> Computing Residuals for Ultra version (sparse)...\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(" -> Residual value mode: native DN (per-band scale=[0.01, 0.01, 0.01])\n"
                        " -> Residual selection threshold: [0.024999999999999998, 0.024999999999999998, "
                        "0.024999999999999998] (reserves native-DN rounding error)\n") != std::string::npos,
              native)
        << text;
    EXPECT_NE(text.find("=== Saving Rectified Version: " + (dir / "spiked-rectified.vesk").string() + " ===\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"spiked-rectified.vesk", "spiked.vesk"}));
    EXPECT_EQ(tc.c().model, tc.trainer);

    const fs::path rect_path = dir / "spiked-rectified.vesk";
    for (const fs::path& p : {out, rect_path}) {
      const auto [status, report] = test::vesklib_validate(p);
      EXPECT_EQ(status, 0) << report;
    }
    const ChunkSections plain = only_chunk(out);
    const ChunkSections rect = only_chunk(rect_path);
    EXPECT_EQ(Container(out).meta, Container(rect_path).meta);
    EXPECT_EQ(plain.weights_bytes, rect.weights_bytes);
    EXPECT_EQ(plain.mask_bytes, rect.mask_bytes);
    EXPECT_FALSE(plain.chunk_meta.has_residuals);
    ASSERT_TRUE(rect.chunk_meta.has_residuals);
    ASSERT_TRUE(rect.chunk_meta.residual_info);
    const ResidualInfo& info = *rect.chunk_meta.residual_info;
    EXPECT_GE(info.outlier_count, 4);
    EXPECT_EQ(info.value_mode, native ? "native" : "perframe_int16");
    EXPECT_EQ(info.dtype, native ? "int8" : "int16");
    EXPECT_EQ(info.band_scales.has_value(), native);
    EXPECT_EQ(std::get<double>(info.threshold), kThreshold);
    const Json& after = rect.chunk_meta.extras["quality_metrics"];
    EXPECT_EQ(rect.chunk_meta.extras["quality_metrics_pre_residual"], plain.chunk_meta.extras["quality_metrics"]);
    EXPECT_EQ(after["source"], "residual");

    // The plain container misses the spikes; the rectified one is within the
    // threshold plus one storage step everywhere, and its recorded accuracy
    // includes the storage error of the corrections.
    const auto plain_err = reconstruction_errors(tc, plain, false);
    EXPECT_GT(*std::max_element(plain_err.begin(), plain_err.end()), 0.3);
    const auto d = test::decode_residuals(rect.residual_bytes, native ? 1 : 2);
    double step = 0.0;
    for (const auto& f : d.frames) {
      if (!f.positions.empty()) step = std::max(step, native ? 0.01 : double(f.scale));
    }
    const auto rect_err = reconstruction_errors(tc, rect, true);
    for (std::size_t b = 0; b < rect_err.size(); ++b) {
      EXPECT_LE(rect_err[b], kThreshold + step + 1e-6) << b;
      EXPECT_NEAR(after["bands"][b]["max"].get<double>(), rect_err[b], 1e-4) << b;
    }
  }
}

TEST(WriterSaveVesk, ResidualsThatCorrectNothingAndRectifiedNames) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.T = 3, .H = 6, .W = 5, .train_steps = 40});
  test::TempDir dir;
  // Nothing is off by a mile: no outliers, no rectified file.
  const SaveOptions none{.save_residuals = true, .residual_threshold = 1e6};
  std::string text = printed([&] { tc.c().save_vesk(dir / "calm.vesk", none); });
  EXPECT_NE(
      text.find("=== 0 outliers: skipping rectified version (residuals correct nothing) ===\nAll Versions Saved.\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"calm.vesk"}));
  SavedChunkBlob saved;
  text = printed([&] { saved = tc.c().save_chunk_blob(dir / "calm.veskc", none); });
  EXPECT_NE(text.find(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)\n"), std::string::npos);
  EXPECT_FALSE(saved.chunk_meta.has_residuals);
  EXPECT_FALSE(saved.chunk_meta.residual_info);

  // A threshold of zero corrects every value.
  const SaveOptions all{.save_residuals = true, .residual_threshold = 0.0};
  const std::vector<std::pair<std::string, std::string>> names = {{"out.vesk", "out-rectified.vesk"},
                                                                  {"Out.VESK", "Out-rectified.vesk"},
                                                                  {"plain", "plain-rectified.vesk"},
                                                                  {"x.vesk.zip", "x.vesk.zip-rectified.vesk"}};
  for (const auto& pair : names) {
    const std::string& name = pair.first;
    const std::string& rect = pair.second;
    printed([&] { tc.c().save_vesk(dir / name, all); });
    EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::exists(dir / rect)) << rect;
  }
  text = printed([&] { saved = tc.c().save_chunk_blob(dir / "all.veskc", all); });
  EXPECT_TRUE(saved.chunk_meta.has_residuals);
  std::int64_t valid_pixels = 0;
  for (bool nodata : tc.nodata) valid_pixels += nodata ? 0 : 1;
  EXPECT_EQ(saved.chunk_meta.residual_info->outlier_count, valid_pixels * static_cast<std::int64_t>(tc.recipe.C));
}

TEST(WriterSaveVesk, AFailedSaveLeavesNothingAndTheTrainerInPlace) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.T = 3, .H = 6, .W = 5, .train_steps = 5});
  test::TempDir dir;
  // Two thresholds for three bands.
  const SaveOptions bad{.save_residuals = true, .residual_threshold = std::vector<double>{0.1, 0.2}};
  EXPECT_EQ(test::error_text<ValueError>([&] { tc.c().save_vesk(dir / "bad.vesk", bad); }),
            "residual threshold has 2 values for 3 bands");
  EXPECT_THROW(printed([&] { tc.c().save_chunk_blob(dir / "bad.veskc", bad); }), ValueError);
  EXPECT_TRUE(dir.listing().empty());
  EXPECT_EQ(tc.c().model, tc.trainer);
}

// What the caller puts in meta_info is stored as every open reads it: a
// spelling of an element type as the type's name, a "dtype" that names none
// or a band-record count other than the cube's refused before anything is
// written. Such containers were once written and then refused by every open.
// A band record without a name is refused there too, naming the record.
TEST(WriterSaveVesk, TypeSpellingsAreStoredAsNamesAndWhatNamesNoTypeOrBandIsRefused) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.T = 3, .H = 6, .W = 5, .train_steps = 5});
  ASSERT_EQ(tc.recipe.C, 3u);
  test::TempDir dir;
  const Json given = tc.c().meta_info;
  for (const auto& [spelling, name] : std::vector<std::pair<std::string, std::string>>{{"<i2", "int16"},
                                                                                        {"float", "float64"}}) {
    SCOPED_TRACE(spelling);
    tc.c().meta_info = given;
    tc.c().meta_info["dtype"] = spelling;
    const fs::path out = dir / ("typed" + name + ".vesk");
    printed([&] { tc.c().save_vesk(out); });
    const Container box(out);
    EXPECT_EQ(box.meta.dtype, name);
    EXPECT_NO_THROW(printed([&] { (void)check_container(box); }));
  }
  const Json one_record = Json::array({Json::object({{"name", "red"}})});
  const Json second_unnamed =
      Json::array({Json::object({{"name", "red"}}), Json::object({{"unit", "K"}}), Json::object({{"name", "blue"}})});
  struct Refused {
    const char* key;
    Json value;
    std::string message;
  };
  const Refused refused[] = {
      {"dtype", "banana",
       "meta_info 'dtype' \"banana\" names no element type (bool, int8, int16, int32, int64, uint8, uint16, uint32, "
       "uint64, float16, float32, float64, or a spelling of one such as \"<i2\" or \"float\")"},
      {"bands", one_record,
       "meta_info 'bands' holds 1 record for the 3 bands of the cube; it needs one record for each band, or none"},
      {"bands", second_unnamed,
       "meta_info 'bands' record 2 of 3 has no 'name'; every band record needs the band's name"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.key);
    tc.c().meta_info = given;
    tc.c().meta_info[r.key] = r.value;
    EXPECT_EQ(test::error_text<ValueError>([&] { tc.c().save_vesk(dir / "refused.vesk"); }), r.message);
    EXPECT_FALSE(fs::exists(dir / "refused.vesk"));
  }
}

// A band record the library road is given must name its band in text: one
// that is no record, a name that is no text or an empty one (which no
// export can name a variable by) is refused before anything is written, the
// message naming meta_info, 'bands' and the record. A number reads as its
// text, as it always did.
TEST(WriterSaveVesk, BandRecordsThatNameNoBandAreRefusedNamingTheRecord) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.T = 3, .H = 6, .W = 5, .train_steps = 5});
  ASSERT_EQ(tc.recipe.C, 3u);
  test::TempDir dir;
  const Json given = tc.c().meta_info;
  // Three records, the second one `second`.
  const auto with_second = [](Json second) {
    return Json::array({Json::object({{"name", "red"}}), std::move(second), Json::object({{"name", "blue"}})});
  };
  enum class Kind { value, type };
  struct Refused {
    const char* name;
    Json second;
    Kind kind;
    std::string message;
  };
  const Refused refused[] = {
      {"a text", "green", Kind::type,
       "meta_info 'bands' record 2 of 3 is text, not a record of the band's name and values"},
      {"null", nullptr, Kind::type, "meta_info 'bands' record 2 of 3 is null, not a record of the band's name and values"},
      {"a list", Json::array({"green"}), Kind::type,
       "meta_info 'bands' record 2 of 3 is a list, not a record of the band's name and values"},
      {"a number", 7, Kind::type, "meta_info 'bands' record 2 of 3 is a number, not a record of the band's name and values"},
      {"no name", Json::object({{"unit", "K"}}), Kind::value,
       "meta_info 'bands' record 2 of 3 has no 'name'; every band record needs the band's name"},
      {"an empty name", Json::object({{"name", ""}}), Kind::value,
       "meta_info 'bands' record 2 of 3 has an empty 'name'; every band record needs the band's name"},
      {"a null name", Json::object({{"name", nullptr}}), Kind::type,
       "meta_info 'bands' record 2 of 3 has a 'name' that is not text (null); every band record needs the band's name"},
      {"a name that is a flag", Json::object({{"name", true}}), Kind::type,
       "meta_info 'bands' record 2 of 3 has a 'name' that is not text (true); every band record needs the band's "
       "name"},
      {"a name that is a list", Json::object({{"name", Json::array({"g"})}}), Kind::type,
       "meta_info 'bands' record 2 of 3 has a 'name' that is not text ([\"g\"]); every band record needs the band's "
       "name"},
  };
  // Residuals are asked for, so that neither the container nor its rectified
  // sibling may be left behind.
  const SaveOptions with_residuals{.save_residuals = true, .residual_threshold = 0.0};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    tc.c().meta_info = given;
    tc.c().meta_info["bands"] = with_second(r.second);
    const auto save = [&] { tc.c().save_vesk(dir / "refused.vesk", with_residuals); };
    EXPECT_EQ(r.kind == Kind::value ? test::error_text<ValueError>(save) : test::error_text<TypeError>(save),
              r.message);
    EXPECT_TRUE(dir.listing().empty());
  }

  // A fault of another key of the record names the record too.
  tc.c().meta_info = given;
  tc.c().meta_info["bands"] = with_second(Json::object({{"name", "green"}, {"unit", 5}}));
  EXPECT_TRUE(test::error_text<TypeError>([&] { tc.c().save_vesk(dir / "refused.vesk"); })
                  .starts_with("meta_info 'bands' record 2 of 3: "));
  EXPECT_TRUE(dir.listing().empty());

  // A name given as a number is stored as its text.
  tc.c().meta_info = given;
  tc.c().meta_info["bands"] = with_second(Json::object({{"name", 7}}));
  printed([&] { tc.c().save_vesk(dir / "numbered.vesk"); });
  EXPECT_EQ(Container(dir / "numbered.vesk").meta.bands.at(1).name, "7");
}

// A band that misses values where the others have them carries its own count;
// the storage error of the corrections is averaged over that count, not over
// the pixels of the whole record.
TEST(WriterSaveVesk, StorageErrorFoldsOverEachBandsOwnCount) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.T = 3, .H = 6, .W = 5, .train_steps = 40});
  VESKCompressor& c = tc.c();
  const std::size_t T = tc.recipe.T, H = tc.recipe.H, W = tc.recipe.W, C = tc.recipe.C;
  auto& values = std::get<NDArray<float>>(*c.cpu_values);
  for (std::size_t row = 0; row < c.cpu_mask->size(); row += 2) values[row * C + 1] = std::nanf("");

  // Threshold 0: every valid value is corrected, so what remains after the
  // corrections is their storage error alone.
  ResidualResult outliers;
  printed([&] { outliers = c.compute_residuals({.threshold = 0.0}); });
  std::map<std::int64_t, float> wanted;
  for (std::size_t k = 0; k < outliers.positions.size(); ++k) wanted[outliers.positions[k]] = outliers.values[k];
  std::pair<std::vector<std::uint8_t>, Json> built;
  printed([&] {
    built = c.build_residual_bytes(std::int64_t(T), std::int64_t(H), std::int64_t(W), std::int64_t(C), 0.0, "int16");
  });
  ASSERT_EQ(built.second["value_mode"], "perframe_int16");
  const auto d = test::decode_residuals(built.first, 2);
  std::vector<double> sse(C, 0.0);
  for (std::size_t f = 0; f < d.frames.size(); ++f) {
    for (std::size_t j = 0; j < d.frames[f].positions.size(); ++j) {
      const std::int64_t p = static_cast<std::int64_t>(f * H * W * C) + d.frames[f].positions[j];
      const double e = double(wanted.at(p)) - double(d.frames[f].codes[j]) * double(d.frames[f].scale);
      sse[static_cast<std::size_t>(p) % C] += e * e;
    }
  }
  const Json& record = c.quality_metrics_resid;
  const auto total = record["n_valid"].get<std::int64_t>();
  ASSERT_LT(record["bands"][1]["n_valid"].get<std::int64_t>(), total);
  for (std::size_t b = 0; b < C; ++b) {
    const Json& band = record["bands"][b];
    const double count = double(band.contains("n_valid") ? band["n_valid"].get<std::int64_t>() : total);
    const double want = std::sqrt(sse[b] / count);
    EXPECT_NEAR(band["rmse"].get<double>(), want, 1e-3 * want + 1e-12) << b;
  }
}


// Residuals far beyond the int16 range of the source's sample unit are never
// clipped: the track switches to per-frame scales and every stored value
// decodes to within half its frame's step.
TEST(WriterSaveVesk, NativeValuesBeyondInt16SwitchToPerFrameScales) {
  const test::RuntimeRegistryGuard one_thread;
  test::TrainedChunk tc = test::make_trained_chunk({.T = 3, .H = 6, .W = 5, .train_steps = 20});
  VESKCompressor& c = tc.c();
  const std::size_t T = tc.recipe.T, H = tc.recipe.H, W = tc.recipe.W, C = tc.recipe.C;
  c.meta_info["src_dtype"] = "uint16";
  c.meta_info["band_scales"] = Json::array({1e-7});

  ResidualResult outliers;
  printed([&] { outliers = c.compute_residuals({.threshold = 0.0}); });
  std::map<std::int64_t, float> wanted;
  float largest = 0.0f;
  for (std::size_t k = 0; k < outliers.positions.size(); ++k) {
    wanted[outliers.positions[k]] = outliers.values[k];
    largest = std::max(largest, std::fabs(outliers.values[k]));
  }
  ASSERT_GT(largest / 1e-7, 32767.0) << "the model is too good for this test";

  std::pair<std::vector<std::uint8_t>, Json> built;
  const std::string text = printed([&] {
    built = c.build_residual_bytes(std::int64_t(T), std::int64_t(H), std::int64_t(W), std::int64_t(C), 0.0, "int16");
  });
  EXPECT_NE(text.find(" -> Residual value mode: per-frame int16"), std::string::npos) << text;
  EXPECT_EQ(built.second["value_mode"], "perframe_int16");
  EXPECT_TRUE(built.second["band_scales"].is_null());
  EXPECT_EQ(built.second["dtype"], "int16");
  const auto d = test::decode_residuals(built.first, 2);
  std::size_t seen = 0;
  for (std::size_t f = 0; f < d.frames.size(); ++f) {
    for (std::size_t j = 0; j < d.frames[f].positions.size(); ++j) {
      const std::int64_t p = static_cast<std::int64_t>(f * H * W * C) + d.frames[f].positions[j];
      const double decoded = double(d.frames[f].codes[j]) * double(d.frames[f].scale);
      // Half a step, and what the float32 rounding of the stored step does
      // to a code of up to 32767 steps.
      const double rounding = std::fabs(double(d.frames[f].codes[j])) * double(d.frames[f].scale) * 0x1p-24;
      EXPECT_NEAR(decoded, wanted.at(p), 0.5001 * d.frames[f].scale + rounding) << p;
      ++seen;
    }
  }
  EXPECT_EQ(seen, wanted.size());
}

}  // namespace
}  // namespace vesk
