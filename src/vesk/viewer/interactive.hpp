#pragma once

// The desktop viewer: one VESKInteractiveViewer holds the Tk window, the
// opened container (always read through the multi-chunk reader adapter) and
// every piece of display state. Everything runs on the thread that built the
// viewer, inside Tk callbacks, one at a time.
//
// Where the class is written, one file per concern: window.cpp (building
// the window, its Tk variables, the display switches), container_loading.cpp
// (opening and closing a container), time_navigation.cpp (the slider and
// stepping), rendering.cpp (a frame on the canvas), canvas_interaction.cpp
// (region selection, pixel trends), mask.cpp (the external mask),
// exports.cpp (files written from the view) and dialogs.cpp (settings and
// information windows). The program's entry point is in viewer_app.hpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/core/text.hpp"
#include "vesk/viewer/frame_colouring.hpp"
#include "vesk/viewer/image.hpp"
#include "vesk/viewer/mask.hpp"
#include "vesk/viewer/time_navigation.hpp"
#include "vesk/viewer/trend.hpp"
#include "vesk/viewer/viewer_app.hpp"
#include "vesk/viewer/viewer_source.hpp"

struct Tcl_Interp;

namespace vesk {
class NativeWgpuDecoderPool;
}

namespace vesk::viewer {

inline constexpr std::int64_t DEFAULT_MAX_CACHED_CHUNK_READERS = 9;
inline constexpr std::int64_t DEFAULT_MAX_WGPU_DECODER_SLOTS = 9;

// Always "native_wgpu"; a machine without a WGPU device opens on the CPU.
std::string viewer_default_mode();

// Where the device dialogs learn what exists and save what the user picks.
// The default reads the native runtime and the tensor library; tests hand
// in fake records.
struct CudaDeviceRecord {
  std::string name;
  std::int64_t total_memory = 0;  // bytes
  int major = 0, minor = 0;
};
struct DeviceProvider {
  std::function<Json()> list_wgpu_adapters;
  std::function<std::optional<std::int64_t>()> get_wgpu_adapter_index;
  std::function<std::optional<std::string>()> get_wgpu_adapter;
  std::function<void(std::int64_t)> set_wgpu_adapter_index;
  std::function<bool()> torch_available;
  std::function<bool()> cuda_available;
  std::function<int()> cuda_device_count;
  std::function<CudaDeviceRecord(int)> cuda_device;
  std::function<int()> current_cuda_device;
  std::function<void(int)> set_cuda_device;
  std::function<bool()> tcnn_available;
};
DeviceProvider default_device_provider();

struct ViewerOptions {
  // Build inside this interpreter's main window "." instead of a new one;
  // its size and scaling are left alone.
  Tcl_Interp* master = nullptr;
  // Empty: viewer_default_mode().
  std::string mode{};
  // How containers are opened; the dataset layer when empty.
  ContainerOpener opener{};
  // What the WGPU adapter and CUDA device dialogs list; the real one when empty.
  std::optional<DeviceProvider> devices{};
};

// One summary row of the model information: label and value text.
struct ModelInfo {
  std::vector<std::pair<std::string, std::string>> summary;
  std::vector<Json> band_rows;
  std::vector<std::string> notes;
};
// A metric cell: "—" for null, a number with `nd` decimals, else the text.
std::string metric_text(const Json& v, int nd = 4);
// The post-residual value with the pre-residual one in parentheses.
std::string metric_cell(const Json& band, const std::string& key, int nd = 4);
// Whole number with "," between groups of three digits.
std::string grouped_int(long long v);
// A stored count (a number, or a number written as text) with thousands
// separators, truncated toward zero; other text as it is, null as "\u2014".
std::string count_text(const Json& v);
// The chunk cache prompt text from a cache report (nullopt: no dataset).
std::string chunk_cache_prompt(const std::optional<Json>& report);

class VESKInteractiveViewer {
 public:
  explicit VESKInteractiveViewer(const ViewerOptions& options = {});
  ~VESKInteractiveViewer();
  VESKInteractiveViewer(const VESKInteractiveViewer&) = delete;
  VESKInteractiveViewer& operator=(const VESKInteractiveViewer&) = delete;

  // Runs the Tk event loop until the window is closed or "Exit" is chosen;
  // the open container is released when it ends.
  void run();

  // ---- commands (what the menus, toolbar and slider call) ----------------------------
  // Without a path a file dialog asks for one. A container that cannot be
  // opened is reported in an "Error" box and leaves the viewer as it was.
  void load_model(const std::optional<std::filesystem::path>& path = std::nullopt);
  // External validity mask (band 1; true where it differs from its no-data
  // value, or from 0). Without a path a file dialog asks for one.
  void load_mask(const std::optional<std::filesystem::path>& path = std::nullopt);
  void on_apply_mask_changed();
  void on_stretch_changed();
  void on_disp();
  void on_slider_change(double val);
  void step_time(int step_dir);
  void jump_to_click_slider(double x);
  void on_window_resize();
  void render_image_fast();

  // ---- canvas interaction ----------------------------------------------------------------
  void toggle_crop_mode();
  void reset_to_full_image();
  void toggle_ts_mode();
  void on_canvas_press(int x, int y);
  void on_canvas_drag(int x, int y);
  void on_canvas_release(int x, int y);
  void on_click_canvas(int x, int y);
  // Opens a trend window of the pixel; returns its Tk path.
  std::string popup_trend_window(std::int64_t row, std::int64_t col);
  // The chart of the last trend window opened.
  const std::optional<TrendChart>& last_trend() const { return last_trend_; }

  // ---- exports -----------------------------------------------------------------------------
  void save_current_view_as_tif();
  void save_current_frame_raw();
  void save_time_series_raw();
  void export_gif_animation();
  // The frame of observation t_idx over the view region at full resolution
  // (rows, columns, bands) and the region's geotransform a..f.
  std::pair<NDArray<float>, std::array<double, 6>> generate_raw_data_for_t(std::int64_t t_idx);
  // Raw frames larger than this are decoded and written in row strips.
  std::int64_t raw_window_bytes = 256LL << 20;
  // True while a long export runs (the commands that could change the view are off).
  bool busy() const { return busy_; }

  // ---- dialogs -----------------------------------------------------------------------------
  void show_timeseries_settings_dialog();
  void show_display_settings_dialog();
  void apply_display_settings(std::int64_t r_idx, std::int64_t g_idx, std::int64_t b_idx);
  void show_wgpu_adapter_dialog();
  void show_cuda_device_dialog();
  void show_chunk_cache_dialog();
  void show_model_info_dialog();
  ModelInfo gather_model_info() const;
  // Releases the dataset, its readers and the decoder pool.
  void close_container();

  // ---- settings through their Tk variables ---------------------------------------------
  void set_display_mode(const std::string& label);  // as picking it in the combobox
  void set_stretch_mode(const std::string& name);   // as picking it in a stretch menu
  void set_apply_mask(bool on);                     // as toggling "Mask"
  void set_show_colorbar(bool on);
  void set_mode_var(const std::string& mode);
  std::string display_mode() const;
  std::string stretch_mode() const;
  bool apply_mask() const;
  bool show_colorbar() const;
  std::string mode_var() const;
  std::string res_var() const;
  std::string smooth_method() const;
  std::string ts_band_var() const;
  void set_ts_band_var(const std::string& v);
  void set_show_current_time_on_ts(bool on);

  // ---- state, read-only ------------------------------------------------------------------
  Tcl_Interp* interp() const { return interp_; }
  bool is_loaded() const { return is_loaded_; }
  const std::optional<std::filesystem::path>& loaded_path() const { return loaded_path_; }
  const std::string& device() const { return device_; }
  std::int64_t H() const { return H_; }
  std::int64_t W() const { return W_; }
  std::int64_t C() const { return C_; }
  const Json& meta() const { return meta_; }
  const std::vector<DateTime>& obs_datetimes() const { return obs_datetimes_; }
  const std::set<std::string>& valid_dates_set() const { return valid_dates_set_; }
  const std::optional<DateTime>& current_dt() const { return current_dt_; }
  double last_rendered_ts() const { return last_rendered_ts_; }
  bool has_mask() const { return has_mask_; }
  bool mask_is_static() const { return mask_is_static_; }
  const std::optional<NDArray<bool>>& external_mask_bool() const { return external_mask_bool_; }
  const std::vector<std::int64_t>& bands_idx() const { return bands_idx_; }
  bool crop_mode() const { return crop_mode_; }
  bool ts_mode() const { return ts_mode_; }
  const std::optional<std::string>& crop_rect_id() const { return crop_rect_id_; }
  const std::optional<std::array<std::int64_t, 4>>& cropped_region() const { return cropped_region_; }
  const std::optional<std::array<double, 6>>& transform() const { return transform_; }
  const std::optional<std::string>& crs() const { return crs_; }
  const StretchBounds& stretch_bounds() const { return stretch_bounds_; }
  const std::optional<Image>& cached_pil_img() const { return cached_pil_img_; }
  const std::optional<std::array<std::int64_t, 4>>& render_extent() const { return render_extent_; }
  const std::optional<std::array<std::int64_t, 2>>& render_dims() const { return render_dims_; }
  double img_scale() const { return img_scale_; }
  int img_offset_x() const { return img_offset_x_; }
  int img_offset_y() const { return img_offset_y_; }
  const std::optional<Overview>& overview() const { return overview_; }
  const std::shared_ptr<NativeWgpuDecoderPool>& decoder_pool() const { return decoder_pool_; }
  std::int64_t max_cached_chunk_readers() const { return max_cached_chunk_readers_; }
  std::int64_t max_wgpu_decoder_slots() const { return max_wgpu_decoder_slots_; }
  std::int64_t max_render_dim() const { return max_render_dim_; }
  const NdviBands& ndvi_bands() const { return ndvi_bands_; }
  ColorbarCache& colorbar_cache() { return cbar_cache_; }
  ViewerReader& reader() const { return *reader_; }
  // How many frames were rendered and how many decoded through the reader
  // (the baked overview serves frame 0 without a decode).
  int render_count() const { return render_count_; }
  int decode_count() const { return decode_count_; }
  // The name of the Tk photo image on the canvas, or "".
  const std::string& photo_name() const { return tk_image_ref_; }
  // The photo's pixels as Tk holds them.
  Image photo_pixels() const;
  double slider_value() const;
  std::pair<double, double> slider_range() const;
  std::string time_label_text() const;
  std::string time_label_colour() const;
  std::string window_title() const;
  // Toolbar labels, left to right (separators left out).
  std::vector<std::string> toolbar_labels() const;

  // Where error boxes go ("Error", "Mask Error"); a Tk message box by default.
  std::function<void(const std::string& title, const std::string& message)> show_error;
  std::function<void(const std::string& title, const std::string& message)> show_warning;
  std::function<void(const std::string& title, const std::string& message)> show_info;
  // Save-as dialog: default extension, initial file name, file type label and
  // pattern; "" when cancelled.
  std::function<std::string(const std::string& ext, const std::string& initial, const std::string& type_label,
                            const std::string& pattern)>
      ask_save_path;
  // Folder chooser with a title; "" when cancelled.
  std::function<std::string(const std::string& title)> ask_directory;
  // Whole-number prompt within [lo, hi]; nullopt when cancelled.
  std::function<std::optional<std::int64_t>(const std::string& title, const std::string& prompt, std::int64_t initial,
                                            std::int64_t lo, std::int64_t hi)>
      ask_integer;
  // Milliseconds a resize must be quiet before the view is rendered again.
  int resize_settle_ms = 150;

  // ---- pieces of the open road, exposed for tests ------------------------------------
  // The pixels in use: None outside "tcnn_cuda"; full-grid indices there.
  struct SpatialCoords {
    Json meta;
    std::optional<std::vector<std::int64_t>> full_flat_rows, full_flat_cols;
    std::int64_t H = 0, W = 0, C = 0;
  };
  SpatialCoords prepare_spatial_coords(const ViewerReader& reader) const;

 private:
  struct Staged;
  // The first frame of a container being opened, decoded before the open
  // container is let go: a file whose first frame cannot be decoded is
  // refused like any other, and the first render uses these values.
  struct PrimedFrame {
    std::int64_t t_idx = 0;
    bool reader_mask = false;
    std::size_t rows = 0, cols = 0;
    NDArray<float> values;
  };
  PrimedFrame decode_first_frame(ViewerReader& reader, const Json& meta, const std::vector<DateTime>& obs,
                                 std::int64_t H, std::int64_t W) const;
  void setup_ui();
  void reset_app_state();
  void install(Staged&& staged);
  void precompute_coords();
  void display_cropped_image(const Image& img);
  void sync_crop_btn();
  std::string var(const std::string& name) const;
  void report_error(const std::string& title, const std::exception& e);
  void resize_settled();

  std::int64_t nearest_observation(const DateTime& dt) const;
  void write_raw_frame(const std::filesystem::path& path, std::int64_t t_idx, bool describe_bands);
  // What an export may move and must put back: time, slider, display mode,
  // bands, stretch, mask switch, colorbar and region.
  struct ViewState {
    std::optional<DateTime> current_dt;
    double last_rendered_ts = 0, slider = 0;
    std::string display_mode, stretch_mode;
    bool apply_mask = false, show_colorbar = false, has_mask = false;
    std::vector<std::int64_t> bands;
    StretchBounds bounds;
    std::optional<std::array<std::int64_t, 4>> region;
  };
  ViewState capture_view() const;
  // Puts the view back; renders again when `render` or anything shown differs.
  void restore_view(const ViewState& s, bool render);
  // On: the commands that could change the view are disabled and the view is
  // remembered. Off: the commands come back as they were.
  void set_busy(bool on);
  // Ends a long export: the commands come back, then the remembered view.
  void finish_busy(bool render);
  void start_gif_export();
  void refuse_while_busy(const std::string& what) const;

  Tcl_Interp* interp_ = nullptr;
  bool own_interp_ = false;
  bool quit_ = false;
  std::string prefix_;  // of this viewer's Tcl variables and commands
  ContainerOpener opener_;

  std::unique_ptr<ViewerReader> reader_;
  std::string device_;
  std::optional<std::filesystem::path> loaded_path_;
  std::int64_t max_cached_chunk_readers_ = DEFAULT_MAX_CACHED_CHUNK_READERS;
  std::int64_t max_wgpu_decoder_slots_ = DEFAULT_MAX_WGPU_DECODER_SLOTS;
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool_;
  bool is_loaded_ = false;
  Json meta_ = Json::object();
  std::int64_t H_ = 0, W_ = 0, C_ = 0;
  std::optional<std::vector<std::int64_t>> full_flat_rows_, full_flat_cols_;
  std::optional<std::vector<std::int64_t>> active_flat_rows_, active_flat_cols_;
  bool has_mask_ = false;
  std::optional<std::vector<std::int64_t>> valid_indices_;
  std::optional<int> cached_spatial_coords_;  // never built for the adapter
  std::int64_t max_render_dim_ = 1600;
  std::int64_t full_coord_pixel_limit_ = 50000000;
  std::string tk_image_ref_;
  std::optional<std::string> canvas_image_id_;
  StretchBounds stretch_bounds_;
  std::vector<std::int64_t> bands_idx_;
  ColorbarCache cbar_cache_;
  double img_scale_ = 1.0;
  int img_offset_x_ = 0, img_offset_y_ = 0;
  bool crop_mode_ = false;
  bool ts_mode_ = false;
  std::optional<std::string> crop_rect_id_;
  std::optional<std::pair<int, int>> crop_start_;
  std::optional<TrendChart> last_trend_;
  int trend_counter_ = 0;
  bool busy_ = false;
  std::optional<ViewState> busy_view_;
  bool display_dirty_ = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> busy_restore_;
  DeviceProvider devices_;
  std::optional<Image> cached_pil_img_;
  std::optional<std::array<std::int64_t, 4>> cropped_region_;
  std::optional<Overview> overview_;
  std::optional<PrimedFrame> primed_frame_;
  std::set<std::string> valid_dates_set_;
  std::vector<DateTime> obs_datetimes_;
  std::optional<DateTime> current_dt_;
  double last_rendered_ts_ = 0;
  std::optional<NDArray<bool>> external_mask_bool_;
  std::vector<std::string> stretch_modes_;
  std::map<std::string, double> stretch_pcts_;
  bool mask_is_static_ = true;
  std::int64_t last_mask_t_idx_ = -1;
  NdviBands ndvi_bands_;
  std::optional<std::array<double, 6>> transform_;
  std::optional<std::string> crs_;
  std::optional<std::array<std::int64_t, 4>> render_extent_;
  std::optional<std::array<std::int64_t, 2>> render_dims_;
  std::vector<std::string> toolbar_labels_;
  std::string pending_resize_;
  int render_count_ = 0;
  int decode_count_ = 0;
  int photo_counter_ = 0;
};

}  // namespace vesk::viewer
