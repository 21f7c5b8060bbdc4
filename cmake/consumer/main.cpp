// What a user of the installed package does, through its public headers only:
// writes a small folder of dated GeoTIFFs, encodes it, reads it back, queries
// it as a collection, exports it, computes an index, serves it and (when the
// LibTorch network was built) evaluates the stored network itself.

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vesk/analysis/vegetation.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/collection.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/interop.hpp"
#include "vesk/server/cube_server.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/version.hpp"

#ifdef VESK_CONSUMER_TORCH
#include "vesk/format/chunk_codec.hpp"
#include "vesk/models/network_torch.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/compression.hpp"
#endif

namespace fs = std::filesystem;

namespace {

// value() divides by 31 and 3, which are kSize - 1 and kFrames - 1; change them along with these
// constants.
constexpr int kFrames = 4;
constexpr int kBands = 2;
constexpr int kSize = 32;
// Thirty days apart, in ascending order, so that the frame index t used throughout matches the
// order in time.
const char* const kDates[kFrames] = {"2024-01-10", "2024-02-09", "2024-03-10", "2024-04-09"};

// Counts failed checks and a caught exception; main turns a nonzero count into exit status 1.
int failures = 0;

// Records a failure and returns, so one run can report several broken features. Code after a
// failed check still runs and has to guard its own indexing.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "vesk_consumer: FAILED: %s\n", what.c_str());
    ++failures;
  }
}

// A smooth reflectance-like field per band and frame.
float value(int t, int row, int col, int band) {
  // Column, row and frame are scaled to 0..1: column 31 gives x = 1 and frame 3 gives s = 1. The
  // checks call this function again for the expected values, so no copy of the input is kept.
  const double x = col / 31.0, y = row / 31.0, s = t / 3.0;
  return static_cast<float>(0.15 + 0.1 * band + 0.08 * std::sin(3.0 * x + s) * std::cos(2.0 * y) + 0.05 * s * x);
}

// Writes one two-band GeoTIFF per date, with the date in the file name, which is where the encoder
// can find it.
void write_folder(const fs::path& dir) {
  GDALAllRegister();
  fs::create_directories(dir);
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  for (int t = 0; t < kFrames; ++t) {
    const fs::path p = dir / (std::string("scene_") + kDates[t] + ".tif");
    GDALDataset* ds = drv->Create(p.c_str(), kSize, kSize, kBands, GDT_Float32, nullptr);
    // North-up grid of 30 m pixels whose origin is the outer corner of the top left pixel. The
    // collection query below computes its point from these same numbers.
    double gt[6] = {500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0};
    ds->SetGeoTransform(gt);
    ds->SetProjection(
        "PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
        "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
        "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],"
        "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]");
    // Holds a single band and is refilled for each one.
    std::vector<float> buf(kSize * kSize);
    for (int b = 0; b < kBands; ++b) {
      for (int r = 0; r < kSize; ++r)
        for (int c = 0; c < kSize; ++c) buf[r * kSize + c] = value(t, r, c, b);
      // GDAL counts bands from 1, and the two zero spacings mean tightly packed float rows.
      if (ds->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, kSize, kSize, buf.data(), kSize, kSize, GDT_Float32, 0,
                                             0) != CE_None)
        throw std::runtime_error("cannot write " + p.string());
    }
    // Closing writes out the cached blocks, so the file is complete before auto_encode reads it.
    GDALClose(ds);
  }
}

// The largest error the encoder reported for any band (metrics.json).
double reported_max_error(const fs::path& container) {
  // Gives 0 when the container has no metrics.json, which the caller's check for a positive error
  // then reports as a failure.
  const vesk::Container c = vesk::Container::open(container);
  if (!c.has_sidecar("metrics.json")) return 0.0;
  const auto bytes = c.read_sidecar("metrics.json");
  const auto j = vesk::Json::parse(std::string(bytes.begin(), bytes.end()));
  double worst = 0.0;
  // Every band's "max", before and after the residuals.
  std::vector<const vesk::Json*> todo{&j};
  // Walks the tree with an explicit stack, so "max" is found at whatever depth it sits. The
  // pointers refer into `j`, which stays alive and unchanged during the walk.
  while (!todo.empty()) {
    const vesk::Json* n = todo.back();
    todo.pop_back();
    if (n->is_object()) {
      for (auto it = n->begin(); it != n->end(); ++it) {
        if (it.key() == "max" && it.value().is_number())
          worst = std::max(worst, it.value().get<double>());
        // Plain values are pushed too; they are neither object nor array and drop out when popped.
        todo.push_back(&it.value());
      }
    } else if (n->is_array()) {
      for (const auto& e : *n) todo.push_back(&e);
    }
  }
  return worst;
}

}  // namespace

// Runs the steps in order on one container, each using what earlier ones produced: the reported
// error sets the tolerance, and the decoded frame 2 feeds the export and the NDVI. An exception
// ends the remaining steps but still reaches the cleanup.
int main() {
  // The process id keeps simultaneous runs out of each other's folder.
  const fs::path work = fs::temp_directory_path() / ("vesk-consumer-" + std::to_string(::getpid()));
  fs::remove_all(work);
  const fs::path in = work / "scenes";
  // The container gets a folder apart from the scenes, because that folder later becomes the cube
  // service's root.
  const fs::path out = work / "cubes" / "scenes.vesk";
  try {
    check(vesk::extract_date_from_filename("scene_2024-01-10.tif").has_value(), "the date rules read a date");
    write_folder(in);

    // Encode with a small training batch, as on a laptop.
    ::setenv("VESKLIB_NATIVE_BATCH_CAP", "1024", 1);
    vesk::AutoEncodeOptions enc;
    const auto written = vesk::auto_encode(in, out, enc);
    check(written && fs::exists(out), "auto_encode wrote the container");
    // The encoder measures on the values it trained on, which may be float16
    // roundings of the input (a few 1e-4 at these magnitudes).
    const double reported = reported_max_error(out);
    check(reported > 0.0, "metrics.json reports the error");
    // The margin covers the rounding described above: a reported error of 0.010 allows 0.011.
    const double tol = reported + 1e-3;

    // Read back through the dataset layer.
    auto ds = vesk::open(out);
    // The axis order is frame, row, column, band, and the indexing below relies on it.
    check(ds->shape() == std::vector<std::int64_t>{kFrames, kSize, kSize, kBands}, "the cube's shape");
    const vesk::NDArray<float> frame = ds->read(2);
    double worst = 0.0;
    for (int r = 0; r < kSize; ++r)
      for (int c = 0; c < kSize; ++c)
        for (int b = 0; b < kBands; ++b)
          worst = std::max(worst, std::fabs(double(frame(r, c, b)) - value(2, r, c, b)));
    check(worst <= tol, "frame 2 within the reported error (" + std::to_string(worst) + " > " +
                            std::to_string(tol) + ")");
    // Row 5, column 7 over all frames, indexed as (frame, band). The collection and the service
    // are asked for this same pixel.
    const vesk::NDArray<float> series = ds->series(5, 7);
    worst = 0.0;
    for (int t = 0; t < kFrames; ++t)
      for (int b = 0; b < kBands; ++b) worst = std::max(worst, std::fabs(double(series(t, b)) - value(t, 5, 7, b)));
    check(worst <= tol, "pixel series within the reported error");

    // A collection of one member answers a point query at a pixel centre.
    {
      vesk::CollectionOptions copt;
      copt.mode = "native_cpu";
      vesk::VESKCollection coll(std::nullopt, copt);
      check(coll.add(out) == 1, "the collection took the container");
      vesk::NDArray<double> pts({1, 2});
      // Half a pixel past the corner of column 7 and row 5 gives the centre, x = 500225 and y =
      // 4099835. A point on a pixel edge could fall to either neighbour.
      pts(0, 0) = 500000.0 + 30.0 * 7.5;
      pts(0, 1) = 4100000.0 - 30.0 * 5.5;
      vesk::CollectionQuery q;
      q.points = pts;
      // An integer time selects a frame by its index, so the answer is compared with value(1,
      // ...).
      q.time = vesk::TimeValue{std::int64_t{1}};
      const vesk::QueryResult res = coll.query(q);
      const auto v = res.values();
      check(v.size() == static_cast<std::size_t>(kBands), "one value per band");
      // The second bound keeps the loop inside the result when the size check above has failed.
      for (int b = 0; b < kBands && b < static_cast<int>(v.size()); ++b)
        check(std::fabs(double(v.data()[b]) - value(1, 5, 7, b)) <= tol, "collection point value");
    }

    // Exports: one frame as GeoTIFF, the cube as NetCDF.
    const fs::path tif = work / "export" / "frame2.tif";
    vesk::save_frame_as_tif(frame, tif, ds->crs(), ds->transform());
    check(fs::exists(tif), "the frame GeoTIFF");
    const fs::path nc = work / "export" / "cube.nc";
    vesk::write_netcdf(vesk::dataset_to_xarray(*ds), nc);
    check(fs::exists(nc) && fs::file_size(nc) > 0, "the NetCDF file");

    // NDVI of band 1 against band 0.
    {
      vesk::NDArray<float> red({kSize, kSize}), nir({kSize, kSize});
      for (int r = 0; r < kSize; ++r)
        for (int c = 0; c < kSize; ++c) {
          red(r, c) = frame(r, c, 0);
          nir(r, c) = frame(r, c, 1);
        }
      const auto ndvi = vesk::compute_ndvi(vesk::as_band(red), vesk::as_band(nir));
      // Computed from the decoded bands, not from value(), so the encoder's error does not enter
      // and the tolerance can be as tight as 1e-5.
      const double want = (nir(3, 4) - red(3, 4)) / (nir(3, 4) + red(3, 4));
      check(std::fabs(double(ndvi(3, 4)) - want) < 1e-5, "NDVI");
    }

    // The cube service, rooted at the folder of the container.
    {
      vesk::CubeService svc(out.parent_path());
      const std::string id = svc.load(out.string(), "native_cpu");
      const vesk::Json ps = svc.pixel_series(id, 5, 7);
      check(ps.contains("series") && ps["series"].size() == static_cast<std::size_t>(kFrames),
            "the service's pixel series");
      // check() does not stop the run, so the series is tested again before it is indexed.
      if (ps.contains("series") && !ps["series"].empty()) {
        // First frame, first band, hence value(0, 5, 7, 0).
        const double got = ps["series"][0]["values"][0].get<double>();
        check(std::fabs(got - value(0, 5, 7, 0)) <= tol, "the service's value");
      }
      svc.unload_all();
    }

#ifdef VESK_CONSUMER_TORCH
    // The stored network of the (only) chunk, evaluated with LibTorch at the
    // pixel centres of a frame, against the reader's values of the same frame
    // without mask and residuals.
    {
      vesk::VESKReader reader("native_cpu");
      reader.load(out);
      vesk::FrameOptions fo;
      fo.apply_mask = false;
      fo.add_residuals = false;
      const vesk::NDArray<float> ref = reader.reconstruct_single_frame(1, fo);
      const vesk::Container c = vesk::Container::open(out);
      // at(0) throws when the container lists no chunk, which ends in the catch below.
      const auto files = c.list_chunk_files();
      const auto blob = c.read_chunk(files.at(0));
      const vesk::ChunkSections sec = vesk::read_chunk_bytes(blob);
      const vesk::Json& mc = *reader.model_config();
      vesk::VESKNetworkTorch net(vesk::NetworkSettings::from_model_config(mc));
      // The weights are undone in the reverse order of storing: decompress the bytes, then decode
      // them to floats as the chunk's own quantization info says.
      const auto raw = vesk::fast_decompress(sec.weights_bytes, vesk::FAST_DECOMPRESS_DEFAULT_LIMIT);
      const auto w = vesk::VESKReader::decode_weights_from_raw(raw, sec.chunk_meta.quantization_info.to_dict());
      net.load_weights_from_flat_buffer(std::span<const float>(w.data(), w.size()));
      // The stored normalised time of frame 1, the same frame the reader reconstructed.
      const double t_norm = (*reader.dataset_meta())["t_norms"][1].get<double>();
      vesk::NDArray<float> coords({kSize * kSize, 3});
      for (int r = 0; r < kSize; ++r)
        for (int col = 0; col < kSize; ++col) {
          // Pixel centres in 0..1: column 0 gives 0.015625 and column 31 gives 0.984375. Scaling
          // by the full frame size fits because one chunk covers the frame. The row number r *
          // kSize + col is used again to unpack the output.
          coords(r * kSize + col, 0) = (col + 0.5f) / kSize;
          coords(r * kSize + col, 1) = (r + 0.5f) / kSize;
          coords(r * kSize + col, 2) = static_cast<float>(t_norm);
        }
      vesk::NDArray<float> got = net.forward(coords).output;
      // Converts the network's output in place to the units of `ref`; before this the two cannot
      // be compared.
      vesk::VESKReader::denorm(got, *reader.dataset_meta());
      double diff = 0.0;
      for (int r = 0; r < kSize; ++r)
        for (int col = 0; col < kSize; ++col)
          for (int b = 0; b < kBands; ++b)
            diff = std::max(diff, std::fabs(double(got(r * kSize + col, b)) - ref(r, col, b)));
      check(diff < 1e-3, "LibTorch network against the reader (" + std::to_string(diff) + ")");
    }
#endif
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk_consumer: %s\n", e.what());
    ++failures;
  }
  // Reached after success, failed checks and a caught exception alike, so the work folder is
  // removed in each case.
  fs::remove_all(work);
  if (failures) return 1;
  std::printf("vesk_consumer: vesk %s works\n", vesk::LIBRARY_VERSION);
  return 0;
}
