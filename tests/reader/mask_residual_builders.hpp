#pragma once

// Small builders of mask and residual sections, laid out as the container
// writer lays them out, for the reader's mask and residual tests.

#include <lzma.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/core/ndarray.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk::test {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
void put(Bytes& b, T v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof(T));
}

inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes xz_compress(const Bytes& data) {
  Bytes out(lzma_stream_buffer_bound(data.size()));
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(), &pos, out.size()) !=
      LZMA_OK) {
    throw std::runtime_error("xz encode failed");
  }
  out.resize(pos);
  return out;
}

// A random (T, H, W) no-data cube with about `fraction` of pixels set.
inline NDArray<bool> random_mask(std::size_t t, std::size_t h, std::size_t w, double fraction, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution d(fraction);
  NDArray<bool> m(Shape{t, h, w});
  for (auto& v : m) v = d(rng);
  return m;
}

// One packed frame per frame of `vol` (T, H, W).
inline std::vector<Bytes> pack_frames(const NDArray<bool>& vol) {
  std::vector<Bytes> out;
  const std::size_t n = vol.dim(1) * vol.dim(2);
  for (std::size_t t = 0; t < vol.dim(0); ++t) {
    Bytes packed(packed_size(n));
    packbits(vol.data() + t * n, n, packed.data());
    out.push_back(std::move(packed));
  }
  return out;
}

// The per-frame mask layout from ready records (already compressed).
inline Bytes mask_section_from_records(std::uint8_t type, std::int32_t t, std::int32_t h, std::int32_t w,
                                       const std::vector<Bytes>& records) {
  Bytes b;
  b.push_back(type);
  put<std::int32_t>(b, t);
  put<std::int32_t>(b, h);
  put<std::int32_t>(b, w);
  for (const auto& r : records) {
    put<std::uint32_t>(b, static_cast<std::uint32_t>(r.size()));
    append(b, r);
  }
  return b;
}

// The writer's mask blob: static = the AND of `vol` over time in one record,
// dynamic = one record per frame.
inline Bytes mask_section(const NDArray<bool>& vol, bool is_static) {
  const auto t = vol.dim(0), h = vol.dim(1), w = vol.dim(2);
  std::vector<Bytes> records;
  if (is_static) {
    NDArray<bool> all(Shape{1, h, w}, true);
    for (std::size_t f = 0; f < t; ++f)
      for (std::size_t i = 0; i < h * w; ++i) all[i] = all[i] && vol[f * h * w + i];
    for (const auto& p : pack_frames(all)) records.push_back(fast_compress(p));
    return mask_section_from_records(0, 1, static_cast<std::int32_t>(h), static_cast<std::int32_t>(w), records);
  }
  for (const auto& p : pack_frames(vol)) records.push_back(fast_compress(p));
  return mask_section_from_records(1, static_cast<std::int32_t>(t), static_cast<std::int32_t>(h),
                                   static_cast<std::int32_t>(w), records);
}

// The older single-payload layout of the same cube.
inline Bytes mask_section_v04(const NDArray<bool>& vol, std::uint8_t type) {
  Bytes payload;
  payload.push_back(type);
  put<std::int32_t>(payload, static_cast<std::int32_t>(vol.dim(0)));
  put<std::int32_t>(payload, static_cast<std::int32_t>(vol.dim(1)));
  put<std::int32_t>(payload, static_cast<std::int32_t>(vol.dim(2)));
  for (const auto& p : pack_frames(vol)) append(payload, p);
  return fast_compress(payload);
}

// ---- residuals ------------------------------------------------------------------

inline Bytes empty_frame_record() {
  Bytes r;
  put<float>(r, 1.0f);
  put<std::uint32_t>(r, 0);
  put<std::uint32_t>(r, 0);
  put<std::uint32_t>(r, 0);
  return r;
}

// One frame record: positions ascending in-frame, integer values already
// quantised, `scale` the frame scale.
inline Bytes frame_record(const std::vector<std::int64_t>& positions, const std::vector<std::int32_t>& q, float scale,
                          bool int8, bool xz = true) {
  if (positions.empty()) return empty_frame_record();
  Bytes deltas;
  std::int64_t prev = 0;
  for (auto p : positions) {
    put<std::int32_t>(deltas, static_cast<std::int32_t>(p - prev));
    prev = p;
  }
  const Bytes pos = fast_compress(deltas);
  Bytes vals;
  for (auto v : q) {
    if (int8) {
      put<std::int8_t>(vals, static_cast<std::int8_t>(v));
    } else {
      put<std::int16_t>(vals, static_cast<std::int16_t>(v));
    }
  }
  const Bytes vstream = xz ? xz_compress(vals) : fast_compress(vals);
  Bytes r;
  put<float>(r, scale);
  put<std::uint32_t>(r, static_cast<std::uint32_t>(pos.size()));
  append(r, pos);
  put<std::uint32_t>(r, static_cast<std::uint32_t>(positions.size()));
  put<std::uint32_t>(r, static_cast<std::uint32_t>(vstream.size()));
  append(r, vstream);
  return r;
}

// The chunked outlier section (after the presence byte) from frame records.
inline Bytes chunked_section(std::int32_t t, std::int32_t h, std::int32_t w, std::int32_t c,
                             const std::vector<Bytes>& records) {
  Bytes b;
  put<std::int32_t>(b, t);
  put<std::int32_t>(b, h);
  put<std::int32_t>(b, w);
  put<std::int32_t>(b, c);
  put<std::uint32_t>(b, static_cast<std::uint32_t>(records.size() + 1));
  std::uint64_t off = 0;
  put<std::uint64_t>(b, off);
  for (const auto& r : records) {
    off += r.size();
    put<std::uint64_t>(b, off);
  }
  for (const auto& r : records) append(b, r);
  return b;
}

// The writer's residual blob in per-frame mode: outliers by flat chunk
// position ((t * H + row) * W + col) * C + band, each frame quantised to int16
// with its own scale. Returns the blob; `decoded` receives the values a reader
// must produce.
inline Bytes residual_blob(std::int32_t t, std::int32_t h, std::int32_t w, std::int32_t c,
                           const std::map<std::int64_t, float>& outliers,
                           std::map<std::int64_t, float>* decoded = nullptr) {
  Bytes blob;
  put<std::uint32_t>(blob, 0);
  if (outliers.empty()) {
    blob.push_back(0);
    return blob;
  }
  const std::int64_t fs = std::int64_t{h} * w * c;
  std::vector<Bytes> records;
  for (std::int32_t f = 0; f < t; ++f) {
    std::vector<std::int64_t> pos;
    std::vector<float> vals;
    for (auto it = outliers.lower_bound(f * fs); it != outliers.end() && it->first < (f + 1) * fs; ++it) {
      pos.push_back(it->first - f * fs);
      vals.push_back(it->second);
    }
    if (pos.empty()) {
      records.push_back(empty_frame_record());
      continue;
    }
    double fmax = 0;
    for (auto v : vals) fmax = std::max(fmax, std::abs(static_cast<double>(v)));
    const double scale = std::max(fmax / 32767.0, 1e-6);
    std::vector<std::int32_t> q;
    for (std::size_t i = 0; i < vals.size(); ++i) {
      q.push_back(static_cast<std::int32_t>(std::nearbyint(vals[i] / scale)));
      if (decoded) (*decoded)[f * fs + pos[i]] = static_cast<float>(q.back()) * static_cast<float>(scale);
    }
    records.push_back(frame_record(pos, q, static_cast<float>(scale), false));
  }
  blob.push_back(1);
  append(blob, chunked_section(t, h, w, c, records));
  return blob;
}

}  // namespace vesk::test
