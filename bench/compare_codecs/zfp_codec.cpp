// ZFP peer in fixed-accuracy mode. ZFP has no notion of missing values, so the
// gaps are filled before compression (with the pixel's mean over time, which
// keeps the blocks smooth) and a bit mask, compressed with zstd, puts them
// back. Each band is a 3-D field (time, rows, columns) cut into bricks of 4
// frames x 32 x 32 pixels, each an independent stream, so that a frame or a
// pixel series decodes only the bricks it touches; ZFP codes 4x4x4 blocks
// independently anyway, so the cut costs only the stream padding and the
// index.
//
// File: header, brick offsets, brick streams, mask.

#include "codec.hpp"

#if VESK_BENCH_HAVE_ZFP

#include <cpl_compressor.h>
#include <cpl_vsi.h>
#include <fmt/format.h>
#include <zfp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace bench {
namespace fs = std::filesystem;

namespace {

// Brick edges in frames and pixels. The header does not store them, so encoding and decoding must
// agree on these values, and a file written with other edges would be cut up wrongly. A band of 10
// frames x 100 x 64 pixels gives 3 x 4 x 2 = 24 bricks.
constexpr std::size_t kBrickT = 4, kBrickXY = 32;
constexpr char kMagic[8] = {'Z', 'F', 'P', 'B', 'R', 'I', 'C', 'K'};

// Written and read back as raw bytes, so the field order and types are the file format. The offset
// table follows directly, with bricks + 1 entries.
struct Header {
  char magic[8];
  std::uint64_t t, h, w, c;
  double tolerance;
  std::uint64_t bricks;
  std::uint64_t mask_raw_bytes, mask_bytes;
};

// Runs in either direction; raw_size matters only for decompression, where the caller must already
// know the unpacked length.
std::vector<std::uint8_t> zstd(const std::vector<std::uint8_t>& in, bool compress, std::size_t raw_size) {
  const CPLCompressor* codec = compress ? CPLGetCompressor("zstd") : CPLGetDecompressor("zstd");
  if (!codec) throw std::runtime_error("GDAL was built without zstd");
  // The output buffer is allocated up front, so compression gets headroom for input that does not
  // shrink: 1000 bytes reserve 1000 + 125 + 1024 = 2149.
  std::size_t size = compress ? in.size() + in.size() / 8 + 1024 : raw_size;
  std::vector<std::uint8_t> out(size);
  void* p = out.data();
  if (!codec->pfnFunc(in.data(), in.size(), &p, &size, nullptr, codec->user_data)) {
    throw std::runtime_error(compress ? "zstd compression failed" : "zstd decompression failed");
  }
  // The call has replaced size with the number of bytes really produced, so the unused tail is
  // dropped here.
  out.resize(size);
  return out;
}

// encode() must run first on the same object: it keeps a pointer to the cube, and both decoding
// methods take their dimensions from it rather than from the header. All three walk the bricks
// through for_each_brick, whose running index_ links a brick to its entry in the offset table, so
// calls on one object must not overlap.
class ZfpCodec : public Codec {
 public:
  explicit ZfpCodec(double tolerance) : tol_(tolerance) {}
  std::string name() const override { return "ZFP fixed-accuracy"; }
  std::string settings() const override { return fmt::format("tolerance={:.6g}", tol_); }

  void encode(const Cube& cube, const fs::path& dir) override {
    cube_ = &cube;
    const std::size_t T = cube.t, H = cube.h, W = cube.w, C = cube.c;
    // Gaps filled with the pixel's mean over time (the band's mean where the
    // pixel never has data).
    std::vector<float> filled(cube.values);
    // One bit per sample, all bands together, rounded up to whole bytes: 10 samples take 2. A set
    // bit marks a gap.
    std::vector<std::uint8_t> mask((filled.size() + 7) / 8, 0);
    for (std::size_t b = 0; b < C; ++b) {
      double band_sum = 0;
      std::size_t band_n = 0;
      // NaN stays in place for a pixel without a single valid sample, which is how the fill loop
      // knows to fall back to the band's mean.
      std::vector<float> pixel_mean(H * W, std::nanf(""));
      for (std::size_t p = 0; p < H * W; ++p) {
        double s = 0;
        std::size_t n = 0;
        for (std::size_t t = 0; t < T; ++t) {
          const float v = cube.values[(t * H * W + p) * C + b];
          if (!std::isnan(v)) s += v, ++n;
        }
        if (n) pixel_mean[p] = static_cast<float>(s / static_cast<double>(n));
        // Sums and counts are added up, not pixel means, so a pixel weighs in the band's mean by
        // its number of valid samples.
        band_sum += s;
        band_n += n;
      }
      // A band without any data is filled with zeros, so no NaN reaches ZFP.
      const float band_mean = band_n ? static_cast<float>(band_sum / static_cast<double>(band_n)) : 0.0f;
      for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t p = 0; p < H * W; ++p) {
          const std::size_t k = (t * H * W + p) * C + b;
          if (std::isnan(filled[k])) {
            filled[k] = std::isnan(pixel_mean[p]) ? band_mean : pixel_mean[p];
            // Sample 13 sets bit 5 of byte 1. Both decoding methods use the same numbering.
            mask[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
          }
        }
      }
    }

    std::vector<std::uint8_t> streams;
    // The leading 0 lets brick i span offsets[i] to offsets[i + 1]. Streams of 100 and 80 bytes
    // give 0, 100, 180.
    std::vector<std::uint64_t> offsets{0};
    std::vector<float> brick;
    for_each_brick([&](std::size_t b, std::size_t t0, std::size_t y0, std::size_t x0, std::size_t nt, std::size_t ny,
                       std::size_t nx) {
      brick.resize(nt * ny * nx);
      for (std::size_t t = 0; t < nt; ++t)
        for (std::size_t y = 0; y < ny; ++y)
          for (std::size_t x = 0; x < nx; ++x)
            brick[(t * ny + y) * nx + x] = filled[(((t0 + t) * H + y0 + y) * W + x0 + x) * C + b];
      // The brick is packed with x varying fastest, hence nx is passed first and the frame count
      // last.
      const auto bytes = compress_brick(brick.data(), nx, ny, nt);
      streams.insert(streams.end(), bytes.begin(), bytes.end());
      offsets.push_back(streams.size());
    });
    const auto packed = zstd(mask, true, 0);

    Header hd{};
    std::memcpy(hd.magic, kMagic, sizeof kMagic);
    hd.t = T, hd.h = H, hd.w = W, hd.c = C;
    hd.tolerance = tol_;
    hd.bricks = offsets.size() - 1;
    hd.mask_raw_bytes = mask.size();
    hd.mask_bytes = packed.size();
    std::ofstream f(dir / "cube.zfpb", std::ios::binary);
    f.write(reinterpret_cast<const char*>(&hd), sizeof hd);
    f.write(reinterpret_cast<const char*>(offsets.data()), static_cast<std::streamsize>(offsets.size() * 8));
    f.write(reinterpret_cast<const char*>(streams.data()), static_cast<std::streamsize>(streams.size()));
    f.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    // Closing flushes the buffered bytes, so the check that follows also catches a write that
    // fails only at this point.
    f.close();
    if (!f) throw std::runtime_error("cannot write '" + (dir / "cube.zfpb").string() + "'");
  }

  void decode_frame(const fs::path& dir, std::size_t t, std::span<float> out) override {
    Reader r(dir / "cube.zfpb");
    const std::size_t H = cube_->h, W = cube_->w, C = cube_->c;
    // First frame of the brick layer that holds t: frame 10 lies in the layer starting at 8.
    const std::size_t t0 = t / kBrickT * kBrickT;
    std::vector<float> brick;
    for_each_brick([&](std::size_t b, std::size_t bt0, std::size_t y0, std::size_t x0, std::size_t nt, std::size_t ny,
                       std::size_t nx) {
      // Skipped bricks still count, because index_ advances in the loop of for_each_brick and not
      // in this callback.
      if (bt0 != t0) return;
      r.brick(index_, brick, nx, ny, nt);
      for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x) out[((y0 + y) * W + x0 + x) * C + b] = brick[((t - t0) * ny + y) * nx + x];
    });
    // The gaps go back in last, since the decoded bricks hold the fill values there.
    const auto mask = r.mask();
    const std::size_t base = t * H * W * C;
    for (std::size_t k = 0; k < H * W * C; ++k)
      if ((mask[(base + k) / 8] >> ((base + k) % 8)) & 1u) out[k] = std::nanf("");
  }

  void read_series(const fs::path& dir, std::size_t row, std::size_t col, std::span<float> out) override {
    Reader r(dir / "cube.zfpb");
    const std::size_t H = cube_->h, W = cube_->w, C = cube_->c;
    std::vector<float> brick;
    for_each_brick([&](std::size_t b, std::size_t t0, std::size_t y0, std::size_t x0, std::size_t nt, std::size_t ny,
                       std::size_t nx) {
      // One brick per band and time layer passes: row 40, column 70 falls in the brick at y0 = 32,
      // x0 = 64.
      if (row < y0 || row >= y0 + ny || col < x0 || col >= x0 + nx) return;
      r.brick(index_, brick, nx, ny, nt);
      for (std::size_t t = 0; t < nt; ++t) out[(t0 + t) * C + b] = brick[(t * ny + row - y0) * nx + col - x0];
    });
    const auto mask = r.mask();
    for (std::size_t t = 0; t < cube_->t; ++t) {
      for (std::size_t b = 0; b < C; ++b) {
        const std::size_t k = ((t * H + row) * W + col) * C + b;
        if ((mask[k / 8] >> (k % 8)) & 1u) out[t * C + b] = std::nanf("");
      }
    }
  }

 private:
  // Visits the bricks in file order (band, time, rows, columns); index_ holds
  // the number of the brick being visited.
  template <typename F>
  void for_each_brick(F&& f) {
    const std::size_t T = cube_->t, H = cube_->h, W = cube_->w, C = cube_->c;
    // Restarts at zero on every walk, so the numbers match the order in which encode() appended
    // the offsets. Bricks at the far edges are cut short: 10 frames give depths 4, 4 and 2.
    index_ = 0;
    for (std::size_t b = 0; b < C; ++b)
      for (std::size_t t0 = 0; t0 < T; t0 += kBrickT)
        for (std::size_t y0 = 0; y0 < H; y0 += kBrickXY)
          for (std::size_t x0 = 0; x0 < W; x0 += kBrickXY, ++index_)
            f(b, t0, y0, x0, std::min(kBrickT, T - t0), std::min(kBrickXY, H - y0), std::min(kBrickXY, W - x0));
  }

  std::vector<std::uint8_t> compress_brick(float* data, std::size_t nx, std::size_t ny, std::size_t nz) const {
    zfp_field* field = zfp_field_3d(data, zfp_type_float, nx, ny, nz);
    zfp_stream* zfp = zfp_stream_open(nullptr);
    zfp_stream_set_accuracy(zfp, tol_);
    // The bound depends on the stream's settings as well as the field, so the accuracy is set
    // before it is asked for.
    std::vector<std::uint8_t> buf(zfp_stream_maximum_size(zfp, field));
    bitstream* bs = stream_open(buf.data(), buf.size());
    zfp_stream_set_bit_stream(zfp, bs);
    zfp_stream_rewind(zfp);
    const std::size_t n = zfp_compress(zfp, field);
    // Everything is released before the result is checked, so the throw leaks nothing. Freeing the
    // field leaves the caller's samples alone.
    zfp_field_free(field);
    zfp_stream_close(zfp);
    stream_close(bs);
    if (n == 0) throw std::runtime_error("zfp compression failed");
    buf.resize(n);
    return buf;
  }

  class Reader {
   public:
    explicit Reader(const fs::path& path) : f_(path, std::ios::binary) {
      f_.read(reinterpret_cast<char*>(&hd_), sizeof hd_);
      if (!f_ || std::memcmp(hd_.magic, kMagic, sizeof kMagic) != 0) {
        throw std::runtime_error("cannot read '" + path.string() + "'");
      }
      offsets_.resize(hd_.bricks + 1);
      f_.read(reinterpret_cast<char*>(offsets_.data()), static_cast<std::streamsize>(offsets_.size() * 8));
      // Offsets count from the end of the table: with the 72-byte header and 24 bricks, the
      // streams start at 72 + 25 * 8 = 272.
      data_start_ = sizeof hd_ + offsets_.size() * 8;
    }

    // The stream carries no dimensions, so nx, ny and nz must be those the brick was compressed
    // with.
    void brick(std::size_t i, std::vector<float>& out, std::size_t nx, std::size_t ny, std::size_t nz) {
      std::vector<std::uint8_t> bytes(offsets_[i + 1] - offsets_[i]);
      f_.seekg(static_cast<std::streamoff>(data_start_ + offsets_[i]));
      f_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!f_) throw std::runtime_error("short read of a zfp brick");
      out.resize(nx * ny * nz);
      zfp_field* field = zfp_field_3d(out.data(), zfp_type_float, nx, ny, nz);
      zfp_stream* zfp = zfp_stream_open(nullptr);
      // The tolerance comes from the file, because decompression needs the setting used for
      // compression, whatever this codec object was built with.
      zfp_stream_set_accuracy(zfp, hd_.tolerance);
      bitstream* bs = stream_open(bytes.data(), bytes.size());
      zfp_stream_set_bit_stream(zfp, bs);
      zfp_stream_rewind(zfp);
      const std::size_t n = zfp_decompress(zfp, field);
      zfp_field_free(field);
      zfp_stream_close(zfp);
      stream_close(bs);
      if (n == 0) throw std::runtime_error("zfp decompression failed");
    }

    std::vector<std::uint8_t> mask() {
      std::vector<std::uint8_t> packed(hd_.mask_bytes);
      // The last offset is the total length of the streams, which is where the mask begins.
      f_.seekg(static_cast<std::streamoff>(data_start_ + offsets_.back()));
      f_.read(reinterpret_cast<char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
      if (!f_) throw std::runtime_error("short read of the zfp mask");
      return zstd(packed, false, hd_.mask_raw_bytes);
    }

   private:
    std::ifstream f_;
    Header hd_{};
    std::vector<std::uint64_t> offsets_;
    std::size_t data_start_ = 0;
  };

  double tol_;
  // Borrowed from the caller of encode(), so that cube must outlive any later decoding.
  const Cube* cube_ = nullptr;
  std::size_t index_ = 0;
};

}  // namespace

std::unique_ptr<Codec> make_zfp_codec(double tolerance) { return std::make_unique<ZfpCodec>(tolerance); }
bool zfp_available() { return true; }

}  // namespace bench

#else

namespace bench {
// Without ZFP the factory returns null, so callers have to check the pointer or ask
// zfp_available() first.
std::unique_ptr<Codec> make_zfp_codec(double) { return nullptr; }
bool zfp_available() { return false; }
}  // namespace bench

#endif
