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

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/format/archive_rewrite.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/spec.hpp"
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

// A ValueError when `target` (`what` of this run, shown as `target_shown`)
// is the input itself; `advice` ends it.
void refuse_the_input_itself(const char* what, const fs::path& target, const fs::path& in_path, bool in_dir,
                             const std::string& target_shown, const char* advice) {
  if (same_file(target, in_path)) {
    throw ValueError(
        fmt::format("the {} {} is the input {} itself{}", what, target_shown, in_dir ? "folder" : "file", advice));
  }
}

// A ValueError when `target` lies in the input folder under a name its
// sources read as an input: a folder input lists its GeoTIFF files (an NPY
// series its metadata), so a file of such a name beside them would be read
// as an input next time.
void refuse_a_name_the_input_folder_reads(const char* what, const fs::path& target, const fs::path& in_path,
                                          bool in_dir, const std::string& target_shown, const std::string& in_shown) {
  if (!in_dir || target.parent_path().lexically_normal() != in_path.lexically_normal()) return;
  const std::string name = target.filename().string();
  if (geotiff_name(name) || name == "metadata.json") {
    throw ValueError(
        fmt::format("the {} {} lies in the input folder {}, where a file named {} is read as an input; choose "
                    "another name or folder",
                    what, target_shown, in_shown, name));
  }
}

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
    refuse_the_input_itself(what, target, in_path, in_dir, target.string(), advice);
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
    refuse_a_name_the_input_folder_reads(what, target, in_path, in_dir, target.string(), in_path.string());
  }
  if (fs::is_directory(out_path, ec)) {
    throw ValueError(fmt::format("the output {} is a folder; name the container file to write", out_path.string()));
  }
}

// ------------------------------------------------------ an existing output ----

namespace {

// A regular file's first bytes (fewer when it is shorter); none when it cannot be read.
std::optional<std::string> file_head(const fs::path& p, std::size_t n) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string head(n, '\0');
  f.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(f.gcount()));
  return head;
}

// Whether a ZIP file's first local header names `name`: what is left of a
// container whose directory is damaged (cut short, say) still starts so.
bool first_member_is(const std::string& head, std::string_view name) {
  if (head.size() < 30) return false;
  const auto len = static_cast<std::size_t>(static_cast<unsigned char>(head[26]) |
                                            static_cast<unsigned char>(head[27]) << 8);
  return len == name.size() && head.size() >= 30 + len && head.compare(30, len, name) == 0;
}

// What is at a path a writer would replace. `what` names it in the words of
// the refusals; it is empty for a regular file of no kind named here, which
// each refusal calls by what it wanted there.
struct Found {
  enum Kind { nothing, container, empty, saved_configuration, other } kind = nothing;
  std::string what;
};

// Links followed: a link is what it leads to, or "a symbolic link to nothing".
Found found_at(const fs::path& p) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(p, ec);
  if (!fs::exists(own)) return {};
  const fs::file_status st = fs::status(p, ec);
  if (fs::is_symlink(own) && !fs::exists(st)) return {Found::other, "a symbolic link to nothing"};
  if (fs::is_directory(st)) return {Found::other, "a folder"};
  if (const auto special = special_file_kind(st)) return {Found::other, *special};
  if (!fs::is_regular_file(st)) return {Found::other, "a special file"};
  // Room for the heading of a saved configuration and its line end.
  const std::optional<std::string> head = file_head(p, CONFIG_FILE_HEADING.size() + 2);
  if (!head) return {Found::other, fmt::format("a file this run cannot read ({})", std::strerror(errno))};
  if (head->empty()) return {Found::empty, "an empty file"};
  const std::string zip(ZIP_MAGIC.begin(), ZIP_MAGIC.end());
  if (head->starts_with(zip)) {
    try {
      if (is_vesk_container(p)) return {Found::container, "a .vesk container"};
      // The directory reads: a ZIP archive of other members.
      (void)archive_has_member(p, std::string(META_FILENAME));
    } catch (const std::exception&) {
      if (first_member_is(*head, META_FILENAME)) return {Found::container, "a .vesk container"};
    }
    return {Found::other, "a ZIP archive that is not a .vesk container"};
  }
  // The signatures of TIFF and BigTIFF, in either byte order.
  using namespace std::string_view_literals;
  if (head->starts_with("II*\0"sv) || head->starts_with("MM\0*"sv) || head->starts_with("II+\0"sv) ||
      head->starts_with("MM\0+"sv)) {
    try {
      const GeoTiffHeader h = read_geotiff_header(p);
      if (h.has_transform || h.crs) return {Found::other, "a GeoTIFF"};
    } catch (const std::exception&) {
    }
    return {Found::other, "a TIFF image"};
  }
  // Its first line whole, with either line end a text editor may have left.
  const std::string_view rest = std::string_view(*head).substr(std::min(head->size(), CONFIG_FILE_HEADING.size()));
  if (head->starts_with(CONFIG_FILE_HEADING) && (rest.starts_with('\n') || rest.starts_with("\r\n"))) {
    return {Found::saved_configuration, ""};
  }
  return {Found::other, ""};
}

}  // namespace

void check_output_replaceable(const fs::path& out_path) {
  // An empty file holds nothing to lose: a script may have claimed the name
  // first (mktemp, say).
  const Found found = found_at(out_path);
  if (found.kind == Found::nothing || found.kind == Found::container || found.kind == Found::empty) return;
  throw FileExistsError(fmt::format(
      "the output {} exists and is {}; only a .vesk container or an empty file is replaced: move it away or choose "
      "another output",
      out_path.string(), found.what.empty() ? "a file that is not a .vesk container" : found.what));
}

void check_config_file_replaceable(const fs::path& config, const fs::path& in_path) {
  const std::string shown = config.string();
  std::error_code ec;
  const auto resolved = [](const fs::path& p) {
    std::error_code e;
    const fs::path abs = fs::absolute(p, e);
    const fs::path canonical = fs::weakly_canonical(abs, e);
    return e ? abs.lexically_normal() : canonical;
  };
  if (!in_path.empty()) {
    const fs::path target = resolved(config), input = resolved(in_path);
    const bool in_dir = fs::is_directory(input, ec);
    refuse_the_input_itself("configuration file", target, input, in_dir, shown, "; choose a file apart from the input");
    refuse_a_name_the_input_folder_reads("configuration file", target, input, in_dir, shown, in_path.string());
  }
  // A link is refused whatever it leads to: the new file would replace the
  // link, not what it leads to.
  const fs::file_status own = fs::symlink_status(config, ec);
  Found found;
  if (fs::is_symlink(own)) {
    found = {Found::other, fs::exists(fs::status(config, ec)) ? "a symbolic link" : "a symbolic link to nothing"};
  } else {
    found = found_at(config);
  }
  if (found.kind == Found::nothing || found.kind == Found::empty || found.kind == Found::saved_configuration) return;
  throw FileExistsError(fmt::format(
      "the configuration file {} exists and is {}; only a configuration this program wrote or an empty file is "
      "replaced: move it away or choose another file",
      shown, found.what.empty() ? "a file that is not a configuration this program wrote" : found.what));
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

std::vector<fs::path> make_output_folder(const fs::path& out_path) {
  const fs::path dir = out_path.parent_path();
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // One level at a time, so that a folder another process makes meanwhile
  // is not counted as this run's.
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (fs::create_directory(*it, ec)) {
      made.push_back(*it);
    } else if (ec) {
      remove_made_folders(made);
      throw RuntimeError(
          fmt::format("{}: cannot make its folder {}: {}", out_path.string(), dir.string(), ec.message()));
    }
  }
  return made;
}

void remove_made_folders(const std::vector<fs::path>& made) noexcept {
  // rmdir removes an empty folder and nothing else: not a link put in its place.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) break;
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

namespace {

// The longest record a run writes into its lock file, with room to spare.
constexpr std::size_t kMaxLockRecord = 512;

// What a run writes into its lock file: "process N on HOST", or "process N"
// where the host has no name, and a newline; empty before it writes.
bool run_lock_record(std::string_view text) {
  if (text.empty()) return true;
  if (!text.starts_with("process ")) return false;
  text.remove_prefix(8);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return false;
  text.remove_prefix(digits);
  if (text.starts_with(" on ")) {
    text.remove_prefix(4);
    const std::size_t host = text.find('\n');
    if (host == 0) return false;
    text.remove_prefix(host == std::string_view::npos ? text.size() : host);
  }
  return text.empty() || text == "\n";
}

// Why the open lock file `fd` is no run's, or none; its text is looked at
// only when `text` is set, which the caller does while it holds the lock: a
// run holding it may be writing it.
std::optional<std::string> foreign_lock_fd(int fd, bool text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fmt::format("a file that cannot be examined ({})", std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::string("a folder");
  if (!S_ISREG(st.st_mode)) return std::string("a special file");
  if (st.st_nlink != 1) return fmt::format("a hard link to a file of {} names", st.st_nlink);
  if (!text) return std::nullopt;
  char buf[kMaxLockRecord + 1];
  const ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
  if (n < 0) return fmt::format("a file that cannot be read ({})", std::strerror(errno));
  if (static_cast<std::size_t>(n) > kMaxLockRecord ||
      !run_lock_record(std::string_view(buf, static_cast<std::size_t>(n)))) {
    return std::string("a file holding other text than a run's record");
  }
  return std::nullopt;
}

// The holder's record in the lock file `fd`, for the line that names it.
std::string holder_of(int fd) {
  char buf[256] = {};
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
  if (holder.empty()) holder = "a process that has not written its id yet";
  return holder;
}

std::string in_use(const fs::path& dir, const std::string& holder) {
  return fmt::format("{} is in use by another encoding run ({}); wait for it to end or choose another output",
                     dir.string(), holder);
}

// Whether `fd` is still the file at `p`: the holder removes the lock file
// before it lets go, and a lock on a file no longer at that name guards nothing.
bool still_named(int fd, const fs::path& p) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::stat(p.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

void write_holder(int fd) {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  const std::string me =
      host[0] ? fmt::format("process {} on {}\n", ::getpid(), host) : fmt::format("process {}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, me.data(), me.size(), 0);
}

}  // namespace

std::string foreign_lock_refusal(const fs::path& lock, const std::string& what) {
  return fmt::format(
      "{} is {}, not the lock file of an encoding run; it is left as it is: move it away or choose another output",
      lock.string(), what);
}

std::optional<std::string> foreign_lock_file(const fs::path& dir) {
  const fs::path p = dir / RUN_LOCK_NAME;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (!fs::exists(st)) return std::nullopt;
  if (fs::is_symlink(st)) return std::string("a symbolic link");
  if (fs::is_directory(st)) return std::string("a folder");
  if (!fs::is_regular_file(st)) return std::string("a special file");
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("a file that cannot be read ({})", std::strerror(errno));
  }
  std::optional<std::string> why = foreign_lock_fd(fd, false);
  // The text only when no run holds the file; closing lets go of the lock.
  if (!why && ::flock(fd, LOCK_EX | LOCK_NB) == 0) why = foreign_lock_fd(fd, true);
  ::close(fd);
  return why;
}

std::optional<FolderLock> FolderLock::take(const fs::path& dir) {
  const fs::path p = dir / RUN_LOCK_NAME;
  // Opening creates or finds the file and changes nothing in it: what it is
  // is looked at before anything is written.
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw FileExistsError(foreign_lock_refusal(p, "a symbolic link"));
    if (errno == EISDIR) throw FileExistsError(foreign_lock_refusal(p, "a folder"));
    throw RuntimeError(os_message("cannot open the lock file", p));
  }
  if (const std::optional<std::string> why = foreign_lock_fd(fd, false)) {
    ::close(fd);
    throw FileExistsError(foreign_lock_refusal(p, *why));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::string holder = holder_of(fd);
    ::close(fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      throw RuntimeError(os_message("cannot lock", p));
    }
    throw RuntimeError(in_use(dir, holder));
  }
  if (!still_named(fd, p)) {
    ::close(fd);
    return std::nullopt;
  }
  // Under the lock no run writes the file: its text is a run's record, or
  // empty, or no run's.
  if (const std::optional<std::string> why = foreign_lock_fd(fd, true)) {
    ::close(fd);
    throw FileExistsError(foreign_lock_refusal(p, *why));
  }
  write_holder(fd);
  FolderLock lock;
  lock.fd_ = fd;
  lock.path_ = p;
  return lock;
}

std::optional<FolderLock> FolderLock::take_new(const fs::path& dir) {
  const fs::path p = dir / RUN_LOCK_NAME;
  // A lock file already there was made by a sweep of another run.
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == ENOENT || errno == EEXIST) return std::nullopt;
    throw RuntimeError(os_message("cannot open the lock file", p));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    errno = err;
    throw RuntimeError(os_message("cannot lock", p));
  }
  if (!still_named(fd, p)) {
    ::close(fd);
    return std::nullopt;
  }
  write_holder(fd);
  FolderLock lock;
  lock.fd_ = fd;
  lock.path_ = p;
  return lock;
}

void FolderLock::check_not_in_use(const fs::path& dir) {
  const fs::path p = dir / RUN_LOCK_NAME;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  const std::string holder = busy ? holder_of(fd) : std::string();
  // Closing lets go of the lock when it was taken.
  ::close(fd);
  if (busy) throw RuntimeError(in_use(dir, holder));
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
