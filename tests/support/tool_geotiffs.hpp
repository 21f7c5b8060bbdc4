#pragma once

// GeoTIFFs as GIS tools leave them beside or instead of what a writer made:
// sidecars of statistics, masks in place of a nodata value, alpha bands,
// AppleDouble files and complex values. Each is made with the GDAL calls the
// tool itself makes, so a test sees what a user's folder holds.

#include <filesystem>
#include <functional>
#include <string>

#include "support/geotiff.hpp"

namespace vesk::test {

// What "gdalinfo -stats" and desktop GIS programs leave beside a file they
// show: "<tif>.aux.xml" holding each band's statistics and nothing else.
void add_statistics_sidecar(const std::filesystem::path& tif);

// What "gdal_edit -scale <scale>" leaves for a file it may not write: a
// sidecar declaring every band's scale.
void add_scale_sidecar(const std::filesystem::path& tif, double scale);

enum class MaskPlace { internal, beside };

// Gives `tif` a per-dataset mask (as GDAL's CreateMaskBand makes one for
// gdal_translate -mask) that is 0 where invalid(row, column), 255 elsewhere.
void add_mask(const std::filesystem::path& tif, MaskPlace place, const std::function<bool(int row, int col)>& invalid);

// What "gdal_translate -mask 1 -a_nodata none" makes of a file with a nodata
// value: the nodata value gone from every band, the values kept, and a
// per-dataset mask that is 0 where band 1 held the nodata value, inside the
// file or as "<tif>.msk" beside it.
void replace_nodata_with_mask(const std::filesystem::path& tif, MaskPlace place);

// Gives every band of `tif` a mask of its own (as CreateMaskBand(0) makes
// them), 0 where invalid(band, row, column), 255 elsewhere: beside the file
// as "<tif>.msk", where GDAL writes them, or inside it, where GDAL writes
// none (only one for the whole file) but reads them as other writers leave
// them (a mask image of one sample per band after the image).
void add_per_band_masks(const std::filesystem::path& tif, MaskPlace place,
                        const std::function<bool(int band, int row, int col)>& invalid);

// What "gdalwarp -dstalpha" writes in an alpha band of `type` for an opaque
// pixel (transparent is 0): 255, or 65535 in uint16 and 32767 in int16.
double dstalpha_opaque(PixelType type);

// What "gdalwarp -dstalpha" writes: spec.bands data bands (with spec's scale,
// offset and nodata) and one alpha band after them, of the same type and
// without scale, holding alpha(row, column); the data bands hold
// value(band, row, column) where the alpha is above 0, and 0 where it is not.
void write_geotiff_with_alpha(const std::filesystem::path& path, const GeoTiffSpec& spec,
                              const std::function<double(int band, int row, int col)>& value,
                              const std::function<double(int row, int col)>& alpha);

// A file of complex values of the GDAL type `type` ("CInt16", "CFloat32",
// ...), as "gdal_translate -ot CInt16" writes: spec's grid and bands, each
// value value(band, row, column) + 1i.
void write_complex_geotiff(const std::filesystem::path& path, const GeoTiffSpec& spec, const std::string& type,
                           const std::function<double(int band, int row, int col)>& value);

// What a copy through a Mac leaves beside `file` on a FAT or exFAT disk:
// "._<name>", a few bytes of resource fork and Finder data, no raster.
void write_apple_double(const std::filesystem::path& file);

}  // namespace vesk::test
