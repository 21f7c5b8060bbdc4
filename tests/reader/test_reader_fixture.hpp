#pragma once

// Small encoded chunks for the reader tests: a smooth synthetic cube, a chunk
// network trained on it with the CPU runtime, its weights stored the way the
// writer stores them (float16, or per-tensor int8/int16 grids with a float16
// decoder), and chunk blobs and one-chunk containers built with the format
// layer. Trained networks are cached for the whole test binary.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/format/meta.hpp"

namespace vesk::test {

struct ChunkSpec {
  int T = 6;
  int H = 12;
  int W = 16;
  int C = 2;
  int bh = 1;
  int bw = 1;
  int steps = 300;
};

struct TrainedChunk {
  ChunkSpec spec;
  Json model_config;
  NDArray<float> weights;                       // float32, as trained
  NDArray<float> source;                        // (T, H, W, C) physical values
  std::vector<std::vector<double>> data_range;  // one [lo, hi] per band
  std::vector<std::string> timestamps;          // one per frame
  std::vector<double> t_norms;                  // frame k at k / (T - 1)
};

// A per-pixel model (12 x 16 pixels, 6 frames, 2 bands) and a 2 x 2 block
// model over 9 x 11 pixels, whose last block row and column reach past the
// chunk.
const TrainedChunk& pixel_chunk();
const TrainedChunk& block_chunk();

// The decompressed weights payload and its quantisation information: bits 8
// or 16 give the per-tensor grids with a float16 decoder, anything else
// float16 throughout.
struct Payload {
  std::vector<std::uint8_t> raw;
  QuantizationInfo q_info;
};
Payload weights_payload(const TrainedChunk& chunk, int bits);

// The chunk's metadata with the given quantisation; `extras` replaces the
// default extras ({"norm_mode": 3}).
ChunkMeta chunk_meta(const TrainedChunk& chunk, const QuantizationInfo& q_info, const Json& extras);
ChunkMeta chunk_meta(const TrainedChunk& chunk, const QuantizationInfo& q_info);

// A complete chunk blob (compressed weights, no mask).
std::vector<std::uint8_t> chunk_blob(const TrainedChunk& chunk, int bits = 16);

// Container records of a one-chunk container of this chunk.
Meta container_meta(const TrainedChunk& chunk);
ChunkEntry chunk_entry(const TrainedChunk& chunk, std::int64_t size_bytes);
Manifest container_manifest(const TrainedChunk& chunk, std::int64_t size_bytes);
std::filesystem::path write_one_chunk_container(const std::filesystem::path& path, const TrainedChunk& chunk,
                                                int bits = 16);

// The legacy dataset metadata dictionary of the chunk, as `load` builds it.
Json legacy_meta(const TrainedChunk& chunk);

// What the runtime computes for (N, 3) coordinates with the given flat
// weights (the stored weights, decoded): raw network outputs.
NDArray<float> runtime_forward(const TrainedChunk& chunk, const NDArray<float>& weights, const NDArray<float>& coords);

// Normalised values (last axis = bands) to physical ones with the chunk's
// data range.
NDArray<float> to_physical(const TrainedChunk& chunk, NDArray<float> values);

}  // namespace vesk::test
