// Compressor construction and mode dispatch, folder loading, model building
// and the public training calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/native/runtime.hpp"

using namespace vesk;
using ::testing::HasSubstr;
using vesk::test::error_text;
using vesk::test::FakeModel;
using vesk::test::printed;
using vesk::test::quiet_compressor;

namespace {

// Returns the names in iteration order, so comparing the result with a literal list checks the
// order as well as the set. The list expected by the build test is not alphabetical, so that check
// holds only while Json iterates in insertion order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Thirteen arguments that together are enough for a build; block_size, disable_temporal and the
// CUDA extras stay at their defaults. The expected banner (xy=14, t=12) and the expected config
// text repeat these numbers, so a change here must be made there too.
BuildModelOptions required_model_args() {
  return {.xy_hash_size = 14,
          .xy_base_resolution = 16,
          .xy_n_levels = 8,
          .xy_per_level_scale = 1.5,
          .xy_features_per_level = 2,
          .t_hash_size = 12,
          .t_base_resolution = 4,
          .t_n_levels = 6,
          .t_per_level_scale = 2.0,
          .t_features_per_level = 2,
          .spatial_scale = 1.0,
          .decoder_hidden = 32,
          .n_hidden_layers = 2};
}

// Installs a factory that hands out `model` and records the device it was asked for.
void use_fake(VESKCompressor& c, const std::shared_ptr<FakeModel>& model, std::string* device_asked = nullptr,
              Json* config_seen = nullptr) {
  // The model is captured as a shared pointer, so a second build hands out the same object and not
  // a fresh one. The two out-parameters are captured as raw pointers and written on each build, so
  // the caller's variables must still exist whenever the compressor builds.
  c.trainer_factory = [model, device_asked, config_seen](const Json& config, const std::string& device) {
    if (device_asked != nullptr) *device_asked = device;
    if (config_seen != nullptr) *config_seen = config;
    return std::static_pointer_cast<CompressorModel>(model);
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// Modes and construction

TEST(CompressorMode, ResolvesAndRejects) {
  struct Case {
    std::optional<std::string> in;
    std::string out;  // empty: rejected
  };
  // Unset and empty both choose native_wgpu. Case is folded and "tcnn" is an alias of "tcnn_cuda",
  // but blanks are not trimmed and a partial name such as "native" or "cpu" is refused.
  const std::vector<Case> cases = {
      {std::nullopt, "native_wgpu"},
      {"", "native_wgpu"},
      {"NATIVE_CPU", "native_cpu"},
      {"Native_Cuda", "native_cuda"},
      {"tcnn", "tcnn_cuda"},
      {"TCNN", "tcnn_cuda"},
      {"tcnn_cuda", "tcnn_cuda"},
      {" native_cpu", ""},
      {"native_cpu ", ""},
      {"native", ""},
      {"cpu", ""},
  };
  for (const auto& c : cases) {
    // An unset mode has no text of its own, so a placeholder tells that row apart from the
    // empty-string row in a failure report.
    SCOPED_TRACE(c.in.value_or("<none>"));
    if (c.out.empty()) {
      EXPECT_EQ(error_text<ValueError>([&] { resolve_train_mode(c.in); }),
                "train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
    } else {
      EXPECT_EQ(resolve_train_mode(c.in), c.out);
    }
  }
}

TEST(CompressorConstruction, InitialStateAndPrecisionPerMode) {
  struct Case {
    CompressorOptions options;
    std::string mode, device, dtype;
    int bytes;
    std::string first_line;
  };
  const std::string f16 = "Using Float16 Resident Target Mode (Float32 compute).\n";
  const std::string f32 = "Using Float32 (High Precision) Mode.\n";
  // Without train_dtype the precision follows the mode: float16 for native_wgpu, float32 for
  // native_cpu and native_cuda. The last two rows show an explicit train_dtype overriding that
  // choice in either direction, with bytes per pixel following the type (2 or 4).
  const std::vector<Case> cases = {
      {{}, "native_wgpu", "wgpu", "float16", 2, f16},
      {{.train_mode = std::nullopt}, "native_wgpu", "wgpu", "float16", 2, f16},
      {{.train_mode = "native_cpu"}, "native_cpu", "cpu", "float32", 4, f32},
      {{.train_mode = "NATIVE_CUDA"}, "native_cuda", "cuda", "float32", 4, f32},
      {{.train_dtype = "float16", .train_mode = "native_cpu"}, "native_cpu", "cpu", "float16", 2, f16},
      {{.train_dtype = "float32"}, "native_wgpu", "wgpu", "float32", 4, f32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.dtype);
    // The optional lets construction happen inside the output capture while the object stays alive
    // for the checks after it.
    std::optional<VESKCompressor> comp;
    const std::string out = printed([&] { comp.emplace(c.options); });
    // Compared as a whole, so the precision line must come first, the mode line second, and
    // nothing else may be printed.
    EXPECT_EQ(out, c.first_line + "Training mode: " + c.mode + "\n");
    EXPECT_EQ(comp->train_mode, c.mode);
    EXPECT_EQ(comp->train_backend, "native");
    EXPECT_EQ(comp->native_device, c.device);
    // The device member stays "cpu" in every row, including those whose native_device is "wgpu" or
    // "cuda"; the two must not be mixed up.
    EXPECT_EQ(comp->device, "cpu");
    EXPECT_EQ(comp->train_dtype_str, c.dtype);
    EXPECT_EQ(comp->bytes_per_pixel, c.bytes);
    const VolumeDType expected = c.dtype == "float16" ? VolumeDType::float16 : VolumeDType::float32;
    EXPECT_EQ(comp->dtype_np, expected);
    EXPECT_EQ(comp->loader.dtype_np(), expected);
    EXPECT_FALSE(comp->use_amp);
    // A new compressor has an empty object for meta_info but null for config. Later tests rely on
    // that difference: a null config there means that no build has stored one yet.
    EXPECT_TRUE(comp->meta_info.is_object() && comp->meta_info.empty());
    EXPECT_FALSE(comp->model || comp->cpu_values || comp->cpu_mask || comp->xyz_cache || comp->time_lut ||
                 comp->streaming_source || comp->volume);
    EXPECT_TRUE(comp->config.is_null());
  }
  // Read after the loop, because the variable has to be in the process environment once
  // compressors have been constructed.
  const char* kmp = std::getenv("KMP_DUPLICATE_LIB_OK");
  ASSERT_NE(kmp, nullptr);
  EXPECT_STREQ(kmp, "TRUE");
}

// Precision names are stricter than mode names: "Float32" is refused because case counts, and the
// empty string is an error here although an empty train_mode picks the default. The empty output
// shows that the check runs before the precision line is printed.
TEST(CompressorConstruction, BadPrecisionFailsBeforePrinting) {
  for (const std::string dtype : {"Float32", "float64", "", "half"}) {
    std::string out;
    EXPECT_EQ(error_text<ValueError>([&] { VESKCompressor c({.train_dtype = dtype}); }, &out),
              "Native training requires train_dtype='float16' or 'float32'.");
    EXPECT_EQ(out, "");
  }
}

TEST(CompressorConstruction, CudaModeNeedsTheCudaBackEnd) {
  for (const std::string mode : {"tcnn_cuda", "tcnn", "TCNN"}) {
    SCOPED_TRACE(mode);
    testing::internal::CaptureStdout();
    bool caught = false;
    // Written as an explicit try block because the nested cause has to be examined while the outer
    // exception is being handled.
    try {
      VESKCompressor c({.train_mode = mode});
    } catch (const ImportError& e) {
      caught = true;
      // The fixed text, then what this build lacks.
      EXPECT_EQ(std::string(e.what()),
                "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and "
                "tiny-cuda-nn's torch bindings importable as 'tinycudann'.\nThis build was made without the CUDA "
                "back end: no build option of this project makes one (VESK_WITH_TORCH adds only the LibTorch "
                "network), so train with a native mode such as \"native_cpu\".");
      // The cause travels with it.
      bool cause_seen = false;
      // rethrow_if_nested does nothing when the exception carries no cause, so cause_seen stays
      // false and the check below fails. When there is a cause, it must itself be an ImportError
      // to be caught here.
      try {
        std::rethrow_if_nested(e);
      } catch (const ImportError& cause) {
        cause_seen = true;
      }
      EXPECT_TRUE(cause_seen);
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  // Where the back end is there, it is that back end's own class: the line on
  // a build without it is left out.
  gpu::BackendHooks hooks;
  // With the back end reported as present but the device set to "cpu", construction still fails,
  // this time with the fixed text alone. Both fields are filled before the hooks are moved into
  // the guard, and the guard has to be alive when the constructor runs.
  hooks.has_tcnn = [] { return true; };
  hooks.device = "cpu";
  const gpu::BackendHooksGuard guard(std::move(hooks));
  EXPECT_EQ(error_text<ImportError>([&] { VESKCompressor c({.train_mode = "tcnn_cuda"}); }),
            "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and "
            "tiny-cuda-nn's torch bindings importable as 'tinycudann'.");
}

// ---------------------------------------------------------------------------
// Folder loading

class CompressorFolderLoad : public testing::Test {
 protected:
  // Writes img_D20240101_x.tif and img_D20240102_x.tif, each two rows by three columns with one
  // band. Day, row and column all enter the value, giving 1 to 6 on the first day and 11 to 16 on
  // the second, so swapped axes or days would show up as a wrong number.
  void SetUp() override {
    const vesk::test::GeoTiffSpec spec{.width = 3, .height = 2, .bands = 1};
    for (int d = 0; d < 2; ++d) {
      vesk::test::write_geotiff(dir_ / ("img_D2024010" + std::to_string(d + 1) + "_x.tif"), spec,
                                [d](int, int r, int c) { return 10.0 * d + 3 * r + c + 1; });
    }
  }
  vesk::test::TempDir dir_;
};

TEST_F(CompressorFolderLoad, InstallsCubeMetadataAndScaleFactor) {
  VESKCompressor c = quiet_compressor("native_wgpu");
  c.meta_info["norm_mode"] = 3;  // a key the loader does not write stays
  std::string out;
  // The loader returns a pair of references, which cannot be created empty and bound later. The
  // optional lets the pair be put in place from inside the capturing lambda.
  std::optional<std::pair<Volume&, NDArray<bool>&>> result;
  out = printed([&] { result.emplace(c.load_dataset_folder(dir_.path(), {.scale_factor = 1.0})); });
  EXPECT_EQ(out.find(">>>"), std::string::npos);  // the standard loader announces no mode
  ASSERT_TRUE(c.volume && c.nodata_mask_vol);
  // Addresses are compared, not contents, so returning references to copies would fail even if the
  // numbers matched.
  EXPECT_EQ(&result->first, &*c.volume);  // the stored arrays themselves
  EXPECT_EQ(&result->second, &*c.nodata_mask_vol);
  // This has to be a fatal check, since the std::get calls below would throw if the volume held
  // another element type.
  ASSERT_TRUE(std::holds_alternative<NDArray<half>>(*c.volume));  // the compressor's float16
  EXPECT_EQ(volume_shape(*c.volume), (Shape{2, 2, 3, 1}));
  // The index is day, row, column, band. Second day, second row, third column gives 10 + 3 + 2 + 1
  // = 16, left unchanged by the scale factor 1.0 and held exactly by a half.
  EXPECT_EQ(std::get<NDArray<half>>(*c.volume)(1, 1, 2, 0).to_float(), 16.0f);
  EXPECT_EQ(c.meta_info["norm_mode"], 3);
  EXPECT_EQ(c.meta_info["n_bands"], 1);
  EXPECT_EQ(c.meta_info["scale_factor"], 1.0);
  ASSERT_TRUE(c.trans_matrix);
  EXPECT_EQ(*c.trans_matrix, c.meta_info["trans_matrix"].get<std::vector<double>>());

  // A mode that differs from a Kelvra mode only in case is the standard loader.
  out = printed([&] { c.load_dataset_folder(dir_.path(), {.mode = "Kelvra"}); });
  EXPECT_EQ(out.find(">>>"), std::string::npos);
  // No scale factor was passed this time, so the loader's 0.1 replaces the 1.0 recorded by the
  // first load.
  EXPECT_EQ(c.meta_info["scale_factor"], 0.1);
  // The same pixel is now 16 * 0.1 = 1.6. A half has a step of about 0.001 in this range and
  // stores roughly 1.5996, so the comparison needs a tolerance.
  EXPECT_NEAR(std::get<NDArray<half>>(*c.volume)(1, 1, 2, 0).to_float(), 1.6f, 1e-3);
}

TEST_F(CompressorFolderLoad, FailuresLeaveTheCompressorAlone) {
  VESKCompressor c = quiet_compressor("native_cpu");
  std::string out;
  // The missing tile name is found before the loader mode is announced, hence the empty output,
  // unlike the "kelvra" failure at the end of this test.
  EXPECT_EQ(error_text<ValueError>([&] { c.load_dataset_folder(dir_.path(), {.mode = "kelvra_lai_fpar"}); }, &out),
            "Mode 'kelvra_lai_fpar' requires 'tile_name' to be specified.");
  EXPECT_EQ(out, "");
  // A folder that does not exist gives the same error as one without matching files, not a
  // separate path error.
  EXPECT_EQ(error_text<ValueError>([&] { c.load_dataset_folder(dir_.path() / "nothing_here"); }),
            "No valid files found with format *_DYYYYMMDD_*.tif (names holding a date as _D20240110_, "
            "_D20240110T103000_, 2024-01-10, 20240110 or A2024010)");
  EXPECT_THROW(printed([&] {
                 c.load_dataset_folder(dir_.path(), {.scale_factor = std::vector<double>{1.0, 2.0}});
               }),
               TypeError);
  // Checked after three different failures in a row, so none of them may leave a partial volume,
  // mask, transform or metadata key behind.
  EXPECT_FALSE(c.volume || c.nodata_mask_vol || c.trans_matrix);
  EXPECT_TRUE(c.meta_info.empty());

  // The throw is caught inside the capture so that the text printed before it can still be
  // examined. Here the mode line is already out when the call fails.
  out = printed(
      [&] { EXPECT_THROW(c.load_dataset_folder(dir_.path(), {.mode = "kelvra", .scale_factor = 1.0}), ValueError); });
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test.
  EXPECT_EQ(out.rfind(">>> Using Kelvra Loader Mode <<<\n", 0), 0u);
  EXPECT_FALSE(c.volume);
}

// ---------------------------------------------------------------------------
// Model building

TEST(CompressorModelBuild, TwentyTwoKeysInOrderAndSeededTrainer) {
  VESKCompressor c = quiet_compressor("native_cpu");
  // No folder is loaded in this test, so the band count that a load would have recorded is
  // supplied by hand.
  c.meta_info["n_bands"] = 3;
  auto fake = std::make_shared<FakeModel>();
  std::string device;
  Json seen;
  use_fake(c, fake, &device, &seen);
  std::shared_ptr<CompressorModel> built;
  const std::string out = printed([&] { built = c.build_vesk_model(required_model_args()); });
  // The test sets no norm_mode, yet the second line reports 3 and derives two spatial dimensions
  // from it.
  EXPECT_EQ(out,
            "Building VESK Model (Quality: xy=14, t=12, disable_temporal=False)...\n"
            "Detected Spatial Dims: 2 (based on norm_mode=3)\n"
            "Native trainer ready: native_cpu (CPU, portable f32)\n");
  EXPECT_EQ(keys_of(c.config), (std::vector<std::string>{"type",
                                                         "train_mode",
                                                         "n_bands",
                                                         "xy_hash_size",
                                                         "xy_base_resolution",
                                                         "xy_n_levels",
                                                         "xy_per_level_scale",
                                                         "xy_features_per_level",
                                                         "t_hash_size",
                                                         "t_base_resolution",
                                                         "t_n_levels",
                                                         "t_per_level_scale",
                                                         "t_features_per_level",
                                                         "spatial_scale",
                                                         "decoder_hidden",
                                                         "n_hidden_layers",
                                                         "spatial_dims",
                                                         "enable_deformation",
                                                         "ref_t_for_deformation",
                                                         "disable_temporal",
                                                         "block_size",
                                                         "temporal_mode"}));
  // Pins the values and their number types as well as the order: 2.0 and -1.0 must stay floating
  // point, while block_size must come out as integers. Thirteen entries repeat the arguments; the
  // other nine come from the compressor, the metadata or defaults.
  EXPECT_EQ(json_dumps(c.config),
            "{\"type\": \"VESKNetwork\", \"train_mode\": \"native_cpu\", \"n_bands\": 3, \"xy_hash_size\": 14, "
            "\"xy_base_resolution\": 16, \"xy_n_levels\": 8, \"xy_per_level_scale\": 1.5, "
            "\"xy_features_per_level\": 2, \"t_hash_size\": 12, \"t_base_resolution\": 4, \"t_n_levels\": 6, "
            "\"t_per_level_scale\": 2.0, \"t_features_per_level\": 2, \"spatial_scale\": 1.0, "
            "\"decoder_hidden\": 32, \"n_hidden_layers\": 2, \"spatial_dims\": 2, \"enable_deformation\": false, "
            "\"ref_t_for_deformation\": -1.0, \"disable_temporal\": false, \"block_size\": [1, 1], "
            "\"temporal_mode\": \"hash3d\"}");
  EXPECT_EQ(seen, c.config);
  EXPECT_EQ(device, "cpu");
  // Exactly one seed, 42, may have been set. This is checked while a single build has run, because
  // the builds below receive the same fake again.
  EXPECT_EQ(fake->seeds, std::vector<std::int64_t>{42});
  EXPECT_EQ(built, c.model);
  EXPECT_FALSE(c.native_fallback_reason);

  // The CUDA back end's extra arguments change nothing; block sizes truncate.
  const Json first = c.config;
  BuildModelOptions more = required_model_args();
  more.code_hash_size = 10;
  more.t1d_per_level_scale = 3.0;
  printed([&] { c.build_vesk_model(more); });
  EXPECT_EQ(c.config, first);
  // 2.7 becomes 2, not 3, and the third entry is dropped, which leaves [2, 3] in the config.
  more.block_size = {2.7, 3, 9};
  more.disable_temporal = true;
  printed([&] { c.build_vesk_model(more); });
  EXPECT_EQ(c.config["block_size"], Json::array({2, 3}));
  EXPECT_EQ(c.config["disable_temporal"], true);
  // Disabling the temporal part sets the flag but leaves the t_ settings in the config.
  EXPECT_EQ(c.config["t_hash_size"], 12);
}

// The fallback line names the device that was asked for and, through the
// trainer's reason, what the build lacks.
TEST(CompressorModelBuild, GpuModesRecordAndPrintTheCpuFallback) {
  struct Case {
    std::string mode, device, reason;
  };
  const std::vector<Case> cases = {
      {"native_wgpu", "wgpu", "no WGPU adapter found"},
      {"native_cuda", "cuda",
       "NativeTrainer device='cuda' requires a vesklib build with a GPU runtime and matching built-in training "
       "support"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    VESKCompressor c = quiet_compressor(k.mode);
    c.meta_info["n_bands"] = 2;
    auto fake = std::make_shared<FakeModel>();
    // The factory still succeeds in the fallback case; the model it returns carries the reason,
    // and the compressor takes its own record and the printed line from there.
    fake->reason = k.reason;
    std::string device;
    use_fake(c, fake, &device);
    const std::string out = printed([&] { c.build_vesk_model(required_model_args()); });
    EXPECT_EQ(device, k.device);
    // The config keeps the mode that was requested, even though the ready line below names
    // native_cpu as what is running.
    EXPECT_EQ(c.config["train_mode"], k.mode);
    EXPECT_EQ(c.native_fallback_reason, k.reason);
    // Both lines are matched as one string, so the fallback notice must directly follow the ready
    // line.
    EXPECT_THAT(out, HasSubstr("Native trainer ready: native_cpu (CPU, portable f32)\nNative training on device='" +
                               k.device + "' unavailable; using CPU fallback: " + k.reason + "\n"));
  }
}

TEST(CompressorModelBuild, TrainerReadyLineVariants) {
  struct Case {
    std::string device, adapter;
    bool cooperative, fused;
    std::int64_t fused_min;
    std::string line;
  };
  // Each row uses a native_wgpu compressor, so the name in the line comes from the model's device
  // and not from the requested mode. The first row is cooperative yet prints "CUDA f32", so that
  // flag does not affect the cuda wording. The fused part appears only when fused is set, with its
  // threshold.
  const std::vector<Case> cases = {
      {"cuda", "RTX", true, false, 0, "Native trainer ready: native_cuda (RTX, CUDA f32)\n"},
      {"wgpu", "Vulkan A", true, true, 4096,
       "Native trainer ready: native_wgpu (Vulkan A, cooperative matrix, fused MLP >= 4096)\n"},
      {"wgpu", "Vulkan B", false, true, 1024,
       "Native trainer ready: native_wgpu (Vulkan B, portable f32, fused MLP >= 1024)\n"},
  };
  for (const auto& k : cases) {
    VESKCompressor c = quiet_compressor("native_wgpu");
    c.meta_info["n_bands"] = 1;
    auto fake = std::make_shared<FakeModel>();
    fake->device_name = k.device;
    fake->adapter = k.adapter;
    fake->cooperative = k.cooperative;
    fake->fused = k.fused;
    fake->fused_min = k.fused_min;
    use_fake(c, fake);
    const std::string out = printed([&] { c.build_vesk_model(required_model_args()); });
    EXPECT_NE(out.find(k.line), std::string::npos) << out;
  }
}

TEST(CompressorModelBuild, FailuresKeepWhatTheyShould) {
  VESKCompressor c = quiet_compressor("native_cpu");
  auto fake = std::make_shared<FakeModel>();
  use_fake(c, fake);

  // Missing arguments and missing band count: nothing stored.
  EXPECT_NE(error_text<TypeError>([&] { c.build_vesk_model({.xy_hash_size = 14}); }).find("'t_hash_size'"),
            std::string::npos);
  std::string out;
  // The message is the key name including its quotes. The banner has already been printed by then,
  // so the arguments are checked before it and the band count is read after it.
  EXPECT_EQ(error_text<KeyError>([&] { c.build_vesk_model(required_model_args()); }, &out), "'n_bands'");
  EXPECT_EQ(out, "Building VESK Model (Quality: xy=14, t=12, disable_temporal=False)...\n");
  EXPECT_TRUE(c.config.is_null());

  // Coordinate modes other than 3 print their spatial dims, then fail.
  c.meta_info["n_bands"] = 1;
  // Modes 2 and 2.0 both give two spatial dimensions and mode 0 gives three. The floating-point
  // row also checks that the printed mode keeps its decimal, as "2.0".
  for (const auto& [mode, dims] : std::vector<std::pair<Json, int>>{{2, 2}, {0, 3}, {2.0, 2}}) {
    c.meta_info["norm_mode"] = mode;
    EXPECT_EQ(error_text<ValueError>([&] { c.build_vesk_model(required_model_args()); }, &out),
              "native training integration currently requires cords_norm_mode=3");
    EXPECT_NE(out.find("Detected Spatial Dims: " + std::to_string(dims) +
                       " (based on norm_mode=" + (mode.is_number_float() ? std::string("2.0") : mode.dump()) + ")\n"),
              std::string::npos)
        << out;
    // The mode is refused before anything is stored, so each pass of the loop starts from the same
    // unbuilt state.
    EXPECT_TRUE(c.config.is_null());
    EXPECT_FALSE(c.model);
  }
  // The number's value counts and not its JSON type: 3.0 is accepted just as 3 is.
  c.meta_info["norm_mode"] = 3.0;
  printed([&] { c.build_vesk_model(required_model_args()); });
  EXPECT_EQ(c.model, fake);

  // Without training support: the configuration is replaced, the model kept.
  vesk::test::RuntimeRegistryGuard registry;
  // Takes effect only together with the default factory installed next, since the fake factory
  // would go on handing out its model without looking at the registry.
  native::unregister_trainer_class("cpu");
  c.trainer_factory = default_trainer_factory();
  BuildModelOptions other = required_model_args();
  // Differs from the 14 of the successful build, so the checks below can tell a replaced config
  // from the old one.
  other.xy_hash_size = 15;
  const std::string message = error_text<RuntimeError>([&] { c.build_vesk_model(other); });
  EXPECT_EQ(message.rfind("NativeTrainer device='cpu'", 0), 0u) << message;
  // The config is stored before the trainer is created, and the model is assigned only once that
  // has succeeded. After this failure the config therefore says 15 while the model is still the
  // one built with 14.
  EXPECT_EQ(c.config["xy_hash_size"], 15);
  EXPECT_EQ(c.model, fake);
}

// ---------------------------------------------------------------------------
// Public training calls

TEST(CompressorPublicCalls, RefuseWithoutModelAndRecordNormMode) {
  VESKCompressor c = quiet_compressor("native_cpu");
  EXPECT_EQ(error_text<RuntimeError>([&] { c.fit(); }), "Build the Native model before fit().");
  EXPECT_EQ(error_text<RuntimeError>([&] { c.compute_residuals(); }),
            "Build and train the Native model before computing residuals.");
  // Unlike fit() and compute_residuals(), this call does not throw without a model; it returns an
  // empty result.
  EXPECT_FALSE(c.compute_quality_metrics());

  // norm_mode is recorded before the preparation checks it.
  EXPECT_EQ(error_text<ValueError>([&] { c.prepare_training_data_optimized({.norm_mode = 2}); }),
            "native training integration currently requires cords_norm_mode=3");
  // The refused value stays in the metadata after the exception, so a failed preparation does
  // change the compressor.
  EXPECT_EQ(c.meta_info["norm_mode"], 2);

  // A residual request for another storage type is noted and served as int8.
  c.model = std::make_shared<FakeModel>();
  std::string out;
  // No volume has been loaded, so what the call ends with is not the point and its error text is
  // discarded. The notice must be printed before any failure and be the whole output, including
  // the space after "quantize=".
  error_text<std::exception>([&] { c.compute_residuals({.quantize = "int16"}); }, &out);
  EXPECT_EQ(out, "Native residuals currently store int8 residual payloads; ignoring quantize= int16\n");
}
