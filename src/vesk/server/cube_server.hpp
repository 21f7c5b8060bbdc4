#pragma once
// Cube service - manages loaded containers for the API.
//
// Service that manages loaded .vesk files and their reader instances.
// Thread-safe manager for multiple concurrent file loads.
// Each loaded file gets a unique UUID for subsequent API calls.
//
// This is where requests from other people reach the library, so:
// - `load` opens only containers whose path resolves (links followed) inside
//   the root folder given at construction. A relative path is taken
//   relative to that root, not to the working folder: with the root "out",
//   "out/a.vesk" is out/out/a.vesk and "a.vesk" is out/a.vesk. Every
//   refusal — outside the root, missing, not a container — raises the same
//   ValueError "cannot load '<path as given>'", followed for a relative path
//   by " (read as <root>/<path as given>)": where it looked, without the
//   root's own location on the server. The reason goes to the log (standard
//   error, "[cube_server] " lines) only, so a caller cannot probe which files
//   exist; the log line names the path tried, root included. A mode this
//   build cannot decode in is refused the same way, and so is a path holding
//   a NUL character (the file system would read it only up to the NUL); that
//   refusal writes the path with its control characters escaped.
// - Errors of a request name the cube by its identifier, never by its path
//   on the server; details go to the log. Everything logged from a request
//   has its control characters escaped ("\n", "\x1b", ...), so that a
//   path cannot forge log lines.
// - Identifiers are version 4 UUIDs drawn from the kernel's secure random
//   source; they can serve as capability tokens.
// - The number of loaded cubes and their estimated resident bytes are
//   bounded (CubeServiceOptions); a load beyond either bound is a ValueError.
// - Each compound operation is atomic under one registry lock; opening a
//   container runs outside it, so loads of different files proceed side by
//   side. Cubes are shared: a reader borrowed by a query stays alive until the
//   query ends, also when the cube is unloaded meanwhile.
//
// Every container, one chunk or many, is served through the dataset layer,
// so summaries and series describe the whole cube.
//
// JSON answers: values that are not numbers (NaN: no data) are written as
// null, which a JSON front end can carry.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"

namespace vesk {

class MultiChunkReaderShim;

struct CubeServiceOptions {
  // Most cubes loaded at once.
  std::size_t max_cubes = 32;
  // Bound of the summed resident estimates of the loaded cubes. A cube's
  // estimate is four times its file size: the decoded float32 weights, masks
  // and residual frames of a chunk take about that much of what it stores
  // compressed.
  std::uint64_t max_resident_bytes = std::uint64_t{8} << 30;
  // Most entries of a pixel_series `band_indices`, per band of the cube
  // (repeats allowed up to that many): a request may repeat bands, but
  // not without bound.
  std::size_t band_selection_per_band = 4;
};

class CubeService {
 public:
  // `allowed_root` must be an existing folder; it is resolved once, here.
  explicit CubeService(const std::filesystem::path& allowed_root, const CubeServiceOptions& options = {});
  ~CubeService();
  CubeService(const CubeService&) = delete;
  CubeService& operator=(const CubeService&) = delete;

  // Load a .vesk file and return a unique file ID. `mode`: native_wgpu,
  // native_cuda, native_cpu, or optional tcnn_cuda (another mode is the
  // reader's "Invalid mode" ValueError).
  std::string load(const std::string& file_path, const std::string& mode = "native_wgpu");
  // Check if a file is loaded.
  bool is_loaded(const std::string& file_id) const;
  // Get metadata for a loaded file (a copy of the summary made at load).
  // KeyError carrying the identifier when it is not loaded. Its "file_path"
  // is the file the cube was loaded from, relative to the root folder (links
  // resolved), so that it names nothing of the server outside the root.
  Json get_metadata(const std::string& file_id) const;
  // Get the reader for a loaded file: the dataset dressed as one reader. It
  // queries one thread at a time; pixel_series serialises its own use.
  std::shared_ptr<MultiChunkReaderShim> get_reader(const std::string& file_id) const;
  // One pixel's decoded history: {"series": [{"t", "t_index", "values"}...],
  // "bands": [...], "nan_mask"?: [...]}. `band_indices` null: every band;
  // negative positions count from the last band. IndexError for a row,
  // column or band outside the cube; ValueError for a cube without time
  // records or for more `band_indices` than band_selection_per_band times
  // the band count; VESKError naming the cube when decoding fails; NaN
  // values are null.
  Json pixel_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                    const std::optional<std::vector<std::int64_t>>& band_indices = std::nullopt,
                    bool apply_mask = true);
  // Unload a file and free resources: false when it was not loaded.
  bool unload(const std::string& file_id);
  // Unload all files and free resources; returns how many were loaded.
  std::size_t unload_all();
  // Number of currently loaded files.
  std::size_t loaded_count() const;

  // The cube metadata summary of a loaded reader (fifteen keys); its
  // "file_path" is the description's "source_path", empty when absent, until
  // load sets it.
  static Json extract_metadata(const MultiChunkReaderShim& reader);

 private:
  struct Cube;
  struct State;
  std::unique_ptr<State> state_;
};

// A fresh version 4 UUID in its 36-character text form, from the kernel's
// secure random source.
std::string random_uuid4();

}  // namespace vesk
