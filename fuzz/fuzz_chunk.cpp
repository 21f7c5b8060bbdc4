// A chunk blob loaded on its own, then every query kind. The first byte picks
// the chunk's frames, rows and columns; the rest is the blob.

#include <exception>

#include "fuzz_support.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/reader/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int T = 1 + data[0] % 16, H = 1 + data[1] % 32, W = 1 + data[2] % 32;
  const std::span<const std::uint8_t> blob(data + 3, size - 3);
  int C = 1;
  try {
    const vesk::ChunkSections s = vesk::read_chunk_bytes(blob);
    if (s.chunk_meta.model_config.is_object()) {
      auto it = s.chunk_meta.model_config.find("n_bands");
      if (it != s.chunk_meta.model_config.end() && it->is_number_integer()) {
        C = static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, 16));
      }
    }
  } catch (const std::exception&) {
    // the loader reports it below
  }
  vesk::VESKReader reader("native_cpu");
  try {
    reader.load_chunk_bytes(blob, vesk::fuzz::dataset_meta(T, H, W, C));
  } catch (const std::exception&) {
    return 0;
  }
  vesk::fuzz::run_every_query(reader, T, H, W);
  return 0;
}
