// The shared network layout, the settings read from a stored model
// configuration, the CUDA-library network seam and the cross-check verdict.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cpu_tcnn.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/models/network.hpp"

using namespace vesk;
using vesk::test::CpuBindings;
using vesk::test::latent_settings;
using vesk::test::small_settings;

namespace {

// Returns the keys in iteration order. The lists compared with it are not alphabetical, so these
// checks also fix the order in which the keys were written.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

// Text after the last newline always becomes a final item, even when empty: "a\nb\n" gives "a",
// "b" and "". Callers that count lines must allow for that.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

// Checks the size arithmetic that every flat vector depends on: widths round up to a multiple of
// 16, and each block is stored as output rows by input columns.
TEST(NetworkLayout, PaddedWidthsAndDecoderBlocks) {
  for (auto [x, padded] :
       std::vector<std::pair<int, int>>{{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {40, 48}, {64, 64}}) {
    EXPECT_EQ(pad16(x), padded) << x;
  }
  // 40 inputs, 6 outputs, width 64, two hidden layers: 64x48, 64x64, 16x64.
  const MlpShape decoder{40, 64, 6, 2};
  // The blocks add up as 64 x 48 = 3072, 64 x 64 = 4096 and 16 x 64 = 1024, together 8192.
  EXPECT_EQ(decoder.flat_size(), 8192);
  EXPECT_EQ(decoder.flat_block_shape(0), (std::array<std::int64_t, 2>{64, 48}));
  EXPECT_EQ(decoder.flat_block_shape(1), (std::array<std::int64_t, 2>{64, 64}));
  EXPECT_EQ(decoder.flat_block_shape(2), (std::array<std::int64_t, 2>{16, 64}));
  // The deformation head, and widths that need no padding.
  EXPECT_EQ((MlpShape{8, 64, 2, 1}.flat_size()), 64 * 16 + 16 * 64);
  // The hidden width 24 is not rounded up; only the input and output widths are padded. The total
  // is 768 + 384 = 1152.
  EXPECT_EQ((MlpShape{32, 24, 16, 1}.flat_size()), 24 * 32 + 16 * 24);
  // A decoder needs at least one hidden layer; zero is refused when the size is asked for.
  EXPECT_THROW((MlpShape{16, 32, 4, 0}.flat_size()), ValueError);

  const Json net = decoder.network_config();
  EXPECT_EQ(keys(net),
            (std::vector<std::string>{"otype", "activation", "output_activation", "n_neurons", "n_hidden_layers"}));
  EXPECT_EQ(net["otype"], "FullyFusedMLP");
  EXPECT_EQ(net["output_activation"], "None");
  EXPECT_EQ(keys(GridParams{2, 4, 2, 12, 8.0, 1.5}.encoding_config()),
            (std::vector<std::string>{"otype", "n_levels", "n_features_per_level", "log2_hashmap_size",
                                      "base_resolution", "per_level_scale"}));
}

// For each temporal mode, checks which components exist, their order in the flat vector and the
// decoder input width that results from them.
TEST(NetworkLayout, StructureAndFlatOrderPerTemporalMode) {
  struct Case {
    std::string name;
    NetworkSettings settings;
    std::vector<std::string> components;
    std::int64_t decoder_in;
  };
  // 16 levels x 2 features and 8 levels x 4 features give 32 + 32 = 64 decoder inputs.
  auto spatial16x2 = small_settings();
  spatial16x2.xy_n_levels = 16;
  spatial16x2.t_n_levels = 8;
  spatial16x2.t_features_per_level = 4;
  // Disabling the temporal part takes precedence over the latent mode: both the code and the time
  // grid disappear, and only the 8 spatial features reach the decoder.
  auto disabled_latent = latent_settings();
  disabled_latent.disable_temporal = true;
  // A mode text other than "latent" that is not known, such as this one, builds the same layout as
  // hash3d instead of raising an error.
  auto daily = small_settings();
  daily.temporal_mode = "daily";
  const std::vector<Case> cases = {
      {"hash3d", small_settings(), {"spatial", "phenology", "decoder"}, 8 + 6},
      {"16x2 + 8x4", spatial16x2, {"spatial", "phenology", "decoder"}, 64},
      {"latent", latent_settings(), {"spatial", "code", "time", "decoder"}, 8 + 8},
      {"disabled latent", disabled_latent, {"spatial", "decoder"}, 8},
      {"other text", daily, {"spatial", "phenology", "decoder"}, 14},
  };
  for (const auto& c : cases) {
    const auto st = NetworkStructure::from_settings(c.settings, "VESKNetwork");
    EXPECT_EQ(st.decoder.in_dim, c.decoder_in) << c.name;
    std::vector<std::string> names;
    // Adding up the sizes proves that the components are contiguous: each must start where the
    // previous one ended, the first at 0, and the final sum must be the whole vector.
    std::int64_t expected_offset = 0;
    for (const auto& comp : st.flat_layout()) {
      names.push_back(comp.name);
      EXPECT_EQ(comp.offset, expected_offset) << c.name;
      expected_offset += comp.size;
    }
    EXPECT_EQ(names, c.components) << c.name;
    EXPECT_EQ(st.flat_size(), expected_offset) << c.name;
    // The decoder has to be the last component; the partial loading test further down relies on
    // this to find where the grids end.
    EXPECT_EQ(st.flat_layout().back().size, st.decoder.flat_size()) << c.name;
  }
}

// Combines a pixel block with the deformation branch to show which of the two affects the stored
// vector. The block multiplies the decoder outputs, while the branch adds nothing to the flat
// size.
TEST(NetworkLayout, BlockSizeAndDeformation) {
  auto s = small_settings();
  s.n_output_dims = 4;
  s.block_size = {2, 3, 9};  // only the first two items count
  s.enable_deformation = true;
  s.spatial_dims = 3;
  const auto st = NetworkStructure::from_settings(s, "VESKNetwork");
  // 2 x 3 gives 6 pixels per block, and 4 bands x 6 pixels give 24 decoder outputs. The third item
  // would have made it 54 pixels.
  EXPECT_EQ(st.block_pixels, 6);
  EXPECT_EQ(st.decoder_output_dim, 24);
  // Both optionals are dereferenced below, so the test must stop here if either is empty.
  ASSERT_TRUE(st.enc_deform && st.net_deform);
  EXPECT_EQ(st.enc_deform->output_dim(), 8);
  EXPECT_EQ(st.net_deform->in_dim, 8);
  EXPECT_EQ(st.net_deform->out_dim, 2);
  // Neither deformation nor spatial_dims change the decoder or the stored vector.
  EXPECT_EQ(st.decoder.in_dim, 14);
  // Only the last decoder block changes: 3 outputs pad to 16 rows and 24 pad to 32, so with width
  // 32 the decoder grows from 2048 to 2560 values.
  EXPECT_EQ(st.flat_size(), NetworkStructure::from_settings(small_settings(), "x").flat_size() -
                                (MlpShape{14, 32, 3, 2}.flat_size()) + (MlpShape{14, 32, 24, 2}.flat_size()));

  const Json cp = make_config_params(s, st, false);
  // These 21 keys, in this order, are the description without latent settings. Neither
  // enable_deformation nor ref_t_for_deformation appears in it.
  EXPECT_EQ(keys(cp), (std::vector<std::string>{"n_output_dims",        "n_bands",
                                                "block_size",           "block_pixels",
                                                "decoder_output_dim",   "xy_hash_size",
                                                "xy_base_resolution",   "xy_n_levels",
                                                "xy_per_level_scale",   "xy_features_per_level",
                                                "t_hash_size",          "t_base_resolution",
                                                "t_n_levels",           "t_per_level_scale",
                                                "t_features_per_level", "spatial_scale",
                                                "decoder_hidden",       "n_hidden_layers",
                                                "spatial_dims",         "disable_temporal",
                                                "temporal_mode"}));
  // The band count is written under both names and stays at 4; the block's effect shows only in
  // decoder_output_dim.
  EXPECT_EQ(cp["n_output_dims"], 4);
  EXPECT_EQ(cp["n_bands"], 4);
  EXPECT_EQ(cp["block_size"], Json::array({2, 3}));
  EXPECT_EQ(cp["decoder_output_dim"], 24);
}

// Each case spoils one setting of an otherwise usable configuration, so the message can be tied to
// that setting alone.
TEST(NetworkLayout, SettingErrorsNameTheSetting) {
  struct Case {
    std::string name;
    NetworkSettings settings;
    std::string message_part;
  };
  auto missing = small_settings();
  missing.xy_hash_size.reset();
  auto short_block = small_settings();
  short_block.block_size = {2};
  auto zero_bands = small_settings();
  zero_bands.n_output_dims = 0;
  auto latent_missing = latent_settings();
  // The t1d settings are required only in latent mode, so this case has to start from the latent
  // settings.
  latent_missing.t1d_per_level_scale.reset();
  auto bad_scale = small_settings();
  bad_scale.t_per_level_scale = -1.0;
  const std::vector<Case> cases = {
      {"missing", missing, "VESKNetwork() missing required setting 'xy_hash_size'"},
      {"block", short_block, "block_size needs two items"},
      {"bands", zero_bands, "n_output_dims must be >= 1"},
      {"latent", latent_missing, "missing required setting 't1d_per_level_scale'"},
      {"scale", bad_scale, "t_per_level_scale must be > 0"},
  };
  for (const auto& c : cases) {
    // The cases raise different exception types, so the loop catches the common base and checks
    // the text; the types of two of them are checked after it.
    try {
      NetworkStructure::from_settings(c.settings, "VESKNetwork");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message_part)) << c.name;
    }
  }
  // A missing setting and a block with too few items raise different types, which callers can tell
  // apart without reading the text.
  EXPECT_THROW(NetworkStructure::from_settings(missing, "VESKNetwork"), TypeError);
  EXPECT_THROW(NetworkStructure::from_settings(short_block, "VESKNetwork"), IndexError);
}

// Covers three inputs to the reader: an empty object that takes the fallbacks, a full one whose
// values are converted, and values of the wrong kind that must be refused.
TEST(NetworkSettings, FromStoredModelConfig) {
  // A stored dictionary without the keys rebuilds with the reader's fallbacks.
  const auto empty = NetworkSettings::from_model_config(Json::object());
  EXPECT_EQ(empty.n_output_dims, 1);
  EXPECT_EQ(empty.spatial_dims, 3);
  EXPECT_EQ(empty.block_size, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(empty.xy_hash_size, 19);
  EXPECT_EQ(empty.xy_base_resolution, 512);
  EXPECT_EQ(empty.t_hash_size, 21);
  EXPECT_DOUBLE_EQ(*empty.xy_per_level_scale, 1.43);
  EXPECT_EQ(empty.decoder_hidden, 128);
  EXPECT_EQ(empty.n_hidden_layers, 6);
  EXPECT_EQ(empty.temporal_mode, "hash3d");
  // The latent settings have no fallback in this mode, so the optional stays empty instead of
  // receiving a number.
  EXPECT_FALSE(empty.code_hash_size.has_value());

  // The values need conversion: n_bands fills n_output_dims, the integer 2 is accepted as a real
  // scale, 4.0 is accepted as the integer 4, and the third block item is dropped. Keys that are
  // not network settings, such as type, cause no error.
  const Json stored = Json::parse(R"({"type": "VESKNetwork", "train_mode": "x", "n_bands": 6,
      "xy_hash_size": 14, "xy_per_level_scale": 2, "spatial_dims": 2, "block_size": [2, 2, 5],
      "temporal_mode": "latent", "code_n_levels": 4.0, "enable_deformation": true,
      "ref_t_for_deformation": 0.5, "disable_temporal": false, "norm_mode": 3})");
  const auto s = NetworkSettings::from_model_config(stored);
  EXPECT_EQ(s.n_output_dims, 6);
  EXPECT_EQ(s.xy_hash_size, 14);
  EXPECT_DOUBLE_EQ(*s.xy_per_level_scale, 2.0);
  EXPECT_EQ(s.spatial_dims, 2);
  EXPECT_EQ(s.block_size, (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(s.temporal_mode, "latent");
  EXPECT_EQ(s.code_n_levels, 4);
  // A rebuilt network never has the deformation branch.
  EXPECT_FALSE(s.enable_deformation);
  // The stored 0.5 is ignored together with the deformation flag, so the reference time stays at
  // -1.0.
  EXPECT_EQ(s.ref_t_for_deformation, -1.0);

  struct Bad {
    const char* text;
    const char* message_part;
  };
  // The messages quote the key as it is stored, so the first one says n_bands and not
  // n_output_dims. 4.5 is refused where 4.0 above was accepted, because only whole numbers
  // convert.
  for (const Bad& b : {Bad{R"({"n_bands": "six"})", "'n_bands' must be an integer"},
                       Bad{R"({"xy_n_levels": 4.5})", "'xy_n_levels' must be an integer"},
                       Bad{R"({"block_size": [2]})", "'block_size' needs two items"},
                       Bad{R"({"temporal_mode": 3})", "'temporal_mode' must be a text"}}) {
    try {
      NetworkSettings::from_model_config(Json::parse(b.text));
      ADD_FAILURE() << b.text;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(b.message_part)) << b.text;
    }
  }
}

// Uses the constructor without explicit bindings, so it needs a build in which the CUDA library is
// absent; the first check states that condition.
TEST(VESKNetwork, WithoutTheCudaLibraryConstructionRaisesTheImportError) {
  EXPECT_FALSE(tcnn_available());
  // Also with settings that could never build: the library check comes first.
  for (const NetworkSettings& s : {small_settings(), NetworkSettings{}}) {
    try {
      VESKNetwork net(s);
      ADD_FAILURE() << "constructed without the library";
    } catch (const ImportError& e) {
      const auto lines = split_lines(e.what());
      // Three items also mean that the message has no trailing newline, since split_lines would
      // then add an empty fourth.
      ASSERT_EQ(lines.size(), 3u) << e.what();
      EXPECT_EQ(lines[0], "VESKNetwork requires tinycudann. Install it with:");
      // rfind with position 0 tests only the start of the line. Together with the next check, it
      // requires an indent of exactly two spaces.
      EXPECT_EQ(lines[1].rfind("  ", 0), 0u);
      EXPECT_NE(lines[1][2], ' ');
      EXPECT_THAT(lines[2], ::testing::HasSubstr("VESKNetworkTorch"));
      EXPECT_EQ(std::string(e.what()), TCNN_IMPORT_ERROR_MESSAGE);
    }
  }
}

// Builds the network on the CPU bindings and checks that only the objects a configuration needs
// are created, in a fixed order, and that the exported keys match.
TEST(VESKNetwork, LibraryObjectsPerConfiguration) {
  struct Case {
    std::string name;
    NetworkSettings settings;
    std::vector<std::string> modules;
    bool latent_keys;
  };
  auto disabled = small_settings();
  disabled.disable_temporal = true;
  // The deformation branch does not depend on the temporal grid: it is still built, ahead of the
  // spatial encoder, when the temporal part is disabled.
  auto disabled_deform = disabled;
  disabled_deform.enable_deformation = true;
  auto disabled_latent = latent_settings();
  disabled_latent.disable_temporal = true;
  auto three_d = small_settings();
  three_d.spatial_dims = 3;
  const std::vector<Case> cases = {
      {"hash3d", small_settings(), {"enc_spatial", "enc_phenology", "decoder"}, false},
      {"spatial_dims 3", three_d, {"enc_spatial", "enc_phenology", "decoder"}, false},
      {"latent", latent_settings(), {"enc_spatial", "enc_code", "enc_time", "decoder"}, true},
      {"disabled", disabled, {"enc_spatial", "decoder"}, false},
      {"disabled + deformation", disabled_deform, {"enc_deform", "net_deform", "enc_spatial", "decoder"}, false},
      {"disabled latent", disabled_latent, {"enc_spatial", "decoder"}, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own bindings so that the object counter starts from zero; a shared one
    // would add up the objects of earlier cases.
    CpuBindings lib;
    VESKNetwork net(c.settings, lib);
    EXPECT_EQ(net.module_names(), c.modules) << c.name;
    EXPECT_EQ(lib.objects, static_cast<int>(c.modules.size())) << c.name;
    const auto cp = keys(net.config_params());
    // Latent mode appends ten keys to the common 21, so they take positions 21 to 30. A disabled
    // latent network has no such grids and keeps 21.
    EXPECT_EQ(cp.size(), c.latent_keys ? 31u : 21u) << c.name;
    if (c.latent_keys) {
      EXPECT_EQ(cp[21], "code_hash_size");
      EXPECT_EQ(cp[30], "t1d_features_per_level");
    }
    // The mode is reported as configured, so the disabled latent case still says "latent" although
    // its latent grids were not built.
    EXPECT_EQ(net.config_params()["temporal_mode"], c.settings.temporal_mode) << c.name;
  }
  CpuBindings lib;
  auto deform = small_settings();
  deform.enable_deformation = true;
  VESKNetwork net(deform, lib);
  EXPECT_EQ(net.deformation_spatial_scale(), 0.1);
  // The scale belongs to the deformation branch, so a network without one returns an empty
  // optional and not a default number.
  EXPECT_FALSE(VESKNetwork(small_settings(), lib).deformation_spatial_scale().has_value());
}

// The two latent grids must have equal widths, and construction fails otherwise. The message gives
// the code width first, then the time width.
TEST(VESKNetwork, LatentWidthMismatchNamesBothWidths) {
  CpuBindings lib;
  try {
    VESKNetwork net(latent_settings(4, 4), lib);  // code 4x2 = 8, time 4x4 = 16
    ADD_FAILURE() << "constructed";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "latent mode: enc_code and enc_time must have equal output dims (8 vs 16)");
  }
}

// Follows the parameter vector through loading: params() holds the stored vector of n values first
// and the deformation values after it, while the loader replaces only the first n.
TEST(VESKNetwork, ParamsAndFlatLoading) {
  CpuBindings lib;
  auto s = latent_settings();
  s.enable_deformation = true;
  VESKNetwork net(s, lib);
  const auto st = NetworkStructure::from_settings(s, "VESKNetwork");
  const auto n = static_cast<std::size_t>(st.flat_size());
  // The 2048 is the deformation head with 8 inputs, width 64 and 2 outputs: 64 x 16 + 16 x 64. The
  // rest is the deformation grid's own table.
  const auto deform_size = static_cast<std::size_t>(HashGridGeometry::make(*st.enc_deform).n_params() + 2048);
  const auto before = net.params();
  ASSERT_EQ(before.size(), n + deform_size);

  // Five extra values show that a longer buffer is accepted and its tail ignored. The values
  // repeat only every 997 entries, so a component read from a wrong offset is unlikely to match.
  std::vector<float> buffer(n + 5);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.001f * static_cast<float>(i % 997);
  ::testing::internal::CaptureStdout();
  net.load_weights_from_flat_buffer(buffer);
  // The message reports the n values that were used, not the n + 5 that were passed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            fmt::format("Weights loaded successfully. Total params: {}\n", n));
  const auto after = net.params();
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), after.begin()));
  // The deformation branch is not part of the stored vector and keeps its values.
  EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(n), before.end(),
                         after.begin() + static_cast<std::ptrdiff_t>(n)));

  // One value short: the grids are replaced, the decoder fails and keeps its values.
  VESKNetwork other(s, lib);
  const auto other_before = other.params();
  ::testing::internal::CaptureStdout();
  try {
    // Components are filled in order, so the grids are already overwritten when the decoder finds
    // its last value missing. A failed load therefore leaves the network half changed, and the
    // error gives the size of the whole vector, not the decoder's.
    other.load_weights_from_flat_buffer(std::span<const float>(buffer.data(), n - 1));
    ADD_FAILURE() << "loaded a short buffer";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("Buffer too small: need {}, got {}", n, n - 1));
  }
  // The success line must not be printed when the load throws.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto partial = other.params();
  const auto decoder = st.flat_layout().back();
  const auto dec_begin = static_cast<std::ptrdiff_t>(decoder.offset);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + dec_begin, partial.begin()));
  // This range runs from the decoder to the end of params(), so it covers the decoder and the
  // deformation values behind it.
  EXPECT_TRUE(std::equal(other_before.begin() + dec_begin, other_before.end(), partial.begin() + dec_begin));

  // The network parameter vector, deformation included, loads back unchanged.
  ::testing::internal::CaptureStdout();
  // This vector is longer than n by the deformation values, which the loader treats as surplus, so
  // the comparison below covers the first n values.
  other.load_weights_from_flat_buffer(after);
  ::testing::internal::GetCapturedStdout();
  const auto reloaded = other.params();
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(n), reloaded.begin()));
}

// Passes the same points with three and with four columns. The extra third column holds values far
// outside the unit range, so any use of it would change the output.
TEST(VESKNetwork, ForwardTakesTheTimeFromTheLastColumn) {
  CpuBindings lib;
  auto s = small_settings();
  s.enable_deformation = true;
  // 0.25 is exactly representable in binary, so the time difference of rows 0 and 2 is exactly
  // zero and the offsets can be compared without a tolerance.
  s.ref_t_for_deformation = 0.25;
  VESKNetwork net(s, lib);
  NDArray<float> x3({3, 3}, std::vector<float>{0.1f, 0.2f, 0.25f, 0.5f, 0.6f, 0.7f, 0.9f, 0.3f, 0.25f});
  NDArray<float> x4({3, 4},
                    std::vector<float>{0.1f, 0.2f, 9.0f, 0.25f, 0.5f, 0.6f, -3.0f, 0.7f, 0.9f, 0.3f, 7.0f, 0.25f});
  const auto a = net.forward(x3), b = net.forward(x4);
  EXPECT_EQ(a.output.to_vector(), b.output.to_vector());
  ASSERT_TRUE(a.offsets.has_value());
  EXPECT_EQ(a.offsets->shape(), (Shape{3, 2}));
  // Rows at the reference time keep their positions exactly.
  EXPECT_EQ((*a.offsets)(0, 0), 0.0f);
  EXPECT_EQ((*a.offsets)(2, 1), 0.0f);
  EXPECT_NE((*a.offsets)(1, 0), 0.0f);
  // Two columns leave no room for a position and a time, and the input is refused with an
  // IndexError.
  EXPECT_THROW(net.forward(NDArray<float>({2, 2})), IndexError);
}

// Goes from the parts to the whole: first the error statistics and the printed line on fixed
// arrays, then the complete check on real networks and on networks with constant output.
TEST(VerifyAgainstTcnn, VerdictLineAndEdgeCases) {
  const NDArray<float> ref({2, 2}, std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
  auto stats = detail::compare_outputs(ref, NDArray<float>({2, 2}, std::vector<float>{1.0f, 2.5f, 3.0f, 4.0f}));
  // Only one of the four values differs, by 0.5, so the mean is 0.5 / 4 = 0.125 while the maximum
  // stays 0.5.
  EXPECT_DOUBLE_EQ(stats.mae, 0.125);
  EXPECT_DOUBLE_EQ(stats.max_err, 0.5);
  // The verdict is passed in, not derived from the numbers; the line only formats it, with six
  // decimals.
  EXPECT_EQ(detail::verify_line({0.000213, 0.003906}, true), "[Verify] MAE=0.000213  MaxErr=0.003906  (PASS)");
  EXPECT_EQ(detail::verify_line(stats, false), "[Verify] MAE=0.125000  MaxErr=0.500000  (FAIL)");

  stats = detail::compare_outputs(ref, NDArray<float>({2, 2}, std::vector<float>{1.0f, 2.0f, NAN, 4.0f}));
  EXPECT_TRUE(std::isnan(stats.mae));
  // A pass has to be decided as "mean less than tolerance". NaN makes that comparison false, so a
  // broken output fails, whereas a test for "greater than tolerance" would let it through.
  EXPECT_FALSE(stats.mae < 0.01);
  EXPECT_THROW(detail::compare_outputs(ref, NDArray<float>({2, 3})), ValueError);

  // Same weights pass; a mean difference equal to the tolerance fails; one
  // large outlier with a small mean passes.
  CpuBindings lib;
  VESKNetwork a(small_settings(), lib), b(small_settings(), lib);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(verify_against_tcnn(a, b));  // different weights
  // The check compares the networks as they are and does not copy weights between them, so the
  // caller has to load the same vector first. Without a deformation branch, params() is exactly
  // that vector.
  b.load_weights_from_flat_buffer(a.params());
  EXPECT_TRUE(verify_against_tcnn(a, b, 1));
  const auto out = ::testing::internal::GetCapturedStdout();
  const auto lines = split_lines(out);
  // The captured text holds the first verdict, the loader's message and the second verdict, so the
  // verdicts are items 0 and 2. The final newline adds an empty item, hence the lower bound.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\[Verify\] MAE=[0-9.]+  MaxErr=[0-9.]+  \(FAIL\))"));
  EXPECT_EQ(lines[2], "[Verify] MAE=0.000000  MaxErr=0.000000  (PASS)");

  const NDArray<float> outlier({4, 1}, std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f});
  // The array built without values is all zeros, so a single difference of 1 over four entries
  // gives a mean of 0.25.
  stats = detail::compare_outputs(NDArray<float>({4, 1}), outlier);
  EXPECT_DOUBLE_EQ(stats.mae, 0.25);
  EXPECT_DOUBLE_EQ(stats.max_err, 1.0);

  // Networks with constant outputs make the mean difference exact.
  struct ConstNet : FlatWeightNetwork {
    ConstNet(float v, std::int64_t n) : value(v), params(n) {}
    NetworkOutput forward(const NDArray<float>& x) const override { return {NDArray<float>({x.dim(0), 2}, value), {}}; }
    std::vector<float> flat_weights() const override { return std::vector<float>(static_cast<std::size_t>(params)); }
    std::int64_t n_params() const override { return params; }
    float value;
    std::int64_t params;
  };
  const ConstNet half(0.5f, 1), zero(0.0f, 1), empty(0.0f, 0);
  ::testing::internal::CaptureStdout();
  // The tolerance is exclusive: a mean of exactly 0.5 fails against 0.5 and passes against
  // 0.5000001. The printed lines are identical apart from the verdict.
  EXPECT_FALSE(verify_against_tcnn(half, zero, 1, 0.5));  // MAE == tol
  EXPECT_TRUE(verify_against_tcnn(half, zero, 3, 0.5000001));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Verify] MAE=0.500000  MaxErr=0.500000  (FAIL)\n[Verify] MAE=0.500000  MaxErr=0.500000  (PASS)\n");
  // A reference network without parameters and a count of zero are both refused with an error, so
  // neither can end in a pass that compared nothing.
  EXPECT_THROW(verify_against_tcnn(a, empty), ValueError);
  EXPECT_THROW(verify_against_tcnn(a, b, 0), ValueError);
}
