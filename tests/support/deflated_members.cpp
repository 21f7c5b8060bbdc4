#include "support/deflated_members.hpp"

#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, const std::string& what, zip_t* za) {
  throw std::runtime_error(path.string() + ": " + what + ": " + (za ? zip_strerror(za) : "cannot open"));
}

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
    if (got != static_cast<zip_int64_t>(bytes.size())) fail(path, st.name, za);
    members.emplace_back(st.name, std::move(bytes));
  }
  zip_discard(za);
  return members;
}

}  // namespace

void deflate_every_member(const fs::path& path) {
  const auto members = read_members(path);
  const fs::path out = fs::path(path).concat(".deflating");
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) fail(out, "create", nullptr);
  for (const auto& [name, bytes] : members) {
    // The buffers outlive zip_close, which reads them.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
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
  int err = 0;
  zip_t* za = zip_open(path.c_str(), 0, &err);
  if (za == nullptr) fail(path, "open", nullptr);
  zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
  if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
    zip_source_free(src);
    zip_discard(za);
    fail(path, name, nullptr);
  }
  if (zip_close(za) != 0) {
    const std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error(path.string() + ": " + name + ": " + why);
  }
}

}  // namespace vesk::test
