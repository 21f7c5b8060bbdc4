// A chunk blob loaded on its own, then every query kind. The first three
// bytes pick the chunk's frames, rows and columns; the rest is the blob.

#include <exception>

#include "fuzz_support.hpp"
#include "vesk/reader/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const vesk::fuzz::ChunkInput in = vesk::fuzz::chunk_input(data, size);
  vesk::VESKReader reader("native_cpu");
  try {
    reader.load_chunk_bytes(in.blob, vesk::fuzz::dataset_meta(in.T, in.H, in.W, in.C));
  } catch (const std::exception&) {
    return 0;
  }
  vesk::fuzz::run_every_query(reader, in.T, in.H, in.W);
  return 0;
}
