#include "vesk/interop/interop.hpp"

#include <cpl_string.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <functional>
#include <set>
#include <type_traits>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/gdal_io.hpp"

namespace vesk {
namespace fs = std::filesystem;
using namespace interop_detail;

namespace {

template <typename T>
constexpr GDALDataType gdal_type() {
  if constexpr (std::is_same_v<T, float>)
    return GDT_Float32;
  else if constexpr (std::is_same_v<T, double>)
    return GDT_Float64;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return GDT_Byte;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return GDT_Int16;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return GDT_UInt16;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return GDT_Int32;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return GDT_UInt32;
  else
    static_assert(sizeof(T) == 0, "no GeoTIFF sample type for this element type");
}

// (H, W, C) of a frame of two or three axes.
std::array<std::size_t, 3> frame_dims(const Shape& shape) {
  if (shape.size() == 2) return {shape[0], shape[1], 1};
  if (shape.size() == 3) return {shape[0], shape[1], shape[2]};
  throw ValueError("a frame is (rows, columns) or (rows, columns, bands); got shape " + shape_str(shape));
}

// Writes pixel-interleaved (H, W, C) samples of type T into all bands of
// `ds`, from row `row0` down.
template <typename T>
void write_pixels(GDALDataset& ds, const T* px, std::array<std::size_t, 3> d, const std::string& what,
                  std::size_t row0 = 0) {
  const auto [H, W, C] = d;
  if (H == 0 || W == 0 || C == 0) return;
  if (ds.RasterIO(GF_Write, 0, static_cast<int>(row0), static_cast<int>(W), static_cast<int>(H), const_cast<T*>(px),
                  static_cast<int>(W), static_cast<int>(H), gdal_type<T>(), static_cast<int>(C), nullptr,
                  static_cast<GSpacing>(C * sizeof(T)), static_cast<GSpacing>(W * C * sizeof(T)),
                  static_cast<GSpacing>(sizeof(T))) != CE_None) {
    throw RuntimeError(what + ": " + last_error("write failed"));
  }
}

void check_size(std::array<std::size_t, 3> d) {
  constexpr auto lim = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (d[0] == 0 || d[1] == 0 || d[2] == 0 || d[0] > lim || d[1] > lim || d[2] > lim) {
    throw ValueError("a GeoTIFF needs at least one row, column and band; got (" + std::to_string(d[0]) + ", " +
                     std::to_string(d[1]) + ", " + std::to_string(d[2]) + ")");
  }
}

// Integers: NaN to `nodata`, then truncated toward zero and clipped to the
// type's range (no wrap-around). Floats: converted as they are.
template <typename Out, typename In>
NDArray<Out> convert(const NDArray<In>& frame, Out nodata) {
  NDArray<Out> out(frame.shape());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const auto v = static_cast<double>(frame[i]);
    if constexpr (std::is_floating_point_v<Out>) {
      out[i] = static_cast<Out>(v);
    } else {
      constexpr auto lo = static_cast<double>(std::numeric_limits<Out>::lowest());
      constexpr auto hi = static_cast<double>(std::numeric_limits<Out>::max());
      out[i] = std::isnan(v) ? nodata
               : v <= lo     ? std::numeric_limits<Out>::lowest()
               : v >= hi     ? std::numeric_limits<Out>::max()
                             : static_cast<Out>(std::trunc(v));
    }
  }
  return out;
}

// Band i's name as its description, and what its record says of the
// quantity as the band's unit and "long_name" / "standard_name" items.
void label_bands(GDALDataset& ds, const std::vector<BandInfo>& bands) {
  for (int b = 1; b <= ds.GetRasterCount() && static_cast<std::size_t>(b) <= bands.size(); ++b) {
    const BandInfo& info = bands[static_cast<std::size_t>(b - 1)];
    GDALRasterBand* band = ds.GetRasterBand(b);
    if (!info.name.empty()) band->SetDescription(info.name.c_str());
    if (info.unit) band->SetUnitType(info.unit->c_str());
    if (info.description) band->SetMetadataItem("long_name", info.description->c_str());
    if (info.standard_name) band->SetMetadataItem("standard_name", info.standard_name->c_str());
  }
}

template <typename T>
constexpr const char* dtype_name() {
  if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int32";
  else
    return "uint32";
}

void check_out_dtype(const std::string& out_dtype);

// Calls f(Out{}) with the element type an out_dtype text names; the
// ValueError of check_out_dtype for any other text.
template <typename F>
void with_out_dtype(const std::string& out_dtype, F&& f) {
  if (out_dtype == "float32") return f(float{});
  if (out_dtype == "float64") return f(double{});
  if (out_dtype == "uint8") return f(std::uint8_t{});
  if (out_dtype == "uint16") return f(std::uint16_t{});
  if (out_dtype == "int16") return f(std::int16_t{});
  if (out_dtype == "int32") return f(std::int32_t{});
  if (out_dtype == "uint32") return f(std::uint32_t{});
  check_out_dtype(out_dtype);
}

GDALDataType dtype_gdal_type(const std::string& dtype) {
  GDALDataType type = GDT_Unknown;
  with_out_dtype(dtype, [&]<typename Out>(Out) { type = gdal_type<Out>(); });
  return type;
}

template <typename Out, typename In>
void write_tif_file(const NDArray<In>& frame, std::array<std::size_t, 3> d, const fs::path& path,
                    const std::optional<std::string>& crs, const std::optional<Affine>& transform, double nodata,
                    const std::vector<BandInfo>& bands, const std::vector<double>& band_scale = {},
                    const std::vector<double>& band_offset = {}) {
  const NDArray<Out> px = convert<Out>(frame, static_cast<Out>(std::isnan(nodata) ? 0 : nodata));
  GeoTiffFileWriter out(path, GeoTiffLayout{.rows = d[0],
                                            .cols = d[1],
                                            .bands = d[2],
                                            .dtype = dtype_name<Out>(),
                                            .crs = crs,
                                            .transform = transform,
                                            .nodata = nodata,
                                            .band_info = bands,
                                            .band_scale = band_scale,
                                            .band_offset = band_offset});
  out.write_rows(0, px);
  out.commit();
}

// Characters kept in names built from timestamps; the rest become "_".
bool safe_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+';
}

// "-" and ":" dropped (ISO basic form), unsafe characters to "_", and no
// ".." left that a file system could take for the parent folder.
std::string sanitize(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '-' || c == ':') continue;
    s += safe_name_char(c) ? c : '_';
  }
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.' && i + 1 < s.size() && s[i + 1] == '.') {
      while (i + 1 < s.size() && s[i + 1] == '.') ++i;
      out += '_';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The prefix as a relative path inside the output folder.
void check_prefix(const std::string& prefix) {
  const fs::path p(prefix);
  bool up = false;
  for (const auto& part : p) up = up || part == "..";
  if (p.has_root_path() || up) {
    throw ValueError("name_prefix must stay inside output_dir (no absolute path, no '..'): '" + prefix + "'");
  }
}

void check_out_dtype(const std::string& out_dtype) {
  for (const char* known : {"float32", "float64", "uint8", "uint16", "int16", "int32", "uint32"})
    if (out_dtype == known) return;
  throw ValueError("out_dtype must be one of float32, float64, uint8, uint16, int16, int32, uint32; got '" + out_dtype +
                   "'");
}

bool is_integer_dtype(const std::string& out_dtype) { return out_dtype.find("int") != std::string::npos; }

// An integer export writes the container's own numbers: a band's values are
// its stored integers times scale_factor plus add_offset, so the export undoes
// that and rounds. No-data pixels get the bands' declared fill value when it
// is a whole number the output type holds, else the end of the type's range
// away from zero (never 0, which is a measurement for most inputs).
struct StoredIntegers {
  std::vector<double> scale, offset;
  double nodata = 0.0;
};

template <typename Out>
double integer_nodata(const Meta& meta) {
  constexpr auto lo = static_cast<double>(std::numeric_limits<Out>::lowest());
  constexpr auto hi = static_cast<double>(std::numeric_limits<Out>::max());
  if (!meta.bands.empty() && meta.bands.front().fill_value) {
    const double f = *meta.bands.front().fill_value;
    if (std::isfinite(f) && f == std::trunc(f) && f >= lo && f <= hi) return f;
  }
  return std::is_signed_v<Out> ? lo : hi;
}

StoredIntegers stored_integers(const Meta& meta, const std::string& out_dtype, std::size_t n_bands,
                               const fs::path& container) {
  StoredIntegers si;
  for (std::size_t b = 0; b < n_bands; ++b) {
    const BandInfo* info = b < meta.bands.size() ? &meta.bands[b] : nullptr;
    const double scale = info ? info->scale_factor : 1.0, offset = info ? info->add_offset : 0.0;
    if (!std::isfinite(scale) || scale == 0.0 || !std::isfinite(offset)) {
      throw ValueError(fmt::format("cannot export '{}' as {}: band {} declares scale_factor {} and add_offset {}, "
                                   "which do not lead back to stored integers",
                                   container.string(), out_dtype, info ? info->name : std::to_string(b + 1), scale,
                                   offset));
    }
    si.scale.push_back(scale);
    si.offset.push_back(offset);
  }
  if (out_dtype == "uint8") si.nodata = integer_nodata<std::uint8_t>(meta);
  if (out_dtype == "uint16") si.nodata = integer_nodata<std::uint16_t>(meta);
  if (out_dtype == "int16") si.nodata = integer_nodata<std::int16_t>(meta);
  if (out_dtype == "int32") si.nodata = integer_nodata<std::int32_t>(meta);
  if (out_dtype == "uint32") si.nodata = integer_nodata<std::uint32_t>(meta);
  return si;
}

// Calls f(Out{}) for each integer out_dtype, the narrowest range first.
template <typename F>
void for_each_integer_type(F&& f) {
  f(std::uint8_t{});
  f(std::int16_t{});
  f(std::uint16_t{});
  f(std::int32_t{});
  f(std::uint32_t{});
}

// The smallest and largest stored integer of one band of a frame, with the
// values they come from.
struct BandExtremes {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  float lo_value = 0.0f, hi_value = 0.0f;
};

// What a container records of one band that tells a reconstruction's
// overshoot from data: the stored integers of the input's own values (the
// smallest and largest of every chunk's training range, which is also where
// the chunk's network is scaled back to values) and the band's largest
// error in its quality records, in steps of its scale_factor.
struct BandRecord {
  std::optional<std::pair<double, double>> input;  // none: a chunk records no range for the band
  // The innermost the input's own smallest and largest stored integers can
  // be, given how the recorded ends were rounded (float16_rounding); the
  // ends of `input` when nothing rounded them.
  std::optional<std::pair<double, double>> input_inward;
  std::optional<double> largest_error;  // none: no quality record gives one
};

// The values that round to `v` in float16, as [below, above]; [v, v] when `v`
// is no finite float16 value. A cube loaded in float16 (the default) records
// its training range rounded so: the end 3.27734 of a band that reaches the
// stored integer 32767 at scale 0.0001 is 32773, six past what int16 holds,
// yet comes from values int16 holds.
std::pair<double, double> float16_rounding(double v) {
  if (!std::isfinite(v) || static_cast<double>(static_cast<float>(v)) != v) return {v, v};
  const half h(static_cast<float>(v));
  if (static_cast<double>(h.to_float()) != v) return {v, v};
  // The float16 values in order as integers: -magnitude for negatives.
  const int magnitude = h.bits & 0x7fff;
  const int k = (h.bits & 0x8000) != 0 ? -magnitude : magnitude;
  const auto value_at = [](int i) {
    const auto bits = static_cast<std::uint16_t>(i < 0 ? 0x8000 | -i : i);
    return static_cast<double>(half::from_bits(bits).to_float());
  };
  double down = value_at(k - 1), up = value_at(k + 1);
  // Past the largest finite float16 the step is the one below it.
  if (!std::isfinite(up)) up = v + (v - down);
  if (!std::isfinite(down)) down = v - (up - v);
  return {(down + v) / 2.0, (v + up) / 2.0};
}

// The "max" of each band of a quality record ("bands", one entry per band
// in band order), raising `records`; an entry without a finite "max" adds
// nothing.
void take_largest_errors(const Json& record, const StoredIntegers& si, std::vector<BandRecord>& records) {
  if (!record.is_object() || !record.contains("bands") || !record["bands"].is_array()) return;
  const Json& bands = record["bands"];
  for (std::size_t b = 0; b < bands.size() && b < records.size(); ++b) {
    if (!bands[b].is_object() || !bands[b].contains("max") || !bands[b]["max"].is_number()) continue;
    const double steps = std::abs(bands[b]["max"].get<double>() / si.scale[b]);
    if (!std::isfinite(steps)) continue;
    records[b].largest_error = std::max(records[b].largest_error.value_or(0.0), steps);
  }
}

// Every chunk's metadata (its training range, its quality records) and the
// "metrics.json" of a tiled container.
std::vector<BandRecord> band_records(const VESKDataset& ds, const StoredIntegers& si) {
  const std::size_t C = si.scale.size();
  std::vector<BandRecord> records(C);
  std::vector<bool> every_chunk_ranged(C, true);
  const std::lock_guard lock(ds.container_mutex());
  const Container& c = ds.container();
  for (const ChunkEntry& entry : ds.manifest().chunks) {
    const Json head = c.peek_chunk_head(entry.file, 0).meta;
    for (const char* key : {"quality_metrics", "quality_metrics_pre_residual"})
      if (head.contains(key)) take_largest_errors(head[key], si, records);
    const Json range = head.contains("train_data_range") ? head["train_data_range"] : Json();
    for (std::size_t b = 0; b < C; ++b) {
      const Json pair = range.is_array() && b < range.size() ? range[b] : Json();
      if (!pair.is_array() || pair.size() < 2 || !pair[0].is_number() || !pair[1].is_number()) {
        every_chunk_ranged[b] = false;
        continue;
      }
      for (const Json& end : {pair[0], pair[1]}) {
        // A log-trained chunk's range is of log1p(value).
        const auto stored = [&](double e) {
          const double v = ds.meta().use_log ? std::expm1(e) : e;
          return (v - si.offset[b]) / si.scale[b];
        };
        const double s = std::nearbyint(stored(end.get<double>()));
        const auto [below, above] = float16_rounding(end.get<double>());
        const double edge_a = std::nearbyint(stored(below)), edge_b = std::nearbyint(stored(above));
        const double least = std::min(edge_a, edge_b), most = std::max(edge_a, edge_b);
        if (!std::isfinite(s) || !std::isfinite(least) || !std::isfinite(most)) every_chunk_ranged[b] = false;
        auto& in = records[b].input;
        in = in ? std::pair{std::min(in->first, s), std::max(in->second, s)} : std::pair{s, s};
        // The input's smallest stored integer is at most the least of the
        // ends' largest readings, its largest at least the most of their
        // smallest.
        auto& inward = records[b].input_inward;
        inward =
            inward ? std::pair{std::min(inward->first, most), std::max(inward->second, least)} : std::pair{most, least};
      }
    }
  }
  for (std::size_t b = 0; b < C; ++b) {
    if (every_chunk_ranged[b]) continue;
    records[b].input.reset();
    records[b].input_inward.reset();
  }
  if (c.has_sidecar("metrics.json")) {
    const std::vector<std::uint8_t> bytes = c.read_sidecar("metrics.json");
    Json metrics;
    // A sidecar that does not parse records no error: the export then
    // clips less, never more.
    try {
      metrics = json_loads(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception& e) {
      if (is_resource_failure(e)) throw;
    }
    take_largest_errors(metrics, si, records);
    if (metrics.is_object() && metrics.contains("pre_residual")) {
      take_largest_errors(metrics["pre_residual"], si, records);
    }
  }
  return records;
}

// Whether the type [lo, hi] holds the band's input: its recorded ends, or
// the values they were rounded from.
bool holds_input(const BandRecord& r, double lo, double hi) {
  return r.input_inward && r.input_inward->first >= lo && r.input_inward->second <= hi;
}

// How far past an end of the type [lo, hi] a band's stored integers may lie
// and be written clipped to that end. Only when the input's own values fit
// the type is anything past its ends the model's error and not data; how
// far that error is trusted to reach is twice the band's largest recorded
// error, as a record measures sampled frames and a frame left out can miss
// by more, past the recorded end of the input, which its rounding may have
// put past the type's end. Without both records: none.
double overshoot_allowance(const BandRecord& r, double lo, double hi) {
  if (!r.input || !r.largest_error || !holds_input(r, lo, hi)) return 0.0;
  const double rounded_past = std::max({0.0, r.input->second - hi, lo - r.input->first});
  return std::ceil(2.0 * *r.largest_error) + rounded_past;
}

// Whether an export as the type [lo, hi] writes a band whose stored integers
// of a frame are `e`: they fit, or what lies past the ends is the model's
// overshoot, which is clipped.
bool writes(const BandExtremes& e, const BandRecord& r, double lo, double hi) {
  const double allowed = overshoot_allowance(r, lo, hi);
  return e.lo >= lo - allowed && e.hi <= hi + allowed;
}

// The type a refused export is pointed to: one that writes the band's stored
// integers `e` of the frame and holds the band's input too, so that the
// frames after this one export as well, as far as the model keeps to its
// input. The input's own type (`input_dtype`, the container's "dtype") comes
// first: the band's numbers were made for it, and a band saturated at its
// ends overshoots them, which that type clips where a wider one would write
// numbers the input never had. Then the narrowest. Its name, and whether it
// writes the frame clipped; none when no integer type writes it.
std::optional<std::pair<std::string, bool>> type_to_offer(const BandExtremes& e, const BandRecord& r,
                                                          const std::string& input_dtype) {
  std::optional<std::pair<std::string, bool>> found;
  const auto consider = [&]<typename Out>(Out) {
    constexpr auto lo = static_cast<double>(std::numeric_limits<Out>::lowest());
    constexpr auto hi = static_cast<double>(std::numeric_limits<Out>::max());
    if (found || (r.input_inward && !holds_input(r, lo, hi)) || !writes(e, r, lo, hi)) return;
    found = std::pair{std::string(dtype_name<Out>()), e.lo < lo || e.hi > hi};
  };
  for_each_integer_type([&]<typename Out>(Out) {
    if (input_dtype == dtype_name<Out>()) consider(Out{});
  });
  for_each_integer_type(consider);
  return found;
}

// What an integer export of frame `t` is about: the container, the type, the
// bands, how many files are written before this frame's, and the bands'
// records, read when a frame first needs them.
struct StoredFrame {
  const fs::path& container;
  const std::string& out_dtype;
  const std::string& input_dtype;  // the container's "dtype"
  const std::vector<BandInfo>& bands;
  std::int64_t t = 0;
  const std::function<const std::vector<BandRecord>&()>& records;
};

// A ValueError when a band's stored integers leave the type's range by more
// than the model's overshoot (overshoot_allowance): clipping them would
// write other numbers under the band's scale, with nothing to tell them
// from the right ones. Names the first such band, its stored integer
// farthest out, and the type type_to_offer finds.
void check_stored_range(const std::vector<BandExtremes>& extremes, const StoredIntegers& si, const StoredFrame& f,
                        double lo, double hi) {
  for (std::size_t b = 0; b < extremes.size(); ++b) {
    const BandExtremes& e = extremes[b];
    if (e.lo >= lo && e.hi <= hi) continue;
    const BandRecord& record = f.records()[b];
    if (writes(e, record, lo, hi)) continue;
    const bool above = e.hi > hi + overshoot_allowance(record, lo, hi);
    const double stored = above ? e.hi : e.lo;
    const float value = above ? e.hi_value : e.lo_value;
    const std::string name = b < f.bands.size() && !f.bands[b].name.empty() ? f.bands[b].name : std::to_string(b + 1);
    const std::string offset = si.offset[b] != 0.0 ? fmt::format(", add_offset {}", si.offset[b]) : std::string();
    const std::optional<std::pair<std::string, bool>> offered = type_to_offer(e, record, f.input_dtype);
    std::string advice("no integer type holds them: export as float32 or float64");
    if (offered) {
      const auto& [type, clipped] = *offered;
      const std::string whose = type == f.input_dtype ? ", the input's type," : "";
      if (clipped) {
        advice = fmt::format(
            "{}{} holds the band's input and writes that frame, clipping the model's overshoot past its ends", type,
            whose);
      } else {
        advice = fmt::format("{}{} holds {}", type, whose,
                             record.input_inward ? "the band's input and its stored integers of that frame"
                                                 : "the band's stored integers of that frame");
      }
    }
    if (holds_input(record, lo, hi)) {
      advice +=
          record.largest_error
              ? fmt::format(
                    " ({} holds the input: what lies past its ends is the model's overshoot, by "
                    "more than twice the band's largest recorded error)",
                    f.out_dtype)
              : fmt::format(" ({} holds the input, but no quality record bounds the model's overshoot)", f.out_dtype);
    }
    const std::string written =
        f.t > 0 ? fmt::format("; the files of the {} frames before it are written", f.t) : std::string();
    throw ValueError(
        fmt::format("cannot export '{}' as {}: band {} holds the stored integer {} (the value {:.6g} at "
                    "scale_factor {}{}) in frame {}, which {} cannot hold ({} to {}); {}{}",
                    f.container.string(), f.out_dtype, name, stored, value, si.scale[b], offset, f.t, f.out_dtype, lo,
                    hi, advice, written));
  }
}

// The frame's values as the rounded stored numbers (NaN stays NaN), after
// check_stored_range; a valid value on a no-data value at an end of the
// type's range moves one step inward (a valid 0 of an 8-bit scene whose fill
// value is 0 is written as 1, not as no data); counts the valid values that
// land on a no-data value inside the range.
NDArray<double> to_stored(const NDArray<float>& frame, const StoredIntegers& si, const StoredFrame& f, double lo,
                          double hi, std::size_t& on_nodata) {
  NDArray<double> out(frame.shape());
  const std::size_t C = si.scale.size();
  std::vector<BandExtremes> extremes(C);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const double v = static_cast<double>(frame[i]);
    if (std::isnan(v)) {
      out[i] = v;
      continue;
    }
    const std::size_t b = C > 0 ? i % C : 0;
    const double s = std::nearbyint((v - si.offset[b]) / si.scale[b]);
    BandExtremes& e = extremes[b];
    if (s < e.lo) {
      e.lo = s;
      e.lo_value = frame[i];
    }
    if (s > e.hi) {
      e.hi = s;
      e.hi_value = frame[i];
    }
    out[i] = s;
  }
  check_stored_range(extremes, si, f, lo, hi);
  if (si.nodata == lo) lo += 1.0;
  if (si.nodata == hi) hi -= 1.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (std::isnan(out[i])) continue;
    out[i] = std::clamp(out[i], lo, hi);
    if (out[i] == si.nodata) ++on_nodata;
  }
  return out;
}

std::string ts_text(const std::vector<std::string>& timestamps, std::int64_t t) {
  return t >= 0 && static_cast<std::size_t>(t) < timestamps.size() ? timestamps[static_cast<std::size_t>(t)]
                                                                   : std::to_string(t);
}

}  // namespace

// ---- in-memory GeoTIFF -------------------------------------------------------------

MemoryGeoTiff::~MemoryGeoTiff() { close(); }

MemoryGeoTiff& MemoryGeoTiff::operator=(MemoryGeoTiff&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

std::vector<std::uint8_t> MemoryGeoTiff::bytes() const {
  if (path_.empty()) throw ValueError("the in-memory GeoTIFF is closed");
  vsi_l_offset len = 0;
  GByte* buf = VSIGetMemFileBuffer(path_.c_str(), &len, FALSE);
  if (buf == nullptr) throw RuntimeError("the in-memory GeoTIFF " + path_ + " is gone");
  return std::vector<std::uint8_t>(buf, buf + len);
}

void MemoryGeoTiff::close() noexcept {
  if (!path_.empty()) VSIUnlink(path_.c_str());
  path_.clear();
}

template <typename T>
MemoryGeoTiff frame_to_rasterio(const NDArray<T>& frame, const std::optional<std::string>& crs,
                                const std::optional<Affine>& transform, double nodata) {
  const auto d = frame_dims(frame.shape());
  if (std::is_integral_v<T> && std::isnan(nodata)) {
    throw ValueError("an integer frame needs an integer nodata value, not NaN");
  }
  check_size(d);
  GDALDriver& gtiff = driver("GTiff");
  MemoryGeoTiff mem(unique_mem_path(".tif"));
  const std::string what = "cannot write the in-memory GeoTIFF";
  CPLErrorReset();
  DatasetPtr ds(gtiff.Create(mem.path().c_str(), static_cast<int>(d[1]), static_cast<int>(d[0]), static_cast<int>(d[2]),
                             gdal_type<T>(), nullptr));
  if (!ds) throw RuntimeError(what + ": " + last_error("GDAL refused it"));
  set_georeference(*ds, crs, transform, what);
  for (std::size_t b = 1; b <= d[2]; ++b) ds->GetRasterBand(static_cast<int>(b))->SetNoDataValue(nodata);
  write_pixels(*ds, frame.data(), d, what);
  close_checked(ds, what);
  return mem;
}

// ---- GeoTIFF files -------------------------------------------------------------------

struct GeoTiffFileWriter::Impl {
  GeoTiffLayout layout;
  GDALDataType type = GDT_Unknown;
  std::string what;
  AtomicFile file;  // removed unless committed, after the dataset is closed
  DatasetPtr ds;

  Impl(const fs::path& target, GeoTiffLayout l)
      : layout(std::move(l)),
        type(dtype_gdal_type(layout.dtype)),
        what("cannot write '" + target.string() + "'"),
        file(target) {}
};

GeoTiffFileWriter::GeoTiffFileWriter(const fs::path& path, const GeoTiffLayout& layout) {
  check_size({layout.rows, layout.cols, layout.bands});
  dtype_gdal_type(layout.dtype);
  const fs::path target = fs::absolute(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  GDALDriver& gtiff = driver("GTiff");
  impl_ = std::make_unique<Impl>(target, layout);
  CPLStringList options;
  options.AddString("COMPRESS=LZW");
  options.AddString("BIGTIFF=YES");
  if (layout.predictor) options.AddString("PREDICTOR=2");
  CPLErrorReset();
  impl_->ds.reset(gtiff.Create(impl_->file.tmp_path().c_str(), static_cast<int>(layout.cols),
                               static_cast<int>(layout.rows), static_cast<int>(layout.bands), impl_->type,
                               options.List()));
  if (!impl_->ds) throw RuntimeError(impl_->what + ": " + last_error("GDAL refused it"));
  GDALDataset& ds = *impl_->ds;
  set_georeference(ds, layout.crs, layout.transform, impl_->what);
  if (layout.nodata)
    for (std::size_t b = 1; b <= layout.bands; ++b)
      ds.GetRasterBand(static_cast<int>(b))->SetNoDataValue(*layout.nodata);
  label_bands(ds, layout.band_info);
  for (std::size_t b = 0; b < layout.bands; ++b) {
    GDALRasterBand* band = ds.GetRasterBand(static_cast<int>(b + 1));
    if ((b < layout.band_scale.size() && band->SetScale(layout.band_scale[b]) != CE_None) ||
        (b < layout.band_offset.size() && band->SetOffset(layout.band_offset[b]) != CE_None)) {
      throw RuntimeError(impl_->what + ": " + last_error("GDAL refused the band scale"));
    }
  }
}

GeoTiffFileWriter::~GeoTiffFileWriter() = default;

template <typename T>
void GeoTiffFileWriter::write_rows(std::size_t row0, const NDArray<T>& rows) {
  if (!impl_->ds) throw ValueError(impl_->what + ": the file is already closed");
  const GeoTiffLayout& l = impl_->layout;
  if (gdal_type<T>() != impl_->type)
    throw ValueError(impl_->what + ": samples of type " + dtype_name<T>() + " for a " + l.dtype + " file");
  const auto d = frame_dims(rows.shape());
  if (d[1] != l.cols || d[2] != l.bands || row0 > l.rows || d[0] > l.rows - row0) {
    throw ValueError(fmt::format("{}: rows {}..{} of shape {} do not fit a file of {} rows, {} columns, {} bands",
                                 impl_->what, row0, row0 + d[0], shape_str(rows.shape()), l.rows, l.cols, l.bands));
  }
  write_pixels(*impl_->ds, rows.data(), d, impl_->what, row0);
}

void GeoTiffFileWriter::commit() {
  if (!impl_->ds) throw ValueError(impl_->what + ": the file is already closed");
  close_checked(impl_->ds, impl_->what);
  impl_->file.commit();
}

template <typename T>
void save_frame_as_tif(const NDArray<T>& frame, const fs::path& path, const std::optional<std::string>& crs,
                       const std::optional<Affine>& transform, const std::string& out_dtype,
                       const std::vector<BandInfo>& bands) {
  const auto d = frame_dims(frame.shape());
  check_size(d);
  with_out_dtype(out_dtype, [&]<typename Out>(Out) {
    const double nodata = std::is_floating_point_v<Out> ? std::nan("") : 0.0;
    write_tif_file<Out>(frame, d, path, crs, transform, nodata, bands);
  });
}

namespace {

void write_stored_frame(const NDArray<float>& frame, const StoredIntegers& si, const StoredFrame& f,
                        const fs::path& path, const std::optional<std::string>& crs,
                        const std::optional<Affine>& transform, std::size_t& on_nodata) {
  const auto d = frame_dims(frame.shape());
  check_size(d);
  with_out_dtype(f.out_dtype, [&]<typename Out>(Out) {
    // Only integer types hold stored integers; the caller asks for no other.
    if constexpr (std::is_integral_v<Out>) {
      constexpr auto lo = static_cast<double>(std::numeric_limits<Out>::lowest());
      constexpr auto hi = static_cast<double>(std::numeric_limits<Out>::max());
      // The files hold the stored integers: their band scale and offset lead
      // back to the values the container reads.
      write_tif_file<Out>(to_stored(frame, si, f, lo, hi, on_nodata), d, path, crs, transform, si.nodata, f.bands,
                          si.scale, si.offset);
    }
  });
}

}  // namespace

std::vector<std::string> tif_names(const std::vector<std::string>& timestamps, std::int64_t n_frames,
                                   const std::string& name_prefix) {
  check_prefix(name_prefix);
  // A frame whose name is taken by an earlier one gets its time part, else
  // its index, added.
  std::vector<std::string> names;
  std::set<std::string> used;
  for (std::int64_t t = 0; t < n_frames; ++t) {
    const std::string ts = ts_text(timestamps, t);
    const std::size_t blank = ts.find(' ');
    std::string date = sanitize(std::string_view(ts).substr(0, blank));
    if (date.empty()) date = std::to_string(t);
    const std::string base = name_prefix + "_" + date;
    std::string name = base + ".tif";
    if (used.count(name)) {
      const std::string time_part = blank == std::string::npos ? std::string() : sanitize(ts.substr(blank + 1));
      name = time_part.empty() ? std::string() : base + "_" + time_part + ".tif";
      for (int k = 0; name.empty() || used.count(name); ++k) {
        name = base + "_" + std::to_string(t) + (k ? "_" + std::to_string(k) : std::string()) + ".tif";
      }
    }
    used.insert(name);
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> tif_names(const VESKDataset& ds, const std::string& name_prefix) {
  // Frames known by day only are named by their day: the time of day they
  // carry is a default nobody observed.
  std::vector<std::string> stamps = ds.timestamps();
  if (ds.meta().time && ds.meta().time->dates_only) {
    for (std::string& st : stamps) {
      try {
        st = DateTime::fromisoformat(st).strftime("%Y-%m-%d");
      } catch (const std::exception& e) {
        if (is_resource_failure(e)) throw;
      }
    }
  }
  return tif_names(stamps, ds.n_timestamps(), name_prefix);
}

std::vector<fs::path> save_all_tifs(VESKDataset& ds, const fs::path& output_dir, const SaveAllOptions& options) {
  check_prefix(options.name_prefix);
  check_out_dtype(options.out_dtype);
  std::optional<StoredIntegers> stored;
  if (is_integer_dtype(options.out_dtype)) {
    stored = stored_integers(ds.meta(), options.out_dtype, static_cast<std::size_t>(ds.n_bands()), ds.path());
  }
  fs::create_directories(output_dir);
  const std::int64_t T = ds.n_timestamps();
  // Settled before anything is written, so no frame replaces another.
  const std::vector<std::string> names = tif_names(ds, options.name_prefix);

  const fs::path root = fs::absolute(output_dir).lexically_normal();
  std::optional<ProgressBar> bar;
  if (options.progress) bar.emplace("Exporting TIFs", T, ProgressOptions{.unit = "frame"});
  std::vector<fs::path> written;
  std::size_t on_nodata = 0;
  // Read once, and only for a frame with stored integers past the type's ends.
  std::optional<std::vector<BandRecord>> band_records_read;
  const std::function<const std::vector<BandRecord>&()> records = [&]() -> const std::vector<BandRecord>& {
    if (!band_records_read) band_records_read = band_records(ds, *stored);
    return *band_records_read;
  };
  for (std::int64_t t = 0; t < T; ++t) {
    const NDArray<float> frame = ds.read(t);
    const fs::path out_path = output_dir / names[static_cast<std::size_t>(t)];
    const fs::path abs_out = fs::absolute(out_path).lexically_normal();
    const auto rel = abs_out.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
      throw ValueError("export name '" + names[static_cast<std::size_t>(t)] + "' leaves " + output_dir.string());
    }
    // A grid without a geotransform is placed nowhere, whatever CRS it names.
    const std::optional<std::string> crs = ds.transform() ? ds.crs() : std::nullopt;
    if (stored) {
      write_stored_frame(frame, *stored,
                         StoredFrame{ds.path(), options.out_dtype, ds.meta().dtype, ds.meta().bands, t, records},
                         out_path, crs, ds.transform(), on_nodata);
    } else {
      save_frame_as_tif(frame, out_path, crs, ds.transform(), options.out_dtype, ds.meta().bands);
    }
    written.push_back(out_path);
    if (bar) bar->update();
  }
  if (bar) bar->close();
  if (on_nodata > 0) {
    vesk::lib_print("save_all_tifs: {} valid values of {} are stored as {}, the no-data value of the {} files, and read "
               "as no data there\n",
               on_nodata, ds.path().string(), stored->nodata, options.out_dtype);
    std::fflush(stdout);
  }
  return written;
}

// ---- labelled dataset ------------------------------------------------------------

bool LabelledDataset::has(const std::string& name) const {
  return std::any_of(variables.begin(), variables.end(), [&](const auto& v) { return v.name == name; });
}

const LabelledVariable& LabelledDataset::operator[](const std::string& name) const {
  for (const auto& v : variables)
    if (v.name == name) return v;
  throw KeyError("no variable '" + name + "' in the labelled dataset");
}

namespace {

// The frames a selection names, negative indices counted from the end; an
// IndexError naming the first that is out of range.
std::vector<std::int64_t> selected_frames(VESKDataset& ds, const std::optional<std::vector<std::int64_t>>& times) {
  const std::int64_t T = ds.n_timestamps();
  std::vector<std::int64_t> sel;
  if (times) {
    sel = *times;
  } else {
    for (std::int64_t t = 0; t < T; ++t) sel.push_back(t);
  }
  const auto n_stamps = static_cast<std::int64_t>(ds.timestamps().size());
  for (std::int64_t& t : sel) {
    const std::int64_t at = t < 0 ? t + n_stamps : t;
    if (at < 0 || at >= n_stamps || at >= T) {
      throw IndexError("time index " + std::to_string(t) + " out of range for " + std::to_string(n_stamps) +
                       " timestamps");
    }
    t = at;
  }
  return sel;
}

// The variables of a dataset: one per band name, a later band of the same
// name replacing the earlier one in its place. Each holds the band index it
// is read from and the attributes its band record gives.
struct VariablePlan {
  std::string name;
  std::size_t band = 0;
  std::map<std::string, std::string> attrs;
};

std::vector<VariablePlan> plan_variables(VESKDataset& ds) {
  std::vector<std::string> names = ds.band_names();
  if (names.empty()) {
    for (std::int64_t b = 0; b < ds.n_bands(); ++b) names.push_back("band_" + std::to_string(b));
  }
  const std::vector<BandInfo>& bands = ds.meta().bands;
  std::vector<VariablePlan> out;
  for (std::size_t b = 0; b < names.size(); ++b) {
    VariablePlan v{.name = names[b], .band = b, .attrs = {}};
    if (b < bands.size()) {
      if (bands[b].description) v.attrs["long_name"] = *bands[b].description;
      if (bands[b].unit) v.attrs["units"] = *bands[b].unit;
      if (bands[b].standard_name) v.attrs["standard_name"] = *bands[b].standard_name;
    }
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.name == v.name; });
    if (same != out.end()) {
      *same = std::move(v);
    } else {
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Everything of a labelled dataset but its values.
struct NetcdfLayout {
  std::vector<std::string> time;
  std::vector<double> y, x;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> variables;  // name, attributes
  std::map<std::string, std::string> attrs;
  bool dates_only = false;
  bool pixel_indices = false;
};

NetcdfLayout layout_of(VESKDataset& ds, const std::vector<std::int64_t>& sel, const std::vector<VariablePlan>& vars) {
  NetcdfLayout out;
  for (std::int64_t t : sel) out.time.push_back(ds.timestamps()[static_cast<std::size_t>(t)]);
  const std::int64_t H = ds.height(), W = ds.width();
  const auto& tr = ds.transform();
  for (std::int64_t i = 0; i < W; ++i) {
    out.x.push_back(tr ? tr->c() + (static_cast<double>(i) + 0.5) * tr->a() : static_cast<double>(i));
  }
  for (std::int64_t j = 0; j < H; ++j) {
    out.y.push_back(tr ? tr->f() + (static_cast<double>(j) + 0.5) * tr->e() : static_cast<double>(j));
  }
  for (const auto& v : vars) out.variables.emplace_back(v.name, v.attrs);
  if (ds.crs() && tr) out.attrs["crs"] = *ds.crs();
  out.dates_only = ds.meta().time && ds.meta().time->dates_only;
  out.pixel_indices = !tr;
  return out;
}

// NetCDF names cannot hold "/".
std::string netcdf_name(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Writes the file of `layout`; planes(k) gives, for frame k in order, one
// (H, W) float32 plane per variable.
void write_netcdf_frames(const NetcdfLayout& layout, const fs::path& path,
                         const std::function<std::vector<const float*>(std::size_t)>& planes, ProgressBar* bar) {
  GDALDriver& nc = driver("netCDF");
  if (nc.GetMetadataItem(GDAL_DCAP_CREATE_MULTIDIMENSIONAL) == nullptr) {
    throw ImportError(
        "this GDAL's netCDF driver cannot create multidimensional files; install GDAL >= 3.1 with netCDF");
  }
  const std::size_t T = layout.time.size(), H = layout.y.size(), W = layout.x.size();
  // Time as CF numbers when every label is a date-time; as whole days when
  // the frames are known by day only.
  std::vector<double> numbers;
  try {
    const DateTime epoch(1970, 1, 1);
    for (const auto& s : layout.time) {
      const double seconds = static_cast<double>((DateTime::fromisoformat(s) - epoch).count()) / 1e6;
      numbers.push_back(layout.dates_only ? std::floor(seconds / 86400.0) : seconds);
    }
  } catch (const std::exception& e) {
    if (is_resource_failure(e)) throw;
    numbers.clear();
  }
  const bool numeric_time = numbers.size() == T;
  std::optional<OGRSpatialReference> srs;
  if (auto it = layout.attrs.find("crs"); it != layout.attrs.end() && !layout.pixel_indices) srs = parse_crs(it->second);

  const fs::path target = fs::absolute(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // The HDF5 layer under NetCDF-4 takes its own lock on the file it
  // creates, which a temporary already held by AtomicFile would refuse: the
  // temporary is only named here, and removed unless it was moved in place.
  struct Temporary {
    fs::path path;
    bool moved = false;
    ~Temporary() {
      std::error_code ec;
      if (!moved) fs::remove(path, ec);
    }
  } tmp{unique_sibling(target)};
  const std::string what = "cannot write '" + target.string() + "'";
  CPLStringList opts;
  opts.SetNameValue("FORMAT", "NC4");
  CPLErrorReset();
  DatasetPtr ds(nc.CreateMultiDimensional(tmp.path.c_str(), nullptr, opts.List()));
  if (!ds) throw RuntimeError(what + ": " + last_error("GDAL refused it"));
  {
    auto fail = [&](const std::string& step) { throw RuntimeError(what + ": " + step + ": " + last_error("failed")); };
    auto rg = ds->GetRootGroup();
    const auto str_type = GDALExtendedDataType::CreateString();
    auto text_attr = [&](auto& owner, const std::string& key, const std::string& value) {
      auto a = owner->CreateAttribute(key, {}, str_type);
      if (!a || !a->Write(value.c_str())) fail("attribute " + key);
    };
    text_attr(rg, "Conventions", "CF-1.8");
    for (const auto& [k, v] : layout.attrs) {
      if (k == "crs" && layout.pixel_indices) continue;
      text_attr(rg, k, v);
    }
    if (layout.pixel_indices) {
      text_attr(rg, "georeference", "none: the grid has no geotransform; x and y are pixel indices, not coordinates");
    }

    auto dT = rg->CreateDimension("time", GDAL_DIM_TYPE_TEMPORAL, "", T);
    auto dY = rg->CreateDimension("y", layout.pixel_indices ? "" : GDAL_DIM_TYPE_HORIZONTAL_Y, "", H);
    auto dX = rg->CreateDimension("x", layout.pixel_indices ? "" : GDAL_DIM_TYPE_HORIZONTAL_X, "", W);
    if (!dT || !dY || !dX) fail("dimensions");

    const auto f64 = GDALExtendedDataType::Create(GDT_Float64);
    auto coord = [&](const std::shared_ptr<GDALDimension>& dim, const std::vector<double>& values) {
      auto var = rg->CreateMDArray(dim->GetName(), {dim}, f64);
      if (!var) fail("coordinate " + dim->GetName());
      const GUInt64 start = 0;
      const std::size_t count = values.size();
      if (count > 0 && !var->Write(&start, &count, nullptr, nullptr, f64, values.data())) fail(dim->GetName());
      return var;
    };
    std::shared_ptr<GDALMDArray> vT;
    if (numeric_time) {
      vT = coord(dT, numbers);
      text_attr(vT, "units", layout.dates_only ? "days since 1970-01-01" : "seconds since 1970-01-01 00:00:00");
      text_attr(vT, "calendar", "proleptic_gregorian");
    } else {
      vT = rg->CreateMDArray("time", {dT}, str_type);
      if (!vT) fail("coordinate time");
      std::vector<const char*> ptrs;
      for (const auto& s : layout.time) ptrs.push_back(s.c_str());
      const GUInt64 start = 0;
      const std::size_t count = T;
      if (T > 0 && !vT->Write(&start, &count, nullptr, nullptr, str_type, ptrs.data())) fail("time");
    }
    text_attr(vT, "standard_name", "time");
    text_attr(vT, "axis", "T");
    auto vY = coord(dY, layout.y);
    auto vX = coord(dX, layout.x);
    if (layout.pixel_indices) {
      // No axis or coordinate units: nothing may take these for positions.
      text_attr(vY, "long_name", "pixel row index");
      text_attr(vX, "long_name", "pixel column index");
      text_attr(vY, "units", "1");
      text_attr(vX, "units", "1");
    } else {
      text_attr(vY, "axis", "Y");
      text_attr(vX, "axis", "X");
    }
    if (srs && srs->IsGeographic()) {
      text_attr(vY, "standard_name", "latitude");
      text_attr(vY, "units", "degrees_north");
      text_attr(vX, "standard_name", "longitude");
      text_attr(vX, "units", "degrees_east");
    } else if (srs) {
      const double to_m = srs->GetLinearUnits();
      const std::string unit = to_m == 1.0 ? "m" : std::to_string(to_m) + " m";
      text_attr(vY, "standard_name", "projection_y_coordinate");
      text_attr(vY, "units", unit);
      text_attr(vX, "standard_name", "projection_x_coordinate");
      text_attr(vX, "units", unit);
    }

    // One frame to a chunk (rows cut so a chunk stays within 64 MB), deflated.
    const std::size_t chunk_rows =
        std::clamp<std::size_t>((std::size_t{16} << 20) / std::max<std::size_t>(W, 1), 1, std::max<std::size_t>(H, 1));
    CPLStringList var_opts;
    var_opts.SetNameValue("COMPRESS", "DEFLATE");
    var_opts.SetNameValue("ZLEVEL", "4");
    var_opts.SetNameValue("BLOCKSIZE", ("1," + std::to_string(chunk_rows) + "," + std::to_string(W)).c_str());
    const auto f32 = GDALExtendedDataType::Create(GDT_Float32);
    std::vector<std::shared_ptr<GDALMDArray>> vars;
    for (const auto& [name, attrs] : layout.variables) {
      auto var = rg->CreateMDArray(netcdf_name(name), {dT, dY, dX}, f32, W > 0 ? var_opts.List() : nullptr);
      if (!var) fail("variable " + name);
      const double fill = std::nan("");
      if (!var->SetNoDataValue(fill)) fail("fill value of " + name);
      for (const auto& [k, v] : attrs) text_attr(var, k, v);
      if (srs) {
        OGRSpatialReference s = *srs;
        s.SetDataAxisToSRSAxisMapping({3, 2});
        if (!var->SetSpatialRef(&s)) fail("grid mapping of " + name);
      }
      vars.push_back(std::move(var));
    }
    for (std::size_t k = 0; k < T && H > 0 && W > 0; ++k) {
      const std::vector<const float*> px = planes(k);
      for (std::size_t v = 0; v < vars.size(); ++v) {
        const GUInt64 start[3] = {k, 0, 0};
        const std::size_t count[3] = {1, H, W};
        if (!vars[v]->Write(start, count, nullptr, nullptr, f32, px[v])) fail(layout.variables[v].first);
      }
      if (bar) bar->update();
    }
  }
  close_checked(ds, what);
  detail::fsync_file(tmp.path);
  fs::rename(tmp.path, target);
  tmp.moved = true;
}

}  // namespace

LabelledDataset dataset_to_xarray(VESKDataset& ds, const std::optional<std::vector<std::int64_t>>& times) {
  const std::vector<std::int64_t> sel = selected_frames(ds, times);
  const std::vector<VariablePlan> vars = plan_variables(ds);
  if (!vars.empty() && sel.empty()) throw ValueError("times selects no frame: nothing to export");
  NetcdfLayout layout = layout_of(ds, sel, vars);
  LabelledDataset out;
  out.time = std::move(layout.time);
  out.y = std::move(layout.y);
  out.x = std::move(layout.x);
  out.attrs = std::move(layout.attrs);
  out.dates_only = layout.dates_only;
  out.pixel_indices = layout.pixel_indices;
  const std::size_t H = out.y.size(), W = out.x.size(), plane = H * W;
  for (const VariablePlan& v : vars) {
    LabelledVariable var{.name = v.name, .values = NDArray<float>::uninitialized({sel.size(), H, W}), .attrs = v.attrs};
    for (std::size_t k = 0; k < sel.size(); ++k) {
      const NDArray<float> frame = ds.read(sel[k], {.bands = {static_cast<std::int64_t>(v.band)}});
      if (frame.size() != plane) {
        throw RuntimeError("the dataset returned a frame of shape " + shape_str(frame.shape()) + " for one band");
      }
      std::copy(frame.begin(), frame.end(), var.values.data() + k * plane);
    }
    out.variables.push_back(std::move(var));
  }
  return out;
}

void write_netcdf(const LabelledDataset& data, const fs::path& path) {
  const std::size_t T = data.time.size(), H = data.y.size(), W = data.x.size();
  for (const auto& v : data.variables) {
    if (v.values.shape() != Shape{T, H, W}) {
      throw ValueError("variable '" + v.name + "' has shape " + shape_str(v.values.shape()) + ", not " +
                       shape_str({T, H, W}));
    }
  }
  NetcdfLayout layout{.time = data.time,
                      .y = data.y,
                      .x = data.x,
                      .variables = {},
                      .attrs = data.attrs,
                      .dates_only = data.dates_only,
                      .pixel_indices = data.pixel_indices};
  for (const auto& v : data.variables) layout.variables.emplace_back(v.name, v.attrs);
  write_netcdf_frames(
      layout, path,
      [&](std::size_t k) {
        std::vector<const float*> px;
        for (const auto& v : data.variables) px.push_back(v.values.data() + k * H * W);
        return px;
      },
      nullptr);
}

void save_netcdf(VESKDataset& ds, const fs::path& path, const std::optional<std::vector<std::int64_t>>& times,
                 bool progress) {
  const std::vector<std::int64_t> sel = selected_frames(ds, times);
  const std::vector<VariablePlan> vars = plan_variables(ds);
  if (!vars.empty() && sel.empty()) throw ValueError("times selects no frame: nothing to export");
  const NetcdfLayout layout = layout_of(ds, sel, vars);
  const std::size_t plane = layout.y.size() * layout.x.size();
  std::vector<std::vector<float>> planes(vars.size());
  std::optional<ProgressBar> bar;
  if (progress) bar.emplace("Exporting NetCDF", static_cast<std::int64_t>(sel.size()), ProgressOptions{.unit = "frame"});
  write_netcdf_frames(
      layout, path,
      [&](std::size_t k) {
        // One decoded frame at a time, split into its bands.
        const NDArray<float> frame = ds.read(sel[k]);
        const std::size_t C = plane == 0 ? 0 : frame.size() / plane;
        if (frame.size() != plane * C) {
          throw RuntimeError("the dataset returned a frame of shape " + shape_str(frame.shape()));
        }
        std::vector<const float*> px;
        for (std::size_t v = 0; v < vars.size(); ++v) {
          const std::size_t b = vars[v].band;
          if (b >= C) throw RuntimeError("the dataset returned " + std::to_string(C) + " bands, not " +
                                         std::to_string(b + 1));
          planes[v].resize(plane);
          for (std::size_t p = 0; p < plane; ++p) planes[v][p] = frame[p * C + b];
          px.push_back(planes[v].data());
        }
        return px;
      },
      bar ? &*bar : nullptr);
}

#define VESK_INSTANTIATE(T)                                                                                 \
  template MemoryGeoTiff frame_to_rasterio<T>(const NDArray<T>&, const std::optional<std::string>&,         \
                                              const std::optional<Affine>&, double);                        \
  template void save_frame_as_tif<T>(const NDArray<T>&, const fs::path&, const std::optional<std::string>&, \
                                     const std::optional<Affine>&, const std::string&, const std::vector<BandInfo>&);
VESK_INSTANTIATE(float)
VESK_INSTANTIATE(double)
VESK_INSTANTIATE(std::uint8_t)
VESK_INSTANTIATE(std::int16_t)
VESK_INSTANTIATE(std::uint16_t)
VESK_INSTANTIATE(std::int32_t)
VESK_INSTANTIATE(std::uint32_t)
#undef VESK_INSTANTIATE

template void GeoTiffFileWriter::write_rows<float>(std::size_t, const NDArray<float>&);
template void GeoTiffFileWriter::write_rows<double>(std::size_t, const NDArray<double>&);
template void GeoTiffFileWriter::write_rows<std::uint8_t>(std::size_t, const NDArray<std::uint8_t>&);
template void GeoTiffFileWriter::write_rows<std::int16_t>(std::size_t, const NDArray<std::int16_t>&);
template void GeoTiffFileWriter::write_rows<std::uint16_t>(std::size_t, const NDArray<std::uint16_t>&);
template void GeoTiffFileWriter::write_rows<std::int32_t>(std::size_t, const NDArray<std::int32_t>&);
template void GeoTiffFileWriter::write_rows<std::uint32_t>(std::size_t, const NDArray<std::uint32_t>&);

}  // namespace vesk
