#include "vesk/encoder/config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cmath>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/text.hpp"
#include "vesk/native/layout.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

using Tiles = std::vector<std::array<std::int64_t, 2>>;
using Range = std::array<double, 2>;
using Pair = std::array<std::int64_t, 2>;

[[noreturn]] void bad_value(const std::string& where, const char* expected, const Json& v) {
  throw ValueError(fmt::format("configuration {}: expected {}, got {}", where, expected, json_dumps(v)));
}

// A whole number past what an int64 holds: 2^63 and more, which JSON holds
// as an unsigned or a floating-point number, or below -2^63. Read as an
// int64 it would wrap (2^64 - 1 to -1).
bool past_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && !(d >= -0x1p63 && d < 0x1p63);
}

bool any_past_int64(const Json& v) {
  return v.is_array() ? std::any_of(v.begin(), v.end(), any_past_int64) : past_int64(v);
}

std::int64_t read_int(const Json& v, const std::string& where) {
  if (past_int64(v)) {
    bad_value(where,
              v.get<double>() > 0 ? "a whole number of at most 9223372036854775807"
                                  : "a whole number of at least -9223372036854775808",
              v);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Every whole double an int64 holds is read exactly.
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) return static_cast<std::int64_t>(d);
  }
  bad_value(where, "a whole number", v);
}

double read_double(const Json& v, const std::string& where) {
  // No setting but a range's ends takes an infinity, and none takes NaN: they
  // would reach training and the records as values that mean nothing there.
  if (v.is_number() && std::isfinite(v.get<double>())) return v.get<double>();
  bad_value(where, "a finite number", v);
}

// An end of a range may be open: -.inf or .inf say "no bound on this side".
// NaN bounds nothing and is refused like everywhere else.
double read_bound(const Json& v, const std::string& where) {
  if (v.is_number() && !std::isnan(v.get<double>())) return v.get<double>();
  bad_value(where, "a number (-.inf or .inf for an open end)", v);
}

}  // namespace

bool read_flag(const Json& value, const std::string& where) {
  // A text such as "false" or "no" is no flag: taken by its truth value it
  // would switch the setting on.
  if (value.is_boolean()) return value.get<bool>();
  throw ValueError(fmt::format("{}: expected true or false, got {}", where, json_dumps(value)));
}

namespace {

// Conversions between a field's C++ type and its JSON form.
template <class T>
struct Conv;

template <>
struct Conv<std::int64_t> {
  static std::int64_t read(const Json& v, const std::string& w) { return read_int(v, w); }
  static Json write(std::int64_t x) { return x; }
};
template <>
struct Conv<double> {
  static double read(const Json& v, const std::string& w) { return read_double(v, w); }
  static Json write(double x) { return x; }
};
template <>
struct Conv<bool> {
  static bool read(const Json& v, const std::string& w) { return read_flag(v, "configuration " + w); }
  static Json write(bool x) { return x; }
};
template <>
struct Conv<std::string> {
  static std::string read(const Json& v, const std::string& w) {
    if (v.is_string()) return v.get<std::string>();
    bad_value(w, "a text", v);
  }
  static Json write(const std::string& x) { return x; }
};
template <>
struct Conv<Pair> {
  // A single number n stands for (n, n).
  static Pair read(const Json& v, const std::string& w) {
    if (v.is_number()) {
      const std::int64_t n = read_int(v, w);
      return {n, n};
    }
    if (v.is_array() && (v.size() == 1 || v.size() == 2)) {
      const std::int64_t a = read_int(v[0], w);
      return {a, v.size() == 2 ? read_int(v[1], w) : a};
    }
    bad_value(w, "[height, width]", v);
  }
  static Json write(const Pair& x) { return Json::array({x[0], x[1]}); }
};
template <>
struct Conv<Range> {
  static Range read(const Json& v, const std::string& w) {
    if (v.is_array() && v.size() == 2) return {read_bound(v[0], w), read_bound(v[1], w)};
    bad_value(w, "[low, high]", v);
  }
  static Json write(const Range& x) { return Json::array({x[0], x[1]}); }
};
template <>
struct Conv<BandValues> {
  static BandValues read(const Json& v, const std::string& w) {
    if (v.is_number()) return read_double(v, w);
    if (v.is_array() && !v.empty()) {
      std::vector<double> out;
      for (const Json& x : v) out.push_back(read_double(x, w));
      return out;
    }
    bad_value(w, "a number or a list of numbers (one per band)", v);
  }
  static Json write(const BandValues& x) {
    return std::visit([](const auto& y) { return Json(y); }, x);
  }
};
template <>
struct Conv<DateTime> {
  static DateTime read(const Json& v, const std::string& w) {
    if (!v.is_string()) bad_value(w, "a date text such as \"2024-01-31\"", v);
    try {
      return DateTime::fromisoformat(v.get<std::string>());
    } catch (const std::exception& e) {
      throw ValueError(fmt::format("configuration {}: {}", w, e.what()));
    }
  }
  static Json write(const DateTime& d) {
    if (d == DateTime(d.year(), d.month(), d.day())) return d.strftime("%Y-%m-%d");
    return d.isoformat(' ');
  }
};
template <>
struct Conv<Json> {
  static Json read(const Json& v, const std::string& w) {
    if (!v.is_object()) bad_value(w, "a dictionary", v);
    return v;
  }
  static Json write(const Json& x) { return x; }
};
template <>
struct Conv<Tiles> {
  static Tiles read(const Json& v, const std::string& w) {
    if (!v.is_array()) bad_value(w, "a list of [row, column] tile indices", v);
    Tiles out;
    for (const Json& p : v) {
      if (!p.is_array() || p.size() != 2) bad_value(w, "a list of [row, column] tile indices", v);
      out.push_back({read_int(p[0], w), read_int(p[1], w)});
    }
    return out;
  }
  static Json write(const Tiles& x) {
    Json out = Json::array();
    for (const auto& p : x) out.push_back(Json::array({p[0], p[1]}));
    return out;
  }
};
template <class T>
struct Conv<std::optional<T>> {
  static std::optional<T> read(const Json& v, const std::string& w) {
    if (v.is_null()) return std::nullopt;
    return Conv<T>::read(v, w);
  }
  static Json write(const std::optional<T>& x) { return x ? Conv<T>::write(*x) : Json(nullptr); }
};

template <class T>
using Member = T VESKConfig::*;
using Field =
    std::variant<Member<std::optional<std::int64_t>>, Member<std::optional<double>>, Member<std::optional<bool>>,
                 Member<std::optional<std::string>>, Member<std::int64_t>, Member<bool>, Member<std::string>,
                 Member<Pair>, Member<BandValues>, Member<std::optional<BandValues>>, Member<std::optional<Range>>,
                 Member<std::optional<DateTime>>, Member<std::optional<Json>>, Member<std::optional<Tiles>>>;

struct Entry {
  const char* key;   // key in the file
  const char* attr;  // attribute name (param())
  Field field;
};

struct Section {
  const char* name;
  std::vector<Entry> entries;
};

// Every setting the record holds, in the order to_dict writes them.
const std::vector<Section>& layout_of_sections() {
  using C = VESKConfig;
  static const std::vector<Section> s = {
      {"project",
       {{"name", "project_name", &C::project_name}, {"description", "project_description", &C::project_description}}},
      {"paths", {{"input_path", "input_folder", &C::input_folder}, {"output_model", "output_model", &C::output_model}}},
      {"data",
       {{"dataset_mode", "dataset_mode", &C::dataset_mode},
        {"n_bands", "n_bands", &C::n_bands},
        {"global_start_date", "global_start_date", &C::global_start_date},
        {"global_end_date", "global_end_date", &C::global_end_date},
        {"data_scale", "data_scale", &C::data_scale},
        {"input_valid_range", "input_valid_range", &C::input_valid_range},
        {"input_p99_removal", "input_p99_removal", &C::input_p99_removal},
        {"layout", "layout", &C::layout},
        {"tile_name", "tile_name", &C::tile_name}}},
      {"train",
       {{"epochs", "epochs", &C::epochs},
        {"lr", "lr", &C::lr},
        {"lr_hash", "lr_hash", &C::lr_hash},
        {"batch_size", "batch_size", &C::batch_size},
        {"use_log", "use_log", &C::use_log},
        {"cords_norm_mode", "cords_norm_mode", &C::cords_norm_mode},
        {"force_zero_training", "force_zero_training", &C::force_zero_training},
        {"mode", "train_mode", &C::train_mode},
        {"train_dtype", "train_dtype", &C::train_dtype},
        {"train_loss_type", "train_loss_type", &C::train_loss_type},
        {"xy_hash_size", "xy_hash_size", &C::xy_hash_size},
        {"xy_base_resolution", "xy_base_resolution", &C::xy_base_resolution},
        {"xy_n_levels", "xy_n_levels", &C::xy_n_levels},
        {"xy_per_level_scale", "xy_per_level_scale", &C::xy_per_level_scale},
        {"xy_features_per_level", "xy_features_per_level", &C::xy_features_per_level},
        {"t_hash_size", "t_hash_size", &C::t_hash_size},
        {"t_base_resolution", "t_base_resolution", &C::t_base_resolution},
        {"t_n_levels", "t_n_levels", &C::t_n_levels},
        {"t_per_level_scale", "t_per_level_scale", &C::t_per_level_scale},
        {"t_features_per_level", "t_features_per_level", &C::t_features_per_level},
        {"spatial_scale", "spatial_scale", &C::spatial_scale},
        {"decoder_hidden", "decoder_hidden", &C::decoder_hidden},
        {"n_hidden_layers", "n_hidden_layers", &C::n_hidden_layers},
        {"disable_temporal", "disable_temporal", &C::disable_temporal},
        {"block_size", "block_size", &C::block_size},
        {"enable_deformation", "enable_deformation", &C::enable_deformation},
        {"ref_t_for_deformation", "ref_t_for_deformation", &C::ref_t_for_deformation},
        {"early_stop", "early_stop", &C::early_stop},
        {"early_stop_patience", "early_stop_patience", &C::early_stop_patience},
        {"early_stop_min_delta_rel", "early_stop_min_delta_rel", &C::early_stop_min_delta_rel},
        {"early_stop_warmup_epochs", "early_stop_warmup_epochs", &C::early_stop_warmup_epochs},
        {"early_stop_ema_alpha", "early_stop_ema_alpha", &C::early_stop_ema_alpha},
        {"importance_sampling", "importance_sampling", &C::importance_sampling},
        {"imp_alpha", "imp_alpha", &C::imp_alpha},
        {"imp_warmup_frac", "imp_warmup_frac", &C::imp_warmup_frac},
        {"imp_refresh_epochs", "imp_refresh_epochs", &C::imp_refresh_epochs},
        {"temporal_mode", "temporal_mode", &C::temporal_mode},
        {"code_hash_size", "code_hash_size", &C::code_hash_size},
        {"code_base_resolution", "code_base_resolution", &C::code_base_resolution},
        {"code_n_levels", "code_n_levels", &C::code_n_levels},
        {"code_per_level_scale", "code_per_level_scale", &C::code_per_level_scale},
        {"code_features_per_level", "code_features_per_level", &C::code_features_per_level},
        {"t1d_hash_size", "t1d_hash_size", &C::t1d_hash_size},
        {"t1d_base_resolution", "t1d_base_resolution", &C::t1d_base_resolution},
        {"t1d_n_levels", "t1d_n_levels", &C::t1d_n_levels},
        {"t1d_per_level_scale", "t1d_per_level_scale", &C::t1d_per_level_scale},
        {"t1d_features_per_level", "t1d_features_per_level", &C::t1d_features_per_level}}},
      {"output",
       {{"quantization_bit", "quantization_bit", &C::quantization_bit},
        {"mask_mode", "mask_mode", &C::mask_mode},
        {"out_dtype", "out_dtype", &C::out_dtype},
        {"bake_preview", "bake_preview", &C::bake_preview},
        {"save_residuals", "save_residuals", &C::save_residuals},
        {"residual_threshold", "residual_threshold", &C::residual_threshold}}},
      {"tiled",
       {{"enabled", "tiled_enabled", &C::tiled_enabled},
        {"xy_tile_size", "xy_tile_size", &C::xy_tile_size},
        {"t_tile_size", "t_tile_size", &C::t_tile_size},
        {"overlap", "tile_overlap", &C::tile_overlap},
        {"t_overlap", "t_tile_overlap", &C::t_tile_overlap},
        {"only_tiles", "only_tiles", &C::only_tiles},
        {"prefetch_chunks", "prefetch_chunks", &C::prefetch_chunks}}},
  };
  return s;
}

template <class T>
struct member_value;
template <class T>
struct member_value<T VESKConfig::*> {
  using type = T;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_whole_v = std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::optional<std::int64_t>> ||
                                   std::is_same_v<T, Pair> || std::is_same_v<T, std::optional<Tiles>>;

// The epoch counts of the early stop and the importance refresh, which the
// trainers count up to and no further: one past what an int64 holds is past
// any run, as the largest int64 is.
bool is_epoch_count(std::string_view attr) {
  return attr == "early_stop_patience" || attr == "early_stop_warmup_epochs" || attr == "imp_refresh_epochs";
}

void read_entry(VESKConfig& cfg, const Entry& e, const Json& v, const std::string& where) {
  std::visit(
      [&](auto mp) {
        using T = typename member_value<decltype(mp)>::type;
        // A setting that always has a value keeps its default for a null.
        if constexpr (!is_optional_v<T>) {
          if (v.is_null()) return;
        }
        if constexpr (is_whole_v<T>) {
          // Judged as the number it is: as an int64, 2^64 - 1 would be a
          // tile size of -1, which tiles nothing, and a refusal would name a
          // number the file does not hold.
          if (any_past_int64(v)) {
            check_setting(e.attr, v, "configuration " + where);
            if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
              if (is_epoch_count(e.attr)) {
                cfg.*mp = std::numeric_limits<std::int64_t>::max();
                return;
              }
            }
          }
        }
        cfg.*mp = Conv<T>::read(v, where);
      },
      e.field);
}

Json write_entry(const VESKConfig& cfg, const Entry& e) {
  return std::visit(
      [&](auto mp) -> Json {
        using T = typename member_value<decltype(mp)>::type;
        return Conv<T>::write(cfg.*mp);
      },
      e.field);
}

const Entry* find_entry(const Section& s, std::string_view key) {
  for (const Entry& e : s.entries) {
    if (key == e.key) return &e;
  }
  return nullptr;
}

bool is_scalar(const Json& v) { return !v.is_object() && !v.is_array(); }

// Floats keep a decimal point ("1.0", "1.0e-07") so that YAML readers do not
// take them for integers; the digits are the shortest that read back exactly.
std::string yaml_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) throw RuntimeError("cannot format a number for YAML");
  std::string s(buf, end);
  if (s.find('.') == std::string::npos) {
    const auto e = s.find('e');
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}

void emit(YAML::Emitter& out, const Json& v) {
  if (v.is_null()) {
    out << YAML::Null;
  } else if (v.is_boolean()) {
    out << YAML::TrueFalseBool << YAML::LowerCase << v.get<bool>();
  } else if (v.is_number_unsigned()) {
    // Before the signed test, which unsigned numbers pass too: one past what
    // an int64 holds would be written wrapped.
    out << v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    out << v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    out << yaml_float(v.get<double>());
  } else if (v.is_string()) {
    out << YAML::DoubleQuoted << v.get<std::string>();
  } else if (v.is_array()) {
    const bool flat = std::all_of(v.begin(), v.end(), [](const Json& x) {
      return is_scalar(x) || (x.is_array() && std::all_of(x.begin(), x.end(), is_scalar));
    });
    if (flat) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const Json& x : v) emit(out, x);
    out << YAML::EndSeq;
  } else {
    if (v.empty()) out << YAML::Flow;
    out << YAML::BeginMap;
    for (const auto& [k, x] : v.items()) {
      out << YAML::Key << k << YAML::Value;
      emit(out, x);
    }
    out << YAML::EndMap;
  }
}

bool one_of(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

Json plain_scalar(const std::string& s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (one_of(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  if (one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
  if (one_of(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  const char c0 = s[0];
  if (!(std::isdigit(static_cast<unsigned char>(c0)) || c0 == '-' || c0 == '+' || c0 == '.')) return s;
  const char* b = s.data() + (c0 == '+' ? 1 : 0);
  const char* e = s.data() + s.size();
  std::int64_t i = 0;
  if (auto [p, ec] = std::from_chars(b, e, i); ec == std::errc() && p == e) return i;
  double d = 0;
  if (auto [p, ec] = std::from_chars(b, e, d); ec == std::errc() && p == e) return d;
  return s;
}

// Aliases let a small file stand for an enormous value (each alias repeats
// its anchor's whole value), so the value is bounded as it is expanded.
// Real configurations hold a few kilobytes.
constexpr std::size_t kMaxYamlBytes = std::size_t{512} << 10;
constexpr int kMaxYamlDepth = 64;

struct Expansion {
  std::size_t bytes = 0;

  void add(std::size_t n, const std::string& path) {
    bytes += n + 1;
    if (bytes > kMaxYamlBytes) {
      // The key the expansion happens under, not the element deep inside.
      const std::string key = path.substr(0, path.find('['));
      throw ValueError(
          fmt::format("the YAML value{} expands to more than {} KiB (aliases repeating large values?); an encoder "
                      "configuration is a few kilobytes",
                      key.empty() ? std::string() : " of " + key, kMaxYamlBytes >> 10));
    }
  }
};

std::string key_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

Json node_to_json(const YAML::Node& n, Expansion& budget, const std::string& path, int depth) {
  if (depth > kMaxYamlDepth) {
    throw ValueError(
        fmt::format("YAML value at line {} is nested more than {} levels deep", n.Mark().line + 1, kMaxYamlDepth));
  }
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      budget.add(0, path);
      return nullptr;
    case YAML::NodeType::Scalar:
      budget.add(n.Scalar().size(), path);
      // Quoted scalars ("!") and explicit text tags stay text.
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return n.Scalar();
      return plain_scalar(n.Scalar());
    case YAML::NodeType::Sequence: {
      budget.add(0, path);
      Json a = Json::array();
      std::size_t i = 0;
      for (const auto& x : n) a.push_back(node_to_json(x, budget, fmt::format("{}[{}]", path, i++), depth + 1));
      return a;
    }
    case YAML::NodeType::Map: {
      budget.add(0, path);
      Json o = Json::object();
      for (const auto& kv : n) {
        const std::string key = kv.first.Scalar();
        budget.add(key.size(), path);
        const std::string where = key_path(path, key);
        // A repeated key would silently take the last value of the two.
        if (o.contains(key)) {
          throw ValueError(fmt::format("duplicate key {} at line {}; each setting may be given once", where,
                                       kv.first.Mark().line + 1));
        }
        o[key] = node_to_json(kv.second, budget, where, depth + 1);
      }
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Json yaml_to_json(std::string_view text) {
  try {
    if (text.size() > kMaxYamlBytes) {
      throw ValueError(
          fmt::format("more than {} KiB of YAML; an encoder configuration is a few kilobytes", kMaxYamlBytes >> 10));
    }
    Expansion budget;
    return node_to_json(YAML::Load(std::string(text)), budget, "", 0);
  } catch (const YAML::Exception& e) {
    throw ValueError(fmt::format("YAML error at line {}: {}", e.mark.line + 1, e.msg));
  }
}

std::string json_to_yaml(const Json& value) {
  YAML::Emitter out;
  out << YAML::Block;
  emit(out, value);
  if (!out.good()) throw RuntimeError("cannot write YAML: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

VESKConfig VESKConfig::from_dict(const Json& config) {
  if (!config.is_object())
    throw ValueError("configuration must be a dictionary of sections, got " + json_dumps(config));
  VESKConfig cfg;
  std::vector<std::string> unknown;

  // The template's spellings: "training" for "train", "input_folder" for
  // "input_path". Where both appear, the newer spelling wins.
  auto section_of = [&](const std::string& name) {
    Json merged = Json::object();
    auto take = [&](const char* key) {
      auto it = config.find(key);
      if (it == config.end() || it->is_null()) return;
      if (!it->is_object())
        throw ValueError(
            fmt::format("configuration {}: expected a dictionary of settings, got {}", key, json_dumps(*it)));
      for (const auto& [k, v] : it->items()) merged[k] = v;
    };
    if (name == "train") take("training");
    take(name.c_str());
    if (name == "paths" && merged.contains("input_folder")) {
      if (!merged.contains("input_path")) merged["input_path"] = merged["input_folder"];
      merged.erase("input_folder");
    }
    return merged;
  };

  for (const Section& s : layout_of_sections()) {
    const Json values = section_of(s.name);
    for (const auto& [k, v] : values.items()) {
      const std::string where = std::string(s.name) + "." + k;
      if (const Entry* e = find_entry(s, k)) {
        read_entry(cfg, *e, v, where);
      } else {
        unknown.push_back(where);
        cfg.extras[s.name][k] = v;
      }
    }
  }
  for (const auto& item : config.items()) {
    const std::string& k = item.key();
    const bool known = k == "training" || std::any_of(layout_of_sections().begin(), layout_of_sections().end(),
                                                      [&](const Section& s) { return k == s.name; });
    if (!known) {
      unknown.push_back(k);
      cfg.extras[k] = item.value();
    }
  }
  if (cfg.global_start_date && cfg.global_end_date && *cfg.global_end_date < *cfg.global_start_date) {
    throw ValueError(fmt::format("configuration data.global_end_date {} is before data.global_start_date {}",
                                 Conv<DateTime>::write(*cfg.global_end_date).get<std::string>(),
                                 Conv<DateTime>::write(*cfg.global_start_date).get<std::string>()));
  }
  cfg.check_settings();
  if (!unknown.empty()) {
    std::string names;
    for (const auto& u : unknown) names += (names.empty() ? "" : ", ") + u;
    vesk::lib_warn("Configuration keys not known (ignored): {}\n", names);
    std::fflush(stdout);
  }
  return cfg;
}

VESKConfig VESKConfig::from_yaml(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError(path.string() + ": configuration file not found");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError(path.string() + ": cannot open the configuration file");
  // Read one byte past the bound at most, so a huge file is refused unread.
  std::string text(kMaxYamlBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  Json dict;
  try {
    dict = yaml_to_json(text);
  } catch (const ValueError& e) {
    throw ValueError(path.string() + ": " + e.what());
  }
  if (!dict.is_object())
    throw ValueError(path.string() + ": not an encoder configuration (expected sections such as paths and train)");
  try {
    return from_dict(dict);
  } catch (const ValueError& e) {
    throw ValueError(path.string() + ": " + e.what());
  }
}

Json VESKConfig::to_dict() const {
  Json out = Json::object();
  for (const Section& s : layout_of_sections()) {
    Json section = Json::object();
    for (const Entry& e : s.entries) {
      Json v = write_entry(*this, e);
      if (!v.is_null()) section[e.key] = std::move(v);
    }
    if (auto it = extras.find(s.name); it != extras.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) section[k] = v;
    }
    out[s.name] = std::move(section);
  }
  for (const auto& [k, v] : extras.items()) {
    if (!out.contains(k)) out[k] = v;
  }
  return out;
}

std::string VESKConfig::to_yaml() const {
  return std::string(CONFIG_FILE_HEADING) + "\n# A setting left out is planned or defaulted by the encoder.\n" +
         json_to_yaml(to_dict());
}

void VESKConfig::save_yaml(const fs::path& path) const {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  atomic_write(path, to_yaml());
}

// ---------------------------------------------------------------------------
// Domains

namespace {

std::string number_text(double x) {
  if (x == std::trunc(x) && std::fabs(x) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(x));
  return fmt::format("{}", x);
}

// A number between `lo` and `hi`; `lo_open` leaves that end out. An
// infinite end is no bound. Every number of a list (one per band) when
// `per_band`. A `float32` setting is held in single precision by the
// networks: it must not round to 0 there.
struct NumberDomain {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool lo_open = false;
  bool whole = false;
  bool per_band = false;
  bool float32 = false;
  const char* unit = "";

  // `say_finite`: the value refused is an infinity or NaN, which bounds on
  // one side or none would not tell apart from the values allowed.
  std::string describe(bool say_finite = false) const {
    std::string kind = whole ? "a whole number" : say_finite ? "a finite number" : "a number";
    if (*unit) kind += std::string(" of ") + unit;
    if (per_band) kind += " (or a list of them, one per band)";
    const std::string f32 = float32 ? " that single precision holds as more than 0" : "";
    const bool has_lo = std::isfinite(lo), has_hi = std::isfinite(hi);
    if (has_lo && has_hi && !lo_open) return fmt::format("{} from {} to {}", kind, number_text(lo), number_text(hi));
    if (has_lo && has_hi) {
      return fmt::format("{} above {} and at most {}{}", kind, number_text(lo), number_text(hi), f32);
    }
    if (has_lo) return fmt::format("{} {} {}", kind, lo_open ? "above" : "of at least", number_text(lo));
    if (has_hi) return fmt::format("{} of at most {}", kind, number_text(hi));
    return kind.starts_with("a finite") ? kind : "a finite " + kind.substr(2);
  }

  bool holds_one(const Json& v) const {
    if (!v.is_number() || v.is_boolean()) return false;
    const double x = v.get<double>();
    if (!std::isfinite(x)) return false;
    if (whole && x != std::trunc(x)) return false;
    if (lo_open ? !(x > lo) : !(x >= lo)) return false;
    if (float32 && !(static_cast<float>(x) > 0.0f)) return false;
    return x <= hi;
  }

  bool holds(const Json& v) const {
    if (per_band && v.is_array()) {
      return !v.empty() && std::all_of(v.begin(), v.end(), [&](const Json& x) { return holds_one(x); });
    }
    return holds_one(v);
  }
};

// One of `names` (or of `aliases`, which the describing text leaves to
// `note`), in any letter case when `any_case`.
struct NameDomain {
  std::vector<const char*> names;
  bool any_case = false;
  std::vector<const char*> aliases = {};
  const char* note = "";

  std::string describe() const {
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + std::string("\"") + names[i] + "\"";
    if (any_case) out += " in any letter case";
    if (*note) out += std::string(" ") + note;
    return out;
  }

  bool holds(const Json& v) const {
    if (!v.is_string()) return false;
    const std::string given = any_case ? lower(v.get<std::string>()) : v.get<std::string>();
    const auto same = [&](const char* n) { return given == (any_case ? lower(n) : std::string(n)); };
    return std::any_of(names.begin(), names.end(), same) || std::any_of(aliases.begin(), aliases.end(), same);
  }
};

// The values a number of a list stands for: the pixel block's two sides,
// the tile indices' rows and columns.
struct PairsDomain {
  NumberDomain element;
  bool list_of_pairs = false;  // only_tiles: [[row, column], ...]

  std::string describe() const {
    return list_of_pairs ? "a list of [row, column] tile indices, each a whole number of at least 0"
                         : element.describe() + ", or [height, width] of such numbers";
  }

  bool holds(const Json& v) const {
    if (!list_of_pairs) {
      if (v.is_array()) {
        return (v.size() == 1 || v.size() == 2) &&
               std::all_of(v.begin(), v.end(), [&](const Json& x) { return element.holds_one(x); });
      }
      return element.holds_one(v);
    }
    if (!v.is_array()) return false;
    return std::all_of(v.begin(), v.end(), [&](const Json& p) {
      return p.is_array() && p.size() == 2 && element.holds_one(p[0]) && element.holds_one(p[1]);
    });
  }
};

using Domain = std::variant<NumberDomain, NameDomain, PairsDomain>;

constexpr double kNoBound = std::numeric_limits<double>::infinity();
// The native runtime's own limits on a network (log2 table size, levels,
// features per level, decoder width and depth, block side, the resolution of
// a level): every chunk is read back by it, whichever trainer trained it.
constexpr double kMaxLog2Table = 30, kMaxLevels = 64, kMaxFeatures = 64, kMaxWidth = 4096, kMaxDepth = 64,
                 kMaxBlockSide = 4096, kMaxResolution = native::kMaxLevelResolution;
// The largest extent a reader indexes.
constexpr double kMaxExtent = 2147483647;
// Epoch counts are 32-bit integers in the trainers.
constexpr double kMaxInt32 = 2147483647;
// The largest whole number the chunk trainings read from a floating-point
// number.
constexpr double kMaxWhole = 9.0e18;
// Single-precision settings of the networks (a grid's per-level scale) are
// finite there, and so are the spatial coordinates the spatial scale widens
// for the finest temporal level the domains allow.
constexpr double kMaxFloat32 = std::numeric_limits<float>::max(), kMaxSpatialScale = kMaxFloat32 / kMaxResolution;
// The native trainers' first Adam step takes ten times the learning rate in
// single precision; a rate past this bound makes it infinite.
constexpr double kMaxLearningRate = 1e37;
// More GPU memory than any device holds: a budget past it is a typing error
// (and is printed with hundreds of digits).
constexpr double kMaxGpuMemGb = 10000;

const char* const kTrainModes[] = {"native_cpu", "native_wgpu", "native_cuda", "tcnn_cuda"};

NumberDomain whole(double lo, double hi = kNoBound, const char* unit = "") {
  return {.lo = lo, .hi = hi, .whole = true, .unit = unit};
}
NumberDomain above_zero(double hi = kNoBound, const char* unit = "") {
  return {.lo = 0, .hi = hi, .lo_open = true, .unit = unit};
}

const std::vector<std::pair<std::string, Domain>>& domains() {
  static const std::vector<std::pair<std::string, Domain>> table = [] {
    std::vector<std::pair<std::string, Domain>> t;
    // A scale of 0 stores every value as 0; a negative one turns the data over.
    t.emplace_back("data_scale", NumberDomain{.lo = 0, .lo_open = true, .per_band = true});
    // The bands come from the input: the encoder reads no band count here.
    t.emplace_back("n_bands", whole(0));
    t.emplace_back("dataset_mode", NameDomain{{"auto", "standard", "folder", "single", "multiband_time", "npy", "hls",
                                               "dual_var_multiband", "kelvra", "kelvra_lai_fpar"},
                                              true});
    t.emplace_back("lr", above_zero(kMaxLearningRate));
    t.emplace_back("lr_hash", above_zero());
    t.emplace_back("batch_size", whole(1, kMaxWhole, "samples"));
    t.emplace_back("block_size", PairsDomain{whole(1, kMaxBlockSide, "pixels")});
    t.emplace_back("cords_norm_mode", whole(0, 3));
    t.emplace_back("epochs", whole(1, kMaxInt32));
    // "" is the default mode, as none is.
    t.emplace_back("train_mode", NameDomain{{std::begin(kTrainModes), std::end(kTrainModes)},
                                            true,
                                            {"tcnn"},
                                            "(\"tcnn\" is an alias of \"tcnn_cuda\"), or \"\" for the default, "
                                            "\"native_wgpu\""});
    t.emplace_back("train_dtype", NameDomain{{"auto", "float16", "float32"}});
    // The loss types a run takes depend on its train mode: see
    // check_settings_for_mode.
    for (const std::string grid : {"xy", "t", "code", "t1d"}) {
      auto key = [&](const char* k) { return grid + k; };
      t.emplace_back(key("_hash_size"), whole(0, kMaxLog2Table));
      // Level 0 has the base resolution; later levels are held to the same
      // bounds by check_grid_levels.
      t.emplace_back(key("_base_resolution"), whole(1, kMaxResolution));
      t.emplace_back(key("_n_levels"), whole(1, kMaxLevels));
      t.emplace_back(key("_per_level_scale"),
                     NumberDomain{.lo = 0, .hi = kMaxFloat32, .lo_open = true, .float32 = true});
      t.emplace_back(key("_features_per_level"), whole(1, kMaxFeatures));
    }
    t.emplace_back("spatial_scale", NumberDomain{.lo = 0, .hi = kMaxSpatialScale, .lo_open = true});
    t.emplace_back("decoder_hidden", whole(1, kMaxWidth));
    t.emplace_back("n_hidden_layers", whole(1, kMaxDepth));
    // A patience of 0 stops at the first epoch after the warm-up that brings
    // no improvement. The trainers count epochs up to these counts and
    // nothing more: one past any run (10000000000 or 1e20, say) means never
    // stop early, or never refresh, and is held at the largest count they
    // hold; no count is too large for that (read_entry).
    t.emplace_back("early_stop_patience", whole(0, kNoBound, "epochs"));
    t.emplace_back("early_stop_min_delta_rel", NumberDomain{.lo = 0});
    t.emplace_back("early_stop_warmup_epochs", whole(0, kNoBound, "epochs"));
    t.emplace_back("early_stop_ema_alpha", NumberDomain{.lo = 0, .hi = 1, .lo_open = true});
    t.emplace_back("imp_alpha", NumberDomain{.lo = 0});
    t.emplace_back("imp_warmup_frac", NumberDomain{.lo = 0, .hi = 1});
    t.emplace_back("imp_refresh_epochs", whole(1, kNoBound, "epochs"));
    t.emplace_back("temporal_mode", NameDomain{{"hash3d", "latent"}});
    t.emplace_back("ref_t_for_deformation", NumberDomain{});
    t.emplace_back("mask_mode", NameDomain{{"static", "dynamic", "no", "dynamic-xor"}});
    // No error lies below a threshold of 0 or less: each stores every error.
    t.emplace_back("residual_threshold", NumberDomain{.per_band = true});
    // Tile sizes of 0 or less leave that axis untiled; overlaps are halos.
    t.emplace_back("xy_tile_size", whole(-kMaxExtent, kMaxExtent, "pixels"));
    t.emplace_back("t_tile_size", whole(-kMaxExtent, kMaxExtent, "frames"));
    t.emplace_back("tile_overlap", whole(0, kMaxExtent, "pixels"));
    t.emplace_back("overlap", whole(0, kMaxExtent, "pixels"));
    t.emplace_back("t_tile_overlap", whole(0, kMaxExtent, "frames"));
    t.emplace_back("t_overlap", whole(0, kMaxExtent, "frames"));
    t.emplace_back("only_tiles", PairsDomain{whole(0), true});
    // The planner budgets at least 1 GB: 0 or less plans for that.
    t.emplace_back("gpu_mem_gb", NumberDomain{.hi = kMaxGpuMemGb, .unit = "GB"});
    t.emplace_back("preview_max_dim", whole(1, kNoBound, "pixels"));
    return t;
  }();
  return table;
}

const Domain* domain_of(std::string_view name) {
  for (const auto& [n, d] : domains()) {
    if (n == name) return &d;
  }
  return nullptr;
}

bool is_native_mode(const Json& train_mode) {
  return !train_mode.is_string() || train_mode.get<std::string>().empty() ||
         lower(train_mode.get<std::string>()).starts_with("native_");
}

[[noreturn]] void refuse(const Json& value, const std::string& where, const std::string& allowed) {
  throw ValueError(fmt::format("{}: {} is not allowed; it must be {}", where, json_dumps(value), allowed));
}

}  // namespace

std::optional<std::string> setting_domain(std::string_view name, const Json& value) {
  if (value.is_null()) return std::nullopt;
  // An empty layout mode is the inferred one, as none is, and an empty train
  // mode the default one.
  if ((name == "dataset_mode" || name == "train_mode") && value.is_string() && value.get<std::string>().empty()) {
    return std::nullopt;
  }
  if (name == "quantization_bit") {
    // 8 and 16 bits are integer codes; 0 stores every weight as float16.
    const bool in = value.is_number() && !value.is_boolean() &&
                    (value.get<double>() == 8 || value.get<double>() == 16 || value.get<double>() == 0);
    if (in) return std::nullopt;
    return std::string("8 or 16 (integer codes) or 0 (every weight as float16)");
  }
  const Domain* d = domain_of(name);
  if (!d) return std::nullopt;
  const auto non_finite = [](const Json& x) { return x.is_number() && !std::isfinite(x.get<double>()); };
  const bool says_finite =
      non_finite(value) || (value.is_array() && std::any_of(value.begin(), value.end(), non_finite));
  return std::visit(
      [&](const auto& dom) -> std::optional<std::string> {
        if (dom.holds(value)) return std::nullopt;
        if constexpr (std::is_same_v<std::decay_t<decltype(dom)>, NumberDomain>) return dom.describe(says_finite);
        return dom.describe();
      },
      *d);
}

void check_setting(std::string_view name, const Json& value, const std::string& where) {
  if (const auto allowed = setting_domain(name, value)) refuse(value, where, *allowed);
}

void check_settings_for_mode(const Json& train_mode, const Json& loss_type, const Json& cords_norm_mode,
                             const std::function<std::string(std::string_view)>& where_of) {
  const bool native = is_native_mode(train_mode);
  if (!loss_type.is_null()) {
    const std::string given = loss_type.is_string() ? loss_type.get<std::string>() : std::string();
    if (native) {
      // The native trainers run two loss types, in any letter case.
      if (lower(given) != "mse" && lower(given) != "mse_rrmse") {
        throw ValueError(fmt::format(
            "{}: {} is not allowed; native training currently supports loss_type='MSE' or 'MSE_RRMSE' (in any "
            "letter case; the other loss types are tcnn_cuda's)",
            where_of("train_loss_type"), json_dumps(loss_type)));
      }
    } else if (std::none_of(kCudaLossTypes.begin(), kCudaLossTypes.end(), [&](const char* n) { return given == n; })) {
      // The tcnn_cuda trainer compares the name as written.
      refuse(loss_type, where_of("train_loss_type"),
             NameDomain{{kCudaLossTypes.begin(), kCudaLossTypes.end()}}.describe() +
                 ", written as here (the tcnn_cuda trainer compares the names in their letter case)");
    }
  }
  // The native trainers run the one coordinate mode of geographic coordinates.
  if (native && cords_norm_mode.is_number() && cords_norm_mode.get<double>() != 3) {
    refuse(cords_norm_mode, where_of("cords_norm_mode"), "3 when a native train mode trains (0 to 2 are tcnn_cuda's)");
  }
}

void check_grid_levels(const std::function<Json(std::string_view)>& value_of,
                       const std::function<std::string(std::string_view)>& where_of) {
  for (const std::string grid : {"xy", "t"}) {
    const std::string base_key = grid + "_base_resolution", scale_key = grid + "_per_level_scale",
                      levels_key = grid + "_n_levels";
    const Json base = value_of(base_key), scale = value_of(scale_key), levels = value_of(levels_key);
    // A setting the planner makes is known only per chunk.
    if (!base.is_number() || !scale.is_number() || !levels.is_number()) continue;
    const int n = static_cast<int>(std::clamp(levels.get<double>(), 0.0, kMaxLevels));
    for (int level = 0; level < n; ++level) {
      const float resolution = native::level_resolution(level, base.get<double>(), scale.get<double>());
      if (std::isfinite(resolution) && resolution >= 1.0f && resolution <= native::kMaxLevelResolution) continue;
      // The domains keep level 0 (the base resolution itself) usable: the
      // scale takes a later level out.
      throw ValueError(fmt::format(
          "{}: {} is not allowed; with {} {} and {} {} it must keep the resolution of every level ({} x {}^level, "
          "in single precision) from 1 to {}, and level {} would be {}",
          where_of(scale_key), json_dumps(scale), base_key, json_dumps(base), levels_key, json_dumps(levels), base_key,
          scale_key, number_text(native::kMaxLevelResolution), level, resolution));
    }
  }
}

std::string config_key_of(std::string_view name) {
  for (const Section& s : layout_of_sections()) {
    for (const Entry& e : s.entries) {
      if (name == e.attr) return fmt::format("{}.{}", s.name, e.key);
    }
  }
  return std::string(name);
}

ValueError setting_error_in_file(const SettingError& e, const fs::path& file) {
  return ValueError(fmt::format("{}: configuration {}: {}", file.string(), config_key_of(e.setting()), e.detail()));
}

void VESKConfig::check_settings() const {
  for (const Section& s : layout_of_sections()) {
    for (const Entry& e : s.entries) {
      check_setting(e.attr, write_entry(*this, e), fmt::format("configuration {}.{}", s.name, e.key));
    }
  }
  auto where_of = [](std::string_view attr) { return "configuration " + config_key_of(attr); };
  check_settings_for_mode(param("train_mode"), param("train_loss_type"), param("cords_norm_mode"), where_of);
  check_grid_levels([&](std::string_view name) { return param(name); }, where_of);
  if (input_valid_range && !((*input_valid_range)[0] <= (*input_valid_range)[1])) {
    refuse(Conv<Range>::write(*input_valid_range), "configuration data.input_valid_range",
           "[low, high] with low not above high");
  }
}

Json VESKConfig::param(std::string_view name) const {
  for (const Section& s : layout_of_sections()) {
    for (const Entry& e : s.entries) {
      if (name == e.attr) return write_entry(*this, e);
    }
  }
  return nullptr;
}

bool is_flag_setting(std::string_view name) {
  for (const Section& s : layout_of_sections()) {
    for (const Entry& e : s.entries) {
      if (name != e.attr) continue;
      return std::holds_alternative<Member<bool>>(e.field) || std::holds_alternative<Member<std::optional<bool>>>(e.field);
    }
  }
  return false;
}

}  // namespace vesk
