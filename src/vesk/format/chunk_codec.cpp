/*
 * Converts chunk metadata to and from JSON, packs it with the binary payloads into one blob, and
 * maps chunk ids to entry names and back. A blob is a run of sections, each a four-byte
 * little-endian length followed by that many bytes: metadata, weights, mask and, when the metadata
 * says so, residuals. write_chunk_bytes turns the metadata into text through the nested to_dict
 * methods; read_chunk_bytes restores it through the from_dict methods before it can know how many
 * sections follow. The entry names rest on one axis table that is searched in both directions.
 */
#include "vesk/format/chunk_codec.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "vesk/core/errors.hpp"
#include "vesk/format/convert.hpp"
#include "vesk/format/spec.hpp"

namespace vesk {
namespace {

using format_detail::has_value;
using format_detail::require_key;
using format_detail::require_list;
using format_detail::to_float;
using format_detail::to_int;
using format_detail::to_text;

// The chunk names spell the folder and suffix themselves; they must stay the
// container's.
constexpr std::string_view kChunkPrefix = "chunks/";
constexpr std::string_view kChunkSuffix = ".veskc";
// The folder constant has no slash, so the prefix is compared without its last character and the
// slash is checked on its own.
static_assert(kChunkPrefix.substr(0, kChunkPrefix.size() - 1) == CHUNK_DIR && kChunkPrefix.back() == '/');
static_assert(kChunkSuffix == CHUNK_SUFFIX);

// Axis name -> one-letter prefix of its token in chunk names.
constexpr std::array<std::pair<std::string_view, char>, 5> AXIS_PREFIX = {
    {{"time", 't'}, {"y", 'y'}, {"x", 'x'}, {"band", 'b'}, {"z", 'z'}}};

// The largest length that fits the four-byte field in front of a section.
constexpr std::uint64_t kMaxSection = 0xFFFFFFFFull;

// Stricter than to_float: the JSON type is tested first, so a flag or a numeric text is refused
// instead of converted.
double number(const Json& v, std::string_view key) {
  if (!v.is_number())
    throw TypeError("\"" + std::string(key) + "\" must hold numbers, not " + format_detail::type_name(v));
  return v.get<double>();
}

std::string text_entry(const Json& v, std::string_view key) {
  if (!v.is_string())
    throw TypeError("\"" + std::string(key) + "\" must hold text, not " + format_detail::type_name(v));
  return v.get<std::string>();
}

std::vector<double> float_list(const Json& v, std::string_view key) {
  std::vector<double> out;
  for (const auto& x : require_list(v, key)) out.push_back(to_float(x, key));
  return out;
}

// Keeps the shape of the threshold: a single number stays a number and a list stays a list, even
// with one entry, so coerce_threshold restores the same alternative.
Json threshold_json(const std::variant<double, std::vector<double>>& t) {
  if (const double* one = std::get_if<double>(&t)) return Json(*one);
  return Json(std::get<std::vector<double>>(t));
}

// A stored threshold is one number or one number per band.
std::variant<double, std::vector<double>> coerce_threshold(const Json& v) {
  if (v.is_array()) return float_list(v, "threshold");
  return to_float(v, "threshold");
}

// Low byte first: 300 is written as 2C 01 00 00. Bits above the 32nd are dropped without notice,
// so callers must check the range beforehand.
void put_u32(std::vector<std::uint8_t>& out, std::uint64_t n) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>((n >> (8 * k)) & 0xFF));
}

// Reads the four bytes that put_u32 writes, whatever the byte order of the host or the alignment
// of p. Each byte is widened before its shift, because a plain uint8_t would become a signed int
// and a value of 128 or more shifted by 24 would reach the sign bit. The caller makes sure that
// four bytes are there.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// ----------------------------------------------------- QuantizationInfo ----

Json QuantizationInfo::to_dict() const {
  // Unset optional fields are left out rather than written as null; from_dict then finds no key
  // and leaves them unset again.
  Json out = Json::object();
  out["mode"] = mode;
  if (scales) out["scales"] = *scales;
  if (sizes) out["sizes"] = *sizes;
  if (components) out["components"] = *components;
  if (decoder_size) out["decoder_size"] = *decoder_size;
  if (decoder_name) out["decoder_name"] = *decoder_name;
  if (scale) out["scale"] = *scale;
  return out;
}

QuantizationInfo QuantizationInfo::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "QuantizationInfo.from_dict");
  QuantizationInfo q;
  // The mode is the one key that must be present; the fields below stay unset when has_value turns
  // their key down.
  q.mode = to_text(require_key(d, "mode"), "mode");
  if (has_value(d, "scales")) {
    std::vector<double> v;
    for (const auto& x : require_list(d.at("scales"), "scales")) v.push_back(number(x, "scales"));
    q.scales = std::move(v);
  }
  if (has_value(d, "sizes")) {
    std::vector<std::int64_t> v;
    for (const auto& x : require_list(d.at("sizes"), "sizes")) v.push_back(to_int(x, "sizes"));
    q.sizes = std::move(v);
  }
  if (has_value(d, "components")) {
    std::vector<std::string> v;
    for (const auto& x : require_list(d.at("components"), "components")) v.push_back(text_entry(x, "components"));
    q.components = std::move(v);
  }
  if (has_value(d, "decoder_size")) q.decoder_size = to_int(d.at("decoder_size"), "decoder_size");
  // Taken over without the to_text step that the mode goes through.
  if (has_value(d, "decoder_name")) q.decoder_name = d.at("decoder_name");
  if (has_value(d, "scale")) q.scale = to_float(d.at("scale"), "scale");
  return q;
}

// --------------------------------------------------------- ResidualInfo ----

Json ResidualInfo::to_dict() const {
  Json out = Json::object();
  out["dtype"] = dtype;
  out["threshold"] = threshold_json(threshold);
  out["scale"] = scale;
  out["main_codec"] = main_codec;
  out["outlier_layout"] = outlier_layout;
  out["outlier_count"] = outlier_count;
  out["outlier_value_scale"] = outlier_value_scale;
  out["outlier_vals_codec"] = outlier_vals_codec;
  out["value_mode"] = value_mode;
  // Unlike the optional fields of QuantizationInfo, this key is written even when unset. from_dict
  // accepts the null because it reads band_scales only from a list.
  out["band_scales"] = band_scales ? Json(*band_scales) : Json(nullptr);
  return out;
}

ResidualInfo ResidualInfo::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "ResidualInfo.from_dict");
  ResidualInfo r;
  // Defaults apply to absent keys only: a stored null is an error.
  if (d.contains("dtype")) r.dtype = to_text(d.at("dtype"), "dtype");
  // A list gives one threshold per band, anything else goes through to_float as a single number.
  if (d.contains("threshold")) r.threshold = coerce_threshold(d.at("threshold"));
  if (d.contains("scale")) r.scale = to_float(d.at("scale"), "scale");
  if (d.contains("main_codec")) r.main_codec = to_text(d.at("main_codec"), "main_codec");
  if (d.contains("outlier_layout")) r.outlier_layout = to_text(d.at("outlier_layout"), "outlier_layout");
  if (d.contains("outlier_count")) r.outlier_count = to_int(d.at("outlier_count"), "outlier_count");
  if (d.contains("outlier_value_scale")) {
    r.outlier_value_scale = to_float(d.at("outlier_value_scale"), "outlier_value_scale");
  }
  if (d.contains("outlier_vals_codec"))
    r.outlier_vals_codec = to_text(d.at("outlier_vals_codec"), "outlier_vals_codec");
  if (d.contains("value_mode")) r.value_mode = to_text(d.at("value_mode"), "value_mode");
  // Per-band scales are used only when stored as a list; anything else leaves
  // them unset.
  if (d.contains("band_scales") && d.at("band_scales").is_array()) {
    r.band_scales = float_list(d.at("band_scales"), "band_scales");
  }
  return r;
}

// ------------------------------------------------------- TrainTimeRange ----

Json TrainTimeRange::to_dict() const {
  Json out = Json::object();
  out["start"] = start;
  out["end"] = end;
  out["n_frames"] = n_frames;
  return out;
}

TrainTimeRange TrainTimeRange::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "TrainTimeRange.from_dict");
  TrainTimeRange t;
  t.start = to_text(require_key(d, "start"), "start");
  t.end = to_text(require_key(d, "end"), "end");
  t.n_frames = to_int(require_key(d, "n_frames"), "n_frames");
  return t;
}

// ------------------------------------------------------------ ChunkMeta ----

Json ChunkMeta::to_dict() const {
  // Both members are free-form JSON, so their type is checked before any output is built; the loop
  // over extras below relies on key and value pairs.
  if (!model_config.is_object()) {
    throw TypeError("ChunkMeta.model_config must be a dict, not " + format_detail::type_name(model_config));
  }
  if (!extras.is_object()) throw TypeError("ChunkMeta.extras must be a dict, not " + format_detail::type_name(extras));
  Json out = Json::object();
  out["model_config"] = model_config;
  out["quantization_info"] = quantization_info.to_dict();
  out["train_data_range"] = train_data_range;
  out["has_residuals"] = has_residuals;
  if (train_time_range) out["train_time_range"] = train_time_range->to_dict();
  if (residual_info) out["residual_info"] = residual_info->to_dict();
  // Extras come last and only fill keys that are still free, so they cannot replace a field
  // written above.
  for (const auto& [key, value] : extras.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

ChunkMeta ChunkMeta::from_dict(const Json& d) {
  format_detail::require_object(d, "d", "ChunkMeta.from_dict");
  // Must name every key that to_dict writes for a field of its own. A key left out here would also
  // be collected into extras when read.
  static constexpr std::array<std::string_view, 6> kOwnKeys = {
      "model_config", "quantization_info", "train_data_range", "train_time_range", "has_residuals", "residual_info"};
  ChunkMeta m;
  // The optional parts are parsed first, so a malformed residual_info is reported before a missing
  // model_config.
  if (has_value(d, "residual_info")) m.residual_info = ResidualInfo::from_dict(d.at("residual_info"));
  if (has_value(d, "train_time_range")) m.train_time_range = TrainTimeRange::from_dict(d.at("train_time_range"));
  for (const auto& [key, value] : d.items()) {
    // Unknown keys are kept, not refused, and to_dict writes them out again, so metadata with
    // additional keys survives a read and a write.
    if (std::find(kOwnKeys.begin(), kOwnKeys.end(), key) == kOwnKeys.end()) m.extras[key] = value;
  }
  const Json& mc = require_key(d, "model_config");
  if (!mc.is_object()) throw TypeError("\"model_config\" must be a dict, not " + format_detail::type_name(mc));
  m.model_config = mc;
  m.quantization_info = QuantizationInfo::from_dict(require_key(d, "quantization_info"));
  for (const auto& entry : require_list(require_key(d, "train_data_range"), "train_data_range")) {
    std::vector<double> row;
    for (const auto& x : require_list(entry, "train_data_range")) row.push_back(number(x, "train_data_range"));
    m.train_data_range.push_back(std::move(row));
  }
  // An absent key means false. The flag is independent of residual_info: it alone decides whether
  // the blob has a residual section, while residual_info may be set or unset either way.
  m.has_residuals = d.contains("has_residuals") && format_detail::truthy(d.at("has_residuals"));
  return m;
}

// ----------------------------------------------------------- blob layout ----

std::vector<std::uint8_t> write_chunk_bytes(const ChunkMeta& chunk_meta, std::span<const std::uint8_t> weights_bytes,
                                            std::span<const std::uint8_t> mask_bytes,
                                            std::span<const std::uint8_t> residual_bytes) {
  // Serialised before anything else because the length of the text has to precede it in the blob.
  const std::string meta_text = json_dumps(chunk_meta.to_dict(), -1);
  // Every length is checked before the first byte is written, since put_u32 would keep only the
  // low 32 bits and the reader would then cut the sections in the wrong places.
  auto check = [](std::uint64_t n, const char* what) {
    if (n > kMaxSection) {
      throw ValueError(std::string("chunk blob section ") + what + " is " + std::to_string(n) +
                       " bytes; a section holds at most 4294967295 bytes");
    }
  };
  check(meta_text.size(), "chunk_meta_json");
  check(weights_bytes.size(), "weights_bytes");
  check(mask_bytes.size(), "mask_bytes");
  // The flag, not the size of residual_bytes, decides on the fourth section, because the reader
  // has only the flag to go by. With the flag set, empty residuals still get a length field of
  // zero; without it, residual_bytes is ignored.
  const bool with_residuals = chunk_meta.has_residuals;
  if (with_residuals) check(residual_bytes.size(), "residual_bytes");

  std::vector<std::uint8_t> out;
  // The 16 covers four length fields. Metadata of 200 bytes, weights of 1000 and a mask of 50
  // without residuals reserve 1266 bytes and use 1262, as only three lengths are written.
  out.reserve(16 + meta_text.size() + weights_bytes.size() + mask_bytes.size() +
              (with_residuals ? residual_bytes.size() : 0));
  put_u32(out, meta_text.size());
  out.insert(out.end(), meta_text.begin(), meta_text.end());
  put_u32(out, weights_bytes.size());
  out.insert(out.end(), weights_bytes.begin(), weights_bytes.end());
  put_u32(out, mask_bytes.size());
  out.insert(out.end(), mask_bytes.begin(), mask_bytes.end());
  if (with_residuals) {
    put_u32(out, residual_bytes.size());
    out.insert(out.end(), residual_bytes.begin(), residual_bytes.end());
  }
  return out;
}

ChunkSections read_chunk_bytes(std::span<const std::uint8_t> blob) {
  const std::uint64_t n_total = blob.size();
  std::uint64_t off = 0;
  // The offset never passes the blob size and a length is at most 4294967295, so the 64-bit sum
  // cannot wrap round. Each read goes through this check before it touches the blob.
  auto need = [&](std::uint64_t n_bytes, const char* what) {
    if (off + n_bytes > n_total) {
      throw ValueError(std::string("chunk blob truncated reading ") + what + ": need " + std::to_string(n_bytes) +
                       " bytes at offset " + std::to_string(off) + ", but blob is " + std::to_string(n_total) +
                       " bytes");
    }
  };
  auto read_len = [&](const char* what) {
    need(4, what);
    const std::uint32_t v = get_u32(blob.data() + off);
    off += 4;
    return static_cast<std::uint64_t>(v);
  };
  // Copies the bytes, so the returned sections do not depend on the lifetime of the blob.
  auto take = [&](std::uint64_t n, const char* what) {
    need(n, what);
    std::vector<std::uint8_t> bytes(blob.begin() + static_cast<std::ptrdiff_t>(off),
                                    blob.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
    return bytes;
  };

  ChunkSections s;
  // The metadata has to be parsed before the other sections are read, as its has_residuals flag
  // tells whether a fourth one follows. Its text is viewed in place, so its length is checked
  // before the view is made.
  const std::uint64_t meta_len = read_len("chunk_meta_len");
  need(meta_len, "chunk_meta_json");
  s.chunk_meta =
      ChunkMeta::from_dict(json_loads(std::string_view(reinterpret_cast<const char*>(blob.data() + off), meta_len)));
  off += meta_len;
  // read_len runs first, as the argument, and leaves the offset at the payload that take then
  // copies.
  s.weights_bytes = take(read_len("weights_len"), "weights_bytes");
  s.mask_bytes = take(read_len("mask_len"), "mask_bytes");
  if (s.chunk_meta.has_residuals) s.residual_bytes = take(read_len("residual_len"), "residual_bytes");
  // The sections must fill the blob exactly. If the flag is false but a residual section of 10
  // bytes follows the mask, its length field and payload are reported as 14 trailing bytes.
  if (off != n_total) {
    throw ValueError("chunk blob has " + std::to_string(n_total - off) + " trailing bytes after declared sections");
  }
  return s;
}

// ----------------------------------------------------------- entry names ----

std::string encode_chunk_filename(const std::vector<std::int64_t>& chunk_id, const std::vector<std::string>& axes,
                                  int width) {
  // The id and the axes are matched by position, and the tokens keep that order: id (3, 12, 0)
  // over time, y, x at width 4 gives "chunks/t0003_y0012_x0000.veskc".
  if (chunk_id.size() != axes.size()) {
    throw ValueError("chunk_id length " + std::to_string(chunk_id.size()) + " != axes length " +
                     std::to_string(axes.size()));
  }
  std::string name(kChunkPrefix);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    auto it = std::find_if(AXIS_PREFIX.begin(), AXIS_PREFIX.end(), [&](const auto& p) { return p.first == axes[i]; });
    if (it == AXIS_PREFIX.end()) {
      throw ValueError("axis " + format_detail::quoted(axes[i]) +
                       " has no reserved chunk-filename prefix; declare one in AXIS_PREFIX of "
                       "src/vesk/format/chunk_codec.cpp");
    }
    if (i > 0) name.push_back('_');
    name.push_back(it->second);
    // Zero padding counts the sign, so -1 at width 4 is "-001".
    const std::int64_t idx = chunk_id[i];
    const bool neg = idx < 0;
    // The magnitude is formed in unsigned arithmetic because negating the smallest int64 as a
    // signed value would overflow.
    const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(idx) : static_cast<std::uint64_t>(idx);
    const std::string digits = std::to_string(mag);
    // Signed, so a number longer than the width gives a negative pad and is written whole: 12345
    // at width 4 stays "12345".
    const std::int64_t pad =
        static_cast<std::int64_t>(width) - (neg ? 1 : 0) - static_cast<std::int64_t>(digits.size());
    if (neg) name.push_back('-');
    if (pad > 0) name.append(static_cast<std::size_t>(pad), '0');
    name += digits;
  }
  name += kChunkSuffix;
  return name;
}

std::pair<std::vector<std::string>, std::vector<std::int64_t>> decode_chunk_filename(std::string_view path) {
  // Only the part after the last slash is examined; a bare file name works too, and the folder is
  // not compared with the chunk prefix.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.ends_with(kChunkSuffix)) throw ValueError("not a chunk filename: " + format_detail::quoted(path));
  std::string_view stem = name.substr(0, name.size() - kChunkSuffix.size());

  std::pair<std::vector<std::string>, std::vector<std::int64_t>> out;
  while (true) {
    // On the last token no underscore is found, so substr takes the whole rest and the loop ends
    // below. An empty stem or a trailing underscore, as in "t0001_", yields an empty token, which
    // is refused as malformed.
    const std::size_t us = stem.find('_');
    const std::string_view tok = stem.substr(0, us);
    // One lowercase letter and then at least one digit; any other character, a minus sign
    // included, makes the token malformed.
    const bool well_formed = tok.size() >= 2 && tok[0] >= 'a' && tok[0] <= 'z' &&
                             std::all_of(tok.begin() + 1, tok.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!well_formed) {
      throw ValueError("malformed chunk filename token: " + format_detail::quoted(tok) + " in " +
                       format_detail::quoted(path));
    }
    auto it = std::find_if(AXIS_PREFIX.begin(), AXIS_PREFIX.end(), [&](const auto& p) { return p.second == tok[0]; });
    if (it == AXIS_PREFIX.end()) {
      throw ValueError("unknown axis prefix " + format_detail::quoted(tok.substr(0, 1)) + " in " +
                       format_detail::quoted(path));
    }
    std::int64_t idx = 0;
    // The digits were checked above, so the only failure left is a value beyond int64, such as
    // 9223372036854775808. Leading zeros do no harm: "0012" is read as decimal 12.
    auto r = std::from_chars(tok.data() + 1, tok.data() + tok.size(), idx);
    if (r.ec != std::errc()) {
      throw ValueError("chunk index out of range in token " + format_detail::quoted(tok) + " in " +
                       format_detail::quoted(path));
    }
    // Axis names and indices are appended together, so both lists have the same length and follow
    // the order of the tokens in the name.
    out.first.emplace_back(it->first);
    out.second.push_back(idx);
    if (us == std::string_view::npos) break;
    stem.remove_prefix(us + 1);
  }
  return out;
}

}  // namespace vesk
