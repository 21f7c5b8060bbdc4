/*
 * Takes a gridded time series from a folder or a Zarr store to the super-batches a trainer draws,
 * and builds the mask and metadata records of a written chunk. Loading fills volume with its
 * no-data mask, or cpu_values directly, or opens streaming_source; preparation turns these into
 * normalised tables, optionally grouped into blocks, and builds time_lut and xyz_cache. A sampler
 * then draws rows from the tables or from a pool of streamed frames, and a producer thread queues
 * them for take(). The compressor's members are the shared state and meta_info carries shapes and
 * ranges between steps, so the order is load, prepare, sample. Process-wide hooks can replace the
 * device, memory and CUDA checks.
 */
#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/encoder/writer/assembly.hpp"
#include "vesk/encoder/writer/blobs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>

#include <fmt/format.h>

#include "vesk/core/band_span.hpp"
#include "vesk/core/env.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/encoder/compressor/module_environment.hpp"
#include "vesk/models/network.hpp"

namespace vesk::gpu {

namespace {

// Loading this back end sets the process environment as the native one does.
const bool compressor_environment_set = vesk::detail::set_compressor_environment();

// Bytes per GiB, the unit of the block reshape's memory and disk estimates. The Zarr loader's size
// message divides by 1e9 instead, so the two figures are not directly comparable.
constexpr double kGiB = 1073741824.0;

// Null until register_cuda_probe stores a function, and cuda_available reads null as no CUDA. It
// is atomic so that registration and queries may come from different threads.
std::atomic<bool (*)()> g_cuda_probe{nullptr};

void flush() { std::fflush(stdout); }

std::array<int, 2> block_pair(const std::vector<double>& block_size) {
  if (block_size.size() < 2) {
    throw ValueError("block_size needs two entries (bh, bw), got " + std::to_string(block_size.size()));
  }
  std::array<int, 2> out{};
  for (std::size_t k = 0; k < 2; ++k) {
    const double v = std::trunc(block_size[k]);
    if (!std::isfinite(v) || v < 1.0 || v > 65536.0) {
      throw ValueError("block_size entry " + float_repr(block_size[k]) + " is not a positive integer");
    }
    out[k] = static_cast<int>(v);
  }
  return out;
}

// Accepts a whole number stored as a float, since JSON metadata may hold 12.0 for 12; 12.5 or a
// text is a ValueError, and an absent key is a KeyError with the key in quotes.
std::int64_t json_int(const Json& meta, const char* key) {
  if (!meta.contains(key)) throw KeyError(std::string("'") + key + "'");
  const Json& v = meta.at(key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::trunc(d) == d) return static_cast<std::int64_t>(d);
  }
  throw ValueError(std::string("meta_info['") + key + "'] is not an integer");
}

std::string fixed4(double v) { return fmt::format("{:.4f}", v); }

// Writes a shape as Python prints a tuple, so one dimension keeps its trailing comma: {5} gives
// "(5,)" and {2, 3} gives "(2, 3)".
std::string shape_tuple(std::initializer_list<std::int64_t> dims) {
  std::string out = "(";
  std::size_t i = 0;
  for (auto d : dims) {
    if (i++) out += ", ";
    out += std::to_string(d);
  }
  if (dims.size() == 1) out += ",";
  return out + ")";
}

// Reads lines of the form "Name: number kB", hence the factor of 1024. The getline drops the rest
// of a line, so entries without a unit do not upset the next read. None means the file or the
// entry could not be read, and the block reshape then assumes 64 GiB.
std::optional<std::uint64_t> os_available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return value * 1024;
  }
  return std::nullopt;
}

// A spill file in a private folder of its own, mapped read-write. The file and
// the folder go when the last table over it is dropped.
struct SpillFile {
  // Folder and path are filled in one at a time as they come into being, so the destructor can
  // undo a creation that stopped half way.
  std::filesystem::path folder;
  std::filesystem::path path;
  void* map = nullptr;
  std::size_t bytes = 0;

  // The order matters: the mapping goes first, then the file, then the folder, because remove
  // deletes a folder only when it is empty. Errors go to an error_code since a destructor must not
  // throw.
  ~SpillFile() {
    if (map != nullptr && map != MAP_FAILED) ::munmap(map, bytes);
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
    if (!folder.empty()) std::filesystem::remove(folder, ec);
  }
};

// Counts the spill files of this process; with the process id it gives each one a distinct file
// name.
std::atomic<std::uint64_t> g_spill_serial{0};

// The SpillFile exists before anything is created on disk, so any throw below drops the pointer
// and its destructor removes whatever was made so far. With bytes 0 the file is created but
// nothing is mapped, and map stays null.
std::shared_ptr<SpillFile> create_spill_file(const std::filesystem::path& candidate, std::size_t bytes) {
  auto spill = std::make_shared<SpillFile>();
  std::string tmpl = (candidate / "vesk_blk_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a zero
  // byte rather than the string's c_str().
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw RuntimeError("cannot create a private spill folder in " + candidate.string() + ": " + std::strerror(errno));
  }
  spill->folder = buf.data();
  spill->path = spill->folder / fmt::format("vesk_blk_{}_{}.dat", ::getpid(), ++g_spill_serial);
  // O_EXCL makes the open fail if the name already exists instead of reusing that file, and
  // O_CLOEXEC keeps the descriptor out of programs started later. Mode 0600 limits access to the
  // current user.
  const int fd = ::open(spill->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The path is emptied because this call created no file there; the destructor then removes
    // just the folder.
    spill->path.clear();
    throw RuntimeError("cannot create spill file in " + spill->folder.string() + ": " + std::strerror(errno));
  }
  spill->bytes = bytes;
  if (bytes > 0) {
    // The file must have its full length before it is mapped: touching a mapped page beyond the
    // end of a file raises SIGBUS.
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      // errno is copied before close, which may overwrite it and so change the reason shown in the
      // message.
      const int err = errno;
      ::close(fd);
      throw RuntimeError("cannot size spill file " + spill->path.string() + ": " + std::strerror(err));
    }
    // MAP_SHARED writes the pages back to the file, so the system can evict them under memory
    // pressure; that is what lets a table exceed RAM. The mapping outlives the descriptor, which
    // can be closed straight afterwards.
    spill->map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (spill->map == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      spill->map = nullptr;
      throw RuntimeError("cannot map spill file " + spill->path.string() + ": " + std::strerror(err));
    }
  }
  ::close(fd);
  return spill;
}

}  // namespace

// ---------------------------------------------------------------------------
// Seams

DeviceMemory::~DeviceMemory() = default;

// One set of hooks for the whole process, handed out by mutable reference. Access is not locked,
// so hooks should be installed before other threads begin to use the back end.
BackendHooks& backend_hooks() {
  static BackendHooks hooks;
  return hooks;
}

// Moves the current hooks aside before installing the new ones, and the destructor puts them back.
// Nested guards therefore have to end in the reverse order of their creation, or an inner set
// would be restored last.
BackendHooksGuard::BackendHooksGuard(BackendHooks hooks) : saved_(std::move(backend_hooks())) {
  backend_hooks() = std::move(hooks);
}

BackendHooksGuard::~BackendHooksGuard() { backend_hooks() = std::move(saved_); }

bool has_tcnn() {
  const auto& h = backend_hooks();
  return h.has_tcnn ? h.has_tcnn() : tcnn_available();
}

// An installed hook wins over the registered probe, and without either the answer is false.
bool cuda_available() {
  const auto& h = backend_hooks();
  if (h.cuda_available) return h.cuda_available();
  auto* probe = g_cuda_probe.load();
  return probe != nullptr && probe();
}

void register_cuda_probe(bool (*probe)()) { g_cuda_probe.store(probe); }

// Any hooked name other than "cuda" takes the CUDA requirement out of resolve_train_mode and makes
// the constructor choose float32.
std::string training_device() {
  const auto& h = backend_hooks();
  return h.device ? *h.device : std::string("cuda");
}

std::shared_ptr<DeviceMemory> device_memory() { return backend_hooks().memory; }

// A named point that an installed hook can observe or interrupt; without a hook it does nothing.
void oom_point(std::string_view point) {
  const auto& h = backend_hooks();
  if (h.oom_hook) h.oom_hook(point);
}

// None, "" and "TCNN" all end as "tcnn_cuda". The name is judged before the bindings and the
// device, so a mistyped mode is a ValueError even on a machine without CUDA, and missing bindings
// are an ImportError before CUDA is asked about.
std::string resolve_train_mode(const std::optional<std::string>& train_mode) {
  std::string mode = (train_mode && !train_mode->empty()) ? lower(*train_mode) : std::string("tcnn_cuda");
  if (mode == "tcnn") mode = "tcnn_cuda";
  if (mode != "tcnn_cuda") throw ValueError("tcnn compressor only supports train_mode='tcnn_cuda'");
  if (!has_tcnn()) {
    throw ImportError(
        "train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as 'tinycudann'. Build/install "
        "tiny-cuda-nn for your CUDA/PyTorch environment first.");
  }
  // Tests run the back end on the CPU device; everywhere else it needs CUDA.
  if (training_device() == "cuda" && !cuda_available()) {
    throw RuntimeError("train_mode='" + mode + "' requires torch.cuda.is_available().");
  }
  return mode;
}

// ---------------------------------------------------------------------------
// HostTable

HostTable HostTable::allocate(VolumeDType dtype, std::int64_t rows, std::int64_t cols) {
  // The cells are uninitialised, so the caller must write every one before reading. A dtype other
  // than float16 gives a float32 table.
  const Shape shape{static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)};
  if (dtype == VolumeDType::float16) return adopt(Volume(NDArray<half>::uninitialized(shape)), rows, cols);
  return adopt(Volume(NDArray<float>::uninitialized(shape)), rows, cols);
}

// Takes over the volume's buffer without copying the values and views it as rows x cols. Copies of
// the table share that buffer through owner_, so a set() on one is seen by the others.
HostTable HostTable::adopt(Volume values, std::int64_t rows, std::int64_t cols) {
  auto owner = std::make_shared<Volume>(std::move(values));
  HostTable t;
  std::visit(
      [&](auto& a) {
        // This product check is what makes the unchecked indexing of get, set and row valid later;
        // a cube flattened with the wrong band count stops here.
        if (static_cast<std::int64_t>(a.size()) != rows * cols) {
          throw ValueError(fmt::format("a table of {} x {} cannot hold {} values", rows, cols, a.size()));
        }
        // The pointer is taken from the volume already moved into the shared owner, so it stays
        // valid for as long as any table holds that owner.
        t.data_ = static_cast<void*>(a.data());
        t.dtype_ =
            std::is_same_v<std::decay_t<decltype(a)>, NDArray<half>> ? VolumeDType::float16 : VolumeDType::float32;
      },
      *owner);
  t.owner_ = owner;
  t.rows_ = rows;
  t.cols_ = cols;
  return t;
}

// Views memory it did not allocate and cannot check its size: data must hold rows x cols values of
// dtype and live as long as owner does. mapped_ marks such a table.
HostTable HostTable::over(std::shared_ptr<void> owner, void* data, VolumeDType dtype, std::int64_t rows,
                          std::int64_t cols) {
  HostTable t;
  t.owner_ = std::move(owner);
  t.data_ = data;
  t.dtype_ = dtype;
  t.rows_ = rows;
  t.cols_ = cols;
  t.mapped_ = true;
  return t;
}

// Values lie row by row, so with 3 columns (2, 1) is element 7. Neither this nor set checks its
// indices.
float HostTable::get(std::int64_t r, std::int64_t c) const {
  const std::int64_t i = r * cols_ + c;
  if (dtype_ == VolumeDType::float16) return static_cast<const half*>(data_)[i].to_float();
  return static_cast<const float*>(data_)[i];
}

// A float16 table rounds on every write: 0.1 is read back as about 0.09998. Repeated
// read-modify-write passes over such a table therefore add up rounding.
void HostTable::set(std::int64_t r, std::int64_t c, float v) {
  const std::int64_t i = r * cols_ + c;
  if (dtype_ == VolumeDType::float16) {
    static_cast<half*>(data_)[i] = half(v);
  } else {
    static_cast<float*>(data_)[i] = v;
  }
}

// out must have room for cols() floats. The samplers and the block reshape use this to decode a
// pixel in one call instead of one branch per value.
void HostTable::row(std::int64_t r, float* out) const {
  if (dtype_ == VolumeDType::float16) {
    halves_to_floats(static_cast<const half*>(data_) + r * cols_, out, static_cast<std::size_t>(cols_));
  } else {
    std::memcpy(out, static_cast<const float*>(data_) + r * cols_, static_cast<std::size_t>(cols_) * sizeof(float));
  }
}

NDArray<float> HostTable::to_float32() const {
  auto out = NDArray<float>::uninitialized({static_cast<std::size_t>(rows_), static_cast<std::size_t>(cols_)});
  if (dtype_ == VolumeDType::float16) {
    // The size test in the branch below keeps memcpy from being called for an empty table, whose
    // data pointer may be null.
    halves_to_floats(static_cast<const half*>(data_), out.data(), out.size());
  } else if (size() > 0) {
    std::memcpy(out.data(), data_, out.nbytes());
  }
  return out;
}

// Makes a new table in both cases, so source and result are in memory together until the caller
// drops the source.
HostTable HostTable::to_float16() const {
  HostTable out = allocate(VolumeDType::float16, rows_, cols_);
  auto* dst = static_cast<half*>(out.data_);
  if (dtype_ == VolumeDType::float16) {
    std::memcpy(dst, data_, static_cast<std::size_t>(size()) * 2);
  } else {
    const auto* src = static_cast<const float*>(data_);
    for (std::int64_t i = 0; i < size(); ++i) dst[i] = half(src[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Construction

VESKCompressor::VESKCompressor(const CompressorOptions& options) {
  // The mode and the precision name are checked before any member is set or any line printed, so a
  // bad option leaves no half-made log.
  const std::string mode = resolve_train_mode(options.train_mode);
  // A precision name that is not one of the three is a mistake, not float16.
  const std::string& requested = options.train_dtype;
  if (requested != "auto" && requested != "float16" && requested != "float32") {
    throw ValueError("train_dtype must be 'auto', 'float16' or 'float32', got '" + requested + "'");
  }
  train_mode = mode;
  // The back-end name is the part before the underscore: "tcnn_cuda" is cut at index 4 and gives
  // "tcnn".
  const auto cut = mode.find('_');
  train_backend = mode.substr(0, cut);
  device = training_device();
  meta_info = Json::object();
  global_start_date = options.global_start_date;
  global_end_date = options.global_end_date;

  std::string dtype = requested;
  // "auto" follows the device. An explicit "float16" away from CUDA is lowered to float32 below
  // with a printed notice rather than an error, so train_dtype_str may differ from what the caller
  // asked for.
  if (dtype == "auto") dtype = device == "cuda" ? "float16" : "float32";
  if (dtype == "float16" && device != "cuda") {
    vesk::lib_print("CPU training requested with float16; using float32 for compatibility.\n");
    dtype = "float32";
  }
  train_dtype_str = dtype;
  if (dtype == "float32") {
    vesk::lib_print("Using Float32 (High Precision) Mode.\n");
    use_amp = false;
    dtype_np = VolumeDType::float32;
    bytes_per_pixel = 4;
  } else {
    vesk::lib_print("Using Float16 (Mixed Precision) Mode.\n");
    use_amp = device == "cuda";
    dtype_np = VolumeDType::float16;
    bytes_per_pixel = 2;
  }
  vesk::lib_print("Training mode: {}\n", train_mode);
  flush();
  // The loader is built after dtype_np is settled, because it takes the value type at
  // construction.
  loader = VESKDatasetLoader(dtype_np);
  zarr_source_opener = default_zarr_source_opener();
}

VESKCompressor::~VESKCompressor() = default;

// ---------------------------------------------------------------------------
// Loading

namespace {

// Forgets the pool of frames read from a stream: after another load its
// frames are not the cube's, and its time indices and grid may not fit the
// new time table and coordinate cache.
void drop_stream_pool(VESKCompressor& c) {
  c.streaming_pool_data.reset();
  c.streaming_pool_time_indices.clear();
  c.streaming_pool_uses = 0;
}

// The store with the compressor's date window and value type.
std::shared_ptr<ZarrSource> open_zarr_source(const VESKCompressor& c, const std::string& zarr_path,
                                             const ZarrLoadOptions& options) {
  return c.zarr_source_opener({.zarr_path = zarr_path,
                               .variable = options.variable,
                               .global_start_date = c.global_start_date,
                               .global_end_date = c.global_end_date,
                               .scale_factor = options.scale_factor,
                               .valid_range = options.valid_range,
                               .dtype = c.dtype_np});
}

}  // namespace

// The returned references point at the members volume and nodata_mask_vol. Preparing the cube
// moves both out and resets them, so the references must not be used after that.
std::pair<Volume&, NDArray<bool>&> VESKCompressor::load_dataset_folder(const std::filesystem::path& folder_path,
                                                                       const LoadDatasetFolderOptions& options) {
  // A mistyped layout name would silently read the folder as dated GeoTIFFs.
  if (options.mode != "standard" && options.mode != "kelvra" && options.mode != "kelvra_lai_fpar") {
    throw ValueError("mode must be 'standard', 'kelvra' or 'kelvra_lai_fpar', got '" + options.mode + "'");
  }
  LoadedDataset loaded = load_folder_in_mode(loader, folder_path, options, global_start_date, global_end_date);
  loaded_time_range = loaded.time_range;
  // The new cube takes precedence over a table an earlier Zarr load left in cpu_values, because
  // preparation takes the pre-normalised path only while volume is empty. Clearing
  // volume_consumed_ allows the new cube to be prepared.
  volume = std::move(loaded.volume);
  nodata_mask_vol = std::move(loaded.nodata_mask);
  volume_consumed_ = false;
  // The folder cube is what the caller wants trained now: a stream opened
  // earlier must not take precedence over it.
  streaming_source.reset();
  drop_stream_pool(*this);
  // This validity belongs to the previous cube; kept, it would be written as the new chunk's mask,
  // since build_mask_bytes prefers it.
  pixel_valid.reset();
  take_loaded_meta(meta_info, trans_matrix, std::move(loaded.meta_info));
  return {*volume, *nodata_mask_vol};
}

// Reads every frame at once and fills the training tables directly, without passing through
// volume. The values arrive already normalised, so valid_range is required: it is what gets
// recorded as each band's data range.
void VESKCompressor::load_dataset_zarr(const std::string& zarr_path, const ZarrLoadOptions& options) {
  vesk::lib_print(">>> Using Zarr In-Memory Loader (variable={}) <<<\n",
             options.variable ? "'" + *options.variable + "'" : std::string("None"));
  flush();
  if (!options.valid_range) {
    throw ValueError(
        "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation "
        "endpoints).");
  }
  auto source = open_zarr_source(*this, zarr_path, options);
  const std::int64_t nt = source->n_timesteps();
  const std::int64_t h = source->height();
  const std::int64_t w = source->width();
  const std::int64_t c = source->n_bands();
  const std::int64_t item = dtype_np == VolumeDType::float16 ? 2 : 4;
  vesk::lib_print("  Loading full volume into RAM: ({}, {}, {}, {}) {} ~{:.1f} GB, normalised to [0, 1] by valid_range\n",
             nt, h, w, c, dtype_np == VolumeDType::float16 ? "float16" : "float32",
             static_cast<double>(nt * h * w * c * item) / 1e9);
  flush();
  std::vector<std::int64_t> idx(static_cast<std::size_t>(nt));
  std::iota(idx.begin(), idx.end(), std::int64_t{0});
  Volume frames = source->read_timesteps(idx);
  // Flattens (T, H, W, C) to one row per pixel and one column per band. Row index r stands for
  // frame r / (h * w) and position r % (h * w), which is how the samplers split it again.
  HostTable values = HostTable::adopt(std::move(frames), nt * h * w, c);
  Json meta = source->build_meta_info();
  const double factor = source->scale_factor();

  // The store marks no data as NaN: such a pixel trains on nothing, and the
  // stored mask must say it has no data.
  NDArray<bool> valid_pixels(Shape{static_cast<std::size_t>(nt * h * w)});
  std::vector<float> pix(static_cast<std::size_t>(c));
  for (std::int64_t r = 0; r < nt * h * w; ++r) {
    values.row(r, pix.data());
    // One finite band is enough to make a pixel valid; it counts as no data only when all its
    // bands are NaN or infinite.
    valid_pixels[static_cast<std::size_t>(r)] =
        std::any_of(pix.begin(), pix.end(), [](float v) { return std::isfinite(v); });
  }
  cpu_values = std::move(values);
  // The training mask lets every row through, no-data rows included; which pixels hold data is
  // kept in pixel_valid alone.
  cpu_mask = NDArray<bool>({static_cast<std::size_t>(nt * h * w)}, true);
  pixel_valid = std::move(valid_pixels);
  std::vector<std::array<double, 2>> ranges(static_cast<std::size_t>(c),
                                            {options.valid_range->first, options.valid_range->second});
  // The single valid range is repeated for each band: with 3 bands and (0, 100), data_range
  // becomes three [0, 100] pairs.
  channel_ranges = ranges;
  // The store's entries are merged key by key over what meta_info holds. scale_factor, data_range
  // and valid_range are set after the merge so that these values win.
  for (auto& [key, value] : meta.items()) meta_info[key] = std::move(value);
  if (meta_info.contains("trans_matrix")) trans_matrix = meta_info["trans_matrix"].get<std::vector<double>>();
  loaded_time_range = source->time_range();
  meta_info["scale_factor"] = factor;
  Json dr = Json::array();
  for (const auto& r : ranges) dr.push_back(Json::array({r[0], r[1]}));
  meta_info["data_range"] = dr;
  meta_info["valid_range"] = Json::array({options.valid_range->first, options.valid_range->second});
  meta_info["use_log"] = false;
  // An empty volume, filled cpu_values and a false volume_consumed_ together are how preparation
  // recognises values that are already normalised and skips its own normalisation.
  volume.reset();
  nodata_mask_vol.reset();
  volume_consumed_ = false;
  // The values just read are what the caller wants trained: a stream opened
  // earlier would otherwise take precedence in preparation and fit.
  streaming_source.reset();
  drop_stream_pool(*this);
}

// Reads no frames here: it opens the store and records its metadata, and the sampler reads frames
// later. The valid range may be absent at this point, but preparation refuses a stream without
// one.
void VESKCompressor::load_dataset_zarr_streaming(const std::string& zarr_path, const ZarrLoadOptions& options) {
  vesk::lib_print(">>> Using Zarr Streaming Mode (variable={}) <<<\n",
             options.variable ? "'" + *options.variable + "'" : std::string("None"));
  flush();
  auto source = open_zarr_source(*this, zarr_path, options);
  // Comes after the open, so a store that fails to open leaves the earlier source and its pool in
  // place.
  drop_stream_pool(*this);
  streaming_source = source;
  Json meta = source->build_meta_info();
  for (auto& [key, value] : meta.items()) meta_info[key] = std::move(value);
  if (meta_info.contains("trans_matrix")) trans_matrix = meta_info["trans_matrix"].get<std::vector<double>>();
  loaded_time_range = source->time_range();
  meta_info["scale_factor"] = source->scale_factor();
  if (options.valid_range) {
    meta_info["valid_range"] = Json::array({options.valid_range->first, options.valid_range->second});
  }
  vesk::lib_print("  Streaming source: {} timesteps, {} x {} grid, {} channel(s)\n", source->n_timesteps(), source->height(),
             source->width(), source->n_bands());
  flush();
  volume.reset();
  nodata_mask_vol.reset();
}

// ---------------------------------------------------------------------------
// Preparation

void VESKCompressor::prepare_training_data_optimized(const PrepareOptions& options) {
  // Chooses one of three sources in a fixed order: an open stream, a Zarr volume already
  // normalised, then the loaded cube. The checks on mode and block size run before any values are
  // touched, because preparing a cube consumes it.
  if (options.norm_mode < 0 || options.norm_mode > 3) {
    throw ValueError("norm_mode must be 0, 1, 2 or 3, got " + std::to_string(options.norm_mode));
  }
  meta_info["norm_mode"] = options.norm_mode;
  const std::array<int, 2> block = block_pair(options.block_size);
  const bool unit_block = block[0] == 1 && block[1] == 1;
  if (!unit_block && streaming_source) {
    throw NotImplementedError("block prediction (block_size != (1,1)) is not yet supported in streaming mode.");
  }
  if (streaming_source) {
    if (options.use_log) throw NotImplementedError("use_log is not yet supported in streaming mode.");
    // Tables of an earlier load are freed and must not linger: build_mask_bytes takes a missing
    // cpu_mask together with an open stream as the sign to read validity from the stream.
    cpu_values.reset();
    cpu_mask.reset();
    pixel_valid.reset();
    meta_info["use_log"] = false;
    // Minimum and maximum cannot be measured without reading the whole stream, so the declared
    // range stands in for them in every band.
    const auto vr = streaming_source->valid_range();
    if (!vr) {
      throw ValueError(
          "Streaming mode requires input_valid_range to be specified in the config (it serves as the "
          "normalisation range when the full volume is not available).");
    }
    std::vector<std::array<double, 2>> ranges(static_cast<std::size_t>(streaming_source->n_bands()),
                                              {vr->first, vr->second});
    channel_ranges = ranges;
    Json dr = Json::array();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      dr.push_back(Json::array({ranges[i][0], ranges[i][1]}));
      vesk::lib_print("    Band {}: Range [{}, {}] (from input_valid_range)\n", i, fixed4(ranges[i][0]),
                 fixed4(ranges[i][1]));
    }
    meta_info["data_range"] = dr;
  } else if (cpu_values && !volume && !volume_consumed_) {
    // The volume_consumed_ test sets this case apart from a table made by an earlier
    // prepare_values, which also leaves cpu_values filled and volume empty.
    if (options.use_log) throw NotImplementedError("use_log is not yet supported in zarr in-memory mode.");
    vesk::lib_print("[Optimized] Step 1+2 skipped (pre-normalised zarr volume).\n");
    if (channel_ranges) {
      for (std::size_t i = 0; i < channel_ranges->size(); ++i) {
        vesk::lib_print("    Band {}: Range [{}, {}] (from input_valid_range)\n", i, fixed4((*channel_ranges)[i][0]),
                   fixed4((*channel_ranges)[i][1]));
      }
    }
  } else {
    // Preparing moves the cube out of volume, so a second preparation has no raw values to start
    // from; without this test it would be reported as if nothing had ever been loaded.
    if (volume_consumed_ && !volume) {
      throw RuntimeError("volume: the cube was consumed by an earlier preparation; load it again");
    }
    prepare_values(options.use_log, options.force_zero_training);
  }
  flush();
  // Must come before the coordinate cache: the reshape replaces height and width in meta_info by
  // block counts, and the cache is sized from them, one position per block.
  if (!unit_block && cpu_values) apply_block_reshape({static_cast<double>(block[0]), static_cast<double>(block[1])});
  build_coordinate_cache(options.norm_mode, block);
}

// Consumes volume and its mask, and leaves normalised cpu_values, a training mask in cpu_mask and
// per-pixel validity in pixel_valid. Working inside the cube's own buffer avoids a second copy of
// the values.
void VESKCompressor::prepare_values(bool use_log, bool force_zero_training) {
  vesk::lib_print("[Optimized] Step 1: Converting to Tensor (Force Zero Training: {})...\n",
             force_zero_training ? "True" : "False");
  flush();
  if (!volume) throw ValueError("volume: no cube is loaded (load a dataset or set volume and nodata_mask_vol)");
  if (!nodata_mask_vol) throw ValueError("nodata_mask_vol: the cube has no no-data mask");
  const Shape shape = volume_shape(*volume);
  if (shape.size() != 4) throw ValueError("volume must have four dimensions (T, H, W, C)");
  const auto n = static_cast<std::int64_t>(shape[0] * shape[1] * shape[2]);
  const auto c = static_cast<std::int64_t>(shape[3]);
  // The mask is indexed by pixel row in every loop below, so its length must equal T x H x W
  // whatever its shape was.
  if (static_cast<std::int64_t>(nodata_mask_vol->size()) != n) {
    throw ValueError(
        fmt::format("nodata_mask_vol holds {} entries, the volume has {} pixels", nodata_mask_vol->size(), n));
  }
  HostTable values = HostTable::adopt(std::move(*volume), n, c);
  NDArray<bool> nodata = std::move(*nodata_mask_vol);
  nodata.reshape({static_cast<std::size_t>(n)});
  volume.reset();
  nodata_mask_vol.reset();
  // Set as soon as the cube has been moved out, so that even a failure further down makes a later
  // call report a consumed cube.
  volume_consumed_ = true;

  // No-data cells are zeroed before the logarithm and the range scan, so a fill value such as
  // -9999 never reaches either.
  for (std::int64_t r = 0; r < n; ++r) {
    if (nodata[static_cast<std::size_t>(r)]) {
      for (std::int64_t b = 0; b < c; ++b) values.set(r, b, 0.0f);
    }
  }
  // Kept apart from the training mask because force_zero_training makes that one true everywhere,
  // while the written mask must still tell which pixels had no data.
  NDArray<bool> valid_pixels(Shape{static_cast<std::size_t>(n)});
  for (std::int64_t r = 0; r < n; ++r) valid_pixels[static_cast<std::size_t>(r)] = !nodata[static_cast<std::size_t>(r)];
  pixel_valid = std::move(valid_pixels);
  NDArray<bool> mask;
  if (force_zero_training) {
    vesk::lib_print(" -> [Option] Enabled: NoData pixels are treated as 0.0 and INCLUDED in training.\n");
    mask = NDArray<bool>({static_cast<std::size_t>(n)}, true);
  } else {
    vesk::lib_print(" -> [Option] Disabled: NoData pixels are MASKED OUT (ignored during training).\n");
    // The no-data flags are inverted in place, turning "has no data" into "is trained on".
    // pixel_valid was filled from them first, since they are moved away here.
    mask = std::move(nodata);
    for (auto& f : mask) f = !f;
  }
  vesk::lib_print(" -> Host volume released (values and mask now held as training tables).\n");
  vesk::lib_print("[Optimized] Step 2: Normalization (Channel-wise & Chunked)...\n");
  // Applied before the ranges are measured, so data_range is then in log1p units and a reader must
  // undo the normalisation first and the logarithm second. Inputs of -1 or less become non-finite
  // and the range scan skips them.
  if (use_log) {
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::int64_t b = 0; b < c; ++b) values.set(r, b, std::log1p(values.get(r, b)));
    }
  }
  meta_info["use_log"] = use_log;
  constexpr std::int64_t kChunk = std::int64_t{1} << 25;
  vesk::lib_print(" -> Computing Min/Max per channel (C={}, ChunkSize={})...\n", c, kChunk);
  std::vector<std::array<double, 2>> ranges;
  Json dr = Json::array();
  for (std::int64_t b = 0; b < c; ++b) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool found = false;
    // Scans the rows used for training only. With force_zero_training the zeros of no-data pixels
    // count too: data between 5 and 10 then get the range [0, 10] instead of [5, 10].
    for (std::int64_t r = 0; r < n; ++r) {
      if (!mask[static_cast<std::size_t>(r)]) continue;
      const double v = values.get(r, b);
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      found = true;
    }
    // A band without a finite trained value gets [0, 1], since the infinities the scan started
    // from would make the division meaningless.
    if (!found) {
      lo = 0.0;
      hi = 1.0;
    }
    vesk::lib_print("    Band {}: Range [{}, {}]\n", b, fixed4(lo), fixed4(hi));
    ranges.push_back({lo, hi});
    dr.push_back(Json::array({lo, hi}));
    // Divided by the float32 span the readers multiply by.
    const auto flo = static_cast<float>(lo);
    const float fdiv = band_divisor(flo, static_cast<float>(hi));
    // With flo = 2 and a divisor of 8, a value of 4 becomes 0.25. The rounded flo is subtracted
    // rather than the double lo, to match the arithmetic that is reversed on reading.
    for (std::int64_t r = 0; r < n; ++r) values.set(r, b, (values.get(r, b) - flo) / fdiv);
  }
  channel_ranges = ranges;
  meta_info["data_range"] = dr;
  // Normalising also moved the masked rows: with flo = 2 and a divisor of 8 their 0 became -0.25.
  // They are set back to 0 here. With force_zero_training those rows are targets, so they keep the
  // normalised value that stands for a physical 0.
  if (!force_zero_training) {
    for (std::int64_t r = 0; r < n; ++r) {
      if (!mask[static_cast<std::size_t>(r)]) {
        for (std::int64_t b = 0; b < c; ++b) values.set(r, b, 0.0f);
      }
    }
  }
  // Assigned last, so a throw in the steps above does not leave half-normalised values as the
  // training table.
  cpu_values = std::move(values);
  cpu_mask = std::move(mask);
}

// Turns each bh x bw patch of pixels into one row holding bh * bw * c values, so that one
// coordinate predicts a whole patch. Sides that do not divide evenly are padded at the bottom and
// right.
void VESKCompressor::apply_block_reshape(const std::vector<double>& block_size) {
  if (block_size.size() != 2) {
    throw ValueError("block_size must hold exactly two values (bh, bw), got " + std::to_string(block_size.size()));
  }
  const std::array<int, 2> block = block_pair(block_size);
  if (!cpu_values || !cpu_mask) throw ValueError("cpu_values: prepare the training values before a block reshape");
  const std::int64_t bh = block[0];
  const std::int64_t bw = block[1];
  // A cube without timestamps, or with an empty list, counts as one frame.
  std::int64_t t = meta_info.contains("timestamps") ? static_cast<std::int64_t>(meta_info["timestamps"].size()) : 0;
  if (t == 0) t = 1;
  const std::int64_t h = json_int(meta_info, "height");
  const std::int64_t w = json_int(meta_info, "width");
  const std::int64_t c = json_int(meta_info, "n_bands");
  // height and width must still be in pixels here; counts that no longer match the tables are
  // caught before any metadata is changed.
  if (cpu_values->size() != t * h * w * c || static_cast<std::int64_t>(cpu_mask->size()) != t * h * w) {
    throw ValueError(
        fmt::format("cpu_values holds {} values and cpu_mask {} flags; the cube ({}, {}, {}, {}) needs {} and {}",
                    cpu_values->size(), cpu_mask->size(), t, h, w, c, t * h * w * c, t * h * w));
  }
  // Rounds up to a whole number of blocks: h = 10 with bh = 4 gives h_pad = 12 and h_blk = 3, thus
  // 2 padding rows. A side that already divides evenly is unchanged.
  const std::int64_t h_pad = (h + bh - 1) / bh * bh;
  const std::int64_t w_pad = (w + bw - 1) / bw * bw;
  const std::int64_t h_blk = h_pad / bh;
  const std::int64_t w_blk = w_pad / bw;
  const std::int64_t k = bh * bw * c;
  // Keeps the size in pixels before height and width are overwritten with block counts;
  // build_coordinate_cache leaves an original_shape it finds untouched.
  meta_info["original_shape"] = Json::array({t, h, w, c});
  meta_info["padded_shape"] = Json::array({t, h_pad, w_pad, c});
  meta_info["height"] = h_blk;
  meta_info["width"] = w_blk;
  vesk::lib_print("[block reshape] block=[{}, {}]: ({}, {}, {}, {}) -> ({}, {}, {}, {})  (pad: +{} rows, +{} cols)\n", bh,
             bw, t, h, w, c, t, h_blk, w_blk, k, h_pad - h, w_pad - w);

  const auto& hooks = backend_hooks();
  const std::int64_t out_n = t * h_blk * w_blk * k;
  std::optional<std::uint64_t> avail_bytes = hooks.available_memory ? hooks.available_memory() : os_available_memory();
  const double avail_gb = avail_bytes ? static_cast<double>(*avail_bytes) / kGiB : 64.0;
  // Input and output exist together during the copy, with 4 GiB on top for everything else. A
  // float32 table of 10 GiB without padding needs 10 + 10 + 4 = 24 GiB, and 5 + 5 + 4 = 14 GiB as
  // float16.
  auto peak_of = [&](std::int64_t bytes_per_elem) {
    return static_cast<double>(cpu_values->size() * bytes_per_elem) / kGiB +
           static_cast<double>(out_n * bytes_per_elem) / kGiB + 4.0;
  };
  // Halving the precision costs accuracy: only when float32 would not fit.
  if (cpu_values->dtype() == VolumeDType::float32 && peak_of(4) > avail_gb) {
    const double gb_before = static_cast<double>(cpu_values->size() * 4) / kGiB;
    vesk::lib_print("[block reshape] downcasting cpu_values float32 -> float16 ({:.1f} GB -> {:.1f} GB) to fit RAM\n",
               gb_before, gb_before / 2);
    // The float32 table is released when cpu_values takes the new one, so both are held for a
    // moment.
    HostTable halved = cpu_values->to_float16();
    cpu_values = std::move(halved);
  }
  const std::int64_t bpe = cpu_values->element_size();
  const double out_gb = static_cast<double>(out_n * bpe) / kGiB;
  const double input_gb = static_cast<double>(cpu_values->size() * bpe) / kGiB;
  // Computed again with the element size now in force: a table halved above may fit in RAM, and
  // only one that still does not goes to a spill file.
  const double peak = input_gb + out_gb + 4.0;
  const bool use_mmap = peak > avail_gb;
  vesk::lib_print(
      "[block reshape] input {:.1f} GB, output {:.1f} GB, peak {:.1f} GB vs avail {:.1f} GB => {} output buffer\n",
      input_gb, out_gb, peak, avail_gb, use_mmap ? "memmap" : "RAM");
  flush();

  HostTable output;
  if (use_mmap) {
    // Asks for a tenth more free space than the output needs; an output of 20 GiB requires 22 GiB
    // free.
    const auto need = static_cast<std::uintmax_t>(out_gb * kGiB * 1.1);
    std::vector<std::filesystem::path> candidates;
    if (auto env = env_str("VESKLIB_TMPDIR")) candidates.emplace_back(*env);
    std::error_code ec;
    // With an error_code a failed lookup returns an empty path instead of throwing, and the loop
    // below skips empty candidates.
    candidates.push_back(hooks.temp_directory ? hooks.temp_directory() : std::filesystem::temp_directory_path(ec));
    std::optional<std::filesystem::path> chosen;
    // Tried in order, so VESKLIB_TMPDIR wins over the system's temporary folder whenever it has
    // room. A folder whose free space cannot be read is passed over rather than assumed large
    // enough.
    for (const auto& cand : candidates) {
      if (cand.empty() || !std::filesystem::is_directory(cand, ec)) continue;
      std::optional<std::uintmax_t> free_bytes;
      if (hooks.free_space) {
        free_bytes = hooks.free_space(cand);
      } else {
        const auto info = std::filesystem::space(cand, ec);
        if (!ec) free_bytes = info.available;
      }
      if (!free_bytes) continue;
      const bool ok = *free_bytes >= need;
      vesk::lib_print("[block reshape]   candidate {} free = {:.1f} GB{}\n", cand.string(),
                 static_cast<double>(*free_bytes) / kGiB, ok ? " [OK]" : " [too small]");
      if (ok) {
        chosen = cand;
        break;
      }
    }
    if (!chosen) {
      throw RuntimeError(
          fmt::format("No tmp dir found with {:.1f} GB free. Set VESKLIB_TMPDIR=<path> to point at a drive with space.",
                      static_cast<double>(need) / kGiB));
    }
    auto spill = create_spill_file(*chosen, static_cast<std::size_t>(out_n * bpe));
    vesk::lib_print("[block reshape] memmap path: {}\n", spill->path.string());
    flush();
    block_mmap_path = spill->path;
    // The pointer is read before the next statement moves spill into the table; afterwards spill
    // is null.
    void* data = spill->map;
    output = HostTable::over(std::move(spill), data, cpu_values->dtype(), t * h_blk * w_blk, k);
  } else {
    output = HostTable::allocate(cpu_values->dtype(), t * h_blk * w_blk, k);
  }

  // Values: padding cells and no-data pixels are no data (NaN), so that no
  // loss, census or importance weight mistakes them for zero-valued targets.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const NDArray<bool>& pmask = *cpu_mask;
  // Starts all false with one flag per block, and the loop writes each of them.
  NDArray<bool> bmask({static_cast<std::size_t>(t * h_blk * w_blk)}, false);
  std::vector<float> pix(static_cast<std::size_t>(c));
  for (std::int64_t f = 0; f < t; ++f) {
    for (std::int64_t by = 0; by < h_blk; ++by) {
      for (std::int64_t bx = 0; bx < w_blk; ++bx) {
        // Frame, block row and block column fold into one index in the same frame-first order as
        // the pixel table, so a sampler still finds the frame by dividing by the positions in a
        // frame.
        const std::int64_t orow = (f * h_blk + by) * w_blk + bx;
        bool any = false;
        for (std::int64_t r = 0; r < bh; ++r) {
          for (std::int64_t cc = 0; cc < bw; ++cc) {
            const std::int64_t y = by * bh + r;
            const std::int64_t x = bx * bw + cc;
            // Cells follow each other row by row with their bands together: in a 2 x 2 block of 3
            // bands, cell (1, 0) starts at (1 * 2 + 0) * 3 = 6 and fills columns 6 to 8.
            // rrmse_loss_weights relies on this when it takes the column modulo the band count.
            const std::int64_t base = (r * bw + cc) * c;
            const bool inside = y < h && x < w;
            const std::int64_t prow = (f * h + y) * w + x;
            // The test of inside must come first: for a padding cell prow points at another pixel
            // or past the end of the mask.
            const bool valid = inside && pmask[static_cast<std::size_t>(prow)];
            if (valid) {
              any = true;
              cpu_values->row(prow, pix.data());
              for (std::int64_t b = 0; b < c; ++b) output.set(orow, base + b, pix[static_cast<std::size_t>(b)]);
            } else {
              for (std::int64_t b = 0; b < c; ++b) output.set(orow, base + b, nan);
            }
          }
        }
        // One valid pixel keeps the block in training; its other cells stay NaN.
        bmask[static_cast<std::size_t>(orow)] = any;
      }
    }
  }
  cpu_values = std::move(output);
  cpu_mask = std::move(bmask);
  std::int64_t n_valid = 0;
  for (bool f : *cpu_mask) n_valid += f ? 1 : 0;
  vesk::lib_print("[block reshape] cpu_values {}, cpu_mask {}, valid blocks {}/{}\n",
             shape_tuple({cpu_values->rows(), cpu_values->cols()}),
             shape_tuple({static_cast<std::int64_t>(cpu_mask->size())}), n_valid, cpu_mask->size());
  flush();
}

// Builds the two lookup tables the samplers join: time_lut with one entry per frame and xyz_cache
// with one row per position of a frame, in row-major order. A frame's coordinates are thus stored
// once, not repeated for each time step.
void VESKCompressor::build_coordinate_cache(int norm_mode, std::array<int, 2> block) {
  meta_info["block_size"] = Json::array({block[0], block[1]});
  // After a block reshape the entry already holds the size in pixels, while height and width now
  // count blocks, so it must not be rebuilt from them.
  if (!meta_info.contains("original_shape")) {
    const std::int64_t t =
        meta_info.contains("timestamps") ? static_cast<std::int64_t>(meta_info["timestamps"].size()) : 0;
    meta_info["original_shape"] = Json::array({t, meta_info.value("height", Json(0)), meta_info.value("width", Json(0)),
                                               meta_info.value("n_bands", Json(1))});
  }
  if (!meta_info.contains("t_norms")) throw KeyError("'t_norms'");
  const auto& tn = meta_info["t_norms"];
  NDArray<float> lut = NDArray<float>::uninitialized({tn.size()});
  for (std::size_t i = 0; i < tn.size(); ++i) lut[i] = tn[i].get<float>();
  time_lut = std::move(lut);
  vesk::lib_print("[Optimized] Step 3: Pre-computing Spatial Coordinates Cache (Mode={})...\n", norm_mode);
  const std::int64_t h = json_int(meta_info, "height");
  const std::int64_t w = json_int(meta_info, "width");
  const auto hs = static_cast<std::size_t>(h);
  const auto ws = static_cast<std::size_t>(w);
  auto clamp01 = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
  NDArray<float> cache;
  // Mode 3 takes the centre of each pixel as a fraction of the grid: with width 4 the columns lie
  // at 0.125, 0.375, 0.625 and 0.875. It is the one mode that needs no geotransform. Column 0 is
  // horizontal, column 1 vertical.
  if (norm_mode == 3) {
    vesk::lib_print(" -> [Mode] Pixel Coordinates Normalization (0-1)\n");
    cache = NDArray<float>::uninitialized({hs * ws, 2});
    for (std::size_t r = 0; r < hs; ++r) {
      for (std::size_t c = 0; c < ws; ++c) {
        cache(r * ws + c, 0) = clamp01((static_cast<float>(c) + 0.5f) / static_cast<float>(w));
        cache(r * ws + c, 1) = clamp01((static_cast<float>(r) + 0.5f) / static_cast<float>(h));
      }
    }
    meta_info["pixel_norm_params"] = Json{{"H", h}, {"W", w}};
  } else {
    if (!trans_matrix || trans_matrix->size() < 6) {
      throw ValueError("trans_matrix with six geotransform coefficients is needed for norm_mode " +
                       std::to_string(norm_mode));
    }
    // By their use below, entries 0 and 4 are the steps per column and per row, and entries 2 and
    // 5 the outer edges of the first column and row. The half steps added later move from edge to
    // centre.
    const double res_lon = (*trans_matrix)[0];
    const double min_lon = (*trans_matrix)[2];
    const double res_lat = (*trans_matrix)[4];
    const double max_lat = (*trans_matrix)[5];
    if (norm_mode == 2) {
      vesk::lib_print(" -> [Mode] 2D Plane Normalization\n");
      const double lon_s = min_lon + 0.5 * res_lon;
      const double lat_s = max_lat + 0.5 * res_lat;
      const double lon_e = min_lon + (static_cast<double>(w) - 0.5) * res_lon;
      const double lat_e = max_lat + (static_cast<double>(h) - 0.5) * res_lat;
      // The first row may be the northern or the southern one depending on the sign of the step,
      // so the smaller end is found rather than assumed.
      const double lon_min = std::min(lon_s, lon_e);
      const double lat_min = std::min(lat_s, lat_e);
      // The small addend keeps the span above zero for a grid of one row or column, which would
      // otherwise divide by zero.
      const double lon_span = (std::max(lon_s, lon_e) - lon_min) + 1e-6;
      const double lat_span = (std::max(lat_s, lat_e) - lat_min) + 1e-6;
      meta_info["local_planar_params"] =
          Json{{"lon_min", lon_min}, {"lon_span", lon_span}, {"lat_min", lat_min}, {"lat_span", lat_span}};
      // A negative latitude step puts ys near 1 and ye at 0, so the vertical coordinate falls as
      // the row index grows.
      const double xs = (lon_s - lon_min) / lon_span;
      const double xe = (lon_e - lon_min) / lon_span;
      const double ys = (lat_s - lat_min) / lat_span;
      const double ye = (lat_e - lat_min) / lat_span;
      // Evenly spaced values with both ends included: from 0 to 1 with n = 5, index 1 gives 0.25.
      // The single-point case is separate because n - 1 would be 0.
      auto lin = [](double a, double b, std::size_t n, std::size_t i) {
        return n <= 1 ? static_cast<float>(a)
                      : static_cast<float>(a + (b - a) * static_cast<double>(i) / static_cast<double>(n - 1));
      };
      cache = NDArray<float>::uninitialized({hs * ws, 2});
      for (std::size_t r = 0; r < hs; ++r) {
        for (std::size_t c = 0; c < ws; ++c) {
          cache(r * ws + c, 0) = clamp01(lin(xs, xe, ws, c));
          cache(r * ws + c, 1) = clamp01(lin(ys, ye, hs, r));
        }
      }
    } else {
      vesk::lib_print(" -> [Mode] 3D Spherical\n");
      cache = NDArray<float>::uninitialized({hs * ws, 3});
      constexpr float kDeg = 3.14159265358979323846f / 180.0f;
      for (std::size_t r = 0; r < hs; ++r) {
        for (std::size_t c = 0; c < ws; ++c) {
          const float lon =
              ((static_cast<float>(c) + 0.5f) * static_cast<float>(res_lon)) + static_cast<float>(min_lon);
          const float lat =
              ((static_cast<float>(r) + 0.5f) * static_cast<float>(res_lat)) + static_cast<float>(max_lat);
          // Longitude and latitude become a point on the unit sphere: the cosine of the latitude
          // scales x and y, and z is the sine. Points on both sides of the 180 degree meridian
          // stay close together this way.
          const float cl = std::cos(lat * kDeg);
          cache(r * ws + c, 0) = cl * std::cos(lon * kDeg);
          cache(r * ws + c, 1) = cl * std::sin(lon * kDeg);
          cache(r * ws + c, 2) = std::sin(lat * kDeg);
        }
      }
      // Mode 0 maps the whole sphere's -1..1 to 0..1, the same for any area, and so has no local
      // parameters to record. A small area then fills just a small part of the unit cube.
      if (norm_mode == 0) {
        for (auto& v : cache) v = (v + 1.0f) * 0.5f;
        meta_info["local_xyz_params"] = nullptr;
      } else {
        // Mode 1 instead stretches each axis to the extent of this grid. Every axis has its own
        // minimum and span, and these are recorded because the mapping depends on the data's
        // location.
        std::array<float, 3> mn{}, span{};
        for (std::size_t a = 0; a < 3; ++a) {
          float lo = std::numeric_limits<float>::infinity();
          float hi = -std::numeric_limits<float>::infinity();
          for (std::size_t i = 0; i < hs * ws; ++i) {
            lo = std::min(lo, cache(i, a));
            hi = std::max(hi, cache(i, a));
          }
          mn[a] = lo;
          span[a] = (hi - lo) + 1e-6f;
          for (std::size_t i = 0; i < hs * ws; ++i) cache(i, a) = clamp01((cache(i, a) - mn[a]) / span[a]);
        }
        meta_info["local_xyz_params"] =
            Json{{"x_min", static_cast<double>(mn[0])}, {"x_span", static_cast<double>(span[0])},
                 {"y_min", static_cast<double>(mn[1])}, {"y_span", static_cast<double>(span[1])},
                 {"z_min", static_cast<double>(mn[2])}, {"z_span", static_cast<double>(span[2])}};
      }
    }
  }
  vesk::lib_print(" -> Spatial Cache Created: Shape {}\n",
             shape_tuple({static_cast<std::int64_t>(cache.dim(0)), static_cast<std::int64_t>(cache.dim(1))}));
  vesk::lib_print("Ready for Training.\n");
  flush();
  xyz_cache = std::move(cache);
}

// ---------------------------------------------------------------------------
// Training rules

bool is_known_loss_type(const std::string& loss_type) {
  // The comparison is exact and case-sensitive, so "mse" is not known here although "MSE" is.
  return std::any_of(kCudaLossTypes.begin(), kCudaLossTypes.end(), [&](const char* n) { return loss_type == n; });
}

std::string real_text(double v) { return float_repr(v); }

// Data sets under a million pixels repeat their pass within an epoch until the run has about 2005
// steps. With 100000 pixels, batch 8192 and 10 epochs: a pass is 13 steps, an epoch needs 201, so
// 16 passes make 208 steps per epoch and 2080 in total.
StepPlan plan_steps(std::int64_t num_valid_pixels, std::int64_t batch_size, std::int64_t epochs,
                    bool importance_sampling, double imp_warmup_frac, double importance_extra_frac) {
  if (batch_size < 1) throw ValueError("batch_size must be at least 1, got " + std::to_string(batch_size));
  StepPlan p;
  p.pass_steps_per_epoch = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(static_cast<double>(num_valid_pixels) / static_cast<double>(batch_size))));
  if (num_valid_pixels < 1000000) {
    const auto min_steps = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(2005.0 / static_cast<double>(std::max<std::int64_t>(1, epochs)))));
    p.passes_per_epoch =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(static_cast<double>(min_steps) /
                                                                      static_cast<double>(p.pass_steps_per_epoch))));
  }
  p.es_steps_per_epoch = p.pass_steps_per_epoch * p.passes_per_epoch;
  p.steps = p.es_steps_per_epoch * std::max<std::int64_t>(0, epochs);
  // Without importance sampling the given fraction is replaced by 0 before the checks, so a bad
  // value is refused only when it would be used.
  p.importance_extra_frac = importance_sampling ? importance_extra_frac : 0.0;
  if (p.importance_extra_frac < 0.0) throw ValueError("VESKLIB_IMPORTANCE_EXTRA_FRAC must be non-negative");
  // Catches NaN as well, which the comparison with 0 above lets through.
  if (!std::isfinite(p.importance_extra_frac)) {
    throw ValueError("VESKLIB_IMPORTANCE_EXTRA_FRAC must be a finite number");
  }
  if (!std::isfinite(imp_warmup_frac)) throw ValueError("imp_warmup_frac must be a finite number");
  // Importance steps are extra steps in proportion to what follows the warm-up: 2080 steps with a
  // warm-up of 0.25 leave 1560, and a fraction of 0.5 adds 780, so the optimizer takes 2860.
  p.imp_warmup_steps = static_cast<std::int64_t>(static_cast<double>(p.steps) * imp_warmup_frac);
  p.importance_extra_steps = static_cast<std::int64_t>(
      static_cast<double>(std::max<std::int64_t>(0, p.steps - p.imp_warmup_steps)) * p.importance_extra_frac);
  p.optimizer_steps = p.steps + p.importance_extra_steps;
  return p;
}

std::string plan_line(const StepPlan& plan, std::int64_t batch_size) {
  return fmt::format("Total Steps: {} uniform + {} importance (Batch Size: {}, {} complete pass(es)/epoch)", plan.steps,
                     plan.importance_extra_steps, batch_size, plan.passes_per_epoch);
}

// Rounds down to a multiple of 4: 1023 gives 1020. A batch size below 4 gives 0, so the result
// needs a look before it is used as a divisor.
std::int64_t s2_sr_batch_size(std::int64_t batch_size) { return batch_size - batch_size % 4; }

// Falls from r0 at t = 0 to eta_min at t = t_max along half a cosine; with r0 = 0.01 and eta_min =
// 0 it is 0.005 half way. t is not clamped, so past t_max the rate climbs again. A t_max below 1
// counts as 1.
double cosine_lr(double r0, std::int64_t t, std::int64_t t_max, double eta_min) {
  const double tm = static_cast<double>(std::max<std::int64_t>(1, t_max));
  return eta_min + (r0 - eta_min) * (1.0 + std::cos(M_PI * static_cast<double>(t) / tm)) / 2.0;
}

// Judges the smoothed loss, not the raw one: with alpha 0.3, an average of 1.0 and a new loss of
// 0.5 it becomes 0.85. Returns true at the epoch where patience runs out. A NaN loss makes the
// average NaN for good, and each epoch after the warm-up then counts against patience.
bool EarlyStopState::end_epoch(std::int64_t epoch_idx, double mean_loss, const EarlyStopOptions& o) {
  ++epochs_judged;
  ema = ema ? o.ema_alpha * mean_loss + (1.0 - o.ema_alpha) * *ema : mean_loss;
  if (epoch_idx >= o.warmup_epochs) {
    // The gain must be relative: from a best of 0.85 with min_delta_rel 0.01 the average has to
    // drop below 0.8415 to reset the counter. Smaller gains leave best_loss as it was, so slow
    // progress can still add up to one reset.
    if (*ema < best_loss * (1.0 - o.min_delta_rel)) {
      best_loss = *ema;
      patience_counter = 0;
    } else {
      patience_counter += 1;
      if (patience_counter >= o.patience) {
        stopped_at = epoch_idx;
        return true;
      }
    }
  } else if (*ema < best_loss) {
    best_loss = *ema;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> progress_postfix(double loss_total, double loss_main,
                                                                  double current_lr,
                                                                  std::optional<double> rrmse_scale) {
  // Multiplying by the scale of rrmse_loss_weights undoes its division by the mean weight, so the
  // square root is a relative error again: a loss of 0.0004 with scale 1 shows as 2.00%. The max
  // keeps a negative product out of the square root.
  if (rrmse_scale) {
    return {{"loss", fmt::format("{:.2e}", loss_main)},
            {"rrmse", fmt::format("{:.2f}%", 100.0 * std::sqrt(std::max(loss_main * *rrmse_scale, 0.0)))}};
  }
  return {{"loss", fmt::format("{:.2e}", loss_total)},
          {"mse", fmt::format("{:.2e}", loss_main)},
          {"lr", fmt::format("{:.2e}", current_lr)}};
}

std::string join_postfix(const std::vector<std::pair<std::string, std::string>>& postfix) {
  std::string out;
  for (const auto& [k, v] : postfix) {
    if (!out.empty()) out += ", ";
    out += k + "=" + v;
  }
  return out;
}

std::string vector_text(std::span<const double> v, int precision) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    out += fmt::format("{:.{}f}", v[i], precision);
  }
  return out + "]";
}

// Weights each output column by its squared range over its mean squared physical value, which
// turns a squared error on normalised values into a relative one. The weights are then divided by
// their mean, returned as scale. Raw weights 4 and 2 give scale 3 and weights of about 1.33 and
// 0.67.
RrmseWeights rrmse_loss_weights(const HostTable& values, const NDArray<bool>& mask, const Json& data_range,
                                bool use_log, bool force_zero_training) {
  if (use_log) throw ValueError("MSE_RRMSE is not supported together with use_log");
  const std::int64_t out_dim = values.cols();
  std::vector<std::array<double, 2>> ranges;
  // Three forms are read: a list of pairs, one per band; a list with an entry that is not a pair,
  // of which the first pair serves all columns; and a flat [min, max].
  const bool nested = data_range.is_array() && !data_range.empty() && data_range[0].is_array();
  if (nested && std::all_of(data_range.begin(), data_range.end(), [](const Json& r) { return r.size() == 2; })) {
    for (const auto& r : data_range) ranges.push_back({r[0].get<double>(), r[1].get<double>()});
  } else if (nested) {
    ranges.push_back({data_range[0][0].get<double>(), data_range[0][1].get<double>()});
  } else {
    if (!data_range.is_array() || data_range.size() < 2) throw ValueError("data_range must hold [min, max] pairs");
    ranges.push_back({data_range[0].get<double>(), data_range[1].get<double>()});
  }
  const auto nb = static_cast<std::int64_t>(ranges.size());
  // Block rows repeat the bands once per cell, so the column count must be a whole multiple of the
  // band count: 12 columns fit 3 bands as four cells.
  if (out_dim % nb != 0) throw ValueError("MSE_RRMSE output dimension does not match band data ranges");
  std::vector<double> omin(static_cast<std::size_t>(out_dim)), oscale(static_cast<std::size_t>(out_dim));
  for (std::int64_t j = 0; j < out_dim; ++j) {
    const auto& r = ranges[static_cast<std::size_t>(j % nb)];
    omin[static_cast<std::size_t>(j)] = r[0];
    oscale[static_cast<std::size_t>(j)] = r[1] - r[0];
  }
  std::vector<double> power(static_cast<std::size_t>(out_dim), 0.0);
  std::vector<std::int64_t> count(static_cast<std::size_t>(out_dim), 0);
  std::int64_t rows = 0;
  std::vector<float> row(static_cast<std::size_t>(out_dim));
  for (std::int64_t r = 0; r < values.rows(); ++r) {
    if (!force_zero_training && !mask[static_cast<std::size_t>(r)]) continue;
    values.row(r, row.data());
    ++rows;
    for (std::int64_t j = 0; j < out_dim; ++j) {
      const double v = row[static_cast<std::size_t>(j)];
      // No-data cells of a block carry no value and no energy.
      if (!std::isfinite(v)) continue;
      // Undoes the normalisation, because the mean square has to be in physical units: 0.5 in a
      // band of range [10, 30] counts as 20.
      const double phys = v * oscale[static_cast<std::size_t>(j)] + omin[static_cast<std::size_t>(j)];
      power[static_cast<std::size_t>(j)] += phys * phys;
      count[static_cast<std::size_t>(j)] += 1;
    }
  }
  RrmseWeights out;
  out.band_power.resize(static_cast<std::size_t>(out_dim));
  out.weights.resize(static_cast<std::size_t>(out_dim));
  for (std::size_t j = 0; j < out.band_power.size(); ++j) {
    // The count is raised to at least 1 for a column without finite values, and the floor of
    // 0.0001 keeps the weight of a near-zero band finite.
    out.band_power[j] = std::max(power[j] / static_cast<double>(std::max<std::int64_t>(count[j], 1)), 0.0001);
    out.weights[j] = oscale[j] * oscale[j] / out.band_power[j];
  }
  (void)rows;
  out.scale = std::accumulate(out.weights.begin(), out.weights.end(), 0.0) / static_cast<double>(out_dim);
  // Written as a negation so that a NaN sum is refused along with zero. The sum is zero when every
  // band's minimum equals its maximum, and the division below would then fail.
  if (!(out.scale > 0.0)) {
    throw ValueError("MSE_RRMSE needs at least one band whose data range is not a single value");
  }
  for (auto& wv : out.weights) wv /= out.scale;
  return out;
}

// A stride with no common factor with nn visits each of the nn positions once before repeating,
// giving a scattered order without storing a permutation. For nn = 10 the draw is from 3 to 9 and
// accepts 3, 7 or 9; a stride of 4 would reach just half the positions. After 128 misses it falls
// back to 1, which is sequential.
std::int64_t rand_coprime_stride(std::int64_t nn, std::mt19937_64& rng) {
  if (nn <= 2) return 1;
  std::uniform_int_distribution<std::int64_t> dist(nn / 4 + 1, nn - 1);
  for (int i = 0; i < 128; ++i) {
    const std::int64_t s = dist(rng);
    if (std::gcd(s, nn) == 1) return s;
  }
  return 1;
}

// At least 50 batches and at least 4194304 rows, cut to a multiple of 4: a batch of 8192 gives
// 4194304, and 100001 gives 5000050 cut to 5000048.
std::int64_t super_batch_size_for(std::int64_t batch_size) {
  return std::max<std::int64_t>(batch_size * 50, 4194304) / 4 * 4;
}

// ---------------------------------------------------------------------------
// Super-batch builders

namespace {

// Samplers index the cache with a position inside a frame, so its row count must equal the frame
// size they were given; a cache from another grid would pair values with wrong places.
void check_tables(const VESKCompressor& c, std::int64_t spatial_size) {
  if (!c.xyz_cache) throw ValueError("xyz_cache: prepare the training data before fit");
  if (static_cast<std::int64_t>(c.xyz_cache->dim(0)) != spatial_size) {
    throw ValueError(fmt::format("xyz_cache has {} rows, a frame has {} positions", c.xyz_cache->dim(0), spatial_size));
  }
}

// Draws from the tables in memory. Normally each pass visits every valid row once in a scattered
// order; if the list of valid rows cannot be allocated it draws at random with replacement
// instead. It refers to the compressor's tables, so these must neither change nor go away while it
// is in use.
class StandardSampler final : public SuperBatchSampler {
 public:
  StandardSampler(const VESKCompressor& c, std::int64_t total, std::int64_t spatial, NDArray<float> lut,
                  std::uint64_t seed, bool with_replacement)
      : c_(c), total_(total), spatial_(spatial), lut_(std::move(lut)), rng_(seed) {
    if (!c_.cpu_values || !c_.cpu_mask) throw ValueError("cpu_values: the cube is not held in memory");
    check_tables(c_, spatial_);
    if (with_replacement) enter_fallback();
  }

  // Both ways of drawing know when no row can ever be drawn: without that the
  // with-replacement draws would come back empty for ever.
  bool exhausted() const override { return (built_ || fallback_) && n_ == 0; }

  // The list of valid rows is built at the first call, not in the constructor, so the cost falls
  // on the thread that draws. None means either that no row is valid or that a random draw found
  // none this time; exhausted() tells the two apart.
  std::optional<SuperBatch> next(std::int64_t size) override {
    if (!built_ && !fallback_) {
      try {
        const auto& m = *c_.cpu_mask;
        pos_.clear();
        for (std::size_t i = 0; i < m.size(); ++i) {
          if (m[i]) pos_.push_back(static_cast<std::int64_t>(i));
        }
        n_ = static_cast<std::int64_t>(pos_.size());
        // Placing the cursor at the end makes the first draw pick an offset and stride just as a
        // new pass does.
        cur_ = n_;
        built_ = true;
      } catch (const std::bad_alloc&) {
        enter_fallback();
      }
    }
    if (n_ == 0) return std::nullopt;
    std::vector<std::int64_t> idx;
    if (fallback_) {
      std::uniform_int_distribution<std::int64_t> d(0, std::max<std::int64_t>(0, total_ - 1));
      // Rows outside the mask are dropped and not drawn again, so the result may be shorter than
      // size: with a quarter of the rows valid, about a quarter of the draws remain.
      for (std::int64_t i = 0; i < size; ++i) {
        const std::int64_t k = d(rng_);
        if ((*c_.cpu_mask)[static_cast<std::size_t>(k)]) idx.push_back(k);
      }
    } else {
      // A finished pass starts the next with a fresh offset and stride, so the order differs
      // between passes.
      if (cur_ >= n_) {
        cur_ = 0;
        offset_ = std::uniform_int_distribution<std::int64_t>(0, n_ - 1)(rng_);
        stride_ = rand_coprime_stride(n_, rng_);
      }
      // The last super-batch of a pass is cut short rather than filled from the next pass, so no
      // row appears twice within one.
      const std::int64_t take = std::min(size, n_ - cur_);
      idx.reserve(static_cast<std::size_t>(take));
      for (std::int64_t k = cur_; k < cur_ + take; ++k) {
        // With n_ = 10, offset 4 and stride 3 the positions run 4, 7, 0, 3 and so on. The inner
        // remainder is taken before the offset is added, to keep the sum small.
        idx.push_back(pos_[static_cast<std::size_t>((offset_ + (k % n_) * stride_ % n_) % n_)]);
      }
      cur_ += take;
    }
    if (idx.empty()) return std::nullopt;
    return gather(idx);
  }

 private:
  // Uniform draws with replacement, for when the list of valid positions does
  // not fit in memory. Only the count of valid rows is kept.
  void enter_fallback() {
    // The partly built list is released first, as its memory is what ran out.
    pos_.clear();
    pos_.shrink_to_fit();
    fallback_ = true;
    const auto& m = *c_.cpu_mask;
    // Draws never reach past the mask, whatever the caller's total says.
    total_ = std::min(total_, static_cast<std::int64_t>(m.size()));
    // Counts over the same range the draws cover, so a zero here means that no draw can ever
    // succeed.
    n_ = std::count(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(total_), true);
  }

  // Joins the tables: with 100 positions per frame, row 250 is frame 2 and position 50.
  // Coordinates are the cached spatial ones followed by the time of the frame, and the targets are
  // the row itself, NaN cells included.
  SuperBatch gather(const std::vector<std::int64_t>& idx) const {
    const auto& xyz = *c_.xyz_cache;
    const std::size_t d = xyz.dim(1);
    const auto k = static_cast<std::size_t>(c_.cpu_values->cols());
    SuperBatch sb{NDArray<float>::uninitialized({idx.size(), d + 1}), NDArray<float>::uninitialized({idx.size(), k})};
    for (std::size_t i = 0; i < idx.size(); ++i) {
      const std::int64_t f = idx[i] / spatial_;
      const std::int64_t s = idx[i] % spatial_;
      for (std::size_t a = 0; a < d; ++a) sb.coords(i, a) = xyz(static_cast<std::size_t>(s), a);
      sb.coords(i, d) = lut_[static_cast<std::size_t>(f)];
      c_.cpu_values->row(idx[i], sb.targets.data() + i * k);
    }
    return sb;
  }

  const VESKCompressor& c_;
  std::int64_t total_;
  std::int64_t spatial_;
  NDArray<float> lut_;
  std::mt19937_64 rng_;
  std::vector<std::int64_t> pos_;
  bool built_ = false;
  bool fallback_ = false;
  std::int64_t n_ = 0;
  std::int64_t cur_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t stride_ = 1;
};

// Draws from a pool of frames read from the stream and replaces the pool after a number of uses.
// The pool is kept in the compressor, not here, so a later sampler on the same compressor
// continues with it until a load drops it.
class StreamingSampler final : public SuperBatchSampler {
 public:
  StreamingSampler(VESKCompressor& c, NDArray<float> lut, std::uint64_t seed)
      : c_(c), lut_(std::move(lut)), rng_(seed) {
    if (!c_.streaming_source) throw ValueError("streaming_source: no source is open");
    check_tables(c_, c_.streaming_source->height() * c_.streaming_source->width());
  }

  // Draws with replacement over every pixel of the pool and applies no mask, so non-finite targets
  // can occur in the result. One pool serves 16 super-batches by default before the next read.
  std::optional<SuperBatch> next(std::int64_t size) override {
    const std::int64_t refresh_every = c_.streaming_pool_refresh_every.value_or(16);
    if (!c_.streaming_pool_data || c_.streaming_pool_uses >= refresh_every) refresh();
    const Shape& shape = volume_shape(*c_.streaming_pool_data);
    if (shape.size() != 4) throw ValueError("a streamed pool must have four axes (frames, rows, columns, bands)");
    const auto p = static_cast<std::int64_t>(shape[0]);
    const auto h = static_cast<std::int64_t>(shape[1]);
    const auto w = static_cast<std::int64_t>(shape[2]);
    const auto b = static_cast<std::int64_t>(shape[3]);
    const std::int64_t n_all = p * h * w;
    // An empty pool stays empty on every refresh: there is nothing to train.
    if (n_all == 0) {
      throw RuntimeError(
          fmt::format("no valid sample to train on: the streaming source returned no values (pool of shape {})",
                      shape_tuple({p, h, w, b})));
    }
    // The pool's grid and frames index the coordinate cache and the time table.
    if (h * w != static_cast<std::int64_t>(c_.xyz_cache->dim(0)) ||
        p != static_cast<std::int64_t>(c_.streaming_pool_time_indices.size())) {
      throw ValueError(fmt::format("the streamed pool has shape {} for {} frame(s) of {} positions",
                                   shape_tuple({p, h, w, b}), c_.streaming_pool_time_indices.size(),
                                   c_.xyz_cache->dim(0)));
    }
    // A pool smaller than the requested size gives a shorter super-batch.
    const std::int64_t n = std::min(size, n_all);
    const auto& xyz = *c_.xyz_cache;
    const std::size_t d = xyz.dim(1);
    SuperBatch sb{NDArray<float>::uninitialized({static_cast<std::size_t>(n), d + 1}),
                  NDArray<float>::uninitialized({static_cast<std::size_t>(n), static_cast<std::size_t>(b)})};
    std::uniform_int_distribution<std::int64_t> dist(0, n_all - 1);
    std::visit(
        [&](const auto& pool) {
          for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t k = dist(rng_);
            // k numbers the pool's pixels: with 100 positions per frame, 250 is the third pool
            // frame at position 50.
            const std::int64_t pi = k / (h * w);
            const std::int64_t s = k % (h * w);
            const auto row = static_cast<std::size_t>(i);
            for (std::size_t a = 0; a < d; ++a) sb.coords(row, a) = xyz(static_cast<std::size_t>(s), a);
            // The pool's frames are not the first frames of the stream, so the pool index is
            // translated to the real time step before the time table is read.
            sb.coords(row, d) =
                lut_[static_cast<std::size_t>(c_.streaming_pool_time_indices[static_cast<std::size_t>(pi)])];
            for (std::int64_t ch = 0; ch < b; ++ch) {
              sb.targets(row, static_cast<std::size_t>(ch)) =
                  static_cast<float>(pool[static_cast<std::size_t>(k * b + ch)]);
            }
          }
        },
        *c_.streaming_pool_data);
    c_.streaming_pool_uses += 1;
    return sb;
  }

 private:
  // Fills the pool with runs of consecutive frames, by default 32 runs of 24, so at most 768
  // frames. Reading in runs keeps the frames of one read next to each other in time, while
  // choosing the runs at random mixes distant periods.
  void refresh() {
    const std::int64_t k = c_.streaming_chunks_in_pool.value_or(32);
    const std::int64_t run = std::max<std::int64_t>(1, c_.streaming_chunk_size.value_or(24));
    const std::int64_t nt = c_.streaming_source->n_timesteps();
    // Every frame belongs to a run, the last one possibly shorter.
    const std::int64_t n_chunks = std::max<std::int64_t>(1, (nt + run - 1) / run);
    std::vector<std::int64_t> chunks(static_cast<std::size_t>(n_chunks));
    std::iota(chunks.begin(), chunks.end(), std::int64_t{0});
    const std::int64_t pick = std::min(std::max<std::int64_t>(k, 1), n_chunks);
    // A shuffle that stops after pick places: each step swaps a random later run into place i, so
    // no run is chosen twice.
    for (std::int64_t i = 0; i < pick; ++i) {
      std::uniform_int_distribution<std::int64_t> d(i, n_chunks - 1);
      std::swap(chunks[static_cast<std::size_t>(i)], chunks[static_cast<std::size_t>(d(rng_))]);
    }
    std::vector<std::int64_t> idx;
    for (std::int64_t i = 0; i < pick; ++i) {
      const std::int64_t c0 = chunks[static_cast<std::size_t>(i)] * run;
      for (std::int64_t f = c0; f < std::min(c0 + run, nt); ++f) idx.push_back(f);
    }
    // Only one pool in memory at a time: the old one goes before the read.
    c_.streaming_pool_data.reset();
    // Cleared together with the data, so if the read below throws, the next call finds no pool and
    // reads again instead of pairing frames with old indices.
    c_.streaming_pool_time_indices.clear();
    c_.streaming_pool_data = c_.streaming_source->read_timesteps(idx);
    c_.streaming_pool_time_indices = std::move(idx);
    c_.streaming_pool_uses = 0;
  }

  VESKCompressor& c_;
  NDArray<float> lut_;
  std::mt19937_64 rng_;
};

}  // namespace

// The sampler keeps a reference to the compressor, not a copy of its tables, so the compressor has
// to outlive it and any producer that owns it.
std::unique_ptr<SuperBatchSampler> make_standard_sampler(const VESKCompressor& compressor, std::int64_t total_pixels,
                                                         std::int64_t spatial_size, NDArray<float> time_lut,
                                                         std::uint64_t seed, bool with_replacement) {
  return std::make_unique<StandardSampler>(compressor, total_pixels, spatial_size, std::move(time_lut), seed,
                                           with_replacement);
}

std::unique_ptr<SuperBatchSampler> make_streaming_sampler(VESKCompressor& compressor, NDArray<float> time_lut,
                                                          std::uint64_t seed) {
  return std::make_unique<StreamingSampler>(compressor, std::move(time_lut), seed);
}

// ---------------------------------------------------------------------------
// Producer

SuperBatchProducer::SuperBatchProducer(std::unique_ptr<SuperBatchSampler> sampler, std::int64_t super_batch_size,
                                       std::chrono::milliseconds wait_slice)
    : sampler_(std::move(sampler)), super_batch_size_(super_batch_size), wait_slice_(wait_slice) {
  // Started in the body, after the initialiser list, so that the sampler and the queue exist
  // before run() uses them.
  thread_ = std::thread([this] { run(); });
}

// The thread must be joined before the members go: it uses them, and destroying a joinable
// std::thread ends the program.
SuperBatchProducer::~SuperBatchProducer() { stop(); }

// Runs on the producer's own thread, which alone calls the sampler, so the sampler needs no lock.
// Any exception is put in the queue for take() to rethrow, because one leaving a thread function
// would end the program.
void SuperBatchProducer::run() {
  while (!stop_.load()) {
    try {
      auto sb = sampler_->next(super_batch_size_);
      // An empty draw is repeated while rows remain possible. With none possible the loop would
      // never end, so it throws into the handler below, which passes the error on.
      if (!sb) {
        if (sampler_->exhausted()) {
          throw RuntimeError("no valid sample to train on: every entry of the training mask is false");
        }
        continue;
      }
      Item item = std::move(*sb);
      // Each put waits one slice at most and the same item is tried again, so a full queue does
      // not keep the thread from noticing stop_.
      while (!stop_.load() && !queue_.put(item, wait_slice_)) {
      }
    } catch (...) {
      Item err = std::current_exception();
      while (!stop_.load() && !queue_.put(err, wait_slice_)) {
      }
      break;
    }
  }
  // Set after the last put, which lets take() conclude from it that nothing more will come.
  ended_.store(true);
}

// Returns the next super-batch, or rethrows the producer's error here on the caller's thread.
// Patience is tested after an empty wait, so the call can last about one slice longer.
SuperBatch SuperBatchProducer::take(std::chrono::milliseconds patience) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // Read before the queue, not after: the producer could otherwise queue its last item and end
    // between an empty get and the test, and that item, perhaps the error, would be lost.
    const bool ended_before = ended_.load();
    if (auto item = queue_.get(wait_slice_)) {
      if (auto* err = std::get_if<std::exception_ptr>(&*item)) std::rethrow_exception(*err);
      return std::move(std::get<SuperBatch>(*item));
    }
    if (ended_before) throw RuntimeError("the super-batch producer ended without delivering a super-batch");
    if (std::chrono::steady_clock::now() - start > patience) {
      throw RuntimeError(fmt::format("no super-batch arrived within {} s",
                                     std::chrono::duration_cast<std::chrono::seconds>(patience).count()));
    }
  }
}

// The flag goes up first, then the queue is emptied so that a waiting put can finish, then the
// thread is joined. The second clear drops an item put in between. A repeated call finds nothing
// to join and does no harm.
void SuperBatchProducer::stop() {
  stop_.store(true);
  queue_.clear();
  if (thread_.joinable()) thread_.join();
  queue_.clear();
}

// ---------------------------------------------------------------------------
// Container writer (plain C++ part)

std::vector<std::uint8_t> VESKCompressor::build_mask_bytes(const std::string& mask_mode, std::int64_t n, std::int64_t h,
                                                           std::int64_t w) const {
  // The sources of validity are tried from the finest to the coarsest: the per-pixel record, a
  // pass over the stream, then the training mask, widened from blocks to pixels where needed. With
  // mode "no" the work is skipped.
  check_mask_mode(mask_mode);
  if (mask_mode == "no") return build_mask_blob(mask_mode, std::nullopt, n, h, w);
  // Preferred over cpu_mask, which can be true everywhere after force_zero_training or a Zarr load
  // and holds one flag per block after a block reshape.
  if (pixel_valid) return build_mask_blob(mask_mode, std::span<const bool>(pixel_valid->data(), pixel_valid->size()), n, h, w);
  if (!cpu_mask && streaming_source) {
    // A streamed chunk keeps no validity in memory: one more pass over the
    // stream gives it, so no-data reads back as no data.
    const NDArray<bool> valid = streamed_validity(*streaming_source, streaming_chunk_size.value_or(kDefaultStreamingChunk), "Streaming Mask");
    return build_mask_blob(mask_mode, std::span<const bool>(valid.data(), valid.size()), n, h, w);
  }
  if (!cpu_mask) return build_mask_blob(mask_mode, std::nullopt, n, h, w);
  // The block size comes from config, and a missing or null entry means 1 x 1, so cpu_mask is then
  // taken as one flag per pixel.
  std::array<int, 2> block{1, 1};
  if (config.is_object() && config.contains("block_size") && !config["block_size"].is_null()) {
    const Json& b = config["block_size"];
    if (!b.is_array() || b.size() < 2 || !b[0].is_number() || !b[1].is_number()) {
      throw ValueError("model configuration 'block_size' must hold two integers, got " + b.dump());
    }
    block = block_pair({b[0].get<double>(), b[1].get<double>()});
  }
  if (block[0] == 1 && block[1] == 1) {
    return build_mask_blob(mask_mode, std::span<const bool>(cpu_mask->data(), cpu_mask->size()), n, h, w);
  }
  // Only block validity is known: every pixel takes its block's flag.
  const NDArray<bool> expanded =
      expand_block_validity({cpu_mask->data(), cpu_mask->size()}, n, h, w, block[0], block[1]);
  return build_mask_blob(mask_mode, std::span<const bool>(expanded.data(), expanded.size()), n, h, w);
}

ChunkMeta VESKCompressor::build_chunk_meta(const Json& quant_info_dict, bool has_residuals,
                                           const std::optional<Json>& residual_info_dict) const {
  // Both metadata builders take their dates from recorded_dates, so the chunk record and the outer
  // record cannot disagree about the period.
  const auto [start, end] = recorded_dates(*this);
  return build_chunk_meta_record(meta_info, config, start, end, quant_info_dict, has_residuals, residual_info_dict);
}

Meta VESKCompressor::build_outer_meta(const std::array<std::int64_t, 4>& pixel_shape) const {
  const auto [start, end] = recorded_dates(*this);
  return build_outer_meta_record(meta_info, start, end, pixel_shape);
}

}  // namespace vesk::gpu
