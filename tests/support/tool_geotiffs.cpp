/*
 * Gives test rasters the traces GIS tools leave: sidecars, masks, alpha bands, complex values and
 * AppleDouble companions. Edits made through GDAL finish in close(), so their result is on disk
 * before a later step or the test opens the file again. The mask functions steer GDAL with one
 * thread-local option, which has to be set before the dataset is opened, and afterwards look for
 * the .msk file to prove where the masks landed. A step that fails throws, so a test does not go
 * on with a half-made fixture.
 */
#include "support/tool_geotiffs.hpp"

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <tiffio.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vesk::test {

namespace fs = std::filesystem;

namespace {

// Lets unique_ptr close a dataset with GDALClose, also when an exception leaves the function
// early.
struct DatasetClose {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetClose>;

// Registers GDAL's drivers on the first call only and turns a null result into an exception, so
// callers use the returned dataset without testing it.
Dataset open(const fs::path& path, GDALAccess access) {
  static std::once_flag registered;
  std::call_once(registered, [] { GDALAllRegister(); });
  Dataset ds(GDALDataset::FromHandle(GDALOpen(path.c_str(), access)));
  if (!ds) throw std::runtime_error("cannot open " + path.string() + ": " + CPLGetLastErrorMsg());
  return ds;
}

// Closing writes the file (and its sidecar) out; GDAL reports a failure only
// through its error state.
void close(Dataset& ds, const fs::path& path) {
  // GDAL's error state outlives the call that set it. Without this reset, a failure left by an
  // earlier call would be blamed on this close.
  CPLErrorReset();
  // The handle is empty from here on, so the caller must not touch ds again.
  ds.reset();
  // Warnings rank below CE_Failure and pass; failures and fatal errors throw.
  if (CPLGetLastErrorType() >= CE_Failure) {
    throw std::runtime_error("cannot finish " + path.string() + ": " + CPLGetLastErrorMsg());
  }
}

}  // namespace

void add_statistics_sidecar(const fs::path& tif) {
  // Opening read-only matters: GDAL cannot put the statistics into the TIFF then and writes them
  // to the .aux.xml sidecar.
  Dataset ds = open(tif, GA_ReadOnly);
  for (int b = 1; b <= ds->GetRasterCount(); ++b) {
    double lo = 0, hi = 0, mean = 0, sd = 0;
    // FALSE asks for exact statistics over all pixels instead of an estimate. The call also stores
    // them on the band, so the four local results are not used.
    if (ds->GetRasterBand(b)->ComputeStatistics(FALSE, &lo, &hi, &mean, &sd, nullptr, nullptr) != CE_None) {
      throw std::runtime_error("cannot compute the statistics of " + tif.string());
    }
  }
  close(ds, tif);
}

void add_scale_sidecar(const fs::path& tif, double scale) {
  // As with the statistics, the read-only handle is what sends the scale to the sidecar; an update
  // handle would write it into the TIFF itself.
  Dataset ds = open(tif, GA_ReadOnly);
  for (int b = 1; b <= ds->GetRasterCount(); ++b) {
    if (ds->GetRasterBand(b)->SetScale(scale) != CE_None) throw std::runtime_error("cannot set a scale");
  }
  close(ds, tif);
}

void add_mask(const fs::path& tif, MaskPlace place, const std::function<bool(int, int)>& invalid) {
  // GDAL reads where a mask goes when the file is opened and when it is made.
  const char* inside = place == MaskPlace::internal ? "YES" : "NO";
  // Set for this thread only, so work on other threads keeps its own choice.
  CPLSetThreadLocalConfigOption("GDAL_TIFF_INTERNAL_MASK", inside);
  Dataset ds = open(tif, GA_Update);
  const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
  std::vector<GByte> mask(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int r = 0; r < h; ++r) {
    // Row-major index: in a raster 12 wide, row 2, column 3 is element 2 * 12 + 3 = 27.
    for (int c = 0; c < w; ++c) mask[static_cast<std::size_t>(r * w + c)] = invalid(r, c) ? 0 : 255;
  }
  // GMF_PER_DATASET makes one mask that all bands share, which is why writing through band 1 below
  // is enough.
  const CPLErr made = ds->CreateMaskBand(GMF_PER_DATASET);
  // Cleared before the result is looked at, so a refused mask does not leave the option set for
  // later calls on this thread.
  CPLSetThreadLocalConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
  if (made != CE_None) throw std::runtime_error("cannot make the mask of " + tif.string());
  if (ds->GetRasterBand(1)->GetMaskBand()->RasterIO(GF_Write, 0, 0, w, h, mask.data(), w, h, GDT_Byte, 0, 0) !=
      CE_None) {
    throw std::runtime_error("cannot write the mask of " + tif.string());
  }
  close(ds, tif);
  // The .msk file must exist exactly when the mask was asked for beside the raster. One left over
  // from an earlier step therefore also fails an internal request.
  const bool beside = fs::exists(fs::path(tif.string() + ".msk"));
  if (beside != (place == MaskPlace::beside)) throw std::runtime_error(tif.string() + ": the mask went elsewhere");
}

// Takes one of two roads, GDAL for masks beside the file and libtiff for masks inside it. Both end
// in the same check through a fresh GDAL handle.
void add_per_band_masks(const fs::path& tif, MaskPlace place, const std::function<bool(int, int, int)>& invalid) {
  int w = 0, h = 0, bands = 0;
  // Captures w and h by reference, so it may be called only after a branch below has read them
  // from the file. Its band number counts from 0, as the caller's predicate does, while GDAL
  // counts from 1.
  auto mask_of = [&](int b) {
    std::vector<GByte> mask(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) mask[static_cast<std::size_t>(r * w + c)] = invalid(b, r, c) ? 0 : 255;
    }
    return mask;
  };
  if (place == MaskPlace::beside) {
    CPLSetThreadLocalConfigOption("GDAL_TIFF_INTERNAL_MASK", "NO");
    Dataset ds = open(tif, GA_Update);
    w = ds->GetRasterXSize();
    h = ds->GetRasterYSize();
    for (int b = 1; b <= ds->GetRasterCount(); ++b) {
      GDALRasterBand* band = ds->GetRasterBand(b);
      std::vector<GByte> mask = mask_of(b - 1);
      // Flags of 0 mean neither shared by the dataset nor derived from alpha or nodata: the mask
      // belongs to this band alone.
      if (band->CreateMaskBand(0) != CE_None ||
          band->GetMaskBand()->RasterIO(GF_Write, 0, 0, w, h, mask.data(), w, h, GDT_Byte, 0, 0) != CE_None) {
        CPLSetThreadLocalConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
        throw std::runtime_error("cannot make the mask of band " + std::to_string(b) + " of " + tif.string());
      }
    }
    CPLSetThreadLocalConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
    close(ds, tif);
  } else {
    {
      // This handle lives only in the inner block, so GDAL has let go of the file before libtiff
      // appends to it.
      Dataset ds = open(tif, GA_ReadOnly);
      w = ds->GetRasterXSize();
      h = ds->GetRasterYSize();
      bands = ds->GetRasterCount();
    }
    // Append mode adds a new directory after those present and leaves the image itself as it is.
    TIFF* t = TIFFOpen(tif.c_str(), "a");
    if (t == nullptr) throw std::runtime_error("cannot open " + tif.string() + " to add masks");
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_MASK);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, bands);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    // Separate planes together with h rows per strip give exactly one strip per band, so the strip
    // number below is the band index: three bands fill strips 0, 1 and 2.
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MASK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    bool written = true;
    for (int b = 0; b < bands; ++b) {
      std::vector<GByte> mask = mask_of(b);
      // After the first failed strip the remaining writes are skipped, but the loop still reaches
      // TIFFClose before the exception is thrown.
      written = written && TIFFWriteEncodedStrip(t, static_cast<tstrip_t>(b), mask.data(),
                                                 static_cast<tmsize_t>(mask.size())) >= 0;
    }
    written = written && TIFFWriteDirectory(t) != 0;
    TIFFClose(t);
    if (!written) throw std::runtime_error("cannot write the masks of " + tif.string());
  }
  Dataset ds = open(tif, GA_ReadOnly);
  for (int b = 1; b <= ds->GetRasterCount(); ++b) {
    // Any flag set here would mean that GDAL sees no mask, a shared one, or one derived from
    // nodata or alpha, not one of the band's own.
    if (ds->GetRasterBand(b)->GetMaskFlags() != 0) throw std::runtime_error(tif.string() + ": GDAL reads no band mask");
  }
  const bool beside = fs::exists(fs::path(tif.string() + ".msk"));
  if (beside != (place == MaskPlace::beside)) throw std::runtime_error(tif.string() + ": the masks went elsewhere");
}

double dstalpha_opaque(PixelType type) {
  if (type == PixelType::UInt16) return 65535;
  if (type == PixelType::Int16) return 32767;
  return 255;
}

// The order is fixed: find the nodata pixels, write the mask, then drop the nodata value. Dropping
// it first would leave nothing to compare the pixels with.
void replace_nodata_with_mask(const fs::path& tif, MaskPlace place) {
  std::vector<double> values;
  int w = 0;
  {
    // Closed at the end of the block, before add_mask opens the same file for update.
    Dataset ds = open(tif, GA_ReadOnly);
    w = ds->GetRasterXSize();
    const int h = ds->GetRasterYSize();
    GDALRasterBand* first = ds->GetRasterBand(1);
    int has = 0;
    const double nodata = first->GetNoDataValue(&has);
    if (!has) throw std::runtime_error(tif.string() + " has no nodata value to replace");
    values.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    if (first->RasterIO(GF_Read, 0, 0, w, h, values.data(), w, h, GDT_Float64, 0, 0) != CE_None) {
      throw std::runtime_error("cannot read " + tif.string());
    }
    // Reuses the buffer as flags, 1.0 for a nodata pixel and 0.0 for the rest, which the predicate
    // passed to add_mask reads.
    for (double& v : values) v = v == nodata ? 1.0 : 0.0;
  }
  add_mask(tif, place, [&](int r, int c) { return values[static_cast<std::size_t>(r * w + c)] != 0.0; });
  Dataset ds = open(tif, GA_Update);
  // Every band loses its nodata value although the mask came from band 1 alone. The pixel values
  // stay.
  for (int b = 1; b <= ds->GetRasterCount(); ++b) {
    if (ds->GetRasterBand(b)->DeleteNoDataValue() != CE_None) throw std::runtime_error("cannot drop the nodata");
  }
  close(ds, tif);
}

void write_geotiff_with_alpha(const fs::path& path, const GeoTiffSpec& spec,
                              const std::function<double(int, int, int)>& value,
                              const std::function<double(int, int)>& alpha) {
  GeoTiffSpec all = spec;
  all.bands = spec.bands + 1;
  // Scale, offset and nodata are taken out here and set again below on the data bands only, so the
  // alpha band carries none of them.
  all.scale.reset();
  all.offset.reset();
  all.nodata.reset();
  // gdalwarp leaves 0 in every data band where the alpha is 0 (or a
  // kernel's overshoot below it), whatever the source held there.
  write_geotiff(path, all, [&](int b, int r, int c) {
    const double a = alpha(r, c);
    // Bands count from 0 here: with spec.bands = 2, bands 0 and 1 are data and band 2 is the
    // alpha.
    return b == spec.bands ? a : (a > 0 ? value(b, r, c) : 0.0);
  });
  Dataset ds = open(path, GA_Update);
  // As gdalwarp marks the band it adds (ALPHA=YES would mark the first extra
  // sample, band 2 of three).
  if (ds->GetRasterBand(all.bands)->SetColorInterpretation(GCI_AlphaBand) != CE_None) {
    throw std::runtime_error("cannot mark the alpha band");
  }
  // Stops at spec.bands, one short of the alpha band at all.bands.
  for (int b = 1; b <= spec.bands; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    if (spec.scale && band->SetScale(*spec.scale) != CE_None) throw std::runtime_error("cannot set a scale");
    if (spec.offset && band->SetOffset(*spec.offset) != CE_None) throw std::runtime_error("cannot set an offset");
    if (spec.nodata && band->SetNoDataValue(*spec.nodata) != CE_None) throw std::runtime_error("cannot set nodata");
  }
  if (ds->GetRasterBand(all.bands)->GetColorInterpretation() != GCI_AlphaBand) {
    throw std::runtime_error(path.string() + ": GDAL did not write an alpha band");
  }
  close(ds, path);
}

void write_complex_geotiff(const fs::path& path, const GeoTiffSpec& spec, const std::string& type,
                           const std::function<double(int, int, int)>& value) {
  static std::once_flag registered;
  std::call_once(registered, [] { GDALAllRegister(); });
  const GDALDataType t = GDALGetDataTypeByName(type.c_str());
  // An unknown name gives GDT_Unknown, which is not complex either, so misspelled types are
  // refused here too.
  if (!GDALDataTypeIsComplex(t)) throw std::invalid_argument(type + " is no complex type");
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  Dataset ds(driver->Create(path.c_str(), spec.width, spec.height, spec.bands, t, nullptr));
  if (!ds) throw std::runtime_error("cannot create " + path.string());
  std::array<double, 6> gt = spec.geotransform;
  ds->SetGeoTransform(gt.data());
  // Two doubles for each pixel, real part then imaginary part, which is the layout of
  // GDT_CFloat64.
  std::vector<double> pairs(static_cast<std::size_t>(spec.width) * static_cast<std::size_t>(spec.height) * 2);
  for (int b = 0; b < spec.bands; ++b) {
    for (int r = 0; r < spec.height; ++r) {
      for (int c = 0; c < spec.width; ++c) {
        // With a width of 4, row 1, column 2 is pixel 6, so its real part is at 12 and its
        // imaginary part at 13.
        const std::size_t i = static_cast<std::size_t>(r * spec.width + c) * 2;
        pairs[i] = value(b, r, c);
        pairs[i + 1] = 1.0;
      }
    }
    // GDAL converts from GDT_CFloat64 to the file's own complex type while writing.
    if (ds->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, spec.width, spec.height, pairs.data(), spec.width,
                                           spec.height, GDT_CFloat64, 0, 0) != CE_None) {
      throw std::runtime_error("cannot write " + path.string());
    }
  }
  close(ds, path);
}

void write_apple_double(const fs::path& file) {
  const fs::path sidecar = file.parent_path() / ("._" + file.filename().string());
  // The AppleDouble header (magic 0x00051607, version 2, "Mac OS X" filler)
  // and one Finder-info entry of zeros.
  const unsigned char head[] = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00, 'M',  'a',  'c',  ' ',  'O',
                                'S',  ' ',  'X',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  0x00, 0x01,
                                0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x20};
  std::ofstream out(sidecar, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head), sizeof head);
  const std::vector<char> finder_info(32, 0);
  out.write(finder_info.data(), static_cast<std::streamsize>(finder_info.size()));
  // One test covers opening and both writes, because a stream that has failed stays failed.
  if (!out) throw std::runtime_error("cannot write " + sidecar.string());
}

}  // namespace vesk::test
