// The viewer's exports: the current view as an 8-bit GeoTIFF, raw frames and
// raw series as float32 GeoTIFFs, and GIF animations of the view over time.
// Every file is written to a temporary sibling and renamed into place.

#include "vesk/viewer/exports.hpp"

#include <fmt/format.h>
#include <tcl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <set>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/text.hpp"
#include "vesk/interop/interop.hpp"
#include "vesk/viewer/interactive.hpp"
#include "vesk/viewer/tk_call.hpp"

namespace vesk::viewer {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Names and entries
// ---------------------------------------------------------------------------

std::string safe_file_component(std::string_view text) {
  // Works byte by byte, so a path separator or a space becomes one underscore and a two-byte UTF-8
  // character becomes two: "a/b c" gives "a_b_c".
  std::string out;
  for (unsigned char ch : text) {
    const bool keep = std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.';
    // isalnum follows the C locale and may accept bytes above 0x7F; the second test keeps the
    // result plain ASCII.
    out.push_back(keep && ch < 0x80 ? static_cast<char>(ch) : '_');
  }
  // Leading dots go, so the name can be neither hidden nor a relative folder: "..x" gives "x".
  // Text made of dots alone, or empty text, ends as "export".
  const std::size_t first = out.find_first_not_of('.');
  out = first == std::string::npos ? std::string() : out.substr(first);
  return out.empty() ? "export" : out;
}

std::vector<std::string> series_file_names(const std::vector<DateTime>& dates, const std::string& region) {
  // The whole list is counted before a name is built, so the first of several observations on a
  // day gets the longer stamp as well, not just the later ones.
  std::map<std::string, int> by_day, by_second;
  for (const auto& d : dates) ++by_day[d.strftime("%Y%m%d")], ++by_second[d.strftime("%Y%m%dT%H%M%S")];
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    std::string stamp = dates[i].strftime("%Y%m%d");
    // A stamp is only as long as it needs to be: the day alone when it occurs once, day and time
    // when the day repeats, and the list index added when even the second repeats.
    if (by_day[stamp] > 1) {
      const std::string full = dates[i].strftime("%Y%m%dT%H%M%S");
      stamp = by_second[full] > 1 ? fmt::format("{}_{}", full, i) : full;
    }
    std::string name = "VESK_Raw_" + safe_file_component(stamp) + "_" + safe_file_component(region) + ".tif";
    while (!taken.insert(name).second)
      name = fmt::format("VESK_Raw_{}_{}_{}.tif", safe_file_component(stamp), i, region);
    names.push_back(std::move(name));
  }
  // The names stand in the order of the dates, one for each, so the caller can index both lists
  // with the same number.
  return names;
}

std::optional<int> parse_gif_interval(const std::string& text) {
  const std::string t = strip(text);
  // One leading sign is allowed and then digits only: "+500" gives 500, while "1.5", "-5", "0" and
  // a lone "+" give nullopt.
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
  long long v = 0;
  for (std::size_t k = i; k < t.size(); ++k) {
    v = v * 10 + (t[k] - '0');
    // Checked after each digit, so v stays far below the limit of long long however many digits
    // are typed.
    if (v > std::numeric_limits<int>::max()) return std::nullopt;
  }
  if (t[0] == '-') v = -v;
  if (v <= 0) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<double> parse_gif_scale(const std::string& text) {
  const std::string t = strip(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use; unless that is the end of the text, as it
  // is not for "0.5x", the value is refused. Infinity and NaN, which strtod also reads, are
  // refused too.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  // Both ends of the range are accepted.
  if (!(v >= 0.1 && v <= 1.0)) return std::nullopt;
  return v;
}

int gif_side(int side, double scale) {
  // Rounds down but never to nothing: 101 at 0.5 gives 50, and 5 at 0.1 gives 0, raised to 1.
  return std::max(1, static_cast<int>(std::floor(static_cast<double>(side) * scale)));
}

// GIF counts delays in hundredths of a second: 500 ms gives 50, 15 ms rounds to 2, and 4 ms would
// round to 0 and is raised to 1.
int gif_delay_cs(int interval_ms) { return std::max(1, static_cast<int>(std::lround(interval_ms / 10.0))); }

// ---------------------------------------------------------------------------
// GIF written frame by frame
// ---------------------------------------------------------------------------

namespace {

// The parts of a one-frame GIF89a as the imaging library writes it.
struct GifPieces {
  // Always 13 bytes when filled by split_gif: 6 of signature and 7 of screen descriptor.
  std::vector<std::uint8_t> header;        // signature and logical screen descriptor
  std::vector<std::uint8_t> global_table;  // may be empty
  // A value n stands for 2^(n+1) colours, the same coding that a local table uses, so it can be
  // copied into an image descriptor unchanged.
  int global_bits = 0;                     // size field of the global table
  std::vector<std::uint8_t> control;       // graphic control extension (may be empty)
  std::vector<std::uint8_t> image;         // descriptor, local table, LZW data
};

// p must point at a length byte. Each sub-block is that byte plus as many data bytes, and a zero
// length ends the chain; the result is the position just after that zero. A length that leads past
// the end of the data ends the loop and throws.
std::size_t skip_sub_blocks(const std::vector<std::uint8_t>& b, std::size_t p) {
  while (p < b.size() && b[p] != 0) p += 1 + b[p];
  if (p >= b.size()) throw RuntimeError("the GIF frame is cut short");
  return p + 1;
}

// Walks the blocks after the header and returns at the first image, so the trailer and whatever
// else follows it are dropped. The writer adds a single trailer of its own in finish().
GifPieces split_gif(const std::vector<std::uint8_t>& b) {
  if (b.size() < 13 || std::string(b.begin(), b.begin() + 3) != "GIF") throw RuntimeError("not a GIF frame");
  GifPieces g;
  g.header.assign(b.begin(), b.begin() + 13);
  std::size_t p = 13;
  const std::uint8_t packed = b[10];
  if (packed & 0x80) {
    g.global_bits = packed & 0x07;
    // Three bytes per colour: a size field of 7 means 256 colours and 768 bytes.
    const std::size_t n = 3u * (1u << (g.global_bits + 1));
    g.global_table.assign(b.begin() + p, b.begin() + p + n);
    p += n;
  }
  while (p < b.size()) {
    if (b[p] == 0x21) {
      const std::uint8_t label = b[p + 1];
      const std::size_t end = skip_sub_blocks(b, p + 2);
      // Only the graphic control block is kept, from its 0x21 introducer to its closing zero, 8
      // bytes in the standard form. Other extensions, such as comments, are stepped over and lost.
      if (label == 0xF9 && g.image.empty()) g.control.assign(b.begin() + p, b.begin() + end);
      p = end;
    } else if (b[p] == 0x2C) {
      // The image descriptor takes 10 bytes including the 0x2C separator, and its flags are the
      // last of them, at offset 9. A local colour table, if flagged, follows directly and stays
      // part of the image piece.
      std::size_t q = p + 10;
      const std::uint8_t ipacked = b[p + 9];
      if (ipacked & 0x80) q += 3u * (1u << ((ipacked & 0x07) + 1));
      q = skip_sub_blocks(b, q + 1);  // LZW minimum code size, then data
      g.image.assign(b.begin() + p, b.begin() + q);
      return g;
    } else {
      break;
    }
  }
  throw RuntimeError("the GIF frame holds no image");
}

std::vector<std::uint8_t> control_block(const std::vector<std::uint8_t>& from, int delay_cs) {
  std::vector<std::uint8_t> c = from;
  // A block of the standard size keeps its flags and transparent index, and only the delay is
  // replaced. Otherwise a fresh block without transparency is used, so each frame has a delay.
  if (c.size() != 8) c = {0x21, 0xF9, 0x04, 0x00, 0, 0, 0, 0x00};
  // The delay is stored low byte first: 300 becomes 0x2C, 0x01.
  c[4] = static_cast<std::uint8_t>(delay_cs & 0xFF);
  c[5] = static_cast<std::uint8_t>((delay_cs >> 8) & 0xFF);
  return c;
}

}  // namespace

// The delay field of a frame has 16 bits, hence the upper limit; anything below one hundredth is
// raised to one.
GifAnimationWriter::GifAnimationWriter(fs::path target, int delay_cs)
    : file_(std::make_unique<AtomicFile>(std::move(target))), delay_cs_(std::clamp(delay_cs, 1, 65535)) {}

// Defined here because destroying file_ needs AtomicFile to be a complete type.
GifAnimationWriter::~GifAnimationWriter() = default;

// Each frame is encoded as a complete small GIF and then taken apart. The first supplies the
// header, global table and loop block ahead of its image; later frames add only a control block
// and an image.
void GifAnimationWriter::add(const Image& frame_in) {
  Image frame = frame_in.to_rgb();
  // The first frame's size is already in the written header, so a later frame of another size is
  // stretched to it; the proportions are not kept.
  if (frames_ > 0 && (frame.width != width_ || frame.height != height_)) frame = resize_lanczos(frame, width_, height_);
  const GifPieces g = split_gif(encode_gif_frame(frame, delay_cs_));
  std::vector<std::uint8_t> out;
  if (frames_ == 0) {
    width_ = frame.width, height_ = frame.height;
    out = g.header;
    out.insert(out.end(), g.global_table.begin(), g.global_table.end());
    // Loop without end.
    const std::uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                                 'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    out.insert(out.end(), std::begin(loop), std::end(loop));
    const auto c = control_block(g.control, delay_cs_);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), g.image.begin(), g.image.end());
  } else {
    const auto c = control_block(g.control, delay_cs_);
    out.insert(out.end(), c.begin(), c.end());
    std::vector<std::uint8_t> image = g.image;
    // Without a table of its own, a later frame would be drawn with the first frame's colours,
    // since the file has a single global table. A frame that already has a local table is left
    // alone.
    if (!(image[9] & 0x80) && !g.global_table.empty()) {
      // The frame's own palette travels with it as a local table.
      image[9] = static_cast<std::uint8_t>((image[9] & 0x78) | 0x80 | g.global_bits);
      // The table belongs between the 10-byte descriptor and the LZW code size. With flags of 0
      // and a size field of 7, the flag byte above becomes 0x87 and 768 bytes go in here.
      image.insert(image.begin() + 10, g.global_table.begin(), g.global_table.end());
    }
    out.insert(out.end(), image.begin(), image.end());
  }
  file_->write(std::span<const std::uint8_t>(out));
  // Counted only after the write has succeeded, so frames_ is also what tells the next call
  // whether the header is already out.
  ++frames_;
}

// Call once, after the last add(): the trailer byte ends the GIF stream and commit() puts the file
// under its final name. A writer that is dropped before this has not committed its target.
void GifAnimationWriter::finish() {
  if (frames_ == 0) throw RuntimeError("a GIF needs at least one frame");
  const std::uint8_t trailer = 0x3B;
  file_->write(std::span<const std::uint8_t>(&trailer, 1));
  file_->commit();
}

// ---------------------------------------------------------------------------
// GeoTIFF files
// ---------------------------------------------------------------------------

namespace {

// The file goes into a folder the user picked: one that is gone is an error,
// not a folder to create.
void require_folder(const fs::path& target) {
  // A bare file name has no parent path and means the current folder.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  // The overload with an error code does not throw, so a folder that cannot be examined is
  // reported the same way as one that is missing.
  if (!fs::is_directory(folder, ec)) throw FileNotFoundError("the folder '" + folder.string() + "' does not exist");
}

// The container's reference system as the file's (a blank text: none).
std::optional<std::string> file_crs(const std::optional<std::string>& crs) {
  return crs && !crs->empty() ? crs : std::nullopt;
}

// Coefficient order: x = t[0] * col + t[1] * row + t[2], and y = t[3] * col + t[4] * row + t[5].
Affine to_affine(const std::array<double, 6>& t) { return Affine(t[0], t[1], t[2], t[3], t[4], t[5]); }

void print_trace(const std::string& where, const std::exception& e) {
  std::cerr << "Traceback: " << where << ": " << e.what() << std::endl;
}

}  // namespace

// ---------------------------------------------------------------------------
// Viewer commands
// ---------------------------------------------------------------------------

namespace {
// Row comes before column here, and sizes replace end positions; the viewer's crop array holds
// column first and both corners, so georeferenced_window converts between them.
struct Region {
  std::int64_t row0 = 0, col0 = 0, height = 0, width = 0;
};

// The window a raw export covers (the crop, or the whole raster) and the
// geotransform of its top-left pixel.
std::pair<Region, std::array<double, 6>> georeferenced_window(
    const std::optional<std::array<double, 6>>& transform,
    const std::optional<std::array<std::int64_t, 4>>& cropped_region, std::int64_t H, std::int64_t W) {
  if (!transform) throw ValueError("the open container has no geotransform; its frames cannot be georeferenced");
  auto t = *transform;
  Region r{0, 0, H, W};
  if (cropped_region) {
    // The crop is left, top, right, bottom with the last two exclusive: {10, 20, 110, 70} becomes
    // row 20, column 10, height 50, width 100.
    const auto [c0, r0, c1, r1] = *cropped_region;
    r = {r0, c0, r1 - r0, c1 - c0};
    // Only the origin moves; pixel size and rotation stay. With 30-unit pixels, no rotation and an
    // origin of (500000, 4000000), a crop at column 10, row 20 starts at (500300, 3999400).
    t[2] = t[0] * double(c0) + t[1] * double(r0) + t[2];
    t[5] = t[3] * double(c0) + t[4] * double(r0) + t[5];
  }
  return {r, t};
}
}  // namespace

std::pair<NDArray<float>, std::array<double, 6>> VESKInteractiveViewer::generate_raw_data_for_t(std::int64_t t_idx) {
  // Reads the whole window in one piece, unlike write_raw_frame, so memory use grows with the
  // crop.
  const auto [r, t] = georeferenced_window(transform_, cropped_region_, H_, W_);
  NDArray<float> frame = reader_->reconstruct_window(t_idx, r.row0, r.col0, r.height, r.width);
  // A reader result without a band axis gets one of length 1, so single-band frames come back as
  // rows, columns, bands too.
  if (frame.ndim() == 2) frame.reshape(Shape{frame.shape()[0], frame.shape()[1], 1});
  return {std::move(frame), t};
}

void VESKInteractiveViewer::write_raw_frame(const fs::path& path, std::int64_t t_idx, bool describe_bands) {
  const auto window = georeferenced_window(transform_, cropped_region_, H_, W_);
  const Region& r = window.first;
  const std::array<double, 6>& t = window.second;
  const std::int64_t C = std::max<std::int64_t>(C_, 1);
  // Four bytes per float32 sample; the lower limit of 1 keeps the division below valid for an
  // empty width. A width of 10000 with 3 bands makes 120000 bytes a row, so a bound of 12000000
  // bytes would give strips of 100 rows. At least one row is read at a time, even when a single
  // row exceeds the bound.
  const std::int64_t row_bytes = std::max<std::int64_t>(1, r.width * C * 4);
  // A frame beyond the memory bound is decoded and written in row strips.
  const std::int64_t strip =
      std::clamp<std::int64_t>(raw_window_bytes / row_bytes, 1, std::max<std::int64_t>(r.height, 1));
  std::vector<BandInfo> labels;
  if (describe_bands)
    for (std::int64_t b = 0; b < C; ++b) labels.push_back(BandInfo{.name = fmt::format("Band_{}", b + 1)});
  // Checked before the writer is constructed, so a missing folder is reported before any output is
  // started.
  require_folder(path);
  GeoTiffFileWriter file(path, GeoTiffLayout{.rows = std::size_t(r.height),
                                             .cols = std::size_t(r.width),
                                             .bands = std::size_t(C),
                                             .dtype = "float32",
                                             .crs = file_crs(crs_),
                                             .transform = to_affine(t),
                                             .nodata = std::numeric_limits<double>::quiet_NaN(),
                                             .band_info = std::move(labels),
                                             .predictor = true});
  // The last strip is cut to what remains: 250 rows in strips of 100 are read as 100, 100 and 50.
  // Reads are offset by the crop's first row, while writes count from 0.
  for (std::int64_t y = 0; y < r.height; y += strip) {
    const std::int64_t rows = std::min(strip, r.height - y);
    NDArray<float> part = reader_->reconstruct_window(t_idx, r.row0 + y, r.col0, rows, r.width);
    const std::size_t bands = part.ndim() == 3 ? part.shape()[2] : 1;
    // The layout has already fixed the size and band count of the file, so a strip that disagrees
    // must stop the export before it is written.
    if (part.ndim() < 2 || part.shape()[0] != std::size_t(rows) || part.shape()[1] != std::size_t(r.width) ||
        bands != std::size_t(C))
      throw RuntimeError(fmt::format("the reader returned a window of the wrong shape for frame {}", t_idx));
    file.write_rows(std::size_t(y), part);
  }
  // Reached only when each strip has been written; an exception on the way leaves the function
  // before the commit.
  file.commit();
}

void VESKInteractiveViewer::save_current_view_as_tif() {
  if (busy_) return refuse_while_busy("another export");
  if (!is_loaded_ || !cached_pil_img_) {
    if (show_warning) show_warning("Warning", "No image rendered yet.");
    return;
  }
  std::string default_name = "output.tif";
  if (current_dt_)
    default_name = "VESK_" + safe_file_component(display_mode()) + "_" + current_dt_->strftime("%Y%m%d") + ".tif";
  // A missing callback is treated like a cancelled dialog: the path is empty and nothing is
  // written.
  const std::string out = ask_save_path ? ask_save_path(".tif", default_name, "GeoTIFF", "*.tif *.tiff") : "";
  if (out.empty()) return;
  try {
    if (!transform_) throw ValueError("the open container has no geotransform; the view cannot be georeferenced");
    // The frame part of the picture, georeferenced as rendered: its pixels
    // cover the render extent at the render's sample spacing. The colorbar
    // panel beside it is left out of the georeferenced raster.
    const Image& pic = *cached_pil_img_;
    // These starting values, the full picture with the container's own transform, stay in force
    // only when the render recorded no extent or size.
    int fw = pic.width, fh = pic.height;
    std::array<double, 6> t = *transform_;
    if (render_extent_ && render_dims_) {
      const auto [l, tp, rr, bb] = *render_extent_;
      const auto [rw, rh] = *render_dims_;
      // Limits the copy below to pixels the picture has. The spacing further down still divides by
      // the full render size, so clipping cuts the raster off rather than stretching it.
      fw = static_cast<int>(std::min<std::int64_t>(rw, pic.width));
      fh = static_cast<int>(std::min<std::int64_t>(rh, pic.height));
      // Source pixels per picture pixel: an extent from column 0 to 2000 drawn 500 wide gives 4,
      // so a 30-unit pixel becomes 120 units.
      const double sx = double(rr - l) / double(std::max<std::int64_t>(rw, 1));
      const double sy = double(bb - tp) / double(std::max<std::int64_t>(rh, 1));
      const auto& b = *transform_;
      // Column coefficients scale with sx and row coefficients with sy, while the origin is the
      // extent's top-left corner under the unscaled transform. Reading from b, not t, keeps the
      // old values available throughout.
      t = {b[0] * sx, b[1] * sy, b[0] * double(l) + b[1] * double(tp) + b[2],
           b[3] * sx, b[4] * sy, b[3] * double(l) + b[4] * double(tp) + b[5]};
    }
    // Three channels are kept as colour; for any other count only the first channel is written.
    const int count = pic.channels == 3 ? 3 : 1;
    NDArray<std::uint8_t> px(Shape{std::size_t(fh), std::size_t(fw), std::size_t(count)});
    // The two buffers have different row lengths, fw for the target and pic.width for the source,
    // which is how the columns to the right of the frame are skipped.
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < fw; ++x)
        for (int b = 0; b < count; ++b)
          px[(std::size_t(y) * std::size_t(fw) + std::size_t(x)) * std::size_t(count) + std::size_t(b)] =
              pic.pixels[(std::size_t(y) * std::size_t(pic.width) + std::size_t(x)) * std::size_t(pic.channels) +
                         std::size_t(b)];
    // A black pixel is a colour, not missing: the picture declares no nodata.
    require_folder(out);
    GeoTiffFileWriter file(out, GeoTiffLayout{.rows = std::size_t(fh),
                                              .cols = std::size_t(fw),
                                              .bands = std::size_t(count),
                                              .dtype = "uint8",
                                              .crs = file_crs(crs_),
                                              .transform = to_affine(t)});
    file.write_rows(0, px);
    file.commit();
    vesk::lib_print("Saved view to {}\n", out);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    print_trace("save_current_view_as_tif", e);
    if (show_error) show_error("Error", std::string("Failed to save TIF:\n") + e.what());
  }
}

void VESKInteractiveViewer::save_current_frame_raw() {
  if (busy_) return refuse_while_busy("another export");
  if (!is_loaded_ || obs_datetimes_.empty()) return;
  // Raw data exists only at observations, so the one nearest to the current date is saved, or
  // nearest to the first observation when no date is set. The file name carries the date of that
  // observation, not the one on display.
  const std::int64_t idx = nearest_observation(current_dt_.value_or(obs_datetimes_.front()));
  const std::string name =
      "Raw_" + obs_datetimes_[std::size_t(idx)].strftime("%Y%m%d") + "_" + (cropped_region_ ? "Crop" : "Full") + ".tif";
  const std::string out = ask_save_path ? ask_save_path(".tif", name, "GeoTIFF", "*.tif") : "";
  if (out.empty()) return;
  try {
    vesk::lib_print("Generating Raw Data...\n");
    std::fflush(stdout);
    write_raw_frame(out, idx, true);
    vesk::lib_print("Saved Raw Frame to {}\n", out);
    std::fflush(stdout);
    if (show_info) show_info("Success", "Saved:\n" + out);
  } catch (const std::exception& e) {
    print_trace("save_current_frame_raw", e);
    if (show_error) show_error("Export Error", e.what());
  }
}

// Counterpart of restore_view: a setting added here has to be written back there, and compared
// there if it affects the picture, or an export will leave it changed.
VESKInteractiveViewer::ViewState VESKInteractiveViewer::capture_view() const {
  ViewState s;
  s.current_dt = current_dt_;
  s.last_rendered_ts = last_rendered_ts_;
  s.slider = slider_value();
  s.display_mode = display_mode();
  s.stretch_mode = stretch_mode();
  s.apply_mask = apply_mask();
  s.show_colorbar = show_colorbar();
  s.has_mask = has_mask_;
  s.bands = bands_idx_;
  s.bounds = stretch_bounds_;
  s.region = cropped_region_;
  return s;
}

void VESKInteractiveViewer::restore_view(const ViewState& s, bool render) {
  Tcl_Interp* I = interp_;
  // Must be worked out before the assignments below, which make the two states equal.
  const bool differs = current_dt_ != s.current_dt || display_mode() != s.display_mode ||
                       stretch_mode() != s.stretch_mode || apply_mask() != s.apply_mask ||
                       show_colorbar() != s.show_colorbar || has_mask_ != s.has_mask || bands_idx_ != s.bands ||
                       stretch_bounds_.vmin != s.bounds.vmin || stretch_bounds_.vmax != s.bounds.vmax ||
                       cropped_region_ != s.region;
  current_dt_ = s.current_dt;
  tk::set_var(I, prefix_ + "display_mode", s.display_mode);
  tk::call(I, {".toolbar.disp", "set", s.display_mode});
  tk::set_var(I, prefix_ + "stretch_mode", s.stretch_mode);
  tk::set_var(I, prefix_ + "apply_mask", s.apply_mask ? "1" : "0");
  tk::set_var(I, prefix_ + "show_colorbar", s.show_colorbar ? "1" : "0");
  has_mask_ = s.has_mask;
  bands_idx_ = s.bands;
  stretch_bounds_ = s.bounds;
  cropped_region_ = s.region;
  if (slider_value() != s.slider) {
    // Moving the slider back must not render a frame of its own.
    last_rendered_ts_ = s.slider;
    // Seventeen significant digits reproduce a double exactly, so the slider returns to the very
    // value that was captured.
    tk::call(I, {".control.slider.scale", "set", fmt::format("{:.17g}", s.slider)});
  }
  // Set last, because the slider step above puts a temporary value into this field.
  last_rendered_ts_ = s.last_rendered_ts;
  // With render false, the picture is drawn again only if a compared setting had changed; with
  // true it is always redrawn.
  if (render || differs) render_image_fast();
}

void VESKInteractiveViewer::set_busy(bool on) {
  // Busy states do not nest. A second set_busy(true) would record the already disabled states as
  // the ones to bring back, and replace the saved view.
  if (on == busy_) return;
  Tcl_Interp* I = interp_;
  if (on) {
    busy_view_ = capture_view();
    busy_ = true;
    busy_restore_.clear();
    for (const char* w : {".toolbar.open", ".toolbar.crop", ".toolbar.reset", ".toolbar.ts", ".toolbar.disp",
                          ".toolbar.mask", ".toolbar.stretch", ".control.slider.scale", ".control.slider.step.prev",
                          ".control.slider.step.next"}) {
      // A one-part entry names a widget and a two-part entry names a menu and an item index; the
      // restoring branch tells them apart by that length.
      busy_restore_.push_back({{w}, tk::call(I, {w, "cget", "-state"})});
      tk::call(I, {w, "configure", "-state", "disabled"});
    }
    // An empty label list disables each command-like entry of the menu; otherwise only the listed
    // ones.
    auto menu_off = [&](const std::string& m, const std::vector<std::string>& labels) {
      const long long last = tk::to_int(I, tk::call(I, {m, "index", "end"}));
      for (long long i = 0; i <= last; ++i) {
        const std::string idx = std::to_string(i);
        // Separators have no state to change. Cascades stay enabled, so their submenus still open;
        // the submenus concerned are named in calls of their own below.
        if (tk::call(I, {m, "type", idx}) == "separator" || tk::call(I, {m, "type", idx}) == "cascade") continue;
        const std::string label = tk::call(I, {m, "entrycget", idx, "-label"});
        // Labels are compared as exact text, so rewording one of these File menu entries without
        // changing the list below leaves it enabled during an export.
        if (!labels.empty() && std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
        busy_restore_.push_back({{m, idx}, tk::call(I, {m, "entrycget", idx, "-state"})});
        tk::call(I, {m, "entryconfigure", idx, "-state", "disabled"});
      }
    };
    menu_off(".menubar.file",
             {"Open Model...", "Load Mask (Optional)...", "Save Current View as TIF (Visual)...",
              "Export Current Frame (Raw Data)...", "Export Time Series (Raw Data)...", "Export GIF Animation..."});
    menu_off(".menubar.option.display", {});
    menu_off(".menubar.option.display.stretch", {});
    menu_off(".menubar.option.ts", {});
    menu_off(".menubar.option.mode", {});
    menu_off(".menubar.tools", {});
  } else {
    busy_ = false;
    // Puts back the recorded state instead of a general "normal", so a control that was disabled
    // before the export remains so.
    for (const auto& [where, state] : busy_restore_) {
      if (where.size() == 1) {
        tk::call(I, {where[0], "configure", "-state", state});
      } else {
        tk::call(I, {where[0], "entryconfigure", where[1], "-state", state});
      }
    }
    busy_restore_.clear();
  }
}

void VESKInteractiveViewer::finish_busy(bool render) {
  // Without a saved view there is nothing to restore, and only the controls are released.
  if (!busy_view_) return set_busy(false);
  const ViewState saved = std::move(*busy_view_);
  // Cleared before the steps that can throw. If restoring fails and the caller's handler calls
  // finish_busy again, that second call finds no view and does not repeat the failure.
  busy_view_.reset();
  // The controls get their states back before restore_view sets the combobox and the slider.
  set_busy(false);
  restore_view(saved, render);
}

void VESKInteractiveViewer::save_time_series_raw() {
  if (busy_) return refuse_while_busy("another export");
  if (!is_loaded_) return;
  const std::string out_dir = ask_directory ? ask_directory("Select Output Directory for Time Series") : "";
  if (out_dir.empty()) return;
  // The lock has to be in place before the loop, because tk::update there handles user events
  // while frames are still being written.
  set_busy(true);
  int written = 0;
  try {
    const std::size_t count = obs_datetimes_.size();
    vesk::lib_print("Starting Batch Export of {} frames...\n", count);
    std::fflush(stdout);
    const std::string region = cropped_region_ ? "Crop" : "Full";
    // Built from the full list at once, since whether a name needs a time or an index depends on
    // the other dates.
    const auto names = series_file_names(obs_datetimes_, region);
    for (std::size_t t = 0; t < count; ++t) {
      // Each file is committed by itself, so files finished before a failure remain, and written
      // counts them for the error message. The last argument leaves out the band names that a
      // single-frame export includes.
      write_raw_frame(fs::path(out_dir) / names[t], static_cast<std::int64_t>(t), false);
      ++written;
      tk::update(interp_);
    }
    vesk::lib_print("Batch Export Done.\n");
    std::fflush(stdout);
    // The view is restored before the message is shown, so the window is usable again by then.
    finish_busy(false);
    if (show_info) show_info("Success", fmt::format("Exported {} files to:\n{}", written, out_dir));
  } catch (const std::exception& e) {
    print_trace("save_time_series_raw", e);
    // A failure while restoring is only logged, so the error that stopped the export is still the
    // one shown.
    try {
      finish_busy(false);
    } catch (const std::exception& e2) {
      print_trace("save_time_series_raw (restoring the view)", e2);
    }
    if (show_error)
      show_error("Export Error", written > 0
                                     ? fmt::format("{}\n({} files were written before the failure.)", e.what(), written)
                                     : std::string(e.what()));
  }
}

// ---- GIF --------------------------------------------------------------------------------

void VESKInteractiveViewer::export_gif_animation() {
  if (busy_) return refuse_while_busy("another export");
  if (!is_loaded_) {
    if (show_warning) show_warning("Warning", "No model loaded.");
    return;
  }
  if (obs_datetimes_.empty()) {
    if (show_warning) show_warning("Warning", "No time series data available.");
    return;
  }
  Tcl_Interp* I = interp_;
  const std::string d = ".gifexport";
  // Tk refuses to create a window under a path already in use, so a dialog left open is removed
  // first.
  if (tk::call(I, {"winfo", "exists", d}) == "1") tk::call(I, {"destroy", d});
  tk::call(I, {"toplevel", d});
  tk::call(I, {"wm", "title", d, "Export GIF Animation"});
  tk::call(I, {"wm", "transient", d, "."});
  // The grab keeps input away from the main window, so the mode, bands and crop listed in this
  // dialog cannot be changed from there while it is open.
  tk::call(I, {"grab", "set", d});
  const std::string f = d + ".content";
  tk::call(I, {"frame", f});
  tk::call(I, {"pack", f, "-fill", "both", "-expand", "1", "-padx", "15", "-pady", "10"});
  const std::string label_font = "Arial 10 bold";
  std::vector<std::string> dates;
  for (const auto& dt : obs_datetimes_) dates.push_back(dt.strftime("%Y-%m-%d"));
  // Formatted as one Tcl list, because -values takes all the choices in a single argument.
  const std::string values = tk::list(I, dates);
  int n = 0;
  auto caption = [&](const std::string& text) {
    // The counter gives each caption its own widget path: .cap1, .cap2 and so on.
    const std::string w = fmt::format("{}.cap{}", f, ++n);
    tk::call(I, {"label", w, "-text", text, "-font", label_font});
    tk::call(I, {"pack", w, "-anchor", "w", "-pady", "5 3"});
  };
  const std::string v = prefix_ + "gif_";
  caption("Start Date:");
  // The fields live in Tcl variables, which outlast the dialog's widgets; start_gif_export reads
  // them by the same names. The initial choice spans the first to the last observation.
  tk::set_var(I, v + "start", dates.front());
  tk::call(I, {"ttk::combobox", f + ".start", "-textvariable", v + "start", "-values", values, "-state", "readonly",
               "-width", "20"});
  tk::call(I, {"pack", f + ".start", "-anchor", "w", "-pady", "0 10"});
  caption("End Date:");
  tk::set_var(I, v + "end", dates.back());
  tk::call(I, {"ttk::combobox", f + ".end", "-textvariable", v + "end", "-values", values, "-state", "readonly",
               "-width", "20"});
  tk::call(I, {"pack", f + ".end", "-anchor", "w", "-pady", "0 10"});
  caption("Frame Interval (ms):");
  tk::set_var(I, v + "interval", "500");
  tk::call(I, {"ttk::entry", f + ".interval", "-textvariable", v + "interval", "-width", "22"});
  tk::call(I, {"pack", f + ".interval", "-anchor", "w", "-pady", "0 10"});
  caption("Resolution Scale (0.1-1.0):");
  tk::set_var(I, v + "scale", "0.5");
  tk::call(I, {"ttk::entry", f + ".scale", "-textvariable", v + "scale", "-width", "22"});
  tk::call(I, {"pack", f + ".scale", "-anchor", "w", "-pady", "0 10"});
  const std::string mode = display_mode();
  tk::set_var(I, v + "mode", mode);
  std::string info = "Current Mode: " + mode;
  if (mode == "RGB") {
    std::string idx;
    for (std::size_t i = 0; i < bands_idx_.size(); ++i) idx += (i ? ", " : "") + std::to_string(bands_idx_[i]);
    info += "\nRGB Bands: [" + idx + "]";
  }
  if (cropped_region_) info += "\nCrop Region: Active";
  tk::call(I, {"label", f + ".info", "-text", info, "-font", "Arial 10", "-foreground", "gray", "-justify", "left"});
  tk::call(I, {"pack", f + ".info", "-anchor", "w", "-pady", "10 0"});
  tk::call(I, {"frame", f + ".btn"});
  tk::call(I, {"pack", f + ".btn", "-side", "bottom", "-pady", "15 0"});
  // The command holds a pointer to the viewer, which must therefore still exist whenever the
  // command can run.
  tk::create_command(I, prefix_ + "start_gif_export", [this](const auto&) { start_gif_export(); });
  tk::call(I, {"ttk::button", f + ".btn.export", "-text", "Export", "-command", prefix_ + "start_gif_export"});
  tk::call(I, {"pack", f + ".btn.export", "-side", "left", "-padx", "5"});
  tk::call(I, {"ttk::button", f + ".btn.cancel", "-text", "Cancel", "-command", "destroy " + d});
  tk::call(I, {"pack", f + ".btn.cancel", "-side", "left", "-padx", "5"});
}

void VESKInteractiveViewer::start_gif_export() {
  Tcl_Interp* I = interp_;
  const std::string d = ".gifexport";
  const std::string v = prefix_ + "gif_";
  const std::string start_s = tk::get_var(I, v + "start"), end_s = tk::get_var(I, v + "end");
  // Interval and scale are checked while the dialog is still open, so a wrong entry can be
  // corrected in place; the checks on the dates come after it has been closed.
  const auto interval = parse_gif_interval(tk::get_var(I, v + "interval"));
  if (!interval) {
    if (show_error) show_error("Error", "Invalid interval value. Must be a positive integer.");
    return;
  }
  const auto scale = parse_gif_scale(tk::get_var(I, v + "scale"));
  if (!scale) {
    if (show_error) show_error("Error", "Invalid scale value. Must be between 0.1 and 1.0.");
    return;
  }
  const std::string mode = tk::get_var(I, v + "mode");
  tk::call(I, {"destroy", d});
  std::vector<std::string> dates;
  for (const auto& dt : obs_datetimes_) dates.push_back(dt.strftime("%Y-%m-%d"));
  const auto si = std::find(dates.begin(), dates.end(), start_s), ei = std::find(dates.begin(), dates.end(), end_s);
  if (si == dates.end() || ei == dates.end()) {
    if (show_error) show_error("Error", "Invalid date selection.");
    return;
  }
  // dates was built in the order of obs_datetimes_, so a position in one is valid in the other.
  const std::size_t start_idx = std::size_t(si - dates.begin()), end_idx = std::size_t(ei - dates.begin());
  if (start_idx > end_idx) {
    if (show_error) show_error("Error", "Start date must be before end date.");
    return;
  }
  const std::string default_name = "VESK_" + safe_file_component(mode) + "_" + safe_file_component(start_s) + "_" +
                                   safe_file_component(end_s) + ".gif";
  const std::string out = ask_save_path ? ask_save_path(".gif", default_name, "GIF", "*.gif") : "";
  if (out.empty()) return;

  // The view as it was is remembered and put back whatever happens.
  set_busy(true);
  try {
    // Constructed inside the try block, so a failure to open the output also goes through the
    // handler that releases the controls.
    GifAnimationWriter writer(out, gif_delay_cs(*interval));
    // Both ends are included: positions 2 to 5 make 4 frames.
    const std::size_t n = end_idx - start_idx + 1;
    vesk::lib_print("Generating GIF for {} frames...\n", n);
    std::fflush(stdout);
    for (std::size_t i = 0; i < n; ++i) {
      current_dt_ = obs_datetimes_[start_idx + i];
      // Emptied before each render, so a render that produces nothing is noticed and skipped
      // instead of repeating the previous picture.
      cached_pil_img_.reset();
      render_image_fast();
      if (!cached_pil_img_) {
        vesk::lib_print("Skipping frame {}: no image rendered\n", i + 1);
        continue;
      }
      Image frame = cached_pil_img_->to_rgb();
      // The cached picture is scaled as a whole, including a colorbar panel if it has one. At 1.0
      // the resampling is left out and the pixels stay as rendered.
      if (*scale != 1.0) frame = resize_lanczos(frame, gif_side(frame.width, *scale), gif_side(frame.height, *scale));
      writer.add(frame);
      // Lets Tk redraw and handle events between frames; the busy state keeps the export commands
      // from starting again meanwhile.
      tk::update(I);
      if (i % 5 == 0) vesk::lib_print("Progress: {}/{}\n", i + 1, n);
      std::fflush(stdout);
    }
    // Comes before the file is finished, so the view is already back if finish() throws; the
    // handler's own finish_busy call then has nothing left to do.
    finish_busy(true);
    // finish() throws for a writer without frames, so that case is handled here with a warning,
    // and nothing is committed to the chosen path.
    if (writer.frames() > 0) {
      vesk::lib_print("Saving GIF with {} frames...\n", writer.frames());
      writer.finish();
      vesk::lib_print("GIF saved to {}\n", out);
      std::fflush(stdout);
      if (show_info) show_info("Success", "GIF saved to:\n" + out);
    } else if (show_warning) {
      show_warning("Warning", "No frames generated.");
    }
  } catch (const std::exception& e) {
    print_trace("start_export", e);
    try {
      finish_busy(true);
    } catch (const std::exception& e2) {
      print_trace("start_export (restoring the view)", e2);
    }
    if (show_error) show_error("Export Error", e.what());
  }
}

}  // namespace vesk::viewer
