/*
 * Turns fuzz input into arguments for the chunk reader and exercises a reader that has loaded its
 * chunk. Raw bytes become a shape and a blob, a shape becomes matching dataset metadata, and the
 * shape also bounds the queries. No state is kept between calls, so callers must pass the same
 * dimensions throughout.
 */
#include "fuzz_support.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "vesk/core/errors.hpp"
#include "vesk/format/chunk_codec.hpp"

namespace vesk::fuzz {

Json dataset_meta(int T, int H, int W, int C) {
  Json d = Json::object();
  d["shape"] = Json::array({T, H, W, C});
  Json ts = Json::array();
  // Days wrap after 28: t 27 gives day 28, t 28 gives day 01 again.
  for (int t = 0; t < T; ++t) ts.push_back(fmt::format("2020-01-{:02d} 00:00:00", 1 + t % 28));
  d["timestamps"] = ts;
  d["global_start_date"] = "2020-01-01 00:00:00";
  d["global_end_date"] = "2020-01-31 00:00:00";
  d["transform"] = Json::array({10.0, 0.0, 500000.0, 0.0, -10.0, 4200000.0});
  Json range = Json::array();
  for (int b = 0; b < C; ++b) range.push_back(Json::array({0.0, 1.0}));
  d["data_range"] = range;
  d["use_log"] = false;
  d["norm_mode"] = 3;
  return d;
}

// Needs at least three bytes, as size - 3 is unsigned. They set T to 1..16 and H and W to 1..32; a
// first byte of 17 gives T 2. C stays 1 unless the blob parses and holds an integer n_bands.
ChunkInput chunk_input(const std::uint8_t* data, std::size_t size) {
  ChunkInput in{.T = 1 + data[0] % 16, .H = 1 + data[1] % 32, .W = 1 + data[2] % 32, .C = 1,
                .blob = std::span<const std::uint8_t>(data + 3, size - 3)};
  try {
    const ChunkSections s = read_chunk_bytes(in.blob);
    if (s.chunk_meta.model_config.is_object()) {
      auto it = s.chunk_meta.model_config.find("n_bands");
      if (it != s.chunk_meta.model_config.end() && it->is_number_integer()) {
        // Clamped while still 64-bit, so the cast to int cannot overflow: 0 becomes 1, 500 becomes
        // 16.
        in.C = static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, 16));
      }
    }
  } catch (const std::exception&) {
    // the loader reports it
  }
  return in;
}

void run_every_query(VESKReader& r, int T, int H, int W) {
  const std::vector<std::int64_t> rows{0, H - 1, H / 2}, cols{0, W - 1, W / 3};
  try {
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{T - 1}}) {
      (void)r.reconstruct_single_frame(t);
      (void)r.reconstruct_window({.t_idx = t, .row_off = H / 3, .col_off = W / 4, .height = H - H / 3,
                                  .width = W - W / 4});
      (void)r.reconstruct_points(rows, cols, {.t_idx = t});
    }
    (void)r.reconstruct_window({.row_off = 0, .col_off = 0, .height = H, .width = W, .t_norm = 0.37});
    (void)r.reconstruct_pixel_series(H - 1, W - 1);
    (void)r.reconstruct_pixel_series(0, 0, {.add_residuals = false});
    (void)r.reconstruct_point_series(rows, cols);
  } catch (const DecompressionError& e) {
    // Residual value streams are decoded when first queried; damage inside one
    // is reported for its frame then, which is the promised behaviour.
    if (std::string(e.what()).find(": value stream is damaged: ") == std::string::npos) {
      // Tolerance hangs on the message text, so rewording it where it is thrown would turn
      // accepted damage into a failure here.
      broken(std::string("a query of a chunk that loaded failed: ") + e.what());
    }
  } catch (const std::exception& e) {
    broken(std::string("a query of a chunk that loaded failed: ") + e.what());
  }
}

}  // namespace vesk::fuzz
