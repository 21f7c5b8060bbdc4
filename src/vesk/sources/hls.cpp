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
#include "vesk/core/library_output.hpp"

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

// "Fmask", then the band assets of the sensor in band table order.
std::vector<std::string> required_assets(std::int64_t sensor) {
  std::vector<std::string> required{"Fmask"};
  for (const HlsBand& b : hls_bands()) {
    if (const auto& a = asset_of(b, sensor)) required.push_back(*a);
  }
  return required;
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
    if (!geotiff_name(n) || apple_double_name(n)) continue;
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

bool hls_granule_name(const std::string& name) {
  if (name.rfind("HLS.", 0) != 0) return false;
  try {
    parse_hls_granule_id(name);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

std::optional<fs::path> find_hls_granule_folder(const fs::path& root) {
  // Breadth-first, so that the granule named is the shallowest; the depth is
  // bounded because this only explains why a folder was not read.
  std::vector<fs::path> level{root};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<fs::path> next;
    for (const fs::path& dir : level) {
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_symlink(sec) && it->is_directory(sec)) next.push_back(it->path());
      }
    }
    std::sort(next.begin(), next.end());
    for (const fs::path& d : next) {
      if (hls_granule_name(d.filename().string())) return d;
    }
    level = std::move(next);
  }
  return std::nullopt;
}

bool hls_granule_complete(const fs::path& granule_dir, std::int64_t sensor_id) {
  for (const std::string& a : required_assets(sensor_id)) {
    const auto m = asset_matches(granule_dir, a);
    if (m.empty()) return false;
    refuse_duplicates(m, a);
    if (fs::file_size(m.front()) < HLS_MIN_ASSET_BYTES) return false;
  }
  return true;
}

namespace {

// The first file of an incomplete granule folder that is smaller than any
// file of a granule, with its size; none when the folder lacks a file instead.
std::optional<std::pair<fs::path, std::uintmax_t>> small_asset(const fs::path& granule_dir, std::int64_t sensor_id) {
  for (const std::string& a : required_assets(sensor_id)) {
    const auto m = asset_matches(granule_dir, a);
    if (m.empty()) continue;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(m.front(), ec);
    if (!ec && size < HLS_MIN_ASSET_BYTES) return std::pair{m.front(), size};
  }
  return std::nullopt;
}

// The assets of the sensor that the folder holds no file for, in the order
// of required_assets. Two files for one asset are a ValueError.
std::vector<std::string> missing_assets(const fs::path& granule_dir, std::int64_t sensor_id) {
  std::vector<std::string> missing;
  for (const std::string& a : required_assets(sensor_id)) {
    const auto m = asset_matches(granule_dir, a);
    if (m.empty()) missing.push_back(a);
    refuse_duplicates(m, a);
  }
  return missing;
}

// Granules named in full by lacking_granules_text: a folder of hundreds of
// partial downloads would otherwise make one line of tens of kilobytes.
constexpr std::size_t kLackingNamed = 5;

// "<granule> (<date>) lacks B8A; <granule> (<date>) lacks B05 and Fmask",
// each granule named below `root`; past the first kLackingNamed, only their
// count: "...; ... and 295 more".
std::string lacking_granules_text(const fs::path& root, const std::vector<HlsLackingGranule>& lacking) {
  std::string text;
  for (std::size_t k = 0; k < lacking.size() && k < kLackingNamed; ++k) {
    const HlsLackingGranule& g = lacking[k];
    fs::path name = g.dir.lexically_relative(root);
    if (name.empty()) name = g.dir;
    std::string files;
    for (std::size_t i = 0; i < g.missing.size(); ++i) {
      files += (i == 0 ? "" : i + 1 == g.missing.size() ? " and " : ", ") + g.missing[i];
    }
    text += (text.empty() ? "" : "; ") + name.string() + " (" + g.acquired.strftime("%Y-%m-%d") + ") lacks " + files;
  }
  if (lacking.size() > kLackingNamed) text += "; ... and " + std::to_string(lacking.size() - kLackingNamed) + " more";
  return text;
}

std::string small_granules_text(const HlsScanNotes& n) {
  const auto& [file, size] = *n.first_small_file;
  return "each holding a file smaller than " + std::to_string(HLS_MIN_ASSET_BYTES) +
         " bytes, the least size of a granule's file (" + file.string() + " holds " + std::to_string(size) +
         " bytes)";
}

// Why `root` gave no granule, as far as the scan saw.
std::string no_granules_text(const fs::path& root, const HlsScanNotes& n) {
  std::string text = "no HLS L30/S30 granules under " + root.string();
  if (n.first_loose_file) {
    // The granule id is the file name without its asset and extension.
    const fs::path& first = *n.first_loose_file;
    std::string id = first.filename().string();
    id = id.substr(0, id.rfind('.'));
    id = id.substr(0, id.rfind('.'));
    text += "; " + std::to_string(n.loose_files) + " HLS file(s) lie in " + first.parent_path().string() +
            " outside any granule folder, as a bulk download leaves them: one folder per granule is expected, named " +
            "as the granule and holding its files (" + (first.parent_path() / id / first.filename()).string() +
            ", say)";
  }
  if (n.small_granules > 0) {
    text += "; " + std::to_string(n.small_granules) + " granule folder(s) were skipped as incomplete downloads, " +
            small_granules_text(n);
  }
  if (!n.lacking.empty()) {
    text += "; " + std::to_string(n.lacking.size()) +
            " granule folder(s) were skipped as they lack band files: " + lacking_granules_text(root, n.lacking);
  }
  return text;
}

}  // namespace

std::vector<HlsGranule> scan_hls_granules(const fs::path& root, const HlsTileOptions& o, HlsScanNotes* notes) {
  std::vector<HlsGranule> out;
  HlsScanNotes passed;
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
    const bool in_granule = hls_granule_name(dir.filename().string());
    for (; !lec && it != end; it.increment(lec)) {
      std::error_code sec;
      if (it->is_symlink(sec)) continue;
      if (!it->is_directory(sec)) {
        const std::string file = it->path().filename().string();
        if (!in_granule && geotiff_name(file) && hls_granule_name(file)) {
          ++passed.loose_files;
          if (!passed.first_loose_file || it->path() < *passed.first_loose_file) passed.first_loose_file = it->path();
        }
        continue;
      }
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
      if (!hls_granule_complete(d, sensor)) {
        // A granule that lacks a file is named with what it lacks, whatever
        // else of it is short: the file it lacks is the one to fetch first.
        if (std::vector<std::string> missing = missing_assets(d, sensor); !missing.empty()) {
          passed.lacking.push_back({d, acquired, std::move(missing)});
        } else if (const auto small = small_asset(d, sensor)) {
          if (passed.small_granules++ == 0) passed.first_small_file = small;
        }
        continue;
      }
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
  // Without any granule the caller says why, with the notes.
  if (passed.small_granules > 0 && !out.empty()) {
    vesk::lib_warn("Skipping {} HLS granule folder(s) under {} as incomplete downloads, {}.\n", passed.small_granules,
                   root.string(), small_granules_text(passed));
  }
  if (!passed.lacking.empty() && !out.empty()) {
    vesk::lib_warn("Skipping {} HLS granule(s) under {} that lack band files: {}.\n", passed.lacking.size(),
                   root.string(), lacking_granules_text(root, passed.lacking));
  }
  if (notes) *notes = std::move(passed);
  return out;
}

HlsTileSource::HlsTileSource(fs::path r, const HlsTileOptions& o) : root(std::move(r)), options(o) {
  name = "hls";
  keep_channel_nan = true;
  C = static_cast<std::int64_t>(hls_bands().size());
  if (o.spatial_window && o.spatial_window->size() != 4) {
    throw ValueError("spatial_window must be [row0, row1, col0, col1]");
  }
  HlsScanNotes passed;
  granules_ = scan_hls_granules(root, o, &passed);
  if (granules_.empty()) throw FileNotFoundError(no_granules_text(root, passed));
  std::size_t apple_double = 0;
  for (const HlsGranule& g : granules_) {
    std::error_code ec;
    for (fs::directory_iterator it(g.dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (apple_double_name(n) && geotiff_name(n)) ++apple_double;
    }
  }
  if (apple_double > 0) vesk::lib_warn("{}\n", apple_double_note(apple_double));
  std::set<std::string> tiles;
  for (const HlsGranule& g : granules_) tiles.insert(g.tile);
  if (tiles.size() > 1) {
    std::string list;
    for (const std::string& t : tiles) list += (list.empty() ? "'" : ", '") + t + "'";
    throw ValueError("HlsTileSource requires one MGRS tile, found [" + list + "]");
  }
  tile = *tiles.begin();
  {
    // The files of one band (or Fmask) across the granules are one input to
    // the verdict on bands labelled alpha: a granule at the swath edge is
    // read as the others are.
    std::map<std::string, std::vector<fs::path>> by_asset;
    for (const HlsGranule& g : granules_) {
      std::vector<std::string> assets{"Fmask"};
      for (const HlsBand& b : hls_bands()) {
        if (const auto& a = asset_of(b, g.sensor_id)) assets.push_back(*a);
      }
      for (const std::string& a : assets) {
        try {
          by_asset[a].push_back(hls_asset_path(g.dir, a));
        } catch (const std::exception&) {
          // A file missing (or found twice) is named where the granule is read.
        }
      }
    }
    for (const auto& [asset, paths] : by_asset) judge_input_alpha(paths);
  }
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
  thread_local std::vector<std::uint8_t> raw, invalid, masked;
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
    const int band = gdal_data_bands(*d).front();
    const int type = read_band_native(*d, p, band, col0 + c0, row0 + r0, c1 - c0, r1 - r0, raw);
    const std::optional<double> nd = gdal_band_nodata(*d, band);
    const float fill = static_cast<float>(nd.value_or(HLS_FILL));
    const bool has_mask = read_invalid_pixels(*d, p, col0 + c0, row0 + r0, c1 - c0, r1 - r0, masked);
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
    // The file's own mask takes its pixels out as its fill value does.
    if (has_mask) {
      for (std::size_t q = 0; q < n; ++q) {
        if (masked[q]) plane[q] = nan;
      }
    }
  }
  const fs::path& fp = files.at("Fmask");
  GdalDatasetPtr fd = open_file(fp);
  const int ftype =
      read_band_native(*fd, fp, gdal_data_bands(*fd).front(), col0 + c0, row0 + r0, c1 - c0, r1 - r0, raw);
  const bool fmask_masked = read_invalid_pixels(*fd, fp, col0 + c0, row0 + r0, c1 - c0, r1 - r0, masked);
  fd.reset();
  with_stored_type(ftype, raw.data(), n, [&](const auto* v) {
    std::uint8_t* const bad = invalid.data();
    const std::size_t count = n;
    for (std::size_t q = 0; q < count; ++q) bad[q] = fmask_invalid(static_cast<float>(v[q]));
  });
  // A quality value the Fmask file's own mask takes out says nothing: the
  // pixel is no data.
  if (fmask_masked) {
    for (std::size_t q = 0; q < n; ++q) invalid[q] |= masked[q];
  }
  float* dst = out.data();
  const std::uint8_t* bad = invalid.data();
  // The band count is fixed, so that the copy unrolls.
  constexpr std::size_t kBands = std::tuple_size_v<decltype(source)>;
  for (std::size_t q = 0; q < n; ++q, dst += kBands)
    for (std::size_t k = 0; k < kBands; ++k) dst[k] = bad[q] ? nan : source[k][q];
  return out;
}

}  // namespace vesk
