#include "vesk/tiled/run_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk::tiled {

namespace fs = std::filesystem;

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  if (!fs::exists(a, ec) || !fs::exists(b, ec)) return false;
  return fs::equivalent(a, b, ec);
}

// `p` lies somewhere below the folder `dir` (both absolute).
bool lies_inside(const fs::path& p, const fs::path& dir) {
  const fs::path rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty()) return false;
  const std::string first = rel.begin()->string();
  return first != ".." && first != ".";
}

std::string os_message(const char* what, const fs::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

// A folder walk ends here: input folders of this size are not fingerprinted file by file.
constexpr std::size_t kMaxWalkedFiles = 200000;

}  // namespace

// ------------------------------------------------------------ output vs input ----

void check_output_apart_from_input(const fs::path& in_path, const fs::path& out_path, const fs::path& parts_dir,
                                   const DataSource& src) {
  std::error_code ec;
  const bool in_dir = fs::is_directory(in_path, ec);
  std::vector<fs::path> inputs;
  if (const auto* f = src.files()) inputs = *f;
  const char* advice = "; choose an output apart from the input";
  const std::pair<const char*, const fs::path*> targets[] = {{"output", &out_path}, {"working folder", &parts_dir}};
  for (const auto& [what, target_ptr] : targets) {
    const fs::path& target = *target_ptr;
    if (same_file(target, in_path)) {
      throw ValueError(
          fmt::format("the {} {} is the input {} itself{}", what, target.string(), in_dir ? "folder" : "file", advice));
    }
    for (const fs::path& f : inputs) {
      if (same_file(target, f)) {
        throw ValueError(fmt::format("the {} {} is the input file {}{}", what, target.string(), f.string(), advice));
      }
      if (lies_inside(f, target)) {
        throw ValueError(
            fmt::format("the input file {} lies inside the {} {}{}", f.string(), what, target.string(), advice));
      }
    }
    if (lies_inside(in_path, target)) {
      throw ValueError(
          fmt::format("the input {} lies inside the {} {}{}", in_path.string(), what, target.string(), advice));
    }
    // A folder input lists its GeoTIFF files (an NPY series its metadata):
    // a file of such a name beside them would be read as an input next time.
    if (in_dir && target.parent_path().lexically_normal() == in_path.lexically_normal()) {
      const std::string name = target.filename().string();
      if (geotiff_name(name) || name == "metadata.json") {
        throw ValueError(
            fmt::format("the {} {} lies in the input folder {}, where a file named {} is read as an input; "
                        "choose another name or folder",
                        what, target.string(), in_path.string(), name));
      }
    }
  }
  if (fs::is_directory(out_path, ec)) {
    throw ValueError(fmt::format("the output {} is a folder; name the container file to write", out_path.string()));
  }
}

// ------------------------------------------------------------- output folder ----

void check_output_folder(const fs::path& out_path) {
  fs::path dir = out_path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string head = fmt::format("{}: cannot make its folder {}", out_path.string(), dir.string());
  // The nearest folder that exists: the run makes the ones below it there.
  fs::path on = dir;
  std::error_code ec;
  fs::file_status st;
  for (;;) {
    st = fs::symlink_status(on, ec);
    if (st.type() != fs::file_type::not_found || !on.has_relative_path()) break;
    on = on.parent_path();
  }
  const std::string what = on == dir ? std::string("it") : on.string();
  if (ec) throw ValueError(fmt::format("{}: {}: {}", head, on.string(), ec.message()));
  const fs::file_status target = fs::status(on, ec);
  if (!fs::is_directory(target)) {
    const bool dangling = fs::is_symlink(st) && target.type() == fs::file_type::not_found;
    throw ValueError(fmt::format("{}: {} {}", head, what,
                                 dangling ? "is a symbolic link to nothing" : "exists and is not a folder"));
  }
  if (::access(on.c_str(), W_OK | X_OK) != 0) {
    const char* why = std::strerror(errno);
    throw ValueError(on == dir
                         ? fmt::format("{}: cannot write in its folder {}: {}", out_path.string(), dir.string(), why)
                         : fmt::format("{} in {}: {}", head, on.string(), why));
  }
}

void make_output_folder(const fs::path& out_path) {
  const fs::path dir = out_path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    throw RuntimeError(fmt::format("{}: cannot make its folder {}: {}", out_path.string(), dir.string(), ec.message()));
  }
}

// -------------------------------------------------------------------- the lock ----

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

std::optional<FolderLock> FolderLock::take(const fs::path& dir) {
  const fs::path p = dir / RUN_LOCK_NAME;
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw RuntimeError(os_message("cannot open the lock file", p));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    char buf[256] = {};
    const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    ::close(fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      throw RuntimeError(os_message("cannot lock", p));
    }
    std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    if (holder.empty()) holder = "a process that has not written its id yet";
    throw RuntimeError(
        fmt::format("{} is in use by another encoding run ({}); wait for it to end or choose another "
                    "output",
                    dir.string(), holder));
  }
  // The holder removes the lock file before it lets go: a lock on a file no
  // longer at that name guards nothing.
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || ::stat(p.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    ::close(fd);
    return std::nullopt;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  const std::string me =
      host[0] ? fmt::format("process {} on {}\n", ::getpid(), host) : fmt::format("process {}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, me.data(), me.size(), 0);
  FolderLock lock;
  lock.fd_ = fd;
  lock.path_ = p;
  return lock;
}

bool FolderLock::held(const fs::path& dir) {
  const fs::path p = dir / RUN_LOCK_NAME;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

void FolderLock::release_and_remove() noexcept {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// ------------------------------------------------------------- fingerprint ----

InputFingerprint fingerprint_inputs(const fs::path& in_path, const DataSource& src, const fs::path& out_path) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (const auto* f = src.files(); f && !f->empty()) {
    files = *f;
  } else if (fs::is_regular_file(in_path, ec)) {
    files = {in_path};
  } else if (fs::is_directory(in_path, ec)) {
    // A layout that does not list its files (a store, a tile folder): every
    // file under it, the output's own files (beside it, when it lies inside) left out.
    const fs::path out_dir = out_path.parent_path();
    const std::string out_name = out_path.filename().string();
    fs::recursive_directory_iterator it(in_path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.parent_path() == out_dir && p.filename().string().starts_with(out_name)) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec)) files.push_back(p);
      if (files.size() >= kMaxWalkedFiles) break;
    }
    std::sort(files.begin(), files.end());
  }
  InputFingerprint out;
  for (const fs::path& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      out.files.push_back(Json::array({f.string(), -1, 0}));
      continue;
    }
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    out.files.push_back(Json::array({f.string(), static_cast<std::int64_t>(st.st_size), mtime_ns}));
  }
  out.digest = fnv1a64_hex(json_dumps(out.files));
  return out;
}

std::string input_change(const Json& old_files, const Json& new_files) {
  std::map<std::string, std::string> before;
  if (old_files.is_array()) {
    for (const Json& e : old_files) {
      if (e.is_array() && !e.empty() && e[0].is_string()) before[e[0].get<std::string>()] = json_dumps(e);
    }
  }
  std::map<std::string, bool> now;
  for (const Json& e : new_files) {
    const std::string name = e[0].get<std::string>();
    now[name] = true;
    const auto it = before.find(name);
    if (it == before.end()) return fmt::format("input file {} is new", name);
    if (it->second != json_dumps(e)) return fmt::format("input file {} changed", name);
  }
  for (const auto& [name, text] : before) {
    if (!now.count(name)) return fmt::format("input file {} is gone", name);
  }
  return "the input files changed";
}

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t bytes =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
  // A container's memory limit, where one is set.
  std::ifstream f("/sys/fs/cgroup/memory.max");
  std::string text;
  if (f >> text && !text.empty() && text != "max") {
    try {
      const std::uint64_t limit = std::stoull(text);
      if (limit > 0 && (bytes == 0 || limit < bytes)) bytes = limit;
    } catch (const std::exception&) {
    }
  }
  return bytes;
}

std::string fnv1a64_hex(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

std::string fnv1a64_hex(std::string_view text) {
  return fnv1a64_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vesk::tiled
