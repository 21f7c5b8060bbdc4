#pragma once

// NPY files: one array with a small text header. We read format versions 1.0,
// 2.0 and 3.0 (3.0 has a UTF-8 header) of little-endian float16/32/64, signed
// and unsigned 8- to 64-bit integers and bool, in C order; we write version
// 1.0 headers (2.0 when the header does not fit), byte for byte as the common
// array library writes them.
//
// NPY files come from outside: the magic, the header length, the header text,
// the element type, the shape and the size of the data are all checked against
// the file before anything is read or mapped. Errors name the file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {

enum class NpyDtype : std::uint8_t {
  float16,
  float32,
  float64,
  int8,
  int16,
  int32,
  int64,
  uint8,
  uint16,
  uint32,
  uint64,
  bool_
};

// The NPY type descriptor: "<f4", "|u1", "|b1", ...
std::string_view npy_descr(NpyDtype dtype);
// The lower-case type name: "float32", "uint8", "bool", ...
std::string_view npy_dtype_name(NpyDtype dtype);
std::optional<NpyDtype> npy_dtype_from_name(std::string_view name);
std::size_t npy_itemsize(NpyDtype dtype);

template <typename T>
struct NpyTypeOf;  // no member for types that have no NPY form
template <>
struct NpyTypeOf<half> {
  static constexpr NpyDtype value = NpyDtype::float16;
};
template <>
struct NpyTypeOf<float> {
  static constexpr NpyDtype value = NpyDtype::float32;
};
template <>
struct NpyTypeOf<double> {
  static constexpr NpyDtype value = NpyDtype::float64;
};
template <>
struct NpyTypeOf<std::int8_t> {
  static constexpr NpyDtype value = NpyDtype::int8;
};
template <>
struct NpyTypeOf<std::int16_t> {
  static constexpr NpyDtype value = NpyDtype::int16;
};
template <>
struct NpyTypeOf<std::int32_t> {
  static constexpr NpyDtype value = NpyDtype::int32;
};
template <>
struct NpyTypeOf<std::int64_t> {
  static constexpr NpyDtype value = NpyDtype::int64;
};
template <>
struct NpyTypeOf<std::uint8_t> {
  static constexpr NpyDtype value = NpyDtype::uint8;
};
template <>
struct NpyTypeOf<std::uint16_t> {
  static constexpr NpyDtype value = NpyDtype::uint16;
};
template <>
struct NpyTypeOf<std::uint32_t> {
  static constexpr NpyDtype value = NpyDtype::uint32;
};
template <>
struct NpyTypeOf<std::uint64_t> {
  static constexpr NpyDtype value = NpyDtype::uint64;
};
template <>
struct NpyTypeOf<bool> {
  static constexpr NpyDtype value = NpyDtype::bool_;
};

template <typename T>
inline constexpr NpyDtype npy_dtype_of = NpyTypeOf<std::remove_const_t<T>>::value;

// Calls f(std::type_identity<T>{}) with the element type of `dtype`, for code
// that handles a file of any element type.
template <typename F>
decltype(auto) visit_npy_dtype(NpyDtype dtype, F&& f) {
  switch (dtype) {
    case NpyDtype::float16:
      return f(std::type_identity<half>{});
    case NpyDtype::float32:
      return f(std::type_identity<float>{});
    case NpyDtype::float64:
      return f(std::type_identity<double>{});
    case NpyDtype::int8:
      return f(std::type_identity<std::int8_t>{});
    case NpyDtype::int16:
      return f(std::type_identity<std::int16_t>{});
    case NpyDtype::int32:
      return f(std::type_identity<std::int32_t>{});
    case NpyDtype::int64:
      return f(std::type_identity<std::int64_t>{});
    case NpyDtype::uint8:
      return f(std::type_identity<std::uint8_t>{});
    case NpyDtype::uint16:
      return f(std::type_identity<std::uint16_t>{});
    case NpyDtype::uint32:
      return f(std::type_identity<std::uint32_t>{});
    case NpyDtype::uint64:
      return f(std::type_identity<std::uint64_t>{});
    case NpyDtype::bool_:
      return f(std::type_identity<bool>{});
  }
  throw ValueError("unknown NPY element type");
}

// What a file's header says.
struct NpyHeader {
  NpyDtype dtype = NpyDtype::float32;
  Shape shape;
  int version = 1;              // major format version: 1, 2 or 3
  std::size_t data_offset = 0;  // bytes before the array data
  std::size_t nbytes = 0;       // bytes of array data
};

// The magic, version, header length and header text for an array of `dtype`
// and `shape`, padded so that the data starts at a multiple of 64 bytes.
// version 0 picks 1.0, or 2.0 when the header does not fit 1.0.
std::vector<std::uint8_t> npy_header_bytes(NpyDtype dtype, const Shape& shape, int version = 0);

// Parses and checks the header of `path` (the data must be all there).
NpyHeader read_npy_header(const std::filesystem::path& path);

// A whole file of any element type.
struct NpyBuffer {
  NpyDtype dtype = NpyDtype::float32;
  Shape shape;
  std::vector<std::uint8_t> bytes;  // little-endian, row-major
  std::string_view descr() const { return npy_descr(dtype); }
};
NpyBuffer read_npy_buffer(const std::filesystem::path& path);

namespace detail {

// An open NPY file whose header has been read and checked.
class NpyFileReader {
 public:
  explicit NpyFileReader(const std::filesystem::path& path);
  ~NpyFileReader();
  NpyFileReader(const NpyFileReader&) = delete;
  NpyFileReader& operator=(const NpyFileReader&) = delete;

  const NpyHeader& header() const { return header_; }
  // A ValueError naming the file and both types unless the file holds `want`.
  void expect_dtype(NpyDtype want) const;
  // Reads all header().nbytes bytes of data into `out`.
  void read_data(void* out);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  NpyHeader header_;
};

// Writes the header, then the data through a buffer, to a temporary sibling
// that commit() renames over the target; dropped without commit() it leaves
// the target untouched.
class NpyFileWriter {
 public:
  NpyFileWriter(const std::filesystem::path& path, NpyDtype dtype, const Shape& shape);
  ~NpyFileWriter();
  NpyFileWriter(const NpyFileWriter&) = delete;
  NpyFileWriter& operator=(const NpyFileWriter&) = delete;

  void write(const void* data, std::size_t n);
  void commit();

 private:
  void drain();

  std::unique_ptr<AtomicFile> file_;
  std::vector<std::uint8_t> buf_;
  std::size_t expected_ = 0;  // data bytes the header announces
  std::size_t written_ = 0;
};

// Bytes of a bool file other than 0 and 1 become 1, so that every element is a valid bool.
void normalize_bools(std::uint8_t* bytes, std::size_t n);

}  // namespace detail

// A file of element type T (any other type is a ValueError naming the file
// and both types). In bool files, bytes other than 0 and 1 read as true.
template <typename T>
NDArray<T> read_npy(const std::filesystem::path& path) {
  detail::NpyFileReader reader(path);
  reader.expect_dtype(npy_dtype_of<T>);
  auto out = NDArray<T>::uninitialized(reader.header().shape);
  reader.read_data(out.data());
  if constexpr (std::is_same_v<T, bool>)
    detail::normalize_bools(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return out;
}

// Writes `array` in C order, atomically (a temporary sibling renamed over `path`).
template <typename T>
void write_npy(const std::filesystem::path& path, ArrayView<const T> array) {
  detail::NpyFileWriter writer(path, npy_dtype_of<T>, array.shape());
  std::vector<std::uint8_t> staging;  // bytes: std::vector<bool> has no data()
  for_each_run(array, [&](const T* p, std::size_t n, std::ptrdiff_t stride) {
    if (stride == 1) {
      writer.write(p, n * sizeof(T));
      return;
    }
    staging.resize(n * sizeof(T));
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(staging.data() + i * sizeof(T), p + static_cast<std::ptrdiff_t>(i) * stride, sizeof(T));
    }
    writer.write(staging.data(), staging.size());
  });
  writer.commit();
}
template <typename T>
void write_npy(const std::filesystem::path& path, ArrayView<T> array) {
  write_npy(path, ArrayView<const T>(array));
}
template <typename T>
void write_npy(const std::filesystem::path& path, const NDArray<T>& array) {
  write_npy(path, array.view());
}

// A memory-mapped NPY file, for files too large to read whole and for output
// written in place. Read-only maps touch only the pages a caller reads.
//
// The mapping lives as long as the object; views handed out must not outlive
// it. A file changed or truncated by someone else while mapped gives
// undefined contents (and may fault), as with any shared mapping.
class NpyMap {
 public:
  // Maps an existing file read-only.
  static NpyMap open(const std::filesystem::path& path);
  // Creates (or truncates) `path` as a zero-filled NPY file of `dtype` and
  // `shape` with a version 1.0 header, mapped read-write. The file is written
  // in place: callers that need an atomic result write to a temporary name and
  // rename it after flush().
  static NpyMap create(const std::filesystem::path& path, NpyDtype dtype, const Shape& shape);

  NpyMap() = default;
  NpyMap(NpyMap&& other) noexcept;
  NpyMap& operator=(NpyMap&& other) noexcept;
  NpyMap(const NpyMap&) = delete;
  NpyMap& operator=(const NpyMap&) = delete;
  ~NpyMap();

  const std::filesystem::path& path() const { return path_; }
  const NpyHeader& header() const { return header_; }
  NpyDtype dtype() const { return header_.dtype; }
  const Shape& shape() const { return header_.shape; }
  std::size_t size() const { return shape_size(header_.shape); }
  bool writable() const { return writable_; }
  bool is_open() const { return open_; }

  std::span<const std::uint8_t> bytes() const { return {data_, header_.nbytes}; }

  // The array, for element type T (a ValueError naming the file and both types otherwise).
  template <typename T>
  ArrayView<const T> view() const {
    check_type(npy_dtype_of<T>);
    return ArrayView<const T>(reinterpret_cast<const T*>(data_), header_.shape);
  }
  // The array for writing; only for maps made by create().
  template <typename T>
  ArrayView<T> mutable_view() {
    check_type(npy_dtype_of<T>);
    check_writable();
    return ArrayView<T>(reinterpret_cast<T*>(data_), header_.shape);
  }

  // Writes changed pages to the file (a no-op for read-only maps).
  void flush();
  // flush() for writable maps, then unmaps; the object is empty afterwards.
  void close();

 private:
  void check_type(NpyDtype want) const;
  void check_writable() const;
  void release() noexcept;

  std::filesystem::path path_;
  NpyHeader header_;
  void* base_ = nullptr;  // the mapping
  std::size_t mapped_len_ = 0;
  std::uint8_t* data_ = nullptr;  // array data: inside the mapping or in owned_
  std::vector<std::uint8_t> owned_;
  bool writable_ = false;
  bool open_ = false;
};

}  // namespace vesk
