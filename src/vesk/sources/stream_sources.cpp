// Zarr streaming source over GDAL's multidimensional API.

#include "vesk/sources/stream_sources.hpp"

#include <cpl_error.h>
#include <fmt/format.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "vesk/core/band_span.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/utils/gdal_detail.hpp"

namespace vesk {

const char* const kWgs84Wkt =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";

namespace {

// Where a caller names the variable of a store holding several: no
// configuration file reads a Zarr store, so the words name the options.
constexpr const char* kNameTheVariable =
    "specify zarr_variable in the config (LoadZarrOptions::variable of VESKCompressor::load_dataset_zarr and "
    "load_dataset_zarr_streaming, or the variable argument of ZarrStreamingSource).";

// Frames read from the store per GDAL request are capped by this many bytes
// of float64 staging (at least one frame), so a large pool never needs a
// second copy of itself.
constexpr std::size_t kStagingBytes = std::size_t{16} << 20;

std::string list_repr(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

std::string gdal_error(const std::string& fallback) {
  const char* msg = CPLGetLastErrorMsg();
  return (msg != nullptr && *msg != '\0') ? std::string(msg) : fallback;
}

std::string date_arg_text(const ZarrDateArg& d) {
  if (std::holds_alternative<std::monostate>(d)) return "None";
  if (const auto* dt = std::get_if<DateTime>(&d)) return dt->strftime("%Y-%m-%d %H:%M:%S");
  return std::get<std::string>(d);
}

std::optional<DateTime> date_arg_value(const ZarrDateArg& d) {
  if (std::holds_alternative<std::monostate>(d)) return std::nullopt;
  if (const auto* dt = std::get_if<DateTime>(&d)) return *dt;
  return DateTime::fromisoformat(std::get<std::string>(d));
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// CF "<unit> since <reference>" to microseconds per unit and the reference.
std::pair<double, DateTime> parse_cf_time_units(const std::string& units, const std::string& where) {
  const std::string text = trim(units);
  const auto since = lower(text).find(" since ");
  if (since == std::string::npos) {
    throw ValueError(fmt::format("{}: time units '{}' are not of the form '<unit> since <date>'", where, units));
  }
  const std::string unit = lower(trim(text.substr(0, since)));
  const std::string reference = trim(text.substr(since + 7));
  double us = 0.0;
  if (unit == "days" || unit == "day" || unit == "d") {
    us = 86400e6;
  } else if (unit == "hours" || unit == "hour" || unit == "h" || unit == "hr" || unit == "hrs") {
    us = 3600e6;
  } else if (unit == "minutes" || unit == "minute" || unit == "min" || unit == "mins") {
    us = 60e6;
  } else if (unit == "seconds" || unit == "second" || unit == "s" || unit == "sec" || unit == "secs") {
    us = 1e6;
  } else if (unit == "milliseconds" || unit == "millisecond" || unit == "ms") {
    us = 1e3;
  } else if (unit == "microseconds" || unit == "microsecond" || unit == "us") {
    us = 1.0;
  } else {
    throw ValueError(fmt::format("{}: unsupported time unit '{}' in '{}'", where, unit, units));
  }
  DateTime ref;
  try {
    ref = cf_reference_date(reference);
  } catch (const ValueError&) {
    throw ValueError(fmt::format("{}: cannot read the reference date of time units '{}'", where, units));
  }
  return {us, ref};
}

std::optional<std::string> string_attribute(const GDALMDArray& array, const char* name) {
  const auto attr = array.GetAttribute(name);
  if (!attr) return std::nullopt;
  if (attr->GetDataType().GetClass() == GEDTC_STRING) {
    const char* s = attr->ReadAsString();
    return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
  }
  if (attr->GetDataType().GetClass() == GEDTC_NUMERIC) {
    const double v = attr->ReadAsDouble();
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
    return float_repr(v);
  }
  return std::nullopt;
}

std::vector<double> read_1d(const GDALMDArray& array) {
  const auto& dims = array.GetDimensions();
  if (dims.size() != 1) throw ValueError(fmt::format("coordinate '{}' must be one-dimensional", array.GetName()));
  const std::size_t n = static_cast<std::size_t>(dims[0]->GetSize());
  std::vector<double> out(n);
  if (n == 0) return out;
  const GUInt64 start[1] = {0};
  const size_t count[1] = {n};
  if (!array.Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), out.data())) {
    throw RuntimeError(gdal_error(fmt::format("cannot read coordinate '{}'", array.GetName())));
  }
  return out;
}

// Step of a regular axis from its centres; a single centre takes `fallback`.
double axis_step(const std::vector<double>& v, const std::string& name, std::optional<double> fallback) {
  if (v.empty()) throw IndexError(fmt::format("coordinate '{}' has no values", name));
  if (v.size() == 1) {
    if (!fallback) throw ValueError(fmt::format("coordinate '{}' has one value; its pixel size is unknown", name));
    return *fallback;
  }
  const double step = v[1] - v[0];
  if (!(std::isfinite(step)) || step == 0.0) {
    throw ValueError(fmt::format("coordinate '{}' is not strictly monotonic", name));
  }
  const double tol = std::fabs(step) * 1e-6;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (!(std::fabs((v[i + 1] - v[i]) - step) <= tol)) {
      throw ValueError(fmt::format(
          "coordinate '{}' is not evenly spaced (step {} at the start, {} at index {}); only regular grids can be "
          "georeferenced",
          name, float_repr(step), float_repr(v[i + 1] - v[i]), i));
    }
  }
  return step;
}

// Keeps GDAL's messages off the console while a store opens and collects
// them: GDAL complains about an array it cannot use while it lists the
// store, without naming the array, and then leaves the array out.
class GdalMessages {
 public:
  GdalMessages() {
    CPLPushErrorHandlerEx(&GdalMessages::collect, this);
    CPLErrorReset();
  }
  ~GdalMessages() { CPLPopErrorHandler(); }
  GdalMessages(const GdalMessages&) = delete;
  GdalMessages& operator=(const GdalMessages&) = delete;

  std::string joined() const {
    std::string out;
    for (const auto& m : messages_) out += (out.empty() ? "" : "; ") + m;
    return out;
  }

 private:
  static void CPL_STDCALL collect(CPLErr level, CPLErrorNum, const char* msg) {
    auto* self = static_cast<GdalMessages*>(CPLGetErrorHandlerUserData());
    if (self == nullptr || level < CE_Failure || msg == nullptr) return;
    if (std::find(self->messages_.begin(), self->messages_.end(), msg) == self->messages_.end()) {
      self->messages_.emplace_back(msg);
    }
  }
  std::vector<std::string> messages_;
};

// An attribute's value as a person reads it in the store's JSON.
std::string attribute_text(const GDALAttribute& a) {
  const GDALExtendedDataType& t = a.GetDataType();
  const bool scalar = a.GetDimensionCount() == 0;
  if (t.GetClass() == GEDTC_STRING) {
    if (scalar) {
      const char* s = a.ReadAsString();
      return fmt::format("the text \"{}\"", s != nullptr ? s : "");
    }
    return fmt::format("a list of {} texts", a.GetTotalElementsCount());
  }
  if (t.GetClass() == GEDTC_NUMERIC) {
    if (scalar) return "the number " + float_repr(a.ReadAsDouble());
    std::string items;
    for (const double v : a.ReadAsDoubleArray()) items += (items.empty() ? "" : ", ") + float_repr(v);
    return "the list [" + items + "]";
  }
  return "a value of another kind";
}

// Whether a stored fill value can be held by the array's element type; GDAL
// clamps or rounds one that cannot (-1 as 0 for unsigned, 1e10 as 32767),
// which would mask the wrong values or none.
bool fill_fits(const Json& fill, GDALDataType type) {
  if (fill.is_null()) return true;
  double lo = 0, hi = 0;
  switch (type) {
    case GDT_Byte:
      lo = 0, hi = 255;
      break;
    case GDT_UInt16:
      lo = 0, hi = 65535;
      break;
    case GDT_Int16:
      lo = -32768, hi = 32767;
      break;
    case GDT_UInt32:
      lo = 0, hi = 4294967295.0;
      break;
    case GDT_Int32:
      lo = -2147483648.0, hi = 2147483647.0;
      break;
    case GDT_UInt64:
      lo = 0, hi = 18446744073709551615.0;
      break;
    case GDT_Int64:
      lo = -9223372036854775808.0, hi = 9223372036854775807.0;
      break;
    case GDT_Float32:
      // "NaN", "Infinity" and "-Infinity" are the store's texts for those values.
      if (fill.is_string()) return true;
      return fill.is_number() &&
             !(std::fabs(fill.get<double>()) > std::numeric_limits<float>::max() && std::isfinite(fill.get<double>()));
    default:
      return fill.is_number() || fill.is_string();
  }
  if (fill.is_number_integer() || fill.is_number_unsigned()) {
    if (fill.is_number_unsigned()) return static_cast<double>(fill.get<std::uint64_t>()) <= hi;
    const double v = static_cast<double>(fill.get<std::int64_t>());
    return v >= lo && v <= hi;
  }
  if (fill.is_number_float()) {
    const double v = fill.get<double>();
    return std::isfinite(v) && v == std::trunc(v) && v >= lo && v <= hi;
  }
  return false;
}

// The "metadata" dictionary of the store's consolidated metadata; an empty
// one when it does not read as JSON (GDAL read it, and its reading stands).
Json consolidated_metadata(const std::filesystem::path& store) {
  std::ifstream in(store / ".zmetadata", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    Json meta = json_loads(text.str());
    const auto m = meta.find("metadata");
    if (meta.is_object() && m != meta.end() && m->is_object()) return *m;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// The arrays of the root group the consolidated metadata lists, GDAL's
// listing leaves out those it cannot open.
std::vector<std::string> listed_arrays(const Json& metadata) {
  std::vector<std::string> out;
  for (const auto& [key, value] : metadata.items()) {
    const std::string suffix = "/.zarray";
    if (key.size() > suffix.size() && key.ends_with(suffix) && key.find('/') == key.size() - suffix.size()) {
      out.push_back(key.substr(0, key.size() - suffix.size()));
    }
  }
  return out;
}

// The variable's fill_value as the consolidated metadata holds it; null when
// it does not say.
Json stored_fill_value(const Json& metadata, const std::string& variable) {
  const auto z = metadata.find(variable + "/.zarray");
  if (z == metadata.end() || !z->is_object()) return nullptr;
  const auto f = z->find("fill_value");
  return f == z->end() ? Json(nullptr) : *f;
}

// The value netCDF fills a floating-point variable of `type` with where
// nothing was written (NC_FILL_FLOAT, NC_FILL_DOUBLE): 9.96921e36, which no
// measurement reaches. Integer variables have none here: their defaults
// (65535 in uint16, -32767 in int16, ...) are values a sensor or a count
// holds, and xarray's to_zarr writes every integer variable without
// _FillValue with fill_value null, values 65535 and -32767 included, which
// xarray and GDAL read as values.
std::optional<double> netcdf_float_default_fill(GDALDataType type) {
  switch (type) {
    case GDT_Float32:
      return static_cast<double>(9.9692099683868690e+36f);
    case GDT_Float64:
      return 9.9692099683868690e+36;
    default:
      return std::nullopt;
  }
}

}  // namespace

struct ZarrStreamingSource::Store {
  std::unique_ptr<GDALDataset> ds;
  std::shared_ptr<GDALGroup> root;
  std::shared_ptr<GDALMDArray> array;
  std::optional<double> fill;
  std::optional<double> missing;
};

ZarrStreamingSource::~ZarrStreamingSource() {
  // Arrays hold references into the dataset: release them first.
  if (store_) {
    store_->array.reset();
    store_->root.reset();
    store_->ds.reset();
  }
}

ZarrStreamingSource::ZarrStreamingSource(const std::string& zarr_path, const std::optional<std::string>& variable,
                                         const ZarrDateArg& global_start_date, const ZarrDateArg& global_end_date,
                                         const ZarrSourceOptions& options)
    : zarr_path_(zarr_path) {
  if (options.dtype_np != "float16" && options.dtype_np != "float32") {
    throw TypeError(fmt::format("data type '{}' not understood; use 'float16' or 'float32'", options.dtype_np));
  }
  dtype_np_ = options.dtype_np;
  // The caller's range is refused before the store is looked at.
  const std::optional<DateTime> start = date_arg_value(global_start_date);
  const std::optional<DateTime> end = date_arg_value(global_end_date);
  check_global_range(start, end);

  // ---- open the store ----------------------------------------------------------
  if (zarr_path.find("://") != std::string::npos || zarr_path.rfind("/vsi", 0) == 0) {
    throw ValueError(
        fmt::format("remote Zarr stores are not supported ('{}'); give the path of a local store", zarr_path));
  }
  const std::filesystem::path root_path(zarr_path);
  std::error_code status_error;
  const std::filesystem::file_status status = std::filesystem::status(root_path, status_error);
  // A file there (a NetCDF or GeoTIFF file, say) is found, and is no store.
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    throw ValueError(fmt::format(
        "'{}' is not a Zarr store: it is {}, and a Zarr store is a folder with consolidated metadata (.zmetadata)",
        zarr_path, std::filesystem::is_regular_file(status) ? "a file" : "no folder"));
  }
  if (!std::filesystem::is_directory(status)) {
    throw FileNotFoundError(fmt::format("Zarr store not found: '{}'", zarr_path));
  }
  if (!std::filesystem::exists(root_path / ".zmetadata")) {
    throw ValueError(fmt::format("Zarr store '{}' has no consolidated metadata (.zmetadata)", zarr_path));
  }
  GDALAllRegister();
  store_ = std::make_unique<Store>();
  const char* drivers[] = {"Zarr", nullptr};
  // GDAL's complaints about single arrays are reported below, per array.
  GdalMessages gdal_messages;
  store_->ds.reset(
      GDALDataset::Open(zarr_path.c_str(), GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr));
  if (!store_->ds) throw RuntimeError(gdal_error(fmt::format("cannot open Zarr store '{}'", zarr_path)));
  store_->root = store_->ds->GetRootGroup();
  if (!store_->root) throw RuntimeError(fmt::format("Zarr store '{}' has no root group", zarr_path));
  GDALGroup& root = *store_->root;
  const Json metadata = consolidated_metadata(root_path);

  // ---- resolve the variable: arrays that are neither dimension coordinates,
  // named in a "coordinates" attribute, nor grid-mapping records ----
  std::vector<std::string> names = root.GetMDArrayNames();
  std::vector<std::string> left_out;
  for (const std::string& name : listed_arrays(metadata)) {
    if (std::find(names.begin(), names.end(), name) == names.end()) left_out.push_back(name);
  }
  std::set<std::string> coordinate_names;
  std::map<std::string, std::shared_ptr<GDALMDArray>> arrays;
  // Arrays GDAL cannot open (a chunk size of 0, an unknown compressor or
  // filter, an object dtype, a fill value of the wrong kind), with its reason.
  std::map<std::string, std::string> unreadable;
  for (const auto& name : left_out) {
    // GDAL's messages name no array: they explain a single array left out.
    const std::string said = gdal_messages.joined();
    unreadable[name] = left_out.size() == 1 && !said.empty()
                           ? said
                           : "GDAL does not open it" + (said.empty() ? "" : " (" + said + ")");
  }
  for (const auto& name : names) {
    std::shared_ptr<GDALMDArray> a;
    {
      gdal_detail::QuietGdal quiet;
      a = root.OpenMDArray(name);
      if (!a) unreadable[name] = gdal_detail::QuietGdal::last("GDAL does not open it");
    }
    if (!a) continue;
    for (const auto& d : a->GetDimensions()) coordinate_names.insert(d->GetName());
    if (const auto coords = string_attribute(*a, "coordinates")) {
      std::istringstream in(*coords);
      std::string token;
      while (in >> token) coordinate_names.insert(token);
    }
    arrays[name] = std::move(a);
  }
  std::vector<std::string> data_vars;
  for (const auto& name : names) {
    const auto it = arrays.find(name);
    if (it == arrays.end() || coordinate_names.count(name) > 0) continue;
    if (it->second->GetDimensionCount() == 0 && it->second->GetAttribute("grid_mapping_name")) continue;
    data_vars.push_back(name);
  }
  const auto cannot_read = [&](const std::string& name) {
    return ValueError(
        fmt::format("Zarr store '{}': variable '{}' cannot be read: {}", zarr_path, name, unreadable.at(name)));
  };
  std::vector<std::string> unusable;  // unreadable arrays that no other array names as its coordinate
  for (const auto& [name, why] : unreadable) {
    if (coordinate_names.count(name) == 0) unusable.push_back(name);
  }
  if (variable && unreadable.count(*variable) > 0) throw cannot_read(*variable);
  if (!variable && !unusable.empty()) {
    // The variable meant may be one the reader cannot use: guessing another
    // would encode the wrong data.
    if (data_vars.empty() && unusable.size() == 1) throw cannot_read(unusable.front());
    std::string reasons;
    for (const auto& name : unusable)
      reasons += fmt::format("{}'{}' ({})", reasons.empty() ? "" : ", ", name, unreadable.at(name));
    throw ValueError(
        fmt::format("Zarr store '{}' holds variables the reader cannot use: {}; readable data variables: {}; {}",
                    zarr_path, reasons, list_repr(data_vars), kNameTheVariable));
  }
  if (variable) {
    if (std::find(data_vars.begin(), data_vars.end(), *variable) == data_vars.end()) {
      throw KeyError(fmt::format("Variable '{}' not in Zarr store; available: {}", *variable, list_repr(data_vars)));
    }
    variable_ = *variable;
  } else {
    if (data_vars.size() != 1) {
      throw ValueError(fmt::format("Zarr store contains {} data variables {}; {}", data_vars.size(),
                                   list_repr(data_vars), kNameTheVariable));
    }
    variable_ = data_vars.front();
  }
  store_->array = arrays.at(variable_);
  GDALMDArray& var = *store_->array;
  const auto& dims = var.GetDimensions();
  if (dims.size() != 3 || dims[0]->GetName() != "time") {
    std::vector<std::string> dn;
    for (const auto& d : dims) dn.push_back(d->GetName());
    throw ValueError(fmt::format("Zarr variable '{}' must have the dimensions (time, rows, columns); it has {}",
                                 variable_, list_repr(dn)));
  }

  // ---- scaling attributes (GDAL serves them as scale and offset) ----
  const std::string var_where = fmt::format("Zarr store '{}', variable '{}'", zarr_path, variable_);
  // GDAL takes a numeric scale_factor or add_offset as the array's scale and
  // offset; one left among the attributes is of another kind ("0.1", [0.1],
  // true) and ignoring it would leave every value unscaled.
  for (const char* key : {"scale_factor", "add_offset"}) {
    if (const auto attr = var.GetAttribute(key)) {
      throw ValueError(
          fmt::format("{}: attribute '{}' must be a single number, not {}", var_where, key, attribute_text(*attr)));
    }
  }
  if (const auto attr = var.GetAttribute("missing_value");
      attr && !(attr->GetDataType().GetClass() == GEDTC_NUMERIC && attr->GetDimensionCount() == 0)) {
    throw ValueError(
        fmt::format("{}: attribute 'missing_value' must be a single number, not {}", var_where, attribute_text(*attr)));
  }
  bool has_offset = false;
  const double offset = var.GetOffset(&has_offset);
  if (has_offset && !std::isfinite(offset)) {
    throw ValueError(
        fmt::format("{}: attribute 'add_offset' is {}; it must be a finite number", var_where, float_repr(offset)));
  }
  add_offset_ = has_offset ? offset : 0.0;
  if (options.scale_factor) {
    scale_factor_ = *options.scale_factor;
  } else {
    bool has_scale = false;
    const double scale = var.GetScale(&has_scale);
    if (has_scale && !std::isfinite(scale)) {
      throw ValueError(
          fmt::format("{}: attribute 'scale_factor' is {}; it must be a finite number", var_where, float_repr(scale)));
    }
    scale_factor_ = has_scale ? scale : 1.0;
  }
  if (const Json fill = stored_fill_value(metadata, variable_);
      var.GetDataType().GetClass() == GEDTC_NUMERIC && !fill_fits(fill, var.GetDataType().GetNumericDataType())) {
    throw ValueError(fmt::format("{}: fill_value {} does not fit the stored type {}", var_where, json_dumps(fill),
                                 GDALGetDataTypeName(var.GetDataType().GetNumericDataType())));
  }
  bool has_fill = false;
  const double fill = var.GetNoDataValueAsDouble(&has_fill);
  // GDAL serves a _FillValue among the attributes as a plain attribute; CF
  // readers take it as the fill where fill_value says none.
  const auto fill_attr = var.GetAttribute("_FillValue");
  const bool fill_attr_number =
      fill_attr && fill_attr->GetDataType().GetClass() == GEDTC_NUMERIC && fill_attr->GetDimensionCount() == 0;
  if (has_fill) {
    store_->fill = fill;
  } else if (fill_attr_number) {
    store_->fill = fill_attr->ReadAsDouble();
  } else if (stored_fill_value(metadata, variable_).is_null() && var.GetDataType().GetClass() == GEDTC_NUMERIC) {
    // A floating-point variable of a store declaring no fill value (what
    // gdalmdimtranslate writes for a NetCDF variable without _FillValue)
    // still holds netCDF's default fill where nothing was written.
    store_->fill = netcdf_float_default_fill(var.GetDataType().GetNumericDataType());
  }
  if (const auto mv = var.GetAttribute("missing_value"); mv && mv->GetDataType().GetClass() == GEDTC_NUMERIC) {
    store_->missing = mv->ReadAsDouble();
  }

  // ---- the time coordinate and the slice ----
  const auto time_it = arrays.find("time");
  if (time_it == arrays.end() && unreadable.count("time") > 0) {
    throw ValueError(
        fmt::format("Zarr store '{}': the 'time' coordinate cannot be read: {}", zarr_path, unreadable.at("time")));
  }
  if (time_it == arrays.end()) {
    throw ValueError(fmt::format("Zarr store '{}' has no 'time' coordinate", zarr_path));
  }
  const GDALMDArray& time_array = *time_it->second;
  const std::vector<double> raw_times = read_1d(time_array);
  if (raw_times.size() != dims[0]->GetSize()) {
    throw ValueError(fmt::format("the 'time' coordinate has {} values for {} frames of '{}'", raw_times.size(),
                                 dims[0]->GetSize(), variable_));
  }
  const std::string& where = var_where;
  const std::string calendar = lower(string_attribute(time_array, "calendar").value_or("standard"));
  if (calendar != "standard" && calendar != "gregorian" && calendar != "proleptic_gregorian") {
    throw ValueError(fmt::format("{}: calendar '{}' of the 'time' coordinate is not supported", where, calendar));
  }
  const auto [unit_us, reference] = parse_cf_time_units(time_array.GetUnit(), where);
  std::vector<DateTime> all_times;
  all_times.reserve(raw_times.size());
  for (std::size_t i = 0; i < raw_times.size(); ++i) {
    const double us = raw_times[i] * unit_us;
    if (!std::isfinite(us) || std::fabs(us) > 3.2e17) {
      throw ValueError(
          fmt::format("{}: time value {} at index {} cannot be decoded", where, float_repr(raw_times[i]), i));
    }
    try {
      all_times.push_back(reference.add_microseconds(std::llround(us)));
    } catch (const ValueError&) {
      throw ValueError(fmt::format("{}: time value {} at index {} ({}) lies outside the dates 0001-01-01 to 9999-12-31",
                                   where, float_repr(raw_times[i]), i, time_array.GetUnit()));
    }
    if (i > 0 && all_times[i] < all_times[i - 1]) {
      throw ValueError(fmt::format("{}: the 'time' coordinate is not in ascending order (index {})", where, i));
    }
  }
  std::size_t lo = 0, hi = all_times.size();  // [lo, hi)
  if (start)
    lo = static_cast<std::size_t>(std::lower_bound(all_times.begin(), all_times.end(), *start) - all_times.begin());
  if (end) {
    const DateTime upper = *end - std::chrono::hours(1);
    hi = static_cast<std::size_t>(std::upper_bound(all_times.begin(), all_times.end(), upper) - all_times.begin());
  }
  if (hi <= lo) {
    throw ValueError(fmt::format("Empty time slice for variable '{}' between {} and {}", variable_,
                                 date_arg_text(global_start_date), date_arg_text(global_end_date)));
  }
  // Two frames of one time would train at one normalised time and read back
  // as one frame, whatever their values.
  for (std::size_t i = lo + 1; i < hi; ++i) {
    if (all_times[i] == all_times[i - 1]) {
      throw ValueError(fmt::format("{}: the 'time' coordinate gives frames {} and {} the same time {}; two frames of "
                                   "one time cannot be told apart",
                                   where, i - 1, i, all_times[i].str()));
    }
  }
  times_.assign(all_times.begin() + static_cast<std::ptrdiff_t>(lo),
                all_times.begin() + static_cast<std::ptrdiff_t>(hi));
  first_ = static_cast<std::int64_t>(lo);
  const auto whole_second = [](const DateTime& t) { return t.add_microseconds(-t.microsecond()); };
  global_start_ = start ? *start : whole_second(times_.front());
  global_end_ = end ? *end : whole_second(times_.back());

  n_ = static_cast<std::int64_t>(times_.size());
  h_ = static_cast<std::int64_t>(dims[1]->GetSize());
  w_ = static_cast<std::int64_t>(dims[2]->GetSize());

  if (options.valid_range) {
    const auto [vmin, vmax] = *options.valid_range;
    if (vmin > vmax) {
      throw ValueError(fmt::format("valid_range ({}, {}) has vmin > vmax", float_repr(vmin), float_repr(vmax)));
    }
    valid_range_ = options.valid_range;
  }
}

ZarrFrames ZarrStreamingSource::read_timesteps(std::span<const std::int64_t> time_indices) const {
  for (const std::int64_t i : time_indices) {
    if (i < 0) throw IndexError(fmt::format("time_indices out of range [0, {})", n_));
  }
  for (const std::int64_t i : time_indices) {
    if (i >= n_) throw IndexError(fmt::format("time_indices out of range [0, {})", n_));
  }
  if (!valid_range_) {
    throw ValueError(
        "read_timesteps requires valid_range to be set (used as normalisation endpoints to keep values within fp16 "
        "range).");
  }
  const std::size_t K = time_indices.size();
  const std::size_t H = static_cast<std::size_t>(h_), W = static_cast<std::size_t>(w_);
  const std::size_t frame = H * W;
  const bool f16 = dtype_np_ == "float16";
  NDArray<float> out32;
  NDArray<half> out16;
  if (f16) {
    out16 = NDArray<half>::uninitialized(Shape{K, H, W, 1});
  } else {
    out32 = NDArray<float>::uninitialized(Shape{K, H, W, 1});
  }

  // Output slots of every stored frame asked for; frames are then read in
  // ascending runs so that each store chunk is decoded once per run.
  std::map<std::int64_t, std::vector<std::size_t>> wanted;
  for (std::size_t k = 0; k < K; ++k) wanted[time_indices[k]].push_back(k);

  const float s = static_cast<float>(scale_factor_), o = static_cast<float>(add_offset_);
  const bool scaled = scale_factor_ != 1.0 || add_offset_ != 0.0;
  const double vmin = valid_range_->first, vmax = valid_range_->second;
  const float lo32 = static_cast<float>(vmin), hi32 = static_cast<float>(vmax);
  // The float32 span of the valid range: the readers multiply by it.
  const float den = band_divisor(lo32, hi32);
  const std::optional<double> fill = store_->fill, missing = store_->missing;

  const std::size_t run_cap = std::max<std::size_t>(1, kStagingBytes / std::max<std::size_t>(1, frame * 8));
  std::vector<double> staging;
  std::vector<float> converted(frame);
  std::lock_guard lock(read_mutex_);
  auto it = wanted.begin();
  while (it != wanted.end()) {
    // A run of consecutive stored frames.
    const std::int64_t run_first = it->first;
    auto run_end = it;
    std::size_t run_len = 0;
    while (run_end != wanted.end() && run_end->first == run_first + static_cast<std::int64_t>(run_len) &&
           run_len < run_cap) {
      ++run_end;
      ++run_len;
    }
    staging.resize(run_len * frame);
    if (frame > 0) {
      const GUInt64 start[3] = {static_cast<GUInt64>(first_ + run_first), 0, 0};
      const size_t count[3] = {run_len, H, W};
      CPLErrorReset();
      if (!store_->array->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64),
                               staging.data())) {
        throw RuntimeError(
            gdal_error(fmt::format("cannot read frames {} to {} of '{}' in '{}'", run_first,
                                   run_first + static_cast<std::int64_t>(run_len) - 1, variable_, zarr_path_)));
      }
    }
    std::size_t r = 0;
    for (auto cur = it; cur != run_end; ++cur, ++r) {
      const double* src = staging.data() + r * frame;
      for (std::size_t p = 0; p < frame; ++p) {
        const double raw = src[p];
        float v = static_cast<float>(raw);
        if ((fill && raw == *fill) || (missing && raw == *missing)) v = std::numeric_limits<float>::quiet_NaN();
        if (scaled) v = v * s + o;
        if (v < lo32) {
          v = lo32;
        } else if (v > hi32) {
          v = hi32;
        }
        converted[p] = (v - lo32) / den;
      }
      for (const std::size_t k : cur->second) {
        if (f16) {
          floats_to_halves(converted.data(), out16.data() + k * frame, frame);
        } else {
          std::copy(converted.begin(), converted.end(), out32.data() + k * frame);
        }
      }
    }
    it = run_end;
  }
  if (f16) return out16;
  return out32;
}

Json ZarrStreamingSource::build_meta_info() const {
  Json timestamps = Json::array();
  Json t_norms = Json::array();
  for (const DateTime& t : times_) timestamps.push_back(t.strftime("%Y-%m-%d %H:%M:%S"));
  for (double t : normalize_frame_times(times_, global_start_, global_end_)) t_norms.push_back(t);

  GDALMDArray& var = *store_->array;
  const auto& dims = var.GetDimensions();
  const auto lat = store_->root->OpenMDArray("latitude");
  const auto lon = store_->root->OpenMDArray("longitude");
  std::string crs;
  std::vector<double> xs, ys;
  bool geographic = true;
  if (lat && lon) {
    const auto dim_of = [](const GDALMDArray& a) {
      return a.GetDimensionCount() == 1 ? a.GetDimensions()[0]->GetName() : std::string();
    };
    if (lat->GetDimensionCount() != 1 || lon->GetDimensionCount() != 1) {
      throw ValueError(fmt::format(
          "the 'latitude'/'longitude' coordinates of '{}' are not one-dimensional; curvilinear grids cannot be "
          "georeferenced with one transform",
          variable_));
    }
    if (dim_of(*lat) != dims[1]->GetName() || dim_of(*lon) != dims[2]->GetName()) {
      throw ValueError(fmt::format(
          "the 'latitude' coordinate must run along the rows and 'longitude' along the columns of '{}'", variable_));
    }
    ys = read_1d(*lat);
    xs = read_1d(*lon);
    crs = kWgs84Wkt;
  } else {
    // A projected grid: its own CRS and the index coordinates of its axes.
    const auto srs = var.GetSpatialRef();
    const auto y_index = dims[1]->GetIndexingVariable();
    const auto x_index = dims[2]->GetIndexingVariable();
    if (!srs || !y_index || !x_index) {
      throw ValueError(fmt::format(
          "Zarr variable '{}' has no 'latitude'/'longitude' coordinates (nor a CRS with x/y coordinates); its grid "
          "cannot be georeferenced",
          variable_));
    }
    char* wkt = nullptr;
    const char* wkt_options[] = {"FORMAT=WKT1", nullptr};
    if (srs->exportToWkt(&wkt, wkt_options) != OGRERR_NONE || wkt == nullptr) {
      CPLFree(wkt);
      throw ValueError(fmt::format("the CRS of Zarr variable '{}' cannot be written as WKT", variable_));
    }
    crs = wkt;
    CPLFree(wkt);
    geographic = srs->IsGeographic() != 0;
    ys = read_1d(*y_index);
    xs = read_1d(*x_index);
  }
  if (static_cast<std::int64_t>(xs.size()) != w_ || static_cast<std::int64_t>(ys.size()) != h_) {
    throw ValueError(fmt::format("the coordinates of '{}' have {} x {} values for a {} x {} grid", variable_, ys.size(),
                                 xs.size(), h_, w_));
  }
  const std::optional<double> one = geographic ? std::optional<double>(0.25) : std::nullopt;
  const double dx = axis_step(xs, lat ? "longitude" : "x", one);
  const double dy = ys.size() >= 2 ? axis_step(ys, lat ? "latitude" : "y", one) : -axis_step(ys, "y", one);
  const double a = dx, c = xs.front() - dx / 2.0;
  const double e = dy, f = ys.front() - dy / 2.0;
  const double x_far = c + a * static_cast<double>(w_);
  const double y_far = f + e * static_cast<double>(h_);
  Json transform = Json::array({a, 0.0, c, 0.0, e, f});
  Json bounds = Json::array({std::min(c, x_far), std::min(f, y_far), std::max(c, x_far), std::max(f, y_far)});

  Json meta = Json::object();
  meta["timestamps"] = std::move(timestamps);
  meta["t_norms"] = std::move(t_norms);
  meta["crs"] = crs;
  meta["transform"] = transform;
  meta["trans_matrix"] = transform;
  meta["width"] = w_;
  meta["height"] = h_;
  meta["n_bands"] = 1;
  meta["bounds"] = std::move(bounds);
  meta["scale_factor"] = scale_factor_;
  meta["source_units"] = var.GetUnit();
  meta["source_long_name"] = string_attribute(var, "long_name").value_or("");
  meta["source_variable"] = variable_;
  meta["source_zarr_path"] = zarr_path_;
  return meta;
}

}  // namespace vesk
