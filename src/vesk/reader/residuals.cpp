/*
 * Turns the residual section of one chunk into float corrections that can be queried by frame, by
 * pixel over time, or by a list of points. ReaderResiduals::load clears the old state and calls
 * decode, which splits the section into a main part and an outlier tail, works in local variables
 * and replaces the members at the end. The result is either a list of dense frames or a
 * ChunkedResidualBackend that keeps compressed records; queries test for the backend first. The
 * backend checks record framing and decodes positions in its constructor, then decodes value
 * streams on demand. Its queries change shared caches and counters without taking a lock.
 */
#include "vesk/reader/residuals.hpp"

#include <fmt/format.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <thread>

#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/native/work_pool.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk {

namespace {

// Four int32 dimensions (16 bytes) and a uint32 offset count (4 bytes) precede the offset table.
constexpr std::size_t kChunkedHead = 20;
// Decoding an xz stream of preset 9 needs about 65 MiB; nothing we read
// legitimately asks for more.
constexpr std::uint64_t kLzmaMemLimit = std::uint64_t{256} << 20;

// Copies through memcpy because fields sit at arbitrary byte offsets, where reading through a cast
// pointer could be misaligned. The caller must have checked that sizeof(T) bytes are present.
template <typename T>
T read_le(const std::uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    auto* b = reinterpret_cast<std::uint8_t*>(&v);
    std::reverse(b, b + sizeof(T));
  }
  return v;
}

// Cursor over a byte range that fails with a ValueError naming `what` when a
// field runs past the end.
class Reader {
 public:
  // Keeps a view and not a copy, so the bytes must outlive the reader and the spans that take()
  // returns.
  Reader(std::span<const std::uint8_t> b, std::string what) : b_(b), what_(std::move(what)) {}
  std::size_t pos() const { return pos_; }
  // Cannot wrap below zero, because pos_ advances only after need() has accepted the length.
  std::size_t remaining() const { return b_.size() - pos_; }
  template <typename T>
  T get(const char* field) {
    need(sizeof(T), field);
    T v = read_le<T>(b_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  // Returns a view into the source range and moves past it; a length of 0 gives an empty span and
  // leaves the position where it was.
  std::span<const std::uint8_t> take(std::size_t n, const char* field) {
    need(n, field);
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  void need(std::size_t n, const char* field) const {
    // Compares with what is left instead of adding n to pos_, so a huge length read from the data
    // cannot overflow the test.
    if (n > remaining()) {
      throw ValueError(fmt::format("{} truncated reading {}: {} bytes needed at offset {}, {} present", what_, field, n,
                                   pos_, remaining()));
    }
  }
  std::span<const std::uint8_t> b_;
  std::string what_;
  std::size_t pos_ = 0;
};

std::string shape_text(const ChunkShape& s) { return fmt::format("({}, {}, {}, {})", s[0], s[1], s[2], s[3]); }

std::int64_t checked_mul(std::int64_t a, std::int64_t b, const char* what) {
  std::int64_t r = 0;
  // The builtin returns true when the exact product does not fit in int64, so a product that
  // wrapped is not returned.
  if (__builtin_mul_overflow(a, b, &r)) throw ValueError(fmt::format("{} is too large", what));
  return r;
}

// Element count of a (T, H, W, C) shape whose dimensions are all at least 1.
std::int64_t element_count(const ChunkShape& s, const char* what) {
  // Zero and negative dimensions are refused before multiplying: two negative ones would otherwise
  // give a plausible positive count.
  for (auto d : s) {
    if (d < 1) throw ValueError(fmt::format("{} {} has a dimension below 1", what, shape_text(s)));
  }
  return checked_mul(checked_mul(checked_mul(s[0], s[1], what), s[2], what), s[3], what);
}

// One complete xz (or older lzma-alone) stream whose content must not exceed
// `max_output` bytes; a larger, damaged or truncated stream is a
// DecompressionError.
std::vector<std::uint8_t> lzma_decompress(std::span<const std::uint8_t> data, std::size_t max_output) {
  lzma_stream strm = LZMA_STREAM_INIT;
  // The auto decoder recognises both container formats from the first bytes. Exceeding the memory
  // limit is reported by lzma_code below, not here.
  if (lzma_auto_decoder(&strm, kLzmaMemLimit, 0) != LZMA_OK) {
    throw RuntimeError("lzma: cannot create a decoder");
  }
  // Frees the decoder on each way out, including the throws below and a failed allocation of the
  // output buffer.
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&strm};
  // Reserved at the full limit up front, so callers should pass the exact size they expect. The
  // vector is cut to the real length at the end.
  std::vector<std::uint8_t> out(max_output);
  std::uint8_t probe = 0;
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  bool probing = false;
  for (;;) {
    if (!probing && strm.avail_out == 0) {
      // The output is full: the stream must end without one more byte.
      probing = true;
      // Redirects output to one spare byte. The decoder can then consume the stream's trailing
      // index and checksums, while one surplus content byte becomes visible. With max_output 0
      // this happens before the first call.
      strm.next_out = &probe;
      strm.avail_out = 1;
    }
    // The whole input is supplied from the start, hence LZMA_FINISH. If the decoder still wants
    // more input, it makes no progress and returns LZMA_BUF_ERROR, reported below as truncation.
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    // Tested before the end of the stream, because the call that fills the spare byte may also
    // return LZMA_STREAM_END.
    if (probing && strm.avail_out == 0) {
      throw DecompressionError(fmt::format("lzma: stream holds more than the expected {} bytes", max_output));
    }
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      const char* why = ret == LZMA_BUF_ERROR        ? "truncated stream"
                        : ret == LZMA_FORMAT_ERROR   ? "not an xz or lzma stream"
                        : ret == LZMA_DATA_ERROR     ? "damaged data"
                        : ret == LZMA_MEMLIMIT_ERROR ? "stream needs too much memory"
                                                     : "decoder error";
      throw DecompressionError(fmt::format("lzma: {} (code {})", why, static_cast<int>(ret)));
    }
  }
  // While probing, avail_out describes the spare byte and not the buffer, so the full size is
  // used. Otherwise the unused room is subtracted: a limit of 8 with 2 bytes left gives 6.
  out.resize(probing ? max_output : max_output - strm.avail_out);
  return out;
}

// A stream of the named codec, "lzma" or "zstd" (the only two any writer
// stores). Another name is damage: decoding it as zstd would only report a
// misleading stream error, or none at all.
std::vector<std::uint8_t> decompress_named(const std::string& codec, std::span<const std::uint8_t> data,
                                           std::size_t max_output, const char* key) {
  // max_output is an upper limit here; a shorter result is returned as it is, and callers compare
  // the length themselves.
  if (codec == "lzma") return lzma_decompress(data, max_output);
  if (codec == "zstd") return fast_decompress(data, max_output);
  throw ValueError(fmt::format("residual_info '{}' names an unknown codec '{}' (lzma or zstd)", key, codec));
}

// ---- residual record access --------------------------------------------------------

const Json* lookup(const Json& info, const char* key) {
  // A record that is not an object, a missing key and an explicit null all count as absent. The
  // pointer refers into info, so it must not outlive it.
  if (!info.is_object()) return nullptr;
  auto it = info.find(key);
  if (it == info.end() || it->is_null()) return nullptr;
  return &*it;
}

// A value that is not a string comes back as its JSON text instead of failing: the number 5 gives
// "5", which then matches no known codec or layout name.
std::string text_of(const Json& info, const char* key, const char* fallback) {
  const Json* v = lookup(info, key);
  if (!v) return fallback;
  if (v->is_string()) return v->get<std::string>();
  return json_dumps(*v);
}

// The fallback stands in for an absent value only; a value of the wrong type throws, so damage
// does not pass as a default.
double number_of(const Json& info, const char* key, double fallback) {
  const Json* v = lookup(info, key);
  if (!v) return fallback;
  if (!v->is_number())
    throw ValueError(fmt::format("residual_info '{}' must be a number, got {}", key, json_dumps(*v)));
  return v->get<double>();
}

// Returns 0 for an absent key, so a caller that must tell absent from zero has to call lookup
// first, as decode does for the chunked layout.
std::int64_t integer_of(const Json& info, const char* key) {
  const Json* v = lookup(info, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Some writers of JSON store whole numbers as floats, so these are accepted and cut toward
    // zero: 3.7 gives 3. The bound lies just under 2^63 (about 9.223e18), beyond which the cast is
    // undefined; NaN and infinities fall through to the error.
    if (std::isfinite(d) && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  throw ValueError(fmt::format("residual_info '{}' must be an integer, got {}", key, json_dumps(*v)));
}

// A bare number is treated as a list of one. An absent key gives nullopt, while an empty array
// gives an empty list, which the backend's constructor then refuses because its length does not
// match the bands.
std::optional<std::vector<double>> numbers_of(const Json& info, const char* key) {
  const Json* v = lookup(info, key);
  if (!v) return std::nullopt;
  std::vector<double> out;
  if (v->is_number()) {
    out.push_back(v->get<double>());
  } else if (v->is_array()) {
    for (const auto& e : *v) {
      if (!e.is_number())
        throw ValueError(fmt::format("residual_info '{}' holds a non-number: {}", key, json_dumps(e)));
      out.push_back(e.get<double>());
    }
  } else {
    throw ValueError(fmt::format("residual_info '{}' must be a list of numbers, got {}", key, json_dumps(*v)));
  }
  return out;
}

}  // namespace

// ==== chunked outlier backend ===========================================================

ChunkedResidualBackend::ChunkedResidualBackend(std::vector<std::uint8_t> chunked_bytes,
                                               std::vector<std::uint64_t> offsets, std::int64_t T, std::int64_t H,
                                               std::int64_t W, std::int64_t C, std::string vals_codec,
                                               std::int64_t cache_size_arg, std::string value_mode,
                                               std::optional<std::vector<double>> band_scales, std::string vals_dtype)
    : cache_size(cache_size_arg),
      bytes_(std::move(chunked_bytes)),
      offsets_(std::move(offsets)),
      T_(T),
      H_(H),
      W_(W),
      C_(C),
      vals_codec_(std::move(vals_codec)),
      value_mode_(std::move(value_mode)),
      int8_values_(vals_dtype == "int8") {
  const ChunkShape s{T, H, W, C};
  // Called for its checks, with the count dropped: each dimension must be at least 1 and the
  // product must fit in int64. The divisions by C_ and the use of offsets_.front() below depend on
  // T and C being at least 1.
  element_count(s, "outlier section shape");
  if (vals_codec_ != "lzma" && vals_codec_ != "zstd") {
    throw ValueError(fmt::format("unknown outlier value codec '{}' (lzma or zstd)", vals_codec_));
  }
  frame_size_ = checked_mul(checked_mul(H, W, "outlier frame"), C, "outlier frame");
  // Positions are stored as int32 deltas: a frame larger than that cannot be addressed.
  if (frame_size_ > std::numeric_limits<std::int32_t>::max()) {
    throw ValueError(fmt::format("outlier frame of {} values is larger than the format addresses", frame_size_));
  }
  // Record t spans offsets[t] to offsets[t + 1], so T frames need one closing offset more.
  if (offsets_.size() != static_cast<std::size_t>(T) + 1) {
    throw ValueError(fmt::format("chunked_v1 offset count mismatch: expected {}, got {}", T + 1, offsets_.size()));
  }
  if (offsets_.front() != 0) throw ValueError(fmt::format("chunked_v1 first offset is {}, not 0", offsets_.front()));
  // With a first offset of 0, no descent and the last offset inside the bytes, each slice that
  // record() cuts is in range. Equal neighbours pass this loop, but the empty record they describe
  // fails below when its frame scale is read.
  for (std::size_t f = 0; f + 1 < offsets_.size(); ++f) {
    if (offsets_[f + 1] < offsets_[f]) {
      throw ValueError(
          fmt::format("chunked_v1 offsets descend at frame {}: {} after {}", f, offsets_[f + 1], offsets_[f]));
    }
  }
  if (offsets_.back() > bytes_.size()) {
    throw ValueError(fmt::format("chunked_v1 records area truncated: the offsets need {} bytes, {} present",
                                 offsets_.back(), bytes_.size()));
  }
  // Every record's fixed fields and stream lengths, so that a frame query
  // never reads outside its record.
  std::vector<std::int64_t> scratch_positions;
  // Slice bounds into pos_all_, one more than the frames. Frames with 2, 0 and 3 outliers give 0,
  // 2, 2, 5.
  pos_start_.assign(static_cast<std::size_t>(T_) + 1, 0);
  for (std::int64_t t = 0; t < T_; ++t) {
    // Set before the early continue below, so a frame without outliers still gets a valid, empty
    // slice.
    pos_start_[static_cast<std::size_t>(t)] = pos_all_.size();
    Reader r(record(t), fmt::format("outlier record of frame {}", t));
    // The field order must match decode_record and check_value_stream: float scale, position
    // length, position stream, outlier count, value length, value stream.
    r.get<float>("frame scale");
    const auto p = r.get<std::uint32_t>("position length");
    const auto pos = r.take(p, "position stream");
    const auto n = r.get<std::uint32_t>("outlier count");
    const auto v = r.get<std::uint32_t>("value length");
    r.take(v, "value stream");
    // The stream lengths above are checked even for an empty record, but its streams are not
    // inspected.
    if (n == 0) continue;
    // Positions in a frame are distinct, so a larger count is impossible. Refusing it here also
    // limits the buffers that the decoding below allocates.
    if (n > static_cast<std::uint64_t>(frame_size_)) {
      throw ValueError(
          fmt::format("outlier record of frame {} counts {} outliers in a frame of {} values", t, n, frame_size_));
    }
    // Reads the size from the zstd frame header without decoding. The special results for an
    // unknown size or a bad header lie at the top of the 64-bit range and cannot equal n * 4, so
    // they are refused too.
    const unsigned long long declared = ZSTD_getFrameContentSize(pos.data(), pos.size());
    if (declared != static_cast<unsigned long long>(n) * 4) {
      throw ValueError(fmt::format("outlier record of frame {}: position stream does not hold {} positions", t, n));
    }
    // Positions are cheap to decode (one small zstd frame with its checksum):
    // all are decoded once here; the costlier value streams are checked by
    // their headers and decoded when a query needs them.
    decode_positions(t, pos, n, scratch_positions);
    // Positions stay relative to their own frame, so pos_all_ ascends within a frame's slice but
    // not across slices. Searches must stay between two neighbouring entries of pos_start_.
    pos_all_.insert(pos_all_.end(), scratch_positions.begin(), scratch_positions.end());
    check_value_stream(t, n);
  }
  // Closes the last frame's slice; pixel_series_direct reads entry t + 1 for the final frame as
  // well.
  pos_start_.back() = pos_all_.size();
  // Band scales apply in the "native" mode alone. When band_scales_ stays unset, decode_record
  // multiplies by the scale stored in the frame's record.
  if (value_mode_ == "native" && band_scales) {
    std::vector<float> scales(band_scales->begin(), band_scales->end());
    if (scales.size() == 1 && C_ > 1) scales.assign(static_cast<std::size_t>(C_), scales[0]);
    // decode_record indexes the scales by band number without a check, so there must be exactly
    // one for each band.
    if (static_cast<std::int64_t>(scales.size()) != C_) {
      throw ValueError(fmt::format("band_scales holds {} scales for {} bands", scales.size(), C_));
    }
    band_scales_ = std::move(scales);
  }
}

// Rebuilds positions by a running sum of int32 deltas, the first being the position itself: deltas
// 5, 3, 10 give 5, 8, 18. The constructor uses it to fill pos_all_, and decode_record uses it
// again for its own result, so both see the same order.
void ChunkedResidualBackend::decode_positions(std::int64_t t, std::span<const std::uint8_t> pos_stream,
                                              std::uint32_t n, std::vector<std::int64_t>& positions) const {
  const auto pos_bytes = fast_decompress(pos_stream, std::size_t{n} * 4);
  // The limit passed above stops longer output; this catches a shorter one before the loop reads 4
  // bytes for each outlier.
  if (pos_bytes.size() != std::size_t{n} * 4) {
    throw DecompressionError(
        fmt::format("residual frame {}: position stream holds {} bytes for {} outliers", t, pos_bytes.size(), n));
  }
  positions.resize(n);
  // The sum is 64 bits wide. The previous position is below 2^31, so adding one more int32 delta
  // cannot overflow before the range test.
  std::int64_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc += read_le<std::int32_t>(pos_bytes.data() + 4 * i);
    // Ascending and inside the frame: the dense scatter and the searches rely on it.
    if (acc < 0 || acc >= frame_size_ || (i > 0 && acc <= positions[i - 1])) {
      throw ValueError(
          fmt::format("residual frame {}: outlier position {} is outside the frame of {} values or "
                      "not ascending",
                      t, acc, frame_size_));
    }
    positions[i] = acc;
  }
}

// The value stream's own account of its length, read from its headers
// without decoding it: the zstd frame header, the xz index (through the
// stream footer) or the lzma-alone header. A record whose stream does not
// promise exactly its outliers' bytes is refused at load instead of at the
// first query that touches the frame.
void ChunkedResidualBackend::check_value_stream(std::int64_t t, std::uint32_t n) const {
  // Walks the record again to reach the value stream. The constructor has already checked these
  // lengths and calls this for frames with at least one outlier.
  Reader r(record(t), "outlier record");
  r.get<float>("frame scale");
  r.take(r.get<std::uint32_t>("position length"), "position stream");
  r.get<std::uint32_t>("outlier count");
  const auto v = r.take(r.get<std::uint32_t>("value length"), "value stream");
  // One byte for each int8 value, otherwise two: 3 outliers need 3 or 6 bytes.
  const std::uint64_t want = std::uint64_t{n} * (int8_values_ ? 1u : 2u);
  // Builds the error and leaves the throw to the caller, so the exits stay visible at each check.
  auto bad = [&](const std::string& why) {
    return ValueError(fmt::format("outlier record of frame {}: value stream {}", t, why));
  };
  if (vals_codec_ == "zstd") {
    // A zstd header that leaves out the content size is refused as well, because the unknown
    // marker does not equal the wanted size.
    if (ZSTD_getFrameContentSize(v.data(), v.size()) != want) throw bad(fmt::format("does not hold {} bytes", want));
    return;
  }
  static constexpr std::uint8_t kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  // An xz stream begins with a header and ends with a footer of the same size, so anything shorter
  // than both cannot be one and is tried as lzma-alone.
  if (v.size() >= 2 * LZMA_STREAM_HEADER_SIZE && std::memcmp(v.data(), kXzMagic, 6) == 0) {
    lzma_stream_flags footer;
    // The footer is the last LZMA_STREAM_HEADER_SIZE bytes and gives the size of the index before
    // it. That size is bounded here so that the subtraction for in_pos cannot wrap.
    if (lzma_stream_footer_decode(&footer, v.data() + v.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK ||
        footer.backward_size > v.size() - 2 * LZMA_STREAM_HEADER_SIZE) {
      throw bad("has a damaged xz footer");
    }
    lzma_index* index = nullptr;
    std::uint64_t memlimit = kLzmaMemLimit;
    // The index ends where the footer starts. In a 100-byte stream with 12-byte header and footer
    // and an 8-byte index, it covers bytes 80 to 88.
    std::size_t in_pos = v.size() - LZMA_STREAM_HEADER_SIZE - static_cast<std::size_t>(footer.backward_size);
    if (lzma_index_buffer_decode(&index, &memlimit, nullptr, v.data(), &in_pos,
                                 v.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
      throw bad("has a damaged xz index");
    }
    // Read before the index is freed. The index exists only after a successful decode, so the
    // failing path above has nothing to release.
    const std::uint64_t size = lzma_index_uncompressed_size(index);
    lzma_index_end(index, nullptr);
    if (size != want) throw bad(fmt::format("holds {} bytes, its outliers need {}", size, want));
    return;
  }
  // lzma-alone: properties, dictionary size, then the size (all ones: unknown).
  if (v.size() < 13) throw bad("is too short for an xz or lzma stream");
  // The size follows one byte of properties and four of dictionary size, hence offset 5 and the
  // 13-byte minimum.
  const std::uint64_t size = read_le<std::uint64_t>(v.data() + 5);
  // An unknown size is let through, since the header cannot settle it; decode_record then compares
  // the decoded length with the outlier count.
  if (size != ~std::uint64_t{0} && size != want) {
    throw bad(fmt::format("holds {} bytes, its outliers need {}", size, want));
  }
}

// The single place where a frame number is checked for the backend; a negative number is an error
// and is not counted from the end. The result is a view into bytes_ and is valid as long as the
// backend.
std::span<const std::uint8_t> ChunkedResidualBackend::record(std::int64_t t) const {
  if (t < 0 || t >= T_) throw IndexError(fmt::format("residual frame {} is out of range for {} frames", t, T_));
  const auto begin = offsets_[static_cast<std::size_t>(t)];
  const auto end = offsets_[static_cast<std::size_t>(t) + 1];
  return std::span<const std::uint8_t>(bytes_).subspan(begin, end - begin);
}

// Decodes without looking in or filling the cache, and counts the frame if it holds outliers.
// Frames without outliers have no stream to decode and are not counted.
OutlierFrame ChunkedResidualBackend::decode_frame_outliers_uncached(std::int64_t t) const {
  OutlierFrame out = decode_record(t);
  if (!out.positions.empty()) ++frames_decoded_;
  return out;
}

// Reads members without changing them, which lets pixel_series_direct run it on several pool
// threads at once. Counting decoded frames is therefore left to the callers.
OutlierFrame ChunkedResidualBackend::decode_record(std::int64_t t) const {
  Reader r(record(t), fmt::format("outlier record of frame {}", t));
  const float frame_scale = r.get<float>("frame scale");
  const auto p = r.get<std::uint32_t>("position length");
  const auto pos_stream = r.take(p, "position stream");
  const auto n = r.get<std::uint32_t>("outlier count");
  const auto v = r.get<std::uint32_t>("value length");
  OutlierFrame out;
  // An empty record gives an empty frame, which callers treat as all zeros.
  if (n == 0) return out;
  const auto val_stream = r.take(v, "value stream");

  decode_positions(t, pos_stream, n, out.positions);

  const std::size_t elem = int8_values_ ? 1 : 2;
  // Value streams are only checked by their headers at load (decoding them all
  // would undo the lazy loading), so damage inside one surfaces here, for its
  // frame alone.
  std::vector<std::uint8_t> val_bytes;
  // Adds the frame number to decoder errors and turns them into one error type. Exceptions outside
  // the VESKError family, such as a failed allocation, pass unchanged and so are not mistaken for
  // damage.
  try {
    val_bytes = decompress_named(vals_codec_, val_stream, std::size_t{n} * elem, "outlier_vals_codec");
  } catch (const VESKError& e) {
    throw DecompressionError(fmt::format("residual frame {}: value stream is damaged: {}", t, e.what()));
  }
  // Needed for a stream that ends cleanly but early, for example an lzma-alone stream whose header
  // left its size unknown.
  if (val_bytes.size() != std::size_t{n} * elem) {
    throw DecompressionError(
        fmt::format("residual frame {}: value stream holds {} bytes for {} outliers", t, val_bytes.size(), n));
  }
  out.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The signed casts keep negative corrections: the byte 0xFE is -2, not 254.
    out.values[i] = int8_values_ ? static_cast<float>(static_cast<std::int8_t>(val_bytes[i]))
                                 : static_cast<float>(read_le<std::int16_t>(val_bytes.data() + 2 * i));
  }
  // Band scales replace the frame scale and are not combined with it. Bands lie next to each other
  // within a pixel, so position % C_ is the band: with 3 bands, position 7 is band 1 of pixel 2.
  if (band_scales_) {
    const auto& bs = *band_scales_;
    for (std::size_t i = 0; i < n; ++i) out.values[i] *= bs[static_cast<std::size_t>(out.positions[i] % C_)];
  } else {
    for (auto& x : out.values) x *= frame_scale;
  }
  return out;
}

// Serves a frame through a least-recently-used cache held in a vector, oldest entry first. The
// shared pointer keeps a frame alive for its caller after eviction.
std::shared_ptr<const OutlierFrame> ChunkedResidualBackend::decode_frame_outliers(std::int64_t t) {
  auto it = std::find_if(sparse_cache_.begin(), sparse_cache_.end(), [t](const auto& e) { return e.first == t; });
  if (it != sparse_cache_.end()) {
    // Moved out before the erase, which invalidates the iterator, and pushed back as the newest
    // entry. The byte total does not change on a hit.
    auto entry = std::move(*it);
    sparse_cache_.erase(it);
    sparse_cache_.push_back(std::move(entry));
    return sparse_cache_.back().second;
  }
  // A frame number out of range throws here, before the cache is touched.
  auto pair = std::make_shared<const OutlierFrame>(decode_frame_outliers_uncached(t));
  const std::size_t size = pair->nbytes();
  // A frame larger than the whole budget is served but never kept.
  if (size <= sparse_cache_limit) {
    // Drops the oldest entries until both the byte budget and the frame count have room for the
    // new one. The loop can empty the cache, and the new frame then fits because its size was
    // tested above.
    while (!sparse_cache_.empty() &&
           (sparse_cache_bytes_ + size > sparse_cache_limit || sparse_cache_.size() >= SPARSE_CACHE_MAX_FRAMES)) {
      // Must come before the erase, since the size is taken from the entry that is about to go.
      // The total has to match the cached frames or eviction goes wrong.
      sparse_cache_bytes_ -= sparse_cache_.front().second->nbytes();
      sparse_cache_.erase(sparse_cache_.begin());
    }
    sparse_cache_.emplace_back(t, pair);
    sparse_cache_bytes_ += size;
  }
  return pair;
}

// Builds a full H x W x C frame from the sparse outliers and keeps it in a second cache, limited
// by the number of frames instead of bytes. The sparse frame stays in its own cache too.
std::shared_ptr<const NDArray<float>> ChunkedResidualBackend::get_frame(std::int64_t t) {
  auto it = std::find_if(dense_cache_.begin(), dense_cache_.end(), [t](const auto& e) { return e.first == t; });
  if (it != dense_cache_.end()) {
    auto entry = std::move(*it);
    dense_cache_.erase(it);
    dense_cache_.push_back(std::move(entry));
    return dense_cache_.back().second;
  }
  const auto pair = decode_frame_outliers(t);
  auto frame = std::make_shared<NDArray<float>>(
      Shape{static_cast<std::size_t>(H_), static_cast<std::size_t>(W_), static_cast<std::size_t>(C_)});
  float* d = frame->data();
  // Writes the outliers alone and relies on the new array starting at zero. Positions were checked
  // against the frame size when decoded, so no bounds test is needed.
  for (std::size_t i = 0; i < pair->positions.size(); ++i) d[pair->positions[i]] = pair->values[i];
  dense_cache_.emplace_back(t, frame);
  // The new frame goes in first and the oldest leaves if the limit is passed. With a cache size of
  // 0 or less the new frame itself is dropped at once, while the local pointer still returns it.
  if (static_cast<std::int64_t>(dense_cache_.size()) > std::max<std::int64_t>(cache_size, 0)) {
    dense_cache_.erase(dense_cache_.begin());
  }
  return frame;
}

// Lists the outliers of all frames as pixel, frame, band and value, sorted by pixel, so that a
// later series is two binary searches. Each frame is fetched through the sparse cache, so a build
// also changes what that cache holds.
void ChunkedResidualBackend::build_pixel_index() {
  std::vector<std::int64_t> spat;
  std::vector<std::int32_t> frames;
  std::vector<std::int16_t> bands;
  std::vector<float> vals;
  for (std::int64_t t = 0; t < T_; ++t) {
    const auto pair = decode_frame_outliers(t);
    for (std::size_t i = 0; i < pair->positions.size(); ++i) {
      // Splits a flat position into pixel and band: with W 10 and 3 bands, position 37 is band 1
      // of pixel 12, that is row 1, column 2.
      spat.push_back(pair->positions[i] / C_);
      bands.push_back(static_cast<std::int16_t>(pair->positions[i] % C_));
      frames.push_back(static_cast<std::int32_t>(t));
      vals.push_back(pair->values[i]);
    }
  }
  // Sorts an index instead of the data, so that one order can be applied to the four parallel
  // arrays.
  std::vector<std::size_t> order(spat.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable: within one pixel, entries stay in frame order, then band order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return spat[a] < spat[b]; });
  pix_spat_.resize(order.size());
  pix_t_.resize(order.size());
  pix_band_.resize(order.size());
  pix_val_.resize(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    pix_spat_[i] = spat[order[i]];
    pix_t_[i] = frames[order[i]];
    pix_band_[i] = bands[order[i]];
    pix_val_[i] = vals[order[i]];
  }
  // Set last: if decoding a frame throws, the index still counts as not built and the next call
  // that needs it starts again.
  pix_built_ = true;
}

// A series touches one pixel of every frame: from a cold reader it pays to
// find the frames that hold the pixel among the positions kept since
// construction and decode only their values.
constexpr int kDirectSeriesCalls = 4;
// Controls how hits are shared out below: fewer than 6 hits stay on the calling thread, and 10
// hits ask for 3 participants.
constexpr std::size_t kFramesPerThread = 3;

// Builds one pixel's series without the index, by searching the positions kept in pos_all_ and
// decoding just the frames that hold the pixel. The other rows of the result are not written and
// rely on the array starting at zero.
NDArray<float> ChunkedResidualBackend::pixel_series_direct(std::int64_t row, std::int64_t col) {
  NDArray<float> out(Shape{static_cast<std::size_t>(T_), static_cast<std::size_t>(C_)});
  // Half-open range of the pixel's flat positions, one for each band. With W 10 and 3 bands, row 1
  // and column 2 give 36 to 39.
  const std::int64_t lo = (row * W_ + col) * C_, hi = lo + C_;
  // The frames holding the pixel, with the index of its first outlier.
  std::vector<std::pair<std::int64_t, std::size_t>> hits;
  for (std::int64_t t = 0; t < T_; ++t) {
    const auto b = pos_all_.begin() + static_cast<std::ptrdiff_t>(pos_start_[static_cast<std::size_t>(t)]);
    const auto e = pos_all_.begin() + static_cast<std::ptrdiff_t>(pos_start_[static_cast<std::size_t>(t) + 1]);
    // Finds the first position at or after lo; the pixel has an outlier in this frame if that
    // position is also below hi. The offset from b is equally an index into the decoded frame,
    // because both lists come from the same position stream.
    const auto it = std::lower_bound(b, e, lo);
    if (it != e && *it < hi) hits.emplace_back(t, static_cast<std::size_t>(it - b));
  }
  // Copies the run of outliers that starts at the known index and stops at the first position past
  // the pixel; position - lo is the band.
  auto take = [&](std::int64_t t, std::size_t first, const OutlierFrame& frame) {
    for (std::size_t k = first; k < frame.positions.size() && frame.positions[k] < hi; ++k) {
      out(static_cast<std::size_t>(t), static_cast<std::size_t>(frame.positions[k] - lo)) = frame.values[k];
    }
  };
  // Value streams decode one by one into a fresh decoder each: with several
  // frames to decode, spread them over the shared pool, one participant per
  // few frames (results are not cached).
  const std::size_t participants = hits.size() / kFramesPerThread;
  // Few hits go through the sparse cache and may be answered from it. The parallel branch below
  // neither reads nor fills that cache, whose vector must not be changed by several threads.
  if (participants < 2) {
    for (const auto& [t, first] : hits) take(t, first, *decode_frame_outliers(t));
    return out;
  }
  // One slot for each hit, sized beforehand, so workers write to separate elements and need no
  // lock.
  std::vector<OutlierFrame> frames(hits.size());
  const auto capacity = static_cast<std::size_t>(native::detail::pool_capacity());
  native::detail::parallel_for(hits.size(), static_cast<int>(std::min(participants, capacity)),
                               [&](int, std::size_t i) { frames[i] = decode_record(hits[i].first); });
  // Counting and copying happen on the calling thread once the decoding is done, so the counter is
  // not touched by the workers.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (!frames[i].positions.empty()) ++frames_decoded_;
    take(hits[i].first, hits[i].second, frames[i]);
  }
  return out;
}

// The first kDirectSeriesCalls requests are answered directly; the next one builds the index,
// which serves the later ones. The row and column are not checked here:
// ReaderResiduals::get_pixel_series does that before calling.
NDArray<float> ChunkedResidualBackend::get_pixel_series(std::int64_t row, std::int64_t col) {
  if (!pix_built_ && direct_series_calls_ < kDirectSeriesCalls) {
    ++direct_series_calls_;
    return pixel_series_direct(row, col);
  }
  if (!pix_built_) build_pixel_index();
  NDArray<float> out(Shape{static_cast<std::size_t>(T_), static_cast<std::size_t>(C_)});
  const std::int64_t s = row * W_ + col;
  // The two searches bound the run of entries with this pixel number. A pixel without outliers
  // gives an empty run and leaves the result unwritten.
  const auto lo = std::lower_bound(pix_spat_.begin(), pix_spat_.end(), s) - pix_spat_.begin();
  const auto hi = std::upper_bound(pix_spat_.begin(), pix_spat_.end(), s) - pix_spat_.begin();
  for (auto i = lo; i < hi; ++i) {
    const auto k = static_cast<std::size_t>(i);
    out(static_cast<std::size_t>(pix_t_[k]), static_cast<std::size_t>(pix_band_[k])) = pix_val_[k];
  }
  return out;
}

NDArray<float> ChunkedResidualBackend::get_points(std::int64_t t, std::span<const std::int64_t> rows,
                                                  std::span<const std::int64_t> cols) {
  // The loops below index cols with the bounds of rows.
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  const auto pair = decode_frame_outliers(t);
  const std::size_t n_points = rows.size();
  const auto c = static_cast<std::size_t>(C_);
  NDArray<float> out(Shape{n_points, c});
  const auto& pos = pair->positions;
  if (pos.empty() || n_points == 0) return out;
  std::vector<std::int64_t> pixel(n_points);
  // Flattens each point to the pixel number that position / C_ gives, so points and outliers can
  // be compared directly. Rows and columns must already be in range.
  for (std::size_t n = 0; n < n_points; ++n) pixel[n] = rows[n] * W_ + cols[n];
  bool increasing = true;
  // Strictly increasing, so equal neighbours also rule out the first method: it finds one point
  // for each outlier and would leave a repeated point unfilled.
  for (std::size_t n = 1; n < n_points && increasing; ++n) increasing = pixel[n] > pixel[n - 1];
  if (pos.size() < n_points && increasing) {
    // Few outliers, sorted distinct points: find each outlier's point.
    for (std::size_t j = 0; j < pos.size(); ++j) {
      const std::int64_t q = pos[j] / C_;
      const auto k = static_cast<std::size_t>(std::lower_bound(pixel.begin(), pixel.end(), q) - pixel.begin());
      // lower_bound gives the place where q would belong, which may be the end or another pixel,
      // so both are tested before writing.
      if (k < n_points && pixel[k] == q) out(k, static_cast<std::size_t>(pos[j] % C_)) = pair->values[j];
    }
  } else {
    // Any points: look every (point, band) up among the frame's outliers.
    for (std::size_t n = 0; n < n_points; ++n) {
      for (std::size_t b = 0; b < c; ++b) {
        // Flat position of this band of the point, searched in the ascending outlier list. This
        // works for repeated and unordered points, at the cost of one search for each point and
        // band.
        const std::int64_t target = pixel[n] * C_ + static_cast<std::int64_t>(b);
        const auto k = static_cast<std::size_t>(std::lower_bound(pos.begin(), pos.end(), target) - pos.begin());
        if (k < pos.size() && pos[k] == target) out(n, b) = pair->values[k];
      }
    }
  }
  return out;
}

// Lists frame numbers from least to most recently used, so the first one is the next to be
// evicted.
std::vector<std::int64_t> ChunkedResidualBackend::sparse_cache_keys() const {
  std::vector<std::int64_t> keys;
  for (const auto& e : sparse_cache_) keys.push_back(e.first);
  return keys;
}

// Same order as the sparse list: the first entry leaves next.
std::vector<std::int64_t> ChunkedResidualBackend::dense_cache_keys() const {
  std::vector<std::int64_t> keys;
  for (const auto& e : dense_cache_) keys.push_back(e.first);
  return keys;
}

// ==== residual section ====================================================================

namespace {

// The count is the one declared in residual_info; it is not summed from the records.
struct ChunkedResult {
  std::unique_ptr<ChunkedResidualBackend> backend;
  std::int64_t outlier_count = 0;
};

// Expects the tail after its marker byte: the fixed head, then uint64 offsets, then the records
// area. It checks the framing and hands the records to the backend, whose constructor checks the
// rest.
ChunkedResult decode_chunked_v1_outliers(std::span<const std::uint8_t> tail, const Json& info,
                                         const ChunkShape& dataset_shape) {
  if (tail.size() < kChunkedHead) {
    throw ValueError(fmt::format("chunked_v1 outlier section of {} bytes is shorter than its {}-byte head", tail.size(),
                                 kChunkedHead));
  }
  const ChunkShape s{read_le<std::int32_t>(tail.data()), read_le<std::int32_t>(tail.data() + 4),
                     read_le<std::int32_t>(tail.data() + 8), read_le<std::int32_t>(tail.data() + 12)};
  const std::uint32_t count = read_le<std::uint32_t>(tail.data() + 16);
  // Compared in 64 bits, so T + 1 cannot wrap. For T = 5 there must be 6 offsets, which makes the
  // table 48 bytes.
  if (static_cast<std::int64_t>(count) != s[0] + 1) {
    throw ValueError(fmt::format("chunked_v1 offset count mismatch: expected {}, got {}", s[0] + 1, count));
  }
  // The residual frames are added to the chunk's own frames: a section of
  // another shape would index outside them.
  if (s != dataset_shape) {
    throw ValueError(fmt::format("outlier shape {} != dataset shape {}", shape_text(s), shape_text(dataset_shape)));
  }
  const std::size_t table = std::size_t{count} * 8;
  // Checked before the vector is allocated, so a damaged count cannot ask for more memory than the
  // section's own size justifies.
  if (tail.size() - kChunkedHead < table) {
    throw ValueError(fmt::format("chunked_v1 outlier section truncated: the offset table needs {} bytes, {} present",
                                 table, tail.size() - kChunkedHead));
  }
  std::vector<std::uint64_t> offsets(count);
  for (std::size_t i = 0; i < count; ++i) offsets[i] = read_le<std::uint64_t>(tail.data() + kChunkedHead + 8 * i);
  const std::size_t present = tail.size() - kChunkedHead - table;
  // The last offset is the total length of the records. It exists because the shape equals the
  // dataset shape, whose dimensions decode has checked to be at least 1, so count is 2 or more.
  if (offsets.back() > present) {
    throw ValueError(fmt::format("chunked_v1 outlier section truncated: the records area needs {} bytes, {} present",
                                 offsets.back(), present));
  }
  // Cut before offsets is moved away below. Bytes after the last record are left out of the copy
  // that the backend owns.
  const auto area = tail.subspan(kChunkedHead + table, static_cast<std::size_t>(offsets.back()));
  const std::string value_mode = text_of(info, "value_mode", "perframe_int16");
  // Read in the "native" mode alone, so a malformed list in another mode does not make the load
  // fail.
  const auto band_scales = value_mode == "native" ? numbers_of(info, "band_scales") : std::nullopt;
  ChunkedResult out;
  out.backend = std::make_unique<ChunkedResidualBackend>(
      std::vector<std::uint8_t>(area.begin(), area.end()), std::move(offsets), s[0], s[1], s[2], s[3],
      text_of(info, "outlier_vals_codec", "lzma"), 16, value_mode, band_scales, text_of(info, "dtype", "int16"));
  out.outlier_count = integer_of(info, "outlier_count");
  vesk::lib_print("  -> Outlier mode: lazy (chunked={:.1f} MB, cache_size={} frames)\n",
             static_cast<double>(area.size()) / 1024.0 / 1024.0, out.backend->cache_size);
  return out;
}

// Writes `value` at flat position p of the dense frames.
// Frames nothing was written to share one zero frame, so a section of a few
// bytes costs one frame, not the whole chunk; a frame gets its own storage at
// its first write.
struct DenseFrames {
  std::vector<std::shared_ptr<NDArray<float>>> frames;
  std::shared_ptr<NDArray<float>> zero;
  std::int64_t frame_size = 0;
  // Finds the frame by division and the place in it by remainder: with 12 values in a frame, p =
  // 30 is value 6 of frame 2. The caller must keep p within the chunk, as there is no range test
  // here.
  float& at(std::int64_t p) {
    auto& f = frames[static_cast<std::size_t>(p / frame_size)];
    // Still sharing the zero frame means this is the first write. Without the swap, one write
    // would show up in the other untouched frames.
    if (f == zero) f = std::make_shared<NDArray<float>>(zero->shape());
    return f->data()[static_cast<std::size_t>(p % frame_size)];
  }
};

DenseFrames zero_frames(const ChunkShape& s) {
  DenseFrames d;
  // Multiplied without overflow checks: decode has already passed the same shape, including T,
  // through element_count.
  d.frame_size = s[1] * s[2] * s[3];
  const Shape frame_shape{static_cast<std::size_t>(s[1]), static_cast<std::size_t>(s[2]),
                          static_cast<std::size_t>(s[3])};
  d.zero = std::make_shared<NDArray<float>>(frame_shape);
  d.frames.assign(static_cast<std::size_t>(s[0]), d.zero);
  return d;
}

// Reads a bitmap with one bit for each value of the chunk and then one int16 for each set bit, in
// the same order. Returns the number of set bits, which is the number of values overwritten.
std::int64_t apply_bitmap_tail(std::span<const std::uint8_t> tail, const Json& info, const ChunkShape& dataset_shape,
                               DenseFrames& dense) {
  // Skips the marker byte that decode has already tested.
  Reader r(tail.subspan(1), "bitmap_v1 outlier tail");
  ChunkShape s{};
  for (auto& d : s) d = r.get<std::int32_t>("section shape");
  if (s != dataset_shape) {
    throw ValueError(
        fmt::format("outlier bitmap shape {} != dataset shape {}", shape_text(s), shape_text(dataset_shape)));
  }
  const auto bits = static_cast<std::size_t>(element_count(s, "outlier bitmap shape"));
  const auto bitmap_len = r.get<std::uint32_t>("bitmap length");
  const auto bitmap_frame = r.take(bitmap_len, "bitmap");
  // Rounds up to whole bytes: 20 elements need 3.
  const std::size_t packed_len = (bits + 7) / 8;
  const auto bitmap = fast_decompress(bitmap_frame, packed_len);
  if (bitmap.size() != packed_len) {
    throw ValueError(fmt::format("outlier bitmap holds {} bytes for {} elements", bitmap.size(), bits));
  }
  const float scale = r.get<float>("value scale");
  const auto vals_len = r.get<std::uint32_t>("value length");
  const auto vals_stream = r.take(vals_len, "value stream");
  std::vector<std::int64_t> positions;
  for (std::size_t byte = 0; byte < packed_len; ++byte) {
    // For 20 elements, the last byte holds 4 valid bits and the mask is 0xF0. Without it, stray
    // padding bits would add positions past the end of the chunk.
    std::uint8_t v = bitmap[byte];
    // Bits past the last element carry nothing.
    if (byte + 1 == packed_len && bits % 8 != 0) v &= static_cast<std::uint8_t>(0xFFu << (8 - bits % 8));
    for (int k = 0; v != 0 && k < 8; ++k) {
      // The highest bit comes first: 0x40 in byte 1 is element 9. Scanning this way gives
      // ascending positions, the order in which the values are stored.
      if (v & (0x80u >> k)) positions.push_back(static_cast<std::int64_t>(byte * 8 + static_cast<std::size_t>(k)));
    }
  }
  const auto vals =
      decompress_named(text_of(info, "outlier_vals_codec", "zstd"), vals_stream, positions.size() * 2, "outlier_vals_codec");
  if (vals.size() % 2 != 0) {
    throw ValueError(
        fmt::format("outlier value stream of {} bytes is not a whole number of int16 values", vals.size()));
  }
  // Catches a value stream shorter than the bitmap demands; a longer one was already stopped by
  // the limit given to the decoder.
  if (vals.size() / 2 != positions.size()) {
    throw ValueError(fmt::format("Outlier bitmap / value count mismatch: {} vs {}", positions.size(), vals.size() / 2));
  }
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Replaces the value from the main part and is not added to it. One scale serves the whole
    // chunk here.
    dense.at(positions[i]) = static_cast<float>(read_le<std::int16_t>(vals.data() + 2 * i)) * scale;
  }
  return static_cast<std::int64_t>(positions.size());
}

// Reads a count, then that many int64 positions over the whole chunk, then as many unscaled
// floats. Positions need not be sorted, and a repeated one keeps its last value.
std::int64_t apply_list_tail(std::span<const std::uint8_t> tail, const Json& info, std::int64_t total,
                             DenseFrames& dense) {
  Reader r(tail, "outlier list");
  const auto n = r.get<std::uint32_t>("outlier count");
  if (n == 0) return 0;
  const bool halves = text_of(info, "outlier_dtype", "float32") == "float16";
  const std::size_t width = halves ? 2 : 4;
  // Both arrays are taken in full before the loop, so a truncated list fails before a value is
  // written.
  const auto pos_bytes = r.take(std::size_t{n} * 8, "positions");
  const auto val_bytes = r.take(std::size_t{n} * width, "values");
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = read_le<std::int64_t>(pos_bytes.data() + 8 * i);
    // DenseFrames::at does no range test, so a bad position must be stopped here.
    if (p < 0 || p >= total) {
      throw ValueError(fmt::format("outlier position {} is outside the {} residual values", p, total));
    }
    dense.at(p) = halves ? half_bits_to_float(read_le<std::uint16_t>(val_bytes.data() + 2 * i))
                         : read_le<float>(val_bytes.data() + 4 * i);
  }
  return n;
}

}  // namespace

void ReaderResiduals::decode(std::span<const std::uint8_t> res_bytes, const Json* residual_info,
                             std::string_view mask_version, std::optional<ChunkShape> dataset_shape) {
  // Leaves the current state as it is. load refuses an empty section itself before calling.
  if (res_bytes.empty()) return;
  vesk::lib_print("  -> Initializing residuals...\n");
  std::fflush(stdout);
  if (residual_info == nullptr || residual_info->is_null()) {
    throw RuntimeError("Missing 'residual_info' in VESK Header. Cannot decode residuals.");
  }
  const Json& info = *residual_info;
  if (!dataset_shape) throw ValueError("the chunk's dataset shape is needed to decode its residuals");
  const ChunkShape shape = *dataset_shape;
  // Also checks that the dimensions are at least 1 and that the product fits, on which zero_frames
  // and the tail decoders depend.
  const std::int64_t total = element_count(shape, "dataset shape");

  // Split framing (main part + outlier tail) from version 0.6 on.
  std::span<const std::uint8_t> main;
  std::span<const std::uint8_t> tail;
  if (mask_version >= std::string_view("0.6")) {
    Reader r(res_bytes, "residual section");
    // A 4-byte length, then that many bytes of main part; whatever remains is the tail, which may
    // be empty.
    const auto main_len = r.get<std::uint32_t>("main length");
    main = r.take(main_len, "main part");
    tail = res_bytes.subspan(r.pos());
  } else {
    // In this framing the whole section is the main part and the tail stays empty.
    main = res_bytes;
  }

  // An absent layout is kept apart from an empty or "none" one: the plain outlier list is read
  // only when the key is absent.
  const std::optional<std::string> layout =
      lookup(info, "outlier_layout") ? std::optional<std::string>(text_of(info, "outlier_layout", "")) : std::nullopt;
  const bool chunked = layout == "chunked_v1";
  // A layout this reader does not know would leave its corrections unread
  // under a rectified container's error bound.
  if (layout && !chunked && *layout != "bitmap_v1" && !layout->empty() && *layout != "none") {
    throw ValueError("residual_info 'outlier_layout' names an unknown layout '" + *layout +
                     "' (chunked_v1, bitmap_v1 or none)");
  }

  std::optional<DenseFrames> dense;
  if (main.empty()) {
    // Without a main part the other layouts start from zeros, which their tail then overwrites.
    // The chunked layout needs no dense frames for this.
    if (!chunked) dense = zero_frames(shape);
  } else {
    const std::string codec = text_of(info, "main_codec", "zstd");
    const std::string dtype = text_of(info, "dtype", "float16");
    const double scale = number_of(info, "scale", 1.0);
    const std::size_t elem = dtype == "int8" ? 1 : 2;
    // Keeps the size passed to the decoder below, 16 + total * elem, from wrapping.
    if (static_cast<std::uint64_t>(total) > (std::numeric_limits<std::size_t>::max() - 16) / elem) {
      throw ValueError("residual main part is too large");
    }
    const auto payload = decompress_named(codec, main, 16 + static_cast<std::size_t>(total) * elem, "main_codec");
    vesk::lib_print("  -> Residual Format: {} (Scale={})\n", dtype, float_repr(scale));
    std::fflush(stdout);
    // The values start 16 bytes into the payload; those leading bytes are skipped without being
    // read. A shorter payload gives 0 here, so the subtraction cannot wrap, and is refused below.
    const std::size_t body = payload.size() < 16 ? 0 : payload.size() - 16;
    if (payload.size() < 16 || body % elem != 0) {
      throw ValueError(fmt::format("residual main part of {} bytes does not hold {} values", payload.size(), dtype));
    }
    // The decoder's limit stops a longer payload, and this stops a shorter one, before the loop
    // reads total values.
    if (static_cast<std::int64_t>(body / elem) != total) {
      throw ValueError(fmt::format("Residual size mismatch! Expected {}, got {}.", total, body / elem));
    }
    dense = zero_frames(shape);
    const std::uint8_t* src = payload.data() + 16;
    const auto fscale = static_cast<float>(scale);
    for (std::int64_t i = 0; i < total; ++i) {
      const auto k = static_cast<std::size_t>(i);
      float v;
      if (dtype == "int8") {
        v = static_cast<float>(static_cast<std::int8_t>(src[k])) * fscale;
      } else if (dtype == "int16") {
        v = static_cast<float>(read_le<std::int16_t>(src + 2 * k)) * fscale;
      } else {
        // Half floats hold the final value, so the scale is not applied to them.
        v = half_bits_to_float(read_le<std::uint16_t>(src + 2 * k));
      }
      dense->at(i) = v;
    }
  }

  std::int64_t applied = 0;
  std::unique_ptr<ChunkedResidualBackend> backend;
  if (chunked && !tail.empty()) {
    // The first byte marks whether records follow; zero means there are none, and the checks below
    // then apply.
    if (tail[0] != 0) {
      auto result = decode_chunked_v1_outliers(tail.subspan(1), info, shape);
      backend = std::move(result.backend);
      // Taken from residual_info, unlike the bitmap and list layouts, which return the number of
      // values they wrote.
      applied = result.outlier_count;
    }
  }
  if (chunked && !backend) {
    // The writer marks a track without records only when it found no
    // outliers: the marker byte alone, with an outlier count of 0 recorded.
    // Anything else is a damaged marker, and reading on would give
    // uncorrected values under a rectified container's error bound.
    if (!lookup(info, "outlier_count")) {
      throw ValueError("residual section holds no outlier records and its record does not count its outliers");
    }
    if (tail.size() > 1) {
      throw ValueError(fmt::format("chunked_v1 outlier section is marked empty but {} bytes follow the marker",
                                   tail.size() - 1));
    }
  }
  if (layout == "bitmap_v1" && !tail.empty() && tail[0] != 0) {
    // dense is set whenever the layout is not chunked: by the main part, or by zero frames when
    // there is none.
    applied = apply_bitmap_tail(tail, info, shape, *dense);
  } else if (!layout && tail.size() >= 4) {
    applied = apply_list_tail(tail, info, total, *dense);
  }

  // A section without outliers must not claim to have some. An absent count reads as 0 and passes
  // for the bitmap layout; for the chunked one it was refused above.
  if ((chunked && !backend) || (layout == "bitmap_v1" && applied == 0)) {
    const std::int64_t declared = integer_of(info, "outlier_count");
    if (declared != 0) {
      throw ValueError(
          fmt::format("residual section holds no outlier records but its record counts {} outliers", declared));
    }
  }

  // Everything decoded: replace the state with what this section holds.
  if (backend) {
    // One form of the residuals is held at a time, so storing one clears the other. Nothing above
    // this point changes a member, so a failed decode leaves the old state alone.
    dense_.clear();
    backend_ = std::move(backend);
    applied_count_ = applied;
    vesk::lib_print("  -> Residuals lazy backend ready: shape {} + {} outlier overrides\n", shape_text(backend_->shape()),
               applied);
  } else if (dense) {
    backend_.reset();
    dense_ = std::move(dense->frames);
    dense_shape_ = shape;
    applied_count_ = applied;
    if (applied != 0) {
      vesk::lib_print("  -> Residuals loaded successfully: {} + {} outlier overrides\n", shape_text(shape), applied);
    } else {
      vesk::lib_print("  -> Residuals loaded successfully: {}\n", shape_text(shape));
    }
  }
  std::fflush(stdout);
}

// Returns true both for a chunk without residuals and for one decoded successfully; failures are
// reported by exceptions and not by the return value.
bool ReaderResiduals::load(bool has_residuals, std::span<const std::uint8_t> res_bytes, const Json* residual_info,
                           std::string_view mask_version, std::optional<ChunkShape> dataset_shape) {
  // Residuals belong to one chunk: never carry them over to the next one.
  reset();
  if (!has_residuals) return true;
  try {
    // decode would return quietly on empty bytes, and a chunk that promises residuals would then
    // be read without corrections.
    if (res_bytes.empty()) throw ValueError("Residual payload is missing");
    decode(res_bytes, residual_info, mask_version, dataset_shape);
    return true;
  } catch (const std::exception& e) {
    // Clears again in case the exception came after decode had stored its new state.
    reset();
    // Rethrows the original exception with its type intact, so a caller can tell it from the
    // DecompressionError used for other failures.
    if (is_resource_failure(e)) throw;  // not damage: the same load may succeed later
    throw DecompressionError(std::string("Failed to load residuals: ") + e.what());
  }
}

// Afterwards shape() gives nullopt, which the series and point queries treat as nothing loaded.
void ReaderResiduals::reset() {
  dense_.clear();
  dense_shape_ = {};
  backend_.reset();
  applied_count_ = 0;
}

std::optional<ChunkShape> ReaderResiduals::shape() const {
  if (backend_) return backend_->shape();
  if (!dense_.empty()) return dense_shape_;
  return std::nullopt;
}

// Returns a null pointer when nothing is loaded, unlike the series and point queries, which throw.
// Dense frames may share one zero frame, so the result is const.
std::shared_ptr<const NDArray<float>> ReaderResiduals::get_residual(std::int64_t t_idx) {
  if (backend_) return backend_->get_frame(t_idx);
  if (dense_.empty()) return nullptr;
  const auto n = static_cast<std::int64_t>(dense_.size());
  // Negative numbers count from the end: of 5 frames, -1 becomes 4, while -6 becomes -1 and fails
  // the test below.
  const std::int64_t t = t_idx < 0 ? t_idx + n : t_idx;
  if (t < 0 || t >= n) throw IndexError(fmt::format("residual frame {} is out of range for {} frames", t_idx, n));
  return dense_[static_cast<std::size_t>(t)];
}

NDArray<float> ReaderResiduals::get_pixel_series(std::int64_t row, std::int64_t col) {
  const auto s = shape();
  if (!s) throw RuntimeError("no residuals are loaded");
  // Checked here because the flat pixel number would hide the mistake: with 10 columns, row 0 and
  // column 10 gives the same number as row 1 and column 0.
  if (row < 0 || row >= (*s)[1] || col < 0 || col >= (*s)[2]) {
    throw IndexError(
        fmt::format("pixel ({}, {}) is outside the residual frame of {} x {}", row, col, (*s)[1], (*s)[2]));
  }
  if (backend_) return backend_->get_pixel_series(row, col);
  const auto c = static_cast<std::size_t>((*s)[3]);
  NDArray<float> out(Shape{dense_.size(), c});
  // The bands of a pixel are adjacent, so the series takes the same run of c floats from each
  // frame. With 10 columns and 3 bands, row 1 and column 2 start at 36.
  const std::size_t base =
      (static_cast<std::size_t>(row) * static_cast<std::size_t>((*s)[2]) + static_cast<std::size_t>(col)) * c;
  for (std::size_t t = 0; t < dense_.size(); ++t) std::memcpy(&out(t, std::size_t{0}), dense_[t]->data() + base, c * 4);
  return out;
}

NDArray<float> ReaderResiduals::get_points(std::int64_t t, std::span<const std::int64_t> rows,
                                           std::span<const std::int64_t> cols) {
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  const auto s = shape();
  if (!s) throw RuntimeError("no residuals are loaded");
  // All points are checked before a value is read, since neither the backend nor the copy loop
  // below tests them.
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (rows[n] < 0 || rows[n] >= (*s)[1] || cols[n] < 0 || cols[n] >= (*s)[2]) {
      throw IndexError(
          fmt::format("point ({}, {}) is outside the residual frame of {} x {}", rows[n], cols[n], (*s)[1], (*s)[2]));
    }
  }
  if (backend_) return backend_->get_points(t, rows, cols);
  // Not null here, because shape() has already shown that dense frames exist. The frame number
  // itself is checked inside the call.
  const auto frame = get_residual(t);
  const auto c = static_cast<std::size_t>((*s)[3]);
  NDArray<float> out(Shape{rows.size(), c});
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const std::size_t base =
        (static_cast<std::size_t>(rows[n]) * static_cast<std::size_t>((*s)[2]) + static_cast<std::size_t>(cols[n])) * c;
    std::memcpy(&out(n, std::size_t{0}), frame->data() + base, c * 4);
  }
  return out;
}

}  // namespace vesk
