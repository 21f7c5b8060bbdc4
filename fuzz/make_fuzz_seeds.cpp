// Writes the seed corpora of the fuzz targets from sample containers:
//   make_fuzz_seeds OUT_DIR CONTAINER...
// OUT_DIR/<target>/ receives the containers themselves, their chunk blobs
// (behind the three bytes that give the chunk target its frames, rows and
// columns), their JSON members and chunk metadata, a few small NPY arrays and
// fixed choice strings for the structured target.

#include <fmt/format.h>

#include <cstdint>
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

std::uint8_t extent_byte(const vesk::ChunkEntry& e, const char* axis, std::int64_t modulo) {
  const auto b = e.bound(axis);
  const std::int64_t n = b ? (*b)[1] - (*b)[0] : 1;
  return static_cast<std::uint8_t>((std::max<std::int64_t>(n, 1) - 1) % modulo);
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
  } catch (const std::exception& e) {
    fmt::print(stderr, "make_fuzz_seeds: {}\n", e.what());
    return 1;
  }
  fmt::print("seed corpora written to {}\n", out.string());
  return 0;
}
