/*
 * Replaces a file in one step and clears up after writers that died. An AtomicFile creates a
 * uniquely named sibling, asks for a lock on it and collects the bytes; commit() flushes, closes
 * and renames it over the target, and without a successful commit the destructor deletes it. The
 * lock joins the two halves: remove_stale_temporaries() finds siblings by name pattern and takes
 * one it can lock as abandoned. The name built in unique_sibling() and the pattern in
 * is_temp_suffix() must therefore change together.
 */
#include "vesk/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/errors.hpp"

namespace vesk {
namespace {

// Reads errno when called, so call it right after the failing system call, before another one
// overwrites the value.
std::string os_error(const std::string& what, const std::filesystem::path& p) {
  return what + " '" + p.string() + "': " + std::strerror(errno);
}

// Makes the rename itself durable: the new name is stored in the folder, so flushing the file
// alone does not cover it. A bare file name has an empty parent and means the current folder.
void fsync_parent(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  if (parent.empty()) parent = ".";
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: some file systems refuse directory fsync
    ::close(dfd);
  }
}

}  // namespace

std::filesystem::path unique_sibling(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  auto parent = target.parent_path();
  auto name = target.filename().string();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char suffix[24];
    // 48 random bits as 12 zero-padded lower-case digits: 0x1f gives ".00000000001f.part". These
    // 18 characters and the terminator fit the buffer.
    std::snprintf(suffix, sizeof suffix, ".%012llx.part",
                  static_cast<unsigned long long>(gen() & 0xffffffffffffULL));
    auto candidate = parent / (name + suffix);
    std::error_code ec;
    // symlink_status() does not follow links, so a link to nothing also counts as a taken name.
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
  throw RuntimeError("could not find a free temporary name next to '" + target.string() + "'");
}

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    tmp_ = unique_sibling(target_);
    // O_EXCL is what claims the name. unique_sibling() only looked, and another process may create
    // the path in between; that case (EEXIST) draws a new name, other errors end the attempt.
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno != EEXIST) throw RuntimeError(os_error("cannot create", tmp_));
  }
  if (fd_ < 0) throw RuntimeError(os_error("cannot create", tmp_));
  // Held until the descriptor closes (or the process dies).
  ::flock(fd_, LOCK_EX | LOCK_NB);
}

AtomicFile::~AtomicFile() {
  close_fd();
  // Also reached after a failed commit(), which leaves committed_ false.
  if (!committed_) {
    std::error_code ec;
    std::filesystem::remove(tmp_, ec);
  }
}

void AtomicFile::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void AtomicFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) throw RuntimeError("write to a closed temporary file '" + tmp_.string() + "'");
  // Set even for an empty span, so a deliberately empty file is still flushed through its own
  // descriptor in commit().
  wrote_ = true;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError(os_error("cannot write", tmp_));
    }
    // write() may accept fewer bytes than asked for; the loop goes on with the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void AtomicFile::write(std::string_view text) {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void AtomicFile::commit() {
  if (committed_) return;
  if (fd_ >= 0 && wrote_) {
    if (::fsync(fd_) != 0) throw RuntimeError(os_error("cannot flush", tmp_));
    int rc = ::close(fd_);
    // Cleared before rc is checked, so that the destructor cannot close the number again when it
    // may already belong to another file.
    fd_ = -1;
    if (rc != 0) throw RuntimeError(os_error("cannot close", tmp_));
  } else {
    // Written by another library through tmp_path(), possibly as a new file
    // renamed over ours: flush whatever is there now.
    close_fd();
    int fd = ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw RuntimeError(os_error("cannot open", tmp_));
    ::fsync(fd);
    ::close(fd);
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    throw RuntimeError(os_error("cannot move into place", target_));
  }
  committed_ = true;
  fsync_parent(target_);
}

namespace {

// "<12 hex digits>.part" exactly.
bool is_temp_suffix(std::string_view rest) {
  if (rest.size() != 17 || rest.substr(12) != ".part") return false;
  for (char c : rest.substr(0, 12)) {
    // isxdigit() accepts A-F too, but unique_sibling() writes lower case only.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// True when nobody holds the lock of the temporary at `p` (or it is gone).
bool unlocked(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A missing file counts as unlocked so that files derived from it can go; other open errors
  // count as locked, which keeps the file.
  if (fd < 0) return errno == ENOENT;
  // flock() conflicts between separate opens even within one process, so a lock held by an
  // AtomicFile of this process is respected too.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // The dot keeps target "a.nc" from matching the temporaries of "a.nc4".
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return 0;
  std::vector<fs::path> ours, derived;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (!fs::is_regular_file(e.symlink_status(ec))) continue;
    if (is_temp_suffix(rest)) {
      ours.push_back(e.path());
    } else if (rest.size() == 24 && rest[17] == '.' && is_temp_suffix(rest.substr(0, 17))) {
      // 17 characters of temporary suffix, a dot and six more make 24, as in
      // "0123456789ab.part.Xy12Zq".
      derived.push_back(e.path());
    }
  }
  std::size_t removed = 0;
  for (const auto& p : derived) {
    // A derived file belongs to the writer of the temporary it extends.
    const fs::path owner = p.parent_path() / p.stem();
    // stem() dropped only the last extension: "a.nc.0123456789ab.part.Xy12Zq" is owned by
    // "a.nc.0123456789ab.part".
    if (unlocked(owner) && fs::remove(p, ec)) ++removed;
  }
  for (const auto& p : ours) {
    if (unlocked(p) && fs::remove(p, ec)) ++removed;
  }
  return removed;
}

bool is_temporary_of(std::string_view target_name, std::string_view name) {
  // The size test comes first so that the index of the dot is within `name`.
  return name.size() > target_name.size() + 1 && name.starts_with(target_name) && name[target_name.size()] == '.' &&
         is_temp_suffix(name.substr(target_name.size() + 1));
}

void atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  AtomicFile f(target);
  f.write(bytes);
  f.commit();
}

void atomic_write(const std::filesystem::path& target, std::string_view text) {
  AtomicFile f(target);
  f.write(text);
  f.commit();
}

void detail::fsync_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw RuntimeError("cannot open '" + p.string() + "': " + std::strerror(errno));
  const int rc = ::fsync(fd);
  // Saved because close() may overwrite errno before the message is built.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw RuntimeError("cannot flush '" + p.string() + "': " + std::strerror(saved));
}

std::optional<const char*> special_file_kind(const std::filesystem::file_status& status) {
  switch (status.type()) {
    case std::filesystem::file_type::fifo:
      return "a FIFO";
    case std::filesystem::file_type::socket:
      return "a socket";
    case std::filesystem::file_type::block:
      return "a block device";
    case std::filesystem::file_type::character:
      return "a character device";
    default:
      return std::nullopt;
  }
}

}  // namespace vesk
