// Window reads through the data sources against plain GDAL reads of the same
// windows: a folder series of tiled, LZW-compressed uint16 GeoTIFFs and an HLS
// tile of L30 and S30 granules. The GDAL side opens each file, reads the
// window's bands in the stored type and closes the file, as a caller without
// the sources would; the source side returns float32 (rows, columns,
// channels) with its checks and, for HLS, scaling and quality masking.
//
//   bench_read_sources            default sizes
//   bench_read_sources --quick    smaller files, fewer repeats
//
// Throughput is stored bytes of the window per second; the ratio is source
// time over GDAL time (target: at most 1.2).

#include <fmt/format.h>
#include <gdal_priv.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "options.hpp"
#include "vesk/sources/hls.hpp"
#include "vesk/sources/sources.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

void write_tif(const fs::path& path, int size, int bands, GDALDataType type, std::uint32_t seed) {
  fs::create_directories(path.parent_path());
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  const char* opts[] = {"TILED=YES", "COMPRESS=LZW", nullptr};
  GDALDataset* ds = drv->Create(path.c_str(), size, size, bands, type, const_cast<char**>(opts));
  double gt[6] = {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};
  ds->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.importFromEPSG(32633);
  ds->SetSpatialRef(&srs);
  std::mt19937 rng(seed);
  std::vector<std::int16_t> buf(static_cast<std::size_t>(size) * size);
  for (int b = 1; b <= bands; ++b) {
    // Smooth field plus noise: compresses like real reflectance, not like zeros.
    for (int r = 0; r < size; ++r) {
      for (int c = 0; c < size; ++c) {
        buf[static_cast<std::size_t>(r) * size + c] =
            static_cast<std::int16_t>(1000 + 3 * r + 2 * c + static_cast<int>(rng() % 64) + 50 * b);
      }
    }
    if (type == GDT_Byte) {
      for (auto& v : buf) v = static_cast<std::int16_t>((v % 3 == 0) ? 2 : 64);
    }
    if (ds->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, size, size, buf.data(), size, size, GDT_Int16, 0, 0) !=
        CE_None) {
      throw std::runtime_error("write failed");
    }
  }
  GDALClose(ds);
}

// Plain GDAL: open, read the listed bands over the window in the stored type, close.
void gdal_read(const fs::path& path, int bands, int r0, int c0, int w, std::vector<std::uint8_t>& buf) {
  GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly));
  const GDALDataType t = ds->GetRasterBand(1)->GetRasterDataType();
  buf.resize(static_cast<std::size_t>(w) * w * bands * GDALGetDataTypeSizeBytes(t));
  if (ds->RasterIO(GF_Read, c0, r0, w, w, buf.data(), w, w, t, bands, nullptr, 0, 0, 0, nullptr) != CE_None) {
    throw std::runtime_error("read failed");
  }
  GDALClose(ds);
}

// Medians of the source's and plain GDAL's runs, taken in turns so that a
// slower spell of a shared machine touches both.
std::pair<double, double> median_seconds(int repeats, const std::function<void()>& source,
                                         const std::function<void()>& gdal) {
  std::vector<double> s, g;
  for (int i = 0; i < repeats; ++i) {
    for (auto [f, out] : {std::pair{&source, &s}, std::pair{&gdal, &g}}) {
      const auto t0 = std::chrono::steady_clock::now();
      (*f)();
      out->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(s.begin(), s.end());
  std::sort(g.begin(), g.end());
  return {s[s.size() / 2], g[g.size() / 2]};
}

struct Window {
  int t, r0, c0;
};

void report(const char* what, double bytes, double t_src, double t_gdal) {
  fmt::print("{:<28} source {:8.1f} MB/s   GDAL {:8.1f} MB/s   ratio {:.3f}\n", what, bytes / t_src / 1e6,
             bytes / t_gdal / 1e6, t_src / t_gdal);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bench_cli::Options opts("bench_read_sources",
                          "Window reads through the data sources (a folder series, an HLS tile) against plain GDAL "
                          "reads of the\nsame windows; the ratio is source time over GDAL time (target: at most 1.2).");
  opts.flag("--quick", quick, "smaller files, fewer repeats");
  if (const auto status = opts.parse(argc, argv)) return *status;
  const int size = quick ? 1024 : 2048, frames = quick ? 6 : 12, repeats = quick ? 5 : 15;
  GDALAllRegister();
  const fs::path root = fs::temp_directory_path() / fmt::format("vesk_bench_read_sources_{}", ::getpid());
  fs::remove_all(root);

  // Folder series: frames x (size x size x 2) uint16.
  for (int f = 0; f < frames; ++f) {
    write_tif(root / "folder" / fmt::format("scene_2021-01-{:02d}.tif", f + 1), size, 2, GDT_UInt16,
              static_cast<std::uint32_t>(f));
  }
  // HLS: alternating L30 and S30 granules.
  const int granules = quick ? 4 : 6;
  for (int g = 0; g < granules; ++g) {
    const bool s30 = g % 2 == 1;
    const std::string id = fmt::format("HLS.{}.T33UUP.2021{:03d}T101559.v2.0", s30 ? "S30" : "L30", 100 + g);
    for (const HlsBand& b : hls_bands()) {
      const auto& a = s30 ? b.s30_asset : b.l30_asset;
      if (a) write_tif(root / "hls" / id / (id + "." + *a + ".tif"), size, 1, GDT_Int16, static_cast<std::uint32_t>(g));
    }
    write_tif(root / "hls" / id / (id + ".Fmask.tif"), size, 1, GDT_Byte, 7);
  }

  std::mt19937 rng(42);
  for (int w : {256, 512}) {
    std::vector<Window> wins;
    for (int i = 0; i < 16; ++i) {
      wins.push_back({static_cast<int>(rng() % static_cast<unsigned>(frames)),
                      static_cast<int>(rng() % static_cast<unsigned>(size - w)),
                      static_cast<int>(rng() % static_cast<unsigned>(size - w))});
    }
    std::vector<std::uint8_t> buf;

    auto folder = open_source(root / "folder");
    const auto* files = folder->files();
    const double folder_bytes = static_cast<double>(wins.size()) * w * w * 2 * 2;
    const auto [ts, tg] = median_seconds(
        repeats,
        [&] {
          for (const Window& x : wins) folder->read_window(x.t, x.r0, x.r0 + w, x.c0, x.c0 + w);
        },
        [&] {
          for (const Window& x : wins) gdal_read((*files)[static_cast<std::size_t>(x.t)], 2, x.r0, x.c0, w, buf);
        });
    report(fmt::format("folder {}x{} x2 uint16", w, w).c_str(), folder_bytes, ts, tg);

    HlsTileSource hls(root / "hls");
    double hls_bytes = 0;
    for (const Window& x : wins) {
      const auto& g = hls.granules()[static_cast<std::size_t>(x.t % granules)];
      hls_bytes += static_cast<double>(w) * w * ((g.sensor_id == SENSOR_S30 ? 10 : 6) * 2 + 1);
    }
    const auto [hs, hg] = median_seconds(
        repeats,
        [&] {
          for (const Window& x : wins) hls.read_window(x.t % granules, x.r0, x.r0 + w, x.c0, x.c0 + w);
        },
        [&] {
          for (const Window& x : wins) {
            const auto& g = hls.granules()[static_cast<std::size_t>(x.t % granules)];
            const std::string id = g.dir.filename().string();
            for (const HlsBand& b : hls_bands()) {
              const auto& a = g.sensor_id == SENSOR_S30 ? b.s30_asset : b.l30_asset;
              if (a) gdal_read(g.dir / (id + "." + *a + ".tif"), 1, x.r0, x.c0, w, buf);
            }
            gdal_read(g.dir / (id + ".Fmask.tif"), 1, x.r0, x.c0, w, buf);
          }
        });
    report(fmt::format("hls {}x{} x10 int16", w, w).c_str(), hls_bytes, hs, hg);
  }
  fs::remove_all(root);
  return 0;
}
