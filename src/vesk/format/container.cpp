#include "vesk/format/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <limits>
#include <random>
#include <set>
#include <string_view>
#include <unordered_map>

#include "vesk/core/atomic_file.hpp"
#include "vesk/format/convert.hpp"
#include "vesk/format/spec.hpp"
#include "vesk/format/zip_detail.hpp"

namespace fs = std::filesystem;

namespace vesk {
namespace {

// JSON members ("meta.json", "manifest.json", a chunk's metadata section) are
// small; a declared size beyond this is damage, not data.
constexpr std::uint64_t kMaxJsonBytes = MAX_JSON_MEMBER_BYTES;
// Compressed members are read in growing steps, so a lying directory entry
// cannot make us allocate more than what actually decompresses.
constexpr std::size_t kReadBlock = 1u << 20;
constexpr std::uint64_t kInitialReserve = 64u << 20;
// This library stores members uncompressed; a member another tool deflated
// is JSON or already-compressed chunk sections, which shrink a few times at
// most. Declaring more than this many bytes per stored byte (plus a little
// slack for tiny members) is refused before anything is inflated, so a small
// file cannot make a reader fill gigabytes before its checksum fails.
constexpr std::uint64_t kMaxInflateRatio = 128;
constexpr std::uint64_t kInflateSlack = 1u << 20;

// Every member gets the same DOS timestamp, 1980-01-01 00:00:00, so that equal
// inputs give byte-identical archives whatever the clock and time zone.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

const std::string kChunkPrefix = std::string(CHUNK_DIR) + "/";

std::string os_message(int err) { return std::strerror(err); }

using format_detail::zip_message;

// A libzip failure as what it is: a lack of memory or an I/O error of the
// moment says nothing of the archive's bytes, so it is not reported as a
// damaged archive.
[[noreturn]] void throw_moment_or_damage(int code, const std::string& msg) {
  switch (code) {
    case ZIP_ER_MEMORY:
      throw std::bad_alloc();
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
      throw ResourceError(msg);
    default:
      throw BadZipFile(msg);
  }
}

// Raises the error kind that matches a libzip open failure.
[[noreturn]] void throw_open_error(int code, const std::string& label, const fs::path* path = nullptr) {
  const std::string msg = label + ": " + zip_message(code);
  std::error_code ec;
  switch (code) {
    case ZIP_ER_NOENT:
      // libzip says this too of a directory entry whose sizes point to a
      // zip64 field it does not have: only a missing file is one.
      if (path != nullptr && !fs::exists(*path, ec)) throw FileNotFoundError(msg);
      throw BadZipFile(label + ": damaged central directory (an entry refers to a zip64 field it does not hold)");
    case ZIP_ER_EXISTS:
      throw BadZipFile(label + ": two members have the same name");
    case ZIP_ER_INCONS:
      throw BadZipFile(label + ": local headers and central directory disagree");
    default:
      throw_moment_or_damage(code, msg);
  }
}

// A libzip failure on one member as what it is.
[[noreturn]] void throw_member_error(zip_error_t* error, const std::string& name) {
  const std::string msg = name + ": " + zip_error_strerror(error);
  const int code = zip_error_code_zip(error);
  // libzip refusing a call it does not support on this member is a fault of
  // this reader, not of the archive: it must not read as damage, which the
  // container check leaves to the chunk's loading.
  if (code == ZIP_ER_OPNOTSUPP) throw RuntimeError(msg);
  // The member may be intact: this build cannot read it.
  if (code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD) {
    throw UnreadableMember(name, zip_error_strerror(error));
  }
  throw_moment_or_damage(code, msg);
}

// ---------------------------------------------------- stream data source ----

// The reply of a source to ZIP_SOURCE_STAT: its size and nothing else.
zip_int64_t stat_size_only(void* data, zip_uint64_t len, std::uint64_t size, zip_error_t* error) {
  auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, error);
  if (st == nullptr) return -1;
  zip_stat_init(st);
  st->size = size;
  st->valid |= ZIP_STAT_SIZE;
  return sizeof(zip_stat_t);
}

// Serves libzip from a caller's std::istream; the stream is never closed.
struct StreamSource {
  std::istream* is = nullptr;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  zip_error_t error;

  StreamSource() { zip_error_init(&error); }
  ~StreamSource() { zip_error_fini(&error); }
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;
};

zip_int64_t stream_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<StreamSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t n = std::min<std::uint64_t>(len, s->size - std::min(s->offset, s->size));
      if (n == 0) return 0;
      s->is->clear();
      s->is->seekg(static_cast<std::streamoff>(s->offset));
      s->is->read(static_cast<char*>(data), static_cast<std::streamsize>(n));
      const std::streamsize got = s->is->gcount();
      if (got <= 0) {
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->offset += static_cast<std::uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT:
      return stat_size_only(data, len, s->size, &s->error);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t pos = zip_source_seek_compute_offset(s->offset, s->size, data, len, &s->error);
      if (pos < 0) return -1;
      s->offset = static_cast<std::uint64_t>(pos);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->offset);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Serves one archive member from a file, opened only while libzip reads it,
// so that a long list of members never holds more than one file open. It
// reports size alone (no file attributes), so the member is stored exactly as
// the same bytes from memory would be.
struct FileMemberSource {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::FILE* f = nullptr;
  zip_error_t error;

  FileMemberSource() { zip_error_init(&error); }
  ~FileMemberSource() {
    if (f) std::fclose(f);
    zip_error_fini(&error);
  }
  FileMemberSource(const FileMemberSource&) = delete;
  FileMemberSource& operator=(const FileMemberSource&) = delete;
};

zip_int64_t file_member_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileMemberSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->f = std::fopen(s->path.c_str(), "rb");
      if (s->f == nullptr) {
        zip_error_set(&s->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      s->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t n = std::min<std::uint64_t>(len, s->size - std::min(s->offset, s->size));
      if (n == 0) return 0;
      const std::size_t got = std::fread(data, 1, static_cast<std::size_t>(n), s->f);
      if (got == 0) {  // the file is shorter than it was when the write began
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->offset += got;
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
      if (s->f) std::fclose(s->f);
      s->f = nullptr;
      return 0;
    case ZIP_SOURCE_FREE:
      delete s;
      return 0;
    case ZIP_SOURCE_STAT:
      return stat_size_only(data, len, s->size, &s->error);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

zip_source_t* file_member_source(zip_t* za, const fs::path& path, std::uint64_t size) {
  auto* state = new FileMemberSource();
  state->path = path.string();
  state->size = size;
  zip_source_t* src = zip_source_function(za, file_member_callback, state);
  if (src == nullptr) delete state;
  return src;
}

// Length of the stream; its position is left where it was.
std::uint64_t stream_length(std::istream& is) {
  is.clear();
  const auto pos = is.tellg();
  if (pos < 0) throw ValueError("stream position cannot be read");
  is.seekg(0, std::ios::end);
  const auto end = is.tellg();
  is.clear();
  is.seekg(pos);
  if (end < 0) throw ValueError("stream length cannot be read");
  return static_cast<std::uint64_t>(end);
}

// -------------------------------------------------------- open archives ----

struct Archive {
  zip_t* za = nullptr;
  std::uint64_t size = 0;  // bytes of the whole archive
};

// libzip does not always say that an allocation failed while it read the
// central directory: an entry it could not allocate leaves the error it had
// set before looking, "Not a zip archive". A good archive read short of
// memory would then be called damaged. The C library's malloc reports every
// failure in errno, which the open attempt never clears (errno is cleared
// before it): a failed attempt that saw ENOMEM is a lack of memory, whatever
// code libzip gives.
int open_failure_code(int code, int errno_after) { return errno_after == ENOMEM ? ZIP_ER_MEMORY : code; }

// Opens a zip_source as an archive, or reports the libzip error code.
zip_t* open_source(zip_source_t* src, int& code) {
  zip_error_t err;
  zip_error_init(&err);
  errno = 0;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  const int errno_after = errno;
  code = zip_error_code_zip(&err);
  zip_error_fini(&err);
  if (za == nullptr) {
    code = open_failure_code(code, errno_after);
    zip_source_free(src);
  }
  return za;
}

zip_t* open_path(const fs::path& p, int& code) {
  int err = 0;
  errno = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  code = za == nullptr ? open_failure_code(err, errno) : err;
  return za;
}

zip_t* open_buffer(std::span<const std::uint8_t> buf, int& code) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(buf.empty() ? nullptr : buf.data(), buf.size(), 0, &err);
  code = zip_error_code_zip(&err);
  zip_error_fini(&err);
  if (src == nullptr) return nullptr;
  return open_source(src, code);
}

zip_t* open_stream(StreamSource& state, int& code) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(stream_callback, &state, &err);
  code = zip_error_code_zip(&err);
  zip_error_fini(&err);
  if (src == nullptr) return nullptr;
  return open_source(src, code);
}

std::vector<std::string> member_names(zip_t* za) {
  const zip_int64_t n = zip_get_num_entries(za, 0);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    names.emplace_back(name ? name : "");
  }
  return names;
}

bool has_required_members(const std::vector<std::string>& names) {
  const bool meta = std::find(names.begin(), names.end(), META_FILENAME) != names.end();
  const bool manifest = std::find(names.begin(), names.end(), MANIFEST_FILENAME) != names.end();
  return meta && manifest;
}

// ------------------------------------------------------- member reading ----

struct MemberInfo {
  std::uint64_t size = 0;
  std::uint64_t comp_size = 0;
  std::uint16_t method = ZIP_CM_STORE;
  bool encrypted = false;
};

MemberInfo stat_member(zip_t* za, zip_uint64_t idx, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, idx, 0, &st) != 0) throw_member_error(zip_get_error(za), name);
  if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) {
    throw BadZipFile(name + ": directory entry without sizes");
  }
  MemberInfo m;
  m.size = st.size;
  m.comp_size = st.comp_size;
  m.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_STORE;
  m.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  return m;
}

// "method 14 (LZMA)": the methods ZIP tools write, by their number.
std::string method_text(std::uint16_t method) {
  static const std::unordered_map<std::uint16_t, const char*> kNames = {
      {ZIP_CM_SHRINK, "shrink"},   {ZIP_CM_REDUCE_1, "reduce"},     {ZIP_CM_REDUCE_2, "reduce"},
      {ZIP_CM_REDUCE_3, "reduce"}, {ZIP_CM_REDUCE_4, "reduce"},     {ZIP_CM_IMPLODE, "implode"},
      {ZIP_CM_DEFLATE, "deflate"}, {ZIP_CM_DEFLATE64, "deflate64"}, {ZIP_CM_PKWARE_IMPLODE, "PKWARE implode"},
      {ZIP_CM_BZIP2, "bzip2"},     {ZIP_CM_LZMA, "LZMA"},           {ZIP_CM_TERSE, "IBM TERSE"},
      {ZIP_CM_LZ77, "IBM LZ77"},   {ZIP_CM_LZMA2, "LZMA2"},         {93, "Zstandard"},
      {ZIP_CM_XZ, "XZ"},           {ZIP_CM_JPEG, "JPEG"},           {ZIP_CM_WAVPACK, "WavPack"},
      {ZIP_CM_PPMD, "PPMd"}};
  const auto it = kNames.find(method);
  return "method " + std::to_string(method) + (it == kNames.end() ? "" : std::string(" (") + it->second + ")");
}

// Whether `size` bytes inflated from `comp_size` lie past what this reader
// inflates.
bool beyond_inflation_bound(std::uint64_t size, std::uint64_t comp_size) {
  return (size - std::min(size, kInflateSlack)) / kMaxInflateRatio > comp_size;
}

// Declared sizes come from outside: check them against the archive before
// trusting them for any allocation. A member this reader does not read is
// told apart from damage: it may be intact (an encrypted member stores more
// bytes than it declares, for one).
void check_declared_sizes(const MemberInfo& m, std::uint64_t archive_size, const std::string& name) {
  if (m.comp_size > archive_size) {
    throw BadZipFile(name + ": directory entry declares " + std::to_string(m.comp_size) +
                     " stored bytes, more than the archive's " + std::to_string(archive_size));
  }
  if (m.encrypted) throw UnreadableMember(name, "encrypted, which this reader does not decrypt");
  if (zip_compression_method_supported(m.method, 0) == 0) {
    throw UnreadableMember(name, "compressed by " + method_text(m.method) + ", which this build cannot inflate");
  }
  if (m.method == ZIP_CM_STORE && m.size != m.comp_size) {
    throw BadZipFile(name + ": directory entry declares " + std::to_string(m.size) + " bytes but stores " +
                     std::to_string(m.comp_size));
  }
  if (m.method != ZIP_CM_STORE && beyond_inflation_bound(m.size, m.comp_size)) {
    throw UnreadableMember(name, "directory entry declares " + std::to_string(m.size) + " bytes from " +
                                     std::to_string(m.comp_size) + " compressed bytes, beyond the " +
                                     std::to_string(kMaxInflateRatio) + ":1 this reader inflates");
  }
}

class MemberFile {
 public:
  // libzip seeks only in a member whose bytes are stored as they are; in a
  // compressed or encrypted one the seek fails and leaves its error on the
  // member, so that every later read fails too.
  MemberFile(zip_t* za, zip_uint64_t idx, const std::string& name, const MemberInfo& info)
      : name_(name), seekable_(info.method == ZIP_CM_STORE && !info.encrypted) {
    zf_ = zip_fopen_index(za, idx, 0);
    if (zf_ == nullptr) throw_member_error(zip_get_error(za), name);
  }
  ~MemberFile() {
    if (zf_) zip_fclose(zf_);
  }
  MemberFile(const MemberFile&) = delete;
  MemberFile& operator=(const MemberFile&) = delete;

  // Up to n bytes; fewer only at the member's end.
  std::size_t read(void* buf, std::size_t n) {
    std::size_t total = 0;
    auto* p = static_cast<std::uint8_t*>(buf);
    while (total < n) {
      const zip_int64_t got = zip_fread(zf_, p + total, n - total);
      if (got < 0) throw_member_error(zip_file_get_error(zf_), name_);
      if (got == 0) break;
      total += static_cast<std::size_t>(got);
    }
    return total;
  }

  // Moves forward to `pos`, at most the member's declared size (which
  // check_declared_sizes holds to the archive's); seeks where the member
  // allows it, else reads and drops the bytes in between.
  void skip_to(std::uint64_t pos, std::uint64_t current) {
    if (pos <= current) return;
    if (seekable_) {
      if (zip_fseek(zf_, static_cast<zip_int64_t>(pos), SEEK_SET) != 0) {
        throw_member_error(zip_file_get_error(zf_), name_);
      }
      return;
    }
    std::vector<std::uint8_t> scratch(std::min<std::uint64_t>(pos - current, 1u << 16));
    while (current < pos) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), pos - current));
      const std::size_t got = read(scratch.data(), want);
      if (got == 0) return;
      current += got;
    }
  }

 private:
  zip_file_t* zf_ = nullptr;
  std::string name_;
  bool seekable_ = false;
};

// Streams one whole member to `sink`, never more than its declared size, and
// verifies its length and checksum at the end.
void stream_member(zip_t* za, zip_uint64_t idx, const std::string& name, std::uint64_t archive_size,
                   const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
  const MemberInfo info = stat_member(za, idx, name);
  check_declared_sizes(info, archive_size, name);
  MemberFile f(za, idx, name, info);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(info.size, kReadBlock)) + 1);
  std::uint64_t total = 0;
  while (total < info.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - 1, info.size - total));
    const std::size_t got = f.read(block.data(), want);
    if (got == 0) break;
    sink(block.data(), got);
    total += got;
  }
  if (total != info.size) {
    throw BadZipFile(name + ": member ends after " + std::to_string(total) + " of its " + std::to_string(info.size) +
                     " bytes");
  }
  // One more read reaches the end of the member, where the checksum is checked.
  if (f.read(block.data(), 1) != 0) throw BadZipFile(name + ": member holds more bytes than its directory entry says");
}

std::vector<std::uint8_t> read_member(zip_t* za, zip_uint64_t idx, const std::string& name, std::uint64_t archive_size,
                                      std::uint64_t cap = std::numeric_limits<std::uint64_t>::max()) {
  const MemberInfo info = stat_member(za, idx, name);
  if (info.size > cap) {
    throw ValueError(name + ": member is " + std::to_string(info.size) + " bytes, more than the " +
                     std::to_string(cap) + " allowed");
  }
  check_declared_sizes(info, archive_size, name);
  std::vector<std::uint8_t> out;
  // A compressed member's declared size is only a hint until the bytes arrive.
  const std::uint64_t hint =
      info.method == ZIP_CM_STORE ? info.size : std::min({info.size, 4 * info.comp_size + 4096, kInitialReserve});
  out.reserve(static_cast<std::size_t>(hint));
  stream_member(za, idx, name, archive_size,
                [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool whole_number(const Json& v) {
  return v.is_number_integer() || v.is_number_unsigned() ||
         (v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>());
}

// `where` names the key in the message.
void check_whole(const Json& v, const std::string& where) {
  if (!whole_number(v)) throw ValueError(where + " holds " + json_dumps(v) + "; the format needs a whole number here");
}

// The meta record reads a text or a fraction in "shape" as a whole number;
// a stored container holds the whole numbers its writer wrote, so anything
// else there is damage, not a size.
void check_shape_entries(const Json& d) {
  if (!d.is_object()) return;
  const auto it = d.find("shape");
  if (it == d.end() || !it->is_array()) return;
  for (const Json& v : *it) {
    check_whole(v, "\"shape\"");
  }
}

// The manifest record, too, reads a text in a number's place ("overlap":
// "0") as the number it spells; every writer stores numbers there.
void check_manifest_numbers(const Json& d) {
  if (!d.is_object()) return;
  if (const auto grid = d.find("chunk_grid"); grid != d.end() && grid->is_object()) {
    for (const auto& [axis, g] : grid->items()) {
      if (!g.is_object()) continue;
      for (const char* key : {"n", "size"}) {
        if (const auto it = g.find(key); it != g.end()) {
          check_whole(*it, "\"chunk_grid\" \"" + axis + "\" \"" + key + "\"");
        }
      }
      // Readers place chunks by a regular grid only, and the record reads any
      // value there as a flag; every writer stores true.
      if (const auto it = g.find("regular"); it != g.end() && *it != Json(true)) {
        throw ValueError("\"chunk_grid\" \"" + axis + "\" \"regular\" holds " + json_dumps(*it) +
                         "; the format has regular grids only");
      }
    }
  }
  if (const auto chunks = d.find("chunks"); chunks != d.end() && chunks->is_array()) {
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const Json& c = (*chunks)[i];
      if (!c.is_object()) continue;
      const std::string entry = "\"chunks\" entry " + std::to_string(i) + " ";
      if (const auto id = c.find("id"); id != c.end() && id->is_array()) {
        for (const Json& v : *id) check_whole(v, entry + "\"id\"");
      }
      if (const auto b = c.find("bounds"); b != c.end() && b->is_object()) {
        for (const auto& [axis, range] : b->items()) {
          if (!range.is_array()) continue;
          for (const Json& v : range) check_whole(v, entry + "\"bounds\" \"" + axis + "\"");
        }
      }
      if (const auto n = c.find("size_bytes"); n != c.end()) check_whole(*n, entry + "\"size_bytes\"");
    }
  }
  for (const char* key : {"overlap", "t_overlap"}) {
    if (const auto it = d.find(key); it != d.end() && !it->is_null()) check_whole(*it, "\"" + std::string(key) + "\"");
  }
}

// "dtype" names the element type of the data a container was made from, as
// its writer was told it ("int16", "<i2", "float"; empty for a type without
// such a name, as complex GeoTIFF bands). Nothing decodes by it, so any text
// reads. Every writer stores a text there (the record's field is one); any
// other value is damage, not a name.
void check_dtype(const Json& d) {
  if (!d.is_object()) return;
  const auto it = d.find("dtype");
  if (it == d.end() || it->is_string()) return;  // the record names a missing key
  throw ValueError("\"dtype\" holds " + json_dumps(*it) + "; the format needs a text here");
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// ----------------------------------------------------------- file helpers ----

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    const int err = errno;
    if (err == ENOENT) throw FileNotFoundError(p.string() + ": " + os_message(err));
    throw RuntimeError("cannot open " + p.string() + ": " + os_message(err));
  }
  std::vector<std::uint8_t> out;
  f.seekg(0, std::ios::end);
  const auto len = f.tellg();
  f.seekg(0);
  if (len > 0) {
    out.resize(static_cast<std::size_t>(len));
    f.read(reinterpret_cast<char*>(out.data()), len);
    if (f.gcount() != len) throw RuntimeError("cannot read " + p.string());
  }
  return out;
}

// Whether `p` (already resolved) lies strictly inside `folder` (resolved).
bool lies_inside(const fs::path& folder, const fs::path& p) {
  auto f = folder.begin();
  auto q = p.begin();
  for (; f != folder.end(); ++f, ++q) {
    if (q == p.end() || *f != *q) return false;
  }
  return q != p.end();
}

fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

std::string quoted_list(const std::set<std::string>& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += format_detail::quoted(n);
  }
  return out + "]";
}

// A write-only libzip source over an open descriptor, as an empty archive to
// start from. libzip seeks back to finish local headers, so writes go where
// the last seek put them.
struct FdSink {
  int fd = -1;
  zip_error_t error;
  FdSink() { zip_error_init(&error); }
  ~FdSink() { zip_error_fini(&error); }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
};

zip_int64_t sink_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FdSink*>(userdata);
  auto fail = [&](int zip_code) -> zip_int64_t {
    zip_error_set(&s->error, zip_code, errno);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
                                            ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_READ:  // the archive starts empty
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      if (::ftruncate(s->fd, 0) != 0 || ::lseek(s->fd, 0, SEEK_SET) < 0) return fail(ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* p = static_cast<const std::uint8_t*>(data);
      zip_uint64_t left = len;
      while (left > 0) {
        const ssize_t n = ::write(s->fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(ZIP_ER_WRITE);
        }
        p += n;
        left -= static_cast<zip_uint64_t>(n);
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
      if (args == nullptr) return -1;
      if (::lseek(s->fd, static_cast<off_t>(args->offset), args->whence) < 0) return fail(ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t pos = ::lseek(s->fd, 0, SEEK_CUR);
      if (pos < 0) return fail(ZIP_ER_TELL);
      return static_cast<zip_int64_t>(pos);
    }
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Closes a libzip archive on scope exit unless released.
struct ZipGuard {
  zip_t* za;
  ~ZipGuard() {
    if (za) zip_discard(za);
  }
};

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ================================================================ writing ====

namespace {

// One chunk member: bytes in memory, or a file read while the archive is written.
struct ChunkMember {
  const std::string* name;
  std::span<const std::uint8_t> bytes;
  const fs::path* file = nullptr;
};

fs::path write_members(const fs::path& path, const Meta& meta, const Manifest& manifest,
                       const std::vector<ChunkMember>& chunks, const WriteContainerOptions& options) {
  const fs::path target = resolved(path);
  if (!options.overwrite && fs::exists(target)) throw FileExistsError(target.string());
  fs::create_directories(target.parent_path());

  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    if (!position.emplace(manifest.chunks[i].file, i).second) {
      throw ValueError("manifest names chunk member " + format_detail::quoted(manifest.chunks[i].file) +
                       " more than once");
    }
  }
  std::set<std::string> declared, delivered;
  for (const auto& c : manifest.chunks) declared.insert(c.file);
  for (const auto& c : chunks) {
    if (!delivered.insert(*c.name).second) {
      throw ValueError("chunk member " + format_detail::quoted(*c.name) +
                       " delivered to write_container more than once");
    }
  }
  if (declared != delivered) {
    std::set<std::string> missing, extra;
    std::set_difference(declared.begin(), declared.end(), delivered.begin(), delivered.end(),
                        std::inserter(missing, missing.end()));
    std::set_difference(delivered.begin(), delivered.end(), declared.begin(), declared.end(),
                        std::inserter(extra, extra.end()));
    throw ValueError("chunks delivered to write_container do not match manifest. missing=" + quoted_list(missing) +
                     " extra=" + quoted_list(extra));
  }
  // All name checks happen before anything is written.
  std::set<std::string> sidecar_names;
  for (const auto& [name, bytes] : options.sidecars) {
    if (name == META_FILENAME || name == MANIFEST_FILENAME) {
      throw ValueError("sidecar name conflicts with required entry: " + name);
    }
    if (declared.count(name) || !sidecar_names.insert(name).second) {
      throw ValueError("sidecar name " + format_detail::quoted(name) + " is already a member of the container");
    }
  }
  // A chunk file's length is fixed now; the archive takes exactly that many bytes.
  std::vector<std::uint64_t> file_sizes(chunks.size(), 0);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].file) file_sizes[i] = fs::file_size(*chunks[i].file);
  }

  const std::vector<std::uint8_t> meta_bytes = meta.to_json(2);
  const std::vector<std::uint8_t> manifest_bytes = manifest.to_json(2);
  std::vector<std::size_t> ordered(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) ordered[position.at(*chunks[i].name)] = i;

  // Leftovers of interrupted writes: the fixed name an earlier version of
  // this writer used, and the temporaries of killed writes of this target.
  {
    fs::path stale = target;
    stale += ".part";
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(stale, ec))) fs::remove(stale, ec);
    remove_stale_temporaries(target);
  }

  AtomicFile out(target);
  // libzip writes straight into our temporary: left to itself it would build
  // the archive in a second temporary of its own, which a killed write
  // leaves behind.
  FdSink sink;
  sink.fd = out.writable_fd();
  zip_error_t open_err;
  zip_error_init(&open_err);
  zip_source_t* sink_src = zip_source_function_create(sink_callback, &sink, &open_err);
  if (sink_src == nullptr) {
    const std::string msg = zip_error_strerror(&open_err);
    zip_error_fini(&open_err);
    throw RuntimeError("cannot write " + target.string() + ": " + msg);
  }
  ZipGuard za{zip_open_from_source(sink_src, ZIP_CREATE | ZIP_TRUNCATE, &open_err)};
  if (za.za == nullptr) {
    zip_source_free(sink_src);
    const std::string msg = zip_error_strerror(&open_err);
    zip_error_fini(&open_err);
    throw RuntimeError("cannot write " + target.string() + ": " + msg);
  }
  zip_error_fini(&open_err);

  auto add_source = [&](const std::string& name, zip_source_t* src) {
    if (src == nullptr) throw RuntimeError("cannot write " + target.string() + ": " + zip_strerror(za.za));
    const zip_int64_t idx = zip_file_add(za.za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      throw RuntimeError("cannot add member " + format_detail::quoted(name) + " to " + target.string() + ": " +
                         zip_strerror(za.za));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za.za, i, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_dostime(za.za, i, kDosTime, kDosDate, 0) != 0) {
      throw RuntimeError("cannot add member " + format_detail::quoted(name) + " to " + target.string() + ": " +
                         zip_strerror(za.za));
    }
  };
  auto add = [&](const std::string& name, std::span<const std::uint8_t> bytes) {
    add_source(name, zip_source_buffer(za.za, bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0));
  };
  add(std::string(META_FILENAME), meta_bytes);
  add(std::string(MANIFEST_FILENAME), manifest_bytes);
  for (std::size_t i : ordered) {
    const ChunkMember& c = chunks[i];
    if (c.file == nullptr) {
      add(*c.name, c.bytes);
    } else if (file_sizes[i] == 0) {
      add(*c.name, {});
    } else {
      // Read only when the archive is written, so the blobs never sit in
      // memory together.
      add_source(*c.name, file_member_source(za.za, *c.file, file_sizes[i]));
    }
  }
  for (const auto& [name, bytes] : options.sidecars) add(name, bytes);

  if (zip_close(za.za) != 0) throw RuntimeError("cannot write " + target.string() + ": " + zip_strerror(za.za));
  za.za = nullptr;
  out.commit();
  return target;
}

}  // namespace

fs::path write_container(const fs::path& path, const Meta& meta, const Manifest& manifest,
                         const std::vector<NamedBytes>& chunks, const WriteContainerOptions& options) {
  std::vector<ChunkMember> members;
  members.reserve(chunks.size());
  for (const auto& [name, bytes] : chunks) members.push_back(ChunkMember{&name, bytes});
  return write_members(path, meta, manifest, members, options);
}

fs::path write_container_files(const fs::path& path, const Meta& meta, const Manifest& manifest,
                               const std::vector<NamedFile>& chunk_files, const WriteContainerOptions& options) {
  std::vector<ChunkMember> members;
  members.reserve(chunk_files.size());
  for (const auto& [name, file] : chunk_files) members.push_back(ChunkMember{&name, {}, &file});
  return write_members(path, meta, manifest, members, options);
}

fs::path package_folder(const fs::path& folder, const std::optional<fs::path>& output, bool overwrite) {
  const fs::path root = resolved(folder);
  // A file counts as in the folder only when it resolves inside it.
  auto regular_inside = [&](const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(p, ec))) return false;
    const fs::path real = fs::canonical(p, ec);
    return !ec && lies_inside(root, real);
  };
  for (std::string_view required : {META_FILENAME, MANIFEST_FILENAME}) {
    if (!regular_inside(root / required)) throw FileNotFoundError(root.string() + ": missing " + std::string(required));
  }

  fs::path out_path = output ? *output : fs::path(root).replace_extension(".vesk");
  out_path = resolved(out_path);
  if (!overwrite && fs::exists(out_path)) throw FileExistsError(out_path.string());

  const Meta meta = Meta::from_json(read_file(root / META_FILENAME));
  const Manifest manifest = Manifest::from_json(read_file(root / MANIFEST_FILENAME));

  std::vector<NamedBytes> chunks;
  for (const auto& entry : manifest.chunks) {
    const fs::path rel(entry.file);
    const fs::path joined = root / rel;
    if (rel.is_absolute() || !regular_inside(joined)) {
      throw FileNotFoundError("manifest references " + entry.file + " but it is not on disk under " + root.string());
    }
    chunks.emplace_back(entry.file, read_file(joined));
    // Packed as it is, the container would be refused by every reader.
    if (entry.size_bytes < 0 || static_cast<std::uint64_t>(entry.size_bytes) != chunks.back().second.size()) {
      throw ValueError(joined.string() + ": the manifest says " + std::to_string(entry.size_bytes) +
                       " bytes, the file holds " + std::to_string(chunks.back().second.size()));
    }
  }

  WriteContainerOptions opts;
  opts.overwrite = overwrite;
  // An output inside the folder is never packed into itself: neither the
  // container it replaces nor what a killed write of it left.
  const std::string out_name = out_path.filename().string();
  const auto is_output = [&](const fs::path& p) {
    std::error_code ec;
    if (p.parent_path() == out_path.parent_path() && is_temporary_of(out_name, p.filename().string())) return true;
    return fs::exists(out_path, ec) && fs::equivalent(p, out_path, ec);
  };
  for (const auto& dirent : fs::directory_iterator(root)) {
    const std::string name = dirent.path().filename().string();
    if (name == META_FILENAME || name == MANIFEST_FILENAME || name == CHUNK_DIR) continue;
    if (!regular_inside(dirent.path()) || is_output(dirent.path())) continue;
    opts.sidecars.emplace_back(name, read_file(dirent.path()));
  }
  return write_container(out_path, meta, manifest, chunks, opts);
}

// ================================================================ reading ====

struct Container::Impl {
  zip_t* za = nullptr;
  std::vector<std::uint8_t> owned;
  std::unique_ptr<StreamSource> stream;
  std::uint64_t archive_size = 0;
  std::string label;
  std::vector<std::string> names;  // archive order
  std::unordered_map<std::string, zip_uint64_t> index;
  std::unordered_map<std::string, std::uint64_t> sizes;

  ~Impl() { close(); }
  void close() noexcept {
    if (za) {
      zip_discard(za);
      za = nullptr;
    }
  }

  zip_t* archive() const {
    if (za == nullptr) throw ValueError("Attempt to use ZIP archive that was already closed");
    return za;
  }

  zip_uint64_t locate(std::string_view name) const {
    auto it = index.find(std::string(name));
    if (it == index.end()) throw KeyError("There is no item named " + format_detail::quoted(name) + " in the archive");
    return it->second;
  }
};

Container::Container(const fs::path& src, std::string_view label) : impl_(std::make_unique<Impl>()) {
  int code = 0;
  std::error_code ec;
  if (fs::is_directory(src, ec)) throw RuntimeError(src.string() + ": " + os_message(EISDIR));
  if (fs::exists(src, ec) && fs::file_size(src, ec) == 0 && !ec)
    throw BadZipFile(src.string() + ": File is not a zip file");
  impl_->za = open_path(src, code);
  if (impl_->za == nullptr) throw_open_error(code, label.empty() ? src.string() : std::string(label), &src);
  impl_->archive_size = fs::file_size(src, ec);
  if (ec) impl_->archive_size = std::numeric_limits<std::uint64_t>::max();
  load(label, src.string());
}

Container::Container(std::span<const std::uint8_t> buffer, std::string_view label) : impl_(std::make_unique<Impl>()) {
  const std::string shown = label.empty() ? std::string("<buffer>") : std::string(label);
  if (buffer.empty()) throw BadZipFile(shown + ": File is not a zip file");
  int code = 0;
  impl_->za = open_buffer(buffer, code);
  if (impl_->za == nullptr) throw_open_error(code, shown);
  impl_->archive_size = buffer.size();
  load(label, "<buffer>");
}

Container::Container(std::vector<std::uint8_t>&& buffer, std::string_view label) : impl_(std::make_unique<Impl>()) {
  const std::string shown = label.empty() ? std::string("<buffer>") : std::string(label);
  if (buffer.empty()) throw BadZipFile(shown + ": File is not a zip file");
  impl_->owned = std::move(buffer);
  int code = 0;
  impl_->za = open_buffer(impl_->owned, code);
  if (impl_->za == nullptr) throw_open_error(code, shown);
  impl_->archive_size = impl_->owned.size();
  load(label, "<buffer>");
}

Container::Container(std::istream& stream, std::string_view label) : impl_(std::make_unique<Impl>()) {
  const std::string shown = label.empty() ? std::string("<buffer>") : std::string(label);
  impl_->stream = std::make_unique<StreamSource>();
  impl_->stream->is = &stream;
  impl_->stream->size = stream_length(stream);
  if (impl_->stream->size == 0) throw BadZipFile(shown + ": File is not a zip file");
  int code = 0;
  impl_->za = open_stream(*impl_->stream, code);
  if (impl_->za == nullptr) throw_open_error(code, shown);
  impl_->archive_size = impl_->stream->size;
  load(label, "<buffer>");
}

void Container::load(std::string_view label, std::string_view default_label) {
  // On any failure the archive closes with impl_ as the exception unwinds.
  Impl& im = *impl_;
  im.label = label.empty() ? std::string(default_label) : std::string(label);
  im.names = member_names(im.za);
  for (std::size_t i = 0; i < im.names.size(); ++i) {
    // The writer never stores a name twice; which copy a reader took would
    // depend on the reader.
    if (!im.index.emplace(im.names[i], static_cast<zip_uint64_t>(i)).second) {
      throw BadZipFile(im.label + ": member " + format_detail::quoted(im.names[i]) + " occurs more than once");
    }
  }
  for (std::string_view required : {META_FILENAME, MANIFEST_FILENAME}) {
    if (!im.index.count(std::string(required))) throw ValueError(im.label + ": missing " + std::string(required));
  }
  for (const auto& [name, idx] : im.index) im.sizes[name] = stat_member(im.za, idx, name).size;
  const std::string meta_name(META_FILENAME), manifest_name(MANIFEST_FILENAME);
  const std::vector<std::uint8_t> meta_bytes =
      read_member(im.za, im.index.at(meta_name), meta_name, im.archive_size, kMaxJsonBytes);
  // A fault of a JSON member, read or converted, says which member it is in.
  meta = with_error_prefix(im.label + ": " + meta_name + ": ", [&] {
    const Json d = json_loads(as_text(meta_bytes));
    check_shape_entries(d);
    Meta m = Meta::from_dict(d);
    check_dtype(d);
    return m;
  });
  const std::vector<std::uint8_t> manifest_bytes =
      read_member(im.za, im.index.at(manifest_name), manifest_name, im.archive_size, kMaxJsonBytes);
  manifest = with_error_prefix(im.label + ": " + manifest_name + ": ", [&] {
    const Json d = json_loads(as_text(manifest_bytes));
    check_manifest_numbers(d);
    return Manifest::from_dict(d);
  });
  std::set<std::string> listed;
  for (const ChunkEntry& c : manifest.chunks) {
    if (!listed.insert(c.file).second) {
      throw ValueError(im.label + ": manifest lists chunk member " + format_detail::quoted(c.file) +
                       " more than once");
    }
    // A missing member is reported when it is read; a member of another size
    // is not the blob the manifest was written for.
    const auto held = im.sizes.find(c.file);
    if (held != im.sizes.end() && (c.size_bytes < 0 || static_cast<std::uint64_t>(c.size_bytes) != held->second)) {
      // A directory entry the archive cannot hold is the first fault.
      check_declared_sizes(stat_member(im.za, im.index.at(c.file), c.file), im.archive_size, c.file);
      throw ValueError(im.label + ": " + c.file + ": manifest says " + std::to_string(c.size_bytes) +
                       " bytes, member holds " + std::to_string(held->second));
    }
  }
}

Container::Container(Container&&) noexcept = default;
Container& Container::operator=(Container&&) noexcept = default;
Container::~Container() = default;

const std::string& Container::source_label() const { return impl_->label; }

std::vector<std::uint8_t> Container::read_chunk(std::string_view file) const {
  auto it = impl_->index.find(std::string(file));
  if (it == impl_->index.end()) {
    throw KeyError("chunk " + format_detail::quoted(file) + " not present in " + impl_->label);
  }
  return read_member(impl_->archive(), it->second, std::string(file), impl_->archive_size);
}

std::uint64_t Container::chunk_size(std::string_view file) const {
  impl_->locate(file);
  return impl_->sizes.at(std::string(file));
}

ChunkHead Container::peek_chunk_head(std::string_view file, std::size_t mask_head_bytes) const {
  const zip_uint64_t idx = impl_->locate(file);
  zip_t* za = impl_->archive();
  const std::string name(file);
  const MemberInfo info = stat_member(za, idx, name);
  check_declared_sizes(info, impl_->archive_size, name);
  MemberFile f(za, idx, name, info);

  std::uint8_t len_bytes[4];
  if (info.size < 4 || f.read(len_bytes, 4) != 4)
    throw ValueError(name + ": chunk blob too short to hold chunk_meta_len");
  const std::uint64_t meta_len = le32(len_bytes);
  if (meta_len > info.size - 4 || meta_len > kMaxJsonBytes) {
    throw ValueError(name + ": chunk metadata of " + std::to_string(meta_len) + " bytes runs past the member's " +
                     std::to_string(info.size) + " bytes");
  }
  std::string meta_text(static_cast<std::size_t>(meta_len), '\0');
  if (f.read(meta_text.data(), meta_text.size()) != meta_text.size()) {
    throw ValueError(name + ": chunk metadata truncated");
  }
  ChunkHead head;
  head.meta = json_loads(meta_text);
  if (!head.meta.is_object()) throw TypeError(name + ": chunk metadata is not a JSON object");
  if (f.read(len_bytes, 4) != 4) throw ValueError(name + ": chunk blob too short to hold weights_len");
  const std::uint64_t weights_len = le32(len_bytes);

  // A mask length past the member's end reads as "no mask".
  const std::uint64_t mask_at = std::min<std::uint64_t>(8 + meta_len + weights_len, info.size);
  f.skip_to(mask_at, 8 + meta_len);
  if (mask_at + 4 <= info.size && f.read(len_bytes, 4) == 4) head.mask_len = le32(len_bytes);
  if (head.mask_len > 0) {
    head.mask_head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(head.mask_len, mask_head_bytes)));
    head.mask_head.resize(f.read(head.mask_head.data(), head.mask_head.size()));
  }
  return head;
}

ChunkFlags Container::peek_chunk_flags(std::string_view file) const {
  const ChunkHead head = peek_chunk_head(file, 1);
  ChunkFlags flags;
  auto it = head.meta.find("has_residuals");
  flags.has_residuals = it != head.meta.end() && format_detail::truthy(*it);
  flags.has_mask = head.mask_len > 0;
  flags.mask_is_static = !head.mask_head.empty() && head.mask_head[0] == 0;
  return flags;
}

std::vector<std::string> Container::list_chunk_files() const {
  std::vector<std::string> out;
  for (const auto& n : impl_->names) {
    if (n.starts_with(kChunkPrefix) && n.ends_with(CHUNK_SUFFIX)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Container::verify_member(std::string_view name) const {
  const zip_uint64_t idx = impl_->locate(name);
  // Block by block, the bytes dropped: a large member costs no more memory
  // than a small one. It is held to the bound a reader's read holds it to,
  // so that a small file cannot make the check inflate gigabytes.
  stream_member(impl_->archive(), idx, std::string(name), impl_->archive_size, [](const std::uint8_t*, std::size_t) {});
}

void Container::count_member(std::string_view name, InflationTally& tally) const {
  const std::string member(name);
  const MemberInfo info = stat_member(impl_->archive(), impl_->locate(name), member);
  check_declared_sizes(info, impl_->archive_size, member);
  // A stored member costs a copy, not an inflation.
  if (info.method == ZIP_CM_STORE) return;
  // Each term is at most a bound past the archive's size (above): the sums
  // stay far from overflowing.
  const std::uint64_t inflated = tally.inflated + info.size, stored = tally.stored + info.comp_size;
  if (beyond_inflation_bound(inflated, stored)) {
    throw UnreadableMember(member, "declares " + std::to_string(info.size) + " bytes from " +
                                       std::to_string(info.comp_size) + " compressed bytes, which with the " +
                                       std::to_string(tally.members) + " compressed member" +
                                       (tally.members == 1 ? "" : "s") + " read before it make " +
                                       std::to_string(inflated) + " from " + std::to_string(stored) + ", beyond the " +
                                       std::to_string(kMaxInflateRatio) + ":1 this reader inflates");
  }
  tally = {tally.members + 1, inflated, stored};
}

const std::vector<std::string>& Container::members() const { return impl_->names; }

bool Container::has_sidecar(std::string_view name) const { return impl_->index.count(std::string(name)) > 0; }

std::vector<std::uint8_t> Container::read_sidecar(std::string_view name) const {
  const zip_uint64_t idx = impl_->locate(name);
  return read_member(impl_->archive(), idx, std::string(name), impl_->archive_size);
}

std::vector<std::string> Container::unrecognized_entries() const {
  std::vector<std::string> known = {std::string(META_FILENAME), std::string(MANIFEST_FILENAME)};
  std::vector<std::string> folders;
  for (std::string_view r : RESERVED_SIDECARS) {
    std::string_view bare = r;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    known.emplace_back(bare);
    if (r.ends_with('/')) folders.emplace_back(r);
  }
  std::vector<std::string> out;
  for (const auto& n : impl_->names) {
    if (std::find(known.begin(), known.end(), n) != known.end()) continue;
    if (n.starts_with(kChunkPrefix)) continue;
    if (std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return n.starts_with(f); })) continue;
    out.push_back(n);
  }
  return out;
}

std::string Container::repr() const {
  std::string shape;
  for (std::size_t i = 0; i < meta.shape.size(); ++i) {
    if (i) shape += ", ";
    shape += std::to_string(meta.shape[i]);
  }
  return "Container(" + format_detail::quoted(impl_->label) + ", shape=[" + shape +
         "], chunks=" + std::to_string(manifest.chunks.size()) + ")";
}

void Container::close() noexcept {
  if (impl_) impl_->close();
}

// ================================================================ probing ====

namespace {

bool names_mark_container(zip_t* za) {
  ZipGuard guard{za};
  return has_required_members(member_names(za));
}

}  // namespace

bool is_vesk_container(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
      ec != std::errc::too_many_symbolic_link_levels) {
    throw fs::filesystem_error("cannot probe", path, ec);
  }
  if (!fs::is_regular_file(st)) return false;
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    char head[4] = {};
    f.read(head, 4);
    if (f.gcount() != 4 || std::memcmp(head, ZIP_MAGIC.data(), 4) != 0) return false;
  }
  int code = 0;
  zip_t* za = open_path(path, code);
  return za != nullptr && names_mark_container(za);
}

bool is_vesk_container(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 4 || std::memcmp(buffer.data(), ZIP_MAGIC.data(), 4) != 0) return false;
  int code = 0;
  zip_t* za = open_buffer(buffer, code);
  return za != nullptr && names_mark_container(za);
}

bool is_vesk_container(std::istream& stream) {
  stream.clear();
  const std::streampos pos = stream.tellg();
  if (pos < 0) throw ValueError("stream position cannot be read");
  bool answer = false;
  {
    stream.seekg(0);
    char head[4] = {};
    stream.read(head, 4);
    if (stream.gcount() == 4 && std::memcmp(head, ZIP_MAGIC.data(), 4) == 0) {
      StreamSource state;
      state.is = &stream;
      stream.clear();
      stream.seekg(0, std::ios::end);
      const auto end = stream.tellg();
      if (end > 0) {
        state.size = static_cast<std::uint64_t>(end);
        int code = 0;
        zip_t* za = open_stream(state, code);
        answer = za != nullptr && names_mark_container(za);
      }
    }
  }
  stream.clear();
  stream.seekg(pos);
  if (!stream) throw RuntimeError("cannot put the stream back at its position");
  return answer;
}

// ============================================================= extraction ====

namespace {

std::vector<std::string> confined_parts(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    if (!part.empty() && part != "." && part != "..") parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

// Opens (creating when missing) the folder `part` inside `dirfd`, refusing a
// symbolic link in its place.
int enter_folder(int dirfd, const std::string& part, const fs::path& shown, const std::string& member) {
  if (::mkdirat(dirfd, part.c_str(), 0777) != 0 && errno != EEXIST) {
    throw RuntimeError("cannot create folder " + (shown / part).string() + ": " + os_message(errno));
  }
  const int fd = ::openat(dirfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (::fstatat(dirfd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      throw ValueError("not extracting " + format_detail::quoted(member) + ": " + (shown / part).string() +
                       " is a symbolic link");
    }
    throw RuntimeError("cannot extract " + format_detail::quoted(member) + " into " + (shown / part).string() + ": " +
                       os_message(err));
  }
  return fd;
}

void write_member_file(zip_t* za, zip_uint64_t idx, const std::string& member, std::uint64_t archive_size, int dirfd,
                       const std::string& file_name, const fs::path& shown) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string tmp;
  FdGuard out;
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx.part", static_cast<unsigned long long>(gen() & 0xffffffffffffULL));
    tmp = "." + file_name.substr(0, 200) + suffix;
    out.fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out.fd < 0 && errno != EEXIST) {
      throw RuntimeError("cannot create a file in " + shown.string() + ": " + os_message(errno));
    }
  }
  if (out.fd < 0) throw RuntimeError("cannot create a file in " + shown.string());
  try {
    stream_member(za, idx, member, archive_size, [&](const std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        const ssize_t w = ::write(out.fd, p, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw RuntimeError("cannot write " + (shown / file_name).string() + ": " + os_message(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
      }
    });
    if (::close(out.fd) != 0) {
      out.fd = -1;
      throw RuntimeError("cannot write " + (shown / file_name).string() + ": " + os_message(errno));
    }
    out.fd = -1;
    // rename replaces whatever entry has that name (a link included) instead
    // of writing through it.
    if (::renameat(dirfd, tmp.c_str(), dirfd, file_name.c_str()) != 0) {
      throw RuntimeError("cannot extract " + format_detail::quoted(member) + " to " + (shown / file_name).string() +
                         ": " + os_message(errno));
    }
  } catch (...) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw;
  }
}

}  // namespace

fs::path extract_container(const fs::path& src, const std::optional<fs::path>& dest) {
  const fs::path source = resolved(src);
  const fs::path target = resolved(dest ? *dest : source.parent_path() / source.stem());
  {
    std::error_code ec;
    if (fs::exists(target, ec) && !fs::is_directory(target, ec)) {
      throw FileExistsError(target.string() + ": exists and is not a folder");
    }
  }
  fs::create_directories(target);

  std::error_code ec;
  if (!fs::exists(source, ec)) throw FileNotFoundError(source.string() + ": " + os_message(ENOENT));
  if (fs::is_directory(source, ec)) throw RuntimeError(source.string() + ": " + os_message(EISDIR));
  int code = 0;
  ZipGuard za{open_path(source, code)};
  if (za.za == nullptr) throw_open_error(code, source.string(), &source);
  const std::uint64_t archive_size = fs::file_size(source);

  FdGuard root;
  root.fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root.fd < 0) throw RuntimeError("cannot open " + target.string() + ": " + os_message(errno));

  const std::vector<std::string> names = member_names(za.za);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& member = names[i];
    const bool is_folder = member.ends_with('/');
    const std::vector<std::string> parts = confined_parts(member);
    if (parts.empty()) {
      if (is_folder) continue;
      throw ValueError("member " + format_detail::quoted(member) + " has no file name to extract to");
    }
    const std::size_t n_folders = is_folder ? parts.size() : parts.size() - 1;
    FdGuard cur;
    cur.fd = ::dup(root.fd);
    if (cur.fd < 0) throw RuntimeError("cannot open " + target.string() + ": " + os_message(errno));
    fs::path shown = target;
    for (std::size_t k = 0; k < n_folders; ++k) {
      const int next = enter_folder(cur.fd, parts[k], shown, member);
      ::close(cur.fd);
      cur.fd = next;
      shown /= parts[k];
    }
    if (!is_folder) write_member_file(za.za, i, member, archive_size, cur.fd, parts.back(), shown);
  }
  return target;
}

}  // namespace vesk
