#include "vesk/sources/hls.hpp"

#include <gdal_priv.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <type_traits>

#include "vesk/core/errors.hpp"

namespace vesk {

namespace fs = std::filesystem;

std::string sensor_name(std::int64_t sensor_id) { return sensor_id == SENSOR_S30 ? "S30" : "L30"; }

const std::vector<HlsBand>& hls_bands() {
  static const std::vector<HlsBand> bands = {
      {"blue", "blue", "B02", "B02", 490.0},
      {"green", "green", "B03", "B03", 560.0},
      {"red", "red", "B04", "B04", 665.0},
      {"nir_narrow", "nir", "B05", "B8A", 865.0},
      {"swir1", "swir16", "B06", "B11", 1610.0},
      {"swir2", "swir22", "B07", "B12", 2200.0},
      {"red_edge_1", "rededge", std::nullopt, "B05", 705.0},
      {"red_edge_2", "rededge", std::nullopt, "B06", 740.0},
      {"red_edge_3", "rededge", std::nullopt, "B07", 783.0},
      {"nir_broad", "nir08", std::nullopt, "B08", 842.0},
  };
  return bands;
}

namespace {

std::vector<std::string> names_where(bool l30) {
  std::vector<std::string> out;
  for (const HlsBand& b : hls_bands()) {
    if ((l30 ? b.l30_asset : b.s30_asset).has_value()) out.push_back(b.name);
  }
  return out;
}

Json source_assets(bool l30) {
  Json m = Json::object();
  for (const HlsBand& b : hls_bands()) {
    const auto& a = l30 ? b.l30_asset : b.s30_asset;
    if (a) m[b.name] = *a;
  }
  return m;
}

const std::optional<std::string>& asset_of(const HlsBand& b, std::int64_t sensor) {
  return sensor == SENSOR_S30 ? b.s30_asset : b.l30_asset;
}

// Entries of `dir` named "*.<asset>.tif" (or ".tiff", the extension in any
// letter case), sorted; nothing for a missing folder.
std::vector<fs::path> asset_matches(const fs::path& dir, const std::string& asset) {
  std::vector<fs::path> out;
  const std::string tail = "." + asset;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string n = it->path().filename().string();
    if (!geotiff_name(n)) continue;
    const std::string_view stem = std::string_view(n).substr(0, n.rfind('.'));
    if (stem.size() > tail.size() && stem.ends_with(tail)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void refuse_duplicates(const std::vector<fs::path>& m, const std::string& asset) {
  if (m.size() > 1) {
    throw ValueError("two files for the asset " + asset + ": " + m[0].string() + " and " + m[1].string());
  }
}

}  // namespace

const std::vector<std::string>& canonical_band_names() {
  static const std::vector<std::string> n = [] {
    std::vector<std::string> v;
    for (const HlsBand& b : hls_bands()) v.push_back(b.name);
    return v;
  }();
  return n;
}
const std::vector<std::string>& l30_band_names() {
  static const std::vector<std::string> n = names_where(true);
  return n;
}
const std::vector<std::string>& s30_band_names() {
  static const std::vector<std::string> n = names_where(false);
  return n;
}

const std::vector<SensorInfo>& hls_sensors() {
  static const std::vector<SensorInfo> s = {
      SensorInfo{SENSOR_L30, "L30", l30_band_names(), "Landsat-8/9", "OLI", "HLS.L30", source_assets(true)},
      SensorInfo{SENSOR_S30, "S30", s30_band_names(), "Sentinel-2", "MSI", "HLS.S30", source_assets(false)},
  };
  return s;
}

std::tuple<std::int64_t, std::string, DateTime> parse_hls_granule_id(const std::string& name) {
  static const std::regex re(R"(^HLS\.(S30|L30)\.(T[0-9A-Z]{5})\.(\d{7}T\d{6})(?:\.|$))");
  std::string last = name;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  if (const auto slash = last.rfind('/'); slash != std::string::npos) last = last.substr(slash + 1);
  std::smatch m;
  if (!std::regex_search(last, m, re)) throw ValueError("not an HLS granule id: " + name);
  const std::int64_t sensor = m[1].str() == "S30" ? SENSOR_S30 : SENSOR_L30;
  const std::string stamp = m[3].str();
  const int year = std::stoi(stamp.substr(0, 4)), doy = std::stoi(stamp.substr(4, 3));
  if (doy < 1 || doy > 366)
    throw ValueError("not an HLS granule id: " + name + " (day of year " + stamp.substr(4, 3) + ")");
  const DateTime clock = DateTime::strptime("2000-01-01 " + stamp.substr(8, 6), "%Y-%m-%d %H%M%S");
  const DateTime t = DateTime(year, 1, 1, clock.hour(), clock.minute(), clock.second()).add_days(doy - 1);
  return {sensor, m[2].str(), t};
}

std::array<bool, 10> channel_availability(std::int64_t sensor_id) {
  std::array<bool, 10> a{};
  if (sensor_id == SENSOR_S30) {
    a.fill(true);
  } else if (sensor_id == SENSOR_L30) {
    for (int i = 0; i < 6; ++i) a[static_cast<std::size_t>(i)] = true;
  } else {
    throw ValueError("unknown HLS sensor_id=" + std::to_string(sensor_id));
  }
  return a;
}

fs::path hls_asset_path(const fs::path& granule_dir, const std::string& asset) {
  const auto m = asset_matches(granule_dir, asset);
  if (m.empty()) throw FileNotFoundError(asset + " not found in " + granule_dir.string());
  refuse_duplicates(m, asset);
  return m.front();
}

bool hls_granule_complete(const fs::path& granule_dir, std::int64_t sensor_id) {
  std::vector<std::string> required{"Fmask"};
  for (const HlsBand& b : hls_bands()) {
    if (const auto& a = asset_of(b, sensor_id)) required.push_back(*a);
  }
  for (const std::string& a : required) {
    const auto m = asset_matches(granule_dir, a);
    if (m.empty()) return false;
    refuse_duplicates(m, a);
    if (fs::file_size(m.front()) < HLS_MIN_ASSET_BYTES) return false;
  }
  return true;
}

std::vector<HlsGranule> scan_hls_granules(const fs::path& root, const HlsTileOptions& o) {
  std::vector<HlsGranule> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  // Depth-first over sorted listings; symbolic links are never entered, so a
  // link loop cannot trap the walk and every granule lies under the root.
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::vector<fs::path> subdirs;
    std::error_code lec;
    fs::directory_iterator it(dir, lec), end;
    for (; !lec && it != end; it.increment(lec)) {
      std::error_code sec;
      if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
      subdirs.push_back(it->path());
    }
    std::sort(subdirs.begin(), subdirs.end());
    for (auto s = subdirs.rbegin(); s != subdirs.rend(); ++s) stack.push_back(*s);
    for (const fs::path& d : subdirs) {
      const std::string n = d.filename().string();
      if (n.rfind("HLS.", 0) != 0) continue;
      std::int64_t sensor;
      std::string tile;
      DateTime acquired;
      try {
        std::tie(sensor, tile, acquired) = parse_hls_granule_id(n);
      } catch (const ValueError&) {
        continue;  // a folder that is no granule
      }
      if (o.year && acquired.year() != *o.year) continue;
      if (o.start && acquired < *o.start) continue;
      if (o.end && acquired > *o.end) continue;
      if (!hls_granule_complete(d, sensor)) continue;
      out.push_back({d, sensor, tile, acquired});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const HlsGranule& a, const HlsGranule& b) {
    return std::tie(a.acquired, a.sensor_id, a.tile) < std::tie(b.acquired, b.sensor_id, b.tile);
  });
  for (std::size_t i = 1; i < out.size(); ++i) {
    const HlsGranule &a = out[i - 1], &b = out[i];
    if (a.acquired == b.acquired && a.sensor_id == b.sensor_id && a.tile == b.tile) {
      throw ValueError("two granules for " + sensor_name(a.sensor_id) + " " + a.tile + " at " + a.acquired.str() +
                       ": " + a.dir.string() + " and " + b.dir.string());
    }
  }
  return out;
}

HlsTileSource::HlsTileSource(fs::path r, const HlsTileOptions& o) : root(std::move(r)), options(o) {
  name = "hls";
  keep_channel_nan = true;
  C = static_cast<std::int64_t>(hls_bands().size());
  if (o.spatial_window && o.spatial_window->size() != 4) {
    throw ValueError("spatial_window must be [row0, row1, col0, col1]");
  }
  granules_ = scan_hls_granules(root, o);
  if (granules_.empty()) throw FileNotFoundError("no HLS L30/S30 granules under " + root.string());
  std::set<std::string> tiles;
  for (const HlsGranule& g : granules_) tiles.insert(g.tile);
  if (tiles.size() > 1) {
    std::string list;
    for (const std::string& t : tiles) list += (list.empty() ? "'" : ", '") + t + "'";
    throw ValueError("HlsTileSource requires one MGRS tile, found [" + list + "]");
  }
  tile = *tiles.begin();
  grid_path_ = hls_asset_path(granules_.front().dir, "B02");
  grid_ = read_geotiff_header(grid_path_);
  dtype = grid_.dtype;
  crs = grid_.crs;
  nodata = std::nullopt;
  std::int64_t r0 = 0, r1 = grid_.height, c0 = 0, c1 = grid_.width;
  if (o.spatial_window) {
    const auto& w = *o.spatial_window;
    r0 = w[0];
    r1 = w[1];
    c0 = w[2];
    c1 = w[3];
    if (!(0 <= r0 && r0 < r1 && r1 <= grid_.height && 0 <= c0 && c0 < c1 && c1 <= grid_.width)) {
      throw ValueError("spatial_window (" + std::to_string(r0) + ", " + std::to_string(r1) + ", " + std::to_string(c0) +
                       ", " + std::to_string(c1) + ") outside " + std::to_string(grid_.height) + "x" +
                       std::to_string(grid_.width));
    }
  }
  row0 = r0;
  col0 = c0;
  H = r1 - r0;
  W = c1 - c0;
  AffineCoefficients t = grid_.transform;
  if (row0 != 0 || col0 != 0) {
    t[2] = t[2] + t[0] * static_cast<double>(col0) + t[1] * static_cast<double>(row0);
    t[5] = t[5] + t[3] * static_cast<double>(col0) + t[4] * static_cast<double>(row0);
  }
  transform = t;
  T = static_cast<std::int64_t>(granules_.size());
  dates = std::vector<DateTime>{};
  sensor_ids = std::vector<std::int64_t>{};
  for (const HlsGranule& g : granules_) {
    dates->push_back(g.acquired);
    sensor_ids->push_back(g.sensor_id);
  }
  band_names = canonical_band_names();
  scales = std::vector<double>(static_cast<std::size_t>(C), HLS_SCALE);
  sensors = hls_sensors();
  files_.resize(granules_.size());
}

const std::map<std::string, fs::path>& HlsTileSource::granule_files(std::size_t t) {
  {
    std::lock_guard lock(files_mutex_);
    if (files_[t]) return *files_[t];
  }
  const HlsGranule& g = granules_[t];
  std::map<std::string, fs::path> found;
  std::vector<std::string> assets{"Fmask"};
  for (const HlsBand& b : hls_bands()) {
    if (const auto& a = asset_of(b, g.sensor_id)) assets.push_back(*a);
  }
  for (const std::string& a : assets) {
    const fs::path p = hls_asset_path(g.dir, a);
    // Grid and storage only: band files and Fmask differ in type, and band
    // files may declare their own nodata.
    GeoTiffHeader hd = read_geotiff_header(p);
    GeoTiffHeader ref = grid_;
    ref.dtype = hd.dtype;
    ref.count = hd.count;
    if (ref.has_transform && hd.has_transform) {
      if (const auto why = crs_read_failure(p, grid_path_, ref.crs, hd.crs)) {
        throw ResourceError(p.string() + ": " + *why);
      }
    }
    const std::string diff = header_difference(ref, hd);
    if (!diff.empty()) throw ValueError(p.string() + ": differs from " + grid_path_.string() + ": " + diff);
    found.emplace(a, p);
  }
  std::lock_guard lock(files_mutex_);
  files_[t] = std::move(found);
  return *files_[t];
}

namespace {

// Calls f with the values of `raw` as a pointer of their stored type.
template <typename F>
void with_stored_type(int type, const std::uint8_t* raw, std::size_t n, F&& f) {
  if (type == kSignedByteType) return f(reinterpret_cast<const std::int8_t*>(raw));
  switch (static_cast<GDALDataType>(type)) {
    case GDT_Byte:
      return f(reinterpret_cast<const std::uint8_t*>(raw));
    case GDT_UInt16:
      return f(reinterpret_cast<const std::uint16_t*>(raw));
    case GDT_Int16:
      return f(reinterpret_cast<const std::int16_t*>(raw));
    case GDT_UInt32:
      return f(reinterpret_cast<const std::uint32_t*>(raw));
    case GDT_Int32:
      return f(reinterpret_cast<const std::int32_t*>(raw));
    case GDT_Float32:
      return f(reinterpret_cast<const float*>(raw));
    case GDT_Float64:
      return f(reinterpret_cast<const double*>(raw));
    default: {
      // Rarer types go through GDAL's conversion.
      thread_local std::vector<float> converted;
      if (converted.size() < n) converted.resize(n);
      const auto t = static_cast<GDALDataType>(type);
      GDALCopyWords64(raw, t, GDALGetDataTypeSizeBytes(t), converted.data(), GDT_Float32, 4,
                      static_cast<GPtrDiff_t>(n));
      return f(static_cast<const float*>(converted.data()));
    }
  }
}

// A quality value that marks the pixel unusable: cloud, shadow and their
// kin, the fill value 255, or no number at all.
std::uint8_t fmask_invalid(float qf) {
  if (!std::isfinite(qf)) return 1;
  const auto qv = static_cast<std::uint16_t>(static_cast<std::int64_t>(std::clamp(qf, -1e18f, 1e18f)));
  return (qv & FMASK_INVALID_BITS) != 0 || qf == 255.0f;
}

}  // namespace

NDArray<float> HlsTileSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                          std::int64_t c1) {
  const std::int64_t i = frame_index(t, true);
  check_window(r0, r1, c0, c1);
  const HlsGranule& g = granules_[static_cast<std::size_t>(i)];
  const auto& files = granule_files(static_cast<std::size_t>(i));
  const std::size_t h = static_cast<std::size_t>(r1 - r0), w = static_cast<std::size_t>(c1 - c0),
                    nc = static_cast<std::size_t>(C), n = h * w;
  NDArray<float> out = NDArray<float>::uninitialized(Shape{h, w, nc});
  const float nan = std::nanf("");
  const float scale = static_cast<float>(HLS_SCALE);
  // A file replaced since its check must still cover the window.
  auto open_file = [&](const fs::path& p) {
    GdalDatasetPtr d = open_geotiff(p);
    if (d->GetRasterYSize() != grid_.height || d->GetRasterXSize() != grid_.width) {
      throw ValueError(p.string() + ": the file changed since it was checked");
    }
    return d;
  };
  // Each band is read in its stored type and converted, scaled and masked in
  // one pass into its own plane (contiguous, so the loop vectorises); one pass
  // then interleaves the planes with the quality mask into the result,
  // touching it once.
  // Scratch kept per thread: the planes are as large as the result, and fresh
  // pages for every window would cost as much as decoding it.
  thread_local std::vector<float> planes, missing;
  thread_local std::vector<std::uint8_t> raw, invalid;
  if (planes.size() < n * nc) planes.resize(n * nc);
  if (invalid.size() < n) invalid.resize(n);
  std::array<const float*, 10> source{};  // the canonical bands, in order
  for (std::size_t k = 0; k < nc; ++k) {
    const auto& asset = asset_of(hls_bands()[k], g.sensor_id);
    if (!asset) {
      if (missing.size() < n) missing.assign(n, nan);
      source[k] = missing.data();
      continue;
    }
    float* plane = planes.data() + k * n;
    source[k] = plane;
    const fs::path& p = files.at(*asset);
    GdalDatasetPtr d = open_file(p);
    const int type = read_band_native(*d, p, 1, col0 + c0, row0 + r0, c1 - c0, r1 - r0, raw);
    const std::optional<double> nd = gdal_band_nodata(*d, 1);
    const float fill = static_cast<float>(nd.value_or(HLS_FILL));
    d.reset();
    with_stored_type(type, raw.data(), n, [&](const auto* v) {
      using T = std::remove_cvref_t<decltype(*v)>;
      // Branch-free and on local copies (a store through `dst` could
      // otherwise change a captured float), so that the loop vectorises: the
      // product is taken for every value and its bits then kept or replaced
      // by a mask (a floating-point select is not if-converted here).
      float* const dst = plane;
      const float f = fill, sc = scale;
      const auto none = std::bit_cast<std::uint32_t>(nan);
      const std::size_t count = n;
      for (std::size_t q = 0; q < count; ++q) {
        const float x = static_cast<float>(v[q]);
        bool bad = x == f;
        if constexpr (!std::is_integral_v<T>) bad = bad | !(std::fabs(x) <= std::numeric_limits<float>::max());
        const std::uint32_t keep = static_cast<std::uint32_t>(bad) - 1u;  // all ones unless bad
        dst[q] = std::bit_cast<float>((std::bit_cast<std::uint32_t>(x * sc) & keep) | (none & ~keep));
      }
    });
  }
  const fs::path& fp = files.at("Fmask");
  GdalDatasetPtr fd = open_file(fp);
  const int ftype = read_band_native(*fd, fp, 1, col0 + c0, row0 + r0, c1 - c0, r1 - r0, raw);
  fd.reset();
  with_stored_type(ftype, raw.data(), n, [&](const auto* v) {
    std::uint8_t* const bad = invalid.data();
    const std::size_t count = n;
    for (std::size_t q = 0; q < count; ++q) bad[q] = fmask_invalid(static_cast<float>(v[q]));
  });
  float* dst = out.data();
  const std::uint8_t* bad = invalid.data();
  // The band count is fixed, so that the copy unrolls.
  constexpr std::size_t kBands = std::tuple_size_v<decltype(source)>;
  for (std::size_t q = 0; q < n; ++q, dst += kBands)
    for (std::size_t k = 0; k < kBands; ++k) dst[k] = bad[q] ? nan : source[k][q];
  return out;
}

}  // namespace vesk
