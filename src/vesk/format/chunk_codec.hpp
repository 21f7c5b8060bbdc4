#pragma once

// One chunk of a dataset as a self-contained blob (".veskc"): four sections,
// each behind an unsigned 32-bit little-endian length — the chunk metadata as
// one-line JSON, the weights, the validity mask and, when the metadata says
// so, the sparse residual track. Also the records of that metadata and the
// names of chunk entries ("chunks/t0000_y0000_x0000.veskc").

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/json.hpp"

namespace vesk {

// How to dequantise the weights blob.
struct QuantizationInfo {
  std::string mode{};
  std::optional<std::vector<double>> scales{};
  std::optional<std::vector<std::int64_t>> sizes{};
  std::optional<std::vector<std::string>> components{};
  std::optional<std::int64_t> decoder_size{};
  // Informative only; kept exactly as stored (text from our writer, any value from others).
  std::optional<Json> decoder_name{};
  std::optional<double> scale{};

  Json to_dict() const;
  static QuantizationInfo from_dict(const Json& d);
  bool operator==(const QuantizationInfo&) const = default;
};

// How to decode the residual section. `threshold` is one value for all bands
// or one per band.
struct ResidualInfo {
  std::string dtype = "int16";
  std::variant<double, std::vector<double>> threshold = 0.005;
  double scale = 1.0;
  std::string main_codec = "zstd";
  std::string outlier_layout = "chunked_v1";
  std::int64_t outlier_count = 0;
  double outlier_value_scale = 1.0;
  std::string outlier_vals_codec = "lzma";
  std::string value_mode = "perframe_int16";
  std::optional<std::vector<double>> band_scales{};

  // Always all ten keys; an unset `band_scales` is written as null.
  Json to_dict() const;
  static ResidualInfo from_dict(const Json& d);
  bool operator==(const ResidualInfo&) const = default;
};

// The time window the chunk's temporal encoding was trained against.
struct TrainTimeRange {
  std::string start{};
  std::string end{};
  std::int64_t n_frames = 0;

  Json to_dict() const;
  static TrainTimeRange from_dict(const Json& d);
  bool operator==(const TrainTimeRange&) const = default;
};

struct ChunkMeta {
  Json model_config = Json::object();
  QuantizationInfo quantization_info{};
  std::vector<std::vector<double>> train_data_range{};  // one [low, high] per band
  std::optional<TrainTimeRange> train_time_range{};
  bool has_residuals = false;
  std::optional<ResidualInfo> residual_info{};
  // Every other top-level entry of the metadata object, in order; written
  // after the record's own keys, never replacing one of them.
  Json extras = Json::object();

  Json to_dict() const;
  static ChunkMeta from_dict(const Json& d);
  bool operator==(const ChunkMeta&) const = default;
};

struct ChunkSections {
  ChunkMeta chunk_meta{};
  std::vector<std::uint8_t> weights_bytes{};
  std::vector<std::uint8_t> mask_bytes{};
  std::vector<std::uint8_t> residual_bytes{};  // empty without a residual section
  bool operator==(const ChunkSections&) const = default;
};

// Joins the sections into one blob. The residual section is written exactly
// when chunk_meta.has_residuals is true (empty or not); otherwise
// `residual_bytes` is ignored. A section longer than 2^32 - 1 bytes is a
// ValueError.
std::vector<std::uint8_t> write_chunk_bytes(const ChunkMeta& chunk_meta, std::span<const std::uint8_t> weights_bytes,
                                            std::span<const std::uint8_t> mask_bytes,
                                            std::span<const std::uint8_t> residual_bytes = {});

// Splits a blob. Every length is checked against the bytes present before it
// is used ("chunk blob truncated reading <field>: ..."); bytes after the last
// declared section are a ValueError too. The sections are fresh copies.
ChunkSections read_chunk_bytes(std::span<const std::uint8_t> blob);

// "chunks/" + one token per axis (prefix letter + index zero-padded to
// `width`) joined by "_" + ".veskc". Axes: "time" t, "y" y, "x" x, "band" b,
// "z" z.
std::string encode_chunk_filename(const std::vector<std::int64_t>& chunk_id, const std::vector<std::string>& axes,
                                  int width = 4);

// The axis names and indices of a chunk name, with or without a folder in
// front ("/" separated).
std::pair<std::vector<std::string>, std::vector<std::int64_t>> decode_chunk_filename(std::string_view path);

}  // namespace vesk
