// Bands labelled alpha in files as GDAL's own tools leave them (resampled,
// blended, retyped, merged) and as programs write them through Create with
// default options: a mask is what holds a mask's values, judged once over
// every file of an input.

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/gdal_tools.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/float_fill.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int kSize = 64;
// A grid turned a little, so that gdalwarp to the unturned grid leaves a
// transparent border, as a scene warped to a map grid has.
constexpr std::array<double, 6> kTurned{500000.0, 25.0, 8.0, 4200000.0, 8.0, -25.0};
const char* const kMask =
    "band {} is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py -colorinterp_{} "
    "undefined FILE keeps it as a band)";
// What a stored band with a mask's values beside red, green and blue says.
const char* const kMakeMask = " (gdal_translate -b 1 -b 2 -b 3 -mask 4 IN OUT makes it the file's mask)";

std::string run(const std::vector<std::string>& argv) {
  test::run_gdal_tool(argv);
  return argv.back();
}

std::string warp_with_alpha(const fs::path& src, const fs::path& dst, const std::string& resampling = "near",
                            const std::vector<std::string>& more = {}) {
  std::vector<std::string> argv{"gdalwarp", "-q",         "-overwrite", "-dstalpha", "-r", resampling,
                                "-t_srs",   "EPSG:32633", "-tr",        "20",        "20"};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back(src.string());
  argv.push_back(dst.string());
  return run(argv);
}

// A coarser copy, as a thumbnail or an overview is made.
std::string halved(const fs::path& src, const fs::path& dst, const std::string& resampling) {
  return run({"gdal_translate", "-q", "-outsize", "50%", "50%", "-r", resampling, src.string(), dst.string()});
}

// Two int16 (or `type`) bands of reflectance, holes of the nodata value
// -9999 in them; `size` pixels a side, the holes as large in proportion.
fs::path int16_scene_with_holes(const fs::path& path, test::PixelType type = test::PixelType::Int16, int size = kSize) {
  test::write_geotiff(
      path, {.width = size, .height = size, .bands = 2, .type = type, .geotransform = kTurned, .nodata = -9999.0},
      [size](int b, int row, int col) {
        const int r = row * kSize / size, c = col * kSize / size;
        const bool hole = (r >= 10 && r < 20 && c >= 10 && c < 30) || (r > 40 && c > 50);
        return hole ? -9999.0 : 300.0 + 1000 * b + 17 * r + 3 * c;
      });
  return path;
}

// Byte red, green and blue of date t with a lost scan line every 8 rows
// (nodata 0).
fs::path rgb_scene_with_gaps(const fs::path& path, int t = 0) {
  test::write_geotiff(
      path,
      {.width = kSize,
       .height = kSize,
       .bands = 3,
       .type = test::PixelType::UInt8,
       .geotransform = kTurned,
       .nodata = 0.0},
      [t](int b, int r, int c) { return r % 8 == (3 + t) % 8 ? 0.0 : 20.0 + 40 * b + (r * 3 + c + 5 * t) % 30; });
  return path;
}

fs::path rgb_scene(const fs::path& path, int size = kSize) {
  test::write_geotiff(
      path, {.width = size, .height = size, .bands = 3, .type = test::PixelType::UInt8, .geotransform = kTurned},
      [](int b, int r, int c) { return 20.0 + 40 * b + (r * 3 + c) % 30; });
  return path;
}

// A cut line through the scene, in its CRS.
fs::path cut_line(const fs::path& path, double ragged) {
  std::ofstream(path)
      << R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:32633"}},)"
      << R"("features":[{"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[)"
      << "[500300," << 4199700 << "],[" << 501000 << "," << 4199500 + ragged << "],[501500,4199500],"
      << "[501700,4198500],[" << 501000 - ragged << ",4198400],[500500,4198300],[500300,4199700]"
      << "]]}}]}";
  return path;
}

// A cut line 9 pixels and more inside the scene (`scale` times the size
// of kSize pixels a side): what lies outside it is transparent within the
// file.
fs::path inner_cut_line(const fs::path& path, int scale) {
  std::ofstream out(path);
  out << R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:32633"}},)"
      << R"("features":[{"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[)";
  const double corners[][2] = {{500, -100}, {1300, -100}, {1500, -700}, {1200, -1100}, {600, -900}, {500, -100}};
  for (std::size_t i = 0; i < std::size(corners); ++i) {
    out << (i ? "," : "") << "[" << kTurned[0] + scale * corners[i][0] << "," << kTurned[3] + scale * corners[i][1]
        << "]";
  }
  out << "]]}}]}";
  return path;
}

std::string blended_cut(const fs::path& src, const fs::path& cut, const fs::path& dst, const std::string& blend = "3") {
  return run({"gdalwarp", "-q", "-overwrite", "-cutline", cut.string(), "-cblend", blend, "-dstalpha", src.string(),
              dst.string()});
}

double colour(int b, int r, int c) { return 30.0 + 50 * b + (r + c) % 20; }

// Red, green, blue and a fourth Byte band, written through Create with
// default options: GDAL labels the fourth band alpha. `colours` gives the
// first three (colour() by default).
std::string rgb_and(const fs::path& path, const std::function<double(int r, int c)>& fourth,
                    const std::function<double(int b, int r, int c)>& colours = colour) {
  test::write_geotiff(path, {.width = kSize, .height = kSize, .bands = 4, .type = test::PixelType::UInt8},
                      [&](int b, int r, int c) { return b == 3 ? fourth(r, c) : colours(b, r, c); });
  return path.string();
}

// The same where the colours are 0 wherever the fourth band is: outside a
// footprint or a swath, as tools leave it.
std::string rgb_empty_under_zeros(const fs::path& path, const std::function<double(int r, int c)>& fourth) {
  return rgb_and(path, fourth, [&](int b, int r, int c) { return fourth(r, c) == 0 ? 0.0 : colour(b, r, c); });
}

// An Fmask-style class band: 255 fill outside the scene (the first 15% of
// the pixels, 0 in red, green and blue), 1-4 (water, shadow, snow, cloud)
// in blocks, 0 clear land elsewhere.
double fmask_class(int r, int c) {
  if (r * kSize + c < kSize * kSize * 15 / 100) return 255.0;
  return (r / 8 + c / 8) % 4 == 0 ? 1.0 + (r / 8) % 4 : 0.0;
}
// A cloud probability: 255 outside the scene (the first 16% of the
// pixels), 0 under clear sky, 1-100 under clouds.
double cloud_probability(int r, int c) {
  if (r * kSize + c < kSize * kSize * 16 / 100) return 255.0;
  const int v = (5 * r + 3 * c + (r * c) % 7) % 100;
  return v < 46 ? 0.0 : 1.0 + (7 * v + r) % 100;
}
// Near-infrared: 0 in every band beyond the swath's edge (the first 26
// columns), clouds saturating every band at 255, 1-200 elsewhere.
bool cloud_at(int r, int c) { return (r / 10 + c / 10) % 3 == 0; }
double nir_with_clouds(int r, int c) {
  if (c < 26) return 0.0;
  return cloud_at(r, c) ? 255.0 : 1.0 + (7 * r + 13 * c) % 200;
}
double colour_with_clouds(int b, int r, int c) {
  if (c < 26) return 0.0;
  return cloud_at(r, c) ? 255.0 : colour(b, r, c);
}
// A 0/255 water mask kept as data: 0 on land, colours under both.
double water(int r, int c) { return (r - 40) * (r - 40) + (c - 20) * (c - 20) < 500 ? 255.0 : 0.0; }

// One file per band, merged by gdal_merge.py -separate (its -a_nodata
// given where `nodata` is not empty).
std::string merged(const fs::path& dir, const fs::path& dst, const std::function<double(int b, int r, int c)>& value,
                   const std::string& nodata = "") {
  std::vector<std::string> argv{"gdal_merge.py", "-q", "-separate", "-o", dst.string()};
  if (!nodata.empty()) argv.insert(argv.begin() + 3, {"-a_nodata", nodata});
  for (int b = 0; b < 4; ++b) {
    const fs::path one = dir / ("band" + std::to_string(b + 1) + ".tif");
    test::write_geotiff(one, {.width = kSize, .height = kSize, .type = test::PixelType::UInt8},
                        [&](int, int r, int c) { return value(b, r, c); });
    argv.push_back(one.string());
  }
  test::run_gdal_tool(argv);
  return dst.string();
}

// Near-infrared of 1-134 but outside the swath (the first `edge` of the
// pixels, 0 in every band), with one saturated pixel at the edge.
double nir_at_swath_edge(int r, int c, double edge) {
  const int p = r * kSize + c, cut = static_cast<int>(edge * kSize * kSize);
  if (p < cut) return 0.0;
  if (p == cut) return 255.0;
  return 1.0 + (7 * r + 13 * c) % 134;
}

// gdal_merge.py -separate -a_nodata 0 of one file per band.
std::string merged_bands(const fs::path& dir, const fs::path& dst, double edge) {
  return merged(
      dir, dst,
      [edge](int b, int r, int c) {
        const double nir = nir_at_swath_edge(r, c, edge);
        return b == 3 || nir == 0.0 ? nir : 40.0 + 30 * b + (r + c) % 25;
      },
      "0");
}

// An RGBA PNG (as image programs export it) made a GeoTIFF; `colours`:
// the colours kept under the transparent pixels, else 0 there.
std::string png_made_geotiff(const fs::path& dir, bool colours) {
  GDALAllRegister();
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* png = GetGDALDriverManager()->GetDriverByName("PNG");
  if (mem == nullptr || png == nullptr) throw std::runtime_error("GDAL lacks the MEM or PNG driver");
  GDALDataset* rgba = mem->Create("", kSize, kSize, 4, GDT_Byte, nullptr);
  std::vector<std::uint8_t> plane(kSize * kSize);
  for (int b = 1; b <= 4; ++b) {
    for (int i = 0; i < kSize * kSize; ++i) {
      const bool opaque = (i / kSize - 32) * (i / kSize - 32) + (i % kSize - 32) * (i % kSize - 32) < 700;
      plane[static_cast<std::size_t>(i)] =
          b == 4 ? (opaque ? 255 : 0) : (opaque || colours ? static_cast<std::uint8_t>(20 * b + i % 50) : 0);
    }
    if (rgba->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, kSize, kSize, plane.data(), kSize, kSize, GDT_Byte, 0, 0) !=
        CE_None) {
      throw std::runtime_error("cannot write the RGBA image");
    }
  }
  rgba->GetRasterBand(4)->SetColorInterpretation(GCI_AlphaBand);
  const fs::path p = dir / "image.png";
  GDALClose(GDALDataset::ToHandle(png->CreateCopy(p.c_str(), rgba, FALSE, nullptr, nullptr, nullptr)));
  GDALClose(GDALDataset::ToHandle(rgba));
  return run({"gdal_translate", "-q", p.string(), (dir / "image.tif").string()});
}

std::string formatted(const char* pattern, int band) {
  std::string s = pattern;
  for (auto at = s.find("{}"); at != std::string::npos; at = s.find("{}")) s.replace(at, 2, std::to_string(band));
  return s;
}

// Near-infrared beside red, green and blue, from one scene: a lost scan line
// every 8 rows (0 in every band), a pond and a river (narrow enough to lie
// within a kernel's ring of their banks) where near-infrared alone is 0,
// half of it saturated at 255 and the rest between.
bool scan_gap(int r) { return r % 8 == 5; }
bool pond(int r, int c) {
  return (r - 20) * (r - 20) + (c - 40) * (c - 40) < 8 || (c - r / 2 - 20 >= 0 && c - r / 2 - 20 < 2);
}
double nir_saturated(int r, int c) {
  if (scan_gap(r) || pond(r, c)) return 0.0;
  return (r * 7 + c * 3) % 2 == 0 ? 255.0 : 60.0 + (r * 5 + c * 11) % 190;
}
double colour_of_nir(int b, int r, int c) { return scan_gap(r) ? 0.0 : colour(b, r, c); }
// R, G, B and near-infrared written through Create, each band declaring
// `nodata` where given.
std::string rgb_nir(const fs::path& path, std::optional<double> nodata = std::nullopt) {
  test::write_geotiff(path,
                      {.width = kSize, .height = kSize, .bands = 4, .type = test::PixelType::UInt8, .nodata = nodata},
                      [](int b, int r, int c) { return b == 3 ? nir_saturated(r, c) : colour_of_nir(b, r, c); });
  return path.string();
}

// A chip warped to another grid with an alpha band and compressed with
// JPEG, which leaves small values under the transparent pixels beside the
// opaque ones; `size` pixels a side.
std::string jpeg_warp(const fs::path& d, int size) {
  test::write_geotiff(d / "chip.tif",
                      {.width = size,
                       .height = size,
                       .bands = 3,
                       .type = test::PixelType::UInt8,
                       .geotransform = {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0}},
                      [](int b, int r, int c) { return 40.0 + 30 * b + (r * 3 + c * 5 + 7 * b) % 60; });
  return run({"gdalwarp", "-q", "-overwrite", "-t_srs", "EPSG:3035", "-r", "bilinear", "-dstalpha", "-co",
              "COMPRESS=JPEG", (d / "chip.tif").string(), (d / "jpeg.tif").string()});
}

// Every row: how the files of an input were made, and what is read of them.
// A band labelled alpha that is the mask takes out its transparent pixels
// (alpha 0 or below) in every band; one stored as a band is read as stored,
// and takes out only the transparent pixels under which every other band
// holds nothing (0, NaN or the file's nodata value). No other pixel is no
// data.
TEST(AlphaVerdict, FilesMadeByGdalToolsAndByCreateDefaults) {
  if (const std::string why = test::missing_gdal_tools({"gdalwarp", "gdal_translate", "gdal_merge.py", "gdal_edit.py"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  using Files = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<Files(const fs::path& dir)> make;  // the files of one input, made in dir
    bool mask;
    int data_bands;
    std::string line;  // empty: the mask line of the last band
  };
  using Make = std::function<std::string(const fs::path& dir)>;
  auto one = [](Make make) { return [make](const fs::path& d) { return Files{make(d)}; }; };
  auto warped_int16 = [](const fs::path& d) {
    return warp_with_alpha(int16_scene_with_holes(d / "s.tif"), d / "w.tif");
  };
  auto warped_gaps = [](const fs::path& d) { return warp_with_alpha(rgb_scene_with_gaps(d / "s.tif"), d / "w.tif"); };
  auto flag = [](int r, int c) { return (r * kSize + c) % 20 == 7 ? 1.0 : 0.0; };  // 5% ones
  const std::string data_under_all =
      std::string("band 4 is labelled alpha but data lie under 100 % of its 0 pixels: stored as a band") + kMakeMask;
  const std::string declared = std::string(
                                   "band 4 is labelled alpha, but the other bands declare a nodata value, which "
                                   "marks their no data: stored as a band") +
                               kMakeMask;
  const char* const declared_values =
      "band 4 is labelled alpha, but the other bands declare a nodata value, which marks their no data: stored as a "
      "band";
  const std::string rescaled = std::string(
                                   "band 4 is labelled alpha but is a float band of values 0-1, which GDAL reads as "
                                   "data, as it reads near-infrared rescaled to 0..1: stored as a band") +
                               kMakeMask;
  const std::vector<Case> cases = {
      {"gdalwarp -dstalpha, int16 with holes", one(warped_int16), true, 2, ""},
      {"the same, then a cubic half size",
       one([&](const fs::path& d) { return halved(warped_int16(d), d / "h.tif", "cubic"); }), true, 2, ""},
      {"the same, then a bilinear half size",
       one([&](const fs::path& d) { return halved(warped_int16(d), d / "h.tif", "bilinear"); }), true, 2, ""},
      {"the same, then a lanczos half size",
       one([&](const fs::path& d) { return halved(warped_int16(d), d / "h.tif", "lanczos"); }), true, 2, ""},
      {"the same, then a cubicspline half size",
       one([&](const fs::path& d) { return halved(warped_int16(d), d / "h.tif", "cubicspline"); }), true, 2, ""},
      {"the same five times larger, then a lanczos thumbnail (10%)", one([](const fs::path& d) {
         const std::string warped =
             warp_with_alpha(int16_scene_with_holes(d / "s.tif", test::PixelType::Int16, 5 * kSize), d / "w.tif");
         return run(
             {"gdal_translate", "-q", "-outsize", "10%", "10%", "-r", "lanczos", warped, (d / "thumb.tif").string()});
       }),
       true, 2, ""},
      {"gdalwarp -dstalpha -r cubic, float32 with holes", one([](const fs::path& d) {
         return warp_with_alpha(int16_scene_with_holes(d / "s.tif", test::PixelType::Float32), d / "w.tif", "cubic");
       }),
       true, 2, ""},
      // The float32 extreme under the transparent pixels, its nodata tag
      // written with six digits as many writers do: GDAL masks the bands by
      // it, and what the readers take for the nodata value holds nothing
      // under the alpha either.
      {"gdalwarp -dstalpha -dstnodata <float32 extreme>, float32, tagged -3.40282e+38", one([](const fs::path& d) {
         const std::string warped =
             warp_with_alpha(int16_scene_with_holes(d / "s.tif", test::PixelType::Float32), d / "w.tif", "near",
                             {"-dstnodata", "-3.4028234663852886e+38"});
         run({"gdal_edit.py", "-a_nodata", "-3.40282e+38", warped});
         return warped;
       }),
       false, 3,
       "band 3 is labelled alpha, but the other bands declare a nodata value, which marks their no data: stored as a "
       "band (gdal_translate -b 1 -b 2 -mask 3 IN OUT makes it the file's mask)"},
      {"gdalwarp -dstalpha, rgb with scan-line gaps", one(warped_gaps), true, 3, ""},
      {"the same, then a bilinear half size",
       one([&](const fs::path& d) { return halved(warped_gaps(d), d / "h.tif", "bilinear"); }), true, 3, ""},
      {"the same, then a cubic half size",
       one([&](const fs::path& d) { return halved(warped_gaps(d), d / "h.tif", "cubic"); }), true, 3, ""},
      // The blur leaves most pixels between (the gaps 2 rows apart): a band,
      // its pixels at 0 no data where the colours are empty.
      {"the same, then a cubicspline half size",
       one([&](const fs::path& d) { return halved(warped_gaps(d), d / "h.tif", "cubicspline"); }), false, 4,
       "band 4 is labelled alpha but holds values 0-255: stored as a band"},
      {"the same, then an average half size",
       one([&](const fs::path& d) { return halved(warped_gaps(d), d / "h.tif", "average"); }), true, 3, ""},
      // GDAL reads a float band reaching 1 as data: stored, its transparent
      // pixels no data still.
      {"the same, rescaled to 0..1 (-scale 0 255 0 1 -ot Float32)", one([&](const fs::path& d) {
         return run({"gdal_translate", "-q", "-scale", "0", "255", "0", "1", "-ot", "Float32", warped_gaps(d),
                     (d / "scaled.tif").string()});
       }),
       false, 4, rescaled},
      {"gdalwarp -dstalpha -r bilinear",
       one([](const fs::path& d) { return warp_with_alpha(rgb_scene(d / "s.tif"), d / "w.tif", "bilinear"); }), true, 3,
       ""},
      {"gdalwarp -dstalpha -r cubic",
       one([](const fs::path& d) { return warp_with_alpha(rgb_scene(d / "s.tif"), d / "w.tif", "cubic"); }), true, 3,
       ""},
      {"gdalwarp -dstalpha -r average",
       one([](const fs::path& d) { return warp_with_alpha(rgb_scene(d / "s.tif"), d / "w.tif", "average"); }), true, 3,
       ""},
      {"gdalwarp -cutline -cblend 3 -dstalpha", one([](const fs::path& d) {
         return blended_cut(rgb_scene(d / "s.tif"), cut_line(d / "cut.geojson", 0), d / "c.tif");
       }),
       true, 3, ""},
      {"gdalwarp -cutline -cblend 10 -dstalpha", one([](const fs::path& d) {
         return blended_cut(rgb_scene(d / "s.tif", 4 * kSize), inner_cut_line(d / "cut.geojson", 4), d / "c.tif", "10");
       }),
       true, 3, ""},
      {"gdal_translate -ot UInt16 of an RGBA Byte file", one([&](const fs::path& d) {
         return run({"gdal_translate", "-q", "-ot", "UInt16", warped_gaps(d), (d / "u16.tif").string()});
       }),
       true, 3, ""},
      {"a folder of gdalwarp -dstalpha dates, one also -dstnodata 0",
       [](const fs::path& d) {
         Files out;
         for (int t = 0; t < 3; ++t) {
           const fs::path src = rgb_scene_with_gaps(d / ("s" + std::to_string(t) + ".tif"), t);
           out.push_back(
               warp_with_alpha(src, d / ("date" + std::to_string(t) + ".tif"), "near",
                               t == 1 ? std::vector<std::string>{"-dstnodata", "0"} : std::vector<std::string>{}));
         }
         return out;
       },
       true, 3, ""},
      {"an RGBA PNG made a GeoTIFF", one([](const fs::path& d) { return png_made_geotiff(d, false); }), true, 3, ""},
      // Colours under the transparent pixels are data a user may want: kept.
      {"an RGBA PNG with colours under its transparent pixels",
       one([](const fs::path& d) { return png_made_geotiff(d, true); }), false, 4, data_under_all},
      {"grey and alpha, -co ALPHA=YES", one([](const fs::path& d) {
         test::write_geotiff(d / "ga.tif",
                             {.width = kSize,
                              .height = kSize,
                              .bands = 2,
                              .type = test::PixelType::UInt8,
                              .creation_options = {"ALPHA=YES"}},
                             [](int b, int r, int c) {
                               const double a = (r + c) % 3 == 0 ? 0.0 : 255.0;
                               return b == 1 ? a : (a == 0 ? 0.0 : 10.0 + r);
                             });
         return (d / "ga.tif").string();
       }),
       true, 1, ""},
      {"RGB and near-infrared 0-255",
       one([](const fs::path& d) { return rgb_and(d / "n.tif", [](int r, int c) { return (r * 5 + c * 3) % 256; }); }),
       false, 4, "band 4 is labelled alpha but holds values 0-255: stored as a band"},
      {"RGB and near-infrared at the swath edge (91% zero, one 255)", one([](const fs::path& d) {
         return rgb_empty_under_zeros(d / "n.tif", [](int r, int c) { return nir_at_swath_edge(r, c, 0.91); });
       }),
       false, 4, "band 4 is labelled alpha but holds values 0-255: stored as a band"},
      {"RGB and near-infrared at the swath edge, clouds saturating every band",
       one([](const fs::path& d) { return rgb_and(d / "n.tif", nir_with_clouds, colour_with_clouds); }), false, 4,
       "band 4 is labelled alpha but 37 % of its values between 0 and 255 lie away from the edges of its 0 pixels: "
       "stored as a band" +
           std::string(kMakeMask)},
      {"RGB and a 0/1 flag (5% ones)", one([&](const fs::path& d) { return rgb_and(d / "f.tif", flag); }), false, 4,
       "band 4 is labelled alpha but holds values 0-1: stored as a band"},
      {"RGB and classes 0, 1-5",
       one([](const fs::path& d) { return rgb_and(d / "c.tif", [](int r, int c) { return (r + 2 * c) % 6; }); }), false,
       4, "band 4 is labelled alpha but holds values 0-5: stored as a band"},
      {"RGB and classes 1-12",
       one([](const fs::path& d) { return rgb_and(d / "c.tif", [](int r, int c) { return 1 + (r + c) % 12; }); }),
       false, 4, "band 4 is labelled alpha but holds values 1-12: stored as a band"},
      {"RGB and values 0-200",
       one([](const fs::path& d) { return rgb_and(d / "v.tif", [](int r, int c) { return (r * kSize + c) % 201; }); }),
       false, 4, "band 4 is labelled alpha but holds values 0-200: stored as a band"},
      {"RGB and an Fmask-style class band, Create defaults", one([](const fs::path& d) {
         return rgb_and(d / "fmask.tif", fmask_class,
                        [](int b, int r, int c) { return fmask_class(r, c) == 255 ? 0.0 : colour(b, r, c); });
       }),
       false, 4, data_under_all},
      {"RGB and an Fmask-style class band, gdal_merge.py -separate", one([](const fs::path& d) {
         return merged(d, d / "merged.tif", [](int b, int r, int c) {
           return b == 3 ? fmask_class(r, c) : (fmask_class(r, c) == 255 ? 0.0 : colour(b, r, c));
         });
       }),
       false, 4, data_under_all},
      {"RGB and a cloud probability 0, 1-100, 255 outside the scene", one([](const fs::path& d) {
         return rgb_and(d / "p.tif", cloud_probability,
                        [](int b, int r, int c) { return cloud_probability(r, c) == 255 ? 0.0 : colour(b, r, c); });
       }),
       false, 4, data_under_all},
      {"RGB and a 0/255 water mask kept as data", one([](const fs::path& d) { return rgb_and(d / "w.tif", water); }),
       false, 4, data_under_all},
      {"gdal_merge.py -separate -a_nodata 0 of R, G, B and NIR at the swath edge",
       one([](const fs::path& d) { return merged_bands(d, d / "merged.tif", 0.91); }), false, 4, declared_values},
      // Near-infrared that would pass for a mask where GDAL masks by it: GDAL
      // masks the bands by their nodata value and reads it as data.
      {"RGB and saturated NIR, Create and nodata 0 on each band",
       one([](const fs::path& d) { return rgb_nir(d / "n.tif", 0.0); }), false, 4, declared},
      {"RGB and saturated NIR, gdal_merge.py -separate -a_nodata 0", one([](const fs::path& d) {
         return merged(
             d, d / "merged.tif",
             [](int b, int r, int c) { return b == 3 ? nir_saturated(r, c) : colour_of_nir(b, r, c); }, "0");
       }),
       false, 4, declared},
      {"RGB and saturated NIR, Create defaults, then -ot Float32 -scale 0 255 0 1", one([](const fs::path& d) {
         return run({"gdal_translate", "-q", "-ot", "Float32", "-scale", "0", "255", "0", "1", rgb_nir(d / "n.tif"),
                     (d / "f.tif").string()});
       }),
       false, 4,
       "band 4 is labelled alpha but is a float band of values 0-1, which GDAL reads as data, as it reads "
       "near-infrared rescaled to 0..1: stored as a band" +
           std::string(kMakeMask)},
      // Where GDAL itself masks by it and its values say nothing else, the
      // mask; the line says how to keep it.
      {"RGB and saturated NIR, Create defaults", one([](const fs::path& d) { return rgb_nir(d / "n.tif"); }), true, 3,
       ""},
      // A pixel 0 in every band is a value of a band of flags or classes.
      {"four 0/1 flags, Create defaults", one([](const fs::path& d) {
         test::write_geotiff(d / "flags.tif",
                             {.width = kSize, .height = kSize, .bands = 4, .type = test::PixelType::UInt8},
                             [](int b, int r, int c) { return (r * (b + 3) + c * (b + 5)) % 7 == 0 ? 1.0 : 0.0; });
         return (d / "flags.tif").string();
       }),
       false, 4, "band 4 is labelled alpha but holds values 0-1: stored as a band"},
      {"four 0/1 flags, gdal_merge.py -separate", one([](const fs::path& d) {
         return merged(d, d / "merged.tif",
                       [](int b, int r, int c) { return (r * (b + 3) + c * (b + 5)) % 7 == 0 ? 1.0 : 0.0; });
       }),
       false, 4, "band 4 is labelled alpha but holds values 0-1: stored as a band"},
      {"RGB and classes 0-3, a patch 0 in every band", one([](const fs::path& d) {
         return rgb_and(
             d / "c.tif", [](int r, int c) { return r < 16 && c < 16 ? 0.0 : (r / 4 + c / 4) % 4; },
             [](int b, int r, int c) { return r < 16 && c < 16 ? 0.0 : colour(b, r, c); });
       }),
       false, 4, "band 4 is labelled alpha but holds values 0-3: stored as a band"},
      {"gdal_merge.py -separate -a_nodata 0 of four 0/1 flags", one([](const fs::path& d) {
         return merged(
             d, d / "merged.tif", [](int b, int r, int c) { return (r * (b + 3) + c * (b + 5)) % 7 == 0 ? 1.0 : 0.0; },
             "0");
       }),
       false, 4, declared_values},
      // Lossy compression smears the data into the transparent pixels beside
      // the opaque ones: no data a writer put there.
      {"gdalwarp -t_srs EPSG:3035 -r bilinear -dstalpha -co COMPRESS=JPEG of a 96-px chip",
       one([](const fs::path& d) { return jpeg_warp(d, 96); }), true, 3, ""},
      {"the same at 256 px, then a -r cubic JPEG thumbnail of 136 px", one([](const fs::path& d) {
         return run({"gdal_translate", "-q", "-outsize", "136", "0", "-r", "cubic", "-co", "COMPRESS=JPEG",
                     jpeg_warp(d, 256), (d / "thumb.tif").string()});
       }),
       true, 3, ""},
  };
  test::TempDir tmp;
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path dir = tmp / std::to_string(n++);
    fs::create_directories(dir);
    const Files files = k.make(dir);
    const std::vector<AlphaBand> verdict = judge_input_alpha(std::vector<fs::path>(files.begin(), files.end()));
    ASSERT_EQ(verdict.size(), 1u);  // a band labelled alpha, whatever made the file
    EXPECT_EQ(verdict[0].mask, k.mask);
    std::size_t transparent = 0;
    for (const std::string& tif : files) {
      SCOPED_TRACE(tif);
      GdalDatasetPtr ds = open_geotiff(tif);
      const int all = ds->GetRasterCount();
      ASSERT_EQ(ds->GetRasterBand(all)->GetColorInterpretation(), GCI_AlphaBand);
      EXPECT_EQ(verdict[0].band, all);
      EXPECT_EQ(alpha_band_line(verdict), !k.line.empty() ? k.line : formatted(kMask, all));
      const GeoTiffHeader h = read_geotiff_header(tif);
      EXPECT_EQ(h.count, k.data_bands);
      EXPECT_EQ(h.alpha, verdict);

      // Every band as stored, the alpha band last.
      const int w = ds->GetRasterXSize(), hgt = ds->GetRasterYSize();
      const std::size_t px = static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt);
      std::vector<std::vector<double>> stored(static_cast<std::size_t>(all), std::vector<double>(px));
      for (int b = 1; b <= all; ++b) {
        ASSERT_EQ(
            ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, w, hgt, stored[b - 1].data(), w, hgt, GDT_Float64, 0, 0),
            CE_None);
      }
      const std::vector<double>& alpha = stored.back();
      auto holds_nothing = [&](std::size_t p) {
        for (int b = 1; b < all; ++b) {
          const double v = stored[b - 1][p];
          const std::optional<double> nodata = gdal_band_nodata(*ds, b);
          // A float32 band's nodata value as GDAL compares it.
          const bool fill =
              nodata && (v == *nodata || (ds->GetRasterBand(b)->GetRasterDataType() == GDT_Float32 &&
                                          is_float32_fill(static_cast<float>(v), static_cast<float>(*nodata))));
          if (!(v == 0 || std::isnan(v) || fill)) return false;
        }
        return true;
      };
      const std::vector<int> bands = gdal_data_bands(*ds);
      if (static_cast<int>(bands.size()) != k.data_bands) continue;  // said above; the next file
      std::vector<double> values(px * bands.size());
      read_bands_f64(*ds, tif, bands.data(), static_cast<int>(bands.size()), 0, 0, w, hgt, values.data(),
                     static_cast<int>(bands.size()), 0);
      std::size_t lost = 0, read_as_data = 0, changed = 0;
      for (std::size_t p = 0; p < px; ++p) {
        const bool clear = !(alpha[p] > 0);  // 0, or a kernel's overshoot below it
        transparent += clear ? 1 : 0;
        // A stored band with a mask's values (its line says so) takes out
        // what holds nothing; flags, classes and near-infrared take out none.
        const bool out = clear && (k.mask || (verdict[0].mask_values && holds_nothing(p)));
        for (std::size_t i = 0; i < bands.size(); ++i) {
          const double v = values[p * bands.size() + i];
          if (out) {
            read_as_data += !std::isnan(v);
          } else if (std::isnan(v)) {
            ++lost;
          } else {
            changed += v != stored[bands[i] - 1][p];
          }
        }
      }
      EXPECT_EQ(lost, 0u);
      EXPECT_EQ(read_as_data, 0u);
      EXPECT_EQ(changed, 0u);
    }
    if (k.mask) {
      EXPECT_GT(transparent, 0u);
    }
  }
}

// One verdict for every file of an input: a date at the swath edge (0 in
// every band there) whose band 4 alone would pass for a mask (91% zero, its
// saturated pixels at 255, its values between beside the edge) is
// near-infrared as in the other dates, and a date wholly outside the
// footprint (alpha 0 everywhere, no band alone) is masked as the others are.
// An input of that file alone is judged by it alone again.
TEST(AlphaVerdict, OneVerdictForEveryFileOfAnInput) {
  struct Case {
    const char* what;
    std::function<double(int t, int r, int c)> fourth;  // band 4 of date t
    bool date_alone, input;                             // date 1's band 4 a mask, alone and in the input
    const char* input_line;
  };
  const std::vector<Case> cases = {
      {"near-infrared, date 1 at the swath edge",
       [](int t, int r, int c) {
         const int p = r * kSize + c;
         if (t == 1) return p < kSize * kSize * 91 / 100 ? 0.0 : (p % 3 == 0 ? 255.0 : 1.0 + p % 134);
         return 1.0 + (7 * r + 13 * c + t) % 134;
       },
       true, false, "band 4 is labelled alpha but holds values 0-255: stored as a band"},
      {"masks, date 1 wholly transparent",
       [](int t, int r, int c) { return t == 1 || (r + c + t) % 4 == 0 ? 0.0 : 255.0; }, false, true,
       "band 4 is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py -colorinterp_4 "
       "undefined FILE keeps it as a band)"},
  };
  test::TempDir tmp;
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<fs::path> files;
    for (int t = 0; t < 3; ++t) {
      files.push_back(tmp / std::to_string(n) / ("date" + std::to_string(t) + ".tif"));
      rgb_empty_under_zeros(files.back(), [&](int r, int c) { return k.fourth(t, r, c); });
    }
    ++n;
    ASSERT_EQ(judge_input_alpha({files[1]}).at(0).mask, k.date_alone);
    EXPECT_EQ(read_geotiff_header(files[1]).count, k.date_alone ? 3 : 4);
    const std::vector<AlphaBand> verdict = judge_input_alpha(files);
    ASSERT_EQ(verdict.size(), 1u);
    EXPECT_EQ(verdict[0].mask, k.input);
    EXPECT_EQ(alpha_band_line(verdict), k.input_line);
    for (const fs::path& f : files) {
      SCOPED_TRACE(f.filename().string());
      const GeoTiffHeader h = read_geotiff_header(f);
      EXPECT_EQ(h.count, k.input ? 3 : 4);
      EXPECT_EQ(h.alpha, verdict);
    }
    // Its pixels without a value in any band are no data, whether band 4 is
    // the mask (date 1 wholly transparent) or a band that holds a mask's
    // values in this date (beyond the swath).
    GdalDatasetPtr ds = open_geotiff(files[1]);
    std::vector<std::uint8_t> invalid;
    ASSERT_TRUE(read_invalid_pixels(*ds, files[1], 0, 0, kSize, kSize, invalid));
    int empty = 0;
    for (int p = 0; p < kSize * kSize; ++p) empty += k.fourth(1, p / kSize, p % kSize) == 0 ? 1 : 0;
    EXPECT_EQ(std::count(invalid.begin(), invalid.end(), 1), empty);
    // A date of near-infrared takes out none of its pixels.
    GdalDatasetPtr other = open_geotiff(files[0]);
    if (!k.input) {
      EXPECT_FALSE(read_invalid_pixels(*other, files[0], 0, 0, kSize, kSize, invalid));
    }
    ds.reset();
    EXPECT_EQ(judge_input_alpha({files[1]}).at(0).mask, k.date_alone);
    EXPECT_EQ(read_geotiff_header(files[1]).count, k.date_alone ? 3 : 4);
  }
}

// The commands the line gives turn the verdict as they say, followed
// literally: a mask labelled a band of values again is stored whole, and a
// band with a mask's values made the file's mask leaves three bands whose
// transparent pixels are no data.
TEST(AlphaVerdict, TheLineSaysHowToTurnTheVerdict) {
  if (const std::string why = test::missing_gdal_tools({"gdalwarp", "gdal_translate", "gdal_edit.py"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  test::TempDir tmp;
  const std::string nir = rgb_nir(tmp / "nir.tif");
  ASSERT_TRUE(judge_input_alpha({nir}).at(0).mask);
  EXPECT_THAT(alpha_band_line(judge_input_alpha({nir})), HasSubstr("(gdal_edit.py -colorinterp_4 undefined FILE"));
  test::run_gdal_tool({"gdal_edit.py", "-colorinterp_4", "undefined", nir});
  EXPECT_TRUE(judge_input_alpha({nir}).empty());
  EXPECT_EQ(read_geotiff_header(nir).count, 4);

  const std::string colours = png_made_geotiff(tmp.path(), true);
  const std::vector<AlphaBand> stored = judge_input_alpha({colours});
  ASSERT_FALSE(stored.at(0).mask);
  EXPECT_THAT(alpha_band_line(stored), HasSubstr(kMakeMask));
  const std::string masked = run({"gdal_translate", "-q", "-b", "1", "-b", "2", "-b", "3", "-mask", "4", colours,
                                  (tmp / "masked.tif").string()});
  EXPECT_TRUE(judge_input_alpha({masked}).empty());
  EXPECT_EQ(read_geotiff_header(masked).count, 3);
  GdalDatasetPtr in = open_geotiff(colours), out = open_geotiff(masked);
  std::vector<double> alpha(kSize * kSize);
  ASSERT_EQ(in->GetRasterBand(4)->RasterIO(GF_Read, 0, 0, kSize, kSize, alpha.data(), kSize, kSize, GDT_Float64, 0, 0),
            CE_None);
  std::vector<std::uint8_t> invalid;
  ASSERT_TRUE(read_invalid_pixels(*out, masked, 0, 0, kSize, kSize, invalid));
  for (std::size_t p = 0; p < alpha.size(); ++p) EXPECT_EQ(invalid[p] != 0, alpha[p] == 0) << p;
}

// A file wide enough to be read in strips of 128 rows: what lies beside a
// strip counts as it does within one. A blend whose values between begin
// right after the strip of its transparent rows, and a kernel's ring of
// data under transparent rows right after the strip of the opaque ones,
// are a mask's; the same file with its blend or its ring moved further
// off the transparent rows is a band, and its line says why.
TEST(AlphaVerdict, AWideFileIsJudgedAcrossItsStrips) {
  constexpr int kWide = 8192, kRows = 300;
  struct Case {
    const char* what;
    std::function<double(int r)> alpha;  // of row r
    std::function<bool(int r)> data;     // whether row r holds data
    const char* line;                    // empty: a mask
  };
  const std::vector<Case> cases = {
      {"a blend over rows 128-151 below transparent rows 0-127",
       [](int r) { return r < 128 ? 0.0 : (r < 152 ? 10.0 * (r - 127) : 255.0); }, [](int r) { return r >= 128; }, ""},
      {"the same blend 26 rows below",
       [](int r) { return r < 128 ? 0.0 : (r < 154 ? 255.0 : (r < 178 ? 100.0 : 255.0)); },
       [](int r) { return r >= 128; },
       "band 2 is labelled alpha but 100 % of its values between 0 and 255 lie away from the edges of its 0 pixels: "
       "stored as a band (gdal_translate -b 1 -mask 2 IN OUT makes it the file's mask)"},
      {"data under transparent rows 128-130 beside opaque rows 0-127", [](int r) { return r < 128 ? 255.0 : 0.0; },
       [](int r) { return r < 131; }, ""},
      {"data under transparent rows 132-134, 4 rows off the opaque ones", [](int r) { return r < 128 ? 255.0 : 0.0; },
       [](int r) { return r < 128 || (r >= 132 && r < 135); },
       "band 2 is labelled alpha but data lie under 2 % of its 0 pixels, away from the edges of its transparent "
       "areas: stored as a band (gdal_translate -b 1 -mask 2 IN OUT makes it the file's mask)"},
  };
  test::TempDir tmp;
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path tif = tmp / (std::to_string(n++) + ".tif");
    test::write_geotiff(tif, {.width = kWide, .height = kRows, .bands = 2, .type = test::PixelType::UInt8},
                        [&](int b, int r, int c) { return b == 1 ? k.alpha(r) : (k.data(r) ? 1.0 + c % 200 : 0.0); });
    {
      GdalDatasetPtr ds(GDALDataset::FromHandle(GDALOpen(tif.c_str(), GA_Update)));
      ASSERT_TRUE(ds);
      ASSERT_EQ(ds->GetRasterBand(2)->SetColorInterpretation(GCI_AlphaBand), CE_None);
    }
    const std::vector<AlphaBand> verdict = judge_input_alpha({tif});
    ASSERT_EQ(verdict.size(), 1u);
    EXPECT_EQ(verdict[0].mask, !*k.line);
    EXPECT_EQ(alpha_band_line(verdict),
              *k.line ? std::string(k.line)
                      : "band 2 is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py "
                        "-colorinterp_2 undefined FILE keeps it as a band)");
  }
}

// gdalwarp copies a scale to the data bands and not to the alpha band it
// adds: a mask is no band of the scale, and where a band labelled alpha is
// stored, the refusal of different scales says how it is read.
TEST(AlphaVerdict, ScalesBesideABandLabelledAlpha) {
  if (const std::string why = test::missing_gdal_tools({"gdalwarp"}); !why.empty()) GTEST_SKIP() << why;
  test::TempDir tmp;
  const fs::path src = tmp / "scene.tif";
  test::write_geotiff(src,
                      {.width = kSize,
                       .height = kSize,
                       .bands = 2,
                       .type = test::PixelType::Int16,
                       .geotransform = kTurned,
                       .nodata = -9999.0,
                       .scale = 0.0001},
                      [](int b, int r, int c) { return r < 8 ? -9999.0 : 300.0 + 1000 * b + r + c; });
  const fs::path warped = warp_with_alpha(src, tmp / "warped.tif");
  {
    GdalDatasetPtr ds = open_geotiff(warped);
    int has = 0;
    EXPECT_EQ(ds->GetRasterBand(1)->GetScale(&has), 0.0001);
    EXPECT_TRUE(has);
    ds->GetRasterBand(3)->GetScale(&has);
    ASSERT_FALSE(has) << "gdalwarp now copies the scale to the alpha band";
  }
  const GeoTiffHeader h = read_geotiff_header(warped);
  EXPECT_EQ(h.count, 2);
  EXPECT_EQ(single_declared_scale(h.scaling, warped), 0.0001);

  const fs::path rgbn = tmp / "rgbn.tif";
  test::write_geotiff(rgbn, {.width = kSize, .height = kSize, .bands = 4, .type = test::PixelType::UInt8},
                      [](int b, int r, int c) { return b == 3 ? (r * kSize + c) % 201 : 30.0 + b + r; });
  {
    GdalDatasetPtr ds(GDALDataset::FromHandle(GDALOpen(rgbn.c_str(), GA_Update)));
    ASSERT_TRUE(ds);
    for (int b = 1; b <= 3; ++b) ds->GetRasterBand(b)->SetScale(0.0001);
  }
  const GeoTiffHeader four = read_geotiff_header(rgbn);
  try {
    single_declared_scale(four.scaling, rgbn);
    ADD_FAILURE() << "different scales taken";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), rgbn.string() +
                                         ": its bands declare different scales (0.0001 and none); band 4 is labelled "
                                         "alpha but holds values 0-200: stored as a band");
  }
  EXPECT_EQ(stored_alpha_clause(warped), "");
  EXPECT_EQ(stored_alpha_clause(src), "");
}

}  // namespace
}  // namespace vesk
