/*
 * Turns a JSON model configuration into the sizes and offsets of two lookup grids and a decoder
 * that share one flat weight vector. NetworkLayout::from_json parses the text, refuses models the
 * runtime cannot run, reads the remaining keys with defaults, and builds the grids before the
 * decoder, because the decoder's input width comes from the grids' output widths. The weights lie
 * in the order spatial grid, temporal grid (if enabled), decoder, and check_weight_count holds a
 * weight vector to that exact total. Bad settings leave as exceptions, so a caller does not
 * receive a partly filled layout.
 */
#include "vesk/native/layout.hpp"

#include <climits>
#include <cmath>
#include <limits>
#include <sstream>

#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/format/convert.hpp"

namespace vesk::native {

namespace {

// Texts come back without their JSON quotes and other values as their JSON form, so a number or
// null where a name is expected compares unequal instead of throwing.
std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Python-style quoting of a text for messages: 'text'.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Integer value of a configuration entry; a float is truncated toward zero as
// an integer conversion would. Booleans, texts and null are refused.
long long as_int(const Json& v, std::string_view key) {
  if (v.is_number_integer()) {
    // is_number_integer also holds for unsigned values, and one above LLONG_MAX would turn
    // negative in the signed read below.
    if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
      throw ValueError("model configuration key '" + std::string(key) + "' is out of range");
    }
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a double outside the range of long long is undefined, so the bound stays a little
    // under 2^63, about 9.22e18. Values that pass lose their fraction: -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) {
      throw ValueError("model configuration key '" + std::string(key) + "' must be a finite integer, got " + v.dump());
    }
    return static_cast<long long>(d);
  }
  throw TypeError("model configuration key '" + std::string(key) + "' must be a number, got " + v.dump());
}

double as_real(const Json& v, std::string_view key) {
  if (v.is_number()) return v.get<double>();
  throw TypeError("model configuration key '" + std::string(key) + "' must be a number, got " + v.dump());
}

using format_detail::truthy;

// Integer conversion of spatial_dims / norm_mode: numbers truncate, texts
// holding an integer parse.
long long int_of(const Json& v, std::string_view key) {
  // stoll skips leading blanks and the loop below skips trailing ones, so " 2 " gives 2. For "2.5"
  // it stops at the point, pos stays 1, and the text is refused.
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    std::size_t pos = 0;
    long long out = 0;
    try {
      out = std::stoll(s, &pos);
    } catch (const std::exception&) {
      // Marks a failed parse: npos skips the blank loop and cannot equal the text's size, so
      // empty, non-numeric and overflowing texts reach the same error.
      pos = std::string::npos;
    }
    while (pos != std::string::npos && pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos != s.size()) {
      throw ValueError("model configuration key '" + std::string(key) + "' is not an integer: " + quoted(s));
    }
    return out;
  }
  // Booleans count as 1 and 0 here, while as_int refuses them.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return as_int(v, key);
}

// The pointer refers into cfg and is null just for an absent key. A key that holds null is found,
// so get_int and get_real throw for it rather than use their fallback.
const Json* find(const Json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? nullptr : &*it;
}

long long get_int(const Json& cfg, const char* key, long long fallback) {
  const Json* v = find(cfg, key);
  return v ? as_int(*v, key) : fallback;
}

double get_real(const Json& cfg, const char* key, double fallback) {
  const Json* v = find(cfg, key);
  return v ? as_real(*v, key) : fallback;
}

// Both bounds are inclusive. The test runs on the long long, before the narrowing that could wrap
// a large value into range.
int checked_int(long long v, long long lo, long long hi, std::string_view key) {
  if (v < lo || v > hi) {
    throw ValueError("model configuration key '" + std::string(key) + "' must lie in [" + std::to_string(lo) + ", " +
                     std::to_string(hi) + "], got " + std::to_string(v));
  }
  return static_cast<int>(v);
}

// Gathers the unsupported settings first, so one error names them all. An absent key passes; a
// spatial_dims or norm_mode that is no integer throws from int_of at once.
void check_capabilities(const Json& cfg) {
  std::vector<std::string> issues;
  if (const Json* v = find(cfg, "type"); v && json_text(*v) != "VESKNetwork") {
    issues.push_back("model type " + quoted(json_text(*v)));
  }
  if (const Json* v = find(cfg, "spatial_dims")) {
    const long long d = int_of(*v, "spatial_dims");
    if (d != 2) issues.push_back("spatial_dims=" + std::to_string(d));
  }
  // A null norm_mode is treated like an absent one, which int_of would otherwise refuse.
  if (const Json* v = find(cfg, "norm_mode"); v && !v->is_null()) {
    if (int_of(*v, "norm_mode") != 3) issues.push_back("norm_mode=" + json_text(*v));
  }
  if (const Json* v = find(cfg, "enable_deformation"); v && truthy(*v)) issues.push_back("deformation network");
  if (const Json* v = find(cfg, "temporal_mode"); v && json_text(*v) != "hash3d") {
    issues.push_back("temporal_mode=" + quoted(json_text(*v)));
  }
  if (issues.empty()) return;
  std::string msg = "native CPU runtime cannot run ";
  for (std::size_t i = 0; i < issues.size(); ++i) msg += (i ? ", " : "") + issues[i];
  msg += "; it runs hash3d models with spatial_dims=2 and norm_mode=3 only";
  throw NativeCapabilityError(msg);
}

}  // namespace

// Computes base * scale^level through log2 and exp2. With base 16, scale 2 and level 3, log2 gives
// 1, exp2(3) gives 8, and the result is 128.
float level_resolution(int level, double base_resolution, double per_level_scale) {
  // Every step rounds to float32, in this order; see the header.
  const float log2_scale = std::log2(static_cast<float>(per_level_scale));
  const float growth = std::exp2(static_cast<float>(level) * log2_scale);
  return growth * static_cast<float>(base_resolution);
}

// Checks the settings, then lays the level tables end to end. Offsets are relative to the grid's
// own start, and zero levels give an empty grid with n_params 0.
GridLayout GridLayout::make(int dim, int n_levels, int features_per_level, int log2_hashmap_size,
                            double base_resolution, double per_level_scale, std::string_view what) {
  const std::string w(what);
  if (dim < 1 || dim > 7) throw ValueError(w + ": input dimension must lie in [1, 7], got " + std::to_string(dim));
  if (n_levels < 0) throw ValueError(w + ": n_levels must not be negative, got " + std::to_string(n_levels));
  if (features_per_level < 1) {
    throw ValueError(w + ": n_features_per_level must be at least 1, got " + std::to_string(features_per_level));
  }
  if (log2_hashmap_size < 0 || log2_hashmap_size > 30) {
    throw ValueError(w + ": log2_hashmap_size must lie in [0, 30], got " + std::to_string(log2_hashmap_size));
  }
  // Written as a negated comparison so that NaN is refused too.
  if (!(base_resolution > 0.0) || !std::isfinite(base_resolution)) {
    throw ValueError(w + ": base_resolution must be positive, got " + std::to_string(base_resolution));
  }
  if (!(per_level_scale > 0.0) || !std::isfinite(per_level_scale)) {
    throw ValueError(w + ": per_level_scale must be positive, got " + std::to_string(per_level_scale));
  }
  GridLayout g;
  g.dim = dim;
  g.n_levels = n_levels;
  g.features_per_level = features_per_level;
  g.log2_hashmap_size = log2_hashmap_size;
  g.base_resolution = static_cast<float>(base_resolution);
  g.per_level_scale = static_cast<float>(per_level_scale);

  const std::int64_t max_hash = std::int64_t{1} << log2_hashmap_size;
  std::int64_t offset = 0;
  for (int i = 0; i < n_levels; ++i) {
    const float raw = level_resolution(i, base_resolution, per_level_scale);
    // Must come before the conversion to int64 below, which is undefined for infinity or NaN.
    if (!std::isfinite(raw) || raw > kMaxLevelResolution) {
      throw ValueError(w + ": level " + std::to_string(i) + " has an unusable resolution " + std::to_string(raw));
    }
    // Below one vertex per unit the level's scale turns negative and inputs
    // reach vertices below zero, which the back ends wrap differently (and
    // the vector lookup would read before the table): refuse the setting.
    if (raw < 1.0f) {
      throw ValueError(w + ": level " + std::to_string(i) + " has resolution " + std::to_string(raw) +
                       " below 1 (base_resolution " + std::to_string(base_resolution) + ", per_level_scale " +
                       std::to_string(per_level_scale) + "); every level needs at least 1");
    }
    GridLevel lv;
    lv.resolution = static_cast<std::int64_t>(std::ceil(raw));
    // The scale keeps the unrounded resolution while the vertex count rounds up: a raw value of
    // 22.88 gives resolution 23 and scale 21.88.
    lv.scale = static_cast<double>(raw) - 1.0;
    lv.scale_f32 = static_cast<float>(lv.scale);
    // Dense vertex count, clamped once it passes the largest table: only its
    // comparison with max_hash matters.
    std::int64_t grid = 1;
    // With a limit of 524288 entries in two dimensions, resolution 512 gives 262144 vertices and
    // stays exact, while 733 gives 537289 and is clamped to 524289. Stopping at once also keeps
    // the product from growing through the remaining axes.
    for (int d = 0; d < dim; ++d) {
      grid *= lv.resolution;
      if (grid > max_hash) {
        grid = max_hash + 1;
        break;
      }
    }
    // Rounds up to a multiple of 8: 23 * 23 = 529 vertices take 536 entries. The minimum below
    // then caps this at max_hash.
    const std::int64_t aligned = (grid + 7) / 8 * 8;
    lv.table_size = std::min(max_hash, aligned);
    // True when vertices outnumber entries. The clamped count of max_hash + 1 still exceeds the
    // capped table, so clamping does not change the answer.
    lv.hashed = lv.table_size < grid;
    lv.offset = offset;
    // Offsets count floats, not entries, hence the factor of features_per_level.
    offset += lv.table_size * features_per_level;
    g.levels.push_back(lv);
  }
  g.n_params = offset;
  return g;
}

// block_rows and block_cols are asked of m itself, so the widths are filled in before the loop
// that sums the blocks.
MlpLayout MlpLayout::make(int n_in, int width, int n_hidden, int n_out) {
  if (n_in < 1) throw ValueError("decoder input width must be at least 1, got " + std::to_string(n_in));
  if (width < 1) throw ValueError("decoder_hidden must be at least 1, got " + std::to_string(width));
  if (n_hidden < 1) throw ValueError("n_hidden_layers must be at least 1, got " + std::to_string(n_hidden));
  if (n_out < 1) throw ValueError("decoder output width must be at least 1, got " + std::to_string(n_out));
  MlpLayout m;
  m.n_in = n_in;
  m.n_in_padded = static_cast<int>(padded_width(n_in));
  m.width = width;
  m.n_hidden = n_hidden;
  m.n_out = n_out;
  m.n_out_padded = static_cast<int>(padded_width(n_out));
  std::int64_t off = 0;
  // The bound is inclusive: n_hidden = 6 yields 7 weight blocks, stored back to back.
  for (int k = 0; k <= n_hidden; ++k) {
    m.block_offsets.push_back(off);
    off += static_cast<std::int64_t>(m.block_rows(k)) * m.block_cols(k);
  }
  m.n_params = off;
  return m;
}

// The capability check runs before the range checks, so an unsupported model is reported as such
// and not as a bad value of some other key.
NetworkLayout NetworkLayout::from_json(std::string_view config_json) {
  Json cfg;
  try {
    cfg = Json::parse(config_json.begin(), config_json.end());
  } catch (const Json::exception& e) {
    throw ValueError(std::string("model configuration is not valid JSON: ") + e.what());
  }
  if (!cfg.is_object()) throw TypeError("model configuration must be a JSON object, got " + cfg.dump());
  check_capabilities(cfg);

  NetworkLayout L;
  L.n_bands = checked_int(get_int(cfg, "n_bands", 1), 1, 1 << 20, "n_bands");
  // Height comes first, then width; entries after the second are ignored. Without the key, the
  // members keep their initial values.
  if (const Json* b = find(cfg, "block_size")) {
    if (!b->is_array() || b->size() < 2) {
      throw ValueError("model configuration key 'block_size' must hold two integers, got " + b->dump());
    }
    L.block_h = checked_int(as_int((*b)[0], "block_size"), 1, 1 << 12, "block_size");
    L.block_w = checked_int(as_int((*b)[1], "block_size"), 1, 1 << 12, "block_size");
  }
  if (const Json* v = find(cfg, "disable_temporal")) L.disable_temporal = truthy(*v);
  L.spatial_scale = static_cast<float>(get_real(cfg, "spatial_scale", 1.0));
  // Tested after the narrowing to float, since that is the value the layout keeps.
  if (!std::isfinite(L.spatial_scale)) throw ValueError("model configuration key 'spatial_scale' must be finite");

  // Builds key names from a prefix, so "xy" reads "xy_hash_size", "xy_n_levels" and so on; the
  // other arguments are the defaults for absent keys.
  auto grid = [&](const char* prefix, int dim, long long hash, long long base, long long levels, double scale,
                  long long feats) {
    const std::string p(prefix);
    auto key = [&](const char* k) { return p + k; };
    const long long h = get_int(cfg, key("_hash_size").c_str(), hash);
    const double b = get_real(cfg, key("_base_resolution").c_str(), static_cast<double>(base));
    const long long n = get_int(cfg, key("_n_levels").c_str(), levels);
    const double s = get_real(cfg, key("_per_level_scale").c_str(), scale);
    const long long f = get_int(cfg, key("_features_per_level").c_str(), feats);
    return GridLayout::make(dim, checked_int(n, 0, 64, key("_n_levels")),
                            checked_int(f, 1, 64, key("_features_per_level")), checked_int(h, 0, 30, key("_hash_size")),
                            b, s, p + " grid");
  };
  L.spatial = grid("xy", 2, 19, 512, 9, 1.43, 4);
  // The spatio-temporal settings are read (and checked) even when the branch is
  // disabled, as the networks require them in every mode.
  L.temporal = grid("t", 3, 21, 16, 9, 1.43, 4);

  const int width = checked_int(get_int(cfg, "decoder_hidden", 128), 1, 4096, "decoder_hidden");
  const int hidden = checked_int(get_int(cfg, "n_hidden_layers", 6), 1, 64, "n_hidden_layers");
  // The decoder's input must leave out the temporal part under the same flag as decoder_offset
  // below, or widths and offsets would disagree.
  const int n_in = L.spatial.output_dim() + (L.disable_temporal ? 0 : L.temporal.output_dim());
  // Multiplied as long long because the allowed factors reach 2^20 * 2^12 * 2^12 = 2^44; the limit
  // that follows makes the cast to int lossless.
  const long long n_out = static_cast<long long>(L.n_bands) * L.block_h * L.block_w;
  if (n_out > (1 << 20)) throw ValueError("decoder output width " + std::to_string(n_out) + " is too large");
  L.decoder = MlpLayout::make(n_in, width, hidden, static_cast<int>(n_out));

  L.spatial_offset = 0;
  L.temporal_offset = L.spatial.n_params;
  // With the temporal branch disabled its weights take no room, and the decoder starts right after
  // the spatial grid, at the same offset as temporal_offset.
  L.decoder_offset = L.temporal_offset + (L.disable_temporal ? 0 : L.temporal.n_params);
  L.weight_count = L.decoder_offset + L.decoder.n_params;
  return L;
}

// The match is exact: a longer vector is refused as well as a shorter one.
void NetworkLayout::check_weight_count(std::size_t n) const {
  if (static_cast<std::int64_t>(n) != weight_count) {
    throw ValueError("weight vector has " + std::to_string(n) + " values, the model configuration needs exactly " +
                     std::to_string(weight_count));
  }
}

// Parenthesised numbers are parameter counts. The decoder's input width is shown padded, its
// output width unpadded.
std::string NetworkLayout::describe() const {
  std::ostringstream os;
  os << "spatial " << spatial.n_levels << "x" << spatial.features_per_level << " (" << spatial.n_params << ")";
  if (!disable_temporal) {
    os << ", temporal " << temporal.n_levels << "x" << temporal.features_per_level << " (" << temporal.n_params << ")";
  }
  os << ", decoder " << decoder.n_in_padded << "->" << decoder.width << "x" << decoder.n_hidden << "->" << decoder.n_out
     << " (" << decoder.n_params << "), total " << weight_count;
  return os.str();
}

}  // namespace vesk::native
