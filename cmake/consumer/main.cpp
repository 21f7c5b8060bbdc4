// Uses the installed headers and library: the version, the date rules, the
// folder loader (GDAL) and a reader on a missing file (the container code).

#include <cstdio>
#include <filesystem>
#include <string>

#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/loaders.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/version.hpp"

int main() {
  const auto date = vesk::extract_date_from_filename("scene_D20240110_b04.tif");
  if (!date || date->strftime("%Y-%m-%d") != "2024-01-10") {
    std::puts("vesk_consumer: the date rules gave a wrong date");
    return 1;
  }
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "vesk-consumer-missing";
  try {
    vesk::VESKDatasetLoader(vesk::VolumeDType::float32).load_folder(missing);
    std::puts("vesk_consumer: loading a missing folder succeeded");
    return 1;
  } catch (const vesk::ValueError&) {
  }
  try {
    vesk::VESKReader reader("native_cpu");
    reader.load(missing / "none.vesk");
    std::puts("vesk_consumer: loading a missing container succeeded");
    return 1;
  } catch (const std::exception&) {
  }
  std::printf("vesk_consumer: vesk %s works\n", vesk::LIBRARY_VERSION);
  return 0;
}
