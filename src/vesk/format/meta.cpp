/*
 * Converts the dataset description and its nested band, time and sensor records to JSON objects
 * and back, and answers size and sensor queries on the result. Reading goes from bytes to text to
 * a parsed document to Meta::from_dict, which checks format and version before it hands nested
 * objects to their own from_dict. Writing goes the other way through to_dict, where an unset
 * optional field leaves no key. Unknown top-level keys survive a round trip in extras; unknown
 * keys inside the nested records are dropped.
 */
#include "vesk/format/meta.hpp"

#include <algorithm>
#include <array>

#include "vesk/core/errors.hpp"
#include "vesk/format/convert.hpp"

namespace vesk {
namespace {

using format_detail::has_value;
using format_detail::require_key;
using format_detail::require_list;
using format_detail::to_float;
using format_detail::to_int;
using format_detail::to_text;

// Optional text fields are carried as stored, so they must hold text.
std::optional<std::string> opt_text(const Json& d, std::string_view key) {
  if (!has_value(d, key)) return std::nullopt;
  const Json& v = d.at(key);
  if (!v.is_string()) throw TypeError("\"" + std::string(key) + "\" must be text, not " + format_detail::type_name(v));
  return v.get<std::string>();
}

// Integers and floating values both pass, so 5 is read as 5.0, while text such as "5" is refused
// rather than parsed.
double number(const Json& v, std::string_view key) {
  if (!v.is_number())
    throw TypeError("\"" + std::string(key) + "\" must be a number, not " + format_detail::type_name(v));
  return v.get<double>();
}

std::optional<double> opt_number(const Json& d, std::string_view key) {
  if (!has_value(d, key)) return std::nullopt;
  return number(d.at(key), key);
}

// An unset value leaves the key out instead of writing null.
template <typename T>
void put_opt(Json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

// Serves the error message only: a missing and a null format both show as None, text is quoted,
// and other kinds appear as JSON.
std::string printable_format(const Json& d) {
  auto it = d.find("format");
  if (it == d.end() || it->is_null()) return "None";
  if (it->is_string()) return format_detail::quoted(it->get_ref<const std::string&>());
  return json_dumps(*it);
}

// Yields some text for whatever is stored, so the prefix test in Meta::from_dict can refuse it and
// quote it. A missing version gives "" and a null gives "None"; a list such as ["0.9"] becomes
// JSON text that starts with "[". None of these begins with "0.9".
std::string version_text(const Json& d) {
  auto it = d.find("version");
  if (it == d.end()) return "";
  if (it->is_null()) return "None";
  if (it->is_string() || it->is_number()) return to_text(*it, "version");
  return json_dumps(*it);
}

// Returns axes.size() when the name is absent, so callers must compare the result with that size
// before using it. With duplicate names the first one counts.
std::size_t axis_index(const std::vector<std::string>& axes, std::string_view name) {
  return static_cast<std::size_t>(std::find(axes.begin(), axes.end(), name) - axes.begin());
}

// Reading does not compare the lengths of shape and axes, so the check happens here. With axes
// time, band, y, x and shape [4, 3], height() asks for index 2 and gets the IndexError.
std::int64_t shape_at(const std::vector<std::int64_t>& shape, std::size_t idx) {
  if (idx >= shape.size()) throw IndexError("list index out of range");
  return shape[idx];
}

// The keys that from_dict handles by name; the rest go to extras. The key of a new field belongs
// here too: otherwise its stored value would also sit in extras, and to_dict would write that old
// value back once the field was unset.
constexpr std::array<std::string_view, 13> kMetaKeys = {
    "format",    "version",      "shape",        "axes",    "dtype", "bands",  "crs",
    "transform", "pixel_anchor", "missing_fill", "use_log", "time",  "sensors"};

}  // namespace

// ------------------------------------------------------------- BandInfo ----

Json BandInfo::to_dict() const {
  Json out = Json::object();
  out["name"] = name;
  out["scale_factor"] = scale_factor;
  out["add_offset"] = add_offset;
  put_opt(out, "description", description);
  put_opt(out, "unit", unit);
  if (valid_range) out["valid_range"] = *valid_range;
  put_opt(out, "fill_value", fill_value);
  put_opt(out, "center_wavelength", center_wavelength);
  put_opt(out, "common_name", common_name);
  put_opt(out, "standard_name", standard_name);
  return out;
}

// Only "name" is required.
BandInfo BandInfo::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "BandInfo.from_dict");
  BandInfo b;
  b.name = to_text(require_key(d, "name"), "name");
  b.description = opt_text(d, "description");
  b.unit = opt_text(d, "unit");
  // Without these keys the defaults 1.0 and 0.0 stay, under which stored numbers and values are
  // the same.
  if (d.contains("scale_factor")) b.scale_factor = to_float(d.at("scale_factor"), "scale_factor");
  if (d.contains("add_offset")) b.add_offset = to_float(d.at("add_offset"), "add_offset");
  // Any number of entries is accepted and their order is kept, so code that uses the range must
  // check its length itself.
  if (has_value(d, "valid_range")) {
    std::vector<double> r;
    for (const auto& v : require_list(d.at("valid_range"), "valid_range")) r.push_back(number(v, "valid_range"));
    b.valid_range = std::move(r);
  }
  b.fill_value = opt_number(d, "fill_value");
  b.center_wavelength = opt_number(d, "center_wavelength");
  b.common_name = opt_text(d, "common_name");
  b.standard_name = opt_text(d, "standard_name");
  return b;
}

// ------------------------------------------------------------- TimeInfo ----

Json TimeInfo::to_dict() const {
  Json out = Json::object();
  out["calendar"] = calendar;
  if (values) out["values"] = *values;
  put_opt(out, "global_start", global_start);
  put_opt(out, "global_end", global_end);
  put_opt(out, "units", units);
  if (sensor_id) out["sensor_id"] = *sensor_id;
  // Leaving the key out is enough for false, because from_dict keeps the default when it finds
  // none.
  if (dates_only) out["dates_only"] = true;
  return out;
}

// No key is required: an empty object gives the default calendar and leaves values unset, after
// which n_frames() throws.
TimeInfo TimeInfo::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "TimeInfo.from_dict");
  TimeInfo t;
  if (has_value(d, "values")) {
    std::vector<std::string> vals;
    for (const auto& v : require_list(d.at("values"), "values")) {
      if (!v.is_string()) throw TypeError("\"values\" entries must be text, not " + format_detail::type_name(v));
      vals.push_back(v.get<std::string>());
    }
    t.values = std::move(vals);
  }
  if (has_value(d, "sensor_id")) {
    std::vector<std::int64_t> ids;
    for (const auto& v : require_list(d.at("sensor_id"), "sensor_id")) ids.push_back(to_int(v, "sensor_id"));
    t.sensor_id = std::move(ids);
  }
  // Entry i of sensor_id belongs to entry i of values, so 3 ids beside 4 values are refused. The
  // lengths are compared only when both lists are present; ids alone are accepted.
  if (t.sensor_id && t.values && t.sensor_id->size() != t.values->size()) {
    throw ValueError("time.sensor_id length " + std::to_string(t.sensor_id->size()) + " != time.values length " +
                     std::to_string(t.values->size()));
  }
  if (d.contains("calendar")) t.calendar = to_text(d.at("calendar"), "calendar");
  t.global_start = opt_text(d, "global_start");
  t.global_end = opt_text(d, "global_end");
  t.units = opt_text(d, "units");
  if (has_value(d, "dates_only")) {
    // Strict, unlike use_log in Meta::from_dict: a 1 or the text "true" is an error here.
    if (!d.at("dates_only").is_boolean()) {
      throw TypeError("\"dates_only\" must be true or false, not " + format_detail::type_name(d.at("dates_only")));
    }
    t.dates_only = d.at("dates_only").get<bool>();
  }
  return t;
}

// An empty list counts as 0 frames; only an unset one throws.
std::int64_t TimeInfo::n_frames() const {
  if (!values) throw ValueError("TimeInfo.values not set; cannot infer frame count");
  return static_cast<std::int64_t>(values->size());
}

// ----------------------------------------------------------- SensorInfo ----

Json SensorInfo::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["bands"] = bands;
  put_opt(out, "platform", platform);
  put_opt(out, "instrument", instrument);
  put_opt(out, "product", product);
  if (source_assets) out["source_assets"] = *source_assets;
  return out;
}

SensorInfo SensorInfo::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "SensorInfo.from_dict");
  // Tested ahead of the other keys, so a record that lacks both bands and id is reported for its
  // bands.
  if (!d.contains("bands")) throw ValueError("sensors[].bands is required");
  SensorInfo s;
  if (has_value(d, "source_assets")) {
    const Json& sa = d.at("source_assets");
    if (!sa.is_object()) throw TypeError("\"source_assets\" must be a dict, not " + format_detail::type_name(sa));
    // Taken over whole; nothing inside the object is checked.
    s.source_assets = sa;
  }
  s.id = to_int(require_key(d, "id"), "id");
  s.name = to_text(require_key(d, "name"), "name");
  for (const auto& v : require_list(d.at("bands"), "bands")) s.bands.push_back(to_text(v, "bands"));
  s.platform = opt_text(d, "platform");
  s.instrument = opt_text(d, "instrument");
  s.product = opt_text(d, "product");
  return s;
}

// The match is exact, including letter case.
bool SensorInfo::observes(std::string_view band_name) const {
  return std::find(bands.begin(), bands.end(), band_name) != bands.end();
}

// ----------------------------------------------------------------- Meta ----

Json Meta::to_dict() const {
  // extras is a public field that a caller can set to another JSON kind. Iterating over an array,
  // for instance, would give its indexes as keys, so this is settled before anything is built.
  if (!extras.is_object()) throw TypeError("Meta.extras must be a dict, not " + format_detail::type_name(extras));
  Json out = Json::object();
  out["format"] = format;
  out["version"] = version;
  out["shape"] = shape;
  out["axes"] = axes;
  out["dtype"] = dtype;
  Json band_list = Json::array();
  for (const auto& b : bands) band_list.push_back(b.to_dict());
  out["bands"] = std::move(band_list);
  out["pixel_anchor"] = pixel_anchor;
  out["use_log"] = use_log;
  put_opt(out, "crs", crs);
  if (transform) out["transform"] = transform->to_object();
  put_opt(out, "missing_fill", missing_fill);
  if (time) out["time"] = time->to_dict();
  if (sensors) {
    Json list = Json::array();
    for (const auto& s : *sensors) list.push_back(s.to_dict());
    out["sensors"] = std::move(list);
  }
  // Must run after the fields are written, since a key already in the output wins. A CRS object
  // read into extras is written back while crs is unset; once crs holds text, that text is written
  // and the object is not.
  for (const auto& [key, value] : extras.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

// Format and version are checked first, so a foreign document is reported as such and not for some
// missing key. Nested records come before shape, axes and dtype, so their errors surface first
// when several parts are bad.
Meta Meta::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "Meta.from_dict");
  {
    auto it = d.find("format");
    // The order of the tests matters: get_ref may only ask for a string once is_string() has
    // confirmed one.
    if (it == d.end() || !it->is_string() || it->get_ref<const std::string&>() != FORMAT_NAME) {
      throw ValueError("not a " + std::string(FORMAT_NAME) + " meta (format=" + printable_format(d) + ")");
    }
  }
  const std::string version = version_text(d);
  // A prefix test on the text: "0.9" and "0.9.4" pass, "0.10" and "1.0" do not.
  if (!version.starts_with("0.9")) {
    throw ValueError("unsupported meta version: " + format_detail::quoted(version) + " (this reader handles 0.9.x)");
  }

  Meta m;
  if (d.contains("bands")) {
    for (const auto& b : require_list(d.at("bands"), "bands")) m.bands.push_back(BandInfo::from_dict(b));
  }
  if (d.contains("time")) m.time = TimeInfo::from_dict(d.at("time"));
  if (has_value(d, "sensors")) {
    std::vector<SensorInfo> list;
    for (const auto& s : require_list(d.at("sensors"), "sensors")) list.push_back(SensorInfo::from_dict(s));
    m.sensors = std::move(list);
  }
  if (has_value(d, "transform")) m.transform = coerce_affine(d.at("transform"));
  // "crs" and "missing_fill" are known keys and are skipped here; the code below adds them to
  // extras when their kind does not fit the field.
  for (const auto& [key, value] : d.items()) {
    if (std::find(kMetaKeys.begin(), kMetaKeys.end(), key) == kMetaKeys.end()) m.extras[key] = value;
  }

  for (const auto& v : require_list(require_key(d, "shape"), "shape")) m.shape.push_back(to_int(v, "shape"));
  for (const auto& v : require_list(require_key(d, "axes"), "axes")) m.axes.push_back(to_text(v, "axes"));
  m.dtype = to_text(require_key(d, "dtype"), "dtype");
  // A CRS or fill value of an unusual JSON kind (a PROJJSON object, a text)
  // is kept as found: it travels in `extras` under its own key and is written
  // back unchanged.
  if (has_value(d, "crs")) {
    const Json& v = d.at("crs");
    if (v.is_string()) {
      m.crs = v.get<std::string>();
    } else {
      m.extras["crs"] = v;
    }
  }
  if (d.contains("pixel_anchor")) m.pixel_anchor = to_text(d.at("pixel_anchor"), "pixel_anchor");
  if (has_value(d, "missing_fill")) {
    const Json& v = d.at("missing_fill");
    if (v.is_number()) {
      m.missing_fill = v.get<double>();
    } else {
      m.extras["missing_fill"] = v;
    }
  }
  // Read by truthiness, and false when absent; to_dict writes it back as a plain boolean.
  m.use_log = d.contains("use_log") && format_detail::truthy(d.at("use_log"));
  m.format = std::string(FORMAT_NAME);
  // The version stays as read, so rewriting a "0.9.4" document does not change it to
  // FORMAT_VERSION.
  m.version = version;
  return m;
}

std::vector<std::uint8_t> Meta::to_json(std::optional<int> indent) const {
  // -1 asks for a single line, so a caller's negative indent is raised to 0 to keep the two apart.
  const std::string text = json_dumps(to_dict(), indent ? std::max(*indent, 0) : -1);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Meta Meta::from_json(std::span<const std::uint8_t> blob) {
  return from_json(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

Meta Meta::from_json(std::string_view text) { return from_dict(json_loads(text)); }

// Taken from shape, not from the number of band records, which nothing here compares with it.
std::int64_t Meta::n_bands() const {
  const std::size_t i = axis_index(axes, "band");
  return i < axes.size() ? shape_at(shape, i) : 1;
}

// Uses shape alone; TimeInfo::n_frames() counts the time labels instead, and the two are not
// compared here.
std::int64_t Meta::n_frames() const {
  const std::size_t i = axis_index(axes, "time");
  return i < axes.size() ? shape_at(shape, i) : 1;
}

std::int64_t Meta::height() const {
  const std::size_t i = axis_index(axes, "y");
  if (i >= axes.size()) throw ValueError("'y' is not in list");
  return shape_at(shape, i);
}

std::int64_t Meta::width() const {
  const std::size_t i = axis_index(axes, "x");
  if (i >= axes.size()) throw ValueError("'x' is not in list");
  return shape_at(shape, i);
}

// Returns a copy, so changing it leaves this Meta as it was. If an id occurs twice, the first
// sensor is returned.
std::optional<SensorInfo> Meta::sensor_by_id(std::int64_t sensor_id) const {
  if (!sensors) return std::nullopt;
  for (const auto& s : *sensors) {
    if (s.id == sensor_id) return s;
  }
  return std::nullopt;
}

// Flags follow the order of bands, not the sensor's own list: with bands B2, B3, B4 and a sensor
// listing B4 and B2, the mask is true, false, true. A sensor band with no record in bands has no
// flag.
std::optional<std::vector<bool>> Meta::observed_band_mask(std::int64_t sensor_id) const {
  auto s = sensor_by_id(sensor_id);
  if (!s) return std::nullopt;
  std::vector<bool> mask;
  mask.reserve(bands.size());
  for (const auto& b : bands) mask.push_back(s->observes(b.name));
  return mask;
}

}  // namespace vesk
