#pragma once

// The payload sections of a chunk blob as the encoder writes them: the
// quantised weights, the validity mask and the sparse residual track. These
// are plain codecs over arrays; the compressor decides what goes in and
// prints the progress lines (see compressor.hpp, "Container artifact writer").
//
// Weights blob: one Zstandard frame (recorded content size) holding the
// payload. Quantised modes "int8_per_tensor_f16dec" / "int16_per_tensor_f16dec":
// the codes of every grid component (int8 or int16 little-endian, a code q of
// component i standing for q / scales[i]) followed by the decoder as float16,
// back to back. Mode "float16": the whole flat vector as float16.
//
// Mask blob (empty = no mask): flag byte (0 static, 1 dynamic), int32 frame
// count, height, width, then per frame a uint32 length and one Zstandard
// frame (level 3) of the frame's no-data bits (1 = no data), row-major,
// packed most significant bit first.
//
// Residual blob: uint32 0 (an empty main section), a flag byte (0: no
// outliers, the blob ends), then int32 T, H, W, C, a uint32 entry count T + 1,
// T + 1 uint64 offsets into the frame data area, and the frame records:
// float32 frame scale, uint32 P, P bytes of a Zstandard frame of int32
// position deltas, uint32 outlier count, uint32 V, V bytes of an XZ stream of
// the int8/int16 values. A frame without outliers is the 16-byte record
// (1.0, 0, 0, 0).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {

// ---------------------------------------------------------------------------
// Dates

// The stored text of a date or date-time: "YYYY-MM-DDTHH:MM:SS" followed by
// "Z", or by the offset the text carried ("+02:00"); a date alone is
// midnight. Text that is no ISO date-time keeps the old rule: the first
// blank becomes "T" and "Z" is appended unless a zone is already there.
std::string iso_date_text(std::string_view text);

// ---------------------------------------------------------------------------
// Weights

// The quantised weights payload with its recipe, before compression.
struct WeightsPayload {
  std::vector<std::uint8_t> payload;
  // "mode", then in the quantised modes "scales", "sizes", "components",
  // "decoder_size" and "decoder_name".
  Json quant_info = Json::object();
  // Per grid component (quantised modes only): largest absolute weight.
  std::vector<double> grid_max_abs;
  // Largest absolute decoder weight (quantised modes only).
  double decoder_max_abs = 0.0;
};

// A weight that cannot be stored: what() is "<detail>; the network cannot be
// stored", detail() names the component, the weight and its index ("weight
// component 'decoder' holds a weight beyond the float16 range (70000.0 at
// index 12)") and bound() what every weight must be ("finite", "within the
// float16 range"), so that a caller that knows how the network was trained
// can name the setting to change.
class UnstorableWeightError : public ValueError {
 public:
  UnstorableWeightError(const std::string& detail, std::string bound)
      : ValueError(detail + "; the network cannot be stored"), detail_(detail), bound_(std::move(bound)) {}
  const std::string& detail() const { return detail_; }
  const std::string& bound() const { return bound_; }

 private:
  std::string detail_, bound_;
};

// Quantises named weight components (grid components first, the decoder
// last). Bit widths 8 and 16 select the per-tensor integer modes, any other
// width the float16 mode. Every weight must be finite and, where it is stored
// as float16, within the float16 range: an UnstorableWeightError names the
// component otherwise. Components and names must pair up (ValueError); in the integer
// modes there must be at least one component and none may be empty.
WeightsPayload quantize_weight_components(const std::vector<NDArray<float>>& components,
                                          const std::vector<std::string>& names, int quantization_bit);

// ---------------------------------------------------------------------------
// Mask

// Pixel validity (true = valid) from block validity (true = the block holds a
// valid pixel): n x ceil(h / bh) x ceil(w / bw) flags become n x h x w, pixel
// (r, c) taking its block's flag. A count that does not fit is a ValueError.
NDArray<bool> expand_block_validity(std::span<const bool> block_valid, std::int64_t n, std::int64_t h, std::int64_t w,
                                    std::int64_t bh, std::int64_t bw);

// The mask blob of n frames of h x w pixel validity flags (true = valid,
// frame-major). Static: one frame marking the pixels without data in every
// frame; dynamic: every frame as it is. A count that does not fit is a
// ValueError.
std::vector<std::uint8_t> encode_mask_blob(std::span<const bool> pixel_valid, std::int64_t n, std::int64_t h,
                                           std::int64_t w, bool static_layout);

// ---------------------------------------------------------------------------
// Residuals

// How outlier values are stored: "native" (whole multiples of a per-band
// scale, the source's integer sample unit) or "perframe_int16" (int16 codes
// of one scale per frame).
struct ResidualValueMode {
  bool native = false;
  // Per-band scales in native mode (one per band, each > 0).
  std::vector<double> band_scales;
};

// Whether a sample type name is an integer type, signed or unsigned, of any
// width ("uint8" ... "int64", with the usual aliases). Unknown names are not.
bool is_integer_dtype_name(const std::string& name);

// The value mode of a chunk from its dataset metadata ("band_scales",
// "src_dtype") and model configuration ("block_size"): native only for an
// integer source with `n_bands` positive scales (one scale stands for every
// band) and one pixel per network output. A scale that is neither a number
// nor a numeric text is a ValueError.
ResidualValueMode settle_residual_value_mode(const Json& meta_info, const Json& config, std::int64_t n_bands);

// Per-band selection thresholds of native mode: each requested threshold less
// half its band's scale, never below 0. One requested value stands for every
// band; another count is a ValueError "residual threshold has N values for C
// bands".
std::vector<double> native_selection_thresholds(std::span<const double> requested, std::span<const double> band_scales);

// The residual blob and what the residual information and quality metrics
// need to know of it.
struct ResidualBlob {
  std::vector<std::uint8_t> bytes;
  std::int64_t outlier_count = 0;
  // The value mode the values were stored in: the one asked for, except that
  // a native track whose values do not fit int16 sample units is stored per
  // frame instead (never clipped).
  ResidualValueMode mode;
  std::string vals_dtype = "int16";  // "int8" or "int16"
  double outlier_value_scale = 1.0;
  // Per band: sum of squared, sum of absolute and largest absolute error of
  // the stored values against the exact ones.
  std::vector<double> quant_sse, quant_sae, quant_max;
  std::uint64_t total_positions_bytes = 0;
  std::uint64_t total_values_bytes = 0;
};

// Codes outliers at flat positions ((t * h + r) * w + c) * bands + b (any
// order) with their values (physical units). No value is clipped: native
// values beyond the int16 range switch the track to per-frame scales, whose
// codes always fit. Positions must be distinct and
// inside the chunk, values finite, every dimension and every frame's value
// count within the format's 32-bit fields: ValueError otherwise.
ResidualBlob encode_residual_blob(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t bands,
                                  std::span<const std::int64_t> positions, std::span<const float> values,
                                  const ResidualValueMode& mode);

}  // namespace vesk
