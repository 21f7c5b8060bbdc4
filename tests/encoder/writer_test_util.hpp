/*
 * Turns mask and residual blobs back into plain structs that a test can compare with what it
 * handed to the writer. Both decoders pull fields in order through one ByteReader, whose cursor is
 * the only shared state, so the sequence of reads is itself the layout being checked. Compressed
 * payloads are cut out by their length prefix, unpacked and measured against the size the header
 * implies. A mismatch throws std::runtime_error, and a decoder returns only once no bytes remain.
 * A separate helper runs the command-line validator on a finished file.
 */
#pragma once

// Independent readers of the mask and residual blobs for the writer tests:
// each walks the bytes by the documented layout, checking every length, so a
// writer that drifts from the layout fails here rather than in a reader.

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <sys/wait.h>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/core/ndarray_ops.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk::test {

// Holds a view, not a copy, so the blob must outlive the reader and the spans it hands out.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <typename T>
  T get() {
    // Fields follow one another without padding, so memcpy is used to read from unaligned
    // positions. Bytes are taken in host order, and T must be trivially copyable.
    T v;
    std::memcpy(&v, take(sizeof(T)).data(), sizeof(T));
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    // Since pos_ never passes the end, the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (n > bytes_.size() - pos_) throw std::runtime_error("blob truncated at byte " + std::to_string(pos_));
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

inline std::vector<std::uint8_t> xz_decode(std::span<const std::uint8_t> data, std::size_t max_out) {
  // The spare byte exposes oversized streams: one byte too many decodes and shows up in the
  // returned size, while anything longer fails for lack of room.
  std::vector<std::uint8_t> out(max_out + 1);
  std::uint64_t memlimit = std::uint64_t{1} << 30;
  std::size_t in_pos = 0, out_pos = 0;
  const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, data.data(), &in_pos, data.size(), out.data(),
                                                 &out_pos, out.size());
  // Requiring all input to be consumed rejects bytes that trail the XZ stream inside its
  // length-prefixed slot.
  if (ret != LZMA_OK || in_pos != data.size()) throw std::runtime_error("bad XZ stream");
  out.resize(out_pos);
  return out;
}

// XZ stream check type (4 = CRC-64), from the stream header flags.
inline int xz_check_type(std::span<const std::uint8_t> data) { return data.size() > 7 ? data[7] & 0x0f : -1; }

struct DecodedMask {
  int flag = -1;
  std::int32_t frames = 0, h = 0, w = 0;
  std::vector<NDArray<bool>> nodata;  // one (h, w) frame per record, true = no data
};

// The header takes 1 + 3 * 4 = 13 bytes; each frame then adds a 4-byte length and its payload. The
// flag is returned unchecked for the test to judge.
inline DecodedMask decode_mask(std::span<const std::uint8_t> blob) {
  DecodedMask m;
  ByteReader r(blob);
  m.flag = r.get<std::uint8_t>();
  m.frames = r.get<std::int32_t>();
  m.h = r.get<std::int32_t>();
  m.w = r.get<std::int32_t>();
  for (std::int32_t f = 0; f < m.frames; ++f) {
    const auto len = r.get<std::uint32_t>();
    const auto payload = fast_decompress(r.take(len));
    const std::size_t plane = static_cast<std::size_t>(m.h) * static_cast<std::size_t>(m.w);
    if (payload.size() != packed_size(plane)) throw std::runtime_error("mask payload of the wrong size");
    m.nodata.push_back(unpackbits(payload, Shape{static_cast<std::size_t>(m.h), static_cast<std::size_t>(m.w)}));
  }
  if (r.remaining() != 0) throw std::runtime_error("bytes after the last mask frame");
  return m;
}

struct DecodedResidualFrame {
  float scale = 0.0f;
  std::vector<std::int64_t> positions;  // in-frame, ascending
  std::vector<std::int32_t> codes;
  std::vector<std::uint32_t> stream_lengths;  // P, V
  int value_check = -1;
};

struct DecodedResiduals {
  bool has_outliers = false;
  std::int32_t t = 0, h = 0, w = 0, c = 0;
  // Byte offsets counted from the end of this table, one per frame plus a final one for the total
  // length.
  std::vector<std::uint64_t> offsets;
  std::vector<DecodedResidualFrame> frames;
};

// `value_bytes`: 1 for int8 values, 2 for int16.
inline DecodedResiduals decode_residuals(std::span<const std::uint8_t> blob, int value_bytes) {
  DecodedResiduals d;
  ByteReader r(blob);
  const auto main_len = r.get<std::uint32_t>();
  // The leading main block is skipped by its length; only the residual part behind it is decoded.
  r.take(main_len);
  d.has_outliers = r.get<std::uint8_t>() == 1;
  if (!d.has_outliers) {
    if (r.remaining() != 0) throw std::runtime_error("bytes after an empty residual blob");
    return d;
  }
  d.t = r.get<std::int32_t>();
  d.h = r.get<std::int32_t>();
  d.w = r.get<std::int32_t>();
  d.c = r.get<std::int32_t>();
  const auto count = r.get<std::uint32_t>();
  for (std::uint32_t k = 0; k < count; ++k) d.offsets.push_back(r.get<std::uint64_t>());
  const std::size_t data_at = r.pos();
  // With 6 frames the table has 7 entries. The last must equal the bytes left, which ties the
  // table to the blob's real end.
  if (count != static_cast<std::uint32_t>(d.t) + 1 || d.offsets.front() != 0 || d.offsets.back() != r.remaining()) {
    throw std::runtime_error("bad residual offset table");
  }
  const std::size_t frame_size = static_cast<std::size_t>(d.h) * d.w * d.c;
  for (std::int32_t f = 0; f < d.t; ++f) {
    // A frame without outliers takes 16 bytes (scale, two stream lengths, count), so two of them
    // in a row give offsets 0, 16, 32.
    if (r.pos() - data_at != d.offsets[f]) throw std::runtime_error("frame record not at its offset");
    DecodedResidualFrame fr;
    fr.scale = r.get<float>();
    const auto p_len = r.get<std::uint32_t>();
    const auto pos_stream = r.take(p_len);
    const auto n = r.get<std::uint32_t>();
    const auto v_len = r.get<std::uint32_t>();
    const auto val_stream = r.take(v_len);
    fr.stream_lengths = {p_len, v_len};
    if (n > 0) {
      const auto deltas = fast_decompress(pos_stream, std::size_t{n} * 4);
      if (deltas.size() != std::size_t{n} * 4) throw std::runtime_error("position stream of the wrong size");
      // Positions are stored as differences from the previous one, starting at 0: deltas 5, 3, 10
      // give positions 5, 8, 18.
      std::int64_t run = 0;
      for (std::uint32_t j = 0; j < n; ++j) {
        std::int32_t delta;
        std::memcpy(&delta, deltas.data() + 4 * j, 4);
        run += delta;
        if (run < 0 || static_cast<std::size_t>(run) >= frame_size) throw std::runtime_error("position out of frame");
        fr.positions.push_back(run);
      }
      const auto raw = xz_decode(val_stream, std::size_t{n} * static_cast<std::size_t>(value_bytes));
      if (raw.size() != std::size_t{n} * static_cast<std::size_t>(value_bytes)) {
        throw std::runtime_error("value stream of the wrong size");
      }
      for (std::uint32_t j = 0; j < n; ++j) {
        if (value_bytes == 1) {
          // The signed cast restores negative codes: byte 0xFE becomes -2. Codes stay unscaled;
          // fr.scale is only reported.
          fr.codes.push_back(static_cast<std::int8_t>(raw[j]));
        } else {
          std::int16_t v;
          std::memcpy(&v, raw.data() + 2 * j, 2);
          fr.codes.push_back(v);
        }
      }
      fr.value_check = xz_check_type(val_stream);
    } else if (p_len != 0 || v_len != 0) {
      // An empty frame must have zero-length streams, and its value_check stays -1.
      throw std::runtime_error("a frame without outliers holds streams");
    }
    d.frames.push_back(std::move(fr));
  }
  if (r.remaining() != 0) throw std::runtime_error("bytes after the last residual frame");
  return d;
}

// `vesklib validate` on a file: its exit status and output. The program sits
// beside the test binaries in the build tree.
inline std::pair<int, std::string> vesklib_validate(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  // Goes up two levels from the running binary, so build/tests/some_test looks for
  // build/apps/vesklib/vesklib. /proc/self/exe ties this to Linux.
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path().parent_path() / "apps" / "vesklib" / "vesklib";
  if (!fs::exists(exe)) return {-1, "vesklib not built at " + exe.string()};
  const std::string cmd = "'" + exe.string() + "' validate '" + file.string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run vesklib"};
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  const int status = ::pclose(pipe);
  // A status of -1 means the program was absent, could not be started or did not exit normally;
  // the text tells the first two apart.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace vesk::test
