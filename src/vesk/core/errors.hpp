#pragma once

// The error kinds of the library. Messages are fixed texts that name the
// offending option, value or file.

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace vesk {

class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class IndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation this build or this data layout does not support.
class NotImplementedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileExistsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A component (library, runtime back end) that is not available in this build.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A failure of the moment, not of the data: an I/O error, a thread the
// system would not start. Like std::bad_alloc it says nothing of the file
// being read, so it reaches the caller as it is and nothing remembers it: the
// same read may succeed later.
class ResourceError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Whether `e` is such a failure: a lack of memory, a ResourceError, or a
// std::system_error (what the standard library throws for a thread or a lock
// it could not make, and for I/O). Code that turns a failure into a verdict
// on its input (a chunk read as no data, a file called invalid) lets these
// through instead.
inline bool is_resource_failure(const std::exception& e) noexcept {
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const ResourceError*>(&e) != nullptr ||
         dynamic_cast<const std::system_error*>(&e) != nullptr;
}

// The package's own error family.
class VESKError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CoordinateError : public VESKError {
 public:
  using VESKError::VESKError;
};

class DecompressionError : public VESKError {
 public:
  using VESKError::VESKError;
};

class QueryMemoryError : public VESKError {
 public:
  using VESKError::VESKError;
};

// A model layout that the native runtime cannot run.
class NativeCapabilityError : public ValueError {
 public:
  using ValueError::ValueError;
};

// `fn()`, with an error of one of `Kinds` given `prefix` in front of its
// message, its kind kept (the first of `Kinds` it is: list a kind before its
// bases); other errors pass as they are. Where the fault was found (a file, a
// member) is said once, by the caller that knows it.
template <typename... Kinds, typename Fn>
auto with_error_prefix_as(const std::string& prefix, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    const auto rethrow_as = [&]<typename Kind>() {
      if (dynamic_cast<const Kind*>(&e) != nullptr) throw Kind(prefix + e.what());
    };
    (rethrow_as.template operator()<Kinds>(), ...);
    throw;
  }
}

// with_error_prefix_as for a ValueError, TypeError, KeyError or IndexError.
template <typename Fn>
auto with_error_prefix(const std::string& prefix, Fn&& fn) -> decltype(fn()) {
  return with_error_prefix_as<ValueError, TypeError, KeyError, IndexError>(prefix, std::forward<Fn>(fn));
}

}  // namespace vesk
