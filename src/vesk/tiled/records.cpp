// Records the tiled encoder writes besides the chunks: band and sensor
// records of the outer metadata, and the "metrics.json" sidecar pooled from
// the chunks' quality records.

#include <fmt/format.h>

#include <cmath>

#include "vesk/core/errors.hpp"
#include "vesk/sources/hls.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk::tiled {

// An "hls" source gets the fixed HLS band table, whatever `band_names` and `n_bands` say. Other
// sources get one record per band, matched by position: the name is required, the labels are
// optional.
std::vector<BandInfo> band_info_from_source(const DataSource& src, const std::vector<std::string>& band_names,
                                            std::int64_t n_bands) {
  std::vector<BandInfo> out;
  if (src.name == "hls") {
    for (const HlsBand& row : hls_bands()) {
      BandInfo b;
      b.name = row.name;
      b.common_name = row.common_name;
      b.unit = row.unit;
      b.scale_factor = HLS_SCALE;
      b.center_wavelength = row.center_wavelength;
      out.push_back(std::move(b));
    }
    return out;
  }
  for (std::int64_t i = 0; i < n_bands; ++i) {
    // Too few names is an error, while surplus names are ignored: 3 names for 4 bands throws at i
    // = 3, and the records built so far are dropped.
    if (static_cast<std::size_t>(i) >= band_names.size()) {
      throw IndexError(fmt::format("{} band names for {} bands", band_names.size(), n_bands));
    }
    BandInfo b;
    b.name = band_names[static_cast<std::size_t>(i)];
    // The label list may be absent or shorter than the band count; bands past its end keep the
    // default description, unit and standard name.
    if (src.band_labels && static_cast<std::size_t>(i) < src.band_labels->size()) {
      const BandLabels& l = (*src.band_labels)[static_cast<std::size_t>(i)];
      b.description = l.long_name;
      b.unit = l.unit;
      b.standard_name = l.standard_name;
    }
    out.push_back(std::move(b));
  }
  return out;
}

// An empty sensor list comes back as nullopt, so a caller has one form of "no sensors" to handle.
std::optional<std::vector<SensorInfo>> sensors_from_source(const DataSource& src) {
  if (!src.sensors || src.sensors->empty()) return std::nullopt;
  return *src.sensors;
}

// ----------------------------------------------------------------- metrics ----

namespace {

// The result refers into `obj`, so it must not outlive it. A value that is no object is reported
// as the missing key.
const Json& need(const Json& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains(key)) throw KeyError("'" + key + "'");
  return obj[key];
}

// Booleans count as 1 and 0. Null and numeric text throw a TypeError that names `what`.
double number(const Json& v, const std::string& what) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_number()) throw TypeError(fmt::format("{} must be a number, not {}", what, v.type_name()));
  return v.get<double>();
}

// A record that is null or empty counts as absent, so MetricsPool::add passes over it instead of
// failing on its missing keys.
bool usable(const Json& extras, const char* key) {
  return extras.is_object() && extras.contains(key) && !extras[key].is_null() && !extras[key].empty();
}

// JSON has no NaN or infinity, so such floats become null at whatever depth they sit; the rest is
// copied as it is.
Json without_non_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>()) ? v : Json(nullptr);
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(without_non_finite(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = without_non_finite(e);
    return out;
  }
  return v;
}

void append_u(std::string& out, unsigned unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int s = 12; s >= 0; s -= 4) out.push_back(hex[(unit >> s) & 0xF]);
}

}  // namespace

std::string ascii_json(const Json& value, int indent) {
  const std::string text = json_dumps(without_non_finite(value), indent);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == 0x7F) {
        append_u(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Bytes above ASCII only occur inside texts, which the writer keeps as
    // valid UTF-8.
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    unsigned cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    // Code points past 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
    // bits give 0xD83D and its low ten bits 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u(out, 0xD800 + (cp >> 10));
      append_u(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u(out, cp);
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

void MetricsPool::add_record(Key& key, const Json& record) {
  // The source is overwritten by each record, so the pool reports that of the last one added, or
  // null when that one names none.
  key.source = record.is_object() && record.contains("source") ? record["source"] : Json(nullptr);
  const Json& bands = need(record, "bands");
  if (!bands.is_array()) throw TypeError("quality metrics 'bands' must be a list");
  // The first record fixes the band count. A later record may have fewer bands; one with more
  // throws once an extra band holds a usable rmse.
  if (!key.seen) {
    key.seen = true;
    key.bands.assign(bands.size(), Band{});
  }
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const Json& e = bands[b];
    // The record's own n_valid is required even where the band has one, which then takes
    // precedence.
    const Json& record_n = need(record, "n_valid");
    const Json& nv_json = e.is_object() && e.contains("n_valid") ? e["n_valid"] : record_n;
    const auto nv = static_cast<std::int64_t>(std::trunc(number(nv_json, "n_valid")));
    // A band without valid values or without a finite rmse adds nothing, not even to the count, so
    // it cannot dilute the pooled means.
    if (nv <= 0 || !e.is_object() || !e.contains("rmse") || e["rmse"].is_null()) continue;
    const double rmse = number(e["rmse"], "rmse");
    if (!std::isfinite(rmse)) continue;
    if (b >= key.bands.size()) {
      throw IndexError(
          fmt::format("quality metrics band {} beyond the {} bands of the first chunk", b, key.bands.size()));
    }
    Band& acc = key.bands[b];
    // Squaring the rmse and multiplying by the count recovers the sum of squared errors, so chunks
    // weigh by their valid values. An rmse of 2 over 100 values and 4 over 300 gives 400 + 4800 =
    // 5200, and sqrt(5200 / 400) is about 3.61, not the plain mean 3.
    acc.sse += rmse * rmse * static_cast<double>(nv);
    acc.sae += number(need(e, "mae"), "mae") * static_cast<double>(nv);
    const double mx = number(need(e, "max"), "max");
    if (mx > acc.max) acc.max = mx;
    acc.n += nv;
  }
}

// Pools the two kinds of record apart but keeps one set of peaks for both. A chunk with neither
// record does not raise the peaks.
void MetricsPool::add(const ChunkMeta& chunk_meta) {
  const bool delivered = usable(chunk_meta.extras, "quality_metrics");
  const bool pre = usable(chunk_meta.extras, "quality_metrics_pre_residual");
  if (delivered) add_record(delivered_, chunk_meta.extras["quality_metrics"]);
  if (pre) add_record(pre_residual_, chunk_meta.extras["quality_metrics_pre_residual"]);
  if (!delivered && !pre) return;
  // The peak of a band is its highest training value over every chunk, so
  // the ratio describes the whole cube and not whichever chunk came first.
  const auto& range = chunk_meta.train_data_range;
  // New entries start at minus infinity, so the first value compared replaces them even when it is
  // negative.
  if (peaks_.size() < range.size()) peaks_.resize(range.size(), -std::numeric_limits<double>::infinity());
  for (std::size_t b = 0; b < range.size(); ++b) {
    if (range[b].size() < 2) throw IndexError("train_data_range pair with fewer than two values");
    if (range[b][1] > peaks_[b]) peaks_[b] = range[b][1];
  }
}

// Null means that no record was added or that the first had no bands; sidecar relies on this to
// tell "nothing to write".
Json MetricsPool::finish(const Key& key, const std::vector<std::string>& band_names) const {
  if (!key.seen || key.bands.empty()) return nullptr;
  Json bands = Json::array();
  for (std::size_t b = 0; b < key.bands.size(); ++b) {
    const Band& acc = key.bands[b];
    Json rec = Json::object();
    // Bands past the given names are numbered from 1: index 2 becomes "B3".
    rec["band"] = b < band_names.size() ? band_names[b] : "B" + std::to_string(b + 1);
    if (acc.n == 0) {
      // No chunk measured this band: no error to report, which is not an
      // error of zero.
      rec["rmse"] = nullptr;
      rec["mae"] = nullptr;
      rec["max"] = nullptr;
      rec["n_valid"] = 0;
      bands.push_back(std::move(rec));
      continue;
    }
    const double n = static_cast<double>(acc.n);
    const double rmse = std::pow(acc.sse / n, 0.5);
    rec["rmse"] = rmse;
    rec["mae"] = acc.sae / n;
    rec["max"] = acc.max;
    rec["n_valid"] = acc.n;
    // Without a positive peak and a nonzero rmse the ratio has no finite logarithm, so the psnr
    // key is left out. A peak of 1 with an rmse of 0.01 gives 20 * log10(100) = 40.
    if (b < peaks_.size() && peaks_[b] > 0 && rmse > 0) {
      const double psnr = 20.0 * std::log10(peaks_[b] / rmse);
      if (std::isfinite(psnr)) rec["psnr"] = psnr;
    }
    bands.push_back(std::move(rec));
  }
  return Json::object({{"source", key.source}, {"bands", std::move(bands)}});
}

// A key other than "quality_metrics_pre_residual" selects the delivered record.
Json MetricsPool::pooled(const std::string& key, const std::vector<std::string>& band_names) const {
  return finish(key == "quality_metrics_pre_residual" ? pre_residual_ : delivered_, band_names);
}

std::optional<std::vector<std::uint8_t>> MetricsPool::sidecar(const std::vector<std::string>& band_names,
                                                              const std::vector<double>& band_scales) const {
  const Json delivered = finish(delivered_, band_names);
  // Pre-residual metrics alone produce no sidecar: the delivered ones are its main body.
  if (delivered.is_null()) return std::nullopt;
  // The scales are recorded beside the errors and multiply none of them. A list whose length
  // differs from the band count is left out whole.
  const auto with_scales = [&](Json bands) {
    if (!band_scales.empty() && band_scales.size() == bands.size()) {
      for (std::size_t b = 0; b < bands.size(); ++b) bands[b]["scale_factor"] = band_scales[b];
    }
    return bands;
  };
  Json obj = Json::object();
  obj["unit"] = "physical";
  obj["source"] = delivered["source"];
  obj["bands"] = with_scales(delivered["bands"]);
  Json pre = finish(pre_residual_, band_names);
  if (!pre.is_null()) {
    pre["bands"] = with_scales(pre["bands"]);
    obj["pre_residual"] = pre;
  }
  const std::string text = ascii_json(obj, 2);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The order of `chunk_metas` matters: the first record sets the band count and the last one the
// reported source.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> aggregate_metrics_sidecar(
    const std::vector<ChunkMeta>& chunk_metas, const std::vector<std::string>& band_names,
    const std::vector<double>& band_scales) {
  MetricsPool pool;
  for (const ChunkMeta& meta : chunk_metas) pool.add(meta);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  if (auto bytes = pool.sidecar(band_names, band_scales)) out.emplace_back("metrics.json", std::move(*bytes));
  return out;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> aggregate_metrics_sidecar(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& payload,
    const std::vector<std::string>& band_names, const std::vector<double>& band_scales) {
  std::vector<ChunkMeta> metas;
  for (const auto& [name, blob] : payload) {
    // The try covers the parsing alone; malformed metrics in a blob that does parse still throw
    // from the pooling below.
    try {
      metas.push_back(read_chunk_bytes(blob).chunk_meta);
    } catch (const std::exception&) {
      // a blob that does not parse carries no metrics
    }
  }
  return aggregate_metrics_sidecar(metas, band_names, band_scales);
}

}  // namespace vesk::tiled
