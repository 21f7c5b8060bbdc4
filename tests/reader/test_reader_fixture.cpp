/*
 * Builds the data the reader tests share. A closed-form field is sampled into a small cube, a
 * network is trained on it, and its weights are quantised and packed into chunk blobs, manifests
 * and containers. The cached chunks come first; the payload, metadata and blob builders derive
 * from them, and the container writer combines those pieces. The payload and its quantisation
 * record have to travel together, since the record is what describes the bytes. The last two
 * functions give reference values, running given weights through the runtime and scaling
 * normalised values to physical ones.
 */
#include "test_reader_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "vesk/core/half.hpp"
#include "vesk/format/container.hpp"
#include "vesk/native/layout.hpp"
#include "vesk/native/trainer.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk::test {

namespace {

// Normalised value of band b at pixel (r, c) of frame t.
float field(const ChunkSpec& s, int t, int r, int c, int b) {
  const float x = (static_cast<float>(c) + 0.5f) / static_cast<float>(s.W);
  const float y = (static_cast<float>(r) + 0.5f) / static_cast<float>(s.H);
  // The max keeps a one-frame cube from dividing by zero; with six frames, frame 5 gives 5 / 5 =
  // 1.
  const float tt = static_cast<float>(t) / static_cast<float>(std::max(1, s.T - 1));
  // Stays between 0.5 - 0.3 = 0.2 and 0.5 + 0.3 + 0.15 = 0.95, so the physical values fall inside
  // each band's data range.
  return 0.5f + 0.3f * std::sin(5.0f * x + 1.3f * static_cast<float>(b)) * std::cos(3.5f * y) + 0.15f * tt;
}

Json make_config(const ChunkSpec& s) {
  Json c = Json::object();
  c["type"] = "VESKNetwork";
  c["n_bands"] = s.C;
  c["xy_hash_size"] = 10;
  c["xy_base_resolution"] = 4;
  c["xy_n_levels"] = 4;
  c["xy_per_level_scale"] = 1.5;
  c["xy_features_per_level"] = 2;
  c["t_hash_size"] = 10;
  c["t_base_resolution"] = 2;
  c["t_n_levels"] = 3;
  c["t_per_level_scale"] = 1.5;
  c["t_features_per_level"] = 2;
  c["spatial_scale"] = 1.0;
  c["decoder_hidden"] = 32;
  c["n_hidden_layers"] = 2;
  c["enable_deformation"] = false;
  c["disable_temporal"] = false;
  // Rows first, then columns.
  c["block_size"] = Json::array({s.bh, s.bw});
  c["temporal_mode"] = "hash3d";
  // No "spatial_dims" and no "norm_mode": the reader fills both in.
  return c;
}

TrainedChunk train(const ChunkSpec& s) {
  TrainedChunk out;
  out.spec = s;
  out.model_config = make_config(s);
  // Band 0 gets [-2, 3] and band 1 gets [8, 13], so mixing up bands shows as a shift of 10.
  for (int b = 0; b < s.C; ++b) out.data_range.push_back({10.0 * b - 2.0, 10.0 * b + 3.0});
  for (int t = 0; t < s.T; ++t) {
    // Frames lie five days apart from day 1, which is evenly spaced and so agrees with t_norms. T
    // can be at most 7: frame 6 is January 31, and a further frame would give day 36.
    out.timestamps.push_back("2024-01-" + std::string(t * 5 + 1 < 10 ? "0" : "") + std::to_string(t * 5 + 1) +
                             " 00:00:00");
    out.t_norms.push_back(static_cast<double>(t) / std::max(1, s.T - 1));
  }
  const auto shape = Shape{static_cast<std::size_t>(s.T), static_cast<std::size_t>(s.H), static_cast<std::size_t>(s.W),
                           static_cast<std::size_t>(s.C)};
  out.source = NDArray<float>(shape);
  for (int t = 0; t < s.T; ++t)
    for (int r = 0; r < s.H; ++r)
      for (int c = 0; c < s.W; ++c)
        for (int b = 0; b < s.C; ++b) {
          const auto& dr = out.data_range[static_cast<std::size_t>(b)];
          out.source(t, r, c, b) = static_cast<float>(dr[0] + (dr[1] - dr[0]) * field(s, t, r, c, b));
        }

  // Training rows: one per cell (pixel or block) and frame; pixels of a
  // block that lie outside the chunk have no target.
  const int hb = (s.H + s.bh - 1) / s.bh;
  // Rounds up so that partial blocks count: 11 columns in blocks of 2 give (11 + 1) / 2 = 6
  // blocks.
  const int wb = (s.W + s.bw - 1) / s.bw;
  const int out_dim = s.C * s.bh * s.bw;
  std::vector<float> coords;
  std::vector<float> targets;
  for (int t = 0; t < s.T; ++t)
    for (int p = 0; p < hb; ++p)
      for (int q = 0; q < wb; ++q) {
        // Coordinates go in as x, y, t, with x and y at cell centres. They are divided by the
        // number of blocks, not pixels, so a partly covered last block is spaced like the others.
        coords.push_back((static_cast<float>(q) + 0.5f) / static_cast<float>(wb));
        coords.push_back((static_cast<float>(p) + 0.5f) / static_cast<float>(hb));
        coords.push_back(static_cast<float>(out.t_norms[static_cast<std::size_t>(t)]));
        // Block row, block column, then band: each cell adds exactly out_dim targets, which the
        // two-dimensional shape given to all_targets relies on.
        for (int i = 0; i < s.bh; ++i)
          for (int j = 0; j < s.bw; ++j)
            for (int b = 0; b < s.C; ++b) {
              const int r = p * s.bh + i;
              const int c = q * s.bw + j;
              // In the 9-row block chunk, p = 4 and i = 1 give r = 9, outside the chunk, so NaN
              // marks the gap and keeps the row at full length.
              targets.push_back(r < s.H && c < s.W ? field(s, t, r, c, b) : std::numeric_limits<float>::quiet_NaN());
            }
      }
  const std::size_t n = coords.size() / 3;
  // A copy, so that the stored model_config stays without norm_mode for the reader to fill in.
  Json cfg = out.model_config;
  cfg["norm_mode"] = 3;
  native::NativeTrainer trainer(json_dumps(cfg));
  trainer.set_thread_count(2);
  trainer.initialize_weights(11);
  const NDArray<float> all_coords(Shape{n, 3}, coords);
  const NDArray<float> all_targets(Shape{n, static_cast<std::size_t>(out_dim)}, targets);
  for (int step = 0; step < s.steps; ++step) {
    // Every step uses all the rows; with 300 steps the rate drops from step 150 on.
    const double lr = step < s.steps / 2 ? 1e-2 : 3e-3;
    trainer.train_step(all_coords.view(), all_targets.view(), lr);
  }
  out.weights = trainer.weights();
  return out;
}

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void append_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

const TrainedChunk& pixel_chunk() {
  // Trained on the first call and reused afterwards; the returned reference stays valid until the
  // program ends.
  static const TrainedChunk chunk = train(ChunkSpec{});
  return chunk;
}

const TrainedChunk& block_chunk() {
  static const TrainedChunk chunk = train(ChunkSpec{.T = 4, .H = 9, .W = 11, .C = 2, .bh = 2, .bw = 2, .steps = 300});
  return chunk;
}

// Keeps the flat weight order: spatial grid, temporal grid, decoder. With 8 or 16 bits each grid
// gets its own scale, while the decoder stays float16.
Payload weights_payload(const TrainedChunk& chunk, int bits) {
  Payload p;
  const NDArray<float>& w = chunk.weights;
  if (bits != 8 && bits != 16) {
    p.q_info.mode = "float16";
    for (float v : w) append_le16(p.raw, float_to_half_bits(v));
    return p;
  }
  Json cfg = chunk.model_config;
  cfg["norm_mode"] = 3;
  const native::NetworkLayout layout = native::NetworkLayout::from_json(json_dumps(cfg));
  struct Component {
    std::string name;
    std::int64_t begin, end;
  };
  const std::vector<Component> grids = {{"spatial", layout.spatial_offset, layout.temporal_offset},
                                        {"phenology", layout.temporal_offset, layout.decoder_offset}};
  const double qmax = bits == 8 ? 127.0 : 32767.0;
  p.q_info.mode = "int" + std::to_string(bits) + "_per_tensor_f16dec";
  // These three need a value before the loop appends through them.
  p.q_info.scales = std::vector<double>{};
  p.q_info.sizes = std::vector<std::int64_t>{};
  p.q_info.components = std::vector<std::string>{};
  for (const Component& g : grids) {
    double m = 0.0;
    for (std::int64_t i = g.begin; i < g.end; ++i) m = std::max(m, std::fabs(static_cast<double>(w[i])));
    // The small term avoids dividing by zero when a grid is all zeros. With 8 bits and m = 0.5 the
    // scale is about 254, so 0.5 is stored as 127 and -0.25 as -64 (-63.5 rounded to even).
    const double scale = qmax / (m + 1e-9);
    const auto scale_f = static_cast<float>(scale);
    for (std::int64_t i = g.begin; i < g.end; ++i) {
      const auto q = static_cast<std::int32_t>(std::nearbyint(w[i] * scale_f));
      if (bits == 8) {
        // Going through int8 keeps the two's complement bits: -64 becomes byte 0xC0.
        p.raw.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(q)));
      } else {
        append_le16(p.raw, static_cast<std::uint16_t>(static_cast<std::int16_t>(q)));
      }
    }
    p.q_info.scales->push_back(scale);
    // Counts weights, not bytes. The three lists grow together, so entry k of each describes the
    // same grid.
    p.q_info.sizes->push_back(g.end - g.begin);
    p.q_info.components->push_back(g.name);
  }
  for (std::int64_t i = layout.decoder_offset; i < layout.weight_count; ++i)
    append_le16(p.raw, float_to_half_bits(w[i]));
  p.q_info.decoder_size = layout.weight_count - layout.decoder_offset;
  p.q_info.decoder_name = "decoder";
  return p;
}

ChunkMeta chunk_meta(const TrainedChunk& chunk, const QuantizationInfo& q_info, const Json& extras) {
  ChunkMeta cm;
  cm.model_config = chunk.model_config;
  cm.quantization_info = q_info;
  cm.train_data_range = chunk.data_range;
  // Needs at least one timestamp, as front and back of an empty vector are undefined.
  cm.train_time_range = TrainTimeRange{.start = chunk.timestamps.front(),
                                       .end = chunk.timestamps.back(),
                                       .n_frames = static_cast<std::int64_t>(chunk.timestamps.size())};
  cm.extras = extras;
  return cm;
}

ChunkMeta chunk_meta(const TrainedChunk& chunk, const QuantizationInfo& q_info) {
  // The stored configuration has no norm_mode, so the extras carry it.
  return chunk_meta(chunk, q_info, Json{{"norm_mode", 3}});
}

std::vector<std::uint8_t> chunk_blob(const TrainedChunk& chunk, int bits) {
  const Payload p = weights_payload(chunk, bits);
  return write_chunk_bytes(chunk_meta(chunk, p.q_info), fast_compress(p.raw), {});
}

Meta container_meta(const TrainedChunk& chunk) {
  const ChunkSpec& s = chunk.spec;
  Meta m;
  m.shape = {s.T, s.H, s.W, s.C};
  m.axes = {"time", "y", "x", "band"};
  m.dtype = "float32";
  for (int b = 0; b < s.C; ++b) m.bands.push_back(BandInfo{.name = "b" + std::to_string(b)});
  m.crs = "EPSG:32633";
  // Pixels of 10 units with the origin at (500000, 4200000) and y falling with the row;
  // legacy_meta repeats the same six numbers and must change with it.
  m.transform = Affine(10, 0, 500000, 0, -10, 4200000);
  m.time = TimeInfo{
      .values = chunk.timestamps, .global_start = chunk.timestamps.front(), .global_end = chunk.timestamps.back()};
  return m;
}

ChunkEntry chunk_entry(const TrainedChunk& chunk, std::int64_t size_bytes) {
  const ChunkSpec& s = chunk.spec;
  return ChunkEntry{.id = {0, 0, 0},
                    .bounds = {{"time", {0, s.T}}, {"y", {0, s.H}}, {"x", {0, s.W}}},
                    .file = encode_chunk_filename({0, 0, 0}, {"time", "y", "x"}),
                    .size_bytes = size_bytes};
}

Manifest container_manifest(const TrainedChunk& chunk, std::int64_t size_bytes) {
  const ChunkSpec& s = chunk.spec;
  Manifest m;
  m.chunk_grid = {{"time", {.n = 1, .size = s.T}}, {"y", {.n = 1, .size = s.H}}, {"x", {.n = 1, .size = s.W}}};
  m.chunks = {chunk_entry(chunk, size_bytes)};
  return m;
}

std::filesystem::path write_one_chunk_container(const std::filesystem::path& path, const TrainedChunk& chunk,
                                                int bits) {
  // Encoded before the manifest is built, because the manifest records the blob's actual size.
  const std::vector<std::uint8_t> blob = chunk_blob(chunk, bits);
  const Manifest manifest = container_manifest(chunk, static_cast<std::int64_t>(blob.size()));
  // The member takes its name from the manifest entry, so the two cannot differ.
  return write_container(path, container_meta(chunk), manifest, {{manifest.chunks.front().file, blob}});
}

// Leaves out t_norms, so the reader has to derive them from the timestamps and the global dates.
Json legacy_meta(const TrainedChunk& chunk) {
  const ChunkSpec& s = chunk.spec;
  Json d = Json::object();
  d["shape"] = Json::array({s.T, s.H, s.W, s.C});
  d["timestamps"] = chunk.timestamps;
  d["global_start_date"] = chunk.timestamps.front();
  d["global_end_date"] = chunk.timestamps.back();
  d["transform"] = Json::array({10.0, 0.0, 500000.0, 0.0, -10.0, 4200000.0});
  d["data_range"] = chunk.data_range;
  d["use_log"] = false;
  d["norm_mode"] = 3;
  return d;
}

NDArray<float> runtime_forward(const TrainedChunk& chunk, const NDArray<float>& weights, const NDArray<float>& coords) {
  Json cfg = chunk.model_config;
  cfg["norm_mode"] = 3;
  // A fresh trainer for each call, so no state carries over between sets of weights.
  native::NativeTrainer trainer(json_dumps(cfg));
  trainer.load_weights(weights.view());
  return trainer.forward(coords.view());
}

NDArray<float> to_physical(const TrainedChunk& chunk, NDArray<float> values) {
  const std::size_t bands = chunk.data_range.size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Bands vary fastest in the flat order, so i % bands is the band. In band 1, 0.5 becomes 0.5 *
    // 5 + 8 = 10.5. The arithmetic is in float, whereas source was computed in double, so compare
    // the two with a tolerance.
    const auto& dr = chunk.data_range[i % bands];
    const auto lo = static_cast<float>(dr[0]);
    const float scale = static_cast<float>(dr[1]) - lo;
    values[i] = values[i] * scale + lo;
  }
  return values;
}

}  // namespace vesk::test
