#pragma once

// What keeps one encoding run from harming its input or another run: the
// output is refused when it would replace, join or hold the input; the
// working folder is held by one run at a time; the files a run reads are
// fingerprinted so that a rerun notices when they changed; and a plan that
// the machine or a reader could not hold is refused before anything is
// written. Internal to the tiled encoder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/json.hpp"

namespace vesk {

class DataSource;

namespace tiled {

// A ValueError, before anything is written, when the output or its working
// folder `parts_dir` is one of the input files, is the input folder, would be
// listed as an input of the input folder, holds the input, or when the output
// names an existing folder.
void check_output_apart_from_input(const std::filesystem::path& in_path, const std::filesystem::path& out_path,
                                   const std::filesystem::path& parts_dir, const DataSource& src);

// A FileExistsError naming the output and what it is, touching nothing, when
// the output exists and is neither a container nor an empty regular file: a
// run replaces a container only, never a file of the user's (a GeoTIFF named
// as the output by mistake, say). A damaged container whose first member is
// the container's metadata, as every writer of containers puts it, is a
// container. The command line's pack makes the same check.
void check_output_replaceable(const std::filesystem::path& out_path);

// The same for the file a configuration is saved to (`vesklib auto_encode
// --save-config`), touching nothing: an existing `config` is replaced only
// when it is an empty regular file or a configuration this program wrote
// (its first line is CONFIG_FILE_HEADING); anything else, a symbolic link
// included, is a FileExistsError naming it and what it is. A ValueError when
// it is the input `in_path` (none when empty) or, in an input folder, bears a
// name the folder's sources read as an input.
void check_config_file_replaceable(const std::filesystem::path& config, const std::filesystem::path& in_path);

// A ValueError naming the output and why, before anything is written, when
// the run could not make the output's folder (it, or the nearest folder above
// it that exists, is no folder) or could not write in it. Makes nothing.
void check_output_folder(const std::filesystem::path& out_path);

// Makes the output's folder and the missing folders above it; a RuntimeError
// naming the output when that fails. Returns the folders this call made,
// outermost first (none made by another process meanwhile), for
// remove_made_folders.
std::vector<std::filesystem::path> make_output_folder(const std::filesystem::path& out_path);

// Removes the folders make_output_folder made, deepest first, each only
// while it is an empty folder: a refused run leaves no folder it made behind,
// and anything anyone put into them since stays with the folders above it.
void remove_made_folders(const std::vector<std::filesystem::path>& made) noexcept;

// An exclusive advisory lock (flock) on "<working folder>/run.lock", held for
// the life of the object; the file names the holder's process. Other runs
// that find it held stop at once.
inline constexpr const char* RUN_LOCK_NAME = "run.lock";

// Why the lock file of `dir` is no run's, or none when a run may take it: it
// is absent, or a regular file of one link that is empty or holds what a run
// writes there ("process N on HOST"). Anything else (a hard link to a file
// of the user's, a file of other text, a folder, a link) a run must neither
// write into nor remove.
std::optional<std::string> foreign_lock_file(const std::filesystem::path& dir);
// The refusal of the lock file `lock`, which is `what` ("a folder", "a hard
// link to a file of 2 names", ...) and no run's.
std::string foreign_lock_refusal(const std::filesystem::path& lock, const std::string& what);

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock of `dir` (which exists), creating its lock file. A
  // RuntimeError naming the folder and the holding process when another run
  // holds it; a FileExistsError, touching nothing, when the lock file is no
  // run's (foreign_lock_file); none when the lock file vanished meanwhile
  // (the folder is being removed by the run that held it).
  static std::optional<FolderLock> take(const std::filesystem::path& dir);
  // Takes the lock of the folder `dir` this run has just made, creating its
  // lock file; none when another run's sweep of unfinished folders got to
  // the folder first (it holds the folder's lock, or removed the folder).
  static std::optional<FolderLock> take_new(const std::filesystem::path& dir);
  // The RuntimeError take() gives when another run holds the lock of `dir`
  // now; tries the lock without waiting and lets it go, making nothing.
  static void check_not_in_use(const std::filesystem::path& dir);

  bool owns() const { return fd_ >= 0; }
  // The locked folder was renamed to `dir` (the lock moves with its file).
  void follow(const std::filesystem::path& dir) { path_ = dir / RUN_LOCK_NAME; }
  // Drops the lock and removes the lock file.
  void release_and_remove() noexcept;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// What a run read: every input file (the source's file list, the input file,
// or every file under an input folder, the output's own files left out) with
// its size and modification time.
struct InputFingerprint {
  Json files = Json::array();  // [[path, size, mtime_ns], ...]
  std::string digest;          // of `files`
};
InputFingerprint fingerprint_inputs(const std::filesystem::path& in_path, const DataSource& src,
                                    const std::filesystem::path& out_path);

// How the inputs of an earlier run (its fingerprint list) differ from now:
// the first file changed, new or gone, as a short phrase.
std::string input_change(const Json& old_files, const Json& new_files);

// FNV-1a (64 bits) as 16 hex digits: the stamps of a run's blobs and the
// digests of its settings and inputs.
std::string fnv1a64_hex(std::span<const std::uint8_t> bytes);
std::string fnv1a64_hex(std::string_view text);

// Physical memory of the machine in bytes (0 when unknown).
std::uint64_t physical_memory_bytes();

}  // namespace tiled
}  // namespace vesk
