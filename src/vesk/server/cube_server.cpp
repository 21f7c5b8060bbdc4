#include "vesk/server/cube_server.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include "vesk/core/errors.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/meta.hpp"
#include "vesk/native/runtime.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/reader/runtime_decoder.hpp"

namespace vesk {

namespace fs = std::filesystem;

std::string random_uuid4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cube service: no secure random source");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC variant
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

struct CubeService::Cube {
  std::shared_ptr<VESKDataset> dataset;
  std::shared_ptr<MultiChunkReaderShim> reader;
  Json metadata;
  std::uint64_t estimated_bytes = 0;
  // The adapter answers one thread at a time.
  std::mutex use;
};

struct CubeService::State {
  fs::path root;
  CubeServiceOptions options;
  mutable std::mutex mutex;
  // Insertion order of the loads, for unload_all.
  std::vector<std::string> order;
  std::map<std::string, std::shared_ptr<Cube>> cubes;
  std::size_t reserved_cubes = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t loaded_bytes = 0;

  std::shared_ptr<Cube> find(const std::string& id) const {
    std::lock_guard lock(mutex);
    auto it = cubes.find(id);
    if (it == cubes.end()) throw KeyError(id);
    return it->second;
  }
};

namespace {

// Control characters (and the backslash that introduces an escape) are
// written as escapes: one request gives one log line, whatever its paths hold.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

void log_line(const std::string& text) { std::cerr << "[cube_server] " << escape_controls(text) << '\n'; }

// Why this build cannot decode in `mode`, or nothing when it can. A native
// mode builds its device's runtime decoder (WGPU falls back to the CPU).
std::optional<std::string> missing_decoder(const std::string& mode) {
  for (const VESKReader::ModeEntry& e : VESKReader::mode_map()) {
    if (e.mode != mode || e.backend != "native") continue;
    if (!has_native()) return "this build carries no native runtime";
    if (e.device != "wgpu" && !native::find_decoder_class(e.device))
      return "this build has no " + std::string(native::decoder_class_name(e.device)) + " to decode with";
  }
  return std::nullopt;
}

// True when `p` lies inside `root` (both resolved).
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of the root
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

CubeService::CubeService(const fs::path& allowed_root, const CubeServiceOptions& options)
    : state_(std::make_unique<State>()) {
  std::error_code ec;
  fs::path root = fs::canonical(allowed_root, ec);
  if (ec || !fs::is_directory(root)) {
    throw ValueError("CubeService: allowed_root '" + allowed_root.string() + "' is not an existing folder");
  }
  if (options.max_cubes < 1) throw ValueError("CubeService: max_cubes must be at least 1");
  if (options.band_selection_per_band < 1)
    throw ValueError("CubeService: band_selection_per_band must be at least 1");
  state_->root = std::move(root);
  state_->options = options;
}

CubeService::~CubeService() {
  try {
    unload_all();
  } catch (...) {
  }
}

std::string CubeService::load(const std::string& file_path, const std::string& mode) {
  // The mode's own error comes first: it says nothing about the file system.
  { VESKReader check(mode); }

  // A relative path is taken inside the root, which a caller may not expect
  // ("out/a.vesk" with the root "out" is out/out/a.vesk): the refusal says
  // where it looked, showing the root as <root> so that no server path
  // leaves the service; the log shows the path itself. Neither depends on
  // what exists.
  fs::path given(file_path);
  const bool relative = given.is_relative();
  if (relative) given = state_->root / given;
  // The file system reads a path only up to a NUL character: such a path
  // would open another file than the one named. The refusal then writes the
  // path escaped, as a message cut at the NUL would not show it.
  const bool holds_nul = file_path.find('\0') != std::string::npos;
  const std::string shown = holds_nul ? escape_controls(file_path) : file_path;
  const std::string refusal =
      "cannot load '" + shown + "'" + (relative ? " (read as <root>/" + shown + ")" : std::string());
  const std::string logged =
      "cannot load '" + file_path + "'" + (relative ? " (" + given.string() + ")" : std::string());
  if (holds_nul) {
    log_line(logged + ": the path holds a NUL character");
    throw ValueError(refusal);
  }
  // A cube nothing here can decode would give an identifier and a summary,
  // then fail every request.
  if (const auto why = missing_decoder(mode)) {
    log_line(logged + ": mode " + mode + ": " + *why);
    throw ValueError(refusal);
  }
  const std::string full = refusal + ": " + std::to_string(state_->options.max_cubes) +
                           " cubes are loaded, the most this service holds";
  // A full service says so before looking at the path: the answer then does
  // not depend on which files exist.
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cubes.size() + state_->reserved_cubes >= state_->options.max_cubes) throw ValueError(full);
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(given, ec);
  if (ec) {
    log_line(logged + ": " + ec.message());
    throw ValueError(refusal);
  }
  if (!inside(state_->root, resolved)) {
    log_line(logged + ": resolves outside the allowed root");
    throw ValueError(refusal);
  }
  if (!fs::is_regular_file(resolved, ec)) {
    log_line(logged + ": not a regular file");
    throw ValueError(refusal);
  }
  const std::uint64_t size = fs::file_size(resolved, ec);
  if (ec) {
    log_line(logged + ": " + ec.message());
    throw ValueError(refusal);
  }
  const std::uint64_t estimate = size > (UINT64_MAX / 4) ? UINT64_MAX : size * 4;

  // Reserve the room first, so that two loads cannot both pass the bounds.
  {
    std::lock_guard lock(state_->mutex);
    const auto& opt = state_->options;
    if (state_->cubes.size() + state_->reserved_cubes >= opt.max_cubes) throw ValueError(full);
    // The size of an existing file stays in the log: the caller gets the
    // refusal a missing file gets.
    const std::uint64_t used = state_->loaded_bytes + state_->reserved_bytes;
    if (estimate > opt.max_resident_bytes || used > opt.max_resident_bytes - estimate) {
      log_line(logged + ": it would take about " + std::to_string(estimate >> 20) + " MB beside " +
               std::to_string(used >> 20) + " MB loaded, above the bound of " +
               std::to_string(opt.max_resident_bytes >> 20) + " MB");
      throw ValueError(refusal);
    }
    ++state_->reserved_cubes;
    state_->reserved_bytes += estimate;
  }
  auto release = [&] {
    std::lock_guard lock(state_->mutex);
    --state_->reserved_cubes;
    state_->reserved_bytes -= estimate;
  };

  auto cube = std::make_shared<Cube>();
  cube->estimated_bytes = estimate;
  try {
    cube->dataset = std::shared_ptr<VESKDataset>(vesk::open(resolved, {.mode = mode}));
    if (cube->dataset->manifest().chunks.empty()) throw ValueError("container has no chunks");
    cube->reader = std::make_shared<MultiChunkReaderShim>(cube->dataset);
    cube->metadata = extract_metadata(*cube->reader);
    // Inside the root by the check above: a name the caller can use again,
    // and nothing of the server's folders.
    cube->metadata["file_path"] = resolved.lexically_relative(state_->root).generic_string();
  } catch (const std::exception& e) {
    release();
    log_line(logged + ": " + e.what());
    throw ValueError(refusal);
  } catch (...) {
    release();
    throw;
  }

  std::lock_guard lock(state_->mutex);
  --state_->reserved_cubes;
  state_->reserved_bytes -= estimate;
  std::string id = random_uuid4();
  while (state_->cubes.count(id)) id = random_uuid4();
  state_->cubes.emplace(id, std::move(cube));
  state_->order.push_back(id);
  state_->loaded_bytes += estimate;
  return id;
}

bool CubeService::is_loaded(const std::string& file_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->cubes.count(file_id) != 0;
}

Json CubeService::get_metadata(const std::string& file_id) const { return state_->find(file_id)->metadata; }

std::shared_ptr<MultiChunkReaderShim> CubeService::get_reader(const std::string& file_id) const {
  return state_->find(file_id)->reader;
}

bool CubeService::unload(const std::string& file_id) {
  std::shared_ptr<Cube> cube;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->cubes.find(file_id);
    if (it == state_->cubes.end()) return false;
    cube = std::move(it->second);
    state_->cubes.erase(it);
    std::erase(state_->order, file_id);
    state_->loaded_bytes -= cube->estimated_bytes;
  }
  // Waits for a query in progress on this cube; a later one finds it closed.
  std::lock_guard use(cube->use);
  cube->reader->reset();
  return true;
}

std::size_t CubeService::unload_all() {
  std::vector<std::string> snapshot;
  {
    std::lock_guard lock(state_->mutex);
    snapshot = state_->order;
  }
  for (const auto& id : snapshot) unload(id);
  return snapshot.size();
}

std::size_t CubeService::loaded_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->cubes.size();
}

Json CubeService::extract_metadata(const MultiChunkReaderShim& reader) {
  const Json& d = reader.dataset_meta();
  const Meta& meta = reader.dataset()->meta();
  const Json& shape = d.at("shape");
  const std::int64_t n_bands = meta.n_bands();

  // A band past the records (a container may hold fewer) is named as a band
  // of a container without records is: null. Records past the bands are
  // unused.
  Json names = meta.bands.empty() ? Json(nullptr) : Json::array();
  Json bands = Json::array();
  for (std::int64_t i = 0; i < n_bands; ++i) {
    const BandInfo* b = static_cast<std::size_t>(i) < meta.bands.size() ? &meta.bands[static_cast<std::size_t>(i)]
                                                                         : nullptr;
    Json rec = Json::object();
    rec["index"] = i;
    rec["name"] = b ? Json(b->name) : Json(nullptr);
    rec["wavelength"] = b && b->center_wavelength ? Json(*b->center_wavelength) : Json(nullptr);
    if (names.is_array()) names.push_back(rec["name"]);
    bands.push_back(std::move(rec));
  }

  Json times = Json::array();
  const Json labels = d.value("timestamps", Json::array());
  const Json t_norms = d.value("t_norms", Json::array());
  for (std::size_t k = 0; k < labels.size() && k < t_norms.size(); ++k) {
    Json rec = Json::object();
    rec["index"] = k;
    rec["datetime"] = labels[k].is_string() ? labels[k].get<std::string>() : labels[k].dump();
    rec["t_norm"] = t_norms[k].get<double>();
    times.push_back(std::move(rec));
  }

  Json bounds = nullptr, resolution = nullptr;
  if (d.contains("transform") && !d["transform"].is_null()) {
    const Json& t = d["transform"];
    const double left = t.at(2).get<double>(), top = t.at(5).get<double>();
    const double res_lon = t.at(0).get<double>(), res_lat = t.at(4).get<double>();
    const double height = shape.at(1).get<double>(), width = shape.at(2).get<double>();
    bounds = Json::object();
    bounds["left"] = left;
    bounds["bottom"] = top + res_lat * height;
    bounds["right"] = left + res_lon * width;
    bounds["top"] = top;
    resolution = Json::array({std::fabs(res_lon), std::fabs(res_lat)});
  }

  Json s = Json::object();
  s["file_path"] = d.value("source_path", std::string());
  s["height"] = shape.at(1);
  s["width"] = shape.at(2);
  s["n_bands"] = n_bands;
  s["n_timestamps"] = shape.at(0);
  s["crs"] = d.value("crs", Json(nullptr));
  s["bounds"] = std::move(bounds);
  s["resolution"] = std::move(resolution);
  s["band_names"] = std::move(names);
  s["has_residuals"] = reader.has_residuals();
  s["has_mask"] = reader.mask_vol().has_value();
  s["timestamps"] = std::move(times);
  s["global_start_date"] = d.value("global_start_date", Json(nullptr));
  s["global_end_date"] = d.value("global_end_date", Json(nullptr));
  s["bands"] = std::move(bands);
  return s;
}

Json CubeService::pixel_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                               const std::optional<std::vector<std::int64_t>>& band_indices, bool apply_mask) {
  const std::shared_ptr<Cube> cube = state_->find(file_id);
  const Json& summary = cube->metadata;
  const std::int64_t height = summary["height"].get<std::int64_t>();
  const std::int64_t width = summary["width"].get<std::int64_t>();
  const std::int64_t n_bands = summary["n_bands"].get<std::int64_t>();
  if (row < 0 || row >= height || col < 0 || col >= width) {
    throw IndexError("pixel (" + std::to_string(row) + ", " + std::to_string(col) + ") is outside the " +
                     std::to_string(height) + " x " + std::to_string(width) + " raster");
  }
  const Json& times = summary["timestamps"];
  if (times.empty()) throw ValueError("cube " + file_id + " has no time records; it has no pixel series to serve");

  std::vector<std::int64_t> selection;
  Json bands = Json::array();
  const std::size_t per_band = state_->options.band_selection_per_band;
  const std::size_t most = static_cast<std::size_t>(std::max<std::int64_t>(n_bands, 1)) * per_band;
  if (band_indices && band_indices->size() > most) {
    throw ValueError("band_indices lists " + std::to_string(band_indices->size()) + " bands; at most " +
                     std::to_string(most) + " (" + std::to_string(per_band) + " per band of the cube's " +
                     std::to_string(n_bands) + ") are served");
  }
  if (band_indices) {
    for (std::int64_t b : *band_indices) {
      const std::int64_t pos = b < 0 ? b + n_bands : b;
      if (pos < 0 || pos >= n_bands) {
        throw IndexError("band index " + std::to_string(b) + " is out of range for " + std::to_string(n_bands) +
                         " bands");
      }
      selection.push_back(pos);
      bands.push_back(summary["bands"][static_cast<std::size_t>(pos)]);
    }
  } else {
    for (std::int64_t b = 0; b < n_bands; ++b) selection.push_back(b);
    bands = summary["bands"];
  }

  NDArray<float> values;
  NDArray<bool> flags;
  bool with_flags = false;
  try {
    std::lock_guard use(cube->use);
    values = cube->dataset->series(row, col, {.apply_mask = apply_mask, .add_residuals = true});
    if (apply_mask && cube->reader->mask_vol()) {
      flags = cube->reader->get_pixel_mask_series(row, col);
      with_flags = true;
    }
  } catch (const std::exception& e) {
    // The library's message names the container's path on the server.
    log_line("cube " + file_id + ": pixel (" + std::to_string(row) + ", " + std::to_string(col) +
             ") cannot be decoded: " + e.what());
    throw VESKError("cube " + file_id + ": the series of pixel (" + std::to_string(row) + ", " + std::to_string(col) +
                    ") cannot be decoded");
  }
  const std::size_t n_frames = values.dim(0);
  const std::size_t n_cols = values.ndim() > 1 ? values.dim(1) : 1;

  Json series = Json::array();
  for (std::size_t k = 0; k < times.size(); ++k) {
    if (k >= n_frames) throw IndexError("time record " + std::to_string(k) + " has no decoded frame");
    Json vals = Json::array();
    for (std::int64_t b : selection) {
      vals.push_back(number_or_null(values.data()[k * n_cols + static_cast<std::size_t>(b)]));
    }
    Json entry = Json::object();
    entry["t"] = times[k]["datetime"];
    entry["t_index"] = times[k]["index"];
    entry["values"] = std::move(vals);
    series.push_back(std::move(entry));
  }
  Json answer = Json::object();
  answer["series"] = std::move(series);
  answer["bands"] = std::move(bands);
  if (with_flags) {
    Json m = Json::array();
    for (std::size_t k = 0; k < flags.size(); ++k) m.push_back(static_cast<bool>(flags.data()[k]));
    answer["nan_mask"] = std::move(m);
  }
  return answer;
}

}  // namespace vesk
