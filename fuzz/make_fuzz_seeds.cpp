// Writes the seed corpora of the fuzz targets from sample containers:
//   make_fuzz_seeds OUT_DIR CONTAINER...
// OUT_DIR/<target>/ receives the containers themselves, their chunk blobs
// (behind the three bytes that give the chunk target its frames, rows and
// columns), their JSON members and chunk metadata, a few small NPY arrays,
// fixed choice strings for the structured and GeoTIFF alpha targets, and
// bands of float32 values for the value span target.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/manifest.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

void spit(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

Bytes slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// An input of the value span target: where to cut the band, which record
// merges into which, then the values as raw float32 words.
Bytes value_span_seed(std::uint32_t cut, const std::vector<float>& values) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(cut >> (8 * i)));
  b.push_back(1);
  b.push_back(1);
  for (const float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return b;
}

std::uint8_t extent_byte(const vesk::ChunkEntry& e, const char* axis, std::int64_t modulo) {
  const auto b = e.bound(axis);
  const std::int64_t n = b ? (*b)[1] - (*b)[0] : 1;
  return static_cast<std::uint8_t>((std::max<std::int64_t>(n, 1) - 1) % modulo);
}

// Choices as the fuzz targets take them (fuzz::Choices): a number in
// [lo, hi] as the four bytes of its distance from lo, a byte as itself.
struct ChoiceWriter {
  Bytes bytes;
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void in(int lo, int v) { u32(static_cast<std::uint32_t>(v - lo)); }
  void byte(std::uint8_t v) { bytes.push_back(v); }
};

// A scene of the GeoTIFF alpha target in a layout of `bands` bands (band
// `pattern` the alpha's), in the order that target takes its choices: a
// transparent rectangle of `clear_w` columns, the opaque value and the
// transparent one (indices of its choices), a blend ramp, what lies under
// the transparent pixels (0 nothing, 1 data, 2 some data), the value of
// nothing there (-5 to 515), and data bands of any value of the type.
void alpha_scene(ChoiceWriter& c, int bands, int pattern, int height, int clear_w, int opaque, int transparent,
                 int ramp, int under, int empty) {
  c.u32(20261228u + static_cast<std::uint32_t>(clear_w));
  c.in(0, 0);  // a rectangle
  c.in(0, 0);
  c.in(0, 0);
  c.in(0, clear_w);
  c.in(0, height);
  c.u32(0);
  c.in(0, opaque);
  c.in(0, transparent);
  c.in(0, ramp);
  c.in(0, under);
  c.u32(static_cast<std::uint32_t>(empty + 5));
  c.in(0, 2);
  for (int b = 1; b <= bands; ++b) {
    if (b == pattern) continue;
    c.in(0, 1);  // any value of the type
    c.byte(1);
    c.u32(0);
  }
  c.byte(0);  // no pixel edited
}

// Layout (bands, type index, size, band labelled alpha), the two files'
// nodata choices, then the two scenes (the second with a wider transparent
// area).
Bytes alpha_seed(int bands, int type, int width, int height, int alpha, int nodata_a, int nodata_b, int opaque,
                 int transparent, int ramp, int under, int empty = 0) {
  ChoiceWriter c;
  c.in(1, bands);
  c.in(0, type);
  c.in(1, width);
  c.in(1, height);
  c.in(0, alpha);
  c.in(0, 0);  // default creation options
  c.in(0, nodata_a);
  c.in(0, nodata_b);
  const int pattern = alpha > 0 ? alpha : bands;
  alpha_scene(c, bands, pattern, height, width / 3, opaque, transparent, ramp, under, empty);
  alpha_scene(c, bands, pattern, height, width / 2, opaque, transparent, ramp, under, empty);
  return c.bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: make_fuzz_seeds OUT_DIR CONTAINER...\n");
    return 2;
  }
  const fs::path out(argv[1]);
  try {
    for (int i = 2; i < argc; ++i) {
      const fs::path src(argv[i]);
      const std::string stem = src.stem().string();
      const Bytes whole = slurp(src);
      spit(out / "fuzz_container" / (stem + ".vesk"), whole);
      vesk::Container c{std::span<const std::uint8_t>(whole)};
      spit(out / "fuzz_json" / (stem + "-meta.json"), c.meta.to_json(2));
      spit(out / "fuzz_json" / (stem + "-manifest.json"), c.manifest.to_json(2));
      for (std::size_t k = 0; k < c.manifest.chunks.size(); ++k) {
        const vesk::ChunkEntry& e = c.manifest.chunks[k];
        const Bytes blob = c.read_chunk(e.file);
        Bytes seed{extent_byte(e, "time", 16), extent_byte(e, "y", 32), extent_byte(e, "x", 32)};
        seed.insert(seed.end(), blob.begin(), blob.end());
        spit(out / "fuzz_chunk" / fmt::format("{}-{}", stem, k), seed);
        const vesk::ChunkSections s = vesk::read_chunk_bytes(blob);
        const std::string meta = vesk::json_dumps(s.chunk_meta.to_dict(), 2);
        spit(out / "fuzz_json" / fmt::format("{}-chunk-{}.json", stem, k), Bytes(meta.begin(), meta.end()));
      }
    }
    // Small arrays of every shape kind: scalar, empty, vectors, matrices.
    const fs::path npy = out / "fuzz_npy";
    fs::create_directories(npy);
    vesk::write_npy(npy / "f4-2x3.npy", vesk::NDArray<float>(vesk::Shape{2, 3}, 1.5f));
    vesk::write_npy(npy / "u1-0x4.npy", vesk::NDArray<std::uint8_t>(vesk::Shape{0, 4}));
    vesk::write_npy(npy / "b1-5.npy", vesk::NDArray<bool>(vesk::Shape{5}, true));
    vesk::write_npy(npy / "i2-scalar.npy", vesk::NDArray<std::int16_t>(vesk::Shape{}, std::int16_t{-7}));
    vesk::write_npy(npy / "f8-1x1x2.npy", vesk::NDArray<double>(vesk::Shape{1, 1, 2}, 0.25));
    // Choice strings for the structured target.
    std::mt19937 gen(20261217);
    for (int k = 0; k < 12; ++k) {
      Bytes choices(96 + 16 * k);
      for (auto& b : choices) b = static_cast<std::uint8_t>(gen());
      spit(out / "fuzz_structured" / fmt::format("choices-{:02d}", k), choices);
    }
    // Inputs of the GeoTIFF alpha target (types 0-3: Byte, UInt16, Int16, Float32; nodata choice 1 is 0, 4 is
    // 255 in Byte; opaque choice 0 is 255, 2 is 1; transparent choice 0 is 0, 1 is -1): RGBA masks with and
    // without a blend ramp, a class band under which data lie, a UInt16 folder where one date declares nodata
    // 0, a float alpha of 0..1, an int16 alpha a kernel left below 0, a band labelled alpha alone, a
    // transparent strip too thin to leave a pixel beyond a kernel's reach of an opaque one with data under
    // it, an RGBA pair whose files declare nodata 255 and hold it under the transparent pixels, and random
    // choices.
    const fs::path alpha = out / "fuzz_geotiff_alpha";
    spit(alpha / "rgba-mask", alpha_seed(4, 0, 32, 24, 4, 0, 0, 0, 0, 0, 0));
    spit(alpha / "rgba-blend", alpha_seed(4, 0, 40, 20, 4, 0, 0, 0, 0, 8, 0));
    spit(alpha / "rgb-class-band", alpha_seed(4, 0, 24, 24, 4, 0, 0, 0, 0, 0, 1));
    spit(alpha / "uint16-one-date-nodata", alpha_seed(2, 1, 30, 16, 2, 1, 0, 0, 0, 0, 0));
    spit(alpha / "float-alpha-0-1", alpha_seed(3, 3, 20, 20, 3, 0, 0, 2, 0, 2, 0));
    spit(alpha / "int16-below-0", alpha_seed(3, 2, 36, 12, 3, 0, 1, 0, 1, 3, 2));
    spit(alpha / "alpha-alone", alpha_seed(1, 0, 16, 16, 1, 0, 0, 0, 0, 0, 0));
    spit(alpha / "thin-strip-data-under", alpha_seed(4, 0, 6, 24, 4, 0, 0, 0, 0, 0, 1));
    spit(alpha / "rgba-nodata-255-under", alpha_seed(4, 0, 30, 20, 4, 4, 4, 0, 0, 0, 0, 255));
    for (int k = 0; k < 3; ++k) {
      Bytes choices(64 + 96 * k);
      for (auto& b : choices) b = static_cast<std::uint8_t>(gen());
      spit(alpha / fmt::format("choices-{:02d}", k), choices);
    }
    // Bands for the value span target: data beside a fill, the fill blended
    // in, a flag beside a fill, residues beside data, zeros and a NaN, and
    // values on either side of each bound of the rule.
    const fs::path span = out / "fuzz_value_span";
    spit(span / "data-beside-fill", value_span_seed(3, {10.5f, 42.0f, 1e20f, 17.25f, 1e20f}));
    spit(span / "blended-fill", value_span_seed(2, {12.0f, 5e19f, 2.5e19f, 1e20f, 30.0f, 1e20f}));
    spit(span / "flag-beside-fill",
         value_span_seed(4, {0.0f, 1.0f, 1.0f, 2147483647.0f, 2147483647.0f, 2147483647.0f}));
    spit(span / "residues-beside-data", value_span_seed(1, {0.25f, 1.0f, 5.9604645e-8f, 0.75f, -1e-30f}));
    spit(span / "zeros-and-nan", value_span_seed(1, {0.0f, -0.0f, std::nanf(""), 0.0f}));
    // Beside a largest value of 1, 2^-21 is the greatest magnitude that reads
    // back as noise and 2^-20 the least that does not; 2^-9 the least far
    // magnitude.
    spit(span / "just-lost", value_span_seed(2, {1.0f, 0x1p-21f, -0x1p-21f, 0x1p-21f}));
    spit(span / "just-kept", value_span_seed(2, {1.0f, 0x1p-20f, -0x1p-20f, 0x1p-20f}));
    spit(span / "just-below-far", value_span_seed(2, {1.0f, 0x1.fffffep-10f, -0x1.fffffep-10f, 0x1.fffffep-10f}));
    spit(span / "just-far", value_span_seed(2, {1.0f, 0x1p-9f, -0x1p-9f, 0x1p-9f}));
    // Four distinct far values beside data, and five.
    spit(span / "four-far-values", value_span_seed(3, {1e5f, 3e4f, 5e4f, 7e3f, 0.5f, 0.25f, 0.75f}));
    spit(span / "five-far-values", value_span_seed(3, {1e5f, 3e4f, 5e4f, 7e3f, 2e4f, 0.5f, 0.25f, 0.75f}));
    // Sixteen far values held twice each, and a seventeenth beside them.
    std::vector<float> repeated, beside;
    for (int k = 0; k < 16; ++k) {
      repeated.insert(repeated.end(), 2, std::ldexp(1.0f + static_cast<float>(k) / 16.0f, 60));
    }
    beside = repeated;
    beside.push_back(std::ldexp(1.99f, 60));
    repeated.insert(repeated.end(), {10.0f, 20.0f, 30.0f});
    beside.insert(beside.end(), {10.0f, 20.0f, 30.0f});
    spit(span / "sixteen-repeated", value_span_seed(7, repeated));
    spit(span / "seventeen-far", value_span_seed(7, beside));
    // One value below of 100 values other than 0, and of 101: a residue.
    std::vector<float> share(99, 1.0f), residue(100, 1.0f);
    share.push_back(1e-9f);
    residue.push_back(1e-9f);
    spit(span / "one-in-a-hundred", value_span_seed(50, share));
    spit(span / "one-in-a-hundred-and-one", value_span_seed(50, residue));
    // 5 % of noise and 6 %, beside 0 and beside a negative value.
    std::vector<float> five(95, 0.75f), six(94, 0.75f);
    five.insert(five.end(), {1e-9f, 2e-9f, 3e-9f, 4e-9f, 5e-9f});
    six.insert(six.end(), {1e-9f, 2e-9f, 3e-9f, 4e-9f, 5e-9f, 6e-9f, 0.0f, -0.5f});
    spit(span / "noise-five-percent", value_span_seed(40, five));
    spit(span / "noise-six-percent", value_span_seed(40, six));
  } catch (const std::exception& e) {
    fmt::print(stderr, "make_fuzz_seeds: {}\n", e.what());
    return 1;
  }
  fmt::print("seed corpora written to {}\n", out.string());
  return 0;
}
