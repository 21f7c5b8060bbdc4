// Opening and closing a container: the open road (reader, decoder pool,
// overview, first frame) staged before anything of the open viewer is let go,
// the install of what was staged, and the release of it all.

#include <fmt/format.h>
#include <tcl.h>

#include <algorithm>
#include <cmath>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/text.hpp"
#include "vesk/native/runtime.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/viewer/interactive.hpp"
#include "vesk/viewer/tk_call.hpp"

namespace vesk::viewer {
namespace fs = std::filesystem;

namespace {

// Whether a WGPU decoder can exist in this process, and if not, what the
// build lacks for one.
std::optional<std::string> wgpu_unavailable_reason() {
  // Both a missing native runtime and a missing "wgpu" decoder class give the same reason; an
  // empty result means the decoder can be used.
  if (!has_native() || !native::find_decoder_class("wgpu")) {
    return "NativeDecoder device='wgpu' requires a vesklib build with a GPU runtime and matching built-in decoding "
           "support";
  }
  return std::nullopt;
}

}  // namespace

// Holds what load_model has opened and checked so far, apart from the viewer's own members, until
// install moves it in. A failure while it is being filled releases only what it holds.
struct VESKInteractiveViewer::Staged {
  fs::path path;
  // Null unless the mode is still "native_wgpu" after the fallback check; shared because the
  // opener receives it as well.
  std::shared_ptr<NativeWgpuDecoderPool> pool;
  OpenedContainer opened;
  // Unset when the container has none or when reading it threw; first_frame is then decoded in its
  // place.
  std::optional<Overview> overview;
  SpatialCoords coords;
  std::vector<DateTime> obs;
  std::optional<PrimedFrame> first_frame;
  std::vector<std::string> pending_lines;
};

// ---------------------------------------------------------------------------
// State reset and release
// ---------------------------------------------------------------------------

void VESKInteractiveViewer::reset_app_state() {
  is_loaded_ = false;
  // This is the reader's own reset, not the pointer's: the object stays in reader_, so has_model()
  // can still be asked at the next load. reader_ must not be null here.
  reader_->reset();
  // Cleared explicitly because the pool is shared: dropping this reference alone would leave its
  // contents alive while another holder remains.
  if (decoder_pool_) decoder_pool_->clear();
  decoder_pool_.reset();
  meta_ = Json::object();
  H_ = W_ = C_ = 0;
  full_flat_rows_.reset(), full_flat_cols_.reset(), active_flat_rows_.reset(), active_flat_cols_.reset();
  has_mask_ = false;
  valid_indices_.reset();
  cached_spatial_coords_.reset();
  external_mask_bool_.reset();
  primed_frame_.reset();
  // The name is kept aside because the photo is deleted only after the canvas items are gone: Tk
  // holds on to an image for as long as a widget still displays it.
  const std::string old_photo = tk_image_ref_;
  tk_image_ref_.clear();
  canvas_image_id_.reset();
  stretch_bounds_.clear();
  cached_pil_img_.reset();
  cropped_region_.reset();
  crop_mode_ = false;
  if (crop_rect_id_) {
    tk::call(interp_, {".c", "delete", *crop_rect_id_});
    crop_rect_id_.reset();
  }
  sync_crop_btn();
  tk::call(interp_, {".c", "delete", "all"});
  if (!old_photo.empty()) tk::call(interp_, {"image", "delete", old_photo});
  obs_datetimes_.clear();
  valid_dates_set_.clear();
  last_rendered_ts_ = -1.0;
}

// Releases the reader and the decoder pool without touching the canvas or the cached view state,
// unlike reset_app_state. Without a reader it does nothing.
void VESKInteractiveViewer::close_container() {
  if (!reader_) return;
  is_loaded_ = false;
  reader_->reset();
  if (decoder_pool_) decoder_pool_->clear();
  decoder_pool_.reset();
  // The interpreter may already be going down when the container is closed, and no command may be
  // sent to it then. Cancelling keeps a delayed resize from running after the reader has been
  // released.
  if (!pending_resize_.empty() && interp_ && !Tcl_InterpDeleted(interp_)) {
    try {
      tk::call(interp_, {"after", "cancel", pending_resize_});
    } catch (const std::exception&) {
      // Nothing pending any more.
    }
    pending_resize_.clear();
  }
}

// ---------------------------------------------------------------------------
// Opening a container
// ---------------------------------------------------------------------------

VESKInteractiveViewer::SpatialCoords VESKInteractiveViewer::prepare_spatial_coords(const ViewerReader& reader) const {
  // Works on the reader it is given, not on reader_, so load_model can check a new container while
  // the old one stays installed.
  const Json* meta = reader.dataset_meta();
  if (!meta) throw RuntimeError("No dataset metadata available.");
  const Json& shape = meta->at("shape");
  // The order is frames, rows, columns, bands: a shape of [12, 400, 600, 4] gives H 400, W 600 and
  // C 4. The frame count is not taken from here; load_model builds the frame list from the
  // timestamps.
  if (!shape.is_array() || shape.size() != 4) {
    throw ValueError("dataset metadata \"shape\" must list four dimensions (frames, rows, columns, bands)");
  }
  SpatialCoords out;
  out.meta = *meta;
  out.H = shape[1].get<std::int64_t>();
  out.W = shape[2].get<std::int64_t>();
  out.C = shape[3].get<std::int64_t>();
  const std::string mode = reader.mode();
  // The native modes get the metadata and sizes only; their flat coordinate lists stay unset.
  if (mode == "native_wgpu" || mode == "native_cuda" || mode == "native_cpu") return out;
  // The lists cost two 64-bit integers, 16 bytes, per pixel, so a 10000 x 10000 frame would need
  // 1.6 GB. Above the limit they stay unset.
  if (out.H * out.W > full_coord_pixel_limit_) {
    vesk::lib_print("Large frame {}x{} ({}M px): coords built per-render at <= {}px/side.\n", out.H, out.W,
                    static_cast<long long>(std::nearbyint(static_cast<double>(out.H * out.W) / 1000000.0)),
                    max_render_dim_);
    return out;
  }
  std::vector<std::int64_t> rows(static_cast<std::size_t>(out.H * out.W)), cols(rows.size());
  // Row-major order: with W = 600, k = 1250 gives row 2, column 50.
  for (std::int64_t k = 0; k < out.H * out.W; ++k) {
    rows[static_cast<std::size_t>(k)] = k / out.W;
    cols[static_cast<std::size_t>(k)] = k % out.W;
  }
  out.full_flat_rows = std::move(rows);
  out.full_flat_cols = std::move(cols);
  return out;
}

void VESKInteractiveViewer::precompute_coords() {
  // The adapter decodes every view from row and column positions itself, so
  // no per-pixel coordinates are ever cached.
  cached_spatial_coords_.reset();
}

// Opens `path_in`, or asks with a file dialog when it is unset or empty. Work runs in two stages:
// the first fills Staged and can fail without loss, the second resets the viewer and installs.
// Failures in either stage are shown through report_error instead of being thrown to the caller.
void VESKInteractiveViewer::load_model(const std::optional<fs::path>& path_in) {
  if (busy_) return refuse_while_busy("opening a container");
  fs::path path = path_in.value_or(fs::path{});
  if (path.empty()) {
    tk::call(interp_, {"focus", "-force", "."});
    tk::update(interp_);
    const std::string chosen = tk::call(
        interp_,
        {"tk_getOpenFile", "-defaultextension", ".vesk", "-filetypes",
         tk::list(interp_, {tk::list(interp_, {"VESK Container", ".vesk"}), tk::list(interp_, {"All Files", "*"})})});
    // Tk returns an empty string when the dialog is cancelled.
    if (chosen.empty()) return;
    path = chosen;
  }

  // Everything that can refuse the file runs before the viewer's state is
  // touched: a refused file leaves the open container as it was.
  Staged staged;
  staged.path = path;
  try {
    // A local copy: the fallback below does not change the user's mode variable, which install
    // sets from the reader once the open has succeeded.
    std::string mode = mode_var();
    if (mode == "native_wgpu") {
      if (auto why = wgpu_unavailable_reason()) {
        // The line is printed once per process, but the switch to the CPU applies at every open.
        static bool told = false;
        if (!told) {
          vesk::lib_print("[viewer] Native decoding on device='wgpu' unavailable; opening on the CPU: {}\n", *why);
        }
        told = true;
        mode = "native_cpu";
      }
    }
    if (mode == "native_wgpu") staged.pool = std::make_shared<NativeWgpuDecoderPool>(max_wgpu_decoder_slots_);
    staged.opened = opener_(
        {.path = path, .mode = mode, .max_cached_readers = max_cached_chunk_readers_, .decoder_pool = staged.pool});
    if (!staged.opened.reader) throw RuntimeError("the container '" + path.string() + "' gave no reader");
    try {
      if (staged.opened.read_overview) staged.overview = staged.opened.read_overview();
    } catch (const std::exception&) {
      // A damaged overview only costs the instant first paint.
      staged.overview.reset();
    }
    staged.coords = prepare_spatial_coords(*staged.opened.reader);
    // Refers to the copy inside staged, so it must not be used once install has moved that copy
    // away.
    const Json& meta = staged.coords.meta;
    if (!meta.contains("timestamps") || !meta["timestamps"].is_array() || meta["timestamps"].empty()) {
      throw ValueError("'" + path.filename().string() +
                       "' lists no observation times (\"timestamps\"); the viewer places every frame on its time "
                       "slider by date and cannot show it");
    }
    for (const auto& t : meta["timestamps"]) {
      if (!t.is_string()) throw TypeError("a timestamp of '" + path.filename().string() + "' is not text");
      staged.obs.push_back(naive_iso(t.get<std::string>()));
    }
    // Both dates must be present as text. They are parsed only so that a value naive_iso throws on
    // is refused here, before the reset; the results are dropped.
    for (const char* key : {"global_start_date", "global_end_date"}) {
      if (!meta.contains(key) || !meta[key].is_string()) {
        throw ValueError("'" + path.filename().string() + "' has no \"" + key + "\"");
      }
      (void)naive_iso(meta[key].get<std::string>());
    }
    // The baked overview paints the first frame without a decode; otherwise
    // the first frame is decoded now, while the open container still stands.
    if (!staged.overview) {
      try {
        staged.first_frame =
            decode_first_frame(*staged.opened.reader, meta, staged.obs, staged.coords.H, staged.coords.W);
      } catch (const std::exception& e) {
        throw RuntimeError("the first frame of '" + path.filename().string() + "' cannot be decoded: " + e.what());
      }
    }
  } catch (const std::exception& e) {
    if (staged.opened.reader) staged.opened.reader->reset();
    if (staged.pool) staged.pool->clear();
    report_error("Error", e);
    return;
  }

  try {
    // has_model() also catches a reader that holds a model although is_loaded_ is false.
    if (is_loaded_ || reader_->has_model()) {
      vesk::lib_print("Unloading previous model...\n");
      reset_app_state();
    }
    install(std::move(staged));
  } catch (const std::exception& e) {
    // Past the reset nothing of the previous container is left: the viewer
    // is emptied rather than left showing a half-opened one.
    try {
      // reader_ may already be the new container's reader here, as install takes it over early;
      // the reset releases whichever one is in place. The path and the title are not part of
      // reset_app_state, so they are cleared separately.
      reset_app_state();
      loaded_path_.reset();
      tk::call(interp_, {"wm", "title", ".", "Veskora Neural Earth Viewer"});
    } catch (const std::exception& e2) {
      fmt::print(stderr, "[viewer] emptying the viewer failed: {}\n", e2.what());
    }
    report_error("Error", e);
  }
}

// Moves the staged container into the members and paints its first frame. It expects a non-null
// reader and at least one observation time, both checked by load_model, and a viewer already reset
// if it held a container. A throw part way leaves members mixed, which load_model answers by
// emptying the viewer.
void VESKInteractiveViewer::install(Staged&& s) {
  decoder_pool_ = s.pool;
  reader_ = std::move(s.opened.reader);
  // The reader's actual mode is shown, so a fallback to the CPU becomes visible in the variable.
  tk::set_var(interp_, prefix_ + "mode_var", reader_->mode());
  device_ = reader_->device();
  // Assigned even when empty: reset_app_state leaves overview_ alone, and the previous container's
  // overview would otherwise remain.
  overview_ = std::move(s.overview);
  if (overview_) {
    vesk::lib_print(
        "[viewer] overview {}x{} loaded - full-extent first paint is instant; zoom loads chunks on demand\n",
        overview_->values.shape()[0], overview_->values.shape()[1]);
  }
  vesk::lib_print("[viewer] opened native container: {} chunks, {}x{} px\n", s.opened.n_chunks, s.opened.height,
                  s.opened.width);
  vesk::lib_print("[viewer] chunk reader LRU cache: max {} host-cached models\n", max_cached_chunk_readers_);
  if (decoder_pool_) {
    vesk::lib_print("[viewer] shared WGPU decoder pool: max {} resident model slots\n", max_wgpu_decoder_slots_);
  }
  tk::call(interp_, {"wm", "title", ".", "Veskora Viewer - " + s.path.filename().string()});
  loaded_path_ = s.path;
  transform_ = s.opened.transform;
  crs_ = s.opened.crs;
  ndvi_bands_ = ndvi_bands_from_names(s.opened.band_names);

  meta_ = std::move(s.coords.meta);
  full_flat_rows_ = std::move(s.coords.full_flat_rows);
  full_flat_cols_ = std::move(s.coords.full_flat_cols);
  H_ = s.coords.H, W_ = s.coords.W, C_ = s.coords.C;

  mask_is_static_ = true;
  // -1 equals no frame index, so no frame counts as the one last masked.
  last_mask_t_idx_ = -1;
  if (reader_->has_mask_vol()) {
    mask_is_static_ = reader_->mask_is_static();
    has_mask_ = true;
    vesk::lib_print("Mask available (Type: {})\n", mask_is_static_ ? "Static" : "Dynamic");
    // Only with the mask off do the active coordinates become the full set here; with it on, this
    // function leaves them as they were.
    if (apply_mask()) {
      vesk::lib_print("Apply Mask is ON — filtering pixels\n");
    } else {
      vesk::lib_print("Apply Mask is OFF — using all pixels\n");
      active_flat_rows_ = full_flat_rows_, active_flat_cols_ = full_flat_cols_;
      valid_indices_.reset();
    }
  } else {
    active_flat_rows_ = full_flat_rows_, active_flat_cols_ = full_flat_cols_;
    has_mask_ = false;
    valid_indices_.reset();
  }
  // Positions count from 0, and each case uses only bands that exist: six bands give 0, 3, 2; four
  // give 0, 1, 2; two give band 0 alone.
  if (C_ >= 5) {
    bands_idx_ = {0, 3, 2};
  } else if (C_ >= 3) {
    bands_idx_ = {0, 1, 2};
  } else {
    bands_idx_ = {0};
  }
  const std::string dtype =
      lower(meta_.contains("dtype") && meta_["dtype"].is_string() ? meta_["dtype"].get<std::string>() : "");
  // Matches parts of the lower-cased name: "UInt8" selects "None", while "uint16" or a missing
  // dtype selects "Linear 2%".
  const bool integer8 = dtype.find("uint8") != std::string::npos || dtype.find("int8") != std::string::npos ||
                        dtype.find("byte") != std::string::npos;
  tk::set_var(interp_, prefix_ + "stretch_mode", integer8 ? "None" : "Linear 2%");
  stretch_bounds_.clear();

  obs_datetimes_ = std::move(s.obs);
  valid_dates_set_.clear();
  // Keyed by day, so frames at 06:00 and 18:00 on one date share a single entry.
  for (const auto& dt : obs_datetimes_) valid_dates_set_.insert(dt.strftime("%Y-%m-%d"));
  // The slider spans the first to the last listed time, which relies on the timestamps being in
  // time order; nothing here sorts them.
  const double first = to_epoch_seconds(obs_datetimes_.front());
  const double last = to_epoch_seconds(obs_datetimes_.back());
  // Seventeen significant digits carry a double through Tcl's text form without changing its
  // value.
  tk::call(interp_, {".control.slider.scale", "configure", "-from", fmt::format("{:.17g}", first), "-to",
                     fmt::format("{:.17g}", last)});
  tk::call(interp_, {".control.slider.scale", "set", fmt::format("{:.17g}", first)});
  // Set only once the members above are in place, because on_click_canvas takes it as leave to
  // read a series from the reader.
  is_loaded_ = true;
  precompute_coords();
  // Handed over before the slider call below, which asks for this very first time; it is empty
  // when an overview was read.
  primed_frame_ = std::move(s.first_frame);
  on_slider_change(first);
}

}  // namespace vesk::viewer
