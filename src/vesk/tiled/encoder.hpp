#pragma once

// The tiled encoder: any input that open_source reads (one image, a folder of
// dated GeoTIFFs, a band stack read as a time series, an HLS tile, ...) is cut
// into time segments and spatial tiles, one compressor is trained per chunk,
// and the chunk blobs are assembled into one multi-chunk ".vesk" container.
//
// Memory follows the chunk, not the cube: a chunk's slab is read one chunk
// ahead on one worker thread while the previous chunk trains, so at most two
// slabs and one compressor are alive at a time; assembly streams the blobs
// from the working folder into the container.
//
// Resuming: finished chunk blobs wait in "<output>.parts" beside the output,
// together with a run record (input, the size and modification time of every
// input file, grid and every setting that changes a chunk). A rerun with the
// same settings and unchanged inputs takes over every blob that parses and
// carries this run's stamp, and trains the rest; a folder without a run
// record is never adopted nor deleted. One run at a time holds the folder
// (an advisory lock, "run.lock"); another run on the same output stops at
// once. The container is written and its preview baked inside the folder,
// then moved into place, and the folder is removed.
//
// Refused before anything is written: an output or working folder that is,
// holds or would join the input, a plan whose largest chunk does not fit
// in the machine's memory, whose manifest no reader would accept, or whose
// chunk weights the output's file system could not hold, and everything else
// the dry run refuses (check_encode_run). A run refused later removes the
// output's folders it made while they are empty.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"

namespace vesk {

struct EncodeTiledOptions {
  // Spatial tile edge in pixels, rows and columns alike; <= 0, or a size not
  // smaller than the image side, gives one tile on that axis.
  std::int64_t xy_tile_size = 12288;
  // Spatial halo in pixels read around each tile (clamped to the image), >= 0.
  std::int64_t overlap = 0;
  // Time halo in frames around each segment when there are several, >= 0.
  std::int64_t t_overlap = 0;
  // Pixel block (rows, columns) whose bands one network output holds.
  std::array<std::int64_t, 2> block_size = {1, 1};
  // Per-run hyperparameters: model keys, training options, "epochs", "lr" and
  // an optional "band_names" list. They win over planned and default values.
  std::optional<Json> params_override = std::nullopt;
  // GPU memory budget (GB) for the per-chunk planner when the override lacks
  // model keys; none plans with the planner's default.
  std::optional<double> gpu_mem_gb = std::nullopt;
  // Only these (row tile, column tile) pairs, in every time segment; none
  // encodes every tile.
  std::optional<std::vector<std::array<std::int64_t, 2>>> only_tiles = std::nullopt;
  // Take over valid chunk blobs of an earlier run of the same settings.
  bool skip_existing = true;
  bool save_residuals = false;
  // One threshold for every band or one per band, physical units; with
  // save_residuals, a list of another count is refused (a SettingError)
  // before anything trains.
  std::variant<double, std::vector<double>> residual_threshold = 0.005;
  std::string residual_dtype = "int16";
  int quantization_bit = 8;
  std::string mask_mode = "dynamic";
  // Time segment length in frames; <= 0 gives one segment.
  std::int64_t t_tile_size = -1;
  // A single multi-band file whose bands are the frames.
  bool bands_as_time = false;
  // Input layout for open_source; none infers it from the path.
  std::optional<std::string> dataset_mode = std::nullopt;
  std::optional<Json> layout = std::nullopt;
  // Multiplier from stored values to physical units: one number for every
  // band or one per band; none derives it from the source (its own scales,
  // else the band scale its files declare, else the default of its element
  // type). Derived from files that declare an offset, it is a ValueError
  // naming the file: one multiplier cannot express their values; so is a
  // frame whose file declares another scaling or unit than the first
  // frame's, naming both files. A data_scale other than that derived one sets
  // the files' own scaling and units aside (one line says what it sets aside)
  // and their frames may differ; one equal to it changes nothing.
  std::optional<std::vector<double>> data_scale = std::nullopt;
  // Inclusive physical range (low, high); values outside become no data.
  std::optional<std::array<double, 2>> valid_range = std::nullopt;
  // The container's global time span; also the frame dates of an input
  // without dates. Naive UTC: texts are parsed (and offsets applied) by the
  // caller, once.
  std::optional<DateTime> global_start_date = std::nullopt;
  std::optional<DateTime> global_end_date = std::nullopt;
  // Another name of xy_tile_size; when set it replaces it.
  std::optional<std::int64_t> tile_size = std::nullopt;
  int cords_norm_mode = 3;
  // Bake the "overview.tif" preview into a container of several chunks.
  bool bake_preview = true;
  std::int64_t preview_max_dim = 2048;
  // Read the next chunk on a worker thread while the current one trains;
  // false saves one slab of memory and loses the overlap.
  bool prefetch_chunks = true;
};

// Encodes `input_path` into the multi-chunk container `output_path` and
// returns the container's absolute path.
std::filesystem::path encode_tiled(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                                   const EncodeTiledOptions& options = {});

// Why the container of the calling thread's last encode_tiled has no preview
// although one was to be baked (the bake failed, on a full disk say, and the
// container was written without it), or none.
std::optional<std::string> last_preview_failure();

// While one lives, the encode_tiled calls on the calling thread leave unsaid
// the notes on how their input's files are read (DataSource::notes, as "band
// 4 is an alpha band: ..."), which they otherwise say before their chunk
// grid: the plan printed just before said them (auto_encode).
class InputNotesSaid {
 public:
  InputNotesSaid();
  ~InputNotesSaid();
  InputNotesSaid(const InputNotesSaid&) = delete;
  InputNotesSaid& operator=(const InputNotesSaid&) = delete;
  static bool active();

 private:
  bool before_;
};

// The size in bytes of the files the calling thread's last encode_tiled read
// (every file of the input it fingerprints), or none when it stopped before
// it knew them or a file could not be measured.
std::optional<std::uint64_t> last_input_bytes();

}  // namespace vesk
