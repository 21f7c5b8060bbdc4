/*
 * Turns a stored weights payload into float32 on the host, or describes it as a recipe of 32-bit
 * words for a device. decode_weights_from_raw picks one of four decoding paths by the mode text,
 * and each path checks the payload length before it allocates the output. The quantised paths turn
 * each scale into a multiplier and share the same int8 and int16 loops. packed_weights reads the
 * same quantisation information on its own, with stricter rules, and leaves the payload bytes as
 * they are; PackedWeights::decode leads back to the host path.
 */
#include "vesk/reader/weight_unpack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/reader/runtime_args.hpp"

namespace vesk {

// Codes and halves are copied out with memcpy in the host's byte order: the bytes 01 00 give 1
// here, but would give 256 on a big-endian host.
static_assert(std::endian::native == std::endian::little, "payloads are little-endian and read in place");

namespace {

using detail::text_of;
using detail::to_int;
using detail::to_real;

// The result refers into `d`, so it must not outlive the information it was read from.
const Json& require(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) throw KeyError(std::string("quantization info has no key '") + key + "'");
  return *it;
}

const Json& require_list(const Json& d, const char* key) {
  const Json& v = require(d, key);
  if (!v.is_array()) throw TypeError(std::string("quantization info '") + key + "' must be a list, got " + text_of(v));
  return v;
}

// The mode text; a value that is not text matches none of the layouts.
std::string mode_of(const Json& info) {
  auto it = info.find("mode");
  if (it == info.end()) return "float16";
  return text_of(*it);
}

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test has to come first: for a shorter text the subtraction would wrap and substr
  // would throw std::out_of_range.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// ---- dequantisation ----------------------------------------------------------

float multiplier(double scale) {
  // Division by zero would otherwise turn codes into infinities and NaN. The reciprocal is taken
  // in double and then narrowed, exactly as packed_weights does it, so host and device multiply by
  // the same float: scale 4 gives 0.25, and code -8 becomes -2.
  if (scale == 0.0) throw ValueError("quantization scale must not be zero");
  return static_cast<float>(1.0 / scale);
}

void dequantise_int8(const std::uint8_t* src, std::size_t n, float r, float* dst) {
  // The cast to int8_t restores the sign: byte 0xFF is code -1, not 255.
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<std::int8_t>(src[i])) * r;
}

void dequantise_int16(const std::uint8_t* src, std::size_t n, float r, float* dst) {
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t q;
    // memcpy because `src` may be an odd address, which a direct int16_t read does not allow.
    std::memcpy(&q, src + 2 * i, 2);
    dst[i] = static_cast<float>(q) * r;
  }
}

// Halves may start at any byte: they go through an aligned block buffer.
void widen_halves(const std::uint8_t* src, std::size_t n, float* dst) {
  constexpr std::size_t kBlock = 4096;
  std::uint16_t buf[kBlock];
  for (std::size_t done = 0; done < n;) {
    // The last block is shorter: 5000 halves go as 4096 and then 904. With n = 0 the loop never
    // runs.
    const std::size_t m = std::min(kBlock, n - done);
    std::memcpy(buf, src + 2 * done, 2 * m);
    halves_to_floats(buf, dst + done, m);
    done += m;
  }
}

// `width` is the bytes per code, 1 or 2 at every call; anything but 1 is read as int16.
void dequantise(const std::uint8_t* src, std::size_t n, int width, float r, float* dst) {
  if (width == 1) {
    dequantise_int8(src, n, r, dst);
  } else {
    dequantise_int16(src, n, r, dst);
  }
}

// Segment sizes of a per-tensor payload: each one non-negative, paired with a
// scale (a payload's lengths are checked against their sum by the caller).
struct Segments {
  std::vector<std::uint64_t> sizes;
  std::vector<double> scales;
  // Three sizes near the int64 maximum would already wrap a 64-bit sum, and a wrapped sum could
  // match a short payload by chance.
  unsigned __int128 total = 0;
  std::string listing;  // "[2, 2]"
};

Segments read_segments(const Json& sizes, const Json& scales) {
  Segments s;
  s.listing = "[";
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const std::int64_t n = to_int(sizes[k], "quantization size");
    if (n < 0) throw ValueError("quantization sizes must not be negative, got " + std::to_string(n));
    s.sizes.push_back(static_cast<std::uint64_t>(n));
    s.total += static_cast<std::uint64_t>(n);
    s.listing += (k ? ", " : "") + text_of(sizes[k]);
  }
  s.listing += "]";
  // Surplus scales are tolerated and ignored here, whereas packed_weights insists on equal
  // lengths.
  if (scales.size() < sizes.size()) {
    throw ValueError("quantization info has " + std::to_string(scales.size()) + " scales for " +
                     std::to_string(sizes.size()) + " sizes");
  }
  for (std::size_t k = 0; k < sizes.size(); ++k) s.scales.push_back(to_real(scales[k], "quantization scale"));
  return s;
}

// Dequantises the segments one after another from the front of `raw` into
// `out`, each with its own scale; returns how many values were written.
std::size_t dequantise_segments(std::span<const std::uint8_t> raw, const Segments& seg, int width, float* out) {
  // Counts values, not bytes: it indexes `out` directly and is multiplied by `width` for the
  // payload, so after 3 int16 codes the next segment starts at byte 6. Nothing is bounds-checked
  // here; callers compare the sum with the payload first.
  std::size_t off = 0;
  for (std::size_t k = 0; k < seg.sizes.size(); ++k) {
    const auto n = static_cast<std::size_t>(seg.sizes[k]);
    // The multiplier is computed even for an empty segment, so a zero scale throws there too.
    dequantise(raw.data() + off * static_cast<std::size_t>(width), n, width, multiplier(seg.scales[k]), out + off);
    off += n;
  }
  return off;
}

std::string u128(unsigned __int128 v) {
  // The loop below yields no digit for zero.
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

NDArray<float> decode_f16dec(std::span<const std::uint8_t> raw, const Json& q, int width) {
  const Json& scales = require_list(q, "scales");
  const Json& sizes = require_list(q, "sizes");
  const std::int64_t dec = to_int(require(q, "decoder_size"), "decoder_size");
  if (dec < 0) throw ValueError("decoder_size must not be negative, got " + std::to_string(dec));
  Segments seg = read_segments(sizes, scales);
  const unsigned __int128 grid_bytes = seg.total * static_cast<unsigned>(width);
  const unsigned __int128 dec_bytes = static_cast<unsigned __int128>(dec) * 2;
  // For int16 codes with sizes [2, 3] and decoder_size 4 this expects 10 + 8 = 18 bytes. Equality
  // is required, so trailing bytes are refused as well.
  if (grid_bytes + dec_bytes != raw.size()) {
    throw ValueError("per_tensor_f16dec size mismatch: expected " + u128(grid_bytes) + "+" + u128(dec_bytes) + "=" +
                     u128(grid_bytes + dec_bytes) + " bytes, got " + std::to_string(raw.size()));
  }
  // Both parts are now known to fit inside the payload.
  const auto n_grid = static_cast<std::size_t>(seg.total);
  const auto n_dec = static_cast<std::size_t>(dec);
  NDArray<float> out = NDArray<float>::uninitialized({n_grid + n_dec});
  const std::size_t off = dequantise_segments(raw, seg, width, out.data());
  // The halves follow the last code directly. After 3 int8 codes they start at byte 3, an odd
  // offset that widen_halves copes with. `off` equals n_grid, so the two parts together fill the
  // uninitialised array.
  widen_halves(raw.data() + static_cast<std::size_t>(grid_bytes), n_dec, out.data() + off);
  return out;
}

NDArray<float> decode_per_tensor(std::span<const std::uint8_t> raw, const Json& q, int width) {
  // With width 1 the remainder is always zero, so the message can only concern int16.
  if (raw.size() % static_cast<std::size_t>(width) != 0) {
    throw ValueError("int16 weights payload has an odd length of " + std::to_string(raw.size()) + " bytes");
  }
  const std::size_t values = raw.size() / static_cast<std::size_t>(width);
  const Json& scales = require_list(q, "scales");
  const Json& sizes = require_list(q, "sizes");
  Segments seg = read_segments(sizes, scales);
  if (seg.total != values) {
    throw ValueError("Per-tensor quant size mismatch: sizes=" + seg.listing + " sum to " + u128(seg.total) +
                     " but buffer has " + std::to_string(values) + " elements");
  }
  NDArray<float> out = NDArray<float>::uninitialized({values});
  dequantise_segments(raw, seg, width, out.data());
  return out;
}

NDArray<float> decode_whole(std::span<const std::uint8_t> raw, const Json& q, int width) {
  // Required here, while packed_weights takes a missing scale as 1.
  const double scale = to_real(require(q, "scale"), "scale");
  if (raw.size() % static_cast<std::size_t>(width) != 0) {
    throw ValueError("int16 weights payload has an odd length of " + std::to_string(raw.size()) + " bytes");
  }
  const std::size_t values = raw.size() / static_cast<std::size_t>(width);
  NDArray<float> out = NDArray<float>::uninitialized({values});
  dequantise(raw.data(), values, width, multiplier(scale), out.data());
  return out;
}

}  // namespace

NDArray<float> decode_weights_from_raw(std::span<const std::uint8_t> weights_raw, const Json& q_info) {
  if (!q_info.is_object()) throw TypeError("quantization info must be a dictionary, got " + text_of(q_info));
  const std::string mode = mode_of(q_info);
  if (mode == "int16_per_tensor_f16dec") return decode_f16dec(weights_raw, q_info, 2);
  if (mode == "int8_per_tensor_f16dec") return decode_f16dec(weights_raw, q_info, 1);
  if (mode == "int16_per_tensor") return decode_per_tensor(weights_raw, q_info, 2);
  if (mode == "int8_per_tensor") return decode_per_tensor(weights_raw, q_info, 1);
  if (mode == "int16") return decode_whole(weights_raw, q_info, 2);
  if (mode == "int8") return decode_whole(weights_raw, q_info, 1);
  // Reached by "float16" and by every text not matched above.
  if (weights_raw.size() % 2 != 0) {
    throw ValueError("float16 weights payload has an odd length of " + std::to_string(weights_raw.size()) + " bytes");
  }
  const std::size_t values = weights_raw.size() / 2;
  NDArray<float> out = NDArray<float>::uninitialized({values});
  widen_halves(weights_raw.data(), values, out.data());
  return out;
}

// ---- packing -------------------------------------------------------------------

NDArray<float> PackedWeights::decode() const {
  if (!raw) throw ValueError("packed weights hold no payload");
  return decode_weights_from_raw(*raw, info);
}

std::int64_t weights_nbytes(const NativeWeights& weights) {
  // An empty pointer in either form counts as zero bytes.
  if (const auto* f = std::get_if<FlatWeights>(&weights)) return *f ? static_cast<std::int64_t>((*f)->nbytes()) : 0;
  const auto& p = std::get<PackedWeightsPtr>(weights);
  return p ? p->nbytes() : 0;
}

PackedWeights packed_weights(ByteBuffer raw, const Json& info) {
  if (!raw) throw TypeError("raw must be a byte string, got nothing");
  if (!info.is_object()) throw TypeError("info must be a dictionary, got " + text_of(info));
  const std::string mode = mode_of(info);
  static constexpr std::string_view kModes[] = {"int8",
                                                "int16",
                                                "float16",
                                                "int8_per_tensor",
                                                "int16_per_tensor",
                                                "int8_per_tensor_f16dec",
                                                "int16_per_tensor_f16dec"};
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
    throw ValueError("Unsupported GPU quantization mode: " + mode);
  }
  // Neither prefix begins the other, so the order of the tests does not matter; what remains is
  // float16.
  const std::uint32_t kind = starts_with(mode, "int8") ? 0u : starts_with(mode, "int16") ? 1u : 2u;
  const std::size_t width = kind == 0 ? 1 : 2;

  struct Segment {
    std::int64_t count;
    std::uint32_t kind;
    double scale;
  };
  std::vector<Segment> segments;
  if (mode.find("per_tensor") != std::string::npos) {
    const Json& sizes = require(info, "sizes");
    const Json& scales = require(info, "scales");
    if (!sizes.is_array()) throw TypeError("quantization info 'sizes' must be a list, got " + text_of(sizes));
    if (!scales.is_array()) throw TypeError("quantization info 'scales' must be a list, got " + text_of(scales));
    if (sizes.size() != scales.size()) throw ValueError("Quantization sizes and scales differ in length");
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      segments.push_back({to_int(sizes[k], "quantization size"), kind, to_real(scales[k], "quantization scale")});
    }
    if (ends_with(mode, "_f16dec"))
      segments.push_back({to_int(require(info, "decoder_size"), "decoder_size"), 2u, 1.0});
  } else {
    if (raw->size() % width != 0) throw ValueError("Unaligned quantized payload");
    auto it = info.find("scale");
    const double scale = it == info.end() ? 1.0 : to_real(*it, "scale");
    segments.push_back({static_cast<std::int64_t>(raw->size() / width), kind, scale});
  }

  // Offsets are carried in 128 bits: sizes come from outside and their sum may
  // pass any fixed width before the final comparison with the payload.
  unsigned __int128 byte_offset = 0;
  unsigned __int128 element_offset = 0;
  std::vector<unsigned __int128> words;
  for (const Segment& s : segments) {
    // Stricter than the host decoder: empty segments and negative scales are refused, and so is an
    // empty payload in the unsegmented modes.
    if (s.count <= 0 || !std::isfinite(s.scale) || s.scale <= 0.0) {
      throw ValueError("Invalid quantization segment size or scale");
    }
    // An int8 grid of 3 codes would put the float16 decoder at byte 3 and is refused; 4 codes
    // pass.
    if (s.kind != 0 && byte_offset % 2 != 0) throw ValueError("Unaligned 16-bit weight segment");
    const float mult = static_cast<float>(1.0 / s.scale);
    // A tiny positive scale such as 1e-40 passes the test above, yet its reciprocal exceeds the
    // float range.
    if (!std::isfinite(mult)) throw ValueError("Nonfinite quantization multiplier");
    // int8 sizes [2, 2] with scales [2, 4] and decoder_size 3 give (0, 0, 2, 0, bits of 0.5), (2,
    // 2, 2, 0, bits of 0.25) and (4, 4, 3, 2, bits of 1), for a 10-byte payload.
    words.insert(words.end(), {byte_offset, element_offset, static_cast<unsigned __int128>(s.count), s.kind,
                               std::bit_cast<std::uint32_t>(mult)});
    byte_offset += static_cast<unsigned __int128>(s.count) * (s.kind == 0 ? 1u : 2u);
    element_offset += static_cast<unsigned __int128>(s.count);
  }
  // A payload whose byte offsets do not fit the 32-bit recipe words cannot be
  // described to the device either; it takes the same refusal.
  constexpr unsigned __int128 kMaxWord = std::numeric_limits<std::uint32_t>::max();
  // 320 words are 64 segments of five. The element total is tested separately because the words
  // hold only each segment's starting offset.
  bool fits = byte_offset == raw->size() && element_offset <= kMaxWord && words.size() <= 320;
  for (std::size_t i = 0; fits && i < words.size(); ++i) fits = words[i] <= kMaxWord;
  if (!fits) throw ValueError("Quantized recipe does not match the payload");

  PackedWeights out;
  // Moved only now, since the checks above still read the payload's size through `raw`.
  out.raw = std::move(raw);
  out.info = info;
  out.recipe.reserve(words.size());
  // Narrowing loses nothing, as each word was compared with the 32-bit maximum.
  for (auto w : words) out.recipe.push_back(static_cast<std::uint32_t>(w));
  out.count = static_cast<std::int64_t>(element_offset);
  return out;
}

}  // namespace vesk
