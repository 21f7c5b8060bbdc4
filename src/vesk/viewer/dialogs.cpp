// The viewer's settings and information dialogs: time-series settings,
// display settings, WGPU adapter, CUDA device, chunk cache and model info.

#include "vesk/viewer/dialogs.hpp"

#include <fmt/format.h>
#include <tcl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/text.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/convert.hpp"
#include "vesk/models/network.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/viewer/interactive.hpp"
#include "vesk/viewer/tk_call.hpp"

namespace vesk::viewer {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

namespace {
// The saved adapter choice of this process; WGPU devices made later read it.
std::optional<std::int64_t>& saved_wgpu_index() {
  // A function-local static gives one value for the whole process, empty until the provider's
  // setter writes it, so viewers built on the default provider share the choice.
  static std::optional<std::int64_t> v;
  return v;
}
}  // namespace

// Fills the table of functions through which the dialogs reach the hardware. The dialogs call
// these members and not the libraries directly, so another provider can be put in place without
// changing them.
DeviceProvider default_device_provider() {
  DeviceProvider p;
  p.list_wgpu_adapters = [] { return vesk::list_wgpu_adapters(); };
  p.get_wgpu_adapter_index = [] { return saved_wgpu_index(); };
  p.get_wgpu_adapter = []() -> std::optional<std::string> {
    // The environment is read again at each call, and a variable set to an empty string counts as
    // unset. The dialog treats the result as text to search for in adapter names, not as an index.
    if (const char* v = std::getenv("VESKLIB_WGPU_ADAPTER"); v && *v) return std::string(v);
    return std::nullopt;
  };
  p.set_wgpu_adapter_index = [](std::int64_t i) { saved_wgpu_index() = i; };
  // This build carries no tensor library: the CUDA dialog says so.
  p.torch_available = [] { return false; };
  p.cuda_available = [] { return false; };
  p.cuda_device_count = [] { return 0; };
  // The CUDA dialog asks torch_available first and stops when it is false, so with this provider
  // it does not reach the two functions that throw.
  p.cuda_device = [](int) -> CudaDeviceRecord { throw RuntimeError("no CUDA device"); };
  p.current_cuda_device = [] { return 0; };
  p.set_cuda_device = [](int) { throw RuntimeError("no CUDA device"); };
  p.tcnn_available = [] { return tcnn_available(); };
  return p;
}

// ---------------------------------------------------------------------------
// Text forms
// ---------------------------------------------------------------------------

namespace {

// Writes a double the way Python prints a float: shortest digits that read back to the same value,
// a decimal point on whole numbers, and an exponent for very small or large magnitudes. Thus 2
// gives "2.0", 0.00001 gives "1e-05" and 1e16 gives "1e+16".
std::string py_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);  // shortest round trip
  const double a = std::abs(v);
  // Zero is excluded by name because it is below 1e-4 too and would otherwise be written with an
  // exponent instead of as "0.0".
  if (a != 0 && (a < 1e-4 || a >= 1e16)) {
    // General notation with a two-digit exponent at least.
    s = fmt::format("{:e}", v);
    char buf[64];
    // Without a precision argument to_chars writes the shortest digits that round-trip, which is
    // what the plain form above gives as well.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    s.assign(buf, r.ptr);
    const auto e = s.find('e');
    // Mantissa and exponent are split at the 'e' so that the sign can be written out explicitly,
    // also when it is a plus.
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    const char sign = ex[0] == '-' ? '-' : '+';
    if (ex[0] == '-' || ex[0] == '+') ex = ex.substr(1);
    if (ex.size() < 2) ex = "0" + ex;
    return mant + "e" + sign + ex;
  }
  // Text that already has a point or an exponent is left alone; 3 becomes "3.0", so a float stays
  // distinguishable from an integer.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

// Renders a JSON value for display: strings lose their quotes, booleans and null take their Python
// spelling, and arrays or objects fall through to compact JSON.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) return py_float(v.get<double>());
  if (v.is_null()) return "None";
  return v.dump();
}

// Tells whether a key holds something worth showing. Null and empty strings, arrays or objects
// count as absent, while 0 and false count as present. A value that is not an object simply has no
// keys.
bool present(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return false;
  // Reading a missing key through a const Json is undefined, so the contains test above has to
  // come first.
  const Json& v = obj[key];
  if (v.is_null()) return false;
  if ((v.is_string() || v.is_array() || v.is_object()) && v.empty()) return false;
  return true;
}

}  // namespace

// Formats a metric with nd decimals, accepting numbers stored as text. With nd 2, both 3.14159 and
// " 3.14159 " give "3.14", null gives a dash, and text that is not a number comes back unchanged.
std::string metric_text(const Json& v, int nd) {
  if (v.is_null()) return "\u2014";
  double d = 0;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const auto a = s.find_first_not_of(" \t\n\r");
    // Blank text has no first character to trim to, so it is returned before the substring below
    // is computed.
    if (a == std::string::npos) return s;
    const std::string t = s.substr(a, s.find_last_not_of(" \t\n\r") - a + 1);
    char* end = nullptr;
    d = std::strtod(t.c_str(), &end);
    // The whole trimmed text must be consumed. "12 dB" stops after the 12 and is therefore shown
    // as the original text rather than cut down to a number.
    if (end != t.c_str() + t.size()) return s;
  } else {
    return text_form(v);
  }
  // strtod also accepts "nan" and "inf" as text, so the special values can arrive from strings as
  // well as from numbers.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", d, nd);
}

// Joins the final value with the value before residuals. With nd 4, an rmse of 0.01234 and a
// "_pre" rmse of 0.05 give "0.0123 (0.0500)". A missing or null earlier value drops the
// parentheses; a missing final value shows as a dash.
std::string metric_cell(const Json& b, const std::string& key, int nd) {
  const std::string post = metric_text(b.contains(key) ? b[key] : Json(nullptr), nd);
  if (b.contains("_pre") && b["_pre"].is_object() && !b["_pre"].empty() && b["_pre"].contains(key) &&
      !b["_pre"][key].is_null())
    return post + " (" + metric_text(b["_pre"][key], nd) + ")";
  return post;
}

// Inserts a comma wherever the number of digits still to come is a multiple of three. 1234567 has
// seven digits, so commas fall before positions 1 and 4: "1,234,567". The argument must be
// negatable, which rules out the smallest long long; count_text stays inside that range.
std::string grouped_int(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Position 0 is skipped because a length such as six is itself a multiple of three, and 123456
    // would otherwise begin with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return (v < 0 ? "-" : "") + out;
}

// Formats a count with thousands separators, dropping any fraction towards zero: 1234.9 gives
// "1,234". Numbers pass through double, so integers beyond 2^53 may lose their last digits. Text
// that does not parse as a number is returned as it stands.
std::string count_text(const Json& v) {
  if (v.is_null()) return "\u2014";
  std::optional<double> d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    d = format_detail::parse_float_text(v.get<std::string>());
    if (!d) return v.get<std::string>();
  } else {
    return text_form(v);
  }
  // Beyond what a long long holds (or not finite) the number is shown as it is.
  if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return metric_text(Json(*d), 0);
  // The cast is defined because the test above has already turned away non-finite values and
  // magnitudes of 9.2e18 or more, just under the long long limit.
  return grouped_int(static_cast<long long>(std::trunc(*d)));
}

// Builds the explanatory text for the cache question. Without a report it states zero models and
// "0 MiB". A report that is given must hold both totals, because at() throws on a missing key.
std::string chunk_cache_prompt(const std::optional<Json>& report) {
  long long models = 0, bytes = 0;
  std::string gpu;
  if (report) {
    models = report->at("entries").get<long long>();
    bytes = report->at("estimated_resident_bytes").get<long long>();
    // The pool section is optional, but once it is present and not empty its slot, weight and
    // counter fields are required.
    if (report->contains("decoder_pool") && (*report)["decoder_pool"].is_object() &&
        !(*report)["decoder_pool"].empty()) {
      const Json& p = (*report)["decoder_pool"];
      // The text starts with its own line break, so it sits in a separate paragraph; left empty,
      // the prompt shows just a blank line in that place. Weights are divided by 2^20, so 1572864
      // bytes read as "1.5 MiB".
      gpu = fmt::format("\nGPU slots: {}/{}; weights: {:.1f} MiB; uploads: {}; hits: {}.", text_form(p.at("slots")),
                        text_form(p.at("max_slots")), p.at("resident_weight_bytes").get<double>() / 1048576.0,
                        text_form(p.at("uploads")), text_form(p.at("hits")));
    }
  }
  // Ties round to the even tenth, as printf does with the exact quotient.
  const std::string size = bytes == 0 ? "0 MiB" : fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
  return fmt::format(
      "Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: {} model(s), estimated "
      "{}.\n{}\nLower "
      "values reduce memory use; higher values make repeated pan/zoom faster.",
      models, size, gpu);
}

// ---------------------------------------------------------------------------
// A modal window helper
// ---------------------------------------------------------------------------

namespace {

// Creates the window that a dialog then fills. Each dialog passes a fixed path, so reopening one
// replaces the earlier window and its widgets instead of stacking a second.
void open_modal(Tcl_Interp* I, const std::string& d, const std::string& title) {
  // Tk refuses to create a window whose path is in use, so a leftover one is destroyed first.
  if (tk::call(I, {"winfo", "exists", d}) == "1") tk::call(I, {"destroy", d});
  tk::call(I, {"toplevel", d});
  tk::call(I, {"wm", "title", d, title});
  tk::call(I, {"wm", "transient", d, "."});
  // The grab keeps mouse and keyboard input away from the viewer's other windows until this one is
  // destroyed, which also releases the grab.
  tk::call(I, {"grab", "set", d});
}

}  // namespace

// Asks for a whole number and blocks until there is an answer. The result is within lo and hi, or
// nullopt when the user cancels or closes the window. After a bad entry the window is rebuilt with
// the initial value, not with the rejected text.
std::optional<std::int64_t> tk_ask_integer(Tcl_Interp* I, const std::string& prefix, const std::string& title,
                                           const std::string& prompt, std::int64_t initial, std::int64_t lo,
                                           std::int64_t hi) {
  const std::string d = ".askint";
  for (;;) {
    open_modal(I, d, title);
    const std::string v = prefix + "askint_value", done = prefix + "askint_done";
    tk::set_var(I, v, std::to_string(initial));
    // The variable carries the outcome: 1 for OK, 2 for Cancel, and 0 while neither has been
    // chosen.
    tk::set_var(I, done, "0");
    tk::call(I, {"ttk::label", d + ".prompt", "-text", prompt, "-justify", "left"});
    tk::call(I, {"pack", d + ".prompt", "-padx", "10", "-pady", "8", "-anchor", "w"});
    tk::call(I, {"ttk::spinbox", d + ".value", "-from", std::to_string(lo), "-to", std::to_string(hi), "-textvariable",
                 v, "-width", "10"});
    tk::call(I, {"pack", d + ".value", "-padx", "10", "-pady", "4"});
    tk::call(I, {"frame", d + ".btn"});
    tk::call(I, {"pack", d + ".btn", "-pady", "8"});
    tk::call(I, {"ttk::button", d + ".btn.ok", "-text", "OK", "-command", tk::list(I, {"set", done, "1"})});
    tk::call(I, {"ttk::button", d + ".btn.cancel", "-text", "Cancel", "-command", tk::list(I, {"set", done, "2"})});
    tk::call(I, {"pack", d + ".btn.ok", d + ".btn.cancel", "-side", "left", "-padx", "5"});
    // Closing the window counts as Cancel. Without this handler the window would vanish without
    // writing the variable, and the wait below would not end.
    tk::call(I, {"wm", "protocol", d, "WM_DELETE_WINDOW", tk::list(I, {"set", done, "2"})});
    // vwait runs the Tcl event loop, so timers and other handlers can run before this call
    // returns; callers should not assume that viewer state stood still meanwhile.
    tk::call(I, {"vwait", done});
    const std::string outcome = tk::get_var(I, done);
    // The entry's text lives in a Tcl variable, not in the widget, so it can be parsed after the
    // window is gone.
    const std::string text = tk::get_var(I, v);
    tk::call(I, {"destroy", d});
    if (outcome != "1") return std::nullopt;
    long long n = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The parse must succeed, use up the text and land in range. "12.5" stops at the point, empty
    // text gives an error, and a number too large for long long reports overflow, so none of these
    // is accepted.
    if (ec == std::errc() && p == text.data() + text.size() && n >= lo && n <= hi) return n;
    // The dialog has already been destroyed, so the main window is the parent of this warning.
    // Once it is dismissed the loop asks again.
    tk::call(I, {"tk_messageBox", "-icon", "warning", "-title", "Illegal value", "-message",
                 fmt::format("Please enter a whole number from {} to {}.", lo, hi), "-parent", "."});
  }
}

// ---------------------------------------------------------------------------
// Time-series settings
// ---------------------------------------------------------------------------

void VESKInteractiveViewer::show_timeseries_settings_dialog() {
  // The dialog opens only while the viewer is idle. Nothing below waits for the user: the method
  // returns once the widgets exist, and the event loop serves them from then on.
  if (busy_) return refuse_while_busy("time-series settings");
  Tcl_Interp* I = interp_;
  const std::string d = ".tssettings";
  open_modal(I, d, "TimeSeries Settings");
  const std::string p = prefix_;
  tk::call(I, {"ttk::label", d + ".l1", "-text", "Time Series Resolution:"});
  tk::call(I, {"pack", d + ".l1", "-anchor", "w", "-padx", "10", "-pady", "10 5"});
  tk::call(I, {"frame", d + ".res"});
  tk::call(I, {"pack", d + ".res", "-fill", "x", "-padx", "10", "-pady", "5"});
  tk::call(I, {"ttk::label", d + ".res.l", "-text", "Res (Days):"});
  tk::call(I, {"pack", d + ".res.l", "-side", "left"});
  // The entry is bound to the viewer's variable and nothing is written to it here, so it opens
  // showing the value in force. The smoothing box works the same way.
  tk::call(I, {"ttk::entry", d + ".res.e", "-textvariable", p + "res_var", "-width", "10"});
  tk::call(I, {"pack", d + ".res.e", "-side", "left", "-padx", "5"});
  tk::call(I, {"ttk::label", d + ".res.hint", "-text", "(0 = Original observation dates)"});
  tk::call(I, {"pack", d + ".res.hint", "-side", "left"});
  tk::call(I, {"frame", d + ".smooth"});
  tk::call(I, {"pack", d + ".smooth", "-fill", "x", "-padx", "10", "-pady", "5"});
  tk::call(I, {"label", d + ".smooth.l", "-text", "Smooth:"});
  tk::call(I, {"pack", d + ".smooth.l", "-side", "left"});
  tk::call(I, {"ttk::combobox", d + ".smooth.c", "-textvariable", p + "smooth_method", "-values",
               tk::list(I, {"None", "Simple", "Savitzky-Golay"}), "-state", "readonly", "-width", "15"});
  tk::call(I, {"pack", d + ".smooth.c", "-side", "left", "-padx", "5"});
  tk::call(I, {"frame", d + ".band"});
  tk::call(I, {"pack", d + ".band", "-fill", "x", "-padx", "10", "-pady", "5"});
  tk::call(I, {"label", d + ".band.l", "-text", "TS Band:"});
  tk::call(I, {"pack", d + ".band.l", "-side", "left"});
  // Unlike the resolution and the smoothing method, the band choice goes back to ALL each time the
  // dialog opens.
  tk::set_var(I, p + "ts_band_var", "ALL");
  std::vector<std::string> bands = {"ALL"};
  // Bands are numbered from 1 for the user: with C_ at 3 the list is ALL, Band 1, Band 2, Band 3,
  // and with no bands it holds just ALL.
  for (std::int64_t b = 1; b <= C_; ++b) bands.push_back("Band " + std::to_string(b));
  tk::call(I, {"ttk::combobox", d + ".band.c", "-textvariable", p + "ts_band_var", "-values", tk::list(I, bands),
               "-state", "readonly", "-width", "15"});
  tk::call(I, {"pack", d + ".band.c", "-side", "left", "-padx", "5"});
  tk::call(I, {"frame", d + ".info", "-relief", "sunken", "-bd", "1"});
  tk::call(I, {"pack", d + ".info", "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "10"});
  // The trend window reads a container's series at its own observation
  // dates, unsmoothed: the text says plainly that the first two settings do
  // not apply there.
  const std::string info =
      "TimeSeries Settings:\n\n\u2022 Res (Days): Time interval for time series reconstruction.\n  0 = use original "
      "observation dates only.\n\n\u2022 Smooth: Smoothing method for time series.\n  - None: No smoothing\n  - "
      "Simple: "
      "Moving average\n  - Savitzky-Golay: Polynomial smoothing\n\n\u2022 TS Band: Band to display in time series "
      "chart.\n\nNote: charts of .vesk containers always show the original observation\ndates unsmoothed; Res (Days) "
      "and Smooth are not applied to them.";
  tk::call(I, {"label", d + ".info.t", "-text", info, "-justify", "left", "-font", "Arial 9"});
  tk::call(I, {"pack", d + ".info.t", "-anchor", "w", "-padx", "5", "-pady", "5"});
  tk::call(I, {"frame", d + ".btn"});
  tk::call(I, {"pack", d + ".btn", "-side", "bottom", "-pady", "10"});
  tk::call(I, {"ttk::button", d + ".btn.apply", "-text", "Apply", "-command", tk::list(I, {"destroy", d})});
  tk::call(I, {"pack", d + ".btn.apply", "-side", "left", "-padx", "5"});
  tk::call(I, {"ttk::button", d + ".btn.cancel", "-text", "Cancel", "-command", tk::list(I, {"destroy", d})});
  tk::call(I, {"pack", d + ".btn.cancel", "-side", "left", "-padx", "5"});
}

// ---------------------------------------------------------------------------
// Display settings
// ---------------------------------------------------------------------------

void VESKInteractiveViewer::show_display_settings_dialog() {
  if (busy_) return refuse_while_busy("display settings");
  Tcl_Interp* I = interp_;
  const std::string d = ".dispsettings";
  open_modal(I, d, "Display Settings");
  const std::string p = prefix_;
  // The path of the content frame is kept because the Apply handler uses it again to find the
  // three band boxes.
  const std::string f = d + ".content";
  tk::call(I, {"frame", f});
  tk::call(I, {"pack", f, "-fill", "both", "-expand", "1", "-padx", "15", "-pady", "10"});
  tk::call(I, {"label", f + ".mode_l", "-text", "Display Mode:", "-font", "Arial 10 bold"});
  tk::call(I, {"pack", f + ".mode_l", "-anchor", "w", "-pady", "5 3"});
  // The dialog edits copies; Apply hands them over, so opening and applying
  // without a change leaves the view as it is.
  tk::set_var(I, p + "dlg_mode", display_mode());
  for (const char* m : {"RGB", "NDVI"}) {
    const std::string w = f + ".mode_" + m;
    tk::call(I, {"ttk::radiobutton", w, "-text", m, "-variable", p + "dlg_mode", "-value", m});
    tk::call(I, {"pack", w, "-anchor", "w", "-padx", "15"});
  }
  tk::call(I, {"label", f + ".bands_l", "-text", "RGB Bands:", "-font", "Arial 10 bold"});
  tk::call(I, {"pack", f + ".bands_l", "-anchor", "w", "-pady", "15 3"});
  std::vector<std::string> band_values;
  for (std::int64_t b = 1; b <= C_; ++b) band_values.push_back("Band " + std::to_string(b));
  // The list must not be empty: the clamp in entry() needs an upper bound of at least 0, and the
  // boxes need a value to show.
  if (band_values.empty()) band_values.push_back("Band 1");
  const std::int64_t n = static_cast<std::int64_t>(band_values.size());
  // Turns a zero-based band index into its list text. An index outside the list is pulled to the
  // nearest end, so a stale selection cannot read past it.
  auto entry = [&](std::int64_t i) { return band_values[std::size_t(std::clamp<std::int64_t>(i, 0, n - 1))]; };
  // These defaults apply when no usable selection exists: Band 1, Band 3, Band 2 with three or
  // more bands, and Band 1 three times with fewer.
  std::array<std::string, 3> init = {entry(0), entry(C_ >= 3 ? 2 : 0), entry(C_ >= 3 ? 1 : 0)};
  // A stored selection replaces the defaults: indices 3, 2, 1 with four bands show Band 4, Band 3,
  // Band 2. A single stored band sets just the first box, the one apply_display_settings reads
  // when there are fewer than three bands.
  if (bands_idx_.size() == 3 && C_ >= 3) {
    init = {entry(bands_idx_[0]), entry(bands_idx_[1]), entry(bands_idx_[2])};
  } else if (bands_idx_.size() == 1) {
    init[0] = entry(bands_idx_[0]);
  }
  tk::call(I, {"frame", f + ".row"});
  tk::call(I, {"pack", f + ".row", "-fill", "x", "-padx", "10"});
  const char* names[] = {"R:", "G:", "B:"};
  const char* vars[] = {"rgb_r_var", "rgb_g_var", "rgb_b_var"};
  for (int i = 0; i < 3; ++i) {
    const std::string l = f + ".row.l" + std::to_string(i), c = f + ".row.c" + std::to_string(i);
    tk::call(I, {"ttk::label", l, "-text", names[i]});
    // Labels take the even grid columns and boxes the odd ones, so the pairs run 0 and 1, 2 and 3,
    // 4 and 5.
    tk::call(I, {"grid", l, "-row", "0", "-column", std::to_string(2 * i), "-sticky", "w", "-padx", "5", "-pady", "2"});
    // The text has to be one of band_values, since Tk finds the current position of a box by
    // matching its text against the list.
    tk::set_var(I, p + vars[i], init[std::size_t(i)]);
    tk::call(I, {"ttk::combobox", c, "-textvariable", p + vars[i], "-values", tk::list(I, band_values), "-state",
                 "readonly", "-width", "12"});
    tk::call(I, {"grid", c, "-row", "0", "-column", std::to_string(2 * i + 1), "-padx", "5", "-pady", "2"});
  }
  tk::call(I, {"frame", d + ".btn"});
  tk::call(I, {"pack", d + ".btn", "-side", "bottom", "-fill", "x", "-padx", "15", "-pady", "10"});
  // The handler runs after this method has returned, so it copies the widget paths instead of
  // referring to locals. It reads the interpreter and prefix through the viewer, which therefore
  // has to outlive the command.
  tk::create_command(I, p + "apply_display_dialog", [this, f, d](const auto&) {
    std::array<std::int64_t, 3> idx{};
    // The list begins with Band 1 and has no gaps, so a box's position is already the zero-based
    // band index: choosing "Band 3" yields 2.
    for (int i = 0; i < 3; ++i)
      idx[std::size_t(i)] = tk::to_int(interp_, tk::call(interp_, {f + ".row.c" + std::to_string(i), "current"}));
    const std::string new_mode = tk::get_var(interp_, prefix_ + "dlg_mode");
    // A new mode changes the picture even when the band indices stay the same. The dirty flag
    // tells apply_display_settings to redraw in that case, and the old stretch bounds are dropped
    // because they belong to the previous mode.
    if (new_mode != display_mode()) {
      // The variable and the toolbar box are updated before apply_display_settings runs, because
      // that method asks display_mode() whether the band choice applies.
      tk::set_var(interp_, prefix_ + "display_mode", new_mode);
      tk::call(interp_, {".toolbar.disp", "set", new_mode});
      stretch_bounds_.clear();
      display_dirty_ = true;
    }
    apply_display_settings(idx[0], idx[1], idx[2]);
    tk::call(interp_, {"destroy", d});
  });
  tk::call(I, {"ttk::button", d + ".btn.apply", "-text", "Apply", "-command", p + "apply_display_dialog"});
  tk::call(I, {"pack", d + ".btn.apply", "-side", "left", "-padx", "5"});
  tk::call(I, {"ttk::button", d + ".btn.cancel", "-text", "Cancel", "-command", tk::list(I, {"destroy", d})});
  tk::call(I, {"pack", d + ".btn.cancel", "-side", "left", "-padx", "5"});
}

// Stores the band choice and redraws if it, or the mode, has changed. Indices are zero-based.
// Outside RGB mode they are ignored, so the previous RGB selection is still there when the user
// switches back.
void VESKInteractiveViewer::apply_display_settings(std::int64_t r_idx, std::int64_t g_idx, std::int64_t b_idx) {
  if (busy_) return refuse_while_busy("display settings");
  // The flag is taken and cleared in one step, after the busy test. A call refused for being busy
  // leaves it set, so the pending mode change is drawn by the next call that gets through.
  bool changed = display_dirty_;
  display_dirty_ = false;
  if (display_mode() == "RGB") {
    // With fewer than three bands a single band is shown, taken from the first index: 1, 0, 0 with
    // two bands stores just 1.
    std::vector<std::int64_t> next =
        C_ >= 3 ? std::vector<std::int64_t>{r_idx, g_idx, b_idx} : std::vector<std::int64_t>{r_idx};
    if (next != bands_idx_) {
      bands_idx_ = std::move(next);
      // Bounds computed for other bands do not fit the new ones.
      stretch_bounds_.clear();
      changed = true;
    }
  }
  if (!changed) return;
  // The displayed time has not moved, only the way it is drawn, so the remembered time is reset
  // before the new draw.
  last_rendered_ts_ = -1.0;
  render_image_fast();
}

// ---------------------------------------------------------------------------
// WGPU adapter
// ---------------------------------------------------------------------------

void VESKInteractiveViewer::show_wgpu_adapter_dialog() {
  // Adapters are listed before any window is built, so a failure or an empty list ends in a
  // message and leaves no half-made dialog behind.
  if (busy_) return refuse_while_busy("the WGPU adapter choice");
  Json adapters;
  try {
    // A provider may leave this function unset; that is handled like a machine without adapters.
    adapters = devices_.list_wgpu_adapters ? devices_.list_wgpu_adapters() : Json::array();
  } catch (const std::exception& e) {
    if (show_error) show_error("WGPU Adapter", e.what());
    return;
  }
  if (!adapters.is_array() || adapters.empty()) {
    if (show_warning) show_warning("WGPU Adapter", "No WGPU adapters were found.");
    return;
  }
  // Missing and null fields become empty text, so an adapter with an incomplete record still gets
  // a label and a row.
  auto text = [](const Json& r, const char* k) {
    return r.contains(k) && !r[k].is_null() ? text_form(r[k]) : std::string();
  };
  auto preferred = [](const Json& r) {
    return r.contains("preferred") && r["preferred"].is_boolean() && r["preferred"].get<bool>();
  };
  // labels and indices run in the order of the adapters. The map leads back from a label to its
  // index, because the combobox reports just the chosen text; the index in brackets keeps two
  // cards of the same name apart.
  std::vector<std::string> labels;
  std::map<std::string, std::int64_t> label_to_index;
  std::vector<std::int64_t> indices;
  for (const auto& r : adapters) {
    const std::int64_t idx = r.at("index").get<std::int64_t>();
    std::string label =
        fmt::format("[{}] {}: {} ({})", idx, text(r, "backend"), text(r, "name"), text(r, "device_type"));
    if (preferred(r)) label += " [preferred]";
    labels.push_back(label);
    label_to_index[label] = idx;
    indices.push_back(idx);
  }
  // Looks up a record by its reported index, which is used as a position in the array. The listing
  // must therefore number adapters from 0 in order; an index outside the array raises an error.
  auto record = [&](std::int64_t idx) -> const Json& {
    if (idx < 0 || std::size_t(idx) >= adapters.size())
      throw ValueError(fmt::format("no WGPU adapter at position {}", idx));
    return adapters[std::size_t(idx)];
  };
  // The starting choice is settled in steps: the first adapter, then the first one marked
  // preferred, and over both of these a saved index or, without one, the preference text.
  std::string chosen = labels.front();
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (preferred(record(indices[i]))) {
      chosen = labels[i];
      break;
    }
  const auto saved = devices_.get_wgpu_adapter_index ? devices_.get_wgpu_adapter_index() : std::nullopt;
  const auto pref = devices_.get_wgpu_adapter ? devices_.get_wgpu_adapter() : std::nullopt;
  // A saved index takes priority over the preference text. If it matches no listed adapter, the
  // default chosen above stays and the text is not consulted.
  if (saved) {
    for (std::size_t i = 0; i < labels.size(); ++i)
      if (indices[i] == *saved) {
        chosen = labels[i];
        break;
      }
  } else if (pref && !pref->empty()) {
    // The preference matches without regard to case anywhere in "backend: name", and the first hit
    // wins. "Vulkan" becomes "vulkan" and so selects the first adapter whose backend or name
    // contains it.
    const std::string want = lower(*pref);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const Json& r = record(indices[i]);
      const std::string hay = lower(text(r, "backend") + ": " + text(r, "name"));
      if (hay.find(want) != std::string::npos) {
        chosen = labels[i];
        break;
      }
    }
  }

  Tcl_Interp* I = interp_;
  const std::string d = ".wgpu";
  open_modal(I, d, "WGPU Adapter");
  tk::call(I, {"wm", "geometry", d, "980x420"});
  tk::call(I, {"wm", "minsize", d, "760", "360"});
  const std::string f = d + ".frame";
  tk::call(I, {"ttk::frame", f, "-padding", "12"});
  tk::call(I, {"pack", f, "-fill", "both", "-expand", "1"});
  tk::call(I, {"ttk::label", f + ".hint", "-text",
               "Choose before opening a .vesk file. Existing WGPU devices are process-wide.", "-wraplength", "900"});
  tk::call(I, {"pack", f + ".hint", "-anchor", "w", "-pady", "0 8"});
  const std::string sel = prefix_ + "wgpu_selected";
  // The variable is set before the box is created, so the box opens on the chosen label.
  tk::set_var(I, sel, chosen);
  tk::call(I, {"ttk::combobox", f + ".combo", "-textvariable", sel, "-values", tk::list(I, labels), "-state",
               "readonly", "-width", "86"});
  tk::call(I, {"pack", f + ".combo", "-fill", "x", "-pady", "0 10"});
  tk::call(I, {"ttk::style", "configure", "WgpuAdapter.Treeview", "-rowheight", "30", "-font", "Arial 11"});
  tk::call(I, {"ttk::style", "configure", "WgpuAdapter.Treeview.Heading", "-font", "Arial 11 bold"});
  const std::string tf = f + ".table";
  tk::call(I, {"ttk::frame", tf});
  tk::call(I, {"pack", tf, "-fill", "both", "-expand", "1", "-pady", "0 10"});
  const std::string tree = tf + ".tree";
  // The table shows between four and eight rows: two adapters still get four, and twelve get eight
  // with the rest reached by scrolling.
  const int height = static_cast<int>(std::clamp<std::size_t>(adapters.size(), 4, 8));
  tk::call(I, {"ttk::treeview", tree, "-columns", tk::list(I, {"index", "backend", "device_type", "storage", "name"}),
               "-show", "headings", "-style", "WgpuAdapter.Treeview", "-height", std::to_string(height)});
  struct Col {
    const char *id, *head, *anchor;
    int w, minw;
    bool stretch;
  };
  // The ids must equal those given to -columns above. The name column alone stretches, so extra
  // window width goes to the longest text.
  for (const Col& c :
       {Col{"index", "Index", "center", 70, 60, false}, Col{"backend", "Backend", "w", 130, 100, false},
        Col{"device_type", "Type", "w", 150, 120, false}, Col{"storage", "Storage Buffers", "e", 150, 130, false},
        Col{"name", "Name", "w", 520, 320, true}}) {
    tk::call(I, {tree, "heading", c.id, "-text", c.head});
    tk::call(I, {tree, "column", c.id, "-width", std::to_string(c.w), "-minwidth", std::to_string(c.minw), "-anchor",
                 c.anchor, "-stretch", c.stretch ? "1" : "0"});
  }
  for (const auto& r : adapters) {
    std::string name = text(r, "name");
    if (preferred(r)) name += " [preferred]";
    // Cell values are matched to columns by position, so this list has to keep the order index,
    // backend, type, storage, name.
    tk::call(I, {tree, "insert", "", "end", "-values",
                 tk::list(I, {text(r, "index"), text(r, "backend"), text(r, "device_type"),
                              text(r, "max_storage_buffers_per_shader_stage"), name})});
  }
  tk::call(I, {"ttk::scrollbar", tf + ".v", "-orient", "vertical", "-command", tk::list(I, {tree, "yview"})});
  tk::call(I, {"ttk::scrollbar", tf + ".h", "-orient", "horizontal", "-command", tk::list(I, {tree, "xview"})});
  // Scrolling needs both directions: the bars move the table through their commands, and these
  // options let the table report its position back to the bars.
  tk::call(I, {tree, "configure", "-yscrollcommand", tk::list(I, {tf + ".v", "set"}), "-xscrollcommand",
               tk::list(I, {tf + ".h", "set"})});
  tk::call(I, {"grid", tree, "-row", "0", "-column", "0", "-sticky", "nsew"});
  tk::call(I, {"grid", tf + ".v", "-row", "0", "-column", "1", "-sticky", "ns"});
  tk::call(I, {"grid", tf + ".h", "-row", "1", "-column", "0", "-sticky", "ew"});
  // The weights give spare space to the table's cell, so resizing the window enlarges the table
  // and not the scrollbars.
  tk::call(I, {"grid", "rowconfigure", tf, "0", "-weight", "1"});
  tk::call(I, {"grid", "columnconfigure", tf, "0", "-weight", "1"});
  tk::call(I, {"ttk::frame", f + ".btn"});
  tk::call(I, {"pack", f + ".btn", "-fill", "x"});
  // The label map is copied into the handler because the local one is gone by the time the button
  // is pressed.
  tk::create_command(I, prefix_ + "wgpu_apply", [this, sel, label_to_index, d](const auto&) {
    // The box is read-only, so its text is one of the labels and the lookup finds it; at() would
    // throw on anything else.
    const std::int64_t idx = label_to_index.at(tk::get_var(interp_, sel));
    devices_.set_wgpu_adapter_index(idx);
    // Applying an adapter also selects the native WGPU mode, so the choice takes effect without a
    // second setting.
    set_mode_var("native_wgpu");
    // The restart message is of use only when a file is loaded, since a device may then already be
    // running on the earlier adapter.
    if (is_loaded_ && show_info)
      show_info("WGPU Adapter",
                "Adapter preference saved. Restart the viewer to switch an already initialized WGPU device.");
    tk::call(interp_, {"destroy", d});
  });
  tk::call(I, {"ttk::button", f + ".btn.apply", "-text", "Apply", "-command", prefix_ + "wgpu_apply"});
  tk::call(I, {"pack", f + ".btn.apply", "-side", "right", "-padx", "6 0"});
  tk::call(I, {"ttk::button", f + ".btn.cancel", "-text", "Cancel", "-command", tk::list(I, {"destroy", d})});
  tk::call(I, {"pack", f + ".btn.cancel", "-side", "right"});
}

// ---------------------------------------------------------------------------
// CUDA device
// ---------------------------------------------------------------------------

void VESKInteractiveViewer::show_cuda_device_dialog() {
  // The checks go from general to specific: library, CUDA support, then device count. Each has its
  // own message and returns before a window is created.
  if (busy_) return refuse_while_busy("the CUDA device choice");
  if (!devices_.torch_available || !devices_.torch_available()) {
    if (show_error)
      show_error(
          "CUDA Device",
          "PyTorch is not installed. tcnn_cuda requires a user-installed PyTorch CUDA and tiny-cuda-nn environment.");
    return;
  }
  // This function and the other device queries are called without a test for being set, so a
  // provider that reports torch as available has to supply them too.
  if (!devices_.cuda_available()) {
    if (show_warning) show_warning("CUDA Device", "PyTorch CUDA is not available in the current environment.");
    return;
  }
  const int count = devices_.cuda_device_count();
  std::vector<std::string> labels;
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < count; ++i) {
    const CudaDeviceRecord r = devices_.cuda_device(i);
    // Bytes are divided by 2^30, so a total of 8589934592 is shown as "8.0 GB".
    const double gb = static_cast<double>(r.total_memory) / 1073741824.0;
    // Labels are added in device order, so a label's position is the device number; the Apply
    // handler depends on this. The number in the text also keeps identical cards distinct.
    labels.push_back(fmt::format("[{}] {} ({:.1f} GB)", i, r.name, gb));
    rows.push_back({std::to_string(i), r.name, fmt::format("{:.1f} GB", gb), fmt::format("{}.{}", r.major, r.minor)});
  }
  if (labels.empty()) {
    if (show_warning) show_warning("CUDA Device", "No CUDA devices were found.");
    return;
  }
  Tcl_Interp* I = interp_;
  const std::string d = ".cuda";
  open_modal(I, d, "CUDA Device");
  tk::call(I, {"wm", "geometry", d, "760x360"});
  tk::call(I, {"wm", "minsize", d, "620", "300"});
  const std::string f = d + ".frame";
  tk::call(I, {"ttk::frame", f, "-padding", "12"});
  tk::call(I, {"pack", f, "-fill", "both", "-expand", "1"});
  tk::call(I, {"ttk::label", f + ".hint", "-text",
               "Choose the CUDA device used by tcnn_cuda before opening a .vesk file.", "-wraplength", "700"});
  tk::call(I, {"pack", f + ".hint", "-anchor", "w", "-pady", "0 8"});
  const int current = devices_.current_cuda_device();
  const std::string sel = prefix_ + "cuda_selected";
  // A current device outside the list is moved to the nearest valid one: 5 with two devices
  // selects number 1. At least one label exists here, so the range is not empty.
  tk::set_var(I, sel, labels.at(std::size_t(std::clamp(current, 0, count - 1))));
  tk::call(I, {"ttk::combobox", f + ".combo", "-state", "readonly", "-width", "72", "-textvariable", sel, "-values",
               tk::list(I, labels)});
  tk::call(I, {"pack", f + ".combo", "-fill", "x", "-pady", "0 10"});
  const std::string tf = f + ".table";
  tk::call(I, {"ttk::frame", tf});
  tk::call(I, {"pack", tf, "-fill", "both", "-expand", "1", "-pady", "0 10"});
  const std::string tree = tf + ".tree";
  tk::call(I, {"ttk::treeview", tree, "-columns", tk::list(I, {"index", "name", "memory", "capability"}), "-show",
               "headings", "-height", "8"});
  struct Col {
    const char *id, *head, *anchor;
    int w;
    bool stretch;
  };
  for (const Col& c :
       {Col{"index", "Index", "center", 70, false}, Col{"name", "Name", "w", 360, true},
        Col{"memory", "Memory", "e", 110, false}, Col{"capability", "Compute Capability", "center", 150, false}}) {
    tk::call(I, {tree, "heading", c.id, "-text", c.head});
    tk::call(I, {tree, "column", c.id, "-width", std::to_string(c.w), "-anchor", c.anchor, "-stretch",
                 c.stretch ? "1" : "0"});
  }
  // The rows were filled in the column order index, name, memory, capability, and the table
  // assigns values by position.
  for (const auto& r : rows) tk::call(I, {tree, "insert", "", "end", "-values", tk::list(I, r)});
  tk::call(I, {"pack", tree, "-fill", "both", "-expand", "1"});
  tk::call(I, {"ttk::frame", f + ".btn"});
  tk::call(I, {"pack", f + ".btn", "-fill", "x"});
  tk::create_command(I, prefix_ + "cuda_apply", [this, sel, labels, d](const auto&) {
    // The position of the chosen text among the copied labels gives the device number. The
    // read-only box ensures that the text is one of them.
    const auto it = std::find(labels.begin(), labels.end(), tk::get_var(interp_, sel));
    const int index = static_cast<int>(it - labels.begin());
    // This is tested before anything is stored. On failure the device and mode stay as they were
    // and the window remains open.
    if (!devices_.tcnn_available || !devices_.tcnn_available()) {
      if (show_error) show_error("CUDA Device", "tiny-cuda-nn is not installed in the current environment.");
      return;
    }
    devices_.set_cuda_device(index);
    set_mode_var("tcnn_cuda");
    if (is_loaded_ && show_info)
      show_info("CUDA Device", "CUDA device selected. Reopen the .vesk file to use tcnn_cuda on this device.");
    tk::call(interp_, {"destroy", d});
  });
  tk::call(I, {"ttk::button", f + ".btn.apply", "-text", "Apply", "-command", prefix_ + "cuda_apply"});
  tk::call(I, {"pack", f + ".btn.apply", "-side", "right", "-padx", "6 0"});
  tk::call(I, {"ttk::button", f + ".btn.cancel", "-text", "Cancel", "-command", tk::list(I, {"destroy", d})});
  tk::call(I, {"pack", f + ".btn.cancel", "-side", "right"});
}

// ---------------------------------------------------------------------------
// Chunk cache
// ---------------------------------------------------------------------------

void VESKInteractiveViewer::show_chunk_cache_dialog() {
  if (busy_) return refuse_while_busy("the chunk cache setting");
  // The reader is consulted only when a file is loaded; without one the prompt is built from an
  // empty report and shows zero use.
  const std::optional<Json> report = is_loaded_ ? reader_->chunk_reader_cache_info() : std::nullopt;
  const std::string prompt = chunk_cache_prompt(report);
  // The question goes through a replaceable function. When none is set, the setting cannot be
  // asked for and stays unchanged.
  if (!ask_integer) return;
  const auto answer = ask_integer("Chunk Cache", prompt, max_cached_chunk_readers_, 1, 256);
  if (!answer) return;
  // The new limit is remembered even with no file loaded, and it is the starting value the next
  // time the question is asked.
  max_cached_chunk_readers_ = *answer;
  // The count stays at zero when no file is loaded or when the reader has no dataset to apply the
  // limit to.
  std::int64_t released = 0;
  if (is_loaded_)
    if (auto r = reader_->set_max_cached_readers(*answer)) released = *r;
  vesk::lib_print("[viewer] chunk reader LRU cache changed to {}; released {} resident model(s)\n", *answer, released);
  // Standard output may be buffered when it is not a terminal, so the line is flushed to appear at
  // once.
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Model information
// ---------------------------------------------------------------------------

ModelInfo VESKInteractiveViewer::gather_model_info() const {
  // Collects the contents of the information window as plain data, with no Tk calls;
  // show_model_info_dialog lays them out. Part comes from the reader's metadata and part from
  // opening the container file again.
  const Json* m = reader_->dataset_meta();
  // Absent metadata, or metadata that is not an object, is replaced by an empty object, so the key
  // tests below need no special case.
  const Json meta = m && m->is_object() ? *m : Json::object();
  // The order is time, height, width, channels. Entries missing from the shape stay 0, which later
  // suppresses the size and ratio lines; entries beyond the fourth are ignored.
  std::array<long long, 4> dims{0, 0, 0, 0};
  if (meta.contains("shape") && meta["shape"].is_array())
    for (std::size_t i = 0; i < 4 && i < meta["shape"].size(); ++i) dims[i] = meta["shape"][i].get<long long>();
  ModelInfo info;
  const std::string path = loaded_path_ ? loaded_path_->string() : std::string();
  info.summary.emplace_back("File", loaded_path_ ? loaded_path_->filename().string() : std::string());
  std::optional<std::uintmax_t> file_size;
  std::error_code ec;
  // The form with an error code reports an inaccessible path as not existing instead of throwing.
  const bool exists = !path.empty() && fs::exists(path, ec);
  if (exists) {
    file_size = fs::file_size(path);
    info.summary.emplace_back("File size", human_bytes(static_cast<double>(*file_size)));
  }
  info.summary.emplace_back("Dimensions (T\u00d7H\u00d7W\u00d7C)",
                            fmt::format("{} \u00d7 {} \u00d7 {} \u00d7 {}", dims[0], dims[1], dims[2], dims[3]));
  if (present(meta, "crs")) info.summary.emplace_back("CRS", text_form(meta["crs"]));
  std::string dtype;
  if (exists) {
    // Trouble with the container or its metrics becomes a note, so the summary lines gathered so
    // far are still shown.
    try {
      Container c = Container::open(fs::path(path));
      // The element type is taken before the metrics are read, so damaged metrics do not prevent
      // the raw size from being worked out.
      dtype = c.meta.dtype;
      if (c.has_sidecar("metrics.json")) {
        const auto bytes = c.read_sidecar("metrics.json");
        const Json metrics = Json::parse(std::string(bytes.begin(), bytes.end()));
        if (metrics.contains("bands"))
          for (const auto& b : metrics["bands"]) info.band_rows.push_back(b);
        Json pre_list = Json::array();
        if (present(metrics, "pre_residual") && metrics["pre_residual"].contains("bands"))
          pre_list = metrics["pre_residual"]["bands"];
        std::map<std::string, Json> by_band;
        // Rows are keyed by the JSON text of their band, so the number 1 and the string "1" are
        // different bands. Rows without a band share the key "null", and of two rows with the same
        // key the later one stays.
        for (const auto& r : pre_list) by_band[r.contains("band") ? r["band"].dump() : "null"] = r;
        for (auto& row : info.band_rows) {
          const std::string key = row.contains("band") ? row["band"].dump() : "null";
          auto it = by_band.find(key);
          // The values from before the residuals are attached to the row under "_pre", where
          // metric_cell and the dialog look for them. Bands without such values stay unmarked.
          if (it != by_band.end() && it->second.is_object() && !it->second.empty()) row["_pre"] = it->second;
        }
        if (!pre_list.empty())
          info.notes.push_back(
              "Columns: 'post' = decoded accuracy (after residual track); 'pre' = model-only (before residuals).");
        if (present(metrics, "unit")) {
          std::string note = "Metrics unit: " + text_form(metrics["unit"]);
          if (present(metrics, "source")) note += " (source: " + text_form(metrics["source"]) + ")";
          info.notes.push_back(note);
        }
      } else {
        info.notes.push_back("No per-band quality metrics (metrics.json) stored in this file.");
      }
    } catch (const std::exception& e) {
      info.notes.push_back(std::string("Could not read container metadata: ") + e.what());
    }
  }
  // The sizes are shown only when the file size and the four dimensions are known and not zero;
  // this also keeps the ratio from dividing by zero.
  if (file_size && *file_size > 0 && dims[0] && dims[1] && dims[2] && dims[3]) {
    static const std::map<std::string, long long> sizes = {
        {"uint8", 1},   {"int8", 1},    {"bool", 1},      {"uint16", 2},     {"int16", 2},
        {"float16", 2}, {"uint32", 4},  {"int32", 4},     {"float32", 4},    {"uint64", 8},
        {"int64", 8},   {"float64", 8}, {"complex64", 8}, {"complex128", 16}};
    const auto it = sizes.find(dtype);
    // An unknown type is counted as one byte per element. If no type was read at all, the line
    // says "uint8?" to mark the assumption.
    const long long item = it == sizes.end() ? 1 : it->second;
    // For example, 10 × 1000 × 1000 × 4 elements of uint16 make 80000000 bytes; with a file of
    // 4000000 bytes the ratio reads "20.0 : 1".
    const long long raw = dims[0] * dims[1] * dims[2] * dims[3] * item;
    if (raw > 0) {
      info.summary.emplace_back(
          "Raw cube size", human_bytes(static_cast<double>(raw)) + " (" + (dtype.empty() ? "uint8?" : dtype) + ")");
      info.summary.emplace_back("Compression ratio",
                                fmt::format("{:.1f} : 1", static_cast<double>(raw) / static_cast<double>(*file_size)));
    }
  }
  // The multi-chunk adapter holds no quantisation mode or residual settings
  // of its own: they live per chunk.
  info.summary.emplace_back("Weight quantization", "(per-chunk)");
  info.summary.emplace_back("Residual correction", reader_->has_residuals() ? "yes (dtype=?)" : "no");
  if (meta.contains("scale_factor") && !meta["scale_factor"].is_null())
    info.summary.emplace_back("Scale factor", text_form(meta["scale_factor"]));
  return info;
}

void VESKInteractiveViewer::show_model_info_dialog() {
  if (busy_) return refuse_while_busy("model information");
  // The path is tested first, so the reader is not asked anything when no file has been loaded.
  if (!loaded_path_ || !reader_->has_model()) {
    if (show_info) show_info("Model Info", "No model loaded. Open a .vesk file first.");
    return;
  }
  const ModelInfo info = gather_model_info();
  Tcl_Interp* I = interp_;
  const std::string d = ".modelinfo";
  open_modal(I, d, "Model Info \u2014 Accuracy Metrics");
  bool has_pre = false;
  // One band with earlier values is enough to switch the whole table to the paired layout, with a
  // wider window, wider error columns and a title that explains the parentheses.
  for (const auto& b : info.band_rows)
    has_pre = has_pre || (b.contains("_pre") && b["_pre"].is_object() && !b["_pre"].empty());
  const std::size_t n = info.band_rows.size();
  // The minimum height grows by 26 for each band up to twelve: five bands give 430, and twelve or
  // more give 612.
  tk::call(I, {"wm", "minsize", d, has_pre ? "820" : "600", std::to_string(300 + 26 * std::min<std::size_t>(n, 12))});
  const std::string label_font = "Arial 10 bold", value_font = "Consolas 10";
  const std::string s = d + ".summary";
  tk::call(I, {"labelframe", s, "-text", "Summary", "-font", label_font});
  tk::call(I, {"pack", s, "-fill", "x", "-padx", "12", "-pady", "12 6"});
  // The running number makes the widget names unique and is also the grid row, so a label and its
  // value line up.
  for (std::size_t i = 0; i < info.summary.size(); ++i) {
    const std::string a = fmt::format("{}.k{}", s, i), b = fmt::format("{}.v{}", s, i);
    tk::call(I, {"label", a, "-text", info.summary[i].first + ":", "-font", label_font, "-anchor", "w"});
    tk::call(I, {"grid", a, "-row", std::to_string(i), "-column", "0", "-sticky", "w", "-padx", "8 12", "-pady", "2"});
    tk::call(I, {"label", b, "-text", info.summary[i].second, "-font", value_font, "-anchor", "w"});
    tk::call(I, {"grid", b, "-row", std::to_string(i), "-column", "1", "-sticky", "w", "-padx", "0 8", "-pady", "2"});
  }
  // Without band rows the table is left out altogether; the notes below then carry the reason,
  // such as missing metrics.
  if (n > 0) {
    tk::call(I, {"ttk::style", "configure", "ModelInfo.Treeview", "-rowheight", "26", "-font", value_font});
    tk::call(I, {"ttk::style", "configure", "ModelInfo.Treeview.Heading", "-font", label_font});
    const std::string title =
        has_pre ? "Per-band accuracy (physical units) \u2014 value = post-residual, (parens) = pre-residual"
                : "Per-band accuracy (physical units)";
    const std::string t = d + ".table";
    tk::call(I, {"labelframe", t, "-text", title, "-font", label_font});
    tk::call(I, {"pack", t, "-fill", "both", "-expand", "1", "-padx", "12", "-pady", "6"});
    const std::string tree = t + ".tree";
    // The table has room for at least three and at most twelve rows; further bands are reached
    // with the scrollbar.
    tk::call(I, {"ttk::treeview", tree, "-columns", tk::list(I, {"band", "psnr", "rmse", "mae", "max", "n_valid"}),
                 "-show", "headings", "-style", "ModelInfo.Treeview", "-height",
                 std::to_string(std::min<std::size_t>(std::max<std::size_t>(n, 3), 12))});
    // A paired cell such as "0.0123 (0.0500)" needs more room than a single number, so these
    // columns widen when earlier values exist.
    const int wide = has_pre ? 150 : 90;
    struct Col {
      const char *id, *head, *anchor;
      int w;
      bool stretch;
    };
    for (const Col& c : {Col{"band", "Band", "w", 90, true}, Col{"psnr", "PSNR (dB)", "e", 90, false},
                         Col{"rmse", "RMSE", "e", wide, false}, Col{"mae", "MAE", "e", wide, false},
                         Col{"max", "Max", "e", wide, false}, Col{"n_valid", "N valid", "e", 110, false}}) {
      tk::call(I, {tree, "heading", c.id, "-text", c.head});
      tk::call(I, {tree, "column", c.id, "-anchor", c.anchor, "-width", std::to_string(c.w), "-minwidth", "70",
                   "-stretch", c.stretch ? "1" : "0"});
    }
    for (const auto& b : info.band_rows) {
      // The number of valid samples is a count, so it is grouped by thousands rather than given
      // decimals, and a missing one shows as a dash.
      const std::string nv = b.contains("n_valid") ? count_text(b["n_valid"]) : "\u2014";
      // The order of the cells must follow the column list. PSNR is given two decimals, while the
      // error metrics use the default number of metric_cell; a row without a band shows "?".
      tk::call(I, {tree, "insert", "", "end", "-values",
                   tk::list(I, {b.contains("band") ? text_form(b["band"]) : "?", metric_cell(b, "psnr", 2),
                                metric_cell(b, "rmse"), metric_cell(b, "mae"), metric_cell(b, "max"), nv})});
    }
    tk::call(I, {"ttk::scrollbar", t + ".vsb", "-orient", "vertical", "-command", tk::list(I, {tree, "yview"})});
    tk::call(I, {tree, "configure", "-yscrollcommand", tk::list(I, {t + ".vsb", "set"})});
    tk::call(I, {"pack", tree, "-side", "left", "-fill", "both", "-expand", "1"});
    tk::call(I, {"pack", t + ".vsb", "-side", "right", "-fill", "y"});
  }
  // Notes are placed one below the other in the order they were gathered, and long ones, such as
  // error messages, wrap instead of widening the window.
  for (std::size_t i = 0; i < info.notes.size(); ++i) {
    const std::string w = fmt::format("{}.note{}", d, i);
    tk::call(I, {"label", w, "-text", info.notes[i], "-font", "Arial 9", "-foreground", "#666", "-anchor", "w",
                 "-justify", "left", "-wraplength", "520"});
    tk::call(I, {"pack", w, "-fill", "x", "-padx", "14", "-pady", "0 2"});
  }
  tk::call(I, {"ttk::button", d + ".close", "-text", "Close", "-command", tk::list(I, {"destroy", d})});
  tk::call(I, {"pack", d + ".close", "-pady", "6 12"});
}

}  // namespace vesk::viewer
