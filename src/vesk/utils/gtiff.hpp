#pragma once

// GeoTIFF input through GDAL, shared by every reader of outside rasters.
// Only the GeoTIFF driver may open a file: a ".tif" that is really another
// format (a virtual raster that points at other files, say) is refused rather
// than followed. GDAL itself stays out of this header.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class GDALDataset;
class GDALRasterBand;
class OGRSpatialReference;

namespace vesk {

struct GdalDatasetClose {
  void operator()(GDALDataset* ds) const;
};
using GdalDatasetPtr = std::unique_ptr<GDALDataset, GdalDatasetClose>;

// A file name ending in ".tif" or ".tiff" in any letter case: every listing
// of GeoTIFF files accepts the same names.
bool geotiff_name(std::string_view name);

// A name "._<name>": the AppleDouble file (the resource fork and Finder
// data of <name>) that a copy through a Mac leaves beside every file on a
// disk that cannot hold them itself (FAT, exFAT, some network shares).
// Such a file bears the name of a GeoTIFF without being one, so listings of
// GeoTIFF files leave out every file named so, for its name alone: a listing
// reads names, not contents.
bool apple_double_name(std::string_view name);

// The one note a listing gives for the AppleDouble files it left out, as
// "Skipping <n> file(s) whose names begin with \"._\", for their names
// (...)"; empty for none.
std::string apple_double_note(std::size_t files);

// The one line naming the files a listing leaves out, as
// "Skipping <n> file(s) <why>: <path>, <path>"; empty for no file.
std::string skipped_files_line(std::string_view why, const std::vector<std::filesystem::path>& files);

// Opens `path` read-only with the GeoTIFF driver. A missing file is a
// FileNotFoundError; anything GDAL refuses is a RuntimeError naming the file
// and GDAL's own message.
GdalDatasetPtr open_geotiff(const std::filesystem::path& path);

// Geotransform as the affine coefficients a, b, c, d, e, f
// (x = a*col + b*row + c, y = d*col + e*row + f).
using AffineCoefficients = std::array<double, 6>;

// What a file says about one band's quantity, each unset when it says
// nothing: the band description as its name, the unit, and the CF-style
// "long_name" and "standard_name" metadata items (as GDAL exposes a band
// converted from NetCDF, say).
struct BandLabels {
  std::optional<std::string> name;
  std::optional<std::string> unit;
  std::optional<std::string> long_name;
  std::optional<std::string> standard_name;
};

// The linear scaling a band declares for its values (physical value =
// stored value x scale + offset), each unset when the file says nothing.
struct BandScaling {
  std::optional<double> scale;
  std::optional<double> offset;
  friend bool operator==(const BandScaling&, const BandScaling&) = default;
};

// A band that a file labels alpha, judged by its values and by what lies
// under them (see alpha_bands).
struct AlphaBand {
  // Why a band labelled alpha is stored as a band (none for a mask).
  // New reasons go last, so that the numbers of the others stay as code
  // built against earlier headers knows them.
  enum class Why {
    none,
    values,          // it holds no mask's values (min and max say which)
    alone,           // its file holds no other band for it to mask
    data_under,      // the other bands hold data under `share` of its transparent pixels
    data_inside,     // ... under `share` of them away from the edges of its transparent areas
    between_inside,  // `share` of its values between 0 and `opaque` lie away from those edges
    nodata,          // the other bands declare a nodata value in every file: GDAL masks them by it
    unit_float,      // a float band of values up to 1, as data rescaled to 0..1 are: GDAL reads it as data
  };
  int band = 0;             // GDAL number, from 1
  bool mask = false;        // read as the mask of the other bands, not as a band of values
  double min = 0, max = 0;  // of its values over the whole file (or input, see judge_input_alpha)
  // The other bands declare a nodata value in every file judged (GDAL's
  // mask flags of them say GMF_NODATA): GDAL masks them by that value and
  // reads this band as data.
  bool nodata = false;
  Why why = Why::none;
  double share = 0;   // of the pixels that `why` counts, 0..1
  double opaque = 0;  // its maximum (an opaque pixel's value), where it holds a mask's values
  // Its values are a mask's (its alpha maximum present, mostly transparent
  // or at that maximum): only then, over the input or in a pixel's own file,
  // does a stored band take out a pixel. After the fields earlier headers
  // had, so that their initialisers mean what they meant.
  bool mask_values = false;
  int bands = 0;  // of its file, this band among them (for the commands the line gives)
  friend bool operator==(const AlphaBand&, const AlphaBand&) = default;
};

struct GeoTiffHeader {
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t count = 0;          // data bands: an alpha band that is a mask is none (gdal_data_bands)
  std::string dtype;               // element type of data band 1: "uint8", "int16", "float32", ...
  std::optional<std::string> crs;  // "AUTHORITY:CODE" when identified, else WKT; none without a geotransform
  // The identity when the file has no geotransform (a curvilinear grid, or
  // plain pixels): then has_transform is false and the pixels are not placed
  // anywhere.
  AffineCoefficients transform{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
  bool has_transform = true;
  std::optional<double> nodata;      // of data band 1
  std::vector<BandLabels> bands;     // one per data band
  std::vector<BandScaling> scaling;  // one per data band
  std::vector<AlphaBand> alpha;      // the bands labelled alpha, masks and bands of values alike
};

// The bands of an open file labelled alpha (ColorInterp=Alpha), in band
// order, each judged by its values and by what lies under them. GDAL labels
// more than masks so: the fourth band of any 4-band Byte file it creates
// without a PHOTOMETRIC option (red, green, blue and a class band, a
// probability or near-infrared, say). Where GDAL itself reads the band as
// data, it is stored as a band: where the other bands declare a nodata value
// in every file (GDAL masks them by it), and where a float band's maximum
// is 1 (an alpha rescaled to 0..1 and data rescaled so look alike). Else it
// is the mask of the other bands only where it holds nothing the mask does
// not say:
// - a mask's values: its alpha maximum present (2^NBITS - 1 for an integer
//   band of fewer bits; else 255, or 65535 in a UInt16 and 32767 in an
//   Int16 band, or 1 in a float band, whichever it holds most often), more
//   than half of its pixels transparent (0 or below, or NaN) or at that
//   maximum, at least a quarter of those not transparent at the maximum,
//   and no value further outside [0, maximum] than a quarter of it;
// - another band in its file;
// - under at least half of its transparent pixels every other band holds
//   nothing (0, NaN or that file's nodata value for the band), and under
//   99 % of them but those within 3 pixels of an opaque one (a kernel's
//   ring): every GDAL tool that adds an alpha leaves the data bands empty
//   where it is 0, and so does resampling them; a class, probability or
//   water band holds 0 under data. In a file compressed lossily (JPEG,
//   WEBP), what lies under a transparent pixel within a compression block
//   of an opaque one counts as nothing: the codec smears the data there;
// - 99 % of its values between 0 and the maximum lie within 24 pixels of a
//   transparent one, as blends (gdalwarp -cblend 10 ramps over 10 pixels
//   on either side of its cut line) and resampling kernels leave them;
//   near-infrared at a swath edge holds them all over the scene.
// Any other band labelled alpha is a band of values (AlphaBand::why says
// why). A stored band takes out a pixel only where its values are a mask's,
// over the input (AlphaBand::mask_values) or in the pixel's file, and only
// where the pixel is transparent and holds nothing in the other bands
// (read_invalid_pixels): a flag, classes or near-infrared take out none, as
// a pixel that is 0 in every band is a value.
// A file of an input that judge_input_alpha judged takes the input's
// verdict; any other file is judged by itself. The file is read once per
// process (kept for its path, size and modification time), in strips of
// rows, not at every window.
std::vector<AlphaBand> alpha_bands(GDALDataset& ds);

// Judges the bands labelled alpha of the files of one input (a folder, a
// series, a granule set) together, as one band over all of them, with the
// rules of alpha_bands (every count summed over the files, each file's
// pixels judged empty by its own nodata values): a date at the swath edge or with more ragged edges
// than the others is read as they are. From then on alpha_bands,
// gdal_data_bands, read_invalid_pixels and read_geotiff_header give that
// verdict for each of these files (until it is written again). Returns the
// verdict, in band order (min and max over the input); files that cannot be
// opened are left to their reading to name.
std::vector<AlphaBand> judge_input_alpha(const std::vector<std::filesystem::path>& files);

// The line that tells how the bands labelled alpha of `bands` are read,
// and how to change the verdict: "band 4 is an alpha band: read as the mask
// of the other bands, not stored (gdal_edit.py -colorinterp_4 undefined
// FILE keeps it as a band)", or why one is stored as a band
// (AlphaBand::why): "band 4 is labelled alpha but holds values 0-200:
// stored as a band", "... but data lie under 40 % of its 0 pixels: stored
// as a band (gdal_translate -b 1 -b 2 -b 3 -mask 4 IN OUT makes it the
// file's mask)", where its values are a mask's; empty for none. A reader
// says it once per input, for the first file that has such a band.
std::string alpha_band_line(const std::vector<AlphaBand>& bands);

// The bands of an open file that hold values, as GDAL numbers them (from 1),
// in order: every band but an alpha band that is a mask (see alpha_bands and
// read_invalid_pixels), not a quantity.
std::vector<int> gdal_data_bands(GDALDataset& ds);

// Marks in `invalid` (resized to w * h flags, row-major, 1 = invalid) the
// pixels of the window that the file's own masks take out: where its
// per-dataset mask (internal, or a ".msk" file beside it) is 0, where an
// alpha band that is a mask is 0 or below (or NaN), where a band labelled
// alpha that is stored as a band but holds a mask's values is so and every
// band not labelled alpha holds nothing (0, NaN or its nodata value), or where the mask of one of
// `bands` (a mask per band, as CreateMaskBand(0) writes them) is 0: a pixel
// is no data when any of its bands is. An empty `bands` stands for every data band.
// False, with `invalid` untouched, for a file without such a mask (every
// pixel valid, or a nodata value alone marking them). Such pixels are no
// data, as pixels of the nodata value are.
bool read_invalid_pixels(GDALDataset& ds, const std::filesystem::path& path, std::int64_t x, std::int64_t y,
                         std::int64_t w, std::int64_t h, std::vector<std::uint8_t>& invalid,
                         const std::vector<int>& bands = {});

// The labels of every data band of an open file, in band order.
std::vector<BandLabels> read_band_labels(GDALDataset& ds);

// The scaling of every data band of an open file, in band order: what the
// file itself declares, and what a sidecar (".aux.xml") beside it declares
// in its own <Scale> and <Offset> elements. A sidecar that holds statistics
// only (as "gdalinfo -stats" and desktop GIS programs leave them) declares
// nothing, although GDAL then reports a scale of 1 for a band without one.
// On a float band, where no scale means x 1, a scale of 1 is no scale.
std::vector<BandScaling> read_band_scaling(GDALDataset& ds);

// The one scale factor that `bands` declare, for a reader that multiplies
// every value by one number: nothing when no band declares a scale. Bands
// that declare different scales (a band without a scale beside one with a
// scale among them), or an offset other than 0, are a ValueError (without
// file name): one scale factor cannot express them.
std::optional<double> single_declared_scale(const std::vector<BandScaling>& bands);
// The same with the ValueError naming `file`, the file the bands are from,
// and how its bands labelled alpha are read where one is stored as a band
// (stored_alpha_clause): gdalwarp copies a scale to the data bands and not
// to the alpha band it adds.
std::optional<double> single_declared_scale(const std::vector<BandScaling>& bands, const std::filesystem::path& file);

// "; band 4 is labelled alpha but holds values 0-200: stored as a band"
// (alpha_band_line) where a band labelled alpha of `file` is stored as a
// band, for a refusal of its bands to add; empty otherwise (no such band,
// only masks, no GeoTIFF).
std::string stored_alpha_clause(const std::filesystem::path& file);

// What differs between the scaling the first `bands` bands of two files
// declare, as "band 1 scale 0.1 != 0.01, band 2 offset 5.0 != none" (`other`'s
// value first); empty when they agree. An offset of 0 is no offset; a band
// without a scale differs from one with a scale. The frames of one input are
// read under one scale, so a frame whose file declares another scaling than
// the first frame's would be read as other numbers.
std::string scaling_difference(const std::vector<BandScaling>& reference, const std::vector<BandScaling>& other,
                               std::size_t bands);

// What differs between the units the first `bands` bands of two files
// declare, as "band 1 unit K != degC" (`other`'s unit first, "none" for a
// band without one); empty when they agree. Under the files' own scale the
// unit names the numbers of every frame, and the first frame's unit is the
// one stored: a frame of another unit would be stored under a wrong name.
std::string unit_difference(const std::vector<BandLabels>& reference, const std::vector<BandLabels>& other,
                            std::size_t bands);

// Both of the above in one text, the scaling first: what a frame declares
// otherwise than the first frame of its input.
std::string declared_difference(const std::vector<BandScaling>& reference_scaling,
                                const std::vector<BandLabels>& reference_labels,
                                const std::vector<BandScaling>& scaling, const std::vector<BandLabels>& labels,
                                std::size_t bands);

// The one line a reader says when a scale of the caller's own (`whose`, as
// "data_scale 0.001", and `scales`, one per band or one for every band) sets
// aside what the bands of the input's files declare: a scale other than the
// caller's, an offset, and a unit, which names the numbers under the files'
// own scale only (see single_declared_scale; 1 when they declare none):
// "<whose> sets aside the band scale 0.01, the offset 273.15 and the unit
// \"K\" that the files declare". Empty when nothing is set aside.
std::string scaling_set_aside_line(std::string_view whose, const std::vector<double>& scales,
                                   const std::vector<BandScaling>& scaling, const std::vector<BandLabels>& labels);

// Whether a band's unit still names its values when they are stored under
// `scale`: only under the files' own scale (single_declared_scale of
// `scaling`, 1 when they declare none; never when one factor cannot express
// their scaling).
bool unit_holds_under(double scale, const std::vector<BandScaling>& scaling);

// Band names for `labels`: a band's own name, else "B<n>" (from 1); a name
// that an earlier band already has gets "_<n>" added, so every name is
// unique.
std::vector<std::string> band_names_from_labels(const std::vector<BandLabels>& labels);

// Why an open file's values cannot be read as numbers: "element type CInt16
// holds complex numbers, ..." for a data band of a complex type; empty when
// none is. Every reader refuses such a file (GDAL would hand over the real
// parts alone).
std::string complex_type_refusal(GDALDataset& ds);

// The header of an open file. A file without (data) bands is an IndexError;
// one of complex values a ValueError (complex_type_refusal).
GeoTiffHeader read_geotiff_header(GDALDataset& ds);
// Opens, reads the header, closes.
GeoTiffHeader read_geotiff_header(const std::filesystem::path& path);

// Lower-case element type name of band `band` (from 1); empty for types
// without such a name (complex). A signed-byte band is "int8".
std::string gdal_band_dtype(GDALDataset& ds, int band);

// GDAL before 3.7 has no signed 8-bit type: it describes such a band as Byte
// with PIXELTYPE=SIGNEDBYTE in its IMAGE_STRUCTURE metadata, and converts its
// values as unsigned (a stored -5 reads 251). Every reader asks this first.
bool gdal_band_signed_byte(GDALRasterBand& band);

// What read_band_native returns for a signed-byte band: its bytes are int8
// values. Outside GDAL's own type codes.
inline constexpr int kSignedByteType = 0x100 + 8;

// The CRS of an open file; null when the file names none. GDAL reports a CRS
// it could not build (the projection library failing on the file's keys or
// projection text, or running out of memory) only while it first reads the
// file's georeferencing, and then gives no CRS: so this is called before
// anything else reads them, and such a failure is a RuntimeError with GDAL's
// reason ("GDAL could not build its CRS: <reason>"), not a file without CRS.
const OGRSpatialReference* gdal_spatial_ref(GDALDataset& ds);
// The WKT of a CRS in GDAL's default form; a CRS GDAL cannot write is a
// RuntimeError with GDAL's reason.
std::string gdal_wkt(const OGRSpatialReference& srs);
// "AUTHORITY:CODE" when the CRS is identified, else its WKT; none without a
// CRS. The errors of gdal_spatial_ref and gdal_wkt name the file.
std::optional<std::string> gdal_crs_text(GDALDataset& ds);
// The same of a CRS.
std::string gdal_crs_text(const OGRSpatialReference& srs);
std::optional<double> gdal_band_nodata(GDALDataset& ds, int band);

// The CRS that the georeferencing keys of the GeoTIFF `path` name (its
// GeoKeyDirectory tag, read from the file itself, without GDAL or the
// projection library): "EPSG:<code>" for a coded CRS, "a CRS of their own"
// for one the keys define by its parameters; none when the file has no such
// keys, they name no CRS, or the file cannot be read as a TIFF.
std::optional<std::string> geokeys_crs(const std::filesystem::path& path);

// Why the CRS of `path`, read now as `now` where `before` was read for
// `reference_path` (maybe `path` itself), is a CRS GDAL could not read rather
// than another CRS: GDAL may give no CRS without reporting a failure (the
// projection library out of memory, say), and the file would then "differ"
// from itself. Gives "its CRS could not be read now (GDAL gave none where its
// georeferencing keys name EPSG:32633)" when it reads none now and its keys
// name one, or it is the reference file itself (then "where it gave
// EPSG:32633 before"); "its CRS could not be read before (GDAL gave none where
// it gives EPSG:32633 now)" for the reference file itself read as none
// before; "its CRS could not be read as before (GDAL gives ... where it gave
// EPSG:32633 before)" for the reference file itself read as another CRS;
// none otherwise (the same CRS, or another file's other CRS).
std::optional<std::string> crs_read_failure(const std::filesystem::path& path,
                                            const std::filesystem::path& reference_path,
                                            const std::optional<std::string>& before,
                                            const std::optional<std::string>& now);

// Whether two geotransforms place one grid: every coefficient equal up to
// 1e-6 of the pixel size (the largest of the linear terms). Tools that
// compute a transform (dividing an extent by a size, say) write numbers a
// float step or so apart for one grid.
bool same_grid_transform(const AffineCoefficients& a, const AffineCoefficients& b);

// How the bands labelled alpha of two files are read, as "here band 4 is an
// alpha band: ...; there band 4 is labelled alpha but holds values 0-200:
// ..." (`other`'s first, see alpha_band_line); empty when neither file has
// such a band. Files whose alpha bands are judged differently hold
// different numbers of bands: this says why.
std::string alpha_difference(const GeoTiffHeader& reference, const GeoTiffHeader& other);

// What differs between two headers in grid and storage (size, band count
// (with alpha_difference in brackets), element type, geotransform (see
// same_grid_transform), CRS), as "width 4 != 5, crs ..." text; empty when
// they agree. Nodata is not compared.
std::string header_difference(const GeoTiffHeader& reference, const GeoTiffHeader& other);

// Reads `nbands` bands (numbers from 1 in `bands`) over the window (column
// offset x, row offset y, size w x h) into `out` as float32, pixel-interleaved
// with `out_channels` values per pixel starting at channel `first_channel`:
// element (row, col, first_channel + k) is band bands[k]. The window must lie
// inside the raster (a ValueError naming the file otherwise). Pixels the
// file's mask takes out (its per-dataset mask, its bands labelled alpha:
// see read_invalid_pixels) read NaN in every band read; those the mask of one band takes out (a mask
// per band) read NaN in that band.
void read_bands_f32(GDALDataset& ds, const std::filesystem::path& path, const int* bands, int nbands, std::int64_t x,
                    std::int64_t y, std::int64_t w, std::int64_t h, float* out, int out_channels, int first_channel);

// The same into float64, for callers that compare stored values exactly.
void read_bands_f64(GDALDataset& ds, const std::filesystem::path& path, const int* bands, int nbands, std::int64_t x,
                    std::int64_t y, std::int64_t w, std::int64_t h, double* out, int out_channels, int first_channel);

// Band `band` over the window in its stored type into `scratch` (resized to
// w * h values, row-major); returns that type (a GDALDataType, or
// kSignedByteType). The file's mask is not applied: see
// read_invalid_pixels. Decoding in
// the stored type lets GDAL write whole tiles straight into the buffer
// instead of going through its block cache, which matters for large windows.
int read_band_native(GDALDataset& ds, const std::filesystem::path& path, int band, std::int64_t x, std::int64_t y,
                     std::int64_t w, std::int64_t h, std::vector<std::uint8_t>& scratch);

// Band `band` over the window into `out` as float32 (w * h values, row-major),
// NaN where the file's mask or the band's own mask takes a pixel out. The pixels are read in the stored type and converted here: GDAL then
// decodes whole tiles straight into the buffer instead of through its block
// cache, which matters for large windows.
void read_band_f32_via_native(GDALDataset& ds, const std::filesystem::path& path, int band, std::int64_t x,
                              std::int64_t y, std::int64_t w, std::int64_t h, float* out,
                              std::vector<std::uint8_t>& scratch);

}  // namespace vesk
