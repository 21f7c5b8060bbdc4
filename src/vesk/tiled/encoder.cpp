// encode_tiled: entry and cube description, chunk grid and run plan, the
// chunk training loop, and the assembly of the container.

#include "vesk/tiled/encoder.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/tiled/input_checks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/encoder/writer/assembly.hpp"
#include "vesk/format/affine.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/convert.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/interop/overview.hpp"
#include "vesk/planner/param_planner.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/chunk_trainings.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/tiled/run_guard.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace tiled {

namespace {

constexpr double kMiB = 1048576.0;
constexpr const char* kRunFormat = "vesk-tiled-run";
constexpr const char* kStampSuffix = ".stamp";
// The folder inside the working folder where the container is finished.
constexpr const char* kAssemblyDir = "container";

double clock_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

std::vector<std::uint8_t> read_whole(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw FileNotFoundError("cannot open " + p.string());
  f.seekg(0, std::ios::end);
  const auto len = static_cast<std::size_t>(f.tellg());
  f.seekg(0);
  std::vector<std::uint8_t> out(len);
  if (len && !f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(len))) {
    throw RuntimeError("cannot read " + p.string());
  }
  return out;
}

std::string date_text(const DateTime& d) { return d.strftime("%Y-%m-%dT%H:%M:%SZ"); }

// Frame times as stored: whole seconds, unless two frames fall in the same
// second, which then keep their microseconds so that no two frames share a text.
std::vector<std::string> frame_time_texts(const std::vector<DateTime>& dates) {
  std::vector<std::string> out;
  std::map<std::string, int> count;
  for (const auto& d : dates) ++count[out.emplace_back(date_text(d))];
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (count[out[i]] > 1) out[i] = dates[i].strftime("%Y-%m-%dT%H:%M:%S.%fZ");
  }
  return out;
}

Json bounds_json(const std::vector<Bounds>& b) {
  Json out = Json::array();
  for (const auto& [s, e] : b) out.push_back(Json::array({s, e}));
  return out;
}

// ---------------------------------------------------------- working folder ----

struct WorkingFolder {
  fs::path dir;
  std::string run_digest;
  std::set<ChunkId> reusable;
  // Held from the opening of the folder to the end of the run.
  FolderLock lock;
};

fs::path blob_path_of(const fs::path& dir, const std::string& chunk_file) {
  return dir / fs::path(chunk_file).filename();
}

fs::path stamp_path_of(const fs::path& blob) {
  fs::path s = blob;
  s += kStampSuffix;
  return s;
}

// The settings decide whether blobs are taken over; the list of input files
// beside them only names the file that changed.
Json run_record(const Json& settings, const Json& input_files) {
  return Json::object({{"format", kRunFormat}, {"version", 1}, {"settings", settings}, {"inputs", input_files}});
}

// The first top-level setting that differs, for the one line a mismatch prints.
std::string first_difference(const Json& old_settings, const Json& settings) {
  for (const auto& [k, v] : settings.items()) {
    if (!old_settings.is_object() || !old_settings.contains(k)) return k;
    if (json_dumps(old_settings[k]) != json_dumps(v)) return k;
  }
  return "settings";
}

// What killed writers left in the working folder: temporaries of blobs,
// stamps, the run record and the assembled container. A temporary whose
// writer is alive holds a lock and is kept.
void remove_stale_run_temporaries(const fs::path& dir) {
  constexpr std::size_t kTempSuffix = 18;  // ".<12 hex digits>.part"
  std::set<std::string> targets;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // A file a library derived from a temporary: "<temporary>.<6 characters>".
    if (name.size() > 7 && name[name.size() - 7] == '.' && name.substr(0, name.size() - 7).ends_with(".part")) {
      name.resize(name.size() - 7);
    }
    if (name.size() > kTempSuffix && name.ends_with(".part")) targets.insert(name.substr(0, name.size() - kTempSuffix));
  }
  for (const auto& t : targets) remove_stale_temporaries(dir / t);
}

// Blobs and stamps of a folder that carries our run record, with what killed
// writers left.
void remove_run_files(const fs::path& dir) {
  remove_stale_run_temporaries(dir);
  std::error_code ec;
  std::vector<fs::path> ours;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    const std::string name = e.path().filename().string();
    if (name.ends_with(".veskc") || name.ends_with(std::string(".veskc") + kStampSuffix)) ours.push_back(e.path());
  }
  for (const auto& p : ours) fs::remove(p, ec);
}

// Runs after each step of the working folder's removal: a test's hook may stop it there.
TestHook<const std::string&> g_removal_step;
// Runs after each step of the making of a new working folder, as the removal's hook does.
TestHook<const std::string&> g_creation_step;

// The run record goes last but for the lock, so a run killed part way
// through still finds a folder it made and takes it over; the lock goes
// just before the folder, so a run that finds the folder meanwhile is told
// that it is in use. A kill after either leaves the lock file alone or an
// empty folder, which the next run takes (open_working_folder).
void remove_working_folder(WorkingFolder& wf) {
  const fs::path& dir = wf.dir;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const fs::path name = e.path().filename();
    if (name != RUN_RECORD_NAME && name != RUN_LOCK_NAME) entries.push_back(e.path());
  }
  for (const auto& p : entries) {
    fs::remove_all(p, ec);
    g_removal_step("entry " + p.filename().string());
  }
  fs::remove(dir / RUN_RECORD_NAME, ec);
  g_removal_step("run record");
  wf.lock.release_and_remove();
  g_removal_step("lock file");
  fs::remove(dir, ec);
  g_removal_step("folder");
}

// Whether the entry is a regular file itself, not a link to one: all a run
// makes in its folders is such files, so a folder or a link under one of
// their names is someone else's.
bool plain_file(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_regular_file(e.symlink_status(ec));
}

// Whether the folder holds nothing but regular files of these names (and,
// with `record_temporaries`, temporaries of the run record).
bool holds_only(const fs::path& dir, std::initializer_list<const char*> names, bool record_temporaries = false) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const bool named = std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
    if (!named && !(record_temporaries && is_temporary_of(RUN_RECORD_NAME, name))) return false;
    if (!plain_file(e)) return false;
  }
  return !ec;
}

// Whether the folder (which has no run record) holds nothing to lose: only
// what a run leaves when it is killed after removing its run record (the
// lock file, or nothing at all) or while it writes the record into such a
// folder (the lock file and temporaries of the record), each a regular file.
// Such a folder is taken as the run's own.
bool holds_nothing_to_lose(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name != RUN_LOCK_NAME && !is_temporary_of(RUN_RECORD_NAME, name)) return false;
    if (!plain_file(e)) return false;
    if (name == RUN_LOCK_NAME && foreign_lock_file(dir)) return false;
  }
  return !ec;
}

// Folders "<working folder>.<12 hex digits>.part" that a run killed while
// creating its working folder left: nothing in them but the run record or its
// temporaries that no writer holds, and a lock file of a run, each a regular
// file. Each is removed under its lock, so that the run making it, should it
// still be alive, finds its folder taken and makes another; its record's
// temporaries are known stale only under that lock.
void remove_unfinished_folders(const fs::path& dir) {
  const std::string prefix = dir.filename().string() + ".";
  std::error_code ec;
  std::vector<fs::path> candidates;
  for (const auto& e : fs::directory_iterator(dir.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 17 || !name.ends_with(".part")) continue;
    if (fs::is_directory(e.symlink_status(ec))) candidates.push_back(e.path());
  }
  for (const auto& p : candidates) {
    // What a run makes while it creates its working folder: the run record,
    // its temporaries and the lock file.
    if (!holds_only(p, {RUN_RECORD_NAME, RUN_LOCK_NAME}, true)) continue;
    std::optional<FolderLock> lock;
    try {
      lock = FolderLock::take(p);
    } catch (const std::exception&) {
      continue;  // its run is alive, or its lock file is no run's
    }
    if (!lock) continue;
    remove_stale_temporaries(p / RUN_RECORD_NAME);
    if (holds_only(p, {RUN_RECORD_NAME, RUN_LOCK_NAME})) fs::remove_all(p, ec);
  }
}

// Why a blob cannot go into the container, or none; the blob's chunk
// metadata into `chunk_meta` (when given) when it can.
std::optional<std::string> blob_problem(const fs::path& blob, const std::string& digest,
                                        ChunkMeta* chunk_meta = nullptr) {
  const fs::path stamp_path = stamp_path_of(blob);
  std::error_code ec;
  if (!fs::is_regular_file(stamp_path, ec)) return std::string("no stamp of this run beside the blob");
  Json stamp;
  try {
    const auto bytes = read_whole(stamp_path);
    stamp = json_loads(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception& e) {
    return std::string("its stamp does not parse (") + e.what() + ")";
  }
  if (!stamp.is_object() || stamp.value("run", std::string()) != digest) {
    return std::string("the blob was made by a run with other settings");
  }
  const std::vector<std::uint8_t> bytes = read_whole(blob);
  if (!stamp.contains("size_bytes") || !stamp["size_bytes"].is_number_integer() ||
      stamp["size_bytes"].get<std::int64_t>() != static_cast<std::int64_t>(bytes.size())) {
    return fmt::format("the blob is {} bytes, its stamp says {}", bytes.size(),
                       stamp.contains("size_bytes") ? json_dumps(stamp["size_bytes"]) : std::string("nothing"));
  }
  if (stamp.value("fnv1a64", std::string()) != fnv1a64_hex(bytes)) {
    return std::string("the blob's bytes changed since it was written");
  }
  try {
    ChunkSections sections = read_chunk_bytes(bytes);
    if (chunk_meta) *chunk_meta = std::move(sections.chunk_meta);
  } catch (const std::exception& e) {
    return std::string("the blob does not parse (") + e.what() + ")";
  }
  return std::nullopt;
}

// The run record of a folder when it is one this encoder wrote, else none.
std::optional<Json> read_run_record(const fs::path& dir) {
  std::error_code ec;
  const fs::path record_path = dir / RUN_RECORD_NAME;
  if (!fs::is_regular_file(fs::symlink_status(record_path, ec))) return std::nullopt;
  Json old;
  try {
    const auto bytes = read_whole(record_path);
    old = json_loads(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!old.is_object() || old.value("format", std::string()) != kRunFormat || !old.contains("settings")) {
    return std::nullopt;
  }
  return old;
}

std::string not_made_by_a_run(const fs::path& dir) {
  return fmt::format(
      "{} exists but was not made by an encoding run (no run record {}); it is left as it is: move it away or "
      "choose another output",
      dir.string(), RUN_RECORD_NAME);
}

// A FileExistsError, touching nothing, when the working folder is there but
// no run may take it: it is no folder (a file, a link), it has no run record
// and holds more than a killed run leaves, or its lock file is no run's
// (foreign_lock_file). A folder with a run record is taken, of this run or of
// other settings. The dry run makes this check as the run does; the run
// makes it again as it opens the folder.
void check_working_folder(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (!fs::exists(status)) return;
  if (!fs::is_directory(status) || (!read_run_record(dir) && !holds_nothing_to_lose(dir))) {
    throw FileExistsError(not_made_by_a_run(dir));
  }
  if (const std::optional<std::string> kind = foreign_lock_file(dir)) {
    throw FileExistsError(foreign_lock_refusal(dir / RUN_LOCK_NAME, *kind));
  }
}

// Opens (or creates) the working folder of a run, takes its lock, and finds
// the blobs it can take over: those `chunk_of` maps to a chunk of this run.
// A folder without our run record is refused, never touched, unless it holds
// nothing to lose (an empty folder among them); a folder another run holds
// stops this one at once.
WorkingFolder open_working_folder(const fs::path& dir, const Json& settings, const Json& input_files,
                                  bool skip_existing,
                                  const std::function<std::optional<ChunkId>(const std::string&)>& chunk_of) {
  WorkingFolder wf{dir, fnv1a64_hex(json_dumps(settings)), {}, {}};
  const std::string record_text = json_dumps(run_record(settings, input_files), 2);
  std::error_code ec;
  // A folder may vanish between a look and the lock, when the run that held
  // it removes it: then look again.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 8) {
      throw RuntimeError(dir.string() + ": the working folder keeps vanishing while this run opens it");
    }
    const auto status = fs::symlink_status(dir, ec);
    if (!fs::exists(status)) {
      // The folder appears with its record and its held lock in place, so a
      // folder without a record is never ours and no other run slips in.
      // The temporary folder is locked before anything goes in, and another
      // run's sweep of unfinished folders takes only a folder it holds the
      // lock of: a folder swept before its lock was taken is made again.
      fs::create_directories(dir.parent_path());
      remove_unfinished_folders(dir);
      const fs::path tmp = unique_sibling(dir);
      try {
        fs::create_directory(tmp);
        g_creation_step("temporary folder made");
        std::optional<FolderLock> lock = FolderLock::take_new(tmp);
        if (!lock) {
          fs::remove_all(tmp, ec);
          continue;
        }
        atomic_write(tmp / RUN_RECORD_NAME, record_text);
        g_creation_step("temporary folder ready");
        fs::rename(tmp, dir);
        lock->follow(dir);
        wf.lock = std::move(*lock);
        return wf;
      } catch (...) {
        fs::remove_all(tmp, ec);
        // Another run made the folder meanwhile: it is taken as any existing
        // one. A refused run that made the output's folder removes it again
        // when it is empty: it is made anew.
        if (!fs::exists(fs::symlink_status(dir, ec)) && fs::is_directory(dir.parent_path(), ec)) throw;
      }
      continue;
    }
    // What a run killed as it removed its folder leaves (the lock file
    // alone, or an empty folder) holds nothing to lose: it is taken.
    check_working_folder(dir);
    std::optional<FolderLock> lock = FolderLock::take(dir);
    if (!lock) continue;
    wf.lock = std::move(*lock);
    break;
  }
  // Read again under the lock: the run that held it may have changed it.
  const std::optional<Json> old = read_run_record(dir);
  const fs::path record_path = dir / RUN_RECORD_NAME;
  if (!old) {
    if (!holds_nothing_to_lose(dir)) throw FileExistsError(not_made_by_a_run(dir));
    // Under the lock no other run writes a record here: its temporaries are a killed run's.
    remove_stale_temporaries(record_path);
    atomic_write(record_path, record_text);
    return wf;
  }
  if (json_dumps((*old)["settings"]) != json_dumps(settings)) {
    const std::string key = first_difference((*old)["settings"], settings);
    const bool holds_chunks =
        std::any_of(fs::directory_iterator(dir, ec), fs::directory_iterator(),
                    [](const fs::directory_entry& e) { return e.path().extension() == ".veskc" && plain_file(e); });
    if (!holds_chunks) {
      // A run refused before its first chunk was stored left its record alone.
      const std::string whose =
          (*old)["settings"].is_object() && !(*old)["settings"].contains("inputs")
              ? std::string("a run that predates input checks")
          : key == "inputs"
              ? fmt::format("a run on other input ({})", input_change(old->value("inputs", Json::array()), input_files))
              : fmt::format("a run with other settings ({} differs)", key);
      vesk::lib_print("[encode_tiled] working folder {} holds no chunk, only the record of {}; this run takes it\n",
                      dir.string(), whose);
    } else if ((*old)["settings"].is_object() && !(*old)["settings"].contains("inputs")) {
      // An earlier version wrote no input fingerprints: nothing tells whether
      // its chunks were trained on these files.
      vesk::lib_print(
          "[encode_tiled] working folder {} holds chunks of a run whose record predates input checks; they are "
          "trained again\n",
          dir.string());
    } else if (key == "inputs") {
      vesk::lib_print(
          "[encode_tiled] working folder {} holds chunks of other input ({} since they were trained); they are "
          "trained again\n",
          dir.string(), input_change(old->value("inputs", Json::array()), input_files));
    } else {
      vesk::lib_print(
          "[encode_tiled] working folder {} holds chunks of other settings ({} differs); they are trained again\n",
          dir.string(), key);
    }
    // Stale blobs go before the new record is written: a run killed in
    // between still finds the old record and clears the rest.
    remove_run_files(dir);
    atomic_write(record_path, record_text);
    return wf;
  }
  remove_stale_run_temporaries(dir);
  if (!skip_existing) return wf;
  std::set<ChunkId> present;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".veskc") || e.is_symlink(ec)) continue;
    if (const std::optional<ChunkId> id = chunk_of(name)) present.insert(*id);
  }
  for (const ChunkId& id : present) {
    const fs::path blob = blob_path_of(dir, encode_chunk_filename({id[0], id[1], id[2]}, {"time", "y", "x"}));
    std::optional<std::string> problem;
    try {
      problem = blob_problem(blob, wf.run_digest);
    } catch (const std::exception& e) {
      problem = std::string("the blob cannot be read (") + e.what() + ")";
    }
    if (problem) {
      vesk::lib_print("[encode_tiled] chunk {} is trained again: {}\n", id_text(id), *problem);
    } else {
      wf.reusable.insert(id);
    }
  }
  return wf;
}

void write_stamp(const fs::path& blob, const std::string& digest) {
  const std::vector<std::uint8_t> bytes = read_whole(blob);
  const Json stamp = Json::object(
      {{"run", digest}, {"size_bytes", static_cast<std::int64_t>(bytes.size())}, {"fnv1a64", fnv1a64_hex(bytes)}});
  atomic_write(stamp_path_of(blob), json_dumps(stamp, 2));
}

// The error's class, as the bake-skipped line names it.
std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const FileNotFoundError*>(&e)) return "FileNotFoundError";
  if (dynamic_cast<const FileExistsError*>(&e)) return "FileExistsError";
  if (dynamic_cast<const ImportError*>(&e)) return "ImportError";
  if (dynamic_cast<const NotImplementedError*>(&e)) return "NotImplementedError";
  if (dynamic_cast<const RuntimeError*>(&e)) return "RuntimeError";
  if (dynamic_cast<const TypeError*>(&e)) return "TypeError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const KeyError*>(&e)) return "KeyError";
  if (dynamic_cast<const IndexError*>(&e)) return "IndexError";
  if (dynamic_cast<const VESKError*>(&e)) return "VESKError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "Exception";
}

TestHook<const fs::path&> g_bake_hook;

// Why the calling thread's last run left its container without the preview
// it was to bake; the command line's result line says it.
thread_local std::optional<std::string> t_preview_failure;

// Whether an InputNotesSaid lives on the calling thread.
thread_local bool t_input_notes_said = false;

// The bytes of the files the calling thread's last run read, for the result
// line to set beside the container's.
thread_local std::optional<std::uint64_t> t_input_bytes;

std::optional<std::uint64_t> input_bytes(const InputFingerprint& inputs) {
  std::uint64_t total = 0;
  for (const Json& f : inputs.files) {
    if (!f.is_array() || f.size() < 2 || !f[1].is_number_integer() || f[1].get<std::int64_t>() < 0) return std::nullopt;
    total += static_cast<std::uint64_t>(f[1].get<std::int64_t>());
  }
  if (inputs.files.empty()) return std::nullopt;
  return total;
}

// The preview is finishing work: a failed bake leaves the container as
// written and the encoding succeeds. Returns why it failed, or none.
std::optional<std::string> bake_overview_step(const fs::path& out_path, std::int64_t max_dim) {
  try {
    g_bake_hook(out_path);
    bake_overview(out_path, {.max_dim = max_dim});
  } catch (const std::exception& e) {
    vesk::lib_warn("[encode_tiled] overview bake skipped ({}: {})\n", error_kind(e), e.what());
    return fmt::format("{}: {}", error_kind(e), e.what());
  }
  return std::nullopt;
}

// Renames the finished container over the output (one file system: the
// working folder lies beside it) and flushes the folder's entry.
void move_into_place(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw RuntimeError(
        fmt::format("cannot move {} into place at {}: {}", from.string(), to.string(), std::strerror(errno)));
  }
  const int fd = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

struct ChunkRecord {
  ChunkId id;
  Json bounds;
  std::string file;
  std::int64_t size_bytes;
  fs::path blob_path;
};

void check_options(const EncodeTiledOptions& o) {
  // The save options are checked before the first chunk trains, not at its save.
  check_save_settings(o.quantization_bit, o.mask_mode);
  if (o.overlap < 0) throw ValueError("overlap must be >= 0");
  if (o.t_overlap < 0) throw ValueError("t_overlap must be >= 0");
  // Readers refuse a container that widens its chunks past the largest
  // extent they index.
  if (o.overlap > MAX_EXTENT) throw ValueError(fmt::format("overlap must be <= {}", MAX_EXTENT));
  if (o.t_overlap > MAX_EXTENT) throw ValueError(fmt::format("t_overlap must be <= {}", MAX_EXTENT));
  if (o.valid_range && !((*o.valid_range)[0] <= (*o.valid_range)[1])) {
    throw ValueError(
        fmt::format("valid_range low {} must not be above high {}", (*o.valid_range)[0], (*o.valid_range)[1]));
  }
  if (o.params_override && !o.params_override->is_null() && !o.params_override->is_object()) {
    throw TypeError("params_override must be a dictionary");
  }
  if (o.layout && !o.layout->is_null() && !o.layout->is_object()) throw TypeError("layout must be a dictionary");
  check_run_settings(o);
  // Every chunk trains through the compressor: a train mode it does not
  // train would stop the run only once the first chunk was read.
  const Json mode = resolve_train_opts(
      o.params_override && o.params_override->is_object() ? *o.params_override : Json::object())["train_mode"];
  if (mode.is_string()) check_compressor_train_mode(mode.get<std::string>());
}

// The longest span of `bounds` widened by `halo` on both sides, clamped to [0, length).
std::int64_t widest(const std::vector<Bounds>& bounds, std::int64_t halo, std::int64_t length) {
  std::int64_t out = 0;
  for (const auto& [s, e] : bounds) {
    out = std::max(out, std::min(e + halo, length) - std::max<std::int64_t>(s - halo, 0));
  }
  return out;
}

std::string gib_text(double bytes) { return fmt::format("{:.1f} GB", bytes / (1024.0 * 1024.0 * 1024.0)); }

// Lengths of the spans of `bounds` widened by `halo`, with how many spans have each.
std::map<std::int64_t, std::uint64_t> span_counts(const std::vector<Bounds>& bounds, std::int64_t halo,
                                                  std::int64_t length) {
  std::map<std::int64_t, std::uint64_t> out;
  for (const auto& [s, e] : bounds) ++out[std::min(e + halo, length) - std::max<std::int64_t>(s - halo, 0)];
  return out;
}

// The chunks' blobs, and the container made of them beside them, must fit
// on the output's file system. Counted low: the spatial grid's weights of
// each chunk as planned, at the quantisation width, compressed eight times
// over; the blobs and the container take twice that.
void check_plan_disk(const Grid& grid, std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t C,
                     const EncodeTiledOptions& opts, const std::optional<std::set<std::array<std::int64_t, 2>>>& only_set,
                     const fs::path& out_dir) {
  // The folder is made only after this check: its nearest existing parent
  // tells the file system it will be on.
  fs::path on = out_dir;
  std::error_code ec;
  while (!fs::exists(on, ec) && on.has_relative_path()) on = on.parent_path();
  struct statvfs fsinfo {};
  if (::statvfs(on.c_str(), &fsinfo) != 0) return;
  const double free_bytes = static_cast<double>(fsinfo.f_bavail) * static_cast<double>(fsinfo.f_frsize);
  const std::size_t n_t = grid.t.size();
  const auto segments = span_counts(grid.t, n_t > 1 ? opts.t_overlap : 0, T);
  const std::vector<std::int64_t> rows_h = [&] {
    std::vector<std::int64_t> v;
    for (const auto& [s, e] : grid.rows) v.push_back(std::min(e + opts.overlap, H) - std::max<std::int64_t>(s - opts.overlap, 0));
    return v;
  }();
  const std::vector<std::int64_t> cols_h = [&] {
    std::vector<std::int64_t> v;
    for (const auto& [s, e] : grid.cols) v.push_back(std::min(e + opts.overlap, W) - std::max<std::int64_t>(s - opts.overlap, 0));
    return v;
  }();
  std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> tiles;
  if (only_set) {
    for (const auto& [r, c] : *only_set) {
      if (r >= 0 && c >= 0 && r < static_cast<std::int64_t>(rows_h.size()) &&
          c < static_cast<std::int64_t>(cols_h.size())) {
        ++tiles[{rows_h[static_cast<std::size_t>(r)], cols_h[static_cast<std::size_t>(c)]}];
      }
    }
  } else {
    for (const auto& [h, nh] : span_counts(grid.rows, opts.overlap, H)) {
      for (const auto& [w, nw] : span_counts(grid.cols, opts.overlap, W)) tiles[{h, w}] += nh * nw;
    }
  }
  double weights = 0, n_chunks = 0;
  for (const auto& [t_len, n_seg] : segments) {
    for (const auto& [hw, n_tiles] : tiles) {
      double params = 0;
      try {
        const ChunkModelParams cp = resolve_chunk_model_params(t_len, hw.first, hw.second, C, opts.params_override,
                                                               opts.gpu_mem_gb, opts.block_size);
        const Json& m = cp.model_params;
        params = static_cast<double>(_count_hash_params(
            m.at("xy_base_resolution").get<std::int64_t>(), m.at("xy_per_level_scale").get<double>(),
            m.at("xy_n_levels").get<std::int64_t>(), m.at("xy_hash_size").get<std::int64_t>(),
            m.at("xy_features_per_level").get<std::int64_t>(), 2));
      } catch (const std::exception&) {
        // Settings the chunk loop will refuse with its own message.
        return;
      }
      const double n = static_cast<double>(n_seg) * static_cast<double>(n_tiles);
      weights += n * params * opts.quantization_bit / 8.0;
      n_chunks += n;
    }
  }
  const double need = 2.0 * weights / 8.0;
  if (need > free_bytes) {
    throw ValueError(fmt::format(
        "this plan's {:.0f} chunks hold {} of weights: their blobs and the container need at least {} once "
        "compressed, more than the {} free on the file system of {}; choose a larger xy_tile_size or smaller "
        "networks, or free space",
        n_chunks, gib_text(weights), gib_text(need), gib_text(free_bytes), out_dir.string()));
  }
}

// A plan the machine could not hold, or whose container no reader could
// open, is refused before anything is written, with its figures.
void check_plan_fits(const Grid& grid, std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t C,
                     const EncodeTiledOptions& opts,
                     const std::optional<std::set<std::array<std::int64_t, 2>>>& only_set, ReadDType read_dtype,
                     std::int64_t xy_tile_size, const fs::path& out_dir) {
  const std::size_t n_t = grid.t.size();
  const std::int64_t t_halo = n_t > 1 ? opts.t_overlap : 0;
  const std::int64_t frames = widest(grid.t, t_halo, T);
  const std::int64_t rows = widest(grid.rows, opts.overlap, H);
  const std::int64_t cols = widest(grid.cols, opts.overlap, W);
  const std::string tiles_hint = "; choose a smaller xy_tile_size or t_tile_size";

  // A network output is one block of pixels: a block wider than every chunk holds nothing but padding.
  const auto [bh, bw] = opts.block_size;
  if (bh < 1 || bw < 1) {
    throw ValueError(fmt::format("block_size must hold two positive integers, got [{}, {}]", bh, bw));
  }
  if (bh > rows || bw > cols) {
    throw ValueError(
        fmt::format("block_size [{}, {}] is larger than the chunks of this plan ({} x {} pixels, halo "
                    "included); a block must fit in a chunk",
                    bh, bw, rows, cols));
  }

  std::uint64_t n_tiles = grid.rows.size() * grid.cols.size();
  if (only_set) {
    n_tiles = 0;
    for (const auto& [r, c] : *only_set) {
      if (r >= 0 && c >= 0 && r < static_cast<std::int64_t>(grid.rows.size()) &&
          c < static_cast<std::int64_t>(grid.cols.size())) {
        ++n_tiles;
      }
    }
  }
  const std::uint64_t n_chunks = n_tiles * n_t;
  // The slab of the largest chunk as it is read (values and no-data mask),
  // twice with the read-ahead; training needs more than that.
  const double value_bytes = read_dtype == ReadDType::float32 ? 4.0 : 2.0;
  const double slab = static_cast<double>(frames) * static_cast<double>(rows) * static_cast<double>(cols) *
                      (static_cast<double>(C) * value_bytes + 1.0);
  const bool ahead = opts.prefetch_chunks && n_chunks > 1;
  const double slabs = ahead ? 2.0 * slab : slab;
  const std::uint64_t memory = physical_memory_bytes();
  if (memory > 0 && slabs > static_cast<double>(memory)) {
    throw ValueError(fmt::format(
        "the largest chunk of this plan ({} frames x {} x {} pixels x {} bands) takes {} to read{}, more than the "
        "{} of memory of this machine{}",
        frames, rows, cols, C, gib_text(slabs), ahead ? " with the next one read ahead" : "",
        gib_text(static_cast<double>(memory)),
        xy_tile_size > 0 || opts.t_tile_size > 0 ? tiles_hint : "; set an xy_tile_size"));
  }

  // Every chunk is one entry of the manifest, which readers parse whole.
  Manifest probe;
  probe.chunk_grid = {{"time", AxisChunking{static_cast<std::int64_t>(n_t), true, 0}},
                      {"y", AxisChunking{static_cast<std::int64_t>(grid.rows.size()), true, 0}},
                      {"x", AxisChunking{static_cast<std::int64_t>(grid.cols.size()), true, 0}}};
  const std::size_t empty_bytes = probe.to_json(2).size();
  ChunkEntry last;
  last.id = {static_cast<std::int64_t>(n_t) - 1, static_cast<std::int64_t>(grid.rows.size()) - 1,
             static_cast<std::int64_t>(grid.cols.size()) - 1};
  last.bounds = {{"time", {T, T}}, {"y", {H, H}}, {"x", {W, W}}};
  last.file = encode_chunk_filename(last.id, {"time", "y", "x"});
  last.size_bytes = 1000000;
  probe.chunks.push_back(last);
  const double per_entry = static_cast<double>(probe.to_json(2).size() - empty_bytes);
  const double manifest_bytes = static_cast<double>(empty_bytes) + per_entry * static_cast<double>(n_chunks);
  if (manifest_bytes > static_cast<double>(MAX_JSON_MEMBER_BYTES)) {
    throw ValueError(fmt::format(
        "this plan has {} chunks ({} t-seg x {} row x {} col): its manifest would take {:.0f} MB, more than the {} MB "
        "a reader accepts; choose a larger xy_tile_size or t_tile_size",
        n_chunks, n_t, grid.rows.size(), grid.cols.size(), manifest_bytes / kMiB, MAX_JSON_MEMBER_BYTES >> 20));
  }
  check_plan_disk(grid, T, H, W, C, opts, only_set, out_dir);
}

// ---------------------------------------------------------------- the run ----
//
// One run in four steps, each reading what the previous ones settled:
// enter_run (paths and options, before the input is opened), check_entry (the
// cube the source describes), plan_run (grid, run record and working folder),
// train_chunks (one blob per chunk) and assemble_container (the container,
// baked in the working folder and moved into place).

using TileSet = std::set<std::array<std::int64_t, 2>>;

// Where the run reads and writes, resolved once.
struct RunPaths {
  fs::path in_path;
  fs::path out_path;
  fs::path parts_dir;  // "<output>.parts"
  std::int64_t xy_tile_size = 0;
};

// What the source and the options say about the cube, checked.
struct CubeEntry {
  std::int64_t T = 0, H = 0, W = 0, C = 0;
  std::optional<Affine> affine;
  std::optional<TileSet> only_set;
  std::vector<DateTime> dates;
  DateTime g_start, g_end;
  std::vector<double> data_scale;
  std::vector<std::string> band_names;
  Json override_json;
};

// The grid and the working folder of the run; the folder's lock lives as
// long as the plan.
struct RunPlan {
  std::vector<double> band_scales;
  Grid grid;
  std::size_t n_t = 0;
  ReadDType read_dtype = ReadDType::float16;
  // Every chunk of the run trains on log1p of its values when set.
  bool use_log = false;
  WorkingFolder wf;
  std::vector<ReadJob> read_jobs;
  double t0_all = 0;
};

// Paths and options; nothing is made here: the output's folder is made only
// once the run has passed its checks (plan_run).
RunPaths enter_run(const fs::path& input_path, const fs::path& output_path, const EncodeTiledOptions& opts) {
  RunPaths paths;
  check_input_path(input_path);
  paths.in_path = resolved(input_path);
  paths.out_path = resolved(output_path);
  paths.xy_tile_size = opts.tile_size ? *opts.tile_size : opts.xy_tile_size;
  check_options(opts);
  paths.parts_dir = parts_dir_for(paths.out_path);
  return paths;
}

// The frame dates of the run: the source's, or evenly spread over the
// requested span.
std::vector<DateTime> frame_dates(const DataSource& src, const fs::path& in_path, const EncodeTiledOptions& opts) {
  const std::int64_t T = src.T;
  std::vector<DateTime> dates;
  if (src.dates) {
    dates = *src.dates;
    if (static_cast<std::int64_t>(dates.size()) != T) {
      throw ValueError(fmt::format("{}: the source has {} dates for {} frames", in_path.string(), dates.size(), T));
    }
    return dates;
  }
  const DateTime gs = opts.global_start_date.value_or(DateTime(2025, 1, 1));
  if (T == 1) return {gs};
  const DateTime ge = opts.global_end_date.value_or(gs.add_days(T - 1));
  const std::int64_t span_us = (ge - gs).count();
  for (std::int64_t i = 0; i < T; ++i) {
    const double off = static_cast<double>(span_us) * static_cast<double>(i) / static_cast<double>(T - 1);
    dates.push_back(gs.add_microseconds(static_cast<std::int64_t>(std::llround(off))));
  }
  return dates;
}

// The cube as the source describes it, refused here when the run could not
// finish with it. Tells the source whether its frames must share the first
// frame's band scaling (not under a data_scale of the caller's own).
CubeEntry check_entry(DataSource& src, const RunPaths& paths, const EncodeTiledOptions& opts) {
  const fs::path& in_path = paths.in_path;
  check_output_apart_from_input(in_path, paths.out_path, paths.parts_dir, src);
  check_output_replaceable(paths.out_path);

  CubeEntry e;
  e.H = src.H;
  e.W = src.W;
  e.T = src.T;
  e.C = src.C;
  const std::int64_t T = e.T, C = e.C;
  if (T <= 0) throw ValueError(in_path.string() + ": the input has no frames");
  if (src.sensor_ids && static_cast<std::int64_t>(src.sensor_ids->size()) != T) {
    throw ValueError(
        fmt::format("{}: the source has {} sensor ids for {} frames", in_path.string(), src.sensor_ids->size(), T));
  }
  if (src.transform) {
    e.affine = Affine::from_iterable(std::span<const double>(src.transform->data(), 6));
    // What readers refuse is not written: a transform that places no pixel.
    const std::vector<double> t = e.affine->to_list();
    const bool finite = std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); });
    if (!finite || e.affine->singular()) {
      throw ValueError(fmt::format("{}: the geotransform {} {}; a container needs one that maps pixels onto an area",
                                   in_path.string(), json_dumps(e.affine->to_object()),
                                   finite ? "is singular (a*e - b*d is 0)" : "holds a number that is not finite"));
    }
  }
  if (opts.only_tiles) e.only_set.emplace(opts.only_tiles->begin(), opts.only_tiles->end());

  e.dates = frame_dates(src, in_path, opts);
  check_frame_dates(in_path, e.dates, src.files());
  e.g_start = opts.global_start_date.value_or(*std::min_element(e.dates.begin(), e.dates.end()));
  e.g_end = opts.global_end_date.value_or(*std::max_element(e.dates.begin(), e.dates.end()));
  // Recording another end than the one asked for would change the time axis unnoticed.
  if (opts.global_end_date && *opts.global_end_date < e.g_start) {
    throw ValueError(fmt::format("global_end_date {} is before the start of the run, {}{}",
                                 opts.global_end_date->isoformat(), e.g_start.isoformat(),
                                 opts.global_start_date ? " (global_start_date)" : " (the first frame's date)"));
  }
  if (e.g_end <= e.g_start) e.g_end = e.g_start.add_days(1);

  // A scale the files declare is what their numbers mean: it wins over the
  // type's default. A scaling one factor cannot express (an offset) is
  // refused unless the caller gives the scale.
  const fs::path& scaling_file = src.files() && !src.files()->empty() ? src.files()->front() : in_path;
  std::optional<double> declared;
  bool one_scale = true;
  try {
    declared = single_declared_scale(src.band_scaling, scaling_file);
  } catch (const ValueError&) {
    if (!opts.data_scale && !src.scales) throw;
    one_scale = false;
  }
  const double files_or_type = declared.value_or(dtype_scale(src.dtype).value_or(1.0));
  if (opts.data_scale) {
    check_scale_per_band(*opts.data_scale, C);
    e.data_scale = *opts.data_scale;
    // A data_scale that is the scale the run takes without one (a plan's,
    // say) is the files' scale, and every frame must declare it as the
    // first does. Another sets the files' own scaling aside, once said.
    const bool own = !one_scale || std::any_of(e.data_scale.begin(), e.data_scale.end(),
                                               [&](double s) { return s != files_or_type; });
    if (own && !src.scales) {
      src.frames_share_scaling = false;
      std::string given;
      for (double s : e.data_scale) given += (given.empty() ? "" : ", ") + float_repr(s);
      if (e.data_scale.size() != 1) given = "[" + given + "]";
      const std::string line = scaling_set_aside_line("data_scale " + given, e.data_scale, src.band_scaling,
                                                      src.band_labels.value_or(std::vector<BandLabels>{}));
      if (!line.empty()) vesk::lib_warn("[encode_tiled] {}\n", line);
    }
  } else if (src.scales) {
    e.data_scale = {1.0};
  } else {
    e.data_scale = {files_or_type};
  }
  if (opts.save_residuals) check_threshold_per_band(opts.residual_threshold, C, src.notes);

  bool names_from_override = false;
  e.override_json = opts.params_override && opts.params_override->is_object() ? *opts.params_override : Json::object();
  const Json& override_json = e.override_json;
  if (override_json.contains("band_names") && override_json["band_names"].is_array() &&
      !override_json["band_names"].empty()) {
    for (const auto& n : override_json["band_names"]) {
      e.band_names.push_back(n.is_string() ? n.get<std::string>() : json_dumps(n));
    }
    names_from_override = true;
  } else if (src.band_names && !src.band_names->empty()) {
    e.band_names = *src.band_names;
  } else {
    for (std::int64_t b = 0; b < C; ++b) e.band_names.push_back("B" + std::to_string(b + 1));
  }
  // Every chunk records the names: a short list would fail only at the
  // assembly, after every chunk trained.
  if (static_cast<std::int64_t>(e.band_names.size()) < C) {
    throw ValueError(fmt::format("{} names {} band(s) for the {} bands of {}",
                                 names_from_override ? "params_override 'band_names'" : "the source's band names",
                                 e.band_names.size(), C, in_path.string()));
  }
  return e;
}

// Everything that changes what a chunk blob holds; a working folder made
// under other values is not taken over.
Json run_settings(const DataSource& src, const RunPaths& paths, const CubeEntry& e, const RunPlan& plan,
                  const EncodeTiledOptions& opts) {
  Json settings = Json::object();
  settings["input"] = paths.in_path.string();
  settings["dataset_mode"] = opts.dataset_mode ? Json(*opts.dataset_mode) : Json(nullptr);
  settings["bands_as_time"] = opts.bands_as_time;
  settings["layout"] = opts.layout ? *opts.layout : Json(nullptr);
  settings["source"] = Json::object({{"name", src.name},
                                     {"dtype", src.dtype},
                                     {"shape", Json::array({e.T, e.H, e.W, e.C})},
                                     {"crs", src.crs ? Json(*src.crs) : Json(nullptr)},
                                     {"transform", e.affine ? Json(e.affine->to_list()) : Json(nullptr)},
                                     {"nodata", src.nodata ? Json(*src.nodata) : Json(nullptr)},
                                     {"sensor_ids", src.sensor_ids ? Json(*src.sensor_ids) : Json(nullptr)}});
  {
    Json d = Json::array();
    for (const auto& x : e.dates) d.push_back(x.isoformat());
    settings["dates"] = std::move(d);
  }
  const Grid& grid = plan.grid;
  settings["grid"] =
      Json::object({{"time", bounds_json(grid.t)}, {"y", bounds_json(grid.rows)}, {"x", bounds_json(grid.cols)}});
  settings["overlap"] = opts.overlap;
  settings["t_overlap"] = plan.n_t > 1 ? opts.t_overlap : 0;
  settings["block_size"] = opts.block_size;
  settings["params_override"] = e.override_json;
  settings["gpu_mem_gb"] = opts.gpu_mem_gb ? Json(*opts.gpu_mem_gb) : Json(nullptr);
  settings["save_residuals"] = opts.save_residuals;
  settings["residual_threshold"] = std::visit([](const auto& v) { return Json(v); }, opts.residual_threshold);
  settings["residual_dtype"] = opts.residual_dtype;
  settings["quantization_bit"] = opts.quantization_bit;
  settings["mask_mode"] = opts.mask_mode;
  settings["data_scale"] = e.data_scale;
  settings["band_scales"] = plan.band_scales;
  settings["valid_range"] = opts.valid_range ? Json(*opts.valid_range) : Json(nullptr);
  settings["cords_norm_mode"] = opts.cords_norm_mode;
  settings["band_names"] = e.band_names;
  settings["read_dtype"] = plan.read_dtype == ReadDType::float32 ? "float32" : "float16";
  return settings;
}

const std::vector<std::string> kChunkAxes = {"time", "y", "x"};

std::string chunk_file_of(const ChunkId& id) { return encode_chunk_filename({id[0], id[1], id[2]}, kChunkAxes); }

// The output's folder checked, the chunk grid (printed when `say` is set),
// the checks of the plan against memory, manifest and disk, and the working
// folder checked: the last refusals before anything is written.
RunPlan settle_plan(const RunPaths& paths, const CubeEntry& e, const DataSource& src, const EncodeTiledOptions& opts,
                    bool say) {
  const std::int64_t H = e.H, W = e.W, T = e.T, C = e.C;
  check_output_folder(paths.out_path);
  RunPlan plan;
  if (src.scales) {
    plan.band_scales = *src.scales;
  } else {
    plan.band_scales = e.data_scale;
    if (plan.band_scales.size() == 1 && C > 1) plan.band_scales.assign(static_cast<std::size_t>(C), plan.band_scales[0]);
  }
  plan.grid = chunk_grid(T, H, W, paths.xy_tile_size, opts.t_tile_size);
  const Grid& grid = plan.grid;
  if (opts.only_tiles) {
    // An entry outside the grid would silently train nothing for it.
    for (const auto& [r, c] : *opts.only_tiles) {
      if (r < 0 || c < 0 || r >= static_cast<std::int64_t>(grid.rows.size()) ||
          c >= static_cast<std::int64_t>(grid.cols.size())) {
        throw ValueError(fmt::format("only_tiles entry [{}, {}] is outside the chunk grid of {} rows x {} columns", r,
                                     c, grid.rows.size(), grid.cols.size()));
      }
    }
  }
  plan.n_t = grid.t.size();
  if (say) {
    if (!InputNotesSaid::active()) {
      for (const std::string& note : src.notes) vesk::lib_print("[encode_tiled] {}\n", note);
    }
    vesk::lib_print("{}", tiling_summary(src.name, T, H, W, C, src.dtype, grid));
    std::fflush(stdout);
  }

  const Json run_opts = resolve_train_opts(e.override_json);
  // The residual track promises a bound against the input: its errors are
  // measured on the slab as read, so the slab keeps the input's values
  // (float16 rounding alone moves 300 by 0.125, 2000 by 0.5).
  const bool train_f32 = run_opts["train_dtype"].is_string() && run_opts["train_dtype"] == "float32";
  plan.read_dtype = train_f32 || opts.save_residuals ? ReadDType::float32 : ReadDType::float16;
  plan.use_log = format_detail::truthy(run_opts["use_log"]);
  check_scale_keeps_values(src, e.data_scale, plan.read_dtype == ReadDType::float16);
  check_plan_fits(grid, T, H, W, C, opts, e.only_set, plan.read_dtype, paths.xy_tile_size,
                  paths.out_path.parent_path());
  check_working_folder(paths.parts_dir);
  return plan;
}

// What a value of `src` is no data for, as the run reads it, and how one of
// its bands is left out.
std::pair<std::string, std::string> no_data_words(const DataSource& src, const EncodeTiledOptions& opts) {
  std::string causes;
  if (src.nodata && !std::isnan(*src.nodata)) causes = fmt::format("the nodata value {:.6g}, ", *src.nodata);
  causes += opts.valid_range ? fmt::format("NaN, masked or outside data.input_valid_range [{:.6g}, {:.6g}]",
                                           (*opts.valid_range)[0], (*opts.valid_range)[1])
                             : std::string("NaN or masked");
  // The year files of several variables take one band from each variable;
  // a file's bands are all read.
  const std::string how = src.name == "dual_var_multiband"
                              ? " (drop its variable from layout \"variables\")"
                              : " of the input (every band of a file is read: write the files without it, with "
                                "gdal_translate -b, say)";
  return {causes, how};
}

// Floating-point files may hold anything, and only their values tell whether
// every chunk's values come back and whether any pixel holds data: they are
// read once, chunk by chunk, before any chunk trains, so that a refused run
// has trained nothing and made nothing. So are those of files of integers
// that may lose values or whose pixels may be no data.
void check_values_before_training(DataSource& src, const fs::path& in_path, const CubeEntry& e, const RunPlan& plan,
                                  const EncodeTiledOptions& opts) {
  const bool gaps = pixels_may_lack_data(src, in_path, opts.valid_range.has_value());
  if (!values_need_reading(src.dtype, e.data_scale, gaps, plan.use_log)) return;
  const std::vector<ReadJob> jobs =
      plan_read_jobs(plan.grid, e.T, e.H, e.W, opts.overlap, opts.t_overlap, e.only_set, {});
  std::optional<ProgressBar> bar;
  if (jobs.size() > 1) {
    // Off a terminal the bar prints only now and then: a log shows the pass
    // begin in a line of its own, as it shows the other phases begin.
    vesk::lib_print("[encode_tiled] checking the values of {} chunks before training\n", jobs.size());
    std::fflush(stdout);
    bar.emplace("Checking the values of " + src.name, static_cast<std::int64_t>(jobs.size()),
                ProgressOptions{.unit = "chunk"});
  }
  const std::size_t C = static_cast<std::size_t>(e.C);
  std::vector<bool> has_data(C, false), has_gaps(C, false);
  std::vector<double> least(C, std::numeric_limits<double>::infinity());
  std::vector<NoiseTally> noise(C);
  std::vector<double> scale(C, 1.0);  // the data_scale entry of each band, one for all or one each
  for (std::size_t b = 0; b < C && !e.data_scale.empty(); ++b)
    scale[b] = e.data_scale[e.data_scale.size() == 1 ? 0 : b];
  bool pixel_has_data = false;
  try {
    for (const ReadJob& job : jobs) {
      const ChunkData data = check_chunk_volume(src, job, e.data_scale, opts.valid_range, plan.read_dtype);
      pixel_has_data = pixel_has_data || data.pixel_has_data;
      for (std::size_t b = 0; b < C && b < data.band_has_data.size(); ++b) {
        has_data[b] = has_data[b] || data.band_has_data[b];
        has_gaps[b] = has_gaps[b] || data.band_has_gaps[b];
        least[b] = std::min(least[b], data.band_least[b]);
        if (data.band_values[b]) noise[b].add(*data.band_values[b], scale[b]);
      }
      if (bar) bar->update(1);
    }
  } catch (const SettingError&) {
    throw;  // named after its setting, as the caller names settings
  } catch (const ValueError& err) {
    throw ValueError(in_path.string() + ": " + err.what());
  }
  if (bar) bar->close();
  // log1p of a value at or below -1 is no number: such a band would train
  // without those values and read back what it never held there.
  if (plan.use_log) {
    for (std::size_t b = 0; b < C; ++b) {
      if (const auto refusal = log_refusal(fmt::format("band {}", b + 1), least[b], "use_log")) {
        throw ValueError(in_path.string() + ": " + *refusal);
      }
    }
  }
  // One line a band, over its chunks, for what reads back as noise.
  for (std::size_t b = 0; b < C; ++b) {
    if (const auto line = noise[b].line(fmt::format("band {}", b + 1), b + 1)) {
      vesk::lib_print("[encode_tiled] {}\n", *line);
    }
  }
  std::fflush(stdout);
  // A source that keeps each band's gaps apart has a pixel of data wherever
  // a band has data.
  if (pixel_has_data || src.keep_channel_nan) return;
  const auto [causes, how] = no_data_words(src, opts);
  if (const auto refusal =
          no_pixel_refusal(has_data, has_gaps, causes, how, opts.valid_range ? "data.input_valid_range" : "")) {
    throw ValueError(in_path.string() + ": " + *refusal);
  }
}

// The folders a run made for its output: they go again, each while empty,
// unless the run puts its container there (remove_made_folders).
struct MadeFolders {
  std::vector<fs::path> made;
  bool kept = false;
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    if (!kept) remove_made_folders(made);
  }
};

// The plan, then the working folder opened (and locked) for this run's
// settings. Every check the dry run makes comes before anything is made.
RunPlan plan_run(DataSource& src, const RunPaths& paths, const CubeEntry& e, const EncodeTiledOptions& opts,
                 MadeFolders& folders) {
  const std::int64_t H = e.H, W = e.W, T = e.T;
  RunPlan plan = settle_plan(paths, e, src, opts, true);
  const Grid& grid = plan.grid;
  // The dry run's last checks, in its order: a working folder another run
  // holds (taken for good below), and a frame the first chunk's read would
  // refuse (another size, bands or type than the first).
  FolderLock::check_not_in_use(paths.parts_dir);
  check_every_frame_reads(src);
  check_values_before_training(src, paths.in_path, e, plan, opts);
  folders.made = make_output_folder(paths.out_path);

  Json settings = run_settings(src, paths, e, plan, opts);
  // The files read: a rerun after they changed trains again.
  const InputFingerprint inputs = fingerprint_inputs(paths.in_path, src, paths.out_path);
  settings["inputs"] = Json::object({{"files", inputs.files.size()}, {"fnv1a64", inputs.digest}});
  t_input_bytes = input_bytes(inputs);

  // The chunk of this run a blob in the working folder belongs to, if any.
  const auto chunk_of = [&](const std::string& blob_name) -> std::optional<ChunkId> {
    try {
      const auto [names, index] = decode_chunk_filename(blob_name);
      if (names != kChunkAxes || index.size() != 3) return std::nullopt;
      const ChunkId id{index[0], index[1], index[2]};
      if (id[0] < 0 || id[1] < 0 || id[2] < 0 || id[0] >= static_cast<std::int64_t>(plan.n_t) ||
          id[1] >= static_cast<std::int64_t>(grid.rows.size()) ||
          id[2] >= static_cast<std::int64_t>(grid.cols.size())) {
        return std::nullopt;
      }
      if (e.only_set && !e.only_set->count({id[1], id[2]})) return std::nullopt;
      if (blob_path_of(paths.parts_dir, chunk_file_of(id)).filename() != blob_name) return std::nullopt;
      return id;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  plan.wf = open_working_folder(paths.parts_dir, settings, inputs.files, opts.skip_existing, chunk_of);

  plan.t0_all = clock_seconds();
  plan.read_jobs = plan_read_jobs(grid, T, H, W, opts.overlap, opts.t_overlap, e.only_set, plan.wf.reusable);
  return plan;
}

// Trains every chunk of the plan the working folder does not already hold,
// one blob (and its stamp) each, while the next chunk is read ahead; several
// chunks train at once when the machine has the cores and memory for them.
// Closes the source. The records come in the grid's order however the
// trainings end.
std::vector<ChunkRecord> train_chunks(DataSource& src, const RunPaths& paths, const CubeEntry& e, RunPlan& plan,
                                      const EncodeTiledOptions& opts) {
  const std::int64_t H = e.H, W = e.W, T = e.T, C = e.C;
  const Grid& grid = plan.grid;
  const std::size_t n_t = plan.n_t;
  const std::string src_dtype_str = src.dtype;
  // One slot per chunk visited, filled when its blob is stamped (or found).
  std::vector<std::optional<ChunkRecord>> slots;
  {
    const std::size_t to_train = plan.read_jobs.size();
    ChunkPrefetcher volumes(std::move(plan.read_jobs), src, e.data_scale, opts.valid_range, opts.prefetch_chunks,
                            plan.read_dtype, plan.use_log);
    // Each chunk has bars of its own; a long run also says where it stands.
    const std::int64_t n_chunks =
        static_cast<std::int64_t>(n_t) * (e.only_set ? static_cast<std::int64_t>(e.only_set->size())
                                                     : static_cast<std::int64_t>(grid.rows.size() * grid.cols.size()));
    RunProgress run_progress("[encode_tiled] chunk", n_chunks);
    const std::uint64_t memory = physical_memory_bytes();
    const std::size_t max_running = std::max<std::size_t>(1, std::min(concurrent_training_limit(), to_train));
    // Lines of chunks training side by side say which chunk they are about.
    const bool side_by_side = max_running > 1;
    // Called with the report mutex held once trainings may be running.
    const auto overall = [&](bool worked) {
      const std::string line = run_progress.step_done(worked);
      if (n_chunks > 1) vesk::lib_print("{}\n", line);
    };
    // Declared after everything its trainings use: when this thread leaves
    // with an error (a chunk that cannot be read), the trainings still
    // running are waited for before any of it goes.
    ChunkTrainings trainings(max_running, static_cast<double>(memory) / 2.0);
    bool stopped = false;
    for (std::size_t ti = 0; ti < n_t && !stopped; ++ti) {
      const auto [ts, te] = grid.t[ti];
      const std::int64_t tsh = n_t > 1 ? std::max<std::int64_t>(ts - opts.t_overlap, 0) : ts;
      const std::int64_t teh = n_t > 1 ? std::min<std::int64_t>(te + opts.t_overlap, T) : te;
      const std::vector<DateTime> dates_seg(e.dates.begin() + tsh, e.dates.begin() + teh);
      const DateTime seg_start = dates_seg.front();
      DateTime seg_end = dates_seg.back();
      if (seg_end <= seg_start) seg_end = seg_start.add_days(1);
      for (std::size_t ri = 0; ri < grid.rows.size() && !stopped; ++ri) {
        const auto [rs, re] = grid.rows[ri];
        for (std::size_t ci = 0; ci < grid.cols.size(); ++ci) {
          const auto [cs, ce] = grid.cols[ci];
          const ChunkId id{static_cast<std::int64_t>(ti), static_cast<std::int64_t>(ri), static_cast<std::int64_t>(ci)};
          if (e.only_set && !e.only_set->count({id[1], id[2]})) continue;
          const std::string chunk_file = chunk_file_of(id);
          const fs::path blob_path = blob_path_of(paths.parts_dir, chunk_file);
          const Json bounds = Json::object(
              {{"time", Json::array({ts, te})}, {"y", Json::array({rs, re})}, {"x", Json::array({cs, ce})}});
          const std::int64_t rs_h = std::max<std::int64_t>(rs - opts.overlap, 0), re_h = std::min(re + opts.overlap, H);
          const std::int64_t cs_h = std::max<std::int64_t>(cs - opts.overlap, 0), ce_h = std::min(ce + opts.overlap, W);
          const std::size_t slot = slots.size();
          {
            std::lock_guard lock(trainings.report_mutex());  // trainings fill their slots meanwhile
            slots.emplace_back();
          }

          if (plan.wf.reusable.count(id)) {
            const auto sz = static_cast<std::int64_t>(fs::file_size(blob_path));
            std::lock_guard lock(trainings.report_mutex());
            vesk::lib_print("[encode_tiled] chunk {} skip existing ({})\n", id_text(id),
                            human_bytes(static_cast<double>(sz)));
            slots[slot] = ChunkRecord{id, bounds, chunk_file, sz, blob_path};
            overall(false);
            continue;
          }
          const double t0 = clock_seconds();
          auto item = volumes.next();
          if (!item) throw RuntimeError("chunk prefetch ended before chunk " + id_text(id));
          if (item->first != id) throw RuntimeError("chunk prefetch order mismatch");
          ChunkVolume chunk = std::move(item->second);
          item.reset();
          // A chunk's minutes are its read and its training, not its wait for room.
          const double read_seconds = clock_seconds() - t0;
          const std::string dims = fmt::format("{}x{}x{}", teh - tsh, re_h - rs_h, ce_h - cs_h);
          if (std::all_of(chunk.mask.begin(), chunk.mask.end(), [](bool b) { return b; })) {
            std::lock_guard lock(trainings.report_mutex());
            vesk::lib_print("[encode_tiled] chunk {} {} -> all nodata, skipped\n", id_text(id), dims);
            overall(true);
            continue;
          }
          ChunkModelParams cp = resolve_chunk_model_params(teh - tsh, re_h - rs_h, ce_h - cs_h, C, opts.params_override,
                                                           opts.gpu_mem_gb, opts.block_size);
          if (teh - tsh <= 1) cp.model_params["disable_temporal"] = true;
          std::optional<std::vector<double>> trans_list;
          if (e.affine) {
            trans_list = e.affine->translate_pixel(static_cast<double>(cs_h), static_cast<double>(rs_h)).to_list();
          }
          std::optional<std::vector<std::int64_t>> sensor_seg;
          // The list was checked against the frames at the entry.
          if (src.sensor_ids) sensor_seg.emplace(src.sensor_ids->begin() + tsh, src.sensor_ids->begin() + teh);

          const double bytes = training_bytes(chunk, cp.model_params);
          TrainChunkArgs args{.dates_seg = dates_seg,
                              .seg_start = seg_start,
                              .seg_end = seg_end,
                              .model_params = std::move(cp.model_params),
                              .epochs = std::move(cp.epochs),
                              .lr = std::move(cp.lr),
                              .quantization_bit = opts.quantization_bit,
                              .mask_mode = opts.mask_mode,
                              .save_residuals = opts.save_residuals,
                              .residual_threshold = opts.residual_threshold,
                              .residual_dtype = opts.residual_dtype,
                              .block_size = opts.block_size,
                              .transform_list = trans_list,
                              .crs = src.crs,
                              .band_names = e.band_names,
                              .blob_path = blob_path,
                              .cords_norm_mode = opts.cords_norm_mode,
                              .train_opts = std::move(cp.train_opts),
                              .band_scales = plan.band_scales,
                              .src_dtype = src_dtype_str,
                              .sensor_ids = std::move(sensor_seg),
                              .sensors = src.sensors,
                              .valid_range = opts.valid_range};
          if (!trainings.wait_for_room(bytes)) {
            stopped = true;  // a chunk failed: the run ends once those running are done
            break;
          }
          std::string halo = opts.overlap != 0 ? fmt::format("+{}px", opts.overlap) : std::string();
          if (opts.t_overlap != 0 && n_t > 1) halo += fmt::format("+{}f", opts.t_overlap);
          if (!halo.empty()) halo += " halo ";
          trainings.start(bytes, "chunk " + id_text(id),
                          [&, id, slot, read_seconds, bounds, chunk_file, blob_path, dims, halo,
                           chunk = std::make_shared<ChunkVolume>(std::move(chunk)),
                           args = std::make_shared<TrainChunkArgs>(std::move(args))] {
                            const double started = clock_seconds();
                            std::int64_t sz = 0;
                            {
                              std::optional<LibraryLinePrefix> prefix;
                              if (side_by_side) prefix.emplace(fmt::format("[chunk {}] ", id_text(id)));
                              run_chunk_training_hook(id);
                              sz = train_chunk(std::move(*chunk), *args);
                            }
                            write_stamp(blob_path, plan.wf.run_digest);
                            const double dt = (read_seconds + clock_seconds() - started) / 60.0;
                            std::lock_guard lock(trainings.report_mutex());
                            vesk::lib_print("[encode_tiled] chunk {} {} {}-> {} / {:.1f} min\n", id_text(id), dims,
                                            halo, human_bytes(static_cast<double>(sz)), dt);
                            slots[slot] = ChunkRecord{id, bounds, chunk_file, sz, blob_path};
                            overall(true);
                          });
        }
      }
    }
    trainings.finish();
    volumes.close();
  }
  src.close();
  std::vector<ChunkRecord> records;
  for (auto& r : slots) {
    if (r) records.push_back(std::move(*r));
  }
  return records;
}

// The container's description of the cube: shape, bands with their scales
// and no-data, georeference, time axis and sensors.
Meta container_meta(const DataSource& src, const CubeEntry& e, const RunPlan& plan) {
  Meta meta;
  meta.shape = {e.T, e.H, e.W, e.C};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = src.dtype;
  meta.bands = band_info_from_source(src, e.band_names, e.C);
  // The container holds the input's values times the band scales (1/255 for
  // an 8-bit input that declares no scale of its own): the band records carry
  // that scale, so that a reader or an integer export gets back to the
  // input's own numbers, and the input's no-data value in the same units.
  if (plan.band_scales.size() == meta.bands.size()) {
    for (std::size_t b = 0; b < meta.bands.size(); ++b) {
      meta.bands[b].scale_factor = plan.band_scales[b];
      // The unit a file names is that of its numbers times its own scale:
      // under another scale it would label other numbers.
      if (!src.scales && !unit_holds_under(plan.band_scales[b], src.band_scaling)) meta.bands[b].unit.reset();
    }
  }
  if (src.nodata && std::isfinite(*src.nodata)) {
    for (BandInfo& b : meta.bands) {
      if (!b.fill_value) b.fill_value = *src.nodata;
    }
  }
  meta.crs = src.crs;
  meta.transform = e.affine;
  {
    TimeInfo time;
    time.values = frame_time_texts(e.dates);
    time.calendar = "gregorian";
    time.global_start = date_text(e.g_start);
    time.global_end = date_text(e.g_end);
    if (src.sensor_ids) time.sensor_id = *src.sensor_ids;
    time.dates_only = src.dates_only;
    meta.time = std::move(time);
  }
  meta.sensors = sensors_from_source(src);
  // The chunks learned log1p of the values: readers take e^y - 1 of what
  // they decode only when the container says so.
  meta.use_log = plan.use_log;
  return meta;
}

Manifest container_manifest(const RunPlan& plan, const std::vector<ChunkRecord>& records,
                            const EncodeTiledOptions& opts) {
  const Grid& grid = plan.grid;
  Manifest manifest;
  manifest.chunk_grid = {
      {"time", AxisChunking{static_cast<std::int64_t>(plan.n_t), true, grid.t[0].second - grid.t[0].first}},
      {"y", AxisChunking{static_cast<std::int64_t>(grid.rows.size()), true,
                         grid.rows.empty() ? 0 : grid.rows[0].second - grid.rows[0].first}},
      {"x", AxisChunking{static_cast<std::int64_t>(grid.cols.size()), true,
                         grid.cols.empty() ? 0 : grid.cols[0].second - grid.cols[0].first}}};
  for (const auto& r : records) {
    ChunkEntry e;
    e.id = {r.id[0], r.id[1], r.id[2]};
    for (const char* axis : {"time", "y", "x"}) {
      e.bounds.emplace_back(axis,
                            AxisBounds{r.bounds[axis][0].get<std::int64_t>(), r.bounds[axis][1].get<std::int64_t>()});
    }
    e.file = r.file;
    e.size_bytes = r.size_bytes;
    manifest.chunks.push_back(std::move(e));
  }
  manifest.overlap = opts.overlap;
  manifest.t_overlap = plan.n_t > 1 ? opts.t_overlap : 0;
  return manifest;
}

// The chunk metadata of every blob, each checked to be as it was stamped:
// only blobs this run trained or took over go into the container.
std::vector<ChunkMeta> verified_chunk_metas(const std::vector<ChunkRecord>& records, const RunPaths& paths,
                                            const RunPlan& plan) {
  std::vector<ChunkMeta> chunk_metas(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChunkRecord& r = records[i];
    std::optional<std::string> problem;
    try {
      problem = blob_problem(r.blob_path, plan.wf.run_digest, &chunk_metas[i]);
    } catch (const std::exception& e) {
      problem = std::string("the blob cannot be read (") + e.what() + ")";
    }
    if (problem) {
      throw RuntimeError(
          fmt::format("chunk {} in {} changed during the run: {}; nothing was assembled, run again to "
                      "train it anew",
                      id_text(r.id), paths.parts_dir.string(), *problem));
    }
  }
  return chunk_metas;
}

// The pooled quality of each band, and the scale its figures are in. The
// RMSE is in the band's own units, with significant digits: a band of values
// near 1e-7 has errors near 1e-9, which four decimals would print as 0.0000.
void print_quality(const std::vector<std::uint8_t>& metrics, const std::vector<double>& band_scales) {
  const Json m = json_loads(std::string_view(reinterpret_cast<const char*>(metrics.data()), metrics.size()));
  const std::string source = m.contains("source") && m["source"].is_string() ? m["source"].get<std::string>() : "None";
  for (const auto& bm : m.value("bands", Json::array())) {
    const Json rmse = bm.value("rmse", Json(nullptr));
    const Json psnr = bm.value("psnr", Json(nullptr));
    const std::string rmse_s = rmse.is_number() && std::isfinite(rmse.get<double>())
                                   ? fmt::format("{:.4g}", rmse.get<double>())
                                   : std::string("nan");
    const std::string psnr_s = psnr.is_number() && std::isfinite(psnr.get<double>())
                                   ? fmt::format("{:.2f}dB", psnr.get<double>())
                                   : std::string("nan");
    const std::string extra = bm.contains("n_valid") && bm["n_valid"].is_number()
                                  ? fmt::format(" n={}", static_cast<std::int64_t>(bm["n_valid"].get<double>()))
                                  : std::string();
    vesk::lib_print("[encode_tiled]   quality {}: RMSE={} PSNR={}{} ({})\n", bm.value("band", std::string()), rmse_s,
                    psnr_s, extra, source);
  }
  if (std::any_of(band_scales.begin(), band_scales.end(), [](double s) { return s != 1.0; })) {
    const bool one =
        std::all_of(band_scales.begin(), band_scales.end(), [&](double s) { return s == band_scales.front(); });
    std::string scales;
    for (std::size_t b = 0; b < (one ? 1 : band_scales.size()); ++b) {
      scales += (b ? ", " : "") + fmt::format("{:.6g}", band_scales[b]);
    }
    vesk::lib_print("[encode_tiled]   values and errors are the input's numbers x {} (the bands' scale_factor)\n",
                    one ? scales : "[" + scales + "]");
  }
}

// What the assembly made: the container's size before any preview, and why
// it has no preview when one was to be baked.
struct Assembled {
  std::uintmax_t bytes = 0;
  std::optional<std::string> preview_failure;
};

// Writes the container from the verified blobs. It is finished in the
// working folder, its preview baked included, and then moved into place: a
// container at the output is always whole, and a run killed before the move
// resumes from the folder.
Assembled assemble_container(const DataSource& src, const RunPaths& paths, const CubeEntry& e, RunPlan& plan,
                             const std::vector<ChunkRecord>& records, const EncodeTiledOptions& opts) {
  const Meta meta = container_meta(src, e, plan);
  const Manifest manifest = container_manifest(plan, records, opts);
  std::vector<NamedFile> files;
  for (const auto& r : records) files.emplace_back(r.file, r.blob_path);

  WriteContainerOptions wopts;
  wopts.sidecars = aggregate_metrics_sidecar(verified_chunk_metas(records, paths, plan), e.band_names,
                                             plan.band_scales);
  const fs::path assembly_dir = paths.parts_dir / kAssemblyDir;
  const fs::path assembled = assembly_dir / paths.out_path.filename();
  fs::create_directories(assembly_dir);
  write_container_files(assembled, meta, manifest, files, wopts);
  Assembled made;
  made.bytes = fs::file_size(assembled);

  for (const auto& [name, bytes] : wopts.sidecars) {
    if (name == "metrics.json") print_quality(bytes, plan.band_scales);
  }
  std::fflush(stdout);
  if (opts.bake_preview && records.size() > 1) {
    made.preview_failure = bake_overview_step(assembled, opts.preview_max_dim);
  }
  // What came to the output's name while the run trained is kept as well.
  check_output_replaceable(paths.out_path);
  move_into_place(assembled, paths.out_path);
  if (opts.only_tiles) {
    // Other tiles of the grid may have their blobs here, from earlier runs:
    // a later run over the whole grid takes them over.
    std::error_code ec;
    fs::remove(assembly_dir, ec);
    vesk::lib_print(
        "[encode_tiled] working folder {} kept: an only_tiles run leaves the blobs for the runs of the other "
        "tiles\n",
        paths.parts_dir.string());
  } else {
    remove_working_folder(plan.wf);
  }
  return made;
}

// One run over an opened source, from the entry checks to the container in place.
fs::path run_encode(std::unique_ptr<DataSource> src, const RunPaths& paths, const EncodeTiledOptions& opts) {
  if (!src) throw ValueError("encode_tiled needs a data source");
  t_preview_failure.reset();
  t_input_bytes.reset();
  const CubeEntry entry = check_entry(*src, paths, opts);
  // Outlives the plan, whose working folder lies in these folders.
  MadeFolders folders;
  RunPlan plan = plan_run(*src, paths, entry, opts, folders);
  std::vector<ChunkRecord> records;
  try {
    records = train_chunks(*src, paths, entry, plan, opts);
  } catch (const SettingError&) {
    // A setting only the values refuse (a scale that stores floating-point
    // data as 0) ends the run before any chunk is stored: a folder holding
    // just this run's record has nothing to resume, so it goes.
    if (holds_only(paths.parts_dir, {RUN_RECORD_NAME, RUN_LOCK_NAME})) remove_working_folder(plan.wf);
    throw;
  }
  {
    const double dt_all = (clock_seconds() - plan.t0_all) / 60.0;
    double total = 0;
    for (const auto& r : records) total += static_cast<double>(r.size_bytes);
    // A resumed run says how much of the container it took over instead of
    // calling every chunk trained.
    const auto taken_over = static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const ChunkRecord& r) { return plan.wf.reusable.count(r.id) > 0; }));
    const std::string counts = taken_over == 0
                                   ? fmt::format("{} chunks trained", records.size())
                                   : fmt::format("{} chunks: {} trained, {} taken over from the working folder",
                                                 records.size(), records.size() - taken_over, taken_over);
    vesk::lib_print("\n[encode_tiled] {}, {}, {:.1f} min\n", counts, human_bytes(total), dt_all);
    vesk::lib_print("[encode_tiled] assembling -> {}\n", paths.out_path.string());
    std::fflush(stdout);
  }
  const Assembled made = assemble_container(*src, paths, entry, plan, records, opts);
  folders.kept = true;
  // The container's own size: the preview's is on the bake's line above.
  if (made.preview_failure) {
    t_preview_failure = made.preview_failure;
    vesk::lib_warn("[encode_tiled] done. {}  ({}), without a preview: its bake failed ({})\n", paths.out_path.string(),
                   human_bytes(static_cast<double>(made.bytes)), *made.preview_failure);
  } else {
    vesk::lib_print("[encode_tiled] done. {}  ({})\n", paths.out_path.string(),
                    human_bytes(static_cast<double>(made.bytes)));
  }
  std::fflush(stdout);
  return paths.out_path;
}

}  // namespace

void set_preview_bake_hook(std::function<void(const fs::path&)> hook) { g_bake_hook.set(std::move(hook)); }

void set_working_folder_removal_hook(std::function<void(const std::string&)> hook) {
  g_removal_step.set(std::move(hook));
}

void set_working_folder_creation_hook(std::function<void(const std::string&)> hook) {
  g_creation_step.set(std::move(hook));
}

fs::path parts_dir_for(const fs::path& out_path) {
  fs::path p = out_path;
  p += ".parts";
  return p;
}

fs::path encode_tiled_source(std::unique_ptr<DataSource> src, const fs::path& input_path, const fs::path& output_path,
                             const EncodeTiledOptions& opts) {
  return run_encode(std::move(src), enter_run(input_path, output_path, opts), opts);
}

}  // namespace tiled

namespace {

// The input as the run reads it.
std::unique_ptr<DataSource> open_run_source(const tiled::RunPaths& paths, const EncodeTiledOptions& options) {
  std::unique_ptr<DataSource> src = open_source(paths.in_path, {.dataset_mode = options.dataset_mode,
                                                                .bands_as_time = options.bands_as_time,
                                                                .layout = options.layout,
                                                                .global_start_date = options.global_start_date,
                                                                .global_end_date = options.global_end_date});
  say_skipped_files(*src, paths.in_path);
  return src;
}

}  // namespace

namespace {

void check_encode(const fs::path& input_path, const fs::path& output_path, const EncodeTiledOptions& options,
                  bool with_plan) {
  const tiled::RunPaths paths = tiled::enter_run(input_path, output_path, options);
  std::unique_ptr<DataSource> src = open_run_source(paths, options);
  const tiled::CubeEntry entry = tiled::check_entry(*src, paths, options);
  std::optional<tiled::RunPlan> plan;
  if (with_plan) {
    plan.emplace(tiled::settle_plan(paths, entry, *src, options, false));
    // The run finds a folder another run holds as it takes its lock; the dry
    // run tries the lock without waiting and lets it go.
    tiled::FolderLock::check_not_in_use(paths.parts_dir);
  }
  // What the run finds only as it reads, last, as the run finds it.
  check_every_frame_reads(*src);
  if (plan) tiled::check_values_before_training(*src, paths.in_path, entry, *plan, options);
}

}  // namespace

void check_encode_run(const fs::path& input_path, const fs::path& output_path, const EncodeTiledOptions& options) {
  check_encode(input_path, output_path, options, true);
}

void check_encode_input(const fs::path& input_path, const fs::path& output_path, const EncodeTiledOptions& options) {
  check_encode(input_path, output_path, options, false);
}

std::optional<std::string> last_preview_failure() { return tiled::t_preview_failure; }

InputNotesSaid::InputNotesSaid() : before_(tiled::t_input_notes_said) { tiled::t_input_notes_said = true; }
InputNotesSaid::~InputNotesSaid() { tiled::t_input_notes_said = before_; }
bool InputNotesSaid::active() { return tiled::t_input_notes_said; }

std::optional<std::uint64_t> last_input_bytes() { return tiled::t_input_bytes; }

fs::path encode_tiled(const fs::path& input_path, const fs::path& output_path, const EncodeTiledOptions& options) {
  const tiled::RunPaths paths = tiled::enter_run(input_path, output_path, options);
  std::unique_ptr<DataSource> src = open_run_source(paths, options);
  return tiled::run_encode(std::move(src), paths, options);
}

}  // namespace vesk
