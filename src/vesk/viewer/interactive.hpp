#pragma once

// The desktop viewer: one VESKInteractiveViewer holds the Tk window, the
// opened container (always read through the multi-chunk reader adapter) and
// every piece of display state. Everything runs on the thread that built the
// viewer, inside Tk callbacks, one at a time.
//
// Times: a time-slider value is seconds since 1970-01-01 00:00 of the
// library's naive UTC date-times; observation texts with a zone are converted
// to UTC when parsed, so no host time zone (and no DST gap) takes part.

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
#include "vesk/viewer/frame_colouring.hpp"
#include "vesk/viewer/image.hpp"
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
// A time-stamp text as a naive UTC date-time: a blank separator is read as
// "T"; "Z" and offsets are converted. ValueError for anything else.
DateTime naive_iso(std::string_view s);
// Seconds since 1970-01-01 00:00 and back (naive UTC, microseconds exact).
double to_epoch_seconds(const DateTime& dt);
DateTime from_epoch_seconds(double seconds);

// The GDAL data rule: when GDAL_DATA is unset or empty, the first of
// <prefix>/Library/share/gdal and <prefix>/share/gdal that holds a regular
// file "gdalvrt.xsd" becomes GDAL_DATA. Returns the folder set, if any.
std::optional<std::filesystem::path> apply_gdal_data_rule(const std::filesystem::path& prefix);

struct ViewerOptions {
  // Build inside this interpreter's main window "." instead of a new one;
  // its size and scaling are left alone.
  Tcl_Interp* master = nullptr;
  // Empty: viewer_default_mode().
  std::string mode{};
  // How containers are opened; the dataset layer when empty.
  ContainerOpener opener{};
};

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
  void setup_ui();
  void reset_app_state();
  void install(Staged&& staged);
  void precompute_coords();
  void display_cropped_image(const Image& img);
  void sync_crop_btn();
  std::string var(const std::string& name) const;
  void report_error(const std::string& title, const std::exception& e);
  void resize_settled();

  // Hooks of the interaction, export and dialog commands, bound here and
  // built with those commands.
  void toggle_crop_mode() { not_built_yet("region selection"); }
  void reset_to_full_image() { not_built_yet("reset view"); }
  void toggle_ts_mode() { not_built_yet("time-series mode"); }
  void on_canvas_press(int, int) {}
  void on_canvas_drag(int, int) {}
  void on_canvas_release(int, int) {}
  void not_built_yet(const std::string& what);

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
  std::optional<Image> cached_pil_img_;
  std::optional<std::array<std::int64_t, 4>> cropped_region_;
  std::optional<Overview> overview_;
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

// The validity mask (true = valid) of a raster placed on an H x W grid with
// geotransform a..f and reference system `grid_crs` (band 1; valid where it
// differs from its no-data value, or from 0 without one). Pixels outside the
// raster are not valid. Without a georeference on both sides the raster must
// have the grid's size. ValueError when it cannot be placed.
NDArray<bool> read_external_mask(const std::filesystem::path& path, std::int64_t H, std::int64_t W,
                                 const std::optional<std::array<double, 6>>& grid_transform,
                                 const std::optional<std::string>& grid_crs);

// Builds a viewer with its own window and runs it until it is closed.
void start_viewer(const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace vesk::viewer
