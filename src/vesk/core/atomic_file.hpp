#pragma once

// Finished files appear whole or not at all: the content goes to a unique
// temporary sibling in the same folder, is flushed to disk, and is renamed over
// the target (an atomic replace on POSIX). The target is never deleted first,
// so a failure leaves the previous file intact; the temporary is removed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace vesk {

// A unique temporary sibling of `target` that is removed on destruction unless
// commit() moved it into place. Write through write(), or let another library
// write to tmp_path() and then call commit().
class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& tmp_path() const { return tmp_; }

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view text);

  // The temporary's descriptor (write-only, positioned by the caller), for a
  // library that writes through its own callbacks; commit() flushes it.
  int writable_fd() {
    wrote_ = true;
    return fd_;
  }

  // Flushes the temporary to disk and renames it over the target.
  void commit();

 private:
  void close_fd();

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;
  bool committed_ = false;
  bool wrote_ = false;
};

void atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
void atomic_write(const std::filesystem::path& target, std::string_view text);

// A sibling path of `target` that does not exist yet: "<name>.<random>.part".
std::filesystem::path unique_sibling(const std::filesystem::path& target);

// Whether `name` is a temporary of a file named `target_name`, as a writer of
// it names one: "<target_name>.<12 hex digits>.part".
bool is_temporary_of(std::string_view target_name, std::string_view name);

// Removes what killed writers of `target` left: its temporaries
// "<name>.<12 hex digits>.part", and files a library derived from them by
// appending ".<6 characters>". A temporary whose writer is still alive holds
// a lock on it and is kept (and so are the files derived from it). Returns
// how many files it removed; failures to remove are ignored.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

// What a path of a kind no file can be read from or written to is ("a
// FIFO", "a socket", "a block device", "a character device"); none for a
// regular file, a folder, a missing path or a link to nothing. An open of
// such a path may wait for another process, so callers ask before opening.
std::optional<const char*> special_file_kind(const std::filesystem::file_status& status);

namespace detail {
// Flushes a file that another library wrote and closed to disk. A
// RuntimeError naming the file when it cannot be opened or flushed.
void fsync_file(const std::filesystem::path& path);
}  // namespace detail

}  // namespace vesk
