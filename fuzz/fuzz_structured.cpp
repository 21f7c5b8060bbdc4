// Legal chunks built from fuzz choices (network geometry, quantisation mode,
// mask, residual track, random weights), loaded, and read by every query
// kind: whole frames, windows, points, pixel series and point series must
// give the same value for the same pixel and frame.

#include <cmath>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz_support.hpp"
#include "vesk/core/json.hpp"
#include "vesk/encoder/writer/blobs.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/native/layout.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/compression.hpp"

using namespace vesk;

namespace {

// A generated case. Shape and configuration are kept beside the blob because loading needs dataset
// metadata of the same shape and failure messages print the configuration.
struct Chunk {
  int T = 1, H = 1, W = 1, C = 1;
  Json config;
  std::vector<std::uint8_t> blob;
};

// Draws happen in statement order, so moving or adding one changes what the later bytes of a saved
// fuzz input mean. The layout parser may still refuse the resulting combination, which make_chunk
// treats as nothing to test.
Json network_config(fuzz::Choices& ch, int C) {
  Json c = Json::object();
  c["type"] = "VESKNetwork";
  c["n_bands"] = C;
  const int feats[] = {1, 2, 4, 8};
  c["xy_hash_size"] = ch.in(2, 12);
  c["xy_base_resolution"] = 1.0 + 15.0 * ch.unit();
  c["xy_n_levels"] = ch.in(1, 4);
  c["xy_per_level_scale"] = 0.6 + 1.6 * ch.unit();
  c["xy_features_per_level"] = feats[ch.in(0, 3)];
  c["t_hash_size"] = ch.in(2, 12);
  c["t_base_resolution"] = 1.0 + 7.0 * ch.unit();
  c["t_n_levels"] = ch.in(1, 4);
  c["t_per_level_scale"] = 0.6 + 1.6 * ch.unit();
  c["t_features_per_level"] = feats[ch.in(0, 2)];
  c["spatial_scale"] = 0.25 + 1.75 * ch.unit();
  c["decoder_hidden"] = ch.in(1, 40);
  c["n_hidden_layers"] = ch.in(1, 3);
  // Both flips must be true, and the second is drawn only after a true first, so the number of
  // choices consumed varies.
  c["disable_temporal"] = ch.flip() && ch.flip();
  const int b = ch.flip() && ch.flip() ? 2 : 1;
  c["block_size"] = Json::array({b, b});
  c["spatial_dims"] = 2;
  return c;
}

// nullopt: a configuration the runtime refuses (allowed, nothing to read).
std::optional<Chunk> make_chunk(fuzz::Choices& ch) {
  Chunk k;
  k.T = ch.in(1, 6);
  k.H = ch.in(1, 20);
  k.W = ch.in(1, 20);
  k.C = ch.in(1, 3);
  k.config = network_config(ch, k.C);
  // The layout parser gets norm_mode inside its configuration, while the chunk carries it in
  // extras; working on a copy keeps the key out of k.config.
  Json cfg = k.config;
  cfg["norm_mode"] = 3;
  native::NetworkLayout layout;
  try {
    layout = native::NetworkLayout::from_json(json_dumps(cfg));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Caps a case at 1,048,576 weights; a larger network is skipped like a refused one.
  if (layout.weight_count > (1 << 20)) return std::nullopt;

  // One drawn seed drives the weights, mask pixels and residuals, so the same input rebuilds the
  // same chunk under the same standard library.
  std::mt19937 gen(ch.u32());
  std::uniform_real_distribution<float> grid(-0.5f, 0.5f), dec(-0.3f, 0.3f);
  std::vector<NDArray<float>> parts;
  std::vector<std::string> names;
  // Fills the half-open range [begin, end) of the layout with random floats. Arrays and names are
  // appended together and must stay index-aligned for quantize_weight_components.
  auto part = [&](const char* name, std::int64_t begin, std::int64_t end, bool is_grid) {
    NDArray<float> a(Shape{static_cast<std::size_t>(end - begin)});
    for (auto& v : a) v = is_grid ? grid(gen) : dec(gen);
    parts.push_back(std::move(a));
    names.emplace_back(name);
  };
  part("spatial", layout.spatial_offset, layout.temporal_offset, true);
  if (!layout.disable_temporal) part("phenology", layout.temporal_offset, layout.decoder_offset, true);
  part("decoder", layout.decoder_offset, layout.weight_count, false);
  const int bits_choice[] = {8, 16, 32};
  const WeightsPayload w = quantize_weight_components(parts, names, bits_choice[ch.in(0, 2)]);

  ChunkMeta cm;
  cm.model_config = k.config;
  cm.quantization_info = QuantizationInfo::from_dict(w.quant_info);
  for (int b = 0; b < k.C; ++b) cm.train_data_range.push_back({-1.0 - b, 2.0 + b});
  cm.extras = Json{{"norm_mode", 3}};

  const std::size_t n_pix = static_cast<std::size_t>(k.T) * k.H * k.W;
  std::vector<std::uint8_t> mask;
  if (ch.flip()) {
    const double fraction = ch.unit();
    // Elements are char because std::vector<bool> packs its bits and could not back a span of
    // bool.
    std::vector<char> valid(n_pix);
    for (auto& v : valid) v = std::uniform_real_distribution<double>(0, 1)(gen) >= fraction;
    const bool is_static = ch.flip();
    mask = encode_mask_blob(std::span<const bool>(reinterpret_cast<const bool*>(valid.data()), n_pix), k.T, k.H,
                            k.W, is_static);
  }
  std::vector<std::uint8_t> residuals;
  if (ch.flip()) {
    const std::int64_t total = static_cast<std::int64_t>(n_pix) * k.C;
    // Zero is allowed and still writes a residual track. Repeated positions are dropped below, so
    // a 1x1x1 chunk with one band gets at most one residual, however large n is.
    const int n = ch.in(0, 24);
    std::vector<std::int64_t> pos;
    std::vector<float> val;
    for (int i = 0; i < n; ++i) {
      const std::int64_t p = std::uniform_int_distribution<std::int64_t>(0, total - 1)(gen);
      if (std::find(pos.begin(), pos.end(), p) != pos.end()) continue;
      pos.push_back(p);
      val.push_back(std::uniform_real_distribution<float>(-2.0f, 2.0f)(gen));
    }
    const ResidualBlob r = encode_residual_blob(k.T, k.H, k.W, k.C, pos, val, ResidualValueMode{});
    residuals = r.bytes;
    ResidualInfo info;
    info.dtype = r.vals_dtype;
    info.threshold = 0.01;
    info.outlier_count = r.outlier_count;
    info.outlier_value_scale = r.outlier_value_scale;
    cm.has_residuals = true;
    cm.residual_info = info;
  }
  k.blob = write_chunk_bytes(cm, fast_compress(w.payload), mask, residuals);
  return k;
}

// Two NaNs agree, a single NaN does not. Otherwise the tolerance grows with the first value:
// 0.0001 near zero, 0.001 when a is 9.
bool same(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= 1e-4f * (1.0f + std::fabs(a));
}

// Called before indexing, so a short result is reported instead of being read past its end.
void expect_size(const NDArray<float>& a, std::size_t n, const char* what) {
  if (a.size() != n) fuzz::broken(fmt::format("{} holds {} values, expected {}", what, a.size(), n));
}

}  // namespace

// A refused configuration ends the run quietly. Otherwise the chunk is legal by construction, so
// an exception from building, loading or querying it is reported as broken. Whole frames are the
// reference for the other query kinds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Choices ch(data, size);
  std::optional<Chunk> k;
  try {
    k = make_chunk(ch);
  } catch (const std::exception& e) {
    fuzz::broken(std::string("building a legal chunk failed: ") + e.what());
  }
  if (!k) return 0;
  const int T = k->T, H = k->H, W = k->W, C = k->C;
  VESKReader r("native_cpu");
  try {
    r.load_chunk_bytes(k->blob, fuzz::dataset_meta(T, H, W, C));
  } catch (const std::exception& e) {
    fuzz::broken(std::string("a legal chunk did not load: ") + e.what() + "\n" + json_dumps(k->config));
  }
  try {
    const std::size_t HW = static_cast<std::size_t>(H) * W, uC = static_cast<std::size_t>(C);
    // Pixels are listed row by row, so entry p is y * W + x and matches the pixel order of a
    // frame: with W 5, row 2 and column 3 give 13.
    std::vector<std::int64_t> rows, cols;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) rows.push_back(y), cols.push_back(x);
    const NDArray<float> ps = r.reconstruct_point_series(rows, cols);
    expect_size(ps, HW * T * uC, "point series");
    for (int t = 0; t < T; ++t) {
      const NDArray<float> frame = r.reconstruct_single_frame(t);
      const NDArray<float> window = r.reconstruct_window({.t_idx = t, .height = H, .width = W});
      const NDArray<float> points = r.reconstruct_points(rows, cols, {.t_idx = t});
      expect_size(frame, HW * uC, "frame");
      expect_size(window, HW * uC, "window");
      expect_size(points, HW * uC, "points");
      for (std::size_t p = 0; p < HW; ++p) {
        for (std::size_t b = 0; b < uC; ++b) {
          const float f = frame[p * uC + b];
          // Point series run by pixel, then frame, then band; the other results by pixel, then
          // band. With T 4 and two bands, pixel 3, frame 1, band 0 sits at (3 * 4 + 1) * 2 = 26.
          const float others[] = {window[p * uC + b], points[p * uC + b], ps[(p * T + t) * uC + b]};
          for (float o : others) {
            if (!same(f, o)) {
              fuzz::broken(fmt::format("frame {} pixel {} band {}: frame {} but {} elsewhere\n{}", t, p, b, f, o,
                                       json_dumps(k->config)));
            }
          }
        }
      }
    }
    // Samples one pixel in seven, starting at pixel 0, since each takes its own call. Comparing
    // with ps is enough, as ps was matched to the frames above.
    for (std::size_t p = 0; p < HW; p += 7) {
      const NDArray<float> series = r.reconstruct_pixel_series(rows[p], cols[p]);
      expect_size(series, static_cast<std::size_t>(T) * uC, "pixel series");
      for (std::size_t i = 0; i < series.size(); ++i) {
        if (!same(series[i], ps[p * T * uC + i])) fuzz::broken(fmt::format("pixel series differs at pixel {}", p));
      }
    }
  } catch (const std::exception& e) {
    fuzz::broken(std::string("a query of a legal chunk failed: ") + e.what());
  }
  return 0;
}
