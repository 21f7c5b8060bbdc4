/*
 * Checks reading, writing and memory mapping of NPY files, both against literal bytes and by round
 * trips. Helpers build files by hand from a header text and raw data, so the readers are also
 * tested on input that the library's own writer does not produce. Most cases send one file through
 * the header reader, the typed reader, the raw buffer reader and the map, which must agree on its
 * contents or on the error. The remaining tests cover replacing files, failed writes and the life
 * of a map from creation through moving and flushing to closing. Tests that touch the disk work in
 * their own TempDir and share no state.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "support/temp_dir.hpp"
#include "vesk/core/npy.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty string, so a
// missing file shows up as a mismatch in the comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters because tests reuse one path for many cases, and a shorter file must not keep
// the tail of a longer one.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// An NPY file with the given header text, padded with spaces and a newline so
// that the whole header takes a multiple of `align` bytes (0: no padding).
std::string npy_file(const std::string& dict, const std::string& data, int version = 1, std::size_t align = 64) {
  // The prefix is 6 magic bytes, 2 version bytes and the header length, which takes 2 bytes in
  // version 1 and 4 in later versions.
  const std::size_t prefix = version == 1 ? 10 : 12;
  std::string text = dict;
  if (align) {
    // The + 1 is the closing newline. With a 10-byte prefix, 60 characters of text and align = 64,
    // the remainder is 71 % 64 = 7, so 57 spaces bring the whole header to 128 bytes.
    const std::size_t pad = align - (prefix + text.size() + 1) % align;
    // When the header already fits, pad equals align, and the modulo turns it into 0 instead of a
    // whole extra block.
    text += std::string(pad % align, ' ');
  }
  text += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(version);
  out += '\0';
  // The length is stored low byte first. It counts the text with its padding and newline but not
  // the prefix.
  for (std::size_t b = 0; b < (version == 1 ? 2u : 4u); ++b) out += static_cast<char>((text.size() >> (8 * b)) & 0xff);
  return out + text + data;
}

// The arguments are pasted in unchecked, so callers can produce malformed headers by passing text
// such as "(1.5,)" or "0".
std::string dict_for(const std::string& descr, const std::string& shape, const std::string& fortran = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
}

// Fills an array with values that suit its type. The results depend on the state of the generator,
// so adding or reordering calls changes the data of later ones.
template <typename T>
NDArray<T> random_array(const Shape& shape, std::mt19937_64& gen) {
  NDArray<T> a(shape);
  for (auto& v : a) {
    if constexpr (std::is_same_v<T, bool>) {
      v = gen() % 2 == 1;
    } else if constexpr (std::is_same_v<T, half>) {
      // Sixteen random bits can form any half, including NaNs, infinities and subnormals, so such
      // arrays must be compared by bytes and not by value.
      v = half::from_bits(static_cast<std::uint16_t>(gen()));
    } else if constexpr (std::is_floating_point_v<T>) {
      v = static_cast<T>(std::normal_distribution<double>(0.0, 1e3)(gen));
    } else {
      v = static_cast<T>(gen());
    }
  }
  return a;
}

// Comparing bytes treats equal NaN patterns as equal and tells -0.0 from 0.0. The test for n == 0
// comes first because an empty array may have a null pointer, which memcmp must not be given.
template <typename T>
bool same_bytes(const T* a, const void* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0;
}

}  // namespace

TEST(Npy, HeadersAreByteIdenticalToTheCommonWriter) {
  struct Case {
    NpyDtype dtype;
    Shape shape;
    std::string bytes;
  };
  // The explicit length of 128 is needed because the literals contain NUL bytes, at which a plain
  // C string would end. The length byte 'v' is 118, that is 128 minus the 10-byte prefix. The
  // cases also fix the tuple spelling, "()" for no axes and "(5,)" for one, and the '|' in place
  // of a byte order for one-byte types.
  const Case cases[] = {
      {NpyDtype::float32,
       {2, 3},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }                                        "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::float64,
       {},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '<f8', 'fortran_order': False, 'shape': (), }                                            "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::uint8,
       {5},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '|u1', 'fortran_order': False, 'shape': (5,), }                                          "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::bool_,
       {0},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '|b1', 'fortran_order': False, 'shape': (0,), }                                          "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::float16,
       {2, 3},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '<f2', 'fortran_order': False, 'shape': (2, 3), }                                        "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::int64,
       {1, 2, 3, 4},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '<i8', 'fortran_order': False, 'shape': (1, 2, 3, 4), }                                  "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::int8,
       {7},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '|i1', 'fortran_order': False, 'shape': (7,), }                                          "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::uint64,
       {123456789012},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '<u8', 'fortran_order': False, 'shape': (123456789012,), }                               "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::int16,
       {3, 1, 2},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '<i2', 'fortran_order': False, 'shape': (3, 1, 2), }                                     "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::int32,
       {1},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '<i4', 'fortran_order': False, 'shape': (1,), }                                          "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::uint16,
       {0, 0},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '<u2', 'fortran_order': False, 'shape': (0, 0), }                                        "
                   "                  \x0a"
                   "",
                   128)},
      {NpyDtype::uint32,
       {10, 20},
       std::string("\x93"
                   "NUMPY\x01"
                   "\x00"
                   "v\x00"
                   "{'descr': '<u4', 'fortran_order': False, 'shape': (10, 20), }                                      "
                   "                  \x0a"
                   "",
                   128)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(npy_descr(c.dtype)) + " " + shape_str(c.shape));
    // Only the header is produced, so a shape with 123456789012 elements costs no memory.
    EXPECT_EQ(as_string(npy_header_bytes(c.dtype, c.shape)), c.bytes);
    // This checks the expected literal itself, guarding against a slip when a case is added.
    EXPECT_EQ(c.bytes.size() % 64, 0u);
  }
}

TEST(Npy, WrittenFilesMatchGoldenBytesForEveryVersion) {
  vesk::test::TempDir dir;
  NDArray<std::uint16_t> a({2, 3}, std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5});
  // The 140 bytes are a 128-byte header followed by six little-endian 16-bit values.
  const std::string v1 = std::string(
      "\x93"
      "NUMPY\x01"
      "\x00"
      "v\x00"
      "{'descr': '<u2', 'fortran_order': False, 'shape': (2, 3), }                                                     "
      "     \x0a"
      "\x00"
      "\x00"
      "\x01"
      "\x00"
      "\x02"
      "\x00"
      "\x03"
      "\x00"
      "\x04"
      "\x00"
      "\x05"
      "\x00"
      "",
      140);
  // The length field is four bytes here, so the prefix grows to 12. The length drops to 't', or
  // 116, and the text has two spaces fewer, which keeps the data at offset 128.
  const std::string v2 = std::string(
      "\x93"
      "NUMPY\x02"
      "\x00"
      "t\x00"
      "\x00"
      "\x00"
      "{'descr': '<u2', 'fortran_order': False, 'shape': (2, 3), }                                                     "
      "   \x0a"
      "\x00"
      "\x00"
      "\x01"
      "\x00"
      "\x02"
      "\x00"
      "\x03"
      "\x00"
      "\x04"
      "\x00"
      "\x05"
      "\x00"
      "",
      140);
  // For this header, version 3 differs from version 2 only in the version byte.
  const std::string v3 = std::string(
      "\x93"
      "NUMPY\x03"
      "\x00"
      "t\x00"
      "\x00"
      "\x00"
      "{'descr': '<u2', 'fortran_order': False, 'shape': (2, 3), }                                                     "
      "   \x0a"
      "\x00"
      "\x00"
      "\x01"
      "\x00"
      "\x02"
      "\x00"
      "\x03"
      "\x00"
      "\x04"
      "\x00"
      "\x05"
      "\x00"
      "",
      140);

  write_npy(dir / "a.npy", a);
  // Equality with v1 also shows that write_npy chooses version 1 for a header this short.
  EXPECT_EQ(read_file(dir / "a.npy"), v1);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"a.npy"});  // no temporary left behind

  // Removing the 128 header bytes leaves the 12 data bytes, which are the same for all three
  // versions.
  const std::string data = v1.substr(128);
  EXPECT_EQ(as_string(npy_header_bytes(NpyDtype::uint16, {2, 3}, 2)) + data, v2);
  EXPECT_EQ(as_string(npy_header_bytes(NpyDtype::uint16, {2, 3}, 3)) + data, v3);
  EXPECT_THROW(npy_header_bytes(NpyDtype::uint16, {2, 3}, 4), ValueError);

  // Each version reads back, by every reader.
  for (const auto& [name, bytes, version] : {std::tuple{"v1.npy", v1, 1}, {"v2.npy", v2, 2}, {"v3.npy", v3, 3}}) {
    SCOPED_TRACE(name);
    write_file(dir / name, bytes);
    const auto h = read_npy_header(dir / name);
    EXPECT_EQ(h.version, version);
    EXPECT_EQ(h.dtype, NpyDtype::uint16);
    EXPECT_EQ(h.shape, (Shape{2, 3}));
    // The offset is 128 in all versions although the prefix lengths differ, because the padding
    // makes up for it.
    EXPECT_EQ(h.data_offset, 128u);
    EXPECT_EQ(h.nbytes, 12u);
    EXPECT_EQ(read_npy<std::uint16_t>(dir / name).to_vector(), a.to_vector());
    const auto buf = read_npy_buffer(dir / name);
    EXPECT_EQ(buf.descr(), "<u2");
    EXPECT_EQ(std::string(buf.bytes.begin(), buf.bytes.end()), data);
    const auto map = NpyMap::open(dir / name);
    EXPECT_EQ(NDArray<std::uint16_t>::from_view(map.view<std::uint16_t>()).to_vector(), a.to_vector());
  }
}

// Writes random arrays of one element type and reads them back through the typed reader, the raw
// buffer and the map. All shapes use the same file name, so from the second shape on the write
// also replaces an existing file.
template <typename T>
void round_trip_one(const fs::path& dir, std::mt19937_64& gen) {
  const char* name = npy_dtype_name(npy_dtype_of<T>).data();
  SCOPED_TRACE(name);
  // Shape{} is a scalar with one element, unlike Shape{0}, which has none. {3, 0, 2} has a zero
  // between non-zero axes, so the element count is 0 while the shape must still survive.
  for (const Shape& shape : {Shape{}, Shape{0}, Shape{7}, Shape{3, 0, 2}, Shape{4, 5, 3}}) {
    SCOPED_TRACE(shape_str(shape));
    const auto a = random_array<T>(shape, gen);
    const auto path = dir / (std::string(name) + ".npy");
    write_npy(path, a);

    const auto back = read_npy<T>(path);
    EXPECT_EQ(back.shape(), shape);
    EXPECT_TRUE(same_bytes(a.data(), back.data(), a.size()));

    const auto buf = read_npy_buffer(path);
    EXPECT_EQ(buf.dtype, npy_dtype_of<T>);
    EXPECT_EQ(buf.shape, shape);
    // This is an ASSERT because the next line compares a.nbytes() bytes and would read past a
    // shorter buffer.
    ASSERT_EQ(buf.bytes.size(), a.nbytes());
    EXPECT_TRUE(same_bytes(a.data(), buf.bytes.data(), a.size()));

    const auto map = NpyMap::open(path);
    const auto v = map.view<T>();
    EXPECT_EQ(v.shape(), shape);
    EXPECT_TRUE(same_bytes(a.data(), v.data(), a.size()));
  }
}

TEST(Npy, RoundTripsEveryElementType) {
  vesk::test::TempDir dir;
  // One generator serves all types in turn, so each type's data depends on the calls before it.
  std::mt19937_64 gen(5);
  round_trip_one<half>(dir.path(), gen);
  round_trip_one<float>(dir.path(), gen);
  round_trip_one<double>(dir.path(), gen);
  round_trip_one<std::int8_t>(dir.path(), gen);
  round_trip_one<std::int16_t>(dir.path(), gen);
  round_trip_one<std::int32_t>(dir.path(), gen);
  round_trip_one<std::int64_t>(dir.path(), gen);
  round_trip_one<std::uint8_t>(dir.path(), gen);
  round_trip_one<std::uint16_t>(dir.path(), gen);
  round_trip_one<std::uint32_t>(dir.path(), gen);
  round_trip_one<std::uint64_t>(dir.path(), gen);
  round_trip_one<bool>(dir.path(), gen);

  // Names and descriptors agree both ways.
  for (const char* n : {"float16", "float32", "float64", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
                        "uint64", "bool"}) {
    const auto d = npy_dtype_from_name(n);
    ASSERT_TRUE(d.has_value()) << n;
    EXPECT_EQ(npy_dtype_name(*d), n);
  }
  EXPECT_FALSE(npy_dtype_from_name("complex64").has_value());
  // The visitor receives a tag object whose nested type is the C++ element type, which lets the
  // lambda pick code at compile time; for int16 that gives a size of 2.
  EXPECT_EQ(visit_npy_dtype(NpyDtype::int16, [](auto t) { return sizeof(typename decltype(t)::type); }), 2u);
}

TEST(Npy, StridedViewsAreWrittenInRowMajorOrder) {
  vesk::test::TempDir dir;
  std::mt19937_64 gen(9);
  // The window taken from this cube has shape 4 x 5 x 2 and gaps after each pair of values,
  // between columns and between rows.
  const auto cube = random_array<float>({6, 7, 4}, gen);
  // Rows 1..4, columns 2..6, bands 1..2: runs of two values with gaps.
  const auto window = cube.view().slice(0, 1, 5).slice(1, 2, 7).slice(2, 1, 3);
  write_npy(dir / "w.npy", window);
  // from_view gathers the elements in logical order, which gives the sequence the file must
  // contain.
  const auto expect = NDArray<float>::from_view(window);
  const auto back = read_npy<float>(dir / "w.npy");
  EXPECT_EQ(back.shape(), (Shape{4, 5, 2}));
  EXPECT_EQ(back.to_vector(), expect.to_vector());

  // A large strided write exercises the write buffer.
  const auto big = random_array<double>({300, 500, 3}, gen);
  // One band out of three is 150000 doubles, or 1.2 MB, with no two of them adjacent in memory.
  write_npy(dir / "band.npy", big.view().slice(2, 1, 2));
  const auto band = read_npy<double>(dir / "band.npy");
  EXPECT_EQ(band.to_vector(), NDArray<double>::from_view(big.view().slice(2, 1, 2)).to_vector());
}

TEST(Npy, TypeMismatchNamesFileAndTypes) {
  vesk::test::TempDir dir;
  write_npy(dir / "d.npy", NDArray<double>({2}, 1.0));
  // A try block replaces EXPECT_THROW because the message is inspected as well: it must name the
  // file, the stored type and the requested type.
  try {
    (void)read_npy<float>(dir / "d.npy");
    FAIL();
  } catch (const ValueError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find((dir / "d.npy").string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("float64 ('<f8')"), std::string::npos) << msg;
    EXPECT_NE(msg.find("float32 ('<f4')"), std::string::npos) << msg;
  }
  // Opening a map does not involve an element type, so the mismatch appears only when a view is
  // requested. The last check shows that the map stays usable after a refused view.
  const auto map = NpyMap::open(dir / "d.npy");
  EXPECT_THROW((void)map.view<float>(), ValueError);
  EXPECT_EQ(map.view<double>()(1), 1.0);
}

TEST(Npy, AcceptsHeadersOtherWritersProduce) {
  vesk::test::TempDir dir;
  // The length argument keeps the zero bytes. The data is 1, 2 and 3 as little-endian 32-bit
  // integers.
  const std::string data("\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00", 12);
  struct Case {
    const char* name;
    std::string file;
  };
  // These cases vary quoting, key order, spacing, alignment and version, but all describe the same
  // three integers. Bytes after the data are ignored because the shape alone fixes how much is
  // read.
  const Case cases[] = {
      {"keys in another order, double quotes",
       npy_file("{\"shape\": (3,), \"fortran_order\": False, \"descr\": \"<i4\"}", data)},
      {"no trailing comma, newlines inside",
       npy_file("{'descr': '<i4',\n 'fortran_order': False,\n 'shape': (3,)}", data)},
      {"16-byte alignment", npy_file(dict_for("<i4", "(3,)"), data, 1, 16)},
      {"unaligned data", npy_file(dict_for("<i4", "(3,)"), data, 1, 0)},
      {"bytes after the data", npy_file(dict_for("<i4", "(3,)"), data + "extra")},
      {"version 2.0", npy_file(dict_for("<i4", "(3, )"), data, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "x.npy", c.file);
    EXPECT_EQ(read_npy<std::int32_t>(dir / "x.npy").to_vector(), (std::vector<std::int32_t>{1, 2, 3}));
    const auto map = NpyMap::open(dir / "x.npy");
    const auto v = map.view<std::int32_t>();
    // The view hands out a typed pointer, and reading an int32 through a misaligned one is
    // undefined behaviour, so the address must be a multiple of the type's alignment.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % alignof(std::int32_t), 0u);
    EXPECT_EQ(NDArray<std::int32_t>::from_view(v).to_vector(), (std::vector<std::int32_t>{1, 2, 3}));
  }
  // One-byte types with an explicit byte order.
  write_file(dir / "u.npy", npy_file(dict_for("<u1", "(2,)"), std::string("\x07\x09", 2)));
  // A single byte has no byte order, so "<u1" must read the same as "|u1".
  EXPECT_EQ(read_npy<std::uint8_t>(dir / "u.npy").to_vector(), (std::vector<std::uint8_t>{7, 9}));
}

TEST(Npy, BoolBytesOtherThanZeroAndOneReadAsTrue) {
  vesk::test::TempDir dir;
  write_file(dir / "b.npy", npy_file(dict_for("|b1", "(4,)"), std::string("\x00\x01\x02\xff", 4)));
  const auto a = read_npy<bool>(dir / "b.npy");
  // The bytes are inspected directly because a bool holding 2 or 255 is not a valid C++ value.
  // Comparing as bool could hide such a byte, since the compiler may assume it is 0 or 1.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(a.data());
  EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + 4), (std::vector<std::uint8_t>{0, 1, 1, 1}));
  const auto map = NpyMap::open(dir / "b.npy");
  // The map must deliver the same cleaned values, although the file behind it still holds 2 and
  // 255.
  const auto* mraw = reinterpret_cast<const std::uint8_t*>(map.view<bool>().data());
  EXPECT_EQ(std::vector<std::uint8_t>(mraw, mraw + 4), (std::vector<std::uint8_t>{0, 1, 1, 1}));
  // The raw bytes stay as stored.
  EXPECT_EQ(read_npy_buffer(dir / "b.npy").bytes, (std::vector<std::uint8_t>{0, 1, 2, 255}));
}

TEST(Npy, DamagedFilesAreRefusedWithClearErrors) {
  vesk::test::TempDir dir;
  // Twelve bytes are exactly three floats, so in the cases with shape (3,) the data is sound and
  // only the header is at fault.
  const std::string f4x3(12, '\0');
  // Version 2 is needed here because its length field, bytes 8 to 11, is wide enough to hold a
  // value above 65535.
  std::string long_len = npy_file(dict_for("<f4", "(3,)"), f4x3, 2);
  long_len[8] = 0;
  long_len[9] = 0;
  long_len[10] = 0x10;  // a header length of 1 MiB
  std::string short_header = npy_file(dict_for("<f4", "(3,)"), f4x3);
  // Byte 9 is the high byte of the two-byte length, so 0x0076 becomes 0x1076, or 4214, far more
  // than the file contains.
  short_header[9] = 0x10;  // 4 KiB more header than the file has
  std::string bad_version = npy_file(dict_for("<f4", "(3,)"), f4x3);
  // Byte 6 holds the major version.
  bad_version[6] = 4;
  std::string bad_magic = npy_file(dict_for("<f4", "(3,)"), f4x3);
  // Byte 5 is the last character of the magic string, so a check that stops one byte early would
  // miss this.
  bad_magic[5] = 'Z';
  std::string sixty_five_axes = "(";
  // Axes of size 1 keep the element count at 1, so only the number of axes can be the cause of the
  // refusal.
  for (int i = 0; i < 65; ++i) sixty_five_axes += "1, ";
  sixty_five_axes += ")";

  // The message is a fragment that must occur in the error text, not the whole text.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The overflow cases differ in where they overflow. 4294967296 squared is 2^64, so the element
  // count itself does not fit. 4611686018427387904 is 2^62, which fits as a count but not once
  // multiplied by 8 bytes. With a leading 0 the count is 0, yet the product of the other axes is
  // still too large for strides. In "data truncated" the shape needs 16 bytes and 12 are there.
  const Case cases[] = {
      {"empty file", "", "not an NPY file"},
      {"wrong magic", bad_magic, "wrong magic string"},
      {"text file", "just some text that is long enough", "wrong magic string"},
      {"version 4.0", bad_version, "version 4.0 is not supported"},
      {"header length past the end", short_header, "ends inside the NPY header"},
      {"header length above the limit", long_len, "exceeds the limit"},
      {"no dictionary", npy_file("['descr', '<f4']", f4x3), "expects '{'"},
      {"missing shape", npy_file("{'descr': '<f4', 'fortran_order': False}", f4x3), "lacks the key 'shape'"},
      {"missing descr", npy_file("{'fortran_order': False, 'shape': (3,)}", f4x3), "lacks the key 'descr'"},
      {"extra key", npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), 'x': 1}", f4x3),
       "unexpected key 'x'"},
      {"repeated key", npy_file("{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (3,)}", f4x3),
       "repeats the key 'descr'"},
      {"unterminated string", npy_file("{'descr': '<f4}", f4x3), "unterminated string"},
      {"missing comma", npy_file("{'descr': '<f4' 'fortran_order': False, 'shape': (3,)}", f4x3), "expects ','"},
      {"text after the dictionary", npy_file(dict_for("<f4", "(3,)") + " x", f4x3), "text after the dictionary"},
      {"NUL in header", npy_file(dict_for("<f4", "(3,)") + std::string(1, '\0'), f4x3), "NUL"},
      {"Fortran order", npy_file(dict_for("<f4", "(3,)", "True"), f4x3), "Fortran-order arrays are not supported"},
      {"fortran_order not a bool", npy_file(dict_for("<f4", "(3,)", "0"), f4x3), "expects True or False"},
      {"complex type", npy_file(dict_for("<c8", "(3,)"), f4x3), "element type '<c8' is not supported"},
      {"big-endian", npy_file(dict_for(">f4", "(3,)"), f4x3), "big-endian element type '>f4'"},
      {"object array", npy_file(dict_for("|O", "(3,)"), f4x3), "object arrays are not supported"},
      {"structured type", npy_file("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (3,)}", f4x3),
       "structured types are not supported"},
      {"shape not a tuple", npy_file(dict_for("<f4", "(3)"), f4x3), "'shape' that is not a tuple"},
      {"shape a list", npy_file(dict_for("<f4", "[3]"), f4x3), "expects '('"},
      {"negative axis", npy_file(dict_for("<f4", "(-3,)"), f4x3), "non-negative integer"},
      {"fractional axis", npy_file(dict_for("<f4", "(1.5,)"), f4x3), "expects ',' or ')'"},
      {"axis too long for 64 bits", npy_file(dict_for("<f4", "(99999999999999999999999,)"), f4x3), "too large"},
      {"element count overflows", npy_file(dict_for("<f4", "(4294967296, 4294967296, 2)"), f4x3), "too large"},
      {"byte count overflows", npy_file(dict_for("<f8", "(4611686018427387904,)"), f4x3), "too large"},
      {"zero axis beside axes whose strides overflow",
       npy_file(dict_for("<f4", "(0, 32, 2, 288888888888888, 88888888)"), f4x3), "too large"},
      {"65 axes", npy_file(dict_for("<f4", sixty_five_axes), f4x3), "more than 64 axes"},
      {"data truncated", npy_file(dict_for("<f4", "(4,)"), f4x3), "data is truncated"},
      {"data missing", npy_file(dict_for("<f4", "(1000000, 1000000)"), f4x3), "data is truncated"},
  };
  const auto path = dir / "damaged.npy";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    // Runs one reader and requires a ValueError. An exception of another type is not caught here
    // and fails the test.
    auto check = [&](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        // rfind with position 0 matches only at the start, so the message must begin with the
        // path.
        EXPECT_EQ(msg.rfind(path.string(), 0), 0u) << msg;
      }
    };
    check([&] { (void)read_npy_header(path); });
    // The '<f8' case also fixes the order of checks: this call must report "too large" and not the
    // mismatch between double and float, so the header is validated before the types are compared.
    check([&] { (void)read_npy<float>(path); });
    check([&] { (void)read_npy_buffer(path); });
    check([&] { (void)NpyMap::open(path); });
  }
}

TEST(Npy, MissingFilesAndFoldersAreRefused) {
  vesk::test::TempDir dir;
  EXPECT_THROW((void)read_npy<float>(dir / "nothing.npy"), FileNotFoundError);
  EXPECT_THROW((void)NpyMap::open(dir / "nothing.npy"), FileNotFoundError);
  fs::create_directory(dir / "folder.npy");
  // A folder exists, so it is reported as a wrong kind of file and not as a missing one.
  EXPECT_THROW((void)read_npy_buffer(dir / "folder.npy"), ValueError);
  // Opening a FIFO for reading normally waits for a writer. None exists here, so a reader that
  // opened it in the ordinary way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.npy").c_str(), 0600), 0);
  EXPECT_THROW((void)NpyMap::open(dir / "fifo.npy"), ValueError);  // refused, not blocked on
}

TEST(Npy, FailedWriteLeavesTheOldFile) {
  vesk::test::TempDir dir;
  write_npy(dir / "keep.npy", NDArray<float>({2}, 3.0f));
  const auto before = read_file(dir / "keep.npy");
  // A shape that cannot be written: the header alone is refused before the file is touched.
  Shape too_many(65, 1);
  // The data pointer is null, which is acceptable only because the 65 axes are refused before any
  // element is read.
  EXPECT_THROW(write_npy(dir / "keep.npy", ArrayView<const float>(nullptr, too_many)), ValueError);
  EXPECT_EQ(read_file(dir / "keep.npy"), before);
  // Besides the old contents, the folder must hold no leftover temporary file.
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"keep.npy"});
  // The parent folders do not exist. The test requires a failure but leaves the exception type
  // open.
  EXPECT_ANY_THROW(write_npy(dir / "no" / "such" / "dir.npy", NDArray<float>({2})));
  // Replacing an existing file.
  write_npy(dir / "keep.npy", NDArray<std::int8_t>({3}, std::int8_t{-1}));
  // The replacement has another type and is smaller, so leftovers of the old file would show in
  // the header or the data.
  EXPECT_EQ(read_npy<std::int8_t>(dir / "keep.npy").to_vector(), (std::vector<std::int8_t>{-1, -1, -1}));
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"keep.npy"});
}

TEST(NpyMap, CreateWritesInPlaceWithAVersionOneHeader) {
  vesk::test::TempDir dir;
  const auto path = dir / "out.npy";
  // The old file is larger than the new one and has no zero bytes, so the checks for 0.0 and for
  // the final size prove that nothing of it remains.
  write_file(path, std::string(5000, 'x'));  // an existing file is overwritten
  {
    // The inner block ends the life of the map before the file is read back below.
    auto map = NpyMap::create(path, NpyDtype::float32, {3, 4, 2});
    EXPECT_TRUE(map.writable());
    auto v = map.mutable_view<float>();
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 4; ++j) {
        for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(v(i, j, k), 0.0f);
      }
    }
    v(2, 3, 1) = 7.5f;
    v(0, 0, 0) = std::numeric_limits<float>::quiet_NaN();
    // Moving the map keeps the mapping.
    NpyMap moved = std::move(map);
    // The moved-from map must be closed, otherwise two objects would own one mapping and both
    // would release it.
    EXPECT_FALSE(map.is_open());  // NOLINT(bugprone-use-after-move)
    // The value is written through the new owner and checked in the file later, so the move must
    // keep the mapping writable and not just open.
    moved.mutable_view<float>()(1, 1, 1) = -2.0f;
    moved.flush();
    // The element type is fixed when the map is created, and a mutable view is held to it just as
    // a read-only one is.
    EXPECT_THROW((void)moved.mutable_view<double>(), ValueError);
  }
  const auto bytes = read_file(path);
  // A 128-byte header and 24 floats of 4 bytes make 224 bytes, far fewer than the 5000 that were
  // there.
  EXPECT_EQ(bytes.size(), 128u + 24 * 4);
  EXPECT_EQ(bytes.substr(0, 128), as_string(npy_header_bytes(NpyDtype::float32, {3, 4, 2}, 1)));
  const auto back = read_npy<float>(path);
  // NaN cannot be checked with EXPECT_EQ, since it is unequal to itself.
  EXPECT_TRUE(std::isnan(back(0, 0, 0)));
  EXPECT_EQ(back(2, 3, 1), 7.5f);
  EXPECT_EQ(back(1, 1, 1), -2.0f);

  // Read-only maps refuse writing; close() empties the object.
  auto ro = NpyMap::open(path);
  EXPECT_FALSE(ro.writable());
  // The request for a mutable view must fail, because a store into read-only mapped memory would
  // crash the process instead of raising an error.
  EXPECT_THROW((void)ro.mutable_view<float>(), ValueError);
  // bytes() covers the data only: 96 bytes are the 24 floats, without the header.
  EXPECT_EQ(ro.bytes().size(), 96u);
  ro.close();
  EXPECT_FALSE(ro.is_open());
  EXPECT_THROW((void)ro.view<float>(), ValueError);

  // An empty array is a header only.
  {
    auto empty = NpyMap::create(dir / "empty.npy", NpyDtype::uint16, {0, 5});
    // The zero axis leaves no data to map, yet a view must still be available and the shape {0, 5}
    // must survive in the file.
    EXPECT_EQ(empty.mutable_view<std::uint16_t>().size(), 0u);
  }
  EXPECT_EQ(read_npy<std::uint16_t>(dir / "empty.npy").shape(), (Shape{0, 5}));
  // The parent folder is not created on demand; its absence is reported as a missing file.
  EXPECT_THROW(NpyMap::create(dir / "missing" / "x.npy", NpyDtype::uint8, {2}), FileNotFoundError);
}

TEST(NpyMap, LargeFileViewsTouchOnlyWhatIsRead) {
  vesk::test::TempDir dir;
  const auto path = dir / "large.npy";
  const Shape shape{64, 256, 256, 2};  // 32 MiB of float32
  {
    auto map = NpyMap::create(path, NpyDtype::float32, shape);
    auto v = map.mutable_view<float>();
    // This is the last element of the array, so it lies at the very end of the mapped range and
    // shows that the file was sized in full.
    v(63, 255, 255, 1) = 1.25f;
    v(10, 20, 30, 0) = -4.0f;
    // The map is closed before the file is opened again, so the values below come through a new
    // mapping.
    map.close();
  }
  const auto map = NpyMap::open(path);
  const auto v = map.view<float>();
  EXPECT_EQ(v(63, 255, 255, 1), 1.25f);
  // Indexing with 10 drops the first axis, and the slices then keep rows 20 and 21 and column 30,
  // with both bands. The first value is the -4 written above; the other three were never written
  // and read as 0.
  const auto window = NDArray<float>::from_view(v[10].slice(0, 20, 22).slice(1, 30, 31));
  EXPECT_EQ(window.shape(), (Shape{2, 1, 2}));
  EXPECT_EQ(window.to_vector(), (std::vector<float>{-4.0f, 0.0f, 0.0f, 0.0f}));
}
