/*
 * Opens raster inputs as DataSource objects and serves their pixels as float32 windows.
 * open_source picks the class from the requested mode and from what the path holds; each
 * constructor settles the grid, frame count, dates and nodata rule before a pixel is read. A
 * caller then asks read_block for a span of frames, and it calls the class's read_window per frame
 * and derives the no-data mask from NaN and the nodata value. Some sources keep datasets open in a
 * shared, locked list (ds, close); others open the file for each window. Files are compared with a
 * reference when first used, not all at construction.
 */
#include "vesk/sources/sources.hpp"

#include <fmt/format.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <span>
#include <sstream>
#include <tuple>

#include "vesk/core/errors.hpp"
#include "vesk/core/float_fill.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/format/affine.hpp"
#include "vesk/format/convert.hpp"
#include "vesk/sources/hls.hpp"
#include "vesk/sources/npy_convert.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/utils/dates.hpp"

namespace vesk {

namespace fs = std::filesystem;

// ---- DataSource ---------------------------------------------------------------

DataSource::~DataSource() { close(); }

// read_block calls this once per frame, so a source that relies on the base read_block has to
// override it.
NDArray<float> DataSource::read_window(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
  throw NotImplementedError("");
}

// Frames, rows and columns are half-open ranges: t0 = 2, t1 = 5 reads frames 2, 3 and 4. Both
// range checks come before the casts to size_t, which would turn a negative extent into a huge
// one.
SourceBlock DataSource::read_block(std::int64_t t0, std::int64_t t1, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) {
  if (t0 < 0 || t1 > T || t0 >= t1) {
    throw IndexError("frames [" + std::to_string(t0) + ", " + std::to_string(t1) + ") outside [0, " +
                     std::to_string(T) + ")");
  }
  check_window(r0, r1, c0, c1);
  const std::size_t n = static_cast<std::size_t>(t1 - t0), h = static_cast<std::size_t>(r1 - r0),
                    w = static_cast<std::size_t>(c1 - c0), c = static_cast<std::size_t>(C);
  // Both arrays start uninitialized; the loop below writes each value and each mask entry, so a
  // new path through it must not skip any.
  SourceBlock out{NDArray<float>::uninitialized({n, h, w, c}), NDArray<bool>::uninitialized({n, h, w})};
  // A nodata value needs comparing only if it is a real number that read_window has not already
  // turned into NaN. A NaN nodata is caught by the isnan test in the loop.
  const bool has_nd = nodata.has_value() && !std::isnan(*nodata) && !nodata_read_as_nan;
  const float nd = has_nd ? static_cast<float>(*nodata) : 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    NDArray<float> frame = read_window(t0 + static_cast<std::int64_t>(i), r0, r1, c0, c1);
    const float* src = frame.data();
    float* dst = out.values.data() + i * h * w * c;
    std::memcpy(dst, src, h * w * c * sizeof(float));
    bool* mask = out.nodata.data() + i * h * w;
    for (std::size_t p = 0; p < h * w; ++p) {
      std::size_t missing = 0;
      for (std::size_t k = 0; k < c; ++k) {
        const float v = src[p * c + k];
        missing += (std::isnan(v) || (has_nd && is_float32_fill(v, nd))) ? 1 : 0;
      }
      // With three channels and one missing, missing is 1: the pixel is masked by default but
      // stays valid under keep_channel_nan, which masks it only at 3. The values themselves are
      // copied unchanged either way.
      mask[p] = keep_channel_nan ? (missing == c) : (missing > 0);
    }
  }
  return out;
}

// The lock is held across the search, the opening and on_open, so two threads asking for the same
// path get one handle. If on_open throws, the handle is not stored and the next call opens and
// checks the file again. The returned reference points at the dataset, not into the list, so it
// survives growth of handles_ but not close().
GDALDataset& DataSource::ds(const fs::path& path, void (*on_open)(const DataSource&, GDALDataset&, const fs::path&)) {
  std::lock_guard lock(handles_mutex_);
  const std::string key = path.string();
  for (auto& [k, d] : handles_) {
    if (k == key) return *d;
  }
  GdalDatasetPtr d = open_geotiff(path);
  if (on_open) on_open(*this, *d, path);
  handles_.emplace_back(key, std::move(d));
  return *handles_.back().second;
}

void DataSource::close() noexcept {
  // The list is swapped out under the lock and the datasets are closed after it is released, so
  // other threads do not wait for the closing. A later ds() call starts with an empty list and
  // opens its files anew.
  std::vector<std::pair<std::string, GdalDatasetPtr>> old;
  {
    std::lock_guard lock(handles_mutex_);
    old.swap(handles_);
  }
  old.clear();  // GDALClose reports no failure we could act on
}

std::size_t DataSource::open_file_count() const {
  std::lock_guard lock(handles_mutex_);
  return handles_.size();
}

std::string DataSource::repr() const {
  return class_name() + "(T=" + std::to_string(T) + ", H=" + std::to_string(H) + ", W=" + std::to_string(W) +
         ", C=" + std::to_string(C) + ", dtype=" + dtype + ")";
}

// Empty windows are refused along with those outside the frame, so the sizes that callers derive
// from r1 - r0 and c1 - c0 are at least 1.
void DataSource::check_window(std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) const {
  if (r0 < 0 || r0 >= r1 || r1 > H || c0 < 0 || c0 >= c1 || c1 > W) {
    throw ValueError("window rows [" + std::to_string(r0) + ", " + std::to_string(r1) + ") columns [" +
                     std::to_string(c0) + ", " + std::to_string(c1) + ") outside the " + std::to_string(H) + "x" +
                     std::to_string(W) + " frame of " + class_name());
  }
}

// With T = 10 and allow_negative, -1 means frame 9, while -11 becomes -1 and is refused. The
// message names the index as the caller gave it.
std::int64_t DataSource::frame_index(std::int64_t t, bool allow_negative) const {
  const std::int64_t u = (allow_negative && t < 0) ? t + T : t;
  if (u < 0 || u >= T) {
    throw IndexError("time index " + std::to_string(t) + " outside [0, " + std::to_string(T) + ")");
  }
  return u;
}

// ---- helpers --------------------------------------------------------------------

namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The extents are cast to unsigned without a test, so check_window has to run first. The contents
// are undefined until the caller has filled them.
NDArray<float> new_window(std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1, std::int64_t C) {
  return NDArray<float>::uninitialized(
      {static_cast<std::size_t>(r1 - r0), static_cast<std::size_t>(c1 - c0), static_cast<std::size_t>(C)});
}

// The data bands (GDAL numbers, gdal_data_bands) of a file opened again,
// which must still hold an h x w grid of `count` of them.
std::vector<int> data_bands_again(GDALDataset& d, const fs::path& path, std::int64_t h, std::int64_t w,
                                  std::int64_t count, const char* since) {
  // The grid and band count were recorded at an earlier opening, and the window buffer is sized
  // from them. Comparing again here stops a file replaced in between from being read with the old
  // numbers; since completes the message, as in "opened" or "checked".
  std::vector<int> bands = gdal_data_bands(d);
  if (d.GetRasterYSize() != h || d.GetRasterXSize() != w || static_cast<std::int64_t>(bands.size()) != count) {
    throw ValueError(path.string() + ": the file changed since it was " + since);
  }
  return bands;
}

// True when `p`, with every symbolic link on the way followed, lies in `root`
// (or is `root`).
bool resolves_inside(const fs::path& root, const fs::path& p) {
  // A path that cannot be resolved counts as outside. The test compares path components, not text:
  // for root /data/a, the path /data/ab/x gives "../ab/x" and is refused although the strings
  // share a prefix. The root itself gives "." and passes.
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(fs::absolute(p), ec);
  if (ec) return false;
  const fs::path rel = real.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

// A relative path from a caller that must stay inside `root`.
fs::path inside_root(const fs::path& root, const std::string& rel, const std::string& what) {
  const fs::path p(rel);
  // Joining an absolute path to root would discard root, so such paths are refused before the join
  // below.
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) {
    throw ValueError(what + " '" + rel + "' must be a path relative to " + root.string());
  }
  // Normalising first folds inner steps: "a/../b" becomes "b" and is accepted, "a/../../b" becomes
  // "../b" and is refused without touching the disk. The path returned is the normalised one under
  // root, with its links not replaced.
  const fs::path norm = p.lexically_normal();
  const std::string outside = what + " '" + rel + "' leads outside " + root.string();
  if (!norm.empty() && *norm.begin() == "..") throw ValueError(outside);
  // A symbolic link on the way may lead out of the root as well.
  if (!resolves_inside(root, root / norm)) throw ValueError(outside);
  return root / norm;
}

// Accepts integers, reals cut toward zero (2.9 gives 2, -2.9 gives -2) and integer text. A boolean
// is none of these and ends in the TypeError.
std::int64_t json_int(const Json& v, const std::string& what) {
  // An unsigned number past int64 is named as written, never wrapped to a
  // negative one.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw ValueError(what + ": " + json_dumps(v) + " is larger than the largest integer read (9223372036854775807)");
  }
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Written as a negated comparison so that NaN is refused too. The limit lies below 2^63, about
    // 9.22e18, which keeps the cast that follows within range.
    if (!(std::fabs(d) < 9.0e18)) throw ValueError(what + ": not an integer: " + json_dumps(v));
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (const auto x = format_detail::parse_int_text(s)) return *x;
    throw ValueError(what + ": not an integer: '" + s + "'");
  }
  throw TypeError(what + " must be an integer");
}

// Text is accepted as well as numbers, and the result may be NaN or infinite; a caller that cannot
// use those goes through json_finite_real or tests the value itself.
double json_real(const Json& v, const std::string& what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (const auto x = format_detail::parse_float_text(s)) return *x;
    throw ValueError(what + ": not a number: '" + s + "'");
  }
  throw TypeError(what + " must be a number");
}

// A layout number that scales or places values: nan or an infinity (written
// as text, or a literal too large for a double) would spoil every value read.
double json_finite_real(const Json& v, const std::string& what) {
  const double x = json_real(v, what);
  if (!std::isfinite(x)) throw ValueError(what + " must be a finite number, got " + json_dumps(v));
  return x;
}

// `declared`, when given, is the source whose band scaling and units the file
// must declare as well.
void check_against(const GeoTiffHeader& reference, const fs::path& reference_path, GDALDataset& d, const fs::path& path,
                   const DataSource* declared = nullptr) {
  const GeoTiffHeader header = read_geotiff_header(d);
  // Asked before the headers are compared, so that a CRS that failed to read is reported as a
  // ResourceError and not as a file that differs. It is asked only when both files carry a
  // transform.
  if (reference.has_transform && header.has_transform) {
    if (const auto why = crs_read_failure(path, reference_path, reference.crs, header.crs)) {
      throw ResourceError(path.string() + ": " + *why);
    }
  }
  // A folder's reference holds its grid and storage alone: how its first
  // file's alpha bands are read says why band counts differ.
  GeoTiffHeader ref = reference;
  if (ref.count != header.count && ref.alpha.empty()) ref.alpha = alpha_bands(*open_geotiff(reference_path));
  std::string diff = header_difference(ref, header);
  // The reference read again differs from nothing but its own earlier read:
  // one of the two reads failed.
  std::error_code ec;
  if (!diff.empty() && fs::equivalent(path, reference_path, ec) && !ec) {
    throw ResourceError(path.string() + ": it could not be read as before (" + diff + ")");
  }
  if (declared) {
    // The reference header need not carry scaling or labels, so these are compared with what the
    // source itself recorded. A source without labels passes an empty list.
    const std::string more =
        declared_difference(declared->band_scaling, declared->band_labels.value_or(std::vector<BandLabels>{}),
                            header.scaling, header.bands, static_cast<std::size_t>(reference.count));
    if (!more.empty()) diff += (diff.empty() ? "" : ", ") + more;
  }
  if (!diff.empty()) {
    throw ValueError(path.string() + ": differs from " + reference_path.filename().string() + ": " + diff);
  }
}

}  // namespace

// Splits the name at "_" and "." and returns the first token that reads as a year. "LAI_2015.tif"
// gives 2015 through the four-digit form, and "x.A2015123.tif" gives 2015 through "A" + year + day
// of year. A token such as "20150101" matches neither form, and "1899" is passed over as out of
// range.
std::optional<int> year_from_name(const std::string& name) {
  std::string base = fs::path(name).filename().string();
  std::replace(base.begin(), base.end(), '.', '_');
  std::stringstream ss(base);
  std::string tok;
  while (std::getline(ss, tok, '_')) {
    if (tok.size() == 4 && all_digits(tok)) {
      const int y = std::stoi(tok);
      if (y >= 1900 && y <= 2099) return y;
    }
    if (tok.size() == 8 && tok[0] == 'A' && all_digits(tok.substr(1))) {
      const int y = std::stoi(tok.substr(1, 4)), doy = std::stoi(tok.substr(5));
      if (y >= 1900 && y <= 2099 && doy >= 1 && doy <= 366) return y;
    }
  }
  return std::nullopt;
}

// The form is told by the trimmed text: a "T" means ISO, converted to UTC; exactly ten characters,
// as in "2020-01-05", means a date; anything else must be a date and time separated by a space. A
// value that is not text is taken as its JSON spelling.
std::optional<DateTime> parse_layout_datetime(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  const auto e = text.find_last_not_of(" \t\r\n\f\v");
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  if (text.find('T') != std::string::npos) return parse_iso_datetime(text).to_utc();
  if (text.size() == 10) return DateTime::strptime(text, "%Y-%m-%d");
  return DateTime::strptime(text, "%Y-%m-%d %H:%M:%S");
}

// An end given as a day should include that day: 2020-03-31 becomes 2020-03-31 23:59:59. A
// midnight written out in full looks the same as a bare day and is moved too; any other time is
// kept.
std::optional<DateTime> inclusive_end(const std::optional<DateTime>& v) {
  if (!v) return std::nullopt;
  if (v->hour() == 0 && v->minute() == 0 && v->second() == 0 && v->microsecond() == 0) {
    return DateTime(v->year(), v->month(), v->day(), 23, 59, 59);
  }
  return v;
}

std::string quoted_text(const std::string& text) {
  // Double quotes are chosen only when they avoid escaping: it's becomes "it's", while text
  // holding both kinds of quote stays in single quotes with the inner single quotes escaped.
  const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char q = use_double ? '"' : '\'';
  std::string out(1, q);
  // Reading bytes as unsigned keeps those from 0x80 up, such as UTF-8 sequences, out of the
  // control-character branch; as negative chars they would test below 0x20.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

namespace {

// The grid, type and georeference of a one-file source, from its header.
void take_grid(DataSource& s, const GeoTiffHeader& h) {
  // T and C are left to the caller, because the header's band count is the channel count for one
  // source and the frame count for another.
  s.H = h.height;
  s.W = h.width;
  s.dtype = h.dtype;
  s.crs = h.crs;
  if (h.has_transform) {
    s.transform = h.transform;
  } else {
    // Cleared explicitly, so the source never reports a transform that the header does not have.
    s.transform.reset();
  }
  s.nodata = h.nodata;
  s.band_scaling = h.scaling;
}

// Band names and quantity labels from the file's bands, one per channel.
void take_band_labels(DataSource& s, const std::vector<BandLabels>& labels) {
  // Without labels band_names and band_labels stay unset, which differs from being set to an empty
  // list.
  if (labels.empty()) return;
  s.band_names = band_names_from_labels(labels);
  s.band_labels = labels;
}

// The one channel of a file whose bands are frames: the labels every band
// shares (a quantity measured at each time), and none that differ.
BandLabels shared_labels(const std::vector<BandLabels>& labels) {
  BandLabels out;
  if (labels.empty()) return out;
  // Takes a pointer to the field so that one loop serves all four. Each band is compared with the
  // first: units K, K, K give K, while names "jan", "feb" give none. An unset field must be unset
  // in all bands to count as equal.
  auto common = [&](std::optional<std::string> BandLabels::*field) {
    for (const auto& l : labels)
      if (l.*field != labels.front().*field) return std::optional<std::string>();
    return labels.front().*field;
  };
  out.name = common(&BandLabels::name);
  out.unit = common(&BandLabels::unit);
  out.long_name = common(&BandLabels::long_name);
  out.standard_name = common(&BandLabels::standard_name);
  return out;
}

}  // namespace

// ---- SingleImageSource ------------------------------------------------------------

SingleImageSource::SingleImageSource(fs::path p, std::optional<std::vector<DateTime>> d) : path(std::move(p)) {
  name = "single";
  // Runs before the header is read. Its return value is not used here; the line added to notes
  // comes from the alpha record in the header.
  judge_input_alpha({path});  // an input of one file, judged by itself
  const GeoTiffHeader h = read_geotiff_header(path);
  take_grid(*this, h);
  // The bands are channels here, so C takes the band count and T is 1; MultibandTimeSource reads
  // the same header the other way round.
  C = h.count;
  T = 1;
  if (const std::string line = alpha_band_line(h.alpha); !line.empty()) notes.push_back(line);
  dates = std::move(d);
  take_band_labels(*this, h.bands);
}

// The frame index is ignored because the file holds a single frame. The dataset is opened for this
// call and closed at its end, so concurrent calls share no handle, at the price of an opening per
// window.
NDArray<float> SingleImageSource::read_window(std::int64_t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                              std::int64_t c1) {
  check_window(r0, r1, c0, c1);
  GdalDatasetPtr d = open_geotiff(path);
  const std::vector<int> bands = data_bands_again(*d, path, H, W, C, "opened");
  NDArray<float> out = new_window(r0, r1, c0, c1, C);
  // The channels are written interleaved by pixel: channel k of pixel p lands at p * C + k, the
  // layout read_block indexes.
  read_bands_f32(*d, path, bands.data(), static_cast<int>(C), c0, r0, c1 - c0, r1 - r0, out.data(), static_cast<int>(C),
                 0);
  return out;
}

// ---- FolderSeriesSource ------------------------------------------------------------

FolderSeriesSource::FolderSeriesSource(std::vector<fs::path> f, std::vector<DateTime> d, std::int64_t h, std::int64_t w,
                                       std::int64_t c, std::string dt, std::optional<std::string> cr,
                                       std::optional<AffineCoefficients> tr, std::optional<double> nd)
    : files_(std::move(f)) {
  name = "folder";
  dates = std::move(d);
  T = static_cast<std::int64_t>(files_.size());
  H = h;
  W = w;
  C = c;
  dtype = std::move(dt);
  crs = std::move(cr);
  transform = tr;
  nodata = nd;
  // read_window replaces each file's own nodata with NaN, so read_block must not compare with the
  // series value again. If the first file declares -9999 and the second 0, a -9999 in the second
  // is data and has to survive.
  nodata_read_as_nan = true;
  // The reference is built from the arguments, without opening a file. It carries grid, type, CRS
  // and transform only, and check_against opens the first file again if it needs that file's alpha
  // bands.
  reference_.height = H;
  reference_.width = W;
  reference_.count = C;
  reference_.dtype = dtype;
  reference_.crs = crs;
  if (tr) reference_.transform = *tr;
  reference_.has_transform = tr.has_value();
  // One flag per file, 0 until the file has passed check_against; read and written under
  // checked_mutex_.
  checked_.assign(files_.size(), 0);
  // An empty date list is accepted as no dates. A non-empty one must match file for file, since
  // frame i is files_[i] with dates[i].
  if (dates && !dates->empty() && dates->size() != files_.size()) {
    throw ValueError("folder series: " + std::to_string(dates->size()) + " dates for " + std::to_string(files_.size()) +
                     " files");
  }
}

// Reads through a dataset opened for this call, compares the file with the reference the first
// time it is used, then turns that file's nodata into NaN. A negative t counts from the end.
NDArray<float> FolderSeriesSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                               std::int64_t c1) {
  const std::int64_t i = frame_index(t, true);
  check_window(r0, r1, c0, c1);
  const fs::path& path = files_[static_cast<std::size_t>(i)];
  GdalDatasetPtr d = open_geotiff(path);
  bool checked;
  {
    // The lock covers the flag and not the comparison, which reads headers. Two threads may
    // therefore both check the same new file; they reach the same flag, and the work is merely
    // done twice.
    std::lock_guard lock(checked_mutex_);
    checked = checked_[static_cast<std::size_t>(i)] != 0;
  }
  if (!checked) {
    // This throws before the flag is set, so a file that fails is checked again on the next read
    // instead of being accepted. Scaling and labels are compared only when frames_share_scaling
    // says the frames have them in common.
    check_against(reference_, files_.front(), *d, path, frames_share_scaling ? this : nullptr);
    std::lock_guard lock(checked_mutex_);
    checked_[static_cast<std::size_t>(i)] = 1;
  }
  const std::vector<int> bands = data_bands_again(*d, path, H, W, C, "checked");
  NDArray<float> out = new_window(r0, r1, c0, c1, C);
  read_bands_f32(*d, path, bands.data(), static_cast<int>(C), c0, r0, c1 - c0, r1 - r0, out.data(), static_cast<int>(C),
                 0);
  // This file's own nodata value of each band, whatever the other files
  // declare: compared as the chunk reading compares the source's.
  const std::size_t pixels = static_cast<std::size_t>((r1 - r0) * (c1 - c0)), step = static_cast<std::size_t>(C);
  // bands[k] is the file's band behind channel k, so each channel is tested against its own band's
  // value, stepping over the pixels C values at a time. Bands without a nodata value, or with NaN,
  // need no pass.
  for (std::size_t k = 0; k < step; ++k) {
    const std::optional<double> nd = gdal_band_nodata(*d, bands[k]);
    if (!nd || std::isnan(*nd)) continue;
    const float fill = static_cast<float>(*nd);
    float* v = out.data() + k;
    for (std::size_t p = 0; p < pixels; ++p) {
      if (is_float32_fill(v[p * step], fill)) v[p * step] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  return out;
}

// ---- MultibandTimeSource ------------------------------------------------------------

MultibandTimeSource::MultibandTimeSource(fs::path p, std::optional<std::vector<DateTime>> d) : path(std::move(p)) {
  name = "multiband_time";
  judge_input_alpha({path});  // an input of one file, judged by itself
  const GeoTiffHeader h = read_geotiff_header(path);
  take_grid(*this, h);
  // The data bands are the time axis, so T takes the band count and each frame has one channel.
  T = h.count;
  C = 1;
  if (const std::string line = alpha_band_line(h.alpha); !line.empty()) notes.push_back(line);
  dates = std::move(d);
  // The list handed over has one entry even when the bands agree on nothing, so band_labels is set
  // and matches C = 1.
  take_band_labels(*this, {shared_labels(h.bands)});
}

NDArray<float> MultibandTimeSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                std::int64_t c1) {
  const std::int64_t i = frame_index(t, false);
  check_window(r0, r1, c0, c1);
  // The dataset comes from the shared list, so the grid and band count are checked once per
  // opening rather than per window. on_open is a plain function pointer and cannot capture, which
  // is why the source arrives as self.
  GDALDataset& d = ds(path, [](const DataSource& self, GDALDataset& g, const fs::path& p) {
    data_bands_again(g, p, self.H, self.W, self.T, "opened");
  });
  NDArray<float> out = new_window(r0, r1, c0, c1, 1);
  // The GDAL number is looked up in the list of data bands instead of being computed as i + 1. The
  // index fits because on_open compared that list's length with T.
  const int band = gdal_data_bands(d)[static_cast<std::size_t>(i)];
  read_bands_f32(d, path, &band, 1, c0, r0, c1 - c0, r1 - r0, out.data(), 1, 0);
  return out;
}

// ---- NpySeriesSource ------------------------------------------------------------------

namespace {

bool same_dtype_name(NpyDtype d, const std::string& name) { return npy_dtype_name(d) == name; }

void check_frame(const NpyMap& m, const fs::path& path, std::int64_t H, std::int64_t W, std::int64_t C,
                 const std::string& dtype) {
  // Both shape and type must match exactly, because NpySeriesSource::read_window computes element
  // offsets from H, W and C and never looks at the array's own shape.
  const Shape want{static_cast<std::size_t>(H), static_cast<std::size_t>(W), static_cast<std::size_t>(C)};
  if (m.shape() != want || !same_dtype_name(m.dtype(), dtype)) {
    throw ValueError(path.string() + ": array shape or dtype does not match metadata");
  }
}

const Json& required(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

// The lowest and highest value of an integer element type; none for others.
std::optional<std::pair<double, double>> integer_range(const std::string& name) {
  // "uint8" gives (0, 255) and "int16" gives (-32768, 32767). An unknown name, a real type and
  // bool give none; bool is shut out by name because C++ counts it as an integral type.
  const auto d = npy_dtype_from_name(name);
  if (!d) return std::nullopt;
  return visit_npy_dtype(*d, [](auto tag) -> std::optional<std::pair<double, double>> {
    using E = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool>) {
      return std::pair<double, double>{static_cast<double>(std::numeric_limits<E>::lowest()),
                                       static_cast<double>(std::numeric_limits<E>::max())};
    } else {
      return std::nullopt;
    }
  });
}

// "band_scales" or "band_offsets": one finite number or null per band, or
// none when absent or null.
std::optional<std::vector<std::optional<double>>> band_numbers(const Json& meta, const char* key, std::int64_t C,
                                                               const std::string& mp) {
  auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return std::nullopt;
  const std::string what = mp + ": \"" + key + "\"";
  // A single number is refused even for a one-band series: with C = 1 the value must be written as
  // a list of one.
  if (!it->is_array() || static_cast<std::int64_t>(it->size()) != C) {
    throw ValueError(fmt::format("{} must list one number (or null) for each of the {} bands, not {}", what, C,
                                 json_dumps(*it)));
  }
  std::vector<std::optional<double>> out;
  for (const Json& v : *it) {
    // A null entry keeps its place as an unset value, so the entries after it still line up with
    // their bands.
    out.push_back(v.is_null() ? std::nullopt : std::optional<double>(json_finite_real(v, what)));
  }
  return out;
}

}  // namespace

// Reads the metadata from the outside in: format and version first, then shape, type, georeference
// and nodata, then the frame list. The type handling depends on dtype and nodata being read before
// "source_dtype", and band_numbers depends on C.
NpySeriesSource::NpySeriesSource(const fs::path& r) {
  name = "npy";
  // Resolved once here so that the frames' resolved parent folders can be compared with it
  // directly below.
  root = fs::weakly_canonical(fs::absolute(r));
  const fs::path meta_path = root / "metadata.json";
  std::error_code ec;
  if (!fs::is_regular_file(meta_path, ec))
    throw FileNotFoundError("NPY dataset metadata not found: " + meta_path.string());
  std::ifstream in(meta_path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // The file is parsed whole before any field is set, and the members are then filled as the
  // checks pass; a failed check throws out of the constructor, so no half-filled source remains.
  const Json meta = json_loads(buf.str());
  if (!meta.is_object()) throw ValueError(meta_path.string() + ": metadata must be a JSON object");
  const std::string mp = meta_path.string();
  auto it = meta.find("format");
  if (it == meta.end() || !it->is_string() || it->get<std::string>() != "vesklib-npy-series") {
    throw ValueError(mp + ": unsupported NPY dataset format");
  }
  it = meta.find("format_version");
  if (it == meta.end()) {
    throw ValueError(mp + ": unsupported format_version: none given (this build reads versions 1 and 2)");
  }
  // Version 2 says the metadata records the files' type or band scaling. A
  // version 1 series that records them was written by the builds just before
  // version 2 was: its keys are read as they read them.
  const std::int64_t version = json_int(*it, mp + ": format_version");
  if (version != NPY_SERIES_FORMAT_VERSION && version != NPY_SERIES_RECORDED_TYPES_FORMAT_VERSION) {
    throw ValueError(fmt::format("{}: unsupported format_version {}: this build reads versions 1 and 2 (a newer "
                                 "build may have written the series)",
                                 mp, version));
  }
  it = meta.find("layout");
  if (it == meta.end() || !it->is_string() || it->get<std::string>() != "HWC") {
    throw ValueError(mp + ": layout must be HWC");
  }
  it = meta.find("shape");
  if (it == meta.end() || !it->is_array() || it->size() != 4) throw ValueError(mp + ": shape must be [T, H, W, C]");
  T = json_int((*it)[0], mp + ": shape");
  H = json_int((*it)[1], mp + ": shape");
  W = json_int((*it)[2], mp + ": shape");
  C = json_int((*it)[3], mp + ": shape");
  // Positive entries are what the later casts to size_t need, and T of at least 1 together with
  // the frame count check makes files_.front() valid.
  if (T < 1 || H < 1 || W < 1 || C < 1) throw ValueError(mp + ": shape entries must be positive");
  const Json& dt = required(meta, "dtype");
  dtype = dt.is_string() ? dt.get<std::string>() : dt.dump();
  it = meta.find("crs");
  if (it != meta.end() && !it->is_null()) crs = it->is_string() ? it->get<std::string>() : it->dump();
  it = meta.find("transform");
  if (it != meta.end() && !it->is_null()) {
    // The value is kept as written even when it is not a list of six numbers or more; only then is
    // transform set as well, from the first six entries. A nine-entry matrix therefore contributes
    // its first two rows.
    transform_json = *it;
    if (it->is_array() && it->size() >= 6) {
      AffineCoefficients tr{};
      for (std::size_t k = 0; k < 6; ++k) {
        tr[k] = json_real((*it)[k], mp + ": transform");
        // A number too large for a double (1e999) reads as an infinity; it
        // would place no pixel and end in the container's metadata.
        if (!std::isfinite(tr[k])) {
          throw ValueError(
              fmt::format("{}: transform entry {} is not a finite number ({})", mp, k, json_dumps((*it)[k])));
        }
      }
      if (Affine::from_iterable(std::span<const double>(tr.data(), 6)).singular()) {
        throw ValueError(fmt::format("{}: transform {} is singular (a*e - b*d is 0); a geotransform must map pixels "
                                     "onto an area",
                                     mp, json_dumps(*it)));
      }
      transform = tr;
    }
  }
  it = meta.find("nodata");
  if (it != meta.end() && !it->is_null()) {
    // JSON has no literal for NaN, so it is recorded as text; other text goes to json_real and
    // must read as a number.
    if (it->is_string() && it->get<std::string>() == "NaN") {
      nodata = std::nan("");
    } else {
      nodata = json_real(*it, mp + ": nodata");
    }
  }
  // Set to an empty list even when the key is absent, so for this source band_names always holds a
  // list.
  band_names = std::vector<std::string>{};
  it = meta.find("band_names");
  if (it != meta.end() && it->is_array()) {
    for (const Json& n : *it) band_names->push_back(n.is_string() ? n.get<std::string>() : n.dump());
  }
  // The frames may be stored in a wider type than the files held, their
  // nodata value one no file could hold: the files' type rules what depends
  // on the type, and the marked pixels read as no data without a nodata
  // value that a float32 comparison could confuse with a real one.
  stored_dtype_ = dtype;
  it = meta.find("source_dtype");
  if (it != meta.end() && !it->is_null()) {
    // The stored type must contain the whole range of the files' type: uint8 in int16 passes,
    // since 0..255 lies within -32768..32767, while int16 in uint8 is refused. Real types have no
    // range here and are refused on either side.
    const auto stored = integer_range(dtype);
    const auto files = it->is_string() ? integer_range(it->get<std::string>()) : std::nullopt;
    if (!stored || !files || files->first < stored->first || files->second > stored->second) {
      throw ValueError(fmt::format("{}: \"source_dtype\" {} is no integer type whose values \"dtype\" {} holds", mp,
                                   json_dumps(*it), json_dumps(dt)));
    }
    // Applies only when the frames really are wider. For uint8 files stored as int16 with nodata
    // -1, mark_ becomes -1 and nodata is cleared, and read_window turns the -1 into NaN. When both
    // types are the same the nodata value stays and read_block compares it as usual.
    if (it->get<std::string>() != dtype && nodata) {
      const double v = *nodata;
      // The mark is later cast to the frames' type, so it has to be a whole number within that
      // range. NaN fails the first comparison.
      if (!(v == std::trunc(v) && v >= stored->first && v <= stored->second)) {
        throw ValueError(fmt::format("{}: nodata {} is no value of the frames' type {}", mp, float_repr(v),
                                     stored_dtype_));
      }
      mark_ = nodata;
      nodata.reset();
    }
    // From here dtype names the files' type and stored_dtype_ that of the arrays on disk. Frame
    // checks must use stored_dtype_; their difference is also how read_window recognises widened
    // frames.
    dtype = it->get<std::string>();
  }
  const auto scales = band_numbers(meta, "band_scales", C, mp);
  const auto offsets = band_numbers(meta, "band_offsets", C, mp);
  // band_scaling stays empty when neither key is given. If one is, it gets an entry per band, with
  // the missing key's half left unset.
  if (scales || offsets) {
    band_scaling.resize(static_cast<std::size_t>(C));
    for (std::size_t b = 0; b < band_scaling.size(); ++b) {
      if (scales) band_scaling[b].scale = (*scales)[b];
      if (offsets) band_scaling[b].offset = (*offsets)[b];
    }
  }
  std::vector<Json> frames;
  it = meta.find("frames");
  if (it != meta.end() && it->is_array()) frames.assign(it->begin(), it->end());
  // A missing or malformed "frames" value leaves the list empty and fails here too, as T is at
  // least 1.
  if (static_cast<std::int64_t>(frames.size()) != T) throw ValueError(mp + ": frame count does not match shape[0]");
  dates = std::vector<DateTime>{};
  for (const Json& f : frames) {
    const Json& file = required(f, "file");
    if (!file.is_string()) throw TypeError(mp + ": frame \"file\" must be text");
    // Resolving follows links, so the parent test below refuses "sub/a.npy", "../a.npy", an
    // absolute path elsewhere and a link whose target lies in another folder.
    const fs::path resolved = fs::weakly_canonical(root / file.get<std::string>());
    std::error_code fec;
    if (resolved.parent_path() != root || !fs::is_regular_file(resolved, fec)) {
      throw FileNotFoundError("invalid or missing NPY frame: " + resolved.string());
    }
    files_.push_back(resolved);
    const Json& date = required(f, "date");
    if (!date.is_string()) throw TypeError(mp + ": frame \"date\" must be text");
    // All dates are brought to UTC, so the order test and the sort below compare the same clock.
    dates->push_back(parse_iso_datetime(date.get<std::string>()).to_utc());
  }
  it = meta.find("dates_only");
  if (it != meta.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      throw TypeError(mp + ": \"dates_only\" must be true or false, not " + json_dumps(*it));
    }
    dates_only = it->get<bool>();
  }
  // Frames are listed in any order; the series runs in time order, each file
  // keeping its own date.
  if (!std::is_sorted(dates->begin(), dates->end())) {
    // One permutation is applied to files and dates, which keeps the pairs together. The stable
    // sort leaves frames of equal date in their listed order.
    std::vector<std::size_t> order(files_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return (*dates)[a] < (*dates)[b]; });
    std::vector<fs::path> sorted_files;
    std::vector<DateTime> sorted_dates;
    for (const std::size_t i : order) {
      sorted_files.push_back(files_[i]);
      sorted_dates.push_back((*dates)[i]);
    }
    files_ = std::move(sorted_files);
    dates = std::move(sorted_dates);
  }
  // Only the first frame in time order is opened here, which catches a wrong shape or type early
  // at little cost. The others are checked by read_window when they are read.
  const NpyMap first = NpyMap::open(files_.front());
  check_frame(first, files_.front(), H, W, C, stored_dtype_);
}

NDArray<float> NpySeriesSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                            std::int64_t c1) {
  const std::int64_t i = frame_index(t, false);
  check_window(r0, r1, c0, c1);
  const fs::path& path = files_[static_cast<std::size_t>(i)];
  // The map is opened for this call and has to stay alive until the copy is done, because base
  // points into its bytes.
  const NpyMap m = NpyMap::open(path);
  check_frame(m, path, H, W, C, stored_dtype_);
  NDArray<float> out = new_window(r0, r1, c0, c1, C);
  const std::size_t row_len = static_cast<std::size_t>((c1 - c0) * C);
  // A frame stored wider than its files holds their values and the mark.
  const bool widened = stored_dtype_ != dtype;
  double files_low = 0.0, files_high = 0.0;
  // A widened series got its dtype from a "source_dtype" whose range the constructor had already
  // found, so the optional holds a value.
  if (widened) std::tie(files_low, files_high) = integer_range(dtype).value();
  // The lambda is instantiated for each element type and the branches are chosen at compile time,
  // so the type test is made once per window and not per value.
  visit_npy_dtype(m.dtype(), [&](auto tag) {
    using E = typename decltype(tag)::type;
    if constexpr (std::is_same_v<E, bool>) {
      throw ValueError(path.string() + ": boolean frames are not raster data");
    } else {
      const E* base = reinterpret_cast<const E*>(m.bytes().data());
      float* dst = out.data();
      for (std::int64_t r = r0; r < r1; ++r) {
        // Offsets count elements, not bytes. With W = 100 and C = 3, row 2 from column 10 starts
        // at (2 * 100 + 10) * 3 = 630.
        const E* src =
            base + (static_cast<std::size_t>(r) * static_cast<std::size_t>(W) + static_cast<std::size_t>(c0)) *
                       static_cast<std::size_t>(C);
        if constexpr (std::is_same_v<E, float>) {
          std::memcpy(dst, src, row_len * sizeof(float));
        } else if constexpr (std::is_integral_v<E>) {
          if (widened) {
            // The mark is compared in the frame's own integer type, before the conversion to
            // float32 could merge neighbouring large values. Without a mark the comparison with an
            // empty optional is false, and the value goes on to the range test.
            const std::optional<E> mark = mark_ ? std::optional<E>(static_cast<E>(*mark_)) : std::nullopt;
            for (std::size_t k = 0; k < row_len; ++k) {
              if (src[k] == mark) {
                dst[k] = std::numeric_limits<float>::quiet_NaN();
                continue;
              }
              const auto v = static_cast<double>(src[k]);
              // What is neither the mark nor a value of the files' type means the frame was not
              // written as the metadata says. For uint8 files in int16 frames with mark -1: -1
              // becomes NaN, 255 is kept, 300 stops the read.
              if (v < files_low || v > files_high) {
                throw ValueError(fmt::format("{}: holds {}, which is no {} value of the files the series was "
                                             "converted from",
                                             path.string(), src[k], dtype));
              }
              dst[k] = static_cast<float>(src[k]);
            }
          } else {
            for (std::size_t k = 0; k < row_len; ++k) dst[k] = static_cast<float>(src[k]);
          }
        } else {
          // Real types other than float32 are converted value by value. read_block converts the
          // nodata value to float32 as well, so the two are compared at the same precision.
          for (std::size_t k = 0; k < row_len; ++k) dst[k] = static_cast<float>(src[k]);
        }
        dst += row_len;
      }
    }
  });
  return out;
}

// ---- DualVarMultibandSource --------------------------------------------------------------

DualVarMultibandSource::DualVarMultibandSource(fs::path r, const Json& layout) : root(std::move(r)) {
  // Builds a series in which each layout variable is a channel and each file holds one year, its
  // bands being the steps within that year. The order of "variables" rules: entry k gives
  // scales[k], year_files[k] and channel k.
  name = "dual_var_multiband";
  if (!layout.is_object()) throw TypeError("layout must be a dict");
  auto it = layout.find("variables");
  if (it == layout.end()) throw KeyError("'variables'");
  variables = *it;
  if (!variables.is_array() || variables.empty()) throw ValueError("layout \"variables\" must be a non-empty list");
  it = layout.find("bands_per_file");
  bands_per_file = it == layout.end() ? 1 : json_int(*it, "bands_per_file");
  it = layout.find("step_days");
  step_days = it == layout.end() ? 5 : json_int(*it, "step_days");
  // read_window divides by bands_per_file, so zero must not get past this point.
  if (bands_per_file <= 0) throw ValueError("bands_per_file must be at least 1, got " + std::to_string(bands_per_file));
  if (step_days < 0) throw ValueError("step_days must not be negative, got " + std::to_string(step_days));
  scales = std::vector<double>{};
  for (const Json& v : variables) {
    if (!v.is_object()) throw TypeError("each layout variable must be a dict");
    auto s = v.find("scale");
    // A variable without "scale" is multiplied by 1. The factors are collected in a pass of their
    // own, so a bad scale is reported before a folder is listed.
    scales->push_back(s == v.end() ? 1.0 : json_finite_real(*s, "scale"));
  }
  for (const Json& v : variables) {
    auto s = v.find("subdir");
    if (s == v.end()) throw KeyError("'subdir'");
    if (!s->is_string()) throw TypeError("subdir must be text");
    const fs::path folder = inside_root(root, s->get<std::string>(), "subdir");
    const std::string pattern = (folder / "*.tif").string();
    std::vector<fs::path> listed;
    std::size_t apple_double = 0;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
      for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (apple_double_name(n) && geotiff_name(n)) ++apple_double;
        // Names starting with a dot are left out, which includes the AppleDouble files counted
        // above.
        if (n.empty() || n[0] == '.' || !geotiff_name(n)) continue;
        listed.push_back(e.path());
      }
    }
    if (apple_double > 0) vesk::lib_warn("{}\n", apple_double_note(apple_double));
    // Sorted because directory order is undefined: it settles which of two files for one year is
    // named first and the order of names in the warnings.
    std::sort(listed.begin(), listed.end());
    for (const fs::path& f : listed) {
      // The folder was checked by inside_root, but a file in it may itself be a link to somewhere
      // else, so each one is resolved too.
      if (!resolves_inside(root, f)) {
        throw ValueError("file '" + f.lexically_relative(root).string() + "' leads outside " + root.string());
      }
    }
    std::map<int, fs::path> by_year;
    std::vector<fs::path> undated;
    for (const fs::path& f : listed) {
      const auto y = year_from_name(f.filename().string());
      if (!y) {
        undated.push_back(f);
        continue;
      }
      // emplace leaves an existing entry alone and reports it, so a second file for a year is
      // refused with both names instead of one of them winning silently.
      auto [pos, fresh] = by_year.emplace(*y, f);
      if (!fresh) {
        throw ValueError("two files for the year " + std::to_string(*y) + ": " + pos->second.string() + " and " +
                         f.string());
      }
    }
    // Input left out unseen is input the user may think was used.
    if (!undated.empty()) vesk::lib_warn("{}\n", skipped_files_line("with no year in the name", undated));
    if (by_year.empty()) throw FileNotFoundError("no dated .tif under " + pattern + " (or .tiff, any letter case)");
    // The map iterates by year, so each variable's list is in ascending order; years inherits that
    // order.
    year_files.emplace_back(by_year.begin(), by_year.end());
  }
  // Keeps the years that all variables have. From 2001-2003 and 2002-2004 the result is 2002 and
  // 2003, and the files of 2001 and 2004 go into the warning below. The binary search there needs
  // years sorted, which follows from walking a sorted list.
  for (const auto& [y, f] : year_files.front()) {
    bool everywhere = true;
    for (const auto& vf : year_files) {
      everywhere = everywhere && std::any_of(vf.begin(), vf.end(), [y = y](const auto& p) { return p.first == y; });
    }
    if (everywhere) years.push_back(y);
  }
  std::vector<fs::path> uncommon;
  for (const auto& vf : year_files) {
    for (const auto& [y, f] : vf) {
      if (!std::binary_search(years.begin(), years.end(), y)) uncommon.push_back(f);
    }
  }
  if (!uncommon.empty()) vesk::lib_warn("{}\n", skipped_files_line("of a year not every variable has", uncommon));
  if (years.empty()) throw FileNotFoundError("no common years across variables");
  C = static_cast<std::int64_t>(year_files.size());
  // Two common years with ten bands each give 20 frames, however many further bands the files
  // hold.
  T = static_cast<std::int64_t>(years.size()) * bands_per_file;
  // Each variable's files are one input to the verdict on bands labelled alpha.
  std::string alpha_line;
  for (const auto& vf : year_files) {
    std::vector<fs::path> paths;
    for (const auto& [y, f] : vf) paths.push_back(f);
    const std::string line = alpha_band_line(judge_input_alpha(paths));
    // The verdict is formed for each variable, but only the first variable's line becomes a note;
    // comparing addresses recognises the first entry of the list.
    if (&vf == &year_files.front()) alpha_line = line;
  }
  // The first variable's file of the first common year stands for all. The other files are
  // compared with it in read_window, when each is first opened.
  reference = read_geotiff_header(file_of(0, years.front()));
  if (!alpha_line.empty()) notes.push_back(alpha_line);
  if (reference.count < bands_per_file) {
    throw ValueError(file_of(0, years.front()).string() + ": " + std::to_string(reference.count) +
                     " bands, fewer than bands_per_file=" + std::to_string(bands_per_file));
  }
  H = reference.height;
  W = reference.width;
  dtype = reference.dtype;
  crs = reference.crs;
  if (reference.has_transform) transform = reference.transform;
  nodata = reference.nodata;
  dates = std::vector<DateTime>{};
  for (int y : years) {
    // Pushed year by year and band by band, so dates[i] matches the split of i in read_window.
    // With step_days 5, the bands of 2020 fall on January 1, 6, 11 and so on; each year starts
    // again at January 1.
    for (std::int64_t b = 0; b < bands_per_file; ++b) dates->push_back(DateTime(y, 1, 1).add_days(b * step_days));
  }
}

// The reference points into year_files, so it stays valid as long as the source does. Years taken
// from years are found for each variable; another year ends in the IndexError.
const fs::path& DualVarMultibandSource::file_of(std::size_t variable, int year) const {
  for (const auto& [y, f] : year_files[variable]) {
    if (y == year) return f;
  }
  throw IndexError("no file for the year " + std::to_string(year));
}

NDArray<float> DualVarMultibandSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                   std::int64_t c1) {
  const std::int64_t i = frame_index(t, true);
  check_window(r0, r1, c0, c1);
  // With ten bands per file, t = 23 is years[2] and band 4: 23 / 10 = 2, and 23 % 10 + 1 = 4.
  const int year = years[static_cast<std::size_t>(i / bands_per_file)];
  const int band = static_cast<int>(i % bands_per_file) + 1;
  NDArray<float> out = new_window(r0, r1, c0, c1, C);
  const std::size_t n = static_cast<std::size_t>((r1 - r0) * (c1 - c0));
  // Values are read as doubles so that a large integer or a float64 nodata can be compared exactly
  // before narrowing. The buffer is reused, each variable overwriting it completely.
  std::vector<double> stored(n);
  for (std::size_t k = 0; k < static_cast<std::size_t>(C); ++k) {
    const fs::path& path = file_of(k, year);
    // Each file is compared with the reference once per opening. The cast is valid because ds
    // passes the source it was called on, which is this class here.
    GDALDataset& d = ds(path, [](const DataSource& self, GDALDataset& g, const fs::path& p) {
      const auto& me = static_cast<const DualVarMultibandSource&>(self);
      check_against(me.reference, me.file_of(0, me.years.front()), g, p);
    });
    // Here at() throws if the band is not there, rather than reading past the list.
    const int number = gdal_data_bands(d).at(static_cast<std::size_t>(band - 1));
    read_bands_f64(d, path, &number, 1, c0, r0, c1 - c0, r1 - r0, stored.data(), 1, 0);
    const std::optional<double> nd = gdal_band_nodata(d, number);
    const bool mask = nd && !std::isnan(*nd);
    // Compared as stored, before the scale: a float32 file's fill as GDAL
    // matches it to its nodata tag (which may hold it to six digits only).
    const bool float32 = d.GetRasterBand(number)->GetRasterDataType() == GDT_Float32;
    const float nd32 = mask ? static_cast<float>(*nd) : 0.0f;
    const float scale = static_cast<float>((*scales)[k]);
    float* dst = out.data() + k;
    for (std::size_t p = 0; p < n; ++p) {
      const double v = stored[p];
      // Integer and float64 values must equal the nodata value exactly; float32 values go through
      // is_float32_fill with the nodata value narrowed alike.
      const bool fill = mask && (float32 ? is_float32_fill(static_cast<float>(v), nd32) : v == *nd);
      // The scale is applied after the fill test, which sees stored values: with scale 0.1 a
      // stored 255 declared as nodata becomes NaN, not 25.5. Channel k is written at every C-th
      // position from k.
      dst[p * static_cast<std::size_t>(C)] = fill ? std::nanf("") : static_cast<float>(v) * scale;
    }
  }
  return out;
}

// True when at least one name has a date and none has a time of day. A single name with a time
// decides for the whole list, and digits that form no valid date count as no date.
bool names_give_days_only(const std::vector<fs::path>& files) {
  bool dated = false;
  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    if (filename_has_time_of_day(name)) return false;
    try {
      dated = dated || extract_date_from_filename(name).has_value();
    } catch (const ValueError&) {
    }
  }
  return dated;
}

// ---- selection ---------------------------------------------------------------------------

std::unique_ptr<DataSource> open_source(const fs::path& input_path, const OpenSourceOptions& o) {
  if (o.layout && !o.layout->is_object()) throw TypeError("layout must be a dict");
  const std::string given = o.dataset_mode.value_or("");
  // Modes are matched in lower case, and an unset or empty one means "auto". given keeps the
  // caller's spelling for the messages.
  std::string mode = lower(given);
  if (mode.empty()) mode = "auto";
  std::error_code ec;
  if (mode == "npy") {
    if (!fs::is_directory(input_path, ec)) throw ValueError("dataset_mode='npy' requires an NPY dataset directory");
    return std::make_unique<NpySeriesSource>(input_path);
  }
  if (mode == "hls") {
    const Json empty = Json::object();
    const Json& L = o.layout ? *o.layout : empty;
    // Returns the value of a, or that of b when a is absent, null, empty text or false; a number 0
    // counts as given. If b is absent too the result is null, which parse_layout_datetime turns
    // into no date.
    auto pick = [&](const char* a, const char* b) -> Json {
      auto it = L.find(a);
      const bool falsy = it == L.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()) ||
                         (it->is_boolean() && !it->get<bool>());
      if (!falsy) return *it;
      auto jt = L.find(b);
      return jt == L.end() ? Json() : *jt;
    };
    // Dates given in the options win over those of the layout, which is then not parsed for that
    // end.
    std::optional<DateTime> start = o.global_start_date;
    if (!start) start = parse_layout_datetime(pick("start", "start_date"));
    std::optional<DateTime> end = o.global_end_date;
    if (!end) end = parse_layout_datetime(pick("end", "end_date"));
    // Applied whichever side the end date came from, so a midnight end covers its whole day in
    // both cases.
    end = inclusive_end(end);
    HlsTileOptions h;
    h.start = start;
    h.end = end;
    if (auto it = L.find("year"); it != L.end() && !it->is_null()) {
      if (!it->is_number()) throw TypeError("year must be an integer");
      // The bound is 2^31, tested before the cast to int, where a larger value would be undefined.
      // The negated comparison refuses NaN as well.
      if (!(std::fabs(it->get<double>()) < 2147483648.0)) {
        throw ValueError("year must be a finite number, got " + json_dumps(*it));
      }
      h.year = static_cast<int>(std::trunc(it->get<double>()));
    }
    if (auto it = L.find("spatial_window"); it != L.end() && !it->is_null()) {
      if (!it->is_array()) throw ValueError("spatial_window must be [row0, row1, col0, col1]");
      std::vector<std::int64_t> w;
      for (const Json& v : *it) w.push_back(json_int(v, "spatial_window"));
      h.spatial_window = w;
    }
    return std::make_unique<HlsTileSource>(input_path, h);
  }
  if (mode == "dual_var_multiband" || mode == "kelvra" || mode == "kelvra_lai_fpar") {
    if (!o.layout) throw ValueError("dataset_mode=" + quoted_text(given) + " requires a 'layout' dict");
    return std::make_unique<DualVarMultibandSource>(input_path, *o.layout);
  }
  // The remaining modes share the path below, where a directory is opened by what it holds
  // whichever of them was given; "multiband_time" changes the outcome for a file only.
  if (mode != "auto" && mode != "standard" && mode != "folder" && mode != "single" && mode != "multiband_time") {
    throw ValueError("unknown dataset_mode: " + quoted_text(given));
  }
  if (fs::is_directory(input_path, ec) && is_npy_series_folder(input_path)) {
    return std::make_unique<NpySeriesSource>(input_path);
  }
  // With mode "folder" a single file comes here too, since probe accepts one, and it becomes a
  // series of one frame.
  if (fs::is_directory(input_path, ec) || mode == "folder") {
    const ProbeResult p = probe(input_path);
    const std::vector<AlphaBand> alpha = judge_input_alpha(p.input_files);  // the probe's verdict, kept
    // This is the first frame in date order. CRS, transform, nodata, labels and scaling come from
    // it, while size and type come from the probe, which read the first file by name.
    const GeoTiffHeader h = read_geotiff_header(p.input_files.front());
    auto src = std::make_unique<FolderSeriesSource>(
        p.input_files, p.dates, p.H, p.W, p.n_bands, p.dtype, h.crs,
        h.has_transform ? std::optional<AffineCoefficients>(h.transform) : std::nullopt, h.nodata);
    take_band_labels(*src, h.bands);
    if (const std::string line = alpha_band_line(alpha); !line.empty()) src->notes.push_back(line);
    src->band_scaling = h.scaling;
    src->dates_only = names_give_days_only(p.input_files);
    src->apple_double_files = p.apple_double_files;
    return src;
  }
  // The frames of such a file are dated by the caller's list alone; its name is not searched for a
  // date.
  if (o.bands_as_time || mode == "multiband_time") return std::make_unique<MultibandTimeSource>(input_path, o.dates);
  auto single = std::make_unique<SingleImageSource>(input_path, o.dates);
  // Dates passed in the options take precedence, and the name is then not looked at.
  if (!single->dates) {
    // Dated by its name as a folder holding it alone is (a day alone at
    // 10:30, known by day only); a name without a date, or with digits that
    // are no date, leaves it undated, as the probe takes it.
    std::optional<DateTime> named;
    try {
      named = extract_date_from_filename(input_path.filename().string());
    } catch (const ValueError&) {
    }
    if (named) {
      single->dates = std::vector<DateTime>{*named};
      single->dates_only = names_give_days_only({input_path});
    }
  }
  return single;
}

ProbeResult source_to_probe(const DataSource& src, const fs::path& input_path) {
  ProbeResult r;
  r.input_folder = input_path;
  // A source that keeps no file list, or an empty one, is described by the path it was opened
  // from, so input_files has at least one entry.
  if (const auto* f = src.files(); f && !f->empty()) {
    r.input_files = *f;
  } else {
    r.input_files = {input_path};
  }
  r.H = src.H;
  r.W = src.W;
  r.T = src.T;
  r.n_bands = src.C;
  r.dtype = src.dtype;
  if (src.dates && !src.dates->empty()) {
    r.dates = *src.dates;
  } else {
    // An undated source gets the same placeholder date as an undated folder, once per frame. The
    // lower bound of 1 keeps the list non-empty and the cast away from negative counts.
    r.dates.assign(static_cast<std::size_t>(std::max<std::int64_t>(src.T, 1)), DateTime(2025, 1, 1));
  }
  r.has_nodata = false;
  r.crs = src.crs;
  r.band_scaling = src.band_scaling;
  r.notes = src.notes;
  return r;
}

}  // namespace vesk
