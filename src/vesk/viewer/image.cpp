/*
 * Holds pictures as rows of interleaved bytes, with pasting and bilinear resizing worked out
 * directly on them, while Magick++ does the text, Lanczos resizing, PNG and GIF encoding and file
 * reading. The functions that use Magick++ call init_magick first. Resizing and encoding widen
 * grey to RGB through to_rgb before the bytes are handed over; text instead comes back as a mask
 * and is blended here.
 */
#include "vesk/viewer/image.hpp"

#include <Magick++.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <span>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/text.hpp"

namespace vesk::viewer {
namespace fs = std::filesystem;

namespace {
// The once_flag makes repeated and concurrent calls harmless, so every function that needs the
// library can call this without caring who came first.
void init_magick() {
  static std::once_flag once;
  std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
}
}  // namespace

Image::Image(int w, int h, int ch, std::uint8_t fill) : width(w), height(h), channels(ch) {
  if (w < 0 || h < 0) throw ValueError("image sides must not be negative");
  if (ch != 1 && ch != 3) throw ValueError("images have one or three channels");
  // Widening w first makes the whole product size_t: 50000 x 50000 x 3 is 7.5 billion, too large
  // for an int.
  pixels.assign(static_cast<std::size_t>(w) * h * ch, fill);
}

std::array<std::uint8_t, 3> Image::rgb(int x, int y) const {
  const std::uint8_t* p = at(x, y);
  if (channels == 1) return {p[0], p[0], p[0]};
  return {p[0], p[1], p[2]};
}

Image Image::to_rgb() const {
  if (channels == 3) return *this;
  Image out(width, height, 3);
  // The source has one channel here, so i counts pixels and 3 * i is where that pixel starts in
  // the output.
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    out.pixels[3 * i] = out.pixels[3 * i + 1] = out.pixels[3 * i + 2] = pixels[i];
  }
  return out;
}

// The channel check comes before any write, so a refused paste leaves dst unchanged. Clipping is
// per pixel, which lets x and y be negative: at x = -2 the first two source columns are skipped.
void paste(Image& dst, const Image& src, int x, int y) {
  if (dst.channels == 1 && src.channels == 3) throw ValueError("cannot paste an RGB picture into a greyscale one");
  for (int sy = 0; sy < src.height; ++sy) {
    const int dy = y + sy;
    if (dy < 0 || dy >= dst.height) continue;
    for (int sx = 0; sx < src.width; ++sx) {
      const int dx = x + sx;
      if (dx < 0 || dx >= dst.width) continue;
      const std::uint8_t* s = src.at(sx, sy);
      std::uint8_t* d = dst.at(dx, dy);
      if (dst.channels == src.channels) {
        std::copy(s, s + src.channels, d);
      } else {
        d[0] = d[1] = d[2] = s[0];
      }
    }
  }
}

Image resize_bilinear(const Image& src, int new_w, int new_h) {
  Image out(std::max(0, new_w), std::max(0, new_h), src.channels);
  // Returning here keeps the divisions below from a zero side and the clamps from an upper limit
  // of -1.
  if (out.width == 0 || out.height == 0 || src.width == 0 || src.height == 0) return out;
  const double sx = static_cast<double>(src.width) / out.width;
  const double sy = static_cast<double>(src.height) / out.height;
  std::vector<int> x0(out.width), x1(out.width);
  std::vector<double> fx(out.width);
  for (int x = 0; x < out.width; ++x) {
    // Pixel centres lie at half positions. Shrinking 4 columns to 2 gives sx = 2, so output 0
    // samples 0.5, midway between columns 0 and 1, and output 1 samples 2.5. Enlarging 2 to 4
    // gives -0.25 for output 0, which the clamp moves to 0.
    double p = (x + 0.5) * sx - 0.5;
    p = std::clamp(p, 0.0, static_cast<double>(src.width - 1));
    x0[x] = static_cast<int>(p);
    x1[x] = std::min(x0[x] + 1, src.width - 1);
    fx[x] = p - x0[x];
  }
  const int ch = src.channels;
  for (int y = 0; y < out.height; ++y) {
    double p = (y + 0.5) * sy - 0.5;
    p = std::clamp(p, 0.0, static_cast<double>(src.height - 1));
    const int y0 = static_cast<int>(p);
    const int y1 = std::min(y0 + 1, src.height - 1);
    const double fy = p - y0;
    std::uint8_t* d = out.at(0, y);
    for (int x = 0; x < out.width; ++x) {
      const std::uint8_t* a = src.at(x0[x], y0);
      const std::uint8_t* b = src.at(x1[x], y0);
      const std::uint8_t* c = src.at(x0[x], y1);
      const std::uint8_t* e = src.at(x1[x], y1);
      for (int k = 0; k < ch; ++k) {
        const double top = a[k] + fx[x] * (b[k] - a[k]);
        const double bot = c[k] + fx[x] * (e[k] - c[k]);
        // Both weights lie in 0 to 1, so the blend stays between the four source values and the
        // cast cannot wrap.
        d[x * ch + k] = static_cast<std::uint8_t>(std::lround(top + fy * (bot - top)));
      }
    }
  }
  return out;
}

fs::path find_font_file(std::string_view name) {
  const std::string want = lower(std::string(name));
  for (const char* root : {"/usr/share/fonts", "/usr/local/share/fonts"}) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    // The error_code form keeps unreadable folders from throwing; an error ends the walk of this
    // root and the next one is tried. The first match in directory order wins.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string file = lower(it->path().filename().string());
      if (file == want && it->is_regular_file(ec)) return it->path();
    }
  }
  return {};
}

// Throws rather than returning an empty path, so a caller can pass the result on without checking
// it.
fs::path default_font_file() {
  for (const char* name : {"LiberationSans-Regular.ttf", "DejaVuSans.ttf"}) {
    fs::path p = find_font_file(name);
    if (!p.empty()) return p;
  }
  throw RuntimeError("no usable TrueType font: install fonts-liberation or fonts-dejavu-core");
}

void draw_text(Image& img, std::string_view text, int x, int y, double px, std::array<std::uint8_t, 3> colour,
               const fs::path& font_file) {
  if (font_file.empty() || !fs::is_regular_file(font_file)) {
    throw RuntimeError("font file not found: '" + font_file.string() + "'");
  }
  init_magick();
  // The text is rendered as a coverage mask on black and blended into the
  // picture, so the picture's own pixels are never round-tripped through
  // the imaging library.
  const int w = std::max(1, img.width - x), h = std::max(1, img.height - y);
  // A start past the right or bottom edge draws nothing. A negative x makes the layer wider than
  // the picture: x = -10 on 100 columns gives 110, and the blend skips the first 10.
  if (x >= img.width || y >= img.height) return;
  Magick::Image layer(Magick::Geometry(static_cast<size_t>(w), static_cast<size_t>(h)), Magick::Color("black"));
  layer.font(font_file.string());
  layer.fontPointsize(px);
  layer.fillColor(Magick::Color("white"));
  layer.strokeColor(Magick::Color());
  layer.antiAlias(true);
  Magick::TypeMetric metrics;
  layer.fontTypeMetrics(std::string(text), &metrics);
  // The text is placed by its baseline, so moving it down by the ascent puts its top at row 0 of
  // the layer. The metrics depend on the font and size set above.
  layer.draw(Magick::DrawableText(0, metrics.ascent(), std::string(text)));
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h);
  layer.write(0, 0, static_cast<size_t>(w), static_cast<size_t>(h), "I", Magick::CharPixel, mask.data());
  for (int yy = 0; yy < h; ++yy) {
    const int dy = y + yy;
    if (dy < 0 || dy >= img.height) continue;
    for (int xx = 0; xx < w; ++xx) {
      const int dx = x + xx;
      if (dx < 0 || dx >= img.width) continue;
      // Coverage from 0 to 1: 255 replaces the pixel with the colour, while 51 moves it a fifth of
      // the way, from 100 to 120 for a colour value of 200.
      const double a = mask[static_cast<std::size_t>(yy) * w + xx] / 255.0;
      if (a <= 0) continue;
      std::uint8_t* d = img.at(dx, dy);
      for (int k = 0; k < img.channels; ++k) {
        // A greyscale picture takes the first component of the colour as its grey level.
        const double c = img.channels == 1 ? colour[0] : colour[static_cast<std::size_t>(k)];
        d[k] = static_cast<std::uint8_t>(std::lround(d[k] + a * (c - d[k])));
      }
    }
  }
}

void write_png(const Image& img, const fs::path& path) {
  init_magick();
  const Image rgb = img.to_rgb();
  Magick::Image out(static_cast<size_t>(rgb.width), static_cast<size_t>(rgb.height), "RGB", Magick::CharPixel,
                    rgb.pixels.data());
  Magick::Blob blob;
  // PNG24 forces three 8-bit channels; plain PNG may store a picture with few colours as a palette
  // or as grey.
  out.magick("PNG24");
  out.write(&blob);
  const auto* p = static_cast<const std::uint8_t*>(blob.data());
  // The picture is encoded in memory first, so an encoding failure leaves the target path
  // untouched.
  atomic_write(path, std::span<const std::uint8_t>(p, blob.length()));
}

Image resize_lanczos(const Image& src, int new_w, int new_h) {
  init_magick();
  if (new_w <= 0 || new_h <= 0) return Image(std::max(new_w, 0), std::max(new_h, 0), src.channels);
  // The imaging library aborts the process on an empty picture.
  if (src.width <= 0 || src.height <= 0) throw ValueError("an empty picture cannot be resized");
  const Image rgb = src.to_rgb();
  Magick::Image im(static_cast<size_t>(rgb.width), static_cast<size_t>(rgb.height), "RGB", Magick::CharPixel,
                   rgb.pixels.data());
  im.filterType(Magick::LanczosFilter);
  Magick::Geometry g(static_cast<size_t>(new_w), static_cast<size_t>(new_h));
  // Makes the size exact. Otherwise the source's proportions would be kept, and the result could
  // be smaller than the new_w x new_h area read out below.
  g.aspect(true);
  im.resize(g);
  Image out(new_w, new_h, 3);
  im.write(0, 0, static_cast<size_t>(new_w), static_cast<size_t>(new_h), "RGB", Magick::CharPixel, out.pixels.data());
  return out;
}

std::vector<std::uint8_t> encode_gif_frame(const Image& img, int delay_cs) {
  init_magick();
  // The imaging library aborts the process on an empty picture.
  if (img.width <= 0 || img.height <= 0)
    throw ValueError("a GIF frame needs at least 1 x 1 pixel, got " + std::to_string(img.width) + " x " +
                     std::to_string(img.height));
  const Image rgb = img.to_rgb();
  Magick::Image im(static_cast<size_t>(rgb.width), static_cast<size_t>(rgb.height), "RGB", Magick::CharPixel,
                   rgb.pixels.data());
  im.magick("GIF");
  im.animationDelay(static_cast<size_t>(std::max(0, delay_cs)));
  // Zero iterations means the animation repeats without end.
  im.animationIterations(0);
  Magick::Blob blob;
  im.write(&blob);
  const auto* p = static_cast<const std::uint8_t*>(blob.data());
  // The bytes are copied because the blob's memory goes away with it on return.
  return std::vector<std::uint8_t>(p, p + blob.length());
}

// Both outputs are optional. Delays match the returned frames index by index; iterations takes the
// last frame's value and is left alone when there are no frames.
std::vector<Image> read_image_frames(const fs::path& path, std::vector<int>* delays_cs, int* iterations) {
  init_magick();
  std::vector<Magick::Image> frames;
  Magick::readImages(&frames, path.string());
  std::vector<Image> out;
  if (delays_cs) delays_cs->clear();
  for (auto& f : frames) {
    const int w = static_cast<int>(f.columns()), h = static_cast<int>(f.rows());
    Image im(w, h, 3);
    f.write(0, 0, static_cast<size_t>(w), static_cast<size_t>(h), "RGB", Magick::CharPixel, im.pixels.data());
    out.push_back(std::move(im));
    if (delays_cs) delays_cs->push_back(static_cast<int>(f.animationDelay()));
    if (iterations) *iterations = static_cast<int>(f.animationIterations());
  }
  return out;
}

}  // namespace vesk::viewer
