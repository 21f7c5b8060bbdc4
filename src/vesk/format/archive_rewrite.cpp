#include "vesk/format/archive_rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/format/zip_detail.hpp"

namespace vesk {
namespace fs = std::filesystem;
namespace {

using format_detail::zip_message;

struct ReadArchive {
  zip_t* za = nullptr;
  explicit ReadArchive(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) throw FileNotFoundError("No such file or directory: '" + p.string() + "'");
    int err = 0;
    za = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (za == nullptr) throw RuntimeError(p.string() + ": " + zip_message(err));
  }
  ~ReadArchive() { close(); }
  void close() {
    if (za != nullptr) zip_discard(za);
    za = nullptr;
  }
  ReadArchive(const ReadArchive&) = delete;
  ReadArchive& operator=(const ReadArchive&) = delete;
};

[[noreturn]] void fail(zip_t* za, const std::string& what) {
  throw RuntimeError(what + ": " + zip_error_strerror(zip_get_error(za)));
}

// Adds `data` (its ownership passes to the archive) as entry `name`; frees it
// and raises when the archive refuses it.
zip_uint64_t add_entry(zip_t* dst, const std::string& name, zip_source_t* data, const fs::path& target) {
  const zip_int64_t added = zip_file_add(dst, name.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (added < 0) {
    zip_source_free(data);
    fail(dst, target.string() + ": " + name);
  }
  return static_cast<zip_uint64_t>(added);
}

}  // namespace

bool archive_has_member(const fs::path& path, const std::string& name) {
  ReadArchive src(path);
  const zip_int64_t n = zip_get_num_entries(src.za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* member = zip_get_name(src.za, static_cast<zip_uint64_t>(i), 0);
    if (member != nullptr && name == member) return true;
  }
  return false;
}

void rewrite_archive(const fs::path& path, const ArchiveRewrite& rewrite) {
  std::error_code ec;
  const fs::path target = fs::is_symlink(path, ec) ? fs::canonical(path) : path;
  ReadArchive src(target);
  struct ::stat st_target {};
  if (::stat(target.c_str(), &st_target) != 0) {
    throw RuntimeError("cannot stat '" + target.string() + "': " + std::strerror(errno));
  }

  // Temporaries of killed rewrites or writes of this container go first
  // (those of a writer still running are locked and kept).
  remove_stale_temporaries(target);
  // Removed on every path that does not reach commit().
  AtomicFile out(target);
  int err = 0;
  zip_t* dst = zip_open(out.tmp_path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (dst == nullptr) throw RuntimeError("cannot write '" + out.tmp_path().string() + "': " + zip_message(err));
  struct Discard {
    zip_t*& za;
    ~Discard() {
      if (za != nullptr) zip_discard(za);
    }
  } discard{dst};

  const zip_int64_t n = zip_get_num_entries(src.za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* name_c = zip_get_name(src.za, idx, 0);
    if (name_c == nullptr) fail(src.za, target.string());
    const std::string name = name_c;
    if (rewrite.drop && rewrite.drop(name)) continue;
    zip_stat_t st;
    if (zip_stat_index(src.za, idx, 0, &st) != 0) fail(src.za, target.string() + ": " + name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(src.za, idx, 0, &opsys, &attributes) != 0) {
      fail(src.za, target.string() + ": " + name);
    }
    zip_uint32_t comment_len = 0;
    const char* comment = zip_file_get_comment(src.za, idx, &comment_len, ZIP_FL_ENC_RAW);

    // Read lazily when the new archive is written, one entry at a time.
    zip_source_t* data = zip_source_zip(dst, src.za, idx, 0, 0, -1);
    if (data == nullptr) fail(dst, target.string() + ": " + name);
    const zip_uint64_t at = add_entry(dst, name, data, target);
    if (zip_set_file_compression(dst, at, static_cast<zip_int32_t>(st.comp_method), 0) != 0 ||
        zip_file_set_mtime(dst, at, st.mtime, 0) != 0 ||
        zip_file_set_external_attributes(dst, at, 0, opsys, attributes) != 0 ||
        (comment != nullptr && comment_len > 0 &&
         zip_file_set_comment(dst, at, comment, static_cast<zip_uint16_t>(comment_len), 0) != 0)) {
      fail(dst, target.string() + ": " + name);
    }
  }
  const std::time_t now = std::time(nullptr);
  for (const auto& [name, bytes] : rewrite.append) {
    zip_source_t* data = zip_source_buffer(dst, bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0);
    if (data == nullptr) fail(dst, target.string() + ": " + name);
    const zip_uint64_t at = add_entry(dst, name, data, target);
    if (zip_set_file_compression(dst, at, ZIP_CM_STORE, 0) != 0 || zip_file_set_mtime(dst, at, now, 0) != 0) {
      fail(dst, target.string() + ": " + name);
    }
  }
  if (zip_close(dst) != 0) fail(dst, "cannot write '" + target.string() + "'");
  dst = nullptr;
  src.close();

  // libzip builds the archive in a file of its own and renames it over our
  // temporary: flush that file and give it the container's permissions (the
  // temporary's owner-only mode must not replace the user's).
  detail::fsync_file(out.tmp_path());
  if (::chmod(out.tmp_path().c_str(), st_target.st_mode & 07777) != 0) {
    throw RuntimeError("cannot set the mode of '" + out.tmp_path().string() + "': " + std::strerror(errno));
  }
  out.commit();
}

}  // namespace vesk
