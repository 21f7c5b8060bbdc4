/*
 * Reads and writes NPY array files, whole or through memory maps. Each reading path opens the file
 * with open_checked, then lets read_header parse the text, match the element type and prove that
 * the data fits in the file before a data byte is touched. Writing paths build their header with
 * npy_header_bytes and check the array size before opening the target. NpyFileWriter takes the
 * data in pieces and must be finished with commit, while NpyMap serves the data in place, or from
 * an owned copy when the mapped bytes cannot be used directly. Failures surface as exceptions that
 * mostly carry the path.
 */
#include "vesk/core/npy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace vesk {

// Data bytes go between file and memory without any swapping, so on a big-endian host multi-byte
// elements would come out reversed.
static_assert(std::endian::native == std::endian::little, "NPY data is read and written as little-endian bytes");

namespace {

constexpr std::array<std::uint8_t, 6> kMagic = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Longest header we accept. Headers of the element types we support stay far
// below it (64 axes of 20 digits fit in 2 KB); it bounds what a damaged
// length field can make us read.
constexpr std::size_t kMaxHeaderLen = 65536;
constexpr std::size_t kMaxDims = 64;
constexpr std::size_t kAlign = 64;
// Spaces left after the header dictionary so that the length of the first
// axis can grow in place (the common array library does this; we copy it for
// byte-identical files).
constexpr std::size_t kGrowthDigits = 21;

struct DtypeInfo {
  NpyDtype dtype;
  std::string_view descr;
  std::string_view name;
  std::size_t itemsize;
};

// The single list of supported element types: info, dtype_from_descr and npy_dtype_from_name all
// search it, so a new type needs a row here and a larger array size.
constexpr std::array<DtypeInfo, 12> kDtypes = {{
    {NpyDtype::float16, "<f2", "float16", 2},
    {NpyDtype::float32, "<f4", "float32", 4},
    {NpyDtype::float64, "<f8", "float64", 8},
    {NpyDtype::int8, "|i1", "int8", 1},
    {NpyDtype::int16, "<i2", "int16", 2},
    {NpyDtype::int32, "<i4", "int32", 4},
    {NpyDtype::int64, "<i8", "int64", 8},
    {NpyDtype::uint8, "|u1", "uint8", 1},
    {NpyDtype::uint16, "<u2", "uint16", 2},
    {NpyDtype::uint32, "<u4", "uint32", 4},
    {NpyDtype::uint64, "<u8", "uint64", 8},
    {NpyDtype::bool_, "|b1", "bool", 1},
}};

// The reference points into the static table, so it and its string views stay valid for the whole
// run.
const DtypeInfo& info(NpyDtype d) {
  for (const auto& i : kDtypes) {
    if (i.dtype == d) return i;
  }
  throw ValueError("unknown NPY element type");
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw ValueError(path.string() + ": " + what);
}

[[noreturn]] void fail_os(const std::string& what, const std::filesystem::path& path) {
  // errno is copied before any string is built, since an allocation could change it. Callers must
  // arrive here with errno still holding the failed call's value.
  const int err = errno;
  if (err == ENOENT) throw FileNotFoundError("cannot " + what + " " + path.string() + ": " + std::strerror(err));
  throw RuntimeError("cannot " + what + " " + path.string() + ": " + std::strerror(err));
}

std::string single_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string type_label(NpyDtype d) { return std::string(info(d).name) + " (" + single_quoted(info(d).descr) + ")"; }

// ---- header text -----------------------------------------------------------


// The header dictionary as a restricted Python literal: the three keys with a
// string, a boolean and a tuple of non-negative integers.
class HeaderParser {
 public:
  // Only a reference and a view are kept, so path and text must outlive the parser. The strings in
  // Result are copies and may outlive both.
  HeaderParser(const std::filesystem::path& path, std::string_view text) : path_(path), s_(text) {}

  // Optional fields tell a key not yet seen from one already stored, which is how parse finds both
  // repeated and absent keys in any key order.
  struct Result {
    std::optional<std::string> descr;
    std::optional<bool> fortran_order;
    std::optional<Shape> shape;
  };

  Result parse() {
    Result r;
    skip_ws();
    expect('{');
    skip_ws();
    // At the end of the text at() is false for every character, so an unclosed dictionary leaves
    // the loop through an error in parse_string or expect instead of running on. A comma before
    // the closing brace is accepted.
    while (!at('}')) {
      const std::string key = parse_string();
      skip_ws();
      expect(':');
      skip_ws();
      if (key == "descr") {
        if (r.descr) bad("repeats the key 'descr'");
        if (!at('\'') && !at('"')) bad("'descr' is not a plain type string (structured types are not supported)");
        r.descr = parse_string();
      } else if (key == "fortran_order") {
        if (r.fortran_order) bad("repeats the key 'fortran_order'");
        r.fortran_order = parse_bool();
      } else if (key == "shape") {
        if (r.shape) bad("repeats the key 'shape'");
        r.shape = parse_shape();
      } else {
        bad("has the unexpected key " + single_quoted(key));
      }
      skip_ws();
      if (at(',')) {
        ++i_;
        skip_ws();
      } else if (!at('}')) {
        bad("expects ',' or '}' at offset " + std::to_string(i_));
      }
    }
    ++i_;
    skip_ws();
    if (i_ != s_.size()) bad("has text after the dictionary at offset " + std::to_string(i_));
    if (!r.descr) bad("lacks the key 'descr'");
    if (!r.fortran_order) bad("lacks the key 'fortran_order'");
    if (!r.shape) bad("lacks the key 'shape'");
    return r;
  }

 private:
  [[noreturn]] void bad(const std::string& what) const { fail(path_, "NPY header " + what); }

  // False at the end of the text, so callers need no bounds check of their own.
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  void expect(char c) {
    if (!at(c)) bad(std::string("expects '") + c + "' at offset " + std::to_string(i_));
    ++i_;
  }

  std::string parse_string() {
    if (!at('\'') && !at('"')) bad("expects a quoted string at offset " + std::to_string(i_));
    const char q = s_[i_++];
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != q && s_[i_] != '\n') {
      if (s_[i_] == '\\') bad("has an escape in a string at offset " + std::to_string(i_) + " (not supported)");
      ++i_;
    }
    if (i_ == s_.size() || s_[i_] == '\n') bad("has an unterminated string");
    // The length uses i_ before the increment, so the closing quote is left out of the result, yet
    // parsing resumes just after it.
    return std::string(s_.substr(start, i_++ - start));
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    const std::size_t end = i_ + w.size();
    // The word must end here: "True," matches, while "Truex" or "True_" does not. On a mismatch i_
    // stays put, so parse_bool can try the other word from the same place.
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
    i_ = end;
    return true;
  }

  bool parse_bool() {
    if (word("True")) return true;
    if (word("False")) return false;
    bad("expects True or False for 'fortran_order' at offset " + std::to_string(i_));
  }

  std::size_t parse_dim() {
    const std::size_t start = i_;
    std::size_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const auto digit = static_cast<std::size_t>(s_[i_] - '0');
      // Tests before multiplying, so v * 10 + digit cannot wrap. With a 64-bit size the maximum
      // ends in 615: for v = 1844674407370955161 the digit 5 still passes, while 6 lowers the
      // bound to 1844674407370955160 and is refused.
      if (v > (std::numeric_limits<std::size_t>::max() - digit) / 10) bad("has an axis length that is too large");
      v = v * 10 + digit;
      ++i_;
    }
    if (i_ == start) bad("expects a non-negative integer in 'shape' at offset " + std::to_string(i_));
    if (i_ - start > 1 && s_[start] == '0') bad("has an integer with a leading zero in 'shape'");
    return v;
  }

  Shape parse_shape() {
    expect('(');
    skip_ws();
    Shape shape;
    // Remembers whether the last axis was followed by a comma, which separates "(3,)" from "(3)".
    // The empty tuple "()" passes and gives a shape without axes.
    bool trailing_comma = false;
    while (!at(')')) {
      if (shape.size() == kMaxDims) bad("has more than " + std::to_string(kMaxDims) + " axes in 'shape'");
      shape.push_back(parse_dim());
      skip_ws();
      trailing_comma = false;
      if (at(',')) {
        ++i_;
        trailing_comma = true;
        skip_ws();
      } else if (!at(')')) {
        bad("expects ',' or ')' in 'shape' at offset " + std::to_string(i_));
      }
    }
    ++i_;
    // "(3)" is the integer 3, not a tuple.
    if (shape.size() == 1 && !trailing_comma) bad("has a 'shape' that is not a tuple");
    return shape;
  }

  const std::filesystem::path& path_;
  std::string_view s_;
  std::size_t i_ = 0;
};

// Tries an exact match first, then the relaxed one for single bytes: ">u1" is taken as uint8, but
// ">f4" matches no row and ends in the big-endian error.
NpyDtype dtype_from_descr(const std::filesystem::path& path, const std::string& descr) {
  for (const auto& d : kDtypes) {
    if (descr == d.descr) return d.dtype;
    // One-byte types have no byte order; accept any order mark on them.
    if (d.itemsize == 1 && descr.size() == 3 && (descr[0] == '<' || descr[0] == '>' || descr[0] == '=') &&
        descr.substr(1) == d.descr.substr(1)) {
      return d.dtype;
    }
  }
  if (!descr.empty() && descr[0] == '>')
    fail(path, "big-endian element type " + single_quoted(descr) + " is not supported");
  if (descr.find('O') != std::string::npos)
    fail(path, "object arrays are not supported (element type " + single_quoted(descr) + ")");
  fail(path, "element type " + single_quoted(descr) + " is not supported");
}

// ---- file access -----------------------------------------------------------

int open_checked(const std::filesystem::path& path, int flags, std::uint64_t& size) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is not a regular file and is refused below.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) fail_os((flags & O_CREAT) ? "create" : "open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is saved and put back for fail_os to report.
    const int err = errno;
    ::close(fd);
    errno = err;
    fail_os("inspect", path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(path, "not a regular file");
  }
  size = static_cast<std::uint64_t>(st.st_size);
  // The caller now owns the descriptor. The size comes from this same descriptor, so it describes
  // the opened file even if the path is replaced later.
  return fd;
}

// Fills all n bytes or throws. pread takes an explicit offset and leaves the file position alone,
// so calls do not depend on their order.
void pread_exact(int fd, const std::filesystem::path& path, void* out, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    // A call may return less than asked, and the loop continues from there. A 2.5 GiB read takes
    // at least three calls: 1, 1 and 0.5 GiB.
    const std::size_t chunk = std::min<std::size_t>(n, std::size_t{1} << 30);
    const ssize_t got = ::pread(fd, p, chunk, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_os("read", path);
    }
    // Callers have checked the range against the file size, so end of file means the file shrank.
    // Without this test the loop would never finish.
    if (got == 0) fail(path, "file ended early; it changed while being read");
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

NpyHeader read_header(int fd, const std::filesystem::path& path, std::uint64_t file_size) {
  // Twelve bytes cover the longer prefix of versions 2 and 3. A file of 10 or 11 bytes fills only
  // part of it, which is enough for version 1.
  std::array<std::uint8_t, 12> pre{};
  if (file_size < 10) fail(path, "not an NPY file (only " + std::to_string(file_size) + " bytes)");
  pread_exact(fd, path, pre.data(), std::min<std::uint64_t>(file_size, pre.size()), 0);
  if (!std::equal(kMagic.begin(), kMagic.end(), pre.begin())) fail(path, "not an NPY file (wrong magic string)");
  const int major = pre[6];
  const int minor = pre[7];
  if ((major != 1 && major != 2 && major != 3) || minor != 0) {
    fail(path, "NPY format version " + std::to_string(major) + "." + std::to_string(minor) +
                   " is not supported (only 1.0, 2.0 and 3.0)");
  }
  std::size_t prefix = 0;
  std::size_t hlen = 0;
  if (major == 1) {
    prefix = 10;
    hlen = static_cast<std::size_t>(pre[8]) | static_cast<std::size_t>(pre[9]) << 8;
  } else {
    prefix = 12;
    if (file_size < prefix) fail(path, "not an NPY file (only " + std::to_string(file_size) + " bytes)");
    hlen = static_cast<std::size_t>(pre[8]) | static_cast<std::size_t>(pre[9]) << 8 |
           static_cast<std::size_t>(pre[10]) << 16 | static_cast<std::size_t>(pre[11]) << 24;
  }
  // The length is limited before it sizes a buffer, which also keeps prefix + hlen below from
  // wrapping.
  if (hlen > kMaxHeaderLen) {
    fail(path,
         "NPY header of " + std::to_string(hlen) + " bytes exceeds the limit of " + std::to_string(kMaxHeaderLen));
  }
  if (prefix + hlen > file_size) {
    fail(path, "file ends inside the NPY header (" + std::to_string(file_size) + " bytes, the header needs " +
                   std::to_string(prefix + hlen) + ")");
  }
  std::string text(hlen, '\0');
  pread_exact(fd, path, text.data(), hlen, prefix);
  if (text.find('\0') != std::string::npos) fail(path, "NPY header holds a NUL byte");

  const auto parsed = HeaderParser(path, text).parse();
  if (*parsed.fortran_order) fail(path, "Fortran-order arrays are not supported; store the array in C order");

  NpyHeader h;
  h.dtype = dtype_from_descr(path, *parsed.descr);
  h.shape = *parsed.shape;
  h.version = major;
  h.data_offset = prefix + hlen;
  const auto count = checked_shape_size(h.shape);
  const std::size_t item = info(h.dtype).itemsize;
  if (!count || *count > std::numeric_limits<std::size_t>::max() / item) {
    fail(path, "shape " + shape_str(h.shape) + " is too large");
  }
  // A zero axis makes the element count 0 whatever the others hold, but the
  // strides are still products of the other axes: they must fit as well.
  {
    // The running product stays within 63 bits before each step and d has at most 64, so 128 bits
    // cannot overflow. For float64 with shape (0, 2^62) the count is 0, but the span becomes 8 *
    // 2^62 = 2^65 and the shape is refused.
    unsigned __int128 span = item;
    for (const std::size_t d : h.shape) {
      if (d == 0) continue;
      span *= d;
      if (span > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
        fail(path, "shape " + shape_str(h.shape) + " is too large");
      }
    }
  }
  h.nbytes = *count * item;
  // The header was shown to end within the file, so this unsigned subtraction cannot go below
  // zero.
  const std::uint64_t available = file_size - h.data_offset;
  if (h.nbytes > available) {
    fail(path, "data is truncated: shape " + shape_str(h.shape) + " of " + std::string(info(h.dtype).name) +
                   " needs " + std::to_string(h.nbytes) + " bytes after the " + std::to_string(h.data_offset) +
                   "-byte header, the file has " + std::to_string(available));
  }
  // Bytes after the data are allowed, as the common reader allows them.
  return h;
}

// Closes the descriptor on every way out of a scope, exceptions included. Copying is deleted
// because two owners would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// ---- element types ------------------------------------------------------------

std::string_view npy_descr(NpyDtype dtype) { return info(dtype).descr; }
std::string_view npy_dtype_name(NpyDtype dtype) { return info(dtype).name; }
std::size_t npy_itemsize(NpyDtype dtype) { return info(dtype).itemsize; }

// Unlike info, an unknown name is an ordinary result here, not an error.
std::optional<NpyDtype> npy_dtype_from_name(std::string_view name) {
  for (const auto& d : kDtypes) {
    if (d.name == name) return d.dtype;
  }
  return std::nullopt;
}

// ---- header ----------------------------------------------------------------------

std::vector<std::uint8_t> npy_header_bytes(NpyDtype dtype, const Shape& shape, int version) {
  // Version 0 asks for the lowest version that fits, which is 1 or 2; version 3 is written only on
  // request.
  if (version != 0 && version != 1 && version != 2 && version != 3) {
    throw ValueError("NPY format version " + std::to_string(version) + " does not exist (1, 2 or 3)");
  }
  if (shape.size() > kMaxDims) {
    throw ValueError("an NPY array has at most " + std::to_string(kMaxDims) + " axes, got " +
                     std::to_string(shape.size()));
  }
  std::string dict = "{'descr': '" + std::string(info(dtype).descr) +
                     "', 'fortran_order': False, 'shape': " + shape_str(shape) + ", }";
  if (!shape.empty()) {
    const std::size_t digits = std::to_string(shape[0]).size();
    // Digits and spaces together make 21: a first axis of 1000 has 4 digits and gets 17 spaces, so
    // a longer number can later take the place of spaces without moving the data.
    dict.append(digits < kGrowthDigits ? kGrowthDigits - digits : 0, ' ');
  }
  const std::size_t hlen = dict.size() + 1;  // + the final newline
  auto build = [&](int v) {
    const std::size_t prefix = v == 1 ? 10 : 12;
    // Makes the data start on a multiple of 64 bytes. With hlen 80 in version 1, (10 + 80) % 64 is
    // 26, so pad is 38, total_hlen 118 and the data begins at byte 128. An already aligned length
    // gets a full 64 spaces, never 0.
    const std::size_t pad = kAlign - (prefix + hlen) % kAlign;
    const std::size_t total_hlen = hlen + pad;
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(0);
    const int len_bytes = v == 1 ? 2 : 4;
    // The length is stored low byte first, two bytes in version 1 and four otherwise, as
    // read_header puts it back together.
    for (int b = 0; b < len_bytes; ++b) out.push_back(static_cast<std::uint8_t>(total_hlen >> (8 * b)));
    out.insert(out.end(), dict.begin(), dict.end());
    out.insert(out.end(), pad, ' ');
    out.push_back('\n');
    return out;
  };
  if (version == 0) {
    // Must use the same padding rule as build, because version 1 has to hold the padded length in
    // 16 bits.
    const std::size_t pad1 = kAlign - (10 + hlen) % kAlign;
    version = hlen + pad1 <= 0xffff ? 1 : 2;
  } else if (version == 1 && hlen + (kAlign - (10 + hlen) % kAlign) > 0xffff) {
    throw ValueError("the NPY header for shape " + shape_str(shape) + " does not fit format version 1.0");
  }
  return build(version);
}

NpyHeader read_npy_header(const std::filesystem::path& path) {
  std::uint64_t size = 0;
  Fd fd(open_checked(path, O_RDONLY, size));
  return read_header(fd.get(), path, size);
}

// ---- whole-file reading and writing ----------------------------------------

namespace detail {

NpyFileReader::NpyFileReader(const std::filesystem::path& path) : path_(path) {
  std::uint64_t size = 0;
  fd_ = open_checked(path, O_RDONLY, size);
  // The destructor does not run for an object whose constructor throws, so the descriptor has to
  // be closed here.
  try {
    header_ = read_header(fd_, path, size);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

NpyFileReader::~NpyFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

void NpyFileReader::expect_dtype(NpyDtype want) const {
  if (header_.dtype != want) {
    throw ValueError(path_.string() + ": holds " + type_label(header_.dtype) + " data, expected " + type_label(want));
  }
}

// out must have room for header().nbytes bytes. The offset is fixed, so calling it again reads the
// same data from the start.
void NpyFileReader::read_data(void* out) { pread_exact(fd_, path_, out, header_.nbytes, header_.data_offset); }

void normalize_bools(std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] = bytes[i] != 0;
}

// The shape is checked before the AtomicFile is made, so a refused shape never gets as far as the
// target. The header waits in the buffer and is not counted in written_, which counts data bytes
// alone.
NpyFileWriter::NpyFileWriter(const std::filesystem::path& path, NpyDtype dtype, const Shape& shape) {
  const auto header = npy_header_bytes(dtype, shape);
  const auto count = checked_shape_size(shape);
  if (!count || *count > std::numeric_limits<std::size_t>::max() / npy_itemsize(dtype)) {
    throw ValueError("array of shape " + shape_str(shape) + " is too large for " + path.string());
  }
  expected_ = *count * npy_itemsize(dtype);
  file_ = std::make_unique<AtomicFile>(path);
  // This capacity is also the threshold write uses to choose between buffering and writing
  // directly; clear in drain leaves it unchanged.
  buf_.reserve(std::size_t{1} << 20);
  buf_.insert(buf_.end(), header.begin(), header.end());
}

NpyFileWriter::~NpyFileWriter() = default;

void NpyFileWriter::drain() {
  if (!buf_.empty()) file_->write(buf_);
  buf_.clear();
}

// Small pieces are gathered and large ones bypass the buffer. With a capacity of 1048576 and a
// 128-byte header buffered, a piece of 1000000 bytes fits; 100000 more would not, so the buffer is
// drained first and then takes them.
void NpyFileWriter::write(const void* data, std::size_t n) {
  written_ += n;
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (buf_.size() + n <= buf_.capacity()) {
    buf_.insert(buf_.end(), p, p + n);
    return;
  }
  // Earlier bytes must reach the file before this piece, or a direct write would overtake them.
  drain();
  if (n >= buf_.capacity()) {
    file_->write(std::span<const std::uint8_t>(p, n));
  } else {
    buf_.insert(buf_.end(), p, p + n);
  }
}

void NpyFileWriter::commit() {
  // A header that announces a different amount than was written would describe the wrong array, so
  // a mismatch throws before the file is committed.
  if (written_ != expected_) {
    throw AssertionError("NPY writer got " + std::to_string(written_) + " data bytes for " + file_->target().string() +
                         ", the header announces " + std::to_string(expected_));
  }
  drain();
  file_->commit();
}

}  // namespace detail

// Returns the bytes as stored; bool data is not reduced to 0 and 1 here as it is in NpyMap::open.
NpyBuffer read_npy_buffer(const std::filesystem::path& path) {
  detail::NpyFileReader reader(path);
  NpyBuffer out;
  out.dtype = reader.header().dtype;
  out.shape = reader.header().shape;
  out.bytes.resize(reader.header().nbytes);
  reader.read_data(out.bytes.data());
  return out;
}

// ---- memory maps -------------------------------------------------------------

NpyMap NpyMap::open(const std::filesystem::path& path) {
  NpyMap m;
  std::uint64_t size = 0;
  Fd fd(open_checked(path, O_RDONLY, size));
  m.path_ = path;
  m.header_ = read_header(fd.get(), path, size);
  m.open_ = true;
  const auto& h = m.header_;
  // An array without elements counts as open but has no mapping and a null data pointer.
  if (h.nbytes == 0) return m;
  // The map starts at byte 0 because a mapping offset must be a multiple of the page size, which
  // the end of the header seldom is. It stays valid after fd closes on return.
  m.mapped_len_ = h.data_offset + h.nbytes;
  void* base = ::mmap(nullptr, m.mapped_len_, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) fail_os("map", path);
  m.base_ = base;
  m.data_ = static_cast<std::uint8_t*>(base) + h.data_offset;

  // Headers written by other tools may leave the data unaligned for its
  // element type, and bool data must hold only 0 and 1 to be read as bool: in
  // either case, serve an owned copy instead of the mapping.
  const bool misaligned = h.data_offset % npy_itemsize(h.dtype) != 0;
  // Scans every byte of a bool array, so opening a large one reads all its pages.
  const bool odd_bools =
      h.dtype == NpyDtype::bool_ && std::any_of(m.data_, m.data_ + h.nbytes, [](std::uint8_t b) { return b > 1; });
  if (misaligned || odd_bools) {
    // The copy has to be made before the unmapping, as data_ still points into the map. Clearing
    // base_ afterwards keeps release from unmapping it again. For example, float32 data at offset
    // 90 is copied since 90 % 4 is 2.
    m.owned_.assign(m.data_, m.data_ + h.nbytes);
    if (odd_bools) detail::normalize_bools(m.owned_.data(), m.owned_.size());
    ::munmap(m.base_, m.mapped_len_);
    m.base_ = nullptr;
    m.mapped_len_ = 0;
    m.data_ = m.owned_.data();
  }
  return m;
}

NpyMap NpyMap::create(const std::filesystem::path& path, NpyDtype dtype, const Shape& shape) {
  const auto header = npy_header_bytes(dtype, shape);
  const auto count = checked_shape_size(shape);
  // Leaves room for the header too, so the total computed below cannot wrap. The check comes
  // before the open, which empties an existing file.
  if (!count || *count > (std::numeric_limits<std::size_t>::max() - header.size()) / npy_itemsize(dtype)) {
    throw ValueError("array of shape " + shape_str(shape) + " is too large for " + path.string());
  }
  NpyMap m;
  m.path_ = path;
  m.header_.dtype = dtype;
  m.header_.shape = shape;
  m.header_.version = header[6];
  m.header_.data_offset = header.size();
  m.header_.nbytes = *count * npy_itemsize(dtype);
  m.writable_ = true;

  std::uint64_t old_size = 0;
  Fd fd(open_checked(path, O_RDWR | O_CREAT | O_TRUNC, old_size));
  const std::size_t total = m.header_.data_offset + m.header_.nbytes;
  std::size_t done = 0;
  while (done < header.size()) {
    const ssize_t n = ::pwrite(fd.get(), header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_os("write", path);
    }
    done += static_cast<std::size_t>(n);
  }
  // Extends the file to its full length; the added bytes read as zero, so a new array starts out
  // as all zeros.
  if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) fail_os("size", path);
  m.open_ = true;
  if (m.header_.nbytes == 0) return m;
  // Reserve the disk blocks now: a full disk found later, while pages of the
  // mapping are written back, would kill the process with SIGBUS.
  const int rc = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(total));
  // EOPNOTSUPP and EINVAL are tolerated for file systems that cannot reserve blocks, since the
  // length is already set. posix_fallocate returns its error instead of setting errno, so it is
  // stored there for fail_os.
  if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
    errno = rc;
    fail_os("reserve " + std::to_string(total) + " bytes for", path);
  }
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) fail_os("map", path);
  m.base_ = base;
  m.mapped_len_ = total;
  m.data_ = static_cast<std::uint8_t*>(base) + m.header_.data_offset;
  return m;
}

NpyMap::NpyMap(NpyMap&& other) noexcept { *this = std::move(other); }

NpyMap& NpyMap::operator=(NpyMap&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    header_ = std::move(other.header_);
    base_ = std::exchange(other.base_, nullptr);
    mapped_len_ = std::exchange(other.mapped_len_, 0);
    // Must be worked out before owned_ is moved, since the comparison needs the source vector
    // intact. A map serving its own copy then points data_ at the moved vector, while a real
    // mapping keeps its address.
    const bool data_in_owned = other.data_ != nullptr && other.data_ == other.owned_.data();
    owned_ = std::move(other.owned_);
    data_ = data_in_owned ? owned_.data() : other.data_;
    other.data_ = nullptr;
    writable_ = std::exchange(other.writable_, false);
    open_ = std::exchange(other.open_, false);
    other.path_.clear();
    other.header_ = NpyHeader{};
  }
  return *this;
}

NpyMap::~NpyMap() { release(); }

// May be called repeatedly, since a null base_ skips the unmapping. The path, header and writable
// flag are left for the callers to reset.
void NpyMap::release() noexcept {
  if (base_ != nullptr) ::munmap(base_, mapped_len_);
  base_ = nullptr;
  mapped_len_ = 0;
  data_ = nullptr;
  owned_.clear();
  open_ = false;
}

void NpyMap::flush() {
  // Read-only maps, owned copies and empty arrays have nothing to write back.
  if (!writable_ || base_ == nullptr) return;
  if (::msync(base_, mapped_len_, MS_SYNC) != 0) fail_os("flush", path_);
}

void NpyMap::close() {
  // Flushing comes first so that a failure is thrown while the map is still intact. The destructor
  // only calls release and so reports no write-back error.
  flush();
  release();
  path_.clear();
  header_ = NpyHeader{};
  writable_ = false;
}

void NpyMap::check_type(NpyDtype want) const {
  // Checked first because close resets the header, whose element type then says nothing about a
  // file.
  if (!open_) throw ValueError("NPY map is not open");
  if (header_.dtype != want) {
    throw ValueError(path_.string() + ": holds " + type_label(header_.dtype) + " data, expected " + type_label(want));
  }
}

void NpyMap::check_writable() const {
  if (!writable_) throw ValueError(path_.string() + ": mapped read-only");
}

}  // namespace vesk
