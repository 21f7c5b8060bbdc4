/*
 * Prepares ZIP archives on disk in forms that the tests need. Changes libzip can express go
 * through an open handle and reach the file only at zip_close, while header edits that must leave
 * member data alone work on the raw bytes of the whole file. Rewriting every member goes through a
 * sibling file that replaces the original once it has been checked. The functions that replace a
 * member or patch a header change the archive at its own path. Failures to open, find or write
 * surface as std::runtime_error.
 */
#include "support/deflated_members.hpp"

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {
namespace fs = std::filesystem;

namespace {

// The error text belongs to the handle, so it must be read before zip_discard frees it. Callers
// that have no handle, or have already discarded it, pass null.
[[noreturn]] void fail(const fs::path& path, const std::string& what, zip_t* za) {
  throw std::runtime_error(path.string() + ": " + what + ": " + (za ? zip_strerror(za) : "cannot open"));
}

// Loads all members into memory in index order, so the source archive is closed before a new one
// is written.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> read_members(const fs::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) fail(path, "open", nullptr);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> members;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_file_t* f = zip_stat_index(za, idx, 0, &st) == 0 ? zip_fopen_index(za, idx, 0) : nullptr;
    if (f == nullptr) fail(path, "member " + std::to_string(i), za);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.size));
    const zip_int64_t got = zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    // st.size is the unpacked size, so a short read and the -1 of a failed read both differ from
    // it and end here.
    if (got != static_cast<zip_int64_t>(bytes.size())) fail(path, st.name, za);
    members.emplace_back(st.name, std::move(bytes));
  }
  zip_discard(za);
  return members;
}

}  // namespace

// Works in four steps: read all, write a sibling, reopen it to check, rename. Until the rename the
// archive at `path` is untouched, so an error leaves it as it was.
void deflate_every_member(const fs::path& path) {
  const auto members = read_members(path);
  const fs::path out = fs::path(path).concat(".deflating");
  int err = 0;
  // ZIP_TRUNCATE empties a sibling file left behind by an earlier failed run, whose members would
  // otherwise mix with these.
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) fail(out, "create", nullptr);
  for (const auto& [name, bytes] : members) {
    // The buffers outlive zip_close, which reads them.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    // A null source becomes -1 too, so one check covers both failures. Once zip_file_add succeeds
    // the archive owns the source, which is why only the failure branch frees it.
    const zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      zip_source_free(src);
      zip_discard(za);
      fail(out, name, nullptr);
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9) != 0) {
      const std::string why = zip_strerror(za);
      zip_discard(za);
      throw std::runtime_error(out.string() + ": " + name + ": " + why);
    }
  }
  // Compression and writing happen here, so most I/O errors appear only now. A failed zip_close
  // leaves the handle open and it still has to be discarded.
  if (zip_close(za) != 0) {
    const std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error(out.string() + ": " + why);
  }
  // A member libzip chose to store after all would leave the test reading
  // stored members only.
  za = zip_open(out.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) fail(out, "reopen", nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.comp_method != ZIP_CM_DEFLATE) {
      zip_discard(za);
      throw std::runtime_error(out.string() + ": member " + std::to_string(i) + " is not deflated");
    }
  }
  zip_discard(za);
  fs::rename(out, path);
}

void put_member(const fs::path& path, const std::string& name, const std::string& text) {
  put_member_as(path, name, text, ZIP_CM_DEFAULT, ZIP_EM_NONE);
}

// Flags of 0 mean the archive must already exist. `text` is not copied by the source, so it has to
// stay alive until zip_close has read it, which the reference parameter ensures.
void put_member_as(const fs::path& path, const std::string& name, const std::string& text, int method, int encryption) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), 0, &err);
  if (za == nullptr) fail(path, "open", nullptr);
  zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
  const zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE) : -1;
  if (idx < 0) {
    zip_source_free(src);
    zip_discard(za);
    fail(path, name, nullptr);
  }
  const auto at = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, at, method, 0) != 0 ||
      (encryption != ZIP_EM_NONE &&
       zip_file_set_encryption(za, at, static_cast<zip_uint16_t>(encryption), "password") != 0)) {
    const std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error(path.string() + ": " + name + ": " + why);
  }
  if (zip_close(za) != 0) {
    const std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error(path.string() + ": " + name + ": " + why);
  }
}

namespace {

// Calls `patch` with the archive's bytes and the offsets of the central
// directory entry and the local header of member `name`, then writes the
// bytes back.
void patch_headers(const fs::path& path, const std::string& name,
                   const std::function<void(std::vector<std::uint8_t>&, std::size_t, std::size_t)>& patch) {
  std::vector<std::uint8_t> zip;
  {
    std::ifstream in(path, std::ios::binary);
    zip.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // ZIP fields are little-endian: bytes 50 4B give 0x4B50. at() turns an offset beyond the file
  // into std::out_of_range instead of a stray read.
  const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(zip.at(at) | (zip.at(at + 1) << 8)); };
  const auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  // The end of central directory record: the last "PK\5\6".
  std::size_t end = zip.size() < 22 ? std::string::npos : zip.size() - 22;
  while (end != std::string::npos && u32(end) != 0x06054b50) end = end == 0 ? std::string::npos : end - 1;
  if (end == std::string::npos) throw std::runtime_error(path.string() + ": no end of central directory");
  std::size_t at = u32(end + 16);
  for (std::size_t i = 0, n = u16(end + 10); i < n; ++i) {
    if (u32(at) != 0x02014b50) throw std::runtime_error(path.string() + ": damaged central directory");
    const std::size_t name_len = u16(at + 28), extra_len = u16(at + 30), comment_len = u16(at + 32);
    const std::string entry(zip.begin() + static_cast<std::ptrdiff_t>(at + 46),
                            zip.begin() + static_cast<std::ptrdiff_t>(at + 46 + name_len));
    if (entry == name) {
      // With flag bit 3 set, the checksum follows the member's data, so patching the local header
      // would not reach it.
      if (u16(at + 8) & 0x08) throw std::runtime_error(path.string() + ": " + name + " has a data descriptor");
      patch(zip, at, u32(at + 42));
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
      return;
    }
    // Entries have 46 fixed bytes and three variable parts: a 9-byte name with no extra field or
    // comment advances by 55.
    at += 46 + name_len + extra_len + comment_len;
  }
  throw std::runtime_error(path.string() + ": no member " + name);
}

}  // namespace

// XOR with a nonzero constant changes each byte whatever its value, and a second call restores the
// checksum. Both headers get the same change, so they still agree with each other.
void spoil_checksum(const fs::path& path, const std::string& name) {
  patch_headers(path, name, [](std::vector<std::uint8_t>& zip, std::size_t central, std::size_t local) {
    for (std::size_t b = 0; b < 4; ++b) {
      zip.at(central + 16 + b) ^= 0x5A;
      zip.at(local + 14 + b) ^= 0x5A;
    }
  });
}

void relabel_method(const fs::path& path, const std::string& name, int method) {
  patch_headers(path, name, [method](std::vector<std::uint8_t>& zip, std::size_t central, std::size_t local) {
    for (std::size_t b = 0; b < 2; ++b) {
      // Low byte first: 300 (0x012C) is stored as 2C 01.
      const auto byte = static_cast<std::uint8_t>(static_cast<unsigned>(method) >> (8 * b));
      zip.at(central + 10 + b) = byte;
      zip.at(local + 8 + b) = byte;
    }
  });
}

}  // namespace vesk::test
