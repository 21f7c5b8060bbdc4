// The viewer's window: building it (menus, toolbar, canvas, slider), the Tk
// variables behind its settings, the event loop, and the display mode,
// stretch and mask switches.

#include "vesk/viewer/interactive.hpp"

#include <fmt/format.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>

#include "vesk/core/env.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/native/runtime.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/viewer/dialogs.hpp"
#include "vesk/viewer/dpi.hpp"
#include "vesk/viewer/glyphs.hpp"
#include "vesk/viewer/tk_call.hpp"

namespace vesk::viewer {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

std::string viewer_default_mode() { return "native_wgpu"; }

namespace {

// Counts up from 1, so the first viewer gets the prefix "vesk1_" and the second "vesk2_". The
// prefix goes in front of each Tcl variable and command name, which keeps viewers that share an
// interpreter from overwriting each other's settings and handlers.
int viewer_counter() {
  static int n = 0;
  return ++n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

VESKInteractiveViewer::VESKInteractiveViewer(const ViewerOptions& options) {
  // Has to come before Tcl_CreateInterp() below: Tcl expects Tcl_FindExecutable(), which this
  // calls, ahead of its other functions.
  prepare_viewer_process();
  enable_high_dpi();
  prefix_ = fmt::format("vesk{}_", viewer_counter());
  if (options.master) {
    interp_ = options.master;
  } else {
    interp_ = Tcl_CreateInterp();
    own_interp_ = true;
    // Tk_Init() is tried only if Tcl_Init() succeeded. The message is copied into a std::string
    // first because the result text belongs to the interpreter and is gone once that is deleted.
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
      const std::string msg = Tcl_GetStringResult(interp_);
      Tcl_DeleteInterp(interp_);
      interp_ = nullptr;
      throw RuntimeError("the viewer window cannot be opened: " + msg);
    }
  }
  try {
    tk::call(interp_, {"wm", "title", ".", "Veskora Neural Earth Viewer"});
    if (!options.master) configure_root(interp_, ".");
    // The dialogs are held as callable members, so the rest of the viewer never names a Tk dialog
    // directly and a caller can put another function in their place. These defaults capture this,
    // so they work only while the viewer stays alive at the same address.
    show_error = [this](const std::string& title, const std::string& message) {
      tk::call(interp_, {"tk_messageBox", "-icon", "error", "-title", title, "-message", message, "-parent", "."});
    };
    show_warning = [this](const std::string& title, const std::string& message) {
      tk::call(interp_, {"tk_messageBox", "-icon", "warning", "-title", title, "-message", message, "-parent", "."});
    };
    show_info = [this](const std::string& title, const std::string& message) {
      tk::call(interp_, {"tk_messageBox", "-icon", "info", "-title", title, "-message", message, "-parent", "."});
    };
    // Tk wants -filetypes as a list of {label pattern} pairs, hence the list inside a list: a
    // label "TIFF image" with "*.tif" becomes {{{TIFF image} *.tif}}. A cancelled dialog gives an
    // empty string, which the callers have to treat as no choice.
    ask_save_path = [this](const std::string& ext, const std::string& initial, const std::string& label,
                           const std::string& pattern) {
      return tk::call(interp_, {"tk_getSaveFile", "-defaultextension", ext, "-initialfile", initial, "-filetypes",
                                tk::list(interp_, {tk::list(interp_, {label, pattern})})});
    };
    ask_directory = [this](const std::string& title) {
      return tk::call(interp_, {"tk_chooseDirectory", "-title", title, "-parent", "."});
    };
    ask_integer = [this](const std::string& title, const std::string& prompt, std::int64_t initial, std::int64_t lo,
                         std::int64_t hi) { return tk_ask_integer(interp_, prefix_, title, prompt, initial, lo, hi); };
    devices_ = options.devices ? *options.devices : default_device_provider();
    opener_ = options.opener ? options.opener : dataset_opener();

    const std::string mode = options.mode.empty() ? viewer_default_mode() : options.mode;
    // The requested mode is stored first, then replaced by what the reader reports, so that the
    // variable and reader_ agree from the start.
    tk::set_var(interp_, prefix_ + "mode_var", mode);
    reader_ = placeholder_reader(mode);
    tk::set_var(interp_, prefix_ + "mode_var", reader_->mode());
    device_ = reader_->device();
    // Both limits are held to at least 1: a setting of 0 or -3 gives 1, so neither the chunk cache
    // nor the decoder pool can be configured down to nothing.
    max_cached_chunk_readers_ =
        std::max<long long>(1, env_int("VESKLIB_VIEWER_MAX_CACHED_CHUNKS", DEFAULT_MAX_CACHED_CHUNK_READERS));
    max_wgpu_decoder_slots_ =
        std::max<long long>(1, env_int("VESKLIB_VIEWER_WGPU_SLOTS", DEFAULT_MAX_WGPU_DECODER_SLOTS));

    // The variables and the stretch tables are filled before setup_ui() because the widgets are
    // built from them: a check entry or chooser linked to a variable shows the value it finds
    // there, and the stretch menu gets one entry per name in stretch_modes_.
    tk::set_var(interp_, prefix_ + "show_colorbar", "1");
    tk::set_var(interp_, prefix_ + "ts_band_var", "ALL");
    tk::set_var(interp_, prefix_ + "display_mode", "RGB");
    tk::set_var(interp_, prefix_ + "res_var", "0");
    tk::set_var(interp_, prefix_ + "smooth_method", "None");
    tk::set_var(interp_, prefix_ + "show_current_time_on_ts", "1");
    tk::set_var(interp_, prefix_ + "apply_mask", "1");
    stretch_modes_ = default_stretch_modes();
    stretch_pcts_ = default_stretch_pcts();
    tk::set_var(interp_, prefix_ + "stretch_mode", "Linear 2%");
    setup_ui();
  } catch (...) {
    // A viewer that could not be built leaves no window of its own behind.
    if (own_interp_) {
      // The destructor does not run when a constructor throws, so an interpreter created here must
      // be deleted here. One passed in as options.master belongs to the caller and is left alone.
      Tcl_DeleteInterp(interp_);
      interp_ = nullptr;
    }
    throw;
  }
}

// Tears down in the reverse of the order of use: the container first, while the interpreter still
// works, then the window, then the interpreter. The last two steps apply only to an interpreter
// this viewer created; a master interpreter stays with its owner.
VESKInteractiveViewer::~VESKInteractiveViewer() {
  try {
    close_container();
  } catch (const std::exception& e) {
    // A destructor may not throw: a message there is no memory for is dropped.
    try {
      fmt::print(stderr, "[viewer] closing the container failed: {}\n", e.what());
    } catch (...) {
    }
  }
  if (own_interp_ && interp_) {
    if (!Tcl_InterpDeleted(interp_)) {
      try {
        tk::call(interp_, {"destroy", "."});
      } catch (const std::exception&) {
        // The window may already be gone.
      }
    }
    Tcl_DeleteInterp(interp_);
  }
}

// The settings have no copy in C++: the Tcl variable is the one place they live. Menu entries,
// toolbar widgets and the setters below all work on that variable, so a getter gives the current
// choice whichever of them changed it.
std::string VESKInteractiveViewer::var(const std::string& name) const { return tk::get_var(interp_, prefix_ + name); }

std::string VESKInteractiveViewer::display_mode() const { return var("display_mode"); }
std::string VESKInteractiveViewer::stretch_mode() const { return var("stretch_mode"); }
bool VESKInteractiveViewer::apply_mask() const { return tk::to_bool(interp_, var("apply_mask")); }
bool VESKInteractiveViewer::show_colorbar() const { return tk::to_bool(interp_, var("show_colorbar")); }
std::string VESKInteractiveViewer::mode_var() const { return var("mode_var"); }
std::string VESKInteractiveViewer::res_var() const { return var("res_var"); }
std::string VESKInteractiveViewer::smooth_method() const { return var("smooth_method"); }
std::string VESKInteractiveViewer::ts_band_var() const { return var("ts_band_var"); }
void VESKInteractiveViewer::set_ts_band_var(const std::string& v) { tk::set_var(interp_, prefix_ + "ts_band_var", v); }
void VESKInteractiveViewer::set_show_current_time_on_ts(bool on) {
  tk::set_var(interp_, prefix_ + "show_current_time_on_ts", on ? "1" : "0");
}

// The display chooser has no linked variable, so the label is written into the widget and the
// event makes on_disp() read it back and store it. Setting a combobox from code does not raise
// <<ComboboxSelected>> by itself; without the second call neither the variable nor the picture
// would change.
void VESKInteractiveViewer::set_display_mode(const std::string& label) {
  tk::call(interp_, {".toolbar.disp", "set", label});
  tk::call(interp_, {"event", "generate", ".toolbar.disp", "<<ComboboxSelected>>"});
}
// Here the variable is written instead of the widget, because the chooser is tied to it through
// -textvariable and follows. The event then runs on_stretch_changed(), just as a pick from the
// list does.
void VESKInteractiveViewer::set_stretch_mode(const std::string& name) {
  tk::set_var(interp_, prefix_ + "stretch_mode", name);
  tk::call(interp_, {"event", "generate", ".toolbar.stretch", "<<ComboboxSelected>>"});
}
void VESKInteractiveViewer::set_apply_mask(bool on) {
  // invoke flips the checkbutton and runs its command, so it may be used only when the state
  // differs: with the mask already on, an unguarded set_apply_mask(true) would switch it off.
  if (apply_mask() == on) return;
  tk::call(interp_, {".toolbar.mask", "invoke"});
}
// Changes the variable only. The matching menu entry has no command either, so a new colorbar
// setting causes no redraw by itself.
void VESKInteractiveViewer::set_show_colorbar(bool on) {
  tk::set_var(interp_, prefix_ + "show_colorbar", on ? "1" : "0");
}
// Records the choice without touching reader_, which keeps the mode it was built with.
void VESKInteractiveViewer::set_mode_var(const std::string& mode) { tk::set_var(interp_, prefix_ + "mode_var", mode); }

// ---------------------------------------------------------------------------
// Window layout
// ---------------------------------------------------------------------------

void VESKInteractiveViewer::setup_ui() {
  Tcl_Interp* I = interp_;
  const std::string p = prefix_;
  // Registers a handler under the viewer's prefix. The widgets below refer to handlers by name as
  // text, and Tcl looks the name up only when the widget fires, so a name misspelt in either place
  // shows up at the first click and not while the window is built.
  auto cmd = [&](const std::string& name, tk::Handler h) { tk::create_command(I, p + name, std::move(h)); };
  cmd("load_model", [this](const auto&) { load_model(); });
  cmd("load_mask", [this](const auto&) { load_mask(); });
  cmd("on_apply_mask_changed", [this](const auto&) { on_apply_mask_changed(); });
  cmd("on_stretch_changed", [this](const auto&) { on_stretch_changed(); });
  cmd("on_disp", [this](const auto&) { on_disp(); });
  // ttk::scale appends its new value to the command, so a[0] is the slider position; without an
  // argument the position counts as 0.0.
  cmd("on_slider_change", [this](const auto& a) { on_slider_change(a.empty() ? 0.0 : tk::to_double(interp_, a[0])); });
  cmd("step_prev", [this](const auto&) { step_time(-1); });
  cmd("step_next", [this](const auto&) { step_time(1); });
  cmd("jump", [this](const auto& a) { jump_to_click_slider(a.empty() ? 0.0 : tk::to_double(interp_, a[0])); });
  cmd("on_window_resize", [this](const auto&) { on_window_resize(); });
  cmd("resize_settled", [this](const auto&) { resize_settled(); });
  // Only raises the flag: run() leaves its loop after the current event and then closes the
  // container. The window itself stays until the viewer is destroyed.
  cmd("exit", [this](const auto&) { quit_ = true; });
  cmd("close_window", [this](const auto&) {
    close_container();
    quit_ = true;
    tk::call(interp_, {"destroy", "."});
  });
  cmd("toggle_crop_mode", [this](const auto&) { toggle_crop_mode(); });
  cmd("reset_to_full_image", [this](const auto&) { reset_to_full_image(); });
  cmd("toggle_ts_mode", [this](const auto&) { toggle_ts_mode(); });
  // Turns the two words Tk puts in for %x and %y into integers. A call with fewer than two
  // arguments throws from at() instead of reading past the end.
  auto xy = [this](const auto& a) {
    return std::pair<int, int>(static_cast<int>(tk::to_int(interp_, a.at(0))),
                               static_cast<int>(tk::to_int(interp_, a.at(1))));
  };
  cmd("canvas_press", [this, xy](const auto& a) {
    auto [x, y] = xy(a);
    on_canvas_press(x, y);
  });
  cmd("canvas_drag", [this, xy](const auto& a) {
    auto [x, y] = xy(a);
    on_canvas_drag(x, y);
  });
  cmd("canvas_release", [this, xy](const auto& a) {
    auto [x, y] = xy(a);
    on_canvas_release(x, y);
  });
  cmd("save_current_view_as_tif", [this](const auto&) { save_current_view_as_tif(); });
  cmd("save_current_frame_raw", [this](const auto&) { save_current_frame_raw(); });
  cmd("save_time_series_raw", [this](const auto&) { save_time_series_raw(); });
  cmd("export_gif_animation", [this](const auto&) { export_gif_animation(); });
  cmd("show_timeseries_settings_dialog", [this](const auto&) { show_timeseries_settings_dialog(); });
  cmd("show_display_settings_dialog", [this](const auto&) { show_display_settings_dialog(); });
  cmd("show_wgpu_adapter_dialog", [this](const auto&) { show_wgpu_adapter_dialog(); });
  cmd("show_cuda_device_dialog", [this](const auto&) { show_cuda_device_dialog(); });
  cmd("show_chunk_cache_dialog", [this](const auto&) { show_chunk_cache_dialog(); });
  cmd("show_model_info_dialog", [this](const auto&) { show_model_info_dialog(); });

  // 1. Fonts.
  const std::string font = "Arial 12";
  // The option database affects only widgets created afterwards, so this precedes the first
  // widget. The ttk widgets do not take their font from it and get theirs through the styles in
  // the loop.
  tk::call(I, {"option", "add", "*Font", font});
  for (const char* style : {".", "TButton", "TCombobox", "TRadiobutton"}) {
    tk::call(I, {"ttk::style", "configure", style, "-font", font});
  }
  // 2. Canvas.
  tk::call(I, {"canvas", ".c", "-background", "#202020", "-highlightthickness", "0"});
  tk::call(I, {"pack", ".c", "-side", "top", "-fill", "both", "-expand", "1"});
  // 3. Menu bar.
  tk::call(I, {"menu", ".menubar"});
  auto menu = [&](const std::string& path) { tk::call(I, {"menu", path, "-tearoff", "0", "-font", font}); };
  auto command = [&](const std::string& m, const std::string& label, const std::string& c) {
    tk::call(I, {m, "add", "command", "-label", label, "-command", p + c});
  };
  auto separator = [&](const std::string& m) { tk::call(I, {m, "add", "separator"}); };
  auto cascade = [&](const std::string& m, const std::string& label, const std::string& sub) {
    tk::call(I, {m, "add", "cascade", "-label", label, "-menu", sub});
  };
  auto check = [&](const std::string& m, const std::string& label, const std::string& v, const std::string& c) {
    // The values "1" and "0" are the same strings the constructor and the setters write, which
    // keeps the tick in step with them. With an empty c the entry flips its variable and runs
    // nothing.
    std::vector<std::string> w = {m,     "add",      "checkbutton", "-label",    label, "-variable",
                                  p + v, "-onvalue", "1",           "-offvalue", "0"};
    if (!c.empty()) w.insert(w.end(), {"-command", p + c});
    tk::call(I, w);
  };
  menu(".menubar.file");
  command(".menubar.file", "Open Model...", "load_model");
  command(".menubar.file", "Load Mask (Optional)...", "load_mask");
  separator(".menubar.file");
  command(".menubar.file", "Save Current View as TIF (Visual)...", "save_current_view_as_tif");
  separator(".menubar.file");
  command(".menubar.file", "Export Current Frame (Raw Data)...", "save_current_frame_raw");
  command(".menubar.file", "Export Time Series (Raw Data)...", "save_time_series_raw");
  separator(".menubar.file");
  command(".menubar.file", "Export GIF Animation...", "export_gif_animation");
  separator(".menubar.file");
  command(".menubar.file", "Exit", "exit");
  cascade(".menubar", "File", ".menubar.file");

  menu(".menubar.option");
  menu(".menubar.option.display");
  command(".menubar.option.display", "Display Settings...", "show_display_settings_dialog");
  separator(".menubar.option.display");
  check(".menubar.option.display", "Show Colorbar", "show_colorbar", "");
  check(".menubar.option.display", "Apply Mask", "apply_mask", "on_apply_mask_changed");
  menu(".menubar.option.display.stretch");
  for (const auto& name : stretch_modes_) {
    // These entries and the toolbar's stretch chooser share one variable and one handler, so a
    // choice in either shows in the other.
    tk::call(I, {".menubar.option.display.stretch", "add", "radiobutton", "-label", name, "-value", name, "-variable",
                 p + "stretch_mode", "-command", p + "on_stretch_changed"});
  }
  cascade(".menubar.option.display", "Contrast Stretch (RGB)", ".menubar.option.display.stretch");
  cascade(".menubar.option", "Display", ".menubar.option.display");
  menu(".menubar.option.ts");
  command(".menubar.option.ts", "TimeSeries Settings...", "show_timeseries_settings_dialog");
  separator(".menubar.option.ts");
  check(".menubar.option.ts", "Show Current Time Line", "show_current_time_on_ts", "");
  cascade(".menubar.option", "TimeSeries", ".menubar.option.ts");
  menu(".menubar.option.mode");
  // Without the native library the three native modes are greyed out and tcnn_cuda alone can be
  // picked from the menu.
  const bool native_ok = has_native();
  for (const char* m : {"native_wgpu", "native_cuda", "native_cpu", "tcnn_cuda"}) {
    const bool enabled = std::string(m) == "tcnn_cuda" || native_ok;
    tk::call(I, {".menubar.option.mode", "add", "radiobutton", "-label", m, "-value", m, "-variable", p + "mode_var",
                 "-state", enabled ? "normal" : "disabled"});
  }
  cascade(".menubar.option", "Mode", ".menubar.option.mode");
  cascade(".menubar", "Option", ".menubar.option");
  menu(".menubar.tools");
  command(".menubar.tools", "WGPU Adapter...", "show_wgpu_adapter_dialog");
  command(".menubar.tools", "CUDA Device...", "show_cuda_device_dialog");
  command(".menubar.tools", "Chunk Cache...", "show_chunk_cache_dialog");
  separator(".menubar.tools");
  command(".menubar.tools", "Model Info...", "show_model_info_dialog");
  cascade(".menubar", "Tools", ".menubar.tools");
  tk::call(I, {".", "configure", "-menu", ".menubar"});

  // 4. Toolbar.
  tk::call(I, {"frame", ".toolbar", "-borderwidth", "1", "-relief", "raised"});
  // The packer hands out space in list order, and .c is already packed with -expand. Putting the
  // toolbar before it gives the toolbar its strip along the top edge; packed after it, the toolbar
  // would end up beneath the canvas.
  tk::call(I, {"pack", ".toolbar", "-side", "top", "-fill", "x", "-before", ".c"});
  int sep_n = 0;
  auto tb_sep = [&] {
    // Tk path names must be unique among siblings, so the separators are numbered: the three calls
    // below make .toolbar.sep1 to .toolbar.sep3.
    const std::string s = fmt::format(".toolbar.sep{}", ++sep_n);
    tk::call(I, {"ttk::separator", s, "-orient", "vertical"});
    tk::call(I, {"pack", s, "-side", "left", "-fill", "y", "-padx", "6", "-pady", "4"});
  };
  auto button = [&](const std::string& path, const std::string& text, const std::string& c,
                    std::vector<std::string> pack_opts) {
    tk::call(I, {"ttk::button", path, "-text", text, "-command", p + c});
    std::vector<std::string> w = {"pack", path, "-side", "left"};
    w.insert(w.end(), pack_opts.begin(), pack_opts.end());
    tk::call(I, w);
    // Labels are noted in the order the widgets are created, with the text they have at that
    // moment.
    toolbar_labels_.push_back(text);
  };
  button(".toolbar.open", toolbar_text(Glyph::open_folder, "Open"), "load_model", {"-padx", "3", "-pady", "3"});
  tb_sep();
  button(".toolbar.crop", toolbar_text(Glyph::scissors, "Select Region"), "toggle_crop_mode", {"-padx", "3"});
  button(".toolbar.reset", toolbar_text(Glyph::reload, "Reset View"), "reset_to_full_image", {"-padx", "3"});
  button(".toolbar.ts", toolbar_text(Glyph::chart, "Time Series"), "toggle_ts_mode", {"-padx", "3"});
  tb_sep();
  tk::call(I, {"ttk::label", ".toolbar.disp_lbl", "-text", "Display:"});
  tk::call(I, {"pack", ".toolbar.disp_lbl", "-side", "left", "-padx", "3 2"});
  toolbar_labels_.push_back("Display:");
  tk::call(I, {"ttk::combobox", ".toolbar.disp", "-state", "readonly", "-width", "13", "-values",
               tk::list(I, {"RGB", "NDVI"})});
  tk::call(I, {".toolbar.disp", "set", "RGB"});
  tk::call(I, {"bind", ".toolbar.disp", "<<ComboboxSelected>>", p + "on_disp"});
  tk::call(I, {"pack", ".toolbar.disp", "-side", "left", "-padx", "3"});
  tb_sep();
  tk::call(I, {"ttk::checkbutton", ".toolbar.mask", "-text", "Mask", "-variable", p + "apply_mask", "-onvalue", "1",
               "-offvalue", "0", "-command", p + "on_apply_mask_changed"});
  tk::call(I, {"pack", ".toolbar.mask", "-side", "left", "-padx", "3"});
  toolbar_labels_.push_back("Mask");
  tk::call(I, {"ttk::label", ".toolbar.stretch_lbl", "-text", "Stretch:"});
  tk::call(I, {"pack", ".toolbar.stretch_lbl", "-side", "left", "-padx", "3 2"});
  toolbar_labels_.push_back("Stretch:");
  tk::call(I, {"ttk::combobox", ".toolbar.stretch", "-state", "readonly", "-width", "15", "-values",
               tk::list(I, stretch_modes_), "-textvariable", p + "stretch_mode"});
  tk::call(I, {"bind", ".toolbar.stretch", "<<ComboboxSelected>>", p + "on_stretch_changed"});
  tk::call(I, {"pack", ".toolbar.stretch", "-side", "left", "-padx", "3"});

  // 5. Canvas bindings (our own command names with Tk's %x/%y fields).
  tk::call(I, {"bind", ".c", "<Button-1>", p + "canvas_press %x %y"});
  tk::call(I, {"bind", ".c", "<B1-Motion>", p + "canvas_drag %x %y"});
  tk::call(I, {"bind", ".c", "<ButtonRelease-1>", p + "canvas_release %x %y"});
  // <Configure> also arrives when the canvas is first laid out, before anything is loaded;
  // on_window_resize() returns early in that case.
  tk::call(I, {"bind", ".c", "<Configure>", p + "on_window_resize"});

  // 6. Control bar.
  tk::call(I, {"frame", ".control"});
  tk::call(I, {"pack", ".control", "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "10"});
  tk::call(I, {"frame", ".control.btn"});
  tk::call(I, {"pack", ".control.btn", "-side", "top", "-fill", "x", "-pady", "5"});
  tk::call(I, {"label", ".control.btn.time", "-text", "Date: YYYY-MM-DD", "-font", "Arial 14 bold"});
  tk::call(I, {"pack", ".control.btn.time", "-side", "left", "-padx", "15"});
  tk::call(I, {"frame", ".control.slider"});
  tk::call(I, {"pack", ".control.slider", "-side", "top", "-fill", "x", "-pady", "5"});
  tk::call(I, {"ttk::scale", ".control.slider.scale", "-from", "0.0", "-to", "1.0", "-orient", "horizontal", "-length",
               "400", "-command", p + "on_slider_change"});
  // Passes the pointer's pixel column within the scale, not a slider value; jump_to_click_slider()
  // has to do the conversion.
  tk::call(I, {"bind", ".control.slider.scale", "<Button-1>", p + "jump %x"});
  tk::call(I, {"pack", ".control.slider.scale", "-side", "left", "-fill", "x", "-expand", "1"});
  tk::call(I, {"frame", ".control.slider.step"});
  tk::call(I, {"pack", ".control.slider.step", "-side", "right", "-padx", "5"});
  tk::call(I, {"ttk::button", ".control.slider.step.prev", "-text", "< Prev Obs", "-command", p + "step_prev"});
  tk::call(I, {"ttk::button", ".control.slider.step.next", "-text", "Next Obs >", "-command", p + "step_next"});
  tk::call(I, {"pack", ".control.slider.step.prev", "-side", "left"});
  tk::call(I, {"pack", ".control.slider.step.next", "-side", "left"});
  // Setting a ttk::scale through its widget command also runs its -command, so
  // on_slider_change(0.0) is called here with no container open and must cope with that.
  tk::call(I, {".control.slider.scale", "set", "0"});
  // Closing the window releases the container before the window goes.
  tk::call(I, {"wm", "protocol", ".", "WM_DELETE_WINDOW", p + "close_window"});
}

// Only reports the refusal; nothing is queued, so the user has to repeat the change after the
// export. Callers put their control back first. The text in what starts the sentence, as in "a
// stretch change waits until ...".
void VESKInteractiveViewer::refuse_while_busy(const std::string& what) const {
  vesk::lib_print("[viewer] {} waits until the running export has finished\n", what);
  std::fflush(stdout);
}

// Derives the button text from crop_mode_, so it has to be called after each change of that flag.
// The list behind toolbar_labels() is not updated and keeps "Select Region".
void VESKInteractiveViewer::sync_crop_btn() {
  tk::call(interp_, {".toolbar.crop", "configure", "-text",
                     crop_mode_ ? toolbar_text(Glyph::scissors, "Stop Selecting")
                                : toolbar_text(Glyph::scissors, "Select Region")});
}

void VESKInteractiveViewer::run() {
  // Cleared so that a viewer left through Exit can be run again. The loop needs both tests: Tk
  // counts the main windows of other interpreters too, so closing this one need not bring the
  // count to 0. Tcl_DoOneEvent(0) sleeps until there is an event. The container may already have
  // been closed by close_window, and the destructor closes it once more, so close_container() must
  // be harmless when repeated.
  quit_ = false;
  while (!quit_ && Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(0);
  close_container();
}

void VESKInteractiveViewer::report_error(const std::string& title, const std::exception& e) {
  // Written and flushed to stderr before the dialog opens, because the message box holds up this
  // call until it is dismissed. With show_error empty, the stderr line is the whole report.
  fmt::print(stderr, "[viewer] {}: {}\n", title, e.what());
  std::fflush(stderr);
  if (show_error) show_error(title, e.what());
}

std::string VESKInteractiveViewer::window_title() const { return tk::call(interp_, {"wm", "title", "."}); }
std::vector<std::string> VESKInteractiveViewer::toolbar_labels() const { return toolbar_labels_; }

void VESKInteractiveViewer::on_window_resize() {
  if (!is_loaded_ || !current_dt_) return;
  // A drag of the window edge sends a stream of events: render once the
  // size has stopped changing.
  if (!pending_resize_.empty()) tk::call(interp_, {"after", "cancel", pending_resize_});
  // Keeps the id that after returns, so the next event can cancel this timer. With events at 0 and
  // 50 ms, the first timer is dropped and the picture is drawn once, resize_settle_ms after the
  // second.
  pending_resize_ = tk::call(interp_, {"after", std::to_string(resize_settle_ms), prefix_ + "resize_settled"});
}

void VESKInteractiveViewer::resize_settled() {
  // The timer has fired, so its id is spent; clearing it first lets a resize that arrives during
  // the render start a fresh one. The state is tested again because the container may have been
  // closed during the wait.
  pending_resize_.clear();
  if (is_loaded_ && current_dt_) render_image_fast();
}

// ---------------------------------------------------------------------------
// Display mode, stretch and masks
// ---------------------------------------------------------------------------

void VESKInteractiveViewer::on_disp() {
  if (busy_) {
    // The mode chooser is off during an export; a late event changes nothing.
    tk::call(interp_, {".toolbar.disp", "set", display_mode()});
    return refuse_while_busy("a display mode change");
  }
  const std::string label = tk::call(interp_, {".toolbar.disp", "get"});
  // Any label other than "NDVI" is stored as "RGB", so the variable holds one of these two values.
  tk::set_var(interp_, prefix_ + "display_mode", label == "NDVI" ? "NDVI" : "RGB");
  if (!is_loaded_) return;
  // The old bounds belong to the previous mode's values and cannot be reused. The slider has not
  // moved, so the last rendered position is set to -1.0, outside the scale's 0.0 to 1.0, and
  // cannot match when on_slider_change() is called with the same value.
  stretch_bounds_.clear();
  last_rendered_ts_ = -1.0;
  on_slider_change(slider_value());
}

void VESKInteractiveViewer::on_stretch_changed() {
  if (busy_) {
    // The menu and chooser are off during an export; a late change is put back.
    if (busy_view_) tk::set_var(interp_, prefix_ + "stretch_mode", busy_view_->stretch_mode);
    return refuse_while_busy("a stretch change");
  }
  if (!is_loaded_) return;
  stretch_bounds_.clear();
  last_rendered_ts_ = -1.0;
  on_slider_change(slider_value());
}

void VESKInteractiveViewer::on_apply_mask_changed() {
  if (busy_) {
    // Writing the variable puts back both the toolbar box and the menu entry, which share it. It
    // does not run their command, so this handler is not entered again.
    if (busy_view_) tk::set_var(interp_, prefix_ + "apply_mask", busy_view_->apply_mask ? "1" : "0");
    return refuse_while_busy("the mask switch");
  }
  if (!is_loaded_) return;
  // An external mask counts as a mask once it is switched on. Switching off does not clear
  // has_mask_; whether masking is wanted is kept in the apply_mask variable alone.
  if (apply_mask() && external_mask_bool_) has_mask_ = true;
  // Follows the has_mask_ update and precedes the redraw, so the coordinates are rebuilt under the
  // new mask setting before on_slider_change() renders with them.
  precompute_coords();
  stretch_bounds_.clear();
  last_rendered_ts_ = -1.0;
  on_slider_change(slider_value());
}

}  // namespace vesk::viewer
