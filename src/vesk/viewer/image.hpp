#pragma once

// The viewer's pictures: 8-bit greyscale ("L") or RGB images in memory, with
// the few operations the viewer needs (paste, bilinear resize, text in a
// TrueType font, PNG files for screenshots).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::viewer {

struct Image {
  int width = 0;
  int height = 0;
  int channels = 3;                  // 1 = "L", 3 = "RGB"
  std::vector<std::uint8_t> pixels;  // row-major, channels interleaved

  Image() = default;
  // Filled with `fill` in every channel.
  Image(int w, int h, int channels, std::uint8_t fill = 0);

  std::string mode() const { return channels == 1 ? "L" : "RGB"; }
  std::uint8_t* at(int x, int y) { return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels; }
  const std::uint8_t* at(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
  // The pixel as RGB (a grey value repeated).
  std::array<std::uint8_t, 3> rgb(int x, int y) const;
  // The same picture with three channels.
  Image to_rgb() const;
};

// Copies `src` into `dst` with its top-left corner at (x, y); what falls
// outside `dst` is cut off. Grey sources are expanded into RGB targets.
void paste(Image& dst, const Image& src, int x, int y);

// Bilinear resampling to new_w x new_h (pixel centres aligned, edge pixels
// clamped). A side of 0 gives an empty picture.
Image resize_bilinear(const Image& src, int new_w, int new_h);

// A TrueType font file: `name` looked up by file name (any letter case) in the
// system's font folders; nullopt-like empty path when absent.
std::filesystem::path find_font_file(std::string_view name);
// The font drawn when a named font file is missing: Liberation Sans (metric
// twin of the usual sans-serif), else DejaVu Sans.
std::filesystem::path default_font_file();

// Draws `text` with its top-left corner at (x, y), `px` pixels high, in the
// given colour; glyphs past the picture's edges are cut off. Throws when the
// font cannot be used.
void draw_text(Image& img, std::string_view text, int x, int y, double px, std::array<std::uint8_t, 3> colour,
               const std::filesystem::path& font_file);

// Lanczos (three-lobe) resampling to new_w x new_h.
Image resize_lanczos(const Image& src, int new_w, int new_h);

// The picture as a one-frame GIF89a (palette of at most 256 colours) with
// the given frame delay in hundredths of a second.
std::vector<std::uint8_t> encode_gif_frame(const Image& img, int delay_cs);

// A picture read back from a file through the imaging library (tests and checks).
std::vector<Image> read_image_frames(const std::filesystem::path& path, std::vector<int>* delays_cs = nullptr,
                                     int* iterations = nullptr);

// PNG file of the picture (three channels; written through a temporary sibling).
void write_png(const Image& img, const std::filesystem::path& path);

}  // namespace vesk::viewer
