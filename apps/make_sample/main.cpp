// make_sample: writes the synthetic sample time series, a folder of dated
// GeoTIFFs of surface reflectance, for trying and measuring the library.

#include <fmt/format.h>
#include <gdal_priv.h>
#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <string>

#include "sample_cube.hpp"
#include "sample_writer.hpp"
#include "vesk/core/progress.hpp"

// Parses the options, builds one SampleCube from them and writes it date by date, so only one
// frame is held in memory at a time. Parsing has its own handler because CLI11 also reports --help
// as an exception; a later std::exception becomes one line on stderr and status 1.
int main(int argc, char** argv) {
  namespace vs = vesk::sample;
  vs::SampleOptions opt;
  std::string out;
  CLI::App app{
      "make_sample: write a synthetic surface-reflectance time series as a folder of dated GeoTIFFs "
      "(int16 reflectance x 10000, nodata -9999, EPSG:32633, 30 m pixels)"};
  app.add_option("--out", out, "Output folder (created when missing)")->required();
  app.add_option("--seed", opt.seed, "Seed; the same seed gives the same files")->capture_default_str();
  app.add_option("--width", opt.width, "Columns")->capture_default_str();
  app.add_option("--height", opt.height, "Rows")->capture_default_str();
  app.add_option("--dates", opt.dates, "Number of dates, spread over 2024")->capture_default_str();
  app.add_option("--bands", opt.bands, "Bands, in the order blue, green, red, nir, swir1, swir2")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  try {
    vs::check_options(opt);
    // Must come before writing: write_frame looks up the GTiff driver by name and throws when it
    // is not registered.
    GDALAllRegister();
    const vs::SampleCube cube(opt);
    // write_sample_folder repeats this check; running it here too refuses a folder with stray
    // GeoTIFFs before anything is printed.
    vs::check_output_folder(cube, out);
    fmt::print("Writing {} dates of {}x{} pixels, {} bands, seed {} to {}\n", opt.dates, opt.width, opt.height,
               opt.bands, opt.seed, out);
    vesk::ProgressBar bar("Writing GeoTIFFs", opt.dates, {.unit = "file"});
    // The callback runs after each committed file, opt.dates times in all. If a later date throws,
    // the files already written stay.
    const auto summary = vs::write_sample_folder(cube, out, [&](const std::filesystem::path&) { bar.update(); });
    bar.close();
    fmt::print("Wrote {} files, {:.1f} MB, {:.1f}% of the pixels are no data (clouds and shadows)\n",
               summary.files.size(), static_cast<double>(summary.bytes) / 1e6, 100.0 * summary.nodata_fraction);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "make_sample: error: {}\n", e.what());
    return 1;
  }
}
