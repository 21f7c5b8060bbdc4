#pragma once

// Shared pieces of the data source tests: direct GDAL reads to compare with,
// and small value patterns.

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/geotiff.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk::test {

// Band `band` of `path` over the window, read by GDAL in the file's own type
// and converted to float32 here.
inline std::vector<float> gdal_window(const std::filesystem::path& path, int band, int r0, int r1, int c0, int c1) {
  GDALAllRegister();
  GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly));
  if (!ds) throw std::runtime_error("cannot open " + path.string());
  GDALRasterBand* b = ds->GetRasterBand(band);
  const int w = c1 - c0, h = r1 - r0;
  std::vector<double> raw(static_cast<std::size_t>(w * h));
  std::vector<float> out(raw.size());
  const GDALDataType t = b->GetRasterDataType();
  const int elem = GDALGetDataTypeSizeBytes(t);
  std::vector<std::uint8_t> native(raw.size() * static_cast<std::size_t>(elem));
  if (b->RasterIO(GF_Read, c0, r0, w, h, native.data(), w, h, t, 0, 0) != CE_None) {
    GDALClose(ds);
    throw std::runtime_error("read failed");
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::uint8_t* p = native.data() + i * static_cast<std::size_t>(elem);
    switch (t) {
      case GDT_Byte:
        out[i] = static_cast<float>(*p);
        break;
      case GDT_UInt16:
        out[i] = static_cast<float>(*reinterpret_cast<const std::uint16_t*>(p));
        break;
      case GDT_Int16:
        out[i] = static_cast<float>(*reinterpret_cast<const std::int16_t*>(p));
        break;
      case GDT_Int32:
        out[i] = static_cast<float>(*reinterpret_cast<const std::int32_t*>(p));
        break;
      case GDT_Float32:
        out[i] = *reinterpret_cast<const float*>(p);
        break;
      case GDT_Float64:
        out[i] = static_cast<float>(*reinterpret_cast<const double*>(p));
        break;
      default:
        GDALClose(ds);
        throw std::runtime_error("type not handled by the test helper");
    }
  }
  GDALClose(ds);
  return out;
}

// Channel k of a (rows, cols, C) window, row-major.
inline std::vector<float> channel(const NDArray<float>& win, std::size_t k) {
  const std::size_t c = win.shape()[2], n = win.shape()[0] * win.shape()[1];
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = win.data()[i * c + k];
  return out;
}

// Equal including NaN positions, bit for bit for finite values.
inline bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) != std::isnan(b[i])) return false;
    if (!std::isnan(a[i]) && a[i] != b[i]) return false;
  }
  return true;
}

// Runs f and expects an E whose message holds `part`.
template <typename E, typename F>
void expect_error(F&& f, const std::string& part) {
  try {
    f();
    ADD_FAILURE() << "no error; expected one containing: " << part;
  } catch (const E& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(part));
  }
}

}  // namespace vesk::test
