#pragma once

// The YAML encoder configuration template: a starting point for a sensor,
// with the sections project, paths, data, training and output.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

struct SensorConfig {
  int n_bands = 0;
  std::vector<std::string> bands;
  int resolution = 0;  // metres
};

// Known sensors, in this order. Only n_bands goes into the template.
inline const std::vector<std::pair<std::string, SensorConfig>> SENSOR_CONFIGS = {
    {"sentinel2", {10, {"B02", "B03", "B04", "B05", "B06", "B07", "B08", "B8A", "B11", "B12"}, 10}},
    {"landsat", {7, {"B1", "B2", "B3", "B4", "B5", "B6", "B7"}, 30}},
    {"modis", {7, {"B1", "B2", "B3", "B4", "B5", "B6", "B7"}, 500}},
    {"kelvra", {1, {"LAI"}, 500}},
};

// Writes the template for `sensor` (looked up case-sensitively; an unknown
// sensor gets the "sentinel2" values) to `output_path`, creating missing
// folders and replacing an existing file, then prints
// "Config template saved to <output_path>". File-system failures propagate.
void generate_config_template(std::string_view sensor, const std::filesystem::path& output_path);

}  // namespace vesk
