#pragma once

// The two named colormaps the viewer paints with ("RdYlGn" for NDVI and
// "viridis", the default of single-band renders) as 256-entry lookup tables,
// and the linear normaliser with clipping that feeds them.

#include <array>
#include <string>
#include <string_view>

namespace vesk::viewer {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};

class Colormap {
 public:
  static constexpr int N = 256;
  // KeyError naming the colormap for any other name.
  static const Colormap& get(std::string_view name);

  const std::string& name() const { return name_; }
  // The colour of a value in [0, 1]: entry floor(v * N), 1.0 taking the last
  // entry. NaN gives the "bad" colour, transparent black; values below 0 or
  // above 1 take the first or last entry.
  Rgba operator()(double v) const;
  // The colour as 8 bits per channel, each component times 255 truncated.
  std::array<unsigned char, 3> rgb8(double v) const;
  const std::array<std::array<double, 3>, N>& table() const { return lut_; }

  Colormap(std::string name, const std::array<std::array<double, 3>, N>& lut) : name_(std::move(name)), lut_(lut) {}

 private:
  std::string name_;
  std::array<std::array<double, 3>, N> lut_;
};

// (v - vmin) / (vmax - vmin) clipped to [0, 1]; NaN stays NaN. Equal limits
// give 0 for every finite value.
float normalize_clip(float v, double vmin, double vmax);

}  // namespace vesk::viewer
