#pragma once

// The checks the tiled encoder makes on its input before it trains, kept in
// one place so that a dry run refuses exactly what the encoding would refuse.

#include <filesystem>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/tiled/encoder.hpp"

namespace vesk {

class DataSource;

// Every frame needs its own time: two frames of one date would train one
// model on two values for the same point. `files` (one per frame, or null)
// names the clashing files in the ValueError, and says which of them took its
// date from the file before it because its name holds none.
void check_frame_dates(const std::filesystem::path& input_path, const std::vector<DateTime>& dates,
                       const std::vector<std::filesystem::path>* files);

// Opens `input_path` as encode_tiled does with `options` and makes the checks
// the encoding makes before and while it reads: one date per frame, and every
// file against the first (size, bands, element type, geotransform, CRS), by
// reading one pixel of each frame. Trains nothing, writes nothing.
void check_encode_input(const std::filesystem::path& input_path, const EncodeTiledOptions& options);

}  // namespace vesk
