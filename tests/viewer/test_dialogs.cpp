// The settings and information dialogs: their texts on worked examples, and
// each window opened on the display, looked at, and its choice applied.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "support/dataset_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/format/container.hpp"
#include "vesk/viewer/tk_call.hpp"
#include "viewer/viewer_fixture.hpp"

namespace vesk::viewer_test {
namespace {

using namespace vesk::viewer;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(DialogTexts, SizesMetricsAndCounts) {
  // Plain bytes have no decimal, larger units have one. The unit is chosen before rounding, so
  // 1048575 is 1023.999 KB and reads "1024.0 KB" instead of moving up to MB. TB is the last unit,
  // which is why 2 to the power 50 reads 1024.0 TB.
  for (const auto& [n, text] : std::vector<std::pair<double, std::string>>{{0, "0 B"},
                                                                           {1023, "1023 B"},
                                                                           {1024, "1.0 KB"},
                                                                           {1536, "1.5 KB"},
                                                                           {1048575, "1024.0 KB"},
                                                                           {1048576, "1.0 MB"},
                                                                           {160000000, "152.6 MB"},
                                                                           {1125899906842624.0, "1024.0 TB"}}) {
    EXPECT_EQ(human_bytes(n), text) << n;
  }
  // The second field is the number of decimals. Numbers stored as text are parsed, spaces
  // included, true counts as 1, text that is no number is shown as it stands, and null becomes a
  // dash.
  for (const auto& [v, nd, text] : std::vector<std::tuple<Json, int, std::string>>{{nullptr, 4, "\u2014"},
                                                                                   {0.012345, 4, "0.0123"},
                                                                                   {35.678, 2, "35.68"},
                                                                                   {"n/a", 4, "n/a"},
                                                                                   {" 2.5 ", 4, "2.5000"},
                                                                                   {true, 2, "1.00"},
                                                                                   {7, 4, "7.0000"}}) {
    EXPECT_EQ(metric_text(v, nd), text) << v.dump();
  }
  // The value under "_pre" follows in parentheses. When it is absent or null the parentheses go
  // too, and a metric missing from the record itself gives a lone dash.
  const Json with_pre = {{"rmse", 0.0123}, {"_pre", {{"rmse", 0.0456}}}};
  EXPECT_EQ(metric_cell(with_pre, "rmse"), "0.0123 (0.0456)");
  EXPECT_EQ(metric_cell(with_pre, "mae"), "\u2014");
  EXPECT_EQ(metric_cell(Json{{"rmse", 0.0123}, {"_pre", Json::object()}}, "rmse"), "0.0123");
  EXPECT_EQ(metric_cell(Json{{"psnr", 35.678}, {"_pre", {{"psnr", nullptr}}}}, "psnr", 2), "35.68");
  EXPECT_EQ(grouped_int(1000000), "1,000,000");
  EXPECT_EQ(grouped_int(999), "999");
  EXPECT_EQ(grouped_int(1234), "1,234");
}

TEST(DialogTexts, ChunkCachePrompt) {
  const std::string head = "Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: ";
  const std::string tail = "\nLower values reduce memory use; higher values make repeated pan/zoom faster.";
  EXPECT_EQ(chunk_cache_prompt(std::nullopt), head + "0 model(s), estimated 0 MiB.\n" + tail);
  // Exactly zero has no decimal, while a single byte already shows "0.0 MiB". 262144 bytes are
  // 0.25 MiB, a tie that rounds to the even digit and gives 0.2.
  for (const auto& [bytes, size] : std::vector<std::pair<long long, std::string>>{
           {0, "0 MiB"}, {1, "0.0 MiB"}, {1048576, "1.0 MiB"}, {1572864, "1.5 MiB"}, {262144, "0.2 MiB"}}) {
    EXPECT_EQ(chunk_cache_prompt(Json{{"entries", 2}, {"estimated_resident_bytes", bytes}}),
              head + "2 model(s), estimated " + size + ".\n" + tail);
  }
  // With a decoder pool one more line appears before the closing sentence. Its weights are
  // converted to MiB like the total: 1048576 bytes give 1.0.
  const Json pool = {
      {"entries", 3},
      {"estimated_resident_bytes", 3145728},
      {"decoder_pool",
       {{"slots", 2}, {"max_slots", 9}, {"resident_weight_bytes", 1048576}, {"uploads", 5}, {"hits", 7}}}};
  EXPECT_EQ(chunk_cache_prompt(pool),
            head + "3 model(s), estimated 3.0 MiB.\n\nGPU slots: 2/9; weights: 1.0 MiB; uploads: 5; hits: 7." + tail);
  // The byte estimate is required once a record is given. Only a missing record counts as zero
  // models.
  EXPECT_THROW(chunk_cache_prompt(Json{{"entries", 1}}), std::exception);
}

// Collects the message boxes in lists, so that a test can check their title and text and no box
// waits for a click.
class DialogTest : public ViewerTest {
 protected:
  // Each call replaces the fixture's viewer and destroys the one before, so a reference from an
  // earlier call must not be used afterwards. The message lists are not cleared and go on growing
  // across viewers.
  VESKInteractiveViewer& make(std::optional<DeviceProvider> devices = std::nullopt) {
    viewer = std::make_unique<VESKInteractiveViewer>(ViewerOptions{.opener = opener.fn(), .devices = devices});
    viewer->show_error = [this](const std::string& t, const std::string& m) { errors.emplace_back(t, m); };
    viewer->show_warning = [this](const std::string& t, const std::string& m) { warnings.emplace_back(t, m); };
    viewer->show_info = [this](const std::string& t, const std::string& m) { infos.emplace_back(t, m); };
    tk::update(viewer->interp());
    return *viewer;
  }
  // Captures what loading prints, to keep it out of the test log. The ASSERT only leaves this
  // helper: the calling test is marked as failed but carries on.
  void open(VESKInteractiveViewer& v, const fs::path& path) {
    testing::internal::CaptureStdout();
    v.load_model(path);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(v.is_loaded());
  }
  // Runs one Tcl command, a word per argument, and returns its result as text. The tests use it to
  // read and press widgets by their path.
  std::string call(std::initializer_list<std::string_view> w) { return tk::call(viewer->interp(), w); }
  std::vector<std::pair<std::string, std::string>> warnings, infos;
};

TEST_F(DialogTest, TimeSeriesSettings) {
  auto& v = make();
  v.show_timeseries_settings_dialog();
  EXPECT_EQ(call({"wm", "title", ".tssettings"}), "TimeSeries Settings");
  EXPECT_EQ(call({".tssettings.band.c", "cget", "-values"}), "ALL");  // no container: ALL alone
  EXPECT_EQ(call({".tssettings.res.e", "get"}), "0");
  EXPECT_EQ(call({".tssettings.smooth.c", "get"}), "None");
  EXPECT_THAT(call({".tssettings.info.t", "cget", "-text"}), HasSubstr("Res (Days) and Smooth are not applied"));
  call({".tssettings.btn.cancel", "invoke"});

  opener.containers["c.vesk"] = std::make_shared<ArrayContainer>(smooth_container(3, 8, 8, 3));
  open(v, "/data/c.vesk");
  v.show_timeseries_settings_dialog();
  EXPECT_EQ(call({".tssettings.band.c", "cget", "-values"}), "ALL {Band 1} {Band 2} {Band 3}");
  // Position 0 in the list is ALL, so position 2 is "Band 2", which the trend window below reports
  // as zero-based band 1.
  call({".tssettings.band.c", "current", "2"});
  call({".tssettings.res.e", "delete", "0", "end"});
  call({".tssettings.res.e", "insert", "0", "15"});
  call({".tssettings.smooth.c", "set", "Simple"});
  shot("timeseries-settings-dialog");
  call({".tssettings.btn.cancel", "invoke"});  // in force already; Cancel restores nothing
  EXPECT_EQ(call({"winfo", "exists", ".tssettings"}), "0");
  EXPECT_EQ(v.res_var(), "15");
  EXPECT_EQ(v.smooth_method(), "Simple");
  EXPECT_EQ(v.ts_band_var(), "Band 2");
  v.popup_trend_window(3, 4);
  ASSERT_EQ(v.last_trend()->lines.size(), 1u);
  EXPECT_EQ(v.last_trend()->lines[0].band, 1);
  EXPECT_EQ(v.last_trend()->dates.size(), 3u);  // observation dates whatever the resolution says
  // Opening the dialog resets the band choice at once, but the resolution typed before is kept.
  v.show_timeseries_settings_dialog();
  EXPECT_EQ(v.ts_band_var(), "ALL");  // every opening starts from ALL
  EXPECT_EQ(call({".tssettings.res.e", "get"}), "15");
  call({".tssettings.btn.apply", "invoke"});
}

TEST_F(DialogTest, DisplaySettingsOpenWithTheSelectionInForce) {
  auto c = std::make_shared<ArrayContainer>(smooth_container(2, 16, 16, 5));
  opener.containers["c.vesk"] = c;
  auto& v = make();
  open(v, "/data/c.vesk");
  // The starting choice with five bands. Indices are zero-based and the labels one-based, so 0, 3,
  // 2 appear below as Band 1, Band 4 and Band 3.
  EXPECT_EQ(v.bands_idx(), (std::vector<std::int64_t>{0, 3, 2}));
  v.show_display_settings_dialog();
  const std::string f = ".dispsettings.content.row";
  EXPECT_EQ(call({"wm", "title", ".dispsettings"}), "Display Settings");
  EXPECT_EQ(call({f + ".c0", "cget", "-values"}), "{Band 1} {Band 2} {Band 3} {Band 4} {Band 5}");
  EXPECT_EQ(call({f + ".c0", "get"}), "Band 1");
  EXPECT_EQ(call({f + ".c1", "get"}), "Band 4");
  EXPECT_EQ(call({f + ".c2", "get"}), "Band 3");
  shot("display-settings-dialog");
  // Apply without a change: nothing happens.
  const int renders = v.render_count();
  // Bounds must exist beforehand, or the check after Apply could not tell whether they were kept
  // or thrown away.
  ASSERT_TRUE(v.stretch_bounds().vmin);
  call({".dispsettings.btn.apply", "invoke"});
  EXPECT_EQ(v.render_count(), renders);
  EXPECT_TRUE(v.stretch_bounds().vmin);
  // New bands: applied, the bounds computed afresh for them.
  v.show_display_settings_dialog();
  call({f + ".c1", "current", "1"});
  // The stretch line is printed only when bounds are computed, so its presence shows that the old
  // ones were dropped along with the old bands.
  testing::internal::CaptureStdout();
  call({".dispsettings.btn.apply", "invoke"});
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Stretch ["));
  EXPECT_EQ(v.bands_idx(), (std::vector<std::int64_t>{0, 1, 2}));
  // One change of bands costs exactly one render.
  EXPECT_EQ(v.render_count(), renders + 1);
  expect_shows(*c, 0);
  v.show_display_settings_dialog();
  EXPECT_EQ(call({f + ".c1", "get"}), "Band 2");
  // The mode through the dialog.
  call({".dispsettings.content.mode_NDVI", "invoke"});
  EXPECT_EQ(v.display_mode(), "RGB");  // not before Apply
  call({".dispsettings.btn.apply", "invoke"});
  EXPECT_EQ(v.display_mode(), "NDVI");
  EXPECT_EQ(call({".toolbar.disp", "get"}), "NDVI");
  expect_shows(*c, 0);
}

// A provider with made-up devices. Choices go to `saved`, adapters as their index and CUDA devices
// as 100 plus the index, so a single list tells both kinds apart. The list is held by pointer and
// has to stay alive while the provider is in use.
DeviceProvider fake_devices(std::vector<std::int64_t>* saved, bool tcnn) {
  DeviceProvider p;
  // Three cases for the list: a full record, one marked as preferred, and one with nothing but an
  // index, which must still get a label.
  p.list_wgpu_adapters = [] {
    return Json::array({Json{{"index", 0},
                             {"backend", "Vulkan"},
                             {"device_type", "DiscreteGpu"},
                             {"name", "Fake RTX"},
                             {"max_storage_buffers_per_shader_stage", 16},
                             {"preferred", false}},
                        Json{{"index", 1},
                             {"backend", "Gl"},
                             {"device_type", "Cpu"},
                             {"name", "llvmpipe"},
                             {"max_storage_buffers_per_shader_stage", 8},
                             {"preferred", true}},
                        Json{{"index", 2}}});
  };
  // Reads back the newest choice, so a reopened dialog sees what Apply stored. An empty list means
  // that nothing has been chosen yet.
  p.get_wgpu_adapter_index = [saved]() -> std::optional<std::int64_t> {
    if (saved->empty()) return std::nullopt;
    return saved->back();
  };
  p.get_wgpu_adapter = []() -> std::optional<std::string> { return std::string("VULKAN: fake"); };
  p.set_wgpu_adapter_index = [saved](std::int64_t i) { saved->push_back(i); };
  p.torch_available = [] { return true; };
  p.cuda_available = [] { return true; };
  p.cuda_device_count = [] { return 2; };
  // Name, memory in bytes, then the two parts of a version. 8358723584 bytes are 7.8 GB when
  // divided by 1024 three times, and 25769803776 are exactly 24.0.
  p.cuda_device = [](int i) {
    return i == 0 ? CudaDeviceRecord{"Fake A", 8358723584LL, 8, 6} : CudaDeviceRecord{"Fake B", 25769803776LL, 9, 0};
  };
  p.current_cuda_device = [] { return 1; };
  p.set_cuda_device = [saved](int i) { saved->push_back(100 + i); };
  p.tcnn_available = [tcnn] { return tcnn; };
  return p;
}

TEST_F(DialogTest, WgpuAdapterListFromTheProvider) {
  std::vector<std::int64_t> saved;
  auto& v = make(fake_devices(&saved, true));
  v.set_mode_var("native_cpu");
  v.show_wgpu_adapter_dialog();
  const std::string f = ".wgpu.frame";
  EXPECT_EQ(call({"wm", "title", ".wgpu"}), "WGPU Adapter");
  // Tcl puts braces around list items that contain spaces. The third label keeps its colon and
  // parentheses although all the fields between them are empty.
  EXPECT_EQ(call({f + ".combo", "cget", "-values"}),
            "{[0] Vulkan: Fake RTX (DiscreteGpu)} {[1] Gl: llvmpipe (Cpu) [preferred]} {[2] :  ()}");
  // No saved index: the preference text picks the adapter over "preferred".
  EXPECT_EQ(call({f + ".combo", "get"}), "[0] Vulkan: Fake RTX (DiscreteGpu)");
  EXPECT_EQ(call({f + ".table.tree", "cget", "-height"}), "4");
  // The first four characters of the children list are the id of the first row, in the form I001.
  // The row after it is adapter 1, the preferred one.
  EXPECT_EQ(
      call({f + ".table.tree", "item",
            call({f + ".table.tree", "next", call({f + ".table.tree", "children", ""}).substr(0, 4)}), "-values"}),
      "1 Gl Cpu 8 {llvmpipe [preferred]}");
  pump(50);
  shot("wgpu-adapter-dialog");
  call({f + ".combo", "current", "1"});
  call({f + ".btn.apply", "invoke"});
  // Apply stores the index once and also switches the mode from native_cpu to native_wgpu.
  EXPECT_EQ(saved, std::vector<std::int64_t>{1});
  EXPECT_EQ(v.mode_var(), "native_wgpu");
  EXPECT_TRUE(infos.empty());  // nothing open: no restart note
  // The saved index is preselected next time; Cancel changes nothing.
  v.show_wgpu_adapter_dialog();
  EXPECT_EQ(call({f + ".combo", "get"}), "[1] Gl: llvmpipe (Cpu) [preferred]");
  // Set while the dialog is open, so that a Cancel which touched the mode would show.
  v.set_mode_var("native_cpu");
  call({f + ".btn.cancel", "invoke"});
  EXPECT_EQ(v.mode_var(), "native_cpu");
  EXPECT_EQ(saved.size(), 1u);
}

TEST_F(DialogTest, DeviceDialogsWithoutDevices) {
  // This machine's own provider: no adapters, no tensor library.
  auto& v = make();
  v.show_wgpu_adapter_dialog();
  v.show_cuda_device_dialog();
  // An empty adapter list is only a warning, whereas the missing library is an error. In both
  // cases no dialog window is left behind.
  EXPECT_EQ(warnings,
            (std::vector<std::pair<std::string, std::string>>{{"WGPU Adapter", "No WGPU adapters were found."}}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "CUDA Device");
  EXPECT_THAT(errors[0].second, HasSubstr("is not installed"));
  EXPECT_EQ(call({"winfo", "exists", ".wgpu"}), "0");
  EXPECT_EQ(call({"winfo", "exists", ".cuda"}), "0");
  // A listing that fails, and one with CUDA but no device.
  std::vector<std::int64_t> saved;
  auto p = fake_devices(&saved, true);
  // Replaces two functions of the otherwise working provider: one listing throws, and the other
  // reports CUDA with a device count of zero.
  p.list_wgpu_adapters = []() -> Json { throw std::runtime_error("adapter query failed"); };
  p.cuda_device_count = [] { return 0; };
  auto& w = make(p);
  w.show_wgpu_adapter_dialog();
  w.show_cuda_device_dialog();
  // The exception's text becomes the message, and nothing escapes to the caller. back() is needed
  // because the lists still hold the messages of the first viewer.
  EXPECT_EQ(errors.back(), std::make_pair(std::string("WGPU Adapter"), std::string("adapter query failed")));
  EXPECT_EQ(warnings.back(), std::make_pair(std::string("CUDA Device"), std::string("No CUDA devices were found.")));
}

TEST_F(DialogTest, CudaDeviceFromTheProvider) {
  std::vector<std::int64_t> saved;
  // Devices are present but the decoding library is reported as missing, so the dialog opens and
  // only Apply can fail.
  auto& v = make(fake_devices(&saved, false));
  v.show_cuda_device_dialog();
  const std::string f = ".cuda.frame";
  EXPECT_EQ(call({f + ".combo", "cget", "-values"}), "{[0] Fake A (7.8 GB)} {[1] Fake B (24.0 GB)}");
  EXPECT_EQ(call({f + ".combo", "get"}), "[1] Fake B (24.0 GB)");  // the current device
  // The row holds the index, the name, the memory and the two version parts joined with a dot, so
  // 8 and 6 read 8.6.
  EXPECT_EQ(call({f + ".table.tree", "item", call({f + ".table.tree", "children", ""}).substr(0, 4), "-values"}),
            "0 {Fake A} {7.8 GB} 8.6");
  pump(50);
  shot("cuda-device-dialog");
  // Without tiny-cuda-nn: refused, the window stays.
  call({f + ".btn.apply", "invoke"});
  EXPECT_EQ(errors.back().second, "tiny-cuda-nn is not installed in the current environment.");
  EXPECT_EQ(call({"winfo", "exists", ".cuda"}), "1");
  EXPECT_TRUE(saved.empty());
  call({f + ".btn.cancel", "invoke"});
  auto& w = make(fake_devices(&saved, true));
  w.show_cuda_device_dialog();
  call({f + ".combo", "current", "0"});
  call({f + ".btn.apply", "invoke"});
  // 100 stands for CUDA device 0 in the fake provider. A plain 0 would mean that an adapter had
  // been stored instead.
  EXPECT_EQ(saved, std::vector<std::int64_t>{100});
  EXPECT_EQ(w.mode_var(), "tcnn_cuda");
  EXPECT_EQ(call({"winfo", "exists", ".cuda"}), "0");
}

TEST_F(DialogTest, ChunkCachePromptAndAnswer) {
  opener.containers["c.vesk"] = std::make_shared<ArrayContainer>(smooth_container(2, 8, 8, 3));
  // Without this record the test reader reports no cache and also refuses a new maximum, so the
  // second half of the test would have nothing to show.
  opener.record->cache_info = Json{{"entries", 4}, {"estimated_resident_bytes", 1572864}};
  auto& v = make();
  std::vector<std::string> prompts;
  std::optional<std::int64_t> reply = 5;
  // Stands in for the prompt window and returns `reply`, where nullopt means cancelled. Each call
  // adds two entries, the settings and then the text, so the first dialog is prompts[0] and [1]
  // and the second is [2] and [3].
  v.ask_integer = [&](const std::string& title, const std::string& prompt, std::int64_t initial, std::int64_t lo,
                      std::int64_t hi) -> std::optional<std::int64_t> {
    prompts.push_back(fmt::format("{}|{}|{}|{}", title, initial, lo, hi));
    prompts.push_back(prompt);
    return reply;
  };
  testing::internal::CaptureStdout();
  v.show_chunk_cache_dialog();  // nothing open: stored for the next opening
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[viewer] chunk reader LRU cache changed to 5; released 0 resident model(s)\n");
  // Title, current value, lowest and highest value: the cache starts at 9 and may be set from 1 to
  // 256.
  EXPECT_EQ(prompts[0], "Chunk Cache|9|1|256");
  EXPECT_THAT(prompts[1], HasSubstr("0 model(s), estimated 0 MiB."));
  EXPECT_EQ(v.max_cached_chunk_readers(), 5);
  open(v, "/data/c.vesk");
  // The value chosen before anything was open reaches the reader through the open request.
  EXPECT_EQ(opener.requests.back().max_cached_readers, 5);
  reply = 12;
  testing::internal::CaptureStdout();
  v.show_chunk_cache_dialog();
  // The 2 is the fixed answer of the test reader's set_max_cached_readers. In the first dialog no
  // reader was there to ask, hence 0.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[viewer] chunk reader LRU cache changed to 12; released 2 resident model(s)\n");
  EXPECT_EQ(prompts[2], "Chunk Cache|5|1|256");
  EXPECT_THAT(prompts[3], HasSubstr("4 model(s), estimated 1.5 MiB."));
  // Only 12 was set on a live reader; the earlier 5 came in with the open request.
  EXPECT_EQ(opener.record->cache_maxima, std::vector<std::int64_t>{12});
  // Cancelling must leave the maximum at 12 and print nothing.
  reply.reset();  // cancelled
  testing::internal::CaptureStdout();
  v.show_chunk_cache_dialog();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(v.max_cached_chunk_readers(), 12);
}

TEST_F(DialogTest, ChunkCacheWindowOnTheDisplay) {
  auto& v = make();
  // Answered from inside the prompt's own wait, as a user would.
  tk::create_command(v.interp(), "answer_prompt", [this](const auto&) {
    EXPECT_EQ(call({"wm", "title", ".askint"}), "Chunk Cache");
    EXPECT_THAT(call({".askint.prompt", "cget", "-text"}),
                HasSubstr("Currently resident: 0 model(s), estimated 0 MiB."));
    call({".askint.value", "set", "7"});
    shot("chunk-cache-dialog");
    call({".askint.btn.ok", "invoke"});
  });
  // Has to be scheduled before the dialog opens, because that call returns only after the prompt
  // is answered. The timer fires inside the prompt's event loop, where answer_prompt sets 7 and
  // presses OK.
  tk::call(v.interp(), {"after", "200", "answer_prompt"});
  testing::internal::CaptureStdout();
  v.show_chunk_cache_dialog();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[viewer] chunk reader LRU cache changed to 7; released 0 resident model(s)\n");
  EXPECT_EQ(v.max_cached_chunk_readers(), 7);
  EXPECT_EQ(call({"winfo", "exists", ".askint"}), "0");
}

TEST_F(DialogTest, ModelInfoOfAFileThatIsNoContainer) {
  test::TempDir dir;
  { std::ofstream(dir / "c.vesk") << std::string(400, 'x'); }
  auto c = std::make_shared<ArrayContainer>(smooth_container(2, 10, 10, 4));
  // Merged over the metadata made from the cube, so the dialog has a CRS and a scale factor to
  // show although the file itself cannot be read.
  c->extra_meta = {{"crs", "EPSG:32633"}, {"scale_factor", 0.00001}};
  opener.containers["c.vesk"] = c;
  auto& v = make();
  // With nothing loaded the user gets a message and no dialog window.
  v.show_model_info_dialog();
  EXPECT_EQ(infos.back(),
            std::make_pair(std::string("Model Info"), std::string("No model loaded. Open a .vesk file first.")));
  open(v, dir / "c.vesk");
  const ModelInfo info = v.gather_model_info();
  // The raw size is 2 * 10 * 10 * 4 = 800 values at one byte each, with "uint8?" marking the type
  // as a guess. Divided by the 400 bytes on disk this gives the ratio of 2.0.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"File", "c.vesk"},
      {"File size", "400 B"},
      {"Dimensions (T\u00d7H\u00d7W\u00d7C)", "2 \u00d7 10 \u00d7 10 \u00d7 4"},
      {"CRS", "EPSG:32633"},
      {"Raw cube size", "800 B (uint8?)"},
      {"Compression ratio", "2.0 : 1"},
      {"Weight quantization", "(per-chunk)"},
      {"Residual correction", "no"},
      {"Scale factor", "1e-05"}};
  EXPECT_EQ(info.summary, want);
  EXPECT_TRUE(info.band_rows.empty());
  // The failed read of the container becomes a note. The rest of the summary is still filled in,
  // and the dialog opens without a band table.
  ASSERT_EQ(info.notes.size(), 1u);
  EXPECT_THAT(info.notes[0], HasSubstr("Could not read container metadata: "));
  v.show_model_info_dialog();
  EXPECT_EQ(call({"wm", "title", ".modelinfo"}), "Model Info \u2014 Accuracy Metrics");
  // Summary rows count from 0, so k1 is the label of the second entry and v2 the value of the
  // third.
  EXPECT_EQ(call({".modelinfo.summary.k1", "cget", "-text"}), "File size:");
  EXPECT_EQ(call({".modelinfo.summary.v2", "cget", "-text"}), "2 \u00d7 10 \u00d7 10 \u00d7 4");
  EXPECT_EQ(call({"winfo", "exists", ".modelinfo.table"}), "0");
  pump(50);
  shot("model-info-dialog");
  call({".modelinfo.close", "invoke"});
  EXPECT_EQ(call({"winfo", "exists", ".modelinfo"}), "0");
}

}  // namespace
}  // namespace vesk::viewer_test

namespace vesk::viewer_test {
namespace {

TEST(DialogTexts, StoredCounts) {
  // Fractions are cut off, not rounded, so 1234567.9 stays at 1,234,567. Text is parsed as a
  // number, exponents included, and shown unchanged if that fails. 1e30 does not fit a 64-bit
  // integer and is written out as the exact value of the double, without separators.
  for (const auto& [v, text] : std::vector<std::pair<Json, std::string>>{{1234567, "1,234,567"},
                                                                          {1234567.9, "1,234,567"},
                                                                          {"1234567", "1,234,567"},
                                                                          {" 42 ", "42"},
                                                                          {"1.5e3", "1,500"},
                                                                          {"n/a", "n/a"},
                                                                          {nullptr, "\u2014"},
                                                                          {1e30, "1000000000000000019884624838656"}}) {
    EXPECT_EQ(count_text(v), text) << v.dump();
  }
}

TEST_F(DialogTest, ModelInfoShowsCountsStoredAsText) {
  test::TempDir dir;
  // A real container whose metrics sidecar stores counts as numbers and as text.
  const auto& g = dataset_test::grid({.ny = 1, .nx = 1});
  std::vector<NamedBytes> chunks;
  // Names and bytes are paired by position: blob i belongs to entry i of the manifest.
  for (std::size_t i = 0; i < g.blobs.size(); ++i) chunks.emplace_back(g.manifest.chunks[i].file, g.blobs[i]);
  // Band 0 stores its count as text and band 1 as a number, and both must appear in the same
  // grouped form.
  const Json metrics = {{"unit", "physical"},
                        {"n_valid", 336},
                        {"bands",
                         {{{"band", 0}, {"rmse", 0.01}, {"mae", 0.005}, {"max", 0.1}, {"n_valid", "12345"}},
                          {{"band", 1}, {"rmse", 0.02}, {"mae", 0.006}, {"max", 0.2}, {"n_valid", 6789}}}}};
  const std::string text = json_dumps(metrics);
  write_container(dir / "c.vesk", g.meta, g.manifest, chunks,
                  {.sidecars = {{"metrics.json", std::vector<std::uint8_t>(text.begin(), text.end())}}});
  // Two sources share one name: the opener serves pixels from this cube, while the dialog reads
  // the metrics from the real file on disk.
  opener.containers["c.vesk"] = std::make_shared<ArrayContainer>(smooth_container(4, 12, 14, 2));
  auto& v = make();
  open(v, dir / "c.vesk");
  v.show_model_info_dialog();
  const std::string tree = ".modelinfo.table.tree";
  // The tree returns its row ids as one string separated by spaces, so reading it word by word
  // visits the rows in the order shown.
  std::istringstream rows(call({tree, "children", ""}));
  std::vector<std::string> counts;
  for (std::string id; rows >> id;) {
    const std::string values = call({tree, "item", id, "-values"});
    // Tcl itself takes the values apart, because a cell may contain spaces or braces. The count is
    // the last column.
    counts.push_back(tk::call(viewer->interp(), {"lindex", values, "end"}));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"12,345", "6,789"}));
  call({".modelinfo.close", "invoke"});
}

}  // namespace
}  // namespace vesk::viewer_test
