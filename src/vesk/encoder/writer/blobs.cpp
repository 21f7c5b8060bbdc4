/*
 * Turns the parts of a trained chunk into the bytes that are stored: weight components become
 * integer codes or float16, pixel validity becomes a compressed no-data mask, and outlier
 * corrections become a track of per-frame records. The encoders append little-endian fields to one
 * growing byte vector and compress mask frames and residual positions with Zstandard and residual
 * values with XZ. Residual values take one of two forms: whole multiples of a band's scale, or
 * codes under a scale computed for each frame. That mode is settled from the metadata first, is
 * passed to the residual encoder, and can still be changed there, so callers must read it back
 * from the result. Input that a layout cannot represent raises an error instead of being cut down.
 */
#include "vesk/encoder/writer/blobs.hpp"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>

#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/format/convert.hpp"

namespace vesk {
namespace {

// append_le and the bulk copies write values as they lie in memory, with no byte swapping, so a
// big-endian build would produce reversed fields.
static_assert(std::endian::native == std::endian::little, "the blob writers lay out little-endian bytes directly");

// Upper limit of the header dimensions, which are written as int32. It is held as int64 so that
// comparisons and the "+ 1" further down do not overflow.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Copies through memcpy because fields follow one another without padding, so a value may start at
// an offset that is unaligned for its type.
template <typename T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

void append_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

// A length that must fit the format's 32-bit length fields.
std::uint32_t u32_length(std::size_t n, const char* what) {
  // The length is checked before the cast, which would otherwise keep just the low 32 bits and
  // make a reader lose its place in the blob.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw ValueError(std::string(what) + " of " + std::to_string(n) + " bytes does not fit a 32-bit length field");
  }
  return static_cast<std::uint32_t>(n);
}

// Called before a dimension is narrowed to int32 for a header. Zero is accepted, so chunks without
// frames or pixels pass.
void check_dimension(std::int64_t v, const char* name) {
  if (v < 0 || v > kInt32Max) {
    throw ValueError(std::string("chunk ") + name + " " + std::to_string(v) +
                     " is outside the range of the format (0 to " + std::to_string(kInt32Max) + ")");
  }
}

// One reusable level-3 Zstandard context: each call makes a complete frame
// that records its content size, so every frame decodes on its own.
class ZstdFrames {
 public:
  ZstdFrames() : ctx_(ZSTD_createCCtx()) {
    if (!ctx_) throw RuntimeError("cannot create a Zstandard compression context");
  }
  // The buffer starts at Zstandard's worst-case size, so incompressible data fits too, and is then
  // cut to the bytes written. The context is reused between calls, so one object must not serve
  // two threads at once.
  std::vector<std::uint8_t> compress(const void* data, std::size_t n, int level = 3) {
    std::vector<std::uint8_t> out(ZSTD_compressBound(n));
    const std::size_t got = ZSTD_compressCCtx(ctx_.get(), out.data(), out.size(), data, n, level);
    // Zstandard returns either a size or an error code in the same integer, so this test has to
    // come before the value is used as a length.
    if (ZSTD_isError(got)) throw RuntimeError(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(got));
    out.resize(got);
    return out;
  }

 private:
  struct Free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  std::unique_ptr<ZSTD_CCtx, Free> ctx_;
};

// Makes one complete XZ stream with a CRC64 check from the input, so each frame's values can be
// decoded without the other frames.
std::vector<std::uint8_t> xz_stream(const void* data, std::size_t n) {
  std::vector<std::uint8_t> out(lzma_stream_buffer_bound(n));
  std::size_t out_pos = 0;
  // Preset 6 with a dictionary no larger than the input: a larger one finds
  // no more matches, while its encoder tables (about 94 MB at the preset's
  // 8 MiB) would be allocated and cleared for every small frame stream.
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 6)) throw RuntimeError("XZ compression failed (no preset 6)");
  // Doubles from the library's minimum of 4 KiB until the input fits: 10000 bytes give 4096, 8192,
  // then 16384. The preset's own size stays the upper limit.
  std::uint32_t dict = LZMA_DICT_SIZE_MIN;
  while (dict < n && dict < opt.dict_size) dict <<= 1;
  opt.dict_size = std::min(dict, opt.dict_size);
  // The chain points to opt and must end with the LZMA_VLI_UNKNOWN entry, which is how liblzma
  // finds its end.
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret ret = lzma_stream_buffer_encode(const_cast<lzma_filter*>(filters), LZMA_CHECK_CRC64, nullptr,
                                                 static_cast<const std::uint8_t*>(data), n, out.data(), &out_pos,
                                                 out.size());
  if (ret != LZMA_OK) throw RuntimeError("XZ compression failed (liblzma code " + std::to_string(ret) + ")");
  out.resize(out_pos);
  return out;
}

// Runs before any scaling, since one infinite weight would make the component's maximum infinite
// and its scale zero, and a NaN has no integer code. The error names the component and the index.
void check_finite(const NDArray<float>& values, const std::string& name) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      throw UnstorableWeightError("weight component '" + name + "' holds a non-finite weight (" +
                                      float_repr(values[i]) + " at index " + std::to_string(i) + ")",
                                  "finite");
    }
  }
}

// float16 bits of `values`, refusing weights that float16 cannot hold.
std::vector<std::uint16_t> to_float16(const float* values, std::size_t n, const std::string& name) {
  std::vector<std::uint16_t> bits(n);
  floats_to_halves(values, bits.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    // An exponent field of all ones is infinity or NaN in float16. The inputs have already passed
    // check_finite, so a hit here means overflow: 70000 becomes infinity, as the largest finite
    // half is 65504.
    if ((bits[i] & 0x7c00u) == 0x7c00u) {
      throw UnstorableWeightError("weight component '" + name + "' holds a weight beyond the float16 range (" +
                                      float_repr(values[i]) + " at index " + std::to_string(i) + ")",
                                  "within the float16 range");
    }
  }
  return bits;
}

// Gives 0 for an empty or all-zero component. It relies on check_finite having run, because
// std::max would pass over a NaN here without a sign.
double max_abs(const NDArray<float>& values) {
  float m = 0.0f;
  for (float v : values) m = std::max(m, std::fabs(v));
  return static_cast<double>(m);
}

template <typename Code>
void append_codes(std::vector<std::uint8_t>& payload, const NDArray<float>& values, double scale) {
  // The product is taken in single precision, like the weights themselves.
  const auto s = static_cast<float>(scale);
  const std::size_t at = payload.size();
  payload.resize(at + values.size() * sizeof(Code));
  // Taken after the resize, which may move the buffer. Codes are then written by memcpy, as the
  // payload may not be aligned for a two-byte code.
  auto* out = payload.data() + at;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float product = values[i] * s;
    const Code code = rint_clip<Code>(static_cast<double>(std::nearbyint(product)));
    std::memcpy(out + i * sizeof(Code), &code, sizeof(Code));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Dates

std::string iso_date_text(std::string_view text) {
  // A zone written as the name "UTC" is the "Z" of the stored text.
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  // Handles a trailing zone name by converting the text before it and then marking the result as
  // UTC. The recursion ends because each level drops at least these three letters.
  if (trimmed.size() > 3) {
    const std::string_view tail = trimmed.substr(trimmed.size() - 3);
    const bool utc = (tail[0] == 'U' || tail[0] == 'u') && (tail[1] == 'T' || tail[1] == 't') &&
                     (tail[2] == 'C' || tail[2] == 'c');
    if (utc) {
      std::string_view rest = trimmed.substr(0, trimmed.size() - 3);
      while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
      // A digit must come before the zone name, so that a word that merely ends in these letters
      // is not taken apart.
      if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.back()))) {
        std::string out = iso_date_text(rest);
        // "Z" is added only if the converted text has no zone yet. The searches start at 10 and 11
        // because the ten characters of YYYY-MM-DD hold hyphens that would otherwise look like a
        // negative offset.
        if (!out.ends_with('Z') && out.find('+', 10) == std::string::npos &&
            (out.size() <= 11 || out.find('-', 11) == std::string::npos)) {
          out += 'Z';
        }
        return out;
      }
    }
  }
  try {
    const ZonedDateTime parsed = parse_iso_datetime(text);
    const bool zulu = !text.empty() && (text.back() == 'Z' || text.back() == 'z');
    // A time without an offset is taken as UTC and gets "Z". Text that already ends in "Z" takes
    // the same path, so it keeps the short form and does not get a numeric offset.
    if (!parsed.utc_offset || zulu) return parsed.local.isoformat('T') + "Z";
    return parsed.isoformat('T');
  } catch (const ValueError&) {
    // Not a date-time we can read: keep the text and only mark its zone.
  }
  std::string s(text);
  // For unreadable text, only the first blank becomes the "T" between date and time, and only when
  // there is no "T" yet.
  if (s.find('T') == std::string::npos) {
    const auto blank = s.find(' ');
    if (blank != std::string::npos) s[blank] = 'T';
  }
  // Text that already carries "Z" or an offset after the date is returned without a second zone
  // mark.
  if (s.ends_with('Z')) return s;
  if (s.size() > 10 && s.find('+', 10) != std::string::npos) return s;
  if (s.size() > 11 && s.find('-', 11) != std::string::npos) return s;
  return s + "Z";
}

// ---------------------------------------------------------------------------
// Weights

WeightsPayload quantize_weight_components(const std::vector<NDArray<float>>& components,
                                          const std::vector<std::string>& names, int quantization_bit) {
  // Names are looked up by component index from here on, in error messages as well as in the
  // recipe, so both lists must run in parallel.
  if (components.size() != names.size()) {
    throw ValueError("weight components and names differ in count (" + std::to_string(components.size()) + " and " +
                     std::to_string(names.size()) + ")");
  }
  for (std::size_t k = 0; k < components.size(); ++k) check_finite(components[k], names[k]);

  WeightsPayload out;
  // Every width other than 8 and 16 lands here, so refusing unsupported widths is up to the
  // caller. All components, the decoder included, are then written one after another as float16,
  // and the recipe holds just the mode.
  if (quantization_bit != 8 && quantization_bit != 16) {
    std::size_t total = 0;
    for (const auto& c : components) total += c.size();
    out.payload.reserve(total * 2);
    for (std::size_t k = 0; k < components.size(); ++k) {
      const auto bits = to_float16(components[k].data(), components[k].size(), names[k]);
      append_bytes(out.payload, bits.data(), bits.size() * 2);
    }
    out.quant_info["mode"] = "float16";
    return out;
  }

  // The integer modes need at least a last component to treat as the decoder; without this check
  // the count of grid components below would wrap around.
  if (components.empty()) throw ValueError("the model exported no weight components");
  for (std::size_t k = 0; k < components.size(); ++k) {
    if (components[k].empty()) {
      throw ValueError("weight component '" + names[k] + "' has no weights; it cannot be quantised");
    }
  }
  // The code range is symmetric, so -128 and -32768 are not produced by scaling and a weight and
  // its negative get opposite codes.
  const double qmax = quantization_bit == 8 ? 127.0 : 32767.0;
  // The last component is the decoder and stays float16; the ones before it are grids. With a
  // single component there are no grids and the recipe's lists stay empty.
  const std::size_t grid_count = components.size() - 1;
  Json scales = Json::array(), sizes = Json::array(), grid_names = Json::array();
  for (std::size_t k = 0; k < grid_count; ++k) {
    const NDArray<float>& c = components[k];
    const double m = max_abs(c);
    // The small term keeps the scale finite for an all-zero grid, whose codes are then all 0. With
    // a maximum of 0.5 in 8 bits the scale is about 254, so a weight of 0.1 gives 25.4 and is
    // stored as 25; dividing by the scale restores about 0.098.
    const double scale = qmax / (m + 1e-9);
    if (quantization_bit == 8) {
      append_codes<std::int8_t>(out.payload, c, scale);
    } else {
      append_codes<std::int16_t>(out.payload, c, scale);
    }
    // Scales, sizes and names are pushed in payload order, one entry per grid. The payload has no
    // separators, so these lists are what tells where a grid ends; sizes count weights, not bytes.
    scales.push_back(scale);
    sizes.push_back(static_cast<std::int64_t>(c.size()));
    grid_names.push_back(names[k]);
    out.grid_max_abs.push_back(m);
  }
  const NDArray<float>& decoder = components.back();
  out.decoder_max_abs = max_abs(decoder);
  const auto bits = to_float16(decoder.data(), decoder.size(), names.back());
  append_bytes(out.payload, bits.data(), bits.size() * 2);

  out.quant_info["mode"] = "int" + std::to_string(quantization_bit) + "_per_tensor_f16dec";
  out.quant_info["scales"] = std::move(scales);
  out.quant_info["sizes"] = std::move(sizes);
  out.quant_info["components"] = std::move(grid_names);
  out.quant_info["decoder_size"] = static_cast<std::int64_t>(decoder.size());
  out.quant_info["decoder_name"] = names.back();
  return out;
}

// ---------------------------------------------------------------------------
// Mask

NDArray<bool> expand_block_validity(std::span<const bool> block_valid, std::int64_t n, std::int64_t h, std::int64_t w,
                                    std::int64_t bh, std::int64_t bw) {
  if (n < 0 || h < 0 || w < 0 || bh < 1 || bw < 1) {
    throw ValueError("invalid block expansion: frames " + std::to_string(n) + ", size " + std::to_string(h) + " x " +
                     std::to_string(w) + ", block " + std::to_string(bh) + " x " + std::to_string(bw));
  }
  // Rounds up so that a partial block at the lower or right edge still has its own entry: 10 rows
  // in blocks of 4 give 3 block rows.
  const std::int64_t hb = (h + bh - 1) / bh, wb = (w + bw - 1) / bw;
  const auto expected = static_cast<std::size_t>(n * hb * wb);
  if (block_valid.size() != expected) {
    throw ValueError("cannot reshape a block validity vector of " + std::to_string(block_valid.size()) +
                     " entries into (" + std::to_string(n) + ", " + std::to_string(hb) + ", " + std::to_string(wb) +
                     ")");
  }
  NDArray<bool> out(Shape{static_cast<std::size_t>(n * h * w)});
  bool* dst = out.data();
  for (std::int64_t t = 0; t < n; ++t) {
    for (std::int64_t r = 0; r < h; ++r) {
      // Finds the block row that covers pixel row r in frame t. With blocks of 4, row 9 reads
      // block row 2, and all columns of one block repeat the same entry.
      const bool* row = block_valid.data() + (t * hb + r / bh) * wb;
      for (std::int64_t c = 0; c < w; ++c) *dst++ = row[c / bw];
    }
  }
  return out;
}

// Writes a layout byte, three int32 fields (frames, height, width) and then one length-prefixed
// compressed bitmap per stored frame. The meaning is inverted on the way: the input marks pixels
// with data, the stored bits mark pixels without.
std::vector<std::uint8_t> encode_mask_blob(std::span<const bool> pixel_valid, std::int64_t n, std::int64_t h,
                                           std::int64_t w, bool static_layout) {
  check_dimension(n, "frame count");
  check_dimension(h, "height");
  check_dimension(w, "width");
  const auto plane = static_cast<std::size_t>(h * w);
  if (pixel_valid.size() != static_cast<std::size_t>(n) * plane) {
    throw ValueError("cannot reshape a pixel validity vector of " + std::to_string(pixel_valid.size()) +
                     " entries into (" + std::to_string(n) + ", " + std::to_string(h) + ", " + std::to_string(w) + ")");
  }

  // The static layout stores a single plane whatever n is, and the header records this stored
  // count, not the number of frames in the chunk.
  const std::int64_t frames = static_cast<std::int64_t>(static_layout ? 1 : n);
  std::vector<std::uint8_t> blob;
  append_le<std::uint8_t>(blob, static_layout ? 0 : 1);
  append_le<std::int32_t>(blob, static_cast<std::int32_t>(frames));
  append_le<std::int32_t>(blob, static_cast<std::int32_t>(h));
  append_le<std::int32_t>(blob, static_cast<std::int32_t>(w));

  ZstdFrames zstd;
  NDArray<bool> nodata(Shape{plane});
  std::vector<std::uint8_t> packed(packed_size(plane));
  for (std::int64_t f = 0; f < frames; ++f) {
    if (static_layout) {
      // A pixel is masked for the whole chunk only when no frame has data there.
      std::fill(nodata.begin(), nodata.end(), n > 0);
      // Starts with every pixel masked and clears it at the first frame with data. Validity of 0,
      // 1, 0 over three frames leaves the pixel unmasked. A chunk with no frames starts unmasked,
      // so it does not end up fully masked.
      for (std::int64_t t = 0; t < n; ++t) {
        const bool* valid = pixel_valid.data() + static_cast<std::size_t>(t) * plane;
        for (std::size_t i = 0; i < plane; ++i) nodata[i] = nodata[i] && !valid[i];
      }
    } else {
      const bool* valid = pixel_valid.data() + static_cast<std::size_t>(f) * plane;
      for (std::size_t i = 0; i < plane; ++i) nodata[i] = !valid[i];
    }
    packbits(nodata.data(), plane, packed.data());
    const auto frame = zstd.compress(packed.data(), packed.size());
    // The length has to precede each frame because compressed sizes differ and the blob has no
    // table of offsets for them.
    append_le<std::uint32_t>(blob, u32_length(frame.size(), "a compressed mask frame"));
    append_bytes(blob, frame.data(), frame.size());
  }
  return blob;
}

// ---------------------------------------------------------------------------
// Residuals

bool is_integer_dtype_name(const std::string& name) {
  static const char* const kNames[] = {"int8",   "int16", "int32", "int64", "uint8",    "uint16",   "uint32",
                                       "uint64", "byte",  "ubyte", "short", "ushort",   "intc",     "uintc",
                                       "int_",   "uint",  "intp",  "uintp", "longlong", "ulonglong"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  // Array-protocol codes: optional byte order, kind "i" or "u", byte width.
  std::string_view s(name);
  // Drops one byte-order mark, so "<i2" and ">i2" are both matched as "i2". Only the kind of type
  // matters here, not the order of its bytes.
  if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '=' || s[0] == '|')) s.remove_prefix(1);
  return s == "i1" || s == "i2" || s == "i4" || s == "i8" || s == "u1" || s == "u2" || s == "u4" || s == "u8" ||
         s == "b" || s == "B" || s == "h" || s == "H" || s == "i" || s == "I" || s == "l" || s == "L" || s == "q" ||
         s == "Q";
}

namespace {

// Accepts numbers, booleans and numeric text for a band scale. Text that does not parse is an
// error, so a damaged scale does not quietly switch the value mode.
double scale_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (const auto d = format_detail::parse_float_text(s)) return *d;
    throw ValueError("could not convert string to float: '" + s + "' (meta_info 'band_scales')");
  }
  throw TypeError("meta_info 'band_scales' entries must be numbers, got " + std::string(v.type_name()));
}

// Fractions are cut toward zero, so 2.9 counts as 2.
std::int64_t block_entry(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw TypeError("model configuration 'block_size' entries must be integers, got " + std::string(v.type_name()));
}

}  // namespace

// Chooses native values only if the band scales are known and usable, the source samples are
// integers and the model works on single pixels. Any other case returns the default mode, which
// uses a scale per frame.
ResidualValueMode settle_residual_value_mode(const Json& meta_info, const Json& config, std::int64_t n_bands) {
  ResidualValueMode mode;
  const Json* bs = (meta_info.is_object() && meta_info.contains("band_scales") && !meta_info["band_scales"].is_null())
                       ? &meta_info["band_scales"]
                       : nullptr;
  const Json* sdt = (meta_info.is_object() && meta_info.contains("src_dtype") && !meta_info["src_dtype"].is_null())
                        ? &meta_info["src_dtype"]
                        : nullptr;
  bool is_block = false;
  if (config.is_object() && !config.empty() && config.contains("block_size")) {
    const Json& blk = config["block_size"];
    if (!blk.is_array() || blk.size() < 2) {
      throw IndexError("model configuration 'block_size' needs two entries");
    }
    // Only the product of the first two entries counts, so a block of 1 x 1 still allows native
    // values while 1 x 2 rules them out.
    is_block = block_entry(blk[0]) * block_entry(blk[1]) != 1;
  }
  if (bs == nullptr || sdt == nullptr || is_block) return mode;
  if (!sdt->is_string() || !is_integer_dtype_name(sdt->get<std::string>())) return mode;

  std::vector<double> scales;
  if (bs->is_array()) {
    for (const Json& v : *bs) scales.push_back(scale_number(v));
  } else {
    scales.push_back(scale_number(*bs));
  }
  // A single scale stands for all bands: 0.01 with three bands becomes 0.01, 0.01, 0.01. Any other
  // mismatch in count makes the scales unusable below.
  if (scales.size() == 1 && n_bands > 1) scales.assign(static_cast<std::size_t>(n_bands), scales[0]);
  // Scales are used as divisors, so zero and negative ones are refused. A NaN fails the comparison
  // as well.
  const bool usable = static_cast<std::int64_t>(scales.size()) == n_bands &&
                      std::all_of(scales.begin(), scales.end(), [](double s) { return s > 0.0; });
  if (!usable) return mode;
  mode.native = true;
  mode.band_scales = std::move(scales);
  return mode;
}

std::vector<double> native_selection_thresholds(std::span<const double> requested,
                                                std::span<const double> band_scales) {
  const std::size_t c = band_scales.size();
  std::vector<double> req(requested.begin(), requested.end());
  if (req.size() == 1) req.assign(c, req[0]);
  if (req.size() != c) {
    throw ValueError("residual threshold has " + std::to_string(req.size()) + " values for " + std::to_string(c) +
                     " bands");
  }
  std::vector<double> out(c);
  // Rounding to a whole multiple of the band scale can be off by half a step, so that half is
  // taken off the requested threshold. A request of 3 with scale 2 selects at 2; a request of 0.5
  // with scale 2 would go negative and is held at 0.
  for (std::size_t b = 0; b < c; ++b) out[b] = std::max(req[b] - 0.5 * band_scales[b], 0.0);
  return out;
}

namespace {

// Quantises one frame's values, accumulates their errors and returns the
// value stream's raw bytes.
template <typename Code>
std::vector<std::uint8_t> frame_codes(const std::int64_t* local, const float* vals, std::size_t n, std::int64_t bands,
                                      const ResidualValueMode& mode, double frame_scale, ResidualBlob& blob) {
  std::vector<std::uint8_t> raw(n * sizeof(Code));
  for (std::size_t k = 0; k < n; ++k) {
    // Bands vary fastest in a flat position, so the remainder is the band: with 3 bands, position
    // 7 belongs to band 1. A frame starts at a multiple of the band count, so local positions work
    // as well as chunk-wide ones.
    const auto b = static_cast<std::size_t>(local[k] % bands);
    const double s = mode.native ? mode.band_scales[b] : frame_scale;
    const double v = static_cast<double>(vals[k]);
    const Code q = rint_clip<Code>(v / s);
    std::memcpy(raw.data() + k * sizeof(Code), &q, sizeof(Code));
    // The error is taken from the code after rounding and clipping. With a scale of 0.01, a value
    // of 0.123 becomes code 12 and adds an error of 0.003 to its band's sums.
    const double e = std::fabs(v - static_cast<double>(q) * s);
    blob.quant_sse[b] += e * e;
    blob.quant_sae[b] += e;
    blob.quant_max[b] = std::max(blob.quant_max[b], e);
  }
  return raw;
}

}  // namespace

ResidualBlob encode_residual_blob(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t bands,
                                  std::span<const std::int64_t> positions, std::span<const float> values,
                                  const ResidualValueMode& mode) {
  if (positions.size() != values.size()) {
    throw ValueError("outlier positions and values differ in count (" + std::to_string(positions.size()) + " and " +
                     std::to_string(values.size()) + ")");
  }
  ResidualBlob blob;
  // The band count is not checked until after the early return for an empty track, so a negative
  // one is treated as zero here.
  blob.quant_sse.assign(static_cast<std::size_t>(std::max<std::int64_t>(bands, 0)), 0.0);
  blob.quant_sae = blob.quant_sse;
  blob.quant_max = blob.quant_sse;
  blob.outlier_count = static_cast<std::int64_t>(positions.size());
  blob.mode = mode;

  std::vector<std::uint8_t>& out = blob.bytes;
  append_le<std::uint32_t>(out, 0);  // the main section is always empty
  if (positions.empty()) {
    // This byte tells whether a residual track follows. Without outliers it is 0 and the blob ends
    // here, at five bytes, with no header or offset table.
    append_le<std::uint8_t>(out, 0);
    return blob;
  }

  check_dimension(t, "frame count");
  check_dimension(h, "height");
  check_dimension(w, "width");
  check_dimension(bands, "band count");
  if (bands < 1) throw ValueError("a residual track needs at least one band");
  if (mode.native && static_cast<std::int64_t>(mode.band_scales.size()) != bands) {
    throw ValueError("native residual values need one scale per band (" + std::to_string(mode.band_scales.size()) +
                     " scales for " + std::to_string(bands) + " bands)");
  }
  // In-frame positions and their gaps are stored as int32.
  const std::int64_t frame_size = h * w * bands;
  // Dividing back detects a product that does not match its factors, and the test on h and w
  // avoids a division by zero. Exactly 2^31 values are allowed because the last position is then
  // 2^31 - 1, which still fits int32.
  if (h != 0 && w != 0 && (frame_size / w / h != bands || frame_size > kInt32Max + 1)) {
    throw ValueError("a chunk frame of " + std::to_string(h) + " x " + std::to_string(w) + " x " +
                     std::to_string(bands) + " values is too large for the residual format (at most 2^31 per frame)");
  }
  const std::int64_t total = frame_size * t;

  // Positions ascending, each value kept with its position.
  std::vector<std::size_t> order(positions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices, not the positions themselves, so that the values can follow in the same order.
  // The duplicate check, the split into frames and the non-negative gaps below all need ascending
  // positions.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
  std::vector<std::int64_t> pos(order.size());
  std::vector<float> val(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    pos[k] = positions[order[k]];
    val[k] = values[order[k]];
    if (pos[k] < 0 || pos[k] >= total) {
      throw ValueError("outlier position " + std::to_string(pos[k]) + " lies outside the chunk of " +
                       std::to_string(total) + " values");
    }
    // Comparing neighbours is enough to find duplicates because the positions are sorted. A
    // repeated position would give one pixel two corrections.
    if (k > 0 && pos[k] == pos[k - 1]) {
      throw ValueError("outlier position " + std::to_string(pos[k]) + " occurs more than once");
    }
    if (!std::isfinite(val[k])) {
      throw ValueError("outlier value at position " + std::to_string(pos[k]) + " is not finite (" + float_repr(val[k]) +
                       ")");
    }
  }
  order = {};

  double global_max_abs = 0.0;
  for (float v : val) global_max_abs = std::max(global_max_abs, std::fabs(static_cast<double>(v)));
  // A scale for the whole chunk that is only reported in the result; the frame records below use
  // the band scales or their own. The lower bound keeps it above zero when all values are 0.
  blob.outlier_value_scale = std::max(global_max_abs / 32767.0, 1e-6);

  bool int8_values = false;
  if (mode.native) {
    double max_dn = 0.0;
    for (std::size_t k = 0; k < pos.size(); ++k) {
      const double s = mode.band_scales[static_cast<std::size_t>(pos[k] % bands)];
      // Uses the multiple of the band scale that frame_codes will store, so the width is chosen
      // from the real codes. One code beyond 127 in any frame moves the whole chunk to int16.
      max_dn = std::max(max_dn, std::fabs(std::nearbyint(static_cast<double>(val[k]) / s)));
    }
    int8_values = max_dn <= 127.0;
    // Clipping would leave the value's excess uncorrected without a word: a
    // scale per frame holds any value instead.
    if (max_dn > 32767.0) blob.mode = ResidualValueMode{};
  }
  // Bound after the possible fallback above, so the frame loop must use this and not the mode
  // argument. The fallback happens only when int8 was already ruled out, so one-byte codes always
  // go with native scales.
  const ResidualValueMode& used = blob.mode;
  blob.vals_dtype = int8_values ? "int8" : "int16";

  // Header, the offset table (filled in as the frames are written), then the
  // frame records straight into the same buffer.
  append_le<std::uint8_t>(out, 1);
  append_le<std::int32_t>(out, static_cast<std::int32_t>(t));
  append_le<std::int32_t>(out, static_cast<std::int32_t>(h));
  append_le<std::int32_t>(out, static_cast<std::int32_t>(w));
  append_le<std::int32_t>(out, static_cast<std::int32_t>(bands));
  // The table has one entry more than there are frames, so frame f spans entry f to entry f + 1
  // and the last frame needs no special case.
  append_le<std::uint32_t>(out, u32_length(static_cast<std::size_t>(t) + 1, "a frame offset table"));
  const std::size_t table_at = out.size();
  out.resize(table_at + (static_cast<std::size_t>(t) + 1) * 8);
  const std::size_t data_at = out.size();
  // Offsets count from the end of the table, not from the start of the blob. The address is
  // computed anew on each call because appending records may move the buffer.
  const auto set_offset = [&](std::int64_t f) {
    const std::uint64_t offset = out.size() - data_at;
    std::memcpy(out.data() + table_at + static_cast<std::size_t>(f) * 8, &offset, 8);
  };

  ZstdFrames zstd;
  std::size_t k = 0;
  std::vector<std::int32_t> deltas;
  for (std::int64_t f = 0; f < t; ++f) {
    set_offset(f);
    const std::int64_t frame_end = (f + 1) * frame_size;
    // k and end only move forward through the sorted positions, so splitting them into frames
    // takes a single pass over the chunk.
    std::size_t end = k;
    while (end < pos.size() && pos[end] < frame_end) ++end;
    const std::size_t n = end - k;
    if (n == 0) {
      // An empty frame still gets a record with the usual fields: a scale of 1, then zero for the
      // position stream length, the value count and the value stream length, 16 bytes in all.
      append_le<float>(out, 1.0f);
      append_le<std::uint32_t>(out, 0);
      append_le<std::uint32_t>(out, 0);
      append_le<std::uint32_t>(out, 0);
      continue;
    }

    std::vector<std::int64_t> local(n);
    deltas.resize(n);
    std::int64_t previous = 0;
    for (std::size_t j = 0; j < n; ++j) {
      local[j] = pos[k + j] - f * frame_size;
      // Stores gaps instead of positions, as small numbers compress better. Local positions 5, 9
      // and 30 become 5, 4 and 21; the first gap counts from 0 in each frame, so no frame depends
      // on the one before.
      deltas[j] = static_cast<std::int32_t>(local[j] - previous);
      previous = local[j];
    }
    const auto pos_stream = zstd.compress(deltas.data(), n * sizeof(std::int32_t));

    double frame_scale = 1.0;
    if (!used.native) {
      double fmax = 0.0;
      for (std::size_t j = 0; j < n; ++j) fmax = std::max(fmax, std::fabs(static_cast<double>(val[k + j])));
      // Maps the frame's largest value to code 32767, so a large outlier in one frame does not
      // coarsen the others. A maximum of 3.2767 gives a scale of 0.0001; the lower bound prevents
      // a division by zero when the frame's values are all 0.
      frame_scale = std::max(fmax / 32767.0, 1e-6);
    }
    const auto raw = int8_values
                         ? frame_codes<std::int8_t>(local.data(), val.data() + k, n, bands, used, frame_scale, blob)
                         : frame_codes<std::int16_t>(local.data(), val.data() + k, n, bands, used, frame_scale, blob);
    const auto val_stream = xz_stream(raw.data(), raw.size());

    // With native values this field is just 1; the band scales are not written into the blob, so
    // they must reach a reader by another way.
    append_le<float>(out, static_cast<float>(frame_scale));
    append_le<std::uint32_t>(out, u32_length(pos_stream.size(), "a residual position stream"));
    append_bytes(out, pos_stream.data(), pos_stream.size());
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(n));
    append_le<std::uint32_t>(out, u32_length(val_stream.size(), "a residual value stream"));
    append_bytes(out, val_stream.data(), val_stream.size());
    blob.total_positions_bytes += pos_stream.size();
    blob.total_values_bytes += val_stream.size();
    k = end;
  }
  // Closes the table with the total length of the frame records, which is where the last frame
  // ends. For a chunk of t frames this is entry t.
  set_offset(t);
  return blob;
}

}  // namespace vesk
