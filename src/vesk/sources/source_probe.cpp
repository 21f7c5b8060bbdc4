/*
 * Turns a path into a ProbeResult: a folder accepted by is_npy_series_folder goes through
 * NpySeriesSource and source_to_probe, anything else is listed and read as GeoTIFF files here. The
 * listing is first sorted by name, which fixes the file whose header supplies size, type and CRS.
 * Dates are then taken from the names, gaps are filled in name order, and files and dates are
 * reordered together so that index i means the same frame in both. The alpha verdict comes before
 * the first header read, and band scaling is looked up last because the date order may put another
 * file in front.
 */
#include "vesk/sources/source_probe.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "vesk/core/errors.hpp"
#include "vesk/core/text.hpp"
#include "vesk/sources/hls.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The result is (left, bottom, right, top), from x = a*col + b*row + c and y = d*col + e*row + f.
// With a = 30, c = 600000, e = -30, f = 5000000, no rotation and a 100 x 100 grid this gives
// (600000, 4997000, 603000, 5000000). With rotation or shear the edges no longer follow the axes,
// so the box is taken around the four transformed corners.
std::array<double, 4> bounds_of(const AffineCoefficients& t, double H, double W) {
  const double a = t[0], b = t[1], c = t[2], d = t[3], e = t[4], f = t[5];
  if (b == 0.0 && d == 0.0) return {c, f + e * H, c + a * W, f};
  const double cols[4] = {0, 0, W, W}, rows[4] = {0, H, H, 0};
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  for (int i = 0; i < 4; ++i) {
    const double x = a * cols[i] + b * rows[i] + c, y = d * cols[i] + e * rows[i] + f;
    if (i == 0 || x < xmin) xmin = x;
    if (i == 0 || x > xmax) xmax = x;
    if (i == 0 || y < ymin) ymin = y;
    if (i == 0 || y > ymax) ymax = y;
  }
  return {xmin, ymin, xmax, ymax};
}

}  // namespace

bool is_npy_series_folder(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec) || !fs::is_regular_file(path / "metadata.json", ec)) return false;
  // One GeoTIFF name is enough to make the folder a TIFF input. An AppleDouble name does not
  // count, so a stray "._a.tif" beside the frames leaves the NPY verdict unchanged.
  for (const fs::directory_entry& e : fs::directory_iterator(path, ec)) {
    const std::string name = e.path().filename().string();
    if (geotiff_name(name) && !apple_double_name(name)) return false;
  }
  return true;
}

ProbeResult probe(const fs::path& input_path) {
  const fs::path P = fs::weakly_canonical(fs::absolute(input_path));
  if (is_npy_series_folder(P)) {
    const NpySeriesSource src(P);
    return source_to_probe(src, P);
  }
  std::vector<fs::path> files;
  std::size_t apple_double = 0;
  fs::path folder;
  std::error_code ec;
  if (fs::is_regular_file(P, ec)) {
    if (!geotiff_name(P.filename().string())) throw ValueError(P.string() + ": expected .tif/.tiff");
    files.push_back(P);
    folder = P.parent_path();
  } else if (fs::is_directory(P, ec)) {
    for (const fs::directory_entry& e : fs::directory_iterator(P)) {
      std::error_code fec;
      if (!e.is_regular_file(fec)) continue;  // follows links; a dangling one is no file
      const std::string name = e.path().filename().string();
      if (!geotiff_name(name)) continue;
      if (apple_double_name(name)) {
        ++apple_double;
      } else {
        files.push_back(P / e.path().filename());
      }
    }
    if (files.empty()) {
      std::string why = "No .tif/.tiff files found in " + P.string();
      if (apple_double > 0) {
        why += "; " + std::to_string(apple_double) +
               " file(s) whose names begin with \"._\" were skipped for their names, whatever they hold (a copy "
               "through a Mac leaves such a file beside each file on a FAT or exFAT disk): rename a raster named so "
               "to read it";
      }
      if (const auto granule = find_hls_granule_folder(P)) {
        why += "; it holds HLS granule folders (" + granule->string() +
               ", say): an HLS tile is read with dataset_mode: \"hls\"";
      }
      throw FileNotFoundError(why);
    }
    // Directory iteration has no defined order, so this sort makes the reference file and the date
    // filling below repeatable. It compares bytes: "B.tif" comes before "a.tif", unlike in the
    // final order, which compares lower-cased names first.
    std::sort(files.begin(), files.end(),
              [](const fs::path& x, const fs::path& y) { return x.filename().string() < y.filename().string(); });
    folder = P;
  } else {
    // Named as given: made absolute, the name of a store such as
    // "https://host/x" would read "/work/https:/host/x".
    throw FileNotFoundError(input_path.string() + " not found");
  }

  // One verdict on bands labelled alpha for every file of the input, before
  // any of them is read.
  const std::vector<AlphaBand> alpha = judge_input_alpha(files);
  const GeoTiffHeader head = read_geotiff_header(files.front());
  // Kept because files is reordered by date below; the end of the function compares against it to
  // see whether head still describes the first frame.
  const fs::path first_by_name = files.front();

  ProbeResult r;
  if (apple_double > 0) r.notes.push_back(apple_double_note(apple_double));
  r.apple_double_files = apple_double;
  std::vector<std::optional<DateTime>> found;
  std::size_t n = 0, impossible = 0;
  std::string first_impossible;
  // Each file adds exactly one entry to found, in the try or in the catch, so found[i] stays the
  // date of files[i]. The code that fills gaps and sorts relies on that.
  for (const fs::path& f : files) {
    try {
      found.push_back(extract_date_from_filename(f.filename().string()));
    } catch (const ValueError& e) {
      // Digits shaped like a date that is none (a counter, an id) say
      // nothing about time: the file is undated, the folder still usable.
      found.push_back(std::nullopt);
      if (++impossible == 1) first_impossible = f.filename().string() + ": " + e.what();
    }
    if (found.back()) ++n;
  }
  if (impossible > 0) {
    r.notes.push_back(std::to_string(impossible) + " file name(s) hold date-like digits that are no calendar date (" +
                      first_impossible + (impossible > 1 ? ", ..." : "") + "); those files count as undated.");
  }
  std::vector<DateTime> dates;
  if (n == 0) {
    dates.assign(files.size(), DateTime(2025, 1, 1));
    r.notes.push_back("No dates parseable from filenames; using placeholder 2025-01-01.");
  } else {
    if (n < files.size()) {
      r.notes.push_back("Only " + std::to_string(n) + "/" + std::to_string(files.size()) +
                        " files had parseable dates; missing ones reuse the previous file's date.");
    }
    // At least one date exists here, so the search cannot reach the end. Starting from the first
    // date found gives leading undated files a date too: (none, Jan 5, none, Feb 1) becomes (Jan
    // 5, Jan 5, Jan 5, Feb 1).
    DateTime last = **std::find_if(found.begin(), found.end(), [](const auto& d) { return d.has_value(); });
    for (const auto& d : found) {
      if (d) last = *d;
      dates.push_back(last);
    }
    // The sort moves indices rather than files, so files, dates and names can all be read through
    // the same index while comparing, and one permutation is then applied to files and dates
    // alike.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::string> names, lowers;
    for (const fs::path& f : files) {
      names.push_back(f.filename().string());
      lowers.push_back(lower(names.back()));
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return std::tie(dates[x], lowers[x], names[x]) < std::tie(dates[y], lowers[y], names[y]);
    });
    std::vector<fs::path> f2;
    std::vector<DateTime> d2;
    for (std::size_t i : order) {
      f2.push_back(files[i]);
      d2.push_back(dates[i]);
    }
    files = std::move(f2);
    dates = std::move(d2);
  }

  std::int64_t total = 0;
  for (const fs::path& f : files) total += static_cast<std::int64_t>(fs::file_size(f));

  r.input_folder = folder;
  r.input_files = files;
  r.H = head.height;
  r.W = head.width;
  r.T = static_cast<std::int64_t>(files.size());
  r.n_bands = head.count;
  r.dtype = head.dtype;
  r.dates = std::move(dates);
  r.has_nodata = head.nodata.has_value();
  r.crs = head.crs;
  if (head.has_transform) {
    r.bounds = bounds_of(head.transform, static_cast<double>(head.height), static_cast<double>(head.width));
  }
  r.file_size_total = total;
  // The header is read again only when the date order changed the front file. With
  // "a_20210101.tif" and "b_20200101.tif", head describes the first but frame 0 is the second, and
  // the scaling has to come from that one.
  const GeoTiffHeader first_frame = files.front() == first_by_name ? head : read_geotiff_header(files.front());
  r.band_scaling = first_frame.scaling;
  // Said once for the input, whose frames are all read by it.
  if (const std::string line = alpha_band_line(alpha); !line.empty()) r.notes.push_back(line);
  return r;
}

}  // namespace vesk
